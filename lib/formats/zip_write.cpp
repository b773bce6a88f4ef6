// The zip writer's header side: selection, options, and for each entry its
// local header (written at once) and its central record (kept in memory and
// completed when the entry finishes).
#include "formats/zip_write.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <new>

#include "core/byte_order.h"
#include "core/charset.h"
#include "core/crc32.h"
#include "core/entry.h"
#include "disk/file_layer.h"
#include "formats/zip_format.h"
#include "win.h"

namespace {

// Extra-field blocks with their 4-byte headers.
constexpr size_t unix3_block_size = 4 + 11;
// Header, one flag byte and up to three 32-bit times, 17 bytes when all three are present.
constexpr size_t timestamp_block_max = 4 + 1 + 3 * 4;
constexpr size_t zip64_marker_size = 4;
constexpr size_t attributes_block_size = 4 + 9;
// Sizes the stack buffer in write_local_header: 15 + 17 + 4 + 13 = 49 bytes, the case where every
// block is present. A new local block must be added to this sum, as the functions that fill the
// buffer are given no length.
constexpr size_t local_extra_max = unix3_block_size + timestamp_block_max + zip64_marker_size + attributes_block_size;
constexpr int64_t encryption_overhead = static_cast<int64_t>(zip_encryption_header_size);
constexpr int max_threads = 32767;

// Ignores its arguments. While the fakecrc32 option has it installed, entry_crc32 starts at 0 and
// a link's stored CRC stays 0. It must keep the signature of checksum_crc32 because both go into
// crc32_func.
uint32_t fake_crc32(uint32_t, const void *, size_t) { return 0; }

// Appends an extra-field block header (id and data size).
unsigned char *put_block_header(unsigned char *p, uint16_t id, uint16_t size)
{
    // Returns the position just after the header, where the block's data starts. The size counts
    // the data alone, so callers subtract these 4 bytes from their block size constants.
    store_le16(p, id);
    store_le16(p + 2, size);
    return p + 4;
}

// ---- options ----

int compression_option(archive_write *a, zip_writer_state *zip, const char *value)
{
    if (value == nullptr) {
        archive_set_error(a, AR_ERRNO_MISC, "%s: compression option needs a compression name", a->format_name);
        return AR_FAILED;
    }
    if (std::strcmp(value, "deflate") == 0) {
        zip->requested_compression = ZIP_METHOD_DEFLATED;
        return AR_OK;
    }
    if (std::strcmp(value, "store") == 0) {
        zip->requested_compression = ZIP_METHOD_STORED;
        return AR_OK;
    }
    for (const char *unsupported : {"bzip2", "lzma", "xz", "zstd"}) {
        if (std::strcmp(value, unsupported) == 0)
            archive_set_error(a, AR_ERRNO_MISC, "%s compression not supported", unsupported);
    }
    return AR_FAILED;
}

// Takes exactly one digit. "9" is accepted, while "10" or "x" puts the level back to 6 and returns
// a warning. Level 0 switches the method to stored; levels 1 to 9 pick deflate only if no method
// was requested yet, so an earlier "store" stays in force.
int compression_level_option(zip_writer_state *zip, const char *value)
{
    if (value == nullptr)
        return AR_WARN;
    if (value[0] < '0' || value[0] > '9' || value[1] != '\0') {
        zip->compression_level = 6;
        return AR_WARN;
    }
    zip->compression_level = value[0] - '0';
    if (zip->compression_level == 0)
        zip->requested_compression = ZIP_METHOD_STORED;
    else if (zip->requested_compression < 0)
        zip->requested_compression = ZIP_METHOD_DEFLATED;
    return AR_OK;
}

int encryption_option(archive_write *a, zip_writer_state *zip, const char *value)
{
    if (value == nullptr) {
        zip->encryption_type = ZIP_ENCRYPTION_NONE;
        return AR_OK;
    }
    if (value[0] == '1' || std::strcmp(value, "traditional") == 0 || std::strcmp(value, "zipcrypt") == 0 ||
        std::strcmp(value, "ZipCrypt") == 0) {
        // The byte itself goes unused. Drawing it shows now whether the random source works, so a
        // failure is reported when the option is set and the encryption type keeps its previous
        // value.
        unsigned char probe;
        if (random_bytes(&probe, 1) != AR_OK)
            return zip_fail(a, AR_ERRNO_MISC, AR_FAILED, "encryption not supported");
        zip->encryption_type = ZIP_ENCRYPTION_TRADITIONAL;
        return AR_OK;
    }
    if (std::strcmp(value, "aes128") == 0 || std::strcmp(value, "aes256") == 0)
        return zip_fail(a, AR_ERRNO_MISC, AR_FAILED, "encryption not supported");
    archive_set_error(a, AR_ERRNO_MISC, "%s: unknown encryption '%s'", a->format_name, value);
    return AR_FAILED;
}

// Accepts a whole decimal number from 0 to max_threads, where 0 stands for the number of active
// processors. A rejected value also sets the count to 1, so an earlier setting does not survive
// the error.
int threads_option(archive_write *a, zip_writer_state *zip, const char *value)
{
    if (value == nullptr)
        return zip_fail(a, AR_ERRNO_MISC, AR_FAILED, "Option 'threads' requires an argument");
    int n = -1;
    const char *end = value + std::strlen(value);
    const auto [stop, error] = std::from_chars(value, end, n);
    // from_chars stops at the first character that is not part of the number, so "8x" leaves stop
    // short of end and is refused. An empty string or a number too large for int shows up in
    // error.
    if (error != std::errc() || stop != end || value == end || n < 0 || n > max_threads) {
        zip->threads = 1;
        archive_set_error(a, AR_ERRNO_MISC, "Illegal value `%s'", value);
        return AR_FAILED;
    }
    if (n == 0) {
        const DWORD processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        // The comparison is made in DWORD before narrowing, so a large count cannot turn negative
        // in the cast.
        n = processors > static_cast<DWORD>(max_threads) ? max_threads : static_cast<int>(processors);
    }
    zip->threads = n;
    return AR_OK;
}

void set_flag(zip_writer_state *zip, unsigned flag, bool on)
{
    zip->flags = on ? (zip->flags | flag) : (zip->flags & ~flag);
}

// Dispatches on the key. For several keys a null value means the option is switched off;
// "compression" and "threads" treat it as an error instead. Keys not matched here go to the shared
// character set handler, which may fill opt_sconv.
int zip_options(archive_write *a, const char *key, const char *value)
{
    zip_writer_state *zip = zip_state_of(a);
    if (std::strcmp(key, "compression") == 0)
        return compression_option(a, zip, value);
    if (std::strcmp(key, "compression-level") == 0)
        return compression_level_option(zip, value);
    if (std::strcmp(key, "encryption") == 0)
        return encryption_option(a, zip, value);
    if (std::strcmp(key, "experimental") == 0) {
        // Controls the attributes block that local_extra_tail adds to the local header.
        set_flag(zip, ZIP_WRITE_EXTRA_ATTRIBUTES, value != nullptr);
        return AR_OK;
    }
    if (std::strcmp(key, "fakecrc32") == 0) {
        zip->crc32_func = value != nullptr ? fake_crc32 : checksum_crc32;
        return AR_OK;
    }
    if (std::strcmp(key, "threads") == 0)
        return threads_option(a, zip, value);
    if (std::strcmp(key, "zip64") == 0) {
        // The two flags are set as opposites, so using this option leaves exactly one of them on:
        // a value forces Zip64, a null value forbids it. Without the option, plan_regular_file
        // decides by size.
        set_flag(zip, ZIP_WRITE_FORCE_ZIP64, value != nullptr);
        set_flag(zip, ZIP_WRITE_AVOID_ZIP64, value == nullptr);
        return AR_OK;
    }
    return __archive_write_charset_option(a, key, value, &zip->opt_sconv);
}

// ---- header ----

charset_conversion *conversion_of(archive_write *a, zip_writer_state *zip)
{
    // A conversion chosen by option takes precedence over the default. The default is looked up
    // once, and the separate flag remembers that even when the result was null, so a null is not
    // looked up again for each entry.
    if (zip->opt_sconv != nullptr)
        return zip->opt_sconv;
    if (!zip->init_default_conversion) {
        zip->sconv_default = charset_conversion_default_write(a);
        zip->init_default_conversion = true;
    }
    return zip->sconv_default;
}

// Clears what the previous entry left behind. It has to run before any byte of the new entry is
// emitted, because entry_offset is taken from the current output position.
void reset_entry(zip_writer_state *zip)
{
    zip->entry_offset = zip->written_bytes;
    zip->entry_compressed_size = zip->entry_uncompressed_size = 0;
    zip->entry_compressed_written = zip->entry_uncompressed_written = 0;
    // No limit until plan_regular_file finds a declared size; a link or directory gets 0.
    zip->entry_uncompressed_limit = INT64_MAX;
    zip->entry_flags = 0;
    // The starting value comes from the installed function, so the fakecrc32 choice applies from
    // the first byte.
    zip->entry_crc32 = zip->crc32_func(0, nullptr, 0);
    zip->entry_compression = ZIP_METHOD_STORED;
    zip->entry_encryption = ZIP_ENCRYPTION_NONE;
    zip->encryption_started = false;
    // Frees the previous working copy, and with it the strings that its stored_names borrowed.
    zip->entry.reset();
    // A deflate stream may still be open from the previous entry. start_deflate overwrites the
    // z_stream, so zlib's memory would leak if the stream were not ended first.
    if (zip->stream_valid) {
        deflateEnd(&zip->stream);
        zip->stream_valid = false;
    }
}

// The entry's path in the header character set, in *path (borrowed from the
// working copy). AR_OK, AR_WARN (a partly translated path), AR_FAILED or
// AR_FATAL, each with its message.
int converted_path(archive_write *a, archive_entry *copy, charset_conversion *sc, const char **path, size_t *length)
{
    if (archive_entry_pathname_converted(copy, path, length, sc) == 0)
        return AR_OK;
    // errno is read straight after the failed conversion, before another call can change it.
    if (errno == ENOMEM)
        return zip_fail(a, ENOMEM, AR_FATAL, "Can't allocate memory for Pathname");
    // A null path means the conversion produced no text, so the entry is refused. If some text
    // came out, it is kept and the caller gets a warning. This relies on the caller starting with
    // a null pointer, as stored_names does.
    if (*path == nullptr) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Can't translate pathname to %s", charset_conversion_name(sc));
        return AR_FAILED;
    }
    const char *original = archive_entry_pathname(copy);
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Can't translate pathname '%s' to %s",
                      original != nullptr ? original : *path, charset_conversion_name(sc));
    return AR_WARN;
}

