// Directory listing: wildcards, the dot entries, reparse tags and the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "platform/windows_names.h"
#include "support/harness.h"
#include "win.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> list(const std::u16string &pattern, DWORD *error = nullptr)
{
    std::set<std::string> names;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
        if (error)
            *error = GetLastError();
        return names;
    }
    do
        names.insert(ascii(data.cFileName));
    while (FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
}

TEST(find, wildcards_and_exact_names)
{
    testing_support::scratch_dir dir;
    dir.write("a.txt", "");
    dir.write("B.TXT", "");
    dir.write("noext", "");
    using names = std::set<std::string>;
    EXPECT_EQ(list(windows_name(dir / "*.txt")), (names{"a.txt", "B.TXT"}));
    EXPECT_EQ(list(windows_name(dir / "?.txt")), (names{"a.txt", "B.TXT"}));
    EXPECT_EQ(list(windows_name(dir / "*.*")), (names{".", "..", "a.txt", "B.TXT", "noext"}));
    EXPECT_EQ(list(windows_name(dir / "noext")), (names{"noext"}));
    DWORD error = 0;
    EXPECT_TRUE(list(windows_name(dir / "*.zip"), &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(list(windows_name(dir / "none" / "*"), &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(list(windows_name(dir.path()) + u"\\", &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST(find, links_carry_the_symlink_tag)
{
    testing_support::scratch_dir dir;
    fs::path target = dir.write("t", "12345");
    fs::create_symlink(target, dir / "l");
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(windows_name(dir / "l").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(data.dwReserved0, IO_REPARSE_TAG_SYMLINK);
    EXPECT_EQ(data.nFileSizeLow, 0u);
    FindClose(h);
    h = FindFirstFileW(windows_name(dir / "t").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwReserved0, 0u);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_FALSE(CloseHandle(nullptr));
    FindClose(h);

    // Within a listing, a link to a directory shows the directory bit too.
    fs::create_directory(dir / "d");
    fs::create_directory_symlink(dir / "d", dir / "dl");
    std::map<std::string, DWORD> attributes;
    h = FindFirstFileW(windows_name(dir / "*").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do
        attributes[ascii(data.cFileName)] = data.dwFileAttributes;
    while (FindNextFileW(h, &data));
    FindClose(h);
    EXPECT_EQ(attributes["dl"], FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(attributes["l"], FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(attributes["d"], FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace
