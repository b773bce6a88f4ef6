// The walk over the file system: a stack of directories to enter, list and
// leave, and the two names of the current object (the entry path as given
// with '/', and the full long Windows path with '\').
#include <cerrno>
#include <cstdlib>
#include <new>

#include "disk/disk_read.h"

namespace {

// Walks a directory tree one step per walk_next call, without recursion. walk_reset derives both
// names from the given path and pushes the starting object; walk_next then reads from the open
// listing if there is one, and otherwise acts on the top of the stack. A caller that is given a
// directory and wants its contents calls walk_push, and later steps enter, list and leave it.
// Pushed directories wait until the open listing has ended, so one find handle serves the whole
// walk, and the directories of one listing are entered in reverse order. Saved prefix lengths let
// the names be cut back instead of rebuilt.
bool is_dot_name(const WCHAR *name)
{
    return (name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
}

// Shortens a string to `length` units.
void cut(archive_wstring *as, size_t length)
{
    // A length beyond the current one is ignored, so a cut can shorten a string but never expose
    // units past its end.
    if (as->s != nullptr && length <= as->length) {
        as->length = length;
        as->s[length] = 0;
    }
}

void set_wstring(archive_wstring *to, const wchar16 *text, size_t length)
{
    archive_string_empty(to);
    archive_strncat(to, text, length);
}

void copy_restore_record(restore_record &to, const restore_record &from)
{
    // The walk and its entries each free their own restore_time.name, so the name must be copied,
    // not shared.
    archive_string_copy(&to.name, &from.name);
    to.last_write = from.last_write;
    to.last_access = from.last_access;
    to.filetype = from.filetype;
}

// Appends exactly `length` units: a listed or starting name, which holds
// no NUL, needs no scan for one.
void append_name(archive_wstring *to, const wchar16 *name, size_t length)
{
    if (archive_string_append(to, name, length) == nullptr)
        archive_fatal_error(1, "Out of memory");
}

// Sets the current object's names from a listed (or starting) name.
void walk_append(walk_tree *t, const wchar16 *name, size_t length)
{
    // Drops the last element of the previous object, so that siblings replace one another: with
    // "a/b" and a dirname_length of 1, the name "c" gives "a/c" and a basename of 2.
    cut(&t->path, t->dirname_length);
    // A starting name may end in separators, which would be kept as part of its last element:
    // "dir//" becomes "dir", while a lone "/" stays.
    while (length > 1 && name[length - 1] == u'/')
        --length;
    if (t->path.length > 0 && t->path.s[t->path.length - 1] != u'/')
        archive_strappend_char(&t->path, u'/');
    t->basename = t->path.length;
    append_name(&t->path, name, length);
    // A length of 0 means that full_path already names the object, as for a start without a
    // pattern or a directory being entered, so it must be left alone.
    if (t->full_path_dir_length != 0) {
        cut(&t->full_path, t->full_path_dir_length);
        if (t->full_path.s[t->full_path.length - 1] != u'\\')
            archive_strappend_char(&t->full_path, u'\\');
        append_name(&t->full_path, name, length);
    }
    if (t->flags & WALK_RESTORE_TIMES)
        archive_string_copy(&t->restore_time.name, &t->full_path);
}

walk_entry *push_entry(walk_tree *t, const wchar16 *name, size_t length)
{
    auto *e = new (std::nothrow) walk_entry;
    if (e == nullptr)
        archive_fatal_error(AR_FATAL, "Can't allocate directory traversal data");
    set_wstring(&e->name, name, length);
    // These are the lengths in force outside the new directory; walk_pop puts them back when the
    // directory is left.
    archive_string_copy(&e->full_path, &t->full_path);
    e->full_path_dir_length = t->full_path_dir_length;
    e->dirname_length = t->dirname_length;
    e->next = t->stack;
    t->stack = e;
    return e;
}

void free_entry(walk_entry *e)
{
    archive_string_free(&e->name);
    archive_string_free(&e->full_path);
    archive_string_free(&e->restore_time.name);
    delete e;
}

// The listing's next name other than "." and ".."; VISIT_REGULAR, or 0 at its end.
int next_listed(walk_tree *t)
{
    for (;;) {
        // FindFirstFileW has already filled find_data with the first name, so that one is handed
        // out before FindNextFileW overwrites it.
        if (t->find_first_pending) {
            t->find_first_pending = false;
        } else if (!FindNextFileW(t->find_handle, &t->find_data)) {
            FindClose(t->find_handle);
            // The invalid handle is what tells walk_next that the listing is over and the stack is
            // next.
            t->find_handle = INVALID_HANDLE_VALUE;
            t->find_data_valid = nullptr;
            return 0;
        }
        if (is_dot_name(t->find_data.cFileName))
            continue;
        t->flags &= ~(WALK_STAT_VALID | WALK_LSTAT_VALID);
        t->find_data_valid = &t->find_data;
        walk_append(t, t->find_data.cFileName, wcs16len(t->find_data.cFileName));
        return VISIT_REGULAR;
    }
}

// Opens a listing of `pattern`; false with tree_errno set.
bool open_listing(walk_tree *t, const archive_wstring &pattern)
{
    t->find_handle = FindFirstFileW(pattern.s, &t->find_data);
    if (t->find_handle == INVALID_HANDLE_VALUE) {
        win_map_error(GetLastError());
        t->tree_errno = errno;
        return false;
    }
    t->find_first_pending = true;
    return true;
}

// A full path that still ends in '\' after open stripped the separators
// names a volume root, which FindFirstFileW does not look up.
bool is_root(const archive_wstring &full_path)
{
    return full_path.length > 0 && full_path.s[full_path.length - 1] == u'\\';
}

// The find data of the starting object; false with tree_errno set.
bool look_up_start(walk_tree *t)
{
    if (!is_root(t->full_path)) {
        // Without a wildcard this finds the object itself, not its contents, so the handle has no
        // further use and is closed at once.
        HANDLE h = FindFirstFileW(t->full_path.s, &t->find_data);
        if (h != INVALID_HANDLE_VALUE) {
            FindClose(h);
            return true;
        }
        win_map_error(GetLastError());
        t->tree_errno = errno;
        return false;
    }
    CREATEFILE2_EXTENDED_PARAMETERS params{};
    params.dwSize = sizeof params;
    // CreateFile2 opens a directory only with this flag. An access of 0 is enough to query
    // attributes and times.
    params.dwFileFlags = FILE_FLAG_BACKUP_SEMANTICS;
    HANDLE h = CreateFile2(t->full_path.s, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                           &params);
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info);
    // The error is fetched before CloseHandle, which could replace it.
    if (!ok)
        win_map_error(GetLastError());
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (!ok) {
        t->tree_errno = errno;
        return false;
    }
    // Only attributes and times are filled in for a root; its name and size fields stay zero.
    t->find_data = WIN32_FIND_DATAW{};
    t->find_data.dwFileAttributes = info.dwFileAttributes;
    t->find_data.ftCreationTime = info.ftCreationTime;
    t->find_data.ftLastAccessTime = info.ftLastAccessTime;
    t->find_data.ftLastWriteTime = info.ftLastWriteTime;
    return true;
}

// The listing pattern of the directory named by full_path.
void every_name_in(const archive_wstring &dir, archive_wstring *pattern)
{
    // "\\?\C:\dir" gives "\\?\C:\dir\*", while the root "\\?\C:\" already has its separator and
    // gives "\\?\C:\*".
    archive_string_copy(pattern, &dir);
    if (!is_root(*pattern))
        archive_strappend_char(pattern, u'\\');
    archive_strappend_char(pattern, u'*');
}

int first_visit(walk_tree *t, walk_entry *head)
{
    // Cleared before anything can fail, so that after an error the entry is popped by the next
    // walk_next instead of being visited again.
    head->flags &= ~WALK_FIRST_VISIT;
    t->flags &= ~(WALK_STAT_VALID | WALK_LSTAT_VALID);
    if (!t->wildcard) {
        // The path is set first so that a failure names it.
        walk_append(t, head->name.s, head->name.length);
        if (!look_up_start(t))
            return VISIT_ERROR_DIR;
        t->current = head;
        t->find_data_valid = &t->find_data;
        return VISIT_REGULAR;
    }
    archive_wstring pattern;
    archive_string_copy(&pattern, &t->full_path);
    if (!is_root(pattern))
        archive_strappend_char(&pattern, u'\\');
    archive_string_concat(&pattern, &head->name);
    bool listed = open_listing(t, pattern);
    archive_string_free(&pattern);
    if (!listed) {
        // This must come before walk_pop, which frees head together with its restore record.
        close_and_restore_times(nullptr, t, head->restore_time);
        walk_pop(t);
        return VISIT_ERROR_DIR;
    }
    // Directories pushed during this listing take the current entry as their parent.
    t->current = head;
    return 0;  // go on with the listing
}

}  // namespace

