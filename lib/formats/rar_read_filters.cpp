// RAR filters: definitions read from the compressed data (small programs
// known by their length and CRC-32), and the standard filters run when the
// output reaches a filter's block.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/crc32.h"
#include "formats/rar_read.h"

namespace {

// Turns filter definitions found in the compressed stream into pending filters and later applies
// them to expanded window bytes. rar_parse_filter reads one definition and queues a filter with a
// start, a length and registers; no data is transformed at that point. Once the output has been
// copied up to the earliest start, rar_run_filters expands the rest of that block, copies it from
// the window into the decoder's work memory and chains the filters that share the start. The
// result stays in the work memory and must be handed out before another filter runs there.
// next_filter_start has to follow the pending list, since expansion and copying stop by it.
constexpr uint32_t max_code_size = 0x10000;
constexpr uint32_t max_global_data = 8128;
constexpr size_t max_programs = 1024;
constexpr size_t max_pending = 8192;
constexpr uint32_t filter_memory_size = 0x40000;
constexpr uint32_t global_address = 0x3C000;
constexpr uint32_t e8_max = 0x3C000;
// Half of e8_max. The delta, RGB and audio filters write their output right behind their input, so
// input and output together end at 0x3C000 at most; the E8 filter works in place and may use the
// whole range.
constexpr uint32_t half_max = 0x1E000;

// Puts the length in the upper 32 bits and the CRC in the lower 32, so one comparison or switch
// checks both.
constexpr uint64_t fingerprint(uint32_t length, uint32_t crc) { return uint64_t{length} << 32 | crc; }
constexpr uint64_t delta_program = fingerprint(29, 0x0E06077D);
constexpr uint64_t e8_program = fingerprint(53, 0xAD576887);
constexpr uint64_t e8e9_program = fingerprint(57, 0x3CD7E57E);
constexpr uint64_t rgb_program = fingerprint(149, 0x1C2C5DC8);
constexpr uint64_t audio_program = fingerprint(216, 0xBC85E701);

// The bits of a filter definition, the first bit the highest of its byte.
class code_reader {
public:
    // Keeps a reference only, so the vector must outlive the reader and keep its size.
    explicit code_reader(const std::vector<unsigned char> &code) : code_(code) {}

    bool bits(int n, uint32_t *value)
    {
        // Checked before a bit is consumed, so a read that would pass the end leaves both the
        // position and *value unchanged.
        if (position_ + static_cast<size_t>(n) > code_.size() * 8)
            return false;
        uint32_t v = 0;
        // Bit 10, for example, is in byte 1 and is reached by a shift of 7 - 2 = 5.
        for (int i = 0; i < n; ++i, ++position_)
            v = v << 1 | ((code_[position_ / 8] >> (7 - position_ % 8)) & 1);
        *value = v;
        return true;
    }

