// The ISO 9660 reader: CD-ROM file-system images with their Rock Ridge
// extensions (POSIX names, modes, owners, links, devices, times, relocated
// deep directories, zisofs files) or their Joliet tree (UTF-16 names).
//
// The image is read forward as the pipeline delivers it. Directories and
// files wait in a heap keyed by their position on the medium; a directory's
// records are read when it comes out of the heap, so an image can be read
// from a pipe. Rock Ridge continuation areas wait in a second heap and are
// parsed as the reading passes them. Directories are only ever read forward
// (never twice), so the work is bounded by the size of the image.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "core/charset.h"
#include "core/entry.h"
#include "formats/iso9660_format.h"
#include "read/read_handle.h"
#include "tessarolin/entry.h"
#include "tessarolin/write.h"

namespace {

constexpr int64_t sector_size = iso9660::block_size;
constexpr int64_t reserved_area = iso9660::system_area_size;
// Bytes needed before bidding: the system area of 32768 and eight sectors of descriptors, 16384.
constexpr size_t bid_window = 49152;
constexpr int bid_iso9660 = 48;
// Limits both the depth a record may have and the number of names joined into a path, so that a
// crafted or damaged tree cannot nest without end.
constexpr uint32_t max_depth = 1000;
// Counted in bytes of UTF-16BE, so 512 two-byte units.
constexpr size_t joliet_path_limit = 1024;
// Extent numbers from here up are accepted only on records without data, where they serve as a
// number and not as a position.
constexpr uint32_t high_extent = 0x80000000u;
// The 33 fixed bytes of a directory record and at least one byte of name.
constexpr size_t record_min = 34;

const char *const read_block_failed = "Failed to read full block when scanning ISO9660 directory list";
const char *const bad_ce = "Invalid parameter in SUSP \"CE\" extension";

// Bits of iso_file::time_set. fill_entry passes on only the times whose bit is set, so an unknown
// time is not reported as 1970.
enum time_bit : uint8_t { birth_bit = 1, mtime_bit = 2, atime_bit = 4, ctime_bit = 8 };

struct iso_extent {
    int64_t offset, size;
};

struct iso_file;
using file_ptr = std::shared_ptr<iso_file>;

// One directory record and what its Rock Ridge entries add. Links run from child to parent only,
// so a directory's record lives as long as something below it does. Relocation may change the
// parent, and the checks in relocate keep that from closing a ring.
struct iso_file {
    file_ptr parent;
    int64_t offset = -1;  // byte position of the data; -1 none
    int64_t size = 0;
    int64_t birthtime = 0, mtime = 0, atime = 0, ctime = 0;
    uint8_t time_set = 0;
    uint32_t mode = 0;
    uint32_t uid = 0, gid = 0, nlink = 1;
    uint64_t rdev = 0;
    int64_t number = -1;  // extent block or Rock Ridge serial; -1 for files without data
    std::string name;     // narrow, or UTF-16BE bytes in the Joliet tree
    std::string symlink;
    bool has_symlink = false;
    std::vector<iso_extent> extents;  // multi-extent files: every part
    bool multi_extent = false;
    int64_t ce_end = 0;   // end of the last continuation area requested for it
    // Areas queued but not yet parsed; until it reaches 0 the name, mode or link target may still
    // change.
    uint32_t ce_pending = 0;
    // A name or link target may be split over several entries, even across continuation areas, so
    // the parser's position is kept with the file.
    bool nm_continues = false, sl_continues = false, sl_separator = false;
    // The relocation directory itself, a directory moved into it, a moved directory whose real
    // parent is not known yet, and the placeholder left at the original place.
    bool rr_moved = false, re = false, re_unresolved = false, cl = false;
    bool waits_for_ce = false;
    bool record_dir = false;  // the record's own directory flag  // held back until its continuation areas are read
    int64_t cl_offset = 0;
    // Child directories, from which fill_entry derives the link count; relocate corrects it for
    // moved ones.
    uint32_t subdirs = 0;
    uint32_t depth = 0;
    bool zisofs = false;
    uint8_t pz_log2 = 0;
    uint32_t pz_size = 0;
    int64_t key = 0;  // heap position (data offset, or where it became known)
    // Breaks ties between equal keys, so that order of discovery decides.
    uint64_t sequence = 0;

    bool is_dir() const { return (mode & AE_IFMT) == AE_IFDIR; }
    bool is_regular() const { return (mode & AE_IFMT) == AE_IFREG; }
};

// A continuation area still to be read; holding the file by shared pointer keeps it alive while it
// waits.
struct ce_request {
    int64_t offset;
    uint32_t size;
    uint64_t sequence;
    file_ptr file;
};

// Progress through one zisofs file. The header and pointer table are gathered first, then the
// blocks are inflated in order through one buffer and one zlib stream.
struct zisofs_state {
    bool active = false;
    uint8_t log2 = 0;
    uint32_t size = 0;
    std::string header;  // the 16-byte header, then the block-pointer table
    size_t table_bytes = 0;
    uint32_t blocks = 0;
    uint32_t index = 0;         // next block
    int64_t input = 0;          // compressed bytes consumed from the file's start
    bool in_block = false;
    int64_t block_left = 0;     // compressed bytes of the current block not yet consumed
    uint32_t block_produced = 0;
    uint32_t block_length = 0;  // uncompressed bytes the current block holds
    std::vector<unsigned char> buffer;
    z_stream stream{};
    bool stream_ready = false;
};

// A priority queue whose smallest item, by Less, comes out first. Unlike std::priority_queue it
// lets pop move the item out. Both pop and top need a heap that is not empty.
template <typename T, typename Less>
struct min_heap {
    std::vector<T> items;
    // std heap functions build a max-heap: invert the order.
    static bool after(const T &x, const T &y) { return Less{}(y, x); }
    void push(T v)
    {
        items.push_back(std::move(v));
        std::push_heap(items.begin(), items.end(), after);
    }
    T pop()
    {
        // pop_heap moves the smallest item to the back, where it can be moved out without
        // disturbing the heap.
        std::pop_heap(items.begin(), items.end(), after);
        T v = std::move(items.back());
        items.pop_back();
        return v;
    }
    const T &top() const { return items.front(); }
    bool empty() const { return items.empty(); }
};

struct file_order {
    bool operator()(const file_ptr &x, const file_ptr &y) const
    {
        return x->key != y->key ? x->key < y->key : x->sequence < y->sequence;
    }
};
struct ce_order {
    bool operator()(const ce_request &x, const ce_request &y) const
    {
        return x.offset != y.offset ? x.offset < y.offset : x.sequence < y.sequence;
    }
};

// Everything the reader keeps between calls. The bid fills in the volume fields, the first header
// call chooses the tree, and later calls take files from the cache, then from the heap of pending
// ones.
struct iso_reader_state {
    bool opt_support_joliet = true;
    bool opt_support_rockridge = true;
    bool seen_rockridge = false;
    // Bytes to pass over before the System Use entries of records other than the root's own, as
    // announced by the root.
    uint8_t susp_skip = 0;
    // The Joliet level found, 1 to 3, or 0 for none.
    int seen_joliet = 0;
    bool joliet_tree = false;
    bool tree_chosen = false;
    bool rockridge = false;  // Rock Ridge entries are interpreted
    file_ptr rr_moved;
    // Number and path of the last file delivered with its own body; a following file with the same
    // number becomes a hard link to that path.
    int64_t previous_number = -1;
    std::string previous_path;
    min_heap<file_ptr, file_order> pending;
    // Files ready to deliver, in order; next_file empties it before it touches the heap.
    std::deque<file_ptr> cache;
    // Relocated directories whose "CL" was not seen yet, by offset, and the
    // entries below each that wait for it; "CL" targets seen before their directory.
    std::map<int64_t, file_ptr> re_dirs;
    std::map<int64_t, std::vector<file_ptr>> parked;  // by the relocated directory's offset
    std::map<int64_t, file_ptr> cl_targets;
    // Files out of the heap but held for their continuation areas. The end of the archive is not
    // reached while this is above 0.
    size_t waiting_for_ce = 0;
    min_heap<ce_request, ce_order> ce_requests;
    int64_t ce_floor = 0;  // continuation areas must not start before this
    uint32_t logical_block_size = 0;
    int64_t volume_block = 0;
    int64_t volume_size = 0;
    uint32_t primary_location = 0, primary_size = 0;
    uint32_t joliet_location = 0, joliet_size = 0;
    // Has to follow each discard and seek, since all comparisons with offsets on the medium rest
    // on it.
    int64_t position = 0;       // bytes of the image consumed
    int64_t directories_end = 0;  // end of the last directory read
    file_ptr current;
    size_t extent_index = 0;
    int64_t entry_bytes_remaining = 0;
    // Bytes handed to the caller but not yet discarded from the input.
    int64_t entry_bytes_unconsumed = 0;
    int64_t entry_offset = 0;
    zisofs_state z;
    charset_conversion *sconv_utf16be = nullptr;
    uint64_t sequence = 0;
};

iso_reader_state *state_of(archive_read *a) { return static_cast<iso_reader_state *>(a->format->data); }

int fail(archive_read *a, int error, const char *message)
{
    archive_set_error(a, error, "%s", message);
    return AR_FATAL;
}

// ---- input ---------------------------------------------------------------

int discard(archive_read *a, iso_reader_state *iso, int64_t n)
{
    if (n == 0)
        return AR_OK;
    if (__archive_read_discard(a, n) < 0)
        return AR_FATAL;
    iso->position += n;
    return AR_OK;
}

// Discards the block returned by the previous data call. It waits until now because the caller
// reads that block straight from the input buffer, which a discard could invalidate. The count is
// cleared first so that the same bytes are not discarded twice.
int consume_delivered(archive_read *a, iso_reader_state *iso)
{
    const int64_t n = iso->entry_bytes_unconsumed;
    iso->entry_bytes_unconsumed = 0;
    return discard(a, iso, n);
}

// Looks at n bytes without consuming them, so the caller has to discard them itself. A short input
// gives null with the error already recorded.
const unsigned char *peek_block(archive_read *a, size_t n)
{
    ar_ssize_t avail = 0;
    const void *p = __archive_read_peek(a, n, &avail);
    if (p == nullptr)
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "%s", read_block_failed);
    return static_cast<const unsigned char *>(p);
}

