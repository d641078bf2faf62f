// Numbers (integers up to 64 bits, or doubles) and the two Boolean constants.
#pragma once

#include "Platform/CoreFoundation/CFBase.h"

struct CFNumberObject : CFObject {};
struct CFBooleanObject : CFObject {};
typedef const CFNumberObject *CFNumberRef;
typedef const CFBooleanObject *CFBooleanRef;

enum CFNumberType : CFIndex {
    kCFNumberSInt8Type = 1,
    kCFNumberSInt16Type = 2,
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat32Type = 5,
    kCFNumberFloat64Type = 6,
    kCFNumberCharType = 7,
    kCFNumberShortType = 8,
    kCFNumberIntType = 9,
    kCFNumberLongType = 10,
    kCFNumberLongLongType = 11,
    kCFNumberFloatType = 12,
    kCFNumberDoubleType = 13,
    kCFNumberCFIndexType = 14,
};

CFTypeID CFNumberGetTypeID();
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType theType, const void *valuePtr);
// False when the value does not fit the asked type without loss (2^31 into SInt32, 1.5 into int);
// the stored value is then the nearest that fits, as a best effort.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void *valuePtr);
CFNumberType CFNumberGetType(CFNumberRef number);
Boolean CFNumberIsFloatType(CFNumberRef number);
CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void *context);

CFTypeID CFBooleanGetTypeID();
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean);
