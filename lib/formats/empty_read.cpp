// The empty reader: an input without any bytes is an archive without entries.
#include "read/read_handle.h"
#include "tessarolin/write.h"

namespace {


// Bids the lowest positive value, and only when no earlier bid is positive and not even one byte
// can be peeked. Any format that recognised the input therefore wins.
int empty_bid(archive_read *a, int best_bid)
{
    if (best_bid > 0)
        return -1;
    ar_ssize_t avail = 0;
    return __archive_read_peek(a, 1, &avail) != nullptr ? -1 : 1;
}

// The first header call already reports the end of the archive; the format code and name are set
// here so that the caller can still ask for them.
int empty_read_header(archive_read *a, archive_entry *)
{
    a->archive_format = AR_FORMAT_EMPTY;
    a->archive_format_name = "Empty file";
    return AR_EOF;
}

// There are no entries and so no data; the outputs are cleared to give the caller defined values.
int empty_read_data(archive_read *, const void **block, size_t *size, int64_t *offset)
{
    *block = nullptr;
    *size = 0;
    *offset = 0;
    return AR_EOF;
}

}  // namespace

int archive_read_support_format_empty(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_format_empty") != AR_OK)
        return AR_FATAL;
    return __archive_read_register_format(as_read(handle), {
                                                               .name = "empty",
                                                               .bid = empty_bid,
                                                               .read_header = empty_read_header,
                                                               .read_data = empty_read_data,
                                                           });
}
