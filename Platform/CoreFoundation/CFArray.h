// Arrays of values, immutable or mutable.
#pragma once

#include "Platform/CoreFoundation/CFBase.h"

struct CFArrayObject : CFObject {};
typedef const CFArrayObject *CFArrayRef;
typedef CFArrayObject *CFMutableArrayRef;

// Callbacks: only two behaviours exist. &kCFTypeArrayCallBacks retains the values;
// null keeps plain references without retaining them.
struct CFArrayCallBacks {
    CFIndex version;
    Boolean retainsValues;
};
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

typedef void (*CFArrayApplierFunction)(const void *value, void *context);

CFTypeID CFArrayGetTypeID();
CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void **values, CFIndex numValues,
                         const CFArrayCallBacks *callBacks);
CFArrayRef CFArrayCreateCopy(CFAllocatorRef alloc, CFArrayRef array);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                       const CFArrayCallBacks *callBacks);
CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity, CFArrayRef array);
CFIndex CFArrayGetCount(CFArrayRef array);
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
void CFArrayGetValues(CFArrayRef array, CFRange range, const void **values);
void CFArrayApplyFunction(CFArrayRef array, CFRange range, CFArrayApplierFunction applier, void *context);
// The mutators return false when memory runs out (the array is then unchanged).
Boolean CFArrayAppendValue(CFMutableArrayRef array, const void *value);
Boolean CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex index, const void *value);
void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void *value);
void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index);
void CFArrayRemoveAllValues(CFMutableArrayRef array);
