// The disk writer: files, directories and their fix-ups, data placement,
// links, the overwrite rules, safe writes, read-only restoration and the
// archive check.
#include <fcntl.h>

#include <clocale>
#include <cstring>
#include <fstream>

#include "disk/file_layer.h"
#include "disk_write_support.h"

using namespace disk_write_test;
using testing_support::read_file;

namespace {

constexpr int front_end_flags = EXTRACT_TIME | EXTRACT_SECURE_SYMLINKS | EXTRACT_SECURE_NODOTDOT;

class disk_write : public in_destination {};

TEST_F(disk_write, files_and_directories_with_fixups_applied_deepest_first)
{
    // Creating b inside a, and f inside b, moves the modification times of both directories, so
    // times set while their headers are handled would be lost. The directories are therefore
    // checked after archive_write_close, which applies the postponed times.
    auto w = make_writer(front_end_flags);
    auto a = dir_entry("a");
    archive_entry_set_mtime(a.get(), 1000000000, 0);
    auto ab = dir_entry("a/b");
    archive_entry_set_mtime(ab.get(), 1100000000, 0);
    auto f = file_entry("a/b/f", "hello");
    archive_entry_set_mtime(f.get(), 1200000000, 500);
    // No directory entries come before this one, so the writer has to make x, x/y and x/y/z
    // itself; EXTRACT_NO_AUTODIR, absent from the flags here, would forbid that.
    auto deep = file_entry("x/y/z/g", "auto parents");
    for (auto *e : {a.get(), ab.get(), f.get(), deep.get()}) {
        auto r = extract(w.get(), e, e == f.get() ? "hello" : "auto parents");
        EXPECT_EQ(r.header, AR_OK) << r.message;
        EXPECT_EQ(r.finish, AR_OK) << r.message;
    }
    EXPECT_EQ(mtime_of("a/b/f"), 1200000000);
    EXPECT_EQ(archive_write_close(w.get()), AR_OK);
    EXPECT_EQ(read_file("a/b/f"), "hello");
    EXPECT_EQ(read_file("x/y/z/g"), "auto parents");
    // Written into after their headers, the directories still get their times.
    EXPECT_EQ(mtime_of("a"), 1000000000);
    EXPECT_EQ(mtime_of("a/b"), 1100000000);
    // Filter 0 counts the file data written: 5 bytes of "hello" and 12 of "auto parents". The
    // count can still be read after close.
    EXPECT_EQ(archive_filter_bytes(w.get(), 0), 5 + 12);
}

TEST_F(disk_write, directory_over_existing_directory_is_kept)
{
    fs::create_directory("d");
    scratch.write("dest/d/inside", "x");
    auto w = make_writer(front_end_flags);
    auto r = extract(w.get(), dir_entry("d").get());
    EXPECT_EQ(r.header, AR_OK);
    EXPECT_EQ(read_file("d/inside"), "x");
}

TEST_F(disk_write, objects_that_cannot_be_made)
{
    auto w = make_writer(EXTRACT_NO_AUTODIR);
    auto r = extract(w.get(), file_entry("missing/f", "x").get(), "x");
    EXPECT_EQ(r.header, AR_FAILED);
    // The message names the full path in its long form; the doubled backslashes stand for \\?\C:.
    // rfind with position 0 matches at the start or not at all, so this and the similar checks
    // below test a prefix and leave the rest of the text open.
    EXPECT_EQ(r.message.rfind("Can't create '\\\\?\\C:", 0), 0u) << r.message;
    EXPECT_FALSE(fs::exists("missing"));
    // file_entry builds a regular file; the mode set next turns it into a FIFO, a type the writer
    // refuses at the header.
    auto fifo = file_entry("fifo", "");
    archive_entry_set_mode(fifo.get(), AE_IFIFO | 0644);
    r = extract(w.get(), fifo.get());
    EXPECT_EQ(r.header, AR_FAILED);
    EXPECT_EQ(r.message.rfind("Can't create", 0), 0u) << r.message;
    // A file in the way of a parent is kept under the no-overwrite rule.
    scratch.write("dest/plain", "mine");
    auto keep = make_writer(EXTRACT_NO_OVERWRITE);
    r = extract(keep.get(), file_entry("plain/f", "x").get(), "x");
    EXPECT_EQ(r.header, AR_FAILED);
    EXPECT_EQ(r.message.rfind("Can't create directory '", 0), 0u) << r.message;
    EXPECT_EQ(read_file("plain"), "mine");
    // Without it the file makes way.
    auto replace = make_writer(0);
    // The parent of plain/f is the file kept by the previous step. With no flags set it is removed
    // and a directory takes its name, so plain/f can be created.
    EXPECT_EQ(extract(replace.get(), file_entry("plain/f", "x").get(), "x").finish, AR_OK);
    EXPECT_EQ(read_file("plain/f"), "x");
}

TEST_F(disk_write, data_is_clipped_extended_and_checked)
{
    auto w = make_writer(0);
    // Data stopping short is extended to the declared size.
    auto shorter = file_entry("short", std::string(100, 'a'));
    ASSERT_EQ(archive_write_header(w.get(), shorter.get()), AR_OK);
    EXPECT_EQ(archive_write_data(w.get(), "abc", 3), 3);
    EXPECT_EQ(archive_write_finish_entry(w.get()), AR_OK);
    EXPECT_EQ(fs::file_size("short"), 100u);

    // Beyond the declared size: clipped; the block form says so.
    auto clipped = file_entry("clipped", "1234");
    ASSERT_EQ(archive_write_header(w.get(), clipped.get()), AR_OK);
    EXPECT_EQ(archive_write_data(w.get(), "123456", 6), 4);
    // Two bytes at offset 3 end at 5, past the size of 4. One byte fits and replaces the '4',
    // giving "1239"; AR_WARN reports the cut, where archive_write_data above just returned the
    // smaller count.
    EXPECT_EQ(archive_write_data_block(w.get(), "99", 2, 3), AR_WARN);
    EXPECT_STREQ(archive_error_string(w.get()), "Write request too large");
    // Offsets outside the file, -1 and 5 for a size of 4, are refused whole. AR_FAILED here does
    // not end the entry: the finish below still succeeds and the contents stay as they were.
    EXPECT_EQ(archive_write_data_block(w.get(), "9", 1, -1), AR_FAILED);
    EXPECT_EQ(archive_write_data_block(w.get(), "9", 1, 5), AR_FAILED);
    EXPECT_EQ(archive_write_finish_entry(w.get()), AR_OK);
    EXPECT_EQ(read_file("clipped"), "1239");

    // A directory takes no data.
    ASSERT_EQ(archive_write_header(w.get(), dir_entry("dir").get()), AR_OK);
    EXPECT_EQ(archive_write_data(w.get(), "x", 1), AR_WARN);
    EXPECT_STREQ(archive_error_string(w.get()), "Attempt to write to an empty file");

    // A name that the code page (UTF-8) cannot decode is not called empty.
    const std::string saved_locale = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // In UTF-8, 0xE9 opens a three-byte sequence, but the name ends right after it, so the
    // conversion fails.
    EXPECT_EQ(archive_write_header(w.get(), file_entry("caf\xE9", "x").get()), AR_FAILED);
    std::setlocale(LC_CTYPE, saved_locale.c_str());
    EXPECT_STREQ(archive_error_string(w.get()), "Pathname cannot be converted from the current code page");
    // After a failed header nothing is open and data is refused.
    EXPECT_EQ(archive_write_header(w.get(), file_entry("", "x").get()), AR_FAILED);
    EXPECT_STREQ(archive_error_string(w.get()), "Invalid empty pathname");
    EXPECT_EQ(archive_write_data(w.get(), "x", 1), AR_FATAL);
}

TEST_F(disk_write, sparse_data_leaves_holes)
{
    auto w = make_writer(EXTRACT_SPARSE);
    const size_t mib = 1 << 20;
    std::string data(mib, '\0');
    data += 'x';
    // The declared size is 2 MiB + 1: one MiB of zeros, the 'x' at offset 1048576, and another MiB
    // of zeros. That last part is not passed to the writer, so finish has to extend the file over
    // it.
    auto e = file_entry("sparse", data + std::string(mib, '\0'));
    // The map declares one data region of a single byte. The block written next still contains the
    // leading zeros, which the writer must leave out rather than store.
    archive_entry_sparse_add_entry(e.get(), static_cast<int64_t>(mib), 1);
    ASSERT_EQ(archive_write_header(w.get(), e.get()), AR_OK);
    EXPECT_EQ(archive_write_data_block(w.get(), data.data(), data.size(), 0), AR_OK);
    EXPECT_EQ(archive_write_finish_entry(w.get()), AR_OK);
    EXPECT_EQ(fs::file_size("sparse"), 2 * mib + 1);
    struct stat st;
    ASSERT_EQ(::stat("sparse", &st), 0);
    // st_blocks counts units of 512 bytes. The bound of 256 KiB leaves room for the file system's
    // block size and is still far below the 2 MiB length, so a file with its zeros stored would
    // fail.
    EXPECT_LT(st.st_blocks * 512, 256 * 1024);  // only the block with the byte is allocated
    std::string content = read_file("sparse");
    EXPECT_EQ(content[mib], 'x');
    EXPECT_EQ(content.find_first_not_of('\0'), mib);
}

TEST_F(disk_write, times_outside_filetime_are_clamped_not_ignored)
{
    auto w = make_writer(EXTRACT_TIME);
    // FILETIME is a 64-bit count of 100-nanosecond steps from 1601, so values this large in
    // seconds fall outside it in both directions.
    for (int64_t seconds : {INT64_MIN / 2, INT64_MAX / 2}) {
        auto e = file_entry("t", "");
        archive_entry_set_mtime(e.get(), seconds, 0);
        auto r = extract(w.get(), e.get());
        EXPECT_EQ(r.finish, AR_OK) << r.message;
        // Not "left unchanged": the time is far from now.
        EXPECT_GT(std::llabs(mtime_of("t") - static_cast<int64_t>(std::time(nullptr))), 100LL * 365 * 86400);
        fs::remove("t");
    }
}

TEST_F(disk_write, read_only_is_restored_and_guards_preexisting_files)
{
    extract_result r;
    for (int flags : {EXTRACT_SAFE_WRITES, 0}) {
        // Removes the read-only file left by the first round. Otherwise the new writer of the
        // second round would treat it as pre-existing and refuse to replace it.
        fs::remove("ro");
        auto w = make_writer(flags);
        r = extract(w.get(), file_entry("ro", "first", 0444).get(), "first");
        EXPECT_EQ(r.finish, AR_OK) << r.message;
        EXPECT_TRUE(is_read_only("ro"));
        // A later duplicate member replaces the read-only file this run made.
        r = extract(w.get(), file_entry("ro", "second", 0444).get(), "second");
        EXPECT_EQ(r.finish, AR_OK) << r.message;
        EXPECT_EQ(read_file("ro"), "second");
        EXPECT_TRUE(is_read_only("ro"));
    }

    // A read-only file that was there before is refused...
    auto other = make_writer(0);
    // Which files belong to a run is known per writer. To this new one, the file made by the
    // earlier writer counts as pre-existing, although the process is the same.
    r = extract(other.get(), file_entry("ro", "third").get(), "third");
    EXPECT_EQ(r.header, AR_FAILED);
    EXPECT_EQ(r.message.rfind("Can't unlink already-existing object", 0), 0u) << r.message;
    EXPECT_EQ(read_file("ro"), "second");
    // ... unless the caller asks for its read-only attribute to be cleared.
    auto clearing = make_writer(EXTRACT_CLEAR_NOCHANGE_FFLAGS);
    r = extract(clearing.get(), file_entry("ro", "third").get(), "third");
    EXPECT_EQ(r.finish, AR_OK) << r.message;
    EXPECT_EQ(read_file("ro"), "third");
    EXPECT_FALSE(is_read_only("ro"));

    // The attribute can also come from the entry's file flags.
    auto attributes = make_writer(EXTRACT_FFLAGS);
    auto flagged = file_entry("flagged", "x");
    archive_entry_set_fflags(flagged.get(), FILE_ATTRIBUTE_READONLY, 0);
    EXPECT_EQ(extract(attributes.get(), flagged.get(), "x").finish, AR_OK);
    EXPECT_TRUE(is_read_only("flagged"));
}

TEST_F(disk_write, safe_writes_replace_atomically_and_keep_the_old_file_on_failure)
{
    scratch.write("dest/f", "old");
    auto w = make_writer(EXTRACT_SAFE_WRITES);
    auto e = file_entry("f", "new data", 0444);
    ASSERT_EQ(archive_write_header(w.get(), e.get()), AR_OK);
    EXPECT_EQ(archive_write_data(w.get(), "new data", 8), 8);
    // Until finish the old file is in place, the new one beside it.
    EXPECT_EQ(read_file("f"), "old");
    int temporaries = 0;
    for (auto &item : fs::directory_iterator("."))
        if (item.path().filename().string().rfind("f.", 0) == 0 && item.path().filename().string().size() == 8)
            ++temporaries;
    EXPECT_EQ(temporaries, 1);
    EXPECT_EQ(archive_write_finish_entry(w.get()), AR_OK);
    EXPECT_EQ(read_file("f"), "new data");
    EXPECT_TRUE(is_read_only("f"));  // the mode went to the new file
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);

