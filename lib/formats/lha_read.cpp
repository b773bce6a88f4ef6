// The LHa reader: member headers of levels 0 to 3 with their extended
// headers, stored and lh5/lh6/lh7 data checked against the CRC-16 of each
// member, and the first header found inside a self-extracting executable.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/archive_string.h"
#include "core/byte_order.h"
#include "core/charset.h"
#include "disk/file_layer.h"
#include "formats/lha_read_lzh.h"
#include "read/read_handle.h"
#include "tessarolin/entry.h"
#include "tessarolin/write.h"

namespace {

// Bytes the header test looks at; fixed parts of the four header levels.
constexpr size_t header_test_size = 22;
// These count different things: level 0 is 22 bytes before the name plus the data CRC, and level 1
// adds one byte and the first extended size. Level 2 stops before that size, and level 3 ends with
// the header size field.
constexpr size_t level0_fixed = 24;
constexpr size_t level1_fixed = 27;
constexpr size_t level2_fixed = 24;
constexpr size_t level3_fixed = 28;
// Level 3 stores its header size in 32 bits; this cap bounds what a header can make the reader
// look ahead for.
constexpr size_t level3_max_header = 65536;
// A self-extracting executable: how far the bid looks, and the step.
constexpr size_t sfx_bid_limit = 524288;
constexpr size_t sfx_window = 4096;
constexpr int lha_bid_value = 30;

// Bits of setflag, telling which optional fields the member's headers really supplied, so that a
// zero value can be told from a missing one.
constexpr uint32_t birth_time_set = 1;
constexpr uint32_t access_time_set = 2;
constexpr uint32_t unix_mode_set = 4;
constexpr uint32_t data_crc_set = 8;

constexpr uint8_t dos_read_only = 1;

// Extended header types.
enum : uint8_t {
    ext_header_crc = 0x00,
    ext_filename = 0x01,
    ext_directory = 0x02,
    ext_dos_attribute = 0x40,
    ext_windows_times = 0x41,
    ext_file_sizes = 0x42,
    ext_unicode_filename = 0x44,
    ext_unicode_directory = 0x45,
    ext_code_page = 0x46,
    ext_unix_mode = 0x50,
    ext_unix_ids = 0x51,
    ext_group_name = 0x52,
    ext_user_name = 0x53,
    ext_unix_time = 0x54,
    ext_attributes = 0x7F,
    ext_unix_attributes = 0xFF,
};

// One state serves the whole archive. lha_read_header resets the member fields and fills them from
// the base and extended headers, then lha_read_data counts the member's bytes down until
// finish_data closes it. The decoder, the chosen character set and found_first_header carry over
// from member to member.
struct lha_reader_state {
    int64_t entry_offset = 0;
    // Packed bytes of the member not yet handed out or decoded. It drops before the bytes are
    // consumed from the input, so the true distance to the next header is this plus
    // entry_unconsumed.
    int64_t entry_bytes_remaining = 0;
    // Bytes already used but still to be consumed, because the caller may hold a pointer into them
    // until its next call.
    int64_t entry_unconsumed = 0;
    uint16_t entry_crc_calculated = 0;
    size_t header_size = 0;
    int level = 0;
    // Three characters without a terminating zero, such as "lh5", hence the memcmp with length 3.
    char method[3] = {};
    int64_t compsize = 0;
    int64_t origsize = 0;
    uint32_t setflag = 0;
    unix_time birthtime, mtime, atime;
    uint32_t mode = 0;
    int64_t uid = 0, gid = 0;
    archive_string uname, gname;
    // Covers the header itself, unlike crc below, which covers the member's unpacked data.
    uint16_t header_crc = 0;
    bool header_crc_present = false;
    uint16_t crc = 0;
    charset_conversion *sconv_dir = nullptr;
    charset_conversion *sconv_fname = nullptr;
    // From the hdrcharset option; reset_member copies it into the two converters above, which
    // extended headers may then replace for one member.
    charset_conversion *opt_sconv = nullptr;
    archive_string dirname, filename;
    uint8_t dos_attr = 0;
    bool found_first_header = false;
    bool directory = false;
    // No more data will be produced. The flag after it says that the closing step has run too, so
    // a further read just reports the end.
    bool end_of_entry = false;
    bool end_of_entry_cleanup = false;
    bool entry_is_compressed = false;
    bool decoder_started = false;
    // The handle's archive_format_name points into this buffer, so it has to live as long as the
    // state.
    char format_name[64] = {};
    std::unique_ptr<lzh_decoder> decoder;
    archive_wstring path, link;

    // The string members need an explicit free, while the decoder goes with its unique_ptr.
    ~lha_reader_state()
    {
        archive_string_free(&uname);
        archive_string_free(&gname);
        archive_string_free(&dirname);
        archive_string_free(&filename);
        archive_string_free(&path);
        archive_string_free(&link);
    }
};

lha_reader_state *state_of(archive_read *a) { return static_cast<lha_reader_state *>(a->format->data); }

// CRC-16/ARC: reflected polynomial 0xA001, starting at 0.
constexpr auto crc16_table = [] {
    struct table {
        uint16_t v[256];
    } t{};
    // Runs one byte value through eight shift steps. Value 1 becomes 0xA001 after the first step,
    // 0xF001 after the second, and 0xC0C1 after the eighth.
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
        t.v[i] = static_cast<uint16_t>(c);
    }
    return t;
}();

