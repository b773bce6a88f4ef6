#include "winemu/nls.h"

#include "winemu/lasterror.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

UINT test_ansi = 0;
UINT test_oem = 0;

UINT resolve(UINT code_page)
{
    switch (code_page) {
    case CP_ACP: return GetACP();
    case CP_OEMCP: return GetOEMCP();
    case 2: return 10000;       // CP_MACCP
    case CP_THREAD_ACP: return GetACP();
    default: return code_page;
    }
}

// The iconv name of a Windows code page.
std::string iconv_name(UINT code_page)
{
    struct named { UINT code_page; const char *name; };
    static constexpr named names[] = {
        {20127, "ASCII"},      {20866, "KOI8-R"},       {21866, "KOI8-U"},    {51932, "EUC-JP"},
        {51936, "EUC-CN"},     {52936, "HZ"},           {54936, "GB18030"},   {10000, "MACINTOSH"},
        {10007, "MAC-CYRILLIC"}, {10029, "MAC-CENTRALEUROPE"}, {1361, "JOHAB"}, {21025, "IBM1025"},
        {50220, "ISO-2022-JP"}, {50225, "ISO-2022-KR"},
    };
    for (const named &n : names)
        if (n.code_page == code_page)
            return n.name;
    if (code_page >= 28591 && code_page <= 28606)
        return "ISO-8859-" + std::to_string(code_page - 28590);
    if (code_page >= 20000 && code_page < 21000)
        return "IBM" + std::to_string(code_page - 20000);
    return "CP" + std::to_string(code_page);
}

// Code pages whose conversions take no flags at all (the stateful encodings,
// ISCII, UTF-7 and Symbol).
bool takes_no_flags(UINT code_page)
{
    switch (code_page) {
    case 42: case 50220: case 50221: case 50222: case 50225: case 50227: case 50229: case 65000:
        return true;
    default:
        return code_page >= 57002 && code_page <= 57011;
    }
}

// Code pages that accept no flag other than MB_ERR_INVALID_CHARS.
bool flags_restricted(UINT code_page)
{
    return takes_no_flags(code_page) || code_page == 52936 || code_page == 54936 || code_page == CP_UTF8;
}

// The flags WideCharToMultiByte accepts for a code page: UTF-8 and GB18030
// only WC_ERR_INVALID_CHARS, which no other code page takes.
bool wide_flags_allowed(UINT code_page, DWORD flags)
{
    if (code_page == CP_UTF8 || code_page == 54936)
        return (flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) == 0;
    if (takes_no_flags(code_page))
        return flags == 0;
    constexpr DWORD known = WC_COMPOSITECHECK | WC_DEFAULTCHAR | WC_DISCARDNS | WC_SEPCHARS | WC_NO_BEST_FIT_CHARS;
    return (flags & ~known) == 0;
}

// The look-alike Windows' best-fit tables give a character a code page
// lacks, or 0: the fullwidth ASCII forms become ASCII, and in cp932 the yen
// sign becomes the byte that stands for the backslash.
char best_fit(UINT code_page, char16_t c)
{
    if (c >= 0xFF01 && c <= 0xFF5E)
        return static_cast<char>(c - 0xFEE0);
    if (c == 0x00A5 && code_page == 932)
        return '\\';
    return 0;
}

