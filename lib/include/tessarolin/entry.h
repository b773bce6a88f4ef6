/*
 * The entry record: everything known about one archive member (names in
 * narrow, wide and UTF-8 forms, type and permissions, owners, times, sizes,
 * devices, file attributes, ACL, extended attributes, sparse regions).
 *
 * Texts returned by getters stay valid until the field changes or the entry
 * is cleared or freed. Setters never fail visibly: when memory runs out they
 * end the process. Numeric getters return the stored value whether or not it
 * is marked as set.
 */
#ifndef TESSAROLIN_ENTRY_H
#define TESSAROLIN_ENTRY_H

#include <stddef.h>
#include <stdint.h>

#include "tessarolin/handle.h"
#include "tessarolin/wide.h"

#ifdef __cplusplus
extern "C" {
#endif

/* File types (mode & AE_IFMT). */
#define AE_IFMT 0xF000
#define AE_IFIFO 0x1000
#define AE_IFCHR 0x2000
#define AE_IFDIR 0x4000
#define AE_IFBLK 0x6000
#define AE_IFREG 0x8000
#define AE_IFLNK 0xA000
#define AE_IFSOCK 0xC000

/* Set marks: which optional fields are present. */
#define AE_HAS_HARDLINK 0x1
#define AE_HAS_SYMLINK 0x2
#define AE_HAS_ATIME 0x4
#define AE_HAS_CTIME 0x8
#define AE_HAS_MTIME 0x10
#define AE_HAS_BIRTHTIME 0x20
#define AE_HAS_SIZE 0x40
#define AE_HAS_INO 0x80
#define AE_HAS_DEV 0x100
#define AE_HAS_PERM 0x200
#define AE_HAS_FILETYPE 0x400
#define AE_HAS_UID 0x800
#define AE_HAS_GID 0x1000
#define AE_HAS_RDEV 0x2000

/* What a symbolic link points at (for systems that tell them apart). */
#define AE_SYMLINK_TYPE_UNDEFINED 0
#define AE_SYMLINK_TYPE_FILE 1
#define AE_SYMLINK_TYPE_DIRECTORY 2

/* Digest kinds. */
#define AE_DIGEST_MD5 1
#define AE_DIGEST_RMD160 2
#define AE_DIGEST_SHA1 3
#define AE_DIGEST_SHA256 4
#define AE_DIGEST_SHA384 5
#define AE_DIGEST_SHA512 6

/* Lifecycle. A new entry is zeroed and bound to the handle (or none), whose
 * conversion objects and error record serve it. Clear unbinds it too. */
archive_entry *archive_entry_new(archive_handle *handle);
archive_entry *archive_entry_clear(archive_entry *entry);
archive_entry *archive_entry_clone(archive_entry *entry);
void archive_entry_free(archive_entry *entry);

/* Times: seconds and nanoseconds (normalised into 0..999999999). */
int64_t archive_entry_atime(archive_entry *entry);
int32_t archive_entry_atime_nsec(archive_entry *entry);
int archive_entry_atime_is_set(archive_entry *entry);
void archive_entry_set_atime(archive_entry *entry, int64_t seconds, int32_t nanoseconds);
void archive_entry_unset_atime(archive_entry *entry);
int64_t archive_entry_ctime(archive_entry *entry);
int32_t archive_entry_ctime_nsec(archive_entry *entry);
int archive_entry_ctime_is_set(archive_entry *entry);
void archive_entry_set_ctime(archive_entry *entry, int64_t seconds, int32_t nanoseconds);
void archive_entry_unset_ctime(archive_entry *entry);
int64_t archive_entry_mtime(archive_entry *entry);
int32_t archive_entry_mtime_nsec(archive_entry *entry);
int archive_entry_mtime_is_set(archive_entry *entry);
void archive_entry_set_mtime(archive_entry *entry, int64_t seconds, int32_t nanoseconds);
void archive_entry_unset_mtime(archive_entry *entry);
int64_t archive_entry_birthtime(archive_entry *entry);
int32_t archive_entry_birthtime_nsec(archive_entry *entry);
int archive_entry_birthtime_is_set(archive_entry *entry);
void archive_entry_set_birthtime(archive_entry *entry, int64_t seconds, int32_t nanoseconds);
void archive_entry_unset_birthtime(archive_entry *entry);

/* Size (a negative value is stored as 0). */
int64_t archive_entry_size(archive_entry *entry);
int archive_entry_size_is_set(archive_entry *entry);
void archive_entry_set_size(archive_entry *entry, int64_t size);
void archive_entry_unset_size(archive_entry *entry);

/* Owners (a negative id is stored as 0), serial number (a negative one only
 * clears the mark), link count. */
int64_t archive_entry_uid(archive_entry *entry);
int archive_entry_uid_is_set(archive_entry *entry);
void archive_entry_set_uid(archive_entry *entry, int64_t uid);
int64_t archive_entry_gid(archive_entry *entry);
int archive_entry_gid_is_set(archive_entry *entry);
void archive_entry_set_gid(archive_entry *entry, int64_t gid);
int64_t archive_entry_ino(archive_entry *entry);
int archive_entry_ino_is_set(archive_entry *entry);
void archive_entry_set_ino(archive_entry *entry, int64_t ino);
uint32_t archive_entry_nlink(archive_entry *entry);
void archive_entry_set_nlink(archive_entry *entry, uint32_t nlink);

/* Devices, whole or as a major/minor pair. The rdev getters answer 0 unless
 * rdev is set. */
uint32_t archive_entry_dev(archive_entry *entry);
uint32_t archive_entry_devmajor(archive_entry *entry);
uint32_t archive_entry_devminor(archive_entry *entry);
int archive_entry_dev_is_set(archive_entry *entry);
void archive_entry_set_dev(archive_entry *entry, uint32_t dev);
void archive_entry_set_devmajor(archive_entry *entry, uint32_t major);
void archive_entry_set_devminor(archive_entry *entry, uint32_t minor);
uint32_t archive_entry_rdev(archive_entry *entry);
uint32_t archive_entry_rdevmajor(archive_entry *entry);
uint32_t archive_entry_rdevminor(archive_entry *entry);
int archive_entry_rdev_is_set(archive_entry *entry);
void archive_entry_set_rdev(archive_entry *entry, uint32_t rdev);
void archive_entry_set_rdevmajor(archive_entry *entry, uint32_t major);
void archive_entry_set_rdevminor(archive_entry *entry, uint32_t minor);

/* Mode: file type (AE_IF*) and permission bits (0x0FFF). */
uint32_t archive_entry_mode(archive_entry *entry);
void archive_entry_set_mode(archive_entry *entry, uint32_t mode);
uint32_t archive_entry_filetype(archive_entry *entry);
void archive_entry_set_filetype(archive_entry *entry, uint32_t type);
uint32_t archive_entry_perm(archive_entry *entry);
int archive_entry_perm_is_set(archive_entry *entry);
void archive_entry_set_perm(archive_entry *entry, uint32_t perm);
/* "drwxr-xr-x" and a twelfth character: "+" when the ACL has entries beyond
 * the mode, else a space. */
const char *archive_entry_strmode(archive_entry *entry);

/* Windows file attributes to set and to clear, and their text form
 * ("hidden", "rdonly", "system", each with a "no" to clear). Copying a text
 * answers the first word it did not know, or none. */
void archive_entry_fflags(archive_entry *entry, uint32_t *set, uint32_t *clear);
void archive_entry_set_fflags(archive_entry *entry, uint32_t set, uint32_t clear);
const char *archive_entry_fflags_text(archive_entry *entry);
const char *archive_entry_copy_fflags_text(archive_entry *entry, const char *text);
const char *archive_entry_copy_fflags_text_len(archive_entry *entry, const char *text, size_t length);

/* Path. Setting none makes it absent. The narrow getter answers the UTF-8
 * form when the locale cannot represent the path. The UTF-8 update answers
 * 1 when all three forms could be made. */
const char *archive_entry_pathname(archive_entry *entry);
const wchar16 *archive_entry_pathname_w(archive_entry *entry);
const char *archive_entry_pathname_utf8(archive_entry *entry);
void archive_entry_set_pathname(archive_entry *entry, const char *name);
void archive_entry_copy_pathname(archive_entry *entry, const char *name);
void archive_entry_copy_pathname_w(archive_entry *entry, const wchar16 *name);
int archive_entry_update_pathname_utf8(archive_entry *entry, const char *name);

/* Owner and group names. */
const char *archive_entry_uname(archive_entry *entry);
const wchar16 *archive_entry_uname_w(archive_entry *entry);
void archive_entry_set_uname(archive_entry *entry, const char *name);
void archive_entry_copy_uname(archive_entry *entry, const char *name);
const char *archive_entry_gname(archive_entry *entry);
const wchar16 *archive_entry_gname_w(archive_entry *entry);
void archive_entry_set_gname(archive_entry *entry, const char *name);
void archive_entry_copy_gname(archive_entry *entry, const char *name);

/* The path on disk the entry was read from. */
const char *archive_entry_sourcepath(archive_entry *entry);
void archive_entry_copy_sourcepath_w(archive_entry *entry, const wchar16 *path);

/*
 * Links. Hard and symbolic link targets share one slot; AE_HAS_HARDLINK and
 * AE_HAS_SYMLINK say which it is, and each getter answers none unless its
 * mark is set.
 * - set_hardlink: a text makes a hard link (the symlink mark is cleared);
 *   none clears the hard-link mark, and the text unless it is a symlink's.
 * - copy_hardlink: stores a text and marks a hard link, the symlink mark as
 *   it was; none does nothing to a symlink, else clears the hard link.
 * - set/copy_symlink: a text makes a symbolic link (the hard-link mark is
 *   cleared); none does nothing to a hard link, else clears the slot.
 * - set/copy_link: stores the text, a hard link unless it is a symlink.
 */
const char *archive_entry_hardlink(archive_entry *entry);
const wchar16 *archive_entry_hardlink_w(archive_entry *entry);
const char *archive_entry_hardlink_utf8(archive_entry *entry);
void archive_entry_set_hardlink(archive_entry *entry, const char *target);
void archive_entry_copy_hardlink(archive_entry *entry, const char *target);
void archive_entry_copy_hardlink_w(archive_entry *entry, const wchar16 *target);
int archive_entry_update_hardlink_utf8(archive_entry *entry, const char *target);
const char *archive_entry_symlink(archive_entry *entry);
const wchar16 *archive_entry_symlink_w(archive_entry *entry);
const char *archive_entry_symlink_utf8(archive_entry *entry);
void archive_entry_set_symlink(archive_entry *entry, const char *target);
void archive_entry_copy_symlink(archive_entry *entry, const char *target);
void archive_entry_copy_symlink_w(archive_entry *entry, const wchar16 *target);
int archive_entry_update_symlink_utf8(archive_entry *entry, const char *target);
void archive_entry_set_link(archive_entry *entry, const char *target);
void archive_entry_copy_link(archive_entry *entry, const char *target);
/* Make the stored target a hard link, or a symbolic link. */
void archive_entry_set_link_to_hardlink(archive_entry *entry);
void archive_entry_set_link_to_symlink(archive_entry *entry);
int archive_entry_symlink_type(archive_entry *entry);
void archive_entry_set_symlink_type(archive_entry *entry, int type);

/* Encryption marks. */
int archive_entry_is_data_encrypted(archive_entry *entry);
int archive_entry_is_metadata_encrypted(archive_entry *entry);
int archive_entry_is_encrypted(archive_entry *entry);
void archive_entry_set_is_data_encrypted(archive_entry *entry, int encrypted);
void archive_entry_set_is_metadata_encrypted(archive_entry *entry, int encrypted);

/* Mac metadata, carried unchanged (none or size 0 releases it). */
const void *archive_entry_mac_metadata(archive_entry *entry, size_t *size);
void archive_entry_copy_mac_metadata(archive_entry *entry, const void *data, size_t size);

/* Digests of the data by kind (AE_DIGEST_*): none when not set; setting an
 * unknown kind answers AR_WARN. */
const unsigned char *archive_entry_digest(archive_entry *entry, int kind);
int archive_entry_set_digest(archive_entry *entry, int kind, const unsigned char *digest);

/* Extended attributes; iteration yields the newest first. next answers
 * AR_OK, or AR_WARN with none at the end. */
void archive_entry_xattr_clear(archive_entry *entry);
void archive_entry_xattr_add_entry(archive_entry *entry, const char *name, const void *value, size_t size);
int archive_entry_xattr_count(archive_entry *entry);
int archive_entry_xattr_reset(archive_entry *entry);
int archive_entry_xattr_next(archive_entry *entry, const char **name, const void **value, size_t *size);

/* Data regions of a sparse file, in increasing order (set the size first;
 * regions past the size, overlapping or negative are ignored). A single
 * region covering the whole size counts as not sparse (0). next answers
 * AR_OK, or AR_WARN at the end. */
void archive_entry_sparse_clear(archive_entry *entry);
void archive_entry_sparse_add_entry(archive_entry *entry, int64_t offset, int64_t length);
int archive_entry_sparse_count(archive_entry *entry);
int archive_entry_sparse_reset(archive_entry *entry);
int archive_entry_sparse_next(archive_entry *entry, int64_t *offset, int64_t *length);

/* ACL types, tags and permissions. */
#define ACL_TYPE_ACCESS 0x100
#define ACL_TYPE_DEFAULT 0x200
#define ACL_TYPE_ALLOW 0x400
#define ACL_TYPE_DENY 0x800
#define ACL_TYPE_AUDIT 0x1000
#define ACL_TYPE_ALARM 0x2000
#define ACL_TYPE_POSIX1E (ACL_TYPE_ACCESS | ACL_TYPE_DEFAULT)
#define ACL_TYPE_NFS4 (ACL_TYPE_ALLOW | ACL_TYPE_DENY | ACL_TYPE_AUDIT | ACL_TYPE_ALARM)

#define ACL_USER 10001
#define ACL_USER_OBJ 10002
#define ACL_GROUP 10003
#define ACL_GROUP_OBJ 10004
#define ACL_MASK 10005
#define ACL_OTHER 10006
#define ACL_EVERYONE 10107

#define ACL_EXECUTE 0x1
#define ACL_WRITE 0x2
#define ACL_READ 0x4
#define ACL_READ_DATA 0x8
#define ACL_LIST_DIRECTORY 0x8
#define ACL_WRITE_DATA 0x10
#define ACL_ADD_FILE 0x10
#define ACL_APPEND_DATA 0x20
#define ACL_ADD_SUBDIRECTORY 0x20
#define ACL_READ_NAMED_ATTRS 0x40
#define ACL_WRITE_NAMED_ATTRS 0x80
#define ACL_DELETE_CHILD 0x100
#define ACL_READ_ATTRIBUTES 0x200
#define ACL_WRITE_ATTRIBUTES 0x400
#define ACL_DELETE 0x800
#define ACL_READ_ACL 0x1000
#define ACL_WRITE_ACL 0x2000
#define ACL_WRITE_OWNER 0x4000
#define ACL_SYNCHRONIZE 0x8000

#define ACL_ENTRY_INHERITED 0x1000000
#define ACL_ENTRY_FILE_INHERIT 0x2000000
#define ACL_ENTRY_DIRECTORY_INHERIT 0x4000000
#define ACL_ENTRY_NO_PROPAGATE_INHERIT 0x8000000
#define ACL_ENTRY_INHERIT_ONLY 0x10000000
#define ACL_ENTRY_SUCCESSFUL_ACCESS 0x20000000
#define ACL_ENTRY_FAILED_ACCESS 0x40000000

/* Text flags; ACL_TYPE_ACCESS and ACL_TYPE_DEFAULT may be added to choose
 * which POSIX.1e ACL to produce. */
#define ACL_TEXT_EXTRA_ID 0x1
#define ACL_TEXT_MARK_DEFAULT 0x2
#define ACL_TEXT_SOLARIS 0x4
#define ACL_TEXT_COMMAS 0x8
#define ACL_TEXT_COMPACT 0x10

/* The entry's ACL. The owner, owning-group and other entries of an access
 * ACL are the mode's permission bits and are never stored as entries. */
void archive_entry_acl_clear(archive_entry *entry);
/* AR_OK, AR_WARN (the name was not convertible) or AR_FAILED (not valid). */
int archive_entry_acl_add_entry(archive_entry *entry, int type, int permset, int tag, int id, const char *name);
/* The number of entries of `types` (an access ACL with entries counts its
 * three mode entries too), and start iterating over them. */
int archive_entry_acl_reset(archive_entry *entry, int types);
/* AR_OK with the next entry, or AR_EOF. */
int archive_entry_acl_next(archive_entry *entry, int types, int *type, int *permset, int *tag, int *id,
                           const char **name);
int archive_entry_acl_count(archive_entry *entry, int types);
/* The union of the types present. */
int archive_entry_acl_types(archive_entry *entry);
/* The ACL as text (owned by the entry until its ACL changes), or none when
 * there is nothing beyond the mode. */
const char *archive_entry_acl_to_text(archive_entry *entry, ar_ssize_t *length, int flags);
/* Parses a text of `type` (ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT or
 * ACL_TYPE_NFS4): AR_OK, AR_WARN (entries skipped), AR_FAILED or AR_FATAL. */
int archive_entry_acl_from_text(archive_entry *entry, const char *text, int type);

#ifdef __cplusplus
}
#endif

#endif
