/*
 * Checks character-set conversion: the mapping of names and locales to code pages, the conversion
 * objects a handle hands out, and the bytes and verdict each conversion gives. A test builds a
 * handle with a chosen ANSI and OEM page, asks it for a conversion from or to a charset, and runs
 * text through it. Hand-written tables cover the edge cases, while the oracle tests let a Python
 * script print inputs with expected outputs and compare them one by one. A result of 0 means a
 * lossless conversion, and -1 means that something was replaced.
 */
#include "core/charset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/handle.h"
#include "support/harness.h"
#include "win.h"

namespace {

using testing_support::run_program;

// A handle whose locale code pages are already known, as if read from a
// Windows locale with that ANSI/OEM pair.
struct locale_handle : archive_handle {
    locale_handle(uint32_t ansi, uint32_t oem)
    {
        magic = AR_MAGIC_READ;
        locale_charset_name = static_cast<char *>(std::calloc(1, 1));
        ansi_codepage = ansi;
        oem_codepage = oem;
    }
    // The tests free no conversion object themselves, so a conversion must not be used after the
    // handle it came from has gone out of scope.
    ~locale_handle()
    {
        archive_handle_free_common(this);
        archive_string_free(&error_string);
    }
    std::string message() const { return error != nullptr ? error : "(none)"; }
};

struct converted {
    std::string bytes;
    int result;
};

// Copies by length, so zero bytes inside UTF-16 output survive, and turns a missing buffer into an
// empty string.
converted convert(charset_conversion *sc, const std::string &input)
{
    archive_string out;
    int result = archive_string_copy_converted(&out, input.data(), input.size(), sc);
    converted c{std::string(out.s != nullptr ? out.s : "", out.length), result};
    archive_string_free(&out);
    return c;
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Takes two digits at a time; an odd digit at the end is ignored, and std::stoi throws on a pair
// that does not start with a hex digit.
std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

struct oracle_case {
    std::string label;  // what the input holds before its first ':', if anything
    std::string input;
    std::string expected;
    bool replaced;
};

// Runs a Python script that prints "input-hex expected-hex replaced" lines.
std::vector<oracle_case> python_cases(const std::string &script)
{
    auto python = run_program({"python3", "-c", script});
    EXPECT_EQ(python.status, 0) << python.err;
    std::vector<oracle_case> cases;
    std::istringstream lines(python.out);
    std::string in, out;
    int replaced;
    // Stops at the first line that does not have three fields, so a malformed line also drops the
    // ones after it.
    while (lines >> in >> out >> replaced) {
        std::string input = unhex(in), label;
        size_t colon = input.find(':');
        // The first colon ends the label even when the data holds another, since the label comes
        // first. The longest labels, such as "cp1252" and "fromle", put it at index 6; a colon at
        // index 8 or later is taken as data.
        if (colon != std::string::npos && colon < 8) {
            label = input.substr(0, colon);
            input = input.substr(colon + 1);
        }
        // The script prints "-" for an empty output, because the stream extraction would skip an
        // empty field and read the next one in its place.
        cases.push_back({label, input, out == "-" ? "" : unhex(out), replaced != 0});
    }
    // Without any cases the comparison would pass while checking nothing.
    EXPECT_FALSE(cases.empty());
    return cases;
}

// Converts every case with `run` and expects Python's bytes and verdict;
// `accept` may allow a case that differs. Reports the first mismatches.
void expect_oracle(const std::vector<oracle_case> &cases, const std::function<converted(const oracle_case &)> &run,
                   const std::function<bool(const oracle_case &, const converted &)> &accept = nullptr)
{
    int failures = 0;
    for (const oracle_case &k : cases) {
        converted c = run(k);
        // Both the bytes and the verdict have to agree; the accept callback is asked only when one
        // of them does not.
        bool ok = c.bytes == k.expected && c.result == (k.replaced ? -1 : 0);
        if (!ok && accept)
            ok = accept(k, c);
        // Prints at most 19 mismatches but counts them all, so a broken table does not flood the
        // log.
        if (!ok && ++failures < 20)
            ADD_FAILURE() << k.label << " " << hex(k.input) << ": got " << hex(c.bytes) << " (" << c.result
                          << "), want " << hex(k.expected) << (k.replaced ? " replaced" : "");
    }
    EXPECT_EQ(failures, 0);
}

TEST(CharsetNames, CanonicalNamesAndCodePages)
{
    // The two pages differ so that the rows for CP_ACP and cp_oemcp show which one was used.
    locale_handle h(1252, 437);
    struct row { const char *name; const char *canonical; uint32_t code_page; };
    // Only the UTF names and cp932 are respelled in this table; the others come back letter for
    // letter. A number must fill the whole rest of the name, so "CP12x" has no code page, and
    // neither has a known name with more text behind it.
    const row rows[] = {
        {"utf8", "UTF-8", 65001},
        {"Utf-8", "UTF-8", 65001},
        {"UTF8", "UTF-8", 65001},
        {"utf16be", "UTF-16BE", 1201},
        {"UTF-16le", "UTF-16LE", 1200},
        {"cp932", "CP932", 932},
        {"cp437", "cp437", 437},
        {"ibm850", "ibm850", 850},
        {"windows-1252", "windows-1252", 1252},
        {"Windows-874", "Windows-874", 874},
        {"windows-1200", "windows-1200", CHARSET_NO_CODEPAGE},
        {"CP1025", "CP1025", 21025},  // a table row, not the number
        {"ascii", "ascii", 1252},
        {"X-MAC-UKRAINIAN", "X-MAC-UKRAINIAN", 10017},
        {"Shift_JIS", "Shift_JIS", 932},
        {"CP_ACP", "CP_ACP", 1252},
        {"cp_oemcp", "cp_oemcp", 437},
        {"CP12x", "CP12x", CHARSET_NO_CODEPAGE},
        {"CP", "CP", CHARSET_NO_CODEPAGE},
        {"KOI8-R", "KOI8-R", 20866},
        {"ISO-8859-15-and-more", "ISO-8859-15-and-more", CHARSET_NO_CODEPAGE},
        {"bogus", "bogus", CHARSET_NO_CODEPAGE},
    };
    for (const row &r : rows) {
        // The canonical name is a separate allocation that the caller frees.
        char *canonical = charset_canonical_name(r.name);
        EXPECT_STREQ(canonical, r.canonical) << r.name;
        EXPECT_EQ(charset_codepage(&h, canonical), r.code_page) << r.name;
        std::free(canonical);
    }
}

TEST(CharsetNames, LocaleCodePages)
{
    // These stand in for the system's own pages. In the rows below, 1250 or 852 therefore marks a
    // fallback rather than something read from the locale name.
    nls_set_test_codepages(1250, 852);
    struct row { const char *locale; uint32_t ansi; uint32_t oem; };
    // The two pages are found separately: "German_Germany.utf8" takes UTF-8 from its suffix and
    // 850 from its language. "C" gives 0 for both and does not fall back to the system.
    const row rows[] = {
        {"C", 0, 0},
        {"English_United States.1252", 1252, 437},
        {"Japanese_Japan.932", 932, 932},
        {"Chinese (Simplified)_China.936", 936, 936},
        {"Norwegian (Bokm\xE5l)_Norway.1252", 1252, 850},
        {"Turkish_Turkey.1254", 1254, 857},
        {"German_Germany.utf8", 65001, 850},
        {"C.UTF-8", 65001, 852},  // no row for "C": the system's OEM page
        {"en_US.UTF-8", 65001, 852},
        {"x.UTF8", 1250, 852},    // only the two spellings name UTF-8
        {"x.0", 1250, 852},
        {"German_Germany", 1250, 852},  // no '.': the system's pages
    };
    for (const row &r : rows) {
        EXPECT_EQ(charset_locale_ansi_codepage(r.locale), r.ansi) << r.locale;
        EXPECT_EQ(charset_locale_oem_codepage(r.locale), r.oem) << r.locale;
    }
    // The call takes no handle, so the setting would outlast this test; it is put back to 0.
    nls_set_test_codepages(0, 0);
}

TEST(CharsetObjects, CachedPerHandleAndDefaults)
{
    // When the ANSI and OEM pages are equal there is nothing to convert by default, and a null
    // object says so. The same holds for the pair 0 and 0 below.
    locale_handle same(65001, 65001);
    EXPECT_EQ(charset_conversion_default_read(&same), nullptr);
    EXPECT_EQ(charset_conversion_default_write(&same), nullptr);
    locale_handle c_locale(0, 0);
    EXPECT_EQ(charset_conversion_default_read(&c_locale), nullptr);

    locale_handle h(65001, 437);
    charset_conversion *read = charset_conversion_default_read(&h);
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(charset_conversion_name(read), "CP437");
    // Comparing the pointers shows the cache at work: asking for the charset by name returns the
    // object that the default call made.
    EXPECT_EQ(charset_conversion_from(&h, "CP437", 0), read);
    charset_conversion *write = charset_conversion_default_write(&h);
    ASSERT_NE(write, nullptr);
    EXPECT_NE(write, read);
    // The write direction is an object of its own, which goes to the OEM page instead of coming
    // from it.
    EXPECT_EQ(write->to_cp, 437u);
    EXPECT_STREQ(charset_conversion_name(nullptr), "current locale");
    // Both spellings lead to the same canonical name and so to one object, although the
    // best-effort flags differ.
    EXPECT_EQ(charset_conversion_from(&h, "utf8", 0), charset_conversion_from(&h, "UTF-8", 1));

    // Without best effort an unknown charset gives null and leaves the reason and the error number
    // on the handle.
    EXPECT_EQ(charset_conversion_from(&h, "NO-SUCH-SET", 0), nullptr);
    EXPECT_EQ(h.message(), "A character-set conversion not fully supported on this platform");
    EXPECT_EQ(archive_errno(&h), AR_ERRNO_MISC);
    // Best effort still gets an object: a lossy copy.
    EXPECT_NE(charset_conversion_from(&h, "NO-SUCH-SET", 1), nullptr);
}

TEST(CharsetSteps, EdgeCases)
{
    {
        locale_handle h(65001, 65001);
        archive_string out;
        charset_conversion *be = charset_conversion_to(&h, "UTF-16BE", 0);
        ASSERT_NE(be, nullptr);
        EXPECT_EQ(archive_string_copy_converted(&out, "A", 1, be), 0);
        ASSERT_EQ(out.length, 2u);
        // UTF-16 output ends in two zero bytes that the length does not count, so four bytes are
        // read although the length is 2.
        EXPECT_EQ(std::string(out.s, 4), std::string("\0A\0\0", 4));
        // Empty input still leaves two terminating zero bytes.
        EXPECT_EQ(archive_string_copy_converted(&out, "", 0, be), 0);
        EXPECT_EQ(out.length, 0u);
        EXPECT_EQ(std::string(out.s, 2), std::string("\0\0", 2));
        archive_string_free(&out);

        // Lossy copy into a UTF-8 locale.
        converted c = convert(charset_conversion_from(&h, "NO-SUCH-SET", 1), "A\xE9" "B");
        // The lone byte E9 is not valid UTF-8, so it becomes U+FFFD, three bytes in this locale.
        // The literal is split because "B" is a hex digit and would be read as part of the escape
        // before it.
        EXPECT_EQ(c.bytes, "A\xEF\xBF\xBD" "B");
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(errno, EILSEQ);
    }
    {
        locale_handle h(1252, 850);
        converted c = convert(charset_conversion_from(&h, "NO-SUCH-SET", 1), "A\xE9" "B");
        // Code page 1252 has no U+FFFD, so the replacement is a question mark.
        EXPECT_EQ(c.bytes, "A?B");
        EXPECT_EQ(c.result, -1);
        // Decomposed UTF-8 is composed before it meets the code page.
        c = convert(charset_conversion_from(&h, "UTF-8", 0), "e\xCC\x81");
        // The letter e and U+0301 join into U+00E9, which is the single byte E9 in code page 1252.
        // Taken separately, the accent would have no byte there.
        EXPECT_EQ(c.bytes, "\xE9");
        EXPECT_EQ(c.result, 0);
        // A character the code page lacks never becomes a look-alike: the
        // fullwidth full stops are no "..".
        c = convert(charset_conversion_from(&h, "UTF-8", 0), "\xEF\xBC\x8E\xEF\xBC\x8E/x");
        // The expected text is two question marks and "/x". The literal is split because two
        // question marks followed by a slash form a trigraph, which older language modes read as a
        // backslash.
        EXPECT_EQ(c.bytes, "?" "?/x");
        EXPECT_EQ(c.result, -1);
        // The input stops at its first zero byte.
        c = convert(charset_conversion_from(&h, "CP850", 0), std::string("\x82x\0y", 4));
        // Byte 82 is U+00E9 in code page 850, and the "y" behind the zero byte is not reached
        // although the length covers it.
        EXPECT_EQ(c.bytes, "\xE9x");
    }
}

// Code pages that refuse MB_PRECOMPOSED still convert: from a UTF-8 locale
// to a DOS code page, and from GB18030 both ways.
TEST(CharsetSteps, CodePagesWithoutPrecomposedFlag)
{
    locale_handle utf8(65001, 65001);
    converted c = convert(charset_conversion_to(&utf8, "CP437", 0), "caf\xC3\xA9");
    EXPECT_EQ(c.bytes, "caf\x82");
    EXPECT_EQ(c.result, 0);
    c = convert(charset_conversion_from(&utf8, "GB18030", 0), "\xD6\xD0");
    EXPECT_EQ(c.bytes, "\xE4\xB8\xAD");
    EXPECT_EQ(c.result, 0);

    // With GB18030 as the locale's own page, conversions to another charset have to read it, the
    // reverse of the case above.
    locale_handle gb(54936, 936);
    c = convert(charset_conversion_to(&gb, "UTF-16LE", 0), "\xD6\xD0");
    // U+4E2D with its low byte first.
    EXPECT_EQ(c.bytes, "\x2D\x4E");
    EXPECT_EQ(c.result, 0);
    archive_wstring wide;
    charset_conversion *to437 = charset_conversion_to(&gb, "CP437", 0);
    ASSERT_NE(to437, nullptr);
    // The object goes from the locale to CP437, and the wide append decodes with the page on its
    // source side, GB18030 here. CP437 plays no part, so the character arrives intact although
    // CP437 lacks it.
    EXPECT_EQ(wide_append_from_codepage(&wide, "\xD6\xD0", 2, to437), 0);
    EXPECT_EQ(std::u16string(wide.s, wide.length), u"\u4E2D");
    archive_string_free(&wide);
}

// Every ill-formed UTF-8 sequence becomes U+FFFD in every step that reads
// UTF-8 (one per maximal ill-formed part, as Python's 'replace' does); none
// of them may turn into the character it spells.
TEST(CharsetSteps, MalformedUtf8IsReplacedEverywhere)
{
    const std::string r = "\xEF\xBF\xBD";
    struct row { std::string input; std::string expected; };
    // Worked example: after F0 the byte 80 is not allowed, so F0 alone is one ill-formed part and
    // each of the three following bytes is another, four in all. In E2 82 both bytes begin a valid
    // sequence that then breaks off, so they count as one part.
    const row rows[] = {
        {"A\xFF" "B", "A" + r + "B"},
        {"\xC0\xAF", r + r},                         // overlong '/'
        {"\xE0\x80\xAF", r + r + r},                 // overlong '/'
        {"\xF0\x80\x80\xAF", r + r + r + r},         // overlong '/'
        {"\xC1\xBF", r + r},
        {"\xE0\x80\xAE\xE0\x80\xAE", r + r + r + r + r + r},  // overlong ".."
        {"\xED\xA0\x80", r + r + r},                 // lone high surrogate
        {"\xED\xBF\xBF", r + r + r},                 // lone low surrogate
        {"\xED\xA0\x80" "x", r + r + r + "x"},
        {"\xF4\x90\x80\x80", r + r + r + r},         // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", r + r + r + r + r},
        {"\xE2\x82", r},                             // truncated
        {"\xE2\x82" "A", r + "A"},
        {"\x80", r},
        {"\xED\xA0\x80\xED\xB0\x80", "\xF0\x90\x80\x80"},  // a CESU-8 pair is joined
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    };
    locale_handle h(65001, 65001);
    // Three routes read the same UTF-8: a plain copy to UTF-8, the reading side that also
    // composes, and the step to UTF-16.
    charset_conversion *clean = charset_conversion_to(&h, "UTF-8", 0);
    charset_conversion *nfc = charset_conversion_from(&h, "UTF-8", 0);
    charset_conversion *utf16 = charset_conversion_to(&h, "UTF-16LE", 0);
    ASSERT_TRUE(clean && nfc && utf16);
    for (const row &w : rows) {
        // Derived from the expected text, which works because no input in the table holds a
        // genuine U+FFFD.
        bool malformed = w.expected.find(r) != std::string::npos;
        converted c = convert(clean, w.input);
        EXPECT_EQ(hex(c.bytes), hex(w.expected)) << "cleaning " << hex(w.input);
        EXPECT_EQ(c.result, malformed ? -1 : 0) << hex(w.input);
        c = convert(nfc, w.input);
        EXPECT_EQ(hex(c.bytes), hex(w.expected)) << "NFC " << hex(w.input);
        EXPECT_EQ(c.result, malformed ? -1 : 0) << hex(w.input);

        // The same text as UTF-16, from both the library's step and the
        // system's decoder.
        wchar16 want_units[16];
        // The strict flag makes the call return 0 if the expected text itself is not valid UTF-8,
        // so a mistake in the table stops at the assertion.
        int want_count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, w.expected.data(),
                                             static_cast<int>(w.expected.size()), want_units, 16);
        ASSERT_GT(want_count, 0);
        std::u16string want(want_units, static_cast<size_t>(want_count));
        c = convert(utf16, w.input);
        // The bytes are read as native 16-bit units, so this comparison relies on a little-endian
        // machine.
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(c.bytes.data()), c.bytes.size() / 2), want)
            << "UTF-16 " << hex(w.input);
        wchar16 units[16];
        // Without the strict flag the system's decoder replaces bad input instead of refusing it.
        // The longest result in the table is 6 units, so 16 are enough.
        int n = MultiByteToWideChar(CP_UTF8, 0, w.input.data(), static_cast<int>(w.input.size()), units, 16);
        std::u16string system(units, static_cast<size_t>(n > 0 ? n : 0));
        // The system sees two separate surrogates of three bytes each and gives one U+FFFD per
        // byte, six in all, while the library's steps join them into U+10000.
        if (w.input == "\xED\xA0\x80\xED\xB0\x80")  // the system does not join CESU-8
            EXPECT_EQ(system, std::u16string(6, u'\uFFFD'));
        else
            EXPECT_EQ(system, want) << "system " << hex(w.input);
    }
}

