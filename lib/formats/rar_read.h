// The RAR reader (block format of versions 1.5 to 4.x), split by concern:
// rar_read.cpp walks the blocks and delivers entries and stored data,
// rar_read_lzss.cpp decodes compressed data (tables, LZSS symbols, the
// window), rar_read_filters.cpp parses and runs the standard filters and
// rar_read_ppmd.cpp decodes PPMd blocks.
#ifndef TESSAROLIN_FORMATS_RAR_READ_H
#define TESSAROLIN_FORMATS_RAR_READ_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "disk/file_layer.h"
#include "read/read_handle.h"

struct charset_conversion;

// The PPMd model of a file and the range decoder feeding it (rar_read_ppmd.cpp).
struct rar_ppmd;
struct rar_ppmd_deleter {
    void operator()(rar_ppmd *ppmd) const;
};

constexpr int64_t rar_no_filter = std::numeric_limits<int64_t>::max();
constexpr size_t rar_unpack_buffer_size = 131072;
constexpr uint32_t rar_max_window = 0x400000;
// Filter block memory and the headroom the filters' output needs.
constexpr uint32_t rar_filter_block_max = 0x40000;
constexpr size_t rar_filter_work_size = 262180;
constexpr int rar_code_lengths = 404;

// A canonical prefix code, first looked up by its leading bits (at most
// 10), longer codes by walking the lengths.
struct rar_huffman {
    int table_bits = 0;
    uint16_t counts[16] = {};  // codes of each length
    std::vector<uint16_t> sorted;  // symbols by length, then value
    std::vector<uint16_t> table;  // symbol << 4 | length; 0 for codes longer than table_bits
};

// Bits of the compressed data, the next bit the highest of the `count`
// lowest bits of `bits`. Bytes come from a read-ahead; `taken` of them are
// consumed from the input when the reader syncs.
struct rar_bit_reader {
    uint64_t bits = 0;
    int count = 0;
    const unsigned char *next = nullptr;
    size_t avail = 0;
    size_t taken = 0;
};

// A filter program, known by the fingerprint of its bytecode.
struct rar_filter_program {
    uint64_t fingerprint = 0;
    uint32_t uses = 0;
    uint32_t last_length = 0;
};

// A filter waiting for the output to reach its block.
struct rar_pending_filter {
    size_t program = 0;
    int64_t block_start = 0;
    uint32_t block_length = 0;
    uint32_t registers[8] = {};
};

struct rar_decoder {
    rar_bit_reader input;
    bool input_started = false;
    // The sliding window; `position` counts every byte decoded into it,
    // `copied` those handed on (to the unpack buffer or a filter).
    std::unique_ptr<unsigned char[]> window;
    uint32_t window_size = 0;
    uint32_t window_mask = 0;
    int64_t position = 0;
    int64_t copied = 0;
    bool data_ended = false;  // the stream's end-of-file mark was decoded
    bool failed = false;

    rar_huffman main_code, offset_code, low_offset_code, length_code;
    uint8_t lengths[rar_code_lengths] = {};
    uint32_t old_offsets[4] = {};
    uint32_t last_offset = 0;
    uint32_t last_length = 0;
    uint32_t low_offset = 0;
    int low_offset_repeats = 0;
    bool start_new_table = true;

    bool ppmd_block = false;
    std::unique_ptr<rar_ppmd, rar_ppmd_deleter> ppmd;
    int ppmd_restarts = 0;  // within one read call

    std::unique_ptr<unsigned char[]> unpack_buffer;
    size_t unpack_fill = 0;

    std::vector<rar_filter_program> programs;
    std::vector<rar_pending_filter> pending;
    size_t last_program = 0;
    std::unique_ptr<unsigned char[]> filter_work;
    int64_t next_filter_start = rar_no_filter;
    const unsigned char *filtered = nullptr;
    size_t filtered_size = 0;

    rar_decoder();
    ~rar_decoder();
    // Forgets everything of the previous file.
    void reset();
};

// One stretch of a file's packed data in the joined input of all volumes.
struct rar_data_part {
    int64_t start = 0;
    int64_t end = 0;
};

