// The free-form date parser behind --mtime, --newer and --older: absolute
// dates and times in several orders, zones by name or number, weekdays with
// ordinals and relative offsets, relative to a given current time.
#include "tessarolin/match.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <vector>

namespace {

// Named kinds start at 260, clear of the character codes, so one kind field can hold either a
// character's own code or a named token. A test such as is_char(0, '+') can therefore never
// succeed on a number or a keyword.
enum token_kind : int32_t {
    TOK_END = 0,
    // Kinds 1..255 are single characters.
    TOK_AGO = 260,
    TOK_WEEKDAY = 261,
    TOK_DST_ZONE = 262,  // value: the standard offset, seconds west of UTC
    TOK_AM_PM = 263,
    TOK_MONTH = 264,
    TOK_MONTH_UNIT = 265,
    TOK_SECOND_UNIT = 266,
    TOK_NUMBER = 267,
    TOK_ZONE = 268,  // value: seconds west of UTC
    TOK_DST = 269,
    TOK_INVALID = 270,
};

// What value means depends on kind: "pm" gives 1 with TOK_AM_PM, "jan" gives 1 with TOK_MONTH,
// "42" gives 42 with TOK_NUMBER. Single characters, the end and invalid numbers carry 0.
struct token {
    int32_t kind;
    int64_t value;
};

// Names must be written in lower case and without dots, because next_token lowers the word and
// drops its dots before it compares. Digits are allowed, as in "1st".
struct keyword {
    const char *name;
    // For "january" with 3, "jan" and "janu" match, but "ja" is too short and "janx" differs.
    // "mon" means monday and not months, because months needs at least five letters.
    int min_length;  // 0: the whole name must be given
    int32_t kind;
    int64_t value;
};

// Being 64 bits wide, it lifts products with int fields such as tm_hour into 64-bit arithmetic.
constexpr int64_t hour = 3600;

// Searched in this order; the first entry that the word abbreviates wins.
constexpr keyword keywords[] = {
    {"am", 0, TOK_AM_PM, 0},
    {"pm", 0, TOK_AM_PM, 1},
    {"january", 3, TOK_MONTH, 1},
    {"february", 3, TOK_MONTH, 2},
    {"march", 3, TOK_MONTH, 3},
    {"april", 3, TOK_MONTH, 4},
    {"may", 3, TOK_MONTH, 5},
    {"june", 3, TOK_MONTH, 6},
    {"july", 3, TOK_MONTH, 7},
    {"august", 3, TOK_MONTH, 8},
    {"september", 3, TOK_MONTH, 9},
    {"october", 3, TOK_MONTH, 10},
    {"november", 3, TOK_MONTH, 11},
    {"december", 3, TOK_MONTH, 12},
    {"sunday", 2, TOK_WEEKDAY, 0},
    {"monday", 3, TOK_WEEKDAY, 1},
    {"tuesday", 2, TOK_WEEKDAY, 2},
    {"wednesday", 3, TOK_WEEKDAY, 3},
    {"thursday", 2, TOK_WEEKDAY, 4},
    {"friday", 2, TOK_WEEKDAY, 5},
    {"saturday", 2, TOK_WEEKDAY, 6},
    {"gmt", 0, TOK_ZONE, 0},
    {"ut", 0, TOK_ZONE, 0},
    {"utc", 0, TOK_ZONE, 0},
    {"wet", 0, TOK_ZONE, 0},
    {"bst", 0, TOK_DST_ZONE, 0},
    {"wat", 0, TOK_ZONE, 1 * hour},
    {"at", 0, TOK_ZONE, 2 * hour},
    {"nft", 0, TOK_ZONE, 12600},
    {"nst", 0, TOK_ZONE, 12600},
    {"ndt", 0, TOK_DST_ZONE, 12600},
    {"ast", 0, TOK_ZONE, 4 * hour},
    {"adt", 0, TOK_DST_ZONE, 4 * hour},
    {"est", 0, TOK_ZONE, 5 * hour},
    {"edt", 0, TOK_DST_ZONE, 5 * hour},
    {"cst", 0, TOK_ZONE, 6 * hour},
    {"cdt", 0, TOK_DST_ZONE, 6 * hour},
    {"mst", 0, TOK_ZONE, 7 * hour},
    {"mdt", 0, TOK_DST_ZONE, 7 * hour},
    {"pst", 0, TOK_ZONE, 8 * hour},
    {"pdt", 0, TOK_DST_ZONE, 8 * hour},
    {"yst", 0, TOK_ZONE, 9 * hour},
    {"ydt", 0, TOK_DST_ZONE, 9 * hour},
    {"hst", 0, TOK_ZONE, 10 * hour},
    {"hdt", 0, TOK_DST_ZONE, 10 * hour},
    {"cat", 0, TOK_ZONE, 10 * hour},
    {"ahst", 0, TOK_ZONE, 10 * hour},
    {"nt", 0, TOK_ZONE, 11 * hour},
    {"idlw", 0, TOK_ZONE, 12 * hour},
    {"cet", 0, TOK_ZONE, -1 * hour},
    {"met", 0, TOK_ZONE, -1 * hour},
    {"mewt", 0, TOK_ZONE, -1 * hour},
    {"mest", 0, TOK_DST_ZONE, -1 * hour},
    {"swt", 0, TOK_ZONE, -1 * hour},
    {"sst", 0, TOK_DST_ZONE, -1 * hour},
    {"fwt", 0, TOK_ZONE, -1 * hour},
    {"fst", 0, TOK_DST_ZONE, -1 * hour},
    {"eet", 0, TOK_ZONE, -2 * hour},
    {"bt", 0, TOK_ZONE, -3 * hour},
    {"it", 0, TOK_ZONE, -12600},
    {"zp4", 0, TOK_ZONE, -4 * hour},
    {"zp5", 0, TOK_ZONE, -5 * hour},
    {"ist", 0, TOK_ZONE, -19800},
    {"zp6", 0, TOK_ZONE, -6 * hour},
    {"wast", 0, TOK_ZONE, -7 * hour},
    {"wadt", 0, TOK_DST_ZONE, -7 * hour},
    {"jt", 0, TOK_ZONE, -27000},
    {"cct", 0, TOK_ZONE, -8 * hour},
    {"jst", 0, TOK_ZONE, -9 * hour},
    {"cast", 0, TOK_ZONE, -34200},
    {"cadt", 0, TOK_DST_ZONE, -34200},
    {"east", 0, TOK_ZONE, -10 * hour},
    {"eadt", 0, TOK_DST_ZONE, -10 * hour},
    {"gst", 0, TOK_ZONE, -10 * hour},
    {"nzt", 0, TOK_ZONE, -12 * hour},
    {"nzst", 0, TOK_ZONE, -12 * hour},
    {"nzdt", 0, TOK_DST_ZONE, -12 * hour},
    {"idle", 0, TOK_ZONE, -12 * hour},
    {"dst", 0, TOK_DST, 0},
    {"years", 4, TOK_MONTH_UNIT, 12},
    {"months", 5, TOK_MONTH_UNIT, 1},
    {"fortnights", 9, TOK_SECOND_UNIT, 14 * 86400},
    {"weeks", 4, TOK_SECOND_UNIT, 7 * 86400},
    {"days", 3, TOK_SECOND_UNIT, 86400},
    {"hours", 4, TOK_SECOND_UNIT, hour},
    {"minutes", 3, TOK_SECOND_UNIT, 60},
    {"seconds", 3, TOK_SECOND_UNIT, 1},
    {"tomorrow", 0, TOK_SECOND_UNIT, 86400},
    {"yesterday", 0, TOK_SECOND_UNIT, -86400},
    {"today", 0, TOK_SECOND_UNIT, 0},
    {"now", 0, TOK_SECOND_UNIT, 0},
    {"last", 0, TOK_NUMBER, -1},
    {"this", 0, TOK_SECOND_UNIT, 0},
    {"next", 0, TOK_NUMBER, 2},
    {"first", 0, TOK_NUMBER, 1},
    {"1st", 0, TOK_NUMBER, 1},
    {"2nd", 0, TOK_NUMBER, 2},
    {"third", 0, TOK_NUMBER, 3},
    {"3rd", 0, TOK_NUMBER, 3},
    {"fourth", 0, TOK_NUMBER, 4},
    {"4th", 0, TOK_NUMBER, 4},
    {"fifth", 0, TOK_NUMBER, 5},
    {"5th", 0, TOK_NUMBER, 5},
    {"sixth", 0, TOK_NUMBER, 6},
    {"seventh", 0, TOK_NUMBER, 7},
    {"eighth", 0, TOK_NUMBER, 8},
    {"ninth", 0, TOK_NUMBER, 9},
    {"tenth", 0, TOK_NUMBER, 10},
    {"eleventh", 0, TOK_NUMBER, 11},
    {"twelfth", 0, TOK_NUMBER, 12},
    {"ago", 0, TOK_AGO, 1},
    // Military zones: a to m (without j) east of UTC, n to y west, z UTC.
    {"a", 0, TOK_ZONE, 1 * hour},
    {"b", 0, TOK_ZONE, 2 * hour},
    {"c", 0, TOK_ZONE, 3 * hour},
    {"d", 0, TOK_ZONE, 4 * hour},
    {"e", 0, TOK_ZONE, 5 * hour},
    {"f", 0, TOK_ZONE, 6 * hour},
    {"g", 0, TOK_ZONE, 7 * hour},
    {"h", 0, TOK_ZONE, 8 * hour},
    {"i", 0, TOK_ZONE, 9 * hour},
    {"k", 0, TOK_ZONE, 10 * hour},
    {"l", 0, TOK_ZONE, 11 * hour},
    {"m", 0, TOK_ZONE, 12 * hour},
    {"n", 0, TOK_ZONE, -1 * hour},
    {"o", 0, TOK_ZONE, -2 * hour},
    {"p", 0, TOK_ZONE, -3 * hour},
    {"q", 0, TOK_ZONE, -4 * hour},
    {"r", 0, TOK_ZONE, -5 * hour},
    {"s", 0, TOK_ZONE, -6 * hour},
    {"t", 0, TOK_ZONE, -7 * hour},
    {"u", 0, TOK_ZONE, -8 * hour},
    {"v", 0, TOK_ZONE, -9 * hour},
    {"w", 0, TOK_ZONE, -10 * hour},
    {"x", 0, TOK_ZONE, -11 * hour},
    {"y", 0, TOK_ZONE, -12 * hour},
    {"z", 0, TOK_ZONE, 0},
};
// An entry added to or dropped from the table stops the build until this count is changed with it.
static_assert(std::size(keywords) == 136);

// The end token is not counted: 255 tokens and the end are accepted, a 256th token before the end
// is refused.
constexpr size_t max_tokens = 255;
// The longest keyword, "fortnights", has ten letters, so a word cut off at this length cannot
// match one by accident.
constexpr size_t max_word = 63;

// The cast matters here and in the next helpers: a byte of 0x80 or more may be negative as a plain
// char, and the <cctype> functions are undefined for negative values other than EOF.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The word carries no terminating NUL, so its length is passed along and memcmp is used. Checking
// the length against the name first keeps memcmp from reading past the end of either. An empty
// word matches nothing.
bool abbreviates(const char *word, size_t length, const keyword &k)
{
    size_t name_length = std::strlen(k.name);
    if (k.min_length == 0)
        return length == name_length && std::memcmp(word, k.name, length) == 0;
    return length >= static_cast<size_t>(k.min_length) && length <= name_length &&
           std::memcmp(word, k.name, length) == 0;
}

// One token from *pos, moving *pos past it.
token next_token(const char *&pos)
{
    // Blanks and parenthesized comments can alternate, so skipping repeats until neither is found.
    for (;;) {
        while (is_space(*pos))
            ++pos;
        if (*pos != '(')
            break;
        // Comments nest: for "(a (b) c)" the depth runs 1, 2, 1, 0, and reading resumes after the
        // last parenthesis.
        int depth = 0;
        do {
            // An unclosed comment swallows the rest of the text and counts as its end, not as an
            // error.
            if (*pos == '\0')
                return {TOK_END, 0};
            if (*pos == '(')
                ++depth;
            else if (*pos == ')')
                --depth;
            ++pos;
        } while (depth > 0);
    }

    char word[max_word + 1];
    size_t kept = 0;
    // The word is read ahead with its own pointer, so that pos is still at the first character
    // when no keyword fits and the text has to be read as a number or a single character.
    const char *after_word = pos;
    for (; (is_alnum(*after_word) || *after_word == '.') && kept < max_word; ++after_word) {
        // Dropping dots makes "a.m." the same word as "am". Dots take no room in the buffer, so
        // they don't count towards the limit either.
        if (*after_word != '.')
            word[kept++] = to_lower(*after_word);
    }
    // Keywords are tried before digits because some begin with one: "1st" has to be found whole.
    // "10pm" is no keyword, so it falls through, yields the number 10, and the next call finds
    // "pm".
    for (const keyword &k : keywords) {
        if (abbreviates(word, kept, k)) {
            pos = after_word;
            return {k.kind, k.value};
        }
    }

    if (is_digit(*pos)) {
        int64_t value = 0;
        bool too_large = false;
        for (; is_digit(*pos); ++pos) {
            // Growth stops at five digits, so a digit string of any length is consumed without
            // overflow. "20240131" thus becomes one invalid token, while "000012" is still 12.
            if (value > 9999)
                too_large = true;  // stop growing; the token is invalid anyway
            else
                value = value * 10 + (*pos - '0');
        }
        if (too_large || value > 9999)
            return {TOK_INVALID, 0};
        return {TOK_NUMBER, value};
    }
    if (*pos == '\0')
        return {TOK_END, 0};
    // An unknown word ends up here too, giving just its first letter as a token. No phrase accepts
    // a letter, so parsing fails there. The cast keeps the kind within 1..255 for bytes above
    // 0x7F.
    return {static_cast<unsigned char>(*pos++), 0};
}

// The text as tokens ending with the end token, or none when it has too many.
std::optional<std::vector<token>> tokenize(const char *text)
{
    // The parser relies on the end token being last: it is what stops its lookahead, so a vector
    // is returned only after that token has been stored.
    std::vector<token> tokens;
    for (;;) {
        token t = next_token(text);
        tokens.push_back(t);
        if (t.kind == TOK_END)
            return tokens;
        // Checked after the end test, so a text whose end token is the 256th element still passes.
        if (tokens.size() > max_tokens)
            return std::nullopt;
    }
}

// DST_ON takes the daylight hour off the zone offset, DST_OFF leaves the offset alone, and
// DST_MAYBE asks the local time rules about the moment in question.
enum dst_mode_kind { DST_ON = 0, DST_OFF = 1, DST_MAYBE = 2 };

// Days from 1970-01-01 to the given Gregorian date (month 1..12).
int64_t days_from_epoch(int64_t year, int64_t month, int64_t day)
{
    // The year is counted from March, so January and February belong to the year before. The leap
    // day then falls at the end of the year and needs no special case.
    year -= month <= 2 ? 1 : 0;
    // Division in C++ rounds towards zero; subtracting 399 first makes it round down for negative
    // years, which keeps year_of_era within 0..399.
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t year_of_era = year - era * 400;
    // The expression gives the days before each month in a year starting in March: March 0, April
    // 31, and January (1530 + 2) / 5 = 306.
    int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days. For 1970-01-01 the sum is 4 * 146097 + 135080 = 719468,
    // so subtracting that number makes the epoch day 0.
    return era * 146097 + day_of_era - 719468;
}

bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1..12, since it indexes the table unchecked. make_time tests the month before
// it calls this.
int64_t month_length(int64_t year, int64_t month)
{
    static constexpr int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : lengths[month - 1];
}

// The broken-down clock of a struct tm as seconds, as if it were UTC.
int64_t seconds_of(const std::tm &t)
{
    return days_from_epoch(t.tm_year + 1900LL, t.tm_mon + 1LL, t.tm_mday) * 86400 + t.tm_hour * 3600LL +
           t.tm_min * 60LL + t.tm_sec;
}

// std::localtime returns a pointer to storage that later calls overwrite, so the result is copied
// out at once. The null pointer of a failed conversion becomes an empty optional.
std::optional<std::tm> local_time(int64_t t)
{
    std::time_t value = static_cast<std::time_t>(t);
    const std::tm *broken = std::localtime(&value);
    if (broken == nullptr)
        return std::nullopt;
    return *broken;
}

std::optional<std::tm> utc_time(int64_t t)
{
    std::time_t value = static_cast<std::time_t>(t);
    const std::tm *broken = std::gmtime(&value);
    if (broken == nullptr)
        return std::nullopt;
    return *broken;
}

// A negative tm_isdst means that the rule is unknown; that and a failed conversion both count as
// standard time.
bool is_daylight_time(int64_t t)
{
    std::optional<std::tm> local = local_time(t);
    return local && local->tm_isdst > 0;
}

// Seconds since the epoch of a date and time in a zone, or -1 when a field is
// out of range. Years below 69 are 20xx, years 69..99 are 19xx.
int64_t make_time(int64_t month, int64_t day, int64_t year, int64_t hours, int64_t minutes, int64_t seconds,
                  int64_t zone_offset, int dst_mode)
{
    if (year < 0)
        return -1;
    // Two-digit years: 68 becomes 2068 and 70 becomes 1970. 69 becomes 1969, which the next test
    // refuses because it lies before the epoch.
    if (year < 69)
        year += 2000;
    else if (year < 100)
        year += 1900;
    // The order of the tests matters: month_length may be called only once the month is known to
    // be 1..12. A second of 60 is refused, and so is an hour of 25, which "13 pm" produces.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > month_length(year, month) || hours < 0 ||
        hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59)
        return -1;
    // Offsets count west of UTC, so adding one turns the zone's clock into UTC. 12:00 with "est"
    // is 12 + 5 = 17:00 UTC.
    int64_t result = days_from_epoch(year, month, day) * 86400 + hours * 3600 + minutes * 60 + seconds + zone_offset;
    // The offset is the standard one, and a daylight clock runs an hour ahead of it: 12:00 with
    // "edt" is 12 + 5 - 1 = 16:00 UTC. For DST_MAYBE the moment is first computed as standard
    // time, then looked up.
    if (dst_mode == DST_ON || (dst_mode == DST_MAYBE && is_daylight_time(result)))
        result -= hour;
    return result;
}

