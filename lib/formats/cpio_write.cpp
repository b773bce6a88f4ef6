/*
 * Does the dialect-independent work of writing a cpio archive. For each entry the header step
 * checks it, converts its path and passes it to the dialect's write_entry; the helpers for inode
 * numbers, bodies and output are there for that callback. Emitting an entry leaves the expected
 * data bytes and padding in the shared state, the data step counts them down, and the finish step
 * settles the rest with zeros. Closing sends the trailer through the same write_entry.
 * cpio_select_format has to run first, because it installs the state and the operations the other
 * steps rely on.
 */
#include "formats/cpio_write.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "core/charset.h"
#include "core/entry.h"
#include "disk/file_layer.h"
#include "formats/cpio_format.h"

namespace {

cpio_writer_state *state_of(archive_write *a) { return static_cast<cpio_writer_state *>(a->format_data); }

// A conversion set by option wins. The default is looked up at most once: the flag, not the
// pointer, records that, so a null default is remembered too.
charset_conversion *conversion_of(archive_write *a, cpio_writer_state *cpio)
{
    if (cpio->opt_sconv != nullptr)
        return cpio->opt_sconv;
    if (!cpio->init_default_conversion) {
        cpio->sconv_default = charset_conversion_default_write(a);
        cpio->init_default_conversion = true;
    }
    return cpio->sconv_default;
}

// Status codes get smaller as they get worse, so the lower of two is the one to report, and status
// >= AR_WARN means the entry can still be written.
int lower(int a, int b) { return a < b ? a : b; }

// The path of the entry to format (its '\' turned into '/'), with its
// conversion status.
int converted_path(archive_write *a, archive_entry *prepared, charset_conversion *sc, const char **path,
                   size_t *length)
{
    if (archive_entry_pathname_converted(prepared, path, length, sc) == 0)
        return AR_OK;
    if (errno == ENOMEM) {
        archive_set_error(a, ENOMEM, "Can't allocate memory for Pathname");
        return AR_FATAL;
    }
    // After any failure but lack of memory, path and length stay as the conversion left them. The
    // caller therefore tests them for null and zero before use.
    const char *original = archive_entry_pathname(prepared);
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Can't translate pathname '%s' to %s",
                      original != nullptr ? original : "", charset_conversion_name(sc));
    return AR_WARN;
}

int cpio_write_header(archive_write *a, archive_entry *entry)
{
    cpio_writer_state *cpio = state_of(a);
    // The link name may be held in narrow or wide form, so both are asked for.
    const bool hard_link = archive_entry_hardlink(entry) != nullptr || archive_entry_hardlink_w(entry) != nullptr;
    // A hard link may come without a file type, since it only names another entry.
    if (archive_entry_filetype(entry) == 0 && !hard_link) {
        archive_set_error(a, AR_ERRNO_MISC, "Filetype required");
        return AR_FAILED;
    }
    charset_conversion *sc = conversion_of(a, cpio);
    cpio->sconv = sc;
    const char *path = nullptr;
    size_t length = 0;
    // This first conversion only rejects entries without a usable path before a copy is made.
    // Failures other than ENOMEM pass here, because converted_path meets them again on the
    // prepared entry and turns them into a warning.
    if (archive_entry_pathname_converted(entry, &path, &length, sc) != 0 && errno == ENOMEM) {
        archive_set_error(a, ENOMEM, "Can't allocate memory for Pathname");
        return AR_FATAL;
    }
    if (path == nullptr || length == 0) {
        archive_set_error(a, AR_ERRNO_MISC, "Pathname required");
        return AR_FAILED;
    }
    // The newc writer stores all but the last name of a file without data.
    if (!(cpio->dialect->newc && hard_link) && (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)) {
        archive_set_error(a, AR_ERRNO_MISC, "Size required");
        return AR_FAILED;
    }
    // The result is either the entry itself or a new copy, which is why it is compared with entry
    // before being freed.
    archive_entry *prepared = entry_to_posix_separators(entry);
    if (prepared == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate ustar data");
        return AR_FATAL;
    }
    int status = converted_path(a, prepared, sc, &path, &length);
    // Checked again because path and length now come from the prepared entry, whose conversion may
    // have failed with a warning.
    if (status != AR_FATAL && (path == nullptr || length == 0)) {
        archive_set_error(a, AR_ERRNO_MISC, "Pathname required");
        status = AR_FAILED;
    } else if (status != AR_FATAL && length == CPIO_TRAILER_NAMESIZE - 1 &&
               std::memcmp(path, CPIO_TRAILER_NAME, length) == 0) {
        // Every reader stops at this name: the entries after it would be lost.
        archive_set_error(a, AR_ERRNO_MISC, "Pathname '%s' would end the archive", CPIO_TRAILER_NAME);
        status = AR_FAILED;
    }
    // A path that converted with a warning is still written, and the lower status keeps that
    // warning even when write_entry returns AR_OK.
    if (status >= AR_WARN)
        status = lower(status, cpio->dialect->write_entry(a, cpio, prepared, path, length));
    // The path came from the prepared entry, so the copy is released only after write_entry has
    // used it.
    if (prepared != entry)
        archive_entry_free(prepared);
    return status;
}

