/*
 * The read handle: entries from a byte source given as callbacks or opened
 * by name or descriptor, through decoding filters and a format, both chosen
 * by bidding on the data. Close, free, next header and data blocks are in
 * handle.h.
 */
#ifndef TESSAROLIN_READ_H
#define TESSAROLIN_READ_H

#include "tessarolin/handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Client callbacks; each receives the handle and the current item's client data. */
/* Non-zero aborts the open. */
typedef int archive_open_callback(archive_handle *handle, void *client_data);
/* Bytes in *block; 0 at the end of this item; negative on error. */
typedef ar_ssize_t archive_read_callback(archive_handle *handle, void *client_data, const void **block);
/* Bytes actually skipped: 0 when it cannot skip now, negative on error. */
typedef int64_t archive_skip_callback(archive_handle *handle, void *client_data, int64_t request);
/* whence 0 from the start, 1 from the current position, 2 from the end; the new position or negative. */
typedef int64_t archive_seek_callback(archive_handle *handle, void *client_data, int64_t offset, int whence);
typedef int archive_close_callback(archive_handle *handle, void *client_data);
/* Moving from one client data item to the next. */
typedef int archive_switch_callback(archive_handle *handle, void *old_client_data, void *new_client_data);
/* A passphrase to try, or none. */
typedef const char *archive_passphrase_callback(archive_handle *handle, void *client_data);

/* A new read handle, or none when memory is short. */
archive_handle *archive_read_new(void);

/* Callbacks and client data, before opening only. */
int archive_read_set_open_callback(archive_handle *handle, archive_open_callback *callback);
int archive_read_set_read_callback(archive_handle *handle, archive_read_callback *callback);
int archive_read_set_skip_callback(archive_handle *handle, archive_skip_callback *callback);
int archive_read_set_seek_callback(archive_handle *handle, archive_seek_callback *callback);
int archive_read_set_close_callback(archive_handle *handle, archive_close_callback *callback);
int archive_read_set_switch_callback(archive_handle *handle, archive_switch_callback *callback);
/* Sets item 0, creating it when there is none. */
int archive_read_set_callback_data2(archive_handle *handle, void *client_data);
/* Several items are read one after another (multi-volume input). */
int archive_read_add_callback_data(archive_handle *handle, void *client_data, uint32_t index);
int archive_read_append_callback_data(archive_handle *handle, void *client_data);
/* Chooses the filters and the format; the handle is then ready for headers. */
int archive_read_open(archive_handle *handle);

/* Opens a named file ("" or none: standard input), a wide name, or a descriptor
 * (which stays open). Regular files are read in blocks of at least 64 KiB. */
int archive_read_open_filename(archive_handle *handle, const char *filename, size_t block_size);
int archive_read_open_filename_w(archive_handle *handle, const wchar16 *filename, size_t block_size);
int archive_read_open_fd(archive_handle *handle, int fd, size_t block_size);

/* Skips the rest of the current entry's data. */
int archive_read_data_skip(archive_handle *handle);
/* Writes the current entry's data into fd, holes included, at most the declared size. */
int archive_read_data_into_fd(archive_handle *handle, int fd);
/* The position in the decoded stream at which the last header began. */
int64_t archive_read_header_position(archive_handle *handle);

/* Filters and formats taking part in the bidding. */
int archive_read_support_filter_all(archive_handle *handle);
/* Layers decompressed by an external program found on the search path; each
 * answers AR_WARN with a note that the program is used. */
int archive_read_support_filter_bzip2(archive_handle *handle);
int archive_read_support_filter_grzip(archive_handle *handle);
int archive_read_support_filter_lrzip(archive_handle *handle);
int archive_read_support_filter_lz4(archive_handle *handle);
int archive_read_support_filter_lzip(archive_handle *handle);
int archive_read_support_filter_lzma(archive_handle *handle);
int archive_read_support_filter_lzop(archive_handle *handle);
int archive_read_support_filter_xz(archive_handle *handle);
int archive_read_support_filter_zstd(archive_handle *handle);
/* Runs `command` over one layer of any input ("Program: " + command), or,
 * with a signature, over every layer that starts with it. Words of the
 * command are split at blanks; quotes group and a backslash escapes. */
int archive_read_support_filter_program(archive_handle *handle, const char *command);
int archive_read_support_filter_program_signature(archive_handle *handle, const char *command,
                                                  const void *signature, size_t signature_length);
