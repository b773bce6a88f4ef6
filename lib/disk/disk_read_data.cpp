// Reading a file's data: the allocated ranges of sparse files, the planned
// sector-aligned reads, and up to eight overlapped reads in flight into
// page-aligned buffers that are handed out without copying.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/entry.h"
#include "disk/disk_read.h"

namespace {

constexpr size_t first_range_buffer = 2048;

int64_t round_down(int64_t v, int64_t b)
{
    return v - v % b;
}

int64_t round_up(int64_t v, int64_t b)
{
    return round_down(v + b - 1, b);
}

// A failure of this file's data that leaves the walk usable.
int entry_failed(disk_reader *a, int32_t code, const char *message)
{
    archive_set_error(a, code, "%s", message);
    return AR_FAILED;
}

int fatal(disk_reader *a, int32_t code, const char *message)
{
    archive_set_error(a, code, "%s", message);
    a->state = AR_STATE_FATAL;
    return AR_FATAL;
}

// Gives a slot its event on first use, or resets it; and its own buffer
// on first use when the read goes there.
int prepare_slot(disk_reader *a, read_slot &slot, bool own_buffer)
{
    if (slot.ol.hEvent == nullptr) {
        slot.ol.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (slot.ol.hEvent == nullptr) {
            win_map_error(GetLastError());
            return fatal(a, errno, "CreateEvent failed");
        }
    } else {
        ResetEvent(slot.ol.hEvent);
    }
    if (!own_buffer || slot.buffer != nullptr)
        return AR_OK;
    DWORD b = a->tree->current_volume.bytes_per_sector;
    DWORD size = static_cast<DWORD>(round_up(READ_BUFFER_BASE, b));
    slot.buffer = VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE);
    if (slot.buffer == nullptr)
        return fatal(a, ENOMEM, "Couldn't allocate memory");
    slot.buffer_size = size;
    return AR_OK;
}

// The first range that still has data to read; range_count when none has.
size_t next_range(walk_tree *t)
{
    while (t->current_range < t->range_count && t->ranges[t->current_range].length == 0)
        ++t->current_range;
    return t->current_range;
}

// Requests the next piece of data, into `target` (at most `capacity`
// bytes) or, when that is none, into the next slot's own buffer: 1 when
// nothing remains to request, 0 when more remains, AR_FAILED or AR_FATAL
// on failure.
int start_read(disk_reader *a, void *target, DWORD capacity)
{
    walk_tree *t = a->tree;
    if (t->ol_remaining_bytes <= 0)
        return 1;
    if (next_range(t) == t->range_count) {
        t->ol_remaining_bytes = 0;  // the rest of the file is a hole
        return 1;
    }
    read_range &range = t->ranges[t->current_range];
    if (t->ol_total < range.offset) {
        // The gap is a hole; it never counts for more than the file has left.
        t->ol_remaining_bytes -= std::min(range.offset - t->ol_total, t->ol_remaining_bytes);
        t->ol_total = range.offset;
        if (t->ol_remaining_bytes == 0)
            return 1;
    }
    read_slot &slot = t->slots[t->idx_doing];
    int r = prepare_slot(a, slot, target == nullptr);
    if (r != AR_OK)
        return r;
    if (target == nullptr) {
        target = slot.buffer;
        capacity = slot.buffer_size;
    }
    t->idx_doing = (t->idx_doing + 1) % READ_SLOTS;
    slot.file = t->entry_fh;
    slot.target = target;
    slot.offset = range.offset;
    slot.ol.Offset = static_cast<DWORD>(range.offset);
    slot.ol.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(range.offset) >> 32);
    DWORD to_read = static_cast<DWORD>(std::min<int64_t>(capacity, range.length));
    slot.bytes_expected = static_cast<DWORD>(std::min<int64_t>(to_read, t->ol_remaining_bytes));
    t->ol_remaining_bytes -= slot.bytes_expected;
    range.offset += to_read;
    range.length -= to_read;
    t->ol_total = range.offset;
    slot.bytes_at_once = 0;
    slot.completed_at_once = false;
    DWORD got = 0;
    if (ReadFile(t->entry_fh, target, to_read, &got, &slot.ol)) {
        slot.bytes_at_once = got;
        slot.completed_at_once = true;
    } else {
        DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF)
            return entry_failed(a, AR_ERRNO_MISC, "Reading file truncated");
        if (code != ERROR_IO_PENDING) {
            if (code == ERROR_ACCESS_DENIED)
                errno = EBADF;
            else if (code == ERROR_NO_DATA)
                errno = EAGAIN;
            else
                win_map_error(code);
            return fatal(a, errno, "Read error");
        }
    }
    ++t->num_doing;
    return t->ol_remaining_bytes == 0 ? 1 : 0;
}