// Data past the size announced in the header is cut off: with 10 bytes remaining and 16 given, 10
// are written and 10 returned, and later calls write nothing. Otherwise the next header would not
// start where a reader looks for it.
ar_ssize_t cpio_write_data(archive_write *a, const void *buffer, size_t n)
{
    cpio_writer_state *cpio = state_of(a);
    if (n > static_cast<uint64_t>(cpio->entry_bytes_remaining))
        n = static_cast<size_t>(cpio->entry_bytes_remaining);
    const int r = __archive_write_emit(a, buffer, n);
    if (r != AR_OK)
        return r;
    cpio->entry_bytes_remaining -= static_cast<int64_t>(n);
    return static_cast<ar_ssize_t>(n);
}

int cpio_finish_entry(archive_write *a)
{
    cpio_writer_state *cpio = state_of(a);
    // Data the caller did not give is completed with zeros.
    const int r = __archive_write_zeros(a, static_cast<size_t>(cpio->entry_bytes_remaining + cpio->entry_padding));
    // Cleared whatever the result, so a second call adds no zeros.
    cpio->entry_bytes_remaining = cpio->entry_padding = 0;
    return r;
}

int cpio_close(archive_write *a)
{
    cpio_writer_state *cpio = state_of(a);
    archive_entry *trailer = archive_entry_new(nullptr);
    if (trailer == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate cpio data");
        return AR_FATAL;
    }
    archive_entry_set_nlink(trailer, 1);
    archive_entry_set_size(trailer, 0);
    archive_entry_set_mode(trailer, 0);
    archive_entry_copy_pathname(trailer, CPIO_TRAILER_NAME);
    // The trailer's name is passed as it stands, so the last entry's conversion must not linger in
    // the state.
    cpio->sconv = nullptr;
    const int r =
        cpio->dialect->write_entry(a, cpio, trailer, CPIO_TRAILER_NAME, CPIO_TRAILER_NAMESIZE - 1);
    archive_entry_free(trailer);
    return r;
}

int cpio_free(archive_write *a)
{
    delete state_of(a);
    a->format_data = nullptr;
    return AR_OK;
}

// Stores the chosen conversion in opt_sconv, where conversion_of finds it ahead of the default.
int cpio_options(archive_write *a, const char *key, const char *value)
{
    return __archive_write_charset_option(a, key, value, &state_of(a)->opt_sconv);
}

constexpr write_format_ops cpio_ops = {.options = cpio_options,
                                       .write_header = cpio_write_header,
                                       .write_data = cpio_write_data,
                                       .finish_entry = cpio_finish_entry,
                                       .close = cpio_close,
                                       .free = cpio_free};

}  // namespace

int cpio_select_format(archive_handle *handle, const char *function, const cpio_dialect_ops &dialect, int32_t code,
                       const char *format_name)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, function) == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    // The previous format goes first, because its state sits in the same format_data field that is
    // filled below.
    __archive_write_release_format(a);
    auto *cpio = new (std::nothrow) cpio_writer_state;
    if (cpio == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate cpio data");
        return AR_FATAL;
    }
    // Only the address is kept, so the dialect object must outlive the writer.
    cpio->dialect = &dialect;
    cpio->code = code;
    a->format_data = cpio;
    a->format_name = "cpio";
    a->format = cpio_ops;
    handle->archive_format = code;
    handle->archive_format_name = format_name;
    return AR_OK;
}

