// The codec filters that run the external compression programs: detection
// of what each program writes, what the programs make of what we write,
// the command lines the options give, and the option errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filters/program_support.h"
#include "win.h"

namespace {

using namespace program_testing;
using testing_support::run_program;

// Runs the codec filters against the real compressors in both directions, and against stubs where
// only the command line matters. Reading tests hand packed bytes to read_stream with a callback
// that registers bidders, and writing tests give write_stream a callback that adds a filter and
// sets its options before the handle is opened. run_with_input is the bridge to the real programs,
// making input for the readers and undoing what the writers produced. The option error and warning
// tests need no child at all, since they inspect a handle that is never opened.
void all_filters(archive_handle *h) { archive_read_support_filter_all(h); }

// Feeds input to the program and returns what it wrote to standard output. A caller that passes no
// status learns of a failure only through the bytes; callers that do pass one start it at -1, so
// it cannot look like success by accident.
std::string run_with_input(const std::vector<std::string> &argv, const std::string &input, int *status = nullptr)
{
    testing_support::run_options feed;
    feed.stdin_data = input;
    auto r = run_program(argv, feed);
    if (status != nullptr)
        *status = r.status;
    return r.out;
}

TEST(ProgramCodecRead, WhatEachProgramWritesIsDetectedAndRead)
{
    struct {
        std::vector<std::string> compress;
        // Both lz4 rows expect the same name and code: the -l row writes the legacy frame format,
        // which has to be recognised as lz4 too.
        const char *name;
        int32_t code;
    } cases[] = {
        {{"bzip2", "-c"}, "bzip2", AR_FILTER_BZIP2}, {{"xz", "-c"}, "xz", AR_FILTER_XZ},
        {{"lzma", "-c"}, "lzma", AR_FILTER_LZMA},    {{"lzip", "-c"}, "lzip", AR_FILTER_LZIP},
        {{"lz4", "-c"}, "lz4", AR_FILTER_LZ4},       {{"lz4", "-l", "-c"}, "lz4", AR_FILTER_LZ4},
        {{"zstd", "-c"}, "zstd", AR_FILTER_ZSTD},    {{"lzop", "-c"}, "lzop", AR_FILTER_LZOP},
        {{"lrzip", "-q"}, "lrzip", AR_FILTER_LRZIP},
    };
    const std::string data = sample_data(300000);
    for (const auto &c : cases) {
        // Reads the second word of the command, so each row needs at least two.
        SCOPED_TRACE(c.compress[0] + " " + c.compress[1]);
        // A missing program fails the test rather than skipping it.
        ASSERT_TRUE(testing_support::have_program(c.compress[0]));
        int status = -1;
        std::string packed = run_with_input(c.compress, data, &status);
        ASSERT_EQ(status, 0);
        read_outcome r = read_stream(packed, all_filters);
        // Name, code and data are filled in only after a successful open, so there is no point in
        // checking them otherwise.
        ASSERT_EQ(r.open, AR_OK) << r.error;
        EXPECT_EQ(r.filter_name, c.name);
        EXPECT_EQ(r.filter_code, c.code);
        EXPECT_EQ(r.data, AR_EOF) << r.error;
        EXPECT_EQ(r.close, AR_OK) << r.error;
        // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes twice.
        EXPECT_TRUE(r.bytes == data);
    }
}

TEST(ProgramCodecRead, DamagedStreamFailsRatherThanEndingEarly)
{
    ASSERT_TRUE(testing_support::have_program("xz"));
    std::string packed = run_with_input({"xz", "-c"}, sample_data(300000));
    packed.resize(packed.size() / 2);
    read_outcome r = read_stream(packed, all_filters);
    // The failure may come at open or while reading, depending on how much the program puts out
    // before it gives up. AR_EOF does not satisfy the second half, so a shortened stream that ends
    // normally fails the test.
    EXPECT_TRUE(r.open != AR_OK || r.data < AR_OK);
    EXPECT_EQ(r.error, "Child process exited with status 1");
}

TEST(ProgramCodecRead, EmptyBzip2StreamIsRecognised)
{
    ASSERT_TRUE(testing_support::have_program("bzip2"));
    std::string empty = run_with_input({"bzip2", "-c"}, "");
    // With no data bzip2 writes a 4-byte header, a 6-byte end marker and a 4-byte checksum, 14
    // bytes in all. No block follows the header, so detection has to accept the end marker in its
    // place.
    ASSERT_EQ(empty.size(), 14u);
    read_outcome r = read_stream(empty, all_filters);
    ASSERT_EQ(r.open, AR_OK) << r.error;
    EXPECT_EQ(r.filter_name, "bzip2");
}

// Skippable frames ahead of lz4 and zstd frames each add 28 to the bid:
// enough to beat a signature bidder of a few bytes more than the bare bid.
TEST(ProgramCodecRead, SkippableFramesRaiseTheBid)
{
    // A 4-byte magic number, the length 3 in 4 little-endian bytes, and 3 bytes of content make
    // 11. The size is passed because the text holds zero bytes, and "abc" is a literal of its own
    // because its letters would otherwise be read as more digits of the \x escape.
    std::string skippable("\x50\x2A\x4D\x18\x03\x00\x00\x00" "abc", 11);
    struct {
        std::vector<std::string> compress;
        int (*support)(archive_handle *);
        // Seven bytes bid 56 and five bid 40. The bare lz4 bid has to lie below 56 and pass it
        // once 28 is added; for zstd the mark is 40. A change to either bidder's base bid means
        // choosing these counts anew.
        size_t signature_bytes;  // bids 8 per byte: above the bare bid, below the raised one
        const char *name;
    } cases[] = {
        {{"lz4", "-c"}, archive_read_support_filter_lz4, 7, "lz4"},
        {{"zstd", "-c"}, archive_read_support_filter_zstd, 5, "zstd"},
    };
    const std::string data = sample_data(5000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string framed = skippable + run_with_input(c.compress, data);
        auto setup = [&](archive_handle *h) {
            // The rival's signature is cut from the framed stream itself, so it is certain to
            // match, and the codec can win only by bidding higher.
            archive_read_support_filter_program_signature(h, "cat", framed.data(), c.signature_bytes);
            c.support(h);
        };
        read_outcome r = read_stream(framed, setup);
        ASSERT_EQ(r.open, AR_OK) << r.error;
        EXPECT_EQ(r.filter_name, c.name);
        EXPECT_TRUE(r.bytes == data);
    }
}

TEST(ProgramCodecRead, GrzipSignatureRunsItsProgram)
{
    // The size is given because a zero byte follows the seven letters; without it the string would
    // stop there.
    std::string header("GRZipII\x00\x02\x04\x3A\x29", 12);
    read_outcome r = read_stream(header + "body", all_filters);
    EXPECT_EQ(r.open, AR_FATAL);
    // The failed launch is the evidence: the message names the command that the signature chose.
    // This holds only where no grzip is installed.
    EXPECT_EQ(r.error, "Can't initialize filter; unable to run program \"grzip -d\"");
}

TEST(ProgramCodecRead, RegistrationsWarnThatTheProgramIsUsed)
{
    struct {
        int (*support)(archive_handle *);
        const char *message;
    } cases[] = {
        {archive_read_support_filter_bzip2, "Using external bzip2 program"},
        {archive_read_support_filter_xz, "Using external xz program for xz decompression"},
        {archive_read_support_filter_lzma, "Using external lzma program for lzma decompression"},
        {archive_read_support_filter_lzip, "Using external lzip program for lzip decompression"},
        {archive_read_support_filter_lzop, "Using external lzop program for lzop decompression"},
        {archive_read_support_filter_lrzip, "Using external lrzip program for lrzip decompression"},
        {archive_read_support_filter_grzip, "Using external grzip program for grzip decompression"},
        {archive_read_support_filter_lz4, "Using external lz4 program"},
        {archive_read_support_filter_zstd, "Using external zstd program for zstd decompression"},
    };
    for (const auto &c : cases) {
        archive_handle *h = archive_read_new();
        // AR_WARN still means the filter was registered; the text only tells the caller that a
        // program will do the work.
        EXPECT_EQ(c.support(h), AR_WARN);
        EXPECT_STREQ(archive_error_string(h), c.message);
        archive_read_free(h);
    }
    archive_handle *h = archive_read_new();
    // Registering the whole set must not pass on the warnings of the single registrations, neither
    // as a status nor as leftover error text.
    EXPECT_EQ(archive_read_support_filter_all(h), AR_OK);
    EXPECT_EQ(archive_error_string(h), nullptr);
    archive_read_free(h);
}

TEST(ProgramCodecWrite, ProgramsDecompressWhatWeWrite)
{
    struct {
        int (*add)(archive_handle *);
        std::vector<std::string> decompress;
        const char *options;
    } cases[] = {
        {archive_write_add_filter_bzip2, {"bzip2", "-dc"}, "compression-level=1"},
        {archive_write_add_filter_lz4, {"lz4", "-dc"}, "block-checksum,block-size=4"},
        {archive_write_add_filter_zstd, {"zstd", "-dc"}, "compression-level=-3"},
        {archive_write_add_filter_lzop, {"lzop", "-dc"}, "compression-level=9"},
        {archive_write_add_filter_lrzip, {"lrzip", "-d", "-q"}, "compression=gzip"},
    };
    const std::string data = sample_data(1 << 20);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.decompress[0]);
        ASSERT_TRUE(testing_support::have_program(c.decompress[0]));
        // write_stream calls this before it opens the handle, so the options are in place by the
        // time the program is started.
        write_outcome w = write_stream(data, [&](archive_handle *h) {
            EXPECT_EQ(c.add(h), AR_WARN);
            EXPECT_EQ(archive_write_set_options(h, c.options), AR_OK);
        });
        ASSERT_EQ(w.close, AR_OK) << w.error;
        int status = -1;
        EXPECT_TRUE(run_with_input(c.decompress, w.bytes, &status) == data);
        EXPECT_EQ(status, 0);
        // The reader has to recognise the stream as well, not only the program that belongs to it.
        EXPECT_TRUE(read_stream(w.bytes, all_filters).bytes == data);
    }
}

