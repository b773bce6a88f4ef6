/*
 * Tests the write handle through its client callbacks: how output is cut into blocks and padded,
 * which writer answers are fatal, when data may be placed straight in the output buffer, and in
 * what order filter stages run. Many tests join an in-memory client, which logs the length of each
 * writer call and can misbehave on request, with a format that passes data through unchanged, so
 * sizes can be worked out by hand. The window tests use the real tar formats and compare whole
 * archives. A handle goes through open, header, data, close and free, and several tests step out
 * of that order on purpose.
 */
#include "write/write_handle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "write/write_test_util.h"

namespace {

using write_test::error_of;
using write_test::entry_ptr;
using write_test::make_entry;

// A client that keeps what it is given in memory.
struct memory_client {
    std::string out;
    std::vector<size_t> calls;  // the length offered by each writer call
    size_t max_per_call = 0;    // answer at most this many bytes (0: all)
    // Calls are counted from 0, so -1 matches none.
    int overrun_at_call = -1;   // this call answers one byte more than offered
    int fail_at_call = -1;      // this call answers 0
    int opened = 0, closed = 0, freed = 0;
    int open_result = AR_OK;
    int bytes_in_last_block_at_open = -2;  // set by the opener when not -2
    bool regular_file = false;             // the opener reports a regular file, as the file opener does
};

int memory_open(archive_handle *a, void *data)
{
    auto *c = static_cast<memory_client *>(data);
    ++c->opened;
    // The marker is -2 because -1 already stands for an unset last-block size in the cases below.
    if (c->bytes_in_last_block_at_open != -2)
        archive_write_set_bytes_in_last_block(a, c->bytes_in_last_block_at_open);
    // Set during the open, so it is in place before the first byte is written; the blocking cases
    // expect longer writer calls when it is true.
    as_write(a)->output_is_regular_file = c->regular_file;
    return c->open_result;
}

ar_ssize_t memory_write(archive_handle *, void *data, const void *buffer, size_t length)
{
    auto *c = static_cast<memory_client *>(data);
    // Taken before the push, so the first call is number 0. The length is logged even when the
    // call then fails.
    int call = static_cast<int>(c->calls.size());
    c->calls.push_back(length);
    if (call == c->fail_at_call)
        return 0;
    // An answer larger than the offer breaks the callback's contract on purpose, and nothing is
    // stored.
    if (call == c->overrun_at_call)
        return static_cast<ar_ssize_t>(length + 1);
    // With a limit of 300, an offer of 1024 stores and answers 300, and the handle has to offer
    // the rest again.
    size_t n = c->max_per_call != 0 ? std::min(length, c->max_per_call) : length;
    c->out.append(static_cast<const char *>(buffer), n);
    return static_cast<ar_ssize_t>(n);
}

int memory_close(archive_handle *, void *data)
{
    ++static_cast<memory_client *>(data)->closed;
    return AR_OK;
}

int memory_free(archive_handle *, void *data)
{
    ++static_cast<memory_client *>(data)->freed;
    return AR_OK;
}

// A format that stores entry data unchanged and remembers what it was given.
struct test_format {
    // The length as the handle passed it on, after any cut of its own.
    size_t last_data_length = 0;
    int close_sets_last_block = -2;  // the close sets bytes_in_last_block when not -2
    int closes = 0, frees = 0;
};

int test_write_header(archive_write *, archive_entry *) { return AR_OK; }

// The length is recorded before the emit, so a test can read it even when the writer refuses the
// bytes.
ar_ssize_t test_write_data(archive_write *a, const void *buffer, size_t length)
{
    static_cast<test_format *>(a->format_data)->last_data_length = length;
    int r = __archive_write_emit(a, buffer, length);
    // The emit gives a status, but a data callback answers with a byte count, so success is turned
    // into the full length.
    return r < AR_OK ? r : static_cast<ar_ssize_t>(length);
}

// Runs after all entry data is in, which makes it the last point at which a format can change the
// padding.
int test_close(archive_write *a)
{
    auto *f = static_cast<test_format *>(a->format_data);
    ++f->closes;
    if (f->close_sets_last_block != -2)
        archive_write_set_bytes_in_last_block(a, f->close_sets_last_block);
    return AR_OK;
}

// Only counts: format_data points at an object the test owns, so nothing is deleted.
int test_free(archive_write *a)
{
    ++static_cast<test_format *>(a->format_data)->frees;
    return AR_OK;
}

// Operations not named here keep their defaults.
constexpr write_format_ops test_ops = {
    .write_header = test_write_header, .write_data = test_write_data, .close = test_close, .free = test_free};

// Puts the format in place by hand. `f` stays the caller's and must outlive the handle, which
// calls test_free on it at the end.
void select_test_format(archive_handle *h, test_format *f)
{
    archive_write *a = as_write(h);
    // Comes first, so that the format already there is released before its fields are overwritten.
    __archive_write_release_format(a);
    a->format_data = f;
    a->format_name = "test";
    a->format = test_ops;
    a->archive_format = AR_FORMAT_RAW;
    a->archive_format_name = "test";
}

// A write handle with the test format, opened on a memory client.
struct written_archive {
    memory_client client;
    test_format format;
    archive_handle *a = archive_write_new();

