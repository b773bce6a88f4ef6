// The RAR5 reader: the signature (also inside a self-extracting
// executable), the chain of CRC-checked base blocks, file headers with
// their extra records, stored data, volume sets read as one stream, and the
// CRC-32 and BLAKE2sp checks of each file. The LZ decoder is in
// rar5_read_lz.cpp.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/archive_string.h"
#include "core/byte_order.h"
#include "core/crc32.h"
#include "disk/file_layer.h"
#include "formats/rar5_read.h"
#include "read/read_handle.h"
#include "tessarolin/entry.h"
#include "tessarolin/write.h"

namespace {

constexpr unsigned char signature[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
constexpr int signature_bid = 64;
constexpr int sfx_bid = 30;
constexpr size_t sfx_search_start = 0x10000;
constexpr size_t sfx_search_end = 0x80000;
constexpr size_t sfx_window = 4096;
constexpr uint64_t max_header_size = 0x200000;
constexpr uint64_t max_name_length = 2048;
constexpr size_t max_owner_name = 255;
constexpr size_t stored_piece = 65536;
constexpr uint64_t last_volume_number = 0xFFFFFFFF;
// The deepest nesting of volume changes: a continued file's data reaches
// the next volume from within a data call, a merged block once more.
constexpr int max_advance_depth = 2;

enum header_type : uint64_t {
    header_marker = 0,
    header_main = 1,
    header_file = 2,
    header_service = 3,
    header_crypt = 4,
    header_end = 5,
};

enum header_flag : uint64_t {
    hflag_extra = 0x01,
    hflag_data = 0x02,
    hflag_skip_unknown = 0x04,
    hflag_split_before = 0x08,
    hflag_split_after = 0x10,
};

enum file_flag : uint64_t {
    fflag_directory = 0x01,
    fflag_mtime = 0x02,
    fflag_crc = 0x04,
    fflag_unknown_size = 0x08,
};

enum extra_type : uint64_t {
    extra_crypt = 1,
    extra_hash = 2,
    extra_times = 3,
    extra_version = 4,
    extra_redirection = 5,
    extra_owner = 6,
};

enum redirection_type : uint64_t {
    redirect_unix_symlink = 1,
    redirect_windows_symlink = 2,
    redirect_junction = 3,
    redirect_hard_link = 4,
    redirect_file_copy = 5,
};

rar5_reader_state *state_of(archive_read *a) { return static_cast<rar5_reader_state *>(a->format->data); }

constexpr auto fail = rar5_fail;

int format_error(archive_read *a, const char *message) { return fail(a, AR_ERRNO_FILE_FORMAT, AR_FATAL, "%s", message); }

int consume(archive_read *a, int64_t n) { return __archive_read_discard(a, n) < 0 ? AR_FATAL : AR_OK; }

const unsigned char *peek(archive_read *a, size_t n, ar_ssize_t *avail = nullptr)
{
    return static_cast<const unsigned char *>(__archive_read_peek(a, n, avail));
}

// The fields of one header, read in order within its bytes.
class field_reader {
public:
    field_reader(const unsigned char *p, size_t size) : p_(p), size_(size) {}

    // False at the end of the bytes or for a number beyond 64 bits
    // (too_large() tells which).
    bool vint(uint64_t *value)
    {
        uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (pos_ == size_)
                return false;
            const unsigned char b = p_[pos_++];
            if (i == 9 && (b & 0x7E) != 0) {
                too_large_ = true;
                return false;
            }
            v |= uint64_t{b & 0x7Fu} << (7 * i);
            if ((b & 0x80) == 0) {
                *value = v;
                return true;
            }
        }
        too_large_ = true;
        return false;
    }
    bool le32(uint32_t *value)
    {
        const unsigned char *b = bytes(4);
        if (b == nullptr)
            return false;
        *value = load_le32(b);
        return true;
    }
    bool le64(uint64_t *value)
    {
        const unsigned char *b = bytes(8);
        if (b == nullptr)
            return false;
        *value = load_le64(b);
        return true;
    }
    const unsigned char *bytes(uint64_t n)
    {
        if (n > size_ - pos_)
            return nullptr;
        const unsigned char *b = p_ + pos_;
        pos_ += static_cast<size_t>(n);
        return b;
    }
    size_t remaining() const { return size_ - pos_; }
    bool too_large() const { return too_large_; }

private:
    const unsigned char *p_;
    size_t size_;
    size_t pos_ = 0;
    bool too_large_ = false;
};

// A header field that ran past its header.
int field_error(archive_read *a, const field_reader &f)
{
    return format_error(a, f.too_large() ? "Number too large" : "Header error");
}

bool is_executable(const unsigned char *p)
{
    return (p[0] == 'M' && p[1] == 'Z') || (p[0] == 0x7F && p[1] == 'E' && p[2] == 'L' && p[3] == 'F');
}

bool is_signature(const unsigned char *p) { return std::memcmp(p, signature, sizeof signature) == 0; }

int rar5_bid(archive_read *a, int best_bid)
{
    if (best_bid >= signature_bid)
        return -1;
    const unsigned char *p = peek(a, sizeof signature);
    if (p != nullptr && is_signature(p))
        return signature_bid;
    p = peek(a, 7);
    if (p == nullptr)
        return -1;
    if (!is_executable(p))
        return 0;
    ar_ssize_t avail = 0;
    p = peek(a, sfx_search_end, &avail);
    size_t size = sfx_search_end;
    if (p == nullptr) {
        if (avail <= 0)
            return 0;
        size = static_cast<size_t>(avail);
        p = peek(a, size);
        if (p == nullptr)
            return 0;
    }
    for (size_t at = sfx_search_start; at + sizeof signature <= size; at += 16) {
        if (is_signature(p + at))
            return sfx_bid;
    }
    return 0;
}

int rar5_options(archive_read *, const char *, const char *) { return AR_WARN; }

// Consumes the executable stub in front of the signature.
int skip_sfx_stub(archive_read *a)
{
    size_t consumed = 0;
    size_t window = sfx_window;
    while (consumed + window <= sfx_search_end) {
        const unsigned char *p = peek(a, window);
        if (p == nullptr) {
            window /= 2;
            if (window < 64)
                return format_error(a, "Couldn't find out RAR header");
            continue;
        }
        size_t at = 0;
        for (; at + sizeof signature <= window; at += 16) {
            if (is_signature(p + at))
                return consume(a, static_cast<int64_t>(at));
        }
        if (consume(a, static_cast<int64_t>(at)) != AR_OK)
            return AR_FATAL;
        consumed += at;
    }
    return AR_OK;
}

// ---- checksums and output ----

void feed_checksums(rar5_reader_state *s, const unsigned char *data, size_t size)
{
    if (s->stored_crc != 0)
        s->computed_crc = checksum_crc32(s->computed_crc, data, size);
    if (s->blake2_present)
        s->blake2_state.update(data, size);
}

int verify_checksums(archive_read *a, rar5_reader_state *s)
{
    if (s->stored_crc != 0 && s->stored_crc != s->computed_crc)
        return fail(a, AR_ERRNO_FILE_FORMAT, AR_FAILED, "Checksum error: CRC32");
    if (s->blake2_present) {
        unsigned char digest[blake2sp::digest_size];
        s->blake2_state.finish(digest);
        if (std::memcmp(digest, s->blake2_expected, sizeof digest) != 0)
            return fail(a, AR_ERRNO_FILE_FORMAT, AR_FAILED, "Checksum error: BLAKE2");
    }
    return AR_OK;
}

void clear_slots(rar5_reader_state *s)
{
    for (auto &slot : s->slots)
        slot = rar5_ready_slot{};
}

// ---- file headers ----

void reset_file(rar5_reader_state *s)
{
    s->packed_left = 0;
    s->unpacked_size = 0;
    s->prev_slot_offset = 0;
    s->prev_slot_size = 0;
    s->stored_unconsumed = 0;
    s->file_solid = false;
    s->eof = false;
    s->dir = false;
    s->stored_crc = 0;
    s->computed_crc = 0;
    s->blake2_present = false;
    s->blake2_state.start();
    s->redirection_type = 0;
    s->redirection_flags = 0;
    s->file_base = s->solid ? s->file_base + s->decoded_pos : 0;
    s->decoded_pos = 0;
    s->delivered_pos = 0;
    s->stored_pos = 0;
    s->filter_head = 0;
    s->filter_count = 0;
    // Filter positions count from this file's start.
    s->prev_filter_start = 0;
    s->prev_filter_length = 0;
    s->last_block_done = false;
}

int set_window(archive_read *a, rar5_reader_state *s, uint64_t window)
{
    if (window > s->window_capacity && s->window != nullptr) {
        clear_slots(s);
        auto *bigger = static_cast<unsigned char *>(std::realloc(s->window.get(), window));
        if (bigger == nullptr)
            return fail(a, AR_ERRNO_PROGRAMMER, AR_FATAL, "Not enough memory when trying to realloc the window buffer");
        (void)s->window.release();
        s->window.reset(bigger);
        std::memset(bigger + s->window_capacity, 0, window - s->window_capacity);
        s->window_capacity = window;
    }
    s->window_size = window;
    s->window_mask = window > 0 ? window - 1 : 0;
    return AR_OK;
}

// The text of the set read-only, hidden and system attributes.
void set_windows_attributes(archive_entry *entry, uint64_t attributes)
{
    static constexpr struct {
        uint64_t bit;
        const char *name;
    } names[] = {{0x01, "rdonly"}, {0x02, "hidden"}, {0x04, "system"}};
    char text[32] = "";
    for (const auto &n : names) {
        if ((attributes & n.bit) == 0)
            continue;
        if (text[0] != '\0')
            std::strcat(text, ",");
        std::strcat(text, n.name);
    }
    if (text[0] != '\0')
        archive_entry_copy_fflags_text(entry, text);
}

int set_utf8(archive_read *a, int (*setter)(archive_entry *, const char *), archive_entry *entry,
             const unsigned char *text, size_t length)
{
    archive_string copy;
    if (archive_string_append(&copy, reinterpret_cast<const char *>(text), length) == nullptr) {
        archive_string_free(&copy);
        return fail(a, ENOMEM, AR_FATAL, "No memory");
    }
    setter(entry, copy.s);
    archive_string_free(&copy);
    return AR_OK;
}

int read_times(archive_read *a, field_reader &f, archive_entry *entry)
{
    constexpr uint64_t unix_seconds = 0x1, has_mtime = 0x2, has_ctime = 0x4, has_atime = 0x8, nanoseconds = 0x10;
    uint64_t flags = 0;
    if (!f.vint(&flags))
        return AR_FAILED;
    const uint64_t present[3] = {flags & has_mtime, flags & has_ctime, flags & has_atime};
    unix_time times[3];
    for (int i = 0; i < 3; ++i) {
        if (present[i] == 0)
            continue;
        if (flags & unix_seconds) {
            uint32_t seconds = 0;
            if (!f.le32(&seconds))
                return AR_FAILED;
            times[i] = unix_time{seconds, 0};
        } else {
            uint64_t filetime = 0;
            if (!f.le64(&filetime))
                return AR_FAILED;
            times[i] = filetime_to_unix(filetime);
        }
    }
    if ((flags & unix_seconds) && (flags & nanoseconds)) {
        for (int i = 0; i < 3; ++i) {
            uint32_t ns = 0;
            if (present[i] != 0 && !f.le32(&ns))
                return AR_FAILED;
            if (ns < 1000000000)
                times[i].nanoseconds = static_cast<int32_t>(ns);
        }
    }
    (void)a;
    if (present[0] != 0)
        archive_entry_set_mtime(entry, times[0].seconds, times[0].nanoseconds);
    if (present[1] != 0)
        archive_entry_set_ctime(entry, times[1].seconds, times[1].nanoseconds);
    if (present[2] != 0)
        archive_entry_set_atime(entry, times[2].seconds, times[2].nanoseconds);
    return AR_OK;
}

int read_redirection(archive_read *a, rar5_reader_state *s, field_reader &f, archive_entry *entry)
{
    uint64_t length = 0;
    if (!f.vint(&s->redirection_type) || !f.vint(&s->redirection_flags) || !f.vint(&length))
        return AR_FAILED;
    if (length == 0)
        return format_error(a, "No link target specified");
    if (length >= max_name_length)
        return format_error(a, "Link target is too long");
    const unsigned char *target = f.bytes(length);
    if (target == nullptr)
        return format_error(a, "Extra data size is too small for link target");
    switch (s->redirection_type) {
    case redirect_unix_symlink:
    case redirect_windows_symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        if (set_utf8(a, archive_entry_update_symlink_utf8, entry, target, length) != AR_OK)
            return AR_FATAL;
        archive_entry_set_symlink_type(entry, (s->redirection_flags & 1) ? AE_SYMLINK_TYPE_DIRECTORY
                                                                         : AE_SYMLINK_TYPE_FILE);
        return AR_OK;
    case redirect_hard_link:
    case redirect_file_copy:
        // A copy of an earlier file is restored as a link to it: its data
        // is not stored again.
        archive_entry_set_filetype(entry, AE_IFREG);
        return set_utf8(a, archive_entry_update_hardlink_utf8, entry, target, length);
    default:
        return AR_OK;
    }
}

int read_owner(archive_read *a, field_reader &f, archive_entry *entry)
{
    constexpr uint64_t has_user = 0x1, has_group = 0x2, has_uid = 0x4, has_gid = 0x8;
    uint64_t flags = 0;
    if (!f.vint(&flags))
        return AR_FAILED;
    static constexpr struct {
        uint64_t bit;
        const char *too_long;
        void (*set)(archive_entry *, const char *);
    } names[] = {{has_user, "Owner name is too long", archive_entry_copy_uname},
                 {has_group, "Group name is too long", archive_entry_copy_gname}};
    for (const auto &n : names) {
        if ((flags & n.bit) == 0)
            continue;
        uint64_t length = 0;
        if (!f.vint(&length))
            return AR_FAILED;
        const unsigned char *name = f.bytes(length);
        if (name == nullptr)
            return format_error(a, n.too_long);
        char text[max_owner_name + 1];
        const size_t kept = std::min<size_t>(length, max_owner_name);
        std::memcpy(text, name, kept);
        text[kept] = '\0';
        n.set(entry, text);
    }
    uint64_t id = 0;
    if (flags & has_uid) {
        if (!f.vint(&id))
            return AR_FAILED;
        archive_entry_set_uid(entry, static_cast<int64_t>(id));
    }
    if (flags & has_gid) {
        if (!f.vint(&id))
            return AR_FAILED;
        archive_entry_set_gid(entry, static_cast<int64_t>(id));
    }
    return AR_OK;
}

// One extra record; AR_FAILED when its fields run past the record.
int read_extra_record(archive_read *a, rar5_reader_state *s, uint64_t type, field_reader &f, archive_entry *entry)
{
    switch (type) {
    case extra_crypt:
        archive_entry_set_is_data_encrypted(entry, 1);
        s->stream_encrypted = true;
        s->encryption_status = 1;
        return AR_OK;
    case extra_hash: {
        uint64_t hash_type = 0;
        if (!f.vint(&hash_type))
            return AR_FAILED;
        if (hash_type != 0)
            return fail(a, AR_ERRNO_FILE_FORMAT, AR_FATAL, "Unsupported hash type (0x%jx)", hash_type);
        const unsigned char *digest = f.bytes(blake2sp::digest_size);
        if (digest == nullptr)
            return AR_FAILED;
        std::memcpy(s->blake2_expected, digest, blake2sp::digest_size);
        s->blake2_present = true;
        return AR_OK;
    }
    case extra_times:
        return read_times(a, f, entry);
    case extra_version: {
        uint64_t flags = 0, version = 0;
        if (!f.vint(&flags) || !f.vint(&version))
            return AR_FAILED;
        const char *path = archive_entry_pathname_utf8(entry);
        if (path == nullptr)
            return fail(a, AR_ERRNO_PROGRAMMER, AR_FATAL, "Version entry without file name");
        archive_string versioned;
        archive_strcat(&versioned, path);
        archive_string_sprintf(&versioned, ";%ju", version);
        archive_entry_update_pathname_utf8(entry, versioned.s);
        archive_string_free(&versioned);
        return AR_OK;
    }
    case extra_redirection:
        return read_redirection(a, s, f, entry);
    case extra_owner:
        return read_owner(a, f, entry);
    default:
        return AR_OK;
    }
}

int read_extra_area(archive_read *a, rar5_reader_state *s, field_reader &area, archive_entry *entry)
{
    while (area.remaining() > 0) {
        uint64_t size = 0;
        if (!area.vint(&size))
            return area.too_large() ? format_error(a, "Number too large")
                                    : fail(a, AR_ERRNO_PROGRAMMER, AR_FATAL,
                                           "unsupported structure of file header extra data");
        const unsigned char *record = area.bytes(size);
        if (record == nullptr)
            return format_error(a, "RAR5 extra-field size exceeds remaining extra-field data");
        field_reader f(record, static_cast<size_t>(size));
        uint64_t type = 0;
        if (!f.vint(&type))
            return format_error(a, "RAR5 extra-field size exceeds remaining extra-field data");
        const int r = read_extra_record(a, s, type, f, entry);
        if (r == AR_FAILED)
            return format_error(a, "RAR5 extra-field size exceeds remaining extra-field data");
        if (r != AR_OK)
            return r;
    }
    return AR_OK;
}

// The compression information: method, solid flag and window.
int read_compression(archive_read *a, rar5_reader_state *s, uint64_t info)
{
    const unsigned dictionary_bits = static_cast<unsigned>((info >> 10) & 0xF);
    const uint64_t window = s->dir ? 0 : uint64_t{0x20000} << dictionary_bits;
    s->method = static_cast<uint32_t>((info >> 7) & 7);
    s->file_solid = (info & 0x40) != 0;
    if (s->file_solid && !s->stream_encrypted && s->window == nullptr)
        return format_error(a, "Declared solid file, but no window buffer initialized yet");
    if (window > rar5_max_window || (window == 0 && !s->dir))
        return format_error(a, "Declared dictionary size is not supported");
    if (s->file_solid && s->solid_window != 0 && window != s->solid_window)
        return format_error(a,
                            "Window size for this solid file doesn't match the window size used in previous solid file");
    if (!s->file_solid)
        s->stream_encrypted = false;
    if (set_window(a, s, window) != AR_OK)
        return AR_FATAL;
    if (s->file_solid && s->solid_window == 0)
        s->solid_window = static_cast<size_t>(window);
    return AR_OK;
}

int set_mode(archive_read *a, rar5_reader_state *s, uint64_t host_os, uint64_t attributes, archive_entry *entry)
{
    constexpr uint64_t read_only = 0x01, directory = 0x10;
    uint32_t mode = 0;
    switch (host_os) {
    case 0:
        mode = (attributes & directory) ? (AE_IFDIR | 0755) : (AE_IFREG | 0644);
        if (attributes & read_only)
            mode &= ~0222u;
        set_windows_attributes(entry, attributes);
        break;
    case 1:
        mode = static_cast<uint32_t>(attributes);
        // Permission bits alone: a regular file.
        if ((mode & AE_IFMT) == 0)
            mode |= AE_IFREG;
        break;
    default:
        return fail(a, AR_ERRNO_FILE_FORMAT, AR_FATAL, "Unsupported Host OS: 0x%jx", host_os);
    }
    // The directory flag of the header decides, whatever the attributes say.
    if (s->dir)
        mode = (mode & ~AE_IFMT) | AE_IFDIR;
    archive_entry_set_mode(entry, mode);
    return AR_OK;
}

int read_file_header(archive_read *a, rar5_reader_state *s, field_reader &h, uint64_t header_flags,
                     archive_entry *entry)
{
    archive_entry_clear(entry);
    if (!s->crossing_volume)
        reset_file(s);
    uint64_t extra_size = 0, data_size = 0;
    if ((header_flags & hflag_extra) && !h.vint(&extra_size))
        return field_error(a, h);
    if (extra_size > max_header_size)
        return format_error(a, "File extra data size is too large");
    if ((header_flags & hflag_data) && !h.vint(&data_size))
        return field_error(a, h);
    if (data_size > INT64_MAX)
        return format_error(a, "File data size is too large");
    s->packed_left = static_cast<int64_t>(data_size);

    uint64_t file_flags = 0, unpacked_size = 0, attributes = 0;
    if (!h.vint(&file_flags) || !h.vint(&unpacked_size))
        return field_error(a, h);
    if (file_flags & fflag_unknown_size)
        return fail(a, AR_ERRNO_PROGRAMMER, AR_FATAL, "Files with unknown unpacked size are not supported");
    if (unpacked_size > INT64_MAX)
        return format_error(a, "File data size is too large");
    s->dir = (file_flags & fflag_directory) != 0;
    if (s->dir && (unpacked_size != 0 || data_size != 0))
        return format_error(a, "directory entries cannot have any data");
    if (!s->dir && !(header_flags & hflag_data))
        return format_error(a, "no data found in file/service block");
    uint32_t mtime = 0, crc = 0;
    if (!h.vint(&attributes) || ((file_flags & fflag_mtime) && !h.le32(&mtime)) ||
        ((file_flags & fflag_crc) && !h.le32(&crc)))
        return field_error(a, h);

    uint64_t compression = 0, host_os = 0, name_length = 0;
    if (!h.vint(&compression))
        return field_error(a, h);
    if (read_compression(a, s, compression) != AR_OK)
        return AR_FATAL;
    if (!h.vint(&host_os))
        return field_error(a, h);
    if (set_mode(a, s, host_os, attributes, entry) != AR_OK)
        return AR_FATAL;
    if (!h.vint(&name_length))
        return field_error(a, h);
    if (name_length == 0)
        return format_error(a, "No filename specified");
    if (name_length >= max_name_length)
        return format_error(a, "Filename is too long");
    const unsigned char *name = h.bytes(name_length);
    if (name == nullptr)
        return field_error(a, h);
    if (set_utf8(a, archive_entry_update_pathname_utf8, entry, name, static_cast<size_t>(name_length)) != AR_OK)
        return AR_FATAL;
    // The 4-byte time first, so that a precise time in the extra area wins.
    if (file_flags & fflag_mtime)
        archive_entry_set_mtime(entry, mtime, 0);
    if (extra_size > 0) {
        const unsigned char *extra = h.bytes(extra_size);
        if (extra == nullptr)
            return fail(a, AR_ERRNO_PROGRAMMER, AR_FATAL, "unsupported structure of file header extra data");
        field_reader area(extra, static_cast<size_t>(extra_size));
        const int r = read_extra_area(a, s, area, entry);
        if (r != AR_OK)
            return r;
    }
    s->unpacked_size = static_cast<int64_t>(unpacked_size);
    // A directory has no data, whatever it redirects to.
    if (s->redirection_type == 0 || s->dir)
        archive_entry_set_size(entry, s->dir ? 0 : s->unpacked_size);
    else
        archive_entry_unset_size(entry);
    s->stored_crc = crc;
    if (!s->crossing_volume) {
        s->decoder_ready = false;
        s->filters_flushed = true;
        s->need_block_header = true;
    }
    return s->continued_from_previous ? AR_RETRY : AR_OK;
}

// The size of the data area of a block that is skipped (a service header
// with a comment or quick-open data, an unknown type), or a failure. The
// current file's state is left alone: such a block may sit between the
// parts of a file split across volumes.
int64_t read_data_area_size(archive_read *a, field_reader &h, uint64_t header_flags)
{
    uint64_t extra_size = 0, data_size = 0;
    if (((header_flags & hflag_extra) && !h.vint(&extra_size)) || ((header_flags & hflag_data) && !h.vint(&data_size)))
        return field_error(a, h);
    if (extra_size > max_header_size)
        return format_error(a, "File extra data size is too large");
    if (data_size > INT64_MAX)
        return format_error(a, "File data size is too large");
    return static_cast<int64_t>(data_size);
}

// ---- the main header, end of archive and volume changes ----

int read_main_header(archive_read *a, rar5_reader_state *s, field_reader &h, uint64_t header_flags)
{
    constexpr uint64_t volume_flag = 0x0001, volume_number_flag = 0x0002, solid_flag = 0x0004;
    uint64_t extra_size = 0, flags = 0, number = 0;
    if (((header_flags & hflag_extra) && !h.vint(&extra_size)) || !h.vint(&flags))
        return field_error(a, h);
    s->volume = (flags & volume_flag) != 0;
    s->solid = (flags & solid_flag) != 0;
    if ((flags & volume_number_flag) && !h.vint(&number))
        return field_error(a, h);
    if (number > last_volume_number)
        return format_error(a, "Invalid volume number");
    s->volume_number = number;
    if (s->expected_volume != 0 && s->expected_volume != number)
        return AR_EOF;
    if (!(header_flags & hflag_extra))
        return AR_OK;
    uint64_t size = 0, type = 0, locator_flags = 0, offset = 0;
    if (!h.vint(&size))
        return field_error(a, h);
    if (size == 0)
        return format_error(a, "Invalid extra field size");
    if (!h.vint(&type))
        return field_error(a, h);
    if (type != 1)
        return fail(a, AR_ERRNO_FILE_FORMAT, AR_FATAL, "Unsupported extra type (0x%jx)", type);
    // The locator: quick-open and recovery-record offsets, not used here.
    if (!h.vint(&locator_flags) || ((locator_flags & 1) && !h.vint(&offset)) || ((locator_flags & 2) && !h.vint(&offset)))
        return field_error(a, h);
    return AR_OK;
}

// Moves to just past the next volume's signature (or to the end of the input).
int find_next_volume(archive_read *a)
{
    constexpr size_t window = 512;
    for (;;) {
        ar_ssize_t avail = 0;
        const unsigned char *p = peek(a, window, &avail);
        size_t size = window;
        if (p == nullptr) {
            if (avail <= 0)
                return avail < 0 ? AR_FATAL : AR_OK;
            size = static_cast<size_t>(avail);
            p = peek(a, size);
            if (p == nullptr)
                return AR_FATAL;
        }
        size_t at = 0;
        for (; at + sizeof signature <= size; ++at) {
            if (is_signature(p + at))
                return consume(a, static_cast<int64_t>(at + sizeof signature));
        }
        // A signature may start in the last seven bytes: they are tested again.
        if (size < window)
            return consume(a, static_cast<int64_t>(size));
        if (consume(a, static_cast<int64_t>(at)) != AR_OK)
            return AR_FATAL;
    }
}

int read_end_block(archive_read *a, rar5_reader_state *s)
{
    s->end_block_seen = true;
    if (!s->volume)
        return AR_EOF;
    if (find_next_volume(a) != AR_OK)
        return AR_FATAL;
    if (s->volume_number >= last_volume_number)
        return format_error(a, "Header error");
    s->expected_volume = s->volume_number + 1;
    return AR_OK;
}

int skip_data(archive_read *a, rar5_reader_state *s);

// Past a block and its data area.
int skip_block(archive_read *a, field_reader &h, uint64_t flags, size_t header_total)
{
    const int64_t data_size = read_data_area_size(a, h, flags);
    if (data_size < 0)
        return static_cast<int>(data_size);
    return consume(a, static_cast<int64_t>(header_total)) != AR_OK || consume(a, data_size) != AR_OK ? AR_FATAL
                                                                                                      : AR_RETRY;
}

int process_base_block(archive_read *a, rar5_reader_state *s, archive_entry *entry)
{
    if (s->packed_left != 0 || s->stored_unconsumed != 0) {
        const int r = s->merge_depth > 0 ? consume(a, s->packed_left + s->stored_unconsumed) : skip_data(a, s);
        if (r < AR_WARN)
            return r;
        s->packed_left = 0;
        s->stored_unconsumed = 0;
    }
    ar_ssize_t avail = 0;
    const unsigned char *p = peek(a, 4, &avail);
    if (p == nullptr)
        return avail < 0 ? AR_FATAL : AR_EOF;
    p = peek(a, 4 + 10, &avail);
    if (p == nullptr) {
        if (avail < 0)
            return AR_FATAL;
        p = peek(a, static_cast<size_t>(avail));
        if (p == nullptr)
            return AR_FATAL;
    }
    field_reader size_field(p + 4, std::min<size_t>(static_cast<size_t>(avail), 14) - 4);
    uint64_t header_size = 0;
    if (!size_field.vint(&header_size))
        return format_error(a, size_field.too_large() ? "Number too large" : "Header error");
    const size_t size_length = std::min<size_t>(static_cast<size_t>(avail), 14) - 4 - size_field.remaining();
    if (header_size > max_header_size - size_length)
        return format_error(a, "Base block header is too large");
    if (header_size == 0 || header_size + size_length < 3)
        return fail(a, AR_ERRNO_FILE_FORMAT, AR_FATAL, "Too small block encountered (%zu bytes)", header_size);
    const size_t total = 4 + size_length + static_cast<size_t>(header_size);
    p = peek(a, total);
    if (p == nullptr)
        return format_error(a, "Header error");
    if (checksum_crc32(0, p + 4, total - 4) != load_le32(p))
        return format_error(a, "Header CRC error");
    field_reader h(p + 4 + size_length, static_cast<size_t>(header_size));
    uint64_t type = 0, flags = 0;
    if (!h.vint(&type) || !h.vint(&flags))
        return field_error(a, h);
    s->continued_from_previous = (flags & hflag_split_before) != 0;
    s->continues_in_next = (flags & hflag_split_after) != 0;
    s->last_header_type = type;
    s->end_block_seen = false;

    // The header is parsed from the read-ahead bytes, then consumed.
    int r;
    switch (type) {
    case header_marker:
        return AR_EOF;
    case header_main:
        r = read_main_header(a, s, h, flags);
        if (consume(a, static_cast<int64_t>(total)) != AR_OK)
            return AR_FATAL;
        return r == AR_OK ? AR_RETRY : r;
    case header_file:
        r = read_file_header(a, s, h, flags, entry);
        return consume(a, static_cast<int64_t>(total)) != AR_OK ? AR_FATAL : r;
    case header_service:
        return skip_block(a, h, flags, total);
    case header_crypt:
        archive_entry_set_is_data_encrypted(entry, 1);
        archive_entry_set_is_metadata_encrypted(entry, 1);
        s->encryption_status = 1;
        s->headers_encrypted = true;
        return format_error(a, "Encryption is not supported");
    case header_end:
        if (consume(a, static_cast<int64_t>(total)) != AR_OK)
            return AR_FATAL;
        return read_end_block(a, s);
    default:
        if (!(flags & hflag_skip_unknown))
            return format_error(a, "Header type error");
        return skip_block(a, h, flags, total);
    }
}

int rar5_read_header(archive_read *a, archive_entry *entry)
{
    rar5_reader_state *s = state_of(a);
    if (s->encryption_status < 0)
        s->encryption_status = 0;
    if (!s->sfx_search_done) {
        a->archive_format = AR_FORMAT_RAR5;
        a->archive_format_name = "RAR5";
        const unsigned char *p = peek(a, 7);
        if (p != nullptr && is_executable(p) && skip_sfx_stub(a) != AR_OK)
            return AR_FATAL;
        s->sfx_search_done = true;
    }
    if (!s->signature_consumed) {
        if (consume(a, sizeof signature) != AR_OK)
            return AR_EOF;
        s->signature_consumed = true;
    }
    for (;;) {
        const int r = process_base_block(a, s, entry);
        if (r == AR_RETRY || (r == AR_OK && s->end_block_seen))
            continue;
        return r;
    }
}

}  // namespace

