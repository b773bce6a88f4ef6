// The match handle: inclusion and exclusion patterns, time bounds and
// per-path time exclusions, asked about every entry a driver meets.
#include "tessarolin/match.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <type_traits>

#include "core/entry_string.h"
#include "core/handle.h"
#include "disk/file_layer.h"
#include "match/path_match.h"
#include "match/rb_tree.h"
#include "tessarolin/read.h"
#include "win.h"

namespace {

// setflag bits: what the handle has to test.
constexpr uint8_t has_patterns = 1;
// Set by the first time bound or per-path record and not cleared by any operation here; until then
// the time test is skipped.
constexpr uint8_t has_times = 2;
// (Bit 4 would mark owner inclusions, which nothing in this system adds.)

constexpr size_t pattern_file_block_size = 10240;

// matched becomes 1 when an inclusion first selects something and stays so. path_test uses it to
// choose the pass in which the pattern is tried, and the unmatched walk to skip it.
struct match_pattern {
    match_pattern *next = nullptr;
    multi_form_string pattern;
    int32_t matched = 0;
};

// last points at the link that the next pattern goes into: at first while the list is empty, then
// at the next field of the newest node. A copied or moved list would still point into the old one,
// so lists stay where they were constructed.
struct pattern_list {
    match_pattern *first = nullptr;
    match_pattern **last = &first;
    int32_t unmatched_count = 0;
    // The walk of archive_match_unmatched_inclusions_next.
    match_pattern *unmatched_next = nullptr;
    // Set once the list's final node has been handed out. unmatched_next is null then, just as
    // before a walk starts, and this flag tells the two situations apart.
    int32_t unmatched_eof = 0;
};

// The same flag word doubles as the "is set" mark, which works because validate_time_flag refuses
// a word without a time and a comparison bit.
struct time_bound {
    int32_t flag = 0;  // the flag word it was set with; 0: not set
    int64_t seconds = 0;
    int32_t nanoseconds = 0;
};

// A per-path time exclusion (update mode: the archived copy's times).
struct match_file {
    // The tree returns pointers to this member, and they are cast back to the whole record. That
    // is valid only while node is the first member of a standard-layout type, as the assertion
    // below checks.
    rb_node node;  // first: the tree's nodes are these records
    match_file *next = nullptr;
    multi_form_string pathname;  // the wide form, which the tree orders
    int32_t flag = 0;
    int64_t mtime_seconds = 0;
    int32_t mtime_nanoseconds = 0;
    int64_t ctime_seconds = 0;
    int32_t ctime_nanoseconds = 0;
};

static_assert(std::is_standard_layout_v<match_file>, "a tree node must convert to its record");

// This list owns the records; the tree merely links the nodes inside them. Records are therefore
// freed by walking the list, and one must not be deleted while the tree still holds it.
struct match_file_list {
    match_file *first = nullptr;
    match_file **last = &first;
    int32_t count = 0;
};

// Public functions receive the base handle and cast it down to this type, after checked() has
// tested the magic number. Both pattern lists and the record list hold pointers into themselves,
// so the object must not be copied.
struct archive_match : archive_handle {
    uint8_t setflag = 0;
    int32_t recursive_include = 1;
    pattern_list exclusions;
    pattern_list inclusions;
    int64_t now = 0;
    time_bound newer_mtime, newer_ctime, older_mtime, older_ctime;
    rb_tree exclusion_tree;
    match_file_list exclusion_entries;
};

// ---- the per-path tree: ordered by wide path, a nameless node last ----

const wchar16 *file_path(const rb_node *node)
{
    // A null result means that the record has no wide form, and both comparison functions have to
    // treat that case alike or lookups would take the wrong branch.
    const match_file *f = reinterpret_cast<const match_file *>(node);
    return (f->pathname.valid & MULTI_FORM_WCS) != 0 ? f->pathname.wcs.s : nullptr;
}

int compare_path_nodes(const rb_node *a, const rb_node *b)
{
    const wchar16 *pa = file_path(a);
    const wchar16 *pb = file_path(b);
    // Two nameless nodes compare equal (1 - 1 = 0). With one of them nameless the difference is 1
    // or -1, placing it after the named one.
    if (pa == nullptr || pb == nullptr)
        return (pa == nullptr) - (pb == nullptr);
    return wcs16cmp(pa, pb);
}

// Agrees with compare_path_nodes: a nameless node sorts after every key.
int compare_path_key(const rb_node *node, const void *key)
{
    // The key itself must not be null. time_test and archive_match_exclude_entry both return
    // before searching when the entry has no wide path.
    const wchar16 *path = file_path(node);
    if (path == nullptr)
        return 1;
    return wcs16cmp(path, static_cast<const wchar16 *>(key));
}

constexpr rb_tree_ops path_tree_ops = {compare_path_nodes, compare_path_key};

// ---- errors ----

int fail(archive_match *m, int error_number, const char *message)
{
    // The message is passed as an argument to "%s", so a percent sign in it is printed and not
    // taken for a conversion.
    archive_set_error(m, error_number, "%s", message);
    return AR_FAILED;
}

// Unlike fail(), this also puts the handle into the fatal state, which is not the AR_STATE_NEW
// that checked() asks for. archive_match_free asks for any state, fatal included.
int no_memory(archive_match *m)
{
    archive_set_error(m, ENOMEM, "No memory");
    m->state = AR_STATE_FATAL;
    return AR_FATAL;
}

// A null result means that the caller must return *status at once. The cast happens only after the
// check passed, so a handle of another kind is not treated as a match handle.
archive_match *checked(archive_handle *handle, const char *function, int *status)
{
    *status = archive_check_handle(handle, AR_MAGIC_MATCH, AR_STATE_NEW, function);
    return *status == AR_OK ? static_cast<archive_match *>(handle) : nullptr;
}

// The handle check, then "entry is NULL" for a missing entry.
archive_match *checked_with_entry(archive_handle *handle, archive_entry *entry, const char *function, int *status)
{
    archive_match *m = checked(handle, function, status);
    if (m != nullptr && entry == nullptr) {
        *status = fail(m, EINVAL, "entry is NULL");
        return nullptr;
    }
    return m;
}

// ---- patterns ----

void set_pattern_text(multi_form_string *pattern, const char *text, size_t length)
{
    // These two overloads let the add_pattern template store narrow and wide text with the same
    // code.
    multi_form_set_mbs_len(pattern, text, length);
}

void set_pattern_text(multi_form_string *pattern, const wchar16 *text, size_t length)
{
    multi_form_set_wcs_len(pattern, text, length);
}

template <typename Unit>
int add_pattern(archive_match *m, pattern_list *list, const Unit *text, size_t length)
{
    // A null text arrives with length 0 from the overloads below, and both cases are refused
    // before anything is allocated or changed.
    if (text == nullptr || length == 0)
        return fail(m, EINVAL, "pattern is empty");
    match_pattern *p = new (std::nothrow) match_pattern;
    if (p == nullptr)
        return no_memory(m);
    // One trailing '/' goes ("dir/" selects as "dir"), but "/" stays itself.
    if (length > 1 && text[length - 1] == '/')
        --length;
    // The text is stored by length, so it need not end in a NUL. The file reader depends on that
    // when it passes pieces straight from its buffer.
    set_pattern_text(&p->pattern, text, length);
    *list->last = p;
    // The list owns the pattern from here on. New patterns go at the end, so tests and the
    // unmatched walk follow the order in which they were added.
    list->last = &p->next;
    // Counted for both lists, but path_test lowers it for inclusions alone, and only their count
    // is ever reported.
    ++list->unmatched_count;
    m->setflag |= has_patterns;
    return AR_OK;
}

int add_pattern(archive_match *m, pattern_list *list, const char *text)
{
    return add_pattern(m, list, text, text != nullptr ? std::strlen(text) : 0);
}

int add_pattern(archive_match *m, pattern_list *list, const wchar16 *text)
{
    return add_pattern(m, list, text, text != nullptr ? wcs16len(text) : 0);
}

void free_patterns(pattern_list *list)
{
    // The next link is read before its node is deleted. The list head is left as it was, so this
    // is for tearing down the handle, not for emptying a list that stays in use.
    for (match_pattern *p = list->first; p != nullptr;) {
        match_pattern *next = p->next;
        multi_form_free(&p->pattern);
        delete p;
        p = next;
    }
}

// Lets a unique_ptr own the read handle, so that each early return in the file reader also frees
// it.
struct read_handle_deleter {
    void operator()(archive_handle *handle) const { archive_read_free(handle); }
};

// One pattern per line (split at CR or LF) or per NUL-terminated piece of the
// file, read through a read handle with only the raw and empty formats. A
// piece that spans data blocks is gathered whole.
int add_patterns_from_file(archive_match *m, pattern_list *list, const char *filename, int null_separator)
{
    std::unique_ptr<archive_handle, read_handle_deleter> reader(archive_read_new());
    if (!reader)
        return no_memory(m);
    int r = archive_read_support_format_raw(reader.get());
    if (r == AR_OK)
        r = archive_read_support_format_empty(reader.get());
    if (r == AR_OK)
        r = archive_read_open_filename(reader.get(), filename, pattern_file_block_size);
    archive_entry *entry = nullptr;
    if (r == AR_OK)
        r = archive_read_next_header(reader.get(), &entry);
    // A file without any entry adds no patterns and is a success, not an error.
    if (r == AR_EOF)
        return AR_OK;
    // The error has to be copied to the match handle now, because the reader that holds it is
    // freed on return. A mere warning passes this test and reading goes on.
    if (r < AR_WARN) {
        archive_copy_error(m, reader.get());
        return r;
    }

    archive_string piece;
    // Declared right after the string, the guard frees its buffer on every way out of the
    // function, including failures in the middle of a block.
    struct piece_guard {
        archive_string *s;
        ~piece_guard() { archive_string_free(s); }
    } guard{&piece};
    for (;;) {
        const void *block;
        size_t size;
        int64_t offset;
        r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == AR_EOF)
            break;
        if (r < AR_WARN) {
            archive_copy_error(m, reader.get());
            return r;
        }
        const char *p = static_cast<const char *>(block);
        const char *end = p + size;
        while (p < end) {
            const char *stop = p;
            // null_separator changes what ends a piece: a NUL when it is set, otherwise CR or LF.
            // In NUL mode a pattern may therefore contain line breaks.
            while (stop < end && (null_separator ? *stop != '\0' : *stop != '\r' && *stop != '\n'))
                ++stop;
            // What was found is appended to whatever an earlier block left over. "ab" at the end
            // of one block and "c" with a line end in the next make the single pattern "abc".
            if (stop > p && archive_string_append(&piece, p, static_cast<size_t>(stop - p)) == nullptr)
                return no_memory(m);
            // No separator was seen before the block ended, so the piece may go on in the next
            // block and must not be added yet.
            if (stop == end)
                break;
            // Empty pieces are passed over. That skips blank lines, and it also makes CR LF work
            // as one line end, since nothing lies between the two.
            if (piece.length > 0) {
                r = add_pattern(m, list, piece.s, piece.length);
                // Patterns that were added before a failure stay in the list.
                if (r != AR_OK)
                    return r;
                archive_string_empty(&piece);
            }
            p = stop + 1;
        }
    }
    // The last line may lack a separator; it is still waiting in piece when the data ends.
    if (piece.length > 0)
        return add_pattern(m, list, piece.s, piece.length);
    return AR_OK;
}

