// The WARC reader, on records made here and on WARC files of another project
// cross-checked by an independent Python parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/python_warc.h"
#include "tessarolin/archive.h"

namespace {

using testing_support::fixture_path;

// Source state for memory_read. The string is borrowed, so both it and this struct must outlive
// the reads made through the handle.
struct memory_input {
    const std::string *bytes;
    size_t block;
    size_t pos = 0;
};

// Hands out a slice of the string itself, without a copy. A 10-byte input with a block of 4 gives
// 4, 4, 2 and then 0, and the count of 0 tells the reader that the input has ended.
ar_ssize_t memory_read(archive_handle *, void *data, const void **block)
{
    auto *in = static_cast<memory_input *>(data);
    size_t n = std::min(in->block, in->bytes->size() - in->pos);
    *block = in->bytes->data() + in->pos;
    in->pos += n;
    return static_cast<ar_ssize_t>(n);
}

// The field order matters: read_warc fills this struct by position from the entry's accessors.
struct read_entry {
    std::string path, data;
    int64_t size = 0, mtime = 0, ctime = 0;
    uint32_t type = 0, perm = 0;
};

// What one pass over an archive gave. When the open fails, end_status and format keep their
// initial 0 and say nothing about the input.
struct read_outcome {
    int open_status = 0;
    std::vector<read_entry> entries;
    int end_status = 0;  // AR_EOF, or the failing status of a header or data read
    std::string error;
    int32_t format = 0;
};

// Reads every entry and its data, the client handing over `block` bytes at a time.
read_outcome read_warc(const std::string &bytes, size_t block = 10240)
{
    read_outcome out;
    archive_handle *h = archive_read_new();
    archive_read_support_filter_gzip(h);
    // With all formats enabled, WARC has to be picked by its content. The tests that expect a
    // failed open depend on this, as they show that no other format takes the input either.
    archive_read_support_format_all(h);
    memory_input input{&bytes, block};
    archive_read_set_read_callback(h, memory_read);
    archive_read_set_callback_data2(h, &input);
    out.open_status = archive_read_open(h);
    if (out.open_status == AR_OK) {
        archive_entry *entry = nullptr;
        // The status that stops the loop is kept, so a clean end and a failing header can be told
        // apart afterwards.
        while ((out.end_status = archive_read_next_header(h, &entry)) == AR_OK) {
            // The strings are copied here because the entry is reused by the next header call.
            read_entry e{archive_entry_pathname(entry), "", archive_entry_size(entry), archive_entry_mtime(entry),
                         archive_entry_ctime(entry), archive_entry_filetype(entry), archive_entry_perm(entry)};
            const void *p;
            size_t size;
            int64_t offset;
            int r;
            while ((r = archive_read_data_block(h, &p, &size, &offset)) == AR_OK) {
                // Blocks must follow each other without gaps or overlaps, so each offset equals
                // the number of bytes gathered so far.
                EXPECT_EQ(offset, static_cast<int64_t>(e.data.size()));
                e.data.append(static_cast<const char *>(p), size);
            }
            // The entry is stored before its data status is looked at. One whose header was good
            // but whose data failed therefore still counts, which the entry counts in the
            // malformed record cases rely on.
            out.entries.push_back(e);
            if (r != AR_EOF) {
                out.end_status = r;
                break;
            }
        }
        out.format = archive_format(h);
    }
    // The message belongs to the handle, so it is copied before the handle is freed; a null
    // pointer becomes an empty string.
    const char *error = archive_error_string(h);
    out.error = error != nullptr ? error : "";
    archive_read_free(h);
    return out;
}

constexpr int64_t date_2020 = 1577934245;  // 2020-01-02T03:04:05Z

// Builds one well-formed record. An empty uri leaves the WARC-Target-URI line out, and more_fields
// must bring its own CRLF after each line. Content-Length is taken from the content, so it agrees
// with the bytes that follow, and two CRLFs close the record.
std::string record(const std::string &type, const std::string &uri, const std::string &content,
                   const std::string &more_fields = "")
{
    std::string text = "WARC/1.0\r\nWARC-Type: " + type + "\r\n";
    if (!uri.empty())
        text += "WARC-Target-URI: " + uri + "\r\n";
    text += "WARC-Date: 2020-01-02T03:04:05Z\r\n" + more_fields +
            "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
    return text + content + "\r\n\r\n";
}

TEST(WarcRead, FileRecordsBecomeRegularFilesAndOthersArePassedOver)
{
    // Of these eleven records three become entries. The warcinfo, metadata, request and revisit
    // records fall out by their type; the other four have a fitting type, but their URI ends in a
    // slash, has an unsupported scheme, has no path or contains a space. The ftp URI also starts
    // with a space and a tab, which the reader must skip.
    const std::string archive =
        record("warcinfo", "", "software: x\r\n") + record("resource", "http://example.com/dir/page.html", "<p>") +
        record("metadata", "http://example.com/meta", "m") + record("request", "http://example.com/req", "GET") +
        record("response", "file:///tmp/a", "file a", "Last-Modified: 2019-12-31T23:59:60Z\r\n") +
        record("resource", "http://example.com/dir/", "dir") + record("resource", "dns://example.com/x", "dns") +
        record("resource", "https://example.com", "no path") +
        record("resource", " \tftp://host/pub/f.txt", std::string(3000, 'f'), "Last-Modified: 2020-02\r\n") +
        record("resource", "http://example.com/with space", "ws") +
        record("revisit", "http://example.com/revisit", "r");
    // Blocks of 1 and 7 bytes split version lines, fields and record ends across reads, while
    // 10240 bytes hold the whole archive at once. The result must not depend on it.
    for (size_t block : {size_t{1}, size_t{7}, size_t{10240}}) {
        SCOPED_TRACE(block);
        read_outcome r = read_warc(archive, block);
        ASSERT_EQ(r.open_status, AR_OK) << r.error;
        EXPECT_EQ(r.end_status, AR_EOF) << r.error;
        EXPECT_EQ(r.format, AR_FORMAT_WARC);
        ASSERT_EQ(r.entries.size(), 3u);
        const struct {
            std::string path, data;
            int64_t mtime;
        } expected[] = {{"dir/page.html", "<p>", date_2020},
                        {"/tmp/a", "file a", 1577836800},  // Last-Modified, second 60
                        {"pub/f.txt", std::string(3000, 'f'), date_2020}};  // malformed Last-Modified
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(r.entries[i].path, expected[i].path);
            EXPECT_EQ(r.entries[i].data, expected[i].data);
            EXPECT_EQ(r.entries[i].size, static_cast<int64_t>(expected[i].data.size()));
            EXPECT_EQ(r.entries[i].mtime, expected[i].mtime);
            // The creation time comes from WARC-Date even where Last-Modified sets the
            // modification time.
            EXPECT_EQ(r.entries[i].ctime, date_2020);
            EXPECT_EQ(r.entries[i].type, static_cast<uint32_t>(AE_IFREG));
            EXPECT_EQ(r.entries[i].perm, 0644u);
        }
    }
}

