// fennox -x end to end, on archives that Python's tarfile writes at test time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>

#include "support/harness.h"
#include "support/python_tar.h"

namespace {

namespace fs = std::filesystem;
using testing_support::python_tar;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::in_utc;
using testing_support::scratch_dir;

bool only_archives_in(const scratch_dir &dir)
{
    for (const auto &item : fs::directory_iterator(dir.path()))
        if (item.path().extension() != ".tar")
            return false;
    return true;
}

TEST(ExtractToStdout, WritesSelectedDataInBinaryAndNothingOnDisk)
{
    scratch_dir dir;
    python_tar(dir / "a.tar", "add('d/', type=tarfile.DIRTYPE)\nadd('d/one', b'1\\r\\n\\x00\\xff')\n"
                              "add('d/l', type=tarfile.SYMTYPE, linkname='one')\nadd('two', b'22')\n"
                              "add('three', b'333')\n");
    auto all = run_fennox({"-xOf", "a.tar"}, in_utc(dir));
    EXPECT_EQ(all.out, std::string("1\r\n\0\xff" "22333", 10));
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(all.status, 0);
    EXPECT_TRUE(only_archives_in(dir));

    auto some = run_fennox({"-xOf", "a.tar", "three", "d"}, in_utc(dir));
    EXPECT_EQ(some.out, std::string("1\r\n\0\xff" "333", 8));

    // Verbose lines go to standard error.
    auto verbose = run_fennox({"-xvOf", "a.tar", "two"}, in_utc(dir));
    EXPECT_EQ(verbose.out, "22");
    EXPECT_EQ(verbose.err, "x two\n");
    auto long_line = run_fennox({"-xvvOf", "a.tar", "two"}, in_utc(dir));
    EXPECT_EQ(long_line.err, "x -rw-r--r--  0 0      0           2 Nov 14  2023 two\n");

    // Entries that path rewriting rejects are not extracted.
    auto stripped = run_fennox({"-xOf", "a.tar", "--strip-components", "1"}, in_utc(dir));
    EXPECT_EQ(stripped.out, std::string("1\r\n\0\xff", 5));

    auto chroot = run_fennox({"-xOf", "a.tar", "--chroot"}, in_utc(dir));
    EXPECT_EQ(chroot.err, "fennox: chroot isn't supported on this platform\n");
    EXPECT_EQ(chroot.status, 1);
}

TEST(ExtractToStdout, FailuresAreReportedPerEntry)
{
    scratch_dir dir;
    // A refused header is neither extracted nor fatal: the next entries still come out.
    python_tar(dir / "r.tar", "add('before', b'1')\n"
                              "add('refused', b'2', pax_headers={'SUN.holesdata': 'x' * 0x800000})\n"
                              "add('after', b'3')\n");
    auto refused = run_fennox({"-xOf", "r.tar"}, in_utc(dir));
    EXPECT_EQ(refused.out, "13");
    EXPECT_EQ(refused.err, "fennox: Unreasonably large SUN.holesdata: 8388608 > 8388607\n"
                           "fennox: Error exit delayed from previous errors\n");
    EXPECT_EQ(refused.status, 1);

    // Data that stops short: the name, the message and the system text.
    python_tar(dir / "s.tar", "add('cut', b'x' * 5000)\n");
    fs::resize_file(dir / "s.tar", 512 + 1000);
    auto cut = run_fennox({"-xOf", "s.tar"}, in_utc(dir));
    EXPECT_TRUE(cut.err.starts_with("cut: Truncated")) << cut.err;
    EXPECT_EQ(cut.status, 1);
    auto cut_verbose = run_fennox({"-xvOf", "s.tar"}, in_utc(dir));
    EXPECT_TRUE(cut_verbose.err.starts_with("x cut: Truncated")) << cut_verbose.err;
}

TEST(ExtractToStdout, QuestionsEscapeNames)
{
    scratch_dir dir;
    python_tar(dir / "q.tar", "add('tab\\there', b'1')\n");
    // Without a console to answer, the question is asked and the run ends.
    auto r = testing_support::run_program({"setsid", testing_support::fennox_path().string(), "-xwOf", "q.tar"},
                                          in_utc(dir));
    EXPECT_EQ(r.err, "extract 'tab\\there' (y/N)? Keyboard read failed\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
}

TEST(ExtractToDisk, PathsVerboseLinesAndTheArchiveItself)
{
    scratch_dir dir;
    const std::string absolute = (dir / "abs" / "f").string();
    python_tar(dir / "a.tar", "add('top/', type=tarfile.DIRTYPE)\nadd('top/sub/f', b'deep')\n"
                              "add('top/l', type=tarfile.SYMTYPE, linkname='sub/f')\n"
                              "add('top/h', type=tarfile.LNKTYPE, linkname='top/sub/f')\n"
                              "add('a.tar', b'not the archive')\n"
                              "add('" + absolute + "', b'abs')\n");
    fs::create_directory(dir / "dest");
    auto r = run_fennox({"-xvf", "a.tar", "-C", "dest", "--strip-components", "1"}, in_utc(dir));
    // 'top/' and 'a.tar' have nothing left after stripping; the absolute name loses its empty first step.
    EXPECT_EQ(r.err, "x sub/f\nx l\nx h\nx " + absolute.substr(1) + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "dest" / "sub" / "f"), "deep");
    EXPECT_EQ(fs::read_symlink(dir / "dest" / "l"), "sub/f");
    EXPECT_TRUE(fs::equivalent(dir / "dest" / "h", dir / "dest" / "sub" / "f"));
    EXPECT_FALSE(fs::exists(dir / "abs"));
    EXPECT_EQ(read_file(dir / "dest" / absolute.substr(1)), "abs");

    // Extraction never overwrites the archive being read.
    const std::string archive = read_file(dir / "a.tar");
    auto onto_itself = run_fennox({"-xf", "a.tar", "a.tar"}, in_utc(dir));
    EXPECT_EQ(onto_itself.err, "a.tar: Refusing to overwrite archive: Input/output error\n"
                               "fennox: Error exit delayed from previous errors\n");
    EXPECT_EQ(onto_itself.status, 1);
    EXPECT_EQ(read_file(dir / "a.tar"), archive);

    // -P keeps the absolute name.
    auto absolute_run = run_fennox({"-xPf", "a.tar", absolute}, in_utc(dir));
    EXPECT_EQ(absolute_run.status, 0) << absolute_run.err;
    EXPECT_EQ(read_file(absolute), "abs");

    // -P lets '..' climb: the element folds into its parent as Windows folds it.
    python_tar(dir / "up.tar", "add('../up', b'climbed')\nadd('x/../same', b'here')\n");
    testing_support::run_options in_dest = in_utc(dir);
    in_dest.cwd = dir / "dest";
    auto climbing = run_fennox({"-xPf", "../up.tar"}, in_dest);
    EXPECT_EQ(climbing.status, 0) << climbing.err;
    EXPECT_EQ(read_file(dir / "up"), "climbed");
    EXPECT_EQ(read_file(dir / "dest" / "same"), "here");
}

TEST(ExtractToDisk, ExistingFilesAndTimes)
{
    scratch_dir dir;
    // Archived mtime: 2020-05-01.
    python_tar(dir / "a.tar", "add('f', b'archived', mtime=1588327200)\n");
    const auto put = [&](const std::string &text, const char *date) {
        dir.write("f", text);
        ASSERT_EQ(testing_support::run_program({"touch", "-d", date, (dir / "f").string()}).status, 0);
    };
    struct row {
        std::vector<std::string> options;
        const char *disk_date;
        std::string result;
    };
    const row rows[] = {
        {{}, "2021-01-01", "archived"},
        {{"-k"}, "2000-01-01", "on disk"},
        {{"--keep-newer-files"}, "2021-01-01", "on disk"},
        {{"--keep-newer-files"}, "2019-01-01", "archived"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.options));
        put("on disk", r.disk_date);
        std::vector<std::string> args = {"-xf", "a.tar"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        auto run = run_fennox(args, in_utc(dir));
        EXPECT_EQ(run.err, "");  // skips are silent
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(read_file(dir / "f"), r.result);
    }

    fs::remove(dir / "f");
    ASSERT_EQ(run_fennox({"-xf", "a.tar"}, in_utc(dir)).status, 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1588327200);
    fs::remove(dir / "f");
    ASSERT_EQ(run_fennox({"-xmf", "a.tar"}, in_utc(dir)).status, 0);
    ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, std::time(nullptr) - 600);
}

