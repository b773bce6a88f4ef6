// The cpio reader: the binary dialects in both byte orders, odc, newc with
// and without the checksum field, and afio's large ASCII headers. The ASCII
// dialects find their next header past any garbage; hard links are matched
// by device and inode.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "core/byte_order.h"
#include "core/hex_digit.h"
#include "core/charset.h"
#include "core/entry.h"
#include "formats/cpio_format.h"
#include "read/read_handle.h"
#include "tessarolin/write.h"

namespace {

// afio's large ASCII header: hexadecimal except the octal mode, with marker
// letters between some fields.
constexpr size_t AFIO_HEADER_SIZE = 116;
constexpr char AFIO_MAGIC[] = "070727";
namespace afio {
constexpr cpio_field mode{31, 6}, namesize{86, 4}, filesize{99, 16};
// Each marker sits in a one-byte gap between two hex runs or after the last one. With the six
// magic bytes, markers and runs cover all 116 bytes of the header.
constexpr struct {
    size_t offset;
    char letter;
} markers[] = {{30, 'm'}, {85, 'n'}, {98, 's'}, {115, ':'}};
constexpr cpio_field hex_runs[] = {{6, 24}, {31, 54}, {86, 12}, {99, 16}};
}  // namespace afio

// Longest name and symbolic-link target accepted.
constexpr int64_t MAX_NAME = 1048576;

// odc also stands for afio's large headers, and newc for both of its magics; the exact kind is
// settled for each header as it is read.
enum class cpio_dialect { odc, newc, binary_le, binary_be };

// The defaulted comparison orders by dev, then by ino, which is what lets the struct serve as a
// std::map key.
struct link_key {
    uint32_t dev;
    int64_t ino;
    auto operator<=>(const link_key &) const = default;
};

// The first name seen of a file with several links, and how many more are
// to come.
struct link_record {
    // Starts at nlink - 1 and falls with each later link; the record is erased when it reaches 0.
    int64_t links_remaining;
    std::string path;
};

// The entry_ counters describe the current entry. Between calls the read position stands
// entry_bytes_unconsumed bytes before the rest of the data, which is followed by entry_padding.
struct cpio_reader_state {
    cpio_dialect dialect = cpio_dialect::odc;
    std::map<link_key, link_record> links;
    int64_t entry_bytes_remaining = 0;
    // Bytes handed to the caller but still in the read buffer. They are discarded on the next
    // call, because the caller's pointer refers to them until then.
    int64_t entry_bytes_unconsumed = 0;
    int64_t entry_offset = 0;
    int64_t entry_padding = 0;
    charset_conversion *opt_sconv = nullptr;
    charset_conversion *sconv_default = nullptr;
    // True once sconv_default is settled, even if it is null, so the default is looked up at most
    // once.
    bool init_default_conversion = false;
    bool pwb = false;
};

// What a dialect's header tells about the name that follows it.
struct name_layout {
    int64_t namesize = 0;  // with the NUL
    int64_t padding = 0;
};

cpio_reader_state *state_of(archive_read *a) { return static_cast<cpio_reader_state *>(a->format->data); }

void set_format(archive_read *a, int32_t code, const char *name)
{
    a->archive_format = code;
    a->archive_format_name = name;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

bool all_match(const char *p, size_t n, bool (*test)(char))
{
    for (size_t i = 0; i < n; ++i) {
        if (!test(p[i]))
            return false;
    }
    return true;
}

bool is_hex(char c) { return hex_digit_value(c) >= 0; }

// A field's digits up to the first other byte. At most 16 hex or 11 octal
// digits, so the value fits.
uint64_t octal_field(const char *header, cpio_field f)
{
    uint64_t value = 0;
    for (size_t i = 0; i < f.width && is_octal(header[f.offset + i]); ++i)
        value = (value << 3) | static_cast<uint64_t>(header[f.offset + i] - '0');
    return value;
}

// Sixteen digits fill all 64 bits, so a caller that casts to int64_t can get a negative number.
uint64_t hex_field(const char *header, cpio_field f)
{
    uint64_t value = 0;
    for (size_t i = 0; i < f.width && is_hex(header[f.offset + i]); ++i)
        value = (value << 4) | static_cast<uint64_t>(hex_digit_value(header[f.offset + i]));
    return value;
}

// The caller must have 110 readable bytes at p. Checking the whole header and not just the magic
// keeps magic-like text inside garbage from passing as a header.
bool is_newc_header(const char *p)
{
    return std::memcmp(p, "07070", 5) == 0 && (p[5] == '1' || p[5] == '2') &&
           all_match(p, CPIO_NEWC_HEADER_SIZE, is_hex);
}

bool is_odc_header(const char *p)
{
    return std::memcmp(p, CPIO_ODC_MAGIC, 6) == 0 && all_match(p, CPIO_ODC_HEADER_SIZE, is_octal);
}

// The mode is only checked as hexadecimal here; octal_field later stops at its first digit above
// 7.
bool is_afio_header(const char *p)
{
    if (std::memcmp(p, AFIO_MAGIC, 6) != 0)
        return false;
    for (const auto &m : afio::markers) {
        if (p[m.offset] != m.letter)
            return false;
    }
    for (cpio_field run : afio::hex_runs) {
        if (!all_match(p + run.offset, run.width, is_hex))
            return false;
    }
    return true;
}

int fail_truncated_header(archive_read *a, ar_ssize_t avail)
{
    // A failing read below has reported already.
    if (avail >= 0)
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "End of file trying to read next cpio header");
    return AR_FATAL;
}

enum class ascii_header { odc, afio, newc };

// Brings the next ASCII header of the newc or the odc family to the read
// position, skipping what lies before it. The window's sixth byte tells how
// far on the next header can start: a byte that is in no magic puts it six
// bytes on at least, a digit of a magic one or two bytes on.
// AR_OK, AR_WARN when bytes were skipped, AR_FATAL at the end of the input.
int find_ascii_header(archive_read *a, bool newc_family, ascii_header *found)
{
    int64_t skipped = 0;
    for (;;) {
        // The odc family asks for the longer afio header, so that either kind can be recognised in
        // the same window.
        size_t window = newc_family ? CPIO_NEWC_HEADER_SIZE : AFIO_HEADER_SIZE;
        ar_ssize_t avail = 0;
        const char *p = static_cast<const char *>(__archive_read_peek(a, window, &avail));
        // This happens at the end of an archive: an odc trailer takes 76 bytes plus 11 for its
        // name, fewer than the 116 asked for.
        if (p == nullptr && !newc_family && avail >= static_cast<ar_ssize_t>(CPIO_ODC_HEADER_SIZE)) {
            // Too little is left for an afio header; an odc one still fits.
            window = CPIO_ODC_HEADER_SIZE;
            p = static_cast<const char *>(__archive_read_peek(a, window, &avail));
        }
        if (p == nullptr)
            return fail_truncated_header(a, avail);
        const auto available = static_cast<size_t>(avail);
        size_t at = 0;
        bool hit = false;
        while (!hit && at + window <= available) {
            const char *w = p + at;
            // In 070707 and 070727 a 7 also stands two places before the end, and a 0, or afio's
            // 2, one place before. With "xx0707" in the window the sixth byte is 7, so moving on
            // by 2 lands on the start of the magic.
            switch (w[5]) {
            case '0': ++at; break;
            case '1':
                if (newc_family && is_newc_header(w)) {
                    *found = ascii_header::newc;
                    hit = true;
                } else {
                    at += newc_family ? 2 : 6;
                }
                break;
            case '2':
                if (newc_family && is_newc_header(w)) {
                    *found = ascii_header::newc;
                    hit = true;
                } else {
                    at += newc_family ? 2 : 1;
                }
                break;
            case '7':
                if (!newc_family && is_odc_header(w)) {
                    *found = ascii_header::odc;
                    // The window test keeps is_afio_header from reading up to byte 115 when only
                    // the 76 bytes of an odc header were asked for.
                    hit = true;
                } else if (!newc_family && window >= AFIO_HEADER_SIZE && is_afio_header(w)) {
                    *found = ascii_header::afio;
                    hit = true;
                } else {
                    at += 2;
                }
                break;
            default: at += 6; break;
            }
        }
        // On a hit this puts the header at the read position. Without one, the unsearched tail
        // shorter than a window stays, so a header that straddles two reads is still found. A step
        // is at most 6 bytes and the window at least 76, so no more is discarded than was peeked.
        if (at > 0 && __archive_read_discard(a, static_cast<int64_t>(at)) < 0)
            return AR_FATAL;
        skipped += static_cast<int64_t>(at);
        if (hit) {
            if (skipped == 0)
                return AR_OK;
            // The count covers all rounds of the loop, not just the last window.
            archive_set_error(a, 0, "Skipped %ju bytes before finding valid header", static_cast<uintmax_t>(skipped));
            return AR_WARN;
        }
    }
}

// Wide enough for all dialects: inode, owner and time need 64 bits or nearly so in some layouts,
// while device, mode and link count are cut to 32.
struct header_fields {
    uint32_t dev = 0;
    int64_t ino = 0;
    uint32_t mode = 0;
    int64_t uid = 0, gid = 0;
    uint32_t nlink = 0;
    uint32_t rdev = 0;
    int64_t mtime = 0;
};

// Where an ASCII header keeps the fields common to all dialects; newc has no
// whole device numbers (a field of width 0 reads as 0).
struct text_layout {
    cpio_field dev, ino, mode, uid, gid, nlink, rdev, mtime;
};
constexpr text_layout odc_layout{cpio_odc::dev, cpio_odc::ino,   cpio_odc::mode, cpio_odc::uid,
                                 cpio_odc::gid, cpio_odc::nlink, cpio_odc::rdev, cpio_odc::mtime};
constexpr text_layout newc_layout{{0, 0},        cpio_newc::ino,   cpio_newc::mode, cpio_newc::uid,
                                  cpio_newc::gid, cpio_newc::nlink, {0, 0},         cpio_newc::mtime};
constexpr text_layout afio_layout{{6, 8}, {14, 16}, afio::mode, {37, 8}, {45, 8}, {53, 8}, {61, 8}, {69, 16}};

// The callback sets the number base for the whole layout: octal_field for odc, hex_field for newc
// and afio. A layout whose fields differ in base needs a correction afterwards, as the afio mode
// does.
header_fields parse_fields(const char *h, const text_layout &l, uint64_t (*number)(const char *, cpio_field))
{
    header_fields f;
    f.dev = static_cast<uint32_t>(number(h, l.dev));
    f.ino = static_cast<int64_t>(number(h, l.ino));
    f.mode = static_cast<uint32_t>(number(h, l.mode));
    f.uid = static_cast<int64_t>(number(h, l.uid));
    f.gid = static_cast<int64_t>(number(h, l.gid));
    f.nlink = static_cast<uint32_t>(number(h, l.nlink));
    f.rdev = static_cast<uint32_t>(number(h, l.rdev));
    f.mtime = static_cast<int64_t>(number(h, l.mtime));
    return f;
}

// The header's fields into the entry; its data follows the name.
void start_entry(cpio_reader_state *cpio, archive_entry *entry, const header_fields &h, int64_t filesize,
                 int64_t padding)
{
    // The size is kept here as well as in the entry because reading and skipping count this copy
    // down.
    cpio->entry_bytes_remaining = filesize;
    cpio->entry_padding = padding;
    archive_entry_set_dev(entry, h.dev);
    archive_entry_set_ino(entry, h.ino);
    archive_entry_set_mode(entry, h.mode);
    archive_entry_set_uid(entry, h.uid);
    archive_entry_set_gid(entry, h.gid);
    archive_entry_set_nlink(entry, h.nlink);
    archive_entry_set_rdev(entry, h.rdev);
    archive_entry_set_mtime(entry, h.mtime, 0);
    archive_entry_set_size(entry, filesize);
}

// The header at the read position, which the caller has found.
const char *peek_header(archive_read *a, size_t size)
{
    // Peeking leaves the read position where it is, so the callers discard the header themselves
    // once they have taken their last field from the pointer.
    ar_ssize_t avail = 0;
    const void *p = __archive_read_peek(a, size, &avail);
    if (p == nullptr)
        fail_truncated_header(a, avail);
    return static_cast<const char *>(p);
}

int read_afio_header(archive_read *a, cpio_reader_state *cpio, archive_entry *entry, name_layout *name)
{
    set_format(a, AR_FORMAT_CPIO_AFIO_LARGE, "afio large ASCII");
    const char *h = peek_header(a, AFIO_HEADER_SIZE);
    if (h == nullptr)
        return AR_FATAL;
    const auto filesize = static_cast<int64_t>(hex_field(h, afio::filesize));
    // Sixteen hex digits can set the top bit: ffffffffffffffff would arrive here as -1 and upset
    // the counting of the remaining data.
    if (filesize < 0) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Nonsensical file size");
        return AR_FATAL;
    }
    header_fields f = parse_fields(h, afio_layout, hex_field);
    f.ino &= INT64_MAX;  // the top bit is dropped
    // Replaces the value that parse_fields read as hexadecimal: the digits 100644 must give octal
    // 0100644, not 0x100644.
    f.mode = static_cast<uint32_t>(octal_field(h, afio::mode));
    start_entry(cpio, entry, f, filesize, 0);
    name->namesize = static_cast<int64_t>(hex_field(h, afio::namesize));
    return __archive_read_discard(a, AFIO_HEADER_SIZE) < 0 ? AR_FATAL : AR_OK;
}

