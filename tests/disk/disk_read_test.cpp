// The disk reader: walk order, link modes, entry metadata, selection
// callbacks, data reads (overlapped, single, unbuffered), sparse files,
// time restoring and the failures that leave the walk going.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/harness.h"
#include "tessarolin/disk.h"
#include "tessarolin/entry.h"
#include "tessarolin/match.h"
#include "win.h"

namespace fs = std::filesystem;
using testing_support::scratch_dir;

namespace {

// Frees the reader when the scope ends, also when a fatal assertion returns from the test early.
// The helpers take the bare pointer `h`, so one reader can serve several walks in a row.
struct disk_handle {
    archive_handle *h = archive_read_disk_create();
    ~disk_handle() { archive_read_free(h); }
};

// Sets or unsets an environment variable for the life of the object.
struct env_var {
    // Copied because the destructor needs the name after the constructor's arguments may be gone.
    std::string name;
    env_var(const char *n, const char *value) : name(n)
    {
        // Null and the empty string differ: null removes the variable, while "" sets it with an
        // empty value. The table of the overlapped read test relies on both.
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    // The variable ends up unset whatever it held before; an earlier value is not put back.
    ~env_var() { unsetenv(name.c_str()); }
};

// Holds copies of the entry's strings, so a result stays usable after the reader has moved on and
// the walk is closed.
struct walked {
    std::string path;
    uint32_t type = 0;
    std::string symlink;
};

// Walks from `start`, entering every directory that may be entered;
// failures are recorded as "!" and their message.
std::vector<walked> walk(archive_handle *d, const std::string &start, bool descend = true)
{
    std::vector<walked> out;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
    // only in functions that return void.
    EXPECT_EQ(archive_read_disk_open(d, start.c_str()), AR_OK) << archive_error_string(d);
    archive_entry *e;
    for (;;) {
        int r = archive_read_next_header(d, &e);
        if (r == AR_EOF)
            break;
        if (r != AR_OK) {
            // The leading "!" keeps a failure apart from a path, since the paths here begin with
            // "/". A missing start, for example, gives one record, "!" followed by the name and ":
            // Couldn't visit directory".
            out.push_back({std::string("!") + archive_error_string(d), 0, ""});
            // Other failures let the walk go on to the next entry. Apart from this, the loop ends
            // only on AR_EOF, so a fatal status has to leave it here.
            if (r == AR_FATAL)
                break;
            continue;
        }
        // The target is null for an entry that is not a link, and a std::string must not be built
        // from null, hence the "" below.
        const char *target = archive_entry_symlink(e);
        out.push_back({archive_entry_pathname(e), archive_entry_filetype(e), target ? target : ""});
        // Entering is a request about the current entry, so it has to come before the next header
        // is asked for. Without it a directory is listed but its contents are not.
        if (descend && archive_read_disk_can_descend(d))
            archive_read_disk_descend(d);
    }
    // Closed but not freed: the handle belongs to the caller, who may open another walk on it.
    archive_read_close(d);
    return out;
}

std::vector<std::string> paths_of(const std::vector<walked> &entries, const std::string &strip)
{
    std::vector<std::string> out;
    for (const walked &w : entries)
        out.push_back(w.path.rfind(strip, 0) == 0 ? w.path.substr(strip.size()) : w.path);
    return out;
}

// Where one delivered block lay in the file. The bytes are left out because the buffer is the
// reader's and serves only until they have been compared or copied.
struct block {
    int64_t offset;
    size_t size;
};

// Reads the current entry's data into a file image of `size` bytes; the
// blocks and the final status go to the out parameters.
std::string read_data(archive_handle *d, int64_t size, std::vector<block> *blocks = nullptr, int *status = nullptr,
                      int64_t *end_offset = nullptr)
{
    // Filled with zeros first, so a hole that no block covers reads as zeros in the image, just as
    // it would in the file.
    std::string image(static_cast<size_t>(size), '\0');
    const void *buffer;
    size_t n;
    int64_t offset;
    int r;
    while ((r = archive_read_data_block(d, &buffer, &n, &offset)) == AR_OK) {
        // Checked before the copy: replace would throw for an offset past the end of the image,
        // and would lengthen the image if just the block's end lay past it.
        EXPECT_GT(n, 0u);
        EXPECT_LE(offset + static_cast<int64_t>(n), size);
        if (blocks)
            blocks->push_back({offset, n});
        image.replace(static_cast<size_t>(offset), n, static_cast<const char *>(buffer), n);
    }
    // A caller that passes `status` judges the ending itself, as the test with shrinking files
    // does. Otherwise anything but a clean end of data counts as a test failure here.
    if (status)
        *status = r;
    else
        EXPECT_EQ(r, AR_EOF) << archive_error_string(d);
    if (end_offset)
        *end_offset = offset;
    return image;
}

// Opens a walk at `path` and returns its first entry.
archive_entry *first_entry(archive_handle *d, const fs::path &path)
{
    // The walk is left open on the returned entry so that its data can be read next. Callers close
    // it before they open another one on the same handle.
    EXPECT_EQ(archive_read_disk_open(d, path.c_str()), AR_OK);
    archive_entry *e = nullptr;
    EXPECT_EQ(archive_read_next_header(d, &e), AR_OK) << archive_error_string(d);
    return e;
}

std::string pattern_bytes(size_t size)
{
    std::string s(size, '\0');
    // Makes misplaced data visible. The letter moves by 7 per byte and by one more per 4096 bytes:
    // byte 0 is 'a', byte 1 is 'h', byte 4096 is 'v' (28673 % 26 = 21). Bytes 4096 apart therefore
    // differ, and so do bytes one 65536-byte block apart, which are 16 * 21 % 26 = 10 letters...
    // counted modulo 26, never 0.
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

// Writes `data` at `offset` into a file of `size` bytes that is hole elsewhere.
void write_sparse(const fs::path &p, int64_t size, const std::vector<std::pair<int64_t, std::string>> &pieces)
{
    { std::ofstream(p, std::ios::binary); }
    // Growing the empty file sets its size without writing anything, which leaves a hole on a file
    // system that supports them. Pieces written later allocate just the parts they touch.
    fs::resize_file(p, static_cast<uintmax_t>(size));
    // Opening for input as well as output keeps the file as it is; output alone would truncate it
    // and lose the size just set.
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto &[offset, data] : pieces) {
        f.seekp(offset);
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
}

}  // namespace

// The tree gives seven entries: index 0 is the start, 1 to 3 are its listing in any order, and 4
// to 6 are what lies in b and c.
TEST(disk_read, listing_comes_before_subdirectories_last_pushed_first)
{
    scratch_dir dir;
    dir.write("a/f", "x");
    dir.write("a/b/in_b", "");
    dir.write("a/c/in_c", "");
    fs::create_directories(dir / "a/c/d");
    disk_handle d;
    std::vector<std::string> got = paths_of(walk(d.h, (dir / "a").string()), dir.path().string());
    // Listing order within one directory is the file system's; compare sets per level.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0], "/a");
    std::vector<std::string> level(got.begin() + 1, got.begin() + 4);
    std::sort(level.begin(), level.end());
    EXPECT_EQ(level, (std::vector<std::string>{"/a/b", "/a/c", "/a/f"}));
    // The directory pushed last is entered first, and listed whole before its own subdirectories.
    std::vector<std::string> rest(got.begin() + 4, got.end());
    // Gives a position within the last three entries. A name that is missing gives 3, past the
    // real positions, so it cannot pass as the earlier of two.
    auto pos = [&](const std::string &p) { return std::find(rest.begin(), rest.end(), p) - rest.begin(); };
    // Compares where b and c stood in the listing. The one listed later was pushed later, so it is
    // the one whose contents must come first.
    bool c_first = std::find(got.begin() + 1, got.begin() + 4, "/a/c") > std::find(got.begin() + 1, got.begin() + 4, "/a/b");
    if (c_first) {
        EXPECT_LT(pos("/a/c/in_c"), pos("/a/b/in_b"));
        // d belongs to the listing of c, so it too has to appear before anything from b. In the
        // other branch b has no subdirectory to check.
        EXPECT_LT(pos("/a/c/d"), pos("/a/b/in_b"));
    } else {
        EXPECT_LT(pos("/a/b/in_b"), pos("/a/c/in_c"));
    }
}

TEST(disk_read, entries_carry_windows_metadata)
{
    scratch_dir dir;
    dir.write("t/plain.txt", "hello");
    // The three names starting with "run" and the plain file pin down the execute bits: ".EXE"
    // gets them whatever its case, while ".exec", which merely begins the same way, does not.
    dir.write("t/run.EXE", "MZ");
    dir.write("t/run.exec", "");
    dir.write("t/ro", "r");
    dir.write("t/empty", "");
    // Leaves no write permission for anyone. The entry must show this twice: as mode 0444 and as
    // the "rdonly" flag.
    fs::permissions(dir / "t/ro", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_hard_link(dir / "t/plain.txt", dir / "t/hard");
    fs::create_directory(dir / "t/sub");
    disk_handle d;
    ASSERT_EQ(archive_read_disk_open(d.h, (dir / "t").c_str()), AR_OK);
    std::map<std::string, archive_entry *> seen;
    archive_entry *e;
    int r;
    while ((r = archive_read_next_header(d.h, &e)) == AR_OK) {
        std::string name = fs::path(archive_entry_pathname(e)).filename().string();
        // Cloned because `e` is set anew by each header call, while the checks below need the
        // entries side by side after the walk is closed.
        seen[name] = archive_entry_clone(e);
        // Just the starting directory is entered. "sub" is recorded as an entry but not opened.
        if (archive_read_disk_can_descend(d.h) && name == "t")
            archive_read_disk_descend(d.h);
    }
    ASSERT_EQ(r, AR_EOF);
    archive_read_close(d.h);
    ASSERT_EQ(seen.size(), 8u);
    struct expect {
        const char *name;
        uint32_t mode;
        int64_t size;
        uint32_t nlink;
    };
    // The link count of "t" is 2 although it holds a subdirectory, the same as for the empty
    // "sub", so it is not a count that grows with subdirectories. The two names of the hard-linked
    // file both report 2.
    const expect table[] = {
        {"t", AE_IFDIR | 0777, 0, 2},          {"sub", AE_IFDIR | 0777, 0, 2},
        {"plain.txt", AE_IFREG | 0666, 5, 2}, {"hard", AE_IFREG | 0666, 5, 2},
        {"run.EXE", AE_IFREG | 0777, 2, 1},   {"run.exec", AE_IFREG | 0666, 0, 1},
        {"ro", AE_IFREG | 0444, 1, 1},        {"empty", AE_IFREG | 0666, 0, 1},
    };
    for (const expect &x : table) {
        // Indexing the map with an absent name inserts a null entry, which the next line turns
        // into a failure that gives the name.
        archive_entry *entry = seen[x.name];
        ASSERT_NE(entry, nullptr) << x.name;
        EXPECT_EQ(archive_entry_mode(entry), x.mode) << x.name;
        EXPECT_EQ(archive_entry_size(entry), x.size) << x.name;
        EXPECT_EQ(archive_entry_nlink(entry), x.nlink) << x.name;
        EXPECT_EQ(archive_entry_uid(entry), 0) << x.name;
        EXPECT_NE(archive_entry_sourcepath(entry), nullptr) << x.name;
    }
    // Equal inode and device numbers are what identify two names as one file. The comparison with
    // "ro" below rules out a number that is the same for every file.
    EXPECT_EQ(archive_entry_ino(seen["plain.txt"]), archive_entry_ino(seen["hard"]));
    EXPECT_EQ(archive_entry_dev(seen["plain.txt"]), archive_entry_dev(seen["hard"]));
    EXPECT_NE(archive_entry_ino(seen["plain.txt"]), archive_entry_ino(seen["ro"]));
    EXPECT_STREQ(archive_entry_fflags_text(seen["ro"]), "rdonly");
    // The file clock has its own epoch and finer steps, so the time is converted to the system
    // clock and cut to whole seconds before comparing.
    EXPECT_EQ(archive_entry_mtime(seen["plain.txt"]),
              std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(fs::last_write_time(dir / "t/plain.txt")).time_since_epoch())
                  .count());
    // The clones belong to the test, not to the reader, and closing the walk did not release them.
    for (auto &[name, entry] : seen)
        archive_entry_free(entry);

    // Without file flags the read-only attribute is not recorded as one.
    ASSERT_EQ(archive_read_disk_set_behavior(d.h, READDISK_NO_FFLAGS), AR_OK);
    archive_entry *ro = first_entry(d.h, dir / "t/ro");
    // Started at 1 so that the 0 expected below can come only from the call having written it.
    uint32_t set = 1, clear = 1;
    archive_entry_fflags(ro, &set, &clear);
    EXPECT_EQ(set, 0u);
    archive_read_close(d.h);
}

TEST(disk_read, symbolic_link_modes)
{
    scratch_dir dir;
    dir.write("top/file", "data");
    dir.write("elsewhere/inner", "");
    fs::create_directory_symlink(dir / "elsewhere", dir / "top/dirlink");
    fs::create_symlink("file", dir / "top/filelink");
    // A relative target is resolved from the directory holding the link, so "../top" seen from top
    // leads to top itself.
    fs::create_directory_symlink("../top", dir / "top/up");  // loops back to top
    fs::create_directory_symlink(".", dir / "top/self");
    fs::create_directory_symlink("..", dir / "top/outer");  // the scratch directory, which holds top again
    fs::create_directory_symlink(dir / "top", dir / "start");
    dir.write("wild/f", "");
    fs::create_symlink("f", dir / "wild/fl");
    fs::create_directory_symlink(dir / "elsewhere", dir / "wild/dl");
    fs::create_symlink("inner", dir / "elsewhere/back");
    std::string base = dir.path().string();

    struct mode_case {
        // The setter that picks the link mode, kept as a function pointer so that the loop can
        // apply it to a fresh handle.
        int (*set)(archive_handle *);
        const char *start;
        std::vector<std::string> expected;  // sorted paths, with a type mark
    };
    // Turns a walk into comparable text: the base is cut off, "/" marks a directory, "@" a link,
    // and a file has no mark. The same link shows as "/top/dirlink@" when kept and as
    // "/top/dirlink/" when followed. Sorting removes the file system's listing order.
    auto describe = [&](const std::vector<walked> &entries) {
        std::vector<std::string> out;
        for (const walked &w : entries) {
            std::string p = w.path.substr(base.size());
            out.push_back(p + (w.type == AE_IFDIR ? "/" : w.type == AE_IFLNK ? "@" : ""));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // In the logical case "outer" leads to the scratch directory, from which the other names are
    // reached again. There "start" points to top, which is already being walked, so it stays a
    // link; "top" is a real directory, so it is listed as one but its contents do not appear a
    // second time.
    const mode_case cases[] = {
        {archive_read_disk_set_symlink_physical, "/top",
         {"/top/", "/top/dirlink@", "/top/file", "/top/filelink@", "/top/outer@", "/top/self@", "/top/up@"}},
        // Followed: links to directories are entered; links back up the tree
        // are not, and a directory met again below itself is not entered.
        {archive_read_disk_set_symlink_logical, "/top",
         {"/top/", "/top/dirlink/", "/top/dirlink/back", "/top/dirlink/inner", "/top/file", "/top/filelink",
          "/top/outer/", "/top/outer/elsewhere/", "/top/outer/elsewhere/back", "/top/outer/elsewhere/inner",
          "/top/outer/start@", "/top/outer/top/", "/top/outer/wild/", "/top/outer/wild/dl/",
          "/top/outer/wild/dl/back", "/top/outer/wild/dl/inner", "/top/outer/wild/f", "/top/outer/wild/fl",
          "/top/self@", "/top/up@"}},
        {archive_read_disk_set_symlink_physical, "/start", {"/start@"}},
        // Hybrid follows the starting link only ...
        {archive_read_disk_set_symlink_hybrid, "/start",
         {"/start/", "/start/dirlink@", "/start/file", "/start/filelink@", "/start/outer@", "/start/self@",
          "/start/up@"}},
        // ... or every name a starting pattern matches, but nothing below them.
        {archive_read_disk_set_symlink_hybrid, "/wild/*", {"/wild/dl/", "/wild/dl/back@", "/wild/dl/inner", "/wild/f", "/wild/fl"}},
    };
    // Each case gets its own handle, so the mode set for one cannot carry over into the next.
    for (const mode_case &c : cases) {
        disk_handle d;
        ASSERT_EQ(c.set(d.h), AR_OK);
        EXPECT_EQ(describe(walk(d.h, base + c.start)), c.expected) << c.start;
    }

    // A physical walk records the link's target and kind.
    disk_handle d;
    // No link mode is set on this handle, so getting the link itself also shows that links are not
    // followed by default.
    archive_entry *e = first_entry(d.h, dir / "top/filelink");
    EXPECT_STREQ(archive_entry_symlink(e), "file");
    // Windows distinguishes links to files from links to directories, so the entry has to carry
    // the kind along with the target.
    EXPECT_EQ(archive_entry_symlink_type(e), AE_SYMLINK_TYPE_FILE);
    archive_read_close(d.h);
    e = first_entry(d.h, dir / "top/dirlink");
    // An absolute target keeps the Windows long form.
    std::string windows = (dir / "elsewhere").string();
    // For a base of "/s" the expected target becomes \\?\C:\s\elsewhere: drive, then backslashes
    // throughout.
    std::replace(windows.begin(), windows.end(), '/', '\\');
    EXPECT_EQ(std::string(archive_entry_symlink(e)), "\\\\?\\C:" + windows);
    EXPECT_EQ(archive_entry_symlink_type(e), AE_SYMLINK_TYPE_DIRECTORY);
    archive_read_close(d.h);
}

// A POSIX name (or link target) may hold a backslash, which separates names
// on Windows: the walk sees it as U+F05C and reads that file, not the one
// the backslash would name as a separator.
TEST(disk_read, a_backslash_in_a_name_stays_part_of_it)
{
    scratch_dir dir;
    // The two files differ in content because their names would be the same if the backslash were
    // taken as a separator; the text read back tells which one was opened.
    dir.write("t/a/b", "inner");
    dir.write("t/a\\b", "own");
    fs::create_symlink("a\\b", dir / "t/link");
    disk_handle d;
    ASSERT_EQ(archive_read_disk_open(d.h, (dir / "t").c_str()), AR_OK);
    std::map<std::string, std::string> data;
    std::u16string target;
    archive_entry *e;
    while (archive_read_next_header(d.h, &e) == AR_OK) {
        if (archive_read_disk_can_descend(d.h))
            archive_read_disk_descend(d.h);
        // A purely textual operation that does not touch the disk, so the mapped character
        // survives. The result starts with "t/", as in "t/a/b".
        std::string name = fs::path(archive_entry_pathname(e)).lexically_relative(dir.path()).string();
        if (archive_entry_filetype(e) == AE_IFREG)
            data[name] = read_data(d.h, archive_entry_size(e));
        else if (archive_entry_filetype(e) == AE_IFLNK)
            target = archive_entry_symlink_w(e);
    }
    // EF 81 9C is U+F05C in UTF-8. The literal is split before "b" because a hex escape takes in
    // as many hex digits as follow, and "b" is one of them.
    EXPECT_EQ(data, (std::map<std::string, std::string>{{"t/a/b", "inner"}, {"t/a\xEF\x81\x9C" "b", "own"}}));
    EXPECT_EQ(target, u"a\xF05C" u"b");  // not "a/b"
    // The Windows name opens that file too.
    const std::u16string name = (dir / "t").u16string() + u"/a\xF05C" u"b";
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[8];
    DWORD got = 0;
    // The buffer is larger than the file and nothing terminates the text, so the string below is
    // built from the count that was read.
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "own");
    CloseHandle(h);
}

TEST(disk_read, starting_path_forms)
{
    scratch_dir dir;
    dir.write("d/x.txt", "1");
    dir.write("d/y.txt", "2");
    dir.write("d/z.dat", "3");
    std::string base = dir.path().string();
    disk_handle d;
    // A pattern in the last part makes each match a starting entry of its own; the directory "/d"
    // does not appear, and neither does z.dat.
    std::vector<std::string> got = paths_of(walk(d.h, base + "/d/*.txt"), base);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"/d/x.txt", "/d/y.txt"}));

