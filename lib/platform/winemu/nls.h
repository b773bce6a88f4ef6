// Code-page services: conversion between code pages and UTF-16, the system's
// ANSI and OEM code pages. UTF-8 is decoded here (strict RFC 3629); every
// other code page goes through iconv.
#ifndef TESSAROLIN_WINEMU_NLS_H
#define TESSAROLIN_WINEMU_NLS_H

#include "winemu/types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x1
#define MB_COMPOSITE 0x2
#define MB_USEGLYPHCHARS 0x4
#define MB_ERR_INVALID_CHARS 0x8

#define WC_COMPOSITECHECK 0x200
#define WC_DISCARDNS 0x10
#define WC_SEPCHARS 0x20
#define WC_DEFAULTCHAR 0x40
#define WC_NO_BEST_FIT_CHARS 0x400
#define WC_ERR_INVALID_CHARS 0x80

extern "C" {
// 65001 under the emulated system (its system-wide UTF-8 setting), or the
// pair set by nls_set_test_codepages.
UINT GetACP(void);
UINT GetOEMCP(void);
// True for code pages that MultiByteToWideChar can decode (not 1200/1201).
BOOL IsValidCodePage(UINT code_page);

// cb_multi_byte / cch_wide_char of -1: the input runs to and includes its
// terminator. An output size of 0 asks for the size needed.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi_byte, int cb_multi_byte, LPWSTR wide,
                        int cch_wide);
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int cch_wide, LPSTR multi_byte,
                        int cb_multi_byte, LPCSTR default_char, BOOL *used_default_char);
}

// Tests only: make GetACP and GetOEMCP answer a classic pair (for example
// 1252 and 437); (0, 0) restores the system's answer. The library takes the
// ANSI code page from the C runtime's locale name when that names one
// ("C.UTF-8" gives 65001), so under such a locale only the OEM page changes.
void nls_set_test_codepages(UINT ansi, UINT oem);

#endif
