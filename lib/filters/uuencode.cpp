// Printable-text encodings: the uuencode and base64 write filters, which
// wrap the output in "begin ... end" lines with a name and a mode, and the
// uudecode read filter, which finds either form in the input (also after
// other text) and restores the bytes.
#include "filters/uuencode.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "filters/filter_output.h"
#include "read/read_handle.h"
#include "tessarolin/entry.h"
#include "write/write_handle.h"

namespace {

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t base64_line_bytes = 57;
constexpr uint32_t default_mode = 0644;

char uu_char(unsigned value) { return value == 0 ? '`' : static_cast<char>(value + 0x20); }

void base64_line(archive_string *text, const unsigned char *p, size_t length)
{
    for (; length > 0; p += 3, length -= std::min<size_t>(length, 3)) {
        uint32_t group = uint32_t{p[0]} << 16;
        if (length > 1)
            group |= uint32_t{p[1]} << 8;
        if (length > 2)
            group |= p[2];
        archive_strappend_char(text, base64_alphabet[group >> 18]);
        archive_strappend_char(text, base64_alphabet[(group >> 12) & 0x3F]);
        archive_strappend_char(text, length > 1 ? base64_alphabet[(group >> 6) & 0x3F] : '=');
        archive_strappend_char(text, length > 2 ? base64_alphabet[group & 0x3F] : '=');
    }
    archive_strappend_char(text, '\n');
}

}  // namespace

void uuencode_line(archive_string *text, const unsigned char *bytes, size_t length)
{
    archive_strappend_char(text, uu_char(static_cast<unsigned>(length)));
    for (size_t i = 0; i < length; i += 3) {
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (i + 1 < length)
            group |= uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < length)
            group |= bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            archive_strappend_char(text, uu_char((group >> shift) & 0x3F));
    }
    archive_strappend_char(text, '\n');
}

