/*
 * Drives the match handle through its C interface: a test builds a handle, gives it rules
 * (patterns, time bounds, per-path records or pattern files), then asks about small made-up
 * entries. An answer of 1 means the entry is excluded, 0 that it passes, and AR_FAILED or AR_FATAL
 * that the question itself went wrong. Asking is not free of side effects: a path query also marks
 * the inclusions it matched, so the order of queries matters wherever the unmatched list is read.
 * The helpers near the top own the handles and entries, and the later namespaces reuse them.
 */
#include "tessarolin/match.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

// unique_ptr skips its deleter for a null pointer, so freeing a null handle is tested by a direct
// call in MissingEntries.
struct match_deleter {
    void operator()(archive_handle *m) const { archive_match_free(m); }
};
using match_ptr = std::unique_ptr<archive_handle, match_deleter>;

struct entry_deleter {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

// Uses EXPECT_NE because the ASSERT macros return void and cannot stand in a function that returns
// a value. After a failure here the test runs on with a null handle.
match_ptr new_match()
{
    match_ptr m(archive_match_new());
    EXPECT_NE(m, nullptr);
    return m;
}

entry_ptr entry_named(const char *path)
{
    entry_ptr e(archive_entry_new(nullptr));
    archive_entry_copy_pathname(e.get(), path);
    return e;
}

// Sets the modification time only. The change time stays unset, which the fallback test for
// MATCH_CTIME depends on.
entry_ptr entry_with_times(const char *path, int64_t mtime, int32_t mtime_ns)
{
    entry_ptr e = entry_named(path);
    archive_entry_set_mtime(e.get(), mtime, mtime_ns);
    return e;
}

// The temporary entry lives until the end of the full expression, so its raw pointer stays valid
// for the whole call.
int excluded(archive_handle *m, const char *path) { return archive_match_excluded_ae(m, entry_named(path).get()); }

// Collects the inclusions that no query has matched yet. Any status other than AR_OK ends the
// loop; one that is not AR_EOF is recorded as a failure, and the patterns gathered so far are
// still returned.
std::vector<std::string> unmatched(archive_handle *m)
{
    std::vector<std::string> patterns;
    const char *p;
    int r;
    while ((r = archive_match_unmatched_inclusions_next(m, &p)) == AR_OK)
        patterns.push_back(p);
    EXPECT_EQ(r, AR_EOF);
    return patterns;
}

// Building a std::string from a null pointer is undefined, so a handle without an error text
// yields "(none)" instead.
std::string error_of(archive_handle *m)
{
    const char *e = archive_error_string(m);
    return e != nullptr ? e : "(none)";
}

// One handle setup and one path to ask about; `expected` is 1 for excluded and 0 for let through.
struct selection_case {
    std::vector<const char *> inclusions;
    std::vector<const char *> exclusions;
    bool recursion;
    const char *path;
    int expected;
};

// With recursion, inclusion "dir" takes in "dir/a/b" but not "dirx", as the match has to end at an
// element boundary; without it only "dir" and "dir/" pass. An exclusion may start at any element:
// "b" hits "a/b/c" but not "ab". Exclusions win over inclusions, so "a/x" is refused although "a"
// is included. With no inclusions at all, whatever is not excluded passes.
const selection_case selection_cases[] = {
    {{"dir"}, {}, true, "dir", 0},
    {{"dir"}, {}, true, "dir/a", 0},
    {{"dir"}, {}, true, "dir/a/b", 0},
    {{"dir"}, {}, true, "dirx", 1},
    {{"dir"}, {}, false, "dir", 0},
    {{"dir"}, {}, false, "dir/", 0},
    {{"dir"}, {}, false, "dir/a", 1},
    {{"dir/"}, {}, true, "dir/a", 0},
    {{}, {"*.o"}, true, "a.o", 1},
    {{}, {"*.o"}, true, "lib/b.o", 1},
    {{}, {"*.o"}, true, "lib/b.c", 0},
    {{}, {"b"}, true, "a/b", 1},
    {{}, {"b"}, true, "a/b/c", 1},
    {{}, {"b"}, true, "ab", 0},
    {{}, {"secret"}, true, "secret\\key", 1},  // '\' in a member name separates too
    {{}, {"secret"}, true, "dir\\secret", 1},
    {{"a", "b"}, {}, true, "c", 1},
    {{}, {}, true, "c", 0},
    {{"a"}, {"a/x"}, true, "a/x", 1},
    {{"a"}, {"a/x"}, true, "a/y", 0},
    {{"/"}, {}, true, "/", 0},  // "/" keeps its slash
    {{"/"}, {}, true, "etc", 1},
};

TEST(MatchHandle, InclusionsAndExclusions)
{
    for (const selection_case &c : selection_cases) {
        SCOPED_TRACE(std::string("path '") + c.path + "'");
        match_ptr m = new_match();
        for (const char *p : c.inclusions)
            ASSERT_EQ(archive_match_include_pattern(m.get(), p), AR_OK);
        for (const char *p : c.exclusions)
            ASSERT_EQ(archive_match_exclude_pattern(m.get(), p), AR_OK);
        // Set after the patterns were added, so the setting has to govern patterns already in the
        // handle.
        ASSERT_EQ(archive_match_set_inclusion_recursion(m.get(), c.recursion), AR_OK);
        EXPECT_EQ(excluded(m.get(), c.path), c.expected);
        // The handle holds no time rules, so the path-only query has to give the same answer as
        // the full one.
        EXPECT_EQ(archive_match_path_excluded(m.get(), entry_named(c.path).get()), c.expected);
    }
}

TEST(MatchHandle, UnmatchedInclusionsAreReportedInOrder)
{
    match_ptr m = new_match();
    for (const char *p : {"a", "dir/", "b", "c"})
        ASSERT_EQ(archive_match_include_pattern(m.get(), p), AR_OK);
    ASSERT_EQ(archive_match_exclude_pattern(m.get(), "b"), AR_OK);
    // Nothing has been asked yet, so all four inclusions count as unmatched; the exclusion "b" is
    // not counted.
    EXPECT_EQ(archive_match_unmatched_inclusions(m.get()), 4);

    EXPECT_EQ(excluded(m.get(), "b"), 1);  // excluded, yet "b" has matched
    EXPECT_EQ(excluded(m.get(), "c/d"), 0);
    EXPECT_EQ(excluded(m.get(), "c"), 0);  // matched before
    EXPECT_EQ(excluded(m.get(), "x"), 1);
    // "b" and "c" are now marked, and "x" matched nothing, which leaves two. The pattern given as
    // "dir/" is reported as "dir", without its trailing slash.
    EXPECT_EQ(archive_match_unmatched_inclusions(m.get()), 2);
    EXPECT_EQ(unmatched(m.get()), (std::vector<std::string>{"a", "dir"}));
    // The walk runs again after its end.
    EXPECT_EQ(unmatched(m.get()), (std::vector<std::string>{"a", "dir"}));

    EXPECT_EQ(excluded(m.get(), "dir"), 0);
    EXPECT_EQ(unmatched(m.get()), (std::vector<std::string>{"a"}));
    EXPECT_EQ(excluded(m.get(), "a"), 0);
    EXPECT_EQ(archive_match_unmatched_inclusions(m.get()), 0);
    EXPECT_EQ(unmatched(m.get()), std::vector<std::string>{});
}

// "ab" fits both "a*" and "ab". A search that stopped at the first fitting inclusion would leave
// "ab" in the unmatched list.
TEST(MatchHandle, OneEntryMarksEveryInclusionItMatches)
{
    match_ptr m = new_match();
    ASSERT_EQ(archive_match_include_pattern(m.get(), "a*"), AR_OK);
    ASSERT_EQ(archive_match_include_pattern(m.get(), "ab"), AR_OK);
    ASSERT_EQ(archive_match_include_pattern(m.get(), "x"), AR_OK);
    EXPECT_EQ(excluded(m.get(), "ab"), 0);
    EXPECT_EQ(unmatched(m.get()), std::vector<std::string>{"x"});
}

TEST(MatchHandle, WidePatterns)
{
    match_ptr m = new_match();
    ASSERT_EQ(archive_match_include_pattern_w(m.get(), u"caf\u00e9/"), AR_OK);
    ASSERT_EQ(archive_match_exclude_pattern_w(m.get(), u"*.o"), AR_OK);
    // The refusal is AR_FAILED, not AR_FATAL, so the queries below still work on the same handle.
    EXPECT_EQ(archive_match_include_pattern_w(m.get(), u""), AR_FAILED);
    entry_ptr e(archive_entry_new(nullptr));
    archive_entry_copy_pathname_w(e.get(), u"caf\u00e9/menu");
    EXPECT_EQ(archive_match_excluded_ae(m.get(), e.get()), 0);
    archive_entry_copy_pathname_w(e.get(), u"caf\u00e9/menu.o");
    EXPECT_EQ(archive_match_excluded_ae(m.get(), e.get()), 1);
    // No exclusion fits "bar"; it is refused because an inclusion exists and does not match it.
    archive_entry_copy_pathname_w(e.get(), u"bar");
    EXPECT_EQ(archive_match_excluded_ae(m.get(), e.get()), 1);
}

TEST(MatchHandle, EmptyPatternsAreRefused)
{
    match_ptr m = new_match();
    EXPECT_EQ(archive_match_include_pattern(m.get(), ""), AR_FAILED);
    EXPECT_EQ(error_of(m.get()), "pattern is empty");
    EXPECT_EQ(archive_errno(m.get()), EINVAL);
    // A null pattern is refused in the same way as an empty one.
    EXPECT_EQ(archive_match_exclude_pattern(m.get(), nullptr), AR_FAILED);
    // The handle stays usable, and nothing was added.
    EXPECT_EQ(excluded(m.get(), "a"), 0);
}

TEST(MatchHandle, PatternTooDeepMakesTheHandleFatal)
{
    match_ptr m = new_match();
    std::string pattern;
    // Each "*a" costs the matcher one level of recursion, and 101 of them go one beyond what it
    // accepts. The name of 300 letters is long enough for every star to find its 'a', so the limit
    // is really reached.
    for (int i = 0; i < 101; ++i)
        pattern += "*a";
    // Adding the pattern succeeds, since its depth only shows when it is applied to a name.
    ASSERT_EQ(archive_match_exclude_pattern(m.get(), (pattern + "x").c_str()), AR_OK);
    EXPECT_EQ(excluded(m.get(), std::string(300, 'a').c_str()), AR_FATAL);
    EXPECT_EQ(error_of(m.get()), "Failed to apply pattern");
    EXPECT_EQ(archive_errno(m.get()), EINVAL);
    // Once fatal, the handle refuses even a harmless pattern and a plain count.
    EXPECT_EQ(archive_match_include_pattern(m.get(), "b"), AR_FATAL);
    EXPECT_EQ(archive_match_unmatched_inclusions(m.get()), AR_FATAL);
}

// A name that has no wide form is matched on its bytes, by exclusions (so it
// is never let through by accident) and by inclusions.
TEST(MatchHandle, NamesWithoutWideFormMatchOnTheirBytes)
{
    // Copied into a string because a later setlocale call may overwrite the text that the returned
    // pointer refers to.
    std::string saved_locale = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // The byte 0xFF never occurs in valid UTF-8, so under this locale the name cannot be
    // converted; the next check confirms that precondition.
    entry_ptr e = entry_named("dir/\xff.o");
    ASSERT_EQ(archive_entry_pathname_w(e.get()), nullptr);
    {
        match_ptr m = new_match();
        ASSERT_EQ(archive_match_exclude_pattern(m.get(), "*.o"), AR_OK);
        EXPECT_EQ(archive_match_excluded_ae(m.get(), e.get()), 1);
    }
    {
        match_ptr m = new_match();
        ASSERT_EQ(archive_match_include_pattern(m.get(), "dir"), AR_OK);
        EXPECT_EQ(archive_match_excluded_ae(m.get(), e.get()), 0);
    }
    {
        // A pattern without a wide form against a name that has one.
        match_ptr m = new_match();
        ASSERT_EQ(archive_match_exclude_pattern(m.get(), "\xff*"), AR_OK);
        // The literal is split because a hex escape takes in every hex digit that follows, and
        // 'a', 'b' and 'c' are all hex digits.
        EXPECT_EQ(excluded(m.get(), "\xff" "abc"), 1);
        EXPECT_EQ(excluded(m.get(), "abc"), 0);
    }
    std::setlocale(LC_CTYPE, saved_locale.c_str());
}

TEST(MatchHandle, MissingEntries)
{
    match_ptr m = new_match();
    EXPECT_EQ(archive_match_excluded_ae(m.get(), nullptr), AR_FAILED);
    EXPECT_EQ(error_of(m.get()), "entry is NULL");
    EXPECT_EQ(archive_match_exclude_entry(m.get(), MATCH_MTIME | MATCH_NEWER, nullptr), AR_FAILED);
    EXPECT_EQ(error_of(m.get()), "entry is NULL");
    entry_ptr nameless(archive_entry_new(nullptr));
    // The flags are valid and the entry exists, so the missing name is what is left to complain
    // about.
    EXPECT_EQ(archive_match_exclude_entry(m.get(), MATCH_MTIME | MATCH_NEWER, nameless.get()), AR_FAILED);
    EXPECT_EQ(error_of(m.get()), "pathname is NULL");
    EXPECT_EQ(archive_match_free(nullptr), AR_OK);
}

TEST(MatchHandle, TimeFlagWordsAreValidated)
{
    struct flag_case {
        int flag;
        int status;
        const char *message;
    };
    // The rows also fix which complaint comes first: 0x0500 has no comparison bits either, yet it
    // is answered with "Invalid time flag", so time flags are checked before a missing comparison
    // is reported.
    const flag_case cases[] = {
        {0x0101, AR_OK, nullptr},
        {0x0210, AR_OK, nullptr},
        {0x10301, AR_OK, nullptr},  // bits above 0xFFFF are not examined
        {0x0001, AR_FAILED, "No time flag"},
        {0x0104, AR_FAILED, "Invalid comparison flag"},
        {0x0180, AR_FAILED, "Invalid comparison flag"},
        {0x0500, AR_FAILED, "Invalid time flag"},
        {0x8101, AR_FAILED, "Invalid time flag"},
        {0x0100, AR_FAILED, "No comparison flag"},
    };
    for (const flag_case &c : cases) {
        SCOPED_TRACE(c.flag);
        match_ptr m = new_match();
        // Date bounds and per-path records have to accept and refuse the same flag words. The
        // message is read after the second call.
        EXPECT_EQ(archive_match_include_date(m.get(), c.flag, "@1000"), c.status);
        entry_ptr e = entry_named("f");
        EXPECT_EQ(archive_match_exclude_entry(m.get(), c.flag, e.get()), c.status);
        if (c.message != nullptr) {
            EXPECT_EQ(error_of(m.get()), c.message);
            EXPECT_EQ(archive_errno(m.get()), EINVAL);
        }
    }
}

TEST(MatchHandle, DateBounds)
{
    match_ptr m = new_match();
    EXPECT_EQ(archive_match_include_date(m.get(), MATCH_MTIME | MATCH_NEWER, ""), AR_FAILED);
    EXPECT_EQ(error_of(m.get()), "date is empty");
    EXPECT_EQ(archive_match_include_date(m.get(), MATCH_MTIME | MATCH_NEWER, "next blursday"), AR_FAILED);
    EXPECT_EQ(error_of(m.get()), "invalid date string");
    // Both refused dates must leave no bound behind; a bound in the recent past would exclude an
    // entry at time 0.
    EXPECT_EQ(archive_match_time_excluded_ae(m.get(), entry_with_times("f", 0, 0).get()), 0);

    ASSERT_EQ(archive_match_include_date(m.get(), MATCH_MTIME | MATCH_NEWER, "@1000"), AR_OK);
    // MATCH_NEWER alone is strict and counts nanoseconds: with a bound of 1000 s, 999.999999999
    // and 1000.0 are excluded, while 1000.000000001 passes.
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("f", 999, 999999999).get()), 1);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("f", 1000, 0).get()), 1);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("f", 1000, 1).get()), 0);
    // A later bound of the same kind replaces the first; MATCH_EQUAL lets the bound itself pass.
    ASSERT_EQ(archive_match_include_date(m.get(), MATCH_MTIME | MATCH_NEWER | MATCH_EQUAL, "@500"), AR_OK);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("f", 500, 0).get()), 0);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("f", 499, 0).get()), 1);

    // An older bound is kept beside the newer one. Together they let through times from 500 up to,
    // but not including, 2000.
    ASSERT_EQ(archive_match_include_date(m.get(), MATCH_MTIME | MATCH_OLDER, "@2000"), AR_OK);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("f", 1999, 0).get()), 0);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("f", 2000, 0).get()), 1);
    // The same entry was just refused for its time, so the 0 here shows that the id query ignores
    // time bounds.
    EXPECT_EQ(archive_match_id_excluded_ae(m.get(), entry_with_times("f", 2000, 0).get()), 0);
}

