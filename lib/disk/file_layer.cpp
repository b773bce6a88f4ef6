/*
 * Gives POSIX-style file calls on top of Win32 handles and runtime descriptors, turning Win32
 * error codes into errno through one table. Opens try the name as given and, for certain not-found
 * errors, go on with an extended-length form built on the heap and freed before return. Status
 * queries gather into one handle_status, which is then narrowed into the layouts that callers ask
 * for. The rest converts FILETIME and DOS times, creates randomly named temporary files, waits for
 * child processes and rewrites backslashes in archive entries. Failures mostly come back as -1
 * with errno set.
 */
#include "disk/file_layer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/archive_string.h"
#include "core/entry.h"
#include "tessarolin/handle.h"

namespace {

struct error_mapping {
    DWORD code;
    int error;
};

// Searched from the top; the first hit wins.
constexpr error_mapping win_error_map[] = {
    {ERROR_INVALID_FUNCTION, EINVAL},     {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},       {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_ACCESS_DENIED, EACCES},        {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_ARENA_TRASHED, ENOMEM},        {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_INVALID_BLOCK, ENOMEM},        {ERROR_BAD_ENVIRONMENT, E2BIG},
    {ERROR_BAD_FORMAT, ENOEXEC},          {ERROR_INVALID_ACCESS, EINVAL},
    {ERROR_INVALID_DATA, EINVAL},         {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_CURRENT_DIRECTORY, EACCES},    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_NO_MORE_FILES, ENOENT},        {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_NETWORK_ACCESS_DENIED, EACCES}, {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_FILE_EXISTS, EEXIST},          {ERROR_CANNOT_MAKE, EACCES},
    {ERROR_FAIL_I24, EACCES},             {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NO_PROC_SLOTS, EAGAIN},        {ERROR_DRIVE_LOCKED, EACCES},
    {ERROR_BROKEN_PIPE, EPIPE},           {ERROR_DISK_FULL, ENOSPC},
    {ERROR_INVALID_TARGET_HANDLE, EBADF}, {ERROR_WAIT_NO_CHILDREN, ECHILD},
    {ERROR_CHILD_NOT_COMPLETE, ECHILD},   {ERROR_DIRECT_ACCESS_HANDLE, EBADF},
    {ERROR_NEGATIVE_SEEK, EINVAL},        {ERROR_SEEK_ON_DEVICE, EACCES},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},     {ERROR_NOT_LOCKED, EACCES},
    {ERROR_BAD_PATHNAME, ENOENT},         {ERROR_MAX_THRDS_REACHED, EAGAIN},
    {ERROR_LOCK_FAILED, EACCES},          {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_FILENAME_EXCED_RANGE, ENOENT}, {ERROR_NESTING_NOT_ALLOWED, EAGAIN},
    {ERROR_NOT_ENOUGH_QUOTA, ENOMEM},
};

// FILETIME counts 100 ns units from 1601-01-01, so one second is 10000000 units. The epoch
// constants below hold the gap to 1970-01-01 in seconds and in units: 11644473600 * 10000000 =
// 116444736000000000.
constexpr uint64_t filetime_units = 10000000;
constexpr int64_t filetime_epoch_seconds = 11644473600;
constexpr uint64_t filetime_epoch = 116444736000000000;

// File-type bits in the Unix st_mode layout. Character and pipe modes are stored without
// permission bits, which lets win_fstat compare the whole mode for equality.
constexpr uint16_t mode_directory = 0040000;
constexpr uint16_t mode_character = 0020000;
constexpr uint16_t mode_pipe = 0010000;
constexpr uint16_t mode_regular = 0100000;

bool starts_with(const wchar16 *s, const wchar16 *prefix)
{
    return wcs16ncmp(s, prefix, wcs16len(prefix)) == 0;
}

bool is_letter(wchar16 c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// '\\server\share' followed by '\' or the end.
bool is_unc_name(const wchar16 *name)
{
    // The tests run left to right and stop at the first mismatch, so a name shorter than three
    // characters is not read past its terminator.
    if (name[0] != u'\\' || name[1] != u'\\' || name[2] == u'\\' || name[2] == 0)
        return false;
    const wchar16 *p = name + 2;
    while (*p != 0 && *p != u'\\')
        ++p;
    // The share part must not be empty: '\\srv\share' passes, while '\\srv', '\\srv\' and
    // '\\srv\\x' do not.
    if (*p != u'\\' || p[1] == 0 || p[1] == u'\\')
        return false;
    return true;
}

// Joins prefix and name in a new malloc block that the caller must free; null when memory runs
// out.
wchar16 *prefixed_copy(const wchar16 *prefix, const wchar16 *name)
{
    size_t prefix_length = wcs16len(prefix);
    size_t name_length = wcs16len(name);
    auto *out = static_cast<wchar16 *>(std::malloc((prefix_length + name_length + 1) * sizeof(wchar16)));
    if (out == nullptr)
        return nullptr;
    std::memcpy(out, prefix, prefix_length * sizeof(wchar16));
    // The extra character copied here is the terminator of name, which ends the joined string.
    std::memcpy(out + prefix_length, name, (name_length + 1) * sizeof(wchar16));
    return out;
}

// An open that was refused with EACCES while creating: EISDIR when the name
// is a directory. Always -1.
int directory_check_after_eacces(DWORD attributes)
{
    // The attributes argument was evaluated just before the call, so GetLastError still describes
    // that failed lookup.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        win_map_error(GetLastError());
        return -1;
    }
    errno = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : EACCES;
    return -1;
}