int walk_reset(walk_tree *t, const wchar16 *path, bool restore_times)
{
    // Ends any earlier walk, so the handle and stack must be in a valid state even before the
    // first reset.
    walk_close(t);
    t->find_data_valid = nullptr;
    t->entry_fh = INVALID_HANDLE_VALUE;
    t->initial_volume_id = -1;
    t->flags = restore_times ? WALK_RESTORE_TIMES : 0;
    t->symlink_mode = t->initial_symlink_mode;
    t->visit_type = VISIT_DONE;
    t->tree_errno = 0;
    t->depth = 0;
    t->wildcard = false;
    t->descend = false;
    t->current = nullptr;
    t->basename = 0;
    t->dirname_length = 0;
    t->full_path_dir_length = 0;
    archive_string_empty(&t->path);
    t->entry_eof = true;
    t->entry_remaining_bytes = 0;

    wchar16 *full = win_long_path_w(path);
    if (full == nullptr) {
        // The failure is reported through errno, so it must not stay 0. The stack is empty by now,
        // and a walk_next after this failure returns VISIT_DONE.
        if (errno == 0)
            errno = ENOENT;
        return -1;
    }
    set_wstring(&t->full_path, full, wcs16len(full));
    std::free(full);
    // Trailing separators name the same object; they stay only on a root
    // ("\\?\C:\").
    while (t->full_path.length > 1 && t->full_path.s[t->full_path.length - 1] == u'\\' &&
           t->full_path.s[t->full_path.length - 2] != u':' && t->full_path.s[t->full_path.length - 2] != u'\\')
        t->full_path.s[--t->full_path.length] = 0;

    archive_wstring given;
    set_wstring(&given, path, wcs16len(path));
    for (size_t i = 0; i < given.length; ++i)
        if (given.s[i] == u'\\')
            given.s[i] = u'/';
    // The '?' in a "//?/" prefix is not a wildcard, so the search for one starts behind it.
    size_t skip = given.length >= 4 && wcs16ncmp(given.s, W16("//?/"), 4) == 0 ? 4 : 0;
    bool has_pattern = false;
    for (size_t i = skip; i < given.length; ++i)
        if (given.s[i] == u'*' || given.s[i] == u'?')
            has_pattern = true;
    const wchar16 *name = given.s;
    size_t name_length = given.length;
    if (has_pattern) {
        size_t slash = given.length;
        while (slash > 0 && given.s[slash - 1] != u'/')
            --slash;
        // The directory part becomes the entry path of the listing.
        set_wstring(&t->path, given.s, slash > 0 ? slash - 1 : 0);
        if (slash == 1)
            archive_strappend_char(&t->path, u'/');
        t->dirname_length = t->path.length;
        name = given.s + slash;
        name_length = given.length - slash;
        // "\\?\C:\dir\*" stops at end = 11, just behind the last separator, and drops it to leave
        // 10 units. "\\?\C:\*" stops at 7 and keeps its separator because a colon precedes it.
        size_t end = t->full_path.length;
        while (end > 0 && t->full_path.s[end - 1] != u'\\')
            --end;
        // Keep the root's separator; drop any other.
        if (end > 0 && !(end >= 2 && t->full_path.s[end - 2] == u':'))
            --end;
        cut(&t->full_path, end);
        t->full_path_dir_length = end;
        t->wildcard = true;
    }
    walk_entry *start = push_entry(t, name, name_length);
    start->flags = WALK_FIRST_VISIT;
    archive_string_free(&given);
    return AR_OK;
}

