// Placing an entry on disk: creating its object (file, directory, hard or
// symbolic link) and its missing parents, and deciding what happens to an
// object that is already there. Nothing is removed before the no-overwrite,
// keep-newer and archive checks have passed.
#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/entry.h"
#include "disk/disk_write.h"
#include "disk/path_checks.h"

namespace {

// create_object's result when it has recorded its own message.
constexpr int create_reported = -1;

bool is_directory_mode(uint16_t mode)
{
    return (mode & AE_IFMT) == AE_IFDIR;
}

bool is_symlink_mode(uint16_t mode)
{
    return (mode & AE_IFMT) == AE_IFLNK;
}

bool is_skip_file(const disk_writer *a, const BY_HANDLE_FILE_INFORMATION &info)
{
    return a->skip_file_set && file_identity_of(info) == a->skip_file;
}

int refuse_archive(disk_writer *a)
{
    archive_set_error(a, EIO, "Refusing to overwrite archive");
    return AR_FAILED;
}

// The entry is left alone: no data is expected for it.
int skip_entry(disk_writer *a)
{
    archive_entry_unset_size(a->entry);
    a->skipped = true;
    return AR_OK;
}

int mapped_last_error()
{
    win_map_error(GetLastError());
    return errno;
}

// The mode directories are created with: the owner always has full access.
uint16_t directory_creation_mode(uint16_t final_mode)
{
    return static_cast<uint16_t>((final_mode & 0075) | 0700);
}

file_identity identity_at(const wchar16 *name)
{
    BY_HANDLE_FILE_INFORMATION info;
    return stat_path(name, &info, nullptr, true) == 0 ? file_identity_of(info) : file_identity{};
}

// Creates the missing directories of `path` below `root` (where its
// elements begin: parent creation never climbs above it), from the deepest
// existing one down. A non-directory in the way is removed unless the
// no-overwrite rule keeps it or it is the archive.
int create_parent_dirs(disk_writer *a, const wstring16 &path, size_t root)
{
    std::vector<size_t> missing;  // ends of the prefixes to create, deepest first
    size_t end = path.size();
    while (end > root) {
        wstring16 prefix = path.substr(0, end);
        size_t slash = prefix.rfind(u'\\');
        wstring16_view element = wstring16_view(prefix).substr(slash == wstring16::npos ? 0 : slash + 1);
        if (element.empty() || element == W16(".") || element == W16("..")) {
            if (slash == wstring16::npos)
                break;
            end = slash;
            continue;
        }
        BY_HANDLE_FILE_INFORMATION info;
        uint16_t mode = 0;
        if (stat_path(prefix.c_str(), &info, &mode, false) == 0) {
            if (is_directory_mode(mode))
                break;
            if (a->flags & EXTRACT_NO_OVERWRITE) {
                archive_set_error(a, EEXIST, "Can't create directory '%ls'", prefix.c_str());
                return AR_FAILED;
            }
            if (is_skip_file(a, info))
                return refuse_archive(a);
            if (_wremove(prefix.c_str()) != 0) {
                archive_set_error(a, errno, "Can't create directory '%ls': Conflicting file cannot be removed",
                                  prefix.c_str());
                return AR_FAILED;
            }
            a->pst = nullptr;
            missing.push_back(end);
            break;
        }
        if (errno != ENOENT && errno != ENOTDIR) {
            archive_set_error(a, errno, "Can't test directory '%ls'", prefix.c_str());
            return AR_FAILED;
        }
        missing.push_back(end);
        if (slash == wstring16::npos)
            break;
        end = slash;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        wstring16 prefix = path.substr(0, *it);
        if (CreateDirectoryW(prefix.c_str(), nullptr)) {
            uint16_t final_mode = static_cast<uint16_t>(0777 & ~a->user_umask);
            if (directory_creation_mode(final_mode) != final_mode) {
                fixup_entry *fixup = new_fixup(a, prefix.c_str(), identity_at(prefix.c_str()));
                fixup->fixup |= WORK_MODE_BASE;
                fixup->mode = final_mode;
            }
            continue;
        }
        int error = mapped_last_error();
        BY_HANDLE_FILE_INFORMATION info;
        uint16_t mode = 0;
        if (stat_path(prefix.c_str(), &info, &mode, false) == 0 && is_directory_mode(mode))
            continue;  // it appeared meanwhile
        archive_set_error(a, error, "Failed to create dir '%ls'", prefix.c_str());
        return AR_FAILED;
    }
    return AR_OK;
}

int create_hard_link(disk_writer *a, const wchar16 *link_target)
{
    archive_wstring target;
    struct target_guard {
        archive_wstring *s;
        ~target_guard() { archive_string_free(s); }
    } guard{&target};
    if (archive_string_append(&target, link_target, wcs16len(link_target)) == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate memory for hardlink target");
        return create_reported;
    }
    if (sanitize_path(a, &target, static_cast<int>(a->flags)) != AR_OK)
        return create_reported;
    if (absolute_long_name(&target, entry_cwd(a)) != 0)
        return EINVAL;
    if (a->flags & EXTRACT_SECURE_SYMLINKS) {
        symlink_check check =
            check_path_symlinks(a, &target, true, false, &a->path_safe, static_cast<int>(a->flags), entry_cwd(a));
        if (check.status != AR_OK)
            return create_reported;
    }
    BY_HANDLE_FILE_INFORMATION info;
    uint16_t target_mode = 0;
    if (stat_path(target.s, &info, &target_mode, true) != 0)
        return errno;
    bool carries_data = a->filesize > 0;
    if (carries_data) {
        // The data would go into the target: never into the archive, never
        // through a link.
        if (is_skip_file(a, info)) {
            refuse_archive(a);
            return create_reported;
        }
        if (is_symlink_mode(target_mode)) {
            archive_set_error(a, ELOOP, "Cannot write hardlink to symlink %ls", target.s);
            return create_reported;
        }
    }
    if (!CreateHardLinkW(a->name.s, target.s, nullptr))
        return mapped_last_error();
    bool keeps_existing = (a->flags & (EXTRACT_NO_OVERWRITE | EXTRACT_NO_OVERWRITE_NEWER)) != 0 &&
                          !created_in_run(a, file_identity_of(info));
    if (!carries_data || keeps_existing) {
        // A target that was there before this run keeps its data under the
        // no-overwrite rules.
        a->pending = 0;
        a->deferred = 0;
        if (carries_data)
            skip_entry(a);
        return 0;
    }
    CREATEFILE2_EXTENDED_PARAMETERS parameters = {};
    parameters.dwSize = sizeof(parameters);
    parameters.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    parameters.dwFileFlags = FILE_FLAG_OPEN_REPARSE_POINT;
    a->fh = CreateFile2(a->name.s, GENERIC_WRITE, 0, TRUNCATE_EXISTING, &parameters);
    if (a->fh == INVALID_HANDLE_VALUE)
        return mapped_last_error();
    return 0;
}

// Whether a symbolic link of undefined type names a directory by its form.
bool target_looks_like_directory(wstring16_view target)
{
    auto ends_with = [target](wstring16_view tail) {
        return target.size() >= tail.size() && target.substr(target.size() - tail.size()) == tail;
    };
    return ends_with(W16("\\")) || target == W16(".") || target == W16("..") || ends_with(W16("\\.")) || ends_with(W16("\\.."));
}

int create_symbolic_link(disk_writer *a, const wchar16 *link_target)
{
    // Names checked before may now lead through this link.
    archive_string_empty(&a->path_safe);
    wstring16 target(link_target);
    if (target.empty())
        return EINVAL;
    std::replace(target.begin(), target.end(), u'/', u'\\');
    int type = archive_entry_symlink_type(a->entry);
    DWORD directory = type == AE_SYMLINK_TYPE_FILE        ? 0
                      : type == AE_SYMLINK_TYPE_DIRECTORY ? SYMBOLIC_LINK_FLAG_DIRECTORY
                      : target_looks_like_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY
                                                            : 0;
    if (CreateSymbolicLinkW(a->name.s, target.c_str(), directory | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        return 0;
    DWORD error = GetLastError();
    if (error != ERROR_PATH_NOT_FOUND && error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS &&
        CreateSymbolicLinkW(a->name.s, target.c_str(), directory))
        return 0;
    return mapped_last_error();
}

int create_directory(disk_writer *a)
{
    if (!CreateDirectoryW(a->name.s, nullptr))
        return mapped_last_error();
    a->object_identity = identity_at(a->name.s);
    // Times and the final mode wait until nothing more is written inside.
    a->deferred |= a->pending & WORK_TIMES;
    a->pending &= ~WORK_TIMES;
    uint16_t creation_mode = directory_creation_mode(a->mode & 07777 & ~a->user_umask & 0777);
    if (creation_mode != (a->mode & 07777) || (a->flags & EXTRACT_PERM))
        a->deferred |= a->pending & WORK_MODE;
    a->pending &= ~WORK_MODE;
    return 0;
}

int create_regular_file(disk_writer *a)
{
    archive_string_empty(&a->tmpname);
    CREATEFILE2_EXTENDED_PARAMETERS parameters = {};
    parameters.dwSize = sizeof(parameters);
    parameters.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Never through a final link, whatever the symlink-check flag says.
    parameters.dwFileFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    a->fh = CreateFile2(a->name.s, GENERIC_WRITE, 0, CREATE_NEW, &parameters);
    if (a->fh == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED) {
            win_map_error(error);
            return errno;
        }
        DWORD attributes = GetFileAttributesW(a->name.s);
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : EACCES;
    }
    remember_created(a, a->fh);
    // A new file is writable; the mode is applied at finish when it differs,
    // and always when the entry is read-only.
    uint16_t creation_mode = a->mode & 07777 & ~a->user_umask & 0777;
    if (creation_mode == (a->mode & 07777) && (a->mode & 0200))
        a->pending &= ~WORK_MODE;
    return 0;
}

// 0, an errno value, or create_reported.
int create_object(disk_writer *a)
{
    if (const wchar16 *target = archive_entry_hardlink_w(a->entry))
        return create_hard_link(a, target);
    if (const wchar16 *target = archive_entry_symlink_w(a->entry))
        return create_symbolic_link(a, target);
    switch (a->mode & AE_IFMT) {
    case AE_IFIFO:
    case AE_IFCHR:
    case AE_IFBLK: return EINVAL;
    case AE_IFDIR: return create_directory(a);
    default: return create_regular_file(a);
    }
}

int create_failure(disk_writer *a, int en)
{
    if (en != create_reported)
        archive_set_error(a, en, "Can't create '%ls'", a->name.s);
    return AR_FAILED;
}

int create_again(disk_writer *a)
{
    a->pst = nullptr;
    int en = create_object(a);
    return en == 0 ? AR_OK : create_failure(a, en);
}

bool disk_copy_is_newer(disk_writer *a)
{
    unix_time disk = filetime_to_unix(filetime_count(a->st.ftLastWriteTime));
    int64_t seconds = archive_entry_mtime(a->entry);
    if (disk.seconds != seconds)
        return disk.seconds > seconds;
    // The disk time has FILETIME precision: compare at that precision.
    return disk.nanoseconds >= archive_entry_mtime_nsec(a->entry) / 100 * 100;
}

// Starts a safe write: the data goes to 'name.XXXXXX', which finish renames
// over the existing file.
int start_safe_write(disk_writer *a)
{
    archive_string_empty(&a->tmpname);
    archive_string_copy(&a->tmpname, &a->name);
    archive_strcat(&a->tmpname, W16(".XXXXXX"));
    int fd = make_temp_file_from_template(a->tmpname.s);
    if (fd < 0) {
        archive_set_error(a, errno, "Can't create temporary file");
        archive_string_empty(&a->tmpname);
        return AR_FAILED;
    }
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    HANDLE own = INVALID_HANDLE_VALUE;
    bool ok = h != INVALID_HANDLE_VALUE &&
              DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS);
    DWORD error = GetLastError();
    _close(fd);
    if (!ok) {
        _wremove(a->tmpname.s);
        archive_string_empty(&a->tmpname);
        win_map_error(error);
        return AR_FAILED;
    }
    a->fh = own;
    remember_created(a, own);
    return AR_OK;
}

// An object exists at the name: keep it, refuse, replace it or write beside it.
int place_over_existing(disk_writer *a)
{
    BY_HANDLE_FILE_INFORMATION info;
    uint16_t existing_mode = 0;
    if (stat_path(a->name.s, &info, &existing_mode, true) != 0) {
        archive_set_error(a, errno, "Can't stat existing object");
        return AR_FAILED;
    }
    file_identity identity = file_identity_of(info);
    bool read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    bool directory_link = false;
    a->st = info;
    if (is_symlink_mode(existing_mode)) {
        directory_link = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        BY_HANDLE_FILE_INFORMATION followed;
        uint16_t followed_mode = 0;
        if (stat_path(a->name.s, &followed, &followed_mode, false) == 0) {
            a->st = followed;
            existing_mode = followed_mode;
        }
    }
    a->pst = &a->st;
    bool existing_directory = is_directory_mode(existing_mode);
    bool entry_directory = is_directory_mode(a->mode) && archive_entry_hardlink_w(a->entry) == nullptr &&
                           archive_entry_symlink_w(a->entry) == nullptr;

    if ((a->flags & EXTRACT_NO_OVERWRITE_NEWER) && !existing_directory && disk_copy_is_newer(a))
        return skip_entry(a);
    if (is_skip_file(a, a->st))
        return refuse_archive(a);
    if (existing_directory && entry_directory) {
        if (existing_mode != a->mode && (a->pending & WORK_MODE_FORCE))
            a->deferred |= a->pending & WORK_MODE;
        a->object_identity = identity;
        a->pst = nullptr;
        return AR_OK;
    }

    // From here on the existing object is replaced. A read-only one loses its
    // attribute only when this run made it or the caller asked for that.
    bool may_clear = read_only && ((a->flags & EXTRACT_CLEAR_NOCHANGE_FFLAGS) || created_in_run(a, identity));
    if (existing_directory) {
        if (may_clear)
            apply_attributes(a->name.s, 0, FILE_ATTRIBUTE_READONLY);
        if (_wrmdir(a->name.s) != 0) {
            archive_set_error(a, errno, "Can't remove already-existing dir");
            return AR_FAILED;
        }
        return create_again(a);
    }
    bool regular_entry = archive_entry_hardlink_w(a->entry) == nullptr &&
                         archive_entry_symlink_w(a->entry) == nullptr && (a->mode & AE_IFMT) == AE_IFREG;
    if ((a->flags & EXTRACT_SAFE_WRITES) && !(a->flags & EXTRACT_UNLINK) && regular_entry) {
        // The old file stays untouched until finish renames the new one over it.
        a->clear_old_read_only = may_clear;
        return start_safe_write(a);
    }
    if (may_clear)
        apply_attributes(a->name.s, 0, FILE_ATTRIBUTE_READONLY);
    if ((directory_link ? _wrmdir(a->name.s) : _wremove(a->name.s)) != 0) {
        const char *message = (a->flags & EXTRACT_UNLINK) ? "Could not unlink"
                              : directory_link             ? "Can't unlink directory symlink"
                                                           : "Can't unlink already-existing object";
        archive_set_error(a, errno, "%s", message);
        return AR_FAILED;
    }
    return create_again(a);
}

}  // namespace