    // Trailing separators are dropped from the entry path, in either form.
    for (const char *suffix : {"/d/", "/d\\", "/d//"}) {
        // The same handle is opened once per form, and the entries must come out as if the start
        // had been given without the ending.
        got = paths_of(walk(d.h, base + suffix), base);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"/d", "/d/x.txt", "/d/y.txt", "/d/z.dat"})) << suffix;
    }

    // A volume root is looked up although FindFirstFileW cannot name it.
    archive_entry *e = first_entry(d.h, "/");
    // The root keeps its slash, as its name consists of nothing else.
    EXPECT_STREQ(archive_entry_pathname(e), "/");
    EXPECT_EQ(archive_entry_filetype(e), AE_IFDIR);
    EXPECT_EQ(archive_read_disk_can_descend(d.h), 1);
    archive_read_close(d.h);

    // A missing start fails with its name; the handle stays usable.
    std::vector<walked> missing = walk(d.h, base + "/nothing");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].path, "!" + base + "/nothing: Couldn't visit directory");
}

namespace {

// Nested directories `name` below `top`, `levels` deep, with a file "leaf"
// at the bottom; made by descriptors, as the path soon grows past what one
// system call takes.
void make_nested(const fs::path &top, const std::string &name, int levels)
{
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        // A fatal assertion leaves just this helper, not the test that called it; the test then
        // fails on its own counts.
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0777), 0);
        // The child is opened relative to its parent before the parent is closed, so at most two
        // descriptors are held however deep the tree gets.
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    // A failed open makes the loop stop with a negative descriptor, which is reported here.
    ASSERT_GE(fd, 0);
    int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0666);
    ASSERT_EQ(::write(leaf, "deep data", 9), 9);
    ::close(leaf);
    ::close(fd);
}

}  // namespace

