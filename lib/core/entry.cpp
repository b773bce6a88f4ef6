/*
 * Holds the metadata of one archive entry and answers for it through plain functions over a single
 * record. Marks in the entry's set field tell a value that was given from a field that is merely
 * zero; setters raise them and unsetters drop them. Texts are kept in a form that can be asked for
 * in several encodings, and getters convert through the entry's handle, with memory shortage
 * ending the process. Extended attributes and sparse regions are linked lists owned by the entry,
 * each walked by a reset call followed by repeated next calls that share one cursor per list. The
 * size has to be set before sparse regions are added, because regions are checked against it.
 */
#include "core/entry.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>

#include "core/handle.h"

namespace {

// Callers carry on as if the allocation had succeeded, so this relies on archive_fatal_error not
// coming back; returning from a [[noreturn]] function is undefined.
[[noreturn]] void no_memory() { archive_fatal_error(1, "No memory"); }

// A getter's answer: the text, none when it cannot be made; memory shortage
// ends the process.
template <typename Unit>
const Unit *answer(int result, const Unit *text)
{
    // errno is read after the conversion has returned, so nothing that could change errno may be
    // put between the multi_form call and this function.
    if (result == 0)
        return text;
    if (errno == ENOMEM)
        no_memory();
    return nullptr;
}

// Pairs the conversion with answer(), so the text getters share one rule for failure: null for a
// text that cannot be converted, end of process for memory shortage. The handle is passed along
// because the conversion depends on it.
const char *get_mbs(archive_entry *entry, multi_form_string *mfs)
{
    const char *text;
    int result = multi_form_get_mbs(entry->handle, mfs, &text);
    return answer(result, text);
}

const wchar16 *get_wcs(archive_entry *entry, multi_form_string *mfs)
{
    const wchar16 *text;
    int result = multi_form_get_wcs(entry->handle, mfs, &text);
    return answer(result, text);
}

const char *get_utf8(archive_entry *entry, multi_form_string *mfs)
{
    const char *text;
    int result = multi_form_get_utf8(entry->handle, mfs, &text);
    return answer(result, text);
}

// Stores a time with its nanoseconds brought into 0 to 999999999, moving whole seconds into the
// seconds field, and marks it as given. The mark is passed in, so it has to belong to the same
// time as t.
void set_time(archive_entry *entry, entry_time *t, uint32_t mark, int64_t seconds, int32_t nanoseconds)
{
    constexpr int32_t billion = 1000000000;
    // Division truncates toward zero, so a negative remainder is lifted by one second's worth and
    // the carry lowered to match. For 5 seconds and -1 nanoseconds, carry is 0 and rest is -1,
    // which become -1 and 999999999, and 4 seconds are stored. An int32_t holds little more than
    // two billion, so carry stays within -3 to 2.
    int64_t carry = nanoseconds / billion;
    int32_t rest = nanoseconds % billion;
    if (rest < 0) {
        rest += billion;
        --carry;
    }
    // Saturate instead of wrapping at the ends of the range.
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
    // The comparisons subtract the carry from the limit instead of adding it to seconds, because
    // the sum itself could overflow, which is undefined for signed integers. When a limit is hit,
    // the normalized nanoseconds are still stored beside it.
    if (carry > 0 && seconds > highest - carry)
        t->seconds = highest;
    else if (carry < 0 && seconds < lowest - carry)
        t->seconds = lowest;
    else
        t->seconds = seconds + carry;
    t->nanoseconds = rest;
    entry->set |= mark;
}

// Zeroes the value as well as dropping the mark, so the getters, which don't look at the mark,
// answer 0 for an unset time.
void unset_time(archive_entry *entry, entry_time *t, uint32_t mark)
{
    *t = entry_time{};
    entry->set &= ~mark;
}

// The whole device number from a major/minor pair, and the halves of a whole one.
uint32_t combined_device(uint32_t major, uint32_t minor) { return (minor & ~0xFF00u) | ((major << 8) & 0xFF00u); }
// Bits 8 to 15 of a whole number hold the major and the remaining bits the minor: major 8 and
// minor 1 combine to 0x801 and split back into 8 and 1. A separate pair can hold more than the
// whole number can: combining cuts a major to its low 8 bits and drops bits 8 to 15 of a minor.
uint32_t major_of(uint32_t dev) { return (dev >> 8) & 0xFF; }
uint32_t minor_of(uint32_t dev) { return dev & ~0xFF00u; }

// True if at least one of the bits in mark is set, so a mask of several marks asks for any of
// them.
bool has(const archive_entry *entry, uint32_t mark) { return (entry->set & mark) != 0; }

void free_xattrs(archive_entry *entry)
{
    // The successor is read before the node is deleted, and the head moves on each round, so the
    // list ends up empty. Name and value come from malloc and the node from new, hence the two
    // ways of release.
    while (entry->xattr_head != nullptr) {
        entry_xattr *next = entry->xattr_head->next;
        std::free(entry->xattr_head->name);
        std::free(entry->xattr_head->value);
        delete entry->xattr_head;
        entry->xattr_head = next;
    }
    // The cursor may point at a node just freed; with null, the next call of
    // archive_entry_xattr_next reports the end.
    entry->xattr_iterator = nullptr;
}

void free_sparse(archive_entry *entry)
{
    while (entry->sparse_head != nullptr) {
        entry_sparse *next = entry->sparse_head->next;
        delete entry->sparse_head;
        entry->sparse_head = next;
    }
    // The tail has to go with the nodes, since archive_entry_sparse_add_entry reads it to decide
    // whether to extend the last region or append a new one.
    entry->sparse_tail = nullptr;
    entry->sparse_iterator = nullptr;
}

// The entry's texts, which an entry cleared for reuse keeps with their buffers.
multi_form_string archive_entry::*const text_fields[] = {
    &archive_entry::fflags_text, &archive_entry::gname,  &archive_entry::linkname,
    &archive_entry::pathname,    &archive_entry::uname,  &archive_entry::sourcepath,
};

// Frees what the entry owns but leaves mac_metadata pointing at freed memory, so the caller must
// overwrite or delete the entry straight afterwards. The two callers do just that.
void release_parts(archive_entry *entry)
{
    for (multi_form_string archive_entry::*field : text_fields)
        multi_form_free(&(entry->*field));
    std::free(entry->mac_metadata);
    acl_list_clear(&entry->acl);
    free_xattrs(entry);
    free_sparse(entry);
}

// Clears the entry and sets its handle; its texts become absent but keep
// their buffers, so that an entry filled again per header allocates nothing.
void reset_keeping_buffers(archive_entry *entry, archive_handle *handle)
{
    // Owned memory is released first, because the zeroing below wipes the pointers to it and the
    // blocks would then be lost.
    std::free(entry->mac_metadata);
    acl_list_clear(&entry->acl);
    free_xattrs(entry);
    free_sparse(entry);
    // Filling the record with zero bytes is valid only while it stays a plain type; a member with
    // a constructor or a virtual function would stop the build here.
    static_assert(std::is_standard_layout_v<archive_entry> && std::is_trivially_copyable_v<archive_entry>);
    // The texts must be the last members, with nothing between or after them, and as many as
    // text_fields lists. Otherwise the zeroing would miss a field or wipe a text's buffer pointer.
    // A new text therefore goes in the struct's tail and in text_fields together.
    static_assert(offsetof(archive_entry, sourcepath) + sizeof(multi_form_string) == sizeof(archive_entry) &&
                  sizeof(archive_entry) - offsetof(archive_entry, fflags_text) ==
                      std::size(text_fields) * sizeof(multi_form_string));
    // Everything before the texts is zero in a blank entry (every default
    // is 0 or none): stores only, no blank record to read. In pieces of a
    // constant 64 bytes, which become vector stores: the whole prefix at
    // once became a string store that is slow to start.
    constexpr size_t prefix = offsetof(archive_entry, fflags_text), piece = 64;
    // The loop clears whole pieces and the last memset the remainder. With a prefix of 200 bytes,
    // it clears 0 to 191 in three rounds, and then 8 bytes from offset 192.
    auto *to = reinterpret_cast<unsigned char *>(entry);
    for (size_t done = 0; done + piece <= prefix; done += piece)
        std::memset(to + done, 0, piece);
    std::memset(to + prefix / piece * piece, 0, prefix % piece);
    // The handle lies in the zeroed part, so it is stored after the clearing. A caller may pass
    // entry->handle itself, as the parameter holds its value from before.
    entry->handle = handle;
    for (multi_form_string archive_entry::*field : text_fields)
        multi_form_clear(&(entry->*field));
}

// ---- File attributes ----

struct fflag_name {
    // Skipping the first two characters gives the setting name, so one string serves both:
    // "nohidden" clears the bit and "hidden" sets it. An entry without the "no" prefix would break
    // the lookup and the output.
    const char *name;  // the clearing name, with its "no"
    uint32_t bit;
};

// Several names may share a bit. Parsing accepts them all, while archive_entry_fflags_text writes
// the first one listed for a bit, so the order decides the spelling that is produced: hidden,
// rdonly and system.
constexpr fflag_name fflag_names[] = {
    {"nohidden", 0x2}, {"nouhidden", 0x2}, {"nordonly", 0x1}, {"nourdonly", 0x1},
    {"noreadonly", 0x1}, {"nosystem", 0x4}, {"nousystem", 0x4},
};

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ','; }

