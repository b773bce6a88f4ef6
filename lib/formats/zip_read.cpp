// The zip reader's header side: two registrations under the name "zip", a
// streaming reader walking the local headers from the start and a seekable
// one that reads the central directory at the end and visits the members in
// the order of their local headers. Both share the extra-field parsing and
// the local header reading here and the data path of zip_read_data.cpp.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include "core/byte_order.h"
#include "core/crc32.h"
#include "core/entry.h"
#include "disk/file_layer.h"
#include "formats/zip_format.h"
#include "formats/zip_read.h"
#include "tessarolin/entry.h"
#include "tessarolin/write.h"

namespace {

constexpr int streaming_bid_value = 29;
// Set above the streaming value so that where both readers recognise the input, the seekable one
// makes the higher offer.
constexpr int seekable_bid_value = 32;
// The end record is searched for in this many last bytes. With its 22 bytes taken off, up to 16362
// bytes of archive comment may follow it before the seekable reader stops seeing it.
constexpr size_t seekable_bid_tail = 16384;
// Bounds a link target twice in read_link_target: the member's compressed size, and the inflated
// output through the limit given to zip_inflate_all.
constexpr int64_t max_link_size = 65536;
// Checked before the metadata buffer is allocated. The error text in read_mac_metadata spells out
// 10 MiB by itself, so a change here has to be made there too.
constexpr int64_t max_mac_metadata_size = 10 * 1024 * 1024;
constexpr std::string_view mac_prefix = "__MACOSX/";

// A null value and an empty one both count as switching the option off.
bool option_given(const char *value) { return value != nullptr && value[0] != '\0'; }

// The CRC function when checking is off.
uint32_t no_crc32(uint32_t, const void *, size_t) { return 0; }

// Folds a negative result of the discard into AR_FATAL, so callers need to compare with AR_OK
// alone.
int consume(archive_read *a, int64_t n) { return __archive_read_discard(a, n) < 0 ? AR_FATAL : AR_OK; }

// 32-bit times are signed; one before 1960 is taken as unsigned, a date
// after 2038 written by a writer that counts unsigned.
int64_t time32(uint32_t value)
{
    // The bound is 1960-01-01. 0xFFFFFFFF becomes -1 and stays one second before 1970, while
    // 0x80000000 becomes -2147483648, lies below the bound and is returned as 2147483648, in
    // January 2038.
    const int64_t t = static_cast<int32_t>(value);
    return t < -315619200 ? static_cast<int64_t>(value) : t;
}

// The mode an external-attribute word gives for host `system`.
uint16_t mode_from_attributes(int system, uint32_t external)
{
    // Unix hosts keep the whole st_mode in the upper half: 0x81A40000 gives 0x81A4, which is
    // 0100644, a regular file.
    if (system == ZIP_SYSTEM_UNIX)
        return static_cast<uint16_t>(external >> 16);
    // 0 stands for "no mode known"; fix_mode later replaces it with 0664 and a type taken from the
    // name.
    if (system != ZIP_SYSTEM_MSDOS)
        return 0;
    // For MS-DOS hosts bit 0x10 marks a directory and bit 0x01 a read-only file; the permissions
    // are made up from these two.
    uint16_t mode = (external & 0x10) != 0 ? (AE_IFDIR | 0775) : (AE_IFREG | 0664);
    // The mask clears the write bits and the type bits together: a file's 0664 becomes 0444, a
    // directory's 0775 becomes 0555.
    if ((external & 0x01) != 0)
        mode &= 0555;  // read-only; the type is settled by the name later
    return mode;
}

// ---- rb-tree orderings ----

zip_member *member_of(const rb_node *node) { return static_cast<zip_member *>(const_cast<rb_node *>(node)); }

// Compares instead of subtracting, since the difference of two 64-bit offsets need not fit the int
// result. Two members with the same offset compare equal.
int compare_offsets(const rb_node *a, const rb_node *b)
{
    const int64_t x = member_of(a)->local_header_offset, y = member_of(b)->local_header_offset;
    return x < y ? -1 : x > y ? 1 : 0;
}

// The node is the left operand, as in compare_offsets. Both functions must agree on the direction,
// or a search would descend into the wrong half of the tree.
int compare_offset_key(const rb_node *node, const void *key)
{
    const int64_t x = member_of(node)->local_header_offset, y = *static_cast<const int64_t *>(key);
    return x < y ? -1 : x > y ? 1 : 0;
}

int compare_names(const rb_node *a, const rb_node *b) { return member_of(a)->name.compare(member_of(b)->name); }

int compare_name_key(const rb_node *node, const void *key)
{
    // The key has to point to a std::string; a pointer to characters or to a string_view would be
    // misread here.
    return member_of(node)->name.compare(*static_cast<const std::string *>(key));
}

// Orders by_offset, whose left-to-right walk gives seekable_read_header the members in file order.
constexpr rb_tree_ops offset_order = {compare_offsets, compare_offset_key};
// Orders the companions tree, which is searched by path: by a member's rsrcname, or by a directory
// prefix in file_member.
constexpr rb_tree_ops name_order = {compare_names, compare_name_key};

// ---- extra fields ----

int extra_failure(archive_read *a, const char *message)
{
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "%s", message);
    return AR_FAILED;
}

// Takes the next 8 bytes of a zip64 block for a field stored as 0xFFFFFFFF.
int zip64_field(archive_read *a, const unsigned char **p, size_t *left, int64_t *field, const char *message)
{
    // A field that fitted its 32 bits has no place in the block, so it takes no bytes and the next
    // field reads from the same position.
    if (*field != 0xFFFFFFFF)
        return AR_OK;
    // The top bit must be clear because the value goes into a signed 64-bit field; sizes and
    // offsets from here are therefore not negative.
    if (*left < 8 || (load_le64(*p) >> 63) != 0)
        return extra_failure(a, message);
    *field = static_cast<int64_t>(load_le64(*p));
    *p += 8;
    *left -= 8;
    return AR_OK;
}

// Walks the tagged attributes of an NTFS block and takes the times from tag 1. The flags set here
// make unix_atime and unix_mtime stand back, so the finer NTFS times win whichever block comes
// first.
void ntfs_times(const unsigned char *p, size_t size, zip_member *m)
{
    size_t off = 4;  // reserved
    while (off + 4 <= size) {
        // Each attribute starts with a 2-byte tag and a 2-byte length; the loop condition has made
        // sure that these four bytes are there.
        const uint16_t tag = load_le16(p + off), length = load_le16(p + off + 2);
        off += 4;
        // off is at most size here, so the subtraction can't wrap. An attribute running past the
        // block ends the parsing without an error, and times already read are kept.
        if (length > size - off)
            return;
        // Tag 1 with 24 bytes holds three 8-byte file times in the order modification, access,
        // creation.
        if (tag == 1 && length == 24) {
            const uint64_t times[3] = {load_le64(p + off), load_le64(p + off + 8), load_le64(p + off + 16)};
            // A zero time counts as not given: the member keeps the value and the flags it had.
            if (times[0] != 0) {
                const unix_time t = filetime_to_unix(times[0]);
                m->mtime = t.seconds;
                m->mtime_nsec = t.nanoseconds;
                m->flags |= ZIP_MEMBER_NTFS_MTIME | ZIP_MEMBER_MTIME;
            }
            if (times[1] != 0) {
                const unix_time t = filetime_to_unix(times[1]);
                m->atime = t.seconds;
                m->atime_nsec = t.nanoseconds;
                m->flags |= ZIP_MEMBER_NTFS_ATIME | ZIP_MEMBER_ATIME;
            }
            if (times[2] != 0) {
                const unix_time t = filetime_to_unix(times[2]);
                m->birthtime = t.seconds;
                m->birthtime_nsec = t.nanoseconds;
                m->flags |= ZIP_MEMBER_BIRTHTIME;
            }
        }
        off += length;
    }
}