// Takes ownership of h: on success the descriptor owns the handle and closing the descriptor
// closes it, on failure the handle is closed here. An invalid handle is accepted and reported from
// the last error, so the result of CreateFile can be passed in directly.
int open_directory(HANDLE h)
{
    if (h == INVALID_HANDLE_VALUE) {
        win_map_error(GetLastError());
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0)
        CloseHandle(h);
    return fd;
}

// CreateFile refuses to open a directory unless FILE_FLAG_BACKUP_SEMANTICS is given.
constexpr DWORD directory_open_flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_READONLY;

// _O_RDONLY is 0, so any flag other than _O_BINARY makes this false, even one that does not ask
// for writing. The opens below then skip the directory probe.
bool is_read_only_open(int flags)
{
    return (flags & ~_O_BINARY) == _O_RDONLY;
}

// The handle of a descriptor, or INVALID_HANDLE_VALUE with EBADF.
HANDLE handle_of_descriptor(int fd)
{
    // Negative descriptors are kept away from _get_osfhandle, which would hand them to the
    // runtime's invalid parameter handler.
    HANDLE h = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE)
        errno = EBADF;
    return h;
}

// Squeezes a file index into 16 bits by XORing the two halves of its low 32 bits; higher bits are
// dropped. For example 0x00056789 gives 0x0005 ^ 0x6789 = 0x678C. Different files can share a
// result, so it cannot prove identity.
uint16_t fold_inode(uint64_t ino)
{
    return static_cast<uint16_t>(((ino & 0xFFFFFFFF) >> 16) ^ (ino & 0xFFFF));
}

}  // namespace

// ---- identity ----

int win_handle_identity(HANDLE h, file_identity *out)
{
    BY_HANDLE_FILE_INFORMATION info;
    // On failure *out is left untouched.
    if (!GetFileInformationByHandle(h, &info)) {
        win_map_error(GetLastError());
        return -1;
    }
    *out = file_identity_of(info);
    return 0;
}

int win_fd_identity(int fd, file_identity *out)
{
    HANDLE h = handle_of_descriptor(fd);
    return h == INVALID_HANDLE_VALUE ? -1 : win_handle_identity(h, out);
}

// ---- errors and names ----

void win_map_error(DWORD code)
{
    // Code 0 clears errno instead of falling through to the EINVAL that codes absent from the
    // table receive.
    if (code == 0) {
        errno = 0;
        return;
    }
    for (const error_mapping &m : win_error_map) {
        if (m.code == code) {
            errno = m.error;
            return;
        }
    }
    errno = EINVAL;
}

// Returns the absolute name in a form that is not bound by MAX_PATH, in a block the caller must
// free, or null on failure. The name is made absolute first because Windows does not resolve '.',
// '..' or '/' once the '\\?\' prefix is there. Examples: 'C:\a\..\b' becomes '\\?\C:\b', and
// '\\srv\share\x' becomes '\\?\UNC\srv\share\x'.
wchar16 *win_long_path_w(const wchar16 *name)
{
    // With no buffer the call returns the size needed, terminator included.
    DWORD needed = GetFullPathNameW(name, 0, nullptr, nullptr);
    if (needed == 0)
        return nullptr;
    DWORD size = needed + 3;
    auto *full = static_cast<wchar16 *>(std::malloc(size * sizeof(wchar16)));
    if (full == nullptr)
        return nullptr;
    DWORD length = GetFullPathNameW(name, size, full, nullptr);
    // The second call can need more room than the first reported, for instance if another thread
    // changes the current directory in between. A length that does not fit means the buffer holds
    // no usable name.
    if (length == 0 || length >= size) {
        std::free(full);
        return nullptr;
    }
    // Already in extended form, so a second prefix would spoil it; the buffer itself becomes the
    // result.
    if (starts_with(full, W16("\\\\?\\")))
        return full;
    if (starts_with(full, W16("\\\\.\\"))) {
        // '\\.\C:\x' names a file on drive C; other device names stay.
        if (is_letter(full[4]) && full[5] == u':' && full[6] == u'\\')
            full[2] = u'?';
        return full;
    }
    // A share root ('\\srv\share' with nothing after it) is a UNC name too.
    wchar16 *out = is_unc_name(full) ? prefixed_copy(W16("\\\\?\\UNC\\"), full + 2) : prefixed_copy(W16("\\\\?\\"), full);
    std::free(full);
    return out;
}