// Whether names go out as UTF-8: converted to it, or left in a UTF-8 locale.
bool stored_as_utf8(archive_write *a, const charset_conversion *sc)
{
    return sc != nullptr ? (sc->flag & CONV_TO_UTF8) != 0 : charset_ansi_codepage(a) == CP_UTF8;
}

// Pure ASCII reads the same in UTF-8 and in the older code pages, so convert_names sets the UTF-8
// flag only for names where this finds a byte of 0x80 or more.
bool has_high_byte(const char *text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return true;
    }
    return false;
}

// Records the level in the general purpose flags, as the zip format does for deflate. Levels 5 to
// 7 give 0, the normal setting. The bits are informative; inflating does not depend on them.
uint16_t deflate_option_bits(int level)
{
    if (level == 1 || level == 2)
        return ZIP_FLAG_DEFLATE_SUPER_FAST;
    if (level == 3 || level == 4)
        return ZIP_FLAG_DEFLATE_FAST;
    if (level >= 8)
        return ZIP_FLAG_DEFLATE_MAXIMUM;
    return 0;
}

int method_of(const zip_writer_state *zip)
{
    // A negative requested_compression means that neither the method nor the level option has
    // chosen one, and deflate is then used.
    return zip->requested_compression < 0 ? ZIP_METHOD_DEFLATED : zip->requested_compression;
}