// ---- fields --------------------------------------------------------------

bool both_endian16(const unsigned char *p) { return load_le16(p) == load_be16(p + 2); }
// ISO 9660 stores such numbers twice, little-endian and then big-endian. Comparing the two halves
// is a cheap test that the bytes really are a descriptor.
bool both_endian32(const unsigned char *p) { return load_le32(p) == load_be32(p + 4); }

bool all_zero(const unsigned char *p, size_t n)
{
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last, and grouped in eras of 400 years or 146097 days. For 1970-01-01, y becomes 1969,
// era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The offset counts quarters of an hour east of Greenwich and is subtracted to reach UTC: 12:00
// with offset 4 is 11:00 UTC.
int64_t utc_seconds(int64_t year, int month, int day, int hour, int minute, int second, int offset_quarters)
{
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
           int64_t{offset_quarters} * 15 * 60;
}

// A 7-byte directory-record date; false when it is not valid.
bool parse_short_date(const unsigned char *p, int64_t *seconds)
{
    // The offset is a signed byte; without the cast, zones west of Greenwich would read as large
    // positive values.
    const int offset = static_cast<signed char>(p[6]);
    // The year byte counts from 1900, so 125 is 2025. The offset may run from -48 to 52 quarters,
    // which is 12 hours west to 13 hours east.
    if ((p[0] == 0 && p[1] == 0) || p[1] < 1 || p[1] > 12 || p[2] < 1 || p[2] > 31 || p[3] > 23 || p[4] > 59 ||
        p[5] > 61 || offset < -48 || offset > 52)
        return false;
    *seconds = utc_seconds(1900 + p[0], p[1], p[2], p[3], p[4], p[5], offset);
    return true;
}

// Reads n decimal digits and checks their range. The value is stored even when it is out of range,
// so callers must go by the result.
bool digits(const unsigned char *p, int n, int low, int high, int *value)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + (p[i] - '0');
    }
    *value = v;
    return v >= low && v <= high;
}

// A 17-byte long-form date.
bool parse_long_date(const unsigned char *p, int64_t *seconds)
{
    int year, month, day, hour, minute, second, hundredths;
    const int offset = static_cast<signed char>(p[16]);
    // The fields are decimal text: four digits of year, then two each for the rest. A date left
    // unset as all '0' digits fails on the year. Hundredths are checked but not kept.
    if (!digits(p, 4, 1900, 2300, &year) || !digits(p + 4, 2, 1, 12, &month) || !digits(p + 6, 2, 1, 31, &day) ||
        !digits(p + 8, 2, 0, 23, &hour) || !digits(p + 10, 2, 0, 59, &minute) ||
        !digits(p + 12, 2, 0, 59, &second) || !digits(p + 14, 2, 0, 99, &hundredths) || offset < -48 || offset > 52)
        return false;
    *seconds = utc_seconds(year, month, day, hour, minute, second, offset);
    return true;
}

// ---- bid -----------------------------------------------------------------

bool valid_root_record(const unsigned char *r)
{
    // The root's record inside a descriptor: a plausible length, numbers whose two halves agree,
    // the directory flag, and a name of one zero byte.
    return r[0] >= 34 && r[0] <= 68 && both_endian32(r + 2) && both_endian32(r + 10) && (r[25] & 0x02) != 0 &&
           both_endian16(r + 28) && r[32] == 1 && r[33] == 0;
}

// The checks a primary and a Joliet descriptor share.
bool valid_volume_descriptor(const unsigned char *d)
{
    if (d[7] != 0 || !all_zero(d + 72, 8) || !both_endian32(d + 80) || !both_endian16(d + 120) ||
        !both_endian16(d + 124) || !both_endian16(d + 128) || !both_endian32(d + 132))
        return false;
    const uint32_t blocks = load_le32(d + 80);
    // A block size of zero must not get through: later code divides by it when rounding positions
    // to blocks.
    if (blocks <= 20 || load_le16(d + 128) == 0 || d[881] != 1)
        return false;
    const uint32_t path_l = load_le32(d + 140);
    const uint32_t path_m = load_be32(d + 148);
    // The big-endian path table may be absent, given as 0, but the little-endian one has to lie
    // after the descriptors and inside the volume.
    if (path_l <= 17 || path_l >= blocks || (path_m != 0 && (path_m <= 17 || path_m >= blocks)))
        return false;
    return all_zero(d + 1395, 2048 - 1395) && valid_root_record(d + 156);
}

// Joliet marks its descriptor with an escape sequence: "%/@" is level 1, "%/C" level 2 and "%/E"
// level 3. Anything else gives 0.
int joliet_level(const unsigned char *d)
{
    if (d[88] != 0x25 || d[89] != 0x2F)
        return 0;
    return d[90] == 0x40 ? 1 : d[90] == 0x43 ? 2 : d[90] == 0x45 ? 3 : 0;
}

// The size in bytes bounds later extents and continuation areas. A Joliet descriptor accepted
// after the primary one replaces these values.
void record_volume(iso_reader_state *iso, const unsigned char *d)
{
    iso->logical_block_size = load_le16(d + 128);
    iso->volume_block = load_le32(d + 80);
    iso->volume_size = int64_t{iso->logical_block_size} * iso->volume_block;
}

// Walks the volume descriptors from sector 16 until the set terminator. On the way it stores the
// volume size and the root locations in the state, and choose_tree later depends on them.
int iso9660_bid(archive_read *a, int best_bid)
{
    iso_reader_state *iso = state_of(a);
    if (best_bid > bid_iso9660)
        return -1;
    ar_ssize_t avail = 0;
    const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, bid_window, &avail));
    if (p == nullptr)
        return -1;
    bool primary = false;
    for (int64_t at = reserved_area; avail - at > sector_size; at += sector_size) {
        const unsigned char *d = p + at;
        // One sector that is not a descriptor rules the format out, since descriptors follow each
        // other without gaps.
        if ((d[0] > 3 && d[0] != 255) || std::memcmp(d + 1, "CD001", 5) != 0)
            return 0;
        switch (d[0]) {
        case 0:
            if (d[6] != 1)
                return 0;
            break;
        case 1:
            if (d[6] != 1 || !all_zero(d + 88, 32) || (d[882] != 0 && d[882] != 0x20) || !valid_volume_descriptor(d))
                return 0;
            // Further primary descriptors are checked but not recorded, so the first one decides
            // where the root is.
            if (!primary) {
                primary = true;
                record_volume(iso, d);
                iso->primary_location = load_le32(d + 156 + 2);
                iso->primary_size = load_le32(d + 156 + 10);
            }
            break;
        case 2: {
            // A supplementary descriptor that is not a usable Joliet one is passed over and does
            // not reject the image, because the primary tree can still be read.
            const int level = joliet_level(d);
            if (d[6] != 2 && level != 0 && iso->seen_joliet == 0 && d[882] == 0 &&
                valid_volume_descriptor(d)) {
                iso->seen_joliet = level;
                record_volume(iso, d);
                iso->joliet_location = load_le32(d + 156 + 2);
                iso->joliet_size = load_le32(d + 156 + 10);
            }
            break;
        }
        case 3: {
            const uint32_t location = load_le32(d + 72);
            if (d[6] != 1 || d[7] != 0 || !both_endian32(d + 72) || location <= 16 ||
                (primary && location >= iso->volume_block))
                return 0;
            break;
        }
        default:  // 255, the set terminator
            if (d[6] != 1 || !all_zero(d + 7, 2048 - 7))
                return 0;
            // The terminator alone is not enough; a primary descriptor must have come before it.
            return primary ? bid_iso9660 : 0;
        }
    }
    // The peeked bytes ran out before a terminator appeared, so the input is not claimed.
    return 0;
}

