// The zip writer read by Info-ZIP unzip, Python's zipfile and 7-Zip: trees
// archived by fennox with each option that changes the layout, archives
// with more than 65535 entries, and offsets and sizes beyond 4 GiB.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "tessarolin/archive.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::run_program;
using testing_support::run_result;
using testing_support::scratch_dir;
using testing_support::shell;

// Leaves the exit status to the caller. The script goes through a shell, so an argument with a
// space, such as the passphrase, must arrive already quoted.
run_result sh(const scratch_dir &dir, const std::string &script)
{
    return run_program({"sh", "-c", script}, testing_support::in_utc(dir));
}

// Python's view of an archive: per member (sorted by name) its name, kind,
// size, DOS time, method, the encryption and UTF-8 flags, and whether its
// data equals the file of that name (a link: its target). testzip checks
// every CRC.
constexpr const char *python_listing = R"(
import stat, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
if len(sys.argv) > 2:
    z.setpassword(sys.argv[2].encode())
assert z.testzip() is None
for i in sorted(z.infolist(), key=lambda i: i.filename):
    mode = i.external_attr >> 16
    kind = 'd' if stat.S_ISDIR(mode) else 'l' if stat.S_ISLNK(mode) else 'f' if stat.S_ISREG(mode) else '?'
    what = ''
    if kind == 'l':
        what = '-> ' + z.read(i).decode()
    elif kind == 'f':
        what = 'same' if z.read(i) == open(i.filename, 'rb').read() else 'differs'
    print(i.filename, kind, i.file_size, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time, i.compress_type,
          i.flag_bits & 0x801, what)
)";

// Files of every kind, all modified at 2020-09-13 12:26:40 UTC.
void make_tree(const scratch_dir &dir)
{
    // The sizes written here (20001, 3000, 0 and 10 bytes) are repeated in expected_listing, so
    // change both together.
    dir.write("tree/text.txt", std::string(20000, 't') + "\n");
    dir.write("tree/sub/packed.bin", std::string(3000, '\x01'));
    dir.write("tree/empty", "");
    dir.write("tree/run.sh", "#!/bin/sh\n");
    // The times are set last, since adding the link changes its directory's time. With -h touch
    // stamps the link itself and not its target. The second is even, so the two-second steps of
    // DOS time lose nothing.
    shell(dir.path(), "chmod 755 tree/run.sh && ln -s sub/packed.bin tree/link && "
                      "find tree -exec touch -h -d @1600000000 {} +");
}

// The listing of the tree as Python sees it, with `method` for the files
// and `encrypted` (0 or 1) for the files with data.
std::string expected_listing(int method, int encrypted)
{
    // Lines follow Python's sort by name, so "tree/sub/" comes before its contents. Directories
    // and the link stay at method 0 and flag 0 in every variant; the link's size is the 14 bytes
    // of its target. The empty file takes the method but not the encryption flag. Directory lines
    // end in a space because their last column is empty.
    const std::string when = " 2020-09-13 12:26:40 ";
    const std::string m = std::to_string(method), e = std::to_string(encrypted);
    return "tree/ d 0" + when + "0 0 \n" +
           "tree/empty f 0" + when + m + " 0 same\n" +
           "tree/link l 14" + when + "0 0 -> sub/packed.bin\n" +
           "tree/run.sh f 10" + when + m + " " + e + " same\n" +
           "tree/sub/ d 0" + when + "0 0 \n" +
           "tree/sub/packed.bin f 3000" + when + m + " " + e + " same\n" +
           "tree/text.txt f 20001" + when + m + " " + e + " same\n";
}

// Both paths name the tree's own top directory. Pass with_link as false for trees extracted from a
// pipe, where the link's type is not available. The ASSERT keeps read_symlink from throwing on
// something that is no link; it leaves this helper only, and the calling test goes on.
void expect_same_tree(const fs::path &out, const fs::path &tree, bool with_link)
{
    for (const char *name : {"text.txt", "sub/packed.bin", "empty", "run.sh"})
        EXPECT_EQ(read_file(out / name), read_file(tree / name)) << name;
    if (with_link) {
        ASSERT_TRUE(fs::is_symlink(out / "link"));
        EXPECT_EQ(fs::read_symlink(out / "link"), "sub/packed.bin");
    }
}

