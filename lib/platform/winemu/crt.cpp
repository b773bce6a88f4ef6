/*
 * Provides the C runtime's low-level file calls, a text conversion and the 64-bit time calls on
 * top of the emulated Windows API and POSIX. File calls turn a descriptor into its handle, call
 * the Windows function and translate the last error into errno. The narrow-name variants widen the
 * name and forward to the wide ones. The time calls share one helper for each direction, which
 * applies the runtime's range and takes the local or UTC conversion as a parameter.
 */
#include "winemu/crt.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <string>

#include "winemu/files.h"
#include "winemu/handles.h"
#include "winemu/internal.h"
#include "winemu/lasterror.h"

namespace {

// Holds permission bits as _umask takes them; it is used when _wsopen_s creates a file and is
// separate from the process's POSIX mask.
int umask_value = 0;

// Sets errno from the last Windows error and returns -1.
int fail_from_last_error()
{
    errno = winemu::crt_errno_from_last_error();
    return -1;
}

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// The handle for a transfer of `count` bytes on a descriptor, or
// INVALID_HANDLE_VALUE with errno set.
HANDLE handle_for_transfer(int fd, unsigned int count)
{
    HANDLE h = handle_of(fd);
    // The transfer calls return an int, so a larger count could not be reported back.
    if (h != INVALID_HANDLE_VALUE && count > INT_MAX) {
        errno = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

}  // namespace

errno_t _wsopen_s(int *pfh, const wchar16 *filename, int oflag, int shflag, int pmode)
{
    (void)shflag;  // sharing is not enforced over POSIX
    // The access modes are 0, 1 and 2; both bits set together name none of them.
    if (pfh == nullptr || filename == nullptr || (oflag & _O_ACCMODE) == _O_ACCMODE)
        return errno = EINVAL;
    *pfh = -1;
    int mode = oflag & _O_ACCMODE;
    DWORD access = mode == _O_RDONLY ? GENERIC_READ : mode == _O_WRONLY ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE;
    // Append access in place of general write access makes the writes land at the end of the file.
    if (oflag & _O_APPEND)
        access = (access & ~GENERIC_WRITE) | FILE_APPEND_DATA;
    // With _O_CREAT, _O_EXCL wins over _O_TRUNC; without _O_CREAT, _O_EXCL has no effect.
    DWORD disposition = (oflag & _O_CREAT) ? ((oflag & _O_EXCL)    ? CREATE_NEW
                                              : (oflag & _O_TRUNC) ? CREATE_ALWAYS
                                                                   : OPEN_ALWAYS)
                        : (oflag & _O_TRUNC) ? TRUNCATE_EXISTING
                                             : OPEN_EXISTING;
    // The file becomes read-only when no write permission is left after the mask: a pmode of
    // _S_IREAD | _S_IWRITE under a mask of _S_IWRITE keeps only the read bit.
    DWORD attributes = (oflag & _O_CREAT) && !((pmode & ~umask_value) & _S_IWRITE) ? FILE_ATTRIBUTE_READONLY
                                                                                   : FILE_ATTRIBUTE_NORMAL;
    if (oflag & _O_TEMPORARY) {
        attributes |= FILE_FLAG_DELETE_ON_CLOSE;
        // Deleting on close needs the right to delete on the handle itself.
        access |= DELETE;
    }
    HANDLE h = CreateFileW(filename, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, attributes,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return errno = winemu::crt_errno_from_last_error();
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), oflag);
    if (fd < 0) {
        // CloseHandle may change errno, so the reason for the failure is kept across it.
        int saved = errno;
        CloseHandle(h);
        return errno = saved;
    }
    *pfh = fd;
    return 0;
}

errno_t _sopen_s(int *pfh, const char *filename, int oflag, int shflag, int pmode)
{
    std::u16string wide;
    if (!winemu::wide_from_narrow_name(filename, wide)) {
        // The wide variant, which would reset the descriptor, is not reached on this path, so it
        // is done here.
        if (pfh)
            *pfh = -1;
        return errno = EINVAL;
    }
    return _wsopen_s(pfh, wide.c_str(), oflag, shflag, pmode);
}

int _read(int fd, void *buffer, unsigned int count)
{
    HANDLE h = handle_for_transfer(fd, count);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    DWORD got = 0;
    // A pipe whose writer has gone is the end of the file to a C program, hence 0 and not an
    // error.
    if (!ReadFile(h, buffer, count, &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : fail_from_last_error();
    return static_cast<int>(got);
}

int _write(int fd, const void *buffer, unsigned int count)
{
    HANDLE h = handle_for_transfer(fd, count);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    DWORD put = 0;
    // A write that fails after moving some bytes reports those bytes; -1 means that nothing was
    // written.
    if (!WriteFile(h, buffer, count, &put, nullptr) && put == 0)
        return fail_from_last_error();
    return static_cast<int>(put);
}

int _close(int fd)
{
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    return CloseHandle(h) ? 0 : fail_from_last_error();
}

int64_t _lseeki64(int fd, int64_t offset, int origin)
{
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER position;
    // The origin passes straight through: SEEK_SET, SEEK_CUR and SEEK_END have the values of
    // FILE_BEGIN, FILE_CURRENT and FILE_END.
    if (!SetFilePointerEx(h, distance, &position, static_cast<DWORD>(origin)))
        return fail_from_last_error();
    return position.QuadPart;
}

int _isatty(int fd)
{
    HANDLE h = handle_of(fd);
    return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR ? 1 : 0;
}

int _setmode(int fd, int mode)
{
    if (handle_of(fd) == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    if (mode != _O_BINARY && mode != _O_TEXT) {
        errno = EINVAL;
        return -1;
    }
    // Both modes are accepted but neither is stored, so the previous mode given back is binary
    // each time.
    return _O_BINARY;
}

int _umask(int mode)
{
    int previous = umask_value;
    // Other bits are dropped, so the next call returns only these two at most.
    umask_value = mode & (_S_IREAD | _S_IWRITE);
    return previous;
}

int _waccess(const wchar16 *path, int mode)
{
    // The valid modes are 0 (exists), 2 (write), 4 (read) and 6 (both); 1, for execute, is
    // refused.
    if (mode & ~6) {
        errno = EINVAL;
        return -1;
    }
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return fail_from_last_error();
    // On a directory the read-only attribute does not prevent creating files inside, so it counts
    // only for files.
    if ((mode & 2) && (attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

int _access(const char *path, int mode)
{
    std::u16string wide;
    if (!winemu::wide_from_narrow_name(path, wide)) {
        errno = EINVAL;
        return -1;
    }
    return _waccess(wide.c_str(), mode);
}

int _wremove(const wchar16 *path)
{
    return DeleteFileW(path) ? 0 : fail_from_last_error();
}

int _wrmdir(const wchar16 *path)
{
    return RemoveDirectoryW(path) ? 0 : fail_from_last_error();
}

int _wrename(const wchar16 *oldname, const wchar16 *newname)
{
    // The flags allow a copy to another volume but do not ask for an existing target to be
    // replaced.
    return MoveFileExW(oldname, newname, MOVEFILE_COPY_ALLOWED) ? 0 : fail_from_last_error();
}

errno_t mbstowcs_s(size_t *converted, wchar16 *dest, size_t size, const char *src, size_t count)
{
    if (converted)
        *converted = 0;
    if (src == nullptr || (dest == nullptr && size != 0))
        return errno = EINVAL;
    size_t length = 0;
    // The count is tested before the byte, so a source without a terminator is read no further
    // than count bytes.
    while (length < count && src[length] != 0)
        ++length;
    std::u16string wide = winemu::wide_from_utf8(src, length);
    // The length includes the terminator and is stored before the size check, so a caller who gets
    // ERANGE still learns the size needed. "abc" with a count of 2 gives 3.
    if (converted)
        *converted = wide.size() + 1;
    // Without a destination the call only measures.
    if (dest == nullptr)
        return 0;
    if (size < wide.size() + 1) {
        dest[0] = 0;
        return errno = ERANGE;
    }
    std::copy(wide.begin(), wide.end(), dest);
    dest[wide.size()] = 0;
    return 0;
}

namespace {

constexpr int64_t runtime_time_limit = 32535215999;  // 3000-12-31 23:59:59 UTC

// The caller picks local time or UTC through the convert parameter. On a bad time all fields
// become -1, so a caller who ignores the result does not read a stale date.
errno_t convert_time(struct tm *tm, const int64_t *time, struct tm *(*convert)(const time_t *, struct tm *))
{
    if (tm == nullptr)
        return errno = EINVAL;
    // The value is read here only if there is one; the null itself is refused below.
    time_t t = time ? static_cast<time_t>(*time) : 0;
    if (time == nullptr || *time < 0 || *time > runtime_time_limit || convert(&t, tm) == nullptr) {
        tm->tm_sec = tm->tm_min = tm->tm_hour = tm->tm_mday = tm->tm_mon = tm->tm_year = -1;
        tm->tm_wday = tm->tm_yday = tm->tm_isdst = -1;
        return errno = EINVAL;
    }
    return 0;
}

}  // namespace

namespace {

int64_t make_time(struct tm *tm, time_t (*convert)(struct tm *))
{
    if (tm == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Conversion works on a copy, since it normalises the fields (32 January becomes 1 February);
    // the caller's struct changes only on success.
    struct tm copy = *tm;
    time_t t = convert(&copy);
    // Times before 1970 are refused like failed conversions, so -1 is never a valid answer.
    if (t == static_cast<time_t>(-1) || t < 0 || t > runtime_time_limit)
        return -1;
    *tm = copy;
    return t;
}

}  // namespace

int64_t _mktime64(struct tm *tm)
{
    return make_time(tm, ::mktime);
}

int64_t _mkgmtime64(struct tm *tm)
{
    return make_time(tm, ::timegm);
}

errno_t _localtime64_s(struct tm *tm, const int64_t *time)
{
    return convert_time(tm, time, ::localtime_r);
}

errno_t _gmtime64_s(struct tm *tm, const int64_t *time)
{
    return convert_time(tm, time, ::gmtime_r);
}
