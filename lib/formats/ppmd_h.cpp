// PPMd variant H: the model (contexts of up to 64 symbols before the
// current one, each with the frequencies of the symbols seen after it),
// its update rules, and symbol decoding and encoding.
#include "formats/ppmd.h"
#include "formats/ppmd_model.h"

using ppmd::symbol_state;

namespace {

// A context: its symbol count (1 is a binary context, whose one state sits
// in place of summ_freq and stats), the frequency total, the symbol array
// and the context one symbol shorter.
struct PPMD_MAY_ALIAS h_context {
    uint16_t num_stats;
    uint16_t summ_freq;
    uint32_t stats;
    uint32_t suffix;

    // Valid only while num_stats is 1. The state shares its bytes with summ_freq and stats, so
    // code that changes a context from one form to the other copies the state out before it writes
    // those fields.
    symbol_state *one_state() { return reinterpret_cast<symbol_state *>(&summ_freq); }
};
static_assert(sizeof(h_context) == ppmd::unit_size);

constexpr ppmd::count_index<256> ns2indx(3);

constexpr struct high_bits {
    uint8_t flag[256] = {};
    constexpr high_bits() {
        for (unsigned i = 0x40; i < 256; i++)
            flag[i] = 8;
    }
} hb2flag;

}  // namespace

struct ppmd_h_model::impl : ppmd::model_state<h_context> {
    impl() : model_state(ppmd::free_block_layout::h) {}

    // The flag of the symbol coded before the current one. It is set while found_state still
    // points at that symbol and read later by make_esc_freq.
    unsigned hi_bits_flag = 0;
    uint16_t bin_summ[128][64] = {};
    ppmd::see_context see[25][16] = {};

    bool is_binary(const h_context *c) const { return c->num_stats == 1; }
    unsigned symbol_count(const h_context *c) const { return c->num_stats; }
    // Escaping a context of several symbols.
    void note_first_escape() { hi_bits_flag = hb2flag.flag[found_state->symbol]; }

    void restart();
    h_context *create_successors(bool skip);
    void update_model();
    void rescale();
    void next_context();
    void update1() { ppmd::update1(*this); }
    void update1_0();
    void update_bin();
    void update2();
    uint16_t *bin_summ_for_context();
    ppmd::see_context *make_esc_freq(unsigned num_masked, uint32_t *esc_freq);
    void encode(ppmd_range_encoder &rc, unsigned symbol);
};

void ppmd_h_model::impl::restart() {
    restart_root(256);
    for (unsigned i = 0; i < 128; i++)
        for (unsigned k = 0; k < 8; k++) {
            // Row i serves frequency i + 1, and the table value is divided by i + 2: by 2 for
            // frequency 1, by 129 for frequency 128. A symbol seen more often thus starts with a
            // smaller chance of escape.
            uint16_t val = static_cast<uint16_t>(ppmd::bin_scale - ppmd::init_bin_esc[k] / (i + 2));
            for (unsigned m = 0; m < 64; m += 8)
                bin_summ[i][k + m] = val;
        }
    for (unsigned i = 0; i < 25; i++)
        for (unsigned k = 0; k < 16; k++) {
            ppmd::see_context &s = see[i][k];
            s.shift = ppmd::period_bits - 4;
            s.summ = static_cast<uint16_t>((5 * i + 10) << s.shift);
            s.count = 4;
        }
}

// Makes contexts for the found symbol's successors along the suffix chain,
// up to the first that has one already.
h_context *ppmd_h_model::impl::create_successors(bool skip) {
    h_context *c = min_context;
    // Must be a text position: the byte stored there becomes the symbol of the new contexts, and
    // the position after it their successor.
    uint32_t up_branch = found_state->successor();
    symbol_state *ps[ppmd::max_order + 1];
    unsigned num_ps = 0;
    if (!skip)
        ps[num_ps++] = found_state;

    while (c->suffix != 0) {
        c = suffix(c);
        symbol_state *s;
        if (c->num_stats != 1) {
            for (s = stats(c); s->symbol != found_state->symbol; s++) {
            }
        } else {
            s = c->one_state();
        }
        uint32_t successor = s->successor();
        // A successor equal to up_branch still points at the text and needs a context; a different
        // one is a context built earlier, under which the new ones are hung.
        if (successor != up_branch) {
            c = ctx(successor);
            if (num_ps == 0)
                return c;
            break;
        }
        ps[num_ps++] = s;
    }
    if (num_ps == 0)
        return c;

    symbol_state up_state;
    up_state.symbol = *mem.ptr(up_branch);
    up_state.set_successor(up_branch + 1);
    if (c->num_stats == 1) {
        up_state.freq = c->one_state()->freq;
    } else {
        symbol_state *s;
        for (s = stats(c); s->symbol != up_state.symbol; s++) {
        }
        // Estimates a first frequency from the parent: cf is the symbol's weight there, s0 that of
        // the rest. With cf 3 and s0 10 the result is 2, as 6 <= 10 and 15 > 10; with cf 20 and s0
        // 5 it is 1 + 54 / 10 = 6.
        uint32_t cf = s->freq - 1u;
        uint32_t s0 = c->summ_freq - c->num_stats - cf;
        up_state.freq =
            static_cast<uint8_t>(1 + (2 * cf <= s0 ? (5 * cf > s0) : (2 * cf + 3 * s0 - 1) / (2 * s0)));
    }

    // ps was filled from the longest context to the shortest and is emptied backwards, because a
    // new context needs the next shorter one as its suffix. When memory runs out some links may
    // already be set, so the caller restarts the model.
    do {
        auto *c1 = static_cast<h_context *>(mem.alloc_context());
        if (c1 == nullptr)
            return nullptr;
        c1->num_stats = 1;
        *c1->one_state() = up_state;
        c1->suffix = ref(c);
        ps[--num_ps]->set_successor(ref(c1));
        c = c1;
    } while (num_ps != 0);
    return c;
}

