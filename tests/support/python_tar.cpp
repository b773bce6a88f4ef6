/*
 * Wraps the caller's member statements in a small Python program and runs it with python3.
 */
#include "support/python_tar.h"

#include <gtest/gtest.h>

#include "support/harness.h"

namespace testing_support {

void python_tar(const std::filesystem::path &archive, const std::string &members, const std::string &format)
{
    // `members` is pasted in as source, so its lines must start at column 0. `size` is set after
    // the extra fields and so always matches the data.
    const std::string script = "import io, sys, tarfile\n"
                               "def add(name, data=b'', **fields):\n"
                               "    info = tarfile.TarInfo(name)\n"
                               "    info.mtime = fields.pop('mtime', 1700000000)\n"
                               "    for key, value in fields.items():\n"
                               "        setattr(info, key, value)\n"
                               "    info.size = len(data)\n"
                               "    t.addfile(info, io.BytesIO(data))\n"
                               "t = tarfile.open(sys.argv[1], 'w', format=tarfile." +
                               format + ")\n" + members + "\nt.close()\n";
    const auto r = run_program({"python3", "-c", script, archive.string()});
    // ASSERT_EQ returns from this function only; the calling test runs on.
    ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace testing_support