int rar5_fail(archive_read *a, int error, int status, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    archive_set_error_v(a, error, format, ap);
    va_end(ap);
    return status;
}

// Processes blocks up to the header that continues the current file in
// the next volume.
int rar5_advance_volume(archive_read *a, rar5_reader_state *s)
{
    if (s->advance_depth >= max_advance_depth)
        return format_error(a, "Header error");
    archive_entry *scratch = archive_entry_new(a);
    if (scratch == nullptr)
        return fail(a, ENOMEM, AR_FATAL, "No memory");
    ++s->advance_depth;
    // A file header other than the continuation means the volume that
    // continues the file is not there.
    auto next = [&]() {
        int r = process_base_block(a, s, scratch);
        if (r < AR_WARN || r == AR_EOF)
            return r;
        if (s->last_header_type == header_file)
            return s->continued_from_previous ? AR_OK : AR_EOF;
        return AR_RETRY;
    };
    int r = AR_RETRY;
    while (!s->end_block_seen) {
        r = next();
        if (r == AR_FATAL || r == AR_FAILED)
            break;
        if (r != AR_RETRY && !s->end_block_seen)
            break;
    }
    if (s->end_block_seen) {
        s->end_block_seen = false;
        do
            r = next();
        while (r == AR_RETRY);
    }
    --s->advance_depth;
    archive_entry_free(scratch);
    return r;
}

