/* Wide text: UTF-16 code units on every platform. */
#ifndef TESSAROLIN_WIDE_H
#define TESSAROLIN_WIDE_H

#ifdef _WIN32
typedef wchar_t wchar16;
#define W16(text) L##text
#else
#ifdef __cplusplus
typedef char16_t wchar16;
#else
#include <uchar.h>
typedef char16_t wchar16;
#endif
#define W16(text) u##text
#endif

#endif
