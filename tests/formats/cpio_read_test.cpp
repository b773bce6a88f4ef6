// The cpio reader on archives built here byte by byte: every dialect's
// fields and padding, resynchronisation past garbage, hard links, the
// trailer, the "pwb" option and malformed or truncated input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/tar_read_memory.h"
#include "tessarolin/archive.h"

namespace {

using tar_memory::outcome;

// The byte layouts that encode() can build. newc and crc share one layout and differ in the last
// digit of the magic. The check field is written as zero for both, so the crc cases rely on a
// reader that accepts an entry whose check field is zero.
enum class dialect { odc, newc, crc, bin_le, bin_be, afio };

// Describes one entry for encode(), which writes the values without checking them, so a test can
// declare sizes that disagree with the stored bytes. The mode carries the file-type bits as well
// as the permissions, and a symbolic link's target goes into data.
struct member {
    member(std::string name_, std::string data_ = "", uint32_t mode_ = 0100644)
        : name(std::move(name_)), mode(mode_), data(std::move(data_))
    {
    }
    std::string name;
    uint32_t mode;
    std::string data;
    int64_t uid = 0, gid = 0;
    uint32_t nlink = 1;
    int64_t mtime = 0;
    uint32_t dev = 0;
    int64_t ino = 0;
    uint32_t rdev = 0;  // the whole number; newc stores its halves
    int64_t namesize = -1;  // -1: the name's length and its NUL; the stored name is cut or
                            // NUL-padded to it (at most 64 KiB of it are stored)
    int64_t filesize = -1;  // -1: the data's length
};

std::string number(const char *format, uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(value));
    return text;
}

// digits is a minimum width: 8 in six digits becomes 000010, but a value that needs more digits
// lengthens the field and moves everything behind it. Callers must pass values that fit; the same
// holds for hex().
std::string octal(uint64_t value, int digits) { return number(("%0" + std::to_string(digits) + "llo").c_str(), value); }
std::string hex(uint64_t value, int digits) { return number(("%0" + std::to_string(digits) + "llX").c_str(), value); }

int64_t namesize_of(const member &m) { return m.namesize >= 0 ? m.namesize : static_cast<int64_t>(m.name.size()) + 1; }
int64_t filesize_of(const member &m) { return m.filesize >= 0 ? m.filesize : static_cast<int64_t>(m.data.size()); }

// The outer remainder leaves an aligned string unchanged: 115 bytes padded to 4 get (4 - 3) % 4 =
// 1 byte, while 116 get (4 - 0) % 4 = 0 bytes rather than 4. multiple must not be zero.
std::string padded(std::string bytes, size_t multiple)
{
    bytes.append((multiple - bytes.size() % multiple) % multiple, '\0');
    return bytes;
}

