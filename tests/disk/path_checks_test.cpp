// Extraction path checks: the sanitize table, absolute long names, the
// symbolic-link walk and stat_path's modes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "disk/file_layer.h"
#include "disk/path_checks.h"
#include "platform/windows_names.h"
#include "support/harness.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a handle, a name and a scratch directory. The tests change the current directory
// of the whole process, so it is saved and put back in TearDown, which runs before the scratch
// member is destroyed.
class path_checks : public ::testing::Test {
protected:
    void SetUp() override { previous = fs::current_path(); }
    void TearDown() override
    {
        fs::current_path(previous);
        archive_string_free(&handle.error_string);
        archive_string_free(&name);
    }
    // Emptying keeps the string object for reuse between table rows, and the explicit length makes
    // an empty text a valid input.
    void set_name(const std::u16string &text)
    {
        archive_string_empty(&name);
        archive_string_append(&name, text.data(), text.size());
    }
    std::u16string name_text() const { return std::u16string(name.s, name.length); }
    // The error pointer may be null when nothing has been reported, and this reads as an empty
    // message.
    std::string message() const { return handle.error ? handle.error : ""; }

    // Runs one symlink check on a fresh name with the error cleared. The current directory is read
    // at the time of the call, so a test must change to it first. The outcome is spread over the
    // returned status, the handle's error and the name, into which checked_length is an offset.
    symlink_check walk(const std::u16string &text, int flags, bool hardlink = false, bool entry_is_link = false,
                       const std::u16string &checked = u"")
    {
        set_name(text);
        // Holds the part of an earlier name already found free of links, written with its closing
        // separator. It is only lent to the check and freed afterwards.
        archive_wstring prefix;
        archive_string_append(&prefix, checked.data(), checked.size());
        archive_clear_error(&handle);
        wstring16 cwd;
        bool cwd_known = current_directory(cwd);
        symlink_check r =
            check_path_symlinks(&handle, &name, hardlink, entry_is_link, &prefix, flags, cwd_known ? &cwd : nullptr);
        archive_string_free(&prefix);
        return r;
    }

    archive_handle handle;
    archive_wstring name;
    fs::path previous;
    testing_support::scratch_dir scratch;
};

