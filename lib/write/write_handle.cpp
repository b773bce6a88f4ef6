// The write handle: entry sequence, the filter chain and its client stage,
// close and free.
#include "write/write_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "core/charset.h"
#include "tessarolin/entry.h"

namespace {

// The shared source of padding: never written, never allocated per handle.
constexpr size_t null_area_size = 1024;
// The empty initializer zeroes the whole array. Each new handle gets its address, and
// __archive_write_zeros emits it in pieces of at most 1024 bytes.
constexpr unsigned char null_area[null_area_size] = {};

// Status codes are compared as numbers: the worse the outcome, the smaller the value, so AR_OK
// against AR_FATAL gives AR_FATAL.
int worst(int a, int b) { return std::min(a, b); }

// ---- The client stage: blocking and final padding ----

struct client_block {
    // With a buffer in place, the bytes before next plus avail make up buffer_size. A buffer that
    // fills is sent at once, so between calls avail is above 0, and avail == buffer_size means
    // nothing is pending.
    size_t block_size = 0;   // bytes_per_block; 0 writes unblocked
    size_t buffer_size = 0;  // whole blocks gathered for one write
    size_t avail = 0;        // free bytes left in the buffer
    unsigned char *buffer = nullptr;
    unsigned char *next = nullptr;  // first free byte
};

// A regular file takes whole blocks in writes of about this size, so that
// many small entries do not cost one system call per block, and few files
// read straight into the buffer meet its end (each that does takes two
// reads).
constexpr size_t regular_file_run = 256 * 1024;

// Hands all of `length` bytes to the client writer, however many calls that
// takes. An answer of 0 or less, or one larger than what was offered, ends it.
int client_write_all(archive_write *a, const unsigned char *p, size_t length)
{
    while (length > 0) {
        ar_ssize_t written = a->client_writer(a, a->client_data, p, length);
        // An answer of 0 would leave length unchanged and repeat the same call forever, so it
        // counts as a failure.
        if (written <= 0)
            return AR_FATAL;
        // Subtracting a larger count would wrap the unsigned length and carry p past the end of
        // the data.
        if (static_cast<size_t>(written) > length) {
            archive_set_error(a, AR_ERRNO_MISC, "write overrun");
            return AR_FATAL;
        }
        p += written;
        length -= static_cast<size_t>(written);
    }
    return AR_OK;
}

// Sends a buffer that has just filled up and empties it.
int flush_full_buffer(archive_write *a, client_block *block)
{
    int r = client_write_all(a, block->buffer, block->buffer_size);
    // The buffer is emptied even when the write failed, so client_close does not send the same
    // bytes a second time.
    block->next = block->buffer;
    block->avail = block->buffer_size;
    return r;
}

// The buffer holds one block, or for a regular file (known once the client
// opened) as many whole blocks as make up a run.
bool allocate_buffer(client_block *block, size_t blocks)
{
    // The new memory is taken before the old is released, so a failure leaves the existing buffer
    // usable. Pending bytes are not carried over, so this may run only while the buffer is empty.
    auto *buffer = new (std::nothrow) unsigned char[block->block_size * blocks];
    if (buffer == nullptr)
        return false;
    delete[] block->buffer;
    block->buffer = buffer;
    block->buffer_size = block->block_size * blocks;
    block->avail = block->buffer_size;
    block->next = block->buffer;
    return true;
}

int client_open(write_stage *stage)
{
    archive_write *a = stage->archive;
    if (a->client_writer == nullptr) {
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "No write callback is registered");
        return AR_FATAL;
    }
    auto *block = new (std::nothrow) client_block;
    // With bytes_per_block at 0 the sizes all stay 0 and client_write passes data straight to the
    // writer.
    if (block != nullptr && a->bytes_per_block > 0) {
        block->block_size = static_cast<size_t>(a->bytes_per_block);
        if (!allocate_buffer(block, 1)) {
            delete block;
            block = nullptr;
        }
    }
    if (block == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate data for output buffering");
        return AR_FATAL;
    }
    // Set before the opener runs, so that client_free finds the block and releases it when the
    // opener fails.
    stage->data = block;
    if (a->client_opener == nullptr)
        return AR_OK;
    int r = a->client_opener(a, a->client_data);
    // With blocks of 10240 bytes, 262144 / 10240 gives 25 blocks, a buffer of 256000 bytes. Blocks
    // of 262144 bytes or more keep the single-block buffer.
    if (r == AR_OK && a->output_is_regular_file && block->block_size > 0 && block->block_size < regular_file_run)
        allocate_buffer(block, regular_file_run / block->block_size);  // one block stays enough
    return r;
}