    explicit written_archive(int bytes_per_block = 10240, int bytes_in_last_block = -1)
    {
        select_test_format(a, &format);
        archive_write_set_bytes_per_block(a, bytes_per_block);
        // -1 skips the setter altogether, so the handle's own default is what gets tested.
        if (bytes_in_last_block != -1)
            archive_write_set_bytes_in_last_block(a, bytes_in_last_block);
    }
    // Members are destroyed after this body, so client and format still exist when the free calls
    // back into them. `a` may be null here if the test has freed it already.
    ~written_archive() { archive_write_free(a); }

    // Kept out of the constructor so that a test can first change `client`, the format or the
    // chain.
    int open() { return archive_write_open(a, &client, memory_open, memory_write, memory_close, memory_free); }

    // One entry whose data arrives in the given pieces.
    int write_entry(const std::vector<size_t> &pieces)
    {
        // The test format ignores the entry, so a null one will do.
        if (int r = archive_write_header(a, nullptr); r != AR_OK)
            return r;
        // One data call per piece, because the sizes of the calls decide how the handle blocks
        // them. A negative answer ends the entry and is returned as the status.
        for (size_t n : pieces) {
            std::string data(n, 'x');
            ar_ssize_t r = archive_write_data(a, data.data(), data.size());
            if (r < 0)
                return static_cast<int>(r);
        }
        return AR_OK;
    }
};

struct blocking_case {
    const char *what;
    int bytes_per_block;
    int bytes_in_last_block;
    std::vector<size_t> pieces;
    // The total that reaches the client, padding included; writer_calls splits the same total into
    // single calls.
    size_t output_size;
    std::vector<size_t> writer_calls;
    bool regular_file = false;
};

// A last-block size of 1 adds nothing, while 0 and -1 fill the whole block. Other sizes round up:
// with units of 512, 1537 bytes take four units, 2048. With units of 768, 1000 bytes would round
// up to 1536, which is cut to the block size of 1024.
TEST(WriteBlocking, BlocksAndPadsTheLastBlock)
{
    // In the large-piece row, the 100 bytes and 255900 of the next piece fill a run of 256000. Of
    // the 544100 bytes left, 53 whole blocks (542720) go out in one call, and 1380 remain for the
    // close. A block of 524288 is larger than a run, so there each block goes out alone.
    const blocking_case cases[] = {
        {"no padding", 10240, 1, {1536}, 1536, {1536}},
        {"full padding", 10240, 0, {1536}, 10240, {10240}},
        {"unset pads fully", 10240, -1, {1536}, 10240, {10240}},
        {"512 units, exact", 10240, 512, {1536}, 1536, {1536}},
        {"512 units, one over", 10240, 512, {1537}, 2048, {2048}},
        {"units never pass a block", 1024, 768, {1000}, 1024, {1024}},
        {"unblocked", 0, -1, {100, 7, 3000}, 3107, {100, 7, 3000}},
        {"whole blocks go direct", 10240, 1, {25000}, 25000, {10240, 10240, 4520}},
        {"partial block completed first", 10240, 1, {100, 20380}, 20480, {10240, 10240}},
        {"-b 20 on a pipe", 10240, 10240, {10240 + 512}, 20480, {10240, 10240}},
        {"empty archive", 10240, 0, {}, 0, {}},
        // A regular file takes runs of whole blocks (25 of 10240 in 256 KiB).
        {"regular file gathers blocks", 10240, 1, std::vector<size_t>(200, 1536), 307200, {256000, 51200}, true},
        {"regular file, full padding", 10240, 0, {700}, 10240, {10240}, true},
        {"regular file, 512 units", 10240, 512, {256000 + 700}, 257024, {256000, 1024}, true},
        {"regular file, large piece direct", 10240, 1, {100, 800000}, 800100, {256000, 542720, 1380}, true},
        {"regular file, blocks above a run", 524288, 1, {1000, 600000}, 601000, {524288, 76712}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        written_archive w(c.bytes_per_block, c.bytes_in_last_block);
        // Has to be set before the open, since memory_open passes it to the handle.
        w.client.regular_file = c.regular_file;
        ASSERT_EQ(w.open(), AR_OK);
        ASSERT_EQ(w.write_entry(c.pieces), AR_OK);
        ASSERT_EQ(archive_write_close(w.a), AR_OK);
        EXPECT_EQ(w.client.out.size(), c.output_size);
        EXPECT_EQ(w.client.calls, c.writer_calls);
        size_t data = 0;
        for (size_t n : c.pieces)
            data += n;
        // The data must come through untouched: with 1537 bytes padded to 2048, the first byte
        // that isn't 'x' is at 1537. Without padding there is no such byte.
        EXPECT_EQ(w.client.out.find_first_not_of('x'), data < c.output_size ? data : std::string::npos);
        // All that follows the data must be zero. The set is built with an explicit length, since
        // "\0" as a C string would be an empty set that any byte falls outside.
        EXPECT_EQ(w.client.out.find_first_not_of(std::string(1, '\0'), data), std::string::npos);
        EXPECT_EQ(w.client.closed, 1);
    }
}

// The padding is decided at close, from whatever the handle holds then.
TEST(WriteBlocking, LastBlockSettingChangedAfterOpenTakesEffect)
{
    written_archive by_opener;
    // The default would pad these 700 bytes to 10240; the opener's 1 must win although it is set
    // while the open is under way.
    by_opener.client.bytes_in_last_block_at_open = 1;
    ASSERT_EQ(by_opener.open(), AR_OK);
    ASSERT_EQ(by_opener.write_entry({700}), AR_OK);
    ASSERT_EQ(archive_write_close(by_opener.a), AR_OK);
    EXPECT_EQ(by_opener.client.out.size(), 700u);

    // Starts with full padding, and the format's close changes it to 1. The 700 bytes show that
    // the last block is written only after that close.
    written_archive by_format(10240, 0);
    by_format.format.close_sets_last_block = 1;
    ASSERT_EQ(by_format.open(), AR_OK);
    ASSERT_EQ(by_format.write_entry({700}), AR_OK);
    ASSERT_EQ(archive_write_close(by_format.a), AR_OK);
    EXPECT_EQ(by_format.client.out.size(), 700u);
}

TEST(WriteBlocking, ShortAnswersAreContinued)
{
    for (int block : {0, 1024}) {
        SCOPED_TRACE(block);
        written_archive w(block, 1);
        // A limit of 300 is below the block size and below the 2500-byte piece, so both the
        // buffered and the unblocked path get short answers.
        w.client.max_per_call = 300;
        ASSERT_EQ(w.open(), AR_OK);
        ASSERT_EQ(w.write_entry({100, 2500, 77}), AR_OK);
        ASSERT_EQ(archive_write_close(w.a), AR_OK);
        // 100 + 2500 + 77 bytes, with none lost or repeated; the number of calls is left open.
        EXPECT_EQ(w.client.out, std::string(2677, 'x'));
    }
}

// Every path through the block checks the writer's answer.
TEST(WriteBlocking, OverrunAndZeroAnswersAreFatalOnEveryPath)
{
    struct path_case {
        const char *what;
        int bytes_per_block;
        std::vector<size_t> pieces;
    };
    // Each row reaches the writer by another route while data is being written: 10 + 1014 just
    // completes a buffered block of 1024, and 2048 holds whole blocks from the start.
    const path_case paths[] = {
        {"unblocked", 0, {10}},
        {"filling a partial block", 1024, {10, 1014}},
        {"whole block from the caller", 1024, {2048}},
    };
    for (const auto &p : paths) {
        for (bool overrun : {true, false}) {
            SCOPED_TRACE(std::string(p.what) + (overrun ? ", overrun" : ", zero"));
            written_archive w(p.bytes_per_block, 1);
            (overrun ? w.client.overrun_at_call : w.client.fail_at_call) = 0;
            ASSERT_EQ(w.open(), AR_OK);
            EXPECT_EQ(w.write_entry(p.pieces), AR_FATAL);
            // The handle has a message of its own only for the overrun; a zero answer leaves the
            // error text to the client, which sets none here.
            EXPECT_EQ(error_of(w.a), overrun ? "write overrun" : "(none)");
            EXPECT_EQ(w.a->state, AR_STATE_FATAL);
        }
    }
    // Ten bytes stay in the buffer of 1024, so the first writer call comes with the close. The
    // close must report the failure and still run the closer once.
    for (bool overrun : {true, false}) {
        SCOPED_TRACE(overrun ? "close, overrun" : "close, zero");
        written_archive w(1024, 1);
        (overrun ? w.client.overrun_at_call : w.client.fail_at_call) = 0;
        ASSERT_EQ(w.open(), AR_OK);
        ASSERT_EQ(w.write_entry({10}), AR_OK);
        EXPECT_EQ(archive_write_close(w.a), AR_FATAL);
        EXPECT_EQ(error_of(w.a), overrun ? "write overrun" : "(none)");
        EXPECT_EQ(w.client.closed, 1);
    }
}

// ---- Entry data placed in the output buffer's window ----

struct window_setup {
    // With these defaults a window is offered; the refusal cases that give a setup change one
    // member each.
    int (*select_format)(archive_handle *) = archive_write_set_format_ustar;
    bool regular_file = true;
    int bytes_per_block = 10240;
    const char *filter = nullptr;
};

// A handle opened on `client` as the setup says.
archive_handle *open_for_window(memory_client &client, const window_setup &setup)
{
    archive_handle *a = archive_write_new();
    setup.select_format(a);
    if (setup.filter != nullptr)
        archive_write_add_filter_by_name(a, setup.filter);
    archive_write_set_bytes_per_block(a, setup.bytes_per_block);
    archive_write_set_bytes_in_last_block(a, 1);
    // Must come before the open, which is when the handle learns of it.
    client.regular_file = setup.regular_file;
    EXPECT_EQ(archive_write_open(a, &client, memory_open, memory_write, memory_close, memory_free), AR_OK);
    // The caller frees the handle, and `client` must live until then.
    return a;
}

struct windowed_output {
    std::string out;
    std::vector<size_t> calls;
    int64_t bytes = 0;  // as the handle counts them
    int windows = 0;    // pieces placed through a window
};

// One entry of `size` bytes (with the sparse regions given): its data goes
// through the window in pieces of at most `piece` bytes wherever a window
// is offered, else through archive_write_data; piece 0 writes it all
// through archive_write_data at once.
windowed_output write_windowed(const window_setup &setup, size_t size, size_t piece,
                               const std::vector<std::pair<int64_t, int64_t>> &sparse = {})
{
    windowed_output result;
    memory_client client;
    archive_handle *a = open_for_window(client, setup);
    entry_ptr e = make_entry("f");
    archive_entry_set_size(e.get(), static_cast<int64_t>(size));
    for (const auto &[offset, length] : sparse)
        archive_entry_sparse_add_entry(e.get(), offset, length);
    EXPECT_EQ(archive_write_header(a, e.get()), AR_OK);
    std::string data(size, '\0');
    // The pattern repeats every 23 bytes, which divides neither 512 nor 10240, so data misplaced
    // by a record or a block shows up in the comparison.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('a' + i % 23);
    void *window;
    size_t room, done = 0;
    while (done < size) {
        size_t n;
        // Asked again for each piece, since the window can shrink as the buffer fills or not be
        // offered at all; that piece then goes through the ordinary call.
        if (piece != 0 && archive_write_data_window(a, &window, &room) == AR_OK) {
            EXPECT_GT(room, 0u);
            // The window never reaches beyond the bytes the entry still lacks, even if the buffer
            // has more room.
            EXPECT_LE(room, size - done);
            n = std::min(room, piece);
            std::memcpy(window, data.data() + done, n);
            EXPECT_EQ(archive_write_data_commit(a, n), static_cast<ar_ssize_t>(n));
            ++result.windows;
        } else {
            // With piece 0 the first pass writes everything and ends the loop, which gives the
            // reference archive.
            n = piece == 0 ? size : std::min(piece, size - done);
            EXPECT_EQ(archive_write_data(a, data.data() + done, n), static_cast<ar_ssize_t>(n));
        }
        done += n;
    }
    EXPECT_EQ(archive_write_data_window(a, &window, &room), AR_WARN);  // all data given
    EXPECT_EQ(archive_write_close(a), AR_OK);
    // Index -1 is the client stage. It is read after the close, so that what the close writes is
    // counted too, and before the free.
    result.bytes = archive_filter_bytes(a, -1);
    archive_write_free(a);
    result.out = client.out;
    result.calls = client.calls;
    return result;
}

// Data placed through the window makes the same archive as the same data
// written, whatever the format's accounting and wherever the data ends
// around the buffer's edges; the output still goes out in whole blocks.
TEST(WriteWindow, PlacedDataMakesTheSameArchive)
{
    struct format_case {
        const char *name;
        int (*select)(archive_handle *);
    };
    const format_case formats[] = {
        {"ustar", archive_write_set_format_ustar},
        {"restricted pax", archive_write_set_format_pax_restricted},
        {"gnutar", archive_write_set_format_gnutar},
        {"v7", archive_write_set_format_v7tar},
    };
    // The header takes 512 of the first run's 256000 bytes.
    const size_t sizes[] = {1, 511, 512, 256000 - 512, 256000 - 512 + 1, 700000};
    // With the header, 255488 bytes fill the first run exactly, one more byte spills over, and
    // 700000 bytes reach into a third run.
    for (const format_case &f : formats) {
        for (size_t size : sizes) {
            // SIZE_MAX takes every window whole; 1000 makes the commits end at uneven places
            // within blocks.
            for (size_t piece : {SIZE_MAX, size_t{1000}}) {
                SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(size) + " bytes, pieces of " +
                             std::to_string(piece));
                window_setup setup;
                setup.select_format = f.select;
                windowed_output placed = write_windowed(setup, size, piece);
                windowed_output written = write_windowed(setup, size, 0);
                // Without this check the test would also pass if no window were ever offered and
                // both archives were written the same way.
                EXPECT_GT(placed.windows, 0);
                EXPECT_EQ(placed.out, written.out);
                EXPECT_EQ(placed.bytes, written.bytes);
                // The last call is left out, since a last-block size of 1 lets it be shorter than
                // a block.
                for (size_t i = 0; i + 1 < placed.calls.size(); ++i)
                    EXPECT_EQ(placed.calls[i] % 10240, 0u) << "call " << i;
            }
        }
    }

    // A sparse pax entry: the map goes out first, holes are the caller's to skip.
    window_setup pax;
    pax.select_format = archive_write_set_format_pax;
    // The regions leave a hole from 3000 to 9000, yet write_windowed hands over all 100000 bytes,
    // those of the hole included. Both routes must treat them alike.
    const std::vector<std::pair<int64_t, int64_t>> regions = {{0, 3000}, {9000, 91000}};
    windowed_output placed = write_windowed(pax, 100000, 1000, regions);
    EXPECT_GT(placed.windows, 0);
    EXPECT_EQ(placed.out, write_windowed(pax, 100000, 0, regions).out);
}

// No window where the bytes are not stored as given, where the output
// takes single blocks, or where the entry takes no more data; a commit
// beyond the window is fatal.
TEST(WriteWindow, OfferedOnlyWhereBytesPassUnchanged)
{
    struct refusal_case {
        const char *what;
        window_setup setup;
        int64_t size;
    };
    // Each row has one reason for refusal; the last keeps the default setup and has an entry of
    // size 0.
    const refusal_case cases[] = {
        {"a filter", {.filter = "gzip"}, 100},
        {"a format without it", {.select_format = archive_write_set_format_cpio_newc}, 100},
        {"a pipe or device", {.regular_file = false}, 100},
        {"unblocked output", {.bytes_per_block = 0}, 100},
        {"an entry without data", {}, 0},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.what);
        memory_client client;
        archive_handle *a = open_for_window(client, c.setup);
        entry_ptr e = make_entry("f");
        archive_entry_set_size(e.get(), c.size);
        ASSERT_EQ(archive_write_header(a, e.get()), AR_OK);
        // Both start with values that would be wrong as an answer, so the checks show that a
        // refusal clears them.
        void *window = &window;
        size_t room = 1;
        EXPECT_EQ(archive_write_data_window(a, &window, &room), AR_WARN);
        EXPECT_EQ(window, nullptr);
        EXPECT_EQ(room, 0u);
        // A refused window does no harm: committing nothing answers 0, and ordinary data is still
        // taken. The entry of size 0 takes none, so its write answers 0.
        EXPECT_EQ(archive_write_data_commit(a, 0), 0);
        EXPECT_EQ(archive_write_data(a, "x", 1), c.size > 0 ? 1 : 0);
        archive_write_free(a);
    }

