// Entry data into a descriptor: holes, the declared-size limit, file or pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/file_layer.h"
#include "read/read_handle.h"
#include "support/harness.h"
#include "tessarolin/entry.h"

namespace {

using testing_support::read_file;
using testing_support::scratch_dir;

// A format with one entry whose data blocks come from a script.
struct data_block {
    // Position of the bytes within the entry. A gap between the end of one block and the offset of
    // the next is a hole.
    int64_t offset;
    std::string bytes;
};
struct entry_script {
    int64_t declared;  // -1: no size in the header
    std::vector<data_block> blocks;
    int64_t end_offset;  // reported with AR_EOF
    // Index of the block to hand out next. It is never reset, so a script plays only once.
    size_t next = 0;
};
// The script being played. The callbacks find it here, so copy_into has to set it before the
// handle is opened, and two scripts cannot run side by side.
entry_script *script;

int script_bid(archive_read *, int) { return 1; }

int script_header(archive_read *, archive_entry *entry)
{
    // A negative size is left out of the entry, which means no limit for the copy.
    if (script->declared >= 0)
        archive_entry_set_size(entry, script->declared);
    return AR_OK;
}

int script_data(archive_read *, const void **block, size_t *size, int64_t *offset)
{
    // The end still reports an offset. It is the only sign of a trailing hole, since no block
    // follows to reveal the gap.
    if (script->next == script->blocks.size()) {
        *block = nullptr;
        *size = 0;
        *offset = script->end_offset;
        return AR_EOF;
    }
    // The block points into the script's own string, which outlives the call, so nothing is
    // copied.
    const data_block &b = script->blocks[script->next++];
    *block = b.bytes.data();
    *size = b.bytes.size();
    *offset = b.offset;
    return AR_OK;
}

ar_ssize_t one_byte_input(archive_handle *, void *, const void **block)
{
    static bool given = false;
    // The flag flips with each call and carries over between handles: one call delivers a byte,
    // the next returns 0 for the end of input. The byte itself means nothing, as the entry and its
    // data come from the script.
    given = !given;
    *block = "x";
    return given ? 1 : 0;
}

// Runs archive_read_data_into_fd for the script into fd.
int copy_into(entry_script &s, int fd, std::string *error)
{
    script = &s;
    archive_handle *h = archive_read_new();
    __archive_read_register_format(as_read(h), {.name = "script", .bid = script_bid, .read_header = script_header,
                                                .read_data = script_data});
    archive_read_set_read_callback(h, one_byte_input);
    int r = archive_read_open(h);
    archive_entry *entry;
    // The first failing step decides the result, and the later ones are skipped.
    if (r == AR_OK)
        r = archive_read_next_header(h, &entry);
    if (r == AR_OK)
        r = archive_read_data_into_fd(h, fd);
    // The text belongs to the handle, so it is copied before the handle is freed.
    if (error != nullptr && archive_error_string(h) != nullptr)
        *error = archive_error_string(h);
    archive_read_free(h);
    return r;
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

// A leading, a middle and a trailing hole.
entry_script holes()
{
    // The data ends at 40005 and 70006, and the entry itself at 100000.
    return {-1, {{40000, "first"}, {70000, "second"}}, 100000};
}
// The middle hole is 70000 - 40005 = 29995 bytes long and the trailing one 100000 - 70006 = 29994.
std::string holes_expected() { return zeros(40000) + "first" + zeros(70000 - 40005) + "second" + zeros(100000 - 70006); }

TEST(ReadDataIntoFd, HolesInARegularFile)
{
    scratch_dir dir;
    std::string path = (dir / "out").string();
    int fd = win_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
    ASSERT_GE(fd, 0);
    entry_script s = holes();
    EXPECT_EQ(copy_into(s, fd, nullptr), AR_OK);
    // The descriptor is left at the end of the entry, behind the trailing hole, and not behind the
    // last byte of "second".
    EXPECT_EQ(_lseeki64(fd, 0, SEEK_CUR), 100000);
    _close(fd);
    EXPECT_EQ(read_file(path), holes_expected());  // the trailing hole is part of the file
}

TEST(ReadDataIntoFd, TrailingHoleNeverShortensALongerFile)
{
    scratch_dir dir;
    std::string path = dir.write("out", std::string(150000, 'k')).string();
    // Opened without _O_TRUNC, so the 150000 old bytes are there when the copy starts.
    int fd = win_open(path.c_str(), _O_WRONLY | _O_BINARY, 0);
    ASSERT_GE(fd, 0);
    entry_script s = holes();
    EXPECT_EQ(copy_into(s, fd, nullptr), AR_OK);
    _close(fd);
    std::string out = read_file(path);
    // The entry ends at 100000. Setting the file to that size for the trailing hole would cut off
    // the last 50000 bytes.
    ASSERT_EQ(out.size(), 150000u);
    EXPECT_EQ(out.substr(40000, 5), "first");
    EXPECT_EQ(out.substr(0, 3), "kkk");  // holes are seeked over, not written
    EXPECT_EQ(out.substr(100000), std::string(50000, 'k'));
}

TEST(ReadDataIntoFd, HolesIntoAPipeAreZeros)
{
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    int read_fd = _open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY);
    int write_fd = _open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY);
    // Small enough to sit in the pipe until it is read.
    entry_script s = {-1, {{20000, "mid"}}, 30000};
    // A pipe cannot be seeked, so each hole has to be written out as real zeros, 30000 bytes in
    // total.
    EXPECT_EQ(copy_into(s, write_fd, nullptr), AR_OK);
    // The read loop gets its 0 only when no writer is left, so this end is closed first.
    _close(write_fd);
    std::string out;
    char buffer[8192];
    int64_t n;
    while ((n = win_read(read_fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    _close(read_fd);
    EXPECT_EQ(out, zeros(20000) + "mid" + zeros(30000 - 20003));
}

TEST(ReadDataIntoFd, StopsAtTheDeclaredSize)
{
    struct limit_case {
        entry_script script;
        std::string expected;
    };
    // All three declare 100 bytes and go past them in different ways. The first has one block of
    // 120 that is cut at 100. The second has a block starting at 150, which is dropped while the
    // hole before it is filled up to 100. The third has no data past the limit, only an end offset
    // of 500.
    limit_case cases[] = {
        {{100, {{0, std::string(120, 'a')}}, 120}, std::string(100, 'a')},
        {{100, {{0, std::string(50, 'b')}, {150, "beyond"}}, 156}, std::string(50, 'b') + zeros(50)},
        {{100, {{0, std::string(10, 'c')}}, 500}, std::string(10, 'c') + zeros(90)},
    };
    for (limit_case &c : cases) {
        scratch_dir dir;
        std::string path = (dir / "out").string();
        int fd = win_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
        ASSERT_GE(fd, 0);
        std::string error;
        // The result is a failure, yet everything up to the declared size has been written and the
        // file is exactly 100 bytes long.
        EXPECT_EQ(copy_into(c.script, fd, &error), AR_FAILED);
        _close(fd);
        EXPECT_EQ(error, "Actual entry size exceeds the declared size (100); truncated output at the declared size");
        EXPECT_EQ(read_file(path), c.expected);
    }
}

}  // namespace
