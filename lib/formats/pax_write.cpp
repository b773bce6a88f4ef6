// The pax writer: a leniently formatted ustar header per entry, preceded by
// an extended header ('x') of pax records when the ustar fields cannot hold
// the entry (full pax also records the extra times). Sparse files are
// written in the GNU 1.0 layout; Mac metadata goes into a "._" companion.
#include "formats/pax_write.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "core/charset.h"
#include "core/entry.h"
#include "core/handle.h"
#include "formats/tar_fields.h"
#include "formats/ustar_header.h"
#include "formats/ustar_write.h"
#include "disk/file_layer.h"

namespace {

constexpr int64_t OCTAL11_LIMIT = 8589934591;  // 8^11 - 1: the largest 11-digit mtime
// This is 8^11, one more than eleven octal digits can hold: 8589934591 still fits the size field
// and 8589934592 needs a "size" record.
constexpr int64_t SIZE_LIMIT = int64_t{1} << 33;  // sizes from here on need a record
// Six octal digits end at 262143, which is why the extended header's own ids are capped at
// ID_LIMIT - 1.
constexpr int64_t ID_LIMIT = 262144;              // 8^6: ids and device numbers from here on
constexpr unsigned XATTR_SCHILY = 1, XATTR_TESSAROLIN = 2;

// One stretch of the entry's data as the caller writes it: holes are
// counted off, data is stored.
struct pax_block {
    // `remaining` counts down as the caller's bytes arrive. A used-up block stays in the list with
    // 0 left and is stepped over by open_block.
    pax_block(bool hole, uint64_t length) : is_hole(hole), remaining(length) {}
    bool is_hole;
    uint64_t remaining;
};

// One state serves the whole archive. Options and the charset conversion last across entries,
// while the records, the map and the blocks belong to the current entry and are cleared when the
// next header begins.
struct pax_writer_state {
    // Zeros owed after the stored data to fill its last 512-byte block. It is worked out as if all
    // data will arrive; missing data is added to it at the finish.
    uint64_t entry_padding = 0;
    archive_string pax_header;
    // Text of the map still to be written. A non-empty string doubles as the flag that no data
    // byte may go out yet.
    archive_string sparse_map;
    // This has meaning only while sparse_map is non-empty. It is not reset between entries, so it
    // must not be read on its own.
    uint64_t sparse_map_padding = 0;
    std::vector<pax_block> blocks;
    // Index of the first block that may still have bytes left. It moves forward only, until the
    // header or the finish sets it back to 0.
    size_t current_block = 0;
    charset_conversion *sconv_utf8 = nullptr;
    bool opt_binary = false;
    // Zero turns alignment off. Other values have passed the checks in pax_options, and the
    // arithmetic in add_alignment_record relies on their being multiples of 512.
    uint32_t align = 0;
    unsigned xattr_forms = XATTR_SCHILY | XATTR_TESSAROLIN;
    // A sparse entry's name for its extended header, kept from entry to
    // entry so that its buffer serves again.
    std::string sparse_entry_name;

