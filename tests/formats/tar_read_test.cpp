// The tar reader end to end on hand-made archives: the shapes that no peer
// writes, or that a peer cannot be made to write on purpose.
#include <gtest/gtest.h>

#include <string>

#include "tar_read_blocks.h"
#include "support/tar_read_memory.h"
#include "tessarolin/entry.h"
#include "tessarolin/read.h"

namespace {

using tar_blocks::body;
using tar_blocks::end_of_archive;
using tar_blocks::header;
using tar_blocks::magic;
using tar_blocks::pax_record;
using tar_memory::read_tar;

// The size field is taken from the data, so header and body agree. Tests that need them to differ
// build the header by hand.
std::string file(const std::string &name, const std::string &data, char typeflag = '0', magic kind = magic::ustar)
{
    return header(name, typeflag, data.size(), kind).done() + body(data);
}

// Wraps content as the body of a header that describes something else. The name is a filler; the
// tests tell such headers apart by the typeflag.
std::string extension(char typeflag, const std::string &content, magic kind = magic::ustar)
{
    return header("././@Extension", typeflag, content.size(), kind).done() + body(content);
}

std::string pax(const std::string &records) { return extension('x', records); }

TEST(TarRead, EndMarkersAndConcatenatedArchives)
{
    // A single zero block is accepted as an end marker just like the usual two, and neither form
    // gives an entry or an error.
    for (const std::string &input : {std::string(512, '\0'), end_of_archive()}) {
        const auto r = read_tar(input);
        EXPECT_EQ(r.end_status, AR_EOF);
        EXPECT_TRUE(r.entries.empty());
    }
    // By default reading stops at the first end marker and the second archive is ignored. With the
    // option the reader goes on past the zero blocks.
    const std::string two = file("a", "one") + end_of_archive() + file("b", "two") + end_of_archive();
    auto r = read_tar(two);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.end_status, AR_EOF);
    r = read_tar(two, "tar:read_concatenated_archives=1");
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].path, "b");
    EXPECT_EQ(r.entries[1].data, "two");
}

TEST(TarRead, ChecksumsAndResynchronising)
{
    std::string bad = file("bad", "");
    // Changed after the checksum was written, so the sum is off by 32. The file has no body, so
    // the next block is a valid header and the reader finds its place again there.
    bad[0] = 'B';
    // Small client blocks make every header span blocks of the source.
    const auto r = read_tar(file("a", "1") + bad + file("c", "3") + end_of_archive(), "", 7);
    ASSERT_EQ(r.entries.size(), 3u);
    // The damaged header takes up a slot of its own with AR_RETRY, which tells the caller to go
    // on; "c" then follows unharmed.
    EXPECT_EQ(r.entries[1].status, AR_RETRY);
    EXPECT_EQ(r.entries[1].error, "Damaged tar archive (bad header checksum)");
    EXPECT_EQ(r.entries[2].path, "c");
    EXPECT_EQ(r.entries[2].data, "3");

    const std::string high = "caf\xC3\xA9\xFF";
    // The name has three bytes above 0x7F, so the signed sum is 768 below the unsigned one and
    // only the signed comparison can match.
    const auto s = read_tar(header(high).done(true) + end_of_archive());
    ASSERT_EQ(s.entries.size(), 1u) << "a signed-byte checksum is accepted";
    EXPECT_EQ(s.entries[0].path, high);

    // After an extension header a bad checksum cannot be skipped.
    const auto t = read_tar(pax(pax_record("path", "long")) + bad + end_of_archive());
    EXPECT_EQ(t.end_status, AR_FATAL);
    EXPECT_EQ(t.end_error, "Damaged tar archive (bad header checksum)");
}

