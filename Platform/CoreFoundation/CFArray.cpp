/*
 * Implements the array type as an ArrayImpl that holds a vector of object references, with a flag
 * on each array that chooses whether its elements are retained. Creation goes through NewArray,
 * which sets the mutable and non-retaining flags, and then FillArray, which copies the values in;
 * copies take the retaining policy of their source. Readers reach the array through AsArray, which
 * asserts the type, and mutators through AsMutableArray, which also asserts the mutable flag. A
 * retaining array retains each value as it enters and releases it as it leaves.
 */
#include "Platform/CoreFoundation/CFInternal.h"

using namespace cfinternal;

// Version 0, retaining: the only callbacks that make an array retain its values.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, true};

namespace {

ArrayImpl *AsArray(CFArrayRef array)
{
    HLV_ASSERT(array != nullptr && CFGetTypeID(array) == kCFArrayTypeID);
    return static_cast<ArrayImpl *>(const_cast<CFArrayObject *>(array));
}

ArrayImpl *AsMutableArray(CFMutableArrayRef array)
{
    ArrayImpl *impl = AsArray(array);
    HLV_ASSERT(impl->flags_ & kMutable);
    return impl;
}

bool Retains(const ArrayImpl *array) { return !(array->flags_ & kNonRetaining); }

ArrayImpl *NewArray(const CFArrayCallBacks *callBacks, bool isMutable)
{
    ArrayImpl *array = New<ArrayImpl>();
    if (array != nullptr) {
        uint16_t flags = isMutable ? kMutable : 0;
        // Null callbacks, or any callbacks whose retainsValues is false, give a non-retaining
        // array.
        if (callBacks == nullptr || !callBacks->retainsValues) {
            flags |= kNonRetaining;
        }
        InitHeader(array, kCFArrayTypeID, flags);
    }
    return array;
}

// Takes ownership of array. On failure it deletes the array and returns null, so callers can
// return its result directly.
ArrayImpl *FillArray(ArrayImpl *array, const void **values, CFIndex count)
{
    try {
        // Reserving first means push_back in the loop cannot reallocate and throw halfway through,
        // which would leave some values retained with no way to undo it.
        array->values.reserve(static_cast<size_t>(count));
    } catch (const std::bad_alloc &) {
        delete array;
        return nullptr;
    }
    for (CFIndex i = 0; i < count; i++) {
        auto value = static_cast<CFTypeRef>(values[i]);
        HLV_ASSERT(value != nullptr);
        array->values.push_back(Retains(array) ? CFRetain(value) : value);
    }
    return array;
}

} // namespace

CFTypeID CFArrayGetTypeID() { return kCFArrayTypeID; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void **values, CFIndex numValues, const CFArrayCallBacks *callBacks)
{
    HLV_ASSERT(numValues >= 0 && (values != nullptr || numValues == 0));
    ArrayImpl *array = NewArray(callBacks, false);
    return array == nullptr ? nullptr : FillArray(array, values, numValues);
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef source)
{
    const ArrayImpl *impl = AsArray(source);
    // The copy keeps the source's policy: retaining callbacks if the source retains, null
    // otherwise.
    ArrayImpl *array = NewArray(Retains(impl) ? &kCFTypeArrayCallBacks : nullptr, false);
    if (array == nullptr) {
        return nullptr;
    }
    return FillArray(array, reinterpret_cast<const void **>(const_cast<CFTypeRef *>(impl->values.data())),
                     static_cast<CFIndex>(impl->values.size()));
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks *callBacks)
{
    HLV_ASSERT(capacity >= 0);
    ArrayImpl *array = NewArray(callBacks, true);
    // Capacity is only a reservation; zero skips it, and the array still grows on demand.
    if (array != nullptr && capacity > 0) {
        try {
            array->values.reserve(static_cast<size_t>(capacity));
        } catch (const std::bad_alloc &) {
            delete array;
            return nullptr;
        }
    }
    return array;
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex capacity, CFArrayRef source)
{
    // Capacity is only asserted here; the copy is sized by FillArray from the source's count.
    HLV_ASSERT(capacity >= 0);
    const ArrayImpl *impl = AsArray(source);
    ArrayImpl *array = NewArray(Retains(impl) ? &kCFTypeArrayCallBacks : nullptr, true);
    if (array == nullptr) {
        return nullptr;
    }
    return FillArray(array, reinterpret_cast<const void **>(const_cast<CFTypeRef *>(impl->values.data())),
                     static_cast<CFIndex>(impl->values.size()));
}

