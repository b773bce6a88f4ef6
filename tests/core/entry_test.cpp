/*
 * Exercises archive entries through their C functions: numbers and their "is set" marks, links,
 * mode strings, file flags, sparse regions, cloning, and names in narrow, wide and UTF-8 form.
 * Most tests set values on a fresh entry and read them back through getters, sometimes looking at
 * the marks in the set field directly. Name forms are derived from one another under the current C
 * locale, so those tests hold a locale guard while they set and read. Entries that need character
 * set conversions are tied to a bare handle, which has to outlive them. Mode strings are compared
 * with the output of Python's stat module.
 */
#include "core/entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/charset.h"
#include "core/handle.h"
#include "support/harness.h"

namespace {

using testing_support::run_program;

// Owns an entry that has no handle and frees it at scope end, also when an ASSERT leaves the test
// early. The conversion operator lets it be passed straight to the C functions; being the owner,
// it is used in place and not copied.
struct entry_ptr {
    archive_entry *e = archive_entry_new(nullptr);
    ~entry_ptr() { archive_entry_free(e); }
    archive_entry *operator->() const { return e; }
    operator archive_entry *() const { return e; }
};

// Selects a C runtime locale for one test.
class locale_guard {
public:
    // setlocale with a null locale only queries. Its result may be overwritten by the next
    // setlocale call, so it is copied into saved_ before the body switches the locale.
    explicit locale_guard(const char *name) : saved_(std::setlocale(LC_CTYPE, nullptr))
    {
        EXPECT_NE(std::setlocale(LC_CTYPE, name), nullptr) << name;
    }
    // Restores what was current at construction, so guards have to end in the reverse order of
    // their creation.
    ~locale_guard() { std::setlocale(LC_CTYPE, saved_.c_str()); }

private:
    std::string saved_;
};

// The least handle an entry and its conversions can work with, living on the stack. It is declared
// before the entries that point to it, and those are freed before it goes out of scope.
struct bare_handle : archive_handle {
    bare_handle() { magic = AR_MAGIC_READ; }
    ~bare_handle()
    {
        archive_handle_free_common(this);
        archive_string_free(&error_string);
    }
};

// Maps null to a visible word, because building a std::string from a null pointer is undefined.
// Two missing texts then compare equal, and a failure prints readably.
std::string text(const char *s) { return s != nullptr ? s : "(none)"; }
std::u16string text(const wchar16 *s) { return s != nullptr ? std::u16string(s) : u"(none)"; }

TEST(EntryTimes, NanosecondsAreNormalised)
{
    struct row { int64_t seconds; int32_t nanoseconds; int64_t want_seconds; int32_t want_nanoseconds; };
    // Nanoseconds end up in 0 to 999999999, with the seconds rounded down: 0 s and -1500000000 ns
    // become -2 s and 500000000 ns, which is still -1.5 s. In the last row the carry would
    // overflow, so the seconds stay at INT64_MAX.
    const row rows[] = {
        {10, -1, 9, 999999999},
        {10, 1500000000, 11, 500000000},
        {0, -1500000000, -2, 500000000},
        {-5, 0, -5, 0},
        {INT64_MAX, 1000000000, INT64_MAX, 0},
    };
    for (const row &r : rows) {
        entry_ptr e;
        archive_entry_set_mtime(e, r.seconds, r.nanoseconds);
        EXPECT_EQ(archive_entry_mtime(e), r.want_seconds) << r.seconds << " " << r.nanoseconds;
        EXPECT_EQ(archive_entry_mtime_nsec(e), r.want_nanoseconds) << r.seconds << " " << r.nanoseconds;
        EXPECT_TRUE(archive_entry_mtime_is_set(e));
        // Unsetting clears the value as well as the mark, so the getter reads 0 afterwards.
        archive_entry_unset_mtime(e);
        EXPECT_FALSE(archive_entry_mtime_is_set(e));
        EXPECT_EQ(archive_entry_mtime(e), 0);
    }
}

TEST(EntryNumbers, NegativeValuesAndMarks)
{
    entry_ptr e;
    // A negative size is stored as 0 but still counts as set, unlike an unset size, which also
    // reads 0.
    archive_entry_set_size(e, -5);
    EXPECT_EQ(archive_entry_size(e), 0);
    EXPECT_TRUE(archive_entry_size_is_set(e));
    archive_entry_set_size(e, 77);
    archive_entry_unset_size(e);
    EXPECT_FALSE(archive_entry_size_is_set(e));
    EXPECT_EQ(archive_entry_size(e), 0);

    archive_entry_set_uid(e, -1);
    EXPECT_EQ(archive_entry_uid(e), 0);
    EXPECT_TRUE(archive_entry_uid_is_set(e));

    archive_entry_set_ino(e, 42);
    // A negative inode number means "not known" and takes the mark away, where a negative uid
    // above became a marked 0.
    archive_entry_set_ino(e, -1);
    EXPECT_FALSE(archive_entry_ino_is_set(e));
    EXPECT_EQ(archive_entry_ino(e), 42);  // only the mark goes

    // Type and permissions share one mode word, and each setter replaces its own bits only: the
    // directory with 0755 turns into a regular file, then gets 0600 without losing the new type.
    archive_entry_set_mode(e, AE_IFDIR | 0755);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    EXPECT_EQ(archive_entry_mode(e), static_cast<uint32_t>(AE_IFREG | 0600));
    EXPECT_EQ(e->set & (AE_HAS_PERM | AE_HAS_FILETYPE), static_cast<uint32_t>(AE_HAS_PERM | AE_HAS_FILETYPE));
}

TEST(EntryDevices, WholeAndPairFormsMeet)
{
    entry_ptr e;
    EXPECT_EQ(archive_entry_rdev(e), 0u);
    // The whole is put together from the pair: major 8 becomes 0x800, minor 0x10003 keeps its bits
    // outside 0xFF00, and together they make 0x10803.
    archive_entry_set_devmajor(e, 8);
    archive_entry_set_devminor(e, 0x10003);
    EXPECT_EQ(archive_entry_dev(e), 0x10803u);  // minor keeps its high bits, major goes to 0xFF00
    archive_entry_set_dev(e, 0x1234);
    EXPECT_EQ(archive_entry_devmajor(e), 0x12u);
    EXPECT_EQ(archive_entry_devminor(e), 0x34u);

    archive_entry_set_rdevmajor(e, 3);
    // Setting the whole number overrides the pair set before. The stored rdevmajor goes back to 0,
    // and the getters split 0x0501 into 5 and 1.
    archive_entry_set_rdev(e, 0x0501);
    EXPECT_EQ(e->rdevmajor, 0u);
    EXPECT_EQ(archive_entry_rdevmajor(e), 5u);
    EXPECT_EQ(archive_entry_rdevminor(e), 1u);
    EXPECT_TRUE(archive_entry_rdev_is_set(e));
}

// Each row: the operations done in order, then the expected marks and the
// hard-link and symlink getters.
TEST(EntryLinks, OneSlotTwoMarks)
{
    using op = void (*)(archive_entry *);
    // The operations are plain function pointers, which the lambdas below convert to because they
    // capture nothing. The name in what goes into the failure message; a null link means that
    // getter must return none.
    struct row {
        const char *what;
        std::vector<op> ops;
        uint32_t marks;
        const char *hardlink;
        const char *symlink;
    };
    // The set form moves the mark to its own kind. The copy form for hard links adds its mark and
    // leaves the symlink mark alone, so after a symlink both marks stand and both getters return
    // the one shared text.
    const op set_hard = [](archive_entry *e) { archive_entry_set_hardlink(e, "h"); };
    // Null removes only a link of the setter's own kind; a link of the other kind keeps both its
    // mark and its text.
    const op set_hard_none = [](archive_entry *e) { archive_entry_set_hardlink(e, nullptr); };
    const op copy_hard = [](archive_entry *e) { archive_entry_copy_hardlink(e, "h"); };
    const op copy_hard_none = [](archive_entry *e) { archive_entry_copy_hardlink(e, nullptr); };
    const op copy_hard_w_none = [](archive_entry *e) { archive_entry_copy_hardlink_w(e, nullptr); };
    const op set_sym = [](archive_entry *e) { archive_entry_set_symlink(e, "s"); };
    const op set_sym_none = [](archive_entry *e) { archive_entry_set_symlink(e, nullptr); };
    // Replaces the text and leaves the kind as it was. With neither mark present, the link becomes
    // a hard link.
    const op copy_link = [](archive_entry *e) { archive_entry_copy_link(e, "l"); };
    // These two change the mark and keep the text, so a hard link "h" becomes a symlink "h".
    const op to_hard = [](archive_entry *e) { archive_entry_set_link_to_hardlink(e); };
    const op to_sym = [](archive_entry *e) { archive_entry_set_link_to_symlink(e); };
    // The update functions return 1 when a text was stored and 0 when given null, hence the checks
    // inside the operations.
    const op update_hard_none = [](archive_entry *e) { EXPECT_EQ(archive_entry_update_hardlink_utf8(e, nullptr), 0); };
    const op update_sym_none = [](archive_entry *e) { EXPECT_EQ(archive_entry_update_symlink_utf8(e, nullptr), 0); };
    const op update_sym = [](archive_entry *e) { EXPECT_EQ(archive_entry_update_symlink_utf8(e, "u"), 1); };
    const row rows[] = {
        {"set hard", {set_hard}, AE_HAS_HARDLINK, "h", nullptr},
        {"set sym", {set_sym}, AE_HAS_SYMLINK, nullptr, "s"},
        {"sym then set hard", {set_sym, set_hard}, AE_HAS_HARDLINK, "h", nullptr},
        {"sym then copy hard keeps both marks", {set_sym, copy_hard}, AE_HAS_HARDLINK | AE_HAS_SYMLINK, "h", "h"},
        {"sym then copy hard none", {set_sym, copy_hard_none}, AE_HAS_SYMLINK, nullptr, "s"},
        {"sym then copy hard_w none", {set_sym, copy_hard_w_none}, AE_HAS_SYMLINK, nullptr, "s"},
        {"hard then copy hard none", {set_hard, copy_hard_none}, 0, nullptr, nullptr},
        {"sym then set hard none keeps text", {set_sym, set_hard_none}, AE_HAS_SYMLINK, nullptr, "s"},
        {"hard then set sym none", {set_hard, set_sym_none}, AE_HAS_HARDLINK, "h", nullptr},
        {"sym then set sym none", {set_sym, set_sym_none}, 0, nullptr, nullptr},
        {"copy link", {copy_link}, AE_HAS_HARDLINK, "l", nullptr},
        {"sym then copy link", {set_sym, copy_link}, AE_HAS_SYMLINK, nullptr, "l"},
        {"hard made symbolic", {set_hard, to_sym}, AE_HAS_SYMLINK, nullptr, "h"},
        {"symbolic made hard", {set_sym, to_hard}, AE_HAS_HARDLINK, "s", nullptr},
        {"update hard none beside sym", {set_sym, update_hard_none}, AE_HAS_SYMLINK, nullptr, "s"},
        {"update sym none beside hard", {set_hard, update_sym_none}, AE_HAS_HARDLINK, "h", nullptr},
        {"update sym over hard", {set_hard, update_sym}, AE_HAS_SYMLINK, nullptr, "u"},
    };
    for (const row &r : rows) {
        // A fresh entry for each row, so no mark or text carries over from the row before.
        entry_ptr e;
        for (op o : r.ops)
            o(e);
        EXPECT_EQ(e->set & (AE_HAS_HARDLINK | AE_HAS_SYMLINK), r.marks) << r.what;
        EXPECT_EQ(text(archive_entry_hardlink(e)), text(r.hardlink)) << r.what;
        EXPECT_EQ(text(archive_entry_symlink(e)), text(r.symlink)) << r.what;
    }
}

TEST(EntryStrmode, MatchesPythonFilemodeForEveryTypeAndPermission)
{
    // The order has to match the tuple of octal types in the Python script, as the two outputs are
    // compared as whole strings.
    const uint32_t types[] = {0, AE_IFIFO, AE_IFCHR, AE_IFDIR, AE_IFBLK, AE_IFREG, AE_IFLNK, AE_IFSOCK};
    std::string ours;
    for (uint32_t type : types) {
        for (uint32_t perm = 0; perm < 07777 + 1; ++perm) {
            entry_ptr e;
            archive_entry_set_mode(e, type | perm);
            const char *mode = archive_entry_strmode(e);
            ASSERT_EQ(std::strlen(mode), 11u);
            // The eleventh character is the place of the ACL mark, blank without an ACL. Python's
            // filemode has ten characters, so only those are collected.
            ASSERT_EQ(mode[10], ' ');
            ours.append(mode, 10);
            ours.push_back('\n');
        }
    }
    auto python = run_program({"python3", "-c",
                               "import stat\n"
                               "for t in (0, 0o10000, 0o20000, 0o40000, 0o60000, 0o100000, 0o120000, 0o140000):\n"
                               "    for p in range(0o10000):\n"
                               "        print(stat.filemode(t | p))\n"});
    ASSERT_EQ(python.status, 0) << python.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, each 8 * 4096
    // lines of 11 bytes, about 360 kB.
    EXPECT_TRUE(ours == python.out);
}

TEST(EntryStrmode, HardLinkTypeAndAclMark)
{
    entry_ptr e;
    // Permissions alone leave the type unknown, shown as "?". A hard link fills that place with
    // "h" as long as no file type is set.
    archive_entry_set_perm(e, 0644);
    EXPECT_STREQ(archive_entry_strmode(e), "?rw-r--r-- ");
    archive_entry_set_hardlink(e, "target");
    EXPECT_STREQ(archive_entry_strmode(e), "hrw-r--r-- ");
    // 0x89ED is octal 104755, a regular file with the set-user-ID bit. The real type now wins over
    // the hard link, which is still set, and the owner's x turns into s.
    archive_entry_set_mode(e, 0x89ED);
    EXPECT_STREQ(archive_entry_strmode(e), "-rwsr-xr-x ");
    // A named user goes beyond what the nine permission letters can express, and this is what
    // turns the last blank into "+".
    ASSERT_EQ(archive_entry_acl_add_entry(e, ACL_TYPE_ACCESS, ACL_READ, ACL_USER, 1000, "alice"), AR_OK);
    EXPECT_STREQ(archive_entry_strmode(e), "-rwsr-xr-x+");
}

TEST(EntryFflags, TextAndBits)
{
    entry_ptr e;
    const char *input = "hidden,nordonly,bogus";
    // The result points at the first unknown word: "hidden," and "nordonly," take 7 + 9 = 16
    // characters. The known words still count, and the "no" prefix puts the bit of rdonly into
    // clear instead of set.
    EXPECT_EQ(archive_entry_copy_fflags_text(e, input), input + 16);
    uint32_t set, clear;
    archive_entry_fflags(e, &set, &clear);
    EXPECT_EQ(set, 0x2u);
    EXPECT_EQ(clear, 0x1u);
    EXPECT_STREQ(archive_entry_fflags_text(e), input);  // the text as it was set

    // Blanks, tabs and commas all separate words, and null means that each word was known. Both
    // bit sets start afresh: system 0x4 and hidden 0x2 give 0x6, and noreadonly clears 0x1.
    EXPECT_EQ(archive_entry_copy_fflags_text(e, " \tnoreadonly, usystem ,uhidden"), nullptr);
    archive_entry_fflags(e, &set, &clear);
    EXPECT_EQ(set, 0x6u);
    EXPECT_EQ(clear, 0x1u);

    // Setting bits discards the stored text, so the getter builds one from the bits. With no bits
    // at all there is no text, and it returns null.
    archive_entry_set_fflags(e, 0x4 | 0x2, 0x1);
    EXPECT_STREQ(archive_entry_fflags_text(e), "hidden,nordonly,system");
    archive_entry_set_fflags(e, 0, 0);
    EXPECT_EQ(archive_entry_fflags_text(e), nullptr);
}

TEST(EntrySparse, RegionsJoinAndIgnoreOverlaps)
{
    entry_ptr e;
    archive_entry_sparse_add_entry(e, 0, 10);  // no size yet: past the end
    EXPECT_EQ(archive_entry_sparse_count(e), 0);
    // Regions are checked against the size when they are added, so the size has to be set first.
    archive_entry_set_size(e, 100);
    archive_entry_sparse_add_entry(e, 0, 10);
    // Starts exactly where the last region ends, so the two join into one of 15 bytes from offset
    // 0.
    archive_entry_sparse_add_entry(e, 10, 5);
    archive_entry_sparse_add_entry(e, 20, 5);
    // Starts before the end of the last region, 20 + 5 = 25, and is dropped.
    archive_entry_sparse_add_entry(e, 22, 1);
    archive_entry_sparse_add_entry(e, -1, 1);
    // The next two are refused as well: 90 + 11 = 101 runs past the size of 100, and INT64_MAX + 1
    // would overflow a signed sum.
    archive_entry_sparse_add_entry(e, 90, 11);
    archive_entry_sparse_add_entry(e, INT64_MAX, 1);
    // Returns the number of regions and rewinds the walk, so it has to come before the first call
    // of next.
    ASSERT_EQ(archive_entry_sparse_reset(e), 2);
    int64_t offset, length;
    ASSERT_EQ(archive_entry_sparse_next(e, &offset, &length), AR_OK);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(length, 15);
    ASSERT_EQ(archive_entry_sparse_next(e, &offset, &length), AR_OK);
    EXPECT_EQ(offset, 20);
    EXPECT_EQ(length, 5);
    // The end of the list is reported as AR_WARN, and the outputs are still written, here with
    // offset 0.
    EXPECT_EQ(archive_entry_sparse_next(e, &offset, &length), AR_WARN);
    EXPECT_EQ(offset, 0);

    entry_ptr whole;
    archive_entry_set_size(whole, 100);
    archive_entry_sparse_add_entry(whole, 0, 100);
    // One region covering the whole file means there are no holes. The count is then 0 and the
    // list is gone afterwards, so the count is taken before sparse_head is looked at.
    EXPECT_EQ(archive_entry_sparse_count(whole), 0);
    EXPECT_EQ(whole->sparse_head, nullptr);
}

TEST(EntryClone, CopiesEverythingAndReversesXattrs)
{
    bare_handle h;
    // A plain pointer instead of entry_ptr, because the original is freed in the middle of the
    // test and needs a handle to pass on to its clone.
    archive_entry *e = archive_entry_new(&h);
    archive_entry_copy_pathname_w(e, W16("d\u00E9j\u00E0"));
    archive_entry_set_uname(e, "root");
    archive_entry_set_symlink(e, "target");
    archive_entry_set_mtime(e, 5, 6);
    archive_entry_set_rdevmajor(e, 4);
    archive_entry_set_size(e, 50);
    archive_entry_sparse_add_entry(e, 10, 10);
    archive_entry_sparse_add_entry(e, 30, 5);
    archive_entry_xattr_add_entry(e, "user.first", "1", 1);
    archive_entry_xattr_add_entry(e, "user.second", "22", 2);
    archive_entry_copy_mac_metadata(e, "mac", 3);
    const unsigned char md5[16] = {1, 2, 3};
    EXPECT_EQ(archive_entry_set_digest(e, AE_DIGEST_MD5, md5), AR_OK);
    // Kind 7 is refused with AR_WARN, and the MD5 stored before stays readable.
    EXPECT_EQ(archive_entry_set_digest(e, 7, md5), AR_WARN);
    archive_entry_set_is_data_encrypted(e, 1);
    archive_entry_set_symlink_type(e, AE_SYMLINK_TYPE_DIRECTORY);
    ASSERT_EQ(archive_entry_acl_add_entry(e, ACL_TYPE_ACCESS, ACL_READ, ACL_GROUP, 7, "staff"), AR_OK);

    archive_entry *c = archive_entry_clone(e);
    // Freed before the clone is examined, so the checks below read the clone's own copies and not
    // memory shared with the original.
    archive_entry_free(e);
    EXPECT_EQ(c->handle, &h);
    EXPECT_EQ(text(archive_entry_pathname_w(c)), u"d\u00E9j\u00E0");
    EXPECT_STREQ(archive_entry_uname(c), "root");
    EXPECT_STREQ(archive_entry_symlink(c), "target");
    EXPECT_EQ(archive_entry_mtime_nsec(c), 6);
    EXPECT_EQ(archive_entry_rdevmajor(c), 4u);
    EXPECT_EQ(archive_entry_sparse_count(c), 2);
    size_t size;
    EXPECT_EQ(std::memcmp(archive_entry_mac_metadata(c, &size), "mac", 3), 0);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(archive_entry_digest(c, AE_DIGEST_MD5)[2], 3);
    EXPECT_EQ(archive_entry_digest(c, AE_DIGEST_SHA1), nullptr);
    EXPECT_TRUE(archive_entry_is_data_encrypted(c));
    EXPECT_FALSE(archive_entry_is_metadata_encrypted(c));
    EXPECT_EQ(archive_entry_symlink_type(c), AE_SYMLINK_TYPE_DIRECTORY);
    // One entry was added; the other three are the basic ones for owner, group and others.
    EXPECT_EQ(archive_entry_acl_count(c, ACL_TYPE_ACCESS), 4);

    // The original listed second before first; the clone lists them as added.
    ASSERT_EQ(archive_entry_xattr_reset(c), 2);
    const char *name;
    const void *value;
    ASSERT_EQ(archive_entry_xattr_next(c, &name, &value, &size), AR_OK);
    EXPECT_STREQ(name, "user.first");
    ASSERT_EQ(archive_entry_xattr_next(c, &name, &value, &size), AR_OK);
    EXPECT_STREQ(name, "user.second");
    EXPECT_EQ(std::string(static_cast<const char *>(value), size), "22");
    EXPECT_EQ(archive_entry_xattr_next(c, &name, &value, &size), AR_WARN);
    EXPECT_EQ(name, nullptr);

    // Both ways of clearing empty the entry and return it, but only this one keeps the handle;
    // archive_entry_clear below drops that too.
    EXPECT_EQ(archive_entry_clear_keeping_handle(c), c);
    EXPECT_EQ(c->handle, &h);
    EXPECT_EQ(archive_entry_pathname(c), nullptr);
    archive_entry_set_pathname(c, "x");
    EXPECT_EQ(archive_entry_clear(c), c);
    EXPECT_EQ(c->handle, nullptr);
    EXPECT_EQ(archive_entry_pathname(c), nullptr);
    EXPECT_EQ(archive_entry_xattr_count(c), 0);
    archive_entry_free(c);
    // Null is accepted and handed back.
    EXPECT_EQ(archive_entry_clear(nullptr), nullptr);

    // Clearing writes zeros over everything before the texts: that is a
    // blank entry only while every default there is zero.
    auto *blank = new archive_entry();  // value-initialised: its padding is zero too
    const auto *bytes = reinterpret_cast<const unsigned char *>(blank);
    // fflags_text is the border: the zero bytes before it must number exactly its offset. A new
    // field placed ahead of it with a default other than zero makes the count fall short and shows
    // that clearing no longer gives a blank entry.
    EXPECT_EQ(std::count(bytes, bytes + offsetof(archive_entry, fflags_text), 0),
              static_cast<std::ptrdiff_t>(offsetof(archive_entry, fflags_text)));
    delete blank;
}

// Under a UTF-8 locale the three forms of a name are the same text.
TEST(EntryNames, FormsStayCoherentUnderUtf8Locale)
{
    // Stays in force for the whole test, since a narrow name is read in the locale current when
    // another form is asked for, not in the one current when it was set.
    locale_guard utf8("C.UTF-8");
    bare_handle h;
    archive_entry *e = archive_entry_new(&h);
    archive_entry_set_pathname(e, "d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80");
    // The four-byte UTF-8 character lies beyond U+FFFF, so in 16-bit units it has to become a
    // surrogate pair.
    EXPECT_EQ(text(archive_entry_pathname_w(e)), u"d\u00E9j\u00E0/\U0001F600");
    EXPECT_EQ(text(archive_entry_pathname_utf8(e)), "d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80");
    // ASCII widens as it is, other characters after it too; a byte that is
    // no UTF-8 leaves no wide form.
    archive_entry_set_pathname(e, "a/longer/plain/ascii/name.txt");
    EXPECT_EQ(text(archive_entry_pathname_w(e)), u"a/longer/plain/ascii/name.txt");
    // The accented letter comes after 26 ASCII bytes, so the widening has to switch from plain
    // ASCII to real decoding partway through the name.
    archive_entry_set_pathname(e, "sixteen ascii bytes, then \xC3\xA9");
    EXPECT_EQ(text(archive_entry_pathname_w(e)), u"sixteen ascii bytes, then \u00E9");
    archive_entry_set_pathname(e, "sixteen ascii bytes, then \xFF");
    EXPECT_EQ(archive_entry_pathname_w(e), nullptr);

    archive_entry_copy_pathname_w(e, W16("\u00FCber"));
    // The literal is split because a hex escape takes in all the hex digits that follow, and the
    // "be" of "ber" would be read as part of it.
    EXPECT_EQ(text(archive_entry_pathname(e)), "\xC3\xBC" "ber");

    // Decomposed UTF-8 comes out composed in the other forms.
    EXPECT_EQ(archive_entry_update_pathname_utf8(e, "e\xCC\x81"), 1);
    EXPECT_EQ(text(archive_entry_pathname_w(e)), u"\u00E9");
    EXPECT_EQ(text(archive_entry_pathname(e)), "\xC3\xA9");

    // A lone surrogate has no narrow form.
    const wchar16 lone[] = {u'a', 0xD800, 0};
    archive_entry_copy_pathname_w(e, lone);
    // Null also shows that the narrow form of the previous name was dropped when the wide one was
    // set.
    EXPECT_EQ(archive_entry_pathname(e), nullptr);
    archive_entry_free(e);
}

// In the "C" locale narrow bytes and wide units map one to one.
TEST(EntryNames, CLocaleMapsBytesToUnits)
{
    // No handle is needed here, as none of these names goes through a conversion object.
    locale_guard c("C");
    entry_ptr e;
    archive_entry_set_gname(e, "\xE9t\xE9");
    EXPECT_EQ(text(archive_entry_gname_w(e)), u"\u00E9t\u00E9");
    archive_entry_copy_pathname_w(e, W16("\u00E9\u4E2D"));
    // U+4E2D has no byte: the narrow form fails and the UTF-8 form stands in.
    EXPECT_EQ(text(archive_entry_pathname(e)), "\xC3\xA9\xE4\xB8\xAD");
    archive_entry_copy_sourcepath_w(e, W16("C:\\x"));
    EXPECT_STREQ(archive_entry_sourcepath(e), "C:\\x");
}

TEST(EntryNames, ConversionObjectForms)
{
    locale_guard utf8("C.UTF-8");
    bare_handle h;
    archive_entry *e = archive_entry_new(&h);
    charset_conversion *from437 = charset_conversion_from(&h, "CP437", 0);
    ASSERT_NE(from437, nullptr);
    // 0x82 is e-acute in code page 437.
    EXPECT_EQ(archive_entry_copy_pathname_converted(e, "caf\x82 and more", 4, from437), 0);
    EXPECT_EQ(text(archive_entry_pathname(e)), "caf\xC3\xA9");

    charset_conversion *to437 = charset_conversion_to(&h, "CP437", 0);
    ASSERT_NE(to437, nullptr);
    const char *name;
    size_t length;
    // The result is described by name and length together, so the checks build their strings from
    // both and do not count on a terminator.
    EXPECT_EQ(archive_entry_pathname_converted(e, &name, &length, to437), 0);
    EXPECT_EQ(std::string(name, length), "caf\x82");

    // Not in code page 437: replaced, reported, and the text is still there.
    archive_entry_copy_pathname_w(e, W16("\u4E2Dx"));
    // The -1 reports a loss, not a missing result: name and length are filled in all the same,
    // with only the unmappable character replaced.
    EXPECT_EQ(archive_entry_pathname_converted(e, &name, &length, to437), -1);
    EXPECT_EQ(std::string(name, length), "?x");

    // Without a conversion the bytes are taken as they are.
    EXPECT_EQ(archive_entry_copy_symlink_converted(e, "raw\xFF", 10, nullptr), 0);
    EXPECT_EQ(text(archive_entry_symlink(e)), "raw\xFF");
    // The converted copy sets the symlink mark as well as the text.
    EXPECT_TRUE(e->set & AE_HAS_SYMLINK);
    archive_entry_free(e);
}

// A narrow form made from the wide one serves a conversion only into the code
// page it was made in: made in the "C" locale (a byte per unit), it is no
// UTF-8, even after the locale changed to UTF-8.
TEST(EntryNames, ConversionUsesNarrowFormOfItsCodePageOnly)
{
    bare_handle h;
    archive_entry *e = archive_entry_new(&h);
    const char *name;
    size_t length;
    {
        locale_guard c("C");
        archive_entry_copy_pathname_w(e, W16("caf\u00E9"));
        // More than a check: this call makes and stores the narrow form "caf" plus E9, which the
        // conversion to UTF-8 below must not take for its input.
        EXPECT_EQ(text(archive_entry_pathname(e)), "caf\xE9");
    }
    // The inner guard has already restored the earlier locale at the closing brace, so the two
    // guards do not overlap.
    locale_guard utf8("C.UTF-8");
    charset_conversion *to_utf8 = charset_conversion_to(&h, "UTF-8", 0);
    charset_conversion *to437 = charset_conversion_to(&h, "CP437", 0);
    ASSERT_NE(to_utf8, nullptr);
    ASSERT_NE(to437, nullptr);
    EXPECT_EQ(archive_entry_pathname_converted(e, &name, &length, to_utf8), 0);
    // C3 A9 shows that the wide form was the source; the stored byte E9 alone would not be valid
    // UTF-8.
    EXPECT_EQ(std::string(name, length), "caf\xC3\xA9");
    // Setting the wide form again discards the old narrow one, so the getter on the next line
    // makes a new one, this time in UTF-8. Both targets must then give the right bytes from an
    // entry that holds both forms.
    archive_entry_copy_pathname_w(e, W16("caf\u00E9"));
    EXPECT_EQ(text(archive_entry_pathname(e)), "caf\xC3\xA9");
    // The first element spells out std::pair to fix the element type of the list; the second, a
    // bare brace pair, follows it.
    for (auto [sc, expected] : {std::pair{to_utf8, "caf\xC3\xA9"}, {to437, "caf\x82"}}) {
        EXPECT_EQ(archive_entry_pathname_converted(e, &name, &length, sc), 0);
        EXPECT_EQ(std::string(name, length), expected);
    }
    archive_entry_free(e);
}

}  // namespace