// Passing the previous result as crc continues a running sum, so data may come in pieces of any
// length; an empty piece leaves it unchanged.
uint16_t crc16(uint16_t crc, const void *data, size_t size)
{
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i)
        crc = static_cast<uint16_t>(crc16_table.v[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

// Records the message and hands back the status, so that callers can report and return in one
// statement. The message goes through "%s" so that a percent sign in it is not taken as a format.
int fail(archive_read *a, int error, const char *message, int status = AR_FATAL)
{
    archive_set_error(a, error, "%s", message);
    return status;
}

int truncated_header(archive_read *a) { return fail(a, AR_ERRNO_FILE_FORMAT, "Truncated LHa header"); }
int invalid_header(archive_read *a) { return fail(a, AR_ERRNO_FILE_FORMAT, "Invalid LHa header"); }
int invalid_extended_header(archive_read *a) { return fail(a, AR_ERRNO_FILE_FORMAT, "Invalid extended LHa header"); }

// Looks ahead without consuming. Callers take null to mean that fewer than n bytes are left.
const unsigned char *peek(archive_read *a, size_t n)
{
    return static_cast<const unsigned char *>(__archive_read_peek(a, n, nullptr));
}

int consume(archive_read *a, int64_t n) { return __archive_read_discard(a, n) < 0 ? AR_FATAL : AR_OK; }

// 0 when a header starts at p (22 bytes), otherwise how far to move on.
size_t header_test(const unsigned char *p)
{
    // A method such as "-lh5-" fills bytes 2 to 6 of a header, so byte 5 tells how far off a
    // header could be. An 'h' or 'z' there would be byte 4 of a header one further on, an 'l' byte
    // 3 of one two further on, and a '-' byte 2 of one three further on. Any other value rules out
    // those three starts, so a step of 4 misses nothing.
    switch (p[5]) {
    case '-':
        return 3;
    case 'h':
    case 'z':
        return 1;
    case 'l':
        return 2;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case 'd': case 's': {
        const auto level = static_cast<int8_t>(p[20]);
        // Accepts lh0 to lh7 and lhd. The lz line below takes lzs, lz4 and lz5, and those at level
        // 0 alone.
        const bool lh = p[4] == 'h' && p[5] != 's' && level < 4;
        const bool lz = p[4] == 'z' && level == 0 && (p[5] == 's' || p[5] == '4' || p[5] == '5');
        // A zero first byte is the end mark in lha_read_header, so it cannot open a header here.
        if (p[0] != 0 && p[2] == '-' && p[3] == 'l' && p[6] == '-' && (lh || lz))
            return 0;
        return 4;
    }
    default:
        return 4;
    }
}

// Scans the first `size` bytes from *at: true when a header starts at
// *at, otherwise *at is where the scan of more bytes goes on.
bool find_header(const unsigned char *p, size_t size, size_t *at)
{
    // Stops while fewer than 22 bytes remain. With 4096 bytes and no match *at ends between 4075
    // and 4078, and the tail is tested again once more bytes are in view.
    while (*at + header_test_size <= size) {
        const size_t skip = header_test(p + *at);
        if (skip == 0)
            return true;
        *at += skip;
    }
    return false;
}

int lha_bid(archive_read *a, int best_bid)
{
    // Another format has already bid higher, so the search below would be wasted.
    if (best_bid > lha_bid_value)
        return -1;
    const unsigned char *p = peek(a, header_test_size);
    if (p == nullptr)
        return -1;
    if (header_test(p) == 0)
        return lha_bid_value;
    // Without the executable's "MZ" mark the data is not searched any further.
    if (p[0] != 'M' || p[1] != 'Z')
        return 0;
    // Kept across the rounds: nothing is consumed here, so positions stay valid and a larger
    // window goes on where the last scan stopped.
    size_t at = 0;
    // The window grows by 4096 bytes a round, 4096, 8192 and so on, up to 524288.
    for (size_t window = sfx_window;; window = std::min(window + sfx_window, sfx_bid_limit)) {
        ar_ssize_t avail = 0;
        size_t size = window;
        p = static_cast<const unsigned char *>(__archive_read_peek(a, window, &avail));
        // The input is shorter than the window. What is there gets one last scan, as size then
        // falls below window and ends the loop.
        if (p == nullptr) {
            if (avail <= 0)
                return 0;
            size = static_cast<size_t>(avail);
            p = peek(a, size);
            if (p == nullptr)
                return 0;
        }
        if (find_header(p, size, &at))
            return lha_bid_value;
        if (size < window || window == sfx_bid_limit)
            return 0;
    }
}

int lha_options(archive_read *a, const char *key, const char *value)
{
    lha_reader_state *lha = state_of(a);
    // A key other than hdrcharset changes nothing and is answered with AR_WARN.
    if (std::strcmp(key, "hdrcharset") != 0)
        return AR_WARN;
    if (value == nullptr || value[0] == '\0')
        return fail(a, AR_ERRNO_MISC, "lha: hdrcharset option needs a character-set name", AR_FAILED);
    // Takes effect at the next member header, where reset_member copies it.
    lha->opt_sconv = charset_conversion_from(a, value, 0);
    return lha->opt_sconv != nullptr ? AR_OK : AR_FATAL;
}

// Before the first header of a self-extracting executable: consumes the
// bytes up to it.
int skip_sfx_stub(archive_read *a)
{
    size_t window = sfx_window;
    for (;;) {
        const unsigned char *p = peek(a, window);
        if (p == nullptr) {
            // Near the end of the input a full window is not available, so it is halved: 4096,
            // 2048 and so on down to 64. The next step, 32, is below 50 and ends the search.
            window >>= 1;
            if (window < 50)
                return fail(a, AR_ERRNO_FILE_FORMAT, "Couldn't find out LHa header");
            continue;
        }
        size_t at = 0;
        // Consumes up to the header but not the header itself, which lha_read_header then looks at
        // again.
        if (find_header(p, window, &at))
            return consume(a, static_cast<int64_t>(at));
        // Drops just the bytes already ruled out. The last 21 or fewer stay, since a header may
        // begin there and run into the next window.
        if (consume(a, static_cast<int64_t>(at)) != AR_OK)
            return AR_FATAL;
    }
}

// The sum wraps at 256: bytes 200 and 100 give 44.
uint8_t byte_sum(const unsigned char *p, size_t size)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum = static_cast<uint8_t>(sum + p[i]);
    return sum;
}

void set_seconds(unix_time *t, int64_t seconds) { *t = unix_time{seconds, 0}; }

// Replaces every 0xFF byte (or, in UTF-16LE text, every 0xFFFF unit) with '/'.
void replace_separators(archive_string *name, bool utf16)
{
    auto *p = reinterpret_cast<unsigned char *>(name->s);
    // Works byte by byte on the raw name, so it has to run before convert_path turns the name into
    // wide text.
    if (!utf16) {
        for (size_t i = 0; i < name->length; ++i) {
            if (p[i] == 0xFF)
                p[i] = '/';
        }
        return;
    }
    // Steps by whole units, so a 0xFF that is just half of a unit, or that spans two units, is
    // left alone.
    for (size_t i = 0; i + 1 < name->length; i += 2) {
        if (p[i] == 0xFF && p[i + 1] == 0xFF) {
            p[i] = '/';
            p[i + 1] = 0;
        }
    }
}

// Replaces the earlier value with the raw bytes, still in the archive's character set. Returns
// false when the append fails.
bool copy_name(archive_string *name, const unsigned char *data, size_t size)
{
    archive_string_empty(name);
    return archive_string_append(name, reinterpret_cast<const char *>(data), size) != nullptr;
}

charset_conversion *conversion_from(archive_read *a, const char *charset)
{
    return charset_conversion_from(a, charset, 1);
}

// Applies one extended header; AR_FATAL (with its message) when invalid.
int apply_extended_header(archive_read *a, lha_reader_state *lha, uint8_t type, const unsigned char *data,
                          size_t size)
{
    // Headers are applied in file order, so a later one overrides the base header and earlier
    // ones. Fixed-layout headers of another size are ignored rather than rejected, which leaves
    // the earlier values in place.
    switch (type) {
    case ext_header_crc:
        if (size >= 2) {
            lha->header_crc = load_le16(data);
            lha->header_crc_present = true;
        }
        return AR_OK;
    case ext_filename:
        // A name that starts with a zero byte is refused, while an empty one clears the name from
        // the base header.
        if (size > 0 && data[0] == 0)
            return invalid_extended_header(a);
        return copy_name(&lha->filename, data, size) ? AR_OK : fail(a, ENOMEM, "No memory");
    case ext_directory:
        // Keeps the directory read so far, and guarantees a last character for the separator test
        // below.
        if (size == 0)
            return AR_OK;
        if (data[0] == 0)
            return invalid_extended_header(a);
        if (!copy_name(&lha->dirname, data, size))
            return fail(a, ENOMEM, "No memory");
        replace_separators(&lha->dirname, false);
        // Some writers leave out the final separator.
        if (lha->dirname.s[lha->dirname.length - 1] != '/')
            archive_strappend_char(&lha->dirname, '/');
        return AR_OK;
    case ext_dos_attribute:
        if (size == 2)
            lha->dos_attr = data[0];
        return AR_OK;
    case ext_windows_times:
        if (size == 24) {
            // Three 8-byte times in the order created, modified, accessed. The modification time
            // needs no flag because it is set on the entry in any case.
            lha->birthtime = filetime_to_unix(load_le64(data));
            lha->mtime = filetime_to_unix(load_le64(data + 8));
            lha->atime = filetime_to_unix(load_le64(data + 16));
            lha->setflag |= birth_time_set | access_time_set;
        }
        return AR_OK;
    case ext_file_sizes:
        if (size == 16) {
            // These 64-bit sizes replace the 32-bit ones of the base header.
            lha->compsize = static_cast<int64_t>(load_le64(data));
            lha->origsize = static_cast<int64_t>(load_le64(data + 8));
            // A value of 2^63 or more turns negative in the signed fields, which would upset the
            // byte counts later on.
            if (lha->compsize < 0 || lha->origsize < 0)
                return invalid_extended_header(a);
        }
        return AR_OK;
    case ext_unicode_filename:
        if (size % 2 != 0)
            return AR_OK;
        if (size > 0 && data[0] == 0)
            return invalid_extended_header(a);
        if (!copy_name(&lha->filename, data, size))
            return fail(a, ENOMEM, "No memory");
        // Marks the name as UTF-16LE for convert_path. A code page header that follows would
        // replace this choice, and the directory's too.
        lha->sconv_fname = conversion_from(a, "UTF-16LE");
        return lha->sconv_fname != nullptr ? AR_OK : AR_FATAL;
    case ext_unicode_directory:
        // At least one whole unit is needed, as the check for a final separator reads the last two
        // bytes.
        if (size % 2 != 0 || size < 2)
            return AR_OK;
        if (!copy_name(&lha->dirname, data, size))
            return fail(a, ENOMEM, "No memory");
        replace_separators(&lha->dirname, true);
        if ((lha->dirname.s[lha->dirname.length - 2] != '/' || lha->dirname.s[lha->dirname.length - 1] != 0) &&
            archive_string_append(&lha->dirname, "/", 2) == nullptr)  // the separator in UTF-16LE
            return fail(a, ENOMEM, "No memory");
        lha->sconv_dir = conversion_from(a, "UTF-16LE");
        return lha->sconv_dir != nullptr ? AR_OK : AR_FATAL;
    case ext_code_page:
        if (size == 4) {
            const uint32_t code_page = load_le32(data);
            // Large enough for the longest name: "CP", ten digits and the terminating zero make 13
            // characters.
            char charset[16];
            if (code_page == 65001)
                std::snprintf(charset, sizeof charset, "UTF-8");
            else
                std::snprintf(charset, sizeof charset, "CP%u", static_cast<unsigned>(code_page));
            // Applies to directory and file name alike, in place of the hdrcharset option for this
            // member.
            lha->sconv_dir = lha->sconv_fname = conversion_from(a, charset);
            if (lha->sconv_dir == nullptr)
                return AR_FATAL;
        }
        return AR_OK;
    case ext_unix_mode:
        if (size == 2) {
            lha->mode = load_le16(data);
            lha->setflag |= unix_mode_set;
        }
        return AR_OK;
    case ext_unix_ids:
        if (size == 4) {
            // The group id comes before the user id here, as it does in the two combined headers
            // below.
            lha->gid = load_le16(data);
            lha->uid = load_le16(data + 2);
        }
        return AR_OK;
    case ext_group_name:
        if (size >= 1 && !copy_name(&lha->gname, data, size))
            return fail(a, ENOMEM, "No memory");
        return AR_OK;
    case ext_user_name:
        if (size >= 1 && !copy_name(&lha->uname, data, size))
            return fail(a, ENOMEM, "No memory");
        return AR_OK;
    case ext_unix_time:
        if (size == 4)
            set_seconds(&lha->mtime, load_le32(data));
        return AR_OK;
    case ext_attributes:
        // One header for DOS attribute, mode, ids, birth and access time. The modification time is
        // not part of it and keeps its earlier value.
        if (size == 16) {
            lha->dos_attr = data[0];
            lha->mode = load_le16(data + 2);
            lha->gid = load_le16(data + 4);
            lha->uid = load_le16(data + 6);
            set_seconds(&lha->birthtime, load_le32(data + 8));
            set_seconds(&lha->atime, load_le32(data + 12));
            lha->setflag |= birth_time_set | access_time_set | unix_mode_set;
        }
        return AR_OK;
    case ext_unix_attributes:
        // Here the ids are 32 bits wide, and bytes 2 and 3 are passed over.
        if (size == 20) {
            lha->mode = load_le16(data);
            lha->gid = load_le32(data + 4);
            lha->uid = load_le32(data + 8);
            set_seconds(&lha->birthtime, load_le32(data + 12));
            set_seconds(&lha->atime, load_le32(data + 16));
            lha->setflag |= birth_time_set | access_time_set | unix_mode_set;
        }
        return AR_OK;
    // Unknown types are skipped without an error, and read_extended_headers still counts them in
    // the size and the CRC.
    default:
        return AR_OK;
    }
}

// Reads the extended headers at the read position: sizes of `width` bytes,
// at most `limit` bytes in all (the final zero size included), the CRC
// kept in `crc` when there is one. *total gets the bytes consumed.
int read_extended_headers(archive_read *a, lha_reader_state *lha, size_t width, uint16_t *crc, size_t limit,
                          size_t *total)
{
    // The closing zero size is counted from the start, so room for it stays reserved in the limit.
    // With width 2, one header of 10 bytes and the closing size give 2 + 10 = 12.
    size_t sum = width;
    // Also keeps limit - sum below from wrapping around.
    if (limit < width)
        return invalid_extended_header(a);
    for (;;) {
        const unsigned char *p = peek(a, width);
        if (p == nullptr)
            return truncated_header(a);
        const size_t size = width == 2 ? load_le16(p) : load_le32(p);
        if (size == 0) {
            // The closing size is part of the checked bytes as well.
            if (crc != nullptr)
                *crc = crc16(*crc, p, width);
            if (consume(a, static_cast<int64_t>(width)) != AR_OK)
                return AR_FATAL;
            break;
        }
        // The size counts its own field and the type byte: with width 2, a size of 10 leaves 7
        // bytes of data. A size no larger than the field would have no type byte, and data_size
        // would wrap.
        if (size <= width || size > limit - sum)
            return invalid_extended_header(a);
        p = peek(a, size);
        if (p == nullptr)
            return truncated_header(a);
        sum += size;
        const uint8_t type = p[width];
        const unsigned char *data = p + width + 1;
        const size_t data_size = size - width - 1;
        if (crc != nullptr) {
            // The stored CRC cannot cover itself, so its two bytes are summed as zeros; whatever
            // follows them in the same header counts normally.
            if (type == ext_header_crc && data_size >= 2) {
                static constexpr unsigned char zeros[2] = {0, 0};
                *crc = crc16(*crc, p, width + 1);
                *crc = crc16(*crc, zeros, 2);
                *crc = crc16(*crc, data + 2, data_size - 2);
            } else {
                *crc = crc16(*crc, p, size);
            }
        }
        // Must come before the consume, since data points into the bytes being looked at.
        if (apply_extended_header(a, lha, type, data, data_size) != AR_OK)
            return AR_FATAL;
        if (consume(a, static_cast<int64_t>(size)) != AR_OK)
            return AR_FATAL;
    }
    *total = sum;
    return AR_OK;
}

// The sizes, time and attribute common to the base headers.
void read_base_fields(lha_reader_state *lha, const unsigned char *p, bool dos_time)
{
    lha->compsize = load_le32(p + 7);
    lha->origsize = load_le32(p + 11);
    const uint32_t time = load_le32(p + 15);
    // Levels 0 and 1 store a DOS date and time, levels 2 and 3 seconds since 1970.
    set_seconds(&lha->mtime, dos_time ? dos_time_to_unix(time) : int64_t{time});
}

int read_level0(archive_read *a, lha_reader_state *lha)
{
    const unsigned char *p = peek(a, level0_fixed);
    if (p == nullptr)
        return truncated_header(a);
    // The size byte leaves out itself and the checksum byte after it, hence the 2.
    lha->header_size = size_t{p[0]} + 2;
    const size_t n = p[21];
    // What is left after the fixed part, the name and the data CRC. With a 5-byte name, a size
    // byte of 27 gives 29 - 5 - 24 = 0, so there is a CRC and nothing more. A size byte of 25
    // gives -2, the form without a CRC, and one of 39 gives 12, the length tested for the Unix
    // fields.
    const int64_t extension = static_cast<int64_t>(lha->header_size) - static_cast<int64_t>(n) - 24;
    if (extension != -2 && (n > 221 || extension < 0))
        return invalid_header(a);
    // The name and what follows it may lie beyond the first look, so the whole header is brought
    // into view before it is read.
    p = peek(a, lha->header_size);
    if (p == nullptr)
        return truncated_header(a);
    read_base_fields(lha, p, true);
    lha->dos_attr = p[19];
    if (!copy_name(&lha->filename, p + 22, n))
        return fail(a, ENOMEM, "No memory");
    // Without the CRC the flag stays clear, and finish_data then skips the comparison.
    if (extension >= 0) {
        lha->crc = load_le16(p + 22 + n);
        lha->setflag |= data_crc_set;
    }
    // The last field read here ends at n + 36, which is exactly the header size when the extension
    // is 12.
    if (extension == 12 && p[n + 24] == 'U') {
        set_seconds(&lha->mtime, load_le32(p + n + 26));
        lha->mode = load_le16(p + n + 30);
        lha->uid = load_le16(p + n + 32);
        lha->gid = load_le16(p + n + 34);
        lha->setflag |= unix_mode_set;
    }
    // The sum leaves out the size byte and the sum itself. The fields have been copied by now, but
    // a mismatch stops the member before they reach the entry.
    if (byte_sum(p + 2, lha->header_size - 2) != p[1])
        return fail(a, AR_ERRNO_MISC, "LHa header sum error");
    return consume(a, static_cast<int64_t>(lha->header_size));
}

int read_level1(archive_read *a, lha_reader_state *lha)
{
    const unsigned char *p = peek(a, level1_fixed);
    if (p == nullptr)
        return truncated_header(a);
    lha->header_size = size_t{p[0]} + 2;
    const size_t n = p[21];
    // Guarantees that the data CRC after the name, and the first extended size after that, lie
    // inside the header.
    if (n > 230 || lha->header_size < n + level1_fixed)
        return invalid_header(a);
    p = peek(a, lha->header_size);
    if (p == nullptr)
        return truncated_header(a);
    // 0xFF is the directory separator of the extended headers and is not accepted in this name.
    if (std::memchr(p + 22, 0xFF, n) != nullptr)
        return invalid_header(a);
    read_base_fields(lha, p, true);
    lha->dos_attr = p[19];
    if (!copy_name(&lha->filename, p + 22, n))
        return fail(a, ENOMEM, "No memory");
    lha->crc = load_le16(p + 22 + n);
    lha->setflag |= data_crc_set;
    // Computed while the bytes are still in view, though a mismatch is not reported until the
    // extended headers have been read.
    const bool sum_ok = byte_sum(p + 2, lha->header_size - 2) == p[1];
    // The last two bytes are the size of the first extended header, so they are left for
    // read_extended_headers.
    if (consume(a, static_cast<int64_t>(lha->header_size) - 2) != AR_OK)
        return AR_FATAL;
    size_t total = 0;
    // At this level the packed size includes the extended headers, so it limits them. The 2 stands
    // for the first size field, which belongs to the base header. No CRC is kept here.
    if (read_extended_headers(a, lha, 2, nullptr, static_cast<size_t>(lha->compsize) + 2, &total) != AR_OK)
        return AR_FATAL;
    // With a stored size of 1000 and 32 bytes consumed above, 1000 - 32 + 2 = 970 bytes of data
    // remain.
    lha->compsize = lha->compsize - static_cast<int64_t>(total) + 2;
    if (lha->compsize < 0)
        return invalid_header(a);
    if (!sum_ok)
        return fail(a, AR_ERRNO_MISC, "LHa header sum error");
    return AR_OK;
}

// Levels 2 and 3: the fixed part (already checked), the extended headers,
// padding up to the header size, and the header CRC over all of it.
int read_crc_checked_headers(archive_read *a, lha_reader_state *lha, const unsigned char *p, size_t fixed,
                             size_t width)
{
    read_base_fields(lha, p, false);
    lha->crc = load_le16(p + 21);
    lha->setflag |= data_crc_set;
    // The header CRC starts at the very first byte. It has to be taken, like the fields above,
    // before the fixed part is consumed.
    uint16_t crc = crc16(0, p, fixed);
    if (consume(a, static_cast<int64_t>(fixed)) != AR_OK)
        return AR_FATAL;
    size_t total = 0;
    // Both callers have checked that header_size is at least fixed, so the difference cannot wrap.
    if (read_extended_headers(a, lha, width, &crc, lha->header_size - fixed, &total) != AR_OK)
        return AR_FATAL;
    // The extended headers stayed within that limit, so this is zero or more. A size of 60 with 24
    // fixed and 35 extended bytes leaves 1 byte, which counts in the CRC too.
    const size_t padding = lha->header_size - fixed - total;
    if (padding > 0) {
        p = peek(a, padding);
        if (p == nullptr)
            return truncated_header(a);
        crc = crc16(crc, p, padding);
        if (consume(a, static_cast<int64_t>(padding)) != AR_OK)
            return AR_FATAL;
    }
    // Some writers carry no header CRC: nothing to check then.
    if (lha->header_crc_present && crc != lha->header_crc)
        return fail(a, AR_ERRNO_FILE_FORMAT, "LHa header CRC error");
    return AR_OK;
}

int read_level2(archive_read *a, lha_reader_state *lha)
{
    const unsigned char *p = peek(a, level2_fixed);
    if (p == nullptr)
        return truncated_header(a);
    lha->header_size = load_le16(p);
    // The header size counts from its own first byte, so it cannot be smaller than the fixed part.
    if (lha->header_size < level2_fixed)
        return fail(a, AR_ERRNO_FILE_FORMAT, "Invalid LHa header size");
    return read_crc_checked_headers(a, lha, p, level2_fixed, 2);
}

int read_level3(archive_read *a, lha_reader_state *lha)
{
    const unsigned char *p = peek(a, level3_fixed);
    if (p == nullptr)
        return truncated_header(a);
    lha->header_size = load_le32(p + 24);
    // The first field must announce size fields of 4 bytes. The smallest header is 28 fixed bytes
    // plus the closing 4-byte size, which makes 32.
    if (load_le16(p) != 4 || lha->header_size < 32)
        return invalid_header(a);
    if (lha->header_size > level3_max_header)
        return fail(a, AR_ERRNO_FILE_FORMAT, "LHa header size too large");
    return read_crc_checked_headers(a, lha, p, level3_fixed, 4);
}

// Clears what the previous member left behind. It reads the method from p, so it has to run before
// a level reader consumes the header.
void reset_member(lha_reader_state *lha, const unsigned char *p)
{
    std::memcpy(lha->method, p + 3, 3);
    lha->directory = std::memcmp(lha->method, "lhd", 3) == 0;
    // lh0 and lz4 are stored data. A directory counts as compressed here, but its end_of_entry
    // flag keeps it away from the decoder.
    lha->entry_is_compressed = std::memcmp(lha->method, "lh0", 3) != 0 && std::memcmp(lha->method, "lz4", 3) != 0;
    // Defaults for members whose headers carry no Unix mode; the file type is added in
    // lha_read_header.
    lha->mode = lha->directory ? 0777 : 0666;
    lha->birthtime = lha->mtime = lha->atime = unix_time{};
    lha->compsize = lha->origsize = 0;
    lha->uid = lha->gid = 0;
    archive_string_empty(&lha->uname);
    archive_string_empty(&lha->gname);
    archive_string_empty(&lha->dirname);
    archive_string_empty(&lha->filename);
    lha->header_crc = lha->crc = 0;
    lha->header_crc_present = false;
    lha->dos_attr = 0;
    lha->setflag = 0;
    lha->sconv_dir = lha->sconv_fname = lha->opt_sconv;
}

// dirname + filename, each in its own character set, as wide text.
int convert_path(archive_read *a, lha_reader_state *lha)
{
    archive_string_empty(&lha->path);
    // The two parts may use different character sets, so they are converted one by one and joined
    // as wide text. The directory already ends in a separator.
    const struct {
        const archive_string &name;
        charset_conversion *sc;
    } parts[] = {{lha->dirname, lha->sconv_dir}, {lha->filename, lha->sconv_fname}};
    for (const auto &part : parts) {
        if (part.name.length == 0)
            continue;
        if (wide_append_from_codepage(&lha->path, part.name.s, part.name.length, part.sc) != 0) {
            // errno separates a lack of memory from bytes that do not exist in the character set.
            if (errno == ENOMEM)
                return fail(a, ENOMEM, "No memory");
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Pathname cannot be converted from %s to Unicode",
                              charset_conversion_name(part.sc));
            return AR_FATAL;
        }
    }
    return AR_OK;
}

