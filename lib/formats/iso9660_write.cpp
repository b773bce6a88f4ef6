// The ISO 9660 writer: selection, options, the entry operations, the
// temporary file and the image build at close.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "core/entry.h"
#include "disk/file_layer.h"
#include "formats/iso9660_write.h"
#include "tessarolin/entry.h"

namespace iso9660_write {

file_record::~file_record() { archive_entry_free(entry); }

uint32_t file_record::filetype() const { return archive_entry_filetype(entry); }

// Sums through content_owner, so a hard link reports the size of the record that holds the data.
// The extent sizes leave out the zeros that pad the temporary file to a block boundary.
int64_t file_record::content_size() const
{
    int64_t total = 0;
    for (const extent &e : content_owner->content)
        total += e.size;
    return total;
}

// A record whose content takes up no blocks has no place in the image, so its serial number is
// returned instead. A hard link asks its owner in both cases, and so all members of a group report
// the same value.
uint32_t file_record::location() const
{
    const file_record *owner = content_owner;
    if (!owner->content.empty() && owner->content.front().blocks > 0)
        return owner->content.front().location;
    return owner->serial;
}

// iso_close normally closes the temporary file and sets temp_fd to -1. The test here covers a
// state that is freed without a close.
state::~state()
{
    if (temp_fd >= 0)
        _close(temp_fd);
    if (z.stream_ready)
        deflateEnd(&z.stream);
}

// ---- the temporary file ----

int temp_write(archive_write *a, state *s, const void *bytes, size_t length)
{
    const auto *p = static_cast<const unsigned char *>(bytes);
    while (length > 0) {
        // One call is limited to 1 GiB, which keeps the count inside a signed 32-bit int. A short
        // write is no error: the loop goes on with the rest.
        const size_t piece = length < (size_t{1} << 30) ? length : (size_t{1} << 30);
        const int64_t n = win_write(s->temp_fd, p, piece);
        if (n <= 0) {
            archive_set_error(a, errno, "Can't write to temporary file");
            return AR_FATAL;
        }
        p += n;
        length -= static_cast<size_t>(n);
        s->temp_end += n;
    }
    return AR_OK;
}

namespace {

// The offset is passed as an extra argument for messages that contain %jd. A message without a
// conversion leaves it unused, which printf-style formatting allows, so readers and writers can
// share this helper.
int temp_seek(archive_write *a, state *s, int64_t offset, const char *message)
{
    if (_lseeki64(s->temp_fd, offset, SEEK_SET) != offset) {
        archive_set_error(a, errno, message, static_cast<intmax_t>(offset));
        return AR_FATAL;
    }
    return AR_OK;
}

}  // namespace

// Reads exactly length bytes at offset, then puts the file position back at temp_end. Without that
// last seek the next temp_write would overwrite stored data instead of appending.
int temp_read_at(archive_write *a, state *s, int64_t offset, void *bytes, size_t length)
{
    if (temp_seek(a, s, offset, "Can't read temporary file(%jd)") != AR_OK)
        return AR_FATAL;
    auto *p = static_cast<unsigned char *>(bytes);
    while (length > 0) {
        const int64_t n = win_read(s->temp_fd, p, length);
        // A result of 0 means the file ended before length bytes were read. That sets no errno, so
        // the generic code is reported in its place.
        if (n <= 0) {
            archive_set_error(a, n < 0 ? errno : AR_ERRNO_MISC, "Can't read temporary file(%jd)",
                              static_cast<intmax_t>(n));
            return AR_FATAL;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return temp_seek(a, s, s->temp_end, "Can't read temporary file(%jd)");
}

// Overwrites stored bytes in place and can also extend the file. After success both the file
// position and temp_end are at the end of the data again, ready for temp_write.
int temp_write_at(archive_write *a, state *s, int64_t offset, const void *bytes, size_t length)
{
    if (temp_seek(a, s, offset, "Can't write to temporary file") != AR_OK)
        return AR_FATAL;
    const int64_t end = s->temp_end;
    // temp_write advances temp_end from where it stands, so it is moved to offset for the call and
    // the larger of the two ends is kept afterwards. With an end of 10000, writing 64 bytes at 8
    // brings temp_end to 72, and 10000 is restored; writing 64 bytes at 9990 leaves the new end,
    // 10054.
    s->temp_end = offset;
    int r = temp_write(a, s, bytes, length);
    s->temp_end = end > s->temp_end ? end : s->temp_end;
    if (r == AR_OK)
        r = temp_seek(a, s, s->temp_end, "Can't write to temporary file");
    return r;
}

// ---- the write buffer ----

namespace {

constexpr size_t wbuff_size = 65536;

}  // namespace

int wb_flush(archive_write *a, state *s)
{
    if (s->wbuff.empty())
        return AR_OK;
    const int r = __archive_write_emit(a, s->wbuff.data(), s->wbuff.size());
    s->wbuff.clear();
    return r;
}

// Collects output and emits it when less than one block of room is left. The caller has to finish
// with wb_flush, because the last bytes stay in the buffer until then.
int wb_write(archive_write *a, state *s, const void *bytes, size_t length)
{
    const auto *p = static_cast<const unsigned char *>(bytes);
    while (length > 0) {
        const size_t piece = std::min(length, wbuff_size - s->wbuff.size());
        s->wbuff.insert(s->wbuff.end(), p, p + piece);
        p += piece;
        length -= piece;
        // Flushing here guarantees free room at the top of the loop; with a full buffer piece
        // would be 0 and the loop would not end. With 2048-byte blocks, 64000 buffered bytes leave
        // 1536 free, so the buffer is emitted.
        if (wbuff_size - s->wbuff.size() < block && wb_flush(a, s) != AR_OK)
            return AR_FATAL;
    }
    return AR_OK;
}

int wb_zeros(archive_write *a, state *s, size_t length)
{
    static const unsigned char zeros[block] = {};
    while (length > 0) {
        const size_t piece = length < block ? length : block;
        if (wb_write(a, s, zeros, piece) != AR_OK)
            return AR_FATAL;
        length -= piece;
    }
    return AR_OK;
}

namespace {

// ---- options ----

struct text_option {
    const char *name;
    std::string options::*field;
    size_t limit;
};

constexpr text_option text_options[] = {
    {"abstract-file", &options::abstract_file, 37}, {"application-id", &options::application_id, 128},
    {"biblio-file", &options::biblio_file, 37},     {"boot-catalog", &options::boot_catalog, 1024},
    {"copyright-file", &options::copyright_file, 37}, {"publisher", &options::publisher, 128},
    {"volume-id", &options::volume_id, 32},
};

// Ties an option key to a bool member. What counts is whether a value was passed at all: a null
// value switches the flag off, and the text of a non-null one is not looked at.
struct flag_option {
    const char *name;
    bool options::*field;
};

constexpr flag_option flag_options[] = {
    {"allow-vernum", &options::allow_vernum}, {"boot-info-table", &options::boot_info_table},
    {"limit-depth", &options::limit_depth},   {"limit-dirs", &options::limit_dirs},
    {"pad", &options::pad},                   {"zisofs", &options::zisofs},
};

int invalid_value(archive_write *a, const char *key)
{
    archive_set_error(a, AR_ERRNO_MISC, "Invalid value for option ``%s''", key);
    return AR_FAILED;
}

int fatal_value(archive_write *a, const char *format, const char *key)
{
    archive_set_error(a, AR_ERRNO_MISC, format, key);
    return AR_FATAL;
}

// The checks run from left to right, so an empty string fails on value[0] and value[1] is not read
// past its end.
bool is_one_digit(const char *value, char low, char high)
{
    return value != nullptr && value[0] >= low && value[0] <= high && value[1] == '\0';
}

// Parses the segment as hexadecimal, with or without a 0x prefix: "0x7C0" and "7C0" both give
// 1984. A bare "0x" is refused. Bad characters give AR_FAILED, while a number that is too large
// gives AR_FATAL.
int option_boot_load_seg(archive_write *a, options &o, const char *key, const char *value)
{
    if (value == nullptr || value[0] == '\0')
        return invalid_value(a, key);
    const char *p = value;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    if (*p == '\0')
        return invalid_value(a, key);
    uint32_t seg = 0;
    for (; *p != '\0'; ++p) {
        int digit;
        if (*p >= '0' && *p <= '9')
            digit = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            digit = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            digit = *p - 'A' + 10;
        else
            return invalid_value(a, key);
        seg = seg * 16 + static_cast<uint32_t>(digit);
        // Testing after each digit also prevents overflow: seg is at most 0xFFFF before the next
        // step, so seg * 16 + 15 fits easily in 32 bits however long the text is.
        if (seg > 0xFFFF)
            return fatal_value(a, "Invalid value(over 0xffff) for option ``%s''", key);
    }
    o.boot_load_seg = static_cast<uint16_t>(seg);
    return AR_OK;
}

// Parses a decimal count from 1 to 65535. In contrast to the segment option, each kind of bad
// input is fatal here.
int option_boot_load_size(archive_write *a, options &o, const char *key, const char *value)
{
    if (value == nullptr || value[0] == '\0')
        return fatal_value(a, "Invalid value(empty) for option ``%s''", key);
    uint32_t n = 0;
    for (const char *p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return fatal_value(a, "Invalid value for option ``%s''", key);
        n = n * 10 + static_cast<uint32_t>(*p - '0');
        // The test inside the loop keeps n at 65535 or less before the next digit, so n * 10 + 9
        // is at most 655359 and cannot wrap.
        if (n > 65535) {
            archive_set_error(a, AR_ERRNO_MISC, "Invalid value(over %d) for option ``%s''", 65535, key);
            return AR_FATAL;
        }
    }
    if (n < 1) {
        archive_set_error(a, AR_ERRNO_MISC, "Invalid value(under %d) for option ``%s''", 1, key);
        return AR_FATAL;
    }
    o.boot_load_size = static_cast<uint16_t>(n);
    return AR_OK;
}

// Looks the key up in the two tables first, then handles the options that need their own parsing.
// A rejected value leaves the option as it was, because members are assigned after the checks.
int iso_options(archive_write *a, const char *key, const char *value)
{
    options &o = state_of(a)->opt;
    for (const text_option &t : text_options) {
        if (std::strcmp(key, t.name) != 0)
            continue;
        const std::string text = value != nullptr ? value : "";
        if (text.size() > t.limit) {
            archive_set_error(a, AR_ERRNO_MISC, "Value is longer than %zu characters for option ``%s''", t.limit,
                              key);
            return AR_FATAL;
        }
        // A catalog path that names no file would stand in for the root.
        if (t.field == &options::boot_catalog && option_path(text).empty())
            return invalid_value(a, key);
        o.*t.field = text;
        // The member already holds a default set when the format is chosen, so its text alone
        // cannot tell whether the caller supplied it. This flag records that.
        if (t.field == &options::application_id)
            o.application_id_set = true;
        return AR_OK;
    }
    for (const flag_option &f : flag_options) {
        if (std::strcmp(key, f.name) == 0) {
            o.*f.field = value != nullptr;
            return AR_OK;
        }
    }
    if (std::strcmp(key, "boot") == 0) {
        o.boot = value != nullptr ? value : "";
        return AR_OK;
    }
    if (std::strcmp(key, "boot-load-seg") == 0)
        return option_boot_load_seg(a, o, key, value);
    if (std::strcmp(key, "boot-load-size") == 0)
        return option_boot_load_size(a, o, key, value);
    if (std::strcmp(key, "boot-type") == 0) {
        if (value != nullptr && std::strcmp(value, "no-emulation") == 0)
            o.boot_type = options::boot_type::no_emulation;
        else if (value != nullptr && std::strcmp(value, "fd") == 0)
            o.boot_type = options::boot_type::fd;
        else if (value != nullptr && std::strcmp(value, "hard-disk") == 0)
            o.boot_type = options::boot_type::hard_disk;
        else
            return invalid_value(a, key);
        return AR_OK;
    }
    if (std::strcmp(key, "compression-level") == 0) {
        if (!is_one_digit(value, '0', '9'))
            return invalid_value(a, key);
        o.compression_level = value[0] - '0';
        return AR_OK;
    }
    if (std::strcmp(key, "iso-level") == 0) {
        if (!is_one_digit(value, '1', '4'))
            return invalid_value(a, key);
        o.iso_level = value[0] - '0';
        return AR_OK;
    }
    if (std::strcmp(key, "joliet") == 0) {
        if (value == nullptr)
            o.joliet = joliet_mode::off;
        else if (std::strcmp(value, "1") == 0)
            o.joliet = joliet_mode::on;
        else if (std::strcmp(value, "long") == 0)
            o.joliet = joliet_mode::long_names;
        else
            return invalid_value(a, key);
        return AR_OK;
    }
    if (std::strcmp(key, "rockridge") == 0 || std::strcmp(key, "Rockridge") == 0) {
        if (value == nullptr)
            o.rockridge = rockridge_mode::off;
        else if (std::strcmp(value, "1") == 0 || std::strcmp(value, "useful") == 0)
            o.rockridge = rockridge_mode::useful;
        else if (std::strcmp(value, "strict") == 0)
            o.rockridge = rockridge_mode::strict;
        else
            return invalid_value(a, key);
        return AR_OK;
    }
    // AR_WARN for an unknown key tells the option dispatcher that this format did not recognise
    // it; no error text is set here.
    return AR_WARN;
}

// ---- entries ----

// The entry's path with '/' for every '\'; through the wide form when the
// narrow one holds multibyte text, whose trail bytes may look like '\'.
std::string slashed(archive_entry *clone, const char *(*narrow)(archive_entry *),
                    const wchar16 *(*wide)(archive_entry *), void (*copy_wide)(archive_entry *, const wchar16 *))
{
    const char *text = narrow(clone);
    if (text == nullptr)
        return {};
    std::string path = text;
    bool multibyte = false;
    for (unsigned char c : path)
        multibyte |= c > 0x7F;
    // In pure ASCII text a '\' byte is a real backslash, so replacing bytes is enough. The same is
    // done when there is no wide form to work on.
    if (!multibyte || wide(clone) == nullptr) {
        for (char &c : path)
            c = c == '\\' ? '/' : c;
        return path;
    }
    std::u16string w(reinterpret_cast<const char16_t *>(wide(clone)));
    if (w.find(u'\\') == std::u16string::npos)
        return path;
    for (char16_t &c : w)
        c = c == u'\\' ? u'/' : c;
    // This changes the entry passed in, not just the returned string. The narrow text is then
    // fetched again so that it reflects the rewritten wide form.
    copy_wide(clone, reinterpret_cast<const wchar16 *>(w.c_str()));
    text = narrow(clone);
    return text != nullptr ? text : std::string{};
}

// Whether the entry's path has a form in the current code page; without one
// the narrow path getter gives its UTF-8 form.
bool has_narrow_path(archive_entry *entry)
{
    const char *text;
    size_t length;
    return archive_entry_pathname_converted(entry, &text, &length, nullptr) == 0;
}

// A wide name as entry paths are kept (see slashed): in the code page, or
// in UTF-8 when the code page cannot express it; "" when neither can.
std::string slashed_wide(const wchar16 *wide)
{
    // A scratch entry does the conversion: the wide name goes in as its path, and slashed reads it
    // back as narrow text. The holder frees it on each return.
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> holder(archive_entry_new(nullptr),
                                                                          &archive_entry_free);
    if (holder == nullptr)
        return {};
    archive_entry_copy_pathname_w(holder.get(), wide);
    return slashed(holder.get(), archive_entry_pathname, archive_entry_pathname_w, archive_entry_copy_pathname_w);
}

// A link target in the form of the paths: the narrow one, else the wide one
// through slashed_wide, as the path of a file the code page cannot express.
std::string link_text(archive_entry *entry, const char *(*narrow)(archive_entry *),
                      const wchar16 *(*wide)(archive_entry *), void (*copy_wide)(archive_entry *, const wchar16 *))
{
    if (narrow(entry) != nullptr)
        return slashed(entry, narrow, wide, copy_wide);
    const wchar16 *w = wide(entry);
    return w != nullptr ? slashed_wide(w) : std::string{};
}

// The hard-link target as the path of its file was kept, "" for none.
std::string hardlink_key(archive_entry *entry)
{
    const std::string target =
        link_text(entry, archive_entry_hardlink, archive_entry_hardlink_w, archive_entry_copy_hardlink_w);
    return target.empty() ? target : canonical_path(target);
}

// A name that has text in neither the code page nor UTF-8 (a lone
// surrogate): the record would be left out, or the link have no target.
int refuse_untranslatable(archive_write *a, const char *what)
{
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Can't translate %s to current locale", what);
    return AR_FAILED;
}

// Creates the file on first use, so an archive without regular files does not create one here.
// Later calls return at once and leave temp_end alone.
int start_temp_file(archive_write *a, state *s)
{
    if (s->temp_fd >= 0)
        return AR_OK;
    s->temp_fd = make_temp_file(nullptr);
    if (s->temp_fd < 0) {
        archive_set_error(a, errno, "Couldn't create temporary file");
        return AR_FATAL;
    }
    s->temp_end = 0;
    return AR_OK;
}

// Turns an entry into a file_record, places it in the tree and, for a regular file that is not a
// hard link to a known one, opens its first extent. s->current is set in that last case alone;
// otherwise it stays null and iso_write_data discards the entry's data.
int iso_write_header_body(archive_write *a, state *s, archive_entry *entry)
{
    const uint32_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK && s->opt.rockridge == rockridge_mode::off) {
        archive_set_error(a, AR_ERRNO_MISC, "Ignore symlink file");
        return AR_WARN;
    }
    // The limit is the largest size a 32-bit field can hold, 4294967295 bytes. A larger file has
    // to be split into several extents, which is allowed from ISO level 3 on; at lower levels the
    // entry is skipped with a warning.
    if (type == AE_IFREG && archive_entry_size(entry) > 4294967295LL) {
        if (s->opt.iso_level < 3) {
            archive_set_error(a, AR_ERRNO_MISC, "Ignore over %lld bytes file. This file too large",
                              static_cast<long long>(4294967296LL));
            return AR_WARN;
        }
        s->multi_extent = true;
    }
    // The unique_ptr owns the record and its cloned entry until it is moved into s->files. Returns
    // before that point free both, including the case where the tree already has a record for the
    // path.
    auto owned = std::make_unique<file_record>();
    file_record *file = owned.get();
    file->entry = archive_entry_clone(entry);
    if (file->entry == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate memory");
        return AR_FATAL;
    }
    if (archive_entry_pathname(file->entry) == nullptr && archive_entry_pathname_w(file->entry) != nullptr)
        return refuse_untranslatable(a, "pathname");
    const std::string path = canonical_path(slashed(file->entry, archive_entry_pathname, archive_entry_pathname_w,
                                                    archive_entry_copy_pathname_w));
    // A path that reduces to nothing names no record of its own. The entry is accepted without
    // being stored.
    if (path.empty())
        return AR_OK;
    set_record_path(file, path);
    file->utf8_names = !has_narrow_path(file->entry);
    if (type == AE_IFLNK) {
        file->symlink =
            link_text(file->entry, archive_entry_symlink, archive_entry_symlink_w, archive_entry_copy_symlink_w);
        if (file->symlink.empty() && archive_entry_symlink_w(file->entry) != nullptr)
            return refuse_untranslatable(a, "linkname");
    }
    // Keeps a warning from set_joliet_name so that it can be returned once the entry has been
    // stored; only AR_FATAL stops the work here.
    int status = AR_OK;
    if (s->opt.joliet != joliet_mode::off) {
        status = set_joliet_name(a, file);
        if (status == AR_FATAL)
            return AR_FATAL;
    }
    file_record *existing = nullptr;
    const int r = tree_insert(a, s, file, &existing);
    if (r < AR_WARN)
        return r;
    if (existing != nullptr)
        return status;  // the tree keeps the earlier record, with this entry's metadata
    s->files.push_back(std::move(owned));
    if (type != AE_IFREG)
        return status;

    if (archive_entry_nlink(file->entry) > 1)
        archive_entry_set_nlink(file->entry, 1);
    hardlink_group *group = nullptr;
    // The tree holds the address of the group's link member, and the result is cast straight to
    // the group. This works only while link is the first member of hardlink_group.
    if (const std::string key = hardlink_key(file->entry); !key.empty())
        group = reinterpret_cast<hardlink_group *>(rb_tree_find(&s->group_tree, &key));
    if (group != nullptr) {
        // A further link to known content stores nothing: it points to the group's first member as
        // owner and loses its own size. s->current stays null, so data sent for it is dropped.
        group->members.push_back(file);
        file->group = group;
        file->content_owner = group->members.front();
        archive_entry_unset_size(file->entry);
        return status;
    }
    auto made = std::make_unique<hardlink_group>();
    made->path = path;
    made->members.push_back(file);
    file->group = made.get();
    if (rb_tree_insert(&s->group_tree, &made->link))
        s->groups.push_back(std::move(made));

    if (start_temp_file(a, s) != AR_OK)
        return AR_FATAL;
    // The extent starts at the current end of the temporary file, which is a block boundary
    // because iso_finish_entry_body pads the file before it. Size and block count are filled in
    // later, and the location is assigned by lay_out.
    file->content.push_back(extent{s->temp_end, 0, 0, 0});
    s->current = file;
    s->entry_bytes_remaining = archive_entry_size(file->entry);
    if (zisofs_begin(a, s, file) != AR_OK)
        return AR_FATAL;
    return status;
}

int iso_write_header(archive_write *a, archive_entry *entry)
{
    state *s = state_of(a);
    // Cleared before anything can fail. If the new entry is skipped or refused, its data must not
    // end up in the previous file.
    s->current = nullptr;
    s->entry_bytes_remaining = 0;
    s->multi_extent = false;
    try {
        // Allocation failures from strings and containers are turned into an error code here, so
        // that no std::bad_alloc passes through the archive's callback interface.
        return iso_write_header_body(a, s, entry);
    } catch (const std::bad_alloc &) {
        archive_set_error(a, ENOMEM, "Can't allocate memory");
        return AR_FATAL;
    }
}

// Stores bytes of the current file, starting a new extent where one is full.
int store_data(archive_write *a, state *s, const unsigned char *p, size_t length)
{
    // While zisofs is still examining the file or is compressing it, the bytes go through its own
    // path and the extent handling below is bypassed.
    if (s->z.active || s->z.detecting)
        return zisofs_data(a, s, p, length);
    while (length > 0) {
        // Fetched again on each pass, because the push_back below makes another extent the last
        // one and may move the existing ones.
        extent &e = s->current->content.back();
        size_t piece = length;
        // Cuts the piece to the room left in the extent. With a maximum of 4294965248, an extent
        // holding 4294965000 bytes takes 248 of 1000 new ones; the next pass gets a piece of 0 and
        // opens a new extent, which receives the other 752.
        if (s->multi_extent && e.size + static_cast<int64_t>(piece) > max_extent_size)
            piece = static_cast<size_t>(max_extent_size - e.size);
        if (piece == 0) {
            // The full extent ends on a block boundary (0xFFFFF800 is a multiple of 2048).
            s->current->content.push_back(extent{s->temp_end, 0, 0, 0});
            continue;
        }
        if (temp_write(a, s, p, piece) != AR_OK)
            return AR_FATAL;
        e.size += static_cast<int64_t>(piece);
        p += piece;
        length -= piece;
    }
    return AR_OK;
}

ar_ssize_t iso_write_data(archive_write *a, const void *buffer, size_t length)
{
    state *s = state_of(a);
    if (s->current == nullptr)
        return static_cast<ar_ssize_t>(length);  // an entry that is not stored
    size_t n = length;
    // Data beyond the size declared in the header is cut off, and the return value gives the
    // number of bytes accepted. Once the declared size is reached, further calls return 0.
    if (static_cast<int64_t>(n) > s->entry_bytes_remaining)
        n = static_cast<size_t>(s->entry_bytes_remaining);
    if (store_data(a, s, static_cast<const unsigned char *>(buffer), n) != AR_OK)
        return AR_FATAL;
    s->entry_bytes_remaining -= static_cast<int64_t>(n);
    return static_cast<ar_ssize_t>(n);
}

// Completes the current file in a fixed order: missing bytes, the end of the zisofs work, padding,
// then block counts. With no current file it does nothing, so a second call is harmless.
int iso_finish_entry_body(archive_write *a, state *s)
{
    file_record *file = s->current;
    if (file == nullptr)
        return AR_OK;
    static const unsigned char zeros[block] = {};
    // An entry that received less data than its header declared is filled up with zeros, so its
    // content matches the declared size. They go through store_data so that zisofs and the extent
    // split see them as ordinary content.
    while (s->entry_bytes_remaining > 0) {
        const size_t piece = s->entry_bytes_remaining < block ? static_cast<size_t>(s->entry_bytes_remaining) : block;
        if (store_data(a, s, zeros, piece) != AR_OK)
            return AR_FATAL;
        s->entry_bytes_remaining -= static_cast<int64_t>(piece);
    }
    if (zisofs_finish(a, s, file) != AR_OK)
        return AR_FATAL;
    // Pads the temporary file, not the extent size, to a block boundary. At 5000 bytes with
    // 2048-byte blocks the tail is 904, so 1144 zeros bring the file to 6144. copy_contents relies
    // on this when it reads whole blocks.
    const int64_t tail = s->temp_end % block;
    if (tail != 0 && temp_write(a, s, zeros, static_cast<size_t>(block - tail)) != AR_OK)
        return AR_FATAL;
    bool any = false;
    for (extent &e : file->content) {
        // Rounds up: 5000 bytes take 3 blocks of 2048, and an empty extent takes 0.
        e.blocks = static_cast<uint32_t>((e.size + block - 1) / block);
        any |= e.blocks > 0;
    }
    // Files without any blocks are left out of the layout list; lay_out gives them a serial number
    // instead.
    if (any)
        s->data_files.push_back(file);
    s->current = nullptr;
    return AR_OK;
}

int iso_finish_entry(archive_write *a)
{
    try {
        return iso_finish_entry_body(a, state_of(a));
    } catch (const std::bad_alloc &) {
        archive_set_error(a, ENOMEM, "Can't allocate memory");
        return AR_FATAL;
    }
}

// ---- close ----

// Assigns every block of the image: descriptors, path tables, directories,
// the "ER" block, the boot catalog and image, then the file contents.
void lay_out(state *s)
{
    const bool rockridge = s->opt.rockridge != rockridge_mode::off;
    const bool joliet = s->opt.joliet != joliet_mode::off;
    // This counter walks through the image in the order in which iso_close_body writes it. A part
    // added, dropped or moved in one place needs the same change in the other, or the recorded
    // addresses will point to the wrong blocks.
    uint32_t next = iso9660::first_descriptor_block + 1;  // after the primary descriptor
    next += s->boot_image != nullptr ? 1 : 0;
    next += s->opt.iso_level == 4 ? 1 : 0;
    next += joliet ? 1 : 0;
    next += 2;  // terminator, INFO block
    // The table size has to be known before the addresses are handed out. Both byte orders take
    // the same number of blocks, and the L table comes first.
    auto tables = [&](volume &v) {
        size_path_table(v);
        v.path_table_l = next;
        next += v.path_table_blocks;
        v.path_table_m = next;
        next += v.path_table_blocks;
    };
    tables(s->primary);
    if (joliet)
        tables(s->joliet);
    auto directories = [&](volume &v) {
        size_directories(s, v);
        // A directory's continuation blocks follow directly after its own blocks, so the next
        // directory starts behind both.
        for (node *d : v.directories) {
            d->location = next;
            next += d->blocks + d->continuation_blocks;
        }
    };
    directories(s->primary);
    if (joliet)
        directories(s->joliet);
    if (rockridge)
        s->er_block = next++;
    if (s->boot_image != nullptr) {
        s->boot_catalog_block = next++;
        s->boot_catalog->content.assign(1, extent{0, block, 1, s->boot_catalog_block});
        s->boot_image_block = next;
        // The counter advances by the full boot image size, which can exceed the blocks of the
        // file's extents. copy_contents fills that difference with zeros.
        next += static_cast<uint32_t>((s->boot_image_size + block - 1) / block);
        uint32_t at = s->boot_image_block;
        for (extent &e : s->boot_image->content) {
            e.location = at;
            at += e.blocks;
        }
    }
    for (file_record *f : s->data_files) {
        for (extent &e : f->content) {
            e.location = next;
            next += e.blocks;
        }
    }
    for (const auto &f : s->files) {
        // Only owners need a number, since links read it through location(). Directories are
        // excluded, and so are records that already have a location or serial. Counting down gives
        // each file without blocks a different value.
        if (f->content_owner == f.get() && f->location() == 0 && f->filetype() != AE_IFDIR)
            f->serial = s->next_serial--;
    }
    // The 150 blocks match the zeros that iso_close_body writes at the end when padding is on.
    s->volume_blocks = next + (s->opt.pad ? 150 : 0);
}

// Copies the file contents in layout order, joining adjacent extents.
int copy_contents(archive_write *a, state *s)
{
    std::vector<unsigned char> buffer(size_t{1} << 16);
    auto copy = [&](int64_t offset, int64_t length) {
        while (length > 0) {
            const size_t piece = length < static_cast<int64_t>(buffer.size()) ? static_cast<size_t>(length)
                                                                              : buffer.size();
            if (temp_read_at(a, s, offset, buffer.data(), piece) != AR_OK ||
                wb_write(a, s, buffer.data(), piece) != AR_OK)
                return AR_FATAL;
            offset += static_cast<int64_t>(piece);
            length -= static_cast<int64_t>(piece);
        }
        return AR_OK;
    };
    if (s->boot_image != nullptr) {
        int64_t written = 0;
        for (const extent &e : s->boot_image->content) {
            // The length comes from the block count and not from e.size, so the padding zeros in
            // the temporary file are copied along and the output stays aligned to blocks.
            if (copy(e.offset, int64_t{e.blocks} * block) != AR_OK)
                return AR_FATAL;
            written += int64_t{e.blocks} * block;
        }
        // Must equal the space lay_out reserved. A boot image size of 1474560 bytes is 720 blocks
        // of 2048; if the extents cover 700 of them, 20 blocks of zeros follow and the file
        // contents start where they were placed.
        const int64_t laid_out = (s->boot_image_size + block - 1) / block * block;
        if (laid_out > written && wb_zeros(a, s, static_cast<size_t>(laid_out - written)) != AR_OK)
            return AR_FATAL;
    }
    // Neighbouring extents are gathered into one run to save seeks and small reads. An extent of
    // 4096 bytes at offset 0 followed by one at offset 4096 becomes a single copy; an extent
    // anywhere else first writes out the pending run. The initial run is empty, so copying it does
    // nothing.
    int64_t run_offset = 0, run_length = 0;
    for (file_record *f : s->data_files) {
        for (const extent &e : f->content) {
            const int64_t length = int64_t{e.blocks} * block;
            if (run_length > 0 && run_offset + run_length == e.offset) {
                run_length += length;
                continue;
            }
            if (copy(run_offset, run_length) != AR_OK)
                return AR_FATAL;
            run_offset = e.offset;
            run_length = length;
        }
    }
    // The last run is still pending when the loop ends, and this copies it.
    return copy(run_offset, run_length);
}

int iso_close_body(archive_write *a, state *s)
{
    if (wb_flush(a, s) != AR_OK)
        return AR_FATAL;
    s->volume_time = static_cast<int64_t>(std::time(nullptr));
    s->volume_offset = local_offset_quarters(s->volume_time);
    for (const auto &f : s->files) {
        // Directories without a modification time get the time of the volume. All of them take the
        // same value, read once above.
        if (f->filetype() == AE_IFDIR && !archive_entry_mtime_is_set(f->entry)) {
            archive_entry_set_mtime(f->entry, s->volume_time, 0);
            archive_entry_set_atime(f->entry, s->volume_time, 0);
            archive_entry_set_ctime(f->entry, s->volume_time, 0);
        }
    }
    int status = AR_OK;
    int r;
    if ((r = prepare_boot(a, s)) != AR_OK)
        return r;
    if (s->opt.joliet != joliet_mode::off)
        build_joliet_tree(s);
    if ((r = name_volumes(a, s)) < AR_WARN)
        return r;
    status = r;
    // Names and trees have to be final by now, because the layout sizes the directories from them.
    // The boot info table is patched after it, when block addresses are known, and before the
    // contents are copied out.
    lay_out(s);
    if (patch_boot_info_table(a, s) != AR_OK)
        return AR_FATAL;
    const bool joliet = s->opt.joliet != joliet_mode::off;
    // The parts follow the order of lay_out, and the || chain stops at the first failure. The
    // final flush empties the write buffer, which may still hold the end of the image.
    if (wb_zeros(a, s, iso9660::system_area_size) != AR_OK || write_descriptors(a, s) != AR_OK ||
        write_info_block(a, s) != AR_OK || write_path_tables(a, s, s->primary) != AR_OK ||
        (joliet && write_path_tables(a, s, s->joliet) != AR_OK) || write_directories(a, s, s->primary) != AR_OK ||
        (joliet && write_directories(a, s, s->joliet) != AR_OK) || write_er_block(a, s) != AR_OK ||
        write_boot_catalog(a, s) != AR_OK || copy_contents(a, s) != AR_OK ||
        (s->opt.pad && wb_zeros(a, s, 150 * block) != AR_OK) || wb_flush(a, s) != AR_OK)
        return AR_FATAL;
    // The text is set after all writing is done, so that nothing in the build can replace it
    // before the warning is returned.
    if (status == AR_WARN && !s->first_too_deep.empty())
        archive_set_error(a, AR_ERRNO_MISC, "%s: Directories too deep", s->first_too_deep.c_str());
    return status;
}

int iso_close(archive_write *a)
{
    state *s = state_of(a);
    int r;
    try {
        r = iso_close_body(a, s);
    } catch (const std::bad_alloc &) {
        archive_set_error(a, ENOMEM, "Can't allocate memory");
        r = AR_FATAL;
    }
    // The temporary file goes at once, whatever the outcome.
    if (s->temp_fd >= 0) {
        _close(s->temp_fd);
        // Marks the descriptor as closed; otherwise the state destructor would close the same
        // number a second time.
        s->temp_fd = -1;
    }
    return r;
}

int iso_free(archive_write *a)
{
    state *s = state_of(a);
    // The zisofs cleanup still uses the state, so it runs before the delete, and its result is
    // kept for the return.
    const int r = zisofs_free(a, s);
    delete s;
    a->format_data = nullptr;
    return r;
}

constexpr write_format_ops iso9660_ops = {
    .options = iso_options,
    .write_header = iso_write_header,
    .write_data = iso_write_data,
    .finish_entry = iso_finish_entry,
    .close = iso_close,
    .free = iso_free,
};

}  // namespace

std::string option_path(const std::string &text)
{
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> holder(archive_entry_new(nullptr),
                                                                          &archive_entry_free);
    // Without a scratch entry the separators are replaced byte by byte, so the function still
    // returns a canonical path.
    if (holder == nullptr) {
        std::string path = text;
        std::replace(path.begin(), path.end(), '\\', '/');
        return canonical_path(path);
    }
    archive_entry_copy_pathname(holder.get(), text.c_str());
    return canonical_path(
        slashed(holder.get(), archive_entry_pathname, archive_entry_pathname_w, archive_entry_copy_pathname_w));
}

}  // namespace iso9660_write

int archive_write_set_format_iso9660(archive_handle *handle)
{
    using namespace iso9660_write;
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_set_format_iso9660") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    // The format chosen earlier is released before the new state is created, so choosing a format
    // twice does not leave the old state behind.
    __archive_write_release_format(a);
    auto *s = new (std::nothrow) state;
    if (s == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate iso9660 data");
        return AR_FATAL;
    }
    try {
        s->opt.application_id = archive_version_string();
        init_trees(s);
        file_record *root = new_virtual_dir(s);
        s->primary.root = new_node(s, root, true);
    } catch (const std::bad_alloc &) {
        delete s;
        archive_set_error(a, ENOMEM, "Can't allocate memory");
        return AR_FATAL;
    }
    // The handle is given the state only after the trees and the root directory exist. On the
    // failure paths above, the state is deleted while the handle has no pointer to it.
    a->format_data = s;
    a->format_name = "iso9660";
    a->format = iso9660_ops;
    a->archive_format = AR_FORMAT_ISO9660;
    a->archive_format_name = "ISO9660";
    return AR_OK;
}
