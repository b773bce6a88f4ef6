// The CRC-32 against a bit-at-a-time reference, at every length and
// alignment around the 16- and 64-byte lanes of the folding path, and over
// data continued piece by piece.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/crc32.h"

namespace {

// Bit-serial CRC over the reflected polynomial 0xedb88320. The complements on entry and exit
// cancel between calls, so one result can be passed as crc for the next piece, and n == 0 gives
// crc back unchanged.
uint32_t reference_crc32(uint32_t crc, const unsigned char *p, size_t n)
{
    crc = ~crc;
    while (n-- > 0) {
        crc ^= *p++;
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

std::vector<unsigned char> random_bytes(size_t n)
{
    // The fixed seed repeats the same bytes in each run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::vector<unsigned char> bytes(n);
    for (auto &b : bytes)
        b = static_cast<unsigned char>(random());
    return bytes;
}

TEST(Crc32, KnownValueAndNoData)
{
    const char digits[] = "123456789";
    EXPECT_EQ(checksum_crc32(0, digits, 9), 0xcbf43926u);
    EXPECT_EQ(checksum_crc32(0x1234u, digits, 0), 0x1234u);
    // A null pointer gives 0, whatever the start value and length.
    EXPECT_EQ(checksum_crc32(0x1234u, nullptr, 5), 0u);
}

TEST(Crc32, EveryLengthAndAlignmentMatchesTheReference)
{
    // The 16 spare bytes keep the furthest read, offset 15 plus length 400, inside the buffer.
    std::vector<unsigned char> data = random_bytes(400 + 16);
    for (size_t offset = 0; offset < 16; ++offset)
        for (size_t length = 0; length <= 400; ++length)
            for (uint32_t start : {0u, 0xffffffffu, 0x9e3779b9u})
                ASSERT_EQ(checksum_crc32(start, data.data() + offset, length),
                          reference_crc32(start, data.data() + offset, length))
                    << "offset " << offset << " length " << length << " start " << start;
}

TEST(Crc32, PiecesContinueTheWhole)
{
    std::vector<unsigned char> data = random_bytes(1 << 20);
    uint32_t whole = reference_crc32(0, data.data(), data.size());
    EXPECT_EQ(checksum_crc32(0, data.data(), data.size()), whole);
    uint32_t crc = 0;
    // Pieces run 1, 4, 13, 40 and so on. The + 1 keeps them from reaching zero, which would stall
    // the loop; at moves on by the old piece before the next is worked out, and std::min trims the
    // last.
    for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 % 70001 + 1)
        crc = checksum_crc32(crc, data.data() + at, std::min(piece, data.size() - at));
    EXPECT_EQ(crc, whole);
}

}  // namespace
