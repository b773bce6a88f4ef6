// The ISO 9660 reader: images made by xorriso from a tree made here, images
// of another project's test suite, and small images built byte by byte for
// the damaged cases.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/tar_read_memory.h"
#include "tessarolin/archive.h"

namespace {

namespace fs = std::filesystem;
using tar_memory::listed_entry;
using tar_memory::outcome;
using testing_support::fixture_path;
using testing_support::have_program;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::scratch_dir;

// The block sizes 777 and 100 used by some tests do not divide the 2048-byte sector, so a result
// must not depend on records or data lining up with the pieces read.
outcome read_iso(const std::string &bytes, const std::string &options = "", size_t block = 10240)
{
    return tar_memory::read_archive(archive_read_support_format_iso9660, bytes, options, block);
}

// The pointer refers into `out`, which must outlive it. A path that is not listed gives nullptr.
const listed_entry *find(const outcome &out, const std::string &path)
{
    for (const listed_entry &e : out.entries) {
        if (e.path == path)
            return &e;
    }
    return nullptr;
}

// Sorting frees the comparisons from the order in which the reader returns entries. It goes by
// bytes, so "Sub Dir" comes before "a_rather_long...".
std::vector<std::string> paths(const outcome &out)
{
    std::vector<std::string> p;
    for (const listed_entry &e : out.entries)
        p.push_back(e.path);
    std::sort(p.begin(), p.end());
    return p;
}

// ---- images made by xorriso -------------------------------------------------

constexpr int64_t source_mtime = 1700000000;

// A tree with every kind of entry Rock Ridge carries, with fixed times.
void make_tree(const fs::path &root)
{
    fs::create_directories(root / "Sub Dir" / "deeper");
    std::string big;
    // The lines add up to 232890 bytes, enough for eight zisofs blocks of 32 KiB.
    for (int i = 0; i < 9000; ++i)
        big += "line " + std::to_string(i) + " of the big file\n";
    std::ofstream(root / "big.txt") << big;
    std::ofstream(root / "Sub Dir" / "Mixed Case Name.text") << "mixed\n";
    std::ofstream(root / "Sub Dir" / "deeper" / "leaf") << "leaf\n";
    std::ofstream(root / "empty");
    std::ofstream(root / "a_rather_long_file_name_that_needs_rock_ridge_or_joliet.data") << "long\n";
    fs::create_symlink("Sub Dir/deeper/leaf", root / "link");
    // Long names and link targets continue in continuation areas.
    std::string target = "component";
    // The finished target is 719 bytes long. A directory record holds its length in one byte, so
    // it can never fit within a single record.
    for (int i = 0; i < 60; ++i)
        target += "/component" + std::to_string(i);
    fs::create_symlink(target, root / "longlink");
    std::ofstream(root / (std::string(200, 'n') + ".txt")) << "long name\n";
    fs::create_hard_link(root / "big.txt", root / "hard");
    fs::permissions(root / "Sub Dir" / "deeper" / "leaf", fs::perms(0754));
    // Times are set only after the tree is complete, because creating an entry changes the mtime
    // of its directory. With -h touch changes a symlink itself and not its target.
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        const std::string p = e.path().string();
        run_program({"touch", "-h", "-d", "@" + std::to_string(source_mtime), p});
    }
    // The recursive iterator does not visit the root, so it needs a touch of its own.
    run_program({"touch", "-d", "@" + std::to_string(source_mtime), root.string()});
}

// The arguments must make xorriso write to image.iso in `dir`, since that is the path read back
// here. A failed run is reported but does not stop the calling test.
std::string make_image(const scratch_dir &dir, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"xorriso"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir / "image.iso");
}

struct peer_entry {
    std::string mode;  // "drwxr-xr-x"
    int64_t size = 0;
    // Stays empty for anything but a symlink, which lets it be compared directly with the symlink
    // field of our entries.
    std::string target;
};

