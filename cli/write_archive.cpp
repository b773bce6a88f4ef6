// The writing loop shared by -c, -r and -u: operands, -C changes, -T lists,
// @archive copies, entry data with hole filling, deferred hard links.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "tessarolin/disk.h"

#include "console.h"
#include "diagnostics.h"
#include "directory_queue.h"
#include "entry_edit.h"
#include "long_listing.h"
#include "name_list.h"
#include "write_driver.h"

namespace {

constexpr size_t copy_buffer_base = 64 * 1024;
constexpr size_t copy_buffer_extra = 16 * 1024;
constexpr const char self_add_message[] = "Can't add archive to itself";

struct entry_deleter {
    void operator()(archive_entry *entry) const { archive_entry_free(entry); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

// 64 KiB, doubled until it holds a whole output block, plus 16 KiB.
void allocate_copy_buffer(write_run *run)
{
    size_t size = copy_buffer_base;
    size_t block = static_cast<size_t>(run->settings->bytes_per_block);
    while (size < block) {
        if (size > SIZE_MAX / 2)
            fail_message(1, ENOMEM, "cannot allocate memory");
        size *= 2;
    }
    size += copy_buffer_extra;
    run->copy_buffer = static_cast<char *>(std::malloc(size));
    if (run->copy_buffer == nullptr)
        fail_message(1, ENOMEM, "cannot allocate memory");
    run->copy_buffer_size = size;
}

void warn_with_error_of(archive_handle *handle)
{
    warn_message(archive_errno(handle), "%s", archive_error_string(handle));
}

void note_failure(write_run *run) { run->settings->exit_status = 1; }

// A disk reader that returned AR_FATAL refuses all later calls: that
// file's walk ends, and the next one gets a fresh reader.
int note_disk_result(write_run *run, int r)
{
    if (r == AR_FATAL)
        run->disk_reader_fatal = true;
    return r;
}

void renew_failed_disk_reader(write_run *run, bool selecting);

// "a NAME" or "a LONG-LINE" on standard error, without the newline.
void print_verbose_line(write_run *run, archive_entry *entry)
{
    std::fputs("a ", stderr);
    if (run->settings->verbose >= 2)
        print_long_entry(run->settings, stderr, entry);
    else
        print_safe_name(shown_pathname(entry).c_str(), stderr);
}

void end_verbose_line(const write_run *run)
{
    if (run->settings->verbose != 0)
        std::fputc('\n', stderr);
}

// Writes entry data. False after a failed or short write (reported;
// *fatal is set when the run cannot go on).
bool write_checked(write_run *run, archive_entry *entry, const void *data, size_t count, bool *fatal)
{
    ar_ssize_t written = archive_write_data(run->writer, data, count);
    if (written < 0) {
        warn_message(0, "%s", archive_error_string(run->writer));
        *fatal = true;
        return false;
    }
    if (static_cast<size_t>(written) < count) {
        // The rest of the file is dropped, so the run must not end as a success.
        warn_message(0, "%s: Truncated write; file may have grown while being archived",
                     shown_pathname(entry).c_str());
        note_failure(run);
        return false;
    }
    return true;
}

// `count` zero bytes of entry data, from the copy buffer.
bool write_zeros(write_run *run, archive_entry *entry, int64_t count, bool *fatal)
{
    if (!run->copy_buffer_cleared) {
        std::memset(run->copy_buffer, 0, run->copy_buffer_size);
        run->copy_buffer_cleared = true;
    }
    while (count > 0) {
        size_t piece = count < static_cast<int64_t>(run->copy_buffer_size) ? static_cast<size_t>(count)
                                                                           : run->copy_buffer_size;
        if (!write_checked(run, entry, run->copy_buffer, piece, fatal))
            return false;
        count -= static_cast<int64_t>(piece);
    }
    return true;
}

// Reads the file's data from the disk reader straight into the output
// buffer while the writer offers it (the bytes go out unchanged) and the
// reader can (no hole comes first): AR_OK when the rest is to be copied,
// else the reader's AR_EOF or failure, or AR_FATAL with *fatal set when
// the output failed (reported).
int read_into_output(write_run *run, int64_t *written, bool *fatal)
{
    void *window;
    size_t room;
    while (archive_write_data_window(run->writer, &window, &room) == AR_OK) {
        size_t got;
        int r = archive_read_disk_data_into(run->disk_reader, window, room, &got);
        if (r != AR_OK)
            return r == AR_WARN ? AR_OK : r;
        if (archive_write_data_commit(run->writer, got) < 0) {
            warn_message(0, "%s", archive_error_string(run->writer));
            *fatal = true;
            return AR_FATAL;
        }
        *written += static_cast<int64_t>(got);
    }
    return AR_OK;
}

// Copies the entry's data from `source` (the disk reader or an archive),
// holes of sparse files as zeros, also after the last block up to the
// entry's size. -1 when the run cannot go on; a source that fails part way
// is reported under the entry's name and the run goes on.
int copy_entry_data(write_run *run, archive_handle *source, archive_entry *entry)
{
    int64_t written = 0;
    bool fatal = false;
    const void *block;
    size_t length;
    int64_t offset;
    int r = source == run->disk_reader ? read_into_output(run, &written, &fatal) : AR_OK;
    if (fatal)
        return -1;
    while (r == AR_OK && (r = archive_read_data_block(source, &block, &length, &offset)) == AR_OK) {
        if (offset > written) {
            if (!write_zeros(run, entry, offset - written, &fatal))
                return fatal ? -1 : 0;
            written = offset;
        }
        if (!write_checked(run, entry, block, length, &fatal))
            return fatal ? -1 : 0;
        written += static_cast<int64_t>(length);
    }
    if (r == AR_EOF) {
        int64_t size = archive_entry_size(entry);
        if (size > written && !write_zeros(run, entry, size - written, &fatal))
            return fatal ? -1 : 0;
        return 0;
    }
    warn_message(archive_errno(source), "%s: %s", shown_pathname(entry).c_str(), archive_error_string(source));
    note_failure(run);
    if (source == run->disk_reader)
        note_disk_result(run, r);
    return 0;
}

// Writes one entry's header, data and end. A refused entry is a failure of
// the run, except the archive itself met among its own inputs.
void write_entry(write_run *run, archive_handle *source, archive_entry *entry, bool copied)
{
    int r = archive_write_header(run->writer, entry);
    if (r != AR_OK) {
        bool plain = copied ? run->settings->verbose == 0 : run->settings->verbose <= 1;
        if (plain) {
            warn_message(0, "%s: %s", shown_pathname(entry).c_str(), archive_error_string(run->writer));
        } else if (copied) {
            std::fputs(": ", stderr);
            print_safe_name(archive_error_string(run->writer), stderr);
        } else {
            print_verbose_line(run, entry);
            warn_message(0, ": %s", archive_error_string(run->writer));
        }
        if (r == AR_FATAL)
            std::exit(1);
        if (r < AR_WARN) {
            if (std::strcmp(archive_error_string(run->writer), self_add_message) != 0)
                note_failure(run);
            return;
        }
    }
    if (archive_entry_size(entry) > 0) {
        if (copy_entry_data(run, source, entry) < 0)
            std::exit(1);
    } else if (copied) {
        archive_read_data_skip(source);
    }
    r = archive_write_finish_entry(run->writer);
    if (r != AR_OK) {
        warn_message(0, "%s: %s", shown_pathname(entry).c_str(), archive_error_string(run->writer));
        if (r == AR_FATAL)
            std::exit(1);
        if (r < AR_WARN)
            note_failure(run);
    }
}

const char *disk_uname(void *disk_reader, int64_t uid)
{
    return archive_read_disk_uname(static_cast<archive_handle *>(disk_reader), uid);
}

const char *disk_gname(void *disk_reader, int64_t gid)
{
    return archive_read_disk_gname(static_cast<archive_handle *>(disk_reader), gid);
}

owner_name_lookup disk_lookup(const write_run *run) { return {disk_uname, disk_gname, run->disk_reader}; }

// The entries of an @ operand's archive: 0 at its end, else the header
// result that stopped the copy. A header with a warning is reported and
// still copied, as when listing or extracting, so that one doubtful entry
// (an mtree line whose file differs on disk) does not drop every later one.
int copy_archive_members(write_run *run, archive_handle *source)
{
    run_settings *settings = run->settings;
    archive_entry *entry = nullptr;
    int r;
    while ((r = archive_read_next_header(source, &entry)) == AR_OK || r == AR_WARN) {
        if (r == AR_WARN) {
            warn_message(0, "%s", archive_error_string(source));
            note_failure(run);
        }
        int excluded = archive_match_excluded_ae(settings->match_handle, entry);
        if (excluded < 0) {
            if (settings->verbose == 0)
                fail_message(1, 0, "%s", archive_error_string(settings->match_handle));
            std::fputs(": ", stderr);
            print_safe_name(archive_error_string(settings->match_handle), stderr);
            std::exit(1);
        }
        if (excluded != 0 || rewrite_entry_path(settings, entry) != 0)
            continue;
        if ((settings->switches & SW_INTERACTIVE) != 0 && !ask_yes_no("copy '%s'", shown_pathname(entry).c_str()))
            continue;
        apply_owner_overrides(settings, entry, disk_lookup(run));
        apply_mtime_override(settings, entry);
        if (settings->verbose != 0)
            print_verbose_line(run, entry);
        write_entry(run, source, entry, true);
        end_verbose_line(run);
    }
    return r == AR_EOF ? 0 : r;
}

// An @ operand: false when its archive ended in an error, which stops the
// remaining operands.
bool add_archive_operand(write_run *run, const char *name)
{
    run_settings *settings = run->settings;
    const char *file_name = std::strcmp(name, "-") == 0 ? nullptr : name;
    // Its entries would be read back as they are written, without end.
    const disk_file_identity identity =
        file_name != nullptr ? identity_of_file(file_name) : identity_of_handle(GetStdHandle(STD_INPUT_HANDLE));
    if (identity.same_file_as(run->archive)) {
        warn_message(0, "%s: %s", name, self_add_message);
        return true;
    }
    archive_handle *source = archive_read_new();
    if (source == nullptr)
        fail_message(1, ENOMEM, "Out of memory");
    archive_read_support_filter_all(source);
    archive_read_support_format_all(source);
    apply_reader_options(settings, source);
    archive_read_set_options(source, "mtree:checkfs");
    int r = settings->passphrase != nullptr
                ? archive_read_add_passphrase(source, settings->passphrase)
                : archive_read_set_passphrase_callback(source, settings, passphrase_prompt_callback);
    if (r != AR_OK)
        fail_message(1, 0, "%s", archive_error_string(source));
    if (archive_read_open_filename(source, file_name, static_cast<size_t>(settings->bytes_per_block)) != AR_OK) {
        warn_message(0, "%s", archive_error_string(source));
        archive_read_free(source);
        note_failure(run);
        return true;
    }
    bool complete = copy_archive_members(run, source) == 0;
    if (!complete) {
        warn_message(0, "Error reading archive %s: %s", name, archive_error_string(source));
        note_failure(run);
    }
    archive_read_free(source);
    return complete;
}

// Passes one entry from the disk through the link resolver and writes what
// comes back. Returns the entry when the resolver gave it back as it was,
// for the next header (the disk reader clears it), else null.
entry_ptr add_disk_entry(write_run *run, archive_entry *entry)
{
    archive_entry *given = entry;
    archive_entry *second = nullptr;
    link_resolver_linkify(run->links, &entry, &second);
    entry_ptr first_owned(entry), second_owned(second);
    if (entry != nullptr)
        write_entry(run, run->disk_reader, entry, false);
    if (second != nullptr)
        write_entry(run, run->disk_reader, second, false);
    return entry == given ? std::move(first_owned) : entry_ptr();
}

// One file or directory tree from the disk.
void add_operand_tree(write_run *run, const char *path)
{
    run_settings *settings = run->settings;
    archive_handle *disk = run->disk_reader;
    if (note_disk_result(run, archive_read_disk_open(disk, path)) != AR_OK) {
        warn_with_error_of(disk);
        note_failure(run);
        renew_failed_disk_reader(run, true);
        return;
    }
    entry_ptr entry;  // kept from one header to the next while nothing else owns it
    while (!run->disk_reader_fatal) {
        if (entry == nullptr)
            entry.reset(archive_entry_new(disk));
        if (entry == nullptr)
            fail_message(1, ENOMEM, "Out of memory");
        int r = note_disk_result(run, archive_read_next_header2(disk, entry.get()));
        if (r == AR_EOF)
            break;
        if (r != AR_OK) {
            warn_with_error_of(disk);
            if (r == AR_FATAL || r == AR_FAILED)
                note_failure(run);
            if (r == AR_FATAL)
                break;
            if (r == AR_FAILED)
                continue;  // this object is lost; the walk goes on
        }
        apply_owner_overrides(settings, entry.get(), disk_lookup(run));
        apply_mode_override(settings, entry.get());
        if (rewrite_entry_path(settings, entry.get()) != 0)
            continue;
        apply_mtime_override(settings, entry.get());
        if (settings->verbose != 0)
            print_verbose_line(run, entry.get());
        if (archive_entry_filetype(entry.get()) != AE_IFREG)
            archive_entry_set_size(entry.get(), 0);
        entry = add_disk_entry(run, entry.release());
        end_verbose_line(run);
    }
    archive_read_close(disk);
    renew_failed_disk_reader(run, true);
}

// An operand or list item naming a file: relative names are taken in the
// queued directory.
void add_path(write_run *run, const char *path)
{
    if (path[0] != '/')
        enter_queued_directory(run->settings);
    add_operand_tree(run, path);
}

void add_names_from_list(write_run *run)
{
    run_settings *settings = run->settings;
    bool nul_separated = (settings->switches & SW_NULL) != 0;
    name_list_reader *list = name_list_open(settings->names_file, nul_separated);
    while (const char *item = name_list_next(list)) {
        if (run->list_dir_next) {
            if (item[0] != '\0') {
                queue_directory(settings, item);
            } else {
                warn_message(0, "Meaningless argument for -C: ''");
                note_failure(run);
            }
            run->list_dir_next = false;
        } else if (!nul_separated && std::strcmp(item, "-C") == 0) {
            run->list_dir_next = true;
        } else {
            add_path(run, item);
        }
    }
    name_list_close(list);
    if (run->list_dir_next)
        fail_message(1, 0, "Unexpected end of filename list; directory expected after -C");
}

// The command-line operands in order (the driver made sure that every "-C"
// has its directory); a damaged @ archive stops the rest.
void add_operands(write_run *run)
{
    run_settings *settings = run->settings;
    char **argv = settings->scanner.argv;
    int argc = settings->scanner.argc;
    for (int i = 0; i < argc; ++i) {
        const char *operand = argv[i];
        if (std::strcmp(operand, "-C") == 0) {
            queue_directory(settings, argv[++i]);
        } else if (std::strncmp(operand, "-C", 2) == 0) {
            queue_directory(settings, operand + 2);
        } else if (operand[0] == '@') {
            enter_queued_directory(settings);
            if (!add_archive_operand(run, operand + 1))
                return;
        } else {
            add_path(run, operand);
        }
    }
}

// The names the resolver still holds: each is read again from its source
// path, so that the disk reader stands on its data.
void write_deferred_links(write_run *run)
{
    for (;;) {
        archive_entry *pending = nullptr;
        archive_entry *unused = nullptr;
        link_resolver_linkify(run->links, &pending, &unused);
        if (pending == nullptr)
            return;
        entry_ptr owned(pending);
        archive_handle *disk = run->disk_reader;
        if (note_disk_result(run, archive_read_disk_open(disk, archive_entry_sourcepath(pending))) != AR_OK) {
            warn_with_error_of(disk);
            note_failure(run);
            renew_failed_disk_reader(run, false);
            continue;
        }
        entry_ptr scratch(archive_entry_new(nullptr));
        if (scratch == nullptr)
            fail_message(1, ENOMEM, "Out of memory");
        int r = note_disk_result(run, archive_read_next_header2(disk, scratch.get()));
        scratch.reset();
        if (r != AR_OK) {
            warn_with_error_of(disk);
            note_failure(run);
        }
        if (r == AR_OK || r == AR_WARN)
            write_entry(run, disk, pending, false);
        archive_read_close(disk);
        renew_failed_disk_reader(run, false);
    }
}

// Offers to enter a directory whose walk entry was excluded: entries below
// it can still be included.
void on_excluded_entry(archive_handle *disk, void *data, archive_entry *entry)
{
    const run_settings *settings = static_cast<write_run *>(data)->settings;
    if ((settings->switches & SW_NO_RECURSION) != 0 || !archive_read_disk_can_descend(disk))
        return;
    if ((settings->switches & SW_INTERACTIVE) != 0 && !ask_yes_no("add '%s'", shown_pathname(entry).c_str()))
        return;
    archive_read_disk_descend(disk);
}

// Every entry the match handle kept: -w may drop it (with all below it),
// directories are entered unless -n.
int on_disk_entry_filter(archive_handle *disk, void *data, archive_entry *entry)
{
    const run_settings *settings = static_cast<write_run *>(data)->settings;
    if ((settings->switches & SW_INTERACTIVE) != 0 && !ask_yes_no("add '%s'", shown_pathname(entry).c_str()))
        return 0;
    if ((settings->switches & SW_NO_RECURSION) == 0 && archive_read_disk_can_descend(disk))
        archive_read_disk_descend(disk);
    return 1;
}

// The disk reader of the run; while `selecting` (the operands and lists)
// the match handle and the callbacks choose what is walked.
void prepare_disk_reader(write_run *run, bool selecting)
{
    run_settings *settings = run->settings;
    archive_handle *disk = archive_read_disk_create();
    if (disk == nullptr)
        fail_message(1, 0, "Cannot create read_disk object");
    run->disk_reader = disk;
    switch (settings->link_follow) {
    case 'H':
        archive_read_disk_set_symlink_hybrid(disk);
        break;
    case 'L':
        archive_read_disk_set_symlink_logical(disk);
        break;
    default:
        archive_read_disk_set_symlink_physical(disk);
        break;
    }
    if (selecting) {
        archive_read_disk_set_matching(disk, settings->match_handle, on_excluded_entry, run);
        archive_read_disk_set_metadata_filter_callback(disk, on_disk_entry_filter, run);
    }
    archive_read_disk_set_behavior(disk, static_cast<int>(settings->disk_read_flags));
    archive_read_disk_use_standard_lookup(disk);  // refused on this platform; names stay unknown
}

void renew_failed_disk_reader(write_run *run, bool selecting)
{
    if (!run->disk_reader_fatal)
        return;
    archive_read_free(run->disk_reader);
    prepare_disk_reader(run, selecting);
    run->disk_reader_fatal = false;
}

// The writer while entries go in. A run that ends the process before the
// archive is complete gives it up, so that an archive being replaced keeps
// what it held and no temporary file stays beside it.
archive_handle *unfinished_writer = nullptr;

void give_up_unfinished_writer()
{
    archive_handle *writer = std::exchange(unfinished_writer, nullptr);
    if (writer == nullptr)
        return;
    archive_write_fail(writer);
    archive_write_free(writer);
}

}  // namespace

void build_archive(run_settings *settings, archive_handle *writer)
{
    static const bool give_up_at_exit = std::atexit(give_up_unfinished_writer) == 0;
    (void)give_up_at_exit;
    unfinished_writer = writer;
    write_run run{settings, writer};
    run.archive = settings->archive_name != nullptr ? identity_of_file(settings->archive_name)
                                                    : identity_of_handle(GetStdHandle(STD_OUTPUT_HANDLE));
    allocate_copy_buffer(&run);
    run.links = link_resolver_create();
    if (run.links == nullptr)
        fail_message(1, 0, "cannot create link resolver");
    link_resolver_set_strategy(run.links, archive_format(writer));
    prepare_disk_reader(&run, true);

    if (settings->names_file != nullptr)
        add_names_from_list(&run);
    add_operands(&run);
    archive_read_disk_set_matching(run.disk_reader, nullptr, nullptr, nullptr);
    archive_read_disk_set_metadata_filter_callback(run.disk_reader, nullptr, nullptr);
    write_deferred_links(&run);
    if (archive_write_close(writer) != AR_OK) {
        warn_message(0, "%s", archive_error_string(writer));
        settings->exit_status = 1;
    }
    std::free(run.copy_buffer);
    link_resolver_free(run.links);
    archive_read_free(run.disk_reader);
    if ((settings->switches & SW_TOTALS) != 0)
        std::fprintf(stderr, "Total bytes written: %jd\n", static_cast<intmax_t>(archive_filter_bytes(writer, -1)));
    unfinished_writer = nullptr;
    archive_write_free(writer);
}
