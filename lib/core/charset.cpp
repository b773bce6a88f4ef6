/*
 * Converts names between character sets through Windows code pages, with its own code for UTF-8,
 * UTF-16 and NFC. A request by charset name goes to find_or_make, which returns the handle's
 * cached object or has make_conversion resolve both code pages and choose_steps pick one or two
 * steps. archive_string_append_converted cuts the source at its first zero and runs those steps.
 * Wide text goes through wide_from_codepage and narrow_append_in_codepage instead. Failure is -1
 * with errno: ENOMEM for no memory, EILSEQ for inexact or refused text, which may still have been
 * appended.
 */
#include "core/charset.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/handle.h"
#include "core/nfc_tables.h"
#include "win.h"

namespace {

// ---- Names and code pages ----

struct named_codepage {
    const char *name;
    uint32_t code_page;
};

// Sorted by the byte order of the names, for the binary search.
constexpr named_codepage charset_codepages[] = {
    {"ASCII", 1252},           {"ASMO-708", 708},          {"BIG5", 950},
    {"CHINESE", 936},          {"CP1025", 21025},          {"CP367", 1252},
    {"CP819", 1252},           {"DOS-720", 720},           {"DOS-862", 862},
    {"EUC-CN", 51936},         {"EUC-JP", 51932},          {"EUC-KR", 949},
    {"EUCCN", 51936},          {"EUCJP", 51932},           {"EUCKR", 949},
    {"GB18030", 54936},        {"GB2312", 936},            {"HEBREW", 1255},
    {"HZ-GB-2312", 52936},     {"IBM273", 20273},          {"IBM277", 20277},
    {"IBM278", 20278},         {"IBM280", 20280},          {"IBM284", 20284},
    {"IBM285", 20285},         {"IBM290", 20290},          {"IBM297", 20297},
    {"IBM367", 1252},          {"IBM420", 20420},          {"IBM423", 20423},
    {"IBM424", 20424},         {"IBM819", 1252},           {"IBM871", 20871},
    {"IBM880", 20880},         {"IBM905", 20905},          {"IBM924", 20924},
    {"ISO-8859-1", 28591},     {"ISO-8859-13", 28603},     {"ISO-8859-15", 28605},
    {"ISO-8859-2", 28592},     {"ISO-8859-3", 28593},      {"ISO-8859-4", 28594},
    {"ISO-8859-5", 28595},     {"ISO-8859-6", 28596},      {"ISO-8859-7", 28597},
    {"ISO-8859-8", 28598},     {"ISO-8859-9", 28599},      {"ISO8859-1", 28591},
    {"ISO8859-13", 28603},     {"ISO8859-15", 28605},      {"ISO8859-2", 28592},
    {"ISO8859-3", 28593},      {"ISO8859-4", 28594},       {"ISO8859-5", 28595},
    {"ISO8859-6", 28596},      {"ISO8859-7", 28597},       {"ISO8859-8", 28598},
    {"ISO8859-9", 28599},      {"JOHAB", 1361},            {"KOI8-R", 20866},
    {"KOI8-U", 21866},         {"KS_C_5601-1987", 949},    {"LATIN1", 1252},
    {"LATIN2", 28592},         {"MACINTOSH", 10000},       {"SHIFT-JIS", 932},
    {"SHIFT_JIS", 932},        {"SJIS", 932},              {"US", 1252},
    {"US-ASCII", 1252},        {"UTF-16", 1200},           {"UTF-16BE", 1201},
    {"UTF-16LE", 1200},        {"UTF-8", 65001},           {"X-EUROPA", 29001},
    {"X-MAC-ARABIC", 10004},   {"X-MAC-CE", 10029},        {"X-MAC-CHINESEIMP", 10008},
    {"X-MAC-CHINESETRAD", 10002}, {"X-MAC-CROATIAN", 10082}, {"X-MAC-CYRILLIC", 10007},
    {"X-MAC-GREEK", 10006},    {"X-MAC-HEBREW", 10005},    {"X-MAC-ICELANDIC", 10079},
    {"X-MAC-JAPANESE", 10001}, {"X-MAC-KOREAN", 10003},    {"X-MAC-ROMANIAN", 10010},
    {"X-MAC-THAI", 10021},     {"X-MAC-TURKISH", 10081},   {"X-MAC-UKRAINIAN", 10017},
};
static_assert(sizeof charset_codepages / sizeof charset_codepages[0] == 90);

// Compares neighbours as unsigned bytes, the way strcmp does in the search. An equal pair fails
// too, so the names are also unique. "ISO-8859-1" may stand before "ISO-8859-13" because its end
// counts as 0.
constexpr bool sorted_by_bytes(const named_codepage *rows, size_t count)
{
    for (size_t i = 1; i < count; ++i) {
        const char *a = rows[i - 1].name, *b = rows[i].name;
        while (*a != '\0' && *a == *b)
            ++a, ++b;
        if (static_cast<unsigned char>(*a) >= static_cast<unsigned char>(*b))
            return false;
    }
    return true;
}
static_assert(sorted_by_bytes(charset_codepages, sizeof charset_codepages / sizeof charset_codepages[0]));

// Searched in order for the locale's language and country. The whole part
// must match: a prefix rule would send "C.UTF-8" to the Chinese rows.
constexpr named_codepage locale_oem_codepages[] = {
    {"Chinese_Hong Kong S.A.R.", 950},
    {"Chinese_Hong Kong SAR", 950},
    {"Chinese_Macau S.A.R.", 950},
    {"Chinese_Macao SAR", 950},
    {"Chinese_Taiwan", 950},
    {"Chinese (Traditional)_Hong Kong SAR", 950},
    {"Chinese (Traditional)_Macao SAR", 950},
    {"Chinese (Traditional)_Taiwan", 950},
    {"Chinese_People's Republic of China", 936},
    {"Chinese (Simplified)_China", 936},
    {"Chinese (Simplified)_People's Republic of China", 936},
    {"Czech_Czech Republic", 852},
    {"Danish_Denmark", 850},
    {"Dutch_Netherlands", 850},
    {"Dutch_Belgium", 850},
    {"English_United States", 437},
    {"English_Australia", 850},
    {"English_Canada", 850},
    {"English_New Zealand", 850},
    {"English_United Kingdom", 850},
    {"Finnish_Finland", 850},
    {"French_France", 850},
    {"French_Belgium", 850},
    {"French_Canada", 850},
    {"French_Switzerland", 850},
    {"German_Germany", 850},
    {"German_Austria", 850},
    {"German_Switzerland", 850},
    {"Greek_Greece", 737},
    {"Hungarian_Hungary", 852},
    {"Icelandic_Iceland", 850},
    {"Italian_Italy", 850},
    {"Italian_Switzerland", 850},
    {"Japanese_Japan", 932},
    {"Korean_Korea", 949},
    {"Korean_South Korea", 949},
    {"Korean (Unified)_Korea", 949},
    {"Norwegian (Bokm\xE5l)_Norway", 850},
    {"Norwegian (BokmOl)_Norway", 850},
    {"Norwegian (Nynorsk)_Norway", 850},
    {"Norwegian-Nynorsk_Norway", 850},
    {"Polish_Poland", 852},
    {"Portuguese_Brazil", 850},
    {"Portuguese_Portugal", 850},
    {"Portuguese (Brazil)_Brazil", 850},
    {"Portuguese (Portugal)_Portugal", 850},
    {"Russian_Russia", 866},
    {"Slovak_Slovakia", 852},
    {"Slovak_Slovak Republic", 852},
    {"Spanish_Spain", 850},
    {"Spanish_Mexico", 850},
    {"Swedish_Sweden", 850},
    {"Turkish_Turkey", 857},
};
static_assert(sizeof locale_oem_codepages / sizeof locale_oem_codepages[0] == 53);

constexpr size_t max_charset_name = 15;

// The upper-case copy of a name of 1 to 15 bytes; false for other lengths.
bool upper_name(const char *name, char (&upper)[max_charset_name + 1])
{
    size_t length = std::strlen(name);
    if (length == 0 || length > max_charset_name)
        return false;
    // The loop includes the terminator, so upper is a complete string. Just a to z change,
    // whatever the locale says about other letters.
    for (size_t i = 0; i <= length; ++i) {
        char c = name[i];
        upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return true;
}

// The number of an all-digits text, or CHARSET_NO_CODEPAGE.
uint32_t digits_value(const char *text)
{
    if (*text == '\0')
        return CHARSET_NO_CODEPAGE;
    uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return CHARSET_NO_CODEPAGE;
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        // Testing after each digit keeps the 64-bit value from wrapping however long the text is,
        // and keeps a number from being mistaken for the marker. For "932" the value goes 9, 93,
        // 932.
        if (value >= CHARSET_NO_CODEPAGE)
            return CHARSET_NO_CODEPAGE;
    }
    return static_cast<uint32_t>(value);
}

const char *current_locale_name()
{
    // A null second argument makes setlocale report the current locale without changing it.
    return std::setlocale(LC_CTYPE, nullptr);
}

// Makes sure the handle's locale data is filled in.
void load_locale_codepages(archive_handle *handle)
{
    // The non-null name is the mark that both code pages are known, so a later setlocale does not
    // change them for this handle. If its allocation below fails, the mark stays null and the next
    // call works them out again.
    if (handle->locale_charset_name != nullptr)
        return;
    const char *locale = current_locale_name();
    handle->ansi_codepage = charset_locale_ansi_codepage(locale);
    handle->oem_codepage = charset_locale_oem_codepage(locale);
    // The locale's charset name stays empty on this platform; it only marks
    // the code pages as known.
    handle->locale_charset_name = static_cast<char *>(std::calloc(1, 1));
}

// ---- Unicode forms ----

enum class unicode_form { utf8, utf16be, utf16le };

constexpr char32_t replacement_char = 0xFFFD;
constexpr wchar16 no_units = 0;

unicode_form source_form(uint32_t flag)
{
    // UTF-8 is the answer when neither UTF-16 flag is set, so choose_steps must give the steps
    // that call this to Unicode sources alone.
    if (flag & CONV_FROM_UTF16BE)
        return unicode_form::utf16be;
    if (flag & CONV_FROM_UTF16LE)
        return unicode_form::utf16le;
    return unicode_form::utf8;
}

unicode_form target_form(uint32_t flag)
{
    if (flag & CONV_TO_UTF16BE)
        return unicode_form::utf16be;
    if (flag & CONV_TO_UTF16LE)
        return unicode_form::utf16le;
    return unicode_form::utf8;
}

bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// One strict RFC 3629 sequence at p: its length, with the character in *c,
// or the negated length of the ill-formed part to skip.
int decode_utf8_sequence(const unsigned char *p, size_t n, char32_t *c)
{
    unsigned char b = p[0];
    if (b < 0x80) {
        *c = b;
        return 1;
    }
    size_t need;
    // These bounds apply to the second byte. After E0 it starts at A0 and after F0 at 90, which
    // shuts out overlong forms; after F4 it ends at 8F, which shuts out values above U+10FFFF.
    // Surrogates, written as ED A0 to ED BF and one more byte, do pass here and are left to
    // next_char.
    unsigned char low = 0x80, high = 0xBF;
    char32_t value;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        value = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        value = b & 0x0F;
        if (b == 0xE0)
            low = 0xA0;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        value = b & 0x07;
        if (b == 0xF0)
            low = 0x90;
        else if (b == 0xF4)
            high = 0x8F;
    } else {
        return -1;
    }
    size_t i = 1;
    for (; i <= need; ++i) {
        // The result covers the bytes before the bad one, which is then read again as a possible
        // start. E2 82 41 gives -2, and 41 follows as a plain A. E2 82 AC takes the value from 2
        // to 0x82 to 0x20AC and gives 3.
        if (i >= n || p[i] < low || p[i] > high)
            return -static_cast<int>(i);
        value = (value << 6) | (p[i] & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    *c = value;
    return static_cast<int>(i);
}

// The next character of a Unicode form: its length in bytes, or the negated
// length of malformed input to skip. In UTF-8 only a surrogate pair written
// as two 3-byte sequences is joined; a lone surrogate is malformed from its
// second byte on, as RFC 3629 has it.
int next_char(const unsigned char *p, size_t n, unicode_form form, char32_t *c)
{
    if (form == unicode_form::utf8) {
        int used = decode_utf8_sequence(p, n, c);
        if (used != 3 || !(is_high_surrogate(*c) || is_low_surrogate(*c)))
            return used;
        char32_t low;
        // Joins a pair split over two sequences: ED A0 BD ED B8 80 holds D83D and DE00, and
        // 0x10000 + 0xF400 + 0x200 makes U+1F600.
        if (is_high_surrogate(*c) && n >= 6 && decode_utf8_sequence(p + 3, n - 3, &low) == 3 &&
            is_low_surrogate(low)) {
            *c = 0x10000 + ((*c - 0xD800) << 10) + (low - 0xDC00);
            return 6;
        }
        // Skipping just the first byte leaves the two continuation bytes to be refused one at a
        // time, so a lone surrogate turns into three replacement characters.
        return -1;
    }
    // A single byte at the end cannot form a unit.
    if (n < 2)
        return -1;
    auto unit = [form](const unsigned char *q) {
        return form == unicode_form::utf16be ? static_cast<char32_t>((q[0] << 8) | q[1])
                                             : static_cast<char32_t>(q[0] | (q[1] << 8));
    };
    *c = unit(p);
    if (is_high_surrogate(*c)) {
        if (n >= 4 && is_low_surrogate(unit(p + 2))) {
            *c = 0x10000 + ((*c - 0xD800) << 10) + (unit(p + 2) - 0xDC00);
            return 4;
        }
        // The unit after the high surrogate is not skipped with it, so an ordinary character there
        // is kept.
        return -2;
    }
    return is_low_surrogate(*c) ? -2 : 2;
}

bool put_char(archive_string *as, unicode_form form, char32_t c)
{
    // Nothing here refuses a surrogate, so c must be a character from next_char or the NFC code,
    // or U+FFFD. U+20AC becomes E2 82 AC in UTF-8; U+1F600 becomes the units D83D and DE00 in
    // UTF-16.
    char bytes[4];
    size_t n = 0;
    if (form == unicode_form::utf8) {
        if (c < 0x80) {
            bytes[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    } else {
        auto put_unit = [&](char32_t u) {
            char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
            bytes[n++] = form == unicode_form::utf16be ? hi : lo;
            bytes[n++] = form == unicode_form::utf16be ? lo : hi;
        };
        if (c >= 0x10000) {
            put_unit(0xD800 + ((c - 0x10000) >> 10));
            put_unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put_unit(c);
        }
    }
    return archive_string_append(as, bytes, n) != nullptr;
}

int out_of_memory()
{
    // Lets a caller set errno and fail in one return statement. The -1 for inexact text looks the
    // same, so errno alone tells the two apart and must survive until the caller reads it.
    errno = ENOMEM;
    return -1;
}

// A UTF-16 target keeps two zero bytes after its text.
bool terminate_utf16(archive_string *as)
{
    // The two bytes lie beyond length, so a later append writes over them.
    if (archive_string_ensure(as, as->length + 2) == nullptr)
        return false;
    as->s[as->length] = '\0';
    as->s[as->length + 1] = '\0';
    return true;
}

// UTF-16 units from bytes in the given order.
bool units_from_bytes(std::vector<wchar16> &units, const unsigned char *p, size_t n, bool big_endian)
{
    try {
        // The division drops an odd last byte. The exception is turned into a result here because
        // callers report a lack of memory through errno.
        units.resize(n / 2);
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (size_t i = 0; i < n / 2; ++i)
        units[i] = static_cast<wchar16>(big_endian ? (p[2 * i] << 8) | p[2 * i + 1] : p[2 * i] | (p[2 * i + 1] << 8));
    return true;
}

bool append_units_as_bytes(archive_string *as, const wchar16 *units, size_t count, bool big_endian)
{
    for (size_t i = 0; i < count; ++i) {
        char hi = static_cast<char>(units[i] >> 8), lo = static_cast<char>(units[i] & 0xFF);
        char pair[2] = {big_endian ? hi : lo, big_endian ? lo : hi};
        // A failed append has released the string, so text that was there before this call is gone
        // as well.
        if (archive_string_append(as, pair, 2) == nullptr)
            return false;
    }
    return true;
}

// MB_PRECOMPOSED, except for the code pages that refuse every flag but
// MB_ERR_INVALID_CHARS.
DWORD precomposed_flag(uint32_t code_page)
{
    return code_page == CP_UTF8 || code_page == 54936 ? 0 : MB_PRECOMPOSED;
}

// ---- NFC ----

uint8_t combining_class(char32_t c)
{
    // Binary search over closed ranges, which must be sorted and must not overlap. A character in
    // none of them has class 0, which makes it a starter.
    size_t lo = 0, hi = nfc_class_run_count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (c < nfc_class_runs[mid].first)
            hi = mid;
        else if (c > nfc_class_runs[mid].last)
            lo = mid + 1;
        else
            return nfc_class_runs[mid].combining_class;
    }
    return 0;
}

// hangul_t lies one before the first trailing consonant, so that a trailing index of 0 can mean
// none.
constexpr char32_t hangul_s = 0xAC00, hangul_l = 0x1100, hangul_v = 0x1161, hangul_t = 0x11A7;
constexpr char32_t hangul_l_count = 19, hangul_v_count = 21, hangul_t_count = 28;
constexpr char32_t hangul_n_count = hangul_v_count * hangul_t_count;
constexpr char32_t hangul_s_count = hangul_l_count * hangul_n_count;

void decompose(char32_t c, std::vector<char32_t> &out)
{
    if (c >= hangul_s && c < hangul_s + hangul_s_count) {
        // U+D55C has index 10588. 10588 / 588 = 18 gives U+1112, the remainder 4 / 28 = 0 gives
        // U+1161, and 10588 % 28 = 4 gives U+11AB.
        char32_t index = c - hangul_s;
        out.push_back(hangul_l + index / hangul_n_count);
        out.push_back(hangul_v + (index % hangul_n_count) / hangul_t_count);
        if (index % hangul_t_count != 0)
            out.push_back(hangul_t + index % hangul_t_count);
        return;
    }
    const nfc_decomposition *end = nfc_decompositions + nfc_decomposition_count;
    // The search needs the table sorted by code point; a character without a row is its own
    // decomposition.
    const nfc_decomposition *d = std::lower_bound(
        nfc_decompositions, end, c, [](const nfc_decomposition &e, char32_t v) { return e.code_point < v; });
    if (d == end || d->code_point != c) {
        out.push_back(c);
        return;
    }
    // A part may have a decomposition of its own, so it goes through the same function until
    // nothing more splits. A second of 0 marks a mapping to one character.
    decompose(d->first, out);
    if (d->second != 0)
        decompose(d->second, out);
}

// The primary composite of two characters, or 0.
char32_t compose_pair(char32_t first, char32_t second)
{
    // The arithmetic of decompose in reverse: U+1112 and U+1161 give 0xAC00 + (18 * 21 + 0) * 28 =
    // U+D558.
    if (first >= hangul_l && first < hangul_l + hangul_l_count && second >= hangul_v &&
        second < hangul_v + hangul_v_count)
        return hangul_s + ((first - hangul_l) * hangul_v_count + (second - hangul_v)) * hangul_t_count;
    // A remainder of 0 shows that the syllable has no trailing consonant yet. U+D558 with U+11AB
    // adds 4 and gives U+D55C. The comparison with hangul_t is strict because that value is not
    // itself a consonant.
    if (first >= hangul_s && first < hangul_s + hangul_s_count && (first - hangul_s) % hangul_t_count == 0 &&
        second > hangul_t && second < hangul_t + hangul_t_count)
        return first + (second - hangul_t);
    const nfc_pair *end = nfc_pairs + nfc_pair_count;
    // The pairs must be sorted by first and then by second, as the comparison has it, or the
    // search misses rows.
    const nfc_pair *p = std::lower_bound(nfc_pairs, end, std::make_pair(first, second),
                                         [](const nfc_pair &e, const std::pair<char32_t, char32_t> &v) {
                                             return e.first < v.first || (e.first == v.first && e.second < v.second);
                                         });
    return p != end && p->first == first && p->second == second ? p->composite : 0;
}

// Canonical decomposition, canonical ordering, then canonical composition.
void normalize_nfc(std::vector<char32_t> &text)
{
    std::vector<char32_t> d;
    d.reserve(text.size() + 8);
    for (char32_t c : text)
        decompose(c, d);
    // Stable sort of every run of non-starters by combining class.
    for (size_t i = 0; i < d.size();) {
        if (combining_class(d[i]) == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < d.size() && combining_class(d[j]) != 0)
            ++j;
        // Marks of equal class must keep their order, because texts that differ in it are not
        // equivalent; an unstable sort could swap them.
        std::stable_sort(d.begin() + static_cast<ptrdiff_t>(i), d.begin() + static_cast<ptrdiff_t>(j),
                         [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
        i = j;
    }
    text.clear();
    // SIZE_MAX lasts until a starter appears: marks at the very start of the text have nothing to
    // join and are kept as they are.
    size_t starter = SIZE_MAX;  // index in text of the last starter
    int last_class = -1;        // class of the last character kept after it
    for (char32_t c : d) {
        int ccc = combining_class(c);
        if (starter != SIZE_MAX) {
            // Blocked when a kept character since the starter has a class of
            // 0 or at least this one's.
            bool blocked = last_class != -1 && (last_class == 0 || last_class >= ccc);
            bool adjacent = starter + 1 == text.size();
            char32_t composite = 0;
            if (!blocked || (adjacent && last_class == -1))
                composite = compose_pair(text[starter], c);
            if (composite != 0) {
                // The composite takes the starter's place and last_class stays as it was, so the
                // next mark can join as well. With a, U+0323 and U+0302 the starter becomes U+1EA1
                // and then U+1EAD.
                text[starter] = composite;
                continue;
            }
        }
        // A new starter clears the record of marks before it. A kept mark leaves its class behind,
        // which blocks a later mark of the same class from joining the starter over it.
        if (ccc == 0) {
            starter = text.size();
            last_class = -1;
        } else {
            last_class = ccc;
        }
        text.push_back(c);
    }
}

// ---- Steps ----

// Decodes the source form and encodes the target form: Unicode
// re-encoding, and UTF-8 cleaning when both are UTF-8.
int step_unicode(archive_string *as, const void *src, size_t n, charset_conversion *sc)
{
    const auto *p = static_cast<const unsigned char *>(src);
    unicode_form from = source_form(sc->flag), to = target_form(sc->flag);
    int result = 0;
    while (n > 0) {
        char32_t c;
        int used = next_char(p, n, from, &c);
        // Malformed input does not end the run: the bad part becomes one U+FFFD, the walk goes on
        // behind it and the result stays -1.
        if (used < 0) {
            c = replacement_char;
            result = -1;
            used = -used;
        }
        if (!put_char(as, to, c))
            return out_of_memory();
        p += used;
        n -= static_cast<size_t>(used);
    }
    // errno is set after the loop, so the appends inside it cannot change the value the caller
    // sees.
    if (result != 0)
        errno = EILSEQ;
    return result;
}

// NFC over the source form; written in the target's form when the target is
// Unicode, else in the source's own form for the next step. Malformed input
// becomes U+FFFD either way, so that no ill-formed bytes survive it.
int step_nfc(archive_string *as, const void *src, size_t n, charset_conversion *sc)
{
    const auto *p = static_cast<const unsigned char *>(src);
    unicode_form from = source_form(sc->flag);
    bool unicode_target = (sc->flag & (CONV_TO_UTF8 | CONV_TO_UTF16)) != 0;
    unicode_form to = unicode_target ? target_form(sc->flag) : from;
    int result = 0;
    // The vectors report a lack of memory by throwing and put_char by its result; both leave this
    // function as ENOMEM.
    try {
        // The whole text is collected before it is normalised, because a mark can join a starter
        // several characters back.
        std::vector<char32_t> text;
        while (n > 0) {
            char32_t c;
            int used = next_char(p, n, from, &c);
            if (used < 0) {
                c = replacement_char;
                result = -1;
                used = -used;
            }
            text.push_back(c);
            p += used;
            n -= static_cast<size_t>(used);
        }
        normalize_nfc(text);
        for (char32_t c : text)
            if (!put_char(as, to, c))
                return out_of_memory();
    } catch (const std::bad_alloc &) {
        return out_of_memory();
    }
    if (result != 0)
        errno = EILSEQ;
    return result;
}

int step_codepage_to_utf16(archive_string *as, const void *src, size_t n, charset_conversion *sc)
{
    bool big_endian = (sc->flag & CONV_TO_UTF16BE) != 0;
    const char *p = static_cast<const char *>(src);
    // Code page 0 stands for the "C" locale: a byte becomes the unit of the same number, so E9
    // gives 0x00E9, and no Windows call is made.
    if (sc->from_cp == 0) {
        for (size_t i = 0; i < n && p[i] != '\0'; ++i) {
            wchar16 unit = static_cast<unsigned char>(p[i]);
            if (!append_units_as_bytes(as, &unit, 1, big_endian))
                return out_of_memory();
        }
        return 0;
    }
    archive_wstring units;
    int result = 0;
    if (n > 0) {
        // MB_ERR_INVALID_CHARS is left out here, unlike in wide_from_codepage, so an invalid byte
        // does not by itself make the call fail.
        DWORD flags = precomposed_flag(sc->from_cp);
        // The Windows call takes an int length, so a longer text is refused before the cast could
        // cut it.
        if (n > static_cast<size_t>(std::numeric_limits<int>::max())) {
            errno = EILSEQ;
            return -1;
        }
        // The first call measures and the second one fills. units serves as a bare buffer: its
        // length field stays 0 and count says how much it holds.
        int count = MultiByteToWideChar(sc->from_cp, flags, p, static_cast<int>(n), nullptr, 0);
        if (count <= 0) {
            errno = EILSEQ;
            return -1;
        }
        if (archive_wstring_ensure(&units, static_cast<size_t>(count) + 1) == nullptr)
            return out_of_memory();
        count = MultiByteToWideChar(sc->from_cp, flags, p, static_cast<int>(n), units.s, count);
        if (count <= 0) {
            errno = EILSEQ;
            result = -1;
        } else if (!append_units_as_bytes(as, units.s, static_cast<size_t>(count), big_endian)) {
            result = out_of_memory();
        }
    }
    archive_string_free(&units);
    return result;
}

int step_lossy_to_utf16(archive_string *as, const void *src, size_t n, charset_conversion *sc)
{
    bool big_endian = (sc->flag & CONV_TO_UTF16BE) != 0;
    const auto *p = static_cast<const unsigned char *>(src);
    int result = 0;
    for (size_t i = 0; i < n; ++i) {
        wchar16 unit = p[i];
        // No code page gives a meaning to the bytes from 0x80 up, so each turns into U+FFFD and
        // the result tells of the loss.
        if (p[i] >= 0x80) {
            unit = static_cast<wchar16>(replacement_char);
            result = -1;
        }
        if (!append_units_as_bytes(as, &unit, 1, big_endian))
            return out_of_memory();
    }
    if (result != 0)
        errno = EILSEQ;
    return result;
}

int step_utf16_to_codepage(archive_string *as, const void *src, size_t n, charset_conversion *sc)
{
    std::vector<wchar16> units;
    if (!units_from_bytes(units, static_cast<const unsigned char *>(src), n, (sc->flag & CONV_FROM_UTF16BE) != 0))
        return out_of_memory();
    if (sc->to_cp == 0) {
        int result = 0;
        for (wchar16 unit : units) {
            // This branch works on units, so a character above U+FFFF, being two units, gives two
            // question marks.
            char byte = unit < 256 ? static_cast<char>(unit) : '?';
            if (unit >= 256)
                result = -1;
            if (archive_string_append(as, &byte, 1) == nullptr)
                return out_of_memory();
        }
        if (result != 0)
            errno = EILSEQ;
        return result;
    }
    return narrow_append_from_codepage(as, units.data(), units.size(), sc);
}

int step_lossy_utf16_to_ascii(archive_string *as, const void *src, size_t n, charset_conversion *sc)
{
    const auto *p = static_cast<const unsigned char *>(src);
    unicode_form from = source_form(sc->flag);
    int result = 0;
    while (n > 0) {
        char32_t c;
        // Works on characters, not units, so a surrogate pair gives one question mark here.
        int used = next_char(p, n, from, &c);
        char byte = static_cast<char>(c);
        if (used < 0 || c >= 0x80) {
            byte = '?';
            result = -1;
        }
        if (archive_string_append(as, &byte, 1) == nullptr)
            return out_of_memory();
        used = used < 0 ? -used : used;
        p += used;
        n -= static_cast<size_t>(used);
    }
    if (result != 0)
        errno = EILSEQ;
    return result;
}

int wide_from_codepage(archive_wstring *dest, const char *src, size_t length, charset_conversion *sc, bool nfc);

int step_codepage_to_codepage(archive_string *as, const void *src, size_t n, charset_conversion *sc)
{
    const char *p = static_cast<const char *>(src);
    archive_wstring wide;
    int result = 0;
    // nfc is false because choose_steps has put step_nfc in front when normalising applies, and
    // the bytes arriving here are its output.
    if (wide_from_codepage(&wide, p, n, sc, false) != 0) {
        // errno is read before the free, which may change it.
        bool memory = errno == ENOMEM;
        archive_string_free(&wide);
        if (memory)
            return -1;
        // Undecodable: the bytes go on as they are.
        if (archive_string_append(as, p, n) == nullptr)
            return out_of_memory();
        errno = EILSEQ;
        return -1;
    }
    // The old length shows later whether anything was encoded. Inexact text has been appended and
    // stays, with -1 as the result. ENOMEM is tested too, since a released string has length 0 and
    // could pass for one that got nothing.
    size_t before = as->length;
    if (narrow_append_from_codepage(as, wide.s, wide.length, sc) != 0) {
        result = -1;
        // Nothing encoded: the bytes go on as they are.
        if (errno != ENOMEM && as->length == before) {
            if (archive_string_append(as, p, n) == nullptr)
                result = out_of_memory();
            else
                errno = EILSEQ;
        }
    }
    archive_string_free(&wide);
    return result;
}

int step_lossy_copy(archive_string *as, const void *src, size_t n, charset_conversion *sc)
{
    const char *p = static_cast<const char *>(src);
    // With the same charset on both sides the bytes go over unchanged; what they hold affects the
    // result alone.
    if (sc->same) {
        if (archive_string_append(as, p, n) == nullptr)
            return out_of_memory();
        // The locale is the target of an object made from a charset and the source of one made to
        // a charset. Its code page is the one that checks the bytes.
        uint32_t locale_cp = (sc->flag & CONV_FROM_CHARSET) ? sc->to_cp : sc->from_cp;
        if (locale_cp == 0 || n == 0 || n > static_cast<size_t>(std::numeric_limits<int>::max()))
            return 0;
        DWORD flags = MB_ERR_INVALID_CHARS | precomposed_flag(locale_cp);
        // Without an output buffer the call just measures, and MB_ERR_INVALID_CHARS makes it fail
        // on bytes that are invalid in the code page. The copy stays in the string even then.
        if (MultiByteToWideChar(locale_cp, flags, p, static_cast<int>(n), nullptr, 0) == 0) {
            errno = EILSEQ;
            return -1;
        }
        return 0;
    }
    bool utf8_target = (sc->flag & CONV_TO_UTF8) != 0;
    int result = 0;
    // Goes byte by byte, so a character stored in two bytes from 0x80 up gives two substitutes.
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(p[i]) < 0x80) {
            archive_strappend_char(as, p[i]);
        } else {
            if (utf8_target)
                archive_strncat(as, "\xEF\xBF\xBD", 3);
            else
                archive_strappend_char(as, '?');
            result = -1;
        }
    }
    if (result != 0)
        errno = EILSEQ;
    return result;
}

// No bound is checked here. choose_steps adds at most two steps, which is also as many as
// archive_string_append_converted runs.
void add_step(charset_conversion *sc, charset_converter step) { sc->converter[sc->converter_count++] = step; }

// The first matching row of the step table wins.
void choose_steps(charset_conversion *sc)
{
    uint32_t f = sc->flag;
    // Starting from zero lets charset_conversion_set_option run this again on an existing object.
    sc->converter_count = 0;
    sc->converter[0] = sc->converter[1] = nullptr;
    bool nfc = (f & CONV_NORMALIZATION_C) != 0;
    if (f & CONV_TO_UTF16) {
        // UTF-8 is tested before CONV_WIN_CP because both can be set: 65001 is a code page number
        // too.
        if (f & CONV_FROM_UTF8)
            add_step(sc, step_unicode);
        else if (f & CONV_WIN_CP)
            add_step(sc, step_codepage_to_utf16);
        else if (f & CONV_BEST_EFFORT)
            add_step(sc, step_lossy_to_utf16);
        return;
    }
    if (f & CONV_FROM_UTF16) {
        if (f & CONV_TO_UTF8) {
            add_step(sc, nfc ? step_nfc : step_unicode);
            return;
        }
        charset_converter last = (f & CONV_WIN_CP) ? step_utf16_to_codepage
                                 : (f & CONV_BEST_EFFORT) ? step_lossy_utf16_to_ascii
                                                          : nullptr;
        // A count left at 0 makes make_conversion give the object up.
        if (last == nullptr)
            return;
        if (nfc)
            add_step(sc, step_nfc);
        add_step(sc, last);
        return;
    }
    if ((f & CONV_FROM_UTF8) && (f & CONV_TO_UTF8)) {
        // One step does both jobs here, since step_nfc also replaces malformed input.
        add_step(sc, nfc ? step_nfc : step_unicode);
        return;
    }
    charset_converter last = (f & CONV_WIN_CP) ? step_codepage_to_codepage
                             : ((f & CONV_BEST_EFFORT) || sc->same) ? step_lossy_copy
                                                                    : nullptr;
    if (last == nullptr)
        return;
    // A UTF-16 source has returned above, so UTF-8 is the one Unicode source left. For example,
    // UTF-8 read under code page 1252 gets step_nfc and then step_codepage_to_codepage, provided
    // Windows accepts 65001 as valid. For a source that is not Unicode the NFC flag adds no step.
    if (nfc && (f & CONV_FROM_UTF8))
        add_step(sc, step_nfc);
    add_step(sc, last);
}

char *copy_text(const char *text)
{
    // The copy comes from malloc, so it has to go back through std::free.
    size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(std::malloc(n));
    if (copy != nullptr)
        std::memcpy(copy, text, n);
    return copy;
}

// Recognises the Unicode forms by name, then by code page.
uint32_t unicode_flags(const char *from, const char *to, uint32_t from_cp, uint32_t to_cp)
{
    uint32_t flag = 0;
    if (std::strcmp(to, "UTF-8") == 0)
        flag |= CONV_TO_UTF8;
    else if (std::strcmp(to, "UTF-16BE") == 0)
        flag |= CONV_TO_UTF16BE;
    else if (std::strcmp(to, "UTF-16LE") == 0)
        flag |= CONV_TO_UTF16LE;
    if (std::strcmp(from, "UTF-8") == 0)
        flag |= CONV_FROM_UTF8;
    else if (std::strcmp(from, "UTF-16BE") == 0)
        flag |= CONV_FROM_UTF16BE;
    else if (std::strcmp(from, "UTF-16LE") == 0)
        flag |= CONV_FROM_UTF16LE;
    // The code page catches names the comparisons above do not: "UTF-16" has 1200 in the table and
    // so counts as little-endian. The UTF-16 numbers set CONV_WIN_CP themselves, so choose_steps
    // finds a code page step for them whatever IsValidCodePage said.
    if (to_cp == 65001)
        flag |= CONV_TO_UTF8;
    else if (to_cp == 1201)
        flag |= CONV_TO_UTF16BE | CONV_WIN_CP;
    else if (to_cp == 1200)
        flag |= CONV_TO_UTF16LE | CONV_WIN_CP;
    if (from_cp == 1200)
        flag |= CONV_FROM_UTF16LE | CONV_WIN_CP;
    else if (from_cp == 1201)
        flag |= CONV_FROM_UTF16BE | CONV_WIN_CP;
    else if (from_cp == 65001)
        flag |= CONV_FROM_UTF8;
    return flag;
}

// A new object, or none (errno ENOMEM, or 0 when no step can serve it).
charset_conversion *make_conversion(archive_handle *handle, const char *from, const char *to, uint32_t flag)
{
    auto *sc = new (std::nothrow) charset_conversion;
    if (sc == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    sc->from_charset = charset_canonical_name(from);
    sc->to_charset = charset_canonical_name(to);
    if (sc->from_charset == nullptr || sc->to_charset == nullptr) {
        charset_conversion_free_list(sc);
        errno = ENOMEM;
        return nullptr;
    }
    // The side the caller did not name is the locale and gets this code page. CONV_WIN_CP then
    // records that Windows knows the code page of the named side.
    uint32_t ansi = charset_ansi_codepage(handle);
    if (flag & CONV_TO_CHARSET) {
        sc->from_cp = ansi;
        sc->to_cp = charset_codepage(handle, sc->to_charset);
        if (IsValidCodePage(sc->to_cp))
            flag |= CONV_WIN_CP;
    } else {
        sc->to_cp = ansi;
        sc->from_cp = charset_codepage(handle, sc->from_charset);
        if (IsValidCodePage(sc->from_cp))
            flag |= CONV_WIN_CP;
    }
    // Two unknown code pages do not count as equal, because the marker does not say which charset
    // it stands for.
    sc->same = std::strcmp(sc->from_charset, sc->to_charset) == 0 ||
               (sc->from_cp != CHARSET_NO_CODEPAGE && sc->from_cp == sc->to_cp);
    flag |= unicode_flags(sc->from_charset, sc->to_charset, sc->from_cp, sc->to_cp);
    // Text read from a Unicode charset is normalised from the start. In the other direction it
    // takes charset_conversion_set_option.
    if ((flag & CONV_FROM_CHARSET) && (flag & (CONV_FROM_UTF8 | CONV_FROM_UTF16)))
        flag |= CONV_NORMALIZATION_C;
    sc->flag = flag;
    choose_steps(sc);
    if (sc->converter_count == 0) {
        charset_conversion_free_list(sc);
        // find_or_make picks its message by errno, so an old ENOMEM must not be left standing
        // here.
        errno = 0;
        return nullptr;
    }
    return sc;
}

// A cached object for the two names, or a new one (added to the cache).
charset_conversion *find_or_make(archive_handle *handle, const char *from, const char *to, uint32_t flag)
{
    if (handle != nullptr) {
        // Canonical names make "utf8" and "UTF-8" find one object. The flags are not part of the
        // key, so an object found keeps the best-effort choice it was made with.
        char *canonical_from = charset_canonical_name(from);
        char *canonical_to = charset_canonical_name(to);
        charset_conversion *found = nullptr;
        if (canonical_from != nullptr && canonical_to != nullptr) {
            for (charset_conversion *sc = handle->sconv; sc != nullptr; sc = sc->next) {
                if (std::strcmp(sc->from_charset, canonical_from) == 0 &&
                    std::strcmp(sc->to_charset, canonical_to) == 0) {
                    found = sc;
                    break;
                }
            }
        }
        std::free(canonical_from);
        std::free(canonical_to);
        if (found != nullptr)
            return found;
    }
    charset_conversion *sc = make_conversion(handle, from, to, flag);
    if (sc == nullptr) {
        if (handle != nullptr) {
            if (errno == ENOMEM)
                archive_set_error(handle, ENOMEM, "Could not allocate memory for a string conversion object");
            else
                archive_set_error(handle, AR_ERRNO_MISC,
                                  "A character-set conversion not fully supported on this platform");
        }
        return nullptr;
    }
    // The handle's list takes the new object at its end. Without a handle nothing here keeps the
    // object, so it belongs to the caller.
    if (handle != nullptr) {
        charset_conversion **tail = &handle->sconv;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = sc;
    }
    return sc;
}

// The bytes of the source text: up to its first zero byte, or zero unit for
// a UTF-16 source, never beyond `length`.
size_t source_length(const void *src, size_t length, const charset_conversion *sc)
{
    const auto *p = static_cast<const unsigned char *>(src);
    if (sc != nullptr && (sc->flag & CONV_FROM_UTF16)) {
        size_t units = 0;
        // A unit ends the text when both its bytes are zero, so the 00 in 41 00 does not cut off
        // an A in UTF-16LE. Stepping by whole units also leaves out an odd last byte.
        while (units < length / 2 && (p[2 * units] != 0 || p[2 * units + 1] != 0))
            ++units;
        return units * 2;
    }
    size_t n = 0;
    while (n < length && p[n] != 0)
        ++n;
    return n;
}

int wide_from_codepage(archive_wstring *dest, const char *src, size_t length, charset_conversion *sc, bool nfc)
{
    // Without an object the text is taken to be in the locale's code page, looked up afresh on
    // each call.
    uint32_t code_page = sc != nullptr ? sc->from_cp : charset_ansi_codepage(nullptr);
    const auto *p = reinterpret_cast<const unsigned char *>(src);
    if (code_page == 0) {
        for (size_t i = 0; i < length && p[i] != 0; ++i) {
            wchar16 unit = p[i];
            if (archive_string_append(dest, &unit, 1) == nullptr)
                return out_of_memory();
        }
        // Appending no units still gives dest a buffer and a terminator, so empty text ends as a
        // real empty string.
        return archive_string_append(dest, &no_units, 0) != nullptr ? 0 : out_of_memory();
    }
    if (sc != nullptr && nfc && (sc->flag & CONV_NORMALIZATION_C) && (sc->flag & (CONV_FROM_UTF8 | CONV_FROM_UTF16))) {
        // Normalise as UTF-16LE, then take the units.
        charset_conversion le = *sc;
        // le carries the changed target flags, which make step_nfc write UTF-16LE whatever the
        // real target is. It shares the pointers of sc and so must not be freed.
        le.flag = (sc->flag & ~(CONV_TO_UTF8 | CONV_TO_UTF16)) | CONV_TO_UTF16LE;
        archive_string bytes;
        int result = step_nfc(&bytes, src, source_length(src, length, sc), &le);
        // The calls below may change errno, and the caller needs EILSEQ when malformed input was
        // replaced. The text with its U+FFFD is appended all the same.
        int saved = errno;
        std::vector<wchar16> units;
        // An empty source leaves bytes without a buffer, and units then stays empty.
        bool ok = bytes.s == nullptr || units_from_bytes(units, reinterpret_cast<unsigned char *>(bytes.s),
                                                         bytes.length, false);
        archive_string_free(&bytes);
        if (result != 0 && saved == ENOMEM)
            return out_of_memory();
        if (!ok || archive_string_append(dest, units.data(), units.size()) == nullptr)
            return out_of_memory();
        errno = saved;
        return result;
    }
    if (sc != nullptr && (sc->flag & CONV_FROM_UTF16)) {
        // Without normalising, the units are taken as they stand, so a lone surrogate is passed on
        // unreported.
        std::vector<wchar16> units;
        if (!units_from_bytes(units, p, source_length(src, length, sc), (sc->flag & CONV_FROM_UTF16BE) != 0) ||
            archive_string_append(dest, units.data(), units.size()) == nullptr)
            return out_of_memory();
        return 0;
    }
    DWORD flags = MB_ERR_INVALID_CHARS;
    size_t n = length;
    // Text read from a charset ends at its first zero byte. With the locale as source, or without
    // an object, the whole length is converted, zeros included.
    if (sc != nullptr && (sc->flag & CONV_FROM_CHARSET))
        n = source_length(src, length, nullptr);
    else if (sc != nullptr)
        flags |= precomposed_flag(code_page);
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is finished here.
    if (n == 0)
        return archive_string_append(dest, &no_units, 0) != nullptr ? 0 : out_of_memory();
    if (n > static_cast<size_t>(std::numeric_limits<int>::max())) {
        errno = EILSEQ;
        return -1;
    }
    if (code_page == CP_UTF8) {
        // ASCII is its own UTF-8: most names never need the conversion call.
        // The bytes are widened as they are checked; any other byte leaves
        // the whole text to the call below.
        if (archive_wstring_ensure(dest, dest->length + n + 1) == nullptr)
            return out_of_memory();
        // The room for n units serves the widening here and the call below, which starts again at
        // this same place.
        wchar16 *out = dest->s + dest->length;
        size_t i = 0;
#if defined(__SSE2__)
        // Takes sixteen bytes at a time while they are ASCII; a byte from 0x80 up shows as a bit
        // in the mask. Interleaving with zeros widens the bytes to little-endian units. Of 20
        // bytes, one pass does 16 and the loop below does the other 4.
        for (const __m128i zero = _mm_setzero_si128(); i + 16 <= n; i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            if (_mm_movemask_epi8(bytes) != 0)
                break;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i + 8), _mm_unpackhi_epi8(bytes, zero));
        }
#endif
        while (i < n && p[i] < 0x80) {
            out[i] = p[i];
            ++i;
        }
        // length moves once the whole text has proved to be ASCII. Until then the units written
        // past it do not count.
        if (i == n) {
            dest->length += n;
            dest->s[dest->length] = 0;
            return 0;
        }
    }
    // UTF-8 makes at most one unit per byte: one call into that room. Other
    // code pages ask for the size first.
    int count = code_page == CP_UTF8 ? static_cast<int>(n)
                                     : MultiByteToWideChar(code_page, flags, src, static_cast<int>(n), nullptr, 0);
    if (count <= 0) {
        errno = EILSEQ;
        return -1;
    }
    if (archive_wstring_ensure(dest, dest->length + static_cast<size_t>(count) + 1) == nullptr)
        return out_of_memory();
    // In the UTF-8 case count goes in as the room and comes back as the units written. One
    // malformed sequence fails the whole text, so nothing is appended then.
    count = MultiByteToWideChar(code_page, flags, src, static_cast<int>(n), dest->s + dest->length, count);
    if (count <= 0) {
        // The attempt may have written over the old terminator, so it is put back at the old
        // length.
        dest->s[dest->length] = 0;
        errno = EILSEQ;
        return -1;
    }
    dest->length += static_cast<size_t>(count);
    dest->s[dest->length] = 0;
    return 0;
}

}  // namespace

// ---- Names and code pages ----

char *charset_canonical_name(const char *charset)
{
    // Just the Unicode spellings below and CP932 are unified. Another name is copied with its case
    // kept, so two spellings of it make two cached objects. The caller frees the copy, which is
    // null when memory ran out.
    char upper[max_charset_name + 1];
    if (upper_name(charset, upper)) {
        if (std::strcmp(upper, "UTF-8") == 0 || std::strcmp(upper, "UTF8") == 0)
            return copy_text("UTF-8");
        if (std::strcmp(upper, "UTF-16BE") == 0 || std::strcmp(upper, "UTF16BE") == 0)
            return copy_text("UTF-16BE");
        if (std::strcmp(upper, "UTF-16LE") == 0 || std::strcmp(upper, "UTF16LE") == 0)
            return copy_text("UTF-16LE");
        if (std::strcmp(upper, "CP932") == 0)
            return copy_text("CP932");
    }
    return copy_text(charset);
}

uint32_t charset_codepage(archive_handle *handle, const char *charset)
{
    char upper[max_charset_name + 1];
    if (charset == nullptr || !upper_name(charset, upper))
        return CHARSET_NO_CODEPAGE;
    const named_codepage *end = std::end(charset_codepages);
    // The table is asked before the prefix rules, and the order matters: CP367 is 1252 by its row,
    // not 367 by its digits.
    const named_codepage *row = std::lower_bound(std::begin(charset_codepages), end, upper,
                                                 [](const named_codepage &e, const char *name) {
                                                     return std::strcmp(e.name, name) < 0;
                                                 });
    if (row != end && std::strcmp(row->name, upper) == 0)
        return row->code_page;
    // CP_ACP and CP_OEMCP also begin with CP, so they must be tested before the rule that reads
    // digits after those two letters.
    if (std::strcmp(upper, "CP_ACP") == 0)
        return charset_ansi_codepage(handle);
    if (std::strcmp(upper, "CP_OEMCP") == 0)
        return charset_oem_codepage(handle);
    if (std::strncmp(upper, "CP", 2) == 0)
        return digits_value(upper + 2);
    if (std::strncmp(upper, "IBM", 3) == 0)
        return digits_value(upper + 3);
    if (std::strncmp(upper, "WINDOWS-", 8) == 0) {
        uint32_t cp = digits_value(upper + 8);
        // WINDOWS-1251 gives 1251, while WINDOWS-1259 is outside the range and gives the marker.
        return cp == 874 || (cp >= 1250 && cp <= 1258) ? cp : CHARSET_NO_CODEPAGE;
    }
    return CHARSET_NO_CODEPAGE;
}

uint32_t charset_locale_ansi_codepage(const char *locale_name)
{
    // Zero is a signal to the conversions in this file, which then take one byte for one unit
    // without asking Windows.
    if (locale_name != nullptr && std::strcmp(locale_name, "C") == 0)
        return 0;
    // The last dot is the one before the code page, since a country can hold dots of its own, as
    // in "Chinese_Hong Kong S.A.R.".
    const char *dot = locale_name != nullptr ? std::strrchr(locale_name, '.') : nullptr;
    if (dot == nullptr)
        return GetACP();
    if (std::strcmp(dot + 1, "utf8") == 0 || std::strcmp(dot + 1, "UTF-8") == 0)
        return 65001;
    uint32_t cp = digits_value(dot + 1);
    // A suffix of 0 is refused as well, because it would be taken for the "C" locale.
    return cp != CHARSET_NO_CODEPAGE && cp > 0 ? cp : GetACP();
}

uint32_t charset_locale_oem_codepage(const char *locale_name)
{
    if (locale_name != nullptr && std::strcmp(locale_name, "C") == 0)
        return 0;
    const char *dot = locale_name != nullptr ? std::strrchr(locale_name, '.') : nullptr;
    if (dot == nullptr)
        return GetOEMCP();
    // In "English_United States.1252" the part before the dot has 21 bytes and matches its row, so
    // the result is 437. Comparing the lengths as well keeps a row from matching a longer name
    // that begins with it.
    size_t length = static_cast<size_t>(dot - locale_name);
    for (const named_codepage &row : locale_oem_codepages)
        if (std::strlen(row.name) == length && std::strncmp(row.name, locale_name, length) == 0)
            return row.code_page;
    return GetOEMCP();
}

uint32_t charset_ansi_codepage(archive_handle *handle)
{
    // Without a handle there is nowhere to keep the answer, so the locale is asked each time and a
    // change of it shows at once.
    if (handle == nullptr)
        return charset_locale_ansi_codepage(current_locale_name());
    load_locale_codepages(handle);
    return handle->ansi_codepage;
}

uint32_t charset_oem_codepage(archive_handle *handle)
{
    if (handle == nullptr)
        return charset_locale_oem_codepage(current_locale_name());
    load_locale_codepages(handle);
    return handle->oem_codepage;
}

// ---- Objects ----

charset_conversion *charset_conversion_from(archive_handle *handle, const char *charset, int best_effort)
{
    // The direction flag tells make_conversion which side is the named charset and which one it
    // fills from the locale.
    return find_or_make(handle, charset, "", CONV_FROM_CHARSET | (best_effort ? CONV_BEST_EFFORT : 0));
}

charset_conversion *charset_conversion_to(archive_handle *handle, const char *charset, int best_effort)
{
    return find_or_make(handle, "", charset, CONV_TO_CHARSET | (best_effort ? CONV_BEST_EFFORT : 0));
}

namespace {

// "CP" and the OEM code page, or none when no default conversion applies.
bool oem_charset_name(archive_handle *handle, char (&name)[16])
{
    uint32_t ansi = charset_ansi_codepage(handle);
    uint32_t oem = charset_oem_codepage(handle);
    // Under "English_United States.1252" the two are 1252 and 437, which makes the name "CP437".
    // CP with the ten digits of the largest value still fits the 16 bytes.
    if (ansi == 0 || ansi == oem)
        return false;
    std::snprintf(name, sizeof name, "CP%u", static_cast<unsigned>(oem));
    return true;
}

}  // namespace

charset_conversion *charset_conversion_default_read(archive_handle *handle)
{
    char name[16];
    // None can mean that no conversion is needed or that the object could not be made; with a
    // handle, the second case leaves an error on it.
    return oem_charset_name(handle, name) ? charset_conversion_from(handle, name, 1) : nullptr;
}

charset_conversion *charset_conversion_default_write(archive_handle *handle)
{
    char name[16];
    return oem_charset_name(handle, name) ? charset_conversion_to(handle, name, 1) : nullptr;
}

const char *charset_conversion_name(const charset_conversion *sc)
{
    if (sc == nullptr)
        return "current locale";
    // This is the side that is not the locale. The text belongs to the object and goes away with
    // it.
    return (sc->flag & CONV_TO_CHARSET) ? sc->to_charset : sc->from_charset;
}

void charset_conversion_set_option(charset_conversion *sc, int option)
{
    if (sc == nullptr || option != CHARSET_OPTION_NFC || (sc->flag & CONV_NORMALIZATION_C))
        return;
    // The steps depend on the flags, so they are chosen again. An object in a handle's cache is
    // shared, so the change reaches its other users too.
    sc->flag |= CONV_NORMALIZATION_C;
    choose_steps(sc);
}

void charset_conversion_free_list(charset_conversion *list)
{
    while (list != nullptr) {
        // next is read before the object is deleted. The names came from malloc and the object
        // from new, so each must go back its own way.
        charset_conversion *next = list->next;
        std::free(list->from_charset);
        std::free(list->to_charset);
        archive_string_free(&list->utf16_work);
        delete list;
        list = next;
    }
}

// ---- Conversions ----

int archive_string_append_converted(archive_string *as, const void *src, size_t length, charset_conversion *sc)
{
    size_t n = source_length(src, length, sc);
    if (sc == nullptr)
        return archive_string_append(as, static_cast<const char *>(src), n) != nullptr ? 0 : out_of_memory();
    int result;
    if (sc->converter_count == 1) {
        result = sc->converter[0](as, src, n, sc);
    } else {
        // The work string keeps its buffer from one call to the next, so one object must not run
        // two conversions at the same time.
        archive_string_empty(&sc->utf16_work);
        result = sc->converter[0](&sc->utf16_work, src, n, sc);
        // Inexact text from the first step is still passed on to the second; a lack of memory ends
        // the call here.
        if (result != 0 && errno == ENOMEM)
            return -1;
        int saved = errno;
        int second = sc->converter[1](as, sc->utf16_work.s, sc->utf16_work.length, sc);
        // When the second step succeeds, the first one's result and errno stand, so malformed
        // input replaced during normalising is still reported.
        if (second != 0)
            result = second;
        else
            errno = saved;
    }
    if (result != 0 && errno == ENOMEM)
        return -1;
    // Even empty text ends with a buffer and a terminator: one zero byte, or two for UTF-16.
    bool terminated = (sc->flag & CONV_TO_UTF16) ? terminate_utf16(as)
                                                 : archive_string_append(as, "", 0) != nullptr;
    return terminated ? result : out_of_memory();
}

int archive_string_copy_converted(archive_string *as, const void *src, size_t length, charset_conversion *sc)
{
    archive_string_empty(as);
    return archive_string_append_converted(as, src, length, sc);
}

int wide_append_from_codepage(archive_wstring *dest, const char *src, size_t length, charset_conversion *sc)
{
    // Passing true lets a Unicode source be normalised on the way, if the object has the NFC flag.
    return wide_from_codepage(dest, src, length, sc, true);
}

namespace {

// An object that targets UTF-16 turns wide text into its bytes (the "C"
// locale's code page 0 still takes each unit as a byte).
bool makes_utf16_bytes(const charset_conversion *sc) { return sc->to_cp != 0 && (sc->flag & CONV_TO_UTF16); }

}  // namespace

uint32_t charset_wide_target_codepage(const charset_conversion *sc)
{
    // sc must not be null here, unlike in narrow_append_from_codepage. The marker says that wide
    // text would become UTF-16 bytes, which narrow_append_in_codepage does not make.
    return makes_utf16_bytes(sc) ? CHARSET_NO_CODEPAGE : sc->to_cp;
}

int narrow_append_from_codepage(archive_string *dest, const wchar16 *units, size_t count, charset_conversion *sc)
{
    if (sc == nullptr)
        return narrow_append_in_codepage(dest, units, count, charset_ansi_codepage(nullptr));
    if (!makes_utf16_bytes(sc))
        return narrow_append_in_codepage(dest, units, count, sc->to_cp);
    // UTF-16 output stops at the first zero unit, whatever count says.
    size_t n = 0;
    while (n < count && units[n] != 0)
        ++n;
    if (!append_units_as_bytes(dest, units, n, (sc->flag & CONV_TO_UTF16BE) != 0) || !terminate_utf16(dest))
        return out_of_memory();
    return 0;
}

int narrow_append_in_codepage(archive_string *dest, const wchar16 *units, size_t count, uint32_t code_page)
{
    if (code_page == 0) {
        int result = 0;
        // Under code page 0 a zero unit ends the text, while the other code pages convert the
        // whole count.
        for (size_t i = 0; i < count && units[i] != 0; ++i) {
            char byte = units[i] < 256 ? static_cast<char>(units[i]) : '?';
            if (units[i] >= 256)
                result = -1;
            if (archive_string_append(dest, &byte, 1) == nullptr)
                return out_of_memory();
        }
        if (archive_string_append(dest, "", 0) == nullptr)
            return out_of_memory();
        if (result != 0)
            errno = EILSEQ;
        return result;
    }
    // WideCharToMultiByte fails on a count of 0, so empty text just gets its terminator here.
    if (count == 0)
        return archive_string_append(dest, "", 0) != nullptr ? 0 : out_of_memory();
    if (count > static_cast<size_t>(std::numeric_limits<int>::max())) {
        errno = EILSEQ;
        return -1;
    }
    if (code_page == CP_UTF8) {
        // ASCII is its own UTF-8: most names never need the conversion call.
        // The units are copied as they are checked; any other unit leaves
        // the whole text to the call below.
        if (archive_string_ensure(dest, dest->length + count + 1) == nullptr)
            return out_of_memory();
        char *out = dest->s + dest->length;
        size_t i = 0;
        while (i < count && units[i] < 0x80) {
            out[i] = static_cast<char>(units[i]);
            ++i;
        }
        // As in wide_from_codepage, length moves once the whole text has passed; otherwise the
        // call below writes over what the loop copied.
        if (i == count) {
            dest->length += count;
            dest->s[dest->length] = '\0';
            return 0;
        }
    }
    int in = static_cast<int>(count);
    BOOL used_default = FALSE;
    int size;
    if (code_page == CP_UTF8) {
        // UTF-8 has no default character: a strict pass into room for the
        // longest result (three bytes a unit) refuses a lone surrogate, and
        // the lenient pass then writes U+FFFD for it. One call for a name.
        if (count > static_cast<size_t>(std::numeric_limits<int>::max()) / 3) {
            errno = EILSEQ;
            return -1;
        }
        // Three bytes a unit are enough, since a surrogate pair takes four bytes for two units.
        // The test above keeps the product within an int: the largest count it lets through is
        // 715827882.
        size = static_cast<int>(count) * 3;
        if (archive_string_ensure(dest, dest->length + static_cast<size_t>(size) + 1) == nullptr)
            return out_of_memory();
        int written = WideCharToMultiByte(code_page, WC_ERR_INVALID_CHARS, units, in, dest->s + dest->length, size,
                                          nullptr, nullptr);
        if (written == 0) {
            used_default = TRUE;
            // Starts at the same place as the strict pass, so it replaces that attempt instead of
            // following it.
            written = WideCharToMultiByte(code_page, 0, units, in, dest->s + dest->length, size, nullptr, nullptr);
        }
        size = written;
    } else {
        // Never a look-alike: a character the code page lacks is the default
        // character, and the text is then reported as inexact.
        const DWORD flags = no_best_fit_flags(code_page);
        // This call just measures. Whether a default character was needed is asked of the second
        // one, which writes the text.
        size = WideCharToMultiByte(code_page, flags, units, in, nullptr, 0, nullptr, nullptr);
        if (size <= 0) {
            errno = EILSEQ;
            return -1;
        }
        if (archive_string_ensure(dest, dest->length + static_cast<size_t>(size) + 1) == nullptr)
            return out_of_memory();
        size = WideCharToMultiByte(code_page, flags, units, in, dest->s + dest->length, size, nullptr, &used_default);
    }
    if (size <= 0) {
        // The call may have written over the old terminator; putting it back leaves the earlier
        // text whole.
        dest->s[dest->length] = '\0';
        errno = EILSEQ;
        return -1;
    }
    // The text counts as appended before used_default is looked at, so the caller gets the
    // substitutes together with -1. step_codepage_to_codepage relies on this: the longer length
    // tells it not to add the raw bytes.
    dest->length += static_cast<size_t>(size);
    dest->s[dest->length] = '\0';
    if (used_default) {
        errno = EILSEQ;
        return -1;
    }
    return 0;
}
