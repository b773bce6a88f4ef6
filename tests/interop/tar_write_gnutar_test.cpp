/*
 * Checks that GNU tar and Python's tarfile understand what the GNU tar writer produces.
 * build_gnu_archive returns one archive as bytes, a test saves it in a scratch directory, and
 * gnu_tar or python_listing runs the other program, whose output is compared as text. Two more
 * tests write numbers that do not fit the octal header fields. Entries are freed by the code that
 * made them, right after they are added.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/entry.h"
#include "formats/tar_write_support.h"
#include "interop/tar_write_peers.h"

using namespace tar_write_testing;
using testing_support::read_file;
using testing_support::scratch_dir;

namespace {

const std::string long_path = std::string(150, 'd') + "/" + std::string(149, 'f');  // 300 bytes
// Longer than the 100-byte link field, so the target cannot be stored in the header alone.
const std::string long_target = std::string(120, 't');

// The order counts: the long file precedes the hard link that needs it at extraction, and the
// refused socket comes directly before owner, the entry that a leftover long name would spoil.
std::string build_gnu_archive()
{
    tar_writer w(archive_write_set_format_gnutar);
    archive_entry *e = file_entry(long_path, 5);
    EXPECT_EQ(w.add(e, "long\n"), AR_OK);
    archive_entry_free(e);

    e = file_entry("link", 0, AE_IFLNK | 0777);
    archive_entry_copy_symlink(e, long_target.c_str());
    EXPECT_EQ(w.add(e), AR_OK);
    archive_entry_free(e);

    // The reverse of the first entry: a short name of its own with a 300-byte link target.
    e = file_entry("hard", 0);
    archive_entry_copy_hardlink(e, long_path.c_str());
    EXPECT_EQ(w.add(e), AR_OK);
    archive_entry_free(e);

    // Refused after its long name was seen: the next entry must keep its own name.
    e = file_entry(std::string(130, 's'), 0, AE_IFSOCK | 0755);
    // AR_FAILED concerns this entry alone. The writer goes on, and the socket is absent from the
    // listings the tests expect.
    EXPECT_EQ(w.add(e), AR_FAILED);
    archive_entry_free(e);

    e = file_entry("owner", 3);
    // 2097152 is 8 to the 7th power, the first id that seven octal digits cannot hold.
    archive_entry_set_uid(e, 2097152);
    EXPECT_EQ(w.add(e, "uid"), AR_OK);
    archive_entry_free(e);

    e = file_entry("sda1", 0, AE_IFBLK | 0660);
    archive_entry_set_rdevmajor(e, 8);
    archive_entry_set_rdevminor(e, 1);
    EXPECT_EQ(w.add(e), AR_OK);
    archive_entry_free(e);
    return w.close();
}

TEST(TarWriteGnutarInterop, GnuTarListsAndExtracts)
{
    ASSERT_TRUE(testing_support::have_program("tar"));
    scratch_dir dir;
    const auto archive = save(dir, "g.tar", build_gnu_archive());
    auto r = gnu_tar({"-tvf", archive.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The listing shows owner names where the archive has them, so the large uid of owner is not
    // visible here; the Python test checks it.
    EXPECT_EQ(r.out,
              "-rw-r--r-- user/users        5 2023-11-14 22:13 " + long_path + "\n"
              "lrwxrwxrwx user/users        0 2023-11-14 22:13 link -> " + long_target + "\n"
              "hrw-r--r-- user/users        0 2023-11-14 22:13 hard link to " + long_path + "\n"
              "-rw-r--r-- user/users        3 2023-11-14 22:13 owner\n"
              "brw-rw---- user/users      8,1 2023-11-14 22:13 sda1\n");

    const auto out = dir / "out";
    std::filesystem::create_directory(out);
    // Creating a block device takes privileges that a test run may lack.
    r = gnu_tar({"-xf", archive.string(), "--exclude=sda1"}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out / long_path), "long\n");
    // hard has no data of its own, so this content proves that its long target was resolved.
    EXPECT_EQ(read_file(out / "hard"), "long\n");
    EXPECT_EQ(std::filesystem::read_symlink(out / "link").string(), long_target);
    EXPECT_EQ(read_file(out / "owner"), "uid");
}

TEST(TarWriteGnutarInterop, PythonReadsLongNamesAndBase256)
{
    ASSERT_TRUE(testing_support::have_program("python3"));
    scratch_dir dir;
    const auto archive = save(dir, "g.tar", build_gnu_archive());
    const auto r = python_listing(archive);
    ASSERT_EQ(r.status, 0) << r.err;
    // The last column is for pax records and stays empty in this format, so long names and the
    // large uid have to come from the GNU extensions.
    EXPECT_EQ(r.out,
              "0 '" + long_path + "' 5 1000 100 1700000000 '' \n"
              "2 'link' 0 1000 100 1700000000 '" + long_target + "' \n"
              "1 'hard' 0 1000 100 1700000000 '" + long_path + "' \n"
              "0 'owner' 3 2097152 100 1700000000 '' \n"
              "4 'sda1' 0 1000 100 1700000000 '' \n");
}

// A 10 GiB entry: only its header is produced (the output stops after it).
TEST(TarWriteGnutarInterop, TenGibSizeInBase256)
{
    ASSERT_TRUE(testing_support::have_program("tar"));
    ASSERT_TRUE(testing_support::have_program("python3"));
    scratch_dir dir;
    tar_writer w(archive_write_set_format_gnutar, nullptr, 1024);
    archive_entry *e = file_entry("big", int64_t{10} << 30);
    ASSERT_EQ(archive_write_header(w.handle(), e), AR_OK);
    archive_entry_free(e);
    // Byte 124 is the first of the size field. Its top bit marks a base-256 number, needed because
    // 10737418240 exceeds the octal limit of 8589934591.
    EXPECT_EQ(static_cast<unsigned char>(block_at(w.bytes(), 0)[124]), 0x80);
    // The writer is not closed: the 10 GiB of data never arrive, and only the bytes written so far
    // are wanted.
    const auto archive = save(dir, "big.tar", w.bytes());
    auto r = python_listing(archive, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 'big' 10737418240 1000 100 1700000000 '' \n");
    r = gnu_tar({"-tvf", archive.string()});
    // The archive breaks off where the data should begin, so tar may well report an error after
    // listing the member. Only the line is looked for, not the exit status.
    EXPECT_NE(r.out.find("-rw-r--r-- user/users 10737418240 2023-11-14 22:13 big\n"), std::string::npos)
        << r.out << r.err;
}

// Times outside eleven octal digits go in base-256, which both peers read
// back exactly: before 1970, far before, and past 2242.
TEST(TarWriteGnutarInterop, TimesOutsideTheOctalRange)
{
    ASSERT_TRUE(testing_support::have_program("tar"));
    ASSERT_TRUE(testing_support::have_program("python3"));
    // 2^33 - 1 is the largest time in eleven octal digits, so that row marks the upper edge and
    // the one after it lies beyond.
    const struct {
        int64_t mtime;
        const char *gnu_time;  // as GNU tar lists it in UTC
    } times[] = {
        {-1, "1969-12-31 23:59:59"},
        {-315619200, "1960-01-01 00:00:00"},
        {-5364662400, "1800-01-01 00:00:00"},
        {(int64_t{1} << 33) - 1, "2242-03-16 12:56:31"},
        {32503680000, "3000-01-01 00:00:00"},
    };
    tar_writer w(archive_write_set_format_gnutar);
    std::string expected_python, expected_gnu;
    for (const auto &t : times) {
        // The time is part of the name, as in "t-1", so a failing line shows which case it belongs
        // to.
        const std::string name = "t" + std::to_string(t.mtime);
        archive_entry *e = file_entry(name, 0);
        archive_entry_set_mtime(e, t.mtime, 0);
        EXPECT_EQ(w.add(e), AR_OK) << w.error();
        archive_entry_free(e);
        expected_python += "0 '" + name + "' 0 1000 100 " + std::to_string(t.mtime) + " '' \n";
        expected_gnu += std::string(t.gnu_time) + " " + name + "\n";
    }
    scratch_dir dir;
    const auto archive = save(dir, "t.tar", w.close());
    auto r = python_listing(archive);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_python);
    r = gnu_tar({"--full-time", "-tvf", archive.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string listed;
    // Mode, owner and size are cut away: the size column " 0 " ends the part dropped, which leaves
    // "1969-12-31 23:59:59 t-1".
    for (const auto &line : testing_support::lines(r.out))
        listed += line.substr(line.find(" 0 ") + 3) + "\n";
    EXPECT_EQ(listed, expected_gnu);
}

}  // namespace
