// The zip reader's PPMd members (method 98) against 7zz: its archives read
// through fennox (seekable from a file, streaming from standard input) and
// through the library, a fixture of the shared set, and damaged copies.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/harness.h"
#include "tessarolin/archive.h"

using testing_support::fixture_path;
using testing_support::have_program;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::run_program;
using testing_support::scratch_dir;

namespace {

// Numbered lines with stretches of noise between them.
std::string lines_and_noise(size_t size, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so a failure can be repeated with
    // the same data.
    std::mt19937 random(seed);
    std::string out;
    for (unsigned n = 0; out.size() < size; n++) {
        out += "line " + std::to_string(n) + ": the quick brown fox jumps over the lazy dog\n";
        if (n % 50 == 0)
            for (int i = 0; i < 500; i++)
                out.push_back(static_cast<char>(random()));
    }
    // The loop stops at or past the wanted size, so the surplus is cut off.
    out.resize(size);
    return out;
}

struct tree_file {
    std::string name;
    std::string data;
};

// Combines a large member, whose size the caller picks, with a tiny one in a directory, an empty
// one and another text, so that decoding has to start afresh for later members.
std::vector<tree_file> sample_tree(size_t big) {
    return {{"big.txt", lines_and_noise(big, 1)},
            {"dir/small.txt", "hello\n"},
            {"empty", ""},
            {"lines.txt", lines_and_noise(4000, 2)}};
}

// Writes the files below src in the scratch directory, packs them with 7zz and returns the bytes
// of the archive. The archive also stays there as peer.zip, which the tests open by that name. Use
// it once per scratch directory, because the 7zz command "a" adds to an archive that already
// exists.
std::string peer_zip(const scratch_dir &dir, const std::vector<tree_file> &files, const std::string &method,
                     bool best) {
    std::vector<std::string> argv = {"7zz", "a", "-tzip", "-mm=" + method};
    if (best)
        argv.push_back("-mx=9");
    argv.push_back((dir / "peer.zip").string());
    for (const auto &f : files) {
        dir.write("src/" + f.name, f.data);
        // Passes the first path component: "dir/small.txt" gives "dir", and "big.txt" has no
        // slash, so find returns npos and the whole name is used.
        argv.push_back(f.name.substr(0, f.name.find('/')));
    }
    testing_support::run_options in_src;
    // Running inside src keeps the stored names relative, such as "dir/small.txt".
    in_src.cwd = dir / "src";
    auto r = run_program(argv, in_src);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return read_file(dir / "peer.zip");
}

TEST(ZipReadPpmd, PeerArchivesExtractSeekableAndStreaming) {
    // The test fails rather than being skipped when 7zz is not installed.
    ASSERT_TRUE(have_program("7zz"));
    struct {
        const char *method;
        bool best;
        // Size of big.txt, chosen together with the memory limit in the method.
        size_t big;
    } cases[] = {
        {"PPMd:o=2:mem=1m", false, 200000},
        {"PPMd:o=16:mem=16m", false, 300000},
        // 1 MiB fills up: restart (restore method 0), cut back (1).
        {"PPMd:o=6:mem=1m", false, 900000},
        {"PPMd:o=10:mem=1m", true, 900000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method + std::string(c.best ? " -mx=9" : ""));
        scratch_dir dir;
        const auto files = sample_tree(c.big);
        const std::string zip = peer_zip(dir, files, c.method, c.best);
        // From a file the reader can seek to the central directory; from standard input it has to
        // work from the local headers as they come.
        for (bool streaming : {false, true}) {
            const std::string out = streaming ? "stream" : "seek";
            std::filesystem::create_directories(dir / out);
            testing_support::run_options options;
            if (streaming)
                options.stdin_data = zip;
            auto r = run_fennox({"-xf", streaming ? "-" : (dir / "peer.zip").string(), "-C", (dir / out).string()},
                                options);
            EXPECT_EQ(r.status, 0) << r.err;
            // A plain comparison in EXPECT_TRUE keeps a mismatch from printing hundreds of
            // kilobytes.
            for (const auto &f : files)
                EXPECT_TRUE(read_file(dir / out / f.name) == f.data) << out << " " << f.name;
        }
        auto listing = run_fennox({"-tf", (dir / "peer.zip").string()});
        EXPECT_EQ(listing.status, 0) << listing.err;
        EXPECT_NE(listing.out.find("big.txt"), std::string::npos);
    }
}

TEST(ZipReadPpmd, SharedFixtureExtracts) {
    scratch_dir dir;
    auto r = run_fennox({"-xf", fixture_path("zip/ppmd.zip").string(), "-C", dir.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    struct {
        const char *name;
        const char *md5;
    } expected[] = {{"text.txt", "b7c6a5a42802b59e3a770f4a37661ae5"},
                    {"random.bin", "d9615b50563a86d3471403364a141055"},
                    {"dir/small.txt", "b1946ac92492d2347c6235b4d2611184"},
                    {"empty.txt", "d41d8cd98f00b204e9800998ecf8427e"},
                    {"x86code.bin", "f253ee8d0322462c5f1c393c0c29a91c"}};
    for (const auto &e : expected) {
        auto sum = run_program({"md5sum", (dir / e.name).string()});
        // The md5sum output starts with the 32 hex digits of the digest, followed by the file
        // name.
        EXPECT_EQ(sum.out.substr(0, 32), e.md5) << e.name;
    }
}

// For a member read to its end without an error the status is AR_EOF, not AR_OK, because it is the
// status that ended the data loop.
struct read_result {
    int status = 0;  // of the data, or of the header when that failed
    std::string error;
    std::string data;
};

// Reads the first member of a zip file through the library.
read_result read_first_member(const std::filesystem::path &path, const char *passphrase = nullptr) {
    read_result out;
    archive_handle *h = archive_read_new();
    archive_read_support_format_zip(h);
    if (passphrase != nullptr)
        archive_read_add_passphrase(h, passphrase);
    out.status = archive_read_open_filename(h, path.string().c_str(), 10240);
    archive_entry *entry = nullptr;
    if (out.status == AR_OK)
        out.status = archive_read_next_header(h, &entry);
    if (out.status == AR_OK) {
        const void *block = nullptr;
        size_t size = 0;
        int64_t offset = 0;
        while ((out.status = archive_read_data_block(h, &block, &size, &offset)) == AR_OK)
            out.data.append(static_cast<const char *>(block), size);
    }
    if (archive_error_string(h) != nullptr)
        out.error = archive_error_string(h);
    archive_read_free(h);
    return out;
}

TEST(ZipReadPpmd, ParameterWordsAndDamage) {
    ASSERT_TRUE(have_program("7zz"));
    scratch_dir dir;
    const std::vector<tree_file> one = {{"big.txt", lines_and_noise(100000, 3)}};
    const std::string zip = peer_zip(dir, one, "PPMd:o=8:mem=2m", false);
    ASSERT_GT(zip.size(), 100u);
    // Reads a little-endian 16-bit field. The casts to uint8_t are needed because char may be
    // signed, and a byte such as 0xF0 would otherwise spread its sign over the high bits.
    auto le16 = [&zip](size_t at) { return static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8; };
    ASSERT_EQ(le16(8), 98);
    // The local header has 30 fixed bytes, then the name and the extra field, whose lengths are at
    // offsets 26 and 28. The member's data starts after them with the two-byte PPMd parameter
    // word.
    const size_t word = 30 + le16(26) + le16(28);
    // The low four bits hold the order minus one, so o=8 is stored as 7.
    ASSERT_EQ(static_cast<uint8_t>(zip[word]) & 0xF, 7);

    // The untouched archive must decode first, or the failures below would prove nothing.
    EXPECT_TRUE(read_first_member(dir / "peer.zip").data == one[0].data);

    // The top four bits of the word are the restore method, and the eight in the middle the memory
    // size in MiB minus one. So 0x3017 means order 7 + 1 = 8, 2 MiB and restore method 3, while
    // 0x0010 has order 0 + 1 = 1 with the same memory.
    struct {
        unsigned v;
        const char *message;
    } words[] = {
        {0x0010, "Invalid parameter set in PPMd8 stream (order=1, restore=0)"},
        {0x3017, "Invalid parameter set in PPMd8 stream (order=8, restore=3)"},
    };
    for (const auto &w : words) {
        std::string bad = zip;
        // The word is stored low byte first.
        bad[word] = static_cast<char>(w.v & 0xFF);
        bad[word + 1] = static_cast<char>(w.v >> 8);
        dir.write("bad.zip", bad);
        read_result r = read_first_member(dir / "bad.zip");
        EXPECT_EQ(r.status, AR_FAILED);
        EXPECT_EQ(r.error, w.message);
    }

    // Cut inside the data: streaming from standard input runs out.
    testing_support::run_options cut;
    cut.stdin_data = zip.substr(0, word + 2000);
    auto r = run_fennox({"-xOf", "-"}, cut);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Truncated PPMd8 file body"), std::string::npos) << r.err;

    // Altered data: a wrong symbol, caught by the CRC or an early end.
    std::string altered = zip;
    // Flips a single bit well behind the parameter word, so the parameters stay valid and the
    // decoder does start.
    altered[word + 500] = static_cast<char>(altered[word + 500] ^ 0x40);
    dir.write("altered.zip", altered);
    read_result a = read_first_member(dir / "altered.zip");
    // Which error appears depends on how the decoder goes astray, so any status but a clean end
    // will do.
    EXPECT_NE(a.status, AR_EOF);
    EXPECT_FALSE(a.data == one[0].data);
}

// Streaming, a member whose sizes follow its data (flag 0x8) ends at the
// stream's end mark, and the descriptor after it gives the checks.
TEST(ZipReadPpmd, DescriptorAfterTheDataInStreamingMode) {
    ASSERT_TRUE(have_program("7zz"));
    scratch_dir dir;
    const std::vector<tree_file> one = {{"big.txt", lines_and_noise(100000, 5)}};
    std::string zip = peer_zip(dir, one, "PPMd:o=6:mem=1m", false);
    ASSERT_GT(zip.size(), 100u);
    // Reads a little-endian number of up to four bytes, starting from its last and most
    // significant byte.
    auto le = [&zip](size_t at, int width) {
        uint32_t v = 0;
        for (int i = width - 1; i >= 0; i--)
            v = v << 8 | static_cast<uint8_t>(zip[at + i]);
        return v;
    };
    // The compressed size is at offset 18, so this is the first byte after the member's data. It
    // has to be worked out before the sizes are cleared below.
    const size_t data_end = 30 + le(26, 2) + le(28, 2) + le(18, 4);
    const std::string sizes = zip.substr(14, 12);  // CRC, compressed and uncompressed size
    zip[6] = static_cast<char>(zip[6] | 0x08);
    // Twelve bytes replace twelve, so data_end still points to the right place. With the sizes
    // gone from the header, the reader can learn them from the descriptor alone.
    zip.replace(14, 12, std::string(12, '\0'));
    // The descriptor is its signature followed by the saved CRC and sizes. It moves the central
    // directory by 16 bytes without correcting the offsets to it, which is why the archive is read
    // as a stream here.
    zip.insert(data_end, "PK\x07\x08" + sizes);

    testing_support::run_options in;
    in.stdin_data = zip;
    auto r = run_fennox({"-xOf", "-"}, in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == one[0].data);
}

// The parameter word and the data come through the traditional decryption.
TEST(ZipReadPpmd, EncryptedMembersDecodeWithThePassphrase) {
    ASSERT_TRUE(have_program("7zz"));
    scratch_dir dir;
    const std::string data = lines_and_noise(150000, 4);
    dir.write("src/big.txt", data);
    testing_support::run_options in_src;
    in_src.cwd = dir / "src";
    // Asks for the traditional zip encryption by name, with the passphrase "secret".
    auto made = run_program({"7zz", "a", "-tzip", "-mm=PPMd:o=6:mem=1m", "-mem=ZipCrypto", "-psecret",
                             (dir / "peer.zip").string(), "big.txt"},
                            in_src);
    ASSERT_EQ(made.status, 0) << made.err;

    read_result good = read_first_member(dir / "peer.zip", "secret");
    EXPECT_EQ(good.status, AR_EOF) << good.error;
    EXPECT_TRUE(good.data == data);
    // The encryption header checks one byte: one wrong passphrase in 256
    // passes it and fails in the data instead, so several are tried.
    int refused_at_the_header = 0;
    for (const char *guess : {"guess", "guess1", "guess2", "guess3", "guess4", "guess5"}) {
        read_result wrong = read_first_member(dir / "peer.zip", guess);
        // Both ways to fail must give the same status; just the message tells them apart.
        EXPECT_EQ(wrong.status, AR_FAILED) << guess;
        EXPECT_FALSE(wrong.data == data) << guess;
        refused_at_the_header += wrong.error == "Incorrect passphrase";
    }
    // All six guesses would have to pass the one-byte check for this to fail, a chance of about
    // one in 256 to the sixth power.
    EXPECT_GT(refused_at_the_header, 0);
}

}  // namespace
