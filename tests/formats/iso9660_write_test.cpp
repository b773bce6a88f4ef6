// The ISO 9660 writer: images made here and read by xorriso (Rock Ridge,
// Joliet and plain views), 7-Zip and our own reader; identifiers, options,
// boot records and the byte layout checked against the image itself.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "formats/tar_write_support.h"
#include "support/harness.h"
#include "support/tar_read_memory.h"
#include "tessarolin/archive.h"

namespace {

namespace fs = std::filesystem;
using tar_memory::listed_entry;
using tar_memory::outcome;
using testing_support::have_program;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::run_program;
using testing_support::scratch_dir;

// Default modification time of each `item`. make_image() derives the access time (+10 s) and the
// change time (+20 s) from it, so a test can tell which of the three stamps came back.
constexpr int64_t source_mtime = 1700000000;  // 2023-11-14 22:13:20 UTC
// Unit of the offsets below: the descriptors start at block 16, so the primary one lies at byte 16
// * 2048 = 32768.
constexpr size_t block = 2048;

// One entry for make_image() to write. The trailing fields have defaults, so a test names
// arguments only up to the last one it cares about.
struct item {
    // Not explicit, so a brace list such as {"f", AE_IFREG, "x"} converts to an item inside a
    // vector initializer. The arguments are positional: to set a uid, every one before it must be
    // spelled out, hence the runs of "", false, -1 in the tables below.
    item(std::string path_, uint32_t type_ = AE_IFREG, std::string data_ = "", uint32_t perm_ = 0644,
         std::string link_ = "", bool hard_ = false, int64_t size_ = -1, int64_t uid_ = 0, int64_t gid_ = 0,
         int64_t mtime_ = source_mtime, uint32_t rdev_ = 0)
        : path(std::move(path_)), type(type_), data(std::move(data_)), perm(perm_), link(std::move(link_)),
          hard(hard_), size(size_), uid(uid_), gid(gid_), mtime(mtime_), rdev(rdev_)
    {
    }
    std::string path;
    uint32_t type;
    std::string data;
    uint32_t perm;
    std::string link;  // symbolic-link target, or hard-link target with `hard`
    bool hard;
    // Used for regular files only. A value that differs from the data length lets a test declare a
    // size without supplying the bytes, as the 5 GiB `huge` entry does.
    int64_t size;  // the declared size; -1: the data's
    int64_t uid, gid;
    int64_t mtime;
    // Zero means that no device number is set on the entry at all.
    uint32_t rdev;
};

// Everything one write run produced. header_status[i] and header_error[i] belong to items[i]. When
// the options end in AR_FATAL nothing is opened, so bytes stays empty, the vectors stay empty and
// close_status keeps its initial AR_OK.
struct image {
    std::string bytes;
    int options_status = AR_OK;
    std::string options_error;
    std::vector<int> header_status;
    std::vector<std::string> header_error;
    int close_status = AR_OK;
    std::string close_error;
};

// Write callback that collects the archive in memory. `data` is the std::string passed to
// archive_write_open(), so that string must stay in place until the handle is closed. Returning
// the full length reports the whole buffer as consumed.
ar_ssize_t append_to(archive_handle *, void *data, const void *buffer, size_t length)
{
    static_cast<std::string *>(data)->append(static_cast<const char *>(buffer), length);
    return static_cast<ar_ssize_t>(length);
}

// Turns a null message into "", because building a std::string from a null pointer is undefined.
std::string error_text(archive_handle *h)
{
    const char *e = archive_error_string(h);
    return e != nullptr ? e : "";
}

// Runs a whole write: options, open, one header with its data per item, close. Statuses are
// recorded rather than asserted, since many tests expect a failure; only the steps that must
// succeed for every caller are checked here.
image make_image(const std::vector<item> &items, const std::string &options = "")
{
    image out;
    archive_handle *h = archive_write_new();
    EXPECT_EQ(archive_write_set_format_iso9660(h), AR_OK);
    // No fill-up of the last output block, so bytes.size() is the exact image length.
    // DescriptorsInfoBlockAndPadding compares that length with the volume size stored in the
    // image.
    archive_write_set_bytes_in_last_block(h, 1);
    if (!options.empty()) {
        out.options_status = archive_write_set_options(h, options.c_str());
        out.options_error = error_text(h);
    }
    // Only AR_FATAL stops the run. After AR_FAILED the image is still written with the options
    // that were accepted.
    if (out.options_status != AR_FATAL) {
        EXPECT_EQ(archive_write_open(h, &out.bytes, nullptr, append_to, nullptr, nullptr), AR_OK);
        for (const item &i : items) {
            archive_entry *e = archive_entry_new(nullptr);
            archive_entry_copy_pathname(e, i.path.c_str());
            archive_entry_set_filetype(e, i.type);
            archive_entry_set_perm(e, i.perm);
            archive_entry_set_uid(e, i.uid);
            archive_entry_set_gid(e, i.gid);
            archive_entry_set_mtime(e, i.mtime, 0);
            // Offsets of 10 and 20 seconds keep the three stamps distinct;
            // PeersReadTheRockRidgeTree relies on atime being mtime + 10.
            archive_entry_set_atime(e, i.mtime + 10, 0);
            archive_entry_set_ctime(e, i.mtime + 20, 0);
            if (i.rdev != 0)
                archive_entry_set_rdev(e, i.rdev);
            if (i.type == AE_IFLNK)
                archive_entry_copy_symlink(e, i.link.c_str());
            // A hard link keeps its AE_IFREG type and reuses `link` as the path of the entry it
            // shares data with, so `hard` must not be combined with AE_IFLNK.
            if (i.hard)
                archive_entry_copy_hardlink(e, i.link.c_str());
            // A size of -1 falls back to the length of the data; 0 is a real declared size, as the
            // hard link in rich_tree() uses it.
            if (i.type == AE_IFREG)
                archive_entry_set_size(e, i.size >= 0 ? i.size : static_cast<int64_t>(i.data.size()));
            const int r = archive_write_header(h, e);
            out.header_status.push_back(r);
            out.header_error.push_back(error_text(h));
            // The status codes fall as they get worse, so this admits AR_OK and AR_WARN. An entry
            // refused with AR_FAILED, such as `file/below` in RefusedAndMergedEntries, gets no
            // data call.
            if (r >= AR_WARN && !i.data.empty()) {
                EXPECT_EQ(archive_write_data(h, i.data.data(), i.data.size()),
                          static_cast<ar_ssize_t>(i.data.size()));
            }
            archive_entry_free(e);
        }
        // Closing comes before freeing, so that its status and message can still be read from the
        // handle. Problems that need the whole tree, such as a missing boot image, too deep
        // directories or exhausted identifiers, are reported here and not by the headers.
        out.close_status = archive_write_close(h);
        out.close_error = error_text(h);
    }
    archive_write_free(h);
    return out;
}

// Reads an image back with only the ISO 9660 reader enabled, so no other format can claim the
// bytes.
outcome read_ours(const std::string &bytes, const std::string &options = "")
{
    return tar_memory::read_archive(archive_read_support_format_iso9660, bytes, options);
}

// First entry with exactly this path, or null. The pointer reaches into out.entries, so the
// outcome must outlive it; a temporary outcome is good only for a null check in the same
// expression.
const listed_entry *find(const outcome &out, const std::string &path)
{
    for (const listed_entry &e : out.entries) {
        if (e.path == path)
            return &e;
    }
    return nullptr;
}

// Puts the image on disk for the external programs. A test that keeps two images in one directory
// passes a second name.
fs::path save(const scratch_dir &dir, const std::string &bytes, const std::string &name = "image.iso")
{
    return dir.write(name, bytes);
}

// One line of xorriso's lsdl: the mode, owners, size and link target by path.
struct peer_entry {
    std::string mode;
    std::string uid, gid;
    int64_t size = 0;
    std::string target;
};

// xorriso's listing of one view: "" (Rock Ridge), "norock" (Joliet when
// present) or "ecma119" (plain ISO 9660 names).
std::map<std::string, peer_entry> xorriso_listing(const fs::path &image, const std::string &view = "")
{
    std::vector<std::string> argv = {"xorriso"};
    // The view has to be chosen before -indev, because xorriso carries out its arguments in order
    // and loads the tree when it opens the image.
    if (!view.empty())
        argv.insert(argv.end(), {"-read_fs", view});
    // The `stdio:` prefix makes xorriso take the path as a plain file and not as an optical drive.
    // -find then prints one ls-like line per node of the loaded tree.
    argv.insert(argv.end(), {"-indev", "stdio:" + image.string(), "-find", "/", "-exec", "lsdl"});
    const auto r = run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    // A zero exit status alone is not enough: complaints on stderr about a readable image must
    // fail the test as well.
    for (const char *complaint : {"WARNING", "SORRY", "FAILURE"})
        EXPECT_EQ(r.err.find(complaint), std::string::npos) << r.err;
    std::map<std::string, peer_entry> listing;
    for (const std::string &line : testing_support::lines(r.out)) {
        // The path is the first quoted part of a line. Lines without a quote, or too short for the
        // ten mode characters, are not listing rows.
        const size_t quote = line.find(" '");
        if (quote == std::string::npos || line.size() < 10)
            continue;
        peer_entry e;
        e.mode = line.substr(0, 10);
        char uid[32], gid[32], size[32];
        // Scanning starts behind the mode. %*s skips the link count and is not counted in the
        // result, so a full row gives 3. The widths of 31 leave room for the terminator in the
        // 32-byte buffers.
        if (std::sscanf(line.c_str() + 10, "%*s %31s %31s %31s", uid, gid, size) != 3)
            continue;
        e.uid = uid;
        e.gid = gid;
        e.size = std::strtoll(size, nullptr, 10);
        // quote + 2 is the first character after the opening quote, and the path ends at the next
        // quote. Test names must therefore hold no apostrophe.
        const size_t close = line.find('\'', quote + 2);
        const std::string path = line.substr(quote + 2, close - quote - 2);
        // The separator ` -> '` is five characters long and the line ends in a closing quote, so
        // the target starts at arrow + 5 and has size - (arrow + 5) - 1 characters.
        const size_t arrow = line.find(" -> '", close);
        if (arrow != std::string::npos)
            e.target = line.substr(arrow + 5, line.size() - arrow - 6);
        // Keys lose the leading slash to match item paths: `/docs/link` becomes `docs/link`, and
        // the root becomes `.`.
        listing[path == "/" ? "." : path.substr(1)] = e;
    }
    return listing;
}

// The directory record identifiers of the image: each is stored after its
// length byte, so a search for both finds exactly that identifier.
bool has_identifier(const std::string &bytes, const std::string &id)
{
    // For README.TXT;1 the search is for the byte 12 followed by the twelve characters. The length
    // byte keeps X.TXT;1 from matching as the tail of a longer identifier.
    return bytes.find(std::string(1, static_cast<char>(id.size())) + id) != std::string::npos;
}

// Handles ASCII only: each character becomes a zero byte and itself, so `readme.txt` gives 20
// bytes. Other characters would need real conversion.
std::string utf16be(const std::string &ascii)
{
    std::string out;
    for (char c : ascii) {
        out += '\0';
        out += c;
    }
    return out;
}

// Reproducible, poorly compressible bytes: the same n and seed give the same string, so tests can
// recompute what they wrote. The 32-bit product wraps by design, and the top byte is taken because
// the low bits of such a generator repeat after short periods.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Repetitive text whose running number still makes each line different, so a block that is lost or
// swapped shows up in a comparison. 3000 lines make 97890 bytes.
std::string text_lines(size_t count)
{
    std::string s;
    for (size_t i = 0; i < count; ++i)
        s += "line " + std::to_string(i) + " of a compressible file\n";
    return s;
}

// Little-endian 32-bit value at byte `at`; the caller must leave four bytes from there. Reading
// through unsigned char prevents sign extension, and the widening to uint32_t keeps the shift by
// 24 out of the sign bit of an int.
uint32_t le32(const std::string &b, size_t at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(b.data() + at);
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// ---- naming ----

TEST(Iso9660Write, DefaultNamesInEachVolume)
{
    // A missing peer program fails the test instead of skipping it.
    ASSERT_TRUE(have_program("xorriso"));
    scratch_dir dir;
    const image img = make_image({{"readme.txt", AE_IFREG, "hello\n"}});
    ASSERT_EQ(img.close_status, AR_OK) << img.close_error;
    EXPECT_TRUE(has_identifier(img.bytes, "README.TXT;1"));
    // The Joliet tree stores its names as big-endian UTF-16 and keeps lower case, so it is
    // searched for separately from the upper-case ISO identifier.
    EXPECT_TRUE(has_identifier(img.bytes, utf16be("readme.txt")));
    const fs::path path = save(dir, img.bytes);
    EXPECT_EQ(xorriso_listing(path).count("readme.txt"), 1u);
    EXPECT_EQ(xorriso_listing(path, "norock").count("readme.txt"), 1u);
    // The plain view lists names without the `;1` version, although the record holds it.
    EXPECT_EQ(xorriso_listing(path, "ecma119").count("README.TXT"), 1u);
}

TEST(Iso9660Write, IsoIdentifiersByLevel)
{
    struct naming_case {
        std::string options;
        std::vector<std::string> names;  // directories end in '/'
        std::vector<std::string> expected;
    };
    // With iso-level=2 the name and extension together keep 30 characters: A_VERY_LONG_FILE_NAME
    // is 21 and EXTENSION is 9, so the cut falls on the name while the extension survives.
    const std::string long_name = "a_very_long_file_name_that_goes_on_and_on.extension";
    // Names of a case share one directory and collide in the order given. By default files are
    // 8.3: `longfilename.text` becomes LONGFILE.TEX, and the second one gives up its last three
    // characters for a counter, LONGF000.TEX. A short name such as X has the counter appended
    // instead, X000. At level 3, AB + 24 C + 000 + Z is again 30 characters. Directories have no
    // version, no dot and up to 31 characters at level 2. Level 4 keeps case and inner dots and
    // drops the version.
    const naming_case cases[] = {
        {"", {"longfilename.text", "longfilexyz.text"}, {"LONGFILE.TEX;1", "LONGF000.TEX;1"}},
        {"", {"noext", ".profile", "a.b.c.txt", "sp ace+x.c"}, {"NOEXT.;1", "_PROFILE.;1", "A_B_C.TXT;1", "SP_ACE_X.C;1"}},
        {"", {"dir.with.dots/"}, {"DIR_WITH"}},
        {"", {"x.txt", "X.TXT", "x.TXT"}, {"X.TXT;1", "X000.TXT;1", "X001.TXT;1"}},
        {"!allow-vernum", {"readme.txt"}, {"README.TXT"}},
        {"iso-level=2", {long_name}, {"A_VERY_LONG_FILE_NAME.EXTENSION;1"}},
        {"iso-level=2", {std::string(40, 'n')}, {std::string(30, 'N') + ".;1"}},
        {"iso-level=2", {std::string(40, 'd') + "/"}, {std::string(31, 'D')}},
        {"iso-level=3", {"ab" + std::string(40, 'c') + ".z", "ab" + std::string(40, 'c') + ".zz.z"},
         {"AB" + std::string(27, 'C') + ".Z;1", "AB" + std::string(24, 'C') + "000.Z;1"}},
        {"iso-level=4", {"Mixed Case.tar.gz", "trailing."}, {"Mixed_Case.tar.gz", "trailing"}},
    };
    for (const naming_case &c : cases) {
        SCOPED_TRACE(c.options + " " + c.names.front());
        std::vector<item> items;
        for (const std::string &n : c.names) {
            // The trailing slash marks a directory in the table only and is removed before the
            // path reaches the writer.
            if (n.back() == '/')
                items.push_back({n.substr(0, n.size() - 1), AE_IFDIR});
            else
                items.push_back({n, AE_IFREG, "x"});
        }
        const image img = make_image(items, c.options);
        ASSERT_EQ(img.close_status, AR_OK) << img.close_error;
        for (const std::string &id : c.expected)
            EXPECT_TRUE(has_identifier(img.bytes, id)) << id;
        // Our reader gives the Rock Ridge names back.
        const outcome back = read_ours(img.bytes);
        // The full names must survive even where the ISO identifiers were cut or numbered, since
        // Rock Ridge stores them separately.
        for (const std::string &n : c.names)
            EXPECT_NE(find(back, n.back() == '/' ? n.substr(0, n.size() - 1) : n), nullptr) << n;
    }
}

// Entry names in UTF-8 for the test's duration.
TEST(Iso9660Write, JolietNamesAndTheirLimits)
{
    ASSERT_TRUE(have_program("xorriso"));
    const tar_write_testing::utf8_locale utf8;
    scratch_dir dir;
    // 74 characters, over the default Joliet limit of 64. The cut takes the extension too, so 64
    // times `j` with no `.txt` is expected, while joliet=long keeps the name whole.
    const std::string name70 = std::string(70, 'j') + ".txt";
    const image img = make_image({{name70, AE_IFREG, "a"}, {"we*ird:na?me", AE_IFREG, "b"}, {"Grüße.txt", AE_IFREG, "c"}},
                                 "!rockridge");
    ASSERT_EQ(img.close_status, AR_OK) << img.close_error;
    const auto joliet = xorriso_listing(save(dir, img.bytes), "norock");
    EXPECT_EQ(joliet.count(std::string(64, 'j')), 1u);
    // `*`, `:` and `?` are not allowed in Joliet names and each becomes an underscore.
    EXPECT_EQ(joliet.count("we_ird_na_me"), 1u);
    EXPECT_EQ(joliet.count("Grüße.txt"), 1u);
    // Without Rock Ridge our reader takes the Joliet names.
    EXPECT_NE(find(read_ours(img.bytes), "Grüße.txt"), nullptr);

    const image long_names = make_image({{name70, AE_IFREG, "a"}}, "!rockridge,joliet=long");
    EXPECT_EQ(xorriso_listing(save(dir, long_names.bytes, "long.iso"), "norock").count(name70), 1u);

    // A full Joliet path is limited to 240 bytes.
    std::string deep;
    // Four components of 30 characters and three slashes make 123 characters, which is 246 bytes
    // in UTF-16: the p=246 of the message. Its b=60 is the last component, 30 * 2 bytes.
    for (int i = 0; i < 4; ++i)
        deep += (deep.empty() ? "" : "/") + std::string(30, static_cast<char>('a' + i));
    const image too_long = make_image({{deep + "/x", AE_IFDIR}}, "!rockridge");
    EXPECT_EQ(too_long.close_status, AR_FATAL);
    EXPECT_EQ(too_long.close_error, "The regulation of Joliet extensions; A length of a full-pathname of `" + deep +
                                    "' is longer than 240 bytes, (p=246, b=60)");
    // The first three components with their slashes: 31 * 3 = 93 characters. Without the last
    // slash that is 92, or 184 bytes, and inside the limit.
    EXPECT_EQ(make_image({{deep.substr(0, 31 * 3), AE_IFDIR}}).close_status, AR_OK);
}

// ---- Rock Ridge tree read by the peers ----

std::vector<item> rich_tree()
{
    // Covers each file type the peers are asked about. `dev` and `implicit/parent` have no entry
    // of their own, so the writer must create them. The two names of about 200 characters differ
    // only at the 200th, so every shortened form of them collides. `docs/hard` comes after the
    // file it links to and carries no data.
    std::vector<item> t = {
        {"docs", AE_IFDIR, "", 0750, "", false, -1, 1001, 1002},
        {"docs/readme.txt", AE_IFREG, "read me\n", 0640, "", false, -1, 1001, 1002},
        {"docs/big.bin", AE_IFREG, pattern(300000, 1), 0600},
        {"docs/empty", AE_IFREG, "", 0444},
        {"docs/link", AE_IFLNK, "", 0777, "readme.txt"},
        {"docs/abs", AE_IFLNK, "", 0777, "/etc/../usr/./lib"},
        {"docs/winlink", AE_IFLNK, "", 0777, "sub\\leaf"},
        {"docs/hard", AE_IFREG, "", 0640, "docs/readme.txt", true, 0, 1001, 1002},
        {"dev/tty0", AE_IFCHR, "", 0620, "", false, -1, 0, 5, source_mtime, 0x0401},
        {"dev/fifo", AE_IFIFO, "", 0644},
        {"implicit/parent/file", AE_IFREG, "made below virtual parents\n"},
        {std::string(200, 'n') + ".txt", AE_IFREG, "long name\n"},
        {std::string(199, 'n') + "x.txt", AE_IFREG, "long name 2\n"},
    };
    // The target grows to 719 characters in 61 components. A Rock Ridge entry stores its length in
    // one byte, so the target cannot fit in one and has to be split and joined again.
    std::string target = "component";
    for (int i = 0; i < 60; ++i)
        target += "/component" + std::to_string(i);
    // Must stay the last element: PeersReadTheRockRidgeTree takes the expected target from
    // tree.back().
    t.push_back({"longlink", AE_IFLNK, "", 0777, target});
    return t;
}

TEST(Iso9660Write, PeersReadTheRockRidgeTree)
{
    ASSERT_TRUE(have_program("xorriso"));
    ASSERT_TRUE(have_program("7zz"));
    scratch_dir dir;
    const std::vector<item> tree = rich_tree();
    // `strict` is needed for the mode checks below; the default replaces the permissions, as
    // UsefulRockRidgeKeepsOwnersButNotPermissions shows.
    const image img = make_image(tree, "rockridge=strict");
    ASSERT_EQ(img.close_status, AR_OK) << img.close_error;
    const fs::path path = save(dir, img.bytes);

    const auto rr = xorriso_listing(path);
    EXPECT_EQ(rr.at("docs").mode, "drwxr-x---");
    EXPECT_EQ(rr.at("docs").uid, "1001");
    EXPECT_EQ(rr.at("docs").gid, "1002");
    EXPECT_EQ(rr.at("docs/readme.txt").mode, "-rw-r-----");
    EXPECT_EQ(rr.at("docs/big.bin").size, 300000);
    EXPECT_EQ(rr.at("docs/empty").size, 0);
    EXPECT_EQ(rr.at("docs/link").target, "readme.txt");
    EXPECT_EQ(rr.at("docs/abs").target, "/etc/../usr/./lib");
    EXPECT_EQ(rr.at("longlink").target, tree.back().link);
    EXPECT_EQ(rr.at("dev/tty0").mode, "crw--w----");
    EXPECT_EQ(rr.at("dev/fifo").mode, "prw-r--r--");
    // Directories made for a missing parent get 0555, whatever the modes of the entries below
    // them.
    EXPECT_EQ(rr.at("implicit/parent").mode, "dr-xr-xr-x");
    EXPECT_EQ(rr.count(std::string(200, 'n') + ".txt"), 1u);
    EXPECT_EQ(rr.count(std::string(199, 'n') + "x.txt"), 1u);

    // xorriso extracts the same bytes.
    const auto x = run_program({"xorriso", "-osirrox", "on", "-indev", "stdio:" + path.string(), "-extract", "/",
                                (dir / "out").string()});
    ASSERT_EQ(x.status, 0) << x.err;
    for (const item &i : tree) {
        // The hard link is left out because its item has no data, while the extracted file holds
        // that of its target; it is checked by itself after the loop.
        if (i.type == AE_IFREG && !i.hard) {
            EXPECT_EQ(read_file(dir / "out" / i.path), i.data) << i.path;
        }
    }
    EXPECT_EQ(read_file(dir / "out/docs/hard"), "read me\n");
    EXPECT_EQ(fs::hard_link_count(dir / "out/docs/hard"), 1u);  // xorriso makes copies

    // 7-Zip reads the same names and sizes.
    const auto z = run_program({"7zz", "l", "-slt", path.string()});
    ASSERT_EQ(z.status, 0) << z.err;
    EXPECT_NE(z.out.find("Path = docs/big.bin\nFolder = -\nSize = 300000"), std::string::npos) << z.out;
    // It takes the Joliet names: cut to 64 characters, the second with a counter.
    EXPECT_NE(z.out.find("Path = " + std::string(64, 'n') + "\n"), std::string::npos);
    // 61 characters and a three-digit counter fill the same 64 as the first name.
    EXPECT_NE(z.out.find("Path = " + std::string(61, 'n') + "000\n"), std::string::npos);

    // Our reader gives every attribute back, hard links as such.
    const outcome back = read_ours(img.bytes);
    ASSERT_EQ(back.end_status, AR_EOF) << back.end_error;
    EXPECT_EQ(back.format_name, "ISO9660 with Rockridge extensions");
    for (const item &i : tree) {
        SCOPED_TRACE(i.path);
        const listed_entry *e = find(back, i.path);
        // An ASSERT, because the checks below dereference the pointer.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, i.type);
        EXPECT_EQ(e->perm, i.perm);
        EXPECT_EQ(e->uid, i.uid);
        EXPECT_EQ(e->gid, i.gid);
        EXPECT_EQ(e->mtime, i.mtime);
        EXPECT_EQ(e->atime, i.mtime + 10);
        if (i.type == AE_IFLNK) {
            std::string target = i.link;
            // Backslashes in a link target are written as path separators, so `sub\leaf` must come
            // back as `sub/leaf`.
            std::replace(target.begin(), target.end(), '\\', '/');
            EXPECT_EQ(e->symlink, target);
        }
        // The device number written is 0x0401, whose low byte is the minor number 1.
        if (i.type == AE_IFCHR) {
            EXPECT_EQ(e->rdevminor, 1u);
        }
        // Either of the two linked names may come back as the link, and that one carries no data
        // of its own. Contents are compared only when neither the item nor the entry read is a
        // hard link.
        if (i.type == AE_IFREG && e->hardlink.empty() && !i.hard) {
            EXPECT_EQ(e->data, i.data);
        }
    }
    const listed_entry *r = find(back, "docs/readme.txt");
    const listed_entry *h = find(back, "docs/hard");
    ASSERT_TRUE(r != nullptr && h != nullptr);
    // Which of the pair is reported as the link depends on the order in which the reader meets
    // them, so both directions are accepted.
    EXPECT_TRUE(r->hardlink == "docs/hard" || h->hardlink == "docs/readme.txt");
}

// isoinfo reads what the other peers pass over: the path tables must name
// every directory at the extent its directory record gives.
TEST(Iso9660Write, IsoinfoFindsPathTablesAndDescriptors)
{
    ASSERT_TRUE(have_program("isoinfo"));
    scratch_dir dir;
    std::vector<item> tree = rich_tree();
    std::string deep = "docs";
    // Appends /a to /j, so that together with `docs` eleven directories are nested. That is past
    // the limit of eight and forces a relocation into the path tables under test.
    for (char c = 'a'; c <= 'j'; ++c)
        deep += std::string("/") + c;
    tree.push_back({deep + "/leaf", AE_IFREG, "deep\n"});
    const image img = make_image(tree, "publisher=ME");
    ASSERT_EQ(img.close_status, AR_OK) << img.close_error;
    const std::string path = save(dir, img.bytes).string();

    const auto d = run_program({"isoinfo", "-d", "-i", path});
    ASSERT_EQ(d.status, 0) << d.err;
    for (const char *line : {"System id: Windows\n", "Volume id: CDROM\n", "Publisher id: ME\n",
                             "Logical block size is: 2048\n", "Joliet with UCS level 3 found\n",
                             "Rock Ridge signatures version 1 found\n"})
        EXPECT_NE(d.out.find(line), std::string::npos) << line << d.out;

    // Directory extents from the records of every directory.
    const auto l = run_program({"isoinfo", "-l", "-i", path});
    ASSERT_EQ(l.status, 0) << l.err;
    // The root starts at -1, which no table row can equal, so it must be overwritten by the root's
    // own `.` record. Its presence also lets the size of the map equal the number of table rows.
    std::map<std::string, long> extent_of{{"/", -1}};
    std::string current;
    for (const std::string &line : testing_support::lines(l.out)) {
        // The heading is 21 characters long; what follows is the directory with a closing slash,
        // the form all keys of extent_of use.
        if (line.rfind("Directory listing of ", 0) == 0) {
            current = line.substr(21);
            continue;
        }
        const size_t open = line.find('[');
        if (line.empty() || line[0] != 'd' || open == std::string::npos)
            continue;
        // The bracket holds the extent and then the flags; strtol skips the leading blanks and
        // stops after the first number.
        const long extent = std::strtol(line.c_str() + open + 1, nullptr, 10);
        std::string name = line.substr(line.find("]  ") + 3);
        name.erase(name.find_last_not_of(' ') + 1);
        // `.` gives the extent of the directory being listed and an ordinary name that of a child.
        // `..` belongs to the parent and is passed over.
        if (name == ".")
            extent_of[current] = extent;
        else if (name != "..")
            extent_of[current + name + "/"] = extent;
    }
    const auto p = run_program({"isoinfo", "-p", "-i", path});
    ASSERT_EQ(p.status, 0) << p.err;
    std::vector<std::string> paths;
    size_t rows = 0;
    for (const std::string &line : testing_support::lines(p.out)) {
        unsigned number = 0, parent = 0, extent = 0;
        char name[256] = "";
        // A table row holds its number, the parent's number, the extent in hexadecimal and the
        // name; the -l listing above gives extents in decimal. The root's row may lack a name, so
        // three fields are enough, and headings give fewer.
        const int n = std::sscanf(line.c_str(), " %u: %u %x %255s", &number, &parent, &extent, name);
        if (n < 3)
            continue;
        ++rows;
        // Rows must be numbered 1, 2, 3 without gaps, since a parent number is an index into this
        // very sequence.
        ASSERT_EQ(number, paths.size() + 1) << line;
        ASSERT_LE(parent, number) << line;
        // The parent's row comes first, so its full path is already built: for parent 2 it is
        // paths[1]. The root names itself as parent, which is why equality is accepted above.
        paths.push_back(number == 1 ? "/" : paths[parent - 1] + name + "/");
        // Looking up an unknown path adds it with extent 0, so a table row without a matching
        // directory record appears as a wrong extent.
        EXPECT_EQ(extent_of[paths.back()], static_cast<long>(extent)) << paths.back();
    }
    // Catches the opposite case: a directory that has a record but no row in the path table.
    EXPECT_EQ(rows, extent_of.size());
    // `docs` and a to g fill the eight levels, so h is the ninth and the first to move.
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/RR_MOVED/H/"), paths.end());

    const auto j = run_program({"isoinfo", "-J", "-l", "-i", path});
    ASSERT_EQ(j.status, 0) << j.err;
    // Joliet has no such depth limit here and keeps the whole path in place.
    EXPECT_NE(j.out.find("Directory listing of /docs/a/b/c/d/e/f/g/h/i/j/"), std::string::npos);
    EXPECT_NE(j.out.find("]  readme.txt "), std::string::npos);
}

TEST(Iso9660Write, UsefulRockRidgeKeepsOwnersButNotPermissions)
{
    const image img = make_image({{"f", AE_IFREG, "x", 0600, "", false, -1, 7, 8}, {"d", AE_IFDIR, "", 0700}});
    const outcome back = read_ours(img.bytes);
    ASSERT_NE(find(back, "f"), nullptr);
    // The 0600 file and the 0700 directory both come back as 0555: the default mode opens reading
    // and execution to everyone and drops write permission, while the owner 7 is kept.
    EXPECT_EQ(find(back, "f")->perm, 0555u);
    EXPECT_EQ(find(back, "f")->uid, 7);
    EXPECT_EQ(find(back, "d")->perm, 0555u);
}

// Long names move the Rock Ridge entries into a continuation area; in an
// image without file data nothing lies beyond it to read it on the way.
TEST(Iso9660Write, EntriesWithoutDataKeepTheirContinuedRockRidgeEntries)
{
    // A directory record is at most 255 bytes long, as its length is a single byte. A name of 200
    // characters next to the other Rock Ridge entries overflows it.
    const std::string name(200, 'n');
    // Neither entry has contents: the file is empty and the link stores its target in Rock Ridge
    // entries, so the continuation area is the last thing there is to read.
    const image img = make_image({{"d/" + name, AE_IFREG, "", 0640}, {"d/l" + name, AE_IFLNK, "", 0777, "target"}},
                                 "rockridge=strict");
    ASSERT_EQ(img.close_status, AR_OK) << img.close_error;
    const outcome back = read_ours(img.bytes);
    ASSERT_EQ(back.end_status, AR_EOF) << back.end_error;
    const listed_entry *file = find(back, "d/" + name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->type, AE_IFREG);
    EXPECT_EQ(file->perm, 0640u);
    const listed_entry *link = find(back, "d/l" + name);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->type, AE_IFLNK);
    EXPECT_EQ(link->symlink, "target");
}

TEST(Iso9660Write, DeepDirectoriesMoveOrStop)
{
    ASSERT_TRUE(have_program("xorriso"));
    scratch_dir dir;
    std::vector<item> deep;
    std::string p;
    // Adds a, a/b and so on to a/b/c/d/e/f/g/h/i/j as separate directories, ten levels in all; i
    // is the ninth.
    for (char c = 'a'; c <= 'j'; ++c) {
        p += std::string(p.empty() ? "" : "/") + c;
        deep.push_back({p, AE_IFDIR, "", 0755});
    }
    deep.push_back({p + "/leaf", AE_IFREG, "deep leaf\n"});
    // A second ninth-level directory beside i, so that two siblings have to move.
    deep.push_back({"a/b/c/d/e/f/g/h/k", AE_IFDIR, "", 0755});

    // With Rock Ridge the directories below the eighth level go to rr_moved
    // and every reader puts them back.
    const image moved = make_image(deep);
    ASSERT_EQ(moved.close_status, AR_OK) << moved.close_error;
    const fs::path path = save(dir, moved.bytes);
    const auto plain = xorriso_listing(path, "ecma119");
    // Only i itself is relocated. j and the leaf stay below it and move along, while k gets its
    // own place in RR_MOVED.
    EXPECT_EQ(plain.count("RR_MOVED/I/J/LEAF"), 1u);
    EXPECT_EQ(plain.count("RR_MOVED/K"), 1u);
    const auto rr = xorriso_listing(path);
    EXPECT_EQ(rr.count("a/b/c/d/e/f/g/h/i/j/leaf"), 1u);
    EXPECT_EQ(rr.count("a/b/c/d/e/f/g/h/k"), 1u);
    const outcome back = read_ours(moved.bytes);
    ASSERT_EQ(back.end_status, AR_EOF) << back.end_error;
    ASSERT_NE(find(back, "a/b/c/d/e/f/g/h/i/j/leaf"), nullptr);
    EXPECT_EQ(find(back, "a/b/c/d/e/f/g/h/i/j/leaf")->data, "deep leaf\n");
    // The helper directory exists only in the plain tree and must not appear as an entry of the
    // archive.
    EXPECT_EQ(find(back, "rr_moved"), nullptr);

    // Without it the plain tree stops at the limit; Joliet keeps everything.
    const image cut = make_image(deep, "!rockridge");
    // A warning and not a failure: the image is complete, and only the plain tree lacks what lies
    // below the eighth level.
    EXPECT_EQ(cut.close_status, AR_WARN);
    EXPECT_EQ(cut.close_error, "a/b/c/d/e/f/g/h/i: Directories too deep");
    const fs::path cut_path = save(dir, cut.bytes, "cut.iso");
    EXPECT_EQ(xorriso_listing(cut_path, "ecma119").count("A/B/C/D/E/F/G/H/I"), 0u);
    EXPECT_EQ(xorriso_listing(cut_path, "ecma119").count("A/B/C/D/E/F/G/H"), 1u);
    EXPECT_EQ(xorriso_listing(cut_path, "norock").count("a/b/c/d/e/f/g/h/i/j/leaf"), 1u);

    // A file already named rr_moved blocks the move.
    std::vector<item> blocked = deep;
    blocked.push_back({"rr_moved", AE_IFREG, "x"});
    const image refused = make_image(blocked);
    EXPECT_EQ(refused.close_status, AR_FATAL);
    EXPECT_EQ(refused.close_error,
              "Unable to relocate directories into rr_moved: the existing entry is not a directory");
}

TEST(Iso9660Write, SameNamedDirectoriesMoveSideBySide)
{
    std::vector<item> tree;
    // `src` is the ninth level under both p and q, so two directories of the same name land in
    // rr_moved. The file contents, the name of the top directory, tell whether each returned to
    // its own parent.
    for (const char *top : {"p", "q"}) {
        const std::string base = std::string(top) + "/b/c/d/e/f/g/h/src";
        tree.push_back({base + "/file", AE_IFREG, std::string(top) + "\n"});
    }
    const image img = make_image(tree);
    ASSERT_EQ(img.close_status, AR_OK) << img.close_error;
    const outcome back = read_ours(img.bytes);
    ASSERT_EQ(back.end_status, AR_EOF) << back.end_error;
    ASSERT_NE(find(back, "p/b/c/d/e/f/g/h/src/file"), nullptr);
    ASSERT_NE(find(back, "q/b/c/d/e/f/g/h/src/file"), nullptr);
    EXPECT_EQ(find(back, "q/b/c/d/e/f/g/h/src/file")->data, "q\n");
}

// ---- zisofs ----

// A zisofs stream of `data` with 32 KiB blocks, made here with zlib.
std::string zisofs_stream(const std::string &data)
{
    // Rounded up to whole blocks: the 97890 bytes of text_lines(3000) need 3, the last one
    // shorter.
    const size_t blocks = (data.size() + 32767) / 32768;
    std::string out = std::string("\x37\xE4\x53\x96\xC9\xDB\xD6\x07", 8);
    // The uncompressed size, low byte first.
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>(data.size() >> (8 * i));
    // The explicit length is needed because the literal contains zero bytes, at which the plain
    // constructor would stop. The first two bytes give the header length in 4-byte units (4 * 4 =
    // 16) and the block size as a power of two (2^15 = 32768).
    out += std::string("\x04\x0F\x00\x00", 4);
    std::string body;
    // Offsets count from the start of the stream, and there is one more than there are blocks, so
    // that each block ends where the next begins. For 3 blocks the first is 16 + 4 * 4 = 32, just
    // behind the table.
    std::vector<uint32_t> pointers{static_cast<uint32_t>(16 + 4 * (blocks + 1))};
    for (size_t b = 0; b < blocks; ++b) {
        const std::string part = data.substr(b * 32768, 32768);
        uLongf n = compressBound(part.size());
        std::string z(n, '\0');
        // Each block is a complete zlib stream, so it can be decompressed without the others. `n`
        // goes in as the buffer size and comes out as the length used, to which `z` is cut below.
        compress2(reinterpret_cast<Bytef *>(z.data()), &n, reinterpret_cast<const Bytef *>(part.data()), part.size(), 9);
        body += z.substr(0, n);
        pointers.push_back(pointers.back() + static_cast<uint32_t>(n));
    }
    for (uint32_t p : pointers)
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>(p >> (8 * i));
    return out + body;
}

TEST(Iso9660Write, ZisofsCompressesAndPeersDecompress)
{
    ASSERT_TRUE(have_program("xorriso"));
    scratch_dir dir;
    const std::string text = text_lines(20000);  // about 700 KB
    const std::string zeros(100000, '\0');
    const std::string small = "short file that stays as it is, " + std::string(1000, 's');
    const std::string original = text_lines(3000);
    const std::string stream = zisofs_stream(original);
    std::string broken = stream;
    // Byte 16 is the low byte of the first pointer: 32 becomes 33, while a table for 3 blocks ends
    // at 32.
    broken[16] ^= 0x01;  // the first block pointer no longer follows the table
    const std::vector<item> files = {{"text.txt", AE_IFREG, text},     {"zeros", AE_IFREG, zeros},
                                     {"small", AE_IFREG, small},       {"already.z", AE_IFREG, stream},
                                     {"broken.z", AE_IFREG, broken},   {"tiny", AE_IFREG, "tiny"}};
    const image plain = make_image(files);
    const image z = make_image(files, "zisofs,compression-level=6");
    ASSERT_EQ(z.close_status, AR_OK) << z.close_error;
    // text.txt and zeros together hold about 769000 bytes and shrink to little. Adding the margin
    // to the smaller image avoids an unsigned subtraction that could wrap.
    EXPECT_LT(z.bytes.size() + 600000, plain.bytes.size());

    // Our reader gives the data back; a stream that already was zisofs comes
    // out decompressed, a broken one as it went in.
    const outcome back = read_ours(z.bytes);
    ASSERT_EQ(back.end_status, AR_EOF) << back.end_error;
    EXPECT_EQ(find(back, "text.txt")->data, text);
    EXPECT_EQ(find(back, "zeros")->data, zeros);
    EXPECT_EQ(find(back, "small")->data, small);
    // Compared with `original` and not with the stream that was written, since the reader
    // decompresses whatever the image marks as zisofs.
    EXPECT_EQ(find(back, "already.z")->data, original);
    EXPECT_EQ(find(back, "broken.z")->data, broken);
    EXPECT_EQ(find(back, "tiny")->data, "tiny");

    const fs::path path = save(dir, z.bytes);
    const auto x = run_program({"xorriso", "-osirrox", "on", "-indev", "stdio:" + path.string(), "-extract", "/",
                                (dir / "out").string()});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_file(dir / "out/text.txt"), text);
    EXPECT_EQ(read_file(dir / "out/zeros"), zeros);
    EXPECT_EQ(read_file(dir / "out/already.z"), original);
    EXPECT_EQ(read_file(dir / "out/broken.z"), broken);

