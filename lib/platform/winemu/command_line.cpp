/*
 * Rebuilds a Windows command line from the process's own arguments and splits such lines into
 * argument arrays. Linux hands the arguments over as NUL-separated words, so they are joined with
 * quoting that the splitter undoes, and the line is built once and kept. The splitter's answer is
 * a single malloc block, which is why LocalFree is a plain free.
 */
#include "winemu/command_line.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "winemu/argument_split.h"
#include "winemu/internal.h"
#include "winemu/lasterror.h"
#include "quoted_argument.h"

namespace {

std::u16string own_command_line()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string line;
    size_t start = 0;
    for (size_t word = 0; start < all.size(); ++word) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        // Two NULs in a row are an empty argument; the quoting turns it into "" so that it still
        // counts as a word.
        std::string text = all.substr(start, end - start);
        if (word == 0) {
            // The program name takes no escapes: only quotes around it.
            std::erase(text, '"');
            line += '"' + text + '"';
        } else {
            line += ' ';
            append_quoted_argument(line, text);
        }
        start = end + 1;
    }
    return winemu::wide_from_utf8(line.data(), line.size());
}

std::u16string own_program_path()
{
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    // readlink writes no terminator, so the string is built from the length it returns.
    return winemu::windows_from_posix(n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("/"));
}

}  // namespace

LPWSTR GetCommandLineW(void)
{
    // Later calls return this same buffer. The static owns it, so callers must not free it, and
    // whatever they write into it stays.
    static std::u16string line = own_command_line();
    return line.data();
}

LPWSTR *CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs)
{
    if (pNumArgs == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        std::vector<std::u16string> words;
        if (lpCmdLine == nullptr || *lpCmdLine == 0)
            words.push_back(own_program_path());
        else
            words = winemu::split_arguments(lpCmdLine, winemu::split_rules::shell);
        // The pointers, then each word with its terminator, in one block.
        size_t size = (words.size() + 1) * sizeof(LPWSTR);
        // For the words "a" and "bc" with 8-byte pointers this gives 3 * 8 bytes of pointers and
        // (2 + 3) * 2 of text, 34 in all.
        for (const std::u16string &w : words)
            size += (w.size() + 1) * sizeof(WCHAR);
        auto *block = static_cast<LPWSTR *>(std::malloc(size));
        if (block == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        // The text starts behind the null entry that ends the pointers; with the pointers first,
        // they get malloc's alignment.
        auto *text = reinterpret_cast<WCHAR *>(block + words.size() + 1);
        for (size_t i = 0; i < words.size(); ++i) {
            block[i] = text;
            std::memcpy(text, words[i].c_str(), (words[i].size() + 1) * sizeof(WCHAR));
            text += words[i].size() + 1;
        }
        block[words.size()] = nullptr;
        *pNumArgs = static_cast<int>(words.size());
        return block;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HLOCAL LocalFree(HLOCAL hMem)
{
    std::free(hMem);
    return nullptr;
}