TEST(ProgramCodecWrite, OptionsMakeTheCommandLine)
{
    // Puts the stubs ahead of the real programs for this test only; its destructor restores PATH.
    stub_path stubs;
    for (const char *name : {"bzip2", "lz4", "zstd", "lzop", "lrzip", "grzip"})
        stubs.add(name);
    struct {
        int (*add)(archive_handle *);
        const char *program;
        // Values are translated, not just passed on: bzip2 turns level 0 into -1, zstd turns -5
        // into --fast=5 and adds --ultra for 20, and an lz4 block-size=5 replaces the default -B7
        // with -B5.
        const char *options;
        // The stub writes each argument in brackets. With no arguments at all its printf still
        // prints one empty pair, so "[]" stands for a bare command.
        const char *arguments;
    } cases[] = {
        {archive_write_add_filter_bzip2, "bzip2", "", "[]"},
        {archive_write_add_filter_bzip2, "bzip2", "compression-level=0", "[-1]"},
        {archive_write_add_filter_bzip2, "bzip2", "compression-level=7", "[-7]"},
        {archive_write_add_filter_lz4, "lz4", "", "[-z][-q][-q][-B7]"},
        {archive_write_add_filter_lz4, "lz4",
         "compression-level=2,block-size=5,block-checksum,!stream-checksum,block-dependence",
         "[-z][-q][-q][-2][-B5][-BX][--no-frame-crc][-BD]"},
        {archive_write_add_filter_zstd, "zstd", "", "[--no-check][-3]"},
        {archive_write_add_filter_zstd, "zstd", "compression-level=-5", "[--no-check][--fast=5]"},
        {archive_write_add_filter_zstd, "zstd", "compression-level=20", "[--no-check][-20][--ultra]"},
        {archive_write_add_filter_zstd, "zstd", "threads=4,long=27", "[--no-check][-3][--threads=4][--long=27]"},
        {archive_write_add_filter_lzop, "lzop", "compression-level=3", "[-3]"},
        {archive_write_add_filter_lrzip, "lrzip", "", "[-q]"},
        {archive_write_add_filter_lrzip, "lrzip", "compression=zpaq,compression-level=9", "[-q][-z][-L][9]"},
        {archive_write_add_filter_lrzip, "lrzip", "compression=none", "[-q][-n]"},
        {archive_write_add_filter_grzip, "grzip", "", "[]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.options);
        write_outcome w = write_stream("payload", [&](archive_handle *h) {
            c.add(h);
            EXPECT_EQ(archive_write_set_options(h, c.options), AR_OK);
        });
        EXPECT_EQ(w.close, AR_OK) << w.error;
        // The stub copies its input, so unchanged bytes show that the data went through it and
        // came back.
        EXPECT_EQ(w.bytes, "payload");
        // Each run overwrites the stub's record, so it has to be read before the next row starts
        // the same program.
        EXPECT_EQ(stubs.arguments(c.program), c.arguments);
    }

    // Threads 0 asks for one per active processor.
    write_stream("x", [](archive_handle *h) {
        archive_write_add_filter_zstd(h);
        archive_write_set_options(h, "threads=0");
    });
    // The expected count is asked of the system at run time, since it differs between machines.
    EXPECT_EQ(stubs.arguments("zstd"),
              "[--no-check][-3][--threads=" + std::to_string(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)) + "]");
}

