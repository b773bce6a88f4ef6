#include <gtest/gtest.h>

#include <string>

#include "core/entry.h"
#include "formats/tar_write_support.h"
#include "interop/tar_write_peers.h"

using namespace tar_write_testing;
using testing_support::read_file;
using testing_support::scratch_dir;

namespace {

const std::string split_path = std::string(120, 'd') + "/" + std::string(79, 'f');  // 200 bytes

TEST(TarWriteUstarInterop, PeersReadSplitNamesAndOldHeaders)
{
    ASSERT_TRUE(testing_support::have_program("tar"));
    ASSERT_TRUE(testing_support::have_program("python3"));
    for (auto select : {archive_write_set_format_ustar, archive_write_set_format_v7tar}) {
        const bool v7 = select == archive_write_set_format_v7tar;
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
        EXPECT_EQ(r.out, "5 'dir' 0 1000 100 1700000000 '' \n" + regular + " '" + path +
                             "' 6 1000 100 1700000000 '' \n2 'sym' 0 1000 100 1700000000 'dir' \n");

        const auto out = dir / "out";
        std::filesystem::create_directories(out);
        r = gnu_tar({"-xf", archive.string()}, out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(out / path), "data!\n");
        EXPECT_TRUE(std::filesystem::is_directory(out / "dir"));
        EXPECT_EQ(std::filesystem::read_symlink(out / "sym").string(), "dir");
        if (!v7) {
            r = gnu_tar({"-tvf", archive.string()});
            EXPECT_NE(r.out.find("-rw-r--r-- user/users        6 2023-11-14 22:13 " + split_path + "\n"),
                      std::string::npos)
                << r.out;
        }
    }
}

}  // namespace
