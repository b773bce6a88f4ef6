// Handle objects: closing, duplication, standard handles, inheritance, and
// the C runtime's descriptors over handles.
#ifndef TESSAROLIN_WINEMU_HANDLES_H
#define TESSAROLIN_WINEMU_HANDLES_H

#include "winemu/types.h"

extern "C" {
BOOL CloseHandle(HANDLE hObject);
HANDLE GetStdHandle(DWORD nStdHandle);
BOOL SetStdHandle(DWORD nStdHandle, HANDLE hHandle);
HANDLE GetCurrentProcess();
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);
BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags);
BOOL GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags);

// The C runtime's descriptors: a descriptor owns the handle it wraps.
int _open_osfhandle(intptr_t osfhandle, int flags);
intptr_t _get_osfhandle(int fd);
}

#endif
