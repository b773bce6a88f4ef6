// The reading driver: -t lists an archive, -x extracts it to disk or to
// standard output. Operands are inclusion patterns.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win.h"

#include "console.h"
#include "diagnostics.h"
#include "directory_queue.h"
#include "drivers.h"
#include "entry_edit.h"
#include "long_listing.h"

namespace {

[[noreturn]] void fail_with_error_of(archive_handle *handle)
{
    fail_message(1, 0, "%s", archive_error_string(handle));
}

// Each operand left by the option scan becomes a pattern, followed by the names in names_file.
// They must be in place before the first header is read, because fast reading stops on the count
// of unmatched patterns.
void add_inclusion_patterns(run_settings *settings)
{
    archive_handle *match = settings->match_handle;
    for (int i = 0; i < settings->scanner.argc; ++i)
        if (archive_match_include_pattern(match, settings->scanner.argv[i]) != AR_OK)
            fail_message(1, 0, "Error inclusion pattern: %s", archive_error_string(match));
    if (settings->names_file != nullptr &&
        archive_match_include_pattern_from_file(match, settings->names_file, (settings->switches & SW_NULL) != 0) !=
            AR_OK)
        fail_message(1, 0, "Error inclusion pattern: %s", archive_error_string(match));
}

void set_option_text_or_fail(archive_handle *a, const char *text)
{
    if (archive_read_set_options(a, text) != AR_OK)
        fail_with_error_of(a);
}

// Registers each program filter of the recipe; how many there were.
int recipe_add_read_programs(const archive_recipe *r, archive_handle *a)
{
    // open_archive turns on the built-in filters only when this count is 0, so a given program
    // replaces the detection of the compression.
    int count = 0;
    for (size_t i = 0; i < r->filter_count; ++i) {
        if (r->filters[i].is_program) {
            archive_read_support_filter_program(a, r->filters[i].text);
            ++count;
        }
    }
    return count;
}

// A read handle for every filter and format, with the run's reader options
// and passphrases, open on the archive.
archive_handle *open_archive(run_settings *settings)
{
    archive_handle *a = archive_read_new();
    if (a == nullptr)
        fail_message(1, ENOMEM, "Out of memory");
    // Built-in compression choices play no part in reading: the data decides.
    if (recipe_add_read_programs(&settings->recipe, a) == 0)
        archive_read_support_filter_all(a);
    archive_read_support_format_all(a);

    // The prefix lets the variable name modules that this reader does not have. Only a fatal
    // result ends the run; a lesser error is cleared so that its text cannot turn up later under
    // another cause.
    if (const char *environment = std::getenv("TAR_READER_OPTIONS"); environment != nullptr) {
        const std::string text = std::string("__ignore_wrong_module_name__,") + environment;
        if (archive_read_set_options(a, text.c_str()) == AR_FATAL)
            fail_with_error_of(a);
        archive_clear_error(a);
    }
    // Options from the command line follow those of the environment and meet a stricter rule: any
    // result but AR_OK ends the run.
    if (settings->option_string != nullptr)
        set_option_text_or_fail(a, settings->option_string);
    if ((settings->switches & SW_IGNORE_ZEROS) != 0)
        set_option_text_or_fail(a, "read_concatenated_archives");

    // A passphrase already given is registered at once. Otherwise the library gets a callback,
    // with the settings as its data, to ask for one when it is needed.
    int r = settings->passphrase != nullptr
                ? archive_read_add_passphrase(a, settings->passphrase)
                : archive_read_set_passphrase_callback(a, settings, passphrase_prompt_callback);
    if (r != AR_OK)
        fail_with_error_of(a);

    // Filters, formats and options must be set before the open. A null archive name, put in place
    // of "-" by validate_settings, means standard input.
    if (archive_read_open_filename(a, settings->archive_name, static_cast<size_t>(settings->bytes_per_block)) != AR_OK)
        fail_message(1, 0, "Error opening archive: %s", archive_error_string(a));
    return a;
}

enum class entry_outcome { next, stop };

// The stream of the listing, and whether each name is flushed before its
// data is skipped: on a console, where the user watches a slow skip. Files
// and pipes get the listing in full buffers (a system write per name costs
// more than the listing itself); warnings flush it first (report()).
struct listing_stream {
    FILE *out;
    bool flush_each_name;
};

listing_stream listing_stream_of(const run_settings *settings)
{
    bool to_stderr = (settings->switches & SW_TO_STDOUT) != 0;
    DWORD mode = 0;
    HANDLE h = GetStdHandle(to_stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    // GetConsoleMode succeeds only for a console, which tells a screen from a file or pipe.
    return {to_stderr ? stderr : stdout, h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) != 0};
}

// Prints the entry's name or long line, then skips its data.
entry_outcome list_entry(run_settings *settings, archive_handle *a, archive_entry *entry, const listing_stream &listing)
{
    FILE *out = listing.out;
    if (settings->verbose < 2)
        print_safe_name(archive_entry_pathname(entry), out);
    else
        print_long_entry(settings, out, entry);
    if (listing.flush_each_name)
        std::fflush(out);
    // The name is out but its line is still open while the data is skipped. The newline comes
    // before any warning, so the warning starts on a line of its own.
    const int r = archive_read_data_skip(a);
    std::fputc('\n', out);
    if (r < AR_OK) {
        warn_message(0, "%s", archive_error_string(a));
        settings->exit_status = 1;
        if (r == AR_FATAL)
            return entry_outcome::stop;
        std::fputc('\n', out);
    }
    return entry_outcome::next;
}

// Writes the entry's data to standard output or through the disk writer.
entry_outcome extract_entry(run_settings *settings, archive_handle *a, archive_entry *entry, archive_handle *writer)
{
    // A nonzero result drops the entry and leaves the exit status alone. This comes before the
    // question and the verbose line, so both show the name as rewritten.
    if (rewrite_entry_path(settings, entry) != 0)
        return entry_outcome::next;
    if ((settings->switches & SW_INTERACTIVE) != 0 && !ask_yes_no("extract '%s'", archive_entry_pathname(entry)))
        return entry_outcome::next;
    // The line is left open so that an error can be added to it; its newline comes at the end of
    // the method.
    if (settings->verbose > 0) {
        std::fputs("x ", stderr);
        if (settings->verbose == 1)
            print_safe_name(archive_entry_pathname(entry), stderr);
        else
            print_long_entry(settings, stderr, entry);
        std::fflush(stderr);
    }

    const int r = (settings->switches & SW_TO_STDOUT) != 0 ? archive_read_data_into_fd(a, 1)
                                                            : archive_read_extract_to_disk(a, entry, writer);
    if (r != AR_OK) {
        // Without verbose output the name has not been printed yet, so it is added here and the
        // line closed below: "a.txt: error text". With verbose 1 the same failure reads "x a.txt:
        // error text", closed by the last newline.
        if (settings->verbose == 0)
            print_safe_name(archive_entry_pathname(entry), stderr);
        std::fputs(": ", stderr);
        print_safe_name(archive_error_string(a), stderr);
        if (archive_errno(a) > 0)  // the library's own codes have no system text
            std::fprintf(stderr, ": %s", std::strerror(archive_errno(a)));
        if (settings->verbose == 0)
            std::fputc('\n', stderr);
        settings->exit_status = 1;
    }
    if (settings->verbose > 0)
        std::fputc('\n', stderr);
    return r == AR_FATAL ? entry_outcome::stop : entry_outcome::next;
}

void scan_entries(run_settings *settings, char mode, archive_handle *a, archive_handle *writer)
{
    archive_handle *match = settings->match_handle;
    const listing_stream listing = listing_stream_of(settings);
    for (;;) {
        // Asked before each header, so that reading stops once the last pattern has matched and
        // the rest of the archive is left unread.
        if ((settings->switches & SW_FAST_READ) != 0) {
            const int unmatched = archive_match_unmatched_inclusions(match);
            if (unmatched < 0)
                fail_with_error_of(match);
            if (unmatched == 0)
                return;
        }
        archive_entry *entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == AR_EOF)
            return;
        // Covers warnings and everything worse. After AR_WARN or AR_FAILED the entry still goes
        // through the tests below, AR_FATAL ends the scan and AR_RETRY reads again; in each case
        // the exit status is already 1.
        if (r < AR_OK) {
            warn_message(0, "%s", archive_error_string(a));
            settings->exit_status = 1;
        }
        if (r == AR_FATAL)
            return;
        if (r == AR_RETRY) {
            warn_message(0, "Retrying...");
            continue;
        }
        const char *path = archive_entry_pathname(entry);
        if (path == nullptr || *path == '\0') {
            warn_message(0, "Archive entry has empty or unreadable filename ... skipping");
            settings->exit_status = 1;
            continue;
        }
        // The overrides come first, so the match test sees the entry as they leave it.
        apply_read_overrides(settings, entry);
        const int excluded = archive_match_excluded_ae(match, entry);
        if (excluded == AR_FATAL)
            fail_with_error_of(match);
        if (excluded != 0)
            continue;
        entry_outcome outcome;
        if (mode == 't')
            outcome = list_entry(settings, a, entry, listing);
        else if (r == AR_FAILED)
            // Its data cannot be read; the next header skips it.
            outcome = entry_outcome::next;
        else
            outcome = extract_entry(settings, a, entry, writer);
        if (outcome == entry_outcome::stop)
            return;
    }
}