int read_odc_header(archive_read *a, cpio_reader_state *cpio, archive_entry *entry, name_layout *name)
{
    ascii_header kind = ascii_header::odc;
    const int status = find_ascii_header(a, false, &kind);
    if (status < AR_WARN)
        return status;
    // Each header is read by the layout it was found to have, so afio's
    // large headers and plain odc ones may follow each other.
    if (kind == ascii_header::afio) {
        const int r = read_afio_header(a, cpio, entry, name);
        // Lower status values are worse, so a warning about skipped bytes survives a successful
        // header read, and a failure replaces it.
        return r < status ? r : status;
    }
    set_format(a, AR_FORMAT_CPIO_ODC, "POSIX octet-oriented cpio");
    const char *h = peek_header(a, CPIO_ODC_HEADER_SIZE);
    if (h == nullptr)
        return AR_FATAL;
    const auto filesize = static_cast<int64_t>(octal_field(h, cpio_odc::filesize));
    start_entry(cpio, entry, parse_fields(h, odc_layout, octal_field), filesize, 0);
    name->namesize = static_cast<int64_t>(octal_field(h, cpio_odc::namesize));
    // The discard comes after the last use of h, which points into the read buffer. Returning
    // status keeps a warning about skipped bytes.
    return __archive_read_discard(a, CPIO_ODC_HEADER_SIZE) < 0 ? AR_FATAL : status;
}

