// Character-set conversion objects and the conversions between code pages,
// UTF-8 and UTF-16.
#ifndef TESSAROLIN_CORE_CHARSET_H
#define TESSAROLIN_CORE_CHARSET_H

#include <cstddef>
#include <cstdint>

#include "core/archive_string.h"

struct archive_handle;
struct charset_conversion;

using charset_converter = int (*)(archive_string *dest, const void *src, size_t length, charset_conversion *sc);

struct charset_conversion {
    charset_conversion *next = nullptr;
    char *from_charset = nullptr;
    char *to_charset = nullptr;
    uint32_t from_cp = 0;
    uint32_t to_cp = 0;
    int32_t same = 0;
    uint32_t flag = 0;
    archive_string utf16_work;
    charset_converter converter[2] = {nullptr, nullptr};
    int32_t converter_count = 0;
};

// Frees a cache list of conversion objects, each with its names and work string.
void charset_conversion_free_list(charset_conversion *list);

// Appends the narrow text of `count` wide units, encoded in the object's
// target code page (the current ANSI code page without an object).
// 0, or -1 when something was replaced or failed (errno ENOMEM for memory).
int narrow_append_from_codepage(archive_string *dest, const wchar16 *units, size_t count, charset_conversion *sc);

#endif