// ---- options and cleanup ---------------------------------------------------

int iso9660_options(archive_read *a, const char *key, const char *value)
{
    iso_reader_state *iso = state_of(a);
    if (std::strcmp(key, "joliet") == 0) {
        // Joliet is on by default; no value, or one of these words, turns it off.
        iso->opt_support_joliet = !(value == nullptr || std::strcmp(value, "off") == 0 ||
                                    std::strcmp(value, "ignore") == 0 || std::strcmp(value, "disable") == 0 ||
                                    std::strcmp(value, "0") == 0);
        return AR_OK;
    }
    if (std::strcmp(key, "rockridge") == 0 || std::strcmp(key, "Rockridge") == 0) {
        // Here just the presence of a value counts, not its text.
        iso->opt_support_rockridge = value != nullptr;
        return AR_OK;
    }
    return AR_WARN;
}

// Ends the zlib stream before the state is overwritten, since the assignment would lose the
// pointer to zlib's memory. The fresh state also clears the stream fields that inflateInit reads.
void end_zisofs(iso_reader_state *iso)
{
    if (iso->z.stream_ready)
        inflateEnd(&iso->z.stream);
    iso->z = zisofs_state{};
}

// Deleting the state also releases the files still waiting in the heaps, the cache and the
// relocation maps.
int iso9660_cleanup(archive_read *a)
{
    iso_reader_state *iso = state_of(a);
    int r = AR_OK;
    if (iso->z.stream_ready && inflateEnd(&iso->z.stream) != Z_OK)
        r = fail(a, AR_ERRNO_MISC, "Failed to clean up zlib decompressor");
    iso->z.stream_ready = false;
    delete iso;
    a->format->data = nullptr;
    return r;
}

// ---- Rock Ridge ------------------------------------------------------------

// Queues a continuation area of `file`, checking it lies ahead and inside the volume.
int request_continuation(archive_read *a, iso_reader_state *iso, const file_ptr &file, const unsigned char *p)
{
    const int64_t bs = iso->logical_block_size;
    const int64_t block = load_le32(p + 4);
    const int64_t within = load_le32(p + 12);
    const int64_t size = load_le32(p + 20);
    // The entry gives a block, an offset in it and a length. With blocks of 2048, block 30 and
    // offset 100, the area starts at 61540.
    const int64_t offset = block * bs + within;
    // The area must not start in a block already passed, must be non-empty, must fit in one
    // logical block and must end inside the volume. Starting no earlier than the file's previous
    // area ended keeps a chain of areas from looping.
    if (block * bs < iso->ce_floor || size == 0 || within + size > bs || offset + size > iso->volume_size ||
        offset < file->ce_end)
        return fail(a, AR_ERRNO_FILE_FORMAT, bad_ce);
    // A file's area must be read before its data.
    if (file->is_regular() && file->offset >= 0 && offset + size > file->offset)
        return fail(a, AR_ERRNO_FILE_FORMAT, bad_ce);
    // Recorded before the area is read, so that the next request for this file is measured against
    // it.
    file->ce_end = offset + size;
    ++file->ce_pending;
    iso->ce_requests.push({offset, static_cast<uint32_t>(size), iso->sequence++, file});
    return AR_OK;
}

// The first entry replaces the name taken from the directory record, and the ones after a set
// continue flag append to it: "long" with the flag, then "name", gives "longname".
void parse_nm(iso_file *file, const unsigned char *p, size_t length)
{
    if (length < 5)
        return;
    const unsigned char flags = p[4];
    if (!file->nm_continues)
        file->name.clear();
    // Two flags stand for the names "." and ".."; such an entry's own text is ignored.
    if (flags & 0x02)
        file->name += ".";
    else if (flags & 0x04)
        file->name += "..";
    else
        file->name.append(reinterpret_cast<const char *>(p + 5), length - 5);
    file->nm_continues = (flags & 0x01) != 0;
}

// Builds the target from components, each with flags, a length and text. The '/' is added before
// the next component and not after the last, so none is left trailing. The root component, "usr"
// and "lib" give "/usr/lib".
void parse_sl(iso_file *file, const unsigned char *p, size_t length)
{
    if (length < 5)
        return;
    if (!file->sl_continues) {
        file->symlink.clear();
        file->sl_separator = false;
    }
    file->has_symlink = true;
    size_t at = 5;
    while (at + 2 <= length) {
        const unsigned char flags = p[at];
        const size_t n = p[at + 1];
        // A component that runs past its entry ends the parse; what was gathered before it is
        // kept.
        if (at + 2 + n > length)
            break;
        if (file->sl_separator)
            file->symlink += '/';
        const char *text = reinterpret_cast<const char *>(p + at + 2);
        switch (flags & ~0x01) {
        case 0x02: file->symlink += "."; break;
        case 0x04: file->symlink += ".."; break;
        case 0x08: file->symlink += "/"; break;
        case 0x10: file->symlink += "ROOT"; break;
        case 0x20: file->symlink += "hostname"; break;
        default: file->symlink.append(text, n); break;
        }
        // No '/' follows a component that continues in the next one, nor the root, which already
        // is a '/'.
        file->sl_separator = (flags & 0x01) == 0 && (flags & 0x08) == 0;
        at += 2 + n;
    }
    file->sl_continues = (p[4] & 0x01) != 0;
}

// The dates present are stored without gaps in the order of their flag bits, so each set flag has
// to move the position on, whether or not its date is usable.
void parse_tf(iso_file *file, const unsigned char *p, size_t length)
{
    if (length < 5)
        return;
    const unsigned char flags = p[4];
    // The top flag selects 17-byte dates for the whole entry in place of the 7-byte form.
    const size_t date_size = (flags & 0x80) ? 17 : 7;
    struct stamp {
        uint8_t flag_bit, set_bit;
        int64_t iso_file::*field;
    };
    static constexpr stamp stamps[] = {{0x01, birth_bit, &iso_file::birthtime},
                                       {0x02, mtime_bit, &iso_file::mtime},
                                       {0x04, atime_bit, &iso_file::atime},
                                       {0x08, ctime_bit, &iso_file::ctime}};
    size_t at = 5;
    for (const stamp &s : stamps) {
        if ((flags & s.flag_bit) == 0)
            continue;
        if (at + date_size > length)
            return;
        int64_t seconds = 0;
        // An invalid date leaves the earlier value, such as the one from the directory record, in
        // place.
        if (date_size == 17 ? parse_long_date(p + at, &seconds) : parse_short_date(p + at, &seconds)) {
            file->*s.field = seconds;
            file->time_set |= s.set_bit;
        }
        at += date_size;
    }
}

