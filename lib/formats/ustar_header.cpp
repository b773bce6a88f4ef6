/*
 * Turns an archive entry into one tar header block. The block starts as a copy of a template built
 * at compile time, and fill_ustar_block then overwrites it field by field: texts come through
 * tar_convert_text, numbers through put_number, and the checksum goes last because it covers the
 * other bytes. A lower status is a worse one, and the lowest one met is returned. A value too big
 * for its field lowers the status and formatting goes on, while a text that fails outright ends it
 * at once.
 */
#include "formats/ustar_header.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "core/charset.h"
#include "core/entry.h"
#include "core/handle.h"
#include "formats/tar_fields.h"
#include "write/write_handle.h"

namespace {

constexpr std::array<char, TAR_BLOCK_SIZE> make_template()
{
    std::array<char, TAR_BLOCK_SIZE> t{};
    // Takes an explicit count because some literals carry a NUL that must be copied, which a loop
    // stopping at NUL would miss.
    auto put = [&t](size_t at, const char *text, size_t n) {
        for (size_t i = 0; i < n; ++i)
            t[at + i] = text[i];
    };
    for (size_t field : {TAR_MODE.offset, TAR_UID.offset, TAR_GID.offset, TAR_DEVMAJOR.offset, TAR_DEVMINOR.offset})
        put(field, "000000 ", 8);  // the eighth byte stays NUL
    for (size_t field : {TAR_SIZE.offset, TAR_MTIME.offset})
        put(field, "00000000000 ", 12);
    // The tar checksum is defined with its own field read as eight spaces, so the template holds
    // spaces there until the sum is stored.
    put(TAR_CHECKSUM.offset, "        ", 8);
    t[TAR_TYPEFLAG.offset] = '0';
    // The literal is in two pieces because "\000" would be read as a single octal escape and
    // swallow the version digits.
    put(TAR_USTAR_MAGIC.offset, "ustar\0" "00", 8);
    return t;
}

constexpr std::array<char, TAR_BLOCK_SIZE> ustar_template = make_template();

// One numeric field: its offset, its octal digits in strict mode, the most
// octal digits it takes in lenient mode, and its full width for base-256.
struct number_field {
    size_t offset;
    int strict_digits;
    int lenient_digits;
    int width;
    const char *too_large;
};

// No message is needed: the mode is masked with 07777 before it gets here, so it has at most four
// octal digits and fits the six.
constexpr number_field mode_field = {TAR_MODE.offset, 6, 8, 8, nullptr};
// Six octal digits reach 262143 (0777777). In strict mode 262144 is refused with this message; in
// lenient mode its seven digits still fit the eight allowed.
constexpr number_field uid_field = {TAR_UID.offset, 6, 8, 8, "Numeric user ID too large"};
constexpr number_field gid_field = {TAR_GID.offset, 6, 8, 8, "Numeric group ID too large"};
// Eleven octal digits reach 8589934591, one byte short of 8 GiB, which is the largest size strict
// mode accepts.
constexpr number_field size_field = {TAR_SIZE.offset, 11, 12, 12, "File size out of range"};
// The octal mtime keeps its terminator; base-256 takes all twelve bytes.
constexpr number_field mtime_field = {TAR_MTIME.offset, 11, 11, 12, "File modification time too large"};
constexpr number_field devmajor_field = {TAR_DEVMAJOR.offset, 6, 8, 8, "Major device number too large"};
constexpr number_field devminor_field = {TAR_DEVMINOR.offset, 6, 8, 8, "Minor device number too large"};

// Only the strict branch can fail. The lenient one has a wider form to fall back on, so it reports
// AR_OK and leaves too_large unused.
int put_number(archive_handle *a, char *block, const number_field &f, int64_t value, bool strict)
{
    if (strict)
        return tar_put_strict_number(a, block, f.offset, f.strict_digits, value, f.too_large);
    tar_format_octal_or_base256(block + f.offset, f.strict_digits, f.lenient_digits, f.width, value);
    return AR_OK;
}

// Keeps the worse of two statuses, so a later success cannot hide an earlier warning or failure.
int min_status(int a, int b) { return a < b ? a : b; }

struct text_kind {
    const char *(*narrow)(archive_entry *);
    const char *label;  // in "Can't allocate memory for %s"
    const char *name;   // in "Can't translate %s '%s' to %s"
};

const text_kind &kind_of(tar_text which)
{
    // Indexed by the enumerator's value, so the rows must stay in the order of tar_text.
    static const text_kind kinds[] = {
        {archive_entry_pathname, "Pathname", "pathname"},
        {archive_entry_hardlink, "Linkname", "linkname"},
        {archive_entry_symlink, "Linkname", "linkname"},
        {archive_entry_uname, "Uname", "uname"},
        {archive_entry_gname, "Gname", "gname"},
    };
    return kinds[static_cast<int>(which)];
}

// Called directly, not through the table: every header's texts pass here,
// and the optimised build then inlines the entry's getters.
int get_converted(archive_entry *entry, tar_text which, const char **text, size_t *length, charset_conversion *sc)
{
    switch (which) {
    case tar_text::path: return archive_entry_pathname_converted(entry, text, length, sc);
    case tar_text::hardlink: return archive_entry_hardlink_converted(entry, text, length, sc);
    case tar_text::symlink: return archive_entry_symlink_converted(entry, text, length, sc);
    case tar_text::uname: return archive_entry_uname_converted(entry, text, length, sc);
    case tar_text::gname: break;
    }
    return archive_entry_gname_converted(entry, text, length, sc);
}

}  // namespace

