// The process's own command line, as Windows hands it over: one wide string,
// split into arguments by the shell's rules.
#ifndef TESSAROLIN_WINEMU_COMMAND_LINE_H
#define TESSAROLIN_WINEMU_COMMAND_LINE_H

#include "winemu/types.h"

typedef void *HLOCAL;

extern "C" {
// The arguments the process was started with (UTF-8, bytes that are not
// valid UTF-8 as U+DC80..U+DCFF), each quoted so that CommandLineToArgvW
// gives it back unchanged.
LPWSTR GetCommandLineW(void);
// Splits a command line: the program name runs to the first blank, or
// between quotes, without escapes; after it, blanks separate arguments,
// quotes group, 2n backslashes before a quote are n and the quote groups,
// 2n+1 are n and a literal quote, other backslashes are literal, and a
// doubled quote inside quotes is a literal quote that ends the quoted part.
// An empty line gives the program's own path. One block: free it with
// LocalFree.
LPWSTR *CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs);
HLOCAL LocalFree(HLOCAL hMem);
}

#endif
