// The WARC writer: its output parsed by an independent Python checker and
// read back by our reader.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/python_warc.h"
#include "tessarolin/archive.h"

namespace {

using testing_support::python_warc_records;
using testing_support::scratch_dir;

// One entry for write_warc. The initializers in the tests go by position, so new fields belong at
// the end. Clearing size_set leaves the entry without a size, which the writer must refuse.
struct file_to_write {
    std::string path, data;
    int64_t mtime = 1700000000;  // 2023-11-14T22:13:20Z
    uint32_t type = AE_IFREG;
    bool size_set = true;
};

// The two header vectors run in parallel with the files passed in, one element for each, so a test
// can look up the outcome of a file by its index.
struct written {
    std::vector<int> header_status;
    std::vector<std::string> header_error;
    int close_status = 0;
    std::string close_error;
};

// Writes the files in order and goes on after a refused one, so that a test can see how a refusal
// affects what follows. Statuses of headers and of the close are returned for the caller to judge,
// while failures of the setup calls and of data writes are reported here.
written write_warc(const std::filesystem::path &file, const std::vector<file_to_write> &files,
                   const char *options = nullptr, bool gzip = false)
{
    written out;
    archive_handle *h = archive_write_new();
    EXPECT_EQ(archive_write_set_format_by_name(h, "warc"), AR_OK);
    if (gzip) {
        EXPECT_EQ(archive_write_add_filter_gzip(h), AR_OK);
    }
    // The result is not checked, so the option cases are judged by the archive they lead to.
    if (options != nullptr)
        archive_write_set_options(h, options);
    EXPECT_EQ(archive_write_open_filename(h, file.string().c_str()), AR_OK);
    for (const auto &f : files) {
        archive_entry *entry = archive_entry_new(nullptr);
        // An empty path means that no name is set at all, not that the name is an empty string.
        if (!f.path.empty())
            archive_entry_copy_pathname(entry, f.path.c_str());
        archive_entry_set_filetype(entry, f.type);
        archive_entry_set_perm(entry, 0600);
        if (f.size_set)
            archive_entry_set_size(entry, static_cast<int64_t>(f.data.size()));
        archive_entry_set_mtime(entry, f.mtime, 0);
        const int r = archive_write_header(h, entry);
        out.header_status.push_back(r);
        const char *error = archive_error_string(h);
        out.header_error.push_back(error != nullptr ? error : "");
        // Status codes get lower as they get worse, so this lets AR_OK and AR_WARN through. After
        // a warning the data must still be accepted in full, even though the nameless entry that
        // causes it leaves no record in the archive.
        if (r >= AR_WARN) {
            EXPECT_EQ(archive_write_data(h, f.data.data(), f.data.size()), static_cast<ar_ssize_t>(f.data.size()));
        }
        archive_entry_free(entry);
    }
    // Closing explicitly, before the free, makes the final status and its message available.
    out.close_status = archive_write_close(h);
    const char *error = archive_error_string(h);
    out.close_error = error != nullptr ? error : "";
    archive_write_free(h);
    return out;
}

struct read_back {
    std::string path, data;
    int64_t size = 0, mtime = 0;
};

// Reads the archive with all filters and formats enabled, so gzip and plain files go through the
// same code and the format has to be recognised from the content. Entries and their data must end
// with AR_EOF; a failure is reported here, and what was read so far is still returned.
std::vector<read_back> read_with_ours(const std::filesystem::path &file)
{
    std::vector<read_back> entries;
    archive_handle *h = archive_read_new();
    archive_read_support_filter_all(h);
    archive_read_support_format_all(h);
    EXPECT_EQ(archive_read_open_filename(h, file.string().c_str(), 10240), AR_OK) << archive_error_string(h);
    archive_entry *entry = nullptr;
    int r;
    while ((r = archive_read_next_header(h, &entry)) == AR_OK) {
        read_back e{archive_entry_pathname(entry), "", archive_entry_size(entry), archive_entry_mtime(entry)};
        const void *block;
        size_t size;
        int64_t offset;
        int data_status;
        while ((data_status = archive_read_data_block(h, &block, &size, &offset)) == AR_OK)
            e.data.append(static_cast<const char *>(block), size);
        EXPECT_EQ(data_status, AR_EOF) << archive_error_string(h);
        entries.push_back(e);
    }
    EXPECT_EQ(r, AR_EOF) << archive_error_string(h);
    // The format is known once a header has been read, so this helper is meant for archives that
    // hold at least one record.
    EXPECT_EQ(archive_format(h), AR_FORMAT_WARC);
    archive_read_free(h);
    return entries;
}

// Matches a random UUID as a URN in angle brackets: the third group starts with the version digit
// 4, and the fourth with 8, 9, a or b for the variant.
const std::regex uuid_v4("<urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}>");
// Checks the shape alone; a month of 99 would match as well.
const std::regex utc_time("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");

TEST(WarcWrite, AWarcinfoRecordThenOneResourceRecordPerFile)
{
    for (bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        scratch_dir dir;
        const auto file = dir / "out.warc";
        const std::string big(70000, 'x');
        const written w = write_warc(file, {{"dir/file.txt", "hello"}, {"big", big, 0}, {"http://host/page", "p"}},
                                     nullptr, gzip);
        EXPECT_EQ(w.close_status, AR_OK) << w.close_error;

        const auto records = python_warc_records(file);
        ASSERT_EQ(records.size(), 4u);
        const auto &info = records[0];
        EXPECT_EQ(info.version, "WARC/1.0");
        // The names are compared as an ordered list, so a change in the order of the fields fails
        // the test too.
        EXPECT_EQ(info.field_names, (std::vector<std::string>{"WARC-Type", "WARC-Date", "Last-Modified",
                                                              "WARC-Record-ID", "Content-Type", "Content-Length"}));
        EXPECT_EQ(info.fields.at("WARC-Type"), "warcinfo");
        EXPECT_EQ(info.fields.at("Content-Type"), "application/warc-fields");
        // The two lines of the content are 29 and 31 bytes long with their CRLFs, which makes 60.
        // A version string of another length changes this number as well as the text below.
        EXPECT_EQ(info.fields.at("Content-Length"), "60");
        EXPECT_EQ(info.content, "software: tessarolin/3.8.11\r\nformat: WARC file version 1.0\r\n");

        const struct {
            std::string uri, last_modified, content;
        } expected[] = {{"file://dir/file.txt", "2023-11-14T22:13:20Z", "hello"},
                        {"file://big", "1970-01-01T00:00:00Z", big},
                        {"http://host/page", "2023-11-14T22:13:20Z", "p"}};  // already a URI: no prefix
        std::set<std::string> ids;
        for (size_t i = 0; i < 3; ++i) {
            // Record 0 is the warcinfo record, so file i is found in record i + 1.
            const auto &record = records[i + 1];
            EXPECT_EQ(record.version, "WARC/1.0");
            EXPECT_EQ(record.field_names,
                      (std::vector<std::string>{"WARC-Type", "WARC-Target-URI", "WARC-Date", "Last-Modified",
                                                "WARC-Record-ID", "Content-Length"}));
            EXPECT_EQ(record.fields.at("WARC-Type"), "resource");
            EXPECT_EQ(record.fields.at("WARC-Target-URI"), expected[i].uri);
            EXPECT_EQ(record.fields.at("Last-Modified"), expected[i].last_modified);
            EXPECT_EQ(record.fields.at("Content-Length"), std::to_string(expected[i].content.size()));
            EXPECT_EQ(record.content, expected[i].content);
            // The records share one date, so the writer has to take the time once per archive;
            // asking the clock for each record would differ when a second passes in between.
            EXPECT_EQ(record.fields.at("WARC-Date"), info.fields.at("WARC-Date"));
        }
        for (const auto &record : records) {
            EXPECT_TRUE(std::regex_match(record.fields.at("WARC-Record-ID"), uuid_v4))
                << record.fields.at("WARC-Record-ID");
            EXPECT_TRUE(std::regex_match(record.fields.at("WARC-Date"), utc_time));
            ids.insert(record.fields.at("WARC-Record-ID"));
        }
        // A set drops duplicates, so equal sizes mean that no two records have the same ID.
        EXPECT_EQ(ids.size(), records.size());

        const auto entries = read_with_ours(file);
        ASSERT_EQ(entries.size(), 3u);
        const struct {
            std::string path, data;
            int64_t mtime;
        } back[] = {{"dir/file.txt", "hello", 1700000000}, {"big", big, 0}, {"page", "p", 1700000000}};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(entries[i].path, back[i].path);
            EXPECT_EQ(entries[i].size, static_cast<int64_t>(back[i].data.size()));
            EXPECT_EQ(entries[i].data, back[i].data);
            EXPECT_EQ(entries[i].mtime, back[i].mtime);
        }
    }
}

