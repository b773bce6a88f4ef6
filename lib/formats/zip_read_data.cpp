// The zip reader's data side, shared by the streaming and the seekable
// reader: stored, deflated and PPMd data, traditional decryption, the
// refusal of AES and strong encryption, data descriptors, CRC and size
// checks.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/byte_order.h"
#include "formats/ppmd.h"
#include "formats/zip_format.h"
#include "formats/zip_read.h"
#include "tessarolin/entry.h"

namespace {

// The limit is tested after counting, so 10000 wrong passphrases are still tolerated and the
// 10001st ends the search.
constexpr int max_wrong_passphrases = 10000;

// The message goes through "%s" so that a percent sign in it is not taken as a conversion. Used
// here for broken or short input and lack of memory; failed() is for trouble confined to one
// member, such as a missing passphrase.
int fatal(archive_read *a, int error, const char *message)
{
    archive_set_error(a, error, "%s", message);
    return AR_FATAL;
}

int failed(archive_read *a, int error, const char *message)
{
    archive_set_error(a, error, "%s", message);
    return AR_FAILED;
}

// Keeps a buffer that already exists, so one allocation serves successive members until
// zip_release_data. The nothrow form turns lack of memory into false, which callers report as an
// error code. The contents are not cleared.
bool allocate(zip_buffer *buffer)
{
    if (*buffer == nullptr)
        buffer->reset(new (std::nothrow) unsigned char[zip_buffer_size]);
    return *buffer != nullptr;
}

// ---- traditional decryption ----

int init_traditional(archive_read *a, zip_reader_state *zip)
{
    zip_member *m = zip->entry;
    const bool size_known = (m->zip_flags & ZIP_FLAG_LENGTH_AT_END) == 0;
    // With a descriptor the size is not known yet, so only a declared size can be tested against
    // the header; the peek below catches input that ends early in both cases.
    if (size_known && zip->entry_bytes_remaining < static_cast<int64_t>(zip_encryption_header_size)) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Truncated Zip encrypted body: only %jd bytes available",
                          static_cast<intmax_t>(zip->entry_bytes_remaining));
        return AR_FATAL;
    }
    // The header is only peeked at until a passphrase fits, so each candidate is tried on the same
    // bytes, and a retry after a failure finds them still in place.
    const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, zip_encryption_header_size, nullptr));
    if (p == nullptr)
        return fatal(a, AR_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
    int wrong = 0;
    for (const char *passphrase; (passphrase = __archive_read_passphrase_next(a)) != nullptr;) {
        unsigned char header[zip_encryption_header_size];
        // Decrypting advances the keys, so each candidate must start from fresh ones. After a
        // match they stand just past the header, where the data's decryption has to continue.
        zip_traditional_init(zip->keys, passphrase);
        zip_traditional_decrypt(zip->keys, p, header, sizeof header);
        // Only the last header byte is compared, so about one wrong passphrase in 256 gets through
        // here; the damage then shows up later, in inflate or in the CRC check.
        if (header[sizeof header - 1] == m->decrypted_check) {
            if (__archive_read_discard(a, zip_encryption_header_size) < 0)
                return AR_FATAL;
            if (size_known)
                zip->entry_bytes_remaining -= zip_encryption_header_size;
            // The header is part of the member's compressed size and must be counted, or
            // check_end_of_entry would find the total 12 bytes short.
            zip->entry_compressed_bytes_read += zip_encryption_header_size;
            if (!allocate(&zip->decrypted_buffer))
                return fatal(a, ENOMEM, "No memory for ZIP decryption");
            zip->traditional_encryption = true;
            zip->decrypted_bytes = 0;
            return AR_OK;
        }
        if (++wrong > max_wrong_passphrases)
            return failed(a, AR_ERRNO_MISC, "Too many incorrect passphrases");
    }
    return failed(a, AR_ERRNO_MISC, wrong == 0 ? "Passphrase required for this entry" : "Incorrect passphrase");
}

