// A tree walked by the disk reader, written as pax through the write
// handle and extracted by GNU tar, comes back the same: names, kinds, link
// targets and contents, sparse files included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "tessarolin/archive.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::scratch_dir;

namespace {

// Every path below `root` with its kind and its contents or link target.
std::vector<std::string> snapshot(const fs::path &root)
{
    std::vector<std::string> out;
    // By default the iterator does not enter symlinked directories, so dirlink adds one line and
    // not a second copy of sub.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string line = it->path().lexically_relative(root).string();
        // This test must come first: is_directory follows links and would record dirlink as a real
        // directory.
        if (it->is_symlink())
            line += " -> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            line += "/";
        else
            line += " = " + read_file(it->path());
        out.push_back(line);
    }
    // Directory iteration has no fixed order, so two equal trees could otherwise give different
    // lists.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(disk_read_interop, gnu_tar_extracts_what_the_walk_found)
{
    ASSERT_TRUE(testing_support::have_program("tar"));
    scratch_dir dir;
    dir.write("tree/a.txt", "alpha\n");
    dir.write("tree/empty", "");
    dir.write("tree/sub/deeper/b", std::string(200000, 'b'));
    fs::create_symlink("a.txt", dir / "tree/link");
    fs::create_directory_symlink("sub", dir / "tree/dirlink");
    {
        // The block closes the stream, and so writes out its data, before the file is resized.
        std::ofstream sparse(dir / "tree/sparse", std::ios::binary);
        // Leaves a 1 MiB gap before six bytes of data; the resize to 3 MiB then adds a gap at the
        // end.
        sparse.seekp(1 << 20);
        sparse << "middle";
    }
    fs::resize_file(dir / "tree/sparse", 3 << 20);

    fs::path archive = dir / "out.tar";
    archive_handle *w = archive_write_new();
    ASSERT_EQ(archive_write_set_format_pax(w), AR_OK);
    ASSERT_EQ(archive_write_open_filename(w, archive.c_str()), AR_OK) << archive_error_string(w);
    archive_handle *d = archive_read_disk_create();
    ASSERT_EQ(archive_read_disk_open(d, (dir / "tree").c_str()), AR_OK);
    // Cutting this prefix turns the scratch path of a.txt into "tree/a.txt", so extraction creates
    // x/tree.
    std::string base = dir.path().string() + "/";
    archive_entry *e;
    int r;
    bool sparse_seen = false;
    while ((r = archive_read_next_header(d, &e)) == AR_OK) {
        // The request concerns the current entry, so it is made before the next header is read.
        if (archive_read_disk_can_descend(d))
            archive_read_disk_descend(d);
        std::string name = archive_entry_pathname(e);
        archive_entry_copy_pathname(e, name.substr(base.size()).c_str());
        // Holes read as zeros, so the final comparison could not tell whether the walk had noticed
        // them. This check can.
        if (name.size() >= 6 && name.substr(name.size() - 6) == "sparse")
            sparse_seen = archive_entry_sparse_count(e) > 0;
        ASSERT_EQ(archive_write_header(w, e), AR_OK) << archive_error_string(w);
        const void *buffer;
        size_t size;
        int64_t offset;
        // As the writing driver copies: holes before a block as zeros, then the block.
        int64_t written = 0;
        // A gap of 150000 bytes goes out as pieces of 65536, 65536 and 18928.
        const std::string zeros(65536, '\0');
        while ((r = archive_read_data_block(d, &buffer, &size, &offset)) == AR_OK) {
            while (written < offset) {
                size_t piece = static_cast<size_t>(std::min<int64_t>(offset - written, 65536));
                ASSERT_EQ(archive_write_data(w, zeros.data(), piece), static_cast<ar_ssize_t>(piece));
                written += static_cast<int64_t>(piece);
            }
            ASSERT_EQ(archive_write_data(w, buffer, size), static_cast<ar_ssize_t>(size)) << archive_error_string(w);
            written += static_cast<int64_t>(size);
        }
        // The inner loop also ends on an error, so the code is checked before the outer loop
        // overwrites r.
        ASSERT_EQ(r, AR_EOF) << archive_error_string(d);
        ASSERT_EQ(archive_write_finish_entry(w), AR_OK) << archive_error_string(w);
    }
    EXPECT_EQ(r, AR_EOF) << archive_error_string(d);
    EXPECT_TRUE(sparse_seen);
    archive_read_free(d);
    // The archive has to be complete before tar reads it, and errors from the last writes can
    // appear here.
    ASSERT_EQ(archive_write_close(w), AR_OK) << archive_error_string(w);
    archive_write_free(w);

    // tar's -C needs a directory that already exists.
    fs::create_directory(dir / "x");
    auto result = testing_support::run_program({"tar", "-xf", archive.string(), "-C", (dir / "x").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    // Paths are taken relative to each root, so the two lists can be compared directly.
    EXPECT_EQ(snapshot(dir / "x/tree"), snapshot(dir / "tree"));
}
