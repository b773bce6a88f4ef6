// Overlapped reads, their events, cancelling and unbuffered alignment.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/windows_names.h"
#include "support/harness.h"
#include "win.h"

namespace fs = std::filesystem;

namespace {

TEST(async, overlapped_reads_complete_in_get_overlapped_result)
{
    testing_support::scratch_dir dir;
    fs::path f = dir.write("f", std::string(1000, 'a') + std::string(24, 'b'));
    HANDLE h = CreateFileW(windows_name(f).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // VirtualAlloc returns page-aligned memory, which meets the alignment that
    // FILE_FLAG_NO_BUFFERING asks of the buffer.
    auto *buffer = static_cast<char *>(VirtualAlloc(nullptr, 65536, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(buffer, nullptr);
    // Manual-reset and created signalled, so the timeout seen below can only come from ReadFile
    // resetting it.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    OVERLAPPED ov = {};
    ov.hEvent = event;
    ov.Offset = 512;
    EXPECT_FALSE(ReadFile(h, buffer, 1024, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // reset while the read waits
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    // The file has 1024 bytes, so a read of 1024 from offset 512 gets the remaining 512.
    EXPECT_EQ(n, 512u);
    // The b's start at file offset 1000, which is 1000 - 512 = 488 in the buffer.
    EXPECT_EQ(std::string(buffer + 488, 24), std::string(24, 'b'));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

    ov.Offset = 1024;  // at the end
    // The end of the file is reported when the result is collected.
    EXPECT_FALSE(ReadFile(h, buffer, 512, nullptr, &ov));
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);

    ov.Offset = 0;
    EXPECT_FALSE(ReadFile(h, buffer, 512, nullptr, &ov));
    // The cancel comes before the result is collected, so the read ends as aborted even though its
    // data exists.
    EXPECT_TRUE(CancelIo(h));
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

    // Unbuffered reads take sector multiples only.
    ov.Offset = 100;
    EXPECT_FALSE(ReadFile(h, buffer, 512, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ov.Offset = 0;
    EXPECT_FALSE(ReadFile(h, buffer + 1, 512, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    CloseHandle(event);
    CloseHandle(h);
    EXPECT_TRUE(VirtualFree(buffer, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(buffer, 0, MEM_RELEASE));
}

// More reads in flight than a handle keeps in place; they complete in any
// order, a record queued again replaces its read, and CancelIo ends the rest.
TEST(async, many_reads_in_flight)
{
    testing_support::scratch_dir dir;
    // Block i is filled with the letter 'a' + i, so a buffer's content tells which offset was read
    // into it.
    std::string content;
    for (int i = 0; i < 20; ++i)
        content += std::string(512, static_cast<char>('a' + i));
    fs::path f = dir.write("f", content);
    HANDLE h = CreateFileW(windows_name(f).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    constexpr int reads = 20;
    // Sized once and not grown afterwards: the queued reads refer to these records and buffers by
    // address.
    std::vector<OVERLAPPED> ov(reads);
    std::vector<std::string> buffers(reads, std::string(512, '\0'));
    for (int i = 0; i < reads; ++i) {
        ov[i].Offset = static_cast<DWORD>(512 * i);
        ASSERT_FALSE(ReadFile(h, buffers[i].data(), 512, nullptr, &ov[i]));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    ov[3].Offset = 512 * 19;  // queued again: only the second read happens
    ASSERT_FALSE(ReadFile(h, buffers[3].data(), 512, nullptr, &ov[3]));
    // Collected out of queue order on purpose. Record 3 must deliver block 19, all 't', and not
    // its first request, block 3, all 'd'.
    for (int i : {19, 0, 12, 3, 7}) {
        DWORD n = 0;
        ASSERT_TRUE(GetOverlappedResult(h, &ov[i], &n, TRUE)) << i;
        EXPECT_EQ(n, 512u);
        EXPECT_EQ(buffers[i], std::string(512, static_cast<char>('a' + (i == 3 ? 19 : i)))) << i;
    }
    EXPECT_TRUE(CancelIo(h));
    // Records collected before the cancel still report success when asked again; the other 15
    // report the abort.
    for (int i = 0; i < reads; ++i) {
        DWORD n = 0;
        bool done = i == 19 || i == 0 || i == 12 || i == 3 || i == 7;
        EXPECT_EQ(GetOverlappedResult(h, &ov[i], &n, TRUE) != FALSE, done) << i;
        if (!done) {
            EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED) << i;
        }
    }
    CloseHandle(h);
}

TEST(async, events)
{
    HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(automatic));
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // an auto-reset event clears itself
    // The event is clear and nothing here would set it, so an endless wait has to fail at once or
    // the test would hang.
    EXPECT_EQ(WaitForSingleObject(automatic, INFINITE), WAIT_FAILED);
    EXPECT_TRUE(CloseHandle(automatic));
    EXPECT_FALSE(SetEvent(automatic));
}

}  // namespace