// Rebuilds both bit sets from the text; the first word no name matches, or none.
const char *parse_fflags(const char *text, size_t length, uint32_t *set, uint32_t *clear)
{
    *set = 0;
    *clear = 0;
    const char *failed = nullptr;
    const char *end = text + length;
    const char *p = text;
    // Leading separators are skipped here and trailing ones at the end of each round, so p stands
    // on a word's first character whenever the loop is entered, and runs such as ", " yield no
    // empty words.
    while (p < end && is_separator(*p))
        ++p;
    while (p < end) {
        const char *word_end = p;
        while (word_end < end && !is_separator(*word_end))
            ++word_end;
        // Lengths are compared before bytes, because a word ends at a separator or at the text's
        // end and need not be followed by a terminator.
        size_t n = static_cast<size_t>(word_end - p);
        bool known = false;
        for (const fflag_name &f : fflag_names) {
            if (std::strlen(f.name) == n && std::memcmp(f.name, p, n) == 0) {
                *clear |= f.bit;
                known = true;
                break;
            }
            // The word matches the name without its "no", so it sets the bit. For "hidden", n is
            // 6: "nohidden" has 8 characters and fails the first test, 8 - 2 equals 6 and the rest
            // matches, so 0x2 goes into set. The text "rdonly,nosystem" yields set 0x1 and clear
            // 0x4.
            if (std::strlen(f.name) - 2 == n && std::memcmp(f.name + 2, p, n) == 0) {
                *set |= f.bit;
                known = true;
                break;
            }
        }
        // An unknown word is remembered without stopping the parse, so known words after it still
        // count. Only the first is kept, as a pointer into the caller's text that runs on past the
        // word.
        if (!known && failed == nullptr)
            failed = p;
        p = word_end;
        while (p < end && is_separator(*p))
            ++p;
    }
    return failed;
}

}  // namespace

// ---- Lifecycle ----

archive_entry *archive_entry_new(archive_handle *handle)
{
    // Shortage is reported as null here instead of ending the process, so callers have to check,
    // as archive_entry_clone does.
    auto *entry = new (std::nothrow) archive_entry;
    if (entry != nullptr)
        entry->handle = handle;
    return entry;
}

// Returns the entry to its blank state, giving up the text buffers and also the handle. To refill
// an entry for the same archive, archive_entry_clear_keeping_handle spares both. Null is passed
// through.
archive_entry *archive_entry_clear(archive_entry *entry)
{
    if (entry == nullptr)
        return nullptr;
    // Has to precede the assignment, which overwrites the pointers to the owned memory.
    release_parts(entry);
    *entry = archive_entry{};
    return entry;
}

archive_entry *archive_entry_clear_keeping_handle(archive_entry *entry)
{
    if (entry == nullptr)
        return nullptr;
    reset_keeping_buffers(entry, entry->handle);
    return entry;
}

// Makes a deep copy with the same handle, or null when no entry can be allocated. The source must
// not be null, as its handle is read at once.
archive_entry *archive_entry_clone(archive_entry *entry)
{
    archive_entry *copy = archive_entry_new(entry->handle);
    return copy != nullptr ? archive_entry_copy_into(copy, entry) : nullptr;
}