// Does not return AR_OK: the strength and the passphrase are examined only to choose the message.
// The member's bytes stay unread.
int init_aes(archive_read *a, zip_reader_state *zip)
{
    if (zip->entry->aes_strength < 1 || zip->entry->aes_strength > 3)
        return fatal(a, AR_ERRNO_FILE_FORMAT, "Corrupted ZIP file data");
    if (__archive_read_passphrase_next(a) == nullptr)
        return failed(a, AR_ERRNO_MISC, "Passphrase required for this entry");
    return failed(a, AR_ERRNO_MISC, "Decryption is unsupported due to lack of crypto library");
}

// Strong encryption: its decryption header is read for the message, no
// algorithm is available.
int init_strong(archive_read *a)
{
    const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, 2, nullptr));
    if (p == nullptr)
        return fatal(a, AR_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
    const size_t iv_size = load_le16(p);
    // The IV size is a 16-bit field, so this peek asks for at most 2 + 65535 + 14 = 65551 bytes.
    // The 14 bytes after the IV hold the fixed fields read below: record size at 0, version at 4,
    // algorithm at 6, flags at 10.
    p = static_cast<const unsigned char *>(__archive_read_peek(a, 2 + iv_size + 14, nullptr));
    if (p == nullptr)
        return fatal(a, AR_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
    const unsigned char *h = p + 2 + iv_size;
    const uint32_t record_size = load_le32(h);
    if (record_size < 16 || record_size > 0x40000)
        return fatal(a, AR_ERRNO_FILE_FORMAT, "Corrupted ZIP file data");
    const unsigned version = load_le16(h + 4), algorithm = load_le16(h + 6);
    if (version != 3) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Unsupported encryption format version: %u", version);
        return AR_FAILED;
    }
    static constexpr unsigned known[] = {0x6601, 0x6602, 0x6603, 0x6609, 0x660E, 0x660F,
                                         0x6610, 0x6702, 0x6720, 0x6721, 0x6801};
    if (std::find(std::begin(known), std::end(known), algorithm) == std::end(known)) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Unknown encryption algorithm: %u", algorithm);
        return AR_FAILED;
    }
    // Reached with a known version and algorithm too, so every path through this function ends in
    // an error and nothing is consumed.
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Unknown encryption flag: %u", static_cast<unsigned>(load_le16(h + 10)));
    return AR_FAILED;
}

// ---- stored data ----

// The bytes to deliver from a stored member whose size follows it: up to
// the next possible descriptor signature; 0 when one begins here and its
// CRC matches what was read (the end of the data).
int stored_length_at_end(archive_read *a, zip_reader_state *zip, const unsigned char **data, size_t *length)
{
    ar_ssize_t avail = 0;
    // 24 bytes is the longest descriptor: signature, CRC and two 64-bit sizes. The entry's running
    // CRC must already cover all earlier blocks, since the comparison below relies on it.
    const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, 24, &avail));
    if (p == nullptr)
        return avail < 0 ? AR_FATAL : fatal(a, AR_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
    if (zip_is_signature(p, zip_sig_descriptor) && (load_le32(p + 4) == zip->entry_crc32 || zip->ignore_crc32)) {
        zip->end_of_entry = true;
        *length = 0;
        return AR_OK;
    }
    // At least one byte goes out, so that a signature in the data whose CRC
    // does not match is passed over.
    const unsigned char *q = p + 1;
    const unsigned char *end = p + avail;
    // Looks at the fourth byte of the window and moves by as much as that byte allows: a 'P' there
    // may start a signature, so the window moves 3 to put it first; a 'K' moves it 2, a 7 moves it
    // 1. Any other byte that does not complete a signature cannot belong to one, so 4 bytes are
    // passed at once.
    while (q < end - 4) {
        if (q[3] == 'P')
            q += 3;
        else if (q[3] == 'K')
            q += 2;
        else if (q[3] == 7)
            q += 1;
        else if (q[3] == 8 && q[2] == 7 && q[1] == 'K' && q[0] == 'P')
            break;
        else
            q += 4;
    }
    *data = p;
    *length = static_cast<size_t>(std::min(q, end - 4) - p);
    // The last 4 bytes are held back because a signature may begin there and run on into input not
    // yet peeked. The jumps can carry q past that point, hence the min. With at least 24 bytes
    // available the length is never 0 here, which read_stored takes to mean the end.
    return AR_OK;
}

