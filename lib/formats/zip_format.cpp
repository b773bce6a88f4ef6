// Names of the zip compression methods, for messages and format names.
#include "formats/zip_format.h"

const char *zip_method_name(int method)
{
    static constexpr const char *low[] = {
        "uncompressed", "shrinking", "reduced-1", "reduced-2", "reduced-3", "reduced-4", "imploded",
        "reserved",     "deflation", "deflation-64-bit", "ibm-terse", "reserved", "bzip", "reserved",
        "lzma",         "reserved",  "reserved", "reserved", "ibm-terse-new", "ibm-lz777",
    };
    if (method >= 0 && method < static_cast<int>(sizeof low / sizeof low[0]))
        return low[method];
    switch (method) {
    case 93: return "zstd";
    case 95: return "xz";
    case 96: return "jpeg";
    case 97: return "wav-pack";
    case 98: return "ppmd-1";
    case 99: return "aes";
    default: return "??";
    }
}
