/*
 * Keeps each thread's last Windows error together with the errno it came from, and translates
 * between the two. Errors from system calls enter through the errno setters, which store both;
 * SetLastError stores a code alone and drops the errno. The C runtime side then asks for an errno
 * and gets the stored one where it still applies, or else a translation of the Windows code.
 */
#include "winemu/lasterror.h"

#include <cerrno>
#include <sys/stat.h>

#include "winemu/internal.h"

namespace {

thread_local DWORD last_error = 0;
// The errno that produced last_error, or 0 when the error is Windows' own.
thread_local int last_errno = 0;
// The value last_error had when last_errno was stored; the errno counts only while the two codes
// agree.
thread_local DWORD last_errno_code = 0;

}  // namespace

DWORD GetLastError()
{
    return last_error;
}

// Clearing the errno stops an older system call failure from explaining this code. Saving
// GetLastError and putting it back through here therefore loses the precise errno.
void SetLastError(DWORD code)
{
    last_error = code;
    last_errno = 0;
}

namespace winemu {

// Several errno values share one code, so the mapping cannot be reversed: EPIPE and EAGAIN both
// give ERROR_NO_DATA. Values not listed, EINVAL among them, become ERROR_INVALID_PARAMETER.
DWORD win_error_from_errno(int e)
{
    switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EPIPE: return ERROR_NO_DATA;
    case EAGAIN: return ERROR_NO_DATA;
    case ESPIPE: return ERROR_SEEK_ON_DEVICE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ECHILD: return ERROR_WAIT_NO_CHILDREN;
    case E2BIG: return ERROR_BAD_ENVIRONMENT;
    case ENOEXEC: return ERROR_BAD_FORMAT;
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EIO: return ERROR_GEN_FAILURE;
    case ENXIO:
    case ENODEV: return ERROR_FILE_NOT_FOUND;
    case ENOTSUP:
    case ENOSYS:
    case ENOTTY: return ERROR_NOT_SUPPORTED;
    default: return ERROR_INVALID_PARAMETER;
    }
}

void set_last_error_from_errno(int e)
{
    last_error = win_error_from_errno(e);
    last_errno = e;
    last_errno_code = last_error;
}

void set_last_error_for_path(int e, const std::string &posix_path)
{
    if (e != ENOENT && e != ENOTDIR) {
        set_last_error_from_errno(e);
        return;
    }
    std::string parent = posix_path;
    // Trailing slashes go first, so that /a/b/ yields the parent /a and not /a/b. A bare name
    // yields "." and /x yields "/".
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    struct stat st;
    // `st` is read only after the call returned 0. Flags of 0 follow links, so a link to a
    // directory counts as a directory. The call may change errno, but `e` already holds the
    // original failure.
    bool parent_is_dir =
        at_path(parent, -1, [&](int dir, const char *name) { return ::fstatat(dir, name, &st, 0); }) == 0 &&
        S_ISDIR(st.st_mode);
    set_last_error_from_errno(e);
    last_error = parent_is_dir && e == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    // Matches the stored code to the refined one: ENOENT under a missing parent was first recorded
    // as ERROR_FILE_NOT_FOUND and is now ERROR_PATH_NOT_FOUND.
    last_errno_code = last_error;
}

// Prefers the remembered errno because the table below is coarser: a recorded ESPIPE comes back as
// ESPIPE, while ERROR_SEEK_ON_DEVICE set through SetLastError gives EACCES.
int crt_errno_from_last_error()
{
    if (last_errno != 0 && last_errno_code == last_error) {
        // A directory opened as a file is EACCES to the Windows runtime.
        return last_errno == EISDIR || last_errno == EPERM ? EACCES : last_errno;
    }
    switch (last_error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_SEEK_ON_DEVICE: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_TARGET_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_BROKEN_PIPE: return EPIPE;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    default: return EINVAL;
    }
}

}  // namespace winemu
