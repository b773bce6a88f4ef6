// The selection options end to end: fennox -t over archives that Python's
// tarfile writes, and the options' own errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_support.h"
#include "support/harness.h"
#include "support/python_tar.h"
#include "tessarolin/match.h"

namespace {

using testing_support::python_tar;
using testing_support::run_fennox;
using testing_support::in_utc;
using testing_support::scratch_dir;

// The options may include patterns as operands. The names are the full expected output, one per
// line in archive order.
struct listing_row {
    std::vector<std::string> options;
    std::string names;
};

// Runs the program once per row, with the row's options behind "-tf archive". Names such as
// "p.tar" are relative, so the run has to take place in dir. A listing that comes out empty must
// still end with status 0.
void expect_listings(const scratch_dir &dir, const std::string &archive, const std::vector<listing_row> &rows)
{
    for (const auto &row : rows) {
        std::vector<std::string> args = {"-tf", archive};
        args.insert(args.end(), row.options.begin(), row.options.end());
        auto r = run_fennox(args, in_utc(dir));
        EXPECT_EQ(r.out, row.names) << testing::PrintToString(row.options) << "\n" << r.err;
        EXPECT_EQ(r.status, 0) << testing::PrintToString(row.options) << "\n" << r.err;
    }
}

TEST(Selection, PatternOptions)
{
    scratch_dir dir;
    // Names ending in a slash become directories, the others regular files.
    python_tar(dir / "p.tar",
               "for n in ['src/', 'src/a.c', 'src/a.o', 'src/.git/', 'src/.git/HEAD', 'src/sub/CVS/', 'src/sub/CVS/x',\n"
               "          'src/sub/b.c', 'doc/', 'doc/r.txt', '.hgignore']:\n"
               "    add(n, type=tarfile.DIRTYPE if n.endswith('/') else tarfile.REGTYPE)\n");
    // The empty line has to be skipped, since an empty pattern is an error with --exclude. The
    // file therefore gives the same listing as the two --exclude options.
    dir.write("excluded", "*.o\n\ndoc\n");
    // Excluding or including a directory covers what is below it, so "doc" also decides about
    // doc/r.txt, unless -n limits the match to doc/ itself. --include and operands add up, and an
    // exclusion wins over an operand: with src excluded, src/a.c is not listed.
    expect_listings(dir, "p.tar",
                    {
                        {{"--exclude", "*.o", "--exclude", "doc"},
                         "src/\nsrc/a.c\nsrc/.git/\nsrc/.git/HEAD\nsrc/sub/CVS/\nsrc/sub/CVS/x\nsrc/sub/b.c\n.hgignore\n"},
                        {{"-X", "excluded"},
                         "src/\nsrc/a.c\nsrc/.git/\nsrc/.git/HEAD\nsrc/sub/CVS/\nsrc/sub/CVS/x\nsrc/sub/b.c\n.hgignore\n"},
                        {{"--exclude-vcs"}, "src/\nsrc/a.c\nsrc/a.o\nsrc/sub/b.c\ndoc/\ndoc/r.txt\n"},
                        {{"--include", "*.c"}, "src/a.c\nsrc/sub/b.c\n"},
                        {{"--include", "doc", "src/a.*"}, "src/a.c\nsrc/a.o\ndoc/\ndoc/r.txt\n"},
                        {{"-n", "doc"}, "doc/\n"},
                        {{"--exclude", "src", "src/a.c"}, ""},
                    });
}

TEST(Selection, TimeOptions)
{
    scratch_dir dir;
    // mtimes 2019, 2020, 2022; the change times run the other way.
    python_tar(dir / "t.tar",
               "add('old', mtime=1560000000, pax_headers={'ctime': '1660000000'})\n"
               "add('mid', mtime=1590000000, pax_headers={'ctime': '1590000000'})\n"
               "add('new', mtime=1660000000, pax_headers={'ctime': '1560000000'})\n");
    // The stamp gets the modification time 2020-01-01, so the two "than" options must select the
    // same entries as the date given directly.
    dir.write("stamp", "");
    ASSERT_EQ(testing_support::run_program({"touch", "-m", "-d", "2020-01-01 00:00:00 UTC", (dir / "stamp").string()})
                  .status,
              0);
    // The opposite order of the times shows which one is used: "--newer-ctime 2021-01-01" selects
    // "old", whose change time lies in 2022, where its modification time of 2019 would have ruled
    // it out. Two limits together must both hold, which leaves "mid".
    expect_listings(dir, "t.tar",
                    {
                        {{"--newer-mtime", "2020-01-01"}, "mid\nnew\n"},
                        {{"--older-mtime", "2020-01-01"}, "old\n"},
                        {{"--newer-mtime", "2020-01-01", "--older-mtime", "2021-01-01"}, "mid\n"},
                        {{"--newer", "2020-01-01", "--older", "2021-01-01"}, "mid\n"},
                        {{"--newer-ctime", "2021-01-01"}, "old\n"},
                        {{"--older-ctime", "2020-01-01"}, "new\n"},
                        {{"--newer-mtime-than", "stamp"}, "mid\nnew\n"},
                        {{"--older-mtime-than", "stamp"}, "old\n"},
                    });
}

TEST(Selection, Errors)
{
    scratch_dir dir;
    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    // No archive is named, so these errors have to appear before any reading starts. An empty
    // message marks a text that is checked for its form alone.
    const row rows[] = {
        {{"--mtime", "not a date at all"}, "fennox: Invalid argument to --mtime (bad date string)\n"},
        {{"--exclude", ""}, "fennox: Couldn't exclude \n"},
        {{"--include", ""}, "fennox: Failed to add  to inclusion list\n"},
        {{"--newer", "not a date"}, ""},
        {{"--newer-mtime-than", "nonexistent"}, ""},
        {{"-X", "nonexistent"}, ""},
    };
    for (const auto &r : rows) {
        std::vector<std::string> args = r.args;
        // Puts the mode in front, so that the option under test is the one thing that can fail.
        args.insert(args.begin(), "-t");
        auto result = run_fennox(args, in_utc(dir));
        SCOPED_TRACE(testing::PrintToString(r.args));
        EXPECT_EQ(result.status, 1);
        // "fennox: " has 8 characters, so a size above 10 makes sure that some text follows the
        // prefix.
        if (!r.message.empty())
            EXPECT_EQ(result.err, r.message);
        else  // the match handle's message
            EXPECT_TRUE(result.err.starts_with("fennox: ") && result.err.size() > 10) << result.err;
    }
}

TEST(Selection, MtimeIsParsedRelativeToTheRun)
{
    // --clamp-mtime is valid only together with --mtime, and validation is on to check that. The
    // date names UTC, so the result is the same in any time zone: 1709251200 for midnight plus
    // 43200 seconds for noon.
    cli_testing::parsed_command command({"-c", "--mtime", "2024-03-01 12:00:00 UTC", "--clamp-mtime"}, true);
    EXPECT_TRUE(command.settings.mtime_given);
    EXPECT_EQ(command.settings.mtime_value, 1709294400);
}

}  // namespace
