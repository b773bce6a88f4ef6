// The RAR5 LZ decoder: compressed blocks with their Huffman tables, the
// sliding window with four repeat distances, and the queue of filters run
// on the window before its bytes are handed out.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "formats/rar5_read.h"
#include "read/read_handle.h"

namespace {

constexpr uint32_t bit_length_symbols = 20;
// Symbols 0 to 255 are literal bytes, 256 reads a filter, 257 repeats the last match, 258 to 261
// pick one of the four recent distances, and 262 to 305 carry the 44 length slots of new matches.
// decode_symbols splits them in this order.
constexpr uint32_t literal_symbols = 306;
constexpr uint32_t distance_symbols = 64;
constexpr uint32_t low_distance_symbols = 16;
constexpr uint32_t length_symbols = 44;
// 306 + 64 + 16 + 44 = 430 code lengths, read as one run because a repeat may cross from one table
// into the next.
constexpr uint32_t table_lengths = literal_symbols + distance_symbols + low_distance_symbols + length_symbols;
constexpr uint64_t max_distance = 0x7FFFFFFE;

// The low bits of the same flag byte are numbers: bits 0 to 2 give the used bits of the block's
// last byte less one, bits 3 to 5 the width of the size field less one.
enum block_flag : uint8_t { block_last = 0x40, block_tables = 0x80 };

constexpr auto fail = rar5_fail;

// The number goes only into the message, where it tells apart the places that ran out of bits.
int premature_end(archive_read *a, int which)
{
    return fail(a, AR_ERRNO_PROGRAMMER, AR_FATAL, "Premature end of stream during extraction of data (#%d)", which);
}

// ---- bits, most significant first ----

bool in_block(const rar5_reader_state *s) { return s->byte_pos < s->block_len; }

// Keeps bit_pos within 0 to 7 by carrying whole bytes into byte_pos: at bit 6, skipping 5 gives
// 11, so one byte on and bit 3.
void skip_bits(rar5_reader_state *s, uint32_t n)
{
    s->bit_pos += n;
    s->byte_pos += s->bit_pos / 8;
    s->bit_pos %= 8;
}

// The next 16 bits (the block keeps readable bytes past its end).
uint32_t peek16(const rar5_reader_state *s)
{
    // Sixteen bits that start at bit 7 end in the third byte, so three bytes are loaded; the shift
    // pushes the used bits above bit 23 and the mask drops them.
    const unsigned char *b = s->block + s->byte_pos;
    const uint32_t v = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
    return ((v << s->bit_pos) >> 8) & 0xFFFF;
}

// As peek16, but 32 bits at an offset of up to 7 reach into a fifth byte, which needs the 64-bit
// accumulator. The cast to 32 bits drops the bits already used.
uint32_t peek32(const rar5_reader_state *s)
{
    const unsigned char *b = s->block + s->byte_pos;
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i)
        v = (v << 8) | b[i];
    return static_cast<uint32_t>((v << s->bit_pos) >> 8);
}

// n bits (at most 16); false past the block.
bool read_bits(rar5_reader_state *s, uint32_t n, uint32_t *value)
{
    // Only the start of the read is tested. A read that begins in the last byte may run on into
    // the padding, and the next read is then the one that fails.
    if (!in_block(s))
        return false;
    *value = n == 0 ? 0 : peek16(s) >> (16 - n);
    skip_bits(s, n);
    return true;
}

// Like read_bits, for up to 32 bits. Zero is handled apart because shifting a 32-bit value by 32
// is undefined.
bool read_bits32(rar5_reader_state *s, uint32_t n, uint32_t *value)
{
    if (!in_block(s))
        return false;
    *value = n == 0 ? 0 : peek32(s) >> (32 - n);
    skip_bits(s, n);
    return true;
}

