// The cpio writers: header bytes and padding of each dialect, inode
// renumbering, clamped and refused values, and archives read back by the
// cpio reader.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "formats/tar_write_support.h"
#include "support/tar_read_memory.h"
#include "tessarolin/archive.h"

namespace {

using tar_write_testing::file_entry;
using tar_write_testing::tar_writer;

using selector = int (*)(archive_handle *);

int select_bin(archive_handle *h) { return archive_write_set_format_cpio_binary(h, AR_FORMAT_CPIO_BIN_LE); }
int select_pwb(archive_handle *h) { return archive_write_set_format_cpio_binary(h, AR_FORMAT_CPIO_PWB); }

struct writer_case {
    const char *name;
    selector select;
    int32_t written_code;  // what the reader reports for the archive
};

// A PWB archive is expected back as plain little-endian binary. The names serve as test-name
// suffixes, and "pwb" and "newc" are also compared inside the tests, so renaming a row changes
// which checks run for it.
const writer_case all_writers[] = {
    {"bin", select_bin, AR_FORMAT_CPIO_BIN_LE},
    {"pwb", select_pwb, AR_FORMAT_CPIO_BIN_LE},
    {"odc", archive_write_set_format_cpio_odc, AR_FORMAT_CPIO_ODC},
    {"newc", archive_write_set_format_cpio_newc, AR_FORMAT_CPIO_NEWC},
};

// Ties an entry to its scope, so that a failed ASSERT, which returns from the test at once, still
// frees it.
struct entry_deleter {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

// Returns an owning pointer. Calls such as w.add(make(...).get()) work because the temporary lives
// until the end of the full expression; the raw pointer must not be kept beyond it. The default
// inode of 0 is one that the writers leave at 0.
entry_ptr make(const std::string &path, int64_t size, unsigned mode = AE_IFREG | 0644, int64_t ino = 0,
               uint32_t nlink = 1)
{
    entry_ptr e(file_entry(path, size, mode));
    archive_entry_set_ino(e.get(), ino);
    archive_entry_set_nlink(e.get(), nlink);
    return e;
}

tar_memory::outcome read_back(const std::string &bytes)
{
    return tar_memory::read_archive(archive_read_support_format_cpio, bytes);
}

// The braces build the string from a list of characters and not from a C string, so a zero byte is
// kept and the result is two bytes long. 0x0203 gives 03 02.
std::string le_word(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

TEST(cpio_write, binary_header_is_little_endian_words_with_the_high_word_first)
{
    tar_writer w(select_bin);
    entry_ptr e = make("abcd", 3, AE_IFREG | 0644, 99, 1);  // namesize 5: one padding byte
    // The field has 16 bits, and the expected word is 0x0203: the upper part of the device number
    // is dropped, not clamped. Inode 99 is expected as 1, the first number given out.
    archive_entry_set_dev(e.get(), 0x10203);
    archive_entry_set_mtime(e.get(), 0x12345678, 0);
    ASSERT_EQ(w.add(e.get(), "xyz"), AR_OK) << w.error();
    const std::string bytes = w.close();
    // The order is magic, dev, ino, mode, uid, gid, nlink, rdev, mtime, namesize and filesize, 26
    // bytes in all. The mtime puts 0x1234 first, hence 34 12 78 56, and the size of 3 appears as
    // the words 0 and 3. The explicit lengths keep the NULs inside the literals.
    const std::string expected = le_word(070707) + le_word(0x0203) + le_word(1) + le_word(0100644) + le_word(1000) +
                                 le_word(100) + le_word(1) + le_word(0) + "\x34\x12\x78\x56" + le_word(5) +
                                 le_word(0) + le_word(3) + std::string("abcd\0\0", 6) + std::string("xyz\0", 4);
    EXPECT_EQ(bytes.substr(0, expected.size()), expected);
    // A namesize of 6 needs no padding byte.
    tar_writer even(select_bin);
    ASSERT_EQ(even.add(make("abcde", 0).get()), AR_OK);
    // 26 + 6 = 32 is even, so C7, the first byte of the trailer's magic, follows the name's NUL
    // directly.
    EXPECT_EQ(even.close().substr(26, 7), std::string("abcde\0\xC7", 7));
}

TEST(cpio_write, odc_header_is_octal_text_without_padding)
{
    tar_writer w(archive_write_set_format_cpio_odc);
    entry_ptr e = make("a/b", 5, AE_IFREG | 0600, 7, 1);
    archive_entry_set_uid(e.get(), 300000);  // clamped to 777777 without a message
    archive_entry_set_mtime(e.get(), -5, 0);  // clamped to 0
    archive_entry_set_dev(e.get(), 8);
    ASSERT_EQ(w.add(e.get(), "12345"), AR_OK) << w.error();
    const std::string bytes = w.close();
    // magic, dev, ino (renumbered), mode, uid, gid, nlink, rdev, mtime,
    // namesize, filesize, then the name with its NUL and the data.
    EXPECT_EQ(bytes.substr(0, 76 + 4 + 5), std::string("070707" "000010" "000001" "100600" "777777" "000144" "000001"
                                                       "000000" "00000000000" "000004" "00000000005" "a/b\0" "12345",
                                                       85));
    // The trailer's magic starts at 85, an odd offset, which shows that neither the name nor the
    // data was padded.
    EXPECT_EQ(bytes.substr(85, 6), "070707");
}

TEST(cpio_write, newc_header_is_hex_text_padded_to_four)
{
    tar_writer w(archive_write_set_format_cpio_newc);
    entry_ptr e = make("abcd", 3, AE_IFREG | 0644, 77, 1);  // namesize 5: 1 padding byte
    archive_entry_set_devmajor(e.get(), 0x12);
    archive_entry_set_devminor(e.get(), 0x34);
    archive_entry_set_uid(e.get(), int64_t{1} << 40);  // clamped
    archive_entry_set_mtime(e.get(), 0xABCDEF, 0);
    ASSERT_EQ(w.add(e.get(), "xyz"), AR_OK) << w.error();
    ASSERT_EQ(w.add(make("abcde", 0).get()), AR_OK);  // namesize 6: none
    const std::string bytes = w.close();
    // After the magic come ino, mode, uid, gid, nlink, mtime, filesize, the major and minor halves
    // of dev and of rdev, namesize and a zero check field. The uid of 2^40 is expected as
    // ffffffff, and mode 0100644 is 81a4 in hex.
    EXPECT_EQ(bytes.substr(0, 110), "070701" "00000001" "000081a4" "ffffffff" "00000064" "00000001" "00abcdef"
                                    "00000003" "00000012" "00000034" "00000000" "00000000" "00000005" "00000000");
    EXPECT_EQ(bytes.substr(110, 10), std::string("abcd\0\0xyz\0", 10));
    // The first entry takes 110 + 6 + 4 = 120 bytes, so the second name starts at 230. 110 + 6 is
    // already a multiple of 4, and the trailer's "07" follows at once. It is spelled in hex
    // escapes because "\007" would be a single character.
    EXPECT_EQ(bytes.substr(120 + 110, 8), std::string("abcde\0\x30\x37", 8));
}

class every_writer : public testing::TestWithParam<writer_case> {};

// Files, a directory, a device, a symbolic link (not in pwb) and a file with
// three names, read back by the reader.
TEST_P(every_writer, archives_read_back_with_links_and_renumbered_inodes)
{
    const writer_case c = GetParam();
    const bool pwb = std::string(c.name) == "pwb";
    const bool newc = std::string(c.name) == "newc";
    tar_writer w(c.select);
    // The source inodes 500 to 503 and 600 must come out as 1 to 5, or as 1 to 4 in PWB, where the
    // symbolic link is left out.
    ASSERT_EQ(w.add(make("dir", 0, AE_IFDIR | 0755, 500, 2).get()), AR_OK) << w.error();
    // A link target on a regular file (a manifest's link keyword) is not its data.
    entry_ptr regular = make("dir/file", 5, AE_IFREG | 0640, 501);
    archive_entry_copy_symlink(regular.get(), "elsewhere");
    ASSERT_EQ(w.add(regular.get(), "hello"), AR_OK) << w.error();
    entry_ptr device = make("tty", 0, AE_IFCHR | 0620, 502);
    archive_entry_set_rdev(device.get(), 0x0403);
    ASSERT_EQ(w.add(device.get()), AR_OK) << w.error();
    if (!pwb) {
        entry_ptr link = make("sym", 0, AE_IFLNK | 0777, 503);
        archive_entry_copy_symlink(link.get(), "dir/file");
        ASSERT_EQ(w.add(link.get()), AR_OK) << w.error();
    }
    // Three names of inode 600; newc stores the data with the last one only,
    // as the hard-link resolver hands them over.
    for (const char *name : {"h1", "h2", "h3"}) {
        entry_ptr link = make(name, 4, AE_IFREG | 0644, 600, 3);
        const bool last = std::string(name) == "h3";
        // In newc the earlier names come without a size but with a hard-link target, and are
        // accepted although a plain file without a size is refused. The other formats store the
        // four bytes with each name.
        if (newc && !last) {
            archive_entry_unset_size(link.get());
            archive_entry_copy_hardlink(link.get(), "h1");
        }
        ASSERT_EQ(w.add(link.get(), newc && !last ? "" : "data"), AR_OK) << w.error();
    }
    ASSERT_EQ(w.add(make("zero-ino", 1, AE_IFREG | 0644, 0).get(), "z"), AR_OK) << w.error();
    const auto o = read_back(w.close());
    EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
    EXPECT_EQ(o.format, c.written_code);
    std::vector<std::string> names;
    for (const auto &e : o.entries)
        names.push_back(e.path);
    std::vector<std::string> expected = {"dir", "dir/file", "tty", "sym", "h1", "h2", "h3", "zero-ino"};
    if (pwb)
        expected.erase(expected.begin() + 3);
    ASSERT_EQ(names, expected);
    const auto &file = o.entries[1];
    EXPECT_EQ(file.data, "hello");
    EXPECT_EQ(file.perm, 0640u);
    EXPECT_EQ(file.uid, 1000);
    EXPECT_EQ(file.mtime, 1700000000);
    EXPECT_EQ(o.entries[0].type, uint32_t{AE_IFDIR});
    EXPECT_EQ(o.entries[0].size, 0);
    EXPECT_EQ(o.entries[2].type, uint32_t{AE_IFCHR});
    EXPECT_EQ(o.entries[2].rdevmajor, 4u);
    EXPECT_EQ(o.entries[2].rdevminor, 3u);
    if (!pwb) {
        EXPECT_EQ(o.entries[3].symlink, "dir/file");
        EXPECT_EQ(o.entries[3].data, "");
    }
    // Inodes are numbered from 1 in order, the three names sharing one.
    const size_t h1 = pwb ? 3 : 4;
    EXPECT_EQ(o.entries[0].ino, 1);
    EXPECT_EQ(o.entries[1].ino, 2);
    EXPECT_EQ(o.entries[h1].ino, o.entries[h1 + 1].ino);
    EXPECT_EQ(o.entries[h1].ino, o.entries[h1 + 2].ino);
    // The entry before h1 is "sym" with number 4, or "tty" with number 3 in PWB, so the three
    // names share 5 or 4.
    EXPECT_EQ(o.entries[h1].ino, o.entries[h1 - 1].ino + 1);
    // An inode of 0 is not renumbered: "zero-ino" keeps 0 instead of taking the next free number.
    EXPECT_EQ(o.entries[h1 + 3].ino, 0);
    EXPECT_EQ(o.entries[h1 + 1].hardlink, "h1");
    EXPECT_EQ(o.entries[h1 + 2].hardlink, "h1");
    EXPECT_EQ(o.entries[h1 + 2].data, "data");
    EXPECT_EQ(o.entries[h1].data, newc ? "" : "data");
}

TEST_P(every_writer, empty_archive_is_the_trailer_padded_to_a_block)
{
    archive_handle *a = archive_write_new();
    ASSERT_EQ(GetParam().select(a), AR_OK);
    tar_write_testing::memory_output out;
    // out is handed to the collect callback as its client data, so it must stay alive until the
    // handle is closed. The format has to be selected before this call.
    ASSERT_EQ(archive_write_open(a, &out, nullptr, tar_write_testing::collect, nullptr, nullptr), AR_OK);
    ASSERT_EQ(archive_write_close(a), AR_OK);
    archive_write_free(a);
    // The trailer alone takes 38 bytes in the binary formats, 87 in odc and 124 in newc; the rest
    // of the 10240 is padding that the reader has to accept.
    EXPECT_EQ(out.bytes.size(), 10240u);
    const auto o = read_back(out.bytes);
    EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
    EXPECT_TRUE(o.entries.empty());
    EXPECT_NE(out.bytes.find("TRAILER!!!"), std::string::npos);
}

TEST_P(every_writer, refuses_entries_without_type_path_or_size)
{
    // The refusals in this test are AR_FAILED and not AR_FATAL, so one writer can take them all in
    // turn and must still close into a readable archive.
    tar_writer w(GetParam().select);
    entry_ptr no_type = make("x", 0, 0644);
    EXPECT_EQ(w.add(no_type.get()), AR_FAILED);
    EXPECT_EQ(w.error(), "Filetype required");
    entry_ptr no_path(archive_entry_new(nullptr));
    archive_entry_set_mode(no_path.get(), AE_IFREG | 0644);
    archive_entry_set_size(no_path.get(), 0);
    EXPECT_EQ(w.add(no_path.get()), AR_FAILED);
    EXPECT_EQ(w.error(), "Pathname required");
    entry_ptr no_size = make("x", 0);
    archive_entry_unset_size(no_size.get());
    EXPECT_EQ(w.add(no_size.get()), AR_FAILED);
    EXPECT_EQ(w.error(), "Size required");
    // A link target the code page ("C" in the tests) cannot express was
    // written empty (PWB refuses every symbolic link, and ends the archive).
    if (GetParam().select != select_pwb) {
        entry_ptr wide_target = make("s", 0, AE_IFLNK | 0777);
        archive_entry_copy_symlink_w(wide_target.get(), u"\u4E2D");
        EXPECT_EQ(w.add(wide_target.get()), AR_FAILED);
        EXPECT_EQ(w.error(), "Can't translate linkname to current locale");
    }
    // A file named as the end marker would hide every entry after it.
    EXPECT_EQ(w.add(make("TRAILER!!!", 0).get()), AR_FAILED);
    EXPECT_EQ(w.error(), "Pathname 'TRAILER!!!' would end the archive");
    // Nothing was written for them: the archive reads as empty.
    EXPECT_TRUE(read_back(w.close()).entries.empty());
}

// The row's name becomes the suffix of each test name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(cpio, every_writer, testing::ValuesIn(all_writers),
                         [](const auto &info) { return std::string(info.param.name); });

// Sizes and name lengths past each header's fields are refused (the entry is
// skipped); the largest that fit are written.
TEST(cpio_write, refuses_what_the_fields_cannot_hold)
{
    struct limit_case {
        selector select;
        int64_t size;
        size_t path_length;
        int status;
        const char *error;
    };
    // The refused sizes are the first ones past each limit: 2^31 for bin, 2^24 for PWB, 8^11 for
    // the eleven octal digits of odc and 2^32 for the eight hex digits of newc. Path lengths leave
    // out the NUL: 65534 + 1 = 65535 fills a 16-bit word, and 262142 + 1 = 262143 is 0777777, six
    // octal digits.
    const limit_case cases[] = {
        {select_bin, 2147483648, 1, AR_FAILED, "File is too large for binary cpio format"},
        {select_pwb, 16777216, 1, AR_FAILED, "File is too large for PWB binary cpio format"},
        {archive_write_set_format_cpio_odc, 8589934592, 1, AR_FAILED, "File is too large for cpio format"},
        {archive_write_set_format_cpio_newc, 4294967296, 1, AR_FAILED, "File is too large for this format"},
        {select_bin, 0, 65535, AR_FAILED, "Filename is too long for cpio format"},
        {select_bin, 0, 65534, AR_OK, ""},
        {archive_write_set_format_cpio_odc, 0, 262143, AR_FAILED, "Filename is too long for cpio format"},
        {archive_write_set_format_cpio_odc, 0, 262142, AR_OK, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        tar_writer w(c.select);
        EXPECT_EQ(archive_write_header(w.handle(), make(std::string(c.path_length, 'n'), c.size).get()), c.status);
        if (c.status != AR_OK) {
            EXPECT_EQ(w.error(), c.error);
        }
    }
}

TEST(cpio_write, binary_formats_refuse_fifos_sockets_and_pwb_symlinks)
{
    // Each type gets a writer of its own, because AR_FATAL ends the archive and a second entry
    // could not be tested on the same handle.
    for (selector select : {select_bin, select_pwb}) {
        for (unsigned type : {AE_IFIFO, AE_IFSOCK}) {
            tar_writer w(select);
            EXPECT_EQ(w.add(make("p", 0, type | 0644).get()), AR_FATAL);
            EXPECT_EQ(w.error(), "sockets and fifos cannot be represented in the binary cpio formats");
        }
    }
    tar_writer w(select_pwb);
    entry_ptr link = make("l", 0, AE_IFLNK | 0777);
    archive_entry_copy_symlink(link.get(), "t");
    EXPECT_EQ(w.add(link.get()), AR_FATAL);
    EXPECT_EQ(w.error(), "symbolic links cannot be represented in the PWB cpio format");
    // odc and newc store FIFOs.
    for (selector select : {archive_write_set_format_cpio_odc, archive_write_set_format_cpio_newc}) {
        tar_writer ok(select);
        EXPECT_EQ(ok.add(make("p", 0, AE_IFIFO | 0644).get()), AR_OK);
        EXPECT_EQ(read_back(ok.close()).entries.at(0).type, uint32_t{AE_IFIFO});
    }
}

TEST(cpio_write, binary_runs_out_of_inode_numbers_after_32767)
{
    tar_writer w(select_bin);
    // Each entry has its own inode and takes one number. Inode 1 declares two links, so its number
    // has to be found again when "g" arrives after the numbers have run out.
    for (int64_t i = 1; i <= 32767; ++i)
        ASSERT_EQ(archive_write_header(w.handle(), make("f", 0, AE_IFREG | 0644, i, i == 1 ? 2 : 1).get()), AR_OK)
            << i;
    // A further name of a numbered file still fits.
    EXPECT_EQ(archive_write_header(w.handle(), make("g", 0, AE_IFREG | 0644, 1, 2).get()), AR_OK);
    // Inode 40000 has not been seen before and would need the number 32768, one past the last.
    EXPECT_EQ(archive_write_header(w.handle(), make("h", 0, AE_IFREG | 0644, 40000).get()), AR_FATAL);
    EXPECT_EQ(w.error(), "Too many files for this cpio format");
}

// Data beyond the size is not taken; the padding of an odd size is a zero
// the writer adds, never the caller's byte.
TEST(cpio_write, takes_no_more_data_than_the_size)
{
    tar_writer w(select_bin);
    ASSERT_EQ(archive_write_header(w.handle(), make("ab", 3).get()), AR_OK);  // namesize 3: padded
    // The return value is the number of bytes taken, 3 of the 4 offered. Once the entry is full,
    // further data gives 0 and not an error.
    EXPECT_EQ(archive_write_data(w.handle(), "wxyz", 4), 3);
    EXPECT_EQ(archive_write_data(w.handle(), "q", 1), 0);
    EXPECT_EQ(archive_write_finish_entry(w.handle()), AR_OK);
    const std::string bytes = w.close();
    // "ab", its NUL and a padding byte fill offsets 26 to 29, and "wxy" with its padding fills 30
    // to 33. The last byte would be z if the caller's fourth byte were used as padding.
    EXPECT_EQ(bytes.substr(26, 8), std::string("ab\0\0wxy\0", 8));
    // Too little data is completed with zeros.
    tar_writer short_data(archive_write_set_format_cpio_newc);
    ASSERT_EQ(short_data.add(make("f", 6).get(), "ab"), AR_OK);
    EXPECT_EQ(read_back(short_data.close()).entries.at(0).data, std::string("ab\0\0\0\0", 6));
}

TEST(cpio_write, binary_selection_needs_a_binary_code)
{
    archive_handle *a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_cpio_binary(a, AR_FORMAT_CPIO_ODC), AR_FATAL);
    EXPECT_STREQ(archive_error_string(a), "binary format must be 'pwb' or 'bin'");
    archive_write_free(a);
    struct named {
        const char *name;
        int code;
        const char *format_name;
    };
    // The code and the name must be available as soon as the format is selected, before the handle
    // is opened. PWB reports its own code here, although its archives read back as
    // AR_FORMAT_CPIO_BIN_LE.
    for (const named &n : {named{"bin", AR_FORMAT_CPIO_BIN_LE, "7th Edition cpio"},
                           named{"pwb", AR_FORMAT_CPIO_PWB, "PWB cpio"}, named{"odc", AR_FORMAT_CPIO_ODC, "POSIX cpio"},
                           named{"newc", AR_FORMAT_CPIO_NEWC, "SVR4 cpio nocrc"}}) {
        archive_handle *h = archive_write_new();
        EXPECT_EQ(archive_write_set_format_by_name(h, n.name), AR_OK);
        EXPECT_EQ(archive_format(h), n.code);
        EXPECT_STREQ(archive_format_name(h), n.format_name);
        archive_write_free(h);
    }
}

TEST(cpio_write, hdrcharset_option)
{
    tar_writer bad(archive_write_set_format_cpio_newc, "cpio:hdrcharset=");
    EXPECT_EQ(bad.options_status(), AR_FAILED);
    EXPECT_EQ(bad.options_error(), "cpio: hdrcharset option needs a character-set name");
    tar_write_testing::utf8_locale utf8;
    tar_writer latin1(archive_write_set_format_cpio_newc, "cpio:hdrcharset=ISO-8859-1");
    EXPECT_EQ(latin1.options_status(), AR_OK);
    // The name goes in with the UTF-8 bytes C3 A9 and must be stored with the single ISO-8859-1
    // byte E9, which makes it 5 bytes long with its NUL instead of 6.
    ASSERT_EQ(latin1.add(make("caf\xc3\xa9", 0).get()), AR_OK) << latin1.error();
    EXPECT_EQ(latin1.close().substr(110, 5), std::string("caf\xe9\0", 5));
}

}  // namespace
