// The mode drivers. Each runs one mode over the validated settings, records
// non-fatal errors in settings->exit_status and ends the run on fatal ones.
#ifndef FENNOX_DRIVERS_H
#define FENNOX_DRIVERS_H

#include "settings.h"

// Writing driver (write_driver.cpp): -c, -r, -u.
void run_create(run_settings *settings);
void run_append(run_settings *settings);
void run_update(run_settings *settings);

// Reading driver (read_driver.cpp): -t, -x.
void run_list(run_settings *settings);
void run_extract(run_settings *settings);

#endif
