// The ar reader: GNU/SVR4 and BSD library archives in one state, the
// dialect told from the first names met. Symbol tables and the GNU
// long-name table are consumed, not reported.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "formats/ar_format.h"
#include "read/read_handle.h"
#include "tessarolin/entry.h"
#include "tessarolin/write.h"

namespace {

// Largest accepted GNU long-name table and BSD stored name.
constexpr uint64_t max_name_table_size = 0x40000000;
// Bounds both the peek and the allocation in read_bsd_name, whatever length the header claims.
constexpr int64_t max_bsd_name_length = 0x100000;

// Position within the current member, plus the name table kept for the whole archive. Unconsumed,
// remaining and padding bytes together are what still lies between the input position and the next
// header once the member's own header is gone; ar_read_data_skip relies on that sum.
struct ar_reader_state {
    int64_t entry_bytes_remaining = 0;
    // Bytes already handed out by ar_read_data but still not discarded from the input, because the
    // caller's block points into them.
    int64_t entry_bytes_unconsumed = 0;
    int64_t entry_offset = 0;
    int64_t entry_padding = 0;
    std::unique_ptr<char[]> strtab;  // the processed long-name table, NUL-terminated
    // Equals the size of the raw table, since processing replaces bytes one for one; parse_header
    // checks name offsets against it.
    size_t strtab_size = 0;
    bool global_header_consumed = false;
};

ar_reader_state *state_of(archive_read *a) { return static_cast<ar_reader_state *>(a->format->data); }

// Leading spaces and tabs, then digits of `base` until the first other byte
// or the end of the field; no digits give 0. The widths used (at most 15
// digits) keep the value below 2^63.
int64_t parse_number(const char *field, size_t width, int base)
{
    size_t i = 0;
    while (i < width && (field[i] == ' ' || field[i] == '\t'))
        ++i;
    int64_t value = 0;
    for (; i < width && field[i] >= '0' && field[i] < '0' + base; ++i)
        value = value * base + (field[i] - '0');
    return value;
}

// Fields are decimal unless a base is given; the mode is read as octal.
int64_t parse_field(const char *header, ar_field f, int base = 10) { return parse_number(header + f.offset, f.width, base); }

// Only peeks, so the 8 header bytes are still in the input when ar_read_header first runs and
// discards them.
int ar_bid(archive_read *a, int)
{
    const void *p = __archive_read_peek(a, ar_global_header_size, nullptr);
    if (p == nullptr || std::memcmp(p, ar_global_header, ar_global_header_size) != 0)
        return -1;
    return 64;
}

int consume(archive_read *a, int64_t n) { return __archive_read_discard(a, n) < 0 ? AR_FATAL : AR_OK; }

// Consumes the header bytes still pending.
int consume_pending(archive_read *a, int64_t *pending)
{
    // The count is cleared even on failure, so ar_read_header will not try to discard the same
    // header again.
    int r = consume(a, *pending);
    *pending = 0;
    return r;
}

// Works whether the data was read fully, partly or not at all. For a 7-byte member with a 4-byte
// block handed out, it discards 4 + 1 + 3 = 8 bytes. The counters are then zero, so a second call
// discards nothing.
int ar_read_data_skip(archive_read *a)
{
    ar_reader_state *ar = state_of(a);
    int r = consume(a, ar->entry_bytes_unconsumed + ar->entry_padding + ar->entry_bytes_remaining);
    ar->entry_bytes_unconsumed = 0;
    ar->entry_padding = 0;
    ar->entry_bytes_remaining = 0;
    return r;
}

int fail(archive_read *a, int error, const char *message)
{
    // The message goes through "%s" so that a percent sign in it is not taken as a format.
    archive_set_error(a, error, "%s", message);
    return AR_FATAL;
}

void set_format(archive_read *a, int code)
{
    a->archive_format = code;
    a->archive_format_name = code == AR_FORMAT_AR_GNU ? "ar (GNU/SVR4)" : code == AR_FORMAT_AR_BSD ? "ar (BSD)" : "ar";
}

// Turns the raw table into NUL-terminated names: "name/\n" becomes "name"
// followed by two NULs, and so does "name\\\n" (some writers' ending). A
// backslash inside a name stays: in a double-byte code page it may be the
// second byte of a character.
bool process_name_table(char *table, size_t size)
{
    size_t i = 0;
    while (i + 1 < size) {
        // Both bytes are overwritten in place, so offsets stay valid: "a.o/\nb.o/\n" keeps "a.o"
        // at 0 and "b.o" at 5.
        if ((table[i] == '/' || table[i] == '\\') && table[i + 1] == '\n') {
            table[i] = '\0';
            table[i + 1] = '\0';
            i += 2;
            continue;
        }
        ++i;
    }
    // If the table does not end in a full pair, one last byte is left unexamined. It may be a
    // newline, a backquote or a NUL; another value rejects the table.
    if (i < size && table[i] != '\n' && table[i] != '`' && table[i] != '\0')
        return false;
    // Guarantees that a name starting at any offset inside the table ends within it. The size must
    // be at least 1, which read_name_table checks.
    table[size - 1] = '\0';
    return true;
}

int read_name_table(archive_read *a, ar_reader_state *ar, int64_t *pending)
{
    const int64_t size = ar->entry_bytes_remaining;
    if (size < 1 || static_cast<uint64_t>(size) > max_name_table_size)
        return fail(a, AR_ERRNO_MISC, "Invalid filename table size");
    if (ar->strtab != nullptr)
        return fail(a, AR_ERRNO_PROGRAMMER, "More than one filename table exists");
    // The header has to go first, or the peek below would return header bytes instead of the
    // table.
    if (consume_pending(a, pending) != AR_OK)
        return AR_FATAL;
    // The bytes must be there before the table is allocated, so that a
    // large size field on a short input costs nothing.
    const void *bytes = __archive_read_peek(a, static_cast<size_t>(size), nullptr);
    if (bytes == nullptr)
        return fail(a, AR_ERRNO_MISC, "Truncated input file");
    std::unique_ptr<char[]> table(new (std::nothrow) char[static_cast<size_t>(size)]);
    if (table == nullptr)
        return fail(a, ENOMEM, "Can't allocate filename table buffer");
    std::memcpy(table.get(), bytes, static_cast<size_t>(size));
    // The bytes are copied by now, so the table can be dropped from the input along with its
    // padding byte.
    if (ar_read_data_skip(a) != AR_OK)
        return AR_FATAL;
    if (!process_name_table(table.get(), static_cast<size_t>(size)))
        return fail(a, AR_ERRNO_PROGRAMMER, "Invalid string table");
    // Stored only after processing succeeded, so parse_header never looks up names in a rejected
    // table.
    ar->strtab = std::move(table);
    ar->strtab_size = static_cast<size_t>(size);
    return AR_OK;
}

int read_bsd_name(archive_read *a, archive_entry *entry, const char *header, ar_reader_state *ar, int64_t *pending)
{
    // The length follows the three characters "#1/" and fills the other 13 of the 16-byte name
    // field. It is parsed before the header, which points into peeked input, is discarded.
    const int64_t length = parse_number(header + 3, 13, 10);
    if (length > max_bsd_name_length || length > ar->entry_bytes_remaining)
        return fail(a, AR_ERRNO_MISC, "Bad input file size");
    // The size field counts the stored name as well as the data: size 25 with a 20-byte name
    // leaves 5 bytes of data. The padding stays as computed from 25.
    ar->entry_bytes_remaining -= length;
    archive_entry_set_size(entry, ar->entry_bytes_remaining);
    if (consume_pending(a, pending) != AR_OK)
        return AR_FATAL;
    const void *bytes = __archive_read_peek(a, static_cast<size_t>(length), nullptr);
    if (bytes == nullptr)
        return fail(a, AR_ERRNO_MISC, "Truncated input file");
    std::unique_ptr<char[]> name(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
    if (name == nullptr)
        return fail(a, ENOMEM, "Can't allocate fname buffer");
    const auto *p = static_cast<const char *>(bytes);
    // The stored name may be filled up with NULs, so it ends at the first one; the full length is
    // still discarded below.
    const size_t kept = strnlen(p, static_cast<size_t>(length));
    std::memcpy(name.get(), p, kept);
    name[kept] = '\0';
    if (consume(a, length) != AR_OK)
        return AR_FATAL;
    archive_entry_copy_pathname(entry, name.get());
    return AR_OK;
}

// Fills the entry from one 60-byte header. Branches that must read past the header consume it
// themselves and zero `pending`; the others leave that to ar_read_header. Returning AR_OK with a
// null pathname tells that caller the member was a table to pass over.
int parse_header(archive_read *a, archive_entry *entry, const char *header, int64_t *pending)
{
    ar_reader_state *ar = state_of(a);
    if (header[AR_FMAG.offset] != '\x60' || header[AR_FMAG.offset + 1] != '\n')
        return fail(a, AR_ERRNO_PROGRAMMER, "Incorrect file header signature");

    char raw[AR_NAME.width + 1];
    std::memcpy(raw, header + AR_NAME.offset, AR_NAME.width);
    raw[AR_NAME.width] = '\0';
    std::string_view name(raw, strnlen(raw, AR_NAME.width));
    // The dialect is decided once, by the first name that shows it, and is then kept. "#1/" is
    // tested first because it also contains a slash, which would otherwise mark the archive as
    // GNU.
    if (a->archive_format == AR_FORMAT_AR) {
        if (name.starts_with(ar_bsd_long_name_prefix))
            set_format(a, AR_FORMAT_AR_BSD);
        else if (name.find('/') != std::string_view::npos)
            set_format(a, AR_FORMAT_AR_GNU);
        else if (name.starts_with(ar_bsd_symbol_table))
            set_format(a, AR_FORMAT_AR_BSD);
    }

    // Padding goes before the slash check below, as the GNU slash comes ahead of the spaces:
    // "foo.o/" and ten spaces becomes "foo.o/", then "foo.o".
    while (!name.empty() && name.back() == ' ')
        name.remove_suffix(1);
    if (name.empty())
        return fail(a, AR_ERRNO_MISC, "Found entry with empty filename");
    // Names that begin with a slash keep their ending, so "//" is still recognized as the name
    // table.
    if (name.front() != '/' && name.size() > 1 && name.back() == '/')
        name.remove_suffix(1);
    // `name` is a view into `raw`; ending `raw` at the trimmed length lets it be passed as a C
    // string later.
    raw[name.size()] = '\0';

    archive_entry_set_mtime(entry, parse_field(header, AR_DATE), 0);
    archive_entry_set_uid(entry, static_cast<int16_t>(parse_field(header, AR_UID) & 0xFFFF));
    archive_entry_set_gid(entry, static_cast<int16_t>(parse_field(header, AR_GID) & 0xFFFF));
    archive_entry_set_mode(entry, static_cast<uint32_t>(parse_field(header, AR_MODE, 8) & 0xFFFF));
    archive_entry_set_filetype(entry, AE_IFREG);
    const int64_t size = parse_field(header, AR_SIZE);
    archive_entry_set_size(entry, size);
    ar->entry_bytes_remaining = size;
    // Members start on even offsets, so an odd size is followed by one filler byte. This must be
    // taken from the full size, before read_bsd_name subtracts the name.
    ar->entry_padding = size % 2;
    ar->entry_offset = 0;

    if (name == ar_symbol_table) {
        archive_entry_set_pathname(entry, nullptr);
        if (consume_pending(a, pending) != AR_OK)
            return AR_FATAL;
        return ar_read_data_skip(a);
    }
    if (name == ar_name_table) {
        archive_entry_set_pathname(entry, nullptr);
        return read_name_table(a, ar, pending);
    }
    if (name.size() > 1 && name[0] == '/' && name[1] >= '0' && name[1] <= '9') {
        // "/5" means the name at offset 5 of the long-name table, so the table has to come before
        // the members that use it.
        const int64_t offset = parse_number(header + 1, 15, 10);
        if (ar->strtab == nullptr || static_cast<uint64_t>(offset) >= ar->strtab_size)
            return fail(a, AR_ERRNO_PROGRAMMER, "Can't find long filename for GNU/SVR4 archive entry");
        archive_entry_copy_pathname(entry, ar->strtab.get() + offset);
        return AR_OK;
    }
    if (!name.starts_with(ar_bsd_long_name_prefix)) {
        archive_entry_copy_pathname(entry, raw);
        return AR_OK;
    }
    return read_bsd_name(a, entry, header, ar, pending);
}

int ar_read_header(archive_read *a, archive_entry *entry)
{
    ar_reader_state *ar = state_of(a);
    if (!ar->global_header_consumed) {
        if (consume(a, ar_global_header_size) != AR_OK)
            return AR_FATAL;
        ar->global_header_consumed = true;
        set_format(a, AR_FORMAT_AR);
    }
    // Each round handles one member. Tables leave the pathname null and the loop goes on to the
    // next header; a named member or an error ends it.
    for (;;) {
        const void *header = __archive_read_peek(a, ar_header_size, nullptr);
        if (header == nullptr)
            return AR_EOF;
        int64_t pending = ar_header_size;
        int r = parse_header(a, entry, static_cast<const char *>(header), &pending);
        // Also runs when parsing failed, so the header is discarded either way.
        if (pending > 0 && consume_pending(a, &pending) != AR_OK)
            return AR_FATAL;
        if (r != AR_OK || archive_entry_pathname(entry) != nullptr)
            return r;
    }
}

int ar_read_data(archive_read *a, const void **block, size_t *size, int64_t *offset)
{
    ar_reader_state *ar = state_of(a);
    *block = nullptr;
    *size = 0;
    *offset = ar->entry_offset;
    // The previous block is released only now, since the caller may have been using it until this
    // call.
    if (ar->entry_bytes_unconsumed > 0) {
        int r = consume(a, ar->entry_bytes_unconsumed);
        ar->entry_bytes_unconsumed = 0;
        if (r != AR_OK)
            return AR_FATAL;
    }
    if (ar->entry_bytes_remaining > 0) {
        ar_ssize_t avail = 0;
        const void *bytes = __archive_read_peek(a, 1, &avail);
        if (bytes == nullptr) {
            // A negative count is a read failure and returns without the truncation message;
            // otherwise the input ended before the member did.
            if (avail < 0)
                return AR_FATAL;
            return fail(a, AR_ERRNO_MISC, "Truncated ar archive");
        }
        // The peek may offer bytes beyond this member: with 4096 available and 100 remaining, the
        // block is 100 bytes.
        const int64_t n = avail < ar->entry_bytes_remaining ? avail : ar->entry_bytes_remaining;
        *block = bytes;
        *size = static_cast<size_t>(n);
        ar->entry_bytes_unconsumed = n;
        ar->entry_offset += n;
        ar->entry_bytes_remaining -= n;
        return AR_OK;
    }
    // After the last block the filler byte is dropped, leaving the input at the next header.
    // Further calls discard nothing and report the end again.
    int r = consume(a, ar->entry_padding);
    ar->entry_padding = 0;
    return r != AR_OK ? AR_FATAL : AR_EOF;
}

int ar_cleanup(archive_read *a)
{
    // Frees the name table too, through its unique_ptr.
    delete state_of(a);
    a->format->data = nullptr;
    return AR_OK;
}

}  // namespace

int archive_read_support_format_ar(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_format_ar") != AR_OK)
        return AR_FATAL;
    auto *ar = new (std::nothrow) ar_reader_state{};
    if (ar == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate ar data");
        return AR_FATAL;
    }
    int r = __archive_read_register_format(as_read(handle), {
                                                                .data = ar,
                                                                .name = "ar",
                                                                .bid = ar_bid,
                                                                .read_header = ar_read_header,
                                                                .read_data = ar_read_data,
                                                                .read_data_skip = ar_read_data_skip,
                                                                .cleanup = ar_cleanup,
                                                            });
    // Ownership passes to the reader only on success, where ar_cleanup deletes the state; a failed
    // registration leaves it to be deleted here.
    if (r != AR_OK)
        delete ar;
    return r;
}
