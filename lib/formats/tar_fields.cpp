#include "formats/tar_fields.h"

#include <cstdio>
#include <cstring>

#include "core/handle.h"

// ---- Formatting (writers) ----

bool tar_octal_fits(int64_t value, int digits)
{
    if (value < 0)
        return false;
    if (digits >= 21)  // 8^21 exceeds every 64-bit value
        return true;
    return static_cast<uint64_t>(value) < (uint64_t{1} << (3 * digits));
}

void tar_format_octal(char *field, int digits, int64_t value)
{
    auto v = static_cast<uint64_t>(value);
    for (int i = digits - 1; i >= 0; --i) {
        field[i] = static_cast<char>('0' + (v & 7));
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

void tar_write_checksum(char *block)
{
    constexpr size_t checksum_offset = 148;
    uint32_t sum = 0;
    for (size_t i = 0; i < TAR_BLOCK_SIZE; ++i)
        sum += static_cast<unsigned char>(block[i]);
    // The largest sum, 512 * 255, fits in six octal digits.
    tar_format_octal(block + checksum_offset, 6, sum);
    block[checksum_offset + 6] = '\0';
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
    char text[40];
    int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(seconds));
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