    // The two archive_string buffers need an explicit free; the vector and the std::string release
    // themselves.
    ~pax_writer_state()
    {
        archive_string_free(&pax_header);
        archive_string_free(&sparse_map);
    }
};

pax_writer_state *state_of(archive_write *a) { return static_cast<pax_writer_state *>(a->format_data); }

bool has_high_byte(std::string_view text)
{
    // The cast matters where plain char is signed: a byte such as 0xC3 would be negative there and
    // would not compare as 0x80 or more.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Removes trailing "/" and "/." elements; true when any was removed.
bool trim_trailing_slashes(std::string_view &path)
{
    // The two endings are stripped in turn until neither matches: "a/b/./" becomes "a/b/." and
    // then "a/b". Both "/" and "/." end up empty, while a lone "." is kept.
    bool removed = false;
    for (;;) {
        if (!path.empty() && path.back() == '/') {
            path.remove_suffix(1);
        } else if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
            path.remove_suffix(2);
        } else {
            return removed;
        }
        removed = true;
    }
}

// ---- options ----

int pax_options(archive_write *a, const char *key, const char *value)
{
    // A known key with a bad value gives AR_FAILED and leaves the setting as it was; an unknown
    // key gives AR_WARN at the end.
    pax_writer_state *state = state_of(a);
    archive_handle *handle = a;
    // A null value and an empty one are treated alike, and each key below refuses both.
    const bool has_value = value != nullptr && value[0] != '\0';
    if (std::strcmp(key, "hdrcharset") == 0) {
        if (!has_value) {
            archive_set_error(handle, AR_ERRNO_MISC, "pax: hdrcharset option needs a character-set name");
            return AR_FAILED;
        }
        if (std::strcmp(value, "BINARY") == 0 || std::strcmp(value, "binary") == 0) {
            state->opt_binary = true;
            return AR_OK;
        }
        if (std::strcmp(value, "UTF-8") == 0) {
            state->sconv_utf8 = charset_conversion_to(handle, "UTF-8", 0);
            return state->sconv_utf8 != nullptr ? AR_OK : AR_FATAL;
        }
        archive_set_error(handle, AR_ERRNO_MISC, "pax: invalid charset name");
        return AR_FAILED;
    }
    if (std::strcmp(key, "xattrheader") == 0) {
        if (!has_value) {
            archive_set_error(handle, AR_ERRNO_MISC, "pax: xattrheader requires a value");
            return AR_FAILED;
        }
        // Each name is accepted in all capitals or all small letters; a mixed form such as
        // "Schily" matches neither column and is refused.
        const struct {
            const char *upper, *lower;
            unsigned forms;
        } choices[] = {{"ALL", "all", XATTR_SCHILY | XATTR_TESSAROLIN},
                       {"SCHILY", "schily", XATTR_SCHILY},
                       {"TESSAROLIN", "tessarolin", XATTR_TESSAROLIN}};
        for (const auto &c : choices) {
            if (std::strcmp(value, c.upper) == 0 || std::strcmp(value, c.lower) == 0) {
                state->xattr_forms = c.forms;
                return AR_OK;
            }
        }
        archive_set_error(handle, AR_ERRNO_MISC, "pax: invalid xattr header name");
        return AR_FAILED;
    }
    if (std::strcmp(key, "align") == 0) {
        if (!has_value) {
            archive_set_error(handle, AR_ERRNO_MISC, "pax: align option needs a value");
            return AR_FAILED;
        }
        uint64_t n = 0;
        const char *p = value;
        // The bound on n stops the loop soon after the limit is passed, so a long run of digits
        // cannot overflow. Either digits are left over or n is above 1048576, and both are refused
        // below.
        for (; *p >= '0' && *p <= '9' && n <= 1048576; ++p)
            n = n * 10 + static_cast<uint64_t>(*p - '0');
        // A leftover character rejects input such as "4096k". 1536 is a multiple of 512 but fails
        // the power-of-two test, since 1536 & 1535 is 1024.
        if (*p != '\0' || n == 0 || n % TAR_BLOCK_SIZE != 0 || (n & (n - 1)) != 0 || n > 1048576) {
            archive_set_error(handle, AR_ERRNO_MISC,
                              "pax: align must be a power of two, a multiple of 512, and no larger than 1 MiB");
            return AR_FAILED;
        }
        state->align = static_cast<uint32_t>(n);
        return AR_OK;
    }
    return AR_WARN;
}

// ---- data ----

// The sparse map goes out before the first data byte, or at the finish of an
// entry that was given no data.
int flush_sparse_map(archive_write *a, pax_writer_state *state)
{
    // An empty map means that the entry is not sparse or that its map is already out, so calling
    // this before every write costs nothing.
    if (state->sparse_map.length == 0)
        return AR_OK;
    int r = __archive_write_emit(a, state->sparse_map.s, state->sparse_map.length);
    if (r == AR_OK)
        r = __archive_write_zeros(a, state->sparse_map_padding);
    // The map is emptied even when the write failed, so a later call does not send it a second
    // time.
    archive_string_empty(&state->sparse_map);
    return r;
}

// The data block the caller's next bytes belong to, past those used up;
// none after the last.
pax_block *open_block(pax_writer_state *state)
{
    // The loop also passes blocks that were empty from the start, such as the zero-length region
    // that closes a sparse map.
    while (state->current_block < state->blocks.size() && state->blocks[state->current_block].remaining == 0)
        ++state->current_block;
    return state->current_block < state->blocks.size() ? &state->blocks[state->current_block] : nullptr;
}

// Stored bytes pass unchanged once the sparse map is out.
uint64_t pax_data_room(archive_write *a)
{
    // The result is 0 while the map is pending, inside a hole and after the last block. In those
    // cases the bytes have to go through pax_write_data, which deals with all three.
    pax_writer_state *state = state_of(a);
    const pax_block *b = open_block(state);
    return state->sparse_map.length == 0 && b != nullptr && !b->is_hole ? b->remaining : 0;
}

// Must follow a pax_data_room call that returned at least n, with n above zero. Past the last
// block open_block returns null, and this line dereferences its result.
void pax_data_placed(archive_write *a, size_t n) { open_block(state_of(a))->remaining -= n; }

// Returns how many of the caller's bytes were used up, counting those that fell into holes. With a
// 4096-byte hole followed by 512 data bytes, a write of 4608 emits only the last 512 and returns
// 4608. Bytes beyond the last block are not taken, which gives a short count.
ar_ssize_t pax_write_data(archive_write *a, const void *buffer, size_t n)
{
    pax_writer_state *state = state_of(a);
    int r = flush_sparse_map(a, state);
    if (r != AR_OK)
        return r;
    const char *p = static_cast<const char *>(buffer);
    size_t accepted = 0;
    for (pax_block *b; accepted < n && (b = open_block(state)) != nullptr;) {
        // The minimum is taken in 64 bits because a block may be larger than size_t can express.
        // The result is at most n - accepted, so the cast back loses nothing.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(b->remaining, n - accepted));
        if (!b->is_hole) {
            r = __archive_write_emit(a, p + accepted, take);
            if (r != AR_OK)
                return r;
        }
        b->remaining -= take;
        accepted += take;
    }
    return static_cast<ar_ssize_t>(accepted);
}

// Completes the entry to the size its header promised, whatever the caller delivered, so that the
// next header starts where a reader expects it.
int pax_finish_entry(archive_write *a)
{
    pax_writer_state *state = state_of(a);
    int r = flush_sparse_map(a, state);
    if (r != AR_OK)
        return r;
    // Data that never came is replaced by zeros; holes add nothing. For a 1000-byte entry of which
    // 600 bytes were written, 24 of padding plus 400 missing gives 424, and 600 + 424 fills two
    // blocks.
    uint64_t owed = state->entry_padding;
    for (size_t i = state->current_block; i < state->blocks.size(); ++i)
        if (!state->blocks[i].is_hole)
            owed += state->blocks[i].remaining;
    state->blocks.clear();
    state->current_block = 0;
    state->entry_padding = 0;
    return __archive_write_zeros(a, owed);
}

// Two blocks of zeros are the tar end-of-archive marker.
int pax_close(archive_write *a) { return __archive_write_zeros(a, 2 * TAR_BLOCK_SIZE); }

int pax_free(archive_write *a)
{
    delete state_of(a);
    a->format_data = nullptr;
    return AR_OK;
}

// ---- header ----

void append_base64(archive_string *dest, const unsigned char *p, size_t n)
{
    // The output carries no '=' padding: one leftover byte gives two digits and two leftover bytes
    // give three. The single byte 0x4D becomes "TQ".
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (; n >= 3; p += 3, n -= 3) {
        // Three bytes form a 24-bit number with the first byte on top, which is then read off as
        // four 6-bit digits from the high end.
        const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        for (int shift = 18; shift >= 0; shift -= 6)
            archive_strappend_char(dest, digits[(v >> shift) & 0x3F]);
    }
    if (n > 0) {
        const uint32_t v = (uint32_t{p[0]} << 16) | (n == 2 ? uint32_t{p[1]} << 8 : 0);
        archive_strappend_char(dest, digits[(v >> 18) & 0x3F]);
        archive_strappend_char(dest, digits[(v >> 12) & 0x3F]);
        if (n == 2)
            archive_strappend_char(dest, digits[(v >> 6) & 0x3F]);
    }
}

// Attribute names travel %-encoded: bytes outside '!'..'~', '%' and '='.
std::string encode_xattr_name(const char *name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are read as unsigned so that those above 0x7F compare greater than '~' and give a
    // valid index into hex. "user.a=b" becomes "user.a%3Db"; a bare '=' would end the record's
    // keyword early, and '%' is encoded to keep decoding unambiguous.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p) {
        if (*p < '!' || *p > '~' || *p == '%' || *p == '=') {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 0xF];
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

void add_record(pax_writer_state *state, const char *keyword, std::string_view value)
{
    pax_append_record(&state->pax_header, keyword, value.data(), value.size());
}

void add_xattr_records(pax_writer_state *state, archive_entry *entry)
{
    const char *name;
    const void *value;
    size_t size;
    // The entry holds the iteration position, so it is rewound before the loop; otherwise an
    // earlier walk could leave attributes out.
    archive_entry_xattr_reset(entry);
    while (archive_entry_xattr_next(entry, &name, &value, &size) == AR_OK) {
        const std::string encoded = encode_xattr_name(name);
        // The two forms are independent: with both bits set each attribute yields two records, one
        // in base64 and one with the raw bytes.
        if (state->xattr_forms & XATTR_TESSAROLIN) {
            archive_string b64;
            append_base64(&b64, static_cast<const unsigned char *>(value), size);
            add_record(state, ("TESSAROLIN.xattr." + encoded).c_str(), std::string_view(b64.s ? b64.s : "", b64.length));
            archive_string_free(&b64);
        }
        if (state->xattr_forms & XATTR_SCHILY)
            add_record(state, ("SCHILY.xattr." + encoded).c_str(),
                       std::string_view(static_cast<const char *>(value), size));
    }
}

// Adds one record for each ACL type the entry has. A list that cannot be translated is left out
// and lowers the result to AR_WARN while the others still go in; only running out of memory ends
// the work with AR_FATAL.
int add_acl_records(archive_handle *handle, pax_writer_state *state, archive_entry *entry)
{
    const int types = archive_entry_acl_types(entry);
    const struct {
        int type;
        int flags;
        const char *keyword;
    } forms[] = {
        {ACL_TYPE_NFS4, ACL_TEXT_EXTRA_ID | ACL_TEXT_COMMAS | ACL_TEXT_COMPACT, "SCHILY.acl.ace"},
        {ACL_TYPE_ACCESS, ACL_TYPE_ACCESS | ACL_TEXT_EXTRA_ID | ACL_TEXT_COMMAS, "SCHILY.acl.access"},
        {ACL_TYPE_DEFAULT, ACL_TYPE_DEFAULT | ACL_TEXT_EXTRA_ID | ACL_TEXT_COMMAS, "SCHILY.acl.default"},
    };
    int status = AR_OK;
    for (const auto &form : forms) {
        if ((types & form.type) == 0)
            continue;
        ar_ssize_t length = 0;
        // A null result is ambiguous, and errno tells "no text needed" from a failure. Without
        // this reset, a value left by an earlier call would turn the harmless case into an error.
        errno = 0;
        char *text = acl_list_format(handle, &entry->acl, &length, form.flags, state->sconv_utf8);
        if (text == nullptr && errno == 0)
            continue;  // nothing beyond the mode
        if (text == nullptr) {
            if (errno == ENOMEM) {
                archive_set_error(handle, ENOMEM, "%s %s", "Can't allocate memory for ", form.keyword);
                return AR_FATAL;
            }
            archive_set_error(handle, AR_ERRNO_FILE_FORMAT, "%s %s %s", "Can't translate ", form.keyword,
                              " to UTF-8");
            status = AR_WARN;
            continue;
        }
        if (length > 0)
            add_record(state, form.keyword, std::string_view(text, static_cast<size_t>(length)));
        // The formatted text belongs to this function; add_record has finished with it by now.
        std::free(text);
    }
    return status;
}

struct entry_deleter {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

// Declared early because the companion is written through the same function that calls
// write_mac_companion. The recursion ends after one level, since the companion entry is given no
// Mac metadata.
int pax_write_header(archive_write *a, archive_entry *entry);

// Mac metadata travels as a "._" file beside the entry.
int write_mac_companion(archive_write *a, archive_entry *entry, const void *blob, size_t blob_size)
{
    // Writes a complete entry of header, data and finish through the shared state. It therefore
    // has to run before the main entry puts anything of its own there.
    archive_handle *handle = a;
    const char *narrow = archive_entry_pathname(entry);
    std::string_view path = narrow != nullptr ? narrow : "";
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty()) {
        archive_set_error(handle, AR_ERRNO_FILE_FORMAT, "Can't set mac metadata for empty pathname");
        return AR_FAILED;
    }
    // The prefix goes on the last element only: "dir/file" becomes "dir/._file", and a name
    // without a slash gets it at the front.
    const size_t slash = path.rfind('/');
    const size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    std::string name = std::string(path.substr(0, base)) + "._" + std::string(path.substr(base));

    entry_ptr extra(archive_entry_new(handle));
    if (extra == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate pax data");
        return AR_FAILED;
    }
    archive_entry_copy_pathname(extra.get(), name.c_str());
    archive_entry_set_filetype(extra.get(), AE_IFREG);
    archive_entry_set_size(extra.get(), static_cast<int64_t>(blob_size));
    archive_entry_set_perm(extra.get(), archive_entry_perm(entry));
    archive_entry_set_mtime(extra.get(), archive_entry_mtime(entry), archive_entry_mtime_nsec(entry));
    archive_entry_set_uid(extra.get(), archive_entry_uid(entry));
    archive_entry_copy_uname(extra.get(), archive_entry_uname(entry));
    archive_entry_set_gid(extra.get(), archive_entry_gid(entry));
    archive_entry_copy_gname(extra.get(), archive_entry_gname(entry));

    int status = pax_write_header(a, extra.get());
    if (status < AR_WARN)
        return status;
    const ar_ssize_t written = pax_write_data(a, blob, blob_size);
    // Byte counts and status codes share this return type; the counts are never negative, so a
    // value below AR_WARN is a failure.
    if (written < AR_WARN)
        return static_cast<int>(written);
    const int r = pax_finish_entry(a);
    if (r < AR_WARN)
        return r;
    // Lower codes are worse, so the minimum keeps a warning from either step.
    return std::min(status, r);
}

// The 'x' header: its own ustar block, the records, the alignment pad bytes
// and zeros up to the block end.
int write_extended_header(archive_write *a, pax_writer_state *state, archive_entry *copy, std::string_view entry_name,
                          uint64_t pad_bytes)
{
    archive_handle *handle = a;
    entry_ptr x(archive_entry_new(handle));
    if (x == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate pax data");
        return AR_FATAL;
    }
    // pad_bytes is the part of the padding record not yet in pax_header. It has to be counted
    // here, because the size field covers the whole body.
    const uint64_t body = state->pax_header.length + pad_bytes;
    archive_entry_copy_pathname(x.get(), pax_header_path(entry_name).c_str());
    archive_entry_set_size(x.get(), static_cast<int64_t>(body));
    // An id that is too large is capped so that this block can be formatted; the true value
    // travels in the "uid" or "gid" record. An id of 300000 appears here as 262143.
    archive_entry_set_uid(x.get(), std::min<int64_t>(archive_entry_uid(copy), ID_LIMIT - 1));
    archive_entry_set_gid(x.get(), std::min<int64_t>(archive_entry_gid(copy), ID_LIMIT - 1));
    // The set-user-id, set-group-id and sticky bits are dropped; the extended header is not the
    // file itself.
    archive_entry_set_mode(x.get(), archive_entry_mode(copy) & ~07000);
    archive_entry_copy_uname(x.get(), archive_entry_uname(copy));
    archive_entry_copy_gname(x.get(), archive_entry_gname(copy));
    // Times before 1970 or beyond eleven octal digits are pulled into range here, while the
    // "mtime" record keeps the exact value.
    archive_entry_set_mtime(x.get(), std::clamp<int64_t>(archive_entry_mtime(copy), 0, OCTAL11_LIMIT), 0);

    char block[TAR_BLOCK_SIZE];
    const int formatted = fill_ustar_block(a, block, x.get(), 'x', true, nullptr);
    if (formatted < AR_WARN) {
        archive_set_error(handle, AR_ERRNO_MISC, "archive_write_pax_header: 'x' header failed?!  This can't happen");
        return AR_FATAL;
    }
    if (__archive_write_emit(a, block, TAR_BLOCK_SIZE) != AR_OK ||
        __archive_write_emit(a, state->pax_header.s, state->pax_header.length) != AR_OK)
        return AR_FATAL;
    if (pad_bytes > 0) {
        char xs[1024];
        std::memset(xs, 'X', sizeof xs);
        // The last pad byte is the newline that ends the record, so one 'X' fewer is written. For
        // 3000 pad bytes the pieces are 1024, 1024 and 951, then the newline.
        for (uint64_t left = pad_bytes - 1; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof xs));
            if (__archive_write_emit(a, xs, n) != AR_OK)
                return AR_FATAL;
            left -= n;
        }
        if (__archive_write_emit(a, "\n", 1) != AR_OK)
            return AR_FATAL;
    }
    // The outer remainder keeps a body that already fills its blocks from gaining a whole block of
    // zeros: 700 bytes need 324 more, 1024 need none.
    if (__archive_write_zeros(a, (TAR_BLOCK_SIZE - body % TAR_BLOCK_SIZE) % TAR_BLOCK_SIZE) != AR_OK)
        return AR_FATAL;
    // Only AR_OK or AR_WARN gets this far, and the caller merges it into the entry's status.
    return formatted;
}

