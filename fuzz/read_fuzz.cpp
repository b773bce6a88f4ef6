// The read handle with every built-in filter and every format reader: tar with
// its pax, GNU and sparse extensions under gzip, compress, uudecode and rpm.
// Built with FUZZ_SKIP_DATA, the data is left for the reader to skip.
#include "read_drain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    archive_handle *handle = fuzz::new_builtin_reader();
#ifdef FUZZ_SKIP_DATA
    fuzz::read_everything(handle, data, size, false);
#else
    fuzz::read_everything(handle, data, size);
#endif
    return 0;
}
