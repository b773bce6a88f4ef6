// The 7z folder decoding pipeline: a folder's pack streams are read from
// the source, decoded by its method (Copy, Deflate, PPMd) and passed through
// its filter (Delta, a branch converter, or the four-stream x86 decoder fed
// by three sub streams held in memory). Copy without a filter hands out the
// source's own bytes.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/byte_order.h"
#include "core/handle.h"
#include "formats/sevenzip_read.h"
#include "read/read_handle.h"
#include "tessarolin/entry.h"

namespace {

// Size of the decoded buffer that fill allocates on first use, and the amount load_sub_stream asks
// for in each read.
constexpr size_t buffer_minimum = 65536;
// Size of the window holding decoded main stream bytes until the BCJ2 decoder takes them. The sub
// streams are loaded whole, so the main stream is the one that passes through in pieces.
constexpr size_t bcj2_main_size = 32768;

// Records the message and hands back AR_FATAL, so a caller can report and return in one
// expression. The text goes through "%s" so that a percent sign in it is not read as a format.
int fail(archive_read *a, int error, const char *message)
{
    archive_set_error(a, error, "%s", message);
    return AR_FATAL;
}

int damaged(archive_read *a) { return fail(a, AR_ERRNO_MISC, "Damaged 7-Zip archive"); }
int truncated_body(archive_read *a) { return fail(a, AR_ERRNO_FILE_FORMAT, "Truncated 7-Zip file body"); }
int no_memory(archive_read *a) { return fail(a, ENOMEM, "No memory for 7-Zip decompression"); }

// Names compressors, with Copy among them, and gives nullptr for filters and unknown methods.
// sevenzip_prepare_folder depends on that split: two coders that both have a name are a chain of
// compressors, not a compressor and its filter.
const char *codec_name(uint64_t method)
{
    switch (method) {
    case SEVENZIP_METHOD_COPY: return "Copy";
    case SEVENZIP_METHOD_PPMD: return "PPMd";
    case SEVENZIP_METHOD_DEFLATE: return "Deflate";
    case SEVENZIP_METHOD_LZMA: return "LZMA";
    case SEVENZIP_METHOD_LZMA2: return "LZMA2";
    case SEVENZIP_METHOD_BZIP2: return "BZip2";
    case SEVENZIP_METHOD_ZSTD: return "Zstd";
    default: return nullptr;
    }
}

bool is_encryption(uint64_t method)
{
    return method == SEVENZIP_METHOD_AES || method == SEVENZIP_METHOD_CRYPTO_RAR29 ||
           method == SEVENZIP_METHOD_CRYPTO_ZIP;
}

bool is_filter(uint64_t method)
{
    return method == SEVENZIP_METHOD_DELTA || method == SEVENZIP_METHOD_BCJ2 || sevenzip_branch_tail_unit(method) != 0;
}

// True when bytes can be handed out straight from the source. A Copy main stream feeding BCJ2 does
// not qualify, because select_decoder has set the filter by then.
bool copy_path(const sevenzip_decoder &d) { return d.method == SEVENZIP_METHOD_COPY && d.filter < 0; }

// Flags the archive as encrypted and, for file content, the current entry too. A header being
// decoded belongs to no single entry, so the entry is left alone in that case.
void mark_encrypted(archive_read *a, sevenzip_reader_state *sz, bool is_header)
{
    sz->encryption_status = 1;
    if (!is_header && a->entry != nullptr) {
        archive_entry_set_is_data_encrypted(a->entry, 1);
        archive_entry_set_is_metadata_encrypted(a->entry, 1);
    }
}

// A new model of the coder's order and memory size. The memory is capped
// at what the model could fill while decoding the stream's bytes (each
// byte adds at most one context and one state per order), so a header
// cannot make a tiny stream allocate gigabytes; the decoded bytes are the
// same, as the model never runs out of that much memory.
int select_ppmd(archive_read *a, sevenzip_decoder &d, const sevenzip_coder &coder)
{
    d.ppmd.reset();
    d.ppmd_range.reset();
    unsigned order = 0;
    uint32_t memory = 0;
    // The properties are one byte of order followed by the memory size as a little-endian 32-bit
    // number. With fewer than five bytes both stay 0 and the range check below refuses them.
    if (coder.properties.size() >= 5) {
        order = coder.properties[0];
        memory = load_le32(coder.properties.data() + 1);
    }
    if (order < 2 || order > 64 || memory < 2048 || memory > 0xFFFFFFDB) {
        archive_set_error(a, AR_ERRNO_MISC, "Malformed PPMd parameter");
        return AR_FAILED;
    }
    constexpr uint64_t base = uint64_t{16} << 20, per_byte = uint64_t{128} << 10;
    // For 1 GiB requested and 100 bytes to decode, (1024 - 16) MiB / 128 KiB = 8064 exceeds 100,
    // so memory drops to 16 MiB + 100 * 128 KiB = 28.5 MiB. A request of 16 MiB or less makes the
    // quotient 0 and is kept. The cast cannot overflow, as the new value is below the requested
    // one.
    if (d.method_remaining < (uint64_t{memory} - std::min<uint64_t>(memory, base)) / per_byte)
        memory = static_cast<uint32_t>(base + d.method_remaining * per_byte);
    d.ppmd.reset(new (std::nothrow) ppmd_h_model);
    d.ppmd_range.reset(new (std::nothrow) ppmd_range_decoder(ppmd_range_kind::seven_zip, d.ppmd_source));
    if (d.ppmd == nullptr || d.ppmd_range == nullptr || !d.ppmd->allocate(memory)) {
        d.ppmd.reset();
        return fail(a, ENOMEM, "Coludn't allocate memory for PPMd");
    }
    d.ppmd->initialise(order);
    // State 0 makes the next ppmd_decode start the range decoder, 1 means it is running, and -1
    // that it failed and must not be used again.
    d.ppmd_range_state = 0;
    d.ppmd_source.over_read = false;
    return AR_OK;
}

// Decodes `room` bytes of a PPMd stream from `in`; the range decoder may
// read ahead beyond it within the pack stream. AR_OK with *used, or
// AR_FATAL.
int ppmd_decode(archive_read *a, sevenzip_decoder &d, const uint8_t *in, size_t in_size, uint8_t *out, size_t room,
                size_t *used)
{
    // A negative range state is left by an earlier failure. The model and the range decoder no
    // longer agree with the input after that, so later calls are refused.
    if (d.ppmd == nullptr || d.ppmd_range_state < 0 || room == 0)
        return fail(a, AR_ERRNO_MISC, "Decompression internal error");
    // The range decoder was built on this source object, so pointing the object at the freshly
    // peeked bytes is what gives the decoder its input. This has to be redone on each call,
    // because the earlier view was discarded by method_decode.
    sevenzip_ppmd_source &source = d.ppmd_source;
    source.archive = a;
    source.input = in;
    source.available = in_size;
    source.taken = 0;
    source.pack_remaining = d.pack_remaining;
    if (d.ppmd_range_state == 0) {
        const bool started = d.ppmd_range->start();
        // Tested before the result of start: read_byte has already set the truncation error, and
        // reporting a failed start would overwrite it.
        if (source.over_read) {
            d.ppmd_range_state = -1;
            return AR_FATAL;
        }
        if (!started) {
            d.ppmd_range_state = -1;
            return fail(a, AR_ERRNO_MISC, "Failed to initialize PPMd range decoder");
        }
        d.ppmd_range_state = 1;
    }
    for (size_t i = 0; i < room; ++i) {
        const int symbol = d.ppmd->decode_symbol(*d.ppmd_range);
        // After an over-read the symbol was decoded from a made-up zero byte, so it must be
        // dropped before it reaches the output.
        if (source.over_read) {
            d.ppmd_range_state = -1;
            return AR_FATAL;
        }
        if (symbol < 0) {
            d.ppmd_range_state = -1;
            return fail(a, AR_ERRNO_FILE_FORMAT, "Failed to decode PPMd");
        }
        out[i] = static_cast<uint8_t>(symbol);
    }
    *used = source.taken;
    return AR_OK;
}

// Sets the decoder up for one coder and an optional filter, without touching the source. The
// caller sets method_remaining first, because select_ppmd reads it. Unsupported or malformed
// coders give AR_FAILED, which the callers in this pipeline turn into AR_FATAL.
int select_decoder(archive_read *a, sevenzip_reader_state *sz, const sevenzip_coder &coder,
                   const sevenzip_coder *filter, bool is_header)
{
    sevenzip_decoder &d = sz->decoder;
    d.method = coder.method;
    d.filter = -1;
    d.tail_unit = 0;
    const uint64_t m = coder.method;
    // For a method outside this list the filter is not examined, so the error reported is the one
    // about the method itself.
    const bool takes_filter = m == SEVENZIP_METHOD_COPY || m == SEVENZIP_METHOD_PPMD || m == SEVENZIP_METHOD_DEFLATE ||
                              m == SEVENZIP_METHOD_BZIP2 || m == SEVENZIP_METHOD_ZSTD;
    if (filter != nullptr && takes_filter) {
        const uint64_t f = filter->method;
        if (f == SEVENZIP_METHOD_DELTA) {
            if (filter->properties.size() != 1) {
                archive_set_error(a, AR_ERRNO_MISC, "Invalid Delta parameter");
                return AR_FAILED;
            }
            d.delta = sevenzip_delta_state{};
            // The property byte stores the distance less one: 0 means a distance of 1, and 255
            // means 256.
            d.delta.distance = filter->properties[0] + 1u;
        } else if (f == SEVENZIP_METHOD_BCJ2 || sevenzip_branch_tail_unit(f) != 0) {
            d.branch = sevenzip_branch_state{};
            d.branch.filter = f;
            d.tail_unit = sevenzip_branch_tail_unit(f);
        } else {
            archive_set_error(a, AR_ERRNO_MISC, "Unsupported filter %jx for %jx", static_cast<uintmax_t>(f),
                              static_cast<uintmax_t>(m));
            return AR_FAILED;
        }
        d.filter = static_cast<int64_t>(f);
    }
    // A filter in the place of the main coder has no decoder of its own here, so it is refused
    // before the switch.
    if (is_filter(m)) {
        archive_set_error(a, AR_ERRNO_MISC, "Unexpected codec ID: %jX", static_cast<uintmax_t>(m));
        return AR_FAILED;
    }
    switch (m) {
    case SEVENZIP_METHOD_COPY: return AR_OK;
    case SEVENZIP_METHOD_DEFLATE: {
        int r;
        // One zlib stream serves successive folders and sub streams. It is initialised once and
        // afterwards only reset, which keeps its allocations; zlib_valid tells the destructor
        // whether there is anything to free.
        if (d.zlib_valid) {
            r = inflateReset(&d.zlib);
        } else {
            d.zlib = z_stream{};
            // Negative window bits select raw Deflate with a 32 KiB window, without the zlib
            // header and checksum.
            r = inflateInit2(&d.zlib, -15);
            d.zlib_valid = r == Z_OK;
        }
        if (r != Z_OK) {
            archive_set_error(a, AR_ERRNO_MISC, "Couldn't initialize zlib stream");
            return AR_FAILED;
        }
        d.zlib.avail_in = 0;
        d.zlib.avail_out = 0;
        return AR_OK;
    }
    case SEVENZIP_METHOD_PPMD: return select_ppmd(a, d, coder);
    case SEVENZIP_METHOD_LZMA:
    case SEVENZIP_METHOD_LZMA2: archive_set_error(a, AR_ERRNO_MISC, "LZMA codec is unsupported"); return AR_FAILED;
    case SEVENZIP_METHOD_BZIP2: archive_set_error(a, AR_ERRNO_MISC, "BZ2 codec is unsupported"); return AR_FAILED;
    case SEVENZIP_METHOD_ZSTD: archive_set_error(a, AR_ERRNO_MISC, "ZSTD codec is unsupported"); return AR_FAILED;
    default: break;
    }
    if (is_encryption(m)) {
        mark_encrypted(a, sz, is_header);
        archive_set_error(a, AR_ERRNO_MISC, "Crypto codec not supported yet (ID: 0x%jX)", static_cast<uintmax_t>(m));
        return AR_FAILED;
    }
    archive_set_error(a, AR_ERRNO_MISC, "Unknown codec ID: %jX", static_cast<uintmax_t>(m));
    return AR_FAILED;
}

// Positions the source at the folder's next pack stream and sets pack_remaining to its size.
// prepare_bcj2 relies on the index advancing with each call to walk through the four streams.
int goto_pack_stream(archive_read *a, sevenzip_reader_state *sz)
{
    sevenzip_decoder &d = sz->decoder;
    if (d.pack_streams_remaining == 0)
        return damaged(a);
    // Bytes handed out by the copy path are still unconsumed in the source, so they are settled
    // before the move.
    if (sevenzip_consume_pending(a, d) != AR_OK)
        return AR_FATAL;
    const size_t index = static_cast<size_t>(d.pack_stream_index);
    // The index is in range because parse_unpack_info checked that each folder's pack streams
    // exist in the size table.
    d.pack_remaining = d.info->pack_sizes[index];
    if (sevenzip_move_to(a, sz, d.info->pack_positions[index]) != AR_OK)
        return AR_FATAL;
    ++d.pack_stream_index;
    --d.pack_streams_remaining;
    return AR_OK;
}

// Decodes at least one byte of the method's own stream into `out`: the
// count, or a negative status.
int64_t method_decode(archive_read *a, sevenzip_reader_state *sz, uint8_t *out, size_t room)
{
    sevenzip_decoder &d = sz->decoder;
    // Decoding stops at the declared size, even if the compressed data could yield more.
    room = static_cast<size_t>(std::min<uint64_t>(room, d.method_remaining));
    for (;;) {
        const uint8_t *in = nullptr;
        size_t in_size = 0;
        // With the pack stream used up, the decoder still runs on empty input, since it may hold
        // output it has not delivered yet.
        if (d.pack_remaining > 0) {
            ar_ssize_t avail = 0;
            in = static_cast<const uint8_t *>(__archive_read_peek(a, 1, &avail));
            if (in == nullptr)
                return truncated_body(a);
            // The source may offer bytes beyond this pack stream. With 8192 available and 5000
            // remaining, the decoder sees 5000.
            in_size = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(avail), d.pack_remaining));
        }
        size_t used = 0, produced = 0;
        bool ended = false;
        switch (d.method) {
        case SEVENZIP_METHOD_COPY:
            used = produced = std::min(room, in_size);
            if (produced > 0)
                std::memcpy(out, in, produced);
            ended = in_size == 0;
            break;
        case SEVENZIP_METHOD_DEFLATE: {
            z_stream &z = d.zlib;
            z.next_in = const_cast<uint8_t *>(in);
            // zlib counts in uInt, so larger sizes are capped. The loop, or the caller's next
            // call, takes up the rest.
            z.avail_in = static_cast<uInt>(std::min<size_t>(in_size, 0xFFFFFFFF));
            z.next_out = out;
            z.avail_out = static_cast<uInt>(std::min<size_t>(room, 0xFFFFFFFF));
            const int r = inflate(&z, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_STREAM_END) {
                archive_set_error(a, AR_ERRNO_MISC, "File decompression failed (%d)", r);
                return AR_FATAL;
            }
            used = static_cast<size_t>(z.next_in - in);
            produced = static_cast<size_t>(z.next_out - out);
            ended = r == Z_STREAM_END;
            break;
        }
        case SEVENZIP_METHOD_PPMD:
            if (ppmd_decode(a, d, in, in_size, out, room, &used) != AR_OK)
                return AR_FATAL;
            // ppmd_decode either fills the whole room or fails, so there is no partial count to
            // pass on.
            produced = room;
            break;
        default: return fail(a, AR_ERRNO_MISC, "Decompression internal error");
        }
        // The input is given back only now, after decoding, because the decoders were reading
        // straight from the peeked bytes.
        if (used > 0 && __archive_read_discard(a, static_cast<int64_t>(used)) < 0)
            return AR_FATAL;
        d.pack_remaining -= used;
        d.method_remaining -= produced;
        if (produced > 0)
            return static_cast<int64_t>(produced);
        // Reached with no output. If input was taken, the decoder needs more and the loop goes on;
        // if the stream ended or nothing was taken, another round could make no progress, and
        // output is still owed.
        if (ended || used == 0)
            return damaged(a);
    }
}