// Pads the extended header so that the entry's data starts at a multiple of
// `align`: appends the prefix of a "TESSAROLIN.pad" record and returns how
// many 'X' bytes and newline still belong to it.
uint64_t add_alignment_record(archive_write *a, pax_writer_state *state)
{
    // The bytes written so far give the position where the next header will start. Nothing may be
    // emitted between this reading and the extended header, or the result is off.
    const uint64_t k = static_cast<uint64_t>(archive_filter_bytes(a, 0));
    const uint64_t w = state->pax_header.length;
    const uint64_t block = TAR_BLOCK_SIZE, align = state->align;
    // Without records, only the ustar block stands before the data. With them there are two header
    // blocks and the records rounded up to a full block.
    const uint64_t data_start = w == 0 ? k + block : (k + 2 * block + w + block - 1) / block * block;
    if (data_start % align == 0)
        return 0;
    // The body length that puts the data on a boundary. The extra 64 bytes ensure room for the
    // record's own length digits, keyword and newline. With k = 0, w = 0 and align = 4096, the sum
    // 5183 rounds down to 4096, leaving 3072, and the data starts at 512 + 3072 + 512 = 4096.
    const uint64_t wanted = (k + 2 * block + w + 64 + align - 1) / align * align - (k + 2 * block);
    // A pax record's length counts its own digits. Fixing the total first and filling up with 'X'
    // avoids having the digits change the length. In the example the prefix "3072 TESSAROLIN.pad="
    // takes 20 bytes and 3052 are returned; 16 is the length of the text after the digits.
    const uint64_t record = wanted - w;
    const std::string digits = std::to_string(record);
    archive_strcat(&state->pax_header, digits.c_str());
    archive_strcat(&state->pax_header, " TESSAROLIN.pad=");
    // The record's remaining bytes: 'X's and the newline.
    return record - digits.size() - 16;
}

