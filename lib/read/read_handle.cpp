// The read handle: callbacks and client data, open with filter and format
// bidding, the header state machine, data skipping, close and free.
#include "read/read_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/entry.h"
#include "tessarolin/entry.h"

namespace {

// Drives a read handle through its life: the client sets callbacks and data items, open builds the
// chain of decoding stages and picks a format, and headers and data are then pulled through that
// format until close and free. The handle's state ties the calls together: setters and
// registration need the new state, a successful open moves to the header state, and each header
// read moves on to data, data recovery, end or fatal. Formats find their own slot through
// a->format, so it is repointed before a format is called. Stages are closed separately from being
// deleted, so a closed chain can still be inspected until free.
constexpr uint32_t header_states = AR_STATE_HEADER | AR_STATE_DATA | AR_STATE_DATA_RECOVERY;

int check(archive_handle *handle, uint32_t states, const char *function)
{
    return archive_check_handle(handle, AR_MAGIC_READ, states, function);
}

// Stage n of the chain: 0 the top, -1 the bottom; none beyond it.
read_stage *stage_at(archive_read *a, int n)
{
    read_stage *stage = a->filter;
    // With two filters over the bottom stage, n = 0, 1, 2 walk from the top to the bottom and n =
    // 3 runs off the chain and gives none; -1 finds the bottom whatever the depth.
    if (n == -1) {
        while (stage != nullptr && stage->upstream != nullptr)
            stage = stage->upstream;
        return stage;
    }
    for (; n > 0 && stage != nullptr; --n)
        stage = stage->upstream;
    // Negative values other than -1 skip the loop above, so without this test they would answer
    // the top stage.
    return n < 0 ? nullptr : stage;
}

// Closes every stage not closed yet, top first, and releases the copy
// buffers; the stages stay until free. The smallest negative result, else AR_OK.
int close_filters(archive_read *a)
{
    int result = AR_OK;
    for (read_stage *stage = a->filter; stage != nullptr; stage = stage->upstream) {
        // The closed flag lets this run repeatedly on one chain, as after a failed open or when
        // free follows close, with the close operation called once per stage. A stage whose init
        // failed may have no vtable yet.
        if (!stage->closed && stage->vtable != nullptr && stage->vtable->close != nullptr) {
            int r = stage->vtable->close(stage);
            result = std::min(result, r);
        }
        stage->closed = true;
        std::free(stage->buffer);
        stage->buffer = nullptr;
        // next points into the buffer just released, so it is cleared along with the sizes.
        stage->next = nullptr;
        stage->buffer_size = 0;
        stage->avail = 0;
    }
    return result;
}

// Closes the whole chain before deleting the first stage, then unlinks from the top down. It
// leaves a->filter null, so a second call finds nothing to do.
void free_filters(archive_read *a)
{
    close_filters(a);
    while (a->filter != nullptr) {
        read_stage *below = a->filter->upstream;
        delete a->filter;
        a->filter = below;
    }
}

// Each round lets the bidders look at the output of the present top stage and puts the winner's
// stage on top, until nobody bids. On doubly compressed input the first round adds the outer
// decoder, the second sees its output and adds the inner one, and the third ends the loop.
int choose_filters(archive_read *a)
{
    for (int added = 0;; ++added) {
        read_bidder *best = nullptr;
        int32_t best_bid = 0;
        for (read_bidder &bidder : a->bidders) {
            if (bidder.ops == nullptr || bidder.ops->bid == nullptr || bidder.ops->init == nullptr)
                continue;
            int32_t bid = bidder.ops->bid(&bidder, a->filter);
            // Starting from 0 with a strict comparison makes 0 and negative bids decline, and
            // gives a tie to the earlier slot: bids of 0, 48 and 48 choose the second bidder.
            if (bid > best_bid) {
                best_bid = bid;
                best = &bidder;
            }
        }
        if (best == nullptr) {
            ar_ssize_t avail = 0;
            // No bid can also mean that the input could not be read. Peeking one byte tells the
            // cases apart: a negative avail is a read error, while 0 is merely empty input, which
            // is left for the formats to judge.
            __archive_read_peek(a, 1, &avail);
            if (avail < 0) {
                free_filters(a);
                return AR_FATAL;
            }
            return AR_OK;
        }
        // added equals the number of stages already placed, so 25 decoders are accepted and a
        // winning bid for a 26th is refused. This bounds input nested in itself.
        if (added == READ_MAX_ADDED_FILTERS) {
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Input requires too many filters for decoding");
            return AR_FATAL;
        }
        auto *stage = new (std::nothrow) read_stage{};
        if (stage == nullptr)
            return AR_FATAL;
        stage->bidder = best;
        // The stage is linked before init runs, so init can reach its input through upstream, and
        // a failed init leaves it in the chain for free_filters to delete.
        stage->upstream = a->filter;
        stage->archive = a;
        a->filter = stage;
        if (best->ops->init(stage) != AR_OK) {
            free_filters(a);
            return AR_FATAL;
        }
    }
}

int choose_format(archive_read *a)
{
    int best_bid = -1;
    read_format_slot *best = nullptr;
    bool any = false;
    for (read_format_slot &slot : a->formats) {
        // The bid function finds its own state through a->format, so the slot is made current
        // first.
        a->format = &slot;
        if (slot.bid == nullptr)
            continue;
        any = true;
        int bid = slot.bid(a, best_bid);
        if (bid == AR_FATAL)
            return AR_FATAL;
        // A bid that seeks moves the position; without going back to 0 the next format would judge
        // bytes from the middle of the input.
        if (a->filter->position != 0 && __archive_read_seek(a, 0, SEEK_SET) < 0)
            return AR_FATAL;
        // The first slot with a bid function is taken whatever it answers, and later ones must
        // beat it strictly. Bids of 0, 30 and 30 choose the second; if the best stays below 1, the
        // archive is refused below.
        if (best == nullptr || bid > best_bid) {
            best_bid = bid;
            best = &slot;
        }
    }
    if (!any) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "No formats registered");
        return AR_FATAL;
    }
    if (best_bid < 1) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Unrecognized archive format");
        return AR_FATAL;
    }
    // The loop leaves a->format on the last slot it visited, so the winner has to be set again.
    a->format = best;
    return AR_OK;
}

