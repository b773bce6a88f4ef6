// PPMd variant I revision 1: variant H's kind of model with per-context
// flags, a reduced order on new text, and a choice of what to do when the
// memory is full: restart, or cut the model back to its most used parts.
#include "formats/ppmd.h"
#include "formats/ppmd_model.h"

using ppmd::symbol_state;

namespace {

// A context: its symbol count less one (0 is a binary context, whose one
// state sits in place of summ_freq and stats), flags (0x04 rescaled, 0x08 a
// symbol of 0x40 or above, 0x10 made after such a symbol), the frequency
// total, the symbol array and the context one symbol shorter.
struct PPMD_MAY_ALIAS i_context {
    uint8_t num_stats;
    uint8_t flags;
    uint16_t summ_freq;
    uint32_t stats;
    uint32_t suffix;

    symbol_state *one_state() { return reinterpret_cast<symbol_state *>(&summ_freq); }
};
static_assert(sizeof(i_context) == ppmd::unit_size);

constexpr ppmd::count_index<260> ns2indx(5);

constexpr unsigned restore_restart = 0;

uint8_t high_flag(unsigned symbol) { return symbol >= 0x40 ? 0x08 : 0; }

}  // namespace

struct ppmd_i_model::impl : ppmd::model_state<i_context> {
    impl() : model_state(ppmd::free_block_layout::i) {}

    unsigned restore_method = 0;
    uint16_t bin_summ[25][64] = {};
    ppmd::see_context see[24][32] = {};

    bool is_binary(const i_context *c) const { return c->num_stats == 0; }
    unsigned symbol_count(const i_context *c) const { return c->num_stats + 1u; }
    // Nothing to record: this variant keeps the class of the preceding symbol in the context's
    // flags (0x10) rather than in a model field.
    void note_first_escape() {}
    bool in_units(uint32_t successor) const { return mem.ptr(successor) >= mem.units_start; }

    void restart();
    void refresh(i_context *c, unsigned old_nu, unsigned scale);
    uint32_t cut_off(i_context *c, unsigned order);
    void restore_model(i_context *c1);
    i_context *create_successors(bool skip, symbol_state *s1, i_context *c);
    i_context *reduce_order(symbol_state *s1, i_context *c);
    void update_model();
    void rescale();
    void next_context();
    void update1() { ppmd::update1(*this); }
    void update1_0();
    void update_bin();
    void update2();
    uint16_t *bin_summ_for_context();
    ppmd::see_context *make_esc_freq(unsigned num_masked, uint32_t *esc_freq);
};

void ppmd_i_model::impl::restart() {
    restart_root(255);
    min_context->flags = 0;
    for (unsigned i = 0, m = 0; m < 25; m++) {
        // When this loop ends, i is the largest frequency that falls in row m, so the table value
        // is divided by that frequency plus one; rows for larger frequencies start with a smaller
        // chance of escape.
        while (ns2indx.value[i] == m)
            i++;
        for (unsigned k = 0; k < 8; k++) {
            uint16_t val = static_cast<uint16_t>(ppmd::bin_scale - ppmd::init_bin_esc[k] / (i + 1));
            for (unsigned r = 0; r < 64; r += 8)
                bin_summ[m][k + r] = val;
        }
    }
    for (unsigned i = 0, m = 0; m < 24; m++) {
        while (ns2indx.value[i + 3] == m + 3)
            i++;
        for (unsigned k = 0; k < 32; k++) {
            ppmd::see_context &s = see[m][k];
            s.shift = ppmd::period_bits - 4;
            s.summ = static_cast<uint16_t>((2 * i + 5) << s.shift);
            s.count = 7;
        }
    }
}