// Parses the System Use entries of `file` in [p, p + length).
int parse_rockridge(archive_read *a, iso_reader_state *iso, const file_ptr &file, const unsigned char *p,
                    size_t length)
{
    bool seen = false;
    while (length >= 4) {
        const size_t n = p[2];
        // Padding after the last entry looks like no entry and ends the loop. Requiring at least 4
        // bytes also makes sure that the loop moves forward.
        if (n < 4 || n > length || p[0] < 'A' || p[0] > 'Z' || p[1] < 'A' || p[1] > 'Z')
            break;
        // Set before the version is tested, so an entry of an unknown version or signature still
        // counts as a sign of extensions.
        seen = true;
        const uint16_t signature = static_cast<uint16_t>((p[0] << 8) | p[1]);
        if (p[3] == 1) {
            switch (signature) {
            // This only queues the area; its entries are parsed when reading passes that block.
            case ('C' << 8) | 'E':
                if (n == 28 && request_continuation(a, iso, file, p) != AR_OK)
                    return AR_FATAL;
                break;
            case ('C' << 8) | 'L':
                if (n == 12) {
                    file->cl = true;
                    file->cl_offset = int64_t{load_le32(p + 4)} * iso->logical_block_size;
                }
                break;
            case ('N' << 8) | 'M': parse_nm(file.get(), p, n); break;
            case ('P' << 8) | 'N':
                if (n == 20)
                    file->rdev = (uint64_t{load_le32(p + 4)} << 32) | load_le32(p + 12);
                break;
            // Older, shorter forms of the entry leave off the last fields, so each field is taken
            // only if the length covers it.
            case ('P' << 8) | 'X':
                if (n >= 12)
                    file->mode = load_le32(p + 4);
                if (n >= 20)
                    file->nlink = load_le32(p + 12);
                if (n >= 28)
                    file->uid = load_le32(p + 20);
                if (n >= 36)
                    file->gid = load_le32(p + 28);
                // A serial number replaces the extent block as the file's identity, which is what
                // hard links are recognised by.
                if (n >= 44)
                    file->number = load_le32(p + 36);
                break;
            case ('R' << 8) | 'E': file->re = true; break;
            case ('S' << 8) | 'L': parse_sl(file.get(), p, n); break;
            // The terminator: bytes after it in this area are not entries.
            case ('S' << 8) | 'T':
                if (n == 4)
                    return AR_OK;
                break;
            case ('T' << 8) | 'F': parse_tf(file.get(), p, n); break;
            case ('Z' << 8) | 'F':
                // Accepts just the "pz" method with blocks of 32, 64 or 128 KiB (2 to the power of
                // 15, 16 or 17). Without the flag the file is delivered as stored.
                if (n == 16 && p[4] == 'p' && p[5] == 'z' && p[7] >= 15 && p[7] <= 17) {
                    file->zisofs = true;
                    file->pz_log2 = p[7];
                    file->pz_size = load_le32(p + 8);
                }
                break;
            default: break;
            }
        }
        p += n;
        length -= n;
    }
    if (!seen)
        return fail(a, AR_ERRNO_FILE_FORMAT, "Tried to parse Rockridge extensions, but none found");
    return AR_OK;
}

// Parses the continuation areas lying in the logical block of the smallest request.
int read_continuation_block(archive_read *a, iso_reader_state *iso)
{
    const int64_t bs = iso->logical_block_size;
    // Rounds down to the start of the block: 61540 becomes 61440 with blocks of 2048.
    const int64_t block_start = iso->ce_requests.top().offset / bs * bs;
    if (block_start < iso->position)
        return fail(a, AR_ERRNO_FILE_FORMAT, bad_ce);
    if (discard(a, iso, block_start - iso->position) != AR_OK)
        return AR_FATAL;
    const unsigned char *block = peek_block(a, static_cast<size_t>(bs));
    if (block == nullptr)
        return AR_FATAL;
    // Entries in this block may ask for further areas, but none in an earlier block, because those
    // bytes are gone.
    iso->ce_floor = block_start;
    // An area requested while this block is parsed may lie in the same block. It joins the heap,
    // and the loop takes it up because the block is not discarded until the end.
    while (!iso->ce_requests.empty() && iso->ce_requests.top().offset < block_start + bs) {
        ce_request request = iso->ce_requests.pop();
        // Counted off before parsing, since parsing may queue another area for the same file and
        // raise the count again.
        --request.file->ce_pending;
        const int64_t within = request.offset - block_start;
        if (within + request.size > bs)
            return fail(a, AR_ERRNO_FILE_FORMAT, "Malformed CE information");
        if (parse_rockridge(a, iso, request.file, block + within, request.size) != AR_OK)
            return AR_FATAL;
        // This was the last area the file waited for, so it can now be delivered.
        if (request.file->ce_pending == 0 && request.file->waits_for_ce) {
            request.file->waits_for_ce = false;
            --iso->waiting_for_ce;
            iso->cache.push_back(request.file);
        }
    }
    return discard(a, iso, bs);
}

// Moves forward to `target`, parsing the continuation areas passed on the way.
int advance_to(archive_read *a, iso_reader_state *iso, int64_t target)
{
    while (!iso->ce_requests.empty() && iso->ce_requests.top().offset < target) {
        if (read_continuation_block(a, iso) != AR_OK)
            return AR_FATAL;
    }
    // Reading a continuation area consumes its whole block, so a target inside that block counts
    // as passed.
    if (target < iso->position)
        return fail(a, AR_ERRNO_FILE_FORMAT, read_block_failed);
    return discard(a, iso, target - iso->position);
}

// ---- directory records -------------------------------------------------------

bool has_ancestor_at(const iso_file *parent, int64_t offset)
{
    // The search starts with the parent itself and ends with the root.
    for (const iso_file *f = parent; f != nullptr; f = f->parent.get()) {
        if (f->offset == offset)
            return true;
    }
    return false;
}

// True for direct children of the root; the root itself has no parent and gives false.
bool under_root(const file_ptr &parent) { return parent != nullptr && parent->parent == nullptr; }

void set_record_name(iso_file *file, const unsigned char *name, size_t n, bool joliet)
{
    if (joliet) {
        // UTF-16 takes two bytes a unit, so an odd last byte is dropped.
        n &= ~size_t{1};
        // Removes the version ";1", here four bytes of UTF-16BE.
        if (n > 5 && std::memcmp(name + n - 4, "\0;\0001", 4) == 0)
            n -= 4;
    } else {
        // Removes the version and then the dot that a name without extension keeps: "README.;1"
        // becomes "README", while "A.TXT;1" becomes "A.TXT". A Rock Ridge name, parsed later,
        // replaces the result.
        if (n >= 3 && name[n - 2] == ';' && name[n - 1] == '1')
            n -= 2;
        if (n >= 2 && name[n - 1] == '.')
            n -= 1;
    }
    file->name.assign(reinterpret_cast<const char *>(name), n);
}

// Applies the relocation rules of Rock Ridge to a parsed record.
int relocate(archive_read *a, iso_reader_state *iso, const file_ptr &file)
{
    // Deep directories are stored below a relocation directory and marked "RE", while a
    // placeholder with "CL" stays at the original place and points to them. Whichever of the two
    // is seen first is kept in a map by offset, and the second one joins them by giving the
    // directory its real parent.
    const file_ptr parent = file->parent;
    // Only the first such directory directly below the root is taken as the relocation directory.
    if (file->is_dir() && under_root(parent) && iso->rr_moved == nullptr &&
        (file->name == "rr_moved" || file->name == ".rr_moved")) {
        file->rr_moved = true;
        file->re = false;  // some writers mark the relocation directory itself
        iso->rr_moved = file;
        // It is not delivered, so the root must not count it as a child.
        --parent->subdirs;
    }
    if (file->re) {
        if (file->cl)
            return fail(a, AR_ERRNO_MISC, "Invalid Rockridge RE and CL");
        if (!file->record_dir || parent == nullptr || !parent->rr_moved)
            return fail(a, AR_ERRNO_MISC, "Invalid Rockridge RE");
        // parse_record counted this directory for the relocation directory; its real parent counts
        // it through the placeholder.
        --parent->subdirs;
        auto target = iso->cl_targets.find(file->offset);
        // The placeholder came first, so the real parent is already known.
        if (target != iso->cl_targets.end()) {
            file->parent = target->second->parent;
            iso->cl_targets.erase(target);
        } else {
            // Until the placeholder turns up, next_file parks this directory and everything below
            // it.
            file->re_unresolved = true;
            iso->re_dirs[file->offset] = file;
        }
    }
    if (file->cl) {
        // A placeholder is not a directory record, cannot sit in the root and cannot point to one
        // of its own ancestors.
        if (file->record_dir || parent == nullptr || parent->parent == nullptr ||
            has_ancestor_at(parent.get(), file->cl_offset))
            return fail(a, AR_ERRNO_MISC, "Invalid Rockridge CL");
        // The placeholder stands for a directory that belongs here, so it counts as one.
        ++parent->subdirs;
        auto re = iso->re_dirs.find(file->cl_offset);
        if (re == iso->re_dirs.end()) {
            iso->cl_targets[file->cl_offset] = file;
            return AR_OK;
        }
        const file_ptr dir = re->second;
        // If the moved directory were an ancestor of its new parent, the parent links would form a
        // ring and the walks up the tree would not end.
        for (const iso_file *f = parent.get(); f != nullptr; f = f->parent.get()) {
            if (f == dir.get())
                return fail(a, AR_ERRNO_MISC, "Invalid Rockridge CL");
        }
        dir->parent = parent;
        dir->re_unresolved = false;
        iso->re_dirs.erase(re);
        // Entries that came out of the heap early can go on now that their path is known.
        auto waiting = iso->parked.find(dir->offset);
        if (waiting != iso->parked.end()) {
            for (file_ptr &f : waiting->second)
                iso->cache.push_back(std::move(f));
            iso->parked.erase(waiting);
        }
    }
    return AR_OK;
}

