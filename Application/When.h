// The times halvane-power takes and shows.
#pragma once

#include <string>

#include "Platform/CoreFoundation/CFBase.h"

// WHEN as an absolute time (seconds since 2001-01-01 00:00 UTC). Accepted:
//   ISO 8601 date and time, "T" or one space between them, seconds and fraction optional:
//     2030-01-02T03:04, 2030-01-02 03:04:05.5; without a zone the local time zone applies;
//     a zone is "Z", "+HH", "+HH:MM" or "+HHMM" (or "-").
//   A time from now: "+" then one or more of a number with s, m, h or d: +90m, +2h, +1h30m.
// False for anything else, or a date or time out of range.
bool ParseWhen(const std::string &text, CFAbsoluteTime now, CFAbsoluteTime *at);

// "2030-01-02 03:04:05 +0100" in the local time zone, to the second.
std::string FormatLocalTime(CFAbsoluteTime at);
// "2030-01-02T02:04:05Z", to the second.
std::string FormatUTCTime(CFAbsoluteTime at);
