/*
 * Gathers directory names into one path and later moves the process into it. queue_directory folds
 * each name into settings->pending_dir, a heap string: an absolute name replaces what is queued, a
 * relative one is joined to it. enter_queued_directory passes the result to change_directory_long,
 * then frees it and leaves null, which marks an empty queue. The current directory belongs to the
 * whole process, so relative names used afterwards resolve against the new one.
 */
#include "directory_queue.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win.h"

#include "diagnostics.h"
#include "system_errors.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_absolute(const char *directory)
{
    if (is_separator(directory[0]))
        return true;
    // The tests run left to right and stop at the terminator, so an empty name or a lone "C" is
    // not read past its end.
    bool letter = (directory[0] >= 'A' && directory[0] <= 'Z') || (directory[0] >= 'a' && directory[0] <= 'z');
    return letter && directory[1] == ':' && is_separator(directory[2]);
}

}  // namespace

void queue_directory(run_settings *settings, const char *directory)
{
    if (is_absolute(directory)) {
        std::free(settings->pending_dir);
        settings->pending_dir = nullptr;
    }
    size_t added = std::strlen(directory);
    if (settings->pending_dir == nullptr) {
        settings->pending_dir = strdup(directory);
        if (settings->pending_dir == nullptr)
            fail_message(1, errno, "No memory");
        return;
    }
    // Join to the queued directory: "%s/%s", without its trailing '/'.
    size_t queued = std::strlen(settings->pending_dir);
    // Dropping one '/' makes "a/" and "b" give "a/b"; a queued "/" shrinks to length 0 and still
    // gives "/b".
    if (queued > 0 && settings->pending_dir[queued - 1] == '/')
        --queued;
    // The 2 covers the joining '/' and the terminator. Subtracting from SIZE_MAX avoids computing
    // queued + added + 2 first, which could wrap and lead to a block that is too small.
    if (added > SIZE_MAX - queued - 2)
        fail_message(1, ENAMETOOLONG, "Path too long");
    char *joined = static_cast<char *>(std::malloc(queued + added + 2));
    if (joined == nullptr)
        fail_message(1, errno, "No memory");
    std::memcpy(joined, settings->pending_dir, queued);
    joined[queued] = '/';
    std::memcpy(joined + queued + 1, directory, added + 1);
    // The old path is freed only here because the first memcpy still reads from it.
    std::free(settings->pending_dir);
    settings->pending_dir = joined;
}

void enter_queued_directory(run_settings *settings)
{
    if (settings->pending_dir == nullptr)
        return;
    if (change_directory_long(settings->pending_dir) != 0)
        fail_message(1, errno, "could not chdir to '%s'", settings->pending_dir);
    std::free(settings->pending_dir);
    settings->pending_dir = nullptr;
}

namespace {

using wide_string = std::basic_string<WCHAR>;

// The \\?\ form of a narrow name, which is not limited to MAX_PATH: the
// full name behind the prefix, UNC names as \\?\UNC\server\share\...
bool long_directory_name(const char *path, wide_string *out)
{
    size_t length = std::strlen(path);
    wide_string wide(length + 1, 0);
    int units = MultiByteToWideChar(CP_ACP, 0, path, static_cast<int>(length + 1), wide.data(),
                                    static_cast<int>(wide.size()));
    if (units <= 0)
        return false;
    // With size 0 the call returns the room needed, terminator included. The second call returns
    // the length without it on success, so used >= needed means the name did not fit.
    DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return false;
    wide_string full(needed, 0);
    DWORD used = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (used == 0 || used >= needed)
        return false;
    full.resize(used);
    auto ascii_letter = [](WCHAR c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // The bare "\\" test must come last, since both device prefixes also begin that way. There
    // substr(2) drops the two backslashes: \\srv\share becomes \\?\UNC\srv\share.
    if (full.starts_with(W16("\\\\?\\"))) {
        *out = full;
    } else if (full.starts_with(W16("\\\\.\\"))) {
        // Drive names take the long prefix; other devices stay as they are.
        *out = full;
        if (full.size() >= 7 && ascii_letter(full[4]) && full[5] == ':' && full[6] == '\\')
            (*out)[2] = '?';
    } else if (full.starts_with(W16("\\\\"))) {
        *out = wide_string(W16("\\\\?\\UNC\\")) + full.substr(2);
    } else {
        *out = wide_string(W16("\\\\?\\")) + full;
    }
    return true;
}

}  // namespace

int change_directory_long(const char *path)
{
    if (SetCurrentDirectoryA(path))
        return 0;
    DWORD error = GetLastError();
    // A name beyond MAX_PATH fails as not found; its long form may work.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_FILENAME_EXCED_RANGE) {
        wide_string long_name;
        if (!long_directory_name(path, &long_name)) {
            errno = EINVAL;
            return -1;
        }
        if (SetCurrentDirectoryW(long_name.c_str()))
            return 0;
        error = GetLastError();
    }
    errno = errno_from_windows_error(error);
    return -1;
}
