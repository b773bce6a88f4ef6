// Registration of every filter bidder and every format reader.
#include "read/read_handle.h"

int archive_read_support_filter_all(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_filter_all") != AR_OK)
        return AR_FATAL;
    // In this order, results ignored: bzip2, compress, gzip, lzip, lzma, xz,
    // uudecode, rpm, lrzip, lzop, grzip, lz4, zstd (each added with its filter).
    archive_read_support_filter_bzip2(handle);
    archive_read_support_filter_compress(handle);
    archive_read_support_filter_gzip(handle);
    archive_read_support_filter_lzip(handle);
    archive_read_support_filter_lzma(handle);
    archive_read_support_filter_xz(handle);
    archive_read_support_filter_uu(handle);
    archive_read_support_filter_rpm(handle);
    archive_read_support_filter_lrzip(handle);
    archive_read_support_filter_lzop(handle);
    archive_read_support_filter_grzip(handle);
    archive_read_support_filter_lz4(handle);
    archive_read_support_filter_zstd(handle);
    archive_clear_error(handle);
    return AR_OK;
}

int archive_read_support_format_all(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_format_all") != AR_OK)
        return AR_FATAL;
    // In this order, results ignored: ar, cpio, empty, lha, mtree, tar, xar,
    // warc, 7zip, cab, rar, rar5, iso9660, zip (each added with its format).
    archive_read_support_format_ar(handle);
    archive_read_support_format_cpio(handle);
    archive_read_support_format_empty(handle);
    archive_read_support_format_lha(handle);
    archive_read_support_format_mtree(handle);
    archive_read_support_format_tar(handle);
    archive_read_support_format_xar(handle);
    archive_read_support_format_warc(handle);
    archive_read_support_format_7zip(handle);
    archive_read_support_format_cab(handle);
    archive_read_support_format_rar(handle);
    archive_read_support_format_rar5(handle);
    archive_read_support_format_iso9660(handle);
    archive_read_support_format_zip(handle);
    archive_clear_error(handle);
    return AR_OK;
}

int archive_read_support_format_xar(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_format_xar") != AR_OK)
        return AR_FATAL;
    archive_set_error(handle, AR_ERRNO_MISC, "Xar not supported on this platform");
    return AR_WARN;
}