// Adds the found symbol to the contexts that escaped, from max_context down to min_context, and
// picks the next context. A failed allocation restarts the model, which invalidates the pointers
// held here, so those paths return at once.
void ppmd_h_model::impl::update_model() {
    uint32_t f_successor = found_state->successor();
    const unsigned f_symbol = found_state->symbol;

    ppmd::strengthen_in_suffix(*this);

    if (order_fall == 0) {
        min_context = max_context = create_successors(true);
        if (min_context == nullptr) {
            restart();
            return;
        }
        found_state->set_successor(ref(min_context));
        return;
    }

    *mem.text++ = static_cast<uint8_t>(f_symbol);
    uint32_t successor = ref(mem.text);
    if (mem.text >= mem.units_start) {
        restart();
        return;
    }

    if (f_successor != 0) {
        // At or below the text position it is text, not a context, so contexts have to be made for
        // it.
        if (f_successor <= successor) {
            h_context *cs = create_successors(false);
            if (cs == nullptr) {
                restart();
                return;
            }
            f_successor = ref(cs);
        }
        // Back at full order, the new states can link straight to the next context, and the byte
        // just stored is dropped if there are contexts to extend.
        if (--order_fall == 0) {
            successor = f_successor;
            mem.text -= (max_context != min_context);
        }
    } else {
        found_state->set_successor(successor);
        f_successor = ref(min_context);
    }

    const unsigned ns = min_context->num_stats;
    const uint32_t f_freq = found_state->freq;
    // The weight of the other symbols and the escape, less one for each other symbol: a total of
    // 20 with 4 symbols and a found frequency of 6 gives 20 - 4 - 5 = 11.
    const uint32_t s0 = min_context->summ_freq - ns - (f_freq - 1);

    for (h_context *c = max_context; c != min_context; c = suffix(c)) {
        unsigned ns1 = c->num_stats;
        if (ns1 != 1) {
            if ((ns1 & 1) == 0) {
                void *grown = mem.expand_units(stats(c), ns1 >> 1);
                if (grown == nullptr) {
                    restart();
                    return;
                }
                c->stats = ref(grown);
            }
            // Raises the total of a context much smaller than min_context. With ns1 2, ns 8 and
            // total 10, both conditions hold and the total becomes 10 + 1 + 2 = 13.
            c->summ_freq = static_cast<uint16_t>(c->summ_freq + (2 * ns1 < ns) +
                                                 2 * ((4 * ns1 <= ns) & (c->summ_freq <= 8 * ns1)));
        } else {
            auto *s = static_cast<symbol_state *>(mem.alloc_units(0));
            if (s == nullptr) {
                restart();
                return;
            }
            *s = *c->one_state();
            // Written after the state has been copied, since stats overlies part of it.
            c->stats = ref(s);
            if (s->freq < ppmd::max_freq / 4 - 1)
                s->freq = static_cast<uint8_t>(s->freq << 1);
            else
                s->freq = ppmd::max_freq - 4;
            c->summ_freq = static_cast<uint16_t>(s->freq + init_esc + (ns > 3));
        }
        // With f_freq 1, total 10 and s0 20, cf is 32 and sf 30: below 180, so the new frequency
        // is 1 + 1 + 0 = 2 and the total 13. With f_freq 4 and s0 6, cf is 128 against 96, giving
        // 4 and 14.
        uint32_t cf = 2 * f_freq * (c->summ_freq + 6u);
        uint32_t sf = s0 + c->summ_freq;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            c->summ_freq = static_cast<uint16_t>(c->summ_freq + 3);
        } else {
            cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
            c->summ_freq = static_cast<uint16_t>(c->summ_freq + cf);
        }
        symbol_state *s = stats(c) + ns1;
        s->set_successor(successor);
        s->symbol = static_cast<uint8_t>(f_symbol);
        s->freq = static_cast<uint8_t>(cf);
        c->num_stats = static_cast<uint16_t>(ns1 + 1);
    }
    max_context = min_context = ctx(f_successor);
}

