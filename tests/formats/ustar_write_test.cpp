/*
 * Checks the ustar writer byte by byte against the header layout, along with the name refusals it
 * shares with the gnutar and v7 writers. Most tests build an entry with file_entry, pass it
 * through a tar_writer into memory, call close to get the end blocks, and then cut 512-byte blocks
 * and fixed offsets out of the result. Two tests skip the archive and call ustar_split_point and
 * fill_ustar_block directly. The tests free their own entries once the header is written, while
 * the tar_writer frees its handle.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/entry.h"
#include "formats/tar_write_support.h"
#include "formats/ustar_header.h"
#include "write/write_handle.h"

using namespace tar_write_testing;

namespace {

// The result is the index of the '/' itself, which neither field stores: the prefix takes the
// bytes before it and the name the bytes after it. The name part must be 1 to 100 bytes and the
// prefix 1 to 155, so a '/' followed by 100 bytes has no split, because its prefix would be empty.
TEST(UstarSplit, FindsTheSlashThatFitsBothFields)
{
    struct {
        std::string path;
        size_t slash;
    } cases[] = {
        {"abcde/" + std::string(95, 'n'), 5},                     // 101 bytes: prefix 5, name 95
        {std::string(120, 'n'), USTAR_NO_SPLIT},                   // no '/'
        {std::string(156, 'p') + "/" + std::string(20, 'n'), USTAR_NO_SPLIT},  // prefix over 155
        {std::string(155, 'p') + "/" + std::string(20, 'n'), 155},
        {std::string(120, 'p') + "/", USTAR_NO_SPLIT},             // nothing after the '/'
        {"/" + std::string(100, 'n'), USTAR_NO_SPLIT},             // only the leading '/'
        {"/a/" + std::string(100, 'n'), 2},                        // the leading '/' is skipped
        {"a/b/" + std::string(98, 'n'), 1},                        // the first '/' that leaves <= 100
    };
    for (const auto &c : cases)
        EXPECT_EQ(ustar_split_point(c.path.data(), c.path.size()), c.slash) << c.path;
}

TEST(UstarWrite, HeaderFieldsDataAndEnd)
{
    tar_writer w(archive_write_set_format_ustar);
    archive_entry *e = file_entry("dir/file.txt", 5, AE_IFREG | 04755);
    ASSERT_EQ(w.add(e, "hello"), AR_OK);
    archive_entry_free(e);
    const std::string &out = w.close();
    // One header, one data block and the two zero blocks that end the archive.
    ASSERT_EQ(out.size(), 512u * 4);
    const std::string h = block_at(out, 0);
    EXPECT_EQ(text_field(h, 0, 100), "dir/file.txt");
    // Six octal digits, a space and a NUL fill these 8-byte fields, so uid 1000 reads 001750 and
    // gid 100 reads 000144. The mode keeps the set-uid bit but not the file type, which shows in
    // the type flag at offset 156.
    EXPECT_EQ(field(h, 100, 8), std::string("004755 \0", 8));
    EXPECT_EQ(field(h, 108, 8), std::string("001750 \0", 8));
    EXPECT_EQ(field(h, 116, 8), std::string("000144 \0", 8));
    // Size and mtime take eleven octal digits and a space, with no NUL; 1700000000 becomes
    // 14524770400.
    EXPECT_EQ(field(h, 124, 12), "00000000005 ");
    EXPECT_EQ(field(h, 136, 12), "14524770400 ");
    EXPECT_EQ(h[156], '0');
    // The literal is in two pieces because \000 would be read as a single octal escape, losing the
    // two '0' digits of the version. The explicit length keeps the string from ending at the
    // embedded NUL.
    EXPECT_EQ(field(h, 257, 8), std::string("ustar\0" "00", 8));
    EXPECT_EQ(text_field(h, 265, 32), "user");
    EXPECT_EQ(text_field(h, 297, 32), "users");
    EXPECT_EQ(field(h, 329, 16), std::string("000000 \0" "000000 \0", 16));
    // Checksum: six octal digits, a NUL and a space, matching the byte sum.
    EXPECT_EQ(h[154], '\0');
    EXPECT_EQ(h[155], ' ');
    unsigned sum = 0;
    // The checksum counts its own eight bytes, 148 to 155, as spaces. The cast stops bytes above
    // 0x7f from being added as negative numbers where char is signed.
    for (size_t i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    EXPECT_EQ(std::stoul(field(h, 148, 6), nullptr, 8), sum);
    EXPECT_EQ(block_at(out, 1), std::string("hello") + std::string(507, '\0'));
    EXPECT_EQ(out.substr(1024), std::string(1024, '\0'));
}

TEST(UstarWrite, NamesAtTheFieldLimits)
{
    tar_writer w(archive_write_set_format_ustar);
    const std::string exact(100, 'x');
    const std::string split = "abcde/" + std::string(95, 'n');
    // Both entries are empty, so each takes one header block and the split name lands in block 1.
    for (const std::string &path : {exact, split}) {
        archive_entry *e = file_entry(path, 0);
        ASSERT_EQ(w.add(e), AR_OK) << w.error();
        archive_entry_free(e);
    }
    const std::string &out = w.close();
    EXPECT_EQ(field(block_at(out, 0), 0, 100), exact);
    EXPECT_EQ(block_at(out, 0)[156], '0');  // no terminator after the name
    EXPECT_EQ(text_field(block_at(out, 1), 345, 155), "abcde");
    EXPECT_EQ(text_field(block_at(out, 1), 0, 100), std::string(95, 'n'));
}

// An entry that does not fit is refused with its message and leaves nothing
// in the archive; the next entry is written normally.
TEST(UstarWrite, RefusalsWriteNothing)
{
    // The numeric limits come from the field widths: 262144 is 8^6, the first value needing seven
    // octal digits, and 8 GiB is 8^11, the first needing twelve. The 120-byte path is over 100
    // bytes and has no '/' to split at.
    struct refusal {
        const char *what;
        void (*change)(archive_entry *);
        const char *message;
    } cases[] = {
        {"uid", [](archive_entry *e) { archive_entry_set_uid(e, 262144); }, "Numeric user ID too large"},
        {"gid", [](archive_entry *e) { archive_entry_set_gid(e, 262144); }, "Numeric group ID too large"},
        {"size", [](archive_entry *e) { archive_entry_set_size(e, int64_t{8} << 30); }, "File size out of range"},
        {"mtime", [](archive_entry *e) { archive_entry_set_mtime(e, -1, 0); }, "File modification time too large"},
        {"path", [](archive_entry *e) { archive_entry_copy_pathname(e, std::string(120, 'n').c_str()); },
         "Pathname too long"},
        {"link", [](archive_entry *e) {
             archive_entry_set_filetype(e, AE_IFLNK);
             archive_entry_copy_symlink(e, std::string(101, 't').c_str());
         }, "Link contents too long"},
        {"uname", [](archive_entry *e) { archive_entry_copy_uname(e, std::string(33, 'u').c_str()); },
         "Username too long"},
        {"gname", [](archive_entry *e) { archive_entry_copy_gname(e, std::string(33, 'g').c_str()); },
         "Group name too long"},
        {"devmajor", [](archive_entry *e) {
             archive_entry_set_filetype(e, AE_IFCHR);
             archive_entry_set_rdevmajor(e, 262144);
         }, "Major device number too large"},
        {"socket", [](archive_entry *e) { archive_entry_set_filetype(e, AE_IFSOCK); },
         "f: ustar format cannot archive sockets"},
    };
    for (const auto &c : cases) {
        tar_writer w(archive_write_set_format_ustar);
        archive_entry *e = file_entry("f", 0);
        c.change(e);
        EXPECT_EQ(archive_write_header(w.handle(), e), AR_FAILED) << c.what;
        EXPECT_EQ(w.error(), c.message) << c.what;
        archive_entry_free(e);
        // Output is unblocked, so a header the writer had emitted would already be in memory here,
        // before close.
        EXPECT_TRUE(w.bytes().empty()) << c.what;
        // AR_FAILED refuses the entry but not the archive, so the same handle must still accept
        // another one.
        e = file_entry("next", 0);
        EXPECT_EQ(w.add(e), AR_OK) << c.what;
        archive_entry_free(e);
        EXPECT_EQ(text_field(block_at(w.close(), 0), 0, 100), "next") << c.what;
    }
}

// A path or symbolic-link target the code page cannot express is refused by
// the tar writers that store narrow names: written, it was empty. A lone
// surrogate has no narrow form at all; U+4E2D has a UTF-8 one (which the
// narrow path getter falls back to) but none in the "C" locale the tests
// run in.
TEST(UstarWrite, NamesWithoutANarrowFormAreRefused)
{
    struct writer_row {
        const char *name;
        int (*select)(archive_handle *);
    } writers[] = {
        {"ustar", archive_write_set_format_ustar},
        {"gnutar", archive_write_set_format_gnutar},
        {"v7", archive_write_set_format_v7tar},
    };
    struct name_row {
        bool symlink;
        const char16_t *name;
        const char *message;
    } names[] = {
        {false, u"bad\xD800", "Can't translate pathname to current locale"},
        {false, u"bad\u4E2D", "Can't translate pathname to current locale"},
        {true, u"bad\u4E2D", "Can't translate linkname to current locale"},
    };
    for (const writer_row &row : writers) {
        for (const name_row &name : names) {
            SCOPED_TRACE(std::string(row.name) + (name.symlink ? " symlink" : " path"));
            tar_writer w(row.select);
            archive_entry *e = file_entry("s", 0);
            // The path "s" stays valid in the symlink row, so the target is what gets refused.
            if (name.symlink) {
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_copy_symlink_w(e, reinterpret_cast<const wchar16 *>(name.name));
            } else {
                archive_entry_copy_pathname_w(e, reinterpret_cast<const wchar16 *>(name.name));
            }
            EXPECT_EQ(archive_write_header(w.handle(), e), AR_FAILED);
            EXPECT_EQ(w.error(), name.message);
            archive_entry_free(e);
            EXPECT_TRUE(w.bytes().empty());
            e = file_entry("next", 0);
            EXPECT_EQ(w.add(e), AR_OK) << w.error();
            archive_entry_free(e);
            // All three formats keep the name in the first 100 bytes of the header, so one check
            // serves them.
            EXPECT_EQ(text_field(block_at(w.close(), 0), 0, 100), "next");
        }
    }
}

// The pax writer's main header: numbers grow into the terminator, then
// into base-256.
TEST(UstarHeader, LenientNumbersGrowThenTurnBase256)
{
    // The writer is needed for its handle; the block is filled in place and no entry is added to
    // the archive. The uid, size and mtime set here are the values RefusalsWriteNothing expects to
    // be refused, yet this call returns AR_OK for them.
    tar_writer w(archive_write_set_format_ustar);
    archive_entry *e = file_entry("f", 0);
    archive_entry_set_uid(e, 262144);
    archive_entry_set_size(e, int64_t{8} << 30);
    archive_entry_set_mtime(e, -1, 0);
    archive_entry_set_gid(e, int64_t{1} << 40);
    char block[512];
    EXPECT_EQ(fill_ustar_block(as_write(w.handle()), block, e, -1, false, nullptr), AR_OK);
    const std::string h(block, 512);
    // 262144 is 1000000 in octal, whose seventh digit takes the place of the space and leaves the
    // NUL.
    EXPECT_EQ(field(h, 108, 8), std::string("1000000\0", 8));
    // 8 GiB needs twelve digits, which fill the field to its last byte.
    EXPECT_EQ(field(h, 124, 12), "100000000000");
    // Octal has no sign, so -1 is stored in base-256 as two's complement, with all bits set.
    EXPECT_EQ(field(h, 136, 12), std::string(12, '\xff'));
    // The top bit of the first byte marks base-256 and the value is big-endian, so 0x01 in byte 2
    // of 8 is 256^5, or 2^40.
    EXPECT_EQ(field(h, 116, 8), std::string("\x80\0\x01\0\0\0\0\0", 8));
    // 64 GiB is 8^12, the first size twelve octal digits cannot hold. In the expected bytes, 0x10
    // in byte 7 of 12 is 16 * 256^4, or 2^36.
    archive_entry_set_size(e, int64_t{64} << 30);
    fill_ustar_block(as_write(w.handle()), block, e, -1, false, nullptr);
    EXPECT_EQ(std::string(block + 124, 12), std::string("\x80\0\0\0\0\0\0\x10\0\0\0\0", 12));
    archive_entry_free(e);
}

TEST(UstarWrite, EntriesWithoutDataAndDirectories)
{
    tar_writer w(archive_write_set_format_ustar);
    // The empty path is replaced by the wide one, whose backslashes must come out as '/'. The size
    // of 4096 has to be dropped too, or a reader would take the blocks after the header as this
    // entry's data.
    archive_entry *dir = file_entry("", 4096, AE_IFDIR | 0755);
    archive_entry_copy_pathname_w(dir, u"top\\sub\\");
    ASSERT_EQ(w.add(dir), AR_OK) << w.error();
    // The caller learns that no data is expected.
    EXPECT_EQ(archive_entry_size(dir), 0);
    archive_entry_free(dir);

    // The mode still says regular file; the link target is what turns the type flag into '1'.
    archive_entry *link = file_entry("hard", 10);
    archive_entry_copy_hardlink_w(link, u"dir\\target");
    ASSERT_EQ(w.add(link), AR_OK);
    EXPECT_EQ(archive_entry_size(link), 0);
    archive_entry_free(link);

    archive_entry *none = archive_entry_new(nullptr);
    archive_entry_set_mode(none, AE_IFREG | 0644);
    EXPECT_EQ(archive_write_header(w.handle(), none), AR_FAILED);
    EXPECT_EQ(w.error(), "Can't record entry in tar file without pathname");
    archive_entry_free(none);

    const std::string &out = w.close();
    EXPECT_EQ(text_field(block_at(out, 0), 0, 100), "top/sub/");
    EXPECT_EQ(block_at(out, 0)[156], '5');
    EXPECT_EQ(field(block_at(out, 0), 124, 12), "00000000000 ");
    EXPECT_EQ(block_at(out, 1)[156], '1');
    EXPECT_EQ(text_field(block_at(out, 1), 157, 100), "dir/target");
    // Two headers and two end blocks: neither stored entry has data, and the refused one adds
    // nothing.
    EXPECT_EQ(out.size(), 4u * 512);
}

TEST(UstarWrite, DataIsCutAtTheSizeAndShortDataIsZeroFilled)
{
    tar_writer w(archive_write_set_format_ustar);
    archive_entry *e = file_entry("a", 3);
    ASSERT_EQ(archive_write_header(w.handle(), e), AR_OK);
    // The return value counts the bytes accepted, 3 of the 6 offered, so a caller can see the cut.
    EXPECT_EQ(archive_write_data(w.handle(), "abcdef", 6), 3);
    archive_entry_free(e);
    e = file_entry("b", 4);
    // Entry "a" is never finished explicitly: starting "b" pads its block, and close does the same
    // for "b", filling the three bytes it still lacks.
    ASSERT_EQ(archive_write_header(w.handle(), e), AR_OK);
    EXPECT_EQ(archive_write_data(w.handle(), "x", 1), 1);
    archive_entry_free(e);
    const std::string &out = w.close();
    ASSERT_EQ(out.size(), 6u * 512);
    EXPECT_EQ(block_at(out, 1).substr(0, 4), std::string("abc\0", 4));
    EXPECT_EQ(block_at(out, 3), "x" + std::string(511, '\0'));
}

TEST(UstarWrite, HdrcharsetOption)
{
    {
        // Declared before the writer so that it is destroyed after it, and the narrow name counts
        // as UTF-8 while the entry is converted.
        utf8_locale locale;
        tar_writer w(archive_write_set_format_ustar, "hdrcharset=ISO-8859-1");
        ASSERT_EQ(w.options_status(), AR_OK) << w.options_error();
        archive_entry *e = file_entry("caf\xc3\xa9", 0);
        ASSERT_EQ(w.add(e), AR_OK) << w.error();
        archive_entry_free(e);
        // The two UTF-8 bytes c3 a9 become the single ISO-8859-1 byte e9.
        EXPECT_EQ(text_field(block_at(w.close(), 0), 0, 100), "caf\xe9");
    }
    tar_writer w(archive_write_set_format_ustar, "hdrcharset=");
    // The constructor goes on to open the archive after a refused option, so the message is read
    // from options_error() and not error().
    EXPECT_EQ(w.options_status(), AR_FAILED);
    EXPECT_EQ(w.options_error(), "ustar: hdrcharset option needs a character-set name");
}

}  // namespace
