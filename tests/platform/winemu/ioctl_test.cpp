// Device controls: allocated ranges from the data and hole map, and the
// reparse data of symbolic links.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

HANDLE open_object(const fs::path &p, DWORD access, DWORD flags)
{
    return CreateFileW(wide(p).c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

struct range {
    int64_t offset, length;
    bool operator==(const range &) const = default;
};

// The allocated ranges of [offset, offset + length), asked with room for
// `room` ranges; *more tells whether the answer was cut short.
std::vector<range> allocated(HANDLE h, int64_t offset, int64_t length, size_t room, bool *more)
{
    FILE_ALLOCATED_RANGE_BUFFER asked{};
    asked.FileOffset.QuadPart = offset;
    asked.Length.QuadPart = length;
    std::vector<FILE_ALLOCATED_RANGE_BUFFER> out(room);
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &asked, sizeof asked, out.data(),
                              static_cast<DWORD>(room * sizeof out[0]), &got, nullptr);
    *more = !ok && GetLastError() == ERROR_MORE_DATA;
    EXPECT_TRUE(ok || *more);
    std::vector<range> ranges;
    for (size_t i = 0; i < got / sizeof out[0]; ++i)
        ranges.push_back({out[i].FileOffset.QuadPart, out[i].Length.QuadPart});
    return ranges;
}

}  // namespace

TEST(device_control, allocated_ranges_follow_the_holes)
{
    testing_support::scratch_dir dir;
    const int64_t mib = 1 << 20;
    {
        std::ofstream f(dir / "sparse", std::ios::binary);
        f.seekp(mib);
        f << std::string(4096, 'd');
        f.seekp(3 * mib);
        f << std::string(4096, 'e');
    }
    fs::resize_file(dir / "sparse", 4 * mib);
    HANDLE h = open_object(dir / "sparse", GENERIC_READ, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    bool more = false;
    EXPECT_EQ(allocated(h, 0, 4 * mib, 8, &more), (std::vector<range>{{mib, 4096}, {3 * mib, 4096}}));
    EXPECT_FALSE(more);
    // Too little room: the first range, and ERROR_MORE_DATA.
    EXPECT_EQ(allocated(h, 0, 4 * mib, 1, &more), (std::vector<range>{{mib, 4096}}));
    EXPECT_TRUE(more);
    // The asked window clips the ranges; the tail hole has none.
    EXPECT_EQ(allocated(h, mib + 100, 3 * mib, 8, &more), (std::vector<range>{{mib + 100, 3996}, {3 * mib, 4096}}));
    EXPECT_TRUE(allocated(h, 3 * mib + 4096, mib, 8, &more).empty());
    EXPECT_TRUE(CloseHandle(h));
}

TEST(device_control, reparse_data_of_symbolic_links)
{
    testing_support::scratch_dir dir;
    dir.write("target", "t");
    fs::create_symlink("sub/target", dir / "relative");
    fs::create_symlink("/tmp/x", dir / "absolute");
    struct link_case {
        const char *name;
        std::u16string substitute;
        ULONG flags;
    };
    const link_case cases[] = {
        {"relative", u"sub\\target", SYMLINK_FLAG_RELATIVE},
        {"absolute", u"\\??\\C:\\tmp\\x", 0},
    };
    alignas(REPARSE_DATA_BUFFER) unsigned char data[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    for (const link_case &c : cases) {
        HANDLE h = open_object(dir / c.name, 0, FILE_FLAG_OPEN_REPARSE_POINT);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD got = 0;
        ASSERT_TRUE(DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, sizeof data, &got, nullptr));
        const auto *r = reinterpret_cast<const REPARSE_DATA_BUFFER *>(data);
        EXPECT_EQ(r->ReparseTag, IO_REPARSE_TAG_SYMLINK);
        EXPECT_EQ(r->SymbolicLinkReparseBuffer.Flags, c.flags);
        size_t names = offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer.PathBuffer);
        ASSERT_LE(names + r->SymbolicLinkReparseBuffer.SubstituteNameOffset +
                      r->SymbolicLinkReparseBuffer.SubstituteNameLength,
                  got);
        std::u16string substitute(r->SymbolicLinkReparseBuffer.SubstituteNameLength / 2, u'\0');
        std::memcpy(substitute.data(), data + names + r->SymbolicLinkReparseBuffer.SubstituteNameOffset,
                    r->SymbolicLinkReparseBuffer.SubstituteNameLength);
        EXPECT_EQ(substitute, c.substitute) << c.name;
        // Too small a buffer is refused.
        EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, 16, &got, nullptr));
        EXPECT_TRUE(CloseHandle(h));
    }
    // A plain file is no reparse point.
    HANDLE h = open_object(dir / "target", 0, FILE_FLAG_OPEN_REPARSE_POINT);
    DWORD got;
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, sizeof data, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_A_REPARSE_POINT));
    EXPECT_TRUE(CloseHandle(h));
}
