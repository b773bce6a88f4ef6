/*
 * Checks the writers of tar header number fields and of pax records by comparing exact bytes. The
 * header tests fill a plain char buffer, call a formatter and look at the digits, the base-256
 * bytes and what was left untouched. The pax tests append to an archive_string, compare its text
 * by length and free it before the next case.
 */
#include "formats/tar_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// ---- Formatting ----

std::string field_text(const char *field, size_t n) { return std::string(field, n); }

TEST(TarFieldFormat, ClampedOctalHasFixedDigits)
{
    // Six octal digits hold at most 0777777 (262143). One more still writes all sevens but returns
    // false, and a negative value writes zeros and returns false, so the field stays octal either
    // way.
    struct {
        int64_t value;
        int digits;
        bool fits;
        const char *text;
    } cases[] = {
        {0, 6, true, "000000"},
        {0777777, 6, true, "777777"},
        {0777777 + 1, 6, false, "777777"},
        {-1, 6, false, "000000"},
        {8589934591, 11, true, "77777777777"},
        {8589934592, 11, false, "77777777777"},
        {INT64_MAX, 11, false, "77777777777"},
        {01234567, 8, true, "01234567"},
        {076543210, 9, true, "076543210"},
        {012345670123, 11, true, "12345670123"},
        {0765432107654321, 16, true, "0765432107654321"},
        {07, 1, true, "7"},
    };
    for (const auto &c : cases) {
        // The 16-digit case fills this buffer and leaves no terminator, so the text is compared by
        // its digit count and not as a C string.
        char field[16] = {};
        EXPECT_EQ(tar_format_octal_clamped(field, c.digits, c.value), c.fits) << c.value;
        EXPECT_EQ(field_text(field, static_cast<size_t>(c.digits)), c.text) << c.value;
    }
}

TEST(TarFieldFormat, OctalGrowsToTheFieldThenBase256)
{
    char field[12];
    // The fill shows which bytes were written: 262144 is 8^6 and takes seven digits, so the eighth
    // byte must still be 'T'.
    std::memset(field, 'T', sizeof field);
    tar_format_octal_or_base256(field, 6, 8, 8, 262144);  // needs a seventh digit
    EXPECT_EQ(field_text(field, 8), "1000000T");

    std::memset(field, 'T', sizeof field);
    tar_format_octal_or_base256(field, 11, 12, 12, 8589934592);  // 8 GiB
    EXPECT_EQ(field_text(field, 12), "100000000000");

    // 2^36 is 8^12 and would need thirteen digits in a twelve-byte field. In base-256 the last
    // byte counts ones, so byte 7 counts units of 2^32, and 0x10 there gives 2^36.
    tar_format_octal_or_base256(field, 11, 12, 12, int64_t{64} << 30);  // 64 GiB needs base-256
    const unsigned char big[12] = {0x80, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(field, big, 12), 0);

    // A negative value has no octal form here and goes to base-256 over the full twelve bytes,
    // although the octal limits are eleven.
    tar_format_octal_or_base256(field, 11, 11, 12, -1);
    for (unsigned char b : std::string(field, 12))
        EXPECT_EQ(b, 0xFF);

    tar_format_octal_or_base256(field, 6, 8, 8, 2097152);  // 8^7 fits in eight digits
    EXPECT_EQ(field_text(field, 8), "10000000");
    // 2^24 is 8^8, one digit too many for eight bytes, and it lands as 1 in byte 4.
    tar_format_octal_or_base256(field, 6, 8, 8, int64_t{1} << 24);
    const unsigned char id[8] = {0x80, 0, 0, 0, 0x01, 0, 0, 0};
    EXPECT_EQ(std::memcmp(field, id, 8), 0);
}

TEST(TarFieldFormat, NegativeBase256IsTwosComplement)
{
    char field[8];
    tar_format_base256(field, 8, -2);
    const unsigned char expected[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(std::memcmp(field, expected, 8), 0);
}

TEST(TarFieldFormat, ChecksumIsSixDigitsNulSpace)
{
    char block[TAR_BLOCK_SIZE] = {};
    // The expected sums count the checksum field as eight spaces, so it is blanked before each
    // call.
    std::memset(block + 148, ' ', 8);
    block[0] = 'a';
    tar_write_checksum(block);
    // 'a' (97) plus eight spaces (256) = 353 = 0o541
    EXPECT_EQ(std::string(block + 148, 8), std::string("000541\0 ", 8));
    // The largest sum: 504 bytes of 255 (128,520) and the spaces = 0o373410.
    std::memset(block, 0xFF, TAR_BLOCK_SIZE);
    std::memset(block + 148, ' ', 8);
    tar_write_checksum(block);
    EXPECT_EQ(std::string(block + 148, 8), std::string("373410\0 ", 8));
}

// ---- pax records ----

TEST(PaxRecord, LengthCountsItsOwnDigits)
{
    struct {
        size_t value_length;
        size_t record_length;
    } cases[] = {{90, 99}, {91, 101}, {0, 8}, {1, 9}, {2, 11}, {3, 12}};
    for (const auto &c : cases) {
        std::string value(c.value_length, 'v');
        archive_string s;
        pax_append_record(&s, "path", value.data(), value.size());
        EXPECT_EQ(s.length, c.record_length) << c.value_length;
        EXPECT_EQ(pax_record_length(4, c.value_length), c.record_length);
        EXPECT_EQ(std::string(s.s, s.length), std::to_string(c.record_length) + " path=" + value + "\n");
        archive_string_free(&s);
    }
}

TEST(PaxRecord, BinaryValuesAreCopied)
{
    archive_string s;
    // The value holds a NUL, so its length is passed. The record is 3 + 14 + 1 + 4 + 1 = 23 bytes.
    pax_append_record(&s, "SCHILY.xattr.a", "x\0\n\xff", 4);
    EXPECT_EQ(std::string(s.s, s.length), std::string("23 SCHILY.xattr.a=x\0\n\xff\n", 23));
    archive_string_free(&s);
}

TEST(PaxRecord, TimesDropTrailingZeros)
{
    // Time is whole seconds rounded down plus a positive fraction, so -2 s and 500000000 ns is
    // written as -1.5.
    struct {
        int64_t seconds;
        int32_t nanoseconds;
        const char *text;
    } cases[] = {
        {5, 500000000, "13 mtime=5.5\n"},
        {1700000000, 123456789, "30 mtime=1700000000.123456789\n"},
        {1700000000, 0, "20 mtime=1700000000\n"},
        // Before 1970 the text is the exact time: the fraction counts towards zero.
        {-2, 500000000, "14 mtime=-1.5\n"},
        {-1, 500000000, "14 mtime=-0.5\n"},
        {-2, 1000, "19 mtime=-1.999999\n"},
        {-3, 0, "12 mtime=-3\n"},
        {INT64_MIN, 1, "40 mtime=-9223372036854775807.999999999\n"},
        {0, 0, "11 mtime=0\n"},
    };
    for (const auto &c : cases) {
        archive_string s;
        pax_append_time_record(&s, "mtime", c.seconds, c.nanoseconds);
        EXPECT_EQ(std::string(s.s, s.length), c.text);
        archive_string_free(&s);
    }
    archive_string s;
    pax_append_integer_record(&s, "uid", -7);
    EXPECT_EQ(std::string(s.s, s.length), "9 uid=-7\n");
    archive_string_free(&s);
}

}  // namespace