int walk_next(walk_tree *t)
{
    for (;;) {
        if (t->find_handle != INVALID_HANDLE_VALUE) {
            // A 0 means the listing has just ended; the loop then turns to the stack.
            if (next_listed(t) == VISIT_REGULAR)
                return t->visit_type = VISIT_REGULAR;
            continue;
        }
        walk_entry *head = t->stack;
        if (head == nullptr)
            return t->visit_type = VISIT_DONE;
        if (head->flags & WALK_FIRST_VISIT) {
            int r = first_visit(t, head);
            if (r != 0)
                return t->visit_type = r;
        } else if (head->flags & WALK_TO_ENTER) {
            t->current = head;
            // Other objects have been visited since the push, so the full path comes from the
            // entry, not from the walk.
            archive_string_copy(&t->full_path, &head->full_path);
            t->full_path_dir_length = 0;  // walk_append leaves full_path alone
            walk_append(t, head->name.s, head->name.length);
            head->flags &= ~WALK_TO_ENTER;
            ++t->depth;
            // From here on the directory's own names are the prefixes to which walk_append adds
            // the names found in it.
            t->dirname_length = t->path.length;
            t->full_path_dir_length = t->full_path.length;
            return t->visit_type = VISIT_POSTDESCENT;
        } else if (head->flags & WALK_TO_LIST) {
            head->flags &= ~WALK_TO_LIST;
            archive_wstring pattern;
            every_name_in(t->full_path, &pattern);
            bool listed = open_listing(t, pattern);
            archive_string_free(&pattern);
            if (!listed) {
                // Undoes the increment made on entering. The entry is popped here, so a directory
                // that cannot be listed ends with VISIT_ERROR_DIR and gets no VISIT_POSTASCENT.
                --t->depth;
                close_and_restore_times(nullptr, t, head->restore_time);
                walk_pop(t);
                return t->visit_type = VISIT_ERROR_DIR;
            }
            t->current = head;
        } else if (head->flags & WALK_TO_LEAVE) {
            --t->depth;
            close_and_restore_times(nullptr, t, head->restore_time);
            walk_pop(t);
            return t->visit_type = VISIT_POSTASCENT;
        } else {
            // Only the starting entry gets here: it has no enter, list or leave steps, so once its
            // visit or listing is done it is dropped without being reported.
            walk_pop(t);
            t->flags &= ~(WALK_STAT_VALID | WALK_LSTAT_VALID);
        }
    }
}

