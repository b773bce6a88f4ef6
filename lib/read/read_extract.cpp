// Extraction of the current entry through a disk writer: header, data
// blocks, finish. The disk writer's failures reach the caller as warnings
// with the writer's message, so that extraction goes on with the next entry.
#include <new>

#include "disk/disk_write.h"
#include "read/read_handle.h"
#include "tessarolin/disk.h"
#include "tessarolin/entry.h"

struct read_extract {
    archive_extract_progress_callback *progress = nullptr;
    void *progress_data = nullptr;
};

namespace {

int cleanup_extract(archive_read *a)
{
    delete a->extract;
    a->extract = nullptr;
    return AR_OK;
}

read_extract *extract_state(archive_read *a)
{
    if (a->extract == nullptr) {
        a->extract = new (std::nothrow) read_extract;
        if (a->extract == nullptr) {
            archive_set_error(a, ENOMEM, "Can't extract");
            return nullptr;
        }
        a->cleanup_archive_extract = cleanup_extract;
    }
    return a->extract;
}

// The entry's data blocks into the disk writer, at their offsets.
int copy_data(archive_read *a, archive_handle *writer)
{
    read_extract *extract = extract_state(a);
    if (extract == nullptr)
        return AR_FATAL;
    for (;;) {
        const void *block = nullptr;
        size_t size = 0;
        int64_t offset = 0;
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == AR_EOF)
            return AR_OK;
        if (r != AR_OK) {
            disk_writer_data_incomplete(writer);
            return r;
        }
        if (archive_write_data_block(writer, block, size, offset) < 0) {
            archive_set_error(a, archive_errno(writer), "%s", archive_error_string(writer));
            return AR_WARN;
        }
        if (extract->progress != nullptr)
            extract->progress(extract->progress_data);
    }
}

}  // namespace

int archive_read_extract_set_progress_callback(archive_handle *handle, archive_extract_progress_callback *callback,
                                               void *user_data)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_ANY, "archive_read_extract_set_progress_callback") !=
        AR_OK)
        return AR_FATAL;
    read_extract *extract = extract_state(as_read(handle));
    if (extract == nullptr)
        return AR_FATAL;
    extract->progress = callback;
    extract->progress_data = user_data;
    return AR_OK;
}

int archive_read_extract_to_disk(archive_handle *handle, archive_entry *entry, archive_handle *writer)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_DATA, "archive_read_extract_to_disk") != AR_OK)
        return AR_FATAL;
    archive_read *a = as_read(handle);
    if (a->skip_file_set)
        archive_write_disk_set_skip_file(writer, a->skip_file_dev, a->skip_file_ino);

    int r = archive_write_header(writer, entry);
    if (r < AR_WARN)
        r = AR_WARN;
    if (r == AR_WARN)
        archive_copy_error(a, writer);
    else if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) > 0)
        r = copy_data(a, writer);

    int finish = archive_write_finish_entry(writer);
    if (finish < AR_WARN)
        finish = AR_WARN;
    if (finish != AR_OK && r == AR_OK)
        archive_copy_error(a, writer);
    return finish < r ? finish : r;
}