// Moves a context's symbols into a block of the size they need and scales
// their frequencies down (scale 1 halves them).
void ppmd_i_model::impl::refresh(i_context *c, unsigned old_nu, unsigned scale) {
    unsigned i = c->num_stats;
    auto *s = static_cast<symbol_state *>(mem.shrink_units(stats(c), old_nu, (i + 2) >> 1));
    c->stats = ref(s);
    // The rescaled bit survives only when scale is 1; the 0x08 bit is worked out afresh from the
    // symbols, as the one that had set it may be gone.
    unsigned flags = (c->flags & (0x10 + 0x04 * scale)) + high_flag(s->symbol);
    // What is left of the total after the unscaled frequencies are taken off is the escape share.
    // Frequencies 5 and 2 in a total of 10 leave 3; with scale 1 they become 3 and 1, the escape 2
    // and the new total 6. Rounding up keeps a frequency of 1 from reaching 0.
    unsigned esc_freq = c->summ_freq - s->freq;
    s->freq = static_cast<uint8_t>((s->freq + scale) >> scale);
    unsigned sum_freq = s->freq;
    do {
        esc_freq -= (++s)->freq;
        s->freq = static_cast<uint8_t>((s->freq + scale) >> scale);
        sum_freq += s->freq;
        flags |= high_flag(s->symbol);
    } while (--i != 0);
    c->summ_freq = static_cast<uint16_t>(sum_freq + ((esc_freq + scale) >> scale));
    c->flags = static_cast<uint8_t>(flags);
}

// Removes from the tree below `c` the symbols whose successors are still
// text, and the contexts left empty above order 9; returns `c`, or 0 when
// it went too.
uint32_t ppmd_i_model::impl::cut_off(i_context *c, unsigned order) {
    if (c->num_stats == 0) {
        symbol_state *s = c->one_state();
        if (in_units(s->successor())) {
            if (order < max_order)
                s->set_successor(cut_off(ctx(s->successor()), order + 1));
            else
                s->set_successor(0);
            // A binary context that has lost its child stays up to order 9 with successor 0, which
            // update_model takes as having no successor yet.
            if (s->successor() != 0 || order <= 9)
                return ref(c);
        }
        mem.special_free_unit(c);
        return 0;
    }

    const unsigned nu = (c->num_stats + 2u) >> 1;
    // The array may move, so the new address is stored before states are reached through stats.
    c->stats = ref(mem.move_units_up(stats(c), nu));
    int i = c->num_stats;
    // Goes from the last state to the first, so the state swapped in from position i has been
    // handled already. With three states and the middle one dropped, state 2 moves to place 1 and
    // i falls from 2 to 1.
    for (int k = i; k >= 0; k--) {
        symbol_state *s = stats(c) + k;
        if (!in_units(s->successor())) {
            symbol_state *s2 = stats(c) + i--;
            s->set_successor(0);
            ppmd::swap_states(s, s2);
        } else if (order < max_order) {
            s->set_successor(cut_off(ctx(s->successor()), order + 1));
        } else {
            s->set_successor(0);
        }
    }

    // The order-0 context keeps its symbols, with successor 0, because coding counts on every byte
    // being found there.
    if (i != c->num_stats && order != 0) {
        c->num_stats = static_cast<uint8_t>(i);
        symbol_state *s = stats(c);
        if (i < 0) {
            mem.free_units(s, nu);
            mem.special_free_unit(c);
            return 0;
        }
        if (i == 0) {
            c->flags = static_cast<uint8_t>((c->flags & 0x10) + high_flag(s->symbol));
            *c->one_state() = *s;
            mem.free_units(s, nu);
            // Shrinks the frequency but not to zero: 45 becomes 7 and 1 stays 1.
            c->one_state()->freq = static_cast<uint8_t>((c->one_state()->freq + 11u) >> 3);
        } else {
            refresh(c, nu, c->summ_freq > 16 * i);
        }
    }
    return ref(c);
}

