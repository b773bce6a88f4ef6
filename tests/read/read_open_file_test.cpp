// The file and descriptor openers over the file layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "disk/file_layer.h"
#include "read/read_handle.h"
#include "support/harness.h"
#include "tessarolin/entry.h"

namespace {

using testing_support::scratch_dir;

// Bytes that differ at every position, so that a misplaced skip shows.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    // The factor 7 alone would repeat every 256 bytes. The i / 251 term adds one more with each
    // 251 bytes, so equal places in neighbouring runs of 256 differ: s[0] is 0, while s[256] is
    // (1792 + 1) & 0xFF = 1.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// A format that accepts anything and leaves the reading to the test.
int take_all_bid(archive_read *, int) { return 1; }

// Owns a read handle with exactly one format registered, chosen before any opening. With raw, the
// tests read through headers and data blocks. Otherwise the take-all format wins the bidding, and
// the tests move through the bytes themselves with peek, discard and seek.
struct reader {
    archive_handle *h = archive_read_new();
    explicit reader(bool raw)
    {
        if (raw)
            archive_read_support_format_raw(h);
        else
            __archive_read_register_format(as_read(h), {.name = "take-all", .bid = take_all_bid});
    }
    // A test that frees the handle early must set h to nullptr, or it would be freed a second time
    // here.
    ~reader() { archive_read_free(h); }
    archive_read *a() const { return as_read(h); }

    // Shows how much the opener's reader delivers at once, seen through the raw format. A header
    // that cannot be read gives 0, which none of the expected sizes equals.
    size_t first_block_size()
    {
        archive_entry *entry = nullptr;
        if (archive_read_next_header(h, &entry) != AR_OK)
            return 0;
        const void *block;
        size_t size = 0;
        int64_t offset;
        archive_read_data_block(h, &block, &size, &offset);
        return size;
    }

    // Looks ahead without consuming, so a later discard still counts from the same position. If n
    // bytes cannot be had the result is empty, and a comparison with the expected text fails
    // instead of reading through a null pointer.
    std::string peek(size_t n)
    {
        ar_ssize_t avail = 0;
        const void *p = __archive_read_peek(a(), n, &avail);
        return p != nullptr ? std::string(static_cast<const char *>(p), n) : "";
    }
};

struct pipe_fds {
    // Both stay at -1 when the pipe cannot be made, so tests check read_fd before using it.
    int read_fd = -1;
    int write_fd = -1;
    pipe_fds()
    {
        HANDLE r, w;
        if (CreatePipe(&r, &w, nullptr, 0)) {
            read_fd = _open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY);
            write_fd = _open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY);
        }
    }
    void close_write()
    {
        if (write_fd >= 0)
            _close(write_fd);
        // Marks the end as closed, so that the destructor does not close the same number again
        // after it may have been reused.
        write_fd = -1;
    }
    ~pipe_fds()
    {
        close_write();
        if (read_fd >= 0)
            _close(read_fd);
    }
};

TEST(ReadOpenFile, RegularFilesUseLargeBlocks)
{
    scratch_dir dir;
    std::string path = dir.write("big", pattern(300000)).string();
    // Pairs of requested and expected size. The expected block is 65536 doubled until it covers
    // the request: 10240 and 0 stay at 65536, while 100000 needs 131072. The file of 300000 bytes
    // is longer than either, so its end does not cut the first block short.
    const std::pair<size_t, size_t> cases[] = {{10240, 65536}, {100000, 131072}, {65536, 65536}, {0, 65536}};
    for (auto [requested, expected] : cases) {
        SCOPED_TRACE(requested);
        reader r(true);
        ASSERT_EQ(archive_read_open_filename(r.h, path.c_str(), requested), AR_OK) << archive_error_string(r.h);
        EXPECT_EQ(r.first_block_size(), expected);
        EXPECT_EQ(r.a()->skip_file_set, 1u);
    }
}

TEST(ReadOpenFile, WideNameOpensToo)
{
    scratch_dir dir;
    dir.write("wide \xc3\xa9", "hello");
    // The path is turned into UTF-16 here, where the last character is one unit instead of the two
    // bytes written above.
    std::u16string name = (dir.path() / "wide \xc3\xa9").u16string();
    reader r(true);
    ASSERT_EQ(archive_read_open_filename_w(r.h, reinterpret_cast<const wchar16 *>(name.c_str()), 10240), AR_OK)
        << archive_error_string(r.h);
    // The whole file is shorter than a block, so the first block is just its five bytes.
    EXPECT_EQ(r.first_block_size(), 5u);
}