// Method, declared sizes, limit, flags and the version needed of a regular
// file. AR_OK, or AR_FAILED when its size cannot take the encryption header.
int plan_regular_file(archive_write *a, zip_writer_state *zip, archive_entry *entry, int *version)
{
    zip->entry_compression = method_of(zip);
    const bool deflated = zip->entry_compression == ZIP_METHOD_DEFLATED;
    const bool encrypted = zip->entry_encryption != ZIP_ENCRYPTION_NONE;
    if (deflated)
        zip->entry_flags |= deflate_option_bits(zip->compression_level);
    zip->entry_flags |= ZIP_FLAG_LENGTH_AT_END;  // the CRC is never known in advance
    // With no declared size the entry might outgrow 32 bits, so the header asks for Zip64 unless
    // the caller forbade it. The limit stays at INT64_MAX and the sizes at 0.
    if (!archive_entry_size_is_set(entry)) {
        if ((zip->flags & ZIP_WRITE_AVOID_ZIP64) == 0)
            *version = ZIP_VERSION_ZIP64;
        else
            *version = deflated ? ZIP_VERSION_DEFLATED : ZIP_VERSION_STORED;
        if (encrypted && *version < ZIP_VERSION_DEFLATED)
            *version = ZIP_VERSION_DEFLATED;
        return AR_OK;
    }
    // A negative declared size counts as 0.
    const int64_t size = std::max<int64_t>(archive_entry_size(entry), 0);
    zip->entry_uncompressed_limit = size;
    zip->entry_uncompressed_size = size;
    *version = deflated ? ZIP_VERSION_DEFLATED : ZIP_VERSION_STORED;
    // Stored data has the same length as its input, so the compressed size is known now. For
    // deflate it stays 0 until the data has been compressed.
    if (!deflated)
        zip->entry_compressed_size = size;
    int64_t overhead = 0;
    if (encrypted) {
        // Checked before the addition, since signed overflow would be undefined. The sums below
        // depend on this test.
        if (size > INT64_MAX - encryption_overhead)
            return zip_fail(a, AR_ERRNO_MISC, AR_FAILED, "File size too large for encrypted ZIP entry");
        overhead = encryption_overhead;
        if (!deflated)
            zip->entry_compressed_size += overhead;
        if (*version < ZIP_VERSION_DEFLATED)
            *version = ZIP_VERSION_DEFLATED;
    }
    // The limit is tested on the size with the encryption header included. Deflate can make
    // incompressible data slightly larger, so its threshold is lower: 0xFF000000 is 4278190080
    // bytes, 16 MiB short of 4 GiB.
    if ((zip->flags & ZIP_WRITE_FORCE_ZIP64) != 0 || static_cast<uint64_t>(size + overhead) > zip_max32 ||
        (deflated && size > 0xFF000000))
        *version = ZIP_VERSION_ZIP64;
    return AR_OK;
}