// Each variant archives the same tree in its own scratch directory. Python, unzip and 7-Zip then
// check the archive, and unzip and fennox extract it for comparison with the source.
TEST(ZipWritePeers, TreesByFennoxWithEachLayoutOption)
{
    // method is the number stored in the zip headers, 0 for stored and 8 for deflated. encrypted
    // is the expected flag bit and also decides whether the readers get the passphrase.
    struct variant {
        const char *what;
        std::vector<std::string> args;  // between -c and -f
        int method, encrypted;
    };
    // The last variant names no format: -a has to choose zip from the suffix of a.zip.
    const variant variants[] = {
        {"deflate", {"--format", "zip"}, 8, 0},
        {"store", {"--format", "zip", "--options", "zip:compression=store"}, 0, 0},
        {"zip64 forced", {"--format", "zip", "--options", "zip:zip64"}, 8, 0},
        {"zip64 avoided", {"--format", "zip", "--options", "zip:!zip64"}, 8, 0},
        {"encrypted", {"--format", "zip", "--options", "zip:encryption=zipcrypt", "--passphrase", "pass word"}, 8, 1},
        {"by suffix", {"-a"}, 8, 0},
    };
    for (const variant &v : variants) {
        SCOPED_TRACE(v.what);
        scratch_dir dir;
        make_tree(dir);
        std::vector<std::string> args = {"-c"};
        args.insert(args.end(), v.args.begin(), v.args.end());
        args.insert(args.end(), {"-f", "a.zip", "tree"});
        const run_result made = run_fennox(args, testing_support::in_utc(dir));
        ASSERT_EQ(made.status, 0) << made.err;
        // A local file header must start at the first byte, which also shows that the suffix alone
        // led to a zip archive.
        ASSERT_EQ(read_file(dir / "a.zip").substr(0, 4), "PK\x03\x04");
        const std::string password = v.encrypted ? "pass word" : "";
        // Quoted for the shell that sh() starts; password above is passed to Python directly as
        // one argument and needs no quotes.
        const std::string p = v.encrypted ? " -P 'pass word'" : "";

        // The script opens each member's name as a path to compare the data, so it must run in the
        // directory that holds tree/.
        const run_result python =
            run_program({"python3", "-c", python_listing, "a.zip", password}, testing_support::in_utc(dir));
        EXPECT_EQ(python.status, 0) << python.err;
        EXPECT_EQ(python.out, expected_listing(v.method, v.encrypted));

        const run_result tested = sh(dir, "unzip" + p + " -t a.zip");
        EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
        EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;
        // Python's listing covers only the DOS time, which has no zone; this checks the separate
        // UT timestamp field.
        const run_result info = sh(dir, "unzip -Z -v a.zip");
        EXPECT_NE(info.out.find("file last modified on (UT extra field modtime): 2020 Sep 13 12:26:40 UTC"),
                  std::string::npos)
            << info.out;
        // 7-Zip takes the passphrase joined to -p, so the quotes enclose the whole switch.
        const run_result seven = sh(dir, std::string("7zz t") + (v.encrypted ? " '-ppass word'" : "") + " a.zip");
        EXPECT_EQ(seven.status, 0) << seven.out << seven.err;
        EXPECT_NE(seven.out.find("Everything is Ok"), std::string::npos) << seven.out;

        // Info-ZIP restores the link; our reader does from the file and,
        // without the central directory, the data from a pipe.
        const run_result unzipped = sh(dir, "unzip -q" + p + " a.zip -d peer");
        EXPECT_EQ(unzipped.status, 0) << unzipped.err;
        expect_same_tree(dir / "peer/tree", dir / "tree", true);
        std::vector<std::string> extract = {"-xf", "a.zip", "-C", "own"};
        if (v.encrypted)
            extract.insert(extract.end(), {"--passphrase", "pass word"});
        fs::create_directory(dir / "own");
        const run_result own = run_fennox(extract, testing_support::in_utc(dir));
        EXPECT_EQ(own.status, 0) << own.err;
        expect_same_tree(dir / "own/tree", dir / "tree", true);
        // Positions 1 and 3 are the archive and the target directory. The passphrase was added at
        // the end so that these positions hold for every variant.
        extract[1] = "-";
        extract[3] = "piped";
        fs::create_directory(dir / "piped");
        testing_support::run_options piped = testing_support::in_utc(dir);
        piped.stdin_data = read_file(dir / "a.zip");
        const run_result streamed = run_fennox(extract, piped);
        EXPECT_EQ(streamed.status, 0) << streamed.err;
        expect_same_tree(dir / "piped/tree", dir / "tree", false);
    }
}