// Takes the oldest read in flight and counts its bytes into the entry's:
// AR_OK with the slot in *taken, AR_EOF when none is in flight (what
// remains of the file is a trailing hole), AR_FAILED when the file shrank
// (the walk goes on), AR_FATAL on a read error.
int take_read(disk_reader *a, const read_slot **taken)
{
    walk_tree *t = a->tree;
    if (t->num_done == t->num_doing) {
        t->entry_total = t->entry_size;
        t->entry_remaining_bytes = 0;
        return AR_EOF;
    }
    read_slot &slot = t->slots[t->idx_done];
    t->idx_done = (t->idx_done + 1) % READ_SLOTS;
    DWORD got = slot.bytes_at_once;
    bool done = slot.completed_at_once || GetOverlappedResult(t->entry_fh, &slot.ol, &got, TRUE);
    ++t->num_done;
    if (!done && GetLastError() != ERROR_HANDLE_EOF) {
        win_map_error(GetLastError());
        return fatal(a, errno, "GetOverlappedResult failed");
    }
    if (!done || got < slot.bytes_expected || got == 0)
        return entry_failed(a, AR_ERRNO_MISC, "Reading file truncated");
    // A file that grew is read up to the size its entry records.
    if (t->entry_total < slot.offset)
        t->entry_remaining_bytes -= std::min(slot.offset - t->entry_total, t->entry_remaining_bytes);
    t->entry_total = slot.offset + slot.bytes_expected;
    t->entry_remaining_bytes -= std::min<int64_t>(slot.bytes_expected, t->entry_remaining_bytes);
    if (t->entry_remaining_bytes == 0) {
        close_entry_data(t);
        t->entry_eof = true;
    }
    *taken = &slot;
    return AR_OK;
}

bool data_left(const walk_tree *t)
{
    return !t->entry_eof && t->entry_remaining_bytes > 0 && t->entry_fh != INVALID_HANDLE_VALUE;
}

// The end of the entry's data, by EOF or failure `r`.
int end_data(walk_tree *t, int r)
{
    close_entry_data(t);
    t->entry_eof = true;
    return r;
}

}  // namespace

int plan_reads(disk_reader *a, archive_entry *entry)
{
    walk_tree *t = a->tree;
    int64_t b = t->current_volume.bytes_per_sector > 0 ? t->current_volume.bytes_per_sector : 512;
    int regions = archive_entry_sparse_reset(entry);
    size_t needed = static_cast<size_t>(regions) + 1;
    if (needed > t->range_capacity) {
        void *grown = std::realloc(t->ranges, needed * sizeof(read_range));
        if (grown == nullptr)
            return fatal(a, ENOMEM, "Can't allocate data");
        t->ranges = static_cast<read_range *>(grown);
        t->range_capacity = needed;
    }
    t->range_count = 0;
    t->current_range = 0;
    if (regions == 0) {
        t->ranges[t->range_count++] = read_range{round_up(t->entry_size, b), 0};
        return AR_OK;
    }
    int64_t offset, length;
    while (archive_entry_sparse_next(entry, &offset, &length) == AR_OK) {
        if (length <= 0)
            continue;  // no data to read there
        int64_t start = round_down(offset, b);
        read_range range{round_up(length + (offset - start), b), start};
        read_range *last = t->range_count > 0 ? &t->ranges[t->range_count - 1] : nullptr;
        if (last != nullptr && range.offset < last->offset + last->length)
            last->length = std::max(last->offset + last->length, range.offset + range.length) - last->offset;
        else
            t->ranges[t->range_count++] = range;
    }
    return AR_OK;
}

void free_read_slots(walk_tree *t)
{
    for (read_slot &slot : t->slots) {
        if (slot.buffer != nullptr)
            VirtualFree(slot.buffer, 0, MEM_RELEASE);
        if (slot.ol.hEvent != nullptr)
            CloseHandle(slot.ol.hEvent);
        slot = read_slot{};
    }
}