int place_entry(disk_writer *a)
{
    int en = create_object(a);
    if ((en == ENOTDIR || en == ENOENT) && !(a->flags & EXTRACT_NO_AUTODIR)) {
        wstring16 name(a->name.s, a->name.length);
        size_t slash = name.rfind(u'\\');
        if (slash != wstring16::npos && create_parent_dirs(a, name.substr(0, slash), root_end(name)) != AR_OK)
            return AR_FAILED;
        en = create_object(a);
    }
    if ((en == EEXIST || en == EISDIR) && a->final_checked_on_exists) {
        // The symlink check of the last element, left until something was
        // found there.
        symlink_check check = check_final_symlink(a, &a->name, false, false, static_cast<int>(a->flags));
        if (check.status != AR_OK)
            return check.status;
        if (check.removed) {
            a->pst = nullptr;
            en = create_object(a);
        }
    }
    if (en == ENOENT && archive_entry_hardlink(a->entry) != nullptr) {
        archive_set_error(a, ENOENT, "Hard-link target '%s' does not exist", archive_entry_hardlink(a->entry));
        return AR_FAILED;
    }
    if (en == EEXIST || en == EISDIR) {
        if (a->flags & EXTRACT_NO_OVERWRITE) {
            if (is_directory_mode(a->mode))
                a->pending = 0;
            return skip_entry(a);
        }
        return place_over_existing(a);
    }
    if (en != 0)
        return create_failure(a, en);
    a->pst = nullptr;
    return AR_OK;
}

bool created_in_run(const disk_writer *a, const file_identity &identity)
{
    return a->created.count(identity) != 0;
}

// Whether a later entry can ask if this run created the current file: a
// hard link under the no-overwrite rules, or a duplicate member replacing
// it once it is read-only. Other files skip the identity's system call.
bool identity_may_be_asked(const disk_writer *a)
{
    if (a->flags & (EXTRACT_NO_OVERWRITE | EXTRACT_NO_OVERWRITE_NEWER))
        return true;
    if (!(a->mode & 0200))
        return true;
    uint32_t set = 0;
    uint32_t clear = 0;
    archive_entry_fflags(a->entry, &set, &clear);
    return (a->flags & EXTRACT_FFLAGS) && (set & FILE_ATTRIBUTE_READONLY);
}

void remember_created(disk_writer *a, HANDLE h)
{
    if (!identity_may_be_asked(a))
        return;
    file_identity identity;
    if (win_handle_identity(h, &identity) != 0)
        return;
    try {
        a->created.insert(identity);
    } catch (const std::bad_alloc &) {
        // Unremembered, the file only counts as one that was there before.
    }
}