void backslashes_to_slashes(archive_wstring *text)
{
    for (size_t i = 0; i < text->length; ++i) {
        if (text->s[i] == '\\')
            text->s[i] = '/';
    }
}

// Splits "path|target" of a symbolic link; false when there is no '|'.
bool split_symlink(lha_reader_state *lha)
{
    archive_string_empty(&lha->link);
    for (size_t i = 0; i < lha->path.length; ++i) {
        // The first '|' divides: "bin/sh|dash" gives the path "bin/sh" and the target "dash".
        if (lha->path.s[i] == '|') {
            archive_string_append(&lha->link, lha->path.s + i + 1, lha->path.length - i - 1);
            lha->path.length = i;
            lha->path.s[i] = 0;
            return lha->link.s != nullptr;
        }
    }
    return false;
}

void fill_entry(lha_reader_state *lha, archive_entry *entry, bool symlink)
{
    // The string has no buffer if no name was ever appended to it, so an empty text stands in.
    archive_entry_copy_pathname_w(entry, lha->path.s != nullptr ? lha->path.s : W16(""));
    if (symlink)
        archive_entry_copy_symlink_w(entry, lha->link.s);
    archive_entry_set_mode(entry, lha->mode);
    archive_entry_set_uid(entry, lha->uid);
    archive_entry_set_gid(entry, lha->gid);
    if (lha->uname.length > 0)
        archive_entry_copy_uname(entry, lha->uname.s);
    if (lha->gname.length > 0)
        archive_entry_copy_gname(entry, lha->gname.s);
    // The archive has no separate change time, so the birth time serves for both.
    if (lha->setflag & birth_time_set) {
        archive_entry_set_birthtime(entry, lha->birthtime.seconds, lha->birthtime.nanoseconds);
        archive_entry_set_ctime(entry, lha->birthtime.seconds, lha->birthtime.nanoseconds);
    } else {
        // Clears the times explicitly, so that a reused entry does not keep those of an earlier
        // member.
        archive_entry_unset_birthtime(entry);
        archive_entry_unset_ctime(entry);
    }
    archive_entry_set_mtime(entry, lha->mtime.seconds, lha->mtime.nanoseconds);
    if (lha->setflag & access_time_set)
        archive_entry_set_atime(entry, lha->atime.seconds, lha->atime.nanoseconds);
    else
        archive_entry_unset_atime(entry);
    if (lha->directory || symlink)
        archive_entry_unset_size(entry);
    else
        archive_entry_set_size(entry, lha->origsize);
}

