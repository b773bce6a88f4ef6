/*
 * Disk access: the disk reader, which walks the file system into entries,
 * and the disk writer, which restores entries to the file system with
 * path-safety checks, with its extraction flags.
 *
 *   archive_handle *d = archive_write_disk_create();
 *   archive_write_disk_set_flags(d, EXTRACT_TIME | EXTRACT_SECURE_SYMLINKS | EXTRACT_SECURE_NODOTDOT);
 *   archive_write_disk_use_standard_lookup(d);
 *   ... archive_write_header / archive_write_data(_block) / archive_write_finish_entry ...
 *   archive_write_free(d);   (closes first: directory times and modes are applied then)
 *
 * Header, data, finish, close and free are declared with the other
 * dispatched operations in tessarolin/handle.h. An entry that is skipped
 * (an object is kept under EXTRACT_NO_OVERWRITE or EXTRACT_NO_OVERWRITE_NEWER)
 * returns AR_OK from the header with its size set to 0: no data is expected.
 */
#ifndef TESSAROLIN_DISK_H
#define TESSAROLIN_DISK_H

#include <stdint.h>

#include "tessarolin/entry.h"
#include "tessarolin/handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Extraction flags of the disk writer. */
#define EXTRACT_OWNER 0x1                       /* accepted; owners are not restored */
#define EXTRACT_PERM 0x2                        /* restore the mode */
#define EXTRACT_TIME 0x4                        /* restore access, modification and creation times */
#define EXTRACT_NO_OVERWRITE 0x8                /* leave an existing object alone, skip the entry */
#define EXTRACT_UNLINK 0x10                     /* remove what is in the way, also symbolic links on the path */
#define EXTRACT_ACL 0x20                        /* accepted; recorded for directories, never applied */
#define EXTRACT_FFLAGS 0x40                     /* restore Windows file attributes */
#define EXTRACT_XATTR 0x80                      /* accepted; warned about once */
#define EXTRACT_SECURE_SYMLINKS 0x100           /* refuse to extract through symbolic links */
#define EXTRACT_SECURE_NODOTDOT 0x200           /* refuse names with a ".." element */
#define EXTRACT_NO_AUTODIR 0x400                /* do not create missing parent directories */
#define EXTRACT_NO_OVERWRITE_NEWER 0x800        /* skip an entry whose disk copy is as new or newer */
#define EXTRACT_SPARSE 0x1000                   /* leave runs of zero bytes as holes */
#define EXTRACT_MAC_METADATA 0x2000             /* accepted; no effect */
#define EXTRACT_NO_HFS_COMPRESSION 0x4000       /* accepted; no effect */
#define EXTRACT_HFS_COMPRESSION_FORCED 0x8000   /* accepted; no effect */
#define EXTRACT_SECURE_NOABSOLUTEPATHS 0x10000  /* refuse absolute names */
#define EXTRACT_CLEAR_NOCHANGE_FFLAGS 0x20000   /* clear read-only before removing or replacing */
#define EXTRACT_SAFE_WRITES 0x40000             /* replace files through a temporary file */

/* User and group lookups: (data, name from the archive, id from the
 * archive) -> the id to use; the cleanup receives the data when the lookup
 * is replaced or the handle is freed. */
typedef int64_t (*archive_id_lookup)(void *data, const char *name, int64_t id);
typedef void (*archive_lookup_cleanup)(void *data);

/* A new disk writer, or none when memory runs out. */
archive_handle *archive_write_disk_create(void);
/* Replaces the whole flag word; always AR_OK. */
int archive_write_disk_set_flags(archive_handle *handle, int flags);
/* Names the file that must never be overwritten (the archive being read),
 * by its volume serial number and 48-bit file index. */
int archive_write_disk_set_skip_file(archive_handle *handle, int64_t volume_serial, int64_t file_index);
int archive_write_disk_set_group_lookup(archive_handle *handle, void *data, archive_id_lookup lookup,
                                        archive_lookup_cleanup cleanup);
int archive_write_disk_set_user_lookup(archive_handle *handle, void *data, archive_id_lookup lookup,
                                       archive_lookup_cleanup cleanup);
/* Installs caches that make the first id seen for a name stick; no system
 * user or group database is consulted. */
