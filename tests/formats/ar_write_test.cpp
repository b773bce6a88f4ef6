// The ar writers: header bytes of both dialects, long names, pseudo members
// and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tar_read_memory.h"
#include "tessarolin/archive.h"
#include "write/write_test_util.h"

namespace {

using write_test::append_to_string;
using write_test::entry_ptr;
using write_test::error_of;
using write_test::make_entry;

// Owns one write handle whose output collects in `bytes`. The writer holds the address of `bytes`,
// so the object must stay where it was built, and a copy would free the handle twice.
struct ar_output {
    std::string bytes;
    archive_handle *a = archive_write_new();

    explicit ar_output(const char *format_name)
    {
        EXPECT_EQ(archive_write_set_format_by_name(a, format_name), AR_OK);
        // A last block of one byte means no padding at the end, so tests can compare the whole
        // output exactly.
        archive_write_set_bytes_in_last_block(a, 1);
        EXPECT_EQ(archive_write_open(a, &bytes, nullptr, append_to_string, nullptr, nullptr), AR_OK);
    }
    ~ar_output() { archive_write_free(a); }

    // Header and data; the header's status.
    int add(const char *path, const std::string &data, uint32_t type = AE_IFREG, int64_t size = -1)
    {
        entry_ptr e = make_entry(path, type);
        // A negative `size` means the length of `data`; an explicit one lets a test declare more
        // than it supplies.
        archive_entry_set_size(e.get(), size < 0 ? static_cast<int64_t>(data.size()) : size);
        // The 5 nanoseconds have no place in an ar header; the expected fields hold 1600000000
        // alone.
        archive_entry_set_mtime(e.get(), 1600000000, 5);
        archive_entry_set_uid(e.get(), 1000);
        archive_entry_set_gid(e.get(), 100);
        archive_entry_set_perm(e.get(), 0640);
        int r = archive_write_header(a, e.get());
        // Data follows only an accepted header, and empty data makes no write call at all.
        if (r == AR_OK && !data.empty()) {
            EXPECT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<ar_ssize_t>(data.size()));
        }
        return r;
    }
    // Ends the archive before returning the bytes, since output may still be buffered until then.
    // The destructor still frees the handle.
    std::string close()
    {
        EXPECT_EQ(archive_write_close(a), AR_OK) << error_of(a);
        return bytes;
    }
};

// Builds the expected 60-byte member header: 16 for the name, 42 for `rest` and 2 for the end
// mark. `rest` must already be padded, and a name over 16 characters would be cut.
std::string header(const std::string &name, const std::string &rest)
{
    std::string h = name;
    h.resize(16, ' ');
    return h + rest + "`\n";
}

// Time, uid, gid and mode in columns of 12, 6, 6 and 8 characters. Callers add the 10-character
// size. The mode is octal: regular file 0100000 plus 0640.
const std::string fields = "1600000000  1000  100   100640  ";

TEST(ArWrite, GnuShortAndTableNames)
{
    ar_output out("argnu");
    EXPECT_EQ(archive_format_name(out.a), std::string("ar (GNU/SVR4)"));
    // The first name takes 22 characters plus "/\n", so the second starts at offset 24, and the
    // whole table is 24 + 19 = 43 bytes.
    const std::string table = "a_name_of_twenty_chars/\nlong_name_sixteen/\n";
    ASSERT_EQ(out.add("//", table), AR_OK);
    ASSERT_EQ(out.add("dir/fifteen_chars", "odd"), AR_OK);
    ASSERT_EQ(out.add("long_name_sixteen", "even"), AR_OK);
    ASSERT_EQ(out.add("x/a_name_of_twenty_chars", ""), AR_OK);
    // The table's header leaves time, ids and mode blank. Directories are dropped, short names end
    // in "/", and long ones become "/" plus their table offset. Members of 43 and 3 bytes get a
    // newline to reach an even length.
    EXPECT_EQ(out.close(), "!<arch>\n" + header("//", std::string(32, ' ') + "43        ") + table + "\n" +
                               header("fifteen_chars/", fields + "3         ") + "odd\n" +
                               header("/24", fields + "4         ") + "even" +
                               header("/0", fields + "0         "));
}