// Bytes of the local header's extra field after the Unix owner block.
size_t local_extra_tail(const zip_writer_state *zip, archive_entry *entry, int version, unsigned char *out)
{
    // The blocks go out one behind the other, with p at the next free byte. Their total is at most
    // local_extra_max less the owner block, which the caller has already placed in front.
    unsigned char *p = out;
    const int64_t values[3] = {archive_entry_mtime(entry), archive_entry_atime(entry), archive_entry_ctime(entry)};
    // A time that is unset or does not fit is left out by itself; the others are still written.
    const bool times[3] = {archive_entry_mtime_is_set(entry) != 0 && zip_timestamp_fits(values[0]),
                           archive_entry_atime_is_set(entry) != 0 && zip_timestamp_fits(values[1]),
                           archive_entry_ctime_is_set(entry) != 0 && zip_timestamp_fits(values[2])};
    if (times[0] || times[1] || times[2]) {
        // The flag byte sits just after the 4-byte header, which is filled in last, once the
        // number of times is known. With mtime and ctime but no atime, the flags are 1 | 4 = 5,
        // the data size is 1 + 8 = 9 and the block takes 13 bytes.
        unsigned char *flags = p + 4;
        *flags = 0;
        unsigned char *q = flags + 1;
        for (int i = 0; i < 3; ++i) {
            if (times[i]) {
                *flags |= static_cast<unsigned char>(1 << i);
                store_le32(q, static_cast<uint32_t>(values[i]));
                q += 4;
            }
        }
        put_block_header(p, ZIP_EXTRA_TIMESTAMP, static_cast<uint16_t>(q - flags));
        p = q;
    }
    // For a deflated entry the compressed size is still 0 here, so the uncompressed size alone
    // decides.
    if (archive_entry_size_is_set(entry) && (static_cast<uint64_t>(zip->entry_uncompressed_size) > zip_max32 ||
                                             static_cast<uint64_t>(zip->entry_compressed_size) > zip_max32))
        p = put_block_header(p, ZIP_EXTRA_ZIP64, 0);  // a marker only: the sizes follow the data
    if ((zip->flags & ZIP_WRITE_EXTRA_ATTRIBUTES) != 0) {
        p = put_block_header(p, ZIP_EXTRA_ATTRIBUTES, attributes_block_size - 4);
        p[0] = 7;  // version made by, internal and external attributes follow
        // The low byte is the zip version and the high byte the host system. Version 20 with Unix
        // as system 3 gives 0x0314.
        store_le16(p + 1, static_cast<uint16_t>(version | (ZIP_SYSTEM_UNIX << 8)));
        store_le16(p + 3, 0);
        // Unix zip tools keep the file mode in the upper 16 bits of the external attributes. A
        // regular file with mode 0100644, which is 0x81A4, gives 0x81A40000.
        store_le32(p + 5, static_cast<uint32_t>(archive_entry_mode(entry)) << 16);
        p += attributes_block_size - 4;
    }
    return static_cast<size_t>(p - out);
}

