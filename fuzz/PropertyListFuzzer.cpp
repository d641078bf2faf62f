// The XML property-list reader under each mutability option. The first input byte picks the
// option, the rest is the XML text.
//
// Checks: a failure comes with an error string and a success without one; whatever parses is
// a valid property list that writes and parses back equal; under the mutable options every
// container in the tree takes a change and gives it back.
#include <vector>

#include "Platform/CoreFoundation/CoreFoundation.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Adds a value to every container and removes it again; needs mutable containers throughout.
void ExerciseMutableContainers(CFTypeRef value)
{
    const CFTypeID type = CFGetTypeID(value);
    if (type == CFArrayGetTypeID()) {
        auto array = const_cast<CFMutableArrayRef>(static_cast<CFArrayRef>(value));
        const CFIndex count = CFArrayGetCount(array);
        for (CFIndex i = 0; i < count; i++) {
            ExerciseMutableContainers(static_cast<CFTypeRef>(CFArrayGetValueAtIndex(array, i)));
        }
        FUZZ_CHECK(CFArrayAppendValue(array, kCFBooleanTrue));
        FUZZ_CHECK(CFArrayGetCount(array) == count + 1);
        CFArrayRemoveValueAtIndex(array, count);
    } else if (type == CFDictionaryGetTypeID()) {
        auto dict = const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(value));
        const CFIndex count = CFDictionaryGetCount(dict);
        std::vector<const void *> values(static_cast<size_t>(count));
        CFDictionaryGetKeysAndValues(dict, nullptr, values.data());
        for (const void *child : values) {
            ExerciseMutableContainers(static_cast<CFTypeRef>(child));
        }
        const CFStringRef probe = CFSTR("\x01 fuzz probe key");
        const bool had = CFDictionaryContainsKey(dict, probe);
        if (!had) {
            FUZZ_CHECK(CFDictionarySetValue(dict, probe, kCFBooleanTrue));
            FUZZ_CHECK(CFDictionaryGetCount(dict) == count + 1);
            CFDictionaryRemoveValue(dict, probe);
        }
        FUZZ_CHECK(CFDictionaryGetCount(dict) == count);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const CFOptionFlags options[] = {kCFPropertyListImmutable, kCFPropertyListMutableContainers,
                                     kCFPropertyListMutableContainersAndLeaves};
    const CFOptionFlags option = options[data[0] % 3];

    CFDataRef xml = CFDataCreate(nullptr, data + 1, static_cast<CFIndex>(size - 1));
    FUZZ_CHECK(xml != nullptr);
    CFStringRef errorString = nullptr;
    CFPropertyListRef plist = CFPropertyListCreateFromXMLData(nullptr, xml, option, &errorString);
    CFRelease(xml);

    if (plist == nullptr) {
        FUZZ_CHECK(errorString != nullptr);
        FUZZ_CHECK(CFGetTypeID(errorString) == CFStringGetTypeID());
        CFRelease(errorString);
        return 0;
    }
    FUZZ_CHECK(errorString == nullptr);
    FUZZ_CHECK(CFPropertyListIsValid(plist));

    // Compared before any change: the exercise below must leave the tree as it found it.
    CFPropertyListRef again = fuzzsupport::RoundTrip(plist);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(CFEqual(plist, again));
    if (option != kCFPropertyListImmutable) {
        ExerciseMutableContainers(plist);
        FUZZ_CHECK(CFEqual(plist, again));
    }
    CFRelease(again);
    CFRelease(plist);
    return 0;
}
