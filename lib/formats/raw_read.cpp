// The raw reader: whatever the filters produce, as one regular file "data".
#include <cerrno>
#include <cstdint>
#include <new>

#include "read/read_handle.h"
#include "tessarolin/write.h"
#include "tessarolin/entry.h"

namespace {


// Presents the whole filtered stream as a single entry, for input no other format claims. Data
// blocks are handed out as pointers into the peeked input, so the bytes are consumed at the start
// of the next data or skip call and not when delivered. Reaching the end of the input or skipping
// the data sets end_of_file, which makes the next header call report the end of the archive. The
// state is allocated at registration and freed by raw_cleanup.
struct raw_state {
    int64_t offset = 0;  // entry offset of the next block
    int64_t unconsumed = 0;  // delivered by the last data call, not yet consumed
    uint32_t end_of_file = 0;
};

raw_state *state_of(archive_read *a) { return static_cast<raw_state *>(a->format->data); }

int raw_bid(archive_read *a, int best_bid)
{
    // One positive bid from another format is enough to withdraw. Empty input is declined too,
    // because the peek needs at least one byte.
    if (best_bid > 0)
        return -1;
    ar_ssize_t avail = 0;
    return __archive_read_peek(a, 1, &avail) != nullptr ? 1 : -1;
}

int raw_read_header(archive_read *a, archive_entry *entry)
{
    if (state_of(a)->end_of_file)
        return AR_EOF;
    a->archive_format = AR_FORMAT_RAW;
    a->archive_format_name = "raw";
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_copy_pathname(entry, "data");
    return __archive_read_stage_metadata(a, entry);
}

int consume_delivered(archive_read *a, raw_state *raw)
{
    if (raw->unconsumed == 0)
        return AR_OK;
    int64_t r = __archive_read_discard(a, raw->unconsumed);
    raw->unconsumed = 0;
    return r < 0 ? AR_FATAL : AR_OK;
}

int raw_read_data(archive_read *a, const void **block, size_t *size, int64_t *offset)
{
    raw_state *raw = state_of(a);
    *block = nullptr;
    *size = 0;
    *offset = raw->offset;
    // This invalidates the block delivered by the previous call, so it has to come before the next
    // peek.
    if (consume_delivered(a, raw) != AR_OK)
        return AR_FATAL;
    if (raw->end_of_file)
        return AR_EOF;
    if (raw->offset == INT64_MAX || raw->offset < 0)
        return AR_FATAL;
    ar_ssize_t avail = 0;
    const void *bytes = __archive_read_peek(a, 1, &avail);
    // A negative count is the peek's own status and is passed on unchanged.
    if (avail < 0)
        return static_cast<int>(avail);
    if (bytes == nullptr || avail == 0) {
        raw->end_of_file = 1;
        return AR_EOF;
    }
    // The offset must stay a signed 64-bit value: a block that would pass
    // the largest one is cut there.
    int64_t count = avail;
    bool cut = count > INT64_MAX - raw->offset;
    if (cut)
        count = INT64_MAX - raw->offset;
    *block = bytes;
    *size = static_cast<size_t>(count);
    // With the offset 10 short of INT64_MAX and 100 bytes available, 10 are delivered and the
    // offset becomes -1. The next call then fails on the range check above, as it also does after
    // a block ending exactly at INT64_MAX.
    raw->offset = cut ? -1 : raw->offset + count;
    raw->unconsumed = count;
    return AR_OK;
}

int raw_read_data_skip(archive_read *a)
{
    raw_state *raw = state_of(a);
    int r = consume_delivered(a, raw);
    // The rest of the input is not read: no further entry can follow it, so marking the end is
    // enough.
    raw->end_of_file = 1;
    return r;
}

int raw_cleanup(archive_read *a)
{
    delete state_of(a);
    a->format->data = nullptr;
    return AR_OK;
}

}  // namespace

int archive_read_support_format_raw(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_format_raw") != AR_OK)
        return AR_FATAL;
    auto *raw = new (std::nothrow) raw_state{};
    if (raw == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate raw data");
        return AR_FATAL;
    }
    int r = __archive_read_register_format(as_read(handle), {
                                                                .data = raw,
                                                                .name = "raw",
                                                                .bid = raw_bid,
                                                                .read_header = raw_read_header,
                                                                .read_data = raw_read_data,
                                                                .read_data_skip = raw_read_data_skip,
                                                                .cleanup = raw_cleanup,
                                                            });
    // A failed registration leaves the state owned here, as raw_cleanup will not run for it.
    if (r != AR_OK)
        delete raw;
    return r;
}
