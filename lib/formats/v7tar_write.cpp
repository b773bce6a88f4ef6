// The v7 tar writer: the pre-POSIX header, with no owner names, no prefix
// and no device numbers, so every limit is a refusal.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/entry.h"
#include "core/handle.h"
#include "formats/tar_fields.h"
#include "formats/ustar_header.h"
#include "formats/ustar_write.h"

namespace {

constexpr std::array<char, TAR_BLOCK_SIZE> make_template()
{
    // The typeflag and the magic field stay NUL here, unlike in the ustar template.
    std::array<char, TAR_BLOCK_SIZE> t{};
    auto put = [&t](size_t at, const char *text) {
        // Stopping at the NUL is enough, as the block is already zeroed: the eighth byte of a
        // "000000 " field stays NUL.
        for (size_t i = 0; text[i] != '\0'; ++i)
            t[at + i] = text[i];
    };
    for (size_t field : {TAR_MODE.offset, TAR_UID.offset, TAR_GID.offset})
        put(field, "000000 ");
    for (size_t field : {TAR_SIZE.offset, TAR_MTIME.offset})
        put(field, "00000000000 ");
    put(TAR_CHECKSUM.offset, "        ");
    return t;
}

constexpr std::array<char, TAR_BLOCK_SIZE> v7_template = make_template();

// Works like fill_ustar_block in strict mode. Owner names are not even converted, so one that
// cannot be translated does not affect the status.
int format_v7_header(archive_write *a, char *block, archive_entry *entry, charset_conversion *sc)
{
    int status = AR_OK;
    std::memcpy(block, v7_template.data(), TAR_BLOCK_SIZE);

    const char *text;
    size_t length;
    int r = tar_convert_text(a, entry, tar_text::path, sc, &text, &length);
    if (r < AR_WARN)
        return r;
    status = std::min(status, r);
    // The name field must keep a terminating NUL.
    if (length >= TAR_NAME.width) {
        archive_set_error(a, ENAMETOOLONG, "Pathname too long");
        status = AR_FAILED;
    } else {
        std::memcpy(block + TAR_NAME.offset, text, length);
    }

    // NUL means both "not decided yet" and a regular file, so an entry that nothing below claims
    // is stored as a plain file.
    char typeflag = '\0';
    r = tar_convert_text(a, entry, tar_text::hardlink, sc, &text, &length);
    if (r < AR_WARN)
        return r;
    status = std::min(status, r);
    if (length > 0) {
        typeflag = '1';
    } else {
        r = tar_convert_text(a, entry, tar_text::symlink, sc, &text, &length);
        if (r < AR_WARN)
            return r;
        status = std::min(status, r);
    }
    // A target of exactly the field's width is refused too, since it would leave no room for a
    // NUL. The cut only bounds the copy below.
    if (length >= TAR_LINKNAME.width) {
        archive_set_error(a, ENAMETOOLONG, "Link contents too long");
        status = AR_FAILED;
        length = TAR_LINKNAME.width;
    }
    std::memcpy(block + TAR_LINKNAME.offset, text, length);

    // The digit counts leave the end of each field to the template's terminator. Each value goes
    // through the strict formatter, so there is no base-256 fallback as in lenient ustar headers.
    const struct {
        size_t offset;
        int digits;
        int64_t value;
        const char *too_large;
    } numbers[] = {
        {TAR_MODE.offset, 6, archive_entry_mode(entry) & 07777, "File mode too large"},
        {TAR_UID.offset, 6, archive_entry_uid(entry), "Numeric user ID too large"},
        {TAR_GID.offset, 6, archive_entry_gid(entry), "Numeric group ID too large"},
        {TAR_SIZE.offset, 11, archive_entry_size(entry), "File size out of range"},
        {TAR_MTIME.offset, 11, archive_entry_mtime(entry), "File modification time too large"},
    };
    for (const auto &n : numbers)
        status = std::min(status, tar_put_strict_number(a, block, n.offset, n.digits, n.value, n.too_large));

    // A hard link skips this test, whatever its file type.
    if (typeflag == '\0') {
        switch (archive_entry_filetype(entry)) {
        case AE_IFLNK: typeflag = '2'; break;
        case AE_IFREG:
        case AE_IFDIR: break;  // a directory is known by its final '/'
        // Devices and FIFOs end up here as well as sockets, because this header has no typeflag
        // for them.
        default:
            __archive_write_refuse_filetype(a, entry, "v7tar");
            status = AR_FAILED;
            break;
        }
    }
    block[TAR_TYPEFLAG.offset] = typeflag;
    // Comes after the typeflag, which is part of the sum.
    tar_write_checksum(block);
    return status;
}

int v7tar_write_header(archive_write *a, archive_entry *entry)
{
    return tar_writer_write_block_header(a, entry, "Can't allocate v7tar data", format_v7_header);
}

constexpr write_format_ops v7tar_ops = tar_writer_ops(v7tar_write_header);

}  // namespace

extern "C" int archive_write_set_format_v7tar(archive_handle *handle)
{
    // Uses the same state type as ustar, which the shared operations, above all tar_writer_free,
    // rely on.
    return tar_select_format<tar_writer_state>(handle, "archive_write_set_format_v7tar", "tar (non-POSIX)", "Can't allocate v7tar data",
                             AR_FORMAT_TAR, "tar (non-POSIX)", v7tar_ops);
}
