// The cabinet reader: the header, folder and file tables at the start (after
// an optional program stub), then each file's bytes decoded block by block
// from its folder, stored, MSZIP or LZX. Blocks are checked against their
// checksum before they are decoded.
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "core/charset.h"
#include "core/entry.h"
#include "disk/file_layer.h"
#include "formats/cab_read_lzx.h"
#include "read/read_handle.h"
#include "tessarolin/entry.h"
#include "tessarolin/write.h"

namespace {

// Reads cabinets in one forward pass over the input. cab_bid peeks to recognise the format; the
// first cab_read_header call loads and checks the folder and file tables, and each call hands out
// the next file until the table is used up. cab_read_data moves the folder's decoded stream to the
// file's offset, pulling blocks through next_block and its decoders, and returns slices of the
// current block. They share cab_reader_state, where source_offset counts the input consumed and
// folder_position the decoded bytes passed. Nothing seeks backwards, so the checks insist on
// ascending offsets.
constexpr unsigned char signature[8] = {'M', 'S', 'C', 'F', 0, 0, 0, 0};
constexpr size_t header_size = 36;
constexpr size_t reserve_header_size = 40;
constexpr uint16_t max_header_reserve = 60000;
constexpr uint16_t flag_previous = 0x1;
constexpr uint16_t flag_next = 0x2;
constexpr uint16_t flag_reserve = 0x4;
constexpr uint16_t continued_from_previous = 0xFFFD;
constexpr uint16_t continued_to_next = 0xFFFE;
constexpr uint16_t continued_both = 0xFFFF;
// Equals 65535 blocks of 32768 bytes, the most that a folder's 16-bit block count can cover.
constexpr uint32_t max_file_end = 0x7FFF8000;
constexpr uint32_t max_compressed_block = 38912;
constexpr uint32_t max_uncompressed_block = 32768;
constexpr size_t bid_scan_limit = 0x80000;
constexpr size_t name_window = 256;

enum method : uint16_t { method_none = 0, method_mszip = 1, method_quantum = 2, method_lzx = 3 };

const char *method_name(uint16_t m)
{
    switch (m) {
    case method_none: return "NONE";
    case method_mszip: return "MSZIP";
    case method_quantum: return "Quantum";
    case method_lzx: return "LZX";
    default: return "UNKNOWN";
    }
}

struct cab_folder {
    uint32_t data_offset = 0;
    uint16_t blocks = 0;
    uint16_t method = 0;  // low 4 bits of the compression type
    int window_bits = 0;  // its high byte
};

struct cab_file {
    uint32_t size = 0;
    uint32_t offset = 0;  // within the folder's uncompressed data
    uint16_t folder_index = 0;
    int64_t mtime = 0;
    uint8_t attributes = 0;
    std::string name;
    bool continued() const { return folder_index >= continued_from_previous; }
};

struct cab_reader_state {
    // Cabinet header.
    bool header_read = false;
    int header_status = AR_OK;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t flags = 0;
    uint16_t cabinet_index = 0;
    uint8_t folder_reserve = 0;
    uint8_t data_reserve = 0;
    std::vector<cab_folder> folders;
    std::vector<cab_file> files;
    size_t next_file = 0;
    int64_t source_offset = 0;  // bytes consumed since the cabinet header

    // The folder being decoded and its current block.
    int folder = -1;
    uint32_t blocks_read = 0;
    int64_t folder_position = 0;  // uncompressed bytes of the folder passed
    // Points into the input buffer for a stored block and into `uncompressed` otherwise; either
    // way it holds only until the next block is fetched.
    const unsigned char *block = nullptr;  // decoded bytes of the current block
    uint32_t block_size = 0;
    uint32_t block_used = 0;
    int64_t pending_discard = 0;  // compressed bytes handed out straight from the source
    std::unique_ptr<unsigned char[]> uncompressed;
    z_stream stream{};
    bool stream_valid = false;
    lzx_decoder *lzx = nullptr;

    // The current entry.
    const cab_file *file = nullptr;
    int64_t entry_offset = 0;
    int64_t entry_remaining = 0;
    int64_t handed_out = 0;
    bool end_of_entry = true;
    bool end_of_archive = false;

    charset_conversion *opt_sconv = nullptr;
    charset_conversion *sconv_utf8 = nullptr;
    charset_conversion *sconv_default = nullptr;
    bool init_default_conversion = false;
    // archive_format_name points here once a file header was read, so the text has to live as long
    // as the state.
    char format_name[64] = {};

