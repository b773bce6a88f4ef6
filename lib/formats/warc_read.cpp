// The WARC reader: "resource" and "response" records whose target URI names a
// file become regular files; every other record is passed over.
//
// A record is a version line and header lines, each ended by CR LF, an empty
// line, Content-Length bytes of content and CR LF CR LF.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>
#include <optional>
#include <string_view>

#include "core/archive_string.h"
#include "formats/warc_format.h"
#include "read/read_handle.h"
#include "tessarolin/entry.h"
#include "tessarolin/write.h"
#include "win.h"

namespace {

// Turns an input into one entry for each record that names a file, looking at bytes through the
// read-ahead window and discarding them once they are done with. The header step parses the fields
// while they are still in the window and leaves the input at the first content byte. Data calls
// then hand out pieces of the content, and the skip step takes the rest and the record end, so the
// next header starts at a version line. The state behind the format's data pointer carries the
// counts between these calls; registration creates it and cleanup frees it.
constexpr size_t version_bytes = 12;
constexpr uint32_t oldest_version = 1200;  // 0.12
constexpr uint32_t newest_version = 10000;  // 1.0
constexpr int64_t record_end_length = 4;
// A header is searched for in growing windows up to this size; records with
// longer headers are refused rather than buffered without bound.
constexpr size_t header_limit = size_t{1} << 20;

// Counts for the record whose header was read last. content_delivered runs ahead of the input by
// unconsumed bytes: the block handed out last is counted as delivered but is still in the window.
struct warc_reader_state {
    int64_t content_length = 0;
    int64_t content_delivered = 0;
    int64_t unconsumed = 0;
    // Empty when the current record is no entry.
    archive_string file_name;
};

warc_reader_state *state_of(archive_read *a) { return static_cast<warc_reader_state *>(a->format->data); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    return text;
}

// "WARC/M.m" or "WARC/M.mm" as M * 10000 + m * 100; 0 when the bytes are no
// version line (one from 0.12 on ends in CR LF, an older one in a blank).
uint32_t read_version(std::string_view bytes)
{
    // The longest form, "WARC/0.12" with CR LF, takes 11 bytes, so with 12 present the fixed
    // indexes below stay in range. "WARC/1.0" gives 10000 and "WARC/0.18" gives 1800.
    if (bytes.size() < version_bytes || !bytes.starts_with("WARC/") || !is_digit(bytes[5]) || bytes[6] != '.' ||
        !is_digit(bytes[7]))
        return 0;
    uint32_t minor = static_cast<uint32_t>(bytes[7] - '0');
    size_t end = 8;
    if (is_digit(bytes[8])) {
        minor = minor * 10 + static_cast<uint32_t>(bytes[8] - '0');
        end = 9;
    }
    const uint32_t version = static_cast<uint32_t>(bytes[5] - '0') * 10000 + minor * 100;
    if (version >= oldest_version)
        return bytes.substr(end, 2) == "\r\n" ? version : 0;
    return is_blank(bytes[end]) ? version : 0;
}

// The value of a header field: what follows "CR LF name:" up to the next
// CR LF. The name is case-sensitive and must start a line.
std::optional<std::string_view> find_field(std::string_view header, std::string_view name)
{
    // Starting at the first CR LF leaves out the version line. Going on from at + 2 lets the CR LF
    // that ends one line also start the next. The first matching line wins, and its value keeps
    // its leading blanks, which the callers skip.
    for (size_t at = header.find("\r\n"); at != std::string_view::npos; at = header.find("\r\n", at + 2)) {
        std::string_view line = header.substr(at + 2);
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            std::string_view value = line.substr(name.size() + 1);
            return value.substr(0, value.find("\r\n"));
        }
    }
    return std::nullopt;
}

// One number of a time value: at most as many digits as `limit` has, fewer
// when another digit would pass it; at least one, within [low, limit].
std::optional<int> read_time_number(std::string_view &text, int low, int limit)
{
    int value = 0;
    size_t digits = 0;
    while (digits < text.size() && is_digit(text[digits])) {
        value = value * 10 + (text[digits] - '0');
        ++digits;
        // Stops once any further digit would pass the limit, which also keeps value from
        // overflowing. With limit 12, "3" stops at one digit because 30 is too large; "1" goes on,
        // so "19" is read whole and refused below.
        if (value * 10 > limit)
            break;
    }
    if (digits == 0 || value < low || value > limit)
        return std::nullopt;
    text.remove_prefix(digits);
    return value;
}

