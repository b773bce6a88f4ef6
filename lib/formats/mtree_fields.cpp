/*
 * Converts between the text of mtree fields and the values they stand for. Device numbers run
 * through the longest path: parse_device finds the format in device_formats, reads up to three
 * numbers with parse_number_any_base, and pack_device checks them against the format's masks
 * before packing. Both number parsers strip a sign, settle the base and share parse_digits. On the
 * text side, unescape decodes, while append_escaped and escaped_length must agree on which bytes
 * is_safe_byte lets through. No state is kept between calls.
 */
#include "formats/mtree_fields.h"

#include <cstring>

#include "core/hex_digit.h"

namespace mtree {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The byte an escape letter stands for, or 0 for no escape letter.
char escaped_letter(char c)
{
    switch (c) {
    case '\\': return '\\';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 's': return ' ';
    case 't': return '\t';
    case 'v': return '\v';
    default: return '\0';
    }
}

// Whether a byte is written as itself in names, owners, attribute texts and
// link targets.
bool is_safe_byte(unsigned char c) { return c > 0x20 && c < 0x7F && std::strchr("#*=?[\\", c) == nullptr; }

// A device-number format: the bits its major and minor numbers must not use,
// and how it packs them.
struct device_format {
    std::string_view name;
    uint64_t major_forbidden;
    uint64_t minor_forbidden;
    uint64_t (*pack)(uint64_t major, uint64_t minor);
};

// The mask has every bit from `bits` upwards set: below(8) is 0xFFFFFFFFFFFFFF00, so ANDing it
// with 255 gives zero and with 256 does not. A negative major, cast to unsigned, has its high bits
// set and is refused too.
constexpr uint64_t below(int bits) { return ~((uint64_t{1} << bits) - 1); }

uint64_t pack_8_8(uint64_t M, uint64_t m) { return (M << 8) | m; }
// The major fills bits 8 to 15 and the minor keeps its own bits on both sides of that gap, which
// is why its mask is 0xFF00. Major 3 and minor 0x10002 give 0x10302.
uint64_t pack_native(uint64_t M, uint64_t m) { return (m & ~uint64_t{0xFF00}) | ((M << 8) & 0xFF00); }
// The minor is split around the major: its low 8 bits stay and the rest move up by 12. Major 5 and
// minor 0x123 give 0x500 | 0x23 | 0x100000, which is 0x100523.
uint64_t pack_netbsd(uint64_t M, uint64_t m) { return ((M & 0xFFF) << 8) | (m & 0xFF) | ((m & ~uint64_t{0xFF}) << 12); }
uint64_t pack_12_20(uint64_t M, uint64_t m) { return (M << 20) | (m & 0xFFFFF); }
uint64_t pack_14_18(uint64_t M, uint64_t m) { return (M << 18) | (m & 0x3FFFF); }
uint64_t pack_8_24(uint64_t M, uint64_t m) { return (M << 24) | (m & 0xFFFFFF); }

constexpr device_format device_formats[] = {
    {"386bsd", below(8), below(8), pack_8_8},       {"4bsd", below(8), below(8), pack_8_8},
    {"bsdos", below(12), below(20), pack_12_20},    {"freebsd", below(8), 0xFF00, pack_native},
    {"hpux", below(8), below(24), pack_8_24},       {"isc", below(8), below(8), pack_8_8},
    {"linux", below(8), below(8), pack_8_8},        {"native", below(8), 0xFF00, pack_native},
    {"netbsd", below(12), below(20), pack_netbsd},  {"osf1", below(12), below(20), pack_12_20},
    {"sco", below(8), below(8), pack_8_8},          {"solaris", below(14), below(18), pack_14_18},
    {"sunos", below(8), below(8), pack_8_8},        {"svr3", below(8), below(8), pack_8_8},
    {"svr4", below(14), below(18), pack_14_18},     {"ultrix", below(8), below(8), pack_8_8},
};

// The numbers of a device in the format: the device (empty message) or the
// message. Only "bsdos" takes three: major, unit and subunit.
std::string pack_device(const device_format &f, size_t count, const uint64_t *n, uint64_t *device)
{
    bool bsdos_units = f.name == "bsdos" && count == 3;
    if (count != 2 && !bsdos_units)
        return "too many fields for format";
    if ((n[0] & f.major_forbidden) != 0)
        return "invalid major number";
    // The minor's 20 bits are shared by a 12-bit unit and an 8-bit subunit, so 1, 2 and 3 give
    // 0x100203.
    if (bsdos_units) {
        if ((n[1] & below(12)) != 0)
            return "invalid unit number";
        if ((n[2] & below(8)) != 0)
            return "invalid subunit number";
        *device = (n[0] << 20) | ((n[1] & 0xFFF) << 8) | (n[2] & 0xFF);
        return {};
    }
    if ((n[1] & f.minor_forbidden) != 0)
        return "invalid minor number";
    *device = f.pack(n[0], n[1]);
    return {};
}

// Digits of the base up to the first other character, saturating. A negative
// number accumulates downwards so that the most negative value is reachable.
int64_t parse_digits(std::string_view digits, int base, bool negative)
{
    int64_t value = 0;
    for (char c : digits) {
        int d = hex_digit_value(c);
        if (d < 0 || d >= base)
            break;
        // Each limit is tested before the multiplication, as signed overflow is undefined. In
        // decimal, 922337203685477580 may still take a 7, which gives exactly INT64_MAX, but an 8
        // saturates.
        if (negative) {
            if (value < (INT64_MIN + d) / base)
                return INT64_MIN;
            value = value * base - d;
        } else {
            if (value > (INT64_MAX - d) / base)
                return INT64_MAX;
            value = value * base + d;
        }
    }
    return value;
}

}  // namespace