// Beyond MAX_PATH (the long form), and beyond what one POSIX call takes
// (Windows allows 32,767 characters): every level is walked and read.
TEST(disk_read, long_paths_beyond_max_path)
{
    struct depth_case {
        std::string name;
        int levels;
        size_t longer_than;
    };
    // Six levels of 51 characters make 306, past the 260 of MAX_PATH. 2200 levels of "/d" make
    // 4400, past the 4096 that one Linux call accepts. The base path and "/leaf" come on top,
    // hence the strict comparison with `longer_than`.
    for (const depth_case &c : {depth_case{std::string(50, 'a'), 6, 300}, depth_case{"d", 2200, 4400}}) {
        scratch_dir dir;
        make_nested(dir.path(), c.name, c.levels);
        disk_handle d;
        ASSERT_EQ(archive_read_disk_open(d.h, dir.path().c_str()), AR_OK);
        archive_entry *e;
        int directories = 0;
        bool found = false;
        int r;
        while ((r = archive_read_next_header(d.h, &e)) == AR_OK) {
            if (archive_read_disk_can_descend(d.h))
                archive_read_disk_descend(d.h);
            // The comparison adds 1 for a directory and 0 for anything else.
            directories += archive_entry_filetype(e) == AE_IFDIR;
            std::string p = archive_entry_pathname(e);
            // The length is tested first because "/leaf" has five characters: on a shorter path
            // the subtraction would wrap around and substr would throw.
            if (p.size() > 4 && p.substr(p.size() - 5) == "/leaf") {
                EXPECT_GT(p.size(), c.longer_than);
                EXPECT_EQ(read_data(d.h, archive_entry_size(e)), "deep data");
                found = true;
            }
        }
        EXPECT_EQ(r, AR_EOF) << archive_error_string(d.h);
        // One more than the levels made, since the starting directory is an entry too: 7 and 2201.
        EXPECT_EQ(directories, c.levels + 1) << c.levels;
        EXPECT_TRUE(found) << c.levels;
        testing_support::run_program({"rm", "-rf", (dir / c.name).string()});  // deeper than remove_all reaches
    }
}