int read_newc_header(archive_read *a, cpio_reader_state *cpio, archive_entry *entry, name_layout *name)
{
    ascii_header kind = ascii_header::newc;
    const int status = find_ascii_header(a, true, &kind);
    if (status < AR_WARN)
        return status;
    const char *h = peek_header(a, CPIO_NEWC_HEADER_SIZE);
    if (h == nullptr)
        return AR_FATAL;
    // The sixth byte is all that tells the two newc variants apart; the layout is the same, and
    // the check field is not read.
    if (h[5] == '2')
        set_format(a, AR_FORMAT_CPIO_NEWC_CRC, "ASCII cpio (SVR4 with CRC)");
    else
        set_format(a, AR_FORMAT_CPIO_NEWC, "ASCII cpio (SVR4 with no CRC)");
    const auto filesize = static_cast<int64_t>(hex_field(h, cpio_newc::filesize));
    // The data padding is worked out now, while the size is at hand: 5 bytes of data are followed
    // by 3 of padding.
    start_entry(cpio, entry, parse_fields(h, newc_layout, hex_field), filesize, cpio_newc_data_padding(filesize));
    // These calls must follow start_entry, which stores the zero device numbers that newc_layout
    // yields.
    archive_entry_set_devmajor(entry, static_cast<uint32_t>(hex_field(h, cpio_newc::devmajor)));
    archive_entry_set_devminor(entry, static_cast<uint32_t>(hex_field(h, cpio_newc::devminor)));
    archive_entry_set_rdevmajor(entry, static_cast<uint32_t>(hex_field(h, cpio_newc::rdevmajor)));
    archive_entry_set_rdevminor(entry, static_cast<uint32_t>(hex_field(h, cpio_newc::rdevminor)));
    // Eight hex digits: no namesize can overflow with its padding.
    name->namesize = static_cast<int64_t>(hex_field(h, cpio_newc::namesize));
    name->padding = cpio_newc_name_padding(name->namesize);
    return __archive_read_discard(a, CPIO_NEWC_HEADER_SIZE) < 0 ? AR_FATAL : status;
}

