/*
 * Keeps an access control list in two places, the permission bits of a mode word and a linked list
 * for the other entries, and converts it to and from text. Text is cut into fields, each entry is
 * parsed as POSIX.1e or NFSv4, and the result goes through acl_list_add_named, which updates the
 * mode or appends to the list. Output runs the other way, from mode and list into one string.
 * Reading entry by entry needs acl_list_rewind before acl_list_next, since both share the cursor
 * kept in the record. The archive_entry functions at the end apply all this to an entry's own
 * list.
 */
#include "core/acl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "core/entry.h"
#include "core/handle.h"

namespace {

// Permission bits that acl_list_append refuses in an NFSv4 entry. The mask includes the sign bit,
// so the check casts the permset to unsigned first.
constexpr uint32_t nfs4_invalid_bits = 0x80FF0006;
// Number of entries synthesized from the mode: owner, group and other. It must agree with
// is_mode_tag and with the states that acl_list_next steps through.
constexpr int32_t mode_tags_count = 3;

bool is_mode_tag(int32_t tag) { return tag == ACL_USER_OBJ || tag == ACL_GROUP_OBJ || tag == ACL_OTHER; }

// The entries of an access ACL that the mode holds.
bool is_mode_entry(const acl_list_item *item) { return item->type == ACL_TYPE_ACCESS && is_mode_tag(item->tag); }

// Releases the cached text form. The buffer comes from acl_list_format and is released with free,
// so the string code must hand out malloc memory. Pointers returned earlier by
// archive_entry_acl_to_text die here.
void drop_text(acl_list *acl)
{
    std::free(acl->text);
    acl->text = nullptr;
}

// Shift of a mode entry's permissions within the mode.
int mode_shift(int32_t tag) { return tag == ACL_USER_OBJ ? 6 : tag == ACL_GROUP_OBJ ? 3 : 0; }

// ---- The parser ----

struct field {
    const char *start = nullptr;
    const char *end = nullptr;
    size_t length() const { return static_cast<size_t>(end - start); }
    bool empty() const { return start == end; }
    bool is(std::string_view word) const { return std::string_view(start, length()) == word; }
};

// One field: leading blanks skipped; it ends at a blank or separator; the
// scanner then moves past the next separator (a '#' comment runs to the end
// of the entry). Answers the separator, or '\0' at the end of the text.
char next_field(const char **p, const char *end, field *f)
{
    // Newlines count as leading blanks here, so blank lines before an entry vanish instead of
    // producing empty entries.
    const char *s = *p;
    while (s < end && (*s == ' ' || *s == '\t' || *s == '\n'))
        ++s;
    f->start = s;
    while (s < end && *s != ' ' && *s != '\t' && *s != '\n' && *s != ',' && *s != ':' && *s != '#')
        ++s;
    f->end = s;
    // Whatever follows a blank inside a field is passed over up to the separator: "bob smith:"
    // gives the field "bob" and the separator ':'.
    while (s < end && *s != ',' && *s != ':' && *s != '\n' && *s != '#')
        ++s;
    char separator = s < end ? *s : '\0';
    // The separator stays '#' although the scan moves on, which tells the caller that the entry
    // has ended. A comma ends the comment just as a newline does.
    if (separator == '#')
        while (s < end && *s != ',' && *s != '\n')
            ++s;
    // Stepping over the separator guarantees progress: each call either consumes at least one
    // character or is already at the end, so the parse loop terminates.
    if (s < end)
        ++s;
    *p = s;
    return separator;
}

// All decimal digits: true with the value, which is INT32_MAX for anything
// at or past it.
bool decimal(const field &f, int32_t *value)
{
    if (f.empty())
        return false;
    int64_t n = 0;
    for (const char *s = f.start; s < f.end; ++s) {
        if (*s < '0' || *s > '9')
            return false;
        n = n * 10 + (*s - '0');
        // Clamping after each digit keeps n small enough that the next multiplication by ten
        // cannot overflow 64 bits, however long the digit string is. The parser later rejects the
        // clamped value as an id.
        if (n > std::numeric_limits<int32_t>::max())
            n = std::numeric_limits<int32_t>::max();
    }
    *value = static_cast<int32_t>(n);
    return true;
}

// A POSIX.1e mode: one or more of '-', r, w, x in either case.
bool posix_mode(const field &f, int32_t *permset)
{
    // An empty field is no mode, which lets parse_posix_entry reject entries whose permissions are
    // absent. "-" or "---" is valid and means no permissions.
    if (f.empty())
        return false;
    *permset = 0;
    for (const char *s = f.start; s < f.end; ++s) {
        switch (*s) {
        case 'r': case 'R': *permset |= ACL_READ; break;
        case 'w': case 'W': *permset |= ACL_WRITE; break;
        case 'x': case 'X': *permset |= ACL_EXECUTE; break;
        case '-': break;
        default: return false;
        }
    }
    return true;
}

// Pairs a letter with its bit. The same tables drive parsing and output, so a letter added to one
// is understood in both directions.
struct letter {
    char c;
    int32_t bit;
};

// The order here is the order of output, and without the compact flag each row takes one column, a
// letter or a dash. Reordering rows changes the generated text but not what the parser accepts.
constexpr letter nfs4_permission_letters[] = {
    {'r', ACL_READ_DATA},        {'w', ACL_WRITE_DATA},       {'x', ACL_EXECUTE},
    {'p', ACL_APPEND_DATA},      {'d', ACL_DELETE},           {'D', ACL_DELETE_CHILD},
    {'a', ACL_READ_ATTRIBUTES},  {'A', ACL_WRITE_ATTRIBUTES}, {'R', ACL_READ_NAMED_ATTRS},
    {'W', ACL_WRITE_NAMED_ATTRS}, {'c', ACL_READ_ACL},        {'C', ACL_WRITE_ACL},
    {'o', ACL_WRITE_OWNER},      {'s', ACL_SYNCHRONIZE},
};

// Kept apart from the permissions because letters repeat with other meanings: 'd' is delete above
// and directory inheritance here. The position of the field in the entry decides which table
// applies.
constexpr letter nfs4_flag_letters[] = {
    {'f', ACL_ENTRY_FILE_INHERIT},     {'d', ACL_ENTRY_DIRECTORY_INHERIT},
    {'i', ACL_ENTRY_INHERIT_ONLY},     {'n', ACL_ENTRY_NO_PROPAGATE_INHERIT},
    {'S', ACL_ENTRY_SUCCESSFUL_ACCESS}, {'F', ACL_ENTRY_FAILED_ACCESS},
    {'I', ACL_ENTRY_INHERITED},
};

// Letters of one table ('-' ignored); false for an unknown letter.
template <size_t N>
bool nfs4_letters(const field &f, const letter (&table)[N], int32_t *bits)
{
    // Bits are added to *bits without clearing it first, because permissions and flags are
    // collected into the same permset by two calls. An empty field is valid and adds nothing.
    for (const char *s = f.start; s < f.end; ++s) {
        if (*s == '-')
            continue;
        bool known = false;
        for (const letter &l : table) {
            if (l.c == *s) {
                *bits |= l.bit;
                known = true;
                break;
            }
        }
        if (!known)
            return false;
    }
    return true;
}

// Enough for the longest NFSv4 form: tag, name, permissions, flags, type and id. POSIX.1e entries
// use at most five, counting a leading "default".
constexpr int max_fields = 6;

// What a line of text yields before it reaches the list. An id of -1 means none was given, and
// name still points into the text being parsed.
struct parsed_entry {
    int32_t type = 0;
    int32_t tag = 0;
    int32_t permset = 0;
    int32_t id = -1;
    field name;
};

// A POSIX.1e entry of fields f (count of them in the text); false to skip it.
bool parse_posix_entry(field *f, int count, int32_t want_type, parsed_entry *e)
{
    // Index of the tag field: 1 when a separate "default" or "d" field comes first, otherwise 0.
    // The later offsets are relative to it.
    int n = 0;
    e->type = want_type;
    // Both "default:user:..." and "defaultuser:..." are accepted. "default" has length 7, so the
    // tag is the next field; "defaultuser" has length 11, so seven characters are cut off and
    // "user" remains in the same field.
    if (f[0].length() > 0 && *f[0].start == 'd' &&
        (f[0].length() == 1 || (f[0].length() >= 7 && std::memcmp(f[0].start + 1, "efault", 6) == 0))) {
        e->type = ACL_TYPE_DEFAULT;
        if (f[0].length() > 7)
            f[0].start += 7;  // the older form: defaultuser, defaultgroup, ...
        else
            n = 1;
    }
    int32_t id;
    // A number in the name position wins over one in the trailing id position. "user:1000:rwx"
    // gives id 1000 from the second field, "user:bob:rwx:1000" gives it from the fourth.
    if (decimal(f[n + 1], &id))
        e->id = id;
    else if (count > n + 3 && decimal(f[n + 3], &id))
        e->id = id;
    const field &tag = f[n];
    if (tag.is("u") || tag.is("user"))
        e->tag = ACL_USER_OBJ;
    else if (tag.is("g") || tag.is("group"))
        e->tag = ACL_GROUP_OBJ;
    else if (tag.is("o") || tag.is("other"))
        e->tag = ACL_OTHER;
    else if (tag.is("m") || tag.is("mask"))
        e->tag = ACL_MASK;
    else
        return false;
    bool solaris = false;
    // Other and mask have no name, so the short form "other:r-x" puts the mode where a name would
    // be. With two fields that mode is taken directly; with three, as in "other::r-x", the middle
    // one must be empty.
    if (e->tag == ACL_OTHER || e->tag == ACL_MASK) {
        if (count == n + 2 && posix_mode(f[n + 1], &e->permset))
            solaris = true;
        else if (count == n + 3 && !f[n + 1].empty())
            return false;
    } else if (e->id != -1 || !f[n + 1].empty()) {
        e->name = f[n + 1];
        e->tag = e->tag == ACL_USER_OBJ ? ACL_USER : ACL_GROUP;
    }
    return solaris || posix_mode(f[n + 2], &e->permset);
}

// Parses an NFSv4 entry; false makes the caller skip it. User and group entries carry a name
// field, which moves the remaining fields by one: "owner@:rw::allow" has its type in f[3],
// "user:bob:rw::allow" in f[4].
bool parse_nfs4_entry(const field *f, parsed_entry *e)
{
    const field &tag = f[0];
    int n = 0;
    if (tag.is("user"))
        e->tag = ACL_USER;
    else if (tag.is("group"))
        e->tag = ACL_GROUP;
    else if (tag.is("owner@"))
        e->tag = ACL_USER_OBJ;
    else if (tag.is("group@"))
        e->tag = ACL_GROUP_OBJ;
    else if (tag.is("everyone@"))
        e->tag = ACL_EVERYONE;
    else
        return false;
    int32_t id;
    if (e->tag == ACL_USER || e->tag == ACL_GROUP) {
        n = 1;
        e->name = f[1];
        if (decimal(f[1], &id))
            e->id = id;
    }
    if (!nfs4_letters(f[n + 1], nfs4_permission_letters, &e->permset) ||
        !nfs4_letters(f[n + 2], nfs4_flag_letters, &e->permset))
        return false;
    const field &type = f[n + 3];
    if (type.is("deny"))
        e->type = ACL_TYPE_DENY;
    else if (type.is("allow"))
        e->type = ACL_TYPE_ALLOW;
    else if (type.is("audit"))
        e->type = ACL_TYPE_AUDIT;
    else if (type.is("alarm"))
        e->type = ACL_TYPE_ALARM;
    else
        return false;
    // A trailing id replaces one read from the name field. A missing or non-numeric field leaves
    // the earlier id in place.
    if (decimal(f[n + 4], &id))
        e->id = id;
    return true;
}

// ---- The producer ----

void append_posix_letters(archive_string *out, int32_t permset)
{
    // Each mask covers all three permission triples, so a plain value from 0 to 7 works: 5 gives
    // "r-x". Callers shift and mask the mode down to such a value.
    archive_strappend_char(out, (permset & 0444) ? 'r' : '-');
    archive_strappend_char(out, (permset & 0222) ? 'w' : '-');
    archive_strappend_char(out, (permset & 0111) ? 'x' : '-');
}

template <size_t N>
void append_nfs4_letters(archive_string *out, int32_t permset, const letter (&table)[N], bool compact)
{
    for (const letter &l : table) {
        if (permset & l.bit)
            archive_strappend_char(out, l.c);
        else if (!compact)
            archive_strappend_char(out, '-');
    }
}

// Negative ids, including the -1 that stands for no id, are written as 0.
void append_decimal(archive_string *out, int32_t value)
{
    archive_string_sprintf(out, "%d", value < 0 ? 0 : value);
}

const char *tag_word(int32_t tag, bool nfs4)
{
    switch (tag) {
    case ACL_USER_OBJ: return nfs4 ? "owner@" : "user";
    case ACL_USER: return "user";
    case ACL_GROUP_OBJ: return nfs4 ? "group@" : "group";
    case ACL_GROUP: return "group";
    case ACL_MASK: return "mask";
    case ACL_OTHER: return "other";
    case ACL_EVERYONE: return "everyone@";
    default: return "";
    }
}

const char *nfs4_type_word(int32_t type)
{
    switch (type) {
    case ACL_TYPE_ALLOW: return "allow";
    case ACL_TYPE_DENY: return "deny";
    case ACL_TYPE_AUDIT: return "audit";
    default: return "alarm";
    }
}

// One entry's text; false when its name cannot be converted.
bool append_entry(archive_handle *handle, archive_string *out, acl_list_item *item, int32_t flags,
                  charset_conversion *sc)
{
    bool nfs4 = (item->type & ACL_TYPE_NFS4) != 0;
    const char *name = nullptr;
    size_t name_length = 0;
    if (multi_form_get_converted(handle, &item->name, &name, &name_length, sc) != 0)
        return false;
    // The id is wanted as a trailing field when there is no name to identify the entry or when the
    // caller asks for it. Otherwise -1 suppresses it.
    int32_t id = (name == nullptr || (flags & ACL_TEXT_EXTRA_ID)) ? item->id : -1;
    bool named_tag = item->tag == ACL_USER || item->tag == ACL_GROUP;
    if (!named_tag) {
        name = nullptr;
        id = -1;
    }
    if ((item->type == ACL_TYPE_DEFAULT) && (flags & ACL_TEXT_MARK_DEFAULT))
        archive_strcat(out, "default:");
    archive_strcat(out, tag_word(item->tag, nfs4));
    archive_strappend_char(out, ':');
    if (!nfs4 || named_tag) {
        if (name != nullptr) {
            archive_strncat(out, name, name_length);
        } else if (named_tag) {
            append_decimal(out, item->id);
            if (!nfs4)
                id = -1;
        }
        // The Solaris style omits the empty name field of other and mask, giving "mask:r-x"
        // instead of "mask::r-x". The parser reads both.
        bool solaris_short = (flags & ACL_TEXT_SOLARIS) && (item->tag == ACL_OTHER || item->tag == ACL_MASK);
        if (!solaris_short)
            archive_strappend_char(out, ':');
    }
    if (!nfs4) {
        append_posix_letters(out, item->permset);
    } else {
        bool compact = (flags & ACL_TEXT_COMPACT) != 0;
        append_nfs4_letters(out, item->permset, nfs4_permission_letters, compact);
        archive_strappend_char(out, ':');
        append_nfs4_letters(out, item->permset, nfs4_flag_letters, compact);
        archive_strappend_char(out, ':');
        archive_strcat(out, nfs4_type_word(item->type));
    }
    if (id != -1) {
        archive_strappend_char(out, ':');
        append_decimal(out, id);
    }
    return true;
}

}  // namespace

