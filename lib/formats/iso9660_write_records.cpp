// The ISO 9660 writer's on-disc records: directory records with their Rock
// Ridge entries and continuation areas, path tables, volume descriptors,
// the INFO block and the "ER" block.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "core/charset.h"
#include "disk/file_layer.h"
#include "formats/iso9660_write.h"
#include "tessarolin/entry.h"

namespace iso9660_write {

namespace {

// Turns the directory trees into the image's metadata and passes it to the write buffer.
// Directories are built twice by the same code: size_directories runs build_directory to learn the
// block counts, and write_directories runs it again once locations are set. This works because
// numbers have fixed widths in the records, so their values do not change a length. For Rock
// Ridge, rock_ridge_entries makes a record's entries, add_record packs them and place_continuation
// takes the overflow. Path tables and descriptors copy locations and sizes from the volume and the
// state, so the layout has to be complete before they are written.
void put_both16(unsigned char *p, uint16_t v)
{
    store_le16(p, v);
    store_be16(p + 2, v);
}

void put_both32(unsigned char *p, uint32_t v)
{
    store_le32(p, v);
    store_be32(p + 4, v);
}

// The UTC calendar fields of times the C runtime refuses (before 1970 and
// after 3000), which the recorded dates still reach (1900 to 2155).
void utc_fields(int64_t t, struct tm *f)
{
    constexpr int64_t day = 86400;
    const int64_t limit = int64_t{1} << 40;  // far past any recorded year
    // Clamping keeps the day arithmetic and the casts to int in range for extreme times. The
    // clamped year still lies outside 1900 to 2155, so record_date pins it to the same end.
    t = t < -limit ? -limit : t > limit ? limit : t;
    int64_t days = t / day;
    int64_t seconds = t % day;
    // Division truncates toward zero, so a negative remainder has to be moved into the day before.
    // For t = -1, day 0 and second -1 become day -1 and second 86399, which is 23:59:59 on 31
    // December 1969.
    if (seconds < 0) {
        seconds += day;
        --days;
    }
    // Days since 0000-03-01 in 400-year eras of 146097 days.
    days += 719468;
    // Subtracting 146096 makes the division round down for negative day numbers, so of_era stays
    // within 0 to 146096.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t of_era = days - era * 146097;
    // The corrections take out the leap days already passed, so that dividing by 365 gives a year
    // from 0 to 399. For 31 December 1969, days is 719467, era is 4 and of_era is 135079; (135079
    // - 92 + 3 - 0) / 365 gives 369, and of_year becomes 305.
    const int64_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const int64_t of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Counting from March puts the leap day at the end of the year, so one formula covers the
    // month lengths. Day 305 gives (1525 + 2) / 153 = 9, which is December, and the day of the
    // month below is 305 - 275 + 1 = 31.
    const int64_t month_from_march = (5 * of_year + 2) / 153;
    const int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    *f = {};
    // January and February belong to the March-based year that began the year before, hence the
    // added 1.
    f->tm_year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0) - 1900);
    f->tm_mon = static_cast<int>(month - 1);
    f->tm_mday = static_cast<int>(of_year - (153 * month_from_march + 2) / 5 + 1);
    f->tm_hour = static_cast<int>(seconds / 3600);
    f->tm_min = static_cast<int>(seconds / 60 % 60);
    f->tm_sec = static_cast<int>(seconds % 60);
}

// Falls back to UTC where the runtime refuses the time. local_offset_quarters returns 0 for the
// same times, so the recorded fields and offset still agree.
void local_fields(int64_t t, struct tm *fields)
{
    if (_localtime64_s(fields, &t) != 0)
        utc_fields(t, fields);
}

constexpr char er_identifier[] = "RRIP_1991A";
constexpr char er_descriptor[] = "THE ROCK RIDGE INTERCHANGE PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS";
constexpr char er_source[] = "PLEASE CONTACT DISC PUBLISHER FOR SPECIFICATION SOURCE.  SEE PUBLISHER IDENTIFIER IN "
                             "PRIMARY VOLUME DESCRIPTOR FOR CONTACT INFORMATION.";
// Eight header bytes (signature, length, entry version, three string lengths, extension version)
// come before the three strings. The total has to fit the entry's one-byte length.
constexpr size_t er_length = 8 + sizeof er_identifier - 1 + sizeof er_descriptor - 1 + sizeof er_source - 1;
static_assert(er_length == 237);

// The record's length is stored in one byte, which makes 254 the largest even value.
constexpr size_t record_max = 254;  // records have even lengths
// A "CE" entry is 4 header bytes and three 8-byte numbers, each stored in both byte orders.
constexpr size_t ce_length = 28;

}  // namespace

