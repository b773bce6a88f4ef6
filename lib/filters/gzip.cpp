// gzip (RFC 1952): the write filter producing one member, and the read
// filter inflating one or more concatenated members. Deflate itself is zlib's.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <zlib.h>

#include "core/byte_order.h"
#include "core/crc32.h"
#include "filters/filter_output.h"
#include "read/read_handle.h"
#include "tessarolin/entry.h"
#include "write/write_handle.h"

namespace {

// Handles the gzip wrapper around raw deflate data. When reading, gzip_read fills a block through
// inflate_block, which goes round a cycle: start_member takes in a header, the data is inflated,
// end_member checks the trailer, and the next header is tried. When writing, gzip_write_open puts
// the header into the output buffer, gzip_write deflates behind it, and gzip_write_close finishes
// the stream and appends the trailer. Both sides keep a running CRC and length of the uncompressed
// bytes. in_stream and stream_open record whether zlib still holds memory that must be released
// once.
constexpr unsigned char gzip_flag_name = 0x08;


// ---- Reader ----

constexpr size_t out_block_size = 65536;
// The name and comment fields carry no length of their own, so this bounds the search for their
// end.
constexpr size_t max_header_text = 1048576;
constexpr int32_t gzip_bid = 27;  // the header bits tested

// Lives as long as the stage, while stream, crc and size start afresh with each member.
struct gzip_reader {
    z_stream stream{};
    bool in_stream = false;
    bool eof = false;
    unsigned char *out_block = nullptr;
    uint32_t mtime = 0;
    char *name = nullptr;
    uint32_t crc = 0;   // of the member's data so far
    uint32_t size = 0;  // its length, modulo 2^32 as ISIZE keeps it
    // An error met after part of a block was already inflated, kept so that those bytes can be
    // delivered first.
    held_read_failure failure;
};

// Moves *length past the zero byte that ends a text starting there: false
// when none turns up before the input ends or within the first 1 MiB. The
// window doubles as it is searched, so a long text costs linear time.
bool skip_zero_terminated(read_stage *upstream, size_t *length)
{
    size_t scanned = *length;
    size_t want = scanned + 1;
    for (;;) {
        ar_ssize_t avail = 0;
        auto *p = static_cast<const unsigned char *>(__archive_read_stage_peek(upstream, want, &avail));
        if (p == nullptr) {
            // Fewer bytes than asked for: search what is left, if anything.
            if (avail <= 0 || static_cast<size_t>(avail) <= scanned)
                return false;
            // Ask again for just what is left. If that holds no zero either, the following round
            // finds nothing new and gives up.
            want = static_cast<size_t>(avail);
            continue;
        }
        auto end = static_cast<size_t>(avail);
        const void *zero = std::memchr(p + scanned, 0, end - scanned);
        // With a 10-byte header and the name "a.txt" the zero is at offset 15 and *length becomes
        // 16.
        if (zero != nullptr) {
            *length = static_cast<size_t>(static_cast<const unsigned char *>(zero) - p) + 1;
            return true;
        }
        if (end > max_header_text)
            return false;
        scanned = end;
        // end is at most 1 MiB here, so `want` is larger than it and each round brings new bytes.
        want = std::min(2 * end, max_header_text + 1);
    }
}

// The length of the gzip header at the start of upstream, or 0 when there is
// none. Only peeks. With a state, its MTIME and name are kept.
size_t parse_header(read_stage *upstream, gzip_reader *state)
{
    auto *p = static_cast<const unsigned char *>(__archive_read_stage_peek(upstream, 10, nullptr));
    // Byte 2 is the method, 8 for deflate; a flags byte of 32 or more has bits set that RFC 1952
    // reserves.
    if (p == nullptr || p[0] != 0x1F || p[1] != 0x8B || p[2] != 8 || p[3] >= 32)
        return 0;
    const unsigned flags = p[3];
    if (state != nullptr)
        state->mtime = load_le32(p + 4);
    size_t length = 10;
    if (flags & 0x04) {  // FEXTRA: the whole field must be there
        p = static_cast<const unsigned char *>(__archive_read_stage_peek(upstream, 12, nullptr));
        if (p == nullptr)
            return 0;
        // The field's own 16-bit length is at offset 10: a value of 6 makes the header 12 + 6 = 18
        // bytes long so far.
        length = 12 + size_t{load_le16(p + 10)};
        if (__archive_read_stage_peek(upstream, length, nullptr) == nullptr)
            return 0;
    }
    if (flags & 0x08) {  // FNAME
        size_t start = length;
        if (!skip_zero_terminated(upstream, &length))
            return 0;
        if (state != nullptr) {
            // Peeked again for a pointer that covers the whole name; the earlier p was obtained
            // for 10 or 12 bytes.
            p = static_cast<const unsigned char *>(__archive_read_stage_peek(upstream, length, nullptr));
            std::free(state->name);
            state->name = strdup(reinterpret_cast<const char *>(p + start));  // ends at the zero just found
        }
    } else if (state != nullptr) {
        // A member without a name drops the one kept from the member before it.
        std::free(state->name);
        state->name = nullptr;
    }
    if ((flags & 0x10) && !skip_zero_terminated(upstream, &length))  // FCOMMENT
        return 0;
    if (flags & 0x02) {  // FHCRC, not verified
        length += 2;
        if (__archive_read_stage_peek(upstream, length, nullptr) == nullptr)
            return 0;
    }
    return length;
}

int32_t gzip_bid_header(read_bidder *, read_stage *upstream)
{
    return parse_header(upstream, nullptr) > 0 ? gzip_bid : 0;
}

ar_ssize_t read_fatal(read_stage *stage, int32_t error_number, const char *message)
{
    archive_set_error(stage->archive, error_number, "%s", message);
    return AR_FATAL;
}

// Consumes the next member's header and starts inflating. Where no header
// follows (the input ends, or trailing bytes are not gzip) the stream ends
// quietly: eof is set.
ar_ssize_t start_member(read_stage *stage, gzip_reader *state)
{
    // parse_header only peeks, so trailing bytes that are no header stay unconsumed upstream.
    size_t length = parse_header(stage->upstream, state);
    if (length == 0) {
        state->eof = true;
        return AR_OK;
    }
    if (__archive_read_stage_discard(stage->upstream, static_cast<int64_t>(length)) < 0 ||
        __archive_read_stage_peek(stage->upstream, 1, nullptr) == nullptr)
        return read_fatal(stage, AR_ERRNO_MISC, "Failed to read gzip input");
    state->stream = z_stream{};
    state->crc = 0;
    state->size = 0;
    // Negative window bits select raw deflate with a 32 KiB window: header and trailer are handled
    // here, not by zlib.
    int z = inflateInit2(&state->stream, -15);
    switch (z) {
    case Z_OK:
        state->in_stream = true;
        return AR_OK;
    case Z_VERSION_ERROR:
        return read_fatal(stage, AR_ERRNO_MISC,
                          "Internal error initializing compression library: invalid library version");
    case Z_MEM_ERROR:
        return read_fatal(stage, ENOMEM, "Internal error initializing compression library: out of memory");
    case Z_STREAM_ERROR:
        return read_fatal(stage, AR_ERRNO_MISC,
                          "Internal error initializing compression library: invalid setup parameter");
    default:
        archive_set_error(stage->archive, AR_ERRNO_MISC,
                          "Internal error initializing compression library:  Zlib error %d", int32_t{z});
        return AR_FATAL;
    }
}

ar_ssize_t end_member(read_stage *stage, gzip_reader *state)
{
    // Cleared before inflateEnd so that gzip_read_close does not end the same stream again,
    // whichever way this method returns.
    state->in_stream = false;
    if (inflateEnd(&state->stream) != Z_OK)
        return read_fatal(stage, AR_ERRNO_MISC, "Failed to clean up gzip decompressor");
    // inflate_block has discarded exactly the bytes zlib used, so the trailer comes next: CRC-32,
    // then the length, both little-endian.
    auto *trailer = static_cast<const unsigned char *>(__archive_read_stage_peek(stage->upstream, 8, nullptr));
    if (trailer == nullptr)
        return read_fatal(stage, AR_ERRNO_MISC, "Truncated gzip input");
    // Damage that still inflates shows only here.
    if (load_le32(trailer) != state->crc)
        return read_fatal(stage, AR_ERRNO_MISC, "gzip data is damaged: CRC-32 mismatch");
    if (load_le32(trailer + 4) != state->size)
        return read_fatal(stage, AR_ERRNO_MISC, "gzip data is damaged: length mismatch");
    if (__archive_read_stage_discard(stage->upstream, 8) < 0)
        return AR_FATAL;
    return AR_OK;
}

// Inflates into the output block until it is full or the data ends;
// *produced counts what came out, also when it fails.
ar_ssize_t inflate_block(read_stage *stage, gzip_reader *state, size_t &produced)
{
    while (produced < out_block_size && !state->eof) {
        // True at the start and again after each member. An empty member adds nothing to the
        // block, and the loop simply moves on to the next header.
        if (!state->in_stream) {
            if (start_member(stage, state) < 0)
                return AR_FATAL;
            continue;
        }
        ar_ssize_t avail = 0;
        auto *in = static_cast<const unsigned char *>(__archive_read_stage_peek(stage->upstream, 1, &avail));
        if (in == nullptr)
            return read_fatal(stage, AR_ERRNO_MISC, "truncated gzip input");
        // avail_in has 32 bits; input beyond that is offered in a later round.
        uInt offered = static_cast<uInt>(std::min<size_t>(static_cast<size_t>(avail), 0xFFFFFFFFu));
        state->stream.next_in = const_cast<Bytef *>(in);
        state->stream.avail_in = offered;
        state->stream.next_out = state->out_block + produced;
        state->stream.avail_out = static_cast<uInt>(out_block_size - produced);
        int z = inflate(&state->stream, Z_NO_FLUSH);
        size_t before = produced;
        // Worked out from the room left: with 1000 bytes present zlib gets 64536, and if 60536
        // remain the block now holds 5000. This comes before z is tested, so bytes inflated ahead
        // of an error still count.
        produced = out_block_size - state->stream.avail_out;
        state->crc = checksum_crc32(state->crc, state->out_block + before, produced - before);
        state->size += static_cast<uint32_t>(produced - before);
        if (z != Z_OK && z != Z_STREAM_END)
            return read_fatal(stage, AR_ERRNO_MISC, "gzip decompression failed");
        // Consumes what zlib took and leaves the rest. It must precede end_member, which expects
        // the trailer at the front of upstream.
        if (__archive_read_stage_discard(stage->upstream, offered - state->stream.avail_in) < 0)
            return AR_FATAL;
        if (z == Z_STREAM_END && end_member(stage, state) < 0)
            return AR_FATAL;
    }
    return AR_OK;
}

ar_ssize_t gzip_read(read_stage *stage, const void **block)
{
    auto *state = static_cast<gzip_reader *>(stage->data);
    // The bytes before the failure went out with the previous call; now the error itself is due.
    if (state->failure.held)
        return state->failure.release(stage->archive);
    size_t produced = 0;
    if (inflate_block(stage, state, produced) < 0) {
        if (produced == 0)
            return AR_FATAL;
        // Some bytes came out before the error: return them now and leave the error to the next
        // call, or to gzip_read_close if there is none.
        state->failure.hold(stage->archive);
    }
    *block = produced > 0 ? state->out_block : nullptr;
    return static_cast<ar_ssize_t>(produced);
}

int gzip_read_close(read_stage *stage)
{
    auto *state = static_cast<gzip_reader *>(stage->data);
    int result = AR_OK;
    // A failure held back behind the last block that was read still stands.
    if (state->failure.unreported() && stage->archive->state != AR_STATE_FATAL) {
        state->failure.release(stage->archive);
        result = AR_WARN;
    }
    // Still set when reading stopped inside a member, whether the caller quit early or the data
    // failed.
    if (state->in_stream && inflateEnd(&state->stream) != Z_OK) {
        archive_set_error(stage->archive, AR_ERRNO_MISC, "Failed to clean up gzip compressor");
        result = AR_FATAL;
    }
    std::free(state->out_block);
    std::free(state->name);
    delete state;
    stage->data = nullptr;
    return result;
}

// The stored time and name describe the data (for the raw format).
int gzip_read_header(read_stage *stage, archive_entry *entry)
{
    auto *state = static_cast<gzip_reader *>(stage->data);
    // Both values come from the header parsed last, so they are unset until gzip_read has taken
    // one in. An MTIME of 0 means that no time is stored, and the entry's time is then left alone.
    if (state->mtime != 0)
        archive_entry_set_mtime(entry, state->mtime, 0);
    if (state->name != nullptr)
        archive_entry_copy_pathname(entry, state->name);
    return AR_OK;
}

const read_stage_ops gzip_stage_ops = {gzip_read, gzip_read_close, gzip_read_header};

int gzip_read_init(read_stage *stage)
{
    auto *state = new (std::nothrow) gzip_reader;
    if (state != nullptr)
        state->out_block = static_cast<unsigned char *>(std::malloc(out_block_size));
    if (state == nullptr || state->out_block == nullptr) {
        // out_block is null whenever this branch is reached, so deleting the state releases
        // everything.
        delete state;
        archive_set_error(stage->archive, ENOMEM, "Can't allocate data for gzip decompression");
        return AR_FATAL;
    }
    // No input is touched yet; the first gzip_read parses the header through start_member.
    stage->data = state;
    stage->vtable = &gzip_stage_ops;
    stage->name = "gzip";
    stage->code = AR_FILTER_GZIP;
    return AR_OK;
}

const read_bidder_ops gzip_bidder_ops = {gzip_bid_header, gzip_read_init, nullptr};

// ---- Writer ----

struct gzip_writer {
    int compression_level = Z_DEFAULT_COMPRESSION;
    // Both 0 and 1 put the current time in the header, while -1 stores 0.
    int timestamp = 0;  // 0 default, 1 set, -1 cleared
    char *original_filename = nullptr;
    z_stream stream{};
    bool stream_open = false;
    uint64_t total_in = 0;
    unsigned char *compressed = nullptr;
    size_t compressed_buffer_size = 0;
    uint32_t crc = 0;
};

gzip_writer *writer_of(write_stage *stage) { return static_cast<gzip_writer *>(stage->data); }

int gzip_write_options(write_stage *stage, const char *key, const char *value)
{
    gzip_writer *state = writer_of(stage);
    if (std::strcmp(key, "compression-level") == 0) {
        // Exactly one digit is accepted: "10" fails on its second character and an empty value on
        // its first.
        if (value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0') {
            archive_set_error(stage->archive, AR_ERRNO_MISC, "compression-level invalid");
            return AR_FAILED;
        }
        state->compression_level = value[0] - '0';
        return AR_OK;
    }
    if (std::strcmp(key, "timestamp") == 0) {
        // Whether a value is present decides; its text is not read.
        state->timestamp = value == nullptr ? -1 : 1;
        return AR_OK;
    }
    if (std::strcmp(key, "original-filename") == 0) {
        // Freed first, so giving the option again replaces the name and a null value removes it.
        std::free(state->original_filename);
        state->original_filename = nullptr;
        if (value != nullptr) {
            state->original_filename = strdup(value);
            if (state->original_filename == nullptr)
                return AR_FAILED;
        }
        return AR_OK;
    }
    // An unknown key is answered with a warning, not a failure, as in bzip2_options.
    return AR_WARN;
}

// Passes the filled part of the buffer on and restarts it.
int flush_compressed(write_stage *stage, gzip_writer *state)
{
    // The header counts as used too, because gzip_write_open lowers avail_out by its size. With a
    // 65536-byte buffer and 65000 bytes free, 536 are passed on.
    size_t used = state->compressed_buffer_size - state->stream.avail_out;
    int r = __archive_write_to_stage(stage->next_filter, state->compressed, used);
    state->stream.next_out = state->compressed;
    state->stream.avail_out = static_cast<uInt>(state->compressed_buffer_size);
    return r == AR_OK ? AR_OK : AR_FATAL;
}

int deflate_init_failed(archive_write *a, int z)
{
    // This general message is what remains for a status that none of the branches below names.
    archive_set_error(a, AR_ERRNO_MISC, "Internal error initializing compression library");
    if (z == Z_VERSION_ERROR)
        archive_set_error(a, AR_ERRNO_MISC, "Internal error initializing compression library: invalid library version");
    else if (z == Z_MEM_ERROR)
        archive_set_error(a, ENOMEM, "Internal error initializing compression library");
    else if (z == Z_STREAM_ERROR)
        archive_set_error(a, AR_ERRNO_MISC, "Internal error initializing compression library: invalid setup parameter");
    return AR_FATAL;
}

int gzip_write_open(write_stage *stage)
{
    gzip_writer *state = writer_of(stage);
    archive_write *a = stage->archive;
    if (state->compressed == nullptr) {
        size_t size = filter_output_size(a);
        state->compressed = static_cast<unsigned char *>(std::malloc(size));
        if (state->compressed == nullptr) {
            archive_set_error(a, ENOMEM, "Can't allocate data for compression buffer");
            return AR_FATAL;
        }
        state->compressed_buffer_size = size;
    }
    state->crc = 0;
    state->total_in = 0;

    unsigned char *p = state->compressed;
    uint32_t mtime = state->timestamp == -1 ? 0 : static_cast<uint32_t>(std::time(nullptr));
    p[0] = 0x1F;
    p[1] = 0x8B;
    p[2] = 8;  // deflate
    p[3] = 0;
    store_le32(p + 4, mtime);
    // The extra-flags byte hints at the effort spent: 2 for level 9, 4 for level 1, and 0 for the
    // others, including the default of -1.
    p[8] = state->compression_level == 9 ? 2 : state->compression_level == 1 ? 4 : 0;
    p[9] = 3;  // OS: Unix, as other writers use
    size_t used = 10;
    int result = AR_OK;
    if (state->original_filename != nullptr) {
        size_t length = std::strlen(state->original_filename);
        // The 11 covers the fixed header and the name's zero byte, and the strict comparison
        // leaves deflate at least one byte. With a 65536-byte buffer the smaller bound is 32768,
        // so names of up to 32767 bytes fit.
        if (length < std::min<size_t>(state->compressed_buffer_size - 11, 32768)) {
            p[3] |= gzip_flag_name;
            std::memcpy(p + used, state->original_filename, length + 1);
            used += length + 1;
        } else {
            archive_set_error(a, AR_ERRNO_MISC, "Gzip 'Original Filename' ignored because it is too long");
            // The stream still opens, without the name; the warning is returned once deflate is
            // set up.
            result = AR_WARN;
        }
    }

    state->stream = z_stream{};
    // Compressed data starts right behind the header, so the header leaves with the first flush.
    state->stream.next_out = state->compressed + used;
    state->stream.avail_out = static_cast<uInt>(state->compressed_buffer_size - used);
    // Raw deflate, the counterpart of inflateInit2 in start_member; zlib adds no header or trailer
    // of its own.
    int z = deflateInit2(&state->stream, state->compression_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (z != Z_OK)
        return deflate_init_failed(a, z);
    state->stream_open = true;
    return result;
}

int deflate_failed(archive_write *a, int z)
{
    archive_set_error(a, AR_ERRNO_MISC, "GZip compression failed: deflate() call returned status %d", int32_t{z});
    return AR_FATAL;
}

int gzip_write(write_stage *stage, const void *buffer, size_t length)
{
    gzip_writer *state = writer_of(stage);
    state->crc = checksum_crc32(state->crc, buffer, length);
    state->total_in += length;
    auto *p = static_cast<const Bytef *>(buffer);
    while (length > 0) {
        // zlib counts in 32 bits: feed at most 4 GiB - 1 at a time.
        size_t piece = std::min<size_t>(length, UINT_MAX);
        state->stream.next_in = const_cast<Bytef *>(p);
        state->stream.avail_in = static_cast<uInt>(piece);
        while (state->stream.avail_in > 0) {
            // Without output space deflate would return Z_BUF_ERROR, which counts as a failure
            // below, so room is made first. What stays in the buffer goes out with a later call or
            // at close.
            if (state->stream.avail_out == 0 && flush_compressed(stage, state) != AR_OK)
                return AR_FATAL;
            int z = deflate(&state->stream, Z_NO_FLUSH);
            if (z != Z_OK && z != Z_STREAM_END)
                return deflate_failed(stage->archive, z);
        }
        p += piece;
        length -= piece;
    }
    return AR_OK;
}

int gzip_write_close(write_stage *stage)
{
    gzip_writer *state = writer_of(stage);
    // There is no stream to finish when opening failed or did not happen.
    if (!state->stream_open)
        return AR_OK;
    int result = AR_OK;
    for (;;) {
        if (state->stream.avail_out == 0 && flush_compressed(stage, state) != AR_OK) {
            result = AR_FATAL;
            break;
        }
        // Z_OK means the buffer filled before the end was reached; the loop flushes it and calls
        // again until Z_STREAM_END.
        int z = deflate(&state->stream, Z_FINISH);
        if (z == Z_OK)
            continue;
        if (z != Z_STREAM_END) {
            result = deflate_failed(stage->archive, z);
            break;
        }
        unsigned char trailer[8];
        store_le32(trailer, state->crc);
        // Keeps the low 32 bits: 5 GiB of input, 5368709120 bytes, is stored as 1073741824. The
        // reader's 32-bit count wraps in the same way.
        store_le32(trailer + 4, static_cast<uint32_t>(state->total_in));
        // The trailer bypasses the buffer, so the buffered data has to be flushed ahead of it.
        if (flush_compressed(stage, state) != AR_OK ||
            __archive_write_to_stage(stage->next_filter, trailer, sizeof trailer) != AR_OK)
            result = AR_FATAL;
        break;
    }
    // Cleared before deflateEnd so that gzip_write_free does not end the stream a second time.
    state->stream_open = false;
    // After an earlier failure deflateEnd can report unfinished data; testing result keeps the
    // first error in place.
    if (deflateEnd(&state->stream) != Z_OK && result == AR_OK) {
        archive_set_error(stage->archive, AR_ERRNO_MISC, "Failed to clean up compressor");
        result = AR_FATAL;
    }
    return result;
}

int gzip_write_free(write_stage *stage)
{
    gzip_writer *state = writer_of(stage);
    // Reached with an open stream when gzip_write_close did not run, so zlib's memory is released
    // here.
    if (state->stream_open)
        deflateEnd(&state->stream);
    std::free(state->compressed);
    std::free(state->original_filename);
    delete state;
    stage->data = nullptr;
    return AR_OK;
}

}  // namespace

int archive_read_support_filter_gzip(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_filter_gzip") == AR_FATAL)
        return AR_FATAL;
    return __archive_read_register_bidder(as_read(handle), nullptr, &gzip_bidder_ops);
}

int archive_write_add_filter_gzip(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_add_filter_gzip") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    auto *state = new (std::nothrow) gzip_writer;
    write_stage *stage = state != nullptr ? __archive_write_new_stage(a) : nullptr;
    if (stage == nullptr) {
        delete state;
        archive_set_error(a, ENOMEM, "Out of memory");
        return AR_FATAL;
    }
    // From here gzip_write_free releases the state; before this, the failure branch deletes it.
    stage->data = state;
    stage->name = "gzip";
    stage->code = AR_FILTER_GZIP;
    stage->options = gzip_write_options;
    stage->open = gzip_write_open;
    stage->write = gzip_write;
    stage->close = gzip_write_close;
    stage->free = gzip_write_free;
    return AR_OK;
}
