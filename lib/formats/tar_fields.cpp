#include "formats/tar_fields.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/handle.h"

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

// The octal digits that begin the eight bytes at text (at most eight), as
// a value, and their count; a few word operations in place of a loop, as
// every numeric field of every header passes here. Little-endian words.
uint64_t leading_octal_word(const char *text, size_t &count)
{
    uint64_t word;
    std::memcpy(&word, text, sizeof(word));
    // A byte is a digit when its top five bits are 00110.
    const uint64_t not_digit = (word & 0xF8F8F8F8F8F8F8F8) ^ 0x3030303030303030;
    count = not_digit == 0 ? 8 : static_cast<size_t>(std::countr_zero(not_digit)) / 8;
    if (count == 0)
        return 0;
    // The digits end in the top byte, zeros lead; then neighbours combine
    // into ever wider lanes: 2 digits, 4, 8.
    uint64_t lanes = (word & 0x0707070707070707) << (64 - 8 * count);
    lanes = ((lanes & 0x00FF00FF00FF00FF) << 3) + ((lanes >> 8) & 0x00FF00FF00FF00FF);
    lanes = ((lanes & 0x0000FFFF0000FFFF) << 6) + ((lanes >> 16) & 0x0000FFFF0000FFFF);
    return ((lanes & 0xFFFFFFFF) << 12) + (lanes >> 32);
}

// The digits of tar_parse_text_number from text[i], in a base the compiler
// knows: the overflow bounds are constants and the products shifts or leas.
template <uint64_t Base>
int64_t parse_digits(const char *text, size_t i, size_t length, bool negative)
{
    // The negative side reaches one further. Above `cutoff` any further
    // digit overflows; at it, any digit above `last`.
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(max_value);
    const uint64_t cutoff = limit / Base;
    const uint64_t last = limit % Base;
    uint64_t value = 0;
    if constexpr (Base == 8 && std::endian::native == std::endian::little) {
        // The first eight digits cannot overflow.
        if (length - i >= 8) {
            size_t count = 0;
            value = leading_octal_word(text + i, count);
            i += count;
        }
    }
    for (; i < length; ++i) {
        const auto digit = static_cast<uint64_t>(static_cast<unsigned char>(text[i]) - '0');
        if (digit >= Base)
            break;
        if (value >= cutoff && (value > cutoff || digit > last))
            return negative ? min_value : max_value;
        value = value * Base + digit;
    }
    if (!negative)
        return static_cast<int64_t>(value);
    return value == (uint64_t{1} << 63) ? min_value : -static_cast<int64_t>(value);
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
    return base == 8 ? parse_digits<8>(text, i, length, negative) : parse_digits<10>(text, i, length, negative);
}

int64_t tar_parse_number(const char *field, size_t width)
{
    if (width == 0)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(field);
    if ((p[0] & 0x80) != 0)
        return parse_base256(p, width);
    if (p[0] == 0)
        return 0;  // an empty field (a GNU header's times)
    if constexpr (std::endian::native == std::endian::little) {
        // A field that begins with a digit, as writers make them, has no
        // blanks or sign, and its at most 20 digits cannot overflow.
        if (width >= 8 && width <= 20 && field[0] >= '0' && field[0] <= '7') {
            size_t count = 0;
            uint64_t value = leading_octal_word(field, count);
            for (size_t i = count == 8 ? 8 : width; i < width; ++i) {
                const auto digit = static_cast<unsigned>(static_cast<unsigned char>(field[i]) - '0');
                if (digit >= 8)
                    break;
                value = value * 8 + digit;
            }
            return static_cast<int64_t>(value);
        }
    }
    return tar_parse_text_number(field, width, 8);
}

// ---- Formatting (writers) ----

bool tar_octal_fits(int64_t value, int digits)
{
    if (value < 0)
        return false;
    if (digits >= 21)  // 8^21 exceeds every 64-bit value
        return true;
    return static_cast<uint64_t>(value) < (uint64_t{1} << (3 * digits));
}

namespace {

// The low 24 bits of v as eight octal digits, most significant first in
// memory (a little-endian word): the bits split into ever narrower lanes,
// 12 bits per half, 6 per quarter, 3 per byte.
uint64_t octal_digit_word(uint64_t v)
{
    uint64_t lanes = ((v >> 12) & 0xFFF) | ((v & 0xFFF) << 32);
    lanes = ((lanes >> 6) & 0x0000003F0000003F) | ((lanes & 0x0000003F0000003F) << 16);
    lanes = ((lanes >> 3) & 0x0007000700070007) | ((lanes & 0x0007000700070007) << 8);
    return lanes + 0x3030303030303030;
}

}  // namespace