    ~cab_reader_state()
    {
        if (stream_valid)
            inflateEnd(&stream);
        lzx_decoder_free(lzx);
    }
};

cab_reader_state *state_of(archive_read *a) { return static_cast<cab_reader_state *>(a->format->data); }

int fail(archive_read *a, int error, const char *message)
{
    archive_set_error(a, error, "%s", message);
    return AR_FATAL;
}

int truncated(archive_read *a) { return fail(a, AR_ERRNO_FILE_FORMAT, "Truncated CAB header"); }
int invalid_header(archive_read *a) { return fail(a, AR_ERRNO_FILE_FORMAT, "Invalid CAB header"); }
int invalid_data(archive_read *a) { return fail(a, AR_ERRNO_FILE_FORMAT, "Invalid CFDATA"); }

const unsigned char *peek(archive_read *a, size_t n) { return static_cast<const unsigned char *>(__archive_read_peek(a, n, nullptr)); }

// Up to `n` bytes: fewer at the end of the input, none when nothing is left.
const unsigned char *peek_up_to(archive_read *a, size_t n, size_t *got)
{
    // The first peek fails when fewer than `n` bytes are left but reports their number in `avail`;
    // the second asks for just that many. With 100 bytes left and n = 256, *got is 100. It is
    // capped at `n` when more is buffered.
    ar_ssize_t avail = 0;
    const void *p = __archive_read_peek(a, n, &avail);
    if (p == nullptr && avail > 0)
        p = __archive_read_peek(a, static_cast<size_t>(avail), &avail);
    *got = p == nullptr ? 0 : static_cast<size_t>(avail < static_cast<ar_ssize_t>(n) ? avail : n);
    return static_cast<const unsigned char *>(p);
}

int consume(archive_read *a, cab_reader_state *cab, int64_t n)
{
    if (__archive_read_discard(a, n) < 0)
        return AR_FATAL;
    cab->source_offset += n;
    return AR_OK;
}

// Looks for the signature followed by four zero bytes at candidates c with
// c + 8 <= n, stepping by what the byte at c + 4 allows. True with *c at the
// match; otherwise *c is the first candidate not examined.
bool find_signature(const unsigned char *p, size_t n, size_t *c)
{
    // The byte at c + 4 tells which later candidate could still match. An 'F' there would be the
    // fourth byte of a signature starting at c + 1, a 'C' the third of one at c + 2, and so on; a
    // zero fits candidate c alone, and other bytes fit none up to c + 4. For "xxMSCF" and four
    // zeros, the 'C' at 4 moves the search from 0 to 2, where the zero at 6 leads to the compare
    // and the match.
    size_t i = *c;
    while (i + 8 <= n) {
        switch (p[i + 4]) {
        case 0:
            if (std::memcmp(p + i, signature, sizeof signature) == 0) {
                *c = i;
                return true;
            }
            i += 5;
            break;
        case 'F': i += 1; break;
        case 'C': i += 2; break;
        case 'S': i += 3; break;
        case 'M': i += 4; break;
        default: i += 5; break;
        }
    }
    *c = i;
    return false;
}

bool starts_with_stub(const unsigned char *p) { return p[0] == 'M' && p[1] == 'Z'; }

// The signature with its four zero bytes gives 64; "MSCF" without them still gives 32 when the
// word at 12 is zero. Behind a program stub the full signature is required. The result is -1 when
// another format already bid above 64 or fewer than 16 bytes are there.
int cab_bid(archive_read *a, int best_bid)
{
    if (best_bid > 64)
        return -1;
    const unsigned char *p = peek(a, 16);
    if (p == nullptr)
        return -1;
    if (std::memcmp(p, "MSCF", 4) == 0) {
        if (load_le32(p + 4) == 0)
            return 64;
        if (load_le32(p + 12) == 0)
            return 32;
    }
    if (!starts_with_stub(p))
        return 0;
    // The window doubles while `c` keeps its place, so candidates already examined are not
    // examined again, and a signature across the old window's end is still found. The cap of limit
    // + 7 bytes makes 0x80000 - 1 the last candidate. A window that cannot be filled means the
    // input has ended, and the search ends with it.
    size_t window = 4096;
    size_t c = 0;
    while (c < bid_scan_limit) {
        size_t got = 0;
        p = peek_up_to(a, window, &got);
        if (got > bid_scan_limit + 7)
            got = bid_scan_limit + 7;
        if (p == nullptr || got < c + 8)
            return 0;
        if (find_signature(p, got, &c))
            return 64;
        if (got < window)
            return 0;
        window *= 2;
    }
    return 0;
}

// Consumes a program stub up to the signature, window by window.
int skip_stub(archive_read *a)
{
    size_t window = 4096;
    for (;;) {
        ar_ssize_t avail = 0;
        const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, window, &avail));
        if (p == nullptr) {
            // Near the end of the input 4096 bytes may not be there: the window shrinks to 2048,
            // 1024, 512 and 256 before the search gives up.
            window >>= 1;
            if (window < 256)
                return fail(a, AR_ERRNO_FILE_FORMAT, "Couldn't find out CAB header");
            continue;
        }
        size_t c = 0;
        const bool found = find_signature(p, static_cast<size_t>(avail), &c);
        // Without a match `c` lies within the last seven bytes of the window, so a signature cut
        // off by its end is kept for the next round. source_offset is left alone, as the caller
        // sets it to 0 at the cabinet header.
        if (__archive_read_discard(a, static_cast<int64_t>(c)) < 0)
            return AR_FATAL;
        if (found)
            return AR_OK;
    }
}

