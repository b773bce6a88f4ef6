// The RAR reader: the marker (also behind a program stub), the main header,
// file headers with their names and times, stored data across volumes,
// seeking in stored files and skipping. Compressed data is decoded by
// rar_read_lzss.cpp.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "core/byte_order.h"
#include "core/charset.h"
#include "core/crc32.h"
#include "core/entry.h"
#include "formats/rar_read.h"
#include "tessarolin/entry.h"
#include "tessarolin/write.h"

namespace {

// The marker has the form of a block header itself: byte 2 is the type 0x72 and bytes 5 and 6 give
// a size of 7. The block loop can therefore treat it as one more block.
constexpr unsigned char marker[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr int rar_bid_value = 30;
// rar_bid starts looking behind a program stub at this offset, while skip_program_stub searches
// from the beginning of the input.
constexpr size_t sfx_bid_start = 0x10000;
constexpr size_t sfx_limit = 0x80000;
// A multiple of 16, like the halves it is cut to near the end of the input, so the 16-byte steps
// stay aligned from one window to the next.
constexpr size_t sfx_window = 4096;

// read_blocks refuses types outside 0x72 to 0x7B. Those in the range without a name here are
// skipped by skip_block.
enum : uint8_t {
    block_marker = 0x72,
    block_main = 0x73,
    block_file = 0x74,
    block_subblock = 0x7A,
    block_end = 0x7B,
};

constexpr uint16_t main_volume = 0x0001;
constexpr uint16_t main_comment = 0x0002;
constexpr uint16_t main_encrypted_headers = 0x0080;
constexpr uint16_t main_encryption_version = 0x0200;
// Says that a 32-bit data size follows the base header, at byte 7.
constexpr uint16_t block_has_data = 0x8000;

constexpr uint16_t file_split_before = 0x0001;
constexpr uint16_t file_split_after = 0x0002;
constexpr uint16_t file_encrypted = 0x0004;
constexpr uint16_t file_comment = 0x0008;
constexpr uint16_t file_solid = 0x0010;
constexpr uint16_t file_large = 0x0100;
constexpr uint16_t file_unicode = 0x0200;
constexpr uint16_t file_salt = 0x0400;
constexpr uint16_t file_ext_time = 0x1000;

// The start common to all blocks: CRC (2 bytes), type (1), flags (2) and header size (2), the
// numbers with their low byte first.
constexpr size_t base_size = 7;
constexpr size_t main_size = 13;
// Includes the 7 base bytes, so 25 fixed bytes are left once those are consumed.
constexpr size_t file_fixed_size = 32;
constexpr size_t consume_piece = 32768;
constexpr int64_t max_link_size = 0x100000;

const unsigned char *peek(archive_read *a, size_t n, ar_ssize_t *avail = nullptr)
{
    return static_cast<const unsigned char *>(__archive_read_peek(a, n, avail));
}

int64_t input_position(archive_read *a) { return a->filter->position; }

// Reads four bytes; both callers have peeked at least base_size.
bool is_program_stub(const unsigned char *p)
{
    return (p[0] == 0x4D && p[1] == 0x5A) || (p[0] == 0x7F && p[1] == 'E' && p[2] == 'L' && p[3] == 'F');
}

// Headers store only the low half of the CRC-32.
uint16_t header_crc16(uint32_t crc) { return static_cast<uint16_t>(crc & 0xFFFF); }

int rar_bid(archive_read *a, int best_bid)
{
    // Another format has already bid higher, so there is no need to look at the input.
    if (best_bid > rar_bid_value)
        return -1;
    const unsigned char *p = peek(a, base_size);
    if (p == nullptr)
        return -1;
    if (std::memcmp(p, marker, sizeof marker) == 0)
        return rar_bid_value;
    if (!is_program_stub(p))
        return 0;
    ar_ssize_t avail = 0;
    // Asks for the whole search range first. On a shorter input that fails but reports how much
    // there is, and the second peek takes just that.
    p = peek(a, sfx_limit + sizeof marker, &avail);
    if (p == nullptr && avail > 0)
        p = peek(a, static_cast<size_t>(avail), &avail);
    if (p == nullptr)
        return 0;
    const size_t size = static_cast<size_t>(avail);
    // Only 16-byte steps are tried, and the size test keeps the last comparison within the peeked
    // bytes.
    for (size_t at = sfx_bid_start; at < sfx_limit && at + sizeof marker <= size; at += 16) {
        if (std::memcmp(p + at, marker, sizeof marker) == 0)
            return rar_bid_value;
    }
    return 0;
}

// An unknown key gives AR_WARN without an error message. A missing or empty character set is
// refused with AR_FAILED.
int rar_options(archive_read *a, const char *key, const char *value)
{
    rar_reader_state *rar = rar_state_of(a);
    if (std::strcmp(key, "hdrcharset") != 0)
        return AR_WARN;
    if (value == nullptr || value[0] == '\0') {
        archive_set_error(a, AR_ERRNO_MISC, "rar: hdrcharset option needs a character-set name");
        return AR_FAILED;
    }
    rar->opt_sconv = charset_conversion_from(a, value, 0);
    return rar->opt_sconv != nullptr ? AR_OK : AR_FATAL;
}

// Consumes a program stub up to the marker, looking at 16-byte steps.
int skip_program_stub(archive_read *a)
{
    size_t window = sfx_window;
    size_t passed = 0;
    while (passed < sfx_limit) {
        ar_ssize_t avail = 0;
        const unsigned char *p = peek(a, window, &avail);
        // Close to the end of the input a full window is not available, so it is halved: 4096,
        // 2048 and so on down to 128, below which the search gives up.
        if (p == nullptr) {
            if (avail < 64)
                break;
            window >>= 1;
            if (window < 128)
                break;
            continue;
        }
        // Window and step are multiples of 16 and the marker has 7 bytes, so a marker at a step
        // cannot straddle two windows.
        for (size_t at = 0; at + sizeof marker <= window; at += 16) {
            // Discards just the bytes before the marker, which stays in the input for read_blocks
            // to check.
            if (std::memcmp(p + at, marker, sizeof marker) == 0)
                return __archive_read_discard(a, static_cast<int64_t>(at)) < 0 ? AR_FATAL : AR_OK;
        }
        if (__archive_read_discard(a, static_cast<int64_t>(window)) < 0)
            return AR_FATAL;
        passed += window;
    }
    return rar_fail(a, "Couldn't find out RAR header", AR_FATAL);
}

int read_main_header(archive_read *a, rar_reader_state *rar, archive_entry *entry, const unsigned char *p)
{
    const size_t size = load_le16(p + 5);
    if (size < main_size)
        return rar_fail(a, "Invalid header size", AR_FATAL);
    // The pointer is replaced because a larger peek may move the data to another buffer.
    if ((p = peek(a, size)) == nullptr)
        return rar_fail(a, "Invalid header size", AR_FATAL);
    rar->main_flags = load_le16(p + 3);
    // With this flag the header has one more byte.
    if ((rar->main_flags & main_encryption_version) != 0 && size < main_size + 1)
        return rar_fail(a, "Invalid header size", AR_FATAL);
    // The blocks that follow cannot be read without decryption, so the encryption is recorded on
    // the entry and the reader before giving up.
    if (rar->main_flags & main_encrypted_headers) {
        archive_entry_set_is_metadata_encrypted(entry, 1);
        archive_entry_set_is_data_encrypted(entry, 1);
        rar->encryption_status = 1;
        return rar_fail(a, "RAR encryption support unavailable", AR_FATAL);
    }
    // An archive comment inside the header is left out of the CRC by the
    // older versions.
    const uint16_t stored = load_le16(p);
    // The CRC covers the header from the type byte on, leaving out its own two bytes. If that
    // fails and a comment is present, the fixed part alone may match.
    if (header_crc16(checksum_crc32(0, p + 2, size - 2)) != stored &&
        ((rar->main_flags & main_comment) == 0 || header_crc16(checksum_crc32(0, p + 2, main_size - 2)) != stored))
        return rar_fail(a, "Header CRC error", AR_FATAL);
    return __archive_read_discard(a, static_cast<int64_t>(size)) < 0 ? AR_FATAL : AR_OK;
}

// A block of another type: consumed with its data while its CRC is checked
// (which covers either the header alone or the header and its data).
int skip_block(archive_read *a, const unsigned char *p, bool *end_of_archive)
{
    // The fields are copied out first, since the peeks and discards below make `p` invalid.
    const uint8_t type = p[2];
    const uint16_t flags = load_le16(p + 3);
    const uint16_t stored = load_le16(p);
    const size_t size = load_le16(p + 5);
    if (size < base_size)
        return rar_fail(a, "Invalid header size too small", AR_FATAL);
    // The data size takes bytes 7 to 10, so such a header has at least 11 bytes.
    if ((flags & block_has_data) != 0 && size <= 10)
        return rar_fail(a, "Invalid header size too small", AR_FATAL);
    if ((p = peek(a, size)) == nullptr)
        return rar_fail(a, "Bad RAR file", AR_FATAL);
    uint64_t data_size = (flags & block_has_data) ? load_le32(p + 7) : 0;
    uint32_t crc = checksum_crc32(0, p + 2, size - 2);
    // Remembered here because the running CRC goes on over the data; the block passes if either
    // value matches.
    const bool header_matches = header_crc16(crc) == stored;
    if (__archive_read_discard(a, static_cast<int64_t>(size)) < 0)
        return AR_FATAL;
    while (data_size > 0) {
        // Data is consumed in pieces of at most 32768 bytes, so a large block needs no large peek.
        const size_t piece = data_size < consume_piece ? static_cast<size_t>(data_size) : consume_piece;
        if ((p = peek(a, piece)) == nullptr)
            return rar_fail(a, "Bad RAR file", AR_FATAL);
        crc = checksum_crc32(crc, p, piece);
        if (__archive_read_discard(a, static_cast<int64_t>(piece)) < 0)
            return AR_FATAL;
        data_size -= piece;
    }
    if (!header_matches && header_crc16(crc) != stored)
        return rar_fail(a, "Header CRC error", AR_FATAL);
    *end_of_archive = type == block_end;
    return AR_OK;
}

// The character set from the options wins. Otherwise the default is looked up once, and a flag
// records this because the pointer alone could not tell a null result from a lookup not yet made.
charset_conversion *default_conversion(archive_read *a, rar_reader_state *rar)
{
    if (rar->opt_sconv != nullptr)
        return rar->opt_sconv;
    if (!rar->default_conversion_set) {
        rar->sconv_default = charset_conversion_default_read(a);
        rar->default_conversion_set = true;
    }
    return rar->sconv_default;
}

// The compact form of a Unicode name: the UTF-16BE bytes of the name, with a
// terminating zero unit. False when the output would pass its limit.
bool decode_compact_name(const unsigned char *name, size_t name_size, size_t zero, std::string *out)
{
    // The 8-bit name stands before the zero byte. Behind it come one shared high byte and then
    // groups of a flag byte with up to four items.
    const unsigned char *in = name + zero + 1;
    const size_t in_size = name_size - zero - 1;
    // The output may hold as many characters as the name field has bytes, which also bounds what
    // long runs can produce.
    const size_t limit = name_size;  // characters
    out->clear();
    if (in_size == 0)
        return true;
    const unsigned char high = in[0];
    size_t pos = 1;
    size_t chars = 0;
    unsigned flags = 0;
    int flag_bits = 0;
    auto put = [&](unsigned char hi, unsigned char lo) {
        if (chars >= limit)
            return false;
        out->push_back(static_cast<char>(hi));
        out->push_back(static_cast<char>(lo));
        ++chars;
        return true;
    };
    while (pos < in_size) {
        // Each flag byte holds four 2-bit modes, the top pair first: 0x1B stands for the modes 0,
        // 1, 2 and 3.
        if (flag_bits == 0) {
            flags = in[pos++];
            flag_bits = 8;
            if (pos >= in_size)
                break;
        }
        flag_bits -= 2;
        switch ((flags >> flag_bits) & 3) {
        // Mode 0 is a character below 0x100 in one byte; mode 1 adds the shared high byte.
        case 0:
            if (!put(0, in[pos++]))
                return false;
            break;
        case 1:
            if (!put(high, in[pos++]))
                return false;
            break;
        case 2:
            // Input that ends inside an item is not an error: the characters decoded so far are
            // the name.
            if (pos + 1 >= in_size)
                return true;
            // The unit is stored low byte first and goes out high byte first.
            if (!put(in[pos + 1], in[pos]))
                return false;
            pos += 2;
            break;
        default: {
            // Mode 3 copies a run from the 8-bit name at the current output position. 0x03 copies
            // 5 characters as they are; 0x83 also copies 5, but adds the next byte to each and
            // uses the shared high byte.
            const unsigned char length = in[pos++];
            unsigned char correction = 0;
            unsigned char hi = 0;
            if (length & 0x80) {
                if (pos >= in_size)
                    return true;
                correction = in[pos++];
                hi = high;
            }
            for (int n = (length & 0x7F) + 2; n > 0; --n) {
                // The index falls back to 0 at the limit so that nothing past the name is read;
                // put then refuses the character.
                if (!put(hi, static_cast<unsigned char>(correction + name[chars < limit ? chars : 0])))
                    return false;
            }
            break;
        }
        }
    }
    return true;
}

// The extended times after the name; false when they run past the header.
bool read_extended_times(rar_reader_state *rar, const unsigned char *p, size_t size)
{
    if (size < 2)
        return false;
    // Four bits for each time, with the modification time in the top group: 8 marks it as present,
    // 4 adds a second, and the low two bits count the fraction bytes.
    const uint16_t flags = load_le16(p);
    size_t at = 2;
    for (int field = 3; field >= 0; --field) {
        const unsigned mode = flags >> (field * 4) & 0xF;
        if ((mode & 8) == 0)
            continue;
        uint32_t dos = rar->dos_time;
        // The modification time refines the DOS time of the fixed header; the others bring their
        // own four bytes.
        if (field != 3) {
            // `at` never passes `size`, so the subtraction cannot wrap.
            if (size - at < 4)
                return false;
            dos = load_le32(p + at);
            at += 4;
        }
        const size_t count = mode & 3;
        if (size - at < count)
            return false;
        uint32_t fraction = 0;
        // Bytes enter at the top of a 24-bit number and push earlier ones down, so the last byte
        // read is the highest: 0x34, 0x12 gives 0x123400, and a lone 0x12 gives 0x120000.
        for (size_t i = 0; i < count; ++i)
            fraction = uint32_t{p[at + i]} << 16 | fraction >> 8;
        at += count;
        int64_t seconds = dos_time_to_unix(dos);
        // DOS times count in steps of two seconds, so the odd second comes from this bit.
        if (mode & 4)
            ++seconds;
        // The fraction counts 100-nanosecond units; 24 bits reach past a second.
        const int64_t nanoseconds = int64_t{fraction} * 100;
        // A fraction of 0xFFFFFF is 1677721500 nanoseconds, which becomes one more second and
        // 677721500 nanoseconds.
        const unix_time t{seconds + nanoseconds / 1000000000, static_cast<int32_t>(nanoseconds % 1000000000)};
        switch (field) {
        case 3: rar->mtime = t; break;
        case 2: rar->ctime = t; rar->has_ctime = true; break;
        case 1: rar->atime = t; rar->has_atime = true; break;
        default: break;  // archive time, not kept
        }
    }
    return true;
}

// The decoded path with each '\' made '/'.
void slash_decoded_separators(archive_entry *entry)
{
    const wchar16 *wide = archive_entry_pathname_w(entry);
    if (wide == nullptr)
        return;
    std::u16string path(reinterpret_cast<const char16_t *>(wide));
    if (path.find(u'\\') == std::u16string::npos)
        return;
    std::replace(path.begin(), path.end(), u'\\', u'/');
    archive_entry_copy_pathname_w(entry, reinterpret_cast<const wchar16 *>(path.c_str()));
}

// The name bytes with '\' turned into '/' (an ASCII name's; others are left
// to slash_decoded_separators), and the conversion they need.
int convert_name(archive_read *a, rar_reader_state *rar, const unsigned char *name, size_t size, std::string *out,
                 charset_conversion **sc)
{
    // Three forms are told apart: with the Unicode flag and bytes after a zero, the compact form;
    // with the flag and no zero, UTF-8; in other cases the bytes up to the zero in the default
    // character set.
    const void *zero = std::memchr(name, 0, size);
    if ((rar->file_flags & file_unicode) != 0 && zero != nullptr &&
        static_cast<const unsigned char *>(zero) + 1 < name + size) {
        const size_t at = static_cast<size_t>(static_cast<const unsigned char *>(zero) - name);
        if (!decode_compact_name(name, size, at, out))
            return rar_fail(a, "Invalid filename", AR_FATAL);
        out->append(2, '\0');
        // Whole 16-bit units are compared, because 0x5C may also be one half of another character.
        for (size_t i = 0; i + 1 < out->size(); i += 2) {
            if ((*out)[i] == 0 && (*out)[i + 1] == '\\')
                (*out)[i + 1] = '/';
        }
        // The conversion is created on first use and kept in the reader state for later names.
        if (rar->sconv_utf16be == nullptr && (rar->sconv_utf16be = charset_conversion_from(a, "UTF-16BE", 1)) == nullptr)
            return AR_FATAL;
        *sc = rar->sconv_utf16be;
        return AR_OK;
    }
    const size_t length = zero != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(zero) - name) : size;
    out->assign(reinterpret_cast<const char *>(name), length);
    // Beside multibyte text a '\' byte may be the second byte of a character
    // (code page 932 and the like): such a name has its separators turned
    // once it is decoded (slash_decoded_separators).
    if (std::none_of(out->begin(), out->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        std::replace(out->begin(), out->end(), '\\', '/');
    if ((rar->file_flags & file_unicode) != 0 && zero == nullptr) {
        if (rar->sconv_utf8 == nullptr && (rar->sconv_utf8 = charset_conversion_from(a, "UTF-8", 1)) == nullptr)
            return AR_FATAL;
        *sc = rar->sconv_utf8;
    } else {
        *sc = default_conversion(a, rar);
    }
    return AR_OK;
}

// Records where the packed data of this part lies in the input. It must run once the header has
// been discarded, when the input stands on the first data byte. The list lets rar_seek_data go
// back to earlier parts.
int start_part(archive_read *a, rar_reader_state *rar)
{
    rar_data_part part;
    part.start = input_position(a);
    // Tested by subtraction, since the sum itself could overflow.
    if (rar->packed_size > INT64_MAX - part.start)
        return rar_fail(a, "Unable to store offsets", AR_FATAL);
    part.end = part.start + rar->packed_size;
    rar->parts.push_back(part);
    rar->part = rar->parts.size() - 1;
    return AR_OK;
}

// The meaning of the attributes depends on the host. For 0 to 2 only the directory bit 0x10 counts
// and fixed permissions are used; for 3 to 5 the low 16 bits are the mode itself.
int set_mode(archive_read *a, rar_reader_state *rar)
{
    switch (rar->host) {
    case 0:
    case 1:
    case 2:
        rar->mode = (rar->attributes & 0x10) ? 040755 : 0100644;
        return AR_OK;
    case 3:
    case 4:
    case 5:
        rar->mode = rar->attributes & 0xFFFF;
        return AR_OK;
    default:
        return rar_fail(a, "Unknown file attributes from RAR file's host OS", AR_FATAL);
    }
}

// A symbolic link stores its target as the entry's data, so it is read and consumed here and the
// entry gets size 0.
int read_link_target(archive_read *a, rar_reader_state *rar, archive_entry *entry, charset_conversion *sc)
{
    archive_entry_set_size(entry, 0);
    const int64_t size = rar->packed_size;
    // Cleared so that a later skip does not discard the same bytes a second time.
    rar->bytes_remaining = 0;
    if (size > max_link_size)
        return rar_fail(a, "Unable to read link", AR_FATAL);
    const unsigned char *p = peek(a, static_cast<size_t>(size));
    if (p == nullptr)
        return rar_fail(a, "Failed to read link", AR_FATAL);
    int status = AR_OK;
    if (archive_entry_copy_symlink_converted(entry, reinterpret_cast<const char *>(p), static_cast<size_t>(size), sc) !=
        0) {
        if (errno == ENOMEM) {
            archive_set_error(a, ENOMEM, "Can't allocate memory for link");
            return AR_FATAL;
        }
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "link cannot be converted from %s to current locale",
                          charset_conversion_name(sc));
        status = AR_WARN;
    }
    // Discarded only after the conversion, which reads from the input buffer. A target that cannot
    // be converted is still consumed, so the next header is found.
    if (__archive_read_discard(a, size) < 0)
        return AR_FATAL;
    return status;
}

// A file header, or a sub-block (type 0x7A) which is skipped.
int read_file_header(archive_read *a, rar_reader_state *rar, archive_entry *entry, uint8_t type)
{
    const unsigned char *p = peek(a, base_size);
    if (p == nullptr)
        return rar_fail(a, "Failed to read next header", AR_FATAL);
    const uint16_t stored_crc = load_le16(p);
    const uint16_t flags = load_le16(p + 3);
    const size_t size = load_le16(p + 5);
    if (size < file_fixed_size)
        return rar_fail(a, "Invalid header size", AR_FATAL);
    // The CRC of the base header's last five bytes is taken before they are discarded, then
    // continued over the rest.
    const uint32_t base_crc = checksum_crc32(0, p + 2, base_size - 2);
    if (__archive_read_discard(a, base_size) < 0)
        return AR_FATAL;
    // Service sub-blocks carry the solid mark too; only files are refused.
    if (type == block_file && (flags & file_solid) != 0)
        return rar_fail(a, "RAR solid archive support unavailable", AR_FATAL);
    const size_t rest = size - base_size;
    if ((p = peek(a, rest)) == nullptr)
        return rar_fail(a, "Failed to read full header content", AR_FATAL);
    // The header has at least 32 bytes, so 25 are left here and the fixed fields can be read
    // before the CRC is known.
    const uint16_t name_size = load_le16(p + 19);
    const size_t large_extra = (flags & file_large) ? 8 : 0;
    // The older versions leave a file comment out of the CRC.
    if (header_crc16(checksum_crc32(base_crc, p, rest)) != stored_crc &&
        ((flags & file_comment) == 0 || file_fixed_size - base_size + large_extra + name_size > rest ||
         header_crc16(checksum_crc32(base_crc, p, file_fixed_size - base_size + large_extra + name_size)) != stored_crc))
        return rar_fail(a, "Header CRC error", AR_FATAL);

    rar->file_flags = flags;
    uint64_t packed = load_le32(p);
    uint64_t unpacked = load_le32(p + 4);
    rar->host = p[8];
    rar->file_crc = load_le32(p + 9);
    rar->dos_time = load_le32(p + 13);
    rar->method = p[18];
    rar->attributes = load_le32(p + 21);
    rar->has_ctime = rar->has_atime = false;
    rar->ctime = rar->atime = unix_time{};
    int status = AR_OK;
    // The header of an encrypted file is still returned, so it can be listed; reading its data is
    // refused in rar_read_data.
    if (flags & file_encrypted) {
        archive_entry_set_is_data_encrypted(entry, 1);
        rar->encryption_status = 1;
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "RAR encryption support unavailable");
    }
    size_t at = file_fixed_size - base_size;
    if (flags & file_large) {
        if (rest - at < 8)
            return rar_fail(a, "Invalid header size", AR_FATAL);
        // Large files keep the high halves of both sizes right after the fixed fields, which moves
        // the name 8 bytes on.
        packed |= uint64_t{load_le32(p + at)} << 32;
        unpacked |= uint64_t{load_le32(p + at + 4)} << 32;
        at += 8;
    }
    // From here on sizes are signed, so those above INT64_MAX are refused.
    if (packed > INT64_MAX || unpacked > INT64_MAX)
        return rar_fail(a, "Invalid sizes specified", AR_FATAL);
    rar->packed_size = static_cast<int64_t>(packed);
    rar->unpacked_size = static_cast<int64_t>(unpacked);
    rar->bytes_remaining = rar->packed_size;

    if (type == block_subblock) {
        // `rest` is smaller than `size`, so this test keeps the sum in the discard below from
        // overflowing.
        if (rar->packed_size > INT64_MAX - static_cast<int64_t>(size))
            return rar_fail(a, "Invalid RAR file: Overlarge extended header", AR_FATAL);
        if (__archive_read_discard(a, static_cast<int64_t>(rest) + rar->packed_size) < 0)
            return rar_fail(a, "Invalid RAR file: Cannot read extended header data", AR_FATAL);
        return AR_OK;
    }

    if (name_size > rest - at)
        return rar_fail(a, "Invalid filename size", AR_FATAL);
    const unsigned char *name = p + at;
    at += name_size;
    // A copy is needed because the name bytes go away with the discard, and it is compared with
    // the next header's name.
    const std::string raw_name(reinterpret_cast<const char *>(name), name_size);

    // The same name, marked as continued, goes on with the file of the
    // previous volume.
    const bool continues = (flags & file_split_before) != 0 && rar->has_previous_name && raw_name == rar->previous_name;
    if (continues) {
        // A continuation only adds a part. Offset, running CRC and decoder carry on, while
        // bytes_remaining and file_crc already hold this header's values, so the final check uses
        // the CRC of the last part read.
        if (__archive_read_discard(a, static_cast<int64_t>(rest)) < 0)
            return AR_FATAL;
        return start_part(a, rar);
    }
    // During a volume switch only a continuation of the current file is acceptable.
    if (rar->in_volume_switch)
        return rar_fail(a, "Mismatch of file parts split across multi-volume archive", AR_FATAL);

    std::string converted;
    charset_conversion *sc = nullptr;
    if (const int r = convert_name(a, rar, name, name_size, &converted, &sc); r != AR_OK)
        return r;
    rar->previous_name = raw_name;
    rar->has_previous_name = true;
    // The parts belong to one file, so the list starts again before start_part adds the first.
    rar->parts.clear();

    if (flags & file_salt) {
        if (rest - at < 8)
            return rar_fail(a, "Invalid header size", AR_FATAL);
        // The salt is not used, but the extended times begin behind it.
        at += 8;
    }
    // The two-second DOS time applies unless the extended times replace it.
    rar->mtime = unix_time{dos_time_to_unix(rar->dos_time), 0};
    if (flags & file_ext_time) {
        if (!read_extended_times(rar, p + at, rest - at))
            return rar_fail(a, "Invalid header size", AR_FATAL);
    }
    if (__archive_read_discard(a, static_cast<int64_t>(rest)) < 0)
        return AR_FATAL;
    if (start_part(a, rar) != AR_OK)
        return AR_FATAL;
    if (set_mode(a, rar) != AR_OK)
        return AR_FATAL;

    // The state of the previous file is dropped here. A continuation has returned earlier and does
    // not pass this point.
    rar->decoder.reset();
    rar->offset = 0;
    rar->seek_offset = 0;
    rar->crc = 0;
    rar->crc_checked = true;
    rar->bytes_unconsumed = 0;
    rar->end_of_entry = false;

    archive_entry_set_mtime(entry, rar->mtime.seconds, rar->mtime.nanoseconds);
    if (rar->has_ctime)
        archive_entry_set_ctime(entry, rar->ctime.seconds, rar->ctime.nanoseconds);
    if (rar->has_atime)
        archive_entry_set_atime(entry, rar->atime.seconds, rar->atime.nanoseconds);
    archive_entry_set_size(entry, rar->unpacked_size);
    archive_entry_set_mode(entry, rar->mode);
    if (archive_entry_copy_pathname_converted(entry, converted.data(), converted.size(), sc) != 0) {
        if (errno == ENOMEM) {
            archive_set_error(a, ENOMEM, "Can't allocate memory for Pathname");
            return AR_FATAL;
        }
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Pathname cannot be converted from %s to current locale",
                          charset_conversion_name(sc));
        status = AR_WARN;
        // The 8-bit name's bytes as they are.
        std::string bytes = raw_name.substr(0, raw_name.find('\0'));
        std::replace(bytes.begin(), bytes.end(), '\\', '/');
        archive_entry_copy_pathname_converted(entry, bytes.data(), bytes.size(), nullptr);
    } else {
        slash_decoded_separators(entry);
    }
    if ((rar->mode & AE_IFMT) == AE_IFLNK) {
        const int r = read_link_target(a, rar, entry, default_conversion(a, rar));
        if (r == AR_FATAL)
            return r;
        // Worse results have lower values, so the lower of the two is returned.
        if (r < status)
            status = r;
        // The link's data has already been read, so reading the entry ends at once.
        rar->end_of_entry = true;
    }
    // Without packed data only an empty file ends here; others fail reading.
    if (rar->bytes_remaining == 0 && rar->unpacked_size == 0 && (flags & file_split_after) == 0)
        rar->end_of_entry = true;
    return status;
}