int32_t local_offset_quarters(int64_t t)
{
    struct tm fields {};
    if (_localtime64_s(&fields, &t) != 0)
        return 0;
    // Reading the local fields as if they were UTC gives t shifted by the zone's offset, daylight
    // saving included. At UTC+5:30 the difference is 19800 seconds, or 22 quarters.
    const int64_t as_utc = _mkgmtime64(&fields);
    const int64_t quarters = (as_utc - t) / 900;
    // An offset outside -12 to +13 hours is pinned to the nearer bound.
    return quarters < -48 ? -48 : quarters > 52 ? 52 : static_cast<int32_t>(quarters);
}

void record_date(unsigned char *out, int64_t t)
{
    struct tm f {};
    local_fields(t, &f);
    // The year is one byte counted from 1900, so 2026 is stored as 126. A year outside 1900 to
    // 2155 is pinned to the nearer end while the other fields keep their values.
    out[0] = static_cast<unsigned char>(f.tm_year < 0 ? 0 : f.tm_year > 255 ? 255 : f.tm_year);
    out[1] = static_cast<unsigned char>(f.tm_mon + 1);
    out[2] = static_cast<unsigned char>(f.tm_mday);
    out[3] = static_cast<unsigned char>(f.tm_hour);
    out[4] = static_cast<unsigned char>(f.tm_min);
    out[5] = static_cast<unsigned char>(f.tm_sec);
    out[6] = static_cast<unsigned char>(static_cast<int8_t>(local_offset_quarters(t)));
}