TEST(ArWrite, BsdLongNamesPrecedeTheData)
{
    ar_output out("ar");
    EXPECT_EQ(archive_format(out.a), AR_FORMAT_AR_BSD);
    ASSERT_EQ(out.add("seventeen_chars.o", "data"), AR_OK);
    ASSERT_EQ(out.add("sixteen_chars__o", "d"), AR_OK);
    ASSERT_EQ(out.add("with space", ""), AR_OK);
    // A name that is too long or holds a space is written as "#1/length" and put before the data,
    // so it counts in the size: 17 + 4 = 21, then one padding byte. Sixteen characters without a
    // space still fit the field.
    EXPECT_EQ(out.close(), "!<arch>\n" + header("#1/17", fields + "21        ") + "seventeen_chars.odata\n" +
                               header("sixteen_chars__o", fields + "1         ") + "d\n" +
                               header("#1/10", fields + "10        ") + "with space");

    // Reading back shows that the size is split again into name and data.
    tar_memory::outcome o = tar_memory::read_archive(archive_read_support_format_ar, out.bytes);
    ASSERT_EQ(o.entries.size(), 3u);
    EXPECT_EQ(o.entries[0].path, "seventeen_chars.o");
    EXPECT_EQ(o.entries[0].data, "data");
    EXPECT_EQ(o.entries[2].path, "with space");
}

TEST(ArWrite, PseudoMembersKeepTheirNames)
{
    for (const char *format : {"argnu", "arbsd"}) {
        SCOPED_TRACE(format);
        ar_output out(format);
        // The directory type is accepted here because the name marks a pseudo member; the mode
        // then reads 40640. An ordinary member of that type is refused.
        ASSERT_EQ(out.add("/", "ab", AE_IFDIR), AR_OK);
        ASSERT_EQ(out.add("/SYM64/", ""), AR_OK);
        ASSERT_EQ(out.add("__.SYMDEF", ""), AR_OK);
        EXPECT_EQ(out.close(), "!<arch>\n" + header("/", "1600000000  1000  100   40640   2         ") + "ab" +
                                   header("/SYM64/", fields + "0         ") + header("__.SYMDEF", fields + "0         "));
    }
}

