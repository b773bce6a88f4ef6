// fennox reading archives that GNU tar made and an external program
// compressed, with and without the option naming the compression.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using testing_support::run_fennox;
using testing_support::run_program;
using testing_support::scratch_dir;

// Packs a small ustar archive with external compressors and holds fennox to GNU tar's view of it,
// then turns round and has the programs unpack what fennox creates. A compressed_tar is built
// first in each test: its constructor makes the source tree, the plain archive and the expected
// listing, and make() pipes the plain archive through a compressor into a file. The tests then run
// fennox as a separate process and judge it by exit status, output and error text. Damaged copies
// are cut from the packed bytes, so the good archive must be made before them.
struct compressed_tar {
    scratch_dir dir;
    std::string plain;
    std::string listing;  // as GNU tar lists it

    compressed_tar()
    {
        dir.write("d/a.txt", "hello\n");
        std::string lines;
        for (int i = 0; i < 20000; ++i)
            lines += std::to_string(i) + "\n";
        dir.write("d/b.txt", lines);
        testing_support::run_options here;
        here.cwd = dir.path();
        plain = run_program({"tar", "--format=ustar", "-cf", "-", "d"}, here).out;
        testing_support::run_options feed;
        feed.stdin_data = plain;
        listing = run_program({"tar", "-tf", "-"}, feed).out;
    }
    // The archive compressed by `compress` (reading standard input), as `name`.
    std::string make(const std::vector<std::string> &compress, const std::string &name)
    {
        testing_support::run_options feed;
        feed.stdin_data = plain;
        auto packed = run_program(compress, feed);
        EXPECT_EQ(packed.status, 0) << compress[0];
        return dir.write(name, packed.out).string();
    }
};

TEST(ProgramCli, ListsWhatEachProgramCompressed)
{
    compressed_tar tar;
    // An empty listing, from a tar that failed, would equal the output of a fennox that printed
    // nothing, so the yardstick is checked before it is used.
    ASSERT_NE(tar.listing.find("d/b.txt"), std::string::npos);
    struct {
        std::vector<std::string> compress;
        std::vector<std::string> options;  // besides -t and -f
    } cases[] = {
        {{"bzip2", "-c"}, {}},          {{"bzip2", "-c"}, {"-j"}},        {{"xz", "-c"}, {"-J"}},
        {{"lzma", "-c"}, {"--lzma"}},   {{"lzip", "-c"}, {"--lzip"}},     {{"lz4", "-c"}, {"--lz4"}},
        {{"zstd", "-c"}, {"--zstd"}},   {{"lzop", "-c"}, {"--lzop"}},     {{"lrzip", "-q", "-g"}, {"--lrzip"}},
        {{"zstd", "-c"}, {}},           {{"xz", "-c"}, {}},
    };
    // (lrzip's default lzma back end cannot undo what it makes of this tar:
    // its gzip back end stands in.)
    for (const auto &c : cases) {
        // The file name says nothing about the compression, so in the rows without an option only
        // the content can tell fennox what to run.
        std::string archive = tar.make(c.compress, "a.tar.packed");
        std::vector<std::string> args = c.options;
        // The option words come ahead of -tf, because f takes the word after it as the archive:
        // "-j -tf path".
        args.insert(args.end(), {"-tf", archive});
        SCOPED_TRACE(c.compress[0] + (c.options.empty() ? "" : " " + c.options[0]));
        auto listed = run_fennox(args);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, tar.listing);
    }
}

TEST(ProgramCli, ExtractsThroughTheProgram)
{
    compressed_tar tar;
    std::string archive = tar.make({"xz", "-c"}, "a.tar.xz");
    scratch_dir out;
    // In the bundled -xJf the f stands last so that it takes the archive. The second scratch
    // directory keeps the extracted files apart from the source tree they are compared with.
    auto extracted = run_fennox({"-xJf", archive, "-C", out.path().string()});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(testing_support::read_file(out / "d/a.txt"), "hello\n");
    EXPECT_EQ(testing_support::read_file(out / "d/b.txt"), testing_support::read_file(tar.dir / "d/b.txt"));
}

TEST(ProgramCli, DamagedCompressionEndsWithTheProgramsStatus)
{
    compressed_tar tar;
    std::string bz2 = testing_support::read_file(tar.make({"bzip2", "-c"}, "a.tar.bz2"));
    std::string xz = testing_support::read_file(tar.make({"xz", "-c"}, "a.tar.xz"));
    // The program may fail at once, or only after all the data came out
    // (while an entry's data is skipped): its status is the reason either way.
    struct {
        const char *name;
        // Holds the damaged bytes themselves, not a path. An xz stream ends in a 12-byte footer,
        // so dropping 4 bytes leaves the compressed data whole and damages only the end, while
        // half a bzip2 stream loses data as well.
        std::string archive;
        std::vector<std::string> options;
        // The number is the program's own exit status, which differs from row to row.
        const char *reason;
    } cases[] = {
        {"cut in half", bz2.substr(0, bz2.size() / 2), {"-j"}, "Child process exited with status 2"},
        {"footer cut", xz.substr(0, xz.size() - 4), {"-J"}, "Child process exited with status 1"},
        {"failing after its output", bz2, {"--use-compress-program", "sh -c 'bzip2 -d; exit 3'"},
         "Child process exited with status 3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-tf", tar.dir.write("damaged", c.archive).string()});
        auto listed = run_fennox(args);
        // fennox exits with 1 whether the program ended with 1, 2 or 3; the program's number shows
        // only in the message.
        EXPECT_EQ(listed.status, 1);
        EXPECT_NE(listed.err.find(c.reason), std::string::npos) << listed.err;
    }
}

