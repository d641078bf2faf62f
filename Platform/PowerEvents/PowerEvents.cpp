/*
 * Keeps a schedule of power events in a property-list store and arms the RTC wake alarm to match
 * it. Schedule and cancel check their arguments and root privilege, reduce the time to a whole
 * second and pass to ChangeSchedule. ChangeSchedule opens and locks the store directory, reads the
 * events, adds or removes the matching entry, replaces the store and then reprograms the alarm
 * from the new list. Listing opens the directory without creating it and reads without the lock.
 * The store and alarm paths come from two buffers that PowerEventsSetLocations fills; while a
 * buffer is empty, the build-time default applies.
 */
#include "Platform/PowerEvents/PowerEvents.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Platform/Assert/Assert.h"
#include "Platform/PowerEvents/PowerEventStore.h"
#include "Shared/HalvaneShared.h"

using namespace powerevents;

namespace {

// Empty until PowerEventsSetLocations copies a path in; as zero-initialised globals they start
// empty, so the defaults apply from the first call.
char gStorePath[PATH_MAX];
char gWakeAlarmPath[PATH_MAX];

const char *StorePath() { return gStorePath[0] != '\0' ? gStorePath : kPowerEventStorePath; }
const char *WakeAlarmPath() { return gWakeAlarmPath[0] != '\0' ? gWakeAlarmPath : kRTCWakeAlarmPath; }

// Whole seconds the XML date form can hold (years 1 to 9999), as seconds since 1970.
constexpr double kEarliestSecond = -62135596800.0;
constexpr double kLatestSecond = 253402300799.0;

// Every event type the schedule accepts. A type absent from this table is refused by schedule and
// cancel, and is ignored when the alarm is armed.
struct TypeInfo {
    const char *name;
    bool wakes; // fires the RTC wake alarm
};
constexpr TypeInfo kTypes[] = {
    {"wake", true}, {"wakepoweron", true}, {"poweron", true},
    {"sleep", false}, {"shutdown", false}, {"restart", false},
};

// Compares the UTF-8 bytes by exact length and content, so case and spacing matter and "Wake"
// finds nothing. The result points into kTypes, which lives for the whole program.
const TypeInfo *FindType(CFStringRef type)
{
    CFIndex length = 0;
    const char *bytes = CFStringGetUTF8Bytes(type, &length);
    for (const TypeInfo &info : kTypes) {
        if (std::strlen(info.name) == static_cast<size_t>(length) && std::memcmp(info.name, bytes, length) == 0) {
            return &info;
        }
    }
    return nullptr;
}

// The whole second of date since 1970, false when no stored event can be at that time.
bool EventSecond(CFDateRef date, int64_t &second)
{
    // Floors before shifting to 1970; the shift is a whole number, so 10.7 seconds past a second
    // keeps that second and -0.5 becomes -1 rather than 0. The negated range test also rejects
    // NaN, which fails both comparisons.
    const double since1970 = std::floor(CFDateGetAbsoluteTime(date)) + kCFAbsoluteTimeIntervalSince1970;
    if (!(since1970 >= kEarliestSecond && since1970 <= kLatestSecond)) return false;
    second = static_cast<int64_t>(since1970);
    return true;
}

double Now() { return CFAbsoluteTimeGetCurrent() + kCFAbsoluteTimeIntervalSince1970; }

// Matches on the whole second, and on owner and type compared exactly with no options, so a
// difference in case counts as another owner or type. An entry whose stored time is out of range
// never matches.
bool IsSameEvent(CFDictionaryRef event, int64_t second, CFStringRef owner, CFStringRef type)
{
    const auto eventTime = static_cast<CFDateRef>(CFDictionaryGetValue(event, kTimeKey));
    const auto eventOwner = static_cast<CFStringRef>(CFDictionaryGetValue(event, kScheduledByKey));
    const auto eventType = static_cast<CFStringRef>(CFDictionaryGetValue(event, kEventTypeKey));
    int64_t eventSecond = 0;
    return EventSecond(eventTime, eventSecond) && eventSecond == second &&
           CFStringCompare(eventOwner, owner, 0) == kCFCompareEqualTo &&
           CFStringCompare(eventType, type, 0) == kCFCompareEqualTo;
}

// 0 written; 1 when there is no alarm to write to; -1 failed.
int WriteWakeAlarm(const char *text)
{
    // Truncated on each open so that a plain file stands in for the RTC and ends with the
    // last value.
    ScopedFd alarm(::open(WakeAlarmPath(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    // A missing alarm file reports 1, so a machine without an RTC is not a failure. Any other open
    // error, such as ELOOP when O_NOFOLLOW meets a symlink, is -1.
    if (!alarm.IsValid()) return errno == ENOENT ? 1 : -1;
    const size_t length = std::strlen(text);
    ssize_t put;
    // Only an interrupted write is retried; a short write counts as a failure and is not
    // continued.
    do {
        put = ::write(alarm.Get(), text, length);
    } while (put < 0 && errno == EINTR);
    if (put != static_cast<ssize_t>(length)) return -1;
    // The close result is checked because a late write error may only be reported there.
    return alarm.Close() == 0 ? 0 : -1;
}

// Finds the earliest whole second of any wake-type event still in the future. For example, with
// now at 1000.4 and wake events at 1000 and 1500, 1000 is skipped and 1500 is written. Non-waking
// types and out-of-range times are ignored.
IOReturn ProgramWakeAlarm(CFArrayRef events)
{
    const double now = Now();
    bool found = false;
    int64_t earliest = 0;
    for (CFIndex i = 0, count = CFArrayGetCount(events); i < count; i++) {
        const auto event = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(events, i));
        const TypeInfo *type = FindType(static_cast<CFStringRef>(CFDictionaryGetValue(event, kEventTypeKey)));
        int64_t second = 0;
        if (type == nullptr || !type->wakes ||
            !EventSecond(static_cast<CFDateRef>(CFDictionaryGetValue(event, kTimeKey)), second) ||
            static_cast<double>(second) <= now) {
            continue;
        }
        if (!found || second < earliest) {
            earliest = second;
            found = true;
        }
    }

    // The RTC refuses a new alarm while one is armed, so clear it first.
    const int cleared = WriteWakeAlarm("0");
    if (cleared == 1) return kIOReturnSuccess; // no RTC on this machine
    if (cleared != 0) return kIOReturnError;
    if (found) {
        // 24 bytes hold any signed 64-bit number in decimal, which is at most 20 characters, plus
        // the terminator.
        char text[24];
        std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(earliest));
        if (WriteWakeAlarm(text) != 0) return kIOReturnError;
    }
    return kIOReturnSuccess;
}

CFDictionaryRef CreateEvent(int64_t second, CFStringRef owner, CFStringRef type)
{
    // Shifts seconds since 1970 back to the absolute-time base of CFDate, which is the inverse of
    // the shift in EventSecond.
    ScopedCF<CFDateRef> time(CFDateCreate(nullptr, static_cast<double>(second) - kCFAbsoluteTimeIntervalSince1970));
    if (time.Get() == nullptr) return nullptr;
    const void *keys[] = {kScheduledByKey, kTimeKey, kEventTypeKey};
    const void *values[] = {owner, time.Get(), type};
    return CFDictionaryCreate(nullptr, keys, values, 3, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

enum class Change { kAdd, kRemove };

// kIOReturnNotFound comes back only when a removal finds no store directory or no matching entry.
// ReplaceStoreEvents and ProgramWakeAlarm results pass through, and every other failure becomes
// kIOReturnError.
IOReturn ChangeSchedule(Change change, int64_t second, CFStringRef owner, CFStringRef type)
{
    const char *storePath = StorePath();
    ScopedFd directory;
    IOReturn result = OpenStoreDirectory(storePath, change == Change::kAdd, directory);
    if (result == kIOReturnNotFound) return kIOReturnNotFound; // nothing was ever scheduled
    if (result != kIOReturnSuccess) return kIOReturnError;
    // Held until the descriptor closes, across read, replace and alarm, so that concurrent
    // changes apply one after the other and the alarm matches the final schedule.
    if (LockStoreDirectory(directory.Get()) != kIOReturnSuccess) return kIOReturnError;

    const char *name = StoreFileName(storePath);
    ScopedCF<CFArrayRef> current;
    {
        CFArrayRef events = nullptr;
        if (CopyStoreEvents(directory.Get(), name, &events) != kIOReturnSuccess) return kIOReturnError;
        current.Adopt(events);
    }
    // The changes go into a mutable copy, and that copy is what gets written and what arms the
    // alarm.
    ScopedCF<CFMutableArrayRef> updated(CFArrayCreateMutableCopy(nullptr, 0, current.Get()));
    if (updated.Get() == nullptr) return kIOReturnError;

    bool matched = false;
    // Walks from the end so that removing index i leaves the indices still to visit unchanged.
    // Every duplicate match is removed, not just the first.
    for (CFIndex i = CFArrayGetCount(updated.Get()) - 1; i >= 0; i--) {
        const auto event = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(updated.Get(), i));
        if (IsSameEvent(event, second, owner, type)) {
            matched = true;
            if (change == Change::kRemove) CFArrayRemoveValueAtIndex(updated.Get(), i);
        }
    }
    if (change == Change::kAdd) {
        if (matched) return kIOReturnSuccess; // already there: the schedule stays as it is
        ScopedCF<CFDictionaryRef> event(CreateEvent(second, owner, type));
        if (event.Get() == nullptr || !CFArrayAppendValue(updated.Get(), event.Get())) return kIOReturnError;
    } else if (!matched) {
        return kIOReturnNotFound;
    }

    // The alarm is reprogrammed only after the store was replaced, so a failed write leaves the
    // alarm as it was. An alarm failure returns kIOReturnError with the new schedule already in
    // place.
    result = ReplaceStoreEvents(directory.Get(), name, updated.Get());
    if (result != kIOReturnSuccess) return result;
    return ProgramWakeAlarm(updated.Get());
}

// Null or wrongly typed arguments are treated as caller mistakes and go to HLV_ASSERT rather than
// to an error code.
void CheckArguments(CFDateRef time, CFStringRef owner, CFStringRef type)
{
    HLV_ASSERT(time != nullptr && CFGetTypeID(time) == kCFDateTypeID);
    HLV_ASSERT(owner != nullptr && CFGetTypeID(owner) == kCFStringTypeID);
    HLV_ASSERT(type != nullptr && CFGetTypeID(type) == kCFStringTypeID);
}

} // namespace

IOReturn IOPMSchedulePowerEvent(CFDateRef time_to_wake, CFStringRef my_id, CFStringRef type)
{
    CheckArguments(time_to_wake, my_id, type);
    // Privilege is checked before type and time, so an unprivileged caller gets
    // kIOReturnNotPrivileged even when it also passes a bad argument.
    if (::geteuid() != 0) return kIOReturnNotPrivileged;
    int64_t second = 0;
    // The truncated second is compared with a fractional now. A time inside the current second,
    // such as 1000.9 when now is 1000.5, becomes 1000 and is rejected as not in the future.
    if (FindType(type) == nullptr || !EventSecond(time_to_wake, second) || static_cast<double>(second) <= Now()) {
        return kIOReturnBadArgument;
    }
    return ChangeSchedule(Change::kAdd, second, my_id, type);
}

IOReturn IOPMCancelScheduledPowerEvent(CFDateRef time_to_wake, CFStringRef my_id, CFStringRef type)
{
    CheckArguments(time_to_wake, my_id, type);
    if (::geteuid() != 0) return kIOReturnNotPrivileged;
    int64_t second = 0;
    // There is no future check here, so past events can still be cancelled.
    if (FindType(type) == nullptr || !EventSecond(time_to_wake, second)) return kIOReturnBadArgument;
    return ChangeSchedule(Change::kRemove, second, my_id, type);
}

CFArrayRef IOPMCopyScheduledPowerEvents(void)
{
    // No lock: the store is only ever replaced by rename, so a reader sees one whole file.
    const char *storePath = StorePath();
    ScopedFd directory;
    const IOReturn opened = OpenStoreDirectory(storePath, false, directory);
    // A missing directory means nothing was ever scheduled, and the result is a new empty array
    // that the caller owns.
    if (opened == kIOReturnNotFound) return CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
    if (opened != kIOReturnSuccess) return nullptr;
    CFArrayRef events = nullptr;
    if (CopyStoreEvents(directory.Get(), StoreFileName(storePath), &events) != kIOReturnSuccess) return nullptr;
    return events;
}

void PowerEventsSetLocations(const char *storePath, const char *wakeAlarmPath)
{
    // The store path must be absolute and must end in a name; a path whose last component is empty
    // fails here.
    HLV_ASSERT(storePath != nullptr && storePath[0] == '/' && StoreFileName(storePath)[0] != '\0');
    HLV_ASSERT(wakeAlarmPath != nullptr && wakeAlarmPath[0] == '/');
    HLV_ASSERT(std::strlen(storePath) < sizeof(gStorePath) && std::strlen(wakeAlarmPath) < sizeof(gWakeAlarmPath));
    // Copies the terminator as well. memmove allows the caller to pass the current buffer back in.
    std::memmove(gStorePath, storePath, std::strlen(storePath) + 1);
    std::memmove(gWakeAlarmPath, wakeAlarmPath, std::strlen(wakeAlarmPath) + 1);
}
