// The 7z reader: finds the signature (at the start or behind a PE or ELF
// program), reads the header database from behind the packed data, plain
// or itself packed, and delivers the entries in header order, decoding a
// folder only when data of one of its entries is read.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "core/byte_order.h"
#include "core/charset.h"
#include "core/crc32.h"
#include "core/entry.h"
#include "formats/sevenzip_read.h"
#include "read/read_handle.h"
#include "tessarolin/entry.h"
#include "tessarolin/write.h"

namespace {

// Reads a 7z archive in two stages. The first header call locates the signature, loads the
// database into the shared state and, when the header is itself packed, decodes it through the
// same folder decoder that later serves file data. After that, header calls walk the database
// entries, while data and skip calls move through the decoded folders, in which several entries
// may lie one after another. The decoder goes forward through the folders, so skipped bytes must
// be accounted for: they are decoded at once in the current folder and noted for a later one.
constexpr size_t max_scan_start = 0x800000;
constexpr size_t scan_window = 0x59000;
constexpr size_t default_sfx_start = 0x27000;
// Limits a single decoding request to 16 MiB; larger entries are delivered over several calls.
constexpr size_t max_block = 16777216;
constexpr uint64_t max_symlink = 1048576;

sevenzip_reader_state *state_of(archive_read *a) { return static_cast<sevenzip_reader_state *>(a->format->data); }

int fail(archive_read *a, int error, const char *message)
{
    // The message goes through "%s", so a percent sign in it stays plain text.
    archive_set_error(a, error, "%s", message);
    return AR_FATAL;
}

int malformed(archive_read *a) { return fail(a, AR_ERRNO_MISC, "Malformed 7-Zip archive"); }
int seek_error(archive_read *a) { return fail(a, AR_ERRNO_MISC, "Seek error"); }
int not_found(archive_read *a) { return fail(a, AR_ERRNO_FILE_FORMAT, "Couldn't find out 7-Zip header"); }

const uint8_t *peek(archive_read *a, size_t n, ar_ssize_t *avail = nullptr)
{
    return static_cast<const uint8_t *>(__archive_read_peek(a, n, avail));
}

// Moves to absolute position p: seeking where the source can, else
// consuming forward when `may_consume`.
int move_absolute(archive_read *a, int64_t p, bool may_consume)
{
    const int64_t position = a->filter->position;
    if (p == position)
        return AR_OK;
    if (a->filter->can_seek)
        return __archive_read_seek(a, p, SEEK_SET) == p ? AR_OK : seek_error(a);
    // Without seeking, bytes passed over cannot be fetched again. Backward moves therefore fail,
    // and so do forward ones during bidding, when the input must stay in place for the reader that
    // wins.
    if (!may_consume || p < position || __archive_read_discard(a, p - position) < 0)
        return seek_error(a);
    return AR_OK;
}

// ---- finding the signature ----

bool start_header_at(const uint8_t *p)
{
    // The checksum stored at byte 8 covers bytes 12 to 31, so the caller must have 32 readable
    // bytes at p. Checking it as well rules out a chance match of the six signature bytes inside
    // program code.
    return std::memcmp(p, sevenzip_signature, sizeof sevenzip_signature) == 0 &&
           checksum_crc32(0, p + 12, 20) == load_le32(p + 8);
}

// Where a PE program's sections end.
int pe_start(archive_read *a, size_t *start)
{
    *start = default_sfx_start;
    const uint8_t *p = peek(a, 64);
    if (p == nullptr)
        return AR_FATAL;
    // The DOS header holds the position of the PE header at 0x3C.
    const uint32_t header = load_le32(p + 0x3C);
    if (header > max_scan_start)
        return AR_FATAL;
    p = peek(a, size_t{header} + 24);
    // A program without a PE header is no error: the default start stays in place and the scan
    // goes on from there.
    if (p == nullptr || p[header] != 'P' || p[header + 1] != 'E')
        return AR_OK;
    const uint16_t optional_size = load_le16(p + header + 20);
    if (optional_size == 0)
        return AR_OK;
    const uint16_t sections = load_le16(p + header + 6);
    // The section table follows the 4-byte PE mark, the 20-byte file header and the optional
    // header. With the header at 128, an optional size of 224 and 3 sections it runs from 376 to
    // 496.
    const size_t table = size_t{header} + 24 + optional_size;
    const size_t table_end = table + 40 * size_t{sections};
    if (table_end > max_scan_start || (p = peek(a, table_end)) == nullptr)
        return AR_FATAL;
    // Takes the furthest end of any section's raw data, its file offset plus its size, so the
    // sections need not be in file order. The sum is made in 64 bits because two 32-bit values can
    // exceed 32 bits. Without sections the table's own position is the result.
    uint64_t end = table;
    for (size_t i = 0; i < sections; ++i) {
        const uint8_t *s = p + table + 40 * i;
        end = std::max(end, uint64_t{load_le32(s + 20)} + load_le32(s + 16));
    }
    *start = static_cast<size_t>(std::min<uint64_t>(end, SIZE_MAX));
    return AR_OK;
}

// Reads ELF header fields in the file's own width and byte order. The caller gives field() both
// positions of a value, which is 8 bytes wide in a 64-bit file and 4 bytes in a 32-bit one; the
// result is 64 bits either way.
struct elf_layout {
    bool wide = false;
    bool big_endian = false;
    uint64_t field(const uint8_t *p, size_t at64, size_t at32) const
    {
        if (wide)
            return big_endian ? load_be64(p + at64) : load_le64(p + at64);
        return big_endian ? load_be32(p + at32) : load_le32(p + at32);
    }
    uint32_t word(const uint8_t *p) const { return big_endian ? load_be32(p) : load_le32(p); }
    uint16_t half(const uint8_t *p) const { return big_endian ? load_be16(p) : load_le16(p); }
};

// Where an ELF program's .data section starts.
int elf_start(archive_read *a, bool may_consume, size_t *start)
{
    *start = default_sfx_start;
    const uint8_t *p = peek(a, 64);
    if (p == nullptr)
        return AR_FATAL;
    elf_layout elf{p[4] == 2, p[5] == 2};
    const uint64_t table = elf.field(p, 40, 32);
    const size_t entry_size = elf.half(p + (elf.wide ? 58 : 46));
    const size_t count = elf.half(p + (elf.wide ? 60 : 48));
    const size_t names_index = elf.half(p + (elf.wide ? 62 : 50));
    // The last field used below is the section size: it ends at byte 40 of a 64-bit entry (32 + 8)
    // and at byte 24 of a 32-bit one (20 + 4). Smaller entries, or a names index outside the
    // table, leave the default start.
    const size_t minimum_entry = elf.wide ? 40 : 24;
    if (names_index < count && entry_size >= minimum_entry) {
        const size_t table_size = count * entry_size + minimum_entry;
        if (table > INT64_MAX || table_size > max_scan_start)
            return AR_FATAL;
        if (move_absolute(a, static_cast<int64_t>(table), may_consume) != AR_OK)
            return AR_FATAL;
        if ((p = peek(a, table_size)) == nullptr)
            return AR_FATAL;
        const uint8_t *names_entry = p + names_index * entry_size;
        const uint64_t names_at = elf.field(names_entry, 24, 16);
        const uint64_t names_size = elf.field(names_entry, 32, 20);
        if (names_at > INT64_MAX || names_size < 6 || names_size > max_scan_start)
            return AR_FATAL;
        if (move_absolute(a, static_cast<int64_t>(names_at), may_consume) != AR_OK ||
            (p = peek(a, names_size)) == nullptr)
            return AR_FATAL;
        static constexpr char data_name[] = ".data";
        // The search includes the terminating zero, six bytes in all, so that ".data" does not
        // match the beginning of a longer name such as ".data.rel.ro". This is also why a name
        // table under six bytes is refused.
        const uint8_t *found = std::search(p, p + names_size, data_name, data_name + sizeof data_name);
        if (found != p + names_size) {
            const uint32_t name_index = static_cast<uint32_t>(found - p);
            // Fetching the names replaced p, so the section table must be read again. If the names
            // lie behind the table this is a backward move, which needs a source that can seek.
            if (move_absolute(a, static_cast<int64_t>(table), may_consume) != AR_OK ||
                (p = peek(a, table_size)) == nullptr)
                return AR_FATAL;
            for (size_t i = 0; i < count; ++i) {
                const uint8_t *s = p + i * entry_size;
                if (elf.word(s) != name_index)
                    continue;
                const uint64_t offset = elf.field(s, 24, 16);
                if (offset <= INT64_MAX)
                    *start = static_cast<size_t>(std::min<uint64_t>(offset, SIZE_MAX));
                break;
            }
        }
    }
    // The scan counts from position 0, so the input must be back there. A source that cannot seek
    // gets through only if nothing was consumed.
    return move_absolute(a, 0, false) == AR_OK ? AR_OK : AR_FATAL;
}

// The signature's offset from the current position, which must be 0.
int locate_signature(archive_read *a, bool may_consume, size_t *offset)
{
    const uint8_t *p = peek(a, 6);
    if (p == nullptr)
        return fail(a, AR_ERRNO_FILE_FORMAT, "Truncated 7-Zip file body");
    if (std::memcmp(p, sevenzip_signature, sizeof sevenzip_signature) == 0) {
        *offset = 0;
        return AR_OK;
    }
    size_t start = 0;
    int r;
    if (p[0] == 'M' && p[1] == 'Z')
        r = pe_start(a, &start);
    else if (std::memcmp(p, "\x7F" "ELF", 4) == 0)
        r = elf_start(a, may_consume, &start);
    else
        return not_found(a);
    if (r != AR_OK || start > max_scan_start)
        return not_found(a);
    // The scan ends 0x59000 bytes after its start. From the default start 0x27000 that is 0x80000,
    // and the requests grow from 163840 to 327680 and then to the limit of 524288 bytes.
    const size_t window_end = start + scan_window;
    size_t c = start;
    for (size_t request = start + 4096;; request *= 2) {
        request = std::min(request, window_end);
        ar_ssize_t avail = 0;
        p = peek(a, request, &avail);
        bool last = request == window_end;
        if (p == nullptr) {
            // The input ends before the requested size. What there is gets scanned as a last
            // round, provided it holds a full start header behind the start.
            if (avail < static_cast<ar_ssize_t>(start + 32) || (p = peek(a, static_cast<size_t>(avail), &avail)) == nullptr)
                return not_found(a);
            last = true;
        }
        const size_t limit = std::min(static_cast<size_t>(avail), window_end);
        // c is an offset and keeps its value between rounds, so a larger peek continues the scan
        // even if the buffer has moved.
        while (c + 32 <= limit) {
            // The byte at the sixth place tells how far the signature can shift. 0x27 is its fifth
            // byte, so a match could begin one byte later; 0x37 is its first, so five bytes later;
            // a byte that does not occur in it rules out all six places.
            switch (p[c + 5]) {
            case 0x1C:
                if (start_header_at(p + c)) {
                    *offset = c;
                    return AR_OK;
                }
                // 0x1C occurs only at the end of the signature, so no match can begin within these
                // six bytes.
                c += 6;
                break;
            case 0x27: c += 1; break;
            case 0xAF: c += 2; break;
            case 0xBC: c += 3; break;
            case 0x7A: c += 4; break;
            case 0x37: c += 5; break;
            default: c += 6; break;
            }
        }
        if (last)
            return not_found(a);
    }
}

// ---- the header ----

// A parse that failed: for want of memory (errno ENOMEM) or on bad bytes.
int parse_failure(archive_read *a, const char *otherwise)
{
    // The parsers return just success or failure, so errno tells the two causes apart. Callers
    // must clear it before parsing, or an old ENOMEM would be reported for bad bytes.
    return fail(a, AR_ERRNO_MISC, errno == ENOMEM ? "Couldn't allocate memory" : otherwise);
}

// Decodes folder 0 of an encoded header's streams information into `out`.
int decode_header(archive_read *a, sevenzip_reader_state *sz, const sevenzip_streams_info &info,
                  std::vector<uint8_t> *out)
{
    int r = sevenzip_prepare_folder(a, sz, info, 0, true);
    if (r != AR_OK)
        return AR_FATAL;
    for (;;) {
        const uint8_t *p = nullptr;
        const int64_t n = sevenzip_folder_read(a, sz, max_block, &p);
        if (n < 0)
            return AR_FATAL;
        if (n == 0)
            return AR_OK;
        try {
            // The bytes are copied out before the pending input is consumed, since the block
            // belongs to the decoder and is not kept for us.
            out->insert(out->end(), p, p + n);
        } catch (const std::bad_alloc &) {
            return fail(a, ENOMEM, "No memory for 7-Zip decompression");
        }
        if (sevenzip_consume_pending(a, sz->decoder) != AR_OK)
            return AR_FATAL;
    }
}

int load_archive_header(archive_read *a, sevenzip_reader_state *sz)
{
    size_t offset = 0;
    if (locate_signature(a, true, &offset) != AR_OK)
        return AR_FATAL;
    // Drops the program in front of the archive, so that the signature is at the current position.
    if (__archive_read_discard(a, static_cast<int64_t>(offset)) < 0)
        return seek_error(a);
    const uint8_t *p = peek(a, sevenzip_start_header_size);
    if (p == nullptr)
        return fail(a, AR_ERRNO_FILE_FORMAT, "Truncated 7-Zip file header");
    // Offsets in the archive count from the end of the start header. This base is 32 for a plain
    // archive and 0x27000 + 32 = 159776 for one behind a program of 0x27000 bytes;
    // sevenzip_move_to depends on it.
    sz->seek_base = a->filter->position + static_cast<int64_t>(sevenzip_start_header_size);
    if (std::memcmp(p, sevenzip_signature, sizeof sevenzip_signature) != 0)
        return fail(a, AR_ERRNO_MISC, "Not 7-Zip archive file");
    if (checksum_crc32(0, p + 12, 20) != load_le32(p + 8))
        return fail(a, AR_ERRNO_MISC, "Header CRC error");
    const uint64_t next_offset = load_le64(p + 12), next_size = load_le64(p + 20);
    const uint32_t next_crc = load_le32(p + 28);
    // Values with the top bit set would turn negative as signed file positions.
    if (next_offset >> 63 != 0 || next_size >> 63 != 0)
        return malformed(a);
    // No header database means an archive without entries, which is a normal end and not an error.
    if (next_size == 0)
        return AR_EOF;
    if (__archive_read_discard(a, sevenzip_start_header_size) < 0 || sevenzip_move_to(a, sz, next_offset) != AR_OK)
        return AR_FATAL;
    sz->encryption_status = 0;
    // The whole header, or as much of it as the input holds.
    ar_ssize_t avail = 0;
    p = peek(a, static_cast<size_t>(next_size), &avail);
    if (p == nullptr && avail > 0)
        p = peek(a, static_cast<size_t>(avail), &avail);
    if (p == nullptr || avail <= 0)
        return fail(a, AR_ERRNO_FILE_FORMAT, "Truncated 7-Zip file body");
    sevenzip_header_reader plain(p, static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(avail), next_size)));
    uint8_t first = 0;
    plain.byte(&first);
    // Declared at this level because `in` may read from its storage until the end of the function.
    std::vector<uint8_t> decoded;
    // Copied after the id byte has been read, so a plain header is parsed from the byte behind it.
    sevenzip_header_reader in = plain;
    bool check_crc = true;
    uint32_t expected = next_crc;
    errno = 0;
    if (first == SEVENZIP_ENCODED_HEADER) {
        sevenzip_streams_info info;
        if (!sevenzip_parse_streams_info(plain, next_offset, &info))
            return parse_failure(a, "Malformed 7-Zip archive");
        // The subtraction comes first so that the sum in the next check cannot wrap. That check
        // requires the packed header to end no later than the position of the header describing
        // it.
        if (info.pack_sizes.empty() || info.folders.empty() ||
            info.pack_sizes[0] > UINT64_MAX - info.pack_position)
            return malformed(a);
        if (info.pack_position + info.pack_sizes[0] > next_offset)
            return fail(a, AR_ERRNO_MISC, "Malformed Header offset");
        if (plain.crc() != next_crc)
            return fail(a, AR_ERRNO_MISC, "Damaged 7-Zip archive");
        // The stored header CRC covers the description just parsed. The unpacked header is checked
        // against the folder's own digest instead, if it has one.
        check_crc = info.folders[0].digest_defined;
        expected = info.folders[0].digest;
        const int r = decode_header(a, sz, info, &decoded);
        // This folder belongs to the local info and not to the database, whose folders entry_bytes
        // later compares by number. It is dropped whether decoding worked or not.
        sevenzip_drop_folder(sz->decoder);
        if (r != AR_OK)
            return r;
        in = sevenzip_header_reader(decoded.data(), decoded.size());
    } else if (first != SEVENZIP_HEADER) {
        archive_set_error(a, AR_ERRNO_MISC, "Unexpected Property ID = %X", static_cast<unsigned>(first));
        return AR_FATAL;
    }
    errno = 0;
    if (!sevenzip_parse_header_db(in, next_offset, first == SEVENZIP_ENCODED_HEADER, &sz->db))
        return parse_failure(a, "Damaged 7-Zip archive");
    uint8_t end = 0;
    // The end mark is read before the checksum is taken, because the checksum covers that byte
    // too.
    if (!in.byte(&end) || end != SEVENZIP_END || (check_crc && in.crc() != expected))
        return malformed(a);
    sevenzip_drop_folder(sz->decoder);
    sz->decoder.is_header = false;
    return AR_OK;
}