// Produces folder output into `out` (before the branch converter or
// Delta): its count, 0 when the folder's output is complete, or a negative
// status.
int64_t produce(archive_read *a, sevenzip_reader_state *sz, uint8_t *out, size_t room)
{
    sevenzip_decoder &d = sz->decoder;
    room = static_cast<size_t>(std::min<uint64_t>(room, d.output_remaining));
    if (room == 0)
        return 0;
    if (!d.bcj2) {
        const int64_t n = method_decode(a, sz, out, room);
        if (n > 0)
            d.output_remaining -= static_cast<uint64_t>(n);
        return n;
    }
    for (;;) {
        size_t used = 0, produced = 0;
        // Converting comes before refilling, so bytes left in the window by the previous call are
        // used first. On the first call the window is empty, and the refill below supplies it.
        const bool ok = d.bcj2_decoder.decode(d.bcj2_main.data() + d.bcj2_main_used, d.bcj2_main_end - d.bcj2_main_used,
                                              &used, out, room, &produced);
        d.bcj2_main_used += used;
        if (!ok) {
            archive_set_error(a, AR_ERRNO_MISC, "BCJ2 conversion failed");
            return AR_FATAL;
        }
        if (produced > 0) {
            d.output_remaining -= produced;
            return static_cast<int64_t>(produced);
        }
        // Output is still owed, but the main stream has nothing left to give.
        if (d.method_remaining == 0)
            return damaged(a);
        const int64_t n = method_decode(a, sz, d.bcj2_main.data(), d.bcj2_main.size());
        if (n < 0)
            return n;
        // The new bytes replace the old window instead of joining it, which relies on the decoder
        // having taken all its input whenever it produces nothing.
        d.bcj2_main_used = 0;
        d.bcj2_main_end = static_cast<size_t>(n);
    }
}

