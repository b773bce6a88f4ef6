// The mtree writer: both layouts, canonical names, made-up parents,
// duplicates, /set lines, line wrapping and the cksum value.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "formats/tar_write_support.h"
#include "support/harness.h"
#include "support/memory_source.h"
#include "tessarolin/archive.h"

namespace {

using tar_write_testing::file_entry;
using tar_write_testing::tar_writer;
using entry_ptr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// The caller owns the result, and archive_entry_free runs when it goes out of scope. `mode`
// carries the file type bits along with the permissions. Note that file_entry takes the size
// before the mode, the other way round from here.
entry_ptr entry(const std::string &path, unsigned mode, int64_t size = 0)
{
    entry_ptr e(file_entry(path, size, mode), archive_entry_free);
    return e;
}

// The manifest of entries given as (path, mode) with the usual owners.
std::string manifest(int (*select)(archive_handle *), const char *options,
                     const std::vector<std::pair<std::string, unsigned>> &entries)
{
    // The options are applied while the writer is built, so their outcome is checked before any
    // entry is added.
    tar_writer w(select, options);
    EXPECT_EQ(w.options_status(), AR_OK) << w.options_error();
    for (const auto &[path, mode] : entries) {
        // Each entry is freed at the end of its turn, long before close() returns the text. The
        // writer therefore has to keep what it needs from an entry when it is added.
        auto e = entry(path, mode);
        EXPECT_EQ(w.add(e.get()), AR_OK) << path << ": " << w.error();
    }
    return w.close();
}

// Entries are added in one order and written in another: under each directory the files come first
// by name, then the subdirectories. So f, added last, leads, and dev/c comes before dir. The
// directory dev was never added and gets no line.
TEST(MtreeWrite, PlainLayoutHasAFullPathOnEveryLine)
{
    tar_writer w(archive_write_set_format_mtree);
    auto dir = entry("dir", AE_IFDIR | 0755);
    auto file = entry("dir/sp ace", AE_IFREG | 0600, 5);
    archive_entry_set_nlink(file.get(), 2);
    // 1 second and 5 nanoseconds are written as time=1.5, the nanoseconds as a plain count without
    // leading zeros. The reader takes the digits the same way, so the value survives a round trip.
    archive_entry_set_mtime(file.get(), 1, 5);
    auto link = entry("l", AE_IFLNK | 0777);
    // An '=' in the target is written as \075, just as the blank and the '#' in the names below
    // become \040 and \043, since these characters have a meaning of their own in a manifest line.
    archive_entry_copy_symlink(link.get(), "a=b");
    auto device = entry("dev/c", AE_IFCHR | 0644);
    archive_entry_set_rdevmajor(device.get(), 8);
    archive_entry_set_rdevminor(device.get(), 1);
    auto fifo = entry("p#", AE_IFIFO | 0644);
    auto flagged = entry("f", AE_IFREG | 0644, 3);
    archive_entry_copy_fflags_text(flagged.get(), "uchg");
    // Entries with a size are given that many bytes of filler, so the data agrees with the size
    // declared in the header.
    for (archive_entry *e : {dir.get(), file.get(), link.get(), device.get(), fifo.get(), flagged.get()})
        ASSERT_EQ(w.add(e, archive_entry_size(e) > 0 ? std::string(archive_entry_size(e), 'x') : ""), AR_OK)
            << w.error();
    const std::string owners = " gname=users uname=user";
    const std::string ids = " gid=100 uid=1000";
    EXPECT_EQ(w.close(), "#mtree\n"
                         "./f" + owners + " flags=uchg time=1700000000.0 mode=644" + ids + " type=file size=3\n"
                         "./l" + owners + " time=1700000000.0 mode=777" + ids + " type=link link=a\\075b\n"
                         "./p\\043" + owners + " time=1700000000.0 mode=644" + ids + " type=fifo\n"
                         "./dev/c" + owners + " time=1700000000.0 mode=644" + ids + " type=char device=native,8,1\n"
                         "./dir" + owners + " time=1700000000.0 mode=755" + ids + " type=dir\n"
                         "./dir/sp\\040ace nlink=2" + owners + " time=1.5 mode=600" + ids + " type=file size=5\n");
}

TEST(MtreeWrite, NamesAreMadeCanonical)
{
    // A ".." in the middle takes away the name before it, one at the start is dropped, and one at
    // the end is dropped without climbing: a/b/.. stays ./a/b. Backslashes count as separators,
    // and "..." is an ordinary name.
    const struct {
        std::string path;
        std::string line;
    } cases[] = {
        {"a/b", "./a/b"},      {"/a//b/", "./a/b"}, {"../a/./b", "./a/b"}, {"x/y/../z", "./x/z"},
        {"y/../../z", "./z"},  {"a/b/..", "./a/b"}, {"./a", "./a"},       {"a\\b", "./a/b"},
        {"./../../a", "./a"},  {"a/.../b", "./a/.../b"},
    };
    for (const auto &c : cases) {
        // "!all" switches every keyword off and "type" brings one back, which leaves the path as
        // the only part of the line that varies.
        std::string out = manifest(archive_write_set_format_mtree, "mtree:!all,mtree:type", {{c.path, AE_IFREG | 0644}});
        EXPECT_EQ(out, "#mtree\n" + c.line + " type=file\n") << c.path;
    }
    // "./" and "/." are the top directory.
    for (const char *root : {"./", "/.", "."})
        EXPECT_EQ(manifest(archive_write_set_format_mtree, "mtree:!all,mtree:type", {{root, AE_IFDIR | 0755}}),
                  "#mtree\n. type=dir\n")
            << root;
}

// A path or link target the code page ("C" in the tests) cannot express is
// written in its UTF-8 form, as the narrow path getter gives it; the
// target was written empty.
TEST(MtreeWrite, NamesOutsideTheCodePageAreWrittenInUtf8)
{
    tar_writer w(archive_write_set_format_mtree, "mtree:!all,mtree:type,mtree:link");
    // The path starts out empty and is set below through the wide setter, so the writer has no
    // narrow form from the caller to fall back on.
    auto link = entry("", AE_IFLNK | 0777);
    archive_entry_copy_pathname_w(link.get(), u"\u4E2D");
    archive_entry_copy_symlink_w(link.get(), u"d/\u4E2D");
    ASSERT_EQ(w.add(link.get()), AR_OK) << w.error();
    // U+4E2D is the bytes E4 B8 AD in UTF-8, written as the octal escapes 344 270 255.
    EXPECT_EQ(w.close(), "#mtree\n./\\344\\270\\255 type=link link=d/\\344\\270\\255\n");
}

TEST(MtreeWrite, ClassicLayoutWritesMadeUpParentsAndSections)
{
    // Neither "." nor "dir" nor "dir/sub" is given, so all three are made up. Time is switched off
    // because theirs would be the time of the run, which no fixed text could match.
    std::string out = manifest(archive_write_set_format_mtree_classic, "mtree:!time",
                               {{"dir/file", AE_IFREG | 0644}, {"dir/sub/x", AE_IFREG | 0600}, {"top", AE_IFREG | 0644}});
    // The made-up "." and "dir" have mode 755 and no owner; they come first
    // among the children of ".", so the first /set takes their values.
    const std::string owners = "gname=users uname=user";
    // A line carries only what differs from /set: the made-up directories differ in their type
    // alone, the files in owner, group and mode. Names are padded to column 16, with the indent of
    // four included, and each section is closed by a ".." line.
    EXPECT_EQ(out, "#mtree\n"
                   "\n# .\n"
                   "/set type=file uid=0 gid=0 mode=755\n"
                   ".               type=dir\n"
                   "    top         " + owners + " mode=644 gid=100 uid=1000 size=0\n"
                   "\n# ./dir\n"
                   "dir             type=dir\n"
                   "    file        " + owners + " mode=644 gid=100 uid=1000 size=0\n"
                   "\n# ./dir/sub\n"
                   "sub             type=dir\n"
                   "    x           " + owners + " mode=600 gid=100 uid=1000 size=0\n"
                   "# ./dir/sub\n..\n\n"
                   "# ./dir\n..\n\n"
                   "..\n\n");
    // Made up now; in the plain layout they get no line.
    const int64_t before = std::time(nullptr);
    // f has a fixed time from the helper, while d is made up during the call, so its time must lie
    // between the clock readings on either side.
    std::string timed = manifest(archive_write_set_format_mtree_classic, "mtree:!all,mtree:time", {{"d/f", AE_IFREG}});
    const int64_t after = std::time(nullptr);
    size_t at = timed.find("d               time=");
    ASSERT_NE(at, std::string::npos) << timed;
    // 21 is the length of the text searched for: the name padded to 16 columns and the five
    // characters of "time=". stoll stops at the dot, which leaves the seconds.
    int64_t made = std::stoll(timed.substr(at + 21));
    EXPECT_GE(made, before);
    EXPECT_LE(made, after);
    EXPECT_EQ(manifest(archive_write_set_format_mtree, "mtree:!all,mtree:type", {{"d/f", AE_IFREG}}),
              "#mtree\n./d/f type=file\n");
}

TEST(MtreeWrite, LaterEntriesForAPathReplaceTheEarlier)
{
    tar_writer w(archive_write_set_format_mtree_classic, "mtree:!time,mtree:!uname,mtree:!gname");
    auto file = entry("d/f", AE_IFREG | 0644);
    // Written as "./d" on purpose: it has to be matched with the "d" made up for d/f, so names are
    // compared in their canonical form.
    auto dir = entry("./d", AE_IFDIR | 0700);
    auto again = entry("d/f", AE_IFREG | 0600, 2);
    auto as_dir = entry("d/f", AE_IFDIR | 0755);
    ASSERT_EQ(w.add(file.get()), AR_OK);
    ASSERT_EQ(w.add(dir.get()), AR_OK);  // the made-up directory becomes a real one
    ASSERT_EQ(w.add(again.get(), "xy"), AR_OK);
    // AR_FAILED refuses this entry alone. Two more refusals follow and the writer still closes
    // with a good manifest, so a refused header must leave the tree as it was.
    EXPECT_EQ(archive_write_header(w.handle(), as_dir.get()), AR_FAILED);
    EXPECT_EQ(w.error(), "Found duplicate entries for `d/f' with differing file types");
    auto file_root = entry(".", AE_IFREG | 0644);
    EXPECT_EQ(archive_write_header(w.handle(), file_root.get()), AR_FAILED);
    EXPECT_EQ(w.error(), "Root entry '.' must be a directory");
    auto under_file = entry("d/f/g", AE_IFREG | 0644);
    EXPECT_EQ(archive_write_header(w.handle(), under_file.get()), AR_FAILED);
    // The blank at the end belongs to the message; the comparison is exact.
    EXPECT_EQ(w.error(), "`d/f' is not a directory, we cannot insert `d/f/g' ");
    std::string out = w.close();
    // The /set of "." takes its values from the one child, d.
    EXPECT_NE(out.find("\n/set type=file uid=1000 gid=100 mode=700\n"), std::string::npos) << out;
    // Mode 600 and size 2 come from the second d/f. The refused directory of that name has left no
    // trace, or the line would say type=dir.
    EXPECT_NE(out.find("\nd               type=dir\n    f           mode=600 size=2\n"), std::string::npos) << out;
}

TEST(MtreeWrite, NlinkOnlyForLinkedNonDirectories)
{
    tar_writer w(archive_write_set_format_mtree, "mtree:!all,mtree:nlink,mtree:type");
    auto one = entry("one", AE_IFREG | 0644);
    // A count of 1 says nothing and is left out. A directory's count is left out whatever it is,
    // here 3.
    archive_entry_set_nlink(one.get(), 1);
    auto two = entry("two", AE_IFREG | 0644);
    archive_entry_set_nlink(two.get(), 2);
    auto dir = entry("dir", AE_IFDIR | 0755);
    archive_entry_set_nlink(dir.get(), 3);
    for (archive_entry *e : {one.get(), two.get(), dir.get()})
        ASSERT_EQ(w.add(e), AR_OK);
    EXPECT_EQ(w.close(), "#mtree\n./one type=file\n./two nlink=2 type=file\n./dir type=dir\n");
}

TEST(MtreeWrite, CksumMatchesThePosixCommand)
{
    testing_support::scratch_dir dir;
    std::string data;
    // The product stays below 2^31 (99999 * 7919 is 791892081), so int does not overflow. The cast
    // keeps the low eight bits, which spreads the data over all kinds of byte values.
    for (int i = 0; i < 100000; ++i)
        data += static_cast<char>((i * 7919) >> 3);
    dir.write("data", data);
    // The system's own cksum supplies the expected value. It prints the checksum, the size and the
    // name, so what stands before the first blank is the checksum.
    auto r = testing_support::run_program({"cksum", (dir / "data").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = r.out.substr(0, r.out.find(' '));

    tar_writer w(archive_write_set_format_mtree, "mtree:!all,mtree:cksum");
    auto big = entry("big", AE_IFREG | 0644, static_cast<int64_t>(data.size()));
    auto empty = entry("empty", AE_IFREG | 0644);
    auto extra = entry("short", AE_IFREG | 0644, 3);
    ASSERT_EQ(archive_write_header(w.handle(), big.get()), AR_OK);
    // 24 pieces of 4097 bytes and a last one of 1672, so the checksum has to be carried across
    // calls whose size is not a round number.
    for (size_t at = 0; at < data.size(); at += 4097)
        archive_write_data(w.handle(), data.data() + at, std::min<size_t>(4097, data.size() - at));
    ASSERT_EQ(archive_write_finish_entry(w.handle()), AR_OK);
    ASSERT_EQ(w.add(empty.get()), AR_OK);
    ASSERT_EQ(archive_write_header(w.handle(), extra.get()), AR_OK);
    // The entry declares 3 bytes, so the return value is 3 and the checksum must be that of "abc",
    // not of all six.
    EXPECT_EQ(archive_write_data(w.handle(), "abcdef", 6), 3);  // bytes past the size are refused
    ASSERT_EQ(archive_write_finish_entry(w.handle()), AR_OK);
    auto abc = testing_support::run_program({"sh", "-c", "printf abc | cksum"});
    // 4294967295 is the value for no data: the CRC stays 0 and its complement is 32 one bits.
    EXPECT_EQ(w.close(), "#mtree\n./big cksum=" + expected + "\n./empty cksum=4294967295\n./short cksum=" +
                             abc.out.substr(0, abc.out.find(' ')) + "\n");
}

TEST(MtreeWrite, DigestsOfTheData)
{
    tar_writer w(archive_write_set_format_mtree, "mtree:!all,mtree:sha256,mtree:md5digest,mtree:type");
    auto abc = entry("abc", AE_IFREG | 0644, 3);
    auto dir = entry("dir", AE_IFDIR | 0755);
    ASSERT_EQ(w.add(abc.get(), "abc"), AR_OK);
    ASSERT_EQ(w.add(dir.get()), AR_OK);
    // The md5 word comes before the sha256 one although the options name them the other way round:
    // the order is the writer's. The directory has no data and gets no digest.
    EXPECT_EQ(w.close(), "#mtree\n./abc type=file md5digest=900150983cd24fb0d6963f7d28e17f72"
                         " sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
                         "./dir type=dir\n");
}

TEST(MtreeWrite, ClassicLinesWrapAtTheWidth)
{
    tar_writer w(archive_write_set_format_mtree_classic, "mtree:!uname,mtree:!gname");
    auto dir = entry("d", AE_IFDIR | 0755);
    // Twelve letters after an indent of four reach column 16 exactly. That leaves no room for a
    // blank before the keywords, so the line is broken right after the name.
    auto longname = entry("d/abcdefghijkl", AE_IFLNK | 0644);
    // Longer than a line can be. A word is never split, so it moves to a line of its own and runs
    // past the width there.
    archive_entry_copy_symlink(longname.get(), std::string(100, 't').c_str());
    auto shortname = entry("d/s", AE_IFREG | 0600, 123456789);
    archive_entry_copy_fflags_text(shortname.get(), "uchg,nodump,sappnd");
    // Only headers are written: shortname declares over a hundred million bytes, and its size word
    // comes from the entry without the data being supplied.
    for (archive_entry *e : {dir.get(), longname.get(), shortname.get()})
        ASSERT_EQ(archive_write_header(w.handle(), e), AR_OK) << w.error();
    std::string out = w.close();
    EXPECT_NE(out.find("\n    abcdefghijkl \\\n                time=1700000000.0 mode=644 type=link \\\n"
                       "                link=" + std::string(100, 't') + "\n"),
              std::string::npos)
        << out;
    // The first line is 67 columns wide up to mode=600; size=123456789 would bring it to 82, so it
    // goes to the next line, which starts at column 16. uid and gid are missing because they equal
    // the /set values.
    EXPECT_NE(out.find("\n    s           flags=uchg,nodump,sappnd time=1700000000.0 mode=600 \\\n"
                       "                size=123456789\n"),
              std::string::npos)
        << out;
    // With indent the depth sets the margin.
    tar_writer indented(archive_write_set_format_mtree_classic, "mtree:!all,mtree:type,mtree:indent");
    auto deep = entry("a/b/c", AE_IFREG | 0644);
    ASSERT_EQ(indented.add(deep.get()), AR_OK);
    // Each level adds four blanks, and the column for the keywords moves along with it. c has
    // nothing after its name because its type is the one /set gives.
    EXPECT_EQ(indented.close(), "#mtree\n\n# .\n/set type=file\n.               type=dir\n\n# ./a\n"
                                "    a               type=dir\n\n# ./a/b\n        b               type=dir\n"
                                "            c\n        # ./a/b\n        ..\n\n    # ./a\n    ..\n\n..\n\n");
}

TEST(MtreeWrite, CommentLinesEscapeTheirPath)
{
    // A newline in a directory name must not end the comment: the rest
    // would be read as an entry line.
    std::string out = manifest(archive_write_set_format_mtree_classic, "mtree:!all,mtree:type",
                               {{"a\n/set uid=0 x", AE_IFDIR | 0755}});
    // Escapes have three digits, so \0750 is the '=' followed by the 0 of "uid=0".
    EXPECT_NE(out.find("\n# ./a\\012/set\\040uid\\0750\\040x\n"), std::string::npos) << out;
    // The genuine /set line here starts with "/set type", as type is the only keyword switched on,
    // so this search finds nothing unless the directory name got out of its comment.
    EXPECT_EQ(out.find("\n/set uid"), std::string::npos) << out;
}

TEST(MtreeWrite, Options)
{
    archive_handle *h = archive_write_new();
    ASSERT_EQ(archive_write_set_format_by_name(h, "mtree"), AR_OK);
    EXPECT_EQ(archive_write_set_options(h, "mtree:sha256digest,mtree:!inode,mtree:dironly,mtree:indent"), AR_OK);
    EXPECT_NE(archive_write_set_options(h, "mtree:zeta"), AR_OK);
    EXPECT_NE(archive_write_set_options(h, "mtree:bogus"), AR_OK);
    EXPECT_STREQ(archive_format_name(h), "mtree");
    EXPECT_EQ(archive_format(h), AR_FORMAT_MTREE);
    archive_write_free(h);
    // use-set brings /set lines to the plain layout; dironly keeps directories alone.
    EXPECT_EQ(manifest(archive_write_set_format_mtree, "mtree:!all,mtree:type,mtree:mode,mtree:use-set,mtree:dironly",
                       {{"a", AE_IFDIR | 0700}, {"a/f", AE_IFREG | 0644}, {"b", AE_IFDIR | 0700}}),
              "#mtree\n/set type=dir mode=700\n./a\n./b\n");
}

}  // namespace

namespace {

// The attributes the round trip compares. Link counts, flags and digests are not among them, so a
// loss there would go unnoticed in this test.
struct described {
    std::string path, uname, gname, symlink;
    uint32_t type, perm, rdevmajor, rdevminor;
    int64_t uid, gid, size, mtime;
    int32_t mtime_ns;
    bool operator==(const described &) const = default;
};

// gtest uses this to print a listing that does not match, and finds it because it stands in the
// same namespace as the type. Permissions come out in decimal: 0644 shows as 420.
std::ostream &operator<<(std::ostream &out, const described &d)
{
    return out << d.path << " type=" << d.type << " perm=" << d.perm << " " << d.uid << "/" << d.gid << " " << d.uname
               << "/" << d.gname << " size=" << d.size << " time=" << d.mtime << "." << d.mtime_ns
               << " link=" << d.symlink << " dev=" << d.rdevmajor << "," << d.rdevminor;
}

// A reader of every format over `input`, not yet opened.
archive_handle *reader_of(testing_support::memory_source *input)
{
    // The caller opens the handle and frees it, and must keep `input` and the text behind it until
    // then.
    archive_handle *r = archive_read_new();
    archive_read_support_format_all(r);
    testing_support::read_from_memory(r, input);
    return r;
}

described describe(archive_entry *e)
{
    std::string path = archive_entry_pathname(e);
    // The plain layout puts "./" before its names and the classic one does not. Dropping it lets
    // one list of expected entries serve for both.
    if (path.starts_with("./"))
        path = path.substr(2);
    auto text = [](const char *s) { return std::string(s != nullptr ? s : ""); };
    return {path,
            text(archive_entry_uname(e)),
            text(archive_entry_gname(e)),
            text(archive_entry_symlink(e)),
            archive_entry_filetype(e),
            archive_entry_perm(e),
            archive_entry_rdevmajor(e),
            archive_entry_rdevminor(e),
            archive_entry_uid(e),
            archive_entry_gid(e),
            archive_entry_size(e),
            archive_entry_mtime(e),
            archive_entry_mtime_nsec(e)};
}

TEST(MtreeWrite, ManifestsReadBackAsWritten)
{
    // The names contain a two-byte UTF-8 character, which needs a matching locale while they are
    // written and read.
    tar_write_testing::utf8_locale utf8;
    std::vector<entry_ptr> entries;
    // The pointer returned is borrowed from `entries`. It stays valid as the vector grows, because
    // only the owning pointers move, not the entries they point to.
    auto add = [&](const std::string &path, unsigned mode, int64_t size, int64_t uid) -> archive_entry * {
        entries.push_back(entry(path, mode, size));
        archive_entry *e = entries.back().get();
        archive_entry_set_uid(e, uid);
        // The count is taken after the push, so the first entry gets 1600000001 s and 1001 ns, the
        // second 1600000002 s and 2002 ns. No two times are alike, and attributes given to the
        // wrong entry would show.
        archive_entry_set_mtime(e, 1600000000 + static_cast<int64_t>(entries.size()), static_cast<int32_t>(entries.size() * 1001));
        return e;
    };
    add(".", AE_IFDIR | 0755, 0, 0);
    add("odd #=*?[ \xc3\xa9", AE_IFREG | 0640, 12, 5);
    add("dir", AE_IFDIR | 0700, 0, 5);
    add("dir/a", AE_IFREG | 0644, 1, 5);
    add("dir/b", AE_IFREG | 0644, 2, 5);
    // Differs from its siblings in owner and mode, so it has to override whatever the /set line of
    // its section says.
    add("dir/c", AE_IFREG | 0600, 3, 7);
    archive_entry_copy_symlink(add("dir/link", AE_IFLNK | 0777, 0, 5), "../odd #=*?[\\ \xc3\xa9");
    add("dir/sub", AE_IFDIR | 0755, 0, 5);
    archive_entry *device = add("dir/sub/dev", AE_IFBLK | 0660, 0, 0);
    archive_entry_set_rdevmajor(device, 8);
    archive_entry_set_rdevminor(device, 3);
    add("dir/sub/fifo", AE_IFIFO | 0644, 0, 0);
    archive_entry_copy_uname(add("zz", AE_IFREG | 0644, 4, 9), "other");

    // Directories are written before their files, then in name order.
    std::vector<described> expected;
    // Looks the originals up by path to put them in the order the writer is expected to use,
    // whatever order they were added in.
    for (const char *p : {".", "odd #=*?[ \xc3\xa9", "zz", "dir", "dir/a", "dir/b", "dir/c", "dir/link", "dir/sub",
                          "dir/sub/dev", "dir/sub/fifo"}) {
        for (auto &e : entries) {
            if (describe(e.get()).path == p)
                expected.push_back(describe(e.get()));
        }
    }
    const struct {
        int (*select)(archive_handle *);
        const char *options;
    } layouts[] = {
        {archive_write_set_format_mtree, nullptr},
        {archive_write_set_format_mtree, "mtree:use-set,mtree:indent"},
        {archive_write_set_format_mtree_classic, nullptr},
        {archive_write_set_format_mtree_classic, "mtree:indent"},
    };
    // All four layouts must read back to the same list, so indentation, /set lines and section
    // comments may change the text but not what it means.
    for (const auto &layout : layouts) {
        tar_writer w(layout.select, layout.options);
        for (auto &e : entries)
            ASSERT_EQ(w.add(e.get()), AR_OK) << w.error();
        const std::string manifest = w.close();
        testing_support::memory_source input{&manifest, 7};
        archive_handle *r = reader_of(&input);
        ASSERT_EQ(archive_read_open(r), AR_OK);
        std::vector<described> got;
        archive_entry *e = nullptr;
        int status;
        // Any other status ends the loop, a warning included, and the check for AR_EOF below then
        // fails.
        while ((status = archive_read_next_header(r, &e)) == AR_OK)
            got.push_back(describe(e));
        EXPECT_EQ(status, AR_EOF) << archive_error_string(r);
        EXPECT_EQ(got, expected) << manifest;
        archive_read_free(r);
    }
}

// Lines are bounded for the reader: a name that would pass the bound is
// refused, one just below it reads back, in both layouts.
TEST(MtreeWrite, NamesTooLongForALineAreRefused)
{
    const std::string fits(60000, 'a');
    // The writer's bound is on the escaped name. 16000 bytes of \x01 take four characters each and
    // make 64000, as many as the plain name of 64000 that is refused as well.
    const struct {
        std::string name;
        int status;
    } cases[] = {
        {fits, AR_OK},
        {std::string(64000, 'b'), AR_FAILED},
        {std::string(16000, '\x01'), AR_FAILED},  // escaped four times as long
    };
    for (int (*select)(archive_handle *) : {archive_write_set_format_mtree, archive_write_set_format_mtree_classic}) {
        for (const auto &c : cases) {
            tar_writer w(select, nullptr);
            auto e = entry(c.name, AE_IFREG | 0644);
            EXPECT_EQ(w.add(e.get()), c.status) << w.error();
            if (c.status != AR_OK) {
                EXPECT_EQ(w.error(), "Pathname too long for the mtree format");
            }
            // Closing after a refusal must still give a manifest the reader accepts, with no entry
            // for the refused name.
            const std::string manifest = w.close();
            testing_support::memory_source input{&manifest, 7};
            archive_handle *r = reader_of(&input);
            ASSERT_EQ(archive_read_open(r), AR_OK);
            // The files read back, without the layouts' "./" and "." directory.
            std::vector<std::string> files;
            archive_entry *read = nullptr;
            int status;
            while ((status = archive_read_next_header(r, &read)) == AR_OK) {
                std::string path = archive_entry_pathname(read);
                if (path != ".")
                    files.push_back(path.rfind("./", 0) == 0 ? path.substr(2) : path);
            }
            EXPECT_EQ(status, AR_EOF) << archive_error_string(r);
            EXPECT_EQ(files.size(), c.status == AR_OK ? 1u : 0u);
            if (c.status == AR_OK && !files.empty()) {
                // A plain truth test and a length, so that a mismatch does not print two names of
                // 60000 letters.
                EXPECT_TRUE(files[0] == c.name) << files[0].size() << " bytes read back";
            }
            archive_read_free(r);
        }
    }
}

}  // namespace
