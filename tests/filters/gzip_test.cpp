/*
 * Tests the gzip write filter, the gzip read filter and the CRC-32 routine, both against each
 * other and against the gzip program and Python. On the write side, gzip_output pushes bytes
 * straight into a write handle whose client callback collects the stream in a string, so tests can
 * check header and trailer bytes by offset. On the read side, read_raw sends a file through the
 * read filters and the raw format and gathers status, message, data, name and time in a decoded
 * record. Input comes from sample_data, from real gzip runs, or from python_member, which builds
 * headers flag by flag. Files pass between the two sides through a scratch directory made by each
 * test that needs one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <random>
#include <string>

#include "core/crc32.h"
#include "tessarolin/archive.h"
#include "support/harness.h"
#include "write/write_handle.h"

namespace {

using testing_support::run_program;
using testing_support::scratch_dir;

// Write callback whose data pointer is the std::string given to archive_write_open. Returning the
// full length tells the writer that the whole block was taken.
ar_ssize_t to_string(archive_handle *, void *data, const void *buffer, size_t length)
{
    static_cast<std::string *>(data)->append(static_cast<const char *>(buffer), length);
    return static_cast<ar_ssize_t>(length);
}

// Data with some structure, so that every level compresses differently.
std::string sample_data(size_t size)
{
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string data;
    while (data.size() < size) {
        data += "line " + std::to_string(random() % 1000) + " of the sample\n";
        data.push_back(static_cast<char>(random()));
    }
    // The loop adds whole lines and may overshoot, so the tail is cut to give exactly the size
    // asked for.
    data.resize(size);
    return data;
}

// Owns a write handle with gzip as its sole filter and collects the output. Set options before
// compress(), because the header fields they control are settled by the time the handle is opened.
// Use one object per stream, since bytes is only ever appended to.
struct gzip_output {
    archive_handle *a = archive_write_new();
    std::string bytes;

    gzip_output()
    {
        EXPECT_EQ(archive_write_add_filter_gzip(a), AR_OK);
        EXPECT_EQ(archive_write_set_bytes_in_last_block(a, 1), AR_OK);  // no padding after the member
    }
    ~gzip_output() { archive_write_free(a); }

    int option(const char *key, const char *value)
    {
        // With one filter added, filter_first is the gzip stage. Calling its handler directly
        // hands the test the filter's own status code.
        write_stage *stage = as_write(a)->filter_first;
        return stage->options(stage, key, value);
    }
    int open() { return archive_write_open(a, &bytes, nullptr, to_string, nullptr, nullptr); }
    // The stream the filter makes of `data`, with the handle's blocking.
    std::string compress(const std::string &data)
    {
        // AR_WARN is accepted as well as AR_OK, since opening can succeed with a warning, as it
        // does for an original filename that is too long.
        EXPECT_GE(open(), AR_WARN);
        // Emitting directly into the filter chain, with no archive format set, means the output
        // holds the gzip form of data and nothing else.
        EXPECT_EQ(__archive_write_emit(as_write(a), data.data(), data.size()), AR_OK);
        // Closing finishes the deflate data and writes the trailer, so bytes is complete only
        // after this call.
        EXPECT_EQ(archive_write_close(a), AR_OK);
        return bytes;
    }
};

// Reads four bytes at offset at as a little-endian number, starting from the highest: 78 56 34 12
// goes through 0x12, 0x1234 and 0x123456 to 0x12345678. The cast to unsigned char stops bytes of
// 0x80 and above from being sign-extended. The caller must make sure that at + 3 lies inside the
// string.
uint32_t le32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

TEST(GzipWrite, PeersDecompressWhatWeWrite)
{
    ASSERT_TRUE(testing_support::have_program("gzip"));
    scratch_dir dir;
    const std::string data = sample_data(1 << 20);
    for (const char *level : {"1", "6", "9"}) {
        SCOPED_TRACE(level);
        gzip_output out;
        ASSERT_EQ(out.option("compression-level", level), AR_OK);
        std::string gz = out.compress(data);
        dir.write("a.gz", gz);
        auto test = run_program({"gzip", "-t", (dir / "a.gz").string()});
        EXPECT_EQ(test.status, 0) << test.err;
        auto plain = run_program({"gzip", "-dc", (dir / "a.gz").string()});
        // Comparing to a bool keeps gtest from printing a mebibyte of binary data when the
        // contents differ.
        EXPECT_EQ(plain.out == data, true);
        auto py = run_program({"python3", "-c",
                               "import gzip,sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())",
                               (dir / "a.gz").string()});
        EXPECT_EQ(py.out == data, true) << py.err;
        // A gzip member ends with the CRC-32 of the plain data and then its length, four bytes
        // each. These offsets from the end hold only because the last block is not padded.
        EXPECT_EQ(le32(gz, gz.size() - 8), checksum_crc32(0, data.data(), data.size()));
        EXPECT_EQ(le32(gz, gz.size() - 4), data.size());
    }
}

TEST(GzipWrite, HeaderFields)
{
    // The XFL byte at offset 8 hints at the compression effort: 4 for the fastest level, 2 for the
    // strongest, and 0 for the levels between as well as for level 0.
    struct {
        const char *level;
        int xfl;
    } levels[] = {{"1", 4}, {"9", 2}, {"5", 0}, {"0", 0}};
    for (const auto &c : levels) {
        gzip_output out;
        ASSERT_EQ(out.option("compression-level", c.level), AR_OK);
        std::string gz = out.compress("x");
        // Two magic bytes, method 8 for deflate, and a flags byte of 0 because no name was set.
        // The explicit length keeps the final zero byte in the expected string.
        EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
        EXPECT_EQ(static_cast<unsigned char>(gz[8]), c.xfl) << c.level;
        // Byte 9 names the operating system, and 3 stands for Unix.
        EXPECT_EQ(gz[9], 3);
    }

    gzip_output stamped;
    // Taken before the handle is opened, so the stamp cannot be earlier. The upper bound allows
    // five seconds for a slow run.
    uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    std::string gz = stamped.compress("x");
    EXPECT_GE(le32(gz, 4), before) << "the default MTIME is the time of opening";
    EXPECT_LE(le32(gz, 4), before + 5);

    gzip_output cleared;
    // A null value turns the timestamp off, which leaves 0 in the MTIME field, gzip's mark for no
    // time available.
    ASSERT_EQ(cleared.option("timestamp", nullptr), AR_OK);
    EXPECT_EQ(le32(cleared.compress("x"), 4), 0u);
}

TEST(GzipWrite, OriginalFilename)
{
    ASSERT_TRUE(testing_support::have_program("gzip"));
    scratch_dir dir;
    gzip_output named;
    ASSERT_EQ(named.option("original-filename", "notes.txt"), AR_OK);
    std::string gz = named.compress("hello\n");
    // Flag 0x08 announces a stored name. It starts at offset 10, right after the fixed header, and
    // takes nine characters plus the terminating zero byte.
    EXPECT_EQ(gz[3], 0x08);
    EXPECT_EQ(gz.substr(10, 10), std::string("notes.txt\0", 10));
    dir.write("x.gz", gz);
    // With -N the listing shows the name stored in the header, which differs from the x.gz on
    // disk.
    auto listing = run_program({"gzip", "-lN", (dir / "x.gz").string()});
    EXPECT_NE(listing.out.find("notes.txt"), std::string::npos) << listing.out;

    gzip_output removed;
    ASSERT_EQ(removed.option("original-filename", "a"), AR_OK);
    // A null value takes back the name set just before, so the flags byte returns to 0.
    ASSERT_EQ(removed.option("original-filename", nullptr), AR_OK);
    EXPECT_EQ(removed.compress("x")[3], 0);

    gzip_output too_long;
    std::string name(70000, 'n');
    // The option itself accepts any length here; the limit shows up only at opening, as a warning
    // that the name is left out, not as a failure.
    ASSERT_EQ(too_long.option("original-filename", name.c_str()), AR_OK);
    EXPECT_EQ(too_long.open(), AR_WARN);
    EXPECT_STREQ(archive_error_string(too_long.a), "Gzip 'Original Filename' ignored because it is too long");
}

// A bad value for a known key gives AR_FAILED, while an unknown key gives only AR_WARN, so callers
// can tell the two apart. The bad levels cover two digits, a letter, an empty string and a
// negative number.
TEST(GzipWrite, OptionErrors)
{
    gzip_output out;
    for (const char *bad : {"10", "a", "", "-1"}) {
        EXPECT_EQ(out.option("compression-level", bad), AR_FAILED) << bad;
        EXPECT_STREQ(archive_error_string(out.a), "compression-level invalid");
    }
    EXPECT_EQ(out.option("compression-level", nullptr), AR_FAILED);
    EXPECT_EQ(out.option("no-such-option", "1"), AR_WARN);
}

TEST(Crc32, ContinuesAndHandlesNoData)
{
    // 0xCBF43926 is the standard check value of CRC-32 for these nine digits. Passing the CRC of
    // "12345" as the start value for "6789" must reach the same result.
    EXPECT_EQ(checksum_crc32(0, "123456789", 9), 0xCBF43926u);
    uint32_t part = checksum_crc32(0, "12345", 5);
    EXPECT_EQ(checksum_crc32(part, "6789", 4), 0xCBF43926u);
    // A null buffer gives 0 whatever the start value and length are.
    EXPECT_EQ(checksum_crc32(0x1234, nullptr, 5), 0u);
}

}  // namespace

namespace {

// Result of read_raw. A normal end of data leaves status at AR_OK, so AR_EOF does not appear here.
struct decoded {
    int status = AR_OK;  // of the last call that failed, else AR_OK
    std::string error;
    std::string data;
    std::string path;
    int64_t mtime = -1;  // -1: not set
    // Stays -1 when the file could not be opened.
    int32_t top_filter = -1;
};

// Reads `file` through every filter and the raw format.
decoded read_raw(const std::filesystem::path &file)
{
    decoded result;
    archive_handle *a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_raw(a);
    // Copies the message into the result, which must happen before the handle is freed. A null
    // message becomes an empty string, because std::string cannot be built from null.
    auto fail = [&](int r) {
        result.status = r;
        result.error = archive_error_string(a) != nullptr ? archive_error_string(a) : "";
    };
    int r = archive_read_open_filename(a, file.c_str(), 10240);
    if (r != AR_OK) {
        fail(r);
        archive_read_free(a);
        return result;
    }
    // Index 0 is the stage nearest the format. When no filter recognised the input this gives
    // AR_FILTER_NONE, which the header tests rely on.
    result.top_filter = archive_filter_code(a, 0);
    archive_entry *entry = nullptr;
    r = archive_read_next_header(a, &entry);
    if (r != AR_OK) {
        fail(r);
    } else {
        result.path = archive_entry_pathname(entry);
        if (archive_entry_mtime_is_set(entry))
            result.mtime = archive_entry_mtime(entry);
        for (;;) {
            const void *block;
            size_t size;
            int64_t offset;
            r = archive_read_data_block(a, &block, &size, &offset);
            if (r == AR_EOF)
                break;
            if (r != AR_OK) {
                fail(r);
                break;
            }
            result.data.append(static_cast<const char *>(block), size);
        }
    }
    archive_read_free(a);
    return result;
}

// A gzip member with any header flags, made by Python's zlib (level 0:
// stored blocks).
std::string python_member(const std::string &flags_code, int level = 6)
{
    // The snippet in flags_code must set flg and extra and end with a newline, as it is spliced
    // between lines of the script. A window of -15 makes zlib emit bare deflate data, so the
    // script writes the header and trailer itself. The extra bytes follow the ten fixed header
    // bytes, MTIME is 1234567, and the payload is 800 bytes.
    auto r = run_program({"python3", "-c",
                          "import sys, zlib, struct\n"
                          "data = b'payload ' * 100\n"
                          "c = zlib.compressobj(" + std::to_string(level) + ", zlib.DEFLATED, -15)\n"
                          "body = c.compress(data) + c.flush()\n" +
                              flags_code +
                              "sys.stdout.buffer.write(b'\\x1f\\x8b\\x08' + bytes([flg]) + struct.pack('<I', 1234567)"
                              " + b'\\x00\\x03' + extra + body + struct.pack('<II', zlib.crc32(data), len(data)))\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(GzipRead, WhatGzipWritesDecodes)
{
    ASSERT_TRUE(testing_support::have_program("gzip"));
    scratch_dir dir;
    const std::string data = sample_data(300000);
    dir.write("notes.txt", data);
    // Moves the file's time 50 hours back, so that a reader returning the current time instead of
    // the stored one would fail.
    std::filesystem::last_write_time(dir / "notes.txt",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(50));
    struct {
        const char *flags;
        bool named;
    } cases[] = {{"-1", true}, {"-9N", true}, {"-6n", false}};
    // With -n gzip stores neither name nor time, so the entry falls back to the path "data" and
    // its mtime stays unset.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        auto r = run_program({"sh", "-c", std::string("gzip ") + c.flags + " -c notes.txt > out.gz"},
                             [&] { testing_support::run_options o; o.cwd = dir.path(); return o; }());
        ASSERT_EQ(r.status, 0) << r.err;
        decoded d = read_raw(dir / "out.gz");
        EXPECT_EQ(d.status, AR_OK) << d.error;
        EXPECT_EQ(d.top_filter, AR_FILTER_GZIP);
        EXPECT_TRUE(d.data == data);
        if (c.named) {
            EXPECT_EQ(d.path, "notes.txt");
            auto stamp = std::filesystem::last_write_time(dir / "notes.txt");
            // The header holds whole seconds, so the file's finer timestamp is cut down before
            // comparing.
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(stamp).time_since_epoch());
            EXPECT_EQ(d.mtime, seconds.count());
        } else {
            EXPECT_EQ(d.path, "data");
            EXPECT_EQ(d.mtime, -1);
        }
    }
}

TEST(GzipRead, MembersAndTrailingBytes)
{
    ASSERT_TRUE(testing_support::have_program("gzip"));
    scratch_dir dir;
    auto sh = [&](const std::string &command) {
        testing_support::run_options o;
        o.cwd = dir.path();
        auto r = run_program({"sh", "-c", command}, o);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    dir.write("a", "first member\n");
    dir.write("b", "second member\n");
    // The -n keeps names and times out, which leaves a plain ten-byte header that the offsets
    // further down depend on.
    sh("gzip -nc a > a.gz && gzip -nc b > b.gz && cat a.gz b.gz > ab.gz && cat a.gz > junk.gz && "
       "printf 'not gzip at all' >> junk.gz");
    // Concatenated members decode as one continuous entry, while bytes after a member that do not
    // start another one end the data without an error.
    decoded both = read_raw(dir / "ab.gz");
    EXPECT_EQ(both.status, AR_OK) << both.error;
    EXPECT_EQ(both.data, "first member\nsecond member\n");
    decoded junk = read_raw(dir / "junk.gz");
    EXPECT_EQ(junk.status, AR_OK) << junk.error;
    EXPECT_EQ(junk.data, "first member\n");

    // A trailer that does not match the data: the data is damaged, even
    // where it still inflates (here a flipped bit of a stored block).
    std::string stored = python_member("flg = 0\nextra = b''\n", 0);
    // The CRC-32 starts 8 bytes from the end and the length 4 bytes from it. A from_end of 0
    // selects the stored-block member instead.
    struct {
        const char *name;
        size_t from_end;  // the byte changed, counted from the end
        const char *error;
    } damaged[] = {
        {"CRC-32", 8, "gzip data is damaged: CRC-32 mismatch"},
        {"ISIZE", 4, "gzip data is damaged: length mismatch"},
        {"data", 0, "gzip data is damaged: CRC-32 mismatch"},
    };
    for (const auto &c : damaged) {
        SCOPED_TRACE(c.name);
        // In the stored member the header takes 10 bytes, the block header 1, and the block length
        // with its complement 4, so index 15 is the first data byte. Flipping its low bit turns
        // 'p' into 'q': it still inflates to the right length, and only the CRC-32 gives it away.
        std::string gz = c.from_end > 0 ? testing_support::read_file(dir / "b.gz") : stored;
        if (c.from_end > 0)
            gz[gz.size() - c.from_end] ^= 0x55;
        else
            gz[15] ^= 0x01;  // a byte of the stored block's data
        dir.write("damaged.gz", gz);
        decoded d = read_raw(dir / "damaged.gz");
        EXPECT_EQ(d.status, AR_FATAL);
        EXPECT_EQ(d.error, c.error);
    }

    // Cut inside the deflate data, and after the data without a trailer.
    std::string whole = testing_support::read_file(dir / "a.gz");
    // Fourteen bytes are the ten-byte header and four bytes of deflate data.
    dir.write("cut.gz", whole.substr(0, 14));
    decoded cut = read_raw(dir / "cut.gz");
    EXPECT_EQ(cut.status, AR_FATAL);
    EXPECT_EQ(cut.error, "truncated gzip input");
    // Dropping the last 8 bytes removes exactly the CRC-32 and the length. The message differs
    // from the one above in its capital letter, so the test also shows which check fired.
    dir.write("notrailer.gz", whole.substr(0, whole.size() - 8));
    decoded notrailer = read_raw(dir / "notrailer.gz");
    EXPECT_EQ(notrailer.status, AR_FATAL);
    EXPECT_EQ(notrailer.error, "Truncated gzip input");
}

TEST(GzipRead, OptionalHeaderFields)
{
    scratch_dir dir;
    const std::string expected;
    // Flag 0x04 adds a field with a two-byte length, 0x08 a name, 0x10 a comment and 0x02 a
    // two-byte header CRC, stored in that order. The reader has to step over each one to find the
    // deflate data.
    struct {
        const char *name;
        std::string code;
        bool recognised;
        const char *path;
    } cases[] = {
        {"extra", "flg = 0x04\nextra = struct.pack('<H', 5) + b'ABCDE'\n", true, "data"},
        {"name, comment, header crc",
         "flg = 0x08 | 0x10 | 0x02\nextra = b'stored.bin\\x00' + b'a comment\\x00' + b'\\x12\\x34'\n", true,
         "stored.bin"},
        {"reserved flag bit 5", "flg = 0x20\nextra = b''\n", false, nullptr},
        {"reserved flag bit 7", "flg = 0x80\nextra = b''\n", false, nullptr},
        {"extra longer than the input", "flg = 0x04\nextra = struct.pack('<H', 60000)\n", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string member = python_member(c.code);
        // Keeps the ten fixed bytes and the two-byte length, so the 60000 bytes it promises are
        // absent.
        if (std::string(c.name) == "extra longer than the input")
            member = member.substr(0, 12);  // nothing follows the length
        dir.write("m.gz", member);
        decoded d = read_raw(dir / "m.gz");
        if (c.recognised) {
            EXPECT_EQ(d.status, AR_OK) << d.error;
            EXPECT_EQ(d.top_filter, AR_FILTER_GZIP);
            std::string payload;
            for (int i = 0; i < 100; ++i)
                payload += "payload ";
            EXPECT_EQ(d.data, payload);
            EXPECT_EQ(d.path, c.path);
            EXPECT_EQ(d.mtime, 1234567);
        } else {
            // A header that is turned down is no error: the gzip stage is not added, and the raw
            // format returns the file's bytes unchanged.
            EXPECT_EQ(d.top_filter, AR_FILTER_NONE);
            EXPECT_EQ(d.data, member) << "read as plain data";
        }
    }
}

TEST(GzipRead, NameWithoutTerminatorWithinOneMebibyte)
{
    scratch_dir dir;
    // Flag 0x08 promises a name, but the 1,100,000 bytes that follow hold no terminator and exceed
    // 1,048,576, so the input is not taken as gzip. The explicit length keeps the zero bytes of
    // the header.
    std::string header("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10);
    dir.write("long.gz", header + std::string(1100000, 'n'));
    EXPECT_EQ(read_raw(dir / "long.gz").top_filter, AR_FILTER_NONE);
}

TEST(GzipRoundTrip, OurWriterToOurReader)
{
    scratch_dir dir;
    const std::string data = sample_data(200000);
    gzip_output out;
    ASSERT_EQ(out.option("original-filename", "round.trip"), AR_OK);
    dir.write("r.gz", out.compress(data));
    decoded d = read_raw(dir / "r.gz");
    EXPECT_EQ(d.status, AR_OK) << d.error;
    EXPECT_TRUE(d.data == data);
    EXPECT_EQ(d.path, "round.trip");
}

}  // namespace

namespace {

// Pins the limit on stacked filters from both sides: 25 nested gzip layers unwrap to the innermost
// text, and one more makes the read fail with its own message.
TEST(GzipRead, TwentyFiveLayersDecodeTwentySixAreTooMany)
{
    scratch_dir dir;
    for (int layers : {25, 26}) {
        SCOPED_TRACE(layers);
        auto r = run_program({"python3", "-c",
                              "import gzip, sys\n"
                              "data = b'innermost\\n'\n"
                              "for _ in range(int(sys.argv[1])): data = gzip.compress(data)\n"
                              "sys.stdout.buffer.write(data)\n",
                              std::to_string(layers)});
        ASSERT_EQ(r.status, 0) << r.err;
        dir.write("nested.gz", r.out);
        decoded d = read_raw(dir / "nested.gz");
        if (layers == 25) {
            EXPECT_EQ(d.status, AR_OK) << d.error;
            EXPECT_EQ(d.data, "innermost\n");
        } else {
            EXPECT_EQ(d.status, AR_FATAL);
            EXPECT_EQ(d.error, "Input requires too many filters for decoding");
        }
    }
}

}  // namespace