// Works in a fixed order: convert the texts, collect the records while cutting fields to fit,
// format the ustar block, then write the extended header followed by that block. The records must
// be complete before anything is written, because the extended header's size and the alignment
// depend on them.
int pax_write_header(archive_write *a, archive_entry *entry)
{
    archive_handle *handle = a;
    pax_writer_state *state = state_of(a);
    // `entry` is redirected to a copy further down; this pointer stays on the caller's own entry,
    // from which the sparse regions, ACLs and attributes are read.
    archive_entry *const caller = entry;
    const bool full = handle->archive_format == AR_FORMAT_TAR_PAX;

    if (archive_entry_pathname(entry) == nullptr && archive_entry_pathname_w(entry) == nullptr) {
        archive_set_error(handle, AR_ERRNO_MISC, "Can't record entry in tar file without pathname");
        return AR_FAILED;
    }
    // The conversion is made for the first entry that needs it and kept in the state for later
    // ones.
    if (!state->opt_binary && state->sconv_utf8 == nullptr) {
        state->sconv_utf8 = charset_conversion_to(handle, "UTF-8", 1);
        if (state->sconv_utf8 == nullptr)
            return AR_FAILED;
    }
    // This is kept per entry, so one name that cannot be translated does not push later entries
    // into binary mode.
    bool binary = state->opt_binary;
    charset_conversion *sc = binary ? nullptr : state->sconv_utf8;
    int status = AR_OK;

    // Each text whose translation is lossy switches the entry to binary mode.
    auto convert = [&](tar_text which, std::string_view *out) {
        const char *p;
        size_t n;
        const int r = tar_convert_text(handle, entry, which, binary ? nullptr : sc, &p, &n);
        if (r < AR_WARN)
            return r;
        // The warning goes into `status` and the call still succeeds. From here on `binary` makes
        // further conversions run without a charset.
        if (r == AR_WARN) {
            binary = true;
            status = std::min(status, r);
        }
        *out = std::string_view(p, n);
        return AR_OK;
    };
    std::string_view hardlink, path, uname, gname, linkpath;
    // The hard link is looked at first because it decides whether the file type matters: a link to
    // a type tar cannot store is still accepted.
    int r = convert(tar_text::hardlink, &hardlink);
    if (r < AR_WARN)
        return r;
    const bool is_hardlink = !hardlink.empty();
    const unsigned filetype = archive_entry_filetype(entry);
    if (!is_hardlink && tar_typeflag_of(filetype) < 0) {
        __archive_write_refuse_filetype(a, entry, "pax");
        return AR_FAILED;
    }
    if (filetype == AE_IFDIR)
        tar_entry_mark_directory(entry);

    size_t mac_size = 0;
    const void *mac = archive_entry_mac_metadata(entry, &mac_size);
    if (mac != nullptr && mac_size > 0) {
        r = write_mac_companion(a, entry, mac, mac_size);
        if (r < AR_WARN)
            return r;
        status = std::min(status, r);
    }

    // The entry is copied only when a field must change for the header
    // (most entries need no copy); until then its texts come from the
    // caller's entry, or from the copy that has '/' separators. Fields are
    // changed in a copy of that, so the texts taken from it stay valid.
    archive_entry *separated = entry_to_posix_separators(entry);
    // Takes ownership only if a new entry was made. When the caller's own entry came back, it must
    // not be freed here.
    entry_ptr separated_copy(separated != entry ? separated : nullptr);
    entry_ptr copy;
    // The first call clones the entry and later calls reuse the clone. Each call points `entry` at
    // it, so later reads through `entry` see the changed fields.
    auto writable = [&]() {
        if (copy == nullptr)
            copy.reset(archive_entry_clone(separated));
        if (copy == nullptr) {
            archive_set_error(handle, ENOMEM, "Can't allocate pax data");
            return false;
        }
        entry = copy.get();
        return true;
    };
    if (separated == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate pax data");
        return AR_FATAL;
    }
    // Clears what an earlier entry, a failed header or the Mac companion just written may have
    // left in the shared state.
    archive_string_empty(&state->pax_header);
    archive_string_empty(&state->sparse_map);
    state->blocks.clear();
    state->current_block = 0;

    struct region {
        int64_t offset, length;
    };
    std::vector<region> regions;
    const int64_t size = archive_entry_size(separated);
    if (filetype == AE_IFREG && !is_hardlink && archive_entry_sparse_reset(caller) > 0) {
        int64_t offset, length;
        while (archive_entry_sparse_next(caller, &offset, &length) == AR_OK)
            regions.push_back({offset, length});
        // The map always reaches the end of the file.
        if (regions.back().offset + regions.back().length < size)
            regions.push_back({size, 0});
    }

    // Texts are taken from the separated entry from here on.
    entry = separated;
    for (auto [which, out] : {std::pair{tar_text::path, &path}, {tar_text::uname, &uname}, {tar_text::gname, &gname}}) {
        r = convert(which, out);
        if (r < AR_WARN)
            return r;
    }
    r = convert(is_hardlink ? tar_text::hardlink : tar_text::symlink, &linkpath);
    if (r < AR_WARN)
        return r;
    // Texts converted before the failure are already UTF-8 and would contradict the BINARY marker,
    // so all of them are fetched again untranslated.
    if (binary && !state->opt_binary) {
        // Once one text could not be translated, all go as they are.
        for (auto [which, out] : {std::pair{tar_text::path, &path}, {tar_text::uname, &uname},
                                  {tar_text::gname, &gname}, {is_hardlink ? tar_text::hardlink : tar_text::symlink,
                                                              &linkpath}}) {
            r = convert(which, out);
            if (r < AR_WARN)
                return r;
        }
    }
    // This goes in ahead of the texts it describes. It also makes pax_header non-empty, so a
    // binary entry gets an extended header even in the restricted format.
    if (binary)
        add_record(state, "hdrcharset", "BINARY");

    // Decides whether the restricted format adds the optional records further down. Records
    // already added are written regardless, since the final test looks at the length of
    // pax_header.
    bool need_extension = false;
    // A long path needs no record if it can be divided between the ustar prefix and name fields; a
    // path with high bytes gets one at any length.
    if (has_high_byte(path) ||
        (path.size() > TAR_NAME.width && ustar_split_point(path.data(), path.size()) == USTAR_NO_SPLIT)) {
        add_record(state, "path", path);
        if (!writable())
            return AR_FATAL;
        archive_entry_copy_pathname(entry, fit_ustar_path(path, nullptr).c_str());
        need_extension = true;
    }
    if (linkpath.size() > TAR_LINKNAME.width || has_high_byte(linkpath)) {
        add_record(state, "linkpath", linkpath);
        // A link that is short but has high bytes keeps its text in the field as well; only one
        // that is too long is replaced by the placeholder.
        const bool fits = linkpath.size() <= TAR_LINKNAME.width;
        if (!writable())
            return AR_FATAL;
        const std::string field(fits ? linkpath : is_hardlink ? "././@LongHardLink" : "././@LongSymLink");
        if (is_hardlink)
            archive_entry_copy_hardlink(entry, field.c_str());
        else
            archive_entry_copy_symlink(entry, field.c_str());
        need_extension = true;
    }
    // Read after the path may have been shortened, and it points into the entry's own storage, so
    // it goes stale as soon as the pathname is set again.
    const char *narrow_name = archive_entry_pathname(entry);
    // The name the extended header is named after, as the entry has it now.
    std::string_view entry_name = narrow_name != nullptr ? narrow_name : "";

    // Only the need is noted here. The "size" record itself waits until the stored size is known,
    // which differs from this one for a sparse file.
    if (size >= SIZE_LIMIT)
        need_extension = true;
    // The ustar owner fields are 32 bytes wide, so 31 characters leave space for the terminating
    // zero.
    auto needs_owner_record = [](std::string_view name) { return name.size() > 31 || has_high_byte(name); };
    if (archive_entry_gid(entry) >= ID_LIMIT) {
        pax_append_integer_record(&state->pax_header, "gid", archive_entry_gid(entry));
        need_extension = true;
    }
    if (needs_owner_record(gname)) {
        add_record(state, "gname", gname);
        need_extension = true;
    }
    if (archive_entry_uid(entry) >= ID_LIMIT) {
        pax_append_integer_record(&state->pax_header, "uid", archive_entry_uid(entry));
        need_extension = true;
    }
    if (needs_owner_record(uname)) {
        add_record(state, "uname", uname);
        need_extension = true;
    }
    if (filetype == AE_IFCHR || filetype == AE_IFBLK) {
        if (archive_entry_rdevmajor(entry) >= ID_LIMIT) {
            pax_append_integer_record(&state->pax_header, "SCHILY.devmajor", archive_entry_rdevmajor(entry));
            need_extension = true;
        }
        if (archive_entry_rdevminor(entry) >= ID_LIMIT) {
            pax_append_integer_record(&state->pax_header, "SCHILY.devminor", archive_entry_rdevminor(entry));
            need_extension = true;
        }
    }

    const int64_t mtime = archive_entry_mtime(entry);
    const int32_t mtime_nsec = archive_entry_mtime_nsec(entry);
    const char *fflags = archive_entry_fflags_text(entry);
    const bool has_fflags = fflags != nullptr && fflags[0] != '\0';
    const bool has_acl = archive_entry_acl_count(caller, ACL_TYPE_POSIX1E | ACL_TYPE_NFS4) > 0;
    // A fraction of a second in mtime is not among these reasons, so in the restricted format it
    // is recorded only if something else calls for the extension.
    if (mtime < 0 || mtime >= OCTAL11_LIMIT || has_fflags || archive_entry_xattr_count(caller) > 0 ||
        !regions.empty() || has_acl || archive_entry_symlink_type(entry) != 0)
        need_extension = true;

    if (full) {
        // A time of exactly zero seconds and zero nanoseconds is taken as not set and gets no
        // record; the same goes for atime.
        if (archive_entry_ctime(entry) != 0 || archive_entry_ctime_nsec(entry) != 0)
            pax_append_time_record(&state->pax_header, "ctime", archive_entry_ctime(entry),
                                   archive_entry_ctime_nsec(entry));
        if (archive_entry_atime(entry) != 0 || archive_entry_atime_nsec(entry) != 0)
            pax_append_time_record(&state->pax_header, "atime", archive_entry_atime(entry),
                                   archive_entry_atime_nsec(entry));
        // The creation time is recorded only if it is earlier than mtime, with nanoseconds
        // breaking a tie: 100.5 against 100.7 is recorded, equal times are not.
        if (archive_entry_birthtime_is_set(entry) &&
            (archive_entry_birthtime(entry) < mtime ||
             (archive_entry_birthtime(entry) == mtime && archive_entry_birthtime_nsec(entry) < mtime_nsec)))
            pax_append_time_record(&state->pax_header, "TESSAROLIN.creationtime", archive_entry_birthtime(entry),
                                   archive_entry_birthtime_nsec(entry));
    }

    uint64_t sparse_total = 0;
    if (full || need_extension) {
        if (mtime < 0 || mtime >= OCTAL11_LIMIT || mtime_nsec != 0)
            pax_append_time_record(&state->pax_header, "mtime", mtime, mtime_nsec);
        if (has_fflags)
            add_record(state, "SCHILY.fflags", fflags);
        if (has_acl) {
            r = add_acl_records(handle, state, caller);
            if (r == AR_FATAL)
                return r;
            status = std::min(status, r);
        }
        if (!regions.empty()) {
            // The header will carry a substitute name and the stored size, so the real path and
            // the real size have to travel in these records.
            pax_append_integer_record(&state->pax_header, "GNU.sparse.major", 1);
            pax_append_integer_record(&state->pax_header, "GNU.sparse.minor", 0);
            add_record(state, "GNU.sparse.name", path);
            pax_append_integer_record(&state->pax_header, "GNU.sparse.realsize", size);
            if (!writable())
                return AR_FATAL;
            // The entry's name changes here: the extended header keeps the one it had.
            entry_name = state->sparse_entry_name.assign(entry_name);
            // The substitute name inserts a directory before the last element: "dir/file" becomes
            // "dir/GNUSparseFile.0/file".
            archive_entry_copy_pathname(entry, sparse_header_path(entry_name).c_str());
            archive_string_sprintf(&state->sparse_map, "%zu\n", regions.size());
            uint64_t end = 0;
            // Regions must come in ascending order without overlap. For {4096, 512} and the
            // closing {10000, 0} the map reads 2, 4096, 512, 10000, 0, one per line. The blocks
            // are a hole of 4096, data of 512, a hole of 5392 and empty data, and sparse_total is
            // 512.
            for (const region &g : regions) {
                archive_string_sprintf(&state->sparse_map, "%jd\n%jd\n", static_cast<intmax_t>(g.offset),
                                       static_cast<intmax_t>(g.length));
                const auto offset = static_cast<uint64_t>(g.offset), length = static_cast<uint64_t>(g.length);
                if (offset > end)
                    state->blocks.emplace_back(true, offset - end);
                state->blocks.emplace_back(false, length);
                end = offset + length;
                sparse_total += length;
            }
        }
        add_xattr_records(state, caller);
        // Other non-zero types still ask for the extension above but get no record.
        const int symlink_type = archive_entry_symlink_type(entry);
        if (symlink_type == 1 || symlink_type == 2)
            add_record(state, "TESSAROLIN.symlinktype", symlink_type == 1 ? "file" : "dir");
    }

    // Hard links and everything but regular files carry no data.
    if ((filetype != AE_IFREG || is_hardlink) && archive_entry_size(entry) != 0) {
        if (!writable())
            return AR_FATAL;
        archive_entry_set_size(entry, 0);
    }
    // Taken after the size of dataless entries was zeroed and before a sparse entry's size is
    // replaced by its stored size.
    const int64_t real_size = archive_entry_size(entry);
    if (state->sparse_map.length > 0) {
        // The map is padded to a block of its own and counts as part of the entry's data. A
        // 19-byte map gets 493 zeros, so with 512 stored bytes the header says 1024.
        state->sparse_map_padding = (TAR_BLOCK_SIZE - state->sparse_map.length % TAR_BLOCK_SIZE) % TAR_BLOCK_SIZE;
        archive_entry_set_size(entry, static_cast<int64_t>(state->sparse_map.length + state->sparse_map_padding +
                                                           sparse_total));
    }
    // This tests the stored size, so a huge file that is mostly hole may need no "size" record
    // although its real size is over the limit.
    if (archive_entry_size(entry) >= SIZE_LIMIT)
        pax_append_integer_record(&state->pax_header, "size", archive_entry_size(entry));

    // Fields that did not fit are carried by the records.
    char block[TAR_BLOCK_SIZE];
    // Formatted before the extended header is written, so a fatal error here leaves no extended
    // header in the archive without its entry.
    r = fill_ustar_block(a, block, entry, -1, false, nullptr);
    if (r == AR_FATAL)
        return r;

    uint64_t pad_bytes = 0;
    // Sparse files and files smaller than the alignment are not padded. This has to come after the
    // last record, because the padding is computed from the final length of pax_header.
    if (state->align != 0 && filetype == AE_IFREG && !is_hardlink && regions.empty() &&
        real_size >= static_cast<int64_t>(state->align))
        pad_bytes = add_alignment_record(a, state);

    if (state->pax_header.length > 0) {
        r = write_extended_header(a, state, entry, entry_name, pad_bytes);
        if (r == AR_FATAL) {
            // With no blocks left, a later finish owes no zeros for data whose header never went
            // out.
            state->blocks.clear();
            return r;
        }
        status = std::min(status, r);
    }

    r = __archive_write_emit(a, block, TAR_BLOCK_SIZE);
    if (r != AR_OK)
        return r;
    // Tells the caller how much data to supply: the full length for a sparse file, holes included,
    // and 0 for a hard link or another entry without data.
    archive_entry_set_size(caller, real_size);
    uint64_t data_total = sparse_total;
    // An entry that is not sparse becomes one data block, so the write functions need no separate
    // case for it.
    if (state->blocks.empty() && real_size > 0) {
        state->blocks.emplace_back(false, static_cast<uint64_t>(real_size));
        data_total = static_cast<uint64_t>(real_size);
    }
    // Only stored data counts here, since the map has its own padding: 1000 bytes give 24, and
    // 1024 give 0.
    state->entry_padding = (TAR_BLOCK_SIZE - data_total % TAR_BLOCK_SIZE) % TAR_BLOCK_SIZE;
    return status;
}