// The block loop: up to the next file header (AR_OK or AR_WARN) or the end of
// the archive (AR_EOF).
int read_blocks(archive_read *a, archive_entry *entry)
{
    rar_reader_state *rar = rar_state_of(a);
    a->archive_format = AR_FORMAT_RAR;
    if (a->archive_format_name == nullptr)
        a->archive_format_name = "RAR";
    // A negative status means no header has been looked at yet; zero means that no encryption has
    // been seen so far.
    if (rar->encryption_status < 0)
        rar->encryption_status = 0;
    const unsigned char *p = peek(a, base_size);
    if (p == nullptr)
        return AR_EOF;
    // The search behind a program stub takes place once per archive. Marker blocks met later, as
    // at the start of a further volume, are handled in the loop.
    if (!rar->found_marker) {
        if (is_program_stub(p) && skip_program_stub(a) != AR_OK)
            return AR_FATAL;
        rar->found_marker = true;
    }
    for (;;) {
        ar_ssize_t avail = 0;
        if ((p = peek(a, base_size, &avail)) == nullptr) {
            // Older versions end some archives without an end block.
            if (avail == 0)
                return AR_EOF;
            return rar_fail(a, "Failed to read next header", AR_FATAL);
        }
        const uint8_t type = p[2];
        if (type < block_marker || type > block_end)
            return rar_fail(a, "Bad RAR file", AR_FATAL);
        switch (type) {
        case block_marker:
            if (std::memcmp(p, marker, sizeof marker) != 0)
                return rar_fail(a, "Invalid marker header", AR_FATAL);
            if (__archive_read_discard(a, base_size) < 0)
                return AR_FATAL;
            break;
        case block_main:
            if (read_main_header(a, rar, entry, p) != AR_OK)
                return AR_FATAL;
            break;
        case block_file:
            return read_file_header(a, rar, entry, type);
        case block_subblock: {
            const int r = read_file_header(a, rar, entry, type);
            // A skipped sub-block does not end the loop; the search for a file header goes on.
            if (r < AR_WARN)
                return r;
            break;
        }
        default: {
            bool end_of_archive = false;
            if (skip_block(a, p, &end_of_archive) != AR_OK)
                return AR_FATAL;
            if (end_of_archive)
                return AR_EOF;
            break;
        }
        }
    }
}

