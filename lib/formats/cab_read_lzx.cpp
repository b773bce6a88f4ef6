// The cabinet LZX method: 16-bit little-endian words read from their top
// bit, blocks of three kinds (verbatim, aligned offset, uncompressed) coded
// with canonical Huffman trees whose lengths are sent as differences from
// the previous block's, matches against a sliding window with three
// repeated offsets, and E8 call translation of the output.
#include "formats/cab_read_lzx.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "core/byte_order.h"

namespace {

// Decodes one folder's LZX stream a frame at a time into a circular window and copies each
// finished frame out of it. lzx_decode_frame points the bit reader at the new input, reads the
// stream header on the first call and runs decode_until, which moves between block headers,
// literals, stored bytes and matches. The window, code lengths, repeated offsets, unfinished block
// and unfinished match stay in lzx_decoder between calls, so frames have to be supplied in stream
// order. Failures travel up as status codes, and state changed before a failure is not rolled
// back.
constexpr int max_position_slots = 50;
constexpr int main_tree_max = 256 + 8 * max_position_slots;
constexpr int length_tree_size = 249;
constexpr int pretree_size = 20;
constexpr int aligned_tree_size = 8;
constexpr int max_code_length = 16;
// Runs of the length coding may write past the tree's end; like other
// decoders we tolerate that within this margin.
constexpr int length_table_margin = 64;
constexpr uint32_t max_translation_size = 0x7FFF8000;

enum block_kind : uint32_t { block_verbatim = 1, block_aligned = 2, block_uncompressed = 3 };

struct slot_tables {
    std::array<uint32_t, max_position_slots> base{};
    std::array<uint8_t, max_position_slots> extra{};
    constexpr slot_tables()
    {
        uint32_t next = 0;
        for (int i = 0; i < max_position_slots; ++i) {
            // Slots 0 to 3 have no extra bits, then each pair of slots gains one bit, up to 17.
            // Slot 4 has 1 bit and base 4, slot 5 has 1 bit and base 6, slot 6 has 2 bits and base
            // 8, each base being the sum of the spans before it.
            extra[i] = static_cast<uint8_t>(i < 4 ? 0 : ((i - 2) / 2 > 17 ? 17 : (i - 2) / 2));
            base[i] = next;
            next += uint32_t{1} << extra[i];
        }
    }
};
constexpr slot_tables slots{};

int position_slots_for(int window_bits)
{
    // The slot spans end exactly at the window size: 30 slots reach 32768 for 15 bits, 50 reach
    // 2097152 for 21. The index is not checked here, as lzx_decoder_new rejects sizes outside 15
    // to 21 first.
    constexpr int table[] = {30, 32, 34, 36, 38, 42, 50};
    return table[window_bits - 15];
}

// A canonical Huffman code looked up by its longest code length: each
// entry holds symbol << 5 | code length.
struct huffman_code {
    // Sized for a longest code of 16 bits, but filled just up to 2^bits entries. Symbols stay
    // below 656 and fit the upper 11 bits; lengths up to 16 fit the lower 5.
    std::array<uint16_t, size_t{1} << max_code_length> lookup;
    int bits = 0;  // 0: the code has no symbols

    // Lengths must be 0 to 16, as they index per_length directly. A code with no symbols is
    // accepted, but a lone symbol of length 1 is refused as incomplete.
    bool build(const uint8_t *lengths, int count)
    {
        int per_length[max_code_length + 1] = {};
        for (int i = 0; i < count; ++i)
            ++per_length[lengths[i]];
        per_length[0] = 0;
        // Counts the codes of length l still unassigned: it doubles with each added bit and drops
        // by the codes used. Lengths 1, 2, 2 give 1, then 0, and a complete code has to end at 0.
        int32_t left = 1;
        int longest = 0;
        for (int l = 1; l <= max_code_length; ++l) {
            left = (left << 1) - per_length[l];
            if (left < 0)
                return false;  // oversubscribed
            if (per_length[l] != 0)
                longest = l;
        }
        bits = 0;
        if (longest == 0)
            return true;  // empty: fine until a symbol is needed
        if (left != 0)
            return false;  // incomplete
        uint32_t next_code[max_code_length + 2] = {};
        // The first code of a length follows from the shorter ones: for lengths 1, 2, 2 length 2
        // starts at (0 + 1) << 1 = 2, so the codes are 0, 10 and 11.
        for (int l = 1; l <= max_code_length; ++l)
            next_code[l + 1] = (next_code[l] + per_length[l]) << 1;
        for (int sym = 0; sym < count; ++sym) {
            const int l = lengths[sym];
            if (l == 0)
                continue;
            const uint32_t code = next_code[l]++;
            // A code shorter than the longest owns all indexes that begin with it. With longest 2,
            // code 0 of length 1 fills entries 0 and 1, which lets decode index with a fixed
            // number of bits.
            const uint32_t first = code << (longest - l);
            const uint32_t n = uint32_t{1} << (longest - l);
            for (uint32_t k = 0; k < n; ++k)
                lookup[first + k] = static_cast<uint16_t>(sym << 5 | l);
        }
        bits = longest;
        return true;
    }
};

}  // namespace

