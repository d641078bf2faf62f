// Finding where the tool lives and judging whether the copy there is a valid installation.
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "MoreSecurity/MoreCFQ.h"
#include "MoreSecurity/MoreSecurityClient.h"
#include "MoreSecurity/MoreUNIX.h"
#include "NTQGeneralCipher/NTQGeneralCipher.h"
#include "Platform/Assert/Assert.h"
#include "Platform/Clock/Clock.h"

namespace {

using moresec::ScopedCF;

constexpr CFIndex kPathBufferSize = 1024;
// Cap on the names tried by CreateTestFile; after that many collisions the last dupFNErr is
// returned.
constexpr int kMaxTestFileAttempts = 999;
// Passed together to hashContenstOfFile for every file compared, so both digests are made the same
// way.
constexpr std::int32_t kSHA1Scheme = 1;
constexpr std::int32_t kSHA1Length = 20;

// A name as the UTF-16 units the File Manager takes.
struct UnicodeName {
    // Room for the longest name the File Manager takes; NameUnits asserts that the string fits.
    UniChar units[255];
    UniCharCount length;
};

// Copies the string's UTF-16 units; only the first length entries of units are meaningful.
UnicodeName NameUnits(CFStringRef name)
{
    UnicodeName result{};
    const CFIndex length = CFStringGetLength(name);
    HLV_ASSERT(length <= 255);
    CFStringGetCharacters(name, CFRangeMake(0, length), result.units);
    result.length = static_cast<UniCharCount>(length);
    return result;
}

// The experiment's file name, from the up-time counter's two halves.
CFStringRef CreateTestFileName()
{
    // Each half is printed in hex without padding: an up-time of 0x0000000100000002 gives the
    // suffix 12.
    const uint64_t now = UpTime();
    return CFStringCreateWithFormat(kCFAllocatorDefault, nullptr,
                                    CFSTR("MoreSecIsFolderIgnoringOwnership Temp %lx%lx"),
                                    static_cast<unsigned long>(now >> 32),
                                    static_cast<unsigned long>(now & 0xFFFFFFFFu));
}

// Makes the experiment's file; tries fresh names while the one chosen exists already.
OSStatus CreateTestFile(const FSRef *folder, FSRef *testFile)
{
    // Starting at dupFNErr makes the loop run at least once. It ends at the first result that is
    // not a name clash, success included, or after kMaxTestFileAttempts tries.
    OSStatus err = dupFNErr;
    for (int attempt = 0; attempt < kMaxTestFileAttempts && err == dupFNErr; attempt++) {
        ScopedCF<CFStringRef> name(CreateTestFileName());
        err = CFQErrorIfNull(name.Get());
        if (err == noErr) {
            const UnicodeName units = NameUnits(name.Get());
            err = FSCreateFileUnicode(folder, units.length, units.units, kFSCatInfoNone, nullptr, testFile,
                                      nullptr);
        }
    }
    return err;
}

// Reads the permissions record, which holds both the user ID and the group ID.
OSStatus ReadGroupID(const FSRef *item, FSCatalogInfo &info)
{
    return FSGetCatalogInfo(item, kFSCatInfoPermissions, &info, nullptr, nullptr, nullptr);
}

} // namespace

// Builds the tool's URL as folder, then optional subfolder, then toolName; the tool itself need
// not exist. With createFolder false a missing folder or subfolder is an error; with it true, both
// are created.
OSStatus CopyHelperToolURL(short domain, OSType folderType, CFStringRef subFolderName, CFStringRef toolName,
                           Boolean createFolder, CFURLRef *tool)
{
    HLV_ASSERT(toolName != NULL);
    HLV_ASSERT(tool != NULL);
    HLV_ASSERT(*tool == NULL);

    FSRef folder;
    OSStatus err = FSFindFolder(domain, folderType, createFolder, &folder);
    if (err == noErr && subFolderName != nullptr) {
        const UnicodeName units = NameUnits(subFolderName);
        FSRef subFolder;
        err = FSMakeFSRefUnicode(&folder, units.length, units.units, kTextEncodingUnknown, &subFolder);
        // Any lookup failure, not only a missing item, leads to a create attempt, whose result
        // then decides.
        if (err != noErr && createFolder) {
            err = FSCreateDirectoryUnicode(&folder, units.length, units.units, kFSCatInfoNone, nullptr, &subFolder,
                                           nullptr, nullptr);
        }
        if (err == noErr) {
            folder = subFolder;
        }
    }
    if (err != noErr) {
        return err;
    }
    ScopedCF<CFURLRef> folderURL(CFURLCreateFromFSRef(kCFAllocatorDefault, &folder));
    err = CFQErrorIfNull(folderURL.Get());
    if (err != noErr) {
        return err;
    }
    // false: the last component is a file, not a directory.
    CFURLRef result = CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, folderURL.Get(), toolName, false);
    err = CFQErrorIfNull(result);
    if (err == noErr) {
        *tool = result;
    }
    return err;
}