// Whole blocks of the caller's data go to the writer without a copy (all of
// them in one call when the output is a regular file); only the edges pass
// through the buffer.
int client_write(write_stage *stage, const void *buffer, size_t length)
{
    archive_write *a = stage->archive;
    auto *block = static_cast<client_block *>(stage->data);
    auto *p = static_cast<const unsigned char *>(buffer);
    if (block->buffer_size == 0)
        return client_write_all(a, p, length);

    // Pending bytes must go out first, so a partly filled buffer is topped up. With 512-byte
    // blocks on a pipe, 100 bytes pending and 1500 arriving, 412 complete the buffer, two blocks
    // go out directly and 64 bytes stay behind.
    if (block->avail < block->buffer_size) {
        size_t n = std::min(block->avail, length);
        std::memcpy(block->next, p, n);
        block->next += n;
        block->avail -= n;
        p += n;
        length -= n;
        if (block->avail == 0) {
            int r = flush_full_buffer(a, block);
            if (r != AR_OK)
                return r;
        }
    }
    // Data left at this point means the buffer is empty: it either was so or has just been
    // flushed. Direct writes therefore cannot overtake buffered bytes.
    while (length >= block->buffer_size) {
        // Rounds down to whole blocks for a regular file: 300000 bytes in blocks of 10240 give one
        // write of 296960 and leave 3040. Elsewhere each block is a write of its own.
        size_t run = a->output_is_regular_file ? length / block->block_size * block->block_size : block->block_size;
        int r = client_write_all(a, p, run);
        if (r != AR_OK)
            return r;
        p += run;
        length -= run;
    }
    // The rest is shorter than the empty buffer, so it fits and leaves at least one byte free.
    if (length > 0) {
        std::memcpy(block->next, p, length);
        block->next += length;
        block->avail -= length;
    }
    return AR_OK;
}

// The padding of the last block is decided now, from the handle's current
// bytes_in_last_block: the file opener and the text encoders change it after
// this stage opened.
int client_close(write_stage *stage)
{
    archive_write *a = stage->archive;
    auto *block = static_cast<client_block *>(stage->data);
    int result = AR_OK;
    // An empty buffer gets no padding, so output that ends on a buffer boundary, or has no bytes
    // at all, gains no extra block. The test also keeps unblocked output, where block_size is 0,
    // away from the divisions below.
    if (block->avail < block->buffer_size) {
        size_t used = block->buffer_size - block->avail;
        // Rounds up to whole blocks: 12000 bytes in blocks of 10240 become 20480. The buffer is a
        // whole number of blocks, so the target fits in it.
        size_t target = (used + block->block_size - 1) / block->block_size * block->block_size;
        if (a->bytes_in_last_block > 0) {
            auto unit = static_cast<size_t>(a->bytes_in_last_block);
            // A last-block unit of 512 turns those 12000 bytes into 12288, and a unit of 1 leaves
            // them unpadded. The minimum keeps a unit larger than the block from padding beyond
            // whole blocks.
            target = std::min(target, (used + unit - 1) / unit * unit);
        }
        if (used < target)
            std::memset(block->next, 0, target - used);
        if (client_write_all(a, block->buffer, target) != AR_OK) {
            result = AR_FATAL;
            // Recorded before the closer below runs, so the closer can already see that the output
            // is incomplete.
            a->output_failed = true;
        }
        block->next = block->buffer;
        block->avail = block->buffer_size;
    }
    // The closer is called after a failed last write too, because the client still has to let go
    // of its output.
    if (a->client_closer != nullptr)
        result = worst(result, a->client_closer(a, a->client_data));
    return result;
}

int client_free(write_stage *stage)
{
    archive_write *a = stage->archive;
    // The client's freer runs whether the stage was closed or not, which makes it the place where
    // client_data is finally released.
    if (a->client_freer != nullptr)
        a->client_freer(a, a->client_data);
    a->client_data = nullptr;
    auto *block = static_cast<client_block *>(stage->data);
    // No block exists when client_open failed before storing one.
    if (block != nullptr) {
        delete[] block->buffer;
        delete block;
    }
    stage->data = nullptr;
    return AR_OK;
}

