/*
 * Reads answers and passphrases from the Windows console itself, so they work while standard input
 * is redirected. A failed read ends the program, except that an interrupted passphrase prompt
 * returns null. The passphrase callback sits on top of the console reader and lends it a buffer
 * kept in the run's settings. Filling the missing standard descriptors is a separate step that has
 * to come before other files are opened.
 */
#include "console.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win.h"

#include "diagnostics.h"
#include "system_errors.h"

namespace {

HANDLE open_console(const WCHAR *name, DWORD access)
{
    return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool write_console(HANDLE console, const char *text)
{
    DWORD written = 0;
    return WriteFile(console, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr) != 0;
}

}  // namespace

void open_missing_standard_streams()
{
    // Going upwards matters: with 0 and 2 missing, the first open gets 0, 1 is skipped and the
    // next open gets 2.
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) != reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE))
            continue;
        // The lowest free descriptor is the missing one.
        int opened = -1;
        if (_sopen_s(&opened, "NUL", _O_RDWR | _O_BINARY, _SH_DENYNO, 0) != 0)
            return;
        if (opened != fd) {
            _close(opened);
            return;
        }
    }
}

int ask_yes_no(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write_message(stderr, format, args);
    va_end(args);
    std::fputs(" (y/N)? ", stderr);
    std::fflush(stderr);

    char answer[32];
    DWORD got = 0;
    HANDLE input = open_console(W16("CONIN$"), GENERIC_READ);
    bool read_ok = input != INVALID_HANDLE_VALUE && ReadFile(input, answer, sizeof answer - 1, &got, nullptr) != 0;
    if (input != INVALID_HANDLE_VALUE)
        CloseHandle(input);
    if (!read_ok) {
        std::fputs("Keyboard read failed\n", stderr);
        std::exit(1);
    }
    const char *p = answer;
    const char *end = answer + got;
    // Only the first character after white space counts: "  Yes" gives 1, while a bare Enter is
    // all white space and gives 0.
    while (p < end && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    return p < end && (*p == 'y' || *p == 'Y') ? 1 : 0;
}

char *read_console_passphrase(const char *prompt, char *buffer, size_t size)
{
    // Prompt and answer use the console, never standard output, which may be
    // the archive itself.
    HANDLE input = open_console(W16("CONIN$"), GENERIC_READ | GENERIC_WRITE);
    HANDLE output = open_console(W16("CONOUT$"), GENERIC_WRITE);
    DWORD saved_mode = 0;
    bool have_mode = input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &saved_mode) != 0;
    DWORD got = 0;
    // The chain stops at the first failure, and its order matters: echo is off before the prompt
    // invites typing. size - 1 leaves room for the final NUL.
    bool ok = have_mode && output != INVALID_HANDLE_VALUE &&
              SetConsoleMode(input, (saved_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT |
                                        ENABLE_LINE_INPUT) != 0 &&
              write_console(output, prompt) &&
              ReadFile(input, buffer, static_cast<DWORD>(size - 1), &got, nullptr) != 0;
    // Taken before the clean-up calls below can replace the thread's last error.
    DWORD error = ok ? 0 : GetLastError();
    // Runs after failures too, or the console could stay without echo. The line break stands in
    // for the Enter that was not echoed.
    if (have_mode) {
        if (output != INVALID_HANDLE_VALUE)
            write_console(output, "\r\n");
        SetConsoleMode(input, saved_mode);
    }
    if (input != INVALID_HANDLE_VALUE)
        CloseHandle(input);
    if (output != INVALID_HANDLE_VALUE)
        CloseHandle(output);
    if (!ok) {
        if (error == ERROR_OPERATION_ABORTED)
            return nullptr;  // interrupted
        fail_message(1, errno_from_windows_error(error), "Couldn't read passphrase");
    }
    buffer[got] = '\0';
    // The line arrives with its CR LF: "abc" is 5 bytes and is cut at index 3.
    buffer[std::strcspn(buffer, "\r\n")] = '\0';
    return buffer;
}

const char *passphrase_prompt_callback(archive_handle *, void *client_data)
{
    auto *settings = static_cast<run_settings *>(client_data);
    // Allocated at the first prompt and then reused, so a later answer overwrites the one returned
    // before.
    if (settings->passphrase_buffer == nullptr) {
        settings->passphrase_buffer = static_cast<char *>(std::malloc(PASSPHRASE_BUFFER_SIZE));
        if (settings->passphrase_buffer == nullptr)
            fail_message(1, errno, "Out of memory");
    }
    return read_console_passphrase("Enter passphrase:", settings->passphrase_buffer, PASSPHRASE_BUFFER_SIZE);
}
