// Device controls: allocated ranges of sparse files and reparse data.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/windows_names.h"
#include "support/harness.h"
#include "win.h"

namespace fs = std::filesystem;

namespace {

// Checks DeviceIoControl on existing files and links opened for reading by open_path. One test
// writes a file with holes and asks which ranges are allocated; the other makes symbolic links and
// takes apart the reparse data returned for them. Both also pass a buffer that is too small and
// read the error right after the refused call, before another call can replace it. The flags given
// to open_path decide whether a link itself is opened.
HANDLE open_path(const fs::path &p, DWORD flags = 0)
{
    return CreateFileW(windows_name(p).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
}

TEST(ioctl, allocated_ranges)
{
    testing_support::scratch_dir dir;
    fs::path f = dir / "sparse";
    {
        // The inner scope closes the stream, so all data has reached the file before it is resized
        // and queried.
        std::ofstream out(f, std::ios::binary);
        std::string block(65536, 'x');
        out.write(block.data(), block.size());
        // Seeking past the end leaves a hole: data lies at 0 to 64 KiB and again from 4 MiB.
        out.seekp(4 << 20);
        out.write(block.data(), block.size());
    }
    // Growing the file writes nothing, so everything after the second block is a hole up to 8 MiB.
    fs::resize_file(f, 8 << 20);
    HANDLE h = open_path(f);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILE_ALLOCATED_RANGE_BUFFER query;
    query.FileOffset.QuadPart = 0;
    query.Length.QuadPart = 8 << 20;
    FILE_ALLOCATED_RANGE_BUFFER ranges[4];
    DWORD returned = 0;
    // There is room for one range but two exist: the call fails, yet still delivers the first and
    // counts its bytes.
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges, sizeof ranges[0],
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(returned, sizeof ranges[0]);
    ASSERT_TRUE(DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges, sizeof ranges,
                                &returned, nullptr));
    ASSERT_EQ(returned, 2 * sizeof ranges[0]);
    EXPECT_EQ(ranges[0].FileOffset.QuadPart, 0);
    // A file system may allocate more than was written, so the length is only bounded. Reaching 4
    // MiB would mean the hole was reported as data.
    EXPECT_GE(ranges[0].Length.QuadPart, 65536);
    EXPECT_LT(ranges[0].Length.QuadPart, 4 << 20);
    EXPECT_EQ(ranges[1].FileOffset.QuadPart, 4 << 20);

    query.FileOffset.QuadPart = 6 << 20;  // only hole from here on
    query.Length.QuadPart = 2 << 20;
    ASSERT_TRUE(DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges, sizeof ranges,
                                &returned, nullptr));
    // A query that meets only holes succeeds with no ranges; it is not an error.
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_FALSE(DeviceIoControl(h, 0x12345678u, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(h);
}

TEST(ioctl, reparse_data_of_links)
{
    testing_support::scratch_dir dir;
    // The links are opened themselves and never followed, so their targets need not exist.
    fs::create_symlink("../rel/t", dir / "relative");
    fs::create_symlink("/abs/t", dir / "absolute");
    struct {
        const char *name;
        std::u16string substitute;
        std::u16string print;
        ULONG flags;
    } cases[] = {
        {"relative", u"..\\rel\\t", u"..\\rel\\t", SYMLINK_FLAG_RELATIVE},
        {"absolute", u"\\??\\C:\\abs\\t", u"C:\\abs\\t", 0},
    };
    for (const auto &c : cases) {
        HANDLE h = open_path(dir / c.name, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Aligned because the bytes are read in place as a REPARSE_DATA_BUFFER.
        alignas(8) unsigned char buffer[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer, &returned, nullptr));
        auto *data = reinterpret_cast<REPARSE_DATA_BUFFER *>(buffer);
        EXPECT_EQ(data->ReparseTag, IO_REPARSE_TAG_SYMLINK);
        const auto &link = data->SymbolicLinkReparseBuffer;
        // Offsets and lengths are in bytes and count from the path buffer, which follows 8 bytes
        // of common header and 12 of link fields, hence 20. The relative target has 8 characters,
        // so its length is 16. The length alone marks the end; no terminator is relied on.
        auto text = [&](WORD offset, WORD length) {
            std::u16string out(length / 2, u'\0');
            std::memcpy(out.data(), buffer + 20 + offset, length);
            return out;
        };
        EXPECT_EQ(text(link.SubstituteNameOffset, link.SubstituteNameLength), c.substitute) << c.name;
        EXPECT_EQ(text(link.PrintNameOffset, link.PrintNameLength), c.print) << c.name;
        EXPECT_EQ(link.Flags, c.flags);
        // 24 bytes leave only 4 for names after the 20 bytes of fields, too few for either link.
        EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, 24, &returned, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        CloseHandle(h);
    }
    fs::path plain = dir.write("plain", "x");
    // The flag does not make an ordinary file a reparse point: the open works and only the query
    // is refused.
    HANDLE h = open_path(plain, FILE_FLAG_OPEN_REPARSE_POINT);
    unsigned char buffer[64];
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_A_REPARSE_POINT);
    CloseHandle(h);
}

}  // namespace
