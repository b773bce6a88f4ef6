#include "disk/path_checks.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "disk/file_layer.h"

namespace {

using wide_view = wstring16_view;

// The texts the per-entry checks compare with, measured once by the compiler
// (a view made from a literal at the call measures it at run time).
constexpr wide_view long_name_prefix = W16("\\\\?\\");
constexpr wide_view long_unc_name_prefix = W16("\\\\?\\UNC\\");
constexpr wide_view device_name_prefix = W16("\\\\.\\");
constexpr wide_view unc_word = W16("UNC\\");
constexpr wide_view dot_element = W16(".");
constexpr wide_view dot_dot_element = W16("..");

bool is_letter(wchar16 c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

bool is_digit(wchar16 c)
{
    return c >= u'0' && c <= u'9';
}

bool is_hex(wchar16 c)
{
    return is_digit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

wchar16 ascii_lower(wchar16 c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<wchar16>(c - u'A' + u'a') : c;
}

bool starts_with_ignoring_case(wide_view s, wide_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(s[i]) != ascii_lower(prefix[i]))
            return false;
    return true;
}

// Equality in one memcmp (the standard comparison of wide views goes unit
// by unit, ordering each pair).
bool same_units(wide_view a, wide_view b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(wchar16)) == 0;
}

bool is_drive_prefix(wide_view s)
{
    return s.size() >= 2 && is_letter(s[0]) && s[1] == u':';
}

// 'Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\' (the part after \\?\).
bool is_volume_name(wide_view s)
{
    static constexpr wide_view shape = W16("Volume{########-####-####-####-############}\\");
    if (s.size() < shape.size() || !starts_with_ignoring_case(s, W16("Volume{")))
        return false;
    for (size_t i = 7; i < shape.size(); ++i)
        if (shape[i] == u'#' ? !is_hex(s[i]) : s[i] != shape[i])
            return false;
    return true;
}

// 'PhysicalDrive' and one or more digits, then the end or a backslash.
bool is_physical_drive(wide_view s)
{
    static constexpr wide_view word = W16("PhysicalDrive");
    if (!starts_with_ignoring_case(s, word) || s.size() == word.size() || !is_digit(s[word.size()]))
        return false;
    size_t i = word.size();
    while (i < s.size() && is_digit(s[i]))
        ++i;
    return i == s.size() || s[i] == u'\\';
}

bool is_device_prefix(wide_view s)
{
    return s.size() >= 4 && s[0] == u'\\' && s[1] == u'\\' && (s[2] == u'.' || s[2] == u'?') && s[3] == u'\\';
}

// '\\server\share' with non-empty parts, followed by a backslash or the end;
// the length of that root, or 0.
size_t unc_root_length(wide_view s, size_t start)
{
    size_t server_end = s.find(u'\\', start);
    if (server_end == wide_view::npos || server_end == start)
        return 0;
    size_t share_end = s.find(u'\\', server_end + 1);
    if (share_end == wide_view::npos)
        share_end = s.size();
    return share_end == server_end + 1 ? 0 : share_end;
}

bool is_unc_name(wide_view s)
{
    return s.size() > 2 && s[0] == u'\\' && s[1] == u'\\' && s[2] != u'\\' && unc_root_length(s, 2) != 0;
}

// The ASCII characters Windows forbids in names (sanitize_path makes them '_').
constexpr auto forbidden_in_names = [] {
    std::array<bool, 128> table{};
    for (char c : {':', '*', '?', '"', '<', '>', '|'})
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

#if defined(__SSE2__)
// The lanes of `units` that hold a character Windows forbids, written out
// (a loop over the seven stayed a loop in the code).
__m128i forbidden_lanes(__m128i units)
{
    auto is = [units](wchar16 c) { return _mm_cmpeq_epi16(units, _mm_set1_epi16(static_cast<short>(c))); };
    return _mm_or_si128(_mm_or_si128(_mm_or_si128(is(u':'), is(u'*')), _mm_or_si128(is(u'?'), is(u'"'))),
                        _mm_or_si128(_mm_or_si128(is(u'<'), is(u'>')), is(u'|')));
}
#endif

// The n units at p are rewritten '/' to '\\', eight at a time, the last
// eight overlapping the group before (a unit done twice stays the same).
void backslash_separators(wchar16 *p, size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    if (n >= 8) {
        const __m128i slash = _mm_set1_epi16(u'/');
        const __m128i backslash = _mm_set1_epi16(u'\\');
        for (;; i += 8) {
            i = std::min(i, n - 8);
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            const __m128i slashes = _mm_cmpeq_epi16(units, slash);
            const __m128i swapped = _mm_or_si128(_mm_andnot_si128(slashes, units), _mm_and_si128(slashes, backslash));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i), swapped);
            if (i + 8 == n)
                return;
        }
    }
#endif
    for (; i < n; ++i)
        if (p[i] == u'/')
            p[i] = u'\\';
}

