/*
 * Grows narrow and wide strings with one set of templates and builds the message formatter on top
 * of them. An append works out its size in bytes_for, makes room through ensure_bytes, then writes
 * the units and a zero unit after them, so length counts units while buffer_length counts bytes.
 * When memory runs out or the size would overflow, the string is released and errno is ENOMEM.
 * archive_string_append hands that failure back to its caller, while the strcat, concat and
 * single-character forms end the process.
 */
#include "core/archive_string.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/charset.h"
#include "core/handle.h"

namespace {

// Zeroing the three fields gives the state of a new string, so a released string can be appended
// to again.
template <typename Unit>
void release(basic_archive_string<Unit> *as)
{
    std::free(as->s);
    as->s = nullptr;
    as->length = 0;
    as->buffer_length = 0;
}

// Growth: 32 bytes at first, doubling below 8 KiB, then by a quarter.
template <typename Unit>
basic_archive_string<Unit> *ensure_bytes(basic_archive_string<Unit> *as, size_t request)
{
    // The null test matters for a request of 0: without it a new string, whose buffer_length is 0,
    // would come back with no buffer.
    if (as->s != nullptr && as->buffer_length >= request)
        return as;
    size_t size;
    if (as->buffer_length < 32) {
        size = 32;
    } else if (as->buffer_length < 8192) {
        size = as->buffer_length * 2;
    } else {
        size_t quarter = as->buffer_length / 4;
        // The sum is tested before it is made, because a wrapped size would be smaller than the
        // buffer already held.
        if (as->buffer_length > std::numeric_limits<size_t>::max() - quarter) {
            release(as);
            errno = ENOMEM;
            return nullptr;
        }
        size = as->buffer_length + quarter;
    }
    // One growth step may not be enough: with a 64-byte buffer and a request of 500, doubling
    // gives 128, so the request itself becomes the size.
    if (size < request)
        size = request;
    void *grown = std::realloc(as->s, size);
    // A failed realloc leaves the old block allocated, so release has to free it.
    if (grown == nullptr) {
        release(as);
        errno = ENOMEM;
        return nullptr;
    }
    as->s = static_cast<Unit *>(grown);
    as->buffer_length = size;
    return as;
}

// Bytes needed for `length + n` units plus the terminator, or 0 on overflow.
template <typename Unit>
size_t bytes_for(size_t length, size_t n)
{
    constexpr size_t max_units = std::numeric_limits<size_t>::max() / sizeof(Unit);
    // Both tests subtract from the limit, so nothing wraps while checking. Zero can stand for
    // overflow because a valid result holds at least the terminator.
    if (n > max_units - 1 || length > max_units - 1 - n)
        return 0;
    return (length + n + 1) * sizeof(Unit);
}

template <typename Unit>
basic_archive_string<Unit> *append_units(basic_archive_string<Unit> *as, const Unit *p, size_t n)
{
    size_t bytes = bytes_for<Unit>(as->length, n);
    if (bytes == 0) {
        release(as);
        errno = ENOMEM;
        return nullptr;
    }
    if (ensure_bytes(as, bytes) == nullptr)
        return nullptr;
    // With n of 0, p may be null, as when a string without a buffer is concatenated. The call then
    // still makes a buffer and terminates it.
    if (n > 0)
        std::memmove(as->s + as->length, p, n * sizeof(Unit));
    as->length += n;
    as->s[as->length] = 0;
    return as;
}

template <typename Unit>
void append_or_die(basic_archive_string<Unit> *as, const Unit *p, size_t n)
{
    if (append_units(as, p, n) == nullptr)
        archive_fatal_error(1, "Out of memory");
}

template <typename Unit>
size_t bounded_length(const Unit *text, size_t n)
{
    if constexpr (sizeof(Unit) == 1)
        return strnlen(text, n);  // the C library's scan: the names of every header pass here
    size_t length = 0;
    while (length < n && text[length] != 0)
        ++length;
    return length;
}

// Digits most significant first.
void append_unsigned(archive_string *as, uint64_t value, unsigned base, const char *digits)
{
    // The recursion writes the higher digits first: 437 in base 10 goes down to 4, then adds 3,
    // then 7. A value of 0 still gives one digit.
    if (value >= base)
        append_unsigned(as, value / base, base, digits);
    archive_strappend_char(as, digits[value % base]);
}

void append_wide_text(archive_string *as, const wchar16 *text)
{
    if (text == nullptr) {
        archive_strcat(as, "(null)");
        return;
    }
    size_t length = bounded_length(text, std::numeric_limits<size_t>::max());
    // A failure other than ENOMEM is let through, so a message with a character the code page
    // lacks still comes out.
    if (narrow_append_from_codepage(as, text, length, nullptr) != 0 && errno == ENOMEM)
        archive_fatal_error(1, "Out of memory");
}

}  // namespace

archive_string *archive_string_ensure(archive_string *as, size_t bytes)
{
    return ensure_bytes(as, bytes);
}

archive_wstring *archive_wstring_ensure(archive_wstring *as, size_t units)
{
    // The limit keeps the multiplication below from wrapping, and a count with its top bit set is
    // refused as a negative one.
    if (static_cast<ptrdiff_t>(units) < 0 || units > std::numeric_limits<size_t>::max() / sizeof(wchar16)) {
        release(as);
        errno = ENOMEM;
        return nullptr;
    }
    return ensure_bytes(as, units * sizeof(wchar16));
}

