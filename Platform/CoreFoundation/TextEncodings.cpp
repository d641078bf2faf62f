/*
 * Converts single code points between Unicode and the supported 8-bit encodings and UTF-8. Mac
 * Roman maps its upper half through a 128-entry table indexed by byte minus 0x80, used for both
 * directions; ISO Latin 1 maps each byte to the equal code point, and ASCII takes only bytes below
 * 0x80. UTF-8 decoding accepts only shortest-form scalar values, while encoding expects a valid
 * code point.
 */
#include "Platform/CoreFoundation/TextEncodings.h"

#include "Platform/CoreFoundation/CFString.h"

namespace cfinternal {

namespace {

// Code points of the Mac Roman bytes 0x80 to 0xFF.
const uint16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

} // namespace

// True only for the three encodings with one byte per character.
bool IsEightBitEncoding(CFStringEncoding encoding) noexcept
{
    return encoding == kCFStringEncodingMacRoman || encoding == kCFStringEncodingASCII ||
           encoding == kCFStringEncodingISOLatin1;
}

// kCFStringEncodingUnicode has the same value as UTF-16, so it is accepted too.
bool IsSupportedEncoding(CFStringEncoding encoding) noexcept
{
    return IsEightBitEncoding(encoding) || encoding == kCFStringEncodingUTF8 ||
           encoding == kCFStringEncodingUTF16 || encoding == kCFStringEncodingUTF16BE ||
           encoding == kCFStringEncodingUTF16LE;
}

int32_t DecodeEightBit(CFStringEncoding encoding, uint8_t byte) noexcept
{
    // All three 8-bit encodings agree with ASCII below 0x80.
    if (byte < 0x80) {
        return byte;
    }
    // ASCII reaches the default case: it has no character for the upper half.
    switch (encoding) {
    case kCFStringEncodingISOLatin1:
        return byte;
    case kCFStringEncodingMacRoman:
        return kMacRomanHigh[byte - 0x80];
    default:
        return -1;
    }
}

int EncodeEightBit(CFStringEncoding encoding, uint32_t codePoint) noexcept
{
    // Below 0x80 the byte equals the code point in each 8-bit encoding.
    if (codePoint < 0x80) {
        return static_cast<int>(codePoint);
    }
    switch (encoding) {
    case kCFStringEncodingISOLatin1:
        return codePoint < 0x100 ? static_cast<int>(codePoint) : -1;
    case kCFStringEncodingMacRoman:
        // Linear search of the table used for decoding, so decoding the returned byte gives the
        // code point back.
        for (int i = 0; i < 128; i++) {
            if (kMacRomanHigh[i] == codePoint) {
                return 0x80 + i;
            }
        }
        return -1;
    default:
        return -1;
    }
}

size_t DecodeUTF8(const unsigned char *text, size_t length, uint32_t &codePoint) noexcept
{
    if (length == 0) {
        return 0;
    }
    unsigned char lead = text[0];
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    size_t needed;
    uint32_t value;
    uint32_t minimum;
    // The lead byte's high bits give the sequence length and its low bits the first value bits;
    // minimum is the smallest code point needing that length. Continuation bytes (0x80 to 0xBF)
    // and bytes from 0xF8 up are refused as leads.
    if ((lead & 0xE0) == 0xC0) {
        needed = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        needed = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        needed = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is refused.
    if (length < needed) {
        return 0;
    }
    for (size_t i = 1; i < needed; i++) {
        if ((text[i] & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds 6 bits; for C3 A9 the value goes from 0x03 to (0x03 << 6) |
        // 0x29 = 0xE9.
        value = (value << 6) | (text[i] & 0x3F);
    }
    // Refuses overlong forms (C0 80 gives 0, under the 0x80 minimum), values past 0x10FFFF such as
    // those from leads F5 to F7, and UTF-16 surrogate values.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    codePoint = value;
    return needed;
}

// Callers pass a code point no greater than 0x10FFFF; the byte count follows from the value alone.
size_t EncodeUTF8(uint32_t codePoint, char *out) noexcept
{
    if (codePoint < 0x80) {
        out[0] = static_cast<char>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    // For example 0x20AC gives E2 82 AC.
    if (codePoint < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    // Four bytes carry 21 bits: 3 in the lead and 6 in each continuation byte.
    out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 4;
}

} // namespace cfinternal
