// Ready-made clients for the write handle: a descriptor the caller keeps, a
// named file, standard output. Each decides the padding of the final block
// by the kind of output unless the caller already did.
#include <cerrno>
#include <cstdlib>
#include <new>

#include "core/archive_string.h"
#include "core/entry_string.h"
#include "disk/file_layer.h"
#include "write/write_handle.h"

namespace {

// Both clients start with the descriptor, so they share one writer.
struct descriptor_client {
    int fd = -1;
};

// A named file that exists as a plain file is not overwritten in place: the
// archive is written to "<name>.XXXXXX" beside it, which takes the name only
// when the whole close succeeded. A failed run leaves the old file as it was.
struct file_client : descriptor_client {
    multi_form_string filename;
    archive_wstring target;     // the name to replace (long form when one exists)
    archive_wstring temporary;  // the file being written; empty when writing in place
};

// Records what the output is: a regular file's identity guards against
// adding the archive to itself; devices, pipes and standard output get full
// final blocks, files none. (The runtime reports no block devices here.)
void settle_output(archive_write *a, int fd, uint16_t mode, bool standard_output)
{
    uint16_t type = mode & _S_IFMT;
    a->output_is_regular_file = type == _S_IFREG;
    if (type == _S_IFREG) {
        file_identity id;
        if (win_fd_identity(fd, &id) == 0)
            archive_write_set_skip_file(a, static_cast<int64_t>(id.device), static_cast<int64_t>(id.index));
    }
    if (a->bytes_in_last_block < 0)
        a->bytes_in_last_block = type == _S_IFIFO || type == _S_IFCHR || standard_output ? 0 : 1;
}

ar_ssize_t descriptor_write(archive_handle *a, void *data, const void *buffer, size_t length)
{
    int fd = static_cast<descriptor_client *>(data)->fd;
    for (;;) {
        int64_t written = win_write(fd, buffer, length);
        if (written >= 0)
            return static_cast<ar_ssize_t>(written);
        if (errno != EINTR)
            break;
    }
    archive_set_error(a, errno, "Write error");
    return -1;
}

int descriptor_open(archive_handle *a, void *data)
{
    int fd = static_cast<descriptor_client *>(data)->fd;
    file_status st;
    if (win_fstat(fd, &st) != 0) {
        archive_set_error(a, errno, "Couldn't stat fd %d", fd);
        return AR_FATAL;
    }
    settle_output(as_write(a), fd, st.mode, fd == 1);
    return AR_OK;
}

// The caller's descriptor stays open; only the holder goes.
int descriptor_free(archive_handle *, void *data)
{
    delete static_cast<descriptor_client *>(data);
    return AR_OK;
}

file_client *file_of(void *data) { return static_cast<file_client *>(static_cast<descriptor_client *>(data)); }

// What may be replaced by a new file: an existing regular disk file with one
// name, not a link or other reparse point. Its identity goes to *id. Links,
// hard-linked files, devices and pipes are written in place, through the
// name.
bool replaceable_target(const wchar16 *path, file_identity *id)
{
    CREATEFILE2_EXTENDED_PARAMETERS parameters = {};
    parameters.dwSize = sizeof(parameters);
    parameters.dwFileFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
    HANDLE h = CreateFile2(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                           &parameters);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    constexpr DWORD excluded = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    bool plain = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                 (info.dwFileAttributes & excluded) == 0 && info.nNumberOfLinks == 1;
    CloseHandle(h);
    if (plain)
        *id = file_identity_of(info);
    return plain;
}

// Opens "<target>.XXXXXX" for a target that may be replaced: -1 when the
// target is not such a file or no temporary file can be made there (the
// caller then writes in place), -2 with errno when the target refuses
// writing (read-only, locked).
int open_temporary(archive_write *a, file_client *file)
{
    // Device names are not looked at: opening a named pipe's name connects to it.
    if (wcs16ncmp(file->target.s, W16("\\\\.\\"), 4) == 0)
        return -1;
    file_identity old;
    if (!replaceable_target(file->target.s, &old))
        return -1;
    int check = win_wopen(file->target.s, _O_WRONLY | _O_BINARY, 0666);
    if (check < 0)
        return -2;
    _close(check);
    archive_string_copy(&file->temporary, &file->target);
    archive_strcat(&file->temporary, W16(".XXXXXX"));
    int fd = make_temp_file_from_template(file->temporary.s);
    if (fd < 0) {
        archive_string_empty(&file->temporary);
        return -1;
    }
    // The old file stays readable until the close: it must not go into the new archive either.
    a->replaced_file_set = true;
    a->replaced_file_dev = static_cast<int64_t>(old.device);
    a->replaced_file_ino = static_cast<int64_t>(old.index);
    return fd;
}

void remove_temporary(file_client *file)
{
    if (file->temporary.length == 0)
        return;
    _wremove(file->temporary.s);
    archive_string_empty(&file->temporary);
}

// False (errno set) when the system reports that the close failed: data
// written before may be lost.
bool close_descriptor(file_client *file)
{
    if (file->fd < 0)
        return true;
    int closed = _close(file->fd);
    file->fd = -1;
    return closed == 0;
}

enum class replacement { done, refused, target_lost };

// The temporary file takes the target's name in one step, keeping the old
// file's attributes and security. A target removed meanwhile just gets the
// new file, and so does one that Windows removed before it failed to rename
// the new file (ERROR_UNABLE_TO_MOVE_REPLACEMENT). Unless done, errno tells
// why; target_lost means the temporary file is the only archive left.
replacement replace_target(file_client *file)
{
    if (ReplaceFileW(file->target.s, file->temporary.s, nullptr, 0, nullptr, nullptr))
        return replacement::done;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
        if (MoveFileExW(file->temporary.s, file->target.s, MOVEFILE_REPLACE_EXISTING))
            return replacement::done;
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
            win_map_error(GetLastError());
            return replacement::target_lost;
        }
    }
    win_map_error(error);
    return replacement::refused;
}

