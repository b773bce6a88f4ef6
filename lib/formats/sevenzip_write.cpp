// The 7-Zip writer. Entry data is compressed as it arrives, in one solid
// folder (or one stored folder per file with Copy), into a temporary work
// file; close appends a plain header database to the work file and then
// sends the start header and the work file's bytes to the output, so the
// archive only comes into being at close.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include <zlib.h>

#include "core/byte_order.h"
#include "core/charset.h"
#include "core/crc32.h"
#include "core/entry.h"
#include "disk/file_layer.h"
#include "core/archive_string.h"
#include "formats/ppmd.h"
#include "formats/sevenzip_format.h"
#include "match/rb_tree.h"
#include "tessarolin/entry.h"
#include "win.h"
#include "write/write_handle.h"

namespace {

// Serves the compressor, the header and the final copy of the work file.
constexpr size_t output_buffer_size = 61440;

// PPMd parameters: model order and memory, stored as the coder's properties.
constexpr unsigned ppmd_order = 6;
// Bytes of model memory, 16 MiB. The same figure goes to the allocator and, little-endian, into
// the coder properties, so the reader sets up an equal model.
constexpr uint32_t ppmd_memory = 0x1000000;

// Indexes the per-time arrays of both the records and the writer. TIME_KINDS is the array length
// and has to stay last.
enum time_kind { TIME_MTIME, TIME_ATIME, TIME_CTIME, TIME_KINDS };
// Bit in a record's time_flags for each time_kind, in the enum's order.
constexpr unsigned time_flag[TIME_KINDS] = {0x1, 0x2, 0x4};

// One archive entry, kept until the header is written at close. Until join_lists runs it belongs
// to one of three holders: the list of entries with data, the list of empty files, or the
// directory tree.
struct sevenzip_file {
    rb_node node;  // first: the directory tree's nodes are these records
    sevenzip_file *next = nullptr;
    unsigned char *name = nullptr;  // UTF-16LE followed by two zero bytes
    size_t name_length = 0;         // in bytes, without the terminator
    uint64_t size = 0;
    uint16_t mode = 0;
    bool directory = false;
    // A set bit means seconds and nanoseconds at that index hold a real time. Without it they stay
    // zero and the time is left out of the header.
    unsigned time_flags = 0;
    int64_t seconds[TIME_KINDS] = {};
    int32_t nanoseconds[TIME_KINDS] = {};
    // CRC-32 of the uncompressed data, zero padding included, built up piece by piece in
    // sevenzip_write_data.
    uint32_t crc = 0;

    ~sevenzip_file() { delete[] name; }
};

static_assert(std::is_standard_layout_v<sevenzip_file>, "a tree node must convert to its record");

// Singly linked list with appending in constant time. `last` points at the link to fill next,
// which in an empty list is the list's own `first`, so a copied or moved list would still point
// into the old one.
struct file_list {
    sevenzip_file *first = nullptr;
    sevenzip_file **last = &first;

    // Leaves file->next alone, so a record must come in with a null link or the list gets a stray
    // tail.
    void append(sevenzip_file *file)
    {
        *last = file;
        last = &file->next;
    }
};

// Directories sort by the length of their UTF-16LE names, the shorter
// first, then by the name bytes.
int compare_names(const sevenzip_file *a, const unsigned char *name, size_t length)
{
    // Names of different lengths are settled here, so memcmp sees two names of equal length. A
    // name of 2 bytes therefore sorts before one of 4 bytes, whatever its letters. Two records
    // match only when every byte matches.
    if (a->name_length != length)
        return a->name_length < length ? -1 : 1;
    return std::memcmp(a->name, name, length);
}

int compare_directory_nodes(const rb_node *a, const rb_node *b)
{
    // The cast holds because `node` is the first member of a standard-layout record, which the
    // static_assert above checks in part.
    const auto *fb = reinterpret_cast<const sevenzip_file *>(b);
    return compare_names(reinterpret_cast<const sevenzip_file *>(a), fb->name, fb->name_length);
}

int compare_directory_key(const rb_node *node, const void *key)
{
    const auto *fk = static_cast<const sevenzip_file *>(key);
    return compare_names(reinterpret_cast<const sevenzip_file *>(node), fk->name, fk->name_length);
}

// Both comparisons have to give the same order, or a lookup by key would miss nodes that an insert
// had placed.
constexpr rb_tree_ops directory_tree_ops = {compare_directory_nodes, compare_directory_key};

// Declared ahead because the coder refers to the stream while the stream owns the coder.
struct compression_stream;

// The PPMd model and range encoder; encoder bytes that find no room in the
// output wait in `pending`.
struct ppmd_coder final : ppmd_byte_sink {
    // Keeps a reference to the stream that owns it, so that stream must stay at its address for as
    // long as the coder lives.
    explicit ppmd_coder(compression_stream &s) : stream(s) {}
    ~ppmd_coder() { archive_string_free(&pending); }
    // A copy would free `pending` twice, and its encoder would still write to the first coder.
    ppmd_coder(const ppmd_coder &) = delete;
    ppmd_coder &operator=(const ppmd_coder &) = delete;

    void write_byte(uint8_t byte) override;

