// Read-ahead, consume, skip and seek on the bottom stage, over a scripted client.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "scripted_client.h"

namespace {

using testing_support::bare_read_handle;
using testing_support::scripted_client;

// Turns a peek into one string that a test can compare. Success gives all the bytes available,
// which may be more than min; a null result gives "(none:N)", where N is the count that was left
// or a negative error code.
std::string peek_text(read_stage *stage, size_t min)
{
    ar_ssize_t avail = 0;
    const void *p = __archive_read_stage_peek(stage, min, &avail);
    if (p == nullptr)
        return "(none:" + std::to_string(avail) + ")";
    return std::string(static_cast<const char *>(p), static_cast<size_t>(avail));
}

TEST(ReadAhead, JoinsSmallBlocksAndKeepsTheRest)
{
    scripted_client client({"0123456789ab"}, 4);
    bare_read_handle h(client, false, false, false);
    read_stage *s = &h.bottom;

    // The blocks are "0123", "4567" and "89ab", so the request needs the first two and half of the
    // third.
    EXPECT_EQ(peek_text(s, 10), "0123456789");
    EXPECT_EQ(s->buffer_size, 10u);  // 4 + 4 + 2 copied
    EXPECT_EQ(s->client_avail, 2u);  // "ab" stays in the third block
    // One byte, "9", is left in the copy buffer while "ab" still sits in the client's block.
    EXPECT_EQ(__archive_read_stage_discard(s, 9), 9);
    EXPECT_EQ(s->position, 9);
    // Three bytes left: a request for ten reports them, then the end.
    EXPECT_EQ(peek_text(s, 10), "(none:3)");
    // The short answer above consumed nothing, so the "9" from the buffer and the "ab" from the
    // block can still be joined.
    EXPECT_EQ(peek_text(s, 3), "9ab");
    EXPECT_EQ(peek_text(s, 0), "9ab");
    EXPECT_EQ(__archive_read_stage_discard(s, 3), 3);
    ar_ssize_t avail = -1;
    EXPECT_NE(__archive_read_stage_peek(s, 0, &avail), nullptr);  // an empty area at the end
    EXPECT_EQ(avail, 0);
}

TEST(ReadAhead, AnswersFromTheClientBlockWhenItFits)
{
    scripted_client client({"abcdefgh"}, 8);
    bare_read_handle h(client, false, false, false);
    ar_ssize_t avail = 0;
    const void *p = __archive_read_stage_peek(&h.bottom, 3, &avail);
    // Equal pointers show that the caller sees the client's own memory, with the whole block
    // offered although only 3 bytes were asked for. The null buffer below confirms that no copy
    // area was ever allocated.
    EXPECT_EQ(p, client.items[0].bytes.data());
    EXPECT_EQ(avail, 8);
    EXPECT_EQ(h.bottom.buffer, nullptr);
}

TEST(ReadAhead, GivesCopiedBytesBackToTheBlock)
{
    // A request spanning blocks copies; a later small one that fits the
    // current block answers from the block again.
    scripted_client client({"abcdefghijkl"}, 6);
    bare_read_handle h(client, false, false, false);
    // The blocks are "abcdef" and "ghijkl"; "gh" is copied behind the first block to make up eight
    // bytes.
    EXPECT_EQ(peek_text(&h.bottom, 8), "abcdefgh");
    EXPECT_EQ(__archive_read_stage_discard(&h.bottom, 7), 7);
    ar_ssize_t avail = 0;
    const void *p = __archive_read_stage_peek(&h.bottom, 2, &avail);
    // After 7 bytes only "h" is left in the copy, too little for 2. Since "h" is also in the
    // current block at offset 7, the stage steps back to it there and answers with the block's
    // five bytes without copying.
    EXPECT_EQ(p, client.items[0].bytes.data() + 7);
    EXPECT_EQ(std::string(static_cast<const char *>(p), static_cast<size_t>(avail)), "hijkl");
}

TEST(ReadAhead, HugeRequestOnShortInputAllocatesLittle)
{
    scripted_client client({std::string(40, 'x')}, 40);
    bare_read_handle h(client, false, false, false);
    // The gigabyte asked for never arrives. The buffer has to grow with the data that comes in and
    // not with the request, so a bogus length in an archive costs little memory.
    EXPECT_EQ(peek_text(&h.bottom, size_t{1} << 30), "(none:40)");
    EXPECT_LE(h.bottom.buffer_size, 4096u);
}

TEST(ReadAhead, TruncatedConsumeNamesBothCounts)
{
    scripted_client client({std::string(40, 'x')}, 16);
    bare_read_handle h(client, false, false, false);
    // The blocks of 16, 16 and 8 bytes are used up before the shortage is known, which is how the
    // message can name 40.
    EXPECT_EQ(__archive_read_stage_discard(&h.bottom, 100), AR_FATAL);
    EXPECT_STREQ(archive_error_string(&h.a), "Truncated input file (needed 100 bytes, only 40 available)");
    EXPECT_EQ(archive_errno(&h.a), AR_ERRNO_MISC);
    EXPECT_EQ(__archive_read_stage_discard(&h.bottom, -1), AR_FATAL);
    // A request for nothing succeeds even after the two failures above.
    EXPECT_EQ(__archive_read_stage_discard(&h.bottom, 0), 0);
}

TEST(ReadAhead, ClientErrorMakesTheStageFatal)
{
    scripted_client client({"abc"}, 4);
    client.fail_reads = true;
    bare_read_handle h(client, false, false, false);
    // The negative count is the error code handed through avail; a plain end of input would show a
    // count of zero or more.
    EXPECT_EQ(peek_text(&h.bottom, 1), "(none:-30)");
    EXPECT_TRUE(h.bottom.fatal);
    EXPECT_STREQ(archive_error_string(&h.a), "scripted read failure");
    client.fail_reads = false;
    EXPECT_EQ(peek_text(&h.bottom, 1), "(none:-30)");  // stays fatal
    // On a fatal stage advance answers -1, whereas peek hands out the code -30.
    EXPECT_EQ(__archive_read_stage_advance(&h.bottom, 1), -1);
}

TEST(ReadAhead, SecondItemFollowsTheFirst)
{
    for (bool switcher : {true, false}) {
        SCOPED_TRACE(switcher ? "switcher" : "closer and opener");
        scripted_client client({"abcde", "fghij"}, 3);
        bare_read_handle h(client, switcher, false, false);
        // The client's blocks end with each item, so the eight bytes are joined from "abc", "de"
        // and "fgh" across the boundary.
        EXPECT_EQ(peek_text(&h.bottom, 8), "abcdefgh");
        EXPECT_EQ(client.log, switcher ? "switch 0>1;" : "close 0;open 1;");
        EXPECT_EQ(h.a.cursor, 1u);
        // The peek consumed nothing, so all ten bytes still count. Advance returns the short count
        // where discard would fail with a truncation error.
        EXPECT_EQ(__archive_read_stage_advance(&h.bottom, 20), 10);  // short at the end
        EXPECT_TRUE(h.bottom.end_of_file);
    }
}

TEST(ReadAhead, SkipUsesSkipperThenSeekThenReads)
{
    // The skipper moves whole requests that fit.
    {
        scripted_client client({std::string(100, 'a') + "XYZ"}, 10);
        bare_read_handle h(client, false, true, false);
        EXPECT_EQ(peek_text(&h.bottom, 2), "aaaaaaaaaa");
        EXPECT_EQ(__archive_read_stage_discard(&h.bottom, 100), 100);
        // Ten of the hundred bytes were already in the current block and are dropped there, which
        // leaves 90 for the skipper.
        EXPECT_EQ(client.log, "skip 90;");
        EXPECT_EQ(peek_text(&h.bottom, 3), "XYZ");
        EXPECT_EQ(h.bottom.position, 100);
    }
    // Over 64 KiB without a skipper: one seek.
    {
        scripted_client client({std::string(200000, 'b') + "END"}, 1000);
        bare_read_handle h(client, false, false, true);
        EXPECT_EQ(__archive_read_stage_discard(&h.bottom, 200000), 200000);
        EXPECT_EQ(client.log, "seek 0@200003;seek 0@200000;");  // size learned, then the target
        EXPECT_EQ(peek_text(&h.bottom, 3), "END");
    }
    // Over 64 KiB on a source whose seeks fail (a pipe): reads instead.
    {
        scripted_client client({std::string(200000, 'p') + "END"}, 1000);
        client.fail_seeks = true;
        bare_read_handle h(client, false, false, true);
        EXPECT_EQ(__archive_read_stage_discard(&h.bottom, 200000), 200000);
        // The log holds a single failed attempt: the stage gives up on seeking after it and reads
        // the 200000 bytes, and the failure must not mark the stage fatal.
        EXPECT_EQ(client.log, "failed seek;");
        EXPECT_FALSE(h.bottom.fatal);
        EXPECT_EQ(peek_text(&h.bottom, 3), "END");
    }
    // Small skips without a skipper read through.
    {
        scripted_client client({std::string(1000, 'c') + "END"}, 64);
        bare_read_handle h(client, false, false, true);
        EXPECT_EQ(__archive_read_stage_discard(&h.bottom, 1000), 1000);
        // A seeker is installed, but 1000 bytes are far below the 65536 from which a seek is
        // tried, so the log stays empty.
        EXPECT_EQ(client.log, "");
        EXPECT_EQ(peek_text(&h.bottom, 3), "END");
    }
}

TEST(ReadAhead, SeekSpansItems)
{
    scripted_client client({"0123", "456789", "ab"}, 4);
    bare_read_handle h(client, true, false, true);
    read_stage *s = &h.bottom;

    // The items cover positions 0 to 3, 4 to 9 and 10 to 11. Position 6 is therefore offset 2 in
    // the second item, and reaching it records the first item's size and the second one's start.
    EXPECT_EQ(__archive_read_stage_seek(s, 6, SEEK_SET), 6);
    EXPECT_EQ(h.a.cursor, 1u);
    EXPECT_EQ(h.items[1].begin_position, 4);
    EXPECT_EQ(h.items[0].total_size, 4);
    EXPECT_EQ(peek_text(s, 3), "6789");

    // The end is the sum of all item sizes, 4 + 6 + 2 = 12, so -1 leads to 11, the last byte.
    EXPECT_EQ(__archive_read_stage_seek(s, -1, SEEK_END), 11);
    EXPECT_EQ(h.a.cursor, 2u);
    EXPECT_EQ(peek_text(s, 1), "b");

    // Peeking does not move the position, so this counts from 11 and goes back across two items to
    // 1.
    EXPECT_EQ(__archive_read_stage_seek(s, -10, SEEK_CUR), 1);
    EXPECT_EQ(peek_text(s, 3), "123");
    EXPECT_EQ(__archive_read_stage_seek(s, 0, 7), AR_FATAL);

    // Past the end of the last item: the stage is done for.
    EXPECT_EQ(__archive_read_stage_seek(s, 13, SEEK_SET), AR_FATAL);
    EXPECT_TRUE(s->fatal);
    EXPECT_EQ(s->position, -1);
}

TEST(ReadAhead, StageWithoutSeekerCannotSeek)
{
    scripted_client client({"abc"}, 4);
    bare_read_handle h(client, false, false, false);
    EXPECT_EQ(peek_text(&h.bottom, 1), "abc");
    // The missing seeker gives AR_FAILED and not AR_FATAL: nothing has moved, and the same bytes
    // can still be read.
    EXPECT_EQ(__archive_read_stage_seek(&h.bottom, 0, SEEK_SET), AR_FAILED);
    EXPECT_FALSE(h.bottom.fatal);
    EXPECT_EQ(peek_text(&h.bottom, 1), "abc");
}

}  // namespace
