// lz4 through the external "lz4" program: the read bidder (frames and the
// legacy format, after skippable frames) and the write filter with its
// level, block and checksum options.
#include <cstring>
#include <new>

#include "filters/program.h"

namespace {

// Bids on lz4 input and runs the external program for both directions. The bidder steps over
// leading skippable frames, then judges the header behind them. On the write side the option
// callback stores its choices in a settings object owned by the stage, and these become command
// switches when the stage opens.
int32_t lz4_bid(read_stage *upstream)
{
    int frames = 0;
    int64_t at = skip_skippable_frames(upstream, 11, &frames);
    // Negative when the input ends too early or the skippable frames run past the scan limit.
    if (at < 0)
        return 0;
    // The peek starts at the front of the stream again, so it must span the skipped frames as well
    // as the 11 header bytes.
    const auto *p = static_cast<const unsigned char *>(
        __archive_read_stage_peek(upstream, static_cast<size_t>(at) + 11, nullptr));
    if (p == nullptr)
        return 0;
    p += at;
    // Each skipped frame adds 28: two of them before a current-format frame bid 56 + 48 = 104.
    int32_t bid = 28 * frames;
    uint32_t magic = le32_at(p);
    if (magic == 0x184D2204u) {
        // Frame descriptor: version 01 and the reserved bit clear; a block
        // size code of 4..7 and nothing else in its byte.
        unsigned flags = p[4], block = p[5];
        // Block byte 0x70 gives code 7 and passes; 0x30 gives 3 and is refused.
        int size_code = (block >> 4) & 7;
        if ((flags & 0xC0) != 0x40 || (flags & 0x02) != 0 || (block & 0x8F) != 0 || size_code < 4)
            return 0;
        return bid + 48;
    }
    // Only the magic is checked for the legacy format, hence the lower bid.
    return magic == 0x184C2102u ? bid + 32 : 0;
}

constexpr program_codec_reader lz4_reader = {"archive_read_support_filter_lz4", "lz4", AR_FILTER_LZ4, "lz4 -d -q",
                                             "Using external lz4 program", lz4_bid};

struct lz4_settings : codec_settings {
    int level = 0;
    int block_size = 7;
    bool stream_checksum = true;
    bool block_checksum = false;
    bool dependent_blocks = false;
    void command_line(archive_string *line) const override
    {
        archive_strcat(line, "lz4 -z -q -q");
        if (level != 0)
            archive_string_sprintf(line, " -%d", level);
        // Written even for the default, so untouched settings give "lz4 -z -q -q -B7".
        archive_string_sprintf(line, " -B%d", block_size);
        if (block_checksum)
            archive_strcat(line, " -BX");
        if (!stream_checksum)
            archive_strcat(line, " --no-frame-crc");
        if (dependent_blocks)
            archive_strcat(line, " -BD");
    }
};

int lz4_options(write_stage *stage, const char *key, const char *value)
{
    auto *settings = static_cast<lz4_settings *>(program_codec_settings(stage));
    if (std::strcmp(key, "compression-level") == 0) {
        int digit = codec_level_digit(stage, value, '1', '9');
        if (digit < 0)
            return AR_FAILED;
        // Digits 3 to 9 are well formed but end in AR_FATAL, where a malformed value gives
        // AR_FAILED.
        if (digit >= 3) {
            archive_set_error(stage->archive, EINVAL, "High compression not included in this build");
            return AR_FATAL;
        }
        settings->level = digit;
        return AR_OK;
    }
    if (std::strcmp(key, "stream-checksum") == 0) {
        // Only null switches this off; whatever text the value holds switches it on.
        settings->stream_checksum = value != nullptr;
        return AR_OK;
    }
    if (std::strcmp(key, "block-checksum") == 0) {
        settings->block_checksum = value != nullptr;
        return AR_OK;
    }
    if (std::strcmp(key, "block-size") == 0) {
        // The order matters: value[1] is read only once value[0] is known to be a digit, not the
        // terminator.
        if (value == nullptr || value[0] < '4' || value[0] > '7' || value[1] != '\0') {
            archive_set_error(stage->archive, AR_ERRNO_MISC, "block-size invalid");
            return AR_FAILED;
        }
        settings->block_size = value[0] - '0';
        return AR_OK;
    }
    if (std::strcmp(key, "block-dependence") == 0) {
        settings->dependent_blocks = value != nullptr;
        return AR_OK;
    }
    return AR_WARN;
}

constexpr program_codec_writer lz4_writer = {"archive_write_add_filter_lz4", "lz4", AR_FILTER_LZ4,
                                             "Using external lz4 program", "Out of memory", lz4_options};

}  // namespace

int archive_read_support_filter_lz4(archive_handle *handle) { return program_codec_register(handle, lz4_reader); }

int archive_write_add_filter_lz4(archive_handle *handle)
{
    return program_codec_add(handle, lz4_writer, new (std::nothrow) lz4_settings);
}
