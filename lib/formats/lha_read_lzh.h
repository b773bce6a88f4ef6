// The decoder of the LHa static-Huffman LZSS methods lh5, lh6 and lh7, fed
// its input in pieces of any size and stopping wherever a piece ends.
#ifndef TESSAROLIN_FORMATS_LHA_READ_LZH_H
#define TESSAROLIN_FORMATS_LHA_READ_LZH_H

#include <cstddef>
#include <cstdint>
#include <vector>

// One code table: a canonical Huffman code over up to 510 symbols, or a
// single symbol that every lookup answers without reading a bit.
struct lzh_huffman {
    int max_symbols = 0;
    int single = -1;
    uint8_t lengths[510] = {};
    uint16_t counts[17] = {};   // codes of each length
    uint16_t sorted[510] = {};  // symbols by code length, then value
    uint16_t fast[1024] = {};   // by the next 10 bits: symbol << 4 | length; 0 for longer codes
};

class lzh_decoder {
public:
    enum class init_result { ok, unsupported, no_memory };
    enum class status { more_input, window_full, end, error };
    struct result {
        status state = status::more_input;
        size_t used = 0;  // input bytes taken (all of them unless the window filled)
        const unsigned char *out = nullptr;  // decoded bytes, valid until the next call
        size_t out_size = 0;
    };

    // Starts a member of method "lh5", "lh6" or "lh7" (the three letters)
    // whose decoded size is at most `out_limit` bytes.
    init_result init(const char method[3], int64_t out_limit);
    // Decodes from `in`; `last` says that no input follows this piece.
    result decode(const unsigned char *in, size_t size, bool last);

private:
    enum class state {
        block_start, pre_count, pre_length, pre_zeros, literal_count, literal_length, position_count,
        position_length, symbol, position, copy, end, error
    };
    enum class step { ok, suspend };

    bool have(int bits);
    uint32_t peek(int bits) const;
    step out_of_input();
    step read_count(lzh_huffman &table, int count_bits, state lengths_state);
    step read_bit_length(lzh_huffman &table, state next);
    step read_literal_length();
    bool lookup(const lzh_huffman &table, int *symbol, int *length) const;
    step table_done(lzh_huffman &table, state next);
    void run();
    void put(unsigned char byte);

    std::vector<unsigned char> window_;
    size_t position_ = 0;      // where the next decoded byte goes
    size_t out_start_ = 0;     // the first decoded byte not yet handed out
    int64_t produced_ = 0;
    int64_t out_limit_ = 0;
    int position_count_bits_ = 0;
    state state_ = state::block_start;
    uint32_t block_remaining_ = 0;
    int table_fill_ = 0;       // lengths read so far of the table being read
    int table_count_ = 0;      // lengths the table's header announced
    uint32_t copy_length_ = 0;
    size_t copy_from_ = 0;
    lzh_huffman pre_, literal_, position_table_;
    // The bits not yet used, the newest in the lowest place.
    uint64_t cache_ = 0;
    int cache_bits_ = 0;
    const unsigned char *in_ = nullptr;
    const unsigned char *in_end_ = nullptr;
    bool last_ = false;
};

#endif
