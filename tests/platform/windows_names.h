// Test helpers: the Windows forms of scratch paths, and wide text shown as
// ASCII in messages.
#ifndef TESTS_PLATFORM_WINDOWS_NAMES_H
#define TESTS_PLATFORM_WINDOWS_NAMES_H

#include <filesystem>
#include <string>

// 'C:' + the POSIX path with '\' separators (bytes taken one unit each).
inline std::u16string windows_name(const std::filesystem::path &p)
{
    std::u16string out = u"C:";
    for (char c : p.string())
        out += c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

inline std::string windows_name_narrow(const std::filesystem::path &p)
{
    std::string out = "C:" + p.string();
    for (char &c : out)
        if (c == '/')
            c = '\\';
    return out;
}

inline std::u16string long_name(const std::filesystem::path &p)
{
    return u"\\\\?\\" + windows_name(p);
}

// Wide text with every unit above 0x7F shown as '?'.
inline std::string ascii(std::u16string_view s)
{
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

#endif