// Without encryption the block points straight into the read-ahead buffer, so its bytes cannot be
// discarded yet. They are recorded in unconsumed, and the next zip_read_data or zip_read_data_skip
// discards them.
int read_stored(archive_read *a, zip_reader_state *zip, const void **block, size_t *size)
{
    const unsigned char *p = nullptr;
    size_t n = 0;
    if ((zip->entry->zip_flags & ZIP_FLAG_LENGTH_AT_END) != 0) {
        const int r = stored_length_at_end(a, zip, &p, &n);
        if (r != AR_OK || n == 0)
            return r;
    } else {
        if (zip->entry_bytes_remaining == 0) {
            zip->end_of_entry = true;
            return AR_OK;
        }
        ar_ssize_t avail = 0;
        p = static_cast<const unsigned char *>(__archive_read_peek(a, 1, &avail));
        if (p == nullptr)
            return avail < 0 ? AR_FATAL : fatal(a, AR_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
        n = static_cast<size_t>(std::min<int64_t>(avail, zip->entry_bytes_remaining));
    }
    *block = p;
    if (zip->traditional_encryption) {
        // The length must be cut before decrypting: the keys advance with each byte, so decrypting
        // more than is delivered would spoil the start of the next block.
        n = std::min(n, zip_buffer_size);
        zip_traditional_decrypt(zip->keys, p, zip->decrypted_buffer.get(), n);
        *block = zip->decrypted_buffer.get();
    }
    *size = n;
    // For a member with a descriptor this count can go below zero; it steers reading only when the
    // size is known, and zip_read_data_skip clamps it.
    zip->entry_bytes_remaining -= static_cast<int64_t>(n);
    zip->entry_compressed_bytes_read += static_cast<int64_t>(n);
    zip->entry_uncompressed_bytes_read += static_cast<int64_t>(n);
    zip->unconsumed = static_cast<int64_t>(n);
    return AR_OK;
}

// ---- deflated data ----

// Decrypts more of the input behind the bytes already decrypted; those stay
// unconsumed in the input until inflate has used them.
int fill_decrypted(archive_read *a, zip_reader_state *zip, bool size_known)
{
    if (zip->decrypted_bytes >= zip_buffer_size)
        return AR_OK;
    ar_ssize_t avail = 0;
    // The peeked window starts with the bytes already decrypted, so one more than those is
    // requested to get something new. At the end of the input this yields nothing, and inflate
    // goes on with what the buffer holds.
    const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, zip->decrypted_bytes + 1, &avail));
    if (p == nullptr)
        return avail < 0 ? AR_FATAL : AR_OK;
    // The limit counts from the start of the window, decrypted bytes included, as
    // entry_bytes_remaining does. With 100 bytes decrypted, 1000 available and 400 remaining, the
    // limit is 400 and 300 more are decrypted. Decrypting the first 100 again would put the keys
    // out of step.
    int64_t limit = std::min<int64_t>(avail, static_cast<int64_t>(zip_buffer_size));
    if (size_known)
        limit = std::min(limit, zip->entry_bytes_remaining);
    if (limit > static_cast<int64_t>(zip->decrypted_bytes)) {
        const size_t more = static_cast<size_t>(limit) - zip->decrypted_bytes;
        zip_traditional_decrypt(zip->keys, p + zip->decrypted_bytes,
                                zip->decrypted_buffer.get() + zip->decrypted_bytes, more);
        zip->decrypted_bytes += more;
    }
    return AR_OK;
}

