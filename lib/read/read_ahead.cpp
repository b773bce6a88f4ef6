// Read-ahead, consume, skip and seek on the stages of a read handle.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "read/read_handle.h"

namespace {

// First size of the copy buffer; it doubles from here as data arrives.
constexpr size_t copy_buffer_start = 4096;
// Above this, a skip that the client cannot do seeks instead of reading.
constexpr int64_t seek_skip_threshold = 0x10000;

void forget_client_block(read_stage *stage)
{
    stage->client_buff = nullptr;
    stage->client_next = nullptr;
    stage->client_total = 0;
    stage->client_avail = 0;
}

void empty_buffers(read_stage *stage)
{
    stage->next = stage->buffer;
    stage->avail = 0;
    forget_client_block(stage);
}

const void *peek_failed(read_stage *stage, ar_ssize_t &avail)
{
    stage->fatal = true;
    avail = AR_FATAL;
    return nullptr;
}

// Makes room in the copy buffer for `target` bytes of joined data. The size
// grows by doubling but never past what was asked for (`wanted`), and only
// as far as the data at hand needs.
bool reserve_copy(read_stage *stage, size_t target, size_t wanted)
{
    if (target > stage->buffer_size) {
        size_t size = stage->buffer_size != 0 ? stage->buffer_size : copy_buffer_start;
        while (size < target)
            size = size > SIZE_MAX / 2 ? wanted : size * 2;
        size = std::min(size, wanted);
        auto *grown = static_cast<unsigned char *>(std::malloc(size));
        if (grown == nullptr) {
            archive_set_error(stage->archive, ENOMEM, "Unable to allocate copy buffer");
            return false;
        }
        if (stage->avail > 0)
            std::memcpy(grown, stage->next, stage->avail);
        std::free(stage->buffer);
        stage->buffer = grown;
        stage->buffer_size = size;
        stage->next = grown;
    } else if (static_cast<size_t>(stage->next - stage->buffer) + target > stage->buffer_size) {
        std::memmove(stage->buffer, stage->next, stage->avail);
        stage->next = stage->buffer;
    }
    return true;
}

}  // namespace

const void *__archive_read_stage_peek(read_stage *stage, size_t min, ar_ssize_t *avail_out)
{
    ar_ssize_t ignored = 0;
    ar_ssize_t &avail = avail_out != nullptr ? *avail_out : ignored;
    if (stage->fatal) {
        avail = AR_FATAL;
        return nullptr;
    }
    const size_t wanted = min == 0 ? 1 : min;
    for (;;) {
        // The copied bytes, if any, are the ones just before client_next:
        // give them back and answer from the client block itself.
        if (stage->client_total >= stage->client_avail + stage->avail &&
            stage->client_avail + stage->avail >= wanted) {
            stage->client_next -= stage->avail;
            stage->client_avail += stage->avail;
            stage->next = stage->buffer;
            stage->avail = 0;
            avail = static_cast<ar_ssize_t>(stage->client_avail);
            return stage->client_next;
        }
        if (stage->avail >= wanted) {
            avail = static_cast<ar_ssize_t>(stage->avail);
            return stage->next;
        }
        if (stage->client_avail == 0) {
            ar_ssize_t got = 0;
            const void *block = nullptr;
            if (!stage->end_of_file)
                got = stage->vtable->read(stage, &block);
            if (got < 0) {
                forget_client_block(stage);
                return peek_failed(stage, avail);
            }
            if (got == 0) {
                stage->end_of_file = true;
                forget_client_block(stage);
                avail = static_cast<ar_ssize_t>(stage->avail);
                if (min == 0) {
                    static const unsigned char nothing = 0;
                    return stage->avail > 0 ? static_cast<const void *>(stage->next) : &nothing;
                }
                return nullptr;
            }
            stage->client_buff = block;
            stage->client_next = static_cast<const unsigned char *>(block);
            stage->client_total = static_cast<size_t>(got);
            stage->client_avail = static_cast<size_t>(got);
            continue;
        }
        size_t take = std::min(wanted - stage->avail, stage->client_avail);
        if (!reserve_copy(stage, stage->avail + take, wanted))
            return peek_failed(stage, avail);
        std::memcpy(stage->next + stage->avail, stage->client_next, take);
        stage->avail += take;
        stage->client_next += take;
        stage->client_avail -= take;
    }
}

