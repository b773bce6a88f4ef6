// Helpers of the -c, -r and -u tests: fennox run in a scratch directory and
// GNU tar as the reader of what it wrote.
#ifndef TESTS_CLI_WRITE_MODES_SUPPORT_H
#define TESTS_CLI_WRITE_MODES_SUPPORT_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"

namespace write_modes_testing {

inline testing_support::run_options in_dir(const std::filesystem::path &cwd, const std::string &stdin_data = {})
{
    testing_support::run_options options;
    options.cwd = cwd;
    options.env["TZ"] = "UTC";
    options.env["LC_ALL"] = "C.UTF-8";
    options.stdin_data = stdin_data;
    return options;
}

inline testing_support::run_result fennox_in(const std::filesystem::path &cwd, const std::vector<std::string> &args,
                                             const std::string &stdin_data = {})
{
    return testing_support::run_fennox(args, in_dir(cwd, stdin_data));
}

inline testing_support::run_result tar_in(const std::filesystem::path &cwd, std::vector<std::string> args)
{
    args.insert(args.begin(), "tar");
    return testing_support::run_program(args, in_dir(cwd));
}

// The member names GNU tar lists, in archive order.
inline std::vector<std::string> tar_members(const std::filesystem::path &archive)
{
    auto r = tar_in(archive.parent_path(), {"-tf", archive.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return testing_support::lines(r.out);
}

}  // namespace write_modes_testing

#endif
