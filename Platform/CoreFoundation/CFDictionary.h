// Dictionaries keyed by values (in practice strings), immutable or mutable.
// Keys hand themselves out in insertion order.
#pragma once

#include "Platform/CoreFoundation/CFBase.h"

struct CFDictionaryObject : CFObject {};
typedef const CFDictionaryObject *CFDictionaryRef;
typedef CFDictionaryObject *CFMutableDictionaryRef;

// Only the standard behaviours exist: the kCFType callbacks retain keys and values and
// compare keys with CFEqual; null callbacks keep plain references.
struct CFDictionaryKeyCallBacks {
    CFIndex version;
    Boolean retainsKeys;
};
struct CFDictionaryValueCallBacks {
    CFIndex version;
    Boolean retainsValues;
};
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

typedef void (*CFDictionaryApplierFunction)(const void *key, const void *value, void *context);

CFTypeID CFDictionaryGetTypeID();
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void **keys, const void **values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks *keyCallBacks,
                                   const CFDictionaryValueCallBacks *valueCallBacks);
CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef alloc, CFDictionaryRef dict);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks *keyCallBacks,
                                                 const CFDictionaryValueCallBacks *valueCallBacks);
// A shallow copy: the same key and value references.
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity,
                                                     CFDictionaryRef dict);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key);
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void *key, const void **value);
Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void *key);
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void **keys, const void **values);
void CFDictionaryApplyFunction(CFDictionaryRef dict, CFDictionaryApplierFunction applier, void *context);
// The mutators return false when memory runs out (the dictionary is then unchanged).
Boolean CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key, const void *value);
Boolean CFDictionaryAddValue(CFMutableDictionaryRef dict, const void *key, const void *value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void *key);
void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dict);
