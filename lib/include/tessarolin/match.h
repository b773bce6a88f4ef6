/*
 * Entry selection: the free-form date parser and, below, the match handle
 * (inclusion and exclusion patterns, time filters).
 */
#ifndef TESSAROLIN_MATCH_H
#define TESSAROLIN_MATCH_H

#include <stdint.h>

#include "tessarolin/handle.h"

#ifdef __cplusplus
extern "C" {
#endif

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
