// xz and raw lzma streams, decompressed by the external "xz" and "lzma"
// programs (writing them is not available).
#include <cstring>

#include "filters/program.h"

namespace {

int32_t xz_bid(read_stage *upstream)
{
    const void *p = __archive_read_stage_peek(upstream, 6, nullptr);
    return p != nullptr && std::memcmp(p, "\xFD\x37\x7A\x58\x5A\x00", 6) == 0 ? 48 : 0;
}

// The raw header: properties byte, 32-bit dictionary size, 64-bit
// uncompressed size (all ones when unknown), all little-endian.
int32_t lzma_bid(read_stage *upstream)
{
    const auto *p = static_cast<const unsigned char *>(__archive_read_stage_peek(upstream, 14, nullptr));
    if (p == nullptr || p[0] > 0xE0)
        return 0;
    int32_t bits = 0;
    if (p[0] == 0x5D || p[0] == 0x5E)
        bits += 8;
    bool size_unknown = true;
    for (int i = 5; i < 13; ++i)
        size_unknown = size_unknown && p[i] == 0xFF;
    if (size_unknown)
        bits += 64;
    uint32_t dictionary = le32_at(p + 1);
    bool power_of_two = (dictionary & (dictionary - 1)) == 0;
    if (power_of_two && dictionary >= (1u << 12) && dictionary <= (1u << 27))
        return bits + 32;
    // Other dictionary sizes pass only with both marks of a real header.
    if (bits == 72 && dictionary % (1u << 20) == 0 && dictionary >= 0x300000 && dictionary <= 0x3F00000)
        return 104;
    return 0;
}

constexpr program_codec_reader xz_reader = {"archive_read_support_filter_xz", "xz", AR_FILTER_XZ, "xz -d -qq",
                                            "Using external xz program for xz decompression", xz_bid};
constexpr program_codec_reader lzma_reader = {"archive_read_support_filter_lzma", "lzma", AR_FILTER_LZMA,
                                              "lzma -d -qq", "Using external lzma program for lzma decompression",
                                              lzma_bid};

}  // namespace

int archive_read_support_filter_xz(archive_handle *handle) { return program_codec_register(handle, xz_reader); }

int archive_read_support_filter_lzma(archive_handle *handle) { return program_codec_register(handle, lzma_reader); }