// Widens the name with the runtime's multibyte conversion and passes it on to win_long_path_w. The
// caller frees the result.
wchar16 *win_long_path(const char *name)
{
    size_t bytes = std::strlen(name);
    // A multibyte string never converts to more wide characters than it has bytes, so bytes + 1
    // leaves room for the terminator.
    auto *wide = static_cast<wchar16 *>(std::malloc((bytes + 1) * sizeof(wchar16)));
    if (wide == nullptr)
        return nullptr;
    size_t converted = 0;
    if (mbstowcs_s(&converted, wide, bytes + 1, name, bytes) != 0) {
        std::free(wide);
        return nullptr;
    }
    wchar16 *out = win_long_path_w(wide);
    std::free(wide);
    return out;
}

// ---- descriptors ----

namespace {

// This and the following overload pairs differ only in character type, which lets
// open_if_directory and secure_open be written once for narrow and wide names.
DWORD attributes_of(const char *path)
{
    return GetFileAttributesA(path);
}

DWORD attributes_of(const wchar16 *path)
{
    return GetFileAttributesW(path);
}

wchar16 *long_form_of(const char *path)
{
    return win_long_path(path);
}

wchar16 *long_form_of(const wchar16 *path)
{
    return win_long_path_w(path);
}

// Access 0 asks for neither reading nor writing: the handle serves for queries such as attributes
// and identity.
HANDLE open_directory_handle(const char *path)
{
    return CreateFileA(path, 0, 0, nullptr, OPEN_EXISTING, directory_open_flags, nullptr);
}

HANDLE open_directory_handle(const wchar16 *path)
{
    return CreateFileW(path, 0, 0, nullptr, OPEN_EXISTING, directory_open_flags, nullptr);
}

errno_t runtime_open(int *fd, const char *path, int flags, int mode)
{
    return _sopen_s(fd, path, flags, _SH_DENYNO, mode);
}

errno_t runtime_open(int *fd, const wchar16 *path, int flags, int mode)
{
    return _wsopen_s(fd, path, flags, _SH_DENYNO, mode);
}

// Distinct from descriptors, which are not negative, and from the -1 of a failure. win_open and
// win_wopen also use it as the state "nothing opened yet".
constexpr int not_a_directory = -2;

// The first step of a read-only open: read the attributes (on the long form,
// kept in *long_name, when Windows reports ERROR_PATH_NOT_FOUND) and open a
// directory as a handle-backed descriptor. Returns the descriptor, -1 with
// errno, or not_a_directory.
template <typename Char>
int open_if_directory(const Char *path, wchar16 **long_name)
{
    DWORD attributes = attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        // Other errors are final here. ERROR_PATH_NOT_FOUND may just mean that the name is too
        // long for the plain form, so that one gets a second look.
        if (error != ERROR_PATH_NOT_FOUND) {
            win_map_error(error);
            return -1;
        }
        *long_name = long_form_of(path);
        if (*long_name == nullptr) {
            errno = EINVAL;
            return -1;
        }
        // From here on *long_name stays set, even on failure, and the caller has to free it.
        attributes = GetFileAttributesW(*long_name);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            win_map_error(GetLastError());
            return -1;
        }
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return not_a_directory;
    return open_directory(*long_name ? open_directory_handle(*long_name) : open_directory_handle(path));
}

// Opens with the runtime's secure open; an EACCES while creating becomes
// EISDIR when the name is a directory.
template <typename Char>
int secure_open(const Char *path, int flags, int mode)
{
    int fd = -1;
    if (runtime_open(&fd, path, flags, mode) == 0)
        return fd;
    // EACCES is also what the runtime reports when the name is a directory, so the attributes are
    // looked up to tell the two apart. The helper sets errno; its return value is not needed.
    if (errno == EACCES && (flags & _O_CREAT))
        directory_check_after_eacces(attributes_of(path));
    return -1;
}

}  // namespace

