// The usage, long help and version texts; each ends the run.
#ifndef FENNOX_HELP_H
#define FENNOX_HELP_H

// Standard error, status 1.
[[noreturn]] void print_usage();
// Standard output, then the version line, status 0.
[[noreturn]] void print_long_help();
// Standard output, status 0.
[[noreturn]] void print_version();

#endif