// Whether the n units at p (p[n] is the terminator) need the rewriting
// loop of sanitize_path: a character Windows forbids, an empty, "." or ".."
// element (a separator, '/' or '\\', followed by another or by a dot, or a
// dot first) or a final separator. Eight units at a time, the last eight
// overlapping the group before; it looks at the units before the separators
// are turned (a load across fresh stores would wait for them). Most names
// need nothing.
bool needs_rewriting(const wchar16 *p, size_t n)
{
    auto separator = [](wchar16 c) { return c == u'\\' || c == u'/'; };
    if (p[0] == u'.' || separator(p[n - 1]))
        return true;
    size_t i = 0;
#if defined(__SSE2__)
    if (n >= 8) {
        const __m128i backslash = _mm_set1_epi16(u'\\');
        const __m128i slash = _mm_set1_epi16(u'/');
        const __m128i dot = _mm_set1_epi16(u'.');
        for (;; i += 8) {
            i = std::min(i, n - 8);
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 1));
            const __m128i separators = _mm_or_si128(_mm_cmpeq_epi16(here, backslash), _mm_cmpeq_epi16(here, slash));
            const __m128i suspects = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(next, backslash), _mm_cmpeq_epi16(next, slash)),
                                                  _mm_cmpeq_epi16(next, dot));
            const __m128i hits = _mm_or_si128(_mm_and_si128(separators, suspects), forbidden_lanes(here));
            if (_mm_movemask_epi8(hits) != 0)
                return true;
            if (i + 8 == n)
                return false;
        }
    }
#endif
    for (; i < n; ++i) {
        if (p[i] < std::size(forbidden_in_names) && forbidden_in_names[p[i]])
            return true;
        if (separator(p[i]) && (separator(p[i + 1]) || p[i + 1] == u'.'))
            return true;
    }
    return false;
}

// Moves i past the units that need no look, eight at a time: neither a
// backslash nor a character Windows forbids; stops at one of those or where
// fewer than eight remain.
size_t skip_plain_units(const wchar16 *p, size_t i, size_t n)
{
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi16(u'\\');
    for (; i + 8 <= n; i += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i hits = _mm_or_si128(_mm_cmpeq_epi16(units, backslash), forbidden_lanes(units));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask != 0)
            return i + static_cast<size_t>(__builtin_ctz(mask)) / 2;
    }
#else
    (void)p;
    (void)n;
#endif
    return i;
}

int fail(archive_handle *a, int error, const char *message)
{
    archive_set_error(a, error, "%s", message);
    return AR_FAILED;
}

void store(archive_wstring *name, const wstring16 &text)
{
    archive_string_empty(name);
    if (archive_string_append(name, text.data(), text.size()) == nullptr)
        archive_fatal_error(1, "Out of memory");
}

// The long form of the current directory's root: '\\?\C:' or
// '\\?\UNC\server\share'.
wstring16 long_root_of(const wstring16 &cwd)
{
    if (starts_with_ignoring_case(cwd, long_unc_name_prefix)) {
        size_t end = unc_root_length(cwd, 8);
        return end ? cwd.substr(0, end) : cwd;
    }
    if (is_unc_name(cwd))
        return wstring16(long_unc_name_prefix) + cwd.substr(2, unc_root_length(cwd, 2) - 2);
    if (wide_view(cwd).substr(0, 4) == long_name_prefix)
        return cwd.substr(0, 6);
    return wstring16(long_name_prefix) + cwd.substr(0, 2);
}

// The long form of the current directory, as its two parts: the prefix
// that makes it long and the rest of `cwd`.
std::pair<wide_view, wide_view> long_form_of_directory(const wstring16 &cwd)
{
    if (wide_view(cwd).substr(0, 4) == long_name_prefix)
        return {wide_view(), cwd};
    if (is_unc_name(cwd))
        return {long_unc_name_prefix, wide_view(cwd).substr(2)};
    return {long_name_prefix, cwd};
}

