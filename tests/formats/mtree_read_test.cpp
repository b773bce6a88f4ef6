// The mtree reader: detection, defaults, paths, keyword values, the limits on
// its input, and the file-system check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/memory_source.h"
#include "tessarolin/archive.h"

namespace {

using testing_support::read_file;
using testing_support::scratch_dir;
namespace fs = std::filesystem;

// Null becomes an empty string, because building a std::string from a null pointer is undefined.
// The tests therefore cannot tell an attribute that is not set from one set to "", and an expected
// "" stands for both.
std::string text_of(const char *s) { return s != nullptr ? s : ""; }

// `bytes` must be the full length of the digest asked for, since nothing here checks it. The
// digits come out in lower case, and a null digest gives "", which is what the row with the wrong
// digest length expects.
std::string hex_digest(archive_entry *entry, int kind, size_t bytes)
{
    const unsigned char *d = archive_entry_digest(entry, kind);
    std::string out;
    // The null test sits in the loop condition, so d is never indexed when there is no digest.
    for (size_t i = 0; d != nullptr && i < bytes; ++i)
        out += "0123456789abcdef"[d[i] >> 4], out += "0123456789abcdef"[d[i] & 15];
    return out;
}

// Holds copies rather than the archive_entry itself: read_manifest frees the handle before it
// returns, and the checks run after that.
struct read_entry {
    int status = 0;
    std::string error, path, symlink, hardlink, uname, gname, fflags, data;
    std::string md5, sha256, sha512;
    uint32_t type = 0, perm = 0, rdev = 0, nlink = 0;
    int64_t size = 0, uid = 0, gid = 0, ino = 0, mtime = 0;
    int32_t mtime_ns = 0;
};

// `entries` holds what came before the end, warnings included. `end_status` is AR_EOF for a
// manifest read through, AR_FATAL for one given up, or whatever archive_read_open returned if that
// failed.
struct listing {
    std::vector<read_entry> entries;
    int end_status = 0;
    std::string end_error;
    std::string format_name;
};

// Reads a manifest in blocks of `block` bytes: all formats, or mtree alone.
listing read_manifest(const std::string &text, const char *options = nullptr, bool all_formats = false,
                      size_t block = 5)
{
    listing result;
    archive_handle *h = archive_read_new();
    if (all_formats) {
        archive_read_support_format_all(h);
    } else {
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // stand in a function that returns a listing.
        EXPECT_EQ(archive_read_support_format_mtree(h), AR_OK);
    }
    if (options != nullptr) {
        EXPECT_EQ(archive_read_set_options(h, options), AR_OK);
    }
    // The source points at the caller's text and the handle reads through it until it is freed, so
    // both must outlive `h`. With the default block of 5, even the seven bytes of "#mtree\n"
    // arrive in two pieces.
    testing_support::memory_source input{&text, block};
    testing_support::read_from_memory(h, &input);
    // A failed open lands in end_status, which keeps the loop below from starting. The error text
    // is still collected after it, and this is how the detection test sees its message.
    result.end_status = archive_read_open(h);
    // The guard stops a reader that never reports an end from hanging the test. After 100000
    // entries end_status is still AR_OK, so a test that asserts AR_EOF fails instead of passing on
    // a partial listing.
    for (int guard = 0; result.end_status == AR_OK && guard < 100000; ++guard) {
        archive_entry *entry = nullptr;
        int r = archive_read_next_header(h, &entry);
        // Just these two end the listing. An entry returned with AR_WARN is kept with its status
        // and message, and reading goes on after it.
        if (r == AR_EOF || r == AR_FATAL) {
            result.end_status = r;
            break;
        }
        read_entry e;
        e.status = r;
        // Taken before the data is read, so the text belongs to this header and not to a later
        // call on the handle. On AR_OK it is forced to "", which the expected errors of successful
        // rows rely on.
        e.error = r == AR_OK ? "" : text_of(archive_error_string(h));
        e.path = text_of(archive_entry_pathname(entry));
        e.symlink = text_of(archive_entry_symlink(entry));
        e.hardlink = text_of(archive_entry_hardlink(entry));
        e.uname = text_of(archive_entry_uname(entry));
        e.gname = text_of(archive_entry_gname(entry));
        e.fflags = text_of(archive_entry_fflags_text(entry));
        // The lengths are the digest sizes in bytes: 16 for MD5, 32 for SHA-256 and 64 for
        // SHA-512, giving 32, 64 and 128 hex digits.
        e.md5 = hex_digest(entry, AE_DIGEST_MD5, 16);
        e.sha256 = hex_digest(entry, AE_DIGEST_SHA256, 32);
        e.sha512 = hex_digest(entry, AE_DIGEST_SHA512, 64);
        e.type = archive_entry_filetype(entry);
        e.perm = archive_entry_perm(entry);
        e.rdev = archive_entry_rdev(entry);
        e.nlink = archive_entry_nlink(entry);
        e.size = archive_entry_size(entry);
        e.uid = archive_entry_uid(entry);
        e.gid = archive_entry_gid(entry);
        e.ino = archive_entry_ino(entry);
        e.mtime = archive_entry_mtime(entry);
        e.mtime_ns = archive_entry_mtime_nsec(entry);
        const void *buffer = nullptr;
        size_t size = 0;
        int64_t offset = 0;
        // Blocks are joined without regard to `offset`, so a gap between them would not show. The
        // status that ends the loop is not kept either; a test sees a failed read only as short
        // data.
        while (archive_read_data_block(h, &buffer, &size, &offset) == AR_OK)
            e.data.append(static_cast<const char *>(buffer), size);
        result.entries.push_back(e);
    }
    // Both strings are copied while the handle exists; after archive_read_free its pointers are no
    // longer valid.
    result.end_error = text_of(archive_error_string(h));
    result.format_name = text_of(archive_format_name(h));
    archive_read_free(h);
    return result;
}

// Keeps the order and any duplicates, so comparing the result checks the sequence of entries as
// well as their names.
std::vector<std::string> paths_of(const listing &l)
{
    std::vector<std::string> paths;
    for (const auto &e : l.entries)
        paths.push_back(e.path);
    return paths;
}

// Recognition is read off the error text: anything but "Unrecognized archive format" counts as
// recognised. A row marked true therefore says that the mtree reader took the input, not that
// every line in it was good.
TEST(MtreeRead, DetectionAmongAllFormats)
{
    // 1100002 bytes with the '#' and the newline. Behind the signature it does not matter, but
    // without one it keeps detection from reaching the entry lines, so the same comment appears in
    // one row of each kind.
    const std::string long_comment = "#" + std::string(1100000, 'c') + "\n";
    // Input without a signature is judged by its lines. "ab\ncd\n" has 6 bytes, as many as
    // "#mtree", and passes, while "a\nb\n" has 4 and does not. A continued line is judged whole:
    // "x size=1" followed by "mode=0644" is accepted, followed by "nonsense" it is not.
    const struct {
        std::string text;
        bool recognised;
    } cases[] = {
        {"#mtree\n./a type=file\n", true},
        {"#mtree\n" + long_comment + "a type=file\n", true},  // the signature needs no look at the lines
        {"a\nb\nc\n", true},
        {"ab\ncd\n", true},
        {"a\nb\n", false},  // shorter than the signature
        {"abc\ncde", false},  // the last line is not terminated
        {"# comment\n\n/set type=file uid=0\n./x size=1\n", true},
        {"x size=1 \\\n   mode=0644\ny\nz\n", true},
        {"x size=1 \\\n   nonsense\ny\nz\n", false},
        {"x nonsense=1\ny\nz\n", false},
        {"x size=\ny\nz\n", false},  // an empty value
        {"/set\na\nb\nc\n", false},
        {"/unset all\na\nb\nc\n", true},
        {"/bogus type=file\na\nb\n", false},
        {"type=file ./a/b\ntype=dir ./a\nsize=1 ./a/c\n", true},  // path last
        {"a size=1\ntype=file ./b/c\nd\n", true},
        {"type=file ./a/b\nx size=1\ny\n", false},  // path first after path last
        {"a\nb\0\nc\n", false},
        {long_comment + "a\nb\nc\n", false},
        {"\r\na\r\nb\rc\r", true},
    };
    for (const auto &c : cases) {
        listing l = read_manifest(c.text, nullptr, true);
        // The message is cut to 60 characters, which keeps the million-byte comment out of a
        // failure report.
        EXPECT_EQ(l.end_error != "Unrecognized archive format", c.recognised) << c.text.substr(0, 60);
    }
}

TEST(MtreeRead, PathLastLinesPutTheNameAtTheEnd)
{
    // There is no signature, so detection has to find out from the lines that the name comes last.
    // The two blanks after ./a/b are not part of its name.
    listing l = read_manifest("type=dir ./a\ntype=file size=3 ./a/b  \nsize=1 type=file ./a/c\n");
    ASSERT_EQ(l.end_status, AR_EOF) << l.end_error;
    EXPECT_EQ(paths_of(l), (std::vector<std::string>{"./a", "./a/b", "./a/c"}));
    EXPECT_EQ(l.entries[1].size, 3);
    EXPECT_EQ(l.entries[0].type, static_cast<uint32_t>(AE_IFDIR));
    // The layout holds for the whole manifest, also when a later line would
    // have ended detection.
    listing signed_manifest = read_manifest("#mtree\ntype=file ./a/b\ntype=file bogus=1 ./a/c\n");
    // Only the paths are compared, since this case is about where the name is found. What an
    // unknown key does to an entry's status is covered by KeywordValues.
    EXPECT_EQ(paths_of(signed_manifest), (std::vector<std::string>{"./a/b", "./a/c"}));
}

TEST(MtreeRead, SetAndUnsetGiveDefaults)
{
    // Traced through: f overrides the default uid 0 with 5 and takes gid and uname from /set; g
    // sees uid 7; h has lost the uname but keeps uid 7; i has only its own type; j gets mode 0600
    // from a /set line that also holds an unknown key.
    listing l = read_manifest("#mtree\n/set uid=0 gid=0 uname=root type=file\nf uid=5\n"
                              "/set uid=7\ng\n/unset uname\nh\n/unset all\ni type=dir\n/set bogus=1 mode=0600\nj\n");
    ASSERT_EQ(l.end_status, AR_EOF) << l.end_error;
    // The /set and /unset lines give no entries, so ten lines after the signature leave five. It
    // is an ASSERT because the checks below index up to 4.
    ASSERT_EQ(l.entries.size(), 5u);
    EXPECT_EQ(l.entries[0].uid, 5);
    EXPECT_EQ(l.entries[0].gid, 0);
    EXPECT_EQ(l.entries[0].uname, "root");
    EXPECT_EQ(l.entries[1].uid, 7);
    EXPECT_EQ(l.entries[2].uname, "");
    EXPECT_EQ(l.entries[2].uid, 7);
    EXPECT_EQ(l.entries[3].status, AR_OK);  // nothing left over from the defaults
    // j: no type of its own and none by default; the unknown default is not kept.
    EXPECT_EQ(l.entries[4].status, AR_WARN);
    EXPECT_EQ(l.entries[4].error, "Missing type keyword in mtree specification");
    // The unknown key is dropped alone; the mode on the same /set line still takes effect.
    EXPECT_EQ(l.entries[4].perm, 0600u);
}

TEST(MtreeRead, LaterLinesForAPathRefineTheFirst)
{
    // The third line changes the first entry, so the reader cannot hand out ./a until it has gone
    // through the later lines. The path keeps the place of its first line, ahead of ./b.
    listing l = read_manifest("#mtree\n./a type=file size=1\n./b type=file\n./a mode=600 size=2 size=4\n");
    ASSERT_EQ(l.end_status, AR_EOF) << l.end_error;
    EXPECT_EQ(paths_of(l), (std::vector<std::string>{"./a", "./b"}));
    EXPECT_EQ(l.entries[0].size, 4);  // the last word of a key wins
    EXPECT_EQ(l.entries[0].perm, 0600u);
}

TEST(MtreeRead, RelativeLinesDescendAndDotDotClimbs)
{
    // Traced through: a is a directory, so f and b land in it; b is one too, so the first ".."
    // returns to a and the second to the top. The third has nowhere to climb and is ignored, which
    // leaves g at the top.
    listing l = read_manifest("#mtree\na type=dir\nf type=file\nb type=dir\n..\n..\n..\ng type=file\n"
                              "x/y type=dir\nz type=file\n");
    ASSERT_EQ(l.end_status, AR_EOF) << l.end_error;
    // A full path does not change the directory of relative names.
    EXPECT_EQ(paths_of(l), (std::vector<std::string>{"a", "a/f", "a/b", "g", "x/y", "z"}));
}

// The digits after the dot in a time are a plain count of nanoseconds: 1.5 is 1 second and 5 ns,
// ten nines are capped at 999999999, and a negative count becomes 0. Sizes stop at the first
// character that is not a digit, so 12x is 12, and a value too large is held at INT64_MAX.
TEST(MtreeRead, KeywordValues)
{
    // 32 digits; dropping the first leaves 31, which is refused for its length. The sha256 row has
    // the right length, 64, but upper-case digits, so it is refused for its data instead.
    const std::string md5 = "b1946ac92492d2347c6235b4d2611184";
    // Device numbers are packed by the named format: linux,8,1 is 8 << 8 | 1 = 0x801. For netbsd
    // the minor is split: 0x12345 keeps 0x45 in the low byte and moves 0x12300 up by 12 bits,
    // which with major 1 gives 0x12300145. A device without a format is one number in C notation,
    // so 0x10 is 16 and 010 is 8.
    const struct {
        std::string words;
        int status;
        std::string error;
        // Left null where the status and the message already say it all; the loop tests for that
        // before the call, because calling an empty std::function throws.
        std::function<void(const read_entry &)> check;
    } cases[] = {
        {"type=file time=1.5", AR_OK, "", [](auto &e) { EXPECT_EQ(e.mtime, 1); EXPECT_EQ(e.mtime_ns, 5); }},
        {"type=file time=1.9999999999", AR_OK, "", [](auto &e) { EXPECT_EQ(e.mtime_ns, 999999999); }},
        {"type=file time=-3.-4", AR_OK, "", [](auto &e) { EXPECT_EQ(e.mtime, -3); EXPECT_EQ(e.mtime_ns, 0); }},
        {"type=file mode=u+x", AR_WARN, "Symbolic or non-octal mode \"u+x\" unsupported",
         [](auto &e) { EXPECT_EQ(e.perm, 0u); }},
        {"type=file mode=04755", AR_OK, "", [](auto &e) { EXPECT_EQ(e.perm, 04755u); }},
        {"type=char device=linux,8,1", AR_OK, "", [](auto &e) { EXPECT_EQ(e.rdev, 0x801u); }},
        {"type=char device=linux,8", AR_WARN, "Not enough arguments", nullptr},
        {"type=char device=linux,1,2,3,4", AR_WARN, "Too many arguments", nullptr},
        {"type=char device=linux,300,1", AR_WARN, "invalid major number", nullptr},
        {"type=char device=linux,1,2,3", AR_WARN, "too many fields for format", nullptr},
        {"type=char device=linux,,1", AR_WARN, "Missing number", nullptr},
        {"type=char device=bogus,1,2", AR_WARN, "Unknown format `bogus'", nullptr},
        {"type=block device=bsdos,1,2,3", AR_OK, "", [](auto &e) { EXPECT_EQ(e.rdev, (1u << 20) | (2u << 8) | 3u); }},
        {"type=block device=netbsd,1,0x12345", AR_OK, "",
         [](auto &e) { EXPECT_EQ(e.rdev, (1u << 8) | 0x45u | (0x12300u << 12)); }},
        {"type=block device=solaris,5,7", AR_OK, "", [](auto &e) { EXPECT_EQ(e.rdev, (5u << 18) | 7u); }},
        {"type=block device=native,300,1", AR_WARN, "invalid major number", nullptr},
        {"type=block device=0x10", AR_OK, "", [](auto &e) { EXPECT_EQ(e.rdev, 16u); }},
        {"type=block device=010", AR_OK, "", [](auto &e) { EXPECT_EQ(e.rdev, 8u); }},
        {"type=socket", AR_WARN, "Unrecognized file type \"socket\"; assuming \"file\"",
         [](auto &e) { EXPECT_EQ(e.type, static_cast<uint32_t>(AE_IFREG)); }},
        {"type=link link=t\\040u\\\\v\\sw uname=a\\040b gname=g\\s", AR_OK, "", [](auto &e) {
             // Escapes are decoded in the link target: \040 and \s become a blank, and a doubled
             // backslash becomes one.
             EXPECT_EQ(e.symlink, "t u\\v w");
             // Owner names are taken as they stand, escapes included, unlike the link target and
             // the path.
             EXPECT_EQ(e.uname, "a\\040b");
             EXPECT_EQ(e.gname, "g\\s");
         }},
        {"type=link link=a\\0b", AR_OK, "", [](auto &e) { EXPECT_EQ(e.symlink, "a"); }},
        {"type=fifo nlink=3 inode=42 gid=7 uid=12 flags=uchg", AR_OK, "", [](auto &e) {
             EXPECT_EQ(e.type, static_cast<uint32_t>(AE_IFIFO));
             EXPECT_EQ(e.nlink, 3u);
             EXPECT_EQ(e.ino, 42);
             EXPECT_EQ(e.gid, 7);
             EXPECT_EQ(e.uid, 12);
             EXPECT_EQ(e.fflags, "uchg");
         }},
        {"type=file size=99999999999999999999999", AR_OK, "", [](auto &e) { EXPECT_EQ(e.size, INT64_MAX); }},
        {"type=file size=12x", AR_OK, "", [](auto &e) { EXPECT_EQ(e.size, 12); }},
        {"type=file md5digest=" + md5, AR_OK, "", [&](auto &e) { EXPECT_EQ(e.md5, md5); }},
        {"type=file md5=" + md5.substr(1), AR_WARN, "incorrect digest length, ignoring",
         [](auto &e) { EXPECT_EQ(e.md5, ""); }},
        {"type=file sha256=" + std::string(64, 'A'), AR_WARN, "invalid digest data, ignoring", nullptr},
        {"type=file cksum=12 tags=x ignore optional nochange", AR_OK, "", nullptr},
        {"size=1", AR_WARN, "Missing type keyword in mtree specification", nullptr},
        {"type=file foo=1", AR_WARN, "Unrecognized key foo=1", nullptr},
        {"type=file bar", AR_WARN, "Malformed attribute \"bar\" (98)", nullptr},
    };
    for (const auto &c : cases) {
        // The name is written with an escaped blank, so each row also checks that paths are
        // decoded.
        listing l = read_manifest("#mtree\nx\\040y " + c.words + "\n");
        // Rows that warn must reach AR_EOF too: a bad keyword costs the entry a warning, not the
        // manifest.
        ASSERT_EQ(l.end_status, AR_EOF) << c.words << ": " << l.end_error;
        ASSERT_EQ(l.entries.size(), 1u) << c.words;
        const read_entry &e = l.entries[0];
        EXPECT_EQ(e.path, "x y");
        EXPECT_EQ(e.status, c.status) << c.words;
        EXPECT_EQ(e.error, c.error) << c.words;
        if (c.check)
            c.check(e);
    }
}

TEST(MtreeRead, MalformedManifestsAreFatal)
{
    // Seventy nested directories of 1000 bytes each. Every line is short enough, but the joined
    // path grows: 65 names with 64 slashes make 65064 bytes and still pass, and the next one would
    // make 66065.
    std::string deep = "#mtree\n";
    for (int i = 0; i < 70; ++i)
        deep += std::string(1000, 'd') + " type=dir\n";
    const struct {
        std::string text;
        std::string error;
        // 0 where a line cannot be parsed, even when a good line stands before it, because the
        // lines are gone through before the first entry is handed out. Joined paths are checked
        // entry by entry, so the deep manifest yields 65 entries first.
        size_t entries_before;
    } cases[] = {
        {"#mtree\na type=file\nb \x80 type=file\n", "Non-printable character 0x80; Can't parse line 3", 0},
        {"#mtree\na\x01 type=file\n", "Non-printable character 0x01; Can't parse line 2", 0},
        {"#mtree\n/unset uid=1\n", "/unset shall not contain `='", 0},
        {"#mtree\n\n/bogus\n", "Can't parse line 3", 0},
        {"#mtree\n/set\n", "Can't parse line 2", 0},
        {"#mtree\n" + std::string(70000, 'a') + "\n", "Line too long", 0},
        {"#mtree\n" + std::string(65535, 'a'), "Line too long", 0},  // the added newline passes the limit
        {"#mtree\na \\\n" + std::string(40000, ' ') + "\\\n" + std::string(40000, ' ') + "\n", "Line too long", 0},
        {deep, "Path name too long", 65},
    };
    for (const auto &c : cases) {
        listing l = read_manifest(c.text, nullptr, false, 4096);
        EXPECT_EQ(l.end_status, AR_FATAL) << c.error;
        EXPECT_EQ(l.end_error, c.error);
        EXPECT_EQ(l.entries.size(), c.entries_before) << c.error;
    }
    // Just below the limit is a line like any other.
    listing fits = read_manifest("#mtree\n" + std::string(65534, 'a') + "\n", nullptr, false, 4096);
    EXPECT_EQ(fits.end_status, AR_EOF) << fits.end_error;
}

TEST(MtreeRead, ManifestWithCommentsSetsAndContinuations)
{
    // mtree(8) output of go-mtree's own source tree.
    const std::string text = read_file(testing_support::fixture_path("mtree/source.mtree"));
    listing l = read_manifest(text, nullptr, true, 4096);
    ASSERT_EQ(l.end_status, AR_EOF) << l.end_error;
    // Continuations split across the client's blocks read the same.
    for (size_t block : {1, 7}) {
        listing small = read_manifest(text, nullptr, true, block);
        EXPECT_EQ(small.end_status, AR_EOF) << block << ": " << small.end_error;
        EXPECT_EQ(paths_of(small), paths_of(l)) << block;
        for (const auto &e : small.entries)
            EXPECT_EQ(e.status, AR_OK) << block << " " << e.path << ": " << e.error;
    }
    // Asserted before the first two entries are indexed below.
    ASSERT_EQ(l.entries.size(), 45u);
    for (const auto &e : l.entries)
        EXPECT_EQ(e.status, AR_OK) << e.path << ": " << e.error;
    const read_entry &root = l.entries[0];
    EXPECT_EQ(root.path, ".");
    EXPECT_EQ(root.type, static_cast<uint32_t>(AE_IFDIR));
    EXPECT_EQ(root.perm, 0775u);
    EXPECT_EQ(root.nlink, 5u);
    EXPECT_EQ(root.mtime, 1457644509);
    // Nine digits, the length at which a plain count of nanoseconds and a decimal fraction mean
    // the same.
    EXPECT_EQ(root.mtime_ns, 817998120);
    const read_entry &swap = l.entries[1];
    EXPECT_EQ(swap.path, ".mtree.go.swp");
    EXPECT_EQ(swap.type, static_cast<uint32_t>(AE_IFREG));
    EXPECT_EQ(swap.perm, 0644u);
    EXPECT_EQ(swap.uid, 1000);
    EXPECT_EQ(swap.size, 12288);
    EXPECT_EQ(swap.sha512, "7efd38cc957b53e3d5abd25e9df9bde715a5e18dc18abfa8f0c0eaa9bca0fda32faad4972bd4d9b555270fa3b3"
                           "b92e6a1e97ad1e3bfff14fc933284004f7e8d3");
    auto paths = paths_of(l);
    // These paths are checked for presence only; their place in the listing is left open.
    EXPECT_NE(std::find(paths.begin(), paths.end(), ".git/hooks/commit-msg.sample"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), ".git/branches"), paths.end());
}

