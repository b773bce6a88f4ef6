// Ready-made client callbacks: a named file (narrow or wide), standard
// input, or a descriptor the caller keeps.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "disk/file_layer.h"
#include "read/read_handle.h"

namespace {

// Regular files are read in blocks of at least this size ...
constexpr size_t regular_block_min = 65536;
// ... doubled towards the requested size, up to this one.
constexpr size_t regular_block_max = 67108864;

enum class source_kind { standard_input, narrow_name, wide_name, descriptor };

struct file_client {
    int fd = -1;
    size_t block_size = 0;
    void *buffer = nullptr;
    uint16_t st_mode = 0;
    int64_t size = 0;
    int64_t position = -1;  // where the descriptor stands, when known: a skip then needs no question
    int64_t origin = 0;     // where the archive begins in a regular file: seeks count from here
    bool use_lseek = false;
    source_kind kind = source_kind::standard_input;
    char *narrow = nullptr;
    wchar16 *wide = nullptr;
};

file_client *client_of(void *data) { return static_cast<file_client *>(data); }

void release(file_client *c)
{
    std::free(c->buffer);
    std::free(c->narrow);
    std::free(c->wide);
    delete c;
}

bool is_regular(uint16_t mode) { return (mode & _S_IFMT) == _S_IFREG; }

// "Error reading '<name>'", "Error reading stdin", "Error reading fd 3", ...
void record_failure(archive_read *a, const file_client *c, const char *action, const char *fd_form)
{
    int code = errno;
    switch (c->kind) {
    case source_kind::standard_input: archive_set_error(a, code, "%s stdin", action); break;
    case source_kind::narrow_name: archive_set_error(a, code, "%s '%s'", action, c->narrow); break;
    case source_kind::wide_name: archive_set_error(a, code, "%s '%ls'", action, c->wide); break;
    case source_kind::descriptor: archive_set_error(a, code, fd_form, c->fd); break;
    }
}

// Remembers the file's identity so that extraction never overwrites it.
void record_skip_file(archive_read *a, int fd)
{
    file_identity id;
    if (win_fd_identity(fd, &id) == 0)
        archive_read_extract_set_skip_file(a, static_cast<int64_t>(id.device), static_cast<int64_t>(id.index));
}

// A regular file handed over part-way (standard input after a shell read
// from it) holds the archive from its current position on.
int64_t archive_origin(int fd, uint16_t mode)
{
    if (!is_regular(mode))
        return 0;
    int64_t here = _lseeki64(fd, 0, SEEK_CUR);
    return here > 0 ? here : 0;
}

int file_open(archive_handle *handle, void *data)
{
    archive_read *a = as_read(handle);
    file_client *c = client_of(data);
    archive_clear_error(a);
    int fd = 0;
    if (c->kind == source_kind::narrow_name) {
        fd = win_open(c->narrow, _O_RDONLY | _O_BINARY, 0);
        if (fd < 0) {
            archive_set_error(a, errno, "Failed to open '%s'", c->narrow);
            return AR_FATAL;
        }
    } else if (c->kind == source_kind::wide_name) {
        fd = win_wopen(c->wide, _O_RDONLY | _O_BINARY, 0);
        if (fd < 0 && errno == ENOENT) {
            wchar16 *long_name = win_long_path_w(c->wide);
            if (long_name != nullptr) {
                fd = win_wopen(long_name, _O_RDONLY | _O_BINARY, 0);
                std::free(long_name);
            }
        }
        if (fd < 0) {
            archive_set_error(a, errno, "Failed to open '%ls'", c->wide);
            return AR_FATAL;
        }
    }
    seek_status st;
    if (win_seek_fstat(fd, &st) != 0) {
        if (c->kind == source_kind::wide_name)
            archive_set_error(a, errno, "Can't stat '%ls'", c->wide);
        else
            archive_set_error(a, errno, "Can't stat '%s'", c->narrow != nullptr ? c->narrow : "");
        if (fd != 0)
            _close(fd);
        return AR_FATAL;
    }
    size_t block_size = c->block_size;
    if (is_regular(st.mode)) {
        record_skip_file(a, fd);
        block_size = regular_block_min;
        while (block_size < c->block_size && block_size < regular_block_max)
            block_size *= 2;
        c->use_lseek = true;
        c->size = st.size;
    }
    c->origin = archive_origin(fd, st.mode);
    void *buffer = std::malloc(block_size);
    if (buffer == nullptr) {
        archive_set_error(a, ENOMEM, "No memory");
        if (fd != 0)
            _close(fd);
        return AR_FATAL;
    }
    std::free(c->buffer);
    c->buffer = buffer;
    c->block_size = block_size;
    c->fd = fd;
    c->position = -1;
    c->st_mode = st.mode;
    return AR_OK;
}

ar_ssize_t file_read(archive_handle *handle, void *data, const void **block)
{
    file_client *c = client_of(data);
    *block = c->buffer;
    int64_t got;
    do
        got = win_read(c->fd, c->buffer, c->block_size);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        record_failure(as_read(handle), c, "Error reading", "Error reading fd %d");
    else if (c->position >= 0)
        c->position += got;
    return static_cast<ar_ssize_t>(got);
}

// Skips by seeking while the request lies within the file; otherwise 0, so
// that the caller reads instead.
int64_t file_skip(archive_handle *handle, void *data, int64_t request)
{
    file_client *c = client_of(data);
    if (!c->use_lseek)
        return 0;
    if (c->kind == source_kind::descriptor) {
        // Only whole blocks, so that reads stay block-aligned.
        request -= request % static_cast<int64_t>(c->block_size);
        if (request == 0)
            return 0;
    }
    int64_t old = c->position >= 0 ? c->position : _lseeki64(c->fd, 0, SEEK_CUR);
    if (old >= 0) {
        if (old >= c->size || c->size - old < request) {
            errno = ESPIPE;
        } else {
            int64_t now = _lseeki64(c->fd, old + request, SEEK_SET);
            c->position = now;
            if (now >= 0)
                return now - old;
        }
    }
    c->use_lseek = false;
    if (errno == ESPIPE)
        return 0;
    if (c->kind == source_kind::descriptor)
        archive_set_error(as_read(handle), errno, "Error seeking");
    else
        record_failure(as_read(handle), c, "Error seeking in", nullptr);
    return -1;
}

int64_t file_seek(archive_handle *handle, void *data, int64_t offset, int whence)
{
    file_client *c = client_of(data);
    // A pipe cannot seek, and the Windows runtime's answer for one is not
    // defined: it is not asked.
    int64_t r = -1;
    if ((c->st_mode & _S_IFMT) == _S_IFIFO) {
        errno = ESPIPE;
    } else if (whence == SEEK_SET) {
        if (offset < 0 || offset > INT64_MAX - c->origin)
            errno = EINVAL;
        else
            r = _lseeki64(c->fd, c->origin + offset, SEEK_SET);
    } else {
        int64_t here = _lseeki64(c->fd, 0, SEEK_CUR);
        r = _lseeki64(c->fd, offset, whence);
        if (r >= 0 && r < c->origin) {
            // Before the archive's start: back where it was, and refused.
            _lseeki64(c->fd, here, SEEK_SET);
            errno = EINVAL;
            r = -1;
        }
    }
    c->position = r;
    if (r >= 0)
        return r - c->origin;
    if (c->kind != source_kind::descriptor) {
        record_failure(as_read(handle), c, "Error seeking in", nullptr);
        return AR_FAILED;
    }
    if (errno == ESPIPE) {
        archive_set_error(handle, errno, "A file descriptor(%d) is not seekable(PIPE)", c->fd);
        return AR_FAILED;
    }
    archive_set_error(handle, errno, "Error seeking in a file descriptor(%d)", c->fd);
    return AR_FATAL;
}

// Closes the descriptor (never standard input). With `drain`, a pipe is
// read to its end first, so that the writer on its other end is not cut off.
void close_descriptor(file_client *c, bool drain)
{
    if (c->fd < 0)
        return;
    uint16_t type = c->st_mode & _S_IFMT;
    if (drain && type != _S_IFREG && type != _S_IFCHR) {
        int64_t got;
        do
            got = win_read(c->fd, c->buffer, c->block_size);
        while (got > 0 || (got < 0 && errno == EINTR));
    }
    if (c->fd != 0)
        _close(c->fd);
    std::free(c->buffer);
    c->buffer = nullptr;
    c->fd = -1;
}

int file_switch(archive_handle *handle, void *old_data, void *new_data)
{
    close_descriptor(client_of(old_data), true);
    return file_open(handle, new_data);
}

// After a fatal error the rest of the input is not drained: a pipe that
// never ends would hold the program forever.
int file_close(archive_handle *handle, void *data)
{
    file_client *c = client_of(data);
    close_descriptor(c, handle->state != AR_STATE_FATAL);
    release(c);
    return AR_OK;
}

// The caller's descriptor stays open.
int descriptor_close(archive_handle *, void *data)
{
    release(client_of(data));
    return AR_OK;
}

int open_named(archive_handle *handle, file_client *c)
{
    int r = archive_read_append_callback_data(handle, c);
    if (r != AR_OK) {
        release(c);
        return r;
    }
    archive_read_set_open_callback(handle, file_open);
    archive_read_set_read_callback(handle, file_read);
    archive_read_set_skip_callback(handle, file_skip);
    archive_read_set_close_callback(handle, file_close);
    archive_read_set_switch_callback(handle, file_switch);
    archive_read_set_seek_callback(handle, file_seek);
    return archive_read_open(handle);
}

file_client *new_client(archive_handle *handle, size_t block_size)
{
    auto *c = new (std::nothrow) file_client;
    if (c == nullptr)
        archive_set_error(handle, ENOMEM, "No memory");
    else
        c->block_size = block_size != 0 ? block_size : 1;  // a block of 0 bytes would look like the end
    return c;
}

}  // namespace

