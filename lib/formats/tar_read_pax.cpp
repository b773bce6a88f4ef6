// Extension headers of the tar reader: pax 'x'/'X'/'g' records and their
// keywords, GNU 'L'/'K'/'V', Solaris 'A' and the AppleDouble companion.
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "core/charset.h"
#include "core/entry.h"
#include "core/hex_digit.h"
#include "formats/tar_read.h"
#include "read/read_handle.h"

namespace {

// A plain range test rather than std::isdigit, which is undefined for the negative values that
// bytes above 0x7F take where char is signed. It also keeps the result independent of the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Maps one character of the standard base64 alphabet to its 6-bit value, or gives -1 for a byte
// outside it. '=' and '_' have no value here either; decode_base64 tests for both before it calls
// this.
int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The prefix alone does not count: "SCHILY.xattr." with nothing after it gives false,
// "SCHILY.xattr.a" gives true. The global keyword check uses this form, while the keyword dispatch
// uses the looser starts_with below.
bool starts_with_longer(std::string_view text, std::string_view prefix)
{
    return text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Works in place and consumes nothing: the caller counts head_length itself. For "18
// path=some/file\n" it gives length 18, keyword "path" and head_length 8, which leaves 18 - 8 - 1
// = 9 bytes of value before the newline. The keyword view points into p, so it is good only as
// long as that buffer is.
pax_record_head parse_pax_record_head(archive_handle *handle, const char *p, size_t available, int64_t remaining)
{
    pax_record_head head;
    // Records the message and returns the head with AR_WARN. The length and keyword are still at
    // their defaults then, so a caller must look at status first.
    auto fail = [&](const char *format, auto... args) {
        archive_set_error(handle, AR_ERRNO_MISC, format, args...);
        head.status = AR_WARN;
        return head;
    };
    size_t i = 0;
    int64_t length = 0;
    // Reads the decimal length up to the space. Running out of bytes before a space is found is an
    // error, so the loop does not look past `available`.
    for (;; ++i) {
        if (i >= available)
            return fail("Ignoring malformed pax attributes: overlarge attribute size field");
        if (p[i] == ' ')
            break;
        if (!is_digit(p[i]))
            return fail("Ignoring malformed pax attributes: malformed attribute size field");
        length = length * 10 + (p[i] - '0');
        // Tested after every digit, so the number stops growing just past the limit: at most
        // 99999999 * 10 + 9 is ever computed, and the multiplication cannot overflow.
        if (length > TAR_MAX_PAX_RECORD_LENGTH)
            return fail("Ignoring malformed pax attribute: size > %lld", static_cast<long long>(TAR_MAX_PAX_RECORD_LENGTH));
    }
    // A record may not reach beyond the body. This keeps the caller's count of remaining bytes
    // from going negative when it later takes off the whole record.
    if (length > remaining)
        return fail("Ignoring malformed pax attribute:  %lld > %lld", static_cast<long long>(length),
                    static_cast<long long>(remaining));
    const size_t keyword_start = i + 1;
    // The search for '=' ends at the record's end or at the end of the visible bytes, whichever
    // comes first, so an '=' in the following record is not taken for this one's.
    const size_t record_end = static_cast<size_t>(length) < available ? static_cast<size_t>(length) : available;
    // Also catches a length too small to hold its own digits and space, such as "2 path=x": the
    // keyword would start at 2, which is already the record's end. A record with no digits has
    // length 0 and ends here too.
    if (keyword_start >= record_end || p[keyword_start] == '=')
        return fail("Ignoring malformed pax attributes: empty name found");
    // No '=' means either that the record has none or that the keyword runs past the visible
    // bytes; both get the same message.
    const void *equals = std::memchr(p + keyword_start, '=', record_end - keyword_start);
    if (equals == nullptr)
        return fail("Ignoring malformed pax attributes: overlarge attribute name");
    const size_t keyword_end = static_cast<size_t>(static_cast<const char *>(equals) - p);
    head.length = length;
    head.keyword = std::string_view(p + keyword_start, keyword_end - keyword_start);
    head.head_length = keyword_end + 1;
    return head;
}

// Whole seconds and fraction are gathered without the sign, which is applied at the end. Both
// outputs are zeroed first and written again just before success, so after AR_WARN they are 0. An
// empty text or a lone "-" is accepted as 0, and "1." as 1 s.
int parse_pax_time(std::string_view text, int64_t *seconds, int32_t *nanoseconds)
{
    *seconds = 0;
    *nanoseconds = 0;
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        ++i;
    int64_t s = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        const int digit = text[i] - '0';
        // The test is made before multiplying, because signed overflow is undefined. s * 10 +
        // digit fits exactly when s is not above (max - digit) / 10.
        if (s > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return AR_WARN;
        s = s * 10 + digit;
    }
    int32_t ns = 0;
    if (i < text.size()) {
        if (text[i] != '.')
            return AR_WARN;
        // The first fraction digit is worth 100000000 ns, and each later one a tenth of that:
        // ".25" gives 200000000 + 50000000. After nine digits scale is 0, so further digits add
        // nothing but must still be digits.
        int32_t scale = 100000000;
        for (++i; i < text.size(); ++i) {
            if (!is_digit(text[i]))
                return AR_WARN;
            ns += (text[i] - '0') * scale;
            scale /= 10;
        }
    }
    // The nanoseconds must not be negative, so a negative time with a fraction borrows one second:
    // "-0.25" has s = 0 and ns = 250000000 and becomes -1 s and 750000000 ns. A negative time
    // without a fraction just changes sign.
    if (!negative) {
        *seconds = s;
        *nanoseconds = ns;
    } else if (ns == 0) {
        *seconds = -s;
    } else {
        // The value is exact: -1.5 is 1.5 s before 1970, kept as -2 s + 0.5 s.
        if (s == std::numeric_limits<int64_t>::max())
            return AR_WARN;
        *seconds = -s - 1;
        *nanoseconds = 1000000000 - ns;
    }
    return AR_OK;
}

// Replaces whatever `name` held. A '%' that is not followed by two hex digits is kept as an
// ordinary character, so "a%2Eb" gives "a.b" while "50%" stays "50%".
bool decode_xattr_name(std::string_view encoded, archive_string *name)
{
    archive_string_empty(name);
    for (size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        // More than two bytes left, counting the '%' itself, means that both digits lie inside the
        // text.
        if (c == '%' && encoded.size() - i > 2) {
            const int high = hex_digit_value(encoded[i + 1]);
            const int low = hex_digit_value(encoded[i + 2]);
            if (high >= 0 && low >= 0) {
                c = static_cast<char>(high * 16 + low);
                i += 2;
            }
        }
        archive_strappend_char(name, c);
    }
    return name->length > 0;
}

// Collects 6 bits per character in `group` and writes three bytes for every four characters.
// Missing padding is accepted, as the end of the text is handled in the same way as a '='.
bool decode_base64(std::string_view text, archive_string *bytes)
{
    archive_string_empty(bytes);
    // Reserves for the largest result, three bytes for each full group of four characters plus
    // three for a partial one, before decoding begins. This is where a shortage of memory is
    // reported.
    if (archive_string_ensure(bytes, text.size() / 4 * 3 + 3) == nullptr)
        return false;
    uint32_t group = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=' || c == '_')
            break;
        const int v = base64_value(c);
        if (v < 0)
            continue;
        group = group << 6 | static_cast<uint32_t>(v);
        if (++count == 4) {
            const char out[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
            archive_string_append(bytes, out, 3);
            group = 0;
            count = 0;
        }
    }
    // Two leftover characters carry 12 bits and yield one byte, three carry 18 bits and yield two.
    // A single one has just 6 bits, too few for a byte, and is dropped. "TWE=" leaves count 3;
    // shifting by 6 lines the bits up as a full group, and the two bytes "Ma" are added.
    if (count >= 2) {
        group <<= 6 * (4 - count);
        const char out[2] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8)};
        archive_string_append(bytes, out, static_cast<size_t>(count - 1));
    }
    return true;
}

