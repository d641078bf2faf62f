// The error-number space shared by every boundary of the system: 0 for success,
// negative platform statuses, small positive errno values and the framework's own numbers.
#pragma once

#include <cstdint>

typedef int32_t OSStatus;
typedef int16_t OSErr;

enum : OSStatus {
    noErr = 0,

    // General statuses.
    paramErr = -50,
    memFullErr = -108,
    coreFoundationUnknownErr = -4960,

    // File Manager statuses.
    dirFulErr = -33,
    dskFulErr = -34,
    nsvErr = -35,
    ioErr = -36,
    bdNamErr = -37,
    fnfErr = -43,
    wPrErr = -44,
    fLckdErr = -45,
    vLckdErr = -46,
    fBsyErr = -47,
    dupFNErr = -48,
    permErr = -54,
    dirNFErr = -120,
    afpAccessDenied = -5000,

    // Authorization statuses.
    errAuthorizationSuccess = 0,
    errAuthorizationInvalidSet = -60001,
    errAuthorizationInvalidRef = -60002,
    errAuthorizationInvalidTag = -60003,
    errAuthorizationInvalidPointer = -60004,
    errAuthorizationDenied = -60005,
    errAuthorizationCanceled = -60006,
    errAuthorizationInteractionNotAllowed = -60007,
    errAuthorizationInternal = -60008,
    errAuthorizationExternalizeNotAllowed = -60009,
    errAuthorizationInternalizeNotAllowed = -60010,
    errAuthorizationInvalidFlags = -60011,
    errAuthorizationToolExecuteFailure = -60031,
    errAuthorizationToolEnvironmentError = -60032,
    errAuthorizationBadAddress = -60033,
};

// Power-management statuses (32-bit codes with the high bit set).
enum : int32_t {
    kIOReturnSuccess = 0,
    kIOReturnError = static_cast<int32_t>(0xE00002BC),        // -536870212
    kIOReturnNotPrivileged = static_cast<int32_t>(0xE00002C1), // -536870207
    kIOReturnBadArgument = static_cast<int32_t>(0xE00002C2),   // -536870206
    kIOReturnNotFound = static_cast<int32_t>(0xE00002F0),      // -536870160
    kIOReturnUnsupported = static_cast<int32_t>(0xE00002C7),
};