int rar_read_header(archive_read *a, archive_entry *entry)
{
    rar_reader_state *rar = rar_state_of(a);
    // Cleared so that a header with a new name is accepted as the next entry.
    rar->in_volume_switch = false;
    return read_blocks(a, entry);
}

// Both marks are needed: the archive is a volume set and the file's last header says that its data
// goes on.
bool continues_in_next_volume(const rar_reader_state *rar)
{
    return (rar->main_flags & main_volume) != 0 && (rar->file_flags & file_split_after) != 0;
}

// Reads up to the next continuation header of the current file, in this
// volume or the next one.
int next_volume(archive_read *a, rar_reader_state *rar)
{
    // While this is set, read_file_header refuses the header of any other file.
    rar->in_volume_switch = true;
    int r = read_blocks(a, a->entry);
    // The first call may stop at this volume's end block, and the second then goes on with the
    // blocks behind it. A second AR_EOF means that no continuation follows.
    if (r == AR_EOF)
        r = read_blocks(a, a->entry);
    rar->in_volume_switch = false;
    return r;
}

// Blocks are handed out as pointers into the input buffer, so their bytes are discarded only when
// the caller comes back to read, skip or seek.
int consume_handed_out(archive_read *a, rar_reader_state *rar)
{
    if (rar->bytes_unconsumed == 0)
        return AR_OK;
    const int64_t n = rar->bytes_unconsumed;
    // Cleared first, so the same bytes are not discarded twice if the discard fails.
    rar->bytes_unconsumed = 0;
    return __archive_read_discard(a, n) < 0 ? AR_FATAL : AR_OK;
}

