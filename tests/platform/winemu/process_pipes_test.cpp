// What the emulation decides for the spawning code: non-blocking pipe
// modes and how the file layer reports them, and PATH in its Windows form.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "disk/file_layer.h"
#include "win.h"

namespace {

// Holds the two ends of one pipe as CRT descriptors, both in no-wait mode, and closes them on
// destruction. The value -1 marks an end as already closed, so a test that closes one itself has
// to store -1 there, or the destructor would close the number a second time.
struct pipe_pair {
    int read_fd = -1, write_fd = -1;
    pipe_pair()
    {
        HANDLE r, w;
        EXPECT_TRUE(CreatePipe(&r, &w, nullptr, 0));
        DWORD nowait = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        // The mode belongs to a handle and not to the pipe, so each end is switched on its own.
        EXPECT_TRUE(SetNamedPipeHandleState(r, &nowait, nullptr, nullptr));
        EXPECT_TRUE(SetNamedPipeHandleState(w, &nowait, nullptr, nullptr));
        // From here the descriptor owns the handle, and _close on it releases both.
        read_fd = _open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY);
        write_fd = _open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY);
    }
    ~pipe_pair()
    {
        if (read_fd >= 0)
            _close(read_fd);
        if (write_fd >= 0)
            _close(write_fd);
    }
};

TEST(Pipes, NoWaitModeNeverBlocks)
{
    pipe_pair p;
    char byte;
    EXPECT_EQ(win_read(p.read_fd, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN) << "an empty pipe would block";

    // Filling it: WriteFile succeeds with what fitted, win_write then says
    // it would block.
    std::string chunk(1 << 16, 'x');
    int64_t total = 0, put;
    // Each pass adds what fitted of the 65536 bytes. The -1 that ends the loop is never added, so
    // total stays the exact count.
    while ((put = win_write(p.write_fd, chunk.data(), chunk.size())) > 0)
        total += put;
    EXPECT_EQ(put, -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(total, 0);

    DWORD waiting = 0;
    ASSERT_TRUE(PeekNamedPipe(reinterpret_cast<HANDLE>(_get_osfhandle(p.read_fd)), nullptr, 0, nullptr, &waiting,
                              nullptr));
    // The pipe holds just the bytes win_write reported, so its partial counts can be relied on for
    // resuming.
    EXPECT_EQ(static_cast<int64_t>(waiting), total);
}

TEST(Pipes, EndsOfAPipe)
{
    pipe_pair reader_gone;
    _close(reader_gone.read_fd);
    reader_gone.read_fd = -1;
    EXPECT_EQ(win_write(reader_gone.write_fd, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE) << "no signal, an error";

    pipe_pair writer_gone;
    EXPECT_EQ(win_write(writer_gone.write_fd, "ab", 2), 2);
    _close(writer_gone.write_fd);
    writer_gone.write_fd = -1;
    char buffer[4];
    // Bytes written before the writer closed are still delivered, 2 for a request of 4. After them
    // comes 0 for the end, not the -1 with EAGAIN of a pipe that is merely empty.
    EXPECT_EQ(win_read(writer_gone.read_fd, buffer, sizeof buffer), 2);
    EXPECT_EQ(win_read(writer_gone.read_fd, buffer, sizeof buffer), 0);

    DWORD mode = PIPE_NOWAIT;
    HANDLE file = CreateFileA("NUL", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(SetNamedPipeHandleState(file, &mode, nullptr, nullptr)) << "only pipes have modes";
    CloseHandle(file);
}

TEST(Environment, PathInTheWindowsForm)
{
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/usr/bin::relative/dir:/opt/my tools", 1);
    char buffer[128];
    // A null buffer asks for the size, which counts the terminator, while the length returned by a
    // successful call does not. Asking for "Path" also shows that the name matches without regard
    // to case.
    DWORD needed = GetEnvironmentVariableA("Path", nullptr, 0);
    DWORD length = GetEnvironmentVariableA("PATH", buffer, sizeof buffer);
    ::setenv("PATH", saved.c_str(), 1);
    // The empty element between the two colons is dropped, absolute directories gain the drive and
    // backslashes, and the relative one keeps its forward slash.
    std::string expected = "C:\\usr\\bin;relative/dir;C:\\opt\\my tools";
    EXPECT_EQ(std::string(buffer, length), expected);
    EXPECT_EQ(needed, expected.size() + 1);
    EXPECT_EQ(GetEnvironmentVariableA("FENNOX_SURELY_UNSET", buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

}  // namespace
