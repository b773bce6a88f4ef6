// The read handle over a scripted client, with test filters and a test format.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/entry.h"
#include "scripted_client.h"
#include "support/harness.h"
#include "support/python_tar.h"
#include "tessarolin/entry.h"
#include "tessarolin/write.h"

namespace {

using testing_support::scripted_client;

// Frees the handle when the pointer goes away, also after a failed ASSERT. Tests that check what
// freeing does call reset() themselves.
struct read_handle_deleter {
    void operator()(archive_handle *h) const { archive_read_free(h); }
};
using read_handle_ptr = std::unique_ptr<archive_handle, read_handle_deleter>;

read_handle_ptr new_handle() { return read_handle_ptr(archive_read_new()); }

// Gives a printable string even when no error is set, since a std::string must not be built from a
// null pointer.
std::string error_of(archive_handle *h)
{
    const char *e = archive_error_string(h);
    return e != nullptr ? e : "(none)";
}

// --- A test filter: "L:" in front of the data is one layer; the stage
// passes the rest through. The "tie" bidder bids as much, "weak" less.

int layer_closes = 0;

// The state of one layer stage. The block handed downstream points into out, so it stays valid
// until the next read of the same stage replaces it.
struct layer_state {
    std::string out;
    bool prefix_done = false;
};

// Peeks without consuming, so that every bidder sees the same bytes and the chosen stage still
// finds its prefix. Input shorter than two bytes gives a null pointer and therefore no match.
bool starts_with_layer(read_stage *upstream)
{
    ar_ssize_t avail = 0;
    const void *p = __archive_read_stage_peek(upstream, 2, &avail);
    return p != nullptr && std::memcmp(p, "L:", 2) == 0;
}

// Drops the prefix on the first call, then passes on whatever the upstream stage has ready, one
// block per call. It returns the block's length, 0 at the end or AR_FATAL.
ar_ssize_t layer_read(read_stage *stage, const void **block)
{
    auto *state = static_cast<layer_state *>(stage->data);
    if (!state->prefix_done) {
        if (__archive_read_stage_discard(stage->upstream, 2) < 0)
            return AR_FATAL;
        state->prefix_done = true;
    }
    ar_ssize_t avail = 0;
    const void *p = __archive_read_stage_peek(stage->upstream, 1, &avail);
    // Both an error and the end of input give a null pointer; only the sign of avail tells them
    // apart, so it is tested first.
    if (avail < 0)
        return AR_FATAL;
    if (p == nullptr)
        return 0;
    // Copied before the discard, because the upstream bytes may not be relied on once they are
    // consumed.
    state->out.assign(static_cast<const char *>(p), static_cast<size_t>(avail));
    __archive_read_stage_discard(stage->upstream, avail);
    *block = state->out.data();
    return avail;
}

// Releases the state that layer_init_named allocated. The counter lets tests check that each stage
// is closed exactly once, whether the open succeeded or not.
int layer_close(read_stage *stage)
{
    ++layer_closes;
    delete static_cast<layer_state *>(stage->data);
    stage->data = nullptr;
    return AR_OK;
}

constexpr read_stage_ops layer_stage_ops = {layer_read, layer_close, nullptr};

// Fills in the stage once its bidder has won. The name is kept as a pointer, which is fine for the
// literals passed here. No input is read yet; that waits for layer_read.
int layer_init_named(read_stage *stage, const char *name, int32_t code)
{
    stage->vtable = &layer_stage_ops;
    stage->data = new layer_state;
    stage->name = name;
    stage->code = code;
    return AR_OK;
}

// Zero means the input is not this filter's. Any positive value competes with the other bidders,
// and the highest is taken.
int32_t layer_bid(read_bidder *, read_stage *upstream) { return starts_with_layer(upstream) ? 10 : 0; }
int32_t weak_bid(read_bidder *, read_stage *upstream) { return starts_with_layer(upstream) ? 5 : 0; }
int layer_init(read_stage *stage) { return layer_init_named(stage, "layer", 101); }
int tie_init(read_stage *stage) { return layer_init_named(stage, "tie", 102); }
// Combined with layer_bid below, this wins the bidding and then fails to start.
int failing_init(read_stage *) { return AR_FATAL; }

constexpr read_bidder_ops layer_bidder = {layer_bid, layer_init, nullptr};
// Both this bidder and the next one start a stage named "tie", so a stage named "layer" can only
// come from layer_bidder.
constexpr read_bidder_ops weak_bidder = {weak_bid, tie_init, nullptr};
constexpr read_bidder_ops tie_bidder = {layer_bid, tie_init, nullptr};
constexpr read_bidder_ops failing_bidder = {layer_bid, failing_init, nullptr};

// --- A test format: records "R" + 3-letter name + 4-digit size, then the
// data. Records starting "F", "T" or "W" (8 bytes, no data) answer
// AR_FAILED, AR_RETRY and AR_WARN. It has no read_data_skip, so skipping
// reads the data through.

struct record_state {
    // Bytes of the current record that record_data has not handed out yet.
    int64_t remaining = 0;
    int64_t offset = 0;
    // Length of the block handed out last. It points straight into the input, so it may be
    // consumed only when the caller asks for more.
    int64_t unconsumed = 0;
};

// Relies on a->format being the record format, which holds inside its own callbacks.
record_state *record_of(archive_read *a) { return static_cast<record_state *>(a->format->data); }

// One byte is enough to decide, and it is only peeked at, so the header is still complete for
// record_header.
int record_bid(archive_read *a, int)
{
    ar_ssize_t avail = 0;
    const char *p = static_cast<const char *>(__archive_read_peek(a, 1, &avail));
    return p != nullptr && std::strchr("RFTW", p[0]) != nullptr ? 8 : 0;
}

// Reads one 8-byte record head. "Rone0003" gives the name "one" and 3 bytes of data. Fewer than 8
// bytes left counts as the end of the archive, while a negative count is a read error.
int record_header(archive_read *a, archive_entry *entry)
{
    record_state *r = record_of(a);
    ar_ssize_t avail = 0;
    const char *p = static_cast<const char *>(__archive_read_peek(a, 8, &avail));
    if (p == nullptr)
        return avail < 0 ? AR_FATAL : AR_EOF;
    // The head is copied because p may no longer be used after the discard.
    std::string head(p, 8);
    __archive_read_discard(a, 8);
    // Reset before the switch, so that the records without data do not inherit a remainder from
    // the one before.
    r->offset = 0;
    r->remaining = 0;
    r->unconsumed = 0;
    switch (head[0]) {
    case 'F': return AR_FAILED;
    case 'T': return AR_RETRY;
    default: break;
    }
    archive_entry_copy_pathname(entry, head.substr(1, 3).c_str());
    r->remaining = std::stoll(head.substr(4));
    archive_entry_set_size(entry, r->remaining);
    return head[0] == 'W' ? AR_WARN : AR_OK;
}

// Hands out the record's data in pieces as the input delivers them, without copying. Each call
// first consumes the piece given by the previous call.
int record_data(archive_read *a, const void **block, size_t *size, int64_t *offset)
{
    record_state *r = record_of(a);
    // On the first call after a header this is 0 and discards nothing.
    __archive_read_discard(a, r->unconsumed);
    r->unconsumed = 0;
    *offset = r->offset;
    *size = 0;
    *block = nullptr;
    // At the end the block is empty and the offset equals the record's size.
    if (r->remaining == 0)
        return AR_EOF;
    ar_ssize_t avail = 0;
    const void *p = __archive_read_peek(a, 1, &avail);
    // Data is still due here, so running out of input is an error and not the end of the record.
    if (p == nullptr)
        return AR_FATAL;
    // The input block may already contain the next record. With 5 bytes available and 3 remaining,
    // only 3 are handed out.
    int64_t n = std::min<int64_t>(avail, r->remaining);
    *block = p;
    *size = static_cast<size_t>(n);
    r->offset += n;
    r->remaining -= n;
    r->unconsumed = n;
    return AR_OK;
}

int record_cleanup(archive_read *a)
{
    delete record_of(a);
    return AR_OK;
}

// The new record_state belongs to the format from here on, and record_cleanup deletes it.
int register_records(archive_handle *h)
{
    return __archive_read_register_format(as_read(h), {.data = new record_state,
                                                       .name = "record",
                                                       .bid = record_bid,
                                                       .read_header = record_header,
                                                       .read_data = record_data,
                                                       .cleanup = record_cleanup});
}

// Collects the data of the current entry. The loop stops at the first result other than AR_OK, so
// an error shows only as missing data.
std::string read_all_data(archive_handle *h)
{
    std::string data;
    const void *block;
    size_t size;
    int64_t offset;
    while (archive_read_data_block(h, &block, &size, &offset) == AR_OK)
        data.append(static_cast<const char *>(block), size);
    return data;
}

TEST(ReadHandle, FiltersByBiddingThenFormat)
{
    // The input is 25 bytes: two prefixes of 2, a record of 8 + 3 and one of 8 + 2. Blocks of 5
    // make heads and data straddle block borders.
    scripted_client client({"L:L:Rone0003abcRtwo0002xy"}, 5);
    auto h = new_handle();
    // The weak bidder is registered first to show that a higher bid beats an earlier slot. The tie
    // bidder comes last, with the same bid as the layer bidder.
    ASSERT_EQ(__archive_read_register_bidder(as_read(h.get()), nullptr, &weak_bidder), AR_OK);
    ASSERT_EQ(__archive_read_register_bidder(as_read(h.get()), nullptr, &layer_bidder), AR_OK);
    ASSERT_EQ(__archive_read_register_bidder(as_read(h.get()), nullptr, &tie_bidder), AR_OK);
    ASSERT_EQ(register_records(h.get()), AR_OK);
    client.install(h.get(), false, false, false);
    ASSERT_EQ(archive_read_open(h.get()), AR_OK) << error_of(h.get());

    // The highest bid wins and the earlier slot wins a tie.
    EXPECT_EQ(archive_filter_count(h.get()), 3);
    EXPECT_STREQ(archive_filter_name(h.get(), 0), "layer");
    EXPECT_STREQ(archive_filter_name(h.get(), 1), "layer");
    EXPECT_STREQ(archive_filter_name(h.get(), -1), "none");
    EXPECT_EQ(archive_filter_code(h.get(), 0), 101);
    EXPECT_EQ(archive_filter_code(h.get(), 3), -1);
    EXPECT_EQ(archive_filter_name(h.get(), -2), nullptr);

    archive_entry *entry = nullptr;
    ASSERT_EQ(archive_read_next_header(h.get(), &entry), AR_OK);
    EXPECT_STREQ(archive_entry_pathname(entry), "one");
    EXPECT_EQ(archive_read_header_position(h.get()), 0);
    // The unread data is skipped before the next header.
    ASSERT_EQ(archive_read_next_header(h.get(), &entry), AR_OK);
    EXPECT_STREQ(archive_entry_pathname(entry), "two");
    // Positions count decoded bytes: the first record takes 8 + 3 = 11.
    EXPECT_EQ(archive_read_header_position(h.get()), 11);
    EXPECT_EQ(as_read(h.get())->entry_declared_size, 2);
    EXPECT_EQ(read_all_data(h.get()), "xy");
    EXPECT_EQ(archive_read_next_header(h.get(), &entry), AR_EOF);
    EXPECT_EQ(archive_file_count(h.get()), 2);
    // The top stage delivered 25 - 4 = 21 bytes without the two prefixes, and the bottom one read
    // all 25.
    EXPECT_EQ(archive_filter_bytes(h.get(), 0), 21);
    EXPECT_EQ(archive_filter_bytes(h.get(), -1), 25);
}

TEST(ReadHandle, TwentyFiveLayersButNotTwentySix)
{
    for (int layers : {25, 26}) {
        SCOPED_TRACE(layers);
        std::string input;
        for (int i = 0; i < layers; ++i)
            input += "L:";
        // The odd block size lets the two-byte prefixes fall across block borders.
        scripted_client client({input + "Rabc0000"}, 7);
        auto h = new_handle();
        __archive_read_register_bidder(as_read(h.get()), nullptr, &layer_bidder);
        register_records(h.get());
        client.install(h.get(), false, false, false);
        // The counter is shared by all tests, so it starts from zero here.
        layer_closes = 0;
        if (layers == 25) {
            ASSERT_EQ(archive_read_open(h.get()), AR_OK) << error_of(h.get());
            // 25 layers and the bottom stage.
            EXPECT_EQ(archive_filter_count(h.get()), 26);
        } else {
            EXPECT_EQ(archive_read_open(h.get()), AR_FATAL);
            EXPECT_EQ(error_of(h.get()), "Input requires too many filters for decoding");
            EXPECT_EQ(archive_errno(h.get()), AR_ERRNO_FILE_FORMAT);
        }
        h.reset();
        // Both runs built 25 layers, since the 26th was refused before it existed. Once the handle
        // is freed, each one has been closed once, after the failed open too.
        EXPECT_EQ(layer_closes, 25);
    }
}

TEST(ReadHandle, FailedInitReleasesTheChain)
{
    scripted_client client({"L:Rabc0000"}, 4);
    auto h = new_handle();
    __archive_read_register_bidder(as_read(h.get()), nullptr, &failing_bidder);
    register_records(h.get());
    client.install(h.get(), false, false, false);
    EXPECT_EQ(archive_read_open(h.get()), AR_FATAL);
    // A failed start tears down the whole chain and not just the new stage. The client is closed
    // as well, while the handle itself still exists.
    EXPECT_EQ(as_read(h.get())->filter, nullptr);
    EXPECT_EQ(archive_filter_count(h.get()), 0);
    EXPECT_EQ(client.log, "open 0;close 0;");
}

TEST(ReadHandle, CloseKeepsTheStagesUntilFree)
{
    scripted_client client({"L:Rabc0001z"}, 4);
    auto h = new_handle();
    __archive_read_register_bidder(as_read(h.get()), nullptr, &layer_bidder);
    register_records(h.get());
    client.install(h.get(), false, false, false);
    ASSERT_EQ(archive_read_open(h.get()), AR_OK);
    layer_closes = 0;
    EXPECT_EQ(archive_read_close(h.get()), AR_OK);
    // Closing again is harmless and does not reach the client a second time, as the log at the end
    // shows.
    EXPECT_EQ(archive_read_close(h.get()), AR_OK);
    EXPECT_STREQ(archive_filter_name(h.get(), 0), "layer");
    // The first block is "L:Ra". The layer has consumed its prefix and the two bytes behind it,
    // and nothing more was read.
    EXPECT_EQ(archive_filter_bytes(h.get(), -1), 4);
    h.reset();
    // Closing the handle has left the stage alive, so that its name and byte count could still be
    // asked for; freeing the handle closes it.
    EXPECT_EQ(layer_closes, 1);
    EXPECT_EQ(client.log, "open 0;close 0;");
}

TEST(ReadHandle, HeaderResultsDriveTheState)
{
    // Four records: a warning with the data "xy", a retry and a failure of 8 bytes each, and a
    // good one with the data "q".
    scripted_client client({"Wabc0002xyT0000000F0000000Rdef0001q"}, 64);
    auto h = new_handle();
    register_records(h.get());
    client.install(h.get(), false, false, false);
    ASSERT_EQ(archive_read_open(h.get()), AR_OK);
    archive_entry *entry = nullptr;
    EXPECT_EQ(archive_read_next_header(h.get(), &entry), AR_WARN);
    EXPECT_EQ(h->state, AR_STATE_DATA);
    // The unread "xy" is skipped first. A retry leaves the handle in the data state, so the next
    // header can be asked for directly.
    EXPECT_EQ(archive_read_next_header(h.get(), &entry), AR_RETRY);
    EXPECT_EQ(h->state, AR_STATE_DATA);
    EXPECT_EQ(archive_read_next_header(h.get(), &entry), AR_FAILED);
    EXPECT_EQ(h->state, AR_STATE_DATA_RECOVERY);
    // The failed header set no size, and the one from an earlier entry must not remain.
    EXPECT_EQ(as_read(h.get())->entry_declared_size, -1);
    // Data of a failed header may only be skipped.
    EXPECT_EQ(archive_read_data_skip(h.get()), AR_OK);
    // Skipping is the way back from a failed header: it returns the handle to the state where the
    // next header can be read.
    EXPECT_EQ(h->state, AR_STATE_HEADER);
    EXPECT_EQ(archive_read_next_header(h.get(), &entry), AR_OK);
    EXPECT_EQ(read_all_data(h.get()), "q");
    EXPECT_EQ(archive_read_next_header(h.get(), &entry), AR_EOF);
    EXPECT_EQ(h->state, AR_STATE_EOF);
    // The warning, retry and failed headers all count as entries, the end of the archive does not.
    EXPECT_EQ(archive_file_count(h.get()), 4);
}

TEST(ReadHandle, DataBlockIsRefusedInDataRecovery)
{
    scripted_client client({"F0000000Rdef0001q"}, 64);
    auto h = new_handle();
    register_records(h.get());
    client.install(h.get(), false, false, false);
    ASSERT_EQ(archive_read_open(h.get()), AR_OK);
    archive_entry *entry = nullptr;
    ASSERT_EQ(archive_read_next_header(h.get(), &entry), AR_FAILED);
    const void *block;
    size_t size;
    int64_t offset;
    // Asking for data after a failed header ruins the handle, unlike skipping it. Only the next
    // entry is lost to the caller by that; closing still succeeds.
    EXPECT_EQ(archive_read_data_block(h.get(), &block, &size, &offset), AR_FATAL);
    EXPECT_EQ(h->state, AR_STATE_FATAL);
    EXPECT_EQ(archive_read_close(h.get()), AR_OK);
}

TEST(ReadHandle, EmptyInputNeedsTheEmptyFormat)
{
    // The record format cannot claim empty input, because record_bid finds no byte to look at and
    // bids 0. Without the empty format no bid is left, and the open fails.
    for (bool with_empty : {true, false}) {
        SCOPED_TRACE(with_empty);
        scripted_client client({""}, 16);
        auto h = new_handle();
        register_records(h.get());
        if (with_empty) {
            EXPECT_EQ(archive_read_support_format_all(h.get()), AR_OK);
        }
        client.install(h.get(), false, false, false);
        if (!with_empty) {
            EXPECT_EQ(archive_read_open(h.get()), AR_FATAL);
            EXPECT_EQ(error_of(h.get()), "Unrecognized archive format");
            continue;
        }
        ASSERT_EQ(archive_read_open(h.get()), AR_OK);
        archive_entry *entry = nullptr;
        // An empty archive is valid and simply has no entries.
        EXPECT_EQ(archive_read_next_header(h.get(), &entry), AR_EOF);
        EXPECT_STREQ(archive_format_name(h.get()), "Empty file");
        EXPECT_EQ(archive_format(h.get()), AR_FORMAT_EMPTY);
    }
}

TEST(ReadHandle, OpenFailures)
{
    {
        auto h = new_handle();
        EXPECT_EQ(archive_read_open(h.get()), AR_FATAL);
        EXPECT_EQ(error_of(h.get()), "No reader function provided to archive_read_open");
        // A failed open makes the handle fatal, so it cannot be opened again after adding the
        // reader.
        EXPECT_EQ(h->state, AR_STATE_FATAL);
    }
    {
        scripted_client client({"Rabc0000"}, 16);
        auto h = new_handle();
        client.install(h.get(), false, false, false);
        // The reader is there this time, so the check for formats is what fails.
        EXPECT_EQ(archive_read_open(h.get()), AR_FATAL);
        EXPECT_EQ(error_of(h.get()), "No formats registered");
    }
    {
        // A failing opener: every item is closed and the opener's result returned.
        scripted_client client({"a", "b"}, 16);
        auto h = new_handle();
        client.install(h.get(), false, false, false);
        // Set after install() to replace the scripted opener. The replacement writes nothing to
        // the log, which is why only the two closes appear there.
        archive_read_set_open_callback(h.get(), [](archive_handle *, void *) { return AR_FAILED; });
        EXPECT_EQ(archive_read_open(h.get()), AR_FAILED);
        EXPECT_EQ(client.log, "close 0;close 1;");
        EXPECT_EQ(h->state, AR_STATE_FATAL);
    }
}

TEST(ReadHandle, FormatBidThatConsumesIsSeekedBack)
{
    // This bid takes three bytes from the input instead of only peeking, so the next format would
    // start at "c0000" and not at the "R".
    auto greedy_bid = [](archive_read *a, int) {
        __archive_read_discard(a, 3);
        return 1;
    };
    for (bool seeker : {true, false}) {
        SCOPED_TRACE(seeker);
        scripted_client client({"Rabc0000"}, 16);
        auto h = new_handle();
        __archive_read_register_format(as_read(h.get()), {.name = "greedy", .bid = greedy_bid});
        register_records(h.get());
        client.install(h.get(), false, false, seeker);
        if (seeker) {
            // The handle seeks back to 0 after the greedy bid, so record_bid sees the "R" and its
            // 8 beats the greedy 1. Without a seeker the bytes cannot be recovered, and the open
            // has to fail.
            ASSERT_EQ(archive_read_open(h.get()), AR_OK);
            EXPECT_EQ(as_read(h.get())->filter->position, 0);
            EXPECT_STREQ(as_read(h.get())->format->name, "record");
        } else {
            EXPECT_EQ(archive_read_open(h.get()), AR_FATAL);
        }
    }
}

TEST(ReadHandle, Registration)
{
    auto h = new_handle();
    archive_read *a = as_read(h.get());
    // The same bidder may be registered repeatedly, and each time takes a slot of its own until
    // all are in use.
    for (int i = 0; i < READ_BIDDER_SLOTS; ++i)
        ASSERT_EQ(__archive_read_register_bidder(a, nullptr, &layer_bidder), AR_OK);
    EXPECT_EQ(__archive_read_register_bidder(a, nullptr, &layer_bidder), AR_FATAL);
    EXPECT_EQ(error_of(h.get()), "Not enough slots for filter registration");

    auto h2 = new_handle();
    constexpr read_bidder_ops no_init = {layer_bid, nullptr, nullptr};
    EXPECT_EQ(__archive_read_register_bidder(as_read(h2.get()), nullptr, &no_init), AR_FATAL);
    EXPECT_EQ(error_of(h2.get()), "Internal error: no bid/init for filter bidder");
    EXPECT_NE(as_read(h2.get())->bidders[0].ops, nullptr);  // the slot stays taken

    EXPECT_EQ(archive_read_support_format_empty(h.get()), AR_OK);
    // Registering a format twice is a warning, and the second format slot stays empty, as the next
    // line checks.
    EXPECT_EQ(archive_read_support_format_empty(h.get()), AR_WARN);
    EXPECT_EQ(as_read(h.get())->formats[1].bid, nullptr);

    // The missing support is a warning and not a failure, so a caller can go on with the other
    // formats.
    EXPECT_EQ(archive_read_support_format_xar(h.get()), AR_WARN);
    EXPECT_EQ(error_of(h.get()), "Xar not supported on this platform");
}

TEST(ReadHandle, CallbackDataItems)
{
    auto h = new_handle();
    int x = 0, y = 0, z = 0;
    EXPECT_EQ(archive_read_set_callback_data2(h.get(), &x), AR_OK);
    EXPECT_EQ(archive_read_append_callback_data(h.get(), &y), AR_OK);
    // Inserting at 0 moves the existing items up, giving z, x, y.
    EXPECT_EQ(archive_read_add_callback_data(h.get(), &z, 0), AR_OK);
    archive_read *a = as_read(h.get());
    ASSERT_EQ(a->nodes, 3u);
    EXPECT_EQ(a->dataset[0].data, &z);
    EXPECT_EQ(a->dataset[1].data, &x);
    EXPECT_EQ(a->dataset[2].data, &y);
    // The size of an item is unknown, marked by -1, until reading or seeking finds it out.
    EXPECT_EQ(a->dataset[2].total_size, -1);
    // With three items, index 4 would leave a gap.
    EXPECT_EQ(archive_read_add_callback_data(h.get(), &z, 4), AR_FATAL);
    EXPECT_EQ(error_of(h.get()), "Invalid index specified");
}

TEST(ReadHandle, OptionsReachTheFormats)
{
    // Static so that the lambda below needs no capture and converts to the plain function pointer
    // the format takes.
    static std::string seen;
    auto options = [](archive_read *a, const char *key, const char *value) {
        // While an option is being offered, a->format is the format being asked. That is how one
        // function can serve both and record which of them was called.
        seen += std::string(a->format->name) + "." + key + "=" + (value ? value : "(none)") + ";";
        if (std::strcmp(key, "refused") == 0 && std::strcmp(a->format->name, "alpha") == 0) {
            archive_set_error(a, AR_ERRNO_MISC, "alpha refuses it");
            return AR_FAILED;
        }
        // AR_WARN says that the format does not know the key, which is different from refusing it.
        return std::strcmp(key, "known") == 0 ? AR_OK : AR_WARN;
    };
    // Keeps beta from ever being chosen. Alpha can use record_bid without a record_state, since
    // that function looks only at the input.
    auto never_bid = [](archive_read *, int) { return 0; };
    scripted_client client({"Rabc0000"}, 16);
    auto h = new_handle();
    __archive_read_register_format(as_read(h.get()), {.name = "alpha", .bid = record_bid, .options = options});
    __archive_read_register_format(as_read(h.get()), {.name = "beta", .bid = never_bid, .options = options});
    seen.clear();
    EXPECT_EQ(archive_read_set_options(h.get(), "known,beta:!known"), AR_OK);
    // An option without a module goes to every format, with "1" as its value. The one prefixed
    // with "beta:" reaches beta alone, and the "!" turns its value into a null pointer.
    EXPECT_EQ(seen, "alpha.known=1;beta.known=1;beta.known=(none);");
    EXPECT_EQ(archive_read_set_options(h.get(), "gzip:level=1"), AR_FAILED);
    EXPECT_EQ(error_of(h.get()), "Unknown module name: `gzip'");
    // Alpha was found but answered AR_WARN, so no format has taken the option and that makes the
    // whole call fail.
    EXPECT_EQ(archive_read_set_options(h.get(), "alpha:other"), AR_FAILED);
    EXPECT_EQ(error_of(h.get()), "Undefined option: `alpha:other'");
    // A refusal is the format's own word, with or without the module named.
    EXPECT_EQ(archive_read_set_options(h.get(), "alpha:refused"), AR_FAILED);
    EXPECT_EQ(error_of(h.get()), "alpha refuses it");
    // Beta only answers that it does not know the key. Alpha's failure outweighs this, and its
    // message is not replaced by the general one.
    EXPECT_EQ(archive_read_set_options(h.get(), "refused"), AR_FAILED);
    EXPECT_EQ(error_of(h.get()), "alpha refuses it");

    client.install(h.get(), false, false, false);
    ASSERT_EQ(archive_read_open(h.get()), AR_OK);
    EXPECT_EQ(archive_read_set_options(h.get(), "known"), AR_FATAL);  // only before opening
}

}  // namespace

namespace {

// The handle's own entry stays bound to the handle from one header to the
// next, so its conversions use the handle's cache and report there.
TEST(ReadHandle, OwnEntryStaysBoundToTheHandle)
{
    testing_support::scratch_dir dir;
    testing_support::python_tar(dir / "two.tar", "add('first')\nadd('second')");
    archive_handle *a = archive_read_new();
    archive_read_support_format_tar(a);
    ASSERT_EQ(archive_read_open_filename(a, (dir / "two.tar").c_str(), 10240), AR_OK);
    archive_entry *entry = nullptr;
    // Two entries are needed: the binding could be right for the first header and be lost when the
    // entry is emptied for the second.
    for (const char *name : {"first", "second"}) {
        ASSERT_EQ(archive_read_next_header(a, &entry), AR_OK);
        EXPECT_STREQ(archive_entry_pathname(entry), name);
        EXPECT_EQ(entry->handle, a) << name;
    }
    archive_read_free(a);
}

}  // namespace
