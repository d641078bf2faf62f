// Dates as seconds since 2001-01-01 00:00:00 UTC.
#pragma once

#include "Platform/CoreFoundation/CFBase.h"

struct CFDateObject : CFObject {};
typedef const CFDateObject *CFDateRef;

// Subtracted from Unix seconds to get absolute time, so Unix time 978307200 becomes absolute time
// 0.
constexpr CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;
constexpr CFTimeInterval kCFAbsoluteTimeIntervalSince1904 = 3061152000.0;

CFTypeID CFDateGetTypeID();
CFAbsoluteTime CFAbsoluteTimeGetCurrent();
CFDateRef CFDateCreate(CFAllocatorRef alloc, CFAbsoluteTime at);
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date);
CFComparisonResult CFDateCompare(CFDateRef a, CFDateRef b, void *context);
