/*
 * Implements file references as absolute paths whose folders are resolved, kept in a fixed
 * PATH_MAX buffer, and performs file operations on them with POSIX calls. Public calls check a
 * reference with PathOf, build child paths through ChildPath and NameFromUnicode, act on the disk,
 * and turn errno into a File Manager status with FSErrorFromErrno. References and other
 * out-parameters are written through StoreRef or local copies only once every step has succeeded.
 * Most entry points turn std::bad_alloc into memFullErr. Volumes without per-file owners are
 * recognised by their statfs type, and permission reads and writes adjust for them.
 */
#include "Platform/Files/Files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Platform/Assert/Assert.h"

namespace {

// The uapi headers do not carry NTFS's magic; this is the kernel's NTFS_SB_MAGIC ("NTFS").
#ifndef NTFS_SB_MAGIC
#define NTFS_SB_MAGIC 0x5346544e
#endif

// Volumes that keep no owner per file: every item shows the owner the mount was given.
bool KeepsNoOwnership(const struct statfs &volume)
{
    // statfs reports the volume kind as a number in f_type; the cast puts it and the constants in
    // one unsigned type, so the comparison does not depend on f_type's signed type.
    switch (static_cast<unsigned long>(volume.f_type)) {
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case NTFS_SB_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// Where a table path starts: kData and kCache are the XDG data and cache folders below the user's
// home, and kRoot is the file-system root, with a slash added before the row's path.
enum class Base { kData, kCache, kRoot };

// One table row pairs a domain and a four-character type with a place; FSFindFolder takes the
// first row matching both, and each pair appears once in the table.
struct FolderPlace {
    short domain;
    OSType type;
    Base base;
    // An empty path names the base itself: PlacePath then adds no slash, so the user's application
    // support folder is exactly the data folder.
    const char *path; // below the base
};

// The one table of standard folders; anything not here does not exist (fnfErr).
const FolderPlace kFolderPlaces[] = {
    {kUserDomain, kTemporaryFolderType, Base::kCache, "halvane/tmp"},
    {kUserDomain, kFrameworksFolderType, Base::kData, "halvane/Frameworks"},
    {kUserDomain, kApplicationSupportFolderType, Base::kData, ""},
    {kLocalDomain, kTemporaryFolderType, Base::kRoot, "var/tmp"},
    {kLocalDomain, kFrameworksFolderType, Base::kRoot, "usr/local/lib/halvane/Frameworks"},
    {kLocalDomain, kApplicationSupportFolderType, Base::kRoot, "usr/local/share"},
    {kSystemDomain, kFrameworksFolderType, Base::kRoot, "usr/lib/halvane/Frameworks"},
    {kSystemDomain, kApplicationSupportFolderType, Base::kRoot, "usr/share"},
};

// The home folder of the real user, from the password database.
OSStatus HomeFolder(std::string &home)
{
    // sysconf gives a suggested size for getpwuid_r's buffer, or -1 when it sets no limit; in that
    // case 16384 bytes is the starting size.
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    for (;;) {
        struct passwd entry;
        struct passwd *found = nullptr;
        int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit, so the buffer doubles: 16384, 32768, and so on up to
        // 1 MiB. Past that, growth stops and ERANGE falls through to the error path, where
        // FSErrorFromErrno turns it into ioErr.
        if (error == ERANGE && buffer.size() < (1U << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0) {
            return FSErrorFromErrno(error);
        }
        // No entry for the uid, or a home that is not absolute, counts as no home folder; a
        // relative home would make every folder built from it depend on the current directory.
        if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
            return fnfErr;
        }
        home = entry.pw_dir;
        return noErr;
    }
}

// An XDG base directory: the variable when set and absolute, else the fallback below HOME.
OSStatus XDGFolder(const char *variable, const char *fallback, std::string &folder)
{
    // secure_getenv: should this ever run set-user-ID, the caller's environment is not ours to follow.
    const char *value = secure_getenv(variable);
    // An empty or relative value is ignored and the fallback is used, as the XDG base directory
    // rules ask.
    if (value != nullptr && value[0] == '/') {
        folder = value;
        return noErr;
    }
    // HomeFolder writes the home into folder itself, and the fallback, which begins with a slash,
    // is appended: a home of /home/u with /.cache gives /home/u/.cache.
    OSStatus err = HomeFolder(folder);
    if (err == noErr) {
        folder += fallback;
    }
    return err;
}

// Builds the absolute path of a table row. For the user's temporary folder, with XDG_CACHE_HOME
// unset and home /home/u, this gives /home/u/.cache/halvane/tmp. For the kRoot row var/tmp, the
// cleared path plus a slash gives /var/tmp.
OSStatus PlacePath(const FolderPlace &place, std::string &path)
{
    OSStatus err = noErr;
    switch (place.base) {
    case Base::kData:
        err = XDGFolder("XDG_DATA_HOME", "/.local/share", path);
        break;
    case Base::kCache:
        err = XDGFolder("XDG_CACHE_HOME", "/.cache", path);
        break;
    case Base::kRoot:
        path.clear();
        break;
    }
    // On failure nothing is appended and the caller gets err alone.
    if (err == noErr && place.path[0] != '\0') {
        path += '/';
        path += place.path;
    }
    return err;
}

// mkdir -p; folders that exist already are left as they are.
OSStatus CreateFolders(const std::string &path, mode_t mode)
{
    // The search starts at index 1, so a leading slash does not yield an empty prefix. Each pass
    // makes one more level: /a/b/c tries /a, then /a/b, then the whole path once find returns
    // npos. EEXIST is accepted at every level, including a final name that exists but is not a
    // folder; FSFindFolder's S_ISDIR check reports that case.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), mode) < 0 && errno != EEXIST) {
            return FSErrorFromErrno(errno);
        }
        if (slash == std::string::npos) {
            return noErr;
        }
    }
}

// The path of a reference, or null when it is not one of ours.
const char *PathOf(const FSRef *ref)
{
    HLV_ASSERT(ref != nullptr);
    // A reference counts as ours only when it starts with a slash and has a terminator inside its
    // buffer, so strlen and the POSIX calls stay within the array. The empty parent
    // FSGetCatalogInfo gives for the root fails this test.
    if (ref->path[0] != '/' || std::memchr(ref->path, '\0', sizeof ref->path) == nullptr) {
        return nullptr;
    }
    return ref->path;
}

OSStatus StoreRef(const std::string &path, FSRef *ref)
{
    // The length is checked before ref, so an oversized path fails even when no reference is
    // wanted. The copy includes the terminator, so the path may hold at most sizeof ref->path
    // minus one bytes.
    if (path.size() >= sizeof ref->path) {
        return bdNamErr;
    }
    if (ref != nullptr) {
        std::memcpy(ref->path, path.c_str(), path.size() + 1);
    }
    return noErr;
}

// Resolves the folders of an absolute or relative path; the last component is kept as it is.
OSStatus ResolvePath(const std::string &given, std::string &resolved)
{
    std::string path = given;
    // Trailing slashes are dropped, but a lone "/" is kept: "a/b//" becomes "a/b".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path.empty()) {
        return fnfErr;
    }
    // Splits the path into folder and leaf: "docs/x" gives folder "docs" and leaf "x", "x" gives
    // folder ".", and "/x" gives folder "/".
    size_t slash = path.rfind('/');
    std::string leaf = (slash == std::string::npos) ? path : path.substr(slash + 1);
    std::string folder = (slash == std::string::npos) ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    // When the leaf is . or .., or the path is the root, there is no item name to keep unresolved.
    // The whole path then goes to realpath and the leaf is dropped, so "a/.." becomes a's real
    // parent.
    if (leaf == "." || leaf == ".." || path == "/") {
        folder = path;
        leaf.clear();
    }
    char buffer[PATH_MAX];
    if (realpath(folder.c_str(), buffer) == nullptr) {
        return FSErrorFromErrno(errno);
    }
    resolved = buffer;
    if (!leaf.empty()) {
        // Without this test, a leaf directly under the root would come out as "//x".
        if (resolved != "/") {
            resolved += '/';
        }
        resolved += leaf;
    }
    struct stat status;
    // lstat confirms the leaf exists without following it, so a link stays the item itself rather
    // than its target.
    if (lstat(resolved.c_str(), &status) < 0) {
        return FSErrorFromErrno(errno);
    }
    return resolved.size() < PATH_MAX ? noErr : bdNamErr;
}

