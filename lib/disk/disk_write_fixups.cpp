// Metadata restoration (times, the read-only attribute, file attributes) and
// the deferred directory fix-ups applied at close.
#include <cerrno>
#include <cstdlib>
#include <new>

#include "core/entry.h"
#include "disk/disk_write.h"

namespace {

// SetFileTime reads 0 and all ones as "leave unchanged", and FILETIME values
// above INT64_MAX are invalid: clamp into what can really be set.
FILETIME settable_filetime(int64_t seconds, int32_t nanoseconds)
{
    uint64_t count = unix_to_filetime(seconds, nanoseconds);
    // A count of 0 is the first instant of 1601; it moves up one tick of 100 nanoseconds so that
    // the time still gets set.
    if (count == 0)
        count = 1;
    if (count > static_cast<uint64_t>(INT64_MAX))
        count = static_cast<uint64_t>(INT64_MAX);
    return FILETIME{static_cast<DWORD>(count), static_cast<DWORD>(count >> 32)};
}

HANDLE open_for_attributes(const wchar16 *name)
{
    CREATEFILE2_EXTENDED_PARAMETERS parameters = {};
    parameters.dwSize = sizeof(parameters);
    // Backup semantics are needed to open a directory at all; the reparse-point flag opens a final
    // link itself, not what it leads to.
    parameters.dwFileFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    return CreateFile2(name, FILE_WRITE_ATTRIBUTES, 0, OPEN_EXISTING, &parameters);
}

bool set_times(HANDLE h, int64_t atime, int32_t atime_nanos, int64_t birthtime, int32_t birthtime_nanos,
               int64_t mtime, int32_t mtime_nanos)
{
    FILETIME access = settable_filetime(atime, atime_nanos);
    FILETIME write = settable_filetime(mtime, mtime_nanos);
    FILETIME creation = settable_filetime(birthtime, birthtime_nanos);
    // A birth time of 0 seconds and 0 nanoseconds passes a null pointer, which leaves the creation
    // time on disk as it is.
    bool with_creation = birthtime > 0 || birthtime_nanos > 0;
    return SetFileTime(h, with_creation ? &creation : nullptr, &access, &write) != FALSE;
}

// Merge sort of the list by name, descending, so that everything inside a
// directory comes before the directory itself.
fixup_entry *sort_descending(fixup_entry *list)
{
    if (list == nullptr || list->next == nullptr)
        return list;
    fixup_entry *slow = list;
    // Starting fast one node ahead makes a list of two split into one and one. Starting both
    // together would leave the second half empty and the recursion would never end.
    for (fixup_entry *fast = list->next; fast != nullptr && fast->next != nullptr; fast = fast->next->next)
        slow = slow->next;
    fixup_entry *second = slow->next;
    slow->next = nullptr;
    fixup_entry *a = sort_descending(list);
    fixup_entry *b = sort_descending(second);
    fixup_entry head;
    fixup_entry *tail = &head;
    while (a != nullptr && b != nullptr) {
        // A longer name compares above its own prefix, so "d\sub" is taken before "d". On equal
        // names the node from the first half wins, which keeps the list's order: the fix-up pushed
        // last is applied first.
        fixup_entry **larger = wcs16cmp(a->name, b->name) >= 0 ? &a : &b;
        tail->next = *larger;
        tail = *larger;
        *larger = (*larger)->next;
    }
    tail->next = a != nullptr ? a : b;
    return head.next;
}

// Applies one fix-up only when the name still holds the directory it was
// made for (opened without following a link).
void apply_fixup(const fixup_entry *f)
{
    HANDLE h = open_for_attributes(f->name);
    if (h == INVALID_HANDLE_VALUE)
        return;
    BY_HANDLE_FILE_INFORMATION info;
    // Both bits are masked but only the directory bit may be set, so a directory link or junction
    // (0x410) fails where a plain directory (0x10) passes.
    bool same = GetFileInformationByHandle(h, &info) &&
                (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
                    FILE_ATTRIBUTE_DIRECTORY &&
                file_identity_of(info) == f->identity;
    if (same && (f->fixup & WORK_TIMES))
        set_times(h, f->atime, f->atime_nanos, f->birthtime, f->birthtime_nanos, f->mtime, f->mtime_nanos);
    CloseHandle(h);
    if (!same)
        return;
    if (f->fixup & WORK_MODE_BASE)
        apply_mode(f->name, f->mode);
    // Clearing nothing keeps a read-only attribute that apply_mode has just set.
    if (f->fixup & WORK_FFLAGS)
        apply_attributes(f->name, f->fflags_set, 0);
}

}  // namespace

int apply_times(disk_writer *a, HANDLE fh, uint16_t mode, const wchar16 *name, int64_t atime, int32_t atime_nanos,
                int64_t birthtime, int32_t birthtime_nanos, int64_t mtime, int32_t mtime_nanos)
{
    HANDLE h = fh;
    if (h == INVALID_HANDLE_VALUE) {
        // Without an open handle a symbolic link keeps its times, and that counts as success.
        if ((mode & AE_IFMT) == AE_IFLNK)
            return AR_OK;
        h = open_for_attributes(name);
    }
    bool ok = h != INVALID_HANDLE_VALUE &&
              set_times(h, atime, atime_nanos, birthtime, birthtime_nanos, mtime, mtime_nanos);
    // Only a handle opened here is closed; the caller's stays open.
    if (h != fh && h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (ok)
        return AR_OK;
    archive_set_error(a, EINVAL, "Can't restore time");
    return AR_WARN;
}

int apply_mode(const wchar16 *name, uint16_t mode)
{
    DWORD attributes = GetFileAttributesW(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        win_map_error(GetLastError());
        return -1;
    }
    // Only the owner-write bit counts: 0644 clears read-only, 0555 sets it, and the other
    // attributes are carried over.
    DWORD wanted = (mode & 0200) ? attributes & ~FILE_ATTRIBUTE_READONLY : attributes | FILE_ATTRIBUTE_READONLY;
    if (!SetFileAttributesW(name, wanted)) {
        win_map_error(GetLastError());
        return -1;
    }
    return 0;
}

int apply_attributes(const wchar16 *name, uint32_t set, uint32_t clear)
{
    // read-only, hidden, system, archive, normal, temporary, offline, not content-indexed
    constexpr DWORD settable = 0x31A7;
    DWORD attributes = GetFileAttributesW(name);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return AR_WARN;
    // A bit in both set and clear ends up set. With 0x21 on disk, set 0x2 and clear 0x1, the
    // result is 0x22. The mask drops bits that cannot be set this way, such as the directory bit.
    if (!SetFileAttributesW(name, (set | (attributes & ~clear)) & settable))
        return AR_WARN;
    return AR_OK;
}

fixup_entry *new_fixup(disk_writer *a, const wchar16 *name, const file_identity &identity)
{
    auto *fixup = new (std::nothrow) fixup_entry;
    size_t length = wcs16len(name);
    // A failed first allocation also leaves copy null, so one test covers both. The code below
    // relies on the fatal error not returning.
    auto *copy = fixup ? static_cast<wchar16 *>(std::malloc((length + 1) * sizeof(wchar16))) : nullptr;
    if (copy == nullptr)
        archive_fatal_error(1, "Can't allocate memory for a directory fix-up");
    for (size_t i = 0; i <= length; ++i)
        copy[i] = name[i];
    fixup->name = copy;
    fixup->identity = identity;
    fixup->next = a->fixup_list;
    a->fixup_list = fixup;
    // The list owns the entry. Its work bits are still 0, so nothing is applied until the caller
    // sets some.
    return fixup;
}

void free_fixup(fixup_entry *fixup)
{
    acl_list_clear(&fixup->acl);
    std::free(fixup->name);
    delete fixup;
}

void apply_fixups(disk_writer *a)
{
    fixup_entry *f = sort_descending(a->fixup_list);
    a->fixup_list = nullptr;
    while (f != nullptr) {
        // Applying a fix-up changes what is on disk, so the cached file information is no longer
        // valid.
        a->pst = nullptr;
        apply_fixup(f);
        fixup_entry *next = f->next;
        free_fixup(f);
        f = next;
    }
}