namespace {

// ---- Rock Ridge entries ----

enum class record_kind { self, parent, child };

// Builds one System Use entry: signature, length, version 1 and body. The length byte counts the 4
// header bytes too, so a body may hold at most 251 bytes; add_nm and add_sl split their input to
// keep to that.
std::string susp_entry(const char *signature, const std::string &body)
{
    std::string e;
    e += signature[0];
    e += signature[1];
    e += static_cast<char>(4 + body.size());
    e += '\1';
    return e + body;
}

std::string both32_text(uint32_t v)
{
    unsigned char b[8];
    put_both32(b, v);
    return std::string(reinterpret_cast<char *>(b), 8);
}

std::string date_text(int64_t t)
{
    unsigned char b[7];
    record_date(b, t);
    return std::string(reinterpret_cast<char *>(b), 7);
}

uint32_t subdirectory_count(const node *dir)
{
    uint32_t n = 0;
    for (const node *c : dir->child_list)
        n += c->is_dir ? 1 : 0;
    return n;
}

// "NM" pieces of at most 250 bytes, each but the last with the continue flag.
void add_nm(std::vector<std::string> &out, const std::string &name)
{
    // The flag byte and 250 bytes of name make a body of 251, the most that susp_entry can
    // describe. A 251-byte name becomes two entries of 255 and 6 bytes. The loop runs at least
    // once, so an empty name still yields an entry.
    size_t at = 0;
    do {
        const size_t piece = std::min<size_t>(250, name.size() - at);
        const bool more = at + piece < name.size();
        out.push_back(susp_entry("NM", std::string(1, more ? '\1' : '\0') + name.substr(at, piece)));
        at += piece;
    } while (at < name.size());
}

// "SL" entries for a link target: components (root, ".", "..", names; long
// names split with the component continue flag), packed into entries of at
// most 255 bytes that continue one another.
void add_sl(std::vector<std::string> &out, const std::string &target)
{
    std::vector<std::string> components;
    size_t at = 0;
    if (!target.empty() && target[0] == '/') {
        // The length is passed explicitly because the second byte, a zero component length, would
        // otherwise end the literal.
        components.push_back(std::string("\x08\x00", 2));
        at = 1;
    }
    while (at < target.size()) {
        size_t end = target.find('/', at);
        if (end == std::string::npos)
            end = target.size();
        const std::string part = target.substr(at, end - at);
        at = end + 1;
        // Repeated and trailing slashes leave empty parts, which add no component.
        if (part.empty())
            continue;
        if (part == ".") {
            components.push_back(std::string("\x02\x00", 2));
        } else if (part == "..") {
            components.push_back(std::string("\x04\x00", 2));
        } else {
            // A piece of 248 bytes with its flag and length bytes makes 250; with the entry's
            // header and own flag byte that is exactly 255. A component therefore fits whole into
            // a fresh entry.
            for (size_t p = 0; p < part.size(); p += 248) {
                const size_t n = std::min<size_t>(248, part.size() - p);
                const bool more = p + n < part.size();
                components.push_back(std::string(1, more ? '\1' : '\0') + static_cast<char>(n) + part.substr(p, n));
            }
        }
    }
    std::string body = std::string(1, '\0');
    for (const std::string &c : components) {
        // The entry is closed before the component that would overflow it, and its flag byte
        // changes from 0 to 1 to say that another entry follows.
        if (4 + body.size() + c.size() > 255) {
            body[0] = '\1';
            out.push_back(susp_entry("SL", body));
            body = std::string(1, '\0');
        }
        body += c;
    }
    // This also runs for an empty target, which gives one entry without components.
    out.push_back(susp_entry("SL", body));
}

struct record_subject {
    node *n;          // the directory or file the record shows
    file_record *f;   // its record
    record_kind kind;
    node *dir;        // the directory holding the record
};

uint32_t subject_location(const node *n)
{
    // A placeholder stands for the directory that was moved, so this case has to be tested before
    // the node's own kind.
    if (n->relocated != nullptr)
        return n->relocated->location;
    if (n->is_dir)
        return n->location;
    return n->file->location();
}

std::vector<std::string> rock_ridge_entries(state *s, const record_subject &r)
{
    std::vector<std::string> out;
    file_record *f = r.f;
    archive_entry *e = f->entry;
    const bool is_root_self = r.kind == record_kind::self && r.dir == s->primary.root;
    // "SP" has to be the first entry of the root's own record, because readers look there to learn
    // that the volume uses System Use entries.
    if (is_root_self)
        out.push_back(susp_entry("SP", std::string("\xBE\xEF\x00", 3)));
    out.push_back(std::string());  // "RR", filled in below
    // The flags become known as the entries below are added, yet "RR" stands ahead of them, so its
    // place is held by index. A reference into the vector could be left dangling when the vector
    // grows.
    const size_t rr_at = out.size() - 1;
    unsigned char flags = 0;

    if (r.kind == record_kind::child) {
        add_nm(out, f->basename);
        flags |= 0x08;
    }
    uint32_t mode = archive_entry_mode(e);
    // The useful mode keeps the file type but replaces the permission bits with read and execute
    // for everybody. The strict mode passes the entry's mode through.
    if (s->opt.rockridge == rockridge_mode::useful)
        mode = (mode & AE_IFMT) | 0555;
    const node *shown = r.n->relocated != nullptr ? r.n->relocated : r.n;
    // A directory's count comes from the tree: 2 plus its subdirectories, so three subdirectories
    // give 5. For a placeholder the children of the moved directory are counted. Other files use
    // the count in their record.
    const uint32_t links = shown->is_dir ? 2 + subdirectory_count(shown) : f->nlink;
    std::string px = both32_text(mode) + both32_text(links) + both32_text(static_cast<uint32_t>(archive_entry_uid(e))) +
                     both32_text(static_cast<uint32_t>(archive_entry_gid(e))) + both32_text(subject_location(r.n));
    out.push_back(susp_entry("PX", px));
    flags |= 0x01;
    if (r.kind == record_kind::child && f->filetype() == AE_IFLNK) {
        add_sl(out, f->symlink);
        flags |= 0x04;
    }
    // Byte 0 collects one bit for each time present, and the dates have to follow in bit order:
    // creation, modification, access, attribute change. With modification and access times alone,
    // the byte is 0x06 and the whole entry is 4 + 1 + 14 = 19 bytes.
    std::string tf(1, '\0');
    const bool has_mtime = archive_entry_mtime_is_set(e) != 0;
    // A birth time later than the modification time is left out.
    if (archive_entry_birthtime_is_set(e) && (!has_mtime || archive_entry_birthtime(e) <= archive_entry_mtime(e))) {
        tf[0] |= 0x01;
        tf += date_text(archive_entry_birthtime(e));
    }
    if (has_mtime) {
        tf[0] |= 0x02;
        tf += date_text(archive_entry_mtime(e));
    }
    if (archive_entry_atime_is_set(e)) {
        tf[0] |= 0x04;
        tf += date_text(archive_entry_atime(e));
    }
    if (archive_entry_ctime_is_set(e)) {
        tf[0] |= 0x08;
        tf += date_text(archive_entry_ctime(e));
    }
    if (tf[0] != 0) {
        out.push_back(susp_entry("TF", tf));
        flags |= 0x80;
    }
    // This and the next two entries describe one relocation from its different ends. "RE" marks
    // the moved directory where it now stands, "PL" in its parent record gives the location of its
    // original parent, and "CL" in the placeholder's record gives the location of the moved
    // directory.
    if (r.kind == record_kind::child && r.n->is_dir && r.n->placeholder != nullptr) {
        out.push_back(susp_entry("RE", ""));
        flags |= 0x40;
    }
    if (r.kind == record_kind::parent && r.dir->placeholder != nullptr) {
        out.push_back(susp_entry("PL", both32_text(r.dir->placeholder->parent->location)));
        flags |= 0x20;
    }
    if (r.kind == record_kind::child && r.n->relocated != nullptr) {
        out.push_back(susp_entry("CL", both32_text(r.n->relocated->location)));
        flags |= 0x10;
    }
    const uint32_t type = f->filetype();
    if (r.kind == record_kind::child && (type == AE_IFCHR || type == AE_IFBLK)) {
        out.push_back(susp_entry("PN", both32_text(0) + both32_text(archive_entry_rdev(e))));
        flags |= 0x02;
    }
    const file_record *owner = f->content_owner;
    // The owner is consulted because a hard link shows the content of its group's first record,
    // and the zisofs fields have to describe that content.
    if (r.kind == record_kind::child && owner->zisofs) {
        std::string zf = "pz";
        zf += static_cast<char>(iso9660::zisofs_header_units);
        zf += static_cast<char>(owner->zisofs_log2);
        zf += both32_text(owner->zisofs_size);
        out.push_back(susp_entry("ZF", zf));
    }
    // Leads to the "ER" entry that write_er_block puts at the start of its own block. The block
    // number may still be unset while directories are being sized, since it does not change the
    // length.
    if (is_root_self) {
        out.push_back(susp_entry("CE", both32_text(s->er_block) + both32_text(0) +
                                           both32_text(static_cast<uint32_t>(er_length))));
    }
    out[rr_at] = susp_entry("RR", std::string(1, static_cast<char>(flags)));
    return out;
}

// ---- directories ----

struct directory_bytes {
    std::string records;       // the directory extent
    std::string continuation;  // its Rock Ridge continuation blocks
};

void pad_to_block(std::string &bytes)
{
    // An empty string stays empty, so a directory without overflow takes no continuation blocks.
    if (bytes.size() % block != 0)
        bytes.append(block - bytes.size() % block, '\0');
}

std::string ce_entry(uint32_t block_number, uint32_t offset, uint32_t length)
{
    return susp_entry("CE", both32_text(block_number) + both32_text(offset) + both32_text(length));
}

// Places entries [from, end) in the continuation area in pieces that each
// lie within one block, chained by "CE"; returns the "CE" that leads there.
std::string place_continuation(const std::vector<std::string> &entries, size_t from, uint32_t first_block,
                               std::string &area)
{
    // Counts the bytes of the entries not yet placed, without the "CE" entries that will link the
    // pieces.
    size_t rest = 0;
    for (size_t i = from; i < entries.size(); ++i)
        rest += entries[i].size();
    // Piece boundaries: each piece starts where the area stands, or at a
    // fresh block when the rest does not fit in what is left of this one.
    struct piece {
        size_t offset, from, to, length;
    };
    std::vector<piece> pieces;
    size_t pos = area.size();
    size_t i = from;
    while (i < entries.size()) {
        size_t room = block - pos % block;
        // Moves to a fresh block if the rest fits there whole, or if the room left cannot take the
        // next entry and a "CE". With 100 bytes left and a rest of 300, the 100 bytes are skipped.
        // With a rest of 3000 and a next entry of 50 bytes they are used, since 50 + 28 fits.
        if (rest > room && (rest <= block || room < ce_length + entries[i].size())) {
            pos += room;
            room = block;
        }
        size_t length = 0, j = i;
        // The last piece needs no link and may fill the room completely. An earlier piece keeps 28
        // bytes for its "CE", and its length includes them. The test above ensures that such a
        // piece takes at least one entry, so the loop advances.
        if (rest <= room) {
            length = rest;
            j = entries.size();
        } else {
            while (j < entries.size() && length + entries[j].size() + ce_length <= room)
                length += entries[j++].size();
            length += ce_length;
        }
        pieces.push_back({pos, i, j, length});
        for (size_t k = i; k < j; ++k)
            rest -= entries[k].size();
        pos += length;
        i = j;
    }
    // Writing is a second pass because a "CE" states the offset and length of the piece after it,
    // which are known only once the pieces are planned.
    for (size_t p = 0; p < pieces.size(); ++p) {
        // Growing to the piece's offset fills a skipped end of block with zeros; without a skip
        // the area already has this size.
        area.resize(pieces[p].offset, '\0');
        for (size_t k = pieces[p].from; k < pieces[p].to; ++k)
            area += entries[k];
        if (p + 1 < pieces.size()) {
            const piece &next = pieces[p + 1];
            area += ce_entry(first_block + static_cast<uint32_t>(next.offset / block),
                             static_cast<uint32_t>(next.offset % block), static_cast<uint32_t>(next.length));
        }
    }
    const piece &head = pieces.front();
    return ce_entry(first_block + static_cast<uint32_t>(head.offset / block), static_cast<uint32_t>(head.offset % block),
                    static_cast<uint32_t>(head.length));
}

// One directory record: its fixed part, identifier and System Use field;
// entries that do not fit go to the continuation area.
void add_record(directory_bytes &out, uint32_t continuation_block, uint32_t location, uint32_t size,
                int64_t date, unsigned char flags, const std::string &identifier,
                const std::vector<std::string> &susp)
{
    std::string r(33, '\0');
    auto *p = reinterpret_cast<unsigned char *>(r.data());
    put_both32(p + 2, location);
    put_both32(p + 10, size);
    record_date(p + 18, date);
    p[25] = flags;
    put_both16(p + 28, 1);
    p[32] = static_cast<unsigned char>(identifier.size());
    r += identifier;
    // The pad byte after an identifier of even length keeps the System Use field at an even
    // offset: 12 bytes of identifier give 45, padded to 46.
    if (r.size() % 2 != 0)
        r += '\0';
    size_t total = 0;
    for (const std::string &e : susp)
        total += e.size();
    if (r.size() + total <= record_max) {
        for (const std::string &e : susp)
            r += e;
    } else {
        size_t i = 0;
        // Entries are taken in order while 28 bytes stay free for the "CE". The loop stops before
        // the last entry is consumed, because if that one fitted with room to spare, the total
        // would have passed the test above. place_continuation thus gets at least one entry.
        while (i < susp.size() && r.size() + susp[i].size() + ce_length <= record_max)
            r += susp[i++];
        r += place_continuation(susp, i, continuation_block, out.continuation);
    }
    if (r.size() % 2 != 0)
        r += '\0';
    // The length is set last, when the padding and a possible "CE" are part of the record.
    r[0] = static_cast<char>(r.size());
    // A record may not cross a block boundary. With 2000 bytes used and a record of 120, 48 zero
    // bytes end the block; readers take a zero length byte to mean that no more records follow in
    // that block.
    if (out.records.size() % block + r.size() > block)
        out.records.append(block - out.records.size() % block, '\0');
    out.records += r;
}

int64_t record_time(const state *s, const file_record *f)
{
    return archive_entry_mtime_is_set(f->entry) ? archive_entry_mtime(f->entry) : s->volume_time;
}

directory_bytes build_directory(state *s, const volume &v, node *d)
{
    directory_bytes out;
    const bool rockridge = !v.joliet && s->opt.rockridge != rockridge_mode::off;
    // The continuation blocks lie directly after the directory's own extent. During sizing neither
    // value is final, which changes the numbers stored but not the sizes.
    const uint32_t ce_block = d->location + d->blocks;
    auto susp = [&](node *n, file_record *f, record_kind kind) {
        return rockridge ? rock_ridge_entries(s, {n, f, kind, d}) : std::vector<std::string>{};
    };
    // The root is its own parent, so its second record describes the root again.
    node *parent = d->parent != nullptr ? d->parent : d;
    add_record(out, ce_block, d->location, d->blocks * block, record_time(s, d->file), 2, std::string(1, '\0'),
               susp(d, d->file, record_kind::self));
    add_record(out, ce_block, parent->location, parent->blocks * block, record_time(s, parent->file), 2,
               std::string(1, '\1'), susp(parent, parent->file, record_kind::parent));
    for (node *c : d->child_list) {
        file_record *f = c->file;
        const std::vector<std::string> entries = susp(c, f, record_kind::child);
        if (c->is_dir) {
            add_record(out, ce_block, c->location, c->blocks * block, record_time(s, f), 2, c->identifier, entries);
            continue;
        }
        // A placeholder and a file without content blocks get a single record of size 0 with no
        // directory flag. The placeholder's record carries the location of the moved directory.
        if (c->relocated != nullptr || f->content_owner->content.empty() ||
            f->content_owner->content.front().blocks == 0) {
            add_record(out, ce_block, subject_location(c), 0, record_time(s, f), 0, c->identifier, entries);
            continue;
        }
        const std::vector<extent> &parts = f->content_owner->content;
        // A file in several extents gets one record for each, with the same identifier and
        // entries. Flag 0x80 tells the reader that more follow, so three extents have the flags
        // 0x80, 0x80 and 0.
        for (size_t i = 0; i < parts.size(); ++i) {
            const bool last = i + 1 == parts.size();
            add_record(out, ce_block, parts[i].location, static_cast<uint32_t>(parts[i].size), record_time(s, f),
                       last ? 0 : 0x80, c->identifier, entries);
        }
    }
    pad_to_block(out.records);
    pad_to_block(out.continuation);
    return out;
}

}  // namespace

