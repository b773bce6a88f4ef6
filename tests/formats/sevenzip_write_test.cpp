// The 7-Zip writer: archives checked, listed and extracted by 7-Zip's 7zz,
// the options' answers, and fennox creating archives.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "formats/tar_write_support.h"
#include "support/harness.h"
#include "tessarolin/archive.h"
#include "write/write_handle.h"
#include "write/write_test_util.h"

namespace {

namespace fs = std::filesystem;
using testing_support::have_program;
using testing_support::in_utc;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::run_program;
using testing_support::scratch_dir;
using write_test::entry_ptr;
using write_test::error_of;
using write_test::make_entry;

// 2023-11-14 22:13:20 UTC and a tenth of a microsecond more for each step.
constexpr int64_t stamp = 1700000000;

// One entry for write_7z to write. The constructor's defaults let a test spell out just the
// arguments it varies, so {"f", AE_IFREG, "data"} is a 0644 file with times set. The declared size
// is kept apart from the data so that a test can make the two disagree.
struct entry_spec {
    entry_spec(std::string path_, uint32_t type_ = AE_IFREG, std::string data_ = "", uint32_t perm_ = 0644,
               std::string link_ = "", int64_t declared_size_ = -1, bool times_ = true)
        : path(std::move(path_)), type(type_), data(std::move(data_)), perm(perm_), link(std::move(link_)),
          declared_size(declared_size_), times(times_)
    {
    }
    std::string path;
    uint32_t type;
    std::string data;
    uint32_t perm;
    std::string link;       // symbolic-link target
    int64_t declared_size;  // -1: the data's size
    bool times;             // mtime, atime and ctime set
};

// What the writer answered. Both vectors run parallel to the entries passed in, one element per
// entry, including entries whose header was refused.
struct write_result {
    std::vector<int> header_status;
    std::vector<ar_ssize_t> data_status;
    int close_status = AR_OK;
    std::string close_error;
};

// Runs the writer through its whole life: create, choose the format, apply options, open, write
// entries, close, free. Statuses that a test may want to fail go into the result. The setup steps
// are checked here with EXPECT, because gtest's ASSERT macros need a function returning void.
write_result write_7z(const fs::path &file, const std::vector<entry_spec> &entries, const char *options = nullptr)
{
    write_result out;
    archive_handle *h = archive_write_new();
    EXPECT_EQ(archive_write_set_format_by_name(h, "7zip"), AR_OK);
    if (options != nullptr) {
        EXPECT_EQ(archive_write_set_options(h, options), AR_OK) << error_of(h);
    }
    EXPECT_EQ(archive_write_open_filename(h, file.string().c_str()), AR_OK) << error_of(h);
    for (size_t i = 0; i < entries.size(); ++i) {
        const entry_spec &s = entries[i];
        entry_ptr e = make_entry(s.path.c_str(), s.type);
        archive_entry_set_perm(e.get(), s.perm);
        // A declared size of 0 or more overrides the real one: "abcd" declared as 10 promises six
        // bytes that never come, and "12345" declared as 3 offers two too many.
        archive_entry_set_size(e.get(), s.declared_size >= 0 ? s.declared_size : static_cast<int64_t>(s.data.size()));
        if (!s.link.empty())
            archive_entry_set_symlink(e.get(), s.link.c_str());
        if (s.times) {
            // 7-Zip times count in steps of 100 ns, so each entry gets its own smallest
            // distinguishable time: entry 3 has 300 ns and lists as .0000003. A time attached to
            // the wrong entry after reordering would show. Access and change times lie one and two
            // seconds later, so mixing up the three fields shows as well.
            const auto n = static_cast<int32_t>(i * 100);
            archive_entry_set_mtime(e.get(), stamp, n);
            archive_entry_set_atime(e.get(), stamp + 1, n);
            archive_entry_set_ctime(e.get(), stamp + 2, n);
        }
        // The loop goes on after a refused header, which lets a test check that later entries are
        // still accepted.
        out.header_status.push_back(archive_write_header(h, e.get()));
        // An entry without data makes no write call and records 0. Otherwise the value is the
        // writer's count of accepted bytes, which may be less than was offered.
        out.data_status.push_back(s.data.empty() ? 0 : archive_write_data(h, s.data.data(), s.data.size()));
    }
    out.close_status = archive_write_close(h);
    // The message has to be copied out before the handle is freed on the next line.
    out.close_error = error_of(h);
    archive_write_free(h);
    return out;
}

// One "key = value" block of `7zz l -slt` per entry, in header order.
std::vector<std::map<std::string, std::string>> list_7z(const scratch_dir &dir, const fs::path &file,
                                                       std::map<std::string, std::string> *archive = nullptr)
{
    // 7zz prints times in the local zone, so it runs in UTC to match the times written out in the
    // tests.
    const auto r = run_program({"7zz", "l", "-slt", file.string()}, in_utc(dir));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::map<std::string, std::string>> entries;
    std::map<std::string, std::string> archive_block;
    bool in_entries = false;
    // The map that receives the current lines, or null between blocks. It is null whenever entries
    // grows, so it is never used after emplace_back may have moved the maps.
    std::map<std::string, std::string> *block = nullptr;
    for (const auto &line : testing_support::lines(r.out)) {
        // The dashed line divides the properties of the archive from those of its entries. Blocks
        // before it share archive_block, where a later value replaces an earlier one under the
        // same key.
        if (line == "----------") {
            in_entries = true;
            continue;
        }
        // The split is at the first separator, so a value may itself contain " = ". A key with
        // nothing after the separator still counts and gets an empty string.
        const auto eq = line.find(" = ");
        if (line.empty() || eq == std::string::npos) {
            block = nullptr;
            continue;
        }
        // A new map is started at the first key line after a gap, not at the gap itself, so
        // several blank lines in a row add no empty entries.
        if (block == nullptr) {
            if (in_entries) {
                entries.emplace_back();
                block = &entries.back();
            } else {
                block = &archive_block;
            }
        }
        (*block)[line.substr(0, eq)] = line.substr(eq + 3);
    }
    if (archive != nullptr)
        *archive = archive_block;
    return entries;
}

// Has 7zz verify the archive, asking for both a zero exit status and the success message. A
// missing 7zz is a fatal failure, but the ASSERT returns from this helper alone and the calling
// test carries on.
void expect_7zz_test_passes(const fs::path &file)
{
    ASSERT_TRUE(have_program("7zz"));
    const auto r = run_program({"7zz", "t", file.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Everything is Ok"), std::string::npos) << r.out;
}

// Extracts into the directory "out" under the scratch directory, the same one on each call. Tests
// that extract repeatedly within one scratch directory remove it in between, or files from an
// earlier round could satisfy a later check.
fs::path extract_7z(const scratch_dir &dir, const fs::path &file)
{
    const fs::path out = dir / "out";
    fs::create_directories(out);
    // The output switch takes its path joined on without a space, and -y answers 7zz's questions
    // so that it cannot wait for input.
    const auto r = run_program({"7zz", "x", "-y", "-o" + out.string(), file.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return out;
}

// The CRC-32 as 7zz prints it, eight upper-case hex digits with leading zeros, so the two can be
// compared as text.
std::string crc_text(const std::string &data)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08lX", crc32(0, reinterpret_cast<const Bytef *>(data.data()),
                                                   static_cast<uInt>(data.size())));
    return text;
}

// Compressible and incompressible bytes, more than one 61440-byte buffer.
std::string sample_data(size_t size, unsigned seed)
{
    // The same size and seed give the same bytes on each run. Blocks of 4096 bytes alternate,
    // starting with a repeating a to g and followed by pseudo-random bytes.
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        // The unsigned arithmetic wraps at 32 bits by design. The top byte is the one used, since
        // the low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        data[i] = (i / 4096) % 2 == 0 ? static_cast<char>('a' + i % 7) : static_cast<char>(x >> 24);
    }
    return data;
}

TEST(SevenZipWrite, PeerListsAndRestoresEveryKindOfEntry)
{
    // The non-ASCII name below is given as UTF-8 bytes, so the test needs a UTF-8 locale for its
    // conversion.
    const tar_write_testing::utf8_locale utf8;
    scratch_dir dir;
    const fs::path file = dir / "kinds.7z";
    const std::string big = sample_data(200000, 1);
    // Directories come before, between and after files, and "top" follows its own children, so
    // arrival order differs from the order expected in the archive. The literal with the accented
    // letters is broken before "e" because that letter would otherwise be read as one more hex
    // digit of the escape.
    const std::vector<entry_spec> entries = {
        {"top/b", AE_IFDIR, "", 0755},
        {"top/file.txt", AE_IFREG, "hello\n"},
        {"top/empty", AE_IFREG, ""},
        {"top/gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC.txt", AE_IFREG, "non-ASCII"},
        {"top/link", AE_IFLNK, "", 0777, "file.txt"},
        {"top/readonly", AE_IFREG, "ro", 0444},
        {"top/aa", AE_IFDIR, "", 0700},
        {"top", AE_IFDIR, "", 0755},
        {"top/big", AE_IFREG, big, 0600, "", -1, false},
    };
    const write_result w = write_7z(file, entries);
    for (int s : w.header_status)
        EXPECT_EQ(s, AR_OK);
    ASSERT_EQ(w.close_status, AR_OK) << w.close_error;
    expect_7zz_test_passes(file);

    std::map<std::string, std::string> archive;
    const auto listed = list_7z(dir, file, &archive);
    EXPECT_EQ(archive["Method"], "Deflate");
    // One block means that the five entries with data share a single compressed stream.
    EXPECT_EQ(archive["Blocks"], "1");
    // Entries with data in arrival order, then the empty files, then the
    // directories, the shorter names first.
    const struct {
        // The attributes are the Windows-style flags followed by the Unix mode. The 0444 file also
        // gains R for read-only, and directories show D in place of A. The modified time is blank
        // for top/big, which was written without times.
        const char *path, *size, *attributes, *crc, *modified;
    } expected[] = {
        {"top/file.txt", "6", "A -rw-r--r--", "", "2023-11-14 22:13:20.0000001"},
        {"top/gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC.txt", "9", "A -rw-r--r--", "", "2023-11-14 22:13:20.0000003"},
        {"top/link", "8", "A lrwxrwxrwx", "", "2023-11-14 22:13:20.0000004"},
        {"top/readonly", "2", "RA -r--r--r--", "", "2023-11-14 22:13:20.0000005"},
        {"top/big", "200000", "A -rw-------", "", ""},
        {"top/empty", "0", "A -rw-r--r--", "", "2023-11-14 22:13:20.0000002"},
        {"top", "0", "D drwxr-xr-x", "", "2023-11-14 22:13:20.0000007"},
        {"top/b", "0", "D drwxr-xr-x", "", "2023-11-14 22:13:20.0000000"},
        {"top/aa", "0", "D drwx------", "", "2023-11-14 22:13:20.0000006"},
    };
    ASSERT_EQ(listed.size(), std::size(expected));
    // The bytes stored for each entry that has any. A link's data is its target, hence the size of
    // 8 for "file.txt". Names not found here, the directories and the empty file, must list
    // neither a CRC nor a method.
    const std::map<std::string, std::string> data_of = {{"top/file.txt", "hello\n"},
                                                        {entries[3].path, "non-ASCII"},
                                                        {"top/link", "file.txt"},
                                                        {"top/readonly", "ro"},
                                                        {"top/big", big}};
    for (size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        // A copy, because the map's operator[] is not const: it inserts an empty string for a key
        // that 7zz did not print.
        auto e = listed[i];
        EXPECT_EQ(e["Path"], expected[i].path);
        EXPECT_EQ(e["Size"], expected[i].size);
        EXPECT_EQ(e["Attributes"], expected[i].attributes);
        EXPECT_EQ(e["Modified"], expected[i].modified);
        const auto data = data_of.find(expected[i].path);
        EXPECT_EQ(e["CRC"], data != data_of.end() ? crc_text(data->second) : "");
        EXPECT_EQ(e["Method"], data != data_of.end() ? "Deflate" : "");
    }
    // The first listed entry is top/file.txt, which was entry 1 on arrival: one step of 100 ns,
    // with the access time one second past the modification time. The entry's ctime is what 7zz
    // shows as Created, two seconds past.
    EXPECT_EQ(listed[0].at("Accessed"), "2023-11-14 22:13:21.0000001");
    EXPECT_EQ(listed[0].at("Created"), "2023-11-14 22:13:22.0000001");

    const fs::path out = extract_7z(dir, file);
    EXPECT_EQ(read_file(out / "top/file.txt"), "hello\n");
    EXPECT_EQ(read_file(out / entries[3].path), "non-ASCII");
    EXPECT_EQ(read_file(out / "top/big"), big);
    EXPECT_EQ(read_file(out / "top/empty"), "");
    EXPECT_TRUE(fs::is_directory(out / "top/aa"));
    EXPECT_TRUE(fs::is_directory(out / "top/b"));
    // Fatal on failure, since read_symlink throws when the path is not a symbolic link.
    ASSERT_TRUE(fs::is_symlink(out / "top/link"));
    EXPECT_EQ(fs::read_symlink(out / "top/link"), "file.txt");
}

// One entry as our reader reports it. The strings are copies, so they outlive the archive handle,
// which is freed before the results are returned.
struct read_back {
    std::string path, data, link;
    uint32_t mode = 0;
    int64_t size = 0, mtime = 0;
    int32_t mtime_nsec = 0;
};

// Reads the archive from front to back, draining the data of an entry before asking for the next
// header. The reader has every format enabled, so it must recognise 7-Zip by itself.
std::vector<read_back> read_with_ours(const fs::path &file)
{
    std::vector<read_back> entries;
    archive_handle *h = archive_read_new();
    archive_read_support_format_all(h);
    EXPECT_EQ(archive_read_open_filename(h, file.string().c_str(), 10240), AR_OK) << error_of(h);
    archive_entry *entry = nullptr;
    int r;
    while ((r = archive_read_next_header(h, &entry)) == AR_OK) {
        read_back e;
        e.path = archive_entry_pathname(entry);
        e.mode = archive_entry_mode(entry);
        e.size = archive_entry_size(entry);
        e.mtime = archive_entry_mtime(entry);
        e.mtime_nsec = archive_entry_mtime_nsec(entry);
        // The target is null for an entry that is not a symbolic link, and a std::string must not
        // be assigned a null pointer.
        if (archive_entry_symlink(entry) != nullptr)
            e.link = archive_entry_symlink(entry);
        const void *block;
        size_t size;
        int64_t offset;
        int data_status;
        while ((data_status = archive_read_data_block(h, &block, &size, &offset)) == AR_OK)
            e.data.append(static_cast<const char *>(block), size);
        // The block loop stops at any status but AR_OK, so this check tells a proper end of the
        // data from an error halfway. The check on r after the header loop does the same for the
        // whole archive.
        EXPECT_EQ(data_status, AR_EOF) << error_of(h);
        entries.push_back(e);
    }
    EXPECT_EQ(r, AR_EOF) << error_of(h);
    EXPECT_EQ(archive_format(h), AR_FORMAT_7ZIP);
    archive_read_free(h);
    return entries;
}

TEST(SevenZipWrite, OurReaderReadsEachMethodBack)
{
    const tar_write_testing::utf8_locale utf8;
    const std::string big = sample_data(130000, 7);
    const std::vector<entry_spec> entries = {
        {"d", AE_IFDIR, "", 0750},
        {"d/file", AE_IFREG, "text\n", 0640},
        {"d/big", AE_IFREG, big, 0600},
        {"d/empty", AE_IFREG, "", 0444},
        {"d/link", AE_IFLNK, "", 0777, "file"},
        {"d/\xC3\xA9t\xC3\xA9", AE_IFREG, "summer", 0644},
    };
    for (const char *options : {"compression=copy", "compression=deflate", "compression=ppmd"}) {
        SCOPED_TRACE(options);
        scratch_dir dir;
        const fs::path file = dir / "ours.7z";
        ASSERT_EQ(write_7z(file, entries, options).close_status, AR_OK);
        const auto back = read_with_ours(file);
        // Files with data, then empty ones, then the directory.
        const struct {
            // Index into entries of the spec that should come out at this position. It also yields
            // the expected nanoseconds: d/link is spec 4 and must carry 400.
            size_t spec;
            const char *path;
            uint32_t mode;
        } expected[] = {{1, "d/file", AE_IFREG | 0640},      {2, "d/big", AE_IFREG | 0600},
                        {4, "d/link", AE_IFLNK | 0777},      {5, "d/\xC3\xA9t\xC3\xA9", AE_IFREG | 0644},
                        {3, "d/empty", AE_IFREG | 0444},     {0, "d/", AE_IFDIR | 0750}};
        ASSERT_EQ(back.size(), std::size(expected));
        for (size_t i = 0; i < back.size(); ++i) {
            const entry_spec &spec = entries[expected[i].spec];
            SCOPED_TRACE(spec.path);
            // The path comes from the expected table and not from the spec, because the directory
            // written as "d" reads back as "d/".
            EXPECT_EQ(back[i].path, expected[i].path);
            EXPECT_EQ(back[i].mode, expected[i].mode);
            // For the link this expects no data at all: the reader hands the stored target back as
            // the link, with size 0.
            EXPECT_EQ(back[i].data, spec.data);
            EXPECT_EQ(back[i].size, static_cast<int64_t>(spec.data.size()));
            EXPECT_EQ(back[i].link, spec.link);
            EXPECT_EQ(back[i].mtime, stamp);
            EXPECT_EQ(back[i].mtime_nsec, static_cast<int32_t>(expected[i].spec * 100));
        }
    }
}

TEST(SevenZipWrite, EachMethodAndLevel)
{
    const struct {
        // method and blocks are properties of the whole archive, entry_method that of each file.
        // Three files make one block with Deflate or PPMd but three with Copy. Names are accepted
        // in lower or upper case, "!compression" means Copy, and no options at all means Deflate.
        const char *options, *method, *entry_method, *blocks;
    } cases[] = {
        {nullptr, "Deflate", "Deflate", "1"},
        {"compression=deflate,compression-level=1", "Deflate", "Deflate", "1"},
        {"compression=DEFLATE,compression-level=9", "Deflate", "Deflate", "1"},
        {"compression-level=0", "Deflate", "Deflate", "1"},
        {"compression=copy", "Copy", "Copy", "3"},  // one folder per stored file
        {"compression=STORE", "Copy", "Copy", "3"},
        {"!compression", "Copy", "Copy", "3"},
        {"compression=ppmd", "PPMD", "PPMD:o6:mem24", "1"},  // order 6, 2^24 bytes of model memory
        {"compression=PPMD,compression-level=1", "PPMD", "PPMD:o6:mem24", "1"},
        {"compression=PPMd", "PPMD", "PPMD:o6:mem24", "1"},
    };
    // Two files larger than a 61440-byte buffer with a single byte between them, so file
    // boundaries fall inside the shared stream at uneven places.
    const std::vector<entry_spec> entries = {
        {"one", AE_IFREG, sample_data(150000, 2)},
        {"two", AE_IFREG, "x"},
        {"three", AE_IFREG, sample_data(70000, 3)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options != nullptr ? c.options : "default");
        scratch_dir dir;
        const fs::path file = dir / "m.7z";
        const write_result w = write_7z(file, entries, c.options);
        ASSERT_EQ(w.close_status, AR_OK) << w.close_error;
        expect_7zz_test_passes(file);
        std::map<std::string, std::string> archive;
        const auto listed = list_7z(dir, file, &archive);
        EXPECT_EQ(archive["Method"], c.method);
        EXPECT_EQ(archive["Blocks"], c.blocks);
        ASSERT_EQ(listed.size(), 3u);
        for (const auto &e : listed)
            EXPECT_EQ(e.at("Method"), c.entry_method);
        const fs::path out = extract_7z(dir, file);
        for (const auto &e : entries)
            EXPECT_EQ(read_file(out / e.path), e.data) << e.path;
    }
}

// With no entries the file ends after 32 bytes, the 12 spelled out below and 20 zeros. The
// literal's length is passed explicitly because it contains a zero byte, at which a C string would
// end.
TEST(SevenZipWrite, AnArchiveWithoutEntriesIsTheStartHeaderAlone)
{
    scratch_dir dir;
    const fs::path file = dir / "none.7z";
    ASSERT_EQ(write_7z(file, {}).close_status, AR_OK);
    const std::string bytes = read_file(file);
    // The start-header CRC over 20 zero bytes.
    EXPECT_EQ(bytes, std::string("7z\xBC\xAF\x27\x1C\x00\x03\x8D\x9B\xD5\x0F", 12) + std::string(20, '\0'));
    expect_7zz_test_passes(file);
}

TEST(SevenZipWrite, EntriesWithoutDataOnly)
{
    scratch_dir dir;
    for (bool with_files : {false, true}) {
        SCOPED_TRACE(with_files ? "directories and empty files" : "directories only");
        const fs::path file = dir / (with_files ? "mixed.7z" : "dirs.7z");
        // With files, the insertion after the first element gives the arrival order d, d/e1, d/e2,
        // d/sub. The listing must still put both empty files ahead of the directories.
        std::vector<entry_spec> entries = {{"d", AE_IFDIR, "", 0755}, {"d/sub", AE_IFDIR, "", 0755}};
        if (with_files)
            entries.insert(entries.begin() + 1, {{"d/e1"}, {"d/e2", AE_IFREG, "", 0444}});
        ASSERT_EQ(write_7z(file, entries).close_status, AR_OK);
        expect_7zz_test_passes(file);
        std::map<std::string, std::string> archive;
        const auto listed = list_7z(dir, file, &archive);
        // Nothing has data, so there is no compressed stream and 7zz prints no method for the
        // archive.
        EXPECT_EQ(archive.count("Method"), 0u);
        ASSERT_EQ(listed.size(), entries.size());
        std::vector<std::string> attributes;
        for (auto e : listed)
            attributes.push_back(e["Path"] + " " + e["Attributes"]);
        if (with_files) {
            EXPECT_EQ(attributes, (std::vector<std::string>{"d/e1 A -rw-r--r--", "d/e2 RA -r--r--r--",
                                                            "d D drwxr-xr-x", "d/sub D drwxr-xr-x"}));
        } else {
            EXPECT_EQ(attributes, (std::vector<std::string>{"d D drwxr-xr-x", "d/sub D drwxr-xr-x"}));
        }
    }
}

// Directories are ordered by name length first and then by bytes, so "b" precedes "aa", and a
// parent always comes before what it contains.
TEST(SevenZipWrite, DirectoriesSortShorterNamesFirstAndRepeatsVanish)
{
    scratch_dir dir;
    const fs::path file = dir / "dirs.7z";
    const write_result w = write_7z(file, {{"ba", AE_IFDIR}, {"b", AE_IFDIR}, {"ab", AE_IFDIR}, {"aa", AE_IFDIR},
                                           {"b", AE_IFDIR}, {"f", AE_IFREG, "data"}});
    // The second "b" gets AR_OK like the first. It is dropped without any sign to the caller and
    // is missing from the listing alone.
    EXPECT_EQ(w.header_status, (std::vector<int>(6, AR_OK)));
    ASSERT_EQ(w.close_status, AR_OK);
    std::vector<std::string> paths;
    for (auto e : list_7z(dir, file))
        paths.push_back(e["Path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"f", "b", "aa", "ab", "ba"}));
}

TEST(SevenZipWrite, AnUnconvertibleNameWarnsAndALinkWithoutTargetIsDropped)
{
    const tar_write_testing::utf8_locale utf8;
    scratch_dir dir;
    const fs::path file = dir / "odd.7z";
    archive_handle *h = archive_write_new();
    ASSERT_EQ(archive_write_set_format_7zip(h), AR_OK);
    ASSERT_EQ(archive_write_open_filename(h, file.string().c_str()), AR_OK);
    // The byte 0xFF never occurs in valid UTF-8. The header call only warns: the entry is kept and
    // its data accepted.
    entry_ptr bad = make_entry("bad\xFFname");
    archive_entry_set_size(bad.get(), 2);
    EXPECT_EQ(archive_write_header(h, bad.get()), AR_WARN);
    EXPECT_EQ(error_of(h), "A filename cannot be converted to UTF-16LE;You should disable making Joliet extension");
    EXPECT_EQ(archive_write_data(h, "ok", 2), 2);
    // No target is set, so the header fails and no entry is added. The failure is not fatal, and
    // closing the archive still succeeds.
    entry_ptr link = make_entry("dangling", AE_IFLNK);
    EXPECT_EQ(archive_write_header(h, link.get()), AR_FAILED);
    EXPECT_EQ(error_of(h), "symlink path could not be converted to UTF-8");
    ASSERT_EQ(archive_write_close(h), AR_OK) << error_of(h);
    archive_write_free(h);
    expect_7zz_test_passes(file);
    const auto listed = list_7z(dir, file);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("Size"), "2");
    // Just the part before the bad byte is compared, leaving open what the writer puts in its
    // place.
    EXPECT_EQ(listed[0].at("Path").substr(0, 3), "bad");
}

TEST(SevenZipWrite, ShortDataIsPaddedAndExtraDataRefused)
{
    scratch_dir dir;
    const fs::path file = dir / "sizes.7z";
    // The declared size decides what is stored. "short" has 4 of 10 bytes and is filled up with
    // six zeros, while "long" offers 5 for 3 and has its last two cut off.
    const write_result w =
        write_7z(file, {{"short", AE_IFREG, "abcd", 0644, "", 10}, {"long", AE_IFREG, "12345", 0644, "", 3}});
    // The surplus is reported by a count of 3 for the 5 bytes offered, not by an error status.
    EXPECT_EQ(w.data_status, (std::vector<ar_ssize_t>{4, 3}));
    ASSERT_EQ(w.close_status, AR_OK);
    expect_7zz_test_passes(file);
    const fs::path out = extract_7z(dir, file);
    EXPECT_EQ(read_file(out / "short"), std::string("abcd") + std::string(6, '\0'));
    EXPECT_EQ(read_file(out / "long"), "123");
}

// Three kinds of answer: AR_OK, AR_FAILED with a message for a bad compression or level, and
// AR_WARN without a message for a bad thread count or an unknown key. Levels run from 0 to 9. "10"
// parses but is out of range, whereas "5x" and "99999999999" already fail to parse.
TEST(SevenZipWrite, Options)
{
    const struct {
        // A null value stands for an option given without one. A null message means that no error
        // text may be set.
        const char *key, *value;
        int status;
        const char *message;
    } cases[] = {
        {"compression", "lzma2", AR_FAILED, "`lzma2' compression not supported on this platform"},
        {"compression", "BZIP2", AR_FAILED, "`bzip2' compression not supported on this platform"},
        {"compression", "zstd", AR_FAILED, "`zstd' compression not supported on this platform"},
        {"compression", "LZMA1", AR_FAILED, "`lzma1' compression not supported on this platform"},
        {"compression", "xz", AR_FAILED, "Unknown compression name: `xz'"},
        {"compression", "Deflate", AR_FAILED, "Unknown compression name: `Deflate'"},
        {"compression-level", nullptr, AR_FAILED, "Option 'compression-level' requires an argument"},
        {"compression-level", "", AR_FAILED, "Option 'compression-level' requires an argument"},
        {"compression-level", "5x", AR_FAILED, "parsing compression-level option value failed `5x'"},
        {"compression-level", "99999999999", AR_FAILED, "parsing compression-level option value failed `99999999999'"},
        {"compression-level", "10", AR_FAILED, "compression-level option value `10' out of range"},
        {"compression-level", "-1", AR_FAILED, "compression-level option value `-1' out of range"},
        {"compression-level", "9", AR_OK, nullptr},
        {"threads", "0", AR_OK, nullptr},
        {"threads", "4", AR_OK, nullptr},
        {"threads", "-1", AR_WARN, nullptr},
        {"threads", "2147483648", AR_WARN, nullptr},
        {"threads", "2x", AR_WARN, nullptr},
        {"threads", nullptr, AR_WARN, nullptr},
        {"hdrcharset", "UTF-8", AR_WARN, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.value != nullptr ? c.value : "(none)"));
        archive_handle *h = archive_write_new();
        ASSERT_EQ(archive_write_set_format_7zip(h), AR_OK);
        // Clears the error state first, so that a message found afterwards comes from the options
        // call alone.
        archive_clear_error(h);
        // Calls the format's own handler directly, to see its answer before the general option
        // code does anything with it.
        EXPECT_EQ(as_write(h)->format.options(as_write(h), c.key, c.value), c.status);
        if (c.message != nullptr) {
            EXPECT_EQ(error_of(h), c.message);
            EXPECT_EQ(archive_errno(h), AR_ERRNO_MISC);
        } else {
            EXPECT_EQ(archive_error_string(h), nullptr);
        }
        archive_write_free(h);
    }
}

TEST(SevenZipWrite, ARefusedMethodLeavesTheMethodAsItWas)
{
    scratch_dir dir;
    const fs::path file = dir / "kept.7z";
    archive_handle *h = archive_write_new();
    ASSERT_EQ(archive_write_set_format_7zip(h), AR_OK);
    EXPECT_EQ(archive_write_set_options(h, "7zip:compression=copy"), AR_OK);
    // Had the refusal reset the method, the archive would list the default, Deflate, at the end
    // instead of Copy.
    EXPECT_EQ(archive_write_set_options(h, "7zip:compression=lzma2"), AR_FAILED);
    EXPECT_EQ(error_of(h), "`lzma2' compression not supported on this platform");
    ASSERT_EQ(archive_write_open_filename(h, file.string().c_str()), AR_OK);
    entry_ptr e = make_entry("f");
    // The size has to be declared before the header is written, since data beyond the declared
    // size is not accepted.
    archive_entry_set_size(e.get(), 3);
    ASSERT_EQ(archive_write_header(h, e.get()), AR_OK);
    EXPECT_EQ(archive_write_data(h, "abc", 3), 3);
    ASSERT_EQ(archive_write_close(h), AR_OK);
    archive_write_free(h);
    std::map<std::string, std::string> archive;
    list_7z(dir, file, &archive);
    EXPECT_EQ(archive["Method"], "Copy");
}

TEST(SevenZipWrite, ManyFilesAndALargeOne)
{
    scratch_dir dir;
    std::vector<entry_spec> entries;
    // The number in the text grows from one digit to eight, so the small files differ in length as
    // well as in content, and a wrong offset would show.
    for (int i = 0; i < 1500; ++i)
        entries.push_back({"many/file" + std::to_string(i), AE_IFREG, "content " + std::to_string(i * 7919)});
    entries.push_back({"many/large", AE_IFREG, sample_data(3 << 20, 4)});
    for (const char *options : {"compression=deflate", "compression=copy"}) {
        SCOPED_TRACE(options);
        // Skips the 12 characters of "compression=", giving deflate.7z and copy.7z.
        const fs::path file = dir / (std::string(options + 12) + ".7z");
        ASSERT_EQ(write_7z(file, entries, options).close_status, AR_OK);
        expect_7zz_test_passes(file);
        const auto listed = list_7z(dir, file);
        ASSERT_EQ(listed.size(), entries.size());
        const fs::path out = extract_7z(dir, file);
        // The first small file, one from the middle, the last small one and the 3 MiB file at
        // index 1500. An offset error that builds up over the archive would show in the later
        // ones.
        for (size_t i : {size_t{0}, size_t{777}, size_t{1499}, size_t{1500}})
            EXPECT_EQ(read_file(out / entries[i].path), entries[i].data) << entries[i].path;
        // Without this, files left by the first method could make the check of the second pass.
        fs::remove_all(out);
    }
}

// Runs the command-line program over a tree with a text file, a larger binary, an empty file, an
// empty directory and a symbolic link. The archive is made twice, once with the format named and
// once with -a, which picks it from the .7z suffix.
TEST(SevenZipWrite, FennoxCreatesArchivesThePeerRestores)
{
    ASSERT_TRUE(have_program("7zz"));
    scratch_dir dir;
    dir.write("src/a.txt", "alpha\n");
    dir.write("src/sub/b.bin", sample_data(100000, 5));
    dir.write("src/sub/empty", "");
    fs::create_directories(dir / "src/hollow");
    fs::create_symlink("a.txt", dir / "src/to-a");
    fs::create_directories(dir / "tmp");
    testing_support::run_options options;
    options.cwd = dir.path();
    options.env["TMP"] = (dir / "tmp").string();  // where the work file goes

    for (const std::vector<std::string> &args : {std::vector<std::string>{"-c", "--format", "7zip", "-f", "x.7z", "src"},
                                                 std::vector<std::string>{"-a", "-cf", "x.7z", "src"}}) {
        SCOPED_TRACE(args[0]);
        // Makes sure that each round creates its own archive. In the first round there is nothing
        // to remove, which fs::remove does not treat as an error.
        fs::remove(dir / "x.7z");
        const auto r = run_fennox(args, options);
        ASSERT_EQ(r.status, 0) << r.err;
        // The work file must be gone once the program has ended.
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
        expect_7zz_test_passes(dir / "x.7z");
        const fs::path out = extract_7z(dir, dir / "x.7z");
        EXPECT_EQ(read_file(out / "src/a.txt"), "alpha\n");
        EXPECT_EQ(read_file(out / "src/sub/b.bin"), read_file(dir / "src/sub/b.bin"));
        EXPECT_EQ(read_file(out / "src/sub/empty"), "");
        EXPECT_TRUE(fs::is_directory(out / "src/hollow"));
        EXPECT_EQ(fs::read_symlink(out / "src/to-a"), "a.txt");
        fs::remove_all(out);
    }
}

// Times in 100 ns steps before 1970, before 1910 and past 2038, both ways
// between fennox and 7zz, through 7-Zip's FILETIME.
TEST(SevenZipWrite, TimesFarFromTheEpochPassBothWays)
{
    ASSERT_TRUE(have_program("7zz"));
    // Written exactly as stat prints them, with seven decimals, so the same strings serve as input
    // for touch and as the expected output. The first is a single 100 ns step before the epoch.
    const std::vector<std::string> times = {"-0.0000001", "-315619199.7500000", "-2000000000.0000001",
                                            "4102444800.1234567", "10000000000.5000000"};
    scratch_dir dir;
    std::string script = "mkdir src && cd src";
    for (size_t i = 0; i < times.size(); ++i)
        script += " && touch -d @" + times[i] + " f" + std::to_string(i);
    // The commands are chained, so a failed touch stops the script before 7zz runs. Header and
    // data are left uncompressed in the peer's archive, which lands beside src and not inside it.
    testing_support::shell(dir.path(), script + " && 7zz a -bd -bso0 -mhc=off -m0=Copy ../peer.7z f*");
    // Reads the modification times of f0 to f4 in that order, one line per file. The 5 must match
    // the length of times.
    const auto stat_times = [](const fs::path &where) {
        std::vector<std::string> args = {"stat", "-c", "%.7Y"};
        for (size_t i = 0; i < 5; ++i)
            args.push_back((where / ("f" + std::to_string(i))).string());
        return testing_support::lines(run_program(args).out);
    };
    // Checks first that the file system itself kept these times. Otherwise the comparisons below
    // would blame the archives for what the disk had already lost.
    ASSERT_EQ(stat_times(dir / "src"), times);

    // Changing into src and adding "." keeps "src" out of the stored names, so the files land
    // directly in the output directory, where stat_times looks.
    auto r = run_fennox({"-cf", "ours.7z", "--format", "7zip", "-C", "src", "."}, in_utc(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stat_times(extract_7z(dir, dir / "ours.7z")), times) << "7zz reading ours";
    fs::create_directory(dir / "from_peer");
    testing_support::run_options in_peer_out = in_utc(dir);
    // fennox extracts into its working directory, so it gets one of its own, and the archive is
    // reached through "../".
    in_peer_out.cwd = dir / "from_peer";
    r = run_fennox({"-xf", "../peer.7z"}, in_peer_out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stat_times(dir / "from_peer"), times) << "ours reading 7zz's";
}

// Writing to /dev/full fails for lack of space. The program must report this with status 1, and
// the work file in TMP has to be removed on this path too, not just after a successful close.
TEST(SevenZipWrite, AFailedCloseLeavesNoWorkFile)
{
    scratch_dir dir;
    dir.write("src/data", sample_data(200000, 6));
    fs::create_directories(dir / "tmp");
    testing_support::run_options options;
    options.cwd = dir.path();
    options.env["TMP"] = (dir / "tmp").string();
    const auto r = run_fennox({"-c", "--format", "7zip", "-f", "/dev/full", "src"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Write error"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

}  // namespace

// An empty name fails for a directory and a file alike, but not fatally: the entry between them is
// accepted, and the archive closes holding that one alone.
TEST(SevenZipWrite, AnEmptyNameIsRefusedAndTheArchiveStaysReadable)
{
    scratch_dir dir;
    const fs::path file = dir / "empty-name.7z";
    const write_result w = write_7z(file, {{"", AE_IFDIR}, {"f", AE_IFREG, "kept"}, {"", AE_IFREG}});
    EXPECT_EQ(w.header_status, (std::vector<int>{AR_FAILED, AR_OK, AR_FAILED}));
    ASSERT_EQ(w.close_status, AR_OK);
    const auto back = read_with_ours(file);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].path, "f");
    EXPECT_EQ(back[0].data, "kept");
}