// Takes the next Huffman symbol. Codes of up to fast_bits bits come from one table lookup; longer
// ones are found by comparing the left-aligned input with the limit of each length, as laid out by
// rar5_build_table.
bool decode_symbol(rar5_reader_state *s, const rar5_decode_table &t, uint32_t *symbol)
{
    if (!in_block(s))
        return false;
    // Codes have at most 15 bits, so the lowest of the 16 peeked bits is cleared before comparing.
    const uint32_t f = peek16(s) & 0xFFFE;
    // The limits never fall as the length grows, so a value below this one belongs to a code of at
    // most fast_bits bits.
    if (f < t.limit[t.fast_bits]) {
        const uint32_t q = f >> (16 - t.fast_bits);
        skip_bits(s, t.fast_length[q]);
        *symbol = t.fast_symbol[q];
        return true;
    }
    // When none of the lengths up to 14 matches, the code is taken as 15 bits long.
    uint32_t length = 15;
    for (uint32_t l = t.fast_bits + 1; l < 15; ++l) {
        if (f < t.limit[l]) {
            length = l;
            break;
        }
    }
    skip_bits(s, length);
    // first_index is where this length's symbols start in sorted_symbols; the shifted difference
    // says which code of that length was read.
    uint32_t index = t.first_index[length] + ((f - t.limit[length - 1]) >> (16 - length));
    // A code set may leave bit patterns unassigned, and a table without codes has all limits at
    // zero. Such input can give an index past the table, which is turned into entry 0.
    if (index >= t.size)
        index = 0;
    *symbol = t.sorted_symbols[index];
    return true;
}

// ---- Huffman tables ----

int read_tables(archive_read *a, rar5_reader_state *s)
{
    // The tables are stored in two stages: twenty 4-bit lengths build a small code, and that code
    // then spells out the 430 lengths of the four real tables.
    uint8_t bit_lengths[bit_length_symbols] = {};
    for (uint32_t i = 0; i < bit_length_symbols;) {
        uint32_t value = 0, zeros = 0;
        if (!in_block(s) || !read_bits(s, 4, &value))
            return fail(a, AR_ERRNO_FILE_FORMAT, AR_FAILED, "Truncated data in huffman tables");
        // The value 15 is an escape. A zero after it means a real length of 15; another number z
        // means z + 2 zero lengths, so 15 then 3 gives five zeros.
        if (value != 15) {
            bit_lengths[i++] = static_cast<uint8_t>(value);
            continue;
        }
        if (!read_bits(s, 4, &zeros))
            return fail(a, AR_ERRNO_FILE_FORMAT, AR_FAILED, "Truncated data in huffman tables");
        if (zeros == 0) {
            bit_lengths[i++] = 15;
            continue;
        }
        // The run is cut at the end of the array, whatever count the input gives.
        for (uint32_t k = 0; k < zeros + 2 && i < bit_length_symbols; ++k)
            bit_lengths[i++] = 0;
    }
    if (!rar5_build_table(&s->bit_length_table, bit_lengths, bit_length_symbols, 7))
        return fail(a, AR_ERRNO_FILE_FORMAT, AR_FAILED, "Decoding huffman tables failed");

    uint8_t lengths[table_lengths] = {};
    // Symbols 0 to 15 are lengths as they stand, 16 and 17 repeat the previous length, 18 and 19
    // write zeros.
    for (uint32_t i = 0; i < table_lengths;) {
        uint32_t symbol = 0;
        if (!decode_symbol(s, s->bit_length_table, &symbol))
            return premature_end(a, 2);
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        const bool short_run = symbol == 16 || symbol == 18;
        uint32_t extra = 0;
        if (!read_bits(s, short_run ? 3 : 7, &extra))
            return premature_end(a, 2);
        // Short runs take 3 extra bits and cover 3 to 10 entries, long ones take 7 bits and cover
        // 11 to 138.
        const uint32_t count = (short_run ? 3 : 11) + extra;
        uint8_t value = 0;
        if (symbol < 18) {
            // A repeat needs a length before it, so it cannot be the first symbol.
            if (i == 0)
                return fail(a, AR_ERRNO_FILE_FORMAT, AR_FAILED, "Unexpected error when decoding huffman tables");
            value = lengths[i - 1];
        }
        for (uint32_t k = 0; k < count && i < table_lengths; ++k)
            lengths[i++] = value;
    }
    // The rows stand in the order in which the lengths follow each other in the stream, since
    // `from` moves on by each row's size.
    const struct {
        rar5_decode_table *table;
        uint32_t size;
        uint32_t fast_bits;
        const char *failure;
    } tables[] = {
        {&s->literal_table, literal_symbols, 10, "Failed to create literal table"},
        {&s->distance_table, distance_symbols, 7, "Failed to create distance table"},
        {&s->low_distance_table, low_distance_symbols, 7, "Failed to create lower bits of distances table"},
        {&s->length_table, length_symbols, 7, "Failed to create repeating distances table"},
    };
    const uint8_t *from = lengths;
    for (const auto &t : tables) {
        if (!rar5_build_table(t.table, from, t.size, t.fast_bits))
            return fail(a, AR_ERRNO_FILE_FORMAT, AR_FAILED, "%s", t.failure);
        from += t.size;
    }
    return AR_OK;
}