// Makes copy a deep duplicate of entry and returns it, reusing the text buffers copy already has.
// The two must be different entries, since the first step wipes copy. The iteration cursors are
// not carried over, so a walk over the copy has to begin with a reset.
archive_entry *archive_entry_copy_into(archive_entry *copy, archive_entry *entry)
{
    reset_keeping_buffers(copy, entry->handle);
    copy->atime = entry->atime;
    copy->ctime = entry->ctime;
    copy->mtime = entry->mtime;
    copy->birthtime = entry->birthtime;
    copy->gid = entry->gid;
    copy->ino = entry->ino;
    copy->nlink = entry->nlink;
    // The size has to be in place before the sparse regions are added below, because regions
    // reaching past it are dropped.
    copy->size = entry->size;
    copy->uid = entry->uid;
    copy->dev_is_broken_down = entry->dev_is_broken_down;
    copy->dev = entry->dev;
    copy->devmajor = entry->devmajor;
    copy->devminor = entry->devminor;
    copy->rdev_is_broken_down = entry->rdev_is_broken_down;
    copy->rdev = entry->rdev;
    copy->rdevmajor = entry->rdevmajor;
    copy->rdevminor = entry->rdevminor;
    copy->set = entry->set;
    // Bits and text are copied separately and directly: archive_entry_set_fflags would clear the
    // text, and parsing the text again could lose bits that have no name.
    copy->fflags_set = entry->fflags_set;
    copy->fflags_clear = entry->fflags_clear;
    multi_form_copy(&copy->fflags_text, &entry->fflags_text);
    multi_form_copy(&copy->gname, &entry->gname);
    multi_form_copy(&copy->linkname, &entry->linkname);
    multi_form_copy(&copy->pathname, &entry->pathname);
    multi_form_copy(&copy->uname, &entry->uname);
    multi_form_copy(&copy->sourcepath, &entry->sourcepath);
    copy->symlink_type = entry->symlink_type;
    copy->encryption = entry->encryption;
    copy->digests = entry->digests;
    acl_list_copy(&copy->acl, &entry->acl);
    archive_entry_copy_mac_metadata(copy, entry->mac_metadata, entry->mac_metadata_size);
    // Adding puts each attribute at the front, so the copy lists them in the reverse of the
    // source's order.
    for (entry_xattr *x = entry->xattr_head; x != nullptr; x = x->next)
        archive_entry_xattr_add_entry(copy, x->name, x->value, x->size);
    // Regions are appended at the tail and so keep their ascending order, which the adding
    // function requires.
    for (entry_sparse *s = entry->sparse_head; s != nullptr; s = s->next)
        archive_entry_sparse_add_entry(copy, s->offset, s->length);
    return copy;
}

void archive_entry_free(archive_entry *entry)
{
    if (entry == nullptr)
        return;
    release_parts(entry);
    delete entry;
}

// ---- Times ----

int64_t archive_entry_atime(archive_entry *entry) { return entry->atime.seconds; }
int32_t archive_entry_atime_nsec(archive_entry *entry) { return entry->atime.nanoseconds; }
// The getters above answer 0 for a time that was not given, so this is the way to tell it from a
// real time of 0.
int archive_entry_atime_is_set(archive_entry *entry) { return has(entry, AE_HAS_ATIME); }
void archive_entry_set_atime(archive_entry *entry, int64_t seconds, int32_t nanoseconds)
{
    set_time(entry, &entry->atime, AE_HAS_ATIME, seconds, nanoseconds);
}
void archive_entry_unset_atime(archive_entry *entry) { unset_time(entry, &entry->atime, AE_HAS_ATIME); }

int64_t archive_entry_ctime(archive_entry *entry) { return entry->ctime.seconds; }
int32_t archive_entry_ctime_nsec(archive_entry *entry) { return entry->ctime.nanoseconds; }
int archive_entry_ctime_is_set(archive_entry *entry) { return has(entry, AE_HAS_CTIME); }
void archive_entry_set_ctime(archive_entry *entry, int64_t seconds, int32_t nanoseconds)
{
    set_time(entry, &entry->ctime, AE_HAS_CTIME, seconds, nanoseconds);
}
void archive_entry_unset_ctime(archive_entry *entry) { unset_time(entry, &entry->ctime, AE_HAS_CTIME); }

int64_t archive_entry_mtime(archive_entry *entry) { return entry->mtime.seconds; }
int32_t archive_entry_mtime_nsec(archive_entry *entry) { return entry->mtime.nanoseconds; }
int archive_entry_mtime_is_set(archive_entry *entry) { return has(entry, AE_HAS_MTIME); }
void archive_entry_set_mtime(archive_entry *entry, int64_t seconds, int32_t nanoseconds)
{
    set_time(entry, &entry->mtime, AE_HAS_MTIME, seconds, nanoseconds);
}
void archive_entry_unset_mtime(archive_entry *entry) { unset_time(entry, &entry->mtime, AE_HAS_MTIME); }

int64_t archive_entry_birthtime(archive_entry *entry) { return entry->birthtime.seconds; }
int32_t archive_entry_birthtime_nsec(archive_entry *entry) { return entry->birthtime.nanoseconds; }
int archive_entry_birthtime_is_set(archive_entry *entry) { return has(entry, AE_HAS_BIRTHTIME); }
void archive_entry_set_birthtime(archive_entry *entry, int64_t seconds, int32_t nanoseconds)
{
    set_time(entry, &entry->birthtime, AE_HAS_BIRTHTIME, seconds, nanoseconds);
}
void archive_entry_unset_birthtime(archive_entry *entry)
{
    unset_time(entry, &entry->birthtime, AE_HAS_BIRTHTIME);
}

// ---- Sizes, owners, serial numbers ----

int64_t archive_entry_size(archive_entry *entry) { return entry->size; }
int archive_entry_size_is_set(archive_entry *entry) { return has(entry, AE_HAS_SIZE); }
// A negative size is stored as 0 and still counts as given: after -5, the getter answers 0 and
// archive_entry_size_is_set is true. Regions already in the sparse list are not checked against
// the new size.
void archive_entry_set_size(archive_entry *entry, int64_t size)
{
    entry->size = size < 0 ? 0 : size;
    entry->set |= AE_HAS_SIZE;
}
void archive_entry_unset_size(archive_entry *entry)
{
    entry->size = 0;
    entry->set &= ~static_cast<uint32_t>(AE_HAS_SIZE);
}

int64_t archive_entry_uid(archive_entry *entry) { return entry->uid; }
int archive_entry_uid_is_set(archive_entry *entry) { return has(entry, AE_HAS_UID); }
// Negative owner numbers become 0 and are marked as given, here and for the group below.
void archive_entry_set_uid(archive_entry *entry, int64_t uid)
{
    entry->uid = uid < 0 ? 0 : uid;
    entry->set |= AE_HAS_UID;
}

