// Sleep assertions, made of systemd-logind inhibitor locks on the system bus.
//
// "PreventUserIdleSystemSleep" takes an "idle" block lock; the lock lasts as long as this
// process keeps the descriptor logind handed out, so releasing the assertion closes it.
// "NetworkClientActive" has no counterpart here and is refused with kIOReturnUnsupported.
// Identifiers are this process's own numbers for its locks; 0 is never one of them.
#pragma once

#include <cstdint>

#include "Platform/CoreFoundation/CFString.h"
#include "Platform/Errors/ErrorNumbers.h"

typedef int32_t IOReturn;
typedef uint32_t IOPMAssertionID;
typedef uint32_t IOPMAssertionLevel;

enum : IOPMAssertionLevel {
    kIOPMAssertionLevelOff = 0,
    kIOPMAssertionLevelOn = 255,
};

constexpr IOPMAssertionID kIOPMNullAssertionID = 0;

#define kIOPMAssertionTypePreventUserIdleSystemSleep CFSTR("PreventUserIdleSystemSleep")
#define kIOPMAssertionTypeNetworkClientActive CFSTR("NetworkClientActive")

// Takes the lock and sets *assertionID. Only kIOPMAssertionLevelOn is supported. Unknown
// types and missing arguments give kIOReturnBadArgument; no bus, no logind or a refusal
// kIOReturnError (kIOReturnNotPrivileged when logind denies access).
IOReturn IOPMAssertionCreateWithName(CFStringRef assertionType, IOPMAssertionLevel level,
                                     CFStringRef assertionName, IOPMAssertionID *assertionID);

// Closes the lock; kIOReturnNotFound for an identifier this process does not hold.
IOReturn IOPMAssertionRelease(IOPMAssertionID assertionID);

// Tests only: talk to the bus at this address instead of the system bus (null restores it).
void SleepAssertionsUseBusAddressForTesting(const char *address);
