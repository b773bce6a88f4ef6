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

}  // namespace write_test

#endif