// On AR_OK and AR_WARN *text is never null, so callers can pass it to memcpy without a check.
// Callers treat anything below AR_WARN as the end of the header.
int tar_convert_text(archive_handle *a, archive_entry *entry, tar_text which, charset_conversion *sc,
                     const char **text, size_t *length)
{
    const text_kind &kind = kind_of(which);
    *text = nullptr;
    *length = 0;
    int status = AR_OK;
    if (get_converted(entry, which, text, length, sc) != 0) {
        // The getter reports every failure the same way, so errno alone separates exhausted memory
        // from a lossy conversion. Nothing that may change errno can go between the call and this
        // test.
        if (errno == ENOMEM) {
            archive_set_error(a, ENOMEM, "Can't allocate memory for %s", kind.label);
            return AR_FATAL;
        }
        // No text at all: a path or symbolic-link target the code page
        // cannot express (the narrow path getter may still give its UTF-8
        // form) would be written empty.
        const char *original = kind.narrow(entry);
        if ((original == nullptr || *text == nullptr) && (which == tar_text::path || which == tar_text::symlink)) {
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Can't translate %s to %s", kind.name,
                              charset_conversion_name(sc));
            return AR_FAILED;
        }
        // Hard link and owner names reach this point even without any text. They only warn and, if
        // nothing was converted, come back empty below.
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Can't translate %s '%s' to %s", kind.name,
                          original != nullptr ? original : "", charset_conversion_name(sc));
        status = AR_WARN;
    }
    if (*text == nullptr) {
        *text = "";
        *length = 0;
    }
    return status;
}

int tar_put_strict_number(archive_handle *a, char *block, size_t offset, int digits, int64_t value,
                          const char *too_large)
{
    if (tar_format_octal_clamped(block + offset, digits, value))
        return AR_OK;
    archive_set_error(a, ERANGE, "%s", too_large);
    return AR_FAILED;
}

int tar_typeflag_of(unsigned filetype)
{
    switch (filetype) {
    case AE_IFIFO: return '6';
    case AE_IFCHR: return '3';
    case AE_IFDIR: return '5';
    case AE_IFBLK: return '4';
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    default: return -1;
    }
}

size_t ustar_split_point(const char *path, size_t length)
{
    // The same result covers a path that needs no split and one that cannot be split, so the
    // caller must test for a short path first.
    if (length <= TAR_NAME.width)
        return USTAR_NO_SPLIT;
    // The first '/' after which at most 100 bytes remain; a leading '/'
    // would leave an empty prefix, so look past it.
    const size_t from = length - TAR_NAME.width - 1;
    auto find_slash = [&](size_t start) {
        return static_cast<const char *>(std::memchr(path + start, '/', length - start));
    };
    const char *slash = find_slash(from);
    // Only a path of 101 bytes can match here, since only then does the search start at index 0.
    if (slash == path)
        slash = find_slash(1);
    // The first usable '/' gives the shortest prefix, so if that is already too long, any later
    // one is too. A '/' in the last byte would leave the name empty.
    if (slash == nullptr || slash == path + length - 1 || static_cast<size_t>(slash - path) > TAR_USTAR_PREFIX.width)
        return USTAR_NO_SPLIT;
    return static_cast<size_t>(slash - path);
}

