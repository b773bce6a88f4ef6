/*
 * Checks the text that the program shows to its user: how file names are escaped, how the program
 * name is cut out of a path, and how a warning line is put together. Names are printed to a
 * temporary stream and read back, while warnings are captured from stderr. The locale and the
 * program name belong to the whole process, so the tests that depend on them set them first.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "diagnostics.h"

namespace {

std::string printed(const char *text)
{
    FILE *stream = std::tmpfile();
    print_safe_name(text, stream);
    // The position after printing is the length of the output, so it has to be taken before the
    // rewind.
    std::string out(static_cast<size_t>(std::ftell(stream)), '\0');
    std::rewind(stream);
    size_t n = std::fread(out.data(), 1, out.size(), stream);
    std::fclose(stream);
    out.resize(n);
    return out;
}

// Sets a locale for one test and restores "C" afterwards.
struct locale_scope {
    // setlocale returns null and changes nothing when the system lacks the locale, so a test can
    // stop on ok.
    explicit locale_scope(const char *name) { ok = std::setlocale(LC_ALL, name) != nullptr; }
    ~locale_scope() { std::setlocale(LC_ALL, "C"); }
    bool ok;
};

struct escape_row {
    std::string name;
    std::string utf8_locale;
    std::string c_locale;
};

TEST(SafeNames, EscapesUnderUtf8AndC)
{
    // Only the accented name differs between the columns: its two bytes are one printable
    // character in UTF-8 but two unprintable bytes in "C". The literal "\xff" "abc" is split
    // because a, b and c are hex digits and would extend the escape.
    const escape_row rows[] = {
        {"plain/name.txt", "plain/name.txt", "plain/name.txt"},
        {"a\tb", "a\\tb", "a\\tb"},
        {"\x01", "\\001", "\\001"},
        {"a\\b", "a\\\\b", "a\\\\b"},
        {"\x1b[31mred", "\\033[31mred", "\\033[31mred"},
        {"\a\b\n\v\f\r\x7f", "\\a\\b\\n\\v\\f\\r\\177", "\\a\\b\\n\\v\\f\\r\\177"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\\303\\251"},
        // After a byte that is no character, the rest goes byte by byte.
        {"\xff" "abc", "\\377abc", "\\377abc"},
        {"x\xff\xc3\xa9\tz", "x\\377\\303\\251\\tz", "x\\377\\303\\251\\tz"},
        // A non-printable character (U+0085, a C1 control) is escaped whole.
        {"\xc2\x85", "\\302\\205", "\\302\\205"},
    };
    {
        locale_scope utf8("C.UTF-8");
        ASSERT_TRUE(utf8.ok);
        for (const auto &r : rows)
            EXPECT_EQ(printed(r.name.c_str()), r.utf8_locale) << r.name;
    }
    {
        locale_scope c("C");
        for (const auto &r : rows)
            EXPECT_EQ(printed(r.name.c_str()), r.c_locale) << r.name;
    }
}

TEST(SafeNames, LongNamesAndMissingText)
{
    std::string name(1000, 'a');
    // The control byte sits between two long runs: 500 letters, four characters of escape, then
    // 499 letters make 1003.
    name[500] = '\x01';
    std::string expected = name.substr(0, 500) + "\\001" + name.substr(501);
    EXPECT_EQ(printed(name.c_str()), expected);
    EXPECT_EQ(printed(nullptr), "");
}

TEST(Diagnostics, ProgramNameFromTheFirstWord)
{
    // Either slash ends a directory part, and a null word selects the fallback name.
    const std::pair<const char *, const char *> rows[] = {
        {"C:\\tools\\x.exe", "x.exe"}, {"/usr/bin/fennox", "fennox"}, {"a/b\\c", "c"},
        {"a\\b/c", "c"},               {"plain", "plain"},           {nullptr, "fennox"},
    };
    for (const auto &[word, name] : rows) {
        set_program_name(word, "fennox");
        EXPECT_STREQ(program_name(), name);
    }
    set_program_name(nullptr, "fennox");
}

TEST(Diagnostics, WarningsWithAndWithoutErrorText)
{
    set_program_name("fennox", "fennox");
    testing::internal::CaptureStderr();
    // Only a positive number adds a colon and the system's error text; 0 and -1 add nothing.
    warn_message(0, "plain %d%% of %s", 5, "it");
    warn_message(ENOENT, "could not chdir to '%s'", "d\x1b]0;x\a");
    warn_message(-1, "Truncated gzip input");
    // The casts matter because variadic arguments are not converted to fit: a bare 9 would go as
    // an int where %zu reads a size_t.
    warn_message(0, "missing '%s' %c %u %lld %zu %x", static_cast<const char *>(nullptr), 'q', 7u, -3ll,
                 static_cast<size_t>(9), 255u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "fennox: plain 5% of it\n"
                   "fennox: could not chdir to 'd\\033]0;x\\a': " + std::string(std::strerror(ENOENT)) + "\n"
                   "fennox: Truncated gzip input\n"
                   "fennox: missing '' q 7 -3 9 ff\n");
}

}  // namespace
