// The CAB reader against peers: stored and MSZIP cabinets written by gcab
// extracted by fennox, and LZX cabinets of another project's suite
// extracted by both fennox and cabextract.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/harness.h"

namespace {

namespace fs = std::filesystem;
using testing_support::fixture_path;
using testing_support::have_program;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::run_program;
using testing_support::scratch_dir;

// Checks fennox's cabinet extraction against contents that are known beforehand or come from
// another program. The first test hands generated data to gcab, then compares what fennox lists
// and extracts with the strings still in memory. The second unpacks fixture cabinets with both
// fennox and cabextract and compares the results file by file. The fennox and gcab runs get
// options that set only the working directory, so relative names such as ../t.cab resolve inside
// the scratch directory.
testing_support::run_options in(const fs::path &cwd)
{
    testing_support::run_options options;
    options.cwd = cwd;
    return options;
}

// The numbers step through 0 to 10006 in a scattered order (0, 7919, 5831, ...), so neighbouring
// lines differ but share most of their words, and the sequence repeats after 10007 lines. A line
// has at least 26 bytes, so 12000 lines give over 312000, which spans many 32 KiB MSZIP blocks.
std::string text(size_t lines)
{
    std::string s;
    for (size_t i = 0; i < lines; ++i)
        s += "line " + std::to_string(i * 7919 % 10007) + " of the sample text\n";
    return s;
}

std::string noise(size_t n)
{
    std::string s(n, '\0');
    // A xorshift generator with a fixed seed: every run gives the same bytes, and they hardly
    // compress. The seed must not be zero, or x would stay zero at every step.
    uint32_t x = 12345;
    for (auto &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

TEST(CabReadPeers, GcabStoredAndMszipCabinets)
{
    ASSERT_TRUE(have_program("gcab"));
    scratch_dir dir;
    const std::string big_text = text(12000), big_noise = noise(100000);
    dir.write("src/dir/text.txt", big_text);
    dir.write("src/noise.bin", big_noise);
    dir.write("src/dir/sub/small", "small\n");
    for (const char *mode : {"-c", "-cz"}) {
        SCOPED_TRACE(mode);
        const auto made = run_program({"gcab", mode, "t.cab", "src/dir/text.txt", "src/noise.bin", "src/dir/sub/small"},
                                      in(dir.path()));
        ASSERT_EQ(made.status, 0) << made.err;
        auto listed = run_fennox({"-tf", "t.cab"}, in(dir.path()));
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, "src/dir/text.txt\nsrc/noise.bin\nsrc/dir/sub/small\n");
        // Both modes share one scratch directory, so files left by the stored pass could otherwise
        // satisfy the MSZIP checks.
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        auto extracted = run_fennox({"-xf", "../t.cab"}, in(dir / "out"));
        ASSERT_EQ(extracted.status, 0) << extracted.err;
        EXPECT_EQ(read_file(dir / "out/src/dir/text.txt"), big_text);
        EXPECT_EQ(read_file(dir / "out/src/noise.bin"), big_noise);
        EXPECT_EQ(read_file(dir / "out/src/dir/sub/small"), "small\n");
        // Only the last member: the skipped ones are decoded and dropped first.
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        extracted = run_fennox({"-xf", "../t.cab", "src/dir/sub/small"}, in(dir / "out"));
        ASSERT_EQ(extracted.status, 0) << extracted.err;
        EXPECT_EQ(read_file(dir / "out/src/dir/sub/small"), "small\n");
        EXPECT_FALSE(fs::exists(dir / "out/src/noise.bin"));
    }
}

TEST(CabReadPeers, LzxAndMszipAgreeWithCabextract)
{
    ASSERT_TRUE(have_program("cabextract"));
    scratch_dir dir;
    for (const char *name : {"large-files-cab.cab", "mszip_lzx_qtm.cab"}) {
        SCOPED_TRACE(name);
        const std::string cab = fixture_path(std::string("cab/") + name).string();
        const std::string ours = (dir / (std::string("ours-") + name)).string();
        const std::string theirs = (dir / (std::string("theirs-") + name)).string();
        fs::create_directories(ours);
        run_fennox({"-xf", cab}, in(ours));  // the Quantum member fails; the others are compared
        ASSERT_EQ(run_program({"cabextract", "-q", "-d", theirs, cab}).status, 0);
        int compared = 0;
        for (const auto &entry : fs::directory_iterator(theirs)) {
            const std::string file = entry.path().filename().string();
            if (file == "qtm.txt")
                continue;
            EXPECT_EQ(read_file(fs::path(ours) / file), read_file(entry.path())) << file;
            ++compared;
        }
        // Without this, an output directory holding nothing but qtm.txt would pass.
        EXPECT_GT(compared, 0);
    }
}

}  // namespace
