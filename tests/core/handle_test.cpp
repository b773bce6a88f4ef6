/*
 * Exercises the code that all kinds of archive handle share: the magic and state check, the state
 * names, the error record, the calls that go through the ops table, and the version texts. A small
 * handle type derived from archive_handle carries a chosen magic and a mostly empty table, so the
 * shared functions run without a real reader or writer. Results are read back from the handle
 * itself, through its state, magic, error number and error text.
 */
#include "core/handle.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int test_close(archive_handle *) { return AR_OK; }
int test_free(archive_handle *h)
{
    // The dispatch test expects this zero after archive_write_free; it can still look because its
    // handle is a local variable.
    h->magic = 0;
    return archive_handle_free_common(h);
}
// Index 0 and index -1 both mean the single filter; an index such as -2 or 99 gets the failure
// value.
int64_t one_filter_bytes(archive_handle *, int n) { return n == 0 || n == -1 ? 1234 : -1; }
const char *one_filter_name(archive_handle *, int n) { return n == 0 || n == -1 ? "none" : nullptr; }
int32_t one_filter_code(archive_handle *, int n) { return n == 0 || n == -1 ? 0 : -1; }

// The slots are filled by position, so a new slot in handle_ops shifts what follows it. The empty
// ones include the data block writer, which the dispatch test relies on.
constexpr handle_ops write_ops = {
    test_close, test_free, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,    nullptr,   nullptr, one_filter_bytes, one_filter_code, one_filter_name,
};

struct test_handle : archive_handle {
    explicit test_handle(uint32_t kind)
    {
        magic = kind;
        vtable = &write_ops;
    }
    ~test_handle() { archive_string_free(&error_string); }
};

// Building a std::string from a null pointer is undefined, so a missing message becomes "(none)".
std::string error_of(archive_handle *h)
{
    const char *e = archive_error_string(h);
    return e != nullptr ? e : "(none)";
}

TEST(HandleCheck, WrongKindMakesTheHandleFatal)
{
    test_handle h(AR_MAGIC_WRITE);
    h.state = AR_STATE_HEADER;
    EXPECT_EQ(archive_check_handle(&h, AR_MAGIC_READ, AR_STATE_HEADER, "archive_read_next_header"), AR_FATAL);
    EXPECT_EQ(error_of(&h),
              "PROGRAMMER ERROR: Function 'archive_read_next_header' invoked on 'archive_write' archive object, "
              "which is not supported");
    EXPECT_EQ(archive_errno(&h), AR_ERRNO_MISC);
    EXPECT_EQ(h.state, AR_STATE_FATAL);
}

TEST(HandleCheck, WrongStateNamesBothStates)
{
    test_handle h(AR_MAGIC_READ);
    EXPECT_EQ(archive_check_handle(&h, AR_MAGIC_READ, AR_STATE_HEADER | AR_STATE_DATA | AR_STATE_DATA_RECOVERY,
                                   "archive_read_next_header"),
              AR_FATAL);
    EXPECT_EQ(error_of(&h),
              "INTERNAL ERROR: Function 'archive_read_next_header' invoked with archive structure in state 'new', "
              "should be in state 'header/data/data_recovery'");
    // A second failing call keeps the first message; close and free still pass.
    EXPECT_EQ(archive_check_handle(&h, AR_MAGIC_READ, AR_STATE_DATA, "archive_read_data"), AR_FATAL);
    EXPECT_NE(error_of(&h).find("archive_read_next_header"), std::string::npos);
    EXPECT_EQ(archive_check_handle(&h, AR_MAGIC_READ, AR_STATE_ANY_OR_FATAL, "archive_read_free"), AR_OK);
}

TEST(HandleCheck, AllowedStatePasses)
{
    test_handle h(AR_MAGIC_MATCH);
    EXPECT_EQ(archive_check_handle(&h, AR_MAGIC_MATCH, AR_STATE_ANY, "archive_match_excluded"), AR_OK);
    EXPECT_EQ(error_of(&h), "(none)");
}

