/*
 * Checks the ACL list from its text parser to its formatter, both directly and through the
 * archive_entry calls. A test typically parses a text into a list, walks it with rewind and next,
 * and formats it again under different flags. The plain owner, group and other entries of an
 * access ACL are kept in the list's mode; enumeration puts them ahead of the stored access
 * entries, so expected counts can be three higher than the number stored. The last test sends
 * POSIX texts through setfacl and getfacl, so it needs both programs and a file system that stores
 * ACLs.
 */
#include "core/acl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/entry.h"
#include "support/harness.h"

namespace {

using testing_support::have_program;
using testing_support::run_program;
using testing_support::scratch_dir;

// Clears the list when the scope ends, so a failed ASSERT, which returns from the test at once,
// does not leak the entries.
struct acl_holder {
    acl_list acl;
    ~acl_holder() { acl_list_clear(&acl); }
};

std::string format(acl_list *acl, int flags)
{
    ar_ssize_t length = -1;
    char *text = acl_list_format(nullptr, acl, &length, flags, nullptr);
    if (text == nullptr)
        return "(none)";
    // The string is cut by the reported length, not by the terminator, so a length that disagrees
    // with the text fails the comparison.
    std::string out(text, static_cast<size_t>(length));
    std::free(text);
    return out;
}

struct entry_fields {
    int type, permset, tag, id;
    std::string name;
};

// Rewinds and then steps with the same type mask until next returns something other than AR_OK; an
// error therefore looks like the end and shows up as a short list.
std::vector<entry_fields> entries(acl_list *acl, int types)
{
    std::vector<entry_fields> out;
    acl_list_rewind(acl, types);
    int type, permset, tag, id;
    const char *name;
    while (acl_list_next(nullptr, acl, types, &type, &permset, &tag, &id, &name) == AR_OK)
        out.push_back({type, permset, tag, id, name != nullptr ? name : ""});
    return out;
}

// A set ignores order and blank lines, but it also folds repeated lines into one.
std::set<std::string> lines_of(const std::string &text)
{
    std::set<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.insert(line);
    return lines;
}

// The unqualified entries become mode bits: rw- is 6 and r-- is 4 twice, giving 0644. Nothing is
// stored in the list, so rewind counts 0 and there is no text to format.
TEST(AclText, ModeEntriesLiveInTheMode)
{
    acl_holder a;
    EXPECT_EQ(acl_list_parse(&a.acl, "user::rw-,group::r--,other::r--", ACL_TYPE_ACCESS, nullptr), AR_OK);
    EXPECT_EQ(a.acl.mode, 0644);
    EXPECT_EQ(a.acl.head, nullptr);
    EXPECT_EQ(acl_list_rewind(&a.acl, ACL_TYPE_ACCESS), 0);
    EXPECT_EQ(format(&a.acl, 0), "(none)");
}

TEST(AclText, PosixEntriesAndIds)
{
    acl_holder a;
    a.acl.mode = 0750;
    ASSERT_EQ(acl_list_parse(&a.acl, "user:1000:rwx,mask::rwx", ACL_TYPE_ACCESS, nullptr), AR_OK);
    // Five entries come back from two parsed ones: 0750 supplies owner 7, group 5 and other 0
    // first, then the user and the mask follow in the order they were parsed.
    auto got = entries(&a.acl, ACL_TYPE_ACCESS);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].tag, ACL_USER_OBJ);
    EXPECT_EQ(got[0].permset, 7);
    EXPECT_EQ(got[2].tag, ACL_OTHER);
    EXPECT_EQ(got[3].tag, ACL_USER);
    EXPECT_EQ(got[3].id, 1000);
    EXPECT_EQ(got[3].name, "1000");
    EXPECT_EQ(got[4].tag, ACL_MASK);
    // The parser stored "1000" as the name as well as the id, so the extra-id form prints the
    // number twice.
    EXPECT_EQ(format(&a.acl, ACL_TEXT_EXTRA_ID | ACL_TEXT_COMMAS),
              "user::rwx,group::r-x,other::---,user:1000:rwx:1000,mask::rwx");
    // The Solaris form writes other and mask with one colon instead of two, and leaves the ids
    // off.
    EXPECT_EQ(format(&a.acl, ACL_TEXT_SOLARIS | ACL_TEXT_COMMAS),
              "user::rwx,group::r-x,other:---,user:1000:rwx,mask:rwx");

    acl_holder b;
    ASSERT_EQ(acl_list_parse(&b.acl, "user:alice:r--:1001", ACL_TYPE_ACCESS, nullptr), AR_OK);
    got = entries(&b.acl, ACL_TYPE_ACCESS);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].name, "alice");
    EXPECT_EQ(got[3].id, 1001);
    // The mode of a fresh list is 0, so the three leading entries print as "---".
    EXPECT_EQ(format(&b.acl, ACL_TEXT_EXTRA_ID | ACL_TEXT_COMMAS), "user::---,group::---,other::---,user:alice:r--:1001");
    EXPECT_EQ(format(&b.acl, ACL_TEXT_COMMAS), "user::---,group::---,other::---,user:alice:r--");

    // A nameless entry prints its id once.
    acl_holder c;
    ASSERT_NE(acl_list_append(&c.acl, ACL_TYPE_ACCESS, 5, ACL_GROUP, 42), nullptr);
    EXPECT_EQ(format(&c.acl, ACL_TEXT_COMMAS | ACL_TEXT_EXTRA_ID), "user::---,group::---,other::---,group:42:r-x");
}

