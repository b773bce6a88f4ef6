#include "winemu/handles.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <unordered_set>

#include "winemu/internal.h"
#include "winemu/lasterror.h"

namespace {

std::mutex table_lock;
// Like the process's handles, the tables last until the process ends, so
// that objects still open at an exit stay reachable.
std::unordered_set<winemu::object *> &live_objects = *new std::unordered_set<winemu::object *>;
std::map<int, HANDLE> &descriptors = *new std::map<int, HANDLE>;
winemu::object *standard[3] = {nullptr, nullptr, nullptr};
bool standard_made = false;

// The process's standard handles and their descriptors 0, 1 and 2 (made on
// first use; the caller holds the lock).
void make_standard_handles()
{
    if (standard_made)
        return;
    standard_made = true;
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1)
            continue;
        auto *file = new winemu::file_object;
        file->fd = fd;
        file->access = GENERIC_READ | GENERIC_WRITE;
        file->inherit = true;
        standard[fd] = file;
        live_objects.insert(file);
        descriptors[fd] = file;
    }
}

int standard_index(DWORD which)
{
    switch (which) {
    case STD_INPUT_HANDLE: return 0;
    case STD_OUTPUT_HANDLE: return 1;
    case STD_ERROR_HANDLE: return 2;
    default: return -1;
    }
}

bool is_current_process(HANDLE h)
{
    return h == GetCurrentProcess();
}

}  // namespace

namespace winemu {

delete_on_close::~delete_on_close()
{
    ::unlink(path.c_str());
}

file_object::~file_object()
{
    if (owns_fd && fd >= 0)
        ::close(fd);
}

object *file_object::duplicate() const
{
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        set_last_error_from_errno(errno);
        return nullptr;
    }
    auto *file = new file_object;
    file->fd = copy;
    file->path = path;
    file->access = access;
    file->flags = flags;
    file->link_itself = link_itself;
    file->path_only = path_only;
    file->remove_at_close = remove_at_close;
    return file;
}

HANDLE register_object(object *o)
{
    std::lock_guard<std::mutex> guard(table_lock);
    live_objects.insert(o);
    return o;
}

object *find_object(HANDLE h)
{
    std::lock_guard<std::mutex> guard(table_lock);
    make_standard_handles();
    auto *o = static_cast<object *>(h);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || live_objects.count(o) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return o;
}

file_object *find_file(HANDLE h)
{
    object *o = find_object(h);
    if (o != nullptr && o->kind != object_kind::file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<file_object *>(o);
}

HANDLE handle_from_fd(int fd, DWORD access, const std::string &path)
{
    auto *file = new file_object;
    file->fd = fd;
    file->access = access;
    file->path = path;
    return register_object(file);
}

}  // namespace winemu

using winemu::object;

BOOL CloseHandle(HANDLE hObject)
{
    object *o = nullptr;
    {
        std::lock_guard<std::mutex> guard(table_lock);
        make_standard_handles();
        auto found = live_objects.find(static_cast<object *>(hObject));
        if (found == live_objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        o = *found;
        live_objects.erase(found);
        // A file's one possible descriptor is its own (see _open_osfhandle).
        if (o->kind == winemu::object_kind::file) {
            auto d = descriptors.find(static_cast<winemu::file_object *>(o)->fd);
            if (d != descriptors.end() && d->second == hObject)
                descriptors.erase(d);
        }
        for (object *&s : standard)
            if (s == o)
                s = nullptr;
    }
    delete o;
    return TRUE;
}

HANDLE GetStdHandle(DWORD nStdHandle)
{
    int index = standard_index(nStdHandle);
    if (index < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> guard(table_lock);
    make_standard_handles();
    return standard[index];
}

BOOL SetStdHandle(DWORD nStdHandle, HANDLE hHandle)
{
    int index = standard_index(nStdHandle);
    if (index < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(table_lock);
    make_standard_handles();
    standard[index] = static_cast<object *>(hHandle);
    return TRUE;
}

HANDLE GetCurrentProcess()
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions)
{
    (void)dwDesiredAccess;  // descriptors carry their access; only DUPLICATE_SAME_ACCESS is meaningful here
    if (!is_current_process(hSourceProcessHandle) || !is_current_process(hTargetProcessHandle) ||
        lpTargetHandle == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    object *source = winemu::find_object(hSourceHandle);
    if (source == nullptr)
        return FALSE;
    object *copy = source->duplicate();
    if (copy == nullptr) {
        if (GetLastError() == ERROR_SUCCESS)
            SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    copy->inherit = bInheritHandle != FALSE;
    *lpTargetHandle = winemu::register_object(copy);
    if (dwOptions & DUPLICATE_CLOSE_SOURCE)
        CloseHandle(hSourceHandle);
    return TRUE;
}

BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags)
{
    object *o = winemu::find_object(hObject);
    if (o == nullptr)
        return FALSE;
    if (dwMask & HANDLE_FLAG_INHERIT)
        o->inherit = (dwFlags & HANDLE_FLAG_INHERIT) != 0;
    return TRUE;
}

BOOL GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags)
{
    object *o = winemu::find_object(hObject);
    if (o == nullptr || lpdwFlags == nullptr)
        return FALSE;
    *lpdwFlags = o->inherit ? HANDLE_FLAG_INHERIT : 0;
    return TRUE;
}

int _open_osfhandle(intptr_t osfhandle, int flags)
{
    (void)flags;  // text/binary and append modes are the handle's own here
    winemu::file_object *file = winemu::find_file(reinterpret_cast<HANDLE>(osfhandle));
    if (file == nullptr) {
        errno = EBADF;
        return -1;
    }
    std::lock_guard<std::mutex> guard(table_lock);
    if (descriptors.count(file->fd) != 0) {
        errno = EMFILE;
        return -1;
    }
    descriptors[file->fd] = file;
    return file->fd;
}

intptr_t _get_osfhandle(int fd)
{
    std::lock_guard<std::mutex> guard(table_lock);
    make_standard_handles();
    auto found = descriptors.find(fd);
    if (found == descriptors.end()) {
        errno = EBADF;
        return reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
    }
    return reinterpret_cast<intptr_t>(found->second);
}
