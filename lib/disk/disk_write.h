// The disk writer's record and what its parts share: placing an entry on
// disk (disk_write_place.cpp), applying metadata and the deferred fix-ups
// (disk_write_fixups.cpp), and the handle operations (disk_write.cpp).
#ifndef TESSAROLIN_DISK_DISK_WRITE_H
#define TESSAROLIN_DISK_DISK_WRITE_H

#include <cstdint>
#include <unordered_set>

#include "core/acl.h"
#include "core/archive_string.h"
#include "core/handle.h"
#include "disk/file_layer.h"
#include "tessarolin/disk.h"
#include "win.h"

// Pending-work bits: what is still to be done for the current entry
// (pending), what is handed to the fix-up list (deferred), and a fix-up's flags.
constexpr uint32_t WORK_TIMES = 0x4;
constexpr uint32_t WORK_ACLS = 0x20;
constexpr uint32_t WORK_FFLAGS = 0x40;
constexpr uint32_t WORK_XATTR = 0x80;
constexpr uint32_t WORK_SGID_CHECK = 0x02000000;
constexpr uint32_t WORK_SGID = 0x04000000;
constexpr uint32_t WORK_SUID_CHECK = 0x08000000;
constexpr uint32_t WORK_SUID = 0x10000000;
constexpr uint32_t WORK_MODE_BASE = 0x20000000;
constexpr uint32_t WORK_MODE_FORCE = 0x40000000;
constexpr uint32_t WORK_MODE = WORK_MODE_BASE | WORK_SUID | WORK_SGID;

// Work on a directory that waits for close, when nothing more is written
// inside it.
struct fixup_entry {
    fixup_entry *next = nullptr;
    acl_list acl;  // recorded, never applied
    uint16_t mode = 0;
    int64_t atime = 0, birthtime = 0, mtime = 0, ctime = 0;
    int32_t atime_nanos = 0, birthtime_nanos = 0, mtime_nanos = 0, ctime_nanos = 0;
    uint32_t fflags_set = 0;
    uint32_t fixup = 0;       // WORK_* bits
    wchar16 *name = nullptr;  // the absolute long name that was checked
    file_identity identity;   // the directory it was made for
};

struct file_identity_hash {
    size_t operator()(const file_identity &id) const { return std::hash<uint64_t>()(id.index * 31 + id.device); }
};

struct disk_writer : archive_handle {
    uint16_t user_umask = 0;
    fixup_entry *fixup_list = nullptr;
    fixup_entry *current_fixup = nullptr;
    int64_t user_uid = 0;
    bool skip_file_set = false;
    file_identity skip_file;
    int64_t start_time = 0;
    archive_id_lookup lookup_gid = nullptr;
    archive_lookup_cleanup cleanup_gid = nullptr;
    void *lookup_gid_data = nullptr;
    archive_id_lookup lookup_uid = nullptr;
    archive_lookup_cleanup cleanup_uid = nullptr;
    void *lookup_uid_data = nullptr;
    archive_wstring path_safe;  // a prefix known to hold no symbolic link
    BY_HANDLE_FILE_INFORMATION st = {};
    BY_HANDLE_FILE_INFORMATION *pst = nullptr;  // st is valid for the current name
    archive_entry *entry = nullptr;             // a clone of the entry being written
    archive_entry *spare_entry = nullptr;       // the last clone's record, filled again by the next header
    archive_wstring name;                       // the absolute long name
    wstring16 cwd;                              // the current directory, read once per entry
    bool cwd_known = false;                     // cwd could be read
    bool final_checked_on_exists = false;       // the symlink check of name's last element waits for EEXIST
    archive_wstring tmpname;                    // the temporary file of a safe write, or empty
    uint32_t pending = 0;
    uint32_t deferred = 0;
    uint32_t flags = 0;
    HANDLE fh = INVALID_HANDLE_VALUE;
    int64_t offset = 0;
    int64_t fd_offset = 0;
    int64_t total_bytes_written = 0;
    int64_t filesize = -1;
    uint16_t mode = 0;
    int64_t uid = 0, gid = 0;

    // The files this writer created in this run: only these may be written
    // through a hard link or lose their read-only attribute under the
    // no-overwrite rules. Only files that a later entry can ask about are
    // remembered (remember_created).
    std::unordered_set<file_identity, file_identity_hash> created;
    file_identity object_identity;  // the directory the current entry made or kept
    bool skipped = false;           // the entry was skipped: no data is expected
    bool clear_old_read_only = false;  // a safe write replaces a read-only file of this run
    int write_errno = 0;            // a data write failed (a safe write then keeps the old file)
    bool data_incomplete = false;   // the archive's data ended early (likewise)
};

// The current entry's data could not all be read from the archive: a safe
// write keeps the old file instead of putting the partial one in its place.
// Nothing happens for another kind of handle.
void disk_writer_data_incomplete(archive_handle *writer);
// Whether the writer may skip an entry at its header under the no-overwrite
// rules (and then never wants its data); false for another kind of handle.
bool disk_writer_may_skip(archive_handle *writer);

// Creates the entry's object, resolving conflicts with what is on disk.
int place_entry(disk_writer *a);

// The current directory read for this entry, or none.
inline const wstring16 *entry_cwd(const disk_writer *a)
{
    return a->cwd_known ? &a->cwd : nullptr;
}

bool created_in_run(const disk_writer *a, const file_identity &identity);
// Remembers the file open in `h` as created by this run, when a later entry
// can ask about it.
void remember_created(disk_writer *a, HANDLE h);

// A new fix-up for `name`, pushed on the list.
fixup_entry *new_fixup(disk_writer *a, const wchar16 *name, const file_identity &identity);
// Applies the fix-ups, deepest names first, and empties the list.
void apply_fixups(disk_writer *a);
void free_fixup(fixup_entry *fixup);

// Restores times (to `fh` when open, else to the object at `name`, never
// through a final link): AR_OK, or AR_WARN with "Can't restore time".
int apply_times(disk_writer *a, HANDLE fh, uint16_t mode, const wchar16 *name, int64_t atime, int32_t atime_nanos,
                int64_t birthtime, int32_t birthtime_nanos, int64_t mtime, int32_t mtime_nanos);
// The read-only attribute from the owner-write bit: 0, or -1 with errno.
int apply_mode(const wchar16 *name, uint16_t mode);
// Sets and clears attribute bits: AR_OK or AR_WARN.
int apply_attributes(const wchar16 *name, uint32_t set, uint32_t clear);

#endif