// The distance from a to b, corrected so that the local clock time is kept
// across a change to or from daylight time; none when a conversion fails.
std::optional<int64_t> dst_correct(int64_t a, int64_t b)
{
    std::optional<std::tm> local_a = local_time(a);
    std::optional<std::tm> local_b = local_time(b);
    if (!local_a || !local_b)
        return std::nullopt;
    return (b - a) + ((local_a->tm_hour + 1) % 24 - (local_b->tm_hour + 1) % 24) * hour;
}

// Parsing and evaluation are two steps: parse_phrases() only records fields and counts how often
// each was given, and result() then fills the gaps from the current time, rejects repeats and does
// the arithmetic. result() is meaningful only after parse_phrases() returned true.
class date_parser {
public:
    explicit date_parser(const std::vector<token> &tokens) : tokens_(tokens) {}

    bool parse_phrases()
    {
        while (kind(0) != TOK_END) {
            // Each phrase method either consumes its tokens and returns true, or returns false
            // with the position unchanged, so the next can try the same tokens. bare_number comes
            // last because it would take the first number of "10:30", "5 may" or "2 days" away
            // from the longer phrases.
            if (!time_phrase() && !zone_phrase() && !date_phrase() && !weekday_phrase() && !relative_phrase() &&
                !bare_number())
                return false;
        }
        return true;
    }