TEST(TarRead, EndOfInputInsideAChain)
{
    // 'x' and 'L' describe a following file, so input that ends after them is damaged. 'g' and 'V'
    // need no file after them and end normally. The last two cases stop inside a header block and
    // inside a pax body that declares 600 bytes but has 300.
    struct {
        std::string input;
        int status;
        const char *error;
    } cases[] = {
        {pax(pax_record("path", "x")), AR_FATAL, "Damaged tar archive (end-of-archive within a sequence of headers)"},
        {extension('L', "long"), AR_FATAL, "Damaged tar archive (end-of-archive within a sequence of headers)"},
        {extension('g', pax_record("comment", "hi")), AR_EOF, ""},
        {extension('V', "label", magic::gnu), AR_EOF, ""},
        {file("a", "") + std::string(100, 'x'), AR_FATAL, "Truncated tar archive detected while reading next header"},
        {header("a", 'x', 600).done() + std::string(300, '1'), AR_FATAL,
         "Truncated tar archive detected while reading pax attribute name"},
    };
    for (const auto &c : cases) {
        const auto r = read_tar(c.input);
        EXPECT_EQ(r.end_status, c.status) << c.error;
        EXPECT_EQ(r.end_error, c.error);
    }
    // The header is whole, so the entry is still delivered. The fault shows only when the data is
    // read, where 700 of the 2000 declared bytes exist, and it is kept in the data status.
    const auto r = read_tar(header("a", '0', 2000).done() + std::string(700, 'x'));
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].data_status, AR_FATAL);
    EXPECT_EQ(r.entries[0].data_error, "Truncated tar archive detected while reading data");
}

TEST(TarRead, TypeflagsAndLinks)
{
    std::string archive;
    // The size field says 1000 although nothing is stored. If the reader believed it, it would
    // skip two blocks and lose the next two headers.
    archive += header("hard", '1', 1000).field(157, 100, "target").done();  // ustar: no data follows
    archive += header("sym", '2', 0).field(157, 100, "dest").done();
    archive += header("tty", '3').octal(329, 8, 4).octal(337, 8, 64).done();
    archive += header("dir", '5').done();
    archive += header("fifo", '6').done();
    archive += file("dump", "names\n", 'D', magic::gnu);
    // The mode includes the type bits 060000, a block device. With typeflag 'M' the type comes
    // from these bits, where an ordinary file would take it from the typeflag.
    archive += header("cont", 'M', 3).octal(100, 8, 060644).done() + body("abc");
    // Without a magic, a trailing slash in the name is what makes this a directory. It still has
    // 512 stored bytes, which must be skipped to reach the next header.
    archive += header("old/", '0', 512, magic::v7).done() + body(std::string(512, 'X'));
    // An unknown typeflag is read as a regular file.
    archive += file("unknown", "u", 'Q');
    archive += end_of_archive();
    const auto r = read_tar(archive);
    ASSERT_EQ(r.entries.size(), 9u) << r.end_error;
    EXPECT_EQ(r.entries[0].type, AE_IFREG);
    EXPECT_EQ(r.entries[0].hardlink, "target");
    EXPECT_EQ(r.entries[0].size, 0) << "a ustar hard link without pax carries no data";
    EXPECT_EQ(r.entries[1].type, AE_IFLNK);
    EXPECT_EQ(r.entries[1].symlink, "dest");
    EXPECT_EQ(r.entries[2].type, AE_IFCHR);
    EXPECT_EQ(r.entries[2].rdevmajor, 4u);
    EXPECT_EQ(r.entries[2].rdevminor, 64u);
    EXPECT_EQ(r.entries[3].type, AE_IFDIR);
    EXPECT_EQ(r.entries[4].type, AE_IFIFO);
    EXPECT_EQ(r.entries[5].type, AE_IFDIR);
    EXPECT_EQ(r.entries[5].data, "names\n") << "a dump directory keeps its body";
    EXPECT_EQ(r.entries[6].type, AE_IFBLK) << "'M' keeps the mode's type";
    EXPECT_EQ(r.entries[6].data, "abc");
    EXPECT_EQ(r.entries[7].type, AE_IFDIR) << "an old-style directory";
    EXPECT_EQ(r.entries[7].data, "");
    EXPECT_EQ(r.entries[8].path, "unknown") << "the directory's stored bytes were skipped";
    EXPECT_EQ(r.entries[8].type, AE_IFREG);
    for (size_t i = 0; i < r.entries.size(); ++i) {
        // The headers used here carry no inode numbers, so the reader counts entries from 1 and
        // uses device 1 for all of them. Hard links also get a number of their own.
        EXPECT_EQ(r.entries[i].ino, static_cast<int64_t>(i + 1));
        EXPECT_EQ(r.entries[i].dev, 1u);
    }
}

