// The RAR5 reader's state, shared by its three parts: base blocks and file
// headers (rar5_read.cpp), the LZ decoder with its Huffman tables
// (rar5_read_lz.cpp) and the output filters (rar5_read_filters.cpp).
#ifndef TESSAROLIN_FORMATS_RAR5_READ_H
#define TESSAROLIN_FORMATS_RAR5_READ_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/blake2sp.h"
#include "tessarolin/handle.h"

struct archive_read;

constexpr size_t rar5_max_window = 0x4000000;   // 64 MiB
constexpr size_t rar5_filter_capacity = 8192;
constexpr uint32_t rar5_max_filter_length = 0x400000;

// A canonical Huffman code: quick lookup of the first fast_bits bits, then
// the per-length limits.
struct rar5_decode_table {
    uint32_t size = 0;
    uint32_t limit[16] = {};        // left-aligned 16-bit upper limit per code length
    uint32_t first_index[16] = {};  // index in sorted_symbols of each length's first code
    uint32_t fast_bits = 0;
    uint8_t fast_length[1 << 10] = {};
    uint16_t fast_symbol[1 << 10] = {};
    uint16_t sorted_symbols[306] = {};
};

enum rar5_filter_type : uint8_t { rar5_filter_delta = 0, rar5_filter_e8 = 1, rar5_filter_e8e9 = 2, rar5_filter_arm = 3 };

struct rar5_filter {
    uint8_t type = 0;
    uint32_t channels = 0;      // delta only
    int64_t block_start = 0;    // decoded_pos where the filtered range starts
    uint32_t block_length = 0;
};

// A piece of output waiting to be handed out.
struct rar5_ready_slot {
    const unsigned char *data = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    bool used = false;
};

struct rar5_free_deleter {
    void operator()(unsigned char *p) const { std::free(p); }
};
using rar5_bytes = std::unique_ptr<unsigned char, rar5_free_deleter>;

struct rar5_reader_state {
    bool sfx_search_done = false;
    bool signature_consumed = false;
    int discard_depth = 0;  // data is decoded but not delivered
    int merge_depth = 0;    // a block merge across volumes is running

    // The last base block.
    bool continued_from_previous = false;
    bool continues_in_next = false;
    uint64_t last_header_type = 0;
    int advance_depth = 0;  // volume changes in progress

    // Main archive header.
    bool solid = false;
    bool volume = false;
    bool end_block_seen = false;
    uint64_t volume_number = 0;
    uint64_t expected_volume = 0;  // 0: none yet

    // Decompression.
    bool decoder_ready = false;
    bool filters_flushed = false;
    bool crossing_volume = false;
    bool need_block_header = false;
    bool stream_encrypted = false;
    uint32_t method = 0;
    size_t window_size = 0;
    size_t window_mask = 0;
    size_t window_capacity = 0;  // bytes allocated for the window
    rar5_bytes window;
    rar5_bytes filtered;
    int64_t decoded_pos = 0;    // bytes decoded for the current file
    int64_t delivered_pos = 0;  // bytes delivered
    int64_t stored_pos = 0;     // stored bytes delivered
    int64_t file_base = 0;      // window position where the current file starts
    const unsigned char *block = nullptr;
    size_t block_len = 0;
    bool block_merged = false;     // the block came whole from the merge buffer
    bool last_block_done = false;  // the block flagged last has been decoded
    uint32_t last_match_len = 0;
    rar5_decode_table bit_length_table, literal_table, distance_table, low_distance_table, length_table;
    std::unique_ptr<rar5_filter[]> filters;  // a ring of rar5_filter_capacity
    size_t filter_head = 0, filter_count = 0;
    int64_t prev_filter_start = 0;
    uint32_t prev_filter_length = 0;
    uint32_t recent_dist[4] = {};
    rar5_ready_slot slots[2];

    // The current file.
    int64_t packed_left = 0;  // of this volume's part of the data area
    int64_t unpacked_size = 0;
    int64_t prev_slot_offset = 0;
    size_t prev_slot_size = 0;
    int64_t stored_unconsumed = 0;  // stored bytes handed out, consumed by the next call
    bool file_solid = false;
    bool eof = false;
    bool dir = false;
    uint32_t stored_crc = 0;  // 0: none
    uint32_t computed_crc = 0;
    unsigned char blake2_expected[blake2sp::digest_size] = {};
    blake2sp blake2_state;
    bool blake2_present = false;
    uint64_t redirection_type = 0;
    uint64_t redirection_flags = 0;
    size_t solid_window = 0;  // the window of the first solid file

    // Bit reader over the current block.
    size_t byte_pos = 0;
    uint32_t bit_pos = 0;
    rar5_bytes merge_buffer;
    uint8_t block_flags = 0;
    int encryption_status = -1;
    bool headers_encrypted = false;
};

// Records the message and answers `status`.
int rar5_fail(archive_read *a, int error, int status, const char *format, ...);

// One decompression step of the current file (rar5_read_lz.cpp).
int rar5_decompress(archive_read *a, rar5_reader_state *s);
// Starts the next compressed block; in a volume set, the block may continue
// in the next volume (rar5_read.cpp).
int rar5_advance_volume(archive_read *a, rar5_reader_state *s);
int rar5_merge_block(archive_read *a, rar5_reader_state *s, size_t block_size, const unsigned char **block);
// Queues a piece of output at `offset` (rar5_read.cpp).
int rar5_fill_slot(archive_read *a, rar5_reader_state *s, const unsigned char *data, size_t size, int64_t offset);

// Builds a decode table from `size` code lengths; false for an over-full code.
bool rar5_build_table(rar5_decode_table *table, const uint8_t *lengths, uint32_t size, uint32_t fast_bits);

// Applies filter `f` to its range of the window (source byte j at
// (block_start + j + file_base) & mask) into `out` (block_length bytes);
// false for an unknown filter type.
bool rar5_apply_filter(const rar5_filter &f, const unsigned char *window, size_t mask, int64_t file_base,
                       unsigned char *out);

// The status a decoding failure gets: fatal in a solid archive, where the
// following files depend on this one.
inline int rar5_decode_failure(const rar5_reader_state &s) { return s.solid ? AR_FATAL : AR_FAILED; }

#endif