// The length of `name`'s prefix that is the long form of the current
// directory and a backslash, or 0.
size_t current_directory_prefix(wide_view name, const wstring16 &cwd)
{
    auto [head, rest] = long_form_of_directory(cwd);
    if (rest.empty() || !same_units(name.substr(0, head.size()), head) ||
        !same_units(name.substr(head.size(), rest.size()), rest))
        return 0;
    size_t end = head.size() + rest.size();
    if (rest.back() == u'\\')
        return end;
    return end < name.size() && name[end] == u'\\' ? end + 1 : 0;
}

// Removes a symbolic link (a directory link with _wrmdir), retried on the
// long form when Windows finds the name invalid. 0, or -1 with errno.
int remove_link(const wchar16 *path, bool directory_link)
{
    auto remove = [directory_link](const wchar16 *p) { return directory_link ? _wrmdir(p) : _wremove(p); };
    if (remove(path) == 0)
        return 0;
    if (GetLastError() != ERROR_INVALID_NAME)
        return -1;
    wchar16 *long_name = win_long_path_w(path);
    if (long_name == nullptr)
        return -1;
    int result = remove(long_name);
    std::free(long_name);
    return result;
}

// Clears the read-only attribute of a link before its removal.
void clear_read_only(const wchar16 *path)
{
    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
}

bool has_executable_suffix(wide_view path)
{
    size_t dot = path.rfind(u'.');
    if (dot == wide_view::npos || path.size() - dot != 4 || path.find(u'\\', dot) != wide_view::npos)
        return false;
    wide_view suffix = path.substr(dot + 1);
    return starts_with_ignoring_case(suffix, W16("bat")) || starts_with_ignoring_case(suffix, W16("cmd")) ||
           starts_with_ignoring_case(suffix, W16("exe"));
}

// FindFirstFileW and CreateFile2, retried on the long form when Windows
// finds the name invalid.
template <typename Call>
auto with_long_retry(const wchar16 *path, Call call) -> decltype(call(path))
{
    auto result = call(path);
    if (result != INVALID_HANDLE_VALUE || GetLastError() != ERROR_INVALID_NAME)
        return result;
    wchar16 *long_name = win_long_path_w(path);
    if (long_name == nullptr)
        return result;
    result = call(long_name);
    std::free(long_name);
    return result;
}

}  // namespace

size_t root_end(wide_view name)
{
    if (!same_units(name.substr(0, 4), long_name_prefix))
        return 0;
    if (starts_with_ignoring_case(name.substr(4), unc_word)) {
        size_t end = unc_root_length(name, 8);
        return end == 0 ? name.size() : end + 1;
    }
    return is_drive_prefix(name.substr(4)) && name.size() > 6 && name[6] == u'\\' ? 7 : 0;
}

int sanitize_path(archive_handle *a, archive_wstring *name, int flags)
{
    if (name->length == 0)
        return fail(a, AR_ERRNO_MISC, "Invalid empty pathname");
    // Rewritten in place: every name of an archive passes here.
    wchar16 *p = name->s;
    // A name that needs no rewriting has no ':' and no pair of separators,
    // so no drive, device or UNC prefix: the scan below starts at 0.
    const bool plain = !needs_rewriting(p, name->length);
    backslash_separators(p, name->length);
    wide_view s(p, name->length);

    size_t scan = 0;
    bool absolute = false;
    if (is_device_prefix(s)) {
        absolute = true;
        wide_view rest = s.substr(4);
        bool long_prefix = s[2] == u'?';
        if (long_prefix && starts_with_ignoring_case(rest, unc_word))
            scan = 8;
        else if (long_prefix && is_volume_name(rest))
            scan = 49;
        else if (is_physical_drive(rest))
            return fail(a, AR_ERRNO_MISC, "Path is a physical drive name");
        else if (is_drive_prefix(rest) && (rest.size() == 2 || rest[2] == u'\\'))
            scan = 4;
        else
            return fail(a, AR_ERRNO_MISC, "Path is a device name");
    } else if (s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\') {
        absolute = true;
        scan = 2;
    } else if (s[0] == u'\\') {
        absolute = true;
    }
    if (is_drive_prefix(s.substr(scan))) {
        absolute = true;
        if (s.size() == scan + 2)
            return fail(a, AR_ERRNO_MISC, "Path is a drive name");
        if (s[scan + 2] == u'\\')
            scan += 2;
    }
    if (absolute && (flags & EXTRACT_SECURE_NOABSOLUTEPATHS))
        return fail(a, AR_ERRNO_MISC, "Path is absolute");
    if (plain)
        return AR_OK;
    // From the scan position on, in one pass: the characters Windows forbids
    // become '_', and the rest is normalised, copied over itself (separators
    // collapse, "." elements and a trailing separator go, ".." is kept or
    // refused).
    bool leading_separator = scan < s.size() && s[scan] == u'\\';
    size_t out = scan;
    size_t start = scan;
    for (size_t i = scan; i <= s.size(); ++i) {
        i = skip_plain_units(p, i, s.size());
        if (i < s.size() && p[i] != u'\\') {
            if (p[i] < std::size(forbidden_in_names) && forbidden_in_names[p[i]])
                p[i] = u'_';
            continue;
        }
        wide_view element = s.substr(start, i - start);
        size_t from = start;
        start = i + 1;
        if (element.empty() || element == dot_element)
            continue;
        if (element == dot_dot_element && (flags & EXTRACT_SECURE_NODOTDOT))
            return fail(a, AR_ERRNO_MISC, "Path contains '..'");
        if (out > scan || leading_separator)
            p[out++] = u'\\';
        if (out != from)
            std::memmove(p + out, p + from, element.size() * sizeof(wchar16));
        out += element.size();
    }
    name->length = out;
    name->s[out] = 0;
    if (out == scan)
        archive_strappend_char(name, leading_separator ? u'\\' : u'.');
    return AR_OK;
}