    compression_stream &stream;
    ppmd_h_model model;
    ppmd_range_encoder encoder{*this};
    archive_string pending;
    // How many bytes of `pending` have already been copied out. Once it reaches the length,
    // ppmd_step empties the string and starts again from zero.
    size_t pending_sent = 0;
    // Set once the range encoder has written its tail, so that a further finishing step only
    // drains `pending` and does not flush again.
    bool flushed = false;
};

// The compressor between the entries' bytes and the output buffer.
struct compression_stream {
    const unsigned char *next_in = nullptr;
    size_t avail_in = 0;
    // Counts since start_stream. At close, total_in and total_out of the data stream become the
    // unpacked and packed sizes in the header.
    uint64_t total_in = 0;
    unsigned char *next_out = nullptr;
    size_t avail_out = 0;
    uint64_t total_out = 0;
    // The method now running. It differs from the writer's own `method`, which is only the choice
    // for the first entry with data.
    uint64_t method = SEVENZIP_METHOD_COPY;
    unsigned char properties[5] = {};
    size_t properties_size = 0;
    // True between a successful start_stream and end_stream, and makes a second end_stream do
    // nothing.
    bool valid = false;
    std::unique_ptr<z_stream> deflate;
    std::unique_ptr<ppmd_coder> ppmd;
};

// Called back by the range encoder while a symbol is encoded or the encoder is flushed. One symbol
// can yield several bytes, more than the buffer may have room for, so the surplus is kept in order
// in `pending`.
void ppmd_coder::write_byte(uint8_t byte)
{
    if (stream.avail_out > 0) {
        *stream.next_out++ = byte;
        --stream.avail_out;
        // Counted here only for bytes that reach the buffer. Bytes put in `pending` are counted
        // when ppmd_step copies them out, so none is counted twice.
        ++stream.total_out;
    } else {
        archive_strappend_char(&pending, static_cast<char>(byte));
    }
}

// All state of one archive being written. The stream, the lists and the PPMd coder hold pointers
// into this object, so it is made on the heap and never moved.
struct sevenzip_writer {
    // Stays -1 until the first bytes are stored, so an archive without entries makes no work file.
    int work_fd = -1;
    uint64_t work_bytes = 0;

    sevenzip_file *current = nullptr;  // the entry whose data is being written
    // Bytes of the current entry's declared size that are still to come. Writes are cut to it and
    // finish_entry pads it down to zero.
    uint64_t remaining = 0;

    // Equals entries_with_data plus empty_entries, and directories are counted in both
    // empty_entries and directory_entries. The header's vector sizes are worked out from these
    // counts, so they must agree with the lists.
    uint64_t entries = 0;
    uint64_t entries_with_data = 0;
    uint64_t empty_entries = 0;
    uint64_t directory_entries = 0;
    uint64_t name_bytes = 0;  // name length + 2 per entry
    // Number of entries that carry each kind of time, which decides between the "all defined" form
    // and a bit vector in emit_times.
    uint64_t time_counts[TIME_KINDS] = {};

    bool crc_header = false;  // keep a CRC-32 of everything fed (the header)
    uint32_t header_crc = 0;

    uint64_t method = SEVENZIP_METHOD_DEFLATE;
    int level = 6;
    int second_level = 3;  // set by compression-level; used by no method here
    int threads = 1;       // used by no method here

    compression_stream stream;
    // Copied from the stream at close, because the stream is then restarted as Copy for the header
    // and loses them.
    uint64_t coder_method = SEVENZIP_METHOD_COPY;  // the folder coder, recorded at close
    unsigned char coder_properties[5] = {};
    size_t coder_properties_size = 0;

    // Takes the compressor's output during writing. At close it is used again for the start header
    // and for reading back the work file.
    unsigned char buffer[output_buffer_size];

    file_list files;        // entries with data, in arrival order
    file_list empty_files;  // empty non-directories, in arrival order
    rb_tree directories;
    bool lists_joined = false;  // empty files and directories moved to the end of files