    // The pre-existing read-only file cannot be replaced: it stays, and so
    // does nothing else.
    auto later = make_writer(EXTRACT_SAFE_WRITES);
    // The writer is new, so f is pre-existing to it. The refusal comes at finish, when the
    // complete temporary file is to take the name; the count below shows that the temporary is
    // then deleted.
    auto r = extract(later.get(), file_entry("f", "newer").get(), "newer");
    EXPECT_EQ(r.finish, AR_FAILED);
    EXPECT_EQ(r.message.rfind("Failed to rename temporary file", 0), 0u) << r.message;
    EXPECT_EQ(read_file("f"), "new data");
    EXPECT_TRUE(is_read_only("f"));
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

TEST_F(disk_write, safe_write_that_cannot_restore_the_size_keeps_the_old_file)
{
    scratch.write("dest/f", "old");
    auto w = make_writer(EXTRACT_SAFE_WRITES);
    // A size no file system takes.
    auto e = file_entry("f", "");
    // Overrides the size 0 that file_entry derived from the empty data. The header and the three
    // bytes succeed; the failure comes when finish tries to extend the file from 3 bytes to
    // INT64_MAX.
    archive_entry_set_size(e.get(), INT64_MAX);
    ASSERT_EQ(archive_write_header(w.get(), e.get()), AR_OK);
    EXPECT_EQ(archive_write_data(w.get(), "abc", 3), 3);
    EXPECT_EQ(archive_write_finish_entry(w.get()), AR_FAILED);
    EXPECT_STREQ(archive_error_string(w.get()), "File size could not be restored");
    // The entry is over: a second finish renames nothing into place.
    EXPECT_EQ(archive_write_finish_entry(w.get()), AR_OK);
    EXPECT_EQ(read_file("f"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

TEST_F(disk_write, hard_links_with_and_without_data)
{
    auto w = make_writer(front_end_flags);
    EXPECT_EQ(extract(w.get(), file_entry("f", "content").get(), "content").finish, AR_OK);
    auto r = extract(w.get(), hardlink_entry("g", "f").get());
    EXPECT_EQ(r.finish, AR_OK) << r.message;
    EXPECT_TRUE(fs::equivalent("f", "g"));
    // h is linked to f and the data goes into the file they share, so reading f shows "replaced".
    // The contents of f change although the entry names h.
    r = extract(w.get(), hardlink_entry("h", "f", "replaced").get(), "replaced");
    EXPECT_EQ(r.finish, AR_OK) << r.message;
    EXPECT_EQ(read_file("f"), "replaced");
    r = extract(w.get(), hardlink_entry("i", "missing").get());
    EXPECT_EQ(r.header, AR_FAILED);
    EXPECT_EQ(r.message, "Hard-link target 'missing' does not exist");

    // Data never goes through a link to a symbolic link, checked or not.
    fs::create_symlink("f", "sym");
    // The refusal must not depend on EXTRACT_SECURE_SYMLINKS, hence the round with flags 0. No j
    // may remain either, and symlink_status would notice even a dangling link of that name.
    for (int flags : {front_end_flags, 0}) {
        auto writer = make_writer(flags);
        r = extract(writer.get(), hardlink_entry("j", "sym", "through").get(), "through");
        EXPECT_EQ(r.header, AR_FAILED);
        EXPECT_EQ(r.message.rfind("Cannot write hardlink to symlink", 0), 0u) << r.message;
        EXPECT_FALSE(fs::exists(fs::symlink_status("j")));
        EXPECT_EQ(read_file("f"), "replaced");
    }
}

TEST_F(disk_write, symbolic_links_of_file_and_directory_type)
{
    fs::create_directory("real");
    auto w = make_writer(front_end_flags);
    EXPECT_EQ(extract(w.get(), symlink_entry("to_file", "real/f", AE_SYMLINK_TYPE_FILE).get()).finish, AR_OK);
    EXPECT_EQ(extract(w.get(), symlink_entry("to_dir", "real", AE_SYMLINK_TYPE_DIRECTORY).get()).finish, AR_OK);
    EXPECT_EQ(fs::read_symlink("to_file"), "real/f");
    EXPECT_EQ(fs::read_symlink("to_dir"), "real");
    // A file entry over a link replaces the link, never writes through it,
    // also without the symlink check.
    scratch.write("dest/real/f", "kept");
    for (int flags : {front_end_flags, 0, EXTRACT_SAFE_WRITES}) {
        fs::remove("to_file");
        fs::create_symlink("real/f", "to_file");
        auto writer = make_writer(flags);
        auto r = extract(writer.get(), file_entry("to_file", "mine").get(), "mine");
        EXPECT_EQ(r.finish, AR_OK) << r.message;
        EXPECT_FALSE(fs::is_symlink("to_file"));
        EXPECT_EQ(read_file("to_file"), "mine");
        EXPECT_EQ(read_file("real/f"), "kept");
    }
    // With the symlink check, the header records the link's removal.
    fs::remove("to_file");
    fs::create_symlink("real/f", "to_file");
    // The header returns AR_OK and still leaves a message. extract records messages just for steps
    // that did not return AR_OK, so the text is read from the writer here.
    auto checked = make_writer(front_end_flags);
    EXPECT_EQ(archive_write_header(checked.get(), file_entry("to_file", "").get()), AR_OK);
    EXPECT_EQ(std::string(archive_error_string(checked.get())).rfind("Removing symlink ", 0), 0u);
    EXPECT_FALSE(fs::is_symlink("to_file"));
    EXPECT_EQ(read_file("real/f"), "kept");
}

// -k against every entry type: the user's object stays, the entry is a
// silent success whose size drops to 0 so that no data is sent.
TEST_F(disk_write, no_overwrite_keeps_every_kind_of_existing_object)
{
    scratch.write("dest/target", "target");
    struct row {
        const char *what;
        entry_ptr entry;
    };
    // Five entry types against three kinds of existing object. The last row could also damage
    // something else: over an existing link its data might go through into `target`, whose
    // contents are checked in every round.
    row rows[] = {
        {"file", file_entry("existing", "archive data")},
        {"directory", dir_entry("existing")},
        {"symlink", symlink_entry("existing", "target")},
        {"hard link", hardlink_entry("existing", "target")},
        {"hard link with data", hardlink_entry("existing", "target", "archive data")},
    };
    for (auto &row : rows) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(std::string(row.what) + " over existing kind " + std::to_string(kind));
            fs::remove_all("existing");
            if (kind == 0)
                scratch.write("dest/existing", "mine");
            else if (kind == 1)
                fs::create_directory("existing");
            else
                fs::create_symlink("target", "existing");
            auto w = make_writer(front_end_flags | EXTRACT_NO_OVERWRITE);
            // The writer sets the size of a skipped entry to 0 in the entry it is given. Each
            // round works on a clone, as the row's own entry has to keep its size for the next
            // kind.
            entry_ptr given(archive_entry_clone(row.entry.get()));
            auto r = extract(w.get(), given.get(), "archive data");
            EXPECT_EQ(r.header, AR_OK) << r.message;
            EXPECT_EQ(r.finish, AR_OK) << r.message;
            EXPECT_EQ(archive_entry_size(given.get()), 0);
            if (kind == 0)
                EXPECT_EQ(read_file("existing"), "mine");
            else if (kind == 1)
                EXPECT_TRUE(fs::is_directory(fs::symlink_status("existing")));
            else
                EXPECT_EQ(fs::read_symlink("existing"), "target");
            EXPECT_EQ(read_file("target"), "target");
        }
    }
}

TEST_F(disk_write, no_overwrite_hard_link_data_goes_only_into_files_of_this_run)
{
    // The newc case: the data comes with the last link of a file made empty
    // earlier in the run.
    auto w = make_writer(front_end_flags | EXTRACT_NO_OVERWRITE);
    // The declared size is 0, so the file exists and is empty when the link arrives with its six
    // bytes. The no-overwrite rule does not block them, because the same writer created the file.
    EXPECT_EQ(extract(w.get(), file_entry("first", "").get()).finish, AR_OK);
    auto r = extract(w.get(), hardlink_entry("last", "first", "shared").get(), "shared");
    EXPECT_EQ(r.finish, AR_OK) << r.message;
    EXPECT_EQ(read_file("first"), "shared");
    // A target that was there before keeps its data.
    scratch.write("dest/users", "user's data");
    entry_ptr link = hardlink_entry("second", "users", "archive data");
    r = extract(w.get(), link.get(), "archive data");
    EXPECT_EQ(r.finish, AR_OK) << r.message;
    EXPECT_EQ(archive_entry_size(link.get()), 0);
    EXPECT_EQ(read_file("users"), "user's data");
}

TEST_F(disk_write, keep_newer_and_unlink_first_run_their_checks_before_removing)
{
    scratch.write("dest/f", "disk copy");
    struct stat st;
    ASSERT_EQ(::stat("f", &st), 0);
    // Equal times count as not newer, so the disk copy wins. The two extra flags replace a file by
    // removing it first or by renaming over it, and the time check has to come before either.
    for (int extra : {0, EXTRACT_UNLINK, EXTRACT_SAFE_WRITES}) {
        auto w = make_writer(EXTRACT_NO_OVERWRITE_NEWER | extra);
        // The same time to the nanosecond keeps the disk copy.
        auto same = file_entry("f", "archive");
        archive_entry_set_mtime(same.get(), st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
        auto r = extract(w.get(), same.get(), "archive");
        EXPECT_EQ(r.finish, AR_OK);
        EXPECT_EQ(archive_entry_size(same.get()), 0);
        EXPECT_EQ(read_file("f"), "disk copy");
    }
    auto w = make_writer(EXTRACT_NO_OVERWRITE_NEWER | EXTRACT_UNLINK);
    auto newer = file_entry("f", "archive");
    archive_entry_set_mtime(newer.get(), st.st_mtim.tv_sec + 10, 0);
    EXPECT_EQ(extract(w.get(), newer.get(), "archive").finish, AR_OK);
    EXPECT_EQ(read_file("f"), "archive");
}

TEST_F(disk_write, unlink_first_replaces_files_and_links_on_the_path)
{
    fs::create_directory("real");
    fs::create_symlink("real", "link");
    scratch.write("dest/f", "old");
    auto w = make_writer(front_end_flags | EXTRACT_UNLINK);
    EXPECT_EQ(extract(w.get(), file_entry("f", "new").get(), "new").finish, AR_OK);
    EXPECT_EQ(read_file("f"), "new");
    // Under EXTRACT_UNLINK a link in the middle of the path is replaced by a real directory rather
    // than refused. The file lands in the new directory, and the empty `real` shows that nothing
    // went through the old link.
    auto r = extract(w.get(), file_entry("link/file", "x").get(), "x");
    EXPECT_EQ(r.finish, AR_OK) << r.message;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status("link")));
    EXPECT_TRUE(fs::is_empty("real"));
}

TEST_F(disk_write, the_archive_itself_is_never_overwritten)
{
    scratch.write("dest/archive.tar", "ARCHIVE");
    file_identity identity;
    int fd = ::open("archive.tar", O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    // The identity the file layer reports for it.
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE h = CreateFileW(u"archive.tar", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    CloseHandle(h);
    identity = file_identity_of(info);

    // Four ways to harm the archive: overwrite it, replace it with a directory because another
    // name needs it as parent, write data into it through a hard link, or replace it with a
    // symbolic link. All are to fail at the header, with the contents intact.
    entry_ptr entries[] = {file_entry("archive.tar", "x"), file_entry("archive.tar/inside", "x"),
                           hardlink_entry("link", "archive.tar", "x"), symlink_entry("archive.tar", "elsewhere")};
    for (int extra : {0, EXTRACT_UNLINK, EXTRACT_SAFE_WRITES}) {
        for (auto &e : entries) {
            SCOPED_TRACE(archive_entry_pathname(e.get()));
            auto w = make_writer(front_end_flags | extra);
            archive_write_disk_set_skip_file(w.get(), static_cast<int64_t>(identity.device),
                                             static_cast<int64_t>(identity.index));
            auto r = extract(w.get(), e.get(), "x");
            EXPECT_EQ(r.header, AR_FAILED);
            EXPECT_EQ(r.message, "Refusing to overwrite archive");
            EXPECT_EQ(read_file("archive.tar"), "ARCHIVE");
        }
    }
}

TEST_F(disk_write, directory_fixups_skip_a_name_that_no_longer_holds_the_directory)
{
    fs::create_directory(scratch.path() / "outside");
    int64_t before = mtime_of(scratch.path() / "outside");
    auto w = make_writer(EXTRACT_TIME);
    auto d = dir_entry("d");
    // One day after the start of 1970, far from the current time of `outside`, so a fix-up that
    // followed the link would show in the final comparison.
    archive_entry_set_mtime(d.get(), 86400, 0);
    EXPECT_EQ(extract(w.get(), d.get()).finish, AR_OK);
    // Something swaps the directory for a link before close.
    fs::remove("d");
    fs::create_directory_symlink(scratch.path() / "outside", "d");
    EXPECT_EQ(archive_write_close(w.get()), AR_OK);
    EXPECT_EQ(mtime_of(scratch.path() / "outside"), before);
}

TEST_F(disk_write, one_extended_attribute_warning_per_process)
{
    auto w = make_writer(EXTRACT_XATTR);
    // Both entries carry an attribute, yet one warning is expected in total. If the notice is kept
    // per process, as the test name says, the count also depends on no other test in the same
    // process having triggered it earlier.
    int warnings = 0;
    for (const char *name : {"x1", "x2"}) {
        auto e = file_entry(name, "");
        archive_entry_xattr_add_entry(e.get(), "user.a", "v", 1);
        auto r = extract(w.get(), e.get());
        if (r.finish == AR_WARN) {
            ++warnings;
            EXPECT_EQ(r.message, "Cannot restore extended attributes on this system");
        }
    }
    EXPECT_EQ(warnings, 1);
}

TEST_F(disk_write, standard_lookup_keeps_the_first_id_of_a_name)
{
    auto w = make_writer(0);
    EXPECT_EQ(archive_write_disk_uid(w.get(), "alice", 7), 7);
    ASSERT_EQ(archive_write_disk_use_standard_lookup(w.get()), AR_OK);
    EXPECT_EQ(archive_write_disk_uid(w.get(), "alice", 1000), 1000);
    // The name decides once it is known: alice was first seen with 1000, so 2000 is ignored.
    // Groups are tracked apart from users, hence 3000 for the same name below, and an empty name
    // passes its number through.
    EXPECT_EQ(archive_write_disk_uid(w.get(), "alice", 2000), 1000);
    EXPECT_EQ(archive_write_disk_gid(w.get(), "alice", 3000), 3000);
    EXPECT_EQ(archive_write_disk_uid(w.get(), "", 5), 5);
    // Replacing a lookup runs the old one's cleanup.
    static int cleaned = 0;
    // This lookup replies 42 whatever it is asked. Its cleanup gets the data pointer given here
    // and raises the counter; the final check wants exactly one call by the time the writer is
    // freed.
    ASSERT_EQ(archive_write_disk_set_user_lookup(
                  w.get(), &cleaned, [](void *, const char *, int64_t) -> int64_t { return 42; },
                  [](void *data) { ++*static_cast<int *>(data); }),
              AR_OK);
    EXPECT_EQ(archive_write_disk_uid(w.get(), "bob", 1), 42);
    w.reset();
    EXPECT_EQ(cleaned, 1);
}

}  // namespace
