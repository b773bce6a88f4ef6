// Symbol decoding, the same for both PPMd variants: the current context
// first (a binary context through one binary decision), then the escapes to
// shorter contexts with the symbols already tried masked out.
//
// The model provides min_context (whose num_stats field is compared only
// with itself, so either variant's count form works), found_state,
// prev_success, init_esc, is_binary, symbol_count, stats, suffix,
// bin_summ_for_context, make_esc_freq, note_first_escape and the update
// steps update1_0, update1, update_bin and update2.
#ifndef TESSAROLIN_FORMATS_PPMD_DECODE_H
#define TESSAROLIN_FORMATS_PPMD_DECODE_H

#include "formats/ppmd.h"
#include "formats/ppmd_units.h"

namespace ppmd {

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