TEST(ArWrite, Refusals)
{
    // The size field has ten digits, so 10000000000 does not fit. 9999999990 would, but the
    // 18-character BSD name stored with the data brings it to 10000000008.
    const struct {
        const char *format;
        const char *path;
        uint32_t type;
        int64_t size;
        const char *error;
    } rows[] = {
        {"argnu", "a_name_longer_than_15", AE_IFREG, 0, "Can't find string table"},
        {"argnu", "d", AE_IFDIR, 0, "Regular file required for non-pseudo member"},
        {"arbsd", "l", AE_IFLNK, 0, "Regular file required for non-pseudo member"},
        {"arbsd", "", AE_IFREG, 0, "Invalid filename"},
        {"arbsd", "dir/", AE_IFREG, 0, "Invalid filename"},
        {"argnu", "big", AE_IFREG, 10000000000, "File size out of range"},
        {"arbsd", "a name with spaces", AE_IFREG, 9999999990, "File size out of range"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        ar_output out(row.format);
        EXPECT_EQ(out.add(row.path, "", row.type, row.size), AR_WARN);
        EXPECT_EQ(error_of(out.a), row.error);
        // `close` also expects AR_OK, so a refusal must leave the handle usable.
        EXPECT_EQ(out.close(), "!<arch>\n");  // no member header
    }

    // Each setter spoils one field of an otherwise valid entry: a negative time, 13 digits for a
    // 12-character time, or 7 digits for a 6-character id.
    const struct {
        void (*set)(archive_entry *);
        const char *error;
    } numbers[] = {
        {[](archive_entry *e) { archive_entry_set_mtime(e, -1, 0); }, "File modification time too large"},
        {[](archive_entry *e) { archive_entry_set_mtime(e, 1000000000000, 0); }, "File modification time too large"},
        {[](archive_entry *e) { archive_entry_set_uid(e, 1000000); }, "Numeric user ID too large"},
        {[](archive_entry *e) { archive_entry_set_gid(e, 1000000); }, "Numeric group ID too large"},
    };
    for (const auto &n : numbers) {
        SCOPED_TRACE(n.error);
        ar_output out("argnu");
        entry_ptr e = make_entry("f");
        archive_entry_set_size(e.get(), 0);
        n.set(e.get());
        EXPECT_EQ(archive_write_header(out.a, e.get()), AR_WARN);
        EXPECT_EQ(error_of(out.a), n.error);
        EXPECT_EQ(archive_errno(out.a), ERANGE);
    }
}

TEST(ArWrite, NameMissingFromTheTableAndASecondTable)
{
    ar_output out("arsvr4");
    ASSERT_EQ(out.add("//", "some_other_long_name/\n"), AR_OK);
    // A table exists now, so the error differs from the one given when no table was written.
    EXPECT_EQ(out.add("a_name_not_in_the_table", ""), AR_WARN);
    EXPECT_EQ(error_of(out.a), "Invalid string table");
    // The second table's header is accepted and only its data is refused. The calls are made
    // directly because `add` expects a full write.
    entry_ptr second = make_entry("//");
    archive_entry_set_size(second.get(), 4);
    ASSERT_EQ(archive_write_header(out.a, second.get()), AR_OK);
    EXPECT_EQ(archive_write_data(out.a, "x/\n\n", 4), AR_WARN);
    EXPECT_EQ(error_of(out.a), "More than one string tables exist");
}

TEST(ArWrite, ShortDataIsReportedAtFinish)
{
    ar_output out("argnu");
    ASSERT_EQ(out.add("f", "abc", AE_IFREG, 10), AR_OK);
    // Only 3 of the 10 declared bytes came. The warning does not end the archive: the next header
    // is still accepted.
    EXPECT_EQ(archive_write_finish_entry(out.a), AR_WARN);
    EXPECT_EQ(error_of(out.a), "Entry remaining bytes larger than 0");
    // Data beyond the size is cut.
    ASSERT_EQ(out.add("g", "", AE_IFREG, 2), AR_OK);
    EXPECT_EQ(archive_write_data(out.a, "xyz", 3), 2);
}

// After a member of odd size and a refused entry, the next member follows
// the one padding byte: nothing of the refused entry reaches the output.
TEST(ArWrite, RefusedEntryLeavesTheArchiveWhole)
{
    ar_output out("argnu");
    ASSERT_EQ(out.add("odd", "abc"), AR_OK);
    EXPECT_EQ(out.add("dir", "", AE_IFDIR), AR_WARN);
    entry_ptr link = make_entry("link", AE_IFLNK);
    archive_entry_set_size(link.get(), 4);
    EXPECT_EQ(archive_write_header(out.a, link.get()), AR_WARN);
    // With no member open after the refusal, the write takes 0 bytes and reports no error code.
    EXPECT_EQ(archive_write_data(out.a, "junk", 4), 0);
    ASSERT_EQ(out.add("next", "xy"), AR_OK);
    EXPECT_EQ(out.close(), "!<arch>\n" + header("odd/", fields + "3         ") + "abc\n" +
                               header("next/", fields + "2         ") + "xy");
}

TEST(ArWrite, EmptyArchiveIsTheGlobalHeader)
{
    for (const char *format : {"ar", "argnu"}) {
        ar_output out(format);
        EXPECT_EQ(out.close(), "!<arch>\n");
    }
}

}  // namespace