    int64_t result(int64_t now);

private:
    // Lookahead has no bounds check. It stays inside the vector because the callers look at a
    // further token only after the nearer ones matched something other than the end token.
    int32_t kind(size_t ahead) const { return tokens_[at_ + ahead].kind; }
    int64_t value(size_t ahead) const { return tokens_[at_ + ahead].value; }
    bool is_char(size_t ahead, char c) const { return kind(ahead) == static_cast<unsigned char>(c); }
    bool is_number(size_t ahead) const { return kind(ahead) == TOK_NUMBER; }
    bool is_unit(size_t ahead) const { return kind(ahead) == TOK_SECOND_UNIT || kind(ahead) == TOK_MONTH_UNIT; }

    bool time_phrase()
    {
        if (is_number(0) && is_char(1, ':') && is_number(2)) {
            hour_ = value(0);
            minute_ = value(2);
            if (is_char(3, ':') && is_number(4)) {
                second_ = value(4);
                at_ += 5;
            } else {
                second_ = 0;
                at_ += 3;
            }
        } else if (is_number(0) && kind(1) == TOK_AM_PM) {
            // The position moves past the number alone, so that the shared code below handles the
            // "am" or "pm" for both ways of writing a time.
            hour_ = value(0);
            minute_ = second_ = 0;
            at_ += 1;
        } else {
            return false;
        }
        ++time_seen_;
        if (kind(0) == TOK_AM_PM) {
            // Twelve is cleared before the afternoon half is added: "12 am" becomes 0, "12 pm"
            // becomes 0 + 12 = 12, and "3 pm" becomes 15.
            if (hour_ == 12)
                hour_ = 0;
            if (value(0) == 1)
                hour_ += 12;
            at_ += 1;
        }
        // A numeric zone after the time, read as hhmm.
        if (is_char(0, '+') && is_number(1)) {
            set_numeric_zone(-1, value(1));
            at_ += 2;
        }
        if (is_char(0, '-') && is_number(1)) {
            set_numeric_zone(1, value(1));
            at_ += 2;
        }
        return true;
    }