TEST_F(path_checks, sanitize_table)
{
    constexpr int no_dotdot = EXTRACT_SECURE_NODOTDOT;
    constexpr int no_absolute = EXTRACT_SECURE_NOABSOLUTEPATHS;
    // Flags decide between refusing and rewriting: C:x is refused as absolute under no_absolute,
    // but becomes C_x without it. Only a whole ".." element counts, so a/..b passes under
    // no_dotdot. Device names, bare drives and the empty name are refused with no flag set at all.
    struct {
        std::u16string in;
        int flags;
        std::string expected;  // the rewritten name, or the message of the refusal
        // Selects how the expected text is read, since some rewritten names could not be told from
        // a message by their form.
        bool refused;
    } cases[] = {
        {u"", 0, "Invalid empty pathname", true},
        {u"../x", no_dotdot, "Path contains '..'", true},
        {u"a/../b", no_dotdot, "Path contains '..'", true},
        {u"a/../b", 0, "a\\..\\b", false},
        {u"a/..b", no_dotdot, "a\\..b", false},
        {u"C:\\x", no_absolute, "Path is absolute", true},
        {u"C:\\x", 0, "C:\\x", false},
        {u"\\\\server\\share\\x", no_absolute, "Path is absolute", true},
        {u"//server/share//x", 0, "\\\\server\\share\\x", false},
        {u"\\\\?\\C:\\x", no_absolute, "Path is absolute", true},
        {u"\\\\?\\C:\\x\\.\\y", 0, "\\\\?\\C:\\x\\y", false},
        {u"\\\\?\\UNC\\srv\\share\\x", 0, "\\\\?\\UNC\\srv\\share\\x", false},
        {u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789ABCDEF}\\x", 0,
         "\\\\?\\Volume{01234567-89ab-cdef-0123-456789ABCDEF}\\x", false},
        {u"\\x", no_absolute, "Path is absolute", true},
        // Win32 hands '\??\' names to the kernel as they are: here it is a
        // rooted name whose '?' and ':' are replaced.
        {u"\\??\\C:\\x", no_absolute, "Path is absolute", true},
        {u"\\??\\C:\\x", 0, "\\__\\C_\\x", false},
        {u"C:", 0, "Path is a drive name", true},
        {u"\\\\?\\C:", 0, "Path is a drive name", true},
        {u"\\\\.\\PhysicalDrive0", 0, "Path is a physical drive name", true},
        {u"\\\\.\\physicaldrive10", 0, "Path is a physical drive name", true},
        {u"//?/PhysicalDrive3/x", 0, "Path is a physical drive name", true},
        {u"PhysicalDrive10", 0, "PhysicalDrive10", false},
        {u"\\\\.\\tape0", 0, "Path is a device name", true},
        {u"\\\\.\\CONIN$", 0, "Path is a device name", true},
        {u"\\\\.\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x", 0, "Path is a device name", true},
        {u"\\\\?\\GLOBALROOT\\Device\\x", 0, "Path is a device name", true},
        {u"\\\\?\\C:x", 0, "Path is a device name", true},
        {u"x/a:b*c?.txt", 0, "x\\a_b_c_.txt", false},
        {u"x/<|\">", 0, "x\\____", false},
        {u"C:x", no_absolute, "Path is absolute", true},
        {u"C:x", 0, "C_x", false},
        {u"a:b", 0, "a_b", false},
        {u"./a//b/./", 0, "a\\b", false},
        {u".", 0, ".", false},
        {u"/", 0, "\\", false},
        {u"...", no_dotdot, "...", false},
        {u"x.", 0, "x.", false},
        {u"\uFF0E\uFF0E/x", no_dotdot, "??\\x", false},  // fullwidth dots are no ".."
        // Runs of eight and more units around separators and forbidden characters.
        {u"abcdefghijklmno/pq:rstuvwxyz*0123456789|x/y", 0, "abcdefghijklmno\\pq_rstuvwxyz_0123456789_x\\y", false},
        {u"abcdefgh//ijklmnop/./qrstuvwx/", 0, "abcdefgh\\ijklmnop\\qrstuvwx", false},
        {u"directoryname/subdirectory/../x", no_dotdot, "Path contains '..'", true},
    };
    for (const auto &c : cases) {
        set_name(c.in);
        // Clearing the error before each row keeps a message from an earlier refusal from
        // satisfying a later one.
        archive_clear_error(&handle);
        int r = sanitize_path(&handle, &name, c.flags);
        if (c.refused) {
            EXPECT_EQ(r, AR_FAILED) << ascii(c.in);
            EXPECT_EQ(message(), c.expected) << ascii(c.in);
            // All refusals share one error number, so only the message tells them apart.
            EXPECT_EQ(handle.error_number, AR_ERRNO_MISC) << ascii(c.in);
        } else {
            EXPECT_EQ(r, AR_OK) << ascii(c.in) << ": " << message();
            // The comparison goes through ascii(), which shows units outside ASCII as '?'. The two
            // question marks in the fullwidth row are therefore the dots themselves, left
            // unreplaced.
            EXPECT_EQ(ascii(name_text()), c.expected) << ascii(c.in);
        }
    }
}

// Every rewriting is found wherever it falls among groups of eight units.
TEST_F(path_checks, sanitize_finds_rewritings_at_every_place)
{
    // The "/." row becomes a name starting with a dot once the tail is joined on, as in \.tail,
    // and must not be mistaken for a "." element to be dropped.
    const struct {
        std::u16string middle;  // between a run of x and the tail
        std::string replaced;   // what it becomes
        int flags;
    } cases[] = {
        {u"/", "\\", 0},       {u":", "_", 0},     {u"//", "\\", 0}, {u"/./", "\\", 0},
        {u"/.", "\\.", 0},     {u"/../", "", EXTRACT_SECURE_NODOTDOT},
    };
    // Fifteen units follow the middle part, so the rewriting is followed by more than one group of
    // eight and the text moved behind it is checked too.
    const std::u16string tail = u"tail.0123456789";
    for (const auto &c : cases) {
        // With the leading d, the middle part starts at offsets 1 to 20. That puts it at each
        // position within a group of eight, including across the boundaries at 8 and 16.
        for (size_t k = 0; k < 20; ++k) {
            std::u16string run(k, u'x');
            set_name(u"d" + run + c.middle + tail);
            archive_clear_error(&handle);
            int r = sanitize_path(&handle, &name, c.flags);
            // A row with flags is one that must be refused, so its replacement text is never
            // compared.
            if (c.flags != 0) {
                EXPECT_EQ(r, AR_FAILED) << ascii(c.middle) << k;
                continue;
            }
            EXPECT_EQ(r, AR_OK) << ascii(c.middle) << k;
            EXPECT_EQ(ascii(name_text()), "d" + ascii(run) + c.replaced + ascii(tail)) << ascii(c.middle) << k;
        }
    }
    // A separator at the very end is dropped rather than rewritten. The names run from 2 to 21
    // units, so the last unit also falls at each position of a group.
    for (size_t k = 0; k < 20; ++k) {
        set_name(u"d" + std::u16string(k, u'x') + u"/");
        ASSERT_EQ(sanitize_path(&handle, &name, 0), AR_OK);
        EXPECT_EQ(ascii(name_text()), "d" + std::string(k, 'x')) << k;
    }
}

