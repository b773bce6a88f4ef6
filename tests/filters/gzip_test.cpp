#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "core/crc32.h"
#include "support/harness.h"
#include "write/write_handle.h"

namespace {

using testing_support::run_program;
using testing_support::scratch_dir;

ar_ssize_t to_string(archive_handle *, void *data, const void *buffer, size_t length)
{
    static_cast<std::string *>(data)->append(static_cast<const char *>(buffer), length);
    return static_cast<ar_ssize_t>(length);
}

// Data with some structure, so that every level compresses differently.
std::string sample_data(size_t size)
{
    std::mt19937 random(7);
    std::string data;
    while (data.size() < size) {
        data += "line " + std::to_string(random() % 1000) + " of the sample\n";
        data.push_back(static_cast<char>(random()));
    }
    data.resize(size);
    return data;
}

struct gzip_output {
    archive_handle *a = archive_write_new();
    std::string bytes;

    gzip_output()
    {
        EXPECT_EQ(archive_write_add_filter_gzip(a), AR_OK);
        EXPECT_EQ(archive_write_set_bytes_in_last_block(a, 1), AR_OK);  // no padding after the member
    }
    ~gzip_output() { archive_write_free(a); }

    int option(const char *key, const char *value)
    {
        write_stage *stage = as_write(a)->filter_first;
        return stage->options(stage, key, value);
    }
    int open() { return archive_write_open(a, &bytes, nullptr, to_string, nullptr, nullptr); }
    // The stream the filter makes of `data`, with the handle's blocking.
    std::string compress(const std::string &data)
    {
        EXPECT_GE(open(), AR_WARN);
        EXPECT_EQ(__archive_write_emit(as_write(a), data.data(), data.size()), AR_OK);
        EXPECT_EQ(archive_write_close(a), AR_OK);
        return bytes;
    }
};

uint32_t le32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

TEST(GzipWrite, PeersDecompressWhatWeWrite)
{
    ASSERT_TRUE(testing_support::have_program("gzip"));
    scratch_dir dir;
    const std::string data = sample_data(1 << 20);
    for (const char *level : {"1", "6", "9"}) {
        SCOPED_TRACE(level);
        gzip_output out;
        ASSERT_EQ(out.option("compression-level", level), AR_OK);
        std::string gz = out.compress(data);
        dir.write("a.gz", gz);
        auto test = run_program({"gzip", "-t", (dir / "a.gz").string()});
        EXPECT_EQ(test.status, 0) << test.err;
        auto plain = run_program({"gzip", "-dc", (dir / "a.gz").string()});
        EXPECT_EQ(plain.out == data, true);
        auto py = run_program({"python3", "-c",
                               "import gzip,sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())",
                               (dir / "a.gz").string()});
        EXPECT_EQ(py.out == data, true) << py.err;
        EXPECT_EQ(le32(gz, gz.size() - 8), checksum_crc32(0, data.data(), data.size()));
        EXPECT_EQ(le32(gz, gz.size() - 4), data.size());
    }
}

TEST(GzipWrite, HeaderFields)
{
    struct {
        const char *level;
        int xfl;
    } levels[] = {{"1", 4}, {"9", 2}, {"5", 0}, {"0", 0}};
    for (const auto &c : levels) {
        gzip_output out;
        ASSERT_EQ(out.option("compression-level", c.level), AR_OK);
        std::string gz = out.compress("x");
        EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
        EXPECT_EQ(static_cast<unsigned char>(gz[8]), c.xfl) << c.level;
        EXPECT_EQ(gz[9], 3);
    }

    gzip_output stamped;
    uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    std::string gz = stamped.compress("x");
    EXPECT_GE(le32(gz, 4), before) << "the default MTIME is the time of opening";
    EXPECT_LE(le32(gz, 4), before + 5);

    gzip_output cleared;
    ASSERT_EQ(cleared.option("timestamp", nullptr), AR_OK);
    EXPECT_EQ(le32(cleared.compress("x"), 4), 0u);
}

TEST(GzipWrite, OriginalFilename)
{
    ASSERT_TRUE(testing_support::have_program("gzip"));
    scratch_dir dir;
    gzip_output named;
    ASSERT_EQ(named.option("original-filename", "notes.txt"), AR_OK);
    std::string gz = named.compress("hello\n");
    EXPECT_EQ(gz[3], 0x08);
    EXPECT_EQ(gz.substr(10, 10), std::string("notes.txt\0", 10));
    dir.write("x.gz", gz);
    auto listing = run_program({"gzip", "-lN", (dir / "x.gz").string()});
    EXPECT_NE(listing.out.find("notes.txt"), std::string::npos) << listing.out;

    gzip_output removed;
    ASSERT_EQ(removed.option("original-filename", "a"), AR_OK);
    ASSERT_EQ(removed.option("original-filename", nullptr), AR_OK);
    EXPECT_EQ(removed.compress("x")[3], 0);

    gzip_output too_long;
    std::string name(70000, 'n');
    ASSERT_EQ(too_long.option("original-filename", name.c_str()), AR_OK);
    EXPECT_EQ(too_long.open(), AR_WARN);
    EXPECT_STREQ(archive_error_string(too_long.a), "Gzip 'Original Filename' ignored because it is too long");
}

TEST(GzipWrite, OptionErrors)
{
    gzip_output out;
    for (const char *bad : {"10", "a", "", "-1"}) {
        EXPECT_EQ(out.option("compression-level", bad), AR_FAILED) << bad;
        EXPECT_STREQ(archive_error_string(out.a), "compression-level invalid");
    }
    EXPECT_EQ(out.option("compression-level", nullptr), AR_FAILED);
    EXPECT_EQ(out.option("no-such-option", "1"), AR_WARN);
}

TEST(Crc32, ContinuesAndHandlesNoData)
{
    EXPECT_EQ(checksum_crc32(0, "123456789", 9), 0xCBF43926u);
    uint32_t part = checksum_crc32(0, "12345", 5);
    EXPECT_EQ(checksum_crc32(part, "6789", 4), 0xCBF43926u);
    EXPECT_EQ(checksum_crc32(0x1234, nullptr, 5), 0u);
}

}  // namespace
