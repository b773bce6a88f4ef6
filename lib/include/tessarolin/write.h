/*
 * The write handle: entries go in as header, data and finish; the selected
 * format turns them into archive bytes, which run through the added filters
 * and are cut into blocks for the caller's write callback.
 *
 *   archive_handle *a = archive_write_new();
 *   archive_write_set_format_by_name(a, "ustar");
 *   archive_write_add_filter_by_name(a, "gzip");
 *   archive_write_open_filename(a, "out.tar.gz");
 *   ... archive_write_header / archive_write_data / archive_write_finish_entry ...
 *   archive_write_free(a);   (closes first)
 *
 * Header, data, finish, close and free are declared with the other
 * dispatched operations in tessarolin/handle.h.
 */
#ifndef TESSAROLIN_WRITE_H
#define TESSAROLIN_WRITE_H

#include <stddef.h>
#include <stdint.h>

#include "tessarolin/handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Format codes: the write handle's archive_format, the codes accepted by
 * archive_write_set_format, and the codes the readers set. The family is
 * code & AR_FORMAT_BASE_MASK. */
#define AR_FORMAT_BASE_MASK 0xff0000
#define AR_FORMAT_CPIO 0x10000
#define AR_FORMAT_CPIO_ODC 0x10001
#define AR_FORMAT_CPIO_BIN_LE 0x10002
#define AR_FORMAT_CPIO_BIN_BE 0x10003
#define AR_FORMAT_CPIO_NEWC 0x10004
#define AR_FORMAT_CPIO_NEWC_CRC 0x10005
#define AR_FORMAT_CPIO_AFIO_LARGE 0x10006
#define AR_FORMAT_CPIO_PWB 0x10007
#define AR_FORMAT_SHAR 0x20000
#define AR_FORMAT_SHAR_BASE 0x20001
#define AR_FORMAT_SHAR_DUMP 0x20002
#define AR_FORMAT_TAR 0x30000
#define AR_FORMAT_TAR_USTAR 0x30001
#define AR_FORMAT_TAR_PAX 0x30002
#define AR_FORMAT_TAR_PAX_RESTRICTED 0x30003
#define AR_FORMAT_TAR_GNUTAR 0x30004
#define AR_FORMAT_ISO9660 0x40000
#define AR_FORMAT_ISO9660_ROCKRIDGE 0x40001
#define AR_FORMAT_ZIP 0x50000
#define AR_FORMAT_EMPTY 0x60000
#define AR_FORMAT_AR 0x70000
#define AR_FORMAT_AR_GNU 0x70001
#define AR_FORMAT_AR_BSD 0x70002
#define AR_FORMAT_MTREE 0x80000
#define AR_FORMAT_RAW 0x90000
#define AR_FORMAT_XAR 0xA0000
#define AR_FORMAT_LHA 0xB0000
#define AR_FORMAT_CAB 0xC0000
#define AR_FORMAT_RAR 0xD0000
#define AR_FORMAT_7ZIP 0xE0000
#define AR_FORMAT_WARC 0xF0000
#define AR_FORMAT_RAR5 0x100000

/* Filter codes: the code of a filter stage (archive_filter_code). */
#define AR_FILTER_NONE 0
#define AR_FILTER_GZIP 1
#define AR_FILTER_BZIP2 2
#define AR_FILTER_COMPRESS 3
#define AR_FILTER_PROGRAM 4
#define AR_FILTER_LZMA 5
#define AR_FILTER_XZ 6
#define AR_FILTER_UU 7
#define AR_FILTER_RPM 8
#define AR_FILTER_LZIP 9
#define AR_FILTER_LRZIP 10
#define AR_FILTER_LZOP 11
#define AR_FILTER_GRZIP 12
#define AR_FILTER_LZ4 13
#define AR_FILTER_ZSTD 14

/* Client callbacks; each gets the write handle and the caller's data. */
typedef int archive_write_open_callback(archive_handle *handle, void *client_data);
/* Bytes written (positive); 0 or negative is an error the callback records. */
typedef ar_ssize_t archive_write_callback(archive_handle *handle, void *client_data, const void *buffer,
                                          size_t length);
typedef int archive_write_close_callback(archive_handle *handle, void *client_data);
/* Releases client_data; called once, by free. */
typedef int archive_write_free_callback(archive_handle *handle, void *client_data);
/* Answers a passphrase (or none); asked at most once. */
typedef const char *archive_write_passphrase_callback(archive_handle *handle, void *client_data);

/* A new write handle, or none when memory is short. */
archive_handle *archive_write_new(void);