// Written to standard output, the archive is padded to a full block, which
// the peers pass over; names are UTF-8 flagged with hdrcharset.
TEST(ZipWritePeers, StandardOutputAndUtf8Names)
{
    scratch_dir dir;
    dir.write("caf\xC3\xA9/\xC3\xA9t\xC3\xA9.txt", "summer\n");
    const run_result made =
        run_fennox({"-c", "--format", "zip", "--options", "zip:hdrcharset=UTF-8", "-f", "-", "caf\xC3\xA9"},
                   testing_support::in_utc(dir));
    ASSERT_EQ(made.status, 0) << made.err;
    // The archive is far smaller than one block of 20 * 512 = 10240 bytes, so padding brings it to
    // exactly that size.
    EXPECT_EQ(made.out.size(), 10240u);
    dir.write("out.zip", made.out);
    const run_result python = run_program(
        {"python3", "-c",
         "import zipfile; z = zipfile.ZipFile('out.zip'); "
         "print([(i.filename, i.flag_bits & 0x800, z.read(i).decode()) for i in z.infolist()])"},
        testing_support::in_utc(dir));
    EXPECT_EQ(python.status, 0) << python.err;
    // 2048 is 0x800, the UTF-8 flag, expected on the directory as well as the file. Without it
    // zipfile would decode the names as code page 437 and they would not match.
    EXPECT_EQ(python.out, "[('caf\xC3\xA9/', 2048, ''), ('caf\xC3\xA9/\xC3\xA9t\xC3\xA9.txt', 2048, 'summer\\n')]\n");
    const run_result tested = sh(dir, "unzip -t out.zip");
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
}

// ---- archives made through the library ----

struct handle_deleter {
    // Frees the handle also when a failed ASSERT leaves the test early. The tests still call
    // archive_write_close themselves, so that its result is checked.
    void operator()(archive_handle *h) const { archive_write_free(h); }
};

// Output whose large writes (the data of a big member, all zero) are not
// kept: the pieces are written at their offsets into a sparse file.
struct sparse_output {
    // Counts the dropped bytes too, so it is both the offset of the next write and, at the end,
    // the size of the file.
    uint64_t position = 0;
    std::vector<std::pair<uint64_t, std::string>> pieces;
};

// Write callback; data is the sparse_output given to archive_write_open. Writes of 1 MiB or more
// only advance the position, so they must be all zero, or the rebuilt file would differ from the
// archive. Returning the full length reports even a dropped write as done.
ar_ssize_t keep_small_writes(archive_handle *, void *data, const void *buffer, size_t length)
{
    auto *out = static_cast<sparse_output *>(data);
    if (length < (1u << 20))
        out->pieces.emplace_back(out->position, std::string(static_cast<const char *>(buffer), length));
    out->position += length;
    return static_cast<ar_ssize_t>(length);
}