int64_t archive_entry_gid(archive_entry *entry) { return entry->gid; }
int archive_entry_gid_is_set(archive_entry *entry) { return has(entry, AE_HAS_GID); }
void archive_entry_set_gid(archive_entry *entry, int64_t gid)
{
    entry->gid = gid < 0 ? 0 : gid;
    entry->set |= AE_HAS_GID;
}

int64_t archive_entry_ino(archive_entry *entry) { return entry->ino; }
int archive_entry_ino_is_set(archive_entry *entry) { return has(entry, AE_HAS_INO); }
// A negative number withdraws the mark instead of being stored as 0. The field itself is left as
// it was, so ask archive_entry_ino_is_set before relying on the getter.
void archive_entry_set_ino(archive_entry *entry, int64_t ino)
{
    if (ino < 0) {
        entry->set &= ~static_cast<uint32_t>(AE_HAS_INO);
        return;
    }
    entry->ino = ino;
    entry->set |= AE_HAS_INO;
}

uint32_t archive_entry_nlink(archive_entry *entry) { return entry->nlink; }
void archive_entry_set_nlink(archive_entry *entry, uint32_t nlink) { entry->nlink = nlink; }

// ---- Devices ----

uint32_t archive_entry_dev(archive_entry *entry)
{
    // The flag tells which form was stored last, and the getters derive the other one on demand.
    // With the pair 8 and 1, the whole number is 0x801; with 0x801 stored whole, the two getters
    // below answer 8 and 1.
    return entry->dev_is_broken_down ? combined_device(entry->devmajor, entry->devminor) : entry->dev;
}
uint32_t archive_entry_devmajor(archive_entry *entry)
{
    return entry->dev_is_broken_down ? entry->devmajor : major_of(entry->dev);
}
uint32_t archive_entry_devminor(archive_entry *entry)
{
    return entry->dev_is_broken_down ? entry->devminor : minor_of(entry->dev);
}
int archive_entry_dev_is_set(archive_entry *entry) { return has(entry, AE_HAS_DEV); }
void archive_entry_set_dev(archive_entry *entry, uint32_t dev)
{
    entry->dev = dev;
    entry->dev_is_broken_down = 0;
    entry->set |= AE_HAS_DEV;
}
// Storing one half switches the getters to the pair, and the other half is then read from its own
// field, not split from the whole number. Set both halves to define the device.
void archive_entry_set_devmajor(archive_entry *entry, uint32_t major)
{
    entry->devmajor = major;
    entry->dev_is_broken_down = 1;
    entry->set |= AE_HAS_DEV;
}
void archive_entry_set_devminor(archive_entry *entry, uint32_t minor)
{
    entry->devminor = minor;
    entry->dev_is_broken_down = 1;
    entry->set |= AE_HAS_DEV;
}

uint32_t archive_entry_rdev(archive_entry *entry)
{
    // Unlike the dev getters, the three rdev getters check the mark first and answer 0 for an
    // entry without a device number.
    if (!has(entry, AE_HAS_RDEV))
        return 0;
    return entry->rdev_is_broken_down ? combined_device(entry->rdevmajor, entry->rdevminor) : entry->rdev;
}
uint32_t archive_entry_rdevmajor(archive_entry *entry)
{
    if (!has(entry, AE_HAS_RDEV))
        return 0;
    return entry->rdev_is_broken_down ? entry->rdevmajor : major_of(entry->rdev);
}
uint32_t archive_entry_rdevminor(archive_entry *entry)
{
    if (!has(entry, AE_HAS_RDEV))
        return 0;
    return entry->rdev_is_broken_down ? entry->rdevminor : minor_of(entry->rdev);
}
int archive_entry_rdev_is_set(archive_entry *entry) { return has(entry, AE_HAS_RDEV); }
void archive_entry_set_rdev(archive_entry *entry, uint32_t rdev)
{
    entry->rdev = rdev;
    // Clearing the halves means that a later call setting just one of them pairs it with 0 and not
    // with a leftover.
    entry->rdevmajor = 0;
    entry->rdevminor = 0;
    entry->rdev_is_broken_down = 0;
    entry->set |= AE_HAS_RDEV;
}
void archive_entry_set_rdevmajor(archive_entry *entry, uint32_t major)
{
    entry->rdevmajor = major;
    entry->rdev_is_broken_down = 1;
    entry->set |= AE_HAS_RDEV;
}
void archive_entry_set_rdevminor(archive_entry *entry, uint32_t minor)
{
    entry->rdevminor = minor;
    entry->rdev_is_broken_down = 1;
    entry->set |= AE_HAS_RDEV;
}

// ---- Mode ----

uint32_t archive_entry_mode(archive_entry *entry) { return entry->acl.mode; }
// The mode is kept inside the ACL record, cut to 16 bits, and holds file type and permissions
// together. Setting it whole therefore raises both marks, while the two setters for the parts
// raise one each.
void archive_entry_set_mode(archive_entry *entry, uint32_t mode)
{
    entry->acl.mode = static_cast<uint16_t>(mode);
    entry->set |= AE_HAS_PERM | AE_HAS_FILETYPE;
}
uint32_t archive_entry_filetype(archive_entry *entry) { return entry->acl.mode & AE_IFMT; }
void archive_entry_set_filetype(archive_entry *entry, uint32_t type)
{
    // Replaces the type bits and keeps the permissions; bits of type outside the AE_IFMT mask are
    // ignored.
    entry->acl.mode = static_cast<uint16_t>((entry->acl.mode & ~AE_IFMT) | (type & AE_IFMT));
    entry->set |= AE_HAS_FILETYPE;
}
uint32_t archive_entry_perm(archive_entry *entry) { return entry->acl.mode & ~AE_IFMT; }
int archive_entry_perm_is_set(archive_entry *entry) { return has(entry, AE_HAS_PERM); }
void archive_entry_set_perm(archive_entry *entry, uint32_t perm)
{
    // The counterpart of archive_entry_set_filetype: type bits in perm are masked off, so they
    // cannot alter the stored type. The set-id and sticky bits count as permissions.
    entry->acl.mode = static_cast<uint16_t>((entry->acl.mode & AE_IFMT) | (perm & ~AE_IFMT & 0xFFFF));
    entry->set |= AE_HAS_PERM;
}

