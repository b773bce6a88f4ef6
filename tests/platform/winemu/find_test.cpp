// Directory listing: wildcards, the dot entries, reparse tags and the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <set>
#include <string>

#include "platform/windows_names.h"
#include "support/harness.h"
#include "win.h"

namespace fs = std::filesystem;

namespace {

// Lists real scratch directories through FindFirstFileW and FindNextFileW and compares what comes
// back with the files on disk. Files and links are made on the Linux side first, then looked up by
// their Windows names. list gathers a whole listing into a set, so the order of entries plays no
// part, while the link and walk tests step through the find data themselves. The walk also counts
// the entries of /proc/self/fd before, during and after; each count includes the descriptor of the
// counting iteration itself, which cancels out when two counts are compared.
size_t open_descriptors()
{
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Queries into a structure of its own, so the walk can set a second answer from the same handle
// against the first. Returns only the low 32 bits of the size, enough for these small files.
DWORD size_by_handle(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(h, &info));
    return info.nFileSizeLow;
}

// FILE_APPEND_DATA without GENERIC_WRITE makes the write land at the end of the file. A failed
// ASSERT_NE leaves only this helper; the calling test goes on.
void append_through_another_handle(const fs::path &file, const char *text)
{
    HANDLE w = CreateFileW(windows_name(file).c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(w, text, static_cast<DWORD>(strlen(text)), &written, nullptr));
    CloseHandle(w);
}

// On failure the set is empty and the error goes to *error if given. A listing that succeeds
// leaves *error as it was, so read it only after an empty result.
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
    // FindFirstFileW has already filled in the first entry, so it is stored before the first
    // FindNextFileW.
    do
        names.insert(ascii(data.cFileName));
    while (FindNextFileW(h, &data));
    // Any failure ends the loop; only this code tells the real end from an error. It is read
    // before FindClose can change it.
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
    // Matching ignores case, so B.TXT is found by a lower-case pattern.
    EXPECT_EQ(list(windows_name(dir / "*.txt")), (names{"a.txt", "B.TXT"}));
    EXPECT_EQ(list(windows_name(dir / "?.txt")), (names{"a.txt", "B.TXT"}));
    // "*.*" takes every name, also those without a dot such as noext.
    EXPECT_EQ(list(windows_name(dir / "*.*")), (names{".", "..", "a.txt", "B.TXT", "noext"}));
    EXPECT_EQ(list(windows_name(dir / "noext")), (names{"noext"}));
    DWORD error = 0;
    EXPECT_TRUE(list(windows_name(dir / "*.zip"), &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    // Here the directory to be searched is missing, not just a match in it, hence the other error.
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
    // The link is described, not its target: following it would give 5 bytes.
    EXPECT_EQ(data.nFileSizeLow, 0u);
    FindClose(h);
    h = FindFirstFileW(windows_name(dir / "t").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // data still holds the link's result, so a tag that is not reset to 0 would show here.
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
    // A name missing from the listing would be inserted by [] with attributes 0 and fail the
    // comparison as well.
    EXPECT_EQ(attributes["dl"], FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(attributes["l"], FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(attributes["d"], FILE_ATTRIBUTE_DIRECTORY);
}

// A walk opens each file right after listing it; the listing may then have
// opened it already. Whatever the calls' order, each answer is the file's
// state at that call: a change made through another handle between listing
// and opening, or between opening and asking, shows; files passed by are not
// left open.
TEST(find, files_opened_as_they_are_listed_show_their_state_at_each_call)
{
    testing_support::scratch_dir dir;
    // Sizes run from 10 to 17 bytes, so an answer taken from the wrong file shows.
    for (int i = 0; i < 8; ++i)
        dir.write("f" + std::to_string(i), std::string(static_cast<size_t>(10 + i), 'x'));
    dir.write("empty", "");
    size_t before = open_descriptors();
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(windows_name(dir / "*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    int opened = 0;
    size_t most_open = 0;
    do {
        std::string name = ascii(data.cFileName);
        // continue in a do loop jumps to the condition, so the listing still advances.
        if (name == "." || name == "..")
            continue;
        fs::path file = dir / name;
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(data.nFileSizeLow, static_cast<DWORD>(st.st_size)) << name;
        // Counted before this round opens its own handle, so any rise comes from the listing.
        most_open = std::max(most_open, open_descriptors());
        if (name == "f5")
            continue;  // passed by
        if (name == "f2")
            append_through_another_handle(file, "between listing and opening");
        HANDLE h = CreateFileW(windows_name(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
        if (name == "f3")
            append_through_another_handle(file, "between opening and asking");
        // Taken again because f2 and f3 have grown since the first stat: f2 from 12 to 39 bytes,
        // for example.
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        BY_HANDLE_FILE_INFORMATION info{};
        EXPECT_TRUE(GetFileInformationByHandle(h, &info));
        EXPECT_EQ(info.nFileSizeLow, static_cast<DWORD>(st.st_size)) << name;
        EXPECT_EQ(info.nFileIndexLow, static_cast<DWORD>(st.st_ino)) << name;
        EXPECT_EQ(info.nNumberOfLinks, 1u);
        EXPECT_EQ(size_by_handle(h), static_cast<DWORD>(st.st_size)) << name;
        // One byte more than the file holds, so a read that returns too much is noticed and the
        // empty file still gets a buffer.
        std::string content(static_cast<size_t>(st.st_size) + 1, '\0');
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(h, content.data(), static_cast<DWORD>(content.size()), &got, nullptr));
        EXPECT_EQ(got, static_cast<DWORD>(st.st_size)) << name;
        CloseHandle(h);
        ++opened;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    // Nine files are listed and f5 is passed by.
    EXPECT_EQ(opened, 8);
    // The listing held a listed file open for the walk at some point (the
    // listing's directory and that file), and nothing stays open after it.
    EXPECT_EQ(most_open, before + 2);
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