// ---- the path test ----

// The entry being tested, with its wide path (none when it has no wide form;
// the narrow path is then fetched from the entry).
struct entry_path {
    // Built once per test in path_test, so the wide path is not fetched again for every pattern.
    archive_entry *entry;
    const wchar16 *wide;
};

// 1 or 0; -1 when the pattern nests too deep; AR_FATAL when memory ran out.
// A pattern or name without a wide form is matched on its bytes.
int match_pattern_against(archive_match *m, match_pattern *p, const entry_path &path, int flags)
{
    // Wide text is compared when both sides have it. If either side has none, control falls
    // through to the narrow comparison below.
    if (path.wide != nullptr) {
        const wchar16 *wide_pattern = nullptr;
        int r = multi_form_get_wcs(m, &p->pattern, &wide_pattern);
        if (r == 0 && wide_pattern != nullptr)
            return path_match_w(wide_pattern, path.wide, flags);
        // A failed conversion is fatal only when memory ran out. Any other failure means that the
        // pattern has no wide form, and its bytes are tried next.
        if (r != 0 && errno == ENOMEM)
            return no_memory(m);
    }
    const char *narrow_pattern = nullptr;
    if (multi_form_get_mbs(m, &p->pattern, &narrow_pattern) != 0 && errno == ENOMEM)
        return no_memory(m);
    const char *narrow_path = archive_entry_pathname(path.entry);
    // With no text on one side there is nothing to compare, which counts as no match, not as an
    // error.
    if (narrow_pattern == nullptr || narrow_path == nullptr)
        return 0;
    return path_match(narrow_pattern, narrow_path, flags);
}

