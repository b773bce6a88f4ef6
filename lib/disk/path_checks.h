// The checks an extracted name passes before it touches the disk: the path
// safety rules, the absolute long form, the symbolic-link walk, and reading
// what already exists at a name.
#ifndef TESSAROLIN_DISK_PATH_CHECKS_H
#define TESSAROLIN_DISK_PATH_CHECKS_H

#include <cstddef>
#include <cstdint>

#include "core/archive_string.h"
#include "core/handle.h"
#include "tessarolin/disk.h"
#include "win.h"

// The mode of a symbolic link in what stat_path reports.
constexpr uint16_t mode_symlink = 0120000;

// Refuses empty, drive, device and (by flags) absolute and ".." names,
// replaces the characters Windows forbids and normalises the separators, in
// place. AR_OK, or AR_FAILED with a message in `a` (the name is then left
// partly rewritten).
int sanitize_path(archive_handle *a, archive_wstring *name, int flags);

// The current directory as GetCurrentDirectoryW gives it; false when it
// cannot be read. The disk writer reads it once per entry for the calls below.
bool current_directory(wstring16 &out);

// Rewrites a sanitized name into its absolute \\?\ form, a relative one from
// `cwd` (the current directory, or none when it could not be read). 0, or -1
// when a relative name meets no current directory (nothing is recorded).
int absolute_long_name(archive_wstring *name, const wstring16 *cwd);

// Where the elements of an absolute long name begin: after '\\?\C:\' or
// '\\?\UNC\server\share\' (at least the name's length when it holds no more
// than that root); 0 for any other name.
size_t root_end(wstring16_view name);

struct symlink_check {
    int status = AR_OK;
    size_t checked_length = 0;  // name's first characters known to hold no link
    bool removed = false;       // a link on the way was removed
};

// Walks the absolute long name element by element, from where it leaves
// `checked_prefix` (the disk writer's path_safe) and never through the long
// prefix, the volume or share root, or the current directory's own path.
// `cwd` is the current directory (or none). A link on the way is refused
// (or removed with EXTRACT_UNLINK); the final element goes to
// check_final_symlink, unless `final_on_exists`: the caller then creates it
// exclusively (never through a link) and checks it only when something is
// found there.
symlink_check check_path_symlinks(archive_handle *a, archive_wstring *name, bool hardlink_target,
                                  bool entry_is_symlink, const archive_wstring *checked_prefix, int flags,
                                  const wstring16 *cwd, bool final_on_exists = false);

// The final element of `name`: a link there is refused for a hard-link
// target, kept under EXTRACT_NO_OVERWRITE (the caller's exists rules then
// skip the entry), and otherwise removed ("Removing symlink %ls" is recorded
// unless the entry is itself a link).
symlink_check check_final_symlink(archive_handle *a, const archive_wstring *name, bool hardlink_target,
                                  bool entry_is_symlink, int flags);

// Reads what exists at `path` (without following a final link when
// `no_follow`); the mode, when asked for, is derived from the attributes.
// 0, or -1 with errno.
int stat_path(const wchar16 *path, BY_HANDLE_FILE_INFORMATION *info, uint16_t *mode, bool no_follow);

#endif