// The format's read_data without the handle check, for skipping in the
// data_recovery state too.
int format_read_data(archive_read *a, const void **block, size_t *size, int64_t *offset)
{
    if (a->format == nullptr || a->format->read_data == nullptr) {
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "Internal error: No format->read_data function registered");
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    int r = a->format->read_data(a, block, size, offset);
    // Only a fatal result changes the state here; after a warning or the end of the entry the
    // handle stays where it was.
    if (r == AR_FATAL)
        a->state = AR_STATE_FATAL;
    return r;
}

// The rest of the current entry's data; AR_EOF becomes AR_OK.
int skip_entry_data(archive_read *a)
{
    int r;
    // A format's own skip is preferred. Otherwise the blocks are read and dropped, and the first
    // result other than AR_OK ends the loop, be it the end of the data or a failure.
    if (a->format != nullptr && a->format->read_data_skip != nullptr) {
        r = a->format->read_data_skip(a);
    } else {
        const void *block;
        size_t size;
        int64_t offset;
        do
            r = format_read_data(a, &block, &size, &offset);
        while (r == AR_OK);
    }
    return r == AR_EOF ? AR_OK : r;
}

int read_next_header2(archive_handle *handle, archive_entry *entry)
{
    archive_read *a = as_read(handle);
    if (check(a, header_states, "archive_read_next_header") != AR_OK)
        return AR_FATAL;
    archive_entry_clear_keeping_handle(entry);
    archive_clear_error(a);

    int r1 = AR_OK;
    // An entry left partly read, or one whose header failed, is passed over first. After
    // archive_read_data_skip the state is already the header state and nothing is skipped twice.
    if (a->state == AR_STATE_DATA || a->state == AR_STATE_DATA_RECOVERY) {
        r1 = skip_entry_data(a);
        if (r1 == AR_FATAL) {
            a->state = AR_STATE_FATAL;
            return AR_FATAL;
        }
    }
    // Taken after the skip, so it marks where the next header search starts, counted in the top
    // stage's decoded output.
    a->header_position = a->filter->position;
    ++a->file_count;
    if (a->format->read_header == nullptr) {
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "Internal error: No format->read_header function registered");
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    int r2 = a->format->read_header(a, entry);
    // Reset for every result, so that a failed header does not leave the previous entry's size
    // behind.
    a->entry_declared_size = -1;
    switch (r2) {
    case AR_OK:
    case AR_WARN:
        a->state = AR_STATE_DATA;
        if (archive_entry_size_is_set(entry))
            a->entry_declared_size = archive_entry_size(entry);
        break;
    // The header was unusable but the reader can go on: data reads are refused in this state,
    // while the next header call or an explicit skip passes over the entry.
    case AR_FAILED: a->state = AR_STATE_DATA_RECOVERY; break;
    case AR_EOF:
        // Takes back the count made before the header was read, since no entry was found.
        --a->file_count;
        a->state = AR_STATE_EOF;
        break;
    case AR_FATAL: a->state = AR_STATE_FATAL; break;
    default: break;  // AR_RETRY: the state stays
    }
    // The worse of the skip and header results wins: a skip that warned followed by a good header
    // answers the warning. The end of the archive is tested on its own so that it reaches the
    // caller even after such a warning.
    return r2 < r1 || r2 == AR_EOF ? r2 : r1;
}