// The memory is full: takes back the symbol just added to the contexts
// from max_context down to c1, then restarts or cuts the model back.
void ppmd_i_model::impl::restore_model(i_context *c1) {
    // Text positions held in states mean nothing once the text starts over. restart discards them
    // with the model, and cut_off removes or clears them.
    mem.reset_text();
    i_context *c = max_context;
    // The contexts before c1 already have the new symbol, in the last place, so lowering the count
    // takes it off; c1 itself and those after it do not have it.
    for (; c != c1; c = suffix(c)) {
        if (--c->num_stats == 0) {
            symbol_state *s = stats(c);
            c->flags = static_cast<uint8_t>((c->flags & 0x10) + high_flag(s->symbol));
            *c->one_state() = *s;
            mem.special_free_unit(s);
            c->one_state()->freq = static_cast<uint8_t>((c->one_state()->freq + 11u) >> 3);
        } else {
            // num_stats is already lowered, so the old count was num_stats + 2 and its block
            // (num_stats + 3) >> 1 units.
            refresh(c, (c->num_stats + 3u) >> 1, 0);
        }
    }
    for (; c != min_context; c = suffix(c)) {
        if (c->num_stats == 0) {
            symbol_state *s = c->one_state();
            s->freq = static_cast<uint8_t>(s->freq - (s->freq >> 1));
        } else if ((c->summ_freq = static_cast<uint16_t>(c->summ_freq + 4)) > 128 + 4 * c->num_stats) {
            refresh(c, (c->num_stats + 2u) >> 1, 1);
        }
    }

    // A model that fills less than half of the memory is restarted even under the cut-back
    // methods.
    if (restore_method == restore_restart || mem.used_memory() < (mem.size() >> 1)) {
        restart();
        return;
    }
    // cut_off has to start at the order-0 context, and max_context stays there, so order_fall is
    // set to the full max_order. min_context is not touched: next_context and update2 copy
    // max_context to it afterwards.
    while (max_context->suffix != 0)
        max_context = suffix(max_context);
    do {
        cut_off(max_context, 0);
        mem.expand_text_area();
    } while (mem.used_memory() > 3 * (mem.size() >> 2));
    mem.reset_glue();
    order_fall = max_order;
}