// The names an entry is stored under, in the header character set and
// borrowed from its working copy.
struct stored_names {
    // The null start matters: converted_path tests the pointer after a failed conversion to see
    // whether any text was produced.
    const char *name = nullptr;
    size_t name_length = 0;
    bool add_slash = false;  // a directory's name gets its final '/'
    const char *target = "";
    size_t target_length = 0;
};

// The central record of the entry: its fixed part, name and owner block.
// Sizes, CRC, offset and the rest of the extra field come at its finish.
int append_central_record(archive_write *a, zip_writer_state *zip, const unsigned char *local,
                          const stored_names &names, const unsigned char *owner, size_t owner_length,
                          archive_entry *entry)
{
    unsigned char record[zip_central_header_size] = {};
    zip_put_signature(record, zip_sig_central);
    store_le16(record + 4, static_cast<uint16_t>(local[4] | (ZIP_SYSTEM_UNIX << 8)));
    // These ten bytes have the same order in both headers, so copying them keeps the central
    // record in step with the local one. The local header must therefore be filled in before this
    // function is called.
    std::memcpy(record + 6, local + 4, 10);  // version needed, flags, method, DOS time
    std::memcpy(record + 28, local + 26, 2);  // name length
    store_le32(record + 38, static_cast<uint32_t>(archive_entry_mode(entry)) << 16);
    try {
        std::vector<unsigned char> &cd = zip->central_directory;
        // Positions are kept as offsets because the vector may move its storage as it grows.
        // central_record marks the start of this record and central_extra the start of its extra
        // field.
        zip->central_record = cd.size();
        cd.insert(cd.end(), record, record + sizeof record);
        cd.insert(cd.end(), names.name, names.name + names.name_length);
        if (names.add_slash)
            cd.push_back('/');
        zip->central_extra = cd.size();
        cd.insert(cd.end(), owner, owner + owner_length);
    } catch (const std::bad_alloc &) {
        // Cuts off a partly added record, so the directory again ends with the last complete one.
        // Shrinking needs no memory, and the entry count has not been raised yet.
        zip->central_directory.resize(zip->central_record);
        return zip_fail(a, ENOMEM, AR_FATAL, "Can't allocate zip header data");
    }
    ++zip->central_directory_entries;
    return AR_OK;
}

