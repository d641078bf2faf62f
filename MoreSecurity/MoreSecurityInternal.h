// Steps the tool side and the application side share; not for applications.
#pragma once

#include <sys/types.h>

#include "MoreSecurity/MoreSecurity.h"

// Waits for a child; a first ECHILD is reported on standard error and worth one more try.
int WaitForChild(pid_t child, int &waitStatus);

// A child's verdict: killed gives kToolErrOther, an exit status goes through
// MoreSecToolExitStatusToError.
OSStatus ErrorFromWaitStatus(int waitStatus);