int archive_read_open_filename(archive_handle *handle, const char *filename, size_t block_size)
{
    archive_clear_error(handle);
    file_client *c = new_client(handle, block_size);
    if (c == nullptr)
        return AR_FATAL;
    if (filename != nullptr && filename[0] != '\0') {
        c->kind = source_kind::narrow_name;
        c->narrow = strdup(filename);
        if (c->narrow == nullptr) {
            release(c);
            archive_set_error(handle, ENOMEM, "No memory");
            return AR_FATAL;
        }
    }
    return open_named(handle, c);
}

int archive_read_open_filename_w(archive_handle *handle, const wchar16 *filename, size_t block_size)
{
    archive_clear_error(handle);
    file_client *c = new_client(handle, block_size);
    if (c == nullptr)
        return AR_FATAL;
    if (filename != nullptr && filename[0] != 0) {
        size_t units = wcs16len(filename) + 1;
        c->kind = source_kind::wide_name;
        c->wide = static_cast<wchar16 *>(std::malloc(units * sizeof(wchar16)));
        if (c->wide == nullptr) {
            release(c);
            archive_set_error(handle, ENOMEM, "No memory");
            return AR_FATAL;
        }
        std::memcpy(c->wide, filename, units * sizeof(wchar16));
    }
    return open_named(handle, c);
}