// The length with its terminator of a zero-terminated text of at most 255
// bytes at `at` within the fixed part; 0 after the message when invalid.
size_t text_length(archive_read *a, size_t at, bool may_be_empty)
{
    // Nothing of the header has been consumed yet, so the peek has to span everything before the
    // text as well. The result counts the terminator, which makes an empty text 1 and "disk1" 6,
    // and leaves 0 free to mean failure.
    size_t got = 0;
    const unsigned char *p = peek_up_to(a, at + name_window, &got);
    if (p == nullptr || got <= at) {
        truncated(a);
        return 0;
    }
    const void *end = std::memchr(p + at, 0, got - at);
    if (end == nullptr || (end == p + at && !may_be_empty)) {
        invalid_header(a);
        return 0;
    }
    return static_cast<size_t>(static_cast<const unsigned char *>(end) - (p + at)) + 1;
}

int read_folders(archive_read *a, cab_reader_state *cab, uint16_t count)
{
    const size_t record = 8 + size_t{cab->folder_reserve};
    const unsigned char *p = peek(a, record * count);
    if (p == nullptr)
        return truncated(a);
    cab->folders.resize(count);
    for (uint16_t i = 0; i < count; ++i, p += record) {
        cab_folder &f = cab->folders[i];
        f.data_offset = load_le32(p);
        f.blocks = load_le16(p + 4);
        // A type of 0x1503 means method 3, LZX, with 0x15 = 21 window bits.
        const uint16_t type = load_le16(p + 6);
        f.method = type & 0x0F;
        f.window_bits = type >> 8;
        // Offsets must rise from folder to folder, because the input is read forwards and data
        // already passed cannot be reached again.
        if (f.data_offset == 0 || (i > 0 && f.data_offset <= cab->folders[i - 1].data_offset))
            return invalid_header(a);
    }
    return consume(a, cab, static_cast<int64_t>(record * count));
}

// Checks a file against the table so far: its folder and its place in it.
bool file_fits(const cab_reader_state *cab, const cab_file &f, size_t index, size_t count)
{
    // The offset is checked first, so the subtraction cannot wrap, and offset + size stays within
    // 32 bits for the next file's check.
    if (f.offset > max_file_end || f.size > max_file_end - f.offset)
        return false;
    const size_t folders = cab->folders.size();
    size_t folder = f.folder_index;
    // A file carried over from the previous cabinet can stand only first in the table and belongs
    // to folder 0; one that goes on into the next cabinet must be last and belongs to the last
    // folder; one that does both must be the single file.
    switch (f.folder_index) {
    case continued_from_previous:
        if (index != 0)
            return false;
        folder = 0;
        break;
    case continued_both:
        if (count != 1)
            return false;
        folder = 0;
        break;
    case continued_to_next:
        if (index + 1 != count)
            return false;
        folder = folders - 1;
        break;
    default:
        if (folder >= folders)
            return false;
    }
    // Files lie end to end within a folder. If file 0 has offset 0 and size 100, file 1 must start
    // at 100 in the same folder or at 0 in a later one. This is what lets advance_to move forwards
    // only. A file that began in an earlier cabinet is exempt, as there is no predecessor here to
    // compare it with.
    if (f.folder_index != continued_from_previous && f.folder_index != continued_both) {
        uint32_t expected = 0;
        if (index > 0) {
            const cab_file &prev = cab->files[index - 1];
            const size_t prev_folder = prev.folder_index == continued_to_next ? folders - 1
                                       : prev.continued()                      ? 0
                                                                               : prev.folder_index;
            if (folder < prev_folder)
                return false;
            if (folder == prev_folder)
                expected = prev.offset + prev.size;
        }
        if (f.offset != expected)
            return false;
    }
    // An empty file needs no data, so its folder may be without blocks.
    return f.size == 0 || cab->folders[folder].blocks > 0;
}