// What xorriso lists of an image's Rock Ridge tree, by our path names.
std::map<std::string, peer_entry> xorriso_listing(const fs::path &image)
{
    // "stdio:" makes xorriso take any path as an image file (it refuses a
    // checkout below /dev, such as /dev/shm, as a drive otherwise).
    const auto r = run_program({"xorriso", "-indev", "stdio:" + image.string(), "-find", "/", "-exec", "lsdl"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, peer_entry> listing;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos)
            end = r.out.size();
        const std::string line = r.out.substr(at, end - at);
        at = end + 1;
        // Listed paths stand in quotes after a space, so a line without that pair is no entry and
        // is skipped.
        const size_t quote = line.find(" '");
        if (quote == std::string::npos)
            continue;
        peer_entry e;
        e.mode = line.substr(0, 10);
        char user[32], group[32], size[32];
        // Reads on after the ten mode characters: the link count is dropped, then user, group and
        // size are taken. The width 31 leaves room for the NUL in each 32-byte buffer.
        if (std::sscanf(line.c_str() + 10, "%*s %31s %31s %31s", user, group, size) != 3)
            continue;
        e.size = std::strtoll(size, nullptr, 10);
        // The path ends at the next quote, which is enough as long as no name in the images
        // contains one.
        const size_t close = line.find('\'', quote + 2);
        std::string path = line.substr(quote + 2, close - quote - 2);
        const size_t arrow = line.find(" -> '", close);
        // The arrow and its opening quote take 5 characters, and the closing quote at the end of
        // the line one more, hence the 6 taken off the length.
        if (arrow != std::string::npos)
            e.target = line.substr(arrow + 5, line.size() - arrow - 6);
        // Turns xorriso's absolute paths into the reader's relative ones: "/" becomes "." and
        // "/link" becomes "link".
        listing[path == "/" ? "." : path.substr(1)] = e;
    }
    return listing;
}

// Our listing agrees with xorriso's on names, modes, link targets and the
// sizes of files that carry data.
void expect_same_as_xorriso(const fs::path &image, const outcome &out)
{
    const std::map<std::string, peer_entry> peer = xorriso_listing(image);
    // The loop below only looks up our entries in xorriso's list. Comparing the counts as well
    // catches an entry that the reader dropped.
    EXPECT_EQ(peer.size(), out.entries.size());
    for (const listed_entry &e : out.entries) {
        SCOPED_TRACE(e.path);
        auto it = peer.find(e.path);
        ASSERT_NE(it, peer.end());
        EXPECT_EQ(e.strmode.substr(0, 10), it->second.mode);
        EXPECT_EQ(e.symlink, it->second.target);
        // A later name of a hard-linked file has no size set by the reader, while xorriso shows
        // the file's size for it, so only the name with the data is compared.
        if (e.type == AE_IFREG && e.hardlink.empty()) {
            EXPECT_EQ(e.size, it->second.size);
        }
    }
}

TEST(Iso9660Read, RockRidgeImageMatchesTheSourceTree)
{
    ASSERT_TRUE(have_program("xorriso"));
    scratch_dir dir;
    make_tree(dir / "src");
    const std::string image = make_image(
        dir, {"-as", "mkisofs", "-R", "-J", "-o", (dir / "image.iso").string(), (dir / "src").string()});
    // Both passes must give the same result, whether the input comes in multiples of the sector
    // size or in pieces that cut sectors apart.
    for (size_t block : {size_t{10240}, size_t{777}}) {
        const outcome out = read_iso(image, "", block);
        ASSERT_EQ(out.end_status, AR_EOF) << out.end_error;
        EXPECT_EQ(out.format, 0x40001);
        EXPECT_EQ(out.format_name, "ISO9660 with Rockridge extensions");
        EXPECT_EQ(paths(out), (std::vector<std::string>{".", "Sub Dir", "Sub Dir/Mixed Case Name.text",
                                                         "Sub Dir/deeper", "Sub Dir/deeper/leaf",
                                                         "a_rather_long_file_name_that_needs_rock_ridge_or_joliet.data",
                                                         "big.txt", "empty", "hard", "link", "longlink",
                                                         std::string(200, 'n') + ".txt"}));
        for (const listed_entry &e : out.entries) {
            SCOPED_TRACE(e.path);
            EXPECT_EQ(e.mtime, source_mtime);
            const fs::path source = dir / "src" / e.path;
            // lstat keeps a symlink from being followed, so the type and mode bits compared are
            // those of the link itself.
            struct stat st {};
            ASSERT_EQ(lstat(source.c_str(), &st), 0);
            EXPECT_EQ(e.type | e.perm, st.st_mode);
            if (S_ISREG(st.st_mode) && e.hardlink.empty()) {
                EXPECT_EQ(e.data, read_file(source));
            }
        }
        EXPECT_EQ(find(out, "link")->symlink, "Sub Dir/deeper/leaf");
        EXPECT_EQ(find(out, "longlink")->symlink, fs::read_symlink(dir / "src" / "longlink").string());
        expect_same_as_xorriso(dir / "image.iso", out);
        // The two names of one file: one carries the data, the other links to it.
        const listed_entry *big = find(out, "big.txt");
        const listed_entry *hard = find(out, "hard");
        ASSERT_TRUE(big != nullptr && hard != nullptr);
        // Which of the two names comes first is left open: the one without a hardlink field is
        // taken as the carrier of the data.
        const listed_entry *linked = big->hardlink.empty() ? hard : big;
        const listed_entry *first = big->hardlink.empty() ? big : hard;
        EXPECT_EQ(linked->hardlink, first->path);
        EXPECT_EQ(first->size, static_cast<int64_t>(fs::file_size(dir / "src" / "big.txt")));
        EXPECT_FALSE(linked->size_is_set);
    }
}

