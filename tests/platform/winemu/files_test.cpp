// What the file emulation decides: dispositions, the read-only rule,
// directories, pipes, links, times, descriptors and devices.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/windows_names.h"
#include "support/harness.h"
#include "win.h"
#include "winemu/test_hooks.h"

namespace fs = std::filesystem;

namespace {

// Opens with share mode 0 and no security attributes. The caller closes the handle.
HANDLE open_with(const fs::path &p, DWORD access, DWORD disposition, DWORD flags = 0)
{
    return CreateFileW(windows_name(p).c_str(), access, 0, nullptr, disposition, flags, nullptr);
}

// A failed ASSERT leaves this helper but not the calling test, which goes on with a writable file.
void make_read_only(const fs::path &p)
{
    ASSERT_TRUE(SetFileAttributesW(windows_name(p).c_str(), FILE_ATTRIBUTE_READONLY));
}

TEST(files, dispositions)
{
    testing_support::scratch_dir dir;
    fs::path f = dir.write("f", "12345");
    // The rows run in order and build on each other: "g" is missing until OPEN_ALWAYS creates it,
    // and the second CREATE_ALWAYS on "h" finds the file made by the first.
    struct {
        const char *name;
        DWORD access;
        DWORD disposition;
        DWORD error;       // the last error afterwards (success or failure)
        bool succeeds;
    } cases[] = {
        {"f", GENERIC_READ, CREATE_NEW, ERROR_FILE_EXISTS, false},
        {"f", GENERIC_READ, OPEN_ALWAYS, ERROR_ALREADY_EXISTS, true},
        {"f", GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER, false},
        {"f", GENERIC_READ, 0, ERROR_INVALID_PARAMETER, false},
        {"g", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, false},
        {"g", GENERIC_WRITE, OPEN_ALWAYS, ERROR_SUCCESS, true},
        {"h", GENERIC_WRITE, CREATE_ALWAYS, ERROR_SUCCESS, true},
        {"h", GENERIC_WRITE, CREATE_ALWAYS, ERROR_ALREADY_EXISTS, true},
    };
    for (const auto &c : cases) {
        HANDLE h = open_with(dir / c.name, c.access, c.disposition);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.succeeds) << c.name << " " << c.disposition;
        // Success sets the last error too: ERROR_ALREADY_EXISTS when the file was there,
        // ERROR_SUCCESS when it was created. Nothing clears the error between rows, so the call
        // has to do it.
        EXPECT_EQ(GetLastError(), c.error) << c.name << " " << c.disposition;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    // The refused TRUNCATE_EXISTING and the plain opens must have left the five bytes in place.
    EXPECT_EQ(fs::file_size(f), 5u);
}

// Root passes the POSIX permission checks, so a refusal for root has to come from the emulation
// looking at the read-only attribute itself.
TEST(files, read_only_files_refuse_writing_even_for_root)
{
    testing_support::scratch_dir dir;
    fs::path f = dir.write("ro", "keep");
    fs::path other = dir.write("other", "x");
    make_read_only(f);
    EXPECT_EQ(GetFileAttributesW(windows_name(f).c_str()) & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);

    HANDLE h = open_with(f, GENERIC_WRITE, OPEN_EXISTING);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Read access alone does not help here, since CREATE_ALWAYS would empty the file.
    h = open_with(f, GENERIC_READ, CREATE_ALWAYS);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileW(windows_name(f).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Replacing a file destroys its content like a write does, so a read-only target refuses it.
    EXPECT_FALSE(MoveFileExW(windows_name(other).c_str(), windows_name(f).c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(testing_support::read_file(f), "keep");

    h = open_with(f, GENERIC_READ, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // FILE_ATTRIBUTE_NORMAL drops the read-only attribute, after which the same move succeeds.
    ASSERT_TRUE(SetFileAttributesW(windows_name(f).c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(MoveFileExW(windows_name(other).c_str(), windows_name(f).c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(testing_support::read_file(f), "x");
}

TEST(files, directories)
{
    testing_support::scratch_dir dir;
    fs::path d = dir / "d";
    ASSERT_TRUE(CreateDirectoryW(windows_name(d).c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(windows_name(d).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS; without it the error is access
    // denied, not "not found".
    HANDLE h = open_with(d, GENERIC_READ, OPEN_EXISTING);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    h = open_with(d, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    EXPECT_EQ(GetFileType(h), FILE_TYPE_DISK);
    CloseHandle(h);

    dir.write("d/f", "x");
    // Each call refuses the other's kind with its own error: DeleteFileW on a directory is access
    // denied, RemoveDirectoryW on a file is ERROR_DIRECTORY. A directory with content gives
    // ERROR_DIR_NOT_EMPTY.
    EXPECT_FALSE(DeleteFileW(windows_name(d).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(RemoveDirectoryW(windows_name(d).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(RemoveDirectoryW(windows_name(d / "f").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_TRUE(DeleteFileW(windows_name(d / "f").c_str()));

    // The process holds its current directory open: it cannot be removed.
    fs::path previous = fs::current_path();
    // Both spellings are tried, "." and the full path, so the check has to compare the directory
    // itself and not its name.
    fs::current_path(d);
    EXPECT_FALSE(RemoveDirectoryW(u"."));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(RemoveDirectoryW(windows_name(d).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Leaving the directory lifts the refusal. It also keeps the working directory of later tests
    // from being one that no longer exists.
    fs::current_path(previous);
    EXPECT_TRUE(RemoveDirectoryW(windows_name(d).c_str()));
}

// Windows has no names with control characters: nothing is created under
// one, in a long name or not. A POSIX file that has one is still found.
TEST(files, control_characters_are_invalid_in_new_names)
{
    testing_support::scratch_dir dir;
    fs::path f = dir.write("f", "data");
    fs::path existing = dir.write("old\n", "data");
    // The escapes need care: "\001" stops after three octal digits, so the 'b' stays a letter,
    // while a hex escape would swallow it. That is why "\x1F" stands last in its name.
    const std::u16string names[] = {windows_name(dir.path() / "a\001b"),
                                    u"\\\\?\\" + windows_name(dir.path() / "a\nb"),
                                    windows_name(dir.path() / "a\x1F")};
    // Each call that can bring a new name into being is tried with each name: file, directory,
    // hard link, symbolic link and move target.
    for (const std::u16string &name : names) {
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        EXPECT_FALSE(CreateDirectoryW(name.c_str(), nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        EXPECT_FALSE(CreateHardLinkW(name.c_str(), windows_name(f).c_str(), nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        EXPECT_FALSE(CreateSymbolicLinkW(name.c_str(), u"f", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        EXPECT_FALSE(MoveFileExW(windows_name(f).c_str(), name.c_str(), 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    // Two entries, "f" and "old\n", remain, so none of the refused calls left anything behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    HANDLE h = open_with(existing, GENERIC_READ, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST(files, pipe_ends)
{
    HANDLE read_end, write_end;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    EXPECT_EQ(GetFileType(read_end), FILE_TYPE_PIPE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(write_end, "abc", 3, &n, nullptr));
    DWORD available = 0;
    // Peeking reports the bytes without taking them; the read below still gets all three.
    ASSERT_TRUE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(available, 3u);
    // Closing the writer does not lose what is buffered: the first read returns 3 bytes, and the
    // next one finds the pipe broken. With the writer still open, that second read would wait.
    CloseHandle(write_end);
    char buffer[8];
    ASSERT_TRUE(ReadFile(read_end, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_FALSE(ReadFile(read_end, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(read_end);

    // Writing into a pipe nobody reads is an error, not a signal.
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    // With the read end gone, POSIX raises SIGPIPE on a write, which by default ends the process.
    // The emulation has to turn that into ERROR_NO_DATA.
    CloseHandle(read_end);
    EXPECT_FALSE(WriteFile(write_end, "abc", 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    CloseHandle(write_end);
}

TEST(files, symbolic_links)
{
    testing_support::scratch_dir dir;
    dir.write("t/f", "x");
    fs::path link = dir / "l";
    // The target is given with a backslash and must be stored as "t/f", or POSIX would look for a
    // file with a backslash in its name.
    ASSERT_TRUE(CreateSymbolicLinkW(windows_name(link).c_str(), u"t\\f", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
    EXPECT_EQ(fs::read_symlink(link), "t/f");
    // The attributes are those of the link itself, not of the file it points to.
    EXPECT_EQ(GetFileAttributesW(windows_name(link).c_str()), FILE_ATTRIBUTE_REPARSE_POINT);

    // FILE_FLAG_OPEN_REPARSE_POINT opens the link instead of following it, so the handle reports
    // the same attribute as the path did.
    HANDLE h = open_with(link, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
    CloseHandle(h);

    // A link to a directory carries the directory attribute and is removed
    // as a directory.
    fs::path dlink = dir / "dl";
    // An absolute target loses its "C:" on the way, so the stored link is the plain POSIX path.
    ASSERT_TRUE(CreateSymbolicLinkW(windows_name(dlink).c_str(), windows_name(dir / "t").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
    EXPECT_EQ(fs::read_symlink(dlink), dir.path() / "t");
    EXPECT_EQ(GetFileAttributesW(windows_name(dlink).c_str()), FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(DeleteFileW(windows_name(dlink).c_str()));
    EXPECT_TRUE(RemoveDirectoryW(windows_name(dlink).c_str()));
    // Removing the link must not reach through it into the directory.
    EXPECT_TRUE(fs::exists(dir / "t" / "f"));

    // With the hook on, the unprivileged flag is refused as an invalid parameter, as on a system
    // that does not know it; a caller can then try again with flags 0. The hook is switched off at
    // the end so that later tests can use the flag.
    winemu_test_refuse_unprivileged_symlinks(true);
    EXPECT_FALSE(CreateSymbolicLinkW(windows_name(dir / "m").c_str(), u"t", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CreateSymbolicLinkW(windows_name(dir / "m").c_str(), u"t", 0));
    winemu_test_refuse_unprivileged_symlinks(false);
}

TEST(files, times_keep_filetime_precision)
{
    testing_support::scratch_dir dir;
    fs::path f = dir.write("f", "x");
    // FILE_WRITE_ATTRIBUTES alone is enough to set the times and to read them back; no data access
    // is asked for.
    HANDLE h = open_with(f, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME write_time{0x12345679u, 0x01D00000u};  // 100-ns units, not a whole microsecond
    FILETIME access_time{0x00000010u, 0x01C00000u};
    ASSERT_TRUE(SetFileTime(h, nullptr, &access_time, &write_time));
    FILETIME zero{0, 0};
    ASSERT_TRUE(SetFileTime(h, nullptr, &zero, nullptr));  // zero leaves a time unchanged
    FILETIME got_write, got_access;
    ASSERT_TRUE(GetFileTime(h, nullptr, &got_access, &got_write));
    // Both halves must match exactly, so a store that rounds to microseconds, which are 10 units
    // each, would fail.
    EXPECT_EQ(got_write.dwLowDateTime, write_time.dwLowDateTime);
    EXPECT_EQ(got_write.dwHighDateTime, write_time.dwHighDateTime);
    // This is the value from the first call: the zero time in between did not overwrite it.
    EXPECT_EQ(got_access.dwLowDateTime, access_time.dwLowDateTime);
    CloseHandle(h);

    // GENERIC_READ does not include the right to change times.
    h = open_with(f, GENERIC_READ, OPEN_EXISTING);
    EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &write_time));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);
}

TEST(files, delete_on_close_waits_for_the_last_handle)
{
    testing_support::scratch_dir dir;
    fs::path f = dir / "tmp";
    HANDLE h = open_with(f, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE copy = nullptr;
    // The duplicate shares the open file with `h`, so closing `h` is not yet the last close and
    // the file stays.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    CloseHandle(h);
    EXPECT_TRUE(fs::exists(f));
    CloseHandle(copy);
    EXPECT_FALSE(fs::exists(f));
    // A handle value that was already closed must be refused, not closed twice.
    EXPECT_FALSE(CloseHandle(copy));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(files, seeking_and_sizes)
{
    testing_support::scratch_dir dir;
    HANDLE h = open_with(dir / "f", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER to, at;
    // 3 << 30 is 3221225472, more than a signed 32-bit offset can hold.
    to.QuadPart = 3LL << 30;  // beyond 32 bits
    ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_BEGIN));
    EXPECT_EQ(at.QuadPart, 3LL << 30);
    // Moving the pointer past the end does not change the size by itself; SetEndOfFile extends the
    // file to where the pointer stands.
    ASSERT_TRUE(SetEndOfFile(h));
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 3LL << 30);
    // From the end at 3 GiB, going back 4 GiB would land at -1 GiB.
    to.QuadPart = -(4LL << 30);
    EXPECT_FALSE(SetFilePointerEx(h, to, &at, FILE_END));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    CloseHandle(h);
}

TEST(crt, descriptors_over_handles)
{
    testing_support::scratch_dir dir;
    fs::path f = dir.write("f", "hello");
    int fd = -1;
    ASSERT_EQ(_wsopen_s(&fd, windows_name(f).c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0), 0);
    // The handle belongs to the descriptor, so _close ends both and there is no CloseHandle here.
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    EXPECT_EQ(GetFileType(h), FILE_TYPE_DISK);
    char buffer[8];
    EXPECT_EQ(_read(fd, buffer, sizeof buffer), 5);
    // Origin 0 is the start of the file, so the next read begins at the 'e' and asks for two of
    // the four bytes left.
    EXPECT_EQ(_lseeki64(fd, 1, 0), 1);
    EXPECT_EQ(_read(fd, buffer, 2), 2);
    EXPECT_EQ(_close(fd), 0);
    EXPECT_EQ(_get_osfhandle(fd), -1);
    EXPECT_EQ(errno, EBADF);

    // A directory is EACCES to the runtime; so is writing a read-only file.
    EXPECT_EQ(_wsopen_s(&fd, windows_name(dir.path()).c_str(), _O_RDONLY, _SH_DENYNO, 0), EACCES);
    // A failed open also resets the descriptor, so the old number cannot be used by mistake.
    EXPECT_EQ(fd, -1);
    make_read_only(f);
    // Mode 2 asks for writing and mode 4 for reading.
    EXPECT_EQ(_access(f.c_str(), 2), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(_access(f.c_str(), 4), 0);
    // Without _S_IWRITE the new file gets the read-only attribute, yet this descriptor is opened
    // for writing: the attribute binds later opens, not the one that creates the file.
    EXPECT_EQ(_wsopen_s(&fd, windows_name(dir / "n").c_str(), _O_WRONLY | _O_CREAT | _O_EXCL, _SH_DENYNO, _S_IREAD), 0);
    _close(fd);
    EXPECT_TRUE(GetFileAttributesW(windows_name(dir / "n").c_str()) & FILE_ATTRIBUTE_READONLY);

    // Renaming never replaces; removing a missing file is ENOENT.
    dir.write("a", "a");
    // The target "n" was created above, and the move must fail even though a POSIX rename would
    // replace it.
    EXPECT_EQ(_wrename(windows_name(dir / "a").c_str(), windows_name(dir / "n").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(_wremove(windows_name(dir / "missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(crt, standard_descriptors_and_devices)
{
    // Descriptor 2 and the standard error handle have to be the same object, so that output
    // through either ends up in one place.
    EXPECT_EQ(reinterpret_cast<HANDLE>(_get_osfhandle(2)), GetStdHandle(STD_ERROR_HANDLE));
    HANDLE null = CreateFileW(u"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(null, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(null), FILE_TYPE_CHAR);
    CloseHandle(null);

    testing_support::scratch_dir dir;
    fs::path console = dir.write("console", "y\n");
    // A regular file plays the console here, so what is read and written can be checked byte for
    // byte.
    winemu_test_set_console_path(console.c_str());
    HANDLE in = CreateFileW(u"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    char buffer[4];
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(in, buffer, sizeof buffer, &n, nullptr));
    // Four bytes were asked for and two exist, so the read returns the short line instead of
    // waiting for more.
    EXPECT_EQ(std::string(buffer, n), "y\n");
    CloseHandle(in);
    HANDLE out = CreateFileW(u"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteFile(out, "ok", 2, &n, nullptr));
    CloseHandle(out);
    // Cleared before the scratch directory goes away, so that later opens do not use its path.
    winemu_test_set_console_path(nullptr);
    // The output follows the input, so opening "CONOUT$" neither emptied the file nor wrote over
    // its start.
    EXPECT_EQ(testing_support::read_file(console), "y\nok");
}

}  // namespace