    memory_client client;
    archive_handle *a = open_for_window(client, {});
    entry_ptr e = make_entry("f");
    archive_entry_set_size(e.get(), 100);
    ASSERT_EQ(archive_write_header(a, e.get()), AR_OK);
    void *window;
    size_t room;
    ASSERT_EQ(archive_write_data_window(a, &window, &room), AR_OK);
    // The limit is the entry's 100 bytes and not the free buffer, so a commit of 101 is one byte
    // too many.
    EXPECT_EQ(room, 100u);
    EXPECT_EQ(archive_write_data_commit(a, 101), AR_FATAL);
    EXPECT_EQ(error_of(a), "Data committed beyond the output window");
    EXPECT_EQ(a->state, AR_STATE_FATAL);
    archive_write_free(a);

    // A commit that fills the buffer sends it; a refused write is fatal.
    memory_client refusing;
    refusing.fail_at_call = 0;
    a = open_for_window(refusing, {});
    // Larger than a run, so now the buffer sets the limit: 256000 less the 512 of the header
    // leaves 255488.
    archive_entry_set_size(e.get(), 300000);
    ASSERT_EQ(archive_write_header(a, e.get()), AR_OK);
    ASSERT_EQ(archive_write_data_window(a, &window, &room), AR_OK);
    EXPECT_EQ(room, 256000u - 512);
    // Filling the buffer sends it within the commit itself, so the client's refusal is the
    // commit's answer. The one logged call holds header and data together.
    EXPECT_EQ(archive_write_data_commit(a, room), AR_FATAL);
    EXPECT_EQ(refusing.calls, std::vector<size_t>{256000});
    EXPECT_EQ(a->state, AR_STATE_FATAL);
    EXPECT_TRUE(as_write(a)->output_failed);
    archive_write_free(a);
}