    void set_numeric_zone(int sign, int64_t hhmm)
    {
        ++zone_seen_;
        dst_mode_ = DST_OFF;
        // The digits are split as hours and minutes: "-0800" gives 8 * 3600 = 28800, the value of
        // "pst", and "+0530" gives -(5 * 3600 + 30 * 60) = -19800.
        zone_offset_ = sign * (hhmm / 100 * hour + hhmm % 100 * 60);
    }

    bool zone_phrase()
    {
        if (kind(0) == TOK_ZONE) {
            zone_offset_ = value(0);
            // A separate "dst" after a standard zone has the same effect as the daylight name:
            // "est dst" and "edt" both give five hours with DST_ON.
            if (kind(1) == TOK_DST) {
                dst_mode_ = DST_ON;
                at_ += 2;
            } else {
                dst_mode_ = DST_OFF;
                at_ += 1;
            }
        } else if (kind(0) == TOK_DST_ZONE) {
            zone_offset_ = value(0);
            dst_mode_ = DST_ON;
            at_ += 1;
        } else {
            return false;
        }
        ++zone_seen_;
        return true;
    }

    void set_date(int64_t year, int64_t month, int64_t day)
    {
        year_ = year;
        ++year_seen_;
        set_month_day(month, day);
    }

    // Month and day are counted even when no year comes with them. A second date in the text
    // raises the counters to 2, which result() refuses. Ranges are left to make_time.
    void set_month_day(int64_t month, int64_t day)
    {
        month_ = month;
        day_ = day;
        ++month_seen_;
        ++day_seen_;
    }