i_context *ppmd_i_model::impl::create_successors(bool skip, symbol_state *s1, i_context *c) {
    const uint32_t up_branch = found_state->successor();
    const unsigned f_symbol = found_state->symbol;
    symbol_state *ps[ppmd::max_order + 1];
    unsigned num_ps = 0;
    if (!skip)
        ps[num_ps++] = found_state;

    while (c->suffix != 0) {
        c = suffix(c);
        symbol_state *s;
        // s1 is the state that strengthen_in_suffix returned for the first suffix context; using
        // it there skips both the search and the increase below.
        if (s1 != nullptr) {
            s = s1;
            s1 = nullptr;
        } else if (c->num_stats != 0) {
            for (s = stats(c); s->symbol != f_symbol; s++) {
            }
            if (s->freq < ppmd::max_freq - 9) {
                s->freq++;
                c->summ_freq++;
            }
        } else {
            s = c->one_state();
            s->freq = static_cast<uint8_t>(s->freq + (!suffix(c)->num_stats & (s->freq < 24)));
        }
        uint32_t successor = s->successor();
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
    // For 0x61 followed by 0x20 the flags are 2 * 0x08 + 0 = 0x10: made after a high symbol,
    // holding a low one.
    const uint8_t flags = static_cast<uint8_t>(2 * high_flag(f_symbol) + high_flag(up_state.symbol));
    if (c->num_stats == 0) {
        up_state.freq = c->one_state()->freq;
    } else {
        symbol_state *s;
        for (s = stats(c); s->symbol != up_state.symbol; s++) {
        }
        // With cf 10 and s0 5, 20 > 5, so the frequency is 1 + 17 / 5 = 4; with cf 3 and s0 10 it
        // is 2.
        uint32_t cf = s->freq - 1u;
        uint32_t s0 = c->summ_freq - c->num_stats - cf;
        up_state.freq = static_cast<uint8_t>(1 + (2 * cf <= s0 ? (5 * cf > s0) : (cf + 2 * s0 - 3) / s0));
    }

    do {
        auto *c1 = static_cast<i_context *>(mem.alloc_context());
        if (c1 == nullptr)
            return nullptr;
        c1->num_stats = 0;
        c1->flags = flags;
        *c1->one_state() = up_state;
        c1->suffix = ref(c);
        ps[--num_ps]->set_successor(ref(c1));
        c = c1;
    } while (num_ps != 0);
    return c;
}

// The found symbol has no successor yet: points it and the suffixes' states
// for it at the text, down to the first suffix state that has a successor.
i_context *ppmd_i_model::impl::reduce_order(symbol_state *s1, i_context *c) {
    symbol_state *s = nullptr;
    i_context *c1 = c;
    const uint32_t up_branch = ref(mem.text);
    const unsigned f_symbol = found_state->symbol;

    found_state->set_successor(up_branch);
    // order_fall grows by one for each state pointed at the text, so that update_model can tell
    // how far it is from full order.
    order_fall++;
    for (;;) {
        if (s1 != nullptr) {
            c = suffix(c);
            s = s1;
            s1 = nullptr;
        } else {
            // The order-0 context was reached without finding a successor, so it becomes the next
            // context.
            if (c->suffix == 0)
                return c;
            c = suffix(c);
            if (c->num_stats != 0) {
                s = stats(c);
                if (s->symbol != f_symbol) {
                    do {
                        s++;
                    } while (s->symbol != f_symbol);
                }
                if (s->freq < ppmd::max_freq - 9) {
                    s->freq = static_cast<uint8_t>(s->freq + 2);
                    c->summ_freq = static_cast<uint16_t>(c->summ_freq + 2);
                }
            } else {
                s = c->one_state();
                s->freq = static_cast<uint8_t>(s->freq + (s->freq < 32));
            }
        }
        if (s->successor() != 0)
            break;
        s->set_successor(up_branch);
        order_fall++;
    }

    // At or below up_branch it is text, so contexts are made for it. create_successors takes the
    // symbol and branch from found_state, which is lent to s for the call and then put back.
    if (s->successor() <= up_branch) {
        symbol_state *saved = found_state;
        found_state = s;
        i_context *successor = create_successors(false, nullptr, c);
        s->set_successor(successor == nullptr ? 0 : ref(successor));
        found_state = saved;
    }
    // order_fall was 0 and found_state alone was pointed at the text; it can take the context
    // directly, and the byte stored for it is taken back.
    if (order_fall == 1 && c1 == max_context) {
        found_state->set_successor(s->successor());
        mem.text--;
    }
    return s->successor() == 0 ? nullptr : ctx(s->successor());
}

// Some paths, such as the full-order one and restore_model's cut back, set max_context alone, so
// the callers copy it to min_context afterwards.
void ppmd_i_model::impl::update_model() {
    uint32_t f_successor = found_state->successor();
    const unsigned f_freq = found_state->freq;
    const unsigned f_symbol = found_state->symbol;
    symbol_state *s = ppmd::strengthen_in_suffix(*this);

    i_context *c = max_context;
    // Here the successor is text, since next_context takes the shortcut for a context. No context
    // was escaped from, so none needs the symbol added.
    if (order_fall == 0 && f_successor != 0) {
        i_context *cs = create_successors(true, s, min_context);
        if (cs == nullptr) {
            found_state->set_successor(0);
            restore_model(c);
        } else {
            found_state->set_successor(ref(cs));
            max_context = cs;
        }
        return;
    }

    *mem.text++ = static_cast<uint8_t>(f_symbol);
    uint32_t successor = ref(mem.text);
    if (mem.text >= mem.units_start) {
        restore_model(c);
        return;
    }

    if (f_successor == 0) {
        i_context *cs = reduce_order(s, min_context);
        if (cs == nullptr) {
            restore_model(c);
            return;
        }
        f_successor = ref(cs);
    } else if (!in_units(f_successor)) {
        i_context *cs = create_successors(false, s, min_context);
        if (cs == nullptr) {
            restore_model(c);
            return;
        }
        f_successor = ref(cs);
    }

    if (--order_fall == 0) {
        successor = f_successor;
        mem.text -= (max_context != min_context);
    }

    const unsigned ns = min_context->num_stats;
    // ns is the count less one, so this takes off one for each other symbol: total 20, 4 symbols
    // and frequency 6 give 20 - 3 - 6 = 11.
    const uint32_t s0 = min_context->summ_freq - ns - f_freq;
    const uint8_t flag = high_flag(f_symbol);

    for (; c != min_context; c = suffix(c)) {
        unsigned ns1 = c->num_stats;
        if (ns1 != 0) {
            // An odd value means an even count: the two-state units are full.
            if ((ns1 & 1) != 0) {
                void *grown = mem.expand_units(stats(c), (ns1 + 1) >> 1);
                if (grown == nullptr) {
                    // c is the first context without the new symbol; restore_model undoes the ones
                    // before it.
                    restore_model(c);
                    return;
                }
                c->stats = ref(grown);
            }
            c->summ_freq = static_cast<uint16_t>(c->summ_freq + (3 * ns1 + 1 < ns));
        } else {
            auto *s2 = static_cast<symbol_state *>(mem.alloc_units(0));
            if (s2 == nullptr) {
                restore_model(c);
                return;
            }
            *s2 = *c->one_state();
            c->stats = ref(s2);
            if (s2->freq < ppmd::max_freq / 4 - 1)
                s2->freq = static_cast<uint8_t>(s2->freq << 1);
            else
                s2->freq = ppmd::max_freq - 4;
            c->summ_freq = static_cast<uint16_t>(s2->freq + init_esc + (ns > 2));
        }
        // With f_freq 10, total 10 and s0 5, cf is 320 and sf 15: not below 90 and above 135, 180
        // and 225, so the new frequency is 7 and the total 17.
        uint32_t cf = 2 * f_freq * (c->summ_freq + 6u);
        uint32_t sf = s0 + c->summ_freq;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            c->summ_freq = static_cast<uint16_t>(c->summ_freq + 4);
        } else {
            cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
            c->summ_freq = static_cast<uint16_t>(c->summ_freq + cf);
        }
        symbol_state *s2 = stats(c) + ns1 + 1;
        s2->set_successor(successor);
        s2->symbol = static_cast<uint8_t>(f_symbol);
        s2->freq = static_cast<uint8_t>(cf);
        c->flags |= flag;
        c->num_stats = static_cast<uint8_t>(ns1 + 1);
    }
    max_context = min_context = ctx(f_successor);
}