// ---- The chain ----

int open_stage(write_stage *stage)
{
    // The recursion opens the client stage first and filter_first last, so a filter's open
    // function may already write to the stage behind it. A failure leaves the stages in front of
    // it unopened.
    if (stage->next_filter != nullptr) {
        int r = open_stage(stage->next_filter);
        if (r != AR_OK)
            return r;
    }
    // Refuses to open a stage a second time.
    if (stage->state != WRITE_STAGE_NEW)
        return AR_FATAL;
    int r = stage->open != nullptr ? stage->open(stage) : AR_OK;
    stage->state = r == AR_OK ? WRITE_STAGE_OPEN : WRITE_STAGE_FATAL;
    return r;
}

// From filter_first to the client stage, so that each stage flushes its
// trailer into a stage that is still open. A stage that failed earlier or
// fails now marks the output failed before the client stage closes.
int close_chain(archive_write *a)
{
    int result = AR_OK;
    for (write_stage *s = a->filter_first; s != nullptr; s = s->next_filter) {
        if (s->state == WRITE_STAGE_FATAL)
            a->output_failed = true;
        // Skips stages that were never opened, have failed or are already closed, so no stage is
        // closed twice.
        if (s->state != WRITE_STAGE_OPEN)
            continue;
        int r = s->close != nullptr ? s->close(s) : AR_OK;
        s->state = r == AR_OK ? WRITE_STAGE_CLOSED : WRITE_STAGE_FATAL;
        if (r < AR_WARN)
            a->output_failed = true;
        result = worst(result, r);
    }
    return result;
}

void free_chain(archive_write *a)
{
    write_stage *s = a->filter_first;
    while (s != nullptr) {
        // The link is read before the stage is deleted.
        write_stage *next = s->next_filter;
        if (s->free != nullptr)
            s->free(s);
        delete s;
        s = next;
    }
    // archive_write_open frees the chain when it fails and write_free does so again later; the
    // cleared pointers make the second pass do nothing.
    a->filter_first = nullptr;
    a->filter_last = nullptr;
}

int flush_chain(archive_write *a)
{
    int result = AR_OK;
    for (write_stage *s = a->filter_first; s != nullptr; s = s->next_filter) {
        // A stage that has received no bytes has nothing to flush.
        if (s->flush == nullptr || s->bytes_written == 0)
            continue;
        // A failure does not stop the walk: later stages are flushed as well, and the worst status
        // is returned.
        int r = s->flush(s);
        if (r < AR_WARN)
            s->state = WRITE_STAGE_FATAL;
        result = worst(result, r);
    }
    return result;
}

// n = -1 is the client stage, n >= 0 counts from filter_first.
write_stage *stage_at(archive_write *a, int n)
{
    if (n == -1)
        return a->filter_last;
    if (n < 0)
        return nullptr;
    write_stage *s = a->filter_first;
    // An index past the end of the chain gives null, which the callers turn into -1 or a null
    // name.
    while (s != nullptr && n-- > 0)
        s = s->next_filter;
    return s;
}

// Zeroes the passphrase before its memory goes, and forgets it.
void release_passphrase(archive_write *a)
{
    if (a->passphrase == nullptr)
        return;
    volatile char *p = a->passphrase;
    // The length is taken once, before the first byte is zeroed. Writing through a volatile
    // pointer keeps the compiler from dropping stores to memory that is about to be freed.
    for (size_t i = 0, n = std::strlen(a->passphrase); i < n; ++i)
        p[i] = 0;
    std::free(a->passphrase);
    a->passphrase = nullptr;
}

int store_passphrase(archive_write *a, const char *passphrase)
{
    // A null answer from the passphrase callback ends up here too and is refused like an empty
    // one.
    if (passphrase == nullptr || passphrase[0] == '\0') {
        archive_set_error(a, AR_ERRNO_MISC, "Empty passphrase is unacceptable");
        return AR_FAILED;
    }
    // Copied before the old passphrase is released, so running out of memory leaves the old one in
    // place.
    char *copy = strdup(passphrase);
    if (copy == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate data for passphrase");
        return AR_FATAL;
    }
    release_passphrase(a);
    a->passphrase = copy;
    return AR_OK;
}

// ---- The table of operations ----

