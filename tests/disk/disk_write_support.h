// Shared by the disk writer tests: entries built in one call, and a writer
// that extracts them into a destination directory (the current directory).
#ifndef TESTS_DISK_DISK_WRITE_SUPPORT_H
#define TESTS_DISK_DISK_WRITE_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/harness.h"
#include "tessarolin/archive.h"
#include "tessarolin/disk.h"

namespace disk_write_test {

namespace fs = std::filesystem;

struct entry_deleter {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

inline entry_ptr file_entry(const std::string &name, const std::string &data, unsigned mode = 0644)
{
    entry_ptr e(archive_entry_new(nullptr));
    archive_entry_copy_pathname(e.get(), name.c_str());
    archive_entry_set_mode(e.get(), AE_IFREG | mode);
    archive_entry_set_size(e.get(), static_cast<int64_t>(data.size()));
    return e;
}

inline entry_ptr dir_entry(const std::string &name, unsigned mode = 0755)
{
    entry_ptr e(archive_entry_new(nullptr));
    archive_entry_copy_pathname(e.get(), name.c_str());
    archive_entry_set_mode(e.get(), AE_IFDIR | mode);
    return e;
}

inline entry_ptr symlink_entry(const std::string &name, const std::string &target, int type = AE_SYMLINK_TYPE_UNDEFINED)
{
    entry_ptr e(archive_entry_new(nullptr));
    archive_entry_copy_pathname(e.get(), name.c_str());
    archive_entry_set_mode(e.get(), AE_IFLNK | 0777);
    archive_entry_copy_symlink(e.get(), target.c_str());
    archive_entry_set_symlink_type(e.get(), type);
    return e;
}

inline entry_ptr hardlink_entry(const std::string &name, const std::string &target, const std::string &data = "")
{
    entry_ptr e(archive_entry_new(nullptr));
    archive_entry_copy_pathname(e.get(), name.c_str());
    archive_entry_set_mode(e.get(), AE_IFREG | 0644);
    archive_entry_copy_hardlink(e.get(), target.c_str());
    archive_entry_set_size(e.get(), static_cast<int64_t>(data.size()));
    return e;
}

struct writer_deleter {
    void operator()(archive_handle *a) const { archive_write_free(a); }
};
using writer_ptr = std::unique_ptr<archive_handle, writer_deleter>;

inline writer_ptr make_writer(int flags)
{
    writer_ptr w(archive_write_disk_create());
    archive_write_disk_set_flags(w.get(), flags);
    return w;
}

// The statuses of one entry: header, then data (as the front end's data
// loop does: only as much as the entry's size says) and finish.
struct extract_result {
    int header = AR_FATAL;
    int finish = AR_FATAL;
    std::string message;  // of the first step that did not return AR_OK
};

inline extract_result extract(archive_handle *w, archive_entry *e, const std::string &data = "")
{
    extract_result r;
    r.header = archive_write_header(w, e);
    if (r.header != AR_OK && archive_error_string(w))
        r.message = archive_error_string(w);
    if (r.header < AR_WARN) {
        r.finish = r.header;
        return r;
    }
    int64_t size = archive_entry_size(e);
    if (size > 0) {
        ar_ssize_t n = archive_write_data(w, data.data(), std::min<size_t>(data.size(), static_cast<size_t>(size)));
        if (n < 0 && r.message.empty() && archive_error_string(w))
            r.message = archive_error_string(w);
    }
    r.finish = archive_write_finish_entry(w);
    if (r.finish != AR_OK && r.message.empty() && archive_error_string(w))
        r.message = archive_error_string(w);
    return r;
}

// A scratch directory with a destination below it that is the current
// directory while the test runs.
class in_destination : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous = fs::current_path();
        dest = scratch.path() / "dest";
        fs::create_directories(dest);
        fs::current_path(dest);
    }
    void TearDown() override
    {
        fs::current_path(previous);
        // Read-only files must not stop the scratch directory's removal.
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(scratch.path(), ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored))
            if (!it->is_symlink())
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }

    testing_support::scratch_dir scratch;
    fs::path dest;
    fs::path previous;
};

inline bool is_read_only(const fs::path &p)
{
    return (fs::status(p).permissions() & fs::perms::owner_write) == fs::perms::none;
}

inline int64_t mtime_of(const fs::path &p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
}

}  // namespace disk_write_test

#endif
