// The CRC-32 every format shares (zlib's polynomial).
#ifndef TESSAROLIN_CORE_CRC32_H
#define TESSAROLIN_CORE_CRC32_H

#include <cstddef>
#include <cstdint>

// Continues the CRC-32 `crc` over `length` bytes of `data`; 0 when data is none.
// Any length, also 4 GiB and more.
uint32_t checksum_crc32(uint32_t crc, const void *data, size_t length);

#endif