// Builds the mode text in the style of ls: one type letter, nine permission letters and an ACL
// mark. It is written into the entry itself, so the caller doesn't free it, and the next call on
// the same entry overwrites it.
const char *archive_entry_strmode(archive_entry *entry)
{
    static constexpr char letters[] = "rwxrwxrwx";
    char *text = entry->strmode;
    uint32_t mode = entry->acl.mode;
    switch (mode & AE_IFMT) {
    case AE_IFIFO: text[0] = 'p'; break;
    case AE_IFCHR: text[0] = 'c'; break;
    case AE_IFDIR: text[0] = 'd'; break;
    case AE_IFBLK: text[0] = 'b'; break;
    case AE_IFREG: text[0] = '-'; break;
    case AE_IFLNK: text[0] = 'l'; break;
    case AE_IFSOCK: text[0] = 's'; break;
    // Hard links may come without a file type of their own, so the link mark is consulted when the
    // type bits match no case.
    default: text[0] = has(entry, AE_HAS_HARDLINK) ? 'h' : '?'; break;
    }
    // The mask moves from the owner's read bit, 0400 at i = 0, to the others' execute bit, 0001 at
    // i = 8, in step with the letters. Mode 0640 gives "rw-r-----".
    for (int i = 0; i < 9; ++i)
        text[1 + i] = (mode & (0400u >> i)) ? letters[i] : '-';
    // The special bits share the execute positions, so they are written after the loop and replace
    // its letter: lower case when execute is set too, upper case when it is not. Mode 04755 gives
    // "rwsr-xr-x", and 04644 gives "rwSr--r--".
    if (mode & 04000)
        text[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000)
        text[6] = (mode & 0010) ? 's' : 'S';
    if (mode & 01000)
        text[9] = (mode & 0001) ? 't' : 'T';
    text[10] = acl_list_has_extra_entries(&entry->acl) ? '+' : ' ';
    text[11] = '\0';
    return text;
}

// ---- File attributes ----

void archive_entry_fflags(archive_entry *entry, uint32_t *set, uint32_t *clear)
{
    *set = entry->fflags_set;
    *clear = entry->fflags_clear;
}

// The stored text is dropped because archive_entry_fflags_text prefers it to the bits and would go
// on answering with the old attributes.
void archive_entry_set_fflags(archive_entry *entry, uint32_t set, uint32_t clear)
{
    multi_form_clear(&entry->fflags_text);
    entry->fflags_set = set;
    entry->fflags_clear = clear;
}

// Answers the stored text if there is one; otherwise it builds one from the bits and stores it, so
// that later calls find it. Null means there are neither text nor bits. With set 0x1 and clear
// 0x2, the result is "nohidden,rdonly", in table order.
const char *archive_entry_fflags_text(archive_entry *entry)
{
    const char *text = get_mbs(entry, &entry->fflags_text);
    if (text != nullptr)
        return text;
    if (entry->fflags_set == 0 && entry->fflags_clear == 0)
        return nullptr;
    archive_string built;
    uint32_t emitted = 0;
    for (const fflag_name &f : fflag_names) {
        bool to_set = (entry->fflags_set & f.bit) != 0;
        // A bit is written once, under its first name in the table, and skipped when it is in
        // neither set. A bit in both sets is written as set, since to_set picks the name.
        if ((emitted & f.bit) || !(to_set || (entry->fflags_clear & f.bit)))
            continue;
        if (built.length > 0)
            archive_strappend_char(&built, ',');
        archive_strcat(&built, to_set ? f.name + 2 : f.name);
        emitted |= f.bit;
    }
    multi_form_set_mbs_len(&entry->fflags_text, built.s, built.length);
    archive_string_free(&built);
    return get_mbs(entry, &entry->fflags_text);
}

const char *archive_entry_copy_fflags_text(archive_entry *entry, const char *text)
{
    // SIZE_MAX stands for no limit of its own, so the text has to end with a terminator.
    return archive_entry_copy_fflags_text_len(entry, text, SIZE_MAX);
}

// Stores the text as given, unknown words included, and replaces both bit sets with what it says.
// Returns a pointer to the first unknown word within the caller's text, or null if all were known.
// A null text empties both sets.
const char *archive_entry_copy_fflags_text_len(archive_entry *entry, const char *text, size_t length)
{
    multi_form_set_mbs_len(&entry->fflags_text, text, length);
    // The stored length is used for parsing, because length may be larger than the text, as with
    // SIZE_MAX, and would lead the parser past its end.
    size_t stored = text != nullptr ? entry->fflags_text.mbs.length : 0;
    return parse_fflags(text, stored, &entry->fflags_set, &entry->fflags_clear);
}

// ---- Path, owner and group names, source path ----

const char *archive_entry_pathname(archive_entry *entry)
{
    const char *text;
    if (multi_form_get_mbs(entry->handle, &entry->pathname, &text) == 0)
        return text;
    // errno still belongs to the failed conversion here. EILSEQ means the path has characters the
    // multibyte form can't express, in which case the UTF-8 form is answered, so the caller may
    // receive either encoding. The owner and group name getters have no such fallback and answer
    // null.
    if (errno == ENOMEM)
        no_memory();
    return errno == EILSEQ ? get_utf8(entry, &entry->pathname) : nullptr;
}
const wchar16 *archive_entry_pathname_w(archive_entry *entry) { return get_wcs(entry, &entry->pathname); }
const char *archive_entry_pathname_utf8(archive_entry *entry) { return get_utf8(entry, &entry->pathname); }
void archive_entry_set_pathname(archive_entry *entry, const char *name) { multi_form_set_mbs(&entry->pathname, name); }
void archive_entry_copy_pathname(archive_entry *entry, const char *name) { multi_form_set_mbs(&entry->pathname, name); }
void archive_entry_copy_pathname_w(archive_entry *entry, const wchar16 *name)
{
    multi_form_set_wcs(&entry->pathname, name);
}
int archive_entry_update_pathname_utf8(archive_entry *entry, const char *name)
{
    return multi_form_update_utf8(entry->handle, &entry->pathname, name);
}
int archive_entry_copy_pathname_converted(archive_entry *entry, const char *name, size_t length,
                                          charset_conversion *sc)
{
    return multi_form_set_converted(&entry->pathname, name, length, sc);
}
int archive_entry_pathname_converted(archive_entry *entry, const char **name, size_t *length,
                                     charset_conversion *sc)
{
    return multi_form_get_converted(entry->handle, &entry->pathname, name, length, sc);
}

