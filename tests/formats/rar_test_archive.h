// RAR archives for the reader's tests: blocks built byte by byte, and the
// archive read back through the library entry by entry.
#ifndef TESTS_FORMATS_RAR_TEST_ARCHIVE_H
#define TESTS_FORMATS_RAR_TEST_ARCHIVE_H

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessarolin/archive.h"

namespace rar_test {

inline uint32_t crc_of(const std::string &data)
{
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

inline std::string le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
inline std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A block: CRC, type, flags, size, then the fields; the CRC covers all but
// its own two bytes.
inline std::string block(uint8_t type, uint16_t flags, const std::string &fields)
{
    std::string b = std::string(1, static_cast<char>(type)) + le16(flags) +
                    le16(static_cast<uint32_t>(fields.size() + 7)) + fields;
    return le16(crc_of(b) & 0xFFFF) + b;
}

inline const std::string marker_block = std::string("Rar!\x1a\x07\x00", 7);

inline std::string archive_start(uint16_t main_flags = 0)
{
    return marker_block + block(0x73, main_flags, std::string(6, '\0'));
}
inline std::string end_block() { return block(0x7B, 0x4000, ""); }

struct file_spec {
    std::string name = "file.txt";
    std::string data = "hello\n";  // the packed data
    uint16_t flags = 0x8000;
    uint8_t host = 3;
    uint32_t attributes = 0100644;
    uint8_t method = '0';
    uint32_t dos_time = 0x3C4A6B2D;  // 2010-02-10 13:25:26
    int64_t crc = -1;  // -1: the data's
    int64_t unpacked = -1;  // -1: the data's size
    int64_t packed = -1;
    std::string high_sizes;  // with flag 0x0100
    std::string after_name;  // salt, times
    int name_size = -1;
};

inline std::string file_block(const file_spec &f)
{
    const uint32_t packed = f.packed >= 0 ? static_cast<uint32_t>(f.packed) : static_cast<uint32_t>(f.data.size());
    const uint32_t unpacked =
        f.unpacked >= 0 ? static_cast<uint32_t>(f.unpacked) : static_cast<uint32_t>(f.data.size());
    const uint32_t crc = f.crc >= 0 ? static_cast<uint32_t>(f.crc) : crc_of(f.data);
    const uint32_t name_size = f.name_size >= 0 ? static_cast<uint32_t>(f.name_size) : static_cast<uint32_t>(f.name.size());
    std::string fields = le32(packed) + le32(unpacked) + static_cast<char>(f.host) + le32(crc) + le32(f.dos_time) +
                         static_cast<char>(29) + static_cast<char>(f.method) + le16(name_size) + le32(f.attributes) +
                         f.high_sizes + f.name + f.after_name;
    return block(0x74, f.flags, fields) + f.data;
}

inline std::string one_file(const file_spec &f) { return archive_start() + file_block(f) + end_block(); }

struct rar_entry {
    int status = 0;
    std::string error;
    std::string path, symlink;
    uint32_t mode = 0;
    int64_t size = 0;
    int64_t mtime = 0;
    int32_t mtime_ns = 0;
    bool has_ctime = false;
    int64_t ctime = 0;
    int32_t ctime_ns = 0;
    bool encrypted = false;
    std::string data;
    int data_status = 0;
    std::string data_error;
};

struct rar_listing {
    std::vector<rar_entry> entries;
    int end_status = 0;
    std::string end_error;
};

// One volume in memory, handed over in blocks, seekable.
struct volume {
    std::string bytes;
    size_t block = 10240;
    size_t pos = 0;
};

// A read handle with the RAR reader over the volumes, one client data item
// each, opened (its status in *status).
archive_handle *open_volumes(std::vector<volume> &volumes, int *status, const char *options = nullptr);

// The entry's text or "" for none.
std::string text(const char *s);

// Reads the volumes (one client data item each, handed over in blocks of
// `block` bytes) in UTC and a UTF-8 locale, with or without the data.
rar_listing read_volumes(std::vector<std::string> bytes, bool with_data = true, size_t block = 10240);
inline rar_listing read_rar(const std::string &bytes, size_t block = 10240) { return read_volumes({bytes}, true, block); }

}  // namespace rar_test

#endif
