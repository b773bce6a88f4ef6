/*
 * Checks the pieces that read a pax header: the head of a record, time values, extended attribute
 * names and values, and the keywords refused in a global header. Each piece is called directly
 * with text. Faults are seen through the returned status or bool and, for record heads, the
 * message left in the error_handle.
 */
#include <gtest/gtest.h>

#include <string>

#include "formats/tar_read.h"
#include "tar_read_test_handle.h"

namespace {

// An empty archive_string may hold a null pointer, which std::string must not be given; the length
// keeps embedded NULs.
std::string text(const archive_string &s) { return std::string(s.s != nullptr ? s.s : "", s.length); }

TEST(PaxRecordHead, WellFormedRecord)
{
    error_handle h;
    const std::string body = "30 mtime=1700000000.123456789\n";
    const pax_record_head head = parse_pax_record_head(&h, body.data(), body.size(), static_cast<int64_t>(body.size()));
    ASSERT_EQ(head.status, AR_OK);
    EXPECT_EQ(head.length, 30);
    EXPECT_EQ(head.keyword, "mtime");
    // "30 " and "mtime=" take 9 bytes, so the value starts there and runs for 30 - 9 - 1 = 20
    // bytes up to the newline.
    EXPECT_EQ(head.head_length, 9u);
}

TEST(PaxRecordHead, MalformedHeadsNameTheirFault)
{
    // The remaining count is what is left of the whole header and can differ from the bytes in
    // view: a record of 30 is refused when only 20 remain. In "5 abcd=e" the record ends after
    // "abc", so its '=' lies outside.
    struct {
        std::string body;
        int64_t remaining;  // -1: the body's size
        const char *message;
    } cases[] = {
        {"12345", -1, "Ignoring malformed pax attributes: overlarge attribute size field"},
        {"12a4 x=1\n", -1, "Ignoring malformed pax attributes: malformed attribute size field"},
        {"100000000 x=1\n", -1, "Ignoring malformed pax attribute: size > 99999999"},
        {"30 path=abc\n", 20, "Ignoring malformed pax attribute:  30 > 20"},
        {"6 =ab\n", -1, "Ignoring malformed pax attributes: empty name found"},
        {"2 ", -1, "Ignoring malformed pax attributes: empty name found"},
        {"12 pathabcdefgh", -1, "Ignoring malformed pax attributes: overlarge attribute name"},
        // '=' beyond the record's length does not count
        {"5 abcd=e\n", -1, "Ignoring malformed pax attributes: overlarge attribute name"},
    };
    for (const auto &c : cases) {
        error_handle h;
        const int64_t remaining = c.remaining < 0 ? static_cast<int64_t>(c.body.size()) : c.remaining;
        const pax_record_head head = parse_pax_record_head(&h, c.body.data(), c.body.size(), remaining);
        EXPECT_EQ(head.status, AR_WARN) << c.body;
        EXPECT_EQ(h.message(), c.message) << c.body;
        EXPECT_EQ(h.error_number, AR_ERRNO_MISC);
    }
}

TEST(PaxTime, FractionsSignsAndFaults)
{
    // A negative fraction moves the seconds down by one: -0.25 becomes -1 s and 750000000 ns.
    // Digits after the ninth are cut off, not rounded, so 1.0000000019999 keeps 1 ns.
    struct {
        const char *value;
        int status;
        int64_t seconds;
        int32_t nanoseconds;
    } cases[] = {
        {"1700000000.123456789", AR_OK, 1700000000, 123456789},
        // Whole seconds rounded down and a positive fraction, as the entry keeps them.
        {"-1.5", AR_OK, -2, 500000000},
        {"-0.25", AR_OK, -1, 750000000},
        {"-3", AR_OK, -3, 0},
        {"-3.000", AR_OK, -3, 0},
        {"-9223372036854775807", AR_OK, -INT64_MAX, 0},
        {"-9223372036854775807.5", AR_WARN, 0, 0},  // would need the smallest seconds value
        {"42", AR_OK, 42, 0},
        {"1.0000000019999", AR_OK, 1, 1},
        {"", AR_OK, 0, 0},
        {"-", AR_OK, 0, 0},
        {"12x", AR_WARN, 0, 0},
        {"1.5x", AR_WARN, 0, 0},
        {"99999999999999999999", AR_WARN, 0, 0},
        {" 5", AR_WARN, 0, 0},
    };
    for (const auto &c : cases) {
        // Starting from -7 shows that a successful parse writes both results, even when they are
        // zero. After a warning they are not examined.
        int64_t s = -7;
        int32_t ns = -7;
        EXPECT_EQ(parse_pax_time(c.value, &s, &ns), c.status) << c.value;
        if (c.status == AR_OK) {
            EXPECT_EQ(s, c.seconds) << c.value;
            EXPECT_EQ(ns, c.nanoseconds) << c.value;
        }
    }
}

TEST(PaxXattr, NameEscapesAndBase64)
{
    archive_string out;
    EXPECT_TRUE(decode_xattr_name("user.a%3Db%2fc", &out));
    EXPECT_EQ(text(out), "user.a=b/c");
    EXPECT_TRUE(decode_xattr_name("a%zz%4", &out)) << "bad or short escapes stay as they are";
    EXPECT_EQ(text(out), "a%zz%4");
    EXPECT_TRUE(decode_xattr_name("%41", &out));
    EXPECT_EQ(text(out), "A");
    EXPECT_FALSE(decode_xattr_name("", &out));

    // Padding is optional, a newline is skipped and '_' ends the text. Two characters carry 12
    // bits and give one byte; a single one carries 6 and gives none.
    struct {
        const char *encoded;
        std::string decoded;
    } values[] = {
        {"aGVsbG8=", "hello"},
        {"aGVsbG8", "hello"},
        {"aGVs\nbG8h", "hello!"},
        {"aGk_ignored", "hi"},
        {"AP8=", std::string("\0\xFF", 2)},
        {"QQ", "A"},
        {"Q", ""},
    };
    for (const auto &v : values) {
        ASSERT_TRUE(decode_base64(v.encoded, &out));
        EXPECT_EQ(text(out), v.decoded) << v.encoded;
    }
    archive_string_free(&out);
}

TEST(PaxGlobal, RejectedKeywords)
{
    // Whole keywords must match exactly, so "mtimes" passes. A family is refused only when a dot
    // follows its name, and the bare prefix "SCHILY.xattr." passes because no attribute name
    // follows.
    for (const char *k : {"mtime", "path", "GNU.sparse", "GNU.sparse.map", "SCHILY.xattr.user.a",
                          "TESSAROLIN.xattr.x", "SUN.holesdata", "SCHILY.acl.ace"})
        EXPECT_TRUE(pax_global_keyword_rejected(k)) << k;
    for (const char *k : {"comment", "charset", "SCHILY.xattr.", "GNU.sparsefoo", "TESSAROLIN.other", "mtimes"})
        EXPECT_FALSE(pax_global_keyword_rejected(k)) << k;
}

}  // namespace
