// PPMd blocks of RAR data: the first file of unicode.rar (a PPMd block of
// 17 bytes), its damaged forms, and block headers built here.
#include <gtest/gtest.h>

#include <string>

#include "formats/rar_test_archive.h"
#include "support/harness.h"
#include "tessarolin/archive.h"

namespace {

using namespace rar_test;

// unicode.rar without its second, solid, file.
std::string ppmd_archive()
{
    const std::string whole = testing_support::read_file(testing_support::fixture_path("rar/unicode.rar"));
    const size_t first_file = archive_start().size();
    // A block keeps its header size in bytes 5 and 6, low byte first. The casts to unsigned char
    // come before the shift so that a byte of 0x80 or more is not sign-extended.
    const size_t header_size = static_cast<unsigned char>(whole[first_file + 5]) |
                               static_cast<size_t>(static_cast<unsigned char>(whole[first_file + 6])) << 8;
    // Keeps everything up to the 17 data bytes and closes it with an end block, so that a normal
    // end follows the first file.
    return whole.substr(0, first_file + header_size + 17) + end_block();
}

TEST(RarReadPpmd, DecodesAPpmdBlock)
{
    const rar_listing out = read_rar(ppmd_archive(), 3);
    EXPECT_EQ(out.end_status, AR_EOF) << out.end_error;
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_EQ(out.entries[0].data_status, AR_EOF) << out.entries[0].data_error;
    EXPECT_EQ(out.entries[0].data.size(), 2u);
    EXPECT_EQ(crc_of(out.entries[0].data), 0x6751fc53u);
}

TEST(RarReadPpmd, BlockHeaderRules)
{
    // The lengths are given to std::string because the data holds zero bytes, at which a plain
    // literal would be cut. 0x80 and 0xa0 differ just in the bit that starts a new model: without
    // it there is none to go on with; with it the order is the low five bits plus one, here 1.
    const struct {
        const char *what;
        std::string data;
        const char *error;
    } cases[] = {
        {"no model to continue", std::string("\x80\x00\x00\x00\x00\x00", 6), "Invalid PPMd sequence"},
        {"order 1", std::string("\xa0\x00\x00\x00\x00\x00", 6), "Truncated RAR file data"},
        {"cut in the range decoder's start", std::string("\xa5\x00\x01", 3), "Unable to initialize PPMd range decoder"},
        {"cut in the header", std::string("\xe5", 1), "Truncated RAR file data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        file_spec f;
        f.method = '5';
        f.data = c.data;
        f.unpacked = 100;
        const rar_listing out = read_rar(one_file(f));
        ASSERT_EQ(out.entries.size(), 1u) << out.end_error;
        EXPECT_NE(out.entries[0].data_status, AR_EOF);
        EXPECT_EQ(out.entries[0].data_error, c.error);
    }
}

TEST(RarReadPpmd, CutAndFlippedBlocksFailCleanly)
{
    const std::string good = ppmd_archive();
    const std::string expected = read_rar(good).entries.at(0).data;
    const size_t data_start = good.size() - end_block().size() - 17;
    // n runs from no data byte at all up to 16 of the 17. An entry may fail or be absent, but one
    // that ends with AR_EOF must hold the full data.
    for (size_t n = data_start; n < good.size() - end_block().size(); ++n) {
        const rar_listing out = read_rar(good.substr(0, n));
        for (const rar_entry &e : out.entries) {
            if (e.data_status == AR_EOF) {
                EXPECT_EQ(e.data, expected);
            }
        }
    }
    // Covers the end block as well as the data, eight archives per byte.
    for (size_t at = data_start; at < good.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string bytes = good;
            bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
            const rar_listing out = read_rar(bytes);
            for (const rar_entry &e : out.entries) {
                if (e.data_status == AR_EOF) {
                    EXPECT_EQ(crc_of(e.data), crc_of(expected));
                }
            }
        }
    }
}

}  // namespace
