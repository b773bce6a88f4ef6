// The Windows API surface of the system. On Windows it is the system's own;
// elsewhere it is our emulation over POSIX (winemu/).
#ifndef TESSAROLIN_PLATFORM_WIN_H
#define TESSAROLIN_PLATFORM_WIN_H

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <bcrypt.h>
#include <winioctl.h>
#include <io.h>
#include <fcntl.h>
#include <share.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "reparse_data.h"
#else
#include "winemu/types.h"
#include "winemu/lasterror.h"
#include "winemu/handles.h"
#include "winemu/paths.h"
#include "winemu/files.h"
#include "winemu/find.h"
#include "winemu/ioctl.h"
#include "winemu/async.h"
#include "winemu/process.h"
#include "winemu/console.h"
#include "winemu/bcrypt.h"
#include "winemu/crt.h"
#include "winemu/nls.h"
#include "winemu/command_line.h"
#endif

#include "wchar16.h"
#include "no_best_fit.h"

#endif
