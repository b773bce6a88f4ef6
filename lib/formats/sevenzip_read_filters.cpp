// The decoding sides of the 7z filters: the branch converters, which turn
// absolute branch targets back into relative ones (x86, PowerPC, IA-64,
// ARM, ARM-Thumb, SPARC, ARM64, RISC-V), Delta, and the four-stream x86
// decoder, whose call and jump targets come from their own streams as told
// by a range-coded bit per candidate opcode.
#include <cstring>

#include "core/byte_order.h"
#include "formats/sevenzip_read.h"

namespace {

void store_be32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A byte that may be the top of a near absolute address: 0x00 or 0xFF.
bool x86_top_byte(uint8_t b) { return ((b + 1) & 0xFE) == 0; }

// Scans for E8/E9 opcodes and turns the absolute target behind one into a displacement. The low
// three bits of `state` remember opcodes passed over just before the current byte: bit 2 for one
// byte back, bit 1 for two, bit 0 for three. They carry over between calls because such an opcode
// may lie in bytes already reported as finished.
size_t x86_convert(uint8_t *data, size_t size, uint32_t ip, uint32_t &state)
{
    if (size < 5)
        return 0;
    uint32_t mask = state & 7;
    // An opcode needs its four operand bytes in the buffer, so the scan stops four bytes before
    // the end. A conversion can still carry `pos` past `limit`, at most to `size`.
    const size_t limit = size - 4;
    ip += 5;
    size_t pos = 0;
    for (;;) {
        size_t p = pos;
        while (p < limit && (data[p] & 0xFE) != 0xE8)
            ++p;
        const size_t d = p - pos;
        pos = p;
        if (p >= limit) {
            // Three shifts empty the mask, and `d` can be large enough to make the shift itself
            // undefined, hence the separate case.
            state = d > 2 ? 0 : mask >> d;
            return pos;
        }
        if (d > 2) {
            mask = 0;
        } else {
            mask >>= d;
            // With a single remembered opcode, the index finds the byte that would top its
            // operand: mask 4 is an opcode at p - 1, whose last operand byte is p + 3. If that
            // byte is 0x00 or 0xFF, or if several opcodes are remembered, this one is passed over
            // and remembered too.
            if (mask != 0 && (mask > 4 || mask == 3 || x86_top_byte(data[p + (mask >> 1) + 1]))) {
                mask = (mask >> 1) | 4;
                ++pos;
                continue;
            }
        }
        if (x86_top_byte(data[p + 4])) {
            uint32_t v = load_le32(data + p + 1);
            const uint32_t cur = ip + static_cast<uint32_t>(pos);
            pos += 5;
            // Displacements count from the end of the five-byte instruction. For an opcode at
            // 0x100 in a buffer starting at position 0, `cur` is 0x105 and a stored 0x205 becomes
            // 0x100.
            v -= cur;
            if (mask != 0) {
                // Masks 4, 2 and 1 give shifts 16, 8 and 0, selecting the result byte that falls
                // where the remembered opcode's operand would end. If it comes out as 0x00 or
                // 0xFF, the bits up to and including that byte are inverted and `cur` is
                // subtracted again.
                const unsigned sh = (mask & 6) << 2;
                if (x86_top_byte(static_cast<uint8_t>(v >> sh))) {
                    v ^= (uint32_t{0x100} << sh) - 1;
                    v -= cur;
                }
                mask = 0;
            }
            data[p + 1] = static_cast<uint8_t>(v);
            data[p + 2] = static_cast<uint8_t>(v >> 8);
            data[p + 3] = static_cast<uint8_t>(v >> 16);
            // Bit 24 is spread over the whole top byte, leaving a signed 25-bit displacement.
            data[p + 4] = static_cast<uint8_t>(0 - ((v >> 24) & 1));
        } else {
            mask = (mask >> 1) | 4;
            ++pos;
        }
    }
}

size_t powerpc_convert(uint8_t *data, size_t size, uint32_t ip)
{
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        // Primary opcode 18 with the absolute bit clear and the link bit set, which is `bl`. With
        // ip 0x1000 and i 0, 0x48001101 becomes 0x48000101.
        if ((data[i] >> 2) != 0x12 || (data[i + 3] & 3) != 1)
            continue;
        const uint32_t src = (load_be32(data + i) & 0x03FFFFFC);
        const uint32_t dest = src - (ip + static_cast<uint32_t>(i));
        store_be32(data + i, 0x48000000 | (dest & 0x03FFFFFC) | 1);
    }
    return i;
}

