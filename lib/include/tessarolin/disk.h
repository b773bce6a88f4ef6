/*
 * Disk access: the disk writer, which restores entries to the file system
 * with path-safety checks, and its extraction flags (the disk reader's
 * operations join them here).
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

#ifdef __cplusplus
}
#endif

#endif