TEST(WriteHandle, HeaderWithoutFormatIsFatal)
{
    memory_client client;
    archive_handle *a = archive_write_new();
    // Opening without a format succeeds; the lack of one is noticed at the first header.
    ASSERT_EQ(archive_write_open(a, &client, memory_open, memory_write, memory_close, memory_free), AR_OK);
    EXPECT_EQ(archive_write_header(a, nullptr), AR_FATAL);
    EXPECT_EQ(error_of(a), "Format must be set before you can write to an archive");
    EXPECT_EQ(archive_errno(a), AR_ERRNO_MISC);
    EXPECT_EQ(a->state, AR_STATE_FATAL);
    // A fatal handle is not closed: the closer never runs, the freer does.
    EXPECT_EQ(archive_write_close(a), AR_FATAL);
    EXPECT_EQ(archive_write_free(a), AR_OK);
    EXPECT_EQ(client.closed, 0);
    EXPECT_EQ(client.freed, 1);
}

TEST(WriteHandle, CloseOfANeverOpenedHandleWritesNothing)
{
    test_format format;
    archive_handle *a = archive_write_new();
    select_test_format(a, &format);
    EXPECT_EQ(archive_write_close(a), AR_OK);
    // The format's close is skipped because there is no output it could write to, but its free
    // still has to run once.
    EXPECT_EQ(format.closes, 0);
    EXPECT_EQ(archive_write_free(a), AR_OK);
    EXPECT_EQ(format.frees, 1);
    EXPECT_EQ(archive_write_free(nullptr), AR_OK);
}