// Refills the decoded buffer once everything ready went out: AR_OK with
// bytes ready, 0 at the end of the folder's output, or a negative status.
int fill(archive_read *a, sevenzip_reader_state *sz)
{
    sevenzip_decoder &d = sz->decoder;
    if (d.buffer.empty()) {
        try {
            d.buffer.resize(buffer_minimum);
        } catch (const std::bad_alloc &) {
            return no_memory(a);
        }
    }
    // A branch converter can leave a few bytes that need their successors. With raw_end 65536 and
    // ready_end 65532, four bytes move to the front and new output is written from offset 4.
    const size_t tail = d.raw_end - d.ready_end;
    std::memmove(d.buffer.data(), d.buffer.data() + d.ready_end, tail);
    d.ready = d.ready_end = 0;
    d.raw_end = tail;
    for (;;) {
        const int64_t n = produce(a, sz, d.buffer.data() + d.raw_end, d.buffer.size() - d.raw_end);
        if (n < 0)
            return static_cast<int>(n);
        uint8_t *fresh = d.buffer.data() + d.raw_end;
        // Delta is applied to the new bytes alone, once each; its history across calls is kept in
        // d.delta.
        if (d.filter == static_cast<int64_t>(SEVENZIP_METHOD_DELTA))
            sevenzip_delta_decode(d.delta, fresh, static_cast<size_t>(n));
        d.raw_end += static_cast<size_t>(n);
        // Conversion resumes at the first unconverted byte, so a tail kept from the last round is
        // seen together with the bytes that follow it.
        if (d.tail_unit != 0)
            d.ready_end += sevenzip_branch_convert(d.branch, d.buffer.data() + d.ready_end, d.raw_end - d.ready_end);
        else
            d.ready_end = d.raw_end;
        if (d.output_remaining == 0)
            d.ready_end = d.raw_end;  // the last bytes go out as they are
        // If too few bytes arrived for the converter to finish any, the loop fetches more instead
        // of returning an empty result that would look like the end.
        if (d.ready_end > 0)
            return AR_OK;
        if (d.output_remaining == 0)
            return 0;
    }
}

