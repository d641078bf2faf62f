/*
 * Keeps data bytes either in an owned string or behind an external pointer from the no-copy form.
 * Every reader picks the external pointer when it is non-null and the owned string otherwise. Only
 * objects created mutable may be appended to, and appends go to the owned string.
 */
#include <cstdlib>
#include <cstring>

#include "Platform/CoreFoundation/CFInternal.h"

using namespace cfinternal;

namespace cfinternal {

// The external bytes are freed only when kCFAllocatorMalloc was given; the owned string goes with
// the delete.
void DestroyData(DataImpl *data) noexcept
{
    if (data->freeExternal) {
        std::free(const_cast<UInt8 *>(data->external));
    }
    delete data;
}

// The swap leaves the caller's string holding the new object's empty contents. When allocation
// fails the swap never runs, so the bytes stay with the caller.
CFDataRef MakeDataAdopting(std::string &&bytes) noexcept
{
    DataImpl *data = New<DataImpl>();
    if (data != nullptr) {
        InitHeader(data, kCFDataTypeID);
        data->owned.swap(bytes);
    }
    return data;
}

} // namespace cfinternal

namespace {

DataImpl *AsData(CFDataRef data)
{
    HLV_ASSERT(data != nullptr && CFGetTypeID(data) == kCFDataTypeID);
    return static_cast<DataImpl *>(const_cast<CFDataObject *>(data));
}

} // namespace

CFTypeID CFDataGetTypeID() { return kCFDataTypeID; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8 *bytes, CFIndex length)
{
    HLV_ASSERT(length >= 0 && (bytes != nullptr || length == 0));
    DataImpl *data = New<DataImpl>();
    if (data == nullptr) {
        return nullptr;
    }
    InitHeader(data, kCFDataTypeID);
    try {
        data->owned.assign(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
    } catch (const std::bad_alloc &) {
        delete data;
        return nullptr;
    }
    return data;
}

CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef, const UInt8 *bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator)
{
    HLV_ASSERT(length >= 0 && (bytes != nullptr || length == 0));
    // Only "nobody frees" and free() are supported; any other deallocator is refused before
    // anything is allocated.
    if (bytesDeallocator != kCFAllocatorNull && bytesDeallocator != kCFAllocatorMalloc) {
        return nullptr;
    }
    DataImpl *data = New<DataImpl>();
    if (data == nullptr) {
        return nullptr;
    }
    InitHeader(data, kCFDataTypeID);
    data->external = bytes;
    data->externalLength = length;
    // Remembered here so that DestroyData knows whether to call free().
    data->freeExternal = (bytesDeallocator == kCFAllocatorMalloc);
    return data;
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity)
{
    HLV_ASSERT(capacity >= 0);
    DataImpl *data = New<DataImpl>();
    if (data == nullptr) {
        return nullptr;
    }
    // Only this constructor sets kMutable, and the mutable accessors below assert on that flag.
    InitHeader(data, kCFDataTypeID, kMutable);
    try {
        // The capacity is only a reservation; appends grow past it.
        data->owned.reserve(static_cast<size_t>(capacity));
    } catch (const std::bad_alloc &) {
        delete data;
        return nullptr;
    }
    return data;
}

CFIndex CFDataGetLength(CFDataRef data)
{
    const DataImpl *impl = AsData(data);
    // A no-copy object with a null pointer and length 0 falls through to the empty owned string,
    // so it still reports 0.
    return impl->external != nullptr ? impl->externalLength : static_cast<CFIndex>(impl->owned.size());
}

const UInt8 *CFDataGetBytePtr(CFDataRef data)
{
    const DataImpl *impl = AsData(data);
    return impl->external != nullptr ? impl->external : reinterpret_cast<const UInt8 *>(impl->owned.data());
}

UInt8 *CFDataGetMutableBytePtr(CFMutableDataRef data)
{
    DataImpl *impl = AsData(data);
    HLV_ASSERT(impl->flags_ & kMutable);
    // Appending can reallocate the owned string, so a pointer taken before an append must not be
    // used after it.
    return reinterpret_cast<UInt8 *>(impl->owned.data());
}

Boolean CFDataAppendBytes(CFMutableDataRef data, const UInt8 *bytes, CFIndex length)
{
    DataImpl *impl = AsData(data);
    HLV_ASSERT(impl->flags_ & kMutable);
    HLV_ASSERT(length >= 0 && (bytes != nullptr || length == 0));
    try {
        // std::string::append leaves the string unchanged when it throws, which is why a false
        // return means the data is untouched.
        impl->owned.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}
