// One word of a Windows command line, quoted for the splitting rules of the
// C runtime and CommandLineToArgvW, which both give it back.
#ifndef TESSAROLIN_PLATFORM_QUOTED_ARGUMENT_H
#define TESSAROLIN_PLATFORM_QUOTED_ARGUMENT_H

#include <cstddef>
#include <string>

// Appends `word` to `line`, in quotes when it is empty or has a blank or a
// quote; backslashes are doubled only where they precede a quote.
inline void append_quoted_argument(std::string &line, const std::string &word)
{
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += word;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

#endif