// ---- entries ----

const char *const attribute_names[] = {",rdonly", ",hidden", ",system"};

void set_attribute_text(archive_entry *entry, uint32_t attributes)
{
    std::string text;
    for (unsigned bit = 0; bit < 3; ++bit)
        if ((attributes & (1u << bit)) != 0)
            text += attribute_names[bit];
    // Skips the leading comma: attributes 0x3 collect ",rdonly,hidden" and are stored as
    // "rdonly,hidden".
    if (!text.empty())
        archive_entry_copy_fflags_text(entry, text.c_str() + 1);
}

int set_pathname(archive_read *a, sevenzip_reader_state *sz, archive_entry *entry, const sevenzip_entry &e)
{
    if (!e.has_name) {
        archive_entry_copy_pathname(entry, "data");
        return AR_OK;
    }
    const char *name = reinterpret_cast<const char *>(sz->db.names.data() + e.name_offset);
    if (archive_entry_copy_pathname_converted(entry, name, e.name_length, sz->sconv) == 0)
        return AR_OK;
    if (errno == ENOMEM)
        return fail(a, ENOMEM, "Can't allocate memory for Pathname");
    // An unconvertible name is only a warning; sevenzip_read_header still fills in the rest of the
    // entry and returns this status at the end.
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Pathname cannot be converted from %s to current locale",
                      charset_conversion_name(sz->sconv));
    return AR_WARN;
}

