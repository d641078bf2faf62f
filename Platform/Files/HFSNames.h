// File names as the File Manager holds them: at most 255 UTF-16 units behind a 16-bit length.
#pragma once

#include "Platform/CoreFoundation/CFString.h"
#include "Platform/Errors/ErrorNumbers.h"

enum : OSStatus {
    errFSNameTooLong = -1217,
};

struct HFSUniStr255 {
    UInt16 length;
    UniChar unicode[255];
};
static_assert(sizeof(HFSUniStr255) == 512);

// Fills *uniStr with the string's UTF-16 units. A longer name gives errFSNameTooLong and a
// missing argument paramErr; *uniStr is left alone on failure.
OSStatus FSGetHFSUniStrFromString(CFStringRef theString, HFSUniStr255 *uniStr);

// A new string holding the name (caller releases); null when uniStr is missing, its length
// is over 255, or memory runs out.
CFStringRef FSCreateStringFromHFSUniStr(CFAllocatorRef alloc, const HFSUniStr255 *uniStr);