int rar5_merge_block(archive_read *a, rar5_reader_state *s, size_t block_size, const unsigned char **block)
{
    if (s->merge_depth > 0)
        return fail(a, AR_ERRNO_PROGRAMMER, AR_FATAL, "Recursive merge is not allowed");
    s->crossing_volume = true;
    auto *buffer = static_cast<unsigned char *>(std::malloc(block_size + 8));
    if (buffer == nullptr) {
        s->crossing_volume = false;
        return fail(a, ENOMEM, AR_FATAL, "Can't allocate memory for a merge block buffer");
    }
    s->merge_buffer.reset(buffer);
    std::memset(buffer + block_size, 0, 8);
    size_t copied = 0;
    int r = AR_OK;
    const char *missing = "Truncated RAR5 archive: file continues in a subsequent volume that is not available";
    for (;;) {
        const int64_t n = std::min<int64_t>(s->packed_left, static_cast<int64_t>(block_size - copied));
        const bool continues = s->volume && s->continues_in_next;
        // Nothing left in this volume is fine where the next one continues
        // the data (a split just after the block header).
        if (n < 0 || (n == 0 && !continues)) {
            r = format_error(a, "Encountered invalid block size during block merge");
            break;
        }
        if (n > 0) {
            const unsigned char *p = peek(a, static_cast<size_t>(n));
            if (p == nullptr) {
                r = format_error(a, missing);
                break;
            }
            std::memcpy(buffer + copied, p, static_cast<size_t>(n));
            if (consume(a, n) != AR_OK) {
                r = AR_FATAL;
                break;
            }
            s->packed_left -= n;
            copied += static_cast<size_t>(n);
        }
        if (copied == block_size) {
            *block = buffer;
            return AR_OK;
        }
        if (!continues) {
            r = format_error(a, missing);
            break;
        }
        ++s->merge_depth;
        r = rar5_advance_volume(a, s);
        --s->merge_depth;
        if (r == AR_EOF)
            r = format_error(a, missing);
        if (r != AR_OK)
            break;
    }
    s->crossing_volume = false;
    return r;
}

