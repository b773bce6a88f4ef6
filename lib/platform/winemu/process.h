// Anonymous pipes and child processes.
#ifndef TESSAROLIN_WINEMU_PROCESS_H
#define TESSAROLIN_WINEMU_PROCESS_H

#include "winemu/types.h"

extern "C" {
BOOL CreatePipe(LPHANDLE hReadPipe, LPHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize);
BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);
void Sleep(DWORD dwMilliseconds);
}

#endif