    // A number in the filter programs' variable form: 2 selector bits, then
    // 4, 8 (small values extended downwards from 0xFFFFFF00), 16 or 32 bits.
    bool number(uint32_t *value)
    {
        uint32_t selector = 0;
        if (!bits(2, &selector))
            return false;
        switch (selector) {
        case 0:
            return bits(4, value);
        case 1: {
            if (!bits(8, value))
                return false;
            // Values from 16 to 255 stand as read. Smaller ones take 4 more bits and become
            // numbers just below 2^32: 0x0F followed by 0xE gives 0xFFFFFFFE, which is -2 in
            // 32-bit arithmetic.
            if (*value >= 16)
                return true;
            uint32_t low = 0;
            if (!bits(4, &low))
                return false;
            *value = 0xFFFFFF00u | *value << 4 | low;
            return true;
        }
        case 2:
            return bits(16, value);
        default: {
            uint32_t high = 0, low = 0;
            if (!bits(16, &high) || !bits(16, &low))
                return false;
            *value = high << 16 | low;
            return true;
        }
        }
    }

private:
    const std::vector<unsigned char> &code_;
    size_t position_ = 0;
};

bool read_byte(archive_read *a, rar_decoder &d, uint32_t *value)
{
    if (!rar_bits_need(a, d, 8))
        return false;
    *value = rar_bits_take(d, 8);
    return true;
}

// The definition's bytes: a header byte and its length, then the bytes.
bool read_definition(archive_read *a, rar_decoder &d, uint32_t *flags, std::vector<unsigned char> *code)
{
    if (!read_byte(a, d, flags))
        return false;
    // The low three bits give lengths 1 to 6 directly. A result of 7 adds a further byte, so low
    // bits 6 followed by a byte 5 mean 12 bytes; a result of 8 is replaced by a 16-bit length.
    uint32_t length = (*flags & 7) + 1;
    uint32_t extra = 0;
    if (length == 7) {
        if (!read_byte(a, d, &extra))
            return false;
        length = extra + 7;
    } else if (length == 8) {
        if (!rar_bits_need(a, d, 16))
            return false;
        length = rar_bits_take(d, 16);
    }
    // Only the 16-bit form can give 0 here.
    if (length == 0)
        return false;
    // At most 65535 bytes, as the length comes from 16 bits or fewer, so a damaged header cannot
    // ask for a huge buffer.
    code->resize(length);
    for (auto &byte : *code) {
        uint32_t v = 0;
        if (!read_byte(a, d, &v))
            return false;
        byte = static_cast<unsigned char>(v);
    }
    return true;
}

// A new program's bytecode: its first byte is the XOR of the others.
bool read_program(code_reader &in, uint64_t *print)
{
    uint32_t size = 0;
    // The size is checked before the vector is allocated, because number() can return values close
    // to 2^32.
    if (!in.number(&size) || size == 0 || size > max_code_size)
        return false;
    std::vector<unsigned char> bytecode(size);
    unsigned char sum = 0;
    for (auto &byte : bytecode) {
        uint32_t v = 0;
        if (!in.bits(8, &v))
            return false;
        byte = static_cast<unsigned char>(v);
        sum ^= byte;
    }
    // The XOR over all bytes is 0 exactly when the first matches the rest.
    if (sum != 0)
        return false;
    *print = fingerprint(size, checksum_crc32(0, bytecode.data(), bytecode.size()));
    return true;
}

// Picks the built-in filter for the program's fingerprint; the bytecode itself is never executed.
// Register 4 is the length, register 0 the channel count or the RGB width, and register 1 the RGB
// start. A definition may overwrite these registers, so each filter checks the ranges it is given
// and returns false before touching memory.
int run_one(archive_read *a, rar_decoder &d, const rar_pending_filter &f, rar_filter_output *out)
{
    unsigned char *memory = d.filter_work.get();
    const uint32_t *r = f.registers;
    bool ok;
    switch (d.programs[f.program].fingerprint) {
    case delta_program: ok = rar_filter_delta(memory, r[4], r[0], out); break;
    case e8_program:
    case e8e9_program:
        // The block start is cut to 32 bits because the address conversion is done modulo 2^32.
        ok = rar_filter_e8(memory, r[4], static_cast<uint32_t>(f.block_start),
                           d.programs[f.program].fingerprint == e8e9_program, out);
        break;
    case rgb_program: ok = rar_filter_rgb(memory, r[4], r[0], r[1], out); break;
    case audio_program: ok = rar_filter_audio(memory, r[4], r[0], out); break;
    default: return rar_fail(a, "No support for RAR VM program filter", AR_FAILED);
    }
    return ok ? AR_OK : rar_fail(a, "Bad RAR file data", AR_FAILED);
}

// Recomputes the minimum from the whole list. Needed after filters are removed; adding one only
// takes a std::min.
void update_next_filter_start(rar_decoder &d)
{
    d.next_filter_start = rar_no_filter;
    for (const rar_pending_filter &f : d.pending)
        d.next_filter_start = std::min(d.next_filter_start, f.block_start);
}

// The pending filter that starts first (the earliest defined among equals).
size_t first_pending(const rar_decoder &d)
{
    // The list must not be empty, since the caller uses the result as an index. The strict
    // comparison keeps the lower index on a tie, and filters are appended in the order they were
    // defined.
    size_t first = 0;
    for (size_t i = 1; i < d.pending.size(); ++i) {
        if (d.pending[i].block_start < d.pending[first].block_start)
            first = i;
    }
    return first;
}

}  // namespace

