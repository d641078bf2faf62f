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

bool Base64Encode(const uint8_t *bytes, size_t length, std::string &out) noexcept
{
    try {
        out.clear();
        out.reserve((length + 2) / 3 * 4);
        size_t i = 0;
        for (; i + 3 <= length; i += 3) {
            const uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
            out.push_back(kAlphabet[(group >> 18) & 63]);
            out.push_back(kAlphabet[(group >> 12) & 63]);
            out.push_back(kAlphabet[(group >> 6) & 63]);
            out.push_back(kAlphabet[group & 63]);
        }
        if (i < length) {
            const bool two = (i + 1 < length);
            const uint32_t group = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
            out.push_back(kAlphabet[(group >> 18) & 63]);
            out.push_back(kAlphabet[(group >> 12) & 63]);
            out.push_back(two ? kAlphabet[(group >> 6) & 63] : '=');
            out.push_back('=');
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool Base64Decode(const char *text, size_t length, Base64Whitespace whitespace, std::vector<uint8_t> &out) noexcept
{
    try {
        out.clear();
        out.reserve(length / 4 * 3);
        uint32_t group = 0;
        int filled = 0;  // sextets in the current group
        int padding = 0; // '=' seen
        for (size_t i = 0; i < length; i++) {
            const unsigned char value = kDecode.value[static_cast<unsigned char>(text[i])];
            if (value == 65 && whitespace == Base64Whitespace::kSkip) {
                continue;
            }
            if (value > 64) {
                return false;
            }
            if (value == 64) {
                // Padding only completes a group of two or three sextets.
                if (filled + padding < 2) {
                    return false;
                }
                padding++;
                if (filled + padding == 4) {
                    if (filled == 2) {
                        out.push_back(static_cast<uint8_t>(group >> 4));
                    } else {
                        out.push_back(static_cast<uint8_t>(group >> 10));
                        out.push_back(static_cast<uint8_t>(group >> 2));
                    }
                    filled = 0;
                    group = 0;
                }
                continue;
            }
            if (padding > 0) {
                return false; // nothing may follow the padding
            }
            group = (group << 6) | value;
            if (++filled == 4) {
                out.push_back(static_cast<uint8_t>(group >> 16));
                out.push_back(static_cast<uint8_t>(group >> 8));
                out.push_back(static_cast<uint8_t>(group));
                filled = 0;
                group = 0;
            }
        }
        if (padding > 0) {
            // A pending group means the padding was incomplete ("QQ=").
            return filled == 0;
        }
        return filled == 0;
    } catch (const std::bad_alloc &) {
        return false;
    }
}