TEST_F(path_checks, absolute_long_names)
{
    fs::create_directory(scratch / "d");
    fs::current_path(scratch / "d");
    // Read back after the change rather than built from the scratch path, so that the expected
    // names start from the directory as the system reports it.
    std::u16string cwd = windows_name(fs::current_path());
    // A relative name is joined to the current directory, while one starting with a single
    // backslash takes only its drive. Extra ".." elements stop at the root: \..\..\x gives
    // \\?\C:\x. Dots inside an element, as in a..b, are left alone.
    struct {
        std::u16string in;
        std::u16string expected;
    } cases[] = {
        {u"a", u"\\\\?\\" + cwd + u"\\a"},
        {u"a\\b", u"\\\\?\\" + cwd + u"\\a\\b"},
        {u".", u"\\\\?\\" + cwd},
        {u"\\x", u"\\\\?\\C:\\x"},
        {u"C:\\x", u"\\\\?\\C:\\x"},
        {u"\\\\server\\share\\x", u"\\\\?\\UNC\\server\\share\\x"},
        {u"\\\\server\\share", u"\\\\?\\UNC\\server\\share"},
        {u"\\\\.\\C:\\x", u"\\\\?\\C:\\x"},
        {u"\\\\?\\C:\\y", u"\\\\?\\C:\\y"},
        // Kept ".." elements fold into their parents (a long name would take them literally).
        {u"a\\..\\b", u"\\\\?\\" + cwd + u"\\b"},
        {u"..\\up", u"\\\\?\\" + cwd.substr(0, cwd.rfind(u'\\')) + u"\\up"},
        {u"\\..\\..\\x", u"\\\\?\\C:\\x"},
        {u"C:\\a\\..", u"\\\\?\\C:\\"},
        {u"C:\\a..b\\..c", u"\\\\?\\C:\\a..b\\..c"},
    };
    // One snapshot serves all rows, since the conversion takes the current directory from its
    // argument and the test does not change it in between.
    wstring16 now;
    ASSERT_TRUE(current_directory(now));
    for (const auto &c : cases) {
        set_name(c.in);
        ASSERT_EQ(absolute_long_name(&name, &now), 0);
        EXPECT_EQ(ascii(name_text()), ascii(c.expected)) << ascii(c.in);
    }
    // A ".." element is found at every place in a long name.
    for (size_t k = 1; k < 20; ++k) {
        set_name(u"C:\\" + std::u16string(k, u'x') + u"\\..\\tail.0123456789.dat");
        ASSERT_EQ(absolute_long_name(&name, &now), 0);
        EXPECT_EQ(ascii(name_text()), "\\\\?\\C:\\tail.0123456789.dat") << k;
    }
    // At a drive root no second separator is added.
    fs::current_path("/");
    // The snapshot must be taken again after the change. The root already ends in a separator, so
    // joining gives C:\a and not C:\\a.
    ASSERT_TRUE(current_directory(now));
    set_name(u"a");
    ASSERT_EQ(absolute_long_name(&name, &now), 0);
    EXPECT_EQ(ascii(name_text()), "\\\\?\\C:\\a");
    // Without a current directory only relative names fail.
    ASSERT_EQ(absolute_long_name(&name, nullptr), 0);
    // The name left from the previous step was already \\?\C:\a and needed no directory. A new
    // relative name has nothing to be joined to and gives -1.
    set_name(u"b");
    EXPECT_EQ(absolute_long_name(&name, nullptr), -1);
}