struct lzx_decoder {
    uint32_t window_size = 0;
    std::unique_ptr<unsigned char[]> window;
    int position_slots = 0;

    // Folder state.
    bool header_read = false;
    bool translate = false;
    uint32_t translation_size = 0;
    // Does not wrap with the window: masked with window_size - 1, a power of two less one, it
    // gives the write position. It also limits match offsets and places E8 calls within the
    // folder.
    int64_t decoded = 0;  // bytes of the folder decoded so far
    uint32_t repeated[3] = {1, 1, 1};
    uint32_t kind = 0;
    // Kept while block_remaining runs down, since its parity tells the next header whether a pad
    // byte follows a stored block.
    uint32_t block_length = 0;
    uint32_t block_remaining = 0;
    uint32_t match_remaining = 0;  // a match cut by the end of the last frame
    uint32_t match_offset = 0;
    // Zero at first, so the first block's differences count from 0; later blocks build on what the
    // last one left.
    uint8_t main_lengths[main_tree_max + length_table_margin] = {};
    uint8_t length_lengths[length_tree_size + length_table_margin] = {};
    uint8_t aligned_lengths[aligned_tree_size] = {};
    uint8_t pre_lengths[pretree_size] = {};
    huffman_code main_code;
    huffman_code length_code;
    huffman_code aligned_code;
    huffman_code pre_code;

    // Bit reader over the current frame's bytes: bits sit at the top of
    // `buffer`; past the end zero words are supplied and counted.
    const unsigned char *in = nullptr;
    const unsigned char *in_end = nullptr;
    uint64_t buffer = 0;
    int bits = 0;
    int64_t padding_words = 0;

    // Adds words below the bits already held until n are there; a lone last byte is dropped and
    // counts as missing. Callers ask for at most 17 bits, so no more than 32 are held and the
    // shift stays in range.
    void ensure(int n)
    {
        while (bits < n) {
            uint32_t word = 0;
            if (in_end - in >= 2) {
                word = load_le16(in);
                in += 2;
            } else {
                in = in_end;
                ++padding_words;
            }
            buffer |= uint64_t{word} << (48 - bits);
            bits += 16;
        }
    }
    void remove(int n)
    {
        buffer <<= n;
        bits -= n;
    }
    uint32_t read_bits(int n)
    {
        // Without this, n = 0 would shift the 64-bit buffer by 64, which is undefined. It happens
        // for slot 3 and for aligned offsets with exactly 3 extra bits.
        if (n == 0)
            return 0;
        ensure(n);
        const auto v = static_cast<uint32_t>(buffer >> (64 - n));
        remove(n);
        return v;
    }
    // The next symbol, or -1 when the code is empty.
    int decode(const huffman_code &code)
    {
        if (code.bits == 0)
            return -1;
        // Looks at as many bits as the longest code has but removes just the symbol's own length,
        // so near the end of a frame padding may be loaded without being consumed.
        ensure(code.bits);
        const uint16_t entry = code.lookup[static_cast<size_t>(buffer >> (64 - code.bits))];
        remove(entry & 31);
        return entry >> 5;
    }
    // Padding sits below the real bits, so some of it was consumed once fewer bits remain than
    // were padded: after one zero word, 16 bits left is fine and 15 is an overrun.
    bool overran() const { return padding_words * 16 > bits; }

    // Lengths [first, last) sent through a fresh pre-tree as differences
    // from the lengths already there.
    bool read_lengths(uint8_t *lengths, int first, int last)
    {
        for (int i = 0; i < pretree_size; ++i)
            pre_lengths[i] = static_cast<uint8_t>(read_bits(4));
        if (!pre_code.build(pre_lengths, pretree_size))
            return false;
        int x = first;
        while (x < last) {
            int z = decode(pre_code);
            if (z < 0)
                return false;
            int run = 1;
            int value = 0;
            if (z == 17) {
                run = 4 + static_cast<int>(read_bits(4));
            } else if (z == 18) {
                // The longest run is 20 + 31 = 51 lengths; begun at last - 1 it writes 50 entries
                // past the end, within the margin of 64.
                run = 20 + static_cast<int>(read_bits(5));
            } else if (z == 19) {
                // A run of 4 or 5 equal lengths, whose difference is taken against the old length
                // at the run's first place.
                run = 4 + static_cast<int>(read_bits(1));
                z = decode(pre_code);
                if (z < 0 || z > 16)
                    return false;
                value = (lengths[x] - z + 17) % 17;
            } else {
                // Arithmetic modulo 17 keeps lengths in 0 to 16: an old length of 3 with symbol 5
                // gives (3 - 5 + 17) % 17 = 15.
                value = (lengths[x] - z + 17) % 17;
            }
            for (; run > 0; --run)
                lengths[x++] = static_cast<uint8_t>(value);
            if (overran())
                return false;
        }
        return true;
    }

