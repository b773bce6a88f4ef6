// The RAR5 output filters: delta coding by channels, and the x86 call/jump
// and ARM branch address translations, undone on decoded window bytes.
#include <cstdint>

#include "core/byte_order.h"
#include "formats/rar5_read.h"

namespace {

// Turns a filtered range of the decoded window into plain output, choosing the transform by filter
// type. Each transform reads through window_source, which maps an offset in the range to a
// position in the circular window, and writes to a separate buffer, so the window itself stays
// unchanged. The mask must be a power of two minus one for the wrapping to work.
class window_source {
public:
    window_source(const unsigned char *window, size_t mask, int64_t start)
        : window_(window), mask_(mask), start_(static_cast<uint64_t>(start))
    {
    }
    unsigned char operator[](uint32_t j) const { return window_[(start_ + j) & mask_]; }
    // A little-endian 32-bit value from byte j on, read across the window's end.
    uint32_t le32(uint32_t j) const
    {
        const unsigned char b[4] = {(*this)[j], (*this)[j + 1], (*this)[j + 2], (*this)[j + 3]};
        return load_le32(b);
    }

private:
    const unsigned char *window_;
    size_t mask_;
    uint64_t start_;
};

void run_delta(const rar5_filter &f, const window_source &src, unsigned char *out)
{
    // Runs on across channels, since the source holds each channel's bytes together while the
    // output interleaves them: with 2 channels and 5 bytes, source 0-2 go to out 0, 2, 4 and
    // source 3-4 to out 1, 3.
    uint32_t next = 0;
    for (uint32_t channel = 0; channel < f.channels; ++channel) {
        unsigned char running = 0;
        for (uint32_t pos = channel; pos < f.block_length; pos += f.channels) {
            running = static_cast<unsigned char>(running - src[next++]);
            out[pos] = running;
        }
    }
}

void copy_block(const rar5_filter &f, const window_source &src, unsigned char *out)
{
    for (uint32_t j = 0; j < f.block_length; ++j)
        out[j] = src[j];
}

void run_x86(const rar5_filter &f, const window_source &src, unsigned char *out)
{
    constexpr int32_t file_size = 0x1000000;
    copy_block(f, src, out);
    const bool with_e9 = f.type == rar5_filter_e8e9;
    for (uint32_t i = 0; i + 4 < f.block_length;) {
        const unsigned char opcode = src[i];
        if (opcode != 0xE8 && !(with_e9 && opcode == 0xE9)) {
            ++i;
            continue;
        }
        const auto address = static_cast<int32_t>(src.le32(i + 1));
        // Counted from the file's start, not the window's. At position 0x101 a stored 0x1101
        // becomes 0x1000; values outside both ranges below stay as copied.
        const auto position = static_cast<int32_t>((f.block_start + i + 1) % file_size);
        if (address < 0 && address + position >= 0)
            store_le32(out + i + 1, static_cast<uint32_t>(address + file_size));
        else if (address >= 0 && address < file_size)
            store_le32(out + i + 1, static_cast<uint32_t>(address - position));
        // Steps over the operand too, so an 0xE8 inside it is not taken for an opcode.
        i += 5;
    }
}

void run_arm(const rar5_filter &f, const window_source &src, unsigned char *out)
{
    copy_block(f, src, out);
    for (uint32_t i = 0; i + 3 < f.block_length; i += 4) {
        if (src[i + 3] != 0xEB)
            continue;
        const uint32_t address = src.le32(i);
        const auto position = static_cast<uint32_t>((static_cast<uint64_t>(f.block_start) + i) / 4);
        // The mask drops any borrow from the subtraction before the opcode byte is put back.
        store_le32(out + i, ((address - position) & 0xFFFFFF) | 0xEB000000);
    }
}

}  // namespace

bool rar5_apply_filter(const rar5_filter &f, const unsigned char *window, size_t mask, int64_t file_base,
                       unsigned char *out)
{
    const window_source src(window, mask, f.block_start + file_base);
    switch (f.type) {
    case rar5_filter_delta: run_delta(f, src, out); return true;
    case rar5_filter_e8:
    case rar5_filter_e8e9: run_x86(f, src, out); return true;
    case rar5_filter_arm: run_arm(f, src, out); return true;
    default: return false;
    }
}