void size_directories(state *s, volume &v)
{
    // The files' extents must be settled before this runs, since their number decides how many
    // records a file takes. Block locations may still be unset.
    for (node *d : v.directories) {
        const directory_bytes bytes = build_directory(s, v, d);
        d->blocks = static_cast<uint32_t>(bytes.records.size() / block);
        d->continuation_blocks = static_cast<uint32_t>(bytes.continuation.size() / block);
    }
}

int write_directories(archive_write *a, state *s, volume &v)
{
    for (node *d : v.directories) {
        // Built anew with the final locations. The tree and the options must be unchanged since
        // size_directories, or the bytes would no longer match the blocks reserved.
        const directory_bytes bytes = build_directory(s, v, d);
        if (wb_write(a, s, bytes.records.data(), bytes.records.size()) != AR_OK ||
            wb_write(a, s, bytes.continuation.data(), bytes.continuation.size()) != AR_OK)
            return AR_FATAL;
    }
    return AR_OK;
}

// ---- path tables ----

void size_path_table(volume &v)
{
    uint32_t size = 0;
    for (const node *d : v.directories) {
        // The root's identifier is a single zero byte, and an odd identifier gets a pad byte. The
        // root therefore takes 8 + 1 + 1 = 10 bytes and a three-byte name takes 8 + 3 + 1 = 12.
        const size_t id = d == v.root ? 1 : d->identifier.size();
        size += static_cast<uint32_t>(8 + id + id % 2);
    }
    v.path_table_size = size;
    // Space is reserved in steps of two blocks: 4096 bytes of entries take 2 blocks and 4097 bytes
    // take 4.
    v.path_table_blocks = (size + 4095) / 4096 * 2;
}