    // zisofs needs Rock Ridge.
    const image off = make_image(files, "zisofs,!rockridge");
    // With Rock Ridge off there is no place to mark a file as compressed, so the option has no
    // effect and the image is as large as without it.
    EXPECT_EQ(off.bytes.size(), make_image(files, "!rockridge").bytes.size());
}

// ---- El Torito ----

struct boot_report {
    // Fields as xorriso prints them, in text form; one whose line does not appear stays empty and
    // fails the comparison in the caller.
    std::string emulation, load_segment, load_size, lba, catalog_path, image_path;
};

// Picks the columns out of the plain report. The prefixes are cut by their fixed lengths (20, 21
// and 26 characters), and only the path of image number 1 is read.
boot_report xorriso_boot(const fs::path &image)
{
    const auto r = run_program({"xorriso", "-indev", "stdio:" + image.string(), "-report_el_torito", "plain"});
    EXPECT_EQ(r.status, 0) << r.err;
    boot_report b;
    for (const std::string &line : testing_support::lines(r.out)) {
        char f[7][32];
        if (line.rfind("El Torito boot img :", 0) == 0 &&
            std::sscanf(line.c_str() + 20, "%31s %31s %31s %31s %31s %31s %31s", f[0], f[1], f[2], f[3], f[4], f[5],
                        f[6]) == 7) {
            b.emulation = f[3];
            b.load_segment = f[4];
            b.load_size = f[6];
        }
        if (line.rfind("El Torito cat path : ", 0) == 0)
            b.catalog_path = line.substr(21);
        if (line.rfind("El Torito img path :   1  ", 0) == 0)
            b.image_path = line.substr(26);
    }
    return b;
}