// A 32-bit time read beside the header's DOS time (or the time already
// read), which m->mtime holds: a value negative as signed is taken as
// unsigned when that time lies after 2038, as writers that count unsigned
// store dates up to 2106.
int64_t time32_beside(const zip_member *m, uint32_t value)
{
    // The constant is 2038-01-01. Example: 0xF0000000 is -268435456 as signed, which time32 leaves
    // alone because it is after 1960. With a modification time in 2097 already in the member it is
    // returned as 4026531840 instead, also in 2097.
    constexpr int64_t start_of_2038 = 2145916800;
    const int64_t t = time32(value);
    return t < 0 && m->mtime >= start_of_2038 ? static_cast<int64_t>(value) : t;
}

// A 32-bit access or modification time, unless the NTFS block gave it.
void unix_atime(zip_member *m, const unsigned char *p)
{
    // Unix times have whole seconds, so the nanoseconds are reset along with the seconds.
    if ((m->flags & ZIP_MEMBER_NTFS_ATIME) == 0) {
        m->atime = time32_beside(m, load_le32(p));
        m->atime_nsec = 0;
        m->flags |= ZIP_MEMBER_ATIME;
    }
}

void unix_mtime(zip_member *m, const unsigned char *p)
{
    // The flag set below also keeps read_local_file_header from putting the coarser DOS time over
    // this value.
    if ((m->flags & ZIP_MEMBER_NTFS_MTIME) == 0) {
        m->mtime = time32_beside(m, load_le32(p));
        m->mtime_nsec = 0;
        m->flags |= ZIP_MEMBER_MTIME;
    }
}

// The first byte says which times are meant; they follow as 4-byte values in the order
// modification, access, change. Each is also checked against the size, because the copy in a
// central directory may name all three and hold just the first. With bits 7 and size 5, the
// modification time is read, off becomes 5 and the other two are skipped.
int extended_timestamp(archive_read *a, const unsigned char *p, size_t size, zip_member *m)
{
    // Without its flag byte the block is malformed; the error goes up through process_extra and
    // makes the whole header fail.
    if (size == 0)
        return extra_failure(a, "Incomplete extended time field");
    const unsigned char bits = p[0];
    size_t off = 1;
    if ((bits & 1) != 0 && off + 4 <= size) {
        // Read before the access time on purpose of order: unix_atime judges its value beside
        // m->mtime, which by then holds this time.
        unix_mtime(m, p + off);
        off += 4;
    }
    if ((bits & 2) != 0 && off + 4 <= size) {
        unix_atime(m, p + off);
        off += 4;
    }
    if ((bits & 4) != 0 && off + 4 <= size) {
        // The change time has no NTFS counterpart among the fields read here, so it is stored
        // without checking for one.
        m->ctime = time32(load_le32(p + off));
        m->flags |= ZIP_MEMBER_CTIME;
    }
    return AR_OK;
}

// Supplies the host system and the mode from a local header's extra data. A streaming read depends
// on it, as the fixed local header has no external attributes. The values present are packed in
// bit order, so a skipped value must still move off.
void extra_attributes(const unsigned char *p, size_t size, zip_member *m)
{
    if (size == 0)
        return;
    const unsigned bitmap = p[0] & 0x7F;
    size_t off = 1;
    // The bitmap goes on for as long as a byte has its high bit set. With 0x85 0x00 the loop stops
    // at off 2, where the values start; the bits acted on are those of the first byte.
    while ((p[off - 1] & 0x80) != 0 && off < size)
        ++off;
    // This is the "version made by" word, whose high byte is the host: 0x0314 gives system 3. It
    // has to be read before the attributes, since mode_from_attributes interprets them by system.
    if ((bitmap & 1) != 0 && off + 2 <= size) {
        m->system = static_cast<unsigned char>(load_le16(p + off) >> 8);
        off += 2;
    }
    // The internal attributes are not used, but their two bytes stand before the external ones.
    if ((bitmap & 2) != 0 && off + 2 <= size)
        off += 2;
    if ((bitmap & 4) != 0 && off + 4 <= size)
        m->mode = mode_from_attributes(m->system, load_le32(p + off));
}

void unicode_path(archive_read *a, zip_reader_state *zip, const unsigned char *p, size_t size, archive_entry *entry)
{
    // The block carries the CRC-32 of the name it belongs to. If a tool renamed the member and
    // left the block behind, the sums differ and the entry keeps its present name. With
    // ignorecrc32 set, the block's name is taken without this comparison.
    if (!zip->ignore_crc32) {
        const char *path = archive_entry_pathname(entry);
        const uint32_t crc = path != nullptr ? checksum_crc32(0, path, std::strlen(path)) : 0;
        if (crc != load_le32(p + 1))
            return;
    }
    if (zip->sconv_utf8 == nullptr)
        zip->sconv_utf8 = charset_conversion_from(a, "UTF-8", 1);
    // The name follows a version byte and the 4-byte CRC, hence the 5. The caller passes blocks of
    // more than 4 bytes, so size - 5 can't wrap; without a converter the entry's name stays.
    if (zip->sconv_utf8 != nullptr)
        archive_entry_copy_pathname_converted(entry, reinterpret_cast<const char *>(p + 5), size - 5, zip->sconv_utf8);
}

// Info-ZIP Unix 3: version 1, then sized uid and gid.
void unix3_ids(const unsigned char *p, size_t size, zip_member *m)
{
    // Other versions may have another layout, so the ids are left untouched.
    if (size < 1 || p[0] != 1)
        return;
    size_t off = 1;
    int64_t *ids[2] = {&m->uid, &m->gid};
    for (int64_t *id : ids) {
        if (off >= size)
            return;
        const size_t width = p[off++];
        // A width reaching past the block ends the parsing; a uid read before it stays.
        if (width > size - off)
            return;
        // Ids of other widths are stepped over and leave the member's value. Example: 01 04 E8 03
        // 00 00 04 E8 03 00 00 sets uid and gid to 1000.
        if (width == 2)
            *id = load_le16(p + off);
        else if (width == 4)
            *id = load_le32(p + off);
        off += width;
    }
}