int check_crc(archive_read *a, rar_reader_state *rar)
{
    // After a seek the running CRC does not cover the whole file, and the comparison is left out.
    if (rar->crc_checked && rar->crc != rar->file_crc)
        return rar_fail(a, "File CRC error", AR_FAILED);
    return AR_OK;
}

// Hands out stored bytes in place, as many as the input has ready. The CRC is checked when neither
// this part, a known later part nor another volume has more.
int read_data_stored(archive_read *a, const void **block, size_t *size, int64_t *offset)
{
    rar_reader_state *rar = rar_state_of(a);
    if (rar->bytes_remaining > 0 || rar->part + 1 < rar->parts.size() || continues_in_next_volume(rar)) {
        ar_ssize_t avail = 0;
        const unsigned char *p = rar_read_ahead(a, &avail);
        if (p == nullptr)
            return rar_fail(a, "Truncated RAR file data", AR_FAILED);
        *block = p;
        *size = static_cast<size_t>(avail);
        *offset = rar->offset;
        rar->offset += avail;
        rar->bytes_remaining -= avail;
        // Left in the input for now; consume_handed_out discards them on the next call.
        rar->bytes_unconsumed = avail;
        rar->crc = checksum_crc32(rar->crc, p, static_cast<size_t>(avail));
        return AR_OK;
    }
    *offset = rar->offset;
    if (const int r = check_crc(a, rar); r != AR_OK)
        return r;
    rar->end_of_entry = true;
    return AR_EOF;
}

