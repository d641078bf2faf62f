// Finding a valid installed tool, or installing a fresh copy of the template that repairs
// itself on its first request.
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "MoreSecurity/MoreCFQ.h"
#include "MoreSecurity/MoreSecurityClient.h"
#include "MoreSecurity/MoreUNIX.h"
#include "Platform/Assert/Assert.h"
#include "Platform/CoreFoundation/CFBundle.h"

namespace {

using moresec::ScopedCF;

// A path longer than this makes the URL conversion fail, and that failure is reported as an error.
constexpr CFIndex kPathBufferSize = 1024;

// One candidate location for an installed tool, searched by MoreSecCopyHelperToolURLAndCheck.
struct SearchPlace {
    short domain;
    bool requestedType; // false: the user's temporary folder
};

// Searched in this order: user, local, network and system domains with the requested folder type,
// then the user's temporary folder; the first valid tool wins.
const SearchPlace kSearchPlaces[] = {
    {kUserDomain, true}, {kLocalDomain, true}, {kNetworkDomain, true}, {kSystemDomain, true}, {kUserDomain, false},
};

} // namespace

// Leaves a tool that CheckHelperTool accepts untouched; otherwise it removes whatever sits at the
// tool's path and copies the template there. An error from the check itself is returned without
// touching the file.
OSStatus CheckAndFixHelperTool(CFURLRef templateTool, CFURLRef tool)
{
    HLV_ASSERT(templateTool != NULL);
    HLV_ASSERT(tool != NULL);

    Boolean looksOK = false;
    OSStatus err = CheckHelperTool(templateTool, tool, &looksOK);
    if (err != noErr || looksOK) {
        return err;
    }
    char templatePath[kPathBufferSize];
    char toolPath[kPathBufferSize];
    err = CFQErrorIfFalse(CFURLGetFileSystemRepresentation(templateTool, true,
                                                           reinterpret_cast<UInt8 *>(templatePath), kPathBufferSize));
    if (err == noErr) {
        err = CFQErrorIfFalse(
            CFURLGetFileSystemRepresentation(tool, true, reinterpret_cast<UInt8 *>(toolPath), kPathBufferSize));
    }
    if (err != noErr) {
        return err;
    }
    // lstat, not stat: a dangling link at the tool's place must go too, or the copy would be
    // written through it to wherever it points.
    struct stat existing {};
    if (lstat(toolPath, &existing) == 0) {
        err = MoreUNIXErrno(unlink(toolPath));
        // A directory: other systems say EPERM, Linux says EISDIR.
        if (err == EPERM || err == EISDIR) {
            // rmdir only removes an empty directory; a non-empty one leaves an error and the copy
            // is not attempted.
            err = MoreUNIXErrno(rmdir(toolPath));
        }
        if (err != noErr) {
            return err;
        }
    }
    return MoreUNIXCopyFile(templatePath, toolPath);
}

OSStatus CreateURLToNewHelperToolInFolder(OSType folderType, CFStringRef subFolderName, CFStringRef toolName,
                                          CFURLRef templateTool, CFURLRef *tool)
{
    HLV_ASSERT(toolName != NULL);
    HLV_ASSERT(templateTool != NULL);
    HLV_ASSERT(tool != NULL);
    HLV_ASSERT(*tool == NULL);

    // A temporary-folder request is made in the local domain; every other folder type goes to the
    // user's domain.
    const short domain = (folderType == kTemporaryFolderType) ? kLocalDomain : kUserDomain;
    FSRef folder;
    OSStatus err = FSFindFolder(domain, folderType, kCreateFolder, &folder);
    if (err != noErr) {
        return err;
    }
    bool ignoringOwnership = false;
    // A folder whose volume ignores ownership, or disallows set-user-ID, gives
    // kToolErrUnsuitableFolder before anything is copied.
    err = MoreSecIsFolderIgnoringOwnership(&folder, &ignoringOwnership);
    if (err == noErr && ignoringOwnership) {
        err = kToolErrUnsuitableFolder;
    }
    Boolean isNoSetUID = false;
    if (err == noErr) {
        err = IsFolderOnNoSetUIDVolume(&folder, &isNoSetUID);
    }
    if (err == noErr && isNoSetUID) {
        err = kToolErrUnsuitableFolder;
    }
    CFURLRef made = nullptr;
    if (err == noErr) {
        // kCreateFolder here also creates the subfolder when it is missing.
        err = CopyHelperToolURL(domain, folderType, subFolderName, toolName, kCreateFolder, &made);
    }
    // Releases the URL on every error path; only Release hands ownership to the caller.
    ScopedCF<CFURLRef> result(made);
    if (err == noErr) {
        // Runs the check again and installs the template when the check fails.
        err = CheckAndFixHelperTool(templateTool, result.Get());
    }
    if (err == noErr) {
        *tool = result.Release();
    }
    return err;
}

OSStatus MoreSecCopyHelperToolURLAndCheck(CFURLRef templateTool, OSType folderType, CFStringRef subFolderName,
                                          CFStringRef toolName, CFURLRef *tool)
{
    HLV_ASSERT(templateTool != NULL);
    HLV_ASSERT(toolName != NULL);
    HLV_ASSERT(tool != NULL);
    HLV_ASSERT(*tool == NULL);

    for (const SearchPlace &place : kSearchPlaces) {
        const OSType type = place.requestedType ? folderType : kTemporaryFolderType;
        // Returns a retained URL only for a tool that passes CheckHelperTool; nothing is created
        // while searching.
        CFURLRef found = CreateURLToValidHelperToolInFolder(place.domain, type, subFolderName, toolName, templateTool);
        if (found != nullptr) {
            *tool = found;
            return noErr;
        }
    }
    // With no valid copy anywhere, a new one is installed in the requested folder type.
    return CreateURLToNewHelperToolInFolder(folderType, subFolderName, toolName, templateTool, tool);
}

OSStatus MoreSecCopyHelperToolURLAndCheckBundled(CFBundleRef inBundle, CFStringRef templateToolName,
                                                 OSType folderType, CFStringRef subFolderName,
                                                 CFStringRef toolName, CFURLRef *tool)
{
    HLV_ASSERT(inBundle != NULL);
    HLV_ASSERT(templateToolName != NULL);
    HLV_ASSERT(toolName != NULL);
    HLV_ASSERT(tool != NULL);
    HLV_ASSERT(*tool == NULL);

    // The template ships inside the bundle as an auxiliary executable; a missing one gives the
    // error from CFQErrorIfNull.
    ScopedCF<CFURLRef> templateTool(CFBundleCopyAuxiliaryExecutableURL(inBundle, templateToolName));
    OSStatus err = CFQErrorIfNull(templateTool.Get());
    if (err == noErr) {
        err = MoreSecCopyHelperToolURLAndCheck(templateTool.Get(), folderType, subFolderName, toolName, tool);
    }
    return err;
}
