#include "winemu/async.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <sys/mman.h>

#include "winemu/files.h"
#include "winemu/internal.h"
#include "winemu/lasterror.h"

using namespace winemu;

namespace {

// The status an OVERLAPPED record carries while its read is queued.
constexpr ULONG_PTR pending_status = 0x103;
constexpr uintptr_t sector_size = 512;  // as GetDiskFreeSpaceW reports

struct event_object : object {
    event_object() : object(object_kind::event) {}
    bool manual_reset = false;
    bool signalled = false;
};

struct queued_read {
    HANDLE file;
    LPVOID buffer;
    DWORD length;
};

std::mutex lock;
std::map<OVERLAPPED *, queued_read> queued;  // by the caller's record
std::map<void *, size_t> regions;            // VirtualAlloc'd memory and its size
bool completing = false;                     // GetOverlappedResult is running the read

event_object *event_of(HANDLE h)
{
    object *o = find_object(h);
    if (o != nullptr && o->kind != object_kind::event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<event_object *>(o);
}

void signal(HANDLE event)
{
    if (event != nullptr)
        SetEvent(event);
}

// Ends a queued read with a Windows error code (0 for success) and a count.
void finish(OVERLAPPED *ov, DWORD code, DWORD count)
{
    ov->Internal = code;
    ov->InternalHigh = count;
    signal(ov->hEvent);
}

}  // namespace

bool winemu::queue_overlapped_read(HANDLE h, LPVOID buffer, DWORD length, LPOVERLAPPED ov)
{
    std::lock_guard<std::mutex> guard(lock);
    if (completing)
        return false;
    queued[ov] = queued_read{h, buffer, length};
    ov->Internal = pending_status;
    ov->InternalHigh = 0;
    if (ov->hEvent != nullptr)
        ResetEvent(ov->hEvent);
    SetLastError(ERROR_IO_PENDING);
    return true;
}

bool winemu::unbuffered_request_aligned(const void *buffer, DWORD length, const OVERLAPPED *ov)
{
    uint64_t offset = ov ? (static_cast<uint64_t>(ov->u.s.OffsetHigh) << 32) | ov->u.s.Offset : 0;
    return reinterpret_cast<uintptr_t>(buffer) % sector_size == 0 && length % sector_size == 0 &&
           offset % sector_size == 0;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    if (lpName != nullptr) {  // named events are not needed by any caller
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto *event = new event_object;
    event->manual_reset = bManualReset != FALSE;
    event->signalled = bInitialState != FALSE;
    event->inherit = lpEventAttributes != nullptr && lpEventAttributes->bInheritHandle != FALSE;
    SetLastError(ERROR_SUCCESS);
    return register_object(event);
}

BOOL SetEvent(HANDLE hEvent)
{
    event_object *event = event_of(hEvent);
    if (event == nullptr)
        return FALSE;
    event->signalled = true;
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent)
{
    event_object *event = event_of(hEvent);
    if (event == nullptr)
        return FALSE;
    event->signalled = false;
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    if (lpOverlapped == nullptr || find_file(hFile) == nullptr) {
        if (lpOverlapped == nullptr)
            SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    queued_read request{};
    bool run = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = queued.find(lpOverlapped);
        if (found != queued.end() && found->second.file == hFile) {
            if (!bWait) {
                SetLastError(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
            request = found->second;
            queued.erase(found);
            run = true;
            completing = true;
        }
    }
    if (run) {
        // The read itself runs now, through ReadFile's positioned form.
        DWORD got = 0;
        BOOL ok = ReadFile(request.file, request.buffer, request.length, &got, lpOverlapped);
        DWORD code = ok ? ERROR_SUCCESS : GetLastError();
        {
            std::lock_guard<std::mutex> guard(lock);
            completing = false;
        }
        finish(lpOverlapped, code, got);
    }
    if (lpOverlapped->Internal == pending_status) {  // not started through this handle
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpNumberOfBytesTransferred != nullptr)
        *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    if (lpOverlapped->Internal != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(lpOverlapped->Internal));
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE hFile)
{
    if (find_file(hFile) == nullptr)
        return FALSE;
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = queued.begin(); it != queued.end();) {
        if (it->second.file == hFile) {
            finish(it->first, ERROR_OPERATION_ABORTED, 0);
            it = queued.erase(it);
        } else {
            ++it;
        }
    }
    return TRUE;
}

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect)
{
    if (lpAddress != nullptr || dwSize == 0 || !(flAllocationType & MEM_COMMIT) || flProtect != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void *p = ::mmap(nullptr, dwSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(lock);
    regions[p] = dwSize;
    return p;
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType)
{
    std::lock_guard<std::mutex> guard(lock);
    auto found = regions.find(lpAddress);
    if (found == regions.end() || dwSize != 0 || dwFreeType != MEM_RELEASE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ::munmap(found->first, found->second);
    regions.erase(found);
    return TRUE;
}
