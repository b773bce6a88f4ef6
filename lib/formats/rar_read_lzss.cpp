// Compressed RAR data: the bit input, the prefix codes and their tables,
// LZSS symbols expanded into the sliding window, and the read loop that
// hands the window's bytes out through the unpack buffer and the filters.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/crc32.h"
#include "formats/rar_read.h"

namespace {

// Expands compressed entry data into a sliding window and returns it in blocks.
// rar_read_data_compressed runs read_loop, which alternates between copying finished window bytes
// to the unpack buffer, running filters that are due, and expanding more symbols through
// rar_expand_to. Two counters that are never wrapped drive it: position counts the bytes written
// to the window and copied those taken from it; masking either gives the window index. Bits come
// from a 64-bit buffer filled from the archive's read-ahead, and the input is consumed only when
// sync_input runs. Tables have to be read, and the window allocated, before a symbol is expanded.
constexpr int max_code_length = 15;
constexpr int max_table_bits = 10;
constexpr int main_symbols = 299;
constexpr int offset_symbols = 60;
constexpr int low_offset_symbols = 17;
constexpr int length_symbols = 28;
constexpr int pre_code_symbols = 20;
// The longest match either coding writes at once: LZSS reaches 260 bytes,
// a PPMd match 255 + 32. Decoding stops this far short of the bytes not yet
// handed out, so a match never overwrites them.
constexpr uint32_t longest_match = 287;
// One repeat symbol covers 16 offsets: the one being decoded and the 15 after it.
constexpr int low_offset_repeat = 16;

// Each base is the previous one plus the range of its extra bits: slot 8 has base 8 and 1 bit,
// covering 8 and 9, so slot 9 starts at 10. The users add 2 or 3 to the result.
constexpr uint8_t length_bases[length_symbols] = {0,  1,  2,  3,  4,  5,  6,  7,  8,   10,  12,  14,  16,  20,
                                                  24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr uint8_t length_bits[length_symbols] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                                 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
// For the two-byte matches of symbols 263..270. With the 1 added on use, the slots cover offsets 1
// to 256 without gaps: slot 2 gives 9..16.
constexpr uint8_t short_bases[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr uint8_t short_bits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

struct offset_table {
    uint32_t base[offset_symbols];
    uint8_t bits[offset_symbols];
};

// Slots 0..3 take no extra bits; then every two slots share a count growing
// from 1 to 15, then 16 bits for slots 34..47 and 18 for 48..59.
constexpr offset_table offsets = [] {
    offset_table t{};
    uint32_t base = 0;
    for (int slot = 0; slot < offset_symbols; ++slot) {
        uint8_t bits = slot < 4 ? 0 : slot < 34 ? static_cast<uint8_t>((slot - 2) / 2) : slot < 48 ? 16 : 18;
        // The base is the sum of all earlier ranges: slots 4 and 5 have 1 bit and bases 4 and 6,
        // so slot 6 starts at 8. The last slot ends at offset 4194304, counting the 1 added on
        // use.
        t.base[slot] = base;
        t.bits[slot] = bits;
        base += uint32_t{1} << bits;
    }
    return t;
}();
static_assert(offsets.base[48] == 1048576 && offsets.base[59] == 3932160 && offsets.bits[33] == 15);

rar_reader_state *state(archive_read *a) { return rar_state_of(a); }

// Consumes the bytes taken into the bit buffer so far.
bool sync_input(archive_read *a, rar_decoder &d)
{
    rar_bit_reader &in = d.input;
    const size_t taken = in.taken;
    // The read-ahead pointer must not be used after the discard, so it is dropped first and the
    // next fill asks for a new one. Bits already in the buffer stay valid.
    in.next = nullptr;
    in.avail = 0;
    in.taken = 0;
    if (taken == 0)
        return true;
    state(a)->bytes_remaining -= static_cast<int64_t>(taken);
    return __archive_read_discard(a, static_cast<int64_t>(taken)) >= 0;
}

// Fills the buffer to at least 57 bits if the input lasts. It reports nothing at the end of the
// input or on a failure; callers have to compare count with what they need.
void fill_bits(archive_read *a, rar_decoder &d)
{
    rar_bit_reader &in = d.input;
    // A whole byte fits only while 56 bits or fewer are held. The oldest, already used bits are
    // shifted out at the top.
    while (in.count <= 56) {
        if (in.avail == 0) {
            // The current run of bytes is used up, so it is consumed before asking for more;
            // otherwise the read-ahead would return the same bytes again.
            if (!sync_input(a, d))
                return;
            ar_ssize_t avail = 0;
            const unsigned char *p = rar_read_ahead(a, &avail);
            if (p == nullptr || avail <= 0)
                return;
            in.next = p;
            in.avail = static_cast<size_t>(avail);
        }
        in.bits = in.bits << 8 | *in.next++;
        --in.avail;
        ++in.taken;
        in.count += 8;
    }
}

// The next `n` bits (n <= 15), zero-padded when fewer are left.
uint32_t peek_bits(const rar_bit_reader &in, int n)
{
    // Nothing is consumed. With three bits 101 left and n = 5 the result is 10100; the mask
    // removes used bits still standing above count.
    if (in.count >= n)
        return static_cast<uint32_t>(in.bits >> (in.count - n)) & ((1u << n) - 1);
    return static_cast<uint32_t>(in.bits << (n - in.count)) & ((1u << n) - 1);
}

int truncated(archive_read *a) { return rar_fail(a, "Truncated RAR file data", AR_FAILED); }
int bad_data(archive_read *a) { return rar_fail(a, "Bad RAR file data", AR_FAILED); }

// Reads `n` bits into *value; false at the end of the input.
bool read_bits(archive_read *a, rar_decoder &d, int n, uint32_t *value)
{
    if (!rar_bits_need(a, d, n))
        return false;
    *value = rar_bits_take(d, n);
    return true;
}

// Builds a canonical code from its lengths; false (with the message) when the
// lengths over-fill the code space.
bool build_code(archive_read *a, rar_huffman &h, const uint8_t *lengths, int symbols)
{
    h.symbols = symbols;
    std::fill(std::begin(h.counts), std::end(h.counts), 0);
    int longest = 0;
    for (int s = 0; s < symbols; ++s) {
        ++h.counts[lengths[s]];
        longest = std::max(longest, int{lengths[s]});
    }
    // Length 0 marks an unused symbol, which must not take code space.
    h.counts[0] = 0;
    int space = 1;
    for (int length = 1; length <= max_code_length; ++length) {
        // The number of free codes at this length. Three codes of length 1 give 2 - 3 = -1 and are
        // rejected. Space left over at the end is accepted; decode_symbol fails if the data uses
        // such a code.
        space = space * 2 - h.counts[length];
        if (space < 0) {
            rar_fail(a, "Prefix found", AR_FAILED);
            return false;
        }
    }
    uint16_t first[max_code_length + 2] = {};
    // Where each length's symbols begin in sorted, which is ordered by length and then by symbol,
    // the order in which canonical codes are given out.
    for (int length = 1; length <= max_code_length; ++length)
        first[length + 1] = static_cast<uint16_t>(first[length] + h.counts[length]);
    h.sorted.assign(static_cast<size_t>(symbols), 0);
    uint16_t next[max_code_length + 2];
    std::copy(std::begin(first), std::end(first), std::begin(next));
    for (int s = 0; s < symbols; ++s) {
        if (lengths[s] != 0)
            h.sorted[next[lengths[s]]++] = static_cast<uint16_t>(s);
    }
    // Codes of up to 10 bits are decoded with one lookup and longer ones by a walk. The lower
    // bound of 1 keeps the table valid for a code without symbols.
    h.table_bits = std::clamp(longest, 1, max_table_bits);
    h.table.assign(size_t{1} << h.table_bits, 0);
    uint32_t code = 0;
    size_t index = 0;
    for (int length = 1; length <= h.table_bits; ++length) {
        for (int i = 0; i < h.counts[length]; ++i, ++code, ++index) {
            const int shift = h.table_bits - length;
            // An entry packs the symbol above a 4-bit length. An entry left at 0 has length 0,
            // which tells decode_symbol to take the slow path.
            const uint16_t entry = static_cast<uint16_t>(h.sorted[index] << 4 | length);
            // A short code fills every slot that begins with it. For lengths {2, 1, 2} symbol 1
            // has code 0 and fills slots 0 and 1, while symbols 0 and 2 have codes 10 and 11 and
            // fill slots 2 and 3.
            std::fill_n(h.table.begin() + (static_cast<ptrdiff_t>(code) << shift), size_t{1} << shift, entry);
        }
        code <<= 1;
    }
    return true;
}

// The next symbol of a code, or a failure status with its message.
int decode_symbol(archive_read *a, rar_decoder &d, const rar_huffman &h)
{
    rar_bit_reader &in = d.input;
    // A shortfall is not an error yet: the last symbol of the data may be shorter than 15 bits,
    // and the zero padding of peek_bits allows the lookup.
    if (in.count < max_code_length)
        fill_bits(a, d);
    const uint32_t look = peek_bits(in, max_code_length);
    const uint16_t entry = h.table[look >> (max_code_length - h.table_bits)];
    int length = entry & 0xF;
    int symbol = entry >> 4;
    if (length == 0) {
        // Longer codes: walk the lengths past the table's.
        int code = 0, first = 0, index = 0;
        length = 0;
        // Starts again at length 1 because first and index add up over all shorter lengths. first
        // is the lowest code of length l and index the position of its symbol in sorted.
        for (int l = 1; l <= max_code_length; ++l) {
            code |= static_cast<int>(look >> (max_code_length - l)) & 1;
            const int count = h.counts[l];
            if (code - first < count) {
                length = l;
                symbol = h.sorted[static_cast<size_t>(index + code - first)];
                break;
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        if (length == 0)
            return rar_fail(a, "Invalid prefix code in bitstream", AR_FAILED);
    }
    // The code matched with the help of padding bits, so the input ended inside it.
    if (length > in.count)
        return truncated(a);
    in.count -= length;
    return symbol;
}

// Allocates the window once; later tables of the same data keep it and its contents, which matches
// still refer to.
int allocate_window(archive_read *a, rar_reader_state *rar, rar_decoder &d)
{
    if (d.window != nullptr)
        return AR_OK;
    uint32_t size = rar_max_window;
    if (rar->unpacked_size < rar_max_window) {
        // Twice the highest power of two not above the unpacked size.
        size = 1;
        // For an unpacked size of 5000 the loop stops at 4096 and the window gets 8192 bytes. The
        // size has to be a power of two for window_mask to work.
        while (size <= static_cast<uint64_t>(rar->unpacked_size) >> 1)
            size <<= 1;
        size = rar->unpacked_size == 0 ? 0 : size << 1;
    }
    if (size == 0)
        return rar_fail(a, "Zero window size is invalid", AR_FAILED);
    // Zeroed, so a match reaching back before the first output byte reads zeros instead of
    // indeterminate memory.
    d.window.reset(new (std::nothrow) unsigned char[size]());
    if (d.window == nullptr) {
        archive_set_error(a, ENOMEM, "Unable to allocate memory for uncompressed data");
        return AR_FATAL;
    }
    d.window_size = size;
    d.window_mask = size - 1;
    return AR_OK;
}

int read_lzss_tables(archive_read *a, rar_decoder &d)
{
    uint32_t v = 0;
    if (!read_bits(a, d, 1, &v))
        return truncated(a);
    // A 0 bit starts from cleared lengths. With a 1 the old lengths stay, and the symbols below 16
    // are differences from them.
    if (v == 0)
        std::fill(std::begin(d.lengths), std::end(d.lengths), 0);
    uint8_t pre_lengths[pre_code_symbols] = {};
    for (int i = 0; i < pre_code_symbols;) {
        if (!read_bits(a, d, 4, &v))
            return truncated(a);
        // 15 is an escape: followed by 0 it means a real length of 15, otherwise a run of zeros,
        // so 15 and then 1 gives three of them.
        if (v == 15) {
            uint32_t zeros = 0;
            if (!read_bits(a, d, 4, &zeros))
                return truncated(a);
            if (zeros != 0) {
                for (uint32_t n = 0; n < zeros + 2 && i < pre_code_symbols; ++n)
                    pre_lengths[i++] = 0;
                continue;
            }
        }
        pre_lengths[i++] = static_cast<uint8_t>(v);
    }
    rar_huffman pre;
    if (!build_code(a, pre, pre_lengths, pre_code_symbols))
        return AR_FAILED;
    for (int i = 0; i < rar_code_lengths;) {
        const int symbol = decode_symbol(a, d, pre);
        if (symbol < 0)
            return symbol;
        if (symbol < 16) {
            // Added modulo 16: an old length of 14 and a symbol of 3 give 1.
            d.lengths[i] = static_cast<uint8_t>((d.lengths[i] + symbol) & 0xF);
            ++i;
            continue;
        }
        // 16 and 17 repeat the previous length, 18 and 19 write zeros. The short runs cover 3..10
        // entries and the long ones 11..138.
        const bool repeat = symbol < 18;
        const bool short_run = symbol == 16 || symbol == 18;
        uint32_t n = 0;
        if (!read_bits(a, d, short_run ? 3 : 7, &n))
            return truncated(a);
        n += short_run ? 3 : 11;
        // There is no previous length to repeat at the first entry.
        if (repeat && i == 0)
            return rar_fail(a, "Internal error extracting RAR file", AR_FAILED);
        const uint8_t value = repeat ? d.lengths[i - 1] : 0;
        // A run that would pass the end of the array is cut off there.
        for (; n > 0 && i < rar_code_lengths; --n)
            d.lengths[i++] = value;
    }
    // The array holds the four codes one after the other, in the order main, offset, low offset,
    // length.
    const uint8_t *l = d.lengths;
    if (!build_code(a, d.main_code, l, main_symbols) ||
        !build_code(a, d.offset_code, l + main_symbols, offset_symbols) ||
        !build_code(a, d.low_offset_code, l + main_symbols + offset_symbols, low_offset_symbols) ||
        !build_code(a, d.length_code, l + main_symbols + offset_symbols + low_offset_symbols, length_symbols))
        return AR_FAILED;
    return AR_OK;
}

// New tables: a PPMd block or LZSS codes, then the window.
int read_tables(archive_read *a, rar_decoder &d)
{
    rar_bit_reader &in = d.input;
    // Moves to the next byte boundary. The buffer is filled in whole bytes, so count % 8 is
    // exactly what remains of the current byte.
    in.count -= in.count % 8;
    uint32_t ppmd = 0;
    if (!read_bits(a, d, 1, &ppmd))
        return truncated(a);
    d.ppmd_block = ppmd != 0;
    const int r = d.ppmd_block ? rar_ppmd_start(a, d) : read_lzss_tables(a, d);
    if (r != AR_OK)
        return r;
    if (const int w = allocate_window(a, state(a), d); w != AR_OK)
        return w;
    // Cleared only after everything has succeeded, so a failure leaves the request for new tables
    // standing.
    d.start_new_table = false;
    return AR_OK;
}

// The extra bits of a length or offset.
bool add_bits(archive_read *a, rar_decoder &d, int bits, uint32_t *value)
{
    if (bits == 0)
        return true;
    uint32_t extra = 0;
    if (!read_bits(a, d, bits, &extra))
        return false;
    *value += extra;
    return true;
}

// The four most recent offsets, newest first; the oldest drops out.
void push_offset(rar_decoder &d, uint32_t offset)
{
    std::copy_backward(d.old_offsets, d.old_offsets + 3, d.old_offsets + 4);
    d.old_offsets[0] = offset;
}

// Records the match so that symbol 258 can repeat it.
void match(rar_decoder &d, uint32_t offset, uint32_t length)
{
    d.last_offset = offset;
    d.last_length = length;
    rar_copy_match(d, offset, length);
}

// The offset of the symbols 271..298 from the offset code, its extra bits
// and, for the far slots, the low-offset code.
int long_offset(archive_read *a, rar_decoder &d, uint32_t *offset)
{
    const int slot = decode_symbol(a, d, d.offset_code);
    if (slot < 0)
        return slot;
    if (slot >= offset_symbols)
        return bad_data(a);
    // Offsets count from 1, so slot 0 means the byte just written.
    uint32_t value = offsets.base[slot] + 1;
    const int bits = offsets.bits[slot];
    // Slots 0 to 9 have at most 3 extra bits, all read directly. From slot 10 on the lowest 4 bits
    // come from their own code.
    if (slot < 10) {
        if (!add_bits(a, d, bits, &value))
            return truncated(a);
        *offset = value;
        return AR_OK;
    }
    // Slot 10 and 11 have exactly 4 bits and so no high part. For slot 12 (base 64, 5 bits), a
    // high bit of 1 and a low value of 7 give 65 + 16 + 7 = 88.
    if (bits > 4) {
        uint32_t high = 0;
        if (!read_bits(a, d, bits - 4, &high))
            return truncated(a);
        value += high << 4;
    }
    // During a repeat run the last low value is used and no symbol is read.
    if (d.low_offset_repeats > 0) {
        --d.low_offset_repeats;
        value += d.low_offset;
    } else {
        const int low = decode_symbol(a, d, d.low_offset_code);
        if (low < 0)
            return low;
        if (low == 16) {
            d.low_offset_repeats = low_offset_repeat - 1;
            value += d.low_offset;
        } else {
            value += static_cast<uint32_t>(low);
            d.low_offset = static_cast<uint32_t>(low);
        }
    }
    *offset = value;
    return AR_OK;
}

// One LZSS symbol.
int expand_symbol(archive_read *a, rar_decoder &d)
{
    const int symbol = decode_symbol(a, d, d.main_code);
    if (symbol < 0)
        return symbol;
    if (symbol < 256) {
        rar_put_literal(d, static_cast<uint8_t>(symbol));
        return AR_OK;
    }
    if (symbol == 256) {
        // A 1 bit means new tables follow at once and the data goes on. Otherwise the data ends
        // here, and a second bit says whether what comes next begins with new tables.
        uint32_t new_table = 0;
        if (!read_bits(a, d, 1, &new_table))
            return truncated(a);
        if (new_table)
            return read_tables(a, d);
        uint32_t next_table = 0;
        if (!read_bits(a, d, 1, &next_table))
            return truncated(a);
        d.start_new_table = next_table != 0;
        return AR_EOF;
    }
    if (symbol == 257)
        return rar_parse_filter(a, d) ? AR_OK : bad_data(a);
    if (symbol == 258) {
        // Does nothing before the first match, when there is no length to repeat.
        if (d.last_length != 0)
            match(d, d.last_offset, d.last_length);
        return AR_OK;
    }
    if (symbol < 263) {
        const int index = symbol - 259;
        const uint32_t offset = d.old_offsets[index];
        // Moves the chosen offset to the front and keeps the others in order: with {10, 20, 30,
        // 40}, symbol 261 uses 30 and leaves {30, 10, 20, 40}.
        std::copy_backward(d.old_offsets, d.old_offsets + index, d.old_offsets + index + 1);
        d.old_offsets[0] = offset;
        const int slot = decode_symbol(a, d, d.length_code);
        if (slot < 0)
            return slot;
        if (slot >= length_symbols)
            return bad_data(a);
        uint32_t length = length_bases[slot] + 2u;
        if (!add_bits(a, d, length_bits[slot], &length))
            return truncated(a);
        match(d, offset, length);
        return AR_OK;
    }
    if (symbol < 271) {
        const int slot = symbol - 263;
        uint32_t offset = short_bases[slot] + 1u;
        if (!add_bits(a, d, short_bits[slot], &offset))
            return truncated(a);
        push_offset(d, offset);
        match(d, offset, 2);
        return AR_OK;
    }
    if (symbol >= main_symbols)
        return bad_data(a);
    const int slot = symbol - 271;
    // The length and its extra bits precede the offset in the stream, so they must be read first.
    uint32_t length = length_bases[slot] + 3u;
    if (!add_bits(a, d, length_bits[slot], &length))
        return truncated(a);
    uint32_t offset = 0;
    if (const int r = long_offset(a, d, &offset); r != AR_OK)
        return r;
    // Far matches are longer by 1 from offset 0x2000 and by 2 from 0x40000: symbol 271, of length
    // 3, then copies 5 bytes.
    if (offset > 0x1FFF) {
        ++length;
        if (offset > 0x3FFFF)
            ++length;
    }
    push_offset(d, offset);
    match(d, offset, length);
    return AR_OK;
}

// Appends n window bytes to the unpack buffer and advances copied. The caller makes sure that they
// have been written to the window.
int copy_to_unpack_buffer(archive_read *a, rar_decoder &d, size_t n)
{
    if (d.unpack_buffer == nullptr) {
        d.unpack_buffer.reset(new (std::nothrow) unsigned char[rar_unpack_buffer_size]);
        if (d.unpack_buffer == nullptr) {
            archive_set_error(a, ENOMEM, "Unable to allocate memory for uncompressed data");
            return AR_FATAL;
        }
    }
    if (n > rar_unpack_buffer_size - d.unpack_fill || n > d.window_size)
        return bad_data(a);
    const size_t at = static_cast<size_t>(d.copied) & d.window_mask;
    // The range may wrap around the window's end; the second memcpy takes the remainder from its
    // beginning, or nothing.
    const size_t first = std::min(n, size_t{d.window_size} - at);
    std::memcpy(d.unpack_buffer.get() + d.unpack_fill, d.window.get() + at, first);
    std::memcpy(d.unpack_buffer.get() + d.unpack_fill + first, d.window.get(), n - first);
    d.unpack_fill += n;
    d.copied += static_cast<int64_t>(n);
    return AR_OK;
}

// All output passes through here once and in order, which the running CRC and the file offset
// depend on. The caller gets a pointer into the decoder's own memory, so the bytes have to be used
// before the next read.
int hand_out(rar_reader_state *rar, const unsigned char *p, size_t n, const void **block, size_t *size,
             int64_t *offset)
{
    *block = p;
    *size = n;
    *offset = rar->offset;
    rar->offset += static_cast<int64_t>(n);
    rar->crc = checksum_crc32(rar->crc, p, n);
    return AR_OK;
}

int hand_out_unpack_buffer(rar_reader_state *rar, rar_decoder &d, const void **block, size_t *size, int64_t *offset)
{
    const size_t n = d.unpack_fill;
    // Only the count is cleared; the bytes stay in place until a later read refills the buffer.
    d.unpack_fill = 0;
    return hand_out(rar, d.unpack_buffer.get(), n, block, size, offset);
}

int read_loop(archive_read *a, rar_reader_state *rar, rar_decoder &d, const void **block, size_t *size,
              int64_t *offset)
{
    const int64_t limit = rar->unpacked_size;
    for (;;) {
        if (d.filtered_size > 0) {
            // Bytes copied before the filtered block come first in the output. filtered_size is
            // still set, so the next call returns the block itself.
            if (d.unpack_fill > 0)
                return hand_out_unpack_buffer(rar, d, block, size, offset);
            const size_t n = d.filtered_size;
            d.filtered_size = 0;
            return hand_out(rar, d.filtered, n, block, size, offset);
        }
        // The entry ends at its unpacked size, or earlier once the data has ended and every
        // expanded byte is copied. What the unpack buffer still holds is returned first, and the
        // CRC is compared on the call after that.
        if (d.window != nullptr && (d.copied >= limit || (d.data_ended && d.copied == d.position))) {
            if (d.unpack_fill > 0)
                return hand_out_unpack_buffer(rar, d, block, size, offset);
            *offset = rar->offset;
            rar->end_of_entry = true;
            if (rar->crc_checked && rar->crc != rar->file_crc)
                return rar_fail(a, "File CRC error", AR_FAILED);
            return AR_EOF;
        }
        if (d.next_filter_start < d.copied)
            return bad_data(a);  // a filter inside a filtered block
        if (d.window != nullptr) {
            // Copying must stop at the next filter's start, as the bytes behind it are only valid
            // output after filtering.
            const int64_t copy_end = std::min({d.position, d.next_filter_start, limit});
            if (d.copied < copy_end) {
                const size_t n = static_cast<size_t>(
                    std::min<int64_t>(copy_end - d.copied, static_cast<int64_t>(rar_unpack_buffer_size - d.unpack_fill)));
                if (const int r = copy_to_unpack_buffer(a, d, n); r != AR_OK)
                    return r;
                // Blocks are returned when the buffer is full; a smaller one goes out only before
                // filtered data or at the end.
                if (d.unpack_fill == rar_unpack_buffer_size)
                    return hand_out_unpack_buffer(rar, d, block, size, offset);
                continue;
            }
            if (d.copied == d.next_filter_start) {
                if (const int r = rar_run_filters(a, rar, d); r != AR_OK)
                    return r;
                continue;
            }
        }
        // The first read-ahead tells an entry without any input data from one that ends too early
        // later on.
        if (!d.input_started) {
            ar_ssize_t avail = 0;
            if (rar_read_ahead(a, &avail) == nullptr)
                return rar_fail(a, "Truncated RAR file data", AR_FATAL);
            d.input_started = true;
            fill_bits(a, d);
        }
        if (d.start_new_table || d.window == nullptr) {
            if (const int r = read_tables(a, d); r != AR_OK)
                return r;
            continue;
        }
        int64_t end = std::min(d.next_filter_start, limit);
        // All expanded bytes have been copied at this point. With a window of 8192 the expansion
        // may add 7905 bytes, and a last match of up to 287 bytes still ends within the window.
        if (d.window_size > longest_match)
            end = std::min(end, d.position + d.window_size - longest_match);
        const int64_t before = d.position;
        const int r = rar_expand_to(a, d, end, true);
        // Not the end of the read: the loop goes round again to copy what was expanded before the
        // marker.
        if (r == AR_EOF) {
            d.data_ended = true;
            continue;
        }
        if (r != AR_OK)
            return r;
        // Without progress, a filter to run or new tables to read, the loop would never end, so
        // this is reported as an error.
        if (d.position == before && d.position != d.next_filter_start && !d.start_new_table)
            return rar_fail(a, "Internal error extracting RAR file", AR_FAILED);
    }
}

}  // namespace

rar_decoder::rar_decoder() = default;
rar_decoder::~rar_decoder() = default;

// Returns the decoder to its starting state. The window is freed because its size depends on the
// unpacked size; the unpack buffer and the filter work memory are kept for reuse, and unpack_fill
// = 0 makes the old contents unreachable.
void rar_decoder::reset()
{
    input = rar_bit_reader{};
    input_started = false;
    window.reset();
    window_size = window_mask = 0;
    position = copied = 0;
    data_ended = failed = false;
    main_code = offset_code = low_offset_code = length_code = rar_huffman{};
    std::fill(std::begin(lengths), std::end(lengths), 0);
    std::fill(std::begin(old_offsets), std::end(old_offsets), 0);
    last_offset = last_length = low_offset = 0;
    low_offset_repeats = 0;
    // Tables must be read before the first symbol, since the codes above were emptied.
    start_new_table = true;
    ppmd_block = false;
    ppmd.reset();
    unpack_fill = 0;
    programs.clear();
    pending.clear();
    last_program = 0;
    next_filter_start = rar_no_filter;
    filtered = nullptr;
    filtered_size = 0;
}

// Makes n bits available, refilling only when too few are held. False means that the input could
// not supply them, and nothing is consumed.
bool rar_bits_need(archive_read *a, rar_decoder &d, int n)
{
    if (d.input.count < n)
        fill_bits(a, d);
    return d.input.count >= n;
}

// rar_bits_need must have succeeded for the same n, otherwise the shift count becomes negative.
// The mask is built in 64 bits because shifting a 32-bit 1 by 32 is undefined.
uint32_t rar_bits_take(rar_decoder &d, int n)
{
    rar_bit_reader &in = d.input;
    const uint32_t v = static_cast<uint32_t>(in.bits >> (in.count - n)) & static_cast<uint32_t>((uint64_t{1} << n) - 1);
    in.count -= n;
    return v;
}

void rar_put_literal(rar_decoder &d, uint8_t byte)
{
    d.window[static_cast<size_t>(d.position) & d.window_mask] = byte;
    ++d.position;
}

// Copies length bytes from offset bytes back and advances position. The window must have been
// allocated.
void rar_copy_match(rar_decoder &d, uint32_t offset, uint32_t length)
{
    const size_t mask = d.window_mask;
    size_t to = static_cast<size_t>(d.position) & mask;
    size_t from = (static_cast<size_t>(d.position) - offset) & mask;
    unsigned char *w = d.window.get();
    // memcpy is used only if neither range wraps and the two do not overlap. An overlapping match
    // has to see its own output: offset 1 and length 5 repeat the last byte five times, which
    // needs the byte loop.
    if (to + length <= mask + 1 && from + length <= mask + 1 && (from + length <= to || to + length <= from)) {
        std::memcpy(w + to, w + from, length);
    } else {
        for (uint32_t i = 0; i < length; ++i) {
            w[to] = w[from];
            to = (to + 1) & mask;
            from = (from + 1) & mask;
        }
    }
    d.position += length;
}

// Expands until position reaches end. It can stop beyond it, because a match is written whole.
// With stop_at_filter it also stops at the next filter's start, tested again after each symbol, as
// a symbol may define a filter that starts before end.
int rar_expand_to(archive_read *a, rar_decoder &d, int64_t end, bool stop_at_filter)
{
    while (d.position < end && !(stop_at_filter && d.position >= d.next_filter_start)) {
        if (d.data_ended)
            return AR_EOF;
        if (d.start_new_table) {
            if (const int r = read_tables(a, d); r != AR_OK)
                return r;
            continue;
        }
        const int r = d.ppmd_block ? rar_ppmd_step(a, d) : expand_symbol(a, d);
        if (r != AR_OK)
            return r;
    }
    return AR_OK;
}

int rar_read_data_compressed(archive_read *a, const void **block, size_t *size, int64_t *offset)
{
    rar_reader_state *rar = rar_state_of(a);
    rar_decoder &d = rar->decoder;
    // After a failure the window and the codes cannot be relied on, so further reads fail until
    // reset() clears the flag.
    if (d.failed)
        return rar_fail(a, "Bad RAR file data", AR_FAILED);
    d.ppmd_restarts = 0;
    int r = read_loop(a, rar, d, block, size, offset);
    // Runs after success and failure alike, so the archive's position and bytes_remaining match
    // the bytes taken into the bit buffer. A failed discard turns a good result or the end of the
    // entry into a fatal error, but does not replace an earlier failure.
    if (!sync_input(a, d) && r >= AR_WARN)
        r = AR_FATAL;
    if (r != AR_OK && r != AR_WARN && r != AR_EOF) {
        // The next file starts from clean tables.
        d.ppmd.reset();
        d.start_new_table = true;
        d.failed = true;
    }
    return r;
}
