// The disk reader's internals: the handle, the walk over the file system and
// the planned reads of the current file. disk_read.cpp holds the handle's
// operations and the making of entries, disk_read_walk.cpp the walk,
// disk_read_data.cpp the data reads.
#ifndef TESSAROLIN_DISK_DISK_READ_H
#define TESSAROLIN_DISK_DISK_READ_H

#include <cstdint>

#include "core/archive_string.h"
#include "core/handle.h"
#include "disk/file_layer.h"
#include "tessarolin/disk.h"
#include "win.h"

// Results of walk_next.
constexpr int VISIT_DONE = 0;
constexpr int VISIT_REGULAR = 1;
constexpr int VISIT_POSTDESCENT = 2;
constexpr int VISIT_POSTASCENT = 3;
constexpr int VISIT_ERROR_DIR = -1;
constexpr int VISIT_ERROR_FATAL = -2;

// walk_entry flags.
constexpr uint32_t WALK_IS_DIR = 0x1;
constexpr uint32_t WALK_IS_DIR_LINK = 0x2;
constexpr uint32_t WALK_FIRST_VISIT = 0x4;
constexpr uint32_t WALK_TO_ENTER = 0x8;
constexpr uint32_t WALK_TO_LIST = 0x10;
constexpr uint32_t WALK_TO_LEAVE = 0x20;

// walk_tree flags.
constexpr uint32_t WALK_STAT_VALID = 0x10;
constexpr uint32_t WALK_LSTAT_VALID = 0x20;
constexpr uint32_t WALK_RESTORE_TIMES = 0x80;

constexpr int READ_SLOTS = 8;
constexpr DWORD READ_BUFFER_BASE = 65536;

// What to put back after an object was read or listed.
struct restore_record {
    archive_wstring name;  // the object's full path
    FILETIME last_write{};
    FILETIME last_access{};
    uint32_t filetype = 0;  // AE_IF* of the entry
};

struct walk_entry {
    int32_t depth = 0;
    walk_entry *next = nullptr;    // below on the stack
    walk_entry *parent = nullptr;  // the directory it was found in
    size_t full_path_dir_length = 0;  // restored when popped
    size_t dirname_length = 0;
    archive_wstring name;
    archive_wstring full_path;
    file_identity id;
    bool id_known = false;  // the start entry has none until it is entered
    uint32_t flags = 0;
    int32_t volume_id = -1;
    restore_record restore_time;
};

struct volume_info {
    uint64_t serial = 0;
    int32_t id = -1;
    int32_t remote = -1;  // 1 network drive, 0 other, -1 unknown
    uint32_t bytes_per_sector = 0;
};

struct read_slot {
    OVERLAPPED ol{};
    HANDLE file = INVALID_HANDLE_VALUE;
    void *buffer = nullptr;  // VirtualAlloc, kept for the life of the walk
    DWORD buffer_size = 0;
    void *target = nullptr;  // where the read puts its bytes: buffer, or the caller's
    int64_t offset = 0;
    DWORD bytes_expected = 0;
    DWORD bytes_at_once = 0;
    bool completed_at_once = false;  // ReadFile finished the read itself
};

struct read_range {
    int64_t length = 0;
    int64_t offset = 0;
};

struct walk_tree {
    walk_entry *stack = nullptr;
    walk_entry *current = nullptr;
    HANDLE find_handle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW find_data{};
    WIN32_FIND_DATAW *find_data_valid = nullptr;
    bool find_first_pending = false;  // find_data holds a listing result not reported yet
    uint32_t flags = 0;
    int32_t visit_type = VISIT_DONE;
    int32_t tree_errno = 0;
    archive_wstring full_path;
    size_t full_path_dir_length = 0;
    archive_wstring path;
    size_t basename = 0;  // offset of the last element in path
    size_t dirname_length = 0;
    int32_t depth = 0;
    bool wildcard = false;
    BY_HANDLE_FILE_INFORMATION lst{};
    BY_HANDLE_FILE_INFORMATION st{};
    bool descend = false;
    restore_record restore_time;
    read_range *ranges = nullptr;
    size_t current_range = 0;
    size_t range_count = 0;
    size_t range_capacity = 0;
    char initial_symlink_mode = 'P';
    char symlink_mode = 'P';
    volume_info current_volume;
    volume_info *volumes = nullptr;
    int32_t initial_volume_id = -1;
    int32_t current_volume_id = -1;
    size_t volume_count = 0;
    size_t volume_capacity = 0;
    HANDLE entry_fh = INVALID_HANDLE_VALUE;
    bool entry_eof = true;
    int64_t entry_size = 0;
    int64_t entry_remaining_bytes = 0;
    int64_t entry_total = 0;
    uint32_t idx_doing = 0, idx_done = 0, num_doing = 0, num_done = 0;
    int64_t ol_remaining_bytes = 0;
    int64_t ol_total = 0;
    read_slot slots[READ_SLOTS];
    bool direct_io = false;
    bool async_io = true;
};

struct disk_reader : archive_handle {
    archive_entry *entry = nullptr;
    walk_tree *tree = nullptr;
    char symlink_mode = 0;  // 0 behaves like 'P'
    uint8_t follow_symlinks = 0;
    uint32_t flags = READDISK_MAC_COPYFILE;
    const char *(*lookup_gname)(void *, int64_t) = nullptr;
    void (*cleanup_gname)(void *) = nullptr;
    void *lookup_gname_data = nullptr;
    const char *(*lookup_uname)(void *, int64_t) = nullptr;
    void (*cleanup_uname)(void *) = nullptr;
    void *lookup_uname_data = nullptr;
    archive_metadata_filter_callback *metadata_filter = nullptr;
    void *metadata_filter_data = nullptr;
    archive_handle *matching = nullptr;
    archive_excluded_callback *excluded_cb = nullptr;
    void *excluded_cb_data = nullptr;
};

// ---- the walk (disk_read_walk.cpp) ----

// Starts a walk at `path` (wide, as given): AR_OK, or -1 with errno when its
// long form cannot be made.
int walk_reset(walk_tree *t, const wchar16 *path, bool restore_times);
int walk_next(walk_tree *t);
// Pushes the current object (a directory or a link to one) for entering.
void walk_push(walk_tree *t, const file_identity &id, uint32_t kind);
void walk_pop(walk_tree *t);
// True when a directory with this identity encloses the current listing
// (the listed directory included).
bool walk_encloses(const walk_tree *t, const file_identity &id);
// Closes the listing and pops every stack entry.
void walk_close(walk_tree *t);
void walk_free(walk_tree *t);

// ---- data (disk_read_data.cpp) ----

// Plans the reads of a regular file from the entry's sparse map.
int plan_reads(disk_reader *a, archive_entry *entry);
int disk_read_data_block(archive_handle *handle, const void **buffer, size_t *size, int64_t *offset);
// Cancels what is in flight, waits for each outstanding read, closes the
// data handle and puts the file's times back.
void close_entry_data(walk_tree *t);
// Closes `h` (when given) and puts the record's times back when the walk
// restores times.
void close_and_restore_times(HANDLE h, walk_tree *t, const restore_record &record);
int query_allocated_ranges(disk_reader *a, archive_entry *entry, HANDLE h);
void free_read_slots(walk_tree *t);

#endif
