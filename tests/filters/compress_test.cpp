#include <gtest/gtest.h>

#include <random>
#include <string>

#include "filters/filter_streams.h"
#include "support/harness.h"

namespace {

using filter_streams::filter_output;
using filter_streams::read_through;
using testing_support::run_program;
using testing_support::scratch_dir;

// Text that compresses well, then bytes that do not: once the dictionary is
// full the ratio worsens, so the writer clears it, and narrow widths fill
// and clear many times.
std::string worsening_data()
{
    std::mt19937 random(11);
    std::string data;
    while (data.size() < 700000)
        data += "record " + std::to_string(random() % 500) + " holds the value " + std::to_string(random() % 50) + "\n";
    while (data.size() < 1400000)
        data.push_back(static_cast<char>(random()));
    return data;
}

std::string hex(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        const char *digits = "0123456789abcdef";
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(CompressWrite, PeersDecodeWhatWeWrite)
{
    ASSERT_TRUE(testing_support::have_program("compress"));
    scratch_dir dir;
    const std::string data = worsening_data();
    filter_output out(archive_write_add_filter_compress);
    ASSERT_EQ(archive_write_set_bytes_in_last_block(out.a, 1), AR_OK);
    std::string z = out.encode(data, 70001);
    dir.write("ours.Z", z);
    // ncompress itself, and gzip's decoder of the format.
    const std::vector<std::vector<std::string>> decoders = {{"compress", "-d", "-c"}, {"uncompress", "-c"}};
    for (auto argv : decoders) {
        SCOPED_TRACE(argv[0]);
        argv.push_back((dir / "ours.Z").string());
        auto plain = run_program(argv);
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(plain.out == data, true);
    }
    // Without clearing the full dictionary when the ratio worsens, the
    // incompressible half would come out far larger than ncompress makes it.
    dir.write("data", data);
    auto theirs = run_program({"compress", "-c", "-b16", (dir / "data").string()});
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    EXPECT_NEAR(static_cast<double>(z.size()), static_cast<double>(theirs.out.size()), 1000.0);
}

// ncompress 4.2.4.6 writes -b9 streams that it cannot read back itself, so
// its 9-bit output is no oracle.
TEST(CompressRead, DecodesNcompressAtEveryWidth)
{
    ASSERT_TRUE(testing_support::have_program("compress"));
    scratch_dir dir;
    const std::string data = worsening_data();
    dir.write("data", data);
    for (int bits = 10; bits <= 16; ++bits) {
        SCOPED_TRACE(bits);
        auto z = run_program({"compress", "-c", "-b" + std::to_string(bits), (dir / "data").string()});
        ASSERT_EQ(z.status, 0) << z.err;
        auto got = read_through(z.out, archive_read_support_filter_all, 10240);
        EXPECT_EQ(got.status, AR_EOF) << got.error;
        EXPECT_EQ(got.filters, std::vector<std::string>{"compress (.Z)"});
        EXPECT_EQ(got.data.size(), data.size());
        EXPECT_EQ(got.data == data, true);
    }
}

TEST(CompressWrite, SmallStreams)
{
    struct {
        std::string input;
        std::string expected_hex;
    } cases[] = {
        {"", "1f9d90"},
        {"a", "1f9d906100"},              // the 9-bit code 0x61, padded to a byte
        {"aa", "1f9d9061c200"},           // 0x61 twice
        {"aaa", "1f9d90610202"},          // 0x61, then code 257 ("aa")
    };
    for (const auto &c : cases) {
        filter_output out(archive_write_add_filter_compress);
        ASSERT_EQ(archive_write_set_bytes_in_last_block(out.a, 1), AR_OK);
        EXPECT_EQ(hex(out.encode(c.input)), c.expected_hex) << c.input;
        EXPECT_EQ(read_through(out.bytes).data, c.input);
    }
}

TEST(CompressRead, HeaderAndCodeErrors)
{
    struct {
        const char *name;
        std::string input;
        int open_status;
        const char *error;  // none: decoded as compress without error
        std::string data;
    } cases[] = {
        {"16-bit maximum", std::string("\x1f\x9d\x90\x61\x00", 5), AR_OK, nullptr, "a"},
        {"17-bit maximum", std::string("\x1f\x9d\x91\x61\x00", 5), AR_FATAL, "Invalid compressed data", ""},
        // Code 258 when 257 is the next free one.
        {"code beyond the dictionary", std::string("\x1f\x9d\x90\x61\x04\x02", 6), AR_FATAL,
         "Invalid compressed data", ""},
        // Code 257 as the first code: no previous string to extend.
        {"next free code first", std::string("\x1f\x9d\x90\x01\x01", 5), AR_FATAL, "Invalid compressed data", ""},
        // An 8-bit maximum leaves no room for new codes: 256 is never defined,
        // so it cannot stand for the previous string plus its first byte.
        {"next free code with the dictionary full", std::string("\x1f\x9d\x08\x61\x00\x02", 6), AR_FATAL,
         "Invalid compressed data", ""},
        // The stream stops inside its second code.
        {"cut inside a code", std::string("\x1f\x9d\x90\x61\x02", 5), AR_OK, nullptr, "a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_through(c.input);
        EXPECT_EQ(got.open_status, c.open_status);
        if (c.error != nullptr) {
            EXPECT_EQ(got.error, c.error);
        } else {
            EXPECT_EQ(got.status, AR_EOF) << got.error;
            EXPECT_EQ(got.data, c.data);
        }
    }
    // Bit 5 of the flags set: not compress at all, the raw reader gets the bytes.
    auto other = read_through(std::string("\x1f\x9d\xb0\x61\x00", 5));
    EXPECT_TRUE(other.filters.empty());
    EXPECT_EQ(other.data.size(), 5u);
}

// Codes 0x61, clear, 0x62: the clear comes in the middle of a 9-byte group,
// whose rest is padding the reader must skip.
TEST(CompressRead, ClearSkipsTheRestOfTheGroup)
{
    std::string z("\x1f\x9d\x90", 3);
    // 0x61 (9 bits) + 256 (9 bits) = 18 bits in 3 bytes, then 6 padding bytes.
    z += std::string("\x61\x00\x02", 3) + std::string(6, '\0');
    z += std::string("\x62\x00", 2);
    auto got = read_through(z);
    EXPECT_EQ(got.status, AR_EOF) << got.error;
    EXPECT_EQ(got.data, "ab");
}

}  // namespace