// Declared ahead because read_symlink fetches the target through it.
int sevenzip_read_data(archive_read *a, const void **buff, size_t *size, int64_t *offset);

// A symbolic link's data is its target.
int read_symlink(archive_read *a, sevenzip_reader_state *sz, archive_entry *entry)
{
    const int64_t size = archive_entry_size(entry);
    // The unsigned comparison would also reject a negative size. A target of exactly 1048576 bytes
    // is still accepted.
    if (static_cast<uint64_t>(size) > max_symlink)
        return fail(a, ENOMEM, "Rejecting malformed 7zip archive: symlink contents exceed 1 megabyte");
    if (size == 0) {
        // A link without a target cannot be represented, so the entry becomes an empty regular
        // file.
        archive_entry_set_filetype(entry, AE_IFREG);
        return AR_OK;
    }
    std::string target;
    while (!sz->end_of_entry) {
        const void *p = nullptr;
        size_t n = 0;
        int64_t at = 0;
        const int r = sevenzip_read_data(a, &p, &n, &at);
        // AR_WARN passes, so a target with a wrong checksum is still set on the entry.
        if (r < AR_WARN)
            return r;
        try {
            target.append(static_cast<const char *>(p), n);
        } catch (const std::bad_alloc &) {
            return fail(a, ENOMEM, "Can't allocate memory for Symname");
        }
    }
    charset_conversion *utf8 = charset_conversion_from(a, "UTF-8", 1);
    if (utf8 == nullptr)
        return AR_FATAL;
    archive_entry_copy_symlink_converted(entry, target.data(), target.size(), utf8);
    // The entry now has no data: its end is at offset 0, not after the target.
    archive_entry_set_size(entry, 0);
    sz->entry_offset = 0;
    return AR_OK;
}

