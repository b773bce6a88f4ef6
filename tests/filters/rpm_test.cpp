/*
 * Checks that the rpm read filter strips an rpm package down to its payload, which stays
 * compressed. One test compares real packages with the output of rpm2cpio; the others build small
 * packages in memory from a lead, header sections and payload bytes. The input goes through
 * read_through, and the tests then look at the data, error text or filter list it returns.
 */
#include <gtest/gtest.h>

#include <string>

#include "filters/filter_streams.h"
#include "support/harness.h"

namespace {

using filter_streams::read_through;
using testing_support::fixture_path;
using testing_support::read_file;
using testing_support::run_options;
using testing_support::run_program;

TEST(RpmRead, PayloadMatchesRpm2cpio)
{
    ASSERT_TRUE(testing_support::have_program("rpm2cpio"));
    struct {
        const char *file;
        size_t payload_size;
        std::vector<std::string> decompress;
    } packages[] = {
        {"epel-release-7-5.noarch.rpm", 9640, {"xz", "-dc"}},
        {"centos-release-5-0.0.el5.centos.2.x86_64.rpm", 13554, {"gzip", "-dc"}},
    };
    for (const auto &p : packages) {
        SCOPED_TRACE(p.file);
        auto got = read_through(read_file(fixture_path(p.file)), archive_read_support_filter_rpm, 1000);
        EXPECT_EQ(got.status, AR_EOF) << got.error;
        EXPECT_EQ(got.filters, std::vector<std::string>{"rpm"});
        EXPECT_EQ(got.data.size(), p.payload_size);

        auto cpio = run_program({"rpm2cpio", fixture_path(p.file).string()});
        ASSERT_EQ(cpio.status, 0) << cpio.err;
        // The filter's output is still xz or gzip data while rpm2cpio has already decompressed its
        // own, so the matching tool has to run before the two can be compared.
        run_options options;
        options.stdin_data = got.data;
        auto unpacked = run_program(p.decompress, options);
        EXPECT_EQ(unpacked.status, 0) << unpacked.err;
        EXPECT_EQ(unpacked.out == cpio.out, true);
    }
}

std::string be32(uint32_t v)
{
    // Most significant byte first: each cast keeps the low 8 bits, so 0x01020304 gives the bytes
    // 01 02 03 04.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Bytes 0 to 3 are the magic, byte 4 the major version, byte 7 the type; resize fills the 88 bytes
// after those first 8 with 'L' to reach 96.
std::string lead(char major = 3, char type = 0)
{
    std::string bytes("\xed\xab\xee\xdb", 4);
    bytes += major;
    bytes += '\0';  // minor
    bytes += '\0';
    bytes += type;
    bytes.resize(96, 'L');
    return bytes;
}

// Makes the 16-byte section header alone. The caller appends the 16 * index_count + data_size
// bytes that it announces.
std::string section(uint32_t index_count, uint32_t data_size)
{
    return std::string("\x8e\xad\xe8\x01", 4) + std::string(4, '\0') + be32(index_count) + be32(data_size);
}

TEST(RpmRead, SectionsAndPadding)
{
    const std::string payload = "the payload bytes, at least 16";
    // Index entries and data are skipped unread; zero bytes pad a section.
    std::string rpm = lead(4, 1) + section(1, 3) + std::string(19, 'i') + std::string(5, '\0') + section(0, 2) + "dd" +
                      payload;
    // The first section announces 16 * 1 + 3 = 19 bytes, the run of 'i'. Blocks of 7 bytes make
    // the lead and both section headers straddle block ends.
    auto got = read_through(rpm, archive_read_support_filter_rpm, 7);
    EXPECT_EQ(got.status, AR_EOF) << got.error;
    EXPECT_EQ(got.data, payload);
}

TEST(RpmRead, MalformedPackages)
{
    struct {
        const char *name;
        std::string input;
        const char *error;
    } cases[] = {
        {"payload right after the lead", lead() + std::string(100, 'p'), "Unrecognized rpm header"},
        {"lead cut short", lead().substr(0, 50), "Truncated input file (needed 96 bytes, only 50 available)"},
        // 16 + 16 * (2^32 - 1) bytes: summed in 64 bits, then consumed.
        {"huge index count", lead() + section(0xFFFFFFFF, 0) + std::string(200, 'x'),
         "Truncated input file (needed 68719476736 bytes, only 216 available)"},
        {"huge data size", lead() + section(0, 0xFFFFFFFF) + std::string(200, 'x'),
         "Truncated input file (needed 4294967311 bytes, only 216 available)"},
        {"no payload", lead() + section(0, 0), "Truncated input file (needed 16 bytes, only 0 available)"},
    };
    // The needed count includes the section's own header: 16 + 4294967295 = 4294967311, against 16
    // + 200 = 216 bytes present.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_through(c.input, archive_read_support_filter_rpm, 64);
        EXPECT_EQ(got.data, "") << "no header bytes are handed up as payload";
        EXPECT_EQ(got.error, c.error);
    }
}

TEST(RpmRead, LeadBid)
{
    // Majors 3 and 4 pass, as do types 0 and 1. Byte 6 sits just before the type and must be zero,
    // and a wrong first magic byte is refused.
    struct {
        std::string input;
        bool rpm;
    } cases[] = {
        {lead(3, 0), true}, {lead(4, 1), true}, {lead(2, 0), false}, {lead(5, 0), false}, {lead(3, 2), false},
        {lead().replace(6, 1, "\x01"), false}, {lead().replace(0, 1, "\xee"), false},
    };
    for (const auto &c : cases) {
        auto got = read_through(c.input + section(0, 0) + "a payload of 16 bytes or more", archive_read_support_filter_rpm);
        EXPECT_EQ(got.filters.size() == 1, c.rpm) << testing::PrintToString(c.input.substr(0, 8));
    }
}

}  // namespace
