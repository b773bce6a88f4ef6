// lzip streams, decompressed by the external "lzip" program (writing them is
// not available).
#include <cstring>

#include "filters/program.h"

namespace {

int32_t lzip_bid(read_stage *upstream)
{
    // "LZIP", version 0 or 1, then the coded dictionary size (2^12..2^29).
    const auto *p = static_cast<const unsigned char *>(__archive_read_stage_peek(upstream, 6, nullptr));
    if (p == nullptr || std::memcmp(p, "LZIP", 4) != 0 || p[4] > 1)
        return 0;
    int log2_size = p[5] & 0x1F;
    return log2_size >= 12 && log2_size <= 29 ? 48 : 0;
}

constexpr program_codec_reader lzip_reader = {"archive_read_support_filter_lzip", "lzip", AR_FILTER_LZIP,
                                              "lzip -d -q", "Using external lzip program for lzip decompression",
                                              lzip_bid};

}  // namespace

int archive_read_support_filter_lzip(archive_handle *handle) { return program_codec_register(handle, lzip_reader); }
