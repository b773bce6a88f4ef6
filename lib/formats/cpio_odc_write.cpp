// The odc ("POSIX cpio") writer: a header of octal text, each field clamped
// to its largest value, and no padding anywhere.
#include "core/entry.h"
#include "formats/cpio_format.h"
#include "formats/cpio_write.h"
#include "formats/tar_fields.h"

namespace {

// The width sets the ceiling: 6 digits hold up to 0777777 (262143), 11 digits up to 077777777777
// (8589934591).
void put_octal(char *header, cpio_field f, int64_t value)
{
    tar_format_octal_clamped(header + f.offset, static_cast<int>(f.width), value);
}

int write_odc_entry(archive_write *a, cpio_writer_state *cpio, archive_entry *entry, const char *path,
                    size_t path_length)
{
    int64_t ino = 0;
    if (cpio_archive_inode(a, cpio, entry, &ino) != AR_OK)
        return AR_FATAL;
    const int64_t namesize = static_cast<int64_t>(path_length) + 1;
    // namesize must fit six octal digits and counts the NUL, so the longest path that passes has
    // 262142 bytes.
    if (namesize > 0777777)
        return cpio_refuse(a, AR_FAILED, "Filename is too long for cpio format");
    cpio_body body;
    const int status = cpio_entry_body(a, cpio, entry, &body);
    // A warning is carried to the final return; a worse status ends the entry before its header is
    // built.
    if (status < AR_WARN)
        return status;
    // Sizes from 8 GiB up are refused instead of clamped, since a clamped size would no longer
    // tell where the data ends and the next header starts.
    if (body.filesize > 077777777777)
        return cpio_refuse(a, AR_FAILED, "File is too large for cpio format");

    const uint32_t type = archive_entry_filetype(entry);
    char header[CPIO_ODC_HEADER_SIZE];
    for (size_t i = 0; i < 6; ++i)
        header[i] = CPIO_ODC_MAGIC[i];
    put_octal(header, cpio_odc::dev, archive_entry_dev(entry));
    put_octal(header, cpio_odc::ino, ino);
    put_octal(header, cpio_odc::mode, archive_entry_mode(entry) & 0xFFFF);
    put_octal(header, cpio_odc::uid, archive_entry_uid(entry));
    put_octal(header, cpio_odc::gid, archive_entry_gid(entry));
    put_octal(header, cpio_odc::nlink, archive_entry_nlink(entry));
    // Only character and block devices have a device number to record; other types get 0.
    put_octal(header, cpio_odc::rdev, type == AE_IFCHR || type == AE_IFBLK ? archive_entry_rdev(entry) : 0);
    put_octal(header, cpio_odc::mtime, archive_entry_mtime(entry));
    put_octal(header, cpio_odc::namesize, namesize);
    put_octal(header, cpio_odc::filesize, body.filesize);
    // The three zeros are the paddings of name, link target and data: in odc each part directly
    // follows the one before.
    if (cpio_emit_entry(a, cpio, header, sizeof header, path, path_length, 0, body, 0, 0) != AR_OK)
        return AR_FATAL;
    return status;
}

// The inode limit is what six octal digits hold, so a number within it is not clamped into a clash
// with another file's.
constexpr cpio_dialect_ops odc_dialect = {
    .write_entry = write_odc_entry,
    .newc = false,
    .max_inode = 0777777,
    .too_many_inodes = "Too many files for this cpio format",
    .no_memory_for_inodes = "No memory for ino translation table",
    .link_label = "Linkname",
};

}  // namespace

int archive_write_set_format_cpio_odc(archive_handle *handle)
{
    return cpio_select_format(handle, "archive_write_set_format_cpio_odc", odc_dialect, AR_FORMAT_CPIO_ODC,
                              "POSIX cpio");
}
