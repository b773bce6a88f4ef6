/*
 * Prints the program's warnings and fatal errors to standard error. Both kinds pass through one
 * routine that writes the program name, the expanded message and, for a positive error number, the
 * system's text for it; the fatal kind then exits. A small formatter takes the place of printf so
 * that %s arguments can go through the escaping printer. The program name is a shared pointer, not
 * a copy, so the string it was set from must stay alive.
 */
#include "diagnostics.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace {

const char *current_program_name = "fennox";

// Collects output in a 256-byte buffer, written out whenever more than half
// of it is pending.
class escaped_output {
public:
    explicit escaped_output(FILE *stream) : stream_(stream) {}
    // print_safe_name relies on this: its text has reached the stream before it returns, so direct
    // writes to the same stream keep their order.
    ~escaped_output() { flush(); }

    void put(const char *bytes, size_t count)
    {
        while (count > 0) {
            // Never 0: more than 128 pending bytes are flushed at once, so each round starts with
            // at least 128 free. From empty, 300 bytes go as 256, flushed, then 44, left pending.
            size_t room = sizeof buffer_ - pending_;
            size_t n = count < room ? count : room;
            std::memcpy(buffer_ + pending_, bytes, n);
            pending_ += n;
            bytes += n;
            count -= n;
            if (pending_ > sizeof buffer_ / 2)
                flush();
        }
    }

    // Byte 10 becomes \n, a backslash is doubled, and byte 27 becomes \033, its octal digits being
    // 0, 3 and 3. There are always three digits, so a digit that follows is not taken for part of
    // the escape.
    void put_escaped(unsigned char byte)
    {
        static constexpr char letters[] = "abtnvfr";  // bytes 7 to 13
        char text[4] = {'\\', 0, 0, 0};
        size_t length = 2;
        if (byte != '\\' && std::isprint(byte)) {
            text[0] = static_cast<char>(byte);
            length = 1;
        } else if (byte >= 7 && byte <= 13) {
            text[1] = letters[byte - 7];
        } else if (byte == '\\') {
            text[1] = '\\';
        } else {
            text[1] = static_cast<char>('0' + (byte >> 6));
            text[2] = static_cast<char>('0' + ((byte >> 3) & 7));
            text[3] = static_cast<char>('0' + (byte & 7));
            length = 4;
        }
        put(text, length);
    }

    void flush()
    {
        if (pending_ > 0)
            std::fwrite(buffer_, 1, pending_, stream_);
        pending_ = 0;
    }

private:
    FILE *stream_;
    char buffer_[256];
    size_t pending_ = 0;
};

// Takes the list by pointer so that the caller's next va_arg continues after this argument. The
// type fetched has to match the one passed, hence a branch for each size; after widening, one
// format per base is enough.
void write_number(FILE *stream, char conversion, int size, va_list *args)
{
    // size: 0 int, 1 long, 2 long long, 3 intmax_t, 4 size_t
    bool is_signed = conversion == 'd' || conversion == 'i';
    if (is_signed) {
        long long value = size == 0 ? va_arg(*args, int)
                          : size == 1 ? va_arg(*args, long)
                          : size == 2 ? va_arg(*args, long long)
                          : size == 3 ? static_cast<long long>(va_arg(*args, intmax_t))
                                      : static_cast<long long>(va_arg(*args, ptrdiff_t));
        std::fprintf(stream, "%lld", value);
        return;
    }
    unsigned long long value = size == 0 ? va_arg(*args, unsigned int)
                               : size == 1 ? va_arg(*args, unsigned long)
                               : size == 2 ? va_arg(*args, unsigned long long)
                               : size == 3 ? static_cast<unsigned long long>(va_arg(*args, uintmax_t))
                                           : static_cast<unsigned long long>(va_arg(*args, size_t));
    const char *form = conversion == 'x' ? "%llx" : conversion == 'X' ? "%llX" : conversion == 'o' ? "%llo" : "%llu";
    std::fprintf(stream, form, value);
}