    charset_conversion *utf16 = nullptr;
};

sevenzip_writer *state_of(archive_write *a) { return static_cast<sevenzip_writer *>(a->format_data); }

// ---- the compressor ----

void reset_output(sevenzip_writer *z)
{
    z->stream.next_out = z->buffer;
    z->stream.avail_out = output_buffer_size;
}

// Ends a valid stream; a Deflate stream that cannot be ended is reported,
// and the caller goes on.
void end_stream(archive_write *a, compression_stream &s)
{
    // May be called at any time, also on a stream that was never started.
    if (!s.valid)
        return;
    if (s.deflate != nullptr) {
        // zlib also gives an error when a stream is ended before its data was finished, as when a
        // writer is freed without a close. The memory is released all the same.
        if (deflateEnd(s.deflate.get()) != Z_OK)
            archive_set_error(a, AR_ERRNO_MISC, "Failed to clean up compressor");
        s.deflate.reset();
    }
    s.ppmd.reset();
    s.properties_size = 0;
    s.valid = false;
}

// Sets up the coder inside the stream and fills in its five property bytes. On failure the stream
// is left without a coder.
int start_ppmd(archive_write *a, compression_stream &s)
{
    // The allocation may throw, and the exception is turned into an error code here so that it
    // does not leave the writer.
    try {
        s.ppmd = std::make_unique<ppmd_coder>(s);
    } catch (const std::bad_alloc &) {
        archive_set_error(a, ENOMEM, "Can't allocate memory for PPMd");
        return AR_FATAL;
    }
    if (!s.ppmd->model.allocate(ppmd_memory)) {
        s.ppmd.reset();
        archive_set_error(a, ENOMEM, "Coludn't allocate memory for PPMd");
        return AR_FATAL;
    }
    s.ppmd->encoder.start();
    s.ppmd->model.initialise(ppmd_order);
    // One byte of order, then the memory size in four little-endian bytes: order 6 and 0x1000000
    // give 06 00 00 00 01.
    s.properties[0] = ppmd_order;
    store_le32(s.properties + 1, ppmd_memory);
    s.properties_size = 5;
    return AR_OK;
}

// Ends any stream still running and begins a new one with zero totals and an empty buffer, so
// output still wanted must be stored first. Copy takes neither of the branches that can fail,
// which is why callers starting Copy ignore the result.
int start_stream(archive_write *a, sevenzip_writer *z, uint64_t method, int level)
{
    compression_stream &s = z->stream;
    end_stream(a, s);
    if (method == SEVENZIP_METHOD_PPMD && start_ppmd(a, s) != AR_OK)
        return AR_FATAL;
    if (method == SEVENZIP_METHOD_DEFLATE) {
        s.deflate.reset(new (std::nothrow) z_stream{});
        if (s.deflate == nullptr) {
            archive_set_error(a, ENOMEM, "Can't allocate memory for gzip stream");
            return AR_FATAL;
        }
        // Negative window bits make zlib write raw Deflate data, without the zlib header and
        // checksum. The 7z header carries its own CRCs.
        if (deflateInit2(s.deflate.get(), level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            s.deflate.reset();
            archive_set_error(a, AR_ERRNO_MISC, "Internal error initializing compression library");
            return AR_FATAL;
        }
    }
    s.method = method;
    // Set only after every step that can fail, so a failed start leaves a stream that end_stream
    // passes over.
    s.valid = true;
    s.total_in = s.total_out = 0;
    reset_output(z);
    return AR_OK;
}

// Moves both sides of the stream on together. Every step accounts for its bytes through here,
// except for PPMd output, which write_byte counts itself.
void advance(compression_stream &s, size_t consumed, size_t produced)
{
    s.next_in += consumed;
    s.avail_in -= consumed;
    s.total_in += consumed;
    s.next_out += produced;
    s.avail_out -= produced;
    s.total_out += produced;
}

// The steps of the methods: 0 more to do, 1 end reached, AR_FATAL.
int copy_step(compression_stream &s, bool finish)
{
    // Either side may be the shorter one. When finishing there is no input and next_in may be
    // null, hence the test before memcpy.
    const size_t n = std::min(s.avail_in, s.avail_out);
    if (n > 0)
        std::memcpy(s.next_out, s.next_in, n);
    advance(s, n, n);
    return finish && s.avail_in == 0 ? 1 : 0;
}

int deflate_step(archive_write *a, compression_stream &s, bool finish)
{
    z_stream *zs = s.deflate.get();
    // zlib's counters are uInt, so a longer buffer is cut to UINT_MAX here and the loop in
    // feed_compressor brings the rest.
    const uInt in = static_cast<uInt>(std::min<size_t>(s.avail_in, UINT_MAX));
    const uInt out = static_cast<uInt>(std::min<size_t>(s.avail_out, UINT_MAX));
    // The cast only satisfies the type of zlib's field; deflate reads the input and does not write
    // to it.
    zs->next_in = const_cast<Bytef *>(s.next_in);
    zs->avail_in = in;
    zs->next_out = s.next_out;
    zs->avail_out = out;
    const int r = deflate(zs, finish ? Z_FINISH : Z_NO_FLUSH);
    // zlib counts its avail fields down, so the difference from the starting value is what this
    // call used or produced.
    advance(s, in - zs->avail_in, out - zs->avail_out);
    if (r == Z_OK)
        return 0;
    if (r == Z_STREAM_END)
        return 1;
    archive_set_error(a, AR_ERRNO_MISC, "GZip compression failed: deflate() call returned status %d", r);
    return AR_FATAL;
}

// Works in a fixed order: leftover bytes first, then new symbols, then the final flush. Encoding
// before the leftovers are out would put later bytes ahead of earlier ones.
int ppmd_step(compression_stream &s, bool finish)
{
    ppmd_coder &c = *s.ppmd;
    const size_t waiting = std::min(c.pending.length - c.pending_sent, s.avail_out);
    if (waiting > 0) {
        std::memcpy(s.next_out, c.pending.s + c.pending_sent, waiting);
        c.pending_sent += waiting;
        advance(s, 0, waiting);
    }
    // The buffer filled up before the leftovers were gone, so the caller has to store it and call
    // again.
    if (c.pending_sent < c.pending.length)
        return 0;
    archive_string_empty(&c.pending);
    c.pending_sent = 0;
    if (c.flushed)
        return 1;
    // Output lands in the buffer while there is room, in `pending` after.
    while (s.avail_in > 0 && s.avail_out > 0) {
        // The encoder writes through write_byte, which moves the output side, so the advance that
        // follows reports one byte consumed and none produced.
        c.model.encode_symbol(c.encoder, *s.next_in);
        advance(s, 1, 0);
    }
    // When not finishing, bytes may remain in `pending` after the input is used up. The next step
    // sends them first.
    if (!finish || s.avail_in > 0)
        return 0;
    c.encoder.flush();
    c.flushed = true;
    // If the tail did not fit, the answer is 0: the caller stores the full buffer, and the next
    // call drains `pending` and returns 1 through `flushed`.
    return c.pending.length == 0 ? 1 : 0;
}

int compress_step(archive_write *a, compression_stream &s, bool finish)
{
    if (s.method == SEVENZIP_METHOD_DEFLATE)
        return deflate_step(a, s, finish);
    if (s.method == SEVENZIP_METHOD_PPMD)
        return ppmd_step(s, finish);
    return copy_step(s, finish);
}

// Stores the first `count` bytes of the output buffer in the work file,
// which is made on first use, and empties the buffer.
int store_output(archive_write *a, sevenzip_writer *z, size_t count)
{
    // A count of zero makes no file.
    if (count > 0 && z->work_fd < 0) {
        z->work_fd = make_temp_file(nullptr);
        if (z->work_fd < 0) {
            archive_set_error(a, errno, "Couldn't create temporary file");
            return AR_FATAL;
        }
        z->work_bytes = 0;
    }
    const unsigned char *p = z->buffer;
    while (count > 0) {
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped. A
        // write of zero bytes is reported as a full disk, as repeating it could go on for ever.
        const int64_t n = win_write(z->work_fd, p, count);
        if (n <= 0) {
            archive_set_error(a, n < 0 ? errno : ENOSPC, "write function failed");
            return AR_FATAL;
        }
        p += n;
        count -= static_cast<size_t>(n);
        z->work_bytes += static_cast<uint64_t>(n);
    }
    reset_output(z);
    return AR_OK;
}

// Runs bytes through the compressor; finishing ends the stream and stores
// what the buffer holds.
int feed_compressor(archive_write *a, sevenzip_writer *z, const void *bytes, size_t length, bool finish)
{
    compression_stream &s = z->stream;
    // Finishing a stream that took no input writes nothing. An archive of only empty entries thus
    // has a packed size of 0.
    if (finish && s.total_in == 0 && length == 0)
        return AR_OK;
    // Taken over the bytes as fed. The header goes through a Copy stream, so these are also the
    // bytes that land in the work file.
    if (z->crc_header && length > 0)
        z->header_crc = checksum_crc32(z->header_crc, bytes, length);
    s.next_in = static_cast<const unsigned char *>(bytes);
    s.avail_in = length;
    int r;
    do {
        r = compress_step(a, s, finish);
        if (r < 0)
            return AR_FATAL;
        // Storing as soon as the buffer is full means each step starts with some room. Example
        // with Copy and an empty buffer: of 100000 bytes the first step takes 61440, which are
        // stored, and the second takes 38560, which stay in the buffer.
        if (s.avail_out == 0 && store_output(a, z, output_buffer_size) != AR_OK)
            return AR_FATAL;
    } while (s.avail_in > 0 || (finish && r != 1));
    // Without `finish` a part-filled buffer is kept for the next call.
    return finish ? store_output(a, z, output_buffer_size - s.avail_out) : AR_OK;
}

// ---- the header database ----

// Feeds header bytes; after the first failure it does nothing and keeps
// the failure.
struct header_emitter {
    // The stream must already be a Copy stream when this is used, as everything passes through
    // feed_compressor.
    archive_write *a;
    sevenzip_writer *z;
    // Checked once at the end by emit_header_db, which spares each call its own test.
    int status = AR_OK;

    void bytes(const void *p, size_t n)
    {
        if (status == AR_OK)
            status = feed_compressor(a, z, p, n, false);
    }
    void byte(unsigned value)
    {
        const unsigned char b = static_cast<unsigned char>(value);
        bytes(&b, 1);
    }
    // The 7z variable-length number: as many leading 1-bits in the first
    // byte as bytes follow, those bytes the value's low bytes (least
    // significant first), the rest of the first byte its next higher bits.
    void number(uint64_t value)
    {
        // Example: 300 is at least 2^7 but below 2^14, so one extra byte follows. The first byte
        // is 0x80 with 300 >> 8 = 1 added, the second is 0x2C, giving 81 2C.
        unsigned char out[9];
        unsigned first = 0;
        unsigned mask = 0x80;
        size_t extra = 0;
        while (extra < 8 && value >= uint64_t{1} << (7 * (extra + 1))) {
            first |= mask;
            mask >>= 1;
            ++extra;
        }
        // With eight extra bytes the first byte is 0xFF and has no room for value bits, and a
        // shift by 64 would be undefined.
        if (extra < 8)
            first |= static_cast<unsigned>(value >> (8 * extra));
        out[0] = static_cast<unsigned char>(first);
        for (size_t i = 0; i < extra; ++i)
            out[1 + i] = static_cast<unsigned char>(value >> (8 * i));
        bytes(out, 1 + extra);
    }
    void le32(uint32_t value)
    {
        unsigned char out[4];
        store_le32(out, value);
        bytes(out, 4);
    }
    void le64(uint64_t value)
    {
        unsigned char out[8];
        store_le64(out, value);
        bytes(out, 8);
    }
    // One bit (bit 7 first) per record of the list that `counts`, set where
    // `set` holds.
    template <typename Counts, typename Set>
    void bit_vector(const sevenzip_file *first, Counts counts, Set set)
    {
        // Three counted records with the first and third set give 0x80 + 0x20 = 0xA0.
        unsigned value = 0;
        unsigned mask = 0x80;
        for (const sevenzip_file *f = first; f != nullptr; f = f->next) {
            if (!counts(*f))
                continue;
            if (set(*f))
                value |= mask;
            mask >>= 1;
            if (mask == 0) {
                byte(value);
                value = 0;
                mask = 0x80;
            }
        }
        // A mask back at 0x80 means the last byte was already sent. Otherwise the unused low bits
        // go out as zeros, so n records take (n + 7) / 8 bytes, the size that callers write
        // beforehand.
        if (mask != 0x80)
            byte(value);
    }
};

bool any_file(const sevenzip_file &) { return true; }
// True for directories too, since their size is always 0.
bool has_no_data(const sevenzip_file &f) { return f.size == 0; }

// Is the method one that packs every file into one folder?
bool solid(uint64_t method) { return method != SEVENZIP_METHOD_COPY; }

// Each entry with data's size, in file-list order.
void emit_data_sizes(header_emitter &h, const sevenzip_file *first, uint64_t count)
{
    // The count matters: after join_lists the same list goes on with empty files and directories,
    // which have no stream.
    for (const sevenzip_file *f = first; f != nullptr && count > 0; f = f->next, --count)
        h.number(f->size);
}

// The total for a single stream, else the size of each stored file.
void emit_stream_sizes(header_emitter &h, const sevenzip_writer *z, uint64_t streams, uint64_t total)
{
    // Several streams occur only with Copy, where packed and unpacked sizes are equal, so the file
    // sizes serve for both tables and `total` is not needed.
    if (streams == 1)
        h.number(total);
    else
        emit_data_sizes(h, z->files.first, z->entries_with_data);
}

// Writes a folder with a single coder. The method number goes out most significant byte first in
// as few bytes as it needs, so 0x040108 becomes the three bytes 04 01 08.
void emit_coder(header_emitter &h, uint64_t method, const unsigned char *properties, size_t properties_size)
{
    const unsigned id_length = method > 0xFFFFFF ? 4 : (method & 0xFF0000) != 0 ? 3 : (method & 0xFF00) != 0 ? 2 : 1;
    h.number(1);  // coders in the folder
    // The low bits hold the length of the id, and 0x20 says that properties follow: a three-byte
    // id with properties gives 0x23.
    h.byte(id_length | (properties_size > 0 ? 0x20 : 0));
    for (unsigned i = id_length; i-- > 0;)
        h.byte(static_cast<unsigned>(method >> (8 * i)) & 0xFF);
    if (properties_size > 0) {
        h.number(properties_size);
        h.bytes(properties, properties_size);
    }
}

void emit_substreams_info(header_emitter &h, const sevenzip_writer *z)
{
    h.byte(SEVENZIP_SUBSTREAMS_INFO);
    // A folder holds one file unless stated otherwise, so Copy folders and a lone file need no
    // counts or sizes here.
    if (z->entries_with_data > 1 && solid(z->coder_method)) {
        h.byte(SEVENZIP_NUM_UNPACK_STREAM);
        h.number(z->entries_with_data);
        h.byte(SEVENZIP_SIZE);
        // The last size is left out because the reader gets it by subtracting the others from the
        // folder's unpacked size.
        emit_data_sizes(h, z->files.first, z->entries_with_data - 1);
    }
    h.byte(SEVENZIP_CRC);
    h.byte(1);  // all defined
    uint64_t count = z->entries_with_data;
    for (const sevenzip_file *f = z->files.first; f != nullptr && count > 0; f = f->next, --count)
        h.le32(f->crc);
    h.byte(SEVENZIP_END);
}

void emit_streams_info(header_emitter &h, const sevenzip_writer *z, uint64_t pack_size, uint64_t unpacked_size)
{
    // A solid method has one stream for all files, while Copy has one stream and one folder per
    // file.
    const uint64_t pack_streams = solid(z->coder_method) ? 1 : z->entries_with_data;
    h.byte(SEVENZIP_PACK_INFO);
    // The packed data starts directly behind the start header.
    h.number(0);  // pack position
    h.number(pack_streams);
    h.byte(SEVENZIP_SIZE);
    emit_stream_sizes(h, z, pack_streams, pack_size);
    h.byte(SEVENZIP_END);

    h.byte(SEVENZIP_UNPACK_INFO);
    h.byte(SEVENZIP_FOLDER);
    h.number(pack_streams);  // one folder per pack stream
    h.byte(0);               // not external
    for (uint64_t i = 0; i < pack_streams; ++i)
        emit_coder(h, z->coder_method, z->coder_properties, z->coder_properties_size);
    h.byte(SEVENZIP_CODERS_UNPACK_SIZE);
    emit_stream_sizes(h, z, pack_streams, unpacked_size);
    h.byte(SEVENZIP_END);

    emit_substreams_info(h, z);
    h.byte(SEVENZIP_END);
}

// Writes one time property, or nothing at all if no entry has that time.
void emit_times(header_emitter &h, const sevenzip_writer *z, unsigned property, time_kind kind)
{
    const uint64_t n = z->time_counts[kind];
    const unsigned flag = time_flag[kind];
    auto has_time = [flag](const sevenzip_file &f) { return (f.time_flags & flag) != 0; };
    if (n == 0)
        return;
    h.byte(property);
    if (n == z->entries) {
        // The size precedes the contents and has to match them exactly: 8 bytes per time plus the
        // "all defined" and "external" bytes.
        h.number(z->entries * 8 + 2);
        h.byte(1);  // all defined
    } else {
        // Adds the bit vector. With 3 times among 10 entries this is 24 + 2 + 2 = 28 bytes.
        h.number(n * 8 + (z->entries + 7) / 8 + 2);
        h.byte(0);
        h.bit_vector(z->files.first, any_file, has_time);
    }
    h.byte(0);  // not external
    for (const sevenzip_file *f = z->files.first; f != nullptr; f = f->next) {
        if (has_time(*f))
            h.le64(unix_to_filetime(f->seconds[kind], f->nanoseconds[kind]));
    }
}

// Packs Windows attributes in the low half and the Unix mode in the high half. A regular file of
// mode 0100444 (0x8124) gets 0x21 in the low byte and 0x8124 in the top 16 bits, with the
// extension flag between them.
uint32_t attribute_word(const sevenzip_file &f)
{
    uint32_t word = f.directory ? 0x10 : 0x20;  // directory, archive
    // Read-only is set when nobody, neither owner, group nor others, may write.
    if ((f.mode & 0222) == 0)
        word |= 0x01;  // read-only
    return word | SEVENZIP_ATTRIBUTE_UNIX_EXTENSION | (uint32_t{f.mode} << 16);
}

// Needs join_lists to have run, because every per-entry table walks the one file list. All of them
// must use that same order, as the reader matches names, sizes, times and attributes by position.
int emit_header_db(archive_write *a, sevenzip_writer *z, uint64_t pack_size, uint64_t unpacked_size)
{
    header_emitter h{a, z};
    h.byte(SEVENZIP_HEADER);
    if (z->entries_with_data > 0) {
        h.byte(SEVENZIP_MAIN_STREAMS_INFO);
        emit_streams_info(h, z, pack_size, unpacked_size);
    }
    h.byte(SEVENZIP_FILES_INFO);
    h.number(z->entries);
    if (z->empty_entries > 0) {
        h.byte(SEVENZIP_EMPTY_STREAM);
        h.number((z->entries + 7) / 8);
        h.bit_vector(z->files.first, any_file, has_no_data);
    }
    // Directories are counted among the empty entries, so a smaller number of them means that some
    // empty entry is a plain file. The reader takes empty entries not marked here for directories.
    if (z->directory_entries < z->empty_entries) {
        h.byte(SEVENZIP_EMPTY_FILE);
        h.number((z->empty_entries + 7) / 8);
        // One bit per empty entry, not per entry, as has_no_data decides which records count.
        h.bit_vector(z->files.first, has_no_data, [](const sevenzip_file &f) { return !f.directory; });
    }
    h.byte(SEVENZIP_NAME);
    // The extra byte is the "external" flag that comes before the names.
    h.number(z->name_bytes + 1);
    h.byte(0);  // not external
    // The added 2 takes in the terminator stored behind each name, which name_bytes has counted
    // too.
    for (const sevenzip_file *f = z->files.first; f != nullptr; f = f->next)
        h.bytes(f->name, f->name_length + 2);
    emit_times(h, z, SEVENZIP_MTIME, TIME_MTIME);
    emit_times(h, z, SEVENZIP_CTIME, TIME_CTIME);
    emit_times(h, z, SEVENZIP_ATIME, TIME_ATIME);
    h.byte(SEVENZIP_WIN_ATTRIBUTES);
    h.number(z->entries * 4 + 2);
    h.byte(1);  // all defined
    h.byte(0);  // not external
    for (const sevenzip_file *f = z->files.first; f != nullptr; f = f->next)
        h.le32(attribute_word(*f));
    h.byte(SEVENZIP_END);  // files info
    h.byte(SEVENZIP_END);  // header
    return h.status;
}

// Puts the empty files and then the directories, in tree order, behind the
// entries with data; from then on the file list holds every record.
void join_lists(sevenzip_writer *z)
{
    // Both close and free call this, and joining a second time would link the list into itself.
    if (z->lists_joined)
        return;
    z->lists_joined = true;
    if (z->empty_files.first != nullptr) {
        *z->files.last = z->empty_files.first;
        // Skipped for an empty list, whose `last` points at its own `first`: taking that over
        // would send later appends into the wrong list.
        z->files.last = z->empty_files.last;
    }
    // Appending changes only `next` and leaves the tree's links in `node` alone, so the walk can
    // go on from the same record.
    for (rb_node *n = rb_tree_iterate(&z->directories, nullptr, RB_DIR_LEFT); n != nullptr;
         n = rb_tree_iterate(&z->directories, n, RB_DIR_RIGHT))
        z->files.append(reinterpret_cast<sevenzip_file *>(n));
    // The records now belong to the file list, and the tree must no longer reach them.
    z->directories.root = nullptr;
}

// ---- options ----

struct method_name {
    const char *name;
    uint64_t method;
    const char *refused;  // the method's name when this build cannot write it
};

// Matched exactly, so only the spellings listed are known and "Deflate" is not. The zero method of
// a refused row is never used, because set_compression returns before reading it.
constexpr method_name method_names[] = {
    {"copy", SEVENZIP_METHOD_COPY, nullptr},       {"COPY", SEVENZIP_METHOD_COPY, nullptr},
    {"store", SEVENZIP_METHOD_COPY, nullptr},      {"STORE", SEVENZIP_METHOD_COPY, nullptr},
    {"deflate", SEVENZIP_METHOD_DEFLATE, nullptr}, {"DEFLATE", SEVENZIP_METHOD_DEFLATE, nullptr},
    {"ppmd", SEVENZIP_METHOD_PPMD, nullptr},       {"PPMD", SEVENZIP_METHOD_PPMD, nullptr},
    {"PPMd", SEVENZIP_METHOD_PPMD, nullptr},       {"bzip2", 0, "bzip2"},
    {"BZIP2", 0, "bzip2"},                         {"lzma1", 0, "lzma1"},
    {"LZMA1", 0, "lzma1"},                         {"lzma2", 0, "lzma2"},
    {"LZMA2", 0, "lzma2"},                         {"zstd", 0, "zstd"},
    {"ZSTD", 0, "zstd"},
};

// Only records the choice. The stream starts with the first entry that has data, so a later change
// has no effect on the archive. A refused or unknown name leaves the former choice in place.
int set_compression(archive_write *a, sevenzip_writer *z, const char *value)
{
    if (value == nullptr) {
        z->method = SEVENZIP_METHOD_COPY;
        return AR_OK;
    }
    for (const auto &row : method_names) {
        if (std::strcmp(row.name, value) != 0)
            continue;
        if (row.refused != nullptr) {
            archive_set_error(a, AR_ERRNO_MISC, "`%s' compression not supported on this platform", row.refused);
            return AR_FAILED;
        }
        z->method = row.method;
        return AR_OK;
    }
    archive_set_error(a, AR_ERRNO_MISC, "Unknown compression name: `%s'", value);
    return AR_FAILED;
}

// A whole decimal number in the range of a 32-bit long.
bool parse_long(const char *text, int32_t *out)
{
    char *end = nullptr;
    // strtoll sets errno only on failure, so an older value would look like an overflow.
    errno = 0;
    const long long n = std::strtoll(text, &end, 10);
    // `end == text` catches text without digits, and the test of *end refuses trailing characters,
    // as in "12x".
    if (errno != 0 || end == text || *end != '\0' || n < INT32_MIN || n > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(n);
    return true;
}

int set_compression_level(archive_write *a, sevenzip_writer *z, const char *value)
{
    if (value == nullptr || value[0] == '\0') {
        archive_set_error(a, AR_ERRNO_MISC, "Option 'compression-level' requires an argument");
        return AR_FAILED;
    }
    int32_t level;
    if (!parse_long(value, &level)) {
        archive_set_error(a, AR_ERRNO_MISC, "parsing compression-level option value failed `%s'", value);
        return AR_FAILED;
    }
    if (level < 0 || level > 9) {
        archive_set_error(a, AR_ERRNO_MISC, "compression-level option value `%ld' out of range", level);
        return AR_FAILED;
    }
    // Of the methods here only Deflate reads the level; PPMd and Copy run the same at any value.
    z->level = z->second_level = level;
    return AR_OK;
}

int set_threads(sevenzip_writer *z, const char *value)
{
    int32_t threads;
    if (value == nullptr || !parse_long(value, &threads) || threads < 0)
        return AR_WARN;
    // Zero asks for as many threads as there are active processors.
    z->threads = threads == 0 ? static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)) : threads;
    return AR_OK;
}

int sevenzip_options(archive_write *a, const char *key, const char *value)
{
    sevenzip_writer *z = state_of(a);
    if (std::strcmp(key, "compression") == 0)
        return set_compression(a, z, value);
    if (std::strcmp(key, "compression-level") == 0)
        return set_compression_level(a, z, value);
    if (std::strcmp(key, "threads") == 0)
        return set_threads(z, value);
    // An unknown key gives a warning code and sets no message.
    return AR_WARN;
}

// ---- entries ----

// The record of an entry: name, size, mode and times. AR_OK, AR_WARN (the
// name was not fully convertible), AR_FAILED or AR_FATAL; *out stays none
// unless the result is AR_OK or AR_WARN.
int make_record(archive_write *a, sevenzip_writer *z, archive_entry *entry, std::unique_ptr<sevenzip_file> *out)
{
    int result = AR_OK;
    const char *name = nullptr;
    size_t length = 0;
    if (archive_entry_pathname_converted(entry, &name, &length, z->utf16) != 0) {
        // Only lack of memory ends the attempt. Any other conversion failure keeps the name as far
        // as it was converted and lowers the result to a warning.
        if (errno == ENOMEM) {
            archive_set_error(a, ENOMEM, "Can't allocate memory for UTF-16LE");
            return AR_FATAL;
        }
        archive_set_error(a, AR_ERRNO_MISC,
                          "A filename cannot be converted to UTF-16LE;You should disable making Joliet extension");
        result = AR_WARN;
    }
    // The reader takes a name of no characters for a damaged name list.
    if (length == 0) {
        archive_set_error(a, AR_ERRNO_MISC, "7-Zip format requires a non-empty pathname");
        return AR_FAILED;
    }
    // Held by a unique_ptr so that every early return below frees the record and its name.
    std::unique_ptr<sevenzip_file> file(new (std::nothrow) sevenzip_file{});
    if (file == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate memory");
        return AR_FATAL;
    }
    file->name = new (std::nothrow) unsigned char[length + 2];
    if (file->name == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate memory for Name");
        return AR_FATAL;
    }
    if (length > 0)
        std::memcpy(file->name, name, length);
    file->name[length] = file->name[length + 1] = 0;
    file->name_length = length;

    file->mode = static_cast<uint16_t>(archive_entry_mode(entry));
    const uint32_t type = archive_entry_filetype(entry);
    if (type == AE_IFREG) {
        // A negative size would have finish_entry pad without end.
        file->size = static_cast<uint64_t>(std::max<int64_t>(archive_entry_size(entry), 0));
    } else {
        // The caller's entry is changed as well, so that a directory or link with a size does not
        // announce data that will not be stored.
        archive_entry_set_size(entry, 0);
    }
    file->directory = type == AE_IFDIR;
    if (type == AE_IFLNK) {
        const char *target = archive_entry_symlink_utf8(entry);
        if (target == nullptr) {
            archive_set_error(a, AR_ERRNO_MISC, "symlink path could not be converted to UTF-8");
            return AR_FAILED;
        }
        // A link's target is stored as its data, so the size is the target's length in UTF-8
        // bytes. sevenzip_write_header feeds the text itself.
        file->size = std::strlen(target);
    }
    // These three arrays must follow the order of time_kind, as one index is used for all of them.
    const bool has_time[TIME_KINDS] = {archive_entry_mtime_is_set(entry) != 0, archive_entry_atime_is_set(entry) != 0,
                                       archive_entry_ctime_is_set(entry) != 0};
    const int64_t seconds[TIME_KINDS] = {archive_entry_mtime(entry), archive_entry_atime(entry),
                                         archive_entry_ctime(entry)};
    const int32_t nanoseconds[TIME_KINDS] = {archive_entry_mtime_nsec(entry), archive_entry_atime_nsec(entry),
                                             archive_entry_ctime_nsec(entry)};
    for (int k = 0; k < TIME_KINDS; ++k) {
        if (!has_time[k])
            continue;
        file->time_flags |= time_flag[k];
        file->seconds[k] = seconds[k];
        file->nanoseconds[k] = nanoseconds[k];
    }
    *out = std::move(file);
    return result;
}

// Takes at most what is left of the declared size and returns that number, so bytes beyond it are
// dropped and a call on an empty entry returns 0.
ar_ssize_t sevenzip_write_data(archive_write *a, const void *buffer, size_t length)
{
    sevenzip_writer *z = state_of(a);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, z->remaining));
    if (z->current == nullptr || n == 0)
        return 0;
    if (feed_compressor(a, z, buffer, n, false) != AR_OK)
        return AR_FATAL;
    // Covers the uncompressed bytes, and is brought up to date only after they were fed without
    // error.
    z->current->crc = checksum_crc32(z->current->crc, buffer, n);
    z->remaining -= n;
    return static_cast<ar_ssize_t>(n);
}