int lha_read_header(archive_read *a, archive_entry *entry)
{
    lha_reader_state *lha = state_of(a);
    a->archive_format = AR_FORMAT_LHA;
    if (a->archive_format_name == nullptr)
        a->archive_format_name = "lha";
    lha->entry_unconsumed = 0;
    lha->end_of_entry = lha->end_of_entry_cleanup = false;

    const unsigned char *p = peek(a, header_test_size);
    if (p == nullptr) {
        // Fewer than 22 bytes are left. No byte at all, or a zero byte, is a proper end; anything
        // else is a header cut short.
        const unsigned char *next = peek(a, 1);
        if (next == nullptr || next[0] == 0)
            return AR_EOF;
        return truncated_header(a);
    }
    // Tried before the first header alone. Later on, bytes starting with "MZ" fail header_test and
    // are reported as a bad file.
    if (!lha->found_first_header && p[0] == 'M' && p[1] == 'Z') {
        if (skip_sfx_stub(a) != AR_OK)
            return AR_FATAL;
        p = peek(a, header_test_size);
        if (p == nullptr)
            return truncated_header(a);
    }
    if (p[0] == 0)
        return AR_EOF;
    if (header_test(p) != 0)
        return fail(a, AR_ERRNO_FILE_FORMAT, "Bad LHa file");
    lha->found_first_header = true;
    reset_member(lha, p);
    lha->level = p[20];

    int r;
    switch (lha->level) {
    case 0: r = read_level0(a, lha); break;
    case 1: r = read_level1(a, lha); break;
    case 2: r = read_level2(a, lha); break;
    case 3: r = read_level3(a, lha); break;
    default:
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Unsupported LHa header level %d", static_cast<int8_t>(p[20]));
        return AR_FATAL;
    }
    if (r < AR_WARN)
        return r;

    // A member without a file name passes as a directory if it is stored as lh0 and has a
    // directory name.
    if (!lha->directory && lha->filename.length == 0) {
        if (std::memcmp(lha->method, "lh0", 3) != 0 || lha->dirname.length == 0)
            return truncated_header(a);
        lha->directory = true;
    }
    // The data is known before anything below can fail, so that a skip
    // still lands on the next header.
    lha->entry_bytes_remaining = lha->compsize;
    if (lha->entry_bytes_remaining < 0)
        return fail(a, AR_ERRNO_FILE_FORMAT, "Invalid LHa entry size");
    lha->entry_offset = 0;
    lha->entry_crc_calculated = 0;
    lha->decoder_started = false;
    // Directories and empty members go straight to finish_data on the first read.
    lha->end_of_entry = lha->directory || lha->compsize == 0;

    if (convert_path(a, lha) != AR_OK)
        return AR_FATAL;
    const bool symlink = (lha->mode & AE_IFMT) == AE_IFLNK;
    if (symlink) {
        if (!split_symlink(lha))
            return fail(a, AR_ERRNO_FILE_FORMAT, "Unknown symlink-name", AR_FAILED);
    } else {
        // Keeps the permission bits and replaces whatever type the header claimed with the one
        // found here.
        lha->mode = (lha->mode & 07777) | (lha->directory ? AE_IFDIR : AE_IFREG);
    }
    // The DOS flag counts where no Unix mode was given: the default 0666 becomes 0444.
    if (!(lha->setflag & unix_mode_set) && (lha->dos_attr & dos_read_only))
        lha->mode &= ~0222u;
    // Done on wide text, after conversion, because in some character sets a backslash byte can be
    // half of a character.
    if (lha->level == 0) {
        backslashes_to_slashes(&lha->path);
        backslashes_to_slashes(&lha->link);
    }
    fill_entry(lha, entry, symlink);

    // Gives for example "lha -lh5-".
    std::snprintf(lha->format_name, sizeof lha->format_name, "lha -%c%c%c-", lha->method[0], lha->method[1],
                  lha->method[2]);
    a->archive_format_name = lha->format_name;
    return r;
}

