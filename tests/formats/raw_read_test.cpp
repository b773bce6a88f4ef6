// The raw and empty readers, on inputs given in small blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "read/read_handle.h"
#include "tessarolin/entry.h"
#include "tessarolin/write.h"

namespace {

struct memory_input {
    std::string bytes;
    size_t block;
    size_t pos = 0;
};

// Gives at most `block` bytes a call and 0 once pos reaches the end, so `block` must be above 0
// for the input to be seen at all.
ar_ssize_t memory_read(archive_handle *, void *data, const void **block)
{
    auto *in = static_cast<memory_input *>(data);
    size_t n = std::min(in->block, in->bytes.size() - in->pos);
    *block = in->bytes.data() + in->pos;
    in->pos += n;
    return static_cast<ar_ssize_t>(n);
}

// The handle keeps the address of the input member, so a reader must not be copied or moved. The
// destructor body frees the handle while input still exists, since members are destroyed after it.
struct opened_reader {
    memory_input input;
    archive_handle *h = archive_read_new();

    opened_reader(std::string bytes, bool raw, bool empty, size_t block = 7) : input{std::move(bytes), block}
    {
        if (raw)
            archive_read_support_format_raw(h);
        if (empty)
            archive_read_support_format_empty(h);
        archive_read_set_read_callback(h, memory_read);
        archive_read_set_callback_data2(h, &input);
    }
    ~opened_reader() { archive_read_free(h); }
};

TEST(RawRead, WholeInputIsOneFileNamedData)
{
    std::string text;
    // Makes 4390 bytes: 3000 of fixed text and 1390 digits. In blocks of 7 that takes 628 reads
    // with data, so the content has to survive many block borders.
    for (int i = 0; i < 500; ++i)
        text += "line " + std::to_string(i) + "\n";
    opened_reader r(text, true, true);
    ASSERT_EQ(archive_read_open(r.h), AR_OK);
    archive_entry *entry = nullptr;
    ASSERT_EQ(archive_read_next_header(r.h, &entry), AR_OK);
    EXPECT_STREQ(archive_entry_pathname(entry), "data");
    EXPECT_EQ(archive_entry_filetype(entry), static_cast<unsigned>(AE_IFREG));
    EXPECT_EQ(archive_entry_perm(entry), 0644u);
    EXPECT_STREQ(archive_format_name(r.h), "raw");
    EXPECT_EQ(archive_format(r.h), AR_FORMAT_RAW);

    std::string data;
    const void *block;
    size_t size;
    int64_t offset;
    int status;
    while ((status = archive_read_data_block(r.h, &block, &size, &offset)) == AR_OK) {
        // Each block must start where the previous one ended, without gap or overlap.
        EXPECT_EQ(offset, static_cast<int64_t>(data.size()));
        data.append(static_cast<const char *>(block), size);
    }
    EXPECT_EQ(status, AR_EOF);
    // The offset is also set by the call that reports the end, to the total size.
    EXPECT_EQ(offset, static_cast<int64_t>(text.size()));
    EXPECT_EQ(data, text);
    EXPECT_EQ(archive_read_next_header(r.h, &entry), AR_EOF);
}

TEST(RawRead, EmptyInputGoesToTheEmptyReader)
{
    for (bool with_empty : {true, false}) {
        SCOPED_TRACE(with_empty);
        opened_reader r("", true, with_empty);
        // Raw alone does not accept an input of zero bytes, so opening already fails. With the
        // empty reader, opening works and the first header call reports the end.
        if (!with_empty) {
            EXPECT_EQ(archive_read_open(r.h), AR_FATAL);
            EXPECT_STREQ(archive_error_string(r.h), "Unrecognized archive format");
            continue;
        }
        ASSERT_EQ(archive_read_open(r.h), AR_OK);
        archive_entry *entry = nullptr;
        EXPECT_EQ(archive_read_next_header(r.h, &entry), AR_EOF);
        EXPECT_STREQ(archive_format_name(r.h), "Empty file");
    }
}

TEST(RawRead, SkippingTheDataEndsTheInput)
{
    opened_reader r(std::string(100, 'x'), true, false, 16);
    ASSERT_EQ(archive_read_open(r.h), AR_OK);
    archive_entry *entry = nullptr;
    ASSERT_EQ(archive_read_next_header(r.h, &entry), AR_OK);
    const void *block;
    size_t size;
    int64_t offset;
    // One block is taken first, so the skip starts inside the entry and has to pass over the rest
    // of the 100 bytes.
    ASSERT_EQ(archive_read_data_block(r.h, &block, &size, &offset), AR_OK);
    EXPECT_EQ(archive_read_data_skip(r.h), AR_OK);
    EXPECT_EQ(archive_read_next_header(r.h, &entry), AR_EOF);
    EXPECT_EQ(archive_file_count(r.h), 1);
}

TEST(RawRead, AnyRecognisingFormatWinsOverRaw)
{
    auto sure_bid = [](archive_read *, int) { return 5; };
    auto header = [](archive_read *, archive_entry *) { return AR_EOF; };
    opened_reader r("abc", true, true);
    // The constructor has already registered raw and empty, so this format comes last and has to
    // win by its bid of 5, not by being first.
    __archive_read_register_format(as_read(r.h), {.name = "sure", .bid = sure_bid, .read_header = header});
    ASSERT_EQ(archive_read_open(r.h), AR_OK);
    EXPECT_STREQ(as_read(r.h)->format->name, "sure");
}

}  // namespace