// Converts the path and the link target and checks the name; sets the
// UTF-8 flag. AR_OK, AR_WARN (a partly translated path), AR_FAILED or
// AR_FATAL.
int convert_names(archive_write *a, zip_writer_state *zip, archive_entry *copy, charset_conversion *sc,
                  stored_names *out)
{
    // AR_WARN compares higher than AR_FAILED and AR_FATAL, so this test lets a partly translated
    // path through and stops on the two errors. The warning is handed back at the end if the other
    // checks pass.
    const int status = converted_path(a, copy, sc, &out->name, &out->name_length);
    if (status < AR_WARN)
        return status;
    if (out->name == nullptr)
        out->name_length = 0;
    if (archive_entry_filetype(copy) == AE_IFLNK) {
        const char *target = nullptr;
        size_t length = 0;
        if (archive_entry_symlink_converted(copy, &target, &length, sc) != 0) {
            if (errno == ENOMEM)
                return zip_fail(a, ENOMEM, AR_FATAL, "Can't allocate memory  for Symlink");
            // No text at all (a target the code page cannot express): it
            // would be stored empty.
            if (target == nullptr) {
                archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Can't translate linkname to %s",
                                  charset_conversion_name(sc));
                return AR_FAILED;
            }
        }
        if (target != nullptr) {
            out->target = target;
            out->target_length = length;
        }
    }
    // The link target is not examined: the flag depends on the name alone.
    if (stored_as_utf8(a, sc) && has_high_byte(out->name, out->name_length))
        zip->entry_flags |= ZIP_FLAG_UTF8_NAME;
    // An empty path is refused for a directory too: "/" alone is no name.
    if (out->name_length == 0)
        return zip_fail(a, AR_ERRNO_MISC, AR_FAILED, "ZIP format requires a non-empty pathname");
    // Readers take a name ending in '/' for a directory: a file or link so
    // named would come back as one, its data and target lost.
    if (archive_entry_filetype(copy) != AE_IFDIR && out->name[out->name_length - 1] == '/')
        return zip_fail(a, AR_ERRNO_MISC, AR_FAILED,
                        "ZIP format cannot archive a non-directory named with a final '/'");
    // The empty name was refused above, so the index of the last character is valid. A directory
    // "docs" is stored as "docs/", while "docs/" is left as it is.
    out->add_slash = archive_entry_filetype(copy) == AE_IFDIR && out->name[out->name_length - 1] != '/';
    // The header has 16 bits for the name length, and the added slash counts towards it.
    if (out->name_length + (out->add_slash ? 1 : 0) > zip_max16)
        return zip_fail(a, ENAMETOOLONG, AR_FAILED, "Pathname too long for ZIP format");
    return status;
}

// The Info-ZIP Unix owner block when the caller set an owner; its length.
size_t owner_block(archive_entry *entry, unsigned char *out)
{
    // One of the two IDs is enough for the block to be written, and it then carries both fields.
    if (!archive_entry_uid_is_set(entry) && !archive_entry_gid_is_set(entry))
        return 0;
    unsigned char *p = put_block_header(out, ZIP_EXTRA_INFOZIP_UNIX3, unix3_block_size - 4);
    p[0] = 1;  // version
    // Each ID is preceded by its width in bytes. The data is 1 + 1 + 4 + 1 + 4 = 11 bytes, which
    // matches unix3_block_size less its header.
    p[1] = 4;
    store_le32(p + 2, static_cast<uint32_t>(archive_entry_uid(entry)));
    p[6] = 4;
    store_le32(p + 7, static_cast<uint32_t>(archive_entry_gid(entry)));
    return unix3_block_size;
}

