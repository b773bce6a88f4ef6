// The read target under the tar reader's options. The first byte chooses
// them (bit 0 read_concatenated_archives, bit 1 mac-ext, bit 2 compat-2x,
// bits 3-4 a header character set); the rest is the archive.
#include <string>

#include "read_drain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static constexpr const char *charsets[] = {nullptr, "CP1252", "CP437", "UTF-8"};
    std::string options;
    if (data[0] & 1)
        options += "tar:read_concatenated_archives,";
    if (data[0] & 2)
        options += "tar:mac-ext,";
    if (data[0] & 4)
        options += "tar:compat-2x,";
    if (const char *charset = charsets[(data[0] >> 3) & 3])
        options += std::string("tar:hdrcharset=") + charset;

    archive_handle *handle = fuzz::new_builtin_reader();
    archive_read_set_options(handle, options.c_str());
    fuzz::read_everything(handle, data + 1, size - 1);
    return 0;
}