// A name as UTF-8: one path component, 1 to 255 UTF-16 units.
OSStatus NameFromUnicode(UniCharCount nameLength, const UniChar *name, std::string &utf8)
{
    if (nameLength == 0) {
        return bdNamErr;
    }
    // The limit counts UTF-16 units, not the UTF-8 bytes the path will hold.
    if (nameLength > 255) {
        return errFSNameTooLong;
    }
    HLV_ASSERT(name != nullptr);
    CFStringRef string = CFStringCreateWithCharacters(kCFAllocatorDefault, name, static_cast<CFIndex>(nameLength));
    if (string == nullptr) {
        return bdNamErr; // unpaired surrogates, or no memory
    }
    CFIndex length = 0;
    const char *bytes = CFStringGetUTF8Bytes(string, &length);
    utf8.assign(bytes, static_cast<size_t>(length));
    CFRelease(string);
    // The check runs on the UTF-8 form. A slash or NUL anywhere would split or cut the path, and .
    // or .. would leave the parent, so all of these are refused. The two-argument std::string is
    // needed because a plain literal would end at the NUL.
    if (utf8 == "." || utf8 == ".." || utf8.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        return bdNamErr;
    }
    return noErr;
}

// Joins a valid reference with one checked name; parent "/" plus "x" gives "/x". The child need
// not exist: callers check it with lstat or create it.
OSStatus ChildPath(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name, std::string &path)
{
    const char *parent = PathOf(parentRef);
    if (parent == nullptr) {
        return errFSBadFSRef;
    }
    std::string leaf;
    OSStatus err = NameFromUnicode(nameLength, name, leaf);
    if (err != noErr) {
        return err;
    }
    path = parent;
    if (path != "/") {
        path += '/';
    }
    path += leaf;
    return path.size() < PATH_MAX ? noErr : bdNamErr;
}