TEST_F(path_checks, link_in_the_middle_is_refused_or_removed)
{
    fs::create_directory(scratch / "real");
    fs::create_directory_symlink(scratch / "real", scratch / "link");
    fs::current_path(scratch.path());
    std::u16string cwd = long_name(fs::current_path());

    // Without flags a link in the middle stops the entry. The message names the path only as far
    // as the link, not the file behind it.
    symlink_check r = walk(cwd + u"\\link\\file", 0);
    EXPECT_EQ(r.status, AR_FAILED);
    EXPECT_EQ(handle.error_number, ELOOP);
    EXPECT_EQ(message(), "Cannot extract through symlink " + ascii(cwd) + "\\link");
    EXPECT_TRUE(fs::is_symlink(scratch / "link"));

    // EXTRACT_UNLINK deletes the link and goes on. Only the link may disappear; the directory it
    // pointed to is checked to be still there.
    r = walk(cwd + u"\\link\\file", EXTRACT_UNLINK);
    EXPECT_EQ(r.status, AR_OK);
    EXPECT_TRUE(r.removed);
    // symlink_status looks at the link itself. A plain exists() would follow it and could not tell
    // a removed link from a dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "link")));
    EXPECT_TRUE(fs::is_directory(scratch / "real"));
}

TEST_F(path_checks, link_at_the_end)
{
    scratch.write("target", "keep");
    fs::current_path(scratch.path());
    std::u16string cwd = long_name(fs::current_path());
    // The old link is removed first because create_symlink fails on an existing name. Removing a
    // missing name is no error, and removing a link leaves its target alone, so this can be called
    // in either state.
    auto relink = [&] {
        fs::remove(scratch / "last");
        fs::create_symlink(scratch / "target", scratch / "last");
    };

    relink();
    // The hardlink argument turns a link in last place into a refusal. The link stays on disk, and
    // the next walk relies on it.
    symlink_check r = walk(cwd + u"\\last", 0, true);
    EXPECT_EQ(r.status, AR_FAILED);
    EXPECT_EQ(message(), "Cannot write hardlink to symlink " + ascii(cwd) + "\\last");
    EXPECT_EQ(handle.error_number, ELOOP);

    // With EXTRACT_NO_OVERWRITE the final link is accepted and left in place, and removed stays
    // false.
    r = walk(cwd + u"\\last", EXTRACT_NO_OVERWRITE);
    EXPECT_EQ(r.status, AR_OK);
    EXPECT_FALSE(r.removed);
    EXPECT_TRUE(fs::is_symlink(scratch / "last"));

    // By default the final link is removed so that the entry can take its place. The handle then
    // carries a message although the status is AR_OK, so a message alone does not mean failure.
    r = walk(cwd + u"\\last", 0);
    EXPECT_EQ(r.status, AR_OK);
    EXPECT_TRUE(r.removed);
    EXPECT_EQ(message(), "Removing symlink " + ascii(cwd) + "\\last");
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "last")));
    EXPECT_EQ(testing_support::read_file(scratch / "target"), "keep");

    relink();
    // The last argument says that the entry is itself a symbolic link.
    r = walk(cwd + u"\\last", 0, false, true);
    EXPECT_TRUE(r.removed);
    EXPECT_EQ(message(), "");  // a symbolic-link entry replaces the link quietly
}

TEST_F(path_checks, walk_starts_below_the_destination_and_the_root)
{
    // The destination itself reached through a link the user made.
    fs::create_directories(scratch / "dest" / "a");
    fs::create_directory_symlink(scratch / "dest", scratch / "via");
    fs::current_path(scratch / "via");
    std::u16string cwd = long_name(fs::current_path());
    symlink_check r = walk(cwd + u"\\a\\b\\c", EXTRACT_UNLINK);
    EXPECT_EQ(r.status, AR_OK);
    EXPECT_FALSE(r.removed);
    // The walk stops at b, which does not exist, so the checked part ends just behind the
    // separator after a, the last directory found.
    EXPECT_EQ(ascii(std::u16string(name.s, r.checked_length)), ascii(cwd + u"\\a\\"));
    EXPECT_TRUE(fs::is_symlink(scratch / "via"));

    // An absolute name outside the current directory is walked from below
    // its root, links included.
    fs::current_path("/");
    // With the current directory moved to the root, the link via is an ordinary element of the
    // name and is refused like any other.
    r = walk(long_name(scratch / "via" / "x"), 0);
    EXPECT_EQ(r.status, AR_FAILED);
    EXPECT_EQ(handle.error_number, ELOOP);
}