// Ends the member's data: consumes what is left of it and, once, compares
// the CRCs.
int finish_data(archive_read *a, lha_reader_state *lha, const void **block, size_t *size, int64_t *offset)
{
    *block = nullptr;
    *size = 0;
    *offset = lha->entry_offset;
    if (lha->end_of_entry_cleanup)
        return AR_EOF;
    // Set before the CRC is compared, so a mismatch is reported once and the next call returns the
    // end.
    lha->end_of_entry_cleanup = true;
    // Covers packed bytes the decoder left over. Callers have already consumed entry_unconsumed,
    // so the input ends up at the next header.
    const int64_t rest = lha->entry_bytes_remaining;
    lha->entry_bytes_remaining = 0;
    if (consume(a, rest) != AR_OK)
        return AR_FATAL;
    if ((lha->setflag & data_crc_set) && lha->crc != lha->entry_crc_calculated)
        return fail(a, AR_ERRNO_MISC, "LHa data CRC error", AR_WARN);
    return AR_EOF;
}

// Stored and decoded data both leave through here, so the CRC and the offset follow the unpacked
// bytes in order.
int hand_out(lha_reader_state *lha, const void *data, size_t n, const void **block, size_t *size, int64_t *offset)
{
    lha->entry_crc_calculated = crc16(lha->entry_crc_calculated, data, n);
    *block = data;
    *size = n;
    *offset = lha->entry_offset;
    lha->entry_offset += static_cast<int64_t>(n);
    return AR_OK;
}

