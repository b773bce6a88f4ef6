// The tar reader's data-block list and the sparse maps that fill it: GNU old
// ('S' headers with extension blocks), 0.0, 0.1 and 1.0, and SUN.holesdata.
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "formats/tar_read.h"
#include "read/read_handle.h"

namespace {

// Empty text passes, since the loop then has nothing to reject. A caller for which an empty field
// is an error has to test for that itself, as parse_sun_holesdata does.
bool all_digits(std::string_view text)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The view need not be null-terminated because its length is passed along. Callers run all_digits
// first, so signs and blanks never get this far.
int64_t decimal(std::string_view digits)
{
    return tar_parse_text_number(digits.data(), digits.size(), 10);
}

}  // namespace

tar_block_list::~tar_block_list()
{
    // Clearing comes first because dropping blocks can park one of them in spare, which the delete
    // below then frees.
    tar_block_list_clear(this);
    delete spare;
}

// The list must not be empty, as head is dereferenced unchecked. One dropped block is kept as
// spare, so a reader that alternates between appending and dropping need not allocate each time.
void tar_block_list_drop_head(tar_block_list *list)
{
    tar_data_block *block = list->head;
    list->head = block->next;
    // Without this reset, last would point at the dropped block and the next append would link
    // onto it instead of setting head.
    if (list->head == nullptr)
        list->last = nullptr;
    // The kept block is reset to its defaults, which also cuts its next link to the rest of the
    // list.
    if (list->spare == nullptr) {
        *block = tar_data_block{};
        list->spare = block;
    } else {
        delete block;
    }
}

void tar_block_list_clear(tar_block_list *list)
{
    while (list->head != nullptr)
        tar_block_list_drop_head(list);
}

// Adds a block at the tail, so blocks stay in the order the map gives them; nothing here sorts
// them or checks for overlap. On failure the list is left as it was.
int tar_append_data_block(archive_handle *handle, tar_block_list *list, int64_t offset, int64_t length, bool hole)
{
    // An empty block is accepted but not stored, and its offset is not checked.
    if (length == 0)
        return AR_OK;
    // The last test keeps offset + length within int64_t. It subtracts from the maximum because
    // adding first could itself overflow.
    if (offset < 0 || length < 0 || offset > std::numeric_limits<int64_t>::max() - length) {
        archive_set_error(handle, AR_ERRNO_MISC, "Malformed sparse map data");
        return AR_FATAL;
    }
    tar_data_block *block = list->spare != nullptr ? list->spare : new (std::nothrow) tar_data_block;
    list->spare = nullptr;
    if (block == nullptr) {
        archive_set_error(handle, ENOMEM, "Out of memory");
        return AR_FATAL;
    }
    block->offset = offset;
    block->remaining = length;
    block->hole = hole;
    if (list->last != nullptr)
        list->last->next = block;
    else
        list->head = block;
    list->last = block;
    return AR_OK;
}

// Reads comma-separated numbers as alternating offsets and lengths: "0,512,4096,100" gives blocks
// 0+512 and 4096+100. Blocks appended before a bad field stay in the list. A fatal result from the
// append is lowered to AR_WARN.
int parse_gnu_sparse_map(archive_handle *handle, tar_block_list *list, std::string_view value)
{
    int64_t offset = 0;
    bool have_offset = false;
    size_t start = 0;
    while (start < value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string_view::npos)
            end = value.size();
        const std::string_view digits = value.substr(start, end - start);
        if (!all_digits(digits)) {
            archive_set_error(handle, AR_ERRNO_MISC, "Malformed sparse map data");
            return AR_WARN;
        }
        if (!have_offset) {
            offset = decimal(digits);
            have_offset = true;
        } else {
            if (tar_append_data_block(handle, list, offset, decimal(digits)) != AR_OK)
                return AR_WARN;
            have_offset = false;
        }
        start = end + 1;
    }
    return AR_OK;
}

// The value is a list of boundaries, each preceded by a space, and the stretches between them
// alternate between hole and data, starting with a hole. For " 0 512 1024", the first boundary
// gives an empty hole that is skipped, then come data 0 to 512 and a hole 512 to 1024.
int parse_sun_holesdata(archive_handle *handle, tar_block_list *list, std::string_view value)
{
    if (value.empty() || value[0] != ' ') {
        archive_set_error(handle, AR_ERRNO_MISC, "Parse error: SUN.holesdata");
        return AR_WARN;
    }
    int64_t start = 0;
    bool hole = true;
    size_t pos = 1;
    // Using <= lets a trailing space produce one last empty field, which is then rejected.
    while (pos <= value.size()) {
        size_t end = value.find(' ', pos);
        if (end == std::string_view::npos)
            end = value.size();
        const std::string_view digits = value.substr(pos, end - pos);
        if (digits.empty() || !all_digits(digits)) {
            archive_set_error(handle, AR_ERRNO_MISC, "Parse error: SUN.holesdata");
            return AR_WARN;
        }
        const int64_t x = decimal(digits);
        if (start < x && tar_append_data_block(handle, list, start, x - start, hole) != AR_OK) {
            archive_set_error(handle, AR_ERRNO_MISC, "Parse error: SUN.holesdata");
            return AR_FATAL;
        }
        start = x;
        // The kind flips even when no block was added, so a leading boundary of 0 makes the first
        // stored block data.
        hole = !hole;
        pos = end + 1;
    }
    return AR_OK;
}