TEST(ReadOpenFile, MissingFileIsFatalWithItsName)
{
    scratch_dir dir;
    std::string path = (dir / "missing").string();
    reader r(true);
    EXPECT_EQ(archive_read_open_filename(r.h, path.c_str(), 10240), AR_FATAL);
    EXPECT_EQ(archive_errno(r.h), ENOENT);
    EXPECT_EQ(std::string(archive_error_string(r.h)), "Failed to open '" + path + "'");
}

TEST(ReadOpenFile, SkipsLandOnTheRightBytes)
{
    scratch_dir dir;
    const std::string content = pattern(300000);
    std::string path = dir.write("data", content).string();
    {
        reader r(false);
        ASSERT_EQ(archive_read_open_filename(r.h, path.c_str(), 10240), AR_OK);
        EXPECT_EQ(__archive_read_discard(r.a(), 5), 5);
        EXPECT_EQ(__archive_read_discard(r.a(), 150000), 150000);  // by seeking
        // 5 + 150000 bytes are gone, so the next byte is number 150005. From there another 200000
        // would reach 350005, beyond the 300000 in the file.
        EXPECT_EQ(r.peek(16), content.substr(150005, 16));
        // Past the end: the file skip declines, the seek cannot reach it.
        EXPECT_EQ(__archive_read_discard(r.a(), 200000), AR_FATAL);
        // rfind with position 0 can match at the start only, which makes this a test of the
        // message's prefix.
        EXPECT_EQ(std::string(archive_error_string(r.h)).rfind("Truncated input file (needed 200000 bytes", 0), 0u);
    }
    {
        // The descriptor skips whole blocks only: 25000 is 20480 skipped and 4520 read.
        int fd = win_open(path.c_str(), _O_RDONLY | _O_BINARY, 0);
        ASSERT_GE(fd, 0);
        reader r(false);
        ASSERT_EQ(archive_read_open_fd(r.h, fd, 10240), AR_OK);
        EXPECT_EQ(r.peek(3), content.substr(0, 3));
        EXPECT_EQ(__archive_read_discard(r.a(), 25000), 25000);
        EXPECT_EQ(r.peek(16), content.substr(25000, 16));
        EXPECT_EQ(__archive_read_seek(r.a(), 299990, SEEK_SET), 299990);
        EXPECT_EQ(r.peek(10), content.substr(299990));
        // The handle is freed before the descriptor is closed, so that the successful _close
        // proves that freeing left it open. Clearing h keeps the reader's destructor from freeing
        // it again.
        archive_read_free(r.h);
        r.h = nullptr;
        EXPECT_EQ(_close(fd), 0);  // the caller's descriptor stays open
    }
}

TEST(ReadOpenFile, SeeksCountFromWhereTheArchiveBegins)
{
    // A descriptor handed over part-way into a file (standard input after a
    // shell has read a line, say): the archive starts there, not at byte 0.
    scratch_dir dir;
    const std::string content = pattern(300000);
    // The 1000 bytes of 'j' stand before the archive. Any offset wrongly counted from the file's
    // start would show them or shift the pattern by 1000.
    std::string path = dir.write("data", std::string(1000, 'j') + content).string();
    for (bool standard_input : {false, true}) {
        SCOPED_TRACE(standard_input);
        int fd = win_open(path.c_str(), _O_RDONLY | _O_BINARY, 0);
        ASSERT_GE(fd, 0);
        // The position is set before dup2, and duplicated descriptors share one file offset, so
        // standard input starts at byte 1000 too.
        ASSERT_EQ(_lseeki64(fd, 1000, SEEK_SET), 1000);
        int saved = -1;
        if (standard_input) {
            saved = ::dup(0);
            ASSERT_EQ(::dup2(fd, 0), 0);
        }
        {
            reader r(false);
            ASSERT_EQ(standard_input ? archive_read_open_filename(r.h, nullptr, 10240)
                                     : archive_read_open_fd(r.h, fd, 10240),
                      AR_OK)
                << archive_error_string(r.h);
            EXPECT_EQ(r.peek(4), content.substr(0, 4));
            // The file has 301000 bytes, and the end is reported relative to the starting point:
            // 301000 - 1000 = 300000.
            EXPECT_EQ(__archive_read_seek(r.a(), 0, SEEK_END), 300000);
            EXPECT_EQ(__archive_read_seek(r.a(), 150000, SEEK_SET), 150000);
            EXPECT_EQ(r.peek(16), content.substr(150000, 16));
            EXPECT_EQ(__archive_read_seek(r.a(), 0, SEEK_SET), 0);
            EXPECT_EQ(r.peek(16), content.substr(0, 16));
        }
        // The reader's block has ended by now, so the handle is done with descriptor 0 before the
        // saved one is put back.
        if (standard_input) {
            ::dup2(saved, 0);
            ::close(saved);
        }
        _close(fd);
    }
}

