// The parts of the writing driver (-c, -r, -u) that its files share: the
// state of one writing run and the loop that fills the write handle.
#ifndef FENNOX_WRITE_DRIVER_H
#define FENNOX_WRITE_DRIVER_H

#include <cstddef>

#include "file_identity.h"
#include "settings.h"

struct write_run {
    run_settings *settings;
    archive_handle *writer;
    archive_handle *disk_reader = nullptr;
    link_resolver *links = nullptr;
    char *copy_buffer = nullptr;  // zeros for the holes of sparse files, cleared on first use
    size_t copy_buffer_size = 0;
    bool copy_buffer_cleared = false;
    bool list_dir_next = false;  // in a -T list, the previous item was "-C"
    bool disk_reader_fatal = false;  // it refuses every call from now on
    disk_file_identity archive = {};  // the archive file, taken before any -C
};

// TAR_READER_OPTIONS and -i on a read handle of these modes (the existing
// archive, the archives of @ operands).
void apply_reader_options(run_settings *settings, archive_handle *reader);

// Adds every operand (and the -T list) to the open write handle, writes the
// deferred hard links, closes the archive and frees the handle.
void build_archive(run_settings *settings, archive_handle *writer);

#endif