// 1 excluded, 0 selected; negative as match_pattern_against.
int path_test(archive_match *m, archive_entry *entry)
{
    entry_path path{entry, archive_entry_pathname_w(entry)};
    // The recursion setting affects inclusions alone; exclusions get both unanchored flags below
    // whatever it says.
    int inclusion_flags = m->recursive_include ? PM_UNANCHORED_END : 0;
    bool matched_now = false;
    // This pass tries the inclusions that have not matched yet, and it does not stop at a hit: one
    // entry may be the first match for several patterns, and each has to be marked and taken off
    // the count.
    for (match_pattern *p = m->inclusions.first; p != nullptr; p = p->next) {
        if (p->matched)
            continue;
        int r = match_pattern_against(m, p, path, inclusion_flags);
        if (r < 0)
            return r;
        if (r > 0) {
            p->matched = 1;
            --m->inclusions.unmatched_count;
            // Remembered and not returned at once, because an exclusion can still overrule it. The
            // patterns stay marked as matched even then.
            matched_now = true;
        }
    }
    // Exclusions win over inclusions.
    for (match_pattern *p = m->exclusions.first; p != nullptr; p = p->next) {
        int r = match_pattern_against(m, p, path, PM_UNANCHORED_START | PM_UNANCHORED_END);
        // Both a match (1) and an error (negative) end the test here, so the first exclusion that
        // applies decides.
        if (r != 0)
            return r;
    }
    // An inclusion already selected this entry in the first pass, so the older patterns need not
    // be tried.
    if (matched_now)
        return 0;
    // Now the patterns that matched earlier entries. With inclusions "a" and "b", entry "a/x"
    // marks "a" in the first pass; a later "a/y" fails against "b" there and is selected by "a"
    // here.
    for (match_pattern *p = m->inclusions.first; p != nullptr; p = p->next) {
        if (!p->matched)
            continue;
        int r = match_pattern_against(m, p, path, inclusion_flags);
        if (r < 0)
            return r;
        if (r > 0)
            return 0;
    }
    // With inclusions present, an entry that none of them selected is excluded. Without any,
    // everything that was not excluded is selected.
    return m->inclusions.first != nullptr ? 1 : 0;
}