// Unlike the ASCII readers, this one takes the header exactly at the read position and skips
// nothing, so the entry before must have been consumed along with its padding.
int read_binary_header(archive_read *a, cpio_reader_state *cpio, archive_entry *entry, name_layout *name)
{
    const bool little = cpio->dialect == cpio_dialect::binary_le;
    if (little)
        set_format(a, AR_FORMAT_CPIO_BIN_LE, "cpio (little-endian binary)");
    else
        set_format(a, AR_FORMAT_CPIO_BIN_BE, "cpio (big-endian binary)");
    const auto *h = reinterpret_cast<const unsigned char *>(peek_header(a, CPIO_BIN_HEADER_SIZE));
    if (h == nullptr)
        return AR_FATAL;
    auto word = [h, little](size_t at) -> uint32_t { return little ? load_le16(h + at) : load_be16(h + at); };
    // The high word comes first in both byte orders; only the bytes within a word differ. The
    // words 1 and 2 give 0x10002, or 65538.
    auto pair = [&word](size_t at) -> uint32_t { return (word(at) << 16) | word(at + 2); };
    header_fields f;
    f.dev = word(cpio_bin::dev);
    f.ino = word(cpio_bin::ino);
    f.mode = word(cpio_bin::mode);
    if (cpio->pwb) {
        // With the pwb option, bits 0x8000 and 0x1000 do not count as file type. A mode of 0x81A4
        // becomes 0x01A4, has no type bits left and is marked as a regular file; a directory's
        // 0x4000 stays.
        f.mode &= ~0x9000u;
        if ((f.mode & AE_IFMT) == 0)
            f.mode |= AE_IFREG;
    }
    f.uid = word(cpio_bin::uid);
    f.gid = word(cpio_bin::gid);
    f.nlink = word(cpio_bin::nlink);
    f.rdev = word(cpio_bin::rdev);
    f.mtime = pair(cpio_bin::mtime);
    const int64_t filesize = pair(cpio_bin::filesize);
    // Binary archives pad to even lengths: a file of 7 bytes is followed by one byte of padding,
    // one of 8 by none.
    start_entry(cpio, entry, f, filesize, filesize & 1);
    name->namesize = word(cpio_bin::namesize);
    // The header has 26 bytes, so the name alone decides: the trailer's namesize of 11 brings one
    // byte of padding.
    name->padding = name->namesize & 1;
    return __archive_read_discard(a, CPIO_BIN_HEADER_SIZE) < 0 ? AR_FATAL : AR_OK;
}