// ---- output ----

// Window bytes [from, to) of the current file, in one or two pieces.
int deliver(archive_read *a, rar5_reader_state *s, int64_t from, int64_t to)
{
    // Positions count from the start of the current file, while the window runs on across a solid
    // stream; file_base is the difference. The mask wraps correctly for window sizes that are
    // powers of two.
    const size_t start = static_cast<size_t>(static_cast<uint64_t>(from + s->file_base) & s->window_mask);
    const size_t n = static_cast<size_t>(to - from);
    // With a window of 0x20000 and a start of 0x1F000, 0x3000 bytes split into 0x1000 at the end
    // of the window and 0x2000 from its beginning. The second piece's file offset moves on by the
    // first one's size.
    const size_t first = std::min(n, s->window_size - start);
    int r = rar5_fill_slot(a, s, s->window.get() + start, first, from);
    if (r == AR_OK && first < n)
        r = rar5_fill_slot(a, s, s->window.get(), n - first, from + static_cast<int64_t>(first));
    return r;
}

// Hands out one filtered block. The result goes to a buffer of its own and the slot is filled from
// there, not from the window.
int run_filter(archive_read *a, rar5_reader_state *s, const rar5_filter &f)
{
    // The slots are emptied before anything else because an earlier filter's slot may point into
    // the buffer that `filtered` gives up below.
    s->slots[0] = s->slots[1] = rar5_ready_slot{};
    // rar5_decompress has already delivered the plain bytes before the block, so the block has to
    // start exactly at the delivery position.
    if (f.block_start != s->delivered_pos)
        return fail(a, AR_ERRNO_FILE_FORMAT, AR_FAILED, "Invalid filter encountered");
    auto *buffer = static_cast<unsigned char *>(std::malloc(f.block_length));
    if (buffer == nullptr)
        return fail(a, ENOMEM, AR_FATAL, "Can't allocate memory for filter data");
    s->filtered.reset(buffer);
    if (!rar5_apply_filter(f, s->window.get(), s->window_mask, s->file_base, buffer))
        return fail(a, AR_ERRNO_FILE_FORMAT, AR_FAILED, "Unsupported filter type: 0x%x", f.type);
    const int r = rar5_fill_slot(a, s, buffer, f.block_length, s->delivered_pos);
    if (r != AR_OK)
        return r;
    s->delivered_pos += f.block_length;
    return AR_OK;
}

// ---- symbols ----

int exceeds_size(archive_read *a, const rar5_reader_state *s)
{
    return fail(a, AR_ERRNO_FILE_FORMAT, rar5_decode_failure(*s), "Uncompressed data exceeds declared size");
}

// Appends `length` bytes taken from `distance` bytes back. Callers have already updated
// recent_dist and last_match_len.
int copy_match(archive_read *a, rar5_reader_state *s, uint32_t length, uint64_t distance)
{
    if (s->window == nullptr)
        return fail(a, AR_ERRNO_FILE_FORMAT, AR_FATAL, "Invalid window size declaration in this file");
    // Comparing the room left with the length avoids adding to decoded_pos, which might overflow.
    if (s->decoded_pos > s->unpacked_size || s->unpacked_size - s->decoded_pos < length)
        return exceeds_size(a, s);
    unsigned char *window = s->window.get();
    const uint64_t at = static_cast<uint64_t>(s->decoded_pos + s->file_base);
    // Bytes are copied one by one because source and target may overlap: distance 1 and length 5
    // repeat the last byte five times. The mask keeps both indexes inside the window even when the
    // distance reaches back before the first byte.
    for (uint32_t i = 0; i < length; ++i)
        window[(at + i) & s->window_mask] = window[(at + i - distance) & s->window_mask];
    s->decoded_pos += length;
    return AR_OK;
}

