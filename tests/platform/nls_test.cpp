/*
 * Pins down how the two conversion calls, MultiByteToWideChar and WideCharToMultiByte, treat
 * flags, sizes, invalid input and characters a code page lacks. Most checks are table rows that
 * name a code page, flags and the expected outcome, so a new rule is usually a new row. The last
 * error is thread state that outlives a call, so it is cleared before the calls whose error is
 * checked. The code page hook also changes state beyond one call and has to be put back by the
 * test that sets it.
 */
#include "winemu/nls.h"

#include <gtest/gtest.h>

#include <string>

#include "win.h"

namespace {

// Result of one conversion: `count` is the raw return value, and `text` is empty when that is 0.
struct decoded {
    int count;
    DWORD error;
    std::u16string text;
};

// Converts with an explicit length, so no terminator is counted. The output holds 64 units, and a
// longer result would fail. Empty `bytes` would pass length 0, which the call refuses with
// ERROR_INVALID_PARAMETER.
decoded decode(UINT cp, DWORD flags, const std::string &bytes)
{
    wchar16 out[64];
    SetLastError(0);
    int n = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), out, 64);
    return {n, GetLastError(), std::u16string(out, static_cast<size_t>(n > 0 ? n : 0))};
}

// Windows refuses every flag but MB_ERR_INVALID_CHARS for UTF-8 and GB18030.
TEST(Nls, FlagRules)
{
    struct row { UINT cp; DWORD flags; bool accepted; };
    // MB_PRECOMPOSED and MB_COMPOSITE are each other's opposite, so code page 437 refuses the two
    // together, though it takes the first along with MB_ERR_INVALID_CHARS.
    const row rows[] = {
        {CP_UTF8, MB_PRECOMPOSED, false},
        {54936, MB_PRECOMPOSED, false},
        {CP_UTF8, MB_ERR_INVALID_CHARS, true},
        {54936, MB_ERR_INVALID_CHARS, true},
        {437, MB_PRECOMPOSED | MB_ERR_INVALID_CHARS, true},
        {437, MB_PRECOMPOSED | MB_COMPOSITE, false},
        {437, 0x100, false},
    };
    for (const row &r : rows) {
        decoded d = decode(r.cp, r.flags, "abc");
        if (r.accepted) {
            EXPECT_EQ(d.text, u"abc") << r.cp << " " << r.flags;
        } else {
            EXPECT_EQ(d.count, 0) << r.cp << " " << r.flags;
            EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_INVALID_FLAGS)) << r.cp << " " << r.flags;
        }
    }
    BOOL used = FALSE;
    char out[8];
    SetLastError(0);
    // UTF-8 can encode every character, so asking whether a default was used is an invalid
    // parameter, even with flags 0.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, W16("a"), 1, out, 8, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Nls, SizesTerminatorsAndStrictness)
{
    // -1 counts the terminator; a zero-sized output asks for the size.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
    wchar16 small[2];
    SetLastError(0);
    // The text needs 3 units, for h, U+00E9 and the terminator, and the buffer has 2.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, small, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    SetLastError(0);
    // Length 0 is an error and not an empty conversion; only the output size may be 0.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "x", 0, small, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Overlong forms and surrogates are invalid, never the characters they spell.
    for (const char *bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
        decoded d = decode(CP_UTF8, MB_ERR_INVALID_CHARS, bad);
        EXPECT_EQ(d.count, 0);
        EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
        // The lenient conversion may substitute, but a slash appearing here would add a separator
        // to a decoded path.
        EXPECT_EQ(decode(CP_UTF8, 0, bad).text.find(u'/'), std::u16string::npos);
    }
    // Byte 0x81 has no character in code page 1252: strict decoding fails, lenient decoding gives
    // U+FFFD.
    decoded undefined = decode(1252, MB_ERR_INVALID_CHARS, "a\x81");
    EXPECT_EQ(undefined.error, static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(decode(1252, 0, "a\x81").text, u"a\uFFFD");

    // A lone surrogate: U+FFFD in UTF-8, a failure when asked to be strict.
    const wchar16 lone[] = {u'a', 0xDC00};
    char out[16];
    // One byte for 'a' and three for U+FFFD make 4.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 2, out, 16, nullptr, nullptr), 4);
    EXPECT_EQ(std::string(out, 4), "a\xEF\xBF\xBD");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, out, 16, nullptr, nullptr), 0);
}