int read_stored(archive_read *a, lha_reader_state *lha, const void **block, size_t *size, int64_t *offset)
{
    ar_ssize_t avail = 0;
    const void *p = __archive_read_peek(a, 1, &avail);
    // The member still expects data, so the end of input at this point is an error.
    if (p == nullptr)
        return avail < 0 ? AR_FATAL : fail(a, AR_ERRNO_FILE_FORMAT, "Truncated LHa file data");
    // The look-ahead may reach into the next member, so the piece is cut at the end of this one.
    const int64_t n = std::min<int64_t>(avail, lha->entry_bytes_remaining);
    // The caller gets a pointer into the input buffer, so these bytes are not consumed until the
    // next call.
    lha->entry_unconsumed = n;
    lha->entry_bytes_remaining -= n;
    if (lha->entry_bytes_remaining == 0)
        lha->end_of_entry = true;
    return hand_out(lha, p, static_cast<size_t>(n), block, size, offset);
}

int start_decoder(archive_read *a, lha_reader_state *lha)
{
    // Allocated for the first compressed member and reused for later ones, with init preparing it
    // for the method and size of the current one.
    if (lha->decoder == nullptr) {
        lha->decoder.reset(new (std::nothrow) lzh_decoder);
        if (lha->decoder == nullptr)
            return fail(a, ENOMEM, "Couldn't allocate memory for lzh decompression");
    }
    switch (lha->decoder->init(lha->method, lha->origsize)) {
    case lzh_decoder::init_result::ok:
        lha->decoder_started = true;
        return AR_OK;
    case lzh_decoder::init_result::no_memory:
        return fail(a, ENOMEM, "Couldn't allocate memory for lzh decompression");
    case lzh_decoder::init_result::unsupported:
        break;
    }
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Unsupported lzh compression method -%c%c%c-", lha->method[0],
                      lha->method[1], lha->method[2]);
    // An unsupported method costs just this member: its data is consumed and it is marked as
    // finished. The caller gets a warning and can go on to the next header.
    const int64_t rest = lha->entry_bytes_remaining;
    lha->entry_bytes_remaining = 0;
    lha->end_of_entry = lha->end_of_entry_cleanup = true;
    return consume(a, rest) != AR_OK ? AR_FATAL : AR_WARN;
}