// The path is absolute, so rfind always finds a slash. "/mnt/x/link" becomes "/mnt/x", while
// "/link" keeps its first character and becomes "/".
OSStatus VolumeOf(const char *path, const struct stat &item, struct statfs &volume)
{
    // A link's own volume is its folder's; statfs would follow it.
    std::string target = path;
    if (S_ISLNK(item.st_mode)) {
        size_t slash = target.rfind('/');
        target.erase(slash == 0 ? 1 : slash);
    }
    return statfs(target.c_str(), &volume) < 0 ? FSErrorFromErrno(errno) : noErr;
}

// The item is checked with lstat, so a link is changed itself and not its target.
OSStatus SetPermissions(const char *path, const FSPermissionInfo &permissions)
{
    struct stat status;
    if (lstat(path, &status) < 0) {
        return FSErrorFromErrno(errno);
    }
    struct statfs volume;
    OSStatus err = VolumeOf(path, status, volume);
    if (err != noErr || KeepsNoOwnership(volume)) {
        return err; // such a volume has nothing to set
    }
    // Owner before mode: a change of owner clears the set-user-ID and set-group-ID bits.
    if ((status.st_uid != permissions.userID || status.st_gid != permissions.groupID) &&
        lchown(path, permissions.userID, permissions.groupID) < 0) {
        return FSErrorFromErrno(errno);
    }
    // Links are skipped because chmod would change their target. Only the twelve permission bits
    // are passed, so the file-type bits the stored mode also holds are dropped.
    if (!S_ISLNK(status.st_mode) && chmod(path, permissions.mode & 07777) < 0) {
        return FSErrorFromErrno(errno);
    }
    return noErr;
}

// make creates the item and returns false with errno set when it cannot. remove undoes the
// creation if permissions cannot be applied, so a failed call leaves no item behind with the wrong
// owner or mode.
template <typename Make>
OSStatus CreateItem(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                    FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo, FSRef *newRef, Make make,
                    int (*remove)(const char *))
{
    // Any bit but kFSCatInfoPermissions is refused before anything on disk is touched.
    if ((whichInfo & ~kFSCatInfoPermissions) != 0) {
        return paramErr;
    }
    HLV_ASSERT(whichInfo == kFSCatInfoNone || catalogInfo != nullptr);
    std::string path;
    OSStatus err = ChildPath(parentRef, nameLength, name, path);
    if (err != noErr) {
        return err;
    }
    // Both makers create exclusively, so an existing name ends here as EEXIST, which becomes
    // dupFNErr.
    if (!make(path.c_str())) {
        return FSErrorFromErrno(errno);
    }
    // remove's own result is ignored, so the caller sees the permission error rather than any
    // failure to clean up.
    if (whichInfo & kFSCatInfoPermissions) {
        err = SetPermissions(path.c_str(), catalogInfo->permissions);
        if (err != noErr) {
            (void)remove(path.c_str());
            return err;
        }
    }
    // ChildPath already kept the path under PATH_MAX, so this copy fits; with newRef null nothing
    // is written.
    return StoreRef(path, newRef);
}

} // namespace