TEST(WriteHandle, DataLengthIsLimitedTo31Bits)
{
    // Unblocked on purpose: the pointer goes straight to the writer. With a block buffer the
    // handle would copy from `byte`, which is only one byte long.
    written_archive w(0, 1);
    w.client.fail_at_call = 0;  // the bytes are never looked at
    ASSERT_EQ(w.open(), AR_OK);
    ASSERT_EQ(archive_write_header(w.a, nullptr), AR_OK);
    static const char byte = 0;
    // 0x80000000 is one more than the largest signed 32-bit value, so the format gets 0x7FFFFFFF.
    archive_write_data(w.a, &byte, size_t{0x80000000});
    EXPECT_EQ(w.format.last_data_length, 0x7FFFFFFFu);
}

TEST(WriteHandle, StateRules)
{
    written_archive w;
    EXPECT_EQ(archive_write_data(w.a, "x", 1), AR_FATAL);  // not open yet
    EXPECT_EQ(error_of(w.a), "INTERNAL ERROR: Function 'archive_write_data' invoked with archive structure in "
                             "state 'new', should be in state 'data'");

    // A second handle is needed, since the first has just failed.
    written_archive open;
    ASSERT_EQ(open.open(), AR_OK);
    EXPECT_EQ(archive_write_set_bytes_per_block(open.a, 512), AR_FATAL);  // only while new
    EXPECT_EQ(open.client.opened, 1);
}

