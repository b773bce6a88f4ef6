// In-memory clients for the benchmarks: a read client handing out a string
// in fixed blocks, and a write client that only counts or collects.
#ifndef BENCH_SUPPORT_MEMORY_CLIENT_H
#define BENCH_SUPPORT_MEMORY_CLIENT_H

#include <algorithm>
#include <string>

#include "tessarolin/archive.h"

namespace bench_support {

struct memory_input {
    const std::string *bytes;
    size_t block;
    size_t pos = 0;
};

inline ar_ssize_t read_memory(archive_handle *, void *data, const void **block)
{
    auto *in = static_cast<memory_input *>(data);
    size_t n = std::min(in->block, in->bytes->size() - in->pos);
    *block = in->bytes->data() + in->pos;
    in->pos += n;
    return static_cast<ar_ssize_t>(n);
}

// A read handle over `in`, opened with what `support` registers.
inline archive_handle *open_memory(memory_input &in, int (*support)(archive_handle *))
{
    archive_handle *a = archive_read_new();
    support(a);
    archive_read_set_read_callback(a, read_memory);
    archive_read_set_callback_data2(a, &in);
    archive_read_open(a);
    return a;
}

}  // namespace bench_support

#endif
