/*
 * Checks how repeated -C options are merged into one queued directory and how the process then
 * moves there, also when the name is longer than 260 characters. Parsing fills
 * settings.pending_dir, and enter_queued_directory moves there and clears it, or ends the program
 * with status 1. The current directory belongs to the whole process, so the tests that move
 * successfully hold a cwd_scope.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "directory_queue.h"
#include "parse_support.h"
#include "support/harness.h"

namespace {

using cli_testing::parsed_command;

TEST(DirectoryQueue, LaterDirectoriesJoinEarlierOnes)
{
    // A later rooted name replaces what was queued, while a relative one is joined with a slash
    // unless one is already there.
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"-C", "a", "-C", "b"}, "a/b"},
        {{"-C", "a/", "-C", "b"}, "a/b"},
        {{"-C", "a", "-C", "/b"}, "/b"},
        {{"-C", "a", "-C", "\\b", "-C", "c"}, "\\b/c"},
        {{"-C", "a", "-C", "C:\\x"}, "C:\\x"},
        {{"-C", "a", "-C", "c:/x", "-C", ".."}, "c:/x/.."},
        {{"-C", "a", "-C", "C:x"}, "a/C:x"},  // drive-relative: no separator after the colon
    };
    for (const auto &[args, queued] : rows) {
        parsed_command p(args);
        // Comparing a null pointer with a std::string is undefined, so the test stops here first.
        ASSERT_NE(p.settings.pending_dir, nullptr);
        EXPECT_EQ(p.settings.pending_dir, queued) << testing::PrintToString(args);
    }
}

// Puts the test's current directory back.
struct cwd_scope {
    cwd_scope() : saved(std::filesystem::current_path()) {}
    ~cwd_scope() { std::filesystem::current_path(saved); }
    std::filesystem::path saved;
};

TEST(DirectoryQueue, NamesBeyondMaxPathAreEnteredInTheirLongForm)
{
    testing_support::scratch_dir dir;
    std::filesystem::path deep = dir.path();
    // Six names of 60 letters, each with a separator, add 366 characters to the scratch path.
    for (int i = 0; i < 6; ++i)
        deep /= std::string(60, static_cast<char>('a' + i));
    std::filesystem::create_directories(deep);
    ASSERT_GT(deep.string().size(), 260u);
    // Declared after dir and so destroyed before it: the process has left the tree by the time
    // dir's destructor runs.
    cwd_scope keep;
    ASSERT_EQ(change_directory_long(deep.c_str()), 0);
    EXPECT_EQ(std::filesystem::current_path(), deep);
    // Relative to where we are now, too.
    std::filesystem::current_path(dir.path());
    // Still 365 characters without the scratch path, so the relative form is over 260 as well.
    std::string relative = std::filesystem::relative(deep, dir.path()).string();
    ASSERT_EQ(change_directory_long(relative.c_str()), 0);
    EXPECT_EQ(std::filesystem::current_path(), deep);
}

TEST(DirectoryQueue, FailuresCarryTheErrorNumber)
{
    testing_support::scratch_dir dir;
    errno = 0;
    EXPECT_EQ(change_directory_long((dir / "missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    std::string long_missing = (dir / std::string(300, 'm')).string();
    EXPECT_EQ(change_directory_long(long_missing.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(DirectoryQueue, EnteringEmptiesTheQueue)
{
    testing_support::scratch_dir dir;
    std::filesystem::create_directories(dir / "a" / "b");
    cwd_scope keep;
    // The three pieces are joined while parsing, before the process moves at all.
    parsed_command p({"-C", dir.path().string(), "-C", "a", "-C", "b"});
    enter_queued_directory(&p.settings);
    EXPECT_EQ(p.settings.pending_dir, nullptr);
    EXPECT_EQ(std::filesystem::current_path(), dir / "a" / "b");
    enter_queued_directory(&p.settings);  // nothing queued: stays
    EXPECT_EQ(std::filesystem::current_path(), dir / "a" / "b");

    parsed_command q({"-C", (dir / "nowhere").string()});
    // The call ends the process, so gtest runs it in a child and matches its exit status and its
    // stderr.
    EXPECT_EXIT(enter_queued_directory(&q.settings), testing::ExitedWithCode(1),
                "fennox: could not chdir to '.*/nowhere': No such file or directory");
}

}  // namespace
