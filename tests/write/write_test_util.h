// Helpers shared by the tests of the write pipeline and its formats.
#ifndef TESTS_WRITE_WRITE_TEST_UTIL_H
#define TESTS_WRITE_WRITE_TEST_UTIL_H

#include <cstdint>
#include <memory>
#include <string>

#include "tessarolin/archive.h"

namespace write_test {

// The handle's message, or "(none)".
inline std::string error_of(archive_handle *h)
{
    const char *e = archive_error_string(h);
    return e != nullptr ? e : "(none)";
}

using entry_ptr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

inline entry_ptr make_entry(const char *path, uint32_t type = AE_IFREG)
{
    entry_ptr e(archive_entry_new(nullptr), archive_entry_free);
    archive_entry_set_pathname(e.get(), path);
    archive_entry_set_filetype(e.get(), type);
    return e;
}

// A write callback that appends to the std::string given as client data.
inline ar_ssize_t append_to_string(archive_handle *, void *data, const void *buffer, size_t length)
{
    static_cast<std::string *>(data)->append(static_cast<const char *>(buffer), length);
    return static_cast<ar_ssize_t>(length);
}

}  // namespace write_test

#endif