// Global records that pass this check are skipped by read_pax_header, not applied. The listed
// keywords would change how entries are read or described, so they make the header fail instead of
// being silently ignored. When a keyword is added to handle_pax_keyword, consider whether it
// belongs in this list as well.
bool pax_global_keyword_rejected(std::string_view keyword)
{
    static constexpr std::string_view exact[] = {
        "atime", "ctime", "gid", "gname", "hdrcharset", "linkpath", "mtime", "path", "size", "uid", "uname",
        "GNU.sparse", "TESSAROLIN.creationtime", "TESSAROLIN.symlinktype", "RHT.security.selinux",
        "SCHILY.acl.access", "SCHILY.acl.ace", "SCHILY.acl.default", "SCHILY.dev", "SCHILY.devmajor",
        "SCHILY.devminor", "SCHILY.fflags", "SCHILY.ino", "SCHILY.nlink", "SCHILY.realsize", "SUN.holesdata",
    };
    // Families of keywords with a free suffix. The bare "GNU.sparse" has no trailing dot, so it
    // stands in the exact list above.
    static constexpr std::string_view prefixes[] = {"GNU.sparse.", "TESSAROLIN.xattr.", "SCHILY.xattr."};
    for (std::string_view k : exact) {
        if (keyword == k)
            return true;
    }
    for (std::string_view prefix : prefixes) {
        if (starts_with_longer(keyword, prefix))
            return true;
    }
    return false;
}

// ---- Reading extension bodies

