// The zip writer's data side: stored and deflated data, traditional
// encryption, the data descriptor and the completed central record of each
// entry, and at close the central directory with its end records.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/byte_order.h"
#include "disk/file_layer.h"
#include "formats/zip_format.h"
#include "formats/zip_write.h"

namespace {

// Four bytes of id and length, then at most three 64-bit values: the two sizes and the local
// header offset.
constexpr size_t zip64_central_block_max = 4 + 3 * 8;
// Four bytes of id and length, then a flag byte and one 32-bit time.
constexpr size_t timestamp_central_block_size = 4 + 5;

// A value a 32-bit field of the central directory cannot hold: 0xFFFFFFFF
// itself says the value is in the zip64 block.
bool beyond32(int64_t value) { return static_cast<uint64_t>(value) >= zip_max32; }

// 0xFFFFFFFE passes through unchanged, while 0xFFFFFFFF and everything above become 0xFFFFFFFF,
// the mark that sends a reader to the zip64 block.
uint32_t clamp32(int64_t value)
{
    return beyond32(value) ? static_cast<uint32_t>(zip_max32) : static_cast<uint32_t>(value);
}

// The 12-byte encryption header: 11 random bytes and the check byte,
// encrypted with keys made from the passphrase.
int start_encryption(archive_write *a, zip_writer_state *zip)
{
    const char *passphrase = __archive_write_passphrase(a);
    // AR_FAILED rather than AR_FATAL, because zip_finish_entry turns this case into a warning and
    // carries on. Nothing has been written yet and encryption_started stays false, so a later call
    // tries again.
    if (passphrase == nullptr)
        return zip_fail(a, AR_ERRNO_MISC, AR_FAILED, "Encryption needs passphrase");
    unsigned char header[zip_encryption_header_size];
    if (random_bytes(header, zip_encryption_header_size - 1) != AR_OK)
        return zip_fail(a, AR_ERRNO_MISC, AR_FATAL, "Can't generate random number for encryption");
    header[zip_encryption_header_size - 1] = zip->check_byte;
    zip_traditional_init(zip->keys, passphrase);
    // Encrypting advances the keys, so the header has to go through them before any data does; the
    // entry's data continues from the key state left here.
    zip_traditional_encrypt(zip->keys, header, header, sizeof header);
    if (zip_emit(a, zip, header, sizeof header) != AR_OK)
        return AR_FATAL;
    // The header counts as compressed data: 5 stored bytes in an encrypted entry give a compressed
    // size of 17.
    zip->entry_compressed_written += static_cast<int64_t>(sizeof header);
    zip->encryption_started = true;
    return AR_OK;
}

// Writes compressed (or stored) bytes of the entry, encrypted through the
// buffer when the entry is encrypted; `bytes` may be the buffer itself.
int emit_entry_bytes(archive_write *a, zip_writer_state *zip, const unsigned char *bytes, size_t length)
{
    if (zip->entry_encryption == ZIP_ENCRYPTION_NONE) {
        if (zip_emit(a, zip, bytes, length) != AR_OK)
            return AR_FATAL;
    } else {
        for (size_t done = 0; done < length;) {
            const size_t n = std::min(length - done, zip_write_buffer_size);
            // Encrypting into the buffer leaves the caller's data untouched. 150000 stored bytes
            // go out as 65536, 65536 and 18928. Deflate output already lies in the buffer and
            // never exceeds it, so it takes one pass and is encrypted in place.
            zip_traditional_encrypt(zip->keys, bytes + done, zip->buffer.get(), n);
            if (zip_emit(a, zip, zip->buffer.get(), n) != AR_OK)
                return AR_FATAL;
            done += n;
        }
    }
    zip->entry_compressed_written += static_cast<int64_t>(length);
    return AR_OK;
}

// Runs deflate over the pending input (with `flush`), writing each full
// output buffer, and at Z_FINISH also the last partial one.
int run_deflate(archive_write *a, zip_writer_state *zip, int flush)
{
    z_stream &s = zip->stream;
    for (;;) {
        const int r = deflate(&s, flush);
        if (r == Z_STREAM_ERROR)
            return zip_fail(a, AR_ERRNO_MISC, AR_FATAL, "Deflate compression failed");
        // Read before the buffer is reset below, because the loop's end test needs to know whether
        // this call filled it.
        const bool full = s.avail_out == 0;
        if (full || (flush == Z_FINISH && s.avail_out < zip_write_buffer_size)) {
            // With 60000 bytes of space left, 5536 are pending. Without Z_FINISH a partial buffer
            // stays where it is, and next_out and avail_out carry it over to the next call.
            const size_t n = zip_write_buffer_size - s.avail_out;
            if (emit_entry_bytes(a, zip, zip->buffer.get(), n) != AR_OK)
                return AR_FATAL;
            s.next_out = zip->buffer.get();
            s.avail_out = static_cast<uInt>(zip_write_buffer_size);
        }
        // Without Z_FINISH, used-up input is not enough: a full buffer may mean that deflate still
        // holds output, so it is called once more. With Z_FINISH only Z_STREAM_END proves that the
        // stream is complete.
        if (flush == Z_FINISH ? r == Z_STREAM_END : (s.avail_in == 0 && !full))
            return AR_OK;
    }
}

// Uses the counted sizes, not the declared ones, so it can only run once the last data byte is
// out. Both forms share the first eight bytes and differ in the width of the two sizes, compressed
// first.
int write_descriptor(archive_write *a, zip_writer_state *zip)
{
    unsigned char d[zip_descriptor64_size];
    zip_put_signature(d, zip_sig_descriptor);
    store_le32(d + 4, zip->entry_crc32);
    size_t length = zip_descriptor_size;
    // The comparison is strict: a size of exactly 0xFFFFFFFF still goes into four bytes here,
    // although beyond32 moves that value to the zip64 block in the central record.
    const bool large = static_cast<uint64_t>(zip->entry_compressed_written) > zip_max32 ||
                       static_cast<uint64_t>(zip->entry_uncompressed_written) > zip_max32;
    if (large || (zip->flags & ZIP_WRITE_FORCE_ZIP64) != 0) {
        store_le64(d + 8, static_cast<uint64_t>(zip->entry_compressed_written));
        store_le64(d + 16, static_cast<uint64_t>(zip->entry_uncompressed_written));
        length = zip_descriptor64_size;
    } else {
        store_le32(d + 8, static_cast<uint32_t>(zip->entry_compressed_written));
        store_le32(d + 12, static_cast<uint32_t>(zip->entry_uncompressed_written));
    }
    return zip_emit(a, zip, d, length);
}

// Fills in the entry's central record and appends the rest of its extra
// field: the modification time and, for large values, the zip64 block.
int complete_central_record(archive_write *a, zip_writer_state *zip)
{
    unsigned char extra[timestamp_central_block_size + zip64_central_block_max];
    unsigned char *p = extra;
    archive_entry *entry = zip->entry.get();
    if (entry != nullptr && archive_entry_mtime_is_set(entry) && zip_timestamp_fits(archive_entry_mtime(entry))) {
        store_le16(p, ZIP_EXTRA_TIMESTAMP);
        store_le16(p + 2, 5);
        // Bit 0 of the flag byte says that a modification time is present.
        p[4] = 1;
        store_le32(p + 5, static_cast<uint32_t>(archive_entry_mtime(entry)));
        p += timestamp_central_block_size;
    }
    // The zip64 block has no tags for its values. A reader takes them in this fixed order, one for
    // each 32-bit field that holds 0xFFFFFFFF, so the test here must match the one in clamp32.
    const int64_t values[3] = {zip->entry_uncompressed_written, zip->entry_compressed_written, zip->entry_offset};
    const bool zip64 = beyond32(values[0]) || beyond32(values[1]) || beyond32(values[2]);
    if (zip64) {
        unsigned char *size = p + 2;
        store_le16(p, ZIP_EXTRA_ZIP64);
        p += 4;
        for (int64_t v : values) {
            if (beyond32(v)) {
                store_le64(p, static_cast<uint64_t>(v));
                p += 8;
            }
        }
        // The length leaves out the id and the length field itself: if only the offset is too
        // large, p is 12 bytes past the block's start and 8 is stored.
        store_le16(size, static_cast<uint16_t>(p - size - 2));
    }
    std::vector<unsigned char> &cd = zip->central_directory;
    try {
        // Appending works only while the current entry's record is the last one in the directory.
        cd.insert(cd.end(), extra, p);
    } catch (const std::bad_alloc &) {
        return zip_fail(a, ENOMEM, AR_FATAL, "Can't allocate zip header data");
    }
    // Taken after the insert, which may move the vector's storage; this is why the state keeps
    // offsets and not pointers.
    unsigned char *record = cd.data() + zip->central_record;
    if (zip64 && record[6] < ZIP_VERSION_ZIP64)
        record[6] = ZIP_VERSION_ZIP64;
    store_le32(record + 16, zip->entry_crc32);
    store_le32(record + 20, clamp32(zip->entry_compressed_written));
    store_le32(record + 24, clamp32(zip->entry_uncompressed_written));
    // Counts from the start of the extra field, so blocks that were already there are included
    // along with those added above.
    store_le16(record + 30, static_cast<uint16_t>(cd.size() - zip->central_extra));
    store_le32(record + 42, clamp32(zip->entry_offset));
    return AR_OK;
}

}  // namespace

