// Sizing of the output buffer of write filters that pass their output on in
// large pieces: whole blocks where the block layer cuts blocks, so that it
// can pass them straight through.
#ifndef TESSAROLIN_FILTERS_FILTER_OUTPUT_H
#define TESSAROLIN_FILTERS_FILTER_OUTPUT_H

#include <cstddef>

#include "write/write_handle.h"

constexpr size_t filter_default_output_size = 65536;

// 65536 bytes, or the largest multiple of the block size up to that, or the
// block size itself when it is larger. Unblocked output (0) keeps 65536.
inline size_t filter_output_size(archive_write *a)
{
    int block = archive_write_get_bytes_per_block(a);
    if (block <= 0)
        return filter_default_output_size;
    auto b = static_cast<size_t>(block);
    return b <= filter_default_output_size ? filter_default_output_size / b * b : b;
}

#endif
