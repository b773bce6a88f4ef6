// lrzip through the external "lrzip" program: the read bidder and the write
// filter with its method and level.
#include <cstring>
#include <new>

#include "filters/program.h"

namespace {

// Recognises lrzip streams by a six-byte header and leaves the coding in both directions to the
// external program. For reading, the bid function is registered with a fixed command line. For
// writing, a settings object travels with the stage: the option callback changes it, and opening
// the stage turns it into the command that is spawned, so an option must be set before then to
// have an effect.
int32_t lrzip_bid(read_stage *upstream)
{
    // "LRZI", major version 0, minor version 6..10.
    const auto *p = static_cast<const unsigned char *>(__archive_read_stage_peek(upstream, 6, nullptr));
    if (p == nullptr || std::memcmp(p, "LRZI", 4) != 0 || p[4] != 0)
        return 0;
    // "LRZI" 0 6 bids 48, while minor version 11 bids 0.
    return p[5] >= 6 && p[5] <= 10 ? 48 : 0;
}

constexpr program_codec_reader lrzip_reader = {"archive_read_support_filter_lrzip", "lrzip", AR_FILTER_LRZIP,
                                               "lrzip -d -q", "Using external lrzip program for lrzip decompression",
                                               lrzip_bid};

struct lrzip_settings : codec_settings {
    // Points at a literal from the table below, so there is nothing to free.
    const char *method_switch = nullptr;  // none: the program's default
    int level = 0;
    void command_line(archive_string *line) const override
    {
        archive_strcat(line, "lrzip -q");
        // Both parts bring their own leading blank: zpaq at level 9 gives "lrzip -q -z -L 9".
        if (method_switch != nullptr)
            archive_strcat(line, method_switch);
        if (level != 0)
            archive_string_sprintf(line, " -L %d", level);
    }
};

struct lrzip_method {
    const char *name;
    const char *method_switch;
};

constexpr lrzip_method lrzip_methods[] = {
    {"bzip2", " -b"}, {"gzip", " -g"}, {"lzo", " -l"}, {"none", " -n"}, {"zpaq", " -z"},
};

int lrzip_options(write_stage *stage, const char *key, const char *value)
{
    // The cast holds because this callback is installed only together with an lrzip_settings
    // object.
    auto *settings = static_cast<lrzip_settings *>(program_codec_settings(stage));
    if (std::strcmp(key, "compression") == 0) {
        if (value == nullptr) {
            archive_set_error(stage->archive, AR_ERRNO_MISC, "compression option requires an argument");
            return AR_FAILED;
        }
        // Names must match exactly, case included; an unknown one leaves the earlier choice in
        // place.
        for (const lrzip_method &method : lrzip_methods) {
            if (std::strcmp(value, method.name) == 0) {
                settings->method_switch = method.method_switch;
                return AR_OK;
            }
        }
        archive_set_error(stage->archive, AR_ERRNO_MISC, "compression invalid");
        return AR_FAILED;
    }
    if (std::strcmp(key, "compression-level") == 0) {
        int digit = codec_level_digit(stage, value, '1', '9');
        if (digit < 0)
            return AR_FAILED;
        settings->level = digit;
        return AR_OK;
    }
    return AR_WARN;
}

constexpr program_codec_writer lrzip_writer = {"archive_write_add_filter_lrzip", "lrzip", AR_FILTER_LRZIP,
                                               "Using external lrzip program for lrzip compression",
                                               "Can't allocate memory", lrzip_options};

}  // namespace

int archive_read_support_filter_lrzip(archive_handle *handle) { return program_codec_register(handle, lrzip_reader); }

int archive_write_add_filter_lrzip(archive_handle *handle)
{
    // A failed allocation arrives as null and is reported there; otherwise ownership passes with
    // the call, even when it fails.
    return program_codec_add(handle, lrzip_writer, new (std::nothrow) lrzip_settings);
}