int read_dialect_header(archive_read *a, cpio_reader_state *cpio, archive_entry *entry, name_layout *name)
{
    switch (cpio->dialect) {
    case cpio_dialect::odc: return read_odc_header(a, cpio, entry, name);
    case cpio_dialect::newc: return read_newc_header(a, cpio, entry, name);
    default: return read_binary_header(a, cpio, entry, name);
    }
}

// Sets the path or the symbolic-link target from archive bytes. A text
// that does not convert is kept as it is, with a warning.
int set_text(archive_read *a, archive_entry *entry, bool path, const char *text, size_t length,
             charset_conversion *sc)
{
    auto setter = path ? archive_entry_copy_pathname_converted : archive_entry_copy_symlink_converted;
    const char *label = path ? "Pathname" : "Linkname";
    // errno is looked at straight after a failed call, before another call can change it, to tell
    // a lack of memory from text that does not convert.
    if (setter(entry, text, length, sc) == 0)
        return AR_OK;
    if (errno == ENOMEM) {
        archive_set_error(a, ENOMEM, "Can't allocate memory for %s", label);
        return AR_FATAL;
    }
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "%s can't be converted from %s to current locale", label,
                      charset_conversion_name(sc));
    // The second try passes no conversion, so the entry gets the raw bytes.
    setter(entry, text, length, nullptr);
    return AR_WARN;
}

