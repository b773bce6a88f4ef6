// The 7z reader's records, shared by its three parts: the archive and its
// header database (sevenzip_read.cpp, sevenzip_read_header.cpp), the folder
// decoding pipeline (sevenzip_read_folder.cpp) and the branch converters,
// Delta and the four-stream x86 decoder (sevenzip_read_filters.cpp).
#ifndef TESSAROLIN_FORMATS_SEVENZIP_READ_H
#define TESSAROLIN_FORMATS_SEVENZIP_READ_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/file_layer.h"
#include "formats/ppmd.h"
#include "formats/sevenzip_format.h"

struct archive_read;
struct archive_entry;
struct charset_conversion;

// Every count or index of the header above this makes it malformed.
constexpr uint64_t sevenzip_count_limit = 100000000;

// ---- the header database ----

struct sevenzip_coder {
    uint64_t method = 0;
    uint64_t in_streams = 1;
    uint64_t out_streams = 1;
    std::vector<uint8_t> properties;
};

struct sevenzip_bind_pair {
    uint64_t in_index = 0;
    uint64_t out_index = 0;
};

struct sevenzip_folder {
    std::vector<sevenzip_coder> coders;
    std::vector<sevenzip_bind_pair> bind_pairs;
    uint64_t packed_streams = 0;
    uint64_t in_total = 0;
    uint64_t out_total = 0;
    std::vector<uint64_t> unpack_sizes;  // one per out-stream
    bool digest_defined = false;
    uint32_t digest = 0;
    uint64_t substreams = 1;
    uint64_t pack_index = 0;  // its first pack stream
    uint64_t skipped_bytes = 0;  // entries skipped before the folder was set up

    // The unpack size of the last out-stream no bind pair consumes.
    uint64_t unpack_size() const;
};

struct sevenzip_streams_info {
    uint64_t pack_position = 0;
    std::vector<uint64_t> pack_sizes;
    std::vector<uint64_t> pack_positions;  // relative to the end of the start header
    std::vector<sevenzip_folder> folders;
    // Substreams: every folder's output cut into the files' streams.
    std::vector<uint64_t> unpack_sizes;
    std::vector<uint8_t> digest_defined;
    std::vector<uint32_t> digests;
};

constexpr uint32_t SEVENZIP_HAS_MTIME = 0x01;
constexpr uint32_t SEVENZIP_HAS_ATIME = 0x02;
constexpr uint32_t SEVENZIP_HAS_CTIME = 0x04;
constexpr uint32_t SEVENZIP_CRC_KNOWN = 0x08;
constexpr uint32_t SEVENZIP_HAS_STREAM = 0x10;

struct sevenzip_entry {
    bool has_name = false;
    size_t name_offset = 0;  // into the names buffer (UTF-16LE)
    size_t name_length = 0;  // in bytes, without the terminator
    int64_t folder = -1;
    int64_t stream = -1;
    uint32_t flags = 0;
    uint32_t mode = 0;
    unix_time mtime, atime, ctime;
    uint32_t attributes = 0;
};

// The parsed header: main streams, entries and their names.
struct sevenzip_database {
    sevenzip_streams_info streams;
    std::vector<sevenzip_entry> entries;
    std::vector<uint8_t> names;
};

// Reads header bytes held in memory, keeping the CRC-32 of what it read.
class sevenzip_header_reader {
public:
    sevenzip_header_reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - position_; }
    uint32_t crc() const;
    // Each false when the bytes run out or the value is invalid.
    bool bytes(size_t n, const uint8_t **out);
    bool byte(uint8_t *out);
    bool next_is(uint8_t value) const { return position_ < size_ && data_[position_] == value; }
    bool number(uint64_t *out);
    // A number no greater than the count limit (and `most`).
    bool count(uint64_t *out, uint64_t most = sevenzip_count_limit);
    bool bit_vector(size_t items, std::vector<uint8_t> *out);
    // An all-defined byte, a bit vector when not, and a CRC per defined item.
    bool digests(size_t items, std::vector<uint8_t> *defined, std::vector<uint32_t> *values);

private:
    const uint8_t *data_;
    size_t size_;
    size_t position_ = 0;
};

// `next_header_offset` bounds the pack streams. False when malformed; errno
// ENOMEM when memory ran out. The header database stops before the
// header's final End.
bool sevenzip_parse_streams_info(sevenzip_header_reader &in, uint64_t next_header_offset,
                                 sevenzip_streams_info *info);
bool sevenzip_parse_header_db(sevenzip_header_reader &in, uint64_t next_header_offset, bool encoded,
                              sevenzip_database *db);

// ---- the branch converters, Delta and the four-stream x86 decoder ----

// The converter of a branch filter, and the bytes it may leave unconverted
// at the end of one pass (0 for other methods).
unsigned sevenzip_branch_tail_unit(uint64_t filter);

struct sevenzip_branch_state {
    uint64_t filter = 0;
    uint32_t position = 0;  // of the next byte within the folder's output
    uint32_t x86_mask = 0;
};

// Converts in place; answers how many leading bytes are finished.
size_t sevenzip_branch_convert(sevenzip_branch_state &state, uint8_t *data, size_t size);

