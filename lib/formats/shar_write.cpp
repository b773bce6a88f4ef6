// The shar writers: a /bin/sh script that recreates the entries. The plain
// variant carries file data as lines prefixed with 'X' for sed; the dump
// variant uuencodes it and also restores mode, owner and file flags.
//
// Every text taken from an entry (names, link targets, owners, flags) is
// put into the script as one quoted shell word, so that running the
// archive can never run a command named by an entry.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "core/archive_string.h"
#include "filters/uuencode.h"
#include "tessarolin/entry.h"
#include "write/write_handle.h"

namespace {

// Script text is passed on in pieces of about this size.
constexpr size_t work_capacity = 65536;
constexpr size_t plain_flush_at = 65533;

struct shar_state {
    int32_t dump = 0;
    int32_t end_of_line = 0;
    archive_entry *entry = nullptr;
    int32_t has_data = 0;
    archive_string last_dir;  // the directory the script made last; empty: none
    unsigned char outbuff[uuencode_line_bytes] = {};
    size_t outpos = 0;
    int32_t wrote_header = 0;
    archive_string work;
    archive_string quoted_name;

    ~shar_state()
    {
        archive_entry_free(entry);
        archive_string_free(&last_dir);
        archive_string_free(&work);
        archive_string_free(&quoted_name);
    }
};

shar_state *state_of(archive_write *a) { return static_cast<shar_state *>(a->format_data); }

constexpr std::string_view shell_specials = "\n \t'`\";&<>()|*?{}[]\\$!#^~";

// Appends `text` as one shell word: special bytes get a backslash, and a
// newline (which a backslash cannot quote) is written inside double quotes,
// or as the two characters \n where the text is not read by the shell.
void shar_quote(archive_string *out, std::string_view text, bool in_shell)
{
    while (!text.empty()) {
        size_t plain = text.find_first_of(shell_specials);
        if (plain == std::string_view::npos)
            plain = text.size();
        archive_strncat(out, text.data(), plain);
        text.remove_prefix(plain);
        if (text.empty())
            break;
        if (text.front() == '\n') {
            archive_strcat(out, in_shell ? "\"\n\"" : "\\n");
        } else {
            archive_strappend_char(out, '\\');
            archive_strappend_char(out, text.front());
        }
        text.remove_prefix(1);
    }
}

void append_quoted(archive_string *out, const char *text) { shar_quote(out, text, true); }

int write_out(archive_write *a, shar_state *shar)
{
    int r = __archive_write_emit(a, shar->work.s, shar->work.length);
    archive_string_empty(&shar->work);
    return r != AR_OK ? AR_FATAL : AR_OK;
}

int out_of_memory(archive_write *a)
{
    archive_set_error(a, ENOMEM, "Out of memory");
    return AR_FATAL;
}

// True when `inner` is `dir` or lies below it, element by element ("ab" does
// not lie inside "a").
bool lies_inside(std::string_view inner, std::string_view dir)
{
    return inner.starts_with(dir) && (inner.size() == dir.size() || inner[dir.size()] == '/');
}

// "mkdir -p" for the parent of a non-directory, unless the script made it
// (or a directory below it) last.
void make_parent(shar_state *shar, std::string_view path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return;
    const std::string_view parent = path.substr(0, slash);
    if (parent == ".")
        return;
    const std::string_view last(shar->last_dir.s != nullptr ? shar->last_dir.s : "", shar->last_dir.length);
    if (shar->last_dir.length > 0 && lies_inside(last, parent))
        return;
    archive_strcat(&shar->work, "mkdir -p -- ");
    shar_quote(&shar->work, parent, true);
    archive_strcat(&shar->work, " > /dev/null 2>&1\n");
    archive_string_empty(&shar->last_dir);
    archive_strncat(&shar->last_dir, parent.data(), parent.size());
}

// A link target as the script names it: its narrow form, or the UTF-8 one
// of a target the code page cannot express (as the narrow path getter gives
// a path).
const char *link_text(const char *(*narrow)(archive_entry *), const char *(*utf8)(archive_entry *),
                      archive_entry *entry)
{
    const char *text = narrow(entry);
    return text != nullptr ? text : utf8(entry);
}

int shar_write_header(archive_write *a, archive_entry *entry)
{
    shar_state *shar = state_of(a);
    const char *pathname = archive_entry_pathname(entry);
    if (pathname == nullptr || *pathname == '\0') {
        archive_set_error(a, AR_ERRNO_MISC, "Can't record entry in shar file without pathname");
        return AR_FAILED;
    }
    const std::string_view path(pathname);
    if (!shar->wrote_header) {
        archive_strcat(&shar->work, "#!/bin/sh\n# This is a shell archive\n");
        shar->wrote_header = 1;
    }
    archive_entry_free(shar->entry);
    shar->entry = archive_entry_clone(entry);
    if (shar->entry == nullptr)
        return out_of_memory(a);
    archive_entry *kept = shar->entry;
    // An entry that puts nothing into the script is not finished either
    // (the dump variant's chmod would name another entry's file).
    auto drop_kept = [shar](int status) {
        archive_entry_free(shar->entry);
        shar->entry = nullptr;
        return status;
    };
    const uint32_t type = archive_entry_filetype(kept);
    switch (type) {
    case AE_IFREG: break;
    case AE_IFDIR:
        archive_entry_set_size(kept, 0);
        if (path == "." || path == "./")
            return drop_kept(AR_OK);
        break;
    case AE_IFIFO:
    case AE_IFCHR:
    case AE_IFBLK: archive_entry_set_size(kept, 0); break;
    default:
        archive_entry_set_size(kept, 0);
        if (link_text(archive_entry_hardlink, archive_entry_hardlink_utf8, kept) == nullptr &&
            link_text(archive_entry_symlink, archive_entry_symlink_utf8, kept) == nullptr) {
            __archive_write_refuse_filetype(a, kept, "shar");
            return drop_kept(AR_WARN);
        }
        break;
    }

    archive_string_empty(&shar->quoted_name);
    append_quoted(&shar->quoted_name, pathname);
    const char *name = shar->quoted_name.s;
    archive_string_sprintf(&shar->work, "echo x %s\n", name);
    if (type != AE_IFDIR)
        make_parent(shar, path);

    shar->has_data = 0;
    if (const char *target = link_text(archive_entry_hardlink, archive_entry_hardlink_utf8, kept)) {
        archive_strcat(&shar->work, "ln -f -- ");
        append_quoted(&shar->work, target);
        archive_string_sprintf(&shar->work, " %s\n", name);
    } else if (const char *link = link_text(archive_entry_symlink, archive_entry_symlink_utf8, kept)) {
        archive_strcat(&shar->work, "ln -fs -- ");
        append_quoted(&shar->work, link);
        archive_string_sprintf(&shar->work, " %s\n", name);
    } else if (type == AE_IFIFO) {
        archive_string_sprintf(&shar->work, "mkfifo %s\n", name);
    } else if (type == AE_IFCHR || type == AE_IFBLK) {
        archive_string_sprintf(&shar->work, "mknod %s %s %ju %ju\n", name, type == AE_IFCHR ? "c" : "b",
                               static_cast<uintmax_t>(archive_entry_rdevmajor(kept)),
                               static_cast<uintmax_t>(archive_entry_rdevminor(kept)));
    } else if (type == AE_IFDIR) {
        archive_string_sprintf(&shar->work, "mkdir -p -- %s > /dev/null 2>&1\n", name);
        std::string_view dir = path;
        if (dir.ends_with('/'))
            dir.remove_suffix(1);
        archive_string_empty(&shar->last_dir);
        archive_strncat(&shar->last_dir, dir.data(), dir.size());
    } else if (archive_entry_size(kept) > 0) {
        if (shar->dump) {
            // "-o /dev/stdout", not "-p": GNU uudecode has no -p, and both
            // kinds take -o.
            archive_string_sprintf(&shar->work, "uudecode -o /dev/stdout > %s << 'SHAR_END'\nbegin %o ", name,
                                   archive_entry_mode(kept) & 0777);
            shar_quote(&shar->work, path, false);
            archive_strappend_char(&shar->work, '\n');
        } else {
            archive_string_sprintf(&shar->work, "sed 's/^X//' > %s << 'SHAR_END'\n", name);
        }
        shar->has_data = 1;
        shar->end_of_line = 1;
        shar->outpos = 0;
    } else {
        // The name is already one shell word: in double quotes its
        // backslashes would stay and a newline would end the command.
        archive_string_sprintf(&shar->work, "test -e %s || :> %s\n", name, name);
    }
    return AR_OK;
}

ar_ssize_t shar_write_data_sed(archive_write *a, const void *buffer, size_t length)
{
    shar_state *shar = state_of(a);
    if (!shar->has_data || length == 0)
        return 0;
    if (archive_string_ensure(&shar->work, work_capacity) == nullptr)
        return out_of_memory(a);
    if (shar->work.length > plain_flush_at && write_out(a, shar) != AR_OK)
        return AR_FATAL;
    if (shar->end_of_line) {
        archive_strappend_char(&shar->work, 'X');
        shar->end_of_line = 0;
    }
    const auto *p = static_cast<const char *>(buffer);
    for (size_t i = 0; i < length; ++i) {
        archive_strappend_char(&shar->work, p[i]);
        if (p[i] == '\n') {
            if (i + 1 == length)
                shar->end_of_line = 1;
            else
                archive_strappend_char(&shar->work, 'X');
        }
        if (shar->work.length >= plain_flush_at && write_out(a, shar) != AR_OK)
            return AR_FATAL;
    }
    return static_cast<ar_ssize_t>(length);
}

ar_ssize_t shar_write_data_uuencode(archive_write *a, const void *buffer, size_t length)
{
    shar_state *shar = state_of(a);
    if (!shar->has_data)
        return 0;
    const auto *p = static_cast<const unsigned char *>(buffer);
    size_t left = length;
    while (left > 0) {
        const size_t take = std::min(left, uuencode_line_bytes - shar->outpos);
        std::memcpy(shar->outbuff + shar->outpos, p, take);
        shar->outpos += take;
        p += take;
        left -= take;
        if (shar->outpos < uuencode_line_bytes)
            break;
        uuencode_line(&shar->work, shar->outbuff, uuencode_line_bytes);
        shar->outpos = 0;
        if (shar->work.length >= work_capacity && write_out(a, shar) != AR_OK)
            return AR_FATAL;
    }
    return static_cast<ar_ssize_t>(length);
}

// The dump variant's mode, owner and flags lines for the kept entry.
void append_metadata(shar_state *shar, archive_entry *entry)
{
    const char *name = shar->quoted_name.s;
    archive_string_sprintf(&shar->work, "chmod %o -- %s\n", archive_entry_mode(entry) & 07777, name);
    const char *uname = archive_entry_uname(entry);
    const char *gname = archive_entry_gname(entry);
    if (uname != nullptr || gname != nullptr) {
        archive_strcat(&shar->work, "chown -- ");
        if (uname != nullptr)
            append_quoted(&shar->work, uname);
        archive_strappend_char(&shar->work, ':');
        if (gname != nullptr)
            append_quoted(&shar->work, gname);
        archive_string_sprintf(&shar->work, " %s\n", name);
    }
    if (const char *flags = archive_entry_fflags_text(entry); flags != nullptr) {
        // The flags text may come from another archive: quoted like a name.
        archive_strcat(&shar->work, "chflags -- ");
        append_quoted(&shar->work, flags);
        archive_string_sprintf(&shar->work, " %s\n", name);
    }
}

int shar_finish_entry(archive_write *a)
{
    shar_state *shar = state_of(a);
    if (shar->entry == nullptr)
        return AR_OK;
    archive_entry *entry = shar->entry;
    if (!shar->dump) {
        if (shar->has_data) {
            if (!shar->end_of_line)
                archive_strappend_char(&shar->work, '\n');
            archive_strcat(&shar->work, "SHAR_END\n");
        }
    } else {
        if (shar->has_data) {
            if (shar->outpos > 0)
                uuencode_line(&shar->work, shar->outbuff, shar->outpos);
            archive_strcat(&shar->work, "`\nend\nSHAR_END\n");
        }
        // chmod, chown and chflags follow a symbolic link: run on one they
        // would change whatever it points to, so a link gets none of them.
        if (archive_entry_symlink(entry) == nullptr)
            append_metadata(shar, entry);
    }
    archive_entry_free(shar->entry);
    shar->entry = nullptr;
    if (shar->work.length >= work_capacity)
        return write_out(a, shar);
    return AR_OK;
}

int shar_close(archive_write *a)
{
    shar_state *shar = state_of(a);
    if (!shar->wrote_header)
        return AR_OK;
    archive_strcat(&shar->work, "exit\n");
    int r = write_out(a, shar);
    // A script ends with its text: no block padding after "exit".
    a->bytes_in_last_block = 1;
    return r;
}

int shar_free(archive_write *a)
{
    delete state_of(a);
    a->format_data = nullptr;
    return AR_OK;
}

constexpr write_format_ops shar_ops(ar_ssize_t (*write_data)(archive_write *, const void *, size_t))
{
    return {
        .write_header = shar_write_header,
        .write_data = write_data,
        .finish_entry = shar_finish_entry,
        .close = shar_close,
        .free = shar_free,
    };
}

int select_shar(archive_handle *handle, bool dump)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_set_format_shar") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    __archive_write_release_format(a);
    auto *shar = new (std::nothrow) shar_state;
    if (shar == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate shar data");
        return AR_FATAL;
    }
    shar->dump = dump ? 1 : 0;
    a->format_data = shar;
    a->format_name = "shar";
    a->format = shar_ops(dump ? shar_write_data_uuencode : shar_write_data_sed);
    a->archive_format = dump ? AR_FORMAT_SHAR_DUMP : AR_FORMAT_SHAR_BASE;
    a->archive_format_name = dump ? "shar dump" : "shar";
    return AR_OK;
}

}  // namespace

int archive_write_set_format_shar(archive_handle *handle) { return select_shar(handle, false); }

int archive_write_set_format_shar_dump(archive_handle *handle) { return select_shar(handle, true); }
