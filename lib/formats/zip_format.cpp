// Names of the zip compression methods, for messages and format names, and
// the traditional encryption both sides use.
#include "formats/zip_format.h"

#include <zlib.h>

// Maps method numbers to fixed names and runs the traditional zip cipher. The cipher's whole state
// is the caller's three keys: they are set from the passphrase, then each byte is combined with a
// key-stream byte and its plain value is mixed into the keys. Data must therefore pass through in
// order, though it may come in several pieces.
const char *zip_method_name(int method)
{
    static constexpr const char *low[] = {
        "uncompressed", "shrinking", "reduced-1", "reduced-2", "reduced-3", "reduced-4", "imploded",
        "reserved",     "deflation", "deflation-64-bit", "ibm-terse", "reserved", "bzip", "reserved",
        "lzma",         "reserved",  "reserved", "reserved", "ibm-terse-new", "ibm-lz777",
    };
    if (method >= 0 && method < static_cast<int>(sizeof low / sizeof low[0]))
        return low[method];
    switch (method) {
    case 93: return "zstd";
    case 95: return "xz";
    case 96: return "jpeg";
    case 97: return "wav-pack";
    case 98: return "ppmd-1";
    case 99: return "aes";
    default: return "??";
    }
}

namespace {

// One bare table step, without the inversions that zlib's crc32() adds before and after.
uint32_t crc_byte(uint32_t crc, unsigned char b) { return get_crc_table()[(crc ^ b) & 0xFF] ^ (crc >> 8); }

// The order matters: keys[1] takes the new keys[0], and keys[2] the new keys[1]. The arithmetic
// relies on wrapping at 32 bits.
void update_keys(uint32_t keys[3], unsigned char plain)
{
    keys[0] = crc_byte(keys[0], plain);
    keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813 + 1;
    keys[2] = crc_byte(keys[2], static_cast<unsigned char>(keys[1] >> 24));
}

unsigned char key_stream_byte(const uint32_t keys[3])
{
    // Keeping 16 bits holds the product below 2^32.
    const uint32_t t = (keys[2] | 2) & 0xFFFF;
    return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
}

}  // namespace

void zip_traditional_init(uint32_t keys[3], const char *passphrase)
{
    keys[0] = 305419896;
    keys[1] = 591751049;
    keys[2] = 878082192;
    for (const char *p = passphrase; *p != '\0'; ++p)
        update_keys(keys, static_cast<unsigned char>(*p));
}

void zip_traditional_encrypt(uint32_t keys[3], const unsigned char *in, unsigned char *out, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // Saved first, because writing out[i] in place would destroy the byte the keys need.
        const unsigned char plain = in[i];
        out[i] = static_cast<unsigned char>(plain ^ key_stream_byte(keys));
        update_keys(keys, plain);
    }
}

void zip_traditional_decrypt(uint32_t keys[3], const unsigned char *in, unsigned char *out, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const auto plain = static_cast<unsigned char>(in[i] ^ key_stream_byte(keys));
        out[i] = plain;
        update_keys(keys, plain);
    }
}