TEST(Iso9660Write, BootImageMediaTypes)
{
    ASSERT_TRUE(have_program("xorriso"));
    scratch_dir dir;
    struct boot_case {
        int64_t size;
        std::string options;
        std::string emulation, load_segment, load_size;
        std::string error;
    };
    // Without a boot-type the exact file size decides: 1228800, 1474560 and 2949120 are the 1.2,
    // 1.44 and 2.88 MB floppies, and any other size means no emulation. Emulated media load 1
    // sector, the rest 4 unless boot-load-size says otherwise. A forced `fd` takes the smallest
    // floppy that holds the file, so 100000 bytes give fd1.2, and 3000000 exceeds the largest.
    const boot_case cases[] = {
        {1474560, "", "fd1.4", "0x0000", "1", ""},
        {1228800, "", "fd1.2", "0x0000", "1", ""},
        {2949120, "", "fd2.8", "0x0000", "1", ""},
        {6144, "", "none", "0x0000", "4", ""},
        {6144, "boot-load-seg=0x7c0,boot-load-size=8", "none", "0x07c0", "8", ""},
        {1474560, "boot-type=no-emulation", "none", "0x0000", "4", ""},
        {100000, "boot-type=fd", "fd1.2", "0x0000", "1", ""},
        {100000, "boot-type=hard-disk", "hd", "0x0000", "1", ""},
        {3000000, "boot-type=fd", "", "", "", "Boot image file(``boot.img'') size is too big for fd type"},
    };
    for (const boot_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + c.options);
        const std::string options = "boot=boot.img" + (c.options.empty() ? "" : "," + c.options);
        const image img = make_image({{"boot.img", AE_IFREG, pattern(static_cast<size_t>(c.size), 3)},
                                      {"other", AE_IFREG, "x"}},
                                     options);
        // The media type is settled when the image is closed, so the refusal shows there and there
        // is no image to report on.
        if (!c.error.empty()) {
            EXPECT_EQ(img.close_status, AR_FATAL);
            EXPECT_EQ(img.close_error, c.error);
            continue;
        }
        ASSERT_EQ(img.close_status, AR_OK) << img.close_error;
        const boot_report b = xorriso_boot(save(dir, img.bytes));
        EXPECT_EQ(b.emulation, c.emulation);
        EXPECT_EQ(b.load_segment, c.load_segment);
        EXPECT_EQ(b.load_size, c.load_size);
        EXPECT_EQ(b.catalog_path, "/boot.catalog");
        EXPECT_EQ(b.image_path, "/boot.img");
    }
}