// Returns a pointer into the source's own buffer. The bytes are only noted in unconsumed, not
// discarded, so the pointer stays usable until the next call settles them.
int64_t read_copy(archive_read *a, sevenzip_decoder &d, size_t size, const uint8_t **out)
{
    if (d.output_remaining == 0)
        return 0;
    if (d.pack_remaining == 0)
        return truncated_body(a);
    ar_ssize_t avail = 0;
    const auto *p = static_cast<const uint8_t *>(__archive_read_peek(a, 1, &avail));
    if (p == nullptr)
        return fail(a, AR_ERRNO_FILE_FORMAT, "Truncated 7-Zip file data");
    // The smallest limit wins: with 8192 bytes available, 5000 left in the pack stream, 3000 of
    // output owed and 65536 asked for, 3000 are handed out.
    const uint64_t n = std::min({static_cast<uint64_t>(avail), d.pack_remaining, d.output_remaining, uint64_t{size}});
    d.pack_remaining -= n;
    d.output_remaining -= n;
    d.unconsumed = static_cast<size_t>(n);
    *out = p;
    return static_cast<int64_t>(n);
}

// Reads the whole of one BCJ2 sub stream: `decoder` decodes `size` bytes
// from the next pack stream, or it is taken raw (no decoder, its pack size).
int load_sub_stream(archive_read *a, sevenzip_reader_state *sz, const sevenzip_coder *decoder, uint64_t size,
                    std::vector<uint8_t> *out)
{
    // Runs while d.bcj2 is still false, so that sevenzip_folder_read treats the sub stream as a
    // plain one-coder folder. It borrows the shared decoder state, which prepare_bcj2 sets again
    // afterwards.
    sevenzip_decoder &d = sz->decoder;
    int r = goto_pack_stream(a, sz);
    if (r != AR_OK)
        return r;
    // A raw stream's size is its pack size, which is known only after goto_pack_stream has set
    // pack_remaining.
    d.output_remaining = d.method_remaining = decoder != nullptr ? size : d.pack_remaining;
    // A default-constructed coder stands for Copy, so raw streams take the copy path.
    static const sevenzip_coder copy_coder{};
    r = select_decoder(a, sz, decoder != nullptr ? *decoder : copy_coder, nullptr, d.is_header);
    if (r != AR_OK)
        return AR_FATAL;
    // Clears the marks of the previous sub stream, whose decoded bytes may still lie in the
    // buffer.
    d.ready = d.ready_end = d.raw_end = 0;
    for (;;) {
        const uint8_t *p = nullptr;
        const int64_t n = sevenzip_folder_read(a, sz, buffer_minimum, &p);
        if (n < 0)
            return static_cast<int>(n);
        if (n == 0)
            return AR_OK;
        try {
            // The bytes are copied before the pending ones are consumed, because p may point into
            // the source's buffer.
            out->insert(out->end(), p, p + n);
        } catch (const std::bad_alloc &) {
            return no_memory(a);
        }
        if (sevenzip_consume_pending(a, d) != AR_OK)
            return AR_FATAL;
    }
}

