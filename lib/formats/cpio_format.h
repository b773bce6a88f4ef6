// The cpio header layouts that the reader and the writers share: the binary
// header (16-bit words), the odc header (octal text) and the newc header
// (hexadecimal text), the trailer's name and the padding rules.
#ifndef TESSAROLIN_FORMATS_CPIO_FORMAT_H
#define TESSAROLIN_FORMATS_CPIO_FORMAT_H

#include <cstddef>
#include <cstdint>

// A text field of an ASCII header.
struct cpio_field {
    size_t offset;
    size_t width;
};

constexpr char CPIO_TRAILER_NAME[] = "TRAILER!!!";
constexpr size_t CPIO_TRAILER_NAMESIZE = sizeof CPIO_TRAILER_NAME;  // with its NUL

// Binary: 13 words, 32-bit values as two words with the high word first.
constexpr size_t CPIO_BIN_HEADER_SIZE = 26;
constexpr uint16_t CPIO_BIN_MAGIC = 070707;
namespace cpio_bin {
constexpr size_t magic = 0, dev = 2, ino = 4, mode = 6, uid = 8, gid = 10, nlink = 12, rdev = 14, mtime = 16,
                 namesize = 20, filesize = 22;
}

// odc: octal digits.
constexpr size_t CPIO_ODC_HEADER_SIZE = 76;
constexpr char CPIO_ODC_MAGIC[] = "070707";
namespace cpio_odc {
constexpr cpio_field magic{0, 6}, dev{6, 6}, ino{12, 6}, mode{18, 6}, uid{24, 6}, gid{30, 6}, nlink{36, 6},
    rdev{42, 6}, mtime{48, 11}, namesize{59, 6}, filesize{65, 11};
}

// newc: hexadecimal digits, 8 per field.
constexpr size_t CPIO_NEWC_HEADER_SIZE = 110;
constexpr char CPIO_NEWC_MAGIC[] = "070701";
constexpr char CPIO_CRC_MAGIC[] = "070702";
namespace cpio_newc {
constexpr cpio_field magic{0, 6}, ino{6, 8}, mode{14, 8}, uid{22, 8}, gid{30, 8}, nlink{38, 8}, mtime{46, 8},
    filesize{54, 8}, devmajor{62, 8}, devminor{70, 8}, rdevmajor{78, 8}, rdevminor{86, 8}, namesize{94, 8},
    check{102, 8};
}

// newc pads the header plus the name, and the data, to multiples of 4.
constexpr int64_t cpio_newc_name_padding(int64_t namesize) { return (-(namesize + 2)) & 3; }
constexpr int64_t cpio_newc_data_padding(int64_t size) { return (-size) & 3; }

#endif