// ---- The record ----

void acl_list_clear(acl_list *acl)
{
    while (acl->head != nullptr) {
        acl_list_item *next = acl->head->next;
        multi_form_free(&acl->head->name);
        delete acl->head;
        acl->head = next;
    }
    drop_text(acl);
    acl->iterator = nullptr;
    acl->types = 0;
    acl->state = 0;
}

// Replaces dest with a copy of src. The two must be different records, because dest is emptied
// before src is read. The copy's cursor is at the end, so rewind it before reading entries.
void acl_list_copy(acl_list *dest, const acl_list *src)
{
    acl_list_clear(dest);
    dest->mode = src->mode;
    for (const acl_list_item *item = src->head; item != nullptr; item = item->next) {
        acl_list_item *copy = acl_list_append(dest, item->type, item->permset, item->tag, item->id);
        if (copy != nullptr)
            multi_form_copy(&copy->name, &item->name);
    }
}

// Validates an entry, then updates a matching one or adds a new one at the tail, so order is
// preserved, which matters for NFSv4 rules. Returns null for a rejected entry or when memory runs
// out. Unlike acl_list_add_named, it never writes to the mode.
acl_list_item *acl_list_append(acl_list *acl, int32_t type, int32_t permset, int32_t tag, int32_t id)
{
    // The checks against types keep a list purely POSIX.1e or purely NFSv4: the first stored entry
    // settles the family, and entries of the other are refused until the list is cleared.
    switch (type) {
    case ACL_TYPE_ACCESS: case ACL_TYPE_DEFAULT:
        if ((acl->types & ACL_TYPE_NFS4) || permset < 0 || permset > 7)
            return nullptr;
        break;
    case ACL_TYPE_ALLOW: case ACL_TYPE_DENY: case ACL_TYPE_AUDIT: case ACL_TYPE_ALARM:
        if ((acl->types & ACL_TYPE_POSIX1E) || (static_cast<uint32_t>(permset) & nfs4_invalid_bits))
            return nullptr;
        break;
    default:
        return nullptr;
    }
    bool posix = (type & ACL_TYPE_POSIX1E) != 0;
    switch (tag) {
    case ACL_USER: case ACL_USER_OBJ: case ACL_GROUP: case ACL_GROUP_OBJ: break;
    case ACL_MASK: case ACL_OTHER: if (!posix) return nullptr; break;
    case ACL_EVERYONE: if (posix) return nullptr; break;
    default: return nullptr;
    }
    // Done before the search because a merge changes permissions too and would also make the
    // cached text stale. A refused entry has returned by now and leaves the text alone.
    drop_text(acl);
    acl_list_item **tail = &acl->head;
    for (acl_list_item *item = acl->head; item != nullptr; item = item->next) {
        // POSIX.1e entries with the same type, tag and id are one entry, but
        // named entries without an id never merge.
        if (posix && item->type == type && item->tag == tag && item->id == id &&
            !(id == -1 && (tag == ACL_USER || tag == ACL_GROUP))) {
            item->permset = permset;
            return item;
        }
        tail = &item->next;
    }
    auto *item = new (std::nothrow) acl_list_item;
    if (item == nullptr)
        return nullptr;
    item->type = type;
    item->tag = tag;
    item->id = id;
    item->permset = permset;
    *tail = item;
    acl->types |= type;
    return item;
}

