/*
 * Writes small archives in the gnutar format and checks the raw bytes that come out. Each test
 * fills one entry, hands it to a tar_writer and then cuts the output into 512-byte blocks to
 * compare header fields at fixed offsets. The asserted sizes count the two zero blocks that
 * close() adds, so a stray or missing block shows up too. Limits are tried on both sides, with the
 * last value that fits and the first that does not.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/entry.h"
#include "formats/tar_write_support.h"

using namespace tar_write_testing;

namespace {

TEST(GnutarWrite, LongPathGoesIntoALongNameEntry)
{
    tar_writer w(archive_write_set_format_gnutar);
    const std::string path = std::string(100, 'd') + "/" + std::string(49, 'f');  // 150 bytes
    archive_entry *e = file_entry(path, 0);
    ASSERT_EQ(w.add(e), AR_OK) << w.error();
    archive_entry_free(e);
    const std::string &out = w.close();
    // The five blocks are the 'L' header, one block holding the name, the entry's own header and
    // the two end blocks.
    ASSERT_EQ(out.size(), 512u * 5);
    const std::string l = block_at(out, 0);
    EXPECT_EQ(text_field(l, 0, 100), "././@LongName");
    EXPECT_EQ(l[156], 'L');
    EXPECT_EQ(text_field(l, 265, 32), "root");
    EXPECT_EQ(text_field(l, 297, 32), "wheel");
    // The size counts the terminating NUL: 150 + 1 = 151, which is 227 in octal.
    EXPECT_EQ(field(l, 124, 12), std::string("00000000227\0", 12));  // 151
    EXPECT_EQ(field(l, 257, 8), std::string("ustar  \0", 8));
    EXPECT_EQ(block_at(out, 1), path + std::string(512 - 150, '\0'));
    const std::string h = block_at(out, 2);
    // The real header still carries the first 100 bytes, filling the field with no terminator.
    EXPECT_EQ(field(h, 0, 100), path.substr(0, 100));
    EXPECT_EQ(h[156], '0');
    EXPECT_EQ(field(h, 100, 8), std::string("0000644\0", 8));
}

TEST(GnutarWrite, LongLinkTargetGoesIntoALongLinkEntry)
{
    tar_writer w(archive_write_set_format_gnutar);
    for (size_t length : {120u, 100u}) {
        archive_entry *e = file_entry("link" + std::to_string(length), 0, AE_IFLNK | 0777);
        archive_entry_copy_symlink(e, std::string(length, 't').c_str());
        ASSERT_EQ(w.add(e), AR_OK) << w.error();
        archive_entry_free(e);
    }
    const std::string &out = w.close();
    ASSERT_EQ(out.size(), 512u * 6);
    EXPECT_EQ(text_field(block_at(out, 0), 0, 100), "././@LongLink");
    EXPECT_EQ(block_at(out, 0)[156], 'K');
    // The target is stored with its NUL, hence 121 bytes for a length of 120.
    EXPECT_EQ(block_at(out, 1).substr(0, 121), std::string(120, 't') + '\0');
    EXPECT_EQ(block_at(out, 2)[156], '2');
    // A 100-byte target fits the field.
    EXPECT_EQ(text_field(block_at(out, 3), 0, 100), "link100");
    EXPECT_EQ(field(block_at(out, 3), 157, 100), std::string(100, 't'));
}

TEST(GnutarWrite, LargeNumbersTurnBase256)
{
    tar_writer w(archive_write_set_format_gnutar);
    archive_entry *e = file_entry("f", 0);
    // 2097151 is 7777777 in octal, the most that seven digits can hold; one more needs the binary
    // form, marked by 0x80 in the first byte.
    archive_entry_set_uid(e, 2097151);
    archive_entry_set_gid(e, 2097152);
    ASSERT_EQ(archive_write_header(w.handle(), e), AR_OK);
    archive_entry_free(e);
    const std::string h = block_at(w.bytes(), 0);
    EXPECT_EQ(field(h, 108, 8), std::string("7777777\0", 8));
    EXPECT_EQ(field(h, 116, 8), std::string("\x80\0\0\0\0\x20\0\0", 8));
}

TEST(GnutarWrite, DevicesKeepTheirNumbersInOctal)
{
    tar_writer w(archive_write_set_format_gnutar);
    archive_entry *e = file_entry("dev/sda", 0, AE_IFBLK | 0660);
    archive_entry_set_rdevmajor(e, 8);
    archive_entry_set_rdevminor(e, 1);
    ASSERT_EQ(w.add(e), AR_OK);
    // 0777777 is the largest six-digit octal number. The refused header must add no block, so the
    // archive stays at three.
    archive_entry_set_rdevmajor(e, 0777777 + 1);
    EXPECT_EQ(archive_write_header(w.handle(), e), AR_FAILED);
    EXPECT_EQ(w.error(), "Major device number too large for gnutar format");
    archive_entry_free(e);
    const std::string &out = w.close();
    ASSERT_EQ(out.size(), 512u * 3);
    const std::string h = block_at(out, 0);
    EXPECT_EQ(h[156], '4');
    // The literal is split because "\0" followed by digits would be read as one longer octal
    // escape.
    EXPECT_EQ(field(h, 329, 16), std::string("000010\0\0" "000001\0\0", 16));
}

TEST(GnutarWrite, MtimesOutsideTheOctalRangeAreBase256)
{
    tar_writer w(archive_write_set_format_gnutar);
    archive_entry *e = file_entry("f", 0);
    // Eleven octal digits end at 2^33 - 1, so 2^33 is the first time that needs base 256.
    archive_entry_set_mtime(e, int64_t{1} << 33, 0);
    EXPECT_EQ(w.add(e), AR_OK);
    archive_entry_set_mtime(e, -5, 0);
    EXPECT_EQ(w.add(e), AR_OK);
    archive_entry_set_mtime(e, (int64_t{1} << 33) - 1, 0);
    EXPECT_EQ(w.add(e), AR_OK);
    archive_entry_free(e);
    const std::string &out = w.close();
    EXPECT_EQ(field(block_at(out, 0), 136, 12), std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12));
    // A negative time is stored in two's complement, extended with 0xff: -5 ends in 0xfb.
    EXPECT_EQ(field(block_at(out, 1), 136, 12), std::string(11, '\xff') + "\xfb");
    EXPECT_EQ(field(block_at(out, 2), 136, 12), std::string("77777777777\0", 12));
}

// A refused entry must not leave its long-name entry behind: it would give
// its name to the next entry.
TEST(GnutarWrite, RefusedEntryLeavesNoLongName)
{
    tar_writer w(archive_write_set_format_gnutar);
    archive_entry *e = file_entry(std::string(150, 's'), 0, AE_IFSOCK | 0755);
    EXPECT_EQ(archive_write_header(w.handle(), e), AR_FAILED);
    EXPECT_EQ(w.error(), std::string(150, 's') + ": gnutar format cannot archive sockets");
    archive_entry_free(e);
    // The bytes are checked before any close(), which would add the end blocks.
    EXPECT_TRUE(w.bytes().empty());
}

}  // namespace
