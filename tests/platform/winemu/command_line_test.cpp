#include "winemu/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win.h"

namespace {

std::vector<std::u16string> split(const std::u16string &line)
{
    int count = -1;
    LPWSTR *words = CommandLineToArgvW(line.c_str(), &count);
    EXPECT_NE(words, nullptr);
    std::vector<std::u16string> out;
    for (int i = 0; words != nullptr && i < count; ++i)
        out.emplace_back(words[i]);
    if (words != nullptr) {
        EXPECT_EQ(words[count], nullptr);
        LocalFree(words);
    }
    return out;
}

using words = std::vector<std::u16string>;

TEST(CommandLine, SplittingRules)
{
    struct row { std::u16string line; words expected; };
    const row rows[] = {
        {u"p a  b\tc ", {u"p", u"a", u"b", u"c"}},
        {u"\"C:\\a b\\p.exe\" x", {u"C:\\a b\\p.exe", u"x"}},
        {u"C:\\dir\\p\\\" x", {u"C:\\dir\\p\\\"", u"x"}},     // no escapes in the program name
        {u"\"p\"x y", {u"p", u"x", u"y"}},                     // the name ends at its closing quote
        {u" p", {u"", u"p"}},
        {u"p \"a b\" \"\"", {u"p", u"a b", u""}},
        {u"p a\\\\b \\\\\\\\\"c d\"", {u"p", u"a\\\\b", u"\\\\c d"}},  // 2n backslashes before a quote: n
        {u"p a\\\"b \\\\\\\"c", {u"p", u"a\"b", u"\\\"c"}},           // 2n+1: n and a literal quote
        {u"p \"a\"\"b c\"", {u"p", u"a\"b", u"c"}},            // "" inside quotes: a quote, and out
        {u"p \"\"\"a", {u"p", u"\"a"}},
        {u"p \"a b", {u"p", u"a b"}},                          // an open quote runs to the end
        {u"p \uFF02a -v b\uFF02", {u"p", u"\uFF02a", u"-v", u"b\uFF02"}},  // only U+0022 quotes
    };
    for (const row &r : rows)
        EXPECT_EQ(split(r.line), r.expected) << std::string(r.line.begin(), r.line.end());

    // An empty line names the program itself.
    words own = split(u"");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].rfind(u"C:\\", 0), 0u);
    SetLastError(0);
    EXPECT_EQ(CommandLineToArgvW(W16("p"), nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
