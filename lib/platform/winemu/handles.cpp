#include "winemu/handles.h"

#include <cerrno>
#include <fcntl.h>
#include <atomic>
#include <cstdint>
#include <map>
#include <new>
#include <mutex>
#include <unistd.h>

#include "winemu/internal.h"
#include "winemu/lasterror.h"

namespace {

using winemu::object;

// A handle is a number, as on Windows: a slot of the table and the slot's
// generation, above the two low bits that Windows leaves to its callers
// (and ignores). Values stay below 2^31. Closing a handle empties its slot
// and moves the slot's generation on, so a handle kept after its close
// names nothing and never a freed object; after the generation wraps it
// may name a newer object, as a reused handle value does on Windows.
// Looking a handle up takes no lock: slots live until the process ends,
// and a slot's object is published after its generation.
constexpr unsigned index_bits = 24;  // Windows' own limit of handles in a process
constexpr unsigned generation_bits = 5;
constexpr uint32_t index_mask = (1u << index_bits) - 1;
constexpr uint32_t generation_mask = (1u << generation_bits) - 1;
constexpr unsigned chunk_bits = 10;
constexpr uint32_t chunk_size = 1u << chunk_bits;

struct slot {
    std::atomic<object *> live{nullptr};
    std::atomic<uint32_t> generation{0};
    uint32_t next_free = 0;  // while free: the next free slot's index (0: none)
};

std::atomic<slot *> chunks[(index_mask + 1) / chunk_size];
std::mutex table_lock;      // held to take, fill and free slots, and for the tables below
uint32_t slots_made = 1;    // index 0 is never used: no handle is 0 (NULL)
uint32_t first_free = 0;

// The process's descriptors (_open_osfhandle), like the handles, last until
// the process ends, so that objects still open at an exit stay reachable.
std::map<int, HANDLE> &descriptors = *new std::map<int, HANDLE>;
HANDLE standard[3] = {nullptr, nullptr, nullptr};
bool standard_made = false;

HANDLE handle_value(uint32_t index, uint32_t generation)
{
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>((generation << index_bits | index) << 2));
}

slot &slot_at(uint32_t index)
{
    return chunks[index >> chunk_bits].load(std::memory_order_acquire)[index & (chunk_size - 1)];
}

// The slot index and generation of a handle that is one of ours.
bool decode(HANDLE h, uint32_t &index, uint32_t &generation)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(h) >> 2;
    if (v >> (index_bits + generation_bits) != 0)
        return false;  // INVALID_HANDLE_VALUE, pseudo handles and other numbers
    index = static_cast<uint32_t>(v) & index_mask;
    generation = static_cast<uint32_t>(v) >> index_bits;
    return index != 0 && chunks[index >> chunk_bits].load(std::memory_order_acquire) != nullptr;
}

object *live_object(HANDLE h)
{
    winemu::count_call();
    uint32_t index = 0, generation = 0;
    if (!decode(h, index, generation))
        return nullptr;
    slot &s = slot_at(index);
    object *o = s.live.load(std::memory_order_acquire);
    return o != nullptr && s.generation.load(std::memory_order_relaxed) == generation ? o : nullptr;
}

// Puts `o` in a free slot, made when none is free, and returns its handle
// (the caller holds the lock).
HANDLE fill_slot(object *o)
{
    uint32_t index = first_free;
    if (index != 0) {
        first_free = slot_at(index).next_free;
    } else {
        if (slots_made > index_mask)
            throw std::bad_alloc();  // as many handles as Windows allows: memory runs out first
        index = slots_made++;
        std::atomic<slot *> &chunk = chunks[index >> chunk_bits];
        if (chunk.load(std::memory_order_relaxed) == nullptr)
            chunk.store(new slot[chunk_size], std::memory_order_release);
    }
    slot &s = slot_at(index);
    s.live.store(o, std::memory_order_release);
    return handle_value(index, s.generation.load(std::memory_order_relaxed));
}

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
        file->has_descriptor = true;
        standard[fd] = fill_slot(file);
        descriptors[fd] = standard[fd];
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

namespace {
std::atomic<uint64_t> call_count{0};
}

void count_call()
{
    call_count.fetch_add(1, std::memory_order_relaxed);
}

uint64_t calls_so_far()
{
    return call_count.load(std::memory_order_relaxed);
}

delete_on_close::~delete_on_close()
{
    at_path(path, -1, [](int dir, const char *name) { return ::unlinkat(dir, name, 0); });
}

file_object::~file_object()
{
    if (owns_fd && fd >= 0)
        ::close(fd);
}

namespace {
std::atomic<void *> spare_file_record{nullptr};
}

void *file_object::operator new(size_t size)
{
    void *record = spare_file_record.exchange(nullptr, std::memory_order_acquire);
    return record != nullptr ? record : ::operator new(size);
}

void file_object::operator delete(void *record)
{
    void *none = nullptr;
    if (!spare_file_record.compare_exchange_strong(none, record, std::memory_order_release))
        ::operator delete(record);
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
    return fill_slot(o);
}

object *find_object(HANDLE h)
{
    object *o = live_object(h);
    if (o == nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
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
        o = live_object(hObject);
        if (o == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        uint32_t index = 0, generation = 0;
        decode(hObject, index, generation);
        slot &s = slot_at(index);
        s.live.store(nullptr, std::memory_order_relaxed);
        s.generation.store((generation + 1) & generation_mask, std::memory_order_relaxed);
        s.next_free = first_free;
        first_free = index;
        // A file's one possible descriptor is its own (see _open_osfhandle).
        if (o->kind == winemu::object_kind::file && static_cast<winemu::file_object *>(o)->has_descriptor)
            descriptors.erase(static_cast<winemu::file_object *>(o)->fd);
        for (HANDLE &h : standard)
            if (h == hObject)
                h = nullptr;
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
    standard[index] = hHandle;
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
    make_standard_handles();
    if (descriptors.count(file->fd) != 0) {
        errno = EMFILE;
        return -1;
    }
    descriptors[file->fd] = reinterpret_cast<HANDLE>(osfhandle);
    file->has_descriptor = true;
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
