// What both PPMd model variants share: the constants, the symbol state and
// secondary-escape records, and the model memory with its allocator of
// 12-byte units (free lists per unit-count class, gluing of free blocks).
//
// The records live inside one block of memory and refer to each other by
// 32-bit offsets from its base. Their types are declared may_alias because
// the same units are seen as contexts, symbol states and free-list nodes.
#ifndef TESSAROLIN_FORMATS_PPMD_UNITS_H
#define TESSAROLIN_FORMATS_PPMD_UNITS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) || defined(__clang__)
#define PPMD_MAY_ALIAS __attribute__((__may_alias__))
#else
#define PPMD_MAY_ALIAS
#endif

namespace ppmd {

constexpr uint32_t unit_size = 12;
constexpr unsigned num_indexes = 38;
constexpr unsigned max_order = 64;
constexpr unsigned max_freq = 124;
constexpr unsigned int_bits = 7;
constexpr unsigned period_bits = 7;
constexpr uint32_t bin_scale = 1u << (int_bits + period_bits);

constexpr uint16_t init_bin_esc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr uint8_t exp_escape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// Unit-count classes and the binary-context index by symbol count.
struct unit_tables {
    uint8_t indx2units[num_indexes] = {};
    uint8_t units2indx[128] = {};
    uint8_t ns2bsindx[256] = {};

    constexpr unit_tables() {
        unsigned k = 0;
        for (unsigned i = 0; i < num_indexes; i++) {
            unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
            for (; step != 0; step--)
                units2indx[k++] = static_cast<uint8_t>(i);
            indx2units[i] = static_cast<uint8_t>(k);
        }
        ns2bsindx[0] = 0;
        ns2bsindx[1] = 2;
        for (unsigned i = 2; i < 11; i++)
            ns2bsindx[i] = 4;
        for (unsigned i = 11; i < 256; i++)
            ns2bsindx[i] = 6;
    }
};
inline constexpr unit_tables tables;

inline unsigned i2u(unsigned indx) { return tables.indx2units[indx]; }
inline unsigned u2i(unsigned nu) { return tables.units2indx[nu - 1]; }

// The symbol-count index: `first` values 0..first-1 once, then each value v
// from `first` upward repeated v - first + 1 times.
template <size_t N>
struct count_index {
    uint8_t value[N] = {};
    constexpr explicit count_index(unsigned first) {
        unsigned i = 0;
        for (; i < first; i++)
            value[i] = static_cast<uint8_t>(i);
        for (unsigned m = first, k = 1; i < N; i++) {
            value[i] = static_cast<uint8_t>(m);
            if (--k == 0)
                k = ++m - first + 1;
        }
    }
};

// A symbol and its frequency in a context, with the successor: the context
// that follows it, or a position in the text area not yet made a context.
struct PPMD_MAY_ALIAS symbol_state {
    uint8_t symbol;
    uint8_t freq;
    uint16_t successor_low;
    uint16_t successor_high;

    uint32_t successor() const { return successor_low | static_cast<uint32_t>(successor_high) << 16; }
    void set_successor(uint32_t v) {
        successor_low = static_cast<uint16_t>(v & 0xFFFF);
        successor_high = static_cast<uint16_t>(v >> 16);
    }
};
static_assert(sizeof(symbol_state) == 6);

inline void swap_states(symbol_state *a, symbol_state *b) {
    symbol_state t = *a;
    *a = *b;
    *b = t;
}

// A secondary escape estimation context.
struct see_context {
    uint16_t summ;
    uint8_t shift;
    uint8_t count;

    uint32_t take_mean() {
        unsigned r = summ >> shift;
        summ = static_cast<uint16_t>(summ - r);
        return r + (r == 0);
    }
    void update() {
        if (shift < period_bits && --count == 0) {
            summ = static_cast<uint16_t>(summ << 1);
            count = static_cast<uint8_t>(3 << shift++);
        }
    }
};

// A binary context's probability after its symbol (hit) or an escape.
inline uint16_t prob_after_hit(uint16_t p) { return static_cast<uint16_t>(p + (1 << int_bits) - ((p + 32) >> 7)); }
inline uint16_t prob_after_miss(uint16_t p) { return static_cast<uint16_t>(p - ((p + 32) >> 7)); }

// Symbols already tried in the contexts escaped from: 0 masked, -1 not.
struct symbol_mask {
    int8_t bits[256];
    void reset() { std::memset(bits, -1, sizeof bits); }
    int operator[](unsigned symbol) const { return bits[symbol]; }
    void mask(unsigned symbol) { bits[symbol] = 0; }
};

// The two variants keep free blocks differently: variant H links them
// through their first 4 bytes and glues them through a temporary doubly
// linked list; variant I stamps them, records their size and counts them.
enum class free_block_layout { h, i };

class unit_memory {
public:
    explicit unit_memory(free_block_layout layout) : layout_(layout) {}
    ~unit_memory() { release(); }
    unit_memory(const unit_memory &) = delete;
    unit_memory &operator=(const unit_memory &) = delete;

    bool allocate(uint32_t size);
    void release();
    bool allocated() const { return base_ != nullptr; }

    // Empties the memory: the text area at the bottom, 7/8 of it as units.
    void reset();
    // Variant I's restore: the text area starts again, and the next unit
    // shortage glues the free blocks first.
    void reset_text() { text = base_ + align_offset_; }
    void reset_glue() { glue_count_ = 0; }

    uint8_t *ptr(uint32_t ref) const { return base_ + ref; }
    uint32_t ref(const void *p) const { return static_cast<uint32_t>(static_cast<const uint8_t *>(p) - base_); }

    void *alloc_units(unsigned indx);
    void *alloc_units_rare(unsigned indx);
    // One unit for a context, taken from the top of the free gap first.
    void *alloc_context();
    // Moves a block of old_nu units into one of old_nu + 1 when its class
    // does not hold that many; nullptr when memory is exhausted.
    void *expand_units(void *old, unsigned old_nu);
    void *shrink_units(void *old, unsigned old_nu, unsigned new_nu);
    void insert_node(void *node, unsigned indx);
    void insert_block(void *p, unsigned nu);
    void free_units(void *p, unsigned nu) { insert_node(p, u2i(nu)); }

    // Variant I's cut-off helpers.
    void special_free_unit(void *p);
    void *move_units_up(void *old, unsigned nu);
    void expand_text_area();
    uint32_t used_memory() const;

    uint32_t size() const { return size_; }

    uint8_t *text = nullptr;
    uint8_t *units_start = nullptr;
    uint8_t *lo_unit = nullptr;
    uint8_t *hi_unit = nullptr;

private:
    void *remove_node(unsigned indx);
    void split_block(void *ptr, unsigned old_indx, unsigned new_indx);
    void glue_free_blocks();
    void glue_linked();
    void glue_stamped();

    free_block_layout layout_;
    uint8_t *base_ = nullptr;
    uint32_t size_ = 0;
    uint32_t align_offset_ = 0;
    uint32_t glue_count_ = 0;
    uint32_t free_list_[num_indexes] = {};
    uint32_t stamps_[num_indexes] = {};
};

}  // namespace ppmd

#endif
