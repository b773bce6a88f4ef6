// The match handle's pattern files and its path test. The input is
//   flags (1 byte: bit 0 names NUL-separated patterns, bit 1 exclusions),
//   path length n (1 byte), the path (n bytes), the pattern file (the rest).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tessarolin/archive.h"

namespace {

// The pattern file, rewritten for every input; one per process, so that
// parallel fuzzing jobs keep apart.
const std::string &pattern_file_name()
{
    static const std::string name = "/tmp/fuzz_match_patterns." + std::to_string(static_cast<long>(getpid()));
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size - 2 < data[1])
        return 0;
    const int flags = data[0];
    const std::string path(reinterpret_cast<const char *>(data + 2), data[1]);
    const size_t path_end = 2 + static_cast<size_t>(data[1]);

    FILE *file = std::fopen(pattern_file_name().c_str(), "wb");
    if (file == nullptr)
        return 0;
    std::fwrite(data + path_end, 1, size - path_end, file);
    std::fclose(file);

    archive_handle *match = archive_match_new();
    const int null_separator = flags & 1;
    if (flags & 2)
        archive_match_exclude_pattern_from_file(match, pattern_file_name().c_str(), null_separator);
    else
        archive_match_include_pattern_from_file(match, pattern_file_name().c_str(), null_separator);

    archive_entry *entry = archive_entry_new(nullptr);
    archive_entry_copy_pathname(entry, path.c_str());
    archive_match_path_excluded(match, entry);
    archive_match_excluded_ae(match, entry);
    const char *pattern;
    while (archive_match_unmatched_inclusions_next(match, &pattern) == AR_OK) {
    }
    archive_entry_free(entry);
    archive_match_free(match);
    return 0;
}
