/*
 * Stores dictionary entries as key/value pairs in insertion order. Up to 8 entries are found by
 * linear search. Beyond that, an open-addressing index is kept whose size is a power of two at
 * least twice the entry count. Each slot holds an entry position plus one, with 0 meaning empty,
 * and collisions move to the next slot. Store is the single insertion path and keeps the index in
 * step. Removals rebuild the whole index. A kNonRetaining flag, fixed at creation, decides whether
 * keys and values are retained.
 */
#include "Platform/CoreFoundation/CFInternal.h"

using namespace cfinternal;

// Only the retain flag is read from these records; the version field is 0 and is never examined.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, true};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {0, true}; // strings never change
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, true};

namespace {

// Small dictionaries are searched linearly; larger ones keep an open-addressing index.
constexpr size_t kLinearSearchLimit = 8;

DictionaryImpl *AsDictionary(CFDictionaryRef dict)
{
    HLV_ASSERT(dict != nullptr && CFGetTypeID(dict) == kCFDictionaryTypeID);
    return static_cast<DictionaryImpl *>(const_cast<CFDictionaryObject *>(dict));
}

DictionaryImpl *AsMutableDictionary(CFMutableDictionaryRef dict)
{
    DictionaryImpl *impl = AsDictionary(dict);
    HLV_ASSERT(impl->flags_ & kMutable);
    return impl;
}

bool Retains(const DictionaryImpl *dict) { return !(dict->flags_ & kNonRetaining); }

DictionaryImpl *NewDictionary(const CFDictionaryKeyCallBacks *keyCallBacks,
                              const CFDictionaryValueCallBacks *valueCallBacks, bool isMutable)
{
    // Either both retain or neither does: mixed ownership is never asked for here.
    const bool retains = keyCallBacks != nullptr && keyCallBacks->retainsKeys;
    // The key and value callbacks must agree, because a single flag records the ownership of both.
    HLV_ASSERT(retains == (valueCallBacks != nullptr && valueCallBacks->retainsValues));
    DictionaryImpl *dict = New<DictionaryImpl>();
    if (dict != nullptr) {
        uint16_t flags = isMutable ? kMutable : 0;
        if (!retains) {
            flags |= kNonRetaining;
        }
        InitHeader(dict, kCFDictionaryTypeID, flags);
    }
    return dict;
}

// Requires a power-of-two index with at least one free slot. Example: with size 16 and hash 35,
// probing starts at 35 & 15 = 3 and moves to 4, 5 and so on, wrapping at 16.
void InsertIntoIndex(DictionaryImpl *dict, size_t entry, CFHashCode hash)
{
    const size_t mask = dict->index.size() - 1;
    size_t position = hash & mask;
    while (dict->index[position] != 0) {
        position = (position + 1) & mask;
    }
    dict->index[position] = static_cast<uint32_t>(entry + 1);
}

// Adds or replaces; false when memory runs out (the dictionary is then unchanged).
bool Store(DictionaryImpl *dict, CFTypeRef key, CFTypeRef value) noexcept
{
    HLV_ASSERT(key != nullptr && value != nullptr);
    // An empty index means the dictionary is in linear-search mode.
    const bool indexed = !dict->index.empty();
    const CFHashCode hash = indexed ? CFHash(key) : 0; // hashed once for the search and the insertion
    const CFIndex at = indexed ? dict->FindHashed(key, hash) : dict->Find(key);
    // The new value is retained before the old one is released, so storing the value already held
    // never drops its count to zero in between.
    if (Retains(dict)) {
        CFRetain(value);
    }
    if (at >= 0) {
        // On replace the stored key is kept and the caller's key is neither stored nor retained.
        CFTypeRef old = dict->entries[static_cast<size_t>(at)].value;
        dict->entries[static_cast<size_t>(at)].value = value;
        if (Retains(dict)) {
            CFRelease(old);
        }
        return true;
    }
    try {
        dict->entries.push_back({key, value});
    } catch (const std::bad_alloc &) {
        // Undoes the early retain so that a failed insertion leaves every count as it was.
        if (Retains(dict)) {
            CFRelease(value);
        }
        return false;
    }
    // The key is retained only after push_back has succeeded, so failure needs no key release.
    if (Retains(dict)) {
        CFRetain(key);
    }
    const size_t count = dict->entries.size();
    // The index is kept at most half full. Example: a 32-slot index with a 17th entry fails 32 >=
    // 34, so Rehash grows it to 64. Reaching 9 entries in linear mode builds a 32-slot index. If
    // Rehash fails, the dictionary stays in linear mode.
    if (indexed && dict->index.size() >= 2 * count) {
        InsertIntoIndex(dict, count - 1, hash);
    } else if (count > kLinearSearchLimit) {
        dict->Rehash();
    }
    return true;
}

// Keys and values are read every stride entries.
DictionaryImpl *Fill(DictionaryImpl *dict, const void *const *keys, const void *const *values, CFIndex count,
                     size_t stride = 1)
{
    // On any failure the half-filled dictionary is released and null returned.
    try {
        dict->entries.reserve(static_cast<size_t>(count));
    } catch (const std::bad_alloc &) {
        CFRelease(dict);
        return nullptr;
    }
    // An index sized for every key at once, instead of one rebuilt at each doubling.
    if (static_cast<size_t>(count) > kLinearSearchLimit) {
        // Sizes the index once for count keys, so the Store calls below fill it without rebuilding
        // at each doubling.
        dict->ReserveIndex(static_cast<size_t>(count));
    }
    for (CFIndex i = 0; i < count; i++) {
        // With stride 2, keys points at pairs and values at pairs + 1. For i = 3, at is 6, so the
        // key is pairs[6] and the value pairs[7].
        const size_t at = static_cast<size_t>(i) * stride;
        if (!Store(dict, static_cast<CFTypeRef>(keys[at]), static_cast<CFTypeRef>(values[at]))) {
            CFRelease(dict);
            return nullptr;
        }
    }
    return dict;
}

} // namespace

