// The program name, the warning and fatal-error reporters, and the printer
// that escapes unprintable bytes of names.
#ifndef FENNOX_DIAGNOSTICS_H
#define FENNOX_DIAGNOSTICS_H

#include <cstdarg>
#include <cstdio>

// The part of `first_word` after its last '/' or '\'; without a word, `default_name`.
void set_program_name(const char *first_word, const char *default_name);
const char *program_name();

// Messages take %s, %c, %d, %i, %u, %x, %o and %% with the modifiers h, l, ll,
// j and z, and no widths. Every %s text is written through print_safe_name,
// so names from archives or disks cannot send control sequences; a missing
// text prints nothing.

// "<program>: <message>[: <system text of error_number>]\n" on standard error.
void warn_message(int error_number, const char *format, ...);
// The same, then the process ends with `status`.
[[noreturn]] void fail_message(int status, int error_number, const char *format, ...);

// Writes `format` with its arguments to `stream` under the rules above.
void write_message(FILE *stream, const char *format, va_list args);

// Writes `text` to `stream`, escaping every byte that is not printable in the
// current locale, and every backslash.
void print_safe_name(const char *text, FILE *stream);

#endif
