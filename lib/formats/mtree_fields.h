// Field codecs of the mtree manifest, shared by its reader and writer:
// backslash escapes, numbers and packed device numbers.
#ifndef TESSAROLIN_FORMATS_MTREE_FIELDS_H
#define TESSAROLIN_FORMATS_MTREE_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/archive_string.h"

namespace mtree {

// Decodes the escapes of a name, link target or content path: "\ooo" (first
// digit 0 to 3), "\\", "\a" "\b" "\f" "\n" "\r" "\s" "\t" "\v"; a "\0" not
// followed by an octal digit is a zero byte, which ends the text. Any other
// backslash stays as it is.
std::string unescape(std::string_view text);

// The longest logical line the reader takes, its terminating zero included.
constexpr size_t logical_line_limit = 65536;

// Appends text with every byte outside 0x21..0x7E, and each of "#*=?[\",
// written as a backslash and three octal digits.
void append_escaped(archive_string *out, std::string_view text);

// The length append_escaped gives text.
size_t escaped_length(std::string_view text);

// A number at the start of text: an optional "-", then digits of the base;
// it stops at the first other character (no digit at all is 0) and
// saturates at the 64-bit limits.
int64_t parse_number(std::string_view text, int base);

// The base from the text: "0x"/"0X" hexadecimal, a leading "0" octal,
// otherwise decimal.
int64_t parse_number_any_base(std::string_view text);

// A device number: a plain number, or "format,major,minor[,subunit]".
// Empty result on success (*device set), else the message to report.
std::string parse_device(std::string_view value, uint64_t *device);

}  // namespace mtree

#endif
