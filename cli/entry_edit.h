// Edits made to an entry before it is listed, extracted or written: leading
// path components and absolute prefixes removed, owner, mode and
// modification-time overrides of the command line applied.
#ifndef FENNOX_ENTRY_EDIT_H
#define FENNOX_ENTRY_EDIT_H

#include <cstdint>
#include <string>

#include "settings.h"

// Strips --strip-components and, without -P, absolute prefixes from the path
// and the hard-link target. 0 keeps the entry, 1 skips it.
int rewrite_entry_path(run_settings *settings, archive_entry *entry);

// A wide name for messages: ASCII as it is, anything else as '?'.
std::string shown_wide(const wchar16 *text);

// The entry's path name for messages: as it is, or, for a name the code
// page cannot express, its wide form with '?' beyond ASCII.
std::string shown_pathname(archive_entry *entry);

// Entries read from an archive: --uid/--gid replace the id and drop the
// name, then --uname/--gname set the name; --mode rewrites the mode.
void apply_read_overrides(run_settings *settings, archive_entry *entry);

// Names for ids as the writing driver's disk reader knows them (none when unknown).
struct owner_name_lookup {
    const char *(*uname)(void *data, int64_t uid);
    const char *(*gname)(void *data, int64_t gid);
    void *data;
};

// Entries written into an archive: --uid/--gid replace the id and, unless a
// name was given, take the name the lookup finds; then --uname/--gname.
void apply_owner_overrides(run_settings *settings, archive_entry *entry, const owner_name_lookup &lookup);

// --mode on the entry's mode.
void apply_mode_override(run_settings *settings, archive_entry *entry);

// --mtime (with --clamp-mtime only lowering newer times).
void apply_mtime_override(run_settings *settings, archive_entry *entry);

#endif
