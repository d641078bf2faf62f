/*
 * Checks the value types of the CoreFoundation layer: the references that dictionaries and arrays
 * take, key lookup by value through growth and removal, numeric reads that refuse values that do
 * not fit, value equality of numbers, dates and data, and constant objects that survive extra
 * releases. Each test makes its objects with Create functions, so it owns one reference to each
 * and releases it at the end. The retain counts checked along the way show which container holds
 * which extra reference.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "Platform/CoreFoundation/CoreFoundation.h"

namespace {

// Stores the value as a signed 64-bit number. The caller owns the returned reference and must
// release it.
CFNumberRef MakeNumber(int64_t value) { return CFNumberCreate(nullptr, kCFNumberSInt64Type, &value); }

// Traces the number's retain count: 1 from creation, 2 once the dictionary holds it, 3 after the
// copy, 4 after the array append, and back to 1 once all three containers are released.
TEST(CFValues, ContainersRetainWhatTheyHoldAndReleaseItAtTheEnd)
{
    CFNumberRef number = MakeNumber(7);
    CFStringRef key = CFStringCreateWithCString(nullptr, "k", kCFStringEncodingUTF8);
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(dict, key, number);
    EXPECT_EQ(CFGetRetainCount(number), 2);
    EXPECT_EQ(CFGetRetainCount(key), 2);

    // A mutable copy is shallow: the very same value, one more holder.
    CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, dict);
    // The lookup uses a separate constant string with the same characters, so it succeeds only if
    // keys match by value and not by pointer.
    EXPECT_EQ(CFDictionaryGetValue(copy, CFSTR("k")), number);
    EXPECT_EQ(CFGetRetainCount(number), 3);

    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(array, number);
    EXPECT_EQ(CFGetRetainCount(number), 4);

    CFRelease(array);
    CFRelease(copy);
    CFRelease(dict);
    EXPECT_EQ(CFGetRetainCount(number), 1);
    EXPECT_EQ(CFGetRetainCount(key), 1);
    CFRelease(number);
    CFRelease(key);
}

// Each key and value is released right after insertion, so from then on only the dictionary's own
// references keep them alive.
TEST(CFValues, DictionaryFindsKeysByValueAcrossGrowthAndRemoval)
{
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    constexpr int kCount = 1000; // well past the linear-search size
    for (int i = 0; i < kCount; i++) {
        CFStringRef key = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("key-%d"), i);
        CFNumberRef value = MakeNumber(i);
        CFDictionarySetValue(dict, key, value);
        CFRelease(key);
        CFRelease(value);
    }
    // Removes the 500 even keys. The lookups below must then miss exactly those and still find
    // every odd one.
    for (int i = 0; i < kCount; i += 2) {
        CFStringRef key = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("key-%d"), i);
        CFDictionaryRemoveValue(dict, key);
        CFRelease(key);
    }
    EXPECT_EQ(CFDictionaryGetCount(dict), kCount / 2);
    for (int i = 0; i < kCount; i++) {
        // A freshly made string is used for each lookup, so a hit proves matching by content.
        CFStringRef key = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("key-%d"), i);
        auto value = static_cast<CFNumberRef>(CFDictionaryGetValue(dict, key));
        if (i % 2 == 0) {
            EXPECT_EQ(value, nullptr) << i;
        } else {
            int64_t read = -1;
            ASSERT_NE(value, nullptr) << i;
            EXPECT_TRUE(CFNumberGetValue(value, kCFNumberSInt64Type, &read));
            EXPECT_EQ(read, i);
        }
        CFRelease(key);
    }
    CFRelease(dict);
}

TEST(CFValues, NumberReadsFailWhenTheValueDoesNotFit)
{
    // Each case is read back as a 32-bit integer, and fitsSInt32 says whether that read must
    // succeed.
    struct Case {
        double real;
        bool isReal;
        int64_t integer;
        bool fitsSInt32;
    };
    // The integer cases sit on both edges of the 32-bit range: 2147483647 and -2147483648 fit, and
    // one step beyond each does not. Reals fit only when whole and in range, so 1.5 and 1e300 fail
    // while -3.0 reads as -3.
    const Case cases[] = {
        {0, false, 2147483647, true},
        {0, false, 2147483648LL, false},
        {0, false, -2147483648LL, true},
        {0, false, -2147483649LL, false},
        {1.5, true, 0, false},
        {-3.0, true, 0, true},
        {1e300, true, 0, false},
    };
    for (const Case &c : cases) {
        CFNumberRef number = c.isReal ? CFNumberCreate(nullptr, kCFNumberDoubleType, &c.real) : MakeNumber(c.integer);
        int32_t value = 0;
        EXPECT_EQ(static_cast<bool>(CFNumberGetValue(number, kCFNumberSInt32Type, &value)), c.fitsSInt32)
            << c.integer << " " << c.real;
        int intValue = 0;
        // kCFNumberIntType is expected to behave exactly like the 32-bit read, which holds where
        // int is 32 bits wide.
        EXPECT_EQ(static_cast<bool>(CFNumberGetValue(number, kCFNumberIntType, &intValue)), c.fitsSInt32);
        CFRelease(number);
    }
    const int64_t big = std::numeric_limits<int64_t>::max();
    CFNumberRef number = MakeNumber(big);
    long asLong = 0;
    // Reading the largest 64-bit value as long succeeds only where long is 64 bits wide.
    EXPECT_TRUE(CFNumberGetValue(number, kCFNumberLongType, &asLong));
    EXPECT_EQ(asLong, big);
    double asDouble = 0;
    EXPECT_FALSE(CFNumberGetValue(number, kCFNumberDoubleType, &asDouble)); // 2^63-1 has no exact double
    CFRelease(number);
}

TEST(CFValues, EqualityAndDatesCompareByValue)
{
    CFNumberRef two = MakeNumber(2);
    const double twoPointZero = 2.0;
    CFNumberRef realTwo = CFNumberCreate(nullptr, kCFNumberDoubleType, &twoPointZero);
    // An integer 2 and a real 2.0 compare equal, so their hashes must match too, or a hashed
    // lookup could miss one when given the other.
    EXPECT_TRUE(CFEqual(two, realTwo));
    EXPECT_EQ(CFHash(two), CFHash(realTwo));

    CFDateRef early = CFDateCreate(nullptr, 100.0);
    CFDateRef late = CFDateCreate(nullptr, 100.5);
    CFDateRef sameAsEarly = CFDateCreate(nullptr, 100.0);
    // Dates compare by their time value: half a second is enough to order them, and two dates made
    // from 100.0 are equal.
    EXPECT_EQ(CFDateCompare(early, late, nullptr), kCFCompareLessThan);
    EXPECT_EQ(CFDateCompare(late, early, nullptr), kCFCompareGreaterThan);
    EXPECT_TRUE(CFEqual(early, sameAsEarly));
    EXPECT_FALSE(CFEqual(early, two));

    const UInt8 bytes[] = {1, 2, 3};
    CFDataRef data = CFDataCreate(nullptr, bytes, 3);
    // kCFAllocatorNull makes the object point at the caller's bytes without freeing them, so it
    // must be released while bytes is still in scope, as it is here.
    CFDataRef view = CFDataCreateWithBytesNoCopy(nullptr, bytes, 3, kCFAllocatorNull);
    EXPECT_EQ(CFDataGetBytePtr(view), bytes);
    // Equality compares contents, so a copied buffer equals a view of the same three bytes.
    EXPECT_TRUE(CFEqual(data, view));

    for (CFTypeRef value : {static_cast<CFTypeRef>(two), static_cast<CFTypeRef>(realTwo), static_cast<CFTypeRef>(early),
                            static_cast<CFTypeRef>(late), static_cast<CFTypeRef>(sameAsEarly),
                            static_cast<CFTypeRef>(data), static_cast<CFTypeRef>(view)}) {
        CFRelease(value);
    }
}

// Constant strings and booleans are never freed, so an unbalanced release leaves them usable.
TEST(CFValues, ConstantsIgnoreRetainAndRelease)
{
    CFStringRef constant = CFSTR("constant");
    CFRetain(constant);
    CFRelease(constant);
    CFRelease(constant);
    // 8 is the length of the literal "constant".
    EXPECT_EQ(CFStringGetLength(constant), 8);
    CFRelease(kCFBooleanTrue);
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
}

} // namespace