// What was decoded before a cut goes out before the failure: the entries
// ahead of it are listed, as GNU tar lists them.
TEST(ProgramCli, ACutArchiveListsTheEntriesBeforeTheCut)
{
    compressed_tar tar;
    struct {
        std::vector<std::string> compress;
        const char *option;
        // For gzip the reason is a decoding error and not a child's exit status, unlike the other
        // two rows.
        const char *reason;
    } cases[] = {
        {{"gzip", "-c"}, "-z", "truncated gzip input"},
        {{"xz", "-c"}, "-J", "Child process exited with status 1"},
        {{"bzip2", "-c"}, "-j", "Child process exited with status 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        std::string whole = testing_support::read_file(tar.make(c.compress, "whole"));
        std::string cut = tar.dir.write("cut", whole.substr(0, whole.size() / 2)).string();
        auto listed = run_fennox({c.option, "-tf", cut});
        EXPECT_EQ(listed.status, 1);
        // GNU tar reads the same cut file with the same option, and only its output is compared.
        // How many entries survive depends on the compressor, so the expected list is not written
        // out here.
        EXPECT_EQ(listed.out, run_program({"tar", c.option, "-tf", cut}).out);
        size_t first = listed.err.find(c.reason);
        EXPECT_NE(first, std::string::npos) << listed.err;
        // The search resumes one character past the first hit. If there was no hit, first is npos
        // and first + 1 wraps to 0, so the whole text is searched again, finds nothing, and only
        // the check above fails.
        EXPECT_EQ(listed.err.find(c.reason, first + 1), std::string::npos) << "reported twice: " << listed.err;
    }
}

}  // namespace

namespace {

TEST(ProgramCli, WhatFennoxCompressesTheProgramsUndo)
{
    compressed_tar tar;
    struct {
        std::vector<std::string> options;
        std::vector<std::string> decompress;
    } cases[] = {
        {{"-j"}, {"bzip2", "-dc"}},
        {{"--lz4"}, {"lz4", "-dc"}},
        {{"--zstd"}, {"zstd", "-dc"}},
        {{"--lzop"}, {"lzop", "-dc"}},
        {{"--lrzip"}, {"lrzip", "-d", "-q"}},
        {{"--use-compress-program", "gzip -9"}, {"gzip", "-dc"}},
    };
    testing_support::run_options here;
    // Running inside the scratch directory stores the names as d/..., as in the expected listing,
    // and puts out.packed beside d, so the archive does not take itself in.
    here.cwd = tar.dir.path();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options[0]);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-cf", "out.packed", "d"});
        auto created = run_fennox(args, here);
        // Without an archive the steps below have nothing to read, so a failure here ends the test
        // and the later rows are not tried.
        ASSERT_EQ(created.status, 0) << created.err;
        testing_support::run_options feed;
        feed.stdin_data = testing_support::read_file(tar.dir / "out.packed");
        auto plain = run_program(c.decompress, feed);
        EXPECT_EQ(plain.status, 0);
        // The same options object now carries the unpacked tar instead of the packed bytes.
        feed.stdin_data = plain.out;
        EXPECT_EQ(run_program({"tar", "-tf", "-"}, feed).out, tar.listing);
        // No compression option is given, so this also checks that fennox recognises its own
        // output by content.
        EXPECT_EQ(run_fennox({"-tf", (tar.dir / "out.packed").string()}).out, tar.listing);
    }
}

// On standard output the last block is padded with zeros; after a
// program's stream they would be data the program refuses or warns about.
TEST(ProgramCli, CompressedStandardOutputEndsWithTheProgramsStream)
{
    compressed_tar tar;
    struct {
        const char *option;
        std::vector<std::string> decompress;
    } cases[] = {
        {"--zstd", {"zstd", "-dc"}},
        {"--lz4", {"lz4", "-dc"}},
        {"--lrzip", {"lrzip", "-d", "-q"}},
        {"-j", {"bzip2", "-dc"}},
    };
    testing_support::run_options here;
    here.cwd = tar.dir.path();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        auto created = run_fennox({c.option, "-cf", "-", "d"}, here);
        ASSERT_EQ(created.status, 0) << created.err;
        testing_support::run_options feed;
        feed.stdin_data = created.out;
        auto plain = run_program(c.decompress, feed);
        EXPECT_EQ(plain.status, 0) << plain.err;
        // A program may only warn about extra bytes and still exit with 0, so the status alone is
        // not enough.
        EXPECT_EQ(plain.err.find("trailing garbage"), std::string::npos) << plain.err;
        feed.stdin_data = plain.out;
        EXPECT_EQ(run_program({"tar", "-tf", "-"}, feed).out, tar.listing);
        // The input was replaced by the unpacked tar above; fennox has to get the packed bytes
        // again, this time through standard input, where it must detect the compression as it
        // reads.
        feed.stdin_data = created.out;
        auto listed = run_fennox({"-tf", "-"}, feed);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, tar.listing);
    }
}

}  // namespace