// Several errno values share one status, and any value not listed, such as ERANGE, becomes ioErr.
OSStatus FSErrorFromErrno(int error)
{
    switch (error) {
    case 0:
        return noErr;
    case ENOENT:
        return fnfErr;
    case ENOTDIR:
        return dirNFErr;
    case EEXIST:
        return dupFNErr;
    case EACCES:
        return afpAccessDenied;
    case EPERM:
        return permErr;
    case EROFS:
        return vLckdErr;
    case ENOSPC:
    case EDQUOT:
        return dskFulErr;
    case EBUSY:
    case ENOTEMPTY:
    case ETXTBSY:
        return fBsyErr;
    case EISDIR:
        return notAFileErr;
    case EMLINK:
        return dirFulErr;
    case ENAMETOOLONG:
    case ELOOP:
        return bdNamErr;
    case ENODEV:
    case ENXIO:
        return nsvErr;
    case ENOMEM:
        return memFullErr;
    case EINVAL:
        return paramErr;
    default:
        return ioErr;
    }
}

OSStatus FSFindFolder(short vRefNum, OSType folderType, Boolean createFolder, FSRef *foundRef)
{
    HLV_ASSERT(foundRef != nullptr);
    if (vRefNum == kOnAppropriateDisk) {
        vRefNum = kUserDomain;
    }
    // The network domain passes this check but has no table rows, so it reaches fnfErr below; any
    // other number gives nsvErr.
    if (vRefNum != kUserDomain && vRefNum != kLocalDomain && vRefNum != kSystemDomain &&
        vRefNum != kNetworkDomain) {
        return nsvErr;
    }
    try {
        for (const FolderPlace &place : kFolderPlaces) {
            if (place.domain != vRefNum || place.type != folderType) {
                continue;
            }
            std::string path;
            OSStatus err = PlacePath(place, path);
            if (err != noErr) {
                return err;
            }
            if (createFolder) {
                err = CreateFolders(path, vRefNum == kUserDomain ? 0700 : 0755);
                if (err != noErr) {
                    return err;
                }
            }
            char resolved[PATH_MAX];
            // realpath resolves links so the stored reference meets the resolved-folder rule. It
            // also gives fnfErr when the folder is missing and creation was not asked for.
            if (realpath(path.c_str(), resolved) == nullptr) {
                return FSErrorFromErrno(errno);
            }
            struct stat status;
            if (stat(resolved, &status) < 0) {
                return FSErrorFromErrno(errno);
            }
            // A file at the folder's name gives errFSNotAFolder rather than a reference.
            if (!S_ISDIR(status.st_mode)) {
                return errFSNotAFolder;
            }
            return StoreRef(resolved, foundRef);
        }
        return fnfErr;
    } catch (const std::bad_alloc &) {
        return memFullErr;
    }
}

OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory)
{
    HLV_ASSERT(path != nullptr && ref != nullptr);
    try {
        std::string resolved;
        OSStatus err = ResolvePath(reinterpret_cast<const char *>(path), resolved);
        struct stat status;
        // ResolvePath has checked the item already; this second lstat fills status for
        // isDirectory. Because lstat does not follow links, a link to a folder reports false.
        if (err == noErr && lstat(resolved.c_str(), &status) < 0) {
            err = FSErrorFromErrno(errno);
        }
        if (err == noErr) {
            err = StoreRef(resolved, ref);
        }
        if (err == noErr && isDirectory != nullptr) {
            *isDirectory = S_ISDIR(status.st_mode);
        }
        return err;
    } catch (const std::bad_alloc &) {
        return memFullErr;
    }
}

OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 maxPathSize)
{
    HLV_ASSERT(path != nullptr);
    const char *source = PathOf(ref);
    if (source == nullptr) {
        return errFSBadFSRef;
    }
    size_t length = std::strlen(source);
    // The terminator needs room too: "/tmp" needs 5 bytes, so a maxPathSize of 4, or 0, gives
    // bdNamErr.
    if (length + 1 > maxPathSize) {
        return bdNamErr;
    }
    std::memcpy(path, source, length + 1);
    return noErr;
}

