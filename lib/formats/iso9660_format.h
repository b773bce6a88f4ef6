// The ISO 9660 layout both the reader and the writer use: the block size,
// the system area before the volume descriptors, and the zisofs header.
#ifndef TESSAROLIN_FORMATS_ISO9660_FORMAT_H
#define TESSAROLIN_FORMATS_ISO9660_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace iso9660 {

constexpr int64_t block_size = 2048;
// Sixteen blocks of system area; the volume descriptors follow.
constexpr int64_t system_area_size = 16 * block_size;
constexpr uint32_t first_descriptor_block = 16;

// zisofs: a 16-byte header (magic, uncompressed size, header size in 4-byte
// units, log2 of the block size, two zero bytes), then a table of 32-bit
// little-endian block offsets from the file's start, one per block plus one.
constexpr unsigned char zisofs_magic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
constexpr size_t zisofs_header_size = 16;
constexpr uint8_t zisofs_header_units = 4;

}  // namespace iso9660

#endif
