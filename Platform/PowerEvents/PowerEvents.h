// Scheduled power events: our stand-in for the platform's power-management schedule.
//
// The schedule is an XML property list (an array of dictionaries with "scheduledby",
// "time" and "eventtype") in a root-owned directory. Anyone may list it; only an
// effective uid 0 may change it. Changes are made under an exclusive lock and replace the
// file atomically, so concurrent callers lose no event and a crash leaves either the old
// or the new schedule. After each change the RTC wake alarm is set to the earliest future
// event of a wake type ("wake", "wakepoweron", "poweron"), or cleared when there is none;
// a machine without an RTC is not an error.
//
// Events are kept to the whole second: the time is truncated when stored and compared at
// whole seconds when cancelling. No call throws; a null argument is the caller's mistake.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/CoreFoundation/CoreFoundation.h"

typedef int32_t IOReturn;

// The store never grows beyond this, and a larger file is refused rather than read. The
// tool runs under a 6 MiB data limit, and a change holds the file, its parsed form and the
// new text at once: about four times the file at its peak. Room for well over a thousand
// events.
constexpr size_t kPowerEventStoreMaxBytes = 512 * 1024;

// 0; kIOReturnNotPrivileged without an effective uid 0; kIOReturnBadArgument for an
// unknown type or a time not in the future; kIOReturnError when the store cannot be read
// or written, or when the wake alarm exists but cannot be set (the schedule is then
// changed all the same). An event already scheduled at the same second for the same
// owner and type is not stored twice.
IOReturn IOPMSchedulePowerEvent(CFDateRef time_to_wake, CFStringRef my_id, CFStringRef type);

// Removes every event at the same second with exactly this owner and type; past events
// may be cancelled. kIOReturnNotFound when there is none; otherwise as above.
IOReturn IOPMCancelScheduledPowerEvent(CFDateRef time_to_wake, CFStringRef my_id, CFStringRef type);

// A new array of the scheduled events, which the caller releases; empty when nothing was
// ever scheduled. Null when the store cannot be read or parsed, or memory runs out.
CFArrayRef IOPMCopyScheduledPowerEvents(void);

// Where the schedule and the wake alarm live; both are absolute paths, copied. Until this
// is called the build-time kPowerEventStorePath and kRTCWakeAlarmPath apply.
void PowerEventsSetLocations(const char *storePath, const char *wakeAlarmPath);