// Owner, group and other entries of the access ACL go into the mode, and the rest go to the list.
// AR_FAILED means the entry was not stored, while AR_WARN means it was stored but its name could
// not be converted.
int acl_list_add_named(acl_list *acl, int32_t type, int32_t permset, int32_t tag, int32_t id, const char *name,
                       size_t name_length, charset_conversion *sc)
{
    if (type == ACL_TYPE_ACCESS && permset >= 0 && permset <= 7 && is_mode_tag(tag)) {
        int shift = mode_shift(tag);
        // Clears one three-bit group and fills it. With mode 0644, ACL_GROUP_OBJ and permset 5,
        // the shift is 3: 0644 & ~0070 is 0604, and adding 0050 gives 0654. The range check above
        // keeps permset from spilling into neighbouring bits.
        acl->mode = static_cast<uint16_t>((acl->mode & ~(07 << shift)) | (permset << shift));
        return AR_OK;
    }
    acl_list_item *item = acl_list_append(acl, type, permset, tag, id);
    if (item == nullptr)
        return AR_FAILED;
    // The entry may be an existing one that was merged into, so an absent name must erase the old
    // one.
    if (name == nullptr || name_length == 0 || *name == '\0') {
        multi_form_clear(&item->name);
        return AR_OK;
    }
    if (multi_form_set_converted(&item->name, name, name_length, sc) != 0)
        return errno == ENOMEM ? AR_FATAL : AR_WARN;
    return AR_OK;
}

