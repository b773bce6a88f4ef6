// Ready-made clients for the write handle: a descriptor the caller keeps, a
// named file, standard output. Each decides the padding of the final block
// by the kind of output unless the caller already did.
#include <cerrno>
#include <cstdlib>
#include <new>

#include "core/entry_string.h"
#include "disk/file_layer.h"
#include "write/write_handle.h"

namespace {

// Both clients start with the descriptor, so they share one writer.
struct descriptor_client {
    int fd = -1;
};

struct file_client : descriptor_client {
    multi_form_string filename;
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
    file->fd = win_wopen(long_name != nullptr ? long_name : name, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0666);
    int error = errno;
    std::free(long_name);
    if (file->fd < 0) {
        archive_set_error(a, error, "Failed to open '%ls'", name);
        return AR_FATAL;
    }
    file_status st;
    if (win_fstat(file->fd, &st) != 0) {
        archive_set_error(a, errno, "Couldn't stat '%ls'", name);
        _close(file->fd);
        file->fd = -1;
        return AR_FATAL;
    }
    settle_output(as_write(a), file->fd, st.mode, false);
    return AR_OK;
}

int file_close(archive_handle *, void *data)
{
    if (data == nullptr)
        return AR_FATAL;
    file_client *file = file_of(data);
    if (file->fd >= 0) {
        _close(file->fd);
        file->fd = -1;
    }
    return AR_OK;
}

// Runs also when close did not (a fatal handle): the descriptor this client
// opened goes with it.
int file_free(archive_handle *a, void *data)
{
    if (data == nullptr)
        return AR_OK;
    file_close(a, data);
    file_client *file = file_of(data);
    multi_form_free(&file->filename);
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
