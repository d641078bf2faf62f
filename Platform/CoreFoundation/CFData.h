// Byte buffers, including a no-copy wrapper over bytes that someone else owns.
#pragma once

#include "Platform/CoreFoundation/CFBase.h"

struct CFDataObject : CFObject {};
typedef const CFDataObject *CFDataRef;
typedef CFDataObject *CFMutableDataRef;

CFTypeID CFDataGetTypeID();
CFDataRef CFDataCreate(CFAllocatorRef alloc, const UInt8 *bytes, CFIndex length);
// The data object points at bytes; bytesDeallocator says who frees them when it goes:
// kCFAllocatorNull nobody, kCFAllocatorMalloc free(), anything else is refused (null).
CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef alloc, const UInt8 *bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator);
CFMutableDataRef CFDataCreateMutable(CFAllocatorRef alloc, CFIndex capacity);
CFIndex CFDataGetLength(CFDataRef data);
const UInt8 *CFDataGetBytePtr(CFDataRef data);
UInt8 *CFDataGetMutableBytePtr(CFMutableDataRef data);
// False when memory runs out; the data is then unchanged.
Boolean CFDataAppendBytes(CFMutableDataRef data, const UInt8 *bytes, CFIndex length);
