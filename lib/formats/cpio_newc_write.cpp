// The newc ("SVR4 cpio nocrc") writer: a header of lower-case hexadecimal
// text, the header with the name and the data each padded to a multiple of 4.
#include "core/entry.h"
#include "formats/cpio_format.h"
#include "formats/cpio_write.h"

namespace {

// Eight hex digits, the value clamped to 0 .. 0xFFFFFFFF.
void put_hex(char *header, cpio_field f, int64_t value)
{
    static constexpr char digits[] = "0123456789abcdef";
    // Numbers that do not fit are bent rather than refused: a negative mtime is written as
    // 00000000, a uid above the limit as ffffffff.
    auto v = static_cast<uint64_t>(value < 0 ? 0 : value > 0xFFFFFFFF ? 0xFFFFFFFF : value);
    // The digits are filled from the last column backwards, so small values get leading zeros:
    // 0x1a4 becomes 000001a4. Testing i before it is lowered keeps the unsigned counter from
    // wrapping.
    for (size_t i = f.width; i-- > 0; v >>= 4)
        header[f.offset + i] = digits[v & 0xF];
}

int write_newc_entry(archive_write *a, cpio_writer_state *cpio, archive_entry *entry, const char *path,
                     size_t path_length)
{
    int64_t ino = 0;
    if (cpio_archive_inode(a, cpio, entry, &ino) != AR_OK)
        return AR_FATAL;
    const uint64_t namesize = uint64_t{path_length} + 1;
    if (namesize > 0xFFFFFFFF)
        return cpio_refuse(a, AR_FAILED, "Filename is too long for cpio format");
    cpio_body body;
    const int status = cpio_entry_body(a, cpio, entry, &body);
    // A warning does not stop the entry; it is kept and returned once the entry is written.
    // Anything worse ends here, before cpio_emit_entry is called.
    if (status < AR_WARN)
        return status;
    // put_hex would clamp a larger size without a word, and the header would then announce less
    // data than follows it.
    if (body.filesize > 0xFFFFFFFF)
        return cpio_refuse(a, AR_FAILED, "File is too large for this format");

    const uint32_t type = archive_entry_filetype(entry);
    const bool device = type == AE_IFCHR || type == AE_IFBLK;
    char header[CPIO_NEWC_HEADER_SIZE];
    for (size_t i = 0; i < 6; ++i)
        header[i] = CPIO_NEWC_MAGIC[i];
    put_hex(header, cpio_newc::ino, ino);
    put_hex(header, cpio_newc::mode, archive_entry_mode(entry) & 0xFFFF);
    put_hex(header, cpio_newc::uid, archive_entry_uid(entry));
    put_hex(header, cpio_newc::gid, archive_entry_gid(entry));
    put_hex(header, cpio_newc::nlink, archive_entry_nlink(entry));
    put_hex(header, cpio_newc::mtime, archive_entry_mtime(entry));
    put_hex(header, cpio_newc::filesize, body.filesize);
    put_hex(header, cpio_newc::devmajor, archive_entry_devmajor(entry));
    put_hex(header, cpio_newc::devminor, archive_entry_devminor(entry));
    // Device numbers describe character and block devices; for other types the fields are written
    // as zeros.
    put_hex(header, cpio_newc::rdevmajor, device ? archive_entry_rdevmajor(entry) : 0);
    put_hex(header, cpio_newc::rdevminor, device ? archive_entry_rdevminor(entry) : 0);
    put_hex(header, cpio_newc::namesize, static_cast<int64_t>(namesize));
    put_hex(header, cpio_newc::check, 0);
    // A name of 4 characters has namesize 5: -(5 + 2) & 3 is 1, and 110 + 5 + 1 = 116 is a
    // multiple of 4.
    const auto name_padding = static_cast<size_t>(cpio_newc_name_padding(static_cast<int64_t>(namesize)));
    // The link target and the data are padded separately, each by its own length: 5 bytes get 3 of
    // padding, 8 bytes or none get 0.
    const auto target_padding = static_cast<size_t>(cpio_newc_data_padding(static_cast<int64_t>(body.target_length)));
    if (cpio_emit_entry(a, cpio, header, sizeof header, path, path_length, name_padding, body, target_padding,
                        cpio_newc_data_padding(body.size)) != AR_OK)
        return AR_FATAL;
    return status;
}

// The inode limit equals the largest value of eight hex digits, so a number within it reaches the
// header unclamped.
constexpr cpio_dialect_ops newc_dialect = {
    .write_entry = write_newc_entry,
    .newc = true,
    .max_inode = 0xFFFFFFFF,
    .too_many_inodes = "No available inode values for cpio format",
    .no_memory_for_inodes = "No memory for inode translation table",
    .link_label = "Likname",
};

}  // namespace

int archive_write_set_format_cpio_newc(archive_handle *handle)
{
    return cpio_select_format(handle, "archive_write_set_format_cpio_newc", newc_dialect, AR_FORMAT_CPIO_NEWC,
                              "SVR4 cpio nocrc");
}