// Returns a retained URL that the caller must release, or nullptr when the path cannot be built or
// the tool does not pass CheckHelperTool.
CFURLRef CreateURLToValidHelperToolInFolder(short domain, OSType folderType, CFStringRef subFolderName,
                                            CFStringRef toolName, CFURLRef templateTool)
{
    HLV_ASSERT(toolName != NULL);
    HLV_ASSERT(templateTool != NULL);

    CFURLRef tool = nullptr;
    // false: looking for an existing tool never creates folders.
    if (CopyHelperToolURL(domain, folderType, subFolderName, toolName, false, &tool) != noErr) {
        return nullptr;
    }
    Boolean looksOK = false;
    (void) CheckHelperTool(templateTool, tool, &looksOK); // any failure leaves looksOK false
    if (!looksOK) {
        CFRelease(tool);
        return nullptr;
    }
    return tool;
}

// Only a template that cannot be found, or paths that do not convert, give an error; a tool that
// is missing or wrong gives noErr with looksOK false.
OSStatus CheckHelperTool(CFURLRef templateTool, CFURLRef tool, Boolean *looksOK)
{
    HLV_ASSERT(templateTool != NULL);
    HLV_ASSERT(tool != NULL);
    HLV_ASSERT(looksOK != NULL);

    char templatePath[kPathBufferSize];
    char toolPath[kPathBufferSize];
    struct stat templateStat {};
    struct stat toolStat {}; // left zero when the tool cannot be examined

    OSStatus err = CFQErrorIfFalse(CFURLGetFileSystemRepresentation(
        templateTool, true, reinterpret_cast<UInt8 *>(templatePath), kPathBufferSize));
    if (err == noErr) {
        err = MoreUNIXErrno(stat(templatePath, &templateStat));
    }
    if (err == noErr) {
        err = CFQErrorIfFalse(
            CFURLGetFileSystemRepresentation(tool, true, reinterpret_cast<UInt8 *>(toolPath), kPathBufferSize));
    }
    if (err != noErr) {
        return err;
    }
    // A failed stat of the tool only makes looksOK false below; it is printed but never returned.
    const int toolErr = MoreUNIXErrno(stat(toolPath, &toolStat));

    // Times to the microsecond, truncated.
    const long toolSec = static_cast<long>(toolStat.st_mtim.tv_sec);
    const long templateSec = static_cast<long>(templateStat.st_mtim.tv_sec);
    const int toolUsec = static_cast<int>(toolStat.st_mtim.tv_nsec / 1000);
    const int templateUsec = static_cast<int>(templateStat.st_mtim.tv_nsec / 1000);

    // The tool must be owned by root, and its mode bits under kRequiredHelperToolMask must equal
    // kRequiredHelperToolMode exactly.
    const bool ownerOK = toolStat.st_uid == 0;
    const uint32_t maskedMode = toolStat.st_mode & kRequiredHelperToolMask;
    const bool modeOK = maskedMode == kRequiredHelperToolMode;
    const bool sizeOK = static_cast<int64_t>(toolStat.st_size) == static_cast<int64_t>(templateStat.st_size);
    // Compared by hashing both files in full, so a same-sized copy with different bytes fails.
    const bool contentsOK = fileContentsAreEqual(toolPath, templatePath);
    const auto verdict = [](bool pass) { return pass ? "Pass" : "Fail"; };

    // A pass/fail report for each check goes to standard output; the time lines are only printed
    // and take no part in looksOK.
    std::printf("err = %d\n", toolErr);
    std::printf("%s - st_uid = %d\n", verdict(ownerOK), static_cast<int>(toolStat.st_uid));
    std::printf("%s - (toolStat.st_mode & kRequiredHelperToolMask) = %d\n", verdict(modeOK),
                static_cast<int>(maskedMode));
    std::printf("%s - toolStat.st_size = %d,  templateToolStat.st_size = %d\n", verdict(sizeOK),
                static_cast<int32_t>(toolStat.st_size), static_cast<int32_t>(templateStat.st_size));
    std::printf("%s - toolStamp.tv_sec = %ld,  templateToolStamp.tv_sec = %ld\n", verdict(toolSec == templateSec),
                toolSec, templateSec);
    std::printf("%s - toolStamp.tv_usec = %d,  templateToolStamp.tv_usec = %d\n",
                verdict(toolUsec == templateUsec), toolUsec, templateUsec);
    std::printf("%s - fileContentsAreEqual(toolPath, templateToolPath)\n", verdict(contentsOK));
    std::fflush(stdout);

    *looksOK = toolErr == 0 && ownerOK && modeOK && sizeOK && contentsOK;
    return noErr;
}