/* Block size of the output, 10240 by default; 0 writes unblocked. */
int archive_write_set_bytes_per_block(archive_handle *handle, int bytes_per_block);
int archive_write_get_bytes_per_block(archive_handle *handle);
/* Padding unit of the final block: 1 ends the output right after the data,
 * 0 pads a full block, -1 (the default) lets the opener decide by the kind
 * of output. */
int archive_write_set_bytes_in_last_block(archive_handle *handle, int bytes_in_last_block);
int archive_write_get_bytes_in_last_block(archive_handle *handle);
/* Entry data without a copy: when the current entry's next data bytes go
 * to the output as they are (no filter, a format that stores them
 * unchanged), the free part of the output buffer that takes them: AR_OK
 * with *window and *length (at least one byte, never past the entry's
 * data), else AR_WARN and archive_write_data takes the data. The caller
 * puts its bytes at the start of the window and counts them written with
 * archive_write_data_commit (at most *length), which returns that count
 * or AR_FATAL; any other call on the handle ends the window. */
int archive_write_data_window(archive_handle *handle, void **window, size_t *length);
ar_ssize_t archive_write_data_commit(archive_handle *handle, size_t length);
/* The identity of the output file: an entry with the same one is refused
 * with "Can't add archive to itself". */
int archive_write_set_skip_file(archive_handle *handle, int64_t dev, int64_t ino);
/* Gives up an unfinished output: the handle becomes fatal, so free releases
 * it without closing, and a named file that is being replaced keeps what it
 * held before the open. */
int archive_write_fail(archive_handle *handle);

/* Openers: the handle must be new. */
int archive_write_open(archive_handle *handle, void *client_data, archive_write_open_callback *opener,
                       archive_write_callback *writer, archive_write_close_callback *closer,
                       archive_write_free_callback *freer);
/* Writes to a descriptor the caller keeps (never closed here). */
int archive_write_open_fd(archive_handle *handle, int fd);
/* A named file; none or "" writes to standard output. */
int archive_write_open_filename(archive_handle *handle, const char *name);

/* Format selection: by code (AR_FORMAT_*), by name ("ustar", "zip", ...). */
int archive_write_set_format(archive_handle *handle, int code);
int archive_write_set_format_by_name(archive_handle *handle, const char *name);
int archive_write_set_format_7zip(archive_handle *handle);
int archive_write_set_format_ar_bsd(archive_handle *handle);
int archive_write_set_format_ar_svr4(archive_handle *handle);
int archive_write_set_format_cpio_binary(archive_handle *handle, int code);
int archive_write_set_format_cpio_newc(archive_handle *handle);
int archive_write_set_format_cpio_odc(archive_handle *handle);
int archive_write_set_format_gnutar(archive_handle *handle);
int archive_write_set_format_iso9660(archive_handle *handle);
int archive_write_set_format_mtree(archive_handle *handle);
int archive_write_set_format_mtree_classic(archive_handle *handle);
int archive_write_set_format_pax(archive_handle *handle);
int archive_write_set_format_pax_restricted(archive_handle *handle);
int archive_write_set_format_raw(archive_handle *handle);
int archive_write_set_format_shar(archive_handle *handle);
int archive_write_set_format_shar_dump(archive_handle *handle);
int archive_write_set_format_ustar(archive_handle *handle);
int archive_write_set_format_v7tar(archive_handle *handle);
int archive_write_set_format_warc(archive_handle *handle);
int archive_write_set_format_xar(archive_handle *handle);
int archive_write_set_format_zip(archive_handle *handle);

/* Filters: added nearest the format first ("gzip", "uuencode", ...). */
int archive_write_add_filter_by_name(archive_handle *handle, const char *name);
int archive_write_add_filter_b64encode(archive_handle *handle);
int archive_write_add_filter_bzip2(archive_handle *handle);
int archive_write_add_filter_compress(archive_handle *handle);
int archive_write_add_filter_grzip(archive_handle *handle);
int archive_write_add_filter_gzip(archive_handle *handle);
int archive_write_add_filter_lrzip(archive_handle *handle);
int archive_write_add_filter_lz4(archive_handle *handle);
int archive_write_add_filter_lzop(archive_handle *handle);
int archive_write_add_filter_program(archive_handle *handle, const char *command);
int archive_write_add_filter_uuencode(archive_handle *handle);
int archive_write_add_filter_zstd(archive_handle *handle);

/* Option text "module:option=value,..." for the format and the filters. */
int archive_write_set_options(archive_handle *handle, const char *options);

/* Passphrase for formats that encrypt; the handle keeps a copy and zeroes it
 * before releasing it. */
int archive_write_set_passphrase(archive_handle *handle, const char *passphrase);
int archive_write_set_passphrase_callback(archive_handle *handle, void *client_data,
                                          archive_write_passphrase_callback *callback);

#ifdef __cplusplus
}
#endif

#endif
