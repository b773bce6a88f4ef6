#include "winemu/paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "winemu/internal.h"
#include "winemu/lasterror.h"
#include "winemu/nls.h"
#include "winemu/test_hooks.h"

namespace winemu {

DWORD test_max_path = MAX_PATH;
std::string test_console_path;
bool test_refuse_unprivileged_symlinks = false;
unsigned test_failed_renames = 0;

namespace {

constexpr size_t long_name_limit = 32767;

bool is_letter(WCHAR c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

WCHAR ascii_upper(WCHAR c)
{
    return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c;
}

bool equals_ignoring_case(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i]))
            return false;
    return true;
}

bool is_drive_c(WCHAR c)
{
    return c == u'C' || c == u'c';
}

// Names that are devices in every directory.
bool is_device_name(std::u16string_view element)
{
    return equals_ignoring_case(element, u"NUL") || equals_ignoring_case(element, u"CON") ||
           equals_ignoring_case(element, u"CONIN$") || equals_ignoring_case(element, u"CONOUT$");
}

// Counts the changes of the process's directory: every chdir and fchdir in
// the process passes through the definitions at the end of this file.
std::atomic<uint64_t> directory_changes{0};

// The process's current directory in its Windows form. Like Windows, the
// process keeps it in memory: the system is asked again only after the
// directory changed (the path lookups of every entry need it).
uint64_t known_at = 0;
std::string known_posix;  // the POSIX form of current_directory()'s answer

const std::u16string &current_directory()
{
    static std::u16string known;
    static const std::u16string unreadable = u"C:\\";
    uint64_t changes = directory_changes.load();
    if (!known.empty() && known_at == changes)
        return known;
    char stack[512];
    std::vector<char> heap;
    char *buffer = stack;
    size_t size = sizeof(stack);
    while (::getcwd(buffer, size) == nullptr) {
        if (errno != ERANGE)
            return unreadable;  // not kept: the next call asks again
        size *= 2;
        heap.resize(size);
        buffer = heap.data();
    }
    known = windows_from_posix(buffer);
    known_posix = buffer;
    known_at = changes;
    return known;
}

// Resolves the elements of `rest` (backslash-separated) onto `elements`:
// empty and "." elements vanish, ".." removes the previous element.
void resolve_elements(std::u16string_view rest, std::vector<std::u16string> &elements)
{
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(u'\\', start);
        if (end == std::u16string_view::npos)
            end = rest.size();
        std::u16string_view element = rest.substr(start, end - start);
        if (element == u"..") {
            if (!elements.empty())
                elements.pop_back();
        } else if (!element.empty() && element != u".") {
            elements.emplace_back(element);
        }
        start = end + 1;
    }
}