const void *__archive_read_peek(archive_read *a, size_t min, ar_ssize_t *avail)
{
    return __archive_read_stage_peek(a->filter, min, avail);
}

int64_t __archive_read_stage_advance(read_stage *stage, int64_t request)
{
    if (stage->fatal)
        return -1;
    if (request <= 0)
        return 0;
    int64_t done = 0;
    auto take_from = [&](auto &next, size_t &avail) {
        size_t take = static_cast<size_t>(std::min<int64_t>(request - done, static_cast<int64_t>(avail)));
        next += take;
        avail -= take;
        done += static_cast<int64_t>(take);
        stage->position += static_cast<int64_t>(take);
    };
    take_from(stage->next, stage->avail);
    take_from(stage->client_next, stage->client_avail);
    if (done == request)
        return done;

    archive_read *a = stage->archive;
    if (stage->can_skip) {
        while (done < request) {
            int64_t skipped = a->skipper(a, stage->data, request - done);
            if (skipped < 0 || skipped > request - done) {
                stage->fatal = true;
                return AR_FATAL;
            }
            if (skipped == 0)
                break;
            stage->position += skipped;
            done += skipped;
        }
        if (done == request)
            return done;
    }
    if (stage->can_seek && request - done > seek_skip_threshold) {
        int64_t remaining = request - done;
        if (stage->position > INT64_MAX - remaining) {
            stage->fatal = true;
            return AR_FATAL;
        }
        int64_t target = stage->position + remaining;
        int64_t reached = __archive_read_stage_seek(stage, target, SEEK_SET);
        if (reached == target)
            return request;
        // A source that cannot seek (a pipe) fails without moving: read instead.
        if (reached != AR_FAILED) {
            stage->fatal = true;
            return AR_FATAL;
        }
        archive_clear_error(a);
    }
    while (done < request) {
        const void *block = nullptr;
        ar_ssize_t got = stage->end_of_file ? 0 : stage->vtable->read(stage, &block);
        if (got < 0) {
            forget_client_block(stage);
            stage->fatal = true;
            return got;
        }
        if (got == 0) {
            forget_client_block(stage);
            stage->end_of_file = true;
            return done;
        }
        int64_t remaining = request - done;
        if (got > remaining) {
            stage->client_buff = block;
            stage->client_total = static_cast<size_t>(got);
            stage->client_next = static_cast<const unsigned char *>(block) + remaining;
            stage->client_avail = static_cast<size_t>(got - remaining);
            got = static_cast<ar_ssize_t>(remaining);
        } else {
            forget_client_block(stage);
        }
        done += got;
        stage->position += got;
    }
    return done;
}

int64_t __archive_read_stage_discard(read_stage *stage, int64_t n)
{
    if (n < 0)
        return AR_FATAL;
    if (n == 0)
        return 0;
    int64_t skipped = __archive_read_stage_advance(stage, n);
    if (skipped == n)
        return n;
    // A stage that failed (a decoder, a child process) has said why already.
    if (skipped < 0 && archive_errno(stage->archive) != 0)
        return AR_FATAL;
    archive_set_error(stage->archive, AR_ERRNO_MISC, "Truncated input file (needed %jd bytes, only %jd available)",
                      static_cast<intmax_t>(n), static_cast<intmax_t>(skipped < 0 ? 0 : skipped));
    return AR_FATAL;
}

int64_t __archive_read_discard(archive_read *a, int64_t n) { return __archive_read_stage_discard(a->filter, n); }