const char *archive_entry_uname(archive_entry *entry) { return get_mbs(entry, &entry->uname); }
const wchar16 *archive_entry_uname_w(archive_entry *entry) { return get_wcs(entry, &entry->uname); }
void archive_entry_set_uname(archive_entry *entry, const char *name) { multi_form_set_mbs(&entry->uname, name); }
void archive_entry_copy_uname(archive_entry *entry, const char *name) { multi_form_set_mbs(&entry->uname, name); }
int archive_entry_copy_uname_converted(archive_entry *entry, const char *name, size_t length, charset_conversion *sc)
{
    return multi_form_set_converted(&entry->uname, name, length, sc);
}
int archive_entry_uname_converted(archive_entry *entry, const char **name, size_t *length, charset_conversion *sc)
{
    return multi_form_get_converted(entry->handle, &entry->uname, name, length, sc);
}

const char *archive_entry_gname(archive_entry *entry) { return get_mbs(entry, &entry->gname); }
const wchar16 *archive_entry_gname_w(archive_entry *entry) { return get_wcs(entry, &entry->gname); }
void archive_entry_set_gname(archive_entry *entry, const char *name) { multi_form_set_mbs(&entry->gname, name); }
void archive_entry_copy_gname(archive_entry *entry, const char *name) { multi_form_set_mbs(&entry->gname, name); }
int archive_entry_copy_gname_converted(archive_entry *entry, const char *name, size_t length, charset_conversion *sc)
{
    return multi_form_set_converted(&entry->gname, name, length, sc);
}
int archive_entry_gname_converted(archive_entry *entry, const char **name, size_t *length, charset_conversion *sc)
{
    return multi_form_get_converted(entry->handle, &entry->gname, name, length, sc);
}

const char *archive_entry_sourcepath(archive_entry *entry) { return get_mbs(entry, &entry->sourcepath); }
void archive_entry_copy_sourcepath_w(archive_entry *entry, const wchar16 *path)
{
    multi_form_set_wcs(&entry->sourcepath, path);
}

// ---- Links ----

namespace {

// Both kinds of link share the one linkname text; these marks say which kind it is. The getters
// for a kind answer none unless its mark is set, even when a text is stored.
constexpr uint32_t link_marks = AE_HAS_HARDLINK | AE_HAS_SYMLINK;

// The copy forms of a hard link: none leaves a symbolic link alone.
bool hardlink_copy_of_none(archive_entry *entry)
{
    if (has(entry, AE_HAS_SYMLINK))
        return true;
    multi_form_clear(&entry->linkname);
    entry->set &= ~static_cast<uint32_t>(AE_HAS_HARDLINK);
    // The answer is true in both cases, so that callers can chain the call to their null test and
    // return in one statement. The same holds for symlink_set_of_none.
    return true;
}

// The symbolic-link setters: none leaves a hard link alone.
bool symlink_set_of_none(archive_entry *entry)
{
    if (has(entry, AE_HAS_HARDLINK))
        return true;
    multi_form_clear(&entry->linkname);
    entry->set &= ~link_marks;
    return true;
}

// Replaces whichever link mark was set and leaves the target text alone, so it also serves to turn
// a hard link into a symbolic one.
void mark_symlink(archive_entry *entry)
{
    entry->set = (entry->set & ~link_marks) | AE_HAS_SYMLINK;
}

// Keeps a symbolic link symbolic and makes an entry of no stated kind a hard link.
void mark_link(archive_entry *entry)
{
    if (!has(entry, AE_HAS_SYMLINK))
        entry->set |= AE_HAS_HARDLINK;
}

const char *link_mbs(archive_entry *entry, uint32_t mark)
{
    return has(entry, mark) ? get_mbs(entry, &entry->linkname) : nullptr;
}

const wchar16 *link_wcs(archive_entry *entry, uint32_t mark)
{
    return has(entry, mark) ? get_wcs(entry, &entry->linkname) : nullptr;
}

int link_converted(archive_entry *entry, uint32_t mark, const char **target, size_t *length, charset_conversion *sc)
{
    if (!has(entry, mark)) {
        *target = nullptr;
        *length = 0;
        // Having no such link is a success with a null target, so callers must check the target as
        // well as the result.
        return 0;
    }
    return multi_form_get_converted(entry->handle, &entry->linkname, target, length, sc);
}

}  // namespace

const char *archive_entry_hardlink(archive_entry *entry) { return link_mbs(entry, AE_HAS_HARDLINK); }
const wchar16 *archive_entry_hardlink_w(archive_entry *entry) { return link_wcs(entry, AE_HAS_HARDLINK); }
const char *archive_entry_hardlink_utf8(archive_entry *entry)
{
    return has(entry, AE_HAS_HARDLINK) ? get_utf8(entry, &entry->linkname) : nullptr;
}
int archive_entry_hardlink_converted(archive_entry *entry, const char **target, size_t *length,
                                     charset_conversion *sc)
{
    return link_converted(entry, AE_HAS_HARDLINK, target, length, sc);
}

void archive_entry_set_hardlink(archive_entry *entry, const char *target)
{
    if (target == nullptr) {
        // Without a target, a symbolic link keeps its text, because linkname then belongs to it;
        // otherwise the text is cleared along with the mark.
        bool symlink = has(entry, AE_HAS_SYMLINK);
        entry->set &= ~static_cast<uint32_t>(AE_HAS_HARDLINK);
        if (!symlink)
            multi_form_clear(&entry->linkname);
        return;
    }
    multi_form_set_mbs(&entry->linkname, target);
    // Both marks are replaced, so an entry that was a symbolic link becomes a hard link with the
    // new target.
    entry->set = (entry->set & ~link_marks) | AE_HAS_HARDLINK;
}

void archive_entry_copy_hardlink(archive_entry *entry, const char *target)
{
    if (target == nullptr && hardlink_copy_of_none(entry))
        return;
    multi_form_set_mbs(&entry->linkname, target);
    entry->set |= AE_HAS_HARDLINK;
}

void archive_entry_copy_hardlink_w(archive_entry *entry, const wchar16 *target)
{
    if (target == nullptr && hardlink_copy_of_none(entry))
        return;
    multi_form_set_wcs(&entry->linkname, target);
    entry->set |= AE_HAS_HARDLINK;
}

int archive_entry_copy_hardlink_converted(archive_entry *entry, const char *target, size_t length,
                                          charset_conversion *sc)
{
    if (target == nullptr && hardlink_copy_of_none(entry))
        return 0;
    int result = multi_form_set_converted(&entry->linkname, target, length, sc);
    // The mark is raised only after a successful conversion; on failure the marks stay as they
    // were and the result goes to the caller.
    if (result == 0)
        entry->set |= AE_HAS_HARDLINK;
    return result;
}

