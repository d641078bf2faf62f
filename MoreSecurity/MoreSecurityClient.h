// The application side's inner steps: where the tool lives, whether a copy is a valid
// installation of the template, and how a fresh copy is put in place. MoreSecurity.h has the
// calls an application makes; these are for the framework itself and its tests.
#pragma once

#include <cstdint>

#include "MoreSecurity/MoreCFQ.h"
#include "MoreSecurity/MoreSecurity.h"
#include "Platform/Files/Files.h"

namespace moresec {

// Releases an owned property-list reference at the end of its scope.
template <typename T> class ScopedCF {
public:
    explicit ScopedCF(T ref = nullptr) : ref_(ref) {}
    ScopedCF(const ScopedCF &) = delete;
    ScopedCF &operator=(const ScopedCF &) = delete;
    ~ScopedCF() { CFQSafeRelease(ref_); }
    T Get() const { return ref_; }
    T Release()
    {
        T ref = ref_;
        ref_ = nullptr;
        return ref;
    }

private:
    T ref_;
};

} // namespace moresec

// Every bit of the mode word is compared: file type, set-user-ID, set-group-ID, sticky, rwx.
constexpr uint32_t kRequiredHelperToolMask = 0177777;
constexpr uint32_t kRequiredHelperToolMode = 0104555;

// The group a file gets in the ownership experiment.
constexpr uint32_t kOwnershipTestGroupID = 20;

// The URL of toolName inside the folder of folderType in domain (and its sub-folder, if
// named); the tool need not exist. With createFolder, missing folders are made.
OSStatus CopyHelperToolURL(short domain, OSType folderType, CFStringRef subFolderName, CFStringRef toolName,
                           Boolean createFolder, CFURLRef *tool);

// That URL when a valid tool is there, else null, whatever the reason.
CFURLRef CreateURLToValidHelperToolInFolder(short domain, OSType folderType, CFStringRef subFolderName,
                                            CFStringRef toolName, CFURLRef templateTool);

// Compares the installed tool with the template and writes the seven-line report to standard
// output. Non-zero only when the template or a URL cannot be examined; *looksOK is then untouched.
OSStatus CheckHelperTool(CFURLRef templateTool, CFURLRef tool, Boolean *looksOK);

// True when both files can be digested and their SHA-1 digests are equal.
bool fileContentsAreEqual(const char *path1, const char *path2);

OSStatus IsFolderOnNoSetUIDVolume(const FSRef *folder, Boolean *isNoSetUID);

// The installation place: checks its volume, makes the folders and puts a copy of the template
// there unless a valid tool is there already.
OSStatus CreateURLToNewHelperToolInFolder(OSType folderType, CFStringRef subFolderName, CFStringRef toolName,
                                          CFURLRef templateTool, CFURLRef *tool);

// Leaves a valid tool alone; otherwise replaces whatever is at the tool's place with a copy.
OSStatus CheckAndFixHelperTool(CFURLRef templateTool, CFURLRef tool);