int rar_read_data(archive_read *a, const void **block, size_t *size, int64_t *offset)
{
    rar_reader_state *rar = rar_state_of(a);
    *block = nullptr;
    *size = 0;
    *offset = rar->offset;
    if (rar->encryption_status < 0)
        rar->encryption_status = 0;
    // Must come before further input is used, because the previous block still stands at the front
    // of it.
    if (consume_handed_out(a, rar) != AR_OK)
        return AR_FATAL;
    // A seek to the end or past it makes reads end here, without a CRC check.
    if (rar->end_of_entry || rar->seek_offset >= rar->unpacked_size)
        return AR_EOF;
    if (rar->file_flags & file_encrypted)
        return rar_fail(a, "RAR encryption support unavailable", AR_FAILED);
    switch (rar->method) {
    case '0':
        return read_data_stored(a, block, size, offset);
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
        return rar_read_data_compressed(a, block, size, offset);
    default:
        return rar_fail(a, "Unsupported compression method for RAR file", AR_FAILED);
    }
}

// Leaves the input behind the file's last part, where the next header is expected, going through
// continuation headers in later volumes if needed.
int rar_read_data_skip(archive_read *a)
{
    rar_reader_state *rar = rar_state_of(a);
    if (consume_handed_out(a, rar) != AR_OK)
        return AR_FATAL;
    rar->decoder.input = rar_bit_reader{};
    if (rar->part + 1 < rar->parts.size()) {
        // After a seek back: on from the end of the last part known.
        if (__archive_read_seek(a, rar->parts.back().end, 0) < 0)
            return AR_FATAL;
        rar->part = rar->parts.size() - 1;
        rar->bytes_remaining = 0;
    }
    for (;;) {
        if (rar->bytes_remaining > 0) {
            const int64_t n = rar->bytes_remaining;
            rar->bytes_remaining = 0;
            if (__archive_read_discard(a, n) < 0)
                return AR_FATAL;
        }
        if (!continues_in_next_volume(rar))
            break;
        // next_volume reads the continuation header, which sets bytes_remaining for the part that
        // the next round discards.
        if (const int r = next_volume(a, rar); r != AR_OK)
            return r;
    }
    rar->end_of_entry = true;
    return AR_OK;
}

