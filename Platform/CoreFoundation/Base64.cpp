/*
 * Encodes bytes as Base64 text and decodes text back to bytes, with a 256-entry table built at
 * compile time that classifies each input byte. Encoding turns every three bytes into four
 * alphabet characters and pads a final one or two bytes with '='. Decoding sizes its output for
 * the worst case before it starts. It takes whole four-character groups on a fast path and falls
 * back to a per-byte state (group, filled, padding) for white space, padding and partial groups,
 * then trims the output to what was written.
 */
#include "Platform/CoreFoundation/Base64.h"

#include <new>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for alphabet bytes, 64 for '=', 65 for skippable white space, 66 for anything else.
struct DecodeTable {
    unsigned char value[256];
    constexpr DecodeTable() : value()
    {
        for (int i = 0; i < 256; i++) value[i] = 66;
        for (int i = 0; i < 64; i++) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        value[static_cast<unsigned char>('=')] = 64;
        value[static_cast<unsigned char>(' ')] = 65;
        value[static_cast<unsigned char>('\t')] = 65;
        value[static_cast<unsigned char>('\n')] = 65;
        value[static_cast<unsigned char>('\r')] = 65;
    }
};
constexpr DecodeTable kDecode;

} // namespace

void Base64EncodeInto(const uint8_t *bytes, size_t length, char *out) noexcept
{
    size_t i = 0;
    // Each three bytes make a 24-bit group that is cut into four 6-bit indices. For example, 0x4D
    // 0x61 0x6E gives 0x4D616E, whose top six bits are 19, the alphabet's 'T'.
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out[0] = kAlphabet[(group >> 18) & 63];
        out[1] = kAlphabet[(group >> 12) & 63];
        out[2] = kAlphabet[(group >> 6) & 63];
        out[3] = kAlphabet[group & 63];
        out += 4;
    }
    // One or two bytes are left over. With length 4 the loop stops at i = 3 and two is false, so
    // two characters and "==" are written. Two leftover bytes give three characters and one '='.
    if (i < length) {
        const bool two = (i + 1 < length);
        const uint32_t group = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
        out[0] = kAlphabet[(group >> 18) & 63];
        out[1] = kAlphabet[(group >> 12) & 63];
        out[2] = two ? kAlphabet[(group >> 6) & 63] : '=';
        out[3] = '=';
    }
}

bool Base64Encode(const uint8_t *bytes, size_t length, std::string &out) noexcept
{
    try {
        // Resizing to the exact length lets the encoder write straight into the string. Catching
        // bad_alloc keeps the function noexcept.
        out.resize(Base64EncodedLength(length));
    } catch (const std::bad_alloc &) {
        return false;
    }
    Base64EncodeInto(bytes, length, out.data());
    return true;
}

bool Base64Decode(const char *text, size_t length, Base64Whitespace whitespace, std::vector<uint8_t> &out) noexcept
{
    try {
        out.resize(length / 4 * 3 + 3); // every 4 characters give at most 3 bytes
    } catch (const std::bad_alloc &) {
        return false;
    }
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    uint8_t *written = out.data();
    uint32_t group = 0;
    int filled = 0;  // sextets in the current group
    int padding = 0; // '=' seen
    size_t i = 0;
    while (i < length) {
        // Whole groups of four alphabet characters, the bulk of any body, go without the checks below.
        while (filled == 0 && padding == 0 && i + 4 <= length) {
            const uint32_t a = kDecode.value[in[i]], b = kDecode.value[in[i + 1]];
            const uint32_t c = kDecode.value[in[i + 2]], d = kDecode.value[in[i + 3]];
            // Padding, blanks and bad bytes all classify as 64 or more, so one OR catches any of
            // them and hands the rest to the per-byte path.
            if ((a | b | c | d) >= 64) {
                break;
            }
            const uint32_t whole = (a << 18) | (b << 12) | (c << 6) | d;
            written[0] = static_cast<uint8_t>(whole >> 16);
            written[1] = static_cast<uint8_t>(whole >> 8);
            written[2] = static_cast<uint8_t>(whole);
            written += 3;
            i += 4;
        }
        if (i == length) {
            break;
        }
        const unsigned char value = kDecode.value[in[i++]];
        if (value == 65 && whitespace == Base64Whitespace::kSkip) {
            continue;
        }
        if (value > 64) {
            return false;
        }
        // "QQ==" leaves filled at 2 and gives one byte, group >> 4, which drops the four zero bits
        // below it. "QUI=" leaves filled at 3, 18 bits, and gives two bytes.
        if (value == 64) {
            // Padding only completes a group of two or three sextets.
            if (filled + padding < 2) {
                return false;
            }
            padding++;
            if (filled + padding == 4) {
                if (filled == 2) {
                    *written++ = static_cast<uint8_t>(group >> 4);
                } else {
                    *written++ = static_cast<uint8_t>(group >> 10);
                    *written++ = static_cast<uint8_t>(group >> 2);
                }
                filled = 0;
                group = 0;
            }
            continue;
        }
        // Once padding has started, any further alphabet character fails the decode.
        if (padding > 0) {
            return false; // nothing may follow the padding
        }
        group = (group << 6) | value;
        if (++filled == 4) {
            *written++ = static_cast<uint8_t>(group >> 16);
            *written++ = static_cast<uint8_t>(group >> 8);
            *written++ = static_cast<uint8_t>(group);
            filled = 0;
            group = 0;
        }
    }
    // Shrinks the worst-case buffer to the bytes actually produced.
    out.resize(static_cast<size_t>(written - out.data()));
    // A pending group means the text stopped mid-group, or the padding was incomplete ("QQ=").
    return filled == 0;
}