// Reads the extra-field blocks into the member; the Unicode path only when
// an entry is given (local headers).
int process_extra(archive_read *a, const unsigned char *p, size_t length, zip_member *m, archive_entry *entry)
{
    zip_reader_state *zip = zip_state_of(a);
    // One to three bytes can't hold a block header. They pass as padding if they are all zero and
    // are an error otherwise.
    if (length > 0 && length < 4) {
        for (size_t i = 0; i < length; ++i)
            if (p[i] != 0) {
                archive_set_error(a, AR_ERRNO_FILE_FORMAT,
                                  "Too-small extra data: Need at least 4 bytes, but only found %d bytes",
                                  static_cast<int>(length));
                return AR_FAILED;
            }
        return AR_OK;
    }
    size_t off = 0;
    // off stays at or below length because each block is checked before it is stepped over, so the
    // subtraction doesn't wrap. One to three bytes left after the last block are ignored.
    while (length - off >= 4) {
        const uint16_t id = load_le16(p + off);
        const size_t size = load_le16(p + off + 2);
        // The declared size must fit what remains after the 4-byte block header; the parsers
        // called below rely on this for their reads.
        if (size > length - off - 4) {
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Extra data overflow: Need %d bytes but only found %d bytes",
                              static_cast<int>(size + 4), static_cast<int>(length - off));
            return AR_FAILED;
        }
        const unsigned char *data = p + off + 4;
        switch (id) {
        case ZIP_EXTRA_ZIP64: {
            m->flags |= ZIP_MEMBER_ZIP64;
            const unsigned char *q = data;
            size_t left = size;
            // The order is fixed by the format. With an uncompressed size of 0xFFFFFFFF and a
            // compressed size of 100, the first 8 bytes go to the uncompressed size and the
            // compressed size takes none.
            if (zip64_field(a, &q, &left, &m->uncompressed_size, "Malformed 64-bit uncompressed size") != AR_OK ||
                zip64_field(a, &q, &left, &m->compressed_size, "Malformed 64-bit compressed size") != AR_OK ||
                zip64_field(a, &q, &left, &m->local_header_offset, "Malformed 64-bit local header offset") != AR_OK)
                return AR_FAILED;
            break;
        }
        case ZIP_EXTRA_NTFS:
            ntfs_times(data, size, m);
            break;
        case ZIP_EXTRA_PKWARE_UNIX:  // the same layout, all of it required
            // A shorter block of this kind is skipped as a whole, where the Info-ZIP one below may
            // hold just the times.
            if (size < 12)
                break;
            [[fallthrough]];
        case ZIP_EXTRA_INFOZIP_UNIX:
            // The access time comes first here, so it is judged beside the modification time the
            // member already had, not the one in this block.
            if (size >= 8) {
                unix_atime(m, data);
                unix_mtime(m, data + 4);
            }
            if (size >= 12) {
                m->uid = load_le16(data + 8);
                m->gid = load_le16(data + 10);
            }
            break;
        case ZIP_EXTRA_TIMESTAMP:
            if (extended_timestamp(a, data, size, m) != AR_OK)
                return AR_FAILED;
            break;
        case ZIP_EXTRA_ATTRIBUTES:
            extra_attributes(data, size, m);
            break;
        case ZIP_EXTRA_UNICODE_PATH:
            // More than 4 bytes are needed for the version byte and the CRC that unicode_path
            // reads. The central pass hands in no entry, so the block has no effect there.
            if (size > 4 && entry != nullptr)
                unicode_path(a, zip, data, size, entry);
            break;
        case ZIP_EXTRA_INFOZIP_UNIX2:
            // A block of size 0 is accepted and leaves both ids as they are.
            if (size >= 2)
                m->uid = load_le16(data);
            if (size >= 4)
                m->gid = load_le16(data + 2);
            break;
        case ZIP_EXTRA_INFOZIP_UNIX3:
            unix3_ids(data, size, m);
            break;
        case ZIP_EXTRA_AES:
            if (size < 6)
                return extra_failure(a, "Incomplete AES field");
            // The two letters identify the block; without them it is passed over and the AES
            // fields keep their values.
            if (data[2] == 'A' && data[3] == 'E') {
                m->aes_vendor = load_le16(data);
                m->aes_strength = data[4];
                m->aes_method = data[5];
            }
            break;
        // An unknown block is no error, as its declared size is enough to step over it.
        default:
            break;
        }
        off += 4 + size;
    }
    return AR_OK;
}

// ---- bidding ----

int streaming_bid(archive_read *a, int)
{
    // Looks at the first four bytes without consuming them. Fewer than four give -1, data that
    // isn't a zip gives 0.
    const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, 4, nullptr));
    if (p == nullptr)
        return -1;
    if (p[0] != 'P' || p[1] != 'K')
        return 0;
    // An archive may start with something other than a local header: an empty one starts with its
    // end record. streaming_read_header then searches on from there.
    if ((p[2] == '0' && p[3] == '0') || zip_is_signature(p, zip_sig_central) || zip_is_signature(p, zip_sig_local) ||
        zip_is_signature(p, zip_sig_end) || zip_is_signature(p, zip_sig_end64) || zip_is_signature(p, zip_sig_descriptor))
        return streaming_bid_value;
    return 0;
}

// The end record at file offset `at` (its 22 bytes at p): disk numbers 0,
// equal counts and a directory that fits before it.
int end_record_bid(zip_reader_state *zip, const unsigned char *p, int64_t at)
{
    if (load_le16(p + 4) != 0 || load_le16(p + 6) != 0 || load_le16(p + 8) != load_le16(p + 10))
        return 0;
    // Both are widened to 64 bits before they are added, so two large 32-bit values can't wrap
    // round and pass the test.
    const int64_t size = load_le32(p + 12), offset = load_le32(p + 16);
    if (size + offset > at)
        return 0;
    // The directory is placed by counting back from the end record, not by the recorded offset, so
    // bytes put in front of the archive do no harm. With the record at 1500, a size of 300 and a
    // recorded offset of 1000, the directory is at 1200. The recorded 1000 is kept so that
    // read_central_directory can find the shift of 200.
    zip->directory_offset = at - size;
    zip->recorded_directory_offset = offset;
    zip->declared_entries = load_le16(p + 10);
    return seekable_bid_value;
}

// The zip64 end record named by a locator just before the end record at `at`.
int zip64_bid(archive_read *a, zip_reader_state *zip, const unsigned char *tail, int64_t tail_start, int64_t at)
{
    // The locator directly precedes the end record. It must lie within the copied tail, or the
    // pointer below would land before the buffer.
    if (at - tail_start < static_cast<int64_t>(zip_locator64_size))
        return 0;
    const unsigned char *locator = tail + (at - tail_start) - zip_locator64_size;
    // The zip64 end record has to be on disk 0 of a single disk, matching the plain record's
    // refusal of split archives.
    if (!zip_is_signature(locator, zip_sig_locator64) || load_le32(locator + 4) != 0 || load_le32(locator + 16) != 1)
        return 0;
    const uint64_t record_offset = load_le64(locator + 8);
    // Done while the offset is unsigned; what passes is no larger than `at` and so converts to a
    // signed offset unchanged.
    if (record_offset > static_cast<uint64_t>(at))
        return 0;
    if (__archive_read_seek(a, static_cast<int64_t>(record_offset), SEEK_SET) < 0)
        return 0;
    const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, zip_end64_record_size, nullptr));
    if (p == nullptr || !zip_is_signature(p, zip_sig_end64))
        return 0;
    const uint64_t record_size = load_le64(p + 4);
    // The size field doesn't count the first 12 bytes of the record: 44 is the fixed 56 bytes less
    // 12, and 16372 is 16384 less 12. Disk numbers and counts follow the same rules as in
    // end_record_bid.
    if (record_size < 44 || record_size > 16372 || load_le32(p + 16) != 0 || load_le32(p + 20) != 0 ||
        load_le64(p + 24) != load_le64(p + 32))
        return 0;
    const uint64_t directory = load_le64(p + 48);
    if (directory > record_offset)
        return 0;
    // Both offsets get the same value, so the later correction is 0 unless the first directory
    // signature is found further on.
    zip->directory_offset = zip->recorded_directory_offset = static_cast<int64_t>(directory);
    zip->declared_entries = load_le64(p + 32);
    return seekable_bid_value;
}