TEST(disk_read, data_with_and_without_overlapped_and_unbuffered_reads)
{
    scratch_dir dir;
    // 614,523 bytes: nine whole blocks of 65,536 and a last one of 24,699, so both a full queue
    // and a short final read occur.
    std::string content = pattern_bytes(600 * 1024 + 123);  // more than eight buffers
    dir.write("big", content);
    struct io_case {
        const char *async;
        const char *direct;
        const char *message;
        size_t max_block;
    };
    // A variable that is unset prints nothing, while one that is set prints its state even when
    // that is the default: an empty TESSAROLIN_ASYNC_IO reports Enabled. When both are set, the
    // line for direct reads comes first.
    const io_case cases[] = {
        {nullptr, nullptr, "", 65536},
        {"0", nullptr, "TESSAROLIN_ASYNC_IO=Disabled\n", 65536},
        {"", "1", "TESSAROLIN_DIRECT_IO=Enabled\nTESSAROLIN_ASYNC_IO=Enabled\n", 65536},
        {"0", "0", "TESSAROLIN_DIRECT_IO=Disabled\nTESSAROLIN_ASYNC_IO=Disabled\n", 65536},
    };
    for (const io_case &c : cases) {
        env_var async("TESSAROLIN_ASYNC_IO", c.async);
        env_var direct("TESSAROLIN_DIRECT_IO", c.direct);
        disk_handle d;
        // The capture begins after the handle is made, so the message has to come from opening the
        // walk or reading its first header, not from creating the reader.
        testing::internal::CaptureStderr();
        archive_entry *e = first_entry(d.h, dir / "big");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        std::vector<block> blocks;
        EXPECT_EQ(read_data(d.h, archive_entry_size(e), &blocks), content);
        // Each block must start exactly where the one before it ended. The image alone would not
        // reveal a range that was delivered twice.
        int64_t next = 0;
        for (const block &b : blocks) {
            EXPECT_EQ(b.offset, next);
            EXPECT_LE(b.size, c.max_block);
            next += static_cast<int64_t>(b.size);
        }
        // Once at the end, the data stays at its end.
        const void *buffer;
        size_t size;
        int64_t offset;
        // read_data has already reached the end; asking again must give the same answer, with the
        // offset still at the file's size, 614,523.
        EXPECT_EQ(archive_read_data_block(d.h, &buffer, &size, &offset), AR_EOF);
        EXPECT_EQ(offset, static_cast<int64_t>(content.size()));
        archive_read_close(d.h);

        // Leaving a file with reads in flight, then reading another one whole.
        first_entry(d.h, dir / "big");
        // Takes one block and abandons the rest. The full read that follows on the same handle
        // would show stale buffers or offsets left over from this walk.
        ASSERT_EQ(archive_read_data_block(d.h, &buffer, &size, &offset), AR_OK);
        archive_read_close(d.h);
        e = first_entry(d.h, dir / "big");
        EXPECT_EQ(read_data(d.h, archive_entry_size(e)), content);
        archive_read_close(d.h);
    }
}

