/*
 * Entry selection: the match handle (inclusion and exclusion patterns, time
 * bounds, per-path time exclusions) and the free-form date parser.
 */
#ifndef TESSAROLIN_MATCH_H
#define TESSAROLIN_MATCH_H

#include <stdint.h>

#include "tessarolin/entry.h"
#include "tessarolin/handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Time flag words: one or both of MATCH_MTIME and MATCH_CTIME, with
 * MATCH_NEWER, MATCH_OLDER and/or MATCH_EQUAL. */
#define MATCH_NEWER 0x0001 /* exclude what is older than the bound */
#define MATCH_OLDER 0x0002 /* exclude what is newer than the bound */
#define MATCH_EQUAL 0x0010 /* an equal time passes the bound */
#define MATCH_MTIME 0x0100 /* compare modification times */
#define MATCH_CTIME 0x0200 /* compare change times */

/* A new match handle (none when memory is short): no patterns, no bounds,
 * inclusion recursion on. Freeing accepts any state and a missing handle. */
archive_handle *archive_match_new(void);
int archive_match_free(archive_handle *match);

/*
 * Patterns (wildcards: '*', '?', "[...]", '\' escapes). An inclusion
 * matches from the start of the path, and with recursion also everything
 * below a matching directory; an exclusion matches at any element and
 * everything below it, and wins over inclusions. One trailing '/' is
 * dropped. An empty pattern fails with "pattern is empty".
 */
int archive_match_include_pattern(archive_handle *match, const char *pattern);
int archive_match_exclude_pattern(archive_handle *match, const char *pattern);
int archive_match_include_pattern_w(archive_handle *match, const wchar16 *pattern);
int archive_match_exclude_pattern_w(archive_handle *match, const wchar16 *pattern);
int archive_match_set_inclusion_recursion(archive_handle *match, int enabled);
/* One pattern per non-empty line (lines end at CR or LF), or with
 * null_separator per NUL-terminated piece, of the named file. */
int archive_match_include_pattern_from_file(archive_handle *match, const char *filename, int null_separator);
int archive_match_exclude_pattern_from_file(archive_handle *match, const char *filename, int null_separator);

/* Time bounds from a date text (parse_date, relative to the handle's
 * creation). A later bound of the same kind replaces the earlier one. */
int archive_match_include_date(archive_handle *match, int flag, const char *date);
/* Time bounds from a file's own times: its last-write time as the
 * modification time and its creation time as the change time. */
int archive_match_include_file_time(archive_handle *match, int flag, const char *pathname);
/* A per-path exclusion by the entry's times, keyed by its path: a later
 * call for the same path replaces the earlier one. */
int archive_match_exclude_entry(archive_handle *match, int flag, archive_entry *entry);

/* 1 excluded, 0 selected, or a negative status. excluded_ae runs the path
 * test, then the time test (then the owner test, which never excludes). */
int archive_match_excluded_ae(archive_handle *match, archive_entry *entry);
int archive_match_path_excluded(archive_handle *match, archive_entry *entry);
int archive_match_time_excluded_ae(archive_handle *match, archive_entry *entry);
int archive_match_id_excluded_ae(archive_handle *match, archive_entry *entry);

/* The inclusions not matched yet: their number, and one by one (AR_OK with
 * the pattern, then AR_EOF; the walk can be run again after its end). */
int archive_match_unmatched_inclusions(archive_handle *match);
int archive_match_unmatched_inclusions_next(archive_handle *match, const char **pattern);

/*
 * Seconds since 1970-01-01 00:00:00 UTC of a free-form date text, relative
 * to `now` (seconds), or -1 when the text does not fit the grammar.
 *
 * Accepted: "@seconds"; times "12:30", "12:30:15", "7pm", "1230" with an
 * optional "+hhmm"/"-hhmm" zone after a time; zone names ("utc", "est",
 * "cet", "mest", military letters, "dst" after a standard
 * zone); dates "2024-03-01", "3/1/2024", "2024/3/1", "3/1", "1 march 2024",
 * "march 1, 2024", "17-jun-1992"; weekdays with ordinals ("monday",
 * "last friday", "3rd tuesday"); relative items ("2 days ago", "-1 week",
 * "+3 months", "tomorrow", "yesterday"); comments in parentheses. Each kind
 * of item may appear once. Without a time the result is at midnight; without
 * a zone, local time applies.
 */
int64_t parse_date(int64_t now, const char *text);

#ifdef __cplusplus
}
#endif

#endif