namespace {

// Counts list entries matching the type mask. The three mode entries are added when access entries
// are requested and something matched, so an ACL that is nothing but a mode counts as 0.
int count_entries(const acl_list *acl, int32_t types)
{
    int count = 0;
    for (const acl_list_item *item = acl->head; item != nullptr; item = item->next)
        if (item->type & types)
            ++count;
    if (count > 0 && (types & ACL_TYPE_ACCESS))
        count += mode_tags_count;
    return count;
}

}  // namespace

// Prepares for acl_list_next and returns the number of entries. Pass the same types to both, as
// this choice decides whether the mode entries come first.
int acl_list_rewind(acl_list *acl, int32_t types)
{
    int count = count_entries(acl, types);
    int threshold = (types & ACL_TYPE_ACCESS) ? mode_tags_count : 0;
    // One matching named user gives 1 + 3 = 4, above the threshold of 3, so iteration starts at
    // ACL_USER_OBJ. With no match the count is 0 and the mode entries are not reported.
    acl->state = count > threshold ? ACL_USER_OBJ : 0;
    acl->iterator = acl->head;
    return count;
}

int acl_list_next(archive_handle *handle, acl_list *acl, int32_t types, int32_t *type, int32_t *permset,
                  int32_t *tag, int32_t *id, const char **name)
{
    *name = nullptr;
    *id = -1;
    // The access ACL starts with its three mode entries.
    if ((types & ACL_TYPE_ACCESS) && acl->state != 0) {
        *type = ACL_TYPE_ACCESS;
        *tag = acl->state;
        *permset = (acl->mode >> mode_shift(acl->state)) & 07;
        // Steps owner, group, other, then 0, after which the next call goes on to the list.
        acl->state = acl->state == ACL_USER_OBJ ? ACL_GROUP_OBJ : acl->state == ACL_GROUP_OBJ ? ACL_OTHER : 0;
        return AR_OK;
    }
    while (acl->iterator != nullptr && !(acl->iterator->type & types))
        acl->iterator = acl->iterator->next;
    acl_list_item *item = acl->iterator;
    if (item == nullptr) {
        *type = 0;
        *permset = 0;
        *tag = 0;
        return AR_EOF;
    }
    // Advanced before returning, so the following call resumes after this entry.
    acl->iterator = item->next;
    *type = item->type;
    *tag = item->tag;
    *permset = item->permset;
    *id = item->id;
    if (multi_form_get_mbs(handle, &item->name, name) != 0 && errno == ENOMEM)
        archive_fatal_error(1, "No memory");
    return AR_OK;
}