size_t ia64_convert(uint8_t *data, size_t size, uint32_t ip)
{
    static constexpr uint8_t branch_slots[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
    size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        // The low five bits of a 16-byte bundle are its template. Bit n of the table entry enables
        // slot n, so an entry of 6 tries slots 1 and 2.
        const unsigned slots = branch_slots[data[i] & 0x1F];
        for (unsigned slot = 0, bit_pos = 5; slot < 3; ++slot, bit_pos += 41) {
            if (((slots >> slot) & 1) == 0)
                continue;
            // The 41-bit slots start at bits 5, 46 and 87, leaving 5, 6 or 7 odd bits. Six bytes
            // therefore cover a slot, as 7 + 41 is exactly 48.
            const unsigned byte_pos = bit_pos >> 3, bit_res = bit_pos & 7;
            uint64_t instruction = 0;
            for (unsigned j = 0; j < 6; ++j)
                instruction |= uint64_t{data[i + j + byte_pos]} << (8 * j);
            uint64_t norm = instruction >> bit_res;
            if (((norm >> 37) & 0xF) != 0x5 || ((norm >> 9) & 0x7) != 0)
                continue;
            // The target is split into 20 bits at bit 13 and a top bit at bit 36. It counts
            // 16-byte bundles, hence the shifts by 4.
            uint32_t src = static_cast<uint32_t>((norm >> 13) & 0xFFFFF);
            src |= static_cast<uint32_t>((norm >> 36) & 1) << 20;
            src <<= 4;
            uint32_t dest = src - (ip + static_cast<uint32_t>(i));
            dest >>= 4;
            // Clears just the two target fields, bits 13 to 32 and bit 36. Bits of the
            // neighbouring slots read along with this one must go back unchanged.
            norm &= ~(uint64_t{0x8FFFFF} << 13);
            norm |= uint64_t{dest & 0xFFFFF} << 13;
            norm |= uint64_t{dest & 0x100000} << (36 - 20);
            instruction &= (uint64_t{1} << bit_res) - 1;
            instruction |= norm << bit_res;
            for (unsigned j = 0; j < 6; ++j)
                data[i + j + byte_pos] = static_cast<uint8_t>(instruction >> (8 * j));
        }
    }
    return i;
}

size_t arm_convert(uint8_t *data, size_t size, uint32_t ip)
{
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        if (data[i + 3] != 0xEB)
            continue;
        const uint32_t src = (uint32_t{data[i + 2]} << 16 | uint32_t{data[i + 1]} << 8 | data[i]) << 2;
        // The ARM program counter reads 8 bytes ahead of the instruction. At position 0x100, a
        // stored word target of 0x82 is address 0x208, which gives 0x100 bytes, or 0x40 words.
        const uint32_t dest = (src - (ip + static_cast<uint32_t>(i) + 8)) >> 2;
        data[i + 2] = static_cast<uint8_t>(dest >> 16);
        data[i + 1] = static_cast<uint8_t>(dest >> 8);
        data[i] = static_cast<uint8_t>(dest);
    }
    return i;
}

size_t arm_thumb_convert(uint8_t *data, size_t size, uint32_t ip)
{
    size_t i = 0;
    for (; i + 4 <= size; i += 2) {
        // A Thumb `BL` is a pair of halfwords, each holding 11 bits of the target. The scan moves
        // by 2, and a match skips 2 more so that its second half is not examined as a first.
        if ((data[i + 1] & 0xF8) != 0xF0 || (data[i + 3] & 0xF8) != 0xF8)
            continue;
        uint32_t src = (uint32_t{data[i + 1]} & 7) << 19 | uint32_t{data[i]} << 11 | (uint32_t{data[i + 3]} & 7) << 8 |
                       data[i + 2];
        src <<= 1;
        const uint32_t dest = (src - (ip + static_cast<uint32_t>(i) + 4)) >> 1;
        data[i + 1] = static_cast<uint8_t>(0xF0 | ((dest >> 19) & 7));
        data[i] = static_cast<uint8_t>(dest >> 11);
        data[i + 3] = static_cast<uint8_t>(0xF8 | ((dest >> 8) & 7));
        data[i + 2] = static_cast<uint8_t>(dest);
        i += 2;
    }
    return i;
}

