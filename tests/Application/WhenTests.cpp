/*
 * Tests ParseWhen and the two formatters against fixed instants, with the process time zone pinned
 * two hours east of UTC so local-time cases come out the same on any machine. Expected values are
 * built independently through timegm rather than through the code under test. SetUp saves TZ and
 * TearDown restores it, or unsets it if it was unset, so other tests see the zone they started
 * with.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "Application/When.h"
#include "Platform/CoreFoundation/CFDate.h"

namespace {

// Seconds since 2001 of a UTC date and time.
CFAbsoluteTime UTC(int year, int month, int day, int hour, int minute, int second)
{
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm reads the fields as UTC whatever TZ is; subtracting the constant moves the count from
    // 1970 to 2001.
    return static_cast<double>(timegm(&fields)) - kCFAbsoluteTimeIntervalSince1970;
}

class WhenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        // A leading '=' records that TZ was set, even to an empty value, so an empty saved string
        // means unset; TearDown skips the '=' when restoring.
        savedTZ_ = tz != nullptr ? std::string("=") + tz : "";
        setenv("TZ", "XYZ-2", 1); // two hours east of UTC, no summer time
        tzset();
    }
    void TearDown() override
    {
        if (savedTZ_.empty()) unsetenv("TZ");
        else setenv("TZ", savedTZ_.c_str() + 1, 1);
        tzset();
    }
    std::string savedTZ_;
};

TEST_F(WhenTest, AcceptedForms)
{
    // Relative forms add to this instant: +1h30m gives 3600 + 1800 = 5400 seconds.
    const CFAbsoluteTime now = UTC(2030, 1, 1, 0, 0, 0);
    const struct {
        const char *text;
        CFAbsoluteTime expected;
    } cases[] = {
        {"2030-01-02T03:04Z", UTC(2030, 1, 2, 3, 4, 0)},
        {"2030-01-02 03:04:05Z", UTC(2030, 1, 2, 3, 4, 5)},
        {"2030-01-02T03:04:05+01:00", UTC(2030, 1, 2, 2, 4, 5)},
        {"2030-01-02T03:04:05-0130", UTC(2030, 1, 2, 4, 34, 5)},
        {"2030-01-02T03:04:05+05", UTC(2030, 1, 1, 22, 4, 5)},
        {"2030-01-02T03:04:05.25Z", UTC(2030, 1, 2, 3, 4, 5) + 0.25},
        {"2030-01-02T03:04", UTC(2030, 1, 2, 1, 4, 0)}, // local time, UTC+2
        {"2028-02-29T00:00Z", UTC(2028, 2, 29, 0, 0, 0)},
        {"+90m", now + 5400},
        {"+2h", now + 7200},
        {"+1h30m", now + 5400},
        {"+45s", now + 45},
        {"+1d", now + 86400},
    };
    for (const auto &c : cases) {
        // The -1 start shows whether ParseWhen wrote a value at all.
        CFAbsoluteTime at = -1;
        EXPECT_TRUE(ParseWhen(c.text, now, &at)) << c.text;
        EXPECT_DOUBLE_EQ(at, c.expected) << c.text;
    }
}

TEST_F(WhenTest, RefusedForms)
{
    const char *const cases[] = {
        "", "tomorrow", "+", "+5", "+5x", "+h", "+99999999999h", "+40000d", "2030-01-02", "2030-1-02T03:04Z",
        "2030-13-01T00:00Z", "2030-02-30T00:00Z", "2029-02-29T00:00Z", "2030-01-02T24:00Z", "2030-01-02T03:60Z",
        "2030-01-02T03:04Zjunk", "2030-01-02T03:04+1", "2030-01-02T03:04+15:00", "2030-01-02T03:04:05.Z",
    };
    for (const char *text : cases) {
        CFAbsoluteTime at = -1;
        EXPECT_FALSE(ParseWhen(text, 0, &at)) << text;
        // A refused text must leave the output untouched.
        EXPECT_EQ(at, -1) << text;
    }
}

TEST_F(WhenTest, Formats)
{
    const CFAbsoluteTime at = UTC(2030, 1, 2, 3, 4, 5) + 0.9;
    // The 0.9 fraction is dropped, not rounded, so the seconds stay 05; local time adds the pinned
    // two hours.
    EXPECT_EQ(FormatUTCTime(at), "2030-01-02T03:04:05Z");
    EXPECT_EQ(FormatLocalTime(at), "2030-01-02 05:04:05 +0200");
}

} // namespace
