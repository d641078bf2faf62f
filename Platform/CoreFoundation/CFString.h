// Strings hold Unicode text. Lengths, ranges and characters count UTF-16 units.
#pragma once

#include <cstdarg>

#include "Platform/CoreFoundation/CFBase.h"

struct CFStringObject : CFObject {
    // Layout shared with constant strings made by CFSTR; the value layer owns these fields.
    const char *bytes_;     // UTF-8, NUL-terminated
    uint32_t byteLength_;   // without the terminator
    int32_t utf16Length_;   // -1 until counted
};

typedef const CFStringObject *CFStringRef;

enum : CFStringEncoding {
    kCFStringEncodingMacRoman = 0,
    kCFStringEncodingISOLatin1 = 0x0201,
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUnicode = 0x0100,
    kCFStringEncodingUTF16 = 0x0100,
    kCFStringEncodingUTF16BE = 0x10000100,
    kCFStringEncodingUTF16LE = 0x14000100,
    kCFStringEncodingUTF8 = 0x08000100,
    kCFStringEncodingInvalidId = 0xffffffffU,
};

enum : CFOptionFlags {
    kCFCompareCaseInsensitive = 1,
    kCFCompareBackwards = 4,
    kCFCompareNonliteral = 16,
    kCFCompareNumerically = 64,
};

CFTypeID CFStringGetTypeID();

// Constant strings live for the whole process; retain and release leave them alone.
constexpr CFStringObject CFStringMakeConstant(const char *utf8, uint32_t byteLength)
{
    return CFStringObject{{1, static_cast<uint16_t>(kCFStringTypeID), 1 /* immortal */}, utf8,
                          byteLength, -1};
}
#define CFSTR(literal)                                                                         \
    ([]() -> CFStringRef {                                                                     \
        static CFStringObject constantString_ =                                                \
            CFStringMakeConstant("" literal, static_cast<uint32_t>(sizeof(literal) - 1));      \
        return &constantString_;                                                               \
    }())

// Creation. Bytes that do not decode in the given encoding give null; nothing is substituted.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr, CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8 *bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar *chars, CFIndex numChars);
CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef str);
// printf-style formats, plus %@ for a string argument. formatOptions is ignored.
CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, const void *formatOptions, CFStringRef format, ...);
CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef alloc, const void *formatOptions,
                                                 CFStringRef format, va_list arguments);

CFIndex CFStringGetLength(CFStringRef str);
UniChar CFStringGetCharacterAtIndex(CFStringRef str, CFIndex index);
void CFStringGetCharacters(CFStringRef str, CFRange range, UniChar *buffer);

// Converts the characters of range into encoding. Stops at the first character the encoding
// cannot represent, unless lossByte is non-zero, which then stands for it. With buffer null
// only the byte count is reported. Returns the number of characters converted.
CFIndex CFStringGetBytes(CFStringRef str, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8 *buffer, CFIndex maxBufLen,
                         CFIndex *usedBufLen);
Boolean CFStringGetCString(CFStringRef str, char *buffer, CFIndex bufferSize, CFStringEncoding encoding);
// The UTF-8 bytes, NUL-terminated, valid while the string lives (our own convenience).
const char *CFStringGetUTF8Bytes(CFStringRef str, CFIndex *byteLength);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);

// Exact, case-sensitive comparison by UTF-16 units unless kCFCompareCaseInsensitive (ASCII folding).
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options);
