/*
 * Answers DeviceIoControl requests on emulated file handles by turning them into POSIX calls. The
 * entry point resolves the handle, picks a helper by control code and passes the helper's byte
 * count back to the caller. Both helpers follow one contract: on failure they set the last error
 * and return false, and on success they fill the caller's buffer and set `returned`. One walks the
 * data and holes of the open descriptor; the other works from the stored path, reading the link
 * again on each request.
 */
#include "winemu/ioctl.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "winemu/internal.h"
#include "winemu/lasterror.h"

using namespace winemu;

namespace {

// Alternates SEEK_DATA and SEEK_HOLE to list the stretches of data inside the queried window,
// clipped to that window. A file with no data there succeeds with zero bytes returned.
bool query_allocated_ranges(file_object *file, const void *in, DWORD in_size, void *out, DWORD out_size,
                            DWORD &returned)
{
    if (in == nullptr || in_size < sizeof(FILE_ALLOCATED_RANGE_BUFFER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    FILE_ALLOCATED_RANGE_BUFFER query;
    std::memcpy(&query, in, sizeof query);
    struct stat st;
    if (::fstat(file->fd, &st) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    int64_t start = query.FileOffset.QuadPart;
    if (start < 0 || query.Length.QuadPart < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Comparing against st_size - start avoids overflowing start + Length. With a size of 10000,
    // offset 8192 and length 4096, 4096 exceeds 1808, so end is 10000. A start beyond the file
    // makes the difference negative, end falls below start and the loop never runs.
    int64_t end = query.Length.QuadPart > st.st_size - start ? st.st_size : start + query.Length.QuadPart;
    DWORD capacity = out_size / sizeof(FILE_ALLOCATED_RANGE_BUFFER);
    DWORD count = 0;
    auto *ranges = static_cast<FILE_ALLOCATED_RANGE_BUFFER *>(out);
    int64_t position = start;
    while (position < end) {
        off_t data = ::lseek(file->fd, position, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break;  // only a hole is left
        if (data < 0) {
            set_last_error_from_errno(errno);
            return false;
        }
        if (data >= end)
            break;
        // The end of the file counts as a hole, so this finds an end even for data that runs up to
        // the last byte.
        off_t hole = ::lseek(file->fd, data, SEEK_HOLE);
        if (hole < 0) {
            set_last_error_from_errno(errno);
            return false;
        }
        if (hole > end)
            hole = end;
        // Tested only once a further range is known to exist, so a buffer that fits exactly still
        // succeeds. On ERROR_MORE_DATA the ranges already written stay valid and `returned` covers
        // them, which lets a caller go on from the end of the last one.
        if (count == capacity) {
            returned = count * sizeof(FILE_ALLOCATED_RANGE_BUFFER);
            SetLastError(ERROR_MORE_DATA);
            return false;
        }
        ranges[count].FileOffset.QuadPart = data;
        ranges[count].Length.QuadPart = hole - data;
        ++count;
        position = hole;
    }
    returned = count * sizeof(FILE_ALLOCATED_RANGE_BUFFER);
    return true;
}

// Builds the symbolic link record by hand: a fixed header, then the substitute name, then the
// print name, neither of them terminated. Only a handle opened on the link itself, with a known
// path, qualifies.
bool get_reparse_point(file_object *file, void *out, DWORD out_size, DWORD &returned)
{
    if (!file->link_itself || file->path.empty()) {
        SetLastError(ERROR_NOT_A_REPARSE_POINT);
        return false;
    }
    std::vector<char> target(4096);
    ssize_t length = at_path(file->path, static_cast<ssize_t>(-1), [&](int dir, const char *name) {
        return ::readlinkat(dir, name, target.data(), target.size());
    });
    if (length < 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    std::string text(target.data(), static_cast<size_t>(length));
    bool relative = text.empty() || text[0] != '/';
    std::u16string print = relative ? wide_from_utf8(text.data(), text.size()) : windows_from_posix(text);
    // Each character is mapped once, so a backslash made from a slash is not mistaken for one that
    // was part of a POSIX name.
    if (relative)
        for (WCHAR &c : print)
            c = c == u'/' ? u'\\' : c == u'\\' ? backslash_in_name : c;
    std::u16string substitute = relative ? print : u"\\??\\" + print;
    constexpr DWORD header = 20;
    size_t names = (substitute.size() + print.size()) * sizeof(WCHAR);
    // The 20 header bytes include 8 that ReparseDataLength leaves out, hence 12 + names there,
    // which must fit a WORD. A relative target a/b gives two names of 6 bytes each: names is 12,
    // ReparseDataLength 24 and `returned` 32.
    if (names + header > out_size || names + 12 > 0xFFFF) {
        SetLastError(out_size < header ? ERROR_INSUFFICIENT_BUFFER : ERROR_MORE_DATA);
        return false;
    }
    REPARSE_DATA_BUFFER data = {};
    data.ReparseTag = IO_REPARSE_TAG_SYMLINK;
    data.ReparseDataLength = static_cast<WORD>(12 + names);
    data.SymbolicLinkReparseBuffer.SubstituteNameOffset = 0;
    data.SymbolicLinkReparseBuffer.SubstituteNameLength = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
    data.SymbolicLinkReparseBuffer.PrintNameOffset = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
    data.SymbolicLinkReparseBuffer.PrintNameLength = static_cast<WORD>(print.size() * sizeof(WCHAR));
    data.SymbolicLinkReparseBuffer.Flags = relative ? SYMLINK_FLAG_RELATIVE : 0;
    auto *bytes = static_cast<unsigned char *>(out);
    std::memcpy(bytes, &data, header);
    std::memcpy(bytes + header, substitute.data(), substitute.size() * sizeof(WCHAR));
    std::memcpy(bytes + header + substitute.size() * sizeof(WCHAR), print.data(), print.size() * sizeof(WCHAR));
    returned = static_cast<DWORD>(header + names);
    return true;
}

}  // namespace

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    (void)lpOverlapped;  // device controls complete at once
    file_object *file = find_file(hDevice);
    if (file == nullptr)
        return FALSE;
    DWORD returned = 0;
    bool ok;
    switch (dwIoControlCode) {
    case FSCTL_SET_SPARSE:
        ok = true;
        break;
    case FSCTL_QUERY_ALLOCATED_RANGES:
        ok = query_allocated_ranges(file, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, returned);
        break;
    case FSCTL_GET_REPARSE_POINT:
        ok = get_reparse_point(file, lpOutBuffer, nOutBufferSize, returned);
        break;
    default:
        SetLastError(ERROR_INVALID_FUNCTION);
        ok = false;
        break;
    }
    // Written on failure too, because ERROR_MORE_DATA comes with a partial count; other failures
    // report 0. An invalid handle returns earlier and leaves the caller's variable untouched.
    if (lpBytesReturned)
        *lpBytesReturned = returned;
    return ok ? TRUE : FALSE;
}
