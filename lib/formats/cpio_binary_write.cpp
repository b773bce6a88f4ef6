// The binary cpio writer in its "bin" (7th Edition) and "pwb" variants: a
// header of 16-bit little-endian words, names and data padded to even sizes.
#include <cerrno>

#include "core/entry.h"
#include "formats/cpio_format.h"
#include "formats/cpio_write.h"

namespace {

// Builds the fixed header of a binary cpio entry and hands it on with the name, the body and the
// padding flags. archive_write_set_format_cpio_binary accepts one of two format codes and passes
// on binary_dialect, whose write_entry is write_binary_entry. That function tells the variants
// apart by cpio->code and finishes its refusals before it emits the entry. Header fields go
// through put_word, which stores the low 16 bits of a value, low byte first.
void put_word(unsigned char *header, size_t at, uint32_t value)
{
    header[at] = static_cast<unsigned char>(value & 0xFF);
    header[at + 1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

// A 32-bit value as two words, the high word first.
void put_pair(unsigned char *header, size_t at, uint32_t value)
{
    // The words go high first, but the bytes within each go low first: 0x00012345 is stored as 01
    // 00 45 23.
    put_word(header, at, value >> 16);
    put_word(header, at + 2, value & 0xFFFF);
}

int write_binary_entry(archive_write *a, cpio_writer_state *cpio, archive_entry *entry, const char *path,
                       size_t path_length)
{
    const bool pwb = cpio->code == AR_FORMAT_CPIO_PWB;
    int64_t ino = 0;
    if (cpio_archive_inode(a, cpio, entry, &ino) != AR_OK)
        return AR_FATAL;
    const uint32_t type = archive_entry_filetype(entry);
    if (type == AE_IFSOCK || type == AE_IFIFO) {
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "sockets and fifos cannot be represented in the binary cpio formats");
        return AR_FATAL;
    }
    if (pwb && type == AE_IFLNK) {
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "symbolic links cannot be represented in the PWB cpio format");
        return AR_FATAL;
    }
    // Counts the terminating NUL and has to fit one header word, so the longest path is 65534
    // bytes. The sum is made in 64 bits so that it cannot wrap before the test.
    const uint64_t namesize = uint64_t{path_length} + 1;
    if (namesize > 0xFFFF)
        return cpio_refuse(a, AR_FAILED, "Filename is too long for cpio format");

    cpio_body body;
    const int status = cpio_entry_body(a, cpio, entry, &body);
    // A warning does not stop the entry: it is written, and the status is returned at the end so
    // the caller still sees it.
    if (status < AR_WARN)
        return status;
    if (body.target != nullptr && pwb) {
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "symlinks are not supported by UNIX V6 or by PWB cpio");
        return AR_FATAL;
    }
    // Tested before the general limit so that PWB gets its own message; 16777215 is 2^24 - 1. Both
    // limits apply to file data, not to a link target.
    if (body.target == nullptr && pwb && body.size > 16777215)
        return cpio_refuse(a, AR_FAILED, "File is too large for PWB binary cpio format");
    if (body.target == nullptr && body.size > 2147483647)
        return cpio_refuse(a, AR_FAILED, "File is too large for binary cpio format");

    unsigned char header[CPIO_BIN_HEADER_SIZE];
    put_word(header, cpio_bin::magic, CPIO_BIN_MAGIC);
    put_word(header, cpio_bin::dev, archive_entry_dev(entry));
    put_word(header, cpio_bin::ino, static_cast<uint32_t>(ino));
    put_word(header, cpio_bin::mode, archive_entry_mode(entry));
    put_word(header, cpio_bin::uid, static_cast<uint32_t>(archive_entry_uid(entry)));
    put_word(header, cpio_bin::gid, static_cast<uint32_t>(archive_entry_gid(entry)));
    put_word(header, cpio_bin::nlink, archive_entry_nlink(entry));
    // The device number has meaning for character and block devices; other types store 0.
    put_word(header, cpio_bin::rdev, type == AE_IFCHR || type == AE_IFBLK ? archive_entry_rdev(entry) : 0);
    put_pair(header, cpio_bin::mtime, static_cast<uint32_t>(archive_entry_mtime(entry)));
    // Its parity decides the name padding below: a 4-byte path gives 5 and needs a pad byte, a
    // 5-byte path gives 6 and needs none.
    put_word(header, cpio_bin::namesize, static_cast<uint32_t>(namesize));
    put_pair(header, cpio_bin::filesize, static_cast<uint32_t>(body.filesize));
    // The padding of odd data is written as a zero by finish entry, never
    // taken from the caller's data.
    if (cpio_emit_entry(a, cpio, header, sizeof header, path, path_length, namesize & 1, body,
                        body.target_length & 1, body.size & 1) != AR_OK)
        return AR_FATAL;
    return status;
}

// The inode limit of 32767 is the largest positive value of a signed 16-bit word.
constexpr cpio_dialect_ops binary_dialect = {
    .write_entry = write_binary_entry,
    .newc = false,
    .max_inode = 32767,
    .too_many_inodes = "Too many files for this cpio format",
    .no_memory_for_inodes = "No memory for ino translation table",
    .link_label = "Linkname",
};

}  // namespace

int archive_write_set_format_cpio_binary(archive_handle *handle, int code)
{
    static constexpr char function[] = "archive_write_set_format_cpio_binary";
    if (code != AR_FORMAT_CPIO_BIN_LE && code != AR_FORMAT_CPIO_PWB) {
        // The handle is checked before the error is recorded on it, so a handle of the wrong kind
        // or state fails here first.
        if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, function) == AR_FATAL)
            return AR_FATAL;
        archive_set_error(handle, AR_ERRNO_PROGRAMMER, "binary format must be 'pwb' or 'bin'");
        return AR_FATAL;
    }
    return cpio_select_format(handle, function, binary_dialect, code,
                              code == AR_FORMAT_CPIO_PWB ? "PWB cpio" : "7th Edition cpio");
}