// Makes one inflate call per block. The output lies in a buffer of its own, so the input used is
// discarded at once and unconsumed stays 0. The block can be empty when inflate took input without
// completing any output.
int read_deflated(archive_read *a, zip_reader_state *zip, const void **block, size_t *size)
{
    if (!allocate(&zip->uncompressed_buffer))
        return fatal(a, ENOMEM, "No memory for ZIP decompression");
    if (!zip->decompress_init) {
        // Negative window bits select raw deflate, as zip members carry no zlib header. An
        // existing stream is reset, which keeps its allocations; decompress_init says whether this
        // has been done for the current data.
        const int z = zip->stream_valid ? inflateReset(&zip->stream) : inflateInit2(&zip->stream, -15);
        if (z != Z_OK)
            return fatal(a, AR_ERRNO_MISC, "Can't initialize ZIP decompression");
        zip->stream_valid = true;
        zip->decompress_init = true;
    }
    const bool size_known = (zip->entry->zip_flags & ZIP_FLAG_LENGTH_AT_END) == 0;
    const unsigned char *input = nullptr;
    size_t input_size = 0;
    if (zip->traditional_encryption) {
        if (fill_decrypted(a, zip, size_known) != AR_OK)
            return AR_FATAL;
        input = zip->decrypted_buffer.get();
        input_size = zip->decrypted_bytes;
    } else {
        ar_ssize_t avail = 0;
        input = static_cast<const unsigned char *>(__archive_read_peek(a, 1, &avail));
        if (input == nullptr && avail < 0)
            return AR_FATAL;
        input_size = input != nullptr ? static_cast<size_t>(avail) : 0;
        if (size_known)
            input_size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(input_size), zip->entry_bytes_remaining));
    }
    if (input_size == 0)
        return fatal(a, AR_ERRNO_FILE_FORMAT, "Truncated ZIP file body");

    z_stream &z = zip->stream;
    z.next_in = const_cast<unsigned char *>(input);
    // avail_in is a uInt, so a larger window is cut; the rest is offered again on the next call
    // because only the bytes used are discarded.
    z.avail_in = static_cast<uInt>(std::min<size_t>(input_size, 0xFFFFFFFF));
    z.next_out = zip->uncompressed_buffer.get();
    z.avail_out = static_cast<uInt>(zip_buffer_size);
    const uInt offered = z.avail_in;
    const int r = inflate(&z, Z_NO_FLUSH);
    if (r == Z_MEM_ERROR)
        return fatal(a, ENOMEM, "Out of memory for ZIP decompression");
    if (r != Z_OK && r != Z_STREAM_END) {
        archive_set_error(a, AR_ERRNO_MISC, "ZIP decompression failed (%d)", r);
        return AR_FATAL;
    }
    const size_t used = offered - z.avail_in;
    const size_t produced = zip_buffer_size - z.avail_out;
    if (__archive_read_discard(a, static_cast<int64_t>(used)) < 0)
        return AR_FATAL;
    if (zip->traditional_encryption) {
        // Keeps the buffer aligned with the input, whose first used bytes are now gone. With 1000
        // bytes decrypted and 600 used, the last 400 move to the front and match the next 400
        // bytes of input.
        std::memmove(zip->decrypted_buffer.get(), zip->decrypted_buffer.get() + used, zip->decrypted_bytes - used);
        zip->decrypted_bytes -= used;
    }
    // The deflate stream itself marks the end, even when declared bytes remain; the size
    // comparison in check_end_of_entry then reports the difference.
    if (r == Z_STREAM_END)
        zip->end_of_entry = true;
    zip->entry_bytes_remaining -= static_cast<int64_t>(used);
    zip->entry_compressed_bytes_read += static_cast<int64_t>(used);
    zip->entry_uncompressed_bytes_read += static_cast<int64_t>(produced);
    *block = zip->uncompressed_buffer.get();
    *size = produced;
    return AR_OK;
}

// ---- PPMd data (variant I revision 1) ----

// Gives the decoder the member's bytes one at a time, decrypted when it is
// encrypted, and counts them; past the member's known size or the end of
// the input it gives 0 and says so.
class member_byte_source final : public ppmd_byte_source {
public:
    // The decoder's interface has no way to report an error, so callers must look at exhausted
    // before using anything decoded from the returned byte. The flag stays set until read_ppmd
    // clears it on its next call.
    uint8_t read_byte() override
    {
        const bool size_known = (zip->entry->zip_flags & ZIP_FLAG_LENGTH_AT_END) == 0;
        const unsigned char *p = nullptr;
        if (!size_known || zip->entry_bytes_remaining > 0)
            p = static_cast<const unsigned char *>(__archive_read_peek(a, 1, nullptr));
        if (p == nullptr) {
            exhausted = true;
            return 0;
        }
        unsigned char byte = *p;
        if (zip->traditional_encryption)
            zip_decrypt(zip, p, &byte, 1);
        __archive_read_discard(a, 1);
        zip->entry_bytes_remaining--;
        zip->entry_compressed_bytes_read++;
        return byte;
    }