// Both pax formats share this table; pax_write_header tells them apart by the handle's
// archive_format.
constexpr write_format_ops pax_ops = {.options = pax_options,
                                     .write_header = pax_write_header,
                                     .write_data = pax_write_data,
                                     .finish_entry = pax_finish_entry,
                                     .close = pax_close,
                                     .free = pax_free,
                                     .data_room = pax_data_room,
                                     .data_placed = pax_data_placed};

}  // namespace

std::string fit_ustar_path(std::string_view path, const char *insert)
{
    // A short path is returned untouched, but only if nothing is to be inserted; with an insert
    // even a short one must be rebuilt.
    if (insert == nullptr && path.size() < TAR_NAME.width)
        return std::string(path);
    // Whatever mix of "/" and "/." was trimmed, a single '/' is put back at the end, so "a/./"
    // comes out as "a/".
    const bool need_slash = trim_trailing_slashes(path);
    if (path.empty())
        return insert != nullptr ? std::string(insert) + "/" : "/";
    size_t budget = 98;
    if (need_slash)
        budget -= 1;
    // The insert must be much shorter than the budget, because this unsigned subtraction has no
    // check against wrapping.
    if (insert != nullptr)
        budget -= std::strlen(insert) + 2;

    const size_t last_slash = path.rfind('/');
    const size_t file_start = last_slash == std::string_view::npos ? 0 : last_slash + 1;
    // The last element is cut to the budget if it is too long, so the subtraction that follows
    // cannot go below zero.
    const std::string_view file = path.substr(file_start, budget);
    budget -= file.size();

    // Both cuts end just after a '/', so the parts stay whole elements.
    auto cut_at_slash = [&](size_t from, size_t limit) {
        // Stopping at file_start keeps the last element out of both parts; it is appended
        // separately at the end.
        const size_t end = std::min(limit, file_start);
        if (end <= from)
            return std::string_view();
        const size_t slash = path.substr(from, end - from).rfind('/');
        return slash == std::string_view::npos ? std::string_view() : path.substr(from, slash + 1);
    };
    // The prefix takes as many leading directories as its field allows, and the suffix continues
    // from there within what is left of the budget. Directories that fit neither are dropped, so
    // the result may not be the full path.
    const std::string_view prefix = cut_at_slash(0, TAR_USTAR_PREFIX.width);
    const std::string_view suffix = cut_at_slash(prefix.size(), prefix.size() + budget);

    std::string result;
    result += prefix;
    result += suffix;
    if (insert != nullptr) {
        result += insert;
        result += '/';
    }
    result += file;
    if (need_slash)
        result += '/';
    return result;
}

