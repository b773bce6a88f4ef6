// The zip writer's state, shared by its header side (zip_write.cpp:
// selection, options, local headers and central records) and its data side
// (zip_write_data.cpp: stored and deflated data, encryption, descriptors,
// the central directory and the end records).
#ifndef TESSAROLIN_FORMATS_ZIP_WRITE_H
#define TESSAROLIN_FORMATS_ZIP_WRITE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <zlib.h>

#include "tessarolin/entry.h"
#include "write/write_handle.h"

struct charset_conversion;

// Writer flags.
constexpr unsigned ZIP_WRITE_AVOID_ZIP64 = 1;
constexpr unsigned ZIP_WRITE_FORCE_ZIP64 = 2;
constexpr unsigned ZIP_WRITE_EXTRA_ATTRIBUTES = 4;

constexpr int ZIP_ENCRYPTION_NONE = 0;
constexpr int ZIP_ENCRYPTION_TRADITIONAL = 1;

// Size of the deflate output buffer, which also holds encrypted bytes.
constexpr size_t zip_write_buffer_size = 64 * 1024;

struct zip_entry_deleter {
    void operator()(archive_entry *entry) const { archive_entry_free(entry); }
};

struct zip_writer_state {
    // The entry being written.
    int64_t entry_offset = 0;  // where its local header starts
    int64_t entry_compressed_size = 0;  // declared
    int64_t entry_uncompressed_size = 0;
    int64_t entry_compressed_written = 0;  // counted
    int64_t entry_uncompressed_written = 0;
    int64_t entry_uncompressed_limit = INT64_MAX;  // the most data still accepted
    uint16_t entry_flags = 0;
    uint32_t entry_crc32 = 0;
    int entry_compression = 0;
    int entry_encryption = ZIP_ENCRYPTION_NONE;
    bool encryption_started = false;  // the 12-byte encryption header is out
    uint32_t keys[3] = {0, 0, 0};
    unsigned char check_byte = 0;
    std::unique_ptr<archive_entry, zip_entry_deleter> entry;  // working copy

    // The central directory, built as the entries go; the current entry's
    // record starts at central_record and its extra field at central_extra.
    std::vector<unsigned char> central_directory;
    size_t central_record = 0;
    size_t central_extra = 0;
    uint64_t central_directory_entries = 0;
    int64_t written_bytes = 0;  // everything the format wrote

    // Options.
    int requested_compression = -1;  // -1 unspecified, else a method
    int compression_level = 6;
    int encryption_type = ZIP_ENCRYPTION_NONE;
    int threads = 1;
    unsigned flags = 0;
    uint32_t (*crc32_func)(uint32_t, const void *, size_t) = nullptr;

    z_stream stream{};
    bool stream_valid = false;
    std::unique_ptr<unsigned char[]> buffer;  // zip_write_buffer_size bytes

    charset_conversion *opt_sconv = nullptr;
    charset_conversion *sconv_default = nullptr;
    bool init_default_conversion = false;
};

// Whether a time goes into the extended timestamp block: readers take its
// 32 bits as signed or as unsigned, and agree only from 1970 to 2038.
inline bool zip_timestamp_fits(int64_t t) { return t >= 0 && t <= INT32_MAX; }

inline zip_writer_state *zip_state_of(archive_write *a) { return static_cast<zip_writer_state *>(a->format_data); }

// Records the message and gives the status.
int zip_fail(archive_write *a, int error, int status, const char *message);

// Writes format bytes and counts them: AR_OK, or AR_FATAL.
int zip_emit(archive_write *a, zip_writer_state *zip, const void *bytes, size_t length);

// The data side (zip_write_data.cpp).
ar_ssize_t zip_write_data(archive_write *a, const void *buffer, size_t length);
int zip_finish_entry(archive_write *a);
int zip_close(archive_write *a);

#endif
