// The date parser on any text, relative to a fixed moment (local time is the
// process's zone; run with TZ=UTC for reproducible findings).
#include <string>

#include "tessarolin/match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    parse_date(1700000000, text.c_str());
    return 0;
}
