// What the emulation's modules share among themselves: handle objects, the
// path model and the error bookkeeping. Not part of the Windows surface.
#ifndef TESSAROLIN_WINEMU_INTERNAL_H
#define TESSAROLIN_WINEMU_INTERNAL_H

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

#include "winemu/types.h"

namespace winemu {

// ---- errors (lasterror.cpp) ----

// The Windows error code that stands for a POSIX errno value.
DWORD win_error_from_errno(int e);
// Sets the last error from errno `e` and remembers `e`, so that the C runtime
// calls built on the Windows calls can give the caller the precise errno.
void set_last_error_from_errno(int e);
// Like set_last_error_from_errno, but ENOENT and ENOTDIR become
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND depending on whether the
// parent directory of `posix_path` exists, as Windows reports them.
void set_last_error_for_path(int e, const std::string &posix_path);
// The errno the C runtime gives for the current last error.
int crt_errno_from_last_error();

// ---- names and the path model (paths.cpp) ----

// File names are UTF-8 on disk; bytes that are not valid UTF-8 map to the
// lone surrogates U+DC80..U+DCFF and back.
std::string utf8_from_wide(const WCHAR *text, size_t count);
std::u16string wide_from_utf8(const char *text, size_t count);
// No Windows name holds a backslash (it separates names), a POSIX name may:
// there it is seen as U+F05C, the private-use stand-in other POSIX layers
// use too, and the path mapping turns that back into the byte.
constexpr WCHAR backslash_in_name = 0xF05C;
// Narrow names of the A functions, in the current code page.
bool wide_from_narrow_name(const char *name, std::u16string &out);

enum class device { none, null, console_in, console_out };

struct mapped_path {
    std::string posix;        // the POSIX path (device == none)
    device dev = device::none;
};

// Maps a Windows name to the POSIX object it names; on failure sets the last
// error (ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME, ...) and returns false.
// `limit` is the length limit of names without the long prefix.
bool map_path(const WCHAR *name, mapped_path &out, DWORD limit);
bool map_path(const WCHAR *name, mapped_path &out);
// Whether a new object may take the mapped name: Windows refuses control
// characters in names (ERROR_INVALID_NAME, set as the last error). Existing
// POSIX names are only looked up, never refused.
bool may_create(const mapped_path &target);
// The length limit of paths without \\?\ (MAX_PATH unless a test changed it).
DWORD max_path_limit();
// The POSIX path of the console device.
std::string console_device_path();
// The Windows form (C:\...) of a POSIX path.
std::u16string windows_from_posix(const std::string &posix);
// `posix` as a system call takes it: relative to the current directory when
// it lies below it (fewer elements to walk), else as it is.
const char *for_system_call(const std::string &posix);

// Windows takes paths of up to 32,767 characters, the system only PATH_MAX
// bytes at once. Opens the directory that holds a longer `posix`, piece by
// piece, and sets `leaf` to the last name in it; -1 with errno set when a
// directory on the way cannot be opened.
int open_long_parent(const std::string &posix, const char *&leaf);

// Calls `call(dir_fd, name)`, a system call of the *at kind, for the POSIX
// path `posix` of any length the Windows side allows: a path the system
// takes whole as (AT_FDCWD, path), a longer one through its parent
// directory. `failed` is the result when that directory cannot be opened.
template <typename R, typename F>
R at_path(const std::string &posix, R failed, F call)
{
    if (posix.size() < PATH_MAX)
        return call(AT_FDCWD, posix.c_str());
    const char *leaf = nullptr;
    int dir = open_long_parent(posix, leaf);
    if (dir < 0)
        return failed;
    R result = call(dir, leaf);
    int saved = errno;
    ::close(dir);
    errno = saved;
    return result;
}

// ---- file information (files.cpp) ----

// The information of the object `name` names in the open directory `dir_fd`
// (whose POSIX path is `directory`; an absolute `name` stands alone), without
// following a final link; false with errno set.
bool information_in(int dir_fd, const std::string &directory, const char *name, BY_HANDLE_FILE_INFORMATION &info);
// The information of the open descriptor `fd`, opened by the POSIX `path`
// (empty when unknown), and whether it is a plain file; false with errno set.
bool information_of_descriptor(int fd, const std::string &path, BY_HANDLE_FILE_INFORMATION &info,
                               bool *plain_file = nullptr);
// The open flags of a plain read of an existing file (CreateFileW for
// reading, following links).
constexpr int plain_read_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
// Opens the POSIX `path` for a plain read, by its last name in the open
// directory of a running listing when one lists its directory (the kernel
// then looks up one name, not the whole path); -1 with errno set. When the
// listing had just opened that very file itself, its descriptor is handed
// over and `*known` receives the file's information, true in
// `*information_known`.
int open_by_listing(const std::string &path, BY_HANDLE_FILE_INFORMATION *known, bool *information_known);

// ---- the call sequence (handles.cpp) ----
// Counts the calls that name a file or use a handle. A record one call takes
// may serve the next call only when no other call came between them: then
// nothing this process did can have changed the file, and what others do at
// the same time may as well have happened just after.
void count_call();
uint64_t calls_so_far();

// ---- handle objects (handles.cpp) ----

enum class object_kind { file, find, process, event, rng };

struct object {
    explicit object(object_kind k) : kind(k) {}
    virtual ~object() = default;
    // A new object for DuplicateHandle, or null when the kind cannot be duplicated.
    virtual object *duplicate() const { return nullptr; }
    object_kind kind;
    bool inherit = false;
};

// Removes a file when the last handle that shares it closes
// (FILE_FLAG_DELETE_ON_CLOSE).
struct delete_on_close {
    explicit delete_on_close(std::string p) : path(std::move(p)) {}
    ~delete_on_close();
    std::string path;
};

// The overlapped reads queued on a FILE_FLAG_OVERLAPPED handle, by the
// caller's OVERLAPPED record: each is carried out when its result is asked
// for (GetOverlappedResult). Callers keep a few in flight; those are held
// in place, so that queueing a read allocates nothing.
class pending_reads {
public:
    struct read {
        OVERLAPPED *overlapped;
        void *buffer;
        DWORD length;
    };
    // Queues `r`, in place of a read queued with the same record.
    void add(const read &r);
    // Takes the read queued with `overlapped` out; false when there is none.
    bool take(const OVERLAPPED *overlapped, read &out);
    // Takes every queued read out, calling `f` with each record.
    template <typename F>
    void take_each(F f)
    {
        for (size_t i = 0; i < count_; ++i)
            f(at(i).overlapped);
        count_ = 0;
        beyond_.clear();
    }

private:
    read &at(size_t i) { return i < in_place_.size() ? in_place_[i] : beyond_[i - in_place_.size()]; }
    std::array<read, 8> in_place_;  // only the first count_ are set: nothing to clear per open
    std::vector<read> beyond_;
    size_t count_ = 0;
};

struct file_object final : object {
    file_object() : object(object_kind::file) {}
    ~file_object() override;
    object *duplicate() const override;
    // A walk opens and closes one file after another: the last record
    // closed serves the next open instead of going back to the heap.
    static void *operator new(size_t size);
    static void operator delete(void *record);
    int fd = -1;
    std::string path;         // POSIX path it was opened by (empty for inherited descriptors)
    DWORD access = 0;         // the access that was granted
    DWORD flags = 0;          // FILE_FLAG_* bits it was opened with
    bool link_itself = false; // opened on a symbolic link (FILE_FLAG_OPEN_REPARSE_POINT)
    bool path_only = false;   // an O_PATH descriptor: calls on the object go by its path
    bool owns_fd = true;
    bool has_descriptor = false;  // fd is its C runtime descriptor (_open_osfhandle, the standard handles)
    // The information taken as the file was opened, for an information query
    // that follows the open at once (see count_call); call number of the open.
    bool information_at_open_valid = false;
    uint64_t opened_at_call = 0;
    BY_HANDLE_FILE_INFORMATION information_at_open{};
    std::shared_ptr<delete_on_close> remove_at_close;
    pending_reads pending;
};

// Sets or clears an event handle's signal; other handles are ignored.
void signal_event(HANDLE h, bool signalled);
// WaitForSingleObject on an event: nothing else can signal it while this
// thread waits, so an unsignalled event only times out.
DWORD wait_event(object *event, DWORD milliseconds);

// Registers an object and returns its handle.
HANDLE register_object(object *o);
// The live object behind a handle, or null with ERROR_INVALID_HANDLE.
object *find_object(HANDLE h);
file_object *find_file(HANDLE h);
// Wraps a POSIX descriptor in a file handle; the handle owns it.
HANDLE handle_from_fd(int fd, DWORD access, const std::string &path);

// ---- test hooks' state (paths.cpp) ----
extern DWORD test_max_path;
extern std::string test_console_path;
extern bool test_refuse_unprivileged_symlinks;
extern unsigned test_failed_renames;

}  // namespace winemu

#endif
