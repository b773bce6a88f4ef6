/*
 * Builds small tar archives through tar_writer and checks that GNU tar and Python's tarfile read
 * back what was put in. Each pass takes a fresh writer for one dialect, adds entries, closes the
 * writer for the archive's bytes and saves them in a scratch directory for the peers. The first
 * test compares full metadata and the extracted tree for ustar and v7; the second compares name
 * lists at the length limits. A missing peer program fails the test instead of skipping it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/entry.h"
#include "formats/tar_write_support.h"
#include "interop/tar_write_peers.h"

using namespace tar_write_testing;
using testing_support::read_file;
using testing_support::scratch_dir;

namespace {

// Too long for the 100-byte name field, so ustar must split it at its only slash: 120 bytes of
// prefix and 79 of name.
const std::string split_path = std::string(120, 'd') + "/" + std::string(79, 'f');  // 200 bytes

TEST(TarWriteUstarInterop, PeersReadSplitNamesAndOldHeaders)
{
    ASSERT_TRUE(testing_support::have_program("tar"));
    ASSERT_TRUE(testing_support::have_program("python3"));
    for (auto select : {archive_write_set_format_ustar, archive_write_set_format_v7tar}) {
        const bool v7 = select == archive_write_set_format_v7tar;
        // The v7 header has no prefix field, so that pass needs a path that fits the name field
        // alone.
        const std::string path = v7 ? "dir/file" : split_path;
        tar_writer w(select);
        archive_entry *e = file_entry("dir", 0, AE_IFDIR | 0755);
        ASSERT_EQ(w.add(e), AR_OK);
        archive_entry_free(e);
        e = file_entry(path, 6);
        ASSERT_EQ(w.add(e, "data!\n"), AR_OK) << w.error();
        archive_entry_free(e);
        e = file_entry("sym", 0, AE_IFLNK | 0777);
        archive_entry_copy_symlink(e, "dir");
        ASSERT_EQ(w.add(e), AR_OK);
        archive_entry_free(e);

        scratch_dir dir;
        const auto archive = save(dir, "u.tar", w.close());
        auto r = python_listing(archive);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string regular = v7 ? "NUL" : "0";
        // Every line ends in a space because the pax column, printed last, is empty: neither
        // dialect may add pax records.
        EXPECT_EQ(r.out, "5 'dir' 0 1000 100 1700000000 '' \n" + regular + " '" + path +
                             "' 6 1000 100 1700000000 '' \n2 'sym' 0 1000 100 1700000000 'dir' \n");

        const auto out = dir / "out";
        std::filesystem::create_directories(out);
        r = gnu_tar({"-xf", archive.string()}, out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(out / path), "data!\n");
        EXPECT_TRUE(std::filesystem::is_directory(out / "dir"));
        EXPECT_EQ(std::filesystem::read_symlink(out / "sym").string(), "dir");
        // Only ustar headers carry user and group names; v7 has just the numbers. The time is
        // 1700000000 in UTC, the zone gnu_tar sets.
        if (!v7) {
            r = gnu_tar({"-tvf", archive.string()});
            EXPECT_NE(r.out.find("-rw-r--r-- user/users        6 2023-11-14 22:13 " + split_path + "\n"),
                      std::string::npos)
                << r.out;
        }
    }
}

// Names at the edges of each dialect's fields: ustar's 100-byte name and
// 155-byte prefix, v7's 99 bytes, GNU's long-name entries past 100. The
// peers list exactly the names that were written, in full.
TEST(TarWriteUstarInterop, NamesAtTheFieldLimits)
{
    ASSERT_TRUE(testing_support::have_program("tar"));
    ASSERT_TRUE(testing_support::have_program("python3"));
    const std::string dir154 = std::string(154, 'p') + "/";  // a 154-byte prefix
    // The slash at the split is not stored, so 155 + 1 + 99 bytes fit. The three 60-byte parts fit
    // only when split at the second slash (prefix 121, name 60); the first would leave a 121-byte
    // name.
    const struct {
        int (*select)(archive_handle *);
        const char *label;
        std::vector<std::pair<std::string, bool>> names;  // name, written
    } cases[] = {
        {archive_write_set_format_ustar,
         "ustar",
         {{std::string(100, 'a'), true},
          {std::string(101, 'b'), false},
          {dir154 + std::string(100, 'c'), true},
          {dir154 + std::string(101, 'd'), false},
          {std::string(155, 'e') + "/" + std::string(99, 'f'), true},  // 255 bytes: the prefix just fits
          {std::string(156, 'e') + "/" + std::string(99, 'f'), false},
          {std::string(60, 'g') + "/" + std::string(60, 'h') + "/" + std::string(60, 'i'), true}}},
        {archive_write_set_format_v7tar, "v7", {{std::string(99, 'a'), true}, {std::string(100, 'b'), false}}},
        {archive_write_set_format_gnutar,
         "gnutar",
         {{std::string(100, 'a'), true}, {std::string(101, 'b'), true}, {dir154 + std::string(101, 'c'), true},
          {std::string(1000, 'd'), true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        tar_writer w(c.select);
        std::string expected_names;
        for (const auto &[name, written] : c.names) {
            archive_entry *e = file_entry(name, 2);
            // The same writer goes on after a refused name, so later members must still come out
            // whole.
            EXPECT_EQ(w.add(e, "x\n") == AR_OK, written) << name.size() << " bytes: " << w.error();
            archive_entry_free(e);
            if (written)
                expected_names += name + "\n";
        }
        scratch_dir dir;
        const auto archive = save(dir, "t.tar", w.close());
        const auto listed = gnu_tar({"-tf", archive.string()});
        EXPECT_EQ(listed.status, 0) << listed.err;
        // Comparing the whole list also shows that refused names left no member behind.
        EXPECT_EQ(listed.out, expected_names);
        const auto python = testing_support::run_program(
            {"python3", "-c", "import sys,tarfile\nfor m in tarfile.open(sys.argv[1]): print(m.name)", archive.string()});
        EXPECT_EQ(python.out, expected_names);
    }
}

}  // namespace
