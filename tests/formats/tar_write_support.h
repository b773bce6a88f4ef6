// Building tar archives in memory through the library, for the tar writer
// tests and their interop checks.
#ifndef TESTS_FORMATS_TAR_WRITE_SUPPORT_H
#define TESTS_FORMATS_TAR_WRITE_SUPPORT_H

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tessarolin/archive.h"

namespace tar_write_testing {

// Output collected in memory. With `keep` set, only the first `keep` bytes
// are kept and the next write fails, which ends a long archive early.
struct memory_output {
    std::string bytes;
    size_t keep = SIZE_MAX;
};

inline ar_ssize_t collect(archive_handle *, void *data, const void *buffer, size_t length)
{
    auto *out = static_cast<memory_output *>(data);
    if (out->bytes.size() >= out->keep)
        return -1;
    out->bytes.append(static_cast<const char *>(buffer), length);
    return static_cast<ar_ssize_t>(length);
}

// A write handle with one format selected, writing unblocked into memory.
class tar_writer {
public:
    explicit tar_writer(int (*select)(archive_handle *), const char *options = nullptr, size_t keep = SIZE_MAX,
                        const char *passphrase = nullptr)
        : a_(archive_write_new())
    {
        out_.keep = keep;
        select(a_);
        if (options != nullptr) {
            options_status_ = archive_write_set_options(a_, options);
            options_error_ = error();  // opening clears the error record
        }
        if (passphrase != nullptr)
            archive_write_set_passphrase(a_, passphrase);
        archive_write_set_bytes_per_block(a_, 0);
        archive_write_open(a_, &out_, nullptr, collect, nullptr, nullptr);
    }
    ~tar_writer() { archive_write_free(a_); }
    tar_writer(const tar_writer &) = delete;
    tar_writer &operator=(const tar_writer &) = delete;

    archive_handle *handle() const { return a_; }
    int options_status() const { return options_status_; }
    const std::string &options_error() const { return options_error_; }
    const std::string &bytes() const { return out_.bytes; }

    // Header, data and finish; the worst status of the three.
    int add(archive_entry *entry, std::string_view data = {})
    {
        int status = archive_write_header(a_, entry);
        if (status < AR_WARN)
            return status;
        if (!data.empty()) {
            const ar_ssize_t n = archive_write_data(a_, data.data(), data.size());
            if (n < 0)
                return static_cast<int>(n);
        }
        const int r = archive_write_finish_entry(a_);
        return r < status ? r : status;
    }

    const std::string &close()
    {
        archive_write_close(a_);
        return out_.bytes;
    }

    std::string error() const
    {
        const char *e = archive_error_string(a_);
        return e != nullptr ? e : "";
    }

private:
    archive_handle *a_;
    memory_output out_;
    int options_status_ = AR_OK;
    std::string options_error_;
};

// Narrow names are UTF-8 while it lives (the program sets the locale from
// the environment; the tests choose one).
class utf8_locale {
public:
    utf8_locale() : saved_(std::setlocale(LC_CTYPE, nullptr)) { std::setlocale(LC_CTYPE, "C.UTF-8"); }
    ~utf8_locale() { std::setlocale(LC_CTYPE, saved_.c_str()); }

private:
    std::string saved_;
};

// A regular file entry with the usual owner fields set.
inline archive_entry *file_entry(const std::string &path, int64_t size, unsigned mode = AE_IFREG | 0644)
{
    archive_entry *e = archive_entry_new(nullptr);
    archive_entry_copy_pathname(e, path.c_str());
    archive_entry_set_mode(e, mode);
    archive_entry_set_size(e, size);
    archive_entry_set_uid(e, 1000);
    archive_entry_set_gid(e, 100);
    archive_entry_copy_uname(e, "user");
    archive_entry_copy_gname(e, "users");
    archive_entry_set_mtime(e, 1700000000, 0);
    return e;
}

// The 512-byte block at `index`, and one of its fields.
inline std::string block_at(const std::string &archive, size_t index)
{
    return archive.size() >= (index + 1) * 512 ? archive.substr(index * 512, 512) : std::string();
}
inline std::string field(const std::string &block, size_t offset, size_t width)
{
    return block.substr(offset, width);
}
// A NUL-padded text field without its padding.
inline std::string text_field(const std::string &block, size_t offset, size_t width)
{
    std::string f = block.substr(offset, width);
    return f.substr(0, f.find('\0'));
}

}  // namespace tar_write_testing

#endif
