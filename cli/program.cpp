/*
 * Takes one run from the command line to its exit status. fennox_main passes a single run_settings
 * through four steps: start_up fills it with defaults and then the options, validate_settings
 * checks it against the mode and completes the recipe, dispatch hands it to one driver, and
 * finish_run releases what it owns. The order matters, because later steps rely on a mode that has
 * been checked and on fields rewritten earlier, such as the archive name.
 */
#include "program.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "win.h"

#include "console.h"
#include "diagnostics.h"
#include "drivers.h"
#include "help.h"
#include "mode_changes.h"
#include "options.h"
#include "selection.h"

namespace {

constexpr const char default_tape[] = "\\\\.\\tape0";

// The mode must be nonzero here: strchr also finds the terminating zero, so mode 0 would pass each
// check. validate_settings rules it out first.
void require_mode(const run_settings *settings, bool given, const char *shown, const char *modes)
{
    if (given && std::strchr(modes, settings->mode) == nullptr)
        fail_message(1, 0, "Option %s is not permitted in mode -%c", shown, settings->mode);
}

// The default case takes every code not listed, so callers must first check that a compression was
// chosen; code 0 would come out as zstd.
const char *compression_filter_name(int code)
{
    switch (code) {
    case 'J':
        return "xz";
    case 'j':
    case 'y':
        return "bzip2";
    case 'Z':
        return "compress";
    case 'z':
        return "gzip";
    case OPTION_GRZIP:
        return "grzip";
    case OPTION_LRZIP:
        return "lrzip";
    case OPTION_LZ4:
        return "lz4";
    case OPTION_LZIP:
        return "lzip";
    case OPTION_LZMA:
        return "lzma";
    case OPTION_LZOP:
        return "lzop";
    default:
        return "zstd";
    }
}

void wipe_and_free(char *secret, size_t length)
{
    if (secret == nullptr)
        return;
    std::memset(secret, 0, length);
    std::free(secret);
}

// `word` in the ANSI code page, never through a look-alike; false, with '?'
// (U+FFFD in UTF-8) for what is missing, when the code page lacks a character.
bool narrow_exactly(const wchar16 *word, std::string &out)
{
    const UINT code_page = GetACP();
    const bool utf8 = code_page == CP_UTF8;
    // WC_ERR_INVALID_CHARS makes the call fail on a broken surrogate pair, and Windows accepts it
    // only for UTF-8 and code page 54936. Other code pages get flags that rule out look-alikes and
    // report a loss through used_default.
    DWORD flags = utf8 || code_page == 54936 ? WC_ERR_INVALID_CHARS : no_best_fit_flags(code_page);
    BOOL used_default = FALSE;
    // For UTF-8 Windows demands a null pointer here and fails the call otherwise.
    BOOL *report = utf8 ? nullptr : &used_default;
    int size = WideCharToMultiByte(code_page, flags, word, -1, nullptr, 0, nullptr, report);
    bool exact = size > 0;
    // Measures again without the strict flag, so that a message about the argument has some text
    // to show; exact stays false.
    if (!exact) {
        flags &= ~static_cast<DWORD>(WC_ERR_INVALID_CHARS);
        size = WideCharToMultiByte(code_page, flags, word, -1, nullptr, 0, nullptr, report);
    }
    if (size <= 0) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(size));
    WideCharToMultiByte(code_page, flags, word, -1, out.data(), size, nullptr, report);
    // The input length of -1 makes the size count the terminating zero, which is cut off here:
    // "abc" gives 4, then 3. An empty word gives 1, then 0.
    out.resize(static_cast<size_t>(size - 1));
    return exact && used_default == FALSE;
}

}  // namespace