// Registers the entry and makes it ready for data. The record stays with the unique_ptr until a
// list or the tree holds it, and the release then hands it over.
int sevenzip_write_header(archive_write *a, archive_entry *entry)
{
    sevenzip_writer *z = state_of(a);
    z->current = nullptr;
    z->remaining = 0;
    if (z->utf16 == nullptr) {
        z->utf16 = charset_conversion_to(a, "UTF-16LE", 1);
        if (z->utf16 == nullptr)
            return AR_FATAL;
    }
    std::unique_ptr<sevenzip_file> file;
    const int result = make_record(a, z, entry, &file);
    // The codes for failure lie below AR_WARN, so past this point there is a record, perhaps with
    // an imperfect name.
    if (result < AR_WARN)
        return result;

    // Comes before any counter is raised, so a repeated directory leaves no trace: its record is
    // freed on return.
    if (file->directory && file->size == 0) {
        // The same directory again is left out without a word.
        if (!rb_tree_insert(&z->directories, &file->node))
            return AR_OK;
    }
    for (int k = 0; k < TIME_KINDS; ++k) {
        if ((file->time_flags & time_flag[k]) != 0)
            ++z->time_counts[k];
    }
    ++z->entries;
    z->name_bytes += file->name_length + 2;

    if (file->size == 0) {
        ++z->empty_entries;
        if (file->directory)
            ++z->directory_entries;  // it lives in the tree
        else
            z->empty_files.append(file.get());
        // The tree or the empty-file list owns the record now. `current` stays null, so data sent
        // for this entry is ignored.
        file.release();
        return result;
    }
    // Only the first entry with data starts the method. Later ones go on in the same stream, and
    // with Copy their bytes simply follow each other.
    if (z->entries_with_data == 0 && start_stream(a, z, z->method, z->level) != AR_OK)
        return AR_FATAL;
    ++z->entries_with_data;
    z->files.append(file.get());
    z->current = file.release();
    z->remaining = z->current->size;
    // The target is written at once, which brings `remaining` to 0, so data sent later for the
    // link is ignored.
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char *target = archive_entry_symlink_utf8(entry);
        if (sevenzip_write_data(a, target, z->remaining) < 0)
            return AR_FATAL;
    }
    return result;
}

