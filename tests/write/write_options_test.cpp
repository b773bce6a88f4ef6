/*
 * Checks how archive_write_set_options hands the items of an option string to the format and the
 * filter stages of a write handle, and which result and message come back. The stub modules append
 * each call to one shared string, so a case that reads it must clear it first and can then tell
 * who was asked, in what order and with what value. The last test uses the raw format and the gzip
 * filter instead of stubs.
 */
#include "write/write_handle.h"

#include <gtest/gtest.h>

#include <string>

#include "write/write_test_util.h"

namespace {

using write_test::error_of;

// Every module here uses "level" and nothing else, and notes who saw what.
std::string seen;

// Answers AR_WARN to a key other than "level", which is how a stub says the option is not its own.
// A null value is logged as "(off)", so "zip:!level" leaves "zip:level=(off);".
int take_level(const std::string &who, const char *key, const char *value)
{
    seen += who + ":" + key + "=" + (value != nullptr ? value : "(off)") + ";";
    return std::string(key) == "level" ? AR_OK : AR_WARN;
}

int format_options(archive_write *a, const char *key, const char *value)
{
    return take_level(a->format_name, key, value);
}
int stage_options(write_stage *s, const char *key, const char *value) { return take_level(s->name, key, value); }
int no_header(archive_write *, archive_entry *) { return AR_OK; }

// The caller must free the handle. A null format_name leaves the format unset, and stages are
// added in list order, the same order in which the log is expected to show them.
archive_handle *handle_with(const char *format_name, std::initializer_list<const char *> stage_names)
{
    archive_handle *h = archive_write_new();
    archive_write *a = as_write(h);
    if (format_name != nullptr) {
        a->format_name = format_name;
        a->format.write_header = no_header;
        a->format.options = format_options;
    }
    for (const char *name : stage_names) {
        write_stage *s = __archive_write_new_stage(a);
        s->name = name;
        s->options = stage_options;
    }
    return h;
}

TEST(WriteOptions, ItemsReachTheFormatAndTheFilters)
{
    struct option_case {
        const char *what;
        const char *format;
        std::initializer_list<const char *> stages;
        const char *text;
        int result;
        const char *reached;
        const char *message;
    };
    // "gzip:speed" carries no value, yet the stub is expected to see "1"; it answers AR_WARN, and
    // with no other taker the call ends in AR_FAILED. Naming an absent module fails earlier: no
    // stub is called and the log stays empty.
    const option_case cases[] = {
        {"named filter only", "zip", {"gzip", "uuencode"}, "gzip:level=9", AR_OK, "gzip:level=9;", "(none)"},
        {"named format only", "zip", {"gzip"}, "zip:!level", AR_OK, "zip:level=(off);", "(none)"},
        {"no module: everyone", "zip", {"gzip", "uuencode"}, "level=1", AR_OK,
         "zip:level=1;gzip:level=1;uuencode:level=1;", "(none)"},
        {"module nowhere", "zip", {}, "gzip:level=9", AR_FAILED, "", "Unknown module name: `gzip'"},
        {"known module, unknown key", "zip", {"gzip"}, "gzip:speed", AR_FAILED, "gzip:speed=1;",
         "Undefined option: `gzip:speed'"},
        {"no format, filter takes it", nullptr, {"gzip"}, "level=3", AR_OK, "gzip:level=3;", "(none)"},
        {"no format, nobody takes it", nullptr, {}, "level=3", AR_FAILED, "", "Undefined option: `level'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        archive_handle *a = handle_with(c.format, c.stages);
        EXPECT_EQ(archive_write_set_options(a, c.text), c.result);
        EXPECT_EQ(seen, c.reached);
        EXPECT_EQ(error_of(a), c.message);
        archive_write_free(a);
    }
}

TEST(WriteOptions, OnlyBeforeOpen)
{
    archive_handle *a = handle_with("zip", {});
    // Setting the state by hand gets the handle past "new" without a real open.
    a->state = AR_STATE_HEADER;
    EXPECT_EQ(archive_write_set_options(a, "level=1"), AR_FATAL);
    EXPECT_EQ(error_of(a), "INTERNAL ERROR: Function 'archive_write_set_options' invoked with archive structure in "
                           "state 'header', should be in state 'new'");
    archive_write_free(a);
}

// The real pieces: the raw writer takes no options, the gzip filter does.
TEST(WriteOptions, RawWithGzip)
{
    struct real_case {
        const char *text;
        int result;
        const char *message;
    };
    // "compression-level=9,timestamp" holds two items without a module name, and gzip has to take
    // both because raw takes none. "RAW:anything" finds its module and fails on the key, while
    // "zip:" already fails on the module.
    const real_case cases[] = {
        {"gzip:compression-level=1", AR_OK, "(none)"},
        {"compression-level=9,timestamp", AR_OK, "(none)"},
        {"gzip:compression-level=x", AR_FAILED, "compression-level invalid"},
        {"RAW:anything", AR_FAILED, "Undefined option: `RAW:anything'"},
        {"zip:compression=store", AR_FAILED, "Unknown module name: `zip'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        archive_handle *a = archive_write_new();
        ASSERT_EQ(archive_write_set_format_raw(a), AR_OK);
        ASSERT_EQ(archive_write_add_filter_by_name(a, "gzip"), AR_OK);
        EXPECT_EQ(archive_write_set_options(a, c.text), c.result);
        EXPECT_EQ(error_of(a), c.message);
        archive_write_free(a);
    }
}

}  // namespace