// Tells whether there is more than the mode can express; permissions held in the mode do not
// count.
bool acl_list_has_extra_entries(const acl_list *acl) { return acl->head != nullptr; }

// ---- Text forms ----

int acl_list_parse(acl_list *acl, const char *text, int32_t want_type, charset_conversion *sc)
{
    return acl_list_parse_n(acl, text, std::strlen(text), want_type, sc);
}

// Adds the entries in text to the list without clearing it first. Malformed entries are skipped
// and turn the result into AR_WARN. An entry the list refuses ends the parse at once, and those
// added before it remain.
int acl_list_parse_n(acl_list *acl, const char *text, size_t length, int32_t want_type, charset_conversion *sc)
{
    int expected;
    switch (want_type) {
    // Plain entries of mixed POSIX.1e text are access entries, and a "default" prefix on an entry
    // overrides that.
    case ACL_TYPE_POSIX1E: want_type = ACL_TYPE_ACCESS; expected = 5; break;
    case ACL_TYPE_ACCESS: case ACL_TYPE_DEFAULT: expected = 5; break;
    case ACL_TYPE_NFS4: expected = 6; break;
    default: return AR_FATAL;
    }
    int status = AR_OK;
    int32_t types = 0;
    const char *p = text;
    const char *end = text + length;
    while (p < end && *p != '\0') {
        field f[max_fields];
        int count = 0;
        char separator;
        do {
            field one;
            separator = next_field(&p, end, &one);
            if (count < expected)
                f[count] = one;
            // Surplus fields are counted though not stored, since parse_posix_entry uses the count
            // to tell short forms from long ones.
            ++count;
        } while (separator == ':');
        // Missing fields become empty slices, so the entry parsers can look at fixed positions
        // without checking the count.
        for (int i = count; i < expected; ++i)
            f[i] = field{end, end};
        if (f[0].start >= end) {
            status = AR_WARN;
            continue;
        }
        if (*f[0].start == '#')
            continue;
        parsed_entry e;
        bool valid = want_type == ACL_TYPE_NFS4 ? parse_nfs4_entry(f, &e) : parse_posix_entry(f, count, want_type, &e);
        if (!valid || e.id == std::numeric_limits<int32_t>::max()) {
            status = AR_WARN;
            continue;
        }
        int r = acl_list_add_named(acl, e.type, e.permset, e.tag, e.id, e.name.start, e.name.length(), sc);
        if (r == AR_FAILED || r == AR_FATAL)
            return r;
        if (r != AR_OK)
            status = AR_WARN;
        types |= e.type;
    }
    acl_list_rewind(acl, types);
    return status;
}

