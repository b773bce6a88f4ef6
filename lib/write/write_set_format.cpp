// Format selection by code and by name. Both tables live here; a row whose
// writer has not been built holds none and answers as an unknown one does.
#include <cstring>

#include "write/write_handle.h"

namespace {

using format_selector = int (*)(archive_handle *);

// Both row types hold a plain function pointer that takes the handle alone, so a lookup ends by
// passing on whatever status the selector returns.
struct format_by_code {
    int code;
    format_selector select;
};

struct format_by_name {
    const char *name;
    format_selector select;
};

// The binary cpio writer takes its variant's code.
int select_cpio_bin(archive_handle *handle)
{
    // The tables' pointer type has room for the handle only, so this wrapper supplies the second
    // argument; select_cpio_pwb does the same for its variant.
    return archive_write_set_format_cpio_binary(handle, AR_FORMAT_CPIO_BIN_LE);
}

int select_cpio_pwb(archive_handle *handle)
{
    return archive_write_set_format_cpio_binary(handle, AR_FORMAT_CPIO_PWB);
}

// In search order.
constexpr format_by_code code_table[] = {
    {AR_FORMAT_7ZIP, archive_write_set_format_7zip},
    {AR_FORMAT_CPIO, archive_write_set_format_cpio_odc},
    {AR_FORMAT_CPIO_BIN_LE, select_cpio_bin},
    {AR_FORMAT_CPIO_PWB, select_cpio_pwb},
    {AR_FORMAT_CPIO_ODC, archive_write_set_format_cpio_odc},
    {AR_FORMAT_CPIO_NEWC, archive_write_set_format_cpio_newc},
    {AR_FORMAT_ISO9660, archive_write_set_format_iso9660},
    {AR_FORMAT_MTREE, archive_write_set_format_mtree},
    {AR_FORMAT_RAW, archive_write_set_format_raw},
    {AR_FORMAT_SHAR, archive_write_set_format_shar},
    {AR_FORMAT_SHAR_BASE, archive_write_set_format_shar},
    {AR_FORMAT_SHAR_DUMP, archive_write_set_format_shar_dump},
    {AR_FORMAT_TAR, archive_write_set_format_pax_restricted},
    {AR_FORMAT_TAR_GNUTAR, archive_write_set_format_gnutar},
    {AR_FORMAT_TAR_PAX, archive_write_set_format_pax},
    {AR_FORMAT_TAR_PAX_RESTRICTED, archive_write_set_format_pax_restricted},
    {AR_FORMAT_TAR_USTAR, archive_write_set_format_ustar},
    {AR_FORMAT_WARC, archive_write_set_format_warc},
    {AR_FORMAT_XAR, archive_write_set_format_xar},
    {AR_FORMAT_ZIP, archive_write_set_format_zip},
};

// Names are matched whole and none occurs twice, so the order of these rows does not change a
// result. Aliases share a selector: "iso", "iso9660" and "cd9660" lead to the same one. The two
// tables do not cover the same set: "mtree-classic" and "v7tar" have no row by code, and plain
// "tar" is unknown here although AR_FORMAT_TAR is in the table above.
constexpr format_by_name name_table[] = {
    {"7zip", archive_write_set_format_7zip},
    {"ar", archive_write_set_format_ar_bsd},
    {"arbsd", archive_write_set_format_ar_bsd},
    {"argnu", archive_write_set_format_ar_svr4},
    {"arsvr4", archive_write_set_format_ar_svr4},
    {"bin", select_cpio_bin},
    {"fennox", archive_write_set_format_pax_restricted},
    {"cd9660", archive_write_set_format_iso9660},
    {"cpio", archive_write_set_format_cpio_odc},
    {"gnutar", archive_write_set_format_gnutar},
    {"iso", archive_write_set_format_iso9660},
    {"iso9660", archive_write_set_format_iso9660},
    {"mtree", archive_write_set_format_mtree},
    {"mtree-classic", archive_write_set_format_mtree_classic},
    {"newc", archive_write_set_format_cpio_newc},
    {"odc", archive_write_set_format_cpio_odc},
    {"oldtar", archive_write_set_format_v7tar},
    {"pax", archive_write_set_format_pax},
    {"paxr", archive_write_set_format_pax_restricted},
    {"posix", archive_write_set_format_pax},
    {"pwb", select_cpio_pwb},
    {"raw", archive_write_set_format_raw},
    {"rpax", archive_write_set_format_pax_restricted},
    {"shar", archive_write_set_format_shar},
    {"shardump", archive_write_set_format_shar_dump},
    {"ustar", archive_write_set_format_ustar},
    {"v7tar", archive_write_set_format_v7tar},
    {"v7", archive_write_set_format_v7tar},
    {"warc", archive_write_set_format_warc},
    {"xar", archive_write_set_format_xar},
    {"zip", archive_write_set_format_zip},
};

}  // namespace

// The first row with this code and a selector wins. AR_FORMAT_TAR, for example, reaches the same
// selector as AR_FORMAT_TAR_PAX_RESTRICTED, and AR_FORMAT_CPIO the odc one. An unknown code leaves
// an error on the handle, but this function does not set the state to fatal as the lookup by name
// does.
int archive_write_set_format(archive_handle *handle, int code)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_set_format") == AR_FATAL)
        return AR_FATAL;
    for (const auto &row : code_table) {
        if (row.code == code && row.select != nullptr)
            return row.select(handle);
    }
    archive_set_error(handle, EINVAL, "No such format");
    return AR_FATAL;
}

int archive_write_set_format_by_name(archive_handle *handle, const char *name)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_set_format_by_name") == AR_FATAL)
        return AR_FATAL;
    // strcmp needs a string, so a null name goes past the search.
    if (name != nullptr) {
        for (const auto &row : name_table) {
            if (std::strcmp(row.name, name) == 0 && row.select != nullptr)
                return row.select(handle);
        }
    }
    archive_set_error(handle, EINVAL, "No such format '%s'", name);
    // From here on the handle is no longer in AR_STATE_NEW, the state that the checks in these
    // functions ask for.
    handle->state = AR_STATE_FATAL;
    return AR_FATAL;
}

// The xar rows of both tables point here, so a lookup finds the format and the caller gets AR_WARN
// with this message, not AR_FATAL with "No such format". No writer is installed, and the handle's
// state is not changed here.
int archive_write_set_format_xar(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_set_format_xar") == AR_FATAL)
        return AR_FATAL;
    archive_set_error(handle, AR_ERRNO_MISC, "Xar not supported on this platform");
    return AR_WARN;
}
