// CoreFoundation conveniences and property-list utilities.
#pragma once

#include "Platform/CoreFoundation/CoreFoundation.h"

// Opaque declarations; this header uses them only through pointers.
struct FSRef;
struct CFURLObject;
struct CFBundleObject;
typedef const CFURLObject *CFURLRef;
typedef CFBundleObject *CFBundleRef;

// These are the error numbers the path functions return: 5400 when a key on the path is missing,
// and 5401 when a step on the path is not a dictionary.
enum : OSStatus {
    kCFQErrNoValue = 5400,  // a key that must be present is absent
    kCFQErrBadValue = 5401, // a value is present but of the wrong kind, or cannot be converted
};

// Conveniences used everywhere for error numbers and ownership.
OSStatus CFQErrorIfNull(const void *value);
OSStatus CFQErrorIfFalse(Boolean test);
// Returns its argument, so the call can be nested in an expression, and passes null straight
// through.
CFTypeRef CFQSafeRetain(CFTypeRef cf);
// Does nothing for null, so cleanup code can release references that may never have been set.
void CFQSafeRelease(CFTypeRef cf);

// Empty containers with the standard retaining callbacks.
OSStatus CFQArrayCreateMutable(CFMutableArrayRef *result);
// Same as the array version: the caller passes a pointer to null and gets back either an owned
// container with noErr or null with an error.
OSStatus CFQDictionaryCreateMutable(CFMutableDictionaryRef *result);

// Key paths into nested dictionaries.
OSStatus CFQDictionaryGetValueAtPath(CFDictionaryRef dict, const void *path[], CFIndex pathElementCount,
                                     const void **result);
// The array's elements are the keys in order from the top. It must hold at least one key, and the
// result is borrowed, not retained.
OSStatus CFQDictionaryGetValueAtPathArray(CFDictionaryRef dict, CFArrayRef path, const void **result);
OSStatus CFQDictionarySetValueAtPath(CFMutableDictionaryRef dict, const void *path[], CFIndex pathElementCount,
                                     const void *value);
// Intermediate dictionaries must already exist; none are created along the way.
OSStatus CFQDictionarySetValueAtPathArray(CFMutableDictionaryRef dict, CFArrayRef path, const void *value);
OSStatus CFQDictionaryRemoveValueAtPath(CFMutableDictionaryRef dict, const void *path[], CFIndex pathElementCount);
// A missing last key is an error, not a silent success.
OSStatus CFQDictionaryRemoveValueAtPathArray(CFMutableDictionaryRef dict, CFArrayRef path);
// Returns the dictionary that holds the last key, after replacing each dictionary above it with a
// mutable copy. A one-key path returns dict itself unchanged.
OSStatus CFQMutableDictionaryGetParentForPath(CFMutableDictionaryRef dict, const void *path[],
                                              CFIndex pathElementCount, CFMutableDictionaryRef *result);

// Conversions.
OSStatus CFQArrayCreateWithDictionaryKeys(CFDictionaryRef dict, CFArrayRef *result);
OSStatus CFQArrayCreateWithDictionaryValues(CFDictionaryRef dict, CFArrayRef *result);
OSStatus CFQDictionaryCreateWithArrayOfKeysAndValues(CFArrayRef keys, CFArrayRef values, CFDictionaryRef *result);
OSStatus CFQDictionarySetLongValue(CFMutableDictionaryRef dict, const void *key, long value);
OSStatus CFQStringCopyCString(CFStringRef str, CFStringEncoding encoding, char **cStrPtr);

// Loading.
OSStatus CFQBundleCreateFromFrameworkName(CFStringRef frameworkName, CFBundleRef *bundlePtr);
OSStatus CFQPropertyListCreateFromXMLFSRef(const FSRef *xmlFile, CFPropertyListMutabilityOptions option,
                                           CFPropertyListRef *result);
OSStatus CFQPropertyListCreateFromXMLCFURL(CFURLRef xmlFile, CFPropertyListMutabilityOptions option,
                                           CFPropertyListRef *result);

// Traversal and merging.
typedef void (*CFQPropertyListDeepApplierFunction)(CFTypeRef node, void *context);
typedef void (*CFQPropertyListShallowApplierFunction)(CFTypeRef key, CFTypeRef node, void *context);
void CFQPropertyListDeepApplyFunction(CFPropertyListRef propList, CFQPropertyListDeepApplierFunction func,
                                      void *context);
Boolean CFQValueIsLeaf(CFTypeRef value);
void CFQPropertyListShallowApplyFunction(CFPropertyListRef propList, CFQPropertyListShallowApplierFunction func,
                                         void *context);
OSStatus CFQDictionaryMerge(CFMutableDictionaryRef dst, CFDictionaryRef src);
