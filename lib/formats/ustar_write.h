// The writer state and operations that the ustar, GNU tar and v7 tar writers
// share: options, entry preparation, data, entry finish, close and free.
#ifndef TESSAROLIN_FORMATS_USTAR_WRITE_H
#define TESSAROLIN_FORMATS_USTAR_WRITE_H

#include <cstdint>

#include "write/write_handle.h"

struct charset_conversion;

struct tar_writer_state {
    uint64_t entry_bytes_remaining = 0;
    uint64_t entry_padding = 0;
    charset_conversion *opt_sconv = nullptr;  // from the "hdrcharset" option
    charset_conversion *sconv_default = nullptr;
    bool init_default_conversion = false;
};

// Selects one of the three writers: handle check (state new), release of the
// previous format, state allocation and the writer's operations. `module`
// names the format in options and messages.
int tar_writer_select(archive_handle *handle, const char *function, const char *module, const char *alloc_message,
                      int32_t code, const char *format_name, const write_format_ops &ops);

// The operations the three writers share.
int tar_writer_options(archive_write *a, const char *key, const char *value);
ar_ssize_t tar_writer_write_data(archive_write *a, const void *buffer, size_t n);
int tar_writer_finish_entry(archive_write *a);
int tar_writer_close(archive_write *a);
int tar_writer_free(archive_write *a);

// The writer's operations with its own header operation.
constexpr write_format_ops tar_writer_ops(int (*write_header)(archive_write *, archive_entry *))
{
    write_format_ops ops;
    ops.options = tar_writer_options;
    ops.write_header = write_header;
    ops.write_data = tar_writer_write_data;
    ops.finish_entry = tar_writer_finish_entry;
    ops.close = tar_writer_close;
    ops.free = tar_writer_free;
    return ops;
}

// The "hdrcharset" option's conversion, else the default write conversion.
charset_conversion *tar_writer_conversion(archive_write *a, tar_writer_state *state);

// Appends '/' to a directory's path on the caller's entry (the wide form when
// it is present and not empty; a final '\' becomes the '/').
void tar_entry_mark_directory(archive_entry *entry);

// The common steps before formatting: refuse an entry without a path, set
// the caller's size to 0 for entries that carry no data, mark directories
// and turn '\' separators into '/'. Returns the entry to format (the
// caller's, or a clone the caller frees with tar_writer_release_entry), or
// none with the status in *status.
archive_entry *tar_writer_prepare_entry(archive_write *a, archive_entry *entry, const char *alloc_message,
                                        int *status);
void tar_writer_release_entry(archive_entry *original, archive_entry *prepared);

// Writes a formatted header block when `status` allows it and starts the
// entry's data of `size` bytes; returns the entry's status.
int tar_writer_emit_header(archive_write *a, tar_writer_state *state, const char *block, int64_t size, int status);

#endif