TEST(WriteHandle, FailedOpenReleasesTheChainAndStaysNew)
{
    written_archive w;
    w.client.open_result = AR_FATAL;
    EXPECT_EQ(w.open(), AR_FATAL);
    // The handle is not fatal after a failed open, but the stages added for it are gone.
    EXPECT_EQ(w.a->state, AR_STATE_NEW);
    EXPECT_EQ(archive_filter_count(w.a), 0);
    // Checked while the handle still exists, so this count comes from the failed open and not from
    // the final free.
    EXPECT_EQ(w.client.freed, 1);
    EXPECT_EQ(w.client.closed, 0);  // its stage never opened
}

// Two pass-through stages in front of the client stage, recording the calls.
struct recording_stage {
    // Both stages share one log, so a single string shows the order of calls across the chain.
    std::string *log;
    std::string tag;
};

// Doesn't open the next stage; walking the chain is the handle's work, and the log shows in which
// order it does so.
int rec_open(write_stage *s)
{
    auto *r = static_cast<recording_stage *>(s->data);
    *r->log += "open " + r->tag + ";";
    return AR_OK;
}
// Passes the bytes on without logging them, so the log holds just the open, flush, close and free
// calls.
int rec_write(write_stage *s, const void *buffer, size_t length)
{
    return __archive_write_to_stage(s->next_filter, buffer, length);
}
int rec_flush(write_stage *s)
{
    auto *r = static_cast<recording_stage *>(s->data);
    *r->log += "flush " + r->tag + ";";
    return AR_OK;
}
int rec_close(write_stage *s)
{
    auto *r = static_cast<recording_stage *>(s->data);
    *r->log += "close " + r->tag + ";";
    return AR_OK;
}
int rec_free(write_stage *s)
{
    auto *r = static_cast<recording_stage *>(s->data);
    *r->log += "free " + r->tag + ";";
    return AR_OK;
}

