#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoreSecurity/MoreCFQ.h"
#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreSecurityInternal.h"
#include "MoreSecurity/MoreUNIX.h"
#include "Platform/Assert/Assert.h"

namespace {

// Owner root, group unchanged, set-user-ID and read/execute for everyone.
constexpr mode_t kRepairedToolMode = 0104555;

} // namespace

OSStatus ExecuteSelfInPrivilegedSelfRepairMode(int fdIn, int fdOut, AuthorizationRef auth, const char *pathToSelf)
{
    HLV_ASSERT(fdIn >= 0);
    HLV_ASSERT(fdOut >= 0);
    HLV_ASSERT(auth != NULL);
    HLV_ASSERT(pathToSelf != NULL);

    FILE *channel = nullptr;
    int32_t childPID = -1;

    std::fprintf(stderr, "MoreSecurity: Calling AEWP\n");
    char selfRepair[] = "--self-repair";
    char *const arguments[] = {selfRepair, nullptr};
    const OSStatus status = AuthorizationExecuteWithPrivileges(auth, pathToSelf, kAuthorizationFlagDefaults,
                                                               arguments, &channel);
    std::fprintf(stderr, "MoreSecurity: AEWP returned %d\n", static_cast<int>(status));
    if (status != noErr) {
        return status; // no child exists
    }

    // The exchange, up to its first failure.
    const int channelFD = fileno(channel);
    OSStatus err = MoreUNIXErrno(channelFD);
    if (err == noErr) {
        err = MoreUNIXRead(channelFD, &childPID, sizeof(childPID), nullptr);
    }
    if (err == noErr) {
        err = MoreUNIXCopyDescriptorToDescriptor(fdIn, channelFD); // the request, to its end
    }
    if (err == noErr) {
        err = MoreUNIXErrno(shutdown(channelFD, SHUT_WR));
    }
    CFDictionaryRef response = nullptr;
    if (err == noErr) {
        err = CopyDictionaryTranslatingDescriptors(channelFD, &response);
    }
    if (err == noErr) {
        err = WriteDictionaryThenDescriptors(response, fdOut);
    }
    if (response != nullptr) {
        MoreSecCloseDescriptorArray(static_cast<CFArrayRef>(CFDictionaryGetValue(response, kDescriptorArrayKey)));
        CFRelease(response);
    }

    const int junk = std::fclose(channel);
    HLV_ASSERT(junk == 0);

    int waitStatus = 0;
    const int waitErr = WaitForChild(static_cast<pid_t>(childPID), waitStatus);
    OSStatus result = (err != noErr) ? err : waitErr;
    // EPIPE means the child went away early; its exit status says why. Without a collected
    // status there is nothing to decode, and the EPIPE stands.
    if ((result == noErr || result == EPIPE) && waitErr == 0) {
        result = ErrorFromWaitStatus(waitStatus);
    }
    return result;
}

OSStatus RepairOurPrivileges(const char *pathToSelf)
{
    HLV_ASSERT(pathToSelf != NULL);

    const int fd = open(pathToSelf, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    int err = MoreUNIXErrno(fd);
    if (err != 0) {
        return err;
    }
    // Change only the very file this process was started from. A path that now names
    // something else (swapped in a folder its owner controls) is never chowned or chmodded.
    struct stat opened {}, running {};
    err = MoreUNIXErrno(fstat(fd, &opened));
    if (err == 0) {
        err = MoreUNIXErrno(stat("/proc/self/exe", &running));
    }
    if (err == 0 && (opened.st_dev != running.st_dev || opened.st_ino != running.st_ino ||
                     !S_ISREG(opened.st_mode))) {
        err = EPERM;
    }
    if (err == 0) {
        err = MoreUNIXErrno(seteuid(0));
        if (err == 0) {
            err = MoreUNIXErrno(fchown(fd, 0, static_cast<gid_t>(-1)));
            if (err == 0) {
                err = MoreUNIXErrno(fchmod(fd, kRepairedToolMode));
            }
        }
        const int junk = MoreUNIXErrno(seteuid(getuid()));
        HLV_ASSERT(junk == 0);
    }
    const int junk = close(fd);
    HLV_ASSERT(junk == 0);
    return err;
}