// The encoding hint is unnamed and ignored; names are taken as UTF-16.
OSStatus FSMakeFSRefUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name, TextEncoding,
                            FSRef *newRef)
{
    HLV_ASSERT(newRef != nullptr);
    try {
        std::string path;
        OSStatus err = ChildPath(parentRef, nameLength, name, path);
        if (err != noErr) {
            return err;
        }
        struct stat status;
        // The item must exist, and a link is checked itself, not followed.
        if (lstat(path.c_str(), &status) < 0) {
            return FSErrorFromErrno(errno);
        }
        return StoreRef(path, newRef);
    } catch (const std::bad_alloc &) {
        return memFullErr;
    }
}

OSStatus FSCreateDirectoryUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                                  FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo, FSRef *newRef,
                                  FSSpec *newSpec, UInt32 *newDirID)
{
    HLV_ASSERT(newSpec == nullptr);
    try {
        FSRef made;
        // The new reference goes into a local FSRef, so newRef is written only when the whole call
        // succeeds. mkdir's 0777 is reduced by the umask, and rmdir undoes the creation.
        OSStatus err = CreateItem(
            parentRef, nameLength, name, whichInfo, catalogInfo, &made,
            [](const char *path) { return mkdir(path, 0777) == 0; }, rmdir);
        struct stat status;
        if (err == noErr && newDirID != nullptr) {
            if (lstat(made.path, &status) < 0) {
                return FSErrorFromErrno(errno); // gone already: nothing left to undo
            }
            *newDirID = static_cast<UInt32>(status.st_ino);
        }
        if (err == noErr && newRef != nullptr) {
            *newRef = made;
        }
        return err;
    } catch (const std::bad_alloc &) {
        return memFullErr;
    }
}

OSStatus FSCreateFileUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                             FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo, FSRef *newRef,
                             FSSpec *newSpec)
{
    HLV_ASSERT(newSpec == nullptr);
    try {
        return CreateItem(
            parentRef, nameLength, name, whichInfo, catalogInfo, newRef,
            [](const char *path) {
                // O_CREAT with O_EXCL fails on any existing name, including a dangling link. The
                // descriptor serves only to create the file, so it is closed at once. The mode
                // 0666 is reduced by the umask.
                int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
                if (fd < 0) {
                    return false;
                }
                close(fd);
                return true;
            },
            unlink);
    } catch (const std::bad_alloc &) {
        return memFullErr;
    }
}

// Results are gathered in the local info and name first and copied to the caller only after every
// step succeeds, so a failure leaves every out-parameter untouched.
OSStatus FSGetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo *catalogInfo,
                          HFSUniStr255 *outName, FSSpec *fsSpec, FSRef *parentRef)
{
    HLV_ASSERT(fsSpec == nullptr);
    HLV_ASSERT(whichInfo == kFSCatInfoNone || catalogInfo != nullptr);
    if ((whichInfo & ~(kFSCatInfoNodeFlags | kFSCatInfoPermissions)) != 0) {
        return paramErr;
    }
    const char *path = PathOf(ref);
    if (path == nullptr) {
        return errFSBadFSRef;
    }
    try {
        struct stat status;
        if (lstat(path, &status) < 0) {
            return FSErrorFromErrno(errno);
        }
        FSCatalogInfo info{};
        info.nodeFlags = S_ISDIR(status.st_mode) ? kFSNodeIsDirectoryMask : 0;
        info.permissions.userID = status.st_uid;
        info.permissions.groupID = status.st_gid;
        // The whole st_mode is kept, file type and permission bits together, in sixteen bits.
        info.permissions.mode = static_cast<UInt16>(status.st_mode);
        if (whichInfo & kFSCatInfoPermissions) {
            struct statfs volume;
            OSStatus err = VolumeOf(path, status, volume);
            if (err != noErr) {
                return err;
            }
            // Only the group is replaced; the uid is kept as the mount reports it.
            if (KeepsNoOwnership(volume)) {
                info.permissions.groupID = kPermissionsUnknownGroupID;
            }
        }
        // PathOf guarantees a leading slash, so rfind finds one; for "/" the leaf is empty.
        std::string full = path;
        size_t slash = full.rfind('/');
        HFSUniStr255 name{};
        if (outName != nullptr) {
            std::string leaf = full.substr(slash + 1);
            // The name is taken as UTF-8, and bytes that are not valid UTF-8 leave string null.
            CFStringRef string =
                CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(leaf.data()),
                                        static_cast<CFIndex>(leaf.size()), kCFStringEncodingUTF8, false);
            if (string == nullptr) {
                return bdNamErr; // not UTF-8: no UTF-16 name to give
            }
            // A name longer than 255 UTF-16 units gives errFSNameTooLong here.
            OSStatus err = FSGetHFSUniStrFromString(string, &name);
            CFRelease(string);
            if (err != noErr) {
                return err;
            }
        }
        if (whichInfo & kFSCatInfoNodeFlags) {
            catalogInfo->nodeFlags = info.nodeFlags;
        }
        if (whichInfo & kFSCatInfoPermissions) {
            catalogInfo->permissions = info.permissions;
        }
        if (outName != nullptr) {
            *outName = name;
        }
        if (parentRef != nullptr) {
            // The root has no folder: its parent is the empty reference.
            std::string parent = (full == "/") ? "" : full.substr(0, slash == 0 ? 1 : slash);
            // The whole buffer is zeroed so the empty parent is a terminated empty string and no
            // bytes from an earlier reference remain.
            std::memset(parentRef->path, 0, sizeof parentRef->path);
            std::memcpy(parentRef->path, parent.c_str(), parent.size());
        }
        return noErr;
    } catch (const std::bad_alloc &) {
        return memFullErr;
    }
}