// Up to three steps: a read-only open probes for a directory, the plain name is opened, and after
// ENOENT the long form is tried. A long form already made by the probe skips the plain open, since
// the plain name has been shown not to resolve.
int win_open(const char *path, int flags, int mode)
{
    wchar16 *long_name = nullptr;
    // The secure open rejects permission bits other than these two, so a Unix mode such as 0644 is
    // cut to 0600 first.
    mode &= _S_IREAD | _S_IWRITE;
    int fd = not_a_directory;
    if (is_read_only_open(flags))
        fd = open_if_directory(path, &long_name);
    if (fd == not_a_directory && long_name == nullptr) {
        fd = secure_open(path, flags, mode);
        // Setting fd back to not_a_directory is what sends control to the second secure_open
        // below. Without a long form fd stays -1 and the call fails with EINVAL.
        if (fd < 0 && errno == ENOENT) {
            long_name = win_long_path(path);
            if (long_name == nullptr)
                errno = EINVAL;
            else
                fd = not_a_directory;
        }
    }
    if (fd == not_a_directory)
        fd = secure_open(long_name, flags, mode);
    // Runs on every path; freeing null does nothing.
    std::free(long_name);
    return fd;
}

// Like win_open, but the long form is used only if the read-only probe had to build one. When the
// probe itself fails, fd is -1 rather than not_a_directory, so no open follows and the probe's
// errno stands.
int win_wopen(const wchar16 *path, int flags, int mode)
{
    wchar16 *long_name = nullptr;
    int fd = not_a_directory;
    if (is_read_only_open(flags))
        fd = open_if_directory(path, &long_name);
    if (fd == not_a_directory)
        fd = secure_open(long_name ? long_name : path, flags, mode & (_S_IREAD | _S_IWRITE));
    std::free(long_name);
    return fd;
}

// Returns the bytes read, 0 at the end of the data, or -1 with errno. The count may be smaller
// than length, so a caller that needs the full amount must loop.
int64_t win_read(int fd, void *buffer, size_t length)
{
    HANDLE h = handle_of_descriptor(fd);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    if (length == 0)
        return 0;
    // ReadFile takes a 32-bit count, so a longer request is capped instead of being truncated to
    // its low bits, which could turn 0x100000000 into 0.
    DWORD wanted = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(length);
    DWORD got = 0;
    if (!ReadFile(h, buffer, wanted, &got, nullptr)) {
        DWORD error = GetLastError();
        // The writing end of the pipe has closed, which a reader should see as end of file and not
        // as an error.
        if (error == ERROR_BROKEN_PIPE)
            return 0;
        // On an open handle, denied access means it was not opened for reading. POSIX calls that
        // EBADF, whereas the table would give EACCES. ERROR_NO_DATA is an empty non-blocking pipe
        // and has no entry in the table.
        if (error == ERROR_ACCESS_DENIED)
            errno = EBADF;
        else if (error == ERROR_NO_DATA)
            errno = EAGAIN;
        else
            win_map_error(error);
        return -1;
    }
    return got;
}

// Returns the bytes written, which may be fewer than length because of the 32-bit cap or a partial
// write, or -1 with errno.
int64_t win_write(int fd, const void *buffer, size_t length)
{
    HANDLE h = handle_of_descriptor(fd);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    DWORD wanted = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(length);
    DWORD put = 0;
    if (!WriteFile(h, buffer, wanted, &put, nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED)
            errno = EBADF;
        else if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE)
            errno = EPIPE;  // the reading end has gone
        else
            win_map_error(error);
        return -1;
    }
    // WriteFile reports success with zero bytes in this case, so without the check a caller
    // looping on the count would see no progress and no error. The test on wanted keeps an empty
    // write from being taken for a full pipe.
    if (put == 0 && wanted > 0 && GetFileType(h) == FILE_TYPE_PIPE) {
        errno = EAGAIN;  // a non-blocking pipe that is full
        return -1;
    }
    return put;
}