int archive_read_open_fd(archive_handle *handle, int fd, size_t block_size)
{
    archive_clear_error(handle);
    seek_status st;
    if (win_seek_fstat(fd, &st) != 0) {
        archive_set_error(handle, errno, "Can't stat fd %d", fd);
        return AR_FATAL;
    }
    file_client *c = new_client(handle, block_size);
    if (c == nullptr)
        return AR_FATAL;
    c->kind = source_kind::descriptor;
    c->fd = fd;
    c->st_mode = st.mode;
    c->buffer = std::malloc(c->block_size);
    if (c->buffer == nullptr) {
        release(c);
        archive_set_error(handle, ENOMEM, "No memory");
        return AR_FATAL;
    }
    if (is_regular(st.mode)) {
        record_skip_file(as_read(handle), fd);
        c->use_lseek = true;
        c->size = st.size;
    }
    c->origin = archive_origin(fd, st.mode);
    int r = archive_read_set_callback_data2(handle, c);
    if (r != AR_OK) {
        release(c);
        return r;
    }
    archive_read_set_read_callback(handle, file_read);
    archive_read_set_skip_callback(handle, file_skip);
    archive_read_set_seek_callback(handle, file_seek);
    archive_read_set_close_callback(handle, descriptor_close);
    return archive_read_open(handle);
}