// Decoding every byte (and a block of double-byte sequences for cp932)
// against Python's codecs.
TEST(CharsetOracle, DecodeCodePagesIntoUtf8Locale)
{
    // The single-byte pages are tried with the 255 byte values from 1 up, since a zero byte would
    // end the input. For cp932 there are 14 lead bytes with the 188 trail bytes from 40 to FC
    // except 7F, 2632 pairs, besides the single bytes. Sequences that Python cannot decode stay in
    // and are marked as replaced.
    auto cases = python_cases(R"(
import sys
for cp in ('cp437', 'cp850', 'cp1252', 'cp932'):
    if cp == 'cp932':
        seqs = [bytes([l, t]) for l in (0x81, 0x82, 0x83, 0x84, 0x88, 0x89, 0x93, 0x9f, 0xe0, 0xea, 0xed, 0xee, 0xfa, 0xfb)
                for t in range(0x40, 0xfd) if t != 0x7f]
        seqs += [bytes([b]) for b in range(0x01, 0x80)] + [bytes([b]) for b in range(0xa1, 0xe0)]
    else:
        seqs = [bytes([b]) for b in range(1, 256)]
    for s in seqs:
        try:
            out, bad = s.decode(cp), 0
        except UnicodeDecodeError:
            out, bad = s.decode(cp, 'replace'), 1
        print((cp + ':').encode().hex() + s.hex(), out.encode('utf-8').hex() or '-', bad)
)");
    locale_handle h(65001, 65001);
    expect_oracle(
        cases, [&](const oracle_case &k) { return convert(charset_conversion_from(&h, k.label.c_str(), 0), k.input); },
        // Undecodable bytes are reported; what they become is the step's own.
        [](const oracle_case &k, const converted &c) { return k.replaced && c.result == -1; });
}