TEST(WarcWrite, TheOmitWarcinfoOption)
{
    // The option is accepted with or without the "warc:" prefix that names the format. An unknown
    // value leaves the default in place, so the warcinfo record is still written.
    const struct {
        const char *options;
        bool warcinfo;
    } cases[] = {
        {nullptr, true},
        {"warc:omit-warcinfo=true", false},
        {"omit-warcinfo=true", false},
        {"warc:omit-warcinfo", false},         // the bare name means "on"
        {"warc:!omit-warcinfo", true},         // switched off
        {"warc:omit-warcinfo=yes", true},      // not a value it knows
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options != nullptr ? c.options : "none");
        scratch_dir dir;
        write_warc(dir / "out.warc", {{"f", "12345"}}, c.options);
        const auto records = python_warc_records(dir / "out.warc");
        ASSERT_EQ(records.size(), c.warcinfo ? 2u : 1u);
        // Without the warcinfo record the resource record moves up to the first place.
        EXPECT_EQ(records[0].fields.at("WARC-Type"), c.warcinfo ? "warcinfo" : "resource");
        EXPECT_EQ(records.back().field_names.back(), "Content-Length");
        EXPECT_EQ(records.back().fields.at("Content-Length"), "5");
    }
}

TEST(WarcWrite, ArchiveWithoutEntriesIsEmpty)
{
    scratch_dir dir;
    EXPECT_EQ(write_warc(dir / "out.warc", {}).close_status, AR_OK);
    // The warcinfo record is thus not written on open or close but has to wait for the first
    // entry.
    EXPECT_EQ(std::filesystem::file_size(dir / "out.warc"), 0u);
}

