// Console modes of the console devices ("CONIN$", "CONOUT$"), over the
// terminal's settings.
#ifndef TESSAROLIN_WINEMU_CONSOLE_H
#define TESSAROLIN_WINEMU_CONSOLE_H

#include "winemu/types.h"

// Input handles answer ENABLE_PROCESSED_INPUT, ENABLE_LINE_INPUT and
// ENABLE_ECHO_INPUT, output handles ENABLE_PROCESSED_OUTPUT. A handle that is
// not a terminal fails with ERROR_INVALID_HANDLE.
extern "C" {
BOOL GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode);
// Echo without line input is ERROR_INVALID_PARAMETER, as on Windows.
BOOL SetConsoleMode(HANDLE hConsoleHandle, DWORD dwMode);
}

#endif