TEST(Iso9660Write, BootCatalogAndInfoTable)
{
    ASSERT_TRUE(have_program("xorriso"));
    scratch_dir dir;
    const std::string boot = pattern(10000, 4);
    const image img = make_image({{"sys/boot.bin", AE_IFREG, boot}},
                                 "boot=sys/boot.bin,boot-catalog=sys/cat.bin,boot-info-table,publisher=ME");
    ASSERT_EQ(img.close_status, AR_OK) << img.close_error;
    const boot_report b = xorriso_boot(save(dir, img.bytes));
    EXPECT_EQ(b.catalog_path, "/sys/cat.bin");
    EXPECT_EQ(b.image_path, "/sys/boot.bin");

    // The boot record names the catalog; the catalog's default entry the image.
    const std::string record = img.bytes.substr(17 * block, block);
    EXPECT_EQ(record.substr(0, 7), std::string("\0CD001\1", 7));
    EXPECT_EQ(record.substr(7, 23), "EL TORITO SPECIFICATION");
    // Byte 71 of the boot record holds the block number of the catalog.
    const std::string catalog = img.bytes.substr(le32(record, 71) * block, block);
    EXPECT_EQ(catalog.substr(4, 2), "ME");
    // The first 32 bytes of the catalog are its validation entry. It contains a check word chosen
    // so that the sixteen little-endian words add up to zero modulo 65536, which the 16-bit sum
    // reproduces by wrapping.
    uint16_t sum = 0;
    for (size_t i = 0; i < 32; i += 2)
        sum = static_cast<uint16_t>(sum + static_cast<unsigned char>(catalog[i]) +
                                    (static_cast<unsigned char>(catalog[i + 1]) << 8));
    EXPECT_EQ(sum, 0);
    // The default entry starts at byte 32 and keeps the image's block number 8 bytes in, hence 40.
    const uint32_t image_block = le32(catalog, 40);

    // The boot information table: descriptor block, image block, length, checksum.
    const std::string patched = img.bytes.substr(size_t{image_block} * block, boot.size());
    // Block of the primary volume descriptor.
    EXPECT_EQ(le32(patched, 8), 16u);
    EXPECT_EQ(le32(patched, 12), image_block);
    EXPECT_EQ(le32(patched, 16), boot.size());
    uint32_t checksum = 0;
    // The checksum covers the file from byte 64 on, behind the table, in 32-bit little-endian
    // words. A short last word is filled with zeros; with 10000 bytes the rest divides evenly into
    // 2484 words.
    for (size_t i = 64; i < boot.size(); i += 4) {
        std::string word = boot.substr(i, 4);
        word.resize(4, '\0');
        checksum += le32(word, 0);
    }
    EXPECT_EQ(le32(patched, 20), checksum);
    // The table occupies bytes 8 to 63: four values of 4 bytes, then 40 zero bytes. The file's own
    // bytes there are overwritten, while those before and after must be unchanged.
    EXPECT_EQ(patched.substr(24, 40), std::string(40, '\0'));
    EXPECT_EQ(patched.substr(0, 8), boot.substr(0, 8));
    EXPECT_EQ(patched.substr(64), boot.substr(64));

    struct failure {
        std::vector<item> items;
        std::string options, error;
    };
    // A file of exactly 64 bytes ends where the table does and leaves nothing to sum, so it is
    // refused.
    const failure failures[] = {
        {{{"a", AE_IFREG, "x"}}, "boot=missing.img", "Can't find the boot image file ``missing.img''"},
        {{{"small", AE_IFREG, std::string(64, 'b')}}, "boot=small,boot-info-table", "Boot file(64) is too small"},
    };
    for (const failure &f : failures) {
        const image bad = make_image(f.items, f.options);
        EXPECT_EQ(bad.close_status, AR_FATAL);
        EXPECT_EQ(bad.close_error, f.error);
    }
}

