// The option scanner and what each option does to the settings.
#ifndef FENNOX_OPTIONS_H
#define FENNOX_OPTIONS_H

#include <string>

#include "settings.h"

// Codes of the long-only options; the others return their short letter.
enum long_option_code {
    OPTION_ACLS = 256,
    OPTION_B64ENCODE,
    OPTION_CHROOT,
    OPTION_CLAMP_MTIME,
    OPTION_CLEAR_NOCHANGE_FFLAGS,
    OPTION_EXCLUDE,
    OPTION_EXCLUDE_VCS,
    OPTION_FFLAGS,
    OPTION_FORMAT,
    OPTION_GID,
    OPTION_GNAME,
    OPTION_GROUP,
    OPTION_GRZIP,
    OPTION_HELP,
    OPTION_HFS_COMPRESSION,
    OPTION_IGNORE_ZEROS,
    OPTION_INCLUDE,
    OPTION_KEEP_NEWER_FILES,
    OPTION_LRZIP,
    OPTION_LZ4,
    OPTION_LZIP,
    OPTION_LZMA,
    OPTION_LZOP,
    OPTION_MAC_METADATA,
    OPTION_MODE,
    OPTION_MTIME,
    OPTION_NEWER_CTIME,
    OPTION_NEWER_CTIME_THAN,
    OPTION_NEWER_MTIME,
    OPTION_NEWER_MTIME_THAN,
    OPTION_NO_ACLS,
    OPTION_NO_FFLAGS,
    OPTION_NO_MAC_METADATA,
    OPTION_NO_READ_SPARSE,
    OPTION_NO_SAFE_WRITES,
    OPTION_NO_SAME_OWNER,
    OPTION_NO_SAME_PERMISSIONS,
    OPTION_NO_XATTRS,
    OPTION_NODUMP,
    OPTION_NOPRESERVE_HFS_COMPRESSION,
    OPTION_NULL,
    OPTION_NUMERIC_OWNER,
    OPTION_OLDER_CTIME,
    OPTION_OLDER_CTIME_THAN,
    OPTION_OLDER_MTIME,
    OPTION_OLDER_MTIME_THAN,
    OPTION_ONE_FILE_SYSTEM,
    OPTION_OPTIONS,
    OPTION_OWNER,
    OPTION_PASSPHRASE,
    OPTION_POSIX,
    OPTION_READ_SPARSE,
    OPTION_SAFE_WRITES,
    OPTION_SAME_OWNER,
    OPTION_STRIP_COMPONENTS,
    OPTION_TOTALS,
    OPTION_UID,
    OPTION_UNAME,
    OPTION_USE_COMPRESS_PROGRAM,
    OPTION_UUENCODE,
    OPTION_VERSION,
    OPTION_XATTRS,
    OPTION_ZSTD,
};

// Prepares the scanner for the words after the program name.
void start_option_scan(run_settings *settings, int argc, char **argv);

// The next option's code, '?' after a warning about a malformed option, or
// -1 at the end of the options. The option's argument is left in
// settings->argument; the scanner's argc/argv then describe the operands.
int scan_next_option(run_settings *settings);

// Scans every option and applies it. A malformed or unknown option ends the
// run with the usage text; --help and --version end it where they stand.
void apply_options(run_settings *settings);

// How an option code is shown in messages: "-z" or "--lzma".
std::string option_display_name(int code);

#endif
