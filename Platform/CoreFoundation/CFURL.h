// File URLs: "file://" followed by a percent-encoded absolute path. No other scheme exists here.
//
// A URL keeps its path absolute: relative paths are made absolute against the current
// directory when the URL is made. The path is kept as given otherwise ("." and ".." are not
// folded, symbolic links are not resolved); only repeated and trailing slashes are dropped.
// Whether the URL names a directory is a flag of its own, shown as a trailing slash.
#pragma once

#include "Platform/CoreFoundation/CFArray.h"
#include "Platform/CoreFoundation/CFBase.h"
#include "Platform/CoreFoundation/CFData.h"
#include "Platform/CoreFoundation/CFDictionary.h"
#include "Platform/CoreFoundation/CFString.h"

struct CFURLObject : CFObject {};
typedef const CFURLObject *CFURLRef;

enum CFURLPathStyle : CFIndex {
    kCFURLPOSIXPathStyle = 0,
};

// Error codes of CFURLCreateDataAndPropertiesFromResource.
enum : SInt32 {
    kCFURLUnknownError = -10,
    kCFURLUnknownSchemeError = -11,
    kCFURLResourceNotFoundError = -12,
    kCFURLResourceAccessViolationError = -13,
    kCFURLRemoteHostUnavailableError = -14,
    kCFURLImproperArgumentsError = -15,
    kCFURLUnknownPropertyKeyError = -16,
    kCFURLPropertyKeyUnavailableError = -17,
    kCFURLTimeoutError = -18,
};

// Largest file CFURLCreateDataAndPropertiesFromResource reads whole; larger ones are refused.
constexpr CFIndex kCFURLMaxResourceSize = 64 * 1024 * 1024;

CFTypeID CFURLGetTypeID();

// Null when the path is empty, holds a zero byte, or the current directory cannot be found
// for a relative path.
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef alloc, const UInt8 *buffer, CFIndex bufLen,
                                                 Boolean isDirectory);
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef alloc, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean isDirectory);
// Takes "file:///path", "file://localhost/path", or, with a base, a relative reference
// resolved against the base's folder. Anything else (other schemes, hosts, bad escapes) is null.
CFURLRef CFURLCreateWithString(CFAllocatorRef alloc, CFStringRef URLString, CFURLRef baseURL);
// The component is appended as it is, after a single slash.
CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef alloc, CFURLRef url, CFStringRef pathComponent,
                                               Boolean isDirectory);

// The zero-terminated path; false when it does not fit in maxBufLen bytes. URLs are always
// absolute here, so resolveAgainstBase changes nothing.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8 *buffer,
                                         CFIndex maxBufLen);
// The path without a trailing slash (except "/" itself); null when it is not valid UTF-8.
CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle);
// The URL's text, borrowed.
CFStringRef CFURLGetString(CFURLRef anURL);
Boolean CFURLHasDirectoryPath(CFURLRef anURL);

// Reads the whole regular file behind url into *resourceData (when given). Properties are not
// supported: *properties is set to null and desiredProperties must be null. On failure the
// result is false and *errorCode (when given) one of the codes above; on success it is 0.
Boolean CFURLCreateDataAndPropertiesFromResource(CFAllocatorRef alloc, CFURLRef url, CFDataRef *resourceData,
                                                 CFDictionaryRef *properties, CFArrayRef desiredProperties,
                                                 SInt32 *errorCode);
