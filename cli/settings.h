// The settings record of one run: filled from the environment and the command
// line, checked against the mode, then handed to exactly one mode driver.
#ifndef FENNOX_SETTINGS_H
#define FENNOX_SETTINGS_H

#include <cstddef>
#include <cstdint>

#include "tessarolin/archive.h"

#include "recipe.h"

struct mode_change_list;

// On/off switches of the run, one bit each.
enum run_switch : uint32_t {
    SW_AUTO_COMPRESS = 1u << 0,
    SW_ABSOLUTE_PATHS = 1u << 1,
    SW_CHROOT = 1u << 2,
    SW_FAST_READ = 1u << 3,
    SW_IGNORE_ZEROS = 1u << 4,
    SW_INTERACTIVE = 1u << 5,
    SW_NO_RECURSION = 1u << 6,
    SW_NULL = 1u << 7,
    SW_NUMERIC_OWNER = 1u << 8,
    SW_O = 1u << 9,
    SW_TO_STDOUT = 1u << 10,
    SW_TOTALS = 1u << 11,
    SW_UNLINK_FIRST = 1u << 12,
    SW_CHECK_LINKS = 1u << 13,
    SW_ACLS = 1u << 14,
    SW_NO_ACLS = 1u << 15,
    SW_XATTRS = 1u << 16,
    SW_NO_XATTRS = 1u << 17,
    SW_FFLAGS = 1u << 18,
    SW_NO_FFLAGS = 1u << 19,
    SW_MAC_METADATA = 1u << 20,
    SW_NO_MAC_METADATA = 1u << 21,
    SW_READ_SPARSE = 1u << 22,
    SW_NO_READ_SPARSE = 1u << 23,
};

// Where the option scanner stands in the argument vector.
struct option_scanner {
    int state = 0;                // 0 start, 1 old-style first word, 2 word boundary, 3 bundle, 4 long option
    char *position = nullptr;     // next letter of the current word (states 1 and 3)
    int argc = 0;                 // words left, from `argv` on
    char **argv = nullptr;        // the next word
    char *long_text = nullptr;    // the pending long option (state 4)
    const char *long_prefix = "--";    // "--", or "-W " for a long option given to -W
};

struct run_settings {
    const char *archive_name = nullptr;
    char *pending_dir = nullptr;
    const char *names_file = nullptr;
    int32_t bytes_per_block = 10240;
    int32_t bytes_in_last_block = -1;
    uint32_t verbose = 0;
    uint32_t switches = 0;
    uint32_t disk_write_flags = EXTRACT_TIME | EXTRACT_SECURE_SYMLINKS | EXTRACT_SECURE_NODOTDOT;
    uint32_t disk_read_flags = READDISK_MAC_COPYFILE;
    int32_t strip_count = 0;
    int32_t gid = -1;
    const char *gname = nullptr;
    int32_t uid = -1;
    const char *uname = nullptr;
    mode_change_list *mode_changes = nullptr;
    char *passphrase = nullptr;  // owned copy of --passphrase; the argument itself is overwritten
    char mode = 0;               // 'c', 'r', 't', 'u', 'x' or 0
    char link_follow = 0;        // 'H', 'L' or 0
    const char *option_string = nullptr;
    bool mtime_given = false;
    bool clamp_mtime = false;
    int64_t mtime_value = 0;
    archive_recipe recipe;
    option_scanner scanner;
    char *argument = nullptr;  // the argument of the option last scanned (a word of argv)
    int32_t exit_status = 0;
    archive_handle *match_handle = nullptr;
    char *passphrase_buffer = nullptr;  // 1024 bytes once the console prompt has run
    const char *filter_command = nullptr;
    int64_t now = 0;

    // Choices kept for validation: the option codes of the compression and
    // encoding choices (0: none), and whether -h was given.
    int compression_code = 0;
    int encoding_code = 0;
    bool dereference_seen = false;

    // Entry editing: the one absolute-prefix warning of the run was printed.
    bool prefix_warned = false;
    // Long listing column widths; 0 until the first long line, then they only grow.
    size_t owner_width = 0;
    size_t group_size_width = 0;
};

constexpr size_t PASSPHRASE_BUFFER_SIZE = 1024;

#endif
