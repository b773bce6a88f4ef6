#include "tessarolin/match.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/harness.h"

namespace {

using testing_support::run_program;

// Pins the process's time zone for one test.
class time_zone {
public:
    explicit time_zone(const char *name)
    {
        if (const char *old = std::getenv("TZ"))
            saved_ = old;
        setenv("TZ", name, 1);
        tzset();
    }
    ~time_zone()
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

// GNU date's reading of a text in a zone, or -1 when it rejects it.
int64_t gnu_date(const std::string &zone, const std::string &text)
{
    testing_support::run_options options;
    options.env["TZ"] = zone;
    options.env["LC_ALL"] = "C";
    testing_support::run_result r = run_program({"date", "-d", text, "+%s"}, options);
    if (r.status != 0)
        return -1;
    return std::stoll(r.out);
}

const char *const zones[] = {"UTC", "Europe/Berlin", "America/New_York"};

// Texts on which both grammars agree; each names its whole date, so "now"
// does not matter. The zones cover winter and summer time and the changes.
const char *const absolute_texts[] = {
    "2024-03-01", "3/1/2024", "1 march 2024", "march 1, 2024", "2024/3/1", "17-jun-1992", "17 Jun 1992",
    "Jun 17, 1992", "jun. 17, 1992", "JUNE 17, 1992", "2000-02-29", "1/1/68", "2024-03-01 12:30",
    "2024-03-01 12:30:15", "2024-03-01 12:30pm", "2024-03-01 12am", "2024-03-01 12pm", "2024-03-01 7pm",
    "2024-03-01 1230", "2024-03-01 23:59:59", "2024-03-01 12:00 +0100", "2024-03-01 12:00 -0530",
    "2024-03-01 12:00 utc", "2024-03-01 12:00 est", "2024-07-15 12:00 edt", "2024-07-15 12:00 est dst",
    "2024-07-15 12:00 mest", "2024-07-15 12:00 z", "2024-07-15 12:00 jst", "2024-07-15 12:00 ist",
    "(lunch) 2024-03-01 12:00", "2024-03-01 (a (nested) comment) 12:00", "2024-03-01 12:00 2 days ago",
    "2024-03-01 12:00 yesterday", "2024-03-01 12:00 tomorrow", "2024-01-31 12:00 1 month",
    "2023-01-31 12:00 1 month", "2024-06-15 12:00 3 months ago", "2024-02-29 12:00 1 year",
    "2024-03-15 12:00 2 months", "2024-10-15 12:00 1 month", "2024-01-15 12:00 utc +6 months",
    "2024-07-15 12:00 edt 1 month", "2024-07-31 12:00 +0100 1 month", "2024-03-31 01:30", "2024-03-31 03:30",
    "2024-03-10 01:30", "2024-03-10 03:30", "1970-01-01 00:00 utc", "2024-03-01 monday",
};

// Both parsers read each text in each zone; `now` 0 stands for the current time.
template <size_t N>
void expect_agreement_with_gnu_date(const char *const (&texts)[N], int64_t now)
{
    ASSERT_TRUE(testing_support::have_program("date"));
    for (const char *zone : zones) {
        time_zone pinned(zone);
        for (const char *text : texts) {
            SCOPED_TRACE(std::string(zone) + ": '" + text + "'");
            int64_t gnu = gnu_date(zone, text);
            EXPECT_EQ(parse_date(now != 0 ? now : std::time(nullptr), text), gnu);
        }
    }
}

TEST(DateParser, AgreesWithGnuDateOnAbsoluteTexts) { expect_agreement_with_gnu_date(absolute_texts, 1700000000); }

// Texts that take their date from the current time, at a time of day or
// midnight (so that the second at which each parser runs does not matter).
// No zones: with one, the date comes from that zone's clock here and from the
// local clock in GNU date.
const char *const today_texts[] = {
    "12:00", "12:30pm", "7am", "1230", "monday", "sunday", "saturday", "wed", "fri,", "last monday",
    "last saturday", "yesterday 12:00", "tomorrow 6pm", "2 weeks ago 12:00", "3 months ago 12:00",
    "1 year 12:00", "march 1", "3/1",
};

TEST(DateParser, AgreesWithGnuDateOnTextsRelativeToToday) { expect_agreement_with_gnu_date(today_texts, 0); }

// Fixed now: Wednesday 2024-03-06 10:20:30 UTC.
constexpr int64_t now = 1709720430;
constexpr int64_t midnight = 1709683200;
constexpr int64_t day = 86400;

struct date_case {
    const char *text;
    int64_t expected;
};

// Where the grammars differ, or GNU date cannot be given "now".
const date_case utc_cases[] = {
    {"@100", 100},
    {"@+5", 5},
    {"@0", 0},
    {"@9223372036854775807", INT64_MAX},
    {"@9223372036854775808", -1},
    {"@-5", -1},
    {"@12x", -1},
    {"@", -1},
    {" @5", -1},
    {"", midnight},
    {"today", now},
    {"now", now},
    {"2 days ago", now - 2 * day},
    {"-2 days", now - 2 * day},
    {"yesterday yesterday", now - 2 * day},
    {"1 day 2 hours ago", now - day - 7200},  // "ago" turns every relative item so far
    {"+1 fortnight", now + 14 * day},
    {"3 hour", now + 3 * 3600},
    {"monday", midnight + 5 * day},
    {"wednesday", midnight},  // today is Wednesday
    {"next monday", midnight + 12 * day},
    {"last wednesday", midnight - 7 * day},
    {"3rd friday", midnight + 16 * day},
    {"utc", midnight},
    {"12:00 est", midnight + 17 * 3600},
    {"12:00 est dst", midnight + 16 * 3600},
    {"12:00 bst", midnight + 11 * 3600},
    {"12:00 +5", midnight + 12 * 3600 - 5 * 60},  // '+hhmm': '+5' is five minutes
    {"2024-03-01 12:00 -2 days", 1709294400 + 2 * 60 + day},  // '-2' after a time is a zone, "days" alone one day
    {"12:00 +0200", midnight + 10 * 3600},
    {"12:00 utc 1 month", midnight + 12 * 3600 + 31 * day},
    {"1230", midnight + 12 * 3600 + 30 * 60},  // hhmm as a time of day
    {"24", midnight + 24 * 60},  // 00:24
    {"2400", -1},
    {"1260", -1},
    {"12:00 12:00", -1},
    {"est pst", -1},
    {"monday tuesday", -1},
    {"20240301", -1},
    {"1/1/69", -1},
    {"1/1/68", 3092601600},
    {"2024-01-31 1 month", 1709337600},  // February 31 runs over into March 2
    {"2024-03-31 1 month ago", 1709337600},
    {"1970-01-01 00:00 cet", -1},
    {"1970-01-01 00:00:01 utc", 1},
    {"100 years ago", -1},
    {"(lunch) 12:00", midnight + 12 * 3600},
    {"12:00 (lunch", midnight + 12 * 3600},
    {"2024-13-01", -1},
    {"2024-02-30", -1},
    {"25:00", -1},
    {"12:00pm 13:00", -1},
    {"12:", -1},
    {"noon", -1},
    {"12 o'clock", -1},
    {"caf\xc3\xa9", -1},
    {"\xe9t\xe9 12:00", -1},
};

TEST(DateParser, CasesWithFixedNow)
{
    time_zone pinned("UTC");
    for (const date_case &c : utc_cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        EXPECT_EQ(parse_date(now, c.text), c.expected);
    }
    EXPECT_EQ(parse_date(now, nullptr), -1);
}

TEST(DateParser, TextsOfMoreThan255TokensAreRefused)
{
    time_zone pinned("UTC");
    std::string text = "1 day";
    for (int i = 1; i < 127; ++i)
        text += " 1 day";
    text += " today";  // 255 tokens
    EXPECT_EQ(parse_date(now, text.c_str()), now + 127 * day);
    text += " today";
    EXPECT_EQ(parse_date(now, text.c_str()), -1);
}

// In summer time the weekday and the midnight are those of the local clock.
TEST(DateParser, WeekdaysInSummerTime)
{
    for (const char *zone : {"Europe/Berlin", "America/New_York", "Australia/Sydney"}) {
        time_zone pinned(zone);
        for (int64_t summer_now : {int64_t{1720958400} /* 2024-07-14 */, int64_t{1705320000} /* 2024-01-15 */}) {
            for (int weekday = 0; weekday < 7; ++weekday) {
                static const char *const names[] = {"sunday", "monday", "tuesday", "wednesday",
                                                    "thursday", "friday", "saturday"};
                SCOPED_TRACE(std::string(zone) + " " + names[weekday] + " from " + std::to_string(summer_now));
                std::time_t t = static_cast<std::time_t>(parse_date(summer_now, names[weekday]));
                std::tm local = *std::localtime(&t);
                EXPECT_EQ(local.tm_wday, weekday);
                EXPECT_EQ(local.tm_hour, 0);
                EXPECT_EQ(local.tm_min, 0);
                EXPECT_GT(t, summer_now - day);
                EXPECT_LT(t, summer_now + 7 * day);
            }
        }
    }
}

}  // namespace