// Takes no more than the entry's remaining limit and returns the amount taken: with 10 bytes left,
// a write of 16 returns 10 and the next one returns 0. The limit, the size and the checksum change
// only after the bytes were handled successfully.
ar_ssize_t zip_write_data(archive_write *a, const void *buffer, size_t length)
{
    zip_writer_state *zip = zip_state_of(a);
    const auto n =
        static_cast<size_t>(std::min<uint64_t>(length, static_cast<uint64_t>(zip->entry_uncompressed_limit)));
    if (n == 0)
        return 0;
    if (zip->entry_encryption != ZIP_ENCRYPTION_NONE && !zip->encryption_started) {
        const int r = start_encryption(a, zip);
        if (r != AR_OK)
            return r;
    }
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    if (zip->entry_compression == ZIP_METHOD_STORED) {
        if (emit_entry_bytes(a, zip, bytes, n) != AR_OK)
            return AR_FATAL;
    } else {
        // The handle passes at most 0x7FFFFFFF bytes at a time.
        zip->stream.next_in = const_cast<unsigned char *>(bytes);
        zip->stream.avail_in = static_cast<uInt>(n);
        if (run_deflate(a, zip, Z_NO_FLUSH) != AR_OK)
            return AR_FATAL;
    }
    zip->entry_uncompressed_limit -= static_cast<int64_t>(n);
    zip->entry_uncompressed_written += static_cast<int64_t>(n);
    // The checksum covers the plain data, before compression and encryption, and continues from
    // the value of the previous call.
    zip->entry_crc32 = zip->crc32_func(zip->entry_crc32, bytes, n);
    return static_cast<ar_ssize_t>(n);
}