TEST(WarcRead, DataLeftUnreadIsSkippedWithTheRecordEnd)
{
    // The first content is much longer than the 4096-byte input block, so a single data call
    // cannot reach its end.
    const std::string archive = record("resource", "file://a", std::string(50000, 'a')) +
                                record("resource", "file://b", "b");
    archive_handle *h = archive_read_new();
    archive_read_support_format_warc(h);
    memory_input input{&archive, 4096};
    archive_read_set_read_callback(h, memory_read);
    archive_read_set_callback_data2(h, &input);
    ASSERT_EQ(archive_read_open(h), AR_OK);
    archive_entry *entry = nullptr;
    ASSERT_EQ(archive_read_next_header(h, &entry), AR_OK);
    EXPECT_STREQ(archive_entry_pathname(entry), "a");
    const void *p;
    size_t size;
    int64_t offset;
    ASSERT_EQ(archive_read_data_block(h, &p, &size, &offset), AR_OK);  // part of the data only
    // No call has drained the first entry. The reader must itself pass over the remaining content
    // and the two CRLFs after it, or it would look for a version line in the middle of the data.
    ASSERT_EQ(archive_read_next_header(h, &entry), AR_OK) << archive_error_string(h);
    EXPECT_STREQ(archive_entry_pathname(entry), "b");
    EXPECT_EQ(archive_read_next_header(h, &entry), AR_EOF);
    archive_read_free(h);
}