int sevenzip_read_header(archive_read *a, archive_entry *entry)
{
    sevenzip_reader_state *sz = state_of(a);
    if (sz->encryption_status < 0)
        sz->encryption_status = 0;
    a->archive_format = AR_FORMAT_7ZIP;
    a->archive_format_name = "7-Zip";
    if (!sz->header_loaded) {
        // Set before loading, so that a failed load is not repeated from an input position that
        // has already moved.
        sz->header_loaded = true;
        const int r = load_archive_header(a, sz);
        if (r != AR_OK)
            return r;
    }
    if (sz->next_entry >= sz->db.entries.size())
        return AR_EOF;
    // sz->entry points into the vector, so the entries must not be added to or moved once reading
    // has begun.
    const sevenzip_entry &e = sz->db.entries[sz->next_entry++];
    sz->entry = &e;
    sz->entry_offset = 0;
    sz->entry_crc = 0;
    sz->end_of_entry = false;
    if (sz->sconv == nullptr && (sz->sconv = charset_conversion_from(a, "UTF-16LE", 1)) == nullptr)
        return AR_FATAL;
    const std::vector<sevenzip_folder> &folders = sz->db.streams.folders;
    if (e.folder >= 0 && static_cast<size_t>(e.folder) < folders.size()) {
        for (const sevenzip_coder &c : folders[static_cast<size_t>(e.folder)].coders) {
            if (c.method == SEVENZIP_METHOD_AES || c.method == SEVENZIP_METHOD_CRYPTO_RAR29 ||
                c.method == SEVENZIP_METHOD_CRYPTO_ZIP) {
                archive_entry_set_is_data_encrypted(entry, 1);
                sz->encryption_status = 1;
            }
        }
    }
    const int status = set_pathname(a, sz, entry, e);
    if (status == AR_FATAL)
        return AR_FATAL;
    archive_entry_set_mode(entry, e.mode);
    if (e.flags & SEVENZIP_HAS_MTIME)
        archive_entry_set_mtime(entry, e.mtime.seconds, e.mtime.nanoseconds);
    if (e.flags & SEVENZIP_HAS_CTIME)
        archive_entry_set_ctime(entry, e.ctime.seconds, e.ctime.nanoseconds);
    if (e.flags & SEVENZIP_HAS_ATIME)
        archive_entry_set_atime(entry, e.atime.seconds, e.atime.nanoseconds);
    // An entry without a stream, such as a directory, has size 0 and so is at its end from the
    // start.
    const uint64_t size = e.stream >= 0 ? sz->db.streams.unpack_sizes[static_cast<size_t>(e.stream)] : 0;
    if (size > INT64_MAX)
        return malformed(a);
    archive_entry_set_size(entry, static_cast<int64_t>(size));
    sz->entry_remaining = size;
    set_attribute_text(entry, e.attributes);
    if (size == 0)
        sz->end_of_entry = true;
    // Must come after the size, the remaining count and the end flag are set, because the target
    // is read through the normal data call.
    if ((e.mode & AE_IFMT) == AE_IFLNK) {
        const int r = read_symlink(a, sz, entry);
        if (r != AR_OK)
            return r;
    }
    return status;
}

