// The link resolver's records, for the resolver itself and its tests.
#ifndef TESSAROLIN_CORE_LINK_RESOLVER_H
#define TESSAROLIN_CORE_LINK_RESOLVER_H

#include <cstddef>
#include <cstdint>

#include "tessarolin/link_resolver.h"

// One group of names of a multi-link file.
struct link_record {
    link_record *next = nullptr;
    link_record *previous = nullptr;
    archive_entry *canonical = nullptr;  // owned clone of the group's first name
    archive_entry *entry = nullptr;      // owned entry held back (new cpio style), or none
    size_t hash = 0;                     // device XOR inode
    uint32_t links = 0;                  // names of the group not seen yet
};

struct link_resolver {
    link_record **buckets = nullptr;  // power-of-two count
    size_t bucket_count = 0;
    size_t entry_count = 0;
    link_record *spare = nullptr;  // the record taken out last, released at the next lookup or drain
    int32_t strategy = LINK_TAR_STYLE;
};

#endif
