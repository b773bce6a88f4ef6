// Device controls: set-sparse, allocated ranges and reparse data.
#ifndef TESSAROLIN_WINEMU_IOCTL_H
#define TESSAROLIN_WINEMU_IOCTL_H

#include "winemu/types.h"

extern "C" {
// FSCTL_SET_SPARSE (files here are sparse already), FSCTL_QUERY_ALLOCATED_RANGES
// (from SEEK_DATA/SEEK_HOLE) and FSCTL_GET_REPARSE_POINT (a symbolic link's
// target, on a handle opened with FILE_FLAG_OPEN_REPARSE_POINT).
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
}

#endif