int read_next_header(archive_handle *handle, archive_entry **entry)
{
    // The handle's own entry is reused, so each call overwrites what the previous one returned; it
    // is released with the handle.
    int r = read_next_header2(handle, as_read(handle)->entry);
    *entry = as_read(handle)->entry;
    return r;
}

int read_data_block(archive_handle *handle, const void **block, size_t *size, int64_t *offset)
{
    archive_read *a = as_read(handle);
    if (check(a, AR_STATE_DATA, "archive_read_data_block") != AR_OK)
        return AR_FATAL;
    return format_read_data(a, block, size, offset);
}

int read_close(archive_handle *handle)
{
    archive_read *a = as_read(handle);
    if (check(a, AR_STATE_ANY_OR_FATAL, "archive_read_close") != AR_OK)
        return AR_FATAL;
    if (a->state == AR_STATE_CLOSED)
        return AR_OK;
    archive_clear_error(a);
    // The stages see whether the handle ended in a fatal error (the file
    // client then leaves a pipe undrained).
    int r = close_filters(a);
    a->state = AR_STATE_CLOSED;
    return r < 0 ? r : AR_OK;
}

int read_free(archive_handle *handle)
{
    archive_read *a = as_read(handle);
    if (check(a, AR_STATE_ANY_OR_FATAL, "archive_read_free") != AR_OK)
        return AR_FATAL;
    int result = AR_OK;
    // A handle in the fatal state is not closed here; its stages are closed by free_filters
    // further down.
    if (a->state != AR_STATE_CLOSED && a->state != AR_STATE_FATAL)
        result = a->vtable->close(a);
    if (a->cleanup_archive_extract != nullptr)
        result = a->cleanup_archive_extract(a);
    for (read_format_slot &slot : a->formats) {
        // Cleanup finds its state through a->format just as bidding does, and it runs for the
        // formats that lost the bidding too.
        a->format = &slot;
        if (slot.cleanup != nullptr)
            slot.cleanup(a);
    }
    a->format = nullptr;
    // Stages go before the bidders, because each decoding stage points to its bidder and may still
    // need the bidder's data while closing.
    free_filters(a);
    for (read_bidder &bidder : a->bidders)
        if (bidder.ops != nullptr && bidder.ops->free != nullptr)
            bidder.ops->free(&bidder);
    read_passphrases_free(a);
    archive_string_free(&a->error_string);
    a->error = nullptr;
    archive_entry_free(a->entry);
    a->magic = 0;
    archive_handle_free_common(a);
    // The array comes from calloc or realloc, hence free and not delete; the client's data
    // pointers inside it are not released here.
    std::free(a->dataset);
    delete a;
    return result;
}

