// Splitting a Windows command line into its words by either of the two rules
// programs meet there: CommandLineToArgvW's and the C runtime's (what a
// child's main receives). They differ only in the program name and in a
// doubled quote inside quotes.
#ifndef TESSAROLIN_WINEMU_ARGUMENT_SPLIT_H
#define TESSAROLIN_WINEMU_ARGUMENT_SPLIT_H

#include <cstddef>
#include <string>
#include <vector>

namespace winemu {

enum class split_rules {
    // The program name runs to the first blank, or between quotes; a doubled
    // quote inside quotes is a quote and ends the quoted part.
    shell,
    // Quotes in the program name group and go; a doubled quote inside quotes
    // is a quote and the quoted part goes on.
    runtime,
};

// After the program name: blanks separate words, quotes group, 2n
// backslashes before a quote are n and the quote groups, 2n+1 are n and a
// literal quote, other backslashes are literal. The program name takes no
// escapes.
template <typename Char>
std::vector<std::basic_string<Char>> split_arguments(const Char *p, split_rules rules)
{
    constexpr Char quote = '"';
    constexpr Char backslash = '\\';
    auto is_blank = [](Char c) { return c == Char(' ') || c == Char('\t'); };
    std::vector<std::basic_string<Char>> words;
    std::basic_string<Char> word;
    bool quoted = false;
    if (rules == split_rules::shell && *p == quote) {
        for (++p; *p != 0 && *p != quote; ++p)
            word += *p;
        if (*p == quote)
            ++p;
    } else {
        for (; *p != 0 && (quoted || !is_blank(*p)); ++p) {
            if (rules == split_rules::runtime && *p == quote)
                quoted = !quoted;
            else
                word += *p;
        }
    }
    words.push_back(word);
    for (;;) {
        while (is_blank(*p))
            ++p;
        if (*p == 0)
            return words;
        word.clear();
        quoted = false;
        while (*p != 0 && (quoted || !is_blank(*p))) {
            if (*p == backslash) {
                size_t count = 0;
                while (p[count] == backslash)
                    ++count;
                p += count;
                if (*p != quote) {
                    word.append(count, backslash);
                    continue;
                }
                word.append(count / 2, backslash);
                if (count % 2 == 1) {
                    word += quote;
                    ++p;
                    continue;
                }
            }
            if (*p == quote) {
                if (quoted && p[1] == quote) {
                    word += quote;
                    p += 2;
                    quoted = rules == split_rules::runtime;
                } else {
                    quoted = !quoted;
                    ++p;
                }
                continue;
            }
            word += *p++;
        }
        words.push_back(word);
    }
}

}  // namespace winemu

#endif