int rar5_fill_slot(archive_read *a, rar5_reader_state *s, const unsigned char *data, size_t size, int64_t offset)
{
    if (s->discard_depth > 0)
        return AR_OK;
    if (offset != s->prev_slot_offset + static_cast<int64_t>(s->prev_slot_size))
        return fail(a, AR_ERRNO_PROGRAMMER, AR_FATAL, "Sanity check error: output stream is not continuous");
    rar5_ready_slot *slot = !s->slots[0].used ? &s->slots[0] : !s->slots[1].used ? &s->slots[1] : nullptr;
    if (slot == nullptr)
        return fail(a, AR_ERRNO_PROGRAMMER, AR_FATAL, "Premature end of data_ready stack");
    *slot = rar5_ready_slot{data, size, offset, true};
    s->prev_slot_offset = offset;
    s->prev_slot_size = size;
    feed_checksums(s, data, size);
    return AR_OK;
}

namespace {

bool take_slot(rar5_reader_state *s, const void **block, size_t *size, int64_t *offset)
{
    for (auto &slot : s->slots) {
        if (!slot.used)
            continue;
        *block = slot.data;
        *size = slot.size;
        *offset = slot.offset;
        slot = rar5_ready_slot{};
        return true;
    }
    return false;
}

// The end of a file's data: checked when it is delivered and, for stored
// data, complete.
int finish_file(archive_read *a, rar5_reader_state *s, bool check)
{
    s->eof = true;
    if (s->discard_depth > 0 || !check)
        return AR_OK;
    return verify_checksums(a, s);
}

int unstore(archive_read *a, rar5_reader_state *s, const void **block, size_t *size, int64_t *offset)
{
    if (s->packed_left == 0 && s->volume && s->continues_in_next) {
        s->crossing_volume = true;
        int r = rar5_advance_volume(a, s);
        s->crossing_volume = false;
        if (r == AR_EOF)
            r = format_error(a, "Truncated RAR5 archive: file continues in a subsequent volume that is not available");
        if (r != AR_OK)
            return r;
    }
    const int64_t want = std::min<int64_t>(s->packed_left, stored_piece);
    if (want == 0)
        return AR_EOF;
    const unsigned char *p = peek(a, static_cast<size_t>(want));
    if (p == nullptr)
        return format_error(a, "I/O error when unstoring file");
    s->stored_unconsumed = want;
    s->packed_left -= want;
    *block = p;
    *size = static_cast<size_t>(want);
    *offset = s->stored_pos;
    s->stored_pos += want;
    if (s->discard_depth == 0)
        feed_checksums(s, p, static_cast<size_t>(want));
    return AR_OK;
}

int rar5_read_data(archive_read *a, const void **block, size_t *size, int64_t *offset)
{
    rar5_reader_state *s = state_of(a);
    *block = nullptr;
    *size = 0;
    *offset = 0;
    if (s->encryption_status < 0)
        s->encryption_status = 0;
    if (s->headers_encrypted || s->stream_encrypted)
        return fail(a, AR_ERRNO_FILE_FORMAT, AR_FAILED, "Reading encrypted data is not currently supported");
    // A directory has no data to read.
    if (s->dir)
        return AR_EOF;
    if (s->discard_depth == 0 && s->delivered_pos > s->unpacked_size)
        return fail(a, AR_ERRNO_PROGRAMMER, AR_FATAL, "Unpacker has written too many bytes");
    if (s->stored_unconsumed > 0) {
        const int64_t n = s->stored_unconsumed;
        s->stored_unconsumed = 0;
        if (consume(a, n) != AR_OK)
            return AR_FATAL;
    }
    if (take_slot(s, block, size, offset))
        return AR_OK;
    const bool stored = s->method == 0;
    if (s->eof) {
        *offset = stored ? s->stored_pos : s->delivered_pos;
        return AR_EOF;
    }
    if (stored) {
        const int r = unstore(a, s, block, size, offset);
        if (r == AR_EOF) {
            const int v = finish_file(a, s, s->stored_pos == s->unpacked_size);
            *offset = s->stored_pos;
            return v == AR_OK ? AR_EOF : v;
        }
        if (r != AR_OK)
            return r;
        if (s->packed_left == 0 && !s->continues_in_next && s->stored_pos == s->unpacked_size)
            return finish_file(a, s, true);
        return AR_OK;
    }
    if (s->method > 5)
        return fail(a, AR_ERRNO_FILE_FORMAT, AR_FATAL, "Compression method not supported: 0x%x", s->method);
    const int r = rar5_decompress(a, s);
    if (r == AR_EOF) {
        // The stream ended, perhaps short of the declared size: the
        // checksums tell whether the data is whole.
        const int v = finish_file(a, s, true);
        if (v != AR_OK)
            return v;
        if (take_slot(s, block, size, offset))
            return AR_OK;
        *offset = s->delivered_pos;
        return AR_EOF;
    }
    if (r != AR_OK)
        return r;
    if (s->delivered_pos == s->unpacked_size && (s->packed_left == 0 || s->last_block_done)) {
        const int v = finish_file(a, s, true);
        if (v != AR_OK)
            return v;
    }
    take_slot(s, block, size, offset);
    if (*block == nullptr)
        *offset = s->prev_slot_offset + static_cast<int64_t>(s->prev_slot_size);
    return AR_OK;
}

// Past the rest of the current file's data; in a solid archive it is
// decoded, since the next file continues its window.
int skip_data(archive_read *a, rar5_reader_state *s)
{
    const bool decode = s->solid && !s->stream_encrypted && s->method != 0 && !s->dir;
    if (decode && !s->eof) {
        ++s->discard_depth;
        int r;
        do {
            const void *block;
            size_t size;
            int64_t offset;
            r = rar5_read_data(a, &block, &size, &offset);
        } while (r == AR_OK);
        --s->discard_depth;
        // The window is broken for every later file of the archive.
        if (r != AR_EOF)
            return AR_FATAL;
    }
    const int64_t rest = s->packed_left + s->stored_unconsumed;
    s->packed_left = 0;
    s->stored_unconsumed = 0;
    s->eof = true;
    clear_slots(s);
    return consume(a, rest);
}

int rar5_read_data_skip(archive_read *a) { return skip_data(a, state_of(a)); }

int64_t rar5_seek_data(archive_read *a, int64_t, int)
{
    return fail(a, AR_ERRNO_MISC, AR_FAILED, "Seeking of RAR5 files is unsupported");
}

int rar5_cleanup(archive_read *a)
{
    delete state_of(a);
    a->format->data = nullptr;
    return AR_OK;
}

int rar5_capabilities(archive_read *) { return 3; }

int rar5_encryption_status(archive_read *a)
{
    const rar5_reader_state *s = state_of(a);
    return s != nullptr ? s->encryption_status : -1;
}

}  // namespace

int archive_read_support_format_rar5(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_format_rar5") != AR_OK)
        return AR_FATAL;
    auto *s = new (std::nothrow) rar5_reader_state{};
    if (s == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate rar5 data");
        return AR_FATAL;
    }
    s->filters.reset(new (std::nothrow) rar5_filter[rar5_filter_capacity]);
    if (s->filters == nullptr) {
        delete s;
        archive_set_error(handle, ENOMEM, "Can't allocate rar5 filter buffer");
        return AR_FATAL;
    }
    const int r = __archive_read_register_format(as_read(handle), {
                                                                      .data = s,
                                                                      .name = "rar5",
                                                                      .bid = rar5_bid,
                                                                      .options = rar5_options,
                                                                      .read_header = rar5_read_header,
                                                                      .read_data = rar5_read_data,
                                                                      .read_data_skip = rar5_read_data_skip,
                                                                      .seek_data = rar5_seek_data,
                                                                      .cleanup = rar5_cleanup,
                                                                      .capabilities = rar5_capabilities,
                                                                      .encryption_status = rar5_encryption_status,
                                                                  });
    if (r != AR_OK)
        delete s;
    return r;
}