// The lexical full name, as GetFullPathNameW makes it.
bool full_path_name(const WCHAR *name, std::u16string &out)
{
    if (name == nullptr || name[0] == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::u16string s(name);
    if (s.compare(0, 4, u"\\\\?\\") == 0) {
        out = s;
        return true;
    }
    for (WCHAR &c : s)
        if (c == u'/')
            c = u'\\';
    bool trailing_separator = s.back() == u'\\';

    std::u16string root;
    std::u16string_view rest;
    bool bare_root_allowed = false;  // UNC and device roots stay without a final separator
    if (s.size() >= 4 && s[0] == u'\\' && s[1] == u'\\' && (s[2] == u'.' || s[2] == u'?') && s[3] == u'\\') {
        size_t end = s.find(u'\\', 4);
        if (end == std::u16string::npos)
            end = s.size();
        root = s.substr(0, end);
        rest = std::u16string_view(s).substr(end);
        bare_root_allowed = true;
    } else if (s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\') {
        size_t server_end = s.find(u'\\', 2);
        size_t share_end = server_end == std::u16string::npos ? s.size() : s.find(u'\\', server_end + 1);
        if (share_end == std::u16string::npos)
            share_end = s.size();
        root = s.substr(0, share_end);
        rest = std::u16string_view(s).substr(share_end);
        bare_root_allowed = true;
    } else if (s.size() >= 2 && is_letter(s[0]) && s[1] == u':') {
        if ((s.size() == 2 || s[2] != u'\\') && ascii_upper(s[0]) == u'C') {
            // Drive-relative on the current drive: below the current directory.
            s = current_directory() + u"\\" + s.substr(2);
        } else if (s.size() > 2 && s[2] != u'\\') {
            s = s.substr(0, 2) + u"\\" + s.substr(2);
        }
        root = s.substr(0, 2);
        rest = std::u16string_view(s).substr(2);
    } else if (s[0] == u'\\') {
        std::u16string cwd = current_directory();
        root = cwd.substr(0, 2);
        rest = s;
    } else {
        s = current_directory() + u"\\" + s;
        root = s.substr(0, 2);
        rest = std::u16string_view(s).substr(2);
    }

    std::vector<std::u16string> elements;
    resolve_elements(rest, elements);
    if (!elements.empty()) {
        // A final element loses its trailing dots and spaces.
        std::u16string &last = elements.back();
        while (!last.empty() && (last.back() == u'.' || last.back() == u' '))
            last.pop_back();
        if (last.empty())
            elements.pop_back();
        else if (!bare_root_allowed && is_device_name(last)) {
            out = u"\\\\.\\" + last;
            return true;
        }
    }
    out = root;
    for (const std::u16string &element : elements)
        out += u"\\" + element;
    if ((elements.empty() && !bare_root_allowed) || (trailing_separator && out.back() != u'\\'))
        out += u'\\';
    return true;
}

// Writes the unit text[i] (with the next one when they are a surrogate
// pair) as UTF-8 at o and moves i past it; the lone surrogates U+DC80 to
// U+DCFF are the undecodable bytes of a name and become those bytes again.
char *put_utf8(const WCHAR *text, size_t count, size_t &i, char *o)
{
    uint32_t c = text[i++];
    if (c < 0x80) {
        *o++ = static_cast<char>(c);
        return o;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i < count && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i] - 0xDC00);
        ++i;
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
        *o++ = static_cast<char>(c - 0xDC00);
        return o;
    }
    if (c < 0x800) {
        *o++ = static_cast<char>(0xC0 | (c >> 6));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (c >> 12));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *o++ = static_cast<char>(0xF0 | (c >> 18));
        *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return o;
}

// Turns the elements after a drive (`rest` begins with a backslash or is
// empty) into a POSIX path. The separators are swapped in the UTF-8 form:
// a backslash byte is never part of a longer sequence there.
std::string posix_elements(std::u16string_view rest)
{
    if (rest.empty())
        return "/";
    std::string posix = utf8_from_wide(rest.data(), rest.size());
    for (char &c : posix)
        if (c == '\\')
            c = '/';
    if (rest.find(backslash_in_name) == std::u16string_view::npos)
        return posix;
    static constexpr char stand_in[] = "\xEF\x81\x9C";  // U+F05C in UTF-8
    for (size_t at = posix.find(stand_in); at != std::string::npos; at = posix.find(stand_in, at + 1))
        posix.replace(at, 3, 1, '\\');
    return posix;
}

// Copies the units of t from i on as bytes, a backslash becoming '/',
// eight at a time while a group of eight holds only ASCII other than '/';
// returns where it stopped. The last few units go with the eight that end
// the name, over units this call wrote already (a byte each). Long names
// pass here for every file operation.
size_t copy_ascii_units(const WCHAR *t, size_t i, size_t n, char *&o)
{
#if defined(__SSE2__)
    const __m128i non_ascii = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i slash_units = _mm_set1_epi16(u'/');
    const __m128i backslash_bytes = _mm_set1_epi8('\\');
    const __m128i slash_bytes = _mm_set1_epi8('/');
    const __m128i zero = _mm_setzero_si128();
    auto copy_group = [&](const WCHAR *units_at, char *bytes_at) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units_at));
        const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, non_ascii), zero);
        if (_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi16(units, slash_units), ascii)) != 0xFFFF)
            return false;
        const __m128i bytes = _mm_packus_epi16(units, units);
        const __m128i backslashes = _mm_cmpeq_epi8(bytes, backslash_bytes);
        const __m128i mapped = _mm_or_si128(_mm_andnot_si128(backslashes, bytes), _mm_and_si128(backslashes, slash_bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(bytes_at), mapped);
        return true;
    };
    const size_t from = i;
    for (; i + 8 <= n; i += 8, o += 8)
        if (!copy_group(t + i, o))
            return i;
    if (i < n && i >= from + 8 && copy_group(t + n - 8, o - (i - (n - 8)))) {
        o += n - i;
        return n;
    }