void write_sparse(const sparse_output &out, const fs::path &path)
{
    { std::ofstream create(path, std::ios::binary); }
    // Growing the file fills it with zeros, which stand in for the dropped writes. The kept pieces
    // are then laid over them.
    fs::resize_file(path, out.position);
    // Opening for both reading and writing keeps the contents and needs an existing file, hence
    // the creation above; out alone would cut the file back to nothing.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto &[offset, bytes] : out.pieces) {
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

// The caller frees the entry. The size is declared here, before any data is written.
archive_entry *regular(const char *name, int64_t size)
{
    archive_entry *e = archive_entry_new(nullptr);
    archive_entry_copy_pathname(e, name);
    archive_entry_set_mode(e, AE_IFREG | 0644);
    archive_entry_set_size(e, size);
    archive_entry_set_mtime(e, 1600000000, 0);
    return e;
}

// A stored member of 4 GiB + 100 zero bytes and a small one behind it: sizes
// and the second local header's offset need zip64 fields, and the central
// directory lies beyond 4 GiB.
TEST(ZipWritePeers, SizesAndOffsetsBeyond4GiB)
{
    scratch_dir dir;
    constexpr int64_t big_size = (int64_t{1} << 32) + 100;
    // Declared outside the block so that it outlives the handle, whose callback writes to it.
    sparse_output out;
    {
        std::unique_ptr<archive_handle, handle_deleter> h(archive_write_new());
        archive_handle *a = h.get();
        ASSERT_EQ(archive_write_set_format_zip(a), AR_OK);
        // Stored data keeps its full size; deflated zeros would shrink far below 4 GiB and move no
        // offset past it.
        ASSERT_EQ(archive_write_set_options(a, "zip:compression=store"), AR_OK);
        // No blocking, so that the big writes reach the callback in large pieces it can drop, and
        // no padding follows the archive.
        archive_write_set_bytes_per_block(a, 0);
        ASSERT_EQ(archive_write_open(a, &out, nullptr, keep_small_writes, nullptr, nullptr), AR_OK);
        archive_entry *big = regular("big", big_size);
        ASSERT_EQ(archive_write_header(a, big), AR_OK);
        archive_entry_free(big);
        const std::string zeros(64u << 20, '\0');
        // 4 GiB is 64 writes of 64 MiB; the last 100 bytes go in a write of their own, small
        // enough to be kept as a piece.
        for (int64_t left = big_size; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
            ASSERT_EQ(archive_write_data(a, zeros.data(), n), static_cast<ar_ssize_t>(n));
            left -= static_cast<int64_t>(n);
        }
        archive_entry *small = regular("small", 6);
        ASSERT_EQ(archive_write_header(a, small), AR_OK);
        archive_entry_free(small);
        ASSERT_EQ(archive_write_data(a, "after\n", 6), 6);
        ASSERT_EQ(archive_write_close(a), AR_OK);
    }
    write_sparse(out, dir / "big.zip");

    // Reads only the small member, which sparesreading 4 GiB and still proves that its offset was
    // found. The big header starts at 0, the small one past 1 << 32.
    const run_result python = run_program(
        {"python3", "-c",
         "import zipfile; z = zipfile.ZipFile('big.zip'); "
         "print([(i.filename, i.file_size, i.compress_size, i.header_offset > 1 << 32) for i in z.infolist()]); "
         "print(z.read('small'))"},
        testing_support::in_utc(dir));
    EXPECT_EQ(python.status, 0) << python.err;
    EXPECT_EQ(python.out, "[('big', 4294967396, 4294967396, False), ('small', 6, 6, True)]\nb'after\\n'\n");
    const run_result tested = sh(dir, "unzip -t big.zip small");
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
    const run_result seven = sh(dir, "7zz l -slt big.zip");
    EXPECT_EQ(seven.status, 0) << seven.out << seven.err;
    EXPECT_NE(seven.out.find("Path = big\nFolder = -\nSize = 4294967396\nPacked Size = 4294967396\n"),
              std::string::npos)
        << seven.out;
    const run_result own = run_fennox({"-xOf", "big.zip", "small"}, testing_support::in_utc(dir));
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.out, "after\n");
    const run_result listed = run_fennox({"-tvf", "big.zip"}, testing_support::in_utc(dir));
    EXPECT_NE(listed.out.find(" 4294967396 "), std::string::npos) << listed.out;
}

// The plain end record counts entries in 16 bits, where 70000 would wrap to 4464; the full count
// needs the zip64 end record.
TEST(ZipWritePeers, MoreThan65535Entries)
{
    scratch_dir dir;
    {
        std::unique_ptr<archive_handle, handle_deleter> h(archive_write_new());
        archive_handle *a = h.get();
        ASSERT_EQ(archive_write_set_format_zip(a), AR_OK);
        ASSERT_EQ(archive_write_open_filename(a, (dir / "many.zip").c_str()), AR_OK);
        // One entry serves all members: only its name changes, and with size 0 a header is all
        // that each needs.
        archive_entry *e = regular("", 0);
        for (int i = 0; i < 70000; ++i) {
            archive_entry_copy_pathname(e, ("f" + std::to_string(i)).c_str());
            ASSERT_EQ(archive_write_header(a, e), AR_OK);
        }
        archive_entry_free(e);
        ASSERT_EQ(archive_write_close(a), AR_OK);
    }
    const run_result python = run_program(
        {"python3", "-c",
         "import zipfile; z = zipfile.ZipFile('many.zip'); n = z.namelist(); print(len(n), n[0], n[-1])"},
        testing_support::in_utc(dir));
    EXPECT_EQ(python.status, 0) << python.err;
    // The first and last names show that the members kept the order in which they were written.
    EXPECT_EQ(python.out, "70000 f0 f69999\n");
    const run_result tested = sh(dir, "unzip -tq many.zip");
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
    EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;
}

}  // namespace
