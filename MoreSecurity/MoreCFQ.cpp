/*
 * Maps a null result or a false result to coreFoundationUnknownErr, retains and releases
 * references that may be null, and makes an empty mutable array that retains its elements.
 */
#include "MoreSecurity/MoreCFQ.h"

#include "Platform/Assert/Assert.h"

OSStatus CFQErrorIfNull(const void *value) { return value == nullptr ? coreFoundationUnknownErr : noErr; }

OSStatus CFQErrorIfFalse(Boolean test) { return test ? noErr : coreFoundationUnknownErr; }

CFTypeRef CFQSafeRetain(CFTypeRef cf)
{
    if (cf != nullptr) {
        CFRetain(cf);
    }
    return cf;
}

void CFQSafeRelease(CFTypeRef cf)
{
    if (cf != nullptr) {
        CFRelease(cf);
    }
}

OSStatus CFQArrayCreateMutable(CFMutableArrayRef *result)
{
    HLV_ASSERT(result != nullptr);
    HLV_ASSERT(*result == nullptr);
    *result = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    const OSStatus err = CFQErrorIfNull(*result);
    HLV_ASSERT((err == noErr) == (*result != nullptr));
    return err;
}
