/*
 * Holds the writer operations shared by the tar formats and selects the ustar one. For each entry
 * the header operation prepares the entry, formats a block and emits it, which sets the two
 * counters in tar_writer_state: data still owed and padding after it. Data calls draw the first
 * counter down, and finishing the entry writes zeros for whatever is left of both. Closing then
 * adds the end marker, and freeing drops the state.
 */
#include "formats/ustar_write.h"

#include <string>

#include "core/charset.h"
#include "core/entry.h"
#include "core/handle.h"
#include "formats/tar_fields.h"
#include "formats/ustar_header.h"
#include "disk/file_layer.h"

namespace {

// The cast is unchecked, so format_data must hold a tar_writer_state whenever one of these
// operations runs.
tar_writer_state *state_of(archive_write *a) { return static_cast<tar_writer_state *>(a->format_data); }

int format_ustar(archive_write *a, char *block, archive_entry *entry, charset_conversion *sc)
{
    // With -1 the entry decides its typeflag, and strict mode refuses numbers that do not fit
    // instead of storing them in base-256.
    return fill_ustar_block(a, block, entry, -1, true, sc);
}

int ustar_write_header(archive_write *a, archive_entry *entry)
{
    return tar_writer_write_block_header(a, entry, "Can't allocate ustar data", format_ustar);
}

constexpr write_format_ops ustar_ops = tar_writer_ops(ustar_write_header);

}  // namespace

int tar_writer_options(archive_write *a, const char *key, const char *value)
{
    return __archive_write_charset_option(a, key, value, &state_of(a)->opt_sconv);
}

ar_ssize_t tar_writer_write_data(archive_write *a, const void *buffer, size_t n)
{
    tar_writer_state *state = state_of(a);
    // Data beyond the declared size is dropped, and the return value tells the caller so: with 10
    // bytes remaining, a call with 64 writes 10 and returns 10.
    if (n > state->entry_bytes_remaining)
        n = static_cast<size_t>(state->entry_bytes_remaining);
    const int r = __archive_write_emit(a, buffer, n);
    state->entry_bytes_remaining -= n;
    if (r != AR_OK)
        return r;
    return static_cast<ar_ssize_t>(n);
}

uint64_t tar_writer_data_room(archive_write *a) { return state_of(a)->entry_bytes_remaining; }

// Subtracts without a check, so n must not exceed tar_writer_data_room; a larger value would wrap
// the unsigned counter.
void tar_writer_data_placed(archive_write *a, size_t n) { state_of(a)->entry_bytes_remaining -= n; }

int tar_writer_finish_entry(archive_write *a)
{
    tar_writer_state *state = state_of(a);
    // An entry given less data than its size is completed with zeros.
    const int r = __archive_write_zeros(a, state->entry_bytes_remaining + state->entry_padding);
    // Cleared even when writing failed, so finishing the same entry twice adds no second run of
    // zeros.
    state->entry_bytes_remaining = state->entry_padding = 0;
    return r;
}

// Two blocks of zeros mark the end of a tar archive.
int tar_writer_close(archive_write *a) { return __archive_write_zeros(a, 2 * TAR_BLOCK_SIZE); }

int tar_writer_free(archive_write *a)
{
    // Deletes the exact type tar_writer_state, which has no virtual destructor, so a writer
    // selected with another State needs its own free operation. The conversions it points to are
    // not released here.
    delete state_of(a);
    a->format_data = nullptr;
    return AR_OK;
}

charset_conversion *tar_writer_conversion(archive_write *a, tar_writer_state *state)
{
    if (state->opt_sconv != nullptr)
        return state->opt_sconv;
    // A flag, not a null test, records the lookup: the default may be null, meaning no conversion,
    // and is then not looked up again.
    if (!state->init_default_conversion) {
        state->sconv_default = charset_conversion_default_write(a);
        state->init_default_conversion = true;
    }
    return state->sconv_default;
}