int write_close(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_ANY, "archive_write_close") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    // A handle that was never opened has nothing to close, and closing twice is harmless.
    // write_free counts on this when the caller has already closed the handle.
    if (a->state == AR_STATE_NEW || a->state == AR_STATE_CLOSED)
        return AR_OK;
    archive_clear_error(a);
    int result = AR_OK;
    // An entry whose data is still open is finished first, then the format's own close runs. Both
    // come before close_chain, while the stages still accept bytes.
    if (a->state == AR_STATE_DATA && a->format.finish_entry != nullptr)
        result = a->format.finish_entry(a);
    if (a->format.close != nullptr)
        result = worst(result, a->format.close(a));
    // Marked before the chain closes, so the client's closer learns of a failure in the format as
    // well.
    if (result < AR_WARN)
        a->output_failed = true;
    result = worst(result, close_chain(a));
    if (a->state != AR_STATE_FATAL)
        a->state = AR_STATE_CLOSED;
    return result;
}

int write_free(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_ANY_OR_FATAL, "archive_write_free") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    int result = AR_OK;
    // A fatal handle is not closed here: no trailers, no final padding and no call of the client's
    // closer. The client's freer still runs, from free_chain.
    if (a->state != AR_STATE_FATAL)
        result = archive_write_close(a);
    result = worst(result, __archive_write_release_format(a));
    free_chain(a);
    archive_string_free(&a->error_string);
    release_passphrase(a);
    // Cleared before the memory goes, so the handle no longer carries the mark of a valid write
    // handle.
    a->magic = 0;
    archive_handle_free_common(a);
    delete a;
    return result;
}

int write_finish_entry(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_HEADER | AR_STATE_DATA,
                             "archive_write_finish_entry") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    int result = AR_OK;
    // In the header state no entry is open, and the call succeeds without doing anything.
    if (a->state == AR_STATE_DATA && a->format.finish_entry != nullptr)
        result = a->format.finish_entry(a);
    // A failure short of fatal still closes the entry, so the next header can follow.
    a->state = result == AR_FATAL ? AR_STATE_FATAL : AR_STATE_HEADER;
    return result;
}

// The entry is the output file itself, or the file the output replaces:
// both identities set and equal.
bool is_output_itself(const archive_write *a, archive_entry *entry)
{
    if ((!a->skip_file_set && !a->replaced_file_set) || !archive_entry_dev_is_set(entry) ||
        !archive_entry_ino_is_set(entry))
        return false;
    auto dev = static_cast<int64_t>(archive_entry_dev(entry));
    int64_t ino = archive_entry_ino(entry);
    // Each pair counts only with its own flag set; otherwise unset fields could match an entry by
    // chance.
    return (a->skip_file_set && dev == a->skip_file_dev && ino == a->skip_file_ino) ||
           (a->replaced_file_set && dev == a->replaced_file_dev && ino == a->replaced_file_ino);
}

int write_header(archive_handle *handle, archive_entry *entry)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_HEADER | AR_STATE_DATA, "archive_write_header") ==
        AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    archive_clear_error(a);
    if (a->format.write_header == nullptr) {
        archive_set_error(a, AR_ERRNO_MISC, "Format must be set before you can write to an archive");
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    // Callers need not finish an entry themselves: a new header completes the one before it.
    int finished = archive_write_finish_entry(a);
    if (finished == AR_FATAL) {
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    if (finished < AR_OK && finished != AR_WARN)
        return finished;

    // Checked after the previous entry was finished, so the refusal leaves the handle in the
    // header state, ready for another entry.
    if (is_output_itself(a, entry)) {
        archive_set_error(a, EIO, "Can't add archive to itself");
        return AR_FAILED;
    }

    // Flushed before the new header is written, so the filters flush only what belongs to earlier
    // entries.
    int flushed = flush_chain(a);
    if (flushed == AR_FAILED)
        return AR_FAILED;
    if (flushed == AR_FATAL) {
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }

    int r = a->format.write_header(a, entry);
    // The state stays at header, so write_data refuses data for an entry whose header was not
    // accepted.
    if (r == AR_FAILED)
        return AR_FAILED;
    if (r == AR_FATAL) {
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    a->state = AR_STATE_DATA;
    // A warning from finishing the previous entry or from flushing is reported here, even when
    // this header went well.
    return worst(worst(finished, flushed), r);
}

ar_ssize_t write_data(archive_handle *handle, const void *buffer, size_t length)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_DATA, "archive_write_data") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    archive_clear_error(a);
    if (a->format.write_data == nullptr) {
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "Internal error: No format->write_data function registered");
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    // One call passes on at most 2147483647 bytes, so a caller with a longer buffer must go by the
    // returned count and call again.
    ar_ssize_t r = a->format.write_data(a, buffer, std::min<size_t>(length, 0x7FFFFFFF));
    if (r == AR_FATAL)
        a->state = AR_STATE_FATAL;
    return r;
}