TEST(disk_read, empty_file_and_directory_have_no_data)
{
    scratch_dir dir;
    dir.write("empty", "");
    disk_handle d;
    // The empty name makes the path that of the scratch directory itself, which covers the
    // directory half of the test.
    for (const char *name : {"empty", ""}) {
        first_entry(d.h, dir / name);
        // The three outputs start out non-null and nonzero, so the checks prove that the end of
        // data resets them rather than leaving them untouched.
        const void *buffer = &buffer;
        size_t size = 1;
        int64_t offset = 1;
        EXPECT_EQ(archive_read_data_block(d.h, &buffer, &size, &offset), AR_EOF);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(offset, 0);
        archive_read_close(d.h);
    }
}

TEST(disk_read, sparse_files_are_read_by_their_allocated_ranges)
{
    scratch_dir dir;
    const int64_t mib = 1 << 20;
    // 5000 is a multiple of neither 512 nor 4096, so a piece ends in the middle of a sector and of
    // a file system block.
    std::string piece = pattern_bytes(5000);
    struct sparse_case {
        const char *name;
        int64_t size;
        std::vector<std::pair<int64_t, std::string>> pieces;
    };
    // The cases place holes at either end, in the middle and throughout. The second piece of
    // "middle_hole" starts at 3,145,828, which is no sector boundary, so its block must begin
    // earlier, at a multiple of 512 such as 3,145,728, and carry zeros up to the piece.
    const sparse_case cases[] = {
        {"head_hole", 4 * mib, {{3 * mib, std::string(mib, 'h')}}},
        {"middle_hole", 4 * mib, {{0, piece}, {3 * mib + 100, piece}}},
        {"tail_hole", 4 * mib, {{0, piece}}},
        {"all_hole", 4 * mib, {}},
        {"one_gib", 1024 * mib, {{512 * mib + 10, piece}}},
    };
    for (const sparse_case &c : cases) {
        write_sparse(dir / c.name, c.size, c.pieces);
        for (const char *async : {"1", "0"}) {
            env_var async_io("TESSAROLIN_ASYNC_IO", async);
            // Pairs single reads with unbuffered ones, so the two rounds are overlapped buffered
            // and single unbuffered.
            env_var direct_io("TESSAROLIN_DIRECT_IO", async[0] == '0' ? "1" : nullptr);
            disk_handle d;
            // Setting the variables makes the reader print their state; it is caught and dropped
            // to keep the test output readable.
            testing::internal::CaptureStderr();
            archive_entry *e = first_entry(d.h, dir / c.name);
            testing::internal::GetCapturedStderr();
            ASSERT_EQ(archive_entry_size(e), c.size);
            // The map covers the written pieces (the file system may round them to its blocks).
            int64_t offset, length, mapped = 0;
            // Rewinds the map and gives its number of regions. Even "all_hole" must have one,
            // because a count of 0 is what an entry has when its holes are read as data, as at the
            // end of this test.
            int regions = archive_entry_sparse_reset(e);
            EXPECT_GT(regions, 0) << c.name;
            while (archive_entry_sparse_next(e, &offset, &length) == AR_OK)
                mapped += length;
            // The most that is written is 1 MiB of 4 in "head_hole". Half the size leaves room for
            // rounding by the file system, yet a map covering the whole file fails.
            EXPECT_LT(mapped, c.size / 2) << c.name;
            // Every block must match the file, byte for byte, holes being zeros.
            auto expected_at = [&](int64_t at) {
                for (const auto &[start, data] : c.pieces)
                    if (at >= start && at < start + static_cast<int64_t>(data.size()))
                        return data[static_cast<size_t>(at - start)];
                return '\0';
            };
            std::vector<block> blocks;
            const void *buffer;
            size_t n;
            int64_t at, read_bytes = 0, covered = 0;
            int r;
            while ((r = archive_read_data_block(d.h, &buffer, &n, &at)) == AR_OK) {
                ASSERT_GT(n, 0u);
                ASSERT_LE(at + static_cast<int64_t>(n), c.size);
                // Blocks start on sector boundaries even where the piece does not; unbuffered
                // reads on Windows require this.
                EXPECT_EQ(at % 512, 0) << c.name;
                // Blocks may leave gaps, which are the holes, but must not overlap or go
                // backwards.
                EXPECT_GE(at, covered);
                const char *bytes = static_cast<const char *>(buffer);
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(bytes[i], expected_at(at + static_cast<int64_t>(i))) << c.name << " at " << at + i;
                blocks.push_back({at, n});
                read_bytes += static_cast<int64_t>(n);
                covered = at + static_cast<int64_t>(n);
            }
            EXPECT_EQ(r, AR_EOF) << archive_error_string(d.h);
            EXPECT_EQ(at, c.size) << c.name;  // the trailing hole ends at the size
            // Every written byte was handed out (the blocks are in order, without gaps inside a piece).
            auto delivered = [&](int64_t pos) {
                for (const block &b : blocks)
                    if (pos >= b.offset && pos < b.offset + static_cast<int64_t>(b.size))
                        return true;
                return false;
            };
            for (const auto &[start, data] : c.pieces)
                for (int64_t pos = start; pos < start + static_cast<int64_t>(data.size()); pos += 512)
                    EXPECT_TRUE(delivered(pos)) << c.name << " at " << pos;
            // Allows for widening a range to whole sectors, less than 512 bytes at each end.
            // Reading a hole as data would go far beyond this.
            EXPECT_LE(read_bytes, mapped + 2 * 512) << c.name;
            if (c.pieces.empty()) {
                EXPECT_TRUE(blocks.empty());
            }
            archive_read_close(d.h);
        }
    }

    // Without sparse detection the holes are read as data.
    disk_handle d;
    // Set before the walk is opened, since the map is made along with the entry.
    archive_read_disk_set_behavior(d.h, READDISK_NO_SPARSE);
    archive_entry *e = first_entry(d.h, dir / "tail_hole");
    EXPECT_EQ(archive_entry_sparse_count(e), 0);
    std::vector<block> blocks;
    read_data(d.h, 4 * mib, &blocks);
    // 4 MiB in blocks of 64 KiB is 64, the hole included.
    EXPECT_EQ(blocks.size(), 64u);
}

