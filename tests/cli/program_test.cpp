#include <gtest/gtest.h>

#include <zlib.h>

#include "support/harness.h"

namespace {

using testing_support::run_fennox;

TEST(Program, VersionLine)
{
    auto r = run_fennox({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("fennox 3.8.11 - tessarolin 3.8.11 zlib/") + zlibVersion() + " libb2/bundled \n");
    EXPECT_EQ(r.err, "");
}

TEST(Program, NoModeIsAnError)
{
    testing_support::scratch_dir dir;
    testing_support::run_options options;
    options.cwd = dir.path();
    auto r = run_fennox({}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fennox: Must specify one of -c, -r, -t, -u, -x\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