TEST(TarRead, HardLinkDataByDialect)
{
    const std::string data(1000, 'h');
    const std::string link = header("link", '1', 1000).field(157, 100, "t").done() + body(data);
    // The only record is a comment, so it is the presence of a pax header and not a size record
    // that makes the reader honour the link's size. The same link without one would be taken to
    // have no body.
    auto r = read_tar(pax(pax_record("comment", "x")) + link + end_of_archive());
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].size, 1000) << "pax keeps the body";
    EXPECT_EQ(r.entries[0].data, data);
    // A GNU hard link with a size but no body behind it: "next" is found only if the 1000 bytes
    // are not skipped.
    r = read_tar(header("link", '1', 1000, magic::gnu).field(157, 100, "t").done() + file("next", "n") +
                 end_of_archive());
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].size, 0);
    EXPECT_EQ(r.entries[1].path, "next");
}

TEST(TarRead, NumberFormsAndPrefix)
{
    // Base-256 again: 0x2DC6C0 is 3000000, which is more than seven octal digits can hold.
    const std::string uid_3000000 = std::string("\x80\0\0\0\0\x2D\xC6\xC0", 8);
    // Fields are replaced before done(), so the checksum covers them. The prefix at 345 is joined
    // to the name with a slash.
    std::string block = header("name")
                            .field(100, 8, std::string(" 000644\0", 8))
                            .field(108, 8, uid_3000000)
                            .field(345, 155, "some/prefix")
                            .done();
    const auto r = read_tar(block + end_of_archive());
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].perm, 0644u);
    EXPECT_EQ(r.entries[0].uid, 3000000);
    EXPECT_EQ(r.entries[0].path, "some/prefix/name");
    EXPECT_EQ(r.format_name, "POSIX ustar format");

    // The 2 stands in byte 7, which counts units of 2^32, so the size is 8 GiB. No body follows,
    // so only the size is checked.
    const auto big = read_tar(header("huge").field(124, 12, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)).done());
    ASSERT_EQ(big.entries.size(), 1u);
    EXPECT_EQ(big.entries[0].size, 8589934592LL);
    // Twelve 0xFF bytes are -1 in base-256. The number itself is well formed, so it is the size
    // check that refuses it, and the read ends.
    const auto negative = read_tar(header("neg").field(124, 12, std::string(12, '\xFF')).done());
    EXPECT_EQ(negative.end_status, AR_FATAL);
    EXPECT_EQ(negative.end_error, "Tar entry has negative file size");
}

TEST(TarRead, PaxTimesAndMalformedRecords)
{
    // The header's own mtime is 1700000000 with no fraction, so those values with a warning mean
    // that the pax time was dropped. -1.5 is kept as -2 s plus half a second.
    struct {
        std::string records;
        int status;
        int64_t mtime;
        int32_t mtime_ns;
        const char *error;
    } cases[] = {
        {"30 mtime=1700000000.123456789\n", AR_OK, 1700000000, 123456789, ""},
        {pax_record("mtime", "-1.5"), AR_OK, -2, 500000000, ""},
        {pax_record("mtime", "12x"), AR_WARN, 1700000000, 0, "Ignoring malformed pax mtime"},
        // one more than its text: the next record is misaligned
        {"31 mtime=1700000000.123456789\n" + pax_record("uid", "5"), AR_WARN, 1700000000, 0,
         "Malformed pax attributes"},
        {"4 x\n", AR_WARN, 1700000000, 0, "Ignoring malformed pax attributes: overlarge attribute name"},
    };
    for (const auto &c : cases) {
        // A malformed record costs the entry a warning and not its delivery, so the data is
        // compared in each case.
        const auto r = read_tar(pax(c.records) + file("f", "data") + end_of_archive());
        ASSERT_EQ(r.entries.size(), 1u) << c.records << r.end_error;
        EXPECT_EQ(r.entries[0].status, c.status) << c.records;
        EXPECT_EQ(r.entries[0].error, c.error) << c.records;
        EXPECT_EQ(r.entries[0].mtime, c.mtime) << c.records;
        EXPECT_EQ(r.entries[0].mtime_ns, c.mtime_ns) << c.records;
        EXPECT_EQ(r.entries[0].data, "data") << "the entry is still delivered";
    }
}