// Moves the input to the byte of the file at `target` (within the file's
// packed data), reading continuation headers as far as needed.
int64_t rar_seek_data(archive_read *a, int64_t offset, int whence)
{
    rar_reader_state *rar = rar_state_of(a);
    // Only stored data has a fixed relation between file offset and input position.
    if (rar->method != '0') {
        archive_set_error(a, AR_ERRNO_MISC, "Seeking of compressed RAR files is unsupported");
        return AR_FAILED;
    }
    int64_t target;
    switch (whence) {
    case 0: target = offset; break;
    case 1: target = rar->offset; break;
    case 2: target = rar->unpacked_size; break;
    default: return AR_FAILED;
    }
    // Tests whether adding the offset would overflow before doing so.
    if (whence != 0 && ((offset > 0 && target > INT64_MAX - offset) || (offset < 0 && target < INT64_MIN - offset)))
        return AR_FAILED;
    if (whence != 0)
        target += offset;
    if (target < 0)
        return -1;
    if (consume_handed_out(a, rar) != AR_OK)
        return AR_FATAL;
    if (rar->parts.empty()) {
        archive_set_error(a, AR_ERRNO_MISC, "Invalid RAR seek cursor state");
        return AR_FAILED;
    }
    // Data before each part, walking forward through the continuation
    // headers while the target lies beyond the parts known so far.
    const int64_t wanted = target < rar->unpacked_size ? target : rar->unpacked_size;
    // With parts of 1000 and 800 bytes and a target of 1500, the first part is passed, `before`
    // becomes 1000, and the input goes 500 bytes into the second, leaving 300.
    size_t index = 0;
    int64_t before = 0;
    for (;;) {
        const rar_data_part &part = rar->parts[index];
        const int64_t length = part.end - part.start;
        // An offset on the border belongs to the part that follows; it counts as the end of this
        // one only when there is no further part.
        if (wanted < before + length || (wanted == before + length && index + 1 == rar->parts.size() &&
                                          !continues_in_next_volume(rar)))
            break;
        before += length;
        if (index + 1 < rar->parts.size()) {
            ++index;
            continue;
        }
        if (!continues_in_next_volume(rar)) {
            archive_set_error(a, AR_ERRNO_MISC, "Invalid RAR seek cursor state");
            return AR_FAILED;
        }
        // `part` refers into a vector that next_volume enlarges, so it must not be used after that
        // call.
        if (__archive_read_seek(a, part.end, 0) < 0 || next_volume(a, rar) != AR_OK) {
            archive_set_error(a, AR_ERRNO_MISC, "Error during seek of RAR file");
            return AR_FAILED;
        }
        index = rar->parts.size() - 1;
    }
    const rar_data_part &part = rar->parts[index];
    const int64_t position = part.start + (wanted - before);
    if (__archive_read_seek(a, position, 0) < 0) {
        archive_set_error(a, AR_ERRNO_MISC, "Error during seek of RAR file");
        return AR_FAILED;
    }
    rar->part = index;
    rar->bytes_remaining = part.end - position;
    rar->offset = target;
    rar->seek_offset = target;
    // The running CRC no longer covers the data from its start.
    rar->crc_checked = false;
    // Lets reading resume after a seek back from the end.
    rar->end_of_entry = false;
    return target;
}