// Parses one directory record (with `left` bytes of its block) into a file
// record. `parent` is none for the root's own record.
int parse_record(archive_read *a, iso_reader_state *iso, const file_ptr &parent, const unsigned char *r,
                 size_t left, int64_t known_at, file_ptr *out)
{
    const size_t length = r[0];
    // The length must also fit what is left of the block, as a record does not cross into the next
    // one.
    if (length < record_min || length > left)
        return fail(a, AR_ERRNO_MISC, "Invalid length of directory record");
    const size_t name_length = r[32];
    if (name_length == 0 || 33 + name_length > length)
        return fail(a, AR_ERRNO_MISC, "Invalid length of file identifier");
    const uint32_t location = load_le32(r + 2);
    const uint32_t data_length = load_le32(r + 10);
    const int64_t bs = iso->logical_block_size;
    // An extent has to end inside the volume. Numbers from high_extent up are no positions, so
    // they are accepted only without data.
    if ((location != 0 && location < high_extent &&
         int64_t{location} * bs + data_length > iso->volume_size) ||
        (data_length != 0 && location >= high_extent))
        return fail(a, AR_ERRNO_MISC, "Invalid location of extent of file");
    const unsigned char flags = r[25];
    const bool directory = (flags & 0x02) != 0;
    const int64_t offset = int64_t{location} * bs;
    if (parent != nullptr && parent->depth >= max_depth)
        return fail(a, AR_ERRNO_FILE_FORMAT, "Pathname is too long");

    auto file = std::make_shared<iso_file>();
    file->parent = parent;
    file->depth = parent == nullptr ? 0 : parent->depth + 1;
    file->offset = offset;
    file->size = data_length;
    int64_t recorded = 0;
    // The record has a single date, which stands for three times until a "TF" entry gives better
    // ones.
    if (parse_short_date(r + 18, &recorded)) {
        file->mtime = file->atime = file->ctime = recorded;
        file->time_set = mtime_bit | atime_bit | ctime_bit;
    }
    if (parent != nullptr)
        set_record_name(file.get(), r + 33, name_length, iso->joliet_tree);
    // Default permissions that hold unless a "PX" entry replaces the mode.
    file->mode = directory ? (AE_IFDIR | 0700) : (AE_IFREG | 0400);
    file->multi_extent = (flags & 0x80) != 0;
    file->record_dir = directory;
    file->number = location;
    // Without data there is no position to go to, and block numbers of empty files may coincide
    // without meaning a hard link. High extent numbers are left alone, as they do identify the
    // file.
    if (data_length == 0 && location < high_extent) {
        file->offset = -1;
        file->number = -1;
    }

    if (iso->opt_support_rockridge && !iso->joliet_tree) {
        // The System Use area starts at an even offset, so a name of even length is followed by a
        // pad byte: length 8 gives 33 + 8 + 1 = 42, and length 1 gives 34.
        size_t at = 33 + name_length + (name_length % 2 == 0 ? 1 : 0);
        // The "SP" entry in the root's own record announces the extensions for the whole tree and
        // the bytes to skip in the other records.
        if (parent == nullptr) {
            static constexpr unsigned char sp[6] = {'S', 'P', 7, 1, 0xBE, 0xEF};
            if (at + 7 <= length && std::memcmp(r + at, sp, 6) == 0) {
                iso->seen_rockridge = true;
                iso->rockridge = true;
                iso->susp_skip = r[at + 6];
                at += 7;
            }
        } else {
            at += iso->susp_skip;
        }
        if (iso->rockridge && at + 4 <= length) {
            // For a child this is the end of its directory, which will have been consumed before
            // its continuation areas are looked at.
            iso->ce_floor = known_at;
            if (parse_rockridge(a, iso, file, r + at, length - at) != AR_OK)
                return AR_FATAL;
        }
        // Without "SP" at the root the extensions are off for the rest of the image, so later
        // records are not searched for them.
        if (parent == nullptr && !iso->seen_rockridge)
            iso->opt_support_rockridge = false;
    }
    // Tested again because the request may have been checked before a later entry in the record
    // set the file's final mode.
    if (file->is_regular() && file->offset >= 0 && file->ce_pending > 0 && file->ce_end > file->offset)
        return fail(a, AR_ERRNO_FILE_FORMAT, bad_ce);
    // The target is the whole content, so any extent of the record is dropped and the link is not
    // matched as a hard link by number.
    if (file->has_symlink) {
        file->mode = (file->mode & 07777) | AE_IFLNK;
        file->size = 0;
        file->offset = -1;
        file->number = -1;
    }
    // A directory whose extent is that of an ancestor would lead back into itself.
    if (file->is_dir() && file->offset >= 0 && has_ancestor_at(parent.get(), file->offset))
        return fail(a, AR_ERRNO_FILE_FORMAT, "Directory structure contains loop");
    if (directory && parent != nullptr)
        ++parent->subdirs;
    // Comes after the parent's count was raised, since relocate lowers it again for moved
    // directories.
    if (iso->rockridge && relocate(a, iso, file) != AR_OK)
        return AR_FATAL;
    // A file without data sorts at the place where it became known, so it comes out near its
    // directory.
    file->key = file->offset >= 0 ? file->offset : known_at;
    file->sequence = iso->sequence++;
    *out = std::move(file);
    return AR_OK;
}

// Reads the records of a directory that came out of the heap.
int read_directory(archive_read *a, iso_reader_state *iso, const file_ptr &dir)
{
    if (dir->offset < 0)
        return AR_OK;
    // The image is read forward, so a directory behind the position, or overlapping one already
    // read, is left out with a warning while the rest of the image goes on.
    if (dir->offset < iso->position || dir->offset < iso->directories_end) {
        archive_set_error(a, AR_ERRNO_MISC, "Ignoring out-of-order directory (%s) %jd > %jd", dir->name.c_str(),
                          static_cast<intmax_t>(iso->position), static_cast<intmax_t>(dir->offset));
        return AR_WARN;
    }
    if (dir->offset + dir->size > iso->volume_size) {
        archive_set_error(a, AR_ERRNO_MISC, "Directory is beyond end-of-media: %s", dir->name.c_str());
        return AR_WARN;
    }
    if (advance_to(a, iso, dir->offset) != AR_OK)
        return AR_FATAL;
    const int64_t bs = iso->logical_block_size;
    // Directories fill whole blocks: a size of 3000 with blocks of 2048 is read as 4096.
    const int64_t end = dir->offset + (dir->size + bs - 1) / bs * bs;
    iso->directories_end = end;
    file_ptr multi;  // the first part of a multi-extent file being joined
    while (iso->position < end) {
        const unsigned char *block = peek_block(a, static_cast<size_t>(bs));
        if (block == nullptr)
            return AR_FATAL;
        // A zero length byte means the rest of the block is padding. More than 33 bytes must be
        // left, because the loop looks at bytes 32 and 33 before the length is checked.
        for (size_t at = 0; bs - static_cast<int64_t>(at) > 33 && block[at] != 0;) {
            const size_t length = block[at];
            const unsigned char *r = block + at;
            // The one-byte names 0 and 1 are the directory itself and its parent, which are not
            // entries.
            if (length >= record_min && r[32] == 1 && (r[33] == 0 || r[33] == 1)) {
                at += length;
                continue;
            }
            file_ptr file;
            if (parse_record(a, iso, dir, r, static_cast<size_t>(bs) - at, end, &file) != AR_OK)
                return AR_FATAL;
            at += length;
            if (file->cl)
                continue;  // placeholder of a relocated directory
            // After a record with the multi-extent flag, the following ones are parts of the same
            // file up to and including the first without it. With flags 1, 1, 0 the three records
            // become one file with three extents.
            if (multi != nullptr) {
                multi->extents.push_back({file->offset, file->size});
                multi->size += file->size;
                if (!file->multi_extent)
                    multi = nullptr;
                continue;
            }
            if (file->multi_extent) {
                file->extents.push_back({file->offset, file->size});
                multi = file;
            }
            // The child waits until reading reaches its position, which may be after the files of
            // other directories.
            iso->pending.push(std::move(file));
        }
        if (discard(a, iso, bs) != AR_OK)
            return AR_FATAL;
    }
    return AR_OK;
}