int archive_entry_update_hardlink_utf8(archive_entry *entry, const char *target)
{
    // Without a target, a symbolic link is left untouched, mark and text. In the other cases the
    // mark is settled before the text is converted, so it stands whatever the update returns.
    if (target == nullptr && has(entry, AE_HAS_SYMLINK))
        return 0;
    if (target != nullptr)
        entry->set |= AE_HAS_HARDLINK;
    else
        entry->set &= ~static_cast<uint32_t>(AE_HAS_HARDLINK);
    return multi_form_update_utf8(entry->handle, &entry->linkname, target);
}

const char *archive_entry_symlink(archive_entry *entry) { return link_mbs(entry, AE_HAS_SYMLINK); }
const wchar16 *archive_entry_symlink_w(archive_entry *entry) { return link_wcs(entry, AE_HAS_SYMLINK); }
const char *archive_entry_symlink_utf8(archive_entry *entry)
{
    return has(entry, AE_HAS_SYMLINK) ? get_utf8(entry, &entry->linkname) : nullptr;
}
int archive_entry_symlink_converted(archive_entry *entry, const char **target, size_t *length,
                                    charset_conversion *sc)
{
    return link_converted(entry, AE_HAS_SYMLINK, target, length, sc);
}

void archive_entry_set_symlink(archive_entry *entry, const char *target)
{
    if (target == nullptr && symlink_set_of_none(entry))
        return;
    multi_form_set_mbs(&entry->linkname, target);
    mark_symlink(entry);
}

void archive_entry_copy_symlink(archive_entry *entry, const char *target) { archive_entry_set_symlink(entry, target); }

void archive_entry_copy_symlink_w(archive_entry *entry, const wchar16 *target)
{
    if (target == nullptr && symlink_set_of_none(entry))
        return;
    multi_form_set_wcs(&entry->linkname, target);
    mark_symlink(entry);
}

int archive_entry_copy_symlink_converted(archive_entry *entry, const char *target, size_t length,
                                         charset_conversion *sc)
{
    if (target == nullptr && symlink_set_of_none(entry))
        return 0;
    int result = multi_form_set_converted(&entry->linkname, target, length, sc);
    if (result == 0)
        mark_symlink(entry);
    return result;
}

int archive_entry_update_symlink_utf8(archive_entry *entry, const char *target)
{
    if (target == nullptr && has(entry, AE_HAS_HARDLINK))
        return 0;
    // Both marks are dropped first, so a null target leaves the entry with no link, and a real one
    // leaves just the symbolic mark.
    entry->set &= ~link_marks;
    if (target != nullptr)
        entry->set |= AE_HAS_SYMLINK;
    return multi_form_update_utf8(entry->handle, &entry->linkname, target);
}

// Sets the target without choosing the kind of link: a symbolic link stays one, anything else
// becomes a hard link. The kind can be changed afterwards with archive_entry_set_link_to_hardlink
// or archive_entry_set_link_to_symlink, which keep the text.
void archive_entry_set_link(archive_entry *entry, const char *target)
{
    multi_form_set_mbs(&entry->linkname, target);
    mark_link(entry);
}

void archive_entry_copy_link(archive_entry *entry, const char *target) { archive_entry_set_link(entry, target); }

int archive_entry_copy_link_converted(archive_entry *entry, const char *target, size_t length,
                                      charset_conversion *sc)
{
    int result = multi_form_set_converted(&entry->linkname, target, length, sc);
    if (result == 0)
        mark_link(entry);
    return result;
}

void archive_entry_set_link_to_hardlink(archive_entry *entry)
{
    entry->set = (entry->set & ~link_marks) | AE_HAS_HARDLINK;
}

void archive_entry_set_link_to_symlink(archive_entry *entry) { mark_symlink(entry); }

int archive_entry_symlink_type(archive_entry *entry) { return entry->symlink_type; }
void archive_entry_set_symlink_type(archive_entry *entry, int type) { entry->symlink_type = type; }

// ---- Encryption, Mac metadata, digests ----

int archive_entry_is_data_encrypted(archive_entry *entry) { return (entry->encryption & AE_ENCRYPTION_DATA) != 0; }
int archive_entry_is_metadata_encrypted(archive_entry *entry)
{
    return (entry->encryption & AE_ENCRYPTION_METADATA) != 0;
}
// True if either data or metadata is encrypted; the two bits are set and cleared independently
// below.
int archive_entry_is_encrypted(archive_entry *entry) { return entry->encryption != 0; }

void archive_entry_set_is_data_encrypted(archive_entry *entry, int encrypted)
{
    entry->encryption = static_cast<uint8_t>(encrypted ? entry->encryption | AE_ENCRYPTION_DATA
                                                       : entry->encryption & ~AE_ENCRYPTION_DATA);
}

void archive_entry_set_is_metadata_encrypted(archive_entry *entry, int encrypted)
{
    entry->encryption = static_cast<uint8_t>(encrypted ? entry->encryption | AE_ENCRYPTION_METADATA
                                                       : entry->encryption & ~AE_ENCRYPTION_METADATA);
}

// The pointer goes to the entry's own block, which lasts until the metadata is replaced or the
// entry is cleared or freed.
const void *archive_entry_mac_metadata(archive_entry *entry, size_t *size)
{
    *size = entry->mac_metadata_size;
    return entry->mac_metadata;
}

// Replaces the metadata with a private copy; null data or a size of 0 leaves the entry with none.
// The data must not be the entry's own block, because that is freed before the copying.
void archive_entry_copy_mac_metadata(archive_entry *entry, const void *data, size_t size)
{
    std::free(entry->mac_metadata);
    entry->mac_metadata = nullptr;
    entry->mac_metadata_size = 0;
    if (data == nullptr || size == 0)
        return;
    entry->mac_metadata = std::malloc(size);
    if (entry->mac_metadata == nullptr)
        no_memory();
    std::memcpy(entry->mac_metadata, data, size);
    entry->mac_metadata_size = size;
}

namespace {

// The storage of a digest kind and its size, or none for an unknown kind.
unsigned char *digest_slot(entry_digests &d, int kind, size_t *size)
{
    // For an unknown kind *size is not written, so callers must test the returned slot before
    // using the size.
    switch (kind) {
    case AE_DIGEST_MD5: *size = sizeof d.md5; return d.md5;
    case AE_DIGEST_RMD160: *size = sizeof d.rmd160; return d.rmd160;
    case AE_DIGEST_SHA1: *size = sizeof d.sha1; return d.sha1;
    case AE_DIGEST_SHA256: *size = sizeof d.sha256; return d.sha256;
    case AE_DIGEST_SHA384: *size = sizeof d.sha384; return d.sha384;
    case AE_DIGEST_SHA512: *size = sizeof d.sha512; return d.sha512;
    default: return nullptr;
    }
}

}  // namespace

