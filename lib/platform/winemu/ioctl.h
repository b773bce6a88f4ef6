// Device controls on files: allocated ranges (from the file system's data
// and hole map), reparse data of symbolic links, and the sparse mark.
#ifndef TESSAROLIN_WINEMU_IOCTL_H
#define TESSAROLIN_WINEMU_IOCTL_H

#include "winemu/types.h"

extern "C" {
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
}

#endif