struct rar_reader_state {
    uint16_t main_flags = 0;
    bool found_marker = false;

    // The current file, as its latest header gives it.
    uint16_t file_flags = 0;
    int64_t packed_size = 0;
    int64_t unpacked_size = 0;
    uint32_t file_crc = 0;
    uint8_t host = 0;
    uint8_t method = 0;
    uint32_t attributes = 0;
    uint32_t dos_time = 0;
    uint32_t mode = 0;
    unix_time mtime, ctime, atime;
    bool has_ctime = false;
    bool has_atime = false;
    std::string previous_name;
    bool has_previous_name = false;
    bool in_volume_switch = false;

    std::vector<rar_data_part> parts;
    size_t part = 0;  // the part being read
    int64_t bytes_remaining = 0;  // packed bytes of this part not consumed
    int64_t bytes_unconsumed = 0;  // handed out, consumed on the next call
    int64_t offset = 0;  // of the next byte handed out
    int64_t seek_offset = 0;  // where the last seek went
    uint32_t crc = 0;
    bool crc_checked = true;  // false once a seek broke the running CRC
    bool end_of_entry = true;
    int encryption_status = -1;

    charset_conversion *opt_sconv = nullptr;
    charset_conversion *sconv_default = nullptr;
    bool default_conversion_set = false;
    charset_conversion *sconv_utf8 = nullptr;
    charset_conversion *sconv_utf16be = nullptr;

    rar_decoder decoder;
};

inline rar_reader_state *rar_state_of(archive_read *a) { return static_cast<rar_reader_state *>(a->format->data); }

// Records a message with error number 42 and answers `status`.
int rar_fail(archive_read *a, const char *message, int status);

// Read-ahead within the current part, crossing into the next volume when the
// part is used up and the file goes on: at least one byte, `*avail` of them
// (at most the part's remaining bytes); none at the end.
const unsigned char *rar_read_ahead(archive_read *a, ar_ssize_t *avail);

// The compressed read: methods '1' to '5'.
int rar_read_data_compressed(archive_read *a, const void **block, size_t *size, int64_t *offset);

// Decoder pieces shared between the LZSS, filter and PPMd files. The int
// results are AR_OK, AR_EOF when the stream's end mark was decoded, or a
// failure status with its message recorded.
bool rar_bits_need(archive_read *a, rar_decoder &d, int n);
uint32_t rar_bits_take(rar_decoder &d, int n);
void rar_put_literal(rar_decoder &d, uint8_t byte);
void rar_copy_match(rar_decoder &d, uint32_t offset, uint32_t length);
// Decodes into the window up to `end`; with stop_at_filter also up to the
// start of the next filter.
int rar_expand_to(archive_read *a, rar_decoder &d, int64_t end, bool stop_at_filter);

// Parses a filter definition of the LZSS symbol 257 from the compressed
// data and queues it. False when it is malformed.
bool rar_parse_filter(archive_read *a, rar_decoder &d);
// Runs the filters whose block starts at the copy position; the result is in
// d.filtered.
int rar_run_filters(archive_read *a, rar_reader_state *rar, rar_decoder &d);

// The standard filters over a work area holding the block at its start;
// each sets where its output lies. False when a parameter is out of range.
struct rar_filter_output {
    uint32_t address = 0;
    uint32_t length = 0;
};
bool rar_filter_delta(unsigned char *memory, uint32_t length, uint32_t channels, rar_filter_output *out);
bool rar_filter_e8(unsigned char *memory, uint32_t length, uint32_t file_position, bool e9, rar_filter_output *out);
bool rar_filter_rgb(unsigned char *memory, uint32_t length, uint32_t width, uint32_t start, rar_filter_output *out);
bool rar_filter_audio(unsigned char *memory, uint32_t length, uint32_t channels, rar_filter_output *out);

// PPMd blocks: the table header after its flag bit, and one step of
// decoding into the window (a literal, a match, or a table change).
int rar_ppmd_start(archive_read *a, rar_decoder &d);
int rar_ppmd_step(archive_read *a, rar_decoder &d);

#endif