int read_files(archive_read *a, cab_reader_state *cab, uint16_t count)
{
    // Sized once here and not again, since cab->file later points at an element.
    cab->files.resize(count);
    for (uint16_t i = 0; i < count; ++i) {
        const unsigned char *p = peek(a, 16);
        if (p == nullptr)
            return truncated(a);
        cab_file &f = cab->files[i];
        f.size = load_le32(p);
        f.offset = load_le32(p + 4);
        f.folder_index = load_le16(p + 8);
        f.mtime = dos_time_to_unix(uint32_t{load_le16(p + 10)} << 16 | load_le16(p + 12));
        f.attributes = static_cast<uint8_t>(load_le16(p + 14));
        if (consume(a, cab, 16) != AR_OK)
            return AR_FATAL;
        size_t got = 0;
        p = peek_up_to(a, name_window, &got);
        if (p == nullptr)
            return truncated(a);
        const void *end = std::memchr(p, 0, got);
        if (end == nullptr || end == p)
            return invalid_header(a);
        const size_t length = static_cast<size_t>(static_cast<const unsigned char *>(end) - p);
        f.name.assign(reinterpret_cast<const char *>(p), length);
        if (consume(a, cab, static_cast<int64_t>(length + 1)) != AR_OK)
            return AR_FATAL;
        if (!file_fits(cab, f, i, count))
            return invalid_header(a);
    }
    return AR_OK;
}

int read_cabinet_header(archive_read *a, cab_reader_state *cab)
{
    a->archive_format = AR_FORMAT_CAB;
    if (a->archive_format_name == nullptr)
        a->archive_format_name = "CAB";
    const unsigned char *p = peek(a, 42);
    if (p == nullptr)
        return truncated(a);
    if (starts_with_stub(p)) {
        if (skip_stub(a) != AR_OK)
            return AR_FATAL;
        if ((p = peek(a, 42)) == nullptr)
            return truncated(a);
    }
    // The offsets in the header and the folder table count from the signature, so a stub in front
    // of it is left out.
    cab->source_offset = 0;
    if (std::memcmp(p, "MSCF", 4) != 0)
        return fail(a, AR_ERRNO_FILE_FORMAT, "Couldn't find out CAB header");
    const uint32_t files_offset = load_le32(p + 16);
    cab->minor = p[24];
    cab->major = p[25];
    const uint16_t folder_count = load_le16(p + 26);
    const uint16_t file_count = load_le16(p + 28);
    cab->flags = load_le16(p + 30);
    cab->cabinet_index = load_le16(p + 34);
    // Later code takes folder 0 and folders.size() - 1 without a check, which needs at least one
    // folder.
    if (folder_count == 0 || file_count == 0)
        return invalid_header(a);
    // Grows to the length of everything before the folder table: 36 for a plain header, or 40 plus
    // the reserve, so 60 for a reserve of 20, and then the neighbours' texts.
    size_t fixed = header_size;
    if (cab->flags & flag_reserve) {
        const uint16_t header_reserve = load_le16(p + 36);
        if (header_reserve > max_header_reserve)
            return invalid_header(a);
        cab->folder_reserve = p[38];
        cab->data_reserve = p[39];
        fixed = reserve_header_size + header_reserve;
    }
    // Each neighbour cabinet: its name (not empty) and its disk's name.
    for (uint16_t flag : {flag_previous, flag_next}) {
        if ((cab->flags & flag) == 0)
            continue;
        for (bool may_be_empty : {false, true}) {
            const size_t length = text_length(a, fixed, may_be_empty);
            if (length == 0)
                return AR_FATAL;
            fixed += length;
        }
    }
    if (consume(a, cab, static_cast<int64_t>(fixed)) != AR_OK)
        return truncated(a);
    if (read_folders(a, cab, folder_count) != AR_OK)
        return AR_FATAL;
    // The folder table has been consumed by now, so a file table said to start before its end is
    // out of reach.
    if (files_offset < cab->source_offset) {
        archive_set_error(a, AR_ERRNO_MISC, "Invalid offset of CFFILE %jd < %jd", static_cast<intmax_t>(files_offset),
                          static_cast<intmax_t>(cab->source_offset));
        return AR_FATAL;
    }
    if (consume(a, cab, files_offset - cab->source_offset) != AR_OK)
        return truncated(a);
    if (read_files(a, cab, file_count) != AR_OK)
        return AR_FATAL;
    // A warning, given after the tables are loaded: files that lie wholly in this cabinet can
    // still be read, while cab_read_data refuses the continued ones.
    if (cab->cabinet_index != 0 || (cab->flags & (flag_previous | flag_next)) != 0) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Multivolume cabinet file is unsupported");
        return AR_WARN;
    }
    return AR_OK;
}

