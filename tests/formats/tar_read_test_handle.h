// A bare handle whose error record the reader's pure pieces can fill.
#ifndef TESTS_FORMATS_TAR_READ_TEST_HANDLE_H
#define TESTS_FORMATS_TAR_READ_TEST_HANDLE_H

#include <string>

#include "core/handle.h"

struct error_handle : archive_handle {
    error_handle() { magic = AR_MAGIC_READ; }
    ~error_handle() { archive_string_free(&error_string); }
    std::string message() const { return error != nullptr ? error : ""; }
};

#endif