std::vector<std::string> arguments_from_command_line(const wchar16 *command_line)
{
    int count = 0;
    wchar16 **words = CommandLineToArgvW(command_line, &count);
    if (words == nullptr)
        fail_message(2, 0, "Cannot read the command line");
    std::vector<std::string> arguments(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // The program's own name is only shown: a lacking character in it
        // may stay a '?'.
        if (!narrow_exactly(words[i], arguments[static_cast<size_t>(i)]) && i > 0) {
            // The message needs the program's name, and arguments[0] is already filled because the
            // loop has passed index 0.
            set_program_name(arguments[0].c_str(), "fennox");
            fail_message(1, 0, "Argument %d has characters that code page %u cannot represent: %s", i, GetACP(),
                         arguments[static_cast<size_t>(i)].c_str());
        }
    }
    // CommandLineToArgvW returns the array and its words as one block, so a single LocalFree
    // releases both.
    LocalFree(words);
    return arguments;
}

void start_up(run_settings *settings, int argc, char **argv)
{
    open_missing_standard_streams();
    settings->now = static_cast<int64_t>(std::time(nullptr));
    set_program_name(argc > 0 ? argv[0] : nullptr, "fennox");
    if (std::setlocale(LC_ALL, "") == nullptr)
        warn_message(0, "Failed to set default locale");
    // Picks the default archive before the options are applied, so that they have the last word:
    // TAPE if it is set, else the tape device if it exists, else "-". Only the pointer is kept;
    // the text is not copied.
    const char *tape = std::getenv("TAPE");
    if (tape != nullptr)
        settings->archive_name = tape;
    else if (_access(default_tape, 0) == 0)
        settings->archive_name = default_tape;
    else
        settings->archive_name = "-";
    selection_start(settings);
    start_option_scan(settings, argc, argv);
    apply_options(settings);
}

