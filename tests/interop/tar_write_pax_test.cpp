/*
 * Checks that GNU tar and Python's tarfile read what the two pax writers produce, the full one and
 * the restricted one. build_pax_archive makes one archive of entries that plain header fields
 * cannot hold, and tests save it and compare the other programs' listings or extracted files with
 * the values put in. Further tests cover sparse files, given by hand or read from the disk, a size
 * past the octal limit, names that are not UTF-8 and times before 1970. Each test first asserts
 * that the programs it calls are there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/entry.h"
#include "formats/tar_write_support.h"
#include "interop/tar_write_peers.h"

using namespace tar_write_testing;
using testing_support::read_file;
using testing_support::scratch_dir;

namespace {

const std::string long_path = std::string(150, 'd') + "/" + std::string(149, 'f');  // 300 bytes
// Over the 100 bytes of the link field, so it needs a linkpath record.
const std::string long_target = std::string(60, 'a') + "/" + std::string(59, 'b');  // 120 bytes
// The accented letter takes two bytes in UTF-8, so these names have 91 and 90 bytes but one
// character fewer. They would fit the name field by length; it is the letter that calls for a path
// record.
const std::string path91 = "\xc3\xa9" + std::string(89, 'n');
const std::string path90 = "\xc3\xa9" + std::string(88, 'm');

// One archive with every kind of entry the pax records exist for.
std::string build_pax_archive(int (*select)(archive_handle *))
{
    // Declared before the writer and so destroyed after it: the locale covers the whole life of
    // the archive, including the two names that are not ASCII.
    utf8_locale locale;
    tar_writer w(select);
    archive_entry *e = file_entry(long_path, 5);
    EXPECT_EQ(w.add(e, "long\n"), AR_OK);
    archive_entry_free(e);

    e = file_entry("link", 0, AE_IFLNK | 0777);
    archive_entry_copy_symlink(e, long_target.c_str());
    EXPECT_EQ(w.add(e), AR_OK);
    archive_entry_free(e);

    e = file_entry("owner", 3);
    // Two values that the octal fields cannot express: an id of eight octal digits where seven
    // fit, and a time with a fraction.
    archive_entry_set_uid(e, 2097152);
    archive_entry_set_mtime(e, 1700000000, 250000000);
    EXPECT_EQ(w.add(e, "uid"), AR_OK);
    archive_entry_free(e);

    for (const std::string &p : {path91, path90}) {
        e = file_entry(p, 0);
        EXPECT_EQ(w.add(e), AR_OK);
        archive_entry_free(e);
    }

    e = file_entry("tty", 0, AE_IFCHR | 0620);
    archive_entry_set_rdevmajor(e, 4);
    // 300000 is 1111740 in octal. It is expected in a SCHILY.devminor record, while the major
    // number 4 gets none.
    archive_entry_set_rdevminor(e, 300000);
    EXPECT_EQ(w.add(e), AR_OK);
    archive_entry_free(e);
    return w.close();
}

TEST(TarWritePaxInterop, PythonSeesEveryRecord)
{
    ASSERT_TRUE(testing_support::have_program("python3"));
    scratch_dir dir;
    const auto archive = save(dir, "a.tar", build_pax_archive(archive_write_set_format_pax_restricted));
    const auto r = python_listing(archive);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string n91 = "\xc3\xa9" + std::string(89, 'n'), n90 = "\xc3\xa9" + std::string(88, 'm');
    // The last column lists the pax records of each entry. The restricted writer must add one only
    // where the header falls short, so link has a linkpath but no mtime, and owner has exactly
    // two.
    EXPECT_EQ(r.out,
              "0 '" + long_path + "' 5 1000 100 1700000000 '' path='" + long_path + "'\n"
              "2 'link' 0 1000 100 1700000000 '" + long_target + "' linkpath='" + long_target + "'\n"
              "0 'owner' 3 2097152 100 1700000000.25 '' mtime='1700000000.25',uid='2097152'\n"
              "0 '\u00e9" + std::string(89, 'n') + "' 0 1000 100 1700000000 '' path='\u00e9" + std::string(89, 'n') + "'\n"
              "0 '\u00e9" + std::string(88, 'm') + "' 0 1000 100 1700000000 '' path='\u00e9" + std::string(88, 'm') + "'\n"
              "3 'tty' 0 1000 100 1700000000 '' SCHILY.devminor='300000'\n");
}

TEST(TarWritePaxInterop, GnuTarListsAndExtracts)
{
    ASSERT_TRUE(testing_support::have_program("tar"));
    scratch_dir dir;
    const auto archive = save(dir, "a.tar", build_pax_archive(archive_write_set_format_pax));
    auto r = gnu_tar({"-tvf", archive.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Lines are searched for one by one. The two names with an accented letter are not looked up
    // in the listing, but checked after extraction.
    EXPECT_NE(r.out.find("-rw-r--r-- user/users        5 2023-11-14 22:13 " + long_path + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("lrwxrwxrwx user/users        0 2023-11-14 22:13 link -> " + long_target + "\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("-rw-r--r-- user/users        3 2023-11-14 22:13 owner\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("crw--w---- user/users 4,300000 2023-11-14 22:13 tty\n"), std::string::npos) << r.out;

    const auto out = dir / "out";
    std::filesystem::create_directory(out);
    // Making a device node takes privileges that a test run may lack.
    r = gnu_tar({"-xf", archive.string(), "--exclude=tty"}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out / long_path), "long\n");
    EXPECT_EQ(std::filesystem::read_symlink(out / "link").string(), long_target);
    struct stat st {};
    ASSERT_EQ(stat((out / "owner").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    // The quarter second has to survive the record, tar and the file system, so the scratch
    // directory must lie on one that stores nanoseconds.
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
    EXPECT_TRUE(std::filesystem::exists(out / path91));
    EXPECT_TRUE(std::filesystem::exists(out / path90));
}

TEST(TarWritePaxInterop, SparseFileKeepsContentAndHoles)
{
    ASSERT_TRUE(testing_support::have_program("tar"));
    scratch_dir dir;
    constexpr int64_t size = 8 << 20;
    tar_writer w(archive_write_set_format_pax_restricted);
    archive_entry *e = file_entry("sparse", size);
    // The regions cover 4096 to 12287 and 4 KiB at 5 MiB, 12 KiB of data in an 8 MiB file.
    archive_entry_sparse_add_entry(e, 4096, 8192);
    archive_entry_sparse_add_entry(e, 5 << 20, 4096);
    // The content is handed over in full, zeros of the holes included; the regions declared above
    // tell the writer which parts are data. Both must agree, or the extracted file would differ.
    std::string content(size, '\0');
    std::fill_n(content.begin() + 4096, 8192, 'x');
    std::fill_n(content.begin() + (5 << 20), 4096, 'y');
    ASSERT_EQ(w.add(e, content), AR_OK);
    archive_entry_free(e);
    const auto archive = save(dir, "s.tar", w.close());

    const auto out = dir / "out";
    std::filesystem::create_directory(out);
    auto r = gnu_tar({"-xf", archive.string()}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out / "sparse"), content);
    struct stat st {};
    ASSERT_EQ(stat((out / "sparse").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the block size of the file system. The 12 KiB
    // of data need about 24 of them; the 1 MiB limit leaves room for coarser allocation but is far
    // below the full 8 MiB.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were filled";

    ASSERT_TRUE(testing_support::have_program("python3"));
    r = python_listing(archive);
    ASSERT_EQ(r.status, 0) << r.err;
    // 24 characters take in the type, name, size and uid. The size must be that of the expanded
    // file, not of the 12 KiB stored. The records at the end of the line are left out of the
    // comparison.
    EXPECT_EQ(r.out.substr(0, 24), "0 'sparse' 8388608 1000 ");
}

// Sparse files read from the disk by fennox, in both pax writers: a
// leading hole, a trailing one, no data at all, and data past 8 GiB. GNU
// tar must restore each file's bytes and leave its holes unallocated.
TEST(TarWritePaxInterop, SparseFilesFromTheDiskKeepTheirHoles)
{
    ASSERT_TRUE(testing_support::have_program("tar"));
    scratch_dir dir;
    using testing_support::make_sparse_file;
    // The size ends 4096 bytes after the data's offset, so the only hole is the leading one.
    make_sparse_file(dir / "in/lead", (3 << 20) + 4096, {3 << 20});
    make_sparse_file(dir / "in/trail", 3 << 20, {0});
    make_sparse_file(dir / "in/none", int64_t{9} << 30, {});
    // int64_t is needed, as 9 << 30 does not fit an int. The second offset, 9663676416, is beyond
    // eleven octal digits.
    make_sparse_file(dir / "in/far", (int64_t{9} << 30) + 4096, {1 << 20, int64_t{9} << 30});
    const struct {
        const char *name;
        int64_t size;
        int64_t data_at;  // of the last 4096 bytes of data, -1 for none
    } files[] = {
        {"lead", (3 << 20) + 4096, 3 << 20},
        {"trail", 3 << 20, 0},
        {"none", int64_t{9} << 30, -1},
        {"far", (int64_t{9} << 30) + 4096, int64_t{9} << 30},
    };
    for (const char *format : {"pax", "paxr"}) {
        SCOPED_TRACE(format);
        // Each format has its own directory and archive, so the second round cannot pass on files
        // left by the first.
        const auto out = dir / format;
        std::filesystem::create_directory(out);
        const auto archive = (dir / (std::string(format) + ".tar")).string();
        auto r = testing_support::run_fennox(
            {"-cf", archive, "--format", format, "-C", (dir / "in").string(), "lead", "trail", "none", "far"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Even the smallest of the four files is 3 MiB long, so storing the holes of just one
        // would break this limit.
        EXPECT_LT(std::filesystem::file_size(archive), 1u << 20) << "the holes were archived as data";
        r = gnu_tar({"-xf", archive}, out);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto &f : files) {
            SCOPED_TRACE(f.name);
            struct stat st {};
            ASSERT_EQ(stat((out / f.name).c_str(), &st), 0);
            EXPECT_EQ(st.st_size, f.size);
            EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were filled";
            if (f.data_at >= 0) {
                std::ifstream in(out / f.name, std::ios::binary);
                // Reads just the last stretch of data, which for far starts at 9 GiB, instead of
                // loading the whole file.
                in.seekg(f.data_at);
                std::string last(4096, '\0');
                in.read(last.data(), 4096);
                // No byte differs from the first, so the stretch is one repeated character.
                EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
                // A block of zeros would pass the check above as well. This one rules it out, and
                // with it a read that delivered nothing, since the buffer starts as zeros.
                EXPECT_GE(last[0], 'A');
            }
        }
    }
}

// A 10 GiB entry: only its headers are produced (the output stops after
// them) and read by both peers.
TEST(TarWritePaxInterop, TenGibSizeRecord)
{
    ASSERT_TRUE(testing_support::have_program("tar"));
    ASSERT_TRUE(testing_support::have_program("python3"));
    scratch_dir dir;
    // 10737418240 is more than the 8589934591 that eleven octal digits can hold, so the size has
    // to go into a record.
    tar_writer w(archive_write_set_format_pax, nullptr, 2048);
    archive_entry *e = file_entry("big", int64_t{10} << 30);
    ASSERT_EQ(archive_write_header(w.handle(), e), AR_OK);
    archive_entry_free(e);
    // Taken without closing the writer, since the announced data are never written.
    const auto archive = save(dir, "big.tar", w.bytes());
    auto r = python_listing(archive, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 'big' 10737418240 1000 100 1700000000 '' size='10737418240'\n");
    r = gnu_tar({"-tvf", archive.string()});
    // The exit status is not checked: the archive ends before the data, so tar may fail after it
    // has printed the line.
    EXPECT_NE(r.out.find("-rw-r--r-- user/users 10737418240 2023-11-14 22:13 big\n"), std::string::npos)
        << r.out << r.err;
}

TEST(TarWritePaxInterop, BinaryHdrcharsetNamesPassAsBytes)
{
    ASSERT_TRUE(testing_support::have_program("python3"));
    scratch_dir dir;
    tar_writer w(archive_write_set_format_pax, "hdrcharset=BINARY");
    // The byte E9 on its own is not valid UTF-8, so the name could not be passed on as UTF-8 text.
    archive_entry *e = file_entry("caf\xe9", 0);
    ASSERT_EQ(w.add(e), AR_OK);
    archive_entry_free(e);
    const auto archive = save(dir, "b.tar", w.close());
    const auto r = python_listing(archive);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 'caf\\udce9' 0 1000 100 1700000000 '' hdrcharset='BINARY',path='caf\\udce9'\n");
    ASSERT_TRUE(testing_support::have_program("tar"));
    const auto listing = gnu_tar({"-tf", archive.string()});
    // GNU tar prints the same byte as an octal escape: E9 is 351.
    EXPECT_EQ(listing.out, "caf\\351\n") << listing.err;
}

// Before 1970 a fractional mtime is written as the exact decimal that both
// peers read: -2 s + 500000000 ns is "-1.5".
TEST(TarWritePaxInterop, PreEpochFractionalTime)
{
    ASSERT_TRUE(testing_support::have_program("tar"));
    ASSERT_TRUE(testing_support::have_program("python3"));
    scratch_dir dir;
    tar_writer w(archive_write_set_format_pax_restricted);
    archive_entry *e = file_entry("old", 0);
    archive_entry_set_mtime(e, -2, 500000000);
    ASSERT_EQ(w.add(e), AR_OK);
    archive_entry_free(e);
    const auto archive = save(dir, "old.tar", w.close());
    auto r = python_listing(archive);
    ASSERT_EQ(r.status, 0) << r.err;
    // The single record is mtime; everything else about this entry fits the header.
    EXPECT_EQ(r.out, "0 'old' 0 1000 100 -1.5 '' mtime='-1.5'\n");
    const auto out = dir / "out";
    std::filesystem::create_directory(out);
    r = gnu_tar({"-xf", archive.string()}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat((out / "old").c_str(), &st), 0);
    // tv_nsec counts forward from tv_sec even before 1970, so -1.5 comes back as the same pair
    // that was set on the entry.
    EXPECT_EQ(st.st_mtim.tv_sec, -2);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
}

}  // namespace