bool expect(std::string_view &text, char c)
{
    if (text.empty() || text.front() != c)
        return false;
    text.remove_prefix(1);
    return true;
}

// A whole field value "YYYY-MM-DDThh:mm:ssZ" (after blanks) as seconds, read
// as UTC; -1 when it is anything else or the platform cannot convert it.
int64_t parse_warc_time(std::string_view value)
{
    struct field {
        int low, limit;
        char after;
    };
    // The rows follow the order of the text, and numbers[] is filled in the same order. Seconds go
    // up to 60 to admit a leap second.
    static constexpr field fields[] = {{1583, 4095, '-'}, {1, 12, '-'}, {1, 31, 'T'},
                                       {0, 23, ':'},      {0, 59, ':'}, {0, 60, 'Z'}};
    int numbers[6];
    value = skip_blanks(value);
    for (size_t i = 0; i < 6; ++i) {
        std::optional<int> n = read_time_number(value, fields[i].low, fields[i].limit);
        if (!n || !expect(value, fields[i].after))
            return -1;
        numbers[i] = *n;
    }
    // Anything after the Z, even a blank, makes the value invalid.
    if (!value.empty())
        return -1;
    struct tm broken {};
    // struct tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
    broken.tm_year = numbers[0] - 1900;
    broken.tm_mon = numbers[1] - 1;
    broken.tm_mday = numbers[2];
    broken.tm_hour = numbers[3];
    broken.tm_min = numbers[4];
    broken.tm_sec = numbers[5];
    return _mkgmtime64(&broken);
}

int64_t field_time(std::string_view header, std::string_view name)
{
    std::optional<std::string_view> value = find_field(header, name);
    return value ? parse_warc_time(*value) : -1;
}

