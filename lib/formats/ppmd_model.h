// What the two PPMd model variants share beyond their memory: the state
// of a model, its restart to the order-0 context, and symbol decoding (the
// current context first, a binary context through one binary decision,
// then the escapes to shorter contexts with the symbols already tried
// masked out).
#ifndef TESSAROLIN_FORMATS_PPMD_MODEL_H
#define TESSAROLIN_FORMATS_PPMD_MODEL_H

#include <memory>
#include <new>

#include "formats/ppmd.h"
#include "formats/ppmd_units.h"

namespace ppmd {

// Context is the variant's context record: num_stats, summ_freq, stats,
// suffix and one_state().
template <class Context>
struct model_state {
    explicit model_state(free_block_layout layout) : mem(layout) {}

    unit_memory mem;
    Context *min_context = nullptr;
    Context *max_context = nullptr;
    symbol_state *found_state = nullptr;
    unsigned order_fall = 0;
    unsigned init_esc = 0;
    unsigned prev_success = 0;
    unsigned max_order = 0;
    int32_t run_length = 0;
    int32_t init_rl = 0;
    see_context dummy_see = {};

    Context *ctx(uint32_t ref) const { return reinterpret_cast<Context *>(mem.ptr(ref)); }
    symbol_state *stats(const Context *c) const { return reinterpret_cast<symbol_state *>(mem.ptr(c->stats)); }
    Context *suffix(const Context *c) const { return ctx(c->suffix); }
    uint32_t ref(const void *p) const { return mem.ref(p); }