namespace {

// Ends a directory path with '/', replacing a final '\'; false when it
// ended with '/' already.
template <typename Unit>
bool end_with_slash(std::basic_string<Unit> &path)
{
    // back() needs a character, so callers must rule out an empty path first.
    if (path.back() == Unit('/'))
        return false;
    if (path.back() == Unit('\\'))
        path.pop_back();
    path += Unit('/');
    return true;
}

}  // namespace

void tar_entry_mark_directory(archive_entry *entry)
{
    const wchar16 *wide = archive_entry_pathname_w(entry);
    if (wide != nullptr && wide[0] != 0) {
        // The edit is made on a copy, and the entry is set again only if the path changed.
        std::basic_string<wchar16> path(wide);
        if (end_with_slash(path))
            archive_entry_copy_pathname_w(entry, path.c_str());
        return;
    }
    const char *narrow = archive_entry_pathname(entry);
    if (narrow == nullptr || narrow[0] == '\0')
        return;
    std::string path(narrow);
    if (end_with_slash(path))
        archive_entry_copy_pathname(entry, path.c_str());
}

archive_entry *tar_writer_prepare_entry(archive_write *a, archive_entry *entry, const char *alloc_message,
                                        int *status)
{
    // Either form of the path is enough. *status is set only when null is returned, so callers
    // must not read it otherwise.
    if (archive_entry_pathname(entry) == nullptr && archive_entry_pathname_w(entry) == nullptr) {
        archive_set_error(a, AR_ERRNO_MISC, "Can't record entry in tar file without pathname");
        *status = AR_FAILED;
        return nullptr;
    }
    // Tell the caller that no data is expected.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        archive_entry_filetype(entry) != AE_IFREG)
        archive_entry_set_size(entry, 0);
    // Done before the separators are converted, so that a clone also carries the final '/' and the
    // size of 0.
    if (archive_entry_filetype(entry) == AE_IFDIR)
        tar_entry_mark_directory(entry);
    archive_entry *prepared = entry_to_posix_separators(entry);
    if (prepared == nullptr) {
        archive_set_error(a, ENOMEM, "%s", alloc_message);
        *status = AR_FATAL;
    }
    return prepared;
}

void tar_writer_release_entry(archive_entry *original, archive_entry *prepared)
{
    // The separator step may hand back the caller's own entry, which must not be freed here.
    if (prepared != original)
        archive_entry_free(prepared);
}

int tar_writer_emit_header(archive_write *a, tar_writer_state *state, const char *block, int64_t size, int status)
{
    // A header that could not be formatted is not written.
    if (status < AR_WARN)
        return status;
    const int r = __archive_write_emit(a, block, TAR_BLOCK_SIZE);
    if (r < AR_WARN)
        return r;
    const auto data = static_cast<uint64_t>(size < 0 ? 0 : size);
    // Set only once the block is out, so a refused or failed header leaves the counters alone.
    state->entry_bytes_remaining = data;
    // The outer remainder turns a full block of padding into none: 1000 bytes need 24, while 1024
    // give 512 % 512 = 0.
    state->entry_padding = (TAR_BLOCK_SIZE - data % TAR_BLOCK_SIZE) % TAR_BLOCK_SIZE;
    return status < r ? status : r;
}

int tar_writer_write_block_header(archive_write *a, archive_entry *entry, const char *alloc_message,
                                  tar_block_formatter format)
{
    tar_writer_state *state = state_of(a);
    charset_conversion *sc = tar_writer_conversion(a, state);
    int status;
    archive_entry *prepared = tar_writer_prepare_entry(a, entry, alloc_message, &status);
    if (prepared == nullptr)
        return status;
    char block[TAR_BLOCK_SIZE];
    status = format(a, block, prepared, sc);
    // Reads the size from the prepared entry, so this has to come before the release.
    status = tar_writer_emit_header(a, state, block, archive_entry_size(prepared), status);
    tar_writer_release_entry(entry, prepared);
    return status;
}

extern "C" int archive_write_set_format_ustar(archive_handle *handle)
{
    return tar_select_format<tar_writer_state>(handle, "archive_write_set_format_ustar", "ustar", "Can't allocate ustar data", AR_FORMAT_TAR_USTAR,
                             "POSIX ustar", ustar_ops);
}
