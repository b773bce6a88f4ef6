// Directory listing: FindFirstFileW/FindNextFileW with the * and ?
// wildcards in the last element.
#ifndef TESSAROLIN_WINEMU_FIND_H
#define TESSAROLIN_WINEMU_FIND_H

#include "winemu/types.h"

extern "C" {
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);
}

#endif
