// POSIX-style file calls over the Windows API: descriptors, status records,
// error mapping, long path names, time conversions, temporary files and
// random bytes. Names returned here are allocated with malloc; free() them.
#ifndef TESSAROLIN_DISK_FILE_LAYER_H
#define TESSAROLIN_DISK_FILE_LAYER_H

#include <cstddef>
#include <cstdint>

#include "win.h"

// ---- file identity ----

// What makes a file the same file: the volume serial number (zero-extended)
// and the 48-bit file index (low 16 bits of the high index word above the
// low word). Every identity comparison uses this form.
struct file_identity {
    uint64_t device = 0;
    uint64_t index = 0;
    bool operator==(const file_identity &other) const = default;
};

// The 48-bit file index of an information record.
inline uint64_t file_index_of(const BY_HANDLE_FILE_INFORMATION &info)
{
    return (static_cast<uint64_t>(info.nFileIndexHigh & 0xFFFF) << 32) | info.nFileIndexLow;
}

inline file_identity file_identity_of(const BY_HANDLE_FILE_INFORMATION &info)
{
    return file_identity{info.dwVolumeSerialNumber, file_index_of(info)};
}

// The identity of the file behind a handle or a descriptor: 0, or -1 with errno.
int win_handle_identity(HANDLE h, file_identity *out);
int win_fd_identity(int fd, file_identity *out);

// ---- status records ----

struct handle_status {
    int64_t atime = 0;
    int32_t atime_nsec = 0;
    int64_t ctime = 0;  // the Windows creation time
    int32_t ctime_nsec = 0;
    int64_t mtime = 0;
    int32_t mtime_nsec = 0;
    uint16_t gid = 0;
    uint64_t ino = 0;  // file_index_of
    uint16_t mode = 0;
    uint32_t nlink = 0;
    int64_t size = 0;  // for a pipe: the bytes waiting in it
    uint16_t uid = 0;
    uint32_t dev = 0;  // the volume serial number
    uint32_t rdev = 0;
};

// The C runtime's stat record (32-bit size, 16-bit folded inode). The fields
// carry no st_ prefix: the POSIX headers make macros of some of those names.
struct file_status {
    uint32_t dev = 0;
    uint16_t ino = 0;
    uint16_t mode = 0;
    int16_t nlink = 0;
    int16_t uid = 0;
    int16_t gid = 0;
    uint32_t rdev = 0;
    int32_t size = 0;
    int64_t atime = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;
};

// The reduced record for callers that need the 64-bit size.
struct seek_status {
    int64_t mtime = 0;
    uint16_t ino = 0;
    uint16_t mode = 0;
    uint32_t nlink = 0;
    uint16_t gid = 0;
    int64_t size = 0;
    uint16_t uid = 0;
    uint32_t dev = 0;
    uint32_t rdev = 0;
};

// ---- errors and names ----

// Sets errno for a Windows error code (0 gives 0, unknown codes EINVAL).
void win_map_error(DWORD code);

// The long (\\?\) form of a name, or null.
wchar16 *win_long_path_w(const wchar16 *name);
// The same for a narrow name in the current code page; null when the name
// cannot be converted (the caller sets EINVAL).
wchar16 *win_long_path(const char *name);

// ---- descriptors ----

int win_open(const char *path, int flags, int mode);
int win_wopen(const wchar16 *path, int flags, int mode);
// On pipes: a read at the end gives 0; on a non-blocking pipe, a read with
// nothing waiting or a write into a full pipe fails with EAGAIN; a write
// whose reader has gone fails with EPIPE.
int64_t win_read(int fd, void *buffer, size_t length);
int64_t win_write(int fd, const void *buffer, size_t length);

int win_handle_stat(HANDLE h, handle_status *st);
int win_fstat(int fd, file_status *st);
int win_seek_fstat(int fd, seek_status *st);
int win_seek_stat(const char *path, seek_status *st);

// CreateFileA, retried with CreateFile2 on the long form when Windows
// reports ERROR_PATH_NOT_FOUND.
HANDLE win_create_file(const char *path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                       DWORD disposition, DWORD flags_and_attributes, HANDLE template_file);

// ---- times ----

// FILETIME counts are 100-ns units since 1601-01-01.
struct unix_time {
    int64_t seconds = 0;
    int32_t nanoseconds = 0;  // 0..999999999
};
unix_time filetime_to_unix(uint64_t filetime);
uint64_t unix_to_filetime(int64_t seconds, int32_t nanoseconds);

inline uint64_t filetime_count(const FILETIME &ft)
{
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Packed DOS date (high word) and time (low word), in local time, 1980-01-01
// to 2107-12-31 23:59:58 in steps of two seconds.
int64_t dos_time_to_unix(uint32_t dos_time);
uint32_t unix_to_dos_time(int64_t seconds);

// ---- temporary files, random bytes, children ----

// A new file "tessarolin_" + ten random characters in `directory` (narrow,
// current code page) or, without one, in the temporary directory; it is
// removed when its descriptor closes. Descriptor, or -1 with errno.
int make_temp_file(const char *directory);
// A new file named by `name_template`, whose run of X characters at the end
// is replaced in place by random characters (X's before that run stay); the
// file stays. Descriptor, or -1 with errno. A template that does not end in
// an X is a programming error and aborts.
int make_temp_file_from_template(wchar16 *name_template);

// Fills the buffer from the system's random generator: AR_OK, or AR_FAILED
// with errno.
int random_bytes(void *buffer, size_t length);

// Waits until the child ends, closes its handle and gives its full exit
// code (a child ended by a signal never reports 0). 0, or -1 with errno and
// status 0.
int win_waitpid(HANDLE process, int *status);

// Called when neither pipe to a child can make progress: waits 100 ms.
void check_child(int in_fd, int out_fd);

// ---- entries ----

struct archive_entry;

// The entry with '/' for every '\' in its wide path and link targets: the
// entry itself when none has one, otherwise a clone the caller frees; none
// when the clone cannot be made.
archive_entry *entry_to_posix_separators(archive_entry *entry);

#endif
