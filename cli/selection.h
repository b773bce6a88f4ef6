// The selection options: the run's match handle and the options that fill it.
#ifndef FENNOX_SELECTION_H
#define FENNOX_SELECTION_H

#include "settings.h"

// At start-up, before the options are scanned.
void selection_start(run_settings *settings);
// For each selection option (pattern, pattern file, time filter, --mtime).
void apply_selection_option(run_settings *settings, int code, const char *argument);
// After the options, once the switches are final.
void selection_validate(run_settings *settings);
// At the end of the run, before the other owned fields are released.
void selection_release(run_settings *settings);

#endif