// Fills *st according to the kind of handle and does not close it. Fields that a kind does not
// supply keep their initial values from handle_status(), and *st is reset even when the call then
// fails.
int win_handle_stat(HANDLE h, handle_status *st)
{
    *st = handle_status();
    switch (GetFileType(h)) {
    case FILE_TYPE_UNKNOWN:
        errno = EBADF;
        return -1;
    case FILE_TYPE_DISK: {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h, &info)) {
            win_map_error(GetLastError());
            return -1;
        }
        bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // Windows has a single read-only attribute, so the same bits go to owner, group and
        // others. A writable directory gets 0666 | 0111 = 0777, a read-only file 0444.
        uint16_t permissions = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
        st->mode = directory ? static_cast<uint16_t>(mode_directory | permissions | 0111)
                             : static_cast<uint16_t>(mode_regular | permissions);
        unix_time a = filetime_to_unix(filetime_count(info.ftLastAccessTime));
        unix_time c = filetime_to_unix(filetime_count(info.ftCreationTime));
        unix_time m = filetime_to_unix(filetime_count(info.ftLastWriteTime));
        st->atime = a.seconds;
        st->atime_nsec = a.nanoseconds;
        // ctime carries the creation time, not the Unix time of last status change.
        st->ctime = c.seconds;
        st->ctime_nsec = c.nanoseconds;
        st->mtime = m.seconds;
        st->mtime_nsec = m.nanoseconds;
        st->ino = file_index_of(info);
        st->nlink = info.nNumberOfLinks + (directory ? 1 : 0);
        st->size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
        st->dev = info.dwVolumeSerialNumber;
        return 0;
    }
    case FILE_TYPE_CHAR:
        st->mode = mode_character;
        st->nlink = 1;
        return 0;
    case FILE_TYPE_PIPE: {
        st->mode = mode_pipe;
        st->nlink = 1;
        DWORD available = 0;
        // A failed peek is not an error: size just keeps its initial value. On success it is the
        // number of bytes waiting in the pipe.
        if (PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr))
            st->size = available;
        return 0;
    }
    default:
        win_map_error(GetLastError());
        return -1;
    }
}

// Narrows the result of win_handle_stat to the smaller fields of file_status; inode numbers are
// folded to 16 bits.
int win_fstat(int fd, file_status *st)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    handle_status hs;
    if (win_handle_stat(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &hs) != 0)
        return -1;
    *st = file_status();
    st->dev = hs.dev;
    st->ino = fold_inode(hs.ino);
    st->mode = hs.mode;
    st->nlink = static_cast<int16_t>(hs.nlink);
    // A size that does not fit in 32 signed bits is reported as 0, not as a truncated number. A
    // caller that handles files above 2147483647 bytes cannot rely on this field.
    st->size = hs.size < 0 || hs.size > INT32_MAX ? 0 : static_cast<int32_t>(hs.size);
    st->atime = hs.atime;
    st->mtime = hs.mtime;
    st->ctime = hs.ctime;
    // Character devices and pipes have no volume serial number, so the descriptor number stands in
    // for the device.
    if (hs.mode == mode_character || hs.mode == mode_pipe) {
        st->dev = static_cast<uint32_t>(fd);
        st->rdev = static_cast<uint32_t>(fd);
    }
    return 0;
}

namespace {

void copy_seek_status(const handle_status &hs, seek_status *st)
{
    *st = seek_status();
    st->mtime = hs.mtime;
    st->ino = fold_inode(hs.ino);
    st->mode = hs.mode;
    st->nlink = hs.nlink;
    st->gid = hs.gid;
    st->size = hs.size < 0 ? -1 : hs.size;
    st->uid = hs.uid;
    st->dev = hs.dev;
    st->rdev = hs.rdev;
}

}  // namespace

int win_seek_fstat(int fd, seek_status *st)
{
    handle_status hs;
    if (win_handle_stat(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &hs) != 0)
        return -1;
    copy_seek_status(hs, st);
    return 0;
}

int win_seek_stat(const char *path, seek_status *st)
{
    // No access is requested because only metadata is read, and backup semantics let the path name
    // a directory.
    HANDLE h = win_create_file(path, 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        win_map_error(GetLastError());
        return -1;
    }
    handle_status hs;
    int result = win_handle_stat(h, &hs);
    // The handle is closed before the result is examined, so the failure path does not leak it.
    CloseHandle(h);
    if (result != 0)
        return -1;
    copy_seek_status(hs, st);
    return 0;
}

// CreateFileA with a second try on the long form when the path is not found. As with CreateFileA,
// the result is a handle the caller must close or INVALID_HANDLE_VALUE.
HANDLE win_create_file(const char *path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                       DWORD disposition, DWORD flags_and_attributes, HANDLE template_file)
{
    HANDLE h = CreateFileA(path, access, share, security, disposition, flags_and_attributes, template_file);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PATH_NOT_FOUND)
        return h;
    wchar16 *long_name = win_long_path(path);
    if (long_name == nullptr)
        return h;
    CREATEFILE2_EXTENDED_PARAMETERS parameters = {};
    parameters.dwSize = sizeof(parameters);
    // CreateFile2 wants separately what CreateFileA takes in one word: attributes in the low 16
    // bits, security quality of service in bits 16 to 19, flags above. FILE_FLAG_BACKUP_SEMANTICS,
    // 0x02000000, thus lands in dwFileFlags.
    parameters.dwFileAttributes = flags_and_attributes & 0xFFFF;
    parameters.dwFileFlags = flags_and_attributes & 0xFFF00000u;
    parameters.dwSecurityQosFlags = flags_and_attributes & 0x000F0000u;
    parameters.lpSecurityAttributes = security;
    parameters.hTemplateFile = template_file;
    h = CreateFile2(long_name, access, share, disposition, &parameters);
    std::free(long_name);
    return h;
}