namespace {

std::string named_header_path(std::string_view name, const char *blank, const char *root, const char *current,
                              const char *insert)
{
    if (name.empty())
        return blank;
    std::string_view trimmed = name;
    // The trimmed form serves only to recognise the special names: "/" and "/." count as the root
    // and "./" as the current directory. Other names are passed on whole, so a trailing slash
    // survives.
    trim_trailing_slashes(trimmed);
    if (trimmed.empty())
        return root;
    if (current != nullptr && trimmed == ".")
        return current;
    return fit_ustar_path(name, insert);
}

}  // namespace

std::string pax_header_path(std::string_view name)
{
    // An ordinary name gains one directory: "dir/file" becomes "dir/PaxHeader/file".
    return named_header_path(name, "PaxHeader/blank", "/PaxHeader/rootdir", "PaxHeader/currentdir", "PaxHeader");
}

std::string sparse_header_path(std::string_view name)
{
    return named_header_path(name, "GNUSparseFile/blank", "/GNUSparseFile.0/rootdir", nullptr, "GNUSparseFile.0");
}

extern "C" int archive_write_set_format_pax(archive_handle *handle)
{
    return tar_select_format<pax_writer_state>(handle, "archive_write_set_format_pax", "pax", "Can't allocate pax data",
                                               AR_FORMAT_TAR_PAX, "POSIX pax interchange", pax_ops);
}

extern "C" int archive_write_set_format_pax_restricted(archive_handle *handle)
{
    // Differs from full pax in the format code, which keeps ctime, atime and creation time out and
    // adds other records only where an entry needs them.
    return tar_select_format<pax_writer_state>(handle, "archive_write_set_format_pax_restricted", "pax",
                                               "Can't allocate pax data", AR_FORMAT_TAR_PAX_RESTRICTED,
                                               "restricted POSIX pax interchange", pax_ops);
}