namespace {

// Learns the size of item i by switching to it and seeking to its end.
int64_t learn_item_size(read_stage *stage, uint32_t i)
{
    archive_read *a = stage->archive;
    client_data_item &item = a->dataset[i];
    int r = read_client_switch(a, i);
    if (r != AR_OK)
        return r;
    int64_t size = a->seeker(a, item.data, 0, SEEK_END);
    if (size < 0)
        return size;
    item.total_size = size;
    stage->position = item.begin_position + size;
    return AR_OK;
}

// Fills begin_position of item i from the item before it (whose size is known).
bool place_item(archive_read *a, uint32_t i)
{
    if (i == 0) {
        a->dataset[0].begin_position = 0;
        return true;
    }
    const client_data_item &before = a->dataset[i - 1];
    if (before.begin_position > INT64_MAX - before.total_size)
        return false;
    a->dataset[i].begin_position = before.begin_position + before.total_size;
    return true;
}

// Finds the item holding `offset` and fills sizes on the way. The item's
// index, or a negative status.
int64_t find_item_from_start(read_stage *stage, int64_t offset)
{
    archive_read *a = stage->archive;
    for (uint32_t i = 0;; ++i) {
        if (!place_item(a, i))
            return AR_FATAL;
        client_data_item &item = a->dataset[i];
        if (item.total_size < 0) {
            int64_t r = learn_item_size(stage, i);
            if (r < 0)
                return r;
        }
        if (i + 1 == a->nodes || offset < item.begin_position + item.total_size)
            return i;
    }
}

int64_t find_item_from_end(read_stage *stage, int64_t offset, int64_t &target)
{
    archive_read *a = stage->archive;
    for (uint32_t i = 0; i < a->nodes; ++i) {
        if (!place_item(a, i))
            return AR_FATAL;
        if (a->dataset[i].total_size < 0) {
            int64_t r = learn_item_size(stage, i);
            if (r < 0)
                return r;
        }
    }
    const client_data_item &last = a->dataset[a->nodes - 1];
    if (last.begin_position > INT64_MAX - last.total_size)
        return AR_FATAL;
    int64_t total = last.begin_position + last.total_size;
    if ((offset > 0 && total > INT64_MAX - offset))
        return AR_FATAL;
    target = total + offset;
    uint32_t i = a->nodes - 1;
    while (i > 0 && target < a->dataset[i].begin_position)
        --i;
    return i;
}

}  // namespace

int64_t __archive_read_stage_seek(read_stage *stage, int64_t offset, int whence)
{
    if (stage->closed || stage->fatal)
        return AR_FATAL;
    if (!stage->can_seek)
        return AR_FAILED;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return AR_FATAL;
    archive_read *a = stage->archive;
    const uint32_t saved_cursor = a->cursor;
    const int64_t saved_position = stage->position;

    int64_t r = AR_OK;
    int64_t target = offset;
    if (whence == SEEK_CUR) {
        if ((offset > 0 && stage->position > INT64_MAX - offset) || (offset < 0 && stage->position < INT64_MIN - offset))
            r = AR_FATAL;
        else
            target = stage->position + offset;
    }
    if (r == AR_OK)
        r = whence == SEEK_END ? find_item_from_end(stage, offset, target) : find_item_from_start(stage, target);
    if (r >= 0) {
        auto i = static_cast<uint32_t>(r);
        const client_data_item &item = a->dataset[i];
        if (target < item.begin_position || target - item.begin_position > item.total_size) {
            r = AR_FATAL;
        } else {
            r = read_client_switch(a, i);
            if (r == AR_OK) {
                r = a->seeker(a, item.data, target - item.begin_position, SEEK_SET);
                if (r >= 0) {
                    r += item.begin_position;
                    stage->position = r;
                }
            }
        }
    }
    if (r == AR_FAILED && a->cursor == saved_cursor && stage->position == saved_position)
        return AR_FAILED;
    empty_buffers(stage);
    if (r < 0) {
        stage->position = -1;
        stage->fatal = true;
    } else {
        stage->end_of_file = false;
    }
    return r;
}

int64_t __archive_read_seek(archive_read *a, int64_t offset, int whence)
{
    return __archive_read_stage_seek(a->filter, offset, whence);
}
