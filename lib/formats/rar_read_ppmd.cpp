// PPMd blocks of RAR data. The model is not available yet: such blocks are
// refused.
#include "formats/rar_read.h"

struct rar_ppmd {};

void rar_ppmd_deleter::operator()(rar_ppmd *ppmd) const { delete ppmd; }

int rar_ppmd_start(archive_read *a, rar_decoder &)
{
    return rar_fail(a, "Unsupported compression method for RAR file", AR_FAILED);
}

int rar_ppmd_expand(archive_read *a, rar_decoder &, int64_t)
{
    return rar_fail(a, "Unsupported compression method for RAR file", AR_FAILED);
}