namespace {

// Merges two statuses into the worse one. This relies on the order of the AR_ codes, where a worse
// result is a smaller number; read_pax_header's test against AR_WARN relies on it too.
int lower(int a, int b) { return a < b ? a : b; }

// Bytes from the end of a body to the next 512-byte boundary: 1000 gives 24, since 1000 + 24 =
// 1024, and an exact multiple such as 512 gives 0.
int64_t padding_of(int64_t size) { return (-size) & 511; }

// Reads the size field of a header block. The result is used unchecked here, so each caller tests
// its range, negative values included, before counting or allocating with it.
int64_t header_size(const char *header) { return tar_parse_number(header + TAR_SIZE.offset, TAR_SIZE.width); }

// How long a pax value may be, and what happens otherwise.
struct value_limit {
    // The largest length accepted; a value of exactly this many bytes is still read.
    int64_t limit;
    int oversized_status;      // the value is skipped with this status ...
    const char *oversized;     // ... and this message (size, shown_limit), or none
    // The limit named in the message, which may differ from the one tested: for SCHILY.xattr
    // 0xFFFFFF is tested and 0x1000000 is shown. It is 0 where the message has no place for it;
    // read_value passes both numbers anyway, and the format ignores the surplus one.
    int64_t shown_limit;
    int32_t truncated_errno;   // the input ends inside the value
    const char *truncated;
    int32_t oversized_errno = AR_ERRNO_MISC;
};

constexpr const char *truncated_metadata = "Truncated archive detected while reading metadata";

// A numeric or time value over its limit is fatal, unlike the text values below, which are skipped
// with a warning while the remaining records are still read.
constexpr value_limit number_limit{TAR_MAX_PAX_NUMBER, AR_FATAL, nullptr, 0, AR_ERRNO_PROGRAMMER, truncated_metadata};
constexpr value_limit time_limit{TAR_MAX_PAX_TIME, AR_FATAL, nullptr, 0, AR_ERRNO_PROGRAMMER, truncated_metadata};
constexpr value_limit acl_limit{TAR_MAX_PAX_ACL, AR_WARN, "Unreasonably large ACL: %llu > %llu", TAR_MAX_PAX_ACL,
                                AR_ERRNO_FILE_FORMAT, "Truncated tar archive detected while reading ACL data"};
constexpr value_limit schily_xattr_limit{TAR_MAX_SCHILY_XATTR, AR_WARN, "Unreasonably large xattr: %llu > %llu",
                                         TAR_MAX_XATTR, AR_ERRNO_PROGRAMMER,
                                         "Truncated archive detected while reading SCHILY.xattr"};
constexpr value_limit encoded_xattr_limit{TAR_MAX_XATTR, AR_WARN, nullptr, 0, AR_ERRNO_PROGRAMMER,
                                          "Truncated archive detected while reading xattr information"};
constexpr value_limit selinux_limit{TAR_MAX_XATTR, AR_WARN,
                                    "Ignoring unreasonably large security.selinux attribute: %llu > %llu",
                                    TAR_MAX_XATTR, AR_ERRNO_PROGRAMMER,
                                    "Truncated archive detected while reading selinux data"};
constexpr value_limit hdrcharset_limit{TAR_MAX_PAX_HDRCHARSET,
                                       AR_WARN,
                                       "hdrcharset attribute is unreasonably large (%llu bytes)",
                                       0,
                                       AR_ERRNO_FILE_FORMAT,
                                       "Truncated tar archive detected while reading hdrcharset attribute",
                                       AR_ERRNO_FILE_FORMAT};
constexpr value_limit fflags_limit{TAR_MAX_PAX_FFLAGS, AR_WARN, nullptr, 0, AR_ERRNO_PROGRAMMER,
                                   "Truncated archive detected while reading SCHILY.fflags"};
constexpr value_limit symlinktype_limit{
    TAR_MAX_SYMLINKTYPE, AR_WARN, "symlink type is very long(longest recognized value is 4 bytes, this is %llu)", 0,
    AR_ERRNO_FILE_FORMAT, "Truncated tar archive detected while reading `symlinktype` attribute"};
// AR_FAILED for an oversized map, here and for SUN.holesdata, ranks below AR_WARN. read_pax_header
// therefore stops at that record, skips the rest of the body and returns without applying the
// collected strings, while a warning would let it go on.
constexpr value_limit sparse_map_limit{TAR_MAX_SPARSE_MAP, AR_FAILED, "Unreasonably large sparse map: %llu > %llu",
                                       TAR_MAX_SPARSE_MAP, AR_ERRNO_PROGRAMMER,
                                       "Truncated archive detected while reading GNU sparse data"};
constexpr value_limit holesdata_limit{TAR_MAX_HOLESDATA, AR_FAILED, "Unreasonably large SUN.holesdata: %llu > %llu",
                                      TAR_MAX_HOLESDATA, AR_ERRNO_PROGRAMMER,
                                      "Truncated archive detected while reading SUN.holesdata"};

// The next n bytes in place, counted as unconsumed; valid until the next
// read-ahead. None with *status set when the value is oversized (it is
// skipped) or the input ends first (AR_FATAL).
const char *read_value(tar_header_context *ctx, int64_t n, const value_limit &rule, int *status)
{
    // The value is counted without being looked at, so a huge one costs no buffer space. The
    // caller can carry on at the byte after it, provided the status lets it.
    if (n > rule.limit) {
        ctx->unconsumed += n;
        if (rule.oversized != nullptr)
            archive_set_error(ctx->a, rule.oversized_errno, rule.oversized, static_cast<unsigned long long>(n),
                              static_cast<unsigned long long>(rule.shown_limit));
        *status = rule.oversized_status;
        return nullptr;
    }
    ar_ssize_t available = 0;
    // tar_peek first consumes what was counted before, so p is the first byte of the value only if
    // the caller has counted everything ahead of it, the record's head included. Pointers from
    // earlier peeks are void after this line.
    const char *p = tar_peek(ctx, static_cast<size_t>(n), &available);
    if (p == nullptr) {
        archive_set_error(ctx->a, rule.truncated_errno, "%s", rule.truncated);
        *status = AR_FATAL;
        return nullptr;
    }
    // Counted but not yet consumed: the bytes stay in place until the next flush, which is what
    // lets the callers parse them without a copy.
    ctx->unconsumed += n;
    *status = AR_OK;
    return p;
}

// Copies n bytes into `out`, replacing its content, for values that must outlive the next
// read-ahead. The buffer is reserved before the bytes are known to exist, so callers bound n
// first: read_kept_string by its limit, load_header_body by TAR_MAX_SPECIAL_BODY.
int load_bytes_into(tar_header_context *ctx, archive_string *out, int64_t n)
{
    archive_string_empty(out);
    // One byte more than n leaves room for a terminator, as read_long_name passes the buffer on as
    // a C string.
    if (archive_string_ensure(out, static_cast<size_t>(n) + 1) == nullptr) {
        archive_set_error(ctx->a, ENOMEM, "No memory");
        return AR_FATAL;
    }
    // The callers have applied their own limits already, so this rule serves mainly for the
    // message on truncated input.
    static constexpr value_limit any_length{TAR_MAX_ENTRY_SIZE, AR_FATAL, nullptr, 0, AR_ERRNO_PROGRAMMER,
                                            truncated_metadata};
    int status = AR_OK;
    const char *p = read_value(ctx, n, any_length, &status);
    if (p == nullptr) {
        ctx->unconsumed = 0;
        return status;
    }
    archive_string_append(out, p, static_cast<size_t>(n));
    return AR_OK;
}

// A decimal pax value: AR_WARN (with INT64_MAX) when negative or too large.
int read_number(tar_header_context *ctx, int64_t n, int64_t *value)
{
    *value = 0;
    int status = AR_OK;
    // A failure of read_value leaves *value at 0. That differs from the INT64_MAX of an
    // out-of-range number, with which read_gnu_sparse_keyword goes on.
    const char *p = read_value(ctx, n, number_limit, &status);
    if (p == nullptr)
        return status;
    *value = tar_parse_text_number(p, static_cast<size_t>(n), 10);
    // INT64_MAX itself counts as out of range, so a value returned with AR_OK lies between 0 and
    // INT64_MAX - 1.
    if (*value < 0 || *value == std::numeric_limits<int64_t>::max()) {
        *value = std::numeric_limits<int64_t>::max();
        // A warning always says why, or callers print an empty message.
        archive_set_error(ctx->a, AR_ERRNO_FILE_FORMAT, "Ignoring out-of-range pax numeric value");
        return AR_WARN;
    }
    return AR_OK;
}

int read_time(tar_header_context *ctx, int64_t n, int64_t *seconds, int32_t *nanoseconds)
{
    int status = AR_OK;
    const char *p = read_value(ctx, n, time_limit, &status);
    if (p == nullptr)
        return status;
    return parse_pax_time(std::string_view(p, static_cast<size_t>(n)), seconds, nanoseconds);
}

// A string value kept for when the records are done; longer than `limit`:
// skipped with AR_WARN.
int read_kept_string(tar_header_context *ctx, int64_t n, int64_t limit, archive_string *out)
{
    // `out` is left untouched here, so a string kept from an earlier record of the same keyword
    // still stands. A later record that does fit replaces the earlier one.
    if (n > limit) {
        ctx->unconsumed += n;
        return AR_WARN;
    }
    return load_bytes_into(ctx, out, n);
}

using time_setter = void (*)(archive_entry *, int64_t, int32_t);

// The setter runs only on AR_OK, so a malformed time leaves the entry's own value in place. The
// status is passed on unchanged: a badly written number is a warning, but an overlong value or
// truncated input is fatal.
int read_time_into(tar_header_context *ctx, int64_t n, time_setter set, const char *malformed)
{
    int64_t s = 0;
    int32_t ns = 0;
    const int status = read_time(ctx, n, &s, &ns);
    if (status == AR_OK)
        set(ctx->entry, s, ns);
    else
        archive_set_error(ctx->a, AR_ERRNO_MISC, "%s", malformed);
    return status;
}

// "SCHILY.acl.*" values: text in UTF-8.
int read_acl_value(tar_header_context *ctx, const char *keyword, int64_t n, int type)
{
    tar_reader_state *tar = ctx->tar;
    // Made on first use and then kept in the reader state, where read_solaris_acl shares it.
    // Whichever kind of ACL comes first creates it.
    if (tar->sconv_acl == nullptr) {
        tar->sconv_acl = charset_conversion_from(ctx->a, "UTF-8", 1);
        if (tar->sconv_acl == nullptr)
            return AR_FATAL;
    }
    int status = AR_OK;
    const char *p = read_value(ctx, n, acl_limit, &status);
    if (p == nullptr)
        return status;
    // Parsed straight from the read-ahead buffer. A result other than AR_OK is turned into a
    // message naming the keyword, and the status goes back to the record loop, where a warning
    // does not stop the records that follow.
    status = acl_list_parse_n(&ctx->entry->acl, p, static_cast<size_t>(n), type, tar->sconv_acl);
    // The permission the ACL implies stands against the header's mode.
    archive_entry_set_perm(ctx->entry, archive_entry_perm(ctx->entry));
    if (status == AR_FATAL)
        archive_set_error(ctx->a, ENOMEM, "%s %s", "Can't allocate memory for", keyword);
    else if (status != AR_OK)
        archive_set_error(ctx->a, AR_ERRNO_MISC, "%s %s", "Parse error:", keyword);
    return status;
}

int read_schily_xattr(tar_header_context *ctx, std::string_view name, int64_t n)
{
    // Refused before the value is read, but the value still has to be counted, or the record loop
    // would look for the newline in the middle of it.
    if (name.empty() || name.size() > 128) {
        ctx->unconsumed += n;
        return AR_WARN;
    }
    int status = AR_OK;
    const char *p = read_value(ctx, n, schily_xattr_limit, &status);
    if (p == nullptr)
        return status;
    // The C string for the entry is made from a copy, because a string_view by itself promises no
    // terminator. The view is still valid here although read_value has moved the buffer: it refers
    // to the keyword copy in read_pax_header.
    const std::string attribute_name(name);
    archive_entry_xattr_add_entry(ctx->entry, attribute_name.c_str(), p, static_cast<size_t>(n));
    return AR_OK;
}

// For "TESSAROLIN.xattr." records, whose name is %XX-escaped and whose value is base64. An empty
// name or a shortage of memory during decoding gives AR_WARN, and no attribute is added.
int read_encoded_xattr(tar_header_context *ctx, std::string_view encoded_name, int64_t n)
{
    int status = AR_OK;
    const char *p = read_value(ctx, n, encoded_xattr_limit, &status);
    if (p == nullptr)
        return status;
    archive_string name;
    archive_string value;
    status = AR_WARN;
    if (decode_xattr_name(encoded_name, &name) &&
        decode_base64(std::string_view(p, static_cast<size_t>(n)), &value)) {
        archive_entry_xattr_add_entry(ctx->entry, name.s, value.s, value.length);
        status = AR_OK;
    }
    // Both strings are released on success and failure alike; the early return above comes before
    // they exist.
    archive_string_free(&name);
    archive_string_free(&value);
    return status;
}

int read_selinux(tar_header_context *ctx, int64_t n)
{
    int status = AR_OK;
    const char *p = read_value(ctx, n, selinux_limit, &status);
    if (p == nullptr)
        return status;
    archive_entry_xattr_add_entry(ctx->entry, "security.selinux", p, static_cast<size_t>(n));
    return AR_OK;
}

// Sets just a flag. apply_pax_strings looks at it after the last record, so the charset applies to
// every collected string of the header, including those that stood before the hdrcharset record.
// An unknown charset leaves the flag as it was and gives AR_WARN.
int read_hdrcharset(tar_header_context *ctx, int64_t n)
{
    int status = AR_OK;
    const char *p = read_value(ctx, n, hdrcharset_limit, &status);
    if (p == nullptr)
        return status;
    const std::string_view value(p, static_cast<size_t>(n));
    if (value == "BINARY")
        ctx->tar->pax_hdrcharset_utf8 = false;
    else if (value == "ISO-IR 10646 2000 UTF-8")
        ctx->tar->pax_hdrcharset_utf8 = true;
    else
        return AR_WARN;
    return AR_OK;
}

int read_fflags(tar_header_context *ctx, int64_t n)
{
    int status = AR_OK;
    const char *p = read_value(ctx, n, fflags_limit, &status);
    if (p == nullptr)
        return status;
    archive_entry_copy_fflags_text_len(ctx->entry, p, static_cast<size_t>(n));
    return AR_OK;
}

int read_symlink_type(tar_header_context *ctx, int64_t n)
{
    int status = AR_OK;
    const char *p = read_value(ctx, n, symlinktype_limit, &status);
    if (p == nullptr)
        return status;
    const std::string_view value(p, static_cast<size_t>(n));
    if (value == "file") {
        archive_entry_set_symlink_type(ctx->entry, AE_SYMLINK_TYPE_FILE);
    } else if (value == "dir") {
        archive_entry_set_symlink_type(ctx->entry, AE_SYMLINK_TYPE_DIRECTORY);
    } else {
        archive_set_error(ctx->a, AR_ERRNO_MISC, "Unrecognized symlink type");
        return AR_WARN;
    }
    return AR_OK;
}

// The map keyword stands for sparse format 0.1. The version is noted before the value is read, so
// it holds even when the map is then refused.
int read_gnu_sparse_map(tar_header_context *ctx, int64_t n)
{
    tar_reader_state *tar = ctx->tar;
    tar->sparse_gnu_major = 0;
    tar->sparse_gnu_minor = 1;
    int status = AR_OK;
    const char *p = read_value(ctx, n, sparse_map_limit, &status);
    if (p == nullptr)
        return status;
    return parse_gnu_sparse_map(ctx->a, &tar->blocks, std::string_view(p, static_cast<size_t>(n)));
}

int read_sun_holesdata(tar_header_context *ctx, int64_t n)
{
    int status = AR_OK;
    const char *p = read_value(ctx, n, holesdata_limit, &status);
    if (p == nullptr)
        return status;
    return parse_sun_holesdata(ctx->a, &ctx->tar->blocks, std::string_view(p, static_cast<size_t>(n)));
}

// "GNU.sparse." keywords; `name` is what follows the prefix.
int read_gnu_sparse_keyword(tar_header_context *ctx, std::string_view name, int64_t n)
{
    tar_reader_state *tar = ctx->tar;
    int64_t value = 0;
    int status = AR_OK;
    // The two keywords go to separate fields, each with its own bit in size_flags, so one does not
    // overwrite the other and a stored 0 can be told from a size that was not given.
    if (name == "size" || name == "realsize") {
        status = read_number(ctx, n, &value);
        if (status == AR_OK && name == "size") {
            tar->size_gnu_sparse_size = value;
            tar->size_flags |= TAR_SIZE_GNU_SPARSE_SIZE;
        } else if (status == AR_OK) {
            tar->size_gnu_realsize = value;
            tar->size_flags |= TAR_SIZE_GNU_REALSIZE;
        }
        return status;
    }
    if (name == "name")
        return read_kept_string(ctx, n, TAR_MAX_PAX_PATH, &tar->pax_sparse_name);
    if (name == "major" || name == "minor") {
        status = read_number(ctx, n, &value);
        // A version number above 10 is passed over without a warning, and the field keeps its
        // earlier value.
        if (status == AR_OK && value <= 10)
            (name == "major" ? tar->sparse_gnu_major : tar->sparse_gnu_minor) = static_cast<int32_t>(value);
        return status;
    }
    // Starts a format 0.0 map: any pending offset or numbytes is dropped by going back to -1, and
    // the version becomes 0.0. The block count itself is not used.
    if (name == "numblocks") {
        tar->sparse_offset = -1;
        tar->sparse_numbytes = -1;
        tar->sparse_gnu_major = 0;
        tar->sparse_gnu_minor = 0;
        ctx->unconsumed += n;
        return AR_OK;
    }
    if (name == "offset" || name == "numbytes") {
        status = read_number(ctx, n, &value);
        // An out-of-range number goes on as INT64_MAX, and the worse of its warning and the map's
        // own status is returned. Only a fatal read stops here, as it yields no number at all.
        if (status == AR_FATAL)
            return status;
        return lower(status, tar_gnu_sparse_00_value(ctx->a, tar, name == "offset", value));
    }
    if (name == "map")
        return read_gnu_sparse_map(ctx, n);
    ctx->unconsumed += n;
    return AR_OK;
}

// Also true when the text is just the prefix, so a record "SCHILY.xattr." with no name reaches
// read_schily_xattr, which refuses it with a warning.
bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// One record of a 'x'/'X' header; consumes the n bytes of its value.
int handle_pax_keyword(tar_header_context *ctx, const char *keyword_text, int64_t n)
{
    tar_reader_state *tar = ctx->tar;
    archive_entry *entry = ctx->entry;
    const std::string_view keyword(keyword_text);
    int64_t value = 0;
    int status = AR_OK;

    // The four strings are kept rather than set at once: a later hdrcharset record can still
    // change their conversion, and a GNU.sparse.name takes precedence over the path wherever it
    // stands.
    if (keyword == "path")
        return read_kept_string(ctx, n, TAR_MAX_PAX_PATH, &tar->pax_path);
    if (keyword == "linkpath")
        return read_kept_string(ctx, n, TAR_MAX_PAX_PATH, &tar->pax_linkpath);
    if (keyword == "uname")
        return read_kept_string(ctx, n, TAR_MAX_PAX_OWNER, &tar->pax_uname);
    if (keyword == "gname")
        return read_kept_string(ctx, n, TAR_MAX_PAX_OWNER, &tar->pax_gname);
    if (keyword == "mtime")
        return read_time_into(ctx, n, archive_entry_set_mtime, "Ignoring malformed pax mtime");
    if (keyword == "atime")
        return read_time_into(ctx, n, archive_entry_set_atime, "Ignoring malformed pax atime");
    if (keyword == "ctime")
        return read_time_into(ctx, n, archive_entry_set_ctime, "Ignoring malformed pax ctime");
    if (keyword == "TESSAROLIN.creationtime")
        return read_time_into(ctx, n, archive_entry_set_birthtime, "Ignoring malformed pax creationtime");
    if (keyword == "size") {
        status = read_number(ctx, n, &value);
        // An out-of-range number is a warning for other keywords but fatal here: without a usable
        // size the end of the entry's data, and so the next header, cannot be located.
        if (status == AR_WARN) {
            tar->entry_bytes_remaining = 0;
            archive_set_error(ctx->a, AR_ERRNO_MISC, "Tar size attribute overflow");
            return AR_FATAL;
        }
        if (status == AR_OK) {
            tar->size_pax = value;
            tar->size_flags |= TAR_SIZE_PAX;
        }
        return status;
    }
    if (keyword == "hdrcharset")
        return read_hdrcharset(ctx, n);
    if (keyword == "SCHILY.fflags")
        return read_fflags(ctx, n);
    if (keyword == "SCHILY.acl.access")
        return read_acl_value(ctx, keyword_text, n, ACL_TYPE_ACCESS);
    if (keyword == "SCHILY.acl.default")
        return read_acl_value(ctx, keyword_text, n, ACL_TYPE_DEFAULT);
    if (keyword == "SCHILY.acl.ace")
        return read_acl_value(ctx, keyword_text, n, ACL_TYPE_NFS4);
    // 13 and 17 below are the lengths of the prefixes, so what is passed on is the attribute name
    // alone.
    if (starts_with(keyword, "SCHILY.xattr."))
        return read_schily_xattr(ctx, keyword.substr(13), n);
    if (starts_with(keyword, "TESSAROLIN.xattr."))
        return read_encoded_xattr(ctx, keyword.substr(17), n);
    if (keyword == "TESSAROLIN.symlinktype")
        return read_symlink_type(ctx, n);
    if (keyword == "RHT.security.selinux")
        return read_selinux(ctx, n);
    if (keyword == "SUN.holesdata")
        return read_sun_holesdata(ctx, n);
    // The bare keyword only marks the entry as carrying GNU sparse attributes. "GNU.sparse." with
    // nothing after the dot matches neither this test nor the next, and is skipped as an unknown
    // keyword.
    if (keyword == "GNU.sparse") {
        tar->sparse_gnu_attributes_seen = true;
        ctx->unconsumed += n;
        return AR_OK;
    }
    if (starts_with(keyword, "GNU.sparse.") && keyword.size() > 11) {
        tar->sparse_gnu_attributes_seen = true;
        return read_gnu_sparse_keyword(ctx, keyword.substr(11), n);
    }

    // The remaining keywords are plain numbers.
    using number_setter = void (*)(archive_entry *, int64_t);
    // One row per keyword whose number goes straight to the entry. A null setter marks
    // SCHILY.realsize, whose number goes to the reader state with its bit in size_flags.
    static constexpr struct {
        std::string_view keyword;
        number_setter set;
    } numbers[] = {
        {"uid", [](archive_entry *e, int64_t v) { archive_entry_set_uid(e, v); }},
        {"gid", [](archive_entry *e, int64_t v) { archive_entry_set_gid(e, v); }},
        {"SCHILY.dev", [](archive_entry *e, int64_t v) { archive_entry_set_dev(e, static_cast<uint32_t>(v)); }},
        {"SCHILY.ino", [](archive_entry *e, int64_t v) { archive_entry_set_ino(e, v); }},
        {"SCHILY.nlink", [](archive_entry *e, int64_t v) { archive_entry_set_nlink(e, static_cast<uint32_t>(v)); }},
        {"SCHILY.devmajor",
         [](archive_entry *e, int64_t v) { archive_entry_set_rdevmajor(e, static_cast<uint32_t>(v)); }},
        {"SCHILY.devminor",
         [](archive_entry *e, int64_t v) { archive_entry_set_rdevminor(e, static_cast<uint32_t>(v)); }},
        {"SCHILY.realsize", nullptr},
    };
    for (const auto &row : numbers) {
        if (keyword != row.keyword)
            continue;
        // On a warning the setter is not called, so the INT64_MAX that read_number leaves for an
        // out-of-range number does not get into the entry.
        status = read_number(ctx, n, &value);
        if (status != AR_OK)
            return status;
        if (row.set != nullptr) {
            row.set(entry, value);
        } else {
            tar->size_schily_realsize = value;
            tar->size_flags |= TAR_SIZE_SCHILY_REALSIZE;
        }
        return AR_OK;
    }
    // Unknown keywords are no error: the value is skipped and the record counts as read.
    ctx->unconsumed += n;
    return AR_OK;
}

// The strings collected from an 'x'/'X' header go into the entry.
int apply_pax_strings(tar_header_context *ctx, int status)
{
    tar_reader_state *tar = ctx->tar;
    charset_conversion *sconv = tar->opt_sconv;
    if (tar->pax_hdrcharset_utf8) {
        sconv = charset_conversion_from(ctx->a, "UTF-8", 1);
        if (sconv == nullptr)
            return AR_FATAL;
        if (tar->compat_2x)
            charset_conversion_set_option(sconv, 1);
    }
    // In a sparse entry the plain path may be a substitute name, so the GNU.sparse.name wins
    // whenever one was given.
    const archive_string *path = tar->pax_sparse_name.length > 0 ? &tar->pax_sparse_name : &tar->pax_path;
    const struct {
        const archive_string *value;
        tar_string which;
        const char *report;
    } strings[] = {
        {path, tar_string::pathname, "Pathname"},
        {&tar->pax_uname, tar_string::uname, "Uname"},
        {&tar->pax_gname, tar_string::gname, "Gname"},
        {&tar->pax_linkpath, tar_string::link, "Linkpath"},
    };
    int conversion_status = AR_OK;
    for (const auto &s : strings) {
        // An empty string means that no such record was kept, so the entry's field is left alone.
        if (s.value->length == 0)
            continue;
        const int r = tar_set_string(ctx, s.which, s.value->s, s.value->length, sconv, s.report);
        if (r == AR_FATAL)
            return r;
        // A failed conversion is remembered but does not keep the strings after it from being set.
        if (r != AR_OK)
            conversion_status = r;
    }
    // `status` is AR_OK or AR_WARN by now, since read_pax_header returns directly on anything
    // worse. A conversion warning therefore cannot hide a more serious result.
    return conversion_status != AR_OK ? conversion_status : status;
}

// 'x', 'X' and 'g': the records of the body.
int read_pax_header(tar_header_context *ctx, const char *header, bool global)
{
    archive_read *a = ctx->a;
    const int64_t size = header_size(header);
    // Comes before any sum with the padding, so those sums cannot overflow.
    if (size > TAR_MAX_ENTRY_SIZE)
        return AR_FATAL;
    if (size < 0) {
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "pax extension header has invalid size: %lld",
                          static_cast<long long>(size));
        return AR_FATAL;
    }
    if (size == 0) {
        archive_set_error(a, AR_ERRNO_PROGRAMMER,
                          global ? "Invalid empty pax global extended header" : "Invalid empty pax extended header");
        return AR_FATAL;
    }
    const int64_t padding = padding_of(size);
    // Skipped whole, padding included, so that the next read begins at the following header block.
    // The flush is done at once, so that a body cut short is reported as fatal rather than as a
    // warning.
    if (size > TAR_MAX_PAX_BODY) {
        ctx->unconsumed += size + padding;
        if (tar_flush(ctx) != AR_OK)
            return AR_FATAL;
        archive_set_error(a, AR_ERRNO_PROGRAMMER, "Ignoring oversized pax extensions: %lld > %lld",
                          static_cast<long long>(size), static_cast<long long>(TAR_MAX_PAX_BODY));
        return AR_WARN;
    }

