// The path model: full names, the drive-C mapping, long names taken
// literally, devices and the MAX_PATH limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/windows_names.h"
#include "support/harness.h"
#include "win.h"
#include "winemu/test_hooks.h"

namespace {

// Checks how Windows names turn into full names and which Linux files they reach. The
// full_path_name tests compare strings only; those on in_scratch open and create real files, and
// several look at the result from the Linux side too. That fixture moves the current directory,
// which belongs to the whole process, so these tests must not run beside others in the same
// process. full_path and current_directory wrap the two queries, and full_path gives "<error>"
// when the call returns 0.
std::u16string full_path(const std::u16string &name)
{
    wchar16 buffer[1024];
    DWORD length = GetFullPathNameW(name.c_str(), 1024, buffer, nullptr);
    return length == 0 ? u"<error>" : std::u16string(buffer, length);
}

std::u16string current_directory()
{
    wchar16 buffer[4096];
    DWORD length = GetCurrentDirectoryW(4096, buffer);
    return std::u16string(buffer, length);
}

// Runs the test in a scratch directory made current.
class in_scratch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Remembered before the change, since TearDown has to go back there.
        previous = std::filesystem::current_path();
        std::filesystem::current_path(scratch.path());
    }
    // Runs before the members are destroyed, so the process has left the scratch directory by the
    // time scratch goes. It runs after a failed ASSERT in the test body too.
    void TearDown() override { std::filesystem::current_path(previous); }
    testing_support::scratch_dir scratch;
    std::filesystem::path previous;
};