// Output that could not be written (a full disk, a closed descriptor) is a
// failure of the run, reported once.
void check_written(run_settings *settings, FILE *stream)
{
    // errno is saved at once, before another call can change it. If an earlier write failed but
    // this flush succeeds, ferror still tells, and the warning goes out with code 0.
    const int code = std::fflush(stream) != 0 ? errno : 0;
    if (code == 0 && std::ferror(stream) == 0)
        return;
    std::clearerr(stream);
    warn_message(code, "Write error");
    settings->exit_status = 1;
}

// The names file and the archive are opened before the queued directory is entered, so relative
// paths to them count from the starting directory, while extracted files land in the new one.
void scan_archive(run_settings *settings, char mode, archive_handle *writer)
{
    add_inclusion_patterns(settings);
    archive_handle *a = open_archive(settings);
    enter_queued_directory(settings);
    if (mode == 'x') {
        if ((settings->switches & SW_CHROOT) != 0)
            fail_message(1, 0, "chroot isn't supported on this platform");
        // In text mode the C runtime would turn each 0A byte into 0D 0A and spoil the extracted
        // data.
        if ((settings->switches & SW_TO_STDOUT) != 0)
            _setmode(1, _O_BINARY);
    }
    scan_entries(settings, mode, a, writer);

    const int r = archive_read_close(a);
    if (r != AR_OK)
        warn_message(0, "%s", archive_error_string(a));
    // Error codes are negative and fall with severity, so this takes in AR_WARN, AR_FAILED and
    // AR_FATAL.
    if (r <= AR_WARN)
        settings->exit_status = 1;
    // The format and filter are asked of the handle, so this must come before it is freed. The
    // check of stdout follows later and so covers this line too.
    if (settings->verbose > 2)
        std::printf("Archive Format: %s,  Compression: %s\n", archive_format_name(a), archive_filter_name(a, 0));
    archive_read_free(a);
    check_written(settings, stdout);
    if (mode == 't' && (settings->switches & SW_TO_STDOUT) != 0)
        check_written(settings, stderr);
}

