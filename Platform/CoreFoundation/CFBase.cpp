/*
 * Supplies the reference counting, destruction, equality and hashing shared by all object types.
 * Each object's header carries a type ID, flags and a count. CFRetain and CFRelease change the
 * count unless the object is immortal, and the release that brings it to zero hands the object to
 * Destroy, which frees it by type ID. For retaining arrays and dictionaries, Destroy releases
 * their contents first. CFEqual and CFHash switch on the same type IDs; IDs they do not handle go
 * to operations that other layers register in a small table indexed by type ID.
 */
#include <cstdlib>
#include <cstring>

#include "Platform/CoreFoundation/CFInternal.h"

using namespace cfinternal;

struct CFAllocatorObject {
    int kind;
};

namespace {
// The three named allocators point at distinct static objects, while kCFAllocatorDefault is null.
const CFAllocatorObject gSystemDefault{1};
const CFAllocatorObject gMalloc{2};
const CFAllocatorObject gNull{3};
} // namespace

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorSystemDefault = &gSystemDefault;
const CFAllocatorRef kCFAllocatorMalloc = &gMalloc;
const CFAllocatorRef kCFAllocatorNull = &gNull;

CFTypeRef CFRetain(CFTypeRef cf)
{
    HLV_ASSERT(cf != nullptr);
    CFObject *object = Mutable(cf);
    // Immortal objects are never counted, so retaining or releasing them has no effect.
    if (!(object->flags_ & kImmortal)) {
        // Stops the count from wrapping round to zero.
        HLV_ASSERT(object->refCount_ != UINT32_MAX);
        object->refCount_++;
    }
    return cf;
}

namespace {

void ReleaseAll(const std::vector<CFTypeRef> &values)
{
    for (CFTypeRef value : values) {
        CFRelease(value);
    }
}

void Destroy(CFObject *object) noexcept
{
    switch (object->typeID_) {
    // Strings and data go through their own destroy helpers; numbers and dates are deleted
    // directly.
    case kCFStringTypeID:
        DestroyString(static_cast<CFStringObject *>(object));
        break;
    case kCFNumberTypeID:
        delete static_cast<NumberImpl *>(object);
        break;
    case kCFDateTypeID:
        delete static_cast<DateImpl *>(object);
        break;
    case kCFDataTypeID:
        DestroyData(static_cast<DataImpl *>(object));
        break;
    case kCFArrayTypeID: {
        auto *array = static_cast<ArrayImpl *>(object);
        // Contents are released only if the container retained them when they were added, which
        // the flag records.
        if (!(array->flags_ & kNonRetaining)) {
            ReleaseAll(array->values);
        }
        delete array;
        break;
    }
    case kCFDictionaryTypeID: {
        auto *dict = static_cast<DictionaryImpl *>(object);
        if (!(dict->flags_ & kNonRetaining)) {
            for (const auto &entry : dict->entries) {
                CFRelease(entry.key);
                CFRelease(entry.value);
            }
        }
        delete dict;
        break;
    }
    default:
        // Types defined by other layers (URLs, bundles) register a destructor.
        CFDestroyForeignObject(object);
        break;
    }
}

} // namespace

void CFRelease(CFTypeRef cf)
{
    HLV_ASSERT(cf != nullptr);
    CFObject *object = Mutable(cf);
    if (object->flags_ & kImmortal) {
        return;
    }
    HLV_ASSERT(object->refCount_ > 0);
    // Only the release that takes the count from 1 to 0 destroys the object.
    if (--object->refCount_ == 0) {
        Destroy(object);
    }
}

CFIndex CFGetRetainCount(CFTypeRef cf)
{
    HLV_ASSERT(cf != nullptr);
    // Reads the stored count as it is; for an immortal object retain and release never change it.
    return static_cast<CFIndex>(cf->refCount_);
}

