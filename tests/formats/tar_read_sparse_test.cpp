/*
 * Checks how sparse maps become a list of data blocks. The range checks sit in
 * tar_append_data_block, and the two map parsers are tested for the lists they build and the
 * faults they report. Lists are copied into plain vectors for comparison and must be cleared by
 * whoever filled them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "formats/tar_read.h"
#include "tar_read_test_handle.h"

namespace {

struct block {
    int64_t offset, length;
    bool hole;
    bool operator==(const block &) const = default;
};

// Copies the list in order. Nothing has been read from the blocks yet, so the remaining count is
// still the full length.
std::vector<block> blocks_of(const tar_block_list &list)
{
    std::vector<block> out;
    for (const tar_data_block *b = list.head; b != nullptr; b = b->next)
        out.push_back({b->offset, b->remaining, b->hole});
    return out;
}

// The list is cleared in the destructor, so it is released even when an ASSERT leaves the test
// early.
struct sparse_fixture : testing::Test {
    error_handle h;
    tar_block_list list;
    ~sparse_fixture() override { tar_block_list_clear(&list); }
};

using DataBlocks = sparse_fixture;
using GnuSparseMap = sparse_fixture;
using SunHolesdata = sparse_fixture;

TEST_F(DataBlocks, AppendChecksRanges)
{
    constexpr int64_t max64 = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(tar_append_data_block(&h, &list, 5, 0), AR_OK);
    EXPECT_EQ(list.head, nullptr) << "a zero length adds nothing";
    EXPECT_EQ(tar_append_data_block(&h, &list, 0, 10), AR_OK);
    EXPECT_EQ(tar_append_data_block(&h, &list, max64 - 10, 10), AR_OK);
    // The last pair ends one past the largest int64_t, while the block of 10 accepted above ends
    // exactly on it. The refused blocks leave the list unchanged, as the final comparison shows.
    for (auto [offset, length] : {std::pair<int64_t, int64_t>{-1, 5}, {0, -5}, {max64 - 10, 11}}) {
        EXPECT_EQ(tar_append_data_block(&h, &list, offset, length), AR_FATAL);
        EXPECT_EQ(h.message(), "Malformed sparse map data");
    }
    EXPECT_EQ(blocks_of(list), (std::vector<block>{{0, 10, false}, {max64 - 10, 10, false}}));
}

TEST_F(GnuSparseMap, PairsAndFaults)
{
    // A trailing offset without a length is dropped, and so is a pair of zero length. After a
    // fault the blocks already read stay in the list.
    struct {
        const char *map;
        int status;
        std::vector<block> blocks;
        const char *message;
    } cases[] = {
        {"0,10,20,10", AR_OK, {{0, 10, false}, {20, 10, false}}, ""},
        {"0,10,20", AR_OK, {{0, 10, false}}, ""},
        {"", AR_OK, {}, ""},
        {"4096,0,8192,5", AR_OK, {{8192, 5, false}}, ""},
        {"0,10,2x,5", AR_WARN, {{0, 10, false}}, "Malformed sparse map data"},
        {"0,10,-5,5", AR_WARN, {{0, 10, false}}, "Malformed sparse map data"},
        // saturated numbers are refused by the block list
        {"0,1,99999999999999999999,5", AR_WARN, {{0, 1, false}}, "Malformed sparse map data"},
    };
    for (const auto &c : cases) {
        error_handle handle;
        tar_block_list l;
        EXPECT_EQ(parse_gnu_sparse_map(&handle, &l, c.map), c.status) << c.map;
        EXPECT_EQ(blocks_of(l), c.blocks) << c.map;
        EXPECT_EQ(handle.message(), c.message) << c.map;
        tar_block_list_clear(&l);
    }
}

TEST_F(SunHolesdata, AlternatesHoleAndData)
{
    // The numbers are end offsets, not lengths, and the first range is a hole: 0 to 100 is a hole,
    // 100 to 200 is data.
    EXPECT_EQ(parse_sun_holesdata(&h, &list, " 100 200"), AR_OK);
    EXPECT_EQ(blocks_of(list), (std::vector<block>{{0, 100, true}, {100, 100, false}}));
    tar_block_list_clear(&list);
    EXPECT_EQ(parse_sun_holesdata(&h, &list, " 0 50 80 120"), AR_OK) << "a leading 0 starts with data";
    // The hole from 0 to 0 is empty and adds nothing. The rest gives data 0 to 50, a hole of 80 -
    // 50 = 30 and data of 120 - 80 = 40.
    EXPECT_EQ(blocks_of(list), (std::vector<block>{{0, 50, false}, {50, 30, true}, {80, 40, false}}));

    // Exactly one space must stand before each number, so a missing or doubled one is a fault, as
    // is a text without any number.
    for (const char *bad : {"100 200", " 100  200", " 10a", "", " "}) {
        error_handle handle;
        tar_block_list l;
        EXPECT_EQ(parse_sun_holesdata(&handle, &l, bad), AR_WARN) << bad;
        EXPECT_EQ(handle.message(), "Parse error: SUN.holesdata");
        tar_block_list_clear(&l);
    }
    error_handle handle;
    EXPECT_EQ(parse_sun_holesdata(&handle, &list, " 99999999999999999999"), AR_OK)
        << "a saturated offset only ends the walk";
}

TEST(SparseMapNumber, DigitsOnly)
{
    int64_t v = 0;
    EXPECT_TRUE(parse_sparse_map_number("4096", &v));
    EXPECT_EQ(v, 4096);
    // Too large a number saturates and still counts as success, so callers have to check the range
    // themselves.
    EXPECT_TRUE(parse_sparse_map_number("99999999999999999999", &v));
    EXPECT_EQ(v, std::numeric_limits<int64_t>::max());
    EXPECT_FALSE(parse_sparse_map_number("12 ", &v));
    EXPECT_FALSE(parse_sparse_map_number("-1", &v));
}

}  // namespace