size_t sparc_convert(uint8_t *data, size_t size, uint32_t ip)
{
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        // Accepts `call` words whose displacement bits 22 to 29 are all equal, meaning the value
        // fits in 23 signed bits.
        if (!((data[i] == 0x40 && (data[i + 1] & 0xC0) == 0x00) || (data[i] == 0x7F && (data[i + 1] & 0xC0) == 0xC0)))
            continue;
        const uint32_t src = load_be32(data + i) << 2;
        uint32_t dest = (src - (ip + static_cast<uint32_t>(i))) >> 2;
        // Rebuilds that form: bit 22 is copied through bit 29, the low 22 bits are kept and the
        // `call` opcode is put back.
        dest = (((0 - ((dest >> 22) & 1)) << 22) & 0x3FFFFFFF) | (dest & 0x3FFFFF) | 0x40000000;
        store_be32(data + i, dest);
    }
    return i;
}

size_t arm64_convert(uint8_t *data, size_t size, uint32_t ip)
{
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        uint32_t instruction = load_le32(data + i);
        const uint32_t pc = ip + static_cast<uint32_t>(i);
        if ((instruction >> 26) == 0x25) {  // BL
            instruction = 0x94000000 | ((instruction - (pc >> 2)) & 0x03FFFFFF);
            store_le32(data + i, instruction);
        } else if ((instruction & 0x9F000000) == 0x90000000) {  // ADRP
            const uint32_t src = ((instruction >> 29) & 3) | ((instruction >> 3) & 0x001FFFFC);
            // Page numbers outside 18 signed bits, about 512 MiB either way, stay as they are.
            if (((src + 0x00020000) & 0x001C0000) != 0)
                continue;
            const uint32_t dest = src - (pc >> 12);
            instruction &= 0x9000001F;
            instruction |= (dest & 3) << 29;
            instruction |= (dest & 0x0003FFFC) << 3;
            // Copies bit 17, the sign, into the three highest immediate bits.
            instruction |= (0 - (dest & 0x00020000)) & 0x00E00000;
            store_le32(data + i, instruction);
        }
    }
    return i;
}

