// A disk file's identity (volume and index), to tell that two names or
// handles lead to one file.
#ifndef FENNOX_FILE_IDENTITY_H
#define FENNOX_FILE_IDENTITY_H

#include <cstdint>

#include "win.h"

struct disk_file_identity {
    uint32_t volume = 0;
    uint64_t index = 0;
    bool known = false;  // false: not a file on a disk, or it could not be opened

    bool same_file_as(const disk_file_identity &other) const
    {
        return known && other.known && volume == other.volume && index == other.index;
    }
};

disk_file_identity identity_of_handle(HANDLE handle);
disk_file_identity identity_of_file(const char *name);

#endif
