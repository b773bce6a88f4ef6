// Windows types, constants and structures with their Windows widths.
#ifndef TESSAROLIN_WINEMU_TYPES_H
#define TESSAROLIN_WINEMU_TYPES_H

#include <cstdint>

#include "tessarolin/wide.h"

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint32_t UINT;
typedef int32_t INT;
typedef wchar16 WCHAR;
typedef char CHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef CHAR *LPSTR;
typedef const CHAR *LPCSTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef void *HANDLE;
typedef DWORD *LPDWORD;

#define TRUE 1
#define FALSE 0

static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2, "Windows widths");

#endif
