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
// PIPE_NOWAIT makes the handle's reads and writes return at once: a read
// with nothing waiting fails with ERROR_NO_DATA, a write to a full pipe
// succeeds with the bytes that fit (possibly none). PIPE_WAIT undoes it.
BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout);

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
// The environment as a Windows program sees it: PATH lists its directories
// in the Windows form, separated by ';'.
DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
// Attribute lists for STARTUPINFOEXA: PROC_THREAD_ATTRIBUTE_HANDLE_LIST only.
// Children get no handles but their standard ones anyway.
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwAttributeCount,
                                       DWORD dwFlags, SIZE_T *lpSize);
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwFlags, DWORD_PTR Attribute,
                               PVOID lpValue, SIZE_T cbSize, PVOID lpPreviousValue, SIZE_T *lpReturnSize);
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList);
BOOL InitOnceExecuteOnce(PINIT_ONCE InitOnce, PINIT_ONCE_FN InitFn, PVOID Parameter, LPVOID *Context);
DWORD GetActiveProcessorCount(WORD GroupNumber);
// There are no system libraries to load here: LoadLibraryA fails with
// ERROR_MOD_NOT_FOUND, so callers take their substitutes.
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);
}

#endif
