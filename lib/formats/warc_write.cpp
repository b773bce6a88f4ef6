// The WARC writer: each regular file becomes one "resource" record, after one
// "warcinfo" record that names the software.
#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "core/byte_order.h"
#include "disk/file_layer.h"
#include "formats/warc_format.h"
#include "tessarolin/entry.h"
#include "win.h"
#include "write/write_handle.h"

namespace {

constexpr char warcinfo_content[] = "software: tessarolin/3.8.11\r\nformat: WARC file version 1.0\r\n";
constexpr size_t warcinfo_length = sizeof warcinfo_content - 1;
static_assert(warcinfo_length == 60);
constexpr char record_end[] = "\r\n\r\n";
constexpr size_t record_end_length = sizeof record_end - 1;
// Record headers are built in a buffer of this size and must stay below it.
constexpr size_t header_limit = 512;

enum warc_record_type { WARC_WARCINFO = 1, WARC_METADATA = 2, WARC_RESOURCE = 3 };

struct warc_record {
    int type = 0;
    const char *target_uri = nullptr;
    const char *record_id = nullptr;  // none: a fresh one is made
    int64_t record_time = 0;
    int64_t modification_time = 0;
    const char *content_type = nullptr;
    uint64_t content_length = 0;
};

struct warc_writer_state {
    bool omit_warcinfo = false;  // also set once the warcinfo record is out
    int64_t now = 0;             // the date of every record
    uint16_t file_type = 0;      // of the entry whose record is open
    uint64_t remaining = 0;      // content bytes still expected
};

warc_writer_state *state_of(archive_write *a) { return static_cast<warc_writer_state *>(a->format_data); }

// Header text in a fixed buffer; a line that does not fit marks it overflowed.
struct header_text {
    char text[header_limit];
    size_t length = 0;
    bool overflow = false;

#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    void line(const char *format, ...)
    {
        if (overflow)
            return;
        va_list ap;
        va_start(ap, format);
        const int n = std::vsnprintf(text + length, header_limit - length, format, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) + 2 >= header_limit - length) {
            overflow = true;
            return;
        }
        length += static_cast<size_t>(n);
        text[length++] = '\r';
        text[length++] = '\n';
    }

    // "name: YYYY-MM-DDThh:mm:ssZ"; left out when the time cannot be broken down.
    void time_line(const char *name, int64_t seconds)
    {
        struct tm broken {};
        char stamp[32];
        if (_gmtime64_s(&broken, &seconds) != 0 || std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &broken) == 0)
            return;
        line("%s: %s", name, stamp);
    }
};

// A fresh version-4 UUID in "<urn:uuid:...>".
bool make_record_id(char (&id)[64])
{
    unsigned char bytes[16];
    if (random_bytes(bytes, sizeof bytes) != AR_OK)
        return false;
    const uint32_t w0 = load_le32(bytes);
    const uint32_t w1 = (load_le32(bytes + 4) & ~uint32_t{0xF000}) | 0x4000;
    const uint32_t w2 = (load_le32(bytes + 8) & 0x3FFFFFFF) | 0x80000000;
    const uint32_t w3 = load_le32(bytes + 12);
    std::snprintf(id, sizeof id, "<urn:uuid:%08x-%04x-%04x-%04x-%04x%08x>", w0, w1 >> 16, w1 & 0xFFFF, w2 >> 16,
                  w2 & 0xFFFF, w3);
    return true;
}

// A path that is already a URI ("scheme://...") keeps its own scheme; any
// other becomes a file URI.
const char *uri_prefix(const char *path)
{
    const char *colon = std::strchr(path, ':');
    return colon != nullptr && std::strncmp(colon + 1, "//", 2) == 0 ? "" : "file://";
}

// The record's header through its empty line into *out; its length, or -1
// for an unknown type or a header of header_limit bytes or more.
int build_header(const warc_record &record, header_text *out)
{
    static constexpr const char *type_names[] = {nullptr, "warcinfo", "metadata", "resource"};
    if (record.type < WARC_WARCINFO || record.type > WARC_RESOURCE)
        return -1;
    out->line("WARC/1.0");
    out->line("WARC-Type: %s", type_names[record.type]);
    if (record.target_uri != nullptr)
        out->line("WARC-Target-URI: %s%s", uri_prefix(record.target_uri), record.target_uri);
    out->time_line("WARC-Date", record.record_time);
    out->time_line("Last-Modified", record.modification_time);
    char id[64];
    if (record.record_id == nullptr && !make_record_id(id))
        return -1;
    out->line("WARC-Record-ID: %s", record.record_id != nullptr ? record.record_id : id);
    if (record.content_type != nullptr)
        out->line("Content-Type: %s", record.content_type);
    char length[24];
    *std::to_chars(length, length + sizeof length - 1, record.content_length).ptr = '\0';
    out->line("Content-Length: %s", length);
    out->line("%s", "");
    return out->overflow ? -1 : static_cast<int>(out->length);
}

