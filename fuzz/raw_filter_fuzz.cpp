// One built-in filter (FUZZ_FILTER, set by the build) under the raw format,
// so that every decoded byte is read through that filter alone.
#include "read_drain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    archive_handle *handle = archive_read_new();
    FUZZ_FILTER(handle);
    archive_read_support_format_raw(handle);
    fuzz::read_everything(handle, data, size);
    return 0;
}