TEST(WarcWrite, EntriesItCannotStoreLeaveTheArchiveSound)
{
    scratch_dir dir;
    const auto file = dir / "out.warc";
    // A name goes into a header line of the record, so one with a line break could add fields of
    // its own, here a second Content-Length. The names refused after it are ones the reader would
    // not give back as a file: with white space, ending in a slash, with an unknown scheme, or an
    // http URI without a path.
    const written w = write_warc(file, {
                                           {"d", "", 0, AE_IFDIR},
                                           {"sizeless", "", 0, AE_IFREG, false},
                                           {"", "no name"},
                                           {"two\r\nContent-Length: 0", "forged"},
                                           {"My Documents/x", "spaced"},
                                           {"dir/", "a file named as a directory"},
                                           {"other.scheme://h/x", "a URI the reader passes over"},
                                           {"http://host", "an http URI without a path"},
                                       });
    // The nameless entry is the only one that gets a warning instead of a failure, so it is also
    // the only one for which write_warc sends data.
    EXPECT_EQ(w.header_status, (std::vector<int>{AR_FAILED, AR_FAILED, AR_WARN, AR_FAILED, AR_FAILED, AR_FAILED,
                                                 AR_FAILED, AR_FAILED}));
    EXPECT_EQ(w.header_error[0], "d: WARC format cannot archive directories");
    EXPECT_EQ(w.header_error[1], "Size required");
    EXPECT_EQ(w.header_error[2], "Invalid filename");
    EXPECT_EQ(w.header_error[4], "My Documents/x: WARC format cannot archive a name with white space");
    EXPECT_EQ(w.header_error[5], "dir/: WARC format cannot archive a name ending in '/'");
    EXPECT_EQ(w.header_error[6], "other.scheme://h/x: WARC format cannot archive a name that is a URI of no file");
    EXPECT_EQ(w.close_status, AR_OK);
    // What was written is the warcinfo record alone, whole.
    const auto records = python_warc_records(file);
    // The record is there although no entry was stored, so a refused entry must not leave any
    // bytes of its own behind it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields.at("WARC-Type"), "warcinfo");

    // A header of 512 bytes or more ends the archive.
    const written long_name = write_warc(dir / "long.warc", {{std::string(600, 'n'), "long"}});
    // The braces make a list with the single status AR_FATAL. Being fatal, it also keeps
    // write_warc from sending data.
    EXPECT_EQ(long_name.header_status, std::vector<int>{AR_FATAL});
    EXPECT_EQ(long_name.header_error[0], "WARC resource header is too large");
}

