// zstd through the external "zstd" program: the read bidder (after
// skippable frames) and the write filter with its level, threads and long
// window options.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "filters/program.h"

namespace {

// Runs zstd data through an external program in both directions. For reading, the bid steps over
// skippable frames and checks the magic number behind them, and the reader record pairs that bid
// with a decompression command. For writing, the add function hands a fresh settings object to the
// shared program codec, the option callback changes that object key by key, and the object renders
// itself as the command text.
int32_t zstd_bid(read_stage *upstream)
{
    int frames = 0;
    int64_t at = skip_skippable_frames(upstream, 8, &frames);
    if (at < 0)
        return 0;
    // The peek counts from the stream's current position, so it must cover the skipped frames too;
    // the magic is then read at p + at.
    const auto *p = static_cast<const unsigned char *>(
        __archive_read_stage_peek(upstream, static_cast<size_t>(at) + 8, nullptr));
    if (p == nullptr || le32_at(p + at) != 0xFD2FB528u)
        return 0;
    // Skipped frames raise the bid: none gives 32, two give 28 * 2 + 32 = 88.
    return 28 * frames + 32;
}

constexpr program_codec_reader zstd_reader = {"archive_read_support_filter_zstd", "zstd", AR_FILTER_ZSTD,
                                              "zstd -d -qq", "Using external zstd program for zstd decompression",
                                              zstd_bid};

struct zstd_settings : codec_settings {
    int level = 3;
    int64_t threads = 0;
    int long_window = 0;
    void command_line(archive_string *line) const override
    {
        archive_strcat(line, "zstd --no-check");
        // Negative levels are the fast modes and lose their sign here: -5 becomes "--fast=5",
        // while 19 becomes "-19".
        if (level < 0)
            archive_string_sprintf(line, " --fast=%d", -level);
        else
            archive_string_sprintf(line, " -%d", level);
        // The zstd program accepts levels above 19 only with this flag.
        if (level >= 20)
            archive_strcat(line, " --ultra");
        if (threads != 0)
            archive_string_sprintf(line, " --threads=%d", static_cast<int>(threads));
        if (long_window != 0)
            archive_string_sprintf(line, " --long=%d", long_window);
    }
};

// A whole decimal number (sign allowed), or false.
bool parse_decimal(const char *value, int64_t *out)
{
    if (value == nullptr || value[0] == '\0')
        return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long long n = std::strtoll(value, &end, 10);
    // Trailing text such as "12x" leaves end on the "x" and fails, and *out stays untouched.
    if (*end != '\0' || errno == ERANGE)
        return false;
    *out = n;
    return true;
}

int zstd_options(write_stage *stage, const char *key, const char *value)
{
    // The cast holds because archive_write_add_filter_zstd passes a zstd_settings to the codec.
    auto *settings = static_cast<zstd_settings *>(program_codec_settings(stage));
    archive_write *a = stage->archive;
    int64_t n = 0;
    if (std::strcmp(key, "compression-level") == 0) {
        if (!parse_decimal(value, &n)) {
            archive_set_error(a, AR_ERRNO_MISC, "compression-level invalid");
            return AR_FAILED;
        }
        if (n < -99 || n > 22) {
            archive_set_error(a, AR_ERRNO_MISC, "compression-level out of range");
            return AR_FAILED;
        }
        settings->level = static_cast<int>(n);
        return AR_OK;
    }
    if (std::strcmp(key, "threads") == 0) {
        if (!parse_decimal(value, &n) || n < 0) {
            archive_set_error(a, AR_ERRNO_MISC, "threads invalid");
            return AR_FAILED;
        }
        if (n > 0x7FFFFFFF) {
            archive_set_error(a, AR_ERRNO_MISC, "threads out of rnage");
            return AR_FAILED;
        }
        // An explicit 0 asks for the active processor count over all processor groups; the field's
        // own default of 0 leaves the flag out.
        settings->threads = n == 0 ? GetActiveProcessorCount(ALL_PROCESSOR_GROUPS) : n;
        return AR_OK;
    }
    if (std::strcmp(key, "long") == 0) {
        if (!parse_decimal(value, &n)) {
            archive_set_error(a, AR_ERRNO_MISC, "long invalid");
            return AR_FAILED;
        }
        if (n < 10 || n > 31)
            return AR_FAILED;
        settings->long_window = static_cast<int>(n);
        return AR_OK;
    }
    return AR_WARN;
}

constexpr program_codec_writer zstd_writer = {"archive_write_add_filter_zstd", "zstd", AR_FILTER_ZSTD,
                                              "Using external zstd program", "Out of memory", zstd_options};

}  // namespace

int archive_read_support_filter_zstd(archive_handle *handle) { return program_codec_register(handle, zstd_reader); }

int archive_write_add_filter_zstd(archive_handle *handle)
{
    return program_codec_add(handle, zstd_writer, new (std::nothrow) zstd_settings);
}
