#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "core/handle.h"
#include "disk/file_layer.h"
#include "support/harness.h"
#include "winemu/test_hooks.h"
#include "write/write_handle.h"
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

// ---- An existing archive is replaced only by a complete new one ----

std::set<std::string> names_in(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// A raw archive holding `data` opened over `name`; `before_open` runs after
// the format is set, `spoil` between the header and the data. The result of
// free (also after a failed open).
int write_raw_over(const std::string &name, const std::string &data,
                   const std::function<void(archive_handle *)> &spoil = nullptr,
                   const std::function<void(archive_handle *)> &before_open = nullptr)
{
    archive_handle *a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_raw(a), AR_OK);
    if (before_open)
        before_open(a);
    if (archive_write_open_filename(a, name.c_str()) != AR_OK)
        return archive_write_free(a);
    entry_ptr e = make_entry("data");
    EXPECT_EQ(archive_write_header(a, e.get()), AR_OK);
    if (spoil)
        spoil(a);
    archive_write_data(a, data.data(), data.size());
    return archive_write_free(a);
}

// A raw handle opened over `name` with its header written, for the caller
// to write the data and close.
archive_handle *open_raw_over(const fs::path &name)
{
    archive_handle *a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_raw(a), AR_OK);
    EXPECT_EQ(archive_write_open_filename(a, name.c_str()), AR_OK) << error_of(a);
    entry_ptr e = make_entry("data");
    EXPECT_EQ(archive_write_header(a, e.get()), AR_OK);
    return a;
}

int failing_format_close(archive_write *a)
{
    archive_set_error(a, EIO, "trailer refused");
    return AR_FATAL;
}

int pass_on(write_stage *stage, const void *buffer, size_t length)
{
    return __archive_write_to_stage(stage->next_filter, buffer, length);
}

int failing_stage_close(write_stage *) { return AR_FATAL; }

int failing_stage_open(write_stage *) { return AR_FATAL; }

int failing_stage_write(write_stage *, const void *, size_t) { return AR_FATAL; }

void add_stage(archive_handle *a, int (*write)(write_stage *, const void *, size_t), int (*close)(write_stage *),
               int (*open)(write_stage *) = nullptr)
{
    write_stage *stage = __archive_write_new_stage(as_write(a));
    ASSERT_NE(stage, nullptr);
    stage->name = "test";
    stage->open = open;
    stage->write = write;
    stage->close = close;
}

// Every way the output can fail after the open made the temporary file
// leaves the old archive byte for byte and no temporary file beside it.
TEST(WriteOpenFilename, ALateFailureLeavesTheOldArchiveAsItWas)
{
    struct failure {
        const char *name;
        std::function<void(archive_handle *)> spoil;
        std::function<void(archive_handle *)> before_open;
    };
    const failure failures[] = {
        {"format close", [](archive_handle *a) { as_write(a)->format.close = failing_format_close; }, nullptr},
        {"filter close", nullptr, [](archive_handle *a) { add_stage(a, pass_on, failing_stage_close); }},
        {"filter write", nullptr, [](archive_handle *a) { add_stage(a, failing_stage_write, nullptr); }},
        {"given up, freed unclosed", [](archive_handle *a) { archive_write_fail(a); }, nullptr},
        // The client stage opens first: the stage after it fails with the temporary file made.
        {"filter open", nullptr, [](archive_handle *a) { add_stage(a, pass_on, nullptr, failing_stage_open); }},
    };
    for (const failure &f : failures) {
        SCOPED_TRACE(f.name);
        scratch_dir dir;
        const fs::path name = dir.write("old.raw", "the old archive");
        write_raw_over(name.string(), std::string(5000, 'n'), f.spoil, f.before_open);
        EXPECT_EQ(testing_support::read_file(name), "the old archive");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"old.raw"});
    }
}