// The path test as the public operations report it.
int path_verdict(archive_match *m, archive_entry *entry)
{
    int r = path_test(m, entry);
    // The AR_FATAL of an allocation failure already has its message and state. What is left is the
    // -1 of a pattern nested too deep, which becomes fatal here, so callers see 0, 1 or AR_FATAL.
    if (r >= 0 || r == AR_FATAL)
        return r;
    archive_set_error(m, EINVAL, "Failed to apply pattern");
    m->state = AR_STATE_FATAL;
    return AR_FATAL;
}

// ---- times ----

int validate_time_flag(archive_match *m, int flag)
{
    // Callers run these tests before they store anything, so a refused flag word leaves the
    // handle's bounds and records as they were.
    if ((flag & 0xFC00) != 0)
        return fail(m, EINVAL, "Invalid time flag");
    if ((flag & (MATCH_MTIME | MATCH_CTIME)) == 0)
        return fail(m, EINVAL, "No time flag");
    if ((flag & 0x00EC) != 0)
        return fail(m, EINVAL, "Invalid comparison flag");
    if ((flag & (MATCH_NEWER | MATCH_OLDER | MATCH_EQUAL)) == 0)
        return fail(m, EINVAL, "No comparison flag");
    return AR_OK;
}

void set_time_bounds(archive_match *m, int flag, int64_t mtime_seconds, int32_t mtime_nanoseconds,
                     int64_t ctime_seconds, int32_t ctime_nanoseconds)
{
    int comparison = flag & (MATCH_NEWER | MATCH_OLDER | MATCH_EQUAL);
    // MATCH_EQUAL alone sets both bounds to the same moment, so times before and after it are
    // excluded and just the exact time is left. Together with MATCH_NEWER or MATCH_OLDER it merely
    // lets the boundary itself pass.
    bool newer = (flag & MATCH_NEWER) != 0 || comparison == MATCH_EQUAL;
    bool older = (flag & MATCH_OLDER) != 0 || comparison == MATCH_EQUAL;
    auto set = [flag](time_bound &bound, int64_t seconds, int32_t nanoseconds) {
        // The whole bound is overwritten, so a later call for the same side and kind of time
        // replaces the earlier one.
        bound = {flag, seconds, nanoseconds};
    };
    if ((flag & MATCH_MTIME) != 0) {
        if (newer)
            set(m->newer_mtime, mtime_seconds, mtime_nanoseconds);
        if (older)
            set(m->older_mtime, mtime_seconds, mtime_nanoseconds);
    }
    if ((flag & MATCH_CTIME) != 0) {
        if (newer)
            set(m->newer_ctime, ctime_seconds, ctime_nanoseconds);
        if (older)
            set(m->older_ctime, ctime_seconds, ctime_nanoseconds);
    }
    m->setflag |= has_times;
}

