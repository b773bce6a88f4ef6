// The disk writer handle: entries come in as header, data and finish; the
// header checks the name and places the object (disk_write_place.cpp),
// finish restores size and metadata, close applies the directory fix-ups.
#include "disk/disk_write.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "core/entry.h"
#include "disk/path_checks.h"

namespace {

// Implements a handle that writes entries to disk, reached through the disk_writer_ops table. It
// alternates between the header and data states: write_header copies the entry, checks its name
// and has place_entry put the object in place, the data calls write at explicit offsets, and
// finish_entry carries out the work in a->pending and returns to the header state. Work in
// a->deferred is recorded as fix-ups, which close_writer applies after the last entry. A safe
// write goes to a->tmpname and takes the real name only at the end of finish_entry.
constexpr uint32_t entry_states = AR_STATE_HEADER | AR_STATE_DATA;
// WriteFile takes a 32-bit length.
constexpr size_t largest_write = 1u << 30;
constexpr int64_t sparse_write_boundary = 16384;

// One process-wide flag: the extended-attribute warning is given once.
bool xattr_warning_given = false;

disk_writer *writer_of(archive_handle *handle)
{
    return static_cast<disk_writer *>(handle);
}

bool is_symlink_entry(disk_writer *a)
{
    // Decided by the presence of a link target, not by the file type in the mode.
    return archive_entry_symlink_w(a->entry) != nullptr;
}

bool is_directory_entry(disk_writer *a)
{
    // A hard link can carry the mode of its target, so the mode alone does not make an entry a
    // directory or a regular file.
    return (a->mode & AE_IFMT) == AE_IFDIR && archive_entry_hardlink_w(a->entry) == nullptr && !is_symlink_entry(a);
}

bool is_regular_file_entry(disk_writer *a)
{
    return (a->mode & AE_IFMT) == AE_IFREG && archive_entry_hardlink_w(a->entry) == nullptr && !is_symlink_entry(a);
}

uint16_t read_umask()
{
    // _umask can be read only by setting it, so the old value is put back at once. The mask
    // belongs to the whole process.
    int mask = _umask(0);
    _umask(mask);
    return static_cast<uint16_t>(mask);
}

// The name that receives the data and metadata: the temporary file of a
// safe write, else the entry's own name.
const wchar16 *output_name(disk_writer *a)
{
    return a->tmpname.length > 0 ? a->tmpname.s : a->name.s;
}

void close_output(disk_writer *a)
{
    if (a->fh != INVALID_HANDLE_VALUE)
        CloseHandle(a->fh);
    a->fh = INVALID_HANDLE_VALUE;
}

void remove_temporary(disk_writer *a)
{
    if (a->tmpname.length == 0)
        return;
    // _wremove fails on a read-only file, and restore_mode may already have set that attribute on
    // the temporary one.
    apply_attributes(a->tmpname.s, 0, FILE_ATTRIBUTE_READONLY);
    _wremove(a->tmpname.s);
    archive_string_empty(&a->tmpname);
}

void end_entry(disk_writer *a)
{
    // Keeps one finished entry, so that the next write_header can copy into it instead of
    // allocating a new one.
    if (a->spare_entry == nullptr)
        a->spare_entry = a->entry;
    else
        archive_entry_free(a->entry);
    a->entry = nullptr;
    a->state = AR_STATE_HEADER;
}

// Gives up the current entry: nothing stays open, a safe write leaves the
// old file as it was.
void abandon_entry(disk_writer *a)
{
    close_output(a);
    remove_temporary(a);
    end_entry(a);
}

fixup_entry *fixup_for_entry(disk_writer *a)
{
    // The kinds of deferred work for one entry share a single fix-up, created on first need.
    // write_header clears the pointer, so the next entry gets its own.
    if (a->current_fixup == nullptr)
        a->current_fixup = new_fixup(a, a->name.s, a->object_identity);
    return a->current_fixup;
}

void record_deferred_work(disk_writer *a)
{
    archive_entry *e = a->entry;
    if (a->deferred & WORK_MODE) {
        fixup_entry *f = fixup_for_entry(a);
        f->fixup |= WORK_MODE_BASE;
        f->mode = a->mode;
    }
    // A creation time alone does not cause a fix-up.
    if ((a->deferred & WORK_TIMES) && (archive_entry_mtime_is_set(e) || archive_entry_atime_is_set(e))) {
        fixup_entry *f = fixup_for_entry(a);
        f->fixup |= WORK_TIMES;
        f->mode = a->mode;
        bool has_atime = archive_entry_atime_is_set(e);
        // A missing access or modification time becomes the moment the writer was created, with 0
        // nanoseconds; a missing creation time takes the modification time.
        f->atime = has_atime ? archive_entry_atime(e) : a->start_time;
        f->atime_nanos = has_atime ? static_cast<int32_t>(archive_entry_atime_nsec(e)) : 0;
        bool has_mtime = archive_entry_mtime_is_set(e);
        f->mtime = has_mtime ? archive_entry_mtime(e) : a->start_time;
        f->mtime_nanos = has_mtime ? static_cast<int32_t>(archive_entry_mtime_nsec(e)) : 0;
        bool has_birthtime = archive_entry_birthtime_is_set(e);
        f->birthtime = has_birthtime ? archive_entry_birthtime(e) : f->mtime;
        f->birthtime_nanos = has_birthtime ? static_cast<int32_t>(archive_entry_birthtime_nsec(e)) : f->mtime_nanos;
    }
    if (a->deferred & WORK_ACLS)
        acl_list_copy(&fixup_for_entry(a)->acl, &e->acl);
    if (a->deferred & WORK_FFLAGS) {
        uint32_t set = 0;
        uint32_t clear = 0;
        archive_entry_fflags(e, &set, &clear);
        fixup_for_entry(a)->fflags_set = set;
    }
}

// Marks the output sparse when the entry's map leaves a hole of 4096 bytes
// or more before one of its regions.
void mark_sparse_if_holed(disk_writer *a)
{
    int64_t end = 0;
    for (const entry_sparse *region = a->entry->sparse_head; region != nullptr; region = region->next) {
        // With a region of 1000 bytes at 0 and the next one at 8192, the hole is 7192 bytes and
        // the file is marked. The result of the call is not checked: without the mark the contents
        // are the same and only take more space.
        if (region->offset > end && region->offset - end >= 4096) {
            DWORD returned = 0;
            DeviceIoControl(a->fh, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
            return;
        }
        // The length is capped so that the end of a region cannot overflow past INT64_MAX.
        end = region->offset + std::min(region->length, INT64_MAX - region->offset);
    }
}

int write_header(archive_handle *handle, archive_entry *entry)
{
    disk_writer *a = writer_of(handle);
    if (archive_check_handle(a, AR_MAGIC_WRITE_DISK, entry_states, "archive_write_disk_header") != AR_OK)
        return AR_FATAL;
    archive_clear_error(a);
    // An entry the caller did not finish is finished here. Only AR_FATAL is passed on, so a caller
    // who wants the other results must finish the entry itself.
    if (a->state & AR_STATE_DATA) {
        int r = archive_write_finish_entry(a);
        if (r == AR_FATAL)
            return r;
    }
    a->current_fixup = nullptr;
    a->pst = nullptr;
    a->deferred = 0;
    // An entry is still held here if its header failed, since such an entry never reaches
    // end_entry.
    archive_entry_free(a->entry);
    if (a->spare_entry != nullptr)
        a->entry = archive_entry_copy_into(a->spare_entry, entry);
    else
        a->entry = archive_entry_clone(entry);
    // The spare has become a->entry; keeping the pointer as well would free it twice.
    a->spare_entry = nullptr;
    if (a->entry == nullptr) {
        archive_set_error(a, ENOMEM, "Out of memory");
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    a->fh = INVALID_HANDLE_VALUE;
    a->fd_offset = a->offset = 0;
    a->uid = a->user_uid;
    a->mode = static_cast<uint16_t>(archive_entry_mode(a->entry));
    // -1 stands for an undeclared size: writes are then not limited by it and finish_entry does
    // not adjust the file length.
    a->filesize = archive_entry_size_is_set(a->entry) ? archive_entry_size(a->entry) : -1;
    a->skipped = false;
    a->clear_old_read_only = false;
    a->write_errno = 0;
    a->data_incomplete = false;
    a->object_identity = file_identity{};
    // output_name and finish_entry take a non-empty tmpname as the sign of a safe write, so none
    // may be left from the previous entry.
    archive_string_empty(&a->tmpname);
    archive_string_empty(&a->name);
    archive_clear_error(a);
    if (const wchar16 *path = archive_entry_pathname_w(a->entry)) {
        archive_strcat(&a->name, path);
    } else if (const char *narrow = archive_entry_pathname(a->entry); narrow != nullptr && narrow[0] != '\0') {
        archive_set_error(a, AR_ERRNO_MISC, "Pathname cannot be converted from the current code page");
        return AR_FAILED;
    }

    int flags = static_cast<int>(a->flags);
    int r = sanitize_path(a, &a->name, flags);
    if (r != AR_OK)
        return r;
    // Read anew for each entry, because the process may have changed its directory since the last
    // one.
    a->cwd_known = current_directory(a->cwd);
    if (absolute_long_name(&a->name, entry_cwd(a)) != 0) {
        errno = EINVAL;
        return AR_FAILED;
    }

    a->user_umask = read_umask();
    a->pending = WORK_MODE_BASE;
    if (a->flags & EXTRACT_PERM) {
        a->pending |= WORK_MODE_FORCE;
        if (a->mode & 02000)
            a->pending |= WORK_SGID | WORK_SGID_CHECK;
        if (a->mode & 04000)
            a->pending |= WORK_SUID | WORK_SUID_CHECK;
    } else {
        // Without EXTRACT_PERM the umask applies, and 0xF1FF clears the setuid, setgid and sticky
        // bits but keeps the file type: 0106777 with umask 022 becomes 0100755.
        a->mode = static_cast<uint16_t>(a->mode & ~a->user_umask & 0xF1FF);
    }
    if (a->flags & EXTRACT_TIME)
        a->pending |= WORK_TIMES;
    if (a->flags & EXTRACT_ACL) {
        // A directory's ACLs wait for the fix-ups at close, when its contents have been written.
        if (is_directory_entry(a))
            a->deferred |= WORK_ACLS;
        else
            a->pending |= WORK_ACLS;
    }
    if (a->flags & EXTRACT_XATTR)
        a->pending |= WORK_XATTR;
    if (a->flags & EXTRACT_FFLAGS)
        a->pending |= WORK_FFLAGS;

    // A regular file is created exclusively and never through a final link,
    // so its last element is looked at only when something is found there.
    a->final_checked_on_exists = (a->flags & EXTRACT_SECURE_SYMLINKS) && is_regular_file_entry(a);
    if (a->flags & EXTRACT_SECURE_SYMLINKS) {
        symlink_check check = check_path_symlinks(a, &a->name, false, is_symlink_entry(a), &a->path_safe, flags,
                                                  entry_cwd(a), a->final_checked_on_exists);
        if (check.removed)
            a->pst = nullptr;
        if (check.status != AR_OK)
            return check.status;
        // Usually the prefix of the entry before (the same directory).
        size_t checked = std::min(check.checked_length, a->name.length);
        // path_safe holds the prefix that was checked last, and is rewritten only if it differs.
        // The length taken above never exceeds the name, so the comparison stays inside it.
        if (a->path_safe.length != checked ||
            (checked > 0 && std::memcmp(a->path_safe.s, a->name.s, checked * sizeof(wchar16)) != 0)) {
            archive_string_empty(&a->path_safe);
            archive_string_append(&a->path_safe, a->name.s, checked);
        }
    }

    int ret = place_entry(a);
    // Runs after place_entry, so that a fix-up records the object identity and deferred work as
    // they stand after placing.
    record_deferred_work(a);
    if (a->fh != INVALID_HANDLE_VALUE)
        mark_sparse_if_holed(a);
    // After a worse result the handle stays in the header state: data calls are refused, and
    // finish_entry returns AR_OK without doing anything.
    if (ret >= AR_WARN)
        a->state = AR_STATE_DATA;
    // No open file means there is no content to take, as a->filesize = 0 tells write_at_offset.
    if (a->fh == INVALID_HANDLE_VALUE) {
        archive_entry_set_size(a->entry, 0);
        a->filesize = 0;
    }
    // The caller's data loop reads the size of its own entry.
    if (a->skipped)
        archive_entry_set_size(entry, 0);
    return ret;
}

// Writes at a->offset; the bytes consumed (skipped zeros included), or a
// negative status.
ar_ssize_t write_at_offset(disk_writer *a, const void *buffer, size_t size)
{
    if (size == 0)
        return 0;
    if (a->filesize == 0 || a->fh == INVALID_HANDLE_VALUE) {
        archive_set_error(a, EIO, "Attempt to write to an empty file");
        return AR_WARN;
    }
    // Limits the write to the declared size: with a filesize of 100 and an offset of 90, a request
    // for 20 bytes writes 10 and returns 10. With no declared size the limit keeps the offset from
    // overflowing.
    uint64_t room = a->filesize >= 0 ? static_cast<uint64_t>(std::max<int64_t>(a->filesize - a->offset, 0))
                                     : static_cast<uint64_t>(INT64_MAX - a->offset);
    size = static_cast<size_t>(std::min<uint64_t>(size, room));
    const auto *p = static_cast<const unsigned char *>(buffer);
    size_t remaining = size;
    while (remaining > 0) {
        size_t chunk = remaining;
        if (a->flags & EXTRACT_SPARSE) {
            size_t zeros = 0;
            while (zeros < remaining && p[zeros] == 0)
                ++zeros;
            // Skipped zeros move a->offset but not a->fd_offset. If the file ends in them,
            // finish_entry sees the difference and extends the file to its declared size.
            p += zeros;
            remaining -= zeros;
            a->offset += static_cast<int64_t>(zeros);
            if (remaining == 0)
                break;
            // Up to the next boundary, so that a run of zeros beyond it can be skipped.
            auto until_boundary = static_cast<uint64_t>(sparse_write_boundary - a->offset % sparse_write_boundary);
            // At offset 20000 the next boundary is 32768, so the chunk is at most 12768 bytes, and
            // the search for zeros starts again there.
            chunk = static_cast<size_t>(std::min<uint64_t>(remaining, until_boundary));
        }
        chunk = std::min(chunk, largest_write);
        OVERLAPPED overlapped = {};
        // The position is passed with each write, split into two 32-bit halves, so skipped ranges
        // need no seek: 5 GiB is 0x40000000 in the low half and 1 in the high half.
        overlapped.Offset = static_cast<DWORD>(a->offset);
        overlapped.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(a->offset) >> 32);
        DWORD written = 0;
        if (!WriteFile(a->fh, p, static_cast<DWORD>(chunk), &written, &overlapped)) {
            DWORD error = GetLastError();
            if (error == ERROR_ACCESS_DENIED)
                errno = EBADF;
            else
                win_map_error(error);
            // Remembered for finish_entry, which must not let a temporary file with a failed write
            // replace the old one.
            a->write_errno = errno;
            archive_set_error(a, errno, "Write failed");
            return AR_WARN;
        }
        // WriteFile may take less than it was given; the loop goes on with the rest.
        p += written;
        remaining -= written;
        a->offset += written;
        // The end of the last real write, as opposed to a->offset, which also counts skipped
        // zeros.
        a->fd_offset = a->offset;
        a->total_bytes_written += written;
    }
    return static_cast<ar_ssize_t>(size);
}

ar_ssize_t write_data(archive_handle *handle, const void *buffer, size_t size)
{
    disk_writer *a = writer_of(handle);
    if (archive_check_handle(a, AR_MAGIC_WRITE_DISK, AR_STATE_DATA, "archive_write_data") != AR_OK)
        return AR_FATAL;
    return write_at_offset(a, buffer, size);
}

ar_ssize_t write_data_block(archive_handle *handle, const void *buffer, size_t size, int64_t offset)
{
    disk_writer *a = writer_of(handle);
    if (archive_check_handle(a, AR_MAGIC_WRITE_DISK, AR_STATE_DATA, "archive_write_data_block") != AR_OK)
        return AR_FATAL;
    // An offset equal to the size is accepted, so an empty block may mark the end of the file.
    if (offset < 0 || (a->filesize >= 0 && offset > a->filesize)) {
        archive_set_error(a, EINVAL, "Invalid block offset");
        return AR_FAILED;
    }
    a->offset = offset;
    ar_ssize_t r = write_at_offset(a, buffer, size);
    if (r < 0)
        return r;
    // Fewer bytes than requested means the block ran past the declared size. The part that fits
    // has already been written.
    if (static_cast<size_t>(r) < size) {
        archive_set_error(a, EOVERFLOW, "Write request too large");
        return AR_WARN;
    }
    return AR_OK;
}

// Extends (or cuts) the output to the declared size.
bool restore_size(disk_writer *a)
{
    // Only a disk file has a length to set. errno is filled in on each failure because
    // finish_entry reports it.
    if (GetFileType(a->fh) != FILE_TYPE_DISK) {
        errno = EBADF;
        return false;
    }
    LARGE_INTEGER size;
    size.QuadPart = a->filesize;
    // SetEndOfFile cuts or extends at the file pointer, so the pointer has to be moved first.
    if (!SetFilePointerEx(a->fh, size, nullptr, FILE_BEGIN) || !SetEndOfFile(a->fh)) {
        win_map_error(GetLastError());
        return false;
    }
    return true;
}

// The mode step of finish: the special bits survive only for the right
// owner; the read-only attribute follows the owner-write bit.
int restore_mode(disk_writer *a)
{
    uint16_t m = a->mode & 07777;
    if (a->pending & WORK_SGID_CHECK) {
        // The file information is fetched once per entry and kept in a->st; a non-null pst means
        // it is already there.
        if (a->pst == nullptr) {
            bool ok = a->fh != INVALID_HANDLE_VALUE ? GetFileInformationByHandle(a->fh, &a->st) != FALSE
                                                    : stat_path(a->name.s, &a->st, nullptr, true) == 0;
            if (!ok) {
                if (a->fh != INVALID_HANDLE_VALUE)
                    win_map_error(GetLastError());
                archive_set_error(a, errno, "Couldn't stat file");
                return AR_WARN;
            }
            a->pst = &a->st;
        }
        // With 06755, a gid of 5 and a uid of 0, only the setgid bit goes and 04755 remains.
        if (a->gid != 0)
            m &= ~02000;
        if (a->uid != 0 && (a->pending & WORK_SUID))
            m &= ~04000;
        a->pending &= ~(WORK_SGID_CHECK | WORK_SUID_CHECK);
    } else if (a->pending & WORK_SUID_CHECK) {
        if (a->uid != a->user_uid)
            m &= ~04000;
        a->pending &= ~WORK_SUID_CHECK;
    }
    // Links and directories stop here, after the checks are marked as done; apply_mode is meant
    // for the remaining objects.
    if (is_symlink_entry(a) || is_directory_entry(a))
        return AR_OK;
    // Works on the temporary file in a safe write, so the mode is in place before the file takes
    // its real name.
    if (apply_mode(output_name(a), m) != 0) {
        archive_set_error(a, errno, "Can't set permissions to 0%o", static_cast<unsigned>(m));
        return AR_WARN;
    }
    return AR_OK;
}

// Renames the finished temporary file over the old one in one step; on
// failure the old file stays and only the temporary file goes.
int commit_safe_write(disk_writer *a)
{
    // MoveFileExW does not replace a read-only file. If the rename fails, the attribute is set
    // again below, so the old file stays as it was.
    if (a->clear_old_read_only)
        apply_attributes(a->name.s, 0, FILE_ATTRIBUTE_READONLY);
    if (MoveFileExW(a->tmpname.s, a->name.s, MOVEFILE_REPLACE_EXISTING)) {
        // The temporary name no longer exists; emptying it keeps remove_temporary from acting on
        // it later.
        archive_string_empty(&a->tmpname);
        return AR_OK;
    }
    win_map_error(GetLastError());
    archive_set_error(a, errno, "Failed to rename temporary file");
    if (a->clear_old_read_only)
        apply_attributes(a->name.s, FILE_ATTRIBUTE_READONLY, 0);
    remove_temporary(a);
    return AR_FAILED;
}

int finish_entry(archive_handle *handle)
{
    disk_writer *a = writer_of(handle);
    if (archive_check_handle(a, AR_MAGIC_WRITE_DISK, entry_states, "archive_write_finish_entry") != AR_OK)
        return AR_FATAL;
    // No entry is open, so there is nothing to finish. This also lets close_writer call here
    // unconditionally.
    if (a->state & AR_STATE_HEADER)
        return AR_OK;
    archive_clear_error(a);
    // Data that ended early is not padded out to the declared size: zeros
    // would pass for the missing bytes.
    if (a->fh != INVALID_HANDLE_VALUE && a->filesize >= 0 && a->fd_offset != a->filesize && !a->data_incomplete &&
        !restore_size(a)) {
        archive_set_error(a, errno, "File size could not be restored");
        abandon_entry(a);
        return AR_FAILED;
    }
    // Only a safe write is given up here, which keeps the old file. Output written directly under
    // its own name has no old version to keep, and its metadata is still restored.
    if (a->write_errno != 0 && a->tmpname.length > 0) {
        archive_set_error(a, a->write_errno, "Write failed");
        abandon_entry(a);
        return AR_FAILED;
    }
    if (a->data_incomplete && a->tmpname.length > 0) {
        abandon_entry(a);
        return AR_FAILED;
    }
    int ret = AR_OK;
    archive_entry *e = a->entry;
    // Must come before restore_mode, which decides from these ids whether the setuid and setgid
    // bits stay.
    if (a->pending & (WORK_SUID | WORK_SGID)) {
        a->uid = archive_write_disk_uid(a, archive_entry_uname(e), archive_entry_uid(e));
        a->gid = archive_write_disk_gid(a, archive_entry_gname(e), archive_entry_gid(e));
    }
    if (a->pending & WORK_MODE)
        ret = std::min(ret, restore_mode(a));
    // The flag is shared by all writers in the process, so later entries with extended attributes
    // finish without this warning.
    if ((a->pending & WORK_XATTR) && archive_entry_xattr_count(e) > 0 && !xattr_warning_given) {
        xattr_warning_given = true;
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Cannot restore extended attributes on this system");
        ret = std::min(ret, AR_WARN);
    }
    if (a->pending & WORK_FFLAGS) {
        uint32_t set = 0;
        uint32_t clear = 0;
        archive_entry_fflags(e, &set, &clear);
        if (set != 0 || clear != 0)
            ret = std::min(ret, apply_attributes(output_name(a), set, clear));
    }
    if ((a->pending & WORK_TIMES) &&
        (archive_entry_atime_is_set(e) || archive_entry_birthtime_is_set(e) || archive_entry_mtime_is_set(e))) {
        // A time that is not set becomes the writer's start time with 0 nanoseconds, so one known
        // time is enough to set all three.
        auto seconds = [a](bool set, int64_t value) { return set ? value : a->start_time; };
        auto nanos = [](bool set, long value) { return set ? static_cast<int32_t>(value) : 0; };
        bool at = archive_entry_atime_is_set(e);
        bool bt = archive_entry_birthtime_is_set(e);
        bool mt = archive_entry_mtime_is_set(e);
        ret = std::min(ret, apply_times(a, a->fh, a->mode, output_name(a), seconds(at, archive_entry_atime(e)),
                                        nanos(at, archive_entry_atime_nsec(e)), seconds(bt, archive_entry_birthtime(e)),
                                        nanos(bt, archive_entry_birthtime_nsec(e)), seconds(mt, archive_entry_mtime(e)),
                                        nanos(mt, archive_entry_mtime_nsec(e))));
    }
    // Closed only now because apply_times uses the handle, yet before the rename, which an open
    // handle can block.
    close_output(a);
    if (a->tmpname.length > 0)
        ret = std::min(ret, commit_safe_write(a));
    end_entry(a);
    return ret;
}

int close_writer(archive_handle *handle)
{
    disk_writer *a = writer_of(handle);
    if (archive_check_handle(a, AR_MAGIC_WRITE_DISK, entry_states, "archive_write_disk_close") != AR_OK)
        return AR_FATAL;
    int ret = finish_entry(a);
    // Runs even if finishing the last entry failed. The returned status is that of the last entry
    // alone.
    apply_fixups(a);
    return ret;
}

void call_cleanups(disk_writer *a)
{
    // A cleanup function is called only if it also has data. The pointers are cleared afterwards,
    // so a second call does nothing.
    if (a->cleanup_gid != nullptr && a->lookup_gid_data != nullptr)
        a->cleanup_gid(a->lookup_gid_data);
    if (a->cleanup_uid != nullptr && a->lookup_uid_data != nullptr)
        a->cleanup_uid(a->lookup_uid_data);
    a->lookup_gid = a->lookup_uid = nullptr;
    a->cleanup_gid = a->cleanup_uid = nullptr;
    a->lookup_gid_data = a->lookup_uid_data = nullptr;
}

int free_writer(archive_handle *handle)
{
    disk_writer *a = writer_of(handle);
    if (archive_check_handle(a, AR_MAGIC_WRITE_DISK, AR_STATE_ANY_OR_FATAL, "archive_write_disk_free") != AR_OK)
        return AR_FATAL;
    int ret = AR_OK;
    // A writer freed without being closed is closed here, so its last entry is finished and its
    // fix-ups are applied.
    if (a->state & entry_states)
        ret = close_writer(a);
    if (a->state != AR_STATE_FATAL)
        call_cleanups(a);
    close_output(a);
    remove_temporary(a);
    // Releases the fix-ups that are still listed without applying them. The next pointer is read
    // before its node is freed.
    while (a->fixup_list != nullptr) {
        fixup_entry *next = a->fixup_list->next;
        free_fixup(a->fixup_list);
        a->fixup_list = next;
    }
    archive_entry_free(a->entry);
    archive_entry_free(a->spare_entry);
    archive_string_free(&a->name);
    archive_string_free(&a->tmpname);
    archive_string_free(&a->path_safe);
    archive_string_free(&a->error_string);
    archive_handle_free_common(a);
    a->magic = 0;
    delete a;
    return ret;
}

int64_t filter_bytes(archive_handle *handle, int n)
{
    // Both 0 and -1 select the only counter there is. It counts bytes handed to WriteFile
    // successfully, not zeros that were skipped.
    return n == 0 || n == -1 ? writer_of(handle)->total_bytes_written : -1;
}

// The entries are positional and must follow the member order of handle_ops; nullptr marks
// operations this handle does not provide.
const handle_ops disk_writer_ops = {
    close_writer, free_writer, write_header, finish_entry, write_data, write_data_block, nullptr, nullptr,
    nullptr,      nullptr,     filter_bytes, nullptr,      nullptr,
};

int set_lookup(archive_handle *handle, const char *function, void *data, archive_id_lookup lookup,
               archive_lookup_cleanup cleanup, bool group)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE_DISK, AR_STATE_ANY, function) != AR_OK)
        return AR_FATAL;
    disk_writer *a = writer_of(handle);
    archive_id_lookup &slot_lookup = group ? a->lookup_gid : a->lookup_uid;
    archive_lookup_cleanup &slot_cleanup = group ? a->cleanup_gid : a->cleanup_uid;
    void *&slot_data = group ? a->lookup_gid_data : a->lookup_uid_data;
    // The old data is released with its own cleanup function before both are overwritten.
    if (slot_cleanup != nullptr && slot_data != nullptr)
        slot_cleanup(slot_data);
    slot_data = data;
    slot_lookup = lookup;
    slot_cleanup = cleanup;
    return AR_OK;
}

