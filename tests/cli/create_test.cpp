#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/write_modes_support.h"

namespace {

using testing_support::read_file;
using testing_support::scratch_dir;
using testing_support::sorted;
using namespace write_modes_testing;
namespace fs = std::filesystem;

// The byte count `wc -c` gives for a file.
std::string byte_count(const fs::path &file)
{
    auto r = testing_support::run_program({"wc", "-c", file.string()});
    return r.out.substr(0, r.out.find(' '));
}

TEST(Create, RefusedCommandLines)
{
    scratch_dir dir;
    dir.write("f", "x");
    const struct {
        std::vector<std::string> args;
        std::string err_start;
    } cases[] = {
        {{"-cf", "x.tar"}, "fennox: no files or directories specified\n"},
        {{"-cf", "x.tar", "--format", "nonesuch", "f"}, "Can't use format nonesuch: "},
        {{"-cf", "x.tar", "f", "-C"}, "fennox: Missing argument for -C\n"},
        {{"-cf", "x.tar", "f", "-C", ""}, "fennox: Meaningless argument for -C: ''\n"},
    };
    for (const auto &c : cases) {
        auto r = fennox_in(dir.path(), c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    }
    // -C without a directory ends the run before the archive is complete:
    // none is made of the operands before it.
    auto r = fennox_in(dir.path(), {"-cf", "y.tar", "f", "-C"});
    EXPECT_FALSE(fs::exists(dir / "y.tar"));
}

TEST(Create, EmptyListGivesAnArchiveWithoutEntries)
{
    scratch_dir dir;
    dir.write("list", "");
    auto r = fennox_in(dir.path(), {"-cf", "x.tar", "-T", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(dir / "x.tar"), 1024u);  // the end marker, no padding for a file
    EXPECT_TRUE(tar_members(dir / "x.tar").empty());
}

TEST(Create, StandardOutputGetsWholeBlocks)
{
    scratch_dir dir;
    dir.write("f", "hello\n");
    auto r = fennox_in(dir.path(), {"-cf", "-", "f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 10240u);
    dir.write("out.tar", r.out);
    EXPECT_EQ(tar_members(dir / "out.tar"), std::vector<std::string>{"f"});
}

// Started without standard error (or input, output), the archive must not
// take the free descriptor and receive the warnings.
TEST(Create, MissingStandardStreamsGetNoFilesOfTheRun)
{
    scratch_dir dir;
    dir.write("f", "hello\n");
    for (const char *closing : {"2>&-", "0<&- 1>&- 2>&-"}) {
        SCOPED_TRACE(closing);
        fs::remove(dir / "x.tar");
        std::string command = "exec " + std::string(closing) + " '" + testing_support::fennox_path().string() + "' -cf x.tar f missing";
        testing_support::run_options in_dir;
        in_dir.cwd = dir.path();
        auto r = testing_support::run_program({"sh", "-c", command}, in_dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(tar_members(dir / "x.tar"), std::vector<std::string>{"f"});
        EXPECT_EQ(fs::file_size(dir / "x.tar") % 512, 0u);
    }
}

TEST(Create, DirectoryChangesApplyToTheOperandsAfterThem)
{
    scratch_dir dir;
    dir.write("one/a", "from one");
    dir.write("two/b", "from two");
    dir.write("three/c", "from three");
    auto r = fennox_in(dir.path(), {"-cf", "x.tar", "-C", "one", "a", "-C", (dir / "two").string(), "b", "-C../three",
                                    "c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "x.tar"), (std::vector<std::string>{"a", "b", "c"}));
    auto x = tar_in(dir.path(), {"-xOf", "x.tar", "b"});
    EXPECT_EQ(x.out, "from two");
}

TEST(Create, NoRecursionAddsTheDirectoryAlone)
{
    scratch_dir dir;
    dir.write("d/f", "x");
    auto r = fennox_in(dir.path(), {"-cnf", "x.tar", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "x.tar"), std::vector<std::string>{"d/"});
}

TEST(Create, VerboseNamesEachEntry)
{
    scratch_dir dir;
    dir.write("d/f", "x");
    auto r = fennox_in(dir.path(), {"-cvf", "x.tar", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "a d\na d/f\n");
}

TEST(Create, EntriesFromTheDiskAreEdited)
{
    scratch_dir dir;
    const auto file = dir.write("d/f", "x");
    auto r = fennox_in(dir.path(), {"-cf", "x.tar", "--uid", "123", "--uname", "bob", "--mtime",
                                    "2020-01-02 03:04:05 UTC", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "fennox: Removing leading '/' from member names\n");
    auto listed = tar_in(dir.path(), {"--numeric-owner", "-tvf", "x.tar"});
    EXPECT_EQ(listed.out, "-rw-rw-rw- 123/0             1 2020-01-02 03:04 " + file.string().substr(1) + "\n");
    listed = tar_in(dir.path(), {"-tvf", "x.tar"});
    EXPECT_TRUE(listed.out.starts_with("-rw-rw-rw- bob/")) << listed.out;
}

// Runs fennox on a terminal of its own (questions read the console), answering
// each question with the next letter of `answers`, then "n".
testing_support::run_result fennox_on_terminal(const fs::path &cwd, const std::string &answers,
                                               const std::vector<std::string> &args)
{
    static const char script[] = R"(
import os, pty, sys, termios
answers = list(sys.argv[1])
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
attributes = termios.tcgetattr(fd)
attributes[3] &= ~termios.ECHO
termios.tcsetattr(fd, termios.TCSANOW, attributes)
seen = b''
while True:
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    while b'(y/N)? ' in seen:
        question, _, seen = seen.partition(b'(y/N)? ')
        sys.stdout.buffer.write(question.strip() + b'\n')
        os.write(fd, (answers.pop(0) if answers else 'n').encode() + b'\n')
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
)";
    std::vector<std::string> argv = {"python3", "-c", script, answers, testing_support::fennox_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::run_program(argv, in_dir(cwd));
}

TEST(Create, InteractiveQuestionsDecideWhatIsAdded)
{
    scratch_dir dir;
    dir.write("top", "t");
    dir.write("d/f", "f");
    dir.write("d/sub/g", "g");
    // No to a directory skips everything below it.
    auto r = fennox_on_terminal(dir.path(), "yn", {"-cwf", "one.tar", "top", "d"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "add 'top'\nadd 'd'\n");
    EXPECT_EQ(tar_members(dir / "one.tar"), std::vector<std::string>{"top"});

    r = fennox_on_terminal(dir.path(), "ny", {"-cwf", "two.tar", "top", "d"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testing_support::lines(r.out).size(), 4u) << r.out;  // top, d, then d/f and d/sub
    EXPECT_EQ(tar_members(dir / "two.tar"), std::vector<std::string>{"d/"});

    // Copies from an archive are asked about too.
    r = fennox_on_terminal(dir.path(), "y", {"-cwf", "three.tar", "@one.tar"});
    EXPECT_EQ(r.out, "copy 'top'\n");
    EXPECT_EQ(tar_members(dir / "three.tar"), std::vector<std::string>{"top"});
}

TEST(Create, ExcludeAndIncludePatterns)
{
    scratch_dir dir;
    for (const char *name : {"d/a.c", "d/b.o", "d/sub/c.c", "d/sub/e.o"})
        dir.write(name, "x");
    auto r = fennox_in(dir.path(), {"-cf", "ex.tar", "--exclude", "*.o", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted(tar_members(dir / "ex.tar")), (std::vector<std::string>{"d/", "d/a.c", "d/sub/", "d/sub/c.c"}));

    // Directories that are not included are still walked for what is.
    r = fennox_in(dir.path(), {"-cf", "in.tar", "--include", "*.c", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted(tar_members(dir / "in.tar")), (std::vector<std::string>{"d/a.c", "d/sub/c.c"}));
}

TEST(Create, NameListsWithLineEndsDirectoryLinesAndNuls)
{
    scratch_dir dir;
    dir.write("a", "a");
    dir.write("sub/b", "b");
    dir.write("lines", "a\r\n-C\r\nsub\r\nb\r\n");
    auto r = fennox_in(dir.path(), {"-cf", "lines.tar", "-T", "lines"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "lines.tar"), (std::vector<std::string>{"a", "b"}));

    dir.write("nuls", std::string("a\0sub/b\0", 8));
    r = fennox_in(dir.path(), {"-cf", "nuls.tar", "--null", "-T", "nuls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "nuls.tar"), (std::vector<std::string>{"a", "sub/b"}));

    // The list comes before the operands.
    r = fennox_in(dir.path(), {"-cf", "both.tar", "-T", "-", "sub"}, "a\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "both.tar"), (std::vector<std::string>{"a", "sub/", "sub/b"}));

    dir.write("open", "a\n-C\n");
    r = fennox_in(dir.path(), {"-cf", "open.tar", "-T", "open"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fennox: Unexpected end of filename list; directory expected after -C\n"), std::string::npos);
}

TEST(Create, FiltersOfTheRecipe)
{
    ASSERT_TRUE(testing_support::have_program("bzip2"));
    scratch_dir dir;
    dir.write("f", "filtered\n");
    const struct {
        std::vector<std::string> args;
        const char *archive;
        const char *tar_option;
    } cases[] = {
        {{"-cjf", "x.tbz", "f"}, "x.tbz", "-xjOf"},
        {{"-cf", "y.tgz", "--use-compress-program", "gzip -9", "f"}, "y.tgz", "-xzOf"},
        {{"-caf", "z.tar.gz", "f"}, "z.tar.gz", "-xzOf"},
    };
    for (const auto &c : cases) {
        auto r = fennox_in(dir.path(), c.args);
        EXPECT_EQ(r.status, 0) << c.archive << "\n" << r.err;
        EXPECT_EQ(tar_in(dir.path(), {c.tar_option, c.archive}).out, "filtered\n") << c.archive;
    }
    auto r = fennox_in(dir.path(), {"-cf", "w.tar", "--xz", "f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fennox: Unsupported compression option --xz\n");
}

TEST(Create, TotalsCountTheBytesOfTheArchive)
{
    scratch_dir dir;
    dir.write("f", std::string(30000, 'x'));
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-cf", "x.tar", "--totals", "f"},
                                                 std::vector<std::string>{"-czf", "x.tgz", "--totals", "f"}}) {
        auto r = fennox_in(dir.path(), args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "Total bytes written: " + byte_count(dir / args[1]) + "\n");
    }
}

// Into a regular file, file data goes straight into the output's runs of
// 256000 bytes; to a pipe, and through gzip, it is copied. Files whose data
// ends around the runs' edges (the first fills one exactly with its header)
// make the same archive every way, in each tar format, and GNU tar reads
// them back.
TEST(Create, DataAroundTheOutputBuffersEdgesIsTheSameToAFileAPipeAndGzip)
{
    scratch_dir dir;
    const size_t sizes[] = {256000 - 512, 1, 255999, 700000, 12345};
    std::vector<std::string> names;
    for (size_t size : sizes) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>('a' + (i + size) % 23);
        names.push_back("f" + std::to_string(size));
        dir.write(names.back(), data);
    }
    for (const char *format : {"paxr", "ustar", "gnutar", "v7"}) {
        SCOPED_TRACE(format);
        std::vector<std::string> args = {"--format", format, "-cf", "x.tar"};
        args.insert(args.end(), names.begin(), names.end());
        auto r = fennox_in(dir.path(), args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string archive = read_file(dir / "x.tar");

        args[3] = "-";
        auto piped = fennox_in(dir.path(), args);
        ASSERT_EQ(piped.status, 0) << piped.err;
        ASSERT_GE(piped.out.size(), archive.size());
        EXPECT_TRUE(piped.out.starts_with(archive));
        EXPECT_EQ(piped.out.find_first_not_of('\0', archive.size()), std::string::npos);

        args[2] = "-czf";
        args[3] = "x.tgz";
        r = fennox_in(dir.path(), args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testing_support::run_program({"gzip", "-dc", (dir / "x.tgz").string()}).out, archive);

        const auto out = dir / format;
        fs::create_directory(out);
        auto x = tar_in(out, {"-xf", (dir / "x.tar").string()});
        ASSERT_EQ(x.status, 0) << x.err;
        for (const std::string &name : names)
            EXPECT_EQ(read_file(out / name), read_file(dir / name)) << name;
    }
}

// The raw format stores the data as given and pads nothing: the holes of a
// sparse file, the trailing one too, must arrive as zeros.
TEST(Create, HolesOfSparseFilesBecomeZeros)
{
    scratch_dir dir;
    const auto sparse = dir.write("sparse", "");
    fs::resize_file(sparse, 3 << 20);
    {
        std::fstream out(sparse, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(1 << 20);
        out << "data in the middle";
    }
    auto r = fennox_in(dir.path(), {"-cf", "x.raw", "--format", "raw", "sparse"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "x.raw"), read_file(sparse));
}

TEST(Create, WriterOptionsFromTheEnvironmentAndTheCommandLine)
{
    scratch_dir dir;
    dir.write("f", std::string(5000, 'f'));
    auto options = in_dir(dir.path());
    options.env["TAR_WRITER_OPTIONS"] = "zip:compression=store,gzip:compression-level=1";
    auto r = testing_support::run_fennox({"-czf", "x.tgz", "f"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_in(dir.path(), {"-xzOf", "x.tgz"}).out, std::string(5000, 'f'));

    r = fennox_in(dir.path(), {"-cf", "y.tar", "--options", "nonesuch=1", "f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
}

TEST(Create, TheArchiveIsNotAddedToItself)
{
    scratch_dir dir;
    dir.write("f", "x");
    auto r = fennox_in(dir.path(), {"-cf", "x.tar", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("x.tar: Can't add archive to itself"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error exit delayed"), std::string::npos);
    EXPECT_EQ(sorted(tar_members(dir / "x.tar")), (std::vector<std::string>{"./", "./f"}));
}

// A file name that is not UTF-8 has no name in the code page: a format
// that stores wide names keeps it, one that cannot store it says so.
TEST(Create, NamesOutsideTheCodePageAreWrittenOrRefusedAloud)
{
    scratch_dir dir;
    dir.write("d/ok", "1");
    dir.write("d/bad\xff", "2");
    auto r = fennox_in(dir.path(), {"-cf", "x.7z", "--format", "7zip", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto listed = testing_support::run_program({"7zz", "l", "-slt", (dir / "x.7z").string()});
    size_t paths = 0;
    for (size_t at = listed.out.find("\nPath = "); at != std::string::npos; at = listed.out.find("\nPath = ", at + 1))
        ++paths;
    EXPECT_EQ(paths, 4u) << listed.out;  // the archive itself, d, d/ok and the other name

    r = fennox_in(dir.path(), {"-cf", "x.tar", "d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fennox: d/bad?: Can't translate pathname"), std::string::npos) << r.err;
    EXPECT_EQ(sorted(tar_members(dir / "x.tar")), (std::vector<std::string>{"d/", "d/ok"}));
}

// Run as an unprivileged user (root reads everything): files and
// directories that cannot be read are each reported with the reason, and
// everything else is archived.
TEST(Create, WhatCannotBeReadIsReportedAndTheRestArchived)
{
    scratch_dir dir;
    dir.write("t/a", "a");
    dir.write("t/secret", "s");
    dir.write("t/nolist/n", "n");
    dir.write("t/nosearch/x", "x");
    dir.write("t/z", "z");
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(dir / "t/secret", fs::perms::none);
    fs::permissions(dir / "t/nolist", fs::perms::none);
    fs::permissions(dir / "t/nosearch", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::vector<std::string> command;
    if (geteuid() == 0)
        command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    command.insert(command.end(), {testing_support::fennox_path().string(), "-cf", "x.tar", "t"});
    auto r = testing_support::run_program(command, in_dir(dir.path()));
    fs::permissions(dir / "t/nosearch", fs::perms::owner_all);
    fs::permissions(dir / "t/nolist", fs::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    for (const char *message : {"fennox: Couldn't open t/secret: Permission denied\n",
                                "fennox: t/nolist: Couldn't visit directory: Permission denied\n",
                                "fennox: t/nosearch/x: Cannot stat: Permission denied\n"})
        EXPECT_NE(r.err.find(message), std::string::npos) << message << r.err;
    EXPECT_EQ(sorted(tar_members(dir / "x.tar")),
              (std::vector<std::string>{"t/", "t/a", "t/nolist/", "t/nosearch/", "t/z"}));
}

// A tree whose paths are longer than one system call can name (Windows
// allows 32,767 characters): archived whole and extracted again, links at
// the bottom too.
TEST(Create, DeepTreesGoIntoTheArchiveAndBackOut)
{
    scratch_dir dir;
    const std::string descend = "import os\nos.chdir('deep')\nfor i in range(25): os.chdir('d' * 200)\n";
    auto made = testing_support::run_program(
        {"python3", "-c",
         "import os\nos.mkdir('deep'); os.chdir('deep')\nfor i in range(25): os.mkdir('d' * 200); os.chdir('d' * 200)\n"
         "open('leaf', 'w').write('leaf')\nos.symlink('leaf', 'sym'); os.link('leaf', 'hard')\n"},
        in_dir(dir.path()));
    ASSERT_EQ(made.status, 0) << made.err;
    auto r = fennox_in(dir.path(), {"-cf", "deep.tar", "deep"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    fs::create_directory(dir / "out");
    r = fennox_in(dir / "out", {"-xf", "../deep.tar"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    auto found = testing_support::run_program(
        {"python3", "-c",
         descend + "print(sorted(os.listdir('.')), open('hard').read(), os.readlink('sym'), os.stat('leaf').st_nlink)"},
        in_dir(dir / "out"));
    EXPECT_EQ(found.out, "['hard', 'leaf', 'sym'] leaf leaf 2\n") << found.err;
    testing_support::run_program({"rm", "-rf", (dir / "deep").string(), (dir / "out").string()});
}

TEST(Create, EntriesTheFormatRefusesFailTheRun)
{
    scratch_dir dir;
    // One element, so ustar cannot split it; the warning shows the newline escaped.
    const std::string long_name = std::string(120, 'n') + "\n";
    dir.write(long_name, "long");
    dir.write("short", "short");
    auto r = fennox_in(dir.path(), {"-cf", "x.tar", "--format", "ustar", long_name, "short"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fennox: " + std::string(120, 'n') + "\\n: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error exit delayed from previous errors"), std::string::npos);
    EXPECT_EQ(tar_members(dir / "x.tar"), std::vector<std::string>{"short"});

    // The same entry copied from an archive.
    r = fennox_in(dir.path(), {"-cf", "pax.tar", long_name, "short"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = fennox_in(dir.path(), {"-cf", "copy.tar", "--format", "ustar", "@pax.tar"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tar_members(dir / "copy.tar"), std::vector<std::string>{"short"});
}

TEST(Create, ArchiveOperandsCopyEntriesBetweenFormats)
{
    scratch_dir dir;
    const std::string long_name = std::string(80, 'd') + "/" + std::string(80, 'f');
    dir.write(long_name, "long contents\n");
    dir.write("plain", "plain\n");
    fs::create_symlink("plain", dir / "sym");
    auto made = tar_in(dir.path(), {"--format=gnu", "-cf", "gnu.tar", std::string(80, 'd'), "plain", "sym"});
    ASSERT_EQ(made.status, 0) << made.err;

    auto r = fennox_in(dir.path(), {"-cf", "pax.tar", "--format", "pax", "@gnu.tar"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto before = tar_in(dir.path(), {"-tvf", "gnu.tar"});
    auto after = tar_in(dir.path(), {"-tvf", "pax.tar"});
    EXPECT_EQ(after.out, before.out);
    EXPECT_EQ(tar_in(dir.path(), {"-xOf", "pax.tar", long_name}).out, "long contents\n");

    // From standard input, after a file from the disk.
    r = fennox_in(dir.path(), {"-cf", "mixed.tar", "--format", "ustar", "plain", "@-"}, read_file(dir / "pax.tar"));
    EXPECT_EQ(r.status, 0) << r.err;
    auto members = tar_members(dir / "mixed.tar");
    EXPECT_EQ(members.size(), 5u);
    EXPECT_EQ(members.front(), "plain");
}

TEST(Create, UnreadableArchiveOperands)
{
    scratch_dir dir;
    dir.write("f", "x");
    dir.write("g", std::string(2000, 'g'));
    auto made = tar_in(dir.path(), {"-cf", "good.tar", "f", "g"});
    ASSERT_EQ(made.status, 0);
    std::string cut = read_file(dir / "good.tar").substr(0, 512 + 512 + 512 + 1000);  // inside g's data
    dir.write("cut.tar", cut);

    // A missing archive is skipped; a damaged one stops the operands after
    // what it gave, and the output is still a complete archive.
    auto r = fennox_in(dir.path(), {"-cf", "x.tar", "@missing.tar", "@cut.tar", "f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error reading archive cut.tar: "), std::string::npos) << r.err;
    auto members = tar_members(dir / "x.tar");
    EXPECT_EQ(members.front(), "f");
    EXPECT_EQ(std::count(members.begin(), members.end(), "f"), 1);
}

// A header with a warning is reported and copied; the entries after it and
// the later operands still come.
TEST(Create, AWarningHeaderOfAnArchiveOperandStopsNothing)
{
    scratch_dir dir;
    dir.write("f", "x");
    dir.write("g", "gg");
    dir.write("h", "h");
    fs::create_directory(dir / "d");
    dir.write("manifest", "#mtree\n./f type=file\n./d type=file\n./g type=file\n");
    auto r = fennox_in(dir.path(), {"-cf", "x.tar", "@manifest", "h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mtree specification has different type for ./d"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error reading archive"), std::string::npos) << r.err;
    std::vector<std::string> expected = {"./f", "./d", "./g", "h"};
    EXPECT_EQ(tar_members(dir / "x.tar"), expected);
}

// The disk reader notices that a file shrank while it was read: the entry
// keeps the size of its header, completed with zeros, and the run goes on.
// The file is cut once fennox has written its first 512 bytes into the
// pipe, long before its reads reach the cut (at most a few 64 KiB blocks).
TEST(Create, AFileThatShrinksWhileReadIsCompletedWithZeros)
{
    scratch_dir dir;
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 23);
    dir.write("big", data);
    dir.write("after", "after\n");
    static const char script[] = R"(
import os, subprocess, sys
p = subprocess.Popen([sys.argv[1], "-cf", "-", "big", "after"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
out = os.read(p.stdout.fileno(), 512)
os.truncate("big", 1 << 20)
out += p.stdout.read()
open("x.tar", "wb").write(out)
sys.stderr.write(p.stderr.read().decode())
sys.exit(p.wait())
)";
    auto r = testing_support::run_program({"python3", "-c", script, testing_support::fennox_path().string()},
                                          in_dir(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fennox: big: Reading file truncated\nfennox: Error exit delayed from previous errors\n");
    const auto out = dir / "out";
    fs::create_directory(out);
    auto x = tar_in(out, {"-xf", (dir / "x.tar").string()});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_file(out / "after"), "after\n");
    const std::string got = read_file(out / "big");
    ASSERT_EQ(got.size(), data.size());
    EXPECT_EQ(got.substr(0, 1 << 20), data.substr(0, 1 << 20));
    EXPECT_EQ(got.find_first_not_of('\0', 1 << 20), std::string::npos) << "zeros after the cut";
}

// A disk reader that failed for good (here on a name that is not valid in
// the locale's character set) is replaced: later operands are archived. On
// the command line such a name is refused before anything runs.
TEST(Create, AnOperandThatFailsForGoodLeavesTheNextOnesAlone)
{
    scratch_dir dir;
    dir.write("after", "after\n");
    dir.write("list", "bad\xff\nafter\n");
    dir.write("list2", "bad\xff\nafter\nbad\xff\nafter\n");
    auto r = fennox_in(dir.path(), {"-cf", "x.tar", "bad\xff", "after"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "x.tar"));
    r = fennox_in(dir.path(), {"-cf", "x.tar", "-T", "list2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fennox: Can't convert a path to a wchar_t string\n"
                     "fennox: Can't convert a path to a wchar_t string\n"
                     "fennox: Error exit delayed from previous errors\n");
    EXPECT_EQ(tar_members(dir / "x.tar"), (std::vector<std::string>{"after", "after"}));
    r = fennox_in(dir.path(), {"-cf", "y.tar", "-T", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tar_members(dir / "y.tar"), std::vector<std::string>{"after"});
}

// A format that takes less data than the file has (here an ar member it
// refused with a warning) leaves the file out: the run reports it.
TEST(Create, DataTheFormatDoesNotTakeEndsTheRunWithStatusOne)
{
    scratch_dir dir;
    dir.write("a_name_longer_than_fifteen", "data\n");
    auto r = fennox_in(dir.path(), {"--format", "argnu", "-cf", "x.a", "a_name_longer_than_fifteen"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fennox: a_name_longer_than_fifteen: Can't find string table\n"
                     "fennox: a_name_longer_than_fifteen: Truncated write; file may have grown while being archived\n"
                     "fennox: Error exit delayed from previous errors\n");
}


// ---- Over an existing archive ----

// Names in `dir` that start with "old.tar.": temporary files left behind.
std::vector<std::string> leftovers(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("old.tar."))
            names.push_back(e.path().filename().string());
    return names;
}

// A run that fails after the archive was opened (here at the first entry's
// data, at the close, and at a -C without its directory after an operand)
// leaves the archive it was to replace as it was.
TEST(Create, AFailedRunLeavesTheOldArchive)
{
    scratch_dir dir;
    dir.write("f", "new content\n");
    dir.write("list", "f\n-C\n");
    dir.write(std::string(5, 'd') + "/" + std::string(120, 'j') + "/" + std::string(120, 'j'), "deep\n");
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"no passphrase for zip encryption",
         {"--format", "zip", "--options", "zip:encryption=traditional", "-cf", "old.tar", "f"},
         "fennox: Couldn't read passphrase: "},
        {"Joliet path over 240 bytes",
         {"--format", "iso9660", "--options", "iso9660:joliet", "-cf", "old.tar", "ddddd"},
         "fennox: The regulation of Joliet extensions; "},
        {"-C at the end", {"-cf", "old.tar", "f", "-C"}, "fennox: Missing argument for -C\n"},
        {"-C with an empty directory", {"-cf", "old.tar", "f", "-C", "", "f"},
         "fennox: Meaningless argument for -C: ''\n"},
        {"-C at the end of a name list", {"-cf", "old.tar", "-T", "list"},
         "fennox: Unexpected end of filename list; directory expected after -C\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(tar_in(dir.path(), {"-cf", "old.tar", "f"}).status, 0);
        const std::string before = read_file(dir / "old.tar");
        std::vector<std::string> argv{"setsid", testing_support::fennox_path().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = testing_support::run_program(argv, in_dir(dir.path()));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
        EXPECT_EQ(read_file(dir / "old.tar"), before);
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
}

// A good run replaces a plain archive; a link is written through, a
// hard-linked archive in place, and a read-only one is refused at once.
TEST(Create, AGoodRunReplacesTheArchiveByItsKind)
{
    scratch_dir dir;
    dir.write("f", "x");
    dir.write("old.tar", "not yet an archive");
    dir.write("sub/g", "y");
    // The name is the one given before -C changed the directory.
    auto r = fennox_in(dir.path(), {"-cf", "old.tar", "f", "-C", "sub", "g"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "old.tar"), (std::vector<std::string>{"f", "g"}));
    EXPECT_FALSE(fs::exists(dir / "sub" / "old.tar"));

    dir.write("old.tar", "not yet an archive");
    fs::create_symlink("old.tar", dir / "link.tar");
    r = fennox_in(dir.path(), {"-cf", "link.tar", "f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "link.tar"));
    EXPECT_EQ(tar_members(dir / "old.tar"), std::vector<std::string>{"f"});
    fs::remove(dir / "link.tar");

    fs::create_hard_link(dir / "old.tar", dir / "other.tar");
    r = fennox_in(dir.path(), {"-cf", "other.tar", "f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tar_members(dir / "old.tar"), std::vector<std::string>{"f"});
    EXPECT_TRUE(fs::equivalent(dir / "old.tar", dir / "other.tar"));
    fs::remove(dir / "other.tar");

    fs::permissions(dir / "old.tar", fs::perms::owner_read | fs::perms::group_read);
    const std::string before = read_file(dir / "old.tar");
    r = fennox_in(dir.path(), {"-cf", "old.tar", "."});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fennox: Failed to open 'old.tar'\n");
    EXPECT_EQ(read_file(dir / "old.tar"), before);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// Created inside the tree it archives, over an existing archive: neither the
// old archive nor the new one growing beside it goes in.
TEST(Create, NeitherTheOldNorTheNewArchiveGoesIntoItself)
{
    scratch_dir dir;
    dir.write("f", "x");
    ASSERT_EQ(tar_in(dir.path(), {"-cf", "old.tar", "f"}).status, 0);
    auto r = fennox_in(dir.path(), {"-cf", "old.tar", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto messages = testing_support::lines(r.err);
    EXPECT_EQ(messages.size(), 2u) << r.err;
    for (const std::string &line : messages) {
        EXPECT_TRUE(line.starts_with("fennox: ./old.tar")) << line;
        EXPECT_TRUE(line.ends_with(": Can't add archive to itself")) << line;
    }
    EXPECT_EQ(sorted(tar_members(dir / "old.tar")), (std::vector<std::string>{"./", "./f"}));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

}  // namespace