TEST(TarRead, PaxHeaderFailures)
{
    // These faults end the whole read, unlike the malformed records that only warn: an empty
    // header, a per-file keyword in a global header, a negative size, two 'x' headers for one
    // file, and a number of 65 digits, which sets no message.
    struct {
        std::string input;
        const char *error;
    } cases[] = {
        {extension('x', ""), "Invalid empty pax extended header"},
        {extension('g', ""), "Invalid empty pax global extended header"},
        {extension('g', pax_record("mtime", "1")), "Unsupported pax global extended header attribute 'mtime'"},
        {pax(pax_record("size", "-3")), "Tar size attribute overflow"},
        {pax(pax_record("path", "a")) + pax(pax_record("path", "b")), "Redundant 'x' header"},
        {pax(pax_record("uid", std::string(65, '1'))), ""},
    };
    for (const auto &c : cases) {
        // A good file follows in each input, so the failure comes from the extension headers and
        // not from a missing entry.
        const auto r = read_tar(c.input + file("f", "") + end_of_archive());
        EXPECT_EQ(r.end_status, AR_FATAL) << c.error;
        EXPECT_EQ(r.end_error, c.error);
    }
    // A comment is allowed in a global header. The format name shows that 'g' alone is enough to
    // mark the archive as pax.
    const auto g = read_tar(extension('g', pax_record("comment", "fine")) + file("f", "") + end_of_archive());
    ASSERT_EQ(g.entries.size(), 1u);
    EXPECT_EQ(g.entries[0].status, AR_OK);
    EXPECT_EQ(g.format_name, "POSIX pax interchange format");
}

TEST(TarRead, PaxKeywordsFillTheEntry)
{
    // The records win over the header: the path replaces "short" and the link target replaces the
    // one at 157. SCHILY attributes carry raw bytes, NUL included, while TESSAROLIN ones have an
    // escaped name and a base64 value.
    const std::string records = pax_record("path", "a/very/long/" + std::string(150, 'p')) +
                                pax_record("linkpath", "the/target") + pax_record("uname", "alice") +
                                pax_record("gname", "staff") + pax_record("uid", "3000000") +
                                pax_record("gid", "77") + pax_record("atime", "1600000000.5") +
                                pax_record("SCHILY.xattr.user.plain", std::string("v\0w", 3)) +
                                pax_record("TESSAROLIN.xattr.user.a%3Db", "aGVsbG8=") +
                                pax_record("RHT.security.selinux", "ctx") + pax_record("comment", "ignored") +
                                pax_record("size", "5");
    // The link has a size record of 5 but no body. If the size were honoured, the reader would
    // skip the header of "next" and lose that entry.
    const auto r = read_tar(pax(records) + header("short", '2', 0).field(157, 100, "ignored").done() + "" +
                            file("next", "") + end_of_archive());
    ASSERT_GE(r.entries.size(), 1u) << r.end_error;
    const auto &e = r.entries[0];
    EXPECT_EQ(e.status, AR_OK) << e.error;
    EXPECT_EQ(e.path, "a/very/long/" + std::string(150, 'p'));
    EXPECT_EQ(e.symlink, "the/target");
    EXPECT_EQ(e.uname, "alice");
    EXPECT_EQ(e.gname, "staff");
    EXPECT_EQ(e.uid, 3000000);
    EXPECT_EQ(e.gid, 77);
    EXPECT_EQ(e.atime, 1600000000);
    EXPECT_EQ(e.size, 0) << "a symbolic link has no data";
    // The comparison depends on order: user.plain comes first among the records but is last here.
    const std::vector<std::pair<std::string, std::string>> xattrs = {
        {"security.selinux", "ctx"}, {"user.a=b", "hello"}, {"user.plain", std::string("v\0w", 3)}};
    EXPECT_EQ(e.xattrs, xattrs);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].path, "next");
}