    int status = AR_OK;
    // Body bytes not yet counted, without the padding. Each complete record lowers it by exactly
    // its length, and no record may be longer than it, so the loop ends at 0.
    int64_t remaining = size;
    bool stopped = false;
    // Stops the parse: the rest of the body and its padding are skipped.
    auto give_up = [&](int result) {
        ctx->unconsumed += remaining + padding;
        stopped = true;
        return result;
    };
    while (remaining > 0) {
        ar_ssize_t available = 0;
        // Never more than the rest of the body, so the padding and the next header are not parsed
        // as a record, and a short last record does not demand bytes the archive may lack.
        const size_t want = remaining < 512 ? static_cast<size_t>(remaining) : 512;
        const char *p = tar_peek(ctx, want, &available);
        if (p == nullptr) {
            archive_set_error(a, AR_ERRNO_PROGRAMMER, "Truncated tar archive detected while reading pax attribute name");
            return AR_FATAL;
        }
        // The head must lie in the first 512 bytes, however much is buffered.
        const pax_record_head head = parse_pax_record_head(a, p, want, remaining);
        if (head.status != AR_OK) {
            status = give_up(AR_WARN);
            break;
        }
        char keyword[512];
        // The copy is needed because the view points into the read-ahead buffer, which the peek
        // for the value may replace. It fits: the head lies within 512 bytes and at least a digit,
        // the space and the '=' are not part of the keyword, which leaves room for the terminator.
        std::memcpy(keyword, head.keyword.data(), head.keyword.size());
        keyword[head.keyword.size()] = '\0';
        ctx->unconsumed += static_cast<int64_t>(head.head_length);
        remaining -= static_cast<int64_t>(head.head_length);
        // The last byte of a record is its newline. For "6 abc=" the head takes all 6 bytes and
        // this gives -1: there is no room for the newline, and the record is malformed.
        const int64_t value_length = head.length - static_cast<int64_t>(head.head_length) - 1;
        if (value_length < 0) {
            archive_set_error(a, AR_ERRNO_PROGRAMMER, "Malformed pax attributes");
            status = give_up(AR_WARN);
            break;
        }

        int record_status = AR_OK;
        // Records of a global header are checked for forbidden keywords and otherwise skipped, so
        // nothing in them reaches the entry or the reader state.
        if (global) {
            if (pax_global_keyword_rejected(keyword)) {
                archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Unsupported pax global extended header attribute '%s'",
                                  keyword);
                return AR_FATAL;
            }
            ctx->unconsumed += value_length;
        } else {
            record_status = handle_pax_keyword(ctx, keyword, value_length);
            if (record_status == AR_FATAL)
                return record_status;
        }
        remaining -= value_length;
        // This is the AR_FAILED case, from an oversized sparse or holes map. The value is already
        // counted and taken off `remaining`, so give_up skips just what follows it.
        if (record_status < AR_WARN)
            return give_up(record_status);

