// Codecs for tar header fields and pax records, shared by the tar reader and
// the tar writers.
#ifndef TESSAROLIN_FORMATS_TAR_FIELDS_H
#define TESSAROLIN_FORMATS_TAR_FIELDS_H

#include <cstddef>
#include <cstdint>

#include "core/archive_string.h"

constexpr size_t TAR_BLOCK_SIZE = 512;

// ---- Formatting (writers) ----

// True when 0 <= value < 8^digits.
bool tar_octal_fits(int64_t value, int digits);

// `digits` octal digits of a value that fits, zero-filled on the left.
void tar_format_octal(char *field, int digits, int64_t value);

// Base-256 over `width` bytes: big-endian two's complement with 0x80 ORed
// into the first byte (a negative value thus starts with 0xFF).
void tar_format_base256(char *field, int width, int64_t value);

// `digits` octal digits; a negative value gives all '0' and a value of
// 8^digits or more all '7', and both return false.
bool tar_format_octal_clamped(char *field, int digits, int64_t value);

// The fewest octal digits w, min_digits <= w <= max_digits, that hold the
// value; a negative value or one that needs more digits is written in
// base-256 over `width` bytes.
void tar_format_octal_or_base256(char *field, int min_digits, int max_digits, int width, int64_t value);

// Fills the checksum field (offset 148) of a header whose checksum field
// holds eight spaces: six octal digits of the unsigned byte sum and a NUL;
// the eighth byte keeps its space.
void tar_write_checksum(char *block);

// The whole length of a pax record "LEN keyword=value\n"; LEN counts its
// own digits.
size_t pax_record_length(size_t keyword_length, size_t value_length);

// Appends one pax record; the value bytes are copied as they are.
void pax_append_record(archive_string *dest, const char *keyword, const char *value, size_t value_length);
void pax_append_integer_record(archive_string *dest, const char *keyword, int64_t value);
// Seconds in signed decimal, then '.' and the nanoseconds without trailing
// zeros when they are not 0.
void pax_append_time_record(archive_string *dest, const char *keyword, int64_t seconds, int32_t nanoseconds);

#endif