    archive_read *a = nullptr;
    zip_reader_state *zip = nullptr;
    bool exhausted = false;
};

}  // namespace

struct zip_ppmd_stream {
    member_byte_source source;
    // The decoder is constructed with a reference to source, so source has to stay declared before
    // it.
    ppmd_range_decoder decoder{ppmd_range_kind::variant_i, source};
    ppmd_i_model model;
};

// Defined here because deleting needs the complete type, which the header only forward-declares.
void zip_ppmd_release::operator()(zip_ppmd_stream *stream) const { delete stream; }

namespace {

// The 2-byte parameter word (order, memory in MiB, restore method), then
// the model and its range decoder.
int start_ppmd(archive_read *a, zip_reader_state *zip, zip_ppmd_stream *s)
{
    const unsigned char low = s->source.read_byte();
    const unsigned char high = s->source.read_byte();
    if (s->source.exhausted)
        return fatal(a, AR_ERRNO_FILE_FORMAT,
                     zip->traditional_encryption ? "Truncated ZIP file data" : "Truncated file data in PPMd8 stream");
    // For the bytes 0x35 and 0x11, v is 0x1135: order 5 + 1 = 6, memory 0x13 + 1 = 20 MiB, restore
    // method 1. Memory spans 1 to 256 MiB, so the shifted value fits 32 bits.
    const unsigned v = low | high << 8;
    const unsigned order = (v & 0xF) + 1;
    const uint32_t memory = (((v >> 4) & 0xFF) + 1) << 20;
    const unsigned restore = v >> 12;
    if (order < 2 || restore > 2) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Invalid parameter set in PPMd8 stream (order=%u, restore=%u)",
                          order, restore);
        return AR_FAILED;
    }
    if (!s->model.allocate(memory)) {
        archive_set_error(a, ENOMEM, "Unable to allocate memory for PPMd8 stream: %u bytes", memory);
        return AR_FATAL;
    }
    if (!s->decoder.start() || s->source.exhausted)
        return fatal(a, AR_ERRNO_PROGRAMMER, "PPMd8 stream range decoder initialization error");
    s->model.initialise(order, restore);
    if (!allocate(&zip->uncompressed_buffer))
        return fatal(a, ENOMEM, "No memory for PPMd8 decompression");
    // Set last, so that read_ppmd enters its decoding loop only with a model, a started decoder
    // and an output buffer.
    zip->decompress_init = true;
    return AR_OK;
}

// The stream object is kept for later members, and its model's memory is given back at each end
// mark. The source's pointers are set before start_ppmd, which already reads through them.
int read_ppmd(archive_read *a, zip_reader_state *zip, const void **block, size_t *size)
{
    if (zip->ppmd == nullptr) {
        zip->ppmd.reset(new (std::nothrow) zip_ppmd_stream);
        if (zip->ppmd == nullptr)
            return fatal(a, ENOMEM, "No memory for PPMd8 decompression");
    }
    zip_ppmd_stream *s = zip->ppmd.get();
    s->source.a = a;
    s->source.zip = zip;
    s->source.exhausted = false;
    if (!zip->decompress_init) {
        const int r = start_ppmd(a, zip, s);
        if (r != AR_OK)
            return r;
    }
    if (__archive_read_peek(a, 1, nullptr) == nullptr)
        return fatal(a, AR_ERRNO_FILE_FORMAT, "Truncated PPMd8 file body");

    unsigned char *out = zip->uncompressed_buffer.get();
    size_t produced = 0;
    while (produced < zip_buffer_size) {
        const int symbol = s->model.decode_symbol(s->decoder);
        // Tested before the symbol is looked at: once the source runs dry it supplies zeros, and a
        // symbol or end mark decoded from them means nothing.
        if (s->source.exhausted)
            return fatal(a, AR_ERRNO_FILE_FORMAT, "Truncated PPMd8 file body");
        // A negative symbol ends the data. If the output buffer filled up just before it, the next
        // call finds it at once and returns an empty block with end_of_entry set.
        if (symbol < 0) {
            zip->end_of_entry = true;
            s->model.free();
            break;
        }
        out[produced++] = static_cast<unsigned char>(symbol);
    }
    zip->entry_uncompressed_bytes_read += static_cast<int64_t>(produced);
    *block = out;
    *size = produced;
    return AR_OK;
}