const unsigned char *archive_entry_digest(archive_entry *entry, int kind)
{
    size_t size;
    unsigned char *slot = digest_slot(entry->digests, kind, &size);
    // The slot exists whether or not a digest was stored, so the kind's bit decides; without it
    // the caller gets null, not a row of zeros. The slot is tested first, so the bit is looked up
    // for known kinds only.
    return slot != nullptr && (entry->digests.set & AE_DIGEST_BIT(kind)) ? slot : nullptr;
}

// Copies as many bytes as the kind's slot holds, so digest must point to at least that many. An
// unknown kind changes nothing and returns AR_WARN.
int archive_entry_set_digest(archive_entry *entry, int kind, const unsigned char *digest)
{
    size_t size;
    unsigned char *slot = digest_slot(entry->digests, kind, &size);
    if (slot == nullptr)
        return AR_WARN;
    std::memcpy(slot, digest, size);
    entry->digests.set |= AE_DIGEST_BIT(kind);
    return AR_OK;
}

// ---- Extended attributes ----

void archive_entry_xattr_clear(archive_entry *entry) { free_xattrs(entry); }

// Adds copies of name and value, so the caller keeps its own. The name must be a terminated
// string. Names are not compared with those present, so adding one twice keeps both.
void archive_entry_xattr_add_entry(archive_entry *entry, const char *name, const void *value, size_t size)
{
    auto *x = new (std::nothrow) entry_xattr;
    if (x == nullptr)
        archive_fatal_error(1, "Out of memory");
    size_t name_size = std::strlen(name) + 1;
    x->name = static_cast<char *>(std::malloc(name_size));
    // malloc(0) may return null, which would look like memory shortage below, so an empty value
    // gets one byte while its size is recorded as 0.
    x->value = std::malloc(size > 0 ? size : 1);
    if (x->name == nullptr || x->value == nullptr)
        archive_fatal_error(1, "Out of memory");
    std::memcpy(x->name, name, name_size);
    if (size > 0)
        std::memcpy(x->value, value, size);
    x->size = size;
    // New attributes go to the front, so a walk meets the latest first. The cursor stays put, so a
    // walk already under way doesn't see the addition.
    x->next = entry->xattr_head;
    entry->xattr_head = x;
}

int archive_entry_xattr_count(archive_entry *entry)
{
    int count = 0;
    for (entry_xattr *x = entry->xattr_head; x != nullptr; x = x->next)
        ++count;
    return count;
}

// Has to be called before archive_entry_xattr_next; without it the cursor is null in a fresh entry
// and the first call reports the end.
int archive_entry_xattr_reset(archive_entry *entry)
{
    entry->xattr_iterator = entry->xattr_head;
    return archive_entry_xattr_count(entry);
}

int archive_entry_xattr_next(archive_entry *entry, const char **name, const void **value, size_t *size)
{
    entry_xattr *x = entry->xattr_iterator;
    if (x == nullptr) {
        *name = nullptr;
        *value = nullptr;
        *size = 0;
        // The end of the list, reported with AR_WARN and empty outputs. The cursor stays null, so
        // further calls answer the same until the next reset.
        return AR_WARN;
    }
    *name = x->name;
    *value = x->value;
    *size = x->size;
    entry->xattr_iterator = x->next;
    return AR_OK;
}

// ---- Sparse regions ----

void archive_entry_sparse_clear(archive_entry *entry) { free_sparse(entry); }

// Appends a region, keeping the list ascending and free of overlaps. Regions must come in order of
// offset; one that doesn't fit is dropped without notice.
void archive_entry_sparse_add_entry(archive_entry *entry, int64_t offset, int64_t length)
{
    // The overflow test comes before offset + length is computed, since that sum could exceed
    // int64_t. A region must end within the entry's size, so while the size is 0 no region with a
    // length is accepted.
    if (offset < 0 || length < 0 || offset > std::numeric_limits<int64_t>::max() - length ||
        offset + length > entry->size)
        return;
    entry_sparse *last = entry->sparse_tail;
    if (last != nullptr) {
        // Comparing with the last region is enough because the list is ascending. With size 100
        // and a region 0+10, adding 10+5 extends it to 0+15; after that, 12+3 starts before 15 and
        // is dropped, while 20+5 becomes a second region.
        int64_t last_end = last->offset + last->length;
        if (offset < last_end)
            return;
        if (offset == last_end) {
            last->length += length;
            return;
        }
    }
    auto *region = new (std::nothrow) entry_sparse;
    if (region == nullptr)
        no_memory();
    region->offset = offset;
    region->length = length;
    if (last == nullptr)
        entry->sparse_head = region;
    else
        last->next = region;
    entry->sparse_tail = region;
}

// Counts the regions, but may also change the entry: a single region covering the whole file means
// there are no holes, so the list is freed and 0 returned. With size 100, the lone region 0+100
// counts as 0. This also ends a walk under way, as the cursor is cleared.
int archive_entry_sparse_count(archive_entry *entry)
{
    entry_sparse *head = entry->sparse_head;
    if (head != nullptr && head->next == nullptr && head->offset == 0 && head->length >= entry->size) {
        free_sparse(entry);
        return 0;
    }
    int count = 0;
    for (entry_sparse *s = head; s != nullptr; s = s->next)
        ++count;
    return count;
}

int archive_entry_sparse_reset(archive_entry *entry)
{
    // The count has to be taken before the cursor is set, because counting may free the list; the
    // head read afterwards is then null.
    int count = archive_entry_sparse_count(entry);
    entry->sparse_iterator = entry->sparse_head;
    return count;
}

// Works like archive_entry_xattr_next: it hands out one region, steps the cursor, and answers
// AR_WARN with zeros at the end. Regions come in ascending order of offset.
int archive_entry_sparse_next(archive_entry *entry, int64_t *offset, int64_t *length)
{
    entry_sparse *s = entry->sparse_iterator;
    if (s == nullptr) {
        *offset = 0;
        *length = 0;
        return AR_WARN;
    }
    *offset = s->offset;
    *length = s->length;
    entry->sparse_iterator = s->next;
    return AR_OK;
}