// ---- options, descriptors and refusals ----

TEST(Iso9660Write, OptionValuesAndTheirMessages)
{
    struct option_case {
        std::string options;
        int status;
        std::string error;
    };
    // AR_FAILED and AR_FATAL are told apart on purpose: after the first a caller may go on.
    // Numbers are tried just outside their range, such as 33 characters for a limit of 32, or
    // 65536 over 65535. The last row shows that the first letter of a key may be upper case and
    // that a load segment is hexadecimal even without 0x.
    const option_case cases[] = {
        {"volume-id=" + std::string(33, 'V'), AR_FATAL, "Value is longer than 32 characters for option ``volume-id''"},
        {"abstract-file=" + std::string(38, 'a'), AR_FATAL,
         "Value is longer than 37 characters for option ``abstract-file''"},
        {"iso-level=5", AR_FAILED, "Invalid value for option ``iso-level''"},
        {"compression-level=10", AR_FAILED, "Invalid value for option ``compression-level''"},
        {"joliet=short", AR_FAILED, "Invalid value for option ``joliet''"},
        {"rockridge=maybe", AR_FAILED, "Invalid value for option ``rockridge''"},
        {"boot-type=cd", AR_FAILED, "Invalid value for option ``boot-type''"},
        {"boot-load-seg=0x10000", AR_FATAL, "Invalid value(over 0xffff) for option ``boot-load-seg''"},
        {"boot-load-seg=xyz", AR_FAILED, "Invalid value for option ``boot-load-seg''"},
        {"boot-load-size=", AR_FATAL, "Invalid value(empty) for option ``boot-load-size''"},
        {"boot-load-size=12a", AR_FATAL, "Invalid value for option ``boot-load-size''"},
        {"boot-load-size=65536", AR_FATAL, "Invalid value(over 65535) for option ``boot-load-size''"},
        {"boot-load-size=0", AR_FATAL, "Invalid value(under 1) for option ``boot-load-size''"},
        // A catalog path that names no file (it would stand in for the root).
        {"boot-catalog=", AR_FAILED, "Invalid value for option ``boot-catalog''"},
        {"boot-catalog=./", AR_FAILED, "Invalid value for option ``boot-catalog''"},
        {"!boot-catalog", AR_FAILED, "Invalid value for option ``boot-catalog''"},
        {"Rockridge=strict,joliet=long,iso-level=4,boot-load-seg=7C0", AR_OK, ""},
    };
    for (const option_case &c : cases) {
        SCOPED_TRACE(c.options);
        // A fresh handle for every case, so that a fatal status or a value set by one row cannot
        // affect the next.
        archive_handle *h = archive_write_new();
        ASSERT_EQ(archive_write_set_format_by_name(h, "iso9660"), AR_OK);
        // The prefix addresses the option to this format by name.
        EXPECT_EQ(archive_write_set_options(h, ("iso9660:" + c.options).c_str()), c.status);
        if (c.status != AR_OK) {
            EXPECT_EQ(error_text(h), c.error);
        }
        archive_write_free(h);
    }
    // An option the format does not know is not used.
    archive_handle *h = archive_write_new();
    // `cd9660` selects the same format, which still answers to the option prefix `iso9660`.
    ASSERT_EQ(archive_write_set_format_by_name(h, "cd9660"), AR_OK);
    EXPECT_EQ(archive_write_set_options(h, "iso9660:no-such-option"), AR_FAILED);
    archive_write_free(h);
}