TEST(TarRead, HdrcharsetBinaryKeepsBytes)
{
    // 0xE9 with nothing after it is not valid UTF-8, the usual encoding of pax text. The
    // hdrcharset record comes before the path so that it is known when the path is read.
    const std::string latin1 = "caf\xE9";
    const auto r = read_tar(pax(pax_record("hdrcharset", "BINARY") + pax_record("path", latin1)) + file("f", "") +
                            end_of_archive());
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, latin1);
}

TEST(TarRead, GnuLongNamesAndLabels)
{
    const std::string long_name(300, 'n');
    // The label gives no entry. Of the two 'L' headers the later one wins, and the entry carries a
    // warning about it. The 'K' text becomes the hard link target because the file's typeflag is
    // '1'.
    const auto r = read_tar(extension('V', "label", magic::gnu) + extension('L', "first", magic::gnu) +
                            extension('L', long_name, magic::gnu) + extension('K', "long/link", magic::gnu) +
                            header("short", '1', 0, magic::gnu).done() + end_of_archive());
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].status, AR_WARN);
    EXPECT_EQ(r.entries[0].error, "Damaged archive: Redundant 'L' headers may cause filenames to be incorrect");
    EXPECT_EQ(r.entries[0].path, long_name);
    EXPECT_EQ(r.entries[0].hardlink, "long/link");
    EXPECT_EQ(r.format_name, "GNU tar format");
}

TEST(TarRead, SparseMapsFromPaxRecords)
{
    // Only the 20 data bytes are stored. The size of 30 comes from the pax record, and the 10
    // bytes between the blocks are read back as zeros.
    const std::string data = std::string(10, 'a') + std::string(10, 'b');
    // 0.1: the map in one record; a hole between the two blocks
    auto r = read_tar(pax(pax_record("GNU.sparse.map", "0,10,20,10") + pax_record("GNU.sparse.size", "30")) +
                      file("s", data) + end_of_archive());
    ASSERT_EQ(r.entries.size(), 1u) << r.end_error;
    EXPECT_EQ(r.entries[0].size, 30);
    EXPECT_EQ(r.entries[0].sparse, (std::vector<std::pair<int64_t, int64_t>>{{0, 10}, {20, 10}}));
    EXPECT_EQ(r.entries[0].data, std::string(10, 'a') + std::string(10, '\0') + std::string(10, 'b'));

    // A map of one block over the whole file is a plain file.
    r = read_tar(pax(pax_record("GNU.sparse.map", "0,4") + pax_record("GNU.sparse.size", "4")) + file("d", "abcd") +
                 end_of_archive());
    ASSERT_EQ(r.entries.size(), 1u) << r.end_error;
    EXPECT_EQ(r.entries[0].status, AR_OK);
    EXPECT_TRUE(r.entries[0].sparse.empty());
    EXPECT_EQ(r.entries[0].data, "abcd");

    // 0.0: pairs of records; an earlier entry's half pair does not carry over
    const std::string first = pax(pax_record("GNU.sparse.numblocks", "1") + pax_record("GNU.sparse.offset", "4")) +
                              file("first", "xy");
    const std::string second = pax(pax_record("GNU.sparse.numbytes", "2") + pax_record("GNU.sparse.size", "2")) +
                               file("second", "zz");
    r = read_tar(first + second + end_of_archive());
    ASSERT_EQ(r.entries.size(), 2u) << r.end_error;
    EXPECT_EQ(r.entries[1].data, "zz");
    EXPECT_TRUE(r.entries[1].sparse.empty());

    // 1.0: the map leads the data, padded to a block
    const std::string map = "2\n0\n512\n4096\n512\n";
    const std::string stored = map + std::string(512 - map.size(), '\0') + std::string(512, 'A') + std::string(512, 'B');
    // Blocks of 13 bytes split the map's lines across reads. The stored size of 1536 includes the
    // map, while the entry reports the real size and the name from the records.
    r = read_tar(pax(pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
                     pax_record("GNU.sparse.name", "sparse/file") + pax_record("GNU.sparse.realsize", "4608")) +
                     file("GNUSparseFile.0/file", stored) + end_of_archive(),
                 "", 13);
    ASSERT_EQ(r.entries.size(), 1u) << r.end_error;
    EXPECT_EQ(r.entries[0].path, "sparse/file");
    EXPECT_EQ(r.entries[0].size, 4608);
    EXPECT_EQ(r.entries[0].sparse, (std::vector<std::pair<int64_t, int64_t>>{{0, 512}, {4096, 512}}));
    EXPECT_EQ(r.entries[0].data, std::string(512, 'A') + std::string(3584, '\0') + std::string(512, 'B'));

    // SUN.holesdata: a hole stored in the archive and skipped
    r = read_tar(pax(pax_record("SUN.holesdata", " 100 200")) + file("h", std::string(100, 'z') + std::string(100, 'd')) +
                 end_of_archive());
    ASSERT_EQ(r.entries.size(), 1u) << r.end_error;
    EXPECT_EQ(r.entries[0].sparse, (std::vector<std::pair<int64_t, int64_t>>{{100, 100}}));
    EXPECT_EQ(r.entries[0].data, std::string(100, '\0') + std::string(100, 'd'));
}