TEST(CharsetOracle, EncodeFromUtf8LocaleIntoCodePages)
{
    // Characters are converted one at a time, so a missing one stands for exactly one question
    // mark in the expected bytes and cannot hide behind its neighbours.
    auto cases = python_cases(R"(
chars = [chr(c) for c in list(range(0x20, 0x7f)) + list(range(0xa0, 0x400)) + list(range(0x2010, 0x2030))
         + list(range(0x2500, 0x2600)) + list(range(0x3000, 0x3100)) + list(range(0x4e00, 0x4e40))
         + list(range(0xff01, 0xffa0))]
for cp in ('cp437', 'cp850', 'cp1252', 'cp932'):
    for ch in chars:
        try:
            out, bad = ch.encode(cp), 0
            # Python keeps some one-way (best-fit) mappings; the system
            # here has none, so those characters are missing too.
            if out.decode(cp) != ch:
                out, bad = b'?', 1
        except UnicodeEncodeError:
            out, bad = ch.encode(cp, 'replace'), 1
        print((cp + ':').encode().hex() + ch.encode('utf-8').hex(), out.hex(), bad)
)");
    locale_handle h(65001, 65001);
    expect_oracle(
        cases, [&](const oracle_case &k) { return convert(charset_conversion_to(&h, k.label.c_str(), 0), k.input); },
        // A character the code page holds twice may come out as the other
        // of its two byte sequences.
        [&](const oracle_case &k, const converted &c) {
            // The other bytes are accepted only if they decode back to the very same input, so a
            // wrong character still fails. Replaced characters get no such allowance.
            return !k.replaced && c.result == 0 &&
                   convert(charset_conversion_from(&h, k.label.c_str(), 0), c.bytes).bytes == k.input;
        });
}

