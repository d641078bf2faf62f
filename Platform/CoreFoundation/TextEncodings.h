// The 8-bit and Unicode encodings of the string layer, one code point at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/CoreFoundation/CFBase.h"

namespace cfinternal {

bool IsSupportedEncoding(CFStringEncoding encoding) noexcept;
bool IsEightBitEncoding(CFStringEncoding encoding) noexcept;

// Code point of one byte in an 8-bit encoding, or -1 when the byte has none (ASCII above 0x7F).
int32_t DecodeEightBit(CFStringEncoding encoding, uint8_t byte) noexcept;
// Byte for a code point in an 8-bit encoding, or -1 when the encoding cannot represent it.
int EncodeEightBit(CFStringEncoding encoding, uint32_t codePoint) noexcept;

// Decodes one UTF-8 sequence at text (length bytes available). Returns its length and sets
// codePoint, or 0 for an invalid, overlong, surrogate or truncated sequence.
size_t DecodeUTF8(const unsigned char *text, size_t length, uint32_t &codePoint) noexcept;
// Writes codePoint as UTF-8 into out (4 bytes room); returns the byte count.
size_t EncodeUTF8(uint32_t codePoint, char *out) noexcept;

} // namespace cfinternal
