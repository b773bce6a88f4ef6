// The raw writer: one regular file's data, no archive structure, so that the
// write filters alone shape the output.
#include <cerrno>
#include <new>

#include "tessarolin/entry.h"
#include "write/write_handle.h"

namespace {

// Passes the data of one entry to the write filters unchanged. The header call emits nothing: it
// checks that the entry is a regular file and the first one, and the count kept here makes a
// second header fail. The state hangs on the handle's format_data from
// archive_write_set_format_raw until raw_free.
struct raw_writer {
    int32_t entries = 0;
};

int raw_write_header(archive_write *a, archive_entry *entry)
{
    auto *raw = static_cast<raw_writer *>(a->format_data);
    if (archive_entry_filetype(entry) != AE_IFREG) {
        archive_set_error(a, ERANGE, "Raw format only supports filetype AE_IFREG");
        return AR_FATAL;
    }
    if (raw->entries != 0) {
        archive_set_error(a, ERANGE, "Raw format only supports one entry per archive");
        return AR_FATAL;
    }
    raw->entries = 1;
    return AR_OK;
}

ar_ssize_t raw_write_data(archive_write *a, const void *buffer, size_t length)
{
    int r = __archive_write_emit(a, buffer, length);
    // Success is reported as the full length, while a negative status is passed on in place of a
    // byte count.
    return r < AR_OK ? r : static_cast<ar_ssize_t>(length);
}

int raw_free(archive_write *a)
{
    delete static_cast<raw_writer *>(a->format_data);
    a->format_data = nullptr;
    return AR_OK;
}

constexpr write_format_ops raw_ops = {.write_header = raw_write_header, .write_data = raw_write_data, .free = raw_free};

}  // namespace

int archive_write_set_format_raw(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_set_format_raw") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    // Any earlier format must be released before format_data and the operations are replaced, or
    // its state would be lost.
    __archive_write_release_format(a);
    auto *raw = new (std::nothrow) raw_writer;
    if (raw == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate raw data");
        return AR_FATAL;
    }
    a->format_data = raw;
    a->format_name = "RAW";
    a->format = raw_ops;
    a->archive_format = AR_FORMAT_RAW;
    a->archive_format_name = "RAW";
    return AR_OK;
}