// A match length from its slot; false past the block.
bool length_from_slot(rar5_reader_state *s, uint32_t slot, uint32_t *length)
{
    // Slots 0 to 7 are the lengths 2 to 9 without extra bits.
    if (slot < 8) {
        *length = slot + 2;
        return true;
    }
    // Slot 72 would need 17 extra bits, one more than read_bits can deliver.
    if (slot >= 72)
        return false;
    // Four slots share each bit count. Slot 8 has 1 extra bit and gives 10 or 11; slot 43 has 9
    // and gives 3586 to 4097.
    const uint32_t bits = slot / 4 - 1;
    uint32_t extra = 0;
    if (!read_bits(s, bits, &extra))
        return false;
    *length = ((4 | (slot & 3)) << bits) + 2 + extra;
    return true;
}

// Parses a filter description out of the symbol stream and queues it. It runs later, from
// rar5_decompress, once its whole block has been decoded.
int read_filter(archive_read *a, rar5_reader_state *s)
{
    // A number is a 2-bit byte count less one, then the bytes with the lowest first: count 1 with
    // 0x34, 0x12 is 0x1234.
    auto number = [s](uint32_t *value) {
        uint32_t count = 0;
        if (!read_bits(s, 2, &count))
            return false;
        *value = 0;
        for (uint32_t i = 0; i <= count; ++i) {
            uint32_t byte = 0;
            if (!read_bits(s, 8, &byte))
                return false;
            *value |= byte << (8 * i);
        }
        return true;
    };
    uint32_t start = 0, length = 0, type = 0;
    if (!number(&start) || !number(&length) || !read_bits(s, 3, &type))
        return premature_end(a, 2);
    // The start is relative to the next byte to be decoded, so a filter never begins in data
    // already written.
    const int64_t block_start = s->decoded_pos + start;
    // Blocks must not overlap the previous one, which also keeps the queue sorted by start. One
    // longer than half the window might never be complete, because decode_symbols stops once it is
    // more than that far ahead of delivery.
    if (length < 4 || length > rar5_max_filter_length ||
        (s->prev_filter_length != 0 && block_start < s->prev_filter_start + s->prev_filter_length) ||
        (s->window_size > 0 && s->window_size / 2 < length))
        return fail(a, AR_ERRNO_FILE_FORMAT, AR_FAILED, "Invalid filter encountered");
    if (s->filter_count == rar5_filter_capacity)
        return fail(a, ENOMEM, AR_FATAL, "Can't allocate memory for a filter descriptor");
    rar5_filter f;
    f.type = static_cast<uint8_t>(type);
    f.block_start = block_start;
    f.block_length = length;
    if (type == rar5_filter_delta) {
        uint32_t channels = 0;
        if (!read_bits(s, 5, &channels))
            return premature_end(a, 2);
        // The five bits hold the channel count less one, so it ranges from 1 to 32.
        f.channels = channels + 1;
    }
    // The queue is a ring: new entries go behind the last one, and rar5_decompress takes them from
    // filter_head.
    s->filters[(s->filter_head + s->filter_count) % rar5_filter_capacity] = f;
    ++s->filter_count;
    s->prev_filter_start = f.block_start;
    s->prev_filter_length = f.block_length;
    return AR_OK;
}