// Up to `size` bytes of the current entry's data, setting up its folder
// first (and passing over what was skipped of it before).
int64_t entry_bytes(archive_read *a, sevenzip_reader_state *sz, size_t size, const uint8_t **out)
{
    sevenzip_decoder &d = sz->decoder;
    const int64_t folder = sz->entry->folder;
    // Folders are decoded in ascending order only. For an entry without a valid folder, or in one
    // already passed, this returns 0, which callers with bytes still due report as truncation.
    if (folder < 0 || static_cast<size_t>(folder) >= sz->db.streams.folders.size() || folder < d.folder)
        return 0;
    if (folder != d.folder) {
        const int r = sevenzip_prepare_folder(a, sz, sz->db.streams, static_cast<size_t>(folder), false);
        if (r != AR_OK)
            return r;
        sevenzip_folder &f = sz->db.streams.folders[static_cast<size_t>(folder)];
        // Earlier entries of this folder may have been skipped before it was set up. If entries of
        // 100 and 200 bytes were skipped, 300 bytes are decoded and dropped here, so that the
        // third entry's data comes next.
        for (uint64_t skip = f.skipped_bytes; skip > 0;) {
            const uint8_t *p = nullptr;
            const int64_t n = sevenzip_folder_read(a, sz, static_cast<size_t>(std::min<uint64_t>(skip, max_block)), &p);
            if (n < 0)
                return n;
            if (n == 0)
                return fail(a, AR_ERRNO_FILE_FORMAT, "Truncated 7-Zip file body");
            skip -= static_cast<uint64_t>(n);
        }
        // Cleared so that the same bytes are not dropped a second time.
        f.skipped_bytes = 0;
    }
    return sevenzip_folder_read(a, sz, size, out);
}