size_t riscv_convert(uint8_t *data, size_t size, uint32_t ip)
{
    if (size < 8)
        return 0;
    const size_t last = size - 8;
    size_t i = 0;
    for (; i <= last; i += 2) {
        uint32_t inst = data[i];
        if (inst == 0xEF) {  // JAL
            const uint32_t b1 = data[i + 1];
            // Together with the 0xEF byte, this lets through rd x1 or x5, the link registers.
            if ((b1 & 0x0D) != 0)
                continue;
            const uint32_t b2 = data[i + 2], b3 = data[i + 3];
            const uint32_t pc = ip + static_cast<uint32_t>(i);
            // The stored address has its bits 1 to 20 in descending order over the three bytes;
            // the writes below scatter the difference into JAL's own immediate layout.
            uint32_t addr = ((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1);
            addr -= pc;
            data[i + 1] = static_cast<uint8_t>((b1 & 0x0F) | ((addr >> 8) & 0xF0));
            data[i + 2] = static_cast<uint8_t>(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) | ((addr << 4) & 0xE0));
            data[i + 3] = static_cast<uint8_t>(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
            i += 4 - 2;
        } else if ((inst & 0x7F) == 0x17) {  // AUIPC
            inst |= load_le32(data + i) & 0xFFFFFF00;
            uint32_t inst2;
            if ((inst & 0xE80) != 0) {
                // A pair the encoder left alone, in its "fake" form when
                // the next instruction uses the AUIPC's register.
                inst2 = load_le32(data + i + 4);
                // Tests two things at once: the second word's rs1 equals the AUIPC's rd, and its
                // low two bits are 11, marking a 32-bit instruction.
                if ((((inst << 8) ^ (inst2 - 3)) & 0xF8003) != 0) {
                    i += 6 - 2;
                    continue;
                }
                uint32_t addr = inst & 0xFFFFF000;
                addr += inst2 >> 20;
                inst = 0x17 | (2 << 7) | (inst2 << 12);
                inst2 = addr;
            } else {
                // A converted pair: rd and rs1 swapped, the address
                // absolute and big-endian in the second word.
                const uint32_t inst2_rs1 = inst >> 27;
                // The shift keeps the low 14 bits, which are zero for AUIPC with rd x2 and 11 in
                // bits 12 and 13. Otherwise the left side is at least 1 << 18 and the pair is
                // skipped. When it is zero, the comparison still skips an rs1 of x0 or x2.
                if (static_cast<uint32_t>((inst - 0x3117) << 18) >= (inst2_rs1 & 0x1D)) {
                    i += 4 - 2;
                    continue;
                }
                uint32_t addr = load_be32(data + i + 4);
                addr -= ip + static_cast<uint32_t>(i);
                inst2 = (inst >> 12) | (addr << 20);
                // The second instruction sign-extends its 12 bits, so the upper part is rounded to
                // compensate: 0x1800 splits into 0x2000 and -0x800.
                inst = 0x17 | (inst2_rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
            }
            store_le32(data + i, inst);
            store_le32(data + i + 4, inst2);
            i += 8 - 2;
        }
    }
    return i;
}

}  // namespace

// The unfinished tail is shorter than this unit: x86, for instance, leaves at most 4 bytes.
unsigned sevenzip_branch_tail_unit(uint64_t filter)
{
    switch (filter) {
    case SEVENZIP_METHOD_X86: return 5;
    case SEVENZIP_METHOD_POWERPC:
    case SEVENZIP_METHOD_ARM:
    case SEVENZIP_METHOD_ARM_THUMB:
    case SEVENZIP_METHOD_SPARC:
    case SEVENZIP_METHOD_ARM64: return 4;
    case SEVENZIP_METHOD_IA64: return 16;
    case SEVENZIP_METHOD_RISCV: return 8;
    default: return 0;
    }
}

// The position advances by the finished bytes alone, so the caller must present the unfinished
// tail again at the front of the next buffer. An unknown filter finishes nothing.
size_t sevenzip_branch_convert(sevenzip_branch_state &state, uint8_t *data, size_t size)
{
    const uint32_t ip = state.position;
    size_t done = 0;
    switch (state.filter) {
    case SEVENZIP_METHOD_X86: done = x86_convert(data, size, ip, state.x86_mask); break;
    case SEVENZIP_METHOD_POWERPC: done = powerpc_convert(data, size, ip); break;
    case SEVENZIP_METHOD_IA64: done = ia64_convert(data, size, ip); break;
    case SEVENZIP_METHOD_ARM: done = arm_convert(data, size, ip); break;
    case SEVENZIP_METHOD_ARM_THUMB: done = arm_thumb_convert(data, size, ip); break;
    case SEVENZIP_METHOD_SPARC: done = sparc_convert(data, size, ip); break;
    case SEVENZIP_METHOD_ARM64: done = arm64_convert(data, size, ip); break;
    case SEVENZIP_METHOD_RISCV: done = riscv_convert(data, size, ip); break;
    default: break;
    }
    state.position += static_cast<uint32_t>(done);
    return done;
}

void sevenzip_delta_decode(sevenzip_delta_state &state, uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        // The history is a ring filled downwards, so `position + distance` is the output byte
        // `distance` places back. Distance 256 wraps to the slot about to be overwritten, so the
        // read must come first. With distance 1, input 5, 1, 1 gives 5, 6, 7.
        const uint8_t b = static_cast<uint8_t>(data[i] + state.history[(state.position + state.distance) & 0xFF]);
        data[i] = b;
        state.history[state.position] = b;
        state.position = static_cast<uint8_t>(state.position - 1);
    }
}

// ---- the four-stream x86 decoder ----

namespace {

constexpr uint32_t top_value = uint32_t{1} << 24;
constexpr unsigned probability_bits = 11;
constexpr unsigned move_bits = 5;

// E8 and E9 are call and jump; 0F followed by 80 to 8F is a near conditional jump.
bool is_jump(uint8_t previous, uint8_t b) { return (b & 0xFE) == 0xE8 || (previous == 0x0F && (b & 0xF0) == 0x80); }

}  // namespace

