// Option strings on a read handle: the formats take them, the filters none.
#include <cstring>

#include "core/options.h"
#include "read/read_handle.h"

namespace {

int offer_to_formats(archive_handle *handle, const char *module, const char *option, const char *value)
{
    archive_read *a = as_read(handle);
    int result = AR_WARN;
    int matched = 0;
    bool refused = false;
    for (read_format_slot &slot : a->formats) {
        if (slot.name == nullptr || slot.options == nullptr)
            continue;
        if (module != nullptr) {
            if (std::strcmp(module, slot.name) != 0)
                continue;
            ++matched;
        }
        a->format = &slot;
        int r = slot.options(a, option, value);
        a->format = nullptr;
        if (r == AR_FATAL)
            return AR_FATAL;
        if (r == AR_OK)
            result = AR_OK;
        else if (r == AR_FAILED)
            refused = true;
    }
    if (module != nullptr && matched == 0)
        return AR_OPTION_UNKNOWN_MODULE;
    // A format that knew the option but refused its value keeps its own
    // message, unless another format took the option.
    if (result != AR_OK && refused)
        return AR_FAILED;
    return result;
}

int offer_to_filters(archive_handle *, const char *module, const char *, const char *)
{
    return module != nullptr ? AR_OPTION_UNKNOWN_MODULE : AR_WARN;
}

}  // namespace

int archive_read_set_options(archive_handle *handle, const char *options)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_set_options") != AR_OK)
        return AR_FATAL;
    return archive_apply_options(handle, options, offer_to_formats, offer_to_filters);
}
