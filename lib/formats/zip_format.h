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

// Whether p holds "PK" and the pair.
inline bool zip_is_signature(const unsigned char *p, const unsigned char (&pair)[2])
{
    return p[0] == 'P' && p[1] == 'K' && p[2] == pair[0] && p[3] == pair[1];
}

// Stores "PK" and the pair at p.
inline void zip_put_signature(unsigned char *p, const unsigned char (&pair)[2])
{
    p[0] = 'P';
    p[1] = 'K';
    p[2] = pair[0];
    p[3] = pair[1];
}

constexpr size_t zip_local_header_size = 30;
constexpr size_t zip_central_header_size = 46;
constexpr size_t zip_end_record_size = 22;
constexpr size_t zip_locator64_size = 20;
constexpr size_t zip_end64_record_size = 56;
constexpr size_t zip_encryption_header_size = 12;
constexpr size_t zip_descriptor_size = 16;    // with 4-byte sizes
constexpr size_t zip_descriptor64_size = 24;  // with 8-byte sizes
// What follows the size field of the zip64 end record.
constexpr uint64_t zip_end64_payload_size = zip_end64_record_size - 12;

// Largest values of the 16- and 32-bit fields; a field at its largest value
// says the real one is in a zip64 record.
constexpr uint64_t zip_max16 = 0xFFFF;
constexpr uint64_t zip_max32 = 0xFFFFFFFF;

// Versions needed to extract.
constexpr int ZIP_VERSION_STORED = 10;
constexpr int ZIP_VERSION_DEFLATED = 20;  // also directories, links, encryption
constexpr int ZIP_VERSION_ZIP64 = 45;

// General-purpose flags.
constexpr uint16_t ZIP_FLAG_ENCRYPTED = 0x1;
// Deflate options in bits 1-2: maximum, fast and super-fast compression.
constexpr uint16_t ZIP_FLAG_DEFLATE_MAXIMUM = 0x2;
constexpr uint16_t ZIP_FLAG_DEFLATE_FAST = 0x4;
constexpr uint16_t ZIP_FLAG_DEFLATE_SUPER_FAST = 0x6;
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

// Traditional PKWARE encryption: three keys set from the passphrase, each
// byte en- or decrypted with them and the keys updated by the plain byte.
// `in` and `out` may be the same buffer.
void zip_traditional_init(uint32_t keys[3], const char *passphrase);
void zip_traditional_encrypt(uint32_t keys[3], const unsigned char *in, unsigned char *out, size_t n);
void zip_traditional_decrypt(uint32_t keys[3], const unsigned char *in, unsigned char *out, size_t n);

#endif