int fill_ustar_block(archive_write *a, char *block, archive_entry *entry, int typeflag, bool strict,
                     charset_conversion *sc)
{
    int status = AR_OK;
    // Copies the whole block, so nothing from the caller's buffer survives and fields not set
    // below keep their zero digits or NULs.
    std::memcpy(block, ustar_template.data(), TAR_BLOCK_SIZE);

    const char *text;
    size_t length;
    int r = tar_convert_text(a, entry, tar_text::path, sc, &text, &length);
    // Returning here leaves the block without its later fields and checksum, so it must not be
    // written. The same holds for the other early returns.
    if (r < AR_WARN)
        return r;
    status = min_status(status, r);
    // A path of exactly the field's width fits: it fills the field and has no terminating NUL.
    if (length <= TAR_NAME.width) {
        std::memcpy(block + TAR_NAME.offset, text, length);
    } else {
        const size_t slash = ustar_split_point(text, length);
        if (slash == USTAR_NO_SPLIT) {
            archive_set_error(a, ENAMETOOLONG, "Pathname too long");
            status = AR_FAILED;
        } else {
            std::memcpy(block + TAR_USTAR_PREFIX.offset, text, slash);
            // The '/' at the split is stored in neither field; a reader puts it back when joining
            // prefix and name.
            std::memcpy(block + TAR_NAME.offset, text + slash + 1, length - slash - 1);
        }
    }

    r = tar_convert_text(a, entry, tar_text::hardlink, sc, &text, &length);
    if (r < AR_WARN)
        return r;
    status = min_status(status, r);
    // Hard link text wins over a symbolic link. A typeflag chosen by the caller is kept, but the
    // link text is still written.
    if (length > 0) {
        if (typeflag < 0)
            typeflag = '1';
    } else {
        r = tar_convert_text(a, entry, tar_text::symlink, sc, &text, &length);
        if (r < AR_WARN)
            return r;
        status = min_status(status, r);
    }
    if (length > TAR_LINKNAME.width) {
        archive_set_error(a, ENAMETOOLONG, "Link contents too long");
        status = AR_FAILED;
        // The status already refuses the block; the cut only keeps the copy below from running
        // into the next field.
        length = TAR_LINKNAME.width;
    }
    std::memcpy(block + TAR_LINKNAME.offset, text, length);

    struct {
        tar_text which;
        size_t offset;
        const char *too_long;
    } owners[] = {{tar_text::uname, TAR_UNAME.offset, "Username too long"}, {tar_text::gname, TAR_GNAME.offset, "Group name too long"}};
    for (const auto &owner : owners) {
        r = tar_convert_text(a, entry, owner.which, sc, &text, &length);
        if (r < AR_WARN)
            return r;
        status = min_status(status, r);
        // One width serves both names, which holds because the user and group name fields are
        // equally wide.
        if (length > TAR_UNAME.width) {
            length = TAR_UNAME.width;
            // An extended header's owner names are only informative.
            if (typeflag != 'x') {
                archive_set_error(a, AR_ERRNO_MISC, "%s", owner.too_long);
                status = AR_FAILED;
            }
        }
        std::memcpy(block + owner.offset, text, length);
    }

    // The mask drops the file type bits, which the typeflag carries instead. A number that fails
    // does not stop the ones after it.
    status = min_status(status, put_number(a, block, mode_field, archive_entry_mode(entry) & 07777, strict));
    status = min_status(status, put_number(a, block, uid_field, archive_entry_uid(entry), strict));
    status = min_status(status, put_number(a, block, gid_field, archive_entry_gid(entry), strict));
    status = min_status(status, put_number(a, block, size_field, archive_entry_size(entry), strict));
    status = min_status(status, put_number(a, block, mtime_field, archive_entry_mtime(entry), strict));
    const unsigned filetype = archive_entry_filetype(entry);
    // Other file types keep the zero device numbers of the template.
    if (filetype == AE_IFCHR || filetype == AE_IFBLK) {
        status = min_status(status, put_number(a, block, devmajor_field, archive_entry_rdevmajor(entry), strict));
        status = min_status(status, put_number(a, block, devminor_field, archive_entry_rdevminor(entry), strict));
    }

    // An entry with hard link text already has '1' here, so its file type is not consulted and
    // cannot be refused.
    if (typeflag < 0) {
        typeflag = tar_typeflag_of(filetype);
        if (typeflag < 0) {
            __archive_write_refuse_filetype(a, entry, "ustar");
            status = AR_FAILED;
        }
    }
    // After a refusal the template's '0' stays in place, as -1 is no typeflag.
    if (typeflag >= 0)
        block[TAR_TYPEFLAG.offset] = static_cast<char>(typeflag);

    // Must stay last: a byte changed afterwards would no longer match the sum.
    tar_write_checksum(block);
    return status;
}