TEST(Iso9660Write, DescriptorsInfoBlockAndPadding)
{
    const std::vector<item> one = {{"copying", AE_IFREG, "text"}, {"f", AE_IFREG, "x"}};
    // A leading underscore in publisher names a file of the root directory; a value without it, as
    // in application-id, is stored as text.
    const image padded = make_image(one, "volume-id=MY_DISC,publisher=_copying,application-id=APP");
    const image bare = make_image(one, "!pad,volume-id=MY_DISC,publisher=_copying,application-id=APP");
    ASSERT_EQ(padded.close_status, AR_OK) << padded.close_error;
    // Padding adds 150 blocks, or 307200 zero bytes, at the very end and changes nothing else in
    // the length.
    EXPECT_EQ(padded.bytes.size(), bare.bytes.size() + 150 * block);
    EXPECT_EQ(padded.bytes.substr(padded.bytes.size() - 150 * block), std::string(150 * block, '\0'));

    const std::string pvd = bare.bytes.substr(16 * block, block);
    EXPECT_EQ(pvd.substr(0, 7), std::string("\1CD001\1", 7));
    // Text fields have a fixed width and are filled with spaces: 7 characters and 25 spaces make
    // 32.
    EXPECT_EQ(pvd.substr(8, 32), "Windows" + std::string(25, ' '));
    EXPECT_EQ(pvd.substr(40, 32), "MY_DISC" + std::string(25, ' '));
    // The volume size in blocks must account for the whole file, which is why the image without
    // padding is used here.
    EXPECT_EQ(le32(pvd, 80) * block, bare.bytes.size());
    // The file reference is stored as the ISO identifier, `copying` as COPYING.;1, behind its
    // underscore: 11 characters, then spaces.
    EXPECT_EQ(pvd.substr(318, 13), "_COPYING.;1  ");
    EXPECT_EQ(pvd.substr(574, 4), "APP ");
    // The expiration date: sixteen digits `0` and a zero zone byte stand for a date that is not
    // given.
    EXPECT_EQ(pvd.substr(847, 17), std::string("0000000000000000\0", 17));
    EXPECT_EQ(pvd[881], 1);
    EXPECT_EQ(pvd.substr(883, 512), std::string(512, ' '));
    // Joliet's supplementary descriptor, then the terminator and the INFO block.
    const std::string svd = bare.bytes.substr(17 * block, block);
    EXPECT_EQ(svd.substr(0, 7), std::string("\2CD001\1", 7));
    // The escape sequence that marks the descriptor as Joliet with UCS-2 level 3.
    EXPECT_EQ(svd.substr(88, 3), "%/E");
    EXPECT_EQ(svd.substr(40, 14), utf16be("MY_DISC"));
    // The literal is split because the hexadecimal escape would otherwise go on into the letters C
    // and D.
    EXPECT_EQ(bare.bytes.substr(18 * block, 7), std::string("\xFF" "CD001\1", 7));
    const std::string info = bare.bytes.substr(19 * block, block);
    EXPECT_EQ(info.substr(0, 5), "INFO ");
    const std::string version = archive_version_string();
    const size_t at = info.find("\n" + version);
    ASSERT_NE(at, std::string::npos);
    // The options follow the version in alphabetical order, not in the order they were set, and
    // only those that were given. c_str() ends the text at the first zero byte, so the rest of the
    // block plays no part.
    EXPECT_EQ(info.substr(at + 1 + version.size()).c_str(),
              std::string(" application-id=APP,!pad,publisher=_copying,volume-id=MY_DISC"));

    // The file is looked up when the image is closed; the message gives its name without the
    // underscore.
    const image missing = make_image(one, "copyright-file=_nothere");
    EXPECT_EQ(missing.close_status, AR_FATAL);
    EXPECT_EQ(missing.close_error, "Not Found Copyright File `nothere'");

    // Level 4 adds an enhanced descriptor after the primary one.
    const image level4 = make_image(one, "iso-level=4,!joliet");
    EXPECT_EQ(level4.bytes.substr(17 * block, 7), std::string("\2CD001\2", 7));
    EXPECT_EQ(level4.bytes[17 * block + 881], 2);
}

