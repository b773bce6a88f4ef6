// The entry record's layout, and the forms of its text operations that take
// a conversion object (for format readers and writers).
#ifndef TESSAROLIN_CORE_ENTRY_H
#define TESSAROLIN_CORE_ENTRY_H

#include <cstddef>
#include <cstdint>

#include "core/acl.h"
#include "core/entry_string.h"
#include "tessarolin/entry.h"

struct charset_conversion;

struct entry_time {
    int64_t seconds = 0;
    int32_t nanoseconds = 0;  // 0..999999999
};

struct entry_xattr {
    entry_xattr *next = nullptr;
    char *name = nullptr;
    void *value = nullptr;
    size_t size = 0;
};

struct entry_sparse {
    entry_sparse *next = nullptr;
    int64_t offset = 0;
    int64_t length = 0;
};

// Digest bits of entry_digests.set.
constexpr uint32_t AE_DIGEST_BIT(int kind) { return 1u << (kind - 1); }

struct entry_digests {
    uint32_t set = 0;
    unsigned char md5[16] = {};
    unsigned char rmd160[20] = {};
    unsigned char sha1[20] = {};
    unsigned char sha256[32] = {};
    unsigned char sha384[48] = {};
    unsigned char sha512[64] = {};
};

constexpr uint8_t AE_ENCRYPTION_DATA = 1;
constexpr uint8_t AE_ENCRYPTION_METADATA = 2;

struct archive_entry {
    archive_handle *handle = nullptr;  // serves conversions and their errors
    entry_time atime, ctime, mtime, birthtime;
    int64_t gid = 0;
    int64_t ino = 0;
    uint32_t nlink = 0;
    int64_t size = 0;
    int64_t uid = 0;
    int32_t dev_is_broken_down = 0;
    uint32_t dev = 0, devmajor = 0, devminor = 0;
    int32_t rdev_is_broken_down = 0;
    uint32_t rdev = 0, rdevmajor = 0, rdevminor = 0;
    uint32_t set = 0;  // AE_HAS_*
    uint32_t fflags_set = 0, fflags_clear = 0;
    uint8_t encryption = 0;
    void *mac_metadata = nullptr;
    size_t mac_metadata_size = 0;
    entry_digests digests;
    acl_list acl;  // its mode is the entry's mode
    entry_xattr *xattr_head = nullptr;
    entry_xattr *xattr_iterator = nullptr;
    entry_sparse *sparse_head = nullptr;
    entry_sparse *sparse_tail = nullptr;
    entry_sparse *sparse_iterator = nullptr;
    char strmode[12] = {};
    int32_t symlink_type = AE_SYMLINK_TYPE_UNDEFINED;
    // The texts come last: an entry cleared for reuse keeps their buffers
    // and has everything before them zeroed (every default there is zero).
    multi_form_string fflags_text;
    multi_form_string gname;
    multi_form_string linkname;  // hard or symbolic, as the set marks say
    multi_form_string pathname;
    multi_form_string uname;
    multi_form_string sourcepath;
};

// Clears the entry as archive_entry_clear does but keeps its handle, so that
// an entry read into again still has its handle's conversion objects and
// error record (the read handle's next-header operations use it).
archive_entry *archive_entry_clear_keeping_handle(archive_entry *entry);

// Makes `copy` what archive_entry_clone(entry) would be, reusing the record
// and its text buffers; returns copy.
archive_entry *archive_entry_copy_into(archive_entry *copy, archive_entry *entry);

// Conversion-object forms. Setters: without a conversion the bytes (up to a
// zero byte or `length`) are taken as they are; with one they are decoded.
// 0, or -1 with errno (ENOMEM, EILSEQ), the text then absent. Getters: 0, or
// -1 with errno, the text and length then showing what was produced; an
// absent text is none with length 0.
int archive_entry_copy_pathname_converted(archive_entry *entry, const char *name, size_t length,
                                          charset_conversion *sc);
int archive_entry_pathname_converted(archive_entry *entry, const char **name, size_t *length,
                                     charset_conversion *sc);
int archive_entry_copy_uname_converted(archive_entry *entry, const char *name, size_t length, charset_conversion *sc);
int archive_entry_uname_converted(archive_entry *entry, const char **name, size_t *length, charset_conversion *sc);
int archive_entry_copy_gname_converted(archive_entry *entry, const char *name, size_t length, charset_conversion *sc);
int archive_entry_gname_converted(archive_entry *entry, const char **name, size_t *length, charset_conversion *sc);
int archive_entry_copy_hardlink_converted(archive_entry *entry, const char *target, size_t length,
                                          charset_conversion *sc);
int archive_entry_hardlink_converted(archive_entry *entry, const char **target, size_t *length,
                                     charset_conversion *sc);
int archive_entry_copy_symlink_converted(archive_entry *entry, const char *target, size_t length,
                                         charset_conversion *sc);
int archive_entry_symlink_converted(archive_entry *entry, const char **target, size_t *length,
                                    charset_conversion *sc);
int archive_entry_copy_link_converted(archive_entry *entry, const char *target, size_t length,
                                      charset_conversion *sc);

#endif