TEST(HandleCheckDeathTest, UnknownTagAborts)
{
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test run.
    test_handle h(0x12345678);
    EXPECT_DEATH(archive_check_handle(&h, AR_MAGIC_READ, AR_STATE_ANY, "archive_read_open"),
                 "PROGRAMMER ERROR: Function archive_read_open invoked with invalid archive handle\n");
}

TEST(StateText, NamesBitsLowestFirst)
{
    // The longest text below takes 51 characters and a terminator, so it fits.
    char buffer[64];
    // 0x1C is 0x04 + 0x08 + 0x10, which gives three names in rising bit order.
    EXPECT_STREQ(archive_state_text(0x1C, buffer), "header/data/data_recovery");
    EXPECT_STREQ(archive_state_text(AR_STATE_FATAL, buffer), "fatal");
    EXPECT_STREQ(archive_state_text(0x80 | AR_STATE_NEW, buffer), "new/??");
    EXPECT_STREQ(archive_state_text(0x7F | AR_STATE_FATAL, buffer), "new/open/header/data/data_recovery/eof/closed/fatal");
}

TEST(ErrorRecord, SetClearCopy)
{
    test_handle a(AR_MAGIC_READ), b(AR_MAGIC_WRITE);
    EXPECT_EQ(archive_error_string(&a), nullptr) << "fresh handle";
    // %jd reads a 64-bit argument here, so a plain int 512 would not match it.
    archive_set_error(&a, AR_ERRNO_FILE_FORMAT, "bad %s at %jd", "header", int64_t{512});
    EXPECT_EQ(error_of(&a), "bad header at 512");
    EXPECT_EQ(archive_errno(&a), EILSEQ);

    archive_copy_error(&b, &a);
    EXPECT_EQ(error_of(&b), "bad header at 512");
    EXPECT_EQ(archive_errno(&b), EILSEQ);
    EXPECT_NE(archive_error_string(&b), archive_error_string(&a)) << "the copy has its own text";

    // A null format stores the number but drops the old text.
    archive_set_error(&a, ENOMEM, nullptr);
    EXPECT_EQ(archive_error_string(&a), nullptr);
    EXPECT_EQ(archive_errno(&a), ENOMEM);

    archive_clear_error(&b);
    EXPECT_EQ(archive_error_string(&b), nullptr) << "cleared: none, not an empty text";
    EXPECT_EQ(archive_errno(&b), 0);
}

TEST(Dispatch, FilterAccessorsAndMissingSlots)
{
    test_handle h(AR_MAGIC_WRITE);
    EXPECT_EQ(archive_filter_bytes(&h, -1), 1234);
    EXPECT_EQ(archive_filter_code(&h, -2), -1);
    EXPECT_EQ(archive_filter_name(&h, 99), nullptr);
    EXPECT_EQ(archive_filter_count(&h), 0);

    test_handle match(AR_MAGIC_MATCH);
    match.vtable = nullptr;  // the match handle has no table
    EXPECT_EQ(archive_filter_bytes(&match, 0), -1);
    EXPECT_EQ(archive_filter_code(&match, 0), -1);
    EXPECT_EQ(archive_filter_name(&match, 0), nullptr);

    // A state that allows data lets the call get as far as the empty slot, so the error is about
    // support and not about state.
    h.state = AR_STATE_DATA;
    EXPECT_EQ(archive_write_data_block(&h, "x", 1, 0), AR_FATAL);
    EXPECT_EQ(error_of(&h), "archive_write_data_block not supported");
    EXPECT_EQ(h.state, AR_STATE_FATAL);

    EXPECT_EQ(archive_read_free(nullptr), AR_OK);
    EXPECT_EQ(archive_write_free(nullptr), AR_OK);
    EXPECT_EQ(archive_write_free(&h), AR_OK);
    EXPECT_EQ(h.magic, 0u);
}

TEST(Version, Texts)
{
    EXPECT_STREQ(archive_version_string(), "tessarolin 3.8.11");
    std::string details = archive_version_details();
    EXPECT_EQ(details.rfind("tessarolin 3.8.11 zlib/", 0), 0u) << details;
    // The suffix, with its leading space, is 14 characters long.
    EXPECT_EQ(details.substr(details.size() - 14), " libb2/bundled");
}

}  // namespace