// The bottom stage counts too, so an open handle without any decoder answers 1.
int filter_count(archive_handle *handle)
{
    int count = 0;
    for (read_stage *stage = as_read(handle)->filter; stage != nullptr; stage = stage->upstream)
        ++count;
    return count;
}

// For n = 0 this is the decoded bytes consumed so far, for n = -1 the client's input bytes
// consumed; -1 means there is no such stage.
int64_t filter_bytes(archive_handle *handle, int n)
{
    read_stage *stage = stage_at(as_read(handle), n);
    return stage != nullptr ? stage->position : -1;
}

int32_t filter_code(archive_handle *handle, int n)
{
    read_stage *stage = stage_at(as_read(handle), n);
    return stage != nullptr ? stage->code : -1;
}

const char *filter_name(archive_handle *handle, int n)
{
    read_stage *stage = stage_at(as_read(handle), n);
    return stage != nullptr ? stage->name : nullptr;
}

// The values go by position, so their order has to match the members of handle_ops.
constexpr handle_ops read_ops = {
    read_close,       read_free, nullptr, nullptr, nullptr, nullptr, read_next_header, read_next_header2,
    read_data_block, filter_count, filter_bytes, filter_code, filter_name,
};

// One body serves all the callback setters, with the member pointer naming the field to store.
// Changes are refused once open has begun, as open derives the bottom stage's abilities from these
// fields.
template <typename Callback>
int set_callback(archive_handle *handle, Callback *archive_read::*field, Callback *callback, const char *function)
{
    if (check(handle, AR_STATE_NEW, function) != AR_OK)
        return AR_FATAL;
    as_read(handle)->*field = callback;
    return AR_OK;
}

}  // namespace

archive_handle *archive_read_new(void)
{
    auto *a = new (std::nothrow) archive_read();
    if (a == nullptr)
        return nullptr;
    a->magic = AR_MAGIC_READ;
    a->state = AR_STATE_NEW;
    a->vtable = &read_ops;
    a->entry = archive_entry_new(a);
    if (a->entry == nullptr) {
        // Nothing else has been allocated yet, so deleting the handle is enough.
        delete a;
        return nullptr;
    }
    return a;
}

int archive_read_set_open_callback(archive_handle *handle, archive_open_callback *callback)
{
    return set_callback(handle, &archive_read::opener, callback, "archive_read_set_open_callback");
}

// The one callback open insists on; without it open fails and the handle becomes fatal.
int archive_read_set_read_callback(archive_handle *handle, archive_read_callback *callback)
{
    return set_callback(handle, &archive_read::reader, callback, "archive_read_set_read_callback");
}

int archive_read_set_skip_callback(archive_handle *handle, archive_skip_callback *callback)
{
    return set_callback(handle, &archive_read::skipper, callback, "archive_read_set_skip_callback");
}

int archive_read_set_seek_callback(archive_handle *handle, archive_seek_callback *callback)
{
    return set_callback(handle, &archive_read::seeker, callback, "archive_read_set_seek_callback");
}

// Open also calls this for each client data item when the open callback fails.
int archive_read_set_close_callback(archive_handle *handle, archive_close_callback *callback)
{
    return set_callback(handle, &archive_read::closer, callback, "archive_read_set_close_callback");
}

int archive_read_set_switch_callback(archive_handle *handle, archive_switch_callback *callback)
{
    return set_callback(handle, &archive_read::switcher, callback, "archive_read_set_switch_callback");
}