int cpio_archive_inode(archive_write *a, cpio_writer_state *cpio, archive_entry *entry, int64_t *ino)
{
    *ino = 0;
    const int64_t original = archive_entry_ino(entry);
    if (original == 0)
        return AR_OK;
    const cpio_dialect_ops &dialect = *cpio->dialect;
    // A newc directory's link count does not mark it as having other names, so directories get a
    // fresh number there.
    const bool may_have_links =
        archive_entry_nlink(entry) > 1 && !(dialect.newc && archive_entry_filetype(entry) == AE_IFDIR);
    if (!may_have_links) {
        *ino = ++cpio->last_inode;
    } else {
        const auto key = dialect.newc ? std::make_tuple(archive_entry_devmajor(entry), archive_entry_devminor(entry),
                                                        original)
                                      : std::make_tuple(0u, 0u, original);
        try {
            // The next number is offered and used only if the key is new. With last_inode 4, a
            // first name gets 5 and raises the counter; a second name of that file finds 5 and
            // leaves the counter alone.
            const auto [record, added] = cpio->inodes.try_emplace(key, cpio->last_inode + 1);
            if (added)
                ++cpio->last_inode;
            *ino = record->second;
        } catch (const std::bad_alloc &) {
            archive_set_error(a, ENOMEM, "%s", dialect.no_memory_for_inodes);
            return AR_FATAL;
        }
    }
    if (*ino > dialect.max_inode) {
        archive_set_error(a, ERANGE, "%s", dialect.too_many_inodes);
        return AR_FATAL;
    }
    return AR_OK;
}

int cpio_entry_body(archive_write *a, cpio_writer_state *cpio, archive_entry *entry, cpio_body *body)
{
    *body = {};
    body->size = archive_entry_filetype(entry) == AE_IFREG ? archive_entry_size(entry) : 0;
    body->filesize = body->size;
    int status = AR_OK;
    // Only a symbolic link's target is its data: a target an entry of
    // another type carries (a manifest's link keyword) must not replace it.
    if (archive_entry_filetype(entry) == AE_IFLNK &&
        archive_entry_symlink_converted(entry, &body->target, &body->target_length, cpio->sconv) != 0) {
        if (errno == ENOMEM) {
            archive_set_error(a, ENOMEM, "Can't allocate memory for %s", cpio->dialect->link_label);
            return AR_FATAL;
        }
        // No text at all (a target the code page cannot express): an empty
        // target would be written.
        if (body->target == nullptr) {
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Can't translate linkname to %s",
                              charset_conversion_name(cpio->sconv));
            return AR_FAILED;
        }
        const char *original = archive_entry_symlink(entry);
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Can't translate linkname '%s' to %s",
                          original != nullptr ? original : "", charset_conversion_name(cpio->sconv));
        status = AR_WARN;
    }
    // The target is written along with the header, so the caller owes no data. A target of 5 bytes
    // gives filesize 5 and size 0.
    if (body->target != nullptr) {
        body->filesize = static_cast<int64_t>(body->target_length);
        body->size = 0;
    }
    return status;
}

int cpio_emit_entry(archive_write *a, cpio_writer_state *cpio, const void *header, size_t header_size,
                    const char *path, size_t path_length, size_t name_padding, const cpio_body &body,
                    size_t target_padding, int64_t data_padding)
{
    int r = __archive_write_emit(a, header, header_size);
    if (r == AR_OK)
        r = __archive_write_emit(a, path, path_length);
    if (r == AR_OK)
        r = __archive_write_zeros(a, 1 + name_padding);
    if (r == AR_OK && body.target != nullptr) {
        r = __archive_write_emit(a, body.target, body.target_length);
        if (r == AR_OK)
            r = __archive_write_zeros(a, target_padding);
    }
    // Part of the entry may already be out, so any failure here is fatal to the archive.
    if (r != AR_OK)
        return AR_FATAL;
    cpio->entry_bytes_remaining = body.size;
    cpio->entry_padding = data_padding;
    return AR_OK;
}

// Hands the status back so that a caller can record the message and return in one statement.
int cpio_refuse(archive_write *a, int status, const char *message)
{
    archive_set_error(a, ERANGE, "%s", message);
    return status;
}
