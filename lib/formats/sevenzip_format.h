// The 7z layout both the reader and the writer use: the signature, the start
// header, the property ids of the header database and the method ids.
#ifndef TESSAROLIN_FORMATS_SEVENZIP_FORMAT_H
#define TESSAROLIN_FORMATS_SEVENZIP_FORMAT_H

#include <cstddef>
#include <cstdint>

constexpr unsigned char sevenzip_signature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
// Signature, version, start-header CRC, next-header offset, size and CRC.
constexpr size_t sevenzip_start_header_size = 32;

// Property ids of the header database.
enum sevenzip_property : uint8_t {
    SEVENZIP_END = 0x00,
    SEVENZIP_HEADER = 0x01,
    SEVENZIP_ARCHIVE_PROPERTIES = 0x02,
    SEVENZIP_ADDITIONAL_STREAMS_INFO = 0x03,
    SEVENZIP_MAIN_STREAMS_INFO = 0x04,
    SEVENZIP_FILES_INFO = 0x05,
    SEVENZIP_PACK_INFO = 0x06,
    SEVENZIP_UNPACK_INFO = 0x07,
    SEVENZIP_SUBSTREAMS_INFO = 0x08,
    SEVENZIP_SIZE = 0x09,
    SEVENZIP_CRC = 0x0A,
    SEVENZIP_FOLDER = 0x0B,
    SEVENZIP_CODERS_UNPACK_SIZE = 0x0C,
    SEVENZIP_NUM_UNPACK_STREAM = 0x0D,
    SEVENZIP_EMPTY_STREAM = 0x0E,
    SEVENZIP_EMPTY_FILE = 0x0F,
    SEVENZIP_ANTI = 0x10,
    SEVENZIP_NAME = 0x11,
    SEVENZIP_CTIME = 0x12,
    SEVENZIP_ATIME = 0x13,
    SEVENZIP_MTIME = 0x14,
    SEVENZIP_WIN_ATTRIBUTES = 0x15,
    SEVENZIP_ENCODED_HEADER = 0x17,
    SEVENZIP_DUMMY = 0x19,
};

// Method ids: compression methods, encryption and filters.
constexpr uint64_t SEVENZIP_METHOD_COPY = 0x00;
constexpr uint64_t SEVENZIP_METHOD_DELTA = 0x03;
constexpr uint64_t SEVENZIP_METHOD_ARM64 = 0x0A;
constexpr uint64_t SEVENZIP_METHOD_RISCV = 0x0B;
constexpr uint64_t SEVENZIP_METHOD_LZMA2 = 0x21;
constexpr uint64_t SEVENZIP_METHOD_LZMA = 0x030101;
constexpr uint64_t SEVENZIP_METHOD_PPMD = 0x030401;
constexpr uint64_t SEVENZIP_METHOD_X86 = 0x03030103;
constexpr uint64_t SEVENZIP_METHOD_BCJ2 = 0x0303011B;
constexpr uint64_t SEVENZIP_METHOD_POWERPC = 0x03030205;
constexpr uint64_t SEVENZIP_METHOD_IA64 = 0x03030401;
constexpr uint64_t SEVENZIP_METHOD_ARM = 0x03030501;
constexpr uint64_t SEVENZIP_METHOD_ARM_THUMB = 0x03030701;
constexpr uint64_t SEVENZIP_METHOD_SPARC = 0x03030805;
constexpr uint64_t SEVENZIP_METHOD_DEFLATE = 0x040108;
constexpr uint64_t SEVENZIP_METHOD_BZIP2 = 0x040202;
constexpr uint64_t SEVENZIP_METHOD_ZSTD = 0x04F71101;
constexpr uint64_t SEVENZIP_METHOD_AES = 0x06F10701;
constexpr uint64_t SEVENZIP_METHOD_CRYPTO_RAR29 = 0x06F10303;
constexpr uint64_t SEVENZIP_METHOD_CRYPTO_ZIP = 0x06F10101;

// Windows attribute bit telling that the high 16 bits hold a Unix mode.
constexpr uint32_t SEVENZIP_ATTRIBUTE_UNIX_EXTENSION = 0x8000;

#endif
