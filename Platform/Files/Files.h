// Our stand-in for the File Manager and the Folder Manager.
//
// A file reference (FSRef) is an absolute path whose folders are resolved (no symbolic link,
// "." or ".." in them); its last component is the item itself, not followed if it is a link.
// Every operation returns a File Manager error number (FSErrorFromErrno gives the mapping)
// and fills its out-parameters only on success. Names are UTF-16, at most 255 units, one
// path component.
//
// Standard folders by domain and type (FSFindFolder). HOME comes from the password database,
// never from the environment; DATA is $XDG_DATA_HOME when it is set and absolute, else
// HOME/.local/share; CACHE likewise $XDG_CACHE_HOME or HOME/.cache.
//
//   type        user (and kOnAppropriateDisk)  local                              system
//   temp        CACHE/halvane/tmp              /var/tmp                           none
//   fram        DATA/halvane/Frameworks        /usr/local/lib/halvane/Frameworks  /usr/lib/halvane/Frameworks
//   asup        DATA                           /usr/local/share                   /usr/share
//
// The user's temporary folder lies inside the user's own tree, not in a shared one such as
// /var/tmp, so no other user can make it first or put a link in its place.
// The network domain holds no folders. A missing folder gives fnfErr unless creation is asked
// for; folders created in the user domain get mode 0700, elsewhere 0755 (less the umask).
#pragma once

#include <climits>
#include <cstdint>

#include "Platform/CoreFoundation/CFBase.h"
#include "Platform/CoreFoundation/CFURL.h"
#include "Platform/Errors/ErrorNumbers.h"
#include "Platform/Files/HFSNames.h"

typedef uint32_t OSType;
typedef uint32_t TextEncoding;
typedef unsigned long UniCharCount;
typedef UInt32 FSCatalogInfoBitmap;

constexpr OSType FourCharCode(const char (&code)[5])
{
    return (static_cast<OSType>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<OSType>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<OSType>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<OSType>(static_cast<unsigned char>(code[3]));
}

// Folder domains.
enum : short {
    kOnAppropriateDisk = -32767, // the user domain: the application's folders are the user's
    kSystemDomain = -32766,
    kLocalDomain = -32765,
    kNetworkDomain = -32764,
    kUserDomain = -32763,
};

// Folder types.
enum : OSType {
    kTemporaryFolderType = FourCharCode("temp"),
    kFrameworksFolderType = FourCharCode("fram"),
    kApplicationSupportFolderType = FourCharCode("asup"),
};

enum : Boolean {
    kDontCreateFolder = false,
    kCreateFolder = true,
};

enum : TextEncoding {
    kTextEncodingUnknown = 0xFFFF,
};

// File Manager statuses beside those every layer shares.
enum : OSStatus {
    errFSBadFSRef = -1401,
    errFSNotAFolder = -1407,
    notAFileErr = -1302,
};

// The group a volume that keeps no ownership (FAT, exFAT, NTFS, SMB) reports for every item.
constexpr UInt32 kPermissionsUnknownGroupID = 99;

enum : FSCatalogInfoBitmap {
    kFSCatInfoNone = 0,
    kFSCatInfoNodeFlags = 0x00000002,
    kFSCatInfoPermissions = 0x00000400,
};

enum : UInt16 {
    kFSNodeIsDirectoryMask = 0x0010,
};

struct FSPermissionInfo {
    UInt32 userID;
    UInt32 groupID;
    UInt16 mode; // the whole st_mode: file type and the twelve permission bits
};

struct FSCatalogInfo {
    UInt16 nodeFlags;
    FSPermissionInfo permissions;
};

struct FSRef {
    char path[PATH_MAX];
};

struct FSSpec; // kept by no operation here; FSSpec arguments must be null

// The File Manager error for an errno value; 0 stays 0.
OSStatus FSErrorFromErrno(int error);

OSStatus FSFindFolder(short vRefNum, OSType folderType, Boolean createFolder, FSRef *foundRef);

// A reference for an existing path; relative paths are taken against the current directory.
OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory);
// The reference's path, zero-terminated; bdNamErr when it does not fit in maxPathSize bytes.
OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 maxPathSize);

// The item called name inside the folder parentRef; fnfErr when there is none.
OSStatus FSMakeFSRefUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                            TextEncoding textEncodingHint, FSRef *newRef);

// Exclusive creation: dupFNErr when the name exists. With kFSCatInfoPermissions in whichInfo the
// new item gets catalogInfo's owner, group and mode; if that fails the item is removed again.
// newRef, newDirID may be null; newSpec must be null. newDirID receives the folder's inode number
// (its low 32 bits).
OSStatus FSCreateDirectoryUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                                  FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo, FSRef *newRef,
                                  FSSpec *newSpec, UInt32 *newDirID);
OSStatus FSCreateFileUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                             FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo, FSRef *newRef,
                             FSSpec *newSpec);

// Supports kFSCatInfoNodeFlags and kFSCatInfoPermissions; other bits give paramErr. On a volume
// that keeps no ownership the group reads kPermissionsUnknownGroupID and setting permissions
// changes nothing. outName receives the item's name, parentRef its folder; outName and
// parentRef may be null, fsSpec must be null.
OSStatus FSGetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo *catalogInfo,
                          HFSUniStr255 *outName, FSSpec *fsSpec, FSRef *parentRef);
OSStatus FSSetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo);

// Removes a file, or a folder that is empty (fBsyErr when it is not).
OSStatus FSDeleteObject(const FSRef *ref);

// Whether the item's volume is mounted so that set-user-ID and set-group-ID bits have no effect.
OSStatus FSVolumeIsNoSetUID(const FSRef *ref, Boolean *isNoSetUID);

// URLs for references and back. CFURLGetFSRef is false when the item does not exist.
CFURLRef CFURLCreateFromFSRef(CFAllocatorRef alloc, const FSRef *ref);
Boolean CFURLGetFSRef(CFURLRef url, FSRef *ref);
