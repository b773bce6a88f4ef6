// Filter selection by name. A row whose filter has not been built holds none
// and answers as an unknown name does.
#include <cstring>

#include "write/write_handle.h"

namespace {

// Looks a filter name up in a fixed table, by exact and case-sensitive comparison, and calls the
// matching row's function on the write handle. That function's status goes back to the caller
// unchanged, so a listed filter can still refuse, as the two refusing functions here do with a
// message of their own.
int refuse_lzma(archive_handle *handle)
{
    archive_set_error(handle, AR_ERRNO_MISC, "lzma compression not supported on this platform");
    return AR_FATAL;
}

int refuse_xz(archive_handle *handle)
{
    archive_set_error(handle, AR_ERRNO_MISC, "xz compression not supported on this platform");
    return AR_FATAL;
}

struct filter_by_name {
    const char *name;
    // The signature matches the public functions that add a filter, so a row can name one
    // directly.
    int (*add)(archive_handle *);
};

constexpr filter_by_name filter_table[] = {
    {"b64encode", archive_write_add_filter_b64encode},
    {"bzip2", archive_write_add_filter_bzip2},
    {"compress", archive_write_add_filter_compress},
    {"grzip", archive_write_add_filter_grzip},
    {"gzip", archive_write_add_filter_gzip},
    {"lrzip", archive_write_add_filter_lrzip},
    {"lz4", archive_write_add_filter_lz4},
    {"lzip", refuse_lzma},
    {"lzma", refuse_lzma},
    {"lzop", archive_write_add_filter_lzop},
    {"uuencode", archive_write_add_filter_uuencode},
    {"xz", refuse_xz},
    {"zstd", archive_write_add_filter_zstd},
};

}  // namespace

int archive_write_add_filter_by_name(archive_handle *handle, const char *name)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_add_filter_by_name") == AR_FATAL)
        return AR_FATAL;
    if (name != nullptr) {
        for (const auto &row : filter_table) {
            if (std::strcmp(row.name, name) == 0 && row.add != nullptr)
                return row.add(handle);
        }
    }
    archive_set_error(handle, EINVAL, "No such filter '%s'", name);
    // An unknown name ends the use of the handle for writing, since later calls check the state.
    handle->state = AR_STATE_FATAL;
    return AR_FATAL;
}
