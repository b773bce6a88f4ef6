// The writing modes: -c creates an archive, -r appends to one, -u appends
// only what is newer than the archived copies.
#include "write_driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "win.h"

#include "console.h"
#include "diagnostics.h"
#include "drivers.h"
#include "help.h"
#include "system_errors.h"

namespace {

constexpr int append_read_block_size = 10240;

[[noreturn]] void fail_with_error_of(archive_handle *handle)
{
    fail_message(1, 0, "%s", archive_error_string(handle));
}

// The options of an environment variable, where modules the handle lacks
// are no error.
void apply_environment_options(const char *variable, archive_handle *handle,
                               int (*set_options)(archive_handle *, const char *))
{
    const char *environment = std::getenv(variable);
    if (environment == nullptr)
        return;
    const std::string text = std::string("__ignore_wrong_module_name__,") + environment;
    if (set_options(handle, text.c_str()) < AR_WARN)
        fail_with_error_of(handle);
    archive_clear_error(handle);
}

// The environment's option text, then the option string, on a write handle.
void apply_writer_options(run_settings *settings, archive_handle *writer)
{
    apply_environment_options("TAR_WRITER_OPTIONS", writer, archive_write_set_options);
    if (settings->option_string != nullptr && archive_write_set_options(writer, settings->option_string) != AR_OK)
        fail_with_error_of(writer);
}

// Adds the recipe's filters in order. The number added, or the first result
// below AR_WARN with that filter's text in *failing.
int recipe_add_write_filters(const archive_recipe *recipe, archive_handle *writer, const char **failing)
{
    for (size_t i = 0; i < recipe->filter_count; ++i) {
        const recipe_filter &filter = recipe->filters[i];
        int r = filter.is_program ? archive_write_add_filter_program(writer, filter.text)
                                  : archive_write_add_filter_by_name(writer, filter.text);
        if (r < AR_WARN) {
            *failing = filter.text;
            return r;
        }
    }
    return static_cast<int>(recipe->filter_count);
}

// The operands every writing mode needs, checked before anything is opened:
// something to add, and a directory after every "-C" operand. A run that
// fails on its command line must not leave what the operands before the
// error would have added in the archive (an append writes in place).
void check_operands(const run_settings *settings)
{
    char **argv = settings->scanner.argv;
    int argc = settings->scanner.argc;
    if (argc == 0 && settings->names_file == nullptr)
        fail_message(1, 0, "no files or directories specified");
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "-C") != 0)
            continue;
        if (i + 1 >= argc)
            fail_message(1, 0, "Missing argument for -C");
        if (argv[++i][0] == '\0')
            fail_message(1, 0, "Meaningless argument for -C: ''");
    }
}

archive_handle *new_writer()
{
    archive_handle *writer = archive_write_new();
    if (writer == nullptr)
        fail_message(1, ENOMEM, "Out of memory");
    return writer;
}

// Append and update: what must hold before the archive is opened.
void check_append_target(const run_settings *settings)
{
    check_operands(settings);
    if (settings->archive_name == nullptr)
        fail_message(1, 0, "Cannot append to stdout");
    DWORD attributes = GetFileAttributesA(settings->archive_name);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        fail_message(1, 0, "Cannot append to %s: not a regular file", settings->archive_name);
}

int open_archive_file(const run_settings *settings, bool create)
{
    int fd = -1;
    int flags = _O_RDWR | _O_BINARY | (create ? _O_CREAT : 0);
    errno_t error = _sopen_s(&fd, settings->archive_name, flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (error != 0)
        fail_message(1, error, "Cannot open %s", settings->archive_name);
    // Devices ("NUL", "CON") and pipes have no attribute that tells before
    // the open; reading a pipe would wait for a writer.
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) != FILE_TYPE_DISK) {
        _close(fd);
        fail_message(1, 0, "Cannot append to %s: not a regular file", settings->archive_name);
    }
    return fd;
}

// What the scan of the existing archive found.
struct archive_end {
    int64_t position = 0;
    int format = AR_FORMAT_TAR_PAX_RESTRICTED;
};

void fail_if_compressed(archive_handle *reader, int fd)
{
    if (archive_filter_code(reader, 0) == AR_FILTER_NONE)
        return;
    archive_read_free(reader);
    _close(fd);
    fail_message(1, 0, "Cannot append to compressed archive");
}

// Directories are archived as "d/" but met on the disk as "d": the path
// under which an archived copy excludes the file on the disk. The wide form
// is the one compared (and the only one of a name the code page cannot
// express, whose narrow getter gives its UTF-8 text).
void drop_trailing_slashes(archive_entry *entry)
{
    const wchar16 *path = archive_entry_pathname_w(entry);
    if (path == nullptr)
        return;
    const std::basic_string_view<wchar16> whole(path);
    size_t kept = whole.size();
    while (kept > 1 && whole[kept - 1] == u'/')
        --kept;
    if (kept < whole.size())
        archive_entry_copy_pathname_w(entry, std::basic_string<wchar16>(whole.substr(0, kept)).c_str());
}