// The free part of the client stage's buffer where the entry's next data
// bytes go out as they are: only the client stage follows the format, the
// format stores them unchanged, and the buffer holds a run for a regular
// file (in one block for a pipe or device, the caller's extra reads at the
// buffer's edges would cost more than the copy they save). None otherwise.
unsigned char *data_window(archive_write *a, size_t *length)
{
    write_stage *client = a->filter_last;
    // With the first and the last stage the same there is no filter between the format and the
    // client stage.
    if (a->filter_first != client || client->state != WRITE_STAGE_OPEN || a->format.data_room == nullptr)
        return nullptr;
    auto *block = static_cast<client_block *>(client->data);
    uint64_t room = a->output_is_regular_file && block->buffer_size > 0 ? a->format.data_room(a) : 0;
    if (room == 0)
        return nullptr;
    *length = static_cast<size_t>(std::min<uint64_t>(room, block->avail));
    // The window shrinks with each commit and moves with each write, so the caller must ask again
    // after either.
    return block->next;
}

int filter_count(archive_handle *handle)
{
    // The client stage counts too once the handle is open. With one filter the result is 2: index
    // 0 is the filter, and both 1 and -1 are the client stage.
    int count = 0;
    for (write_stage *s = as_write(handle)->filter_first; s != nullptr; s = s->next_filter)
        ++count;
    return count;
}

int64_t filter_bytes(archive_handle *handle, int n)
{
    write_stage *s = stage_at(as_write(handle), n);
    // Counts the bytes that went into the stage, not those it passed on. -1 stands for a stage
    // that does not exist.
    return s != nullptr ? s->bytes_written : -1;
}

int32_t filter_code(archive_handle *handle, int n)
{
    write_stage *s = stage_at(as_write(handle), n);
    return s != nullptr ? s->code : -1;
}

const char *filter_name(archive_handle *handle, int n)
{
    write_stage *s = stage_at(as_write(handle), n);
    return s != nullptr ? s->name : nullptr;
}

// The initializers are positional, so their order must follow the members of handle_ops. The null
// slots are operations a write handle does not supply.
constexpr handle_ops write_ops = {
    write_close,  write_free,   write_header, write_finish_entry, write_data,  nullptr,     nullptr,
    nullptr,      nullptr,      filter_count, filter_bytes,       filter_code, filter_name,
};

}  // namespace

// ---- Public operations ----

archive_handle *archive_write_new(void)
{
    auto *a = new (std::nothrow) archive_write;
    if (a == nullptr)
        return nullptr;
    a->magic = AR_MAGIC_WRITE;
    a->state = AR_STATE_NEW;
    a->vtable = &write_ops;
    a->nulls = null_area;
    a->null_length = null_area_size;
    return a;
}

int archive_write_set_bytes_per_block(archive_handle *handle, int bytes_per_block)
{
    // Accepted only before opening, because client_open sizes the buffer from this value.
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_set_bytes_per_block") == AR_FATAL)
        return AR_FATAL;
    // A negative value is ignored without an error and the earlier setting stays.
    if (bytes_per_block >= 0)
        as_write(handle)->bytes_per_block = bytes_per_block;
    return AR_OK;
}

int archive_write_get_bytes_per_block(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_ANY, "archive_write_get_bytes_per_block") == AR_FATAL)
        return AR_FATAL;
    return as_write(handle)->bytes_per_block;
}

int archive_write_set_bytes_in_last_block(archive_handle *handle, int bytes_in_last_block)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_ANY, "archive_write_set_bytes_in_last_block") ==
        AR_FATAL)
        return AR_FATAL;
    // Stored without a check; client_close treats 0 and negative values as a request for whole
    // blocks.
    as_write(handle)->bytes_in_last_block = bytes_in_last_block;
    return AR_OK;
}