// Halves the frequencies of the current context, keeping them sorted, and
// drops the symbols that fall to zero.
void ppmd_h_model::impl::rescale() {
    symbol_state *st = stats(min_context);
    auto [esc_freq, sum_freq, s] = ppmd::halve_frequencies(*this);
    if (s->freq == 0) {
        // Drops the symbols that fell to zero.
        const unsigned num_stats = min_context->num_stats;
        unsigned i = 0;
        do {
            i++;
        } while ((--s)->freq == 0);
        esc_freq += i;
        min_context->num_stats = static_cast<uint16_t>(min_context->num_stats - i);
        if (min_context->num_stats == 1) {
            symbol_state tmp = *st;
            // Halves the frequency once per halving of esc_freq: 20 with esc_freq 6 goes to 10
            // (3), then 5 (1), and the loop ends.
            do {
                tmp.freq = static_cast<uint8_t>(tmp.freq - (tmp.freq >> 1));
                esc_freq >>= 1;
            } while (esc_freq > 1);
            mem.free_units(st, (num_stats + 1) >> 1);
            *(found_state = min_context->one_state()) = tmp;
            return;
        }
        unsigned n0 = (num_stats + 1) >> 1;
        unsigned n1 = (min_context->num_stats + 1u) >> 1;
        if (n0 != n1)
            min_context->stats = ref(mem.shrink_units(st, n0, n1));
    }
    min_context->summ_freq = static_cast<uint16_t>(sum_freq + esc_freq - (esc_freq >> 1));
    found_state = stats(min_context);
}

void ppmd_h_model::impl::next_context() {
    h_context *c = ctx(found_state->successor());
    // With no escape pending, a successor above the text is a finished context and can be used as
    // it is; otherwise update_model has to build or extend something.
    if (order_fall == 0 && reinterpret_cast<uint8_t *>(c) > mem.text)
        min_context = max_context = c;
    else
        update_model();
}

// The found symbol was not the context's first.
// The found symbol was the context's first.
void ppmd_h_model::impl::update1_0() {
    prev_success = 2u * found_state->freq > min_context->summ_freq;
    run_length += static_cast<int32_t>(prev_success);
    min_context->summ_freq = static_cast<uint16_t>(min_context->summ_freq + 4);
    found_state->freq = static_cast<uint8_t>(found_state->freq + 4);
    if (found_state->freq > ppmd::max_freq)
        rescale();
    next_context();
}

void ppmd_h_model::impl::update_bin() {
    // Stopping at 128 keeps the frequency within the 128 rows of bin_summ.
    found_state->freq = static_cast<uint8_t>(found_state->freq + (found_state->freq < 128));
    prev_success = 1;
    run_length++;
    next_context();
}

// The symbol was found after escapes.
void ppmd_h_model::impl::update2() {
    symbol_state *s = found_state;
    s->freq = static_cast<uint8_t>(s->freq + 4);
    min_context->summ_freq = static_cast<uint16_t>(min_context->summ_freq + 4);
    if (s->freq > ppmd::max_freq)
        rescale();
    run_length = init_rl;
    update_model();
}

uint16_t *ppmd_h_model::impl::bin_summ_for_context() {
    const symbol_state *s = min_context->one_state();
    hi_bits_flag = hb2flag.flag[found_state->symbol];
    // The column adds up separate parts: prev_success and the table value in the low three bits, 8
    // for the previous symbol, 16 for the predicted one, and 32 when run_length is negative, whose
    // sign bit the shift moves to bit 5.
    return &bin_summ[s->freq - 1][prev_success + ppmd::tables.ns2bsindx[suffix(min_context)->num_stats - 1] +
                                  hi_bits_flag + 2 * hb2flag.flag[s->symbol] +
                                  ((static_cast<uint32_t>(run_length) >> 26) & 0x20)];
}