TEST_F(path_checks, checked_prefix_covers_only_whole_elements)
{
    fs::create_directory(scratch / "ab");
    fs::create_directory(scratch / "real");
    fs::create_directory_symlink(scratch / "real", scratch / "a");
    fs::current_path(scratch.path());
    std::u16string cwd = long_name(fs::current_path());
    // "ab\" was checked before; "a" shares its first letter but is a link.
    symlink_check r = walk(cwd + u"\\a\\x", 0, false, false, cwd + u"\\ab\\");
    EXPECT_EQ(r.status, AR_FAILED);
    EXPECT_EQ(handle.error_number, ELOOP);

    r = walk(cwd + u"\\ab\\x", 0, false, false, cwd + u"\\ab\\");
    EXPECT_EQ(r.status, AR_OK);
    EXPECT_EQ(r.checked_length, cwd.size() + 4);
}

TEST_F(path_checks, a_failing_stat_refuses_the_entry)
{
    fs::create_directory(scratch / "x");
    fs::current_path(scratch.path());
    std::u16string cwd = long_name(fs::current_path());
    // ".." kept by sanitize_path is no valid element of a long name.
    symlink_check r = walk(cwd + u"\\x\\..\\y", 0);
    EXPECT_EQ(r.status, AR_FAILED);
    EXPECT_EQ(message(), "Cannot check path " + ascii(cwd) + "\\x\\..");
}

TEST_F(path_checks, stat_path_modes)
{
    scratch.write("run.ExE", "");
    scratch.write("plain.txt", "");
    fs::path ro = scratch.write("ro", "");
    fs::permissions(ro, fs::perms::owner_read | fs::perms::group_read);
    fs::create_directory(scratch / "d");
    fs::create_symlink(scratch / "d", scratch / "l");
    // Modes are in octal. The .ExE ending adds the execute bits whatever its case, and a file
    // without write permission shows 0444. The link l appears twice: as a link with no_follow, as
    // the directory it leads to without.
    struct {
        const char *name;
        bool no_follow;
        uint16_t mode;
    } cases[] = {
        {"run.ExE", false, 0100777},
        {"plain.txt", false, 0100666},
        {"ro", false, 0100444},
        {"d", false, 040777},
        {"l", true, 0120666},
        {"l", false, 040777},
    };
    for (const auto &c : cases) {
        BY_HANDLE_FILE_INFORMATION info;
        // Reset for each row so that a call that leaves the mode unwritten cannot pass with the
        // previous row's value.
        uint16_t mode = 0;
        ASSERT_EQ(stat_path(long_name(scratch / c.name).c_str(), &info, &mode, c.no_follow), 0) << c.name;
        EXPECT_EQ(mode, c.mode) << c.name;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // The mode pointer may be null when only the file information is wanted.
    EXPECT_EQ(stat_path(long_name(scratch / "none").c_str(), &info, nullptr, false), -1);
    EXPECT_EQ(errno, ENOENT);
    // A name below a plain file counts as missing and gives ENOENT, the same as a name that does
    // not exist.
    EXPECT_EQ(stat_path(long_name(scratch / "ro" / "x").c_str(), &info, nullptr, true), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace

namespace {

// The archive's identity as an opener sees it (descriptor) equals what the
// disk writer sees for the same file by name.
TEST(file_identity, descriptor_and_name_agree)
{
    testing_support::scratch_dir scratch;
    fs::path f = scratch.write("archive.tar", "x");
    int fd = win_open(windows_name_narrow(f).c_str(), _O_RDONLY | _O_BINARY, 0);
    ASSERT_GE(fd, 0);
    file_identity from_descriptor;
    ASSERT_EQ(win_fd_identity(fd, &from_descriptor), 0);
    handle_status hs;
    // _get_osfhandle only lends the handle, which the descriptor still owns. The handle's status
    // must be taken before _close, and the handle must not be closed separately.
    ASSERT_EQ(win_handle_stat(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &hs), 0);
    _close(fd);
    BY_HANDLE_FILE_INFORMATION info;
    // The third way to the same identity opens the file by name, after the descriptor is gone. All
    // three must give equal volume and index values, or a file could not be recognised across
    // them.
    ASSERT_EQ(stat_path(long_name(f).c_str(), &info, nullptr, true), 0);
    EXPECT_EQ(file_identity_of(info), from_descriptor);
    EXPECT_EQ(hs.ino, from_descriptor.index);
    EXPECT_EQ(hs.dev, from_descriptor.device);
}

}  // namespace