void walk_push(walk_tree *t, const file_identity &id, uint32_t kind)
{
    // The name is read from the current object, so the push has to happen before walk_next moves
    // on.
    walk_entry *e = push_entry(t, t->path.s + t->basename, t->path.length - t->basename);
    e->parent = t->current;
    e->depth = t->current ? t->current->depth + 1 : 1;
    e->id = id;
    e->id_known = true;
    e->volume_id = t->current_volume_id;
    e->flags = kind | WALK_TO_ENTER | WALK_TO_LIST | WALK_TO_LEAVE;
    copy_restore_record(e->restore_time, t->restore_time);
}

void walk_pop(walk_tree *t)
{
    walk_entry *e = t->stack;
    if (e == nullptr)
        return;
    // The names go back to the popped directory itself; its parent's
    // lengths come back.
    if (t->full_path_dir_length > 0)
        cut(&t->full_path, t->full_path_dir_length);
    // With path "a/b/c" and dirname_length 3, the path goes back to "a/b"; the restored length 1
    // and the separator skipped below put basename at 2, so the current name is "b" again.
    cut(&t->path, t->dirname_length);
    t->stack = e->next;
    if (t->current == e)
        t->current = e->parent;
    t->dirname_length = e->dirname_length;
    t->full_path_dir_length = e->full_path_dir_length;
    size_t base = t->dirname_length;
    while (base < t->path.length && t->path.s[base] == u'/')
        ++base;
    t->basename = base;
    free_entry(e);
}

bool walk_encloses(const walk_tree *t, const file_identity &id)
{
    // Follows the parents, not the stack, which also holds siblings still waiting. The starting
    // entry has no known identity and is passed over.
    for (const walk_entry *e = t->current; e != nullptr; e = e->parent)
        if (e->id_known && e->id == id)
            return true;
    return false;
}

void walk_close(walk_tree *t)
{
    if (t->find_handle != INVALID_HANDLE_VALUE) {
        FindClose(t->find_handle);
        t->find_handle = INVALID_HANDLE_VALUE;
    }
    t->find_first_pending = false;
    t->find_data_valid = nullptr;
    while (t->stack != nullptr)
        walk_pop(t);
    t->current = nullptr;
}

void walk_free(walk_tree *t)
{
    if (t == nullptr)
        return;
    // Must run first: it closes the listing and pops the entries while the names they cut back
    // still exist.
    walk_close(t);
    free_read_slots(t);
    archive_string_free(&t->full_path);
    archive_string_free(&t->path);
    archive_string_free(&t->restore_time.name);
    std::free(t->ranges);
    std::free(t->volumes);
    delete t;
}
