/*
 * Plays RAR archives held in memory through the library and records what the reader reports.
 * read_volumes wraps each byte string in a volume, open_volumes registers their addresses with a
 * read handle, and the callbacks serve blocks from them, sharing each volume's pos. Headers, and
 * data on request, become entries until the archive ends, a fatal status comes or a guard count
 * runs out. The volumes must stay in place until the handle is freed.
 */
#include "formats/rar_test_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <ctime>

#include "tessarolin/archive.h"

namespace rar_test {

std::string text(const char *s) { return s != nullptr ? s : ""; }

namespace {

// Lends a pointer into the volume's bytes without copying. At the end n is 0, which tells the
// library that the volume is used up: 25 bytes in blocks of 10 come as 10, 10, 5 and 0.
ar_ssize_t read_volume(archive_handle *, void *data, const void **block)
{
    auto *v = static_cast<volume *>(data);
    const size_t n = std::min(v->block, v->bytes.size() - v->pos);
    *block = v->bytes.data() + v->pos;
    v->pos += n;
    return static_cast<ar_ssize_t>(n);
}

int64_t seek_volume(archive_handle *, void *data, int64_t offset, int whence)
{
    auto *v = static_cast<volume *>(data);
    const int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(v->pos) : static_cast<int64_t>(v->bytes.size());
    const int64_t target = base + offset;
    // The position just past the last byte is allowed, and a refused seek leaves pos alone. With
    // 100 bytes, offset -20 from the end gives 80, while +1 from the end fails.
    if (target < 0 || target > static_cast<int64_t>(v->bytes.size()))
        return AR_FATAL;
    v->pos = static_cast<size_t>(target);
    return target;
}

int open_volume(archive_handle *, void *data)
{
    static_cast<volume *>(data)->pos = 0;
    return AR_OK;
}

// Reads the data of the current entry, each block at its offset.
void read_entry_data(archive_handle *h, rar_entry *e)
{
    // The guard keeps a reader that never reports an end from hanging the test.
    for (int guard = 0; guard < 100000; ++guard) {
        const void *block = nullptr;
        size_t size = 0;
        int64_t offset = 0;
        e->data_status = archive_read_data_block(h, &block, &size, &offset);
        if (e->data_status != AR_OK) {
            if (e->data_status != AR_EOF)
                e->data_error = text(archive_error_string(h));
            return;
        }
        // Grows the data only when the block ends past it, and a gap becomes zero bytes: 5 bytes
        // at offset 10 after 4 bytes of data give 15, with bytes 4 to 9 zero.
        if (e->data.size() < static_cast<size_t>(offset) + size)
            e->data.resize(static_cast<size_t>(offset) + size);
        e->data.replace(static_cast<size_t>(offset), size, static_cast<const char *>(block), size);
    }
}

// Times in the archives are local: they are read as UTC here.
class utc_and_utf8 {
public:
    // The name is copied because a later setlocale call may overwrite the returned string.
    utc_and_utf8() : locale_(std::setlocale(LC_CTYPE, nullptr))
    {
        setenv("TZ", "UTC", 1);
        tzset();
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
    ~utc_and_utf8() { std::setlocale(LC_CTYPE, locale_.c_str()); }

private:
    std::string locale_;
};

}  // namespace

archive_handle *open_volumes(std::vector<volume> &volumes, int *status, const char *options)
{
    archive_handle *h = archive_read_new();
    archive_read_support_format_rar(h);
    if (options != nullptr) {
        EXPECT_EQ(archive_read_set_options(h, options), AR_OK) << archive_error_string(h);
    }
    archive_read_set_open_callback(h, open_volume);
    archive_read_set_read_callback(h, read_volume);
    archive_read_set_seek_callback(h, seek_volume);
    // The handle gets pointers to the vector's elements, so the vector must not grow from here on.
    for (volume &v : volumes)
        archive_read_append_callback_data(h, &v);
    *status = archive_read_open(h);
    return h;
}

rar_listing read_volumes(std::vector<std::string> bytes, bool with_data, size_t block)
{
    utc_and_utf8 environment;
    std::vector<volume> volumes;
    for (std::string &b : bytes)
        volumes.push_back(volume{std::move(b), block});
    rar_listing out;
    archive_handle *h = open_volumes(volumes, &out.end_status);
    if (out.end_status != AR_OK) {
        out.end_error = text(archive_error_string(h));
        archive_read_free(h);
        return out;
    }
    for (int guard = 0; guard < 10000; ++guard) {
        archive_entry *entry = nullptr;
        const int status = archive_read_next_header(h, &entry);
        // Warnings and failed headers do not end the listing; they are kept in the entry's status.
        if (status == AR_EOF || status == AR_FATAL) {
            out.end_status = status;
            out.end_error = text(archive_error_string(h));
            break;
        }
        rar_entry e;
        e.status = status;
        e.error = text(archive_error_string(h));
        e.path = text(archive_entry_pathname(entry));
        e.symlink = text(archive_entry_symlink(entry));
        e.mode = archive_entry_mode(entry);
        e.size = archive_entry_size(entry);
        e.mtime = archive_entry_mtime(entry);
        e.mtime_ns = archive_entry_mtime_nsec(entry);
        e.has_ctime = archive_entry_ctime_is_set(entry) != 0;
        e.ctime = archive_entry_ctime(entry);
        e.ctime_ns = archive_entry_ctime_nsec(entry);
        e.encrypted = archive_entry_is_data_encrypted(entry) != 0;
        if (with_data && status != AR_FAILED)
            read_entry_data(h, &e);
        out.entries.push_back(e);
        // The entry is already in the list, so data read before the fatal error can still be
        // checked.
        if (e.data_status == AR_FATAL) {
            out.end_status = AR_FATAL;
            out.end_error = e.data_error;
            break;
        }
    }
    archive_read_free(h);
    return out;
}


}  // namespace rar_test
