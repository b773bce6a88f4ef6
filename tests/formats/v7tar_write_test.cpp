/*
 * Writes small v7tar archives through tar_writer and checks the raw bytes, since the layout of the
 * old header is what matters here. The first test stores a directory, a file and a symlink and
 * then picks header fields out by offset. The second feeds entries the format cannot hold and
 * expects an error with no output at all.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/entry.h"
#include "formats/tar_write_support.h"

using namespace tar_write_testing;

namespace {

TEST(V7tarWrite, OldHeaderLayout)
{
    tar_writer w(archive_write_set_format_v7tar);
    archive_entry *dir = file_entry("dir", 0, AE_IFDIR | 0755);
    ASSERT_EQ(w.add(dir), AR_OK);
    archive_entry_free(dir);
    archive_entry *file = file_entry(std::string(99, 'n'), 2);
    ASSERT_EQ(w.add(file, "hi"), AR_OK);
    archive_entry_free(file);
    archive_entry *link = file_entry("l", 0, AE_IFLNK | 0777);
    archive_entry_copy_symlink(link, "dir");
    ASSERT_EQ(w.add(link), AR_OK);
    archive_entry_free(link);

    const std::string &out = w.close();
    // Three headers, one block for the data "hi" and two end blocks make six, so the link header
    // is block 3.
    ASSERT_EQ(out.size(), 512u * 6);
    const std::string d = block_at(out, 0);
    EXPECT_EQ(text_field(d, 0, 100), "dir/");
    EXPECT_EQ(d[156], '\0');
    // The explicit length keeps the embedded NUL, which a plain C string would drop.
    EXPECT_EQ(field(d, 100, 8), std::string("000755 \0", 8));
    EXPECT_EQ(field(d, 124, 12), "00000000000 ");
    EXPECT_EQ(d.substr(257), std::string(255, '\0'));  // no magic, owners or devices
    EXPECT_EQ(field(d, 154, 2), std::string("\0 ", 2));
    EXPECT_EQ(text_field(block_at(out, 1), 0, 100), std::string(99, 'n'));
    EXPECT_EQ(block_at(out, 1)[156], '\0');
    EXPECT_EQ(block_at(out, 3)[156], '2');
    EXPECT_EQ(text_field(block_at(out, 3), 157, 100), "dir");
}

TEST(V7tarWrite, Refusals)
{
    struct {
        std::string path;
        unsigned mode;
        const char *message;
    } cases[] = {
        {std::string(100, 'n'), AE_IFREG | 0644, "Pathname too long"},
        {"p", AE_IFIFO | 0644, "p: v7tar format cannot archive named pipes"},
        {"c", AE_IFCHR | 0644, "c: v7tar format cannot archive character devices"},
    };
    for (const auto &c : cases) {
        tar_writer w(archive_write_set_format_v7tar);
        archive_entry *e = file_entry(c.path, 0, c.mode);
        EXPECT_EQ(archive_write_header(w.handle(), e), AR_FAILED);
        EXPECT_EQ(w.error(), c.message);
        archive_entry_free(e);
        EXPECT_TRUE(w.bytes().empty());
    }
}

}  // namespace
