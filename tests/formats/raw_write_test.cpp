/*
 * Checks that the raw writer emits one regular file's bytes with nothing around them, and that it
 * refuses directories and second entries. open_raw builds a handle whose output append_to_string
 * gathers in a string owned by the test, so that string must outlive the handle. Tests that
 * compare the output do so only after closing or freeing the handle, because output may be
 * buffered until then.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"
#include "write/write_test_util.h"

namespace {

using write_test::error_of;
using write_test::entry_ptr;
using write_test::make_entry;

// Reports the full length as written, so nothing is left over to send again. Output is added to
// what the string already holds.
ar_ssize_t append_to_string(archive_handle *, void *data, const void *buffer, size_t length)
{
    static_cast<std::string *>(data)->append(static_cast<const char *>(buffer), length);
    return static_cast<ar_ssize_t>(length);
}

// A raw handle writing into `out` without padding, with optional filters.
archive_handle *open_raw(std::string *out, const char *filter = nullptr)
{
    archive_handle *a = archive_write_new();
    // The checks here are EXPECT because a failing ASSERT returns without a value, which does not
    // compile in a function that returns a handle.
    EXPECT_EQ(archive_write_set_format_by_name(a, "raw"), AR_OK);
    EXPECT_EQ(archive_format(a), AR_FORMAT_RAW);
    EXPECT_EQ(archive_format_name(a), std::string("RAW"));
    if (filter != nullptr) {
        EXPECT_EQ(archive_write_add_filter_by_name(a, filter), AR_OK);
    }
    // With 1 the last block is not filled up, so "hello world" arrives as 11 bytes.
    archive_write_set_bytes_in_last_block(a, 1);
    EXPECT_EQ(archive_write_open(a, out, nullptr, append_to_string, nullptr, nullptr), AR_OK);
    return a;
}

TEST(RawWriter, StoresOneFilesDataAndNothingElse)
{
    std::string out;
    archive_handle *a = open_raw(&out);
    entry_ptr e = make_entry("data", AE_IFREG);
    ASSERT_EQ(archive_write_header(a, e.get()), AR_OK);
    EXPECT_EQ(archive_write_data(a, "hello ", 6), 6);
    EXPECT_EQ(archive_write_data(a, "world", 5), 5);
    EXPECT_EQ(archive_write_close(a), AR_OK);
    EXPECT_EQ(out, "hello world");
    archive_write_free(a);
}

// The filters alone shape the output: gzip's own tool reads it back.
TEST(RawWriter, GzipFilteredOutputDecompressesWithGzip)
{
    ASSERT_TRUE(testing_support::have_program("gzip"));
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "line " + std::to_string(i) + "\n";
    std::string out;
    archive_handle *a = open_raw(&out, "gzip");
    entry_ptr e = make_entry("list", AE_IFREG);
    ASSERT_EQ(archive_write_header(a, e.get()), AR_OK);
    ASSERT_EQ(archive_write_data(a, text.data(), text.size()), static_cast<ar_ssize_t>(text.size()));
    // Freeing also closes the archive, so the end of the gzip stream is in `out` only after this
    // call, and its status covers that last write.
    ASSERT_EQ(archive_write_free(a), AR_OK);
    testing_support::run_options options;
    options.stdin_data = out;
    auto result = testing_support::run_program({"gzip", "-dc"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, text);
}

TEST(RawWriter, RefusesOtherTypesAndASecondEntry)
{
    std::string out;
    archive_handle *a = open_raw(&out);
    entry_ptr dir = make_entry("d", AE_IFDIR);
    EXPECT_EQ(archive_write_header(a, dir.get()), AR_FATAL);
    EXPECT_EQ(error_of(a), "Raw format only supports filetype AE_IFREG");
    EXPECT_EQ(archive_errno(a), ERANGE);
    archive_write_free(a);

    // The fatal status sticks to a handle, so the second case needs a new one.
    a = open_raw(&out);
    entry_ptr first = make_entry("a", AE_IFREG), second = make_entry("b", AE_IFREG);
    ASSERT_EQ(archive_write_header(a, first.get()), AR_OK);
    EXPECT_EQ(archive_write_header(a, second.get()), AR_FATAL);
    EXPECT_EQ(error_of(a), "Raw format only supports one entry per archive");
    EXPECT_EQ(archive_write_header(a, second.get()), AR_FATAL);  // the handle stays fatal
    archive_write_free(a);
}

}  // namespace
