// The read side of the fuzz targets: a memory client that hands the input
// over in blocks of changing sizes (so read-ahead joins blocks), with skip
// and seek callbacks, and a loop that reads every header and all data.
#ifndef FENNOX_FUZZ_READ_DRAIN_H
#define FENNOX_FUZZ_READ_DRAIN_H

#include <cstddef>
#include <cstdint>

#include "tessarolin/archive.h"

namespace fuzz {

struct memory_source {
    const uint8_t *data;
    size_t size;
    size_t position;
    unsigned turn;
};

inline ar_ssize_t read_memory(archive_handle *, void *client_data, const void **block)
{
    static constexpr size_t block_sizes[] = {4096, 1, 511, 10240, 3, 65536};
    memory_source *source = static_cast<memory_source *>(client_data);
    size_t length = block_sizes[source->turn++ % (sizeof block_sizes / sizeof block_sizes[0])];
    size_t left = source->size - source->position;
    if (length > left)
        length = left;
    *block = source->data + source->position;
    source->position += length;
    return static_cast<ar_ssize_t>(length);
}

inline int64_t skip_memory(archive_handle *, void *client_data, int64_t request)
{
    memory_source *source = static_cast<memory_source *>(client_data);
    uint64_t left = source->size - source->position;
    uint64_t length = request < 0 ? 0 : static_cast<uint64_t>(request);
    if (length > left)
        length = left;
    source->position += static_cast<size_t>(length);
    return static_cast<int64_t>(length);
}

inline int64_t seek_memory(archive_handle *, void *client_data, int64_t offset, int whence)
{
    memory_source *source = static_cast<memory_source *>(client_data);
    const int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(source->position)
                                                       : static_cast<int64_t>(source->size);
    if (offset < -base || offset > static_cast<int64_t>(source->size) - base)
        return AR_FATAL;
    source->position = static_cast<size_t>(base + offset);
    return base + offset;
}

// A read handle with every built-in filter and (unless `formats` is false)
// every format reader; the program filters are left out, as they would start
// external programs.
inline archive_handle *new_builtin_reader(bool formats = true)
{
    archive_handle *handle = archive_read_new();
    archive_read_support_filter_gzip(handle);
    archive_read_support_filter_compress(handle);
    archive_read_support_filter_uu(handle);
    archive_read_support_filter_rpm(handle);
    if (formats)
        archive_read_support_format_all(handle);
    return handle;
}

// Opens `handle` over `source`, which must outlive the reading.
inline int open_memory(archive_handle *handle, memory_source *source)
{
    archive_read_set_read_callback(handle, read_memory);
    archive_read_set_skip_callback(handle, skip_memory);
    archive_read_set_seek_callback(handle, seek_memory);
    archive_read_set_callback_data2(handle, source);
    return archive_read_open(handle);
}

// Opens `handle` (its filters and formats registered) over the bytes, then
// reads every header and, with `read_data`, every data block, until the end
// or a fatal error; without, the reader skips the data itself.
inline void read_everything(archive_handle *handle, const uint8_t *data, size_t size, bool read_data = true)
{
    memory_source source{data, size, 0, 0};
    if (open_memory(handle, &source) == AR_OK) {
        // A bound on the headers, so that a reader that keeps answering
        // warnings without moving still ends; real inputs never come close.
        for (int headers = 0; headers < 100000; ++headers) {
            archive_entry *entry = nullptr;
            int status = archive_read_next_header(handle, &entry);
            if (status == AR_EOF || status == AR_FATAL)
                break;
            if (status == AR_RETRY || status == AR_FAILED)
                continue;
            archive_entry_pathname(entry);
            archive_entry_acl_to_text(entry, nullptr, 0);
            if (!read_data)
                continue;
            const void *buffer;
            size_t length;
            int64_t offset;
            while ((status = archive_read_data_block(handle, &buffer, &length, &offset)) == AR_OK ||
                   status == AR_WARN) {
            }
            if (status == AR_FATAL)
                break;
        }
    }
    archive_read_free(handle);
}

}  // namespace fuzz

#endif