namespace cfinternal {

CFDictionaryRef MakeDictionaryFromPairs(const CFTypeRef *pairs, size_t count, bool isMutable) noexcept
{
    DictionaryImpl *dict = NewDictionary(&kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks, isMutable);
    if (dict == nullptr) {
        return nullptr;
    }
    const auto *flat = reinterpret_cast<const void *const *>(pairs);
    // Offsetting by one pointer makes values[at] land on the element after each key.
    return Fill(dict, flat, flat + 1, static_cast<CFIndex>(count), 2);
}

} // namespace cfinternal

// Pointer identity is checked before CFEqual, which saves the call when the same object is looked
// up.
CFIndex DictionaryImpl::Find(CFTypeRef key) const
{
    HLV_ASSERT(key != nullptr);
    if (index.empty()) {
        for (size_t i = 0; i < entries.size(); i++) {
            if (entries[i].key == key || CFEqual(entries[i].key, key)) {
                return static_cast<CFIndex>(i);
            }
        }
        return -1;
    }
    return FindHashed(key, CFHash(key));
}

// Stops at the first empty slot. That is correct only because no slot is ever cleared individually
// (removal rebuilds the index) and the half-full rule guarantees an empty slot exists.
CFIndex DictionaryImpl::FindHashed(CFTypeRef key, CFHashCode hash) const
{
    HLV_ASSERT(!index.empty());
    const size_t mask = index.size() - 1;
    size_t position = hash & mask;
    while (index[position] != 0) {
        const size_t entry = index[position] - 1;
        if (entries[entry].key == key || CFEqual(entries[entry].key, key)) {
            return static_cast<CFIndex>(entry);
        }
        position = (position + 1) & mask;
    }
    return -1;
}

// At 8 entries or fewer, the index and its memory are dropped and linear mode resumes.
bool DictionaryImpl::Rehash() noexcept
{
    index.clear();
    if (entries.size() <= kLinearSearchLimit) {
        index.shrink_to_fit();
        return true;
    }
    // Example: 9 entries need 18 slots, giving 32; 17 entries need 34, giving 64.
    size_t size = 16;
    while (size < 2 * entries.size()) {
        size *= 2;
    }
    try {
        index.assign(size, 0);
    } catch (const std::bad_alloc &) {
        index.clear(); // linear search still finds everything, only slower
        return false;
    }
    for (size_t i = 0; i < entries.size(); i++) {
        InsertIntoIndex(this, i, CFHash(entries[i].key));
    }
    return true;
}

// Uses the same sizing as Rehash: 20 expected entries give 64 slots.
void DictionaryImpl::ReserveIndex(size_t count) noexcept
{
    size_t size = 16;
    while (size < 2 * count) {
        size *= 2;
    }
    // Acts only while the dictionary is still empty, since a fresh index would not list entries
    // already present.
    if (index.size() < size && entries.empty()) {
        try {
            index.assign(size, 0);
        } catch (const std::bad_alloc &) {
            index.clear(); // Store builds it as entries arrive
        }
    }
}

CFTypeID CFDictionaryGetTypeID() { return kCFDictionaryTypeID; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void **keys, const void **values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks *keyCallBacks,
                                   const CFDictionaryValueCallBacks *valueCallBacks)
{
    // Keys and values may be null only when there are no pairs to read.
    HLV_ASSERT(numValues >= 0 && ((keys != nullptr && values != nullptr) || numValues == 0));
    DictionaryImpl *dict = NewDictionary(keyCallBacks, valueCallBacks, false);
    return dict == nullptr ? nullptr : Fill(dict, keys, values, numValues);
}