int archive_write_get_bytes_in_last_block(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_ANY, "archive_write_get_bytes_in_last_block") ==
        AR_FATAL)
        return AR_FATAL;
    return as_write(handle)->bytes_in_last_block;
}

int archive_write_data_window(archive_handle *handle, void **window, size_t *length)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_DATA, "archive_write_data_window") == AR_FATAL)
        return AR_FATAL;
    *length = 0;
    *window = data_window(as_write(handle), length);
    // AR_WARN only means that no window is available now, and the data has to go through
    // archive_write_data instead.
    return *window != nullptr ? AR_OK : AR_WARN;
}

ar_ssize_t archive_write_data_commit(archive_handle *handle, size_t length)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_DATA, "archive_write_data_commit") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    archive_clear_error(a);
    size_t room = 0;
    // The window is computed afresh, not remembered, so nothing may be written between asking for
    // it and committing. A length of 0 is accepted without a window.
    if (length > 0 && (data_window(a, &room) == nullptr || length > room)) {
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "Data committed beyond the output window");
        a->output_failed = true;
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    if (length == 0)
        return 0;
    // The bytes already lie in the buffer, so the format is told only their number, to keep its
    // own count for the entry.
    a->format.data_placed(a, length);
    write_stage *client = a->filter_last;
    // The bytes did not pass through __archive_write_to_stage, so its bookkeeping is repeated
    // here.
    client->bytes_written += static_cast<int64_t>(length);
    auto *block = static_cast<client_block *>(client->data);
    block->next += length;
    block->avail -= length;
    // A buffer that is now full is sent at once, which keeps the next window from being empty.
    if (block->avail == 0 && flush_full_buffer(a, block) != AR_OK) {
        a->output_failed = true;
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    return static_cast<ar_ssize_t>(length);
}

int archive_write_set_skip_file(archive_handle *handle, int64_t dev, int64_t ino)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_ANY, "archive_write_set_skip_file") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    a->skip_file_set = 1;
    a->skip_file_dev = dev;
    a->skip_file_ino = ino;
    return AR_OK;
}

int archive_write_fail(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_ANY_OR_FATAL, "archive_write_fail") == AR_FATAL)
        return AR_FATAL;
    // A fatal state makes write_free skip the close, so an abandoned archive gets no trailer or
    // padding.
    handle->state = AR_STATE_FATAL;
    return AR_OK;
}

int archive_write_open(archive_handle *handle, void *client_data, archive_write_open_callback *opener,
                       archive_write_callback *writer, archive_write_close_callback *closer,
                       archive_write_free_callback *freer)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_open") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    archive_clear_error(a);
    a->client_opener = opener;
    a->client_writer = writer;
    a->client_closer = closer;
    a->client_freer = freer;
    a->client_data = client_data;

    // The client stage is appended behind the filters added so far, which makes it the end of the
    // chain and filter_last.
    write_stage *client = __archive_write_new_stage(a);
    if (client == nullptr) {
        // The client data would otherwise never be released.
        if (freer != nullptr)
            freer(a, client_data);
        a->client_data = nullptr;
        return AR_FATAL;
    }
    client->open = client_open;
    client->write = client_write;
    client->close = client_close;
    client->free = client_free;

    int r = open_stage(a->filter_first);
    // Closes the stages that did open and then frees the whole chain, which also hands client_data
    // to its freer.
    if (r < AR_WARN) {
        int closed = close_chain(a);
        free_chain(a);
        return worst(closed, r);
    }
    a->state = AR_STATE_HEADER;
    // Opening without a format is allowed; write_header reports it when the first entry arrives.
    if (a->format.init == nullptr)
        return r;
    int init = a->format.init(a);
    if (init == AR_FATAL)
        a->state = AR_STATE_FATAL;
    return init;
}

int archive_write_set_passphrase(archive_handle *handle, const char *passphrase)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_set_passphrase") == AR_FATAL)
        return AR_FATAL;
    return store_passphrase(as_write(handle), passphrase);
}

int archive_write_set_passphrase_callback(archive_handle *handle, void *client_data,
                                          archive_write_passphrase_callback *callback)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_set_passphrase_callback") ==
        AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    a->passphrase_callback = callback;
    a->passphrase_client_data = client_data;
    return AR_OK;
}

// ---- Operations for formats and filters ----