int write_path_tables(archive_write *a, state *s, volume &v)
{
    // The little-endian table goes out first and the big-endian one directly after it, so
    // path_table_l and path_table_m have to be laid out in that order.
    for (int big_endian = 0; big_endian < 2; ++big_endian) {
        std::string table;
        for (const node *d : v.directories) {
            const std::string id = d == v.root ? std::string(1, '\0') : d->identifier;
            unsigned char head[8] = {static_cast<unsigned char>(id.size()), 0};
            // A parent is given by its position in this table, counted from 1, so the directories
            // must be numbered in the order of v.directories. The root gives itself as its parent.
            const uint16_t parent = static_cast<uint16_t>(d->parent != nullptr ? d->parent->number : 1);
            if (big_endian) {
                store_be32(head + 2, d->location);
                store_be16(head + 6, parent);
            } else {
                store_le32(head + 2, d->location);
                store_le16(head + 6, parent);
            }
            table.append(reinterpret_cast<char *>(head), 8);
            table += id;
            if (id.size() % 2 != 0)
                table += '\0';
        }
        table.resize(size_t{v.path_table_blocks} * block, '\0');
        if (wb_write(a, s, table.data(), table.size()) != AR_OK)
            return AR_FATAL;
    }
    return AR_OK;
}

// ---- volume descriptors ----