namespace {

// Takes ownership of copy, and returns null after releasing it on failure. The copied references
// are retained only in retaining mode, then the index is rebuilt. A failed rebuild leaves linear
// search in place.
DictionaryImpl *CopyInto(DictionaryImpl *copy, const DictionaryImpl *source)
{
    if (copy == nullptr) {
        return nullptr;
    }
    try {
        copy->entries = source->entries;
    } catch (const std::bad_alloc &) {
        CFRelease(copy);
        return nullptr;
    }
    if (Retains(copy)) {
        for (const auto &entry : copy->entries) {
            CFRetain(entry.key);
            CFRetain(entry.value);
        }
    }
    copy->Rehash();
    return copy;
}

} // namespace

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef dict)
{
    const DictionaryImpl *source = AsDictionary(dict);
    const bool retains = Retains(source);
    // The copy keeps the source's retaining or non-retaining mode.
    return CopyInto(NewDictionary(retains ? &kCFTypeDictionaryKeyCallBacks : nullptr,
                                  retains ? &kCFTypeDictionaryValueCallBacks : nullptr, false),
                    source);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks *keyCallBacks,
                                                 const CFDictionaryValueCallBacks *valueCallBacks)
{
    HLV_ASSERT(capacity >= 0);
    // The capacity is checked but has no other effect.
    return NewDictionary(keyCallBacks, valueCallBacks, true);
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex capacity, CFDictionaryRef dict)
{
    HLV_ASSERT(capacity >= 0);
    const DictionaryImpl *source = AsDictionary(dict);
    const bool retains = Retains(source);
    return CopyInto(NewDictionary(retains ? &kCFTypeDictionaryKeyCallBacks : nullptr,
                                  retains ? &kCFTypeDictionaryValueCallBacks : nullptr, true),
                    source);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict)
{
    return static_cast<CFIndex>(AsDictionary(dict)->entries.size());
}

const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key)
{
    const DictionaryImpl *impl = AsDictionary(dict);
    const CFIndex at = impl->Find(static_cast<CFTypeRef>(key));
    // Store refuses null values, so a null result always means the key is absent.
    return at < 0 ? nullptr : impl->entries[static_cast<size_t>(at)].value;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void *key, const void **value)
{
    const void *found = CFDictionaryGetValue(dict, key);
    if (found != nullptr && value != nullptr) {
        *value = found;
    }
    return found != nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void *key)
{
    return CFDictionaryGetValue(dict, key) != nullptr;
}

// Each non-null array must have room for the dictionary's count, and it is filled in insertion
// order.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void **keys, const void **values)
{
    const DictionaryImpl *impl = AsDictionary(dict);
    for (size_t i = 0; i < impl->entries.size(); i++) {
        if (keys != nullptr) {
            keys[i] = impl->entries[i].key;
        }
        if (values != nullptr) {
            values[i] = impl->entries[i].value;
        }
    }
}

// The applier sees the pairs in insertion order.
void CFDictionaryApplyFunction(CFDictionaryRef dict, CFDictionaryApplierFunction applier, void *context)
{
    const DictionaryImpl *impl = AsDictionary(dict);
    HLV_ASSERT(applier != nullptr);
    for (size_t i = 0; i < impl->entries.size(); i++) {
        applier(impl->entries[i].key, impl->entries[i].value, context);
    }
}

Boolean CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key, const void *value)
{
    return Store(AsMutableDictionary(dict), static_cast<CFTypeRef>(key), static_cast<CFTypeRef>(value));
}

Boolean CFDictionaryAddValue(CFMutableDictionaryRef dict, const void *key, const void *value)
{
    DictionaryImpl *impl = AsMutableDictionary(dict);
    if (impl->Find(static_cast<CFTypeRef>(key)) >= 0) {
        // An existing key keeps its value; true means no failure, not that anything was added.
        return true; // adding never replaces
    }
    return Store(impl, static_cast<CFTypeRef>(key), static_cast<CFTypeRef>(value));
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void *key)
{
    DictionaryImpl *impl = AsMutableDictionary(dict);
    const CFIndex at = impl->Find(static_cast<CFTypeRef>(key));
    if (at < 0) {
        return;
    }
    // The entry is copied out before the erase. The erase shifts later entries down, so their
    // index slots are stale until Rehash runs. The references are released last, once the
    // dictionary no longer holds them.
    const DictionaryImpl::Entry removed = impl->entries[static_cast<size_t>(at)];
    impl->entries.erase(impl->entries.begin() + at);
    impl->Rehash();
    if (Retains(impl)) {
        CFRelease(removed.key);
        CFRelease(removed.value);
    }
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dict)
{
    DictionaryImpl *impl = AsMutableDictionary(dict);
    // The entries are moved out first, so the dictionary is already empty and unindexed before any
    // key or value is released.
    std::vector<DictionaryImpl::Entry> old;
    old.swap(impl->entries);
    impl->Rehash();
    if (Retains(impl)) {
        for (const auto &entry : old) {
            CFRelease(entry.key);
            CFRelease(entry.value);
        }
    }
}
