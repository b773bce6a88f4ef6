#include "selection.h"

#include "diagnostics.h"
#include "options.h"

void selection_start(run_settings *) {}

void apply_selection_option(run_settings *, int code, const char *)
{
    fail_message(1, 0, "Option %s is not available in this build yet", option_display_name(code).c_str());
}

void selection_validate(run_settings *) {}

void selection_release(run_settings *) {}
