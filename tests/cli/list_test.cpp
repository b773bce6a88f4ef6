// fennox -t end to end, on archives that Python's tarfile writes at test time.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/harness.h"
#include "support/python_tar.h"

namespace {

namespace fs = std::filesystem;
using testing_support::python_tar;
using testing_support::run_fennox;
using testing_support::in_utc;
using testing_support::run_options;
using testing_support::scratch_dir;

// 2020-05-01 10:00:00 UTC, far from the clock of any test run.
const std::string old_time = "mtime=1588327200";

// Runs one archive through plain, verbose and doubly verbose listings. The nine members cover each
// entry kind used here, owners given by name or only by number, and names too long for the default
// columns.
TEST(List, NamesAndLongLinesWithGrowingColumns)
{
    scratch_dir dir;
    python_tar(dir / "a.tar",
               "add('d/', type=tarfile.DIRTYPE, mode=0o755, uname='root', gname='root', " + old_time + ")\n"
               "add('d/f', b'x' * 1234, uid=1000, gname='staff', mode=0o640, " + old_time + ")\n"
               "add('d/s', type=tarfile.SYMTYPE, linkname='f', mode=0o777, uname='root', gname='root', " + old_time + ")\n"
               "add('d/h', type=tarfile.LNKTYPE, linkname='d/f', mode=0o640, uid=1000, gname='staff', " + old_time + ")\n"
               "add('dev/c', type=tarfile.CHRTYPE, devmajor=4, devminor=64, mode=0o600, uname='root', gname='root', " + old_time + ")\n"
               "add('dev/b', type=tarfile.BLKTYPE, devmajor=8, devminor=1, mode=0o660, uname='root', gname='disk', " + old_time + ")\n"
               "add('wide', uname='verylongowner', gname='g', mode=0o644, " + old_time + ")\n"
               "add('after', b'12345', uname='me', gname='averyverylonggroup', mode=0o644, " + old_time + ")\n"
               "add('last', uname='x', gname='y', mode=0o4755, " + old_time + ")\n");
    const std::string names = "d/\nd/f\nd/s\nd/h\ndev/c\ndev/b\nwide\nafter\nlast\n";
    // Column widths only grow during a run. The owner pads to 6 characters until 'verylongowner'
    // stretches it to 13. Group and size share 13 characters ('staff', four spaces, '1234') until
    // 'averyverylonggroup', a space and '5' need 20. 'last' has short names but keeps both wider
    // columns. An owner without a name shows its number, and devices show major,minor in place of
    // the size.
    const std::string long_lines =
        "drwxr-xr-x  0 root   root        0 May 01  2020 d/\n"
        "-rw-r-----  0 1000   staff    1234 May 01  2020 d/f\n"
        "lrwxrwxrwx  0 root   root        0 May 01  2020 d/s -> f\n"
        "hrw-r-----  0 1000   staff       0 May 01  2020 d/h link to d/f\n"
        "crw-------  0 root   root     4,64 May 01  2020 dev/c\n"
        "brw-rw----  0 root   disk      8,1 May 01  2020 dev/b\n"
        "-rw-r--r--  0 verylongowner g           0 May 01  2020 wide\n"
        "-rw-r--r--  0 me            averyverylonggroup 5 May 01  2020 after\n"
        "-rwsr-xr-x  0 x             y                  0 May 01  2020 last\n";

    auto names_run = run_fennox({"-tf", "a.tar"}, in_utc(dir));
    EXPECT_EQ(names_run.status, 0) << names_run.err;
    EXPECT_EQ(names_run.out, names);

    auto long_run = run_fennox({"-tvf", "a.tar"}, in_utc(dir));
    EXPECT_EQ(long_run.status, 0) << long_run.err;
    EXPECT_EQ(long_run.out, long_lines);
    EXPECT_EQ(long_run.err, "");

    // The second v changes no entry line; it adds one closing line with the format and
    // compression, printed after the last entry.
    auto format_run = run_fennox({"-tvvf", "a.tar"}, in_utc(dir));
    EXPECT_EQ(format_run.out, long_lines + "Archive Format: POSIX ustar format,  Compression: none\n");

    // -O sends the listing to standard error.
    auto to_stderr = run_fennox({"-tOf", "a.tar"}, in_utc(dir));
    EXPECT_EQ(to_stderr.out, "");
    EXPECT_EQ(to_stderr.err, names);

    // Names are escaped.
    python_tar(dir / "odd.tar", "add('tab\\there\\\\and\\x1b[31m', " + old_time + ")");
    // Two layers of escaping meet here: Python turns the script text into a real tab, a single
    // backslash and an ESC byte, and the listing must print them as \t, a doubled backslash and
    // octal \033, so that no control byte reaches the terminal.
    EXPECT_EQ(run_fennox({"-tf", "odd.tar"}, in_utc(dir)).out, "tab\\there\\\\and\\033[31m\n");
}

// A link target the code page cannot express ("C" here) has only its wide
// form: the listing still shows the entry as a link, with '?' beyond ASCII.
TEST(List, LinkTargetsOutsideTheCodePageAreShown)
{
    scratch_dir dir;
    // Pax format matters because its extended records hold the link target as UTF-8, which plain
    // header fields have no defined encoding for.
    python_tar(dir / "w.tar",
               "add('h', type=tarfile.LNKTYPE, linkname='d/\\u4e2d', mode=0o644, " + old_time + ")\n"
               "add('s', type=tarfile.SYMTYPE, linkname='\\u4e2d', mode=0o777, " + old_time + ")\n",
               "PAX_FORMAT");
    testing_support::run_options options = in_utc(dir);
    // The C locale is what makes the character inexpressible. It must come out as one '?' for the
    // character, not three for its UTF-8 bytes, with the ASCII part 'd/' intact.
    options.env["LC_ALL"] = "C";
    auto run = run_fennox({"-tvf", "w.tar"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "hrw-r--r--  0 0      0           0 May 01  2020 h link to d/?\n"
                       "lrwxrwxrwx  0 0      0           0 May 01  2020 s -> ?\n");
}

// Entries within half a year of now, past or future, show the time of day, and those further away
// show the year. The expected text is computed at run time because it depends on the current
// clock.
TEST(List, RecentDatesShowTheTimeOthersTheYear)
{
    scratch_dir dir;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Half of a 365-day year is 15768000 seconds. The clock moves on between this line and the run
    // of fennox, which brings the entry just inside the past limit and the one just outside the
    // future limit closer to changing sides; the 600 seconds of margin absorb that.
    const int64_t half_year = 15768000, margin = 600;
    const int64_t times[] = {now - 100, now - half_year + margin, now - half_year - margin,
                             now + half_year - margin, now + half_year + margin};
    std::string members, expected;
    for (size_t i = 0; i < std::size(times); ++i) {
        members += "add('f" + std::to_string(i) + "', mtime=" + std::to_string(times[i]) + ")\n";
        const std::time_t t = static_cast<std::time_t>(times[i]);
        char date[64];
        // Indexes 2 and 4 are the two times outside the window. Two spaces before the year keep
        // both forms 12 characters wide, as in 'May 01  2020' and 'May 01 10:00'. gmtime matches
        // the UTC setting that fennox runs under.
        std::strftime(date, sizeof date, i == 2 || i == 4 ? "%b %d  %Y" : "%b %d %H:%M", std::gmtime(&t));
        expected += std::string("-rw-r--r--  0 0      0           0 ") + date + " f" + std::to_string(i) + "\n";
    }
    // Beyond what the local-time conversion can represent.
    members += "add('never', pax_headers={'mtime': '100000000000000000'})\n";
    // 10^17 seconds is over three billion years, more than a 32-bit year count can hold, so the
    // date column falls back to dashes and the run still succeeds.
    expected += "-rw-r--r--  0 0      0           0 -- -- ---- never\n";
    python_tar(dir / "t.tar", members);
    auto r = run_fennox({"-tvf", "t.tar"}, in_utc(dir));
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0) << r.err;
}

// Each override is checked through the listing, starting from one entry that has both names and
// numbers for its owner and group.
TEST(List, OverridesShowInTheListing)
{
    scratch_dir dir;
    python_tar(dir / "o.tar", "add('f', uid=1000, gid=1000, uname='alice', gname='staff', mode=0o644, " + old_time + ")");
    struct row {
        std::vector<std::string> options;
        std::string line;
    };
    // A number given alone drops the stored name: --uid 0 shows '0', not 'alice'. When a name is
    // given too, the name is what shows, so the 7 in 'bob:7' stays invisible. The mode clauses
    // apply in turn to 0644: go-r gives 0600, then u+x gives 0700.
    const row rows[] = {
        {{"--uid", "0"}, "-rw-r--r--  0 0      staff       0 May 01  2020 f\n"},
        {{"--uname", "x", "--uid", "0"}, "-rw-r--r--  0 x      staff       0 May 01  2020 f\n"},
        {{"--gid", "5"}, "-rw-r--r--  0 alice  5           0 May 01  2020 f\n"},
        {{"--owner", "bob:7", "--group", "wheel"}, "-rw-r--r--  0 bob    wheel       0 May 01  2020 f\n"},
        {{"--mode", "go-r,u+x"}, "-rwx------  0 alice  staff       0 May 01  2020 f\n"},
    };
    for (const auto &r : rows) {
        std::vector<std::string> args = r.options;
        args.insert(args.end(), {"-tvf", "o.tar"});
        auto run = run_fennox(args, in_utc(dir));
        EXPECT_EQ(run.out, r.line) << testing::PrintToString(r.options);
    }
}

TEST(List, PatternsAndTheUnmatchedReport)
{
    scratch_dir dir;
    python_tar(dir / "p.tar", "add('x/', type=tarfile.DIRTYPE)\nadd('x/1', b'a')\nadd('x/2', b'b')\nadd('other', b'c')\n"
                              "add('xylophone')\n");
    // 'x' selects the directory and what lies below it but not 'xylophone', so a plain pattern has
    // to end at a path boundary. 'oth*' works as a wildcard. 'y' matches nothing, which is
    // reported after the listing and fails the run without holding back the other matches.
    auto r = run_fennox({"-tf", "p.tar", "x", "y", "oth*"}, in_utc(dir));
    EXPECT_EQ(r.out, "x/\nx/1\nx/2\nother\n");
    EXPECT_EQ(r.err, "fennox: y: Not found in archive\nfennox: Error exit delayed from previous errors\n");
    EXPECT_EQ(r.status, 1);

    // Patterns from a file (-T), one a line or NUL-separated with --null.
    dir.write("names", "x/1\nother\n");
    auto from_file = run_fennox({"-tf", "p.tar", "-T", "names"}, in_utc(dir));
    EXPECT_EQ(from_file.out, "x/1\nother\n");
    EXPECT_EQ(from_file.status, 0);
    // The explicit length of 10 is needed because the text contains NULs: 'x/2' and its NUL make 4
    // bytes, 'other' and its NUL make 6. Without it the string would end after 'x/2'.
    dir.write("nul-names", std::string("x/2\0other\0", 10));
    auto nul_separated = run_fennox({"-tf", "p.tar", "--null", "-T", "nul-names"}, in_utc(dir));
    EXPECT_EQ(nul_separated.out, "x/2\nother\n");
    EXPECT_EQ(nul_separated.status, 0) << nul_separated.err;

    auto missing_file = run_fennox({"-tf", "p.tar", "-T", "nonexistent"}, in_utc(dir));
    EXPECT_TRUE(missing_file.err.starts_with("fennox: Error inclusion pattern: ")) << missing_file.err;
    EXPECT_EQ(missing_file.status, 1);
}

// Damage after the entries a pattern names: -q stops before it.
TEST(List, FastReadStopsAfterTheLastPatternMatched)
{
    scratch_dir dir;
    python_tar(dir / "q.tar", "add('first', b'1')\nadd('second', b'2')\nadd('third', b'3' * 5000)\n");
    // 'first' and 'second' each take a header block and a data block, 2048 bytes together, and the
    // header of 'third' ends at 2560. Cutting at 3536 leaves 976 of its 5000 data bytes.
    fs::resize_file(dir / "q.tar", 3 * 512 + 2000);  // inside the data of 'third'
    auto fast = run_fennox({"-tqf", "q.tar", "first"}, in_utc(dir));
    EXPECT_EQ(fast.out, "first\n");
    EXPECT_EQ(fast.err, "");
    EXPECT_EQ(fast.status, 0);

    // Without -q the reader goes on looking for further matches and runs into the cut. The listing
    // is the same, but the status is now 1, which shows that the clean result above came from
    // stopping early.
    auto full = run_fennox({"-tf", "q.tar", "first"}, in_utc(dir));
    EXPECT_EQ(full.out, "first\n");
    EXPECT_NE(full.err.find("Truncated"), std::string::npos) << full.err;
    EXPECT_EQ(full.status, 1);
}

TEST(List, DamageIsWarnedAndSetsTheExitStatus)
{
    scratch_dir dir;
    // Data that stops short: the skip fails, the listing ends there.
    python_tar(dir / "short.tar", "add('whole', b'1')\nadd('cut', b'2' * 5000)\nadd('never')\n");
    // 'whole' fills 1024 bytes and the header of 'cut' ends at 1536, so 1000 of its 5000 data
    // bytes remain. Its header is intact, hence it is still listed, while 'never' is gone.
    fs::resize_file(dir / "short.tar", 3 * 512 + 1000);
    auto cut = run_fennox({"-tf", "short.tar"}, in_utc(dir));
    EXPECT_EQ(cut.out, "whole\ncut\n");
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(cut.err.ends_with("fennox: Error exit delayed from previous errors\n")) << cut.err;

    // A header with a bad checksum is skipped with "Retrying...".
    python_tar(dir / "bad.tar", "add('one')\nadd('two')\nadd('three')\n");
    {
        // Opening for both reading and writing keeps the content; output mode alone would truncate
        // the file. 'one' has no data, so the header of 'two' starts at 512, and offset 100 in it
        // is the first digit of the mode field. Changing that digit makes the stored checksum
        // wrong. The enclosing block closes the file before fennox reads it.
        std::fstream f(dir / "bad.tar", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(512 + 100);
        f.put('7');
    }
    auto retry = run_fennox({"-tf", "bad.tar"}, in_utc(dir));
    EXPECT_EQ(retry.out, "one\nthree\n");
    EXPECT_EQ(retry.err, "fennox: Damaged tar archive (bad header checksum)\nfennox: Retrying...\n"
                         "fennox: Error exit delayed from previous errors\n");
    EXPECT_EQ(retry.status, 1);
    // The listing is buffered, yet on one stream both keep their order.
    auto merged = testing_support::run_program(
        {"sh", "-c", "\"$0\" -tf bad.tar 2>&1", testing_support::fennox_path().string()}, in_utc(dir));
    // For this order to hold, 'one' has to leave the output buffer before the warning is written,
    // and 'three' before the final message.
    EXPECT_EQ(merged.out, "one\nfennox: Damaged tar archive (bad header checksum)\nfennox: Retrying...\nthree\n"
                          "fennox: Error exit delayed from previous errors\n");

    // A listing that cannot be written is a failure, not a quiet success.
    python_tar(dir / "good.tar", "add('one')\n");
    // Writes to /dev/full fail with 'no space left'. The third case redirects standard error there
    // as well, because -O moves the listing to that stream.
    for (const char *args : {"-tf good.tar", "-tvf good.tar", "-tOf good.tar 2>/dev/full"}) {
        SCOPED_TRACE(args);
        // With sh -c, the first argument after the script becomes $0, so the program path reaches
        // the shell without being pasted into the script text.
        auto lost = testing_support::run_program(
            {"sh", "-c", "\"$0\" " + std::string(args) + " >/dev/full", testing_support::fennox_path().string()},
            in_utc(dir));
        EXPECT_EQ(lost.status, 1);
    }
    auto lost = testing_support::run_program(
        {"sh", "-c", "\"$0\" -tf good.tar >/dev/full", testing_support::fennox_path().string()}, in_utc(dir));
    EXPECT_EQ(lost.err, "fennox: Write error: No space left on device\n"
                        "fennox: Error exit delayed from previous errors\n");

    // An entry without a name is skipped; a refused header is still listed.
    python_tar(dir / "odd.tar", "add('', b'3')\nadd('refused', b'4', pax_headers={'SUN.holesdata': 'x' * 0x800000})\n"
                                "add('fine')\n");
    auto odd = run_fennox({"-tf", "odd.tar"}, in_utc(dir));
    EXPECT_EQ(odd.out, "refused\nfine\n");
    // The pax value is 0x800000 = 8388608 bytes long, one more than the limit in the message.
    // Warnings appear in archive order, and both entries' problems lead to a single closing line.
    EXPECT_EQ(odd.err, "fennox: Archive entry has empty or unreadable filename ... skipping\n"
                       "fennox: Unreasonably large SUN.holesdata: 8388608 > 8388607\n"
                       "fennox: Error exit delayed from previous errors\n");
    EXPECT_EQ(odd.status, 1);
}

// Standard input is drained after a normal end, so that its writer is not
// cut off, but never after a fatal error: the rest of a pipe that never
// ends would hold the run forever. `timeout` bounds each run (status 124).
TEST(List, FatalErrorsEndTheRunOnAPipeThatNeverEnds)
{
    scratch_dir dir;
    // Stored deflate blocks: the endless 'y' lines that follow the cut end
    // the current block and then make a block header that fails.
    testing_support::shell(dir.path(), "python3 - <<'EOF'\n"
                                       "import gzip, io, tarfile\n"
                                       "b = io.BytesIO()\n"
                                       "with tarfile.open(fileobj=b, mode='w', format=tarfile.PAX_FORMAT) as t:\n"
                                       "    for name, size in (('a', 1000), ('b', 100000)):\n"
                                       "        i = tarfile.TarInfo(name); i.size = size\n"
                                       "        t.addfile(i, io.BytesIO(b'x' * size))\n"
                                       "open('cut.tgz', 'wb').write(gzip.compress(b.getvalue(), compresslevel=0)[:3000])\n"
                                       "EOF\n");
    python_tar(dir / "old.tar", "add('old')\n");
    // Endless bytes that no format takes ('y' lines alone would make a
    // manifest of endless entries).
    const std::string endless = "yes | tr '\\n' '\\0'";
    // 'input' is a shell command that feeds the pipe, and 'args' is pasted unquoted into the
    // script so that the shell splits it into words.
    struct row {
        std::string input;
        const char *args;
        const char *message;
    };
    // The 3000 bytes kept of cut.tgz hold 15 bytes of gzip and block headers, then about 2985
    // bytes of tar. 'a' takes 1536 of them and the header of 'b' ends at 2048, so the cut lies
    // inside the data of 'b'. The last two rows read standard input as a source archive while
    // writing another one.
    const row rows[] = {
        {endless, "-tf -", "fennox: Error opening archive: Unrecognized archive format\n"},
        {endless, "-xf -", "fennox: Error opening archive: Unrecognized archive format\n"},
        {"(cat cut.tgz; yes)", "-tf -", "fennox: gzip decompression failed\n"},
        {"(cat cut.tgz; yes)", "-xf -", "b: Truncated tar archive detected while reading data\n"},
        {endless, "-cf new.tar @-", "fennox: Unrecognized archive format\n"},
        {endless, "-rf old.tar @-", "fennox: Unrecognized archive format\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.input + " | fennox " + r.args);
        auto run = testing_support::run_program(
            {"sh", "-c", r.input + " | timeout 60 \"$0\" " + r.args, testing_support::fennox_path().string()},
            in_utc(dir));
        // A pipeline returns the status of its last command, here `timeout`, which passes on that
        // of fennox. Exactly 1 therefore means that fennox ended by itself, as opposed to 124 for
        // a run that had to be stopped.
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
    }
}

TEST(List, ReaderOptionsAndOpening)
{
    scratch_dir dir;
    python_tar(dir / "a.tar", "add('a')");
    python_tar(dir / "b.tar", "add('b')");
    {
        std::ofstream joined(dir / "ab.tar", std::ios::binary);
        joined << testing_support::read_file(dir / "a.tar") << testing_support::read_file(dir / "b.tar");
    }
    // Each archive ends in zero blocks, so the first listing stops at the end of a.tar.
    // --ignore-zeros reads past them and reaches 'b'.
    EXPECT_EQ(run_fennox({"-tf", "ab.tar"}, in_utc(dir)).out, "a\n");
    EXPECT_EQ(run_fennox({"-tf", "ab.tar", "--ignore-zeros"}, in_utc(dir)).out, "a\nb\n");

    // An option that the tar module doesn't know, given on the command line, stops the run before
    // anything is listed. The environment case below must instead leave both output and status
    // unaffected.
    auto unknown = run_fennox({"-tf", "a.tar", "--options", "tar:no-such-option"}, in_utc(dir));
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err, "");

    // The environment's options may name modules that are not there.
    run_options with_environment = in_utc(dir);
    with_environment.env["TAR_READER_OPTIONS"] = "nosuchmodule:x=1";
    auto environment = run_fennox({"-tf", "a.tar"}, with_environment);
    EXPECT_EQ(environment.out, "a\n");
    EXPECT_EQ(environment.status, 0) << environment.err;

    // Passphrases go to the read handle, which refuses an empty one.
    EXPECT_EQ(run_fennox({"-tf", "a.tar", "--passphrase", "secret"}, in_utc(dir)).out, "a\n");
    // The refusal comes even though this archive isn't encrypted and would never need the
    // passphrase.
    auto empty_passphrase = run_fennox({"-tf", "a.tar", "--passphrase", ""}, in_utc(dir));
    EXPECT_EQ(empty_passphrase.err, "fennox: Empty passphrase is unacceptable\n");
    EXPECT_EQ(empty_passphrase.status, 1);

    auto missing = run_fennox({"-tf", "nonexistent.tar"}, in_utc(dir));
    EXPECT_EQ(missing.err, "fennox: Error opening archive: Failed to open 'nonexistent.tar'\n");
    EXPECT_EQ(missing.status, 1);

    // The archive is opened before -C takes effect; standard input is the default.
    fs::create_directory(dir / "sub");
    EXPECT_EQ(run_fennox({"-tf", "a.tar", "-C", "sub"}, in_utc(dir)).out, "a\n");
    auto no_dir = run_fennox({"-tf", "a.tar", "-C", "nowhere"}, in_utc(dir));
    EXPECT_EQ(no_dir.err, "fennox: could not chdir to 'nowhere': No such file or directory\n");
    EXPECT_EQ(no_dir.status, 1);
    run_options piped = in_utc(dir);
    piped.stdin_data = testing_support::read_file(dir / "a.tar");
    EXPECT_EQ(run_fennox({"-tf", "-"}, piped).out, "a\n");
}

// A program given with --use-compress-program decodes in place of the
// built-in filters: base32 text is nothing they would recognise.
TEST(List, CompressProgramDecodesTheArchive)
{
    ASSERT_TRUE(testing_support::have_program("base32"));
    scratch_dir dir;
    python_tar(dir / "a.tar", "add('a')");
    auto encoded = testing_support::run_program({"base32", (dir / "a.tar").string()});
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    dir.write("a.b32", encoded.out);

    // The option's value is one argument holding a program and its own flag, so it has to be split
    // before it is run.
    auto listed = run_fennox({"-tf", "a.b32", "--use-compress-program", "base32 -d"}, in_utc(dir));
    EXPECT_EQ(listed.out, "a\n");
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The counter-check: without the program the same file can't be read, so the listing above can
    // only come from the decoder.
    EXPECT_EQ(run_fennox({"-tf", "a.b32"}, in_utc(dir)).status, 1);
}

// A warning of the reader always carries its reason.
TEST(List, OutOfRangePaxNumberIsWarnedWithItsReason)
{
    scratch_dir dir;
    python_tar(dir / "neg.tar", "add('one')\nadd('two', pax_headers={'uid': '-5'})");
    auto r = run_fennox({"-tf", "neg.tar"}, in_utc(dir));
    EXPECT_EQ(r.out, "one\ntwo\n");
    // The negative uid costs 'two' only that value: the entry is still listed. The warning alone
    // is enough to make the exit status 1.
    EXPECT_EQ(r.err, "fennox: Ignoring out-of-range pax numeric value\n"
                     "fennox: Error exit delayed from previous errors\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