TEST(AclText, DefaultEntriesInBothSpellings)
{
    for (const char *text : {"default:user::rwx", "defaultuser::rwx", "d:u::rwx"}) {
        acl_holder a;
        // The type passed is the access type, yet the prefix in the text decides: the entry lands
        // among the default ones. A default owner entry is stored in the list, not in the mode, so
        // the count is 1 with no mode entries added.
        ASSERT_EQ(acl_list_parse(&a.acl, text, ACL_TYPE_ACCESS, nullptr), AR_OK) << text;
        auto got = entries(&a.acl, ACL_TYPE_DEFAULT);
        ASSERT_EQ(got.size(), 1u) << text;
        EXPECT_EQ(got[0].type, ACL_TYPE_DEFAULT);
        EXPECT_EQ(got[0].tag, ACL_USER_OBJ);
        EXPECT_EQ(got[0].permset, 7);
    }
    acl_holder a;
    ASSERT_EQ(acl_list_parse(&a.acl, "user:1:r--\ndefault:user::rwx\ndefault:group:5:-w-", ACL_TYPE_ACCESS, nullptr),
              AR_OK);
    EXPECT_EQ(format(&a.acl, 0), "user::---\ngroup::---\nother::---\nuser:1:r--\ndefault:user::rwx\ndefault:group:5:-w-");
    // Asking for the default type alone drops the "default:" prefix that the mixed listing above
    // needs to tell the two kinds apart.
    EXPECT_EQ(format(&a.acl, ACL_TYPE_DEFAULT | ACL_TEXT_COMMAS), "user::rwx,group:5:-w-");
}

TEST(AclText, Nfs4Forms)
{
    acl_holder a;
    ASSERT_EQ(acl_list_parse(&a.acl, "owner@:rw-p--aARWcCos:-------:allow", ACL_TYPE_NFS4, nullptr), AR_OK);
    auto got = entries(&a.acl, ACL_TYPE_NFS4);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, ACL_TYPE_ALLOW);
    EXPECT_EQ(got[0].tag, ACL_USER_OBJ);
    // The compact form leaves out the dashes, so 14 permission positions shrink to the 11 letters
    // that are set and the flag field becomes empty.
    EXPECT_EQ(format(&a.acl, ACL_TEXT_COMPACT), "owner@:rwpaARWcCos::allow");
    EXPECT_EQ(format(&a.acl, 0), "owner@:rw-p--aARWcCos:-------:allow");

    acl_holder b;
    // Five entries go in and three are kept: "z" is no permission and "permit" is no entry type.
    // AR_WARN reports the skipped ones without giving up the rest.
    EXPECT_EQ(acl_list_parse(&b.acl,
                             "user:bob:r:fd:deny:1002,group@:z::allow,everyone@:x::permit,"
                             "group:7:w:I:audit,everyone@:rx:i:alarm",
                             ACL_TYPE_NFS4, nullptr),
              AR_WARN);
    EXPECT_EQ(format(&b.acl, ACL_TEXT_COMPACT | ACL_TEXT_COMMAS | ACL_TEXT_EXTRA_ID),
              "user:bob:r:fd:deny:1002,group:7:w:I:audit:7,everyone@:rx:i:alarm");
    EXPECT_EQ(format(&b.acl, ACL_TEXT_COMPACT | ACL_TEXT_COMMAS), "user:bob:r:fd:deny,group:7:w:I:audit,everyone@:rx:i:alarm");

    // One family per ACL.
    EXPECT_EQ(acl_list_parse(&b.acl, "user::rwx,user:3:r--", ACL_TYPE_ACCESS, nullptr), AR_FAILED);
    // The same refusal the other way round: a list that holds a POSIX entry does not take an NFSv4
    // one.
    acl_holder c;
    ASSERT_EQ(acl_list_parse(&c.acl, "user:3:r--", ACL_TYPE_ACCESS, nullptr), AR_OK);
    EXPECT_EQ(acl_list_parse(&c.acl, "owner@:r::allow", ACL_TYPE_NFS4, nullptr), AR_FAILED);
}