int sevenzip_read_data(archive_read *a, const void **buff, size_t *size, int64_t *offset)
{
    sevenzip_reader_state *sz = state_of(a);
    if (sz->encryption_status < 0)
        sz->encryption_status = 0;
    // Done at the start of the next call and not after delivery, so the caller can use the
    // previous block until then.
    if (sevenzip_consume_pending(a, sz->decoder) != AR_OK)
        return AR_FATAL;
    *buff = nullptr;
    *size = 0;
    *offset = static_cast<int64_t>(sz->entry_offset);
    if (sz->end_of_entry || sz->entry == nullptr)
        return AR_EOF;
    const uint8_t *p = nullptr;
    // Never asks for more than the entry still has, because the following bytes of the folder
    // belong to the next entry.
    const int64_t n = entry_bytes(a, sz, static_cast<size_t>(std::min<uint64_t>(sz->entry_remaining, max_block)), &p);
    if (n < 0)
        return static_cast<int>(n);
    if (n == 0)
        return fail(a, AR_ERRNO_FILE_FORMAT, "Truncated 7-Zip file body");
    sz->entry_remaining -= static_cast<uint64_t>(n);
    if (sz->entry_remaining == 0)
        sz->end_of_entry = true;
    int status = AR_OK;
    if (sz->entry->flags & SEVENZIP_CRC_KNOWN) {
        // The checksum runs over all blocks and is compared at the last one. On a mismatch that
        // block is still delivered, with a warning.
        sz->entry_crc = checksum_crc32(sz->entry_crc, p, static_cast<size_t>(n));
        const uint32_t expected = sz->db.streams.digests[static_cast<size_t>(sz->entry->stream)];
        if (sz->end_of_entry && sz->entry_crc != expected) {
            archive_set_error(a, AR_ERRNO_MISC, "7-Zip bad CRC: 0x%lx should be 0x%lx",
                              static_cast<unsigned long>(sz->entry_crc), static_cast<unsigned long>(expected));
            status = AR_WARN;
        }
    }
    *buff = p;
    *size = static_cast<size_t>(n);
    sz->entry_offset += static_cast<uint64_t>(n);
    return status;
}

