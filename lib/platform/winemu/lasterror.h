// The thread's last error (GetLastError/SetLastError).
#ifndef TESSAROLIN_WINEMU_LASTERROR_H
#define TESSAROLIN_WINEMU_LASTERROR_H

#include "winemu/types.h"

extern "C" {
DWORD GetLastError();
void SetLastError(DWORD code);
}

#endif