TEST(Iso9660Read, TreeChoiceFollowsTheOptions)
{
    ASSERT_TRUE(have_program("xorriso"));
    scratch_dir dir;
    make_tree(dir / "src");
    // Added after make_tree has fixed the times, so this file's mtime is not predictable and only
    // its name and data are checked. The euro sign lies outside Latin-1, so a conversion that
    // keeps just one byte per character would fail.
    std::ofstream(dir / "src" / "Ünïcødé €.txt") << "utf\n";
    const std::string image = make_image(
        dir, {"-as", "mkisofs", "-R", "-J", "-o", (dir / "image.iso").string(), (dir / "src").string()});
    // Without Rock Ridge the Joliet names (mixed case, long) come back, with
    // the default modes.
    const outcome joliet = read_iso(image, "iso9660:!rockridge");
    ASSERT_EQ(joliet.end_status, AR_EOF) << joliet.end_error;
    EXPECT_EQ(joliet.format, 0x40000);
    const listed_entry *mixed = find(joliet, "Sub Dir/Mixed Case Name.text");
    ASSERT_NE(mixed, nullptr);
    EXPECT_EQ(mixed->data, "mixed\n");
    // Without Rock Ridge there are no stored permissions, and a file comes back as a regular file
    // that only its owner can read.
    EXPECT_EQ(mixed->type | mixed->perm, 0100400u);
    EXPECT_NE(find(joliet, "a_rather_long_file_name_that_needs_rock_ridge_or_joliet.data"), nullptr);
    ASSERT_NE(find(joliet, "Ünïcødé €.txt"), nullptr);
    EXPECT_EQ(find(joliet, "Ünïcødé €.txt")->data, "utf\n");
    // With neither, the primary names without their ";1" and trailing ".".
    const outcome plain = read_iso(image, "iso9660:!rockridge,iso9660:joliet=off");
    ASSERT_EQ(plain.end_status, AR_EOF) << plain.end_error;
    for (const listed_entry &e : plain.entries) {
        // The root's own name is a dot and would fail the check for trailing dots.
        if (e.path == ".")
            continue;
        EXPECT_EQ(e.path.find(';'), std::string::npos) << e.path;
        EXPECT_NE(e.path.back(), '.') << e.path;
    }
    EXPECT_NE(find(plain, "EMPTY"), nullptr);
    const listed_entry *big = find(plain, "BIG.TXT");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->data, read_file(dir / "src" / "big.txt"));
}

// The files are stored compressed, and the reader must hand back the original bytes without being
// asked to.
TEST(Iso9660Read, ZisofsFilesAreInflated)
{
    ASSERT_TRUE(have_program("xorriso"));
    scratch_dir dir;
    make_tree(dir / "src");
    // Zeros compress to blocks of a few bytes; the big file spans several 32 KiB blocks.
    std::ofstream(dir / "src" / "zeros", std::ios::binary) << std::string(100000, '\0');
    make_image(dir, {"-outdev", (dir / "image.iso").string(), "-map", (dir / "src").string(), "/",
                     "-set_filter_r", "--zisofs", "/", "--", "-commit"});
    const std::string image = read_file(dir / "image.iso");
    for (size_t block : {size_t{10240}, size_t{100}}) {
        const outcome out = read_iso(image, "", block);
        ASSERT_EQ(out.end_status, AR_EOF) << out.end_error;
        for (const char *name : {"big.txt", "zeros", "Sub Dir/deeper/leaf"}) {
            const listed_entry *e = find(out, name);
            ASSERT_NE(e, nullptr) << name;
            const std::string expected = read_file(dir / "src" / name);
            // The size must be that of the inflated file, not of the compressed data on the image.
            EXPECT_EQ(e->size, static_cast<int64_t>(expected.size())) << name;
            EXPECT_EQ(e->data, expected) << name;
        }
    }
}