TEST(Iso9660Write, RefusedAndMergedEntries)
{
    // Order matters here: `file` must exist before `file/below` and before the directory of the
    // same name, so that both clash with it. `huge` declares 5368709120 bytes, more than the
    // 4294967296 allowed at level 2, and supplies none.
    const image img = make_image({
        {"link", AE_IFLNK, "", 0777, "target"},
        {"huge", AE_IFREG, "", 0644, "", false, int64_t{5} << 30},
        {"file", AE_IFREG, "first"},
        {"file/below", AE_IFREG, "x"},
        {"file", AE_IFDIR},
        {"dir", AE_IFDIR, "", 0700, "", false, -1, 1},
        {"dir", AE_IFDIR, "", 0750, "", false, -1, 2},
        {"./a/../b//c/./d", AE_IFREG, "canonical"},
        {"/", AE_IFDIR},
        {"win\\style\\name.txt", AE_IFREG, "backslashes"},
    }, "!rockridge,iso-level=2");
    // One status for each item above, in order. AR_WARN drops the entry and AR_FAILED refuses it;
    // neither stops the entries after it.
    const std::vector<int> status = {AR_WARN, AR_WARN, AR_OK, AR_FAILED, AR_FAILED,
                                     AR_OK,   AR_OK,   AR_OK, AR_OK,     AR_OK};
    EXPECT_EQ(img.header_status, status);
    EXPECT_EQ(img.header_error[0], "Ignore symlink file");
    EXPECT_EQ(img.header_error[1], "Ignore over 4294967296 bytes file. This file too large");
    EXPECT_EQ(img.header_error[3], "`file' is not directory, we cannot insert `file/below' ");
    EXPECT_EQ(img.header_error[4], "Found duplicate entries `file' and its file type is different");
    ASSERT_EQ(img.close_status, AR_OK) << img.close_error;
    const outcome back = read_ours(img.bytes);
    ASSERT_EQ(back.end_status, AR_EOF) << back.end_error;
    EXPECT_EQ(find(back, "link"), nullptr);
    EXPECT_EQ(find(back, "huge"), nullptr);
    // The entry accepted first keeps its contents after both clashes.
    EXPECT_EQ(find(back, "file")->data, "first");
    // `./a/../b//c/./d` is reduced to b/c/d: dots and empty parts vanish, and `..` takes the
    // component before it away.
    EXPECT_EQ(find(back, "b/c/d")->data, "canonical");
    EXPECT_EQ(find(back, "win/style/name.txt")->data, "backslashes");

    // With Rock Ridge a repeated directory takes the later metadata.
    const image merged = make_image({{"dir", AE_IFDIR, "", 0700, "", false, -1, 1},
                                     {"dir", AE_IFDIR, "", 0750, "", false, -1, 2}},
                                    "rockridge=strict");
    const outcome m = read_ours(merged.bytes);
    ASSERT_NE(find(m, "dir"), nullptr);
    EXPECT_EQ(find(m, "dir")->perm, 0750u);
    EXPECT_EQ(find(m, "dir")->uid, 2);
}