        const char *newline = tar_peek(ctx, 1, &available);
        if (newline == nullptr) {
            archive_set_error(a, AR_ERRNO_PROGRAMMER, "Truncated tar archive detected while completing pax attribute");
            return AR_FATAL;
        }
        // A byte other than a newline means that the record's length was wrong, so the position of
        // the next record is unknown and the parse cannot continue. The value itself has already
        // been applied.
        if (*newline != '\n') {
            archive_set_error(a, AR_ERRNO_PROGRAMMER, "Malformed pax attributes");
            status = give_up(AR_WARN);
            break;
        }
        ctx->unconsumed += 1;
        remaining -= 1;
        // Keeps the worst status so far: one record with a warning does not stop the others, and a
        // later good record does not hide it.
        status = lower(status, record_status);
    }
    // give_up has already counted the padding; adding it twice would skip into the next header.
    if (!stopped)
        ctx->unconsumed += padding;
    return global ? status : apply_pax_strings(ctx, status);
}

// 'L', 'K' and 'A' bodies, at most 1 MiB.
int load_header_body(tar_header_context *ctx, const char *header, archive_string *out)
{
    const int64_t size = header_size(header);
    if (size < 0 || size > TAR_MAX_ENTRY_SIZE) {
        archive_set_error(ctx->a, AR_ERRNO_PROGRAMMER, "Special header has invalid size: %lld",
                          static_cast<long long>(size));
        return AR_FATAL;
    }
    // The body is skipped up to its block boundary: 1048577 bytes are counted as 1049088, which is
    // 2049 blocks. `out` is emptied so that no text of an earlier header remains in it.
    if (size > TAR_MAX_SPECIAL_BODY) {
        archive_string_empty(out);
        ctx->unconsumed += (size + 511) & ~int64_t{511};
        if (tar_flush(ctx) != AR_OK)
            return AR_FATAL;
        archive_set_error(ctx->a, AR_ERRNO_PROGRAMMER, "Special header too large: %lld > 1MiB",
                          static_cast<long long>(size));
        return AR_WARN;
    }
    const int status = load_bytes_into(ctx, out, size);
    // The padding is counted only after the body was loaded; load_bytes_into fails here with
    // nothing milder than AR_FATAL, so there is no position to keep.
    if (status == AR_OK)
        ctx->unconsumed += padding_of(size);
    return status;
}