int seekable_bid(archive_read *a, int best_bid)
{
    // Another format has already offered more, so the seeks and the copy of the tail are spared.
    if (best_bid > seekable_bid_value)
        return -1;
    zip_reader_state *zip = zip_state_of(a);
    // An input that can't seek, or an empty one, ends the bid here and leaves the field to the
    // streaming reader.
    const int64_t file_size = __archive_read_seek(a, 0, SEEK_END);
    if (file_size <= 0)
        return 0;
    const int64_t tail_size = file_size < static_cast<int64_t>(seekable_bid_tail) ? file_size : seekable_bid_tail;
    const int64_t tail_start = file_size - tail_size;
    if (tail_size < static_cast<int64_t>(zip_end_record_size) || __archive_read_seek(a, tail_start, SEEK_SET) < 0)
        return 0;
    const auto *peeked = static_cast<const unsigned char *>(__archive_read_peek(a, static_cast<size_t>(tail_size), nullptr));
    if (peeked == nullptr)
        return 0;
    // The zip64 check seeks and so invalidates the peeked bytes: keep a copy.
    std::unique_ptr<unsigned char[]> tail(new (std::nothrow) unsigned char[static_cast<size_t>(tail_size)]);
    if (tail == nullptr)
        return 0;
    std::memcpy(tail.get(), peeked, static_cast<size_t>(tail_size));
    const unsigned char *p = tail.get();
    // Searches backwards for P K 05 06, so the last end record is met first. The byte at i tells
    // how far to step: a 5 can be the third byte of a signature, so the next start tried is i - 2;
    // a byte that isn't in the signature rules out four starts at once. Without an archive comment
    // the first try hits.
    for (int64_t i = tail_size - static_cast<int64_t>(zip_end_record_size); i >= 0;) {
        switch (p[i]) {
        case 5: i -= 2; break;
        case 6: i -= 3; break;
        case 'K': i -= 1; break;
        case 'P':
            if (zip_is_signature(p + i, zip_sig_end)) {
                // Both checks run on purpose. If both accept, zip64_bid has run last and its
                // offsets and entry count replace those of the plain record.
                const int plain = end_record_bid(zip, p + i, tail_start + i);
                const int wide = zip64_bid(a, zip, p, tail_start, tail_start + i);
                if (plain > 0 || wide > 0)
                    return plain > wide ? plain : wide;
            }
            // A 'P' can only be the first byte of a signature, so the three starts before it are
            // ruled out as well.
            i -= 4;
            break;
        default: i -= 4; break;
        }
    }
    return 0;
}

// ---- header reading ----

// Moves to the next "PK" whose two following bytes are one of `pairs`:
// 1 there (*found the pair's index), 0 at the end of the input, AR_FATAL.
int find_signature(archive_read *a, std::initializer_list<const unsigned char *> pairs, int *found)
{
    for (;;) {
        ar_ssize_t avail = 0;
        const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, 4, &avail));
        // Fewer than four bytes left: a negative count is a read error, otherwise the input has
        // ended.
        if (p == nullptr)
            return avail < 0 ? AR_FATAL : 0;
        for (ar_ssize_t i = 0; i + 4 <= avail; ++i) {
            if (p[i] != 'P' || p[i + 1] != 'K')
                continue;
            int index = 0;
            for (const unsigned char *pair : pairs) {
                if (p[i + 2] == pair[0] && p[i + 3] == pair[1]) {
                    *found = index;
                    // The signature itself is not consumed; the caller peeks at it again as part
                    // of the header.
                    return __archive_read_discard(a, i) < 0 ? AR_FATAL : 1;
                }
                ++index;
            }
        }
        // Keeps the last three bytes, which may begin a signature split across two reads. With 10
        // bytes available, starts 0 to 6 were tested and 7 bytes are dropped. At least four were
        // available, so each round moves on.
        if (__archive_read_discard(a, avail - 3) < 0)
            return AR_FATAL;
    }
}

int truncated_header(archive_read *a)
{
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Truncated ZIP file header");
    return AR_FATAL;
}

// A name or link text through `sconv`; a failed conversion keeps the bytes.
int set_converted(archive_read *a, archive_entry *entry, const char *text, size_t length, charset_conversion *sconv,
                  int (*setter)(archive_entry *, const char *, size_t, charset_conversion *), const char *what,
                  bool report)
{
    if (setter(entry, text, length, sconv) == 0)
        return AR_OK;
    // errno tells running out of memory, which ends the read, from text that can't be converted,
    // which doesn't.
    if (errno == ENOMEM) {
        archive_set_error(a, ENOMEM, "Can't allocate memory for %s", what);
        return AR_FATAL;
    }
    // Calling the setter again without a converter stores the bytes as they came, so the entry
    // still has a name or target when the warning is returned.
    setter(entry, text, length, nullptr);
    if (!report)
        return AR_OK;
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "%s cannot be converted from %s to current locale", what,
                      charset_conversion_name(sconv));
    return AR_WARN;
}

// Makes the converter on first use and keeps it for later members. zip_options may have put the
// hdrcharset converter here already. Callers treat null as fatal.
charset_conversion *utf8_conversion(archive_read *a, zip_reader_state *zip)
{
    if (zip->sconv_utf8 == nullptr)
        zip->sconv_utf8 = charset_conversion_from(a, "UTF-8", 1);
    return zip->sconv_utf8;
}

// Settles the file type from the mode and the name.
void fix_mode(archive_entry *entry, zip_member *m)
{
    uint16_t mode = m->mode;
    // A FIFO entry is presented as a regular file with its permissions kept: 0010644 becomes
    // 0100644.
    if ((mode & AE_IFMT) == AE_IFIFO)
        mode = static_cast<uint16_t>((mode & ~AE_IFMT) | AE_IFREG);
    // No attributes were found, for example in a streaming read without an attributes block, or
    // the host is one mode_from_attributes doesn't interpret.
    if (mode == 0)
        mode = 0664;
    if (m->system == ZIP_SYSTEM_MSDOS) {
        const wchar16 *wide = archive_entry_pathname_w(entry);
        if (wide != nullptr) {
            std::u16string path(reinterpret_cast<const char16_t *>(wide));
            // Backslashes are taken as separators only if the name has no slash at all; in a mixed
            // name they may be ordinary characters. This has to precede the trailing-slash test
            // below: "dir\sub\" must already be "dir/sub/" to be seen as a directory.
            if (path.find(u'\\') != std::u16string::npos && path.find(u'/') == std::u16string::npos) {
                for (char16_t &c : path)
                    if (c == u'\\')
                        c = u'/';
                archive_entry_copy_pathname_w(entry, reinterpret_cast<const wchar16 *>(path.c_str()));
            }
        }
    }
    const char *name = archive_entry_pathname(entry);
    std::string path = name != nullptr ? name : "";
    const bool ends_in_slash = !path.empty() && path.back() == '/';
    if ((mode & AE_IFMT) != AE_IFDIR) {
        // The trailing slash outranks the recorded type. Search permission is added, so 0664
        // becomes a directory with 0775.
        if (ends_in_slash)
            mode = static_cast<uint16_t>((mode & ~AE_IFMT) | AE_IFDIR | 0111);
        else if ((mode & AE_IFMT) == 0)
            mode |= AE_IFREG;
    }
    // The other way round, a directory known by its mode gets the slash, so that directory names
    // leave here in one form.
    if ((mode & AE_IFMT) == AE_IFDIR && !ends_in_slash) {
        path.push_back('/');
        archive_entry_copy_pathname(entry, path.c_str());
    }
    m->mode = mode;
}

