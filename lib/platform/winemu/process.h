// Anonymous pipes, child processes, waiting, and the few process-wide
// services the spawning code uses.
#ifndef TESSAROLIN_WINEMU_PROCESS_H
#define TESSAROLIN_WINEMU_PROCESS_H

#include "winemu/types.h"

extern "C" {
BOOL CreatePipe(LPHANDLE hReadPipe, LPHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize);
// Reports the bytes waiting (no bytes are copied into lpBuffer); an empty
// pipe whose writing end has gone fails with ERROR_BROKEN_PIPE.
BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);
void Sleep(DWORD dwMilliseconds);

// The program runs with the arguments the Windows runtime would split
// lpCommandLine into; STARTF_USESTDHANDLES gives it the three handles as its
// standard descriptors. Other inheritable handles are not passed on.
BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);
// A further handle on a child of this process.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
DWORD GetProcessId(HANDLE Process);
// STILL_ACTIVE while the child runs; its exit status when it exited, or
// 128 + the signal number when a signal ended it.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Searches the directories of PATH; the extension is tried first and then
// left off, as programs here have none.
DWORD SearchPathA(LPCSTR lpPath, LPCSTR lpFileName, LPCSTR lpExtension, DWORD nBufferLength, LPSTR lpBuffer,
                  LPSTR *lpFilePart);
BOOL InitOnceExecuteOnce(PINIT_ONCE InitOnce, PINIT_ONCE_FN InitFn, PVOID Parameter, LPVOID *Context);
DWORD GetActiveProcessorCount(WORD GroupNumber);
// There are no system libraries to load here: LoadLibraryA fails with
// ERROR_MOD_NOT_FOUND, so callers take their substitutes.
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);
}

#endif
