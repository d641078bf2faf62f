/*
 * Reads the wall clock and stores and compares absolute times.
 */
#include <ctime>

#include "Platform/CoreFoundation/CFInternal.h"

using namespace cfinternal;

CFTypeID CFDateGetTypeID() { return kCFDateTypeID; }

CFAbsoluteTime CFAbsoluteTimeGetCurrent()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Example: tv_sec 978307200 and tv_nsec 500000000 give 0 - plus 0.5, so 0.5 seconds.
    return static_cast<double>(now.tv_sec) - kCFAbsoluteTimeIntervalSince1970 + now.tv_nsec / 1e9;
}

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at)
{
    DateImpl *date = New<DateImpl>();
    if (date != nullptr) {
        InitHeader(date, kCFDateTypeID);
        date->time = at;
    }
    return date;
}

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date)
{
    HLV_ASSERT(date != nullptr && CFGetTypeID(date) == kCFDateTypeID);
    return static_cast<const DateImpl *>(date)->time;
}

CFComparisonResult CFDateCompare(CFDateRef a, CFDateRef b, void *)
{
    const CFAbsoluteTime x = CFDateGetAbsoluteTime(a);
    const CFAbsoluteTime y = CFDateGetAbsoluteTime(b);
    // If either time is NaN, both tests fail and the result is kCFCompareGreaterThan.
    if (x == y) return kCFCompareEqualTo;
    return x < y ? kCFCompareLessThan : kCFCompareGreaterThan;
}
