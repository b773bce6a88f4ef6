// Static-Huffman LZSS decoding of the lh5, lh6 and lh7 methods. Every step
// (a table length, a code, a match) first makes sure that all its bits are
// at hand, so the decoder can stop at the end of any piece of input and go
// on with the next one.
#include "formats/lha_read_lzh.h"

#include <cstring>
#include <new>

namespace {

// A power of two, so that window_mask can wrap an index, and twice the 65536 bytes that an lh7
// match can reach back.
constexpr size_t window_size = size_t{1} << 17;
constexpr size_t window_mask = window_size - 1;
constexpr int fast_bits = 10;
constexpr int max_code_length = 16;
// Three codes for runs of zero lengths, then one for each length from 1 to 16.
constexpr int pre_symbols = 19;
// 256 literal bytes, then 254 match lengths from 3 to 256.
constexpr int literal_symbols = 510;
// Bits one step may need at most: a position code and its 15 extra bits.
constexpr int max_step_bits = max_code_length + 15;

// Checks that the lengths form a complete code, then fills the count,
// order and fast tables.
bool build_table(lzh_huffman &t, int count)
{
    std::memset(t.counts, 0, sizeof t.counts);
    for (int i = 0; i < count; ++i)
        ++t.counts[t.lengths[i]];
    // Each code of length n takes 2^(16-n) of the 65536 possible 16-bit patterns. Only an exact
    // fill passes: lengths 1, 2, 2 give 32768 + 16384 + 16384. Thus no two codes overlap and
    // lookup() finds a symbol for whatever bits it meets.
    uint32_t weight = 0;
    for (int length = 1; length <= max_code_length; ++length)
        weight += uint32_t{t.counts[length]} << (max_code_length - length);
    if (weight != uint32_t{1} << max_code_length)
        return false;
    // A counting sort: symbols are ordered by length, then by value, which is the order in which
    // canonical codes are handed out. Symbols of length 0 have no code and are left out.
    uint16_t offsets[max_code_length + 2] = {};
    for (int length = 1; length <= max_code_length; ++length)
        offsets[length + 1] = static_cast<uint16_t>(offsets[length] + t.counts[length]);
    for (int symbol = 0; symbol < count; ++symbol) {
        if (t.lengths[symbol] != 0)
            t.sorted[offsets[t.lengths[symbol]]++] = static_cast<uint16_t>(symbol);
    }
    // An entry holds the symbol above a 4-bit length. As the length is at least 1, an entry of 0
    // is free to mean that the code is longer than fast_bits.
    std::memset(t.fast, 0, sizeof t.fast);
    uint32_t code = 0;
    int index = 0;
    for (int length = 1; length <= fast_bits; ++length) {
        for (int k = 0; k < t.counts[length]; ++k, ++index, ++code) {
            // A short code owns every index that starts with it: code 101 of length 3 fills 128
            // entries from 5 << 7 = 640 to 767.
            const uint32_t first = code << (fast_bits - length);
            const uint32_t span = uint32_t{1} << (fast_bits - length);
            const auto entry = static_cast<uint16_t>((t.sorted[index] << 4) | length);
            for (uint32_t e = 0; e < span; ++e)
                t.fast[first + e] = entry;
        }
        code <<= 1;
    }
    t.single = -1;
    return true;
}

// Leading one bits of a 10-bit value.
int leading_ones(uint32_t value)
{
    int n = 0;
    while (n < 10 && (value & (0x200u >> n)) != 0)
        ++n;
    return n;
}

}  // namespace

lzh_decoder::init_result lzh_decoder::init(const char method[3], int64_t out_limit)
{
    int dictionary_bits;
    if (method[0] != 'l' || method[1] != 'h')
        return init_result::unsupported;
    switch (method[2]) {
    case '5': dictionary_bits = 13; break;
    case '6': dictionary_bits = 15; break;
    case '7': dictionary_bits = 16; break;
    default: return init_result::unsupported;
    }
    try {
        window_.assign(window_size, 0);
    } catch (const std::bad_alloc &) {
        return init_result::no_memory;
    }
    const size_t dictionary = size_t{1} << dictionary_bits;
    // Output starts at index 0, so a match reaching back before the first byte wraps to the
    // window's end and must find spaces there. For lh5 these are the last 8192 bytes.
    std::memset(window_.data() + window_size - dictionary, ' ', dictionary);
    position_ = out_start_ = 0;
    produced_ = 0;
    out_limit_ = out_limit < 0 ? 0 : out_limit;
    // The count field must hold the largest position table: 14 symbols for lh5 fit 4 bits, 16 and
    // 17 for lh6 and lh7 need 5.
    position_count_bits_ = dictionary_bits == 13 ? 4 : 5;
    pre_.max_symbols = pre_symbols;
    literal_.max_symbols = literal_symbols;
    // This also bounds the distance: the highest code for lh5 is 13, with 12 extra bits, so a
    // match starts at most 8192 bytes back.
    position_table_.max_symbols = dictionary_bits + 1;
    state_ = state::block_start;
    block_remaining_ = 0;
    copy_length_ = 0;
    cache_ = 0;
    cache_bits_ = 0;
    return init_result::ok;
}