CFIndex CFArrayGetCount(CFArrayRef array) { return static_cast<CFIndex>(AsArray(array)->values.size()); }

const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
    const ArrayImpl *impl = AsArray(array);
    HLV_ASSERT(index >= 0 && static_cast<size_t>(index) < impl->values.size());
    return impl->values[static_cast<size_t>(index)];
}

void CFArrayGetValues(CFArrayRef array, CFRange range, const void **values)
{
    const ArrayImpl *impl = AsArray(array);
    // For example, location 2 and length 3 need at least five elements.
    HLV_ASSERT(range.location >= 0 && range.length >= 0 &&
               static_cast<size_t>(range.location + range.length) <= impl->values.size());
    HLV_ASSERT(values != nullptr || range.length == 0);
    for (CFIndex i = 0; i < range.length; i++) {
        values[i] = impl->values[static_cast<size_t>(range.location + i)];
    }
}

void CFArrayApplyFunction(CFArrayRef array, CFRange range, CFArrayApplierFunction applier, void *context)
{
    const ArrayImpl *impl = AsArray(array);
    HLV_ASSERT(applier != nullptr);
    HLV_ASSERT(range.location >= 0 && range.length >= 0 &&
               static_cast<size_t>(range.location + range.length) <= impl->values.size());
    for (CFIndex i = 0; i < range.length; i++) {
        applier(impl->values[static_cast<size_t>(range.location + i)], context);
    }
}

Boolean CFArrayAppendValue(CFMutableArrayRef array, const void *value)
{
    // Appending is inserting at index count.
    return CFArrayInsertValueAtIndex(array, CFArrayGetCount(array), value);
}

Boolean CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex index, const void *value)
{
    ArrayImpl *impl = AsMutableArray(array);
    HLV_ASSERT(value != nullptr);
    HLV_ASSERT(index >= 0 && static_cast<size_t>(index) <= impl->values.size());
    auto ref = static_cast<CFTypeRef>(value);
    try {
        impl->values.insert(impl->values.begin() + index, ref);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // The retain comes only after the insert has succeeded, so a failed insert leaves no extra
    // reference behind.
    if (Retains(impl)) {
        CFRetain(ref);
    }
    return true;
}

void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void *value)
{
    ArrayImpl *impl = AsMutableArray(array);
    HLV_ASSERT(value != nullptr);
    HLV_ASSERT(index >= 0 && static_cast<size_t>(index) < impl->values.size());
    auto ref = static_cast<CFTypeRef>(value);
    CFTypeRef old = impl->values[static_cast<size_t>(index)];
    // The new value is retained before the old one is released. If a value held only by this array
    // is stored at its own index, its count goes 1 to 2 to 1 instead of reaching zero and being
    // destroyed.
    if (Retains(impl)) {
        CFRetain(ref);
    }
    impl->values[static_cast<size_t>(index)] = ref;
    if (Retains(impl)) {
        CFRelease(old);
    }
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index)
{
    ArrayImpl *impl = AsMutableArray(array);
    HLV_ASSERT(index >= 0 && static_cast<size_t>(index) < impl->values.size());
    CFTypeRef old = impl->values[static_cast<size_t>(index)];
    // The element is erased before it is released, so the array no longer refers to it if the
    // release destroys it.
    impl->values.erase(impl->values.begin() + index);
    if (Retains(impl)) {
        CFRelease(old);
    }
}

void CFArrayRemoveAllValues(CFMutableArrayRef array)
{
    ArrayImpl *impl = AsMutableArray(array);
    std::vector<CFTypeRef> old;
    // Swapping empties the array before any release runs; the old vector is freed when the
    // function returns.
    old.swap(impl->values);
    if (Retains(impl)) {
        for (CFTypeRef value : old) {
            CFRelease(value);
        }
    }
}