// Builds the text in a buffer that the caller must free. Returns null, with *length set to 0, when
// no requested entry goes beyond the mode or a name cannot be converted.
char *acl_list_format(archive_handle *handle, acl_list *acl, ar_ssize_t *length, int32_t flags,
                      charset_conversion *sc)
{
    if (length != nullptr)
        *length = 0;
    int32_t want;
    if (acl->types & ACL_TYPE_NFS4) {
        if (acl->types & ACL_TYPE_POSIX1E)
            return nullptr;
        want = ACL_TYPE_NFS4;
    } else {
        want = flags & ACL_TYPE_POSIX1E;
        if (want == 0)
            want = ACL_TYPE_POSIX1E;
        // With access and default entries in one text, the prefix is needed to tell them apart.
        // When one kind alone is requested, the caller's flag decides.
        if (want == ACL_TYPE_POSIX1E)
            flags |= ACL_TEXT_MARK_DEFAULT;
    }
    bool any = false;
    for (const acl_list_item *item = acl->head; item != nullptr && !any; item = item->next)
        any = (item->type & want) && !is_mode_entry(item);
    if (!any)
        return nullptr;
    char separator = (flags & ACL_TEXT_COMMAS) ? ',' : '\n';
    archive_string out;
    // The mode supplies the first three lines: 0750 gives "user::rwx", "group::r-x" and
    // "other::---". Matching items in the list are skipped below so they do not appear twice.
    if (want & ACL_TYPE_ACCESS) {
        archive_strcat(&out, "user::");
        append_posix_letters(&out, (acl->mode >> 6) & 07);
        archive_strappend_char(&out, separator);
        archive_strcat(&out, "group::");
        append_posix_letters(&out, (acl->mode >> 3) & 07);
        archive_strappend_char(&out, separator);
        archive_strcat(&out, (flags & ACL_TEXT_SOLARIS) ? "other:" : "other::");
        append_posix_letters(&out, acl->mode & 07);
    }
    for (acl_list_item *item = acl->head; item != nullptr; item = item->next) {
        if (!(item->type & want) || is_mode_entry(item))
            continue;
        if (out.length > 0)
            archive_strappend_char(&out, separator);
        if (!append_entry(handle, &out, item, flags, sc)) {
            archive_string_free(&out);
            return nullptr;
        }
    }
    if (length != nullptr)
        *length = static_cast<ar_ssize_t>(out.length);
    return out.s;  // the string's buffer becomes the caller's
}