// A match with a new distance, its length slot already decoded.
int new_match(archive_read *a, rar5_reader_state *s, uint32_t length_slot)
{
    // The failure status depends on the reader's state, so it is fetched once and used for the
    // decoding errors below.
    const int status = rar5_decode_failure(*s);
    uint32_t length = 0, slot = 0;
    if (!length_from_slot(s, length_slot, &length))
        return fail(a, AR_ERRNO_PROGRAMMER, status, "Failed to decode the code length");
    if (!decode_symbol(s, s->distance_table, &slot))
        return fail(a, AR_ERRNO_PROGRAMMER, status, "Failed to decode the distance slot");
    // Slots 0 to 3 are the distances 1 to 4.
    uint64_t distance = slot + 1;
    if (slot >= 4) {
        // Two slots share each bit count. Slot 4 has 1 extra bit and gives 5 or 6; slot 9 has 3
        // and gives 25 to 32.
        const uint32_t bits = slot / 2 - 1;
        distance = (uint64_t{2 | (slot & 1)} << bits) + 1;
        uint32_t extra = 0;
        if (slot < 10) {
            if (!read_bits(s, bits, &extra))
                return premature_end(a, 2);
            distance += extra;
        } else {
            // From slot 10 on the lowest four bits have a Huffman table of their own and only the
            // bits above them are read raw. Slot 10 has no raw bits and gives 33 to 48; slot 63
            // has 26, too many for read_bits.
            if (bits > 4) {
                if (!read_bits32(s, bits - 4, &extra))
                    return premature_end(a, 1);
                distance += uint64_t{extra} << 4;
            }
            uint32_t low = 0;
            if (!decode_symbol(s, s->low_distance_table, &low))
                return fail(a, AR_ERRNO_PROGRAMMER, status, "Failed to decode the distance slot");
            distance += low;
            // The largest slots can reach past 32 bits. This limit also makes the cast into
            // recent_dist lossless.
            if (distance >= max_distance)
                return fail(a, AR_ERRNO_FILE_FORMAT, status, "Distance pointer overflow");
        }
    }
    // Far matches are coded shorter than they are: a coded length of 5 at distance 0x3000 copies 7
    // bytes. The adjusted length is what last_match_len keeps for symbol 257.
    length += (distance > 0x100) + (distance > 0x2000) + (distance > 0x40000);
    // Shifted from the oldest end, as the other order would overwrite entries before they are
    // moved.
    s->recent_dist[3] = s->recent_dist[2];
    s->recent_dist[2] = s->recent_dist[1];
    s->recent_dist[1] = s->recent_dist[0];
    s->recent_dist[0] = static_cast<uint32_t>(distance);
    s->last_match_len = length;
    return copy_match(a, s, length, distance);
}

// Uses an earlier distance again and moves it to the front: {A, B, C, D} with k = 2 becomes {C, A,
// B, D}. Its length has its own table and gets no addition for far distances.
int repeat_match(archive_read *a, rar5_reader_state *s, uint32_t k)
{
    const uint32_t distance = s->recent_dist[k];
    for (uint32_t i = k; i > 0; --i)
        s->recent_dist[i] = s->recent_dist[i - 1];
    s->recent_dist[0] = distance;
    uint32_t slot = 0, length = 0;
    if (!decode_symbol(s, s->length_table, &slot) || !length_from_slot(s, slot, &length))
        return premature_end(a, 2);
    s->last_match_len = length;
    return copy_match(a, s, length, distance);
}

// Decodes until the block ends, an error occurs, or output is more than half a window ahead of
// delivery. In the last case need_block_header stays clear, and the next call goes on at the same
// bit.
int decode_symbols(archive_read *a, rar5_reader_state *s)
{
    const int64_t ahead_limit = static_cast<int64_t>(s->window_size / 2);
    unsigned char *window = s->window.get();
    for (;;) {
        // Stopping here leaves room in the window, so that undelivered bytes are not overwritten
        // by newer ones.
        if (s->decoded_pos - s->delivered_pos > ahead_limit)
            return AR_OK;
        // The last byte may be used in part: low flag bits of 4 mean five used bits, so the block
        // is over at bit 5.
        if (s->byte_pos >= s->block_len ||
            (s->byte_pos + 1 == s->block_len && s->bit_pos >= (s->block_flags & 7u) + 1)) {
            s->need_block_header = true;
            if (s->block_flags & block_last)
                s->last_block_done = true;
            return AR_OK;
        }
        uint32_t symbol = 0;
        if (!decode_symbol(s, s->literal_table, &symbol))
            return AR_EOF;
        int r = AR_OK;
        if (symbol < 256) {
            if (s->decoded_pos >= s->unpacked_size)
                return exceeds_size(a, s);
            window[static_cast<uint64_t>(s->decoded_pos + s->file_base) & s->window_mask] =
                static_cast<unsigned char>(symbol);
            ++s->decoded_pos;
        } else if (symbol == 256) {
            r = read_filter(a, s);
        } else if (symbol == 257) {
            // Before the first match the length is zero, and the symbol then does nothing.
            if (s->last_match_len != 0)
                r = copy_match(a, s, s->last_match_len, s->recent_dist[0]);
        } else if (symbol < 262) {
            r = repeat_match(a, s, symbol - 258);
        } else {
            r = new_match(a, s, symbol - 262);
        }
        if (r != AR_OK)
            return r;
    }
}

