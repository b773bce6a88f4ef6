// Reading archives made by the tar writers with GNU tar and Python's tarfile.
#ifndef TESTS_INTEROP_TAR_WRITE_PEERS_H
#define TESTS_INTEROP_TAR_WRITE_PEERS_H

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/harness.h"

namespace tar_write_testing {

inline std::filesystem::path save(const testing_support::scratch_dir &dir, const std::string &name,
                                  const std::string &bytes)
{
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// One line per member from Python's tarfile: type (NUL for an old regular
// file), name, size, uid, gid,
// mtime, link target, then the pax records the member carried.
inline testing_support::run_result python_listing(const std::filesystem::path &archive, bool stream = false)
{
    static const char script[] = R"(
import sys, tarfile
mode = 'r|' if sys.argv[2] == 'stream' else 'r:'
with tarfile.open(sys.argv[1], mode) as t:
    for m in t:
        pax = ','.join('%s=%r' % kv for kv in sorted(m.pax_headers.items()))
        print(m.type.decode().replace('\0', 'NUL'), repr(m.name), m.size, m.uid, m.gid, repr(m.mtime), repr(m.linkname), pax)
        if sys.argv[2] == 'stream':
            break
)";
    return testing_support::run_program({"python3", "-c", script, archive.string(), stream ? "stream" : "file"});
}

inline testing_support::run_result gnu_tar(const std::vector<std::string> &args,
                                           const std::filesystem::path &cwd = {})
{
    std::vector<std::string> argv = {"tar"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::run_options options;
    options.cwd = cwd;
    options.env["TZ"] = "UTC";
    options.env["LC_ALL"] = "C.UTF-8";
    return testing_support::run_program(argv, options);
}

}  // namespace tar_write_testing

#endif
