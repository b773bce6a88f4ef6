/*
 * Handles, status codes and error reporting, common to all five handle kinds
 * (read handle, write handle, disk reader, disk writer, match handle).
 */
#ifndef TESSAROLIN_HANDLE_H
#define TESSAROLIN_HANDLE_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "tessarolin/wide.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes returned by every operation that can fail. */
#define AR_OK 0         /* success */
#define AR_EOF 1        /* end of archive, or end of entry data */
#define AR_RETRY (-10)  /* may be retried (a header was skipped) */
#define AR_WARN (-20)   /* completed; a warning is in the error record */
#define AR_FAILED (-25) /* failed; the handle remains usable */
#define AR_FATAL (-30)  /* the handle is unusable from now on */

/* Library error numbers, beside the C runtime's own. */
#define AR_ERRNO_MISC (-1)
#define AR_ERRNO_PROGRAMMER EINVAL
#define AR_ERRNO_FILE_FORMAT EILSEQ

/* Signed size for byte counts that may also carry a status code. */
typedef ptrdiff_t ar_ssize_t;

typedef struct archive_handle archive_handle;
typedef struct archive_entry archive_entry;

/* The error record: number and message of the last recorded error. */
int32_t archive_errno(archive_handle *handle);
/* The message, or none when no message is recorded. */
const char *archive_error_string(archive_handle *handle);
void archive_clear_error(archive_handle *handle);
void archive_set_error(archive_handle *handle, int32_t error_number, const char *format, ...);
void archive_copy_error(archive_handle *destination, archive_handle *source);

/* Accessors of the common header. */
int32_t archive_format(archive_handle *handle);
const char *archive_format_name(archive_handle *handle);
int32_t archive_file_count(archive_handle *handle);

/*
 * The filter chain of a read or write handle: n = -1 names the stage nearest
 * the client, n = 0 the one nearest the format. Out-of-range indexes, and
 * handles without a chain, answer -1, -1 and none.
 */
int archive_filter_count(archive_handle *handle);
int64_t archive_filter_bytes(archive_handle *handle, int n);
int32_t archive_filter_code(archive_handle *handle, int n);
const char *archive_filter_name(archive_handle *handle, int n);

/* Operations dispatched through the handle's table of operations. */
int archive_read_close(archive_handle *handle);
int archive_read_free(archive_handle *handle);
int archive_read_next_header(archive_handle *handle, archive_entry **entry);
int archive_read_next_header2(archive_handle *handle, archive_entry *entry);
int archive_read_data_block(archive_handle *handle, const void **buffer, size_t *size, int64_t *offset);
int archive_write_close(archive_handle *handle);
int archive_write_free(archive_handle *handle);
int archive_write_header(archive_handle *handle, archive_entry *entry);
int archive_write_finish_entry(archive_handle *handle);
ar_ssize_t archive_write_data(archive_handle *handle, const void *buffer, size_t size);
ar_ssize_t archive_write_data_block(archive_handle *handle, const void *buffer, size_t size, int64_t offset);

/* "tessarolin 3.8.11" */
const char *archive_version_string(void);
/* The version with the libraries it was built with, e.g. "tessarolin 3.8.11 zlib/1.2.13 libb2/bundled". */
const char *archive_version_details(void);

#ifdef __cplusplus
}
#endif

#endif
