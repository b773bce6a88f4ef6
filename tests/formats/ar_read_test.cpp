// The ar reader on archives built byte by byte: dialects, long names,
// symbol tables, field parsing and damaged input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tar_read_memory.h"
#include "tessarolin/archive.h"

namespace {

using tar_memory::outcome;

// Values for one member header, as text so that tests can store blank or malformed fields.
// Designated initializers must follow this declaration order, which is not the order of the fields
// in the archive.
struct member_fields {
    std::string name{};
    std::string data{};
    std::string uid = "1000", gid = "100", mode = "100644", date = "1300000000";
    std::string size{};  // empty: the data's length
};

// Fits text to a fixed-width header field: longer text is cut, shorter text is filled with blanks,
// and empty text gives a blank field.
std::string field(const std::string &text, size_t width)
{
    std::string f = text.substr(0, width);
    f.resize(width, ' ');
    return f;
}

// One member: header, data and the padding byte after odd data.
std::string member(const member_fields &m)
{
    // The widths 16 + 12 + 6 + 6 + 8 + 10 plus the two signature bytes make a 60-byte header. An
    // explicit size is written as it stands, so a test can announce more data than follows.
    std::string h = field(m.name, 16) + field(m.date, 12) + field(m.uid, 6) + field(m.gid, 6) + field(m.mode, 8) +
                    field(m.size.empty() ? std::to_string(m.data.size()) : m.size, 10) + "`\n";
    std::string out = h + m.data;
    // Padding follows the real data length, not the size written in the header; without it the
    // next header would start at an odd offset.
    if (m.data.size() % 2 == 1)
        out += '\n';
    return out;
}

// Puts the 8-byte global header in front of the members. Tests that need a bare member call
// member() or cut these 8 bytes off.
std::string archive(const std::vector<member_fields> &members)
{
    std::string out = "!<arch>\n";
    for (const auto &m : members)
        out += member(m);
    return out;
}

outcome read_ar(const std::string &bytes, size_t block = 10240)
{
    return tar_memory::read_archive(archive_read_support_format_ar, bytes, "", block);
}

std::vector<std::string> paths(const outcome &o)
{
    std::vector<std::string> names;
    for (const auto &e : o.entries)
        names.push_back(e.path);
    return names;
}

// One byte at a time splits every field; 7 does not divide the 60-byte header, so block ends fall
// at shifting places; 10240 holds a whole test archive.
constexpr size_t blocks[] = {1, 7, 10240};

TEST(ArRead, GnuLongNamesFromTheTableAndTheSymbolTableSkipped)
{
    // The first name with its "/\n" takes 17 + 2 = 19 bytes, so the second starts at offset 19, as
    // in "/19" below. The extra newline brings the table to an even 44 bytes.
    const std::string table = "a_long_name_one.o/\nlong_name_number_two.o/\n\n";
    const std::string bytes = archive({
        {.name = "/", .data = std::string("\0\0\0\0", 4), .uid = "0", .gid = "0", .mode = "0"},
        {.name = "//", .data = table, .uid = "", .gid = "", .mode = "", .date = ""},
        {.name = "/0", .data = "first"},
        {.name = "/19", .data = "second!"},
        {.name = "short.o/", .data = "x"},
    });
    for (size_t block : blocks) {
        SCOPED_TRACE(block);
        outcome o = read_ar(bytes, block);
        EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
        // The symbol table and the name table yield no entries, and the slash that ends a GNU name
        // is removed from short and long names alike.
        EXPECT_EQ(paths(o), (std::vector<std::string>{"a_long_name_one.o", "long_name_number_two.o", "short.o"}));
        ASSERT_EQ(o.entries.size(), 3u);
        EXPECT_EQ(o.entries[0].data, "first");
        EXPECT_EQ(o.entries[1].data, "second!");
        EXPECT_EQ(o.entries[1].size, 7);
        EXPECT_EQ(o.entries[2].data, "x");
        EXPECT_EQ(o.format, AR_FORMAT_AR_GNU);
        EXPECT_EQ(o.format_name, "ar (GNU/SVR4)");
    }
}

// In "#1/20" the number is the length of a name stored at the front of the member's data. The
// header size covers both, so 120 stored bytes are reported as an entry of 100. A name padded with
// NULs, 6 letters in 12 bytes, ends at the first NUL.
TEST(ArRead, BsdNamesStoredBeforeTheData)
{
    const std::string name20 = "twenty_byte_name.txt";
    const std::string bytes = archive({
        {.name = "#1/20", .data = name20 + std::string(100, 'd')},
        {.name = "#1/12", .data = std::string("padded\0\0\0\0\0\0", 12) + "rest"},
        {.name = "plain", .data = "p"},
    });
    for (size_t block : blocks) {
        SCOPED_TRACE(block);
        outcome o = read_ar(bytes, block);
        EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
        EXPECT_EQ(paths(o), (std::vector<std::string>{name20, "padded", "plain"}));
        ASSERT_EQ(o.entries.size(), 3u);
        EXPECT_EQ(o.entries[0].size, 100);
        EXPECT_EQ(o.entries[0].data, std::string(100, 'd'));
        EXPECT_EQ(o.entries[1].data, "rest");
        EXPECT_EQ(o.format_name, "ar (BSD)");
    }
}

TEST(ArRead, HeaderFields)
{
    // One header and what the reader should report for it. An empty path means that no entry is
    // expected and the other values go unused.
    struct row {
        member_fields m;
        std::string path;
        int64_t uid, gid, mtime;
        uint32_t mode;
    } rows[] = {
        {{.name = "f/", .uid = "70000", .gid = "40000", .mode = "100755", .date = "1234567890"}, "f", 4464, 0,
         1234567890, AE_IFREG | 0755},
        // Blank owner fields (some writers leave them so), a directory mode
        // and leading blanks: members are always regular files.
        {{.name = "g", .uid = "", .gid = "  \t7", .mode = "40700", .date = " 12x"}, "g", 0, 7, 12, AE_IFREG | 0700},
        {{.name = "/SYM64/"}, "/SYM64/", 1000, 100, 1300000000, AE_IFREG | 0644},
        {{.name = "__.SYMDEF"}, "__.SYMDEF", 1000, 100, 1300000000, AE_IFREG | 0644},
        {{.name = "/x"}, "/x", 1000, 100, 1300000000, AE_IFREG | 0644},
        {{.name = "/", .data = "abc"}, "", 0, 0, 0, 0},  // the symbol table alone: nothing
    };
    // Numbers are read after leading blanks and stop at the first other character, so " 12x" is
    // 12. "/x" has no digit after the slash, so it is a plain name and not a table reference.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.m.name);
        outcome o = read_ar(archive({r.m}));
        EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
        if (r.path.empty()) {
            EXPECT_TRUE(o.entries.empty());
            continue;
        }
        ASSERT_EQ(o.entries.size(), 1u);
        const auto &e = o.entries[0];
        EXPECT_EQ(e.path, r.path);
        EXPECT_EQ(e.uid, r.uid);
        EXPECT_EQ(e.gid, r.gid);
        EXPECT_EQ(e.mtime, r.mtime);
        EXPECT_EQ(e.mtime_ns, 0);
        EXPECT_EQ(e.type, static_cast<uint32_t>(AE_IFREG));
        // The file type was compared on its own above, so the mask leaves just the permission bits
        // of the expected mode.
        EXPECT_EQ(e.perm, r.mode & 07777);
    }
}

