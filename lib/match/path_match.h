// Shell-style wildcard matching of path names, in a narrow (bytes) and a wide
// (UTF-16 units) form with the same rules.
#ifndef TESSAROLIN_MATCH_PATH_MATCH_H
#define TESSAROLIN_MATCH_PATH_MATCH_H

#include "tessarolin/wide.h"

// The pattern may start matching after any '/' of the path.
constexpr int PM_UNANCHORED_START = 1;
// The pattern may match a leading part of the path that ends at an element
// boundary; the rest of the path is ignored.
constexpr int PM_UNANCHORED_END = 2;

// 1 match, 0 no match, -1 when the pattern nests stars more than 100 deep.
//
// In patterns: '*' matches any run of characters ('/' included), '?' any one
// character, "[...]" a class ("[!...]" or "[^...]" negated), '\' escapes the
// next character, a leading '^' anchors an unanchored-start pattern, and a
// final '$' ends an unanchored-end pattern. Runs of '/' and "." steps count as
// one separator. In the path, '\' is a separator like '/'; an escaped '\' or
// '/' in the pattern matches either.
int path_match(const char *pattern, const char *path, int flags);
int path_match_w(const wchar16 *pattern, const wchar16 *path, int flags);

#endif
