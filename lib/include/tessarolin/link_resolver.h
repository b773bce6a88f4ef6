/*
 * The hard-link resolver: groups the names of one file (same device and
 * inode, link count above 1) so that a writer stores the data once, in the
 * way the output format expects.
 */
#ifndef TESSAROLIN_LINK_RESOLVER_H
#define TESSAROLIN_LINK_RESOLVER_H

#include "tessarolin/entry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Strategies, chosen from the output format's code. */
#define LINK_TAR_STYLE 0      /* later names link to the first, without data */
#define LINK_MTREE_STYLE 1    /* later names link to the first and keep their size */
#define LINK_OLD_CPIO_STYLE 2 /* every name is stored in full */
#define LINK_NEW_CPIO_STYLE 3 /* every name but the last links, the last carries the data */

typedef struct link_resolver link_resolver;

/* A new resolver in tar style, or none when memory is short. */
link_resolver *link_resolver_create(void);
/* Picks the strategy for the format code (archive_format of the writer). */
void link_resolver_set_strategy(link_resolver *resolver, int format_code);
/*
 * Feeds *entry (or, with *entry none, asks for one entry still held back).
 * On return *entry is the entry to write now (or none) and *second a further
 * one to write after it (or none). The caller owns and frees both; an entry
 * handed back in the slot it came in is the same object.
 */
void link_resolver_linkify(link_resolver *resolver, archive_entry **entry, archive_entry **second);
/* Releases the resolver with every record and held entry; none is accepted. */
void link_resolver_free(link_resolver *resolver);

#ifdef __cplusplus
}
#endif

#endif