bool current_directory(wstring16 &out)
{
    // One call for the usual directory; a longer one is asked for again
    // with the size the first call reported.
    wchar16 usual[MAX_PATH + 1];
    DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, usual);
    if (length == 0)
        return false;
    if (length <= MAX_PATH) {
        out.assign(usual, length);
        return true;
    }
    out.resize(length);
    length = GetCurrentDirectoryW(static_cast<DWORD>(out.size()), out.data());
    if (length == 0 || length >= out.size())
        return false;
    out.resize(length);
    return true;
}

namespace {

// Whether two dots follow each other in s from `from` on, as in every ".."
// element: eight units at a time (every extracted name passes here, and
// most hold one dot only).
bool has_two_dots(wide_view s, size_t from)
{
    const wchar16 *p = s.data();
    const size_t n = s.size();
    size_t i = from;
#if defined(__SSE2__)
    const __m128i dot = _mm_set1_epi16(u'.');
    for (; i + 9 <= n; i += 8) {
        const __m128i here = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)), dot);
        const __m128i next = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 1)), dot);
        if (_mm_movemask_epi8(_mm_and_si128(here, next)) != 0)
            return true;
    }
#endif
    for (; i + 1 < n; ++i)
        if (p[i] == u'.' && p[i + 1] == u'.')
            return true;
    return false;
}

// Folds the ".." elements that sanitize_path kept (extraction without the
// '..' check) into their parents, never above the root, as Windows does
// for every name that is not long: below \\?\ it would take ".." as a name
// and refuse it.
void fold_parent_elements(archive_wstring *name)
{
    wide_view s(name->s, name->length);
    size_t root = root_end(s);
    if (root == 0 || !has_two_dots(s, root))
        return;
    wchar16 *p = name->s;
    size_t out = root;
    for (size_t start = root; start <= s.size();) {
        size_t end = std::min(s.find(u'\\', start), s.size());
        wide_view element = s.substr(start, end - start);
        if (element == dot_dot_element) {
            while (out > root && p[out - 1] != u'\\')
                --out;
            if (out > root)
                --out;
        } else if (!element.empty()) {
            if (out > root)
                p[out++] = u'\\';
            std::memmove(p + out, p + start, element.size() * sizeof(wchar16));
            out += element.size();
        }
        start = end + 1;
    }
    // The root keeps its separator: '\\?\C:\' for a name folded to the root.
    name->length = out;
    name->s[out] = 0;
}