// ---- choosing the tree and the next file --------------------------------------

int read_root(archive_read *a, iso_reader_state *iso, uint32_t location, file_ptr *root)
{
    const int64_t offset = int64_t{location} * iso->logical_block_size;
    if (offset < iso->position || advance_to(a, iso, offset) != AR_OK)
        return fail(a, AR_ERRNO_FILE_FORMAT, read_block_failed);
    const unsigned char *block = peek_block(a, iso->logical_block_size);
    if (block == nullptr)
        return AR_FATAL;
    // The block is only peeked at: the position stays at its start, so that read_directory can
    // read the root in full when it comes out of the heap.
    return parse_record(a, iso, nullptr, block, iso->logical_block_size, offset, root);
}

int choose_tree(archive_read *a, iso_reader_state *iso)
{
    // Set before anything can fail, so the tree is chosen once.
    iso->tree_chosen = true;
    if (!iso->opt_support_joliet)
        iso->seen_joliet = 0;
    file_ptr root;
    // Input cannot be assumed to go backwards, so the root that lies first is read first. A Joliet
    // root before the primary one is therefore taken without looking for Rock Ridge.
    const bool joliet_first = iso->seen_joliet != 0 && iso->joliet_location < iso->primary_location;
    iso->joliet_tree = joliet_first;
    if (read_root(a, iso, joliet_first ? iso->joliet_location : iso->primary_location, &root) != AR_OK)
        return AR_FATAL;
    // The primary root showed no Rock Ridge, so the Joliet tree further on offers the better
    // names. With Rock Ridge present the primary tree is kept.
    if (!joliet_first && iso->seen_joliet != 0 && !iso->seen_rockridge) {
        iso->joliet_tree = true;
        if (read_root(a, iso, iso->joliet_location, &root) != AR_OK)
            return AR_FATAL;
    }
    if (iso->joliet_tree)
        iso->rockridge = false;
    iso->pending.push(std::move(root));
    if (iso->seen_rockridge && !iso->joliet_tree) {
        a->archive_format = AR_FORMAT_ISO9660_ROCKRIDGE;
        a->archive_format_name = "ISO9660 with Rockridge extensions";
    }
    return AR_OK;
}

// Finds the nearest unresolved directory, starting with the file itself; its offset is the key
// under which the file is parked.
const iso_file *unresolved_relocation(const iso_file *file)
{
    for (const iso_file *f = file; f != nullptr; f = f->parent.get()) {
        if (f->re_unresolved)
            return f;
    }
    return nullptr;
}

// The next file to deliver (none at the end); AR_WARN when a directory on the
// way could not be read.
int next_file(archive_read *a, iso_reader_state *iso, file_ptr *next)
{
    int status = AR_OK;
    for (;;) {
        if (!iso->cache.empty()) {
            *next = std::move(iso->cache.front());
            iso->cache.pop_front();
            return status;
        }
        // The heap is empty but some files still wait, so the remaining areas are read until one
        // of them is released to the cache.
        if (iso->pending.empty() && iso->waiting_for_ce > 0) {
            if (read_continuation_block(a, iso) != AR_OK)
                return AR_FATAL;
            continue;
        }
        if (iso->pending.empty()) {
            // Relocated directories whose "CL" never came, in their old place.
            if (iso->parked.empty()) {
                next->reset();
                // A warning about an unreadable directory is reported before the end; the next
                // call then finds nothing left and returns AR_EOF.
                return status == AR_OK ? AR_EOF : status;
            }
            for (auto &[dir, files] : iso->parked) {
                for (file_ptr &f : files)
                    iso->cache.push_back(std::move(f));
            }
            iso->parked.clear();
            for (auto &[offset, dir] : iso->re_dirs)
                dir->re_unresolved = false;
            iso->re_dirs.clear();
            continue;
        }
        file_ptr file = iso->pending.pop();
        if (file->is_dir()) {
            // A directory is read before it is delivered, so its children are in the heap and
            // counted by the time its entry is filled in.
            const int r = read_directory(a, iso, file);
            if (r == AR_FATAL)
                return AR_FATAL;
            // The directory could not be read, but its own entry is still delivered, together with
            // this warning.
            if (r != AR_OK)
                status = r;
        }
        // The relocation directory was read for its children and is not an entry of its own.
        if (file->rr_moved)
            continue;
        if (const iso_file *re = unresolved_relocation(file.get())) {
            iso->parked[re->offset].push_back(std::move(file));
            continue;
        }
        // An entry without data waits for continuation areas that lie ahead;
        // a file's areas lie before its data and are read on the way there.
        // An empty file has no data to go to (its areas may hold what makes
        // it a symbolic link).
        if (file->ce_pending > 0 && !(file->is_regular() && file->offset >= 0 && file->size > 0)) {
            file->waits_for_ce = true;
            ++iso->waiting_for_ce;
            continue;
        }
        // Files with one number share their data and so lie next to each other in the heap. Three
        // such records each get a link count of 3; the first is delivered with the data, and the
        // read header step turns the others into hard links to it.
        if (file->is_regular() && file->number != -1) {
            std::vector<file_ptr> group{file};
            while (!iso->pending.empty() && iso->pending.top()->number == file->number &&
                   iso->pending.top()->is_regular())
                group.push_back(iso->pending.pop());
            if (group.size() > 1) {
                for (file_ptr &f : group) {
                    f->nlink = static_cast<uint32_t>(group.size());
                    iso->cache.push_back(std::move(f));
                }
                continue;
            }
        }
        *next = std::move(file);
        return status;
    }
}

// The path of a file: its ancestors' names joined by "/" (UTF-16BE in the
// Joliet tree), "." for the root.
int build_path(archive_read *a, iso_reader_state *iso, const iso_file *file, std::string *path)
{
    std::vector<const iso_file *> chain;
    // The root is the one without a parent, and its name takes no part in the path.
    for (const iso_file *f = file; f != nullptr && f->parent != nullptr; f = f->parent.get()) {
        if (chain.size() >= max_depth)
            return fail(a, AR_ERRNO_FILE_FORMAT, "Pathname is too long");
        chain.push_back(f);
    }
    path->clear();
    // The length is given explicitly because the first byte of the UTF-16BE separator is zero and
    // would end a plain C string.
    const std::string separator = iso->joliet_tree ? std::string("\0/", 2) : std::string("/");
    // The chain was collected from the file upwards, so it is walked backwards.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path->empty())
            *path += separator;
        *path += (*it)->name.empty() ? std::string(iso->joliet_tree ? std::string("\0.", 2) : ".") : (*it)->name;
    }
    if (path->empty())
        *path = iso->joliet_tree ? std::string("\0.", 2) : ".";
    if (iso->joliet_tree && path->size() > joliet_path_limit)
        return fail(a, AR_ERRNO_FILE_FORMAT, "Pathname is too long");
    return AR_OK;
}

// Stores a path (or, with `hardlink`, a hard-link target) in the entry.
int store_name(archive_read *a, iso_reader_state *iso, archive_entry *entry, const std::string &path, bool hardlink)
{
    if (!iso->joliet_tree) {
        if (hardlink)
            archive_entry_copy_hardlink(entry, path.c_str());
        else
            archive_entry_copy_pathname(entry, path.c_str());
        return AR_OK;
    }
    // The conversion is created when the first Joliet name needs it and is then reused for the
    // rest.
    if (iso->sconv_utf16be == nullptr) {
        iso->sconv_utf16be = charset_conversion_from(a, "UTF-16BE", 1);
        if (iso->sconv_utf16be == nullptr)
            return fail(a, ENOMEM, "No memory");
    }
    const int r = hardlink ? archive_entry_copy_hardlink_converted(entry, path.data(), path.size(), iso->sconv_utf16be)
                           : archive_entry_copy_pathname_converted(entry, path.data(), path.size(), iso->sconv_utf16be);
    if (r == 0)
        return AR_OK;
    if (errno == ENOMEM)
        return fail(a, ENOMEM, hardlink ? "No memory for Linkname" : "No memory for Pathname");
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "%s cannot be converted from %s to current locale",
                      hardlink ? "Linkname" : "Pathname", charset_conversion_name(iso->sconv_utf16be));
    // The entry is still delivered, with a warning, when its name does not fit the current locale.
    return AR_WARN;
}