int folder_of(const cab_reader_state *cab, const cab_file &f)
{
    if (f.folder_index == continued_to_next)
        return static_cast<int>(cab->folders.size()) - 1;
    return f.continued() ? 0 : f.folder_index;
}

charset_conversion *conversion_for(archive_read *a, cab_reader_state *cab, bool utf8)
{
    if (utf8) {
        if (cab->sconv_utf8 == nullptr)
            cab->sconv_utf8 = charset_conversion_from(a, "UTF-8", 1);
        return cab->sconv_utf8;
    }
    if (cab->opt_sconv != nullptr)
        return cab->opt_sconv;
    // Looked up once. The flag is needed because the result may be null, which would otherwise
    // start the lookup again for every name.
    if (!cab->init_default_conversion) {
        cab->sconv_default = charset_conversion_default_read(a);
        cab->init_default_conversion = true;
    }
    return cab->sconv_default;
}

// Sets the pathname with '/' for '\'. In a name not marked UTF-8, a '\'
// right after a byte with bit 7 set may be the second byte of a double-byte
// character: the byte scan stops there and the wide form is rewritten.
int set_pathname(archive_read *a, cab_reader_state *cab, archive_entry *entry, const cab_file &f)
{
    const bool utf8 = (f.attributes & 0x80) != 0;
    charset_conversion *sc = conversion_for(a, cab, utf8);
    if (utf8 && sc == nullptr)
        return AR_FATAL;
    std::string name = f.name;
    bool stopped = false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\')
            continue;
        // In Shift_JIS, for one, 0x83 0x5C is a single katakana letter whose second byte equals
        // '\'. Changing it would damage the name, so the rest waits until the converted text tells
        // the characters apart.
        if (!utf8 && i > 0 && (static_cast<unsigned char>(name[i - 1]) & 0x80) != 0) {
            stopped = true;
            break;
        }
        name[i] = '/';
    }
    int status = AR_OK;
    if (archive_entry_copy_pathname_converted(entry, name.data(), name.size(), sc) != 0) {
        if (errno == ENOMEM)
            return fail(a, ENOMEM, "Can't allocate memory for Pathname");
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Pathname cannot be converted from %s to current locale",
                          charset_conversion_name(sc));
        // The unconverted bytes serve as the name, so the entry is returned with a warning instead
        // of being lost.
        archive_entry_copy_pathname_converted(entry, name.data(), name.size(), nullptr);
        status = AR_WARN;
    }
    if (stopped) {
        // Without a wide form the remaining '\' characters stay as they are.
        if (const wchar16 *wide = archive_entry_pathname_w(entry)) {
            std::basic_string<wchar16> w(wide);
            for (auto &ch : w)
                if (ch == '\\')
                    ch = '/';
            archive_entry_copy_pathname_w(entry, w.c_str());
        }
    }
    return status;
}

int cab_read_header(archive_read *a, archive_entry *entry)
{
    cab_reader_state *cab = state_of(a);
    if (!cab->header_read) {
        // Set before the attempt, so the tables are not parsed a second time from a source that
        // has moved on.
        cab->header_read = true;
        cab->header_status = read_cabinet_header(a, cab);
        if (cab->header_status < AR_WARN)
            return cab->header_status;
    }
    if (cab->next_file >= cab->files.size()) {
        cab->end_of_archive = true;
        return AR_EOF;
    }
    const cab_file &f = cab->files[cab->next_file++];
    cab->file = &f;
    cab->end_of_entry = false;
    cab->handed_out = 0;
    const int folder = folder_of(cab, f);
    // Files of one folder share its decoded stream, so the position is reset only on a change of
    // folder. pending_discard is left as it is: a stored block still waiting in the source has to
    // be consumed before next_block works out the distance to the new folder's data.
    if (folder != cab->folder) {
        cab->folder = folder;
        cab->blocks_read = 0;
        cab->folder_position = 0;
        cab->block = nullptr;
        cab->block_size = cab->block_used = 0;
    }
    int status = set_pathname(a, cab, entry, f);
    if (status == AR_FATAL)
        return AR_FATAL;
    if (cab->next_file == 1 && cab->header_status == AR_WARN)
        status = AR_WARN;  // the multivolume warning, unless the name gave its own
    archive_entry_set_size(entry, f.size);
    archive_entry_set_mode(entry, (f.attributes & 0x01) ? 0100555 : 0100666);
    archive_entry_set_mtime(entry, f.mtime, 0);
    cab->entry_offset = 0;
    cab->entry_remaining = f.size;
    // An empty file ends at once, so reading it needs no block and works even for a folder without
    // any.
    if (f.size == 0)
        cab->end_of_entry = true;
    std::snprintf(cab->format_name, sizeof cab->format_name, "CAB %d.%d (%s)", cab->major, cab->minor,
                  method_name(cab->folders[static_cast<size_t>(folder)].method));
    a->archive_format_name = cab->format_name;
    return status;
}

