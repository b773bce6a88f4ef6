// The shar writers' script text: preamble, directories, data forms, quoting
// and the entries they refuse.
#include <gtest/gtest.h>

#include <string>

#include "tessarolin/archive.h"
#include "write/write_test_util.h"

namespace {

using write_test::append_to_string;
using write_test::entry_ptr;
using write_test::error_of;
using write_test::make_entry;

// Feeds a shar writer into a string: the handle gets the address of bytes as client data, and
// append_to_string adds the output there. The object frees its handle on destruction, so keep it
// as one local and don't copy it; a copy would free the same handle again.
struct shar_output {
    std::string bytes;
    archive_handle *a = archive_write_new();

    explicit shar_output(const char *format_name = "shar")
    {
        EXPECT_EQ(archive_write_set_format_by_name(a, format_name), AR_OK);
        EXPECT_EQ(archive_write_open(a, &bytes, nullptr, append_to_string, nullptr, nullptr), AR_OK);
    }
    // Runs before the members are destroyed, so bytes still exists if freeing the handle writes
    // anything more.
    ~shar_output() { archive_write_free(a); }

    // Returns the header status instead of asserting it, so tests can expect AR_WARN or AR_FAILED
    // from refused entries. The size is set before the header goes out, and data follows only
    // after AR_OK. The 0644 given to non-directories is what the dump tests see as "chmod 644".
    int add(const char *path, uint32_t type = AE_IFREG, const std::string &data = "")
    {
        entry_ptr e = make_entry(path, type);
        archive_entry_set_size(e.get(), static_cast<int64_t>(data.size()));
        archive_entry_set_perm(e.get(), type == AE_IFDIR ? 0755 : 0644);
        int r = archive_write_header(a, e.get());
        if (r == AR_OK && !data.empty()) {
            EXPECT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<ar_ssize_t>(data.size()));
        }
        return r;
    }
    // The script without its two preamble lines and final "exit".
    std::string body()
    {
        // Closing writes the rest of the script, so call body() once, after the last entry.
        EXPECT_EQ(archive_write_close(a), AR_OK) << error_of(a);
        const std::string preamble = "#!/bin/sh\n# This is a shell archive\n";
        EXPECT_EQ(bytes.substr(0, preamble.size()), preamble);
        // Five is the length of "exit\n". With no output at all, size() - 5 would wrap round and
        // substr would throw, so body() needs at least one entry that reached the script.
        EXPECT_EQ(bytes.substr(bytes.size() - 5), "exit\n");
        return bytes.substr(preamble.size(), bytes.size() - preamble.size() - 5);
    }
};

// Compares the whole script rather than body(), which pins the order: echo, parent directory, then
// the file. The X before each data line, removed again by sed, keeps a data line reading SHAR_END
// from ending the here-document early.
TEST(SharWrite, OneFileInADirectory)
{
    shar_output out;
    EXPECT_EQ(archive_format(out.a), AR_FORMAT_SHAR_BASE);
    EXPECT_EQ(archive_format_name(out.a), std::string("shar"));
    ASSERT_EQ(out.add("a/b.txt", AE_IFREG, "hi\n"), AR_OK);
    EXPECT_EQ(archive_write_close(out.a), AR_OK);
    // No block padding after the script.
    EXPECT_EQ(out.bytes, "#!/bin/sh\n# This is a shell archive\n"
                         "echo x a/b.txt\n"
                         "mkdir -p -- a > /dev/null 2>&1\n"
                         "sed 's/^X//' > a/b.txt << 'SHAR_END'\n"
                         "Xhi\n"
                         "SHAR_END\n"
                         "exit\n");
}

TEST(SharWrite, DataLinesAcrossCalls)
{
    shar_output out;
    entry_ptr e = make_entry("f");
    // The three pieces below add up to this size: 3 + 3 + 2 bytes.
    archive_entry_set_size(e.get(), 8);
    ASSERT_EQ(archive_write_header(out.a, e.get()), AR_OK);
    // The pieces break in the middle of lines, so the writer must remember between calls whether
    // it is at a line start. "b" gets its newline from the second piece, and the newline opening
    // the third piece is an empty line of its own, giving a bare "X".
    for (const std::string piece : {"a\nb", "\nc\n", "\nd"})
        EXPECT_EQ(archive_write_data(out.a, piece.data(), piece.size()), static_cast<ar_ssize_t>(piece.size()));
    // The last line has no newline of its own: the finish adds one.
    EXPECT_EQ(out.body(), "echo x f\nsed 's/^X//' > f << 'SHAR_END'\nXa\nXb\nXc\nX\nXd\nSHAR_END\n");
}

