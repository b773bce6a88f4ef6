// zisofs for the ISO 9660 writer: regular files are compressed block by
// block with zlib into the temporary file, behind a header and a table of
// block pointers; data that already is a zisofs stream is kept as it is and
// only marked.
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "core/byte_order.h"
#include "formats/iso9660_write.h"
#include "tessarolin/entry.h"

namespace iso9660_write {

namespace {

// Data for one regular file passes through zisofs_begin, zisofs_data and zisofs_finish in that
// order, sharing the zisofs_writer in the state. The first step decides whether the file
// qualifies, and the second holds back the leading bytes until it can tell a ready zisofs stream
// from plain data. From then on bytes go to the block compressor or raw to the temporary file. The
// last step writes the real header and pointer table into the room reserved for them, or checks a
// stored stream's table and compresses the raw copy if it does not hold.
constexpr uint8_t compressed_log2 = 15;
// Blocks are 32768 bytes. The shift is also written into the header, so block size and header must
// change together.
constexpr size_t compressed_block = size_t{1} << compressed_log2;

// Sizes the pointer table and reserves room for it and the header.
int start_compressor(archive_write *a, state *s)
{
    zisofs_writer &z = s->z;
    // The deflate stream is set up once and kept for later files; compress_block resets it, and
    // zisofs_free releases it.
    if (!z.stream_ready) {
        const int r = deflateInit_(&z.stream, s->opt.compression_level, ZLIB_VERSION, sizeof(z_stream));
        if (r == Z_VERSION_ERROR) {
            archive_set_error(a, AR_ERRNO_MISC,
                              "Internal error initializing compression library: invalid library version");
            return AR_FATAL;
        }
        if (r == Z_MEM_ERROR) {
            archive_set_error(a, ENOMEM, "Internal error initializing compression library");
            return AR_FATAL;
        }
        if (r != Z_OK) {
            archive_set_error(a, AR_ERRNO_MISC,
                              "Internal error initializing compression library: invalid setup parameter");
            return AR_FATAL;
        }
        z.stream_ready = true;
    }
    z.active = true;
    // Must be taken before the placeholder below is written: end_compressor writes the header here
    // and measures the compressed size from here.
    z.content_start = s->temp_end;
    // Rounds up: 70000 bytes give (70000 + 32767) / 32768 = 3 blocks, the last one partly filled.
    z.block_count = static_cast<uint32_t>((z.uncompressed + compressed_block - 1) / compressed_block);
    // One pointer more than blocks, since block i lies between pointers i and i + 1.
    z.pointers.assign(size_t{z.block_count} + 1, 0);
    const size_t head_room = iso9660::zisofs_header_size + z.pointers.size() * 4;
    // Pointers count from the start of the header, so the first block begins right after the
    // table.
    z.pointers[0] = static_cast<uint32_t>(head_room);
    z.pointer_index = 0;
    z.block_buffer.resize(compressed_block);
    z.block_fill = 0;
    // Zeros hold the place, because the pointers are not known until the blocks have been
    // compressed.
    const std::vector<unsigned char> zeros(head_room, 0);
    return temp_write(a, s, zeros.data(), zeros.size());
}

// Appends the buffered block as a zlib stream of its own. A block of zeros writes nothing, which
// shows in the table as two equal pointers.
int compress_block(archive_write *a, state *s)
{
    zisofs_writer &z = s->z;
    size_t produced = 0;
    bool zero = true;
    for (size_t i = 0; i < z.block_fill && zero; ++i)
        zero = z.block_buffer[i] == 0;
    if (!zero) {
        deflateReset(&z.stream);
        // With room for the worst case, one deflate call must finish the block, so any result but
        // Z_STREAM_END is an error.
        z.out.resize(deflateBound(&z.stream, static_cast<uLong>(z.block_fill)));
        z.stream.next_in = z.block_buffer.data();
        z.stream.avail_in = static_cast<uInt>(z.block_fill);
        z.stream.next_out = z.out.data();
        z.stream.avail_out = static_cast<uInt>(z.out.size());
        const int r = deflate(&z.stream, Z_FINISH);
        if (r != Z_STREAM_END) {
            archive_set_error(a, AR_ERRNO_MISC, "zisofs compression failed (%d)", r);
            return AR_FATAL;
        }
        produced = z.out.size() - z.stream.avail_out;
        if (temp_write(a, s, z.out.data(), produced) != AR_OK)
            return AR_FATAL;
    }
    // The table was sized from the announced length; the test keeps the index inside it if more
    // data arrives.
    if (z.pointer_index < z.block_count) {
        // If the block starts at 32 and takes 500 bytes, the next pointer is 532; a zero block
        // after it repeats 532.
        z.pointers[z.pointer_index + 1] = z.pointers[z.pointer_index] + static_cast<uint32_t>(produced);
        ++z.pointer_index;
    }
    z.block_fill = 0;
    return AR_OK;
}

int compress(archive_write *a, state *s, const unsigned char *p, size_t length)
{
    zisofs_writer &z = s->z;
    while (length > 0) {
        // With 30000 bytes buffered and 5000 arriving, 2768 complete the block and 2232 start the
        // next one.
        const size_t piece = std::min(length, compressed_block - z.block_fill);
        std::memcpy(z.block_buffer.data() + z.block_fill, p, piece);
        z.block_fill += piece;
        p += piece;
        length -= piece;
        // A partly filled block stays in the buffer for the next call or for end_compressor.
        if (z.block_fill == compressed_block && compress_block(a, s) != AR_OK)
            return AR_FATAL;
    }
    return AR_OK;
}

int store_raw(archive_write *a, state *s, const unsigned char *p, size_t length)
{
    if (temp_write(a, s, p, length) != AR_OK)
        return AR_FATAL;
    // Grows the file's last extent, so the content list must not be empty here.
    s->current->content.back().size += static_cast<int64_t>(length);
    return AR_OK;
}

// A header that announces a zisofs stream this writer can pass on.
bool looks_like_zisofs(const std::string &head)
{
    const auto *h = reinterpret_cast<const unsigned char *>(head.data());
    // The length is tested first so that the bytes behind it exist. The bounds on h[13] also keep
    // the shifts in pointers_consistent within 64 bits.
    return head.size() >= iso9660::zisofs_header_size && std::memcmp(h, iso9660::zisofs_magic, 8) == 0 &&
           h[12] == iso9660::zisofs_header_units && h[13] >= 7 && h[13] <= 30;
}

// Checks the stored stream's pointer table: it follows the header, never
// goes back, and stays inside the data.
int pointers_consistent(archive_write *a, state *s, const extent &e, bool *ok)
{
    // A table that does not fit is no error: the result is AR_OK with *ok false, and AR_FATAL
    // stands for a failed read.
    const auto *h = reinterpret_cast<const unsigned char *>(s->z.head.data());
    const uint64_t size = load_le32(h + 8);
    const uint8_t log2 = h[13];
    // A size of 70000 with shift 15 gives 3 blocks and so 4 entries. The 64-bit sum cannot wrap
    // for sizes near 4 GiB.
    const uint64_t entries = ((size + (uint64_t{1} << log2) - 1) >> log2) + 1;
    const uint64_t table_end = iso9660::zisofs_header_size + entries * 4;
    *ok = false;
    if (table_end > static_cast<uint64_t>(e.size))
        return AR_OK;
    std::vector<unsigned char> chunk(65536);
    // Starting from the table's end rules out pointers into the header or the table.
    uint64_t previous = table_end;
    for (uint64_t at = iso9660::zisofs_header_size; at < table_end;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(chunk.size(), table_end - at));
        if (temp_read_at(a, s, e.offset + static_cast<int64_t>(at), chunk.data(), piece) != AR_OK)
            return AR_FATAL;
        for (size_t i = 0; i < piece; i += 4) {
            const uint32_t pointer = load_le32(chunk.data() + i);
            const bool first = at + i == iso9660::zisofs_header_size;
            // Equal neighbours are allowed, as zero blocks produce them, and a pointer may equal
            // the data size, because the last one marks an end.
            if ((first && pointer != table_end) || pointer < previous || pointer > static_cast<uint64_t>(e.size))
                return AR_OK;
            previous = pointer;
        }
        at += piece;
    }
    *ok = true;
    return AR_OK;
}

int end_compressor(archive_write *a, state *s, file_record *file)
{
    zisofs_writer &z = s->z;
    // The short last block must go out before the table is built, since it sets the final pointer.
    if (z.block_fill > 0 && compress_block(a, s) != AR_OK)
        return AR_FATAL;
    // Has the same size as the placeholder from start_compressor, so writing it does not touch the
    // first block.
    std::vector<unsigned char> head(iso9660::zisofs_header_size + z.pointers.size() * 4, 0);
    std::memcpy(head.data(), iso9660::zisofs_magic, 8);
    store_le32(head.data() + 8, static_cast<uint32_t>(z.uncompressed));
    head[12] = iso9660::zisofs_header_units;
    head[13] = compressed_log2;
    for (size_t i = 0; i < z.pointers.size(); ++i)
        store_le32(head.data() + iso9660::zisofs_header_size + i * 4, z.pointers[i]);
    if (temp_write_at(a, s, z.content_start, head.data(), head.size()) != AR_OK)
        return AR_FATAL;
    const int64_t compressed = s->temp_end - z.content_start;
    // Replaces the old extents; after compress_stored the file no longer refers to its raw copy.
    file->content.assign(1, extent{z.content_start, compressed, 0, 0});
    file->zisofs = true;
    file->zisofs_log2 = compressed_log2;
    file->zisofs_size = static_cast<uint32_t>(z.uncompressed);
    // The entry now carries the stored size, while zisofs_size keeps the original one.
    archive_entry_set_size(file->entry, compressed);
    z.active = false;
    return AR_OK;
}

// Compresses data already stored raw, into a new stretch of the temporary file.
int compress_stored(archive_write *a, state *s, file_record *file)
{
    const extent raw = file->content.back();
    static const unsigned char zeros[block] = {};
    // Pads to a block boundary so that the new content starts on one. With a block of 2048 and an
    // end at 5000, 1144 zeros move it to 6144.
    const int64_t tail = s->temp_end % block;
    if (tail != 0 && temp_write(a, s, zeros, static_cast<size_t>(block - tail)) != AR_OK)
        return AR_FATAL;
    if (start_compressor(a, s) != AR_OK)
        return AR_FATAL;
    std::vector<unsigned char> chunk(65536);
    for (int64_t at = 0; at < raw.size;) {
        const size_t piece = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), raw.size - at));
        if (temp_read_at(a, s, raw.offset + at, chunk.data(), piece) != AR_OK ||
            compress(a, s, chunk.data(), piece) != AR_OK)
            return AR_FATAL;
        at += static_cast<int64_t>(piece);
    }
    return end_compressor(a, s, file);
}

}  // namespace

