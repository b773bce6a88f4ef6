/*
 * Implements what the kinds of handle have in common: the error record, the check for misuse, and
 * the public calls that pass through the handle's vtable to the code of its kind. `magic` tells
 * the kind and `state` the stage the handle has reached; a mismatch in either ends in AR_FATAL
 * with the state set to fatal. The error is a number plus a pointer, `error`, which is null or
 * points into the handle's own `error_string`, so text and pointer have to change together.
 * Conversion objects cached on the handle are released here as well.
 */
#include "core/handle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zlib.h>

#include "core/charset.h"
#include "win.h"

namespace {

// Null means the magic matches no known kind, on which archive_check_handle_mismatch aborts.
const char *kind_name(uint32_t magic)
{
    switch (magic) {
    case AR_MAGIC_READ: return "archive_read";
    case AR_MAGIC_READ_DISK: return "archive_read_disk";
    case AR_MAGIC_MATCH: return "archive_match";
    case AR_MAGIC_WRITE: return "archive_write";
    case AR_MAGIC_WRITE_DISK: return "archive_write_disk";
    default: return nullptr;
    }
}

// Expects a single bit; archive_state_text splits a mask of several before asking.
const char *state_name(uint32_t bit)
{
    switch (bit) {
    case AR_STATE_NEW: return "new";
    case AR_STATE_OPEN: return "open";
    case AR_STATE_HEADER: return "header";
    case AR_STATE_DATA: return "data";
    case AR_STATE_DATA_RECOVERY: return "data_recovery";
    case AR_STATE_EOF: return "eof";
    case AR_STATE_CLOSED: return "closed";
    case AR_STATE_FATAL: return "fatal";
    default: return "??";
    }
}

// Writes all of `text` to standard error: retries interrupted writes, goes on
// after partial ones, gives up on any other failure.
void write_stderr(const char *text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        int written = _write(2, text, static_cast<unsigned>(left));
        if (written < 0 && errno == EINTR)
            continue;
        // A result of zero also ends the loop, which would otherwise never advance.
        if (written <= 0)
            return;
        text += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace

// Lists the names of the set bits from the lowest up, joined by '/'. A state of 0 gives an empty
// text.
const char *archive_state_text(uint32_t state, char (&buffer)[64])
{
    size_t used = 0;
    buffer[0] = '\0';
    // The unsigned shift drops the top bit and leaves 0, which ends the loop after bit 31.
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((state & bit) == 0)
            continue;
        const char *name = state_name(bit);
        size_t need = std::strlen(name) + (used > 0 ? 1 : 0);
        // Counts the separator, and `>=` keeps a byte for the terminator. With "header" stored,
        // used is 6; a following "data" needs 4 + 1 = 5, and 11 is below 64, giving "header/data".
        // A name that doesn't fit ends the list instead of being cut.
        if (used + need >= sizeof buffer)
            break;
        if (used > 0)
            buffer[used++] = '/';
        // The terminator is copied too, so the text is complete if the loop stops at the next
        // name.
        std::memcpy(buffer + used, name, std::strlen(name) + 1);
        used += std::strlen(name);
    }
    return buffer;
}

// Never reports success: it aborts or returns AR_FATAL, so call it only once a mismatch has been
// found.
int archive_check_handle_mismatch(archive_handle *handle, uint32_t magic, uint32_t state_mask, const char *function)
{
    const char *actual = kind_name(handle->magic);
    // Tested before anything is stored, because with an unknown magic the memory may not be a
    // handle at all, and even recording an error could damage it.
    if (actual == nullptr) {
        write_stderr("PROGRAMMER ERROR: Function ");
        write_stderr(function);
        write_stderr(" invoked with invalid archive handle\n");
        std::abort();
    }
    if (handle->magic != magic) {
        archive_set_error(handle, AR_ERRNO_MISC,
                          "PROGRAMMER ERROR: Function '%s' invoked on '%s' archive object, which is not supported",
                          function, actual);
        handle->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    // A handle that is already fatal keeps its earlier message, which tells more about the cause
    // than a complaint about the state would.
    if (handle->state != AR_STATE_FATAL) {
        // Two buffers, since both texts are arguments of the same call.
        char current[64];
        char allowed[64];
        archive_set_error(handle, AR_ERRNO_MISC,
                          "INTERNAL ERROR: Function '%s' invoked with archive structure in state '%s', should be in state '%s'",
                          function, archive_state_text(handle->state, current), archive_state_text(state_mask, allowed));
    }
    handle->state = AR_STATE_FATAL;
    return AR_FATAL;
}

// A null format records the number alone, and archive_error_string then returns null. The
// arguments must not point into this handle's error_string, which is emptied before they are
// formatted.
void archive_set_error_v(archive_handle *handle, int32_t error_number, const char *format, va_list ap)
{
    handle->error_number = error_number;
    if (format == nullptr) {
        handle->error = nullptr;
        return;
    }
    archive_string_empty(&handle->error_string);
    archive_string_vsprintf(&handle->error_string, format, ap);
    // Taken after formatting, as growing the text may move its buffer.
    handle->error = handle->error_string.s;
}

void archive_set_error(archive_handle *handle, int32_t error_number, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    archive_set_error_v(handle, error_number, format, ap);
    va_end(ap);
}

void archive_clear_error(archive_handle *handle)
{
    archive_string_empty(&handle->error_string);
    handle->error = nullptr;
    handle->error_number = 0;
}

// The destination ends up pointing at its own buffer, so its message doesn't depend on the source
// handle staying alive.
void archive_copy_error(archive_handle *destination, archive_handle *source)
{
    destination->error_number = source->error_number;
    archive_string_copy(&destination->error_string, &source->error_string);
    // An empty source still leaves a terminated text to point at.
    archive_strncat(&destination->error_string, "", 0);
    destination->error = destination->error_string.s;
}

int32_t archive_errno(archive_handle *handle) { return handle->error_number; }

const char *archive_error_string(archive_handle *handle)
{
    // An empty text counts as no message; archive_copy_error leaves one when the source's text was
    // empty.
    if (handle->error != nullptr && handle->error[0] != '\0')
        return handle->error;
    return nullptr;
}

int32_t archive_format(archive_handle *handle) { return handle->archive_format; }
const char *archive_format_name(archive_handle *handle) { return handle->archive_format_name; }
int32_t archive_file_count(archive_handle *handle) { return handle->file_count; }

// The filter accessors run without a handle check; a kind without a chain
// (or without a table) answers as an out-of-range index would.
int archive_filter_count(archive_handle *handle)
{
    if (handle->vtable == nullptr || handle->vtable->filter_count == nullptr)
        return 0;
    return handle->vtable->filter_count(handle);
}

int64_t archive_filter_bytes(archive_handle *handle, int n)
{
    if (handle->vtable == nullptr || handle->vtable->filter_bytes == nullptr)
        return -1;
    return handle->vtable->filter_bytes(handle, n);
}

int32_t archive_filter_code(archive_handle *handle, int n)
{
    if (handle->vtable == nullptr || handle->vtable->filter_code == nullptr)
        return -1;
    return handle->vtable->filter_code(handle, n);
}

const char *archive_filter_name(archive_handle *handle, int n)
{
    if (handle->vtable == nullptr || handle->vtable->filter_name == nullptr)
        return nullptr;
    return handle->vtable->filter_name(handle, n);
}

// Needs a handle with a vtable: unlike the filter accessors, the calls from here on don't check
// for one. Closing for reading and for writing use the same slot, so the table decides what
// happens.
int archive_read_close(archive_handle *handle) { return handle->vtable->close(handle); }

int archive_read_free(archive_handle *handle)
{
    // Freeing null is a successful no-op.
    if (handle == nullptr)
        return AR_OK;
    return handle->vtable->free(handle);
}

int archive_write_close(archive_handle *handle) { return handle->vtable->close(handle); }

int archive_write_free(archive_handle *handle)
{
    if (handle == nullptr)
        return AR_OK;
    return handle->vtable->free(handle);
}

int archive_write_header(archive_handle *handle, archive_entry *entry)
{
    // Counted before the call, so the kind's code already sees 1 for the first entry, and a header
    // that fails is counted too.
    ++handle->file_count;
    return handle->vtable->write_header(handle, entry);
}

int archive_write_finish_entry(archive_handle *handle) { return handle->vtable->finish_entry(handle); }

ar_ssize_t archive_write_data(archive_handle *handle, const void *buffer, size_t size)
{
    return handle->vtable->write_data(handle, buffer, size);
}

ar_ssize_t archive_write_data_block(archive_handle *handle, const void *buffer, size_t size, int64_t offset)
{
    // This slot may be empty in a kind's table. Calling it then is an error that makes the handle
    // fatal, not just a refused write.
    if (handle->vtable->write_data_block == nullptr) {
        archive_set_error(handle, AR_ERRNO_MISC, "archive_write_data_block not supported");
        handle->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    return handle->vtable->write_data_block(handle, buffer, size, offset);
}

int archive_read_next_header(archive_handle *handle, archive_entry **entry)
{
    return handle->vtable->read_next_header(handle, entry);
}

int archive_read_next_header2(archive_handle *handle, archive_entry *entry)
{
    return handle->vtable->read_next_header2(handle, entry);
}

int archive_read_data_block(archive_handle *handle, const void **buffer, size_t *size, int64_t *offset)
{
    return handle->vtable->read_data_block(handle, buffer, size, offset);
}

// Releases only the conversions and the charset name; the record itself and its error text are
// left to the caller. Entries that convert through this handle borrow from this list, so they must
// not do so with the freed objects. The pointers are nulled so that none is left dangling.
int archive_handle_free_common(archive_handle *handle)
{
    charset_conversion_free_list(handle->sconv);
    handle->sconv = nullptr;
    std::free(handle->locale_charset_name);
    handle->locale_charset_name = nullptr;
    return AR_OK;
}

// Doesn't return. The message goes out in pieces through write_stderr, which allocates nothing,
// because callers come here when memory has run out.
void archive_fatal_error(int status, const char *message)
{
    write_stderr("Fatal Internal Error in tessarolin: ");
    write_stderr(message);
    write_stderr("\n");
    std::exit(status);
}

const char *archive_version_string(void) { return "tessarolin " TESSAROLIN_VERSION_TEXT; }

const char *archive_version_details(void)
{
    // Built once and kept.
    static const std::string details = [] {
        std::string text = archive_version_string();
        // Asks the zlib library in use at run time, which may differ from the header compiled
        // against.
        const char *zlib = zlibVersion();
        if (zlib != nullptr && zlib[0] != '\0')
            text += std::string(" zlib/") + zlib;
        text += " libb2/bundled";
        return text;
    }();
    return details.c_str();
}