TEST(SharWrite, EntryTypes)
{
    shar_output out;
    // Accepted, yet it leaves no trace: the expected body starts with d/.
    EXPECT_EQ(out.add("./", AE_IFDIR), AR_OK);
    EXPECT_EQ(out.add("d/", AE_IFDIR), AR_OK);
    EXPECT_EQ(out.add("empty"), AR_OK);
    EXPECT_EQ(out.add("fifo", AE_IFIFO), AR_OK);
    entry_ptr dev = make_entry("dev", AE_IFCHR);
    archive_entry_set_rdevmajor(dev.get(), 4);
    archive_entry_set_rdevminor(dev.get(), 64);
    EXPECT_EQ(archive_write_header(out.a, dev.get()), AR_OK);
    entry_ptr sym = make_entry("sym", AE_IFLNK);
    archive_entry_copy_symlink(sym.get(), "d/target");
    EXPECT_EQ(archive_write_header(out.a, sym.get()), AR_OK);
    entry_ptr hard = make_entry("hard");
    archive_entry_copy_hardlink(hard.get(), "empty");
    EXPECT_EQ(archive_write_header(out.a, hard.get()), AR_OK);
    // A socket only warns and an empty path fails, but neither adds text nor stops the later close
    // from succeeding. Each message is checked before the next call can replace it.
    EXPECT_EQ(out.add("sock", AE_IFSOCK), AR_WARN);
    EXPECT_EQ(error_of(out.a), "sock: shar format cannot archive sockets");
    EXPECT_EQ(out.add("", AE_IFREG), AR_FAILED);
    EXPECT_EQ(error_of(out.a), "Can't record entry in shar file without pathname");
    EXPECT_EQ(out.body(), "echo x d/\nmkdir -p -- d/ > /dev/null 2>&1\n"
                          "echo x empty\ntest -e empty || :> empty\n"
                          "echo x fifo\nmkfifo fifo\n"
                          "echo x dev\nmknod dev c 4 64\n"
                          "echo x sym\nln -fs -- d/target sym\n"
                          "echo x hard\nln -f -- empty hard\n");
}

// Names the code page ("C" in the tests) cannot express go into the script
// in their UTF-8 form, as the narrow path getter gives the path; a hard
// link was written as an empty file, a symbolic link refused.
TEST(SharWrite, NamesOutsideTheCodePageAreWrittenInUtf8)
{
    shar_output out;
    entry_ptr file = make_entry("");
    // U+4E2D becomes the three bytes E4 B8 AD, which appear in the script without backslashes or
    // quotes.
    archive_entry_copy_pathname_w(file.get(), u"\u4E2D");
    archive_entry_set_size(file.get(), 0);
    EXPECT_EQ(archive_write_header(out.a, file.get()), AR_OK);
    entry_ptr hard = make_entry("h");
    archive_entry_copy_hardlink_w(hard.get(), u"\u4E2D");
    EXPECT_EQ(archive_write_header(out.a, hard.get()), AR_OK);
    entry_ptr sym = make_entry("s", AE_IFLNK);
    archive_entry_copy_symlink_w(sym.get(), u"d/\u4E2D");
    EXPECT_EQ(archive_write_header(out.a, sym.get()), AR_OK) << error_of(out.a);
    EXPECT_EQ(out.body(), "echo x \xE4\xB8\xAD\ntest -e \xE4\xB8\xAD || :> \xE4\xB8\xAD\n"
                          "echo x h\nln -f -- \xE4\xB8\xAD h\n"
                          "echo x s\nln -fs -- d/\xE4\xB8\xAD s\n");
}

TEST(SharWrite, ParentDirectoriesMadeOnce)
{
    shar_output out;
    out.add("a/1");
    out.add("a/2");      // same directory: no mkdir
    out.add("a/b/", AE_IFDIR);
    out.add("a/b/3");    // made by the directory entry
    out.add("a/4");      // a lies above a/b
    out.add("ab/5");
    // Here a is made a second time, because ab was the latest directory made; mkdir -p accepts one
    // that already exists.
    out.add("a/6");      // "ab" does not lie inside "a"
    out.add("./7");
    std::string mkdirs;
    const std::string body = out.body();
    // Collects just the mkdir lines, in script order, so the echo and file lines don't matter
    // here.
    for (size_t at = body.find("mkdir"); at != std::string::npos; at = body.find("mkdir", at + 1))
        mkdirs += body.substr(at, body.find('\n', at) - at) + "\n";
    EXPECT_EQ(mkdirs, "mkdir -p -- a > /dev/null 2>&1\n"
                      "mkdir -p -- a/b/ > /dev/null 2>&1\n"
                      "mkdir -p -- ab > /dev/null 2>&1\n"
                      "mkdir -p -- a > /dev/null 2>&1\n");
}

