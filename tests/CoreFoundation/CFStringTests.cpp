/*
 * Tests the CoreFoundation string layer: lengths and characters counted in UTF-16 units,
 * conversion to bytes in several encodings with and without a loss byte, refusal of ill-formed
 * input, exact and case-folded comparison, and printf-style formatting. Each test creates strings
 * with the public calls, checks them through other public calls, and releases what it created.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Platform/CoreFoundation/CoreFoundation.h"

namespace {

// Uses two passes. The first passes a null buffer and only measures the bytes needed. The second
// converts into a buffer of that size and trims it to the bytes actually used. The return value,
// the count of characters converted, goes to converted.
std::string Convert(CFStringRef string, CFStringEncoding encoding, UInt8 lossByte, CFIndex *converted)
{
    const CFIndex length = CFStringGetLength(string);
    CFIndex needed = 0;
    CFStringGetBytes(string, CFRangeMake(0, length), encoding, lossByte, false, nullptr, 0, &needed);
    std::string out(static_cast<size_t>(needed), '\0');
    CFIndex used = 0;
    *converted = CFStringGetBytes(string, CFRangeMake(0, length), encoding, lossByte, false,
                                  reinterpret_cast<UInt8 *>(out.data()), needed, &used);
    out.resize(static_cast<size_t>(used));
    return out;
}

TEST(CFString, LengthAndCharactersCountUTF16Units)
{
    // "é" is one unit, "😀" (U+1F600) is two.
    CFStringRef string = CFStringCreateWithCString(nullptr, "a\xC3\xA9\xF0\x9F\x98\x80", kCFStringEncodingUTF8);
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(CFStringGetLength(string), 4);
    UniChar units[4];
    CFStringGetCharacters(string, CFRangeMake(0, 4), units);
    EXPECT_EQ(units[0], 'a');
    EXPECT_EQ(units[1], 0xE9);
    EXPECT_EQ(units[2], 0xD83D);
    EXPECT_EQ(units[3], 0xDE00);
    // Building back from the four units, the surrogate pair included, must give a string equal to
    // the one made from UTF-8.
    CFStringRef back = CFStringCreateWithCharacters(nullptr, units, 4);
    EXPECT_TRUE(CFEqual(string, back));
    CFRelease(back);
    CFRelease(string);
}

TEST(CFString, ConversionStopsAtTheFirstUnrepresentableCharacterUnlessALossByteIsGiven)
{
    // "aé€" : é exists in Latin 1 and Mac Roman, € only in Mac Roman (0xDB), neither in ASCII.
    CFStringRef string = CFStringCreateWithCString(nullptr, "a\xC3\xA9\xE2\x82\xAC", kCFStringEncodingUTF8);
    struct Case {
        CFStringEncoding encoding;
        UInt8 lossByte;
        CFIndex converted;
        std::string bytes;
    };
    const Case cases[] = {
        {kCFStringEncodingASCII, 0, 1, "a"},
        {kCFStringEncodingISOLatin1, 0, 2, "a\xE9"},
        {kCFStringEncodingISOLatin1, '?', 3, "a\xE9?"},
        {kCFStringEncodingMacRoman, 0, 3, "a\x8E\xDB"},
        {kCFStringEncodingUTF8, 0, 3, "a\xC3\xA9\xE2\x82\xAC"},
        {kCFStringEncodingUTF16BE, 0, 3, std::string("\0a\0\xE9\x20\xAC", 6)},
    };
    // converted counts source characters, not bytes. With '?' as the loss byte, all three
    // characters count as converted. The UTF-16BE case gives six bytes for the same three
    // characters.
    for (const Case &c : cases) {
        CFIndex converted = -1;
        EXPECT_EQ(Convert(string, c.encoding, c.lossByte, &converted), c.bytes) << std::hex << c.encoding;
        EXPECT_EQ(converted, c.converted) << std::hex << c.encoding;
    }
    CFRelease(string);
}

TEST(CFString, CreationRefusesBytesTheEncodingDoesNotDefine)
{
    const UInt8 invalidUTF8[] = {0xC3, 0x28};
    const UInt8 overlong[] = {0xC0, 0xAF};
    const UInt8 highASCII[] = {0x80};
    EXPECT_EQ(CFStringCreateWithBytes(nullptr, invalidUTF8, 2, kCFStringEncodingUTF8, false), nullptr);
    EXPECT_EQ(CFStringCreateWithBytes(nullptr, overlong, 2, kCFStringEncodingUTF8, false), nullptr);
    EXPECT_EQ(CFStringCreateWithBytes(nullptr, highASCII, 1, kCFStringEncodingASCII, false), nullptr);
    const UniChar loneSurrogate[] = {0xD800, 'a'};
    // A high surrogate followed by a plain letter is not a pair, so creation from UTF-16 units
    // fails as the byte cases do.
    EXPECT_EQ(CFStringCreateWithCharacters(nullptr, loneSurrogate, 2), nullptr);

    // These bytes are valid Mac Roman, so creation succeeds, and the UTF-8 read back is the é€ of
    // the conversion test.
    const UInt8 macRoman[] = {0x8E, 0xDB};
    CFStringRef string = CFStringCreateWithBytes(nullptr, macRoman, 2, kCFStringEncodingMacRoman, false);
    CFIndex length = 0;
    EXPECT_STREQ(CFStringGetUTF8Bytes(string, &length), "\xC3\xA9\xE2\x82\xAC");
    CFRelease(string);
}

TEST(CFString, CompareIsExactUnlessAskedToFoldCase)
{
    // An exact comparison puts the uppercase string first, giving LessThan, and a proper prefix
    // also sorts first.
    EXPECT_EQ(CFStringCompare(CFSTR("Owner"), CFSTR("owner"), 0), kCFCompareLessThan);
    EXPECT_EQ(CFStringCompare(CFSTR("Owner"), CFSTR("owner"), kCFCompareCaseInsensitive), kCFCompareEqualTo);
    EXPECT_EQ(CFStringCompare(CFSTR("ab"), CFSTR("abc"), 0), kCFCompareLessThan);
    EXPECT_FALSE(CFEqual(CFSTR("Owner"), CFSTR("owner")));
}

TEST(CFString, FormatHandlesPrintfConversionsAndStrings)
{
    // Arguments are taken in order: %@ takes a CFString, %s a C string, and %lld a long long.
    CFStringRef formatted = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%d|%5.2f|%s|%@|%%|%lld|%x"), -3, 3.14159,
                                                     "text", CFSTR("str"), 1LL << 40, 255u);
    ASSERT_NE(formatted, nullptr);
    EXPECT_STREQ(CFStringGetUTF8Bytes(formatted, nullptr), "-3| 3.14|text|str|%|1099511627776|ff");
    CFRelease(formatted);
    // A %n conversion is refused outright, and the call returns null instead of a string.
    EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%n"), nullptr), nullptr);
}

} // namespace