// The cabinet checksum: little-endian 32-bit words XORed, a final 1 to 3
// bytes taken as one big-endian value.
uint32_t checksum(const unsigned char *p, size_t n, uint32_t seed)
{
    // The seed lets next_block chain two ranges into one sum. With a seed of 0, the bytes 01 00 00
    // 00 05 give the word 1 and the tail 5, and so the sum 4.
    uint32_t sum = seed;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        sum ^= load_le32(p + i);
    uint32_t tail = 0;
    for (; i < n; ++i)
        tail = tail << 8 | p[i];
    return sum ^ tail;
}

int decode_mszip(archive_read *a, cab_reader_state *cab, const unsigned char *data, uint32_t compressed,
                 uint32_t size, bool last)
{
    if (compressed < 2 || data[0] != 'C' || data[1] != 'K')
        return fail(a, AR_ERRNO_MISC, "CFDATA incorrect(no MSZIP signature)");
    z_stream &z = cab->stream;
    int r;
    // blocks_read already counts this block, so 1 means the folder's first; a reset then drops the
    // dictionary left by an earlier folder. For later blocks the stream was made ready at the end
    // of the previous call. The -15 selects raw deflate, without a zlib header, and a 32 KiB
    // window.
    if (!cab->stream_valid) {
        z = z_stream{};
        r = inflateInit2(&z, -15);
        cab->stream_valid = r == Z_OK;
    } else if (cab->blocks_read == 1) {
        r = inflateReset(&z);
    } else {
        r = Z_OK;
    }
    if (r != Z_OK)
        return fail(a, AR_ERRNO_MISC, "Can't initialize deflate decompression");
    z.next_in = const_cast<unsigned char *>(data + 2);
    z.avail_in = compressed - 2;
    z.next_out = cab->uncompressed.get();
    z.avail_out = size;
    r = inflate(&z, Z_NO_FLUSH);
    if (r == Z_MEM_ERROR)
        return fail(a, ENOMEM, "Out of memory for deflate decompression");
    // Z_BUF_ERROR is let through because the check of `produced` below decides whether the block
    // is complete.
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
        archive_set_error(a, AR_ERRNO_MISC, "Deflate decompression failed (%d)", r);
        return AR_FATAL;
    }
    const uint32_t produced = size - z.avail_out;
    if (produced < size) {
        archive_set_error(a, AR_ERRNO_MISC, "Invalid uncompressed size (%d < %d)", static_cast<int>(produced),
                          static_cast<int>(size));
        return AR_FATAL;
    }
    // A block that is not the last has the full 32768 bytes, as next_block insists, so its output
    // fills the whole deflate window. The reset has to come first, because it would discard a
    // dictionary set before it.
    if (!last) {
        // The next block may refer back into this one's output.
        if (inflateReset(&z) != Z_OK || inflateSetDictionary(&z, cab->uncompressed.get(), size) != Z_OK)
            return fail(a, AR_ERRNO_MISC, "Can't initialize deflate decompression");
    }
    return AR_OK;
}

int decode_lzx(archive_read *a, cab_reader_state *cab, const cab_folder &folder, const unsigned char *data,
               uint32_t compressed, uint32_t size)
{
    // The window size belongs to the folder, so its first block gets a new decoder; later blocks
    // go on with the state left by the ones before.
    if (cab->blocks_read == 1) {
        lzx_decoder_free(cab->lzx);
        cab->lzx = lzx_decoder_new(folder.window_bits);
        if (cab->lzx == nullptr)
            return fail(a, AR_ERRNO_MISC, "Can't initialize LZX decompression");
    }
    // Reached when an earlier block of this folder failed and left no decoder to go on with.
    if (cab->lzx == nullptr)
        return fail(a, AR_ERRNO_MISC, "Can't initialize LZX decompression");
    const int r = lzx_decode_frame(cab->lzx, data, compressed, cab->uncompressed.get(), size);
    if (r != lzx_ok) {
        // The decoder is unusable after a failure.
        lzx_decoder_free(cab->lzx);
        cab->lzx = nullptr;
        archive_set_error(a, AR_ERRNO_MISC, "LZX decompression failed (%d)", r);
        return AR_FATAL;
    }
    return AR_OK;
}