// Special characters get a backslash, but a newline goes inside double quotes, since the shell
// drops a backslash followed by a newline.
TEST(SharWrite, NamesAreQuotedShellWords)
{
    shar_output out;
    out.add("it's a file");
    out.add("l1\nl2");
    out.add("$(x)`y`;&|<>*?[]{}!#^~\"\\", AE_IFREG, "z\n");
    EXPECT_EQ(out.body(), "echo x it\\'s\\ a\\ file\ntest -e it\\'s\\ a\\ file || :> it\\'s\\ a\\ file\n"
                          "echo x l1\"\n\"l2\ntest -e l1\"\n\"l2 || :> l1\"\n\"l2\n"
                          "echo x \\$\\(x\\)\\`y\\`\\;\\&\\|\\<\\>\\*\\?\\[\\]\\{\\}\\!\\#\\^\\~\\\"\\\\\n"
                          "sed 's/^X//' > \\$\\(x\\)\\`y\\`\\;\\&\\|\\<\\>\\*\\?\\[\\]\\{\\}\\!\\#\\^\\~\\\"\\\\ << 'SHAR_END'\n"
                          "Xz\nSHAR_END\n");
}

TEST(SharWrite, DumpVariant)
{
    shar_output out("shardump");
    EXPECT_EQ(archive_format(out.a), AR_FORMAT_SHAR_DUMP);
    EXPECT_EQ(archive_format_name(out.a), std::string("shar dump"));
    entry_ptr e = make_entry("bin\nname");
    // One byte more than a full uuencoded line of 45, so a second, short line is needed.
    archive_entry_set_size(e.get(), 46);
    // The begin line carries only 751; the setuid bit appears in the later chmod 4751.
    archive_entry_set_perm(e.get(), 04751);
    archive_entry_copy_uname(e.get(), "root");
    archive_entry_copy_fflags_text(e.get(), "nodump;touch x");
    ASSERT_EQ(archive_write_header(out.a, e.get()), AR_OK);
    const std::string data(46, 'A');
    // The split at 20 bytes falls inside the first encoded line, so the writer has to hold the
    // partial line until the next call.
    EXPECT_EQ(archive_write_data(out.a, data.data(), 20), 20);
    EXPECT_EQ(archive_write_data(out.a, data.data(), 26), 26);
    out.add("e");
    const std::string body = out.body();
    // The begin line lies inside the here-document and must stay one line, so the newline in the
    // name is written there as a backslash and n. The closing M is the length character: 32 + 45 =
    // 77.
    const std::string lead = "echo x bin\"\n\"name\nuudecode -o /dev/stdout > bin\"\n\"name << 'SHAR_END'\nbegin 751 bin\\nname\nM";
    ASSERT_EQ(body.substr(0, lead.size()), lead);
    const size_t first_end = body.find('\n', lead.size());
    EXPECT_EQ(first_end, lead.size() + 60);  // 60 characters for 45 bytes
    // "!" is 32 + 1 for the one byte left. "A" is 01000001, whose six-bit groups 16 and 16 give
    // "00", and the padding gives two backquotes. The lone backquote is the zero-length line
    // before "end".
    EXPECT_EQ(body.substr(first_end + 1), "!00``\n`\nend\nSHAR_END\n"
                                          "chmod 4751 -- bin\"\n\"name\n"
                                          "chown -- root: bin\"\n\"name\n"
                                          "chflags -- nodump\\;touch\\ x bin\"\n\"name\n"
                                          "echo x e\ntest -e e || :> e\nchmod 644 -- e\n");
}

// Entries that put nothing into the script get no mode line either; a
// symbolic link gets none, as chmod would change its target.
TEST(SharWrite, DumpVariantMetadataOnlyForWhatTheScriptMade)
{
    shar_output out("shardump");
    out.add("a");
    out.add("./", AE_IFDIR);
    out.add("sock", AE_IFSOCK);
    entry_ptr sym = make_entry("sym", AE_IFLNK);
    archive_entry_copy_symlink(sym.get(), "/etc/passwd");
    // Mode and owner are set on purpose, to show that neither chmod nor chown follows the ln line.
    archive_entry_set_perm(sym.get(), 0777);
    archive_entry_copy_uname(sym.get(), "nobody");
    EXPECT_EQ(archive_write_header(out.a, sym.get()), AR_OK);
    EXPECT_EQ(out.body(), "echo x a\ntest -e a || :> a\nchmod 644 -- a\n"
                          "echo x sym\nln -fs -- /etc/passwd sym\n");
}

TEST(SharWrite, NoEntriesNoBytes)
{
    for (const char *format : {"shar", "shardump"}) {
        shar_output out(format);
        EXPECT_EQ(archive_write_close(out.a), AR_OK);
        // Even the preamble and "exit" are left out, so they depend on an entry being written.
        EXPECT_EQ(out.bytes, "");
    }
    // Uses a bare handle because shar_output selects its format by name, while this checks
    // selection by code. AR_FORMAT_SHAR is reported back as AR_FORMAT_SHAR_BASE, before the
    // archive is even opened.
    archive_handle *a = archive_write_new();
    EXPECT_EQ(archive_write_set_format(a, AR_FORMAT_SHAR), AR_OK);
    EXPECT_EQ(archive_format(a), AR_FORMAT_SHAR_BASE);
    archive_write_free(a);
}

}  // namespace