TEST(WriteChain, StagesOpenFromTheClientAndCloseFromTheFormat)
{
    std::string log;
    recording_stage first{&log, "first"}, second{&log, "second"};
    written_archive w(10240, 1);
    // Each new stage goes behind the one before it, so `first` is next to the format and `second`
    // is nearer the client. Their names and codes differ to show which one an index reaches.
    for (recording_stage *r : {&first, &second}) {
        write_stage *s = __archive_write_new_stage(as_write(w.a));
        ASSERT_NE(s, nullptr);
        s->name = r == &first ? "one" : "two";
        s->code = r == &first ? AR_FILTER_GZIP : AR_FILTER_UU;
        s->data = r;
        s->open = rec_open;
        s->write = rec_write;
        s->flush = rec_flush;
        s->close = rec_close;
        s->free = rec_free;
    }
    ASSERT_EQ(w.open(), AR_OK);
    // Opening starts at the client's end, so a stage that writes during its open finds the next
    // one ready.
    EXPECT_EQ(log, "open second;open first;");
    log.clear();
    ASSERT_EQ(w.write_entry({}), AR_OK);
    EXPECT_EQ(log, "");  // no stage has seen a byte yet
    ASSERT_EQ(w.write_entry({300}), AR_OK);
    EXPECT_EQ(log, "");
    // The 300 bytes of the entry before are flushed as this one is written. The empty entry caused
    // no flush, as nothing had been written before it or in it.
    ASSERT_EQ(w.write_entry({5}), AR_OK);
    EXPECT_EQ(log, "flush first;flush second;");
    log.clear();

    // The two recording stages and the client stage, which is in the chain once the handle is
    // open.
    EXPECT_EQ(archive_filter_count(w.a), 3);
    EXPECT_EQ(archive_filter_name(w.a, 0), std::string("one"));
    EXPECT_EQ(archive_filter_code(w.a, 1), AR_FILTER_UU);
    EXPECT_EQ(archive_filter_name(w.a, -1), nullptr);  // the client stage
    EXPECT_EQ(archive_filter_code(w.a, -1), AR_FILTER_NONE);
    // 300 + 5 bytes; both ends of the chain count the same, since neither stage changes the
    // length.
    EXPECT_EQ(archive_filter_bytes(w.a, 0), 305);
    EXPECT_EQ(archive_filter_bytes(w.a, -1), 305);
    // Only -1 is special among negative indexes. Anything else out of range gives -1 or a null
    // name, and with three stages 3 is the first such index.
    EXPECT_EQ(archive_filter_code(w.a, -2), -1);
    EXPECT_EQ(archive_filter_name(w.a, 99), nullptr);
    EXPECT_EQ(archive_filter_bytes(w.a, 3), -1);

    ASSERT_EQ(archive_write_close(w.a), AR_OK);
    // The reverse of the opening order, so a stage can still pass its last bytes to the next one
    // while closing.
    EXPECT_EQ(log, "close first;close second;");
    EXPECT_EQ(w.client.out.size(), 305u);
    log.clear();
    archive_write_free(w.a);
    // Freed by hand in order to read the log; the null keeps the destructor from freeing the
    // handle twice.
    w.a = nullptr;
    EXPECT_EQ(log, "free first;free second;");
}

TEST(WriteChain, ZerosAndWritesToAClosedStage)
{
    written_archive w(0, 1);
    ASSERT_EQ(w.open(), AR_OK);
    ASSERT_EQ(archive_write_header(w.a, nullptr), AR_OK);
    ASSERT_EQ(__archive_write_zeros(as_write(w.a), 2500), AR_OK);
    EXPECT_EQ(w.client.out, std::string(2500, '\0'));
    // Zeros are sent in pieces of at most 1024, and unblocked output lets the client see them:
    // 1024 + 1024 + 452 = 2500.
    EXPECT_EQ(w.client.calls, (std::vector<size_t>{1024, 1024, 452}));
    ASSERT_EQ(archive_write_close(w.a), AR_OK);
    // After the close the bytes must be refused and not reach the client.
    EXPECT_EQ(__archive_write_emit(as_write(w.a), "x", 1), AR_FATAL);
}

TEST(WriteHandle, TheOutputItselfIsRefusedAndTheNextEntryGoesOn)
{
    written_archive w(10240, 1);
    ASSERT_EQ(w.open(), AR_OK);
    // Gives the handle the identity of its own output: device first, then file index.
    ASSERT_EQ(archive_write_set_skip_file(w.a, 0x1234ABCD, 0x0000ABCD00012345), AR_OK);

    entry_ptr itself = make_entry("out.tar", AE_IFREG);
    archive_entry_set_dev(itself.get(), 0x1234ABCD);
    archive_entry_set_ino(itself.get(), 0x0000ABCD00012345);
    EXPECT_EQ(archive_write_header(w.a, itself.get()), AR_FAILED);
    EXPECT_EQ(error_of(w.a), "Can't add archive to itself");
    EXPECT_EQ(archive_errno(w.a), EIO);
    // The refusal is AR_FAILED and not fatal, so the handle still waits for a header and the next
    // entry can follow.
    EXPECT_EQ(w.a->state, AR_STATE_HEADER);

    // Same low 16 bits of the file index, another file: not refused.
    entry_ptr other = make_entry("other", AE_IFREG);
    archive_entry_set_dev(other.get(), 0x1234ABCD);
    // The low 32 bits agree as well; only a comparison of the full 64-bit index tells the two
    // files apart.
    archive_entry_set_ino(other.get(), 0x0000ABCE00012345);
    EXPECT_EQ(archive_write_header(w.a, other.get()), AR_OK);

    // Without both identity fields set there is nothing to compare.
    entry_ptr no_ino = make_entry("no-ino", AE_IFREG);
    archive_entry_set_dev(no_ino.get(), 0x1234ABCD);
    EXPECT_EQ(archive_write_header(w.a, no_ino.get()), AR_OK);
}