int archive_read_set_callback_data2(archive_handle *handle, void *client_data)
{
    if (check(handle, AR_STATE_NEW, "archive_read_set_callback_data2") != AR_OK)
        return AR_FATAL;
    archive_read *a = as_read(handle);
    // The array is allocated only when there is none; otherwise item 0 is replaced and the items
    // after it stay.
    if (a->nodes == 0) {
        a->dataset = static_cast<client_data_item *>(std::calloc(1, sizeof(client_data_item)));
        if (a->dataset == nullptr) {
            archive_set_error(a, ENOMEM, "No memory");
            return AR_FATAL;
        }
        a->nodes = 1;
    }
    a->dataset[0] = client_data_item{0, -1, client_data};
    return AR_OK;
}

int archive_read_add_callback_data(archive_handle *handle, void *client_data, uint32_t index)
{
    if (check(handle, AR_STATE_NEW, "archive_read_add_callback_data") != AR_OK)
        return AR_FATAL;
    archive_read *a = as_read(handle);
    // An index equal to the count is allowed and appends.
    if (index > a->nodes) {
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "Invalid index specified");
        return AR_FATAL;
    }
    void *grown = nullptr;
    size_t count = static_cast<size_t>(a->nodes) + 1;
    // The count and the byte size are both checked before growing; if either would overflow, grown
    // stays null and the failure is reported as lack of memory. The old array remains in place
    // when realloc fails.
    if (a->nodes < UINT32_MAX && count <= SIZE_MAX / sizeof(client_data_item))
        grown = std::realloc(a->dataset, count * sizeof(client_data_item));
    if (grown == nullptr) {
        archive_set_error(a, ENOMEM, "No memory");
        return AR_FATAL;
    }
    a->dataset = static_cast<client_data_item *>(grown);
    // Moves from the end down so that no item is overwritten before it is copied: inserting X at 1
    // into A, B gives A, X, B. Only the data pointer moves along, as the positions and sizes of
    // shifted items have to be learned afresh.
    for (uint32_t i = a->nodes; i > index; --i)
        a->dataset[i] = client_data_item{0, -1, a->dataset[i - 1].data};
    a->dataset[index] = client_data_item{0, -1, client_data};
    ++a->nodes;
    return AR_OK;
}

int archive_read_append_callback_data(archive_handle *handle, void *client_data)
{
    // The magic is tested before nodes is read, since the handle may be of another kind; the call
    // below then rejects it.
    uint32_t nodes = handle->magic == AR_MAGIC_READ ? as_read(handle)->nodes : 0;
    return archive_read_add_callback_data(handle, client_data, nodes);
}