int write_warcinfo(archive_write *a, warc_writer_state *warc)
{
    warc_record info;
    info.type = WARC_WARCINFO;
    info.record_time = info.modification_time = warc->now;
    info.content_type = "application/warc-fields";
    info.content_length = warcinfo_length;
    header_text header;
    if (build_header(info, &header) < 0) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Cannot archive warcinfo record");
        return AR_FAILED;
    }
    char record[header_limit + warcinfo_length + record_end_length];
    std::memcpy(record, header.text, header.length);
    std::memcpy(record + header.length, warcinfo_content, warcinfo_length);
    std::memcpy(record + header.length + warcinfo_length, record_end, record_end_length);
    const int r = __archive_write_emit(a, record, header.length + warcinfo_length + record_end_length);
    if (r != AR_OK)
        return r;
    warc->omit_warcinfo = true;
    return AR_OK;
}

int warc_options(archive_write *a, const char *key, const char *value)
{
    if (std::strcmp(key, "omit-warcinfo") != 0)
        return AR_WARN;
    warc_writer_state *warc = state_of(a);
    if (value == nullptr) {
        warc->omit_warcinfo = false;
        return AR_OK;
    }
    if (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0) {
        warc->omit_warcinfo = true;
        return AR_OK;
    }
    return AR_WARN;
}

int warc_write_header(archive_write *a, archive_entry *entry)
{
    warc_writer_state *warc = state_of(a);
    warc->file_type = 0;
    warc->remaining = 0;
    if (!warc->omit_warcinfo) {
        const int r = write_warcinfo(a, warc);
        if (r != AR_OK)
            return r;
    }
    const char *path = archive_entry_pathname(entry);
    if (path == nullptr || path[0] == '\0') {
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "Invalid filename");
        return AR_WARN;
    }
    // A line break would end the target URI line and let the name forge
    // header lines of its own; a URI with white space is passed over when
    // read, so the file would be lost without a word.
    if (std::strpbrk(path, "\r\n") != nullptr) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "%s: WARC format cannot archive a name with a line break", path);
        return AR_FAILED;
    }
    if (std::strpbrk(path, " \t\v\f") != nullptr) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "%s: WARC format cannot archive a name with white space", path);
        return AR_FAILED;
    }
    if (archive_entry_filetype(entry) != AE_IFREG) {
        __archive_write_refuse_filetype(a, entry, "WARC");
        return AR_FAILED;
    }
    // Read, a target URI ending in '/' names no file and its record is passed over.
    if (path[std::strlen(path) - 1] == '/') {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "%s: WARC format cannot archive a name ending in '/'", path);
        return AR_FAILED;
    }
    // So is one whose scheme names no file (or an http URI without a path).
    if (warc::name_from_uri(std::string(uri_prefix(path)) + path).empty()) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "%s: WARC format cannot archive a name that is a URI of no file",
                          path);
        return AR_FAILED;
    }
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) {
        archive_set_error(a, AR_ERRNO_MISC, "Size required");
        return AR_FAILED;
    }
    warc_record resource;
    resource.type = WARC_RESOURCE;
    resource.target_uri = path;
    resource.record_time = warc->now;
    resource.modification_time = archive_entry_mtime(entry);
    resource.content_length = static_cast<uint64_t>(archive_entry_size(entry));
    header_text header;
    if (build_header(resource, &header) < 0) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "WARC resource header is too large");
        return AR_FATAL;
    }
    const int r = __archive_write_emit(a, header.text, header.length);
    if (r != AR_OK)
        return r;
    // Only a record whose header went out is open for data and its end.
    warc->file_type = AE_IFREG;
    warc->remaining = resource.content_length;
    return AR_OK;
}

ar_ssize_t warc_write_data(archive_write *a, const void *buffer, size_t length)
{
    warc_writer_state *warc = state_of(a);
    if (warc->file_type != AE_IFREG)
        return static_cast<ar_ssize_t>(length);
    length = static_cast<size_t>(std::min<uint64_t>(length, warc->remaining));
    const int r = __archive_write_emit(a, buffer, length);
    if (r != AR_OK)
        return r;
    warc->remaining -= length;
    return static_cast<ar_ssize_t>(length);
}

int warc_finish_entry(archive_write *a)
{
    warc_writer_state *warc = state_of(a);
    if (warc->file_type == AE_IFREG) {
        if (warc->remaining > 0) {
            archive_set_error(a, AR_ERRNO_MISC, "WARC entry is shorter than Content-Length");
            return AR_FATAL;
        }
        const int r = __archive_write_emit(a, record_end, record_end_length);
        if (r != AR_OK)
            return r;
    }
    warc->file_type = 0;
    return AR_OK;
}

int warc_free(archive_write *a)
{
    delete state_of(a);
    a->format_data = nullptr;
    return AR_OK;
}

constexpr write_format_ops warc_ops = {.options = warc_options,
                                       .write_header = warc_write_header,
                                       .write_data = warc_write_data,
                                       .finish_entry = warc_finish_entry,
                                       .free = warc_free};

}  // namespace

int archive_write_set_format_warc(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_set_format_warc") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    __archive_write_release_format(a);
    auto *warc = new (std::nothrow) warc_writer_state{};
    if (warc == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate warc data");
        return AR_FATAL;
    }
    warc->now = static_cast<int64_t>(std::time(nullptr));
    a->format_data = warc;
    // Options reach the writer under the module name "warc".
    a->format_name = "warc";
    a->format = warc_ops;
    a->archive_format = AR_FORMAT_WARC;
    a->archive_format_name = "WARC/1.0";
    return AR_OK;
}