// ---- times ----

unix_time filetime_to_unix(uint64_t filetime)
{
    unix_time t;
    // Values this large would turn negative in the signed arithmetic below. They lie far past the
    // 1970 epoch, so the unsigned subtraction cannot wrap.
    if (filetime > static_cast<uint64_t>(INT64_MAX)) {
        uint64_t units = filetime - filetime_epoch;
        t.seconds = static_cast<int64_t>(units / filetime_units);
        t.nanoseconds = static_cast<int32_t>(units % filetime_units) * 100;
        return t;
    }
    int64_t units = static_cast<int64_t>(filetime) - static_cast<int64_t>(filetime_epoch);
    int64_t seconds = units / static_cast<int64_t>(filetime_units);
    int64_t remainder = units % static_cast<int64_t>(filetime_units);
    // Division truncates toward zero, but nanoseconds must not be negative. One unit before 1970
    // gives seconds 0 and remainder -1, corrected to -1 second and 9999999 units, or 999999900 ns.
    if (remainder < 0) {
        --seconds;
        remainder += filetime_units;
    }
    t.seconds = seconds;
    t.nanoseconds = static_cast<int32_t>(remainder * 100);
    return t;
}

// Inverse of filetime_to_unix, saturating at both ends: times before 1601 give 0, times too large
// give UINT64_MAX. Nanoseconds below a full 100 are dropped and negative ones count as 0.
uint64_t unix_to_filetime(int64_t seconds, int32_t nanoseconds)
{
    if (seconds < -filetime_epoch_seconds)
        return 0;
    // A negative seconds value wraps when cast, and the addition wraps it back: -1 yields
    // 11644473599. The check above guarantees that the sum is not below zero.
    uint64_t since_1601 = static_cast<uint64_t>(seconds) + static_cast<uint64_t>(filetime_epoch_seconds);
    uint64_t sub_second = nanoseconds > 0 ? static_cast<uint64_t>(nanoseconds) / 100 : 0;
    // Dividing the limit tests for overflow without performing the multiplication that could
    // overflow.
    if (since_1601 > (UINT64_MAX - sub_second) / filetime_units)
        return UINT64_MAX;
    return since_1601 * filetime_units + sub_second;
}

// ---- DOS times ----

namespace {

constexpr uint32_t dos_time_min = 0x00210000;  // 1980-01-01 00:00:00
constexpr uint32_t dos_time_max = 0xFF9FBF7D;  // 2107-12-31 23:59:58

}  // namespace

// The upper 16 bits hold the date and the lower 16 the time, read as local time. 0x00210000
// unpacks to day 1, month 1 and year offset 0, which is 1980-01-01 00:00:00.
int64_t dos_time_to_unix(uint32_t dos_time)
{
    struct tm fields = {};
    fields.tm_sec = static_cast<int>((dos_time & 0x1F) * 2);
    fields.tm_min = static_cast<int>((dos_time >> 5) & 0x3F);
    fields.tm_hour = static_cast<int>((dos_time >> 11) & 0x1F);
    fields.tm_mday = static_cast<int>((dos_time >> 16) & 0x1F);
    fields.tm_mon = static_cast<int>((dos_time >> 21) & 0x0F) - 1;
    fields.tm_year = static_cast<int>((dos_time >> 25) & 0x7F) + 80;
    // Lets the runtime decide whether daylight saving time applied on that date.
    fields.tm_isdst = -1;
    int64_t t = _mktime64(&fields);
    // -1 means failure here, since a date from 1980 on cannot yield it as a valid time. The
    // largest 32-bit signed time is returned instead.
    return t == -1 ? 0x7FFFFFFF : t;
}

// Packs local time into DOS form with a resolution of two seconds, so an odd second is rounded
// down. Local 2024-03-05 14:07:09 becomes 0x586570E4, which reads back as 14:07:08. Times before
// 1980, or ones the runtime cannot convert, give the minimum.
uint32_t unix_to_dos_time(int64_t seconds)
{
    struct tm fields;
    if (_localtime64_s(&fields, &seconds) != 0 || fields.tm_year < 80)
        return dos_time_min;
    // The year field has 7 bits counted from 1980, so 2107 (tm_year 207) is the last that fits.
    if (fields.tm_year > 207)
        return dos_time_max;
    uint32_t packed = (static_cast<uint32_t>(fields.tm_year - 80) << 25) |
                      (static_cast<uint32_t>(fields.tm_mon + 1) << 21) | (static_cast<uint32_t>(fields.tm_mday) << 16) |
                      (static_cast<uint32_t>(fields.tm_hour) << 11) | (static_cast<uint32_t>(fields.tm_min) << 5) |
                      static_cast<uint32_t>(fields.tm_sec / 2);
    return packed < dos_time_min ? dos_time_min : packed > dos_time_max ? dos_time_max : packed;
}