struct sevenzip_delta_state {
    unsigned distance = 1;
    uint8_t position = 0;
    uint8_t history[256] = {};
};

void sevenzip_delta_decode(sevenzip_delta_state &state, uint8_t *data, size_t size);

// The four-stream x86 decoder: the main stream arrives piece by piece, the
// call, jump and range streams are held whole.
class sevenzip_bcj2_decoder {
public:
    void reset(std::vector<uint8_t> call, std::vector<uint8_t> jump, std::vector<uint8_t> range,
               uint64_t output_size);
    // Decodes main-stream bytes into `out`; false on damaged streams.
    bool decode(const uint8_t *main, size_t main_size, size_t *main_used, uint8_t *out, size_t room,
                size_t *produced);

private:
    bool start();
    bool bit(uint16_t *probability, unsigned *out);

    std::vector<uint8_t> call_, jump_, range_;
    size_t call_used_ = 0, jump_used_ = 0, range_used_ = 0;
    uint64_t output_size_ = 0;
    uint64_t position_ = 0;  // output bytes so far
    bool started_ = false;
    uint32_t range_value_ = 0, code_ = 0;
    uint16_t probabilities_[258] = {};
    uint8_t previous_ = 0;
    uint8_t pending_[4] = {};
    unsigned pending_used_ = 0, pending_size_ = 0;
};

// ---- the folder decoding pipeline ----

// Where the PPMd range decoder takes its bytes: the block handed to one
// decoding step, then read-ahead of the pack stream beyond it.
class sevenzip_ppmd_source final : public ppmd_byte_source {
public:
    uint8_t read_byte() override;

    archive_read *archive = nullptr;
    const uint8_t *input = nullptr;
    size_t available = 0;
    size_t taken = 0;
    uint64_t pack_remaining = 0;  // of the pack stream, from the block's start
    bool over_read = false;
};

struct sevenzip_decoder {
    const sevenzip_streams_info *info = nullptr;  // the folder's
    int64_t folder = -1;  // set up, -1 none
    bool is_header = false;
    uint64_t method = 0;
    int64_t filter = -1;
    // Pack streams of the folder.
    uint64_t pack_streams_remaining = 0;
    uint64_t pack_stream_index = 0;
    uint64_t pack_remaining = 0;  // of the current pack stream
    size_t unconsumed = 0;  // handed out straight from the source
    uint64_t output_remaining = 0;  // folder bytes still to produce
    uint64_t method_remaining = 0;  // of the method's own stream
    bool method_ended = false;
    // Decoded bytes: [ready, ready_end) can go out, [ready_end, raw_end)
    // wait for the branch converter.
    std::vector<uint8_t> buffer;
    size_t ready = 0, ready_end = 0, raw_end = 0;
    const uint8_t *copy_bytes = nullptr;  // Copy without a filter: the source's bytes
    size_t copy_available = 0;
    // Codecs.
    z_stream zlib{};
    bool zlib_valid = false;
    std::unique_ptr<ppmd_h_model> ppmd;  // a new one for each PPMd folder
    sevenzip_ppmd_source ppmd_source;
    std::unique_ptr<ppmd_range_decoder> ppmd_range;
    int ppmd_range_state = 0;  // 0 not started, 1 running, -1 failed
    sevenzip_branch_state branch;
    unsigned tail_unit = 0;
    sevenzip_delta_state delta;
    bool bcj2 = false;
    sevenzip_bcj2_decoder bcj2_decoder;
    std::vector<uint8_t> bcj2_main;  // the method's output for the BCJ2 decoder
    size_t bcj2_main_used = 0, bcj2_main_end = 0;

    ~sevenzip_decoder();
};

struct sevenzip_reader_state {
    sevenzip_database db;
    bool header_loaded = false;
    size_t next_entry = 0;
    const sevenzip_entry *entry = nullptr;
    int64_t seek_base = 0;
    uint64_t entry_offset = 0;
    uint64_t entry_remaining = 0;
    bool end_of_entry = true;
    uint32_t entry_crc = 0;
    sevenzip_decoder decoder;
    int encryption_status = -1;
    charset_conversion *sconv = nullptr;
};

// Moves the source to seek_base + offset: by seeking where it can, else
// by consuming forward. AR_OK, or AR_FATAL with "Seek error".
int sevenzip_move_to(archive_read *a, sevenzip_reader_state *sz, uint64_t offset);

// Sets up `folder` of `info` for decoding. AR_OK, AR_FAILED (content that
// cannot be read) or AR_FATAL.
int sevenzip_prepare_folder(archive_read *a, sevenzip_reader_state *sz, const sevenzip_streams_info &info,
                            size_t folder, bool is_header);
// Up to `size` decoded bytes of the folder set up: their count, 0 when its
// output is complete, or a negative status. The bytes stay valid until the
// next call.
int64_t sevenzip_folder_read(archive_read *a, sevenzip_reader_state *sz, size_t size, const uint8_t **out);
// Consumes what the last read handed out straight from the source.
int sevenzip_consume_pending(archive_read *a, sevenzip_decoder &d);
// Forgets the folder set up; the codecs and buffers stay for reuse.
void sevenzip_drop_folder(sevenzip_decoder &d);

#endif
