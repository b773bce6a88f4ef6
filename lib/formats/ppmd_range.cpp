// The range coders that drive the PPMd models: the 7z decoder and encoder,
// and the two carry-less decoders (RAR, and variant I's for zip), which keep
// Low beside Range and Code.
#include "formats/ppmd.h"

namespace {

constexpr uint32_t top = 1u << 24;
constexpr uint32_t bottom = 1u << 15;
constexpr uint32_t bin_total_bits = 14;

}  // namespace

ppmd_range_decoder::ppmd_range_decoder(ppmd_range_kind kind, ppmd_byte_source &source)
    : kind_(kind), source_(source) {}

bool ppmd_range_decoder::start() {
    range_ = 0xFFFFFFFF;
    low_ = 0;
    code_ = 0;
    // A 7z stream opens with the encoder's initial cache_ of 0, which holds no code bits.
    if (kind_ == ppmd_range_kind::seven_zip && source_.read_byte() != 0)
        return false;
    for (int i = 0; i < 4; i++)
        code_ = code_ << 8 | source_.read_byte();
    return code_ < 0xFFFFFFFF;
}

uint32_t ppmd_range_decoder::threshold(uint32_t total) {
    uint32_t r = range_ / total;
    // Only a damaged stream gets a total above the range; a count at the
    // total makes the model report it before anything is decoded.
    if (r == 0)
        return total;
    // range_ becomes the width of one count, so decode must follow with start and size on the same
    // scale. On a fresh range, a total of 257 gives 0xFFFFFFFF / 257 = 16711935.
    range_ = r;
    return (kind_ == ppmd_range_kind::rar ? code_ - low_ : code_) / range_;
}

void ppmd_range_decoder::decode(uint32_t start, uint32_t size) {
    uint32_t offset = start * range_;
    if (kind_ != ppmd_range_kind::rar)
        code_ -= offset;
    // The kind that also reduces code_ needs low_ only for the top-byte test in normalise.
    if (kind_ != ppmd_range_kind::seven_zip)
        low_ += offset;
    range_ *= size;
    normalise();
}

unsigned ppmd_range_decoder::decode_bit(uint32_t size0) {
    if (kind_ == ppmd_range_kind::seven_zip) {
        uint32_t bound = (range_ >> bin_total_bits) * size0;
        unsigned bit = 0;
        if (code_ < bound) {
            range_ = bound;
        } else {
            code_ -= bound;
            range_ -= bound;
            bit = 1;
        }
        normalise();
        return bit;
    }
    const uint32_t total = 1u << bin_total_bits;
    if (threshold(total) < size0) {
        decode(0, size0);
        return 0;
    }
    decode(size0, total - size0);
    return 1;
}

void ppmd_range_decoder::normalise() {
    if (kind_ == ppmd_range_kind::seven_zip) {
        while (range_ < top) {
            code_ = code_ << 8 | source_.read_byte();
            range_ <<= 8;
        }
        return;
    }
    for (;;) {
        if ((low_ ^ (low_ + range_)) >= top) {
            if (range_ >= bottom)
                return;
            // The top byte is still unsettled but the range is too small, so it is cut to end at
            // the next multiple of bottom. With low_ 0x12FFFFF0 and range_ 0x100 it becomes 0x10,
            // and no carry can reach bytes already shifted out.
            range_ = (0 - low_) & (bottom - 1);
        }
        code_ = code_ << 8 | source_.read_byte();
        range_ <<= 8;
        low_ <<= 8;
    }
}

ppmd_range_encoder::ppmd_range_encoder(ppmd_byte_sink &sink) : sink_(sink) {}

void ppmd_range_encoder::start() {
    low_ = 0;
    range_ = 0xFFFFFFFF;
    cache_ = 0;
    cache_size_ = 1;
}

// A top byte of 0xFF without a carry stays pending, since a later carry could still change it.
// cache_size_ counts cache_ plus those bytes: cache_ 0x12 with two pending goes out as 12 FF FF,
// or as 13 00 00 after a carry.
void ppmd_range_encoder::shift_low() {
    if (static_cast<uint32_t>(low_) < 0xFF000000 || (low_ >> 32) != 0) {
        uint8_t carry = static_cast<uint8_t>(low_ >> 32);
        uint8_t pending = cache_;
        do {
            sink_.write_byte(static_cast<uint8_t>(pending + carry));
            pending = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = static_cast<uint8_t>(static_cast<uint32_t>(low_) >> 24);
    }
    cache_size_++;
    low_ = static_cast<uint32_t>(low_) << 8;
}

void ppmd_range_encoder::encode(uint32_t start, uint32_t size, uint32_t total) {
    range_ /= total;
    low_ += static_cast<uint64_t>(start) * range_;
    range_ *= size;
    while (range_ < top) {
        range_ <<= 8;
        shift_low();
    }
}

// Bit 0 takes the lower part, as in decode_bit. size0 must lie strictly between 0 and 1 << 14,
// because a range_ of 0 would never leave the loop below.
void ppmd_range_encoder::encode_bit(uint32_t size0, unsigned bit) {
    uint32_t bound = (range_ >> bin_total_bits) * size0;
    if (bit == 0) {
        range_ = bound;
    } else {
        low_ += bound;
        range_ -= bound;
    }
    while (range_ < top) {
        range_ <<= 8;
        shift_low();
    }
}

void ppmd_range_encoder::flush() {
    // One shift releases cache_ and any pending bytes, and four more push out the 32 bits of low_.
    for (int i = 0; i < 5; i++)
        shift_low();
}