void fill_entry(archive_entry *entry, const iso_file *file)
{
    archive_entry_set_mode(entry, file->mode);
    archive_entry_set_uid(entry, file->uid);
    archive_entry_set_gid(entry, file->gid);
    // By POSIX custom a directory's links are its name in the parent, its own "." and the ".." of
    // each child directory.
    archive_entry_set_nlink(entry, file->is_dir() ? file->subdirs + 2 : file->nlink);
    if (file->time_set & birth_bit)
        archive_entry_set_birthtime(entry, file->birthtime, 0);
    if (file->time_set & mtime_bit)
        archive_entry_set_mtime(entry, file->mtime, 0);
    if (file->time_set & ctime_bit)
        archive_entry_set_ctime(entry, file->ctime, 0);
    if (file->time_set & atime_bit)
        archive_entry_set_atime(entry, file->atime, 0);
    archive_entry_set_rdev(entry, static_cast<uint32_t>(file->rdev));
    if (file->has_symlink)
        archive_entry_copy_symlink(entry, file->symlink.c_str());
}

int start_zisofs(archive_read *a, iso_reader_state *iso, const iso_file *file)
{
    end_zisofs(iso);
    zisofs_state &z = iso->z;
    z.active = true;
    z.log2 = file->pz_log2;
    z.size = file->pz_size;
    // Rounds up to whole blocks, in 64 bits so that a size near 4 GiB does not overflow: 100000
    // bytes in blocks of 32768 make 4.
    z.blocks = static_cast<uint32_t>((uint64_t{z.size} + (uint64_t{1} << z.log2) - 1) >> z.log2);
    // One pointer more than there are blocks, since each block ends where the next begins: 4
    // blocks take 20 bytes.
    z.table_bytes = size_t{z.blocks} * 4 + 4;
    try {
        z.buffer.resize(size_t{1} << z.log2);
    } catch (const std::bad_alloc &) {
        return fail(a, ENOMEM, "No memory for zisofs decompression");
    }
    return AR_OK;
}

int iso9660_read_header_body(archive_read *a, iso_reader_state *iso, archive_entry *entry)
{
    if (a->archive_format == 0 || a->archive_format_name == nullptr) {
        a->archive_format = AR_FORMAT_ISO9660;
        a->archive_format_name = "ISO9660";
    }
    // Finishes with the previous entry's last block. Data of that entry the caller did not read
    // stays in the input until advance_to passes over it.
    if (consume_delivered(a, iso) != AR_OK)
        return AR_FATAL;
    end_zisofs(iso);
    iso->current.reset();
    iso->entry_bytes_remaining = 0;
    iso->entry_offset = 0;
    if (!iso->tree_chosen && choose_tree(a, iso) != AR_OK)
        return AR_FATAL;

    file_ptr file;
    int status = next_file(a, iso, &file);
    // No file means the end, a fatal error or a pending warning, and the status says which.
    if (file == nullptr)
        return status;
    // An empty file has no data to go to, wherever its extent points (writers
    // give such files high extent numbers that serve as serial numbers).
    if (!file->is_dir() && file->size == 0 && file->offset >= 0)
        file->offset = iso->position;
    // Going to the data reads the file's continuation areas, which lie before it.
    const bool has_data = !file->is_dir() && file->offset >= 0;
    // Done before the entry is filled in, because the areas read on the way may change its name,
    // mode or times.
    if (has_data && file->offset >= iso->position && advance_to(a, iso, file->offset) != AR_OK)
        return AR_FATAL;
    std::string path;
    if (build_path(a, iso, file.get(), &path) != AR_OK)
        return AR_FATAL;
    int r = store_name(a, iso, entry, path, false);
    if (r == AR_FATAL)
        return r;
    status = std::min(status, r);

    fill_entry(entry, file.get());
    int64_t remaining = has_data ? file->size : 0;
    // For a zisofs file the caller gets the uncompressed size, while remaining keeps counting the
    // stored bytes.
    archive_entry_set_size(entry, file->zisofs ? file->pz_size : file->size);
    // The size of a multi-extent file is the sum of its parts, which need not be adjacent, so only
    // its start is compared here.
    if (file->offset >= 0 && file->offset + (file->multi_extent ? 0 : file->size) > iso->volume_size) {
        archive_set_error(a, AR_ERRNO_MISC, "File is beyond end-of-media: %s", path.c_str());
        status = AR_WARN;
        remaining = 0;
    }
    // Same number as the last file delivered with a body, so this is another name of it. Returning
    // early leaves previous_path as it was, so all further names link to that first one.
    if (!file->is_dir() && file->number != -1 && file->number == iso->previous_number) {
        r = store_name(a, iso, entry, iso->previous_path, true);
        if (r == AR_FATAL)
            return r;
        archive_entry_unset_size(entry);
        return std::min(status, r);
    }
    // The data lies behind the position, which needs an input that can seek. If it cannot, the
    // entry is delivered without data and with a warning.
    if (remaining > 0 && file->offset < iso->position) {
        const int64_t back = __archive_read_seek(a, file->offset, 0);
        if (back == AR_FATAL)
            return AR_FATAL;
        if (back < 0) {
            archive_set_error(a, AR_ERRNO_MISC, "Ignoring out-of-order file @%jx (%s) %jd < %jd",
                              static_cast<intmax_t>(file->number), path.c_str(),
                              static_cast<intmax_t>(file->offset), static_cast<intmax_t>(iso->position));
            remaining = 0;
            status = AR_WARN;
        } else {
            iso->position = back;
        }
    }
    if (remaining > 0 && advance_to(a, iso, file->offset) != AR_OK)
        return AR_FATAL;
    if (file->zisofs && remaining > 0 && start_zisofs(a, iso, file.get()) != AR_OK)
        return AR_FATAL;
    iso->previous_number = file->number;
    iso->previous_path = path;
    iso->extent_index = 0;
    if (remaining > 0) {
        // The first part alone for a multi-extent file; the data step moves on to the others.
        iso->entry_bytes_remaining = file->multi_extent ? file->extents[0].size : remaining;
        // Without data, current stays null and the data step reports the end at once.
        iso->current = std::move(file);
    }
    return status;
}

// The containers used below report lack of memory by exception, which is turned into a status here
// so that none escapes to the caller.
int iso9660_read_header(archive_read *a, archive_entry *entry)
{
    iso_reader_state *iso = state_of(a);
    try {
        return iso9660_read_header_body(a, iso, entry);
    } catch (const std::bad_alloc &) {
        return fail(a, ENOMEM, "No memory for file entry");
    }
}

// ---- data ------------------------------------------------------------------

// Consumes up to `want` bytes of the current extent into `out`.
int take_compressed(archive_read *a, iso_reader_state *iso, size_t want, std::string *out)
{
    ar_ssize_t avail = 0;
    const void *p = __archive_read_peek(a, 1, &avail);
    if (p == nullptr || iso->entry_bytes_remaining <= 0)
        return fail(a, AR_ERRNO_FILE_FORMAT, "Truncated zisofs file body");
    // May take fewer bytes than wanted, depending on what the input has ready, so the caller
    // repeats until it has enough.
    const size_t n = static_cast<size_t>(std::min<int64_t>({avail, iso->entry_bytes_remaining,
                                                              static_cast<int64_t>(want)}));
    out->append(static_cast<const char *>(p), n);
    iso->entry_bytes_remaining -= n;
    iso->z.input += n;
    return discard(a, iso, static_cast<int64_t>(n));
}