namespace {

struct descriptor_texts {
    std::string system, volume, publisher, preparer, application, copyright, abstract, biblio;
};

void put_text(unsigned char *p, size_t n, const std::string &text, bool utf16)
{
    // A space in UTF-16BE is 00 20, so even offsets get 0 and odd ones the space. The length of
    // the text is rounded down to an even number for the copy below, which drops a trailing half
    // unit.
    for (size_t i = 0; i < n; ++i)
        p[i] = utf16 && i % 2 == 0 ? 0 : ' ';
    std::memcpy(p, text.data(), std::min(n, text.size() & (utf16 ? ~size_t{1} : ~size_t{0})));
}

// Writes 17 bytes: sixteen digits from the year down to hundredths of a second, which are set to
// 00, and the offset byte. 03:04:05 on 2 January 2026 becomes 2026010203040500.
void put_long_date(unsigned char *p, int64_t t)
{
    struct tm f {};
    local_fields(t, &f);
    archive_string text;
    archive_string_sprintf(&text, "%d", f.tm_year + 1900);
    auto two = [&](int v) {
        archive_strappend_char(&text, static_cast<char>('0' + v / 10 % 10));
        archive_strappend_char(&text, static_cast<char>('0' + v % 10));
    };
    two(f.tm_mon + 1);
    two(f.tm_mday);
    two(f.tm_hour);
    two(f.tm_min);
    two(f.tm_sec);
    two(0);
    std::memcpy(p, text.s, std::min<size_t>(16, text.length));
    archive_string_free(&text);
    p[16] = static_cast<unsigned char>(static_cast<int8_t>(local_offset_quarters(t)));
}

std::string utf16be(archive_write *a, const std::string &text)
{
    // Without a converter the result is empty, and put_text then leaves the field filled with
    // spaces.
    charset_conversion *sc = charset_conversion_to(a, "UTF-16BE", 1);
    archive_string out;
    std::string result;
    if (sc != nullptr) {
        archive_string_copy_converted(&out, text.data(), text.size(), sc);
        if (out.s != nullptr)
            result.assign(out.s, out.length);
    }
    archive_string_free(&out);
    return result;
}

// The text of an identifier option; a value starting with '_' names a file
// in the root directory, whose identifier stands in its place.
int option_identifier(archive_write *a, const volume &v, const std::string &value, const char *label,
                      bool file_field, std::string *out)
{
    if (value.empty() || value[0] != '_') {
        *out = v.joliet ? utf16be(a, value) : value;
        return AR_OK;
    }
    const std::string name = value.substr(1);
    for (const node *c : v.root->child_list) {
        if (!c->is_dir && c->relocated == nullptr && c->file->basename == name) {
            const std::string prefix = file_field ? "" : (v.joliet ? std::string("\0_", 2) : "_");
            *out = prefix + c->identifier;
            return AR_OK;
        }
    }
    archive_set_error(a, AR_ERRNO_MISC, "Not Found %s `%s'", label, name.c_str());
    return AR_FATAL;
}

int volume_texts(archive_write *a, state *s, const volume &v, descriptor_texts *t)
{
    const options &o = s->opt;
    t->system = v.joliet ? utf16be(a, "Windows") : "Windows";
    t->volume = v.joliet ? utf16be(a, o.volume_id) : o.volume_id;
    if (option_identifier(a, v, o.publisher, "Publisher File", false, &t->publisher) != AR_OK ||
        option_identifier(a, v, o.application_id, "Application File", false, &t->application) != AR_OK ||
        option_identifier(a, v, o.copyright_file, "Copyright File", true, &t->copyright) != AR_OK ||
        option_identifier(a, v, o.abstract_file, "Abstract File", true, &t->abstract) != AR_OK ||
        option_identifier(a, v, o.biblio_file, "Bibliongraphic File", true, &t->biblio) != AR_OK)
        return AR_FATAL;
    return AR_OK;
}

int write_volume_descriptor(archive_write *a, state *s, const volume &v, unsigned char type, unsigned char version)
{
    descriptor_texts t;
    if (volume_texts(a, s, v, &t) != AR_OK)
        return AR_FATAL;
    unsigned char d[block] = {};
    const bool utf16 = v.joliet;
    // Type 1 with version 1 is the primary descriptor, type 2 with version 2 the enhanced one for
    // level 4, and type 2 with version 1 the Joliet one.
    d[0] = type;
    std::memcpy(d + 1, "CD001", 5);
    d[6] = version;
    put_text(d + 8, 32, t.system, utf16);
    put_text(d + 40, 32, t.volume, utf16);
    put_both32(d + 80, s->volume_blocks);
    // This escape sequence announces UCS-2 names and is how readers recognise a Joliet volume.
    if (v.joliet)
        std::memcpy(d + 88, "%/E", 3);
    put_both16(d + 120, 1);
    put_both16(d + 124, 1);
    put_both16(d + 128, static_cast<uint16_t>(block));
    // The exact byte count of the entries goes here, without the zeros that write_path_tables
    // adds.
    put_both32(d + 132, v.path_table_size);
    store_le32(d + 140, v.path_table_l);
    store_be32(d + 148, v.path_table_m);
    // A short copy of the root's directory record, 34 bytes with a single zero byte as identifier,
    // from which a reader can walk the tree. It has no System Use entries and is dated with the
    // volume's time.
    unsigned char *root = d + 156;
    root[0] = 34;
    put_both32(root + 2, v.root->location);
    put_both32(root + 10, v.root->blocks * block);
    record_date(root + 18, s->volume_time);
    root[25] = 2;
    put_both16(root + 28, 1);
    root[32] = 1;
    put_text(d + 190, 128, "", utf16);
    put_text(d + 318, 128, t.publisher, utf16);
    put_text(d + 446, 128, "", utf16);
    put_text(d + 574, 128, t.application, utf16);
    put_text(d + 702, 37, t.copyright, utf16);
    put_text(d + 739, 37, t.abstract, utf16);
    put_text(d + 776, 37, t.biblio, utf16);
    put_long_date(d + 813, s->volume_time);
    put_long_date(d + 830, s->volume_time);
    // Sixteen '0' digits with a zero offset mean that no expiration date is given.
    std::memset(d + 847, '0', 16);
    d[863] = 0;
    put_long_date(d + 864, s->volume_time);
    d[881] = version;
    std::memset(d + 883, ' ', 512);
    return wb_write(a, s, d, block);
}

}  // namespace

