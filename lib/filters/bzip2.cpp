// bzip2 through the external "bzip2" program: the read bidder and the write
// filter with its compression level.
#include <cstring>
#include <new>

#include "filters/program.h"

namespace {

int32_t bzip2_bid(read_stage *upstream)
{
    // "BZh", the block size digit, then a block or the end-of-stream magic
    // (an empty stream is exactly these 14 bytes with its CRC).
    const auto *p = static_cast<const unsigned char *>(__archive_read_stage_peek(upstream, 14, nullptr));
    if (p == nullptr || std::memcmp(p, "BZh", 3) != 0 || p[3] < '1' || p[3] > '9')
        return 0;
    if (std::memcmp(p + 4, "\x31\x41\x59\x26\x53\x59", 6) != 0 && std::memcmp(p + 4, "\x17\x72\x45\x38\x50\x90", 6) != 0)
        return 0;
    return 77;
}

constexpr program_codec_reader bzip2_reader = {"archive_read_support_filter_bzip2", "bzip2", AR_FILTER_BZIP2,
                                               "bzip2 -d", "Using external bzip2 program", bzip2_bid};

int bzip2_options(write_stage *stage, const char *key, const char *value)
{
    if (std::strcmp(key, "compression-level") != 0)
        return AR_WARN;
    int digit = codec_level_digit(stage, value, '0', '9');
    if (digit < 0)
        return AR_FAILED;
    static_cast<level_settings *>(program_codec_settings(stage))->level = digit == 0 ? 1 : digit;
    return AR_OK;
}

constexpr program_codec_writer bzip2_writer = {"archive_write_add_filter_bzip2", "bzip2", AR_FILTER_BZIP2,
                                               "Using external bzip2 program", "Out of memory", bzip2_options};

}  // namespace

int archive_read_support_filter_bzip2(archive_handle *handle)
{
    return program_codec_register(handle, bzip2_reader);
}

int archive_write_add_filter_bzip2(archive_handle *handle)
{
    return program_codec_add(handle, bzip2_writer, new (std::nothrow) level_settings("bzip2"));
}