// Skipping decodes only within the folder being decoded; the skip of an
// entry of a later folder waits until that folder is set up.
int sevenzip_read_data_skip(archive_read *a)
{
    sevenzip_reader_state *sz = state_of(a);
    if (sevenzip_consume_pending(a, sz->decoder) != AR_OK)
        return AR_FATAL;
    if (sz->end_of_entry || sz->entry == nullptr)
        return AR_OK;
    const int64_t folder = sz->entry->folder;
    if (folder >= 0 && folder == sz->decoder.folder) {
        // The folder is one continuous stream, so the rest of this entry must be decoded to bring
        // the next one into reach. Its checksum is not verified.
        while (sz->entry_remaining > 0) {
            const uint8_t *p = nullptr;
            const int64_t n =
                entry_bytes(a, sz, static_cast<size_t>(std::min<uint64_t>(sz->entry_remaining, max_block)), &p);
            if (n < 0)
                return static_cast<int>(n);
            if (n == 0)
                return fail(a, AR_ERRNO_FILE_FORMAT, "Truncated 7-Zip file body");
            sz->entry_remaining -= static_cast<uint64_t>(n);
            if (sevenzip_consume_pending(a, sz->decoder) != AR_OK)
                return AR_FATAL;
        }
    } else if (folder >= 0 && static_cast<size_t>(folder) < sz->db.streams.folders.size()) {
        uint64_t &skipped = sz->db.streams.folders[static_cast<size_t>(folder)].skipped_bytes;
        // The total is pinned at the maximum instead of wrapping, since a small wrapped count
        // would make a later entry start at the wrong byte.
        if (sz->entry_remaining > UINT64_MAX - skipped) {
            skipped = UINT64_MAX;
            return fail(a, AR_ERRNO_FILE_FORMAT, "Too many bytes to skip");
        }
        skipped += sz->entry_remaining;
    }
    sz->entry_remaining = 0;
    sz->end_of_entry = true;
    return AR_OK;
}