int archive_write_disk_use_standard_lookup(archive_handle *handle);
/* The ids the installed lookups give (the given id without a lookup). */
int64_t archive_write_disk_uid(archive_handle *handle, const char *name, int64_t id);
int64_t archive_write_disk_gid(archive_handle *handle, const char *name, int64_t id);

/* ---- disk reader ---- */

/* Behaviour flags of the disk reader (archive_read_disk_set_behavior). */
#define READDISK_RESTORE_ATIME 0x1      /* put back access and write times after reading or listing */
#define READDISK_HONOR_NODUMP 0x2       /* accepted; no effect on this platform */
#define READDISK_MAC_COPYFILE 0x4       /* accepted; no effect; set at creation */
#define READDISK_NO_TRAVERSE_MOUNTS 0x8 /* skip objects on another volume than the first one */
#define READDISK_NO_XATTR 0x10          /* accepted; extended attributes are never read */
#define READDISK_NO_ACL 0x20            /* accepted; ACLs are never read */
#define READDISK_NO_FFLAGS 0x40         /* do not record the attribute bits as file flags */
#define READDISK_NO_SPARSE 0x80         /* do not look for holes in sparse files */

/* Called for every entry the match handle excludes (the entry is not
 * returned; the callback may still descend into it). */
typedef void archive_excluded_callback(archive_handle *disk, void *data, archive_entry *entry);
/* Called for every entry that passed the match handle: 0 drops it. */
typedef int archive_metadata_filter_callback(archive_handle *disk, void *data, archive_entry *entry);

/*
 * A new disk reader, or none. Open it on a path (narrow, current code page;
 * '*' and '?' in the last element list the matching names), then read
 * entries with archive_read_next_header/_header2 and their data with
 * archive_read_data_block; archive_read_close ends the walk, after which
 * another path can be opened; archive_read_free releases the handle.
 * The first entry is the path itself (for a pattern, the matching names);
 * a directory's contents follow only after archive_read_disk_descend.
 */
archive_handle *archive_read_disk_create(void);
int archive_read_disk_open(archive_handle *disk, const char *path);
/* Enter the directory just returned (its whole listing comes before any of
 * its subdirectories' contents). */
int archive_read_disk_descend(archive_handle *disk);
/* 1 when the entry just returned is a directory that may be entered. */
int archive_read_disk_can_descend(archive_handle *disk);
/* Symbolic links: physical (not followed), logical (followed), hybrid
 * (only the starting paths are followed). */
int archive_read_disk_set_symlink_physical(archive_handle *disk);
int archive_read_disk_set_symlink_logical(archive_handle *disk);
int archive_read_disk_set_symlink_hybrid(archive_handle *disk);
int archive_read_disk_set_behavior(archive_handle *disk, int flags);
/* The match handle (none to detach) and the callback for excluded entries. */
int archive_read_disk_set_matching(archive_handle *disk, archive_handle *match, archive_excluded_callback *callback,
                                   void *data);
int archive_read_disk_set_metadata_filter_callback(archive_handle *disk, archive_metadata_filter_callback *callback,
                                                   void *data);
/* The current file's next data read straight into the caller's buffer, at
 * most `length` bytes, following the bytes read before without a gap:
 * AR_OK with *size bytes, AR_EOF at the end of its data, AR_WARN when the
 * next data cannot be read this way (a hole comes first, reads that
 * archive_read_data_block queued, unbuffered reads): the rest comes from
 * archive_read_data_block. Failures as there. */
int archive_read_disk_data_into(archive_handle *disk, void *buffer, size_t length, size_t *size);
/* User and group names of ids: none on this platform. */
const char *archive_read_disk_uname(archive_handle *disk, int64_t id);
const char *archive_read_disk_gname(archive_handle *disk, int64_t id);
/* Not available here: AR_FAILED with "Standard lookups not available on
 * this platform"; the handle stays usable. */
int archive_read_disk_use_standard_lookup(archive_handle *disk);

/* Environment, read at every open: TESSAROLIN_DIRECT_IO (unbuffered reads;
 * off unless set to something not starting with '0') and TESSAROLIN_ASYNC_IO
 * (eight overlapped reads in flight; on unless set to something starting
 * with '0'); each that is set is reported on standard error. */

#ifdef __cplusplus
}
#endif

#endif
