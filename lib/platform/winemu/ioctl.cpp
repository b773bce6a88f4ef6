#include "winemu/ioctl.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "winemu/internal.h"
#include "winemu/lasterror.h"

using namespace winemu;

namespace {

int64_t quad(const LARGE_INTEGER &v)
{
    return v.QuadPart;
}

// FSCTL_QUERY_ALLOCATED_RANGES: the data runs of [offset, offset + length)
// from the file system's data and hole map. A file system without that map
// reports all of the file as data.
BOOL query_allocated_ranges(file_object *file, const void *in, DWORD in_size, void *out, DWORD out_size,
                            DWORD *returned)
{
    if (in == nullptr || in_size < sizeof(FILE_ALLOCATED_RANGE_BUFFER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FILE_ALLOCATED_RANGE_BUFFER asked;
    std::memcpy(&asked, in, sizeof asked);
    int64_t start = quad(asked.FileOffset), length = quad(asked.Length);
    if (start < 0 || length < 0 || length > INT64_MAX - start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t end = start + length;
    off_t size = ::lseek(file->fd, 0, SEEK_END);
    if (size < 0) {
        set_last_error_from_errno(errno);
        return FALSE;
    }
    if (end > size)
        end = size;
    auto *ranges = static_cast<FILE_ALLOCATED_RANGE_BUFFER *>(out);
    DWORD capacity = out_size / sizeof(FILE_ALLOCATED_RANGE_BUFFER), count = 0;
    for (int64_t at = start; at < end;) {
        off_t data = ::lseek(file->fd, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break;  // only hole from here on
        off_t hole = data < 0 ? -1 : ::lseek(file->fd, data, SEEK_HOLE);
        if (data < 0 || hole < 0) {
            if (errno != EINVAL) {
                set_last_error_from_errno(errno);
                return FALSE;
            }
            data = at;  // no hole map: all data
            hole = end;
        }
        if (data >= end)
            break;
        if (hole > end)
            hole = end;
        if (count == capacity) {
            *returned = count * sizeof(FILE_ALLOCATED_RANGE_BUFFER);
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        ranges[count].FileOffset.QuadPart = data;
        ranges[count].Length.QuadPart = hole - data;
        ++count;
        at = hole;
    }
    *returned = count * sizeof(FILE_ALLOCATED_RANGE_BUFFER);
    return TRUE;
}

// FSCTL_GET_REPARSE_POINT on a symbolic link opened itself: its target as
// the symbolic-link reparse data. An absolute target is named as Windows
// stores it ("\??\C:\..."), a relative one with '\' separators.
BOOL get_reparse_point(file_object *file, void *out, DWORD out_size, DWORD *returned)
{
    if (!file->link_itself) {
        SetLastError(ERROR_NOT_A_REPARSE_POINT);
        return FALSE;
    }
    std::string target(4096, '\0');
    ssize_t got = ::readlinkat(file->fd, "", target.data(), target.size());
    if (got < 0) {
        set_last_error_from_errno(errno);
        return FALSE;
    }
    target.resize(static_cast<size_t>(got));
    bool absolute = !target.empty() && target[0] == '/';
    std::u16string name = absolute ? u"\\??\\" + windows_from_posix(target) : wide_from_utf8(target.data(), target.size());
    for (char16_t &c : name)
        if (c == u'/')
            c = u'\\';
    std::u16string print = absolute ? name.substr(4) : name;
    size_t header = offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer.PathBuffer);
    size_t names = (name.size() + print.size()) * sizeof(char16_t);
    if (names > 0xFFFF - 12 || header + names > out_size) {
        SetLastError(out_size < header ? ERROR_INSUFFICIENT_BUFFER : ERROR_MORE_DATA);
        return FALSE;
    }
    auto *data = static_cast<REPARSE_DATA_BUFFER *>(out);
    data->ReparseTag = IO_REPARSE_TAG_SYMLINK;
    data->ReparseDataLength = static_cast<WORD>(12 + names);
    data->Reserved = 0;
    auto &link = data->SymbolicLinkReparseBuffer;
    link.SubstituteNameOffset = 0;
    link.SubstituteNameLength = static_cast<WORD>(name.size() * sizeof(char16_t));
    link.PrintNameOffset = link.SubstituteNameLength;
    link.PrintNameLength = static_cast<WORD>(print.size() * sizeof(char16_t));
    link.Flags = absolute ? 0 : SYMLINK_FLAG_RELATIVE;
    auto *text = reinterpret_cast<unsigned char *>(out) + header;
    std::memcpy(text, name.data(), link.SubstituteNameLength);
    std::memcpy(text + link.PrintNameOffset, print.data(), link.PrintNameLength);
    *returned = static_cast<DWORD>(header + names);
    return TRUE;
}

}  // namespace

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    (void)lpOverlapped;  // every control completes at once
    DWORD ignored = 0;
    DWORD *returned = lpBytesReturned ? lpBytesReturned : &ignored;
    *returned = 0;
    file_object *file = find_file(hDevice);
    if (file == nullptr)
        return FALSE;
    switch (dwIoControlCode) {
    case FSCTL_QUERY_ALLOCATED_RANGES:
        return query_allocated_ranges(file, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, returned);
    case FSCTL_GET_REPARSE_POINT:
        return get_reparse_point(file, lpOutBuffer, nOutBufferSize, returned);
    case FSCTL_SET_SPARSE:
        return TRUE;  // POSIX files can always hold holes
    default:
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
}
