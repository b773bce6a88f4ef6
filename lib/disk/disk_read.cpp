// The disk reader handle: its operations, and the making of one entry per
// object the walk reaches (symbolic-link mode, volume rule, selection,
// Windows file information into the entry, the data handle, sparse ranges).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/charset.h"
#include "core/entry.h"
#include "disk/disk_read.h"
#include "tessarolin/match.h"

namespace {

// Sharing everything lets other programs go on reading, writing, renaming or deleting a file while
// it is open here.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr uint32_t attribute_flag_mask =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr size_t max_volumes = 1000000;

// The cast verifies nothing, so entry points run check on the magic before they use the result.
disk_reader *as_disk(archive_handle *handle)
{
    return static_cast<disk_reader *>(handle);
}

int check(archive_handle *handle, uint32_t states, const char *name)
{
    return archive_check_handle(handle, AR_MAGIC_READ_DISK, states, name);
}

HANDLE open_object(const wchar16 *name, DWORD access, DWORD share, DWORD flags)
{
    CREATEFILE2_EXTENDED_PARAMETERS params{};
    params.dwSize = sizeof params;
    params.dwFileFlags = flags;
    return CreateFile2(name, access, share, OPEN_EXISTING, &params);
}

// The information of `name` (following a final link or not); false with errno.
bool information_of(const wchar16 *name, DWORD flags, BY_HANDLE_FILE_INFORMATION *info)
{
    // Access 0 suffices for reading attributes, and FILE_FLAG_BACKUP_SEMANTICS is what allows a
    // directory to be opened at all.
    HANDLE h = open_object(name, 0, share_all, FILE_FLAG_BACKUP_SEMANTICS | flags);
    bool ok = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, info);
    if (!ok)
        win_map_error(GetLastError());
    if (h != INVALID_HANDLE_VALUE) {
        // describe_object reports errno, so the mapped value is kept across the close.
        int saved = errno;
        CloseHandle(h);
        errno = saved;
    }
    return ok;
}

bool find_data_is_symlink(const WIN32_FIND_DATAW *fd)
{
    // dwReserved0 holds a reparse tag only when the reparse attribute is set, so the attribute is
    // tested first. Junctions carry another tag and do not count as symbolic links here.
    return (fd->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && fd->dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

wchar16 fold(wchar16 c)
{
    // Folds ASCII letters only, so the result does not depend on a locale.
    return c >= u'A' && c <= u'Z' ? static_cast<wchar16>(c - u'A' + u'a') : c;
}

// Names ending in ".bat", ".cmd" or ".exe" (any case) are programs.
bool is_program_name(const wchar16 *name, size_t length)
{
    // Checking the length first keeps the index in range; for "a.exe" the dot is at 5 - 4 = 1.
    if (length < 4 || name[length - 4] != u'.')
        return false;
    const wchar16 *dot = name + length - 4;
    static const wchar16 *const kinds[] = {W16("bat"), W16("cmd"), W16("exe")};
    for (const wchar16 *kind : kinds)
        if (fold(dot[1]) == kind[0] && fold(dot[2]) == kind[1] && fold(dot[3]) == kind[2])
            return true;
    return false;
}

void set_time(archive_entry *entry, void (*setter)(archive_entry *, int64_t, int32_t), const FILETIME &ft)
{
    unix_time t = filetime_to_unix(filetime_count(ft));
    setter(entry, t.seconds, t.nanoseconds);
}

// The target of a symbolic link and its kind into the entry; any failure
// leaves the entry without a target.
void read_link_target(const wchar16 *full_path, archive_entry *entry)
{
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself; without it the target would be opened
    // and there would be no link data to read.
    HANDLE h = open_object(full_path, 0, share_all, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE)
        return;
    BY_HANDLE_FILE_INFORMATION info;
    std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    unsigned char *data = buffer.data();
    DWORD got = 0;
    bool ok = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
              DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, static_cast<DWORD>(buffer.size()), &got,
                              nullptr);
    CloseHandle(h);
    // The name offset counts from PathBuffer, so anything shorter than this header holds no name,
    // and the subtraction from got below cannot wrap.
    constexpr size_t names_at = offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer.PathBuffer);
    if (!ok || got < names_at || got > buffer.size())
        return;
    const auto *reparse = reinterpret_cast<const REPARSE_DATA_BUFFER *>(data);
    if (reparse->ReparseTag != IO_REPARSE_TAG_SYMLINK)
        return;
    // Both fields count bytes, while names are UTF-16 units: 8 bytes are 4 units, and an odd
    // number is refused.
    size_t offset = reparse->SymbolicLinkReparseBuffer.SubstituteNameOffset;
    size_t bytes = reparse->SymbolicLinkReparseBuffer.SubstituteNameLength;
    // The name must lie within what was returned.
    if (offset % 2 != 0 || bytes % 2 != 0 || offset + bytes > got - names_at)
        return;
    archive_wstring target;
    const unsigned char *start = data + names_at + offset;
    for (size_t i = 0; i < bytes / 2; ++i) {
        wchar16 c;
        std::memcpy(&c, start + 2 * i, 2);
        archive_strappend_char(&target, c);
    }
    if (target.length == 0)
        return;
    if (target.length >= 4 && wcs16ncmp(target.s, W16("\\??\\"), 4) == 0) {
        target.s[1] = u'\\';  // the \\?\ long form
    } else {
        for (size_t i = 0; i < target.length; ++i)
            if (target.s[i] == u'\\')
                target.s[i] = u'/';
    }
    archive_entry_copy_symlink_w(entry, target.s);
    archive_entry_set_symlink_type(entry, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? AE_SYMLINK_TYPE_DIRECTORY
                                                                                              : AE_SYMLINK_TYPE_FILE);
    archive_string_free(&target);
}

