// The C runtime's time calls as the emulation bounds them.
#include <gtest/gtest.h>

#include <ctime>

#include "win.h"

namespace {

TEST(CrtTime, MkgmtimeReadsTheClockAsUtcWithinTheRuntimeRange)
{
    // The dates are written as people read them. The accepted range runs from the start of 1970 to
    // the last second of 3000, and a time outside it gives -1. February 30th, 2020 is one day past
    // the 29th, hence March 1st.
    const struct {
        int year, month, day, hour, minute, second;
        int64_t expected;
    } cases[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {2020, 1, 2, 3, 4, 5, 1577934245},
        {2020, 2, 30, 0, 0, 0, 1583020800},  // normalised to March 1st
        {3000, 12, 31, 23, 59, 59, 32535215999},
        {1969, 12, 31, 23, 59, 59, -1},
        {3001, 1, 1, 0, 0, 0, -1},
    };
    for (const auto &c : cases) {
        struct tm t {};
        // struct tm counts years from 1900 and months from 0.
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        EXPECT_EQ(_mkgmtime64(&t), c.expected) << c.year << "-" << c.month << "-" << c.day;
    }
}

}  // namespace
