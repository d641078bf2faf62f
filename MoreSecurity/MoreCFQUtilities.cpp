// Container conversions, string copying, framework loading, traversal, merging and
// loading property lists from XML files.
#include <cstdlib>
#include <memory>

#include "MoreSecurity/MoreCFQ.h"
#include "Platform/Assert/Assert.h"
#include "Platform/CoreFoundation/CFBundle.h"
#include "Platform/CoreFoundation/CFURL.h"
#include "Platform/Files/Files.h"

namespace {

// Lets unique_ptr own buffers from malloc. A buffer handed over with release() stays one the
// caller must free with free.
struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using PlainArray = std::unique_ptr<const void *[], FreeDeleter>;

// A plain array of count references; never a null answer for count 0, which malloc may give.
PlainArray AllocatePlainArray(CFIndex count)
{
    // A count of 0 or less still asks for one slot, so a successful malloc never gives null and a
    // null answer always means memory ran out. Callers pass the real count to CoreFoundation, so
    // the extra slot is never read.
    const size_t elements = count > 0 ? static_cast<size_t>(count) : 1;
    return PlainArray(static_cast<const void **>(std::malloc(elements * sizeof(const void *))));
}

bool IsDictionary(CFTypeRef value) { return CFGetTypeID(value) == CFDictionaryGetTypeID(); }
bool IsArray(CFTypeRef value) { return CFGetTypeID(value) == CFArrayGetTypeID(); }

// Keys or values of dict as a new immutable array.
OSStatus CreateArrayFromDictionary(CFDictionaryRef dict, bool wantKeys, CFArrayRef *result)
{
    HLV_ASSERT(dict != nullptr);
    HLV_ASSERT(result != nullptr);
    HLV_ASSERT(*result == nullptr);

    const CFIndex count = CFDictionaryGetCount(dict);
    PlainArray elements = AllocatePlainArray(count);
    if (!elements) {
        return memFullErr;
    }
    // Only one of the two output pointers is non-null, so CoreFoundation fills just the keys or
    // just the values into the one buffer.
    CFDictionaryGetKeysAndValues(dict, wantKeys ? elements.get() : nullptr, wantKeys ? nullptr : elements.get());
    *result = CFArrayCreate(nullptr, elements.get(), count, &kCFTypeArrayCallBacks);
    // kCFTypeArrayCallBacks makes the new array retain each element. The plain buffer holds only
    // borrowed references and is freed on return without releasing them.
    const OSStatus err = CFQErrorIfNull(*result);
    HLV_ASSERT(err != noErr || CFArrayGetCount(*result) == count);
    return err;
}

// Applier for CFDictionaryApplyFunction. The context is the destination dictionary, and a key
// already there takes the source's value.
void MergeOne(const void *key, const void *value, void *context)
{
    // Memory running out here leaves that key as it was; the merge reports nothing.
    (void)CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(context), key, value);
}

} // namespace

// The type callbacks make the dictionary retain its keys and values. A capacity of 0 sets no limit
// on its size.
OSStatus CFQDictionaryCreateMutable(CFMutableDictionaryRef *result)
{
    HLV_ASSERT(result != nullptr);
    HLV_ASSERT(*result == nullptr);
    *result = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    return CFQErrorIfNull(*result);
}

OSStatus CFQArrayCreateWithDictionaryKeys(CFDictionaryRef dict, CFArrayRef *result)
{
    return CreateArrayFromDictionary(dict, true, result);
}

OSStatus CFQArrayCreateWithDictionaryValues(CFDictionaryRef dict, CFArrayRef *result)
{
    return CreateArrayFromDictionary(dict, false, result);
}

OSStatus CFQDictionaryCreateWithArrayOfKeysAndValues(CFArrayRef keys, CFArrayRef values, CFDictionaryRef *result)
{
    HLV_ASSERT(keys != nullptr);
    HLV_ASSERT(values != nullptr);
    HLV_ASSERT(result != nullptr);
    HLV_ASSERT(*result == nullptr);

    const CFIndex count = CFArrayGetCount(keys);
    // Lengths are compared before anything is allocated, so a mismatch returns paramErr with
    // *result untouched.
    if (count != CFArrayGetCount(values)) {
        return paramErr;
    }
    PlainArray keyElements = AllocatePlainArray(count);
    PlainArray valueElements = AllocatePlainArray(count);
    // If only one allocation succeeded, its unique_ptr frees it on this return.
    if (!keyElements || !valueElements) {
        return memFullErr;
    }
    // Key i pairs with value i, so the two arrays' orders decide the pairs. Both plain buffers are
    // freed after CFDictionaryCreate has retained the elements.
    CFArrayGetValues(keys, CFRangeMake(0, count), keyElements.get());
    CFArrayGetValues(values, CFRangeMake(0, count), valueElements.get());
    *result = CFDictionaryCreate(nullptr, keyElements.get(), valueElements.get(), count,
                                 &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    return CFQErrorIfNull(*result);
}

OSStatus CFQDictionarySetLongValue(CFMutableDictionaryRef dict, const void *key, long value)
{
    HLV_ASSERT(dict != nullptr);
    HLV_ASSERT(key != nullptr);
    // The number is released on every path. On success the dictionary keeps its own reference, so
    // the stored value outlives this call.
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberLongType, &value);
    OSStatus err = CFQErrorIfNull(number);
    if (err == noErr) {
        err = CFQErrorIfFalse(CFDictionarySetValue(dict, key, number));
    }
    CFQSafeRelease(number);
    return err;
}

