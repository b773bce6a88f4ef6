/*
 * Tests the uuencode and base64 write filters and the read filter that decodes both. The encoders
 * are checked against exact text, option errors, output blocking and the sharutils uudecode
 * program; the decoder is fed sharutils output, hand-written text and damaged text. filter_output
 * drives the write side and read_through the read side, so some tests send the output of one into
 * the other. The bidding tests register a rival bidder whose strength is set through a global
 * before each read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <string>

#include "filters/filter_streams.h"
#include "read/read_handle.h"
#include "support/harness.h"

namespace {

using filter_streams::filter_output;
using filter_streams::read_through;
using testing_support::read_file;
using testing_support::run_options;
using testing_support::run_program;
using testing_support::scratch_dir;

// The standard fixes the mt19937 sequence for a given seed, so a failing run can be repeated with
// the same bytes. Each draw supplies its low 8 bits.
std::string random_bytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data;
    while (data.size() < size)
        data.push_back(static_cast<char>(random()));
    return data;
}

// In uuencode a line starts with its byte count plus 32, so "abc" starts with '#' (35) and "a"
// with '!' (33). Zero sextets are written as a backtick, not a blank: "a" becomes 80``. The mode
// 0100644 shows that file type bits do not reach the header.
TEST(TextEncoders, ExactText)
{
    struct {
        int (*add)(archive_handle *);
        const char *mode;  // none: the default
        const char *name;
        std::string input;
        std::string text;
    } cases[] = {
        {archive_write_add_filter_b64encode, nullptr, nullptr, "abc", "begin-base64 644 -\nYWJj\n====\n"},
        {archive_write_add_filter_uuencode, nullptr, nullptr, "abc", "begin 644 -\n#86)C\n`\nend\n"},
        {archive_write_add_filter_uuencode, "755", "a b", "a", "begin 755 a b\n!80``\n`\nend\n"},
        {archive_write_add_filter_b64encode, "0100644", nullptr, "ab", "begin-base64 644 -\nYWI=\n====\n"},
        {archive_write_add_filter_uuencode, nullptr, nullptr, "", "begin 644 -\n`\nend\n"},
        {archive_write_add_filter_b64encode, nullptr, nullptr, "", "begin-base64 644 -\n====\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        filter_output out(c.add);
        if (c.mode != nullptr) {
            ASSERT_EQ(out.option("mode", c.mode), AR_OK);
        }
        if (c.name != nullptr) {
            ASSERT_EQ(out.option("name", c.name), AR_OK);
        }
        // The default blocking would pad the last block; text output is not padded.
        EXPECT_EQ(out.encode(c.input), c.text);
    }

    filter_output uu(archive_write_add_filter_uuencode);
    // The header "begin 644 -\n" takes 12 characters. A full line is the count 'M' (32 + 45 = 77),
    // 60 characters for 45 bytes and a newline, 62 in all, so the second count is at 12 + 62.
    std::string text = uu.encode(std::string(46, 'x'), 7);
    EXPECT_EQ(text.substr(12, 1), "M") << "45 bytes fill one line";
    EXPECT_EQ(text.substr(12 + 62, 1), "!") << "the 46th byte is a line of its own";

    filter_output b64(archive_write_add_filter_b64encode);
    text = b64.encode(std::string(58, 'x'), 5);
    // "begin-base64 644 -\n" is 19 characters long, so the first data line starts at offset 19. 57
    // bytes make 57 / 3 * 4 = 76 characters, and the 58th byte moves to the next line.
    EXPECT_EQ(text.find('\n', 19) - 19, 76u) << "57 bytes fill one line of 76 characters";
}

// The largest accepted mode is 2^31 - 1; octal 20000000000 is 2^31, one too many. The run of 24
// sevens needs 72 bits, so it must be refused even though it would overflow a 64-bit sum. A
// missing value gets a different message from an empty one, and a key the filter does not take
// gives a warning instead of a failure.
TEST(TextEncoders, Options)
{
    struct {
        const char *key;
        const char *value;
        int status;
        const char *error;
    } cases[] = {
        {"mode", "9", AR_FAILED, "invalid mode option"},
        {"mode", "", AR_FAILED, "invalid mode option"},
        {"mode", "64a", AR_FAILED, "invalid mode option"},
        {"mode", "17777777777", AR_OK, nullptr},  // 0x7FFFFFFF
        {"mode", "20000000000", AR_FAILED, "invalid mode option"},
        {"mode", "777777777777777777777777", AR_FAILED, "invalid mode option"},
        {"mode", nullptr, AR_FAILED, "mode option requires octal digits"},
        {"name", nullptr, AR_FAILED, "name option requires a string"},
        {"compression-level", "9", AR_WARN, nullptr},
    };
    for (auto add : {archive_write_add_filter_uuencode, archive_write_add_filter_b64encode}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.key) + "=" + (c.value != nullptr ? c.value : "(none)"));
            filter_output out(add);
            EXPECT_EQ(out.option(c.key, c.value), c.status);
            // A null error in the table means that just the status is checked.
            if (c.error != nullptr) {
                EXPECT_STREQ(archive_error_string(out.a), c.error);
            }
        }
    }
    filter_output out(archive_write_add_filter_uuencode);
    // Sets the option through the handle with a module prefix, and shows that an accepted
    // 0x7FFFFFFF is cut to its nine permission bits, 777, when the header is written.
    ASSERT_EQ(archive_write_set_options(out.a, "uuencode:mode=17777777777"), AR_OK);
    EXPECT_EQ(out.encode("").substr(0, 12), "begin 777 -\n");
}

// Output blocking must not alter the text: 1000-byte blocks give the same bytes as no blocking,
// with no padding after the last one. The two encode calls also use different sizes, 999 and 4097,
// and reading the text back must return the data.
TEST(TextEncoders, WholeBlocksAndUnpaddedEnd)
{
    const std::string data = random_bytes(200000, 3);
    filter_output unblocked(archive_write_add_filter_b64encode);
    ASSERT_EQ(archive_write_set_bytes_per_block(unblocked.a, 0), AR_OK);
    std::string expected = unblocked.encode(data, 999);

    filter_output blocked(archive_write_add_filter_b64encode);
    ASSERT_EQ(archive_write_set_bytes_per_block(blocked.a, 1000), AR_OK);
    EXPECT_EQ(blocked.encode(data, 4097) == expected, true);
    EXPECT_EQ(read_through(expected).data == data, true);
}

// sharutils' uudecode restores the name and the mode from our header.
TEST(TextEncoders, SharutilsDecodesWhatWeWrite)
{
    ASSERT_TRUE(testing_support::have_program("uudecode"));
    const std::string data = random_bytes(100000, 5);
    for (auto add : {archive_write_add_filter_uuencode, archive_write_add_filter_b64encode}) {
        // A new directory for each encoder, so a file restored in the first pass cannot satisfy
        // the second.
        scratch_dir dir;
        filter_output out(add);
        ASSERT_EQ(out.option("name", "restored.bin"), AR_OK);
        ASSERT_EQ(out.option("mode", "640"), AR_OK);
        dir.write("in.txt", out.encode(data, 1000));
        run_options options;
        // The header holds a relative name, so uudecode creates restored.bin in its working
        // directory.
        options.cwd = dir.path();
        auto r = run_program({"uudecode", "in.txt"}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / "restored.bin") == data, true);
        struct stat st {};
        ASSERT_EQ(stat((dir / "restored.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
}

TEST(UudecodeRead, DecodesSharutilsWithNameAndMode)
{
    ASSERT_TRUE(testing_support::have_program("uuencode"));
    scratch_dir dir;
    const std::string data = random_bytes(300000, 9);
    dir.write("payload", data);
    // uuencode copies the input file's permissions into the header; 0751 is unusual enough not to
    // be mistaken for a default.
    ASSERT_EQ(chmod((dir / "payload").c_str(), 0751), 0);
    for (bool base64 : {false, true}) {
        SCOPED_TRACE(base64);
        std::vector<std::string> argv = {"uuencode"};
        if (base64)
            argv.push_back("-m");
        argv.push_back((dir / "payload").string());
        // The last argument is the name stored in the header, so the pathname expected below
        // differs from the path that was read.
        argv.push_back("stored/name.bin");
        auto text = run_program(argv);
        ASSERT_EQ(text.status, 0) << text.err;
        // The text lines in front show that the reader looks past lines that are not a header
        // before it starts to decode.
        auto got = read_through("Some mail text first.\r\n\r\n" + text.out, archive_read_support_filter_all, 1000);
        EXPECT_EQ(got.status, AR_EOF) << got.error;
        EXPECT_EQ(got.filters, std::vector<std::string>{"uu"});
        EXPECT_EQ(got.pathname, "stored/name.bin");
        EXPECT_EQ(got.mode, 0100751u);
        EXPECT_EQ(got.data == data, true);

        // The same with CR LF line ends.
        std::string crlf;
        for (char c : text.out)
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        EXPECT_EQ(read_through(crlf, archive_read_support_filter_all, 333).data == data, true);
    }
}

// A competing bidder on the input shows the uudecode bid: uudecode wins a
// tie (registered first) and loses to anything higher.
int32_t competing_bid;
// Bids just on the stage that has no upstream, the raw input. On a stage stacked above a filter it
// returns 0, so it does not compete again for the decoded data.
int32_t bid_competing(read_bidder *, read_stage *upstream)
{
    return upstream->upstream == nullptr ? competing_bid : 0;
}
// Makes the open fail when the competitor is chosen, which lets the test read the winner from
// open_status.
int refuse_init(read_stage *) { return AR_FATAL; }
const read_bidder_ops competing_ops = {bid_competing, refuse_init, nullptr};

// The order of the two registrations matters: uu has to come first for an equal bid to go its way.
int support_uu_and_competitor(archive_handle *h)
{
    archive_read_support_filter_uu(h);
    return __archive_read_register_bidder(as_read(h), nullptr, &competing_ops);
}

// Pairs of rows pin a bid exactly: winning against 50 and losing to 51 means 50, and likewise 30
// and 31 after a text line. Where the competitor bids 1 and still wins, the uu filter has made no
// positive bid.
TEST(UudecodeRead, BidsFiftyForAHeaderFirstThirtyAfterText)
{
    const std::string uu = "begin 644 f\n#86)C\n`\nend\n";
    struct {
        std::string input;
        int32_t competitor;
        bool uu_wins;
    } cases[] = {
        {uu, 50, true}, {uu, 51, false}, {"text\n" + uu, 30, true}, {"text\n" + uu, 31, false},
        {"begin-base64 644 x\nYWJj\n====\n", 50, true},
        // A base64 line after a uuencode header: 'Y' counts 57 bytes.
        {"begin 644 x\nYWJj\n", 1, false},
        // Not headers: two digits, no name, a name without its blank.
        {"begin 64 f\n#86)C\n`\nend\n", 1, false}, {"begin 644 \n#86)C\n`\nend\n", 1, false},
        {"begin 644\n#86)C\n`\nend\n", 1, false},
        // A first data line that cannot be uuencoded or base64.
        {"begin 644 f\n~bad\n`\nend\n", 1, false}, {"begin-base64 644 f\nYW*j\n====\n", 1, false},
        // The uuencoded count says more than the line holds; the line after it is missing.
        {"begin 644 f\n#86\n`\nend\n", 1, false}, {"begin 644 f\n#86)C\n", 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        // Has to be set before read_through, since bid_competing reads it while the archive is
        // being opened.
        competing_bid = c.competitor;
        auto got = read_through(c.input, support_uu_and_competitor);
        EXPECT_EQ(got.open_status == AR_OK, c.uu_wins) << got.error;
    }
    // A one-character name makes a header, but is not handed to the entry.
    auto one_char_name = read_through("begin 600 x\n#86)C\n`\nend\n", archive_read_support_filter_uu);
    EXPECT_EQ(one_char_name.data, "abc");
    EXPECT_EQ(one_char_name.pathname, "data");
    EXPECT_EQ(one_char_name.mode, 0100600u);
}

TEST(UudecodeRead, MalformedText)
{
    // A valid header and first data line get the filter chosen, so the damage that follows is met
    // while decoding and not while bidding.
    const std::string head = "begin 644 f\n#86)C\n";
    struct {
        const char *name;
        std::string input;
        const char *error;
    } cases[] = {
        // 'M' promises 45 bytes, which need 60 characters; 45 are there.
        {"short uuencoded line", head + "M" + std::string(45, 'A') + "\n`\nend\n", "Insufficient compressed data"},
        {"count above 45", head + "N" + std::string(64, 'A') + "\n`\nend\n", "Insufficient compressed data"},
        {"bad uuencode character", head + "#8~)C\n`\nend\n", "Insufficient compressed data"},
        {"no end line", head + "`\n", "Insufficient compressed data"},
        {"wrong end line", head + "`\nfinish\n", "Insufficient compressed data"},
        {"data stops", head + "#86)C\n", "Insufficient compressed data"},
        {"bad base64 character", "begin-base64 644 f\nYWJj\nYW*j\n====\n", "Insufficient compressed data"},
        {"line past the search limit", "begin-base64 644 f\nYWJj\n" + std::string(140000, 'A'), "Invalid format data"},
    };
    // 'N' counts 46 bytes, and 64 characters are just enough for them (16 groups of 4), so that
    // row fails on the count and not on a short line.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_through(c.input, archive_read_support_filter_uu, 1000);
        // Damage may show up during the open or during a later read; either one counts as a
        // failure.
        EXPECT_EQ(got.status == AR_EOF && got.open_status == AR_OK, false);
        EXPECT_EQ(got.error, c.error);
    }
}

// A base64 line that cannot fit an output block is decoded in pieces
// rather than taken for the end of the data.
TEST(UudecodeRead, LongBase64Line)
{
    // 90000 is a multiple of 3, so the base64 has no '=' padding before the end line.
    const std::string data = random_bytes(90000, 13);  // one line of 120000 characters
    filter_output one_line(archive_write_add_filter_b64encode);
    // Encode normally, then drop the header, the end line and the newlines between, which leaves
    // the data as one line.
    std::string text = one_line.encode(data);
    std::string joined;
    for (char c : text.substr(text.find('\n') + 1, text.rfind("====") - text.find('\n') - 1))
        if (c != '\n')
            joined += c;
    // The text is a little over 120000 bytes, so it arrives in many blocks, in two, or in a single
    // one.
    for (size_t block : {size_t{1000}, size_t{65536}, size_t{200000}}) {
        SCOPED_TRACE(block);
        // The short line YWJj gives the bidder a complete data line to check, and puts "abc" in
        // front of the decoded data.
        auto got = read_through("begin-base64 644 f\nYWJj\n" + joined + "\n====\n", archive_read_support_filter_uu,
                                block);
        EXPECT_EQ(got.status, AR_EOF) << got.error;
        EXPECT_EQ(got.data == "abc" + data, true);
    }
}

}  // namespace