void ppmd_i_model::impl::rescale() {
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
        min_context->num_stats = static_cast<uint8_t>(min_context->num_stats - i);
        if (min_context->num_stats == 0) {
            symbol_state tmp = *st;
            // Frequency 20 with esc_freq 6 gives (40 + 5) / 6 = 7; the larger the escape share,
            // the weaker the state left.
            tmp.freq = static_cast<uint8_t>((2 * tmp.freq + esc_freq - 1) / esc_freq);
            if (tmp.freq > ppmd::max_freq / 3)
                tmp.freq = ppmd::max_freq / 3;
            mem.free_units(st, (num_stats + 2) >> 1);
            // The 0x04 bit is not kept, as bin_summ_for_context adds the flags to a column whose
            // low three bits hold other values.
            min_context->flags = static_cast<uint8_t>((min_context->flags & 0x10) + high_flag(tmp.symbol));
            *(found_state = min_context->one_state()) = tmp;
            return;
        }
        unsigned n0 = (num_stats + 2) >> 1;
        unsigned n1 = (min_context->num_stats + 2u) >> 1;
        if (n0 != n1)
            min_context->stats = ref(mem.shrink_units(st, n0, n1));
        unsigned flags = min_context->flags & ~0x08u;
        s = stats(min_context);
        flags |= high_flag(s->symbol);
        for (i = min_context->num_stats; i != 0; i--)
            flags |= high_flag((++s)->symbol);
        min_context->flags = static_cast<uint8_t>(flags);
    }
    min_context->summ_freq = static_cast<uint16_t>(sum_freq + esc_freq - (esc_freq >> 1));
    min_context->flags |= 0x04;
    found_state = stats(min_context);
}

