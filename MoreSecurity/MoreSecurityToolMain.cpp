/*
 * Runs the helper tool: it drops to the real user at once, then picks its mode from the arguments.
 * With no argument it reads an authorization external form from fdIn. A tool started as root then
 * serves the request itself; any other relaunches itself through
 * ExecuteSelfInPrivilegedSelfRepairMode and relays the exchange. With --self-repair it reports its
 * pid, checks that it started as root with an authorization, and repairs its own file with
 * RepairOurPrivileges. It then serves the request: it reads one request dictionary, calls the
 * command procedure, drops root again, makes sure the response carries kErrorNumberKey, and writes
 * the response with its descriptors.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "MoreSecurity/MoreCFQ.h"
#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreUNIX.h"
#include "Platform/Assert/Assert.h"

namespace {

// The one argument accepted; ExecuteSelfInPrivilegedSelfRepairMode launches the tool with this
// same string.
constexpr const char kSelfRepairArgument[] = "--self-repair";

// What the tool promises about a command procedure's response before it sends it.
void AssertResponseIsWellFormed(CFDictionaryRef response)
{
    if (response == nullptr) {
        return;
    }
    HLV_ASSERT(CFGetTypeID(response) == CFDictionaryGetTypeID());
    // When present, the value must be an array of CFNumbers, each an open descriptor of this
    // process.
    auto descriptors = static_cast<CFTypeRef>(CFDictionaryGetValue(response, kDescriptorArrayKey));
    if (descriptors == nullptr) {
        return;
    }
    HLV_ASSERT(CFGetTypeID(descriptors) == CFArrayGetTypeID());
    auto array = static_cast<CFArrayRef>(descriptors);
    for (CFIndex i = 0; i < CFArrayGetCount(array); i++) {
        auto number = static_cast<CFTypeRef>(CFArrayGetValueAtIndex(array, i));
        int descriptor = -1;
        HLV_ASSERT(CFGetTypeID(number) == CFNumberGetTypeID());
        HLV_ASSERT(CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberIntType, &descriptor));
        HLV_ASSERT(descriptor >= 0);
        // F_GETFD fails on a closed descriptor, so this checks that each one is open.
        HLV_ASSERT(fcntl(descriptor, F_GETFD) != -1);
    }
}

// nullptr when the key is absent.
CFArrayRef DescriptorArrayOf(CFDictionaryRef response)
{
    return static_cast<CFArrayRef>(CFDictionaryGetValue(response, kDescriptorArrayKey));
}

// The repaired copy's side: report our pid, make sure we really are root with a privileged
// reference, repair the file we were started from, then serve the request.
OSStatus RunSelfRepairMode(int fdIn, int fdOut, AuthorizationRef auth, ToolCommandProc commandProc,
                           uid_t startingEUID, const char *pathToSelf)
{
    // The pid goes first: the launching copy reads it before sending the request, so it can wait
    // for this process later.
    const int32_t ourPID = static_cast<int32_t>(getpid());
    OSStatus err = MoreUNIXWrite(fdOut, &ourPID, sizeof(ourPID), nullptr);
    // The relaunched copy must have started as effective root; anything else is a bad invocation.
    if (err == noErr && startingEUID != 0) {
        err = kToolErrBadInvocation;
    }
    if (err == noErr && auth == nullptr) {
        err = kToolErrBadInvocation;
    }
    if (err == noErr) {
        err = RepairOurPrivileges(pathToSelf);
    }
    if (err == noErr) {
        err = ReadAndDispatchCommand(fdIn, fdOut, auth, commandProc);
    }
    return err;
}

} // namespace

OSStatus MoreSecHelperToolMain(int fdIn, int fdOut, AuthorizationRef auth, ToolCommandProc commandProc, int argc,
                               const char *argv[])
{
    HLV_ASSERT(fdIn >= 0);
    HLV_ASSERT(fdOut >= 0);
    HLV_ASSERT(commandProc != NULL);
    HLV_ASSERT(argv != NULL);
    HLV_ASSERT(argv[0] != NULL);

    // Root on entry means the installed tool still has its set-user-ID root state. From here
    // on root stays reachable only through the saved set-user-ID.
    const uid_t startingEUID = geteuid();
    char *pathToSelf = nullptr;
    // Dropping the effective ID keeps root in the saved set-user-ID, so seteuid(0) in
    // RepairOurPrivileges can take it back.
    OSStatus err = MoreUNIXErrno(seteuid(getuid()));
    if (err == noErr) {
        err = GetPathToSelf(&pathToSelf);
    }
    if (err == noErr) {
        switch (argc) {
        case 2:
            if (std::strcmp(argv[1], kSelfRepairArgument) == 0) {
                err = RunSelfRepairMode(fdIn, fdOut, auth, commandProc, startingEUID, pathToSelf);
            } else {
                err = kToolErrBadInvocation;
            }
            break;
        // Any authorization passed in is freed; the one used comes from the external form the
        // client sends ahead of the request.
        case 1: {
            if (auth != nullptr) {
                const OSStatus junk = AuthorizationFree(auth, kAuthorizationFlagDefaults);
                HLV_ASSERT(junk == noErr);
                auth = nullptr;
            }
            AuthorizationExternalForm externalForm;
            err = MoreUNIXRead(fdIn, &externalForm, sizeof(externalForm), nullptr);
            if (err == noErr) {
                err = AuthorizationCreateFromExternalForm(&externalForm, &auth);
            }
            if (err == noErr) {
                // Root on entry means the installed tool is already set-user-ID root and can serve
                // the command here; otherwise it relaunches itself privileged to repair the
                // install.
                if (startingEUID == 0) {
                    err = ReadAndDispatchCommand(fdIn, fdOut, auth, commandProc);
                } else {
                    err = ExecuteSelfInPrivilegedSelfRepairMode(fdIn, fdOut, auth, pathToSelf);
                }
            }
            break;
        }
        default:
            err = kToolErrBadInvocation;
            break;
        }
    }
    std::free(pathToSelf);
    if (auth != nullptr) {
        const OSStatus junk = AuthorizationFree(auth, kAuthorizationFlagDefaults);
        HLV_ASSERT(junk == noErr);
    }
    return err;
}

OSStatus ReadAndDispatchCommand(int fdIn, int fdOut, AuthorizationRef auth, ToolCommandProc commandProc)
{
    HLV_ASSERT(fdIn >= 0);
    HLV_ASSERT(fdOut >= 0);
    HLV_ASSERT(auth != NULL);
    HLV_ASSERT(commandProc != NULL);

    CFDictionaryRef request = nullptr;
    // Any read or parse failure returns before the command runs, so commandProc never sees a
    // partial request.
    OSStatus err = CopyDictionaryFromDescriptor(fdIn, &request);
    if (err != noErr) {
        return err; // nothing is written unless a complete response exists
    }

    CFDictionaryRef response = nullptr;
    const OSStatus commandResult = commandProc(auth, request, &response);

    // Whatever the procedure did, no command leaves this process with root rights.
    const int junk = MoreUNIXErrno(seteuid(getuid()));
    HLV_ASSERT(junk == 0);

    AssertResponseIsWellFormed(response);

    // The command's result is filled in only when the procedure did not set kErrorNumberKey
    // itself: a return of -1 with no response yields {kErrorNumberKey: -1}.
    if (response == nullptr || !CFDictionaryContainsKey(response, kErrorNumberKey)) {
        CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &commandResult);
        err = CFQErrorIfNull(number);
        if (err == noErr) {
            if (response != nullptr) {
                // A copy is made because the procedure's response may be immutable; on success the
                // copy replaces the response.
                CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, response);
                err = CFQErrorIfNull(copy);
                if (err == noErr && !CFDictionarySetValue(copy, kErrorNumberKey, number)) {
                    err = coreFoundationUnknownErr;
                }
                if (err == noErr) {
                    CFRelease(response);
                    response = copy;
                } else {
                    CFQSafeRelease(copy);
                }
            } else {
                const void *keys[] = {kErrorNumberKey};
                const void *values[] = {number};
                response = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
                err = CFQErrorIfNull(response);
            }
        }
        CFQSafeRelease(number);
        // On failure the response's descriptors are closed and the response is dropped, so nothing
        // is written.
        if (err != noErr && response != nullptr) {
            MoreSecCloseDescriptorArray(DescriptorArrayOf(response));
            CFRelease(response);
            response = nullptr;
        }
    }
    if (err == noErr) {
        err = WriteDictionaryThenDescriptors(response, fdOut);
    }
    if (response != nullptr) {
        MoreSecCloseDescriptorArray(DescriptorArrayOf(response)); // our copies, sent or not
    }
    CFQSafeRelease(response);
    CFQSafeRelease(request);
    return err;
}
