/*
 * Translates between Windows console modes and the termios settings of the terminal behind a
 * handle. Both calls first fetch the current settings, which also proves that the handle is a
 * terminal, and then take the input or the output branch by the handle's access. The settings
 * belong to the terminal, so a change shows through other handles to it as well.
 */
#include "winemu/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "winemu/internal.h"
#include "winemu/lasterror.h"

namespace {

// The terminal behind a handle, with its current settings.
bool terminal_of(HANDLE handle, winemu::file_object **file, termios *settings)
{
    *file = winemu::find_file(handle);
    if (*file == nullptr)
        return false;
    // The descriptor is tested first because a file object may hold a negative one.
    if ((*file)->fd < 0 || !isatty((*file)->fd) || tcgetattr((*file)->fd, settings) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// Read access decides, so a handle opened for both reading and writing counts as input and its
// output mode is out of reach.
bool is_input(const winemu::file_object *file) { return (file->access & GENERIC_READ) != 0; }

}  // namespace

BOOL GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode)
{
    winemu::file_object *file;
    termios settings;
    if (!terminal_of(hConsoleHandle, &file, &settings))
        return FALSE;
    DWORD mode = 0;
    if (is_input(file)) {
        if ((settings.c_lflag & ISIG) != 0)
            mode |= ENABLE_PROCESSED_INPUT;
        if ((settings.c_lflag & ICANON) != 0)
            mode |= ENABLE_LINE_INPUT;
        if ((settings.c_lflag & ECHO) != 0)
            mode |= ENABLE_ECHO_INPUT;
    } else if ((settings.c_oflag & OPOST) != 0) {
        mode |= ENABLE_PROCESSED_OUTPUT;
    }
    *lpMode = mode;
    return TRUE;
}

BOOL SetConsoleMode(HANDLE hConsoleHandle, DWORD dwMode)
{
    winemu::file_object *file;
    termios settings;
    if (!terminal_of(hConsoleHandle, &file, &settings))
        return FALSE;
    // Changes one bit and keeps the rest, so settings without a Windows counterpart here survive.
    // Mode bits that are not handled below are ignored without an error.
    auto set = [](tcflag_t &flags, tcflag_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); };
    if (is_input(file)) {
        // Checked before any setting is touched, so a refused mode leaves the terminal as it was.
        if ((dwMode & ENABLE_ECHO_INPUT) != 0 && (dwMode & ENABLE_LINE_INPUT) == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        set(settings.c_lflag, ISIG, (dwMode & ENABLE_PROCESSED_INPUT) != 0);
        set(settings.c_lflag, ICANON, (dwMode & ENABLE_LINE_INPUT) != 0);
        set(settings.c_lflag, ECHO, (dwMode & ENABLE_ECHO_INPUT) != 0);
    } else {
        set(settings.c_oflag, OPOST, (dwMode & ENABLE_PROCESSED_OUTPUT) != 0);
    }
    // Typed-ahead input stays: the answer may already be waiting.
    if (tcsetattr(file->fd, TCSANOW, &settings) != 0) {
        winemu::set_last_error_from_errno(errno);
        return FALSE;
    }
    return TRUE;
}