// Goes through the whole program rather than the library, so that names, contents, symlinks and
// hard links are checked as they end up on disk.
TEST(Iso9660Read, FennoxExtractsAnImage)
{
    ASSERT_TRUE(have_program("xorriso"));
    scratch_dir dir;
    make_tree(dir / "src");
    make_image(dir, {"-as", "mkisofs", "-R", "-o", (dir / "image.iso").string(), (dir / "src").string()});
    fs::create_directory(dir / "out");
    const auto r = testing_support::run_fennox({"-xf", (dir / "image.iso").string(), "-C", (dir / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "out" / "Sub Dir" / "deeper" / "leaf"), "leaf\n");
    EXPECT_EQ(read_file(dir / "out" / "big.txt"), read_file(dir / "src" / "big.txt"));
    EXPECT_EQ(fs::read_symlink(dir / "out" / "link"), "Sub Dir/deeper/leaf");
    // True only if both paths are the same file on disk; two copies with equal contents would
    // fail.
    EXPECT_TRUE(fs::equivalent(dir / "out" / "big.txt", dir / "out" / "hard"));
}

// ---- images of another project -------------------------------------------------

TEST(Iso9660Read, RelocatedDirectoriesComeBackInTheirPlace)
{
    const outcome out = read_iso(read_file(fixture_path("iso9660/deep-directory.iso")));
    ASSERT_EQ(out.end_status, AR_EOF) << out.end_error;
    ASSERT_TRUE(have_program("xorriso"));
    expect_same_as_xorriso(fixture_path("iso9660/deep-directory.iso"), out);
    // ISO 9660 allows eight directory levels. Rock Ridge stores deeper ones elsewhere and ties
    // them back with relocation entries, so a path of 14 levels appears only if those are
    // followed.
    std::string deep = "1/2/3/4/5/6/7/8/9/10/11/12/13/14";
    EXPECT_NE(find(out, deep), nullptr);
    EXPECT_NE(find(out, deep + "/14.txt"), nullptr);
    EXPECT_NE(find(out, "1/2/3/4/5/6/7/8/8.txt"), nullptr);
    EXPECT_EQ(out.entries.size(), 19u);  // as xorriso lists them: the relocation directory is hidden
    for (const listed_entry &e : out.entries)
        EXPECT_EQ(e.path.find("rr_moved"), std::string::npos) << e.path;
}

// One file may be described by several directory records, each with its own extent. They must come
// out as one entry whose size is the sum of the parts.
TEST(Iso9660Read, MultiExtentFileIsJoined)
{
    const outcome out = read_iso(read_file(fixture_path("iso9660/multi_extent_8k.iso")));
    ASSERT_EQ(out.end_status, AR_EOF) << out.end_error;
    const listed_entry *e = find(out, "multi_extent_file");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 54305);
    EXPECT_EQ(e->data_status, AR_EOF);
    testing_support::run_options digest_input;
    digest_input.stdin_data = e->data;
    // The digest stands in for the expected contents. Python reads the raw buffer of stdin, since
    // text mode would decode the bytes.
    const auto md5 = run_program(
        {"python3", "-c", "import hashlib,sys; print(hashlib.md5(sys.stdin.buffer.read()).hexdigest())"},
        digest_input);
    EXPECT_EQ(md5.out, "ee016c30365a290b32cc9c4401f1459d\n");
}

TEST(Iso9660Read, DamagedDirectoryIsAnError)
{
    const outcome out = read_iso(read_file(fixture_path("iso9660/malformed2.iso")));
    EXPECT_EQ(out.end_status, AR_FATAL);
    EXPECT_EQ(out.end_error, "Invalid length of directory record");
}

// ---- images built here ---------------------------------------------------------

constexpr size_t bs = 2048;
// Blocks 16 and 17 hold the descriptors. Starting the root at 20 leaves block 19 free for data
// that lies before its directory.
constexpr uint32_t root_block = 20;

// ISO 9660 stores numbers twice, first little-endian and then big-endian. The value 0x0105 becomes
// 05 01 00 00 00 00 01 05. The string must already reach 8 bytes past `at`, as nothing is
// appended.
void both32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>(v >> (8 * i));
        s[at + 7 - i] = static_cast<char>(v >> (8 * i));
    }
}
// The same for 16 bits in 4 bytes: 2048 is 0x0800 and becomes 00 08 08 00.
void both16(std::string &s, size_t at, uint16_t v)
{
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
    s[at + 2] = static_cast<char>(v >> 8);
    s[at + 3] = static_cast<char>(v);
}

// Builds one directory record: 33 fixed bytes, the name, a pad byte after a name of even length,
// then the system use area. "README.TXT;1" has 12 bytes and gives 33 + 12 + 1 = 46. The total must
// stay within 255, because the length is a single byte.
std::string record(uint32_t extent, uint32_t size, bool directory, const std::string &name,
                   const std::string &system_use = "")
{
    const size_t pad = name.size() % 2 == 0 ? 1 : 0;
    std::string r(33 + name.size() + pad, '\0');
    both32(r, 2, extent);
    both32(r, 10, size);
    // The year counts from 1900 and the last byte is the offset from UTC, so every record is dated
    // 2020-01-02 03:04:05 UTC. Tests compare against this date.
    const char date[7] = {120, 1, 2, 3, 4, 5, 0};
    std::memcpy(&r[18], date, 7);
    r[25] = directory ? 2 : 0;
    both16(r, 28, 1);
    r[32] = static_cast<char>(name.size());
    std::memcpy(&r[33], name.data(), name.size());
    r += system_use;
    // Set last, because the length has to include the system use area.
    r[0] = static_cast<char>(r.size());
    return r;
}

