// Copies the current entry's data into a descriptor: holes by seeking where
// the descriptor is a regular file, by zeros otherwise, and never more than
// the header declared.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "disk/file_layer.h"
#include "read/read_handle.h"

namespace {

constexpr size_t zero_block_size = 16384;
constexpr size_t max_write_piece = 1048576;

struct fd_writer {
    archive_read *a;
    int fd;
    bool can_seek = false;
    int64_t start = 0;  // the descriptor's position when the copy began
    int64_t written = 0;  // the entry offset reached in the output
    bool hole_by_seek = false;  // the last bytes "written" were a seek
    std::unique_ptr<char, decltype(&std::free)> zeros{nullptr, &std::free};

    int fail(int code, const char *message)
    {
        archive_set_error(a, code, "%s", message);
        return AR_FATAL;
    }

    int write_all(const char *p, size_t size)
    {
        while (size > 0) {
            int64_t n = win_write(fd, p, std::min(size, max_write_piece));
            if (n <= 0)
                return fail(errno, "Write error");
            p += n;
            size -= static_cast<size_t>(n);
        }
        return AR_OK;
    }

    int fill_hole_to(int64_t offset)
    {
        if (offset <= written)
            return AR_OK;
        if (can_seek) {
            errno = 0;
            int64_t now = _lseeki64(fd, offset - written, SEEK_CUR);
            if (now != start + offset)
                return fail(now < 0 ? errno : AR_ERRNO_MISC, "Seek error");
            written = offset;
            hole_by_seek = true;
            return AR_OK;
        }
        if (!zeros) {
            zeros.reset(static_cast<char *>(std::calloc(1, zero_block_size)));
            if (!zeros)
                return fail(ENOMEM, "Out of memory");
        }
        while (written < offset) {
            size_t n = static_cast<size_t>(std::min<int64_t>(offset - written, zero_block_size));
            if (write_all(zeros.get(), n) != AR_OK)
                return AR_FATAL;
            written += static_cast<int64_t>(n);
        }
        return AR_OK;
    }

    // A hole at the very end made by seeking leaves the file short: extend
    // it (one zero byte where the hole ends) when it is shorter, never
    // shortening a longer one.
    int extend_over_trailing_hole()
    {
        if (!hole_by_seek || written == 0)
            return AR_OK;
        seek_status st;
        if (win_seek_fstat(fd, &st) != 0)
            return fail(errno, "Seek error");
        int64_t end = start + written;
        if (st.size >= end)
            return AR_OK;
        if (_lseeki64(fd, end - 1, SEEK_SET) != end - 1)
            return fail(errno, "Seek error");
        static const char zero = 0;
        return write_all(&zero, 1);
    }
};

// Cuts a block at the declared size; answers whether it had to.
bool cut_at_declared(int64_t declared, int64_t &offset, size_t &size)
{
    if (declared < 0)
        return false;
    if (offset > declared) {
        offset = declared;
        size = 0;
        return true;
    }
    if (static_cast<uint64_t>(size) > static_cast<uint64_t>(declared - offset)) {
        size = static_cast<size_t>(declared - offset);
        return true;
    }
    return false;
}

int report_truncation(archive_read *a, int64_t declared)
{
    archive_set_error(a, AR_ERRNO_MISC,
                      "Actual entry size exceeds the declared size (%jd); truncated output at the declared size",
                      static_cast<intmax_t>(declared));
    return AR_FAILED;
}

}  // namespace

int archive_read_data_into_fd(archive_handle *handle, int fd)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_DATA, "archive_read_data_into_fd") != AR_OK)
        return AR_FATAL;
    archive_read *a = as_read(handle);
    const int64_t declared = a->entry_declared_size;
    fd_writer out{a, fd};
    seek_status st;
    if (win_seek_fstat(fd, &st) == 0 && (st.mode & _S_IFMT) == _S_IFREG) {
        out.start = _lseeki64(fd, 0, SEEK_CUR);
        out.can_seek = out.start >= 0;
    }

    const void *block;
    size_t size;
    int64_t offset;
    int r = AR_OK;
    bool truncated = false;
    while (!truncated && (r = archive_read_data_block(handle, &block, &size, &offset)) == AR_OK) {
        truncated = cut_at_declared(declared, offset, size);
        if (out.fill_hole_to(offset) != AR_OK || out.write_all(static_cast<const char *>(block), size) != AR_OK)
            return AR_FATAL;
        out.written += static_cast<int64_t>(size);
        if (size > 0)
            out.hole_by_seek = false;
    }
    if (!truncated) {
        if (r != AR_EOF)
            return r;
        // The offset reported with the end marks a trailing hole.
        size = 0;
        truncated = cut_at_declared(declared, offset, size);
        if (out.fill_hole_to(offset) != AR_OK)
            return AR_FATAL;
    }
    if (out.can_seek) {
        if (out.extend_over_trailing_hole() != AR_OK)
            return AR_FATAL;
        errno = 0;
        int64_t now = _lseeki64(fd, 0, SEEK_CUR);
        if (now != out.start + out.written)
            return out.fail(now < 0 ? errno : AR_ERRNO_MISC, "Seek error");
    }
    return truncated ? report_truncation(a, declared) : AR_OK;
}
