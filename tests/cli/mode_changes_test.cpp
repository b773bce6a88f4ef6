/*
 * Checks texts such as 0644 or u+x,go-w by compiling them to a list, applying the list to a mode
 * and comparing the outcome. For regular files the expected mode comes from running the real chmod
 * on a file; directories, s and t for other, and a creation mask have fixed results. The creation
 * mask and errno belong to the whole process, so the tests set them before the call that depends
 * on them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "win.h"

#include "mode_changes.h"
#include "support/harness.h"

namespace {

using testing_support::run_program;
using testing_support::scratch_dir;

uint16_t apply_text(const char *text, uint16_t mode)
{
    mode_change_list *list = compile_mode_changes(text);
    EXPECT_NE(list, nullptr) << text;
    // EXPECT_NE records a failure but does not leave the function, so null must be caught here
    // before the list is used.
    if (list == nullptr)
        return 0;
    uint16_t result = apply_mode_changes(list, mode);
    free_mode_changes(list);
    return result;
}

// Restores the creation mask after a test that cleared it.
struct zero_umask {
    // umask() returns the mask it replaces, so one call both saves and clears it.
    zero_umask() : saved(umask(0)) {}
    ~zero_umask() { umask(saved); }
    mode_t saved;
};

// coreutils chmod with a zero creation mask is the oracle on regular files (the
// emulated C runtime's own mask starts at zero too).
TEST(ModeChanges, AgreeWithChmodOnRegularFiles)
{
    ASSERT_TRUE(testing_support::have_program("chmod"));
    zero_umask mask;
    scratch_dir dir;
    const char *clauses[] = {
        "644",   "0",      "7777",   "1755",     "u+x",        "go-w",      "a=r",    "=rw",       "+x",
        "=",     "u=rwx,g=rx,o=",    "a+X",      "+X",         "a-X",       "u+s",    "g+s,o+s",   "+t",
        "a+st",  "ug=rw,o-rwx",      "o=u",      "g=u",        "u=o,g+o",   "g-u",    "u+rw-x",    "a-r+w",
        "u-s",   "+rt",    "ug+w,o-r+x", "=r,u+w", "a=rwx,g-w", "u+g",      "o+X",
    };
    const mode_t starts[] = {0644, 0755, 0700, 0611, 04755, 02751, 0};
    int n = 0;
    for (const char *clause : clauses) {
        for (mode_t start : starts) {
            // A new file for every pair keeps one chmod from changing the start mode of the next.
            auto path = dir / ("f" + std::to_string(n++));
            dir.write(path.filename().string(), "");
            ASSERT_EQ(chmod(path.c_str(), start), 0);
            auto r = run_program({"chmod", "--", clause, path.string()});
            ASSERT_EQ(r.status, 0) << clause << r.err;
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            uint16_t expected = static_cast<uint16_t>(st.st_mode);
            // The type bits go in as well, because st_mode holds them and the whole value is
            // compared.
            uint16_t got = apply_text(clause, static_cast<uint16_t>(S_IFREG | start));
            EXPECT_EQ(got, expected) << clause << " on 0" << std::oct << start << ": 0" << got << " vs 0" << expected;
        }
    }
}

TEST(ModeChanges, RulesOfTheirOwn)
{
    zero_umask mask;
    // X looks at the type; the type bits stay.
    EXPECT_EQ(apply_text("a+X", S_IFDIR | 0644), S_IFDIR | 0755);
    EXPECT_EQ(apply_text("a-X", S_IFDIR | 0755), S_IFDIR | 0644);
    // s and t are ignored for "other" alone.
    EXPECT_EQ(apply_text("o+s", S_IFREG | 0644), S_IFREG | 0644);
    EXPECT_EQ(apply_text("o+t", S_IFREG | 0644), S_IFREG | 0644);
}

TEST(ModeChanges, CreationMaskLimitsClausesWithoutWho)
{
    // This masks 0200, so a bare +w gives write to group and other but not to the owner: 0444 |
    // 0022 = 0466. Clearing the mask before the list is applied shows that the value seen at
    // compile time counts.
    int saved = _umask(_S_IWRITE);
    mode_change_list *list = compile_mode_changes("+w");  // the mask is read here, once
    _umask(0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(apply_mode_changes(list, S_IFREG | 0444), S_IFREG | 0466);
    free_mode_changes(list);
    _umask(saved);
}

TEST(ModeChanges, MalformedTextsAreRefused)
{
    // One bad clause refuses the whole text, even after a good one as in "a+rwx,g". "10000" has
    // octal digits but lies above 7777.
    for (const char *text : {"", "u", "u+q", "8", "10000", "0x1", "u+r,", ",u+r", "a+rwx,g", "u+r g-w", "-7"}) {
        errno = 0;
        EXPECT_EQ(compile_mode_changes(text), nullptr) << text;
        EXPECT_EQ(errno, EINVAL) << text;
    }
}

}  // namespace