    bool date_phrase()
    {
        if (is_number(0) && is_char(1, '/') && is_number(2)) {
            if (is_char(3, '/') && is_number(4)) {
                // A first number above 12 cannot be a month, so "2024/3/5" is read as year, month,
                // day, while "3/5/2024" is month, day, year.
                if (value(0) > 12)
                    set_date(value(0), value(2), value(4));
                else
                    set_date(value(4), value(0), value(2));
                at_ += 5;
            } else {
                set_month_day(value(0), value(2));
                at_ += 3;
            }
        } else if (is_number(0) && is_char(1, '-') && is_number(2) && is_char(3, '-') && is_number(4)) {
            set_date(value(0), value(2), value(4));
            at_ += 5;
        } else if (is_number(0) && is_char(1, '-') && kind(2) == TOK_MONTH && is_char(3, '-') && is_number(4)) {
            // Above 31 the first number cannot be a day: "2024-may-5" starts with the year,
            // "5-may-2024" with the day.
            if (value(0) > 31)
                set_date(value(0), value(2), value(4));
            else
                set_date(value(4), value(2), value(0));
            at_ += 5;
        } else if (kind(0) == TOK_MONTH && is_number(1)) {
            if (is_char(2, ',') && is_number(3)) {
                set_date(value(3), value(0), value(1));
                at_ += 4;
            } else {
                set_month_day(value(0), value(1));
                at_ += 2;
            }
        } else if (is_number(0) && kind(1) == TOK_MONTH) {
            if (is_number(2)) {
                set_date(value(2), value(1), value(0));
                at_ += 3;
            } else {
                set_month_day(value(1), value(0));
                at_ += 2;
            }
        } else {
            return false;
        }
        return true;
    }

