// Running one request in the tool: a socket pair, vfork and exec, the exchange, the wait, and
// one error number for all of it.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoreSecurity/MoreCFQ.h"
#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreSecurityInternal.h"
#include "MoreSecurity/MoreUNIX.h"
#include "Platform/Assert/Assert.h"
#include "Platform/CoreFoundation/CFURL.h"

namespace {

constexpr CFIndex kPathBufferSize = 1024;

// Moves a descriptor that sits on standard input or output to a higher number. dup2 onto its
// own number does nothing, so it would keep its close-on-exec flag and vanish at exec.
int MoveAboveStandardDescriptors(int &fd)
{
    if (fd > STDOUT_FILENO) {
        return 0;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = MoreUNIXErrno(moved);
    if (err == 0) {
        (void) close(fd);
        fd = moved;
    }
    return err;
}

} // namespace

OSStatus MoreSecExecuteRequestInHelperTool(CFURLRef helperTool, AuthorizationRef auth, CFDictionaryRef request,
                                           CFDictionaryRef *response)
{
    HLV_ASSERT(helperTool != NULL);
    HLV_ASSERT(auth != NULL);
    HLV_ASSERT(request != NULL);
    HLV_ASSERT(response != NULL);
    HLV_ASSERT(*response == NULL);

    char toolPath[kPathBufferSize];
    if (!CFURLGetFileSystemRepresentation(helperTool, true, reinterpret_cast<UInt8 *>(toolPath), kPathBufferSize)) {
        return coreFoundationUnknownErr;
    }
    AuthorizationExternalForm externalForm;
    OSStatus err = AuthorizationMakeExternalForm(auth, &externalForm);
    if (err != noErr) {
        return err; // no socket, no process
    }

    // Any errno maps to the same status; worked out here, since the child may do nothing but
    // dup2, close, exec and _exit.
    const int execFailedStatus = MoreSecErrorToToolExitStatus(ENOENT);

    int fds[2] = {-1, -1};
    pid_t child = -1;
    err = MoreUNIXErrno(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    int &childEnd = fds[0];
    int &parentEnd = fds[1];
    if (err == noErr) {
        err = MoveAboveStandardDescriptors(childEnd);
    }
    if (err == noErr) {
        child = vfork();
        if (child == 0) {
            if (dup2(childEnd, STDIN_FILENO) < 0 || dup2(childEnd, STDOUT_FILENO) < 0) {
                _exit(execFailedStatus);
            }
            // The pair's own numbers go, unless one is 0 or 1: that is now the tool's input or output.
            if (childEnd > STDOUT_FILENO) {
                (void) close(childEnd);
            }
            if (parentEnd > STDOUT_FILENO) {
                (void) close(parentEnd);
            }
            execl(toolPath, toolPath, static_cast<char *>(nullptr));
            _exit(execFailedStatus);
        }
        err = MoreUNIXErrno(child);
    }
    if (childEnd >= 0) {
        (void) close(childEnd);
        childEnd = -1;
    }

    CFDictionaryRef received = nullptr;
    if (err == noErr) {
        err = MoreUNIXWrite(parentEnd, externalForm.bytes, sizeof(externalForm.bytes), nullptr);
    }
    if (err == noErr) {
        err = WriteDictionaryToDescriptor(request, parentEnd);
    }
    if (err == noErr) {
        err = MoreUNIXErrno(shutdown(parentEnd, SHUT_WR));
    }
    if (err == noErr) {
        err = CopyDictionaryTranslatingDescriptors(parentEnd, &received);
    }
    if (parentEnd >= 0) {
        (void) close(parentEnd);
        parentEnd = -1;
    }

    if (child > 0) {
        int waitStatus = 0;
        const int waitErr = WaitForChild(child, waitStatus);
        if (err == noErr) {
            err = waitErr;
        }
        // EPIPE says only that the tool went away; its exit status says why. A complete
        // response still counts for nothing when the tool then fails.
        if ((err == noErr || err == EPIPE) && waitErr == 0) {
            const OSStatus toolErr = ErrorFromWaitStatus(waitStatus);
            if (toolErr != noErr || received != nullptr) {
                err = toolErr;
            }
        }
    }

    if (err != noErr && received != nullptr) {
        MoreSecCloseDescriptorArray(static_cast<CFArrayRef>(CFDictionaryGetValue(received, kDescriptorArrayKey)));
        CFRelease(received);
        received = nullptr;
    }
    if (err == noErr) {
        *response = received;
    }
    return err;
}

OSStatus MoreSecGetErrorFromResponse(CFDictionaryRef response)
{
    HLV_ASSERT(response != NULL);

    const auto value = static_cast<CFTypeRef>(CFDictionaryGetValue(response, kErrorNumberKey));
    SInt32 result = 0;
    if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &result)) {
        return coreFoundationUnknownErr;
    }
    return result;
}
