// Overlapped reads, events and page-aligned memory. Overlapped reads on a
// handle opened with FILE_FLAG_OVERLAPPED stay pending until
// GetOverlappedResult, which performs them; CancelIo aborts what is pending.
#ifndef TESSAROLIN_WINEMU_ASYNC_H
#define TESSAROLIN_WINEMU_ASYNC_H

#include "winemu/types.h"

extern "C" {
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
BOOL CancelIo(HANDLE hFile);
LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
}

#endif
