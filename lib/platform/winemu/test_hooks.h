// Switches of the emulation that only tests use.
#ifndef TESSAROLIN_WINEMU_TEST_HOOKS_H
#define TESSAROLIN_WINEMU_TEST_HOOKS_H

#include "winemu/types.h"

// The length limit of names without the \\?\ prefix (MAX_PATH by default);
// returns the previous limit.
DWORD winemu_test_set_max_path(DWORD limit);
// The file that "CONIN$" and "CONOUT$" open (the terminal by default; null
// restores it).
void winemu_test_set_console_path(const char *posix_path);
// When set, CreateSymbolicLinkW refuses SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
// with ERROR_INVALID_PARAMETER, as Windows versions without developer mode do.
void winemu_test_refuse_unprivileged_symlinks(bool refuse);
// The next `count` renames fail as they can on Windows: ReplaceFileW removes
// the replaced file, then fails with ERROR_UNABLE_TO_MOVE_REPLACEMENT (the
// replacement keeps its own name); MoveFileExW fails with ERROR_ACCESS_DENIED.
void winemu_test_fail_renames(unsigned count);

#endif