int file_open(archive_handle *a, void *data)
{
    file_client *file = file_of(data);
    const wchar16 *name = nullptr;
    if (multi_form_get_wcs(a, &file->filename, &name) != 0 || name == nullptr) {
        int error = errno;
        if (error == ENOMEM) {
            archive_set_error(a, ENOMEM, "No memory");
        } else {
            const char *narrow = nullptr;
            multi_form_get_mbs(a, &file->filename, &narrow);
            archive_set_error(a, error, "Can't convert '%s' to WCS", narrow);
        }
        return AR_FATAL;
    }
    wchar16 *long_name = win_long_path_w(name);
    archive_string_empty(&file->target);
    archive_strcat(&file->target, long_name != nullptr ? long_name : name);
    std::free(long_name);
    file->fd = open_temporary(as_write(a), file);
    if (file->fd == -1)
        file->fd = win_wopen(file->target.s, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0666);
    if (file->fd < 0) {
        archive_set_error(a, errno, "Failed to open '%ls'", name);
        file->fd = -1;
        return AR_FATAL;
    }
    file_status st;
    if (win_fstat(file->fd, &st) != 0) {
        archive_set_error(a, errno, "Couldn't stat '%ls'", name);
        close_descriptor(file);
        remove_temporary(file);
        return AR_FATAL;
    }
    settle_output(as_write(a), file->fd, st.mode, false);
    return AR_OK;
}

// Puts a temporary file in place of the target, unless a stage before this
// one failed: then the target keeps what it held.
int file_close(archive_handle *a, void *data)
{
    if (data == nullptr)
        return AR_FATAL;
    file_client *file = file_of(data);
    bool closed = close_descriptor(file);
    if (file->temporary.length == 0)
        return AR_OK;
    if (as_write(a)->output_failed) {
        remove_temporary(file);  // the stage that failed said why
        return AR_OK;
    }
    if (!closed) {
        archive_set_error(a, errno, "Write error");
        remove_temporary(file);
        return AR_FATAL;
    }
    replacement replaced = replace_target(file);
    if (replaced == replacement::done) {
        archive_string_empty(&file->temporary);
        return AR_OK;
    }
    int error = errno;
    const wchar16 *name = nullptr;
    multi_form_get_wcs(a, &file->filename, &name);
    if (replaced == replacement::target_lost) {
        // Named as the user named the archive, with the temporary file's suffix.
        archive_set_error(a, error, "Couldn't replace '%ls': the old archive is gone, the new one is '%ls%ls'", name,
                          name, file->temporary.s + file->target.length);
        archive_string_empty(&file->temporary);  // kept, not removed
    } else {
        archive_set_error(a, error, "Couldn't replace '%ls'", name);
        remove_temporary(file);
    }
    return AR_FATAL;
}

// Runs also when close did not (a fatal handle): the descriptor this client
// opened goes with it, and a temporary file is removed, never put in place.
int file_free(archive_handle *, void *data)
{
    if (data == nullptr)
        return AR_OK;
    file_client *file = file_of(data);
    close_descriptor(file);
    remove_temporary(file);
    multi_form_free(&file->filename);
    archive_string_free(&file->target);
    archive_string_free(&file->temporary);
    delete file;
    return AR_OK;
}

}  // namespace

int archive_write_open_fd(archive_handle *handle, int fd)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_open_fd") == AR_FATAL)
        return AR_FATAL;
    auto *client = new (std::nothrow) descriptor_client;
    if (client == nullptr) {
        archive_set_error(handle, ENOMEM, "No memory");
        return AR_FATAL;
    }
    client->fd = fd;
    _setmode(fd, _O_BINARY);
    return archive_write_open(handle, client, descriptor_open, descriptor_write, nullptr, descriptor_free);
}

int archive_write_open_filename(archive_handle *handle, const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return archive_write_open_fd(handle, 1);
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "open_filename") == AR_FATAL)
        return AR_FATAL;
    auto *file = new (std::nothrow) file_client;
    if (file == nullptr) {
        archive_set_error(handle, ENOMEM, "No memory");
        return AR_FATAL;
    }
    multi_form_set_mbs(&file->filename, name);
    return archive_write_open(handle, static_cast<descriptor_client *>(file), file_open, descriptor_write, file_close,
                              file_free);
}