// Without WC_NO_BEST_FIT_CHARS Windows gives a lacking character its
// look-alike and reports no default character; with it, the default.
TEST(Nls, DefaultCharacterAndBestFit)
{
    constexpr DWORD exact = WC_NO_BEST_FIT_CHARS;
    struct row { UINT cp; DWORD flags; std::u16string text; std::string bytes; bool used; };
    // Each row gives the exact bytes and whether a default character was reported. A look-alike
    // counts as no default: U+00A5 in 932 becomes a backslash with `used` false, while the exact
    // flag turns it into '?' with `used` true.
    const row rows[] = {
        {437, exact, u"caf\u00E9", "caf\x82", false},
        {437, exact, u"\u4E2D", "?", true},
        {437, 0, u"\u4E2D", "?", true},                  // no look-alike at all
        {932, exact, u"\u00A5", "?", true},              // never the backslash byte
        {932, 0, u"\u00A5", "\\", false},
        {932, exact, u"\uFF3C", "\x81\x5F", false},      // the fullwidth backslash is there
        {932, 0, u"\uFF0E", "\x81\x44", false},          // and the fullwidth full stop
        {1252, 0, u"\uFF0E\uFF0E\uFF0Fx", "../x", false}, // fullwidth forms become ASCII
        {1252, exact, u"\uFF0E\uFF0E\uFF0Fx", "???x", true},
        {1252, 0, u"\uFF02", "\"", false},
        {1252, exact, u"\u0100", "?", true},
        {1252, exact, u"\U0001F600", "?", true},         // a pair is one character
        {54936, 0, u"\U0001F600", "\x94\x39\xFC\x36", false},
    };
    for (const row &r : rows) {
        char out[16];
        BOOL used = FALSE;
        int n = WideCharToMultiByte(r.cp, r.flags, r.text.data(), static_cast<int>(r.text.size()), out, 16, nullptr,
                                    &used);
        // A failed call returns 0 and compares as an empty string, so it shows up as a mismatch
        // and not as a bad length.
        EXPECT_EQ(std::string(out, static_cast<size_t>(n > 0 ? n : 0)), r.bytes) << r.cp << " " << r.flags;
        EXPECT_EQ(used != FALSE, r.used) << r.cp << " " << r.flags;
    }
    char out[4];
    BOOL used = FALSE;
    // The caller's own default character takes the place of '?'.
    EXPECT_EQ(WideCharToMultiByte(437, exact, W16("\u4E2D"), 1, out, 4, "#", &used), 1);
    EXPECT_EQ(out[0], '#');
}

// The flags each code page takes for WideCharToMultiByte, as Windows checks them.
TEST(Nls, WideFlagRules)
{
    struct row { UINT cp; DWORD flags; bool accepted; };
    // The refused rows for 50220, 57004 and 65000 show that WC_NO_BEST_FIT_CHARS cannot be passed
    // blindly to every code page.
    const row rows[] = {
        {1252, WC_NO_BEST_FIT_CHARS, true},
        {1252, WC_COMPOSITECHECK | WC_DEFAULTCHAR, true},
        {1252, WC_ERR_INVALID_CHARS, false},  // for UTF-8 and GB18030 only
        {1252, 0x1000, false},
        {CP_UTF8, WC_ERR_INVALID_CHARS, true},
        {CP_UTF8, WC_NO_BEST_FIT_CHARS, false},
        {54936, WC_ERR_INVALID_CHARS, true},
        {54936, WC_NO_BEST_FIT_CHARS, false},
        {50220, 0, true},
        {50220, WC_NO_BEST_FIT_CHARS, false},
        {57004, WC_NO_BEST_FIT_CHARS, false},
        {65000, WC_NO_BEST_FIT_CHARS, false},
    };
    for (const row &r : rows) {
        char out[16];
        SetLastError(0);
        int n = WideCharToMultiByte(r.cp, r.flags, W16("ab"), 2, out, 16, nullptr, nullptr);
        if (r.accepted) {
            EXPECT_EQ(std::string(out, static_cast<size_t>(n > 0 ? n : 0)), "ab") << r.cp << " " << r.flags;
        } else {
            EXPECT_EQ(n, 0) << r.cp << " " << r.flags;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS)) << r.cp << " " << r.flags;
        }
    }
    // The flags a caller passes to narrow without look-alikes are ones the
    // code page takes.
    for (UINT cp : {1252u, 932u, 54936u, 50220u, static_cast<UINT>(CP_UTF8)}) {
        char out[16];
        EXPECT_GT(WideCharToMultiByte(cp, no_best_fit_flags(cp), W16("ab"), 2, out, 16, nullptr, nullptr), 0) << cp;
    }
}

TEST(Nls, CodePagesAndTestHook)
{
    EXPECT_TRUE(IsValidCodePage(CP_UTF8));
    EXPECT_TRUE(IsValidCodePage(437));
    EXPECT_TRUE(IsValidCodePage(54936));
    // 1200 and 1201 are the two byte orders of UTF-16, which these byte conversions do not offer
    // as code pages.
    EXPECT_FALSE(IsValidCodePage(1200));
    EXPECT_FALSE(IsValidCodePage(1201));
    EXPECT_FALSE(IsValidCodePage(99999));
    EXPECT_EQ(GetACP(), 65001u);
    EXPECT_EQ(GetOEMCP(), 65001u);
    // The two values are set apart from each other so that a mix-up shows: U+00E9 is byte 0x82 in
    // 437 but 0xE9 in 1252.
    nls_set_test_codepages(1252, 437);
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(GetOEMCP(), 437u);
    EXPECT_EQ(decode(CP_OEMCP, 0, "\x82").text, u"\u00E9");
    EXPECT_EQ(decode(CP_ACP, 0, "\xE9").text, u"\u00E9");
    // Zeros bring back the UTF-8 defaults; without this, later tests in the process would run with
    // 1252 and 437.
    nls_set_test_codepages(0, 0);
    EXPECT_EQ(GetACP(), 65001u);
}

}  // namespace
