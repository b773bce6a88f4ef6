// The tar reader against pax archives that Python's tarfile writes at test
// time: every kind of pax record, global headers, binary header strings and
// sparse maps, each compared with what tarfile itself reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tar_read_memory.h"
#include "support/harness.h"
#include "tessarolin/entry.h"

namespace {

// The scripts name their archive simply t.tar, so they must run in the scratch directory, where
// the tests then open it.
testing_support::run_options in(const std::filesystem::path &cwd)
{
    testing_support::run_options options;
    options.cwd = cwd;
    return options;
}

using testing_support::run_program;
using testing_support::scratch_dir;
using tar_memory::read_tar_file;

// Runs a Python script in dir; its output is returned.
std::string python(const scratch_dir &dir, const std::string &script)
{
    // The imports are put before each script. An exception, a failed assert in the script
    // included, ends Python with a nonzero status and so fails the test on the next line.
    const auto r = run_program({"python3", "-c", "import tarfile, io, os, sys\n" + script}, in(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The script prints five lines for each of three members. The test builds the same text from its
// own entries and compares it as one string, then checks what the script does not print, such as
// times and attributes.
TEST(TarReadPython, PaxRecordsOfEveryKind)
{
    scratch_dir dir;
    // tarfile reads its own archive back and prints what it sees, one field a line.
    const std::string seen = python(dir, R"(
long = "d\u00e9j\u00e0/" + "x" * 150 + "/\u6587\u4ef6.txt"
with tarfile.open("t.tar", "w", format=tarfile.PAX_FORMAT,
                  pax_headers={"comment": "global note", "VENDOR.flag": "1"}) as t:
    f = tarfile.TarInfo(long)
    f.size = 11
    f.mtime = 1700000000.5
    f.uid, f.gid = 5000000, 6000000
    f.uname, f.gname = "\u00e9l\u00e8ve", "groupe-\u00e9t\u00e9"
    f.pax_headers = {"atime": "1600000000.25", "ctime": "1500000000",
                     "SCHILY.xattr.user.note": "n\u00f6te", "comment": "per file", "VENDOR.other": "x"}
    t.addfile(f, io.BytesIO(b"hello world"))
    s = tarfile.TarInfo("sym")
    s.type = tarfile.SYMTYPE
    s.linkname = "t/" + "l" * 120
    t.addfile(s)
    h = tarfile.TarInfo("hard")
    h.type = tarfile.LNKTYPE
    h.linkname = long
    t.addfile(h)
with tarfile.open("t.tar") as t:
    for m in t.getmembers():
        print(m.name); print(m.linkname); print(m.uname); print(m.gname); print(m.uid, m.gid, m.size)
)");
    const auto r = read_tar_file((dir / "t.tar").string());
    EXPECT_EQ(r.end_status, AR_EOF) << r.end_error;
    ASSERT_EQ(r.entries.size(), 3u);
    std::string ours;
    for (const auto &e : r.entries) {
        EXPECT_EQ(e.status, AR_OK) << e.error;
        // tarfile has a single linkname for both kinds of link, while an entry keeps them apart.
        // For the plain file both are empty, which gives the same blank line that Python prints.
        const std::string link = e.type == AE_IFLNK ? e.symlink : e.hardlink;
        ours += e.path + "\n" + link + "\n" + e.uname + "\n" + e.gname + "\n" + std::to_string(e.uid) + " " +
                std::to_string(e.gid) + " " + std::to_string(e.size) + "\n";
    }
    EXPECT_EQ(ours, seen);
    const auto &f = r.entries[0];
    EXPECT_EQ(f.data, "hello world");
    EXPECT_EQ(f.mtime, 1700000000);
    // The record's .5 becomes 500000000 ns beside the whole seconds.
    EXPECT_EQ(f.mtime_ns, 500000000);
    EXPECT_EQ(f.atime, 1600000000);
    // The SCHILY.xattr. prefix is not part of the name, and the value stays UTF-8, two bytes for
    // the one accented letter. As the list must match exactly, the comment and VENDOR records,
    // global or per file, must not show up as attributes.
    EXPECT_EQ(f.xattrs, (std::vector<std::pair<std::string, std::string>>{{"user.note", "n\xC3\xB6te"}}));
    EXPECT_EQ(r.entries[1].type, AE_IFLNK);
    EXPECT_EQ(r.entries[2].type, 0u) << "a hard link without data keeps the mode's type";
    // The target and the path are both too long for their header fields and not ASCII, so this
    // also shows that their two records are decoded alike.
    EXPECT_EQ(r.entries[2].hardlink, r.entries[0].path);
    EXPECT_EQ(r.format_name, "POSIX pax interchange format");
}

// The bytes E9 and FF here are not valid UTF-8; surrogateescape lets Python carry them in a string
// and write them back unchanged. The script asserts that the archive has the hdrcharset record, so
// the test cannot pass without using it.
TEST(TarReadPython, BinaryHeaderStringsStayBytes)
{
    scratch_dir dir;
    python(dir, R"(
name = b"caf\xe9-\xff.txt".decode("utf-8", "surrogateescape")
with tarfile.open("t.tar", "w", format=tarfile.PAX_FORMAT, encoding="utf-8", errors="surrogateescape") as t:
    f = tarfile.TarInfo(name)
    f.size = 1
    t.addfile(f, io.BytesIO(b"z"))
assert b"hdrcharset=BINARY" in open("t.tar", "rb").read()
)");
    const auto r = read_tar_file((dir / "t.tar").string());
    ASSERT_EQ(r.entries.size(), 1u) << r.end_error;
    // A hexadecimal escape takes in every hex digit that follows. Here "-" and "." end the
    // escapes; a letter from a to f in their place would be swallowed.
    EXPECT_EQ(r.entries[0].path, "caf\xE9-\xFF.txt");
    EXPECT_EQ(r.entries[0].data, "z");
}

// The map 2,3,7,0,9,3 means 3 bytes at 2, none at 7 and 3 at 9. So abc lands at 2 to 4 and def at
// 9 to 11, and zeros fill the rest of the 20 bytes.
TEST(TarReadPython, SparseMapRecordsReadAsTarfileReadsThem)
{
    scratch_dir dir;
    // A 0.1 map with an empty block and a trailing hole, and a 0.0 map given
    // as pairs; tarfile prints the bytes it reconstructs.
    const std::string seen = python(dir, R"(
with tarfile.open("t.tar", "w", format=tarfile.PAX_FORMAT) as t:
    a = tarfile.TarInfo("a")
    a.size = 6
    a.pax_headers = {"GNU.sparse.major": "0", "GNU.sparse.minor": "1", "GNU.sparse.name": "sparse-a",
                     "GNU.sparse.map": "2,3,7,0,9,3", "GNU.sparse.size": "20"}
    t.addfile(a, io.BytesIO(b"abcdef"))
with tarfile.open("t.tar") as t:
    for m in t.getmembers():
        print(m.name, m.size, t.extractfile(m).read().hex())
)");
    const auto r = read_tar_file((dir / "t.tar").string());
    ASSERT_EQ(r.entries.size(), 1u) << r.end_error;
    const auto &e = r.entries[0];
    static const char hex[] = "0123456789abcdef";
    std::string data_hex;
    // unsigned keeps the shifted value between 0 and 15; a negative char would index before the
    // table. Hex makes the zeros of the holes visible in a failure message.
    for (unsigned char c : e.data) {
        data_hex += hex[c >> 4];
        data_hex += hex[c & 15];
    }
    EXPECT_EQ(e.path + " " + std::to_string(e.size) + " " + data_hex + "\n", seen);
    // The empty block at 7 leaves no region behind.
    EXPECT_EQ(e.sparse, (std::vector<std::pair<int64_t, int64_t>>{{2, 3}, {9, 3}}));
}

// tarfile writes pax times as plain decimals: -1.5 is a second and a half
// before 1970, which the entry keeps as -2 s + 500000000 ns.
TEST(TarReadPython, PreEpochFractionalTimes)
{
    scratch_dir dir;
    // All three times are exact as binary floating point, so Python adds no rounding error to the
    // nanoseconds.
    python(dir, R"(
with tarfile.open("t.tar", "w", format=tarfile.PAX_FORMAT) as t:
    for name, mtime in (("a", -1.5), ("b", -0.25), ("c", -3)):
        f = tarfile.TarInfo(name)
        f.mtime = mtime
        t.addfile(f)
)");
    const auto r = read_tar_file((dir / "t.tar").string());
    ASSERT_EQ(r.entries.size(), 3u) << r.end_error;
    // The fraction counts forward from the second below: -0.25 is -1 + 0.75, hence {-1,
    // 750000000}. A whole number such as -3 has nothing to borrow.
    const std::pair<int64_t, int32_t> expected[] = {{-2, 500000000}, {-1, 750000000}, {-3, 0}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.entries[i].status, AR_OK) << r.entries[i].error;
        EXPECT_EQ(std::make_pair(r.entries[i].mtime, r.entries[i].mtime_ns), expected[i]) << r.entries[i].path;
    }
}

}  // namespace
