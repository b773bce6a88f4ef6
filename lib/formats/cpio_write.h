// What the binary, odc and newc writers share: the state, the checks every
// entry passes before its dialect formats it, inode renumbering, link
// targets, data, entry finish, the trailer and selection.
#ifndef TESSAROLIN_FORMATS_CPIO_WRITE_H
#define TESSAROLIN_FORMATS_CPIO_WRITE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>

#include "write/write_handle.h"

struct archive_entry;
struct charset_conversion;
struct cpio_writer_state;

// What sets one dialect apart.
struct cpio_dialect_ops {
    // Formats and writes one entry's header, name and link target, given its
    // path in the header character set; sets the data still expected. AR_FAILED
    // writes nothing.
    int (*write_entry)(archive_write *a, cpio_writer_state *cpio, archive_entry *entry, const char *path,
                       size_t path_length);
    bool newc;  // renumbers by device and inode; hard links need no size
    int64_t max_inode;
    const char *too_many_inodes;  // message when the numbers run out
    const char *no_memory_for_inodes;
    const char *link_label;  // names the link target in an out-of-memory message
};

struct cpio_writer_state {
    const cpio_dialect_ops *dialect = nullptr;
    int32_t code = 0;
    int64_t entry_bytes_remaining = 0;
    int64_t entry_padding = 0;
    // Inode numbers given out so far, by (device major, device minor, inode);
    // the binary and odc writers leave the device 0.
    std::map<std::tuple<uint32_t, uint32_t, int64_t>, int64_t> inodes;
    int64_t last_inode = 0;
    charset_conversion *opt_sconv = nullptr;  // from the "hdrcharset" option
    charset_conversion *sconv_default = nullptr;
    bool init_default_conversion = false;
    charset_conversion *sconv = nullptr;  // of the entry being written
};

// The selection steps of every cpio writer: handle check (state new) under
// `function`, release of the previous format, the state and operations.
int cpio_select_format(archive_handle *handle, const char *function, const cpio_dialect_ops &dialect, int32_t code,
                       const char *format_name);

// The entry's inode number in the archive: 0 stays 0, names of one file with
// several links share a number, everything else takes the next one.
// AR_OK, or AR_FATAL with the message recorded.
int cpio_archive_inode(archive_write *a, cpio_writer_state *cpio, archive_entry *entry, int64_t *ino);

// What follows an entry's name: its symbolic-link target, or the data of a
// regular file (other types store none).
struct cpio_body {
    const char *target = nullptr;  // none: the entry has no target
    size_t target_length = 0;
    int64_t size = 0;      // data bytes the caller gives
    int64_t filesize = 0;  // the header's value: the target's length or the size
};

// The body, with the target in the header character set. AR_OK, AR_WARN
// (the target kept as it came out), AR_FAILED (a target with no text in the
// header character set) or AR_FATAL.
int cpio_entry_body(archive_write *a, cpio_writer_state *cpio, archive_entry *entry, cpio_body *body);

// Writes a formatted header, the path with its NUL, `name_padding` zeros
// and the target with `target_padding` zeros, then expects the data and its
// `data_padding`. AR_OK or AR_FATAL.
int cpio_emit_entry(archive_write *a, cpio_writer_state *cpio, const void *header, size_t header_size,
                    const char *path, size_t path_length, size_t name_padding, const cpio_body &body,
                    size_t target_padding, int64_t data_padding);

// Records "File is too large ..." style refusals: ERANGE and the message.
int cpio_refuse(archive_write *a, int status, const char *message);

#endif