// ---- the end of an entry ----

// Reads the data descriptor that follows the data (flag 0x8) and takes its
// CRC and sizes; without one the counted sizes stand.
void consume_descriptor(archive_read *a, zip_reader_state *zip)
{
    zip_member *m = zip->entry;
    // 24 bytes covers the longest form. Asking for that many is fine for a 12-byte descriptor too,
    // since an archive goes on with at least its 22-byte end record. If the input is shorter, the
    // member's CRC and sizes stay as they were.
    const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, 24, nullptr));
    if (p == nullptr)
        return;
    const uint32_t crc = zip->entry_crc32;
    const auto compressed = static_cast<uint64_t>(zip->entry_compressed_bytes_read);
    const auto uncompressed = static_cast<uint64_t>(zip->entry_uncompressed_bytes_read);
    const bool signed_form = zip_is_signature(p, zip_sig_descriptor);
    const auto crc_matches = [&](const unsigned char *q) { return load_le32(q) == crc || zip->ignore_crc32; };
    struct form {
        bool signature;
        bool wide;
    };
    // The 64-bit forms go first because a short form can match the start of a long one. For an
    // empty deflated member with sizes 2 and 0, the long fields also read as 32-bit 2 and 0, and 8
    // bytes of the descriptor would be left behind. The unsigned forms are tried even when a
    // signature is present, as a CRC may have that same value.
    for (const form f : {form{true, true}, form{false, true}, form{true, false}, form{false, false}}) {
        if (f.signature && !signed_form)
            continue;
        const unsigned char *q = p + (f.signature ? 4 : 0);
        const bool sizes_match = f.wide ? load_le64(q + 4) == compressed && load_le64(q + 12) == uncompressed
                                        : load_le32(q + 4) == compressed && load_le32(q + 8) == uncompressed;
        if (crc_matches(q) && sizes_match) {
            __archive_read_discard(a, (f.signature ? 4 : 0) + (f.wide ? 20 : 12));
            if (!zip->ignore_crc32)
                m->crc32 = crc;
            m->compressed_size = zip->entry_compressed_bytes_read;
            m->uncompressed_size = zip->entry_uncompressed_bytes_read;
            return;
        }
    }
    // The next header follows directly, so there is no descriptor to discard. The counted sizes
    // are taken and will pass the checks, while the CRC is still compared with the one the member
    // already had.
    if (zip_is_signature(p, zip_sig_central) || zip_is_signature(p, zip_sig_local) || zip_is_signature(p, zip_sig_end)) {
        m->compressed_size = zip->entry_compressed_bytes_read;
        m->uncompressed_size = zip->entry_uncompressed_bytes_read;
        return;
    }
    // A descriptor that disagrees: its values go to the checks.
    const unsigned char *q = p + (signed_form ? 4 : 0);
    m->crc32 = load_le32(q);
    // Both short sizes agree, so only the CRC differs and the CRC check will report it. Otherwise
    // a single match as a 64-bit size is enough to read the fields as long ones; the mask keeps
    // such a value from turning negative.
    if (load_le32(q + 4) == compressed && load_le32(q + 8) == uncompressed) {
        m->compressed_size = load_le32(q + 4);
        m->uncompressed_size = load_le32(q + 8);
    } else if (load_le64(q + 4) == compressed || load_le64(q + 12) == uncompressed) {
        m->compressed_size = static_cast<int64_t>(load_le64(q + 4) & INT64_MAX);
        m->uncompressed_size = static_cast<int64_t>(load_le64(q + 12) & INT64_MAX);
    } else {
        m->compressed_size = load_le32(q + 4);
        m->uncompressed_size = load_le32(q + 8);
    }
}

