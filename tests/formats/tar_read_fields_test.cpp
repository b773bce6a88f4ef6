/*
 * Checks how the reader turns header fields into numbers and how it recognises a header block.
 * Number cases pass raw field bytes to the parsers with their length. Checksum and bid cases use
 * the header builder, whose done() stamps the sum last: a field set before it gets a matching sum,
 * while a byte changed afterwards breaks it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "formats/tar_fields.h"
#include "formats/tar_read.h"
#include "tar_read_blocks.h"

namespace {

constexpr int64_t max64 = std::numeric_limits<int64_t>::max();
constexpr int64_t min64 = std::numeric_limits<int64_t>::min();

// Passes the exact length, so embedded NULs reach the parser and a field may be full with no
// terminator.
int64_t parse(const std::string &field) { return tar_parse_number(field.data(), field.size()); }

TEST(TarNumberField, OctalAndBase256Forms)
{
    // A first byte with the top bit set selects base-256, and its bit 6 is the sign: 0xC0 0x00 is
    // -2^14, or -16384. Otherwise the field is octal text, which ends at the first byte that is
    // not an octal digit, so "00006449" gives 0644. Values beyond 64 bits saturate in both forms.
    // The literal with \xB0 is split because a hex escape would swallow the digits after it.
    struct {
        std::string field;
        int64_t value;
    } cases[] = {
        {std::string(" 000644\0", 8), 0644},
        {std::string("\t 12 junk", 9), 012},
        {std::string("0000777777", 10), 0777777},
        {std::string(8, '\0'), 0},
        {"", 0},
        {std::string("       \0", 8), 0},
        {"-17", -017},
        {"0009", 0},  // a digit of base 10 ends the octal text
        {std::string("0000644\0", 8), 0644},
        {std::string("00000023420\0", 12), 023420},
        {std::string("12345670", 8), 012345670},
        {"00006449", 0644},
        {std::string("0017\xB0" "000", 8), 017},
        {std::string("777777777777"), (int64_t{1} << 36) - 1},  // 12 digits fill a size field
        {std::string("77777777777777777777"), (int64_t{1} << 60) - 1},  // 20 digits: the most that cannot overflow
        {std::string("777777777777777777777777"), max64},   // overflow saturates
        {std::string("-1777777777777777777777"), min64},     // exactly -2^63
        {std::string("-7777777777777777777777"), min64},
        {std::string("777777777777777777777"), max64},             // 21 digits: exactly 2^63 - 1
        {std::string("0777777777777777777776"), max64 - 1},        // the 22nd digit is checked, and fits
        {std::string("1000000000000000000000"), max64},            // 2^63
        // base-256: 8 GiB in a 12-byte size field
        {std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), 8589934592LL},
        {std::string("\x80\0\0\0\0\0\x0B\xB8", 8), 3000},
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8), -1},
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE\x0C", 9), -500},
        {std::string("\xC0\0", 2), -16384},  // bit 6 is the sign
        {std::string("\x80\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9), max64},
        // 12 bytes: bytes 1-3 must equal the sign byte, byte 4's top bit the sign
        {std::string("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12), max64},
        {std::string("\x80\0\0\x01\0\0\0\0\0\0\0\0", 12), max64},
        {std::string("\x80\0\0\0\x80\0\0\0\0\0\0\0", 12), max64},
        {std::string("\xFF\xFF\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12), min64},
        {std::string("\xFF\xFF\xFF\xFF\x80\0\0\0\0\0\0\0", 12), min64},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.field), c.value) << testing::PrintToString(c.field);
}

// The third argument is the base. The limits are tested from both sides: 9223372036854775808 is
// one too many when positive and saturates, while with a minus sign it is exactly the smallest
// value.
TEST(TarNumberField, DecimalTextSaturates)
{
    EXPECT_EQ(tar_parse_text_number("1700000000", 10, 10), 1700000000);
    EXPECT_EQ(tar_parse_text_number("99999999999999999999", 20, 10), max64);
    EXPECT_EQ(tar_parse_text_number("-99999999999999999999", 21, 10), min64);
    EXPECT_EQ(tar_parse_text_number("12x", 3, 10), 12);
    EXPECT_EQ(tar_parse_text_number("9223372036854775806", 19, 10), max64 - 1);
    EXPECT_EQ(tar_parse_text_number("9223372036854775808", 19, 10), max64);
    EXPECT_EQ(tar_parse_text_number("-9223372036854775808", 20, 10), min64);
    EXPECT_EQ(tar_parse_text_number("-9223372036854775807", 20, 10), min64 + 1);
}

TEST(TarChecksum, UnsignedSignedAndBadForms)
{
    using tar_blocks::header;
    // Four bytes here have the top bit set, and each counts 256 less as a signed char, so the two
    // sums differ by 1024. For the plain name "a" both sums are equal and would not tell the forms
    // apart.
    const std::string high_name = "caf\xC3\xA9-\xFF\xFE";
    EXPECT_TRUE(tar_checksum_ok(header("a").done().data()));
    EXPECT_TRUE(tar_checksum_ok(header(high_name).done().data()));
    EXPECT_TRUE(tar_checksum_ok(header(high_name).done(true).data())) << "signed-byte sums are accepted";

    std::string block = header("a").done();
    block[0] = 'b';
    EXPECT_FALSE(tar_checksum_ok(block.data()));

    // Spaces and NULs pad the digits in any mix; '8' or a letter fails.
    block = header("a").done();
    // The sum counts the checksum field as spaces, so the digits can be moved around inside it
    // without changing the value they must match.
    const std::string digits = block.substr(148, 6);
    block.replace(148, 8, std::string(" ", 1) + digits + std::string("\0", 1));
    EXPECT_TRUE(tar_checksum_ok(block.data()));
    block.replace(148, 8, std::string("\0", 1) + digits + " ");
    EXPECT_FALSE(tar_checksum_ok(block.data())) << "a leading NUL reads as an empty field";
    // The number parser would stop at the '8' and return the right sum, so this shows that the
    // checksum field is held to a stricter rule than other number fields.
    block.replace(148, 8, digits + "8 ");
    EXPECT_FALSE(tar_checksum_ok(block.data()));
    block.replace(148, 8, digits + "a ");
    EXPECT_FALSE(tar_checksum_ok(block.data()));
}

TEST(TarBid, DialectsZeroBlocksAndRejects)
{
    using tar_blocks::header;
    using tar_blocks::magic;
    // A zero block could start an empty archive but proves little, so it bids low. A valid
    // checksum without a magic bids 50, with either magic 106, and a failed check bids 0.
    EXPECT_EQ(tar_bid_block(std::string(512, '\0').data()), 10);
    EXPECT_EQ(tar_bid_block(header("a", '0', 0, magic::ustar).done().data()), 106);
    EXPECT_EQ(tar_bid_block(header("a", '0', 0, magic::gnu).done().data()), 106);
    EXPECT_EQ(tar_bid_block(header("a", '0', 0, magic::v7).done().data()), 50);
    EXPECT_EQ(tar_bid_block(header("a", '?').done().data()), 0);
    EXPECT_EQ(tar_bid_block(header("a", 'x').done().data()), 106);

    std::string bad_sum = header("a").done();
    // Changed after done(), so the stored sum no longer matches.
    bad_sum[1] = 'z';
    EXPECT_EQ(tar_bid_block(bad_sum.data()), 0);

    // Base-256 fields pass the field check; text other than octal does not.
    EXPECT_EQ(tar_bid_block(header("a").field(108, 8, std::string("\x80\0\0\0\0\0\x0B\xB8", 8)).done().data()), 106);
    // Blanks around the digits are accepted, as the size field below shows, but a letter after the
    // blank rejects the whole block.
    EXPECT_EQ(tar_bid_block(header("a").field(100, 8, std::string("0644 x\0", 8)).done().data()), 0);
    EXPECT_EQ(tar_bid_block(header("a").field(124, 12, "  123  ").done().data()), 106);
}

}  // namespace
