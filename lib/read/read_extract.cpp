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

// One data block as the read handle delivered it.
struct data_block {
    const void *data = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    int status = AR_EOF;
};

data_block read_block(archive_read *a)
{
    data_block block;
    block.status = archive_read_data_block(a, &block.data, &block.size, &block.offset);
    return block;
}

// The entry's data blocks into the disk writer, at their offsets, starting
// with the one already read.
int copy_data(archive_read *a, archive_handle *writer, data_block block)
{
    read_extract *extract = extract_state(a);
    if (extract == nullptr)
        return AR_FATAL;
    for (;; block = read_block(a)) {
        if (block.status == AR_EOF)
            return AR_OK;
        if (block.status != AR_OK) {
            disk_writer_data_incomplete(writer);
            return block.status;
        }
        if (archive_write_data_block(writer, block.data, block.size, block.offset) < 0) {
            archive_set_error(a, archive_errno(writer), "%s", archive_error_string(writer));
            return AR_WARN;
        }
        if (extract->progress != nullptr)
            extract->progress(extract->progress_data);
    }
}

bool has_data(archive_entry *entry)
{
    return !archive_entry_size_is_set(entry) || archive_entry_size(entry) > 0;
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

    // The first block is read before the disk writer places the entry: data
    // the reader refuses (an unknown method, encryption without a usable
    // passphrase, damage at its start) then leaves the disk as it was, where
    // the writer would have removed or emptied the file already there. Under
    // the no-overwrite rules the header comes first: a member the writer
    // skips is never read (no passphrase is asked for, no damage reported),
    // and a file already there is kept whatever its data.
    data_block first;
    const bool read_first = has_data(entry) && !disk_writer_may_skip(writer);
    if (read_first) {
        first = read_block(a);
        if (first.status != AR_OK && first.status != AR_EOF)
            return first.status;
    }

    int r = archive_write_header(writer, entry);
    if (r < AR_WARN)
        r = AR_WARN;
    if (r == AR_WARN)
        archive_copy_error(a, writer);
    else if (has_data(entry))  // the writer sets the size to 0 when it skips the entry
        r = copy_data(a, writer, read_first ? first : read_block(a));

    int finish = archive_write_finish_entry(writer);
    if (finish < AR_WARN)
        finish = AR_WARN;
    if (finish != AR_OK && r == AR_OK)
        archive_copy_error(a, writer);
    return finish < r ? finish : r;
}
