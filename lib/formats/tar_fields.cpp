#include "formats/tar_fields.h"

#include <limits>

namespace {

constexpr int64_t max_value = std::numeric_limits<int64_t>::max();
constexpr int64_t min_value = std::numeric_limits<int64_t>::min();

// Big-endian two's complement over the whole field. The first byte gives
// only its low 7 bits, bit 6 being the sign, copied into bit 7.
int64_t parse_base256(const unsigned char *p, size_t width)
{
    const unsigned char first = static_cast<unsigned char>((p[0] & 0x7F) | ((p[0] & 0x40) << 1));
    const bool negative = (first & 0x80) != 0;
    const unsigned char sign_byte = negative ? 0xFF : 0x00;
    size_t start = 0;
    if (width > 8) {
        start = width - 8;
        for (size_t i = 0; i < start; ++i) {
            if ((i == 0 ? first : p[i]) != sign_byte)
                return negative ? min_value : max_value;
        }
        if (((p[start] & 0x80) != 0) != negative)
            return negative ? min_value : max_value;
    }
    uint64_t value = negative ? ~uint64_t{0} : 0;
    for (size_t i = start; i < width; ++i)
        value = (value << 8) | (i == 0 ? first : p[i]);
    return static_cast<int64_t>(value);
}

}  // namespace

int64_t tar_parse_text_number(const char *text, size_t length, int base)
{
    size_t i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < length && text[i] == '-') {
        negative = true;
        ++i;
    }
    // Accumulate the magnitude; the negative side reaches one further.
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(max_value);
    uint64_t value = 0;
    for (; i < length; ++i) {
        const int digit = text[i] - '0';
        if (digit < 0 || digit >= base)
            break;
        if (value > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
            return negative ? min_value : max_value;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    if (!negative)
        return static_cast<int64_t>(value);
    return value == (uint64_t{1} << 63) ? min_value : -static_cast<int64_t>(value);
}

int64_t tar_parse_number(const char *field, size_t width)
{
    if (width == 0)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(field);
    if ((p[0] & 0x80) != 0)
        return parse_base256(p, width);
    return tar_parse_text_number(field, width, 8);
}
