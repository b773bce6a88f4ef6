/*
 * Fills the match handle of the run, which later decides, for example, which entries of an
 * @archive are copied. selection_start creates the handle, each option then adds patterns or a
 * time filter to it, and selection_validate sets its recursion rule from the switches. --mtime is
 * the exception: it leaves the handle alone and stores a time in the settings. A failure in these
 * steps ends the run with status 1, so callers get no result to check.
 */
#include "selection.h"

#include <cerrno>

#include "tessarolin/match.h"

#include "diagnostics.h"
#include "options.h"

namespace {

// The names --exclude-vcs excludes, in this order.
constexpr const char *vcs_names[] = {
    "CVS",           ".cvsignore",    "RCS",           "SCCS",          ".svn",          ".git",
    ".gitignore",    ".gitattributes", ".gitmodules",  ".arch-ids",     "{arch}",        "=RELEASE-ID",
    "=meta-update",  "=update",       ".bzr",          ".bzrignore",    ".bzrtags",      ".hg",
    ".hgignore",     ".hgtags",       "_darcs",
};

void exclude_or_fail(run_settings *settings, const char *pattern)
{
    if (archive_match_exclude_pattern(settings->match_handle, pattern) != AR_OK)
        fail_message(1, 0, "Couldn't exclude %s", pattern);
}

// The time filters: by a date text or by a file's own times.
struct time_option {
    int code;
    bool from_file;
    int flags;
};

// The flags join the time to test with the direction. OPTION_OLDER_MTIME_THAN, for instance, finds
// from_file true and MATCH_MTIME | MATCH_OLDER, so its argument goes to
// archive_match_include_file_time.
constexpr time_option time_options[] = {
    {OPTION_NEWER_CTIME, false, MATCH_CTIME | MATCH_NEWER},
    {OPTION_NEWER_MTIME, false, MATCH_MTIME | MATCH_NEWER},
    {OPTION_NEWER_CTIME_THAN, true, MATCH_CTIME | MATCH_NEWER},
    {OPTION_NEWER_MTIME_THAN, true, MATCH_MTIME | MATCH_NEWER},
    {OPTION_OLDER_CTIME, false, MATCH_CTIME | MATCH_OLDER},
    {OPTION_OLDER_MTIME, false, MATCH_MTIME | MATCH_OLDER},
    {OPTION_OLDER_CTIME_THAN, true, MATCH_CTIME | MATCH_OLDER},
    {OPTION_OLDER_MTIME_THAN, true, MATCH_MTIME | MATCH_OLDER},
};

// Prints the error text the handle holds, so it must come straight after the failed call.
void fail_with_match_message(run_settings *settings)
{
    fail_message(1, 0, "%s", archive_error_string(settings->match_handle));
}

}  // namespace

void selection_start(run_settings *settings)
{
    settings->match_handle = archive_match_new();
    if (settings->match_handle == nullptr)
        fail_message(1, errno, "Out of memory");
}

void apply_selection_option(run_settings *settings, int code, const char *argument)
{
    archive_handle *match = settings->match_handle;
    switch (code) {
    case OPTION_EXCLUDE:
        exclude_or_fail(settings, argument);
        return;
    case OPTION_EXCLUDE_VCS:
        for (const char *name : vcs_names)
            exclude_or_fail(settings, name);
        return;
    case 'X':
        if (archive_match_exclude_pattern_from_file(match, argument, 0) != AR_OK)
            fail_with_match_message(settings);
        return;
    case OPTION_INCLUDE:
        if (archive_match_include_pattern(match, argument) != AR_OK)
            fail_message(1, 0, "Failed to add %s to inclusion list", argument);
        return;
    case OPTION_MTIME:
        settings->mtime_given = true;
        settings->mtime_value = parse_date(settings->now, argument);
        // -1 is taken as the mark of an unreadable date, so it never stays as the override time.
        if (settings->mtime_value == -1)
            fail_message(1, 0, "Invalid argument to --mtime (bad date string)");
        return;
    default:
        break;
    }
    // A code without a row here falls out of the loop and is ignored without a message.
    for (const auto &option : time_options) {
        if (option.code != code)
            continue;
        int r = option.from_file ? archive_match_include_file_time(match, option.flags, argument)
                                 : archive_match_include_date(match, option.flags, argument);
        if (r != AR_OK)
            fail_with_match_message(settings);
        return;
    }
}

void selection_validate(run_settings *settings)
{
    // The switch says the opposite of what the handle takes, so the test is inverted: with
    // SW_NO_RECURSION set, 0 is passed.
    if (archive_match_set_inclusion_recursion(settings->match_handle, (settings->switches & SW_NO_RECURSION) == 0) !=
        AR_OK)
        fail_with_match_message(settings);
}

void selection_release(run_settings *settings)
{
    archive_match_free(settings->match_handle);
    // Leaves no pointer to the freed handle in the settings.
    settings->match_handle = nullptr;
}