// Reads, checks and decodes the folder's next data block.
int next_block(archive_read *a, cab_reader_state *cab)
{
    // The stored block handed out last is consumed only now, because the caller was given a
    // pointer into the input buffer.
    if (cab->pending_discard > 0) {
        const int64_t n = cab->pending_discard;
        cab->pending_discard = 0;
        if (consume(a, cab, n) != AR_OK)
            return AR_FATAL;
    }
    const cab_folder &folder = cab->folders[static_cast<size_t>(cab->folder)];
    // AR_FAILED rather than AR_FATAL: this file is given up, but the caller can go on to files in
    // other folders.
    if (folder.method != method_none && folder.method != method_mszip && folder.method != method_lzx) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Unsupported CAB compression: %s", method_name(folder.method));
        return AR_FAILED;
    }
    if (cab->blocks_read >= folder.blocks)
        return invalid_data(a);
    // The jump to a folder's first block also passes whatever was left unread of the folder before
    // it.
    if (cab->blocks_read == 0) {
        if (folder.data_offset < cab->source_offset) {
            archive_set_error(a, AR_ERRNO_MISC, "Invalid offset of CFDATA in folder(%d) %jd < %jd", cab->folder,
                              static_cast<intmax_t>(folder.data_offset), static_cast<intmax_t>(cab->source_offset));
            return AR_FATAL;
        }
        if (consume(a, cab, folder.data_offset - cab->source_offset) != AR_OK)
            return truncated(a);
    }
    const size_t head = 8 + size_t{cab->data_reserve};
    const unsigned char *p = peek(a, head);
    if (p == nullptr)
        return truncated(a);
    const uint32_t stored_sum = load_le32(p);
    const uint32_t compressed = load_le16(p + 4);
    const uint32_t size = load_le16(p + 6);
    const bool last = cab->blocks_read + 1 == folder.blocks;
    // Only a folder's last block may hold fewer than 32768 bytes, which decode_mszip relies on for
    // its dictionary. The upper limit keeps the output within the buffer allocated below. A stored
    // block must have two equal sizes, as its bytes are handed out unchanged.
    if (compressed == 0 || compressed > max_compressed_block || size == 0 || size > max_uncompressed_block ||
        (size < max_uncompressed_block && !last) || (folder.method == method_none && compressed != size))
        return invalid_data(a);
    // The longer peek may move the buffer, so the pointer is fetched anew; the header values were
    // copied out above.
    p = peek(a, head + compressed);
    if (p == nullptr)
        return truncated(a);
    const unsigned char *data = p + head;
    // The sum runs over the data first and then, seeded with that result, over the header from
    // byte 4 on: the two sizes and the reserved bytes, but not the stored sum itself. A stored sum
    // of 0 skips the check.
    if (stored_sum != 0) {
        const uint32_t sum = checksum(p + 4, head - 4, checksum(data, compressed, 0));
        if (sum != stored_sum) {
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Checksum error CFDATA[%d] %x:%x in %d bytes",
                              static_cast<int>(cab->blocks_read), stored_sum, sum, static_cast<int>(compressed));
            return AR_FATAL;
        }
    }
    // Counted before decoding, since both decoders recognise a folder's first block by the value
    // 1.
    ++cab->blocks_read;
    cab->block_used = 0;
    cab->block_size = size;
    if (folder.method == method_none) {
        // Handed out straight from the source, consumed once used.
        cab->block = data;
        cab->pending_discard = static_cast<int64_t>(head + compressed);
        return AR_OK;
    }
    if (cab->uncompressed == nullptr) {
        cab->uncompressed.reset(new (std::nothrow) unsigned char[max_uncompressed_block]);
        if (cab->uncompressed == nullptr)
            return fail(a, ENOMEM, "No memory for CAB reader");
    }
    const int r = folder.method == method_mszip ? decode_mszip(a, cab, data, compressed, size, last)
                                                : decode_lzx(a, cab, folder, data, compressed, size);
    cab->block = cab->uncompressed.get();
    if (r != AR_OK) {
        // With block_used also 0 the block counts as used up, so no half-decoded bytes are handed
        // out.
        cab->block_size = 0;
        return r;
    }
    // `data` points into the input buffer, so the block is consumed after the decoder is done with
    // it.
    return consume(a, cab, static_cast<int64_t>(head + compressed));
}

