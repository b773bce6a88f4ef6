// The run as a whole: start-up, validation, dispatch to one mode driver,
// release and exit status.
#ifndef FENNOX_PROGRAM_H
#define FENNOX_PROGRAM_H

#include <string>
#include <vector>

#include "settings.h"
#include "win.h"

// The arguments of a wide command line, each converted to the ANSI code page
// on its own and never through a look-alike character. The C runtime's argv
// comes from the whole line converted with best fit and split afterwards,
// where a fullwidth quotation mark becomes a real '"' and moves where
// arguments begin. An argument (after the program's name) that the code page
// cannot hold exactly ends the run with status 1 before anything is done.
std::vector<std::string> arguments_from_command_line(const wchar16 *command_line);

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
