// The writer state and operations that the ustar, GNU tar and v7 tar writers
// share: options, entry preparation, data, entry finish, close and free.
#ifndef TESSAROLIN_FORMATS_USTAR_WRITE_H
#define TESSAROLIN_FORMATS_USTAR_WRITE_H

#include <cerrno>
#include <cstdint>
#include <new>

#include "write/write_handle.h"

struct charset_conversion;

struct tar_writer_state {
    uint64_t entry_bytes_remaining = 0;
    uint64_t entry_padding = 0;
    charset_conversion *opt_sconv = nullptr;  // from the "hdrcharset" option
    charset_conversion *sconv_default = nullptr;
    bool init_default_conversion = false;
};

// The selection steps of every tar writer: handle check (state new),
// release of the previous format, a new State, the operations. `module`
// names the format in options and messages.
template <typename State>
int tar_select_format(archive_handle *handle, const char *function, const char *module, const char *alloc_message,
                      int32_t code, const char *format_name, const write_format_ops &ops)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, function) == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    __archive_write_release_format(a);
    auto *state = new (std::nothrow) State;
    if (state == nullptr) {
        archive_set_error(handle, ENOMEM, "%s", alloc_message);
        return AR_FATAL;
    }
    a->format_data = state;
    a->format_name = module;
    a->format = ops;
    handle->archive_format = code;
    handle->archive_format_name = format_name;
    return AR_OK;
}

// The operations the three writers share.
int tar_writer_options(archive_write *a, const char *key, const char *value);
ar_ssize_t tar_writer_write_data(archive_write *a, const void *buffer, size_t n);
uint64_t tar_writer_data_room(archive_write *a);
void tar_writer_data_placed(archive_write *a, size_t n);
int tar_writer_finish_entry(archive_write *a);
int tar_writer_close(archive_write *a);
int tar_writer_free(archive_write *a);

// The writer's operations with its own header operation.
constexpr write_format_ops tar_writer_ops(int (*write_header)(archive_write *, archive_entry *))
{
    return {.options = tar_writer_options,
            .write_header = write_header,
            .write_data = tar_writer_write_data,
            .finish_entry = tar_writer_finish_entry,
            .close = tar_writer_close,
            .free = tar_writer_free,
            .data_room = tar_writer_data_room,
            .data_placed = tar_writer_data_placed};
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

// The header operation of a writer whose header is one block: prepare the
// entry, format the block with the writer's conversion, write it.
using tar_block_formatter = int (*)(archive_write *, char *block, archive_entry *, charset_conversion *);
int tar_writer_write_block_header(archive_write *a, archive_entry *entry, const char *alloc_message,
                                  tar_block_formatter format);

#endif