// A good close replaces the old file in one step: a new file, with the old
// one's permission bits.
TEST(WriteOpenFilename, ASuccessfulCloseReplacesTheOldArchive)
{
    scratch_dir dir;
    const fs::path name = dir.write("old.raw", std::string(20000, 'o'));
    ASSERT_EQ(::chmod(name.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(::stat(name.c_str(), &before), 0);
    EXPECT_EQ(write_raw_over(name.string(), "new"), AR_OK);
    EXPECT_EQ(testing_support::read_file(name), "new");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"old.raw"});
    struct stat after;
    ASSERT_EQ(::stat(name.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
}

// Names that are not one plain file are written through, in place: the link
// stays a link, both hard links see the new archive, and a name too long for
// a temporary file beside it is written directly.
TEST(WriteOpenFilename, LinksAndUnreplaceableNamesAreWrittenInPlace)
{
    scratch_dir dir;
    dir.write("real.raw", "old");
    fs::create_symlink("real.raw", dir / "link.raw");
    EXPECT_EQ(write_raw_over((dir / "link.raw").string(), "via link"), AR_OK);
    EXPECT_TRUE(fs::is_symlink(dir / "link.raw"));
    EXPECT_EQ(testing_support::read_file(dir / "real.raw"), "via link");

    dir.write("one.raw", "old");
    fs::create_hard_link(dir / "one.raw", dir / "two.raw");
    EXPECT_EQ(write_raw_over((dir / "one.raw").string(), "both names"), AR_OK);
    EXPECT_EQ(testing_support::read_file(dir / "two.raw"), "both names");
    EXPECT_TRUE(fs::equivalent(dir / "one.raw", dir / "two.raw"));

    const fs::path longest = dir.write(std::string(252, 'l'), "old");  // no room for ".XXXXXX"
    struct stat before;
    ASSERT_EQ(::stat(longest.c_str(), &before), 0);
    EXPECT_EQ(write_raw_over(longest.string(), "direct"), AR_OK);
    EXPECT_EQ(testing_support::read_file(longest), "direct");
    struct stat after;
    ASSERT_EQ(::stat(longest.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(names_in(dir.path()).size(), 5u);
}

// A read-only archive is refused at open, before any work; one made
// read-only during the run refuses the replacement at close.
TEST(WriteOpenFilename, AReadOnlyArchiveIsNeverReplaced)
{
    scratch_dir dir;
    const fs::path name = dir.write("old.raw", "the old archive");
    ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
    archive_handle *a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_raw(a), AR_OK);
    EXPECT_EQ(archive_write_open_filename(a, name.c_str()), AR_FATAL);
    EXPECT_EQ(error_of(a), "Failed to open '" + name.string() + "'");
    EXPECT_EQ(archive_errno(a), EACCES);
    EXPECT_EQ(archive_write_free(a), AR_OK);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"old.raw"});

    ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
    a = open_raw_over(name);
    EXPECT_EQ(archive_write_data(a, "new", 3), 3);
    ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
    EXPECT_EQ(archive_write_close(a), AR_FATAL);
    EXPECT_EQ(error_of(a), "Couldn't replace '" + name.string() + "'");
    EXPECT_EQ(archive_errno(a), EACCES);
    EXPECT_EQ(archive_write_free(a), AR_OK);
    EXPECT_EQ(testing_support::read_file(name), "the old archive");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"old.raw"});
}

// Windows can remove the old file and then fail to rename the new one: the
// new one then takes the name by a move, or, when that fails too, stays
// under its temporary name, which the error gives.
TEST(WriteOpenFilename, ANewArchiveIsKeptWhenWindowsRemovedTheOldOne)
{
    for (unsigned failed_renames : {1u, 2u}) {  // the replacement; also the move after it
        SCOPED_TRACE(failed_renames);
        scratch_dir dir;
        const fs::path name = dir.write("old.raw", "the old archive");
        archive_handle *a = open_raw_over(name);
        EXPECT_EQ(archive_write_data(a, "new", 3), 3);
        winemu_test_fail_renames(failed_renames);
        int closed = archive_write_close(a);
        winemu_test_fail_renames(0);
        std::set<std::string> names = names_in(dir.path());
        ASSERT_EQ(names.size(), 1u);
        const std::string left = *names.begin();
        if (failed_renames == 1) {
            EXPECT_EQ(closed, AR_OK);
            EXPECT_EQ(left, "old.raw");
        } else {
            EXPECT_EQ(closed, AR_FATAL);
            EXPECT_EQ(left.size(), std::string("old.raw.XXXXXX").size());
            EXPECT_EQ(error_of(a), "Couldn't replace '" + name.string() +
                                       "': the old archive is gone, the new one is '" + (dir / left).string() + "'");
            EXPECT_EQ(archive_errno(a), EACCES);
        }
        EXPECT_EQ(testing_support::read_file(dir / left), "new");
        EXPECT_EQ(archive_write_free(a), AR_OK);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{left});
    }
}

// While the new archive grows beside the old one, neither may be archived.
TEST(WriteOpenFilename, NeitherTheOldNorTheNewArchiveIsAdded)
{
    scratch_dir dir;
    const fs::path name = dir.write("old.raw", "the old archive");
    archive_handle *a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_raw(a), AR_OK);
    ASSERT_EQ(archive_write_open_filename(a, name.c_str()), AR_OK);
    for (const std::string &file : names_in(dir.path())) {
        SCOPED_TRACE(file);
        int fd = win_open((dir / file).string().c_str(), _O_RDONLY | _O_BINARY, 0);
        ASSERT_GE(fd, 0);
        file_identity id;
        ASSERT_EQ(win_fd_identity(fd, &id), 0);
        _close(fd);
        entry_ptr itself = make_entry(file.c_str());
        archive_entry_set_dev(itself.get(), static_cast<uint32_t>(id.device));
        archive_entry_set_ino(itself.get(), static_cast<int64_t>(id.index));
        EXPECT_EQ(archive_write_header(a, itself.get()), AR_FAILED);
        EXPECT_EQ(error_of(a), "Can't add archive to itself");
    }
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
    EXPECT_EQ(archive_write_free(a), AR_OK);
}

}  // namespace