// Must run after the last block has entered the running CRC. The first mismatch decides the
// message: CRC, then compressed size, then uncompressed size.
int check_end_of_entry(archive_read *a, zip_reader_state *zip)
{
    zip_member *m = zip->entry;
    if ((m->zip_flags & ZIP_FLAG_LENGTH_AT_END) != 0)
        consume_descriptor(a, zip);
    if (!zip->ignore_crc32 && zip->entry_crc32 != m->crc32) {
        archive_set_error(a, AR_ERRNO_MISC, "ZIP bad CRC: 0x%lx should be 0x%lx", zip->entry_crc32, m->crc32);
        return AR_FAILED;
    }
    if (zip->entry_compressed_bytes_read != m->compressed_size) {
        archive_set_error(a, AR_ERRNO_MISC, "ZIP compressed data is wrong size (read %jd, expected %jd)",
                          static_cast<intmax_t>(zip->entry_compressed_bytes_read),
                          static_cast<intmax_t>(m->compressed_size));
        return AR_FAILED;
    }
    if (zip->entry_uncompressed_bytes_read != m->uncompressed_size) {
        archive_set_error(a, AR_ERRNO_MISC, "ZIP uncompressed data is wrong size (read %jd, expected %jd)",
                          static_cast<intmax_t>(zip->entry_uncompressed_bytes_read),
                          static_cast<intmax_t>(m->uncompressed_size));
        return AR_FAILED;
    }
    return AR_OK;
}

}  // namespace

int zip_begin_decryption(archive_read *a, zip_reader_state *zip)
{
    // Any failure sets the flag again, so a further zip_read_data repeats the setup instead of
    // handing out bytes still encrypted.
    zip->decrypt_pending = false;
    int r;
    if ((zip->entry->zip_flags & ZIP_FLAG_STRONG_ENCRYPTION) != 0)
        r = init_strong(a);
    else if (zip->entry->method == ZIP_METHOD_AES)
        r = init_aes(a, zip);
    else
        r = init_traditional(a, zip);
    if (r != AR_OK)
        zip->decrypt_pending = true;
    return r;
}

// Advances the keys by n bytes, so a member's bytes must pass through once each and in order.
void zip_decrypt(zip_reader_state *zip, const unsigned char *in, unsigned char *out, size_t n)
{
    zip_traditional_decrypt(zip->keys, in, out, n);
}

// Each call discards the input behind the previous block, which ends that block's life, sets up
// decryption if it is pending, and lets the method's reader produce one block. AR_OK may come with
// size 0, so only AR_EOF tells the caller to stop. The call that reaches the end returns the
// result of the final checks, possibly along with the last block; later calls return AR_EOF.
int zip_read_data(archive_read *a, const void **block, size_t *size, int64_t *offset)
{
    zip_reader_state *zip = zip_state_of(a);
    *block = nullptr;
    *size = 0;
    if (zip->encryption_status < 0)
        zip->encryption_status = 0;
    *offset = zip->entry_uncompressed_bytes_read;
    // Entries that are not regular files deliver no data here; a symbolic link's target goes
    // through zip_inflate_all instead.
    if (zip->entry == nullptr || zip->end_of_entry || zip->entry_filetype != AE_IFREG)
        return AR_EOF;
    if (__archive_read_discard(a, zip->unconsumed) < 0)
        return AR_FATAL;
    zip->unconsumed = 0;
    if (zip->decrypt_pending) {
        const int r = zip_begin_decryption(a, zip);
        if (r != AR_OK)
            return r;
    }
    zip_member *m = zip->entry;
    int r;
    switch (m->method) {
    case ZIP_METHOD_STORED: r = read_stored(a, zip, block, size); break;
    case ZIP_METHOD_DEFLATED: r = read_deflated(a, zip, block, size); break;
    case ZIP_METHOD_PPMD: r = read_ppmd(a, zip, block, size); break;
    default:
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Unsupported ZIP compression method (%d: %s)",
                          static_cast<int>(m->method), zip_method_name(m->method));
        return AR_FAILED;
    }
    if (r != AR_OK)
        return r;
    if (*size > 0) {
        // Stops an oversized member at the first block that passes its declared size, rather than
        // after all of it is unpacked: with 10 bytes declared and a first block of 4096, that
        // block already fails.
        if (zip_size_known(m) && zip->entry_uncompressed_bytes_read > m->uncompressed_size) {
            archive_set_error(a, AR_ERRNO_MISC,
                              "ZIP uncompressed data is larger than the declared entry size (read at least %jd, "
                              "expected %jd)",
                              static_cast<intmax_t>(zip->entry_uncompressed_bytes_read),
                              static_cast<intmax_t>(m->uncompressed_size));
            return AR_FAILED;
        }
        // The CRC covers decrypted, unpacked bytes and must be current after every block, since
        // stored_length_at_end uses it to recognise the descriptor on the next call.
        zip->entry_crc32 = zip->crc32_func(zip->entry_crc32, *block, *size);
    }
    if (zip->end_of_entry)
        return check_end_of_entry(a, zip);
    return AR_OK;
}