// Below 0, 0 or above 0 as time a is before, at or after time b.
int compare_times(int64_t a_seconds, int32_t a_nanoseconds, int64_t b_seconds, int32_t b_nanoseconds)
{
    // Nanoseconds count only when the seconds are equal. The results must be exactly -1, 0 and 1,
    // because outside_bound compares them with its side argument.
    if (a_seconds != b_seconds)
        return a_seconds < b_seconds ? -1 : 1;
    return a_nanoseconds < b_nanoseconds ? -1 : a_nanoseconds > b_nanoseconds ? 1 : 0;
}

// Is a time on the wrong side of a bound? `side` is -1 for a newer bound
// (earlier times are excluded) and 1 for an older one.
bool outside_bound(const time_bound &bound, int side, int64_t seconds, int32_t nanoseconds)
{
    if (bound.flag == 0)
        return false;
    int order = compare_times(seconds, nanoseconds, bound.seconds, bound.nanoseconds);
    // For a bound of 100 s set with MATCH_NEWER alone, 99 s has order -1 and is excluded, 100 s is
    // excluded for lack of MATCH_EQUAL, and 100 s plus 1 ns passes.
    return order == side || (order == 0 && (bound.flag & MATCH_EQUAL) == 0);
}

// The verdict of a per-path record on one kind of time: 1 excluded, 0 not.
bool excluded_by_record(int flag, int order)
{
    return (order < 0 && (flag & MATCH_OLDER) != 0) || (order > 0 && (flag & MATCH_NEWER) != 0) ||
           (order == 0 && (flag & MATCH_EQUAL) != 0);
}

int time_test(archive_match *m, archive_entry *entry)
{
    int64_t mtime = archive_entry_mtime(entry);
    int32_t mtime_ns = archive_entry_mtime_nsec(entry);
    bool has_ctime = archive_entry_ctime_is_set(entry) != 0;
    // An entry without a ctime is measured by its mtime, so the ctime bounds still apply to it.
    int64_t ctime = has_ctime ? archive_entry_ctime(entry) : mtime;
    int32_t ctime_ns = has_ctime ? archive_entry_ctime_nsec(entry) : mtime_ns;
    // One failed bound is enough. Bounds that were never set have flag 0 and exclude nothing.
    if (outside_bound(m->newer_ctime, -1, ctime, ctime_ns) || outside_bound(m->older_ctime, 1, ctime, ctime_ns) ||
        outside_bound(m->newer_mtime, -1, mtime, mtime_ns) || outside_bound(m->older_mtime, 1, mtime, mtime_ns))
        return 1;

    // Without records the wide path need not be fetched or looked up.
    if (m->exclusion_entries.count == 0)
        return 0;
    const wchar16 *path = archive_entry_pathname_w(entry);
    if (path == nullptr)
        return 0;
    rb_node *node = rb_tree_find(&m->exclusion_tree, path);
    if (node == nullptr)
        return 0;
    const match_file *f = reinterpret_cast<const match_file *>(node);
    // Either kind of time named in the record's flag can exclude the entry on its own; the mtime
    // is looked at only when the ctime did not.
    if ((f->flag & MATCH_CTIME) != 0 &&
        excluded_by_record(f->flag, compare_times(archive_entry_ctime(entry), archive_entry_ctime_nsec(entry),
                                                  f->ctime_seconds, f->ctime_nanoseconds)))
        return 1;
    if ((f->flag & MATCH_MTIME) == 0)
        return 0;
    return excluded_by_record(f->flag, compare_times(mtime, mtime_ns, f->mtime_seconds, f->mtime_nanoseconds)) ? 1
                                                                                                               : 0;
}