TEST(AclText, InvalidEntriesAreSkipped)
{
    struct row { const char *text; int status; size_t kept; };
    // The kept column counts stored entries only. The first row puts two ids at the limit of a
    // signed 32-bit int, of which one is refused; the second has an empty entry after its comma,
    // which is enough for a warning.
    const row rows[] = {
        {"user:2147483647:r--,user:2147483646:r--", AR_WARN, 1},
        {"user:5:r--,\n", AR_WARN, 1},
        {"user:5:rq-,group:6:r--", AR_WARN, 1},
        {"bogus::rwx,mask::r--", AR_WARN, 1},
        {"other:r-x:x,mask::r--", AR_WARN, 1},
        {"# comment\nuser:5:r-- # trailing\nmask::r--", AR_OK, 2},
        {"  user : 5 : r-- ,\tgroup:6:RWX", AR_OK, 2},
        {"user:7:r--,user:7:rw-", AR_OK, 1},  // one entry per id, the last permissions
    };
    for (const row &r : rows) {
        acl_holder a;
        EXPECT_EQ(acl_list_parse(&a.acl, r.text, ACL_TYPE_ACCESS, nullptr), r.status) << r.text;
        // Enumeration adds the three mode entries once something is stored, so a row that keeps 2
        // yields 5.
        EXPECT_EQ(entries(&a.acl, ACL_TYPE_ACCESS).size(), r.kept + (r.kept > 0 ? 3 : 0)) << r.text;
    }
    acl_holder a;
    EXPECT_EQ(acl_list_parse(&a.acl, "user::r--", 0x4000, nullptr), AR_FATAL);
    // Append reports refusal by a null pointer. Permission 8 lies above rwx, which ends at 7, and
    // in the next call ACL_EVERYONE does not go with an access entry.
    EXPECT_EQ(acl_list_append(&a.acl, ACL_TYPE_ACCESS, 8, ACL_USER, 1), nullptr);
    EXPECT_EQ(acl_list_append(&a.acl, ACL_TYPE_ACCESS, 4, ACL_EVERYONE, 1), nullptr);
    EXPECT_EQ(acl_list_append(&a.acl, ACL_TYPE_ALLOW, 0x2, ACL_USER, 1), nullptr);
    EXPECT_EQ(acl_list_append(&a.acl, 0x300, 4, ACL_USER, 1), nullptr);
}

TEST(AclEntry, CopyClearAndEntryApi)
{
    entry_fields want{ACL_TYPE_ACCESS, 6, ACL_GROUP, 20, "staff"};
    archive_entry *e = archive_entry_new(nullptr);
    archive_entry_set_mode(e, AE_IFREG | 0640);
    ASSERT_EQ(archive_entry_acl_add_entry(e, want.type, want.permset, want.tag, want.id, want.name.c_str()), AR_OK);
    // An entry for others goes into the mode: the last digit of 0640 becomes 5, giving 0645, and
    // the list does not grow.
    ASSERT_EQ(archive_entry_acl_add_entry(e, ACL_TYPE_ACCESS, 5, ACL_OTHER, -1, nullptr), AR_OK);
    EXPECT_EQ(archive_entry_mode(e), static_cast<uint32_t>(AE_IFREG | 0645));
    EXPECT_EQ(archive_entry_acl_types(e), ACL_TYPE_ACCESS);
    EXPECT_STREQ(archive_entry_acl_to_text(e, nullptr, ACL_TEXT_COMMAS), "user::rw-,group::r--,other::r-x,group:staff:rw-");

    // The copy is taken before the original is cleared, so the checks on it below prove that it
    // holds its own entries and names.
    archive_entry *copy = archive_entry_clone(e);
    archive_entry_acl_clear(e);
    EXPECT_EQ(archive_entry_acl_count(e, ACL_TYPE_ACCESS), 0);
    EXPECT_EQ(archive_entry_acl_to_text(e, nullptr, 0), nullptr);
    // Reset returns the number of entries next will hand out: three from the mode and the staff
    // group.
    ASSERT_EQ(archive_entry_acl_reset(copy, ACL_TYPE_ACCESS), 4);
    int type, permset, tag, id;
    const char *name;
    // Steps over the three mode entries to reach the stored one.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(archive_entry_acl_next(copy, ACL_TYPE_ACCESS, &type, &permset, &tag, &id, &name), AR_OK);
    ASSERT_EQ(archive_entry_acl_next(copy, ACL_TYPE_ACCESS, &type, &permset, &tag, &id, &name), AR_OK);
    EXPECT_EQ(tag, want.tag);
    EXPECT_EQ(id, want.id);
    EXPECT_STREQ(name, "staff");
    EXPECT_EQ(archive_entry_acl_next(copy, ACL_TYPE_ACCESS, &type, &permset, &tag, &id, &name), AR_EOF);
    EXPECT_EQ(archive_entry_acl_from_text(copy, "default:other::r--", ACL_TYPE_ACCESS), AR_OK);
    EXPECT_EQ(archive_entry_acl_count(copy, ACL_TYPE_DEFAULT), 1);
    archive_entry_free(copy);
    archive_entry_free(e);
}