// An archive that ends inside a file's data: with --safe-writes the file
// already on disk stays as it was, and no temporary file is left beside it.
TEST(ExtractToDisk, SafeWritesKeepTheOldFileWhenTheDataEndsEarly)
{
    scratch_dir dir;
    python_tar(dir / "a.tar", "add('f', b'n' * 100000)\n");
    const std::string whole = read_file(dir / "a.tar");
    dir.write("cut.tar", whole.substr(0, 512 + 40000));
    dir.write("f", "on disk");
    auto run = run_fennox({"-xf", "cut.tar", "--safe-writes"}, in_utc(dir));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("f: "), std::string::npos) << run.err;
    const std::string kept = read_file(dir / "f");
    EXPECT_TRUE(kept == "on disk") << "f now holds " << kept.size() << " bytes";
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(dir.path()))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.tar", "cut.tar", "f"}));

    // Without it the file holds what the archive had, not that padded with zeros to the declared size.
    fs::remove(dir / "f");
    auto plain = run_fennox({"-xf", "cut.tar"}, in_utc(dir));
    EXPECT_EQ(plain.status, 1);
    const std::string partial = read_file(dir / "f");
    EXPECT_EQ(partial.size(), 40000u);
    EXPECT_EQ(partial.find_first_not_of('n'), std::string::npos);
}