// Points the block at `size` bytes of the input, with readable bytes past
// its end; near the end of the input they are copied with zero padding.
int map_block(archive_read *a, rar5_reader_state *s, size_t size)
{
    // peek32 may start in the block's last byte and read four bytes beyond it, so the padding has
    // to cover at least that much.
    constexpr size_t padding = 8;
    // The block is used in place in the input buffer. It must therefore not be discarded until its
    // last symbol is decoded, which process_block sees to.
    s->block = static_cast<const unsigned char *>(__archive_read_peek(a, size + padding, nullptr));
    if (s->block != nullptr)
        return AR_OK;
    const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, size, nullptr));
    if (p == nullptr)
        return AR_EOF;
    // calloc makes the padding zero, and merge_buffer owns the copy for as long as the block is in
    // use.
    auto *copy = static_cast<unsigned char *>(std::calloc(size + padding, 1));
    if (copy == nullptr)
        return fail(a, ENOMEM, AR_FATAL, "Can't allocate memory for a merge block buffer");
    std::memcpy(copy, p, size);
    s->merge_buffer.reset(copy);
    s->block = copy;
    return AR_OK;
}

// Moves to the next volume of a file whose data continues there.
int next_volume(archive_read *a, rar5_reader_state *s)
{
    // The flag is set only while the volume changes and is cleared on failure as well.
    s->crossing_volume = true;
    int r = rar5_advance_volume(a, s);
    s->crossing_volume = false;
    // Running out of volumes in the middle of a file is an error here, not a normal end.
    if (r == AR_EOF)
        r = fail(a, AR_ERRNO_FILE_FORMAT, AR_FATAL,
                 "Truncated RAR5 archive: file continues in a subsequent volume that is not available");
    return r;
}

// Bytes [from, to) of a block header, consumed; the header may be cut by
// the end of this volume's part of the data.
int read_block_header(archive_read *a, rar5_reader_state *s, unsigned char *header, size_t from, size_t to)
{
    while (from < to) {
        // A header may be split between volumes, so when this part's data is used up the loop
        // carries on in the next one with the bytes it already has.
        if (s->packed_left == 0) {
            if (!s->volume || !s->continues_in_next)
                return fail(a, AR_ERRNO_FILE_FORMAT, AR_FATAL, "Block header size exceeds remaining file data");
            const int r = next_volume(a, s);
            if (r != AR_OK)
                return r;
            continue;
        }
        const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(to - from), s->packed_left));
        const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, n, nullptr));
        if (p == nullptr)
            return AR_EOF;
        std::memcpy(header + from, p, n);
        if (__archive_read_discard(a, static_cast<int64_t>(n)) < 0)
            return AR_FATAL;
        s->packed_left -= static_cast<int64_t>(n);
        from += n;
    }
    return AR_OK;
}

int start_block(archive_read *a, rar5_reader_state *s)
{
    // One flag byte, one checksum byte and up to three size bytes. The first two are read alone
    // because the flags give the width of the rest.
    unsigned char header[2 + 3];
    int r = read_block_header(a, s, header, 0, 2);
    if (r != AR_OK)
        return r;
    const uint8_t flags = header[0];
    // Flags of 0xC8 have 1 in bits 3 to 5, so two size bytes follow.
    const uint32_t width = ((flags >> 3) & 7) + 1;
    if (width > 3)
        return fail(a, AR_ERRNO_FILE_FORMAT, AR_FAILED, "Unsupported block header size (was %d, max is 2)",
                    static_cast<int>(width - 1));
    r = read_block_header(a, s, header, 2, 2 + width);
    if (r != AR_OK)
        return r;
    // The checksum is 0x5A XORed with the flags and the size bytes: flags 0xC0 and size 0x10 give
    // 0x8A.
    uint8_t checksum = 0x5A ^ flags;
    size_t block_size = 0;
    for (uint32_t i = 0; i < width; ++i) {
        checksum ^= header[2 + i];
        block_size |= size_t{header[2 + i]} << (8 * i);
    }
    if (checksum != header[1])
        return fail(a, AR_ERRNO_FILE_FORMAT, AR_FAILED, "Block checksum error: got 0x%x, expected 0x%x",
                    static_cast<unsigned>(header[1]), static_cast<unsigned>(checksum));
    s->block_flags = flags;
    // A block that goes on in the next volume is gathered by rar5_merge_block; one that fits is
    // mapped in place. block_merged tells process_block whether it still has to consume the input.
    if (static_cast<int64_t>(block_size) > s->packed_left) {
        r = rar5_merge_block(a, s, block_size, &s->block);
        s->block_merged = r == AR_OK;
    } else {
        s->crossing_volume = false;
        s->block_merged = false;
        r = map_block(a, s, block_size);
    }
    if (r != AR_OK)
        return r;
    // The position must be reset before read_tables, which reads from the start of this block.
    // Without the tables flag the tables of an earlier block stay in use.
    s->need_block_header = false;
    s->block_len = block_size;
    s->byte_pos = 0;
    s->bit_pos = 0;
    return (flags & block_tables) ? read_tables(a, s) : AR_OK;
}