    // Empties the memory and makes the order-0 context: all 256 symbols at
    // frequency 1 (root_num_stats in the variant's count form).
    void restart_root(unsigned root_num_stats) {
        mem.reset();
        order_fall = max_order;
        run_length = init_rl = -static_cast<int32_t>(max_order < 12 ? max_order : 12) - 1;
        prev_success = 0;

        mem.hi_unit -= unit_size;
        min_context = max_context = reinterpret_cast<Context *>(mem.hi_unit);
        min_context->suffix = 0;
        min_context->num_stats = static_cast<decltype(min_context->num_stats)>(root_num_stats);
        min_context->summ_freq = 256 + 1;
        found_state = reinterpret_cast<symbol_state *>(mem.lo_unit);
        mem.lo_unit += unit_size * (256 / 2);
        min_context->stats = ref(found_state);
        for (unsigned i = 0; i < 256; i++) {
            symbol_state *s = &found_state[i];
            s->symbol = static_cast<uint8_t>(i);
            s->freq = 1;
            s->set_successor(0);
        }
        // Stands for the order-0 context in escapes: its mean is not used.
        dummy_see.shift = period_bits;
        dummy_see.summ = 0;
        dummy_see.count = 64;
    }
};

// The public models' allocate: the state on first use, then the memory.
template <class Impl>
bool allocate_model(std::unique_ptr<Impl> &impl, uint32_t size) {
    if (impl == nullptr) {
        impl.reset(new (std::nothrow) Impl);
        if (impl == nullptr)
            return false;
    }
    return impl->mem.allocate(size);
}

template <class Model>
int decode_symbol(Model &m, ppmd_range_decoder &rc) {
    symbol_mask mask;
    if (!m.is_binary(m.min_context)) {
        symbol_state *s = m.stats(m.min_context);
        const uint32_t total = m.min_context->summ_freq;
        uint32_t count = rc.threshold(total);
        uint32_t hi_cnt = s->freq;
        if (count < hi_cnt) {
            rc.decode(0, s->freq);
            m.found_state = s;
            unsigned symbol = s->symbol;
            m.update1_0();
            return static_cast<int>(symbol);
        }
        m.prev_success = 0;
        unsigned i = m.symbol_count(m.min_context) - 1;
        do {
            if ((hi_cnt += (++s)->freq) > count) {
                rc.decode(hi_cnt - s->freq, s->freq);
                m.found_state = s;
                unsigned symbol = s->symbol;
                m.update1();
                return static_cast<int>(symbol);
            }
        } while (--i != 0);
        if (count >= total)
            return ppmd_damaged_stream;
        m.note_first_escape();
        rc.decode(hi_cnt, total - hi_cnt);
        mask.reset();
        mask.mask(s->symbol);
        i = m.symbol_count(m.min_context) - 1;
        do {
            mask.mask((--s)->symbol);
        } while (--i != 0);
    } else {
        uint16_t *prob = m.bin_summ_for_context();
        if (rc.decode_bit(*prob) == 0) {
            *prob = prob_after_hit(*prob);
            m.found_state = m.min_context->one_state();
            unsigned symbol = m.found_state->symbol;
            m.update_bin();
            return static_cast<int>(symbol);
        }
        *prob = prob_after_miss(*prob);
        m.init_esc = exp_escape[*prob >> 10];
        mask.reset();
        mask.mask(m.min_context->one_state()->symbol);
        m.prev_success = 0;
    }

    for (;;) {
        symbol_state *ps[256];
        const unsigned num_masked = m.min_context->num_stats;
        do {
            m.order_fall++;
            if (m.min_context->suffix == 0)
                return ppmd_end_of_stream;
            m.min_context = m.suffix(m.min_context);
        } while (m.min_context->num_stats == num_masked);

        uint32_t hi_cnt = 0;
        symbol_state *s = m.stats(m.min_context);
        unsigned i = 0;
        const unsigned num = m.min_context->num_stats - num_masked;
        do {
            int k = mask[s->symbol];
            hi_cnt += s->freq & k;
            ps[i] = s++;
            i -= k;
        } while (i != num);

        uint32_t freq_sum;
        see_context *see = m.make_esc_freq(num_masked, &freq_sum);
        freq_sum += hi_cnt;
        uint32_t count = rc.threshold(freq_sum);

        if (count < hi_cnt) {
            symbol_state **pps = ps;
            for (hi_cnt = 0; (hi_cnt += (*pps)->freq) <= count; pps++) {
            }
            s = *pps;
            rc.decode(hi_cnt - s->freq, s->freq);
            see->update();
            m.found_state = s;
            unsigned symbol = s->symbol;
            m.update2();
            return static_cast<int>(symbol);
        }
        if (count >= freq_sum)
            return ppmd_damaged_stream;
        rc.decode(hi_cnt, freq_sum - hi_cnt);
        see->summ = static_cast<uint16_t>(see->summ + freq_sum);
        do {
            mask.mask(ps[--i]->symbol);
        } while (i != 0);
    }
}

// When the found symbol is still rare and has a shorter context, it gains
// there too (moving ahead of a neighbour it has caught up with); returns
// its state in that context, or nullptr.
template <class Model>
symbol_state *strengthen_in_suffix(Model &m) {
    if (m.found_state->freq >= max_freq / 4 || m.min_context->suffix == 0)
        return nullptr;
    auto *c = m.suffix(m.min_context);
    symbol_state *s;
    if (m.is_binary(c)) {
        s = c->one_state();
        if (s->freq < 32)
            s->freq++;
        return s;
    }
    s = m.stats(c);
    if (s->symbol != m.found_state->symbol) {
        do {
            s++;
        } while (s->symbol != m.found_state->symbol);
        if (s[0].freq >= s[-1].freq) {
            swap_states(&s[0], &s[-1]);
            s--;
        }
    }
    if (s->freq < max_freq - 9) {
        s->freq = static_cast<uint8_t>(s->freq + 2);
        c->summ_freq = static_cast<uint16_t>(c->summ_freq + 2);
    }
    return s;
}

// The first part of rescaling the current context: the found symbol moves
// to the front with 4 more, every frequency is halved (rounded up outside
// the maximum order) and the symbols stay sorted by frequency.
struct halved {
    unsigned esc_freq;   // the escape share of the old total
    unsigned sum_freq;   // the new frequencies' sum
    symbol_state *last;  // the last symbol
};

template <class Model>
halved halve_frequencies(Model &m) {
    symbol_state *st = m.stats(m.min_context);
    symbol_state *s = m.found_state;
    {
        symbol_state tmp = *s;
        for (; s != st; s--)
            s[0] = s[-1];
        *s = tmp;
    }
    unsigned esc_freq = m.min_context->summ_freq - s->freq;
    s->freq = static_cast<uint8_t>(s->freq + 4);
    const unsigned adder = m.order_fall != 0;
    s->freq = static_cast<uint8_t>((s->freq + adder) >> 1);
    unsigned sum_freq = s->freq;

    unsigned i = m.symbol_count(m.min_context) - 1;
    do {
        esc_freq -= (++s)->freq;
        s->freq = static_cast<uint8_t>((s->freq + adder) >> 1);
        sum_freq += s->freq;
        if (s[0].freq > s[-1].freq) {
            symbol_state *s1 = s;
            symbol_state tmp = *s1;
            do {
                s1[0] = s1[-1];
            } while (--s1 != st && tmp.freq > s1[-1].freq);
            *s1 = tmp;
        }
    } while (--i != 0);
    return {esc_freq, sum_freq, s};
}

// The found symbol was not the context's first: it gains 4 and moves ahead
// of its neighbour when it passes it.
template <class Model>
void update1(Model &m) {
    symbol_state *s = m.found_state;
    s->freq = static_cast<uint8_t>(s->freq + 4);
    m.min_context->summ_freq = static_cast<uint16_t>(m.min_context->summ_freq + 4);
    if (s[0].freq > s[-1].freq) {
        swap_states(&s[0], &s[-1]);
        m.found_state = --s;
        if (s->freq > max_freq)
            m.rescale();
    }
    m.next_context();
}

}  // namespace ppmd

#endif
