// The header common to every handle kind, its table of operations, the
// handle check and the process-ending path.
#ifndef TESSAROLIN_CORE_HANDLE_H
#define TESSAROLIN_CORE_HANDLE_H

#include <cstdint>

#include "core/archive_string.h"
#include "tessarolin/handle.h"

struct charset_conversion;

// Kind tags: the first field of every handle; a freed handle has tag 0.
constexpr uint32_t AR_MAGIC_READ = 0x00DEB0C5;
constexpr uint32_t AR_MAGIC_READ_DISK = 0x0BADB0C5;
constexpr uint32_t AR_MAGIC_MATCH = 0x0CAD11C9;
constexpr uint32_t AR_MAGIC_WRITE = 0xB0C5C0DE;
constexpr uint32_t AR_MAGIC_WRITE_DISK = 0xC001B0C5;

// States: exactly one bit is set at a time; operations accept a mask.
constexpr uint32_t AR_STATE_NEW = 0x1;
constexpr uint32_t AR_STATE_OPEN = 0x2;
constexpr uint32_t AR_STATE_HEADER = 0x4;
constexpr uint32_t AR_STATE_DATA = 0x8;
constexpr uint32_t AR_STATE_DATA_RECOVERY = 0x10;
constexpr uint32_t AR_STATE_EOF = 0x20;
constexpr uint32_t AR_STATE_CLOSED = 0x40;
constexpr uint32_t AR_STATE_FATAL = 0x8000;
constexpr uint32_t AR_STATE_ANY = 0x7FFF;
// Close and free also run on a fatal handle.
constexpr uint32_t AR_STATE_ANY_OR_FATAL = 0xFFFF;

// The thirteen operations of a handle kind; empty slots are none.
struct handle_ops {
    int (*close)(archive_handle *);
    int (*free)(archive_handle *);
    int (*write_header)(archive_handle *, archive_entry *);
    int (*finish_entry)(archive_handle *);
    ar_ssize_t (*write_data)(archive_handle *, const void *, size_t);
    ar_ssize_t (*write_data_block)(archive_handle *, const void *, size_t, int64_t);
    int (*read_next_header)(archive_handle *, archive_entry **);
    int (*read_next_header2)(archive_handle *, archive_entry *);
    int (*read_data_block)(archive_handle *, const void **, size_t *, int64_t *);
    int (*filter_count)(archive_handle *);
    int64_t (*filter_bytes)(archive_handle *, int);
    int32_t (*filter_code)(archive_handle *, int);
    const char *(*filter_name)(archive_handle *, int);
};

struct archive_handle {
    uint32_t magic = 0;
    uint32_t state = AR_STATE_NEW;
    const handle_ops *vtable = nullptr;  // the match handle has none
    int32_t archive_format = 0;
    const char *archive_format_name = nullptr;
    int32_t file_count = 0;
    int32_t error_number = 0;
    const char *error = nullptr;  // points into error_string after a formatted message
    archive_string error_string;
    char *locale_charset_name = nullptr;  // filled in lazily by the charset conversions
    uint32_t ansi_codepage = 0;
    uint32_t oem_codepage = 0;
    charset_conversion *sconv = nullptr;  // the handle's cache of conversion objects
};

// The checks of archive_check_handle for a handle that is not of the
// expected kind or not in an allowed state.
int archive_check_handle_mismatch(archive_handle *handle, uint32_t magic, uint32_t state_mask, const char *function);

// Runs first in every public operation. AR_OK or AR_FATAL (the handle is then
// fatal); a handle of no known kind aborts the process. The usual case, the
// expected kind in an allowed state, costs the caller no call.
inline int archive_check_handle(archive_handle *handle, uint32_t magic, uint32_t state_mask, const char *function)
{
    if (handle->magic == magic && (handle->state & state_mask) != 0)
        return AR_OK;
    return archive_check_handle_mismatch(handle, magic, state_mask, function);
}

void archive_set_error_v(archive_handle *handle, int32_t error_number, const char *format, va_list ap);

// The printed names of the set bits of a state mask, lowest first, joined by '/'.
const char *archive_state_text(uint32_t state, char (&buffer)[64]);

// Releases what the common header owns (conversion objects, locale name).
int archive_handle_free_common(archive_handle *handle);

// For allocation failures where no handle can report them.
[[noreturn]] void archive_fatal_error(int status, const char *message);

#endif