TEST(Iso9660Write, CollisionCountersRunOut)
{
    // 46656 counters per colliding name, then no more identifiers.
    std::vector<item> same;
    // The default names keep eight characters, so all 46657 entries want SAMENAME.TXT. The counter
    // has three places of 36 values each. Joliet and Rock Ridge are off, which leaves the ISO
    // identifiers as the only names to run out.
    for (int i = 0; i <= 36 * 36 * 36; ++i)
        same.push_back({"samename" + std::to_string(i) + ".txt", AE_IFREG});
    const image collided = make_image(same, "!rockridge,!joliet,!pad");
    EXPECT_EQ(collided.close_status, AR_FATAL);
    EXPECT_EQ(collided.close_error, "Too many duplicated identifiers");
}

// Recorded dates reach from 1900 to 2155, past what the C runtime breaks down.
TEST(Iso9660Write, TimesBefore1970AndAfter2038KeepTheirDates)
{
    // -1 is a valid time, one second before 1970, but also the error value of C time functions
    // such as mktime, so it must not be taken for a failure.
    const int64_t times[] = {-2208988800 + 86400, -315619200, -1, 4115404800};  // 1900-01-02, 1960, 1969, 2100
    std::vector<item> items;
    // The item is spelled out because the time is its tenth argument. The names t0 to t3 come from
    // the number of items already there.
    for (const int64_t t : times)
        items.push_back(item("t" + std::to_string(items.size()), AE_IFREG, "", 0644, "", false, -1, 0, 0, t));
    // With Rock Ridge its own stamps can supply the time; without it only the directory record is
    // left, whose year is one byte counted from 1900.
    for (const char *options : {"", "!rockridge"}) {
        SCOPED_TRACE(options);
        const image img = make_image(items, options);
        ASSERT_EQ(img.close_status, AR_OK) << img.close_error;
        const outcome back = read_ours(img.bytes);
        for (const item &i : items) {
            const listed_entry *e = find(back, i.path);
            ASSERT_NE(e, nullptr) << i.path;
            EXPECT_EQ(e->mtime, i.mtime) << i.path;
        }
    }
}

TEST(Iso9660Write, ShortDataIsFilledWithZeros)
{
    archive_handle *h = archive_write_new();
    std::string bytes;
    ASSERT_EQ(archive_write_set_format_iso9660(h), AR_OK);
    ASSERT_EQ(archive_write_open(h, &bytes, nullptr, append_to, nullptr, nullptr), AR_OK);
    archive_entry *e = archive_entry_new(nullptr);
    archive_entry_copy_pathname(e, "short");
    archive_entry_set_filetype(e, AE_IFREG);
    // Declares 5000 bytes, of which 3 follow. The size is already fixed by the header, so the
    // remaining 4997 must be supplied as zeros for the layout to hold, and the close still
    // succeeds.
    archive_entry_set_size(e, 5000);
    ASSERT_EQ(archive_write_header(h, e), AR_OK);
    EXPECT_EQ(archive_write_data(h, "abc", 3), 3);
    EXPECT_EQ(archive_write_close(h), AR_OK);
    archive_entry_free(e);
    archive_write_free(h);
    const outcome back = read_ours(bytes);
    ASSERT_NE(find(back, "short"), nullptr);
    EXPECT_EQ(find(back, "short")->data, "abc" + std::string(4997, '\0'));
}

// ---- through fennox ----

TEST(Iso9660Write, FennoxCreatesImagesAndLeavesNoTemporaryFile)
{
    ASSERT_TRUE(have_program("xorriso"));
    scratch_dir dir;
    dir.write("tree/a.txt", "alpha\n");
    dir.write("tree/sub/b.txt", text_lines(2000));
    // Larger than the 2949120 bytes of the biggest floppy, so the second run below fails on it
    // with boot-type=fd.
    dir.write("tree/boot.img", std::string(3000000, 'b'));
    fs::create_directories(dir / "tmp");
    testing_support::run_options opts;
    opts.cwd = dir.path();
    // All three variables point to one empty directory, as Windows looks at TMP and TEMP and POSIX
    // systems at TMPDIR. Whatever the writer leaves behind is then found there.
    opts.env["TMP"] = (dir / "tmp").string();
    opts.env["TEMP"] = (dir / "tmp").string();
    opts.env["TMPDIR"] = (dir / "tmp").string();

    auto r = run_fennox({"-c", "--format", "iso9660", "--options", "iso9660:zisofs", "-f", "x.iso", "-C", "tree", "."},
                        opts);
    ASSERT_EQ(r.status, 0) << r.err;
    // Checked right after the first run, before another one could add or remove files.
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    r = run_fennox({"-tf", "x.iso"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sub/b.txt"), std::string::npos) << r.out;
    fs::create_directories(dir / "back");
    r = run_fennox({"-xf", "x.iso", "-C", "back"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "back/sub/b.txt"), text_lines(2000));
    EXPECT_EQ(xorriso_listing(dir / "x.iso").count("sub/b.txt"), 1u);

    // A close that fails still removes the temporary file.
    r = run_fennox({"-c", "--format", "iso", "--options", "iso9660:boot=boot.img,iso9660:boot-type=fd", "-f",
                    "y.iso", "-C", "tree", "."},
                   opts);
    // The size is judged only at the close, by which time the input files have already been read;
    // the error must reach the exit status and stderr.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Boot image file(``boot.img'') size is too big for fd type"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// Under a code page without the character ("C" here), a name has only its
// wide form: a hard link to such a file still shares its data (it was
// written empty), and the Joliet names (UTF-16) hold the character itself
// (they held its UTF-8 bytes read as the code page).
TEST(Iso9660Write, NamesOutsideTheCodePage)
{
    ASSERT_TRUE(have_program("xorriso"));
    scratch_dir dir;
    dir.write("tree/\xE4\xB8\xAD", "data\n");
    fs::create_hard_link(dir / "tree/\xE4\xB8\xAD", dir / "tree/h");
    // The literal is split before `d`, which is a hexadecimal digit and would be read as part of
    // the escape; the same applies to the name list below.
    dir.write("tree/\xE4\xB8\xAD" "d/f", "f\n");
    fs::create_symlink("d/\xE4\xB8\xAD", dir / "tree/s");
    testing_support::run_options opts;
    opts.cwd = dir.path();
    // Set for the child process only; the locale of the test itself is untouched.
    opts.env["LC_ALL"] = "C";
    auto r = run_fennox({"-c", "--format", "iso9660", "-f", "x.iso", "-C", "tree", "."}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rock = xorriso_listing(dir / "x.iso");
    ASSERT_EQ(rock.count("h"), 1u);
    // The five bytes of `data` and its newline: a link that lost its target would be listed with
    // size 0.
    EXPECT_EQ(rock.at("h").size, 5);
    ASSERT_EQ(rock.count("s"), 1u);
    EXPECT_EQ(rock.at("s").target, "d/\xE4\xB8\xAD");  // it was empty
    // In this view the names come from Joliet alone, converted back to UTF-8 by xorriso, so they
    // match only if the image holds the character itself.
    const auto joliet = xorriso_listing(dir / "x.iso", "norock");
    for (const char *name : {"\xE4\xB8\xAD", "h", "\xE4\xB8\xAD" "d", "\xE4\xB8\xAD" "d/f"})
        EXPECT_EQ(joliet.count(name), 1u) << name;

    // A file name that is no UTF-8 has no narrow form at all: it is refused
    // with a message (it was left out without one).
    dir.write("odd/bad\xFF", "x");
    // The byte 0xFF occurs in no UTF-8 text, so this name cannot be converted to a wide form
    // either.
    r = run_fennox({"-c", "--format", "iso9660", "-f", "y.iso", "-C", "odd", "."}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Can't translate pathname to current locale"), std::string::npos) << r.err;
}

}  // namespace
