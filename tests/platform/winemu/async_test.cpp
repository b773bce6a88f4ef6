// Overlapped reads: pending until GetOverlappedResult, cancelled by CancelIo;
// the alignment rule of unbuffered reads; page-aligned memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/harness.h"
#include "win.h"

namespace fs = std::filesystem;

namespace {

std::u16string wide(const fs::path &p)
{
    std::u16string out = u"C:";
    for (char c : p.string())
        out += c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

HANDLE open_reading(const fs::path &p, DWORD flags)
{
    return CreateFileW(wide(p).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
}

OVERLAPPED at(uint64_t offset, HANDLE event)
{
    OVERLAPPED ov{};
    ov.u.s.Offset = static_cast<DWORD>(offset);
    ov.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
    ov.hEvent = event;
    return ov;
}

}  // namespace

TEST(overlapped, reads_stay_pending_until_their_result_is_asked)
{
    testing_support::scratch_dir dir;
    dir.write("f", std::string(1000, 'a') + std::string(1000, 'b'));
    HANDLE h = open_reading(dir / "f", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    char first[1000], second[1000];
    OVERLAPPED one = at(0, event), two = at(1000, nullptr);
    DWORD got = 7;
    EXPECT_FALSE(ReadFile(h, first, sizeof first, &got, &one));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(ReadFile(h, second, sizeof second, &got, &two));
    EXPECT_FALSE(GetOverlappedResult(h, &one, &got, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    // Completed in any order, each into its own buffer.
    ASSERT_TRUE(GetOverlappedResult(h, &two, &got, TRUE));
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(std::string(second, 1000), std::string(1000, 'b'));
    ASSERT_TRUE(GetOverlappedResult(h, &one, &got, TRUE));
    EXPECT_EQ(std::string(first, 1000), std::string(1000, 'a'));
    // At the end of the file the read fails with the end-of-file code.
    OVERLAPPED past = at(5000, nullptr);
    EXPECT_FALSE(ReadFile(h, first, sizeof first, &got, &past));
    EXPECT_FALSE(GetOverlappedResult(h, &past, &got, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(h));

    // Without FILE_FLAG_OVERLAPPED a positioned read completes at once.
    h = open_reading(dir / "f", 0);
    OVERLAPPED now = at(1500, nullptr);
    ASSERT_TRUE(ReadFile(h, first, 100, &got, &now));
    EXPECT_EQ(got, 100u);
    ASSERT_TRUE(GetOverlappedResult(h, &now, &got, TRUE));
    EXPECT_EQ(got, 100u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(overlapped, cancelled_reads_end_aborted)
{
    testing_support::scratch_dir dir;
    dir.write("f", std::string(4096, 'x'));
    HANDLE h = open_reading(dir / "f", FILE_FLAG_OVERLAPPED);
    char buffer[512];
    OVERLAPPED ov = at(0, nullptr);
    DWORD got;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &got, &ov));
    ASSERT_TRUE(CancelIo(h));
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(overlapped, unbuffered_reads_need_sector_alignment)
{
    testing_support::scratch_dir dir;
    dir.write("f", std::string(2048, 'u'));
    HANDLE h = open_reading(dir / "f", FILE_FLAG_NO_BUFFERING);
    void *page = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
    auto *bytes = static_cast<char *>(page);
    DWORD got;
    struct request {
        char *buffer;
        DWORD length;
        uint64_t offset;
        bool ok;
    };
    const request table[] = {
        {bytes, 1024, 512, true}, {bytes + 1, 512, 0, false}, {bytes, 100, 0, false}, {bytes, 512, 100, false}};
    for (const request &r : table) {
        OVERLAPPED ov = at(r.offset, nullptr);
        EXPECT_EQ(ReadFile(h, r.buffer, r.length, &got, &ov) != 0, r.ok) << r.length << " at " << r.offset;
        if (!r.ok) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
    }
    EXPECT_TRUE(VirtualFree(page, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(page, 0, MEM_RELEASE));
    EXPECT_TRUE(CloseHandle(h));
}
