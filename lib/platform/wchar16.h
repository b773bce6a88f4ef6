// The wide type (UTF-16 units on every platform) and the few string helpers
// that replace wcslen, wcscmp and friends.
#ifndef TESSAROLIN_PLATFORM_WCHAR16_H
#define TESSAROLIN_PLATFORM_WCHAR16_H

#include <cstddef>
#include <string>
#include <string_view>

#include "tessarolin/wide.h"

// Owned and viewed wide text in the platform's own unit (std::u16string is
// char16_t everywhere, which the Windows API does not take).
using wstring16 = std::basic_string<wchar16>;
using wstring16_view = std::basic_string_view<wchar16>;

inline size_t wcs16len(const wchar16 *s)
{
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

inline int wcs16cmp(const wchar16 *a, const wchar16 *b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a < *b ? -1 : *a > *b ? 1 : 0;
}

inline int wcs16ncmp(const wchar16 *a, const wchar16 *b, size_t n)
{
    for (; n > 0; --n, ++a, ++b) {
        if (*a != *b)
            return *a < *b ? -1 : 1;
        if (*a == 0)
            return 0;
    }
    return 0;
}

inline const wchar16 *wcs16chr(const wchar16 *s, wchar16 c)
{
    for (;; ++s) {
        if (*s == c)
            return s;
        if (*s == 0)
            return nullptr;
    }
}

inline const wchar16 *wcs16rchr(const wchar16 *s, wchar16 c)
{
    const wchar16 *found = nullptr;
    for (;; ++s) {
        if (*s == c)
            found = s;
        if (*s == 0)
            return found;
    }
}

#endif
