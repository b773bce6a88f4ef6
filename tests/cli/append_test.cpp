/*
 * Runs the fennox program in scratch directories and checks what -r and -u do to an archive,
 * together with a few -c runs in which an archive would read itself. A test makes its files and
 * usually an archive, runs the program, then compares exit status and standard error with the
 * member list or the archive's bytes. Where a run is refused on an existing archive, the bytes
 * saved beforehand must come back unchanged, which shows that the refusal came before any write.
 * The tests share no state, since each has a scratch directory of its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/write_modes_support.h"

namespace {

using testing_support::read_file;
using testing_support::run_program;
using testing_support::scratch_dir;
using namespace write_modes_testing;
namespace fs = std::filesystem;

TEST(AppendUpdate, RefusedTargets)
{
    scratch_dir dir;
    dir.write("f", "x");
    fs::create_directory(dir / "d");
    ASSERT_EQ(run_program({"mkfifo", (dir / "pipe").string()}).status, 0);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-rf", "x.tar"}, "fennox: no files or directories specified\n"},
        {{"-rf", "-", "f"}, "fennox: Cannot append to stdout\n"},
        {{"-uf", "-", "f"}, "fennox: Cannot append to stdout\n"},
        {{"-rf", "d", "f"}, "fennox: Cannot append to d: not a regular file\n"},
        // Devices and pipes (reading a pipe that nobody writes would wait for ever).
        {{"-rf", "NUL", "f"}, "fennox: Cannot append to NUL: not a regular file\n"},
        {{"-uf", "/dev/null", "f"}, "fennox: Cannot append to /dev/null: not a regular file\n"},
        {{"-rf", "pipe", "f"}, "fennox: Cannot append to pipe: not a regular file\n"},
        {{"-uf", "missing.tar", "f"}, "fennox: Cannot open missing.tar: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        // timeout ends a run that blocks for 20 seconds with status 124, so a hang on the pipe
        // fails the status check below and does not stall the suite.
        std::vector<std::string> argv = {"timeout", "20", testing_support::fennox_path().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_program(argv, in_dir(dir.path()));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    // A failed -u must not leave an archive behind; -r does create a missing one, as the next test
    // shows.
    EXPECT_FALSE(fs::exists(dir / "missing.tar"));
}

TEST(Append, AMissingArchiveIsCreated)
{
    scratch_dir dir;
    dir.write("f", "x");
    auto r = fennox_in(dir.path(), {"-rf", "new.tar", "f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "new.tar"), std::vector<std::string>{"f"});
}

TEST(Append, TwiceAddsBothCopiesAndTheLastOneWins)
{
    scratch_dir dir;
    dir.write("f", "first");
    dir.write("g", "g");
    ASSERT_EQ(fennox_in(dir.path(), {"-cf", "x.tar", "f"}).status, 0);
    dir.write("f", "second");
    // Moving the time on by an hour makes the second copy clearly newer, even if both writes of f
    // fall within one clock tick.
    fs::last_write_time(dir / "f", fs::last_write_time(dir / "f") + std::chrono::hours(1));
    auto r = fennox_in(dir.path(), {"-rf", "x.tar", "f"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Naming another tar format is accepted for a tar archive; zip, of another family, is refused
    // in the next test.
    r = fennox_in(dir.path(), {"-rf", "x.tar", "--format", "ustar", "g"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "x.tar"), (std::vector<std::string>{"f", "f", "g"}));
    fs::create_directory(dir / "out");
    // Extraction goes through the members in order, so the second f overwrites the first and
    // "second" is what remains.
    ASSERT_EQ(tar_in(dir / "out", {"-xf", (dir / "x.tar").string()}).status, 0);
    EXPECT_EQ(read_file(dir / "out/f"), "second");
}

TEST(Append, FormatOfAnotherFamilyIsRefused)
{
    scratch_dir dir;
    dir.write("f", "x");
    ASSERT_EQ(fennox_in(dir.path(), {"-cf", "x.tar", "f"}).status, 0);
    // The error message alone would not show whether the file had been touched before the refusal,
    // so its bytes are kept for comparison.
    const std::string before = read_file(dir / "x.tar");
    auto r = fennox_in(dir.path(), {"-rf", "x.tar", "--format", "zip", "f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fennox: Format zip is incompatible with the archive x.tar\n");
    EXPECT_EQ(read_file(dir / "x.tar"), before);
}

TEST(AppendUpdate, CompressedArchivesAreRefused)
{
    scratch_dir dir;
    dir.write("f", "x");
    dir.write("empty.list", "");
    // The last one holds no entry at all: nothing but its compression tells.
    const std::vector<std::string> creations[] = {
        {"-cZf", "x.tar.Z", "f"}, {"-czf", "x.tgz", "f"}, {"-czf", "empty.tgz", "-T", "empty.list"}};
    for (const auto &create : creations) {
        ASSERT_EQ(fennox_in(dir.path(), create).status, 0);
        // The archive name is the second argument in each creation row. Both modes run on the same
        // file, which works because neither may change it.
        const std::string archive = create[1], before = read_file(dir / archive);
        for (const char *mode : {"-rf", "-uf"}) {
            auto r = fennox_in(dir.path(), {mode, archive, "f"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "fennox: Cannot append to compressed archive\n") << mode << " " << archive;
            EXPECT_EQ(read_file(dir / archive), before) << mode << " " << archive;
        }
    }
}

// An archive by Python's tarfile whose second member carries a pax uid the
// reader warns about: that member is complete, so the new one goes after all.
TEST(Append, AWarnedMemberIsAWholeEntry)
{
    scratch_dir dir;
    // Each member's data is its own name, so its size must be the name's length: 3, 3 and 5 bytes.
    // The odd uid sits on the middle member, so the reader has to get past it and still find
    // "three" before it can append.
    static const char script[] = R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT) as t:
    for name, pax in (('one', {}), ('two', {'uid': '-5'}), ('three', {})):
        info = tarfile.TarInfo(name)
        info.size = len(name)
        info.pax_headers = pax
        t.addfile(info, io.BytesIO(name.encode()))
)";
    auto made = run_program({"python3", "-c", script, (dir / "py.tar").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    dir.write("four", "four");
    auto r = fennox_in(dir.path(), {"-rf", "py.tar", "four"});
    EXPECT_EQ(r.status, 0) << r.err;
    // GNU tar lists every member, and complains about the uid as we do.
    auto listed = tar_in(dir.path(), {"-tf", "py.tar"});
    // The order matters: "four" has to come after "three", with no earlier member overwritten.
    // Only the names are compared, not GNU tar's exit status, because of its complaint about the
    // uid.
    EXPECT_EQ(testing_support::lines(listed.out), (std::vector<std::string>{"one", "two", "three", "four"})) << listed.err;
}

// Copying the archive being written into itself would read back what it
// writes, without end: such an operand is skipped, as the archive met on the
// disk is, also where one of them is a redirected standard stream. (The
// shell's file size limit stops a run that does not.)
TEST(AppendCreate, AnArchiveOperandThatIsTheArchiveItselfIsSkipped)
{
    scratch_dir dir;
    dir.write("big", std::string(100000, 'b'));
    fs::create_directory(dir / "sub");
    ASSERT_EQ(fennox_in(dir.path(), {"-cf", "x.tar", "big"}).status, 0);
    // The rows reach the archive by a different spelling, from another directory after -C, and
    // through redirected standard input or output. `skipped` is the operand as the message prints
    // it, without the @. The y.tar row has a file on either side of the operand and expects
    // {"big", "big"}, so skipping must not end the run.
    const struct {
        std::string command;  // $F is fennox
        std::string archive, skipped;
        std::vector<std::string> members;
    } cases[] = {
        {"$F -rf x.tar @./x.tar", "x.tar", "./x.tar", {"big"}},
        {"$F -rf x.tar -C sub @../x.tar", "x.tar", "../x.tar", {"big"}},
        {"$F -rf x.tar @- < x.tar", "x.tar", "-", {"big"}},
        {"$F -cf y.tar big @y.tar big", "y.tar", "y.tar", {"big", "big"}},
        {"$F -cf - big @z.tar > z.tar", "z.tar", "z.tar", {"big"}},
    };
    for (const auto &c : cases) {
        // sh takes the first argument after its script as $0 and the next as $1, which is how the
        // program's path and the row's command get in; eval then expands $F and applies the
        // redirections. The limit of 4096 blocks of 512 bytes is 2 MiB, far above the two copies
        // of 100000 bytes that the largest row stores.
        auto r = run_program({"sh", "-c", "ulimit -f 4096; F=$0; eval \"$1\"", testing_support::fennox_path().string(),
                              c.command},
                             in_dir(dir.path()));
        // Skipping the operand is not an error: the status stays 0, and the message is the only
        // output on standard error.
        EXPECT_EQ(r.status, 0) << c.command << ": " << r.err;
        EXPECT_EQ(r.err, "fennox: " + c.skipped + ": Can't add archive to itself\n") << c.command;
        EXPECT_EQ(tar_members(dir / c.archive), c.members) << c.command;
    }
    // A terminal or pipe on both standard streams is no such loop.
    auto r = run_program({"sh", "-c", "$0 -cf - @- < x.tar | cat > copy.tar", testing_support::fennox_path().string()},
                         in_dir(dir.path()));
    // A pipeline's status is that of its last command, here cat, so it is the member list below
    // that shows whether fennox copied the entry.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "copy.tar"), std::vector<std::string>{"big"});
}

// A -C without its directory fails the run before anything is written: the
// operands before it do not end up in the archive either.
TEST(AppendUpdate, ADirectoryOperandWithoutItsDirectoryLeavesTheArchiveAlone)
{
    scratch_dir dir;
    dir.write("f", "x");
    ASSERT_EQ(fennox_in(dir.path(), {"-cf", "x.tar", "f"}).status, 0);
    dir.write("g", "newer");
    const std::string before = read_file(dir / "x.tar");
    for (const char *mode : {"-rf", "-uf"}) {
        // The two lists cover a -C at the very end and a -C with an empty directory. In both, g
        // comes first and is a valid operand, so an early write would show up in the bytes.
        for (const std::vector<std::string> &operands :
             {std::vector<std::string>{"g", "-C"}, std::vector<std::string>{"g", "-C", "", "f"}}) {
            std::vector<std::string> args = {mode, "x.tar"};
            args.insert(args.end(), operands.begin(), operands.end());
            SCOPED_TRACE(testing::PrintToString(args));
            auto r = fennox_in(dir.path(), args);
            EXPECT_EQ(r.status, 1);
            // The list of two operands is the one that ends in -C; the other has four. Only the
            // start is compared, as more text may follow.
            EXPECT_TRUE(r.err.starts_with(operands.size() == 2 ? "fennox: Missing argument for -C\n"
                                                               : "fennox: Meaningless argument for -C: ''\n"))
                << r.err;
            EXPECT_EQ(read_file(dir / "x.tar"), before);
        }
    }
}

TEST(AppendUpdate, AnArchiveThatCannotBeReadToItsEndIsLeftAlone)
{
    scratch_dir dir;
    dir.write("f", "x");
    dir.write("g", std::string(5000, 'g'));
    ASSERT_EQ(fennox_in(dir.path(), {"-cf", "x.tar", "f", "g"}).status, 0);
    // f takes a header and one data block, 1024 bytes, and g's header another 512, so the cut
    // keeps 2048 of g's 5000 bytes.
    const std::string cut = read_file(dir / "x.tar").substr(0, 1024 + 512 + 2048);  // inside g's data
    for (const char *mode : {"-rf", "-uf"}) {
        // Written again for each mode, so that -u starts from the same bytes whatever -r did.
        dir.write("cut.tar", cut);
        auto r = fennox_in(dir.path(), {mode, "cut.tar", "f"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("fennox: Cannot append: could not read archive to its end: ")) << r.err;
        EXPECT_EQ(read_file(dir / "cut.tar"), cut);
    }
}

}  // namespace
