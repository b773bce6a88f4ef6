// Growable strings in a narrow form (bytes) and a wide form (UTF-16 units),
// and the library's own message formatter.
#ifndef TESSAROLIN_CORE_ARCHIVE_STRING_H
#define TESSAROLIN_CORE_ARCHIVE_STRING_H

#include <cstdarg>
#include <cstddef>

#include "tessarolin/wide.h"

// s stays none until the first growth; after every append s[length] is a zero
// unit. buffer_length counts bytes in both forms.
template <typename Unit>
struct basic_archive_string {
    Unit *s = nullptr;
    size_t length = 0;
    size_t buffer_length = 0;
};

using archive_string = basic_archive_string<char>;
using archive_wstring = basic_archive_string<wchar16>;

// Ensure room for `bytes` bytes (narrow) or `units` units (wide). On failure
// the buffer is released, all fields are zero, errno is ENOMEM and the result
// is none.
archive_string *archive_string_ensure(archive_string *as, size_t bytes);
archive_wstring *archive_wstring_ensure(archive_wstring *as, size_t units);

// Append n units; reports failure (none, string released) instead of ending
// the process, because n often comes from an archive.
archive_string *archive_string_append(archive_string *as, const char *p, size_t n);
archive_wstring *archive_string_append(archive_wstring *as, const wchar16 *p, size_t n);

// The appends below end the process with "Out of memory" when they fail.
void archive_strappend_char(archive_string *as, char c);
void archive_strappend_char(archive_wstring *as, wchar16 c);
void archive_strcat(archive_string *as, const char *text);
void archive_strcat(archive_wstring *as, const wchar16 *text);
// The units before the first zero unit, at most n of them.
void archive_strncat(archive_string *as, const char *text, size_t n);
void archive_strncat(archive_wstring *as, const wchar16 *text, size_t n);
void archive_string_concat(archive_string *dest, const archive_string *src);
void archive_string_concat(archive_wstring *dest, const archive_wstring *src);
void archive_string_copy(archive_string *dest, const archive_string *src);
void archive_string_copy(archive_wstring *dest, const archive_wstring *src);

template <typename Unit>
inline void archive_string_empty(basic_archive_string<Unit> *as) { as->length = 0; }

void archive_string_free(archive_string *as);
void archive_string_free(archive_wstring *as);

// In place: the parent directory of a '/'-separated path ("." when none is left).
void archive_string_parent_dir(archive_string *as);

// Append formatted text. Conversions: %% %c %d %u %o %x %X %s %S with the
// modifiers j, z, l (32-bit) and ll; no widths, precisions or flags.
void archive_string_sprintf(archive_string *as, const char *format, ...)
#if defined(__GNUC__)
    // The formatter has its own rules ("%5d" is plain text), so no format check.
    __attribute__((nonnull(1)))
#endif
    ;
void archive_string_vsprintf(archive_string *as, const char *format, va_list ap);

#endif
