// The zip reader through fennox on archives of Info-ZIP zip and Python's
// zipfile, read from a file (central directory) and from a pipe (local
// headers), and on published archives with encrypted and refused members.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using testing_support::shell;

namespace fs = std::filesystem;
using testing_support::fixture_path;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::run_program;
using testing_support::run_result;
using testing_support::scratch_dir;

testing_support::run_options in(const fs::path &cwd, const std::string &stdin_data = "")
{
    testing_support::run_options options;
    options.cwd = cwd;
    options.stdin_data = stdin_data;
    return options;
}

// A tree with a deflated and a stored file, an empty one, a directory, an
// executable and a symbolic link (encrypted too when the archive is).
void make_tree(const scratch_dir &dir)
{
    dir.write("tree/text.txt", std::string(20000, 't') + "\n");
    dir.write("tree/sub/packed.bin", std::string(3000, '\x01'));
    dir.write("tree/sub/empty", "");
    dir.write("tree/run.sh", "#!/bin/sh\n");
    shell(dir.path(), "chmod 755 tree/run.sh && ln -s sub/packed.bin tree/link");
}

// Extracts `archive` (a path, or "-" with `input` on standard input) into
// out/ and compares it with tree/.
void expect_extracted_tree(const scratch_dir &dir, const std::string &archive, const std::string &input,
                           std::vector<std::string> extra = {})
{
    fs::create_directory(dir / "out");
    std::vector<std::string> args = {"-xf", archive, "-C", (dir / "out").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const run_result r = run_fennox(args, in(dir.path(), input));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *name : {"text.txt", "sub/packed.bin", "sub/empty", "run.sh"})
        EXPECT_EQ(read_file(dir / "out/tree" / name), read_file(dir / "tree" / name)) << name;
    if (input.empty()) {
        // Only the central directory holds the link's type.
        ASSERT_TRUE(fs::is_symlink(dir / "out/tree/link"));
        EXPECT_EQ(fs::read_symlink(dir / "out/tree/link"), "sub/packed.bin");
    }
    fs::remove_all(dir / "out");
}

TEST(ZipReadPeers, InfoZipArchivesFromFileAndPipe)
{
    scratch_dir dir;
    make_tree(dir);
    // Written to a pipe, members end with data descriptors; with -fz every
    // size is in a zip64 block (and in 8-byte descriptors).
    const struct {
        const char *command;
        const char *archive;
    } made[] = {
        {"zip -q -r -y -n .bin a.zip tree", "a.zip"},  // .bin files stored, the rest deflated
        {"zip -q -r -y - tree > piped.zip", "piped.zip"},
        {"zip -q -r -y -fz z64.zip tree", "z64.zip"},
        {"zip -q -r -y -fz - tree > z64piped.zip", "z64piped.zip"},
        {"zip -q -r -y -0 -fz stored.zip tree", "stored.zip"},
    };
    for (const auto &m : made) {
        SCOPED_TRACE(m.command);
        shell(dir.path(), m.command);
        expect_extracted_tree(dir, m.archive, "");
        expect_extracted_tree(dir, "-", read_file(dir / m.archive));
    }

    const run_result list = run_fennox({"-tvf", "a.zip"}, in(dir.path()));
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("tree/link -> sub/packed.bin"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("-rwxr-xr-x"), std::string::npos) << list.out;
    const run_result names = run_fennox({"-tf", "a.zip"}, in(dir.path()));
    const auto unzip = run_program({"sh", "-c", "unzip -Z1 a.zip"}, in(dir.path()));
    EXPECT_EQ(names.out, unzip.out);
}

TEST(ZipReadPeers, InfoZipTraditionalEncryption)
{
    scratch_dir dir;
    make_tree(dir);
    shell(dir.path(), "zip -q -r -y -n .bin -P 'pass word' enc.zip tree && zip -q -r -y -P 'pass word' - tree > piped.zip");
    expect_extracted_tree(dir, "enc.zip", "", {"--passphrase", "pass word"});
    expect_extracted_tree(dir, "-", read_file(dir / "piped.zip"), {"--passphrase", "pass word"});

    // The traditional scheme checks one byte of its random header, so one
    // wrong passphrase in 256 gets past the check and fails later, in the
    // data; of three wrong ones, at least one is refused at once.
    int refused = 0;
    for (const char *other : {"other", "wrong", "nope"}) {
        const run_result wrong = run_fennox({"-xOf", "enc.zip", "--passphrase", other, "tree/text.txt"}, in(dir.path()));
        EXPECT_EQ(wrong.status, 1) << other;
        if (wrong.err.find("tree/text.txt: Incorrect passphrase\n") != std::string::npos) {
            EXPECT_EQ(wrong.out, "");
            ++refused;
        }
    }
    EXPECT_GE(refused, 1);
    // The link's target is encrypted too: listing it needs the passphrase.
    const run_result list = run_fennox({"-tvf", "enc.zip", "--passphrase", "pass word"}, in(dir.path()));
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("tree/link -> sub/packed.bin"), std::string::npos) << list.out;
}