TEST(WarcRead, VersionsFrom0_12To1_0AreRead)
{
    // Dropping the 8 characters of the version leaves a body that starts with the CRLF of that
    // line, so each case can put its own version text in front.
    const std::string body = record("resource", "file://x", "x").substr(8);  // without "WARC/1.0"
    const struct {
        // The first version decides whether the archive opens at all; the second is met only after
        // a good record, so a bad one there gives a fatal header status with a message. The last
        // case shows that extra empty lines between records are not skipped.
        std::string first, second;
        int open_status;
        int end_status;
        std::string error;
    } cases[] = {
        {"WARC/1.0", "WARC/1.0", AR_OK, AR_EOF, ""},
        {"WARC/0.12", "WARC/0.12", AR_OK, AR_EOF, ""},
        {"WARC/1.1", "WARC/1.0", AR_FATAL, 0, ""},  // no reader bids
        {"WARC/0.9 ", "WARC/1.0", AR_FATAL, 0, ""},
        {"WARC/1.0", "WARC/1.1", AR_OK, AR_FATAL, "Unsupported record version: 1.1"},
        {"WARC/1.0", "WARC/0.9 ", AR_OK, AR_FATAL, "Unsupported record version: 0.9"},
        {"WARC/1.0", "WARC/1.0 ", AR_OK, AR_FATAL, "Invalid record version"},
        {"WARC/1.0", "WARC/X.0", AR_OK, AR_FATAL, "Invalid record version"},
        {"WARC/1.0", "\r\n\r\nWARC/1.0", AR_OK, AR_FATAL, "Invalid record version"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first + " then " + c.second);
        read_outcome r = read_warc(c.first + body + c.second + body);
        ASSERT_EQ(r.open_status, c.open_status) << r.error;
        // Nothing was read after a refused open, so the remaining fields of the case do not apply.
        if (c.open_status != AR_OK)
            continue;
        EXPECT_EQ(r.end_status, c.end_status);
        EXPECT_EQ(r.error, c.error);
        // A bad second record must not take away the first, which was already delivered.
        EXPECT_EQ(r.entries.size(), c.end_status == AR_EOF ? 2u : 1u);
    }
}