int unsupported_bcj2(archive_read *a) { return fail(a, AR_ERRNO_MISC, "Unsupported form of BCJ2 streams"); }

bool is_copy(const sevenzip_coder &c) { return c.method == SEVENZIP_METHOD_COPY; }

int prepare_bcj2(archive_read *a, sevenzip_reader_state *sz, const sevenzip_folder &folder)
{
    sevenzip_decoder &d = sz->decoder;
    const std::vector<sevenzip_coder> &c = folder.coders;
    const sevenzip_coder *main_decoder = nullptr, *bcj2 = nullptr;
    // The decoders of the call and jump streams (none: raw), and which of
    // the sub streams 1..3 hold call, jump and range.
    const sevenzip_coder *sub_decoder[3] = {nullptr, nullptr, nullptr};
    uint64_t sub_size[3] = {0, 0, 0};
    int call = 0, jump = 1, range = 2;
    uint64_t main_size = 0;
    if (c.size() == 4) {
        // Four output streams mean three bind pairs and four unpack sizes, so the fixed indexes
        // used below exist.
        if (c[3].method != SEVENZIP_METHOD_BCJ2 || folder.in_total != 7 || folder.out_total != 4 ||
            folder.packed_streams != 4)
            return unsupported_bcj2(a);
        bcj2 = &c[3];
        main_size = folder.unpack_sizes[2];
        // In this layout the first sub stream is the raw range data, the second is the call stream
        // decoded by c[1], and the third the jump stream decoded by c[0]. Hence call, jump and
        // range become 1, 2 and 0.
        if (folder.bind_pairs[0].in_index == 5) {
            main_decoder = &c[2];
            sub_decoder[1] = &c[1];
            sub_size[1] = folder.unpack_sizes[1];
            sub_decoder[2] = &c[0];
            sub_size[2] = folder.unpack_sizes[0];
            call = 1, jump = 2, range = 0;
        } else {
            // Here at most one coder may be something other than Copy, and it decodes the main
            // stream. The sub streams are then taken raw, in the order call, jump, range.
            if (!is_copy(c[0])) {
                if (!is_copy(c[1]) || !is_copy(c[2]))
                    return unsupported_bcj2(a);
                main_decoder = &c[0];
            } else if (!is_copy(c[1])) {
                if (!is_copy(c[2]))
                    return unsupported_bcj2(a);
                main_decoder = &c[1];
            } else {
                main_decoder = &c[2];
            }
        }
    } else if (c.size() == 2 && c[1].method == SEVENZIP_METHOD_BCJ2 && folder.packed_streams == 4 &&
               folder.in_total == 5 && folder.out_total == 2) {
        main_decoder = &c[0];
        bcj2 = &c[1];
        main_size = folder.unpack_sizes[0];
    } else {
        return unsupported_bcj2(a);
    }
    // Sub streams 1..3 follow the main stream: pass it, load them, come back.
    d.pack_stream_index = folder.pack_index;
    // One is used by the call below and one by each of the three sub stream loads.
    d.pack_streams_remaining = 4;
    if (goto_pack_stream(a, sz) != AR_OK)
        return AR_FATAL;
    std::vector<uint8_t> subs[3];
    for (int k = 0; k < 3; ++k) {
        const int r = load_sub_stream(a, sz, sub_decoder[k], sub_size[k], &subs[k]);
        if (r != AR_OK)
            return AR_FATAL;
    }
    try {
        d.bcj2_main.resize(bcj2_main_size);
    } catch (const std::bad_alloc &) {
        return no_memory(a);
    }
    d.bcj2_main_used = d.bcj2_main_end = 0;
    d.bcj2_decoder.reset(std::move(subs[call]), std::move(subs[jump]), std::move(subs[range]), folder.unpack_size());
    // Loading the sub streams overwrote the counters, the marks and possibly the zlib or PPMd
    // state, so all of it is set again for the main stream before its decoder is selected.
    d.pack_streams_remaining = 1;
    d.pack_stream_index = folder.pack_index;
    d.output_remaining = folder.unpack_size();
    d.method_remaining = main_size;
    d.ready = d.ready_end = d.raw_end = 0;
    if (select_decoder(a, sz, *main_decoder, bcj2, d.is_header) != AR_OK)
        return AR_FATAL;
    // Set last, because from here on produce goes through the BCJ2 decoder.
    d.bcj2 = true;
    return goto_pack_stream(a, sz);
}

}  // namespace