void sevenzip_bcj2_decoder::reset(std::vector<uint8_t> call, std::vector<uint8_t> jump, std::vector<uint8_t> range,
                                  uint64_t output_size)
{
    call_ = std::move(call);
    jump_ = std::move(jump);
    range_ = std::move(range);
    call_used_ = jump_used_ = range_used_ = 0;
    output_size_ = output_size;
    position_ = 0;
    started_ = false;
    previous_ = 0;
    pending_used_ = pending_size_ = 0;
    // 1024 of 2048, even odds for both bit values.
    for (uint16_t &p : probabilities_)
        p = 1 << (probability_bits - 1);
}

bool sevenzip_bcj2_decoder::start()
{
    if (range_.size() < 5)
        return false;
    code_ = 0;
    range_value_ = 0xFFFFFFFF;
    // `code_` holds four bytes, so the first of the five is shifted out.
    for (int i = 0; i < 5; ++i)
        code_ = code_ << 8 | range_[range_used_++];
    started_ = true;
    return true;
}

bool sevenzip_bcj2_decoder::bit(uint16_t *probability, unsigned *out)
{
    // Splits the range in proportion to the probability of a 0, which then moves 1/32 of the way
    // towards the bit seen: 1024 becomes 1056 after a 0 and 992 after a 1.
    const uint32_t bound = (range_value_ >> probability_bits) * *probability;
    if (code_ < bound) {
        range_value_ = bound;
        *probability = static_cast<uint16_t>(*probability + (((1u << probability_bits) - *probability) >> move_bits));
        *out = 0;
    } else {
        range_value_ -= bound;
        code_ -= bound;
        *probability = static_cast<uint16_t>(*probability - (*probability >> move_bits));
        *out = 1;
    }
    // Probabilities stay within 31 to 2017, so neither part of a split gets so small that one byte
    // would not bring the range back above `top_value`.
    if (range_value_ < top_value) {
        if (range_used_ >= range_.size())
            return false;
        range_value_ <<= 8;
        code_ = code_ << 8 | range_[range_used_++];
    }
    return true;
}

bool sevenzip_bcj2_decoder::decode(const uint8_t *main, size_t main_size, size_t *main_used, uint8_t *out,
                                   size_t room, size_t *produced)
{
    size_t used = 0, n = 0;
    bool ok = true;
    if (!started_ && !start())
        ok = false;
    while (ok && n < room) {
        // Operand bytes that found no room last time go out first, even when no main-stream input
        // is left.
        if (pending_used_ < pending_size_) {
            out[n++] = pending_[pending_used_++];
            continue;
        }
        if (used == main_size)
            break;
        const uint8_t b = main[used++];
        out[n++] = b;
        ++position_;
        // An opcode in the very last output byte has no operand and no bit in the range stream;
        // reading one would put the decoder out of step.
        if (!is_jump(previous_, b) || position_ == output_size_) {
            previous_ = b;
            continue;
        }
        // E8 has a probability for each preceding byte value, while E9 and the conditional jumps
        // have one each.
        uint16_t *probability = b == 0xE8 ? &probabilities_[previous_] : b == 0xE9 ? &probabilities_[256]
                                                                                  : &probabilities_[257];
        unsigned taken = 0;
        if (!bit(probability, &taken)) {
            ok = false;
            break;
        }
        if (taken == 0) {
            previous_ = b;
            continue;
        }
        std::vector<uint8_t> &stream = b == 0xE8 ? call_ : jump_;
        size_t &stream_used = b == 0xE8 ? call_used_ : jump_used_;
        if (stream.size() - stream_used < 4) {
            ok = false;
            break;
        }
        // Targets are stored big-endian and absolute. For an opcode at 0x10, `position_` is now
        // 0x11 and the instruction ends at 0x15, so a target of 0x115 gives 0x100.
        const uint32_t dest = load_be32(stream.data() + stream_used) - static_cast<uint32_t>(position_ + 4);
        stream_used += 4;
        store_le32(pending_, dest);
        pending_used_ = 0;
        pending_size_ = 4;
        // All four operand bytes are counted now, although they may go out in a later call.
        position_ += 4;
        // The top byte is the last one written in little-endian order, so it precedes the next
        // main-stream byte.
        previous_ = static_cast<uint8_t>(dest >> 24);
    }
    *main_used = used;
    *produced = n;
    return ok;
}