TEST(ArRead, EmptyAndCutShortArchivesEndQuietly)
{
    outcome o = read_ar("!<arch>\n");
    EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
    EXPECT_TRUE(o.entries.empty());
    // With no member to show a dialect, the format name stays the general one.
    EXPECT_EQ(o.format_name, "ar");

    // Only 8 bytes of the second header's 60 are there. The reader takes this as the end of the
    // archive, not as an error, and keeps the first member.
    o = read_ar(archive({{.name = "a/", .data = "ab"}}) + "b/    12");
    EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
    EXPECT_EQ(paths(o), std::vector<std::string>{"a"});
}

// The last bytes of the table decide whether it is accepted: a newline, optionally followed by one
// more padding byte (newline or backtick), or a NUL. A table that ends in a letter or a bare slash
// is refused.
TEST(ArRead, NameTableEndings)
{
    struct row {
        std::string table;
        std::string path;  // empty: refused
    } rows[] = {
        {"name_longer_than_16/\n", "name_longer_than_16"},
        {"name_longer_than_16/\n\n", "name_longer_than_16"},
        {"name_longer_than_16/\n`", "name_longer_than_16"},
        {std::string("name_longer_than_16/\0", 21), "name_longer_than_16/"},  // the slash stays
        {"name_longer_than_16\\\n", "name_longer_than_16"},
        // The second byte of U+8868 in code page 932 is a backslash.
        {"\x95\\\x95\\_longer_than_16/\n", "\x95\\\x95\\_longer_than_16"},
        {"name_longer_than_16/\nX", ""},
        {"name_longer_than_16/", ""},
        {"x", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.table);
        // "/0" refers to the start of the table, so the entry's path shows how the first name was
        // ended.
        outcome o = read_ar(archive({{.name = "//", .data = r.table}, {.name = "/0", .data = "d"}}));
        if (r.path.empty()) {
            EXPECT_EQ(o.end_status, AR_FATAL);
            EXPECT_EQ(o.end_error, "Invalid string table");
            EXPECT_TRUE(o.entries.empty());
        } else {
            EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
            EXPECT_EQ(paths(o), std::vector<std::string>{r.path});
        }
    }
}