TEST(ReadOpenFile, PipeKeepsTheRequestedBlockSize)
{
    pipe_fds p;
    ASSERT_GE(p.read_fd, 0);
    std::string content = pattern(30000);
    // Nothing reads from the pipe yet, so all 30000 bytes must fit into its buffer, or this write
    // would block the test.
    ASSERT_EQ(win_write(p.write_fd, content.data(), content.size()), static_cast<int64_t>(content.size()));
    // Without this the reader would wait for more data after the last byte instead of seeing the
    // end.
    p.close_write();
    reader r(true);
    ASSERT_EQ(archive_read_open_fd(r.h, p.read_fd, 10240), AR_OK) << archive_error_string(r.h);
    EXPECT_EQ(r.first_block_size(), 10240u);
    EXPECT_EQ(r.a()->skip_file_set, 0u);
    // A pipe cannot seek.
    EXPECT_EQ(__archive_read_seek(r.a(), 0, SEEK_SET), AR_FAILED);
}

// Standard input becomes a pipe holding `content` (less than a pipe holds),
// for the lifetime of the object.
struct piped_stdin {
    // Duplicated before the constructor's body replaces descriptor 0, so the destructor can
    // restore the former standard input.
    int saved = ::dup(0);
    explicit piped_stdin(const std::string &content)
    {
        int p[2];
        if (::pipe(p) != 0)
            return;
        // The content is written in one go with no reader running, hence the limit on its size.
        // Both pipe descriptors are then closed, leaving descriptor 0 as the sole read end and no
        // writer, so that a read past the content returns 0 instead of blocking.
        EXPECT_EQ(::write(p[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(p[1]);
        ::dup2(p[0], 0);
        ::close(p[0]);
    }
    ~piped_stdin()
    {
        ::dup2(saved, 0);
        ::close(saved);
    }
};

TEST(ReadOpenFile, EmptyNameReadsStandardInputAndDrainsIt)
{
    piped_stdin input(pattern(30000));
    {
        // The inner scope makes the destructor free the handle before the check below. The one
        // data block requested covers 10240 of 30000 bytes, so reaching the end depends on the
        // draining.
        reader r(true);
        ASSERT_EQ(archive_read_open_filename(r.h, "", 10240), AR_OK) << archive_error_string(r.h);
        EXPECT_EQ(r.first_block_size(), 10240u);
    }
    char byte;
    EXPECT_EQ(::read(0, &byte, 1), 0);  // drained to its end, and still open
}

// After a fatal error the rest of a pipe is left alone: it may never end.
TEST(ReadOpenFile, FatalHandleLeavesStandardInputUndrained)
{
    // The content must be longer than what the format bidding reads ahead, or nothing would be
    // left for the last check to find.
    piped_stdin input(pattern(60000));
    {
        archive_handle *h = archive_read_new();
        archive_read_support_format_tar(h);
        EXPECT_EQ(archive_read_open_filename(h, "", 10240), AR_FATAL);
        EXPECT_STREQ(archive_error_string(h), "Unrecognized archive format");
        archive_read_close(h);
        archive_read_free(h);
    }
    char byte;
    EXPECT_EQ(::read(0, &byte, 1), 1);
}

TEST(ReadOpenFile, BadDescriptorCannotBeStatted)
{
    reader r(true);
    // A descriptor number that is not open, so the opener fails while asking for the file's
    // status, before any reading.
    EXPECT_EQ(archive_read_open_fd(r.h, 9999, 10240), AR_FATAL);
    EXPECT_STREQ(archive_error_string(r.h), "Can't stat fd 9999");
}

}  // namespace
