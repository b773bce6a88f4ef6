/*
 * Checks what a write handle answers when a filter is added by name. One test goes through names
 * that map to a filter code, the other through names that must be refused. Each name gets a new
 * handle, because a refusal can leave the handle fatal, and the filter count, code, error text and
 * state are then read back.
 */
#include "write/write_handle.h"

#include <gtest/gtest.h>

#include <string>

#include "write/write_test_util.h"

namespace {

using write_test::error_of;

// Each name's filter code. A row whose filter is not built yet answers
// "No such filter '<name>'"; once built it must add a stage with this code.
struct filter_row {
    const char *name;
    // Two names may share a code: b64encode and uuencode both give AR_FILTER_UU.
    int code;
};

constexpr filter_row filter_names[] = {
    {"b64encode", AR_FILTER_UU}, {"bzip2", AR_FILTER_BZIP2}, {"compress", AR_FILTER_COMPRESS},
    {"grzip", AR_FILTER_GRZIP},  {"gzip", AR_FILTER_GZIP},   {"lrzip", AR_FILTER_LRZIP},
    {"lz4", AR_FILTER_LZ4},      {"lzop", AR_FILTER_LZOP},   {"uuencode", AR_FILTER_UU},
    {"zstd", AR_FILTER_ZSTD},
};

TEST(WriteAddFilter, EveryNameAddsItsFilterOrIsPending)
{
    for (const auto &row : filter_names) {
        SCOPED_TRACE(row.name);
        archive_handle *a = archive_write_new();
        int r = archive_write_add_filter_by_name(a, row.name);
        // Both AR_OK and AR_WARN count as added; below that, only AR_FATAL with the exact message
        // passes.
        if (r >= AR_WARN) {  // the external programs warn about themselves
            EXPECT_EQ(archive_filter_count(a), 1);
            EXPECT_EQ(archive_filter_code(a, 0), row.code);
        } else {
            EXPECT_EQ(r, AR_FATAL);
            EXPECT_EQ(error_of(a), std::string("No such filter '") + row.name + "'");
            EXPECT_EQ(a->state, AR_STATE_FATAL);
        }
        archive_write_free(a);
    }
}

TEST(WriteAddFilter, UnavailableAndUnknownNames)
{
    // There are two kinds of refusal: a known but unsupported filter leaves the handle new, while
    // an unknown name makes it fatal. lzip is expected to answer with lzma's message.
    struct refused {
        const char *name;
        const char *message;
        int error_number;
        uint32_t state;
    };
    const refused cases[] = {
        {"xz", "xz compression not supported on this platform", AR_ERRNO_MISC, AR_STATE_NEW},
        {"lzma", "lzma compression not supported on this platform", AR_ERRNO_MISC, AR_STATE_NEW},
        {"lzip", "lzma compression not supported on this platform", AR_ERRNO_MISC, AR_STATE_NEW},
        {"gz", "No such filter 'gz'", EINVAL, AR_STATE_FATAL},
        {"none", "No such filter 'none'", EINVAL, AR_STATE_FATAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        archive_handle *a = archive_write_new();
        EXPECT_EQ(archive_write_add_filter_by_name(a, c.name), AR_FATAL);
        EXPECT_EQ(error_of(a), c.message);
        EXPECT_EQ(archive_errno(a), c.error_number);
        EXPECT_EQ(a->state, c.state);
        // Whichever state results, no half-added stage may stay in the chain.
        EXPECT_EQ(archive_filter_count(a), 0);
        archive_write_free(a);
    }
}

}  // namespace
