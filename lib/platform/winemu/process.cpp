#include "winemu/process.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "winemu/internal.h"
#include "winemu/lasterror.h"

BOOL CreatePipe(LPHANDLE hReadPipe, LPHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize)
{
    (void)nSize;  // the kernel's pipe size
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        winemu::set_last_error_from_errno(errno);
        return FALSE;
    }
    bool inherit = lpPipeAttributes != nullptr && lpPipeAttributes->bInheritHandle;
    *hReadPipe = winemu::handle_from_fd(ends[0], GENERIC_READ, std::string());
    *hWritePipe = winemu::handle_from_fd(ends[1], GENERIC_WRITE, std::string());
    static_cast<winemu::object *>(*hReadPipe)->inherit = inherit;
    static_cast<winemu::object *>(*hWritePipe)->inherit = inherit;
    return TRUE;
}

BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage)
{
    winemu::file_object *file = winemu::find_file(hNamedPipe);
    if (file == nullptr)
        return FALSE;
    int available = 0;
    if (::ioctl(file->fd, FIONREAD, &available) != 0) {
        winemu::set_last_error_from_errno(errno);
        return FALSE;
    }
    if (available == 0) {
        // Nothing waiting and the writing end gone: Windows reports the end.
        struct pollfd probe{file->fd, POLLIN, 0};
        if (::poll(&probe, 1, 0) == 1 && (probe.revents & POLLHUP)) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
    }
    (void)lpBuffer;  // callers only ask how much is waiting; no bytes are copied
    (void)nBufferSize;
    if (lpBytesRead)
        *lpBytesRead = 0;
    if (lpTotalBytesAvail)
        *lpTotalBytesAvail = static_cast<DWORD>(available);
    if (lpBytesLeftThisMessage)
        *lpBytesLeftThisMessage = 0;
    return TRUE;
}

void Sleep(DWORD dwMilliseconds)
{
    struct timespec pause{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}