int zisofs_read(archive_read *a, iso_reader_state *iso, const void **block, size_t *size, int64_t *offset)
{
    zisofs_state &z = iso->z;
    constexpr size_t header_bytes = 16;
    // Collects the header and then the pointer table, in as many steps as the input needs. On
    // later calls both are complete and the loop is passed over.
    while (z.header.size() < header_bytes + z.table_bytes) {
        const bool in_header = z.header.size() < header_bytes;
        const size_t target = in_header ? header_bytes : header_bytes + z.table_bytes;
        if (take_compressed(a, iso, target - z.header.size(), &z.header) != AR_OK)
            return AR_FATAL;
        if (in_header && z.header.size() == header_bytes) {
            const auto *h = reinterpret_cast<const unsigned char *>(z.header.data());
            // The values must match those of the "ZF" entry, because the table size, block count
            // and buffer were computed from them.
            if (std::memcmp(h, iso9660::zisofs_magic, 8) != 0 || load_le32(h + 8) != z.size || h[12] != 4 || h[13] != z.log2)
                return fail(a, AR_ERRNO_FILE_FORMAT, "Illegal zisofs file body");
        }
    }
    const auto *table = reinterpret_cast<const unsigned char *>(z.header.data()) + header_bytes;
    const uint32_t block_size = uint32_t{1} << z.log2;
    for (;;) {
        if (!z.in_block) {
            if (z.index >= z.blocks) {
                *offset = z.size;
                return AR_EOF;
            }
            const int64_t start = load_le32(table + size_t{z.index} * 4);
            const int64_t end = load_le32(table + size_t{z.index} * 4 + 4);
            // Blocks must follow each other exactly, as the compressed data is read forward
            // without seeking.
            if (start != z.input)
                return fail(a, AR_ERRNO_FILE_FORMAT, "Illegal zisofs block pointers(cannot seek)");
            if (end < start || end > iso->current->size)
                return fail(a, AR_ERRNO_FILE_FORMAT, "Illegal zisofs block pointers");
            z.block_left = end - start;
            z.block_produced = 0;
            // The last block holds only what is left: 100000 - 3 * 32768 = 1696 bytes.
            z.block_length = static_cast<uint32_t>(std::min<int64_t>(block_size, int64_t{z.size} - int64_t{z.index} * block_size));
            // A block without compressed bytes stands for zeros, which saves storing them.
            if (z.block_left == 0) {
                std::fill(z.buffer.begin(), z.buffer.begin() + z.block_length, 0);
                *block = z.buffer.data();
                *size = z.block_length;
                *offset = int64_t{z.index} * block_size;
                ++z.index;
                return AR_OK;
            }
            // One zlib stream serves all blocks; a reset avoids allocating it again.
            const int zr = z.stream_ready ? inflateReset(&z.stream) : inflateInit(&z.stream);
            if (zr != Z_OK)
                return fail(a, AR_ERRNO_MISC, "Can't initialize zisofs decompression");
            z.stream_ready = true;
            z.in_block = true;
        }
        ar_ssize_t avail = 0;
        const void *p = __archive_read_peek(a, 1, &avail);
        if (p == nullptr || iso->entry_bytes_remaining <= 0)
            return fail(a, AR_ERRNO_FILE_FORMAT, "Truncated zisofs file body");
        // Keeps zlib from reading past the block, the file or the bytes at hand.
        const int64_t n = std::min<int64_t>({avail, z.block_left, iso->entry_bytes_remaining});
        z.stream.next_in = static_cast<Bytef *>(const_cast<void *>(p));
        z.stream.avail_in = static_cast<uInt>(n);
        // Output starts at the front of the buffer for each call, because earlier pieces were
        // already handed out; zlib keeps its own window for references back into them.
        z.stream.next_out = z.buffer.data();
        z.stream.avail_out = z.block_length - z.block_produced;
        const int zr = inflate(&z.stream, Z_NO_FLUSH);
        const int64_t used = n - z.stream.avail_in;
        const uint32_t produced = (z.block_length - z.block_produced) - z.stream.avail_out;
        if (zr != Z_OK && zr != Z_STREAM_END) {
            archive_set_error(a, AR_ERRNO_MISC, "zisofs decompression failed (%d)", zr);
            return AR_FATAL;
        }
        iso->entry_bytes_remaining -= used;
        z.input += used;
        z.block_left -= used;
        // The input can go at once, since the caller is given the output buffer and not these
        // bytes.
        if (discard(a, iso, used) != AR_OK)
            return AR_FATAL;
        // Taken before block_produced grows, so it is the offset of this piece's first byte.
        const int64_t at = int64_t{z.index} * block_size + z.block_produced;
        z.block_produced += produced;
        if (zr == Z_STREAM_END || z.block_left == 0 || z.block_produced == z.block_length) {
            // The block is done: pass over what its stream left unused.
            iso->entry_bytes_remaining -= z.block_left;
            z.input += z.block_left;
            if (discard(a, iso, z.block_left) != AR_OK)
                return AR_FATAL;
            z.block_left = 0;
            z.in_block = false;
            ++z.index;
        } else if (produced == 0 && used == 0) {
            // Neither input used nor output made: another round would do the same, so the loop has
            // to stop here.
            archive_set_error(a, AR_ERRNO_MISC, "zisofs decompression failed (%d)", zr);
            return AR_FATAL;
        }
        // A piece may be shorter than its block. When a call only consumed input, the loop goes on
        // until there is something to return.
        if (produced > 0) {
            *block = z.buffer.data();
            *size = produced;
            *offset = at;
            return AR_OK;
        }
    }
}

int iso9660_read_data_body(archive_read *a, iso_reader_state *iso, const void **block, size_t *size,
                           int64_t *offset)
{
    *block = nullptr;
    *size = 0;
    *offset = iso->entry_offset;
    if (consume_delivered(a, iso) != AR_OK)
        return AR_FATAL;
    if (iso->current == nullptr)
        return AR_EOF;
    if (iso->z.active)
        return zisofs_read(a, iso, block, size, offset);
    const iso_file *file = iso->current.get();
    // A loop and not a single test, so that parts of size zero are passed over.
    while (iso->entry_bytes_remaining == 0) {
        if (!file->multi_extent || iso->extent_index + 1 >= file->extents.size())
            return AR_EOF;
        const iso_extent &next = file->extents[++iso->extent_index];
        // Parts are read in their recorded order and there is no seek back here, so a part behind
        // the position ends the file with a warning. Clearing current makes the next call report
        // the end.
        if (next.offset < iso->position) {
            archive_set_error(a, AR_ERRNO_MISC, "Ignoring out-of-order file (%s) %jd < %jd", file->name.c_str(),
                              static_cast<intmax_t>(next.offset), static_cast<intmax_t>(iso->position));
            iso->current.reset();
            return AR_WARN;
        }
        if (advance_to(a, iso, next.offset) != AR_OK)
            return AR_FATAL;
        iso->entry_bytes_remaining = next.size;
    }
    ar_ssize_t avail = 0;
    const void *p = __archive_read_peek(a, 1, &avail);
    if (p == nullptr || avail <= 0)
        return fail(a, AR_ERRNO_FILE_FORMAT, "Truncated input file");
    // The caller gets what the input has ready, but nothing beyond the current part.
    const int64_t n = std::min<int64_t>(avail, iso->entry_bytes_remaining);
    *block = p;
    *size = static_cast<size_t>(n);
    // Left in the input for now, because the caller's pointer refers to it; the next data or
    // header call discards it.
    iso->entry_bytes_unconsumed = n;
    iso->entry_bytes_remaining -= n;
    // Runs on across the parts, so a multi-extent file appears as one continuous stream.
    iso->entry_offset += n;
    return AR_OK;
}

int iso9660_read_data(archive_read *a, const void **block, size_t *size, int64_t *offset)
{
    try {
        return iso9660_read_data_body(a, state_of(a), block, size, offset);
    } catch (const std::bad_alloc &) {
        return fail(a, ENOMEM, "No memory for zisofs decompression");
    }
}

// Nothing to do, since the next header call drops the current file and moves to its own data by
// absolute position.
int iso9660_read_data_skip(archive_read *) { return AR_OK; }

}  // namespace

int archive_read_support_format_iso9660(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_format_iso9660") != AR_OK)
        return AR_FATAL;
    auto *iso = new (std::nothrow) iso_reader_state{};
    if (iso == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate iso9660 data");
        return AR_FATAL;
    }
    int r = __archive_read_register_format(as_read(handle), {
                                                                .data = iso,
                                                                .name = "iso9660",
                                                                .bid = iso9660_bid,
                                                                .options = iso9660_options,
                                                                .read_header = iso9660_read_header,
                                                                .read_data = iso9660_read_data,
                                                                .read_data_skip = iso9660_read_data_skip,
                                                                .cleanup = iso9660_cleanup,
                                                            });
    // Registration failed, so the state still belongs to this function; after success
    // iso9660_cleanup deletes it.
    if (r != AR_OK)
        delete iso;
    return r;
}