int make_absolute(archive_wstring *name, const wstring16 *cwd)
{
    wide_view s(name->s, name->length);
    if (s.substr(0, 4) == long_name_prefix)
        return 0;
    if (s.substr(0, 4) == device_name_prefix) {
        if (is_drive_prefix(s.substr(4)) && s.size() > 6 && s[6] == u'\\')
            name->s[2] = u'?';
        return 0;
    }
    if (is_unc_name(s)) {
        store(name, wstring16(long_unc_name_prefix) + wstring16(s.substr(2)));
        return 0;
    }
    if (s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\')
        return 0;
    if (is_drive_prefix(s) && s.size() > 2 && s[2] == u'\\') {
        store(name, wstring16(long_name_prefix) + wstring16(s));
        return 0;
    }
    if (cwd == nullptr)
        return -1;
    if (!s.empty() && s[0] == u'\\') {
        store(name, long_root_of(*cwd) + wstring16(s));
        return 0;
    }
    // The current directory's long form goes in front of the name, which
    // moves up in its own buffer.
    auto [head, rest] = long_form_of_directory(*cwd);
    bool itself = s == dot_element;  // a literal "." element would be an invalid long name
    size_t separator = itself || (!rest.empty() && rest.back() == u'\\') ? 0 : 1;
    size_t front = head.size() + rest.size() + separator;
    size_t moved = itself ? 0 : s.size();
    if (archive_wstring_ensure(name, front + moved + 1) == nullptr)
        archive_fatal_error(1, "Out of memory");
    std::memmove(name->s + front, name->s, moved * sizeof(wchar16));
    std::copy(head.begin(), head.end(), name->s);
    std::copy(rest.begin(), rest.end(), name->s + head.size());
    if (separator)
        name->s[front - 1] = u'\\';
    name->length = front + moved;
    name->s[name->length] = 0;
    return 0;
}

}  // namespace

int absolute_long_name(archive_wstring *name, const wstring16 *cwd)
{
    if (make_absolute(name, cwd) != 0)
        return -1;
    fold_parent_elements(name);
    return 0;
}