int sevenzip_bid(archive_read *a, int best_bid)
{
    if (best_bid > 48)
        return -1;
    size_t offset = 0;
    // Bidding must not consume input. 48 stands for the 48 bits of the signature, and a bid above
    // that has already ended the attempt.
    return locate_signature(a, false, &offset) == AR_OK ? 48 : 0;
}

int sevenzip_cleanup(archive_read *a)
{
    delete state_of(a);
    a->format->data = nullptr;
    return AR_OK;
}

int sevenzip_capabilities(archive_read *) { return 3; }

int sevenzip_encryption_status(archive_read *a)
{
    const sevenzip_reader_state *sz = state_of(a);
    return sz == nullptr ? -1 : sz->encryption_status;
}

}  // namespace

int sevenzip_move_to(archive_read *a, sevenzip_reader_state *sz, uint64_t offset)
{
    // Comparing against the room left above seek_base keeps the sum below from overflowing. The
    // base must have been set by load_archive_header.
    if (offset > static_cast<uint64_t>(INT64_MAX - sz->seek_base))
        return seek_error(a);
    return move_absolute(a, sz->seek_base + static_cast<int64_t>(offset), true);
}

int archive_read_support_format_7zip(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_format_7zip") != AR_OK)
        return AR_FATAL;
    auto *sz = new (std::nothrow) sevenzip_reader_state;
    if (sz == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate 7zip data");
        return AR_FATAL;
    }
    read_format_slot slot;
    slot.data = sz;
    slot.name = "7zip";
    slot.bid = sevenzip_bid;
    slot.read_header = sevenzip_read_header;
    slot.read_data = sevenzip_read_data;
    slot.read_data_skip = sevenzip_read_data_skip;
    slot.cleanup = sevenzip_cleanup;
    slot.capabilities = sevenzip_capabilities;
    slot.encryption_status = sevenzip_encryption_status;
    const int status = __archive_read_register_format(as_read(handle), slot);
    // Once registered, the state is freed by sevenzip_cleanup; after a failure it must be freed
    // here.
    if (status != AR_OK)
        delete sz;
    return status;
}
