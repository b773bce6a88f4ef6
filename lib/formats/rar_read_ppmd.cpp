// PPMd blocks of RAR data: the block header, then variant H symbols fed by
// the RAR range decoder from the bit input, with an escape character that
// introduces table changes, matches and runs.
#include <cerrno>
#include <new>

#include "formats/ppmd.h"
#include "formats/rar_read.h"

namespace {

// Decodes one PPMd-coded RAR block: rar_ppmd_start reads the block header and prepares the model
// and the range decoder, then repeated rar_ppmd_step calls turn symbols into literals, matches or
// a change of state. Both work on the rar_ppmd held by the decoder, so what the model has learnt
// carries over between blocks until a header asks for a reset.
constexpr uint32_t flag_reset = 0x20;
constexpr uint32_t flag_escape = 0x40;
constexpr uint32_t flag_high_order = 0x10;
constexpr int max_restarts = 1024;

}  // namespace

// The model and its range decoder, which takes its bytes from the bit input.
struct rar_ppmd final : ppmd_byte_source {
    rar_ppmd(archive_read *archive, rar_decoder &decoder) : a(archive), d(decoder) {}

    // A byte is all this can return, so missing input yields 0 and sets exhausted; next_symbol and
    // rar_ppmd_start test that flag after using the range decoder.
    uint8_t read_byte() override
    {
        if (!rar_bits_need(a, d, 8)) {
            exhausted = true;
            return 0;
        }
        return static_cast<uint8_t>(rar_bits_take(d, 8));
    }

    archive_read *a;
    rar_decoder &d;
    bool exhausted = false;
    // Set once a reset has built the model; while it is false, a block without a reset is refused.
    bool valid = false;
    int escape = 2;
    ppmd_h_model model;
    ppmd_range_decoder range{ppmd_range_kind::rar, *this};
};

void rar_ppmd_deleter::operator()(rar_ppmd *ppmd) const { delete ppmd; }

namespace {

int truncated(archive_read *a) { return rar_fail(a, "Truncated RAR file data", AR_FAILED); }

// The next symbol, or a failure status with its message.
int next_symbol(archive_read *a, rar_ppmd &p)
{
    const int symbol = p.model.decode_symbol(p.range);
    // Tested before the symbol itself, which may come from the zeros standing in for missing input
    // and still look valid.
    if (p.exhausted)
        return truncated(a);
    if (symbol < 0)
        return rar_fail(a, "Invalid symbol", AR_FAILED);
    return symbol;
}

}  // namespace

int rar_ppmd_start(archive_read *a, rar_decoder &d)
{
    if (!rar_bits_need(a, d, 7))
        return truncated(a);
    const uint32_t flags = rar_bits_take(d, 7);
    uint32_t memory = 0;
    if (flags & flag_reset) {
        if (!rar_bits_need(a, d, 8))
            return truncated(a);
        // Byte 0 asks for 1 MiB of model memory, byte 255 for 256 MiB.
        memory = (rar_bits_take(d, 8) + 1) << 20;
    }
    int escape = 2;
    if (flags & flag_escape) {
        if (!rar_bits_need(a, d, 8))
            return truncated(a);
        escape = static_cast<int>(rar_bits_take(d, 8));
    }
    if (d.ppmd == nullptr) {
        d.ppmd.reset(new (std::nothrow) rar_ppmd(a, d));
        if (d.ppmd == nullptr) {
            archive_set_error(a, ENOMEM, "Out of memory");
            return AR_FATAL;
        }
    }
    rar_ppmd &p = *d.ppmd;
    p.escape = escape;
    p.exhausted = false;
    if (flags & flag_reset) {
        unsigned order = (flags & 0x1F) + 1;
        // Low bits 0 to 15 give orders 1 to 16 directly. With 0x10 set the orders go up in threes:
        // 0x10 gives 3 * 17 - 32 = 19 and 0x1F gives 3 * 32 - 32 = 64.
        if (flags & flag_high_order)
            order = 3 * order - 32;
        if (order == 1)
            return truncated(a);
        // Cleared first, so that a reset failing below bars later blocks from continuing with a
        // half-built model.
        p.valid = false;
        if (!p.model.allocate(memory)) {
            archive_set_error(a, ENOMEM, "Out of memory");
            return AR_FATAL;
        }
        if (!p.range.start() || p.exhausted)
            return rar_fail(a, "Unable to initialize PPMd range decoder", AR_FAILED);
        p.model.initialise(order);
        p.valid = true;
        return AR_OK;
    }
    if (!p.valid)
        return rar_fail(a, "Invalid PPMd sequence", AR_FAILED);
    // The model keeps its statistics here, but the range decoder starts afresh from this block's
    // input.
    if (!p.range.start() || p.exhausted)
        return rar_fail(a, "Unable to initialize PPMd range decoder", AR_FAILED);
    return AR_OK;
}

int rar_ppmd_step(archive_read *a, rar_decoder &d)
{
    rar_ppmd &p = *d.ppmd;
    int symbol = next_symbol(a, p);
    if (symbol < 0)
        return symbol;
    if (symbol != p.escape) {
        rar_put_literal(d, static_cast<uint8_t>(symbol));
        return AR_OK;
    }
    const int code = next_symbol(a, p);
    if (code < 0)
        return code;
    switch (code) {
    case 0:
        if (++d.ppmd_restarts > max_restarts)
            return rar_fail(a, "Bad RAR file data", AR_FAILED);
        d.start_new_table = true;
        return AR_OK;
    case 2:
        return AR_EOF;
    case 3:
        archive_set_error(a, AR_ERRNO_MISC, "Parsing filters is unsupported");
        return AR_FAILED;
    case 4: {
        uint32_t offset = 0;
        for (int i = 0; i < 3; ++i) {
            if ((symbol = next_symbol(a, p)) < 0)
                return symbol;
            offset = offset << 8 | static_cast<uint32_t>(symbol);
        }
        const int length = next_symbol(a, p);
        if (length < 0)
            return length;
        // The offset comes high byte first: 0, 1, 0 makes 256, so the match lies 258 bytes back.
        // Lengths run from 32 to 287.
        rar_copy_match(d, offset + 2, static_cast<uint32_t>(length) + 32);
        return AR_OK;
    }
    case 5: {
        const int length = next_symbol(a, p);
        if (length < 0)
            return length;
        // Distance 1 repeats the last output byte, 4 to 259 times.
        rar_copy_match(d, 1, static_cast<uint32_t>(length) + 4);
        return AR_OK;
    }
    default:
        rar_put_literal(d, static_cast<uint8_t>(p.escape));
        return AR_OK;
    }
}