TEST(ZipReadPeers, TimesBefore1970AndAfter2038)
{
    // Info-ZIP stores the extended timestamp's 32 bits signed before 1970
    // and unsigned after 2038; the DOS time beside it tells the two apart.
    // 7zz writes the times as NTFS FILETIMEs instead, in the central
    // directory only (read from a pipe its members have just the DOS time).
    scratch_dir dir;
    const std::vector<std::string> times = {"-315619200", "-1", "1700000000", "2208988800", "4102444800"};
    std::string script = "mkdir in out && cd in";
    for (const auto &t : times)
        script += " && touch -d @" + t + " f" + t;
    shell(dir.path(), script + " && zip -q ../t.zip f* && zip -q - f* > ../piped.zip && 7zz a -bso0 -tzip ../7zz.zip f*");
    for (const char *archive : {"t.zip", "piped.zip", "7zz.zip"}) {
        SCOPED_TRACE(archive);
        std::vector<std::string> inputs = {std::string()};
        if (std::string(archive) != "7zz.zip")
            inputs.push_back(read_file(dir / archive));
        for (const std::string &input : inputs) {
            const run_result r = run_fennox({"-xf", input.empty() ? (dir / archive).string() : "-"},
                                            in(dir / "out", input));
            ASSERT_EQ(r.status, 0) << r.err;
            for (const auto &t : times) {
                const auto stat = run_program({"stat", "-c", "%Y", (dir / "out" / ("f" + t)).string()});
                EXPECT_EQ(stat.out, t + "\n") << (input.empty() ? "file" : "pipe");
            }
            fs::remove_all(dir / "out");
            fs::create_directory(dir / "out");
        }
    }
}

TEST(ZipReadPeers, PythonZip64CommentsAndUtf8Names)
{
    scratch_dir dir;
    const std::string script = R"(
import zipfile
with zipfile.ZipFile('z.zip', 'w') as z:
    z.comment = b'archive comment'
    with z.open(zipfile.ZipInfo('stored \u00e9t\u00e9.txt', (2021, 5, 6, 7, 8, 10)), 'w', force_zip64=True) as f:
        f.write(b'stored' * 1000)
    info = zipfile.ZipInfo('deflated.txt', (2021, 5, 6, 7, 8, 10))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.comment = b'member comment'
    with z.open(info, 'w', force_zip64=True) as f:
        f.write(b'deflated\n' * 5000)
    z.writestr('dir/', b'')
)";
    ASSERT_EQ(run_program({"python3", "-c", script}, in(dir.path())).status, 0);
    for (const std::string &input : {std::string(), read_file(dir / "z.zip")}) {
        SCOPED_TRACE(input.empty() ? "file" : "pipe");
        const run_result list = run_fennox({"-tf", input.empty() ? "z.zip" : "-"}, in(dir.path(), input));
        ASSERT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(list.out, "stored \u00e9t\u00e9.txt\ndeflated.txt\ndir/\n");
        const run_result data = run_fennox({"-xOf", input.empty() ? "z.zip" : "-"}, in(dir.path(), input));
        ASSERT_EQ(data.status, 0) << data.err;
        std::string expected;
        for (int i = 0; i < 1000; ++i)
            expected += "stored";
        for (int i = 0; i < 5000; ++i)
            expected += "deflated\n";
        EXPECT_EQ(data.out, expected);
    }
}

TEST(ZipReadPeers, PythonZip64DescriptorsFromAPipe)
{
    // Written to a pipe, zipfile ends each member with a descriptor, whose
    // sizes are 8 bytes wide under zip64.
    scratch_dir dir;
    const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('big', 'w', force_zip64=True) as f:
        f.write(b'x' * 100000)
    with z.open('small', 'w', force_zip64=True) as f:
        f.write(b'y' * 10)
)";
    const run_result made = run_program({"sh", "-c", "python3 -c \"$0\" | cat", script}, in(dir.path()));
    ASSERT_EQ(made.status, 0) << made.err;
    const run_result r = run_fennox({"-xOf", "-"}, in(dir.path(), made.out));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(100000, 'x') + std::string(10, 'y'));
}

TEST(ZipReadPeers, PublishedArchives)
{
    scratch_dir dir;
    const struct {
        const char *fixture;
        std::vector<std::string> options;
        int status;
        const char *out;
        const char *error;  // a message expected on standard error
    } cases[] = {
        // zip64 end records and sizes; data descriptors.
        {"zip/zip64.zip", {}, 0, "a\n", nullptr},
        {"zip/streamed.zip", {}, 0, "a\n", nullptr},
        {"zip/encrypt.zip", {"--passphrase", "foo"}, 0, "foo\nfoo\n", nullptr},
        {"zip/encrypt.zip", {"--passphrase", "bar"}, 1, "foo\n", "encrypted: Incorrect passphrase"},
        {"zip/aes256.zip", {"--passphrase", "secret"}, 1, "",
         "text.txt: Decryption is unsupported due to lack of crypto library"},
        {"zip/bzip2.zip", {}, 1, "", "text.txt: Unsupported ZIP compression method (12: bzip)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + (c.options.empty() ? "" : " " + c.options[1]));
        for (bool piped : {false, true}) {
            std::vector<std::string> args = {"-xOf", piped ? "-" : fixture_path(c.fixture).string()};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const run_result r = run_fennox(args, in(dir.path(), piped ? read_file(fixture_path(c.fixture)) : ""));
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(r.out, c.out);
            if (c.error != nullptr) {
                EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
            }
        }
        const run_result list = run_fennox({"-tvf", fixture_path(c.fixture).string()}, in(dir.path()));
        EXPECT_EQ(list.status, 0) << list.err;
    }
}

}  // namespace
