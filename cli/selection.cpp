#include "selection.h"

#include <cerrno>

#include "tessarolin/match.h"

#include "diagnostics.h"
#include "options.h"

void selection_start(run_settings *settings)
{
    settings->match_handle = archive_match_new();
    if (settings->match_handle == nullptr)
        fail_message(1, errno, "Out of memory");
}

// The selection options, and the inclusion recursion they depend on, come
// with the reading driver.
void apply_selection_option(run_settings *, int code, const char *)
{
    fail_message(1, 0, "Option %s is not available in this build yet", option_display_name(code).c_str());
}

void selection_validate(run_settings *) {}

void selection_release(run_settings *settings)
{
    archive_match_free(settings->match_handle);
    settings->match_handle = nullptr;
}