int read_long_name(tar_header_context *ctx, const char *header, bool is_link)
{
    archive_string body;
    int status = load_header_body(ctx, header, &body);
    if (status == AR_OK) {
        // The link name is set without saying whether it is a hard link or a symlink, as that
        // depends on the typeflag of the regular header still to come. It is passed as a C string,
        // while the path name goes with its length through the header conversion.
        if (is_link)
            archive_entry_copy_link(ctx->entry, body.s);
        else
            status = tar_set_string(ctx, tar_string::pathname, body.s, body.length, ctx->tar->sconv, "Pathname");
    }
    archive_string_free(&body);
    return status;
}

int read_volume_label(tar_header_context *ctx, const char *header)
{
    const int64_t size = header_size(header);
    // As an unsigned number a negative size becomes huge, so this one test refuses both negative
    // and oversized labels. The label text is not used, only skipped with its padding.
    if (static_cast<uint64_t>(size) > static_cast<uint64_t>(TAR_MAX_SPECIAL_BODY))
        return AR_FATAL;
    ctx->unconsumed += size + padding_of(size);
    return AR_OK;
}

// The body is an octal number, a NUL and then the ACL as text. It is held in the reader state's
// acl_text, so the many early returns have nothing to free.
int read_solaris_acl(tar_header_context *ctx, const char *header)
{
    archive_read *a = ctx->a;
    tar_reader_state *tar = ctx->tar;
    const int status = load_header_body(ctx, header, &tar->acl_text);
    if (status != AR_OK)
        return status;
    const std::string_view body(tar->acl_text.s, tar->acl_text.length);
    uint64_t type = 0;
    size_t i = 0;
    for (; i < body.size() && body[i] != '\0'; ++i) {
        if (body[i] < '0' || body[i] > '7') {
            archive_set_error(a, AR_ERRNO_MISC, "Malformed Solaris ACL attribute (invalid digit)");
            return AR_WARN;
        }
        type = type * 8 + static_cast<uint64_t>(body[i] - '0');
        // Tested after every digit, so a long run of digits cannot overflow `type`.
        if (type > 0xFFFFFF) {
            archive_set_error(a, AR_ERRNO_MISC, "Malformed Solaris ACL attribute (count too large)");
            return AR_WARN;
        }
    }
    int acl_type;
    // The low 18 bits are masked off and the bits above them give the kind of ACL. "1000003" in
    // octal is 0x40003, which leaves 0x40000, an access ACL; "3000002" is 0xC0002 and leaves
    // 0xC0000, an NFSv4 one.
    switch (type & ~uint64_t{0x3FFFF}) {
    case 0x40000: acl_type = ACL_TYPE_ACCESS; break;
    case 0xC0000: acl_type = ACL_TYPE_NFS4; break;
    default:
        archive_set_error(a, AR_ERRNO_MISC, "Malformed Solaris ACL attribute (unsupported type %llu)",
                          static_cast<unsigned long long>(type));
        return AR_WARN;
    }
    // i stands at the NUL after the number, or at the body's end when there is none. Either way at
    // least one byte must follow, or there is no ACL text.
    if (i + 1 >= body.size()) {
        archive_set_error(a, AR_ERRNO_MISC, "Malformed Solaris ACL attribute (body overflow)");
        return AR_WARN;
    }
    std::string_view text = body.substr(i + 1);
    // Cuts the text at its own NUL. Without one find gives npos, and substr then keeps everything
    // to the end of the body.
    text = text.substr(0, text.find('\0'));
    if (tar->sconv_acl == nullptr) {
        tar->sconv_acl = charset_conversion_from(a, "UTF-8", 1);
        if (tar->sconv_acl == nullptr)
            return AR_FATAL;
    }
    const int parsed = acl_list_parse_n(&ctx->entry->acl, text.data(), text.size(), acl_type,
                                        tar->sconv_acl);
    // Done before the result is checked, as in read_acl_value, so it also takes place after a
    // failed parse.
    archive_entry_set_perm(ctx->entry, archive_entry_perm(ctx->entry));
    if (parsed != AR_OK) {
        if (errno == ENOMEM)
            archive_set_error(a, ENOMEM, "Can't allocate memory for ACL");
        else
            archive_set_error(a, AR_ERRNO_MISC, "Malformed Solaris ACL attribute (unparsable)");
    }
    return parsed;
}

}  // namespace