OSStatus CFQStringCopyCString(CFStringRef str, CFStringEncoding encoding, char **cStrPtr)
{
    HLV_ASSERT(str != nullptr);
    HLV_ASSERT(cStrPtr != nullptr);
    HLV_ASSERT(*cStrPtr == nullptr);

    // No substitute byte: conversion stops at the first character the encoding lacks.
    const CFRange whole = CFRangeMake(0, CFStringGetLength(str));
    // The first CFStringGetBytes call has no buffer and only measures the byte count into cStrLen.
    // The second call converts into a buffer one byte longer. For "abc" in ASCII, cStrLen is 3 and
    // the buffer is 4 bytes: bytes 0 to 2 hold the text and byte 3 holds the guard, then the
    // terminator.
    CFIndex cStrLen = 0;
    (void)CFStringGetBytes(str, whole, encoding, 0, false, nullptr, 0, &cStrLen);

    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char *>(std::malloc(static_cast<size_t>(cStrLen) + 1)));
    if (!buffer) {
        return memFullErr;
    }
    // The guard byte shows whether the conversion wrote past what it was allowed.
    buffer.get()[cStrLen] = static_cast<char>(0xFF);
    const CFIndex converted = CFStringGetBytes(str, whole, encoding, 0, false,
                                               reinterpret_cast<UInt8 *>(buffer.get()), cStrLen, nullptr);
    // converted counts characters, not bytes, so it is compared with the string's length. On a
    // short conversion the unique_ptr frees the buffer and *cStrPtr stays null.
    if (converted != whole.length) {
        return kCFQErrBadValue;
    }
    HLV_ASSERT(static_cast<unsigned char>(buffer.get()[cStrLen]) == 0xFF);
    buffer.get()[cStrLen] = '\0';
    *cStrPtr = buffer.release();
    return noErr;
}

OSStatus CFQBundleCreateFromFrameworkName(CFStringRef frameworkName, CFBundleRef *bundlePtr)
{
    HLV_ASSERT(frameworkName != nullptr);
    HLV_ASSERT(bundlePtr != nullptr);
    HLV_ASSERT(*bundlePtr == nullptr);

    FSRef frameworksFolder;
    // kCreateFolder lets the lookup make the Frameworks folder if it is missing. Each later step
    // runs only while err is still noErr.
    OSStatus err = FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, kCreateFolder, &frameworksFolder);
    CFURLRef folderURL = nullptr;
    CFURLRef bundleURL = nullptr;
    if (err == noErr) {
        folderURL = CFURLCreateFromFSRef(kCFAllocatorSystemDefault, &frameworksFolder);
        err = CFQErrorIfNull(folderURL);
    }
    if (err == noErr) {
        // The name is appended as a plain path component (the false argument), directly under the
        // Frameworks folder.
        bundleURL = CFURLCreateCopyAppendingPathComponent(kCFAllocatorSystemDefault, folderURL, frameworkName, false);
        err = CFQErrorIfNull(bundleURL);
    }
    if (err == noErr) {
        *bundlePtr = CFBundleCreate(kCFAllocatorSystemDefault, bundleURL);
        err = CFQErrorIfNull(*bundlePtr);
    }
    if (err == noErr) {
        err = CFQErrorIfFalse(CFBundleLoadExecutable(*bundlePtr));
    }
    // A bundle that was created but whose executable failed to load is released, so on any error
    // the caller gets null. Both URLs are released on every path.
    if (err != noErr) {
        CFQSafeRelease(*bundlePtr);
        *bundlePtr = nullptr;
    }
    CFQSafeRelease(folderURL);
    CFQSafeRelease(bundleURL);
    return err;
}

void CFQPropertyListDeepApplyFunction(CFPropertyListRef propList, CFQPropertyListDeepApplierFunction func,
                                      void *context)
{
    HLV_ASSERT(propList != nullptr);
    HLV_ASSERT(func != nullptr);

    // Pre-order: the node is visited before its children. Dictionary keys are never visited, only
    // their values, and array elements follow index order. Recursion goes as deep as the list is
    // nested.
    func(propList, context);
    if (IsDictionary(propList)) {
        auto dict = static_cast<CFDictionaryRef>(propList);
        const CFIndex count = CFDictionaryGetCount(dict);
        PlainArray keys = AllocatePlainArray(count);
        if (keys) { // without memory for the keys the contents are skipped
            CFDictionaryGetKeysAndValues(dict, keys.get(), nullptr);
            for (CFIndex i = 0; i < count; i++) {
                CFQPropertyListDeepApplyFunction(static_cast<CFPropertyListRef>(CFDictionaryGetValue(dict, keys[i])),
                                                 func, context);
            }
        }
    } else if (IsArray(propList)) {
        auto array = static_cast<CFArrayRef>(propList);
        const CFIndex count = CFArrayGetCount(array);
        for (CFIndex i = 0; i < count; i++) {
            CFQPropertyListDeepApplyFunction(static_cast<CFPropertyListRef>(CFArrayGetValueAtIndex(array, i)), func,
                                             context);
        }
    }
}

