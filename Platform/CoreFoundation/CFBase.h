// Our stand-in for the platform's reference-counted property-list values.
//
// Every value starts with a CFObject header. What a Create or Copy call returns belongs to
// the caller, who releases it once; what a Get call returns is borrowed. No call throws:
// allocation failure shows as a null result (or false), as callers expect of a create call.
// Single-threaded by design: reference counts are plain integers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/Errors/ErrorNumbers.h"

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef uint16_t UniChar;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
typedef uint32_t CFOptionFlags;
typedef uint32_t CFStringEncoding;
typedef double CFTimeInterval;
typedef double CFAbsoluteTime;

struct CFRange {
    CFIndex location;
    CFIndex length;
};
inline CFRange CFRangeMake(CFIndex location, CFIndex length) { return CFRange{location, length}; }

enum CFComparisonResult : CFIndex {
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1,
};

// The common header. Its fields belong to the value layer; nobody else touches them.
struct CFObject {
    uint32_t refCount_;
    uint16_t typeID_;
    uint16_t flags_;
};

struct CFStringObject;
struct CFNumberObject;
struct CFBooleanObject;
struct CFDateObject;
struct CFDataObject;
struct CFArrayObject;
struct CFDictionaryObject;
struct CFAllocatorObject;

typedef const CFObject *CFTypeRef;
typedef const CFObject *CFPropertyListRef;
typedef const CFAllocatorObject *CFAllocatorRef;

// Allocators exist only to say who frees the bytes of a no-copy data object:
// kCFAllocatorNull means nobody, kCFAllocatorMalloc means free(). The others mean "ours".
extern const CFAllocatorRef kCFAllocatorDefault;       // null, as on the original platform
extern const CFAllocatorRef kCFAllocatorSystemDefault;
extern const CFAllocatorRef kCFAllocatorMalloc;
extern const CFAllocatorRef kCFAllocatorNull;

enum : CFTypeID {
    kCFNotATypeID = 0,
    kCFStringTypeID = 1,
    kCFNumberTypeID = 2,
    kCFBooleanTypeID = 3,
    kCFDateTypeID = 4,
    kCFDataTypeID = 5,
    kCFArrayTypeID = 6,
    kCFDictionaryTypeID = 7,
    kCFURLTypeID = 8,
    kCFBundleTypeID = 9,
};

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFHashCode CFHash(CFTypeRef cf);