namespace {

// ---- Writers ----

// What tells the two text forms apart.
struct text_form {
    const char *name;  // the stage name, also in the messages
    size_t line_bytes;
    const char *begin_line;  // with the mode in octal and the name
    const char *end_text;
    void (*encode_line)(archive_string *, const unsigned char *, size_t);
};

constexpr text_form uuencode_form = {"uuencode", uuencode_line_bytes, "begin %o %s\n", "`\nend\n", uuencode_line};
constexpr text_form base64_form = {"b64encode", base64_line_bytes, "begin-base64 %o %s\n", "====\n", base64_line};

struct text_encoder {
    const text_form *form = nullptr;
    uint32_t mode = default_mode;
    archive_string name;
    size_t block_size = 0;
    archive_string text;  // encoded, not yet passed on
    unsigned char hold[base64_line_bytes];  // an incomplete input line
    size_t hold_length = 0;
};

text_encoder *encoder_of(write_stage *stage) { return static_cast<text_encoder *>(stage->data); }

int option_error(write_stage *stage, const char *message)
{
    archive_set_error(stage->archive, AR_ERRNO_MISC, "%s", message);
    return AR_FAILED;
}

int encoder_options(write_stage *stage, const char *key, const char *value)
{
    text_encoder *e = encoder_of(stage);
    if (std::strcmp(key, "mode") == 0) {
        if (value == nullptr)
            return option_error(stage, "mode option requires octal digits");
        uint64_t mode = 0;
        const char *p = value;
        for (; *p >= '0' && *p <= '7'; ++p) {
            mode = mode * 8 + static_cast<uint64_t>(*p - '0');
            if (mode > 0x7FFFFFFF)
                break;  // stops at a digit: refused below
        }
        if (p == value || *p != '\0')
            return option_error(stage, "invalid mode option");
        e->mode = static_cast<uint32_t>(mode & 0777);
        return AR_OK;
    }
    if (std::strcmp(key, "name") == 0) {
        if (value == nullptr)
            return option_error(stage, "name option requires a string");
        archive_string_empty(&e->name);
        archive_strcat(&e->name, value);
        return AR_OK;
    }
    return AR_WARN;
}

int encoder_open(write_stage *stage)
{
    text_encoder *e = encoder_of(stage);
    e->block_size = filter_output_size(stage->archive);
    if (archive_string_ensure(&e->text, e->block_size + 512) == nullptr) {
        archive_set_error(stage->archive, ENOMEM, "Can't allocate data for %s buffer", e->form->name);
        return AR_FATAL;
    }
    archive_string_empty(&e->text);
    archive_string_sprintf(&e->text, e->form->begin_line, e->mode, e->name.s);
    return AR_OK;
}

// Passes the text on in whole blocks: the lowest status of the next stage,
// at once when it fails.
int pass_full_blocks(write_stage *stage, text_encoder *e)
{
    int result = AR_OK;
    while (e->text.length >= e->block_size) {
        int r = __archive_write_to_stage(stage->next_filter, e->text.s, e->block_size);
        if (r < AR_WARN)
            return r;
        result = std::min(result, r);
        e->text.length -= e->block_size;
        std::memmove(e->text.s, e->text.s + e->block_size, e->text.length + 1);
    }
    return result;
}

int encoder_write(write_stage *stage, const void *buffer, size_t length)
{
    text_encoder *e = encoder_of(stage);
    const size_t line = e->form->line_bytes;
    auto *p = static_cast<const unsigned char *>(buffer);
    int result = AR_OK;
    if (length == 0)
        return AR_OK;
    if (e->hold_length > 0) {
        size_t take = std::min(length, line - e->hold_length);
        std::memcpy(e->hold + e->hold_length, p, take);
        e->hold_length += take;
        p += take;
        length -= take;
        if (e->hold_length < line)
            return AR_OK;
        e->form->encode_line(&e->text, e->hold, line);
        e->hold_length = 0;
    }
    // Full lines straight from the input, passed on as blocks fill, so the
    // text never holds much more than a block.
    for (; length >= line; p += line, length -= line) {
        e->form->encode_line(&e->text, p, line);
        int r = pass_full_blocks(stage, e);
        if (r < AR_WARN)
            return r;
        result = std::min(result, r);
    }
    std::memcpy(e->hold, p, length);
    e->hold_length = length;
    return std::min(result, pass_full_blocks(stage, e));
}

int encoder_close(write_stage *stage)
{
    text_encoder *e = encoder_of(stage);
    if (e->hold_length > 0)
        e->form->encode_line(&e->text, e->hold, e->hold_length);
    e->hold_length = 0;
    archive_strcat(&e->text, e->form->end_text);
    // Text ends where it ends: the last block is not padded.
    stage->archive->bytes_in_last_block = 1;
    int r = __archive_write_to_stage(stage->next_filter, e->text.s, e->text.length);
    archive_string_empty(&e->text);
    return r;
}

int encoder_free(write_stage *stage)
{
    text_encoder *e = encoder_of(stage);
    archive_string_free(&e->name);
    archive_string_free(&e->text);
    delete e;
    stage->data = nullptr;
    return AR_OK;
}

int add_encoder(archive_handle *handle, const text_form &form, const char *function)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, function) == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    auto *e = new (std::nothrow) text_encoder;
    write_stage *stage = e != nullptr ? __archive_write_new_stage(a) : nullptr;
    if (stage == nullptr) {
        delete e;
        archive_set_error(a, ENOMEM, "Can't allocate data for %s filter", form.name);
        return AR_FATAL;
    }
    e->form = &form;
    archive_strcat(&e->name, "-");
    stage->data = e;
    stage->name = form.name;
    stage->code = AR_FILTER_UU;
    stage->options = encoder_options;
    stage->open = encoder_open;
    stage->write = encoder_write;
    stage->close = encoder_close;
    stage->free = encoder_free;
    return AR_OK;
}

// ---- Reader ----

constexpr size_t out_block_size = 65536;
constexpr size_t line_search_limit = 131072;
// A base64 line too long for an empty output block is decoded in pieces of
// this many characters (a multiple of 4 that fits the block).
constexpr size_t base64_piece = out_block_size / 2;
constexpr int32_t bid_header_first = 50;
constexpr int32_t bid_header_later = 30;

enum class decode_state { looking_for_header, uuencoded, after_uuencoded, base64, finished };

struct uu_reader {
    decode_state state = decode_state::looking_for_header;
    bool has_mode = false;
    uint32_t mode = 0;
    archive_string name;  // none until a header names the data
    bool mid_line = false;  // inside a long base64 line, after its first piece
    unsigned char out_block[out_block_size];
};

bool is_uu_char(unsigned char c) { return c >= 0x20 && c <= 0x60; }
unsigned uu_value(unsigned char c) { return (c - 0x20u) & 0x3F; }