    // A weekday alone gets ordinal 1. "last monday" arrives as the number -1 and "next monday" as
    // 2, so both take the second branch; result() turns the ordinal into weeks.
    bool weekday_phrase()
    {
        if (kind(0) == TOK_WEEKDAY) {
            day_ordinal_ = 1;
            day_number_ = value(0);
            at_ += is_char(1, ',') ? 2 : 1;
        } else if (is_number(0) && kind(1) == TOK_WEEKDAY) {
            day_ordinal_ = value(0);
            day_number_ = value(1);
            at_ += 2;
        } else {
            return false;
        }
        ++weekday_seen_;
        return true;
    }

    bool relative_phrase()
    {
        // A unit without a number counts once, which also serves words such as "tomorrow" (86400
        // seconds) and "now" (0 seconds).
        int64_t count = 1;
        if ((is_char(0, '+') || is_char(0, '-')) && is_number(1) && is_unit(2)) {
            count = is_char(0, '-') ? -value(1) : value(1);
            at_ += 2;
        } else if (is_number(0) && is_unit(1)) {
            count = value(0);
            at_ += 1;
        } else if (!is_unit(0)) {
            return false;
        }
        // Months and years vary in length, so they are summed separately from the units that are a
        // fixed number of seconds. Counts come from tokens of at most 9999 and there are at most
        // 255 tokens, so neither sum can overflow.
        if (kind(0) == TOK_SECOND_UNIT)
            rel_seconds_ += count * value(0);
        else
            rel_months_ += count * value(0);
        at_ += 1;
        ++relative_seen_;
        // The sign of everything summed so far is turned, not just of the last unit: "3 days 2
        // hours ago" first collects 259200 + 7200 and then becomes -266400.
        if (kind(0) == TOK_AGO) {
            rel_seconds_ = -rel_seconds_;
            rel_months_ = -rel_months_;
            at_ += 1;
        }
        return true;
    }