// Reads one definition at the current position of the compressed data. False means that it is
// truncated or out of range; the decoder's filter state may then be partly changed, so the caller
// has to give up on the data instead of carrying on.
bool rar_parse_filter(archive_read *a, rar_decoder &d)
{
    uint32_t flags = 0;
    std::vector<unsigned char> code;
    if (!read_definition(a, d, &flags, &code))
        return false;
    code_reader in(code);
    // Without flag 0x80 the definition uses the same program as the one before it.
    size_t program = d.last_program;
    if (flags & 0x80) {
        uint32_t number = 0;
        if (!in.number(&number))
            return false;
        // Number 0 drops all programs and pending filters. With the list empty, program 0 equals
        // its size, so the definition must bring a new program. Other numbers count from 1.
        if (number == 0) {
            d.programs.clear();
            d.pending.clear();
            d.next_filter_start = rar_no_filter;
            program = 0;
        } else {
            program = number - 1;
        }
    }
    // An index equal to the list's size announces a new program; a larger one would leave a gap.
    if (program > d.programs.size())
        return false;
    const bool new_program = program == d.programs.size();
    d.last_program = program;

    uint32_t start = 0;
    if (!in.number(&start))
        return false;
    rar_pending_filter f;
    f.program = program;
    // The start is relative to the bytes expanded so far. At position 1000, a start of 50 with
    // flag 0x40 gives 1308.
    f.block_start = d.position + start + ((flags & 0x40) ? 258 : 0);
    // Without flag 0x20 the block is as long as in the program's previous use, or 0 for a new
    // program.
    uint32_t length = new_program ? 0 : d.programs[program].last_length;
    if ((flags & 0x20) && !in.number(&length))
        return false;
    // The block is later copied out of the window in one go, so a longer one could not be held
    // there.
    if (length > d.window_size)
        return false;
    f.block_length = length;
    // Default registers: 4 holds the block length and 5 the number of earlier uses of the program.
    // They are set before the mask is read, so that explicit values win.
    f.registers[3] = global_address;
    f.registers[4] = length;
    f.registers[5] = new_program ? 0 : d.programs[program].uses;
    f.registers[7] = filter_memory_size;
    if (flags & 0x10) {
        uint32_t mask = 0;
        if (!in.bits(7, &mask))
            return false;
        // Mask bit i, counted from the lowest, replaces register i: a mask of 0x03 is followed by
        // values for registers 0 and 1. Register 7 lies outside the mask and keeps its default.
        for (int i = 0; i < 7; ++i) {
            if ((mask & (1u << i)) && !in.number(&f.registers[i]))
                return false;
        }
    }
    // The bytecode follows the registers in the definition, so it can only be read here, although
    // new_program was known earlier.
    if (new_program) {
        rar_filter_program p;
        if (d.programs.size() >= max_programs || !read_program(in, &p.fingerprint))
            return false;
        d.programs.push_back(p);
    }
    // The global data is read and dropped, as the built-in filters take nothing from it. Reading
    // it still rejects a definition that ends too early.
    if (flags & 0x08) {
        uint32_t size = 0, byte = 0;
        if (!in.number(&size) || size > max_global_data)
            return false;
        for (uint32_t i = 0; i < size; ++i) {
            if (!in.bits(8, &byte))
                return false;
        }
    }
    // Bounds the memory and the linear searches through the list, whatever number of definitions
    // the data holds.
    if (d.pending.size() >= max_pending)
        return false;
    // Taken only after the push_back above, which may move the vector's elements.
    rar_filter_program &p = d.programs[program];
    p.last_length = length;
    ++p.uses;
    d.pending.push_back(f);
    d.next_filter_start = std::min(d.next_filter_start, f.block_start);
    return true;
}

