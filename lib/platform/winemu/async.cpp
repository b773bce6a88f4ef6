/*
 * Emulates events, a queue of pending overlapped reads and page-granular memory over POSIX. An
 * event is a flag inside a registered object: SetEvent, ResetEvent and signal_event write it, and
 * wait_event reads it once. Queued reads are told apart by the address of their OVERLAPPED and
 * fill a fixed array before spilling into a growable one. Memory comes from mmap, and a locked map
 * remembers each size, because munmap needs it while the caller of VirtualFree must pass zero.
 */
#include "winemu/async.h"

#include <map>
#include <mutex>
#include <sys/mman.h>

#include "winemu/handles.h"
#include "winemu/internal.h"
#include "winemu/lasterror.h"
#include "winemu/process.h"

namespace {

struct event_object : winemu::object {
    event_object(bool manual, bool initial) : object(winemu::object_kind::event), manual_reset(manual), signalled(initial) {}
    bool manual_reset;
    bool signalled;
};

event_object *event_of(HANDLE h)
{
    // A failed lookup passes through as null; the error is set here only for an object of another
    // kind.
    winemu::object *o = winemu::find_object(h);
    if (o != nullptr && o->kind != winemu::object_kind::event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<event_object *>(o);
}

std::mutex regions_lock;
std::map<void *, size_t> regions;  // VirtualAlloc's mappings and their sizes

}  // namespace

void winemu::pending_reads::add(const read &r)
{
    // A second read with the same OVERLAPPED replaces the first, so take has at most one match to
    // find.
    for (size_t i = 0; i < count_; ++i) {
        if (at(i).overlapped == r.overlapped) {
            at(i) = r;
            return;
        }
    }
    if (count_ < in_place_.size())
        in_place_[count_] = r;
    else
        beyond_.push_back(r);
    ++count_;
}

bool winemu::pending_reads::take(const OVERLAPPED *overlapped, read &out)
{
    for (size_t i = 0; i < count_; ++i) {
        if (at(i).overlapped != overlapped)
            continue;
        out = at(i);
        at(i) = at(count_ - 1);  // the order of queued reads does not matter
        // The last entry has filled the gap, so the tail goes. With n places in in_place_, a count
        // falling from n + 1 to n drops the one entry in beyond_; from n to n - 1 there is nothing
        // to pop.
        if (--count_ >= in_place_.size())
            beyond_.pop_back();
        return true;
    }
    return false;
}

void winemu::signal_event(HANDLE h, bool signalled)
{
    if (h == nullptr)
        return;
    winemu::object *o = winemu::find_object(h);
    if (o != nullptr && o->kind == winemu::object_kind::event)
        static_cast<event_object *>(o)->signalled = signalled;
}

// The cast is unchecked, so the caller must have made sure that the object is an event.
DWORD winemu::wait_event(winemu::object *o, DWORD milliseconds)
{
    auto *event = static_cast<event_object *>(o);
    if (event->signalled) {
        // An auto-reset event lets one wait through and then needs signalling again; a manual one
        // stays set until ResetEvent.
        if (!event->manual_reset)
            event->signalled = false;
        return WAIT_OBJECT_0;
    }
    if (milliseconds == INFINITE) {
        SetLastError(ERROR_INVALID_PARAMETER);  // it would never be signalled
        return WAIT_FAILED;
    }
    Sleep(milliseconds);
    return WAIT_TIMEOUT;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    if (lpName != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);  // named events are shared between processes: none here
        return nullptr;
    }
    auto *event = new event_object(bManualReset != FALSE, bInitialState != FALSE);
    event->inherit = lpEventAttributes != nullptr && lpEventAttributes->bInheritHandle;
    return winemu::register_object(event);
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

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect)
{
    if (lpAddress != nullptr || dwSize == 0 || !(flAllocationType & MEM_COMMIT) || flProtect != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The kernel rounds the length up to whole pages. The map keeps the size as asked, which
    // munmap rounds up the same way.
    void *memory = ::mmap(nullptr, dwSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(regions_lock);
    regions[memory] = dwSize;
    return memory;
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType)
{
    std::lock_guard<std::mutex> guard(regions_lock);
    auto found = regions.find(lpAddress);
    if (found == regions.end() || dwSize != 0 || dwFreeType != MEM_RELEASE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ::munmap(found->first, found->second);
    regions.erase(found);
    return TRUE;
}
