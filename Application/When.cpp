/*
 * Turns the WHEN text of halvane-power into an absolute time, and absolute times back into text. A
 * Cursor walks the string one character at a time; ParseWhen chooses between a time from now and
 * an ISO 8601 date and time by the first character, and the date and time parser hands the zone to
 * ParseZone. Each parser writes its result only through ParseWhen, which stores it only on
 * success. Formatting turns the absolute time into Unix seconds and uses the C library's time zone
 * rules.
 */
#include "Application/When.h"

#include <cmath>
#include <cstdint>
#include <ctime>

#include "Platform/CoreFoundation/CFDate.h"

namespace {

// Relative times stop at about a century: far enough for any schedule, far from overflow.
constexpr double kLongestRelativeSeconds = 100.0 * 366 * 86400;

// Holds a reference to the text, so it must not outlive the string; ParseWhen's cursor lives only
// for the call. Peek returns '\0' at the end, so any test for a digit or a character simply fails
// there.
class Cursor {
public:
    explicit Cursor(const std::string &text) : text_(text) {}
    bool AtEnd() const { return pos_ == text_.size(); }
    char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
    bool Take(char c)
    {
        if (Peek() != c) {
            return false;
        }
        pos_++;
        return true;
    }
    // Exactly count digits.
    bool Digits(size_t count, int &value)
    {
        value = 0;
        for (size_t i = 0; i < count; i++) {
            const char c = Peek();
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
            pos_++;
        }
        return true;
    }
    // One or more digits, at most nine.
    bool Number(int64_t &value, size_t &count)
    {
        value = 0;
        count = 0;
        while (Peek() >= '0' && Peek() <= '9') {
            if (count == 9) {
                return false;
            }
            value = value * 10 + (Peek() - '0');
            count++;
            pos_++;
        }
        return count > 0;
    }

private:
    const std::string &text_;
    size_t pos_ = 0;
};

bool ParseRelative(Cursor &cursor, CFAbsoluteTime now, CFAbsoluteTime *at)
{
    // Each part is a number followed by one unit, and the parts are summed: "+1h30m" gives 3600 +
    // 1800 = 5400 seconds. A bare "+" fails because Number needs a digit.
    double seconds = 0;
    do {
        int64_t amount = 0;
        size_t count = 0;
        if (!cursor.Number(amount, count)) {
            return false;
        }
        double unit = 0;
        switch (cursor.Peek()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: return false;
        }
        // Consumes the unit letter that was just matched.
        cursor.Take(cursor.Peek());
        seconds += static_cast<double>(amount) * unit;
    } while (!cursor.AtEnd());
    // The limit is 100 × 366 × 86400 = 3,162,240,000 seconds. The sum is a double, so even
    // nine-digit day counts stay exact enough to be compared.
    if (seconds > kLongestRelativeSeconds) {
        return false;
    }
    *at = now + seconds;
    return true;
}

// 2024 and 2000 are leap years; 1900 is not.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12. ParseDateTime checks that before it calls this.
    return (month == 2 && IsLeapYear(year)) ? 29 : kDays[month - 1];
}

// Zone offset east of UTC in seconds.
bool ParseZone(Cursor &cursor, bool &hasZone, int &offset)
{
    // Text that ends after the time means no zone. "Z" has to be the last character.
    hasZone = !cursor.AtEnd();
    offset = 0;
    if (!hasZone || cursor.Take('Z')) {
        return cursor.AtEnd();
    }
    int sign = 0;
    if (cursor.Take('+')) {
        sign = 1;
    } else if (cursor.Take('-')) {
        sign = -1;
    } else {
        return false;
    }
    int hours = 0, minutes = 0;
    if (!cursor.Digits(2, hours)) {
        return false;
    }
    // Minutes and the colon before them are optional: "+01", "+0100" and "+01:00" all work, but
    // "+01:" fails.
    if (!cursor.AtEnd()) {
        cursor.Take(':');
        if (!cursor.Digits(2, minutes)) {
            return false;
        }
    }
    if (hours > 14 || minutes > 59) {
        return false;
    }
    // "+01:30" gives 5400 and "-05" gives -18000.
    offset = sign * (hours * 3600 + minutes * 60);
    return cursor.AtEnd();
}

bool ParseDateTime(Cursor &cursor, CFAbsoluteTime *at)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    double fraction = 0;
    if (!cursor.Digits(4, year) || !cursor.Take('-') || !cursor.Digits(2, month) || !cursor.Take('-') ||
        !cursor.Digits(2, day) || !(cursor.Take('T') || cursor.Take(' ')) || !cursor.Digits(2, hour) ||
        !cursor.Take(':') || !cursor.Digits(2, minute)) {
        return false;
    }
    // Seconds are optional; a fraction, after "." or ",", may follow only seconds.
    if (cursor.Take(':')) {
        if (!cursor.Digits(2, second)) {
            return false;
        }
        if (cursor.Take('.') || cursor.Take(',')) {
            int64_t digits = 0;
            size_t count = 0;
            if (!cursor.Number(digits, count)) {
                return false;
            }
            // ".25" gives 25 / 10^2 = 0.25.
            fraction = static_cast<double>(digits) / std::pow(10.0, static_cast<double>(count));
        }
    }
    // The range of month is checked before day, so DaysInMonth never sees a bad month. Years
    // before 1970 and a 60th second are refused.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return false;
    }
    bool hasZone = false;
    int offset = 0;
    if (!ParseZone(cursor, hasZone, offset)) {
        return false;
    }
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    time_t seconds;
    if (hasZone) {
        // timegm reads the fields as UTC and the offset is then removed: 07:30 at +01:00 gives
        // 06:30 UTC.
        seconds = timegm(&fields) - offset;
    } else {
        fields.tm_isdst = -1; // let the zone's rules say whether summer time applies
        // mktime returns -1 for a local time it cannot represent, and the parse fails.
        seconds = mktime(&fields);
        if (seconds == static_cast<time_t>(-1)) {
            return false;
        }
    }
    *at = static_cast<double>(seconds) + fraction - kCFAbsoluteTimeIntervalSince1970;
    return true;
}

std::string Format(CFAbsoluteTime at, bool local, const char *format)
{
    // floor keeps a fraction from rounding up: 05.9 shows as 05.
    const time_t seconds = static_cast<time_t>(std::floor(at + kCFAbsoluteTimeIntervalSince1970));
    struct tm fields {};
    if ((local ? localtime_r(&seconds, &fields) : gmtime_r(&seconds, &fields)) == nullptr) {
        return "?";
    }
    char text[64];
    // strftime returns 0 when the text does not fit, which gives an empty string.
    const size_t length = strftime(text, sizeof(text), format, &fields);
    return std::string(text, length);
}

} // namespace

bool ParseWhen(const std::string &text, CFAbsoluteTime now, CFAbsoluteTime *at)
{
    Cursor cursor(text);
    CFAbsoluteTime result = 0;
    // A leading "+" always means a time from now, so no date is tried after it.
    const bool ok = cursor.Take('+') ? ParseRelative(cursor, now, &result) : ParseDateTime(cursor, &result);
    // On failure *at is left as it was.
    if (ok) {
        *at = result;
    }
    return ok;
}

std::string FormatLocalTime(CFAbsoluteTime at) { return Format(at, true, "%Y-%m-%d %H:%M:%S %z"); }

std::string FormatUTCTime(CFAbsoluteTime at) { return Format(at, false, "%Y-%m-%dT%H:%M:%SZ"); }