    bool bare_number()
    {
        if (!is_number(0))
            return false;
        int64_t number = value(0);
        // After a time, a lone number is the year, as in "jan 5 10:30 2024". Without an earlier
        // time the same 2024 is a time of day, 20:24.
        if (time_seen_ != 0 && year_seen_ == 0 && relative_seen_ == 0) {
            year_seen_ = 1;
            year_ = number;
        } else if (number > 23) {
            // A time of day written hhmm.
            if (number >= 2400 || number % 100 >= 60)
                return false;
            ++time_seen_;
            hour_ = number / 100;
            minute_ = number % 100;
            second_ = 0;
        } else {
            ++time_seen_;
            hour_ = number;
            minute_ = second_ = 0;
        }
        at_ += 1;
        return true;
    }

    // The offset of the clock the date was made with at time t: the zone's,
    // one hour less in daylight time.
    int64_t clock_offset(int64_t t) const
    {
        bool daylight = dst_mode_ == DST_ON || (dst_mode_ == DST_MAYBE && is_daylight_time(t));
        return zone_offset_ - (daylight ? hour : 0);
    }

    std::optional<int64_t> shift_months(int64_t start) const;

    // The tokens are held by reference, so the caller's vector has to outlive the parser.
    const std::vector<token> &tokens_;
    size_t at_ = 0;
    int year_seen_ = 0, month_seen_ = 0, day_seen_ = 0, weekday_seen_ = 0, time_seen_ = 0, zone_seen_ = 0,
        relative_seen_ = 0;
    int64_t zone_offset_ = 0, day_ = 0, hour_ = 0, minute_ = 0, month_ = 0, second_ = 0, year_ = 0;
    // The starting value does not decide anything: each zone phrase sets its own mode, and
    // result() chooses DST_MAYBE when there was no zone.
    int dst_mode_ = DST_ON;
    int64_t day_ordinal_ = 0, day_number_ = 0;
    int64_t rel_months_ = 0, rel_seconds_ = 0;
};