// UTF-16 in both byte orders, with lone surrogates: decoded (and composed)
// into a UTF-8 locale, and UTF-8 encoded into UTF-16.
TEST(CharsetOracle, Utf16BothOrders)
{
    // The fixed seed keeps the cases the same from run to run. The pool mixes surrogate halves,
    // combining marks and Hangul parts, so joining, replacing and composing meet in one string.
    // The lines for the way into UTF-16 have U+FFFD taken out first, so they must convert without
    // loss.
    auto cases = python_cases(R"(
import random, unicodedata
random.seed(7)
pool = [0x41, 0x65, 0x301, 0x308, 0xe9, 0x4e2d, 0x1100, 0x1161, 0x11a8, 0xac00, 0xd83d, 0xde00, 0xdc00, 0xd800, 0xfffd, 0x2f]
for order in ('le', 'be'):
    for n in range(400):
        units = [random.choice(pool) for _ in range(random.randint(1, 8))]
        raw = b''.join(u.to_bytes(2, 'little' if order == 'le' else 'big') for u in units)
        text = raw.decode('utf-16-' + order, 'replace')
        try:
            raw.decode('utf-16-' + order)
            bad = 0
        except UnicodeDecodeError:
            bad = 1
        print(('from' + order + ':').encode().hex() + raw.hex(), unicodedata.normalize('NFC', text).encode('utf-8').hex(), bad)
        good = ''.join(ch for ch in text if ch != '\ufffd')
        if good:
            print(('to' + order + ':').encode().hex() + good.encode('utf-8').hex(), good.encode('utf-16-' + order).hex(), 0)
)");
    locale_handle h(65001, 65001);
    expect_oracle(cases, [&](const oracle_case &k) {
        // The label's last two letters give the byte order and its beginning gives the direction,
        // as in "fromle" or "tobe".
        const char *charset = k.label.substr(k.label.size() - 2) == "le" ? "UTF-16LE" : "UTF-16BE";
        bool from = k.label.rfind("from", 0) == 0;
        return convert(from ? charset_conversion_from(&h, charset, 0) : charset_conversion_to(&h, charset, 0), k.input);
    });
}