// Writes the local header, the name, the extra field and a link's target,
// and starts the entry's central record. AR_OK or AR_FATAL.
int write_local_header(archive_write *a, zip_writer_state *zip, archive_entry *entry, int version,
                       const stored_names &names)
{
    archive_entry *copy = zip->entry.get();
    unsigned char local[zip_local_header_size] = {};
    zip_put_signature(local, zip_sig_local);
    store_le16(local + 4, static_cast<uint16_t>(version));
    store_le16(local + 6, zip->entry_flags);
    store_le16(local + 8, static_cast<uint16_t>(zip->entry_compression));
    const uint32_t dos_time = unix_to_dos_time(archive_entry_mtime(copy));
    store_le32(local + 10, dos_time);
    // Regular files carry the length-at-end flag, so their CRC and sizes stay zero here. Links and
    // directories have final values already, set in zip_write_header before this call.
    if ((zip->entry_flags & ZIP_FLAG_LENGTH_AT_END) == 0) {
        store_le32(local + 14, zip->entry_crc32);
        store_le32(local + 18, static_cast<uint32_t>(zip->entry_compressed_size));
        store_le32(local + 22, static_cast<uint32_t>(zip->entry_uncompressed_size));
    }
    store_le16(local + 26, static_cast<uint16_t>(names.name_length + (names.add_slash ? 1 : 0)));
    // This is the high byte of the 16-bit DOS time, the second byte of the field at offset 10.
    // Traditional zip encryption uses it to check a password when the CRC is not known before the
    // data.
    zip->check_byte = static_cast<unsigned char>(dos_time >> 8);

    unsigned char extra[local_extra_max];
    // The owner block goes first so that the central record can take it as the leading
    // owner_length bytes, without the blocks that follow it in the local header.
    const size_t owner_length = owner_block(entry, extra);
    const size_t extra_length = owner_length + local_extra_tail(zip, copy, version, extra + owner_length);
    store_le16(local + 28, static_cast<uint16_t>(extra_length));

    // Done before anything is emitted, so running out of memory here leaves no half-written header
    // in the output.
    int r = append_central_record(a, zip, local, names, extra, owner_length, copy);
    if (r == AR_OK)
        r = zip_emit(a, zip, local, sizeof local);
    if (r == AR_OK)
        r = zip_emit(a, zip, names.name, names.name_length);
    if (r == AR_OK && names.add_slash)
        r = zip_emit(a, zip, "/", 1);
    if (r == AR_OK)
        r = zip_emit(a, zip, extra, extra_length);
    if (r == AR_OK && names.target_length > 0) {
        r = zip_emit(a, zip, names.target, names.target_length);
        // The target is the link's data and has now gone out, so both counters match the sizes
        // declared for the entry.
        zip->entry_compressed_written = zip->entry_uncompressed_written = static_cast<int64_t>(names.target_length);
    }
    return r;
}