// Fills the entry from the record that choose_information picked. When a link is followed, that
// record describes the target and normally has no reparse attribute, so the entry comes out as a
// plain file or directory; otherwise the link itself is stored, with its target.
void entry_from_file_info(walk_tree *t, archive_entry *entry, const BY_HANDLE_FILE_INFORMATION &info)
{
    set_time(entry, archive_entry_set_atime, info.ftLastAccessTime);
    set_time(entry, archive_entry_set_mtime, info.ftLastWriteTime);
    set_time(entry, archive_entry_set_birthtime, info.ftCreationTime);
    // The record carries no change time, so the creation time serves for ctime as well.
    set_time(entry, archive_entry_set_ctime, info.ftCreationTime);
    archive_entry_set_dev(entry, info.dwVolumeSerialNumber);
    archive_entry_set_ino(entry, static_cast<int64_t>(file_index_of(info)));
    bool symlink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && t->find_data_valid != nullptr &&
                   t->find_data_valid->dwReserved0 == IO_REPARSE_TAG_SYMLINK;
    bool directory = !symlink && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    archive_entry_set_nlink(entry, info.nNumberOfLinks + (directory ? 1 : 0));
    // The halves are joined as unsigned values: high 1 and low 0 give 4294967296.
    archive_entry_set_size(entry, static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                                       info.nFileSizeLow));
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    archive_entry_set_rdev(entry, 0);
    // The record has no permission bits, so the mode is built: 0444 when read-only, else 0666,
    // with 0111 added for directories and program names. A writable directory thus gets 0777, a
    // read-only one 0555.
    uint32_t mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (symlink) {
        mode |= AE_IFLNK;
        archive_entry_set_size(entry, 0);
        read_link_target(t->full_path.s, entry);
    } else if (directory) {
        mode |= AE_IFDIR | 0111;
    } else {
        mode |= AE_IFREG;
        if (is_program_name(t->path.s + t->basename, t->path.length - t->basename))
            mode |= 0111;
    }
    archive_entry_set_mode(entry, mode);
}