// Compares the local header's values with the central directory's.
int reconcile_with_central(archive_read *a, zip_member *m, const zip_member &central)
{
    zip_reader_state *zip = zip_state_of(a);
    int status = AR_OK;
    // The central directory supplies the lengths, so the member no longer has to be read as one
    // whose size comes after the data. zip_size_known then answers true, and an empty member can
    // be ended at once.
    m->zip_flags &= static_cast<uint16_t>(~ZIP_FLAG_LENGTH_AT_END);
    // Writers that learn the CRC after the data leave 0 in the local header, so 0 is filled in
    // rather than reported as a mismatch.
    if (m->crc32 == 0) {
        m->crc32 = central.crc32;
    } else if (m->crc32 != central.crc32 && !zip->ignore_crc32) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Inconsistent CRC32 values");
        status = AR_WARN;
    }
    struct {
        int64_t *local;
        int64_t central;
        const char *message;
    } sizes[] = {
        {&m->compressed_size, central.compressed_size,
         "Inconsistent compressed size: %jd in central directory, %jd in local header"},
        {&m->uncompressed_size, central.uncompressed_size,
         "Inconsistent uncompressed size: %jd in central directory, %jd in local header"},
    };
    for (auto &s : sizes) {
        // 0 and 0xFFFFFFFF are placeholders for a length given elsewhere and are replaced. Two
        // real but different values give a warning, and the local one stays in use.
        if (*s.local == 0 || *s.local == 0xFFFFFFFF) {
            *s.local = s.central;
        } else if (*s.local != s.central) {
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, s.message, static_cast<intmax_t>(s.central),
                              static_cast<intmax_t>(*s.local));
            status = AR_WARN;
        }
    }
    return status;
}

// A symbolic link's target, which is the member's data.
int read_link_target(archive_read *a, archive_entry *entry, zip_member *m)
{
    zip_reader_state *zip = zip_state_of(a);
    // Tested before anything is read, because a stored target is peeked in one piece.
    if (m->compressed_size > max_link_size) {
        archive_set_error(a, AR_ERRNO_MISC, "Zip file with oversized link entry");
        return AR_FATAL;
    }
    archive_entry_set_size(entry, 0);
    // An encrypted target is decrypted like data, or it would be taken as
    // the bytes of its ciphertext.
    if (zip->decrypt_pending) {
        const int r = zip_begin_decryption(a, zip);
        if (r != AR_OK)
            return r;
    }
    std::string target;
    int64_t stored = -1;  // the stored target's length, consumed below
    if (m->method == ZIP_METHOD_STORED) {
        // A negative remainder would turn into a huge size_t in the peek below, so it is raised to
        // 0.
        stored = std::max<int64_t>(zip->entry_bytes_remaining, 0);
        const void *p = __archive_read_peek(a, static_cast<size_t>(stored), nullptr);
        if (p == nullptr) {
            archive_set_error(a, AR_ERRNO_MISC, "Truncated Zip file");
            return AR_FATAL;
        }
        target.assign(static_cast<const char *>(p), static_cast<size_t>(stored));
        // Decrypts from the read buffer into the copy; the peeked bytes themselves are read-only.
        if (zip->traditional_encryption)
            zip_decrypt(zip, static_cast<const unsigned char *>(p), reinterpret_cast<unsigned char *>(target.data()),
                        target.size());
    } else {
        // Methods other than stored and deflated take the AR_FAILED path without any data being
        // read, and get the message that names the method.
        const int r = m->method == ZIP_METHOD_DEFLATED ? zip_inflate_all(a, zip, &target, max_link_size) : AR_FAILED;
        if (r == AR_FATAL) {
            archive_set_error(a, AR_ERRNO_MISC, "Zip file with oversized link entry");
            return AR_FATAL;
        }
        if (r != AR_OK) {
            archive_set_error(a, AR_ERRNO_FILE_FORMAT,
                              "Unsupported ZIP compression method during decompression of link entry (%d: %s)",
                              static_cast<int>(m->method), zip_method_name(m->method));
            return AR_FAILED;
        }
    }
    const bool utf8 = (m->zip_flags & ZIP_FLAG_UTF8_NAME) != 0;
    // Here a converter chosen with hdrcharset comes before the member's UTF-8 flag; for the
    // pathname the flag comes first.
    charset_conversion *sconv = zip->opt_sconv;
    if (sconv == nullptr && utf8 && (sconv = utf8_conversion(a, zip)) == nullptr)
        return AR_FATAL;
    if (sconv == nullptr)
        sconv = zip->sconv_default;
    // A target marked as UTF-8 and passed through the UTF-8 converter keeps its raw bytes without
    // a warning if the conversion fails.
    const bool quiet = utf8 && sconv == zip->sconv_utf8;
    int status = set_converted(a, entry, target.data(), target.size(), sconv, archive_entry_copy_symlink_converted,
                               "Symlink", !quiet);
    if (status == AR_FATAL)
        return AR_FATAL;
    // The data has been used up as the target. With the sizes at 0 the caller sets no bytes
    // remaining, so the same data isn't offered as file contents.
    m->compressed_size = m->uncompressed_size = 0;
    // Dropped only now, after the target was copied and decrypted, because the peeked bytes
    // needn't outlast the discard. For a deflated target stored is still -1 and nothing is dropped
    // here.
    if (stored >= 0 && __archive_read_discard(a, stored) < 0) {
        archive_set_error(a, AR_ERRNO_MISC, "Read error skipping symlink target name");
        return AR_FATAL;
    }
    return status;
}

// The modification time is set without a flag test, since the DOS time in the header provides one
// at least. The other times are set only when some extra field gave them.
void set_entry_fields(archive_entry *entry, const zip_member *m)
{
    archive_entry_set_mode(entry, m->mode);
    archive_entry_set_uid(entry, m->uid);
    archive_entry_set_gid(entry, m->gid);
    archive_entry_set_mtime(entry, m->mtime, m->mtime_nsec);
    if ((m->flags & ZIP_MEMBER_CTIME) != 0)
        archive_entry_set_ctime(entry, m->ctime, 0);
    if ((m->flags & ZIP_MEMBER_ATIME) != 0)
        archive_entry_set_atime(entry, m->atime, m->atime_nsec);
    if ((m->flags & ZIP_MEMBER_BIRTHTIME) != 0)
        archive_entry_set_birthtime(entry, m->birthtime, m->birthtime_nsec);
}