// Needs the whole size in one contiguous buffer, so callers check it against MAX_NAME first. The
// pointer is good until the next read or discard.
const char *peek_body(archive_read *a, int64_t size)
{
    ar_ssize_t avail = 0;
    const void *p = __archive_read_peek(a, static_cast<size_t>(size), &avail);
    if (p == nullptr && avail >= 0)
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Truncated cpio archive");
    return static_cast<const char *>(p);
}

// Merges two statuses into the worse one, which has the lower value.
int lower(int a, int b) { return a < b ? a : b; }

// In cpio the target of a symbolic link is stored as the entry's data. It is consumed here, so a
// later cpio_read_data has no data to return, only the padding to discard.
int read_symlink_target(archive_read *a, cpio_reader_state *cpio, archive_entry *entry, charset_conversion *sc)
{
    if (cpio->entry_bytes_remaining > MAX_NAME) {
        archive_set_error(a, ENOMEM, "Rejecting malformed cpio archive: symlink contents exceed 1 megabyte");
        return AR_FATAL;
    }
    const int64_t length = cpio->entry_bytes_remaining;
    const char *target = peek_body(a, length);
    if (target == nullptr)
        return AR_FATAL;
    const int status = set_text(a, entry, false, target, static_cast<size_t>(length), sc);
    // The target points into the read buffer, so set_text has to come before the discard.
    if (status == AR_FATAL || __archive_read_discard(a, length) < 0)
        return AR_FATAL;
    cpio->entry_bytes_remaining = 0;
    return status;
}

// Gives a later link of a file the first name it was seen under.
int record_hard_link(archive_read *a, cpio_reader_state *cpio, archive_entry *entry)
{
    // The key uses the device and inode just set from the header, so this must run after the
    // dialect's reader.
    const link_key key{archive_entry_dev(entry), archive_entry_ino(entry)};
    const auto found = cpio->links.find(key);
    if (found != cpio->links.end()) {
        archive_entry_copy_hardlink(entry, found->second.path.c_str());
        // With nlink 3 the first name stores 2, the second link lowers it to 1 and the third to 0.
        // Erasing it then keeps the map small and lets a later file with the same numbers start
        // afresh.
        if (--found->second.links_remaining <= 0)
            cpio->links.erase(found);
        return AR_OK;
    }
    const char *path = archive_entry_pathname(entry);
    if (path == nullptr) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Invalid hardlink entry with no pathname");
        return AR_FATAL;
    }
    try {
        // The record holds its own copy of the path, as it must outlive this entry. Widening nlink
        // to 64 bits before the subtraction avoids unsigned arithmetic.
        cpio->links.emplace(key, link_record{archive_entry_nlink(entry) - int64_t{1}, path});
    } catch (const std::bad_alloc &) {
        archive_set_error(a, ENOMEM, "Out of memory adding file to list");
        return AR_FATAL;
    }
    return AR_OK;
}

charset_conversion *conversion_of(archive_read *a, cpio_reader_state *cpio)
{
    // A character set chosen with hdrcharset wins over the default.
    if (cpio->opt_sconv != nullptr)
        return cpio->opt_sconv;
    if (!cpio->init_default_conversion) {
        cpio->sconv_default = charset_conversion_default_read(a);
        cpio->init_default_conversion = true;
    }
    return cpio->sconv_default;
}