// Makes the volume with this serial the current one (learning its sector
// size on first sight). AR_OK, or AR_FATAL with the error set.
int find_volume(disk_reader *a, uint64_t serial)
{
    walk_tree *t = a->tree;
    // Neighbouring objects usually share a volume, so this skips the table search. A negative id
    // means that no volume is current yet.
    if (t->current_volume_id >= 0 && t->current_volume.serial == serial)
        return AR_OK;
    for (size_t i = 0; i < t->volume_count; ++i) {
        if (t->volumes[i].serial == serial) {
            t->current_volume = t->volumes[i];
            t->current_volume_id = static_cast<int32_t>(i);
            return AR_OK;
        }
    }
    if (t->volume_count >= max_volumes) {
        archive_set_error(a, ENOMEM, "Too many filesystems");
        return AR_FATAL;
    }
    if (t->volume_count == t->volume_capacity) {
        // Capacity runs 0, 2, 6, 14; the added 2 is what gets growth started from 0.
        size_t capacity = t->volume_capacity * 2 + 2;
        void *grown = std::realloc(t->volumes, capacity * sizeof(volume_info));
        if (grown == nullptr) {
            archive_set_error(a, ENOMEM, "Can't allocate tar data");
            return AR_FATAL;
        }
        t->volumes = static_cast<volume_info *>(grown);
        t->volume_capacity = capacity;
    }
    volume_info v;
    v.serial = serial;
    WCHAR root[256];
    if (!GetVolumePathNameW(t->full_path.s, root, 256)) {
        archive_set_error(a, AR_ERRNO_MISC, "GetVolumePathName failed: %d", static_cast<int32_t>(GetLastError()));
        return AR_FATAL;
    }
    UINT type = GetDriveTypeW(root);
    // 1 is a network drive, -1 a type that could not be determined, 0 any other drive.
    v.remote = type == DRIVE_REMOTE ? 1 : (type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR) ? -1 : 0;
    DWORD sectors_per_cluster, bytes_per_sector, free_clusters, total_clusters;
    if (!GetDiskFreeSpaceW(root, &sectors_per_cluster, &bytes_per_sector, &free_clusters, &total_clusters)) {
        archive_set_error(a, AR_ERRNO_MISC, "GetDiskFreeSpace failed: %d", static_cast<int32_t>(GetLastError()));
        return AR_FATAL;
    }
    // A reported size of 0 is replaced, so that no volume is recorded with a sector size of 0.
    v.bytes_per_sector = bytes_per_sector > 0 ? bytes_per_sector : 512;
    // The count rises only here, after the queries succeeded, so a failure never leaves a
    // half-filled volume in the table.
    t->volumes[t->volume_count] = v;
    t->current_volume = v;
    t->current_volume_id = static_cast<int32_t>(t->volume_count++);
    return AR_OK;
}

// An exclusion verdict of the match handle: negative is an error, positive
// excludes (the callback hears of it).
int apply_match(disk_reader *a, archive_entry *entry, int verdict)
{
    if (verdict < 0) {
        // The caller sees only the reader's handle, so the match handle's error is copied over.
        archive_set_error(a, archive_errno(a->matching), "%s", archive_error_string(a->matching));
        return verdict;
    }
    if (verdict > 0) {
        if (a->excluded_cb != nullptr)
            a->excluded_cb(a, a->excluded_cb_data, entry);
        // AR_RETRY makes next_header_into go on to the next object without reporting this one.
        return AR_RETRY;
    }
    return AR_OK;
}