TEST(MatchHandle, ChangeTimeBoundFallsBackToTheModificationTime)
{
    match_ptr m = new_match();
    ASSERT_EQ(archive_match_include_date(m.get(), MATCH_CTIME | MATCH_NEWER, "@1000"), AR_OK);
    // The modification time of 5000 would pass the bound, so the exclusion below can only come
    // from the change time of 1000.
    entry_ptr e = entry_with_times("f", 5000, 0);
    archive_entry_set_ctime(e.get(), 1000, 0);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), e.get()), 1);
    archive_entry_set_ctime(e.get(), 1000, 1);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), e.get()), 0);
    // These entries have no change time, so their modification times, 999 and 1001, are compared
    // with the bound.
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("f", 999, 0).get()), 1);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("f", 1001, 0).get()), 0);
}

// Only the exact moment passes: one nanosecond after 1000 s is excluded, and so is 999 s.
TEST(MatchHandle, EqualAloneSetsBothBounds)
{
    match_ptr m = new_match();
    ASSERT_EQ(archive_match_include_date(m.get(), MATCH_MTIME | MATCH_EQUAL, "@1000"), AR_OK);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("f", 1000, 0).get()), 0);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("f", 1000, 1).get()), 1);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("f", 999, 0).get()), 1);
}

TEST(MatchHandle, PerPathExclusionsAsUpdateModeUsesThem)
{
    match_ptr m = new_match();
    // For a per-path record the flags say what to exclude: an entry as old as the recorded one, or
    // older. This is the reverse of archive_match_include_date, where the flags say what may pass.
    constexpr int update = MATCH_MTIME | MATCH_OLDER | MATCH_EQUAL;
    // The entry is a temporary that is freed when the statement ends, so the handle cannot count
    // on the pointer later and has to keep the name and times itself.
    ASSERT_EQ(archive_match_exclude_entry(m.get(), update, entry_with_times("a/f", 1000, 0).get()), AR_OK);
    ASSERT_EQ(archive_match_exclude_entry(m.get(), update, entry_with_times("a/g", 50, 0).get()), AR_OK);
    // The second record for a path replaces the first.
    ASSERT_EQ(archive_match_exclude_entry(m.get(), update, entry_with_times("a/f", 2000, 0).get()), AR_OK);

    // 1500 would pass against the first record of 1000; it is excluded only because the record of
    // 2000 took its place.
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("a/f", 1500, 0).get()), 1);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("a/f", 2000, 0).get()), 1);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("a/f", 2000, 1).get()), 0);
    // Compared with the record for "a/g" alone: 51 is later than 50, though it is far below the
    // 2000 kept for "a/f". A path with no record, like "a/h", passes at any time.
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("a/g", 51, 0).get()), 0);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), entry_with_times("a/h", 0, 0).get()), 0);
    entry_ptr nameless(archive_entry_new(nullptr));
    // Without a name no record can be looked up, so the entry passes and no error is reported.
    EXPECT_EQ(archive_match_time_excluded_ae(m.get(), nameless.get()), 0);
}