// ---- temporary files ----

namespace {

constexpr char temp_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int temp_attempts = 100;

// Appends the temporary directory of the process, with its final
// separator; false with errno.
bool append_temp_directory(archive_wstring *name)
{
    archive_wstring buffer;
    DWORD size = MAX_PATH + 1;
    for (;;) {
        if (archive_wstring_ensure(&buffer, size) == nullptr)
            return false;
        DWORD length = GetTempPathW(size, buffer.s);
        if (length == 0) {
            win_map_error(GetLastError());
            archive_string_free(&buffer);
            return false;
        }
        // On success the length excludes the terminator and is below size. If the buffer was too
        // small, the call returns the size needed with the terminator, which the next round uses.
        if (length < size) {
            bool ok = archive_string_append(name, buffer.s, length) != nullptr;
            archive_string_free(&buffer);
            return ok;
        }
        size = length;
    }
}

// 0 when the name is an existing directory, else -1 with errno.
int check_directory(const wchar16 *name)
{
    DWORD attributes = GetFileAttributesW(name);
    if (attributes == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) {
        wchar16 *long_name = win_long_path_w(name);
        if (long_name != nullptr) {
            attributes = GetFileAttributesW(long_name);
            std::free(long_name);
        }
    }
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        win_map_error(GetLastError());
        return -1;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

// Fills the run of X's from `run` to the end with random characters and
// creates the file, retrying on name collisions a bounded number of times.
int create_temp_file(wchar16 *name, wchar16 *run, bool remove_at_close)
{
    // Measured once, before the X's are overwritten, so later attempts can refill the same run.
    size_t run_length = wcs16len(run);
    for (int attempt = 0; attempt < temp_attempts; ++attempt) {
        // The run doubles as the buffer for the random data: each 16-bit value is then reduced to
        // one of 62 characters. A value of 100 gives index 38, the letter 'c'.
        if (random_bytes(run, run_length * sizeof(wchar16)) != AR_OK)
            return -1;
        for (size_t i = 0; i < run_length; ++i)
            run[i] = static_cast<wchar16>(temp_alphabet[static_cast<uint16_t>(run[i]) % 62]);
        wchar16 *long_name = win_long_path_w(name);
        if (long_name == nullptr) {
            errno = EINVAL;
            return -1;
        }
        CREATEFILE2_EXTENDED_PARAMETERS parameters = {};
        parameters.dwSize = sizeof(parameters);
        parameters.dwFileAttributes = remove_at_close ? FILE_ATTRIBUTE_TEMPORARY : FILE_ATTRIBUTE_NORMAL;
        parameters.dwFileFlags = remove_at_close ? FILE_FLAG_DELETE_ON_CLOSE : 0;
        // CREATE_NEW makes checking and creating a single step, so an existing file is never
        // opened. Share mode 0 keeps others out while the handle is open, and the DELETE right is
        // required by FILE_FLAG_DELETE_ON_CLOSE.
        HANDLE h = CreateFile2(long_name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, CREATE_NEW, &parameters);
        std::free(long_name);
        if (h != INVALID_HANDLE_VALUE) {
            int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
            if (fd < 0) {
                win_map_error(GetLastError());
                CloseHandle(h);
            }
            return fd;
        }
        // A name collision is the one failure worth a new random name; others would repeat and are
        // returned at once.
        if (GetLastError() != ERROR_FILE_EXISTS) {
            win_map_error(GetLastError());
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

// Creates a file that vanishes when its descriptor is closed, in the given directory or, for null
// or an empty string, in the temporary directory of the process. Returns the descriptor or -1.
int make_temp_file(const char *directory)
{
    archive_wstring name;
    int fd = -1;
    if (directory != nullptr && directory[0] != 0) {
        size_t bytes = std::strlen(directory);
        size_t converted = 0;
        if (archive_wstring_ensure(&name, bytes + 1) == nullptr)
            return -1;
        if (mbstowcs_s(&converted, name.s, bytes + 1, directory, bytes) != 0) {
            archive_string_free(&name);
            errno = EINVAL;
            return -1;
        }
        name.length = wcs16len(name.s);
        // A separator is added only if missing. '/' works as well as '\' because win_long_path_w
        // has the full name normalized before the file is created.
        if (name.s[name.length - 1] != u'/' && name.s[name.length - 1] != u'\\' &&
            archive_string_append(&name, W16("/"), 1) == nullptr)
            return -1;
    } else if (!append_temp_directory(&name)) {
        return -1;
    }
    // 'tessarolin_' has 11 characters, so the ten X's start that far past the directory. The 21
    // passed below is 11 + 10, and both numbers must change along with the literal.
    size_t run_start = name.length + 11;
    if (check_directory(name.s) == 0 && archive_string_append(&name, W16("tessarolin_XXXXXXXXXX"), 21) != nullptr)
        fd = create_temp_file(name.s, name.s + run_start, true);
    archive_string_free(&name);
    return fd;
}

// Writes the chosen name into the caller's buffer, which must be writable, and leaves the file in
// place after closing. In 'aXbXXX' the run starts at index 3, so the X at index 1 is kept.
int make_temp_file_from_template(wchar16 *name_template)
{
    // The random part is the run of X's that ends the template (an X
    // elsewhere, such as in a directory name, stays as it is).
    size_t end = wcs16len(name_template);
    size_t run = end;
    while (run > 0 && name_template[run - 1] == u'X')
        --run;
    if (run == end)
        std::abort();  // the caller's contract: the template ends in X's
    return create_temp_file(name_template, name_template + run, false);
}

// ---- random bytes and children ----

int random_bytes(void *buffer, size_t length)
{
    BCRYPT_ALG_HANDLE provider = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&provider, BCRYPT_RNG_ALGORITHM, nullptr, 0))) {
        win_map_error(GetLastError());
        return AR_FAILED;
    }
    auto *bytes = static_cast<unsigned char *>(buffer);
    int result = AR_OK;
    while (length > 0) {
        // BCryptGenRandom takes a 32-bit length, so larger buffers are filled in several chunks. A
        // failure midway leaves the buffer partly filled.
        ULONG chunk = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(length);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(provider, bytes, chunk, 0))) {
            win_map_error(GetLastError());
            result = AR_FAILED;
            break;
        }
        bytes += chunk;
        length -= chunk;
    }
    BCryptCloseAlgorithmProvider(provider, 0);
    return result;
}