int sevenzip_finish_entry(archive_write *a)
{
    sevenzip_writer *z = state_of(a);
    // Empty entries never become current and need no padding.
    if (z->current == nullptr)
        return AR_OK;
    // A short entry is padded with zero bytes to its declared size.
    while (z->remaining > 0) {
        // An entry declared with 10 bytes that got 4 has 6 zeros added. They go through
        // sevenzip_write_data and so enter the CRC too. Without them the declared sizes would not
        // match the stream.
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(z->remaining, a->null_length));
        const ar_ssize_t r = sevenzip_write_data(a, a->nulls, piece);
        if (r < 0)
            return static_cast<int>(r);
    }
    z->current = nullptr;
    return AR_OK;
}

// ---- close ----

// Sends the start header (in the buffer's first 32 bytes) and the work file.
int emit_archive(archive_write *a, sevenzip_writer *z, size_t used)
{
    uint64_t left = z->work_bytes;
    // The file position is at the end after writing. With nothing stored there is no file to seek
    // in, and the test of `left` skips the call.
    if (left > 0 && _lseeki64(z->work_fd, 0, SEEK_SET) < 0) {
        archive_set_error(a, errno, "lseek failed");
        return AR_FATAL;
    }
    while (left > 0) {
        // The first read goes in behind the start header and can bring at most 61440 - 32 = 61408
        // bytes; later reads can use the whole buffer.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(output_buffer_size - used, left));
        const int64_t n = win_read(z->work_fd, z->buffer + used, want);
        if (n < 0) {
            archive_set_error(a, errno, "Can't read temporary file(%jd)", static_cast<intmax_t>(n));
            return AR_FATAL;
        }
        // The file ended before all the bytes counted in work_bytes were read.
        if (n == 0) {
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Truncated 7-Zip archive");
            return AR_FATAL;
        }
        used += static_cast<size_t>(n);
        left -= static_cast<uint64_t>(n);
        if (used == output_buffer_size) {
            const int r = __archive_write_emit(a, z->buffer, used);
            if (r != AR_OK)
                return r;
            used = 0;
        }
    }
    // Sends what is left over. For an archive without entries this is the start header alone.
    return __archive_write_emit(a, z->buffer, used);
}

