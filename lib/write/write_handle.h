// The write handle as format writers and write filters see it.
//
// Data flow: the caller's entries go to the selected format (write_format_ops);
// the format turns them into bytes and hands them to __archive_write_emit,
// which feeds filter_first. Each filter stage transforms its input and passes
// the result on with __archive_write_to_stage(stage->next_filter, ...). The
// last stage, the client stage, cuts the stream into blocks of
// bytes_per_block bytes for the caller's write callback and pads the final
// block at close.
//
// A format writer provides a selection function that
//   1. checks the handle (archive_check_handle, AR_MAGIC_WRITE, AR_STATE_NEW,
//      its own public name),
//   2. calls __archive_write_release_format,
//   3. allocates its state into format_data (failure: 12 "Can't allocate ...",
//      AR_FATAL),
//   4. sets format (its constexpr write_format_ops), format_name (the module
//      name options are routed by) and the common header's archive_format and
//      archive_format_name.
//
// A write filter provides an add function that checks the handle (state new),
// takes a stage from __archive_write_new_stage and fills in its name, code,
// data and operations. Stages added earlier sit nearer the format. A filter
// that sizes its output by the block size asks
// archive_write_get_bytes_per_block(stage->archive) in its open.
#ifndef TESSAROLIN_WRITE_WRITE_HANDLE_H
#define TESSAROLIN_WRITE_WRITE_HANDLE_H

#include <cstddef>
#include <cstdint>

#include "core/handle.h"
#include "tessarolin/write.h"

struct archive_write;
struct charset_conversion;

// Stage states.
constexpr uint32_t WRITE_STAGE_NEW = 1;
constexpr uint32_t WRITE_STAGE_OPEN = 2;
constexpr uint32_t WRITE_STAGE_CLOSED = 4;
constexpr uint32_t WRITE_STAGE_FATAL = 0x8000;

// One stage of the write chain. Every operation may be none.
//
// Order of calls: open once (the chain opens from the client end, so a stage's
// next_filter is already open when its own open runs); write any number of
// times; flush before each entry header once the stage has seen bytes; close
// once (the chain closes from filter_first, so a stage can still write its
// trailer into next_filter); free exactly once, from archive_write_free.
//
// free must release everything the stage owns and did not release in close:
// descriptors it opened itself, child processes (reap them) and buffers. It
// runs also when close never ran (the handle went fatal).
struct write_stage {
    int64_t bytes_written = 0;  // bytes passed into this stage
    archive_write *archive = nullptr;
    write_stage *next_filter = nullptr;  // toward the client; none for the client stage
    // AR_OK used, AR_WARN not mine, AR_FAILED refused, AR_FATAL stop.
    int (*options)(write_stage *, const char *key, const char *value) = nullptr;
    int (*open)(write_stage *) = nullptr;
    int (*write)(write_stage *, const void *buffer, size_t length) = nullptr;
    int (*flush)(write_stage *) = nullptr;
    int (*close)(write_stage *) = nullptr;
    int (*free)(write_stage *) = nullptr;
    void *data = nullptr;        // stage-private state
    const char *name = nullptr;  // filter name and option module; none for the client stage
    int32_t code = AR_FILTER_NONE;
    uint32_t state = WRITE_STAGE_NEW;
};

// The operations of a format writer; only write_header is required.
struct write_format_ops {
    // Once, after the filter chain is open.
    int (*init)(archive_write *) = nullptr;
    // AR_OK used, AR_WARN not mine, AR_FAILED refused, AR_FATAL stop.
    int (*options)(archive_write *, const char *key, const char *value) = nullptr;
    int (*write_header)(archive_write *, archive_entry *) = nullptr;
    // Bytes accepted, or a negative status.
    ar_ssize_t (*write_data)(archive_write *, const void *buffer, size_t length) = nullptr;
    // Completes the current entry (padding, trailers).
    int (*finish_entry)(archive_write *) = nullptr;
    // Writes the archive trailer.
    int (*close)(archive_write *) = nullptr;
    // Releases format_data.
    int (*free)(archive_write *) = nullptr;
    // Both or neither, for a format that stores entry data as given: how
    // many of the entry's next data bytes go to the output unchanged now (0
    // when the next ones need write_data), and the accounting of `length`
    // such bytes that the caller put into the output itself.
    uint64_t (*data_room)(archive_write *) = nullptr;
    void (*data_placed)(archive_write *, size_t length) = nullptr;
};

struct archive_write : archive_handle {
    int32_t skip_file_set = 0;
    int64_t skip_file_dev = 0;
    int64_t skip_file_ino = 0;
    // A second file kept out of the archive: the one a named output replaces
    // when it is closed (the output itself is the skip file).
    bool replaced_file_set = false;
    int64_t replaced_file_dev = 0;
    int64_t replaced_file_ino = 0;
    // A stage before the client's closer failed (format, filter, final
    // block): the output is incomplete, and the closer must not put it in
    // place of what the file held.
    bool output_failed = false;
    const unsigned char *nulls = nullptr;  // null_length zero bytes for __archive_write_zeros
    size_t null_length = 0;
    archive_write_open_callback *client_opener = nullptr;
    archive_write_callback *client_writer = nullptr;
    archive_write_close_callback *client_closer = nullptr;
    archive_write_free_callback *client_freer = nullptr;
    void *client_data = nullptr;
    int32_t bytes_per_block = 10240;
    // The output is a regular file: runs of whole blocks go out in one
    // system write. Pipes, devices and tape get one write per block.
    bool output_is_regular_file = false;
    int32_t bytes_in_last_block = -1;  // -1: not set
    write_stage *filter_first = nullptr;  // the stage the format writes into
    write_stage *filter_last = nullptr;   // the client stage once open
    void *format_data = nullptr;
    const char *format_name = nullptr;
    write_format_ops format;
    char *passphrase = nullptr;
    archive_write_passphrase_callback *passphrase_callback = nullptr;
    void *passphrase_client_data = nullptr;
};

// The write handle behind a public handle. Only after archive_check_handle
// accepted it as AR_MAGIC_WRITE.
inline archive_write *as_write(archive_handle *handle) { return static_cast<archive_write *>(handle); }

// A zeroed stage in state new, appended after filter_last; none when memory
// is short.
write_stage *__archive_write_new_stage(archive_write *a);

// Passes bytes into an open stage; AR_FATAL on a closed stage, a stage
// without write, or a byte count past INT64_MAX. Length 0 is AR_OK.
int __archive_write_to_stage(write_stage *stage, const void *buffer, size_t length);

// What a format writes goes through here (into filter_first).
int __archive_write_emit(archive_write *a, const void *buffer, size_t length);

// length zero bytes through filter_first; stops at the first failure.
int __archive_write_zeros(archive_write *a, size_t length);

// Calls the old format's free and clears every format field, the code and
// the name; the free's result.
int __archive_write_release_format(archive_write *a);

// The "hdrcharset" option of several format writers: another key AR_WARN;
// a missing value AR_FAILED with a message; otherwise the conversion to
// that character set is stored in *out (AR_OK), AR_FATAL when none exists.
int __archive_write_charset_option(archive_write *a, const char *key, const char *value, charset_conversion **out);

// Records "<path>: <format> format cannot archive <kind>" (AR_ERRNO_FILE_FORMAT)
// for an entry type the format cannot store; the caller returns its status.
void __archive_write_refuse_filetype(archive_write *a, archive_entry *entry, const char *format_name);

// The stored passphrase; asks the callback once when none is stored.
const char *__archive_write_passphrase(archive_write *a);

#endif
