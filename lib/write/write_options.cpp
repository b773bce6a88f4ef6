// Option strings on a write handle: each item goes to the selected format,
// then to the filter stages.
#include <cstring>

#include "core/options.h"
#include "write/write_handle.h"

namespace {

bool same_module(const char *module, const char *name) { return name != nullptr && std::strcmp(module, name) == 0; }

// The results tell the refusals apart: an unknown module means that the format in use is not the
// one named, AR_WARN that it has no options hook. With no format selected a named module cannot
// match, and an option without a module is AR_FAILED.
int format_side(archive_handle *handle, const char *module, const char *option, const char *value)
{
    archive_write *a = as_write(handle);
    if (a->format_name == nullptr)
        return module != nullptr ? AR_OPTION_UNKNOWN_MODULE : AR_FAILED;
    if (module != nullptr && !same_module(module, a->format_name))
        return AR_OPTION_UNKNOWN_MODULE;
    if (a->format.options == nullptr)
        return AR_WARN;
    return a->format.options(a, option, value);
}

// Without a module, each filter with a hook is offered the option and one AR_OK outweighs the
// rest: AR_WARN, then AR_OK, gives AR_OK. AR_FATAL ends the walk at once.
int filter_side(archive_handle *handle, const char *module, const char *option, const char *value)
{
    int result = AR_WARN;
    for (write_stage *s = as_write(handle)->filter_first; s != nullptr; s = s->next_filter) {
        if (s->options == nullptr)
            continue;
        if (module != nullptr && !same_module(module, s->name))
            continue;
        int r = s->options(s, option, value);
        if (r == AR_FATAL || module != nullptr)
            return r;
        if (r == AR_OK)
            result = AR_OK;
    }
    // A named filter with a hook has already returned from inside the loop.
    if (result == AR_WARN && module != nullptr)
        return AR_OPTION_UNKNOWN_MODULE;
    return result;
}

}  // namespace

int archive_write_set_options(archive_handle *handle, const char *options)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_set_options") == AR_FATAL)
        return AR_FATAL;
    return archive_apply_options(handle, options, format_side, filter_side);
}