CFTypeID CFGetTypeID(CFTypeRef cf)
{
    HLV_ASSERT(cf != nullptr);
    return cf->typeID_;
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2)
{
    HLV_ASSERT(cf1 != nullptr && cf2 != nullptr);
    // Identity settles equality first, which covers the Boolean singletons below.
    if (cf1 == cf2) {
        return true;
    }
    if (cf1->typeID_ != cf2->typeID_) {
        return false;
    }
    switch (cf1->typeID_) {
    case kCFStringTypeID: {
        auto *a = static_cast<CFStringRef>(cf1);
        auto *b = static_cast<CFStringRef>(cf2);
        return a->byteLength_ == b->byteLength_ && std::memcmp(a->bytes_, b->bytes_, a->byteLength_) == 0;
    }
    case kCFNumberTypeID:
        return CFNumberCompare(static_cast<CFNumberRef>(cf1), static_cast<CFNumberRef>(cf2), nullptr) ==
               kCFCompareEqualTo;
    case kCFBooleanTypeID:
        return false; // the two Booleans are singletons, so equal ones are identical
    case kCFDateTypeID:
        return static_cast<const DateImpl *>(cf1)->time == static_cast<const DateImpl *>(cf2)->time;
    case kCFDataTypeID: {
        auto *a = static_cast<CFDataRef>(cf1);
        auto *b = static_cast<CFDataRef>(cf2);
        // Zero-length data skips memcmp, so byte pointers of empty data are never compared.
        CFIndex length = CFDataGetLength(a);
        return length == CFDataGetLength(b) &&
               (length == 0 || std::memcmp(CFDataGetBytePtr(a), CFDataGetBytePtr(b), length) == 0);
    }
    case kCFArrayTypeID: {
        const auto &a = static_cast<const ArrayImpl *>(cf1)->values;
        const auto &b = static_cast<const ArrayImpl *>(cf2)->values;
        if (a.size() != b.size()) {
            return false;
        }
        for (size_t i = 0; i < a.size(); i++) {
            // Elements are compared recursively and in order, so the same values in a different
            // order are unequal.
            if (!CFEqual(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    case kCFDictionaryTypeID: {
        auto *a = static_cast<const DictionaryImpl *>(cf1);
        auto *b = static_cast<const DictionaryImpl *>(cf2);
        if (a->entries.size() != b->entries.size()) {
            return false;
        }
        for (const auto &entry : a->entries) {
            // Each of a's entries is looked up by key in b, so the order of the entries does not
            // matter.
            CFIndex at = b->Find(entry.key);
            if (at < 0 || !CFEqual(entry.value, b->entries[at].value)) {
                return false;
            }
        }
        return true;
    }
    default:
        return CFEqualForeignObjects(cf1, cf2);
    }
}

CFHashCode CFHash(CFTypeRef cf)
{
    HLV_ASSERT(cf != nullptr);
    switch (cf->typeID_) {
    case kCFStringTypeID: {
        auto *string = static_cast<CFStringRef>(cf);
        return HashBytes(string->bytes_, string->byteLength_);
    }
    case kCFNumberTypeID: {
        auto *number = static_cast<const NumberImpl *>(cf);
        if (!number->isFloat) {
            return static_cast<CFHashCode>(number->integer);
        }
        double real = number->real;
        // An integer-valued double hashes as that integer, so a float and an integer number that
        // compare equal also hash equal: 2.0 and 2 both give 2.
        if (real == static_cast<double>(static_cast<int64_t>(real))) {
            return static_cast<CFHashCode>(static_cast<int64_t>(real)); // 2.0 hashes as 2
        }
        return HashBytes(&real, sizeof(real));
    }
    case kCFDateTypeID: {
        double time = static_cast<const DateImpl *>(cf)->time;
        return HashBytes(&time, sizeof(time));
    }
    case kCFDataTypeID: {
        auto *data = static_cast<CFDataRef>(cf);
        return HashBytes(CFDataGetBytePtr(data), static_cast<size_t>(CFDataGetLength(data)));
    }
    case kCFArrayTypeID:
        // Containers hash by count alone; CFEqual requires equal counts, so equal containers
        // always hash equal.
        return static_cast<CFHashCode>(static_cast<const ArrayImpl *>(cf)->values.size());
    case kCFDictionaryTypeID:
        return static_cast<CFHashCode>(static_cast<const DictionaryImpl *>(cf)->entries.size());
    default:
        // Other types hash by address, shifted right by four bits.
        return reinterpret_cast<uintptr_t>(cf) >> 4;
    }
}

namespace cfinternal {

namespace {
// Type IDs below 16 can be registered; the assertions enforce the bound.
constexpr CFTypeID kMaxTypeID = 16;
const ForeignTypeOps *gForeignTypes[kMaxTypeID];
} // namespace

void RegisterForeignType(CFTypeID typeID, const ForeignTypeOps *ops) noexcept
{
    HLV_ASSERT(typeID < kMaxTypeID);
    gForeignTypes[typeID] = ops;
}

void CFDestroyForeignObject(CFObject *object) noexcept
{
    // Asserts that the type was registered before any object of it is destroyed.
    HLV_ASSERT(object->typeID_ < kMaxTypeID && gForeignTypes[object->typeID_] != nullptr);
    gForeignTypes[object->typeID_]->destroy(object);
}

bool CFEqualForeignObjects(CFTypeRef a, CFTypeRef b) noexcept
{
    HLV_ASSERT(a->typeID_ < kMaxTypeID && gForeignTypes[a->typeID_] != nullptr);
    // Reached only after CFEqual has matched the type IDs, so b has the same type and the same
    // operations.
    return gForeignTypes[a->typeID_]->equal(a, b);
}

CFHashCode HashBytes(const void *bytes, size_t length) noexcept
{
    // FNV-1a: short keys dominate and this is cheap for them.
    uint64_t hash = 1469598103934665603ULL;
    const auto *p = static_cast<const unsigned char *>(bytes);
    // A zero length returns the starting value unchanged.
    for (size_t i = 0; i < length; i++) {
        hash = (hash ^ p[i]) * 1099511628211ULL;
    }
    return static_cast<CFHashCode>(hash);
}

} // namespace cfinternal
