// Character-set conversion objects and the conversions between code pages,
// UTF-8 and UTF-16.
#ifndef TESSAROLIN_CORE_CHARSET_H
#define TESSAROLIN_CORE_CHARSET_H

#include <cstddef>
#include <cstdint>

#include "core/archive_string.h"

struct archive_handle;
struct charset_conversion;

// One converter step: appends the conversion of `length` source bytes to
// `dest`. 0, or -1 when something was replaced or failed (errno ENOMEM when
// memory ran out, EILSEQ for an unconvertible character).
using charset_converter = int (*)(archive_string *dest, const void *src, size_t length, charset_conversion *sc);

constexpr uint32_t CONV_TO_CHARSET = 0x1;
constexpr uint32_t CONV_FROM_CHARSET = 0x2;
constexpr uint32_t CONV_BEST_EFFORT = 0x4;
constexpr uint32_t CONV_WIN_CP = 0x8;
constexpr uint32_t CONV_NORMALIZATION_C = 0x40;
constexpr uint32_t CONV_TO_UTF8 = 0x100;
constexpr uint32_t CONV_FROM_UTF8 = 0x200;
constexpr uint32_t CONV_TO_UTF16BE = 0x400;
constexpr uint32_t CONV_FROM_UTF16BE = 0x800;
constexpr uint32_t CONV_TO_UTF16LE = 0x1000;
constexpr uint32_t CONV_FROM_UTF16LE = 0x2000;
constexpr uint32_t CONV_TO_UTF16 = CONV_TO_UTF16BE | CONV_TO_UTF16LE;
constexpr uint32_t CONV_FROM_UTF16 = CONV_FROM_UTF16BE | CONV_FROM_UTF16LE;

// A code page that no system knows.
constexpr uint32_t CHARSET_NO_CODEPAGE = 0xFFFFFFFF;

// Options of charset_conversion_set_option.
constexpr int CHARSET_OPTION_COMPAT_2X = 1;
constexpr int CHARSET_OPTION_NFC = 2;

struct charset_conversion {
    charset_conversion *next = nullptr;
    char *from_charset = nullptr;  // canonical name; "" for the current locale
    char *to_charset = nullptr;
    uint32_t from_cp = 0;  // CHARSET_NO_CODEPAGE when none; 0 for the "C" locale
    uint32_t to_cp = 0;
    int32_t same = 0;
    uint32_t flag = 0;
    archive_string utf16_work;  // between two steps
    charset_converter converter[2] = {nullptr, nullptr};
    int32_t converter_count = 0;
};

// From `charset` to the current locale, or the reverse. With a handle the
// object is cached in it (and owned by it); without one the caller frees it
// with charset_conversion_free_list. None on failure, with the handle's error
// set when there is a handle.
charset_conversion *charset_conversion_from(archive_handle *handle, const char *charset, int best_effort);
charset_conversion *charset_conversion_to(archive_handle *handle, const char *charset, int best_effort);
// Names stored without a declared charset: from the OEM code page to the
// locale (none when the locale is "C" or its ANSI and OEM pages agree), and
// the reverse for writing.
charset_conversion *charset_conversion_default_read(archive_handle *handle);
charset_conversion *charset_conversion_default_write(archive_handle *handle);
// The named side's charset, or "current locale" for none.
const char *charset_conversion_name(const charset_conversion *sc);
void charset_conversion_set_option(charset_conversion *sc, int option);

// Frees a cache list of conversion objects, each with its names and work string.
void charset_conversion_free_list(charset_conversion *list);

// Appends the conversion of the source text (up to its first zero byte, or
// zero unit for a UTF-16 source, never beyond `length` bytes); without an
// object the bytes are appended as they are. 0, or -1 as for a step.
int archive_string_append_converted(archive_string *as, const void *src, size_t length, charset_conversion *sc);
int archive_string_copy_converted(archive_string *as, const void *src, size_t length, charset_conversion *sc);

// Appends the UTF-16 decoding of bytes in the object's source code page (the
// current ANSI code page without an object). 0, or -1 (errno set).
int wide_append_from_codepage(archive_wstring *dest, const char *src, size_t length, charset_conversion *sc);

// Appends the narrow text of `count` wide units, encoded in the object's
// target code page (the current ANSI code page without an object).
// 0, or -1 when something was replaced or failed (errno ENOMEM for memory).
int narrow_append_from_codepage(archive_string *dest, const wchar16 *units, size_t count, charset_conversion *sc);
// The same in `code_page` (0: each unit below 256 as its byte, the "C" locale).
int narrow_append_in_codepage(archive_string *dest, const wchar16 *units, size_t count, uint32_t code_page);
// The code page narrow_append_from_codepage encodes in with the object, or
// CHARSET_NO_CODEPAGE when it makes UTF-16 bytes instead.
uint32_t charset_wide_target_codepage(const charset_conversion *sc);

// The rules behind the objects, for their callers and tests.
// "UTF-8" for "utf8", and so on; other names as written. Owned by the caller (free).
char *charset_canonical_name(const char *charset);
// The Windows code page of a charset name, or CHARSET_NO_CODEPAGE.
uint32_t charset_codepage(archive_handle *handle, const char *charset);
// The code pages of a C runtime locale name (0 for "C").
uint32_t charset_locale_ansi_codepage(const char *locale_name);
uint32_t charset_locale_oem_codepage(const char *locale_name);
// The current ANSI code page (the handle's, filled in on first use).
uint32_t charset_ansi_codepage(archive_handle *handle);
uint32_t charset_oem_codepage(archive_handle *handle);

#endif
