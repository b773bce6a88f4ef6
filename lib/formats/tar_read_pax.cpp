// Extension headers of the tar reader: pax 'x'/'X'/'g' records and their
// keywords, GNU 'L'/'K'/'V', Solaris 'A' and the AppleDouble companion.
#include <cstring>
#include <limits>

#include "formats/tar_read.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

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

bool starts_with_longer(std::string_view text, std::string_view prefix)
{
    return text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

pax_record_head parse_pax_record_head(archive_handle *handle, const char *p, size_t available, int64_t remaining)
{
    pax_record_head head;
    auto fail = [&](const char *format, auto... args) {
        archive_set_error(handle, AR_ERRNO_MISC, format, args...);
        head.status = AR_WARN;
        return head;
    };
    size_t i = 0;
    int64_t length = 0;
    for (;; ++i) {
        if (i >= available)
            return fail("Ignoring malformed pax attributes: overlarge attribute size field");
        if (p[i] == ' ')
            break;
        if (!is_digit(p[i]))
            return fail("Ignoring malformed pax attributes: malformed attribute size field");
        length = length * 10 + (p[i] - '0');
        if (length > TAR_MAX_PAX_RECORD_LENGTH)
            return fail("Ignoring malformed pax attribute: size > %lld", static_cast<long long>(TAR_MAX_PAX_RECORD_LENGTH));
    }
    if (length > remaining)
        return fail("Ignoring malformed pax attribute:  %lld > %lld", static_cast<long long>(length),
                    static_cast<long long>(remaining));
    const size_t keyword_start = i + 1;
    const size_t record_end = static_cast<size_t>(length) < available ? static_cast<size_t>(length) : available;
    if (keyword_start >= record_end || p[keyword_start] == '=')
        return fail("Ignoring malformed pax attributes: empty name found");
    const void *equals = std::memchr(p + keyword_start, '=', record_end - keyword_start);
    if (equals == nullptr)
        return fail("Ignoring malformed pax attributes: overlarge attribute name");
    const size_t keyword_end = static_cast<size_t>(static_cast<const char *>(equals) - p);
    head.length = length;
    head.keyword = std::string_view(p + keyword_start, keyword_end - keyword_start);
    head.head_length = keyword_end + 1;
    return head;
}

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
        if (s > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return AR_WARN;
        s = s * 10 + digit;
    }
    int32_t ns = 0;
    if (i < text.size()) {
        if (text[i] != '.')
            return AR_WARN;
        int32_t scale = 100000000;
        for (++i; i < text.size(); ++i) {
            if (!is_digit(text[i]))
                return AR_WARN;
            ns += (text[i] - '0') * scale;
            scale /= 10;
        }
    }
    *seconds = negative ? -s : s;
    *nanoseconds = ns;
    return AR_OK;
}

bool decode_xattr_name(std::string_view encoded, archive_string *name)
{
    archive_string_empty(name);
    for (size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '%' && encoded.size() - i > 2) {
            const int high = hex_value(encoded[i + 1]);
            const int low = hex_value(encoded[i + 2]);
            if (high >= 0 && low >= 0) {
                c = static_cast<char>(high * 16 + low);
                i += 2;
            }
        }
        archive_strappend_char(name, c);
    }
    return name->length > 0;
}

bool decode_base64(std::string_view text, archive_string *bytes)
{
    archive_string_empty(bytes);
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
    if (count >= 2) {
        group <<= 6 * (4 - count);
        const char out[2] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8)};
        archive_string_append(bytes, out, static_cast<size_t>(count - 1));
    }
    return true;
}

bool pax_global_keyword_rejected(std::string_view keyword)
{
    static constexpr std::string_view exact[] = {
        "atime", "ctime", "gid", "gname", "hdrcharset", "linkpath", "mtime", "path", "size", "uid", "uname",
        "GNU.sparse", "TESSAROLIN.creationtime", "TESSAROLIN.symlinktype", "RHT.security.selinux",
        "SCHILY.acl.access", "SCHILY.acl.ace", "SCHILY.acl.default", "SCHILY.dev", "SCHILY.devmajor",
        "SCHILY.devminor", "SCHILY.fflags", "SCHILY.ino", "SCHILY.nlink", "SCHILY.realsize", "SUN.holesdata",
    };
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