bool tar_is_extension_typeflag(char typeflag)
{
    // strchr also finds the terminator of its string, so '\0', the typeflag of regular files in
    // old archives, has to be excluded first.
    return typeflag != '\0' && std::strchr("AgKLVXx", typeflag) != nullptr;
}

// Notes the header in *seen, sets the format and hands over to the reader for that type. The
// caller keeps *seen for the whole chain of one entry. Nothing here may peek before the reader has
// taken the size from `header`, since a peek can replace the buffer it points into.
int tar_read_extension_header(tar_header_context *ctx, const char *header, uint32_t *seen)
{
    archive_read *a = ctx->a;
    const char typeflag = header[TAR_TYPEFLAG.offset];
    // GNU headers may repeat, with a warning; the others may not.
    int err = AR_OK;
    // Returns false only for a repeat that is not allowed. For an allowed one it sets err to
    // AR_WARN, which the GNU cases merge into their result with lower, so their calls can ignore
    // the return value.
    auto once = [&](uint32_t bit, bool repeat_allowed, const char *redundant) {
        if ((*seen & bit) != 0) {
            archive_set_error(a, AR_ERRNO_MISC, "%s", redundant);
            if (!repeat_allowed)
                return false;
            err = AR_WARN;
        }
        *seen |= bit;
        return true;
    };
    switch (typeflag) {
    case 'x':
        if (!once(TAR_SEEN_X, false, "Redundant 'x' header"))
            return AR_FATAL;
        tar_set_format(a, TAR_FORMAT_PAX, "POSIX pax interchange format");
        return read_pax_header(ctx, header, false);
    case 'X':
        // Shares its bit with 'x', so a chain may hold one of the two but not both.
        if (!once(TAR_SEEN_X, false, "Redundant 'X'/'x' header"))
            return AR_FATAL;
        tar_set_format(a, TAR_FORMAT_PAX, "POSIX pax interchange format (Sun variant)");
        return read_pax_header(ctx, header, false);
    case 'g':
        if (!once(TAR_SEEN_G, false, "Redundant 'g' header"))
            return AR_FATAL;
        tar_set_format(a, TAR_FORMAT_PAX, "POSIX pax interchange format");
        return read_pax_header(ctx, header, true);
    case 'A':
        if (!once(TAR_SEEN_A, false, "Redundant 'A' header"))
            return AR_FATAL;
        tar_set_format(a, TAR_FORMAT_PAX, "Solaris tar");
        return read_solaris_acl(ctx, header);
    case 'L':
        once(TAR_SEEN_L, true, "Damaged archive: Redundant 'L' headers may cause filenames to be incorrect");
        tar_set_format(a, TAR_FORMAT_GNU, "GNU tar format");
        return lower(err, read_long_name(ctx, header, false));
    case 'K':
        once(TAR_SEEN_K, true, "Damaged archive: Redundant 'K' headers may cause linknames to be incorrect");
        tar_set_format(a, TAR_FORMAT_GNU, "GNU tar format");
        return lower(err, read_long_name(ctx, header, true));
    // Any other typeflag would land here and be skipped as a label, so callers must ask
    // tar_is_extension_typeflag first.
    default:  // 'V'
        once(TAR_SEEN_V, true, "Redundant 'V' header");
        tar_set_format(a, TAR_FORMAT_GNU, "GNU tar format");
        return lower(err, read_volume_label(ctx, header));
    }
}

// Called when the entry already carries the companion's own header fields, since the length of the
// body comes from the entry's size. On success the entry is blank except for the metadata, ready
// for the header of the file it belongs to.
int tar_read_appledouble(tar_header_context *ctx)
{
    static constexpr value_limit metadata_limit{
        TAR_MAX_APPLEDOUBLE, AR_FATAL, "Oversized AppleDouble extension has size %llu > %llu", TAR_MAX_APPLEDOUBLE,
        AR_ERRNO_PROGRAMMER, "Truncated archive detected while reading macOS metadata"};
    const int64_t size = archive_entry_size(ctx->entry);
    if (size < 0)
        return AR_FATAL;
    int status = AR_OK;
    const char *p = read_value(ctx, size, metadata_limit, &status);
    if (p == nullptr)
        return status;
    ctx->unconsumed += padding_of(size);
    // The clear must come before the metadata is set, or it would be wiped with the companion's
    // name and size. p stays valid through it, because nothing is consumed before the next flush.
    archive_entry_clear(ctx->entry);
    archive_entry_copy_mac_metadata(ctx->entry, p, static_cast<size_t>(size));
    return AR_OK;
}
