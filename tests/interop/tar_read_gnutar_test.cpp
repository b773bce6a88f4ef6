// The tar reader against archives that GNU tar writes at test time: every
// dialect, long names, base-256 numbers, volume labels, incremental dumps,
// the four sparse formats and extended attributes. Names, types, links,
// bytes and holes must match what GNU tar itself lists and extracts.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/tar_read_memory.h"
#include "support/harness.h"
#include "tessarolin/entry.h"

namespace {

using testing_support::shell;
using testing_support::lines;

// Only the working directory is set; everything else keeps its default. The options come back by
// value, so a caller such as gnu_verbose_listing can add to them.
testing_support::run_options in(const std::filesystem::path &cwd)
{
    testing_support::run_options options;
    options.cwd = cwd;
    return options;
}

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::scratch_dir;
using tar_memory::read_tar_file;

// The names GNU tar lists, in archive order.
std::vector<std::string> gnu_listing(const fs::path &archive)
{
    const auto r = run_program({"tar", "-tf", archive.string()});
    // This check is not fatal: after a failed run the names printed so far are still returned, and
    // the caller's comparison then fails too.
    EXPECT_EQ(r.status, 0) << r.err;
    return lines(r.out);
}

// GNU tar's verbose listing, one line of words per member.
std::vector<std::vector<std::string>> gnu_verbose_listing(const fs::path &archive)
{
    auto options = in(archive.parent_path());
    // verbose_words formats times with gmtime, so tar has to print UTC as well, whatever zone the
    // machine is set to.
    options.env["TZ"] = "UTC";
    // --numeric-owner prints ids instead of names, and --full-time prints seconds and any
    // fraction, where the plain listing stops at minutes. verbose_words builds its text in the
    // same terms.
    const auto r = run_program({"tar", "--numeric-owner", "--full-time", "-tvf", archive.string()}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> out;
    for (const auto &line : lines(r.out)) {
        std::vector<std::string> words;
        std::istringstream in_line(line);
        // tar pads its columns to varying widths. Splitting at white space drops the padding, so
        // both sides can be compared word by word.
        for (std::string w; in_line >> w;)
            words.push_back(w);
        out.push_back(words);
    }
    return out;
}

// Our entry in the words of that listing.
std::vector<std::string> verbose_words(const tar_memory::listed_entry &e)
{
    char when[32];
    const time_t t = static_cast<time_t>(e.mtime);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
    std::string time_text = when;
    if (e.mtime_ns != 0) {  // pax times have nanoseconds, shown without trailing zeros
        char fraction[16];
        // Nine padded digits keep the place value: 5000000 ns gives ".005000000", cut to ".005",
        // and 500000000 ns gives ".5". Since the value is not zero here, some digit survives the
        // cut and the point never stands alone.
        std::snprintf(fraction, sizeof fraction, ".%09d", static_cast<int>(e.mtime_ns));
        time_text += std::string(fraction).substr(0, std::string(fraction).find_last_not_of('0') + 1);
    }
    // The listing has ten mode characters, one for the type and nine for permissions, so anything
    // strmode holds after them is cut off.
    std::string text = e.strmode.substr(0, 10) + " " + std::to_string(e.uid) + "/" + std::to_string(e.gid) + " " +
                       std::to_string(e.size) + " " + time_text + " " + e.path;
    if (!e.hardlink.empty())
        text += " link to " + e.hardlink;
    if (!e.symlink.empty())
        text += " -> " + e.symlink;
    std::vector<std::string> words;
    std::istringstream in_text(text);
    for (std::string w; in_text >> w;)
        words.push_back(w);
    return words;
}

// The data regions of a file as the file system reports them.
std::vector<std::pair<int64_t, int64_t>> data_regions(const fs::path &file)
{
    // SEEK_DATA finds where the next data starts and SEEK_HOLE where it ends; the end of the file
    // counts as a hole, so a last data region is closed too. When only a hole is left, SEEK_DATA
    // raises OSError and the loop ends, so a file that is all hole prints nothing.
    const auto r = run_program({"python3", "-c",
                                "import os,sys\n"
                                "fd=os.open(sys.argv[1],os.O_RDONLY);end=os.fstat(fd).st_size;off=0\n"
                                "while off<end:\n"
                                "  try: d=os.lseek(fd,off,os.SEEK_DATA)\n"
                                "  except OSError: break\n"
                                "  h=os.lseek(fd,d,os.SEEK_HOLE);print(d,h-d);off=h\n",
                                file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto &line : lines(r.out)) {
        // Each line is an offset and a length, such as "3145728 4096" for 4 KiB of data at 3 MiB.
        const size_t space = line.find(' ');
        out.emplace_back(std::stoll(line.substr(0, space)), std::stoll(line.substr(space + 1)));
    }
    return out;
}

// 131 bytes, which fit ustar's 155-byte prefix field, while the 90 bytes of the file name fit its
// 100-byte name field. The whole path has 222 bytes.
const std::string long_dir = std::string(60, 'd') + "/" + std::string(70, 'e');
// Over 100 bytes in all, yet ustar can split it into prefix and name.
const std::string long_file = long_dir + "/" + std::string(90, 'f');

// A tree with one of every kind of member, in src/.
void make_tree(const fs::path &root)
{
    // random.bin fills 136 blocks of 512 bytes and 368 bytes of another, so its reading crosses
    // many blocks and must stop before the padding. The long directory stays empty here; a test
    // that wants a file in it adds one.
    shell(root,
          "mkdir -p src/dir 'src/" + long_dir +
              "'\n"
              "cd src\n"
              "printf 'hello\\n' > a.txt\n"
              ": > empty\n"
              "head -c 70000 /dev/urandom > random.bin\n"
              "ln -s a.txt link\n"
              "ln a.txt hard\n"
              "mkfifo fifo\n");
}

struct dialect {
    const char *format;
    bool long_names;  // names beyond 100 bytes can be stored
    // The name the reader must report. The oldgnu and gnu dialects share one header magic and so
    // one name, while a v7 header has no magic to tell it by.
    const char *expected_format_name;
};

// Each dialect gets a fresh tree. GNU tar archives and extracts it, and the reader's entries are
// then held against the extracted files and against GNU tar's two listings.
TEST(TarReadGnuTar, EveryDialectListsAndExtractsLikeGnuTar)
{
    const dialect dialects[] = {
        {"v7", false, "tar (non-POSIX)"},
        {"oldgnu", true, "GNU tar format"},
        {"gnu", true, "GNU tar format"},
        {"ustar", true, "POSIX ustar format"},
        {"posix", true, "POSIX pax interchange format"},
    };
    for (const dialect &d : dialects) {
        SCOPED_TRACE(d.format);
        scratch_dir dir;
        make_tree(dir.path());
        // v7 has no type for FIFOs
        std::string members = std::string("a.txt empty random.bin link hard dir") +
                              (std::string(d.format) == "v7" ? "" : " fifo");
        if (d.long_names) {
            shell(dir.path(), "printf 'deep\\n' > 'src/" + long_file + "' && ln -s '" + long_file +
                                  "' src/longlink_target_is_long");
            members += " '" + long_file + "'";
            // ustar can split a long name, but not a link target: the 222 bytes would have to fit
            // the 100-byte link field.
            if (std::string(d.format) != "ustar")
                members += " longlink_target_is_long";
        }
        shell(dir.path(), std::string("tar --format=") + d.format + " -cf t.tar -C src " + members +
                              " && mkdir out && tar -xf t.tar -C out");
        const auto r = read_tar_file((dir / "t.tar").string());
        EXPECT_EQ(r.end_status, AR_EOF) << r.end_error;
        EXPECT_EQ(r.format_name, d.expected_format_name);
        std::vector<std::string> names;
        std::vector<std::vector<std::string>> verbose;
        for (const auto &e : r.entries) {
            verbose.push_back(verbose_words(e));
            EXPECT_EQ(e.status, AR_OK) << e.path << ": " << e.error;
            names.push_back(e.path);
            const fs::path extracted = dir / "out" / e.path;
            // symlink_status looks at the extracted object itself, so a symbolic link standing
            // where a file belongs fails the check instead of being judged by its target.
            const auto status = fs::symlink_status(extracted);
            // Hard links are left out because the archive holds no data for them, while the
            // extracted file shows the full content of a.txt.
            if (e.type == AE_IFREG && e.hardlink.empty()) {
                EXPECT_TRUE(fs::is_regular_file(status)) << e.path;
                EXPECT_EQ(e.data, read_file(extracted)) << e.path;
                EXPECT_EQ(e.size, static_cast<int64_t>(fs::file_size(extracted))) << e.path;
            } else if (e.type == AE_IFLNK) {
                EXPECT_EQ(e.symlink, fs::read_symlink(extracted).string()) << e.path;
            } else if (e.type == AE_IFDIR) {
                EXPECT_TRUE(fs::is_directory(status)) << e.path;
            } else if (e.type == AE_IFIFO) {
                EXPECT_EQ(status.type(), fs::file_type::fifo) << e.path;
            }
            if (!e.hardlink.empty()) {
                // Members are archived in the order given. As a.txt comes before hard, tar stores
                // the data with a.txt and makes hard the link; swapping them in the member list
                // would turn this round.
                EXPECT_EQ(e.hardlink, "a.txt");
                EXPECT_EQ(e.size, 0);
            }
        }
        // The loop checks only entries that were read. Comparing the complete lists also catches a
        // missing, extra or misplaced one.
        EXPECT_EQ(names, gnu_listing(dir / "t.tar"));
        EXPECT_EQ(verbose, gnu_verbose_listing(dir / "t.tar"));
    }
}

// Seven octal digits end at 2097151 and eleven at 8589934591, so both ids and the 9 GiB size lie
// beyond what their octal fields can hold.
TEST(TarReadGnuTar, Base256IdsAndSizes)
{
    scratch_dir dir;
    // truncate makes big one single hole, and --sparse keeps tar from writing 9 GiB of zeros into
    // the archive.
    shell(dir.path(), "mkdir src && printf x > src/small && truncate -s 9G src/big && "
                      "tar --format=gnu --sparse --owner=:3000000 --group=:4000000 -cf t.tar -C src small big");
    const auto r = read_tar_file((dir / "t.tar").string());
    // Fatal, because the lines below index the entries and must not run when there are fewer.
    ASSERT_EQ(r.entries.size(), 2u) << r.end_error;
    EXPECT_EQ(r.entries[0].uid, 3000000);
    EXPECT_EQ(r.entries[0].gid, 4000000);
    EXPECT_EQ(r.entries[0].data, "x");
    EXPECT_EQ(r.entries[1].size, 9LL << 30);
    EXPECT_EQ(r.entries[1].data_status, AR_EOF);
    EXPECT_EQ(r.entries[1].data_end, 9LL << 30) << "the offset at the end is the size";
}

TEST(TarReadGnuTar, VolumeLabelsAndIncrementalDumps)
{
    scratch_dir dir;
    make_tree(dir.path());
    shell(dir.path(), "tar -V 'Backup 1' -cf v.tar -C src a.txt && tar -g snapshot -cf d.tar -C src dir a.txt");
    auto r = read_tar_file((dir / "v.tar").string());
    ASSERT_EQ(r.entries.size(), 1u) << r.end_error;
    EXPECT_EQ(r.entries[0].path, "a.txt") << "the label is not an entry";
    EXPECT_EQ(r.entries[0].data, "hello\n");

    r = read_tar_file((dir / "d.tar").string());
    EXPECT_EQ(r.end_status, AR_EOF) << r.end_error;
    ASSERT_EQ(r.entries.size(), 2u);
    // a.txt comes first in the dump although the command names dir first.
    EXPECT_EQ(r.entries[0].data, "hello\n");
    EXPECT_EQ(r.entries[1].path, "dir/");
    EXPECT_EQ(r.entries[1].type, AE_IFDIR);
    // dir is empty, so its listing is just the closing zero byte. The explicit length keeps that
    // byte; the literal alone would make an empty string.
    EXPECT_EQ(r.entries[1].data, std::string("\0", 1)) << "the dump directory's listing is its data";
}

// A sparse file with six data stretches (more than the four descriptors of
// an old GNU header) and a trailing hole.
// Sparse files in src/: sp with data at its start and a hole at its end,
// lead with a hole at its start, none all hole and far with its data past
// 8 GiB, where the map's offsets outgrow eleven octal digits.
void make_sparse(const fs::path &root)
{
    using testing_support::make_sparse_file;
    make_sparse_file(root / "src/sp", 10 << 20, {0, 1 << 20, 3 << 20, 5 << 20, 7 << 20, 9 << 20});
    // The size ends 4096 bytes after the only data offset, so this file has no trailing hole.
    make_sparse_file(root / "src/lead", (3 << 20) + 4096, {3 << 20});
    make_sparse_file(root / "src/none", int64_t{9} << 30, {});
    // The offset 9663676416 is past 8589934591, the largest number in eleven octal digits. The
    // int64_t matters: 9 << 30 does not fit an int.
    make_sparse_file(root / "src/far", (int64_t{9} << 30) + 8192, {1 << 20, int64_t{9} << 30});
}

TEST(TarReadGnuTar, SparseFormatsGiveTheFileAndItsHoles)
{
    // Each format keeps the map in a different place or notation, so each row takes its own path
    // through the reader.
    struct {
        const char *options;
        const char *name;
    } formats[] = {
        {"--format=gnu", "old GNU"},
        {"--format=posix --sparse-version=0.0", "0.0"},
        {"--format=posix --sparse-version=0.1", "0.1"},
        {"--format=posix --sparse-version=1.0", "1.0"},
    };
    // These rows repeat what make_sparse builds, in the order the members are archived, so one
    // index serves both the rows and the entries.
    const struct {
        const char *name;
        int64_t size;
        size_t regions;  // as the file system reports them
    } files[] = {
        {"sp", 10 << 20, 6},
        {"lead", (3 << 20) + 4096, 1},
        {"none", int64_t{9} << 30, 0},
        {"far", (int64_t{9} << 30) + 8192, 2},
    };
    for (const auto &f : formats) {
        SCOPED_TRACE(f.name);
        scratch_dir dir;
        make_sparse(dir.path());
        shell(dir.path(), std::string("tar --sparse ") + f.options +
                              " -cf t.tar -C src sp lead none far && mkdir out && tar -xf t.tar -C out");
        const auto r = read_tar_file((dir / "t.tar").string(), "", 4000);
        ASSERT_EQ(r.entries.size(), std::size(files)) << r.end_error;
        for (size_t i = 0; i < std::size(files); ++i) {
            SCOPED_TRACE(files[i].name);
            const auto expected_regions = data_regions(dir / "src" / files[i].name);
            // Checks the ground of the test first: on a file system that fills holes the expected
            // regions would be wrong, and the test stops here instead of blaming the reader.
            ASSERT_EQ(expected_regions.size(), files[i].regions) << "the file system keeps holes";
            const auto &e = r.entries[i];
            EXPECT_EQ(e.status, AR_OK) << e.error;
            EXPECT_EQ(e.path, files[i].name);
            EXPECT_EQ(e.size, files[i].size);
            EXPECT_EQ(e.data_end, files[i].size);
            auto regions = e.sparse;  // an all-hole map may name one empty region at the end
            // Without this, none would fail on a region such as {9663676416, 0}, as the file
            // system reports no region for it at all.
            std::erase_if(regions, [](const auto &region) { return region.second == 0; });
            EXPECT_EQ(regions, expected_regions);
            // sp and lead are compared byte by byte. The two 9 GiB files would be too much to
            // load, so for them the size, the end offset and the regions have to do.
            if (files[i].size < (64 << 20)) {
                EXPECT_EQ(e.data, read_file(dir / "out" / files[i].name));
            }
        }
        EXPECT_EQ(gnu_listing(dir / "t.tar"), (std::vector<std::string>{"sp", "lead", "none", "far"}));
    }
}

TEST(TarReadGnuTar, ExtendedAttributesAndAcls)
{
    scratch_dir dir;
    // The zero byte in the attribute's value travels as an escape that Python resolves, since a
    // command line argument cannot contain a real one.
    shell(dir.path(), "mkdir src && printf a > src/f && "
                      "python3 -c \"import os; os.setxattr('src/f','user.comment',b'v\\x00bin')\" && "
                      "setfacl -m u:1234:r-x,g:99:rw- src/f && "
                      "tar --format=posix --xattrs --xattrs-include='user.*' --acls -cf t.tar -C src f");
    const auto r = read_tar_file((dir / "t.tar").string());
    ASSERT_EQ(r.entries.size(), 1u) << r.end_error;
    const auto &e = r.entries[0];
    EXPECT_EQ(e.status, AR_OK) << e.error;
    // Five bytes with a zero in the middle: a value handled as a C string would end after "v". The
    // whole list is compared, so the ACL must not turn up as a second attribute.
    const std::vector<std::pair<std::string, std::string>> xattrs = {{"user.comment", std::string("v\0bin", 5)}};
    EXPECT_EQ(e.xattrs, xattrs);
    // Searched for, not compared whole, because the text can also hold the owner's, the mask's and
    // other entries.
    EXPECT_NE(e.acl_text.find("user:1234:r-x"), std::string::npos) << e.acl_text;
    EXPECT_NE(e.acl_text.find("group:99:rw-"), std::string::npos) << e.acl_text;
}

// The time is 1.5 s before 1970. Nanoseconds count forward from the second below, so it reads as
// -2 s + 500000000 ns; cutting towards zero would give -1 s.
TEST(TarReadGnuTar, PreEpochFractionalTime)
{
    scratch_dir dir;
    shell(dir.path(), "touch -d '1969-12-31 23:59:58.5 UTC' f && tar --format=posix -cf t.tar f");
    const auto r = read_tar_file((dir / "t.tar").string());
    ASSERT_EQ(r.entries.size(), 1u) << r.end_error;
    EXPECT_EQ(r.entries[0].mtime, -2);
    EXPECT_EQ(r.entries[0].mtime_ns, 500000000);
}

}  // namespace