// Finishes the data stream, writes the header database behind it, then builds the start header,
// which needs the sizes and CRC known only now. Without entries the sizes and CRC stay 0.
int sevenzip_close(archive_write *a)
{
    sevenzip_writer *z = state_of(a);
    uint64_t pack_size = 0;
    uint64_t header_size = 0;
    uint32_t header_crc = 0;
    if (z->entries > 0) {
        if (feed_compressor(a, z, nullptr, 0, true) != AR_OK)
            return AR_FATAL;
        compression_stream &s = z->stream;
        // Totals, method and properties must be saved before the stream is ended and restarted,
        // since that clears them.
        pack_size = s.total_out;
        const uint64_t unpacked_size = s.total_in;
        z->coder_method = s.method;
        z->coder_properties_size = s.properties_size;
        std::memcpy(z->coder_properties, s.properties, sizeof z->coder_properties);
        join_lists(z);

        end_stream(a, s);
        start_stream(a, z, SEVENZIP_METHOD_COPY, 0);
        // Switched on only now, so that the CRC covers the header database and none of the packed
        // data.
        z->crc_header = true;
        z->header_crc = 0;
        if (emit_header_db(a, z, pack_size, unpacked_size) != AR_OK ||
            feed_compressor(a, z, nullptr, 0, true) != AR_OK)
            return AR_FATAL;
        // `s` is the same object, but it has been restarted, so its total now counts the header
        // alone.
        header_size = s.total_out;
        header_crc = z->header_crc;
        z->crc_header = false;
    }

    // The buffer is free for this, as the finishing call has stored all it held.
    unsigned char *start = z->buffer;
    std::memcpy(start, sevenzip_signature, sizeof sevenzip_signature);
    start[6] = 0;  // version 0.3
    start[7] = 3;
    // Offsets count from the end of the 32-byte start header. The packed data begins there, so the
    // header database lies pack_size bytes on.
    store_le64(start + 12, pack_size);  // next-header offset
    store_le64(start + 20, header_size);
    store_le32(start + 28, header_crc);
    // Has to come last, because it covers the 20 bytes from 12 to 31 that hold the offset, size
    // and CRC just filled in.
    store_le32(start + 8, checksum_crc32(0, start + 12, 20));
    return emit_archive(a, z, sevenzip_start_header_size);
}

