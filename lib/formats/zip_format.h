// The zip layout both the reader and the writer use: record signatures and
// sizes, general-purpose flags, extra-field ids and the method names.
#ifndef TESSAROLIN_FORMATS_ZIP_FORMAT_H
#define TESSAROLIN_FORMATS_ZIP_FORMAT_H

#include <cstddef>
#include <cstdint>

// The two bytes after "PK" that tell the records apart.
constexpr unsigned char zip_sig_central[2] = {1, 2};
constexpr unsigned char zip_sig_local[2] = {3, 4};
constexpr unsigned char zip_sig_end[2] = {5, 6};
constexpr unsigned char zip_sig_end64[2] = {6, 6};
constexpr unsigned char zip_sig_locator64[2] = {6, 7};
constexpr unsigned char zip_sig_descriptor[2] = {7, 8};

constexpr size_t zip_local_header_size = 30;
constexpr size_t zip_central_header_size = 46;
constexpr size_t zip_end_record_size = 22;
constexpr size_t zip_locator64_size = 20;
constexpr size_t zip_end64_record_size = 56;
constexpr size_t zip_encryption_header_size = 12;

// General-purpose flags.
constexpr uint16_t ZIP_FLAG_ENCRYPTED = 0x1;
constexpr uint16_t ZIP_FLAG_LENGTH_AT_END = 0x8;
constexpr uint16_t ZIP_FLAG_STRONG_ENCRYPTION = 0x40;
constexpr uint16_t ZIP_FLAG_UTF8_NAME = 0x800;
constexpr uint16_t ZIP_FLAG_CENTRAL_ENCRYPTED = 0x2000;

// Compression methods.
constexpr int ZIP_METHOD_STORED = 0;
constexpr int ZIP_METHOD_DEFLATED = 8;
constexpr int ZIP_METHOD_PPMD = 98;
constexpr int ZIP_METHOD_AES = 99;

// Host systems.
constexpr int ZIP_SYSTEM_MSDOS = 0;
constexpr int ZIP_SYSTEM_UNIX = 3;

// Extra-field ids.
constexpr uint16_t ZIP_EXTRA_ZIP64 = 0x0001;
constexpr uint16_t ZIP_EXTRA_NTFS = 0x000A;
constexpr uint16_t ZIP_EXTRA_PKWARE_UNIX = 0x000D;
constexpr uint16_t ZIP_EXTRA_TIMESTAMP = 0x5455;
constexpr uint16_t ZIP_EXTRA_INFOZIP_UNIX = 0x5855;
constexpr uint16_t ZIP_EXTRA_ATTRIBUTES = 0x6C78;
constexpr uint16_t ZIP_EXTRA_UNICODE_PATH = 0x7075;
constexpr uint16_t ZIP_EXTRA_INFOZIP_UNIX2 = 0x7855;
constexpr uint16_t ZIP_EXTRA_INFOZIP_UNIX3 = 0x7875;
constexpr uint16_t ZIP_EXTRA_AES = 0x9901;

// The name of compression method `method` ("??" for an unknown one).
const char *zip_method_name(int method);

#endif
