/*
 * Runs entries through the restricted and full pax writers and compares the resulting archive
 * bytes with hand-worked expectations. The first test calls the name-shortening functions
 * directly; the others open a writer, add entries, then index the output in 512-byte blocks. An
 * entry that needs records takes an 'x' header, a body padded to whole blocks, then its ustar
 * header and data, while a plain entry starts at its ustar header. The block numbers in the
 * assertions follow from that layout, so a change in the size of one entry's records or data can
 * move the blocks after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/entry.h"
#include "formats/pax_write.h"
#include "formats/tar_write_support.h"
#include "formats/ustar_header.h"

using namespace tar_write_testing;

namespace {

// The body of the 'x' header that starts at block `index`.
std::string pax_body(const std::string &archive, size_t index)
{
    const std::string h = block_at(archive, index);
    // EXPECT rather than ASSERT, because the fatal form needs a function returning void. After a
    // wrong type byte the function carries on and returns whatever the size field of that block
    // selects.
    EXPECT_EQ(h[156], 'x');
    // The size is octal text, and the parse stops at the first character that is no octal digit,
    // such as a closing space. It counts the records alone, so the substring leaves out the
    // padding up to the next block.
    const size_t size = std::stoul(field(h, 124, 12), nullptr, 8);
    return archive.substr((index + 1) * 512, size);
}

TEST(PaxNames, FitUstarPathAlwaysSplits)
{
    // 200 bytes exceed the 155-byte ustar prefix field as well as the 100-byte name field, so a
    // path with this component can be stored only if the component is cut or dropped.
    const std::string long_dir(200, 'd');
    struct {
        std::string path;
        const char *insert;
        std::string expected;
    } cases[] = {
        {"short", nullptr, "short"},
        {"dir/file", "PaxHeader", "dir/PaxHeader/file"},
        {"file", "PaxHeader", "PaxHeader/file"},
        {"dir/sub/", "PaxHeader", "dir/PaxHeader/sub/"},
        {"dir/./", "PaxHeader", "PaxHeader/dir/"},
        {"/", nullptr, "/"},
        {"a/" + std::string(150, 'f'), nullptr, "a/" + std::string(98, 'f')},
    };
    // The insert goes before the last component, and a trailing slash stays with that component. A
    // final "." is dropped first, so "dir/./" treats "dir" as last and gives "PaxHeader/dir/". In
    // the last case 152 bytes become 2 + 98 = 100, the size of the name field.
    for (const auto &c : cases)
        EXPECT_EQ(fit_ustar_path(c.path, c.insert), c.expected) << c.path;

    // Any path comes out storable in the ustar fields.
    for (const std::string &path : {std::string(300, 'x'), long_dir + "/" + std::string(120, 'f'),
                                    "a/" + long_dir + "/b/" + std::string(50, 'c') + "/" + std::string(60, 'e')}) {
        for (const char *insert : {static_cast<const char *>(nullptr), "PaxHeader", "GNUSparseFile.0"}) {
            const std::string fitted = fit_ustar_path(path, insert);
            // A result is storable if it fits the name field whole, or if some slash divides it
            // between prefix and name.
            EXPECT_TRUE(fitted.size() <= 100 || ustar_split_point(fitted.data(), fitted.size()) != USTAR_NO_SPLIT)
                << fitted;
        }
    }
    EXPECT_EQ(pax_header_path(""), "PaxHeader/blank");
    EXPECT_EQ(pax_header_path("//"), "/PaxHeader/rootdir");
    EXPECT_EQ(pax_header_path("./"), "PaxHeader/currentdir");
    EXPECT_EQ(sparse_header_path("dir/file"), "dir/GNUSparseFile.0/file");
    EXPECT_EQ(sparse_header_path("/"), "/GNUSparseFile.0/rootdir");
}

TEST(PaxWrite, PlainEntriesNeedNoExtendedHeader)
{
    // Even the full format must leave out the 'x' header when ustar fields hold everything.
    for (auto select : {archive_write_set_format_pax_restricted, archive_write_set_format_pax}) {
        tar_writer w(select);
        archive_entry *e = file_entry(std::string(99, 'p'), 0);
        ASSERT_EQ(w.add(e), AR_OK);
        // 200 bytes whose directory part splits need no "path" record.
        archive_entry_copy_pathname(e, (std::string(120, 'd') + "/" + std::string(79, 'f')).c_str());
        ASSERT_EQ(w.add(e), AR_OK);
        archive_entry_free(e);
        const std::string &out = w.close();
        // Two ustar headers and the two zero blocks that end a tar archive; an 'x' header would
        // add at least two blocks more.
        ASSERT_EQ(out.size(), 512u * 4);
        EXPECT_EQ(block_at(out, 0)[156], '0');
        EXPECT_EQ(block_at(out, 1)[156], '0');
        EXPECT_EQ(text_field(block_at(out, 1), 345, 155), std::string(120, 'd'));
    }
}

TEST(PaxWrite, FullPaxRecordsTimesRestrictedOnlyWhenNeeded)
{
    struct {
        int (*select)(archive_handle *);
        std::string records;
    } cases[] = {
        {archive_write_set_format_pax, "14 atime=1000\n30 mtime=1700000000.123456789\n"},
        {archive_write_set_format_pax_restricted, ""},
    };
    // A record's leading number counts the whole record, itself included: "14 atime=1000" is 2
    // digits, a space, 6 for "atime=", 4 for the value and a newline, 14 in all. The restricted
    // format drops both the access time and the fraction of a second instead of writing records
    // for them.
    for (const auto &c : cases) {
        tar_writer w(c.select);
        archive_entry *e = file_entry("f", 0);
        archive_entry_set_atime(e, 1000, 0);
        archive_entry_set_mtime(e, 1700000000, 123456789);
        ASSERT_EQ(w.add(e), AR_OK);
        archive_entry_free(e);
        const std::string &out = w.close();
        if (c.records.empty()) {
            // With no 'x' header, block 0 is the file's own header.
            EXPECT_EQ(block_at(out, 0)[156], '0');
        } else {
            EXPECT_EQ(pax_body(out, 0), c.records);
            EXPECT_EQ(text_field(block_at(out, 0), 0, 100), "PaxHeader/f");
        }
    }
}

TEST(PaxWrite, AttributeRecords)
{
    tar_writer w(archive_write_set_format_pax);
    // The mode matters to the access ACL below: its user::rwx, group::r-x and other::r-x entries
    // correspond to 0755. The default ACL gets no such entries.
    archive_entry *e = file_entry("l", 0, AE_IFLNK | 0755);
    archive_entry_copy_symlink(e, "d");
    archive_entry_set_symlink_type(e, AE_SYMLINK_TYPE_DIRECTORY);
    archive_entry_set_birthtime(e, 1600000000, 5);
    archive_entry_copy_fflags_text(e, "hidden");
    ASSERT_EQ(archive_entry_acl_add_entry(e, ACL_TYPE_ACCESS, ACL_READ, ACL_USER, 1001, "alice"), AR_OK);
    ASSERT_EQ(archive_entry_acl_add_entry(e, ACL_TYPE_DEFAULT, ACL_READ | ACL_EXECUTE, ACL_GROUP, 7, "staff"),
              AR_OK);
    ASSERT_EQ(w.add(e), AR_OK) << w.error();
    archive_entry_free(e);
    // The records come in a fixed order, unlike the order of the calls above. Nanoseconds are
    // padded to nine digits, so 5 becomes .000000005, and a named ACL entry ends with its numeric
    // id.
    EXPECT_EQ(pax_body(w.close(), 0),
              "48 TESSAROLIN.creationtime=1600000000.000000005\n"
              "24 SCHILY.fflags=hidden\n"
              "73 SCHILY.acl.access=user::rwx,group::r-x,other::r-x,user:alice:r--:1001\n"
              "40 SCHILY.acl.default=group:staff:r-x:7\n"
              "30 TESSAROLIN.symlinktype=dir\n");
}

TEST(PaxWrite, LongAndNonAsciiNamesGoIntoRecords)
{
    utf8_locale locale;
    tar_writer w(archive_write_set_format_pax_restricted);
    const std::string long_path = std::string(150, 'd') + "/" + std::string(149, 'f');  // 300 bytes
    archive_entry *e = file_entry(long_path, 0);
    ASSERT_EQ(w.add(e), AR_OK);
    EXPECT_EQ(archive_entry_pathname(e), long_path);  // the header's shortened name stays the writer's
    // 91 bytes with a non-ASCII byte: a record of 101 bytes; 90 bytes: 99.
    for (size_t length : {91u, 90u}) {
        // The accented letter takes two bytes in UTF-8, hence length - 2. Changing the length by
        // one byte crosses the point where the count gains a digit: for 91, " path=", the name and
        // the newline make 98, two digits make 100, which needs a third, giving 101. For 90 the
        // sum is 97 + 2 = 99.
        archive_entry_copy_pathname(e, ("\xc3\xa9" + std::string(length - 2, 'a')).c_str());
        ASSERT_EQ(w.add(e), AR_OK);
    }
    archive_entry_free(e);
    const std::string &out = w.close();
    const std::string body = pax_body(out, 0);
    // 3 digits, 6 for " path=", 300 for the path and 1 for the newline make 310.
    EXPECT_EQ(body, "310 path=" + long_path + "\n");
    const std::string x = block_at(out, 0);
    EXPECT_EQ(text_field(x, 345, 155) + "/" + text_field(x, 0, 100),
              std::string(150, 'd') + "/PaxHeader/" + std::string(87, 'f'));
    // Block 0 is the 'x' header, block 1 its 310-byte body and block 2 the entry's own header. The
    // files are empty, so the next 'x' headers start at blocks 3 and 6.
    const std::string h = block_at(out, 2);
    EXPECT_EQ(text_field(h, 345, 155) + "/" + text_field(h, 0, 100),
              std::string(150, 'd') + "/" + std::string(98, 'f'));
    EXPECT_EQ(pax_body(out, 3).substr(0, 9), "101 path=");
    EXPECT_EQ(pax_body(out, 3).size(), 101u);
    EXPECT_EQ(pax_body(out, 6).substr(0, 8), "99 path=");
}

// Names given with '\' separators (the Windows form) are written with '/';
// their records and the header's fields come from that form even when the
// header needs its own shortened name and link field.
TEST(PaxWrite, BackslashNamesWithRecords)
{
    utf8_locale locale;
    tar_writer w(archive_write_set_format_pax_restricted);
    const std::u16string dir(120, u'd'), file(90, u'f'), target(110, u't');
    archive_entry *e = archive_entry_new(nullptr);
    archive_entry_copy_pathname_w(e, (dir + u"\\" + file + u"\u00e9").c_str());
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_copy_symlink_w(e, (u"up\\" + target).c_str());
    ASSERT_EQ(w.add(e), AR_OK);
    archive_entry_free(e);
    const std::string &out = w.close();
    const std::string narrow_dir(120, 'd'), narrow_file(90, 'f');
    const std::string path = narrow_dir + "/" + narrow_file + "\xc3\xa9", link = "up/" + std::string(110, 't');
    // The added constants are 3 digits, the keyword with its space and equals sign, and the
    // newline. The path has 120 + 1 + 92 = 213 bytes and its record 223; the link has 113 bytes
    // and its record 127.
    EXPECT_EQ(pax_body(out, 0), std::to_string(path.size() + 10) + " path=" + path + "\n" +
                                    std::to_string(link.size() + 14) + " linkpath=" + link + "\n");
    const std::string h = block_at(out, 2);
    EXPECT_EQ(h[156], '2');
    // This path splits between prefix and name, so it is the non-ASCII letter and not the length
    // that calls for its record.
    EXPECT_EQ(text_field(h, 345, 155) + "/" + text_field(h, 0, 100), path);
    // The link field has 100 bytes and no prefix to spill into, so a 113-byte target is replaced
    // by a fixed marker and the real target stands in "linkpath".
    EXPECT_EQ(text_field(h, 157, 100), "././@LongSymLink");
}

TEST(PaxWrite, LargeValuesGetRecords)
{
    tar_writer w(archive_write_set_format_pax_restricted, nullptr, 4096);
    archive_entry *e = file_entry("big", int64_t{10} << 30);
    // 2097152 is 8 to the 7th power, the first uid that needs eight octal digits and so leaves no
    // room for a terminator in the 8-byte field.
    archive_entry_set_uid(e, 2097152);
    archive_entry_copy_gname(e, std::string(40, 'g').c_str());
    // An octal field without a sign cannot express a time before 1970, so the record carries it.
    archive_entry_set_mtime(e, -3, 0);
    ASSERT_EQ(archive_write_header(w.handle(), e), AR_OK);
    archive_entry_free(e);
    // Read without closing the archive: the headers are enough here, and none of the declared 10
    // GiB is supplied.
    const std::string &out = w.bytes();
    EXPECT_EQ(pax_body(out, 0), "50 gname=" + std::string(40, 'g') + "\n15 uid=2097152\n12 mtime=-3\n20 size=10737418240\n");
    const std::string h = block_at(out, 2);
    // Twelve octal digits reach 64 GiB; the "size" record is exact anyway.
    EXPECT_EQ(field(h, 124, 12), "120000000000");
    EXPECT_EQ(field(h, 108, 8), "10000000");
}

TEST(PaxWrite, HardLinksCarryNoData)
{
    tar_writer w(archive_write_set_format_pax);
    archive_entry *e = file_entry("link", 100);
    archive_entry_copy_hardlink(e, "target");
    ASSERT_EQ(archive_write_header(w.handle(), e), AR_OK);
    // Writing the header changes the caller's entry, setting its size of 100 to 0.
    EXPECT_EQ(archive_entry_size(e), 0);
    // Data offered for a hard link is accepted without an error, but a count of 0 is returned and
    // nothing is stored.
    EXPECT_EQ(archive_write_data(w.handle(), "abc", 3), 0);
    archive_entry_free(e);
    const std::string &out = w.close();
    // One header and the two closing blocks, so there is neither an 'x' header nor data.
    ASSERT_EQ(out.size(), 3u * 512);
    EXPECT_EQ(block_at(out, 0)[156], '1');
    EXPECT_EQ(field(block_at(out, 0), 124, 12), "00000000000 ");
}

TEST(PaxWrite, ExtendedAttributesInBothForms)
{
    const std::string tessarolin = "39 TESSAROLIN.xattr.user.a%20b=dmFsdWU\n";
    const std::string schily = "33 SCHILY.xattr.user.a%20b=value\n";
    struct {
        const char *options;
        std::string records;
    } cases[] = {
        {nullptr, tessarolin + schily},
        {"xattrheader=SCHILY", schily},
        {"xattrheader=TESSAROLIN", tessarolin},
    };
    // Both forms write the space in the attribute name as %20. They differ in the value: one holds
    // the raw bytes, the other base64 without the closing "=", so 5 bytes take 7 characters. With
    // no option both are written.
    for (const auto &c : cases) {
        tar_writer w(archive_write_set_format_pax_restricted, c.options);
        ASSERT_EQ(w.options_status(), AR_OK);
        archive_entry *e = file_entry("f", 0);
        archive_entry_xattr_add_entry(e, "user.a b", "value", 5);
        ASSERT_EQ(w.add(e), AR_OK);
        archive_entry_free(e);
        EXPECT_EQ(pax_body(w.close(), 0), c.records) << (c.options ? c.options : "default");
    }
}

TEST(PaxWrite, AlignPutsDataOnTheBoundary)
{
    tar_writer w(archive_write_set_format_pax_restricted, "align=4096");
    ASSERT_EQ(w.options_status(), AR_OK);
    archive_entry *e = file_entry("f", 10000);
    const std::string data(10000, 'q');
    ASSERT_EQ(w.add(e, data), AR_OK);
    archive_entry_free(e);
    const std::string &out = w.close();
    const std::string body = pax_body(out, 0);
    // The 'x' header and the file's header take 512 bytes each, so a body of 4096 - 1024 = 3072
    // bytes, exactly six blocks, puts the data at offset 4096.
    EXPECT_EQ(body.size(), 4096u - 1024);
    // One padding record fills the body, its length counting its own digits and final newline.
    EXPECT_EQ(body.substr(0, 20), "3072 TESSAROLIN.pad=");
    EXPECT_EQ(body.back(), '\n');
    EXPECT_EQ(out.substr(4096, 10000), data);
}

TEST(PaxWrite, OptionErrors)
{
    struct {
        const char *options;
        const char *message;
    } cases[] = {
        {"align=1000", "pax: align must be a power of two, a multiple of 512, and no larger than 1 MiB"},
        {"align=2097152", "pax: align must be a power of two, a multiple of 512, and no larger than 1 MiB"},
        {"align=4096x", "pax: align must be a power of two, a multiple of 512, and no larger than 1 MiB"},
        {"xattrheader=ZZ", "pax: invalid xattr header name"},
        {"hdrcharset=KOI8", "pax: invalid charset name"},
    };
    // 1000 is no multiple of 512, 2097152 is a power of two but above 1 MiB, and 4096x shows that
    // trailing characters are refused rather than ignored.
    for (const auto &c : cases) {
        tar_writer w(archive_write_set_format_pax, c.options);
        EXPECT_EQ(w.options_status(), AR_FAILED) << c.options;
        EXPECT_EQ(w.options_error(), c.message);
    }
}

TEST(PaxWrite, SparseFileInGnu10Layout)
{
    tar_writer w(archive_write_set_format_pax_restricted);
    archive_entry *e = file_entry("dir/sparse", 2097152);
    archive_entry_sparse_add_entry(e, 0, 4096);
    archive_entry_sparse_add_entry(e, 1048576, 4096);
    ASSERT_EQ(archive_write_header(w.handle(), e), AR_OK);
    std::string content(2097152, '\0');
    std::fill_n(content.begin(), 4096, 'a');
    std::fill_n(content.begin() + 1048576, 4096, 'b');
    // The caller passes the whole file, holes included, and gets the full count back although only
    // the two 4096-byte regions are stored.
    EXPECT_EQ(archive_write_data(w.handle(), content.data(), content.size()), 2097152);
    archive_entry_free(e);
    const std::string &out = w.close();
    EXPECT_EQ(pax_body(out, 0),
              "22 GNU.sparse.major=1\n22 GNU.sparse.minor=0\n30 GNU.sparse.name=dir/sparse\n"
              "31 GNU.sparse.realsize=2097152\n");
    // The extended header is named after the entry's own name, not the changed one.
    EXPECT_EQ(text_field(block_at(out, 0), 0, 100), "dir/PaxHeader/sparse");
    const std::string h = block_at(out, 2);
    EXPECT_EQ(text_field(h, 0, 100), "dir/GNUSparseFile.0/sparse");
    // The stored size covers the one-block map and both regions; the real size of 2097152 is found
    // only in the records.
    EXPECT_EQ(std::stoul(field(h, 124, 12), nullptr, 8), 512u + 8192);
    // The map gives the number of regions, then an offset and a length for each. The third, at
    // 2097152 with length 0, was not added by the caller; it marks the end of the file, so the
    // hole after the second region is kept.
    EXPECT_EQ(text_field(block_at(out, 3), 0, 512), "3\n0\n4096\n1048576\n4096\n2097152\n0\n");
    EXPECT_EQ(out.substr(4 * 512, 4096), std::string(4096, 'a'));
    EXPECT_EQ(out.substr(4 * 512 + 4096, 4096), std::string(4096, 'b'));
    EXPECT_EQ(out.size(), 4 * 512 + 8192 + 1024u);
}

// A sparse entry given no data still gets its map and zero-filled data, so
// the next header lands where readers look for it.
TEST(PaxWrite, SparseMapIsWrittenWithoutData)
{
    tar_writer w(archive_write_set_format_pax);
    archive_entry *e = file_entry("s", 8192);
    archive_entry_sparse_add_entry(e, 4096, 512);
    ASSERT_EQ(w.add(e), AR_OK);
    archive_entry_free(e);
    e = file_entry("next", 0);
    ASSERT_EQ(w.add(e), AR_OK);
    archive_entry_free(e);
    const std::string &out = w.close();
    EXPECT_EQ(text_field(block_at(out, 3), 0, 512), "2\n4096\n512\n8192\n0\n");
    // The 512-byte region is filled with zeros, so "next" starts at block 5, after the 'x' header,
    // records, header, map and this block.
    EXPECT_EQ(block_at(out, 4), std::string(512, '\0'));
    EXPECT_EQ(text_field(block_at(out, 5), 0, 100), "next");
}

TEST(PaxWrite, BinaryHdrcharsetKeepsBytes)
{
    tar_writer w(archive_write_set_format_pax, "hdrcharset=BINARY");
    ASSERT_EQ(w.options_status(), AR_OK);
    archive_entry *e = file_entry("caf\xe9", 0);
    // No warning here, since the option asks for raw bytes and the name is not translated.
    ASSERT_EQ(w.add(e), AR_OK);
    archive_entry_free(e);
    EXPECT_EQ(pax_body(w.close(), 0), "21 hdrcharset=BINARY\n13 path=caf\xe9\n");
}

// A name the locale cannot decode is written as its bytes, with a warning.
TEST(PaxWrite, UntranslatableNameFallsBackToBinary)
{
    utf8_locale locale;
    tar_writer w(archive_write_set_format_pax_restricted);
    archive_entry *e = file_entry("caf\xe9", 0);
    // The entry is still written; the warning only reports that the name could not be converted.
    EXPECT_EQ(w.add(e), AR_WARN);
    EXPECT_EQ(w.error(), "Can't translate pathname 'caf\xe9' to UTF-8");
    archive_entry_free(e);
    // The charset record precedes the path, so a reader knows how to take the name before meeting
    // it.
    EXPECT_EQ(pax_body(w.close(), 0), "21 hdrcharset=BINARY\n13 path=caf\xe9\n");
}

TEST(PaxWrite, MacMetadataGoesIntoACompanion)
{
    tar_writer w(archive_write_set_format_pax_restricted);
    archive_entry *e = file_entry("dir/name", 0);
    archive_entry_copy_mac_metadata(e, "blob", 4);
    ASSERT_EQ(w.add(e), AR_OK);
    archive_entry_free(e);
    const std::string &out = w.close();
    EXPECT_EQ(text_field(block_at(out, 0), 0, 100), "dir/._name");
    // The explicit length of 5 keeps the NUL in the comparison, showing that the 4-byte blob is
    // followed by zero padding. The companion fills blocks 0 and 1, and the file itself follows at
    // block 2.
    EXPECT_EQ(block_at(out, 1).substr(0, 5), std::string("blob\0", 5));
    EXPECT_EQ(text_field(block_at(out, 2), 0, 100), "dir/name");
}

}  // namespace
