// Manifests made by BSD mtree(8) read with the mtree reader, compared
// with the tree as Python sees it, and copied through fennox's @ operand.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "interop/tar_write_peers.h"
#include "support/harness.h"
#include "tessarolin/archive.h"

namespace {

using testing_support::run_program;
using testing_support::scratch_dir;
namespace fs = std::filesystem;

// Streaming a null char pointer is undefined behaviour, so null becomes the empty string, which is
// also what python_listing prints where there is no link target.
std::string text_of(const char *s) { return s != nullptr ? s : ""; }

// Lower-case hex, as Python's hexdigest() writes it: the byte 0xAF gives "a" from its high four
// bits and "f" from its low four. A null digest gives an empty string whatever `n` is, matching
// the empty md5 and sha that the script prints for anything but a regular file.
std::string hex(const unsigned char *d, size_t n)
{
    std::string out;
    for (size_t i = 0; d != nullptr && i < n; ++i)
        out += "0123456789abcdef"[d[i] >> 4], out += "0123456789abcdef"[d[i] & 15];
    return out;
}

// A small tree with the kinds of names and files mtree(8) describes.
void make_tree(const scratch_dir &dir)
{
    dir.write("tree/a", "hello\n");
    dir.write("tree/with space", std::string(70000, 'x'));
    dir.write("tree/sub/deeper/b", "deep");
    fs::create_hard_link(dir / "tree/a", dir / "tree/h");
    fs::create_symlink("a", dir / "tree/l");
    ASSERT_EQ(run_program({"mkfifo", (dir / "tree/p").string()}).status, 0);
    // Set last and explicitly, so the mode is exactly 0700 whatever the umask was when the
    // directory was made.
    fs::permissions(dir / "tree/sub", fs::perms(0700));
}

// "name type perm size mtime.ns link md5 sha256" per entry.
std::vector<std::string> our_listing(const fs::path &spec)
{
    std::vector<std::string> lines;
    archive_handle *h = archive_read_new();
    archive_read_support_format_all(h);
    EXPECT_EQ(archive_read_open_filename(h, spec.string().c_str(), 10240), AR_OK) << archive_error_string(h);
    archive_entry *e = nullptr;
    int r;
    // Any result but AR_OK ends the loop, a warning included, so the AR_EOF check below it is what
    // tells a complete listing from one cut short.
    while ((r = archive_read_next_header(h, &e)) == AR_OK) {
        std::ostringstream line;
        // std::oct stays in force until std::dec, so type and permissions come out like Python's
        // %o (a regular file with mode 0644 prints "100000 644") and the numbers after them in
        // decimal. The nanoseconds are not zero-padded on either side: 5 ns prints as ".5" in both
        // listings, which is fine for comparing text.
        line << archive_entry_pathname(e) << ' ' << std::oct << archive_entry_filetype(e) << ' '
             << archive_entry_perm(e) << std::dec << ' ' << archive_entry_size(e) << ' ' << archive_entry_mtime(e)
             << '.' << archive_entry_mtime_nsec(e) << ' ' << text_of(archive_entry_symlink(e)) << ' '
             << hex(archive_entry_digest(e, AE_DIGEST_MD5), 16) << ' '
             << hex(archive_entry_digest(e, AE_DIGEST_SHA256), 32);
        lines.push_back(line.str());
    }
    EXPECT_EQ(r, AR_EOF) << archive_error_string(h);
    // Every format is enabled on the handle, so this makes sure that the manifest was recognised
    // as mtree and not read as something else.
    EXPECT_STREQ(archive_format_name(h), "mtree");
    archive_read_free(h);
    return lines;
}

// The caller compares the listings as vectors, so the order counts: the root, then in each
// directory the sorted non-directories, then each subdirectory followed at once by its own
// contents. For make_tree that is ".", "a", "h", "l", "p", "with space", "sub", "sub/deeper",
// "sub/deeper/b".
std::vector<std::string> python_listing(const fs::path &tree)
{
    // lstat describes a symbolic link itself and not its target. Only regular files get a size and
    // digests; the rest print 0 and empty strings, and the FIFO is never opened, which could
    // block. normpath turns "./sub" into "sub".
    static const char script[] = R"(
import hashlib, os, stat, sys
root = sys.argv[1]
def line(rel):
    p = os.path.join(root, rel)
    st = os.lstat(p)
    kind = stat.S_IFMT(st.st_mode)
    size = st.st_size if stat.S_ISREG(kind) else 0
    link = os.readlink(p) if stat.S_ISLNK(kind) else ''
    md5 = sha = ''
    if stat.S_ISREG(kind):
        data = open(p, 'rb').read()
        md5, sha = hashlib.md5(data).hexdigest(), hashlib.sha256(data).hexdigest()
    print('%s %o %o %d %d.%d %s %s %s' % (rel, kind, stat.S_IMODE(st.st_mode), size,
          st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9, link, md5, sha))
line('.')
def walk(rel):
    names = sorted(os.listdir(os.path.join(root, rel)))
    dirs = [n for n in names if stat.S_ISDIR(os.lstat(os.path.join(root, rel, n)).st_mode)]
    for n in names:
        if n not in dirs:
            line(os.path.normpath(os.path.join(rel, n)))
    for n in dirs:
        line(os.path.normpath(os.path.join(rel, n)))
        walk(os.path.join(rel, n))
walk('.')
)";
    auto r = run_program({"python3", "-c", script, tree.string()});
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and need a void
    // function.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

TEST(MtreeReadPeers, ManifestFromMtree8MatchesTheTree)
{
    ASSERT_TRUE(testing_support::have_program("mtree"));
    scratch_dir dir;
    make_tree(dir);
    // The manifest also carries uid, gid and nlink, which the reader has to get past although
    // neither listing shows them.
    auto r = run_program({"mtree", "-c", "-p", (dir / "tree").string(), "-k",
                          "type,mode,size,link,time,uid,gid,nlink,md5digest,sha256digest"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto spec = tar_write_testing::save(dir, "spec", r.out);
    EXPECT_EQ(our_listing(spec), python_listing(dir / "tree"));
}

TEST(MtreeReadPeers, AtOperandCopiesTheFilesAManifestNames)
{
    ASSERT_TRUE(testing_support::have_program("mtree"));
    scratch_dir dir;
    dir.write("tree/a", "hello\n");
    dir.write("tree/big", std::string(200000, 'b'));
    dir.write("tree/sub/b", "in sub");
    // Mode 0600 differs from what a common umask such as 022 gives a new file (0644), so a mode
    // lost on the way through the archive shows up in the mtree check.
    fs::permissions(dir / "tree/a", fs::perms(0600));
    auto spec = run_program({"mtree", "-c", "-p", (dir / "tree").string(), "-k", "type,mode,size,sha256digest"});
    ASSERT_EQ(spec.status, 0) << spec.err;
    tar_write_testing::save(dir, "spec", spec.out);

    // The names in the manifest are relative to the tree, so fennox runs there to find the files;
    // the archive and the manifest lie outside it and are named through `dir`.
    testing_support::run_options in_tree;
    in_tree.cwd = dir / "tree";
    auto created = testing_support::run_fennox({"-cf", (dir / "out.tar").string(), "@" + (dir / "spec").string()},
                                               in_tree);
    ASSERT_EQ(created.status, 0) << created.err;
    fs::create_directory(dir / "out");
    auto extracted = tar_write_testing::gnu_tar({"-xf", (dir / "out.tar").string()}, dir / "out");
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    // mtree(8) checks the extracted tree against the manifest: types,
    // modes, sizes and SHA-256 digests.
    auto verified = run_program({"mtree", "-f", (dir / "spec").string(), "-p", (dir / "out").string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    auto listed = testing_support::run_fennox({"-tf", (dir / "spec").string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Files come before subdirectories, as in the manifest, and directories are listed without a
    // trailing slash.
    EXPECT_EQ(listed.out, ".\na\nbig\nsub\nsub/b\n");
}

}  // namespace