int archive_read_support_format_all(archive_handle *handle);
/* gzip; compress (.Z); uuencoded or base64 text ("begin" to "end"); rpm packages. */
int archive_read_support_filter_gzip(archive_handle *handle);
int archive_read_support_filter_compress(archive_handle *handle);
int archive_read_support_filter_uu(archive_handle *handle);
int archive_read_support_filter_rpm(archive_handle *handle);
/* Any non-empty input as one regular file "data"; not part of _format_all. */
int archive_read_support_format_raw(archive_handle *handle);
/* An input without bytes as an archive without entries. */
int archive_read_support_format_empty(archive_handle *handle);
/* Not available: always AR_WARN with "Xar not supported on this platform". */
int archive_read_support_format_xar(archive_handle *handle);
/* cpio: old binary (either byte order), odc, newc (with and without the
 * checksum field) and afio large ASCII. Option "pwb" reads binary headers as
 * PWB ones. */
int archive_read_support_format_cpio(archive_handle *handle);
/* ustar, pax, GNU, v7 and Solaris tar (the second name is the same reader). */
int archive_read_support_format_tar(archive_handle *handle);
int archive_read_support_format_gnutar(archive_handle *handle);
/* mtree manifests; the option "checkfs" takes missing attributes and the
 * data from the files they name. */
int archive_read_support_format_mtree(archive_handle *handle);
/* ar library archives, GNU/SVR4 and BSD (long names, symbol tables skipped). */
int archive_read_support_format_ar(archive_handle *handle);
/* WARC 0.12 to 1.0: "resource" and "response" records that name a file. */
int archive_read_support_format_warc(archive_handle *handle);
/* 7-Zip archives, also behind a PE or ELF program: Copy, Deflate and PPMd
 * folders with Delta, branch-converter or four-stream x86 filters. */
int archive_read_support_format_7zip(archive_handle *handle);
/* ISO 9660 images with Rock Ridge, Joliet and zisofs; options "joliet", "rockridge". */
int archive_read_support_format_iso9660(archive_handle *handle);
/* Cabinet files, also behind a program stub: stored, MSZIP and LZX folders;
 * option "hdrcharset". */
int archive_read_support_format_cab(archive_handle *handle);
/* RAR archives of versions 1.5 to 4.x, also behind a program stub: stored data
 * and the 2.9 method (LZSS with the standard filters, PPMd); volumes as
 * consecutive client data items; option "hdrcharset". Solid archives and
 * encryption are refused. */
int archive_read_support_format_rar(archive_handle *handle);
/* LHa (.lzh) archives, header levels 0 to 3, stored and -lh5-, -lh6-, -lh7- data,
 * also inside self-extracting executables; option "hdrcharset". */
int archive_read_support_format_lha(archive_handle *handle);
/* RAR 5.0 archives: stored and compressed data, solid archives, volume sets
 * read as one stream, self-extracting executables; no encryption. */
int archive_read_support_format_rar5(archive_handle *handle);
/* zip: a streaming reader walking the local headers and a seekable one
 * reading the central directory (the best bid wins); _seekable alone. */
int archive_read_support_format_zip(archive_handle *handle);
int archive_read_support_format_zip_seekable(archive_handle *handle);

/* "module:option=value,..." for the formats, before opening. */
int archive_read_set_options(archive_handle *handle, const char *options);

/* Passphrases for encrypted entries, tried in order, then the callback's. */
int archive_read_add_passphrase(archive_handle *handle, const char *passphrase);
int archive_read_set_passphrase_callback(archive_handle *handle, void *client_data,
                                         archive_passphrase_callback *callback);

/* The archive file's own identity, which extraction must not overwrite. */
int archive_read_extract_set_skip_file(archive_handle *handle, int64_t dev, int64_t ino);

/* Extraction of the current entry through a disk writer (tessarolin/disk.h):
 * header, data blocks and finish. The writer's failures come back as AR_WARN
 * with its message in this handle; AR_FATAL only from reading. */
int archive_read_extract_to_disk(archive_handle *handle, archive_entry *entry, archive_handle *disk_writer);
/* Called with user_data after every data block written during extraction. */
typedef void archive_extract_progress_callback(void *user_data);
int archive_read_extract_set_progress_callback(archive_handle *handle, archive_extract_progress_callback *callback,
                                               void *user_data);

#ifdef __cplusplus
}
#endif

#endif
