// lzop through the external "lzop" program: the read bidder and the write
// filter with its compression level.
#include <cstring>
#include <new>

#include "filters/program.h"

namespace {

// Matches the nine-byte lzop magic and delegates the coding to the external program. Writing has a
// single option, the level, kept in the shared level_settings object until the stage opens and
// builds its command.
int32_t lzop_bid(read_stage *upstream)
{
    const void *p = __archive_read_stage_peek(upstream, 9, nullptr);
    // The magic contains a zero byte, so a string comparison would stop early; all nine bytes
    // count, giving 9 * 8 = 72.
    return p != nullptr && std::memcmp(p, "\x89\x4C\x5A\x4F\x00\x0D\x0A\x1A\x0A", 9) == 0 ? 72 : 0;
}

constexpr program_codec_reader lzop_reader = {"archive_read_support_filter_lzop", "lzop", AR_FILTER_LZOP, "lzop -d",
                                              "Using external lzop program for lzop decompression", lzop_bid};

int lzop_options(write_stage *stage, const char *key, const char *value)
{
    if (std::strcmp(key, "compression-level") != 0)
        return AR_WARN;
    int digit = codec_level_digit(stage, value, '1', '9');
    // The helper has already set the error text.
    if (digit < 0)
        return AR_FAILED;
    // Relies on the level_settings object made when the filter is added; level 7 yields "lzop -7".
    static_cast<level_settings *>(program_codec_settings(stage))->level = digit;
    return AR_OK;
}

constexpr program_codec_writer lzop_writer = {"archive_write_add_filter_lzop", "lzop", AR_FILTER_LZOP,
                                              "Using external lzop program for lzop compression",
                                              "Can't allocate memory", lzop_options};

}  // namespace

int archive_read_support_filter_lzop(archive_handle *handle) { return program_codec_register(handle, lzop_reader); }

int archive_write_add_filter_lzop(archive_handle *handle)
{
    return program_codec_add(handle, lzop_writer, new (std::nothrow) level_settings("lzop"));
}