// Discards the bytes that the last copy read lent out. Until this runs, the source still stands at
// the start of those bytes.
int sevenzip_consume_pending(archive_read *a, sevenzip_decoder &d)
{
    if (d.unconsumed == 0)
        return AR_OK;
    const size_t n = d.unconsumed;
    // Cleared before the discard, so a failure is not followed by a second attempt at the same
    // bytes.
    d.unconsumed = 0;
    return __archive_read_discard(a, static_cast<int64_t>(n)) < 0 ? AR_FATAL : AR_OK;
}

// Returns the decoder to having no folder. The buffer and the zlib stream stay allocated for the
// next one.
void sevenzip_drop_folder(sevenzip_decoder &d)
{
    d.folder = -1;
    d.bcj2 = false;
    d.bcj2_decoder.reset({}, {}, {}, 0);
    d.pack_streams_remaining = d.pack_stream_index = d.pack_remaining = 0;
    d.output_remaining = d.method_remaining = 0;
    d.unconsumed = 0;
    d.ready = d.ready_end = d.raw_end = 0;
}

// Checks the folder's chain of coders, selects the decoder and moves to the first pack stream. The
// info is kept by pointer, so it must outlive the reads, and index must be below the number of
// folders. Chains refused up front give AR_FAILED for file content, so that is distinct from a
// fatal error; for the header they are fatal.
int sevenzip_prepare_folder(archive_read *a, sevenzip_reader_state *sz, const sevenzip_streams_info &info,
                            size_t index, bool is_header)
{
    sevenzip_decoder &d = sz->decoder;
    const sevenzip_folder &folder = info.folders[index];
    const char *subject = is_header ? "archive header" : "file content";
    const int refused = is_header ? AR_FATAL : AR_FAILED;
    if (sevenzip_consume_pending(a, d) != AR_OK)
        return AR_FATAL;
    sevenzip_drop_folder(d);
    d.info = &info;
    d.is_header = is_header;
    int bcj2_coders = 0;
    for (const sevenzip_coder &c : folder.coders) {
        if (is_encryption(c.method)) {
            mark_encrypted(a, sz, is_header);
            archive_set_error(a, AR_ERRNO_MISC, "The %s is encrypted, but currently not supported", subject);
            return refused;
        }
        bcj2_coders += c.method == SEVENZIP_METHOD_BCJ2;
    }
    // A negative status means not yet known. A folder without encryption settles it as 0, but does
    // not undo an earlier 1.
    if (sz->encryption_status < 0)
        sz->encryption_status = 0;
    const size_t coders = folder.coders.size();
    if ((coders > 2 && bcj2_coders == 0) || bcj2_coders > 1) {
        archive_set_error(a, AR_ERRNO_MISC, "The %s is encoded with many filters, but currently not supported",
                          subject);
        return refused;
    }
    // Copy has a name too, so Copy followed by Deflate is refused here as well. A second coder
    // without a name goes on to select_decoder as the filter.
    if (coders == 2 && bcj2_coders == 0) {
        const char *first = codec_name(folder.coders[0].method), *second = codec_name(folder.coders[1].method);
        if (first != nullptr && second != nullptr) {
            archive_set_error(a, AR_ERRNO_MISC,
                              "The %s is compressed twice with chained compressors (%s and %s), which is not supported",
                              subject, first, second);
            return refused;
        }
    }
    int r;
    if (bcj2_coders != 0) {
        r = prepare_bcj2(a, sz, folder);
    } else {
        d.pack_streams_remaining = folder.packed_streams;
        d.pack_stream_index = folder.pack_index;
        // Set before select_decoder, which sizes the PPMd model from it.
        d.output_remaining = d.method_remaining = folder.unpack_size();
        r = select_decoder(a, sz, folder.coders[0], coders == 2 ? &folder.coders[1] : nullptr, is_header);
        if (r != AR_OK)
            return AR_FATAL;
        r = goto_pack_stream(a, sz);
    }
    if (r != AR_OK) {
        // prepare_bcj2 can fail halfway with counters and marks already set, so they are cleared
        // again.
        sevenzip_drop_folder(d);
        return AR_FATAL;
    }
    // Set only on success, so after any failure folder remains -1.
    d.folder = static_cast<int64_t>(index);
    return AR_OK;
}