#else
    (void)t;
    (void)n;
    (void)o;
#endif
    return i;
}

// Whether a backslash among the n units at t is followed by another or by a
// '.', eight units at a time, the last eight overlapping the group before;
// t[n] is the name's terminator. (The units are looked at, not the bytes
// just made from them: a load across fresh narrower stores waits for them.)
bool element_needs_look(const WCHAR *t, size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    if (n >= 8) {
        const __m128i backslash = _mm_set1_epi16(u'\\');
        const __m128i dot = _mm_set1_epi16(u'.');
        for (;; i += 8) {
            i = std::min(i, n - 8);
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + i));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + i + 1));
            const __m128i separators = _mm_cmpeq_epi16(here, backslash);
            const __m128i suspects = _mm_or_si128(_mm_cmpeq_epi16(next, backslash), _mm_cmpeq_epi16(next, dot));
            if (_mm_movemask_epi8(_mm_and_si128(separators, suspects)) != 0)
                return true;
            if (i + 8 == n)
                return false;
        }
    }
#endif
    for (; i < n; ++i)
        if (t[i] == u'\\' && (t[i + 1] == u'\\' || t[i + 1] == u'.'))
            return true;
    return false;
}

bool map_literal(std::u16string_view rest, mapped_path &out)
{
    if (rest.size() >= 4 && equals_ignoring_case(rest.substr(0, 4), std::u16string_view(u"UNC\\", 4))) {
        SetLastError(ERROR_BAD_NETPATH);
        return false;
    }
    if (rest.size() < 2 || !is_letter(rest[0]) || rest[1] != u':') {
        SetLastError(ERROR_FILE_NOT_FOUND);  // volume and other device names
        return false;
    }
    if (!is_drive_c(rest[0])) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (rest.size() == 2 || rest[2] != u'\\') {
        SetLastError(rest.size() == 2 ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME);
        return false;
    }
    if (rest.size() > long_name_limit) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // Taken literally: no "." or ".." resolution, no empty elements, and '/'
    // is an ordinary (invalid) character. Every name of every file operation
    // passes here.
    std::u16string_view tail = rest.substr(2);  // from the backslash after the drive
    const WCHAR *t = tail.data();
    const size_t n = tail.size();
    std::string posix(n * 3, '\0');  // room for the longest result
    char *o = posix.data();
    *o++ = '/';
    // First the bytes: a backslash becomes '/', a '/' is refused.
    for (size_t i = 1; i < n;) {
        i = copy_ascii_units(t, i, n, o);
        if (i == n)
            break;
        if (t[i] == u'/') {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        if (t[i] < 0x80) {
            *o++ = t[i] == u'\\' ? '/' : static_cast<char>(t[i]);
            ++i;
        } else if (t[i] == backslash_in_name) {
            *o++ = '\\';
            ++i;
        } else {
            o = put_utf8(t, n, i, o);
        }
    }
    // Then the elements, in the bytes (those of other characters are never
    // '/' or '.'): none is empty but the last, none is "." or "..". They need
    // a look only where a separator is followed by another or by a '.'.
    if (element_needs_look(t, n)) {
        for (const char *p = posix.data() + 1;;) {
            const auto *separator = static_cast<const char *>(std::memchr(p, '/', static_cast<size_t>(o - p)));
            const char *end = separator != nullptr ? separator : o;
            const auto length = static_cast<size_t>(end - p);
            if ((length == 0 && separator != nullptr) ||
                ((length == 1 || length == 2) && p[0] == '.' && end[-1] == '.')) {
                SetLastError(ERROR_INVALID_NAME);
                return false;
            }
            if (separator == nullptr)
                break;
            p = separator + 1;
        }
    }
    posix.resize(static_cast<size_t>(o - posix.data()));
    out.posix = std::move(posix);
    out.dev = device::none;
    return true;
}

}  // namespace