TEST(WarcRead, MalformedRecordsEndTheArchiveWithAClearError)
{
    const std::string good = record("resource", "file://good", "good");
    // Makes a record whose header fields are under the control of the case. The fields need their
    // own CRLFs, and the one added after them is the empty line that ends the header. The default
    // rest is 4 bytes of content plus the record end, so "Content-Length: 4" would be right for
    // it.
    auto with_fields = [](const std::string &fields, const std::string &rest = "data\r\n\r\n") {
        return "WARC/1.0\r\nWARC-Type: resource\r\nWARC-Target-URI: file://bad\r\n" + fields + "\r\n" + rest;
    };
    const std::string date = "WARC-Date: 2020-01-02T03:04:05Z\r\n";
    // Where a bad record fails decides its count. A header error leaves just the good entry, so 1.
    // A length of 40 with 8 bytes left passes the header and fails in the data, so 2. A request
    // record is skipped without becoming an entry, so even its huge length gives 1. The length
    // 9223372036854775808 is one more than int64_t can hold, whereas 9223372036854775807 still
    // fits and must fail by running out of input, not by overflowing.
    const struct {
        std::string name, second;
        std::string error;  // prefix of the message
        size_t entries;     // before the failure, the good one included
    } cases[] = {
        {"length with a trailing space", with_fields(date + "Content-Length: 4 \r\n"), "Bad content length", 1},
        {"negative length", with_fields(date + "Content-Length: -4\r\n"), "Bad content length", 1},
        {"non-numeric length", with_fields(date + "Content-Length: 4a\r\n"), "Bad content length", 1},
        {"empty length", with_fields(date + "Content-Length: \r\n"), "Bad content length", 1},
        {"length past 63 bits", with_fields(date + "Content-Length: 9223372036854775808\r\n"), "Bad content length",
         1},
        {"lower-case field name", with_fields(date + "content-length: 4\r\n"), "Bad content length", 1},
        {"no length", with_fields(date), "Bad content length", 1},
        {"no date", with_fields("Content-Length: 4\r\n"), "Bad record time", 1},
        {"month 13", with_fields("WARC-Date: 2020-13-02T03:04:05Z\r\nContent-Length: 4\r\n"), "Bad record time", 1},
        {"no zone", with_fields("WARC-Date: 2020-01-02T03:04:05\r\nContent-Length: 4\r\n"), "Bad record time", 1},
        {"text after the time", with_fields("WARC-Date: 2020-01-02T03:04:05Z \r\nContent-Length: 4\r\n"),
         "Bad record time", 1},
        {"year before the platform's range", with_fields("WARC-Date: 1969-12-31T23:59:59Z\r\nContent-Length: 4\r\n"),
         "Bad record time", 1},
        {"huge length, data read", with_fields(date + "Content-Length: 9223372036854775807\r\n"),
         "Truncated WARC file data", 2},
        {"content cut short", with_fields(date + "Content-Length: 40\r\n"), "Truncated WARC file data", 2},
        {"no record end", with_fields(date + "Content-Length: 4\r\n", "data"), "Truncated input file", 2},
        {"huge length, skipped", "WARC/1.0\r\nWARC-Type: request\r\n" + date +
                                     "Content-Length: 9223372036854775807\r\n\r\nGET / HTTP/1.1\r\n",
         "Truncated input file", 1},
        {"no empty line after the header", "WARC/1.0\r\nWARC-Type: resource\r\n" + date + "Content-Length: 4\r\n",
         "Bad record header", 1},
        {"a header line without end", "WARC/1.0\r\nWARC-Type: resource", "Bad record header", 1},
        {"a few bytes after the last record", "WARC/1.", "Bad record header", 1},
        {"an endless header", "WARC/1.0\r\nX-Long: " + std::string(3 << 20, 'x'), "Bad record header", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        read_outcome r = read_warc(good + c.second);
        ASSERT_EQ(r.open_status, AR_OK) << r.error;
        EXPECT_EQ(r.end_status, AR_FATAL);
        // Just the start is compared, so a message may go on with more detail.
        EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
        EXPECT_EQ(r.entries.size(), c.entries);
    }
}

TEST(WarcRead, FilesOfAnotherProjectAgreeWithThePythonParser)
{
    const struct {
        std::string file;
        // Path and size of the entries expected, in archive order; an empty list means that the
        // records are read through but none of them names a file.
        std::vector<std::pair<std::string, int64_t>> entries;
        std::string error;
    } cases[] = {
        {"example.warc", {}, ""},
        {"example.warc.gz", {}, ""},
        {"example-resource.warc.gz", {}, ""},  // http://example.com/ names no file
        {"example-iana.org-chunked.warc", {}, ""},
        {"example-space-in-target-uri.warc.gz", {}, ""},
        {"example-wget-bad-target-uri.warc.gz", {}, ""},  // "<http://...>" is no scheme it knows
        {"post-test.warc.gz", {{"post", 733}, {"post", 740}, {"post?foo=bar", 739}}, ""},
        {"example-bad.warc.gz.bad", {{"domains/example", 471}}, ""},  // several records in one gzip member
        {"example-trunc.warc", {}, "Invalid record version"},  // a Content-Length 2 bytes short
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = fixture_path("warcio/" + c.file);
        read_outcome r = read_warc(testing_support::read_file(path), 4096);
        ASSERT_EQ(r.open_status, AR_OK) << r.error;
        EXPECT_EQ(r.end_status, c.error.empty() ? AR_EOF : AR_FATAL) << r.error;
        EXPECT_EQ(r.error, c.error);
        ASSERT_EQ(r.entries.size(), c.entries.size());
        // For a file that breaks off with an error, the status, message and entry count above are
        // the whole check.
        if (!c.error.empty())
            continue;
        // The data of each entry is the content the independent parser finds
        // in the same record.
        std::vector<std::string> contents;
        // Only these two types can become entries. The list may still be longer than the entries,
        // because records whose URI names no file are in it too.
        for (const auto &record : testing_support::python_warc_records(path)) {
            const std::string &type = record.fields.at("WARC-Type");
            if (type == "response" || type == "resource")
                contents.push_back(record.content);
        }
        size_t next = 0;
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(r.entries[i].path, c.entries[i].first);
            EXPECT_EQ(r.entries[i].size, c.entries[i].second);
            // Both lists are in archive order, so one forward pass pairs them: records of another
            // size are taken as ones the reader passed over. Equal size is merely the way to find
            // the partner; the comparison of the bytes below is the real check.
            while (next < contents.size() && contents[next].size() != r.entries[i].data.size())
                ++next;
            ASSERT_LT(next, contents.size());
            // Moving on after a match keeps two entries from being checked against the same
            // record, which matters as two of them are both named "post".
            EXPECT_EQ(r.entries[i].data, contents[next++]);
        }
    }
}

TEST(WarcRead, OlderArcFilesAreNotTakenForWarc)
{
    // The open itself has to fail, so neither the WARC reader nor another enabled format may claim
    // the file.
    read_outcome r = read_warc(testing_support::read_file(fixture_path("warcio/example.arc")));
    EXPECT_EQ(r.open_status, AR_FATAL);
}

TEST(WarcRead, FennoxListsAndExtractsAWarcFile)
{
    testing_support::scratch_dir dir;
    auto listed = testing_support::run_fennox({"-tf", fixture_path("warcio/post-test.warc.gz").string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Entries with the same path are listed once per record, not merged.
    EXPECT_EQ(listed.out, "post\npost\npost?foo=bar\n");
    auto extracted = testing_support::run_fennox({"-xf", fixture_path("warcio/example-bad.warc.gz.bad").string()},
                                                 testing_support::in_utc(dir));
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    // The path "domains/example" makes the extraction create a parent directory, and the size is
    // the one the library test above expects for this entry.
    EXPECT_EQ(std::filesystem::file_size(dir / "domains/example"), 471u);
}

}  // namespace
