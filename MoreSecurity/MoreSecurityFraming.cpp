/*
 * Sends a dictionary over a descriptor as a frame, and reads such a frame back. The frame is a
 * four-byte big-endian length followed by the dictionary's XML property-list bytes. The reader
 * takes the length first and refuses zero or anything above kFramedDictionaryMaxLength. It then
 * reads exactly that many bytes into a malloc'd buffer, parses them and accepts only a dictionary.
 * Both sides must agree on this order of length, then body.
 */
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "MoreSecurity/MoreCFQ.h"
#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreUNIX.h"
#include "Platform/Assert/Assert.h"

namespace {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

} // namespace

OSStatus WriteDictionaryToDescriptor(CFDictionaryRef dict, int fdOut)
{
    HLV_ASSERT(dict != NULL);
    HLV_ASSERT(fdOut >= 0);

    CFDataRef data = CFPropertyListCreateXMLData(nullptr, dict);
    OSStatus err = CFQErrorIfNull(data);
    if (err == noErr) {
        // The field holds the low 32 bits; the reader's bound refuses anything near that large.
        const uint32_t length = static_cast<uint32_t>(CFDataGetLength(data));
        // Most significant byte first: a length of 0x0123 gives the bytes 00 00 01 23.
        const unsigned char field[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
        err = MoreUNIXWrite(fdOut, field, sizeof(field), nullptr);
        if (err == noErr) {
            err = MoreUNIXWrite(fdOut, CFDataGetBytePtr(data), static_cast<size_t>(CFDataGetLength(data)), nullptr);
        }
    }
    CFQSafeRelease(data);
    return err;
}

OSStatus CopyDictionaryFromDescriptor(int fdIn, CFDictionaryRef *dictResult)
{
    HLV_ASSERT(fdIn >= 0);
    HLV_ASSERT(dictResult != NULL);
    HLV_ASSERT(*dictResult == NULL);

    unsigned char field[4];
    OSStatus err = MoreUNIXRead(fdIn, field, sizeof(field), nullptr);
    uint32_t length = 0;
    if (err == noErr) {
        // Rebuilds the big-endian length, so the bytes 00 00 01 23 read back as 291.
        length = (uint32_t(field[0]) << 24) | (uint32_t(field[1]) << 16) | (uint32_t(field[2]) << 8) | field[3];
        if (length == 0) {
            err = paramErr;
        } else if (length > kFramedDictionaryMaxLength) {
            err = memFullErr; // refused before anything is allocated or read
        }
    }
    std::unique_ptr<UInt8, FreeDeleter> body;
    if (err == noErr) {
        body.reset(static_cast<UInt8 *>(std::malloc(length)));
        if (body == nullptr) {
            err = memFullErr;
        }
    }
    if (err == noErr) {
        err = MoreUNIXRead(fdIn, body.get(), length, nullptr);
    }
    CFDataRef data = nullptr;
    if (err == noErr) {
        // kCFAllocatorNull keeps data from freeing the bytes; body frees them when it goes out of
        // scope, after data is released below.
        data = CFDataCreateWithBytesNoCopy(nullptr, body.get(), length, kCFAllocatorNull);
        err = CFQErrorIfNull(data);
    }
    CFPropertyListRef plist = nullptr;
    if (err == noErr) {
        plist = CFPropertyListCreateFromXMLData(nullptr, data, kCFPropertyListImmutable, nullptr);
        err = CFQErrorIfNull(plist);
    }
    // A well-formed property list of another type, such as an array, is refused.
    if (err == noErr && CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        err = paramErr;
    }
    if (err == noErr) {
        *dictResult = static_cast<CFDictionaryRef>(plist);
    } else {
        CFQSafeRelease(plist);
    }
    CFQSafeRelease(data); // the parsed dictionary owns its storage; the body goes with body
    HLV_ASSERT((err == noErr) == (*dictResult != NULL));
    return err;
}