// Freeing the records also removes the nodes under the exclusion tree, so the tree must not be
// searched afterwards. archive_match_free calls this just before the handle itself goes.
void free_match_files(match_file_list *list)
{
    for (match_file *f = list->first; f != nullptr;) {
        match_file *next = f->next;
        multi_form_free(&f->pathname);
        delete f;
        f = next;
    }
}

// The named file's own times (a final link is not followed, a name is never a
// search pattern): its last-write time and its creation time. 0, or -1 with
// errno set from the Windows error.
int file_times(const char *name, unix_time *mtime, unix_time *ctime)
{
    // Asking for attributes only, and sharing everything, lets the call succeed on files that
    // other programs have open. Windows opens directories only with the backup flag, and the
    // reparse flag opens a link itself instead of its target.
    HANDLE h = win_create_file(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        win_map_error(GetLastError());
        return -1;
    }
    FILETIME created, written;
    BOOL ok = GetFileTime(h, &created, nullptr, &written);
    // The error code is saved before CloseHandle, which may overwrite it.
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) {
        win_map_error(error);
        return -1;
    }
    *mtime = filetime_to_unix(filetime_count(written));
    *ctime = filetime_to_unix(filetime_count(created));
    return 0;
}

// The public pattern operations: the handle check, then one pattern (or a
// file of them) added to the chosen list.
template <typename Text>
int add_to_list(archive_handle *handle, const char *function, pattern_list archive_match::*list, Text pattern)
{
    int status;
    archive_match *m = checked(handle, function, &status);
    return m != nullptr ? add_pattern(m, &(m->*list), pattern) : status;
}

int add_to_list(archive_handle *handle, const char *function, pattern_list archive_match::*list,
                const char *filename, int null_separator)
{
    int status;
    archive_match *m = checked(handle, function, &status);
    return m != nullptr ? add_patterns_from_file(m, &(m->*list), filename, null_separator) : status;
}

}  // namespace

archive_handle *archive_match_new(void)
{
    archive_match *m = new (std::nothrow) archive_match;
    if (m == nullptr)
        return nullptr;
    m->magic = AR_MAGIC_MATCH;
    m->state = AR_STATE_NEW;
    // The current time is taken once, so all relative dates given to one handle count from the
    // same moment, however long it is used.
    m->now = static_cast<int64_t>(std::time(nullptr));
    // Must be done before the first record is inserted, as it gives the tree its comparison
    // functions.
    rb_tree_init(&m->exclusion_tree, &path_tree_ops);
    return m;
}

int archive_match_free(archive_handle *handle)
{
    if (handle == nullptr)
        return AR_OK;
    // A handle in the fatal state is accepted, so it can still be freed after an error. A handle
    // that fails the check is left untouched.
    if (archive_check_handle(handle, AR_MAGIC_MATCH, AR_STATE_ANY_OR_FATAL, "archive_match_free") != AR_OK)
        return AR_FATAL;
    archive_match *m = static_cast<archive_match *>(handle);
    free_patterns(&m->inclusions);
    free_patterns(&m->exclusions);
    free_match_files(&m->exclusion_entries);
    archive_handle_free_common(m);
    archive_string_free(&m->error_string);
    m->magic = 0;
    delete m;
    return AR_OK;
}

int archive_match_include_pattern(archive_handle *handle, const char *pattern)
{
    return add_to_list(handle, "archive_match_include_pattern", &archive_match::inclusions, pattern);
}

int archive_match_exclude_pattern(archive_handle *handle, const char *pattern)
{
    return add_to_list(handle, "archive_match_exclude_pattern", &archive_match::exclusions, pattern);
}

int archive_match_include_pattern_w(archive_handle *handle, const wchar16 *pattern)
{
    return add_to_list(handle, "archive_match_include_pattern_w", &archive_match::inclusions, pattern);
}

int archive_match_exclude_pattern_w(archive_handle *handle, const wchar16 *pattern)
{
    return add_to_list(handle, "archive_match_exclude_pattern_w", &archive_match::exclusions, pattern);
}