int read_compressed(archive_read *a, lha_reader_state *lha, const void **block, size_t *size, int64_t *offset)
{
    if (!lha->decoder_started) {
        const int r = start_decoder(a, lha);
        if (r != AR_OK)
            return r;
    }
    // Goes round until there is output, the end of the member, or an error, because a piece of
    // input may yield nothing yet.
    for (;;) {
        const unsigned char *in = nullptr;
        size_t n = 0;
        // Once the packed bytes are used up the decoder is called without input, so it can still
        // deliver what it holds.
        if (lha->entry_bytes_remaining > 0) {
            ar_ssize_t avail = 0;
            in = static_cast<const unsigned char *>(__archive_read_peek(a, 1, &avail));
            if (in == nullptr)
                return avail < 0 ? AR_FATAL : fail(a, AR_ERRNO_FILE_FORMAT, "Truncated LHa file body");
            n = static_cast<size_t>(std::min<int64_t>({avail, lha->entry_bytes_remaining, INT32_MAX}));
        }
        // Tells the decoder that no input follows this piece; it is true as well when n and the
        // rest are both 0.
        const bool last = static_cast<int64_t>(n) == lha->entry_bytes_remaining;
        const lzh_decoder::result r = lha->decoder->decode(in, n, last);
        // The decoder may take less than it was offered; the remainder is looked at again in the
        // next round.
        lha->entry_unconsumed = static_cast<int64_t>(r.used);
        lha->entry_bytes_remaining -= static_cast<int64_t>(r.used);
        if (r.state == lzh_decoder::status::error)
            return fail(a, AR_ERRNO_MISC, "Bad lzh data", AR_FAILED);
        // The end can come together with output. That output is handed out first, and the next
        // call goes to finish_data.
        if (r.state == lzh_decoder::status::end)
            lha->end_of_entry = true;
        if (r.out_size > 0)
            return hand_out(lha, r.out, r.out_size, block, size, offset);
        // Without output there is no block for the caller to hold, so the used bytes can be
        // consumed at once.
        if (consume(a, lha->entry_unconsumed) != AR_OK)
            return AR_FATAL;
        lha->entry_unconsumed = 0;
        if (lha->end_of_entry)
            return finish_data(a, lha, block, size, offset);
    }
}

