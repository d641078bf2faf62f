/*
 * Maps error numbers to the tool's exit statuses and back, reaps the tool, and finds the running
 * executable's path. The mapping is lossy: any unlisted error leaves as status 4 and returns as
 * kToolErrOther.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreSecurityInternal.h"
#include "MoreSecurity/MoreUNIX.h"
#include "Platform/Assert/Assert.h"
#include "Platform/ExecutablePath/ExecutablePath.h"

int MoreSecErrorToToolExitStatus(OSStatus err)
{
    switch (err) {
    case noErr:
        return 0;
    case errAuthorizationCanceled:
    case kToolErrCanceled:
        return 3;
    case errAuthorizationDenied:
    case kToolErrDenied:
        return 2;
    case kToolErrBadInvocation:
        return 1;
    default:
        return 4;
    }
}

OSStatus MoreSecToolExitStatusToError(int status)
{
    if (status == 0) {
        return noErr;
    }
    if (status >= 1 && status <= 4) {
        // Status 1 becomes 5361, 2 becomes 5362, 3 becomes 5363 and 4 becomes 5364.
        return kToolErrBadInvocation + (status - 1);
    }
    // Negative statuses and statuses above 4 land here.
    return kToolErrOther;
}

int WaitForChild(pid_t child, int &waitStatus)
{
    int err = MoreUNIXErrno(waitpid(child, &waitStatus, 0));
    if (err == ECHILD) {
        std::fprintf(stderr, "MoreSecurity: You need to have a breakpoint set here.\n");
        err = MoreUNIXErrno(waitpid(child, &waitStatus, 0));
    }
    return err;
}

OSStatus ErrorFromWaitStatus(int waitStatus)
{
    // A tool ended by a signal rather than by exit gives kToolErrOther.
    if (!WIFEXITED(waitStatus)) {
        return kToolErrOther;
    }
    return MoreSecToolExitStatusToError(WEXITSTATUS(waitStatus));
}

int GetPathToSelf(char **pathToSelfPtr)
{
    HLV_ASSERT(pathToSelfPtr != NULL);
    HLV_ASSERT(*pathToSelfPtr == NULL);

    uint32_t pathSize = 0;
    (void) GetExecutablePath(nullptr, &pathSize); // asks only for the size
    if (pathSize == 0) {
        return -1;
    }
    pathSize += 1;
    char *path = static_cast<char *>(std::malloc(pathSize));
    if (path == nullptr) {
        return ENOMEM;
    }
    const int err = GetExecutablePath(path, &pathSize);
    if (err != 0) {
        std::free(path);
        return err;
    }
    *pathToSelfPtr = path;
    return 0;
}