// The order matters: the encryption header, the rest of the deflate stream, the descriptor, then
// the central record, since the last two need the final counts.
int zip_finish_entry(archive_write *a)
{
    zip_writer_state *zip = zip_state_of(a);
    int status = AR_OK;
    // An encrypted entry gets its encryption header even without data;
    // without a passphrase it stays incomplete, which only warns here so
    // that the next entry can still be written.
    if (zip->entry_encryption != ZIP_ENCRYPTION_NONE && !zip->encryption_started) {
        status = start_encryption(a, zip);
        if (status == AR_FATAL)
            return status;
        if (status != AR_OK)
            status = AR_WARN;
    }
    if (zip->stream_valid) {
        zip->stream.next_in = nullptr;
        zip->stream.avail_in = 0;
        // Without the encryption header no data can follow it.
        const int r = zip->entry_encryption != ZIP_ENCRYPTION_NONE && !zip->encryption_started
                          ? AR_OK
                          : run_deflate(a, zip, Z_FINISH);
        // Released before r is checked, so a failed finish does not leak the stream; clearing
        // stream_valid keeps it from being ended twice.
        deflateEnd(&zip->stream);
        zip->stream_valid = false;
        if (r != AR_OK)
            return r;
    }
    if ((zip->entry_flags & ZIP_FLAG_LENGTH_AT_END) != 0 && write_descriptor(a, zip) != AR_OK)
        return AR_FATAL;
    const int r = complete_central_record(a, zip);
    return r != AR_OK ? r : status;
}

int zip_close(archive_write *a)
{
    zip_writer_state *zip = zip_state_of(a);
    // Must be read before the directory is written: it is the directory's offset, and the growth
    // of the counter afterwards gives its size.
    const int64_t offset = zip->written_bytes;
    const std::vector<unsigned char> &cd = zip->central_directory;
    if (zip_emit(a, zip, cd.data(), cd.size()) != AR_OK)
        return AR_FATAL;
    const int64_t size = zip->written_bytes - offset;
    const uint64_t count = zip->central_directory_entries;
    if (static_cast<uint64_t>(size) > zip_max32 || static_cast<uint64_t>(offset) > zip_max32 || count > zip_max16 ||
        (zip->flags & ZIP_WRITE_FORCE_ZIP64) != 0) {
        const int64_t end64_offset = zip->written_bytes;
        // Zeroed so that the fields not set below, among them the disk numbers, read as 0 for a
        // single-disk archive.
        unsigned char end64[zip_end64_record_size + zip_locator64_size] = {};
        zip_put_signature(end64, zip_sig_end64);
        store_le64(end64 + 4, zip_end64_payload_size);
        store_le16(end64 + 12, ZIP_VERSION_ZIP64);
        store_le16(end64 + 14, ZIP_VERSION_ZIP64);
        store_le64(end64 + 24, count);
        store_le64(end64 + 32, count);
        store_le64(end64 + 40, static_cast<uint64_t>(size));
        store_le64(end64 + 48, static_cast<uint64_t>(offset));
        unsigned char *locator = end64 + zip_end64_record_size;
        zip_put_signature(locator, zip_sig_locator64);
        // The locator lets a reader that starts from the end of the archive find the zip64 end
        // record, whose offset was noted before it was written.
        store_le64(locator + 8, static_cast<uint64_t>(end64_offset));
        store_le32(locator + 16, 1);
        if (zip_emit(a, zip, end64, sizeof end64) != AR_OK)
            return AR_FATAL;
    }
    unsigned char end[zip_end_record_size] = {};
    zip_put_signature(end, zip_sig_end);
    // With 70000 entries this field holds zip_max16 and the true count stands in the zip64 record.
    const auto count16 = static_cast<uint16_t>(std::min<uint64_t>(count, zip_max16));
    store_le16(end + 8, count16);
    store_le16(end + 10, count16);
    store_le32(end + 12, clamp32(size));
    store_le32(end + 16, clamp32(offset));
    return zip_emit(a, zip, end, sizeof end);
}