// Runs the earliest pending filter and those chained to it. Call it only with a filter pending and
// the output copied up to its start. On success filtered and filtered_size hold the result, and
// copied has moved past the block.
int rar_run_filters(archive_read *a, rar_reader_state *rar, rar_decoder &d)
{
    const size_t index = first_pending(d);
    // A copy, taken out of the list before expanding: the expansion can meet further definitions,
    // which append to pending and would invalidate a reference.
    const rar_pending_filter first = d.pending[index];
    d.pending.erase(d.pending.begin() + static_cast<ptrdiff_t>(index));
    // Cleared so that definitions met during the expansion start from no limit; the value is
    // recomputed over the whole list at the end.
    d.next_filter_start = rar_no_filter;
    const int64_t end = first.block_start + first.block_length;
    // Passes false so that a filter starting inside this block does not stop the expansion
    // halfway.
    const int r = rar_expand_to(a, d, end, false);
    // AR_EOF is positive and passes this test; the position check below rejects it if the block is
    // incomplete.
    if (r < AR_WARN)
        return r;
    // The expansion must stop exactly at the block's end. A match that runs past it fails here, as
    // does a block that does not begin where the output stands.
    if (d.position != end || first.block_start != d.copied)
        return rar_fail(a, "Bad RAR file data: filter block was not fully decompressed", AR_FAILED);
    // Must come before the copies below, which rely on the block fitting both the work memory and
    // the window.
    if (first.block_length > rar_filter_block_max || first.block_length > d.window_size)
        return rar_fail(a, "Bad RAR file data", AR_FAILED);
    if (d.filter_work == nullptr) {
        d.filter_work.reset(new (std::nothrow) unsigned char[rar_filter_work_size]());
        if (d.filter_work == nullptr) {
            archive_set_error(a, ENOMEM, "Can't allocate memory");
            return AR_FATAL;
        }
    }
    unsigned char *memory = d.filter_work.get();
    const size_t at = static_cast<size_t>(first.block_start) & d.window_mask;
    // The block may wrap around the window's end. With a window of 0x10000, a start of 0x1FFF0 and
    // a length of 0x30, at is 0xFFF0, head is 0x10, and the other 0x20 bytes come from the
    // window's beginning.
    const size_t head = std::min(size_t{first.block_length}, size_t{d.window_size} - at);
    std::memcpy(memory, d.window.get() + at, head);
    std::memcpy(memory + head, d.window.get(), first.block_length - head);

    rar_filter_output out;
    if (const int s = run_one(a, d, first, &out); s != AR_OK)
        return s;
    // Filters on the same block take the previous one's output as input.
    for (;;) {
        auto next = std::find_if(d.pending.begin(), d.pending.end(),
                                 [&](const rar_pending_filter &f) { return f.block_start == first.block_start; });
        // A filter with the same start but another length ends the chain and stays pending.
        if (next == d.pending.end() || next->block_length != out.length)
            break;
        const rar_pending_filter f = *next;
        d.pending.erase(next);
        // The E8 filter leaves its output at address 0, where source and destination are the same;
        // memmove allows that, memcpy does not.
        std::memmove(memory, memory + out.address, out.length);
        if (const int s = run_one(a, d, f, &out); s != AR_OK)
            return s;
    }
    // Output beyond the entry's unpacked size is cut off, and nothing is left if that size has
    // already been reached.
    const int64_t left = rar->unpacked_size - d.copied;
    d.filtered = memory + out.address;
    d.filtered_size = std::min<int64_t>(out.length, left > 0 ? left : 0);
    // Skips the raw block, so its unfiltered bytes are never copied from the window.
    d.copied = end;
    update_next_filter_start(d);
    return AR_OK;
}

