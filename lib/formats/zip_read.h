// The zip reader's state, shared by its header side (zip_read.cpp: bids,
// local and central headers, extra fields) and its data side
// (zip_read_data.cpp: stored and deflated data, decryption, descriptors).
#ifndef TESSAROLIN_FORMATS_ZIP_READ_H
#define TESSAROLIN_FORMATS_ZIP_READ_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/charset.h"
#include "match/rb_tree.h"
#include "read/read_handle.h"

// Flags of a zip_member.
constexpr uint32_t ZIP_MEMBER_ZIP64 = 0x1;
constexpr uint32_t ZIP_MEMBER_FROM_CENTRAL = 0x2;
constexpr uint32_t ZIP_MEMBER_MTIME = 0x4;
constexpr uint32_t ZIP_MEMBER_ATIME = 0x8;
constexpr uint32_t ZIP_MEMBER_CTIME = 0x10;
constexpr uint32_t ZIP_MEMBER_NTFS_MTIME = 0x20;
constexpr uint32_t ZIP_MEMBER_NTFS_ATIME = 0x40;
constexpr uint32_t ZIP_MEMBER_BIRTHTIME = 0x80;

// One member: the streaming reader keeps one, the seekable reader one per
// central directory header.
// The rb_node base links it into the tree by local header offset or the
// companion tree.
struct zip_member : rb_node {
    int64_t local_header_offset = 0;
    int64_t compressed_size = 0;
    int64_t uncompressed_size = 0;
    int64_t mtime = 0, atime = 0, ctime = 0, birthtime = 0;
    int32_t mtime_nsec = 0, atime_nsec = 0, birthtime_nsec = 0;
    int64_t uid = 0, gid = 0;
    uint16_t mode = 0;
    uint32_t crc32 = 0;
    uint32_t flags = 0;
    uint16_t zip_flags = 0;
    unsigned char method = 0;
    unsigned char system = 0;
    unsigned char decrypted_check = 0;
    uint16_t aes_vendor = 0;
    unsigned char aes_strength = 0;
    unsigned char aes_method = 0;
    std::string name;  // central directory name (the companion tree's key)
    std::string rsrcname;  // the Mac metadata companion's name
};

struct zip_free_buffer {
    void operator()(unsigned char *p) const { delete[] p; }
};
using zip_buffer = std::unique_ptr<unsigned char[], zip_free_buffer>;

// Size of the inflate output and the decryption buffers.
constexpr size_t zip_buffer_size = 256 * 1024;

// Method 98's model, range decoder and byte source (zip_read_data.cpp).
struct zip_ppmd_stream;
struct zip_ppmd_release {
    void operator()(zip_ppmd_stream *stream) const;
};

struct zip_reader_state {
    std::vector<std::unique_ptr<zip_member>> members;
    rb_tree by_offset;
    rb_tree companions;
    bool directory_read = false;
    zip_member stream_member;  // the streaming reader's current member
    zip_member *entry = nullptr;  // the current member
    int encryption_status = -1;  // -1 unknown, 0 none seen, 1 seen

    int64_t recorded_directory_offset = 0;
    int64_t directory_offset = 0;
    uint64_t declared_entries = 0;  // by the end record the bid chose

    int64_t entry_bytes_remaining = 0;  // compressed bytes still unread
    int64_t entry_compressed_bytes_read = 0;
    int64_t entry_uncompressed_bytes_read = 0;
    int64_t unconsumed = 0;
    bool end_of_entry = false;
    uint32_t entry_crc32 = 0;
    uint32_t (*crc32_func)(uint32_t, const void *, size_t) = nullptr;
    bool ignore_crc32 = false;
    uint32_t entry_filetype = 0;

    z_stream stream{};
    bool stream_valid = false;
    bool decompress_init = false;
    zip_buffer uncompressed_buffer;
    std::unique_ptr<zip_ppmd_stream, zip_ppmd_release> ppmd;

    // Traditional decryption: the keys, and decrypted bytes waiting for
    // inflate (their compressed bytes are still unconsumed in the input).
    bool decrypt_pending = false;  // set up before the first data read
    bool traditional_encryption = false;
    uint32_t keys[3] = {0, 0, 0};
    zip_buffer decrypted_buffer;
    size_t decrypted_bytes = 0;

    charset_conversion *opt_sconv = nullptr;
    charset_conversion *sconv_default = nullptr;
    charset_conversion *sconv_utf8 = nullptr;
    bool init_default_conversion = false;
    bool process_mac_extensions = false;
    std::string format_name;
};

inline zip_reader_state *zip_state_of(archive_read *a) { return static_cast<zip_reader_state *>(a->format->data); }

// The size of the entry is known: no descriptor, or a usable declared size.
bool zip_size_known(const zip_member *member);

// The data side (zip_read_data.cpp).
int zip_read_data(archive_read *a, const void **block, size_t *size, int64_t *offset);
int zip_read_data_skip(archive_read *a);
int zip_read_data_skip_seekable(archive_read *a);
// Inflates a symbolic link's target into `target`: AR_OK, AR_FAILED when
// inflate fails, AR_FATAL past `max_input` compressed bytes.
int zip_inflate_all(archive_read *a, zip_reader_state *zip, std::string *target, int64_t max_input);
void zip_release_data(zip_reader_state *zip);
// Sets up the decryption of the current member (its header is consumed),
// and decrypts the next n bytes of it once set up.
int zip_begin_decryption(archive_read *a, zip_reader_state *zip);
void zip_decrypt(zip_reader_state *zip, const unsigned char *in, unsigned char *out, size_t n);

#endif