int read_local_file_header(archive_read *a, archive_entry *entry, zip_reader_state *zip)
{
    zip_member *m = zip->entry;
    // In a seekable read *m holds the central directory's values, which the code below overwrites
    // with the local ones; reconcile_with_central needs this copy.
    const zip_member central = *m;
    // The state is shared by all members, so what the previous one left is cleared before the
    // first early return.
    zip->end_of_entry = false;
    zip->entry_compressed_bytes_read = 0;
    zip->entry_uncompressed_bytes_read = 0;
    zip->entry_crc32 = zip->crc32_func(0, nullptr, 0);
    zip->decrypt_pending = false;
    zip->traditional_encryption = false;
    zip->decrypted_bytes = 0;
    zip->decompress_init = false;
    // Done once per archive. The compat-2x option sets the flag beforehand and so prevents the
    // default converter from being looked up.
    if (!zip->init_default_conversion) {
        zip->sconv_default = charset_conversion_default_read(a);
        zip->init_default_conversion = true;
    }

    const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, zip_local_header_size, nullptr));
    if (p == nullptr)
        return truncated_header(a);
    if (!zip_is_signature(p, zip_sig_local)) {
        archive_set_error(a, AR_ERRNO_MISC, "Damaged Zip archive");
        return AR_FATAL;
    }
    const int version = p[4];
    m->system = p[5];
    m->zip_flags = load_le16(p + 6);
    if ((m->zip_flags & (ZIP_FLAG_ENCRYPTED | ZIP_FLAG_STRONG_ENCRYPTION)) != 0) {
        zip->encryption_status = 1;
        archive_entry_set_is_data_encrypted(entry, 1);
        const uint16_t all = ZIP_FLAG_ENCRYPTED | ZIP_FLAG_STRONG_ENCRYPTION | ZIP_FLAG_CENTRAL_ENCRYPTED;
        // With all three flags set the header's own fields are masked, so there is no usable name
        // to go on with.
        if ((m->zip_flags & all) == all) {
            archive_entry_set_is_metadata_encrypted(entry, 1);
            return AR_FATAL;
        }
    }
    zip->decrypt_pending = (m->zip_flags & (ZIP_FLAG_ENCRYPTED | ZIP_FLAG_STRONG_ENCRYPTION)) != 0;
    m->method = p[8];
    // The flag is set if an extra field in the central directory gave a time, which is then kept
    // over the DOS time with its 2-second steps.
    if ((m->flags & ZIP_MEMBER_MTIME) == 0) {
        m->mtime = dos_time_to_unix(load_le32(p + 10));
        m->mtime_nsec = 0;
    }
    m->crc32 = load_le32(p + 14);
    // The byte a password is checked against: the high byte of the CRC, or the high byte of the
    // DOS time when the CRC wasn't known as the header was written. Chosen here, before
    // reconcile_with_central clears the flag.
    m->decrypted_check = (m->zip_flags & ZIP_FLAG_LENGTH_AT_END) != 0 ? p[11] : p[17];
    m->compressed_size = load_le32(p + 18);
    m->uncompressed_size = load_le32(p + 22);
    const size_t name_length = load_le16(p + 26), extra_length = load_le16(p + 28);
    // All fixed fields must be taken out by now, as p may not be used after the bytes are
    // consumed.
    if (consume(a, zip_local_header_size) != AR_OK)
        return AR_FATAL;

    int status = AR_OK;
    const char *name = static_cast<const char *>(__archive_read_peek(a, name_length, nullptr));
    if (name == nullptr)
        return truncated_header(a);
    // The member's UTF-8 flag overrides both converters chosen here, because the writer has stated
    // the name's encoding.
    charset_conversion *sconv = zip->opt_sconv != nullptr ? zip->opt_sconv : zip->sconv_default;
    if ((m->zip_flags & ZIP_FLAG_UTF8_NAME) != 0 && (sconv = utf8_conversion(a, zip)) == nullptr)
        return AR_FATAL;
    status = set_converted(a, entry, name, name_length, sconv, archive_entry_copy_pathname_converted, "Pathname", true);
    if (status == AR_FATAL || consume(a, static_cast<int64_t>(name_length)) != AR_OK)
        return AR_FATAL;

    const auto *extra = static_cast<const unsigned char *>(__archive_read_peek(a, extra_length, nullptr));
    if (extra == nullptr)
        return truncated_header(a);
    // Has to run after the name is set, since a Unicode path block compares itself with that name
    // and may replace it.
    if (process_extra(a, extra, extra_length, m, entry) != AR_OK)
        return AR_FATAL;
    if (consume(a, static_cast<int64_t>(extra_length)) != AR_OK)
        return AR_FATAL;

    // Waits for the extra fields, which may have changed the system, the mode and the name that
    // the type depends on.
    fix_mode(entry, m);
    zip->entry_filetype = m->mode & AE_IFMT;
    if ((m->flags & ZIP_MEMBER_FROM_CENTRAL) != 0) {
        // Runs before any size is handed to the entry, so that placeholders in the local header
        // don't reach the caller. Status codes get smaller as they get worse, so the comparison
        // keeps the worst.
        const int r = reconcile_with_central(a, m, central);
        if (r < status)
            status = r;
    }
    set_entry_fields(entry, m);

    if ((m->mode & AE_IFMT) == AE_IFLNK) {
        zip->entry_bytes_remaining = m->compressed_size;
        const int r = read_link_target(a, entry, m);
        if (r == AR_FATAL || r == AR_FAILED)
            return r;
        if (r < status)
            status = r;
    } else if (zip_size_known(m)) {
        archive_entry_set_size(entry, m->uncompressed_size);
    }
    // Set again for links as well, whose sizes read_link_target has changed to 0.
    zip->entry_bytes_remaining = m->compressed_size;
    // With no bytes to come the member ends at once. If the length follows the data, a 0 here just
    // means "not known yet" and the data has to be read.
    if ((m->zip_flags & ZIP_FLAG_LENGTH_AT_END) == 0 && zip->entry_bytes_remaining < 1)
        zip->end_of_entry = true;

    zip->format_name = "ZIP " + std::to_string(version / 10) + "." + std::to_string(version % 10) + " (" +
                       zip_method_name(m->method) + ")";
    // The archive keeps a bare pointer, so the string lives in the reader state and is valid until
    // the next header rewrites it. A version byte of 20 is shown as 2.0.
    a->archive_format_name = zip->format_name.c_str();
    return status;
}

// The first steps of both readers' read_header.
int begin_header(archive_read *a, zip_reader_state *zip)
{
    a->archive_format = AR_FORMAT_ZIP;
    if (a->archive_format_name == nullptr)
        a->archive_format_name = "ZIP";
    // A negative status means nothing is known yet; once headers are read it becomes 0, and an
    // encrypted member raises it to 1.
    if (zip->encryption_status < 0)
        zip->encryption_status = 0;
    __archive_read_restart_passphrases(a);
    // Bytes the data path has handed out but not yet dropped go first, so that the position is
    // right before either reader looks for the next header.
    const int r = consume(a, zip->unconsumed);
    zip->unconsumed = 0;
    return r;
}

int streaming_read_header(archive_read *a, archive_entry *entry)
{
    zip_reader_state *zip = zip_state_of(a);
    if (begin_header(a, zip) != AR_OK)
        return AR_FATAL;
    // A fresh member for each header: flags left from the previous one would keep its times, and
    // the extra fields would add to stale values.
    zip->stream_member = zip_member{};
    zip->entry = &zip->stream_member;
    int found = 0;
    const int r = find_signature(a, {zip_sig_central, zip_sig_end, zip_sig_end64, zip_sig_local}, &found);
    // The input ended without a directory or end record, so it was cut off; a complete archive
    // leaves through AR_EOF below.
    if (r == 0)
        return truncated_header(a);
    if (r < 0)
        return AR_FATAL;
    // 3 is the position of zip_sig_local in the list above and must follow any reordering. The
    // other three signatures mark the directory or the end record, after which no members come.
    if (found != 3)
        return AR_EOF;
    return read_local_file_header(a, entry, zip);
}

// Files the member under the trees; with Mac extensions the "__MACOSX/"
// companions go to their own tree.
void file_member(zip_reader_state *zip, zip_member *m)
{
    const std::string &name = m->name;
    if (!zip->process_mac_extensions) {
        rb_tree_insert(&zip->by_offset, m);
        return;
    }
    if (!name.starts_with(mac_prefix)) {
        rb_tree_insert(&zip->by_offset, m);
        // Builds the path the companion would have: "a/b.txt" gives "__MACOSX/a/._b.txt" and
        // "dir/" gives "__MACOSX/._dir". The trailing slash is removed first, or the last
        // component would be empty.
        std::string_view base(name);
        if (!base.empty() && base.back() == '/')
            base.remove_suffix(1);
        const size_t slash = base.rfind('/');
        const std::string_view dir = slash == std::string_view::npos ? std::string_view{} : base.substr(0, slash + 1);
        const std::string_view last = slash == std::string_view::npos ? base : base.substr(slash + 1);
        m->rsrcname = std::string(mac_prefix) + std::string(dir) + "._" + std::string(last);
        return;
    }
    // The prefix guarantees a slash, so slash + 1 is the start of the last component.
    const size_t slash = name.rfind('/');
    const std::string_view last = std::string_view(name).substr(slash + 1);
    if (name.back() == '/' || last.starts_with("._")) {
        rb_tree_insert(&zip->companions, m);
        return;
    }
    // An ordinary file that merely lives under "__MACOSX/" is listed like others. The loop then
    // moves its parent directories, if filed as companions earlier, back into the listing: for
    // "__MACOSX/x/f" it looks up "__MACOSX/" and "__MACOSX/x/".
    rb_tree_insert(&zip->by_offset, m);
    for (size_t end = name.find('/'); end != std::string::npos; end = name.find('/', end + 1)) {
        const std::string prefix = name.substr(0, end + 1);
        rb_node *dir = rb_tree_find(&zip->companions, &prefix);
        if (dir != nullptr) {
            // The member is itself the tree node, with one set of links, so it must leave one tree
            // before it enters the other.
            rb_tree_remove(&zip->companions, dir);
            rb_tree_insert(&zip->by_offset, dir);
        }
    }
}

