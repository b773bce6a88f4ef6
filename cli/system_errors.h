// The C runtime's error number for a Windows error code, for the front end's
// own Windows calls (console and current directory).
#ifndef FENNOX_SYSTEM_ERRORS_H
#define FENNOX_SYSTEM_ERRORS_H

#include "win.h"

int errno_from_windows_error(DWORD code);

#endif
