// Option strings: "module:option=value,..." parsed once and offered to the
// formats and filters of a read or write handle. This is the one dispatcher
// both handles use; each handle supplies its two sides.
#ifndef TESSAROLIN_CORE_OPTIONS_H
#define TESSAROLIN_CORE_OPTIONS_H

#include "core/handle.h"

// The private answer of a side when the named module does not exist there.
// It never reaches a caller.
constexpr int AR_OPTION_UNKNOWN_MODULE = AR_WARN - 1;

// One side of a handle (its formats, or its filters). module is none when the
// item named no module; value is none for a switched-off option ("!name") and
// "1" for a bare "name". Answers AR_OK (used), AR_WARN (nobody used it),
// AR_FAILED (refused), AR_FATAL (stop), or AR_OPTION_UNKNOWN_MODULE.
using option_side = int (*)(archive_handle *handle, const char *module, const char *option, const char *value);

// Parses `text` and offers each item to `formats`, then to `filters`.
// A none or empty text is AR_OK. Stops at the first item that fails for good
// (fatal, refused by a named module, unknown module, used by nobody) with
// its message recorded; items before it have taken effect. Otherwise AR_OK
// when every item was used, AR_WARN when some were, else AR_FAILED.
// The caller runs the handle check first.
int archive_apply_options(archive_handle *handle, const char *text, option_side formats, option_side filters);

#endif