int archive_read_open(archive_handle *handle)
{
    if (check(handle, AR_STATE_NEW, "archive_read_open") != AR_OK)
        return AR_FATAL;
    archive_read *a = as_read(handle);
    archive_clear_error(a);
    if (a->reader == nullptr) {
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "No reader function provided to archive_read_open");
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    // The client data items are created on demand: a handle without any
    // reads with none.
    if (a->nodes == 0 && archive_read_set_callback_data2(a, nullptr) != AR_OK) {
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    a->state = AR_STATE_OPEN;
    auto *bottom = new (std::nothrow) read_stage{};
    if (bottom == nullptr) {
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    bottom->archive = a;
    bottom->vtable = &client_stage_ops;
    bottom->data = a->dataset[0].data;
    bottom->name = "none";
    // Fixed here from the callbacks set so far; without a skipper or seeker the bottom stage is
    // marked unable to skip or seek.
    bottom->can_skip = a->skipper != nullptr;
    bottom->can_seek = a->seeker != nullptr;
    a->cursor = 0;
    if (a->opener != nullptr) {
        int r = a->opener(a, a->dataset[0].data);
        if (r != AR_OK) {
            a->state = AR_STATE_FATAL;
            // The bottom stage is not in the chain yet, so no later close would reach the client's
            // items; they are all closed here and the stage is deleted directly. The caller gets
            // the open callback's own result.
            if (a->closer != nullptr)
                for (uint32_t i = 0; i < a->nodes; ++i)
                    a->closer(a, a->dataset[i].data);
            delete bottom;
            return r;
        }
    }
    a->dataset[0].begin_position = 0;
    a->filter = bottom;

    if (choose_filters(a) < AR_WARN) {
        a->state = AR_STATE_FATAL;
        return AR_FATAL;
    }
    if (choose_format(a) != AR_OK) {
        a->state = AR_STATE_FATAL;
        // Closes the stages at once but leaves them linked; free deletes them later, and their
        // closed flags prevent a second close.
        close_filters(a);
        return AR_FATAL;
    }
    a->state = AR_STATE_HEADER;
    return AR_OK;
}

int archive_read_data_skip(archive_handle *handle)
{
    if (check(handle, AR_STATE_DATA | AR_STATE_DATA_RECOVERY, "archive_read_data_skip") != AR_OK)
        return AR_FATAL;
    archive_read *a = as_read(handle);
    int r = skip_entry_data(a);
    // Any result short of fatal leads to the header state, so the next header call does not skip
    // again.
    a->state = r == AR_FATAL ? AR_STATE_FATAL : AR_STATE_HEADER;
    return r;
}

// Stays 0 until the first header is read, and counts decoded bytes, not bytes of the compressed
// input.
int64_t archive_read_header_position(archive_handle *handle)
{
    if (check(handle, AR_STATE_ANY, "archive_read_header_position") != AR_OK)
        return AR_FATAL;
    return as_read(handle)->header_position;
}

int archive_read_extract_set_skip_file(archive_handle *handle, int64_t dev, int64_t ino)
{
    if (check(handle, AR_STATE_ANY, "archive_read_extract_set_skip_file") != AR_OK)
        return AR_FATAL;
    archive_read *a = as_read(handle);
    // Only recorded here; archive_read_extract_to_disk passes the pair to the disk writer for
    // every entry it extracts.
    a->skip_file_set = 1;
    a->skip_file_dev = dev;
    a->skip_file_ino = ino;
    return AR_OK;
}

int __archive_read_register_bidder(archive_read *a, void *data, const read_bidder_ops *ops)
{
    if (check(a, AR_STATE_NEW, "__archive_read_register_bidder") != AR_OK)
        return AR_FATAL;
    for (read_bidder &bidder : a->bidders) {
        if (bidder.ops != nullptr)
            continue;
        // A bidder without bid or init keeps its slot but never bids.
        static constexpr read_bidder_ops broken = {};
        bidder.data = data;
        // The table is kept by pointer, so it must outlive the handle. A null table is replaced by
        // the static empty one, as a null ops would mark the slot as free.
        bidder.ops = ops != nullptr ? ops : &broken;
        if (ops == nullptr || ops->bid == nullptr || ops->init == nullptr) {
            archive_set_error(a, AR_ERRNO_PROGRAMMER, "Internal error: no bid/init for filter bidder");
            return AR_FATAL;
        }
        return AR_OK;
    }
    // The data was not stored in this case, so it remains the caller's to release.
    archive_set_error(a, ENOMEM, "Not enough slots for filter registration");
    return AR_FATAL;
}

int __archive_read_register_format(archive_read *a, const read_format_slot &format)
{
    if (check(a, AR_STATE_NEW, "__archive_read_register_format") != AR_OK)
        return AR_FATAL;
    for (read_format_slot &slot : a->formats) {
        // The bid function identifies a format. Slots fill from the front, so a duplicate is met
        // before the first free slot; the new slot's data is then not taken over.
        if (slot.bid == format.bid)
            return AR_WARN;
        if (slot.bid == nullptr) {
            slot = format;
            return AR_OK;
        }
    }
    archive_set_error(a, ENOMEM, "Not enough slots for format registration");
    return AR_FATAL;
}

int __archive_read_stage_metadata(archive_read *a, archive_entry *entry)
{
    // Only the top stage is asked: with two decoders stacked, a name or time carried by the lower
    // one is not used.
    read_stage *top = a->filter;
    if (top == nullptr || top->vtable == nullptr || top->vtable->read_header == nullptr)
        return AR_OK;
    return top->vtable->read_header(top, entry);
}
