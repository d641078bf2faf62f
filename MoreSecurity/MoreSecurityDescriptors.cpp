/*
 * Sends a dictionary frame followed by the descriptors its kDescriptorArrayKey array lists, and
 * receives them back. The writer sends the frame, then each listed descriptor in array order. The
 * reader reads the frame and checks the whole list. It then reads one descriptor per element and
 * returns a copy whose list holds the receiver's own descriptor numbers.
 * MoreSecCloseDescriptorArray closes every number such a list holds, and the caller owns those
 * descriptors.
 */
#include <cerrno>
#include <unistd.h>

#include "MoreSecurity/MoreCFQ.h"
#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreUNIX.h"
#include "Platform/Assert/Assert.h"

namespace {

// A number that converts to int without loss, or false.
bool DescriptorFromValue(CFTypeRef value, int &descriptor)
{
    // False for null, for a non-number, and for a number that does not fit an int.
    return value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID() &&
           CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberIntType, &descriptor);
}

} // namespace

OSStatus WriteDictionaryThenDescriptors(CFDictionaryRef response, int fdOut)
{
    OSStatus err = WriteDictionaryToDescriptor(response, fdOut);
    if (err != noErr) {
        return err;
    }
    auto descriptors = static_cast<CFTypeRef>(CFDictionaryGetValue(response, kDescriptorArrayKey));
    if (descriptors == nullptr) {
        return noErr;
    }
    if (CFGetTypeID(descriptors) != CFArrayGetTypeID()) {
        return EINVAL; // the frame has already gone out
    }
    auto array = static_cast<CFArrayRef>(descriptors);
    const CFIndex count = CFArrayGetCount(array);
    // The loop stops at the first bad element or failed write. Descriptors already sent stay sent
    // after the frame.
    for (CFIndex i = 0; i < count && err == noErr; i++) {
        int descriptor = -1;
        if (!DescriptorFromValue(static_cast<CFTypeRef>(CFArrayGetValueAtIndex(array, i)), descriptor)) {
            err = EINVAL;
        } else {
            err = MoreUNIXWriteDescriptor(fdOut, descriptor);
        }
    }
    return err;
}

OSStatus CopyDictionaryTranslatingDescriptors(int fdIn, CFDictionaryRef *response)
{
    HLV_ASSERT(fdIn >= 0);
    HLV_ASSERT(response != NULL);
    HLV_ASSERT(*response == NULL);

    CFDictionaryRef received = nullptr;
    OSStatus err = CopyDictionaryFromDescriptor(fdIn, &received);
    CFTypeRef sendersArray = nullptr;
    if (err == noErr) {
        sendersArray = static_cast<CFTypeRef>(CFDictionaryGetValue(received, kDescriptorArrayKey));
        if (sendersArray == nullptr) {
            *response = received; // no descriptors travel with it
            return noErr;
        }
        if (CFGetTypeID(sendersArray) != CFArrayGetTypeID()) {
            // A list that is not an array fails here, and count stays 0, so no descriptor message
            // is read.
            err = kCFQErrBadValue;
        }
    }
    CFMutableArrayRef ours = nullptr;
    CFMutableDictionaryRef copy = nullptr;
    if (err == noErr) {
        // Collects the receiver-side numbers. If the sender listed 5 and 9, the receiver might get
        // 3 and 4, and the returned dictionary lists 3 and 4.
        err = CFQArrayCreateMutable(&ours);
    }
    if (err == noErr) {
        copy = CFDictionaryCreateMutableCopy(nullptr, 0, received);
        err = CFQErrorIfNull(copy);
    }
    // Every element is checked before any message is consumed.
    CFIndex count = 0;
    if (err == noErr) {
        auto senders = static_cast<CFArrayRef>(sendersArray);
        count = CFArrayGetCount(senders);
        for (CFIndex i = 0; i < count && err == noErr; i++) {
            int descriptor = -1;
            // A negative number is rejected too, because the list must name real descriptors.
            if (!DescriptorFromValue(static_cast<CFTypeRef>(CFArrayGetValueAtIndex(senders, i)), descriptor) ||
                descriptor < 0) {
                err = kCFQErrBadValue;
            }
        }
    }
    for (CFIndex i = 0; i < count && err == noErr; i++) {
        int descriptor = -1;
        err = MoreUNIXReadDescriptor(fdIn, &descriptor);
        if (err == noErr) {
            CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &descriptor);
            err = CFQErrorIfNull(number);
            if (err == noErr && !CFArrayAppendValue(ours, number)) {
                err = coreFoundationUnknownErr;
            }
            // A descriptor that was read but could not be recorded is closed at once. Those
            // already in ours are closed below.
            if (err != noErr) {
                close(descriptor);
            }
            CFQSafeRelease(number);
        }
    }
    // Replaces the sender's list in the copy, so the caller never sees the sender's numbers.
    if (err == noErr && !CFDictionarySetValue(copy, kDescriptorArrayKey, ours)) {
        err = coreFoundationUnknownErr;
    }
    if (err == noErr) {
        *response = copy;
        copy = nullptr;
    } else if (ours != nullptr) {
        MoreSecCloseDescriptorArray(ours);
    }
    CFQSafeRelease(ours);
    CFQSafeRelease(copy);
    // Released on every path; the copy holds its own references to the values.
    CFQSafeRelease(received);
    HLV_ASSERT((err == noErr) == (*response != NULL));
    return err;
}

void MoreSecCloseDescriptorArray(CFArrayRef descArray)
{
    if (descArray == nullptr) {
        return;
    }
    // Only arrays this framework built or validated arrive here, so anything odd is our bug.
    HLV_ASSERT(CFGetTypeID(descArray) == CFArrayGetTypeID());
    const CFIndex count = CFArrayGetCount(descArray);
    for (CFIndex i = 0; i < count; i++) {
        int thisDesc = -1;
        if (!DescriptorFromValue(static_cast<CFTypeRef>(CFArrayGetValueAtIndex(descArray, i)), thisDesc)) {
            HLV_ASSERT(false);
        }
        HLV_ASSERT(thisDesc >= 0);
        // Closes each listed descriptor in array order. The asserts expect every element to be a
        // valid, non-negative int.
        const int junk = close(thisDesc);
        HLV_ASSERT(junk == 0);
    }
}
