// The POSIX-style file layer: long names, error mapping, descriptors, status
// records, identities and time conversions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "disk/file_layer.h"
#include "support/harness.h"

namespace fs = std::filesystem;

namespace {

std::string narrow(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::u16string long_path(const std::u16string &name)
{
    wchar16 *result = win_long_path_w(name.c_str());
    if (result == nullptr)
        return u"<null>";
    std::u16string out(result);
    std::free(result);
    return out;
}

std::string windows_name(const fs::path &p)
{
    std::string out = "C:" + p.string();
    for (char &c : out)
        if (c == '/')
            c = '\\';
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
        EXPECT_EQ(narrow(long_path(c.name)), narrow(c.expected)) << narrow(c.name);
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
        errno = -1;
        win_map_error(c.code);
        EXPECT_EQ(errno, c.error) << c.code;
    }
}

TEST(file_layer, open_read_write)
{
    testing_support::scratch_dir dir;
    std::string name = windows_name(dir / "f");
    int fd = win_open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, 0666);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(win_write(fd, "abcdef", 6), 6);
    EXPECT_EQ(win_read(fd, nullptr, 0), 0);
    char buffer[8];
    EXPECT_EQ(win_read(fd, buffer, sizeof buffer), -1);  // not open for reading
    EXPECT_EQ(errno, EBADF);
    _close(fd);
    EXPECT_EQ(win_read(fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(win_read(-1, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);

    fd = win_open(name.c_str(), _O_RDONLY | _O_BINARY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(win_read(fd, buffer, sizeof buffer), 6);
    EXPECT_EQ(win_read(fd, buffer, sizeof buffer), 0);
    _close(fd);

    EXPECT_EQ(win_open(windows_name(dir / "none").c_str(), _O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(file_layer, directories)
{
    testing_support::scratch_dir dir;
    // A directory opened read-only yields a usable descriptor.
    int fd = win_open(windows_name(dir.path()).c_str(), _O_RDONLY | _O_BINARY, 0);
    ASSERT_GE(fd, 0);
    file_status st;
    ASSERT_EQ(win_fstat(fd, &st), 0);
    EXPECT_EQ(st.mode & _S_IFMT, _S_IFDIR);
    EXPECT_EQ(st.mode & 0777, 0777);
    _close(fd);
    fd = win_wopen((u"\\\\?\\" + std::u16string(u"C:") + u"\\").c_str(), _O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    _close(fd);

    // Creating over a directory is EISDIR.
    EXPECT_EQ(win_open(windows_name(dir.path()).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, 0666), -1);
    EXPECT_EQ(errno, EISDIR);
}

TEST(file_layer, long_names_are_retried_in_long_form)
{
    testing_support::scratch_dir dir;
    fs::path deep = dir.path();
    for (int i = 0; i < 4; ++i)
        deep /= std::string(80, static_cast<char>('a' + i));
    fs::create_directories(deep);
    std::string name = windows_name(deep / "f");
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
    fs::resize_file(f, (3ULL << 30) + 5);  // sparse
    int fd = win_open(windows_name(f).c_str(), _O_RDONLY | _O_BINARY, 0);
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
    int rfd = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), 0);
    int wfd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0);
    ASSERT_GE(rfd, 0);
    ASSERT_GE(wfd, 0);
    EXPECT_EQ(win_write(wfd, "abcd", 4), 4);
    file_status st;
    ASSERT_EQ(win_fstat(rfd, &st), 0);
    EXPECT_EQ(st.mode, _S_IFIFO);
    EXPECT_EQ(st.size, 4);
    EXPECT_EQ(st.dev, static_cast<uint32_t>(rfd));
    EXPECT_EQ(st.rdev, static_cast<uint32_t>(rfd));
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
    auto identity = [](const fs::path &p) {
        int fd = win_open(windows_name(p).c_str(), _O_RDONLY | _O_BINARY, 0);
        EXPECT_GE(fd, 0);
        file_identity id;
        EXPECT_EQ(win_fd_identity(fd, &id), 0);
        _close(fd);
        return id;
    };
    EXPECT_EQ(identity(f), identity(dir / "g"));
    EXPECT_FALSE(identity(f) == identity(other));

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
    EXPECT_EQ(unix_to_filetime(-11644473601, 0), 0u);
    EXPECT_EQ(unix_to_filetime(-11644473600, 0), 0u);
    EXPECT_EQ(unix_to_filetime(0, 0), 116444736000000000ull);
    EXPECT_EQ(unix_to_filetime(-1, 999999900), 116444735999999999ull);
    EXPECT_EQ(unix_to_filetime(1, 150), 116444736010000001ull);
    EXPECT_EQ(unix_to_filetime(INT64_MAX, 0), UINT64_MAX);
    EXPECT_EQ(unix_to_filetime(1844674407370 - 11644473600 + 1, 0), UINT64_MAX);
}

}  // namespace