namespace {

// Removes a final symbolic link at `path` as the walk decides for it.
symlink_check final_link(archive_handle *a, const wchar16 *path, bool directory_link, bool hardlink_target,
                         bool entry_is_symlink, int flags)
{
    symlink_check result;
    if (hardlink_target) {
        archive_set_error(a, ELOOP, "Cannot write hardlink to symlink %ls", path);
        result.status = AR_FAILED;
        return result;
    }
    if (flags & EXTRACT_NO_OVERWRITE)
        return result;  // the link stays; the exists rules skip the entry
    if (flags & EXTRACT_CLEAR_NOCHANGE_FFLAGS)
        clear_read_only(path);
    if (remove_link(path, directory_link) != 0) {
        archive_set_error(a, errno, "Could not remove symlink %ls", path);
        result.status = AR_FAILED;
        return result;
    }
    result.removed = true;
    if (!entry_is_symlink)
        archive_set_error(a, AR_ERRNO_MISC, "Removing symlink %ls", path);
    return result;
}

// Reads what is at `path` without following a final link: 1 for a link,
// 0 for anything else, -1 when nothing is there, and -2 with the refusal
// recorded when it cannot be read.
int read_element(archive_handle *a, const wchar16 *path, BY_HANDLE_FILE_INFORMATION &info)
{
    uint16_t mode = 0;
    if (stat_path(path, &info, &mode, true) == 0)
        return (mode & 0170000) == mode_symlink ? 1 : 0;
    if (errno == ENOENT || errno == ENOTDIR)
        return -1;
    archive_set_error(a, errno, "Cannot check path %ls", path);
    return -2;
}

bool is_directory_link(const BY_HANDLE_FILE_INFORMATION &info)
{
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

symlink_check check_final_symlink(archive_handle *a, const archive_wstring *name, bool hardlink_target,
                                  bool entry_is_symlink, int flags)
{
    BY_HANDLE_FILE_INFORMATION info;
    symlink_check result;
    switch (read_element(a, name->s, info)) {
    case 1: return final_link(a, name->s, is_directory_link(info), hardlink_target, entry_is_symlink, flags);
    case -2: result.status = AR_FAILED; break;
    default: break;
    }
    return result;
}

symlink_check check_path_symlinks(archive_handle *a, archive_wstring *name, bool hardlink_target,
                                  bool entry_is_symlink, const archive_wstring *checked_prefix, int flags,
                                  const wstring16 *cwd, bool final_on_exists)
{
    symlink_check result;
    wide_view n(name->s, name->length);

    // The walk never covers the long prefix and root, nor the current
    // directory's own elements (the user chose them).
    size_t seed = root_end(n);
    if (cwd != nullptr) {
        size_t below_cwd = current_directory_prefix(n, *cwd);
        if (below_cwd != 0)
            seed = below_cwd;
    }
    // Elements shared whole with the prefix checked for an earlier entry
    // are known to hold no link.
    size_t start = 0;
    if (checked_prefix != nullptr && checked_prefix->length > 0) {
        wide_view prefix(checked_prefix->s, checked_prefix->length);
        // Usually the whole prefix is shared (the entries of one directory).
        size_t shared = 0;
        if (prefix.size() <= n.size() && std::memcmp(prefix.data(), n.data(), prefix.size() * sizeof(wchar16)) == 0)
            shared = prefix.size();
        while (shared < prefix.size() && shared < n.size() && prefix[shared] == n[shared])
            ++shared;
        size_t slash = n.substr(0, shared).rfind(u'\\');
        start = slash == wide_view::npos ? 0 : slash + 1;
    }
    if (start < seed)
        start = seed;
    result.checked_length = start;

    while (start < n.size()) {
        while (start < n.size() && n[start] == u'\\')
            ++start;
        if (start >= n.size())
            break;
        size_t cut = n.find(u'\\', start);
        bool last = cut == wide_view::npos;
        if (last && final_on_exists)
            break;
        if (last)
            cut = n.size();
        // The element's prefix, ended in place for the calls below.
        wchar16 cut_char = name->s[cut];
        name->s[cut] = 0;
        struct restore_cut {
            wchar16 *at;
            wchar16 c;
            ~restore_cut() { *at = c; }
        } restore{name->s + cut, cut_char};
        const wchar16 *element_path = name->s;
        BY_HANDLE_FILE_INFORMATION info;
        int kind = read_element(a, element_path, info);
        if (kind == -2) {
            result.status = AR_FAILED;
            return result;
        }
        if (kind == -1)
            break;  // the rest does not exist yet
        if (kind == 1) {
            if (last) {
                size_t checked = result.checked_length;
                result = final_link(a, element_path, is_directory_link(info), hardlink_target, entry_is_symlink, flags);
                result.checked_length = checked;
                return result;
            }
            if (!(flags & EXTRACT_UNLINK)) {
                archive_set_error(a, ELOOP, "Cannot extract through symlink %ls", element_path);
                result.status = AR_FAILED;
                return result;
            }
            if (flags & EXTRACT_CLEAR_NOCHANGE_FFLAGS)
                clear_read_only(element_path);
            if (remove_link(element_path, is_directory_link(info)) != 0) {
                archive_set_error(a, EIO, "Cannot remove intervening symlink %ls", element_path);
                result.status = AR_FAILED;
                return result;
            }
            result.removed = true;
            break;  // what followed the link does not exist any more
        }
        if (last)
            break;
        start = cut + 1;
        result.checked_length = start;
    }
    return result;
}

int stat_path(const wchar16 *path, BY_HANDLE_FILE_INFORMATION *info, uint16_t *mode, bool no_follow)
{
    bool symlink = false;
    if (no_follow || mode != nullptr) {
        WIN32_FIND_DATAW data;
        HANDLE find = with_long_retry(path, [&data](const wchar16 *p) { return FindFirstFileW(p, &data); });
        if (find == INVALID_HANDLE_VALUE) {
            win_map_error(GetLastError());
            return -1;
        }
        FindClose(find);
        symlink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && data.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
    }
    CREATEFILE2_EXTENDED_PARAMETERS parameters = {};
    parameters.dwSize = sizeof(parameters);
    parameters.dwFileFlags = FILE_FLAG_BACKUP_SEMANTICS | (no_follow && symlink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h = with_long_retry(
        path, [&parameters](const wchar16 *p) { return CreateFile2(p, 0, 0, OPEN_EXISTING, &parameters); });
    if (h == INVALID_HANDLE_VALUE) {
        win_map_error(GetLastError());
        return -1;
    }
    BOOL ok = GetFileInformationByHandle(h, info);
    DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok) {
        win_map_error(error);
        return -1;
    }
    if (mode != nullptr) {
        uint16_t permissions = (info->dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
        if (symlink && (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            *mode = mode_symlink | permissions;
        else if (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            *mode = static_cast<uint16_t>(0040000 | permissions | 0111);
        else
            *mode = static_cast<uint16_t>(0100000 | permissions | (has_executable_suffix(path) ? 0111 : 0));
    }
    return 0;
}