int base64_value(unsigned char c)
{
    const char *at = c != 0 ? std::strchr(base64_alphabet, c) : nullptr;
    return at != nullptr ? static_cast<int>(at - base64_alphabet) : -1;
}

bool is_base64_char(unsigned char c) { return c == '=' || base64_value(c) >= 0; }

struct text_line {
    const unsigned char *text = nullptr;
    size_t length = 0;  // without the line end
    size_t size = 0;    // with it
};

enum class line_result { found, none, too_long, failed, wait };

// The line that starts `offset` bytes into upstream's output, peeking more
// as needed within the first line_search_limit bytes. A line holding a
// control character (other than its end) is none, as is text that ends
// without a line end. With no_wait the search answers wait instead of
// reading more input. The text stays valid until the next peek or consume.
line_result find_line(read_stage *upstream, size_t offset, bool no_wait, text_line *line)
{
    size_t scanned = offset;  // bytes known to hold no line end
    size_t want = offset + 1;
    for (;;) {
        ar_ssize_t avail = 0;
        auto *p = static_cast<const unsigned char *>(__archive_read_stage_peek(upstream, want, &avail));
        bool at_end = p == nullptr;
        if (at_end) {
            if (avail < 0)
                return line_result::failed;
            if (static_cast<size_t>(avail) <= scanned)
                return line_result::none;
            p = static_cast<const unsigned char *>(__archive_read_stage_peek(upstream, static_cast<size_t>(avail), &avail));
            if (p == nullptr)
                return line_result::failed;
        }
        size_t end = std::min(static_cast<size_t>(avail), line_search_limit);
        // Ask for twice as much next time: peeking byte by byte would copy
        // the window over and over.
        want = std::min(std::max(end + 1, 2 * end), line_search_limit);
        for (; scanned < end; ++scanned) {
            unsigned char c = p[scanned];
            size_t end_length = 0;
            if (c == '\n') {
                end_length = 1;
            } else if (c == '\r') {
                if (scanned + 1 < end)
                    end_length = p[scanned + 1] == '\n' ? 2 : 1;
                else if (at_end)
                    end_length = 1;
                else
                    break;  // CR LF or a lone CR: the next byte decides
            } else if (c < 0x20) {
                return line_result::none;
            }
            if (end_length > 0) {
                *line = {p + offset, scanned - offset, scanned - offset + end_length};
                return line_result::found;
            }
        }
        if (end == line_search_limit)
            return line_result::too_long;
        if (at_end)
            return line_result::none;
        if (no_wait)
            return line_result::wait;
    }
}

enum class header_kind { none, uuencoded, base64 };

bool starts_with(const text_line &line, const char *prefix)
{
    size_t n = std::strlen(prefix);
    return line.length >= n && std::memcmp(line.text, prefix, n) == 0;
}

// "begin " or "begin-base64 ", at least 3 octal digits, a blank and at least
// one more character. The mode keeps the low 9 bits of the digits; the name
// is the rest of the line.
header_kind parse_header(const text_line &line, uint32_t *mode, text_line *name)
{
    header_kind kind;
    size_t at;
    if (starts_with(line, "begin ")) {
        kind = header_kind::uuencoded;
        at = 6;
    } else if (starts_with(line, "begin-base64 ")) {
        kind = header_kind::base64;
        at = 13;
    } else {
        return header_kind::none;
    }
    size_t digits_start = at;
    uint32_t value = 0;
    for (; at < line.length && line.text[at] >= '0' && line.text[at] <= '7'; ++at)
        value = ((value << 3) | (line.text[at] - '0')) & 0777;
    if (at - digits_start < 3 || at + 1 >= line.length || line.text[at] != ' ')
        return header_kind::none;
    *mode = value;
    *name = {line.text + at + 1, line.length - at - 1, 0};
    return kind;
}

// The bytes a uuencoded line of count n needs after its count character:
// four characters per full group, then 2 or 3 for a short one.
size_t uu_chars_needed(size_t n) { return n / 3 * 4 + (n % 3 != 0 ? n % 3 + 1 : 0); }

// A uuencoded data line as the bid wants it: the count n (0 ends the data),
// at most 45 and at most the characters present, and n uuencode characters.
bool bid_uu_data_line(const text_line &line, bool *last)
{
    if (line.length == 0 || !is_uu_char(line.text[0]))
        return false;
    size_t n = uu_value(line.text[0]);
    *last = n == 0;
    if (n == 0)
        return true;
    if (n > uuencode_line_bytes || n > line.length - 1)
        return false;
    return std::all_of(line.text + 1, line.text + 1 + n, is_uu_char);
}