    int read_block_header()
    {
        if (kind == block_uncompressed && (block_length & 1) != 0 && in < in_end)
            ++in;  // pad byte after an odd-sized stored block
        kind = read_bits(3);
        const uint32_t high = read_bits(16);
        block_length = high << 8 | read_bits(8);
        block_remaining = block_length;
        switch (kind) {
        case block_aligned:
            for (auto &l : aligned_lengths)
                l = static_cast<uint8_t>(read_bits(3));
            if (!aligned_code.build(aligned_lengths, aligned_tree_size))
                return lzx_bad_tree;
            [[fallthrough]];
        case block_verbatim: {
            const int main_size = 256 + 8 * position_slots;
            // The literal part and the match part each bring their own pre-tree. An empty main
            // code is refused at once, while an empty length code passes and fails in start_match
            // if a match needs it.
            if (!read_lengths(main_lengths, 0, 256) || !read_lengths(main_lengths, 256, main_size) ||
                !main_code.build(main_lengths, main_size) || main_code.bits == 0)
                return lzx_bad_tree;
            if (!read_lengths(length_lengths, 0, length_tree_size) ||
                !length_code.build(length_lengths, length_tree_size))
                return lzx_bad_tree;
            return lzx_ok;
        }
        case block_uncompressed: {
            // Re-align to 16 bits: the rest of the current word, or a whole
            // word when none of it is left.
            if (bits == 0)
                ensure(16);
            // Fewer than 16 bits are left after the 27-bit header, so this drops one word at most.
            // A header begun with 11 bits held uses 11 + 16 and leaves none, the case where a
            // whole word was just loaded to be dropped.
            buffer = 0;
            bits = 0;
            if (padding_words != 0 || in_end - in < 12)
                return lzx_input_overrun;
            for (auto &r : repeated) {
                r = load_le32(in);
                in += 4;
                if (r >= 0x80000000u)
                    return lzx_bad_repeated_offset;
            }
            return lzx_ok;
        }
        default:
            return lzx_bad_block_type;
        }
    }

    void put(unsigned char byte)
    {
        window[static_cast<uint64_t>(decoded) & (window_size - 1)] = byte;
        ++decoded;
    }

    // Copies the pending match up to `end`.
    void copy_match(int64_t end)
    {
        const uint32_t mask = window_size - 1;
        // Goes byte by byte because source and target may overlap: offset 1 with length 5 repeats
        // the last byte five times. What lies beyond `end` stays in match_remaining for the next
        // frame.
        for (; match_remaining > 0 && decoded < end; --match_remaining) {
            window[static_cast<uint64_t>(decoded) & mask] =
                window[static_cast<uint64_t>(decoded - match_offset) & mask];
            ++decoded;
        }
    }

    // Decodes a match whose main symbol is 256 + sym into the pending match.
    int start_match(int sym)
    {
        // Upper bits are the slot, the low three the length: sym 55 is slot 6 with 7, which adds a
        // length symbol. Values 0 to 6 mean 2 to 8 bytes, 7 means 9 to 257.
        const int slot = sym >> 3;
        uint32_t length = static_cast<uint32_t>(sym & 7);
        if (length == 7) {
            const int more = decode(length_code);
            if (more < 0)
                return lzx_bad_tree;
            length += static_cast<uint32_t>(more);
        }
        length += 2;
        uint32_t offset;
        if (slot < 3) {
            offset = repeated[slot];
            // The chosen offset trades places with the first, nothing is shifted: slot 2 on 10,
            // 20, 30 leaves 30, 20, 10.
            repeated[slot] = repeated[0];
            repeated[0] = offset;
        } else {
            const int extra = slots.extra[slot];
            // Bases run 2 ahead of real offsets: slot 3 with base 3 means offset 1, and slot 8
            // with base 16 and 3 extra bits covers 14 to 21.
            offset = slots.base[slot] - 2;
            if (kind == block_aligned && extra >= 3) {
                offset += read_bits(extra - 3) << 3;
                const int low = decode(aligned_code);
                if (low < 0)
                    return lzx_bad_tree;
                offset += static_cast<uint32_t>(low);
            } else {
                offset += read_bits(extra);
            }
            repeated[2] = repeated[1];
            repeated[1] = repeated[0];
            repeated[0] = offset;
        }
        // An offset of 0 can come from the repeated offsets of a stored block. The last two tests
        // keep the match off bytes already overwritten or not yet decoded.
        if (length > block_remaining || offset == 0 || offset > window_size || offset > decoded)
            return lzx_bad_match;
        block_remaining -= length;
        match_remaining = length;
        match_offset = offset;
        return lzx_ok;
    }

