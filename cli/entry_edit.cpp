#include "entry_edit.h"

#include <string>

#include "diagnostics.h"
#include "mode_changes.h"
#include "win.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The one warning about removed prefixes that a run prints.
void warn_prefix_once(run_settings *settings, const char *format, char byte = 0)
{
    if (settings->prefix_warned)
        return;
    settings->prefix_warned = true;
    warn_message(0, format, byte);
}

// The entry's wide name in the current code page, with a replacement
// character for what has no form there, for a message.
std::string printable_wide_path(archive_entry *entry)
{
    const wchar16 *wide = archive_entry_pathname_w(entry);
    if (wide == nullptr)
        return {};
    const int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string text(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, text.data(), size, nullptr, nullptr) != size)
        return {};
    text.resize(static_cast<size_t>(size) - 1);
    return text;
}

void warn_drive_letter(run_settings *settings)
{
    warn_prefix_once(settings, "Removing leading drive letter from member names");
}

// The position just after `count` separators and any that follow them, or
// none when the text runs out first.
const char *skip_components(const char *text, int32_t count)
{
    const char *p = text;
    for (int32_t seen = 0; seen < count; ++p) {
        if (*p == '\0')
            return nullptr;
        if (is_separator(*p))
            ++seen;
    }
    while (is_separator(*p))
        ++p;
    return *p == '\0' ? nullptr : p;
}

// A device prefix "\\.\" or "\\?\" (either separator), or "\\?\UNC\": its length, else 0.
size_t device_prefix_length(const char *p)
{
    if (!is_separator(p[0]) || !is_separator(p[1]) || (p[2] != '.' && p[2] != '?') || !is_separator(p[3]))
        return 0;
    if (p[2] == '?' && ascii_upper(p[4]) == 'U' && ascii_upper(p[5]) == 'N' && ascii_upper(p[6]) == 'C' &&
        is_separator(p[7]))
        return 8;
    return 4;
}

// --uname and --gname, the last step of both owner overrides.
void apply_given_names(const run_settings *settings, archive_entry *entry)
{
    if (settings->uname != nullptr)
        archive_entry_copy_uname(entry, settings->uname);
    if (settings->gname != nullptr)
        archive_entry_copy_gname(entry, settings->gname);
}

}  // namespace

const char *drop_absolute_prefix(run_settings *settings, const char *text)
{
    const char *p = text;
    if (size_t device = device_prefix_length(p); device != 0) {
        p += device;
        warn_drive_letter(settings);
    }
    for (const char *pass_start = nullptr; pass_start != p;) {
        pass_start = p;
        if (is_ascii_letter(p[0]) && p[1] == ':') {
            p += 2;
            warn_drive_letter(settings);
        }
        while (is_separator(*p)) {
            if (p[1] == '.' && p[2] == '.' && is_separator(p[3]))
                p += 3;
            else if (p[1] == '.' && is_separator(p[2]))
                p += 2;
            else
                p += 1;
            warn_prefix_once(settings, "Removing leading '%c' from member names", *pass_start);
        }
    }
    return p;
}

int rewrite_entry_path(run_settings *settings, archive_entry *entry)
{
    const char *original_path = archive_entry_pathname(entry);
    const char *original_target = archive_entry_hardlink(entry);
    if (original_path == nullptr) {
        // A name with no form in the current code page (a file name that is
        // not valid text) would otherwise vanish from the run unreported.
        warn_message(0, "%s: Can't translate pathname to the current code page", printable_wide_path(entry).c_str());
        settings->exit_status = 1;
        return 1;
    }
    const char *path = original_path;
    const char *target = original_target;

    if (settings->strip_count > 0) {
        path = skip_components(path, settings->strip_count);
        if (path == nullptr)
            return 1;
        if (target != nullptr) {
            target = skip_components(target, settings->strip_count);
            if (target == nullptr)
                return 1;
        }
    }

    if ((settings->switches & SW_ABSOLUTE_PATHS) != 0) {
        while (path[0] == '/' && path[1] == '/')
            ++path;
    } else {
        const char *stripped_path = path;
        path = drop_absolute_prefix(settings, path);
        if (*path == '\0')
            path = ".";
        if (target != nullptr) {
            target = drop_absolute_prefix(settings, target);
            if (*target == '\0') {
                warn_message(0, "Skipping %s: hardlink target becomes empty after removing leading '/'",
                             stripped_path);
                settings->exit_status = 1;
                return 1;
            }
        }
    }

    if (path == original_path && target == original_target)
        return 0;  // nothing to rewrite, as for most entries
    // Copies first: the new texts point into the entry's own storage.
    const std::string new_path = path;
    const std::string new_target = target != nullptr ? target : "";
    if (path != original_path)
        archive_entry_copy_pathname(entry, new_path.c_str());
    if (target != original_target)
        archive_entry_copy_hardlink(entry, new_target.c_str());
    return 0;
}

void apply_read_overrides(run_settings *settings, archive_entry *entry)
{
    if (settings->uid >= 0) {
        archive_entry_set_uid(entry, settings->uid);
        archive_entry_set_uname(entry, nullptr);
    }
    if (settings->gid >= 0) {
        archive_entry_set_gid(entry, settings->gid);
        archive_entry_set_gname(entry, nullptr);
    }
    apply_given_names(settings, entry);
    apply_mode_override(settings, entry);
}

void apply_owner_overrides(run_settings *settings, archive_entry *entry, const owner_name_lookup &lookup)
{
    if (settings->uid >= 0) {
        archive_entry_set_uid(entry, settings->uid);
        if (settings->uname == nullptr)
            archive_entry_copy_uname(entry, lookup.uname(lookup.data, settings->uid));
    }
    if (settings->gid >= 0) {
        archive_entry_set_gid(entry, settings->gid);
        if (settings->gname == nullptr)
            archive_entry_copy_gname(entry, lookup.gname(lookup.data, settings->gid));
    }
    apply_given_names(settings, entry);
}

void apply_mode_override(run_settings *settings, archive_entry *entry)
{
    if (settings->mode_changes != nullptr)
        archive_entry_set_mode(entry, apply_mode_changes(settings->mode_changes,
                                                         static_cast<uint16_t>(archive_entry_mode(entry))));
}

void apply_mtime_override(run_settings *settings, archive_entry *entry)
{
    if (!settings->mtime_given)
        return;
    if (!settings->clamp_mtime || archive_entry_mtime(entry) > settings->mtime_value)
        archive_entry_set_mtime(entry, settings->mtime_value, 0);
}