int start_deflate(archive_write *a, zip_writer_state *zip)
{
    zip->stream = z_stream{};
    // Negative window bits ask zlib for raw deflate data with a 32 KiB window and without its own
    // header and checksum, which is the form zip entries hold.
    if (deflateInit2(&zip->stream, zip->compression_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return zip_fail(a, ENOMEM, AR_FATAL, "Can't init deflate compressor");
    zip->stream_valid = true;
    // Compressed output collects in the shared buffer, which is empty again at the start of each
    // deflated entry.
    zip->stream.next_out = zip->buffer.get();
    zip->stream.avail_out = static_cast<uInt>(zip_write_buffer_size);
    return AR_OK;
}

// Refusals come first, then the state is reset, the names are converted and the sizes planned, and
// only then is the header written. An AR_FAILED return therefore leaves the output untouched,
// while any error from the writing onwards is AR_FATAL.
int zip_write_header(archive_write *a, archive_entry *entry)
{
    zip_writer_state *zip = zip_state_of(a);
    charset_conversion *sc = conversion_of(a, zip);
    if (archive_entry_pathname(entry) == nullptr && archive_entry_pathname_w(entry) == nullptr)
        return zip_fail(a, AR_ERRNO_MISC, AR_FAILED, "Can't record entry in zip file without pathname");
    const uint32_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
        __archive_write_refuse_filetype(a, entry, "zip");
        return AR_FAILED;
    }
    if ((zip->flags & ZIP_WRITE_AVOID_ZIP64) != 0) {
        if (archive_entry_size_is_set(entry) && static_cast<uint64_t>(archive_entry_size(entry)) > zip_max32)
            return zip_fail(a, AR_ERRNO_MISC, AR_FAILED, "Files > 4GB require Zip64 extensions");
        if (static_cast<uint64_t>(zip->written_bytes) > zip_max32)
            return zip_fail(a, AR_ERRNO_MISC, AR_FAILED, "Archives > 4GB require Zip64 extensions");
    }
    // Changes the caller's entry too, and comes before the copy is made so that both have the same
    // size.
    if (type != AE_IFREG)
        archive_entry_set_size(entry, 0);
    reset_entry(zip);
    // A file declared empty is left unencrypted because it has no data to protect. One of unknown
    // size is encrypted, since it may turn out to have some.
    if (type == AE_IFREG && (!archive_entry_size_is_set(entry) || archive_entry_size(entry) > 0) &&
        zip->encryption_type != ZIP_ENCRYPTION_NONE) {
        zip->entry_flags |= ZIP_FLAG_ENCRYPTED;
        zip->entry_encryption = zip->encryption_type;
    }

    archive_entry *copy = entry_to_posix_separators(entry);
    // Getting the same pointer back means no separate copy was made. It has to be cloned, because
    // zip->entry takes ownership and the caller's entry must not be freed with it.
    if (copy == entry)
        copy = archive_entry_clone(entry);
    if (copy == nullptr)
        return zip_fail(a, ENOMEM, AR_FATAL, "Can't allocate zip header data");
    // The state owns the copy from here on. The pointers in names refer to its strings, so it must
    // not be reset before the header is written.
    zip->entry.reset(copy);
    stored_names names;
    const int status = convert_names(a, zip, copy, sc, &names);
    if (status < AR_WARN)
        return status;

    // Links and directories keep this version; for a regular file plan_regular_file replaces it.
    int version = ZIP_VERSION_DEFLATED;
    if (type == AE_IFREG) {
        const int r = plan_regular_file(a, zip, copy, &version);
        if (r != AR_OK)
            return r;
    } else {
        // A link's target, written with the header, is its whole data.
        zip->entry_compressed_size = zip->entry_uncompressed_size = static_cast<int64_t>(names.target_length);
        zip->entry_crc32 = zip->crc32_func(zip->entry_crc32, names.target, names.target_length);
        zip->entry_uncompressed_limit = 0;
    }
    if (write_local_header(a, zip, entry, version, names) != AR_OK)
        return AR_FATAL;
    if (type == AE_IFREG && zip->entry_compression == ZIP_METHOD_DEFLATED && start_deflate(a, zip) != AR_OK)
        return AR_FATAL;
    // Still AR_WARN if the path was only partly translated, although the header has been written.
    return status;
}

int zip_free(archive_write *a)
{
    zip_writer_state *zip = zip_state_of(a);
    // The last entry may still have its deflate stream open, for example if the archive is
    // abandoned midway.
    if (zip->stream_valid)
        deflateEnd(&zip->stream);
    // The keys would let anyone decrypt what was written with them.
    std::memset(zip->keys, 0, sizeof zip->keys);
    delete zip;
    a->format_data = nullptr;
    return AR_OK;
}

constexpr write_format_ops zip_ops = {.options = zip_options,
                                      .write_header = zip_write_header,
                                      .write_data = zip_write_data,
                                      .finish_entry = zip_finish_entry,
                                      .close = zip_close,
                                      .free = zip_free};

}  // namespace

int zip_fail(archive_write *a, int error, int status, const char *message)
{
    archive_set_error(a, error, "%s", message);
    return status;
}

// The position advances only after a successful write. reset_entry takes the next entry's offset
// from this counter, so zip output that bypassed this function would make later offsets wrong.
int zip_emit(archive_write *a, zip_writer_state *zip, const void *bytes, size_t length)
{
    if (__archive_write_emit(a, bytes, length) != AR_OK)
        return AR_FATAL;
    zip->written_bytes += static_cast<int64_t>(length);
    return AR_OK;
}

int archive_write_set_format_zip(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_set_format_zip") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    // Done before the new state is attached, since format_data and the operations table are
    // replaced below.
    __archive_write_release_format(a);
    auto *zip = new (std::nothrow) zip_writer_state;
    if (zip == nullptr)
        return zip_fail(a, ENOMEM, AR_FATAL, "Can't allocate zip data");
    zip->buffer.reset(new (std::nothrow) unsigned char[zip_write_buffer_size]);
    if (zip->buffer == nullptr) {
        delete zip;
        return zip_fail(a, ENOMEM, AR_FATAL, "Can't allocate compression buffer");
    }
    zip->crc32_func = checksum_crc32;
    // Attached only once both allocations have succeeded, so the failure paths above can delete
    // the state themselves without zip_free meeting it again.
    a->format_data = zip;
    a->format_name = "zip";
    a->format = zip_ops;
    handle->archive_format = AR_FORMAT_ZIP;
    handle->archive_format_name = "ZIP";
    return AR_OK;
}