TEST(WriteFormatServices, RefusedFileTypesNameTheirKind)
{
    struct refusal {
        uint32_t mode;
        const char *message;
    };
    // Types with a name of their own are spelled out. The last two rows get the mode in octal
    // instead: 0xE1ED is 0160755.
    const refusal cases[] = {
        {AE_IFIFO, "p: ustar format cannot archive named pipes"},
        {AE_IFCHR, "p: ustar format cannot archive character devices"},
        {AE_IFDIR, "p: ustar format cannot archive directories"},
        {AE_IFBLK, "p: ustar format cannot archive block devices"},
        {AE_IFLNK, "p: ustar format cannot archive symbolic links"},
        {AE_IFSOCK, "p: ustar format cannot archive sockets"},
        {AE_IFREG | 0644, "p: ustar format cannot archive files with mode 0100644"},
        {0xE1ED, "p: ustar format cannot archive files with mode 0160755"},
    };
    archive_handle *a = archive_write_new();
    for (const auto &c : cases) {
        entry_ptr e = make_entry("p", AE_IFREG);
        // Replaces the type given to make_entry, permission bits included.
        archive_entry_set_mode(e.get(), c.mode);
        __archive_write_refuse_filetype(as_write(a), e.get(), "ustar");
        EXPECT_EQ(error_of(a), c.message);
        EXPECT_EQ(archive_errno(a), AR_ERRNO_FILE_FORMAT);
    }
    archive_write_free(a);
}

TEST(WriteFormatServices, HdrcharsetOption)
{
    archive_handle *h = archive_write_new();
    archive_write *a = as_write(h);
    // No format is selected here; the name is filled in because the error message starts with it.
    a->format_name = "ustar";
    charset_conversion *sc = nullptr;
    // AR_WARN means that the key isn't known here, as opposed to AR_FAILED for a known key with a
    // bad value.
    EXPECT_EQ(__archive_write_charset_option(a, "other", "x", &sc), AR_WARN);
    EXPECT_EQ(__archive_write_charset_option(a, "hdrcharset", "", &sc), AR_FAILED);
    EXPECT_EQ(error_of(h), "ustar: hdrcharset option needs a character-set name");
    EXPECT_EQ(__archive_write_charset_option(a, "hdrcharset", nullptr, &sc), AR_FAILED);
    EXPECT_EQ(sc, nullptr);
    EXPECT_EQ(__archive_write_charset_option(a, "hdrcharset", "CP437", &sc), AR_OK);
    EXPECT_NE(sc, nullptr);
    // Taken back before the free, as no format stands behind the name.
    a->format_name = nullptr;
    archive_write_free(h);
}

// Counts its calls through `data`, so the test can tell a stored answer from a new question.
const char *answer_secret(archive_handle *, void *data)
{
    ++*static_cast<int *>(data);
    return "secret";
}

TEST(WritePassphrase, CallbackIsAskedOnceAndEmptyIsRefused)
{
    archive_handle *a = archive_write_new();
    EXPECT_EQ(archive_write_set_passphrase(a, ""), AR_FAILED);
    EXPECT_EQ(error_of(a), "Empty passphrase is unacceptable");
    EXPECT_EQ(archive_write_set_passphrase(a, nullptr), AR_FAILED);
    // Both refusals stored nothing, and there is no callback to ask yet.
    EXPECT_EQ(__archive_write_passphrase(as_write(a)), nullptr);

    int asked = 0;
    ASSERT_EQ(archive_write_set_passphrase_callback(a, &asked, answer_secret), AR_OK);
    EXPECT_EQ(__archive_write_passphrase(as_write(a)), std::string("secret"));
    // The first answer is kept, so the second request doesn't reach the callback.
    EXPECT_EQ(__archive_write_passphrase(as_write(a)), std::string("secret"));
    EXPECT_EQ(asked, 1);

    // A passphrase set directly replaces the one that came from the callback.
    ASSERT_EQ(archive_write_set_passphrase(a, "other"), AR_OK);
    EXPECT_EQ(__archive_write_passphrase(as_write(a)), std::string("other"));
    EXPECT_EQ(archive_write_free(a), AR_OK);
}

}  // namespace