std::string utf8_from_wide(const WCHAR *text, size_t count)
{
    // Written through a pointer into room for the longest result: a unit
    // makes at most three bytes (a surrogate pair makes four of two units).
    std::string out(count * 3, '\0');
    char *o = out.data();
    for (size_t i = 0; i < count;) {
        if (text[i] < 0x80)
            *o++ = static_cast<char>(text[i++]);
        else
            o = put_utf8(text, count, i, o);
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

std::u16string wide_from_utf8(const char *text, size_t count)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    std::u16string out;
    out.reserve(count);
    size_t i = 0;
    while (i < count) {
        unsigned char b = p[i];
        size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        uint32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        bool valid = length != 0 && i + length <= count;
        for (size_t k = 1; valid && k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                c = (c << 6) | (p[i + k] & 0x3F);
        }
        static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
            valid = false;
        if (!valid) {
            out += static_cast<WCHAR>(0xDC00 + b);
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            out += static_cast<WCHAR>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<WCHAR>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<WCHAR>(c);
        }
        i += length;
    }
    return out;
}

bool wide_from_narrow_name(const char *name, std::u16string &out)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    size_t length = std::strlen(name);
    if (GetACP() == CP_UTF8) {
        out = wide_from_utf8(name, length);  // undecodable bytes survive as lone surrogates
        return true;
    }
    if (length == 0) {
        out.clear();
        return true;
    }
    int units = length > INT32_MAX ? 0 : MultiByteToWideChar(CP_ACP, 0, name, static_cast<int>(length), nullptr, 0);
    if (units <= 0)
        return false;
    out.assign(static_cast<size_t>(units), u'\0');
    return MultiByteToWideChar(CP_ACP, 0, name, static_cast<int>(length), out.data(), units) == units;
}

DWORD max_path_limit()
{
    return test_max_path;
}

std::string console_device_path()
{
    return test_console_path.empty() ? "/dev/tty" : test_console_path;
}

std::u16string windows_from_posix(const std::string &posix)
{
    std::u16string wide = wide_from_utf8(posix.data(), posix.size());
    for (WCHAR &c : wide)
        c = c == u'/' ? u'\\' : c == u'\\' ? backslash_in_name : c;
    return u"C:" + (wide.empty() ? std::u16string(u"\\") : wide);
}

bool map_path(const WCHAR *name, mapped_path &out)
{
    return map_path(name, out, max_path_limit());
}