void report_unmatched_patterns(run_settings *settings)
{
    archive_handle *match = settings->match_handle;
    const char *pattern = nullptr;
    int r;
    while ((r = archive_match_unmatched_inclusions_next(match, &pattern)) == AR_OK)
        warn_message(0, "%s: %s", pattern, "Not found in archive");
    if (r == AR_FATAL)
        fail_with_error_of(match);
    // The loop above has only printed the names. The count decides the exit status, so a pattern
    // without a match makes the run fail even though the other entries were handled.
    if (archive_match_unmatched_inclusions(match) != 0)
        settings->exit_status = 1;
}

}  // namespace

void run_list(run_settings *settings)
{
    scan_archive(settings, 't', nullptr);
    report_unmatched_patterns(settings);
}

void run_extract(run_settings *settings)
{
    archive_handle *writer = archive_write_disk_create();
    if (writer == nullptr)
        fail_message(1, ENOMEM, "Cannot allocate disk writer object");
    // Without the lookup functions the writer goes by the numeric ids in the entries, not by user
    // and group names.
    if ((settings->switches & SW_NUMERIC_OWNER) == 0)
        archive_write_disk_use_standard_lookup(writer);
    archive_write_disk_set_flags(writer, static_cast<int>(settings->disk_write_flags));
    scan_archive(settings, 'x', writer);
    report_unmatched_patterns(settings);
    // scan_archive only borrows the writer, so it is released here.
    archive_write_free(writer);
}
