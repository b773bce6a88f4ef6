// The ACL record every entry carries: the file's mode plus POSIX.1e or NFSv4
// access-control entries, and their text forms.
#ifndef TESSAROLIN_CORE_ACL_H
#define TESSAROLIN_CORE_ACL_H

#include <cstddef>
#include <cstdint>

#include "core/entry_string.h"
#include "tessarolin/entry.h"

struct acl_list_item {
    acl_list_item *next = nullptr;
    int32_t type = 0;     // one ACL_TYPE_* bit
    int32_t tag = 0;      // ACL_USER ... ACL_EVERYONE
    int32_t permset = 0;  // permission bits, and NFSv4 inheritance flags
    int32_t id = -1;      // -1 when none
    multi_form_string name;
};

struct acl_list {
    uint16_t mode = 0;  // file type and permission bits
    acl_list_item *head = nullptr;
    acl_list_item *iterator = nullptr;
    int32_t state = 0;  // ACL_USER_OBJ while the three mode entries are being visited
    char *text = nullptr;  // the cached text form, dropped when an entry is added
    int32_t types = 0;     // union of the entries' types
};

void acl_list_clear(acl_list *acl);
void acl_list_copy(acl_list *dest, const acl_list *src);
// The entry made (or updated), or none when the type, tag or permissions are
// not valid together, or memory ran out.
acl_list_item *acl_list_append(acl_list *acl, int32_t type, int32_t permset, int32_t tag, int32_t id);
// AR_OK, AR_WARN (the name could not be converted), AR_FAILED (not valid) or
// AR_FATAL (no memory for the name).
int acl_list_add_named(acl_list *acl, int32_t type, int32_t permset, int32_t tag, int32_t id, const char *name,
                       size_t name_length, struct charset_conversion *sc);
// Counts the entries of `types` (plus the three mode entries for an access
// ACL that has entries) and starts iterating.
int acl_list_rewind(acl_list *acl, int32_t types);
// The next entry of `types`: AR_OK with its fields, or AR_EOF at the end. The
// name is the narrow form (none for the mode entries).
int acl_list_next(archive_handle *handle, acl_list *acl, int32_t types, int32_t *type, int32_t *permset,
                  int32_t *tag, int32_t *id, const char **name);
// True when the ACL has entries beyond the three the mode implies.
bool acl_list_has_extra_entries(const acl_list *acl);

// The text parser: AR_OK, AR_WARN (entries skipped), AR_FAILED or AR_FATAL.
int acl_list_parse(acl_list *acl, const char *text, int32_t want_type, struct charset_conversion *sc);
int acl_list_parse_n(acl_list *acl, const char *text, size_t length, int32_t want_type,
                     struct charset_conversion *sc);
// The text producer: an owned text (free it) with its length, or none.
char *acl_list_format(archive_handle *handle, acl_list *acl, ar_ssize_t *length, int32_t flags,
                      struct charset_conversion *sc);

#endif