int64_t looked_up_id(archive_handle *handle, const char *function, const char *name, int64_t id, bool group)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE_DISK, AR_STATE_ANY, function) != AR_OK)
        return AR_FATAL;
    disk_writer *a = writer_of(handle);
    archive_id_lookup lookup = group ? a->lookup_gid : a->lookup_uid;
    // Without a registered lookup the numeric id from the entry is used unchanged and the name is
    // ignored.
    return lookup != nullptr ? lookup(group ? a->lookup_gid_data : a->lookup_uid_data, name, id) : id;
}

}  // namespace

archive_handle *archive_write_disk_create(void)
{
    auto *a = new (std::nothrow) disk_writer;
    if (a == nullptr)
        return nullptr;
    a->magic = AR_MAGIC_WRITE_DISK;
    a->state = AR_STATE_HEADER;
    a->vtable = &disk_writer_ops;
    a->start_time = static_cast<int64_t>(std::time(nullptr));
    a->user_umask = read_umask();
    // Reserves the buffer up front, so that path_safe.s is a valid, empty string before the first
    // entry is checked.
    if (archive_wstring_ensure(&a->path_safe, 512 / sizeof(wchar16)) == nullptr) {
        delete a;
        return nullptr;
    }
    a->path_safe.s[0] = 0;
    return a;
}