// Reads every header of the archive on `fd` to find where new entries go.
// A header with a warning is a complete entry; a retry is read again. The
// archive is written only when the scan reached its real end, never from
// the middle of a damaged one.
archive_end find_archive_end(run_settings *settings, int fd, bool update)
{
    archive_handle *reader = archive_read_new();
    if (reader == nullptr)
        fail_message(1, ENOMEM, "Out of memory");
    archive_read_support_filter_all(reader);
    if (!update)
        archive_read_support_format_empty(reader);
    archive_read_support_format_tar(reader);
    archive_read_support_format_gnutar(reader);
    apply_reader_options(settings, reader);

    size_t block_size = update ? static_cast<size_t>(settings->bytes_per_block) : append_read_block_size;
    if (archive_read_open_fd(reader, fd, block_size) != AR_OK) {
        if (update)
            fail_message(1, 0, "Can't open %s: %s", settings->archive_name, archive_error_string(reader));
        fail_message(1, archive_errno(reader), "Can't read archive %s: %s", settings->archive_name,
                     archive_error_string(reader));
    }
    // The filter chain is settled at the open: an archive without a single
    // entry is refused as well.
    fail_if_compressed(reader, fd);

    archive_end end;
    archive_entry *entry = nullptr;
    int r;
    while ((r = archive_read_next_header(reader, &entry)) != AR_EOF) {
        if (r == AR_RETRY)
            continue;
        if (r < AR_WARN)
            fail_message(1, 0, "Cannot append: could not read archive to its end: %s", archive_error_string(reader));
        if (update) {
            // A time the archive keeps in whole seconds stands for that whole
            // second: a file not changed since has a fraction the archive
            // dropped, and must not count as newer.
            if (archive_entry_mtime_nsec(entry) == 0)
                archive_entry_set_mtime(entry, archive_entry_mtime(entry), 999999999);
            drop_trailing_slashes(entry);
            // A name that is no text in the code page has no wide form: no
            // file on the disk is compared with it, so it holds none back.
            if (archive_entry_pathname_w(entry) != nullptr &&
                archive_match_exclude_entry(settings->match_handle, MATCH_MTIME | MATCH_OLDER | MATCH_EQUAL, entry) !=
                    AR_OK)
                fail_with_error_of(settings->match_handle);
        }
        end.format = archive_format(reader);
    }
    end.position = archive_read_header_position(reader);
    archive_read_free(reader);
    return end;
}

void seek_to(int fd, int64_t position)
{
    LARGE_INTEGER distance;
    distance.QuadPart = position;
    if (SetFilePointerEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), distance, nullptr, FILE_BEGIN) == 0)
        fail_message(1, errno_from_windows_error(GetLastError()), "Could not seek to archive end");
}

// The format of the new entries: the existing archive's, or (append only) a
// named one of the same family.
void choose_append_format(run_settings *settings, archive_handle *writer, int found, bool update)
{
    const char *named = recipe_format(&settings->recipe);
    if (named != nullptr && !update) {
        archive_write_set_format_by_name(writer, named);
        if ((found & AR_FORMAT_BASE_MASK) != (archive_format(writer) & AR_FORMAT_BASE_MASK) &&
            (found & AR_FORMAT_BASE_MASK) != AR_FORMAT_EMPTY)
            fail_message(1, 0, "Format %s is incompatible with the archive %s", named, settings->archive_name);
        return;
    }
    archive_write_set_format(writer, found == AR_FORMAT_EMPTY ? AR_FORMAT_TAR_PAX_RESTRICTED : found);
}

void run_append_or_update(run_settings *settings, bool update)
{
    check_append_target(settings);
    int fd = open_archive_file(settings, !update);
    archive_end end = find_archive_end(settings, fd, update);

    archive_handle *writer = new_writer();
    choose_append_format(settings, writer, end.format, update);
    if (update) {
        archive_write_set_bytes_per_block(writer, settings->bytes_per_block);
        archive_write_set_bytes_in_last_block(writer, settings->bytes_in_last_block);
    }
    seek_to(fd, end.position);
    apply_writer_options(settings, writer);
    if (archive_write_open_fd(writer, fd) != AR_OK)
        fail_with_error_of(writer);
    build_archive(settings, writer);
    _close(fd);
}

}  // namespace

void apply_reader_options(run_settings *settings, archive_handle *reader)
{
    apply_environment_options("TAR_READER_OPTIONS", reader, archive_read_set_options);
    if ((settings->switches & SW_IGNORE_ZEROS) != 0 &&
        archive_read_set_options(reader, "read_concatenated_archives") != AR_OK)
        fail_with_error_of(reader);
}

void run_create(run_settings *settings)
{
    check_operands(settings);
    archive_handle *writer = new_writer();

    const char *named = recipe_format(&settings->recipe);
    int r = named != nullptr ? archive_write_set_format_by_name(writer, named)
                             : archive_write_set_format_pax_restricted(writer);
    if (named == nullptr)
        recipe_set_format(&settings->recipe, "pax restricted");
    if (r != AR_OK) {
        std::fputs("Can't use format ", stderr);
        print_safe_name(recipe_format(&settings->recipe), stderr);
        std::fputs(": ", stderr);
        print_safe_name(archive_error_string(writer), stderr);
        std::fputc('\n', stderr);
        print_usage();
    }
    archive_write_set_bytes_per_block(writer, settings->bytes_per_block);
    archive_write_set_bytes_in_last_block(writer, settings->bytes_in_last_block);

    const char *failing = nullptr;
    if (recipe_add_write_filters(&settings->recipe, writer, &failing) < AR_WARN)
        fail_message(1, 0, "Unsupported compression option --%s", failing);
    apply_writer_options(settings, writer);

    r = settings->passphrase != nullptr
            ? archive_write_set_passphrase(writer, settings->passphrase)
            : archive_write_set_passphrase_callback(writer, settings, passphrase_prompt_callback);
    if (r != AR_OK)
        fail_with_error_of(writer);
    if (archive_write_open_filename(writer, settings->archive_name) != AR_OK)
        fail_with_error_of(writer);
    build_archive(settings, writer);
}

void run_append(run_settings *settings) { run_append_or_update(settings, false); }

void run_update(run_settings *settings) { run_append_or_update(settings, true); }
