// The run as a whole: start-up, validation, dispatch to one mode driver,
// release and exit status.
#ifndef FENNOX_PROGRAM_H
#define FENNOX_PROGRAM_H

#include "settings.h"

// Environment, defaults, match handle, then every option of the command line.
void start_up(run_settings *settings, int argc, char **argv);
// Checks the options against the mode and completes the recipe.
void validate_settings(run_settings *settings);
// Runs the mode's driver.
void dispatch(run_settings *settings);
// Releases what the settings own; returns the exit status.
int finish_run(run_settings *settings);

int fennox_main(int argc, char **argv);

#endif
