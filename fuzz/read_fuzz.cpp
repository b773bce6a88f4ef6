// The read handle with every built-in filter and every format reader: tar with
// its pax, GNU and sparse extensions under gzip, compress, uudecode and rpm.
// The program filters are left out, as they would start external programs.
// Built with FUZZ_SKIP_DATA, the data is left for the reader to skip.
#include "read_drain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    archive_handle *handle = archive_read_new();
    archive_read_support_filter_gzip(handle);
    archive_read_support_filter_compress(handle);
    archive_read_support_filter_uu(handle);
    archive_read_support_filter_rpm(handle);
    archive_read_support_format_all(handle);
    #ifdef FUZZ_SKIP_DATA
    fuzz::read_everything(handle, data, size, false);
#else
    fuzz::read_everything(handle, data, size);
#endif
    return 0;
}
