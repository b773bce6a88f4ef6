// grzip through the external "grzip" program: the read bidder and the write
// filter (which has no options).
#include <cstring>
#include <new>

#include "filters/program.h"

namespace {

// Recognises grzip data by its 12-byte signature and describes the external program to the shared
// program-codec code, which the two public functions call with the reader or writer table.
int32_t grzip_bid(read_stage *upstream)
{
    const void *p = __archive_read_stage_peek(upstream, 12, nullptr);
    // Compared by length because the signature contains a zero byte, where a string comparison
    // would stop. Input shorter than 12 bytes gives a null p and no bid.
    return p != nullptr && std::memcmp(p, "GRZipII\x00\x02\x04\x3A\x29", 12) == 0 ? 96 : 0;
}

constexpr program_codec_reader grzip_reader = {"archive_read_support_filter_grzip", "grzip", AR_FILTER_GRZIP,
                                               "grzip -d", "Using external grzip program for grzip decompression",
                                               grzip_bid};

// The bare program name is the whole command, since grzip_options accepts nothing that could add
// to it.
struct grzip_settings : codec_settings {
    void command_line(archive_string *line) const override { archive_strcat(line, "grzip"); }
};

int grzip_options(write_stage *, const char *, const char *) { return AR_WARN; }

constexpr program_codec_writer grzip_writer = {"archive_write_add_filter_grzip", "grzip", AR_FILTER_GRZIP,
                                               "Using external grzip program for grzip compression",
                                               "Can't allocate memory", grzip_options};

}  // namespace

int archive_read_support_filter_grzip(archive_handle *handle) { return program_codec_register(handle, grzip_reader); }

int archive_write_add_filter_grzip(archive_handle *handle)
{
    return program_codec_add(handle, grzip_writer, new (std::nothrow) grzip_settings);
}
