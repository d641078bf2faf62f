// The privileged-helper framework: the tool side (main loop, dispatch, self-repair,
// scrubbing), the framing of dictionaries with descriptor passing, and the application side
// (locate, check, install and run the tool). Every operation returns an error number.
#pragma once

#include <cstdint>

#include "Platform/Authorization/Authorization.h"
#include "Platform/CoreFoundation/CoreFoundation.h"
#include "Shared/HalvaneShared.h"

struct FSRef;
struct CFURLObject;
struct CFBundleObject;
typedef const CFURLObject *CFURLRef;
typedef CFBundleObject *CFBundleRef;
typedef uint32_t OSType;

// The framework's own error numbers; 5361 to 5364 travel as tool exit statuses 1 to 4.
enum : OSStatus {
    kToolErrBadInvocation = 5361,
    kToolErrDenied = 5362,
    kToolErrCanceled = 5363,
    kToolErrOther = 5364,
    kToolErrUnsuitableFolder = 5370,
};

// ---- Frames: a 4-byte big-endian length, then that many bytes of XML property list ----

constexpr uint32_t kFramedDictionaryMaxLength = 1048576;

OSStatus WriteDictionaryToDescriptor(CFDictionaryRef dict, int fdOut);
OSStatus CopyDictionaryFromDescriptor(int fdIn, CFDictionaryRef *dictResult);

// ---- Descriptors that travel with a response ----

OSStatus WriteDictionaryThenDescriptors(CFDictionaryRef response, int fdOut);
OSStatus CopyDictionaryTranslatingDescriptors(int fdIn, CFDictionaryRef *response);
void MoreSecCloseDescriptorArray(CFArrayRef descArray);

// ---- Tool side ----

// A command procedure: called with the effective user id equal to the real one; may return a
// response dictionary (owned by the caller), possibly listing descriptors under kDescriptorArrayKey.
typedef OSStatus (*ToolCommandProc)(AuthorizationRef auth, CFDictionaryRef request, CFDictionaryRef *result);

OSStatus MoreSecHelperToolMain(int fdIn, int fdOut, AuthorizationRef auth, ToolCommandProc commandProc, int argc,
                               const char *argv[]);
OSStatus ReadAndDispatchCommand(int fdIn, int fdOut, AuthorizationRef auth, ToolCommandProc commandProc);
int GetPathToSelf(char **pathToSelfPtr); // the caller frees the path
int MoreSecErrorToToolExitStatus(OSStatus err);
OSStatus MoreSecToolExitStatusToError(int status);

OSStatus ExecuteSelfInPrivilegedSelfRepairMode(int fdIn, int fdOut, AuthorizationRef auth, const char *pathToSelf);
OSStatus RepairOurPrivileges(const char *pathToSelf);

// Scrubbing what an untrusted parent left: a set bit keeps the item.
enum : uint32_t {
    kMoreSecKeepArg0Mask = 0x001,
    kMoreSecKeepEnvVarsMask = 0x002,
    kMoreSecKeepStdDescriptorsMask = 0x004,
    kMoreSecKeepHighDescriptorsMask = 0x008,
    kMoreSecKeepSignalStateMask = 0x010,
    kMoreSecKeepUmaskMask = 0x020,
    kMoreSecKeepPriorityMask = 0x040,
    kMoreSecKeepResourceLimitsMask = 0x080,
    kMoreSecKeepWorkingDirMask = 0x100,
    kMoreSecKeepIntervalTimersMask = 0x200,
};
OSStatus MoreSecDestroyInheritedEnvironment(uint32_t whatToKeep, const char **argv);

// ---- Application side ----

// Searches the standard places for a valid installed tool and installs the template when none is.
OSStatus MoreSecCopyHelperToolURLAndCheck(CFURLRef templateTool, OSType folderType, CFStringRef subFolderName,
                                          CFStringRef toolName, CFURLRef *tool);
OSStatus MoreSecCopyHelperToolURLAndCheckBundled(CFBundleRef inBundle, CFStringRef templateToolName,
                                                 OSType folderType, CFStringRef subFolderName,
                                                 CFStringRef toolName, CFURLRef *tool);
OSStatus MoreSecIsFolderIgnoringOwnership(const FSRef *folder, bool *ignoringOwnership);

// Runs one request in the tool; on 0 the response (and the descriptors it lists) is the caller's.
OSStatus MoreSecExecuteRequestInHelperTool(CFURLRef helperTool, AuthorizationRef auth, CFDictionaryRef request,
                                           CFDictionaryRef *response);
OSStatus MoreSecGetErrorFromResponse(CFDictionaryRef response);