int archive_match_include_pattern_from_file(archive_handle *handle, const char *filename, int null_separator)
{
    return add_to_list(handle, "archive_match_include_pattern_from_file", &archive_match::inclusions, filename,
                       null_separator);
}

int archive_match_exclude_pattern_from_file(archive_handle *handle, const char *filename, int null_separator)
{
    return add_to_list(handle, "archive_match_exclude_pattern_from_file", &archive_match::exclusions, filename,
                       null_separator);
}

// The setting is read during each path test, so it also applies to patterns added before this
// call.
int archive_match_set_inclusion_recursion(archive_handle *handle, int enabled)
{
    int status;
    archive_match *m = checked(handle, "archive_match_set_inclusion_recursion", &status);
    if (m == nullptr)
        return status;
    m->recursive_include = enabled;
    return AR_OK;
}

int archive_match_include_date(archive_handle *handle, int flag, const char *date)
{
    int status;
    archive_match *m = checked(handle, "archive_match_include_date", &status);
    if (m == nullptr)
        return status;
    int r = validate_time_flag(m, flag);
    if (r != AR_OK)
        return r;
    if (date == nullptr || *date == '\0')
        return fail(m, EINVAL, "date is empty");
    int64_t t = parse_date(m->now, date);
    // -1 can serve as the error mark because the parser never returns it for a valid date.
    if (t == -1)
        return fail(m, EINVAL, "invalid date string");
    // A date is a single moment with whole seconds, so it is passed for both kinds of time; the
    // flag decides which bounds take it. Under MATCH_NEWER alone, an entry in the same second with
    // a nanosecond part above 0 counts as newer.
    set_time_bounds(m, flag, t, 0, t, 0);
    return AR_OK;
}

int archive_match_include_file_time(archive_handle *handle, int flag, const char *pathname)
{
    int status;
    archive_match *m = checked(handle, "archive_match_include_file_time", &status);
    if (m == nullptr)
        return status;
    int r = validate_time_flag(m, flag);
    if (r != AR_OK)
        return r;
    if (pathname == nullptr || *pathname == '\0')
        return fail(m, EINVAL, "pathname is empty");
    unix_time mtime, ctime;
    // file_times leaves the reason in errno, which is read at once for the handle's error. The
    // bounds are untouched on failure.
    if (file_times(pathname, &mtime, &ctime) != 0) {
        archive_set_error(m, errno, "Failed to FindFirstFileA");
        return AR_FAILED;
    }
    set_time_bounds(m, flag, mtime.seconds, mtime.nanoseconds, ctime.seconds, ctime.nanoseconds);
    return AR_OK;
}

int archive_match_exclude_entry(archive_handle *handle, int flag, archive_entry *entry)
{
    int status;
    archive_match *m = checked_with_entry(handle, entry, "archive_match_exclude_entry", &status);
    if (m == nullptr)
        return status;
    int r = validate_time_flag(m, flag);
    if (r != AR_OK)
        return r;
    const wchar16 *path = archive_entry_pathname_w(entry);
    if (path == nullptr)
        return fail(m, EINVAL, "pathname is NULL");
    match_file *f = new (std::nothrow) match_file;
    if (f == nullptr)
        return no_memory(m);
    // The name has to be stored before the insertion, because the tree compares nodes by it.
    multi_form_set_wcs(&f->pathname, path);
    f->flag = flag;
    f->mtime_seconds = archive_entry_mtime(entry);
    f->mtime_nanoseconds = archive_entry_mtime_nsec(entry);
    f->ctime_seconds = archive_entry_ctime(entry);
    f->ctime_nanoseconds = archive_entry_ctime_nsec(entry);
    // The insertion fails when the path is already recorded. The times are then written into the
    // existing record and the new one is freed, so the list and its count do not change.
    if (!rb_tree_insert(&m->exclusion_tree, &f->node)) {
        // The last call for a path wins.
        match_file *existing = reinterpret_cast<match_file *>(rb_tree_find(&m->exclusion_tree, path));
        existing->flag = f->flag;
        existing->mtime_seconds = f->mtime_seconds;
        existing->mtime_nanoseconds = f->mtime_nanoseconds;
        existing->ctime_seconds = f->ctime_seconds;
        existing->ctime_nanoseconds = f->ctime_nanoseconds;
        multi_form_free(&f->pathname);
        delete f;
        return AR_OK;
    }
    *m->exclusion_entries.last = f;
    // The record is linked into the owning list only after the tree took it, so no duplicate ever
    // gets there.
    m->exclusion_entries.last = &f->next;
    ++m->exclusion_entries.count;
    m->setflag |= has_times;
    return AR_OK;
}