int32_t uudecode_bid(read_bidder *, read_stage *upstream)
{
    size_t offset = 0;
    text_line line;
    header_kind kind = header_kind::none;
    for (;;) {
        if (find_line(upstream, offset, false, &line) != line_result::found)
            return 0;
        uint32_t mode;
        text_line name;
        kind = parse_header(line, &mode, &name);
        if (kind != header_kind::none)
            break;
        offset += line.size;
    }
    int32_t bid = offset == 0 ? bid_header_first : bid_header_later;
    offset += line.size;
    if (find_line(upstream, offset, false, &line) != line_result::found)
        return 0;
    if (kind == header_kind::base64)
        return std::all_of(line.text, line.text + line.length, is_base64_char) ? bid : 0;
    bool last = false;
    if (!bid_uu_data_line(line, &last))
        return 0;
    if (last)
        return bid;
    offset += line.size;
    if (find_line(upstream, offset, false, &line) != line_result::found || line.length == 0 ||
        !is_uu_char(line.text[0]))
        return 0;
    return bid;
}

// Decodes one uuencoded line into out; false when it is malformed.
bool decode_uu_line(const text_line &line, unsigned char *out, size_t *produced)
{
    if (line.length == 0 || !is_uu_char(line.text[0]))
        return false;
    size_t n = uu_value(line.text[0]);
    size_t needed = uu_chars_needed(n);
    if (n > uuencode_line_bytes || line.length - 1 < needed)
        return false;
    const unsigned char *p = line.text + 1;
    if (!std::all_of(p, p + needed, is_uu_char))
        return false;
    for (size_t done = 0; done < n; done += 3, p += 4) {
        uint32_t group = 0;
        for (int i = 0; i < 4; ++i)
            group = (group << 6) | (done / 3 * 4 + i < needed ? uu_value(p[i]) : 0);
        for (size_t i = 0; i < 3 && done + i < n; ++i)
            out[(*produced)++] = static_cast<unsigned char>(group >> (16 - 8 * i));
    }
    return true;
}

// Decodes base64 characters into out up to a '=' (which sets *ended);
// false on a character outside the alphabet.
bool decode_base64(const unsigned char *p, size_t length, unsigned char *out, size_t *produced, bool *ended)
{
    uint32_t group = 0;
    int count = 0;
    *ended = false;
    for (size_t i = 0; i < length; ++i) {
        if (p[i] == '=') {
            *ended = true;
            break;
        }
        int v = base64_value(p[i]);
        if (v < 0)
            return false;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out[(*produced)++] = static_cast<unsigned char>(group >> 16);
            out[(*produced)++] = static_cast<unsigned char>(group >> 8);
            out[(*produced)++] = static_cast<unsigned char>(group);
            group = 0;
            count = 0;
        }
    }
    // A short last group: 2 characters give 1 byte, 3 give 2.
    if (count >= 2)
        out[(*produced)++] = static_cast<unsigned char>(group >> (6 * count - 8));
    if (count == 3)
        out[(*produced)++] = static_cast<unsigned char>(group >> 2);
    return true;
}

ar_ssize_t insufficient(read_stage *stage)
{
    archive_set_error(stage->archive, AR_ERRNO_MISC, "Insufficient compressed data");
    return AR_FATAL;
}