// A leaf is anything other than a dictionary or an array, such as a string or a number.
Boolean CFQValueIsLeaf(CFTypeRef value)
{
    HLV_ASSERT(value != nullptr);
    return !IsDictionary(value) && !IsArray(value);
}

void CFQPropertyListShallowApplyFunction(CFPropertyListRef propList, CFQPropertyListShallowApplierFunction func,
                                         void *context)
{
    HLV_ASSERT(propList != nullptr);
    HLV_ASSERT(func != nullptr);
    // Visits one level only. Nested containers are passed to func as values and are not entered.
    HLV_ASSERT(IsDictionary(propList) || IsArray(propList));

    if (IsDictionary(propList)) {
        auto dict = static_cast<CFDictionaryRef>(propList);
        const CFIndex count = CFDictionaryGetCount(dict);
        PlainArray keys = AllocatePlainArray(count);
        if (!keys) {
            return;
        }
        CFDictionaryGetKeysAndValues(dict, keys.get(), nullptr);
        for (CFIndex i = 0; i < count; i++) {
            func(static_cast<CFTypeRef>(keys[i]), static_cast<CFTypeRef>(CFDictionaryGetValue(dict, keys[i])),
                 context);
        }
    } else {
        auto array = static_cast<CFArrayRef>(propList);
        const CFIndex count = CFArrayGetCount(array);
        for (CFIndex i = 0; i < count; i++) {
            // For arrays, func gets a freshly made CFNumber holding the index as its key. It is
            // released right after the call, so func must retain it to keep it. An index that
            // cannot be made skips that element.
            long index = i;
            CFNumberRef indexNumber = CFNumberCreate(nullptr, kCFNumberLongType, &index);
            if (indexNumber == nullptr) {
                continue;
            }
            func(indexNumber, static_cast<CFTypeRef>(CFArrayGetValueAtIndex(array, i)), context);
            CFRelease(indexNumber);
        }
    }
}

OSStatus CFQPropertyListCreateFromXMLCFURL(CFURLRef xmlFile, CFPropertyListMutabilityOptions option,
                                           CFPropertyListRef *result)
{
    HLV_ASSERT(xmlFile != nullptr);
    HLV_ASSERT(result != nullptr);
    HLV_ASSERT(*result == nullptr);

    CFDataRef xmlData = nullptr;
    SInt32 errorCode = 0;
    OSStatus err = noErr;
    // The error string is not requested. The data is released on every path, even when a read
    // error also produced data.
    const Boolean read =
        CFURLCreateDataAndPropertiesFromResource(nullptr, xmlFile, &xmlData, nullptr, nullptr, &errorCode);
    // A non-zero error code from the read takes precedence. A failed read with a zero code becomes
    // coreFoundationUnknownErr, and a parse that yields null also fails.
    if (errorCode != 0) {
        err = errorCode;
    } else if (!read) {
        err = coreFoundationUnknownErr;
    } else {
        *result = CFPropertyListCreateFromXMLData(nullptr, xmlData, option, nullptr);
        err = CFQErrorIfNull(*result);
    }
    CFQSafeRelease(xmlData);
    HLV_ASSERT((err == noErr) == (*result != nullptr));
    return err;
}

OSStatus CFQPropertyListCreateFromXMLFSRef(const FSRef *xmlFile, CFPropertyListMutabilityOptions option,
                                           CFPropertyListRef *result)
{
    HLV_ASSERT(xmlFile != nullptr);
    HLV_ASSERT(result != nullptr);
    HLV_ASSERT(*result == nullptr);

    // Turns the file reference into a URL and hands the work to the URL version. The URL is
    // released whatever the outcome.
    CFURLRef url = CFURLCreateFromFSRef(nullptr, xmlFile);
    OSStatus err = CFQErrorIfNull(url);
    if (err == noErr) {
        err = CFQPropertyListCreateFromXMLCFURL(url, option, result);
    }
    CFQSafeRelease(url);
    return err;
}

OSStatus CFQDictionaryMerge(CFMutableDictionaryRef dst, CFDictionaryRef src)
{
    HLV_ASSERT(dst != nullptr);
    HLV_ASSERT(src != nullptr);
    HLV_ASSERT(IsDictionary(dst));
    // Every source entry is written into dst, overwriting equal keys. The result is always noErr,
    // even when a write fails.
    CFDictionaryApplyFunction(src, MergeOne, dst);
    return noErr;
}