int write_descriptors(archive_write *a, state *s)
{
    // Each descriptor fills one block. The boot record has to come second, because El Torito
    // expects it in the block directly after the primary descriptor.
    if (write_volume_descriptor(a, s, s->primary, 1, 1) != AR_OK)
        return AR_FATAL;
    if (s->boot_image != nullptr && write_boot_record(a, s) != AR_OK)
        return AR_FATAL;
    // Level 4 describes the primary tree a second time, so both descriptors lead to the same
    // directories and path tables.
    if (s->opt.iso_level == 4 && write_volume_descriptor(a, s, s->primary, 2, 2) != AR_OK)
        return AR_FATAL;
    if (s->opt.joliet != joliet_mode::off && write_volume_descriptor(a, s, s->joliet, 2, 1) != AR_OK)
        return AR_FATAL;
    unsigned char terminator[block] = {255, 'C', 'D', '0', '0', '1', 1};
    return wb_write(a, s, terminator, block);
}

// ---- the INFO block ----

int write_info_block(archive_write *a, state *s)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm f {};
    local_fields(s->volume_time, &f);
    archive_string info;
    // The C runtime's ctime form: "Wed Jan  2 03:04:05 2026\n".
    auto two = [&](int v, char lead) {
        archive_strappend_char(&info, v >= 10 ? static_cast<char>('0' + v / 10 % 10) : lead);
        archive_strappend_char(&info, static_cast<char>('0' + v % 10));
    };
    // The remainders keep the table indexes in range whatever the fields hold.
    archive_string_sprintf(&info, "INFO %s %s ", days[(f.tm_wday % 7 + 7) % 7], months[(f.tm_mon % 12 + 12) % 12]);
    two(f.tm_mday, ' ');
    archive_strappend_char(&info, ' ');
    two(f.tm_hour, '0');
    archive_strappend_char(&info, ':');
    two(f.tm_min, '0');
    archive_strappend_char(&info, ':');
    two(f.tm_sec, '0');
    archive_string_sprintf(&info, " %d\n%s", f.tm_year + 1900, archive_version_string());

    const options &o = s->opt;
    // A default-constructed options supplies the values to compare with, so a changed initializer
    // in the struct carries over to most tests below. With padding turned off and zisofs on, the
    // list reads " !pad,zisofs".
    const options defaults;
    bool first = true;
    auto begin = [&] {
        archive_strappend_char(&info, first ? ' ' : ',');
        first = false;
    };
    auto text = [&](const char *name, const std::string &value, bool differs) {
        if (differs) {
            begin();
            archive_string_sprintf(&info, "%s=%s", name, value.c_str());
        }
    };
    auto flag = [&](const char *name, bool value, bool default_value) {
        if (value != default_value) {
            begin();
            archive_string_sprintf(&info, "%s%s", value ? "" : "!", name);
        }
    };
    text("abstract-file", o.abstract_file, !o.abstract_file.empty());
    // The separate flag is needed because the library's version text stands in when no identifier
    // was given.
    text("application-id", o.application_id, o.application_id_set);
    flag("allow-vernum", o.allow_vernum, defaults.allow_vernum);
    text("biblio-file", o.biblio_file, !o.biblio_file.empty());
    text("boot", o.boot, !o.boot.empty());
    text("boot-catalog", o.boot_catalog, o.boot_catalog != defaults.boot_catalog);
    flag("boot-info-table", o.boot_info_table, defaults.boot_info_table);
    if (o.boot_load_seg != defaults.boot_load_seg) {
        begin();
        archive_string_sprintf(&info, "boot-load-seg=0x%x", static_cast<unsigned>(o.boot_load_seg));
    }
    if (o.boot_load_size != defaults.boot_load_size) {
        begin();
        archive_string_sprintf(&info, "boot-load-size=%d", static_cast<int>(o.boot_load_size));
    }
    // Indexed by the value of boot_type, so the names have to follow the order of the enum. The
    // first is not printed, since automatic is the default.
    static const char *const boot_types[] = {"", "no-emulation", "fd", "hard-disk"};
    text("boot-type", boot_types[static_cast<int>(o.boot_type)], o.boot_type != defaults.boot_type);
    if (o.compression_level != defaults.compression_level) {
        begin();
        archive_string_sprintf(&info, "compression-level=%d", o.compression_level);
    }
    text("copyright-file", o.copyright_file, !o.copyright_file.empty());
    if (o.iso_level != defaults.iso_level) {
        begin();
        archive_string_sprintf(&info, "iso-level=%d", o.iso_level);
    }
    if (o.joliet != defaults.joliet) {
        // The default is on, so a value that gets here is either off or long names. The Rock Ridge
        // test below works the same way with useful as its default.
        begin();
        archive_strcat(&info, o.joliet == joliet_mode::off ? "!joliet" : "joliet=long");
    }
    flag("limit-depth", o.limit_depth, defaults.limit_depth);
    flag("limit-dirs", o.limit_dirs, defaults.limit_dirs);
    flag("pad", o.pad, defaults.pad);
    text("publisher", o.publisher, !o.publisher.empty());
    if (o.rockridge != defaults.rockridge) {
        begin();
        archive_strcat(&info, o.rockridge == rockridge_mode::off ? "!rockridge" : "rockridge=strict");
    }
    text("volume-id", o.volume_id, o.volume_id != defaults.volume_id);
    flag("zisofs", o.zisofs, defaults.zisofs);

    // Text longer than one block is cut, and shorter text is filled up with zeros.
    std::string bytes(info.s, std::min<size_t>(info.length, block));
    archive_string_free(&info);
    bytes.resize(block, '\0');
    return wb_write(a, s, bytes.data(), bytes.size());
}

int write_er_block(archive_write *a, state *s)
{
    // No block is written without Rock Ridge, so the layout must not count one in that case.
    if (s->opt.rockridge == rockridge_mode::off)
        return AR_OK;
    std::string er = "ER";
    // The length and the position at the start of the block have to match the "CE" entry in the
    // root's own record, which points here.
    er += static_cast<char>(er_length);
    er += '\1';
    er += static_cast<char>(sizeof er_identifier - 1);
    er += static_cast<char>(sizeof er_descriptor - 1);
    er += static_cast<char>(sizeof er_source - 1);
    er += '\1';
    er += er_identifier;
    er += er_descriptor;
    er += er_source;
    er.resize(block, '\0');
    return wb_write(a, s, er.data(), er.size());
}

}  // namespace iso9660_write
