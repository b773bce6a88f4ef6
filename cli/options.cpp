/*
 * Turns the command line into run_settings, one option at a time. scan_next_option is a small
 * state machine over the remaining words; it returns an option code and leaves any argument in
 * settings->argument. apply_option then records the effect, first through the table of plain flag
 * options and otherwise in a switch. Short and long spellings share a code and so take the same
 * path. Options take effect in the order given, and start_option_scan must run before
 * apply_options. Many arguments are kept as pointers into the words, which therefore have to
 * outlive their use in the settings.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "diagnostics.h"
#include "directory_queue.h"
#include "help.h"
#include "mode_changes.h"
#include "selection.h"

namespace {

// Short options; a letter followed by ':' takes an argument.
constexpr const char short_options[] = "aBb:C:cf:HhI:JjkLlmnOoPpqrSs:T:tUuvW:wX:xyZz";

// One long name and the code it yields. Where the code is a short option's letter,
// requires_argument has to agree with the ':' in short_options, because apply_option uses
// settings->argument without a null test.
struct long_option {
    const char *name;
    bool requires_argument;
    int code;
};

// In ASCII order of the names; synonyms share a code.
constexpr long_option long_options[] = {
    {"absolute-paths", false, 'P'},
    {"acls", false, OPTION_ACLS},
    {"append", false, 'r'},
    {"auto-compress", false, 'a'},
    {"b64encode", false, OPTION_B64ENCODE},
    {"block-size", true, 'b'},
    {"blocking-factor", true, 'b'},
    {"bunzip2", false, 'j'},
    {"bzip", false, 'j'},
    {"bzip2", false, 'j'},
    {"cd", true, 'C'},
    {"check-links", false, 'l'},
    {"chroot", false, OPTION_CHROOT},
    {"clamp-mtime", false, OPTION_CLAMP_MTIME},
    {"clear-nochange-fflags", false, OPTION_CLEAR_NOCHANGE_FFLAGS},
    {"compress", false, 'Z'},
    {"confirmation", false, 'w'},
    {"create", false, 'c'},
    {"dereference", false, 'L'},
    {"directory", true, 'C'},
    {"disable-copyfile", false, OPTION_NO_MAC_METADATA},
    {"exclude", true, OPTION_EXCLUDE},
    {"exclude-from", true, 'X'},
    {"exclude-vcs", false, OPTION_EXCLUDE_VCS},
    {"extract", false, 'x'},
    {"fast-read", false, 'q'},
    {"fflags", false, OPTION_FFLAGS},
    {"file", true, 'f'},
    {"files-from", true, 'T'},
    {"format", true, OPTION_FORMAT},
    {"gid", true, OPTION_GID},
    {"gname", true, OPTION_GNAME},
    {"group", true, OPTION_GROUP},
    {"grzip", false, OPTION_GRZIP},
    {"gunzip", false, 'z'},
    {"gzip", false, 'z'},
    {"help", false, OPTION_HELP},
    {"hfsCompression", false, OPTION_HFS_COMPRESSION},
    {"ignore-zeros", false, OPTION_IGNORE_ZEROS},
    {"include", true, OPTION_INCLUDE},
    {"insecure", false, 'P'},
    {"interactive", false, 'w'},
    {"keep-newer-files", false, OPTION_KEEP_NEWER_FILES},
    {"keep-old-files", false, 'k'},
    {"list", false, 't'},
    {"lrzip", false, OPTION_LRZIP},
    {"lz4", false, OPTION_LZ4},
    {"lzip", false, OPTION_LZIP},
    {"lzma", false, OPTION_LZMA},
    {"lzop", false, OPTION_LZOP},
    {"mac-metadata", false, OPTION_MAC_METADATA},
    {"mode", true, OPTION_MODE},
    {"modification-time", false, 'm'},
    {"mtime", true, OPTION_MTIME},
    {"newer", true, OPTION_NEWER_CTIME},
    {"newer-ctime", true, OPTION_NEWER_CTIME},
    {"newer-ctime-than", true, OPTION_NEWER_CTIME_THAN},
    {"newer-mtime", true, OPTION_NEWER_MTIME},
    {"newer-mtime-than", true, OPTION_NEWER_MTIME_THAN},
    {"newer-than", true, OPTION_NEWER_CTIME_THAN},
    {"no-acls", false, OPTION_NO_ACLS},
    {"no-fflags", false, OPTION_NO_FFLAGS},
    {"no-mac-metadata", false, OPTION_NO_MAC_METADATA},
    {"no-read-sparse", false, OPTION_NO_READ_SPARSE},
    {"no-recursion", false, 'n'},
    {"no-safe-writes", false, OPTION_NO_SAFE_WRITES},
    {"no-same-owner", false, OPTION_NO_SAME_OWNER},
    {"no-same-permissions", false, OPTION_NO_SAME_PERMISSIONS},
    {"no-xattr", false, OPTION_NO_XATTRS},
    {"no-xattrs", false, OPTION_NO_XATTRS},
    {"nodump", false, OPTION_NODUMP},
    {"nopreserveHFSCompression", false, OPTION_NOPRESERVE_HFS_COMPRESSION},
    {"norecurse", false, 'n'},
    {"null", false, OPTION_NULL},
    {"numeric-owner", false, OPTION_NUMERIC_OWNER},
    {"older", true, OPTION_OLDER_CTIME},
    {"older-ctime", true, OPTION_OLDER_CTIME},
    {"older-ctime-than", true, OPTION_OLDER_CTIME_THAN},
    {"older-mtime", true, OPTION_OLDER_MTIME},
    {"older-mtime-than", true, OPTION_OLDER_MTIME_THAN},
    {"older-than", true, OPTION_OLDER_CTIME_THAN},
    {"one-file-system", false, OPTION_ONE_FILE_SYSTEM},
    {"options", true, OPTION_OPTIONS},
    {"owner", true, OPTION_OWNER},
    {"passphrase", true, OPTION_PASSPHRASE},
    {"posix", false, OPTION_POSIX},
    {"preserve-permissions", false, 'p'},
    {"read-full-blocks", false, 'B'},
    {"read-sparse", false, OPTION_READ_SPARSE},
    {"safe-writes", false, OPTION_SAFE_WRITES},
    {"same-owner", false, OPTION_SAME_OWNER},
    {"same-permissions", false, 'p'},
    {"strip-components", true, OPTION_STRIP_COMPONENTS},
    {"to-stdout", false, 'O'},
    {"totals", false, OPTION_TOTALS},
    {"uid", true, OPTION_UID},
    {"uname", true, OPTION_UNAME},
    {"uncompress", false, 'Z'},
    {"unlink", false, 'U'},
    {"unlink-first", false, 'U'},
    {"update", false, 'u'},
    {"use-compress-program", true, OPTION_USE_COMPRESS_PROGRAM},
    {"uuencode", false, OPTION_UUENCODE},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xattrs", false, OPTION_XATTRS},
    {"xz", false, 'J'},
    {"zstd", false, OPTION_ZSTD},
};
// Has to be changed along with the table; it catches a row lost or added by accident. Neither
// lookup relies on the sorting.
static_assert(std::size(long_options) == 108);

// The letter's entry in short_options, or none.
const char *find_short_option(char letter)
{
    // strchr would find both of these: ':' as an argument marker and NUL as the end of the string.
    if (letter == ':' || letter == '\0')
        return nullptr;
    // A pointer rather than a yes or no, since callers look at the next character for the ':'.
    return std::strchr(short_options, letter);
}

// Looks up scan.long_text, cut at '=', as a full name or as a prefix that fits only one name.
// '--verb' finds verbose, '--ver' is ambiguous with version, and '--bz' is ambiguous although bzip
// and bzip2 share a code. Returns the code, or '?' after a warning.
int scan_long_option(run_settings *settings)
{
    option_scanner &scan = settings->scanner;
    char *text = scan.long_text;
    char *equals = std::strchr(text, '=');
    size_t length = equals != nullptr ? static_cast<size_t>(equals - text) : std::strlen(text);
    const long_option *match = nullptr, *previous = nullptr;
    for (const auto &option : long_options) {
        if (std::strncmp(option.name, text, length) != 0)
            continue;
        // Two names are enough for the ambiguity message; with more matches the last two in table
        // order are kept.
        previous = match;
        match = &option;
        // 'exclude' also begins exclude-from and exclude-vcs, which would otherwise make it
        // ambiguous.
        if (std::strlen(option.name) == length) {
            previous = nullptr;  // an exact match wins over the longer names
            break;
        }
    }
    // Set before any return, so that scanning goes on with the next word whether or not this
    // option was accepted.
    scan.state = 2;
    if (match == nullptr) {
        warn_message(0, "Option %s%s is not supported", scan.long_prefix, text);
        return '?';
    }
    if (previous != nullptr) {
        warn_message(0, "Ambiguous option %s%s (matches --%s and --%s)", scan.long_prefix, text, match->name,
                     previous->name);
        return '?';
    }
    if (match->requires_argument) {
        if (equals != nullptr) {
            // Points into the word itself; '--file=' gives an empty argument, not a missing one.
            settings->argument = equals + 1;
        } else if (scan.argc > 0) {
            settings->argument = *scan.argv++;
            --scan.argc;
        } else {
            warn_message(0, "Option %s%s requires an argument", scan.long_prefix, match->name);
            return '?';
        }
    } else if (equals != nullptr) {
        warn_message(0, "Option %s%s does not allow an argument", scan.long_prefix, match->name);
        return '?';
    }
    return match->code;
}

// Mode and compression choices.

void choose_mode(run_settings *settings, char letter)
{
    // Repeating the same mode is allowed; only two different ones clash, such as -c with -x.
    if (settings->mode != 0 && settings->mode != letter)
        fail_message(1, 0, "Can't specify both -%c and -%c", letter, settings->mode);
    settings->mode = letter;
}

void choose_compression(run_settings *settings, int code)
{
    // Unlike the mode, any second choice is refused, even the same one again. Names are shown by
    // code, so --gzip followed by --bzip2 is reported as -j and -z.
    if (settings->compression_code != 0)
        fail_message(1, 0, "Can't specify both %s and %s", option_display_name(code).c_str(),
                     option_display_name(settings->compression_code).c_str());
    settings->compression_code = code;
}

void choose_encoding(run_settings *settings, int code)
{
    if (settings->encoding_code != 0)
        fail_message(1, 0, "Can't specify both --uuencode and --b64encode");
    settings->encoding_code = code;
}

// Numeric arguments: decimal, the whole text, and at most `bound` when
// compared as unsigned (so negative numbers fail).
bool parse_number(const char *text, unsigned long long bound, long long *value)
{
    // strtoll on an empty text returns 0 and stops at the NUL, which would pass the test below as
    // a valid zero.
    if (*text == '\0')
        return false;
    char *end = nullptr;
    // strtoll does not reset errno on success, so an old ERANGE has to be cleared first.
    errno = 0;
    long long parsed = std::strtoll(text, &end, 10);
    // The cast turns -1 into 18446744073709551615, above every bound used here, and '12k' fails
    // because end stops at the 'k'.
    if (*end != '\0' || errno == ERANGE || static_cast<unsigned long long>(parsed) > bound)
        return false;
    *value = parsed;
    return true;
}

// 2147483646, so an accepted id fits int32_t without loss.
constexpr unsigned long long ID_LIMIT = 0x7FFFFFFE;

int32_t parse_id_or_fail(const char *text, const char *option)
{
    long long value;
    if (!parse_number(text, ID_LIMIT, &value))
        fail_message(1, 0, "Invalid argument to %s", option);
    return static_cast<int32_t>(value);
}

// --owner and --group: "name", "id" or "name:id".
void apply_owner_option(char *argument, const char *option, int32_t *id, const char **name)
{
    long long value;
    char *colon = std::strchr(argument, ':');
    // A lone number sets the id and an empty name; a lone name leaves the id as it was. '--owner
    // 1000' gives id 1000, '--owner build' only a name.
    if (colon == nullptr) {
        if (parse_number(argument, ID_LIMIT, &value)) {
            *id = static_cast<int32_t>(value);
            *name = "";
        } else {
            *name = argument;
        }
        return;
    }
    *colon = '\0';
    // The colon has become a NUL, so argument now ends after the name and can be stored without a
    // copy. 'build:1000' gives both; a second colon ends up in the id text and fails.
    const char *id_text = colon + 1;
    if (*id_text == '\0')
        fail_message(1, 0, "Invalid argument to %s (missing id after :)", option);
    if (!parse_number(id_text, ID_LIMIT, &value))
        fail_message(1, 0, "Invalid argument to %s (%s is not a number)", option, id_text);
    *name = argument;
    *id = static_cast<int32_t>(value);
}

// Keeps a copy of the passphrase and wipes the argument word, so that it does
// not stay readable in the process's argument list.
void take_passphrase(run_settings *settings, char *argument)
{
    size_t length = std::strlen(argument);
    char *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr)
        fail_message(1, errno, "Out of memory");
    // The length + 1 takes the NUL along; the copy has to be made before the memset below.
    std::memcpy(copy, argument, length + 1);
    std::memset(argument, 0, length);
    if (settings->passphrase != nullptr) {
        std::memset(settings->passphrase, 0, std::strlen(settings->passphrase));
        std::free(settings->passphrase);
    }
    settings->passphrase = copy;
}

// Options that only set or clear bits: disk-writer flags, disk-reader flags
// and switches.
struct flag_option {
    int code;
    uint32_t write_set, write_clear;
    uint32_t read_set, read_clear;
    uint32_t switches;
};

// Shared by -p and --no-same-permissions, so the second undoes the first completely. A later
// --no-acls takes away just its own flag: '-p --no-acls' keeps the other four.
constexpr uint32_t PERMISSION_FLAGS = EXTRACT_PERM | EXTRACT_ACL | EXTRACT_FFLAGS | EXTRACT_XATTR | EXTRACT_MAC_METADATA;

// One row per code, as the first match ends the search. 'B' changes nothing, but its row keeps it
// from reaching the default case of apply_option, which prints the usage text.
constexpr flag_option flag_options[] = {
    {'a', 0, 0, 0, 0, SW_AUTO_COMPRESS},
    {'B', 0, 0, 0, 0, 0},
    {'k', EXTRACT_NO_OVERWRITE, 0, 0, 0, 0},
    {'l', 0, 0, 0, 0, SW_CHECK_LINKS},
    {'m', 0, EXTRACT_TIME, 0, 0, 0},
    {'n', 0, 0, 0, 0, SW_NO_RECURSION},
    {'O', 0, 0, 0, 0, SW_TO_STDOUT},
    {'o', 0, 0, 0, 0, SW_O},
    {'P', 0, EXTRACT_SECURE_SYMLINKS | EXTRACT_SECURE_NODOTDOT, 0, 0, SW_ABSOLUTE_PATHS},
    {'p', PERMISSION_FLAGS, 0, 0, 0, 0},
    {'q', 0, 0, 0, 0, SW_FAST_READ},
    {'S', EXTRACT_SPARSE, 0, 0, 0, 0},
    {'U', EXTRACT_UNLINK, 0, 0, 0, SW_UNLINK_FIRST},
    {'w', 0, 0, 0, 0, SW_INTERACTIVE},
    {OPTION_ACLS, EXTRACT_ACL, 0, 0, READDISK_NO_ACL, SW_ACLS},
    {OPTION_NO_ACLS, 0, EXTRACT_ACL, READDISK_NO_ACL, 0, SW_NO_ACLS},
    {OPTION_FFLAGS, EXTRACT_FFLAGS, 0, 0, READDISK_NO_FFLAGS, SW_FFLAGS},
    {OPTION_NO_FFLAGS, 0, EXTRACT_FFLAGS, READDISK_NO_FFLAGS, 0, SW_NO_FFLAGS},
    {OPTION_XATTRS, EXTRACT_XATTR, 0, 0, READDISK_NO_XATTR, SW_XATTRS},
    {OPTION_NO_XATTRS, 0, EXTRACT_XATTR, READDISK_NO_XATTR, 0, SW_NO_XATTRS},
    {OPTION_MAC_METADATA, EXTRACT_MAC_METADATA, 0, READDISK_MAC_COPYFILE, 0, SW_MAC_METADATA},
    {OPTION_NO_MAC_METADATA, 0, EXTRACT_MAC_METADATA, 0, READDISK_MAC_COPYFILE, SW_NO_MAC_METADATA},
    {OPTION_READ_SPARSE, 0, 0, 0, READDISK_NO_SPARSE, SW_READ_SPARSE},
    {OPTION_NO_READ_SPARSE, 0, 0, READDISK_NO_SPARSE, 0, SW_NO_READ_SPARSE},
    {OPTION_CHROOT, 0, 0, 0, 0, SW_CHROOT},
    {OPTION_CLEAR_NOCHANGE_FFLAGS, EXTRACT_CLEAR_NOCHANGE_FFLAGS, 0, 0, 0, 0},
    {OPTION_HFS_COMPRESSION, EXTRACT_HFS_COMPRESSION_FORCED, 0, 0, 0, 0},
    {OPTION_NOPRESERVE_HFS_COMPRESSION, EXTRACT_NO_HFS_COMPRESSION, 0, 0, 0, 0},
    {OPTION_IGNORE_ZEROS, 0, 0, 0, 0, SW_IGNORE_ZEROS},
    {OPTION_KEEP_NEWER_FILES, EXTRACT_NO_OVERWRITE_NEWER, 0, 0, 0, 0},
    {OPTION_NO_SAFE_WRITES, 0, EXTRACT_SAFE_WRITES, 0, 0, 0},
    {OPTION_SAFE_WRITES, EXTRACT_SAFE_WRITES, 0, 0, 0, 0},
    {OPTION_NO_SAME_OWNER, 0, EXTRACT_OWNER, 0, 0, 0},
    {OPTION_SAME_OWNER, EXTRACT_OWNER, 0, 0, 0, 0},
    {OPTION_NO_SAME_PERMISSIONS, 0, PERMISSION_FLAGS, 0, 0, 0},
    {OPTION_NODUMP, 0, 0, READDISK_HONOR_NODUMP, 0, 0},
    {OPTION_NULL, 0, 0, 0, 0, SW_NULL},
    {OPTION_ONE_FILE_SYSTEM, 0, 0, READDISK_NO_TRAVERSE_MOUNTS, 0, 0},
    {OPTION_TOTALS, 0, 0, 0, 0, SW_TOTALS},
};

bool apply_flag_option(run_settings *settings, int code)
{
    for (const auto &option : flag_options) {
        if (option.code != code)
            continue;
        // The last of an opposing pair decides: '--acls --no-acls' leaves EXTRACT_ACL clear and
        // READDISK_NO_ACL set.
        settings->disk_write_flags = (settings->disk_write_flags | option.write_set) & ~option.write_clear;
        settings->disk_read_flags = (settings->disk_read_flags | option.read_set) & ~option.read_clear;
        // Switches are only added: after '--acls --no-acls' both SW_ACLS and SW_NO_ACLS are on.
        settings->switches |= option.switches;
        return true;
    }
    return false;
}

void apply_option(run_settings *settings, int code)
{
    // Null for options that take no argument; a case that reads through it must belong to an
    // option marked as taking one in short_options or long_options.
    char *argument = settings->argument;
    long long value;
    if (apply_flag_option(settings, code))
        return;
    switch (code) {
    case 'b':
        // parse_number lets 0 through, hence the extra test; || stops before value is read when
        // parsing failed. '-b 20' gives 20 * 512 = 10240 bytes, and the limit of 8192 gives
        // 4194304, well inside int32_t.
        if (!parse_number(argument, 8192, &value) || value < 1)
            fail_message(1, 0, "Invalid or out of range (1..8192) argument to -b");
        settings->bytes_per_block = static_cast<int32_t>(value * 512);
        settings->bytes_in_last_block = settings->bytes_per_block;
        break;
    case 'C':
        if (*argument == '\0')
            fail_message(1, 0, "Meaningless option: -C ''");
        queue_directory(settings, argument);
        break;
    case 'c':
    case 'r':
    case 'u':
    case 'x':
        choose_mode(settings, static_cast<char>(code));
        break;
    case 't':
        choose_mode(settings, 't');
        // -t itself counts as one level of verbosity, so -tv adds two.
        ++settings->verbose;
        break;
    case 'f':
        settings->archive_name = argument;
        break;
    case 'H':
        // -H, -h and -L write the same field, so the last one given wins; only -h also sets
        // dereference_seen.
        settings->link_follow = 'H';
        break;
    case 'h':
        settings->link_follow = 'L';
        settings->dereference_seen = true;
        break;
    case 'I':
        settings->names_file = argument;
        break;
    case 'J':
    case 'j':
    case 'y':
    case 'Z':
    case 'z':
    case OPTION_GRZIP:
    case OPTION_LRZIP:
    case OPTION_LZ4:
    case OPTION_LZIP:
    case OPTION_LZMA:
    case OPTION_LZOP:
    case OPTION_ZSTD:
        choose_compression(settings, code);
        break;
    case OPTION_UUENCODE:
    case OPTION_B64ENCODE:
        choose_encoding(settings, code);
        break;
    case 'L':
        settings->link_follow = 'L';
        break;
    case 's':
        warn_message(0, "-s is not supported by this version of fennox");
        print_usage();
    case 'T':
        // -I fills the same field, so '-I a -T b' is refused here too.
        if (settings->names_file != nullptr)
            fail_message(1, 0, "Multiple --files-from/-T options are not supported");
        settings->names_file = argument;
        break;
    case 'v':
        ++settings->verbose;
        break;
    case OPTION_CLAMP_MTIME:
        settings->clamp_mtime = true;
        break;
    case OPTION_FORMAT:
        recipe_set_format(&settings->recipe, argument);
        break;
    case OPTION_POSIX:
        recipe_set_format(&settings->recipe, "pax");
        break;
    case OPTION_GID:
        settings->gid = parse_id_or_fail(argument, "--gid");
        break;
    case OPTION_UID:
        settings->uid = parse_id_or_fail(argument, "--uid");
        break;
    case OPTION_GNAME:
        settings->gname = argument;
        break;
    case OPTION_UNAME:
        settings->uname = argument;
        break;
    case OPTION_GROUP:
        apply_owner_option(argument, "--group", &settings->gid, &settings->gname);
        break;
    case OPTION_OWNER:
        apply_owner_option(argument, "--owner", &settings->uid, &settings->uname);
        break;
    case OPTION_NUMERIC_OWNER:
        settings->switches |= SW_NUMERIC_OWNER;
        // A --uname, --gname, --owner or --group placed later still replaces these names.
        settings->uname = "";
        settings->gname = "";
        break;
    case OPTION_HELP:
        print_long_help();
    case OPTION_VERSION:
        print_version();
    case OPTION_MODE:
        // Only the last --mode counts. The old list is freed first, and the field is overwritten
        // at once with the new list or null, so no freed pointer stays in it.
        free_mode_changes(settings->mode_changes);
        settings->mode_changes = compile_mode_changes(argument);
        if (settings->mode_changes == nullptr)
            fail_message(1, 0, "Invalid file mode: %s", argument);
        break;
    case OPTION_OPTIONS:
        if (settings->option_string != nullptr)
            warn_message(0, "Ignoring previous option '%s', separate multiple options with commas",
                         settings->option_string);
        settings->option_string = argument;
        break;
    case OPTION_PASSPHRASE:
        take_passphrase(settings, argument);
        break;
    case OPTION_STRIP_COMPONENTS:
        if (!parse_number(argument, 100000, &value))
            fail_message(1, 0, "Invalid argument to --strip-components");
        settings->strip_count = static_cast<int32_t>(value);
        break;
    case OPTION_USE_COMPRESS_PROGRAM:
        settings->filter_command = argument;
        break;
    case OPTION_EXCLUDE:
    case OPTION_EXCLUDE_VCS:
    case OPTION_INCLUDE:
    case OPTION_MTIME:
    case OPTION_NEWER_CTIME:
    case OPTION_NEWER_CTIME_THAN:
    case OPTION_NEWER_MTIME:
    case OPTION_NEWER_MTIME_THAN:
    case OPTION_OLDER_CTIME:
    case OPTION_OLDER_CTIME_THAN:
    case OPTION_OLDER_MTIME:
    case OPTION_OLDER_MTIME_THAN:
    case 'X':
        // argument is null for --exclude-vcs, the one option in this group that takes none.
        apply_selection_option(settings, code, argument);
        break;
    default:
        // '?', and 'W' given in an old-style first word.
        print_usage();
    }
}

}  // namespace

std::string option_display_name(int code)
{
    if (code < 256)
        return std::string{'-', static_cast<char>(code)};
    // The first row with the code supplies the name, so among synonyms the one listed first is
    // shown.
    for (const auto &option : long_options)
        if (option.code == code)
            return std::string("--") + option.name;
    return "";
}

void start_option_scan(run_settings *settings, int argc, char **argv)
{
    settings->scanner = option_scanner{};
    // argc and argv step past the program name; an argc of 0 gives an empty scan instead of a
    // count of -1.
    settings->scanner.argc = argc > 0 ? argc - 1 : 0;
    settings->scanner.argv = argc > 0 ? argv + 1 : argv;
}

// Returns the next option code, '?' for an option that can't be accepted, or -1 when the options
// end. scan.state says where the scan stands: 0 before the first word, 1 inside an old-style first
// word, 2 between words, 3 inside a dashed bundle, 4 at a long option. State and position survive
// between calls, so a bundle such as -xv is returned one letter per call. After -1 the caller must
// stop: a further call would treat a dashed word after '--' as an option.
int scan_next_option(run_settings *settings)
{
    option_scanner &scan = settings->scanner;
    // Keeps an earlier option's argument from being seen by one that takes none.
    settings->argument = nullptr;
    for (;;) {
        switch (scan.state) {
        case 0:
            if (scan.argc == 0)
                return -1;
            if (scan.argv[0][0] == '-') {
                scan.state = 2;
            } else {
                // An old-style first word: option letters without a dash.
                scan.position = *scan.argv++;
                --scan.argc;
                scan.state = 1;
            }
            break;
        case 1: {
            char letter = *scan.position;
            if (letter == '\0') {
                scan.state = 2;
                break;
            }
            ++scan.position;
            const char *entry = find_short_option(letter);
            if (entry == nullptr)
                return '?';
            // 'cbf 20 out.tar' gives c, then b with '20', then f with 'out.tar'.
            if (entry[1] == ':') {
                // Each letter with an argument takes the next whole word.
                if (scan.argc == 0) {
                    warn_message(0, "Option %c requires an argument", letter);
                    return '?';
                }
                settings->argument = *scan.argv++;
                --scan.argc;
            }
            return letter;
        }
        case 2: {
            // A word without a dash ends the options and is left in scan.argv, while '--' below is
            // consumed.
            if (scan.argc == 0 || scan.argv[0][0] != '-')
                return -1;
            char *word = *scan.argv++;
            --scan.argc;
            if (std::strcmp(word, "--") == 0)
                return -1;
            if (word[1] == '-') {
                scan.long_text = word + 2;
                scan.long_prefix = "--";
                scan.state = 4;
            } else {
                scan.position = word + 1;  // a lone "-" is an empty bundle
                scan.state = 3;
            }
            break;
        }
        case 3: {
            char letter = *scan.position;
            if (letter == '\0') {
                scan.state = 2;
                break;
            }
            ++scan.position;
            const char *entry = find_short_option(letter);
            if (entry == nullptr)
                return '?';
            // The state stays 3, so the next call goes on with the following letter.
            if (entry[1] != ':')
                return letter;
            char *argument;
            // '-fout.tar' takes the rest of the word, '-f out.tar' the next word.
            if (*scan.position != '\0') {
                argument = scan.position;
            } else if (scan.argc > 0) {
                argument = *scan.argv++;
                --scan.argc;
            } else {
                warn_message(0, "Option -%c requires an argument", letter);
                return '?';
            }
            scan.state = 2;  // the argument ends the bundle
            // '-W file=out.tar' is handled like '--file=out.tar'; the prefix only serves the
            // messages.
            if (letter == 'W') {
                scan.long_text = argument;
                scan.long_prefix = "-W ";
                scan.state = 4;
                break;
            }
            settings->argument = argument;
            return letter;
        }
        default:
            return scan_long_option(settings);
        }
    }
}

void apply_options(run_settings *settings)
{
    // A '?' is passed on as well and ends in the default case of apply_option.
    for (int code; (code = scan_next_option(settings)) != -1;)
        apply_option(settings, code);
}
