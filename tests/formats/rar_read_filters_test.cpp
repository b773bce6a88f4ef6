// The standard RAR filters on buffers: each undoes what its encoder does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/rar_read.h"

namespace {

using bytes = std::vector<unsigned char>;

// The work area with `input` at its start.
bytes work_area(const bytes &input)
{
    bytes memory(rar_filter_work_size, 0xAA);
    std::copy(input.begin(), input.end(), memory.begin());
    return memory;
}

bytes output_of(const bytes &memory, const rar_filter_output &out)
{
    return bytes(memory.begin() + out.address, memory.begin() + out.address + out.length);
}

bytes sample(size_t n)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * i / 7 + i);
    return b;
}

TEST(RarReadFilters, DeltaRestoresInterleavedChannels)
{
    const bytes original = sample(301);
    for (uint32_t channels : {1u, 3u, 128u}) {
        SCOPED_TRACE(channels);
        bytes encoded;
        for (uint32_t c = 0; c < channels; ++c) {
            unsigned char previous = 0;
            for (size_t i = c; i < original.size(); i += channels) {
                encoded.push_back(static_cast<unsigned char>(previous - original[i]));
                previous = original[i];
            }
        }
        bytes memory = work_area(encoded);
        rar_filter_output out;
        ASSERT_TRUE(rar_filter_delta(memory.data(), static_cast<uint32_t>(original.size()), channels, &out));
        EXPECT_EQ(output_of(memory, out), original);
    }
    bytes memory = work_area({});
    rar_filter_output out;
    EXPECT_FALSE(rar_filter_delta(memory.data(), 100, 0, &out));
    EXPECT_FALSE(rar_filter_delta(memory.data(), 100, 129, &out));
    EXPECT_FALSE(rar_filter_delta(memory.data(), 0x1E001, 1, &out));
}

void put32(bytes &b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        b[at + static_cast<size_t>(k)] = static_cast<unsigned char>(v >> (8 * k));
}

// Call addresses stored absolute become relative to the byte after the
// opcode (file position 0x100 + i + 1); far ones stay.
TEST(RarReadFilters, E8TurnsAbsoluteCallsBack)
{
    bytes block(40, 0x90);
    block[0] = 0xE8;
    put32(block, 1, 0x2000);      // near: 0x2000 - 0x101
    block[5] = 0xE8;
    put32(block, 6, 0xFFFFFFF0);  // negative, but not below the file's start: + 16 MiB
    block[10] = 0xE9;
    put32(block, 11, 0x3000);     // E9 only with E8E9
    block[15] = 0xE8;
    put32(block, 16, 0x02000000); // beyond 16 MiB: kept
    block[20] = 0xE8;
    put32(block, 21, 0x80000000); // below the file's start: kept
    block[37] = 0xE8;             // in the last four bytes: not looked at
    for (bool e9 : {false, true}) {
        SCOPED_TRACE(e9);
        bytes memory = work_area(block);
        rar_filter_output out;
        ASSERT_TRUE(rar_filter_e8(memory.data(), static_cast<uint32_t>(block.size()), 0x100, e9, &out));
        bytes want = block;
        put32(want, 1, 0x2000 - 0x101);
        put32(want, 6, 0x00FFFFF0);
        if (e9)
            put32(want, 11, 0x3000 - 0x10B);
        EXPECT_EQ(output_of(memory, out), want);
    }
    bytes memory = work_area(block);
    rar_filter_output out;
    EXPECT_FALSE(rar_filter_e8(memory.data(), 4, 0, false, &out));
    EXPECT_FALSE(rar_filter_e8(memory.data(), 0x3C001, 0, false, &out));
}

// The encoder: green taken from red and blue, then each plane as the
// difference from its prediction by the pixel to the left, above and above
// left.
bytes rgb_encode(const bytes &pixels, uint32_t width, uint32_t start)
{
    bytes planes = pixels;
    for (size_t i = start; i + 2 < planes.size(); i += 3) {
        planes[i] = static_cast<unsigned char>(planes[i] - planes[i + 1]);
        planes[i + 2] = static_cast<unsigned char>(planes[i + 2] - planes[i + 1]);
    }
    const size_t row = width - 3;
    bytes out;
    for (size_t c = 0; c < 3; ++c) {
        unsigned previous = 0;
        for (size_t i = c; i < planes.size(); i += 3) {
            unsigned predicted = previous;
            if (i >= row + 3) {
                const unsigned upper = planes[i - row];
                const unsigned upper_left = planes[i - row - 3];
                const int estimate = static_cast<int>(previous + upper - upper_left);
                const int pa = std::abs(estimate - static_cast<int>(previous));
                const int pb = std::abs(estimate - static_cast<int>(upper));
                const int pc = std::abs(estimate - static_cast<int>(upper_left));
                predicted = pa <= pb && pa <= pc ? previous : pb <= pc ? upper : upper_left;
            }
            out.push_back(static_cast<unsigned char>(predicted - planes[i]));
            previous = planes[i];
        }
    }
    return out;
}

TEST(RarReadFilters, RgbUndoesItsPrediction)
{
    const bytes image = sample(3 * 40);
    for (uint32_t start : {0u, 1u, 2u}) {
        SCOPED_TRACE(start);
        const uint32_t width = 3 * 8 + 3;
        bytes memory = work_area(rgb_encode(image, width, start));
        rar_filter_output out;
        ASSERT_TRUE(rar_filter_rgb(memory.data(), static_cast<uint32_t>(image.size()), width, start, &out));
        EXPECT_EQ(output_of(memory, out), image);
    }
    bytes memory = work_area(image);
    rar_filter_output out;
    EXPECT_FALSE(rar_filter_rgb(memory.data(), 120, 27, 3, &out));
    EXPECT_FALSE(rar_filter_rgb(memory.data(), 120, 2, 0, &out));
    EXPECT_FALSE(rar_filter_rgb(memory.data(), 120, 200, 0, &out));
    EXPECT_FALSE(rar_filter_rgb(memory.data(), 2, 3, 0, &out));
}

// A residual of -1 on a silent channel gives a constant 1: the prediction
// follows the level reached.
TEST(RarReadFilters, AudioPredictsFromThePreviousSamples)
{
    bytes stored(64, 0);
    stored[0] = 0xFF;
    bytes memory = work_area(stored);
    rar_filter_output out;
    ASSERT_TRUE(rar_filter_audio(memory.data(), 64, 1, &out));
    EXPECT_EQ(output_of(memory, out), bytes(64, 1));
    // Two channels interleave.
    memory = work_area(stored);
    ASSERT_TRUE(rar_filter_audio(memory.data(), 64, 2, &out));
    bytes want(64, 0);
    for (size_t i = 0; i < 64; i += 2)
        want[i] = 1;
    EXPECT_EQ(output_of(memory, out), want);
    EXPECT_FALSE(rar_filter_audio(memory.data(), 64, 0, &out));
    EXPECT_FALSE(rar_filter_audio(memory.data(), 64, 129, &out));
    EXPECT_FALSE(rar_filter_audio(memory.data(), 0x1E001, 1, &out));
}

}  // namespace