int archive_write_disk_set_flags(archive_handle *handle, int flags)
{
    // Replaces the whole set of flags. EXTRACT_SPARSE is read on every write, so a change takes
    // effect even in the middle of an entry.
    writer_of(handle)->flags = static_cast<uint32_t>(flags);
    return AR_OK;
}

void disk_writer_data_incomplete(archive_handle *writer)
{
    // Null and other kinds of handle are ignored. The mark lasts until the next header, so it must
    // be set before the entry is finished; finish_entry then leaves the file unpadded and gives up
    // a safe write.
    if (writer != nullptr && writer->magic == AR_MAGIC_WRITE_DISK)
        writer_of(writer)->data_incomplete = true;
}

bool disk_writer_may_skip(archive_handle *writer)
{
    return writer != nullptr && writer->magic == AR_MAGIC_WRITE_DISK &&
           (writer_of(writer)->flags & (EXTRACT_NO_OVERWRITE | EXTRACT_NO_OVERWRITE_NEWER)) != 0;
}

int archive_write_disk_set_skip_file(archive_handle *handle, int64_t volume_serial, int64_t file_index)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE_DISK, AR_STATE_ANY, "archive_write_disk_set_skip_file") != AR_OK)
        return AR_FATAL;
    disk_writer *a = writer_of(handle);
    a->skip_file_set = true;
    // The signed arguments are converted to unsigned with their bits unchanged, so identities
    // above INT64_MAX survive as negative numbers.
    a->skip_file = file_identity{static_cast<uint64_t>(volume_serial), static_cast<uint64_t>(file_index)};
    return AR_OK;
}

int archive_write_disk_set_group_lookup(archive_handle *handle, void *data, archive_id_lookup lookup,
                                        archive_lookup_cleanup cleanup)
{
    return set_lookup(handle, "archive_write_disk_set_group_lookup", data, lookup, cleanup, true);
}

int archive_write_disk_set_user_lookup(archive_handle *handle, void *data, archive_id_lookup lookup,
                                       archive_lookup_cleanup cleanup)
{
    return set_lookup(handle, "archive_write_disk_set_user_lookup", data, lookup, cleanup, false);
}

int64_t archive_write_disk_uid(archive_handle *handle, const char *name, int64_t id)
{
    return looked_up_id(handle, "archive_write_disk_uid", name, id, false);
}

int64_t archive_write_disk_gid(archive_handle *handle, const char *name, int64_t id)
{
    return looked_up_id(handle, "archive_write_disk_gid", name, id, true);
}
