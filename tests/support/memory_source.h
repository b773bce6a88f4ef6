// A read handle's client over bytes in memory, handed over in blocks of a
// chosen size.
#ifndef TESTS_SUPPORT_MEMORY_SOURCE_H
#define TESTS_SUPPORT_MEMORY_SOURCE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tessarolin/read.h"

namespace testing_support {

struct memory_source {
    const std::string *bytes;
    size_t block;
    size_t pos = 0;
};

inline ar_ssize_t read_memory_block(archive_handle *, void *data, const void **block)
{
    auto *in = static_cast<memory_source *>(data);
    size_t n = std::min(in->block, in->bytes->size() - in->pos);
    *block = in->bytes->data() + in->pos;
    in->pos += n;
    return static_cast<ar_ssize_t>(n);
}

// The seek callback over the same bytes (whence as in lseek).
inline int64_t seek_memory_block(archive_handle *, void *data, int64_t offset, int whence)
{
    auto *in = static_cast<memory_source *>(data);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(in->pos)
                                                                     : static_cast<int64_t>(in->bytes->size());
    if (base + offset < 0 || base + offset > static_cast<int64_t>(in->bytes->size()))
        return AR_FATAL;
    in->pos = static_cast<size_t>(base + offset);
    return base + offset;
}

// Makes the source the handle's client; open the handle next.
inline void read_from_memory(archive_handle *h, memory_source *source)
{
    archive_read_set_read_callback(h, read_memory_block);
    archive_read_set_callback_data2(h, source);
}

}  // namespace testing_support

#endif