// Passes decoded bytes of the folder up to `target`, decoding as needed.
int advance_to(archive_read *a, cab_reader_state *cab, int64_t target)
{
    // Skipped blocks are decoded too, as later ones may refer back to their output. To reach 40000
    // from 0, the first block is passed whole and then 7232 bytes of the second. A target already
    // reached needs no work, and there is no way back.
    while (cab->folder_position < target) {
        if (cab->block_used == cab->block_size) {
            const int r = next_block(a, cab);
            if (r != AR_OK)
                return r;
        }
        int64_t n = cab->block_size - cab->block_used;
        if (n > target - cab->folder_position)
            n = target - cab->folder_position;
        cab->block_used += static_cast<uint32_t>(n);
        cab->folder_position += n;
    }
    return AR_OK;
}

int cab_read_data(archive_read *a, const void **buff, size_t *size, int64_t *offset)
{
    cab_reader_state *cab = state_of(a);
    *buff = nullptr;
    *size = 0;
    *offset = cab->entry_offset;
    if (cab->end_of_archive || cab->file == nullptr) {
        *offset = 0;
        return AR_EOF;
    }
    const cab_file &f = *cab->file;
    if (f.continued()) {
        archive_clear_error(a);
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Cannot restore this file split in multivolume");
        *offset = 0;
        return AR_FAILED;
    }
    cab->handed_out = 0;
    if (cab->end_of_entry)
        return AR_EOF;
    // One call returns at most the rest of one block. A file of 50000 bytes at folder offset 30000
    // comes as 2768, 32768 and 14464 bytes. The returned pointer holds until the next block is
    // fetched.
    const int64_t position = int64_t{f.offset} + cab->entry_offset;
    int r = advance_to(a, cab, position);
    // advance_to can stop exactly at a block's end, as when a file starts at 32768; the next block
    // is then needed before there is a byte to return.
    if (r == AR_OK && cab->block_used == cab->block_size)
        r = next_block(a, cab);
    if (r != AR_OK)
        return r;
    int64_t n = cab->block_size - cab->block_used;
    if (n > cab->entry_remaining)
        n = cab->entry_remaining;
    *buff = cab->block + cab->block_used;
    *size = static_cast<size_t>(n);
    cab->block_used += static_cast<uint32_t>(n);
    cab->folder_position += n;
    cab->entry_offset += n;
    cab->entry_remaining -= n;
    if (cab->entry_remaining == 0)
        cab->end_of_entry = true;
    return AR_OK;
}

// Nothing is decoded: the next entry read from this folder passes the
// skipped bytes first.
int cab_read_data_skip(archive_read *a)
{
    cab_reader_state *cab = state_of(a);
    if (cab->end_of_archive)
        return AR_EOF;
    // If the next entry lies in another folder, the rest of this one is never decoded.
    cab->entry_remaining = 0;
    cab->end_of_entry = true;
    return AR_OK;
}

int cab_options(archive_read *a, const char *key, const char *value)
{
    cab_reader_state *cab = state_of(a);
    if (std::strcmp(key, "hdrcharset") == 0) {
        if (value == nullptr || value[0] == '\0') {
            archive_set_error(a, AR_ERRNO_MISC, "cab: hdrcharset option needs a character-set name");
            return AR_FAILED;
        }
        // Applies to names without the UTF-8 attribute; conversion_for ignores it for marked ones.
        cab->opt_sconv = charset_conversion_from(a, value, 0);
        return cab->opt_sconv != nullptr ? AR_OK : AR_FATAL;
    }
    return AR_WARN;
}

int cab_cleanup(archive_read *a)
{
    delete state_of(a);
    a->format->data = nullptr;
    return AR_OK;
}

}  // namespace

int archive_read_support_format_cab(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_format_cab") != AR_OK)
        return AR_FATAL;
    auto *cab = new (std::nothrow) cab_reader_state;
    if (cab == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate CAB data");
        return AR_FATAL;
    }
    read_format_slot slot;
    slot.data = cab;
    slot.name = "cab";
    slot.bid = cab_bid;
    slot.options = cab_options;
    slot.read_header = cab_read_header;
    slot.read_data = cab_read_data;
    slot.read_data_skip = cab_read_data_skip;
    slot.cleanup = cab_cleanup;
    const int status = __archive_read_register_format(as_read(handle), slot);
    // After a failed registration cab_cleanup is not going to run for this state, so it is freed
    // here.
    if (status != AR_OK)
        delete cab;
    return status;
}
