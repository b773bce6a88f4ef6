/*
 * Checks the growable narrow and wide strings, their parent-directory helper and the printf-like
 * formatter that writes into them. A string starts without a buffer, grows as text is appended,
 * keeps its buffer when emptied and gives it up only on free or on a failed growth. The tests
 * therefore look at the length and the buffer size as well as the text.
 */
#include "core/archive_string.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <limits>
#include <string>

#include "core/handle.h"

namespace {

std::string text_of(const archive_string &as) { return std::string(as.s, as.length); }

// The result is copied by length before the buffer is freed. Nothing checks the arguments against
// the conversions, so callers must pass the exact widths the formatter reads.
std::string format(const char *fmt, ...)
{
    archive_string as;
    va_list ap;
    va_start(ap, fmt);
    archive_string_vsprintf(&as, fmt, ap);
    va_end(ap);
    std::string result = text_of(as);
    archive_string_free(&as);
    return result;
}

TEST(ArchiveString, GrowthFollowsTheSizeSequence)
{
    archive_string as;
    archive_strappend_char(&as, 'a');
    EXPECT_EQ(as.buffer_length, 32u);
    std::vector<size_t> sizes;
    for (int i = 0; i < 20000; ++i) {
        size_t before = as.buffer_length;
        archive_strappend_char(&as, 'x');
        if (as.buffer_length != before)
            sizes.push_back(as.buffer_length);
    }
    // The size doubles from 32 up to 8192 and then grows by a quarter: 8192 + 2048 is 10240, and
    // 20000 + 5000 is 25000. The 20001 characters and their terminator no longer fit in 20000,
    // hence the last step.
    std::vector<size_t> expected{64, 128, 256, 512, 1024, 2048, 4096, 8192, 10240, 12800, 16000, 20000, 25000};
    EXPECT_EQ(sizes, expected);
    archive_string_free(&as);
}

TEST(ArchiveString, LargeRequestIsTakenAsIs)
{
    archive_string as;
    archive_strappend_char(&as, 'a');
    // Doubling 32 gives 64, which is less than the 100 asked for, so the request itself becomes
    // the size.
    ASSERT_NE(archive_string_ensure(&as, 100), nullptr);
    EXPECT_EQ(as.buffer_length, 100u);
    archive_string_empty(&as);
    EXPECT_EQ(as.buffer_length, 100u) << "emptying keeps the buffer";
    archive_string_free(&as);
    EXPECT_EQ(as.s, nullptr);
}

TEST(ArchiveString, AppendsTerminateAndCount)
{
    archive_string as;
    // This append takes the length at its word and copies the zero byte, unlike the bounded
    // appends below.
    archive_string_append(&as, "ab\0cd", 5);
    EXPECT_EQ(as.length, 5u);
    EXPECT_EQ(as.s[5], '\0');
    archive_string_empty(&as);
    archive_strncat(&as, "hello", 3);
    archive_strncat(&as, "x\0yz", 4);  // stops at the zero byte
    archive_strcat(&as, "!");
    EXPECT_EQ(text_of(as), "helx!");
    archive_string other;
    archive_string_copy(&other, &as);
    archive_string_concat(&other, &as);
    EXPECT_EQ(text_of(other), "helx!helx!");
    archive_string_free(&as);
    archive_string_free(&other);
}

TEST(ArchiveString, WideAppendsCountUnits)
{
    archive_wstring ws;
    archive_strcat(&ws, W16("h\u00e9"));
    archive_strappend_char(&ws, W16('!'));
    archive_strncat(&ws, W16("abc"), 2);
    EXPECT_EQ(std::u16string(ws.s, ws.length), u"h\u00e9!ab");
    EXPECT_EQ(ws.s[ws.length], 0);
    EXPECT_EQ(ws.buffer_length, 32u);
    ASSERT_NE(archive_wstring_ensure(&ws, 40), nullptr);
    // Buffer sizes are in bytes even for wide strings: 40 units need 80 bytes, more than the 64
    // that doubling would give.
    EXPECT_EQ(ws.buffer_length, 80u);
    archive_string_free(&ws);
}

TEST(ArchiveString, AppendSizeOverflowFailsCleanly)
{
    archive_string as;
    archive_strcat(&as, "abc");
    errno = 0;
    // Adding the 3 bytes already held wraps the size. The failure also releases the old buffer and
    // zeroes the fields, so there is nothing left to free.
    EXPECT_EQ(archive_string_append(&as, "x", std::numeric_limits<size_t>::max() - 1), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(as.s, nullptr);
    EXPECT_EQ(as.length, 0u);
    EXPECT_EQ(as.buffer_length, 0u);

    archive_wstring ws;
    archive_strcat(&ws, W16("abc"));
    // Half the maximum would fit as a count of units, but not once it is turned into bytes.
    EXPECT_EQ(archive_string_append(&ws, W16("x"), std::numeric_limits<size_t>::max() / 2), nullptr);
    EXPECT_EQ(ws.s, nullptr);
    EXPECT_EQ(archive_wstring_ensure(&ws, static_cast<size_t>(-1)), nullptr);
}

TEST(ArchiveString, ParentDirectory)
{
    // Trailing slashes go first, then the last component, then the slashes before it: "a//b"
    // becomes "a". A path that runs out becomes "/" if it was absolute and "." otherwise.
    struct {
        const char *path;
        const char *parent;
    } cases[] = {
        {"a/b/", "a"}, {"/a", "/"}, {"a", "."}, {"a/b/c", "a/b"}, {"a//b", "a"}, {"/", "/"}, {"//a//", "/"}, {"", "."},
    };
    for (const auto &c : cases) {
        archive_string as;
        archive_strcat(&as, c.path);
        archive_string_parent_dir(&as);
        EXPECT_EQ(text_of(as), c.parent) << c.path;
        archive_string_free(&as);
    }
}

TEST(ArchiveString, FormatterConversions)
{
    EXPECT_EQ(format("%d%%", -5), "-5%");
    EXPECT_EQ(format("%lld %jd %zd", int64_t{1} << 40, int64_t{-7}, int64_t{9}), "1099511627776 -7 9");
    // Here %ld reads a 32-bit argument, the width of long on Windows.
    EXPECT_EQ(format("%ld", int32_t{-2147483647 - 1}), "-2147483648");
    EXPECT_EQ(format("%jd", std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(format("%5d|%d", 7, 8), "%5d|7") << "no widths: the argument stays for the next conversion";
    EXPECT_EQ(format("%X %x %o %u", 255u, 255u, 8u, 0u), "FF ff 10 0");
    EXPECT_EQ(format("%ju", uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(format("%s|%s", static_cast<const char *>(nullptr), "x"), "(null)|x");
    // The character is cut to its low byte: 0x162 becomes 0x62, "b".
    EXPECT_EQ(format("%c%c", 'a', 0x162), "ab");
    // Wide texts come out in the locale's narrow form: UTF-8 here, bytes of
    // the same value in the "C" locale.
    std::string saved = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C.UTF-8");
    EXPECT_EQ(format("%ls %S", W16("w\u00e9"), static_cast<const wchar16 *>(nullptr)), "w\xc3\xa9 (null)");
    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(format("%ls", W16("w\u00e9")), "w\xe9");
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_CTYPE, saved.c_str());
    // Unknown conversions and a lone percent sign at the end are copied as they stand.
    EXPECT_EQ(format("%q %lq 100%"), "%q %lq 100%");
    EXPECT_EQ(format("%.2f", 1), "%.2f");
}

TEST(ArchiveString, MissingFormatStoresEmptyText)
{
    archive_string as;
    archive_string_vsprintf(&as, nullptr, nullptr);
    ASSERT_NE(as.s, nullptr);
    EXPECT_EQ(as.s[0], '\0');
    EXPECT_GE(as.buffer_length, 64u);
    archive_string_free(&as);
}

TEST(ArchiveStringDeathTest, FatalPathMessage)
{
    // The call ends the process, so it runs in a child; the anchored pattern allows no other
    // output on stderr.
    EXPECT_EXIT(archive_fatal_error(1, "Out of memory"), ::testing::ExitedWithCode(1),
                "^Fatal Internal Error in tessarolin: Out of memory\n$");
}

}  // namespace