// NFC of the decomposition of every character that has one (Hangul
// included), and of random runs of starters and combining marks.
TEST(CharsetOracle, NfcMatchesUnicodedata)
{
    // Decompositions marked with "<" are compatibility ones, which NFC leaves alone, so they are
    // passed over. A character is also tried as itself, because some have a decomposition but must
    // not be composed again. Hangul syllables need their own loop, since their decomposition is
    // computed and not listed in the character data.
    auto cases = python_cases(R"(
import random, unicodedata
def line(s):
    print(s.encode('utf-8', 'surrogatepass').hex(), unicodedata.normalize('NFC', s).encode('utf-8').hex(), 0)
for cp in range(0x110000):
    if 0xd800 <= cp <= 0xdfff:
        continue
    if unicodedata.decomposition(chr(cp)) and not unicodedata.decomposition(chr(cp)).startswith('<'):
        line(unicodedata.normalize('NFD', chr(cp)))
        line(chr(cp))
for cp in range(0xac00, 0xd7a4):
    line(unicodedata.normalize('NFD', chr(cp)))
random.seed(11)
pool = ['a', 'e', 'o', 'A', 'U', '\u0301', '\u0300', '\u0308', '\u0323', '\u031b', '\u0302', '\u0327', '\u0345',
        '\u03b1', '\u0313', '\u1100', '\u1161', '\u11a8', '\uac00', '\u0928', '\u093c', '\u05b8', '\u05b7',
        '\u0f71', '\u0f72', '\u0f80', '\U0001d157', '\U0001d165', '\u0e48', 'x']
for n in range(5000):
    line(''.join(random.choice(pool) for _ in range(random.randint(1, 7))))
)");
    locale_handle h(65001, 65001);
    charset_conversion *nfc = charset_conversion_from(&h, "UTF-8", 0);
    ASSERT_NE(nfc, nullptr);
    // Guards against a script that ends early: 11172 Hangul syllables and 5000 random strings make
    // 16172 lines, so at least 3829 must come from the other characters.
    EXPECT_GT(cases.size(), 20000u);
    expect_oracle(cases, [&](const oracle_case &k) { return convert(nfc, k.input); });
}