// The format owns its state from registration on, and the pointer is cleared so that it does not
// outlive the object.
int rar_cleanup(archive_read *a)
{
    delete rar_state_of(a);
    a->format->data = nullptr;
    return AR_OK;
}

int rar_capabilities(archive_read *) { return 3; }

int rar_encryption_status(archive_read *a)
{
    const rar_reader_state *rar = rar_state_of(a);
    return rar != nullptr ? rar->encryption_status : -1;
}

}  // namespace

// The message goes through "%s", so a percent sign in it is not taken as a format. The status is
// returned so that callers can report and return in one line.
int rar_fail(archive_read *a, const char *message, int status)
{
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "%s", message);
    return status;
}

// Returns the file's next packed bytes without consuming them. The caller lowers bytes_remaining
// and discards what it used, as read_data_stored does.
const unsigned char *rar_read_ahead(archive_read *a, ar_ssize_t *avail)
{
    rar_reader_state *rar = rar_state_of(a);
    for (;;) {
        *avail = 0;
        if (rar->bytes_remaining > 0) {
            const unsigned char *p = peek(a, 1, avail);
            if (p == nullptr)
                return nullptr;
            // The input buffer may run on into the next header, so the count is cut at the end of
            // this part.
            if (*avail > rar->bytes_remaining)
                *avail = static_cast<ar_ssize_t>(rar->bytes_remaining);
            return p;
        }
        if (rar->part + 1 < rar->parts.size()) {
            // A part read before a seek back.
            const rar_data_part &next = rar->parts[++rar->part];
            if (__archive_read_seek(a, next.start, 0) < 0)
                return nullptr;
            rar->bytes_remaining = next.end - next.start;
            continue;
        }
        // After a switch the new header has set bytes_remaining, and the loop tries again; a part
        // without data just leads on to the next one.
        if (!continues_in_next_volume(rar) || next_volume(a, rar) != AR_OK)
            return nullptr;
    }
}

int archive_read_support_format_rar(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_format_rar") != AR_OK)
        return AR_FATAL;
    auto *rar = new (std::nothrow) rar_reader_state;
    if (rar == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate rar data");
        return AR_FATAL;
    }
    read_format_slot slot;
    slot.data = rar;
    slot.name = "rar";
    slot.bid = rar_bid;
    slot.options = rar_options;
    slot.read_header = rar_read_header;
    slot.read_data = rar_read_data;
    slot.read_data_skip = rar_read_data_skip;
    slot.seek_data = rar_seek_data;
    slot.cleanup = rar_cleanup;
    slot.capabilities = rar_capabilities;
    slot.encryption_status = rar_encryption_status;
    const int status = __archive_read_register_format(as_read(handle), slot);
    // On success the state is freed by rar_cleanup; if registration fails it is still owned here.
    if (status != AR_OK)
        delete rar;
    return status;
}