OSStatus FSSetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo)
{
    HLV_ASSERT(catalogInfo != nullptr);
    if ((whichInfo & ~(kFSCatInfoNodeFlags | kFSCatInfoPermissions)) != 0) {
        return paramErr;
    }
    const char *path = PathOf(ref);
    if (path == nullptr) {
        return errFSBadFSRef;
    }
    // Node flags describe the item; there is nothing of them to set.
    if (whichInfo & kFSCatInfoPermissions) {
        // Only permissions are applied; nodeFlags in whichInfo is accepted and ignored.
        return SetPermissions(path, catalogInfo->permissions);
    }
    return noErr;
}

OSStatus FSDeleteObject(const FSRef *ref)
{
    const char *path = PathOf(ref);
    if (path == nullptr) {
        return errFSBadFSRef;
    }
    struct stat status;
    if (lstat(path, &status) < 0) {
        return FSErrorFromErrno(errno);
    }
    // lstat does not follow links, so a link, even one to a folder, is removed with unlink and its
    // target stays.
    int result = S_ISDIR(status.st_mode) ? rmdir(path) : unlink(path);
    if (result < 0) {
        return (errno == EEXIST) ? fBsyErr : FSErrorFromErrno(errno); // rmdir may call a full folder EEXIST
    }
    return noErr;
}

OSStatus FSVolumeIsNoSetUID(const FSRef *ref, Boolean *isNoSetUID)
{
    HLV_ASSERT(isNoSetUID != nullptr);
    const char *path = PathOf(ref);
    if (path == nullptr) {
        return errFSBadFSRef;
    }
    struct statvfs volume;
    // statvfs follows a link at path, so for a link this reports the target's volume.
    if (statvfs(path, &volume) < 0) {
        return FSErrorFromErrno(errno);
    }
    *isNoSetUID = (volume.f_flag & ST_NOSUID) != 0;
    return noErr;
}

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef alloc, const FSRef *ref)
{
    const char *path = PathOf(ref);
    if (path == nullptr) {
        return nullptr;
    }
    // An item gone since the reference was made still has a URL; using it reports the loss.
    struct stat status;
    // isDirectory is false when lstat fails or the item is a link.
    const bool isDirectory = lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
    return CFURLCreateFromFileSystemRepresentation(alloc, reinterpret_cast<const UInt8 *>(path),
                                                   static_cast<CFIndex>(std::strlen(path)), isDirectory);
}

Boolean CFURLGetFSRef(CFURLRef url, FSRef *ref)
{
    HLV_ASSERT(url != nullptr && ref != nullptr);
    UInt8 path[PATH_MAX];
    // Passing true resolves a relative URL against its base, so the path is absolute before it is
    // resolved.
    if (!CFURLGetFileSystemRepresentation(url, true, path, sizeof path)) {
        return false;
    }
    // FSPathMakeRef needs the item to exist, and any failure status collapses to false.
    return FSPathMakeRef(path, ref, nullptr) == noErr;
}
