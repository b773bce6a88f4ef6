// The tar reader's data-block list and the sparse maps that fill it: GNU old
// ('S' headers with extension blocks), 0.0, 0.1 and 1.0, and SUN.holesdata.
#include <cerrno>
#include <limits>
#include <new>

#include "formats/tar_read.h"

namespace {

bool all_digits(std::string_view text)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

int64_t decimal(std::string_view digits)
{
    return tar_parse_text_number(digits.data(), digits.size(), 10);
}

}  // namespace

void tar_block_list_clear(tar_block_list *list)
{
    while (list->head != nullptr) {
        tar_data_block *next = list->head->next;
        delete list->head;
        list->head = next;
    }
    list->last = nullptr;
}

int tar_append_data_block(archive_handle *handle, tar_block_list *list, int64_t offset, int64_t length, bool hole)
{
    if (length == 0)
        return AR_OK;
    if (offset < 0 || length < 0 || offset > std::numeric_limits<int64_t>::max() - length) {
        archive_set_error(handle, AR_ERRNO_MISC, "Malformed sparse map data");
        return AR_FATAL;
    }
    auto *block = new (std::nothrow) tar_data_block;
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

int parse_sun_holesdata(archive_handle *handle, tar_block_list *list, std::string_view value)
{
    if (value.empty() || value[0] != ' ') {
        archive_set_error(handle, AR_ERRNO_MISC, "Parse error: SUN.holesdata");
        return AR_WARN;
    }
    int64_t start = 0;
    bool hole = true;
    size_t pos = 1;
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
