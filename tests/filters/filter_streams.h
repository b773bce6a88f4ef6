// Runs bytes through a write filter or a read filter chain in memory: the
// write side through a write handle with a memory client, the read side
// through the raw reader, so that a test sees exactly what a filter makes.
#ifndef TESTS_FILTERS_FILTER_STREAMS_H
#define TESTS_FILTERS_FILTER_STREAMS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tessarolin/entry.h"
#include "tessarolin/read.h"
#include "write/write_handle.h"

namespace filter_streams {

inline ar_ssize_t append_to_string(archive_handle *, void *data, const void *buffer, size_t length)
{
    static_cast<std::string *>(data)->append(static_cast<const char *>(buffer), length);
    return static_cast<ar_ssize_t>(length);
}

// A write handle with one filter, writing into `bytes`.
struct filter_output {
    archive_handle *a = archive_write_new();
    std::string bytes;

    explicit filter_output(int (*add)(archive_handle *)) { EXPECT_EQ(add(a), AR_OK); }
    ~filter_output() { archive_write_free(a); }
    filter_output(const filter_output &) = delete;
    filter_output &operator=(const filter_output &) = delete;

    int option(const char *key, const char *value)
    {
        write_stage *stage = as_write(a)->filter_first;
        return stage->options(stage, key, value);
    }
    int open() { return archive_write_open(a, &bytes, nullptr, append_to_string, nullptr, nullptr); }
    // The filter's output for `data`, given in pieces of `piece` bytes.
    std::string encode(const std::string &data, size_t piece = SIZE_MAX)
    {
        EXPECT_EQ(open(), AR_OK);
        for (size_t at = 0; at < data.size(); at += piece)
            EXPECT_EQ(__archive_write_emit(as_write(a), data.data() + at, std::min(piece, data.size() - at)), AR_OK);
        EXPECT_EQ(archive_write_close(a), AR_OK);
        return bytes;
    }
};

struct memory_input {
    std::string bytes;
    size_t block;
    size_t pos = 0;
};

inline ar_ssize_t read_memory(archive_handle *, void *data, const void **block)
{
    auto *in = static_cast<memory_input *>(data);
    size_t n = std::min(in->block, in->bytes.size() - in->pos);
    *block = in->bytes.data() + in->pos;
    in->pos += n;
    return static_cast<ar_ssize_t>(n);
}

// What the read side made of an input.
struct decoded {
    int open_status = AR_FATAL;
    int status = AR_FATAL;  // the last data call: AR_EOF when everything was read
    std::string data;
    std::string error;  // the handle's message, when it failed
    std::vector<std::string> filters;  // from the top stage down, without the bottom one
    std::string pathname;
    unsigned mode = 0;
};

// Reads `bytes` (in client blocks of `block` bytes) with the filters that
// `support` registers and the raw format.
inline decoded read_through(const std::string &bytes, int (*support)(archive_handle *) = archive_read_support_filter_all,
                            size_t block = 4096)
{
    decoded result;
    memory_input input{bytes, block};
    archive_handle *h = archive_read_new();
    support(h);
    archive_read_support_format_raw(h);
    archive_read_support_format_empty(h);
    archive_read_set_read_callback(h, read_memory);
    archive_read_set_callback_data2(h, &input);
    result.open_status = archive_read_open(h);
    archive_entry *entry = nullptr;
    if (result.open_status == AR_OK && archive_read_next_header(h, &entry) == AR_OK) {
        for (int i = 0; i + 1 < archive_filter_count(h); ++i)
            result.filters.push_back(archive_filter_name(h, i));
        result.pathname = archive_entry_pathname(entry);
        result.mode = archive_entry_mode(entry);
        const void *p;
        size_t size;
        int64_t offset;
        while ((result.status = archive_read_data_block(h, &p, &size, &offset)) == AR_OK)
            result.data.append(static_cast<const char *>(p), size);
    }
    if (archive_error_string(h) != nullptr)
        result.error = archive_error_string(h);
    archive_read_free(h);
    return result;
}

}  // namespace filter_streams

#endif
