// The tar header block layout and the numeric field codecs shared by the tar
// reader and the tar writers.
#ifndef TESSAROLIN_FORMATS_TAR_FIELDS_H
#define TESSAROLIN_FORMATS_TAR_FIELDS_H

#include <cstddef>
#include <cstdint>

#include "core/archive_string.h"

constexpr size_t TAR_BLOCK_SIZE = 512;

// One fixed field of a header block.
struct tar_field {
    size_t offset;
    size_t width;
};

// Fields common to every dialect (v7 stops after linkname).
constexpr tar_field TAR_NAME{0, 100};
constexpr tar_field TAR_MODE{100, 8};
constexpr tar_field TAR_UID{108, 8};
constexpr tar_field TAR_GID{116, 8};
constexpr tar_field TAR_SIZE{124, 12};
constexpr tar_field TAR_MTIME{136, 12};
constexpr tar_field TAR_CHECKSUM{148, 8};
constexpr tar_field TAR_TYPEFLAG{156, 1};
constexpr tar_field TAR_LINKNAME{157, 100};

// POSIX ustar: "ustar\0" and "00".
constexpr tar_field TAR_USTAR_MAGIC{257, 6};
constexpr tar_field TAR_USTAR_VERSION{263, 2};
constexpr tar_field TAR_UNAME{265, 32};
constexpr tar_field TAR_GNAME{297, 32};
constexpr tar_field TAR_DEVMAJOR{329, 8};
constexpr tar_field TAR_DEVMINOR{337, 8};
constexpr tar_field TAR_USTAR_PREFIX{345, 155};

// GNU: "ustar  \0" spans magic and version.
constexpr tar_field TAR_GNU_MAGIC{257, 8};
constexpr tar_field TAR_GNU_ATIME{345, 12};
constexpr tar_field TAR_GNU_CTIME{357, 12};
constexpr tar_field TAR_GNU_SPARSE{386, 96};  // four descriptors
constexpr tar_field TAR_GNU_ISEXTENDED{482, 1};
constexpr tar_field TAR_GNU_REALSIZE{483, 12};

// A GNU sparse descriptor: offset and numbytes, 12 bytes each.
constexpr size_t TAR_SPARSE_DESCRIPTOR_SIZE = 24;
constexpr size_t TAR_SPARSE_HEADER_DESCRIPTORS = 4;
// The extension block holds 21 descriptors, then isextended.
constexpr size_t TAR_SPARSE_EXTENSION_DESCRIPTORS = 21;
constexpr size_t TAR_SPARSE_EXTENSION_ISEXTENDED = 504;

constexpr char TAR_USTAR_MAGIC_TEXT[] = "ustar";          // with its NUL: 6 bytes
constexpr char TAR_USTAR_VERSION_TEXT[] = "00";           // 2 bytes, no NUL
constexpr char TAR_GNU_MAGIC_TEXT[] = "ustar  ";          // with its NUL: 8 bytes

// A numeric field: base-256 when the first byte has its top bit set, octal
// text otherwise. Values that do not fit saturate to INT64_MAX / INT64_MIN.
int64_t tar_parse_number(const char *field, size_t width);

// Text in `base` (8 or 10): leading spaces and tabs, an optional '-', then
// digits up to the first other byte or the end; saturates on overflow.
int64_t tar_parse_text_number(const char *text, size_t length, int base);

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

// The sum of the block's 512 bytes, each unsigned.
uint32_t tar_block_byte_sum(const char *block);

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
// The time as a signed decimal (seconds, then '.' and the fraction without
// trailing zeros when there is one): -2 s + 500000000 ns is "-1.5".
void pax_append_time_record(archive_string *dest, const char *keyword, int64_t seconds, int32_t nanoseconds);

#endif
