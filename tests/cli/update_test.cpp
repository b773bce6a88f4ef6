#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/write_modes_support.h"

namespace {

using testing_support::read_file;
using testing_support::scratch_dir;
using namespace write_modes_testing;
namespace fs = std::filesystem;

// Whole seconds, as the default format keeps them.
void set_time(const fs::path &file, int64_t seconds)
{
    fs::last_write_time(file, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

TEST(Update, AddsOnlyFilesNewerThanTheirArchivedCopy)
{
    scratch_dir dir;
    dir.write("a", "a1");
    dir.write("b", "b1");
    set_time(dir / "a", 1700000000);
    set_time(dir / "b", 1700000000);
    ASSERT_EQ(fennox_in(dir.path(), {"-cf", "x.tar", "a", "b"}).status, 0);
    const auto size_before = fs::file_size(dir / "x.tar");

    // Nothing is newer: no entry, the end marker written again in place.
    auto r = fennox_in(dir.path(), {"-uf", "x.tar", "a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "x.tar"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(fs::file_size(dir / "x.tar"), size_before);

    dir.write("a", "a2");
    set_time(dir / "a", 1700000001);
    dir.write("c", "c");
    set_time(dir / "c", 1700000000);
    r = fennox_in(dir.path(), {"-uf", "x.tar", "a", "b", "c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "x.tar"), (std::vector<std::string>{"a", "b", "a", "c"}));

    // The newest copy in the archive counts.
    r = fennox_in(dir.path(), {"-uf", "x.tar", "a", "b", "c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "x.tar").size(), 4u);
    fs::create_directory(dir / "out");
    ASSERT_EQ(tar_in(dir / "out", {"-xf", (dir / "x.tar").string()}).status, 0);
    EXPECT_EQ(read_file(dir / "out/a"), "a2");
}

// Directories are archived as "d/" and met on the disk as "d": an unchanged
// one is not added again, a changed one is.
TEST(Update, DirectoriesAreComparedLikeFiles)
{
    scratch_dir dir;
    dir.write("d/f", "f");
    set_time(dir / "d/f", 1700000000);
    set_time(dir / "d", 1700000000);
    ASSERT_EQ(fennox_in(dir.path(), {"-cf", "x.tar", "d"}).status, 0);

    for (const char *operand : {"d", "d/"}) {
        auto r = fennox_in(dir.path(), {"-uf", "x.tar", operand});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tar_members(dir / "x.tar"), (std::vector<std::string>{"d/", "d/f"})) << operand;
    }
    set_time(dir / "d", 1700000001);
    auto r = fennox_in(dir.path(), {"-uf", "x.tar", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "x.tar"), (std::vector<std::string>{"d/", "d/f", "d/"}));
}

// The default format keeps whole seconds: an unchanged file whose time has a
// fraction is not newer than its archived copy, a file changed a second
// later is.
TEST(Update, FractionsTheArchiveDroppedDoNotCountAsNewer)
{
    scratch_dir dir;
    auto set_fractional_time = [](const fs::path &file, int64_t seconds, int64_t milliseconds) {
        fs::last_write_time(file, fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                                      std::chrono::milliseconds(seconds * 1000 + milliseconds))));
    };
    dir.write("a", "a1");
    dir.write("b", "b1");
    set_fractional_time(dir / "a", 1700000000, 500);
    set_fractional_time(dir / "b", 1700000000, 999);
    ASSERT_EQ(fennox_in(dir.path(), {"-cf", "x.tar", "a", "b"}).status, 0);

    auto r = fennox_in(dir.path(), {"-uf", "x.tar", "a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "x.tar"), (std::vector<std::string>{"a", "b"}));

    set_fractional_time(dir / "a", 1700000001, 250);
    r = fennox_in(dir.path(), {"-uf", "x.tar", "a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "x.tar"), (std::vector<std::string>{"a", "b", "a"}));
}

// An archived name that is not text in the code page (here Latin-1 bytes
// under UTF-8) has no wide form for the comparison with the disk: it holds no
// file back, and the update goes on.
TEST(Update, ArchivedNamesOutsideTheCodePageDoNotStopIt)
{
    scratch_dir dir;
    dir.write("caf\xE9", "old");
    dir.write("a", "a");
    ASSERT_EQ(tar_in(dir.path(), {"-cf", "x.tar", "caf\xE9"}).status, 0);
    auto r = fennox_in(dir.path(), {"-uf", "x.tar", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "x.tar"), (std::vector<std::string>{"caf\\351", "a"}));
}

// A directory name the code page cannot express ("C" here) has only its
// wide form: its final '/' is dropped there too, so an unchanged directory
// is not added again (the narrow form was set to the UTF-8 text, which
// named another file).
TEST(Update, DirectoriesOutsideTheCodePageAreComparedLikeFiles)
{
    scratch_dir dir;
    dir.write("top/\xE4\xB8\xAD/f", "f");
    for (const char *path : {"top/\xE4\xB8\xAD/f", "top/\xE4\xB8\xAD", "top"})
        set_time(dir / path, 1700000000);
    testing_support::run_options options = in_dir(dir.path(), "");
    options.env["LC_ALL"] = "C";
    ASSERT_EQ(testing_support::run_fennox({"--format", "pax", "-cf", "x.tar", "top"}, options).status, 0);
    const std::vector<std::string> members{"top/", "top/\xE4\xB8\xAD/", "top/\xE4\xB8\xAD/f"};
    ASSERT_EQ(tar_members(dir / "x.tar"), members);
    auto r = testing_support::run_fennox({"-uf", "x.tar", "top"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "x.tar"), members);
}

}  // namespace