// The stream is taken in its stored order: header, name with padding, then a link's target. The
// data stays for cpio_read_data or cpio_read_data_skip, which use the counters set on the way.
int cpio_read_header(archive_read *a, archive_entry *entry)
{
    cpio_reader_state *cpio = state_of(a);
    charset_conversion *sc = conversion_of(a, cpio);
    name_layout name;
    int status = read_dialect_header(a, cpio, entry, &name);
    if (status < AR_WARN)
        return status;

    // The size comes straight from the archive, so it is limited before peek_body asks for that
    // many bytes at once. newc's eight digits could ask for almost 4 GiB.
    if (name.namesize > MAX_NAME) {
        archive_set_error(a, ENOMEM, "Rejecting malformed cpio archive: pathname exceeds 1 megabyte");
        return AR_FATAL;
    }
    const char *text = peek_body(a, name.namesize);
    if (text == nullptr)
        return AR_FATAL;
    // The name ends at its NUL or, when the NUL is missing, with its size.
    const void *nul = std::memchr(text, '\0', static_cast<size_t>(name.namesize));
    const size_t length =
        nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - text) : static_cast<size_t>(name.namesize);
    // Decided while text is still valid, as the discard below ends its use. Size and NUL must
    // match too, so a file named TRAILER!!!x is an ordinary entry.
    const bool trailer = static_cast<size_t>(name.namesize) == CPIO_TRAILER_NAMESIZE &&
                         std::memcmp(text, CPIO_TRAILER_NAME, CPIO_TRAILER_NAMESIZE) == 0;
    status = lower(status, set_text(a, entry, true, text, length, sc));
    if (status == AR_FATAL)
        return status;
    // Offsets count from the start of each entry's data, so the last entry's total must not carry
    // over.
    cpio->entry_offset = 0;
    if (__archive_read_discard(a, name.namesize + name.padding) < 0)
        return AR_FATAL;

    if (archive_entry_filetype(entry) == AE_IFLNK) {
        status = lower(status, read_symlink_target(a, cpio, entry, sc));
        if (status == AR_FATAL)
            return status;
    }
    // The trailer ends the archive even if bytes were skipped or its name did not convert: the
    // message is cleared and the status dropped.
    if (trailer) {
        archive_clear_error(a);
        return AR_EOF;
    }
    // Files with a single link never enter the map, which keeps it to those that may be met again.
    if (archive_entry_nlink(entry) > 1 && record_hard_link(a, cpio, entry) != AR_OK)
        return AR_FATAL;
    return status;
}

// A discard that comes up short counts as a failure, because the read position would no longer
// match the counters.
int consume(archive_read *a, int64_t n)
{
    if (n == 0)
        return AR_OK;
    return __archive_read_discard(a, n) == n ? AR_OK : AR_FATAL;
}

int cpio_read_data(archive_read *a, const void **block, size_t *size, int64_t *offset)
{
    cpio_reader_state *cpio = state_of(a);
    *block = nullptr;
    *size = 0;
    *offset = cpio->entry_offset;
    // Lets go of the block returned last time, which is why that pointer must not be used after
    // this call.
    if (consume(a, cpio->entry_bytes_unconsumed) != AR_OK)
        return AR_FATAL;
    cpio->entry_bytes_unconsumed = 0;
    if (cpio->entry_bytes_remaining <= 0) {
        // The data is used up, so the padding goes too and the next header is at the read
        // position. Clearing the count makes a repeated call return AR_EOF without eating into
        // that header.
        const int status = consume(a, cpio->entry_padding);
        cpio->entry_padding = 0;
        return status == AR_OK ? AR_EOF : AR_FATAL;
    }
    ar_ssize_t avail = 0;
    // Asking for one byte returns whatever is buffered, so large files pass through in blocks
    // without being copied or gathered.
    const void *p = __archive_read_peek(a, 1, &avail);
    if (p == nullptr || avail <= 0) {
        if (avail >= 0)
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Truncated cpio archive");
        return AR_FATAL;
    }
    // The buffer may reach past this entry: with 4096 bytes available and 100 remaining, only 100
    // are handed out.
    const int64_t count = avail < cpio->entry_bytes_remaining ? avail : cpio->entry_bytes_remaining;
    *block = p;
    *size = static_cast<size_t>(count);
    cpio->entry_offset += count;
    cpio->entry_bytes_remaining -= count;
    cpio->entry_bytes_unconsumed = count;
    return AR_OK;
}