// Does one step: changes volume between blocks if needed, starts a block if none is open, and
// decodes from it. AR_OK does not promise new output, so rar5_decompress calls it in a loop.
int process_block(archive_read *a, rar5_reader_state *s)
{
    if (s->need_block_header && (s->last_block_done || s->packed_left == 0)) {
        if (s->last_block_done || !s->volume || !s->continues_in_next)
            return AR_EOF;
        const int r = next_volume(a, s);
        if (r != AR_OK)
            return r;
    }
    if (s->need_block_header) {
        const int r = start_block(a, s);
        if (r != AR_OK)
            return r;
    }
    const int r = decode_symbols(a, s);
    if (r != AR_OK)
        return r;
    // need_block_header is set again when the block is used up. Only then may its bytes be
    // discarded, as s->block points into them until that moment.
    if (s->need_block_header && !s->block_merged) {
        if (__archive_read_discard(a, static_cast<int64_t>(s->block_len)) < 0)
            return AR_FATAL;
        s->packed_left -= static_cast<int64_t>(s->block_len);
    }
    s->crossing_volume = false;
    return AR_OK;
}

// Forgets the window, tables and positions of the stream before. rar5_decompress calls this for a
// file that does not continue a solid stream, then allocates the window.
void start_stream(rar5_reader_state *s)
{
    s->computed_crc = 0;
    s->window_mask = s->window_size > 0 ? s->window_size - 1 : 0;
    s->window.reset();
    s->filtered.reset();
    s->window_capacity = 0;
    s->slots[0] = s->slots[1] = rar5_ready_slot{};
    s->decoded_pos = s->delivered_pos = 0;
    for (rar5_decode_table *t : {&s->bit_length_table, &s->literal_table, &s->distance_table,
                                 &s->low_distance_table, &s->length_table})
        *t = rar5_decode_table{};
    // A new stream starts with no earlier match to repeat.
    std::fill(std::begin(s->recent_dist), std::end(s->recent_dist), 0);
    s->last_match_len = 0;
}

}  // namespace

