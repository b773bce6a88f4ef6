#include "match/path_match.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

std::u16string widen(const std::string &s) { return std::u16string(s.begin(), s.end()); }

constexpr int none = 0;
constexpr int start = PM_UNANCHORED_START;
constexpr int end = PM_UNANCHORED_END;
constexpr int both = PM_UNANCHORED_START | PM_UNANCHORED_END;

struct match_case {
    const char *pattern;
    const char *path;
    int flags;
    int expected;
};

const match_case cases[] = {
    // Stars and question marks cross separators.
    {"a*c", "abc", none, 1},
    {"a*c", "a/b/c", none, 1},
    {"a?c", "a/c", none, 1},
    {"a*", "a", none, 1},
    {"a*c", "ac", none, 1},
    {"a*/", "ab", none, 0},  // the star never tries the rest at the path's very end
    {"x*$", "xa", end, 0},
    {"*", "", none, 1},
    {"?", "", none, 0},
    // Unanchored end: a leading part ending at an element boundary.
    {"dir", "dir", end, 1},
    {"dir", "dir/", end, 1},
    {"dir", "dir/.", end, 1},
    {"dir", "dir/sub/file", end, 1},
    {"dir", "dir", none, 1},
    {"dir", "dir/", none, 1},
    {"dir", "dir/.", none, 1},
    {"dir", "dir/sub/file", none, 0},
    {"dir", "dirx", end, 0},
    {"dir/", "dir/sub", end, 1},
    // A final '.' of the path is not a separator step after a letter.
    {"abc", "abc.", none, 0},
    {"abc", "abc.", end, 0},
    {"abc", "abc/..", none, 0},
    {"*.o", "x.o", both, 1},
    {"*.o", "src/x.o", both, 1},
    {"*.o", "x.o/y", both, 1},
    {"*.o", "x.oo", both, 0},
    // Unanchored start: after any '/', and '^' anchors again.
    {"b/c", "a/b/c", start, 1},
    {"b/c", "ab/c", start, 0},
    {"^b/c", "a/b/c", start, 0},
    {"^b/c", "ab/c", start, 0},
    {"^b/c", "b/c", start, 1},
    {"^b", "^b", none, 1},  // without the flag '^' is ordinary
    {"b", "a/b/c", both, 1},
    {"b", "ab", both, 0},
    // "." steps and separator runs.
    {"./a", "a", none, 1},
    {"a", "./a", none, 1},
    {"a", "a//", none, 1},
    {"a/b", "a/./b", none, 1},
    {"a/b", "a//b", none, 1},
    {"a/b", "a/.b", none, 0},
    {"/a", "a", none, 0},
    {"a", "/a", none, 0},
    {"a", "/a", start, 1},
    {"/a", "/a", none, 1},
    {"/a", "//a", none, 1},
    {"/", "/", none, 1},
    {"/", "", none, 0},
    // Classes.
    {"[a-c]x", "bx", none, 1},
    {"[a-c]x", "dx", none, 0},
    {"[!a-c]x", "dx", none, 1},
    {"[^a-c]x", "bx", none, 0},
    {"[]x", "x", none, 0},
    {"[]x", "]x", none, 0},
    {"[x", "[x", none, 1},
    {"[a-]", "-", none, 1},
    {"[-a]", "-", none, 1},
    {"[a\\]]", "]", none, 1},
    {"[\\!a]", "!", none, 1},
    {"[abc]", "", none, 0},
    {"[/]", "/", none, 1},
    // Escapes.
    {"a\\*", "a*", none, 1},
    {"a\\*", "ab", none, 0},
    {"a\\", "a\\", none, 1},
    {"a\\", "a", none, 0},
    {"a\\?", "a?", none, 1},
    {"a\\?", "ab", none, 0},
    // '$' ends an unanchored-end pattern; otherwise it is ordinary.
    {"abc$", "abc", end, 1},
    {"abc$", "abc/", end, 1},
    {"abc$", "abc/.", end, 1},
    {"abc$", "abc/d", end, 0},
    {"abc$", "abc.", end, 0},
    {"abc$", "abc", none, 0},
    {"abc$", "abc$", none, 1},
    // Empty and missing texts.
    {"", "", none, 1},
    {"", "a", none, 0},
    {"a", "", none, 0},
    // A '\' in the path is a separator in every rule; an escaped '\' or '/'
    // in the pattern matches either separator.
    {"secret", "secret\\key", both, 1},
    {"secret", "dir\\secret", both, 1},
    {"a/b", "a\\b", none, 1},
    {"a/b", "a\\\\b", none, 1},
    {"a", "a\\", none, 1},
    {"a", ".\\a", none, 1},
    {"/a", "\\a", none, 1},
    {"b/c", "a\\b\\c", start, 1},
    {"a\\\\b", "a/b", none, 1},
    {"a\\\\b", "a\\b", none, 1},
    {"a\\/b", "a\\b", none, 1},
    {"a\\", "a/", none, 1},
    {"[/]", "\\", none, 1},
    {"a?b", "a\\b", none, 1},
};

