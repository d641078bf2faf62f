// The value layer's own view of its objects. Nothing outside Platform/CoreFoundation
// includes this file.
#pragma once

#include <new>
#include <string>
#include <vector>

#include "Platform/Assert/Assert.h"
#include "Platform/CoreFoundation/CoreFoundation.h"

namespace cfinternal {

enum ObjectFlags : uint16_t {
    kImmortal = 1,    // constants: retain and release do nothing
    kMutable = 2,     // containers that accept changes
    kNonRetaining = 4 // containers made with null callbacks
};

struct NumberImpl : CFNumberObject {
    bool isFloat;
    CFNumberType declaredType;
    union {
        int64_t integer;
        double real;
    };
};

struct BooleanImpl : CFBooleanObject {
    bool value;
};

struct DateImpl : CFDateObject {
    CFAbsoluteTime time;
};

struct DataImpl : CFDataObject {
    std::string owned;              // used when the data owns its bytes
    const UInt8 *external = nullptr; // used by the no-copy form
    CFIndex externalLength = 0;
    bool freeExternal = false;
};

struct ArrayImpl : CFArrayObject {
    std::vector<CFTypeRef> values;
};

struct DictionaryImpl : CFDictionaryObject {
    struct Entry {
        CFTypeRef key;
        CFTypeRef value;
    };
    std::vector<Entry> entries;       // insertion order
    std::vector<uint32_t> index;      // open addressing over entries (entry + 1, 0 empty); built when large

    CFIndex Find(CFTypeRef key) const; // entry position or -1
    CFIndex FindHashed(CFTypeRef key, CFHashCode hash) const; // the same with the index present
    bool Rehash() noexcept;            // false when memory runs out; the index is then dropped
    void ReserveIndex(size_t count) noexcept; // an empty index for count entries; nothing when memory runs out
};

// A retaining dictionary of count pairs laid out key, value, key, value...; a repeated key keeps
// its last value. Null when memory runs out.
CFDictionaryRef MakeDictionaryFromPairs(const CFTypeRef *pairs, size_t count, bool isMutable) noexcept;

// Destruction per type, called when a count reaches zero.
void DestroyString(CFStringObject *string) noexcept;
void DestroyData(DataImpl *data) noexcept;
// A data object that takes over bytes; null when memory runs out (bytes then untouched).
CFDataRef MakeDataAdopting(std::string &&bytes) noexcept;

inline CFObject *Mutable(CFTypeRef cf) { return const_cast<CFObject *>(cf); }

inline void InitHeader(CFObject *object, CFTypeID typeID, uint16_t flags = 0)
{
    object->refCount_ = 1;
    object->typeID_ = static_cast<uint16_t>(typeID);
    object->flags_ = flags;
}

// Allocates and constructs T, or returns null; never throws.
template <typename T> T *New() noexcept
{
    T *object = new (std::nothrow) T();
    return object;
}

// Types that live in other files of the layer (URLs, bundles) register how they are
// destroyed and compared; their type IDs are those of CFBase.h.
struct ForeignTypeOps {
    void (*destroy)(CFObject *object) noexcept;
    bool (*equal)(CFTypeRef a, CFTypeRef b) noexcept; // same type, different objects
};
void RegisterForeignType(CFTypeID typeID, const ForeignTypeOps *ops) noexcept;
void CFDestroyForeignObject(CFObject *object) noexcept;
bool CFEqualForeignObjects(CFTypeRef a, CFTypeRef b) noexcept;

// Strings
CFStringRef MakeStringFromValidUTF8(const char *utf8, size_t length) noexcept;
bool IsValidUTF8(const char *bytes, size_t length) noexcept;
CFHashCode HashBytes(const void *bytes, size_t length) noexcept;

} // namespace cfinternal
