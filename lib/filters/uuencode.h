// The uuencode line form, shared by the uuencode write filter and the shar
// writer's dump variant.
#ifndef TESSAROLIN_FILTERS_UUENCODE_H
#define TESSAROLIN_FILTERS_UUENCODE_H

#include <cstddef>

#include "core/archive_string.h"

// Bytes per full uuencoded line.
constexpr size_t uuencode_line_bytes = 45;

// Appends one line for `length` (at most 45) bytes: the length character,
// four characters per three bytes (a short last group padded with zero
// bits), the newline. A 6-bit value of 0 is written as a backquote.
void uuencode_line(archive_string *text, const unsigned char *bytes, size_t length);

#endif