ppmd::see_context *ppmd_h_model::impl::make_esc_freq(unsigned num_masked, uint32_t *esc_freq) {
    const unsigned num_stats = min_context->num_stats;
    if (num_stats == 256) {
        *esc_freq = 1;
        return &dummy_see;
    }
    const unsigned non_masked = num_stats - num_masked;
    // Ten symbols with 4 masked, a total of 100 and a suffix of 20 give column 1 + 2 + 0 plus the
    // flag: 6 < 10, 100 < 110, and 4 is not above 6.
    ppmd::see_context *s = see[ns2indx.value[non_masked - 1]] +
                           (non_masked < static_cast<unsigned>(suffix(min_context)->num_stats) - num_stats) +
                           2 * (min_context->summ_freq < 11 * num_stats) + 4 * (num_masked > non_masked) +
                           hi_bits_flag;
    *esc_freq = s->take_mean();
    return s;
}

// Must follow the decoder step for step: same intervals, same updates, same order, or the two
// models drift apart.
void ppmd_h_model::impl::encode(ppmd_range_encoder &rc, unsigned symbol) {
    ppmd::symbol_mask mask;
    if (min_context->num_stats != 1) {
        symbol_state *s = stats(min_context);
        if (s->symbol == symbol) {
            rc.encode(0, s->freq, min_context->summ_freq);
            found_state = s;
            update1_0();
            return;
        }
        prev_success = 0;
        uint32_t sum = s->freq;
        unsigned i = min_context->num_stats - 1u;
        do {
            if ((++s)->symbol == symbol) {
                rc.encode(sum, s->freq, min_context->summ_freq);
                found_state = s;
                update1();
                return;
            }
            sum += s->freq;
        } while (--i != 0);

        hi_bits_flag = hb2flag.flag[found_state->symbol];
        mask.reset();
        mask.mask(s->symbol);
        i = min_context->num_stats - 1u;
        do {
            mask.mask((--s)->symbol);
        } while (--i != 0);
        rc.encode(sum, min_context->summ_freq - sum, min_context->summ_freq);
    } else {
        uint16_t *prob = bin_summ_for_context();
        symbol_state *s = min_context->one_state();
        if (s->symbol == symbol) {
            rc.encode_bit(*prob, 0);
            *prob = ppmd::prob_after_hit(*prob);
            found_state = s;
            update_bin();
            return;
        }
        rc.encode_bit(*prob, 1);
        *prob = ppmd::prob_after_miss(*prob);
        init_esc = ppmd::exp_escape[*prob >> 10];
        mask.reset();
        mask.mask(s->symbol);
        prev_success = 0;
    }

    for (;;) {
        // A shorter context with the same count holds no symbol that has not been tried, so it is
        // passed over.
        const unsigned num_masked = min_context->num_stats;
        do {
            order_fall++;
            // Every byte is in the order-0 context, so this escape is only
            // taken by a model that is not sound.
            if (min_context->suffix == 0)
                return;
            min_context = suffix(min_context);
        } while (min_context->num_stats == num_masked);

        uint32_t esc_freq;
        ppmd::see_context *see_ctx = make_esc_freq(num_masked, &esc_freq);
        symbol_state *s = stats(min_context);
        uint32_t sum = 0;
        unsigned i = min_context->num_stats;
        do {
            unsigned cur = s->symbol;
            if (cur == symbol) {
                uint32_t low = sum;
                symbol_state *s1 = s;
                // Sums on to the end of the array because the coder needs the full total. With
                // unmasked frequencies 3, 5 and 2, the second being sought, and esc_freq 4, this
                // encodes start 3, size 5, total 14.
                do {
                    sum += s->freq & mask[s->symbol];
                    s++;
                } while (--i != 0);
                rc.encode(low, s1->freq, sum + esc_freq);
                see_ctx->update();
                found_state = s1;
                update2();
                return;
            }
            sum += s->freq & mask[cur];
            mask.mask(cur);
            s++;
        } while (--i != 0);

        rc.encode(sum, esc_freq, sum + esc_freq);
        see_ctx->summ = static_cast<uint16_t>(see_ctx->summ + sum + esc_freq);
    }
}

ppmd_h_model::ppmd_h_model() = default;
ppmd_h_model::~ppmd_h_model() = default;

bool ppmd_h_model::allocate(uint32_t size) { return ppmd::allocate_model(impl_, size); }

void ppmd_h_model::free() {
    if (impl_ != nullptr)
        impl_->mem.release();
}

// impl_ is used without a null test, so allocate has to succeed first.
void ppmd_h_model::initialise(unsigned order) {
    // The context chains are walked with room for this many states.
    impl_->max_order = order < ppmd::max_order ? order : ppmd::max_order;
    impl_->restart();
}

int ppmd_h_model::decode_symbol(ppmd_range_decoder &decoder) { return ppmd::decode_symbol(*impl_, decoder); }

void ppmd_h_model::encode_symbol(ppmd_range_encoder &encoder, uint8_t byte) { impl_->encode(encoder, byte); }