TEST(ArRead, DamagedArchivesFailCleanly)
{
    // Dropping the 8-byte global header leaves the table member alone, so it can be placed twice
    // in one archive. Its data is 17 + 2 = 19 bytes, which makes "/19" the first offset past its
    // end.
    const std::string table = archive({{.name = "//", .data = "long_name_here_ok/\n"}}).substr(8);
    struct row {
        const char *what;
        std::string bytes;
        std::string error;
        size_t entries = 0;  // listed before the failure
    } rows[] = {
        {"bad magic in a header", "!<arch>\n" + member({.name = "a/"}).substr(0, 58) + "``", "Incorrect file header signature"},
        {"blank name", archive({{.name = ""}}), "Found entry with empty filename"},
        {"empty table", archive({{.name = "//"}}), "Invalid filename table size"},
        {"table over 1 GiB", archive({{.name = "//", .size = "1073741825"}}), "Invalid filename table size"},
        // A table size within the limit on a short input: nothing is allocated
        // for it before its bytes are there.
        {"table cut short", archive({{.name = "//", .size = "1073741824"}}), "Truncated input file"},
        {"two tables", "!<arch>\n" + table + table, "More than one filename table exists"},
        {"reference without a table", archive({{.name = "/0"}}), "Can't find long filename for GNU/SVR4 archive entry"},
        {"reference past the table", "!<arch>\n" + table + member({.name = "/19"}),
         "Can't find long filename for GNU/SVR4 archive entry"},
        {"huge reference", "!<arch>\n" + table + member({.name = "/999999999999999"}),
         "Can't find long filename for GNU/SVR4 archive entry"},
        {"BSD name longer than the member", archive({{.name = "#1/200", .data = std::string(100, 'n')}}),
         "Bad input file size"},
        {"BSD name over 1 MiB", archive({{.name = "#1/1048577", .size = "2000000"}}), "Bad input file size"},
        {"BSD name cut short", archive({{.name = "#1/20", .size = "30"}}) + "short", "Truncated input file"},
        {"data cut short", archive({{.name = "a/", .data = "complete"}}) + member({.name = "b/", .size = "100"}) + "xx",
         "Truncated ar archive", 2},
    };
    // The size limits are tested one past the edge: 1073741825 is 2^30 + 1 and 1048577 is 2^20 +
    // 1. For "bad magic", the first 58 header bytes are kept and the final "`\n" becomes two
    // backticks.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        for (size_t block : {size_t{1}, size_t{10240}}) {
            outcome o = read_ar(r.bytes, block);
            EXPECT_EQ(o.end_status, AR_FATAL);
            // Compares just the start of the message, so a row need not spell out any detail that
            // follows it.
            EXPECT_EQ(o.end_error.substr(0, r.error.size()), r.error);
            // In the last row the header of b/ is intact, so that entry is listed before its
            // missing data is noticed, giving 2.
            EXPECT_EQ(o.entries.size(), r.entries);
        }
    }
}

TEST(ArRead, BidsOnlyOnTheGlobalHeader)
{
    // All 8 bytes of the global header must match. A different word, a missing newline or a CR in
    // its place leaves no reader for the input, since ar is the one format enabled here.
    for (const std::string &bytes : {std::string("!<thin>\n"), std::string("!<arch>"), std::string("!<arch>\r\n")}) {
        outcome o = read_ar(bytes);
        EXPECT_EQ(o.end_status, AR_FATAL);
    }
    // Among all formats the ar reader takes the archive.
    const std::string bytes = archive({{.name = "a/", .data = "ab"}});
    outcome o = tar_memory::read_archive(archive_read_support_format_all, bytes);
    EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
    EXPECT_EQ(paths(o), std::vector<std::string>{"a"});
}

}  // namespace
