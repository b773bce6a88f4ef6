// Trees archived by fennox -c, read back by GNU tar and by fennox -x.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/write_modes_support.h"

namespace {

using testing_support::have_program;
using testing_support::run_program;
using testing_support::scratch_dir;
using namespace write_modes_testing;
namespace fs = std::filesystem;

struct tree_format {
    const char *name;  // for --format, none for the default
    bool long_names;   // stores names past the ustar limits
};

constexpr tree_format formats[] = {
    {nullptr, true}, {"pax", true}, {"gnutar", true}, {"ustar", false}, {"v7", false},
};

struct tree_filter {
    const char *create;   // fennox's option word
    const char *extract;  // GNU tar's
};

constexpr tree_filter filters[] = {{"-cf", "-xf"}, {"-czf", "-xzf"}, {"-cZf", "-xZf"}};

const std::string long_dir = std::string(120, 'L');
const std::string long_file = long_dir + "/" + std::string(200, 'n');

// Files, an empty file, deep directories, symbolic links, three names of one
// file, a non-ASCII name, a read-only file, sparse files (a hole at the end,
// at the start, and nothing but a hole) and, where the format can store
// them, overlong names.
void build_tree(const scratch_dir &dir, const fs::path &root, bool long_names)
{
    auto put = [&](const std::string &name, const std::string &content) {
        dir.write(fs::relative(root / name, dir.path()).string(), content);
    };
    put("file.txt", "some text\n");
    put("empty", "");
    put("deep/a/b/c/d/e/f/leaf", "leaf\n");
    put("na\xc3\xafve-\xe6\x97\xa5\xe6\x9c\xac.txt", "utf-8\n");
    put("readonly", "do not touch\n");
    fs::permissions(root / "readonly", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    put("hard1", std::string(3000, 'h'));
    fs::create_hard_link(root / "hard1", root / "hard2");
    fs::create_hard_link(root / "hard1", root / "deep/hard3");
    fs::create_symlink("file.txt", root / "to_file");
    fs::create_symlink("deep/a", root / "to_dir");
    fs::create_symlink("nowhere", root / "dangling");
    testing_support::make_sparse_file(root / "sparse", 3 << 20, {1 << 20});
    testing_support::make_sparse_file(root / "hole_first", (2 << 20) + 4096, {2 << 20});
    testing_support::make_sparse_file(root / "all_hole", 2 << 20, {});
    if (long_names)
        put(long_file, "long\n");
    // Fixed times, so that restored times can be compared exactly.
    const auto fixed_time =
        fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
    for (const auto &item : fs::recursive_directory_iterator(root))
        if (!item.is_symlink())
            fs::last_write_time(item.path(), fixed_time);
}

std::vector<std::string> relative_names(const fs::path &root)
{
    std::vector<std::string> names;
    for (const auto &item : fs::recursive_directory_iterator(root))
        names.push_back(fs::relative(item.path(), root).string());
    std::sort(names.begin(), names.end());
    return names;
}

// What a restored tree must share with the original beyond its contents.
// GNU tar sets a directory's time as soon as an entry outside it comes, so
// with our walk order (a directory's whole listing first) only its file
// times can be compared.
void expect_same_tree(const fs::path &original, const fs::path &restored, const std::string &label,
                      bool directory_times)
{
    auto diff = run_program({"diff", "-r", "--no-dereference", original.string(), restored.string()});
    EXPECT_EQ(diff.status, 0) << label << "\n" << diff.out << diff.err;
    EXPECT_EQ(relative_names(restored), relative_names(original)) << label;

    struct stat h1, h2, h3;
    ASSERT_EQ(lstat((restored / "hard1").c_str(), &h1), 0) << label;
    ASSERT_EQ(lstat((restored / "hard2").c_str(), &h2), 0) << label;
    ASSERT_EQ(lstat((restored / "deep/hard3").c_str(), &h3), 0) << label;
    EXPECT_EQ(h1.st_nlink, 3u) << label;
    EXPECT_EQ(h1.st_ino, h2.st_ino) << label;
    EXPECT_EQ(h1.st_ino, h3.st_ino) << label;

    for (const char *link : {"to_file", "to_dir", "dangling"})
        EXPECT_EQ(fs::read_symlink(restored / link), fs::read_symlink(original / link)) << label << " " << link;
    EXPECT_EQ(fs::file_size(restored / "sparse"), 3u << 20) << label;
    EXPECT_EQ(fs::status(restored / "readonly").permissions() & fs::perms::owner_write, fs::perms::none) << label;

    for (const auto &name : relative_names(original)) {
        if (fs::is_symlink(original / name) || (!directory_times && fs::is_directory(original / name)))
            continue;
        struct stat a, b;
        ASSERT_EQ(lstat((original / name).c_str(), &a), 0);
        ASSERT_EQ(lstat((restored / name).c_str(), &b), 0) << label << " " << name;
        EXPECT_EQ(b.st_mtime, a.st_mtime) << label << " " << name;
    }
}

TEST(CreateTreeInterop, GnuTarAndFennoxRestoreTheTree)
{
    ASSERT_TRUE(have_program("tar"));
    ASSERT_TRUE(have_program("diff"));
    for (const auto &format : formats) {
        for (const auto &filter : filters) {
            const std::string label = std::string(format.name ? format.name : "default") + " " + filter.create;
            scratch_dir dir;
            build_tree(dir, dir / "src", format.long_names);
            std::vector<std::string> args = {filter.create, "out.tar"};
            if (format.name != nullptr)
                args.insert(args.end(), {"--format", format.name});
            args.push_back("src");
            auto r = fennox_in(dir.path(), args);
            ASSERT_EQ(r.status, 0) << label << "\n" << r.err;

            fs::create_directory(dir / "by_tar");
            auto x = tar_in(dir / "by_tar", {filter.extract, (dir / "out.tar").string()});
            ASSERT_EQ(x.status, 0) << label << "\n" << x.err;
            expect_same_tree(dir / "src", dir / "by_tar/src", label + " by GNU tar", false);

            fs::create_directory(dir / "by_fennox");
            x = fennox_in(dir / "by_fennox", {"-xf", (dir / "out.tar").string()});
            ASSERT_EQ(x.status, 0) << label << "\n" << x.err;
            expect_same_tree(dir / "src", dir / "by_fennox/src", label + " by fennox", true);
        }
    }
}

}  // namespace
