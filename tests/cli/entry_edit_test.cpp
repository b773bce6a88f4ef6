/*
 * Checks the edits made to an archive entry's metadata: leading path elements and absolute
 * prefixes are removed, and owner, mode and modification time are overridden. Each test fills a
 * run_settings, builds an entry, calls the function under test and reads the entry back.
 * rewrite_entry_path returns 0 for an entry to keep and 1 for one to skip, and reports through
 * stderr and settings.exit_status. The settings also carry state from one entry to the next, so a
 * fresh run_settings stands for a new run.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "diagnostics.h"
#include "entry_edit.h"
#include "mode_changes.h"
#include "tessarolin/entry.h"

namespace {

using entry_ptr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

entry_ptr make_entry(const char *path, const char *hardlink = nullptr)
{
    // The deleter is a function pointer, so it must be passed in; the entry is then freed even
    // when an assertion leaves the test early.
    entry_ptr entry(archive_entry_new(nullptr), &archive_entry_free);
    archive_entry_copy_pathname(entry.get(), path);
    if (hardlink != nullptr)
        archive_entry_copy_hardlink(entry.get(), hardlink);
    return entry;
}

// Building a std::string from null is undefined, so a missing name becomes a visible marker. An
// empty name stays empty and does not compare equal to a missing one.
std::string text_or_none(const char *text) { return text != nullptr ? text : "(none)"; }

struct rewrite_row {
    int32_t strip;
    bool absolute;  // -P
    const char *path;
    const char *hardlink;
    // Expected return value of rewrite_entry_path. With 1 the entry is dropped, and the two new
    // names below are not compared.
    int skipped;
    const char *new_path;  // for a kept entry
    const char *new_hardlink;
    const char *warning;  // what a fresh run prints first, "" for nothing
};

TEST(EntryEdit, RewritesPathsAndTargets)
{
    set_program_name("fennox", "fennox");
    // The rows keep only c_str() pointers into these three strings, so the strings must outlive
    // the table.
    const std::string slash = "fennox: Removing leading '/' from member names\n";
    const std::string backslash = "fennox: Removing leading '\\' from member names\n";
    const std::string drive = "fennox: Removing leading drive letter from member names\n";
    // Stripping counts elements, not separators: "a//b" less one is "b". Path and target are
    // stripped alike, and if either runs out the entry is skipped, as with "x/g" less two. Prefix
    // removal repeats until no prefix is left: "C:/../D:/x" loses the drive, then "/..", then the
    // second drive and its slash, leaving "x". A path that was all prefix becomes ".", but a
    // target that was all prefix skips the entry. With -P the prefixes stay, though a double
    // leading slash shrinks to one.
    const rewrite_row rows[] = {
        {1, false, "a/b/c", nullptr, 0, "b/c", nullptr, ""},
        {1, false, "a/", nullptr, 1, nullptr, nullptr, ""},
        {1, false, "a", nullptr, 1, nullptr, nullptr, ""},
        {1, false, "a//b", nullptr, 0, "b", nullptr, ""},
        {1, false, "a\\b", nullptr, 0, "b", nullptr, ""},
        {1, false, "a/b", "x/y", 0, "b", "y", ""},
        {2, false, "x/y/f", "x/g", 1, nullptr, nullptr, ""},
        {1, false, "x/../../etc", nullptr, 0, "../../etc", nullptr, ""},
        {0, false, "/etc/passwd", nullptr, 0, "etc/passwd", nullptr, slash.c_str()},
        {0, false, "\\etc", nullptr, 0, "etc", nullptr, backslash.c_str()},
        {0, false, "C:\\dir\\f", nullptr, 0, "dir\\f", nullptr, drive.c_str()},
        {0, false, "c:f", nullptr, 0, "f", nullptr, drive.c_str()},
        {0, false, "\\\\?\\UNC\\srv\\share\\f", nullptr, 0, "srv\\share\\f", nullptr, drive.c_str()},
        {0, false, "//?/unc/srv/f", nullptr, 0, "srv/f", nullptr, drive.c_str()},
        {0, false, "\\\\.\\C:\\f", nullptr, 0, "f", nullptr, drive.c_str()},
        {0, false, "//srv/share", nullptr, 0, "srv/share", nullptr, slash.c_str()},
        {0, false, "/../../x", nullptr, 0, "x", nullptr, slash.c_str()},
        {0, false, "/./x", nullptr, 0, "x", nullptr, slash.c_str()},
        {0, false, "C:/../D:/x", nullptr, 0, "x", nullptr, drive.c_str()},
        {0, false, "/..", nullptr, 0, "..", nullptr, slash.c_str()},
        {0, false, "/", nullptr, 0, ".", nullptr, slash.c_str()},
        {0, false, "./a", nullptr, 0, "./a", nullptr, ""},
        {0, false, "../a", nullptr, 0, "../a", nullptr, ""},
        {0, false, "a", "/t", 0, "a", "t", slash.c_str()},
        {0, false, "h", "/", 1, nullptr, nullptr, slash.c_str()},
        {1, false, "d/h", "d//", 1, nullptr, nullptr, ""},
        {0, true, "//srv/x", nullptr, 0, "/srv/x", nullptr, ""},
        {0, true, "C:\\x", "/t", 0, "C:\\x", "/t", ""},
        {1, true, "a//b", nullptr, 0, "b", nullptr, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.path) + " strip " + std::to_string(row.strip) + (row.absolute ? " -P" : ""));
        // New settings for each row, because the prefix warning is printed once per run and would
        // be absent from later rows.
        run_settings settings;
        settings.strip_count = row.strip;
        if (row.absolute)
            settings.switches |= SW_ABSOLUTE_PATHS;
        auto entry = make_entry(row.path, row.hardlink);
        testing::internal::CaptureStderr();
        const int skipped = rewrite_entry_path(&settings, entry.get());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(skipped, row.skipped);
        // Only the start is compared, since a skipped entry can print a second message after the
        // prefix warning.
        EXPECT_TRUE(err.starts_with(row.warning)) << err;
        if (skipped == 0) {
            EXPECT_EQ(text_or_none(archive_entry_pathname(entry.get())), row.new_path);
            EXPECT_EQ(text_or_none(archive_entry_hardlink(entry.get())), text_or_none(row.new_hardlink));
        }
    }
}

TEST(EntryEdit, OnePrefixWarningPerRunAndEmptyTargetFails)
{
    set_program_name("fennox", "fennox");
    // Shared by all three entries on purpose: the first one uses up the prefix warning, so the
    // second loses its drive letter silently.
    run_settings settings;
    testing::internal::CaptureStderr();
    auto first = make_entry("/etc/passwd");
    auto second = make_entry("C:\\x");
    auto link = make_entry("\\\\?\\h", "C:/");
    EXPECT_EQ(rewrite_entry_path(&settings, first.get()), 0);
    EXPECT_EQ(rewrite_entry_path(&settings, second.get()), 0);
    // Removing a prefix is not an error and leaves the status at 0; only the emptied link target
    // below raises it to 1.
    EXPECT_EQ(settings.exit_status, 0);
    EXPECT_EQ(rewrite_entry_path(&settings, link.get()), 1);
    // The skip message prints the name escaped, so each backslash of the path appears doubled, and
    // doubled again in this literal.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "fennox: Removing leading '/' from member names\n"
              "fennox: Skipping \\\\\\\\?\\\\h: hardlink target becomes empty after removing leading '/'\n");
    EXPECT_STREQ(archive_entry_pathname(second.get()), "x");
    EXPECT_EQ(settings.exit_status, 1);
}

// A name the code page cannot express (here a lone surrogate, from a file
// name that is not UTF-8) has only its wide form: it is edited there, not
// dropped.
TEST(EntryEdit, NamesWithOnlyAWideFormAreEditedInThatForm)
{
    set_program_name("fennox", "fennox");
    struct wide_row {
        int32_t strip;
        std::u16string path, new_path;
        std::string warning;
    };
    // Each \xDCFF is a single 16-bit unit, a low surrogate with no high one before it, which has
    // no valid conversion to a narrow string.
    const wide_row rows[] = {
        {0, u"/top/bad\xDCFF", u"top/bad\xDCFF", "fennox: Removing leading '/' from member names\n"},
        {1, u"top/bad\xDCFF", u"bad\xDCFF", ""},
    };
    for (const wide_row &row : rows) {
        run_settings settings;
        settings.strip_count = row.strip;
        entry_ptr entry(archive_entry_new(nullptr), &archive_entry_free);
        archive_entry_copy_pathname_w(entry.get(), row.path.c_str());
        // Confirms the premise: if a narrow form existed, the edit could succeed without the wide
        // form being used.
        ASSERT_EQ(archive_entry_pathname(entry.get()), nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(rewrite_entry_path(&settings, entry.get()), 0) << row.strip;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.warning);
        EXPECT_EQ(std::u16string(archive_entry_pathname_w(entry.get())), row.new_path);
    }
}

// A hard-link target that has only its wide form, beside a path that has a
// narrow one: the target is still stripped, or extraction would link to an
// absolute name outside the extraction directory.
TEST(EntryEdit, HardlinkTargetsWithOnlyAWideFormAreEdited)
{
    set_program_name("fennox", "fennox");
    struct target_row {
        int32_t strip;
        std::u16string target;
        int skipped;
        std::u16string new_target;
    };
    // The last row strips two elements from a target that has just two, so nothing is left and the
    // entry is skipped, although its path "top/sub/h" would still leave "h".
    const target_row rows[] = {
        {0, u"/etc/bad\xDCFF", 0, u"etc/bad\xDCFF"},
        {0, u"C:\\Users\\bad\xDCFF", 0, u"Users\\bad\xDCFF"},
        {1, u"top/bad\xDCFF", 0, u"bad\xDCFF"},
        {2, u"top/bad\xDCFF", 1, u""},
    };
    for (const target_row &row : rows) {
        SCOPED_TRACE(row.strip);
        run_settings settings;
        settings.strip_count = row.strip;
        auto entry = make_entry("top/sub/h");
        archive_entry_copy_hardlink_w(entry.get(), row.target.c_str());
        // As with paths above, the missing narrow form is what makes this case differ from the
        // plain hard-link rows.
        ASSERT_EQ(archive_entry_hardlink(entry.get()), nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(rewrite_entry_path(&settings, entry.get()), row.skipped);
        // The text is not compared, but the capture must be ended before the next row starts one,
        // as gtest allows one stderr capture at a time.
        testing::internal::GetCapturedStderr();
        if (row.skipped == 0) {
            EXPECT_EQ(std::u16string(archive_entry_hardlink_w(entry.get())), row.new_target);
        }
    }
}

TEST(EntryEdit, SymlinkTargetsAreNeverEdited)
{
    run_settings settings;
    settings.strip_count = 1;
    auto entry = make_entry("d/l");
    // The target has a leading slash and two elements, so either prefix removal or stripping would
    // show in it.
    archive_entry_copy_symlink(entry.get(), "/abs/target");
    EXPECT_EQ(rewrite_entry_path(&settings, entry.get()), 0);
    EXPECT_STREQ(archive_entry_pathname(entry.get()), "l");
    EXPECT_STREQ(archive_entry_symlink(entry.get()), "/abs/target");
}

TEST(EntryEdit, ReadOverridesDropNamesUnlessGiven)
{
    run_settings settings;
    // Zero is a real id and counts as given. No uname is set with it, so "alice", which belonged
    // to id 1000, must go instead of staying beside the new id.
    settings.uid = 0;
    settings.gid = 7;
    settings.gname = "wheel";
    // Takes all rights from group and others: 0644 becomes 0600, and the file type bits are kept.
    settings.mode_changes = compile_mode_changes("go-rwx");
    auto entry = make_entry("f");
    archive_entry_set_mode(entry.get(), AE_IFREG | 0644);
    archive_entry_set_uid(entry.get(), 1000);
    archive_entry_copy_uname(entry.get(), "alice");
    archive_entry_copy_gname(entry.get(), "staff");
    apply_read_overrides(&settings, entry.get());
    EXPECT_EQ(archive_entry_uid(entry.get()), 0);
    EXPECT_EQ(archive_entry_uname(entry.get()), nullptr);
    EXPECT_EQ(archive_entry_gid(entry.get()), 7);
    EXPECT_STREQ(archive_entry_gname(entry.get()), "wheel");
    EXPECT_EQ(archive_entry_mode(entry.get()), static_cast<uint32_t>(AE_IFREG | 0600));
    free_mode_changes(settings.mode_changes);
    // Cleared after the free so that settings does not keep a pointer to released memory.
    settings.mode_changes = nullptr;
}

TEST(EntryEdit, WriteOverridesLookUpNamesForNewIds)
{
    // A fixed lookup keeps the result independent of the accounts on the machine: id 0 is "root",
    // and any other id gives null, meaning no name is known.
    const owner_name_lookup lookup = {
        [](void *, int64_t uid) -> const char * { return uid == 0 ? "root" : nullptr; },
        [](void *, int64_t gid) -> const char * { return gid == 0 ? "root" : nullptr; },
        nullptr,
    };
    run_settings settings;
    settings.uid = 0;
    settings.gid = 42;
    auto entry = make_entry("f");
    archive_entry_copy_uname(entry.get(), "alice");
    archive_entry_copy_gname(entry.get(), "staff");
    // With an id but no name given, the name comes from the lookup. If that finds none, the old
    // name is removed, so "staff" does not stay attached to group 42.
    apply_owner_overrides(&settings, entry.get(), lookup);
    EXPECT_STREQ(archive_entry_uname(entry.get()), "root");
    EXPECT_EQ(archive_entry_gname(entry.get()), nullptr);  // the lookup knows no group 42
    EXPECT_EQ(archive_entry_gid(entry.get()), 42);

    // Names given explicitly win over the lookup, which would answer "root" for uid 0. An empty
    // name counts as given too: it is stored as empty, unlike the null left by the failed lookup.
    settings.uname = "bob";
    settings.gname = "";  // as --numeric-owner leaves it
    apply_owner_overrides(&settings, entry.get(), lookup);
    EXPECT_STREQ(archive_entry_uname(entry.get()), "bob");
    EXPECT_STREQ(archive_entry_gname(entry.get()), "");
}

TEST(EntryEdit, MtimeOverrideAndClamp)
{
    const int64_t limit = 1700000000;
    struct row {
        bool clamp;
        int64_t before;
        int32_t nsec;
        int64_t after;
        int32_t after_nsec;
    };
    // Without clamping, each time is replaced, earlier ones included. With clamping only later
    // times are, compared in whole seconds: limit plus 5 ns is kept as it is, while limit + 1
    // becomes limit. A replaced time also loses its nanoseconds.
    const row rows[] = {
        {false, limit - 10, 5, limit, 0},
        {false, limit + 10, 5, limit, 0},
        {true, limit - 10, 5, limit - 10, 5},
        {true, limit, 5, limit, 5},
        {true, limit + 1, 5, limit, 0},
    };
    for (const auto &r : rows) {
        run_settings settings;
        settings.mtime_given = true;
        settings.clamp_mtime = r.clamp;
        settings.mtime_value = limit;
        auto entry = make_entry("f");
        archive_entry_set_mtime(entry.get(), r.before, r.nsec);
        apply_mtime_override(&settings, entry.get());
        EXPECT_EQ(archive_entry_mtime(entry.get()), r.after);
        EXPECT_EQ(archive_entry_mtime_nsec(entry.get()), r.after_nsec);
    }
    // With mtime_given left at its default, the override does nothing and the entry keeps its own
    // time.
    run_settings untouched;
    auto entry = make_entry("f");
    archive_entry_set_mtime(entry.get(), 5, 6);
    apply_mtime_override(&untouched, entry.get());
    EXPECT_EQ(archive_entry_mtime(entry.get()), 5);
}

}  // namespace