bool parse_sparse_map_number(std::string_view line, int64_t *value)
{
    if (!all_digits(line))
        return false;
    *value = decimal(line);
    return true;
}

// ---- Maps read from the archive

namespace {

// Descriptors (offset, numbytes) until the first empty one.
int read_descriptors(tar_header_context *ctx, const char *p, size_t count)
{
    for (size_t i = 0; i < count; ++i, p += TAR_SPARSE_DESCRIPTOR_SIZE) {
        if (p[0] == '\0')
            break;
        const int64_t offset = tar_parse_number(p, 12);
        const int64_t length = tar_parse_number(p + 12, 12);
        if (tar_append_data_block(ctx->a, &ctx->tar->blocks, offset, length) != AR_OK)
            return AR_FATAL;
    }
    return AR_OK;
}

// One line of a 1.0 map, at most `limit` bytes with its newline, taken from
// `remaining`. The view is valid until the next read-ahead.
int read_map_line(tar_header_context *ctx, int64_t *remaining, std::string_view *line)
{
    archive_string *buffer = &ctx->tar->line_buffer;
    archive_string_empty(buffer);
    // The limit is fixed before the loop because remaining shrinks as pieces are taken, while the
    // buffer length already counts those pieces.
    const int64_t line_limit = *remaining < TAR_MAX_SPARSE_LINE ? *remaining : TAR_MAX_SPARSE_LINE;
    for (;;) {
        const int64_t limit = line_limit - static_cast<int64_t>(buffer->length);
        // This is also reached when the entry's data runs out before a newline, not just when a
        // line is overlong.
        if (limit <= 0) {
            archive_set_error(ctx->a, AR_ERRNO_FILE_FORMAT, "Line too long");
            return AR_FATAL;
        }
        ar_ssize_t available = 0;
        const char *p = tar_peek(ctx, 1, &available);
        if (p == nullptr) {
            if (available >= 0)
                archive_set_error(ctx->a, AR_ERRNO_FILE_FORMAT,
                                  "Truncated tar archive detected while reading sparse file data");
            return AR_FATAL;
        }
        // Read-ahead may reach past this entry's data, so the newline search is cut to what the
        // line may still use.
        const size_t usable = static_cast<size_t>(available < limit ? available : limit);
        const void *newline = std::memchr(p, '\n', usable);
        const size_t take = newline != nullptr ? static_cast<size_t>(static_cast<const char *>(newline) - p) + 1 : usable;
        ctx->unconsumed += static_cast<int64_t>(take);
        *remaining -= static_cast<int64_t>(take);
        if (newline != nullptr && buffer->length == 0) {
            *line = std::string_view(p, take - 1);  // whole in the read-ahead buffer: used in place
            return AR_OK;
        }
        // The line is split across read-ahead windows, or its newline has just arrived for an
        // earlier piece. Pieces are gathered here because the next peek may invalidate p.
        if (archive_string_append(buffer, p, take) == nullptr) {
            archive_set_error(ctx->a, ENOMEM, "Can't allocate working buffer");
            return AR_FATAL;
        }
        if (newline != nullptr) {
            *line = std::string_view(buffer->s, buffer->length - 1);
            return AR_OK;
        }
    }
}

// The next number line, skipping comment lines.
int read_map_number(tar_header_context *ctx, int64_t *remaining, int64_t *value)
{
    for (;;) {
        std::string_view line;
        if (read_map_line(ctx, remaining, &line) != AR_OK)
            return AR_FATAL;
        if (!line.empty() && line[0] == '#')
            continue;
        if (!parse_sparse_map_number(line, value)) {
            archive_set_error(ctx->a, AR_ERRNO_MISC, "Malformed sparse map data");
            return AR_FATAL;
        }
        return AR_OK;
    }
}

// The 1.0 map at the start of the entry's data: the bytes it took with
// their padding, or AR_FATAL.
int64_t read_sparse_map_10(tar_header_context *ctx)
{
    tar_reader_state *tar = ctx->tar;
    // The map in the data replaces any blocks collected earlier.
    tar_block_list_clear(&tar->blocks);
    int64_t remaining = tar->entry_bytes_remaining;
    int64_t count = 0;
    if (read_map_number(ctx, &remaining, &count) != AR_OK)
        return AR_FATAL;
    // Each entry takes two lines of the data, so the data bounds the loop.
    for (int64_t i = 0; i < count; ++i) {
        int64_t offset = 0;
        int64_t length = 0;
        if (read_map_number(ctx, &remaining, &offset) != AR_OK || read_map_number(ctx, &remaining, &length) != AR_OK)
            return AR_FATAL;
        if (tar_append_data_block(ctx->a, &tar->blocks, offset, length) != AR_OK)
            return AR_FATAL;
    }
    if (tar_flush(ctx) != AR_OK)
        return AR_FATAL;
    const int64_t used = tar->entry_bytes_remaining - remaining;
    // Rounds the map up to a 512-byte boundary: 20 bytes used gives 492 of padding, and 512 gives
    // 0.
    const int64_t padding = (-used) & 511;
    if (remaining < padding)
        return AR_FATAL;
    ctx->unconsumed += padding;
    if (tar_flush(ctx) != AR_OK)
        return AR_FATAL;
    // entry_bytes_remaining is still unchanged here; tar_complete_gnu_sparse subtracts the
    // returned total.
    return used + padding;
}

}  // namespace