// Decodes one line in the current state. *consume gets the bytes of input
// used (0: the line must wait for the next block); AR_OK or AR_FATAL.
ar_ssize_t decode_line(read_stage *stage, uu_reader *s, const text_line &line, size_t *produced, size_t *consume)
{
    *consume = line.size;
    bool data_line = s->state == decode_state::uuencoded ||
                     (s->state == decode_state::base64 && (s->mid_line || !starts_with(line, "===")));
    bool fits = *produced + 2 * line.length <= out_block_size;
    if (data_line && !fits && *produced > 0) {
        *consume = 0;
        return AR_OK;
    }
    switch (s->state) {
    case decode_state::looking_for_header: {
        uint32_t mode = 0;
        text_line name;
        header_kind kind = parse_header(line, &mode, &name);
        if (kind == header_kind::none)
            return AR_OK;
        s->mode = mode;
        s->has_mode = true;
        if (name.length >= 2) {
            archive_string_empty(&s->name);
            archive_strncat(&s->name, reinterpret_cast<const char *>(name.text), name.length);
        }
        s->state = kind == header_kind::uuencoded ? decode_state::uuencoded : decode_state::base64;
        return AR_OK;
    }
    case decode_state::uuencoded:
        if (line.length > 0 && is_uu_char(line.text[0]) && uu_value(line.text[0]) == 0) {
            s->state = decode_state::after_uuencoded;
            return AR_OK;
        }
        // A line of at most 45 bytes fits even where its length says not.
        return decode_uu_line(line, s->out_block, produced) ? AR_OK : insufficient(stage);
    case decode_state::after_uuencoded:
        if (line.length != 3 || std::memcmp(line.text, "end", 3) != 0)
            return insufficient(stage);
        s->state = decode_state::finished;
        return AR_OK;
    case decode_state::base64: {
        if (!data_line) {
            s->state = decode_state::finished;
            return AR_OK;
        }
        // Too long for an empty block: decode a piece, the rest comes next.
        size_t length = fits ? line.length : base64_piece;
        bool ended = false;
        if (!decode_base64(line.text, length, s->out_block, produced, &ended))
            return insufficient(stage);
        s->mid_line = length < line.length && !ended;
        if (s->mid_line)
            *consume = length;
        return AR_OK;
    }
    case decode_state::finished:
        break;
    }
    return AR_OK;
}

ar_ssize_t uudecode_read(read_stage *stage, const void **block)
{
    auto *s = static_cast<uu_reader *>(stage->data);
    size_t produced = 0;
    while (s->state != decode_state::finished) {
        text_line line;
        line_result found = find_line(stage->upstream, 0, produced > 0, &line);
        if (found == line_result::failed)
            return AR_FATAL;
        if (found == line_result::too_long) {
            archive_set_error(stage->archive, AR_ERRNO_FILE_FORMAT, "Invalid format data");
            return AR_FATAL;
        }
        if (found != line_result::found) {
            if (produced > 0)
                break;
            if (s->state != decode_state::looking_for_header)
                return insufficient(stage);
            s->state = decode_state::finished;
            break;
        }
        size_t consume = 0;
        if (decode_line(stage, s, line, &produced, &consume) != AR_OK)
            return AR_FATAL;
        if (consume == 0)
            break;
        if (__archive_read_stage_discard(stage->upstream, static_cast<int64_t>(consume)) < 0)
            return AR_FATAL;
    }
    *block = s->out_block;
    return static_cast<ar_ssize_t>(produced);
}

int uudecode_read_header(read_stage *stage, archive_entry *entry)
{
    auto *s = static_cast<uu_reader *>(stage->data);
    if (s->has_mode)
        archive_entry_set_mode(entry, s->mode | AE_IFREG);
    if (s->name.length > 0)
        archive_entry_copy_pathname(entry, s->name.s);
    return AR_OK;
}

int uudecode_read_close(read_stage *stage)
{
    auto *s = static_cast<uu_reader *>(stage->data);
    if (s != nullptr)
        archive_string_free(&s->name);
    delete s;
    stage->data = nullptr;
    return AR_OK;
}

const read_stage_ops uudecode_stage_ops = {uudecode_read, uudecode_read_close, uudecode_read_header};

int uudecode_read_init(read_stage *stage)
{
    auto *s = new (std::nothrow) uu_reader;
    if (s == nullptr) {
        archive_set_error(stage->archive, ENOMEM, "Can't allocate data for uudecode");
        return AR_FATAL;
    }
    stage->data = s;
    stage->vtable = &uudecode_stage_ops;
    stage->name = "uu";
    stage->code = AR_FILTER_UU;
    return AR_OK;
}

const read_bidder_ops uudecode_bidder_ops = {uudecode_bid, uudecode_read_init, nullptr};

}  // namespace

int archive_read_support_filter_uu(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_filter_uu") == AR_FATAL)
        return AR_FATAL;
    return __archive_read_register_bidder(as_read(handle), nullptr, &uudecode_bidder_ops);
}

int archive_write_add_filter_uuencode(archive_handle *handle)
{
    return add_encoder(handle, uuencode_form, "archive_write_add_filter_uuencode");
}

int archive_write_add_filter_b64encode(archive_handle *handle)
{
    return add_encoder(handle, base64_form, "archive_write_add_filter_b64encode");
}