int zisofs_begin(archive_write *, state *s, file_record *file)
{
    zisofs_writer &z = s->z;
    // With these flags clear, zisofs_data stores the bytes raw, which is what the early returns
    // below rely on.
    z.active = z.detecting = z.candidate = false;
    z.head.clear();
    if (!s->opt.zisofs || s->opt.rockridge == rockridge_mode::off)
        return AR_OK;
    const int64_t size = archive_entry_size(file->entry);
    // The header holds the uncompressed size in 32 bits, so 4 GiB and more cannot be described.
    if (size <= 23 || size >= (int64_t{1} << 32))
        return AR_OK;
    // The boot image stays plain: the firmware reads it as it is.
    if (!s->opt.boot.empty() && option_path(s->opt.boot) == canonical_path(file->parentdir + "/" + file->basename))
        return AR_OK;
    z.detecting = true;
    z.uncompressed = static_cast<uint64_t>(size);
    return AR_OK;
}

int zisofs_data(archive_write *a, state *s, const unsigned char *bytes, size_t length)
{
    zisofs_writer &z = s->z;
    if (z.detecting) {
        // The header may arrive in pieces; bytes taken here are held in z.head and not yet stored.
        const size_t take = std::min(length, iso9660::zisofs_header_size - z.head.size());
        z.head.append(reinterpret_cast<const char *>(bytes), take);
        bytes += take;
        length -= take;
        if (z.head.size() < iso9660::zisofs_header_size)
            return AR_OK;
        z.detecting = false;
        z.candidate = looks_like_zisofs(z.head);
        if (!z.candidate && z.uncompressed > block) {
            if (start_compressor(a, s) != AR_OK)
                return AR_FATAL;
        }
        // The held bytes go out before the rest of this call's data, which keeps the file's order.
        const auto *head = reinterpret_cast<const unsigned char *>(z.head.data());
        if (z.active ? compress(a, s, head, z.head.size()) != AR_OK : store_raw(a, s, head, z.head.size()) != AR_OK)
            return AR_FATAL;
    }
    if (length == 0)
        return AR_OK;
    return z.active ? compress(a, s, bytes, length) : store_raw(a, s, bytes, length);
}