// The peer: texts that setfacl stores and getfacl prints, read by our
// parser and produced again; and our texts fed back through setfacl.
TEST(AclPeer, PosixTextMatchesGetfacl)
{
    // A missing program fails the test instead of skipping it, so the comparison cannot drop out
    // unnoticed.
    ASSERT_TRUE(have_program("setfacl"));
    ASSERT_TRUE(have_program("getfacl"));
    scratch_dir dir;
    // Default entries exist only on directories, so a row that has them needs a directory to be
    // set on.
    struct row { const char *spec; bool directory; };
    const row rows[] = {
        {"u::rw-,g::r--,o::---", false},
        {"u::rwx,u:1000:rwx,g::r-x,g:50:r--,m::rwx,o::r--", false},
        {"u::rw-,u:1:r--,u:2:-w-,u:3:--x,g::---,g:4:rw-,m::rwx,o::---", false},
        {"u::rwx,g::r-x,o::r-x,d:u::rwx,d:u:1000:r-x,d:g::r-x,d:m::r-x,d:o::---", true},
    };
    int n = 0;
    for (const row &r : rows) {
        std::string path = (dir / ("f" + std::to_string(n++))).string();
        if (r.directory)
            ASSERT_EQ(run_program({"mkdir", path}).status, 0);
        else
            dir.write(path.substr(path.rfind('/') + 1), "");
        auto set = run_program({"setfacl", "--set", r.spec, path});
        ASSERT_EQ(set.status, 0) << set.err;
        // Numeric ids and no "#effective" remarks: user names of the machine or trailing remarks
        // would make the lines differ from ours.
        auto get = run_program({"getfacl", "-n", "-E", "--omit-header", path});
        ASSERT_EQ(get.status, 0) << get.err;
        // getfacl ends with a blank line, which the parser would warn about.
        while (!get.out.empty() && get.out.back() == '\n')
            get.out.pop_back();

        acl_holder a;
        ASSERT_EQ(acl_list_parse(&a.acl, get.out.c_str(), ACL_TYPE_ACCESS, nullptr), AR_OK) << get.out;
        std::set<std::string> want = lines_of(get.out);
        std::string ours = format(&a.acl, 0);
        if (ours == "(none)") {  // nothing beyond the mode
            // Only the first row has nothing but the three base entries, so its text and its mode,
            // 0640, can be written out here.
            EXPECT_EQ(want, (std::set<std::string>{"user::rw-", "group::r--", "other::---"}));
            EXPECT_EQ(a.acl.mode, 0640);
            continue;
        }
        // Compared as sets because the orders differ: our text puts the mode entries first, while
        // getfacl lists named users before the owning group.
        EXPECT_EQ(lines_of(ours), want) << r.spec;

        // Our text, given back to setfacl on a fresh file, gives the same ACL.
        std::string again = path + "-again";
        if (r.directory)
            ASSERT_EQ(run_program({"mkdir", again}).status, 0);
        else
            dir.write(again.substr(again.rfind('/') + 1), "");
        std::string file = dir.write("acl-" + std::to_string(n) + ".txt", ours + "\n").string();
        auto reset = run_program({"setfacl", "--set-file=" + file, again});
        ASSERT_EQ(reset.status, 0) << reset.err << ours;
        auto get_again = run_program({"getfacl", "-n", "-E", "--omit-header", again});
        EXPECT_EQ(lines_of(get_again.out), want) << r.spec;
    }
}

}  // namespace