int invalid_directory(archive_read *a)
{
    archive_set_error(a, AR_ERRNO_MISC, "Invalid central directory signature");
    return AR_FATAL;
}

int read_central_header(archive_read *a, zip_reader_state *zip, int64_t correction)
{
    // Peeks at the fixed part to learn the variable lengths, then at everything up to the comment.
    // The second peek may move the buffer, so p is taken anew.
    const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, zip_central_header_size, nullptr));
    if (p == nullptr)
        return truncated_header(a);
    auto member = std::unique_ptr<zip_member>(new (std::nothrow) zip_member{});
    if (member == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate zip entry");
        return AR_FATAL;
    }
    zip_member *m = member.get();
    m->flags = ZIP_MEMBER_FROM_CENTRAL;
    m->system = p[5];
    m->zip_flags = load_le16(p + 8);
    // Noted while the directory is read, so the encryption status is known before any member's
    // data is touched.
    if ((m->zip_flags & (ZIP_FLAG_ENCRYPTED | ZIP_FLAG_STRONG_ENCRYPTION)) != 0)
        zip->encryption_status = 1;
    m->method = p[10];
    m->mtime = dos_time_to_unix(load_le32(p + 12));
    m->crc32 = load_le32(p + 16);
    m->decrypted_check = (m->zip_flags & ZIP_FLAG_LENGTH_AT_END) != 0 ? p[13] : p[19];
    m->compressed_size = load_le32(p + 20);
    m->uncompressed_size = load_le32(p + 24);
    const size_t name_length = load_le16(p + 28), extra_length = load_le16(p + 30), comment_length = load_le16(p + 32);
    m->mode = mode_from_attributes(m->system, load_le32(p + 38));
    m->local_header_offset = load_le32(p + 42);

    p = static_cast<const unsigned char *>(
        __archive_read_peek(a, zip_central_header_size + name_length + extra_length, nullptr));
    if (p == nullptr)
        return truncated_header(a);
    m->name.assign(reinterpret_cast<const char *>(p + zip_central_header_size), name_length);
    // Done before the correction is added, because a zip64 block replaces the offset as it was
    // stored. On failure the member is freed here and appears in no tree.
    if (process_extra(a, p + zip_central_header_size + name_length, extra_length, m, nullptr) != AR_OK)
        return AR_FATAL;
    // An offset the correction would carry past the largest one is no offset.
    m->local_header_offset = correction > 0 && m->local_header_offset > INT64_MAX - correction
                                 ? -1
                                 : m->local_header_offset + correction;
    // The list owns the member and the trees merely link it. Moving the unique_ptr leaves the
    // member's address unchanged, so m stays valid for file_member.
    zip->members.push_back(std::move(member));
    file_member(zip, m);
    return consume(a, static_cast<int64_t>(zip_central_header_size + name_length + extra_length + comment_length));
}

int read_central_directory(archive_read *a, zip_reader_state *zip)
{
    if (__archive_read_seek(a, zip->directory_offset, SEEK_SET) < 0)
        return AR_FATAL;
    int found = 0;
    const int r = find_signature(a, {zip_sig_central, zip_sig_end, zip_sig_end64}, &found);
    if (r <= 0)
        return r == 0 ? invalid_directory(a) : AR_FATAL;
    // The distance between where the directory was found and where the archive says it is. It
    // applies to the members' offsets too, as they are counted from the same start.
    const int64_t correction = a->filter->position - zip->recorded_directory_offset;
    for (;;) {
        const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, 4, nullptr));
        if (p == nullptr)
            return invalid_directory(a);
        // No header where the end record counts some: the directory was not
        // where it said, which an empty listing would hide.
        if (zip_is_signature(p, zip_sig_end) || zip_is_signature(p, zip_sig_end64))
            return zip->members.empty() && zip->declared_entries > 0 ? invalid_directory(a) : AR_OK;
        if (!zip_is_signature(p, zip_sig_central))
            return invalid_directory(a);
        if (read_central_header(a, zip, correction) != AR_OK)
            return AR_FATAL;
    }
}

// The Mac metadata of the companion member, attached to the entry.
int read_mac_metadata(archive_read *a, archive_entry *entry, zip_member *rsrc)
{
    // Returns a warning, not a failure: the file itself stays readable without its metadata, and
    // the position hasn't been changed yet.
    if (rsrc->method != ZIP_METHOD_STORED && rsrc->method != ZIP_METHOD_DEFLATED) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Unsupported ZIP compression method (%s)",
                          zip_method_name(rsrc->method));
        return AR_WARN;
    }
    // The stored copy below takes uncompressed_size bytes out of a peek of compressed_size bytes,
    // so the two must be equal.
    if (rsrc->method == ZIP_METHOD_STORED && rsrc->compressed_size != rsrc->uncompressed_size) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Malformed OS X metadata entry: inconsistent size");
        return AR_FATAL;
    }
    if (rsrc->compressed_size > max_mac_metadata_size || rsrc->uncompressed_size > max_mac_metadata_size) {
        const int64_t size = rsrc->compressed_size > rsrc->uncompressed_size ? rsrc->compressed_size
                                                                              : rsrc->uncompressed_size;
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Mac metadata is too large: %jd > %u MiB",
                          static_cast<intmax_t>(size), 10u);
        return AR_WARN;
    }
    const auto size = static_cast<size_t>(rsrc->uncompressed_size);
    // The extra byte keeps the allocation from being empty when the metadata has size 0.
    std::unique_ptr<unsigned char[]> metadata(new (std::nothrow) unsigned char[size + 1]);
    if (metadata == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate memory for Mac metadata");
        return AR_FATAL;
    }
    // The main member's header has just been read, so this is where its data starts; the seek at
    // the end returns here for the data path.
    const int64_t back = a->filter->position;
    if (rsrc->local_header_offset < 0 || __archive_read_seek(a, rsrc->local_header_offset, SEEK_SET) < 0)
        return AR_FATAL;
    const auto *p = static_cast<const unsigned char *>(__archive_read_peek(a, zip_local_header_size, nullptr));
    if (p == nullptr)
        return truncated_header(a);
    if (!zip_is_signature(p, zip_sig_local)) {
        archive_set_error(a, AR_ERRNO_MISC, "Damaged Zip archive");
        return AR_FATAL;
    }
    // Uses the lengths in the local header, as its extra field may differ in size from the central
    // directory's.
    if (consume(a, static_cast<int64_t>(zip_local_header_size + load_le16(p + 26) + load_le16(p + 28))) != AR_OK)
        return truncated_header(a);
    size_t produced = 0;
    const auto *data = static_cast<const unsigned char *>(
        __archive_read_peek(a, static_cast<size_t>(rsrc->compressed_size), nullptr));
    if (data == nullptr) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
        return AR_FATAL;
    }
    if (rsrc->method == ZIP_METHOD_STORED) {
        std::memcpy(metadata.get(), data, size);
        produced = size;
    } else {
        z_stream z{};
        // Negative window bits select raw deflate data, which is what zip members hold, without a
        // zlib header. Both sizes passed the limit above, so they fit zlib's 32-bit counts.
        if (inflateInit2(&z, -15) != Z_OK) {
            archive_set_error(a, AR_ERRNO_MISC, "Can't initialize ZIP decompression");
            return AR_FATAL;
        }
        z.next_in = const_cast<unsigned char *>(data);
        z.avail_in = static_cast<uInt>(rsrc->compressed_size);
        z.next_out = metadata.get();
        z.avail_out = static_cast<uInt>(size);
        const int r = inflate(&z, Z_FINISH);
        produced = size - z.avail_out;
        inflateEnd(&z);
        // Output that stops early or fills the buffer is accepted, and just the bytes produced are
        // attached.
        if (r != Z_STREAM_END && r != Z_OK && r != Z_BUF_ERROR) {
            archive_set_error(a, AR_ERRNO_MISC, "ZIP decompression failed (%d)", r);
            return AR_FATAL;
        }
    }
    archive_entry_copy_mac_metadata(entry, metadata.get(), produced);
    return __archive_read_seek(a, back, SEEK_SET) < 0 ? AR_FATAL : AR_OK;
}