void validate_settings(run_settings *settings)
{
    if (settings->mode == 0) {
        if (settings->dereference_seen)
            print_long_help();
        fail_message(1, 0, "Must specify one of -c, -r, -t, -u, -x");
    }
    // These are snapshots: the checks below that use them test what was asked for, even after a
    // bit is cleared in the settings.
    const uint32_t sw = settings->switches;
    const uint32_t write_flags = settings->disk_write_flags;

    require_mode(settings, (sw & SW_AUTO_COMPRESS) != 0, "-a", "cx");
    if ((sw & SW_AUTO_COMPRESS) != 0 && settings->mode == 'x') {
        warn_message(0, "Ignoring option -a in mode -x");
        // Clearing the bit keeps the suffix guess below from running in mode x, where a format set
        // by it would fail the --format check.
        settings->switches &= ~SW_AUTO_COMPRESS;
    }
    require_mode(settings, (settings->disk_read_flags & READDISK_NO_TRAVERSE_MOUNTS) != 0, "--one-file-system", "cru");
    require_mode(settings, (sw & SW_FAST_READ) != 0, "--fast-read", "xt");
    require_mode(settings, (write_flags & EXTRACT_HFS_COMPRESSION_FORCED) != 0, "--hfsCompression", "x");
    require_mode(settings, (write_flags & EXTRACT_NO_HFS_COMPRESSION) != 0, "--nopreserveHFSCompression", "x");
    require_mode(settings, (settings->disk_read_flags & READDISK_HONOR_NODUMP) != 0, "--nodump", "cru");
    static constexpr struct {
        uint32_t bit;
        const char *shown;
    } metadata_switches[] = {
        {SW_ACLS, "--acls"},     {SW_NO_ACLS, "--no-acls"},           {SW_XATTRS, "--xattrs"},
        {SW_NO_XATTRS, "--no-xattrs"}, {SW_FFLAGS, "--fflags"},       {SW_NO_FFLAGS, "--no-fflags"},
        {SW_MAC_METADATA, "--mac-metadata"}, {SW_NO_MAC_METADATA, "--no-mac-metadata"},
    };
    for (const auto &entry : metadata_switches)
        require_mode(settings, (sw & entry.bit) != 0, entry.shown, "crux");
    require_mode(settings, (sw & SW_O) != 0, "-o", "cx");
    // In mode c ustar is only a starting point: with -a, a suffix that names a format replaces it
    // below. In mode x, the other mode allowed, -o takes the owner flag away from the disk writer.
    if ((sw & SW_O) != 0) {
        if (settings->mode == 'c')
            recipe_set_format(&settings->recipe, "ustar");
        else
            settings->disk_write_flags &= ~EXTRACT_OWNER;
    }
    require_mode(settings, (sw & SW_TO_STDOUT) != 0, "-O", "xt");
    require_mode(settings, (sw & SW_UNLINK_FIRST) != 0, "-U", "x");
    require_mode(settings, (sw & SW_CHECK_LINKS) != 0, "--check-links", "cr");
    require_mode(settings, settings->filter_command != nullptr, "--use-compress-program", "cxt");

    // Suffixes that name filters replace the explicit compression choices.
    if ((settings->switches & SW_AUTO_COMPRESS) != 0 &&
        recipe_guess_from_name(&settings->recipe, settings->archive_name) == 1) {
        settings->compression_code = 0;
        settings->encoding_code = 0;
    }
    if (settings->compression_code != 0)
        require_mode(settings, true, option_display_name(settings->compression_code).c_str(), "cxt");
    if (settings->encoding_code != 0)
        require_mode(settings, true, option_display_name(settings->encoding_code).c_str(), "cxt");
    require_mode(settings, recipe_format(&settings->recipe) != nullptr, "--format", "cru");
    if (settings->link_follow != 0) {
        const char shown[3] = {'-', settings->link_follow, '\0'};
        require_mode(settings, true, shown, "cru");
    }

    // A filter program takes the place of both built-in choices. Otherwise compression is added
    // before encoding, so code 'z' with OPTION_UUENCODE gives gzip, then uuencode.
    if (settings->filter_command != nullptr) {
        recipe_add_program(&settings->recipe, settings->filter_command);
    } else {
        if (settings->compression_code != 0)
            recipe_add_filter(&settings->recipe, compression_filter_name(settings->compression_code));
        if (settings->encoding_code != 0)
            recipe_add_filter(&settings->recipe, settings->encoding_code == OPTION_UUENCODE ? "uuencode" : "b64encode");
    }

    if (settings->clamp_mtime && !settings->mtime_given)
        fail_message(1, 0, "--clamp-mtime is not valid without --mtime <date>");
    selection_validate(settings);
    // From here on a null name stands for "-". The change comes last because the suffix guess
    // above needs a real string.
    if (std::strcmp(settings->archive_name, "-") == 0)
        settings->archive_name = nullptr;
}

void dispatch(run_settings *settings)
{
    switch (settings->mode) {
    case 'c':
        run_create(settings);
        break;
    case 'r':
        run_append(settings);
        break;
    case 'u':
        run_update(settings);
        break;
    case 't':
        run_list(settings);
        break;
    default:
        run_extract(settings);
        break;
    }
}

// Reached only by runs that got through their driver, since fail_message ends the process. Errors
// that did not stop the run are remembered in exit_status and still make it fail here.
int finish_run(run_settings *settings)
{
    selection_release(settings);
    recipe_free(&settings->recipe);
    wipe_and_free(settings->passphrase_buffer, PASSPHRASE_BUFFER_SIZE);
    settings->passphrase_buffer = nullptr;
    // The prompt buffer is wiped over its fixed size, but this string by its length, which must be
    // read while the text is still intact.
    if (settings->passphrase != nullptr)
        wipe_and_free(settings->passphrase, std::strlen(settings->passphrase));
    settings->passphrase = nullptr;
    free_mode_changes(settings->mode_changes);
    settings->mode_changes = nullptr;
    std::free(settings->pending_dir);
    settings->pending_dir = nullptr;
    if (settings->exit_status != 0)
        warn_message(0, "Error exit delayed from previous errors");
    return settings->exit_status;
}

int fennox_main(int argc, char **argv)
{
    run_settings settings;
    start_up(&settings, argc, argv);
    validate_settings(&settings);
    dispatch(&settings);
    return finish_run(&settings);
}
