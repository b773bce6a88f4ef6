#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/handle.h"
#include "disk/file_layer.h"
#include "support/harness.h"
#include "write/write_test_util.h"

namespace {

using write_test::error_of;
using write_test::entry_ptr;
using write_test::make_entry;

namespace fs = std::filesystem;
using testing_support::scratch_dir;

// A raw archive of `size` bytes through `open`; the handle is freed.
template <typename Open>
void write_raw(size_t size, Open open, int bytes_in_last_block = -1)
{
    archive_handle *a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_raw(a), AR_OK);
    if (bytes_in_last_block != -1)
        archive_write_set_bytes_in_last_block(a, bytes_in_last_block);
    ASSERT_EQ(open(a), AR_OK) << error_of(a);
    entry_ptr e = make_entry("data");
    ASSERT_EQ(archive_write_header(a, e.get()), AR_OK);
    std::string data(size, 'd');
    ASSERT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<ar_ssize_t>(size));
    EXPECT_EQ(archive_write_free(a), AR_OK);
}

size_t open_descriptor_count()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

TEST(WriteOpenFilename, ARegularFileEndsAfterTheDataUnlessTheCallerChose)
{
    scratch_dir dir;
    const std::string name = (dir / "out.raw").string();
    write_raw(700, [&](archive_handle *a) { return archive_write_open_filename(a, name.c_str()); });
    EXPECT_EQ(fs::file_size(name), 700u);
    // Opening truncates; a value set before opening stays.
    write_raw(700, [&](archive_handle *a) { return archive_write_open_filename(a, name.c_str()); }, 0);
    EXPECT_EQ(fs::file_size(name), 10240u);
    write_raw(700, [&](archive_handle *a) { return archive_write_open_filename(a, name.c_str()); }, 512);
    EXPECT_EQ(fs::file_size(name), 1024u);
}

// Beyond MAX_PATH only the long form of the name opens.
TEST(WriteOpenFilename, NamesLongerThanMaxPath)
{
    scratch_dir dir;
    fs::path deep = dir.path();
    while (deep.string().size() < 300)
        deep /= std::string(40, 'n');
    fs::create_directories(deep);
    const std::string name = (deep / "out.raw").string();
    write_raw(10, [&](archive_handle *a) { return archive_write_open_filename(a, name.c_str()); });
    EXPECT_EQ(fs::file_size(name), 10u);
}

TEST(WriteOpenFilename, EmptyNameIsStandardOutputWithFullBlocks)
{
    scratch_dir dir;
    const std::string name = (dir / "stdout").string();
    std::fflush(stdout);
    int saved = dup(1);
    int file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    dup2(file, 1);
    ::close(file);
    write_raw(700, [](archive_handle *a) { return archive_write_open_filename(a, ""); });
    dup2(saved, 1);
    ::close(saved);
    // Descriptor 1 pads fully even when it is a regular file.
    EXPECT_EQ(fs::file_size(name), 10240u);
}

TEST(WriteOpenFd, APipeGetsFullBlocksAndStaysOpen)
{
    HANDLE read_end, write_end;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0);
    ASSERT_GE(fd, 0);
    write_raw(700, [&](archive_handle *a) { return archive_write_open_fd(a, fd); });
    // The caller's descriptor still works, and is the caller's to close.
    EXPECT_EQ(win_write(fd, "!", 1), 1);
    EXPECT_EQ(_close(fd), 0);
    std::string got;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0)
        got.append(buffer, n);
    CloseHandle(read_end);
    ASSERT_EQ(got.size(), 10241u);
    EXPECT_EQ(got.substr(0, 700), std::string(700, 'd'));
    EXPECT_EQ(got.substr(700, 9540), std::string(9540, '\0'));
    EXPECT_EQ(got.back(), '!');
}

TEST(WriteOpenFd, ARegularFileIsNotPadded)
{
    scratch_dir dir;
    const std::string name = (dir / "fd.raw").string();
    int fd = win_open(name.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, 0666);
    ASSERT_GE(fd, 0);
    write_raw(700, [&](archive_handle *a) { return archive_write_open_fd(a, fd); });
    EXPECT_EQ(_close(fd), 0);
    EXPECT_EQ(fs::file_size(name), 700u);
}

TEST(WriteOpenFilename, TheOutputFileItselfIsRefused)
{
    scratch_dir dir;
    const std::string name = (dir / "self.raw").string();
    archive_handle *a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_raw(a), AR_OK);
    ASSERT_EQ(archive_write_open_filename(a, name.c_str()), AR_OK);

    // The identity a disk walk would give the output file.
    int fd = win_open(name.c_str(), _O_RDONLY | _O_BINARY, 0);
    ASSERT_GE(fd, 0);
    file_identity id;
    ASSERT_EQ(win_fd_identity(fd, &id), 0);
    _close(fd);
    entry_ptr itself = make_entry("self.raw");
    archive_entry_set_dev(itself.get(), static_cast<uint32_t>(id.device));
    archive_entry_set_ino(itself.get(), static_cast<int64_t>(id.index));
    EXPECT_EQ(archive_write_header(a, itself.get()), AR_FAILED);
    EXPECT_EQ(error_of(a), "Can't add archive to itself");

    // Another file is written as usual.
    entry_ptr other = make_entry("other");
    archive_entry_set_dev(other.get(), static_cast<uint32_t>(id.device));
    archive_entry_set_ino(other.get(), static_cast<int64_t>(id.index) + 1);
    EXPECT_EQ(archive_write_header(a, other.get()), AR_OK);
    EXPECT_EQ(archive_write_data(a, "abc", 3), 3);
    EXPECT_EQ(archive_write_free(a), AR_OK);
    EXPECT_EQ(testing_support::read_file(name), "abc");
}

TEST(WriteOpenFilename, FailuresNameTheFile)
{
    scratch_dir dir;
    const std::string name = (dir / "missing" / "out").string();
    archive_handle *a = archive_write_new();
    EXPECT_EQ(archive_write_open_filename(a, name.c_str()), AR_FATAL);
    EXPECT_EQ(error_of(a), "Failed to open '" + name + "'");
    EXPECT_EQ(archive_errno(a), ENOENT);
    EXPECT_EQ(a->state, AR_STATE_NEW);
    EXPECT_EQ(archive_write_free(a), AR_OK);

    a = archive_write_new();
    EXPECT_EQ(archive_write_open_fd(a, 57), AR_FATAL);
    EXPECT_EQ(error_of(a), "Couldn't stat fd 57");
    EXPECT_EQ(archive_errno(a), EBADF);
    EXPECT_EQ(archive_write_free(a), AR_OK);
}

// A handle that went fatal is never closed; its file is released by free.
TEST(WriteOpenFilename, FreeOfAFatalHandleReleasesTheFile)
{
    scratch_dir dir;
    const std::string name = (dir / "fatal.raw").string();
    size_t before = open_descriptor_count();
    archive_handle *a = archive_write_new();
    ASSERT_EQ(archive_write_open_filename(a, name.c_str()), AR_OK);
    EXPECT_GT(open_descriptor_count(), before);
    entry_ptr e = make_entry("x");
    EXPECT_EQ(archive_write_header(a, e.get()), AR_FATAL);  // no format
    EXPECT_EQ(archive_write_free(a), AR_OK);
    EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