// The same clock time and day of month, rel_months_ months later or earlier,
// on the clock the date was made with: a named zone's, or local time (where
// the local clock time is kept across a change to or from daylight time). A
// day the target month lacks runs over into the next month.
std::optional<int64_t> date_parser::shift_months(int64_t start) const
{
    std::optional<std::tm> t = dst_mode_ == DST_MAYBE ? local_time(start) : utc_time(start - clock_offset(start));
    if (!t)
        return std::nullopt;
    // Counting months from year 0 makes the carry between years plain division. March 2024 less 5
    // months is 2024 * 12 + 2 - 5 = 24285, which splits into year 2023 and remainder 9, October.
    int64_t months = (t->tm_year + 1900LL) * 12 + t->tm_mon + rel_months_;
    if (months < 1970 * 12)
        return std::nullopt;
    int64_t year = months / 12;
    int64_t month = months % 12 + 1;
    int64_t day = t->tm_mday;
    // 31 January 2023 plus one month asks for 31 February; 31 - 28 = 3 makes it 3 March.
    if (day > month_length(year, month)) {
        day -= month_length(year, month);
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
    int64_t target = make_time(month, day, year, t->tm_hour, t->tm_min, t->tm_sec, zone_offset_, dst_mode_);
    if (target < 0)
        return std::nullopt;
    if (dst_mode_ != DST_MAYBE)
        return target;
    std::optional<int64_t> shift = dst_correct(start, target);
    if (!shift)
        return std::nullopt;
    return start + *shift;
}

int64_t date_parser::result(int64_t now)
{
    std::optional<std::tm> local_now = local_time(now);
    if (!local_now)
        return -1;
    std::optional<std::tm> utc_now = utc_time(now);
    // Reading both clocks as if they were UTC and subtracting gives the local offset west of UTC:
    // 17:00 UTC against 12:00 local is 18000 seconds.
    int64_t local_offset = utc_now ? seconds_of(*utc_now) - seconds_of(*local_now) : 0;

    // The clock that gives the default date and the midnight: local, or the
    // named zone's (with its daylight hour when the zone says so).
    std::tm reference = *local_now;
    if (zone_seen_ != 0) {
        if (std::optional<std::tm> zone_now = utc_time(now - clock_offset(now)))
            reference = *zone_now;
    } else {
        dst_mode_ = DST_MAYBE;
        // The offset just measured includes any daylight hour in force now. Adding that hour back
        // gives the standard offset, which make_time expects, since it decides about daylight time
        // for the target date itself.
        zone_offset_ = local_offset + (local_now->tm_isdst > 0 ? hour : 0);
    }
    int64_t year = year_seen_ != 0 ? year_ : reference.tm_year + 1900LL;
    int64_t month = month_seen_ != 0 ? month_ : reference.tm_mon + 1LL;
    int64_t day = day_seen_ != 0 ? day_ : reference.tm_mday;

    // Each field may be given once. Relative offsets are missing from the test because they add
    // up.
    if (time_seen_ > 1 || zone_seen_ > 1 || weekday_seen_ > 1 || year_seen_ > 1 || month_seen_ > 1 ||
        day_seen_ > 1)
        return -1;

    int64_t start;
    // As soon as a date, time or weekday is given, the missing date parts come from the reference
    // clock and a missing time is midnight.
    if (year_seen_ != 0 || month_seen_ != 0 || day_seen_ != 0 || time_seen_ != 0 || weekday_seen_ != 0) {
        start = make_time(month, day, year, hour_, minute_, second_, zone_offset_, dst_mode_);
        if (start < 0)
            return -1;
    } else {
        start = now;
        // Text with relative words alone keeps the current time of day, so "2 days ago" means
        // exactly 48 hours back. With nothing but a zone, or no tokens at all, the result is
        // today's midnight on the reference clock.
        if (relative_seen_ == 0)
            start -= reference.tm_hour * hour + reference.tm_min * 60LL + reference.tm_sec;
    }

    // Fixed units go before months, whatever their order in the text. From 30 January 2023, "1
    // month 2 days" first reaches 1 February and then 1 March; months first would end on 4 March.
    start += rel_seconds_;

    if (rel_months_ != 0) {
        std::optional<int64_t> shifted = shift_months(start);
        if (!shifted)
            return -1;
        start = *shifted;
    }

    // Next to an explicit date or year the weekday is accepted but moves nothing.
    if (weekday_seen_ != 0 && year_seen_ == 0 && month_seen_ == 0 && day_seen_ == 0) {
        // The weekday of start on the clock the date was made with.
        std::optional<std::tm> t = utc_time(start - clock_offset(start));
        if (!t)
            return -1;
        int64_t weeks = day_ordinal_ > 0 ? day_ordinal_ - 1 : day_ordinal_;
        // The first part is 0 to 6 days ahead to the named day. From a Wednesday, "monday" is (1 -
        // 3 + 7) % 7 = 5 days ahead, "next monday" 5 + 7 = 12, and "last monday" 5 - 7 = -2.
        int64_t shift = 86400 * ((day_number_ - t->tm_wday + 7) % 7 + 7 * weeks);
        if (dst_mode_ == DST_MAYBE) {
            std::optional<int64_t> corrected = dst_correct(start, start + shift);
            if (!corrected)
                return -1;
            shift = *corrected;
        }
        start += shift;
    }
    // -1 is the error value, so a time that really comes out as -1 is reported as 0 instead.
    return start == -1 ? 0 : start;
}

// "@" seconds: an optional '+' and digits to the end, fitting 64 bits.
int64_t parse_epoch_form(const char *digits)
{
    if (*digits == '+')
        ++digits;
    if (!is_digit(*digits))
        return -1;
    int64_t value = 0;
    for (; is_digit(*digits); ++digits) {
        int digit = *digits - '0';
        // Testing before multiplying keeps the arithmetic from overflowing: the limit is the
        // largest value for which value * 10 + digit still fits.
        if (value > (INT64_MAX - digit) / 10)
            return -1;
        value = value * 10 + digit;
    }
    // Anything after the digits, even a blank, makes the form invalid. "@" alone and "@-5" were
    // refused above for want of a digit.
    return *digits == '\0' ? value : -1;
}

}  // namespace

int64_t parse_date(int64_t now, const char *text)
{
    if (text == nullptr)
        return -1;
    // The epoch form has to be recognized before tokenizing, which would reject numbers above
    // 9999. It does not depend on now.
    if (*text == '@')
        return parse_epoch_form(text + 1);
    std::optional<std::vector<token>> tokens = tokenize(text);
    if (!tokens)
        return -1;
    date_parser parser(*tokens);
    if (!parser.parse_phrases())
        return -1;
    return parser.result(now);
}