// The input holds one channel after the other, as differences; the output interleaves them. With 2
// channels, the input 01 02 03 04 gives FF FD for the first channel and FD F9 for the second,
// written as FF FD FD F9.
bool rar_filter_delta(unsigned char *memory, uint32_t length, uint32_t channels, rar_filter_output *out)
{
    if (length > half_max || channels == 0 || channels > 128)
        return false;
    const unsigned char *src = memory;
    unsigned char *dst = memory + length;
    for (uint32_t c = 0; c < channels; ++c) {
        unsigned char previous = 0;
        for (uint32_t i = c; i < length; i += channels)
            dst[i] = previous = static_cast<unsigned char>(previous - *src++);
    }
    *out = rar_filter_output{length, length};
    return true;
}

// Turns absolute call targets back into relative ones, in place. With file_position 0x1000 and an
// E8 at offset 0x10, the operand starts at position 0x1011, so an address of 0x2000 becomes 0xFEF.
bool rar_filter_e8(unsigned char *memory, uint32_t length, uint32_t file_position, bool e9, rar_filter_output *out)
{
    if (length < 5 || length > e8_max)
        return false;
    constexpr uint32_t file_size = 0x1000000;
    // Runs only while an opcode and its four operand bytes still fit, so the last four bytes are
    // never taken as an opcode.
    for (uint32_t i = 0; i + 5 <= length;) {
        const unsigned char byte = memory[i++];
        if (byte != 0xE8 && !(e9 && byte == 0xE9))
            continue;
        unsigned char *p = memory + i;
        const uint32_t position = file_position + i;
        // Built byte by byte, so the little-endian operand reads the same on any host.
        const uint32_t address = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        uint32_t value = address;
        bool changed = false;
        if (address & 0x80000000u) {
            // A negative address is changed only if adding the position makes it non-negative. At
            // position 0x1011, 0xFFFFFFF0 sums to 0x1001 and becomes 0x00FFFFF0, while 0xFFFF0000
            // stays as it is.
            if (((address + position) & 0x80000000u) == 0) {
                value = address + file_size;
                changed = true;
            }
        } else if (address < file_size) {
            value = address - position;
            changed = true;
        }
        if (changed) {
            for (int k = 0; k < 4; ++k)
                p[k] = static_cast<unsigned char>(value >> (8 * k));
        }
        // Skips the operand even if it was not changed, so an E8 byte inside it is not taken for
        // an opcode.
        i += 4;
    }
    *out = rar_filter_output{0, length};
    return true;
}

// Predicts each byte from its left, upper and upper-left neighbours of the same colour, as PNG's
// Paeth filter does, and subtracts the stored difference. The input holds the three colours one
// after the other.
bool rar_filter_rgb(unsigned char *memory, uint32_t length, uint32_t width, uint32_t start, rar_filter_output *out)
{
    if (length > half_max || length < 3 || width < 3 || width - 3 > length || start > 2)
        return false;
    const uint32_t row = width - 3;
    const unsigned char *src = memory;
    unsigned char *dst = memory + length;
    for (uint32_t c = 0; c < 3; ++c) {
        unsigned previous = 0;
        for (uint32_t i = c; i < length; i += 3) {
            unsigned predicted = previous;
            // The first row and the first pixel of the second have no complete set of neighbours
            // and use the previous byte alone.
            if (i >= row + 3) {
                const unsigned upper = dst[i - row];
                const unsigned upper_left = dst[i - row - 3];
                // With previous 10, upper 20 and upper_left 12 the estimate is 18; the distances
                // are 8, 2 and 6, so upper is chosen. Ties go to previous, then to upper. The
                // unsigned sum may wrap, but the casts to int below restore the signed distances.
                predicted = previous + upper - upper_left;
                const int pa = std::abs(static_cast<int>(predicted - previous));
                const int pb = std::abs(static_cast<int>(predicted - upper));
                const int pc = std::abs(static_cast<int>(predicted - upper_left));
                if (pa <= pb && pa <= pc)
                    predicted = previous;
                else if (pb <= pc)
                    predicted = upper;
                else
                    predicted = upper_left;
            }
            previous = static_cast<unsigned char>(predicted - *src++);
            dst[i] = static_cast<unsigned char>(previous);
        }
    }
    // Needs all three colours in place, so it is a separate pass: the outer two bytes of each
    // triple are stored as differences from the middle one.
    for (uint32_t i = start; i + 2 < length; i += 3) {
        const unsigned char green = dst[i + 1];
        dst[i] = static_cast<unsigned char>(dst[i] + green);
        dst[i + 2] = static_cast<unsigned char>(dst[i + 2] + green);
    }
    *out = rar_filter_output{length, length};
    return true;
}