// Keeps the low 16 bits of each value. 070707 is 0x71C7, so it is stored as C7 71 in little-endian
// order and as 71 C7 in big-endian order.
std::string words(const std::vector<uint32_t> &values, bool little)
{
    std::string out;
    for (uint32_t v : values) {
        const char lo = static_cast<char>(v & 0xFF), hi = static_cast<char>((v >> 8) & 0xFF);
        out += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

std::string encode(dialect d, const member &m)
{
    const uint64_t namesize = static_cast<uint64_t>(namesize_of(m));
    std::string name = m.name + '\0';
    // The cap keeps a declared size of 0xFFFFFFFF from allocating 4 GiB, while the header still
    // carries the full number. With a namesize of 3, "abcd" becomes "abc" and loses its NUL.
    name.resize(std::min<size_t>(namesize, 65536), '\0');
    const uint64_t filesize = static_cast<uint64_t>(filesize_of(m));
    switch (d) {
    case dialect::odc:
        // Eight fields of six digits, the magic among them, then 11, 6 and 11 digits make a header
        // of 76 bytes. Name and data follow without padding, so the next header may start at an
        // odd offset.
        return "070707" + octal(m.dev, 6) + octal(static_cast<uint64_t>(m.ino), 6) + octal(m.mode, 6) +
               octal(static_cast<uint64_t>(m.uid), 6) + octal(static_cast<uint64_t>(m.gid), 6) + octal(m.nlink, 6) +
               octal(m.rdev, 6) + octal(static_cast<uint64_t>(m.mtime), 11) + octal(namesize, 6) +
               octal(filesize, 11) + name + m.data;
    case dialect::newc:
    case dialect::crc:
        // The fixed part is 6 + 13 * 8 = 110 bytes and is padded together with the name, so the
        // data starts a multiple of 4 bytes after the start of the header. The data can then be
        // padded on its own, because what precedes it is already aligned.
        return padded((d == dialect::crc ? "070702" : "070701") + hex(static_cast<uint64_t>(m.ino), 8) +
                          hex(m.mode, 8) + hex(static_cast<uint64_t>(m.uid), 8) + hex(static_cast<uint64_t>(m.gid), 8) +
                          hex(m.nlink, 8) + hex(static_cast<uint64_t>(m.mtime), 8) + hex(filesize, 8) +
                          hex((m.dev >> 8) & 0xFF, 8) + hex(m.dev & 0xFF, 8) + hex((m.rdev >> 8) & 0xFF, 8) +
                          hex(m.rdev & 0xFF, 8) + hex(namesize, 8) + hex(0, 8) + name,
                      4) +
               padded(m.data, 4);
    case dialect::afio:
        // The letters m, n and s and the colon stand at the fixed offsets 30, 85, 98 and 115. The
        // header is 116 bytes long, and neither the name nor the data is padded.
        return "070727" + hex(m.dev, 8) + hex(static_cast<uint64_t>(m.ino), 16) + "m" + octal(m.mode, 6) +
               hex(static_cast<uint64_t>(m.uid), 8) + hex(static_cast<uint64_t>(m.gid), 8) + hex(m.nlink, 8) +
               hex(m.rdev, 8) + hex(static_cast<uint64_t>(m.mtime), 16) + "n" + hex(namesize, 4) + "0000" + "0000" +
               "s" + hex(filesize, 16) + ":" + name + m.data;
    case dialect::bin_le:
    case dialect::bin_be: {
        const bool little = d == dialect::bin_le;
        const auto ino = static_cast<uint32_t>(m.ino);
        const auto mtime = static_cast<uint32_t>(m.mtime);
        // mtime and filesize are split with the high word first in both byte orders; just the
        // bytes inside a word change places. An mtime of 0x12345678 is stored as 34 12 78 56 in
        // bin_le and as 12 34 56 78 in bin_be. Thirteen words give a header of 26 bytes.
        return padded(words({070707, m.dev, ino, m.mode, static_cast<uint32_t>(m.uid), static_cast<uint32_t>(m.gid),
                             m.nlink, m.rdev, mtime >> 16, mtime & 0xFFFF, static_cast<uint32_t>(namesize),
                             static_cast<uint32_t>(filesize >> 16), static_cast<uint32_t>(filesize & 0xFFFF)},
                            little) +
                          name,
                      2) +
               padded(m.data, 2);
    }
    }
    return {};
}

std::string trailer(dialect d)
{
    return encode(d, member("TRAILER!!!", "", 0));
}

std::string archive_of(dialect d, const std::vector<member> &members, bool with_trailer = true)
{
    std::string out;
    for (const member &m : members)
        out += encode(d, m);
    if (with_trailer)
        out += trailer(d);
    return out;
}

outcome read_cpio(const std::string &bytes, const std::string &options = "", size_t block = 10240)
{
    return tar_memory::read_archive(archive_read_support_format_cpio, bytes, options, block);
}

struct dialect_case {
    dialect d;
    int32_t format;
    const char *format_name;
};

const dialect_case all_dialects[] = {
    {dialect::odc, AR_FORMAT_CPIO_ODC, "POSIX octet-oriented cpio"},
    {dialect::newc, AR_FORMAT_CPIO_NEWC, "ASCII cpio (SVR4 with no CRC)"},
    {dialect::crc, AR_FORMAT_CPIO_NEWC_CRC, "ASCII cpio (SVR4 with CRC)"},
    {dialect::bin_le, AR_FORMAT_CPIO_BIN_LE, "cpio (little-endian binary)"},
    {dialect::bin_be, AR_FORMAT_CPIO_BIN_BE, "cpio (big-endian binary)"},
    {dialect::afio, AR_FORMAT_CPIO_AFIO_LARGE, "afio large ASCII"},
};

class every_dialect : public testing::TestWithParam<dialect_case> {};

// A file with odd sizes (padding in every dialect), a directory, a symbolic
// link and a device, read in one block and byte by byte.
TEST_P(every_dialect, reads_fields_types_and_data)
{
    const dialect_case c = GetParam();
    member file("dir/abc", "hello", 0100640);
    file.uid = 1000;
    file.gid = 100;
    file.mtime = 0x12345678;
    file.ino = 7;
    member dir("dir", "", 040755);
    dir.nlink = 2;
    dir.ino = 8;
    member link("dir/link", "abc", 0120777);
    link.ino = 9;
    member device("tty", "", 020620);
    device.ino = 10;
    // Major 4 and minor 3 in one number. newc stores them as two fields and the other dialects as
    // the whole 0x0403, yet the reader must report 4 and 3 for all of them.
    device.rdev = 0x0403;
    const std::string bytes = archive_of(c.d, {file, dir, link, device});
    // Blocks of 1 and 7 bytes split header fields across reads, so the reader has to join the
    // pieces; the results must not depend on the block size.
    for (size_t block : {size_t{10240}, size_t{1}, size_t{7}}) {
        SCOPED_TRACE(block);
        const outcome o = read_cpio(bytes, "", block);
        EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
        EXPECT_EQ(o.format, c.format);
        EXPECT_EQ(o.format_name, c.format_name);
        ASSERT_EQ(o.entries.size(), 4u);
        const auto &f = o.entries[0];
        EXPECT_EQ(f.status, AR_OK) << f.error;
        EXPECT_EQ(f.path, "dir/abc");
        EXPECT_EQ(f.type, uint32_t{AE_IFREG});
        EXPECT_EQ(f.perm, 0640u);
        EXPECT_EQ(f.uid, 1000);
        EXPECT_EQ(f.gid, 100);
        EXPECT_EQ(f.mtime, 0x12345678);
        EXPECT_EQ(f.ino, 7);
        EXPECT_EQ(f.size, 5);
        EXPECT_EQ(f.data, "hello");
        EXPECT_EQ(f.data_status, AR_EOF);
        EXPECT_EQ(o.entries[1].type, uint32_t{AE_IFDIR});
        EXPECT_EQ(o.entries[1].path, "dir");
        EXPECT_EQ(o.entries[2].type, uint32_t{AE_IFLNK});
        EXPECT_EQ(o.entries[2].symlink, "abc");
        EXPECT_EQ(o.entries[2].data, "");
        EXPECT_EQ(o.entries[3].type, uint32_t{AE_IFCHR});
        EXPECT_EQ(o.entries[3].rdevmajor, 4u);
        EXPECT_EQ(o.entries[3].rdevminor, 3u);
        EXPECT_EQ(o.entries[3].path, "tty");
    }
}

// Three links of one file: the first is reported as written, the others
// name it as their target; their data is delivered as stored.
TEST_P(every_dialect, names_the_first_link_as_hard_link_target)
{
    const dialect_case c = GetParam();
    std::vector<member> links;
    for (const char *name : {"a", "b", "c"}) {
        member m(name);
        m.nlink = 3;
        m.ino = 42;
        m.dev = 3;
        links.push_back(m);
    }
    links[2].data = "last";
    member other("a2", "x");
    other.nlink = 2;
    other.ino = 42;
    other.dev = 4;  // another device: not a link of "a"
    links.push_back(other);
    // After the third link the record is gone: a fourth name with the same
    // identity starts a new group.
    member again("d");
    again.nlink = 2;
    again.ino = 42;
    again.dev = 3;
    links.push_back(again);
    const outcome o = read_cpio(archive_of(c.d, links));
    ASSERT_EQ(o.entries.size(), 5u) << o.end_error;
    EXPECT_EQ(o.entries[0].hardlink, "");
    EXPECT_EQ(o.entries[1].hardlink, "a");
    EXPECT_EQ(o.entries[2].hardlink, "a");
    EXPECT_EQ(o.entries[2].data, "last");
    EXPECT_EQ(o.entries[2].size, 4);
    // This entry shares inode 42 with "a" but not its device, so matching by inode alone would
    // report "a" here. The entry after it matches both numbers and would report "a" if the group
    // were still remembered after its third name.
    EXPECT_EQ(o.entries[3].hardlink, "");
    EXPECT_EQ(o.entries[4].hardlink, "");
}

// "TRAILER!!!" ends the archive whatever follows; a longer name does not.
TEST_P(every_dialect, stops_at_the_trailer_only)
{
    const dialect_case c = GetParam();
    const std::string bytes =
        archive_of(c.d, {member("TRAILER!!!x", "1")}) + archive_of(c.d, {member("after")});
    const outcome o = read_cpio(bytes);
    EXPECT_EQ(o.end_status, AR_EOF);
    ASSERT_EQ(o.entries.size(), 1u);
    EXPECT_EQ(o.entries[0].path, "TRAILER!!!x");
    EXPECT_EQ(read_cpio(trailer(c.d)).entries.size(), 0u);
}

// Cut anywhere before the trailer: the entries before the cut, then a fatal
// error with a message, never a crash.
TEST_P(every_dialect, reports_truncation_at_every_length)
{
    const dialect_case c = GetParam();
    const std::string bytes = archive_of(c.d, {member("first", "12345"), member("second")});
    const size_t trailer_start = bytes.size() - trailer(c.d).size();
    for (size_t cut = 1; cut < trailer_start; ++cut) {
        SCOPED_TRACE(cut);
        const outcome o = read_cpio(bytes.substr(0, cut));
        if (o.entries.empty())
            continue;  // too short to bid on, or cut inside the first header
        EXPECT_EQ(o.end_status, AR_FATAL);
        EXPECT_FALSE(o.end_error.empty());
    }
}

// A name without its NUL ends with its size; a name whose size runs past the
// end of the input is a clean error.
TEST_P(every_dialect, takes_an_unterminated_name_by_its_size)
{
    const dialect_case c = GetParam();
    member m("abcd", "z");
    m.namesize = 3;  // "abc" and no NUL
    outcome o = read_cpio(archive_of(c.d, {m}));
    ASSERT_GE(o.entries.size(), 1u);
    EXPECT_EQ(o.entries[0].path, "abc");

    member huge("x");
    // 60000 fits the narrowest size fields, 16 bits in binary and four hex digits in afio, and
    // stays below the 1 megabyte limit on names. encode() stores all 60000 bytes, so dropping 100
    // bytes from the end cuts into the name even where padding follows it.
    huge.namesize = 60000;
    const std::string cut = encode(c.d, huge);
    o = read_cpio(cut.substr(0, cut.size() - 100));
    EXPECT_EQ(o.end_status, AR_FATAL);
    EXPECT_FALSE(o.end_error.empty());
}

INSTANTIATE_TEST_SUITE_P(cpio, every_dialect, testing::ValuesIn(all_dialects));

TEST(cpio_read, pads_names_and_data_as_each_dialect_requires)
{
    // newc: namesize 5, filesize 3: 110 + 5 + 1 name padding, 3 + 1 data padding.
    const std::string newc = encode(dialect::newc, member("abcd", "xyz"));
    EXPECT_EQ(newc.size(), 110u + 5 + 1 + 3 + 1);
    EXPECT_EQ(newc.substr(116, 3), "xyz");
    // binary: an odd namesize gets a padding byte, odd data another.
    const std::string bin = encode(dialect::bin_le, member("abcd", "xyz"));
    EXPECT_EQ(bin.size(), 26u + 5 + 1 + 3 + 1);
    for (dialect d : {dialect::newc, dialect::bin_le}) {
        const outcome o = read_cpio(encode(d, member("abcd", "xyz")) + trailer(d));
        ASSERT_EQ(o.entries.size(), 1u);
        EXPECT_EQ(o.entries[0].data, "xyz");
        EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
    }
}

TEST(cpio_read, skips_garbage_before_ascii_headers_with_a_warning)
{
    struct junk_case {
        dialect d;
        std::string junk;
    };
    // Some junk strings look like the start of a header. "0707" before "070701" reads as 070707 at
    // offsets 0 and 2, and "070727" before an afio header is a whole magic of its own. The
    // expected counts of 4 and 6 require the reader to look past the magic before it accepts a
    // header.
    const junk_case cases[] = {
        {dialect::odc, "abc"},  {dialect::odc, "07070"}, {dialect::odc, std::string(200, '7')},
        {dialect::newc, "xyz"}, {dialect::newc, "0707"}, {dialect::newc, std::string(333, '0') + "1"},
        {dialect::crc, "\n"},   {dialect::afio, "Q"},    {dialect::afio, "070727"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.junk);
        const std::string first = encode(c.d, member("one", "1"));
        const std::string second = encode(c.d, member("two", "2"));
        // The junk sits between two entries, where the reader looks for it.
        for (size_t block : {size_t{10240}, size_t{3}}) {
            // Blocks of three bytes are shorter than the six-byte magic, so the search has to
            // carry a partial match from one block into the next.
            const outcome o = read_cpio(first + c.junk + second + trailer(c.d), "", block);
            ASSERT_EQ(o.entries.size(), 2u) << o.end_error;
            EXPECT_EQ(o.entries[0].status, AR_OK);
            EXPECT_EQ(o.entries[1].status, AR_WARN);
            EXPECT_EQ(o.entries[1].error, "Skipped " + std::to_string(c.junk.size()) + " bytes before finding valid header");
            EXPECT_EQ(o.entries[1].path, "two");
            EXPECT_EQ(o.entries[1].data, "2");
            EXPECT_EQ(o.end_status, AR_EOF);
        }
    }
}

TEST(cpio_read, garbage_without_a_header_after_it_ends_in_an_error)
{
    const std::string first = encode(dialect::newc, member("one"));
    const outcome o = read_cpio(first + std::string(5000, 'k'));
    ASSERT_EQ(o.entries.size(), 1u);
    EXPECT_EQ(o.end_status, AR_FATAL);
    EXPECT_EQ(o.end_error, "End of file trying to read next cpio header");
}

// Each header is read by its own layout: an odc header after an afio one
// reads as odc, and the other way round.
TEST(cpio_read, mixes_afio_and_odc_headers)
{
    member small("small", "s");
    small.uid = 5;
    // An afio header is 116 bytes long with the uid as eight hex digits at offset 37; an odc
    // header is 76 bytes long with the uid as six octal digits at offset 24. Keeping the layout of
    // the previous header would therefore misread "small" and the odc trailer behind the last afio
    // entry.
    const std::string bytes = encode(dialect::afio, member("big", "B")) + encode(dialect::odc, small) +
                              encode(dialect::afio, member("big2", "C")) + trailer(dialect::odc);
    const outcome o = read_cpio(bytes);
    ASSERT_EQ(o.entries.size(), 3u) << o.end_error;
    EXPECT_EQ(o.entries[1].path, "small");
    EXPECT_EQ(o.entries[1].uid, 5);
    EXPECT_EQ(o.entries[1].data, "s");
    EXPECT_EQ(o.entries[2].data, "C");
    EXPECT_EQ(o.end_status, AR_EOF);
}

TEST(cpio_read, afio_fields_use_their_full_width)
{
    member m("f");
    m.mtime = 0x123456789A;
    m.ino = static_cast<int64_t>(0x8000000000000005ull);  // the top bit is dropped
    m.filesize = 0x200000000;                              // 8 GiB, data left out
    // The archive ends right after the name, with no data and no trailer. The entry is still
    // reported with its declared size, and the shortage shows up as the error that follows it.
    const outcome o = read_cpio(encode(dialect::afio, m));
    ASSERT_EQ(o.entries.size(), 1u);
    EXPECT_EQ(o.entries[0].ino, 5);
    EXPECT_EQ(o.entries[0].mtime, 0x123456789A);
    EXPECT_EQ(o.entries[0].size, 0x200000000);
    EXPECT_EQ(o.end_status, AR_FATAL);
    EXPECT_EQ(o.end_error, "Truncated cpio archive");

    std::string negative_size = encode(dialect::afio, m);
    // The size digits start at 6 + 8 + 16 + 1 + 6 + 4 * 8 + 16 + 1 + 3 * 4 + 1 = 99, and sixteen
    // digits replace sixteen, so the later bytes keep their places. The new value has the sign bit
    // of a 64-bit integer set. The inode's top bit is dropped, but here the header is refused and
    // no entry is reported.
    negative_size.replace(99, 16, "8000000000000000");
    const outcome negative = read_cpio(negative_size);
    EXPECT_TRUE(negative.entries.empty());
    EXPECT_EQ(negative.end_status, AR_FATAL);
    EXPECT_EQ(negative.end_error, "Nonsensical file size");
}

TEST(cpio_read, odc_size_of_eight_gib_less_one_is_read_as_declared)
{
    member m("f");
    // Eleven octal sevens, 8^11 - 1 = 8589934591, are the largest size an odc header can hold. The
    // archive supplies three bytes of it, and they must be delivered before the error.
    m.filesize = 077777777777;
    const outcome o = read_cpio(encode(dialect::odc, m) + "abc");
    ASSERT_EQ(o.entries.size(), 1u);
    EXPECT_EQ(o.entries[0].size, 8589934591);
    EXPECT_EQ(o.entries[0].data.substr(0, 3), "abc");
    EXPECT_EQ(o.end_status, AR_FATAL);
}

TEST(cpio_read, rejects_oversized_names_and_link_targets)
{
    // Only newc has room for such sizes.
    member name("x");
    // encode() stores at most 65536 bytes of the name, fewer than declared, so the expected
    // message requires the limit to be applied before the reader finds the input too short.
    // 0xFFFFFFFF would be -1 in a signed 32-bit number and must still count as large.
    for (int64_t size : {int64_t{2000000}, int64_t{0xFFFFFFFF}}) {
        name.namesize = size;
        const outcome o = read_cpio(encode(dialect::newc, name));
        EXPECT_EQ(o.end_status, AR_FATAL);
        EXPECT_EQ(o.end_error, "Rejecting malformed cpio archive: pathname exceeds 1 megabyte");
    }

    member link("l", "", 0120777);
    link.filesize = 2000000;
    const outcome o = read_cpio(encode(dialect::newc, link));
    EXPECT_EQ(o.end_status, AR_FATAL);
    EXPECT_EQ(o.end_error, "Rejecting malformed cpio archive: symlink contents exceed 1 megabyte");
}

TEST(cpio_read, pwb_option_turns_pwb_modes_into_regular_files)
{
    // The type bits of 0110644 are 0110000, which is not the regular-file type 0100000. The option
    // changes the type and leaves the permissions alone; without it the type bits are passed
    // through as stored.
    const std::string bytes = archive_of(dialect::bin_le, {member("f", "", 0110644)});
    const outcome pwb = read_cpio(bytes, "cpio:pwb=1");
    EXPECT_EQ(pwb.entries.at(0).type, uint32_t{AE_IFREG});
    EXPECT_EQ(pwb.entries.at(0).perm, 0644u);
    const outcome plain = read_cpio(bytes);
    EXPECT_EQ(plain.entries.at(0).type, 0110000u);
    EXPECT_EQ(plain.entries.at(0).perm, 0644u);
}

TEST(cpio_read, hdrcharset_option_converts_names_and_link_targets)
{
    // The ISO-8859-1 byte E9 is the letter U+00E9, which UTF-8 writes as C3 A9. A link target is
    // stored as the entry's data, so it has to be converted separately from the name.
    const std::string bytes =
        archive_of(dialect::newc, {member("caf\xe9"), member("l", "\xe9t\xe9", 0120777)});
    const outcome latin1 = read_cpio(bytes, "cpio:hdrcharset=ISO-8859-1");
    ASSERT_EQ(latin1.entries.size(), 2u) << latin1.end_error;
    EXPECT_EQ(latin1.entries[0].path, "caf\xc3\xa9");
    EXPECT_EQ(latin1.entries[1].symlink, "\xc3\xa9t\xc3\xa9");
    const outcome plain = read_cpio(bytes);
    ASSERT_EQ(plain.entries.size(), 2u);
    EXPECT_EQ(plain.entries[0].path, "caf\xe9");
}

TEST(cpio_read, options)
{
    archive_handle *h = archive_read_new();
    ASSERT_EQ(archive_read_support_format_cpio(h), AR_OK);
    EXPECT_EQ(archive_read_set_options(h, "cpio:hdrcharset="), AR_FAILED);
    EXPECT_EQ(archive_read_set_options(h, "cpio:compat-2x"), AR_OK);
    EXPECT_EQ(archive_read_set_options(h, "cpio:hdrcharset=UTF-8"), AR_OK);
    EXPECT_EQ(archive_read_set_options(h, "cpio:pwb"), AR_OK);
    EXPECT_EQ(archive_read_set_options(h, "cpio:nonsense=1"), AR_FAILED);
    archive_read_free(h);
}

TEST(cpio_read, bids_only_on_a_cpio_magic)
{
    // Near misses: a wrong sixth digit, no magic at all, and 71 C8, one above the big-endian magic
    // 71 C7. Each input is longer than the header it resembles, so a shortage of bytes is not what
    // makes the reader refuse it.
    for (const std::string &bytes : {std::string("070703") + std::string(200, '0'), std::string(200, 'x'),
                                     std::string("\x71\xC8", 2) + std::string(100, '\0')}) {
        const outcome o = read_cpio(bytes);
        EXPECT_EQ(o.end_status, AR_FATAL);
        EXPECT_TRUE(o.entries.empty());
    }
    // Among all formats, cpio wins its own archives.
    const std::string bytes = archive_of(dialect::newc, {member("a", "1")});
    const outcome o = tar_memory::read_archive(archive_read_support_format_all, bytes);
    EXPECT_EQ(o.format, AR_FORMAT_CPIO_NEWC);
    ASSERT_EQ(o.entries.size(), 1u);
}

}  // namespace
