// The writers, through a round trip. The first input byte chooses a writer
// (format and options), the second a filter; the rest is read as an archive
// with every built-in filter and format reader. Each entry read (at most
// max_entries, with at most max_data bytes of data) is written through the
// chosen writer into memory, and the result is read back and compared with
// what that format keeps: names, types, sizes, data and link targets.
// A writer may refuse an entry with a message; it must not crash, and it must
// not write what its own reader cannot read or reads back differently.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "read_drain.h"

namespace {

constexpr size_t max_entries = 12;
constexpr size_t max_data = 64 * 1024;
constexpr size_t max_output = 8 * 1024 * 1024;
constexpr const char *passphrase = "roundtrip";

// What a format keeps of an entry, beyond not failing to read back.
enum keeps : unsigned {
    in_order = 1,        // entries come back one for one, in order, with their names
    base_names = 2,      // only the last path element is kept (with in_order)
    symlinks = 4,        // symbolic links and their targets
    hardlinks = 8,       // hard-link targets
    other_types = 16,    // directories, devices, FIFOs
    files_only = 32,     // only regular files are stored; others are refused
    sorted = 64,         // regular files come back, named as given, in any order
    data_only = 128,     // regular files' data comes back, under other names, in any order
    one_file = 256,      // a single regular file, read back by the raw reader
    not_read = 512,      // no reader: only the writing is checked
    // Kept only when the reader can seek, which a filter prevents:
    seek_symlinks = 1024,  // symbolic links (marked in the closing directory alone)
    seek_all = 2048,       // everything (the reader starts from the closing directory)
    uri_names = 4096,      // a name that is a URI ("scheme://...") comes back as the file it names
};

struct writer_choice {
    const char *format;
    const char *options;
    unsigned keeps;
};

constexpr unsigned tar_keeps = in_order | symlinks | hardlinks | other_types;
constexpr unsigned cpio_keeps = in_order | symlinks | other_types;

constexpr writer_choice writers[] = {
    {"ustar", nullptr, tar_keeps},
    {"pax", nullptr, tar_keeps},
    {"paxr", nullptr, tar_keeps},
    {"gnutar", nullptr, tar_keeps},
    {"v7tar", nullptr, tar_keeps},
    {"odc", nullptr, cpio_keeps},
    {"newc", nullptr, cpio_keeps},
    {"bin", nullptr, cpio_keeps},
    {"pwb", nullptr, cpio_keeps},
    {"zip", "zip:compression=store", in_order | symlinks | seek_symlinks},
    {"zip", "zip:compression=deflate", in_order | symlinks | seek_symlinks},
    {"zip", "zip:encryption=traditional", in_order | symlinks | seek_symlinks},
    {"7zip", "7zip:compression=copy", sorted | seek_all},
    {"7zip", "7zip:compression=deflate", sorted | seek_all},
    {"7zip", "7zip:compression=ppmd", sorted | seek_all},
    {"iso9660", nullptr, sorted},
    {"iso9660", "iso9660:!rockridge,!joliet", data_only},
    {"iso9660", "iso9660:joliet=long,rockridge=strict,zisofs", sorted},
    {"argnu", nullptr, in_order | base_names | files_only},
    {"arbsd", nullptr, in_order | base_names | files_only},
    {"shar", nullptr, not_read},
    {"shardump", nullptr, not_read},
    {"mtree", nullptr, not_read},
    {"warc", nullptr, in_order | files_only | uri_names},
    {"raw", nullptr, one_file},
};

constexpr const char *filters[] = {nullptr, "gzip", "compress", "uuencode", "b64encode"};

// ROUNDTRIP_TRACE in the environment lists the entries written and keeps
// the archive made in roundtrip.out, for replays.
const bool trace = std::getenv("ROUNDTRIP_TRACE") != nullptr;

std::string text_or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

[[noreturn]] void fault(const char *what, const std::string &detail = {})
{
    std::fprintf(stderr, "roundtrip fault: %s %s\n", what, detail.c_str());
    std::abort();
}

struct held_entry {
    archive_entry *entry;
    std::string data;
};

// Entries stay bound to the handle that read them (their names convert
// through it), so the reader is freed after them.
struct held_entries {
    std::vector<held_entry> list;
    archive_handle *reader = nullptr;
    bool cut_short = false;  // more entries followed the count read
    held_entries() = default;
    held_entries(const held_entries &) = delete;
    held_entries &operator=(const held_entries &) = delete;
    ~held_entries()
    {
        for (auto &held : list)
            archive_entry_free(held.entry);
        if (reader != nullptr)
            archive_read_free(reader);
    }
};

// The entry's data from offset 0, holes as zeros, up to `limit` bytes; false
// when the reader failed.
bool read_data(archive_handle *handle, size_t limit, std::string *data)
{
    const void *buffer;
    size_t length;
    int64_t offset;
    int status;
    while ((status = archive_read_data_block(handle, &buffer, &length, &offset)) == AR_OK || status == AR_WARN) {
        if (offset < 0 || static_cast<uint64_t>(offset) >= limit)
            continue;
        const size_t at = static_cast<size_t>(offset);
        if (data->size() < at)
            data->resize(at, '\0');
        const size_t take = std::min(length, limit - at);
        data->replace(at, std::min(take, data->size() - at), static_cast<const char *>(buffer), take);
    }
    return status == AR_EOF;
}

// Every entry of the archive (at most `count`), with `limit` bytes of data at
// most; the status that ended the reading (AR_EOF at the end).
int read_entries(archive_handle *handle, fuzz::memory_source *source, size_t count, size_t limit, held_entries *out)
{
    out->reader = handle;
    if (fuzz::open_memory(handle, source) != AR_OK)
        return AR_FATAL;
    while (out->list.size() < count) {
        archive_entry *entry = nullptr;
        const int status = archive_read_next_header(handle, &entry);
        if (status != AR_OK && status != AR_WARN)
            return status;
        held_entry held{archive_entry_clone(entry), {}};
        const bool complete = read_data(handle, limit, &held.data);
        out->list.push_back(std::move(held));
        if (!complete)
            return AR_FATAL;
    }
    archive_entry *entry = nullptr;
    const int status = archive_read_next_header(handle, &entry);
    out->cut_short = status == AR_OK || status == AR_WARN;
    return out->cut_short ? AR_EOF : status;
}

struct output {
    std::string bytes;
    bool overflowed = false;
};

ar_ssize_t collect(archive_handle *, void *client_data, const void *buffer, size_t length)
{
    auto *out = static_cast<output *>(client_data);
    if (out->bytes.size() + length > max_output) {
        out->overflowed = true;
        return -1;
    }
    out->bytes.append(static_cast<const char *>(buffer), length);
    return static_cast<ar_ssize_t>(length);
}

// A refusal must say why.
void check_refusal(archive_handle *handle, int status, const char *step)
{
    if (status < AR_WARN && archive_error_string(handle) == nullptr)
        fault("refusal without a message from", step);
}

struct written {
    held_entries accepted;  // the entries as the writer left them, with the data given
    bool exact = true;      // every step answered AR_OK, so the read-back is compared
    bool complete = false;  // the archive was closed without a fatal error
};

void write_entries(const writer_choice &choice, const char *filter, const held_entries &input, output *out,
                   written *result)
{
    archive_handle *handle = archive_write_new();
    archive_write_set_format_by_name(handle, choice.format);
    if (filter != nullptr && archive_write_add_filter_by_name(handle, filter) != AR_OK)
        fault("filter refused", filter);
    if (choice.options != nullptr && archive_write_set_options(handle, choice.options) != AR_OK)
        fault("options refused", choice.options);
    archive_write_set_passphrase(handle, passphrase);
    archive_write_set_bytes_per_block(handle, 0);
    if (archive_write_open(handle, out, nullptr, collect, nullptr, nullptr) != AR_OK)
        fault("open failed", archive_error_string(handle));
    bool fatal = false;
    for (const held_entry &held : input.list) {
        archive_entry *entry = archive_entry_clone(held.entry);
        // Sizes beyond the data held would have the writer pad (and compress)
        // zeros for long; larger sizes are tried by the format tests.
        const int64_t held_size = static_cast<int64_t>(held.data.size());
        if (((archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr) ||
             archive_entry_size(entry) > static_cast<int64_t>(max_data)) &&
            archive_entry_size(entry) != held_size) {
            archive_entry_set_size(entry, held_size);
            archive_entry_sparse_clear(entry);  // its blocks may lie beyond the new size
        }
        int status = archive_write_header(handle, entry);
        check_refusal(handle, status, "header");
        if (trace)
            std::fprintf(stderr, "write '%s' type %o size %lld: %d %s\n", archive_entry_pathname(entry),
                         archive_entry_filetype(entry), static_cast<long long>(archive_entry_size(entry)), status,
                         status != AR_OK ? text_or_empty(archive_error_string(handle)).c_str() : "");
        if (trace && archive_entry_sparse_reset(entry) > 0) {
            int64_t offset, length;
            while (archive_entry_sparse_next(entry, &offset, &length) == AR_OK)
                std::fprintf(stderr, "  sparse %lld %lld\n", static_cast<long long>(offset),
                             static_cast<long long>(length));
        }
        if (status == AR_FATAL) {
            archive_entry_free(entry);
            fatal = true;
            break;
        }
        if (status == AR_FAILED) {
            archive_entry_free(entry);
            continue;
        }
        if (status != AR_OK)
            result->exact = false;
        const int64_t size = archive_entry_size(entry);
        std::string data = size > 0 ? held.data.substr(0, static_cast<size_t>(size)) : std::string();
        if (!data.empty()) {
            const ar_ssize_t n = archive_write_data(handle, data.data(), data.size());
            if (n < 0) {
                check_refusal(handle, static_cast<int>(n), "data");
                result->exact = false;
                if (n == AR_FATAL) {
                    archive_entry_free(entry);
                    fatal = true;
                    break;
                }
            } else if (static_cast<size_t>(n) != data.size()) {
                result->exact = false;
            }
        }
        status = archive_write_finish_entry(handle);
        check_refusal(handle, status, "finish");
        if (status != AR_OK)
            result->exact = false;
        result->accepted.list.push_back({entry, std::move(data)});
        if (status == AR_FATAL) {
            fatal = true;
            break;
        }
    }
    const int status = archive_write_close(handle);
    check_refusal(handle, status, "close");
    if (status != AR_OK)
        result->exact = false;
    result->complete = !fatal && status >= AR_WARN && !out->overflowed;
    archive_write_free(handle);
}

// The writers store '\\' as the separator '/'.
std::string slashed(const char *path)
{
    std::string out = text_or_empty(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// The path as the readers give it back: '/' separators, no "./" or empty
// elements, no final '/'.
std::string normal_path(const char *path)
{
    std::string in = slashed(path), out;
    size_t at = 0;
    while (at <= in.size()) {
        size_t end = in.find('/', at);
        if (end == std::string::npos)
            end = in.size();
        const std::string element = in.substr(at, end - at);
        if (!element.empty() && element != ".") {
            if (!out.empty())
                out += '/';
            out += element;
        }
        at = end + 1;
    }
    return out;
}

std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_plain_file(archive_entry *entry)
{
    return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
}

bool names_directory(archive_entry *entry)
{
    const std::string path = text_or_empty(archive_entry_pathname(entry));
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

void compare_entry(unsigned keeps, const held_entry &sent, const held_entry &back, size_t index)
{
    const unsigned type = archive_entry_filetype(sent.entry), type_back = archive_entry_filetype(back.entry);
    const std::string where = "entry " + std::to_string(index) + " '" +
                              text_or_empty(archive_entry_pathname(sent.entry)) + "' (type " + std::to_string(type) +
                              ") read back as '" + text_or_empty(archive_entry_pathname(back.entry)) + "' (type " +
                              std::to_string(type_back) + ")";
    // The member name of ar is what follows the last '/' alone.
    const std::string name = (keeps & base_names) ? base_name(text_or_empty(archive_entry_pathname(sent.entry)))
                                                  : normal_path(archive_entry_pathname(sent.entry));
    const std::string name_back = (keeps & base_names) ? text_or_empty(archive_entry_pathname(back.entry))
                                                       : normal_path(archive_entry_pathname(back.entry));
    const bool named_by_uri =
        (keeps & uri_names) && text_or_empty(archive_entry_pathname(sent.entry)).find("://") != std::string::npos;
    if (name != name_back && !named_by_uri)
        fault("name changed", where);
    if (archive_entry_hardlink(sent.entry) != nullptr) {
        if ((keeps & hardlinks) && normal_path(archive_entry_hardlink(sent.entry)) !=
                                       normal_path(archive_entry_hardlink(back.entry)))
            fault("hard-link target changed", where);
        return;
    }
    if (archive_entry_hardlink(back.entry) != nullptr)
        return;  // a reader that links entries by identity
    if (type == AE_IFREG && names_directory(sent.entry))
        return;  // read back as a directory, as a final separator says
    if (name.empty())
        return;  // no final '/' marks an unnamed directory in the old tar header
    if (type == AE_IFREG) {
        if (type_back != AE_IFREG)
            fault("regular file changed type", where);
        // A streamed archive may learn the size only after the data.
        if (archive_entry_size_is_set(back.entry) &&
            archive_entry_size(back.entry) != static_cast<int64_t>(sent.data.size()))
            fault("size changed", where + " " + std::to_string(archive_entry_size(back.entry)));
        if (back.data != sent.data)
            fault("data changed", where);
    } else if (type == AE_IFLNK && (keeps & symlinks)) {
        if (type_back != AE_IFLNK ||
            slashed(archive_entry_symlink(sent.entry)) != slashed(archive_entry_symlink(back.entry)))
            fault("symbolic link changed", where + " target of " +
                                               std::to_string(text_or_empty(archive_entry_symlink(sent.entry)).size()) +
                                               " bytes read back as " +
                                               std::to_string(text_or_empty(archive_entry_symlink(back.entry)).size()));
    } else if ((keeps & other_types) && type != 0 && type != AE_IFLNK && type_back != type) {
        fault("type changed", where);
    }
}

// Regular files as (name, data), sorted, leaving out the names in `skip`;
// names left empty unless `named`.
std::vector<std::pair<std::string, std::string>> sorted_files(const held_entries &entries, bool named,
                                                              const std::set<std::string> &skip)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const held_entry &held : entries.list) {
        const std::string path = normal_path(archive_entry_pathname(held.entry));
        if (is_plain_file(held.entry) && skip.count(path) == 0)
            files.emplace_back(named ? path : "", held.data);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// True when two entries name one path, or one names a path within the
// other, or a path has a ".." element: the tree-building formats merge or
// refuse those, so their files are not compared.
bool paths_overlap(const held_entries &entries)
{
    std::vector<std::string> paths;
    for (const held_entry &held : entries.list) {
        const std::string path = normal_path(archive_entry_pathname(held.entry));
        if (path.empty() || ("/" + path + "/").find("/../") != std::string::npos)
            return true;
        paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    for (size_t i = 1; i < paths.size(); ++i) {
        if (paths[i] == paths[i - 1] || paths[i].compare(0, paths[i - 1].size() + 1, paths[i - 1] + "/") == 0)
            return true;
    }
    return false;
}

void compare(unsigned keeps, const written &sent, const held_entries &back)
{
    if (keeps & in_order) {
        std::vector<const held_entry *> expected;
        for (const held_entry &held : sent.accepted.list) {
            if (!(keeps & files_only) || archive_entry_filetype(held.entry) == AE_IFREG)
                expected.push_back(&held);
        }
        if (expected.size() != back.list.size())
            fault("entry count changed", std::to_string(expected.size()) + " -> " + std::to_string(back.list.size()));
        for (size_t i = 0; i < expected.size(); ++i)
            compare_entry(keeps, *expected[i], back.list[i], i);
    } else if (keeps & (sorted | data_only)) {
        if (paths_overlap(sent.accepted))
            return;
        // Other entries may come back as regular files, and either name of
        // a hard link may come back as the one holding the data.
        std::set<std::string> others;
        for (const held_entry &held : sent.accepted.list) {
            if (!is_plain_file(held.entry) && archive_entry_filetype(held.entry) != AE_IFDIR)
                others.insert(normal_path(archive_entry_pathname(held.entry)));
            if (archive_entry_hardlink(held.entry) != nullptr)
                others.insert(normal_path(archive_entry_hardlink(held.entry)));
        }
        const bool named = keeps & sorted;
        if (!named && !others.empty())
            return;  // renamed, they cannot be told apart
        const auto files = sorted_files(sent.accepted, named, others);
        const auto files_back = sorted_files(back, named, others);
        if (files != files_back) {
            std::string listing;
            for (const auto *list : {&files, &files_back}) {
                listing += list == &files ? "\nwritten:" : "\nread back:";
                for (const auto &[name, data] : *list)
                    listing += " '" + name + "' (" + std::to_string(data.size()) + ")";
            }
            fault("regular files changed", listing);
        }
    } else if (keeps & one_file) {
        if (sent.accepted.list.size() == 1 && !sent.accepted.list[0].data.empty() &&
            (back.list.size() != 1 || back.list[0].data != sent.accepted.list[0].data))
            fault("raw data changed", std::to_string(back.list.size()) + " entries, format " +
                                          std::to_string(archive_format(back.reader)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const writer_choice &choice = writers[data[0] % (sizeof writers / sizeof writers[0])];
    const char *filter = filters[data[1] % (sizeof filters / sizeof filters[0])];

    held_entries input;
    fuzz::memory_source input_source{data + 2, size - 2, 0, 0};
    archive_handle *input_reader = fuzz::new_builtin_reader();
    archive_read_add_passphrase(input_reader, passphrase);
    read_entries(input_reader, &input_source, max_entries, max_data, &input);
    if (input.list.empty())
        return 0;

    output out;
    written sent;
    write_entries(choice, filter, input, &out, &sent);
    unsigned keeps = choice.keeps;
    if (filter != nullptr && (keeps & seek_all))
        keeps = not_read;
    if (filter != nullptr && (keeps & seek_symlinks))
        keeps &= ~symlinks;
    if (trace) {
        if (FILE *file = std::fopen("roundtrip.out", "wb")) {
            std::fwrite(out.bytes.data(), 1, out.bytes.size(), file);
            std::fclose(file);
        }
    }
    if (!sent.complete || (keeps & not_read))
        return 0;

    fuzz::memory_source source{reinterpret_cast<const uint8_t *>(out.bytes.data()), out.bytes.size(), 0, 0};
    // Raw data may look like an archive: only the raw reader is asked.
    archive_handle *reader = fuzz::new_builtin_reader(!(keeps & one_file));
    if (keeps & one_file) {
        archive_read_support_format_raw(reader);
        archive_read_support_format_empty(reader);
    }
    archive_read_add_passphrase(reader, passphrase);
    held_entries back;
    const int status = read_entries(reader, &source, 4 * max_entries + 64, max_data + 1, &back);
    if (status != AR_EOF)
        fault("own output not readable:", std::string(choice.format) + " " + text_or_empty(archive_error_string(reader)));
    // Writers that store each directory of a path as an entry of its own
    // (ISO 9660) may give back more entries than the count read.
    if (sent.exact && !back.cut_short)
        compare(keeps, sent, back);
    return 0;
}