TEST(disk_read, a_file_that_shrinks_fails_its_entry_and_the_walk_goes_on)
{
    scratch_dir dir;
    dir.write("t/a", pattern_bytes(200000));
    dir.write("t/b", pattern_bytes(200000));
    for (const char *async : {"1", "0"}) {
        env_var async_io("TESSAROLIN_ASYNC_IO", async);
        testing::internal::CaptureStderr();
        disk_handle d;
        ASSERT_EQ(archive_read_disk_open(d.h, (dir / "t").c_str()), AR_OK);
        testing::internal::GetCapturedStderr();
        archive_entry *e;
        int files = 0, failed = 0;
        int r;
        while ((r = archive_read_next_header(d.h, &e)) == AR_OK) {
            if (archive_read_disk_can_descend(d.h))
                archive_read_disk_descend(d.h);
            if (archive_entry_filetype(e) != AE_IFREG)
                continue;
            ++files;
            // The header has already recorded 200,000 bytes, so the reader expects that much and
            // meets the end after 1000.
            fs::resize_file(archive_entry_pathname(e), 1000);
            // Passing `status` keeps read_data from demanding a clean end, which this file cannot
            // give.
            int status = AR_OK;
            read_data(d.h, archive_entry_size(e), nullptr, &status);
            if (status == AR_FAILED) {
                EXPECT_STREQ(archive_error_string(d.h), "Reading file truncated");
                ++failed;
            }
            // Restores the size for the second round, which runs over the same files. The bytes
            // past 1000 are zeros from then on, but here just the length matters.
            fs::resize_file(archive_entry_pathname(e), 200000);
        }
        // A failed file costs its own data and nothing more: both files are visited and the walk
        // reaches its normal end.
        EXPECT_EQ(r, AR_EOF);
        EXPECT_EQ(files, 2);
        EXPECT_EQ(failed, 2);
    }
}

namespace {

// Reads the current entry's data with archive_read_disk_data_into in pieces
// of at most `piece` bytes, appended to `image`; the status that ended it.
int read_into(archive_handle *d, size_t piece, std::string &image)
{
    std::string buffer(piece, '\0');
    size_t got = 0;
    int r;
    while ((r = archive_read_disk_data_into(d, buffer.data(), piece, &got)) == AR_OK) {
        EXPECT_GT(got, 0u);
        EXPECT_LE(got, piece);
        image.append(buffer, 0, got);
    }
    // After the last successful piece `got` is above 0, so this shows that the ending call clears
    // it, whichever status it returns.
    EXPECT_EQ(got, 0u);
    return r;
}

}  // namespace

// Reading into the caller's buffer: the pieces follow each other, never
// past the size the entry records; a file that shrank fails as with data
// blocks; what cannot be read this way (a hole first, reads already
// queued, unbuffered reads) is left to archive_read_data_block, which goes
// on where it stopped.
TEST(disk_read, data_read_into_the_callers_buffer)
{
    scratch_dir dir;
    const std::string content = pattern_bytes(70000);
    enum change { none, grow, shrink };
    struct into_case {
        const char *what;
        size_t piece;
        change after_header;
        int status;
        size_t bytes;  // read this way before the status
    };
    // The numbers follow from the sizes. The grown file is read as 65,536 and 4464 bytes, without
    // the four added ones. Cut to 1000, it fails on a first request of 65,536 without handing out
    // the bytes that are there, while requests of 500 succeed twice and fail on the third.
    const into_case cases[] = {
        {"odd pieces", 7, none, AR_EOF, 70000},
        {"a 4 KiB piece", 4096, none, AR_EOF, 70000},
        {"exactly the file", 70000, none, AR_EOF, 70000},
        {"more than the file", 100000, none, AR_EOF, 70000},
        {"grown file, recorded size only", 65536, grow, AR_EOF, 70000},
        {"shrunk file, first read", 65536, shrink, AR_FAILED, 0},
        {"shrunk file, after two pieces", 500, shrink, AR_FAILED, 1000},
    };
    for (const into_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Rewritten for each case, which undoes the change made by the one before. The header is
        // then read before the file is changed, so the entry records 70,000 in all cases.
        dir.write("f", content);
        disk_handle d;
        archive_entry *e = first_entry(d.h, dir / "f");
        ASSERT_EQ(archive_entry_size(e), 70000);
        if (c.after_header == grow)
            dir.write("f", content + "more");
        else if (c.after_header == shrink)
            fs::resize_file(dir / "f", 1000);
        std::string image;
        EXPECT_EQ(read_into(d.h, c.piece, image), c.status);
        EXPECT_EQ(image.size(), c.bytes);
        // Compared as a plain truth value so that a failure does not print 70,000 characters.
        EXPECT_TRUE(image == content.substr(0, c.bytes));
        if (c.status == AR_FAILED) {
            EXPECT_STREQ(archive_error_string(d.h), "Reading file truncated");
        }
        archive_read_close(d.h);
    }

    // A hole in the middle: the data before it this way, the rest by blocks.
    const int64_t mib = 1 << 20;
    write_sparse(dir / "sparse", 4 * mib, {{0, content}, {3 * mib, content}});
    for (const char *async : {"1", "0"}) {
        SCOPED_TRACE(async);
        env_var async_io("TESSAROLIN_ASYNC_IO", async);
        testing::internal::CaptureStderr();
        disk_handle d;
        archive_entry *e = first_entry(d.h, dir / "sparse");
        testing::internal::GetCapturedStderr();
        // More than one region confirms that the file system kept the hole; otherwise the call
        // below would have no reason to stop in the middle.
        ASSERT_GT(archive_entry_sparse_count(e), 1);
        std::string image;
        EXPECT_EQ(read_into(d.h, 65536, image), AR_WARN);
        EXPECT_TRUE(image.substr(0, content.size()) == content);
        // The first part may run past its 70,000 bytes, up to the end of the allocated block, but
        // must stop well before the second part at 3 MiB.
        EXPECT_LT(image.size(), static_cast<size_t>(mib));
        std::vector<block> blocks;
        std::string rest = read_data(d.h, 4 * mib, &blocks);
        ASSERT_FALSE(blocks.empty());
        // Nothing is delivered twice: the blocks begin no earlier than where the other way of
        // reading stopped.
        EXPECT_GE(blocks[0].offset, static_cast<int64_t>(image.size()));
        EXPECT_TRUE(rest.substr(3 * mib, content.size()) == content);
        // The piece begins with 'a', so the first byte after the copied part that is not zero must
        // lie exactly at 3,145,728.
        EXPECT_EQ(rest.find_first_not_of('\0', image.size()), static_cast<size_t>(3 * mib));
        archive_read_close(d.h);
    }

    // A hole first, reads that blocks queued, unbuffered reads; an empty file.
    write_sparse(dir / "head_hole", 4 * mib, {{3 * mib, content}});
    dir.write("f", content);
    dir.write("empty", "");
    char buffer[512];
    size_t got = 1;
    {
        disk_handle d;
        first_entry(d.h, dir / "head_hole");
        EXPECT_EQ(archive_read_disk_data_into(d.h, buffer, sizeof buffer, &got), AR_WARN);
        // The refusal used nothing up, so the blocks still yield the whole file.
        EXPECT_TRUE(read_data(d.h, 4 * mib).substr(3 * mib, content.size()) == content);
        archive_read_close(d.h);
        first_entry(d.h, dir / "f");
        const void *data;
        size_t size;
        int64_t offset;
        // Taking a single block leaves reads queued behind it, which is what makes the next call
        // decline.
        ASSERT_EQ(archive_read_data_block(d.h, &data, &size, &offset), AR_OK);
        EXPECT_EQ(archive_read_disk_data_into(d.h, buffer, sizeof buffer, &got), AR_WARN);
        archive_read_close(d.h);
        first_entry(d.h, dir / "empty");
        // An empty file has simply ended, so it gives AR_EOF and not the AR_WARN that points to
        // the block calls.
        EXPECT_EQ(archive_read_disk_data_into(d.h, buffer, sizeof buffer, &got), AR_EOF);
        archive_read_close(d.h);
    }
    env_var direct_io("TESSAROLIN_DIRECT_IO", "1");
    testing::internal::CaptureStderr();
    disk_handle d;
    first_entry(d.h, dir / "f");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(archive_read_disk_data_into(d.h, buffer, sizeof buffer, &got), AR_WARN);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(read_data(d.h, 70000) == content);
}

