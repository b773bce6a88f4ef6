// Manifests written by fennox checked against the tree by BSD mtree(8).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/harness.h"

namespace {

using testing_support::run_fennox;
using testing_support::run_program;
using testing_support::scratch_dir;
namespace fs = std::filesystem;

TEST(MtreeWritePeers, Mtree8AcceptsTheManifestsOfATree)
{
    ASSERT_TRUE(testing_support::have_program("mtree"));
    scratch_dir dir;
    dir.write("tree/a", "hello\n");
    dir.write("tree/with space", std::string(70000, 'x'));
    dir.write("tree/sub/deeper/b", "deep");
    dir.write("tree/sub/c#=", "");
    fs::create_hard_link(dir / "tree/a", dir / "tree/h");
    fs::create_symlink("a", dir / "tree/l");
    testing_support::run_options in_tree;
    in_tree.cwd = dir / "tree";
    // Times the Windows clock can hold exactly (100 ns steps).
    auto touched = run_program({"sh", "-c", "find . -depth -exec touch -h -d @1700000000.5 {} +"}, in_tree);
    ASSERT_EQ(touched.status, 0) << touched.err;
    const std::string spec = (dir / "spec").string();
    // Permissions are left out: Windows has none to record. mtree(8)
    // computes the checksum and the digests again.
    const char *digests = "mtree:!mode,mtree:md5,mtree:rmd160,mtree:sha1,mtree:sha256,mtree:sha384,mtree:sha512";
    for (const char *format : {"mtree", "mtree-classic"}) {
        for (const char *options : {"mtree:!mode", "mtree:!mode,mtree:indent", "mtree:!mode,mtree:use-set,mtree:cksum",
                                    digests}) {
            auto created = run_fennox({"-cf", spec, "--format", format, "--options", options, "."}, in_tree);
            ASSERT_EQ(created.status, 0) << created.err;
            auto verified = run_program({"mtree", "-f", spec, "-p", (dir / "tree").string()});
            EXPECT_EQ(verified.status, 0) << format << " " << options << "\n" << verified.out << verified.err
                                          << testing_support::read_file(spec);
        }
    }
    // The check is a real one: a changed file fails it.
    dir.write("tree/sub/deeper/b", "deeper");
    auto verified = run_program({"mtree", "-f", spec, "-p", (dir / "tree").string()});
    EXPECT_NE(verified.status, 0) << verified.out;
    EXPECT_NE(verified.out.find("sub/deeper/b"), std::string::npos) << verified.out;
}

}  // namespace