// The modification times are equal at 100, so only the change times can decide. MATCH_NEWER
// excludes an entry changed after the record: 1001 is refused against 1000, and 999 passes.
TEST(MatchHandle, PerPathExclusionByChangeTime)
{
    match_ptr m = new_match();
    entry_ptr recorded = entry_with_times("f", 100, 0);
    archive_entry_set_ctime(recorded.get(), 1000, 0);
    ASSERT_EQ(archive_match_exclude_entry(m.get(), MATCH_CTIME | MATCH_NEWER, recorded.get()), AR_OK);
    entry_ptr e = entry_with_times("f", 100, 0);
    archive_entry_set_ctime(e.get(), 1001, 0);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), e.get()), 1);
    archive_entry_set_ctime(e.get(), 999, 0);
    EXPECT_EQ(archive_match_excluded_ae(m.get(), e.get()), 0);
}

}  // namespace

namespace {

using testing_support::run_program;
using testing_support::scratch_dir;

// Gives a file (or a link itself, with -h) a modification time in seconds.
void set_mtime(const std::filesystem::path &path, int64_t seconds)
{
    // "@" makes touch read the number as seconds since the epoch. A failing ASSERT leaves only
    // this helper, and the calling test goes on.
    ASSERT_EQ(run_program({"touch", "-h", "-d", "@" + std::to_string(seconds), path.string()}).status, 0);
}

int excluded_at(archive_handle *m, int64_t mtime) { return archive_match_excluded_ae(m, entry_with_times("f", mtime, 0).get()); }

TEST(MatchHandleFileTime, BoundFromTheNamedFileItself)
{
    scratch_dir dir;
    std::filesystem::path starred = dir.write("a*b", "x");
    // Fits "a*b" as a wildcard and is also the target of the link below. Its time of 9000 would
    // give wrong bounds if the name were expanded or the link followed.
    std::filesystem::path other = dir.write("axb", "x");
    set_mtime(starred, 2000);
    set_mtime(other, 9000);
    std::filesystem::create_directory(dir / "sub");
    set_mtime(dir / "sub", 3000);
    std::filesystem::create_symlink(other, dir / "link");
    set_mtime(dir / "link", 4000);

    struct file_case {
        std::string name;
        int64_t bound;
    };
    const file_case cases[] = {
        {(dir / "a*b").string(), 2000},   // a wildcard name is a name, not a search
        {(dir / "sub/").string(), 3000},  // a trailing separator is fine
        {(dir / "link").string(), 4000},  // the link's own times
    };
    for (const file_case &c : cases) {
        SCOPED_TRACE(c.name);
        match_ptr m = new_match();
        ASSERT_EQ(archive_match_include_file_time(m.get(), MATCH_MTIME | MATCH_NEWER, c.name.c_str()), AR_OK)
            << error_of(m.get());
        // The two checks pin the bound to the second: the file's own time is excluded, and one
        // second later passes.
        EXPECT_EQ(excluded_at(m.get(), c.bound), 1);
        EXPECT_EQ(excluded_at(m.get(), c.bound + 1), 0);
    }
}

TEST(MatchHandleFileTime, Failures)
{
    scratch_dir dir;
    match_ptr m = new_match();
    EXPECT_EQ(archive_match_include_file_time(m.get(), MATCH_MTIME | MATCH_NEWER, ""), AR_FAILED);
    EXPECT_EQ(error_of(m.get()), "pathname is empty");
    std::string missing = (dir / "missing").string();
    EXPECT_EQ(archive_match_include_file_time(m.get(), MATCH_MTIME | MATCH_NEWER, missing.c_str()), AR_FAILED);
    EXPECT_EQ(error_of(m.get()), "Failed to FindFirstFileA");
    EXPECT_EQ(archive_errno(m.get()), ENOENT);
    // The file is still missing, yet the complaint is about the flags, so the flag word is checked
    // before the file is looked up.
    EXPECT_EQ(archive_match_include_file_time(m.get(), MATCH_MTIME, missing.c_str()), AR_FAILED);
    EXPECT_EQ(error_of(m.get()), "No comparison flag");
    // Nothing was set.
    EXPECT_EQ(excluded_at(m.get(), 0), 0);
}

}  // namespace

