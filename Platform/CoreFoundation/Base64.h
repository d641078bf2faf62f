// RFC 4648 Base64 (standard alphabet, "=" padding, no line breaks when encoding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class Base64Whitespace {
    kRefuse, // any byte outside the alphabet and padding fails the decode
    kSkip,   // blanks, tabs and line breaks are passed over (XML <data> bodies)
};

constexpr size_t Base64EncodedLength(size_t length) { return (length + 2) / 3 * 4; }
// Writes exactly Base64EncodedLength(length) characters, no terminator.
void Base64EncodeInto(const uint8_t *bytes, size_t length, char *out) noexcept;

// Both return false when memory runs out or, for decoding, when the text is not valid
// Base64; out is then unspecified.
bool Base64Encode(const uint8_t *bytes, size_t length, std::string &out) noexcept;
bool Base64Decode(const char *text, size_t length, Base64Whitespace whitespace,
                  std::vector<uint8_t> &out) noexcept;