TEST(MtreeRead, RelativeAndFullNamesMixed)
{
    listing l = read_manifest(read_file(testing_support::fixture_path("mtree/relative.mtree")), nullptr, true);
    ASSERT_EQ(l.end_status, AR_EOF) << l.end_error;
    // "lib" and "./lib" both appear: the reader does not treat the two spellings as one path, so
    // the second does not refine the first.
    EXPECT_EQ(paths_of(l), (std::vector<std::string>{"lib", "lib/foo", "./lib", "ayo", "lib/dir/sub",
                                                     "lib/dir/sub/file.txt", "lib/dir/PKG.info"}));
}

TEST(MtreeRead, OptionsOtherThanCheckfsAreNotKnown)
{
    archive_handle *h = archive_read_new();
    archive_read_support_format_mtree(h);
    EXPECT_EQ(archive_read_set_options(h, "mtree:checkfs"), AR_OK);
    EXPECT_EQ(archive_read_set_options(h, "mtree:!checkfs"), AR_OK);
    // Any status but AR_OK will do; the exact code is not part of what is checked.
    EXPECT_NE(archive_read_set_options(h, "mtree:nonesuch"), AR_OK);
    archive_read_free(h);
}

TEST(MtreeRead, CheckfsTakesMissingAttributesAndDataFromTheDisk)
{
    scratch_dir dir;
    // Relative: a line starting with "/" is not an entry.
    const std::string d = fs::relative(dir.path(), fs::current_path()).string();
    dir.write("f", "hello world");
    dir.write("h1", "linked");
    fs::create_hard_link(dir / "h1", dir / "h2");
    fs::create_symlink("f", dir / "l");
    dir.write("plain", "not a link");
    fs::create_directory(dir / "sub");
    // An hour back, so that a reader filling in the current time instead of the file's would be
    // caught.
    fs::last_write_time(dir / "f", fs::file_time_type::clock::now() - std::chrono::hours(1));
    std::string manifest = "#mtree\n";
    for (const char *line : {"/f type=file", "/missing type=file uid=3", "/gone type=file optional uname=ghost",
                             "/sub type=file", "/short type=file size=3 content=$/f", "/h1 type=file", "/h2 type=file",
                             "/nofile type=file content=$/nothere", "/l type=link link=f", "/plain type=link"}) {
        std::string text = d + line + "\n";
        // `$` marks where the scratch directory goes inside a content= value; the name at the
        // start of the line gets it by concatenation. One mark per line is replaced.
        if (size_t at = text.find('$'); at != std::string::npos)
            text.replace(at, 1, d);
        manifest += text;
    }
    listing l = read_manifest(manifest, "mtree:checkfs");
    ASSERT_EQ(l.end_status, AR_EOF) << l.end_error;
    // Nine paths for ten lines: /gone is marked optional and is not on the disk, so it gives no
    // entry, while /missing without that word still does.
    std::vector<std::string> expected_paths = {d + "/f",     d + "/missing", d + "/sub",   d + "/short",
                                               d + "/h1",    d + "/h2",      d + "/nofile", d + "/l",      d + "/plain"};
    ASSERT_EQ(paths_of(l), expected_paths);
    const read_entry &f = l.entries[0];
    EXPECT_EQ(f.status, AR_OK) << f.error;
    EXPECT_EQ(f.size, 11);
    EXPECT_EQ(f.data, "hello world");
    auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(fs::last_write_time(dir / "f")).time_since_epoch());
    EXPECT_EQ(f.mtime, mtime.count());
    // The time set above normally has a fraction of a second, but the reader takes whole seconds
    // from the disk.
    EXPECT_EQ(f.mtime_ns, 0);
    EXPECT_NE(f.ino, 0);
    // Not on the disk: the manifest alone.
    EXPECT_EQ(l.entries[1].status, AR_OK);
    EXPECT_EQ(l.entries[1].uid, 3);
    EXPECT_EQ(l.entries[1].data, "");
    // A directory where the manifest says file.
    EXPECT_EQ(l.entries[2].status, AR_WARN);
    EXPECT_EQ(l.entries[2].error, "mtree specification has different type for " + d + "/sub");
    EXPECT_EQ(l.entries[2].uname, "");  // nothing of the skipped record before it
    // The manifest's size bounds the data; content names the file to read.
    EXPECT_EQ(l.entries[3].size, 3);
    EXPECT_EQ(l.entries[3].data, "hel");
    // Two names of one file: the second is a link to the first and keeps its size.
    EXPECT_EQ(l.entries[4].hardlink, "");
    EXPECT_EQ(l.entries[5].hardlink, d + "/h1");
    EXPECT_EQ(l.entries[5].size, 6);
    // A content file that is missing is reported.
    EXPECT_EQ(l.entries[6].status, AR_WARN);
    // Only the start of the message is compared, so whatever follows the path is free to vary.
    EXPECT_TRUE(l.entries[6].error.starts_with("Can't open " + d + "/nothere")) << l.entries[6].error;
    // A link is compared as a link, not as what it points to.
    EXPECT_EQ(l.entries[7].status, AR_OK) << l.entries[7].error;
    EXPECT_EQ(l.entries[7].symlink, "f");
    // The link has an inode of its own; an equal number would mean that it had been followed to f.
    EXPECT_NE(l.entries[7].ino, f.ino);
    EXPECT_EQ(l.entries[8].status, AR_WARN);
    EXPECT_EQ(l.entries[8].error, "mtree specification has different type for " + d + "/plain");

    // Without the option nothing is looked at.
    listing plain = read_manifest(manifest);
    // The same ten lines now give ten entries, since `optional` matters only when the disk is
    // looked at.
    ASSERT_EQ(plain.entries.size(), 10u);
    EXPECT_EQ(plain.entries[0].size, 0);
    EXPECT_EQ(plain.entries[0].data, "");
}

}  // namespace
