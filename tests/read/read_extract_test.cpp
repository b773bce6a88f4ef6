// Extraction of read entries through a disk writer.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"
#include "support/python_tar.h"
#include "tessarolin/archive.h"
#include "tessarolin/disk.h"

namespace {

using testing_support::read_file;
using testing_support::scratch_dir;

// Owns a reader and a disk writer and frees both at the end of the test, also when an ASSERT
// leaves it early. Entries are read from the one, renamed, and handed with the other to
// archive_read_extract_to_disk.
struct extraction {
    archive_handle *reader = archive_read_new();
    archive_handle *writer = archive_write_disk_create();
    ~extraction()
    {
        archive_read_free(reader);
        archive_write_free(writer);
    }
};

void count_block(void *counter) { ++*static_cast<int *>(counter); }

TEST(ReadExtract, WritesEachEntryAndReportsTheWritersRefusals)
{
    scratch_dir dir;
    // The first entry is far larger than the 10240-byte read blocks used below, so its data takes
    // several reads.
    testing_support::python_tar(dir / "a.tar", "add('first', b'1' * 100000)\nadd('refused', b'2')\nadd('last', b'3')\n");
    extraction x;
    ASSERT_EQ(archive_read_support_format_tar(x.reader), AR_OK);
    ASSERT_EQ(archive_read_open_filename(x.reader, (dir / "a.tar").c_str(), 10240), AR_OK);
    archive_write_disk_set_flags(x.writer, EXTRACT_SECURE_NODOTDOT);
    int blocks = 0;
    ASSERT_EQ(archive_read_extract_set_progress_callback(x.reader, count_block, &blocks), AR_OK);

    // Absolute names place the files in the scratch directory; '..' is refused.
    const std::string names[] = {(dir / "first").string(), (dir / "x" / ".." / "refused").string(),
                                 (dir / "last").string()};
    const int expected[] = {AR_OK, AR_WARN, AR_OK};
    for (int i = 0; i < 3; ++i) {
        archive_entry *entry = nullptr;
        ASSERT_EQ(archive_read_next_header(x.reader, &entry), AR_OK);
        // The rename comes between reading the header and extracting, because the entry's name at
        // that moment decides where the file goes.
        archive_entry_copy_pathname(entry, names[i].c_str());
        EXPECT_EQ(archive_read_extract_to_disk(x.reader, entry, x.writer), expected[i]) << names[i];
        if (expected[i] == AR_WARN) {
            // The writer refuses the path, but the message is found on the reader, the handle the
            // extraction was called on.
            EXPECT_STREQ(archive_error_string(x.reader), "Path contains '..'");
        }
    }
    archive_entry *entry = nullptr;
    // The refusal has not stopped the loop: the third header was still found after it, and now the
    // archive ends normally.
    EXPECT_EQ(archive_read_next_header(x.reader, &entry), AR_EOF);
    EXPECT_EQ(read_file(dir / "first"), std::string(100000, '1'));
    EXPECT_EQ(read_file(dir / "last"), "3");
    EXPECT_FALSE(std::filesystem::exists(dir / "refused"));
    // Only a lower bound, so the way the data is divided into blocks can change freely.
    EXPECT_GE(blocks, 2);
}

}  // namespace
