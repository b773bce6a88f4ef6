/*
 * Maps Windows error codes to errno values, several codes sharing one value, so the exact cause
 * cannot be recovered from the result.
 */
#include "system_errors.h"

#include <cerrno>

int errno_from_windows_error(DWORD code)
{
    // The codes that opening a console or changing directory can give.
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
        return EACCES;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
        return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    default:
        // Any code not listed ends here, even ERROR_SUCCESS, so call this only after a failure.
        return EINVAL;
    }
}