std::string unescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        char next = text[i + 1];
        // A first digit of at most 3 keeps the value within one byte: "\101" gives 64 + 0 + 1, the
        // letter A, and "\377" gives 255.
        if (next >= '0' && next <= '3' && i + 3 < text.size() && is_octal(text[i + 2]) && is_octal(text[i + 3])) {
            char byte = static_cast<char>(((next - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
            if (byte == '\0')
                return out;
            out += byte;
            i += 3;
            continue;
        }
        // With "\01" at the end of the text neither this test nor the three-digit one matches, so
        // the backslash and both digits are kept as they are.
        if (next == '0' && (i + 2 >= text.size() || !is_octal(text[i + 2])))
            return out;
        char decoded = escaped_letter(next);
        if (decoded == '\0') {
            out += c;  // not an escape: the backslash stays
            continue;
        }
        out += decoded;
        ++i;
    }
    return out;
}

void append_escaped(archive_string *out, std::string_view text)
{
    // The bytes are taken as unsigned so that the shifts yield digits from 0 to 7: 0xE9 becomes
    // "\351".
    for (unsigned char c : text) {
        if (is_safe_byte(c)) {
            archive_strappend_char(out, static_cast<char>(c));
            continue;
        }
        const char escape[4] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                static_cast<char>('0' + (c & 7))};
        archive_strncat(out, escape, 4);
    }
}

// Has to change together with append_escaped.
size_t escaped_length(std::string_view text)
{
    size_t length = 0;
    for (unsigned char c : text)
        length += is_safe_byte(c) ? 1 : 4;
    return length;
}

int64_t parse_number(std::string_view text, int base)
{
    bool negative = !text.empty() && text[0] == '-';
    return parse_digits(negative ? text.substr(1) : text, base, negative);
}

int64_t parse_number_any_base(std::string_view text)
{
    bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    int base = 10;
    // The sign is already off, so "-0x10" gives -16. A leading zero selects octal even before an 8
    // or 9, so "08" stops after the zero and gives 0.
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    } else if (!digits.empty() && digits[0] == '0') {
        base = 8;
    }
    return parse_digits(digits, base, negative);
}

std::string parse_device(std::string_view value, uint64_t *device)
{
    size_t comma = value.find(',');
    // Without a comma there is no format to check against, so text without digits also succeeds,
    // as device 0.
    if (comma == std::string_view::npos) {
        *device = static_cast<uint64_t>(parse_number_any_base(value));
        return {};
    }
    std::string_view name = value.substr(0, comma);
    const device_format *format = nullptr;
    for (const auto &f : device_formats) {
        if (f.name == name)
            format = &f;
    }
    if (format == nullptr)
        return "Unknown format `" + std::string(name) + "'";
    uint64_t numbers[3] = {};
    size_t count = 0;
    std::string_view rest = value.substr(comma + 1);
    while (true) {
        size_t next = rest.find(',');
        std::string_view field = rest.substr(0, next);
        // Also catches a trailing comma, as in "linux,8,".
        if (field.empty())
            return "Missing number";
        // Keeps the next store inside numbers[3].
        if (count == 3)
            return "Too many arguments";
        numbers[count++] = static_cast<uint64_t>(parse_number_any_base(field));
        if (next == std::string_view::npos)
            break;
        rest.remove_prefix(next + 1);
    }
    if (count < 2)
        return "Not enough arguments";
    return pack_device(*format, count, numbers, device);
}

}  // namespace mtree