int seekable_read_header(archive_read *a, archive_entry *entry)
{
    zip_reader_state *zip = zip_state_of(a);
    if (begin_header(a, zip) != AR_OK)
        return AR_FATAL;
    rb_node *next = nullptr;
    if (!zip->directory_read) {
        // Set before the attempt, so a directory that failed to read isn't read a second time.
        zip->directory_read = true;
        if (read_central_directory(a, zip) != AR_OK)
            return AR_FATAL;
        next = rb_tree_iterate(&zip->by_offset, nullptr, RB_DIR_LEFT);
    } else if (zip->entry != nullptr) {
        // Continues to the right of the current member. After the last one zip->entry is null, so
        // further calls keep returning AR_EOF.
        next = rb_tree_iterate(&zip->by_offset, zip->entry, RB_DIR_RIGHT);
    }
    zip->entry = next != nullptr ? member_of(next) : nullptr;
    if (zip->entry == nullptr)
        return AR_EOF;
    zip_member *rsrc = nullptr;
    if (!zip->entry->rsrcname.empty()) {
        rb_node *found = rb_tree_find(&zip->companions, &zip->entry->rsrcname);
        rsrc = found != nullptr ? member_of(found) : nullptr;
    }
    // The position is taken after begin_header has dropped the unconsumed bytes; earlier, the
    // distance would be wrong.
    const int64_t offset = zip->entry->local_header_offset, position = a->filter->position;
    if (offset < 0) {
        archive_set_error(a, AR_ERRNO_MISC, "Damaged Zip archive");
        return AR_FATAL;
    }
    // Going forward the gap is read past; going back, as after an overlapping or longer member,
    // needs a seek.
    if (offset > position ? consume(a, offset - position) != AR_OK
                          : offset < position && __archive_read_seek(a, offset, SEEK_SET) < 0)
        return AR_FATAL;
    int status = read_local_file_header(a, entry, zip);
    // A warning doesn't stop here: the companion is still read, and the worse of the two results
    // is returned.
    if (status == AR_FATAL || status == AR_FAILED || rsrc == nullptr)
        return status;
    const int r = read_mac_metadata(a, entry, rsrc);
    return r < status ? r : status;
}

// ---- options and the rest of the slot ----

int zip_options(archive_read *a, const char *key, const char *value)
{
    zip_reader_state *zip = zip_state_of(a);
    if (std::strcmp(key, "compat-2x") == 0) {
        if (option_given(value))
            zip->init_default_conversion = true;
        return AR_OK;
    }
    if (std::strcmp(key, "hdrcharset") == 0) {
        if (!option_given(value)) {
            archive_set_error(a, AR_ERRNO_MISC, "zip: hdrcharset option needs a character-set name");
            return AR_FAILED;
        }
        zip->opt_sconv = charset_conversion_from(a, value, 0);
        if (zip->opt_sconv == nullptr)
            return AR_FATAL;
        // Sharing the converter lets read_link_target recognise it as the UTF-8 one, and saves
        // utf8_conversion from making another.
        if (std::strcmp(value, "UTF-8") == 0)
            zip->sconv_utf8 = zip->opt_sconv;
        return AR_OK;
    }
    if (std::strcmp(key, "ignorecrc32") == 0) {
        zip->ignore_crc32 = option_given(value);
        // Data reading and header set-up call through this pointer, so both follow the option
        // without testing it.
        zip->crc32_func = zip->ignore_crc32 ? no_crc32 : checksum_crc32;
        return AR_OK;
    }
    if (std::strcmp(key, "mac-ext") == 0) {
        zip->process_mac_extensions = option_given(value);
        return AR_OK;
    }
    // Tells the caller that the key isn't one of this reader's options.
    return AR_WARN;
}

int zip_capabilities(archive_read *) { return 3; }

int zip_encryption_status(archive_read *a)
{
    const zip_reader_state *zip = zip_state_of(a);
    return zip != nullptr ? zip->encryption_status : -1;
}

int zip_cleanup(archive_read *a)
{
    zip_reader_state *zip = zip_state_of(a);
    // The data path's resources are released first, while the state that refers to them still
    // exists. Deleting the state then frees the members along with it.
    if (zip != nullptr)
        zip_release_data(zip);
    delete zip;
    a->format->data = nullptr;
    return AR_OK;
}

zip_reader_state *new_state(archive_handle *handle)
{
    auto *zip = new (std::nothrow) zip_reader_state{};
    if (zip == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate zip data");
        return nullptr;
    }
    // Set at once, because read_local_file_header calls it for each member whether or not an
    // option was given.
    zip->crc32_func = checksum_crc32;
    rb_tree_init(&zip->by_offset, &offset_order);
    rb_tree_init(&zip->companions, &name_order);
    return zip;
}

int register_reader(archive_handle *handle, const char *caller, bool seekable)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, caller) != AR_OK)
        return AR_FATAL;
    zip_reader_state *zip = new_state(handle);
    if (zip == nullptr)
        return AR_FATAL;
    const int r = __archive_read_register_format(
        as_read(handle), {
                             .data = zip,
                             .name = "zip",
                             .bid = seekable ? seekable_bid : streaming_bid,
                             .options = zip_options,
                             .read_header = seekable ? seekable_read_header : streaming_read_header,
                             .read_data = zip_read_data,
                             .read_data_skip = seekable ? zip_read_data_skip_seekable : zip_read_data_skip,
                             .cleanup = zip_cleanup,
                             .capabilities = zip_capabilities,
                             .encryption_status = zip_encryption_status,
                         });
    // On success the state belongs to the registered format and zip_cleanup deletes it; when
    // registration fails nobody else will, so it is deleted here.
    if (r != AR_OK)
        delete zip;
    return r;
}

}  // namespace

bool zip_size_known(const zip_member *member)
{
    // A member whose length follows its data can still have a known size, if the header or a zip64
    // block gave a real one. With the flag set, 0 and 0xFFFFFFFF count as unknown.
    return (member->zip_flags & ZIP_FLAG_LENGTH_AT_END) == 0 ||
           (member->uncompressed_size > 0 && member->uncompressed_size != 0xFFFFFFFF);
}

int archive_read_support_format_zip_seekable(archive_handle *handle)
{
    return register_reader(handle, "archive_read_support_format_zip_seekable", true);
}

int archive_read_support_format_zip(archive_handle *handle)
{
    // Each registration gets its own state. If the streaming reader can't be registered the
    // seekable one isn't tried; if the second fails, the first stays registered and the failure is
    // returned.
    const int r = register_reader(handle, "archive_read_support_format_zip", false);
    if (r != AR_OK)
        return r;
    return archive_read_support_format_zip_seekable(handle);
}