int archive_match_excluded_ae(archive_handle *handle, archive_entry *entry)
{
    int status;
    archive_match *m = checked_with_entry(handle, entry, "archive_match_excluded_ae", &status);
    if (m == nullptr)
        return status;
    // The path test goes first and a nonzero result, whether exclusion or error, ends the call. An
    // entry that the time test rejects afterwards has therefore already marked its inclusion
    // patterns as matched.
    if ((m->setflag & has_patterns) != 0) {
        int r = path_verdict(m, entry);
        if (r != 0)
            return r;
    }
    if ((m->setflag & has_times) != 0) {
        int r = time_test(m, entry);
        if (r != 0)
            return r;
    }
    return 0;  // no owner inclusions exist, so the owner test never excludes
}

int archive_match_path_excluded(archive_handle *handle, archive_entry *entry)
{
    int status;
    archive_match *m = checked_with_entry(handle, entry, "archive_match_path_excluded", &status);
    if (m == nullptr)
        return status;
    // This is more than a query: inclusions that match here are marked and no longer reported as
    // unmatched.
    return (m->setflag & has_patterns) != 0 ? path_verdict(m, entry) : 0;
}

int archive_match_time_excluded_ae(archive_handle *handle, archive_entry *entry)
{
    int status;
    archive_match *m = checked_with_entry(handle, entry, "archive_match_time_excluded_ae", &status);
    if (m == nullptr)
        return status;
    // Patterns are neither tested nor marked by this call.
    return (m->setflag & has_times) != 0 ? time_test(m, entry) : 0;
}

int archive_match_id_excluded_ae(archive_handle *handle, archive_entry *entry)
{
    int status;
    archive_match *m = checked_with_entry(handle, entry, "archive_match_id_excluded_ae", &status);
    // No owner inclusions exist, so nothing is excluded by owner.
    return m == nullptr ? status : 0;
}

int archive_match_unmatched_inclusions(archive_handle *handle)
{
    int status;
    archive_match *m = checked(handle, "archive_match_unmatched_inclusions", &status);
    if (m == nullptr)
        return status;
    // The number falls as entries are tested, so it is useful after the last entry. Zero means
    // that each inclusion selected something, or that there were none.
    return m->inclusions.unmatched_count;
}

int archive_match_unmatched_inclusions_next(archive_handle *handle, const char **pattern)
{
    *pattern = nullptr;
    int status;
    archive_match *m = checked(handle, "archive_match_unmatched_inclusions_next", &status);
    if (m == nullptr)
        return status;
    pattern_list &list = m->inclusions;
    // The previous call returned the list's final node. Reporting the end clears the flag, so the
    // call after that starts a new walk.
    if (list.unmatched_eof) {
        list.unmatched_eof = 0;
        return AR_EOF;
    }
    if (list.unmatched_next == nullptr) {
        // Saves the scan when nothing is left to report; otherwise a walk begins at the head of
        // the list.
        if (list.unmatched_count == 0)
            return AR_EOF;
        list.unmatched_next = list.first;
    }
    match_pattern *p = list.unmatched_next;
    // Patterns can become matched between two calls, so they are checked here and not when the
    // walk starts.
    while (p != nullptr && p->matched)
        p = p->next;
    if (p == nullptr) {
        list.unmatched_next = nullptr;
        return AR_EOF;
    }
    const char *text = nullptr;
    // Only a lack of memory is an error. A pattern without a narrow form is still reported, as an
    // empty string, so the caller sees that something went unmatched.
    if (multi_form_get_mbs(m, &p->pattern, &text) != 0 && errno == ENOMEM)
        return no_memory(m);
    *pattern = text != nullptr ? text : "";
    list.unmatched_next = p->next;
    // With the final node unmatched, the walk gives that pattern now and AR_EOF next. If the final
    // node is matched instead, the scan above runs off the list and reports the end itself.
    if (p->next == nullptr)
        list.unmatched_eof = 1;
    return AR_OK;
}