namespace {

using testing_support::scratch_dir;

// Reads the parsed patterns back through the unmatched list. No entry has been tested, so every
// inclusion is still in it, in file order.
std::vector<std::string> patterns_from_file(const std::string &content, int null_separator)
{
    scratch_dir dir;
    std::string name = dir.write("patterns", content).string();
    match_ptr m = new_match();
    EXPECT_EQ(archive_match_include_pattern_from_file(m.get(), name.c_str(), null_separator), AR_OK)
        << error_of(m.get());
    return unmatched(m.get());
}

TEST(MatchHandlePatternFiles, LinesAndNulSeparatedPieces)
{
    using list = std::vector<std::string>;
    // Empty pieces are dropped in both modes, so blank lines and doubled NULs add no pattern and
    // do not fail as an empty pattern would.
    EXPECT_EQ(patterns_from_file("a\n\nb", 0), (list{"a", "b"}));
    EXPECT_EQ(patterns_from_file("a\r\nb\r\n\r\n", 0), (list{"a", "b"}));
    EXPECT_EQ(patterns_from_file("dir/\n", 0), (list{"dir"}));
    // The length is passed because a string built from the literal alone would end at the first
    // NUL. In this mode a newline is an ordinary character, so "x\ny" stays one pattern.
    EXPECT_EQ(patterns_from_file(std::string("a\0b c\0\0x\ny\0", 11), 1), (list{"a", "b c", "x\ny"}));
    EXPECT_EQ(patterns_from_file(std::string("last\0no terminator", 18), 1), (list{"last", "no terminator"}));
    EXPECT_EQ(patterns_from_file("", 0), list{});
    EXPECT_EQ(patterns_from_file("\n\r\n", 0), list{});
}

// Lines of many lengths over several data blocks: those that straddle a
// block boundary come back whole.
TEST(MatchHandlePatternFiles, LinesAcrossDataBlocks)
{
    std::vector<std::string> lines;
    std::string content;
    for (int i = 0; content.size() < 100000; ++i) {
        // The run of 'x' is i * 37 % 400 long, giving 0, 37, 74 and so on, and 7 at i = 11, so
        // lines end at irregular offsets. The number in each line keeps them distinct, which would
        // expose a lost or repeated line.
        lines.push_back("line-" + std::to_string(i) + "-" + std::string(static_cast<size_t>(i * 37 % 400), 'x'));
        content += lines.back() + "\n";
    }
    EXPECT_EQ(patterns_from_file(content, 0), lines);
}

TEST(MatchHandlePatternFiles, ExclusionsFromAFile)
{
    scratch_dir dir;
    std::string name = dir.write("exclude", "*.o\nsecret\n").string();
    match_ptr m = new_match();
    ASSERT_EQ(archive_match_exclude_pattern_from_file(m.get(), name.c_str(), 0), AR_OK);
    EXPECT_EQ(excluded(m.get(), "src/a.o"), 1);
    EXPECT_EQ(excluded(m.get(), "secret/key"), 1);
    EXPECT_EQ(excluded(m.get(), "src/a.c"), 0);
    // Patterns read as exclusions must not turn up among the inclusions.
    EXPECT_EQ(archive_match_unmatched_inclusions(m.get()), 0);
}

TEST(MatchHandlePatternFiles, MissingFileReportsTheReadersError)
{
    scratch_dir dir;
    std::string name = (dir / "missing").string();
    match_ptr m = new_match();
    // Statuses fall as severity rises, so this accepts any result worse than a warning. The error
    // number and text are then read from the match handle, which has to have taken them over from
    // the reader.
    EXPECT_LT(archive_match_include_pattern_from_file(m.get(), name.c_str(), 0), AR_WARN);
    EXPECT_EQ(archive_errno(m.get()), ENOENT);
    EXPECT_NE(error_of(m.get()), "(none)");
}

}  // namespace