// Blocks until the process ends and stores its exit code unshifted, not in the packed form of Unix
// wait. The handle is closed on success and failure alike, so the caller must not use it again.
int win_waitpid(HANDLE process, int *status)
{
    DWORD code = 0;
    if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED || !GetExitCodeProcess(process, &code)) {
        win_map_error(GetLastError());
        CloseHandle(process);
        *status = 0;
        return -1;
    }
    CloseHandle(process);
    *status = static_cast<int>(code);
    return 0;
}

// Neither descriptor is examined; the call is a 100 ms pause, so a caller polling a child does not
// spin.
void check_child(int in_fd, int out_fd)
{
    (void)in_fd;
    (void)out_fd;
    Sleep(100);
}

namespace {

bool has_backslash(const wchar16 *name) { return name != nullptr && wcs16chr(name, u'\\') != nullptr; }

// Stores `name` with '\' turned into '/' through `store` when it has one.
void store_with_slashes(archive_entry *entry, const wchar16 *name,
                        void (*store)(archive_entry *, const wchar16 *))
{
    if (!has_backslash(name))
        return;
    // The pointer given to store dies with this local string, so store must keep its own copy of
    // the text.
    std::basic_string<wchar16> copy(name);
    for (wchar16 &c : copy)
        if (c == u'\\')
            c = u'/';
    store(entry, copy.c_str());
}

}  // namespace

// Returns the entry itself when no name holds a backslash, otherwise a changed clone, or null if
// cloning fails. The original is neither modified nor freed, so the caller must compare pointers
// to know whether there is a second entry to release.
archive_entry *entry_to_posix_separators(archive_entry *entry)
{
    const wchar16 *path = archive_entry_pathname_w(entry);
    const wchar16 *hardlink = archive_entry_hardlink_w(entry);
    const wchar16 *symlink = archive_entry_symlink_w(entry);
    if (!has_backslash(path) && !has_backslash(hardlink) && !has_backslash(symlink))
        return entry;
    archive_entry *clone = archive_entry_clone(entry);
    if (clone == nullptr)
        return nullptr;
    // The three names still point into the original entry, so changing the clone does not
    // invalidate them.
    store_with_slashes(clone, path, archive_entry_copy_pathname_w);
    store_with_slashes(clone, hardlink, archive_entry_copy_hardlink_w);
    store_with_slashes(clone, symlink, archive_entry_copy_symlink_w);
    return clone;
}