// Builds a canonical Huffman table from code lengths. Lengths {1, 2, 2} give limits 0x8000 and
// 0x10000 and start indexes 0 and 1, so an input of 0xC000 has length 2 and index 1 + 1 = 2,
// symbol 2.
bool rar5_build_table(rar5_decode_table *table, const uint8_t *lengths, uint32_t size, uint32_t fast_bits)
{
    // Built in a local copy, so a refused set of lengths leaves the caller's table as it was.
    rar5_decode_table t;
    uint32_t count[16] = {};
    for (uint32_t i = 0; i < size; ++i)
        ++count[lengths[i] & 15];
    // Length 0 marks a symbol without a code; it must not take up code space.
    count[0] = 0;
    t.size = size;
    t.fast_bits = fast_bits;
    uint32_t upper = 0;
    for (uint32_t i = 1; i < 16; ++i) {
        upper += count[i];
        // The limit is the first value past this length's codes, left-aligned to 16 bits for
        // direct comparison with peeked input.
        t.limit[i] = upper << (16 - i);
        t.first_index[i] = t.first_index[i - 1] + count[i - 1];
        upper <<= 1;
    }
    // More codes than the bits can tell apart push the limit past 0x10000: three codes of length 1
    // give 0x18000. Limits never shrink, so testing the last one is enough. Sets with unused codes
    // are accepted.
    if (t.limit[15] > 0x10000)
        return false;
    uint32_t next[16];
    std::copy(std::begin(t.first_index), std::end(t.first_index), next);
    // Going through the symbols upwards keeps those of equal length in ascending order, as
    // canonical codes require.
    for (uint32_t symbol = 0; symbol < size; ++symbol) {
        const uint32_t length = lengths[symbol] & 15;
        if (length != 0)
            t.sorted_symbols[next[length]++] = static_cast<uint16_t>(symbol);
    }
    // f grows with q, so the length only has to move forward. It reaches 16 where no code covers
    // the prefix.
    uint32_t length = 1;
    for (uint32_t q = 0; q < (1u << fast_bits); ++q) {
        const uint32_t f = q << (16 - fast_bits);
        while (length < 16 && f >= t.limit[length])
            ++length;
        t.fast_length[q] = static_cast<uint8_t>(length);
        if (length < 16) {
            const uint32_t index = t.first_index[length] + ((f - t.limit[length - 1]) >> (16 - length));
            t.fast_symbol[q] = index < size ? t.sorted_symbols[index] : 0;
        }
    }
    *table = t;
    return true;
}

// Each call hands out at most one piece, either plain window bytes or one filtered block. With 100
// bytes delivered, 900 decoded and a filter on 300 to 700, three calls give 100 to 300, the
// filtered block, and 700 to 900.
int rar5_decompress(archive_read *a, rar5_reader_state *s)
{
    for (;;) {
        if (!s->decoder_ready) {
            // A solid file keeps the window and tables of the files before it, since its matches
            // may refer back to them.
            if (!s->file_solid || s->window == nullptr) {
                start_stream(s);
                if (s->window_size > 0) {
                    s->window.reset(static_cast<unsigned char *>(std::calloc(s->window_size, 1)));
                    if (s->window == nullptr)
                        return fail(a, ENOMEM, AR_FATAL, "No memory");
                    s->window_capacity = s->window_size;
                }
            }
            s->decoder_ready = true;
        }
        if (s->window_size == 0)
            return fail(a, AR_ERRNO_FILE_FORMAT, AR_FAILED, "Invalid window size declaration in this file");
        // Set when the queue has nothing more to give for now, so new data is needed. When clear,
        // decoded bytes may still be waiting and decoding is skipped.
        if (s->filters_flushed) {
            int r;
            while ((r = process_block(a, s)) == AR_OK && s->decoded_pos == s->delivered_pos) {
            }
            if (r == AR_RETRY)
                continue;
            if (r != AR_OK)
                return r;
        }
        // Cleared before the returns below, so the next call looks at the queue again before it
        // decodes more.
        s->filters_flushed = false;
        if (s->filter_count > 0) {
            const rar5_filter &f = s->filters[s->filter_head];
            // A filter needs its whole block, so it waits until the block's last byte is decoded.
            if (s->decoded_pos > f.block_start && s->decoded_pos >= f.block_start + f.block_length) {
                if (s->delivered_pos < f.block_start) {
                    const int r = deliver(a, s, s->delivered_pos, f.block_start);
                    s->delivered_pos = f.block_start;
                    return r;
                }
                const int r = run_filter(a, s, f);
                if (r != AR_OK && r != AR_RETRY)
                    return r;
                // The entry leaves the queue only after its filter has run, as `f` refers to it
                // until then.
                s->filter_head = (s->filter_head + 1) % rar5_filter_capacity;
                --s->filter_count;
                return AR_OK;
            }
        }
        s->filters_flushed = true;
        int64_t end = s->decoded_pos;
        // Plain bytes may be handed out only up to the next filter; those behind its start are
        // still unfiltered.
        if (s->filter_count > 0)
            end = std::min(end, s->filters[s->filter_head].block_start);
        // Nothing to hand out yet: with filters_flushed set, the next round decodes further.
        if (end == s->delivered_pos)
            continue;
        const int r = deliver(a, s, s->delivered_pos, end);
        s->delivered_pos = end;
        return r;
    }
}