int zisofs_finish(archive_write *a, state *s, file_record *file)
{
    zisofs_writer &z = s->z;
    if (z.active)
        return end_compressor(a, s, file);
    if (!z.candidate)
        return AR_OK;
    z.candidate = false;
    bool ok = false;
    if (pointers_consistent(a, s, file->content.back(), &ok) != AR_OK)
        return AR_FATAL;
    if (ok) {
        const auto *h = reinterpret_cast<const unsigned char *>(z.head.data());
        file->zisofs = true;
        file->zisofs_log2 = h[13];
        file->zisofs_size = load_le32(h + 8);
        return AR_OK;
    }
    // The data only resembled a zisofs stream, so it is handled like other files and compressed if
    // longer than one block.
    return z.uncompressed > block ? compress_stored(a, s, file) : AR_OK;
}

int zisofs_free(archive_write *a, state *s)
{
    if (!s->z.stream_ready)
        return AR_OK;
    // Cleared before deflateEnd, so a second call does not end the same stream again, even after a
    // failure.
    s->z.stream_ready = false;
    if (deflateEnd(&s->z.stream) != Z_OK) {
        archive_set_error(a, AR_ERRNO_MISC, "Failed to clean up compressor");
        return AR_FATAL;
    }
    return AR_OK;
}

}  // namespace iso9660_write