// The length byte counts the four bytes of signature, length and version as well: an NM entry with
// a body of 4 bytes has length 8.
std::string su_entry(const char *signature, const std::string &body)
{
    return std::string(signature, 2) + static_cast<char>(4 + body.size()) + '\1' + body;
}
// The entry that announces system use entries. It belongs in the "." record of the root directory,
// so tests pass it as that directory's dot_su.
std::string sp_entry() { return std::string("SP\7\1\xBE\xEF\0", 7); }
// Points to a continuation area by block, offset and size, each in both byte orders. The entry
// itself takes 4 + 24 = 28 bytes, the size used by the case where an area points at itself.
std::string ce_entry(uint32_t block, uint32_t offset, uint32_t size)
{
    std::string body(24, '\0');
    both32(body, 0, block);
    both32(body, 8, offset);
    both32(body, 16, size);
    return su_entry("CE", body);
}

// An image of `blocks` sectors: a primary descriptor, the terminator, and
// the given directory records from root_block on, one block each.
struct image_builder {
    std::string bytes;
    // Blocks that no test fills stay zero. As a directory such a block has no records, and as file
    // data it reads as NULs.
    explicit image_builder(uint32_t blocks) : bytes(size_t{blocks} * bs, '\0')
    {
        std::string pvd(bs, '\0');
        pvd[0] = 1;
        std::memcpy(&pvd[1], "CD001", 5);
        pvd[6] = 1;
        // The size of the volume in blocks, against which extents are checked. One damaged case
        // patches this field later.
        both32(pvd, 80, blocks);
        both16(pvd, 120, 1);
        both16(pvd, 124, 1);
        both16(pvd, 128, bs);
        both32(pvd, 132, 10);
        pvd[140] = 18;
        const std::string root = record(root_block, bs, true, std::string(1, '\0'));
        // The root record is exactly 34 bytes: 33 plus the one-byte name, which needs no pad. Its
        // system use data goes into the "." record of the directory instead.
        std::memcpy(&pvd[156], root.data(), 34);
        pvd[881] = 1;
        put(16, pvd);
        std::string end(bs, '\0');
        // Type 255 closes the descriptor set.
        end[0] = static_cast<char>(255);
        std::memcpy(&end[1], "CD001", 5);
        end[6] = 1;
        put(17, end);
    }
    // Overwrites in place, so the image keeps its length as long as the data ends within it. Data
    // longer than a block runs on into the next one.
    void put(uint32_t block, const std::string &data, size_t at = 0)
    {
        bytes.replace(size_t{block} * bs + at, data.size(), data);
    }
    // A directory at `block` with its "." and ".." records and `records`.
    void directory(uint32_t block, uint32_t parent, const std::vector<std::string> &records,
                   const std::string &dot_su = "")
    {
        // The names of "." and ".." are the single bytes 0 and 1. Both records give a size of one
        // block, so all the records together must fit in 2048 bytes; the zeros after the last one
        // end the list.
        std::string d = record(block, bs, true, std::string(1, '\0'), dot_su) +
                        record(parent, bs, true, std::string(1, '\1'));
        for (const std::string &r : records)
            d += r;
        put(block, d);
    }
};

TEST(Iso9660Read, PlainImageBuiltHere)
{
    image_builder img(30);
    // Covers the forms a primary name can take: "README.TXT;1" loses its version, "NOEXT.;1" also
    // its empty extension, and "EMPTY.;1" has no data and no extent.
    img.directory(root_block, root_block,
                  {record(25, 5, false, "README.TXT;1"), record(26, 3, false, "NOEXT.;1"),
                   record(0, 0, false, "EMPTY.;1"), record(21, bs, true, "DIR")});
    img.directory(21, root_block, {record(27, 4, false, "IN.TXT;1")});
    img.put(25, "hello");
    img.put(26, "abc");
    img.put(27, "deep");
    const outcome out = read_iso(img.bytes);
    ASSERT_EQ(out.end_status, AR_EOF) << out.end_error;
    EXPECT_EQ(out.format_name, "ISO9660");
    EXPECT_EQ(paths(out), (std::vector<std::string>{".", "DIR", "DIR/IN.TXT", "EMPTY", "NOEXT", "README.TXT"}));
    EXPECT_EQ(find(out, "README.TXT")->data, "hello");
    EXPECT_EQ(find(out, "NOEXT")->data, "abc");
    EXPECT_EQ(find(out, "DIR/IN.TXT")->data, "deep");
    EXPECT_EQ(find(out, "DIR")->type | find(out, "DIR")->perm, 040700u);
    EXPECT_EQ(find(out, "README.TXT")->type | find(out, "README.TXT")->perm, 0100400u);
    EXPECT_EQ(find(out, "README.TXT")->mtime, 1577934245);  // 2020-01-02 03:04:05 UTC
}