TEST(WarcWrite, ShortDataEndsTheArchive)
{
    scratch_dir dir;
    archive_handle *h = archive_write_new();
    ASSERT_EQ(archive_write_set_format_warc(h), AR_OK);
    ASSERT_EQ(archive_write_open_filename(h, (dir / "out.warc").string().c_str()), AR_OK);
    archive_entry *entry = archive_entry_new(nullptr);
    archive_entry_copy_pathname(entry, "f");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, 10);
    ASSERT_EQ(archive_write_header(h, entry), AR_OK);
    // The surplus 4 bytes must not reach the file, as they would stand where the record end
    // belongs. The return value tells the caller how much was taken.
    EXPECT_EQ(archive_write_data(h, "12345678901234", 14), 10);  // no more than the size
    // Starting the next header also finishes the first entry, which succeeds as its 10 bytes are
    // complete. The same entry object, and so the same size of 10, is used again.
    ASSERT_EQ(archive_write_header(h, entry), AR_OK);
    EXPECT_EQ(archive_write_data(h, "123", 3), 3);
    // With 3 of 10 bytes written the Content-Length already in the header is wrong and cannot be
    // taken back, so the error is fatal.
    EXPECT_EQ(archive_write_finish_entry(h), AR_FATAL);
    EXPECT_STREQ(archive_error_string(h), "WARC entry is shorter than Content-Length");
    archive_entry_free(entry);
    archive_write_free(h);
}

TEST(WarcWrite, FennoxCreatesAWarcFileItReadsBack)
{
    scratch_dir dir;
    dir.write("in/a.txt", "alpha\n");
    dir.write("in/sub/b.txt", "beta\n");
    auto options = testing_support::in_utc(dir);
    auto created = testing_support::run_fennox({"--format", "warc", "-cf", "out.warc", "in"}, options);
    // The directories cannot be stored and are reported.
    EXPECT_EQ(created.status, 1);
    EXPECT_NE(created.err.find("WARC format cannot archive directories"), std::string::npos) << created.err;
    auto listed = testing_support::run_fennox({"-tf", "out.warc"}, options);
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The two names are searched for separately, since the order in which a directory is walked is
    // not fixed.
    EXPECT_EQ(listed.out.find("in/a.txt\n") != std::string::npos, true) << listed.out;
    EXPECT_EQ(listed.out.find("in/sub/b.txt\n") != std::string::npos, true) << listed.out;
    // The warcinfo record and the two files.
    EXPECT_EQ(python_warc_records(dir / "out.warc").size(), 3u);
}

}  // namespace