    int decode_until(int64_t end)
    {
        while (decoded < end) {
            // Has to come before the block test: start_match charges the whole match to the block,
            // so block_remaining may be 0 while bytes are still owed, and the next header may
            // belong to the next frame.
            if (match_remaining > 0) {
                copy_match(end);
                continue;
            }
            if (block_remaining == 0) {
                const int status = read_block_header();
                if (status != lzx_ok)
                    return status;
                continue;
            }
            if (kind == block_uncompressed) {
                int64_t n = end - decoded;
                if (n > block_remaining)
                    n = block_remaining;
                if (in_end - in < n)
                    return lzx_input_overrun;
                for (int64_t i = 0; i < n; ++i)
                    put(*in++);
                block_remaining -= static_cast<uint32_t>(n);
                continue;
            }
            const int sym = decode(main_code);
            if (sym < 0)
                return lzx_bad_tree;
            if (sym < 256) {
                put(static_cast<unsigned char>(sym));
                --block_remaining;
            } else {
                const int status = start_match(sym - 256);
                if (status != lzx_ok)
                    return status;
            }
            if (overran())
                return lzx_input_overrun;
        }
        // Also catches a stream header that ran into padding when the frame has no output bytes
        // and the loop does not run.
        return overran() ? lzx_input_overrun : lzx_ok;
    }

    // E8 call translation of one frame starting at folder offset `start`.
    void translate_calls(unsigned char *out, size_t size, int64_t start) const
    {
        if (!translate || start >= 0x40000000 || size <= 10)
            return;
        const int64_t limit = static_cast<int64_t>(translation_size);
        for (size_t p = 0; p + 10 < size;) {
            if (out[p] != 0xE8) {
                ++p;
                continue;
            }
            // An absolute target becomes relative to the call: at q = 100 a value of 300 turns
            // into 200, and -50 turns into limit - 50. Values outside [-q, limit) stay as they
            // are.
            const int64_t q = start + static_cast<int64_t>(p);
            const int64_t v = static_cast<int32_t>(load_le32(out + p + 1));
            if (v >= -q && v < limit)
                store_le32(out + p + 1, static_cast<uint32_t>(v < 0 ? v + limit : v - q));
            // Steps over the operand whether or not it changed, so an E8 byte inside it is not
            // taken for another call.
            p += 5;
        }
    }
};

lzx_decoder *lzx_decoder_new(int window_bits)
{
    if (window_bits < 15 || window_bits > 21)
        return nullptr;
    std::unique_ptr<lzx_decoder> d(new (std::nothrow) lzx_decoder);
    if (d == nullptr)
        return nullptr;
    d->window_size = uint32_t{1} << window_bits;
    d->window.reset(new (std::nothrow) unsigned char[d->window_size]());
    if (d->window == nullptr)
        return nullptr;
    d->position_slots = position_slots_for(window_bits);
    return d.release();
}

void lzx_decoder_free(lzx_decoder *decoder) { delete decoder; }

int lzx_decode_frame(lzx_decoder *d, const unsigned char *in, size_t in_size, unsigned char *out, size_t out_size)
{
    d->in = in;
    d->in_end = in + in_size;
    d->buffer = 0;
    d->bits = 0;
    d->padding_words = 0;
    if (!d->header_read) {
        d->header_read = true;
        d->translate = d->read_bits(1) != 0;
        if (d->translate) {
            const uint32_t high = d->read_bits(16);
            d->translation_size = high << 16 | d->read_bits(16);
            if (d->translation_size > max_translation_size)
                return lzx_bad_stream_header;
        }
    }
    const int64_t start = d->decoded;
    const int status = d->decode_until(start + static_cast<int64_t>(out_size));
    if (status != lzx_ok)
        return status;
    // The frame must fit in the window, whose smallest size is 32768, or its start would be
    // overwritten. With that size, from = 30000 and 5000 bytes, 2768 come from the tail and 2232
    // from the beginning.
    const size_t from = static_cast<uint64_t>(start) & (d->window_size - 1);
    const size_t first = out_size < d->window_size - from ? out_size : d->window_size - from;
    std::memcpy(out, d->window.get() + from, first);
    std::memcpy(out + first, d->window.get(), out_size - first);
    // Works on the copy in `out`, because later matches must find the untranslated bytes in the
    // window.
    d->translate_calls(out, out_size, start);
    return lzx_ok;
}
