#include "core/crc32.h"

#include <algorithm>

#include <zlib.h>

uint32_t checksum_crc32(uint32_t crc, const void *data, size_t length)
{
    if (data == nullptr)
        return 0;
    // zlib takes its lengths as 32-bit counts.
    constexpr size_t chunk = 1u << 30;
    auto *p = static_cast<const Bytef *>(data);
    uLong value = crc;
    while (length > 0) {
        size_t n = std::min(length, chunk);
        value = crc32(value, p, static_cast<uInt>(n));
        p += n;
        length -= n;
    }
    return static_cast<uint32_t>(value);
}