int lha_read_data(archive_read *a, const void **block, size_t *size, int64_t *offset)
{
    lha_reader_state *lha = state_of(a);
    // The caller is done with the previous block once it asks for more, so its bytes are consumed
    // now. This must come before any new look-ahead, which would otherwise see them again.
    if (lha->entry_unconsumed > 0) {
        const int64_t n = lha->entry_unconsumed;
        lha->entry_unconsumed = 0;
        if (consume(a, n) != AR_OK)
            return AR_FATAL;
    }
    if (lha->end_of_entry)
        return finish_data(a, lha, block, size, offset);
    if (!lha->entry_is_compressed)
        return read_stored(a, lha, block, size, offset);
    return read_compressed(a, lha, block, size, offset);
}

int lha_read_data_skip(archive_read *a)
{
    lha_reader_state *lha = state_of(a);
    // If 400 of 1000 packed bytes were used in the last call, 400 are unconsumed and 600 remain,
    // so 1000 are skipped to reach the next header.
    const int64_t n = lha->entry_unconsumed + lha->entry_bytes_remaining;
    lha->entry_unconsumed = 0;
    lha->entry_bytes_remaining = 0;
    // A later read then reports the end without comparing a CRC that covers just part of the data.
    lha->end_of_entry = lha->end_of_entry_cleanup = true;
    return consume(a, n);
}

int lha_cleanup(archive_read *a)
{
    // The handle's format name may point into this state, so it must not be used after this.
    delete state_of(a);
    a->format->data = nullptr;
    return AR_OK;
}

}  // namespace

int archive_read_support_format_lha(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_format_lha") != AR_OK)
        return AR_FATAL;
    // Allocated before registration, because the format entry carries the pointer that the
    // callbacks get back through state_of.
    auto *lha = new (std::nothrow) lha_reader_state{};
    if (lha == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate lha data");
        return AR_FATAL;
    }
    const int r = __archive_read_register_format(as_read(handle), {
                                                                      .data = lha,
                                                                      .name = "lha",
                                                                      .bid = lha_bid,
                                                                      .options = lha_options,
                                                                      .read_header = lha_read_header,
                                                                      .read_data = lha_read_data,
                                                                      .read_data_skip = lha_read_data_skip,
                                                                      .cleanup = lha_cleanup,
                                                                  });
    // After a successful registration lha_cleanup deletes the state; after a failed one it is
    // still owned here.
    if (r != AR_OK)
        delete lha;
    return r;
}