write_stage *__archive_write_new_stage(archive_write *a)
{
    auto *stage = new (std::nothrow) write_stage;
    if (stage == nullptr)
        return nullptr;
    stage->archive = a;
    // Stages are appended, so data passes through the filters in the order they were added, and
    // the first one receives the format's bytes.
    if (a->filter_last != nullptr)
        a->filter_last->next_filter = stage;
    else
        a->filter_first = stage;
    a->filter_last = stage;
    return stage;
}

int __archive_write_to_stage(write_stage *stage, const void *buffer, size_t length)
{
    // A null stage arises when something is emitted before the chain exists.
    if (stage == nullptr || stage->state != WRITE_STAGE_OPEN)
        return AR_FATAL;
    if (length == 0)
        return AR_OK;
    // The byte counter must not pass the int64_t maximum. Comparing with the remaining room avoids
    // an addition that could itself overflow.
    if (stage->write == nullptr ||
        length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - stage->bytes_written))
        return AR_FATAL;
    int r = stage->write(stage, buffer, length);
    // The full length is counted even when the write failed.
    stage->bytes_written += static_cast<int64_t>(length);
    if (r < AR_WARN)
        stage->archive->output_failed = true;  // bytes are lost, whatever the format makes of it
    return r;
}

int __archive_write_emit(archive_write *a, const void *buffer, size_t length)
{
    // Formats write through here; without filters filter_first is the client stage itself.
    return __archive_write_to_stage(a->filter_first, buffer, length);
}

int __archive_write_zeros(archive_write *a, size_t length)
{
    while (length > 0) {
        // A request for 2500 zeros goes out as 1024, 1024 and 452 bytes.
        size_t n = std::min(length, a->null_length);
        int r = __archive_write_emit(a, a->nulls, n);
        if (r < AR_OK)
            return r;
        length -= n;
    }
    return AR_OK;
}

int __archive_write_release_format(archive_write *a)
{
    // The format's own free function runs while format_data is still set, since the lines below
    // drop the pointer.
    int result = a->format.free != nullptr ? a->format.free(a) : AR_OK;
    a->format_data = nullptr;
    a->format_name = nullptr;
    // Emptying the whole function table makes the handle look as if no format had been chosen.
    a->format = {};
    a->archive_format = 0;
    a->archive_format_name = nullptr;
    return result;
}

int __archive_write_charset_option(archive_write *a, const char *key, const char *value, charset_conversion **out)
{
    // AR_WARN tells the format that the key is not this one, so it can go on to its other options.
    if (std::strcmp(key, "hdrcharset") != 0)
        return AR_WARN;
    if (value == nullptr || value[0] == '\0') {
        archive_set_error(a, AR_ERRNO_MISC, "%s: hdrcharset option needs a character-set name", a->format_name);
        return AR_FAILED;
    }
    *out = charset_conversion_to(a, value, 0);
    return *out != nullptr ? AR_OK : AR_FATAL;
}

void __archive_write_refuse_filetype(archive_write *a, archive_entry *entry, const char *format_name)
{
    const char *kind = nullptr;
    switch (archive_entry_filetype(entry)) {
    case AE_IFIFO: kind = "named pipes"; break;
    case AE_IFCHR: kind = "character devices"; break;
    case AE_IFDIR: kind = "directories"; break;
    case AE_IFBLK: kind = "block devices"; break;
    case AE_IFLNK: kind = "symbolic links"; break;
    case AE_IFSOCK: kind = "sockets"; break;
    // Types without a name here leave kind null, and the message below gives the mode in octal
    // instead.
    default: break;
    }
    const char *path = archive_entry_pathname(entry);
    if (kind != nullptr)
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "%s: %s format cannot archive %s", path, format_name, kind);
    else
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "%s: %s format cannot archive files with mode 0%lo", path,
                          format_name, static_cast<uint32_t>(archive_entry_mode(entry) & 0xFFFF));
}

const char *__archive_write_passphrase(archive_write *a)
{
    // A stored passphrase takes precedence and the callback is then not called.
    if (a->passphrase == nullptr && a->passphrase_callback != nullptr) {
        store_passphrase(a, a->passphrase_callback(a, a->passphrase_client_data));
        // The callback is asked once at most: it is forgotten even if its answer was refused, and
        // later calls then return null.
        a->passphrase_callback = nullptr;
        a->passphrase_client_data = nullptr;
    }
    // The handle keeps ownership of the text, so callers must not free it.
    return a->passphrase;
}