TEST(TarRead, SparseMapFaults)
{
    // In each case the map itself is at fault, and the whole read ends: the reader can no longer
    // tell where the data lies.
    struct {
        std::string input;
        const char *error;
    } cases[] = {
        // blocks out of order are refused by the entry
        {pax(pax_record("GNU.sparse.map", "20,5,0,5") + pax_record("GNU.sparse.size", "30")) + file("s", "0123456789"),
         "Malformed sparse map data"},
        // a 1.0 map whose count promises more lines than the data holds
        {pax(pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
             pax_record("GNU.sparse.realsize", "10")) +
             file("s", "99999999999999999999\n1\n"),
         "Line too long"},
        {pax(pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0")) + file("s", "1\n0x\n1\n"),
         "Malformed sparse map data"},
    };
    for (const auto &c : cases) {
        const auto r = read_tar(c.input + end_of_archive());
        EXPECT_EQ(r.end_status, AR_FATAL) << c.error;
        EXPECT_EQ(r.end_error, c.error);
    }
    // An old GNU map that promises an extension block the input lacks.
    const auto t = read_tar(header("s", 'S', 10, magic::gnu).octal(386, 12, 0).octal(398, 12, 10).field(482, 1, "\1").done());
    EXPECT_EQ(t.end_status, AR_FATAL);
    EXPECT_EQ(t.end_error, "Truncated tar archive detected while reading sparse file data");
    // An oversized map fails the entry alone.
    const auto f = read_tar(pax(pax_record("GNU.sparse.map", std::string(0x800001, '1'))) + file("big", "b") +
                            file("next", "n") + end_of_archive());
    ASSERT_EQ(f.entries.size(), 2u) << f.end_error;
    EXPECT_EQ(f.entries[0].status, AR_FAILED);
    EXPECT_EQ(f.entries[0].error, "Unreasonably large sparse map: 8388609 > 8388608");
    EXPECT_EQ(f.entries[1].data, "n");

    // A sparse map on a directory is only worth a warning, and the entry is still returned.
    const auto w = read_tar(pax(pax_record("GNU.sparse.map", "0,1")) + header("d", '5').done() + end_of_archive());
    ASSERT_EQ(w.entries.size(), 1u);
    EXPECT_EQ(w.entries[0].status, AR_WARN);
    EXPECT_EQ(w.entries[0].error, "Non-regular file cannot be sparse");
}

TEST(TarRead, AppleDoubleCompanion)
{
    // The companion must stand right before its file and share its directory. Without the option
    // it is an ordinary entry; with it, its body becomes the metadata of "dir/foo" and the entry
    // itself disappears.
    const std::string archive = file("dir/._foo", "MACMETA") + file("dir/foo", "content") + end_of_archive();
    auto r = read_tar(archive);
    ASSERT_EQ(r.entries.size(), 2u);
    r = read_tar(archive, "tar:mac-ext=1");
    ASSERT_EQ(r.entries.size(), 1u) << r.end_error;
    EXPECT_EQ(r.entries[0].path, "dir/foo");
    EXPECT_EQ(r.entries[0].data, "content");
    EXPECT_EQ(r.entries[0].mac_metadata, "MACMETA");
}

}  // namespace