TEST(PathMatch, CaseTableInBothForms)
{
    for (const match_case &c : cases) {
        SCOPED_TRACE(std::string("pattern '") + c.pattern + "' path '" + c.path + "' flags " +
                     std::to_string(c.flags));
        EXPECT_EQ(path_match(c.pattern, c.path, c.flags), c.expected);
        std::u16string pattern = widen(c.pattern);
        std::u16string path = widen(c.path);
        EXPECT_EQ(path_match_w(pattern.c_str(), path.c_str(), c.flags), c.expected);
    }
}

TEST(PathMatch, MissingTexts)
{
    EXPECT_EQ(path_match(nullptr, nullptr, none), 1);
    EXPECT_EQ(path_match(nullptr, "", none), 1);
    EXPECT_EQ(path_match(nullptr, "a", none), 0);
    EXPECT_EQ(path_match("a", nullptr, none), 0);
    EXPECT_EQ(path_match_w(nullptr, nullptr, none), 1);
    EXPECT_EQ(path_match_w(u"a", nullptr, none), 0);
}

TEST(PathMatch, NarrowFormComparesSignedBytes)
{
    // 0xE9 is below 'a' as a signed byte, so it lies outside [a-z] but inside [\x80-a].
    EXPECT_EQ(path_match("[a-z]", "\xE9", none), 0);
    EXPECT_EQ(path_match("[\x80-a]", "\xE9", none), 1);
    EXPECT_EQ(path_match_w(u"[a-z]", u"\u00E9", none), 0);
    EXPECT_EQ(path_match_w(u"[\u00E0-\u00FF]", u"\u00E9", none), 1);
    EXPECT_EQ(path_match_w(u"*\u00E9", u"caf\u00E9", none), 1);
}

// 101 nested stars, each needing one more recursion: the matcher gives up.
TEST(PathMatch, StarsNestedBeyondTheLimitAnswerMinusOne)
{
    std::string pattern;
    for (int i = 0; i < 101; ++i)
        pattern += "*a";
    pattern += "x";
    std::string path(300, 'a');
    EXPECT_EQ(path_match(pattern.c_str(), path.c_str(), none), -1);
    std::string shallow;
    for (int i = 0; i < 100; ++i)
        shallow += "*a";
    EXPECT_EQ(path_match(shallow.c_str(), path.c_str(), none), 1);
    shallow += "x";
    EXPECT_EQ(path_match(shallow.c_str(), path.c_str(), none), 0);
}

// A long name against a many-star pattern finishes (a naive matcher would
// not); only the results are asserted, speed lives in the benchmarks.
TEST(PathMatch, LongNameAgainstManyStars)
{
    std::string path(1 << 20, 'a');
    std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
    EXPECT_EQ(path_match(pattern.c_str(), path.c_str(), both), 0);
    path.back() = 'b';
    EXPECT_EQ(path_match(pattern.c_str(), path.c_str(), both), 1);
    std::u16string wide(1 << 20, u'a');
    std::u16string wide_pattern = widen("*a*a*a*a*a*a*a*a*a*a*a*a*b");
    EXPECT_EQ(path_match_w(wide_pattern.c_str(), wide.c_str(), both), 0);
}

}  // namespace
