// What the Authorization layer's own sources share; not for its callers.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "Platform/Authorization/Authorization.h"

inline constexpr size_t kAuthorizationNonceLength = 12;

struct AuthorizationOpaqueRef {
    pid_t pid;
    uid_t uid;
    uint64_t startTime;  // clock ticks since boot, as in /proc/PID/stat
    uint8_t nonce[kAuthorizationNonceLength];
};

// Start time of a live process; false when it is gone or its stat cannot be read.
bool ReadProcessStartTime(pid_t pid, uint64_t *startTime);

// Real uid of a live process, from the first field of its "Uid:" line.
bool ReadProcessRealUid(pid_t pid, uid_t *uid);

// Test hook: the program AuthorizationExecuteWithPrivileges runs in place of pkexec;
// null restores pkexec. The path is not copied. Production code never calls it.
void AuthorizationSetElevationProgramForTesting(const char *path);
