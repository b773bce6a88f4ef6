// Wildcard matching on pattern/path pairs, narrow and wide. The input is
//   flags (1 byte: bits 0-1 the PM_* flags, bit 2 the wide form),
//   then the pattern and the path, split at the first NUL.
// The wide form reads the bytes as little-endian UTF-16 units, lone
// surrogates and all.
#include <algorithm>
#include <string>

#include "match/path_match.h"

namespace {

std::u16string wide_units(const std::string &bytes)
{
    std::u16string units;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int flags = data[0] & (PM_UNANCHORED_START | PM_UNANCHORED_END);
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t split = std::min(rest.find('\0'), rest.size());
    const std::string pattern = rest.substr(0, split);
    const std::string path = split < rest.size() ? rest.substr(split + 1) : std::string();
    if (data[0] & 4) {
        const std::u16string wide_pattern = wide_units(pattern);
        const std::u16string wide_path = wide_units(path);
        path_match_w(reinterpret_cast<const wchar16 *>(wide_pattern.c_str()),
                     reinterpret_cast<const wchar16 *>(wide_path.c_str()), flags);
    } else {
        path_match(pattern.c_str(), path.c_str(), flags);
    }
    return 0;
}