archive_string *archive_string_append(archive_string *as, const char *p, size_t n) { return append_units(as, p, n); }
archive_wstring *archive_string_append(archive_wstring *as, const wchar16 *p, size_t n) { return append_units(as, p, n); }

void archive_strappend_char(archive_string *as, char c) { append_or_die(as, &c, 1); }
void archive_strappend_char(archive_wstring *as, wchar16 c) { append_or_die(as, &c, 1); }

void archive_strcat(archive_string *as, const char *text)
{
    append_or_die(as, text, bounded_length(text, std::numeric_limits<size_t>::max()));
}
void archive_strcat(archive_wstring *as, const wchar16 *text)
{
    append_or_die(as, text, bounded_length(text, std::numeric_limits<size_t>::max()));
}

void archive_strncat(archive_string *as, const char *text, size_t n) { append_or_die(as, text, bounded_length(text, n)); }
void archive_strncat(archive_wstring *as, const wchar16 *text, size_t n) { append_or_die(as, text, bounded_length(text, n)); }

void archive_string_concat(archive_string *dest, const archive_string *src) { append_or_die(dest, src->s, src->length); }
void archive_string_concat(archive_wstring *dest, const archive_wstring *src) { append_or_die(dest, src->s, src->length); }

void archive_string_copy(archive_string *dest, const archive_string *src)
{
    // Emptying keeps the buffer for reuse. The source must be another string, since emptying it
    // first would leave nothing to copy.
    archive_string_empty(dest);
    archive_string_concat(dest, src);
}
void archive_string_copy(archive_wstring *dest, const archive_wstring *src)
{
    archive_string_empty(dest);
    archive_string_concat(dest, src);
}

void archive_string_free(archive_string *as) { release(as); }
void archive_string_free(archive_wstring *as) { release(as); }

void archive_string_parent_dir(archive_string *as)
{
    // Three backward scans drop the trailing slashes, the last component and the slashes before
    // it. "/a/b/" goes from length 5 to 4, 3 and 2 and becomes "/a"; "a" reaches 0 and becomes
    // "."; "/" also reaches 0 but is rooted, so it stays.
    size_t n = as->length;
    bool rooted = n > 0 && as->s[0] == '/';
    while (n > 0 && as->s[n - 1] == '/')
        --n;
    while (n > 0 && as->s[n - 1] != '/')
        --n;
    while (n > 0 && as->s[n - 1] == '/')
        --n;
    if (n == 0 && rooted)
        n = 1;  // a lone leading '/' stays
    if (n == 0) {
        archive_string_empty(as);
        archive_strappend_char(as, '.');
        return;
    }
    as->length = n;
    as->s[n] = '\0';
}

void archive_string_sprintf(archive_string *as, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    archive_string_vsprintf(as, format, ap);
    va_end(ap);
}

void archive_string_vsprintf(archive_string *as, const char *format, va_list ap)
{
    if (archive_string_ensure(as, 64) == nullptr)
        archive_fatal_error(1, "Out of memory");
    if (format == nullptr) {
        as->s[0] = '\0';
        return;
    }
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            archive_strappend_char(as, *p);
            continue;
        }
        // Kept so that p can go back here when a modifier has been passed and no known conversion
        // follows.
        const char *percent = p;
        enum { plain, wide32, wide64 } size = plain;  // plain and "l" are 32-bit
        char m = p[1];
        if (m == 'j' || m == 'z') {
            size = wide64;
            ++p;
        } else if (m == 'l') {
            ++p;
            if (p[1] == 'l') {
                size = wide64;
                ++p;
            } else {
                size = wide32;
            }
        }
        switch (p[1]) {
        case '%':
            archive_strappend_char(as, '%');
            ++p;
            break;
        case 'c':
            archive_strappend_char(as, static_cast<char>(va_arg(ap, int)));
            ++p;
            break;
        case 'd': {
            // The argument must be read at the width the modifier names, or the arguments after it
            // would be misread.
            int64_t value = size == wide64 ? va_arg(ap, int64_t) : va_arg(ap, int32_t);
            uint64_t magnitude = static_cast<uint64_t>(value);
            if (value < 0) {
                archive_strappend_char(as, '-');
                // Negating the unsigned copy is defined for the lowest value too: INT64_MIN
                // becomes 2^63, which no int64_t can hold.
                magnitude = 0 - magnitude;
            }
            append_unsigned(as, magnitude, 10, "0123456789");
            ++p;
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            uint64_t value = size == wide64 ? va_arg(ap, uint64_t) : va_arg(ap, uint32_t);
            char c = p[1];
            unsigned base = c == 'u' ? 10 : c == 'o' ? 8 : 16;
            append_unsigned(as, value, base, c == 'X' ? "0123456789ABCDEF" : "0123456789abcdef");
            ++p;
            break;
        }
        case 's':
        case 'S':
            // "%s" is narrow; "%ls", "%lls" and "%S" are wide.
            if (p[1] == 's' && size == plain) {
                const char *text = va_arg(ap, const char *);
                archive_strcat(as, text != nullptr ? text : "(null)");
            } else {
                append_wide_text(as, va_arg(ap, const wchar16 *));
            }
            ++p;
            break;
        default:
            // Not a conversion: the '%' comes out as itself and the walk
            // resumes right after it.
            archive_strappend_char(as, '%');
            // For "%lq" p has passed the l, so it returns to the '%' and the loop prints "lq" as
            // plain text.
            p = percent;
            break;
        }
    }
}
