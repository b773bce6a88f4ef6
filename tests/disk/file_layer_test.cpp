// The POSIX-style file layer: long names, error mapping, descriptors, status
// records, identities and time conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "disk/file_layer.h"
#include "tessarolin/entry.h"
#include "tessarolin/handle.h"
#include "platform/windows_names.h"
#include "support/harness.h"

namespace fs = std::filesystem;

namespace {

// Hands the name to win_long_path_w and copies the malloc'd result into a string before freeing
// it, so callers own nothing. A null result becomes the text "<null>", which lets refused names
// sit in the same table as converted ones.
std::u16string long_path(const std::u16string &name)
{
    wchar16 *result = win_long_path_w(name.c_str());
    if (result == nullptr)
        return u"<null>";
    std::u16string out(result);
    std::free(result);
    return out;
}

TEST(long_path, forms)
{
    struct {
        std::u16string name;
        std::u16string expected;
    } cases[] = {
        {u"C:\\a\\b", u"\\\\?\\C:\\a\\b"},
        {u"C:\\a\\..\\b", u"\\\\?\\C:\\b"},
        {u"\\\\srv\\share\\x", u"\\\\?\\UNC\\srv\\share\\x"},
        {u"\\\\srv\\share", u"\\\\?\\UNC\\srv\\share"},
        {u"\\\\?\\D:\\x", u"\\\\?\\D:\\x"},
        {u"\\\\.\\C:\\x", u"\\\\?\\C:\\x"},
        {u"\\\\.\\PhysicalDrive0", u"\\\\.\\PhysicalDrive0"},
        {u"\\\\srv", u"\\\\?\\\\\\srv"},
        {u"", u"<null>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ascii(long_path(c.name)), ascii(c.expected)) << ascii(c.name);
    // The narrow variant still returns wide text, turns forward slashes into backslashes, and
    // leaves its buffer for the caller to free.
    wchar16 *narrow_form = win_long_path("C:/x/y");
    ASSERT_NE(narrow_form, nullptr);
    EXPECT_EQ(std::u16string(narrow_form), u"\\\\?\\C:\\x\\y");
    std::free(narrow_form);
}

TEST(map_error, table)
{
    struct {
        DWORD code;
        int error;
    } cases[] = {
        {0, 0},
        {ERROR_FILE_NOT_FOUND, ENOENT},
        {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_ACCESS_DENIED, EACCES},
        {ERROR_INVALID_HANDLE, EBADF},
        {ERROR_BAD_ENVIRONMENT, E2BIG},
        {ERROR_NOT_SAME_DEVICE, EXDEV},
        {ERROR_BROKEN_PIPE, EPIPE},
        {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
        {ERROR_ALREADY_EXISTS, EEXIST},
        {ERROR_FILENAME_EXCED_RANGE, ENOENT},
        {ERROR_NOT_ENOUGH_QUOTA, ENOMEM},
        {ERROR_INVALID_NAME, EINVAL},  // not in the table
        {ERROR_NO_DATA, EINVAL},
    };
    for (const auto &c : cases) {
        // A value that no row expects is planted first. The row for code 0 then proves that errno
        // is written on success too, and neighbouring rows with the same errno, such as the two
        // ENOENT ones, cannot pass on a leftover value.
        errno = -1;
        win_map_error(c.code);
        EXPECT_EQ(errno, c.error) << c.code;
    }
}

TEST(file_layer, open_read_write)
{
    testing_support::scratch_dir dir;
    std::string name = windows_name_narrow(dir / "f");
    // _O_EXCL makes the open fail if the name exists, so the descriptor refers to a newly created
    // file and the later read of six bytes sees only what was written here.
    int fd = win_open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, 0666);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(win_write(fd, "abcdef", 6), 6);
    // A count of zero returns 0 even with a null buffer and a write-only descriptor, whereas the
    // eight-byte read below fails on that same descriptor.
    EXPECT_EQ(win_read(fd, nullptr, 0), 0);
    char buffer[8];
    EXPECT_EQ(win_read(fd, buffer, sizeof buffer), -1);  // not open for reading
    EXPECT_EQ(errno, EBADF);
    _close(fd);
    // The number is stale after _close. A closed descriptor, a negative one and one without read
    // access all report the same EBADF.
    EXPECT_EQ(win_read(fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(win_read(-1, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);

    fd = win_open(name.c_str(), _O_RDONLY | _O_BINARY, 0);
    ASSERT_GE(fd, 0);
    // Asking for eight bytes of a six-byte file gives a short count of 6, and only the next call
    // returns 0 for the end.
    EXPECT_EQ(win_read(fd, buffer, sizeof buffer), 6);
    EXPECT_EQ(win_read(fd, buffer, sizeof buffer), 0);
    _close(fd);

    EXPECT_EQ(win_open(windows_name_narrow(dir / "none").c_str(), _O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(file_layer, directories)
{
    testing_support::scratch_dir dir;
    // A directory opened read-only yields a usable descriptor.
    int fd = win_open(windows_name_narrow(dir.path()).c_str(), _O_RDONLY | _O_BINARY, 0);
    ASSERT_GE(fd, 0);
    file_status st;
    ASSERT_EQ(win_fstat(fd, &st), 0);
    EXPECT_EQ(st.mode & _S_IFMT, _S_IFDIR);
    // Directories report all nine permission bits, unlike the 0666 that plain files get.
    EXPECT_EQ(st.mode & 0777, 0777);
    _close(fd);
    fd = win_wopen((u"\\\\?\\" + std::u16string(u"C:") + u"\\").c_str(), _O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    _close(fd);

    // Creating over a directory is EISDIR.
    EXPECT_EQ(win_open(windows_name_narrow(dir.path()).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, 0666), -1);
    EXPECT_EQ(errno, EISDIR);
}

TEST(file_layer, long_names_are_retried_in_long_form)
{
    testing_support::scratch_dir dir;
    fs::path deep = dir.path();
    // Four elements of 80 characters add at least 324 characters with their separators. That
    // passes the 260-character limit on ordinary Windows names while each element stays below the
    // 255 allowed for one.
    for (int i = 0; i < 4; ++i)
        deep /= std::string(80, static_cast<char>('a' + i));
    fs::create_directories(deep);
    std::string name = windows_name_narrow(deep / "f");
    ASSERT_GT(name.size(), 260u);
    int fd = win_open(name.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, 0666);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_EQ(win_write(fd, "x", 1), 1);
    _close(fd);
    fd = win_open(name.c_str(), _O_RDONLY | _O_BINARY, 0);
    ASSERT_GE(fd, 0);
    _close(fd);
    seek_status st;
    ASSERT_EQ(win_seek_stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.size, 1);
    // Share mode 0 asks for exclusive use, so the descriptors opened above have to be closed
    // before this call or it would meet a sharing violation.
    HANDLE h = win_create_file(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST(file_layer, sizes_above_2_gib)
{
    testing_support::scratch_dir dir;
    fs::path f = dir / "big";
    {
        std::ofstream touch(f);
    }
    // 3 GiB + 5 is 3221225477 bytes, above the signed 32-bit maximum of 2147483647. The plain
    // status must still succeed but reports a size of 0 rather than a wrapped number; the seek
    // status carries the full value.
    fs::resize_file(f, (3ULL << 30) + 5);  // sparse
    int fd = win_open(windows_name_narrow(f).c_str(), _O_RDONLY | _O_BINARY, 0);
    ASSERT_GE(fd, 0);
    file_status small;
    ASSERT_EQ(win_fstat(fd, &small), 0);
    EXPECT_EQ(small.size, 0);
    EXPECT_EQ(small.mode, _S_IFREG | 0666);
    seek_status full;
    ASSERT_EQ(win_seek_fstat(fd, &full), 0);
    EXPECT_EQ(full.size, static_cast<int64_t>((3ULL << 30) + 5));
    _close(fd);
}

TEST(file_layer, pipes_and_character_devices)
{
    HANDLE read_end, write_end;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    // _open_osfhandle passes ownership of the handle to the descriptor. From here _close releases
    // both, and a CloseHandle on either end would close it twice.
    int rfd = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), 0);
    int wfd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0);
    ASSERT_GE(rfd, 0);
    ASSERT_GE(wfd, 0);
    EXPECT_EQ(win_write(wfd, "abcd", 4), 4);
    file_status st;
    ASSERT_EQ(win_fstat(rfd, &st), 0);
    EXPECT_EQ(st.mode, _S_IFIFO);
    // For a pipe the size is the number of bytes waiting to be read, here the four just written,
    // and both device fields hold the descriptor number.
    EXPECT_EQ(st.size, 4);
    EXPECT_EQ(st.dev, static_cast<uint32_t>(rfd));
    EXPECT_EQ(st.rdev, static_cast<uint32_t>(rfd));
    // The write end is closed before reading so that the second read finds an empty pipe with no
    // writer. The four buffered bytes outlive the close and come out first.
    _close(wfd);
    char buffer[8];
    EXPECT_EQ(win_read(rfd, buffer, sizeof buffer), 4);
    EXPECT_EQ(win_read(rfd, buffer, sizeof buffer), 0);  // the writer has gone: end, not an error
    _close(rfd);

    int null = win_open("NUL", _O_RDONLY | _O_BINARY, 0);
    ASSERT_GE(null, 0);
    ASSERT_EQ(win_fstat(null, &st), 0);
    EXPECT_EQ(st.mode, _S_IFCHR);
    _close(null);
}

TEST(file_layer, identity_is_the_volume_and_48_bit_index)
{
    testing_support::scratch_dir dir;
    fs::path f = dir.write("f", "x");
    fs::create_hard_link(f, dir / "g");
    fs::path other = dir.write("other", "y");
    // Each call opens and closes its own descriptor, so the identities compared below are plain
    // values that stay meaningful after the file is closed.
    auto identity = [](const fs::path &p) {
        int fd = win_open(windows_name_narrow(p).c_str(), _O_RDONLY | _O_BINARY, 0);
        EXPECT_GE(fd, 0);
        file_identity id;
        EXPECT_EQ(win_fd_identity(fd, &id), 0);
        _close(fd);
        return id;
    };
    EXPECT_EQ(identity(f), identity(dir / "g"));
    EXPECT_FALSE(identity(f) == identity(other));

    // Only the low 16 bits of nFileIndexHigh go into the index: 0xABCD1234 contributes 0x1234, and
    // with the low word 0x89ABCDEF the result is 0x123489ABCDEF. The volume serial number is kept
    // whole.
    BY_HANDLE_FILE_INFORMATION info = {};
    info.dwVolumeSerialNumber = 0xFEDCBA98u;
    info.nFileIndexHigh = 0xABCD1234u;
    info.nFileIndexLow = 0x89ABCDEFu;
    file_identity id = file_identity_of(info);
    EXPECT_EQ(id.device, 0xFEDCBA98u);
    EXPECT_EQ(id.index, 0x123489ABCDEFull);

    file_identity bad;
    EXPECT_EQ(win_fd_identity(-1, &bad), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(times, filetime_boundaries)
{
    // File times count units of 100 ns from 1601, and 116444736000000000 of them reach 1970.
    // Seconds round down so that nanoseconds never go negative: one unit before 1970 is second -1
    // plus 999999900 ns. The last two rows have the top bit set and check that the input is
    // handled as unsigned.
    struct {
        uint64_t filetime;
        int64_t seconds;
        int32_t nanoseconds;
    } cases[] = {
        {116444736000000000ull, 0, 0},
        {116444735999999999ull, -1, 999999900},
        {116444736000000001ull, 0, 100},
        {0, -11644473600, 0},
        {0x8000000000000000ull, static_cast<int64_t>((0x8000000000000000ull - 116444736000000000ull) / 10000000),
         static_cast<int32_t>((0x8000000000000000ull - 116444736000000000ull) % 10000000) * 100},
        {UINT64_MAX, static_cast<int64_t>((UINT64_MAX - 116444736000000000ull) / 10000000),
         static_cast<int32_t>((UINT64_MAX - 116444736000000000ull) % 10000000) * 100},
    };
    for (const auto &c : cases) {
        unix_time t = filetime_to_unix(c.filetime);
        EXPECT_EQ(t.seconds, c.seconds) << c.filetime;
        EXPECT_EQ(t.nanoseconds, c.nanoseconds) << c.filetime;
    }
    // Times before 1601 clamp to 0, so this second and the one after it give the same result.
    EXPECT_EQ(unix_to_filetime(-11644473601, 0), 0u);
    EXPECT_EQ(unix_to_filetime(-11644473600, 0), 0u);
    EXPECT_EQ(unix_to_filetime(0, 0), 116444736000000000ull);
    EXPECT_EQ(unix_to_filetime(-1, 999999900), 116444735999999999ull);
    // Nanoseconds are cut to whole units of 100: 150 ns adds one unit to the 10000000 of the full
    // second.
    EXPECT_EQ(unix_to_filetime(1, 150), 116444736010000001ull);
    EXPECT_EQ(unix_to_filetime(INT64_MAX, 0), UINT64_MAX);
    // UINT64_MAX units hold 1844674407370 whole seconds counted from 1601. One second more would
    // overflow the multiplication by 10000000, so the result saturates.
    EXPECT_EQ(unix_to_filetime(1844674407370 - 11644473600 + 1, 0), UINT64_MAX);
}

}  // namespace

namespace {

// Runs a test with TZ=UTC, so that DOS times (local time) are predictable.
class utc_zone : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into a string because the pointer from getenv may not survive the
        // setenv below. tzset then makes the runtime take up the new zone.
        const char *tz = std::getenv("TZ");
        saved = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Empty when TZ was not set at all, which TearDown must tell apart from a TZ set to an empty
    // string.
    std::optional<std::string> saved;
};

TEST_F(utc_zone, dos_time_boundaries)
{
    // The high half packs year since 1980, month and day in 7, 4 and 5 bits; the low half packs
    // hour, minute and halved seconds in 5, 6 and 5. 0x3A4D is 29, 2, 13 and 0xBBEF is 23, 31, 15.
    // Times outside 1980 to 2107 clamp to the nearer end, but one the runtime cannot convert gives
    // the lowest value even when it lies far in the future.
    struct {
        int64_t seconds;
        uint32_t dos;
    } to_dos[] = {
        {315532800, 0x00210000},              // 1980-01-01 00:00:00
        {315532799, 0x00210000},              // 1979-12-31 23:59:59
        {-1, 0x00210000},                     // outside the runtime's range
        {1234567891, 0x3A4DBBEF},             // 2009-02-13 23:31:31 (seconds halved)
        {4354819198, 0xFF9FBF7D},             // 2107-12-31 23:59:58
        {4354819199, 0xFF9FBF7D},             // 2107-12-31 23:59:59
        {7258118400, 0xFF9FBF7D},             // 2200-01-01
        {40000000000, 0x00210000},            // beyond the year 3000
    };
    for (const auto &c : to_dos)
        EXPECT_EQ(unix_to_dos_time(c.seconds), c.dos) << c.seconds;

    EXPECT_EQ(dos_time_to_unix(0x00210000), 315532800);
    // The odd second is lost on the way back: 1234567891 was packed with 15 for its seconds, which
    // unpacks as 30.
    EXPECT_EQ(dos_time_to_unix(0x3A4DBBEF), 1234567890);
    EXPECT_EQ(dos_time_to_unix(0xFF9FBF7D), 4354819198);
    EXPECT_EQ(dos_time_to_unix(0x00000000), 312768000);  // day 0 of month 0: normalised to 1979-11-30
}

TEST(temp_files, in_a_directory_and_removed_at_close)
{
    testing_support::scratch_dir dir;
    std::string name = windows_name_narrow(dir.path());
    int fd = make_temp_file(name.c_str());
    ASSERT_GE(fd, 0);
    // The directory is listed while the descriptor is still open, because the file disappears at
    // _close. Its 21 characters are the 11 of the prefix and 10 drawn from digits and letters.
    std::vector<fs::path> made;
    for (const auto &e : fs::directory_iterator(dir.path()))
        made.push_back(e.path());
    ASSERT_EQ(made.size(), 1u);
    std::string file = made[0].filename().string();
    EXPECT_EQ(file.substr(0, 11), "tessarolin_");
    EXPECT_EQ(file.size(), 21u);
    EXPECT_EQ(file.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 11),
              std::string::npos);
    EXPECT_EQ(win_write(fd, "abc", 3), 3);
    _close(fd);
    EXPECT_FALSE(fs::exists(made[0]));

    EXPECT_EQ(make_temp_file(windows_name_narrow(dir.write("plain", "x")).c_str()), -1);
    EXPECT_EQ(make_temp_file(windows_name_narrow(dir / "missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(temp_files, empty_directory_name_means_the_temporary_directory)
{
    testing_support::scratch_dir dir;
    setenv("TMP", dir.path().c_str(), 1);
    int fd = make_temp_file("");
    int fd2 = make_temp_file(nullptr);
    // TMP is unset before the assertions, so that a failing one cannot leave it pointing at this
    // test's directory for later tests.
    unsetenv("TMP");
    ASSERT_GE(fd, 0);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    _close(fd);
    _close(fd2);
}

TEST(temp_files, template_is_filled_in_place_and_collisions_are_bounded)
{
    testing_support::scratch_dir dir;
    fs::create_directory(dir / "Xdir");  // an X before the run stays
    // The maker writes the chosen characters into the caller's buffer, so the template has to be a
    // modifiable string, and the name it ended up with is read back from it.
    std::u16string name = windows_name(dir / "Xdir" / "f.XXXXXX");
    int fd = make_temp_file_from_template(name.data());
    ASSERT_GE(fd, 0);
    _close(fd);
    EXPECT_NE(name.substr(name.size() - 6), u"XXXXXX");
    // Dropping the two-character drive prefix and turning the backslashes round gives the path
    // under which the host file system knows the file.
    std::string on_disk = ascii(name).substr(2);
    std::replace(on_disk.begin(), on_disk.end(), '\\', '/');
    EXPECT_TRUE(fs::exists(on_disk));  // a file from a template stays

    // With every name of a one-character run taken, the maker gives up.
    for (char c : std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"))
        dir.write(std::string("g.") + c, "");
    std::u16string crowded = windows_name(dir / "g.X");
    // The loop above has taken all 62 characters that can replace the single X, so no attempt can
    // succeed. The maker has to stop with EEXIST instead of trying for ever.
    EXPECT_EQ(make_temp_file_from_template(crowded.data()), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST(random, bytes_differ_between_calls)
{
    // Both buffers start as zeros, so a call that reports success without writing anything leaves
    // them equal and fails the comparison.
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(random_bytes(a, sizeof a), AR_OK);
    ASSERT_EQ(random_bytes(b, sizeof b), AR_OK);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(random_bytes(nullptr, 0), AR_OK);
}

}  // namespace

namespace {

TEST(entry_names, backslashes_become_slashes_in_a_clone)
{
    archive_entry *plain = archive_entry_new(nullptr);
    archive_entry_copy_pathname_w(plain, u"a/b");
    archive_entry_copy_symlink_w(plain, u"../c");
    // Without a backslash in any name the entry itself comes back, not a clone. A caller may
    // therefore free the result separately only when it differs from the argument.
    EXPECT_EQ(entry_to_posix_separators(plain), plain);

    archive_entry *windows = archive_entry_new(nullptr);
    archive_entry_copy_pathname_w(windows, u"dir\\file");
    archive_entry_copy_hardlink_w(windows, u"other\\x\\y");
    archive_entry *posix = entry_to_posix_separators(windows);
    ASSERT_NE(posix, nullptr);
    ASSERT_NE(posix, windows);
    EXPECT_EQ(std::u16string(archive_entry_pathname_w(posix)), u"dir/file");
    EXPECT_EQ(std::u16string(archive_entry_hardlink_w(posix)), u"other/x/y");
    EXPECT_EQ(archive_entry_symlink_w(posix), nullptr);
    EXPECT_EQ(std::u16string(archive_entry_pathname_w(windows)), u"dir\\file");
    archive_entry_free(posix);

    // The path now has no backslash, so the link target alone must cause the clone. Setting the
    // symbolic link also replaces the hard link set earlier, which is why the clone has none.
    archive_entry_copy_pathname_w(windows, u"plain");
    archive_entry_copy_symlink_w(windows, u"..\\t");
    posix = entry_to_posix_separators(windows);
    ASSERT_NE(posix, windows);
    EXPECT_EQ(std::u16string(archive_entry_symlink_w(posix)), u"../t");
    EXPECT_EQ(archive_entry_hardlink_w(posix), nullptr);
    archive_entry_free(posix);
    archive_entry_free(windows);
    archive_entry_free(plain);
}

}  // namespace