// Lends out up to size decoded bytes and returns their count, with 0 for the end. The pointer
// leads into the source or the decoded buffer and holds only until the next call, which may
// consume or overwrite those bytes.
int64_t sevenzip_folder_read(archive_read *a, sevenzip_reader_state *sz, size_t size, const uint8_t **out)
{
    sevenzip_decoder &d = sz->decoder;
    if (sevenzip_consume_pending(a, d) != AR_OK)
        return AR_FATAL;
    if (copy_path(d))
        return read_copy(a, d, size, out);
    if (d.ready == d.ready_end) {
        const int r = fill(a, sz);
        if (r != AR_OK)
            return r;
    }
    // At the end of the output, fill leaves both marks at 0, so the count comes out as 0.
    const size_t n = std::min(size, d.ready_end - d.ready);
    *out = d.buffer.data() + d.ready;
    d.ready += n;
    return static_cast<int64_t>(n);
}

// Supplies the PPMd range decoder. Nothing is discarded here: taken counts the bytes used, and
// method_decode discards that many afterwards.
uint8_t sevenzip_ppmd_source::read_byte()
{
    if (taken < available)
        return input[taken++];
    if (pack_remaining > taken) {
        ar_ssize_t avail = 0;
        // The source still stands where the first peek began, so asking for taken + 1 bytes gives
        // a view with the same start and one byte more. With 100 of 100 bytes taken, it peeks 101
        // and returns input[100].
        const auto *p = static_cast<const uint8_t *>(__archive_read_peek(archive, taken + 1, &avail));
        if (p != nullptr) {
            input = p;
            available = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(avail), pack_remaining));
            return input[taken++];
        }
    }
    archive_set_error(archive, AR_ERRNO_FILE_FORMAT, "Truncated 7z file data");
    // The caller gets a zero byte and has to look at this flag to tell it from real data.
    over_read = true;
    return 0;
}

sevenzip_decoder::~sevenzip_decoder()
{
    if (zlib_valid)
        inflateEnd(&zlib);
}
