/*
 * Checks that choosing a write format by name or by numeric code leaves the expected format code
 * on the handle. Two tables drive the tests, and a row passes in either of two ways: the call
 * succeeds and archive_format reports the listed code, or it fails with the exact "No such format"
 * error. The routes differ after a miss, since by name the handle ends in the fatal state and by
 * code it stays new. Each row gets its own handle, so a failed call cannot affect the next row.
 */
#include "write/write_handle.h"

#include <gtest/gtest.h>

#include <string>

#include "write/write_test_util.h"

namespace {

using write_test::error_of;

// Each name's expected format code. A row whose writer is not built yet
// answers "No such format '<name>'"; once built it must select this code.
struct name_row {
    const char *name;
    int code;
};

// Several names may share a code: "paxr", "rpax" and "fennox" all expect
// AR_FORMAT_TAR_PAX_RESTRICTED. "v7", "v7tar" and "oldtar" expect AR_FORMAT_TAR itself, although
// asking for that code by number selects restricted pax.
constexpr name_row format_names[] = {
    {"7zip", AR_FORMAT_7ZIP},
    {"ar", AR_FORMAT_AR_BSD},
    {"arbsd", AR_FORMAT_AR_BSD},
    {"argnu", AR_FORMAT_AR_GNU},
    {"arsvr4", AR_FORMAT_AR_GNU},
    {"bin", AR_FORMAT_CPIO_BIN_LE},
    {"fennox", AR_FORMAT_TAR_PAX_RESTRICTED},
    {"cd9660", AR_FORMAT_ISO9660},
    {"cpio", AR_FORMAT_CPIO_ODC},
    {"gnutar", AR_FORMAT_TAR_GNUTAR},
    {"iso", AR_FORMAT_ISO9660},
    {"iso9660", AR_FORMAT_ISO9660},
    {"mtree", AR_FORMAT_MTREE},
    {"mtree-classic", AR_FORMAT_MTREE},
    {"newc", AR_FORMAT_CPIO_NEWC},
    {"odc", AR_FORMAT_CPIO_ODC},
    {"oldtar", AR_FORMAT_TAR},
    {"pax", AR_FORMAT_TAR_PAX},
    {"paxr", AR_FORMAT_TAR_PAX_RESTRICTED},
    {"posix", AR_FORMAT_TAR_PAX},
    {"pwb", AR_FORMAT_CPIO_PWB},
    {"raw", AR_FORMAT_RAW},
    {"rpax", AR_FORMAT_TAR_PAX_RESTRICTED},
    {"shar", AR_FORMAT_SHAR_BASE},
    {"shardump", AR_FORMAT_SHAR_DUMP},
    {"ustar", AR_FORMAT_TAR_USTAR},
    {"v7tar", AR_FORMAT_TAR},
    {"v7", AR_FORMAT_TAR},
    {"warc", AR_FORMAT_WARC},
    {"zip", AR_FORMAT_ZIP},
};

TEST(WriteSetFormat, EveryNameSelectsItsWriterOrIsPending)
{
    for (const auto &row : format_names) {
        SCOPED_TRACE(row.name);
        archive_handle *a = archive_write_new();
        int r = archive_write_set_format_by_name(a, row.name);
        if (r == AR_OK) {
            EXPECT_EQ(archive_format(a), row.code);
        } else {
            // A result other than AR_OK has to be exactly AR_FATAL, so a warning fails the row;
            // "xar", which warns, is tested apart for that reason.
            EXPECT_EQ(r, AR_FATAL);
            EXPECT_EQ(error_of(a), std::string("No such format '") + row.name + "'");
            EXPECT_EQ(archive_errno(a), EINVAL);
            EXPECT_EQ(a->state, AR_STATE_FATAL);
        }
        archive_write_free(a);
    }
}

TEST(WriteSetFormat, UnknownNamesAndTheXarStub)
{
    // "RAW" differs from the table's "raw" only in case and must still miss, so the lookup is
    // case-sensitive. "tar" is no alias for one of the tar variants.
    for (const char *name : {"tar", "RAW", ""}) {
        SCOPED_TRACE(name);
        archive_handle *a = archive_write_new();
        EXPECT_EQ(archive_write_set_format_by_name(a, name), AR_FATAL);
        EXPECT_EQ(error_of(a), std::string("No such format '") + name + "'");
        archive_write_free(a);
    }
    // By name or by code, xar gives only a warning and the handle stays new, unlike after an
    // unknown name.
    for (bool by_code : {false, true}) {
        archive_handle *a = archive_write_new();
        EXPECT_EQ(by_code ? archive_write_set_format(a, AR_FORMAT_XAR) : archive_write_set_format_by_name(a, "xar"),
                  AR_WARN);
        EXPECT_EQ(error_of(a), "Xar not supported on this platform");
        EXPECT_EQ(a->state, AR_STATE_NEW);
        archive_write_free(a);
    }
}

struct code_row {
    int code;
    // Differs from the requested code where that code names a family: AR_FORMAT_CPIO gives the ODC
    // variant, AR_FORMAT_SHAR gives SHAR_BASE and AR_FORMAT_TAR gives TAR_PAX_RESTRICTED.
    int selects;
};

constexpr code_row format_codes[] = {
    {AR_FORMAT_7ZIP, AR_FORMAT_7ZIP},
    {AR_FORMAT_CPIO, AR_FORMAT_CPIO_ODC},
    {AR_FORMAT_CPIO_BIN_LE, AR_FORMAT_CPIO_BIN_LE},
    {AR_FORMAT_CPIO_PWB, AR_FORMAT_CPIO_PWB},
    {AR_FORMAT_CPIO_ODC, AR_FORMAT_CPIO_ODC},
    {AR_FORMAT_CPIO_NEWC, AR_FORMAT_CPIO_NEWC},
    {AR_FORMAT_ISO9660, AR_FORMAT_ISO9660},
    {AR_FORMAT_MTREE, AR_FORMAT_MTREE},
    {AR_FORMAT_RAW, AR_FORMAT_RAW},
    {AR_FORMAT_SHAR, AR_FORMAT_SHAR_BASE},
    {AR_FORMAT_SHAR_BASE, AR_FORMAT_SHAR_BASE},
    {AR_FORMAT_SHAR_DUMP, AR_FORMAT_SHAR_DUMP},
    {AR_FORMAT_TAR, AR_FORMAT_TAR_PAX_RESTRICTED},
    {AR_FORMAT_TAR_GNUTAR, AR_FORMAT_TAR_GNUTAR},
    {AR_FORMAT_TAR_PAX, AR_FORMAT_TAR_PAX},
    {AR_FORMAT_TAR_PAX_RESTRICTED, AR_FORMAT_TAR_PAX_RESTRICTED},
    {AR_FORMAT_TAR_USTAR, AR_FORMAT_TAR_USTAR},
    {AR_FORMAT_WARC, AR_FORMAT_WARC},
    {AR_FORMAT_ZIP, AR_FORMAT_ZIP},
};

TEST(WriteSetFormat, EveryCodeSelectsItsWriterOrIsPending)
{
    for (const auto &row : format_codes) {
        SCOPED_TRACE(row.code);
        archive_handle *a = archive_write_new();
        int r = archive_write_set_format(a, row.code);
        if (r == AR_OK) {
            EXPECT_EQ(archive_format(a), row.selects);
        } else {
            EXPECT_EQ(r, AR_FATAL);
            EXPECT_EQ(error_of(a), "No such format");
            EXPECT_EQ(a->state, AR_STATE_NEW);  // a code miss leaves the handle usable
        }
        archive_write_free(a);
    }
    // AR_FORMAT_EMPTY must miss, so it stays out of the loop, where a success could pass too. The
    // errno of a miss by code is checked only here.
    archive_handle *a = archive_write_new();
    EXPECT_EQ(archive_write_set_format(a, AR_FORMAT_EMPTY), AR_FATAL);
    EXPECT_EQ(error_of(a), "No such format");
    EXPECT_EQ(archive_errno(a), EINVAL);
    archive_write_free(a);
}

}  // namespace