class iconv_handle {
public:
    iconv_handle(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
    ~iconv_handle()
    {
        if (ok())
            iconv_close(cd_);
    }
    iconv_handle(const iconv_handle &) = delete;
    iconv_handle &operator=(const iconv_handle &) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

int fail(DWORD error)
{
    SetLastError(error);
    return 0;
}

constexpr char32_t replacement = 0xFFFD;

// Strict RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
// Each maximal ill-formed subsequence becomes one U+FFFD, or fails when strict.
// Writes into `out`, which has room for n units (a byte makes at most one):
// the number of units, or failed_decoding.
constexpr size_t failed_decoding = static_cast<size_t>(-1);

size_t decode_utf8(const unsigned char *s, size_t n, bool strict, char16_t *out)
{
    char16_t *o = out;
    size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Sixteen ASCII bytes at a time (the names of every entry pass here).
        for (const __m128i zero = _mm_setzero_si128(); i + 16 <= n; i += 16, o += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            if (_mm_movemask_epi8(bytes) != 0)
                break;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 8), _mm_unpackhi_epi8(bytes, zero));
        }
        if (i == n)
            break;
#endif
        unsigned char b = s[i];
        if (b < 0x80) {
            *o++ = b;
            ++i;
            continue;
        }
        size_t need;
        unsigned char low = 0x80, high = 0xBF;
        char32_t c;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            c = b & 0x0F;
            if (b == 0xE0)
                low = 0xA0;
            else if (b == 0xED)
                high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            c = b & 0x07;
            if (b == 0xF0)
                low = 0x90;
            else if (b == 0xF4)
                high = 0x8F;
        } else {
            if (strict)
                return failed_decoding;
            *o++ = replacement;
            ++i;
            continue;
        }
        size_t j = i + 1;
        for (size_t k = 0; k < need; ++k, ++j) {
            if (j >= n || s[j] < low || s[j] > high)
                break;
            c = (c << 6) | (s[j] & 0x3F);
            low = 0x80;
            high = 0xBF;
        }
        if (j - i != need + 1) {
            if (strict)
                return failed_decoding;
            *o++ = replacement;
            i = j;
            continue;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            *o++ = static_cast<char16_t>(0xD800 + (c >> 10));
            *o++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            *o++ = static_cast<char16_t>(c);
        }
        i = j;
    }
    return static_cast<size_t>(o - out);
}