void report(int error_number, const char *format, va_list args)
{
    // A listing may wait in standard output's buffer: it goes first, so
    // that both streams keep their order where they meet.
    std::fflush(stdout);
    print_safe_name(current_program_name, stderr);
    std::fputs(": ", stderr);
    write_message(stderr, format, args);
    // The library's own negative code (AR_ERRNO_MISC) is no system error and
    // has no text; the runtime would print "Unknown error -1".
    if (error_number > 0)
        std::fprintf(stderr, ": %s", std::strerror(error_number));
    std::fputc('\n', stderr);
}

}  // namespace

void set_program_name(const char *first_word, const char *default_name)
{
    if (first_word == nullptr) {
        current_program_name = default_name;
        return;
    }
    const char *slash = std::strrchr(first_word, '/');
    const char *backslash = std::strrchr(first_word, '\\');
    const char *last = slash > backslash ? slash : backslash;
    current_program_name = last != nullptr ? last + 1 : first_word;
}

const char *program_name() { return current_program_name; }

void write_message(FILE *stream, const char *format, va_list args)
{
    va_list ap;
    // The copy leaves the caller's list unmoved. Being a local, it can also be passed to
    // write_number by address where va_list is an array type, which a parameter of that type would
    // not allow.
    va_copy(ap, args);
    const char *literal = format;
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        std::fwrite(literal, 1, static_cast<size_t>(p - literal), stream);
        ++p;
        int size = 0;
        // l gives size 1 and ll size 2. Flags, widths and precisions are not understood: %5d is
        // printed as it stands and takes no argument, so later conversions would fetch the wrong
        // ones.
        for (;; ++p) {
            if (*p == 'h')
                continue;  // promoted to int anyway
            if (*p == 'l')
                size = size == 1 ? 2 : 1;
            else if (*p == 'j')
                size = 3;
            else if (*p == 'z')
                size = 4;
            else
                break;
        }
        switch (*p) {
        case 's':
            print_safe_name(va_arg(ap, const char *), stream);
            break;
        case 'c':
            std::fputc(va_arg(ap, int), stream);
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            write_number(stream, *p, size, &ap);
            break;
        case '%':
            std::fputc('%', stream);
            break;
        // Stepping back makes the loop's own ++p land on the terminator again instead of passing
        // it.
        case '\0':
            --p;  // a lone '%' at the end prints nothing
            break;
        default:
            std::fputc('%', stream);
            std::fputc(*p, stream);
            break;
        }
        literal = p + 1;
    }
    std::fputs(literal, stream);
    va_end(ap);
}

void warn_message(int error_number, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    report(error_number, format, args);
    va_end(args);
}

// Does not return; read_console_passphrase, for one, relies on that after a failed read.
void fail_message(int status, int error_number, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    report(error_number, format, args);
    va_end(args);
    std::exit(status);
}

void print_safe_name(const char *text, FILE *stream)
{
    if (text == nullptr)
        return;
    int shift_states = std::mbtowc(nullptr, nullptr, 0);  // also resets the conversion state
    if (shift_states == -1)
        return;
    escaped_output out(stream);
    const char *p = text;
    size_t remaining = std::strlen(text);
    // With shift states a byte's meaning can depend on those before it, so only stateless
    // encodings take this short cut.
    if (shift_states == 0) {
        // The plain leading run needs no conversion.
        size_t run = 0;
        while (run < remaining && static_cast<unsigned char>(p[run]) < 0x80 && p[run] != '\\' &&
               std::isprint(static_cast<unsigned char>(p[run])))
            ++run;
        out.put(p, run);
        p += run;
        remaining -= run;
    }
    while (remaining > 0) {
        wchar_t wide;
        int n = std::mbtowc(&wide, p, remaining);
        if (n <= 0) {
            // Not a character here: the rest is escaped byte by byte.
            for (; remaining > 0; ++p, --remaining)
                out.put_escaped(static_cast<unsigned char>(*p));
            break;
        }
        // A character is judged as a whole: its bytes all go out unchanged or are all escaped,
        // never a part of them.
        if (std::iswprint(static_cast<wint_t>(wide)) && wide != L'\\')
            out.put(p, static_cast<size_t>(n));
        else
            for (int i = 0; i < n; ++i)
                out.put_escaped(static_cast<unsigned char>(p[i]));
        p += n;
        remaining -= static_cast<size_t>(n);
    }
}
