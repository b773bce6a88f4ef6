// cpio archives both ways with GNU cpio: what it writes in odc, newc, crc and
// binary form is read entry by entry and extracted by fennox; what fennox
// writes in each dialect GNU cpio lists and extracts. Hard links are checked
// in both directions, newc's data on the last name included.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "formats/tar_write_support.h"
#include "support/harness.h"
#include "support/tar_read_memory.h"
#include "tessarolin/archive.h"

namespace {

using testing_support::lines;

namespace fs = std::filesystem;
using testing_support::have_program;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::run_program;
using testing_support::scratch_dir;
using testing_support::sorted;

// Passes a generated tree between fennox and GNU cpio in both directions. make_tree builds it, one
// program archives it, the other lists and extracts it, and expect_restored compares the result
// with the source on disk. Further tests cover a truncated archive, files past a size field, and
// device entries written through the library instead of from disk. Scripts run under sh -e in a
// locale that sorts by bytes, which fixes the entry order some checks count on; a pipeline's
// status is that of its last command.
testing_support::run_result shell(const scratch_dir &dir, const std::string &script)
{
    auto options = testing_support::in_utc(dir);
    options.env["LC_ALL"] = "C.UTF-8";
    return run_program({"sh", "-ec", script}, options);
}

const std::string big_data = [] {
    std::string s;
    // Numbers are appended until the length is reached, then cut to exactly 200001 bytes: an odd
    // size, which needs one pad byte in bin and three in newc. i stays below 22000, so the product
    // fits an int.
    for (int i = 0; s.size() < 200001; ++i)
        s += std::to_string(i * 7919) + ",";
    return s.substr(0, 200001);
}();

// Files of odd and even sizes, an empty one, a large one, three names of
// one file, a symbolic link, nested directories and a non-ASCII name, all
// with one fixed time.
void make_tree(const scratch_dir &dir)
{
    dir.write("src/dir/file.txt", "hello world\n");
    dir.write("src/dir/empty", "");
    dir.write("src/dir/odd", "abc");
    dir.write("src/big", big_data);
    dir.write("src/na\xc3\xafve.txt", "utf-8\n");
    dir.write("src/dir/small.txt", "linked data");
    fs::create_directories(dir / "src/sub/deeper");
    fs::create_hard_link(dir / "src/dir/small.txt", dir / "src/hard1");
    fs::create_hard_link(dir / "src/dir/small.txt", dir / "src/sub/hard2");
    fs::create_symlink("dir/file.txt", dir / "src/sym");
    // Comes after everything is created, since adding a name changes its directory's time. -h
    // stamps the symbolic link itself rather than its target, and a whole second fits the headers,
    // which hold no fraction.
    const auto r = shell(dir, "find src -exec touch -h -d '2021-02-03 04:05:06' {} +");
    ASSERT_EQ(r.status, 0) << r.err;
}

// Every extracted object has the original's type, data, link target and
// time, and the three names share one inode.
void expect_restored(const fs::path &original, const fs::path &restored, const std::string &label)
{
    const auto diff = run_program({"diff", "-r", "--no-dereference", original.string(), restored.string()});
    EXPECT_EQ(diff.status, 0) << label << "\n" << diff.out << diff.err;
    struct stat a {}, b {}, c {};
    ASSERT_EQ(lstat((restored / "dir/small.txt").c_str(), &a), 0) << label;
    ASSERT_EQ(lstat((restored / "hard1").c_str(), &b), 0) << label;
    ASSERT_EQ(lstat((restored / "sub/hard2").c_str(), &c), 0) << label;
    EXPECT_EQ(a.st_ino, b.st_ino) << label;
    EXPECT_EQ(a.st_ino, c.st_ino) << label;
    // The length of "linked data". A name left with the empty body that newc gives to all but the
    // last link would show 0 here.
    EXPECT_EQ(a.st_size, 11) << label;
    for (const auto &item : fs::recursive_directory_iterator(original)) {
        if (item.is_symlink() || item.is_directory())
            continue;
        struct stat o {}, r {};
        const fs::path name = item.path().lexically_relative(original);
        ASSERT_EQ(lstat(item.path().c_str(), &o), 0);
        ASSERT_EQ(lstat((restored / name).c_str(), &r), 0) << label << " " << name;
        EXPECT_EQ(r.st_mtime, o.st_mtime) << label << " " << name;
    }
}

struct peer_format {
    const char *name;  // GNU cpio's -H word
    int32_t code;      // what the reader reports
    // True where GNU cpio stores the body once, with the last of the linked names, and gives the
    // earlier ones size 0; false where each name carries its own copy.
    bool data_on_last_link;
};

constexpr peer_format peer_formats[] = {
    {"odc", AR_FORMAT_CPIO_ODC, false},
    {"newc", AR_FORMAT_CPIO_NEWC, true},
    {"crc", AR_FORMAT_CPIO_NEWC_CRC, true},
    {"bin", AR_FORMAT_CPIO_BIN_LE, false},
};

TEST(CpioGnuCpio, ReadsAndExtractsWhatGnuCpioWrites)
{
    ASSERT_TRUE(have_program("cpio"));
    for (const auto &f : peer_formats) {
        SCOPED_TRACE(f.name);
        scratch_dir dir;
        make_tree(dir);
        const auto made =
            shell(dir, std::string("find src | sort | cpio -o --quiet --renumber-inodes -H ") + f.name + " > a.cpio");
        ASSERT_EQ(made.status, 0) << made.err;

        const auto o = tar_memory::read_archive(archive_read_support_format_cpio, read_file(dir / "a.cpio"));
        EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
        EXPECT_EQ(o.format, f.code);
        std::map<std::string, std::string> first_name_of_inode;
        int links_with_data = 0;
        for (const auto &e : o.entries) {
            SCOPED_TRACE(e.path);
            EXPECT_EQ(e.status, AR_OK) << e.error;
            struct stat st {};
            ASSERT_EQ(lstat((dir / e.path).c_str(), &st), 0);
            EXPECT_EQ(e.type, st.st_mode & S_IFMT);
            EXPECT_EQ(e.perm, st.st_mode & 07777);
            EXPECT_EQ(e.mtime, st.st_mtime);
            EXPECT_EQ(e.uid, st.st_uid);
            EXPECT_EQ(e.gid, st.st_gid);
            if (S_ISLNK(st.st_mode)) {
                EXPECT_EQ(e.symlink, fs::read_symlink(dir / e.path).string());
            }
            if (!S_ISREG(st.st_mode))
                continue;
            if (st.st_nlink > 1) {
                // Keyed by the archive's inode number, which after renumbering need not equal
                // st_ino. src/dir/small.txt is added first and must have no link target; src/hard1
                // then finds it there and must name it.
                const auto [first, added] = first_name_of_inode.emplace(std::to_string(e.ino), e.path);
                EXPECT_EQ(e.hardlink, added ? "" : first->second);
                // An earlier name without data has nothing to compare with the file's 11 bytes;
                // the count after the loop makes sure that one name did carry them.
                if (e.size == 0 && f.data_on_last_link)
                    continue;
                ++links_with_data;
            }
            EXPECT_EQ(e.size, st.st_size);
            EXPECT_EQ(e.data, read_file(dir / e.path));
        }
        // Four directories, eight names of regular files and one symbolic link; the trailer must
        // not show up as an entry.
        EXPECT_EQ(o.entries.size(), 13u);
        // In newc and crc only src/sub/hard2, the last of the three names, has data; in odc and
        // bin all three do.
        EXPECT_EQ(links_with_data, f.data_on_last_link ? 1 : 3);

        const auto ours = run_fennox({"-tf", "a.cpio"}, testing_support::in_utc(dir));
        const auto theirs = shell(dir, "cpio -it --quiet < a.cpio");
        EXPECT_EQ(ours.status, 0) << ours.err;
        EXPECT_EQ(lines(ours.out), lines(theirs.out));

        fs::create_directory(dir / "out");
        const auto x = run_fennox({"-xf", "a.cpio", "-C", "out"}, testing_support::in_utc(dir));
        EXPECT_EQ(x.status, 0) << x.err;
        expect_restored(dir / "src", dir / "out/src", f.name);
    }
}

TEST(CpioGnuCpio, ReportsAnArchiveCutShort)
{
    ASSERT_TRUE(have_program("cpio"));
    scratch_dir dir;
    make_tree(dir);
    // In newc the header and name of src take 116 bytes and those of src/big 120, so the cut at
    // 700 falls 464 bytes into the data of src/big. The script's status is head's, so cpio may
    // fail on the closed pipe without failing the setup.
    const auto made = shell(dir, "find src | sort | cpio -o --quiet -H newc | head -c 700 > cut.cpio");
    ASSERT_EQ(made.status, 0) << made.err;
    const auto r = run_fennox({"-tf", "cut.cpio"}, testing_support::in_utc(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.out).front(), "src");
    EXPECT_NE(r.err, "");
}

struct our_format {
    const char *name;  // for --format
    const char *peer_name;  // what GNU cpio calls it
};

// cpio is fennox's second word for odc, so the first two rows expect the same dialect.
constexpr our_format our_formats[] = {{"cpio", "odc"}, {"odc", "odc"}, {"newc", "newc"}, {"bin", "bin"}};

TEST(CpioGnuCpio, GnuCpioListsAndExtractsWhatFennoxWrites)
{
    ASSERT_TRUE(have_program("cpio"));
    for (const auto &f : our_formats) {
        SCOPED_TRACE(f.name);
        scratch_dir dir;
        make_tree(dir);
        const auto c = run_fennox({"-cf", "a.cpio", "--format", f.name, "src"}, testing_support::in_utc(dir));
        ASSERT_EQ(c.status, 0) << c.err;
        const auto listing = shell(dir, std::string("cpio -it --quiet -H ") + f.peer_name + " < a.cpio");
        EXPECT_EQ(listing.status, 0) << listing.err;
        const auto ours = run_fennox({"-tf", "a.cpio"}, testing_support::in_utc(dir));
        EXPECT_EQ(sorted(lines(listing.out)), sorted(lines(ours.out)));
        EXPECT_EQ(lines(listing.out).size(), 13u);

        // -m keeps the stored times, which expect_restored compares, and -d makes directories as
        // needed. Recognising the format is left to cpio.
        const auto x = shell(dir, "mkdir out && cd out && cpio -idm --quiet < ../a.cpio");
        EXPECT_EQ(x.status, 0) << x.err;
        expect_restored(dir / "src", dir / "out/src", f.name);
    }
}

// A file past a dialect's size field is left out with a warning; the rest of
// the archive is written and reads back.
TEST(CpioGnuCpio, FennoxLeavesOutFilesTooLargeForTheDialect)
{
    ASSERT_TRUE(have_program("cpio"));
    struct limit {
        const char *format;
        int64_t size;  // one past the largest size the header holds
        const char *message;
    };
    // 11 octal digits in odc end at 8589934591, 8 hex digits in newc at 4294967295, and the 31
    // bits usable in bin at 2147483647, each one less than the size tried.
    const limit limits[] = {
        {"odc", int64_t{1} << 33, "File is too large for cpio format"},
        {"newc", int64_t{1} << 32, "File is too large for this format"},
        {"bin", int64_t{1} << 31, "File is too large for binary cpio format"},
    };
    for (const auto &l : limits) {
        SCOPED_TRACE(l.format);
        scratch_dir dir;
        dir.write("src/small", "small\n");
        dir.write("src/huge", "");
        fs::resize_file(dir / "src/huge", static_cast<uintmax_t>(l.size));  // sparse: no data is stored
        const auto c = run_fennox({"-cf", "a.cpio", "--format", l.format, "src"}, testing_support::in_utc(dir));
        // Leaving a file out makes the exit status 1, yet the archive must still be complete: cpio
        // has to read it with status 0 below.
        EXPECT_EQ(c.status, 1);
        EXPECT_NE(c.err.find(l.message), std::string::npos) << c.err;
        const auto listing = shell(dir, "cpio -it --quiet < a.cpio");
        EXPECT_EQ(listing.status, 0) << listing.err;
        EXPECT_EQ(sorted(lines(listing.out)), (std::vector<std::string>{"src", "src/small"}));
    }
}

// Devices and FIFOs, which no tree here holds, written through the library
// and listed by GNU cpio.
TEST(CpioGnuCpio, GnuCpioListsWrittenDevicesAndFifos)
{
    ASSERT_TRUE(have_program("cpio"));
    struct writer {
        const char *name;
        int (*select)(archive_handle *);
        bool fifo;
    };
    const writer writers[] = {
        {"odc", archive_write_set_format_cpio_odc, true},
        {"newc", archive_write_set_format_cpio_newc, true},
        {"bin", [](archive_handle *h) { return archive_write_set_format_cpio_binary(h, AR_FORMAT_CPIO_BIN_LE); },
         false},
    };
    for (const auto &w : writers) {
        SCOPED_TRACE(w.name);
        scratch_dir dir;
        tar_write_testing::tar_writer out(w.select);
        archive_entry *tty = tar_write_testing::file_entry("tty", 0, AE_IFCHR | 0620);
        archive_entry_set_rdevmajor(tty, 4);
        archive_entry_set_rdevminor(tty, 3);
        ASSERT_EQ(out.add(tty), AR_OK) << out.error();
        archive_entry_free(tty);
        archive_entry *disk = tar_write_testing::file_entry("disk", 0, AE_IFBLK | 0660);
        archive_entry_set_rdevmajor(disk, 8);
        archive_entry_set_rdevminor(disk, 1);
        ASSERT_EQ(out.add(disk), AR_OK) << out.error();
        archive_entry_free(disk);
        if (w.fifo) {
            archive_entry *pipe = tar_write_testing::file_entry("pipe", 0, AE_IFIFO | 0644);
            ASSERT_EQ(out.add(pipe), AR_OK) << out.error();
            archive_entry_free(pipe);
        }
        dir.write("a.cpio", out.close());
        const auto listing = shell(dir, "cpio -itv --quiet --numeric-uid-gid < a.cpio");
        ASSERT_EQ(listing.status, 0) << listing.err;
        const auto rows = lines(listing.out);
        // Has to stop the test on a mismatch, as the rows are indexed below. They follow the order
        // of the add calls: tty, disk, then pipe where the dialect's row asks for it.
        ASSERT_EQ(rows.size(), w.fifo ? 3u : 2u) << listing.out;
        // 0620 reads as rw-, -w- and --- after the c of a character device.
        EXPECT_EQ(rows[0].substr(0, 10), "crw--w----");
        EXPECT_NE(rows[0].find(" 4,   3 "), std::string::npos) << rows[0];
        EXPECT_EQ(rows[1].substr(0, 10), "brw-rw----");
        EXPECT_NE(rows[1].find(" 8,   1 "), std::string::npos) << rows[1];
        if (w.fifo) {
            EXPECT_EQ(rows[2].substr(0, 10), "prw-r--r--");
        }
    }
}

}  // namespace
