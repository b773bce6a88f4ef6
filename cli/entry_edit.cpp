#include "entry_edit.h"

#include <cstring>
#include <string>

#include "diagnostics.h"
#include "mode_changes.h"

namespace {

// The rewriting looks only at ASCII separators, letters and dots, so it
// works alike on narrow names and on wide ones.
template <typename C>
bool is_separator(C c)
{
    return c == '/' || c == '\\';
}

template <typename C>
bool is_ascii_letter(C c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

template <typename C>
C ascii_upper(C c)
{
    return c >= 'a' && c <= 'z' ? static_cast<C>(c - 'a' + 'A') : c;
}

// The one warning about removed prefixes that a run prints.
void warn_prefix_once(run_settings *settings, const char *format, char byte = 0)
{
    if (settings->prefix_warned)
        return;
    settings->prefix_warned = true;
    warn_message(0, format, byte);
}

void warn_drive_letter(run_settings *settings)
{
    warn_prefix_once(settings, "Removing leading drive letter from member names");
}

// The position just after `count` separators and any that follow them, or
// none when the text runs out first.
template <typename C>
const C *skip_components(const C *text, int32_t count)
{
    const C *p = text;
    for (int32_t seen = 0; seen < count; ++p) {
        if (*p == 0)
            return nullptr;
        if (is_separator(*p))
            ++seen;
    }
    while (is_separator(*p))
        ++p;
    return *p == 0 ? nullptr : p;
}

// A device prefix "\\.\" or "\\?\" (either separator), or "\\?\UNC\": its length, else 0.
template <typename C>
size_t device_prefix_length(const C *p)
{
    if (!is_separator(p[0]) || !is_separator(p[1]) || (p[2] != '.' && p[2] != '?') || !is_separator(p[3]))
        return 0;
    if (p[2] == '?' && ascii_upper(p[4]) == 'U' && ascii_upper(p[5]) == 'N' && ascii_upper(p[6]) == 'C' &&
        is_separator(p[7]))
        return 8;
    return 4;
}

// The position in `text` past any drive letter, device or UNC prefix,
// leading separators and leading "." and ".." steps; warns once per run.
template <typename C>
const C *drop_absolute_prefix(run_settings *settings, const C *text)
{
    const C *p = text;
    if (size_t device = device_prefix_length(p); device != 0) {
        p += device;
        warn_drive_letter(settings);
    }
    for (const C *pass_start = nullptr; pass_start != p;) {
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
            // The byte is a separator or a drive letter: ASCII in either form.
            warn_prefix_once(settings, "Removing leading '%c' from member names", static_cast<char>(*pass_start));
        }
    }
    return p;
}

// The entry's names in one form: the narrow one, or the wide one (see
// edited_wide); an entry whose name the code page cannot express is still
// written by formats that store wide names, or refused by the writer with a
// message.
struct narrow_names {
    using text = char;
    static const char *path(archive_entry *e) { return archive_entry_pathname(e); }
    static const char *hardlink(archive_entry *e) { return archive_entry_hardlink(e); }
    static void set_path(archive_entry *e, const char *t) { archive_entry_copy_pathname(e, t); }
    static void set_hardlink(archive_entry *e, const char *t) { archive_entry_copy_hardlink(e, t); }
    static std::string shown(const char *t) { return t; }
};

struct wide_names {
    using text = wchar16;
    static const wchar16 *path(archive_entry *e) { return archive_entry_pathname_w(e); }
    static const wchar16 *hardlink(archive_entry *e) { return archive_entry_hardlink_w(e); }
    static void set_path(archive_entry *e, const wchar16 *t) { archive_entry_copy_pathname_w(e, t); }
    static void set_hardlink(archive_entry *e, const wchar16 *t) { archive_entry_copy_hardlink_w(e, t); }
    static std::string shown(const wchar16 *t) { return shown_wide(t); }
};

// Path and hard-link target are each edited in their own form (edited_wide):
// a target the code page cannot express still loses its prefix, or
// extraction would link to it as it is.
template <typename path_names, typename target_names>
int rewrite_names(run_settings *settings, archive_entry *entry)
{
    using C = typename path_names::text;
    using T = typename target_names::text;
    const C *original_path = path_names::path(entry);
    const T *original_target = target_names::hardlink(entry);
    const C *path = original_path;
    const T *target = original_target;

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

    static constexpr C dot[] = {'.', 0};
    if ((settings->switches & SW_ABSOLUTE_PATHS) != 0) {
        while (path[0] == '/' && path[1] == '/')
            ++path;
    } else {
        const C *stripped_path = path;
        path = drop_absolute_prefix(settings, path);
        if (*path == 0)
            path = dot;
        if (target != nullptr) {
            target = drop_absolute_prefix(settings, target);
            if (*target == 0) {
                warn_message(0, "Skipping %s: hardlink target becomes empty after removing leading '/'",
                             path_names::shown(stripped_path).c_str());
                settings->exit_status = 1;
                return 1;
            }
        }
    }

    if (path == original_path && target == original_target)
        return 0;  // nothing to rewrite, as for most entries
    // Copies first: the new texts point into the entry's own storage.
    const std::basic_string<C> new_path = path;
    const std::basic_string<T> new_target = target != nullptr ? target : std::basic_string<T>();
    if (path != original_path)
        path_names::set_path(entry, new_path.c_str());
    if (target != original_target)
        target_names::set_hardlink(entry, new_target.c_str());
    return 0;
}

// Whether a name is edited in its wide form: when it has no narrow form, or
// when its narrow form holds multibyte text beside a '\' byte, which may be
// the second byte of a character (code page 932 and the like) and no
// separator.
bool edited_wide(const char *narrow, const wchar16 *wide)
{
    if (wide == nullptr)
        return false;
    if (narrow == nullptr)
        return true;
    // Most names hold no '\': the C library's scan settles them.
    if (std::strchr(narrow, '\\') == nullptr)
        return false;
    for (const char *p = narrow; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80)
            return true;
    return false;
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

std::string shown_wide(const wchar16 *text)
{
    std::string out;
    for (; *text != 0; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

std::string shown_pathname(archive_entry *entry)
{
    if (const char *path = archive_entry_pathname(entry))
        return path;
    const wchar16 *wide = archive_entry_pathname_w(entry);
    return wide != nullptr ? shown_wide(wide) : std::string();
}

int rewrite_entry_path(run_settings *settings, archive_entry *entry)
{
    const char *path = archive_entry_pathname(entry);
    const wchar16 *wide_path = archive_entry_pathname_w(entry);
    if (path == nullptr && wide_path == nullptr)
        return 1;
    const bool wide_target = edited_wide(archive_entry_hardlink(entry), archive_entry_hardlink_w(entry));
    if (edited_wide(path, wide_path))
        return wide_target ? rewrite_names<wide_names, wide_names>(settings, entry)
                           : rewrite_names<wide_names, narrow_names>(settings, entry);
    return wide_target ? rewrite_names<narrow_names, wide_names>(settings, entry)
                       : rewrite_names<narrow_names, narrow_names>(settings, entry);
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
