// The symbolic-link form of the reparse data that FSCTL_GET_REPARSE_POINT
// returns. Windows declares it only for drivers, so user programs (and the
// emulation) declare it themselves; include after the base types.
#ifndef TESSAROLIN_PLATFORM_REPARSE_DATA_H
#define TESSAROLIN_PLATFORM_REPARSE_DATA_H

#include <cstddef>

struct REPARSE_DATA_BUFFER {
    ULONG ReparseTag;
    WORD ReparseDataLength;
    WORD Reserved;
    struct {
        WORD SubstituteNameOffset;
        WORD SubstituteNameLength;
        WORD PrintNameOffset;
        WORD PrintNameLength;
        ULONG Flags;
        WCHAR PathBuffer[1];
    } SymbolicLinkReparseBuffer;
};
static_assert(offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer.PathBuffer) == 20, "Windows layout");

#endif
