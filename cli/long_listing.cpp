/*
 * Writes one archive entry as a long listing line: mode, link count, owner, group, size or device
 * numbers, date, name and link target. The column widths live in the settings and only grow, so a
 * wide entry shifts the lines after it but not those already printed. Names and link targets go
 * through print_safe_name, while numbers and dates are printed directly. No newline is written, so
 * ending the line is left to the caller.
 */
#include "long_listing.h"

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "diagnostics.h"
#include "entry_edit.h"

namespace {

// Within half a year either side of now a date shows hour and minute, else the year.
constexpr int64_t recent_window = 15768000;

int64_t listing_now()
{
    // The static is set on the first call only, so every line of a long run is judged against the
    // same moment.
    static const int64_t now = static_cast<int64_t>(std::time(nullptr));
    return now;
}

void format_date(int64_t when, char (&text)[100])
{
    const std::time_t t = static_cast<std::time_t>(when);
    const std::tm *local = std::localtime(&t);
    const bool recent = when >= listing_now() - recent_window && when <= listing_now() + recent_window;
    const char *form = recent ? "%b %d %H:%M" : "%b %d  %Y";
    // localtime gives null for a time it cannot represent, and after a 0 from strftime the
    // buffer's contents are unspecified; both cases get the placeholder.
    if (local == nullptr || std::strftime(text, sizeof text, form, local) == 0)
        std::strcpy(text, "-- -- ----");
}

// An owner or group name through the escaping printer, padded with spaces
// to `width` bytes of the name.
void print_padded_name(const char *name, size_t width, FILE *stream)
{
    print_safe_name(name, stream);
    for (size_t length = std::strlen(name); length < width; ++length)
        std::fputc(' ', stream);
}

// A missing name and an empty one are treated alike, and the numeric id is shown instead.
bool has_name(const char *name) { return name != nullptr && *name != '\0'; }

// A link target as listed: its narrow form, or the shown wide form of one
// the code page cannot express; none without a target.
std::optional<std::string> shown_target(const char *narrow, const wchar16 *wide)
{
    if (narrow != nullptr)
        return narrow;
    if (wide != nullptr)
        return shown_wide(wide);
    return std::nullopt;
}

}  // namespace

void print_long_entry(run_settings *settings, FILE *stream, archive_entry *entry)
{
    // Zero marks widths not yet set, so the starting values are applied at the first entry and
    // later growth is kept.
    if (settings->owner_width == 0) {
        settings->owner_width = 6;
        settings->group_size_width = 13;
    }
    listing_now();
    std::fprintf(stream, "%s %u ", archive_entry_strmode(entry), archive_entry_nlink(entry));

    // Declared outside the if because owner may point into it until the name is printed.
    char number[100];
    const char *owner = archive_entry_uname(entry);
    if (!has_name(owner)) {
        // The trailing space counts towards the width: id 1000 gives 5 bytes, padded to 6.
        std::snprintf(number, sizeof number, "%" PRId64 " ", archive_entry_uid(entry));
        owner = number;
    }
    if (std::strlen(owner) > settings->owner_width)
        settings->owner_width = std::strlen(owner);
    print_padded_name(owner, settings->owner_width, stream);
    std::fputc(' ', stream);

    char group_number[100];
    const char *group = archive_entry_gname(entry);
    if (!has_name(group)) {
        std::snprintf(group_number, sizeof group_number, "%" PRId64, archive_entry_gid(entry));
        group = group_number;
    }
    const size_t group_length = std::strlen(group);
    print_safe_name(group, stream);

    char size[100];
    const uint32_t type = archive_entry_filetype(entry);
    if (type == AE_IFCHR || type == AE_IFBLK)
        std::snprintf(size, sizeof size, "%lu,%lu", static_cast<unsigned long>(archive_entry_rdevmajor(entry)),
                      static_cast<unsigned long>(archive_entry_rdevminor(entry)));
    else
        std::snprintf(size, sizeof size, "%" PRId64, archive_entry_size(entry));
    // Group and size share one column, and the extra 1 keeps a space between them. "staff" with
    // 1234 makes 9, below 13, so the size is right-aligned in 8. A group of 10 bytes with a
    // 5-digit size makes 15, so the width becomes 16 and the size gets 6.
    if (group_length + std::strlen(size) >= settings->group_size_width)
        settings->group_size_width = group_length + std::strlen(size) + 1;
    std::fprintf(stream, "%*s", static_cast<int>(settings->group_size_width - group_length), size);

    char date[100];
    format_date(archive_entry_mtime(entry), date);
    std::fprintf(stream, " %s ", date);

    print_safe_name(archive_entry_pathname(entry), stream);
    // A hard-link target wins over a symbolic one. The optional separates no target from an empty
    // one, which still prints its arrow or "link to".
    if (const auto target = shown_target(archive_entry_hardlink(entry), archive_entry_hardlink_w(entry))) {
        std::fputs(" link to ", stream);
        print_safe_name(target->c_str(), stream);
    } else if (const auto link = shown_target(archive_entry_symlink(entry), archive_entry_symlink_w(entry))) {
        std::fputs(" -> ", stream);
        print_safe_name(link->c_str(), stream);
    }
}