// Equal only when both files hash successfully and the digests match; a file that cannot be
// hashed, or an allocation failure, gives false.
bool fileContentsAreEqual(const char *path1, const char *path2)
{
    HLV_ASSERT(path1 != NULL);
    HLV_ASSERT(path2 != NULL);

    // The whole digest, in hex: the raw form stops at the first zero byte, so two different
    // digests that agree up to it would pass as equal.
    try {
        const auto digest1 = NTQGeneralCipher::hashContenstOfFile(path1, kSHA1Scheme, kSHA1Length, false);
        const auto digest2 = NTQGeneralCipher::hashContenstOfFile(path2, kSHA1Scheme, kSHA1Length, false);
        return digest1.has_value() && digest2.has_value() && *digest1 == *digest2;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Tests the folder's volume by experiment: it creates a scratch file and reads its group. If the
// group reads back as unknown, it sets the group to kOwnershipTestGroupID and reads it back; a
// volume that ignores ownership does not keep the change. Once created, the scratch file is
// deleted on every path.
OSStatus MoreSecIsFolderIgnoringOwnership(const FSRef *folder, bool *ignoringOwnership)
{
    HLV_ASSERT(folder != NULL);
    HLV_ASSERT(ignoringOwnership != NULL);

    FSRef testFile;
    OSStatus err = CreateTestFile(folder, &testFile);
    if (err != noErr) {
        return err; // nothing was created
    }

    FSCatalogInfo info{};
    err = ReadGroupID(&testFile, info);
    if (err == noErr) {
        // A real group ID means the volume records ownership, so no further test is needed.
        if (info.permissions.groupID != kPermissionsUnknownGroupID) {
            *ignoringOwnership = false;
        } else {
            const uint32_t ownerID = info.permissions.userID;
            // The group is set both through the File Manager and by chown on the path before it is
            // read back.
            info.permissions.groupID = kOwnershipTestGroupID;
            err = FSSetCatalogInfo(&testFile, kFSCatInfoPermissions, &info);
            char path[kPathBufferSize];
            if (err == noErr) {
                err = FSRefMakePath(&testFile, reinterpret_cast<UInt8 *>(path), sizeof(path));
            }
            if (err == noErr) {
                // The owner is kept as it was, so only the group changes.
                err = MoreUNIXErrno(chown(path, ownerID, kOwnershipTestGroupID));
                if (err != noErr) {
                    std::fprintf(stderr, "chown() failed with error %d on file %s\n", static_cast<int>(err), path);
                }
            }
            if (err == noErr) {
                err = ReadGroupID(&testFile, info);
            }
            if (err == noErr) {
                *ignoringOwnership = info.permissions.groupID != kOwnershipTestGroupID;
            }
        }
    }
    (void) FSDeleteObject(&testFile); // a file left behind does not change the answer
    return err;
}

// Reports whether the folder's volume is mounted with ST_NOSUID, where the set-user-ID bit has no
// effect.
OSStatus IsFolderOnNoSetUIDVolume(const FSRef *folder, Boolean *isNoSetUID)
{
    HLV_ASSERT(folder != NULL);
    HLV_ASSERT(isNoSetUID != NULL);

    char path[kPathBufferSize];
    OSStatus err = FSRefMakePath(folder, reinterpret_cast<UInt8 *>(path), sizeof(path));
    if (err != noErr) {
        return err;
    }
    struct statvfs volume {};
    err = MoreUNIXErrno(statvfs(path, &volume));
    if (err == noErr) {
        *isNoSetUID = (volume.f_flag & ST_NOSUID) != 0;
    }
    return err;
}