// ---- The entry's ACL ----

void archive_entry_acl_clear(archive_entry *entry) { acl_list_clear(&entry->acl); }

int archive_entry_acl_add_entry(archive_entry *entry, int type, int permset, int tag, int id, const char *name)
{
    return acl_list_add_named(&entry->acl, type, permset, tag, id, name, name != nullptr ? std::strlen(name) : 0,
                              nullptr);
}

int archive_entry_acl_reset(archive_entry *entry, int types) { return acl_list_rewind(&entry->acl, types); }

int archive_entry_acl_next(archive_entry *entry, int types, int *type, int *permset, int *tag, int *id,
                           const char **name)
{
    return acl_list_next(entry->handle, &entry->acl, types, type, permset, tag, id, name);
}

int archive_entry_acl_count(archive_entry *entry, int types) { return count_entries(&entry->acl, types); }

int archive_entry_acl_types(archive_entry *entry) { return entry->acl.types; }

// The entry owns the returned text. It is rebuilt on each call and stays valid until the next
// call, a clear, or an addition that reaches the list.
const char *archive_entry_acl_to_text(archive_entry *entry, ar_ssize_t *length, int flags)
{
    drop_text(&entry->acl);
    entry->acl.text = acl_list_format(entry->handle, &entry->acl, length, flags, nullptr);
    return entry->acl.text;
}

int archive_entry_acl_from_text(archive_entry *entry, const char *text, int type)
{
    return acl_list_parse(&entry->acl, text, type, nullptr);
}