TEST(CharsetOptions, NormalisationCanBeAskedFor)
{
    locale_handle h(65001, 65001);
    charset_conversion *sc = charset_conversion_to(&h, "UTF-8", 0);
    ASSERT_NE(sc, nullptr);
    // Writing to UTF-8 leaves decomposed text as it is, unlike reading from it, which composes
    // without being asked.
    EXPECT_EQ(convert(sc, "e\xCC\x81").bytes, "e\xCC\x81");
    charset_conversion_set_option(sc, CHARSET_OPTION_COMPAT_2X);
    EXPECT_EQ(convert(sc, "e\xCC\x81").bytes, "e\xCC\x81");
    // The option changes the object, not a single call, so the checks without composition have to
    // come before it.
    charset_conversion_set_option(sc, CHARSET_OPTION_NFC);
    EXPECT_EQ(convert(sc, "e\xCC\x81").bytes, "\xC3\xA9");
}

TEST(CharsetWide, CodePageZeroAndNoObject)
{
    locale_handle c_locale(0, 0);
    charset_conversion *to437 = charset_conversion_to(&c_locale, "CP437", 0);
    ASSERT_NE(to437, nullptr);
    archive_wstring wide;
    // With locale page 0 no table is used: a byte widens to the unit of the same value, so E9
    // becomes U+00E9 and not the CP437 character.
    EXPECT_EQ(wide_append_from_codepage(&wide, "\xE9\xFF", 2, to437), 0);
    EXPECT_EQ(std::u16string(wide.s, wide.length), u"\u00E9\u00FF");
    archive_string_free(&wide);

    charset_conversion *from437 = charset_conversion_from(&c_locale, "CP437", 0);
    archive_string narrow;
    const wchar16 units[] = {0xE9, 0x4E2D, 0};
    // Narrowing uses the target side of the object, again page 0: E9 fits in a byte and is kept,
    // while 4E2D does not and becomes a question mark, which makes the result -1. The count of 2
    // leaves out the final zero.
    EXPECT_EQ(narrow_append_from_codepage(&narrow, units, 2, from437), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(std::string(narrow.s, narrow.length), "\xE9?");
    archive_string_free(&narrow);
}

}  // namespace