// Calls read_deflated directly, so neither the CRC nor the size checks run. An encrypted member
// must have had its decryption set up before. Output is appended to whatever target already holds.
int zip_inflate_all(archive_read *a, zip_reader_state *zip, std::string *target, int64_t max_input)
{
    zip->decompress_init = false;
    while (!zip->end_of_entry) {
        const void *block = nullptr;
        size_t size = 0;
        if (read_deflated(a, zip, &block, &size) != AR_OK)
            return AR_FAILED;
        // A target whose size follows it is bounded like a declared one.
        if (zip->entry_compressed_bytes_read > max_input)
            return AR_FATAL;
        target->append(static_cast<const char *>(block), size);
    }
    // Left false so that a later zip_read_data_skip does not return early and can still pass over
    // leftover bytes of a member of known size.
    zip->end_of_entry = false;
    return AR_OK;
}

int zip_read_data_skip(archive_read *a)
{
    zip_reader_state *zip = zip_state_of(a);
    if (__archive_read_discard(a, zip->unconsumed) < 0)
        return AR_FATAL;
    zip->unconsumed = 0;
    if (zip->end_of_entry || zip->entry == nullptr)
        return AR_OK;
    zip_member *m = zip->entry;
    // With a usable compressed size the rest is discarded without decoding. Otherwise only
    // decoding finds where the data ends, so the loop below reads it block by block and passes on
    // any error, a CRC mismatch included.
    if ((m->zip_flags & ZIP_FLAG_LENGTH_AT_END) == 0 || m->compressed_size > 0) {
        const int64_t n = std::max<int64_t>(zip->entry_bytes_remaining, 0);
        zip->entry_bytes_remaining = 0;
        zip->end_of_entry = true;
        return __archive_read_discard(a, n) < 0 ? AR_FATAL : AR_OK;
    }
    for (;;) {
        const void *block = nullptr;
        size_t size = 0;
        int64_t offset = 0;
        const int r = zip_read_data(a, &block, &size, &offset);
        if (r == AR_EOF || (r == AR_OK && zip->end_of_entry))
            return AR_OK;
        if (r != AR_OK)
            return r;
    }
}

// Moves nothing in the input. The pending count still has to go, or the next zip_read_data would
// discard that many bytes at a position they do not belong to.
int zip_read_data_skip_seekable(archive_read *a)
{
    zip_state_of(a)->unconsumed = 0;
    return AR_OK;
}

// Can be called repeatedly: stream_valid guards inflateEnd, and the buffers become null, which
// makes allocate create them anew when needed.
void zip_release_data(zip_reader_state *zip)
{
    if (zip->stream_valid)
        inflateEnd(&zip->stream);
    zip->stream_valid = false;
    zip->uncompressed_buffer.reset();
    zip->ppmd.reset();
    zip->decrypted_buffer.reset();
}
