// The long listing line of -tv and of the verbose output of both drivers.
#ifndef FENNOX_LONG_LISTING_H
#define FENNOX_LONG_LISTING_H

#include <cstdio>

#include "settings.h"

// Mode, link count, owner, group and size (or device numbers), date, name
// and link target, without the newline. The owner and group-and-size columns
// widen to the widest seen in the run.
void print_long_entry(run_settings *settings, FILE *stream, archive_entry *entry);

#endif
