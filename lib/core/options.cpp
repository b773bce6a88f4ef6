#include "core/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *ignore_wrong_module = "__ignore_wrong_module_name__";

// One item of the text, split in place. Empty fields are none.
struct option_item {
    const char *module = nullptr;
    const char *option = nullptr;
    const char *value = nullptr;
};

// Splits one item (already cut at its comma, writable). The module is split
// off at the first ':' that comes before any '=', so values may hold colons;
// '!' only counts as the option's first character; the first '=' splits off
// the value.
option_item split_item(char *item)
{
    option_item out;
    char *colon = std::strchr(item, ':');
    char *equals = std::strchr(item, '=');
    if (colon != nullptr && (equals == nullptr || colon < equals)) {
        *colon = '\0';
        if (item[0] != '\0')
            out.module = item;
        item = colon + 1;
    }
    if (item[0] == '!') {
        if (item[1] != '\0')
            out.option = item + 1;
        return out;
    }
    equals = std::strchr(item, '=');
    if (equals != nullptr) {
        *equals = '\0';
        out.value = equals + 1;
    } else if (item[0] != '\0') {
        out.value = "1";
    }
    if (item[0] != '\0')
        out.option = item;
    return out;
}

void record_undefined(archive_handle *handle, const option_item &item)
{
    archive_set_error(handle, AR_ERRNO_MISC, "Undefined option: `%s%s%s'", item.module ? item.module : "",
                      item.module ? ":" : "", item.option ? item.option : "");
}

int dispatch_item(archive_handle *handle, const option_item &item, option_side formats, option_side filters)
{
    if (item.option == nullptr)
        return item.value == nullptr ? AR_OK : AR_FAILED;
    int r1 = formats(handle, item.module, item.option, item.value);
    if (r1 == AR_FATAL)
        return AR_FATAL;
    int r2 = filters(handle, item.module, item.option, item.value);
    if (r2 == AR_FATAL)
        return AR_FATAL;
    // A side that does not have the module, or did not use the option,
    // leaves the answer to the other; so a refusal is not mistaken for an
    // option that nobody knows.
    if (r1 == AR_OPTION_UNKNOWN_MODULE || r1 == AR_WARN)
        return r2 == AR_OPTION_UNKNOWN_MODULE ? r1 : r2;
    if (r2 == AR_OPTION_UNKNOWN_MODULE || r2 == AR_WARN)
        return r1;
    return std::max(r1, r2);
}

// Dispatches one item; a refusal that no module explained gets the
// "Undefined option" message, so a caller never prints an empty error.
int dispatch_explained(archive_handle *handle, const option_item &item, option_side formats, option_side filters)
{
    const char *saved_error = handle->error;
    int32_t saved_number = handle->error_number;
    handle->error = nullptr;
    int r = dispatch_item(handle, item, formats, filters);
    if (handle->error == nullptr) {
        if (r == AR_FAILED) {
            record_undefined(handle, item);
        } else {
            handle->error = saved_error;
            handle->error_number = saved_number;
        }
    }
    return r;
}

}  // namespace

int archive_apply_options(archive_handle *handle, const char *text, option_side formats, option_side filters)
{
    if (text == nullptr || text[0] == '\0')
        return AR_OK;
    char *copy = strdup(text);
    if (copy == nullptr) {
        archive_set_error(handle, ENOMEM, "Out of memory adding file to list");
        return AR_FATAL;
    }
    bool all_ok = true;
    bool any_ok = false;
    bool ignore_module_errors = false;
    int result = AR_OK;
    char *cursor = copy;
    for (bool last = false; !last;) {
        char *comma = std::strchr(cursor, ',');
        last = comma == nullptr;
        if (!last)
            *comma = '\0';
        option_item item = split_item(cursor);
        cursor = last ? cursor : comma + 1;

        if (item.module == nullptr && item.option != nullptr && std::strcmp(item.option, ignore_wrong_module) == 0) {
            if (item.value != nullptr) {
                ignore_module_errors = true;
                any_ok = true;
            }
            continue;
        }
        int r = dispatch_explained(handle, item, formats, filters);
        if (r == AR_FATAL) {
            result = AR_FATAL;
            break;
        }
        if (r == AR_FAILED && item.module != nullptr) {
            result = AR_FAILED;
            break;
        }
        if (r == AR_OPTION_UNKNOWN_MODULE) {
            if (ignore_module_errors)
                continue;
            archive_set_error(handle, AR_ERRNO_MISC, "Unknown module name: `%s'", item.module);
            result = AR_FAILED;
            break;
        }
        if (r == AR_WARN) {
            record_undefined(handle, item);
            result = AR_FAILED;
            break;
        }
        if (r == AR_OK)
            any_ok = true;
        else
            all_ok = false;
    }
    std::free(copy);
    if (result != AR_OK)
        return result;
    return all_ok ? AR_OK : any_ok ? AR_WARN : AR_FAILED;
}