void tar_format_octal(char *field, int digits, int64_t value)
{
    auto v = static_cast<uint64_t>(value);
    int i = digits;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight digits at a time from the end (every numeric header field).
        for (; i >= 8; i -= 8, v >>= 24) {
            const uint64_t word = octal_digit_word(v);
            std::memcpy(field + i - 8, &word, sizeof word);
        }
    }
    while (i > 0) {
        field[--i] = static_cast<char>('0' + (v & 7));
        v >>= 3;
    }
}

void tar_format_base256(char *field, int width, int64_t value)
{
    auto v = static_cast<uint64_t>(value);
    const bool negative = value < 0;
    for (int i = width - 1; i >= 0; --i) {
        field[i] = static_cast<char>(v & 0xFF);
        // An arithmetic shift keeps the sign bytes of a negative value.
        v = negative ? (v >> 8) | (uint64_t{0xFF} << 56) : v >> 8;
    }
    field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | 0x80);
}

bool tar_format_octal_clamped(char *field, int digits, int64_t value)
{
    if (value < 0) {
        std::memset(field, '0', static_cast<size_t>(digits));
        return false;
    }
    if (!tar_octal_fits(value, digits)) {
        std::memset(field, '7', static_cast<size_t>(digits));
        return false;
    }
    tar_format_octal(field, digits, value);
    return true;
}

void tar_format_octal_or_base256(char *field, int min_digits, int max_digits, int width, int64_t value)
{
    for (int w = min_digits; w <= max_digits; ++w) {
        if (tar_octal_fits(value, w)) {
            tar_format_octal(field, w, value);
            return;
        }
    }
    tar_format_base256(field, width, value);
}

uint32_t tar_block_byte_sum(const char *block)
{
#if defined(__SSE2__)
    // Sixteen bytes at a time (every header passes here, both ways).
    const __m128i zero = _mm_setzero_si128();
    __m128i halves = zero;
    for (size_t i = 0; i < TAR_BLOCK_SIZE; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i));
        halves = _mm_add_epi64(halves, _mm_sad_epu8(bytes, zero));
    }
    // Each half holds at most 512 * 255: its low 32 bits are all of it.
    return static_cast<uint32_t>(_mm_cvtsi128_si32(halves)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(halves, halves)));
#else
    uint32_t sum = 0;
    for (size_t i = 0; i < TAR_BLOCK_SIZE; ++i)
        sum += static_cast<unsigned char>(block[i]);
    return sum;
#endif
}

void tar_write_checksum(char *block)
{
    // The largest sum, 512 * 255, fits in six octal digits.
    tar_format_octal(block + TAR_CHECKSUM.offset, 6, tar_block_byte_sum(block));
    block[TAR_CHECKSUM.offset + 6] = '\0';
}

namespace {

size_t decimal_digits(size_t n)
{
    size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

}  // namespace

size_t pax_record_length(size_t keyword_length, size_t value_length)
{
    const size_t n = keyword_length + value_length + 3;  // space, '=', newline
    const size_t d = decimal_digits(n);
    size_t length = n + d;
    // Adding the digits can itself need one more digit: 98 + 2 = 100.
    if (decimal_digits(length) > d)
        ++length;
    return length;
}

void pax_append_record(archive_string *dest, const char *keyword, const char *value, size_t value_length)
{
    const size_t keyword_length = std::strlen(keyword);
    archive_string_sprintf(dest, "%zu ", pax_record_length(keyword_length, value_length));
    archive_strcat(dest, keyword);
    archive_strappend_char(dest, '=');
    if (archive_string_append(dest, value, value_length) == nullptr)
        archive_fatal_error(1, "Out of memory");
    archive_strappend_char(dest, '\n');
}

void pax_append_integer_record(archive_string *dest, const char *keyword, int64_t value)
{
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    pax_append_record(dest, keyword, text, static_cast<size_t>(n));
}

void pax_append_time_record(archive_string *dest, const char *keyword, int64_t seconds, int32_t nanoseconds)
{
    // The entry keeps a time as whole seconds rounded down plus a positive
    // fraction; the record is the exact decimal, so before 1970 a fraction
    // counts towards zero: -2 s + 0.5 s is written -1.5.
    char text[40];
    int n;
    if (seconds < 0 && nanoseconds > 0) {
        n = std::snprintf(text, sizeof text, "-%llu", static_cast<unsigned long long>(-(seconds + 1)));
        nanoseconds = 1000000000 - nanoseconds;
    } else {
        n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(seconds));
    }
    if (nanoseconds > 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, "%09d", static_cast<int>(nanoseconds % 1000000000));
        size_t digits = 9;
        while (fraction[digits - 1] == '0')
            --digits;
        text[n++] = '.';
        std::memcpy(text + n, fraction, digits);
        n += static_cast<int>(digits);
    }
    pax_append_record(dest, keyword, text, static_cast<size_t>(n));
}