// Optional blanks, then only decimal digits that fit a signed 64-bit value.
std::optional<int64_t> parse_content_length(std::string_view value)
{
    value = skip_blanks(value);
    if (value.empty())
        return std::nullopt;
    int64_t n = 0;
    for (char c : value) {
        // The test is made before multiplying, since signed overflow is undefined. With n at
        // 922337203685477580, a 7 gives exactly INT64_MAX and passes, while an 8 is refused. A
        // sign or a trailing blank is no digit and fails too.
        if (!is_digit(c) || n > (INT64_MAX - (c - '0')) / 10)
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

bool is_file_record(std::string_view header)
{
    std::optional<std::string_view> type = find_field(header, "WARC-Type");
    if (!type)
        return false;
    // Only leading blanks are dropped; the rest must match exactly, so "Resource" or a trailing
    // blank makes the record one to pass over.
    std::string_view value = skip_blanks(*type);
    return value == "resource" || value == "response";
}


int bad_header(archive_read *a)
{
    archive_set_error(a, AR_ERRNO_MISC, "Bad record header");
    return AR_FATAL;
}

// The record header through its CR LF CR LF, in the read-ahead window;
// AR_EOF at the end of the input.
int peek_header(archive_read *a, std::string_view *header)
{
    ar_ssize_t avail = 0;
    const void *p = __archive_read_peek(a, version_bytes, &avail);
    if (avail < 0)
        return bad_header(a);
    // No bytes at all means the input ended cleanly between records; 1 to 11 leftover bytes cannot
    // hold a header and are an error.
    if (p == nullptr)
        return avail == 0 ? AR_EOF : bad_header(a);
    for (;;) {
        std::string_view window(static_cast<const char *>(p), static_cast<size_t>(avail));
        // Each round searches the whole window again, so an empty line cut by the end of the
        // previous window is still found.
        const size_t end = window.find("\r\n\r\n");
        if (end != std::string_view::npos) {
            *header = window.substr(0, end + 4);
            return AR_OK;
        }
        if (window.size() >= header_limit)
            return bad_header(a);
        // Doubling keeps the number of rounds small. Near the end of the input the larger request
        // can fail although more bytes are there: with a window of 5000 and 8000 bytes left,
        // asking for 10000 gives null and avail 8000, and the second peek takes those 8000. If
        // that window has no empty line either, the next round finds no growth and gives up.
        const size_t want = std::min(header_limit, window.size() * 2);
        p = __archive_read_peek(a, want, &avail);
        if (p == nullptr) {
            if (avail <= static_cast<ar_ssize_t>(window.size()))
                return bad_header(a);  // the input ends inside the header
            p = __archive_read_peek(a, static_cast<size_t>(avail), &avail);
            if (p == nullptr)
                return bad_header(a);
        }
    }
}

// Discards the block handed out by the previous data call. This waits until the next call because
// the caller reads the block straight from the window. The count is cleared first, so the same
// bytes are not discarded twice.
int consume_delivered(archive_read *a, warc_reader_state *warc)
{
    const int64_t n = warc->unconsumed;
    warc->unconsumed = 0;
    return n == 0 || __archive_read_discard(a, n) >= 0 ? AR_OK : AR_FATAL;
}

// Leaves the input at the next record, and is the one place that takes the record end, even after
// the content was read to its end. It must therefore run once between two headers. With a length
// of 100 and one block of 60 delivered, it discards 60, then 40, then 4 bytes.
int warc_read_data_skip(archive_read *a)
{
    warc_reader_state *warc = state_of(a);
    if (warc->content_delivered > warc->content_length)
        return AR_FATAL;
    if (consume_delivered(a, warc) != AR_OK)
        return AR_FATAL;
    const int64_t rest = warc->content_length - warc->content_delivered;
    if (__archive_read_discard(a, rest) < 0 || __archive_read_discard(a, record_end_length) < 0)
        return AR_FATAL;
    warc->content_length = 0;
    warc->content_delivered = 0;
    return AR_OK;
}

// Peeks without consuming, so the first header is still whole when read_record comes to it. Inputs
// shorter than 12 bytes get no bid.
int warc_bid(archive_read *a, int)
{
    ar_ssize_t avail = 0;
    const void *p = __archive_read_peek(a, version_bytes, &avail);
    if (p == nullptr)
        return -1;
    const uint32_t version = read_version({static_cast<const char *>(p), static_cast<size_t>(avail)});
    return version >= oldest_version && version <= newest_version ? 64 : -1;
}

// Reads one record header; AR_OK with *is_entry when it made an entry.
int read_record(archive_read *a, archive_entry *entry, bool *is_entry)
{
    warc_reader_state *warc = state_of(a);
    std::string_view header;
    int r = peek_header(a, &header);
    if (r != AR_OK)
        return r;

    const uint32_t version = read_version(header);
    if (version == 0) {
        archive_set_error(a, AR_ERRNO_MISC, "Invalid record version");
        return AR_FATAL;
    }
    if (version < oldest_version || version > newest_version) {
        archive_set_error(a, AR_ERRNO_MISC, "Unsupported record version: %u.%u", version / 10000,
                          (version % 10000) / 100);
        return AR_FATAL;
    }
    std::optional<std::string_view> length_field = find_field(header, "Content-Length");
    std::optional<int64_t> content_length = length_field ? parse_content_length(*length_field) : std::nullopt;
    if (!content_length) {
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "Bad content length");
        return AR_FATAL;
    }
    // The date is required of every record, also of those that turn out to name no file.
    const int64_t record_time = field_time(header, "WARC-Date");
    if (record_time == -1) {
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "Bad record time");
        return AR_FATAL;
    }
    a->archive_format = AR_FORMAT_WARC;

    // Set before the record is known to be an entry, because warc_read_data_skip needs the length
    // to pass over the others.
    warc->content_length = *content_length;
    warc->content_delivered = 0;
    // The name left by the previous record must go, as a non-empty name is what makes this record
    // an entry.
    archive_string_empty(&warc->file_name);
    int64_t mtime = record_time;
    if (is_file_record(header)) {
        std::optional<std::string_view> uri = find_field(header, "WARC-Target-URI");
        std::string_view name = uri ? warc::name_from_uri(*uri) : std::string_view{};
        if (!name.empty() && name.back() != '/') {
            if (archive_string_append(&warc->file_name, name.data(), name.size()) == nullptr) {
                archive_set_error(a, ENOMEM, "Can't allocate warc data");
                return AR_FATAL;
            }
            // A missing or unreadable Last-Modified is no error; the record's date then stands in.
            const int64_t modified = field_time(header, "Last-Modified");
            if (modified != -1)
                mtime = modified;
        }
    }
    // header and the fields found in it point into the window, so the name has been copied and the
    // times converted before this discard.
    const size_t header_length = header.size();
    if (__archive_read_discard(a, static_cast<int64_t>(header_length)) < 0)
        return AR_FATAL;

    *is_entry = warc->file_name.length > 0;
    if (*is_entry) {
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_copy_pathname(entry, warc->file_name.s);
        archive_entry_set_size(entry, warc->content_length);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_ctime(entry, record_time, 0);
        archive_entry_set_mtime(entry, mtime, 0);
    }
    return AR_OK;
}

