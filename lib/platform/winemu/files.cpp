#include "winemu/files.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

#include "winemu/async.h"
#include "winemu/handles.h"
#include "winemu/internal.h"
#include "winemu/lasterror.h"

using namespace winemu;

namespace {

constexpr int64_t filetime_units = 10000000;
constexpr int64_t filetime_epoch_seconds = 11644473600;  // 1601-01-01 to 1970-01-01

FILETIME filetime_from(const struct statx_timestamp &t)
{
    uint64_t units = 0;
    if (t.tv_sec >= -filetime_epoch_seconds)
        units = static_cast<uint64_t>(t.tv_sec + filetime_epoch_seconds) * filetime_units + t.tv_nsec / 100;
    return FILETIME{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
}

// A FILETIME to set, or UTIME_OMIT for "leave unchanged" (no time, or 0, or all ones).
struct timespec timespec_from(const FILETIME *ft)
{
    struct timespec ts{0, UTIME_OMIT};
    if (ft == nullptr)
        return ts;
    uint64_t units = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    if (units == 0 || units == UINT64_MAX)
        return ts;
    ts.tv_sec = static_cast<time_t>(units / filetime_units) - filetime_epoch_seconds;
    ts.tv_nsec = static_cast<long>(units % filetime_units) * 100;
    return ts;
}

bool is_read_only(mode_t mode)
{
    return (mode & 0222) == 0;
}

bool target_is_directory(const std::string &posix)
{
    struct stat st;
    return at_path(posix, false, [&](int dir, const char *name) {
        return ::fstatat(dir, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    });
}

DWORD attributes_from(mode_t mode, uint64_t size, uint64_t blocks, const std::string &posix)
{
    DWORD attributes = 0;
    if (S_ISLNK(mode)) {
        attributes = FILE_ATTRIBUTE_REPARSE_POINT;
        if (!posix.empty() && target_is_directory(posix))
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
        return attributes;
    }
    if (S_ISDIR(mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (is_read_only(mode))
        attributes |= FILE_ATTRIBUTE_READONLY;
    if (S_ISREG(mode) && blocks * 512 < size)
        attributes |= FILE_ATTRIBUTE_SPARSE_FILE;
    if (S_ISCHR(mode))
        attributes |= FILE_ATTRIBUTE_ARCHIVE;
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

void information_from(const struct statx &sx, const std::string &posix, BY_HANDLE_FILE_INFORMATION &info)
{
    bool directory = S_ISDIR(sx.stx_mode);
    bool link = S_ISLNK(sx.stx_mode);
    uint64_t size = directory || link ? 0 : sx.stx_size;
    uint64_t dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    info.dwFileAttributes = attributes_from(sx.stx_mode, sx.stx_size, sx.stx_blocks, posix);
    info.ftCreationTime = filetime_from((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
    info.ftLastAccessTime = filetime_from(sx.stx_atime);
    info.ftLastWriteTime = filetime_from(sx.stx_mtime);
    info.dwVolumeSerialNumber = static_cast<DWORD>(dev ^ (dev >> 32));
    info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info.nFileSizeLow = static_cast<DWORD>(size);
    info.nNumberOfLinks = directory ? 1 : sx.stx_nlink;
    info.nFileIndexHigh = static_cast<DWORD>(sx.stx_ino >> 32);
    info.nFileIndexLow = static_cast<DWORD>(sx.stx_ino);
}

constexpr unsigned statx_wanted = STATX_BASIC_STATS | STATX_BTIME;

bool can_read(const file_object *file)
{
    return (file->access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
}

bool can_write(const file_object *file)
{
    return (file->access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

// The file behind a handle when it was opened with the access `allowed`
// checks; else null with the last error set.
file_object *file_with_access(HANDLE h, bool (*allowed)(const file_object *))
{
    file_object *file = find_file(h);
    if (file != nullptr && !allowed(file)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return file;
}

// An NTSTATUS as the Internal word of an OVERLAPPED record holds it.
ULONG_PTR status_word(NTSTATUS status)
{
    return static_cast<ULONG_PTR>(static_cast<LONG_PTR>(status));
}

off_t offset_of(const OVERLAPPED *ov)
{
    return static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
}

// Sets the last error for a failed creation of `posix_path`: an existing
// name is ERROR_ALREADY_EXISTS.
void set_creation_error(int e, const std::string &posix_path)
{
    if (e == EEXIST)
        SetLastError(ERROR_ALREADY_EXISTS);
    else
        set_last_error_for_path(e, posix_path);
}

// Unbuffered handles take only sector-aligned buffers, lengths and offsets.
bool aligned_for(const file_object *file, const void *buffer, DWORD length, off_t offset)
{
    constexpr uintptr_t sector = 512;
    if (!(file->flags & FILE_FLAG_NO_BUFFERING))
        return true;
    if (reinterpret_cast<uintptr_t>(buffer) % sector == 0 && length % sector == 0 && offset % sector == 0)
        return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

// Reads at the record's offset and completes the record (its event
// signalled); false at the end of the file (ERROR_HANDLE_EOF) or on error.
bool complete_read(file_object *file, OVERLAPPED *ov, void *buffer, DWORD length)
{
    ssize_t got;
    do
        got = ::pread(file->fd, buffer, length, offset_of(ov));
    while (got < 0 && errno == EINTR);
    ov->InternalHigh = got > 0 ? static_cast<ULONG_PTR>(got) : 0;
    signal_event(ov->hEvent, true);
    if (got < 0) {
        set_last_error_from_errno(errno);
        ov->Internal = status_word(STATUS_UNSUCCESSFUL);
        return false;
    }
    if (got == 0 && length > 0) {
        ov->Internal = status_word(STATUS_END_OF_FILE);
        SetLastError(ERROR_HANDLE_EOF);
        return false;
    }
    ov->Internal = status_word(STATUS_SUCCESS);
    return true;
}

bool is_stream(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Windows has no SIGPIPE: a write to a closed pipe is an error, not a signal.
void ignore_broken_pipe_signal()
{
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

HANDLE open_device(device dev, DWORD access)
{
    bool read = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    bool write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    std::string path = dev == device::null ? "/dev/null" : console_device_path();
    int mode = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (dev == device::console_out && !read)
        mode |= O_APPEND;
    int fd = ::open(path.c_str(), mode | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        set_last_error_from_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle_from_fd(fd, access, std::string());
}

// `known`: the file's information as it was opened, when that is known.
HANDLE register_file(int fd, std::string path, DWORD access, DWORD flags, bool link_itself, bool path_only,
                     const BY_HANDLE_FILE_INFORMATION *known = nullptr)
{
    auto *file = new file_object;
    if (known != nullptr) {
        file->information_at_open = *known;
        file->information_at_open_valid = true;
        file->opened_at_call = calls_so_far();
    }
    file->fd = fd;
    file->path = std::move(path);
    file->access = access;
    file->flags = flags;
    file->link_itself = link_itself;
    file->path_only = path_only;
    if (flags & FILE_FLAG_DELETE_ON_CLOSE)
        file->remove_at_close = std::make_shared<delete_on_close>(file->path);
    return register_object(file);
}

// The one opener behind CreateFileW, CreateFile2 and the C runtime's opens.
HANDLE create_file(LPCWSTR name, DWORD access, DWORD disposition, DWORD attributes, DWORD flags)
{
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    mapped_path target;
    if (!map_path(name, target))
        return INVALID_HANDLE_VALUE;
    if (target.dev != device::none)
        return open_device(target.dev, access);
    if (disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING && !may_create(target))
        return INVALID_HANDLE_VALUE;

    const std::string &path = target.posix;
    bool want_read = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    bool want_write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    bool append_only = (access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
    bool follow = (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0;
    bool truncating = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    if (disposition == TRUNCATE_EXISTING && !want_write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    // Reading an existing object needs no look first either: the open finds
    // it, and only a directory (allowed with backup semantics alone) needs a
    // look afterwards. A failed open takes the checking path below, so that
    // the error is named as it always is.
    if (disposition == OPEN_EXISTING && want_read && !want_write && follow && !(flags & FILE_FLAG_DELETE_ON_CLOSE)) {
        BY_HANDLE_FILE_INFORMATION known;
        bool information_known = false;
        int fd = open_by_listing(path, &known, &information_known);
        // A file the listing opened is known to be a plain file.
        bool need_look = fd >= 0 && !information_known && !(flags & FILE_FLAG_BACKUP_SEMANTICS);
        struct stat opened;
        bool directory_checked = fd >= 0 && (!need_look || ::fstat(fd, &opened) == 0);
        if (directory_checked && need_look && S_ISDIR(opened.st_mode)) {
            ::close(fd);
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (directory_checked) {
            SetLastError(ERROR_SUCCESS);
            return register_file(fd, std::move(target.posix), access, flags, false, false,
                                 information_known ? &known : nullptr);
        }
        if (fd >= 0)
            ::close(fd);
    }

    struct stat st;
    // A new file needs no look first: the exclusive create refuses any
    // existing object (a dangling link too) on its own.
    bool exists = disposition != CREATE_NEW && at_path(path, -1, [&](int dir, const char *name) {
                      return ::fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
                  }) == 0;
    if (!exists && disposition != CREATE_NEW && errno != ENOENT) {
        set_last_error_for_path(errno, path);
        return INVALID_HANDLE_VALUE;
    }
    int open_flags = O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
    int data_mode = want_read && want_write ? O_RDWR : want_write ? O_WRONLY : O_RDONLY;
    if (append_only)
        data_mode |= O_APPEND;
    bool link_itself = false;
    if (exists) {
        if (S_ISDIR(st.st_mode)) {
            if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || truncating) {
                SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            open_flags |= O_RDONLY | O_DIRECTORY;
        } else if (S_ISLNK(st.st_mode)) {
            open_flags |= O_PATH;
            link_itself = true;
        } else {
            // The read-only attribute refuses writing, truncation and deletion
            // (also for root, as Windows does).
            if (S_ISREG(st.st_mode) && is_read_only(st.st_mode) &&
                (want_write || truncating || (flags & FILE_FLAG_DELETE_ON_CLOSE))) {
                SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            if (!want_read && !want_write && !truncating)
                open_flags |= O_PATH;
            else
                open_flags |= data_mode | (truncating ? O_TRUNC : 0);
        }
    } else {
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
            set_last_error_for_path(ENOENT, path);
            return INVALID_HANDLE_VALUE;
        }
        open_flags |= data_mode | O_CREAT | O_EXCL;
    }
    mode_t create_mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    auto open_at = [&](int dir, const char *name) { return ::openat(dir, name, open_flags, create_mode); };
    int fd = path.size() < PATH_MAX ? open_at(AT_FDCWD, for_system_call(path)) : at_path(path, -1, open_at);
    if (fd < 0 && (open_flags & O_DIRECTORY) && errno == EACCES) {
        open_flags = (open_flags & ~O_ACCMODE) | O_PATH;
        fd = at_path(path, -1, open_at);
    }
    if (fd < 0) {
        if (disposition == CREATE_NEW && errno == EEXIST)
            SetLastError(ERROR_FILE_EXISTS);
        else
            set_last_error_for_path(errno, path);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = register_file(fd, std::move(target.posix), access, flags, link_itself, (open_flags & O_PATH) != 0);
    SetLastError(exists && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                         : ERROR_SUCCESS);
    return h;
}

// The status of a mapped name (following a final link or not); false with
// the last error set.
bool path_statx(const WCHAR *name, bool follow, mapped_path &target, struct statx &sx)
{
    if (!map_path(name, target))
        return false;
    if (target.dev != device::none) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (at_path(target.posix, -1, [&](int dir, const char *name) {
            return ::statx(dir, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, statx_wanted, &sx);
        }) != 0) {
        set_last_error_for_path(errno, target.posix);
        return false;
    }
    return true;
}

}  // namespace

bool winemu::information_in(int dir_fd, const std::string &directory, const char *name,
                            BY_HANDLE_FILE_INFORMATION &info)
{
    struct statx sx;
    if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, statx_wanted, &sx) != 0)
        return false;
    // Only a link needs its whole name, to tell whether it leads to a directory.
    std::string link;
    if (S_ISLNK(sx.stx_mode))
        link = name[0] == '/' ? name : (directory == "/" ? "" : directory) + "/" + name;
    information_from(sx, link, info);
    return true;
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    (void)dwShareMode;  // sharing is not enforced over POSIX
    (void)hTemplateFile;
    HANDLE h = create_file(lpFileName, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes & 0xFFFF,
                           dwFlagsAndAttributes & 0xFFF00000u);
    if (h != INVALID_HANDLE_VALUE && lpSecurityAttributes != nullptr)
        find_object(h)->inherit = lpSecurityAttributes->bInheritHandle != FALSE;
    return h;
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    std::u16string wide;
    if (!wide_from_narrow_name(lpFileName, wide))
        return INVALID_HANDLE_VALUE;
    return CreateFileW(wide.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                       dwFlagsAndAttributes, hTemplateFile);
}

HANDLE CreateFile2(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, DWORD dwCreationDisposition,
                   LPCREATEFILE2_EXTENDED_PARAMETERS pCreateExParams)
{
    (void)dwShareMode;
    if (pCreateExParams != nullptr && pCreateExParams->dwSize != sizeof(CREATEFILE2_EXTENDED_PARAMETERS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    DWORD attributes = pCreateExParams ? pCreateExParams->dwFileAttributes : 0;
    DWORD flags = pCreateExParams ? pCreateExParams->dwFileFlags : 0;
    HANDLE h = create_file(lpFileName, dwDesiredAccess, dwCreationDisposition, attributes, flags);
    if (h != INVALID_HANDLE_VALUE && pCreateExParams && pCreateExParams->lpSecurityAttributes)
        find_object(h)->inherit = pCreateExParams->lpSecurityAttributes->bInheritHandle != FALSE;
    return h;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = 0;
    file_object *file = file_with_access(hFile, can_read);
    if (file == nullptr)
        return FALSE;
    if (lpOverlapped != nullptr && !aligned_for(file, lpBuffer, nNumberOfBytesToRead, offset_of(lpOverlapped)))
        return FALSE;
    if (lpOverlapped != nullptr && (file->flags & FILE_FLAG_OVERLAPPED)) {
        // Queued; it is carried out when GetOverlappedResult asks for it.
        lpOverlapped->Internal = status_word(STATUS_PENDING);
        lpOverlapped->InternalHigh = 0;
        file->pending.add({lpOverlapped, lpBuffer, nNumberOfBytesToRead});
        signal_event(lpOverlapped->hEvent, false);
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (lpOverlapped != nullptr) {
        if (!complete_read(file, lpOverlapped, lpBuffer, nNumberOfBytesToRead))
            return FALSE;
        if (lpNumberOfBytesRead)
            *lpNumberOfBytesRead = static_cast<DWORD>(lpOverlapped->InternalHigh);
        return TRUE;
    }
    if ((file->flags & FILE_FLAG_NO_BUFFERING) &&
        !aligned_for(file, lpBuffer, nNumberOfBytesToRead, ::lseek(file->fd, 0, SEEK_CUR)))
        return FALSE;
    ssize_t got;
    do
        got = ::read(file->fd, lpBuffer, nNumberOfBytesToRead);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        set_last_error_from_errno(errno);
        return FALSE;
    }
    if (got == 0 && nNumberOfBytesToRead > 0 && is_stream(file->fd)) {
        // The writing end has gone.
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = static_cast<DWORD>(got);
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    (void)bWait;  // queued reads complete here, at once
    file_object *file = find_file(hFile);
    if (file == nullptr)
        return FALSE;
    pending_reads::read queued;
    if (file->pending.take(lpOverlapped, queued)) {
        if (!complete_read(file, lpOverlapped, queued.buffer, queued.length))
            return FALSE;
    } else if (lpOverlapped->Internal == status_word(STATUS_CANCELLED)) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    if (lpNumberOfBytesTransferred)
        *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    return TRUE;
}

BOOL CancelIo(HANDLE hFile)
{
    file_object *file = find_file(hFile);
    if (file == nullptr)
        return FALSE;
    file->pending.take_each([](OVERLAPPED *queued) {
        queued->Internal = status_word(STATUS_CANCELLED);
        queued->InternalHigh = 0;
        signal_event(queued->hEvent, true);
    });
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = 0;
    file_object *file = file_with_access(hFile, can_write);
    if (file == nullptr)
        return FALSE;
    ignore_broken_pipe_signal();
    const auto *bytes = static_cast<const char *>(lpBuffer);
    off_t offset = lpOverlapped ? offset_of(lpOverlapped) : 0;
    DWORD done = 0;
    while (done < nNumberOfBytesToWrite) {
        size_t left = nNumberOfBytesToWrite - done;
        ssize_t put = lpOverlapped ? ::pwrite(file->fd, bytes + done, left, offset + done)
                                   : ::write(file->fd, bytes + done, left);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN)
            break;  // a PIPE_NOWAIT pipe that is full: success with what fitted
        if (put <= 0) {
            set_last_error_from_errno(put < 0 ? errno : ENOSPC);
            if (lpNumberOfBytesWritten)
                *lpNumberOfBytesWritten = done;
            return FALSE;
        }
        done += static_cast<DWORD>(put);
    }
    if (lpOverlapped) {
        lpOverlapped->Internal = 0;
        lpOverlapped->InternalHigh = done;
    }
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = done;
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod)
{
    file_object *file = find_file(hFile);
    if (file == nullptr)
        return FALSE;
    int64_t base;
    if (dwMoveMethod == FILE_BEGIN) {
        base = 0;
    } else if (dwMoveMethod == FILE_CURRENT) {
        base = ::lseek(file->fd, 0, SEEK_CUR);
    } else if (dwMoveMethod == FILE_END) {
        struct stat st;
        base = ::fstat(file->fd, &st) == 0 ? st.st_size : -1;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (base < 0) {
        set_last_error_from_errno(errno);
        return FALSE;
    }
    int64_t distance = liDistanceToMove.QuadPart;
    if ((distance < 0 && base + distance < 0) || (distance > 0 && base > INT64_MAX - distance)) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    off_t position = ::lseek(file->fd, base + distance, SEEK_SET);
    if (position < 0) {
        set_last_error_from_errno(errno);
        return FALSE;
    }
    if (lpNewFilePointer)
        lpNewFilePointer->QuadPart = position;
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    file_object *file = find_file(hFile);
    if (file == nullptr)
        return FALSE;
    struct stat st;
    if (::fstat(file->fd, &st) != 0) {
        set_last_error_from_errno(errno);
        return FALSE;
    }
    lpFileSize->QuadPart = S_ISREG(st.st_mode) ? st.st_size : 0;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE hFile)
{
    file_object *file = file_with_access(hFile, can_write);
    if (file == nullptr)
        return FALSE;
    off_t position = ::lseek(file->fd, 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(file->fd, position) != 0) {
        set_last_error_from_errno(errno);
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileType(HANDLE hFile)
{
    file_object *file = find_file(hFile);
    if (file == nullptr)
        return FILE_TYPE_UNKNOWN;
    struct stat st;
    if (::fstat(file->fd, &st) != 0) {
        set_last_error_from_errno(errno);
        return FILE_TYPE_UNKNOWN;
    }
    SetLastError(ERROR_SUCCESS);
    if (S_ISCHR(st.st_mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return FILE_TYPE_PIPE;
    return FILE_TYPE_DISK;
}

bool winemu::information_of_descriptor(int fd, const std::string &path, BY_HANDLE_FILE_INFORMATION &info,
                                       bool *plain_file)
{
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, statx_wanted, &sx) != 0)
        return false;
    information_from(sx, path, info);
    if (plain_file != nullptr)
        *plain_file = S_ISREG(sx.stx_mode);
    return true;
}

BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation)
{
    file_object *file = find_file(hFile);
    if (file == nullptr)
        return FALSE;
    bool fresh = file->information_at_open_valid && calls_so_far() == file->opened_at_call + 1;
    file->information_at_open_valid = false;
    if (fresh) {
        *lpFileInformation = file->information_at_open;
        return TRUE;
    }
    if (!information_of_descriptor(file->fd, file->path, *lpFileInformation)) {
        set_last_error_from_errno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime, LPFILETIME lpLastWriteTime)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(hFile, &info))
        return FALSE;
    if (lpCreationTime)
        *lpCreationTime = info.ftCreationTime;
    if (lpLastAccessTime)
        *lpLastAccessTime = info.ftLastAccessTime;
    if (lpLastWriteTime)
        *lpLastWriteTime = info.ftLastWriteTime;
    return TRUE;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME *lpCreationTime, const FILETIME *lpLastAccessTime,
                 const FILETIME *lpLastWriteTime)
{
    (void)lpCreationTime;  // the creation time cannot be set over POSIX
    file_object *file = find_file(hFile);
    if (file == nullptr)
        return FALSE;
    if (!(file->access & (FILE_WRITE_ATTRIBUTES | GENERIC_WRITE | GENERIC_ALL))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    struct timespec times[2] = {timespec_from(lpLastAccessTime), timespec_from(lpLastWriteTime)};
    // By the descriptor, as Windows sets the times of the open object (no
    // second name lookup, and right after a rename); an O_PATH descriptor
    // cannot take them, so those go by the path.
    int result = file->path.empty() || !file->path_only
                     ? ::futimens(file->fd, times)
                     : at_path(file->path, -1, [&](int dir, const char *name) {
                           return ::utimensat(dir, name, times, file->link_itself ? AT_SYMLINK_NOFOLLOW : 0);
                       });
    if (result != 0) {
        set_last_error_from_errno(errno);
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName)
{
    mapped_path target;
    if (!map_path(lpFileName, target))
        return INVALID_FILE_ATTRIBUTES;
    if (target.dev != device::none)
        return FILE_ATTRIBUTE_ARCHIVE;
    struct stat st;
    if (at_path(target.posix, -1, [&](int dir, const char *name) {
            return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW);
        }) != 0) {
        set_last_error_for_path(errno, target.posix);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes_from(st.st_mode, st.st_size, st.st_blocks, target.posix);
}

DWORD GetFileAttributesA(LPCSTR lpFileName)
{
    std::u16string wide;
    if (!wide_from_narrow_name(lpFileName, wide))
        return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(wide.c_str());
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes)
{
    mapped_path target;
    struct statx sx;
    if (!path_statx(lpFileName, false, target, sx))
        return FALSE;
    // Only the read-only attribute has a POSIX meaning, and only for files
    // (Windows does not let it protect directories).
    if (!S_ISREG(sx.stx_mode))
        return TRUE;
    mode_t mode = sx.stx_mode & 07777;
    mode_t wanted = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222)
                    : is_read_only(mode)                          ? (mode | 0200)
                                                                  : mode;
    if (wanted != mode && at_path(target.posix, -1, [&](int dir, const char *name) {
                              return ::fchmodat(dir, name, wanted, 0);
                          }) != 0) {
        set_last_error_from_errno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName)
{
    mapped_path target;
    struct statx sx;
    if (!path_statx(lpFileName, false, target, sx))
        return FALSE;
    bool directory_link = S_ISLNK(sx.stx_mode) && target_is_directory(target.posix);
    if (S_ISDIR(sx.stx_mode) || directory_link || (S_ISREG(sx.stx_mode) && is_read_only(sx.stx_mode))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (at_path(target.posix, -1, [](int dir, const char *name) { return ::unlinkat(dir, name, 0); }) != 0) {
        set_last_error_for_path(errno, target.posix);
        return FALSE;
    }
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags)
{
    mapped_path from;
    mapped_path to;
    struct statx sx;
    if (!path_statx(lpExistingFileName, false, from, sx) || !map_path(lpNewFileName, to) || !may_create(to))
        return FALSE;
    if (to.dev != device::none) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (test_failed_renames > 0) {
        --test_failed_renames;
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    struct stat existing;
    if (at_path(to.posix, -1, [&](int dir, const char *name) {
            return ::fstatat(dir, name, &existing, AT_SYMLINK_NOFOLLOW);
        }) == 0) {
        if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        if (S_ISDIR(existing.st_mode) || (S_ISREG(existing.st_mode) && is_read_only(existing.st_mode))) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    unsigned int rename_flags = (dwFlags & MOVEFILE_REPLACE_EXISTING) ? 0 : RENAME_NOREPLACE;
    int result = at_path(from.posix, -1, [&](int from_dir, const char *from_name) {
        return at_path(to.posix, -1, [&](int to_dir, const char *to_name) {
            return ::renameat2(from_dir, from_name, to_dir, to_name, rename_flags);
        });
    });
    if (result != 0 && errno == EINVAL && rename_flags != 0)
        result = ::rename(from.posix.c_str(), to.posix.c_str());  // the file system cannot refuse atomically
    if (result != 0) {
        set_creation_error(errno, to.posix);
        return FALSE;
    }
    return TRUE;
}

// The replacement takes the replaced file's name and keeps its permission
// bits (Windows keeps its attributes and security). Only what the callers
// use: no backup name, no flags.
BOOL ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName, LPCWSTR lpBackupFileName,
                  DWORD dwReplaceFlags, LPVOID lpExclude, LPVOID lpReserved)
{
    (void)lpExclude;
    (void)lpReserved;
    if (lpBackupFileName != nullptr || dwReplaceFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    mapped_path replaced;
    mapped_path replacement;
    struct statx old_sx;
    struct statx new_sx;
    if (!path_statx(lpReplacedFileName, false, replaced, old_sx) ||
        !path_statx(lpReplacementFileName, false, replacement, new_sx))
        return FALSE;
    if (!S_ISREG(old_sx.stx_mode) || is_read_only(old_sx.stx_mode) || !S_ISREG(new_sx.stx_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (test_failed_renames > 0) {
        --test_failed_renames;
        at_path(replaced.posix, -1, [](int dir, const char *name) { return ::unlinkat(dir, name, 0); });
        SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
        return FALSE;
    }
    if (at_path(replacement.posix, -1, [&](int dir, const char *name) {
            return ::fchmodat(dir, name, old_sx.stx_mode & 07777, 0);
        }) != 0 ||
        ::rename(replacement.posix.c_str(), replaced.posix.c_str()) != 0) {
        set_creation_error(errno, replaced.posix);
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    (void)lpSecurityAttributes;
    mapped_path target;
    // Directories leave room for an 8.3 file name below them.
    DWORD limit = max_path_limit();
    if (!map_path(lpPathName, target, limit > 12 ? limit - 12 : 0) || !may_create(target))
        return FALSE;
    if (target.dev != device::none) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (at_path(target.posix, -1, [](int dir, const char *name) { return ::mkdirat(dir, name, 0777); }) != 0) {
        set_creation_error(errno, target.posix);
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName)
{
    mapped_path target;
    struct statx sx;
    if (!path_statx(lpPathName, false, target, sx))
        return FALSE;
    int result;
    if (S_ISLNK(sx.stx_mode) && target_is_directory(target.posix)) {
        result = at_path(target.posix, -1, [](int dir, const char *name) { return ::unlinkat(dir, name, 0); });
    } else if (S_ISDIR(sx.stx_mode)) {
        // The process holds its current directory open, so Windows refuses
        // to remove it.
        struct stat here;
        if (::stat(".", &here) == 0 && here.st_dev == makedev(sx.stx_dev_major, sx.stx_dev_minor) &&
            here.st_ino == sx.stx_ino) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
        result = at_path(target.posix, -1,
                         [](int dir, const char *name) { return ::unlinkat(dir, name, AT_REMOVEDIR); });
    } else {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    if (result != 0) {
        set_last_error_for_path(errno, target.posix);
        return FALSE;
    }
    return TRUE;
}

BOOL CreateHardLinkW(LPCWSTR lpFileName, LPCWSTR lpExistingFileName, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    (void)lpSecurityAttributes;
    mapped_path link;
    mapped_path existing;
    struct statx sx;
    if (!path_statx(lpExistingFileName, false, existing, sx) || !map_path(lpFileName, link) || !may_create(link))
        return FALSE;
    if (S_ISDIR(sx.stx_mode) || link.dev != device::none) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (at_path(existing.posix, -1, [&](int existing_dir, const char *existing_name) {
            return at_path(link.posix, -1, [&](int link_dir, const char *link_name) {
                return ::linkat(existing_dir, existing_name, link_dir, link_name, 0);
            });
        }) != 0) {
        set_creation_error(errno, link.posix);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN CreateSymbolicLinkW(LPCWSTR lpSymlinkFileName, LPCWSTR lpTargetFileName, DWORD dwFlags)
{
    if ((dwFlags & ~(SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) != 0 ||
        lpTargetFileName == nullptr ||
        (test_refuse_unprivileged_symlinks && (dwFlags & SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    mapped_path link;
    if (!map_path(lpSymlinkFileName, link) || !may_create(link))
        return FALSE;
    if (link.dev != device::none) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // An absolute target is stored as the POSIX path it names; a relative
    // one keeps its elements with '/' between them.
    std::u16string_view given(lpTargetFileName);
    bool absolute = given.substr(0, 1) == u"\\" || given.substr(0, 1) == u"/" ||
                    (given.size() >= 2 && given[1] == u':');
    std::string stored;
    if (absolute) {
        mapped_path target;
        if (!map_path(lpTargetFileName, target, 0xFFFFFFFF) || target.dev != device::none) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return FALSE;
        }
        stored = target.posix;
    } else {
        std::u16string relative(given);
        for (WCHAR &c : relative)
            c = c == u'\\' ? u'/' : c == backslash_in_name ? u'\\' : c;
        stored = utf8_from_wide(relative.data(), relative.size());
    }
    if (stored.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (at_path(link.posix, -1, [&](int dir, const char *name) { return ::symlinkat(stored.c_str(), dir, name); }) !=
        0) {
        set_creation_error(errno, link.posix);
        return FALSE;
    }
    return TRUE;
}