bool map_path(const WCHAR *name, mapped_path &out, DWORD limit)
{
    count_call();
    if (name == nullptr || name[0] == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (name[0] == u'\\' && name[1] == u'\\' && name[2] == u'?' && name[3] == u'\\')
        return map_literal(name + 4, out);

    std::u16string full;
    if (!full_path_name(name, full))
        return false;
    if (full.size() + 1 > limit) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::u16string_view rest(full);
    if (rest.substr(0, 4) == u"\\\\.\\" || rest.substr(0, 4) == u"\\\\?\\") {
        rest = rest.substr(4);
        if (equals_ignoring_case(rest, u"NUL")) {
            out.dev = device::null;
            return true;
        }
        if (equals_ignoring_case(rest, u"CONIN$") || equals_ignoring_case(rest, u"CON")) {
            out.dev = device::console_in;
            return true;
        }
        if (equals_ignoring_case(rest, u"CONOUT$")) {
            out.dev = device::console_out;
            return true;
        }
        if (rest.size() < 2 || !is_letter(rest[0]) || rest[1] != u':' || (rest.size() > 2 && rest[2] != u'\\')) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
    } else if (rest.substr(0, 2) == u"\\\\") {
        SetLastError(ERROR_BAD_NETPATH);
        return false;
    }
    if (!is_drive_c(rest[0])) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    out.posix = posix_elements(rest.substr(2));
    out.dev = device::none;
    return true;
}

bool may_create(const mapped_path &target)
{
    // The bytes of other characters in UTF-8 are never below 0x80. The last
    // element is found with the C library's backward scan (every created
    // file passes here).
    const std::string &posix = target.posix;
    const auto *slash = static_cast<const char *>(::memrchr(posix.data(), '/', posix.size()));
    for (const char *p = slash != nullptr ? slash + 1 : posix.data(); p < posix.data() + posix.size(); ++p) {
        if (static_cast<unsigned char>(*p) < 0x20) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
    }
    return true;
}

const char *for_system_call(const std::string &posix)
{
    // Below a current directory that is still the one last read, the name
    // relative to it reaches the same object: the system then walks only
    // the elements below it.
    size_t n = known_posix.size();
    if (known_at != directory_changes.load() || n < 2 || posix.size() <= n + 1 || posix[n] != '/' ||
        posix.compare(0, n, known_posix) != 0)
        return posix.c_str();
    return posix.c_str() + n + 1;
}

int open_long_parent(const std::string &posix, const char *&leaf)
{
    size_t slash = posix.rfind('/');
    size_t at = posix[0] == '/' ? 1 : 0;
    int dir = ::open(at == 1 ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    leaf = slash == std::string::npos ? posix.c_str() : slash + 1 < posix.size() ? posix.c_str() + slash + 1 : ".";
    while (dir >= 0 && slash != std::string::npos && at < slash) {
        // The longest piece up to a separator that the system takes.
        size_t end = slash;
        if (end - at >= PATH_MAX) {
            end = posix.rfind('/', at + PATH_MAX - 1);
            if (end == std::string::npos || end <= at) {
                ::close(dir);
                errno = ENAMETOOLONG;  // one name longer than the system takes
                return -1;
            }
        }
        std::string piece = posix.substr(at, end - at);
        int next = ::openat(dir, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        int saved = errno;
        ::close(dir);
        errno = saved;
        dir = next;
        at = end + 1;
    }
    return dir;
}

}  // namespace winemu

using namespace winemu;

namespace {

// Copies `text` to a caller's buffer with the usual length protocol: the
// length without terminator when it fits, else the size it needs.
DWORD copy_out(const std::u16string &text, DWORD size, LPWSTR buffer)
{
    if (buffer == nullptr || size < text.size() + 1)
        return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR *lpFilePart)
{
    std::u16string full;
    if (!winemu::full_path_name(lpFileName, full))
        return 0;
    DWORD result = copy_out(full, nBufferLength, lpBuffer);
    if (lpFilePart != nullptr && result < nBufferLength) {
        size_t slash = full.rfind(u'\\');
        *lpFilePart = slash + 1 < full.size() ? lpBuffer + slash + 1 : nullptr;
    }
    return result;
}

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    return copy_out(current_directory(), nBufferLength, lpBuffer);
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName)
{
    mapped_path target;
    if (!map_path(lpPathName, target))
        return FALSE;
    if (target.dev != device::none) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    // A directory too deep to name at once is entered by a descriptor.
    if (at_path(target.posix, -1, [](int dir, const char *name) {
            if (dir == AT_FDCWD)
                return ::chdir(name);
            int fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
            int result = fd >= 0 ? ::fchdir(fd) : -1;
            if (fd >= 0)
                ::close(fd);
            return result;
        }) != 0) {
        if (errno == ENOTDIR)
            SetLastError(ERROR_DIRECTORY);
        else
            set_last_error_for_path(errno, target.posix);
        return FALSE;
    }
    return TRUE;
}

BOOL SetCurrentDirectoryA(LPCSTR lpPathName)
{
    std::u16string wide;
    return wide_from_narrow_name(lpPathName, wide) && SetCurrentDirectoryW(wide.c_str());
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    const char *value = nullptr;
    for (const char *variable : {"TMP", "TEMP", "TMPDIR"}) {
        value = std::getenv(variable);
        if (value != nullptr && value[0] != 0)
            break;
        value = nullptr;
    }
    std::u16string wide = wide_from_utf8(value ? value : "/tmp", std::strlen(value ? value : "/tmp"));
    std::u16string full;
    if (!winemu::full_path_name(wide.c_str(), full))
        return 0;
    if (full.back() != u'\\')
        full += u'\\';
    return copy_out(full, nBufferLength, lpBuffer);
}

BOOL GetVolumePathNameW(LPCWSTR lpszFileName, LPWSTR lpszVolumePathName, DWORD cchBufferLength)
{
    mapped_path target;
    if (!map_path(lpszFileName, target, 0xFFFFFFFF))
        return FALSE;
    std::u16string root = u"C:\\";
    if (std::u16string_view(lpszFileName).substr(0, 4) == u"\\\\?\\")
        root = u"\\\\?\\C:\\";
    if (copy_out(root, cchBufferLength, lpszVolumePathName) > root.size()) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    return TRUE;
}

UINT GetDriveTypeW(LPCWSTR lpRootPathName)
{
    mapped_path target;
    if (lpRootPathName == nullptr)
        return DRIVE_FIXED;
    return map_path(lpRootPathName, target, 0xFFFFFFFF) && target.dev == device::none ? DRIVE_FIXED
                                                                                        : DRIVE_NO_ROOT_DIR;
}

BOOL GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                       LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters)
{
    mapped_path target;
    if (!map_path(lpRootPathName ? lpRootPathName : u"\\", target, 0xFFFFFFFF))
        return FALSE;
    struct statvfs vfs;
    if (target.dev != device::none || ::statvfs(target.posix.c_str(), &vfs) != 0) {
        set_last_error_for_path(target.dev != device::none ? ENOENT : errno, target.posix);
        return FALSE;
    }
    constexpr DWORD sector = 512;
    DWORD cluster = vfs.f_frsize >= sector ? static_cast<DWORD>(vfs.f_frsize / sector) : 1;
    auto clamp = [](unsigned long long v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v); };
    unsigned long long scale = vfs.f_frsize >= sector ? 1 : sector / (vfs.f_frsize ? vfs.f_frsize : 1);
    if (lpSectorsPerCluster)
        *lpSectorsPerCluster = cluster;
    if (lpBytesPerSector)
        *lpBytesPerSector = sector;
    if (lpNumberOfFreeClusters)
        *lpNumberOfFreeClusters = clamp(vfs.f_bavail / scale);
    if (lpTotalNumberOfClusters)
        *lpTotalNumberOfClusters = clamp(vfs.f_blocks / scale);
    return TRUE;
}

DWORD winemu_test_set_max_path(DWORD limit)
{
    DWORD previous = test_max_path;
    test_max_path = limit;
    return previous;
}

void winemu_test_set_console_path(const char *posix_path)
{
    test_console_path = posix_path ? posix_path : "";
}

void winemu_test_refuse_unprivileged_symlinks(bool refuse)
{
    test_refuse_unprivileged_symlinks = refuse;
}

void winemu_test_fail_renames(unsigned count) { test_failed_renames = count; }

// The C library's chdir and fchdir, replaced for the whole process (the C++
// library's current_path calls them too), so that the emulation sees every
// change of directory and never answers with an old one. The count goes up
// after the change, failed or not.
extern "C" int chdir(const char *path) noexcept
{
    long result = ::syscall(SYS_chdir, path);
    ++winemu::directory_changes;
    return static_cast<int>(result);
}

extern "C" int fchdir(int fd) noexcept
{
    long result = ::syscall(SYS_fchdir, fd);
    ++winemu::directory_changes;
    return static_cast<int>(result);
}