int cpio_read_data_skip(archive_read *a)
{
    cpio_reader_state *cpio = state_of(a);
    // Works at any point of an entry. For a newc file of 10 bytes after a block of 4, it discards
    // 4 lent, 2 padding and 6 unread bytes, 12 in all.
    const int status = consume(a, cpio->entry_bytes_unconsumed + cpio->entry_padding + cpio->entry_bytes_remaining);
    cpio->entry_bytes_unconsumed = cpio->entry_padding = cpio->entry_bytes_remaining = 0;
    return status;
}

// Besides bidding, this records the dialect that read_dialect_header later follows. The six-byte
// ASCII magics bid 48, the two-byte binary ones 16, so a longer match counts for more.
int cpio_bid(archive_read *a, int)
{
    ar_ssize_t avail = 0;
    const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, 6, &avail));
    if (p == nullptr)
        return -1;
    cpio_reader_state *cpio = state_of(a);
    if (std::memcmp(p, CPIO_ODC_MAGIC, 6) == 0 || std::memcmp(p, AFIO_MAGIC, 6) == 0) {
        cpio->dialect = cpio_dialect::odc;
        return 48;
    }
    if (std::memcmp(p, CPIO_NEWC_MAGIC, 6) == 0 || std::memcmp(p, CPIO_CRC_MAGIC, 6) == 0) {
        cpio->dialect = cpio_dialect::newc;
        return 48;
    }
    // Octal 070707 is 0x71C7, whose two bytes differ, so the same input cannot match in both byte
    // orders.
    if (load_be16(p) == CPIO_BIN_MAGIC) {
        cpio->dialect = cpio_dialect::binary_be;
        return 16;
    }
    if (load_le16(p) == CPIO_BIN_MAGIC) {
        cpio->dialect = cpio_dialect::binary_le;
        return 16;
    }
    return AR_WARN;
}

int cpio_options(archive_read *a, const char *key, const char *value)
{
    cpio_reader_state *cpio = state_of(a);
    // An option with no value or an empty one counts as not given.
    const bool given = value != nullptr && value[0] != '\0';
    if (std::strcmp(key, "compat-2x") == 0) {
        // Names are then taken as they are.
        cpio->init_default_conversion = given;
        return AR_OK;
    }
    if (std::strcmp(key, "hdrcharset") == 0) {
        if (!given) {
            archive_set_error(a, AR_ERRNO_MISC, "cpio: hdrcharset option needs a character-set name");
            return AR_FAILED;
        }
        cpio->opt_sconv = charset_conversion_from(a, value, 0);
        return cpio->opt_sconv != nullptr ? AR_OK : AR_FATAL;
    }
    if (std::strcmp(key, "pwb") == 0) {
        // This can only switch pwb on; without a value the setting stays as it was.
        if (given)
            cpio->pwb = true;
        return AR_OK;
    }
    // A key this format does not know is answered with a warning status and no message.
    return AR_WARN;
}

int cpio_cleanup(archive_read *a)
{
    delete state_of(a);
    // Clearing the pointer keeps the slot from referring to the deleted state.
    a->format->data = nullptr;
    return AR_OK;
}

}  // namespace

int archive_read_support_format_cpio(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_format_cpio") != AR_OK)
        return AR_FATAL;
    // The nothrow form turns a lack of memory into an error code instead of an exception leaving
    // this function.
    auto *cpio = new (std::nothrow) cpio_reader_state;
    if (cpio == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate cpio data");
        return AR_FATAL;
    }
    read_format_slot slot;
    slot.data = cpio;
    slot.name = "cpio";
    slot.bid = cpio_bid;
    slot.options = cpio_options;
    slot.read_header = cpio_read_header;
    slot.read_data = cpio_read_data;
    slot.read_data_skip = cpio_read_data_skip;
    slot.cleanup = cpio_cleanup;
    const int status = __archive_read_register_format(as_read(handle), slot);
    // Once registered, the state belongs to the slot and cpio_cleanup deletes it. If registration
    // fails, it is still owned here and must be deleted here.
    if (status != AR_OK)
        delete cpio;
    return status;
}