int tar_read_old_gnu_sparse(tar_header_context *ctx, const char *header)
{
    if (read_descriptors(ctx, header + TAR_GNU_SPARSE.offset, TAR_SPARSE_HEADER_DESCRIPTORS) != AR_OK)
        return AR_FATAL;
    // The flag is read before the first peek below, which may invalidate the header pointer.
    bool extended = header[TAR_GNU_ISEXTENDED.offset] != '\0';
    while (extended) {
        ar_ssize_t available = 0;
        const char *block = tar_peek(ctx, TAR_BLOCK_SIZE, &available);
        if (block == nullptr) {
            archive_set_error(ctx->a, AR_ERRNO_FILE_FORMAT,
                              "Truncated tar archive detected while reading sparse file data");
            return AR_FATAL;
        }
        ctx->unconsumed += TAR_BLOCK_SIZE;
        if (read_descriptors(ctx, block, TAR_SPARSE_EXTENSION_DESCRIPTORS) != AR_OK)
            return AR_FATAL;
        // Each extension block says whether another follows, so the chain ends at the first one
        // with a zero flag.
        extended = block[TAR_SPARSE_EXTENSION_ISEXTENDED] != '\0';
    }
    if (ctx->tar->blocks.head != nullptr)
        ctx->tar->entry_offset = ctx->tar->blocks.head->offset;
    return AR_OK;
}

// Offset and length arrive in separate calls, in either order. The first is held while the other
// is still -1; the second completes the pair, appends a block and sets both back to -1 for the
// next pair.
int tar_gnu_sparse_00_value(archive_read *a, tar_reader_state *tar, bool is_offset, int64_t value)
{
    (is_offset ? tar->sparse_offset : tar->sparse_numbytes) = value;
    const int64_t other = is_offset ? tar->sparse_numbytes : tar->sparse_offset;
    if (other == -1)
        return AR_OK;
    const int status = tar_append_data_block(a, &tar->blocks, tar->sparse_offset, tar->sparse_numbytes);
    tar->sparse_offset = -1;
    tar->sparse_numbytes = -1;
    return status;
}

int tar_complete_gnu_sparse(tar_header_context *ctx)
{
    tar_reader_state *tar = ctx->tar;
    if (tar->typeflag != 'S' && tar->typeflag != '0') {
        archive_set_error(ctx->a, AR_ERRNO_MISC, "Non-regular file cannot be sparse");
        return AR_WARN;
    }
    // These versions have no map in the entry's data, so there is nothing to read or subtract.
    if (tar->sparse_gnu_major == 0 && (tar->sparse_gnu_minor == 0 || tar->sparse_gnu_minor == 1))
        return AR_OK;
    if (tar->sparse_gnu_major == 1 && tar->sparse_gnu_minor == 0) {
        const int64_t used = read_sparse_map_10(ctx);
        // A negative count is the AR_FATAL status passed through, so it must not be subtracted
        // from the remaining bytes.
        if (used < 0)
            return static_cast<int>(used);
        tar->entry_bytes_remaining -= used;
        return AR_OK;
    }
    archive_set_error(ctx->a, AR_ERRNO_MISC, "Unrecognized GNU sparse file format");
    return AR_WARN;
}
