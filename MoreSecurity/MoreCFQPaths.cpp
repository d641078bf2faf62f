// Key paths into nested dictionaries: reading, and setting or removing with copy-on-write
// of every dictionary between the top and the parent of the last key.
#include <cstdlib>

#include "MoreSecurity/MoreCFQ.h"
#include "Platform/Assert/Assert.h"

namespace {

// Null is not a dictionary, so a step with no value counts as the wrong kind.
bool IsDictionary(CFTypeRef value) { return value != nullptr && CFGetTypeID(value) == CFDictionaryGetTypeID(); }

// Runs a plain-array operation on the keys of an array path.
template <typename PlainArrayOperation>
OSStatus PathArrayHelper(CFArrayRef path, PlainArrayOperation operation)
{
    // The keys go into a temporary C array that is freed whatever the operation returns. An empty
    // path is excluded because the operations all require at least one key.
    HLV_ASSERT(path != nullptr);
    const CFIndex count = CFArrayGetCount(path);
    HLV_ASSERT(count > 0);
    const void **keys = static_cast<const void **>(std::malloc(static_cast<size_t>(count) * sizeof(*keys)));
    if (keys == nullptr) {
        // Nothing has been read or changed yet, so the caller sees only the allocation failure.
        return memFullErr;
    }
    CFArrayGetValues(path, CFRangeMake(0, count), keys);
    const OSStatus err = operation(keys, count);
    std::free(keys);
    return err;
}

} // namespace

OSStatus CFQDictionaryGetValueAtPath(CFDictionaryRef dict, const void *path[], CFIndex pathElementCount,
                                     const void **result)
{
    HLV_ASSERT(dict != nullptr);
    HLV_ASSERT(path != nullptr);
    HLV_ASSERT(pathElementCount > 0);
    HLV_ASSERT(result != nullptr);

    // Walks one key per step. For example, path {"a","b"} on {a:{b:5}} gives 5; on {a:3} the
    // second step fails with kCFQErrBadValue; on {} the first fails with kCFQErrNoValue. result is
    // written only on success.
    CFTypeRef value = dict;
    for (CFIndex i = 0; i < pathElementCount; i++) {
        if (!IsDictionary(value)) {
            return kCFQErrBadValue;
        }
        const void *next = nullptr;
        // Looking the value up with its presence test separates an absent key from a key whose
        // value is null.
        if (!CFDictionaryGetValueIfPresent(static_cast<CFDictionaryRef>(value), path[i], &next)) {
            return kCFQErrNoValue;
        }
        value = static_cast<CFTypeRef>(next);
    }
    *result = value;
    return noErr;
}

OSStatus CFQDictionaryGetValueAtPathArray(CFDictionaryRef dict, CFArrayRef path, const void **result)
{
    HLV_ASSERT(dict != nullptr);
    HLV_ASSERT(result != nullptr);
    return PathArrayHelper(path, [&](const void **keys, CFIndex count) {
        return CFQDictionaryGetValueAtPath(dict, keys, count, result);
    });
}

OSStatus CFQMutableDictionaryGetParentForPath(CFMutableDictionaryRef dict, const void *path[],
                                              CFIndex pathElementCount, CFMutableDictionaryRef *result)
{
    HLV_ASSERT(dict != nullptr);
    HLV_ASSERT(path != nullptr);
    HLV_ASSERT(pathElementCount > 0);
    HLV_ASSERT(result != nullptr);
    HLV_ASSERT(*result == nullptr);

    // Every dictionary on the way is replaced by a mutable copy, so the change lands in
    // dictionaries that only this tree holds and nobody else's reference sees it.
    OSStatus err = noErr;
    CFMutableDictionaryRef current = dict;
    // Only the keys before the last one are walked. The loop stops at the first error, and the
    // copies already put in place stay in the tree.
    for (CFIndex i = 0; i < pathElementCount - 1 && err == noErr; i++) {
        const void *value = nullptr;
        if (!CFDictionaryGetValueIfPresent(current, path[i], &value)) {
            err = kCFQErrNoValue;
        } else if (!IsDictionary(static_cast<CFTypeRef>(value))) {
            err = kCFQErrBadValue;
        } else {
            CFMutableDictionaryRef copy =
                CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(value));
            err = CFQErrorIfNull(copy);
            if (err == noErr) {
                err = CFQErrorIfFalse(CFDictionarySetValue(current, path[i], copy));
            }
            if (err == noErr) {
                current = copy;
            }
            // The parent holds the copy now; the walk keeps only a borrowed pointer.
            CFQSafeRelease(copy);
        }
    }
    if (err == noErr) {
        *result = current;
    }
    // On failure *result is still the null it had on entry.
    HLV_ASSERT((err == noErr) == (*result != nullptr));
    return err;
}

OSStatus CFQDictionarySetValueAtPath(CFMutableDictionaryRef dict, const void *path[], CFIndex pathElementCount,
                                     const void *value)
{
    HLV_ASSERT(value != nullptr);
    CFMutableDictionaryRef parent = nullptr;
    // The walk copies each dictionary on the way, so even when the set fails those copies are
    // already in the tree.
    OSStatus err = CFQMutableDictionaryGetParentForPath(dict, path, pathElementCount, &parent);
    if (err == noErr) {
        // Any value already held under the last key is replaced.
        err = CFQErrorIfFalse(CFDictionarySetValue(parent, path[pathElementCount - 1], value));
    }
    return err;
}

OSStatus CFQDictionarySetValueAtPathArray(CFMutableDictionaryRef dict, CFArrayRef path, const void *value)
{
    HLV_ASSERT(dict != nullptr);
    HLV_ASSERT(value != nullptr);
    return PathArrayHelper(path, [&](const void **keys, CFIndex count) {
        return CFQDictionarySetValueAtPath(dict, keys, count, value);
    });
}

OSStatus CFQDictionaryRemoveValueAtPath(CFMutableDictionaryRef dict, const void *path[], CFIndex pathElementCount)
{
    CFMutableDictionaryRef parent = nullptr;
    OSStatus err = CFQMutableDictionaryGetParentForPath(dict, path, pathElementCount, &parent);
    if (err == noErr) {
        const void *lastKey = path[pathElementCount - 1];
        // The containment test is what turns a missing last key into kCFQErrNoValue, since
        // removing an absent key reports nothing.
        if (!CFDictionaryContainsKey(parent, lastKey)) {
            err = kCFQErrNoValue;
        } else {
            CFDictionaryRemoveValue(parent, lastKey);
        }
    }
    return err;
}

OSStatus CFQDictionaryRemoveValueAtPathArray(CFMutableDictionaryRef dict, CFArrayRef path)
{
    HLV_ASSERT(dict != nullptr);
    // keys are borrowed from path for the length of the call only.
    return PathArrayHelper(path, [&](const void **keys, CFIndex count) {
        return CFQDictionaryRemoveValueAtPath(dict, keys, count);
    });
}