// An adaptive predictor for each channel, with the input one channel after the other and the
// output interleaved. While all three coefficients are 0 it predicts the previous byte and gives
// the same result as the delta filter.
bool rar_filter_audio(unsigned char *memory, uint32_t length, uint32_t channels, rar_filter_output *out)
{
    if (length > half_max || channels == 0 || channels > 128)
        return false;
    const unsigned char *src = memory;
    unsigned char *dst = memory + length;
    for (uint32_t c = 0; c < channels; ++c) {
        uint32_t previous = 0, previous_delta = 0;
        uint32_t errors[7] = {};
        int32_t d1 = 0, d2 = 0, d3 = 0;
        int32_t k1 = 0, k2 = 0, k3 = 0;
        for (uint32_t i = c, count = 0; i < length; i += channels, ++count) {
            // The order matters: d3 takes the old d2, d2 the change between the last two deltas
            // using the old d1, and only then is d1 replaced.
            d3 = d2;
            d2 = static_cast<int32_t>(previous_delta - static_cast<uint32_t>(d1));
            d1 = static_cast<int32_t>(previous_delta);
            // The prediction is scaled by 8. A negative weighted sum wraps around, but only bits 3
            // to 10 are kept, and these come out the same.
            uint32_t predicted = 8 * previous + static_cast<uint32_t>(k1 * d1 + k2 * d2 + k3 * d3);
            predicted = (predicted >> 3) & 0xFF;
            const uint32_t input = *src++;
            predicted = (predicted - input) & 0xFF;
            dst[i] = static_cast<unsigned char>(predicted);
            // The signed char cast keeps the delta within -128..127. For a first input of 5 the
            // output is 0xFB and the delta -5.
            previous_delta = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(predicted - previous)));
            previous = predicted;
            const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(input))) << 3);
            // Slot 0 measures the error with the coefficients as they are; each following pair
            // measures a step down or up of k1, k2 and k3.
            errors[0] += static_cast<uint32_t>(std::abs(v));
            errors[1] += static_cast<uint32_t>(std::abs(v - d1));
            errors[2] += static_cast<uint32_t>(std::abs(v + d1));
            errors[3] += static_cast<uint32_t>(std::abs(v - d2));
            errors[4] += static_cast<uint32_t>(std::abs(v + d2));
            errors[5] += static_cast<uint32_t>(std::abs(v - d3));
            errors[6] += static_cast<uint32_t>(std::abs(v + d3));
            // True at count 0, 32, 64 and so on. At count 0 the d values are all 0, so the errors
            // are equal and nothing moves.
            if ((count & 0x1F) != 0)
                continue;
            // Every 32 bytes the coefficient with the smallest error moves.
            uint32_t least = errors[0];
            int choice = 0;
            errors[0] = 0;
            for (int j = 1; j < 7; ++j) {
                // The strict comparison lets a tie keep the earlier choice, and so prefers no
                // change.
                if (errors[j] < least) {
                    least = errors[j];
                    choice = j;
                }
                errors[j] = 0;
            }
            switch (choice) {
            // The uneven tests keep each coefficient within -17..16, which also keeps the weighted
            // sum far inside the int range.
            case 1: if (k1 >= -16) --k1; break;
            case 2: if (k1 < 16) ++k1; break;
            case 3: if (k2 >= -16) --k2; break;
            case 4: if (k2 < 16) ++k2; break;
            case 5: if (k3 >= -16) --k3; break;
            case 6: if (k3 < 16) ++k3; break;
            default: break;
            }
        }
    }
    *out = rar_filter_output{length, length};
    return true;
}