// The body holds mode, link count, owner, group and file serial number, 8 bytes each. The link
// count is fixed at 1.
std::string px_entry(uint32_t mode, uint32_t uid, uint32_t gid, uint32_t serial)
{
    std::string body(40, '\0');
    both32(body, 0, mode);
    both32(body, 8, 1);
    both32(body, 16, uid);
    both32(body, 24, gid);
    both32(body, 32, serial);
    return su_entry("PX", body);
}

TEST(Iso9660Read, RockRidgeEntriesBuiltHere)
{
    image_builder img(30);
    const std::string root_su = sp_entry() + px_entry(040755, 0, 0, 1);
    // A name begun in the record and ended in a continuation area with the time.
    const std::string rest = su_entry("NM", std::string("\0name.txt", 9)) +
                             su_entry("TF", std::string("\x82", 1) + std::string("2021060708091000\0", 17));
    // Flag 1 in NM says that the name goes on, so "long_" and the "name.txt" of the continuation
    // area make "long_name.txt".
    const std::string file_su = px_entry(0100644, 1000, 100, 2) + su_entry("NM", std::string("\1long_", 6)) +
                                ce_entry(24, 100, static_cast<uint32_t>(rest.size()));
    // The offset must match the one given to ce_entry above; an area need not start at the
    // beginning of its block.
    img.put(24, rest, 100);
    // "/usr/lib64": the root, a plain component, one continued in the next.
    const std::string link_su =
        px_entry(0120777, 0, 0, 3) + su_entry("SL", std::string("\0\x08\0\0\3usr\1\3lib\0\x02" "64", 17));
    std::string pn_body(16, '\0');
    // The high half stays zero, so the low half holds the whole device number.
    both32(pn_body, 8, 0x0105);
    const std::string device_su = px_entry(020640, 0, 0, 4) + su_entry("PN", pn_body);
    img.directory(root_block, root_block,
                  {record(25, 5, false, "A;1", file_su), record(0, 0, false, "L;1", link_su),
                   record(0, 0, false, "DEV;1", device_su)},
                  root_su);
    img.put(25, "hello");
    const outcome out = read_iso(img.bytes);
    ASSERT_EQ(out.end_status, AR_EOF) << out.end_error;
    EXPECT_EQ(out.format_name, "ISO9660 with Rockridge extensions");
    EXPECT_EQ(paths(out), (std::vector<std::string>{".", "DEV", "L", "long_name.txt"}));
    const listed_entry *file = find(out, "long_name.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->type | file->perm, 0100644u);
    EXPECT_EQ(file->uid, 1000);
    EXPECT_EQ(file->gid, 100);
    EXPECT_EQ(file->mtime, 1623053350);
    EXPECT_EQ(file->data, "hello");
    EXPECT_EQ(find(out, "L")->symlink, "/usr/lib64");
    EXPECT_EQ(find(out, ".")->perm, 0755u);
    const listed_entry *device = find(out, "DEV");
    EXPECT_EQ(device->type, static_cast<uint32_t>(AE_IFCHR));
    // How a device number splits into major and minor depends on the platform, so the expected
    // values come from the library's own entry functions.
    archive_entry *expected = archive_entry_new(nullptr);
    archive_entry_set_rdev(expected, 0x0105);
    EXPECT_EQ(device->rdevmajor, archive_entry_rdevmajor(expected));
    EXPECT_EQ(device->rdevminor, archive_entry_rdevminor(expected));
    archive_entry_free(expected);
}

TEST(Iso9660Read, DirectoryWaitsForAContinuationAreaBeyondLaterDirectories)
{
    // Some writers put every continuation area after all directories: the
    // first directory's name is complete only once that area is read.
    image_builder img(30);
    // The area in block 23 lies after both directories, in blocks 21 and 22. D1's contents must be
    // held back until "dir_" has become "dir_one", or F would get a wrong path. Block 22 is left
    // zero, which makes D2 an empty directory.
    img.directory(root_block, root_block,
                  {record(21, bs, true, "D1", su_entry("NM", std::string("\1dir_", 5)) + ce_entry(23, 0, 8)),
                   record(22, bs, true, "D2")},
                  sp_entry());
    img.put(23, su_entry("NM", std::string("\0one", 4)));
    img.directory(21, root_block, {record(25, 1, false, "F;1")});
    img.put(25, "f");
    const outcome out = read_iso(img.bytes);
    ASSERT_EQ(out.end_status, AR_EOF) << out.end_error;
    EXPECT_EQ(paths(out), (std::vector<std::string>{".", "D2", "dir_one", "dir_one/F"}));
    EXPECT_EQ(find(out, "dir_one/F")->data, "f");
}

TEST(Iso9660Read, ADirectoryIsReadOnlyOnce)
{
    // Two records of one directory: reading it twice could multiply the work
    // with every level, so the second is passed over with a warning.
    image_builder img(30);
    // A and B both name block 21. F may appear under one of them only, and B is still listed, with
    // the warning attached.
    img.directory(root_block, root_block, {record(21, bs, true, "A"), record(21, bs, true, "B")});
    img.directory(21, root_block, {record(25, 1, false, "F;1")});
    img.put(25, "f");
    const outcome out = read_iso(img.bytes);
    ASSERT_EQ(out.end_status, AR_EOF) << out.end_error;
    EXPECT_EQ(paths(out), (std::vector<std::string>{".", "A", "A/F", "B"}));
    EXPECT_EQ(find(out, "B")->status, AR_WARN);
    // rfind with position 0 tests for a prefix, so the message may go on with further details.
    EXPECT_EQ(find(out, "B")->error.rfind("Ignoring out-of-order directory", 0), 0u);
}

TEST(Iso9660Read, TwoRecordsOfOneExtentAreAHardLink)
{
    image_builder img(30);
    // Both records name the same extent and size, which is all that marks them as one file here,
    // as there are no Rock Ridge serial numbers.
    img.directory(root_block, root_block, {record(25, 5, false, "A;1"), record(25, 5, false, "B;1")});
    img.put(25, "hello");
    const outcome out = read_iso(img.bytes);
    ASSERT_EQ(out.end_status, AR_EOF) << out.end_error;
    const listed_entry *a = find(out, "A");
    const listed_entry *b = find(out, "B");
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(a->data, "hello");
    EXPECT_EQ(b->hardlink, "A");
    // The five bytes are handed out once, with the first name.
    EXPECT_EQ(a->data.size() + b->data.size(), 5u);
    // Both names count the two links.
    scratch_dir dir;
    // The dates expected below are those of record(), read as UTC.
    const auto r = testing_support::run_fennox({"-tvf", dir.write("image.iso", img.bytes).string()},
                                               testing_support::in_utc(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("-r--------  2 0      0           5 Jan 02  2020 A\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-r--------  2 0      0           0 Jan 02  2020 B link to A\n"), std::string::npos)
        << r.out;
}

TEST(Iso9660Read, OutOfOrderDataIsSkippedOnAPipe)
{
    // The file's data lies before its directory: a pipe cannot go back.
    image_builder img(30);
    img.directory(root_block, root_block, {record(22, bs, true, "D")});
    // Block 19 has already gone by when the directory in block 22 is read.
    img.directory(22, root_block, {record(19, 5, false, "EARLY;1")});
    img.put(19, "early");
    const outcome out = read_iso(img.bytes);
    const listed_entry *e = find(out, "D/EARLY");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, AR_WARN);
    EXPECT_EQ(e->error.rfind("Ignoring out-of-order file", 0), 0u) << e->error;
    EXPECT_EQ(e->data, "");
    // The skipped file is only a warning and the listing still runs to its normal end.
    EXPECT_EQ(out.end_status, AR_EOF);
}

// The same layout as in the test before, but opened from disk by path, where the reader can seek
// back to block 19 and must return the data.
TEST(Iso9660Read, OutOfOrderDataIsReadFromASeekableFile)
{
    image_builder img(30);
    img.directory(root_block, root_block, {record(22, bs, true, "D")});
    img.directory(22, root_block, {record(19, 5, false, "EARLY;1")});
    img.put(19, "early");
    scratch_dir dir;
    const fs::path path = dir.write("image.iso", img.bytes);
    const auto r = testing_support::run_fennox({"-xOf", path.string(), "D/EARLY"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "early");
}

TEST(Iso9660Read, DamagedImagesAreClearErrors)
{
    // One way to break an image: `apply` changes a fresh builder, and `error` is the start of the
    // message expected. As `apply` is a plain function pointer, the lambdas cannot capture and use
    // only namespace-scope constants.
    struct damage {
        const char *what;
        void (*apply)(image_builder &);
        const char *error;
    };
    static const damage cases[] = {
        {"record overruns its block",
         [](image_builder &img) {
             // Records up to near the end of the block, then one whose length passes it.
             std::vector<std::string> records;
             // The "." and ".." records take 34 bytes each. Numbering from 1000 keeps every name
             // at 7 bytes and every record at 40, so the loop stops after 47 records with 1948
             // bytes used.
             size_t used = 68;
             for (int i = 0; bs - used > 100; ++i) {
                 records.push_back(record(0, 0, false, "F" + std::to_string(1000 + i) + ";1"));
                 used += records.back().size();
             }
             std::string last = record(25, 5, false, "X;1");
             // 100 bytes are left in the block, so the length becomes 110 and claims 10 bytes too
             // many. It is larger than the record really is.
             last[0] = static_cast<char>(bs - used + 10);
             records.push_back(last);
             img.directory(root_block, root_block, records);
         },
         "Invalid length of directory record"},
        {"extent past the end of the volume",
         [](image_builder &img) { img.directory(root_block, root_block, {record(500, 5, false, "X;1")}); },
         "Invalid location of extent of file"},
        {"directory pointing at its ancestor",
         [](image_builder &img) {
             // The root at block 20 leads to D at 21, whose entry UP leads back to 20. Followed
             // blindly, the path would grow without end.
             img.directory(root_block, root_block, {record(21, bs, true, "D")});
             img.directory(21, root_block, {record(root_block, bs, true, "UP")});
         },
         "Directory structure contains loop"},
        {"continuation area pointing at itself",
         [](image_builder &img) {
             // The area in block 25 holds nothing but the same 28-byte CE entry, pointing to
             // itself again.
             img.directory(root_block, root_block, {}, sp_entry() + ce_entry(25, 0, 28));
             img.put(25, ce_entry(25, 0, 28));
         },
         "Invalid parameter in SUSP \"CE\" extension"},
        {"continuation area of no bytes",
         [](image_builder &img) { img.directory(root_block, root_block, {}, sp_entry() + ce_entry(25, 0, 0)); },
         "Invalid parameter in SUSP \"CE\" extension"},
        {"continuation area past the end",
         [](image_builder &img) { img.directory(root_block, root_block, {}, sp_entry() + ce_entry(40, 0, 28)); },
         "Invalid parameter in SUSP \"CE\" extension"},
        {"system use entry of length 0",
         [](image_builder &img) {
             // The length is what carries a parser on to the next entry, so a length of 0 would
             // keep it in place.
             img.directory(root_block, root_block, {record(25, 5, false, "X;1", std::string("PX\0\1", 4))},
                           sp_entry());
         },
         "Tried to parse Rockridge extensions, but none found"},
        {"data past the end of the input",
         [](image_builder &img) {
             // The file claims blocks 28 to 30, but the input is cut after block 28. The volume
             // size is raised to 40 so that the extent lies within the volume and the failure
             // comes from the missing data.
             img.directory(root_block, root_block, {record(28, 3 * bs, false, "X;1")});
             img.bytes.resize(29 * bs);
             both32(img.bytes, 16 * bs + 80, 40);
         },
         "Truncated input file"},
    };
    for (const damage &c : cases) {
        SCOPED_TRACE(c.what);
        image_builder img(30);
        c.apply(img);
        const outcome out = read_iso(img.bytes);
        // Without a fatal status the message counts as empty, so the prefix check fails too
        // instead of comparing an unrelated text.
        const std::string error = out.end_status == AR_FATAL ? out.end_error : "";
        EXPECT_EQ(out.end_status, AR_FATAL);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(Iso9660Read, DeepNestingStopsAtTheLevelLimit)
{
    // More levels than the reader accepts, each directory holding only the next one. The image
    // needs root_block + levels + 2 blocks, because the deepest record points to one more block,
    // which stays zero.
    constexpr uint32_t levels = 1005;
    image_builder img(root_block + levels + 2);
    img.directory(root_block, root_block, {record(root_block + 1, bs, true, "D")});
    for (uint32_t i = 1; i <= levels; ++i)
        img.directory(root_block + i, root_block + i - 1, {record(root_block + i + 1, bs, true, "D")});
    const outcome out = read_iso(img.bytes);
    EXPECT_EQ(out.end_status, AR_FATAL);
    EXPECT_EQ(out.end_error, "Pathname is too long");
    // The error must come from the depth alone, after the upper levels were listed normally, and
    // not from an earlier failure.
    EXPECT_GE(out.entries.size(), 999u);
}

TEST(Iso9660Read, DescriptorSetWithoutTerminatorIsNotRecognised)
{
    image_builder img(30);
    img.directory(root_block, root_block, {});
    // Wipes the terminator but leaves the primary descriptor and the root directory intact, so
    // nothing else can be the reason for the refusal.
    img.put(17, std::string(bs, '\0'));
    const outcome out = read_iso(img.bytes);
    EXPECT_EQ(out.end_status, AR_FATAL);
    EXPECT_TRUE(out.entries.empty());
}

}  // namespace