namespace {

// Moves an object's access time two days back, so that reading it would move it.
void age_access_time(const fs::path &p)
{
    // Builds the Windows name by adding the drive and turning the slashes. Each byte is widened on
    // its own, so the path has to be plain ASCII.
    std::u16string name = u"C:";
    for (char c : p.string())
        name += c == '/' ? u'\\' : static_cast<char16_t>(c);
    // The backup flag is what lets CreateFileW open a directory, which the test below needs for
    // the scratch directory.
    HANDLE h = CreateFileW(name.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME creation, access, write;
    ASSERT_TRUE(GetFileTime(h, &creation, &access, &write));
    // The two halves are joined first so that the subtraction can borrow across them. FILETIME
    // counts units of 100 ns, 10,000,000 to the second. Two days are enough under the usual Linux
    // relatime rule, by which a read updates an access time more than a day old.
    uint64_t old = ((static_cast<uint64_t>(access.dwHighDateTime) << 32) | access.dwLowDateTime) -
                   2ull * 86400 * 10000000;
    FILETIME old_access{static_cast<DWORD>(old), static_cast<DWORD>(old >> 32)};
    // The null arguments leave the creation and write times as they are.
    ASSERT_TRUE(SetFileTime(h, nullptr, &old_access, nullptr));
    CloseHandle(h);
}

}  // namespace

TEST(disk_read, restore_atime_puts_back_the_access_time)
{
    scratch_dir dir;
    dir.write("f", pattern_bytes(10000));
    age_access_time(dir / "f");
    disk_handle d;
    ASSERT_EQ(archive_read_disk_set_behavior(d.h, READDISK_RESTORE_ATIME), AR_OK);
    archive_entry *e = first_entry(d.h, dir / "f");
    // Taken from the header, before any data is read, and so still the aged time. If it were not
    // put back, the second header would differ by about two days.
    int64_t before = archive_entry_atime(e);
    read_data(d.h, archive_entry_size(e));
    archive_read_close(d.h);
    e = first_entry(d.h, dir / "f");
    EXPECT_EQ(archive_entry_atime(e), before);
    archive_read_close(d.h);

    // A directory's times come back after its listing.
    age_access_time(dir.path());
    e = first_entry(d.h, dir.path());
    before = archive_entry_atime(e);
    // Without this the directory would never be listed, and there would be no change of its access
    // time to undo.
    archive_read_disk_descend(d.h);
    while (archive_read_next_header(d.h, &e) == AR_OK) {
    }
    archive_read_close(d.h);
    e = first_entry(d.h, dir.path());
    EXPECT_EQ(archive_entry_atime(e), before);
    archive_read_close(d.h);
}

// Only what was read gets its times put back: a file that is excluded, or
// dropped by the metadata filter, is left alone (its change time stays).
TEST(disk_read, restore_atime_leaves_files_that_are_not_read_alone)
{
    scratch_dir dir;
    dir.write("t/excluded.o", pattern_bytes(5000));
    dir.write("t/kept.c", pattern_bytes(5000));
    // The change time moves whenever a file's times are set, even to the values they had, and
    // cannot be set back by a program. It therefore reveals a needless restore that the access
    // time would hide.
    auto change_time = [&](const char *name) {
        struct stat st {};
        EXPECT_EQ(::stat((dir / name).c_str(), &st), 0);
        return st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec;
    };
    const int64_t before = change_time("t/excluded.o");
    archive_handle *match = archive_match_new();
    ASSERT_EQ(archive_match_exclude_pattern(match, "*.o"), AR_OK);
    disk_handle d;
    ASSERT_EQ(archive_read_disk_set_behavior(d.h, READDISK_RESTORE_ATIME), AR_OK);
    ASSERT_EQ(archive_read_disk_set_matching(d.h, match, nullptr, nullptr), AR_OK);
    std::vector<std::string> got = paths_of(walk(d.h, (dir / "t").string()), dir.path().string());
    // No sorting is needed: the start comes first and a single file is left after it.
    EXPECT_EQ(got, (std::vector<std::string>{"/t", "/t/kept.c"}));
    EXPECT_EQ(change_time("t/excluded.o"), before);
    archive_match_free(match);
}

namespace {

// Reaches the callback through its untyped data pointer, so it has to live as long as the walk
// that uses it.
struct selection_log {
    std::vector<std::string> excluded;
    bool descend_excluded = true;
};

void on_excluded(archive_handle *d, void *data, archive_entry *e)
{
    auto *log = static_cast<selection_log *>(data);
    log->excluded.push_back(archive_entry_pathname(e));
    // Without this an excluded directory would be passed over together with its contents. As "src"
    // itself does not match, no source file would be found at all.
    if (log->descend_excluded && archive_read_disk_can_descend(d))
        archive_read_disk_descend(d);
}

int drop_c_c(archive_handle *, void *, archive_entry *e)
{
    // Zero drops the entry and anything else keeps it, so just c.c goes.
    return fs::path(archive_entry_pathname(e)).filename() != "c.c";
}

}  // namespace

TEST(disk_read, excluded_directories_can_still_be_entered)
{
    scratch_dir dir;
    dir.write("src/a.c", "");
    dir.write("src/a.h", "");
    dir.write("src/deep/b.c", "");
    dir.write("src/skip/c.c", "");
    std::string base = dir.path().string();
    archive_handle *match = archive_match_new();
    // Including a pattern excludes whatever does not match it, directories among them; they are
    // then reached through the callback.
    ASSERT_EQ(archive_match_include_pattern(match, "*.c"), AR_OK);
    selection_log log;
    disk_handle d;
    ASSERT_EQ(archive_read_disk_set_matching(d.h, match, on_excluded, &log), AR_OK);
    ASSERT_EQ(archive_read_disk_set_metadata_filter_callback(d.h, drop_c_c, nullptr), AR_OK);
    std::vector<std::string> got = paths_of(walk(d.h, base + "/src"), base);
    std::sort(got.begin(), got.end());
    // c.c matches the pattern and is then dropped by the metadata filter, so it appears neither
    // here nor in the log of excluded names.
    EXPECT_EQ(got, (std::vector<std::string>{"/src/a.c", "/src/deep/b.c"}));
    std::sort(log.excluded.begin(), log.excluded.end());
    EXPECT_EQ(log.excluded.size(), 4u);  // src, src/a.h, src/deep, src/skip
    archive_match_free(match);
}

TEST(disk_read, handle_rules)
{
    scratch_dir dir;
    dir.write("d/f", "x");
    disk_handle d;
    // The standard lookups are refused without harming the handle.
    EXPECT_EQ(archive_read_disk_use_standard_lookup(d.h), AR_FAILED);
    EXPECT_STREQ(archive_error_string(d.h), "Standard lookups not available on this platform");
    EXPECT_EQ(archive_read_disk_uname(d.h, 0), nullptr);
    EXPECT_EQ(archive_read_disk_gname(d.h, 0), nullptr);
    // Data before any header is a state error.
    const void *buffer;
    size_t size;
    int64_t offset;
    archive_entry *e = first_entry(d.h, dir / "d");
    EXPECT_EQ(archive_entry_filetype(e), AE_IFDIR);
    EXPECT_EQ(archive_read_disk_can_descend(d.h), 1);
    EXPECT_EQ(archive_read_disk_descend(d.h), AR_OK);
    // A directory can be entered once: after the request the answer turns to 0, although the entry
    // is still the current one.
    EXPECT_EQ(archive_read_disk_can_descend(d.h), 0);
    ASSERT_EQ(archive_read_next_header(d.h, &e), AR_OK);
    EXPECT_EQ(archive_read_disk_can_descend(d.h), 0);  // a regular file
    EXPECT_EQ(archive_read_data_block(d.h, &buffer, &size, &offset), AR_OK);
    // Close and reopen the same handle on another walk.
    EXPECT_EQ(archive_read_close(d.h), AR_OK);
    e = first_entry(d.h, dir / "d/f");
    EXPECT_EQ(archive_entry_size(e), 1);
    // Copied, since the text belongs to an entry that the next header call replaces.
    std::string source = archive_entry_sourcepath(e);
    EXPECT_EQ(archive_read_next_header(d.h, &e), AR_EOF);
    // An entry's source path (the long Windows form) opens the same file again.
    archive_read_close(d.h);
    e = first_entry(d.h, source);
    // A start already in the long form comes back unchanged, not prefixed a second time.
    EXPECT_STREQ(archive_entry_sourcepath(e), source.c_str());
    EXPECT_EQ(read_data(d.h, archive_entry_size(e)), "x");
    EXPECT_EQ(archive_read_free(nullptr), AR_OK);
}

TEST(disk_read, no_traverse_mounts_skips_other_volumes)
{
    scratch_dir dir;
    ASSERT_TRUE(fs::is_directory("/dev/shm"));  // a tmpfs: another volume than the scratch directory
    // The process number keeps test runs that happen at the same time out of each other's
    // directory.
    fs::path other = fs::path("/dev/shm") / ("disk_read_test_" + std::to_string(getpid()));
    fs::create_directories(other);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // walk.
    std::ofstream(other / "there") << "x";
    dir.write("t/here", "");
    fs::create_directory_symlink(other, dir / "t/away");
    disk_handle d;
    // Links must be followed for the walk to meet the other volume at all; a physical walk would
    // just record "away" as a link.
    archive_read_disk_set_symlink_logical(d.h);
    archive_read_disk_set_behavior(d.h, READDISK_NO_TRAVERSE_MOUNTS);
    std::string base = dir.path().string();
    std::vector<std::string> got = paths_of(walk(d.h, base + "/t"), base);
    std::sort(got.begin(), got.end());
    // "away" itself is missing too, not just its contents: an entry on another volume is skipped
    // altogether.
    EXPECT_EQ(got, (std::vector<std::string>{"/t", "/t/here"}));
    // Clears the flag but not the link mode, so on the same handle "away" is now followed and
    // entered.
    archive_read_disk_set_behavior(d.h, 0);
    got = paths_of(walk(d.h, base + "/t"), base);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"/t", "/t/away", "/t/away/there", "/t/here"}));
    // Lies outside the scratch directory, so the test has to remove it itself.
    fs::remove_all(other);
}