TEST(ProgramCodecWrite, OptionErrors)
{
    struct {
        int (*add)(archive_handle *);
        const char *key;
        // Null means the option was given without a value, which differs from an empty string. The
        // threads value 2147483648 is one more than a signed 32-bit integer can hold.
        const char *value;
        // AR_WARN with no message is the answer to a key the filter does not know, such as
        // block-size for bzip2; AR_FAILED is for a known key with a bad value.
        int status;
        const char *message;  // none: no message
    } cases[] = {
        {archive_write_add_filter_bzip2, "compression-level", "10", AR_FAILED, "compression-level invalid"},
        {archive_write_add_filter_bzip2, "compression-level", nullptr, AR_FAILED, "compression-level invalid"},
        {archive_write_add_filter_bzip2, "block-size", "4", AR_WARN, nullptr},
        {archive_write_add_filter_lzop, "compression-level", "0", AR_FAILED, "compression-level invalid"},
        {archive_write_add_filter_lrzip, "compression-level", "0", AR_FAILED, "compression-level invalid"},
        {archive_write_add_filter_lrzip, "compression", "xz", AR_FAILED, "compression invalid"},
        {archive_write_add_filter_lrzip, "compression", nullptr, AR_FAILED, "compression option requires an argument"},
        {archive_write_add_filter_lz4, "compression-level", "3", AR_FATAL,
         "High compression not included in this build"},
        {archive_write_add_filter_lz4, "compression-level", "0", AR_FAILED, "compression-level invalid"},
        {archive_write_add_filter_lz4, "block-size", "8", AR_FAILED, "block-size invalid"},
        {archive_write_add_filter_lz4, "block-size", nullptr, AR_FAILED, "block-size invalid"},
        {archive_write_add_filter_zstd, "compression-level", "23", AR_FAILED, "compression-level out of range"},
        {archive_write_add_filter_zstd, "compression-level", "-100", AR_FAILED, "compression-level out of range"},
        {archive_write_add_filter_zstd, "compression-level", "3x", AR_FAILED, "compression-level invalid"},
        {archive_write_add_filter_zstd, "threads", "many", AR_FAILED, "threads invalid"},
        {archive_write_add_filter_zstd, "threads", "2147483648", AR_FAILED, "threads out of rnage"},
        {archive_write_add_filter_zstd, "long", "9", AR_FAILED, nullptr},
        {archive_write_add_filter_zstd, "long", "", AR_FAILED, "long invalid"},
        {archive_write_add_filter_grzip, "compression-level", "1", AR_WARN, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(none)"));
        archive_handle *h = archive_write_new();
        c.add(h);
        // Adding the filter leaves its "Using external" warning on the handle. Unless that is
        // cleared, the rows that expect no message would find it.
        archive_clear_error(h);
        write_stage *stage = as_write(h)->filter_first;
        // Calls the filter's own handler, so that key and value arrive exactly as in the table and
        // the status is the filter's, with no option string parsed in between.
        EXPECT_EQ(stage->options(stage, c.key, c.value), c.status);
        if (c.message != nullptr)
            EXPECT_STREQ(archive_error_string(h), c.message);
        else
            EXPECT_EQ(archive_error_string(h), nullptr);
        archive_write_free(h);
    }
}

TEST(ProgramCodecWrite, AddingWarnsThatTheProgramIsUsed)
{
    struct {
        int (*add)(archive_handle *);
        const char *name;
        const char *message;
    } cases[] = {
        {archive_write_add_filter_bzip2, "bzip2", "Using external bzip2 program"},
        {archive_write_add_filter_grzip, "grzip", "Using external grzip program for grzip compression"},
        {archive_write_add_filter_lrzip, "lrzip", "Using external lrzip program for lrzip compression"},
        {archive_write_add_filter_lz4, "lz4", "Using external lz4 program"},
        {archive_write_add_filter_lzop, "lzop", "Using external lzop program for lzop compression"},
        {archive_write_add_filter_zstd, "zstd", "Using external zstd program"},
    };
    for (const auto &c : cases) {
        archive_handle *h = archive_write_new();
        // No program is started here, which is why the grzip row works without grzip being
        // installed.
        EXPECT_EQ(c.add(h), AR_WARN);
        EXPECT_STREQ(archive_error_string(h), c.message);
        EXPECT_STREQ(archive_filter_name(h, 0), c.name);
        archive_write_free(h);
    }

    // Adding the filter does not look for the program; its absence shows only at open. This too
    // counts on grzip not being installed. The "x" is never written, because write_stream skips
    // the write when open fails.
    write_outcome missing = write_stream("x", [](archive_handle *h) { archive_write_add_filter_grzip(h); });
    EXPECT_EQ(missing.open, AR_FATAL);
    EXPECT_EQ(missing.error, "Can't launch external program: grzip");
}

}  // namespace
