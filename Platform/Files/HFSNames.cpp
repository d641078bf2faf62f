/*
 * Converts names between CFString and the fixed 255-unit HFSUniStr255, checking the length before
 * copying in either direction.
 */
#include "Platform/Files/HFSNames.h"

#include <algorithm>
#include <iterator>

OSStatus FSGetHFSUniStrFromString(CFStringRef theString, HFSUniStr255 *uniStr)
{
    if (theString == nullptr || uniStr == nullptr) {
        return paramErr;
    }
    const CFIndex length = CFStringGetLength(theString);
    // The length is counted in UTF-16 units, the same units the array holds, so a 255-unit name
    // fits exactly.
    if (length > static_cast<CFIndex>(std::size(uniStr->unicode))) {
        return errFSNameTooLong;
    }
    CFStringGetCharacters(theString, CFRangeMake(0, length), uniStr->unicode);
    uniStr->length = static_cast<UInt16>(length);
    return noErr;
}

CFStringRef FSCreateStringFromHFSUniStr(CFAllocatorRef alloc, const HFSUniStr255 *uniStr)
{
    if (uniStr == nullptr || uniStr->length > std::size(uniStr->unicode)) {
        return nullptr;
    }
    return CFStringCreateWithCharacters(alloc, uniStr->unicode, uniStr->length);
}