void ppmd_i_model::impl::next_context() {
    uint32_t successor = found_state->successor();
    if (order_fall == 0 && in_units(successor)) {
        min_context = max_context = ctx(successor);
    } else {
        update_model();
        min_context = max_context;
    }
}

void ppmd_i_model::impl::update1_0() {
    prev_success = 2u * found_state->freq >= min_context->summ_freq;
    run_length += static_cast<int32_t>(prev_success);
    min_context->summ_freq = static_cast<uint16_t>(min_context->summ_freq + 4);
    found_state->freq = static_cast<uint8_t>(found_state->freq + 4);
    if (found_state->freq > ppmd::max_freq)
        rescale();
    next_context();
}

void ppmd_i_model::impl::update_bin() {
    found_state->freq = static_cast<uint8_t>(found_state->freq + (found_state->freq < 196));
    prev_success = 1;
    run_length++;
    next_context();
}

void ppmd_i_model::impl::update2() {
    min_context->summ_freq = static_cast<uint16_t>(min_context->summ_freq + 4);
    found_state->freq = static_cast<uint8_t>(found_state->freq + 4);
    if (found_state->freq > ppmd::max_freq)
        rescale();
    run_length = init_rl;
    // After an escape order_fall is above 0, so the shortcut in next_context could not apply and
    // update_model is called directly.
    update_model();
    min_context = max_context;
}

uint16_t *ppmd_i_model::impl::bin_summ_for_context() {
    const symbol_state *s = min_context->one_state();
    // The context's flags fill bits 3 and 4 of the column (0x08 and 0x10), and a negative
    // run_length sets bit 5, as the shift moves its sign bit to 0x20.
    return &bin_summ[ns2indx.value[s->freq - 1]]
                    [ppmd::tables.ns2bsindx[suffix(min_context)->num_stats] + prev_success + min_context->flags +
                     ((static_cast<uint32_t>(run_length) >> 26) & 0x20)];
}

ppmd::see_context *ppmd_i_model::impl::make_esc_freq(unsigned num_masked, uint32_t *esc_freq) {
    const unsigned num_stats = min_context->num_stats;
    // 0xFF stands for 256 symbols: no byte is left to escape to, so the shared dummy estimate and
    // a frequency of 1 are used.
    if (num_stats == 0xFF) {
        *esc_freq = 1;
        return &dummy_see;
    }
    // Five symbols (num_stats 4) with total 60, a suffix num_stats of 9, num_masked 2 and flags
    // 0x08 give column 1 + 2 + 8 = 11, since 60 > 55 and 8 < 11.
    ppmd::see_context *s = see[ns2indx.value[num_stats + 2] - 3] + (min_context->summ_freq > 11 * (num_stats + 1)) +
                           2 * (2 * num_stats < suffix(min_context)->num_stats + num_masked) + min_context->flags;
    *esc_freq = s->take_mean();
    return s;
}

// impl is incomplete in the header, and unique_ptr needs the full type to destroy it, so these
// members are defined here.
ppmd_i_model::ppmd_i_model() = default;
ppmd_i_model::~ppmd_i_model() = default;

bool ppmd_i_model::allocate(uint32_t size) { return ppmd::allocate_model(impl_, size); }

void ppmd_i_model::free() {
    if (impl_ != nullptr)
        impl_->mem.release();
}

void ppmd_i_model::initialise(unsigned order, unsigned restore_method) {
    // The context chains are walked with room for this many states.
    impl_->max_order = order < ppmd::max_order ? order : ppmd::max_order;
    // Methods 1 and 2 act alike, because restore_model tests only for 0.
    impl_->restore_method = restore_method;
    impl_->restart();
}

int ppmd_i_model::decode_symbol(ppmd_range_decoder &decoder) { return ppmd::decode_symbol(*impl_, decoder); }