int sevenzip_free(archive_write *a)
{
    sevenzip_writer *z = state_of(a);
    if (z == nullptr)
        return AR_OK;
    if (z->work_fd >= 0)
        _close(z->work_fd);
    // Brings every record into one list, so the loop below frees them all whether or not close has
    // run.
    join_lists(z);
    for (sevenzip_file *f = z->files.first; f != nullptr;) {
        sevenzip_file *next = f->next;
        delete f;
        f = next;
    }
    end_stream(a, z->stream);
    delete z;
    // Makes a second call return at the null test above.
    a->format_data = nullptr;
    return AR_OK;
}

constexpr write_format_ops sevenzip_ops = {.options = sevenzip_options,
                                           .write_header = sevenzip_write_header,
                                           .write_data = sevenzip_write_data,
                                           .finish_entry = sevenzip_finish_entry,
                                           .close = sevenzip_close,
                                           .free = sevenzip_free};

}  // namespace

int archive_write_set_format_7zip(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_set_format_7zip") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    // Lets go of a format chosen earlier before its data pointer is replaced.
    __archive_write_release_format(a);
    auto *z = new (std::nothrow) sevenzip_writer{};
    if (z == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate 7-Zip data");
        return AR_FATAL;
    }
    // Must be done before the first directory arrives, as it gives the tree its comparison
    // functions.
    rb_tree_init(&z->directories, &directory_tree_ops);
    // Until the first entry with data starts the chosen method, the stream
    // is an empty Copy stream.
    start_stream(a, z, SEVENZIP_METHOD_COPY, 0);
    a->format_data = z;
    a->format_name = "7zip";
    a->format = sevenzip_ops;
    a->archive_format = AR_FORMAT_7ZIP;
    a->archive_format_name = "7zip";
    return AR_OK;
}