// Data the reader refuses before its first byte (encryption without a
// usable passphrase, an unknown method, damage at the start of the data)
// leaves the disk as it was: a file already there keeps its content, and
// no empty file takes the place of a missing one.
TEST(ExtractToDisk, RefusedDataLeavesTheDiskAsItWas)
{
    scratch_dir dir;
    dir.write("f", std::string(3000, 's'));
    testing_support::shell(dir.path(), "zip -q -P pw enc.zip f\n"
                                       "7zz a -bd -tzip -mem=AES256 -ppw aes.zip f >/dev/null\n"
                                       "7zz a -bd lzma2.7z f >/dev/null\n"
                                       "zip -q deflated.zip f\n"
                                       "cp deflated.zip method.zip\n");
    // The method field of the local and the central header; the first bytes
    // of the deflated data (after the 30-byte local header, the name and the
    // extra field).
    testing_support::shell(dir.path(), "python3 - <<'EOF'\n"
                                       "import struct\n"
                                       "def patch(name, edit):\n"
                                       "    b = bytearray(open(name, 'rb').read()); edit(b); open(name, 'wb').write(b)\n"
                                       "def method(b):\n"
                                       "    b[8:10] = struct.pack('<H', 77)\n"
                                       "    c = b.find(b'PK\\x01\\x02'); b[c + 10:c + 12] = struct.pack('<H', 77)\n"
                                       "def damage(b):\n"
                                       "    name, extra = struct.unpack('<HH', b[26:30])\n"
                                       "    b[30 + name + extra:32 + name + extra] = b'\\xff\\xff'\n"
                                       "patch('method.zip', method)\n"
                                       "patch('deflated.zip', damage)\n"
                                       "EOF\n");
    fs::remove(dir / "f");
    struct row {
        const char *archive;
        std::vector<std::string> options;
        const char *message;
    };
    const row rows[] = {
        {"enc.zip", {}, "Couldn't read passphrase"},  // no console to ask
        {"aes.zip", {"--passphrase", "pw"}, "f: Decryption is unsupported"},
        {"lzma2.7z", {}, "f: LZMA codec is unsupported"},
        {"method.zip", {}, "f: Unsupported ZIP compression method (77"},
        {"deflated.zip", {}, "f: ZIP decompression failed"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.archive);
        std::vector<std::string> args = {"setsid", testing_support::fennox_path().string(), "-xf", r.archive};
        args.insert(args.end(), r.options.begin(), r.options.end());
        for (bool existing : {true, false}) {
            if (existing)
                dir.write("f", "on disk");
            auto run = testing_support::run_program(args, in_utc(dir));
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
            if (existing) {
                EXPECT_EQ(read_file(dir / "f"), "on disk");
                fs::remove(dir / "f");
            } else {
                EXPECT_FALSE(fs::exists(dir / "f"));
            }
        }
        // Under -k and --keep-newer-files a file already there is kept and
        // its member skipped without its data: nothing is asked or refused.
        for (const char *keep : {"-k", "--keep-newer-files"}) {
            dir.write("f", "on disk");
            std::vector<std::string> keeping = args;
            keeping.push_back(keep);
            auto run = testing_support::run_program(keeping, in_utc(dir));
            EXPECT_EQ(run.status, 0) << keep << ": " << run.err;
            EXPECT_EQ(run.err, "") << keep;
            EXPECT_EQ(read_file(dir / "f"), "on disk") << keep;
            fs::remove(dir / "f");
        }
    }
}

// -S leaves runs of zeros as holes.
TEST(ExtractToDisk, SparseOption)
{
    scratch_dir dir;
    python_tar(dir / "z.tar", "add('zeros', b'x' + bytes(4 << 20) + b'x')\n");
    struct stat plain, sparse;
    ASSERT_EQ(run_fennox({"-xf", "z.tar"}, in_utc(dir)).status, 0);
    ASSERT_EQ(stat((dir / "zeros").c_str(), &plain), 0);
    fs::remove(dir / "zeros");
    ASSERT_EQ(run_fennox({"-xSf", "z.tar"}, in_utc(dir)).status, 0);
    ASSERT_EQ(stat((dir / "zeros").c_str(), &sparse), 0);
    EXPECT_EQ(sparse.st_size, plain.st_size);
    EXPECT_LT(sparse.st_blocks * 4, plain.st_blocks);
}

// Answers typed on a console: a pseudo-terminal that becomes the controlling
// terminal of fennox, with the answers already typed ahead.
TEST(ExtractToDisk, QuestionsChooseEntries)
{
    scratch_dir dir;
    python_tar(dir / "w.tar", "add('one', b'1')\nadd('two', b'2')\nadd('three', b'3')\n");
    const char *console = "import os, pty, sys\n"
                          "pid, fd = pty.fork()\n"
                          "if pid == 0:\n"
                          "    os.execv(sys.argv[2], sys.argv[2:])\n"
                          "os.write(fd, sys.argv[1].encode())\n"
                          "while True:\n"
                          "    try:\n"
                          "        if not os.read(fd, 4096): break\n"
                          "    except OSError: break\n"
                          "sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n";
    auto r = testing_support::run_program(
        {"python3", "-c", console, "y\n no\nYes\n", testing_support::fennox_path().string(), "-xwf", "w.tar"},
        in_utc(dir));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir / "one"), "1");
    EXPECT_FALSE(fs::exists(dir / "two"));
    EXPECT_EQ(read_file(dir / "three"), "3");
}

}  // namespace