namespace {

TEST(TarRead, SolarisAclAndSunPaxHeaders)
{
    // The body is an octal number that holds the ACL type, a NUL, the ACL text and a closing NUL.
    const std::string acl_body = std::string("01000000\0", 9) + "user::rwx,user:1234:r-x,group::r--,mask:r-x,other:---" +
                                 std::string("\0", 1);
    // The header says 0600, so 0740 can only come from the ACL: rwx for the owner, r-- for the
    // group and nothing for others. The group bits follow the group entry and not the mask, which
    // would give r-x.
    auto r = read_tar(extension('A', acl_body) + header("f", '0', 0).octal(100, 8, 0600).done() + end_of_archive());
    ASSERT_EQ(r.entries.size(), 1u) << r.end_error;
    EXPECT_EQ(r.entries[0].status, AR_OK) << r.entries[0].error;
    EXPECT_EQ(r.entries[0].perm, 0740u) << "the ACL's permissions stand against the header's mode";
    EXPECT_NE(r.entries[0].acl_text.find("user:1234:r-x"), std::string::npos) << r.entries[0].acl_text;
    EXPECT_EQ(r.format_name, "Solaris tar");

    // The number is read as octal, so 07000000 appears as 1835008 in the message. The last body
    // ends straight after the digits, leaving no room for any text.
    struct {
        std::string body;
        const char *error;
    } faults[] = {
        {std::string("0100x000\0u::rwx", 15), "Malformed Solaris ACL attribute (invalid digit)"},
        {std::string("07000000\0u::rwx", 15), "Malformed Solaris ACL attribute (unsupported type 1835008)"},
        {"01000000", "Malformed Solaris ACL attribute (body overflow)"},
    };
    for (const auto &f : faults) {
        // A bad ACL is dropped with a warning, and the file behind it is still read.
        r = read_tar(extension('A', f.body) + file("f", "") + end_of_archive());
        ASSERT_EQ(r.entries.size(), 1u) << f.error;
        EXPECT_EQ(r.entries[0].status, AR_WARN);
        EXPECT_EQ(r.entries[0].error, f.error);
    }

    // An 'X' header holds the same records as 'x' and applies to the next file in the same way;
    // only the reported format name differs.
    r = read_tar(extension('X', pax_record("path", "from/sun")) + file("f", "") + end_of_archive());
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, "from/sun");
    EXPECT_EQ(r.format_name, "POSIX pax interchange format (Sun variant)");
}

TEST(TarRead, HeaderCharsetOption)
{
    // The byte 0xE9 is U+00E9 in ISO-8859-1, which UTF-8 writes as C3 A9. The option names the
    // charset of the stored names, and the reader converts from it.
    const std::string archive = file("caf\xE9", "") + end_of_archive();
    auto r = read_tar(archive, "tar:hdrcharset=ISO-8859-1");
    ASSERT_EQ(r.entries.size(), 1u) << r.end_error;
    EXPECT_EQ(r.entries[0].path, "caf\xC3\xA9");
    r = read_tar(archive);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, "caf\xE9") << "without the option the bytes stay as they are";
}

}  // namespace

namespace {

TEST(TarRead, OptionValues)
{
    archive_handle *h = archive_read_new();
    // Comes before the option calls because the "tar:" prefix addresses this reader.
    ASSERT_EQ(archive_read_support_format_tar(h), AR_OK);
    EXPECT_EQ(archive_read_support_format_gnutar(h), AR_WARN) << "the same reader is registered once";
    // An unknown charset fails when the option is set, before any input is opened. The handle
    // still accepts the valid options after it.
    EXPECT_EQ(archive_read_set_options(h, "tar:hdrcharset=no-such-charset-here"), AR_FATAL);
    // Options are separated by commas, and one without "=value" is accepted as switched on.
    EXPECT_EQ(archive_read_set_options(h, "tar:compat-2x,tar:mac-ext"), AR_OK);
    archive_read_free(h);
}

}  // namespace