// Chooses the record for the current object by the symbolic-link mode and
// decides whether it may be entered.
const BY_HANDLE_FILE_INFORMATION *choose_information(disk_reader *a)
{
    walk_tree *t = a->tree;
    const WIN32_FIND_DATAW *fd = t->find_data_valid;
    bool is_dir = fd != nullptr && (fd->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    char mode = t->symlink_mode;
    // In mode H the current object is treated as L. Without a wildcard, P takes over for the rest
    // of the walk straight away; with one, next_disk_entry does the switching, so that each
    // top-level match is followed.
    if (mode == 'H') {
        if (!t->wildcard)
            t->symlink_mode = 'P';  // only the starting object is followed
        mode = 'L';
    }
    if (mode == 'L') {
        // The target is looked up only when st is not filled yet, as open_plain_file may have done
        // it.
        if (!(t->flags & WALK_STAT_VALID) && information_of(t->full_path.s, 0, &t->st))
            t->flags |= WALK_STAT_VALID;
        if ((t->flags & WALK_STAT_VALID) && !walk_encloses(t, file_identity_of(t->st))) {
            t->descend = is_dir;
            a->follow_symlinks = 1;
            return &t->st;
        }
        // The link leads to an enclosing directory, or cannot be followed.
    }
    // A symbolic link is reported as itself and not entered. A junction passes this test as a
    // directory; archive_read_disk_descend is where loops through it are caught.
    t->descend = is_dir && !(fd != nullptr && find_data_is_symlink(fd));
    a->follow_symlinks = 0;
    return &t->lst;
}

HANDLE open_for_data(const walk_tree *t)
{
    // Unbuffered and sequential-scan access are alternatives: one bypasses the system cache, the
    // other tunes its read-ahead.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (t->direct_io ? FILE_FLAG_NO_BUFFERING : FILE_FLAG_SEQUENTIAL_SCAN) |
                  (t->async_io ? FILE_FLAG_OVERLAPPED : 0);
    return open_object(t->full_path.s, GENERIC_READ, share_all, flags);
}

int open_entry_data(disk_reader *a)
{
    walk_tree *t = a->tree;
    // Reached when open_plain_file did not supply a handle, for example for a file behind a
    // followed link. Failure is AR_FAILED, so only this object is lost.
    t->entry_fh = open_for_data(t);
    if (t->entry_fh == INVALID_HANDLE_VALUE) {
        win_map_error(GetLastError());
        archive_set_error(a, errno, "Couldn't open %ls", t->path.s);
        return AR_FAILED;
    }
    return AR_OK;
}

// A plain file with data (by its find data) is opened for reading at once:
// its information comes from that handle, which then serves the data reads,
// so the identity recorded is that of the file read and one open does for
// both. Without a link to follow, both information records are the same.
// Any failure leaves it to the separate lookup, which reports it.
void open_plain_file(walk_tree *t)
{
    // Opening a link here would follow it before choose_information has decided on that; an empty
    // file is left out because it has nothing to read.
    const WIN32_FIND_DATAW *fd = t->find_data_valid;
    if (fd == nullptr || (fd->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        (fd->nFileSizeHigh == 0 && fd->nFileSizeLow == 0))
        return;
    HANDLE h = open_for_data(t);
    if (h == INVALID_HANDLE_VALUE)
        return;
    // On this path lst may already hold data, but WALK_LSTAT_VALID is still unset, so it is looked
    // up afresh.
    if (!GetFileInformationByHandle(h, &t->lst) || (t->lst.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(h);
        return;
    }
    // With both records valid, mode L needs no second open.
    t->st = t->lst;
    t->flags |= WALK_LSTAT_VALID | WALK_STAT_VALID;
    t->entry_fh = h;
}

// Closes a data handle that open_plain_file opened for an object that is
// not read after all; nothing was read, so no times are put back.
void drop_unread_data(walk_tree *t)
{
    if (t->entry_fh != INVALID_HANDLE_VALUE) {
        CloseHandle(t->entry_fh);
        t->entry_fh = INVALID_HANDLE_VALUE;
    }
}

// Fills the entry of the current object from the information record it
// chooses; AR_OK when the object is to be reported.
int describe_object(disk_reader *a, archive_entry *entry, const BY_HANDLE_FILE_INFORMATION **chosen)
{
    walk_tree *t = a->tree;
    if (!(t->flags & WALK_LSTAT_VALID))
        open_plain_file(t);
    if (!(t->flags & WALK_LSTAT_VALID)) {
        // Only a symbolic link is opened as itself. A junction is followed, so lst then carries
        // the identity of the directory it leads to, which is what the loop check compares.
        DWORD flags = t->find_data_valid && find_data_is_symlink(t->find_data_valid) ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
        if (!information_of(t->full_path.s, flags, &t->lst)) {
            t->tree_errno = errno;
            archive_set_error(a, t->tree_errno, "%ls: Cannot stat", t->path.s);
            return AR_FAILED;
        }
        t->flags |= WALK_LSTAT_VALID;
    }
    multi_form_set_wcs_counted(&entry->pathname, t->path.s, t->path.length);
    // Deciding about descending comes before the selection, so that the
    // excluded-entry callback can still enter an excluded directory.
    const BY_HANDLE_FILE_INFORMATION *info = choose_information(a);
    *chosen = info;
    if (find_volume(a, info->dwVolumeSerialNumber) != AR_OK)
        return AR_FATAL;
    // The first object described while no initial volume is set fixes the volume that
    // READDISK_NO_TRAVERSE_MOUNTS confines the walk to.
    if (t->initial_volume_id < 0)
        t->initial_volume_id = t->current_volume_id;
    if ((a->flags & READDISK_NO_TRAVERSE_MOUNTS) && t->current_volume_id != t->initial_volume_id) {
        // An object on another volume, such as a mount point, is neither reported nor entered.
        t->descend = false;
        return AR_RETRY;
    }
    entry_from_file_info(t, entry, *info);
    // The times are noted before any data is read, since reading may change the access time.
    t->restore_time.last_write = info->ftLastWriteTime;
    t->restore_time.last_access = info->ftLastAccessTime;
    t->restore_time.filetype = archive_entry_filetype(entry);

    if (a->matching != nullptr) {
        // Path, time and owner rules run in turn, and the first verdict other than AR_OK ends the
        // checks, so the excluded-entry callback hears of an object once at most.
        int r = apply_match(a, entry, archive_match_path_excluded(a->matching, entry));
        if (r == AR_OK)
            r = apply_match(a, entry, archive_match_time_excluded_ae(a->matching, entry));
        if (r == AR_OK)
            r = apply_match(a, entry, archive_match_id_excluded_ae(a->matching, entry));
        if (r != AR_OK)
            return r;
    }
    if (const char *name = archive_read_disk_uname(a, archive_entry_uid(entry)))
        archive_entry_copy_uname(entry, name);
    if (const char *name = archive_read_disk_gname(a, archive_entry_gid(entry)))
        archive_entry_copy_gname(entry, name);
    // Only read-only, hidden and system are passed on as flags; an object with none of them gets
    // no flags at all.
    if (!(a->flags & READDISK_NO_FFLAGS) && (info->dwFileAttributes & attribute_flag_mask))
        archive_entry_set_fflags(entry, info->dwFileAttributes & attribute_flag_mask, 0);
    // A filter answer of 0 drops the object. It runs after names and flags are set, so it can
    // judge them.
    if (a->metadata_filter != nullptr && a->metadata_filter(a, a->metadata_filter_data, entry) == 0)
        return AR_RETRY;
    multi_form_set_wcs_counted(&entry->sourcepath, t->full_path.s, t->full_path.length);
    return AR_OK;
}

int visit_object(disk_reader *a, archive_entry *entry)
{
    walk_tree *t = a->tree;
    const BY_HANDLE_FILE_INFORMATION *info = nullptr;
    int r = describe_object(a, entry, &info);
    // A handle opened early must not outlive an object that is excluded, failed or without data.
    if (r != AR_OK || archive_entry_filetype(entry) != AE_IFREG || archive_entry_size(entry) <= 0) {
        drop_unread_data(t);
        return r;
    }
    if (t->entry_fh == INVALID_HANDLE_VALUE)
        r = open_entry_data(a);
    // info is set by now, because describe_object fills it before it can return AR_OK.
    if (r == AR_OK && !(a->flags & READDISK_NO_SPARSE) && archive_entry_hardlink_w(entry) == nullptr &&
        (info->dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE))
        r = query_allocated_ranges(a, entry, t->entry_fh);
    return r;
}

int next_disk_entry(disk_reader *a, archive_entry *entry)
{
    walk_tree *t = a->tree;
    // Permission to descend belongs to one object only and lapses with the next step.
    t->descend = false;
    for (;;) {
        switch (walk_next(t)) {
        case VISIT_DONE:
            return AR_EOF;
        case VISIT_POSTDESCENT:
            // Below a wildcard match, links are no longer followed; coming back to depth 0
            // restores H for the next match.
            if (t->wildcard && t->depth == 1 && t->symlink_mode == 'H') {
                t->symlink_mode = 'P';
                a->follow_symlinks = 0;
            }
            continue;
        case VISIT_POSTASCENT:
            if (t->wildcard && t->depth == 0 && t->initial_symlink_mode == 'H') {
                t->symlink_mode = 'H';
                a->follow_symlinks = 1;
            }
            continue;
        // An unreadable directory costs one AR_FAILED result and the walk can go on; the fatal
        // case below ends it for good.
        case VISIT_ERROR_DIR:
            archive_set_error(a, t->tree_errno, "%ls: Couldn't visit directory", t->path.s);
            return AR_FAILED;
        case VISIT_ERROR_FATAL:
            archive_set_error(a, t->tree_errno, "%ls: Unable to continue traversing directory tree", t->path.s);
            a->state = AR_STATE_FATAL;
            return AR_FATAL;
        default:
            return visit_object(a, entry);
        }
    }
}

void begin_entry_data(walk_tree *t, archive_entry *entry)
{
    t->entry_total = 0;
    t->entry_size = archive_entry_size(entry);
    bool regular = archive_entry_filetype(entry) == AE_IFREG;
    // Only regular files have data. For the rest, entry_eof is true at once and next_header_into
    // plans no reads.
    t->entry_remaining_bytes = regular ? t->entry_size : 0;
    t->entry_eof = t->entry_remaining_bytes <= 0;
    t->ol_remaining_bytes = t->entry_remaining_bytes;
    t->ol_total = 0;
    t->idx_doing = t->idx_done = t->num_doing = t->num_done = 0;
}

int next_header_into(disk_reader *a, archive_entry *entry)
{
    walk_tree *t = a->tree;
    // The previous entry may not have been read to its end, so its data is closed before the walk
    // moves on.
    close_entry_data(t);
    t->entry_eof = true;
    t->entry_remaining_bytes = 0;
    for (;;) {
        // Cleared on every pass, because a skipped object may have filled fields already.
        archive_entry_clear_keeping_handle(entry);
        int r = next_disk_entry(a, entry);
        if (r == AR_RETRY) {
            close_entry_data(t);
            continue;
        }
        if (r == AR_OK || r == AR_WARN) {
            begin_entry_data(t, entry);
            if (!t->entry_eof) {
                int planned = plan_reads(a, entry);
                if (planned != AR_OK)
                    return planned;
            }
            // Entries without data get this state too; entry_eof tells them apart.
            a->state = AR_STATE_DATA;
        } else if (r == AR_EOF) {
            a->state = AR_STATE_EOF;
        } else if (r == AR_FATAL) {
            close_entry_data(t);
            a->state = AR_STATE_FATAL;
        } else {
            // A failed object is skipped; the walk goes on with the next call.
            close_entry_data(t);
        }
        // After AR_FAILED the state is unchanged, so the next call is still accepted.
        return r;
    }
}

// The entry handed out is owned by the handle: the next call clears and refills it, and disk_free
// releases it.
int disk_next_header(archive_handle *handle, archive_entry **entry)
{
    disk_reader *a = as_disk(handle);
    if (check(handle, AR_STATE_HEADER | AR_STATE_DATA, "archive_read_next_header2") != AR_OK)
        return AR_FATAL;
    *entry = a->entry;
    return next_header_into(a, a->entry);
}

int disk_next_header2(archive_handle *handle, archive_entry *entry)
{
    if (check(handle, AR_STATE_HEADER | AR_STATE_DATA, "archive_read_next_header2") != AR_OK)
        return AR_FATAL;
    return next_header_into(as_disk(handle), entry);
}

int disk_close(archive_handle *handle)
{
    if (check(handle, AR_STATE_ANY_OR_FATAL, "archive_read_close") != AR_OK)
        return AR_FATAL;
    disk_reader *a = as_disk(handle);
    // A fatal handle stays fatal. The tree is kept after closing, so that archive_read_disk_open
    // can use it again.
    if (a->state != AR_STATE_FATAL)
        a->state = AR_STATE_CLOSED;
    if (a->tree != nullptr) {
        close_entry_data(a->tree);
        walk_close(a->tree);
    }
    return AR_OK;
}

int disk_free(archive_handle *handle)
{
    if (handle == nullptr)
        return AR_OK;
    if (check(handle, AR_STATE_ANY_OR_FATAL, "archive_read_free") != AR_OK)
        return AR_FATAL;
    disk_reader *a = as_disk(handle);
    // A fatal handle passes here too, which closes its open files before the tree goes.
    if (a->state != AR_STATE_CLOSED)
        disk_close(handle);
    walk_free(a->tree);
    if (a->cleanup_gname != nullptr && a->lookup_gname_data != nullptr)
        a->cleanup_gname(a->lookup_gname_data);
    if (a->cleanup_uname != nullptr && a->lookup_uname_data != nullptr)
        a->cleanup_uname(a->lookup_uname_data);
    archive_entry_free(a->entry);
    archive_string_free(&a->error_string);
    archive_handle_free_common(a);
    a->magic = 0;
    delete a;
    return AR_OK;
}

// Positions must match handle_ops: the first gap of four is the writing operations, the last four
// the filter queries, which this reader has not got.
const handle_ops disk_reader_ops = {
    disk_close,         disk_free, nullptr, nullptr, nullptr, nullptr, disk_next_header, disk_next_header2,
    disk_read_data_block, nullptr, nullptr,   nullptr, nullptr,
};

// "NAME=Enabled" or "NAME=Disabled" on standard error for a variable that is
// set; the answer when it is not.
bool environment_switch(const char *name, bool unset_answer)
{
    const char *value = std::getenv(name);
    if (value == nullptr)
        return unset_answer;
    // Only the first character counts: "0" disables, while "1", "no" and an empty value enable.
    bool enabled = value[0] != '0';
    std::fprintf(stderr, "%s=%s\n", name, enabled ? "Enabled" : "Disabled");
    return enabled;
}

int set_symlink_mode(archive_handle *handle, char mode, const char *name)
{
    if (check(handle, AR_STATE_ANY, name) != AR_OK)
        return AR_FATAL;
    disk_reader *a = as_disk(handle);
    a->symlink_mode = mode;
    a->follow_symlinks = mode == 'P' ? 0 : 1;
    // An open walk switches at once; otherwise archive_read_disk_open copies the mode when it
    // makes the tree.
    if (a->tree != nullptr) {
        a->tree->initial_symlink_mode = mode;
        a->tree->symlink_mode = mode;
    }
    return AR_OK;
}

}  // namespace

archive_handle *archive_read_disk_create(void)
{
    auto *a = new (std::nothrow) disk_reader;
    if (a == nullptr)
        return nullptr;
    a->magic = AR_MAGIC_READ_DISK;
    a->state = AR_STATE_NEW;
    a->vtable = &disk_reader_ops;
    a->entry = archive_entry_new(a);
    if (a->entry == nullptr) {
        delete a;
        return nullptr;
    }
    return a;
}

int archive_read_disk_open(archive_handle *handle, const char *path)
{
    if (check(handle, AR_STATE_NEW | AR_STATE_CLOSED, "archive_read_disk_open") != AR_OK)
        return AR_FATAL;
    disk_reader *a = as_disk(handle);
    archive_clear_error(a);
    archive_wstring wide;
    // Cleared so that ENOMEM below can only come from this conversion and not from an earlier
    // failure.
    errno = 0;
    if (path == nullptr || wide_append_from_codepage(&wide, path, std::strlen(path), nullptr) != 0 ||
        wide.s == nullptr) {
        if (errno == ENOMEM)
            archive_set_error(a, ENOMEM, "Can't allocate memory");
        else
            archive_set_error(a, AR_ERRNO_MISC, "Can't convert a path to a wchar_t string");
        archive_string_free(&wide);
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    if (a->tree == nullptr) {
        // The tree is made once and reused when a closed handle is opened again.
        a->tree = new (std::nothrow) walk_tree;
        if (a->tree == nullptr) {
            archive_string_free(&wide);
            archive_set_error(a, ENOMEM, "Can't allocate directory traversal data");
            a->state = AR_STATE_FATAL;
            return AR_FATAL;
        }
        a->tree->initial_symlink_mode = a->symlink_mode != 0 ? a->symlink_mode : 'P';
    }
    walk_tree *t = a->tree;
    int r = walk_reset(t, wide.s, (a->flags & READDISK_RESTORE_ATIME) != 0);
    archive_string_free(&wide);
    if (r != AR_OK) {
        archive_set_error(a, errno, "%s: Couldn't visit directory", path);
        // The state is left as it was, so another path can be tried on the same handle.
        return AR_FAILED;
    }
    t->direct_io = environment_switch("TESSAROLIN_DIRECT_IO", false);
    t->async_io = environment_switch("TESSAROLIN_ASYNC_IO", true);
    a->state = AR_STATE_HEADER;
    return AR_OK;
}

int archive_read_disk_descend(archive_handle *handle)
{
    if (check(handle, AR_STATE_HEADER | AR_STATE_DATA, "archive_read_disk_descend") != AR_OK)
        return AR_FATAL;
    // The states accepted above come only after a successful open, so the tree exists.
    walk_tree *t = as_disk(handle)->tree;
    if (t->visit_type == VISIT_REGULAR && t->descend && t->find_data_valid != nullptr) {
        // A directory that encloses the listing is never entered again: links
        // and junctions that point up the tree would make the walk endless.
        bool link = find_data_is_symlink(t->find_data_valid);
        // A followed link is identified by its target in st, a real directory or junction by lst;
        // the matching record must be valid before the identity is compared.
        bool followed = link && (t->flags & WALK_STAT_VALID) && as_disk(handle)->follow_symlinks;
        if (!link && (t->flags & WALK_LSTAT_VALID)) {
            file_identity id = file_identity_of(t->lst);
            if (!walk_encloses(t, id))
                walk_push(t, id, WALK_IS_DIR);
        } else if (followed && (t->find_data_valid->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            file_identity id = file_identity_of(t->st);
            if (!walk_encloses(t, id))
                walk_push(t, id, WALK_IS_DIR_LINK);
        }
    }
    // Cleared so that a second call for the same object pushes nothing. AR_OK is returned even
    // when nothing was entered.
    t->descend = false;
    return AR_OK;
}

int archive_read_disk_can_descend(archive_handle *handle)
{
    if (check(handle, AR_STATE_HEADER | AR_STATE_DATA, "archive_read_disk_can_descend") != AR_OK)
        return AR_FATAL;
    walk_tree *t = as_disk(handle)->tree;
    // Says whether the object may be entered, without the loop check, so 1 does not promise that
    // archive_read_disk_descend pushes a directory.
    return t->visit_type == VISIT_REGULAR && t->descend ? 1 : 0;
}

int archive_read_disk_set_symlink_physical(archive_handle *handle)
{
    return set_symlink_mode(handle, 'P', "archive_read_disk_set_symlink_physical");
}

int archive_read_disk_set_symlink_logical(archive_handle *handle)
{
    return set_symlink_mode(handle, 'L', "archive_read_disk_set_symlink_logical");
}

int archive_read_disk_set_symlink_hybrid(archive_handle *handle)
{
    return set_symlink_mode(handle, 'H', "archive_read_disk_set_symlink_hybrid");
}

int archive_read_disk_set_behavior(archive_handle *handle, int flags)
{
    if (check(handle, AR_STATE_ANY, "archive_read_disk_honor_nodump") != AR_OK)
        return AR_FATAL;
    if ((flags & READDISK_RESTORE_ATIME) &&
        check(handle, AR_STATE_ANY, "archive_read_disk_restore_atime") != AR_OK)
        return AR_FATAL;
    disk_reader *a = as_disk(handle);
    // Replaces the whole set, so a flag left out is switched off.
    a->flags = static_cast<uint32_t>(flags);
    // Only the restore flag has a copy in the walk to update; the others tested here are read from
    // the handle for each object.
    if (a->tree != nullptr) {
        if (flags & READDISK_RESTORE_ATIME)
            a->tree->flags |= WALK_RESTORE_TIMES;
        else
            a->tree->flags &= ~WALK_RESTORE_TIMES;
    }
    return AR_OK;
}

int archive_read_disk_set_matching(archive_handle *handle, archive_handle *match, archive_excluded_callback *callback,
                                   void *data)
{
    if (check(handle, AR_STATE_ANY, "archive_read_disk_set_matching") != AR_OK)
        return AR_FATAL;
    disk_reader *a = as_disk(handle);
    // The match handle is borrowed: disk_free does not release it, so it must outlive its use
    // here. Null switches selection off.
    a->matching = match;
    a->excluded_cb = callback;
    a->excluded_cb_data = data;
    return AR_OK;
}

int archive_read_disk_set_metadata_filter_callback(archive_handle *handle, archive_metadata_filter_callback *callback,
                                                   void *data)
{
    if (check(handle, AR_STATE_ANY, "archive_read_disk_set_metadata_filter_callback") != AR_OK)
        return AR_FATAL;
    disk_reader *a = as_disk(handle);
    // A null callback switches the filter off.
    a->metadata_filter = callback;
    a->metadata_filter_data = data;
    return AR_OK;
}

const char *archive_read_disk_uname(archive_handle *handle, int64_t id)
{
    if (check(handle, AR_STATE_ANY, "archive_read_disk_uname") != AR_OK)
        return nullptr;
    disk_reader *a = as_disk(handle);
    // Without a registered lookup there is no name, and describe_object leaves the user name
    // unset.
    return a->lookup_uname != nullptr ? a->lookup_uname(a->lookup_uname_data, id) : nullptr;
}

const char *archive_read_disk_gname(archive_handle *handle, int64_t id)
{
    if (check(handle, AR_STATE_ANY, "archive_read_disk_gname") != AR_OK)
        return nullptr;
    disk_reader *a = as_disk(handle);
    return a->lookup_gname != nullptr ? a->lookup_gname(a->lookup_gname_data, id) : nullptr;
}

int archive_read_disk_use_standard_lookup(archive_handle *handle)
{
    if (check(handle, AR_STATE_ANY, "archive_read_disk_use_standard_lookup") != AR_OK)
        return AR_FATAL;
    // Refused without harming the handle: the writing driver asks every run.
    archive_set_error(handle, AR_ERRNO_MISC, "Standard lookups not available on this platform");
    return AR_FAILED;
}