int warc_read_header(archive_read *a, archive_entry *entry)
{
    // A loop rather than recursion, so a long run of records that name no file does not deepen the
    // stack. AR_EOF from read_record ends it as well.
    for (;;) {
        bool is_entry = false;
        int r = read_record(a, entry, &is_entry);
        if (r != AR_OK || is_entry)
            return r;
        if (warc_read_data_skip(a) != AR_OK)
            return AR_FATAL;
    }
}

int warc_read_data(archive_read *a, const void **block, size_t *size, int64_t *offset)
{
    warc_reader_state *warc = state_of(a);
    *block = nullptr;
    *size = 0;
    if (consume_delivered(a, warc) != AR_OK)
        return AR_FATAL;
    *offset = warc->content_delivered;
    // Reached at once for empty content; the record end stays in the input for
    // warc_read_data_skip.
    if (warc->content_delivered >= warc->content_length)
        return AR_EOF;
    ar_ssize_t avail = 0;
    const void *p = __archive_read_peek(a, 1, &avail);
    if (avail < 0)
        return static_cast<int>(avail);
    if (p == nullptr || avail == 0) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Truncated WARC file data");
        return AR_FATAL;
    }
    // The window may reach into the record end and later records, so the block is cut at the
    // content's end: with 500 bytes available and 120 left, it holds 120.
    const int64_t count = std::min<int64_t>(avail, warc->content_length - warc->content_delivered);
    *block = p;
    *size = static_cast<size_t>(count);
    warc->content_delivered += count;
    warc->unconsumed = count;
    return AR_OK;
}

int warc_cleanup(archive_read *a)
{
    warc_reader_state *warc = state_of(a);
    archive_string_free(&warc->file_name);
    delete warc;
    a->format->data = nullptr;
    return AR_OK;
}

}  // namespace

int archive_read_support_format_warc(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_format_warc") != AR_OK)
        return AR_FATAL;
    auto *warc = new (std::nothrow) warc_reader_state{};
    if (warc == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate warc data");
        return AR_FATAL;
    }
    int r = __archive_read_register_format(as_read(handle), {
                                                                .data = warc,
                                                                .name = "warc",
                                                                .bid = warc_bid,
                                                                .read_header = warc_read_header,
                                                                .read_data = warc_read_data,
                                                                .read_data_skip = warc_read_data_skip,
                                                                .cleanup = warc_cleanup,
                                                            });
    // Once registered, the state belongs to the format and warc_cleanup frees it; on failure it is
    // still owned here. No name has been stored yet, so there is no string to free.
    if (r != AR_OK)
        delete warc;
    return r;
}

// The result is a view into the argument and lives no longer than the text behind it.
std::string_view warc::name_from_uri(std::string_view uri)
{
    uri = skip_blanks(uri);
    const size_t scheme_end = uri.find("://");
    // The shortest scheme handled below, "ftp", has three letters.
    if (scheme_end == std::string_view::npos || scheme_end < 3)
        return {};
    for (char c : uri) {
        if (is_blank(c) || c == '\r' || c == '\n' || c == '\v' || c == '\f')
            return {};
    }
    std::string_view rest = uri.substr(scheme_end + 3);
    std::string_view name;
    // Schemes are matched by their beginning, so "https" counts as http. For file URIs all of rest
    // is kept, including a leading '/'.
    if (uri.starts_with("file")) {
        name = rest;
    } else if (uri.starts_with("http") || uri.starts_with("ftp")) {
        // "host/a/b.txt" gives "a/b.txt"; "host" and "host/" both give an empty name.
        const size_t slash = rest.find('/');
        name = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    // The reader passes the name on as a C string, which a NUL byte would cut short.
    return name.find('\0') == std::string_view::npos ? name : std::string_view{};
}