// Tops up the cache and tells whether it holds enough bits; it consumes none. While input lasts
// the cache ends with at least 57 bits, more than any step asks for, so a false result means that
// the input is used up.
bool lzh_decoder::have(int bits)
{
    // Unread bits are the low cache_bits_ bits of cache_. Consuming only lowers cache_bits_; the
    // old bits stay above until shifted out, which is why peek() must mask.
    while (cache_bits_ <= 56 && in_ < in_end_) {
        cache_ = (cache_ << 8) | *in_++;
        cache_bits_ += 8;
    }
    return cache_bits_ >= bits;
}

// The next `bits` bits (at most 32), zeros standing in for bits past the end.
uint32_t lzh_decoder::peek(int bits) const
{
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    if (cache_bits_ >= bits)
        return static_cast<uint32_t>((cache_ >> (cache_bits_ - bits)) & mask);
    return static_cast<uint32_t>((cache_ << (bits - cache_bits_)) & mask);
}

// A step lacks bits: wait for more input, or, after the last input, end
// there when no more than a byte's padding is left.
lzh_decoder::step lzh_decoder::out_of_input()
{
    // The state stays as it is, so the next call runs the same step again from its start. Callers
    // must therefore come here before they consume any bits.
    if (!last_)
        return step::suspend;
    state_ = cache_bits_ > 7 ? state::error : state::end;
    return step::suspend;
}

