// The ar writers, BSD and GNU/SVR4. Members are regular files named by the
// last element of their path. BSD long names go before the data; GNU long
// names refer to a "//" table the client writes as the first member, which
// is captured here to find the offsets.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "formats/ar_format.h"
#include "tessarolin/entry.h"
#include "write/write_handle.h"

namespace {

// Writes ar archives through callbacks that select_ar installs on a write handle. For each member
// the caller runs ar_write_header, ar_write_data and ar_finish_entry in that order; ar_close ends
// the archive and ar_free drops the state. The state below links these calls: the header sets how
// many data bytes may follow and whether a padding byte is due, the data call counts them down,
// and the finish call adds the padding. A GNU long name is looked up in the captured table, so the
// table has to be written before the member that needs it.
struct ar_writer_state {
    uint64_t entry_bytes_remaining = 0;
    // 0 or 1: a member of odd length is followed by one newline, so that the next header starts at
    // an even offset.
    uint64_t entry_padding = 0;
    int32_t table_member = 0;
    int32_t table_captured = 0;
    std::unique_ptr<char[]> strtab;  // the captured "//" data, NUL-terminated
    bool global_header_written = false;
    bool bsd = false;
};

ar_writer_state *state_of(archive_write *a) { return static_cast<ar_writer_state *>(a->format_data); }

// Digits of `value` in `base`, left-aligned in the field; false when the
// value is negative or needs more digits than the field has.
bool put_number(char *header, size_t offset, size_t width, int64_t value, int base = 10)
{
    if (value < 0)
        return false;
    // Room for any non-negative int64_t in the bases used here: at most 19 digits in decimal, 21
    // in octal.
    char digits[24];
    size_t n = 0;
    // Digits come out lowest first and are copied back in reverse: 420 in base 8 gives 4, 4, 6 and
    // is written as 644. The body runs once even for 0, which becomes a single '0'.
    do {
        digits[n++] = static_cast<char>('0' + value % base);
        value /= base;
    } while (value > 0);
    if (n > width)
        return false;
    for (size_t i = 0; i < n; ++i)
        header[offset + i] = digits[n - 1 - i];
    return true;
}

bool put_field(char *header, ar_field f, int64_t value, int base = 10)
{
    return put_number(header, f.offset, f.width, value, base);
}

int refuse(archive_write *a, int error, const char *message)
{
    archive_set_error(a, error, "%s", message);
    return AR_WARN;
}

bool is_pseudo_member(std::string_view path)
{
    return path == ar_symbol_table || path == ar_symbol_table_64 || path == ar_bsd_symbol_table;
}

// The GNU/SVR4 name field for a long name: '/' and the offset of
// "name/\n" in the captured table.
int put_gnu_long_name(archive_write *a, ar_writer_state *ar, char *header, std::string_view name)
{
    if (!ar->table_captured)
        return refuse(a, AR_ERRNO_PROGRAMMER, "Can't find string table");
    // Entries of the table end in "/\n", so that ending is searched for along with the name. In
    // "first_long_name.o/\nsecond_long_name.o/\n" the second name is found at offset 19, and the
    // field becomes /19.
    std::string wanted(name);
    wanted += "/\n";
    const char *found = std::strstr(ar->strtab.get(), wanted.c_str());
    if (found == nullptr)
        return refuse(a, AR_ERRNO_PROGRAMMER, "Invalid string table");
    header[AR_NAME.offset] = '/';
    if (!put_number(header, AR_NAME.offset + 1, AR_NAME.width - 1, found - ar->strtab.get()))
        return refuse(a, ERANGE, "string table offset too large");
    return AR_OK;
}

int ar_write_header(archive_write *a, archive_entry *entry)
{
    ar_writer_state *ar = state_of(a);
    // A refused header leaves nothing of the previous member to finish: no
    // padding written twice, no data of this entry let through.
    ar->table_member = 0;
    ar->entry_bytes_remaining = 0;
    ar->entry_padding = 0;
    int64_t size = archive_entry_size(entry);
    const char *pathname = archive_entry_pathname(entry);
    if (pathname == nullptr || *pathname == '\0')
        return refuse(a, AR_ERRNO_PROGRAMMER, "Invalid filename");
    const std::string_view path(pathname);

    // Written once, ahead of the first member; the flag is set after the write succeeded, and
    // ar_close checks it for an archive without members.
    if (!ar->global_header_written) {
        int r = __archive_write_emit(a, ar_global_header, ar_global_header_size);
        if (r != AR_OK)
            return r;
        ar->global_header_written = true;
    }

    char header[ar_header_size];
    // Columns that no field fills must be spaces. For the "//" member the date, owner and mode
    // stay blank, as its branch sets none of them.
    std::memset(header, ' ', sizeof header);
    header[AR_FMAG.offset] = '\x60';
    header[AR_FMAG.offset + 1] = '\n';

    std::string_view bsd_name;  // written after the header
    if (path == ar_name_table) {
        ar->table_member = 1;
        std::memcpy(header, ar_name_table, 2);
    } else {
        const bool pseudo = is_pseudo_member(path);
        if (pseudo) {
            std::memcpy(header, path.data(), path.size());
        } else {
            // Without a '/' rfind gives npos, and npos + 1 wraps to 0, so the whole path is the
            // name. "dir/x.o" gives "x.o"; "dir/" leaves nothing and is refused.
            const std::string_view name = path.substr(path.rfind('/') + 1);
            if (name.empty())
                return refuse(a, AR_ERRNO_PROGRAMMER, "Invalid filename");
            if (!ar->bsd && name.size() <= AR_NAME.width - 1) {
                std::memcpy(header, name.data(), name.size());
                header[name.size()] = '/';
            } else if (!ar->bsd) {
                int r = put_gnu_long_name(a, ar, header, name);
                if (r != AR_OK)
                    return r;
            } else if (name.size() <= AR_NAME.width && name.find(' ') == std::string_view::npos) {
                // A short BSD name ends where the space padding begins, so one that contains a
                // space takes the long form even when it would fit. A GNU name ends in '/'
                // instead, which costs it one column.
                std::memcpy(header, name.data(), name.size());
            } else {
                std::memcpy(header, ar_bsd_long_name_prefix, 3);
                if (!put_number(header, AR_NAME.offset + 3, AR_NAME.width - 3, static_cast<int64_t>(name.size())))
                    return refuse(a, ERANGE, "File name too long");
                bsd_name = name;
                // The name counts as part of the member's size: 100 data bytes behind a 20-byte
                // name give a size field of 120.
                size += static_cast<int64_t>(name.size());
            }
        }
        if (!put_field(header, AR_DATE, archive_entry_mtime(entry)))
            return refuse(a, ERANGE, "File modification time too large");
        if (!put_field(header, AR_UID, archive_entry_uid(entry)))
            return refuse(a, ERANGE, "Numeric user ID too large");
        if (!put_field(header, AR_GID, archive_entry_gid(entry)))
            return refuse(a, ERANGE, "Numeric group ID too large");
        put_field(header, AR_MODE, archive_entry_mode(entry) & 0xFFFF, 8);
        if (!pseudo && archive_entry_filetype(entry) != AE_IFREG)
            return refuse(a, AR_ERRNO_PROGRAMMER, "Regular file required for non-pseudo member");
    }
    if (!put_field(header, AR_SIZE, size))
        return refuse(a, ERANGE, "File size out of range");

    int r = __archive_write_emit(a, header, sizeof header);
    if (r != AR_OK)
        return r;
    // Set only now that the header is out: after a refusal or a failed write the count stays 0,
    // and ar_write_data lets no byte through.
    ar->entry_bytes_remaining = static_cast<uint64_t>(size);
    ar->entry_padding = static_cast<uint64_t>(size) & 1;
    if (!bsd_name.empty()) {
        r = __archive_write_emit(a, bsd_name.data(), bsd_name.size());
        if (r != AR_OK)
            return r;
        ar->entry_bytes_remaining -= bsd_name.size();
    }
    return AR_OK;
}

ar_ssize_t ar_write_data(archive_write *a, const void *buffer, size_t length)
{
    ar_writer_state *ar = state_of(a);
    // Bytes beyond the announced size are dropped, and the return value says how many were taken:
    // with 10 left, a call with 16 writes and returns 10.
    if (length > ar->entry_bytes_remaining)
        length = static_cast<size_t>(ar->entry_bytes_remaining);
    if (ar->table_member) {
        // The table is expected in one piece: the first data call captures what it is given, and a
        // second one is refused, whether for the same member or a later one.
        if (ar->table_captured)
            return refuse(a, AR_ERRNO_PROGRAMMER, "More than one string tables exist");
        // One byte more than the data, for the terminator that strstr in put_gnu_long_name needs.
        std::unique_ptr<char[]> table(new (std::nothrow) char[length + 1]);
        if (table == nullptr) {
            archive_set_error(a, ENOMEM, "Can't allocate strtab buffer");
            return AR_FATAL;
        }
        std::memcpy(table.get(), buffer, length);
        table[length] = '\0';
        ar->strtab = std::move(table);
        ar->table_captured = 1;
    }
    int r = __archive_write_emit(a, buffer, length);
    if (r != AR_OK)
        return r;
    ar->entry_bytes_remaining -= length;
    return static_cast<ar_ssize_t>(length);
}

int ar_finish_entry(archive_write *a)
{
    ar_writer_state *ar = state_of(a);
    // A member shorter than its header says gets a warning, and neither the missing bytes nor the
    // padding are supplied here.
    if (ar->entry_bytes_remaining != 0) {
        archive_set_error(a, AR_ERRNO_MISC, "Entry remaining bytes larger than 0");
        return AR_WARN;
    }
    if (ar->entry_padding == 0)
        return AR_OK;
    // Cleared before the write, so a second call for the same member adds nothing.
    ar->entry_padding = 0;
    return __archive_write_emit(a, "\n", 1);
}

int ar_close(archive_write *a)
{
    ar_writer_state *ar = state_of(a);
    if (!ar->global_header_written) {
        int r = __archive_write_emit(a, ar_global_header, ar_global_header_size);
        if (r != AR_OK)
            return r;
        ar->global_header_written = true;
    }
    // ar has no blocks: zero bytes after the last member would read as a
    // damaged header, so the output ends with the data.
    a->bytes_in_last_block = 1;
    return AR_OK;
}

int ar_free(archive_write *a)
{
    delete state_of(a);
    a->format_data = nullptr;
    return AR_OK;
}

constexpr write_format_ops ar_ops = {
    .write_header = ar_write_header,
    .write_data = ar_write_data,
    .finish_entry = ar_finish_entry,
    .close = ar_close,
    .free = ar_free,
};

// Both public functions end here and differ in `bsd` alone. The release comes before the new state
// is stored, because format_data holds one writer's state at a time.
int select_ar(archive_handle *handle, const char *function, bool bsd)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, function) == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    __archive_write_release_format(a);
    auto *ar = new (std::nothrow) ar_writer_state;
    if (ar == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate ar data");
        return AR_FATAL;
    }
    ar->bsd = bsd;
    a->format_data = ar;
    a->format_name = "ar";
    a->format = ar_ops;
    a->archive_format = bsd ? AR_FORMAT_AR_BSD : AR_FORMAT_AR_GNU;
    a->archive_format_name = bsd ? "ar (BSD)" : "ar (GNU/SVR4)";
    return AR_OK;
}

}  // namespace

int archive_write_set_format_ar_bsd(archive_handle *handle)
{
    return select_ar(handle, "archive_write_set_format_ar_bsd", true);
}

int archive_write_set_format_ar_svr4(archive_handle *handle)
{
    return select_ar(handle, "archive_write_set_format_ar_svr4", false);
}
