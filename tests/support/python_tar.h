// Tar archives written at test time by Python's tarfile, which stores any
// name, owner, time or type it is given verbatim.
#ifndef TESTS_SUPPORT_PYTHON_TAR_H
#define TESTS_SUPPORT_PYTHON_TAR_H

#include <filesystem>
#include <string>

namespace testing_support {

// Writes `archive` in the tarfile format `format` (PAX_FORMAT, GNU_FORMAT,
// USTAR_FORMAT). `members` is Python code, one statement a line, calling
// add(name, data=b"", **fields): the fields are TarInfo attributes (type,
// linkname, mtime (default 1700000000), uid, gid, uname, gname, mode,
// devmajor, devminor, pax_headers). Fails the test when Python fails.
void python_tar(const std::filesystem::path &archive, const std::string &members,
                const std::string &format = "PAX_FORMAT");

}  // namespace testing_support

#endif