// Nothing here needs to exist, drive D and the share included. In "C:\a\.\b\..\c" the "." vanishes
// and ".." takes b away, leaving "C:\a\c". ".." stops at the drive or share root, and trailing
// dots and spaces go. A "\\?\" name comes back untouched, while a "\\.\" name is still reduced.
// Device names such as NUL and conout$ win even behind a directory.
TEST(full_path_name, lexical_forms)
{
    struct {
        std::u16string name;
        std::u16string full;
    } cases[] = {
        {u"C:\\a\\b", u"C:\\a\\b"},
        {u"C:/a//b/", u"C:\\a\\b\\"},
        {u"C:\\a\\.\\b\\..\\c", u"C:\\a\\c"},
        {u"C:\\..\\..", u"C:\\"},
        {u"C:\\a\\x. ", u"C:\\a\\x"},
        {u"D:\\x\\..\\y", u"D:\\y"},
        {u"\\\\srv\\share\\x\\..\\y", u"\\\\srv\\share\\y"},
        {u"\\\\srv\\share", u"\\\\srv\\share"},
        {u"\\\\.\\C:\\a\\..\\b", u"\\\\.\\C:\\b"},
        {u"\\\\.\\PhysicalDrive0", u"\\\\.\\PhysicalDrive0"},
        {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},
        {u"NUL", u"\\\\.\\NUL"},
        {u"C:\\dir\\conout$", u"\\\\.\\conout$"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ascii(full_path(c.name)), ascii(c.full)) << ascii(c.name);
}

TEST_F(in_scratch, relative_names_use_the_current_directory)
{
    std::u16string cwd = current_directory();
    ASSERT_EQ(cwd.substr(0, 3), u"C:\\");
    EXPECT_EQ(full_path(u"a\\b"), cwd + u"\\a\\b");
    // A drive without a separator is relative to the current directory; a leading separator
    // without a drive, as in the next check, starts at the root.
    EXPECT_EQ(full_path(u"C:a"), cwd + u"\\a");
    EXPECT_EQ(full_path(u"\\x"), u"C:\\x");
    // Cutting at the last separator gives the parent only if the scratch directory lies at least
    // two levels below the root; one level down, "C:" would remain.
    EXPECT_EQ(full_path(u".."), cwd.substr(0, cwd.rfind(u'\\')));
}

TEST(full_path_name, buffer_protocol)
{
    wchar16 small[4];
    // A buffer that is too small yields the size needed with the terminator, success the length
    // without it. For "C:\abc" that is 7 against 6, so a result not below the buffer size means
    // nothing usable was written.
    EXPECT_EQ(GetFullPathNameW(u"C:\\abc", 4, small, nullptr), 7u);  // needs 6 + terminator
    wchar16 exact[7];
    LPWSTR part = nullptr;
    EXPECT_EQ(GetFullPathNameW(u"C:\\abc", 7, exact, &part), 6u);
    // part points into exact at the last element, so it is valid only as long as that buffer.
    EXPECT_EQ(std::u16string(part), u"abc");
}

TEST_F(in_scratch, drive_c_is_the_posix_root)
{
    // The one file all the successful spellings must reach; the other cases differ in the error
    // they give. A missing last element is ERROR_FILE_NOT_FOUND, while a missing parent, or a file
    // used as one, is ERROR_PATH_NOT_FOUND. "..." after the long prefix is an ordinary name, so it
    // fails as a missing parent and not as an invalid name.
    scratch.write("f.txt", "data");
    std::u16string cwd = current_directory();
    struct {
        std::u16string name;
        DWORD error;  // 0: the open succeeds
    } cases[] = {
        {cwd + u"\\f.txt", 0},
        {u"f.txt", 0},
        {u"\\\\?\\" + cwd + u"\\f.txt", 0},
        {u"\\\\.\\" + cwd + u"\\f.txt", 0},
        {cwd + u"/f.txt", 0},
        {u"D:\\f.txt", ERROR_PATH_NOT_FOUND},
        {u"\\\\srv\\share\\f.txt", ERROR_BAD_NETPATH},
        {u"\\\\?\\UNC\\srv\\share\\f.txt", ERROR_BAD_NETPATH},
        {u"\\\\.\\PhysicalDrive0", ERROR_FILE_NOT_FOUND},
        {u"\\\\?\\D:\\f.txt", ERROR_PATH_NOT_FOUND},
        // Long names are literal: no "." or "..", no '/' separators.
        {u"\\\\?\\" + cwd + u"\\.\\f.txt", ERROR_INVALID_NAME},
        {u"\\\\?\\" + cwd + u"\\x\\..\\f.txt", ERROR_INVALID_NAME},
        {u"\\\\?\\" + cwd + u"/f.txt", ERROR_INVALID_NAME},
        {u"\\\\?\\" + cwd + u"\\\\f.txt", ERROR_INVALID_NAME},
        {u"\\\\?\\" + cwd + u"\\abcdefgh/ijklmnop\\f.txt", ERROR_INVALID_NAME},
        {u"\\\\?\\" + cwd + u"\\...\\f.txt", ERROR_PATH_NOT_FOUND},
        {u"\\\\?\\" + cwd + u"\\.", ERROR_INVALID_NAME},
        {u"\\\\?\\" + cwd + u"\\..", ERROR_INVALID_NAME},
        {u"\\\\?\\" + cwd + u"\\.f.txt", ERROR_FILE_NOT_FOUND},  // a leading dot is only a name
        {u"missing.txt", ERROR_FILE_NOT_FOUND},
        {u"missing\\f.txt", ERROR_PATH_NOT_FOUND},
        {u"f.txt\\x", ERROR_PATH_NOT_FOUND},
        {u"", ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : cases) {
        HANDLE h = CreateFileW(c.name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (c.error == 0) {
            EXPECT_NE(h, INVALID_HANDLE_VALUE) << ascii(c.name) << " error " << GetLastError();
            CloseHandle(h);
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << ascii(c.name);
            // Still the error of CreateFileW: the message of a passing check is not evaluated, so
            // nothing has replaced it.
            EXPECT_EQ(GetLastError(), c.error) << ascii(c.name);
        }
    }
}

TEST_F(in_scratch, max_path_applies_only_without_the_long_prefix)
{
    std::u16string cwd = current_directory();
    // Three such elements with their separators make 303 units, over 260 whatever the scratch path
    // is. The first two, 202 units, must still fit under the limit together with that path.
    std::u16string element(100, u'a');
    std::u16string deep = cwd + u"\\" + element + u"\\" + element + u"\\" + element;
    ASSERT_GT(deep.size(), 260u);
    EXPECT_TRUE(CreateDirectoryW((cwd + u"\\" + element).c_str(), nullptr));
    EXPECT_TRUE(CreateDirectoryW((cwd + u"\\" + element + u"\\" + element).c_str(), nullptr));
    // The parent exists by now, so only the length can cause this error; the same name with the
    // long prefix succeeds below.
    EXPECT_FALSE(CreateDirectoryW(deep.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(CreateDirectoryW((u"\\\\?\\" + deep).c_str(), nullptr));

    // The limit is the test hook's: a small one refuses short names too.
    DWORD previous = winemu_test_set_max_path(20);
    EXPECT_EQ(GetFileAttributesW(deep.substr(0, 40).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The limit outlives the test, so leaving 20 in place would make later tests refuse ordinary
    // names.
    winemu_test_set_max_path(previous);
}

TEST_F(in_scratch, names_round_trip_undecodable_bytes)
{
    // A Linux name that is not UTF-8 reads as lone surrogates and opens again.
    std::string raw = "n\xff\x80.bin";
    scratch.write(raw, "x");
    // Each undecodable byte becomes 0xDC00 plus its value: FF reads as DCFF and 80 as DC80.
    std::u16string wide = current_directory() + u"\\n\xDCFF\xDC80.bin";
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    std::u16string made = current_directory() + u"\\\x00e9\xD83D\xDE00";  // é and an emoji
    h = CreateFileW(made.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Looks from the Linux side: 00E9 must become the UTF-8 bytes C3 A9, and the surrogate pair
    // the four bytes F0 9F 98 80, not two separate characters.
    EXPECT_TRUE(std::filesystem::exists(scratch / "\xc3\xa9\xf0\x9f\x98\x80"));
    // The long forms too, other characters among long runs of ASCII.
    h = CreateFileW((u"\\\\?\\" + wide).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // DCFF directly follows a complete pair, so it must be taken as a lone surrogate and give back
    // the single byte FF.
    made = u"\\\\?\\" + current_directory() + u"\\plain-ascii-run\x00e9plain-ascii-run\xD83D\xDE00\xDCFF.txt";
    h = CreateFileW(made.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(std::filesystem::exists(scratch / "plain-ascii-run\xc3\xa9plain-ascii-run\xf0\x9f\x98\x80\xff.txt"));
}

// The last units of a long name are mapped and checked wherever they fall
// among groups of eight.
TEST_F(in_scratch, long_names_end_anywhere)
{
    const std::u16string dir = u"\\\\?\\" + current_directory() + u"\\";
    // The directory part has a fixed length, so eleven successive run lengths put the end of the
    // name at each of the eight positions in a group, some of them twice.
    for (size_t k = 1; k < 12; ++k) {
        const std::u16string run(k, u'x');
        const std::string narrow_run(k, 'x');
        const std::pair<std::u16string, std::string> made[] = {{run + u".t", narrow_run + ".t"},
                                                               {run + u"\u00e9", narrow_run + "\xc3\xa9"}};
        for (const auto &[wide, posix] : made) {
            HANDLE h = CreateFileW((dir + wide).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << k;
            CloseHandle(h);
            EXPECT_TRUE(std::filesystem::exists(scratch / posix)) << k << " " << posix;
        }
        // A slash, an empty element and a "." element, each at the very end. No directory called
        // run exists, so ERROR_INVALID_NAME shows that the form is judged before anything is
        // looked up; a lookup would report a missing path.
        for (const std::u16string &refused : {run + u"/y", run + u"\\\\y", run + u"\\."}) {
            EXPECT_EQ(CreateFileW((dir + refused).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
                      INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << ascii(refused);
        }
    }
}

TEST_F(in_scratch, current_and_temporary_directories)
{
    std::filesystem::create_directory(scratch / "sub");
    std::u16string before = current_directory();
    EXPECT_TRUE(SetCurrentDirectoryW(u"sub"));
    EXPECT_EQ(current_directory(), before + u"\\sub");
    EXPECT_FALSE(SetCurrentDirectoryW(u"nothing"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The step up also shows that the failed change before it left the directory at sub: from
    // anywhere else, ".." would not lead back to before.
    EXPECT_TRUE(SetCurrentDirectoryA(".."));
    EXPECT_EQ(current_directory(), before);
    // The emulation keeps the directory in memory, yet sees every change
    // made in the process beside it: the C++ library's, chdir, fchdir.
    std::filesystem::current_path(scratch / "sub");
    EXPECT_EQ(current_directory(), before + u"\\sub");
    ASSERT_EQ(::chdir(scratch.path().c_str()), 0);
    EXPECT_EQ(current_directory(), before);
    // fchdir takes a descriptor and no path, so the new directory's name cannot be picked up from
    // the call's argument.
    int sub = ::open((scratch / "sub").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(sub, 0);
    ASSERT_EQ(::fchdir(sub), 0);
    ::close(sub);
    EXPECT_EQ(current_directory(), before + u"\\sub");
    // A chdir that fails must keep both its errno and the directory seen through the emulation.
    EXPECT_NE(::chdir("nothing"), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(current_directory(), before + u"\\sub");

    setenv("TMP", "/var/tmp", 1);
    wchar16 buffer[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    unsetenv("TMP");
    // The variable holds a Linux path without a final slash; the answer is its drive C form with a
    // backslash added.
    EXPECT_EQ(std::u16string(buffer, length), u"C:\\var\\tmp\\");
}

}  // namespace

namespace {

// A name below the current directory reaches its object also after the
// directory changed behind the emulation's back.
TEST_F(in_scratch, names_below_the_current_directory_survive_its_change)
{
    std::filesystem::create_directory(scratch / "sub");
    // Built while scratch is still current, so the name contains the old directory as its
    // beginning.
    std::u16string name = u"\\\\?\\" + current_directory() + u"\\sub\\f";
    std::filesystem::current_path(scratch / "sub");
    // If the old directory were still taken as current, the rest of the name, sub\f, would be
    // resolved from inside sub. That means sub/sub/f, whose parent does not exist, and the create
    // would fail.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(std::filesystem::exists(scratch / "sub" / "f"));
}

}  // namespace