bool lzh_decoder::lookup(const lzh_huffman &t, int *symbol, int *length) const
{
    // A one-symbol table has a code of zero bits: the answer uses up no input, and the other
    // tables are not consulted.
    if (t.single >= 0) {
        *symbol = t.single;
        *length = 0;
        return true;
    }
    const uint32_t bits = peek(max_code_length);
    const uint16_t entry = t.fast[bits >> (max_code_length - fast_bits)];
    if (entry != 0) {
        *symbol = entry >> 4;
        *length = entry & 15;
        return true;
    }
    // Codes over 10 bits are found length by length: first is the lowest code of this length and
    // index counts the symbols with shorter codes. With codes 0, 10 and 11, the bits 11 fail at
    // length 1, then give code 3, first 2, index 1, thus sorted[2].
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= max_code_length; ++len) {
        code |= static_cast<int>((bits >> (max_code_length - len)) & 1);
        const int count = t.counts[len];
        if (code < first + count) {
            *symbol = t.sorted[index + code - first];
            *length = len;
            return true;
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return false;
}

// A table's count, or a count of 0 and the one symbol every lookup answers.
lzh_decoder::step lzh_decoder::read_count(lzh_huffman &t, int count_bits, state lengths_state)
{
    if (!have(count_bits))
        return out_of_input();
    const int count = static_cast<int>(peek(count_bits));
    if (count == 0) {
        // Both fields are peeked together, so that running dry between them consumes nothing. With
        // 9-bit fields, 000000000 001000001 makes 65 the only symbol.
        if (!have(2 * count_bits))
            return out_of_input();
        const int value = static_cast<int>(peek(2 * count_bits) & ((1u << count_bits) - 1));
        cache_bits_ -= 2 * count_bits;
        if (value >= t.max_symbols) {
            state_ = state::error;
            return step::suspend;
        }
        std::memset(t.lengths, 0, sizeof t.lengths);
        t.single = value;
        state_ = lengths_state;  // skipped at once: nothing to read
        table_fill_ = table_count_ = 0;
        return step::ok;
    }
    cache_bits_ -= count_bits;
    if (count > t.max_symbols) {
        state_ = state::error;
        return step::suspend;
    }
    // Runs of zero lengths are later skipped without being written, so the old table's lengths
    // must be cleared here.
    std::memset(t.lengths, 0, sizeof t.lengths);
    table_fill_ = 0;
    table_count_ = count;
    state_ = lengths_state;
    return step::ok;
}

// Finishes a table whose lengths are all read, then goes on to `next`.
lzh_decoder::step lzh_decoder::table_done(lzh_huffman &t, state next)
{
    if (t.single < 0 && !build_table(t, table_count_)) {
        state_ = state::error;
        return step::suspend;
    }
    state_ = next;
    return step::ok;
}

// One length of the pre-table or the position table: 3 bits, and for 7 one
// more for each following 1 bit up to a 0 bit.
lzh_decoder::step lzh_decoder::read_bit_length(lzh_huffman &t, state next)
{
    // 13 bits are the longest form: 3 bits, nine ones and the closing 0, for length 16. At the end
    // of the input a shorter one may still fit, so peek() pads with zeros and the real need is
    // checked below.
    if (!have(13) && !last_)
        return step::suspend;
    const uint32_t bits = peek(13);
    int length = static_cast<int>(bits >> 10);
    int used = 3;
    if (length == 7) {
        // The bits 111 110 give 7 + 2 = 9 and use 6 bits. Ten ones would mean a length of at least
        // 17, beyond max_code_length.
        const int ones = leading_ones(bits & 0x3FF);
        if (ones == 10) {
            state_ = state::error;
            return step::suspend;
        }
        length += ones;
        used += ones + 1;
    }
    if (used > cache_bits_)
        return out_of_input();
    cache_bits_ -= used;
    t.lengths[table_fill_++] = static_cast<uint8_t>(length);
    // After the third length of the pre-table comes a 2-bit skip count, even when the table has
    // just three entries; so this test must precede the one for a full table.
    if (&t == &pre_ && table_fill_ == 3) {
        state_ = state::pre_zeros;
        return step::ok;
    }
    return table_fill_ == table_count_ ? table_done(t, next) : step::ok;
}

// One code of the literal table's lengths, coded with the pre-table.
lzh_decoder::step lzh_decoder::read_literal_length()
{
    if (!have(max_code_length + 9) && !last_)
        return step::suspend;
    int code, length;
    if (!lookup(pre_, &code, &length)) {
        state_ = state::error;
        return step::suspend;
    }
    // Code 0 is one zero length, code 1 a run of 3 to 18, code 2 a run of 20 to 531, and a code
    // from 3 up is the length code - 2.
    const int extra = code == 1 ? 4 : code == 2 ? 9 : 0;
    if (length + extra > cache_bits_)
        return out_of_input();
    cache_bits_ -= length;
    int zeros = 0;
    if (code == 0)
        zeros = 1;
    else if (code == 1)
        zeros = 3 + static_cast<int>(peek(4));
    else if (code == 2)
        zeros = 20 + static_cast<int>(peek(9));
    cache_bits_ -= extra;
    if (zeros > 0) {
        // A run must end within the table; this also keeps table_fill_ inside the lengths array.
        if (zeros > table_count_ - table_fill_) {
            state_ = state::error;
            return step::suspend;
        }
        table_fill_ += zeros;  // the lengths are zero already
    } else {
        literal_.lengths[table_fill_++] = static_cast<uint8_t>(code - 2);
    }
    return table_fill_ == table_count_ ? table_done(literal_, state::position_count) : step::ok;
}

void lzh_decoder::put(unsigned char byte)
{
    window_[position_++] = byte;
    ++produced_;
}

void lzh_decoder::run()
{
    for (;;) {
        // Tested before every step, so output stops at the limit even in the middle of a block,
        // and a limit of 0 ends before any input is read. An error is kept.
        if (state_ != state::error && produced_ >= out_limit_)
            state_ = state::end;
        switch (state_) {
        case state::end:
        case state::error:
            return;
        case state::block_start:
            if (!have(16)) {
                out_of_input();
                return;
            }
            // Counts symbols, not bytes: a match of any length is one.
            block_remaining_ = peek(16);
            cache_bits_ -= 16;
            if (block_remaining_ == 0) {
                state_ = state::error;
                return;
            }
            state_ = state::pre_count;
            break;
        case state::pre_count:
            pre_.single = -1;
            if (read_count(pre_, 5, state::pre_length) != step::ok)
                return;
            break;
        case state::pre_length:
            // The skip after the third length may have filled the table, so its end has to be
            // tested here too, before another length is read.
            if (pre_.single >= 0 || table_fill_ == table_count_) {
                if (table_done(pre_, state::literal_count) != step::ok)
                    return;
                break;
            }
            if (read_bit_length(pre_, state::literal_count) != step::ok)
                return;
            break;
        case state::pre_zeros: {
            if (!have(2)) {
                out_of_input();
                return;
            }
            const int zeros = static_cast<int>(peek(2));
            cache_bits_ -= 2;
            // A skip past the end is cut off: with 3 of 5 lengths read, a skip of 3 stops at 5.
            table_fill_ = table_fill_ + zeros < table_count_ ? table_fill_ + zeros : table_count_;
            state_ = state::pre_length;
            break;
        }
        case state::literal_count:
            literal_.single = -1;
            if (read_count(literal_, 9, state::literal_length) != step::ok)
                return;
            break;
        case state::literal_length:
            if (literal_.single >= 0) {
                state_ = state::position_count;
                break;
            }
            if (read_literal_length() != step::ok)
                return;
            break;
        case state::position_count:
            position_table_.single = -1;
            if (read_count(position_table_, position_count_bits_, state::position_length) != step::ok)
                return;
            break;
        case state::position_length:
            if (position_table_.single >= 0) {
                state_ = state::symbol;
                break;
            }
            if (read_bit_length(position_table_, state::symbol) != step::ok)
                return;
            break;
        case state::symbol: {
            if (block_remaining_ == 0) {
                state_ = state::block_start;
                break;
            }
            // A full window must be handed out before anything is decoded that might write to it;
            // decode() then restarts at index 0.
            if (position_ == window_size)
                return;
            if (!have(max_code_length) && !last_)
                return;
            int code, length;
            if (!lookup(literal_, &code, &length)) {
                state_ = state::error;
                return;
            }
            if (length > cache_bits_) {
                out_of_input();
                return;
            }
            cache_bits_ -= length;
            // The symbol is finished here, its match position being a step of its own. If input
            // runs out in between, only the position is read again.
            --block_remaining_;
            if (code < 256) {
                put(static_cast<unsigned char>(code));
            } else {
                copy_length_ = static_cast<uint32_t>(code - 253);
                state_ = state::position;
            }
            break;
        }
        case state::position: {
            if (!have(max_step_bits) && !last_)
                return;
            int code, length;
            if (!lookup(position_table_, &code, &length)) {
                state_ = state::error;
                return;
            }
            // Codes 0 and 1 are the distance itself; a higher one gives the top bit and the number
            // of bits below it. Code 5 has 4 extra bits, for distances 16 to 31. Distance 0 is the
            // byte just written.
            const int extra = code > 1 ? code - 1 : 0;
            if (length + extra > cache_bits_) {
                out_of_input();
                return;
            }
            cache_bits_ -= length;
            size_t distance = static_cast<size_t>(code);
            if (code > 1)
                distance = (size_t{1} << extra) + peek(extra);
            cache_bits_ -= extra;
            copy_from_ = (position_ - distance - 1) & window_mask;
            state_ = state::copy;
            break;
        }
        case state::copy:
            // One byte at a time, since a match may overlap its own output: distance 0 repeats the
            // last byte. When the window fills, copy_length_ and copy_from_ keep the rest of the
            // match for the next call.
            while (copy_length_ > 0) {
                if (position_ == window_size)
                    return;
                if (produced_ >= out_limit_)
                    break;
                put(window_[copy_from_]);
                copy_from_ = (copy_from_ + 1) & window_mask;
                --copy_length_;
            }
            state_ = state::symbol;
            break;
        }
    }
}

// Callers pass input from the first byte not counted in used, and set last with the final piece,
// which may be empty, so that bits held back for a longer step get decoded. The output points into
// the window and should be taken before the next call, which may overwrite it.
lzh_decoder::result lzh_decoder::decode(const unsigned char *in, size_t size, bool last)
{
    // Only the write index restarts; the old bytes stay, and matches reach them by wrapping
    // backwards.
    if (position_ == window_size)
        position_ = out_start_ = 0;
    in_ = in;
    in_end_ = in + size;
    last_ = last;
    run();
    result r;
    // Includes bytes that are still in the cache, undecoded, so they must not be passed again.
    r.used = static_cast<size_t>(in_ - in);
    r.out = window_.data() + out_start_;
    r.out_size = position_ - out_start_;
    out_start_ = position_;
    // Error and end come first because the window may be full at the same time. Output made before
    // an error is still handed out.
    if (state_ == state::error)
        r.state = status::error;
    else if (state_ == state::end)
        r.state = status::end;
    else if (position_ == window_size)
        r.state = status::window_full;
    else
        r.state = status::more_input;
    in_ = in_end_ = nullptr;
    return r;
}
