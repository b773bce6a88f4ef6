#include "directory_queue.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "win.h"

#include "diagnostics.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_absolute(const char *directory)
{
    if (is_separator(directory[0]))
        return true;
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
    if (queued > 0 && settings->pending_dir[queued - 1] == '/')
        --queued;
    if (added > SIZE_MAX - queued - 2)
        fail_message(1, ENAMETOOLONG, "Path too long");
    char *joined = static_cast<char *>(std::malloc(queued + added + 2));
    if (joined == nullptr)
        fail_message(1, errno, "No memory");
    std::memcpy(joined, settings->pending_dir, queued);
    joined[queued] = '/';
    std::memcpy(joined + queued + 1, directory, added + 1);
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
