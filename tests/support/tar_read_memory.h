// Reads a tar archive held in memory through the read handle and records
// every entry: its header fields, its data (holes as zero bytes) and the
// statuses and messages along the way.
#ifndef TESTS_FORMATS_TAR_READ_MEMORY_H
#define TESTS_FORMATS_TAR_READ_MEMORY_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessarolin/archive.h"

namespace tar_memory {

struct listed_entry {
    int status = 0;  // of archive_read_next_header; AR_RETRY: a skipped header, nothing else set
    std::string error;
    std::string path, hardlink, symlink, uname, gname;
    uint32_t type = 0, perm = 0;
    std::string strmode;  // "-rw-r--r--" and the ACL mark
    int64_t size = 0, uid = 0, gid = 0, ino = 0;
    uint32_t dev = 0, rdevmajor = 0, rdevminor = 0;
    int64_t mtime = 0, atime = 0;
    int32_t mtime_ns = 0;
    bool size_is_set = false;
    std::string data;       // the logical bytes, when they end within 64 MiB
    int64_t data_end = 0;   // the offset reached, holes and the final offset included
    std::vector<std::pair<int64_t, int64_t>> sparse;
    std::vector<std::pair<std::string, std::string>> xattrs;
    std::string mac_metadata;
    std::string acl_text;
    int data_status = 0;  // AR_EOF when all data was read
    std::string data_error;
};

struct outcome {
    std::vector<listed_entry> entries;
    int end_status = 0;  // the status that ended the listing
    std::string end_error;
    std::string format_name;
    int32_t format = 0;
};

// options: an option string for archive_read_set_options ("" for none);
// block: the size of the blocks the client hands over.
outcome read_tar(const std::string &bytes, const std::string &options = "", size_t block = 10240);
outcome read_tar_file(const std::string &path, const std::string &options = "", size_t block = 10240);
// The same with another format reader (archive_read_support_format_ar, ...).
outcome read_archive(int (*support_format)(archive_handle *), const std::string &bytes,
                     const std::string &options = "", size_t block = 10240);

}  // namespace tar_memory

#endif