void close_and_restore_times(HANDLE h, walk_tree *t, const restore_record &record)
{
    if (h != nullptr && h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    else if (record.filetype == AE_IFLNK)
        return;
    if (!(t->flags & WALK_RESTORE_TIMES) || record.name.s == nullptr)
        return;
    CREATEFILE2_EXTENDED_PARAMETERS params{};
    params.dwSize = sizeof params;
    params.dwFileFlags = FILE_FLAG_BACKUP_SEMANTICS;
    HANDLE w = CreateFile2(record.name.s, FILE_WRITE_ATTRIBUTES, 0, OPEN_EXISTING, &params);
    if (w == INVALID_HANDLE_VALUE || !SetFileTime(w, nullptr, &record.last_access, &record.last_write))
        errno = EINVAL;  // putting times back is best effort
    if (w != INVALID_HANDLE_VALUE)
        CloseHandle(w);
}

void close_entry_data(walk_tree *t)
{
    if (t == nullptr || t->entry_fh == INVALID_HANDLE_VALUE)
        return;
    if (t->num_done != t->num_doing) {
        CancelIo(t->entry_fh);
        // Each outstanding read must be over before its buffer is used again.
        while (t->num_done != t->num_doing) {
            read_slot &slot = t->slots[t->idx_done];
            if (!slot.completed_at_once) {
                DWORD ignored;
                GetOverlappedResult(t->entry_fh, &slot.ol, &ignored, TRUE);
            }
            t->idx_done = (t->idx_done + 1) % READ_SLOTS;
            ++t->num_done;
        }
    }
    t->idx_doing = t->idx_done = t->num_doing = t->num_done = 0;
    close_and_restore_times(t->entry_fh, t, t->restore_time);
    t->entry_fh = INVALID_HANDLE_VALUE;
}

int disk_read_data_block(archive_handle *handle, const void **buffer, size_t *size, int64_t *offset)
{
    if (archive_check_handle(handle, AR_MAGIC_READ_DISK, AR_STATE_DATA, "archive_read_data_block") != AR_OK)
        return AR_FATAL;
    auto *a = static_cast<disk_reader *>(handle);
    walk_tree *t = a->tree;
    int r = AR_EOF;
    if (data_left(t)) {
        int s;
        if (t->num_doing == 0) {
            do
                s = start_read(a, nullptr, 0);
            while (t->async_io && s == 0 && t->num_doing < READ_SLOTS);
        } else {
            s = start_read(a, nullptr, 0);
        }
        const read_slot *slot = nullptr;
        r = s < 0 ? s : take_read(a, &slot);
        if (r == AR_OK) {
            *buffer = slot->target;
            *size = slot->bytes_expected;
            *offset = slot->offset;
            return AR_OK;
        }
    }
    *buffer = nullptr;
    *size = 0;
    *offset = t->entry_total;
    return end_data(t, r);
}

int archive_read_disk_data_into(archive_handle *handle, void *buffer, size_t length, size_t *size)
{
    if (archive_check_handle(handle, AR_MAGIC_READ_DISK, AR_STATE_DATA, "archive_read_disk_data_into") != AR_OK)
        return AR_FATAL;
    auto *a = static_cast<disk_reader *>(handle);
    walk_tree *t = a->tree;
    *size = 0;
    // Unbuffered reads keep to the sector grid; reads already queued and
    // holes belong to archive_read_data_block.
    if (length == 0 || t->direct_io || t->num_doing != t->num_done)
        return AR_WARN;
    if (!data_left(t))
        return end_data(t, AR_EOF);
    if (t->ol_remaining_bytes > 0 && next_range(t) < t->range_count &&
        t->ranges[t->current_range].offset > t->ol_total)
        return AR_WARN;
    int r = start_read(a, buffer, static_cast<DWORD>(std::min<size_t>(length, 0x7FFFFFFF)));
    const read_slot *slot = nullptr;
    if (r >= 0)
        r = take_read(a, &slot);
    if (r != AR_OK)
        return end_data(t, r);
    *size = slot->bytes_expected;
    return AR_OK;
}

int query_allocated_ranges(disk_reader *a, archive_entry *entry, HANDLE h)
{
    int64_t size = archive_entry_size(entry);
    std::vector<unsigned char> buffer(first_range_buffer);
    FILE_ALLOCATED_RANGE_BUFFER asked{};
    asked.FileOffset.QuadPart = 0;
    asked.Length.QuadPart = size;
    for (;;) {
        DWORD got = 0;
        BOOL ok = DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &asked, sizeof asked, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), &got, nullptr);
        DWORD code = ok ? ERROR_SUCCESS : GetLastError();
        if (!ok && code != ERROR_MORE_DATA) {
            win_map_error(code);
            archive_set_error(a, errno, "DeviceIoControl Failed: %lu", code);
            return AR_FAILED;
        }
        size_t count = std::min<size_t>(got, buffer.size()) / sizeof(FILE_ALLOCATED_RANGE_BUFFER);
        if (!ok && count == 0) {
            if (buffer.size() > SIZE_MAX / 2)
                return fatal(a, ENOMEM, "Couldn't allocate memory");
            buffer.resize(buffer.size() * 2);  // not even one range fitted
            continue;
        }
        bool first = asked.FileOffset.QuadPart == 0;
        if (count == 0) {
            if (first)
                archive_entry_sparse_add_entry(entry, size, 0);  // all hole
            return AR_OK;
        }
        std::vector<FILE_ALLOCATED_RANGE_BUFFER> ranges(count);
        std::memcpy(ranges.data(), buffer.data(), count * sizeof(FILE_ALLOCATED_RANGE_BUFFER));
        if (first && count == 1 && ranges[0].FileOffset.QuadPart == 0 && ranges[0].Length.QuadPart == size)
            return AR_OK;  // fully allocated: not sparse
        for (const FILE_ALLOCATED_RANGE_BUFFER &range : ranges)
            archive_entry_sparse_add_entry(entry, range.FileOffset.QuadPart, range.Length.QuadPart);
        if (ok)
            return AR_OK;
        // The rest of the file, after the last range returned.
        const FILE_ALLOCATED_RANGE_BUFFER &last = ranges.back();
        int64_t next = last.FileOffset.QuadPart + last.Length.QuadPart;
        if (next <= asked.FileOffset.QuadPart || next >= size)
            return AR_OK;
        asked.FileOffset.QuadPart = next;
        asked.Length.QuadPart = size - next;
    }
}