// Lone surrogates become U+FFFD, or fail when strict.
// The UTF-8 form of n units, a lone surrogate as U+FFFD, written to `out`
// when it is given; its length, or -1 for a lone surrogate when `strict`.
// Names of every entry pass here: no buffer of its own.
ptrdiff_t encode_utf8(const char16_t *w, size_t n, bool strict, char *out)
{
    ptrdiff_t length = 0;
    for (size_t i = 0; i < n; ++i) {
        char32_t c = w[i];
        if (c < 0x80) {
            // A run of ASCII, the usual name, in one tight loop.
            size_t end = i + 1;
            while (end < n && w[end] < 0x80)
                ++end;
            if (out != nullptr)
                for (size_t k = i; k < end; ++k)
                    out[length + static_cast<ptrdiff_t>(k - i)] = static_cast<char>(w[k]);
            length += static_cast<ptrdiff_t>(end - i);
            i = end - 1;
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (strict)
                return -1;
            c = replacement;
        }
        int bytes = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (out != nullptr) {
            char *o = out + length;
            if (bytes == 2) {
                o[0] = static_cast<char>(0xC0 | (c >> 6));
            } else if (bytes == 3) {
                o[0] = static_cast<char>(0xE0 | (c >> 12));
                o[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            } else {
                o[0] = static_cast<char>(0xF0 | (c >> 18));
                o[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                o[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            }
            o[bytes - 1] = static_cast<char>(0x80 | (c & 0x3F));
        }
        length += bytes;
    }
    return length;
}

// Runs iconv over all of `in`, calling on_bad(in_position) for every input
// that cannot be converted; on_bad answers how many input bytes to skip, or
// 0 to give up. Output bytes are appended to `out`.
template <typename OnBad>
bool run_iconv(iconv_t cd, const char *in, size_t in_left, std::string &out, OnBad on_bad)
{
    char buffer[1024];
    for (;;) {
        char *out_pos = buffer;
        size_t out_left = sizeof buffer;
        size_t r = in_left > 0 ? iconv(cd, const_cast<char **>(&in), &in_left, &out_pos, &out_left)
                               : iconv(cd, nullptr, nullptr, &out_pos, &out_left);
        int error = errno;
        out.append(buffer, static_cast<size_t>(out_pos - buffer));
        if (r != static_cast<size_t>(-1)) {
            if (in_left == 0 && out_pos == buffer)
                return true;
            continue;
        }
        if (error == E2BIG)
            continue;
        if (error != EILSEQ && error != EINVAL)
            return false;
        size_t skip = on_bad(in, in_left);
        if (skip == 0)
            return false;
        skip = skip < in_left ? skip : in_left;
        in += skip;
        in_left -= skip;
    }
}

template <typename Unit>
int deliver(std::basic_string_view<Unit> text, Unit *out, int out_size)
{
    if (text.size() > 0x7FFFFFFF)
        return fail(ERROR_INVALID_PARAMETER);
    int length = static_cast<int>(text.size());
    if (out_size == 0)
        return length;
    if (out_size < length)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(out, text.data(), text.size() * sizeof(Unit));
    return length;
}

}  // namespace

void nls_set_test_codepages(UINT ansi, UINT oem)
{
    test_ansi = ansi;
    test_oem = oem;
}

UINT GetACP(void) { return test_ansi != 0 ? test_ansi : CP_UTF8; }

UINT GetOEMCP(void) { return test_oem != 0 ? test_oem : CP_UTF8; }

BOOL IsValidCodePage(UINT code_page)
{
    if (code_page == CP_UTF8)
        return TRUE;
    if (code_page == 1200 || code_page == 1201 || code_page < 4)
        return FALSE;
    iconv_handle cd("UTF-16LE", iconv_name(code_page).c_str());
    return cd.ok() ? TRUE : FALSE;
}

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi_byte, int cb_multi_byte, LPWSTR wide,
                        int cch_wide)
{
    if (multi_byte == nullptr || cb_multi_byte == 0 || cb_multi_byte < -1 || cch_wide < 0 ||
        (wide == nullptr && cch_wide > 0))
        return fail(ERROR_INVALID_PARAMETER);
    code_page = resolve(code_page);
    constexpr DWORD known = MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
    if ((flags & ~known) != 0 || (flags & (MB_PRECOMPOSED | MB_COMPOSITE)) == (MB_PRECOMPOSED | MB_COMPOSITE) ||
        (flags_restricted(code_page) && (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0))
        return fail(ERROR_INVALID_FLAGS);
    size_t length = cb_multi_byte == -1 ? std::strlen(multi_byte) + 1 : static_cast<size_t>(cb_multi_byte);
    bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
    try {
        std::u16string text;
        if (code_page == CP_UTF8) {
            // Straight into the caller's buffer when it has room for the
            // longest result, else through a stack buffer for the usual
            // short name: every entry's name passes here twice.
            const auto *bytes = reinterpret_cast<const unsigned char *>(multi_byte);
            if (wide != nullptr && static_cast<size_t>(cch_wide) >= length) {
                size_t units = decode_utf8(bytes, length, strict, wide);
                return units == failed_decoding ? fail(ERROR_NO_UNICODE_TRANSLATION) : static_cast<int>(units);
            }
            char16_t stack[512];
            if (length > std::size(stack))
                text.resize(length);
            char16_t *buffer = length > std::size(stack) ? text.data() : stack;
            size_t units = decode_utf8(bytes, length, strict, buffer);
            if (units == failed_decoding)
                return fail(ERROR_NO_UNICODE_TRANSLATION);
            return deliver(std::u16string_view(buffer, units), wide, cch_wide);
        } else {
            if (code_page == 1200 || code_page == 1201)
                return fail(ERROR_INVALID_PARAMETER);
            iconv_handle cd("UTF-16LE", iconv_name(code_page).c_str());
            if (!cd.ok())
                return fail(ERROR_INVALID_PARAMETER);
            std::string bytes;
            // An undecodable byte becomes U+FFFD and decoding goes on after it.
            bool done = run_iconv(cd.get(), multi_byte, length, bytes, [&](const char *, size_t) -> size_t {
                if (strict)
                    return 0;
                bytes.append("\xFD\xFF", 2);
                return 1;
            });
            if (!done)
                return fail(ERROR_NO_UNICODE_TRANSLATION);
            for (size_t i = 0; i + 1 < bytes.size(); i += 2)
                text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                     (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        }
        return deliver(std::u16string_view(text), wide, cch_wide);
    } catch (const std::bad_alloc &) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int cch_wide, LPSTR multi_byte,
                        int cb_multi_byte, LPCSTR default_char, BOOL *used_default_char)
{
    if (wide == nullptr || cch_wide == 0 || cch_wide < -1 || cb_multi_byte < 0 ||
        (multi_byte == nullptr && cb_multi_byte > 0))
        return fail(ERROR_INVALID_PARAMETER);
    code_page = resolve(code_page);
    size_t length = 0;
    if (cch_wide == -1) {
        while (wide[length] != 0)
            ++length;
        ++length;
    } else {
        length = static_cast<size_t>(cch_wide);
    }
    if (used_default_char != nullptr)
        *used_default_char = FALSE;
    if (!wide_flags_allowed(code_page, flags))
        return fail(ERROR_INVALID_FLAGS);
    if (code_page == CP_UTF8) {
        if (default_char != nullptr || used_default_char != nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
        ptrdiff_t size = encode_utf8(wide, length, strict, nullptr);
        if (size < 0)
            return fail(ERROR_NO_UNICODE_TRANSLATION);
        if (size > 0x7FFFFFFF)
            return fail(ERROR_INVALID_PARAMETER);
        if (cb_multi_byte == 0)
            return static_cast<int>(size);
        if (cb_multi_byte < size)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        encode_utf8(wide, length, strict, multi_byte);
        return static_cast<int>(size);
    }
    if (code_page == 1200 || code_page == 1201)
        return fail(ERROR_INVALID_PARAMETER);
    try {
        std::string text;
        std::string name = iconv_name(code_page);
        iconv_handle encode(name.c_str(), "UTF-16LE");
        iconv_handle decode("UTF-16LE", name.c_str());
        if (!encode.ok() || !decode.ok())
            return fail(ERROR_INVALID_PARAMETER);
        const char *fallback = default_char != nullptr ? default_char : "?";
        // One character at a time (a surrogate pair counts once). A
        // character whose bytes do not decode back to it (U+00A5 to the cp932
        // backslash, say) is one the code page lacks: it becomes its best-fit
        // look-alike, unless WC_NO_BEST_FIT_CHARS forbids that, else the
        // default character.
        auto refuse = [](const char *, size_t) -> size_t { return 0; };
        auto encode_exactly = [&](const std::string &units, std::string &bytes) {
            std::string back;
            return run_iconv(encode.get(), units.data(), units.size(), bytes, refuse) &&
                   run_iconv(decode.get(), bytes.data(), bytes.size(), back, refuse) && back == units;
        };
        const bool may_best_fit = (flags & WC_NO_BEST_FIT_CHARS) == 0;
        for (size_t i = 0; i < length;) {
            size_t n = wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < length && wide[i + 1] >= 0xDC00 &&
                               wide[i + 1] <= 0xDFFF
                           ? 2
                           : 1;
            std::string units;
            for (size_t k = i; k < i + n; ++k) {
                units.push_back(static_cast<char>(wide[k] & 0xFF));
                units.push_back(static_cast<char>(wide[k] >> 8));
            }
            std::string bytes;
            bool exact = encode_exactly(units, bytes);
            char look_alike = may_best_fit && n == 1 ? best_fit(code_page, wide[i]) : 0;
            if (!exact && look_alike != 0) {
                bytes.clear();
                exact = encode_exactly(std::string{look_alike, '\0'}, bytes);
            }
            if (exact) {
                text += bytes;
            } else {
                text += fallback;
                if (used_default_char != nullptr)
                    *used_default_char = TRUE;
            }
            i += n;
        }
        return deliver(std::string_view(text), multi_byte, cb_multi_byte);
    } catch (const std::bad_alloc &) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}
