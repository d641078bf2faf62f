/*
 * Keeps each string as UTF-8 bytes in one malloc block behind its header, and computes the UTF-16
 * length only on first use. Every constructor ends in MakeStringFromValidUTF8. UTF-8 input is
 * checked by IsValidUTF8, UTF-16 input goes through FromUTF16, and eight-bit input is decoded byte
 * by byte into UTF-8. Readers that index in UTF-16 units (GetLength, GetCharacters, GetBytes,
 * Compare) take a direct path when the string is ASCII, and otherwise convert the whole string
 * with ToUTF16 first. Formatting parses printf directives itself, passes each one to snprintf with
 * its argument, and adds %@ for describing values.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/CoreFoundation/CFInternal.h"
#include "Platform/CoreFoundation/TextEncodings.h"

using namespace cfinternal;

namespace {

// A string and its UTF-8 bytes live in one allocation: the bytes follow the header.
CFStringObject *AllocateString(size_t byteLength) noexcept
{
    // Longer inputs are refused so that the length fits the 32-bit byteLength_ field. The caller
    // gets null, just as when malloc fails.
    if (byteLength > UINT32_MAX - 1) {
        return nullptr;
    }
    // The block holds the header, then the bytes, then one terminating NUL, so bytes_ also works
    // as a C string (CFStringGetUTF8Bytes hands it out). DestroyString frees it with a single
    // free.
    void *memory = std::malloc(sizeof(CFStringObject) + byteLength + 1);
    if (memory == nullptr) {
        return nullptr;
    }
    auto *string = static_cast<CFStringObject *>(memory);
    InitHeader(string, kCFStringTypeID);
    char *bytes = static_cast<char *>(memory) + sizeof(CFStringObject);
    // Only the terminator is written here; MakeStringFromValidUTF8 fills the content bytes.
    bytes[byteLength] = '\0';
    string->bytes_ = bytes;
    string->byteLength_ = static_cast<uint32_t>(byteLength);
    // Negative means not yet counted; UTF16Length fills it in on first use.
    string->utf16Length_ = -1;
    return string;
}

// bytes_ points to const, so writing the freshly allocated bytes needs the cast.
char *BytesOf(CFStringObject *string) { return const_cast<char *>(string->bytes_); }

int32_t CountUTF16(const char *bytes, size_t length) noexcept
{
    // Every byte that is not a continuation byte starts a character; four-byte ones take two units.
    int32_t units = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        // Assumes valid UTF-8. "é" (C3 A9) counts 1 because A9 is a continuation byte; U+1F600 (F0
        // 9F 98 80) counts 2, a surrogate pair.
        if ((byte & 0xC0) != 0x80) {
            units += (byte >= 0xF0) ? 2 : 1;
        }
    }
    return units;
}

int32_t UTF16Length(CFStringRef string) noexcept
{
    // The count is stored in the object on the first call, so later calls return it without
    // scanning.
    if (string->utf16Length_ < 0) {
        const_cast<CFStringObject *>(string)->utf16Length_ = CountUTF16(string->bytes_, string->byteLength_);
    }
    return string->utf16Length_;
}

// Every multi-byte sequence gives fewer units than bytes (2 bytes to 1 unit, 3 to 1, 4 to 2), so
// equal counts mean every byte is ASCII.
bool IsASCII(CFStringRef string) noexcept { return UTF16Length(string) == static_cast<int32_t>(string->byteLength_); }

// The string as UTF-16 units; false when memory runs out.
bool ToUTF16(CFStringRef string, std::u16string &out) noexcept
{
    try {
        out.clear();
        out.reserve(static_cast<size_t>(UTF16Length(string)));
        const auto *p = reinterpret_cast<const unsigned char *>(string->bytes_);
        size_t remaining = string->byteLength_;
        while (remaining > 0) {
            uint32_t codePoint = 0;
            size_t used = DecodeUTF8(p, remaining, codePoint);
            HLV_ASSERT(used > 0); // stored strings are always valid UTF-8
            // Example: U+1F600 minus 0x10000 is 0xF600. Its top ten bits, 0x3D, give D83D and its
            // low ten bits, 0x200, give DE00.
            if (codePoint >= 0x10000) {
                codePoint -= 0x10000;
                out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
            } else {
                out.push_back(static_cast<char16_t>(codePoint));
            }
            p += used;
            remaining -= used;
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// UTF-16 units to UTF-8; unpaired surrogates fail.
bool FromUTF16(const UniChar *chars, size_t count, std::string &out) noexcept
{
    try {
        out.clear();
        // Each unit yields at least one UTF-8 byte, so count is the smallest possible size.
        out.reserve(count);
        for (size_t i = 0; i < count; i++) {
            uint32_t codePoint = chars[i];
            // A high surrogate is accepted only when a low one follows. D83D DE00 combines to
            // 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and i skips the second unit.
            if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
                if (i + 1 >= count || chars[i + 1] < 0xDC00 || chars[i + 1] > 0xDFFF) {
                    return false;
                }
                codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
                i++;
            } else if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
                return false;
            }
            char encoded[4];
            out.append(encoded, EncodeUTF8(codePoint, encoded));
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

CFStringRef MakeFromUTF8String(const std::string &utf8) noexcept
{
    // Only for text already known to be valid; no check is made here.
    return MakeStringFromValidUTF8(utf8.data(), utf8.size());
}

} // namespace

namespace cfinternal {

void DestroyString(CFStringObject *string) noexcept { std::free(string); }

bool IsValidUTF8(const char *bytes, size_t length) noexcept
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    size_t i = 0;
    while (i < length) {
        // ASCII bytes are skipped without decoding. DecodeUTF8 returns 0 for any sequence it
        // rejects.
        if (p[i] < 0x80) {
            i++;
            continue;
        }
        uint32_t codePoint;
        size_t used = DecodeUTF8(p + i, length - i, codePoint);
        if (used == 0) {
            return false;
        }
        i += used;
    }
    return true;
}

CFStringRef MakeStringFromValidUTF8(const char *utf8, size_t length) noexcept
{
    // Null for an over-long length or failed malloc. Length zero gives an empty string holding
    // only its terminator.
    CFStringObject *string = AllocateString(length);
    if (string != nullptr && length > 0) {
        std::memcpy(BytesOf(string), utf8, length);
    }
    return string;
}

} // namespace cfinternal

CFTypeID CFStringGetTypeID() { return kCFStringTypeID; }

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8 *bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation)
{
    HLV_ASSERT(numBytes >= 0 && (bytes != nullptr || numBytes == 0));
    const size_t length = static_cast<size_t>(numBytes);
    const char *text = reinterpret_cast<const char *>(bytes);
    switch (encoding) {
    case kCFStringEncodingUTF8:
        // Only an external representation loses a leading UTF-8 byte-order mark. The recursive
        // call passes false, so at most one mark is stripped.
        if (isExternalRepresentation && length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
            return CFStringCreateWithBytes(nullptr, bytes + 3, numBytes - 3, encoding, false);
        }
        return IsValidUTF8(text, length) ? MakeStringFromValidUTF8(text, length) : nullptr;
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16BE:
    case kCFStringEncodingUTF16LE: {
        // UTF-16 needs whole two-byte units; an odd count gives null.
        if (length % 2 != 0) {
            return nullptr;
        }
        bool bigEndian = (encoding == kCFStringEncodingUTF16BE);
        bool hostOrder = (encoding == kCFStringEncodingUTF16);
        size_t start = 0;
        // Only the unmarked UTF-16 encoding looks for a mark. With explicit BE or LE, a leading
        // mark stays in the string as the character U+FEFF.
        if (encoding == kCFStringEncodingUTF16 && length >= 2) {
            // A byte-order mark decides; without one the bytes are in host order.
            if (bytes[0] == 0xFE && bytes[1] == 0xFF) {
                bigEndian = true, hostOrder = false, start = 2;
            } else if (bytes[0] == 0xFF && bytes[1] == 0xFE) {
                bigEndian = false, hostOrder = false, start = 2;
            }
        }
        try {
            std::u16string units;
            units.reserve((length - start) / 2);
            for (size_t i = start; i < length; i += 2) {
                UniChar unit;
                if (hostOrder) {
                    // Host order is copied with memcpy, which needs no alignment of the byte
                    // buffer.
                    std::memcpy(&unit, bytes + i, 2);
                } else if (bigEndian) {
                    unit = static_cast<UniChar>((bytes[i] << 8) | bytes[i + 1]);
                } else {
                    unit = static_cast<UniChar>(bytes[i] | (bytes[i + 1] << 8));
                }
                units.push_back(static_cast<char16_t>(unit));
            }
            // CFStringCreateWithCharacters checks surrogate pairing, so unpaired surrogates yield
            // null here too.
            return CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar *>(units.data()),
                                                static_cast<CFIndex>(units.size()));
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    default:
        break;
    }
    // Besides UTF-8 and UTF-16, only eight-bit encodings are taken. Each byte maps to one code
    // point, and a negative result from DecodeEightBit marks an unmapped byte and fails the call.
    if (!IsEightBitEncoding(encoding)) {
        return nullptr;
    }
    try {
        std::string utf8;
        utf8.reserve(length);
        for (size_t i = 0; i < length; i++) {
            int32_t codePoint = DecodeEightBit(encoding, bytes[i]);
            if (codePoint < 0) {
                return nullptr;
            }
            char encoded[4];
            utf8.append(encoded, EncodeUTF8(static_cast<uint32_t>(codePoint), encoded));
        }
        return MakeFromUTF8String(utf8);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr, CFStringEncoding encoding)
{
    HLV_ASSERT(cStr != nullptr);
    HLV_ASSERT(encoding == kCFStringEncodingUTF8 || IsEightBitEncoding(encoding));
    // strlen sets the length, so the text ends at the first NUL byte.
    return CFStringCreateWithBytes(alloc, reinterpret_cast<const UInt8 *>(cStr),
                                   static_cast<CFIndex>(std::strlen(cStr)), encoding, false);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar *chars, CFIndex numChars)
{
    HLV_ASSERT(numChars >= 0 && (chars != nullptr || numChars == 0));
    std::string utf8;
    if (!FromUTF16(chars, static_cast<size_t>(numChars), utf8)) {
        return nullptr;
    }
    return MakeFromUTF8String(utf8);
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef str)
{
    HLV_ASSERT(str != nullptr);
    // The same object comes back with one more reference; the caller releases it like any created
    // string.
    return static_cast<CFStringRef>(CFRetain(str)); // strings never change, so sharing is a copy
}

CFIndex CFStringGetLength(CFStringRef str)
{
    HLV_ASSERT(str != nullptr);
    // The length is counted in UTF-16 units, not bytes: "é" has length 1 and U+1F600 has length 2.
    return UTF16Length(str);
}

UniChar CFStringGetCharacterAtIndex(CFStringRef str, CFIndex index)
{
    UniChar character = 0;
    // The range check in CFStringGetCharacters also covers index here.
    CFStringGetCharacters(str, CFRangeMake(index, 1), &character);
    return character;
}

void CFStringGetCharacters(CFStringRef str, CFRange range, UniChar *buffer)
{
    HLV_ASSERT(str != nullptr && buffer != nullptr);
    HLV_ASSERT(range.location >= 0 && range.length >= 0 && range.location + range.length <= UTF16Length(str));
    // In an ASCII string, byte i is UTF-16 unit i, so nothing needs converting.
    if (IsASCII(str)) {
        for (CFIndex i = 0; i < range.length; i++) {
            buffer[i] = static_cast<unsigned char>(str->bytes_[range.location + i]);
        }
        return;
    }
    std::u16string units;
    HLV_ASSERT(ToUTF16(str, units)); // no error channel here; callers size their buffers
    // The whole string is converted even when one unit is asked for, so reading characters one by
    // one from a non-ASCII string costs its full length on every call.
    std::memcpy(buffer, units.data() + range.location, static_cast<size_t>(range.length) * sizeof(UniChar));
}

CFIndex CFStringGetBytes(CFStringRef str, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8 *buffer, CFIndex maxBufLen,
                         CFIndex *usedBufLen)
{
    HLV_ASSERT(str != nullptr);
    HLV_ASSERT(range.location >= 0 && range.length >= 0 && range.location + range.length <= UTF16Length(str));
    // Cleared first so that early returns report zero bytes used.
    if (usedBufLen != nullptr) {
        *usedBufLen = 0;
    }
    if (!IsSupportedEncoding(encoding)) {
        return 0;
    }
    std::u16string units;
    if (!ToUTF16(str, units)) {
        return 0;
    }
    // A null buffer switches to counting: limit -1 makes room always true and put only adds up
    // sizes, so callers can learn the size they need.
    const CFIndex limit = (buffer == nullptr) ? -1 : maxBufLen;
    CFIndex used = 0;
    auto room = [&](CFIndex needed) { return limit < 0 || used + needed <= limit; };
    auto put = [&](const UInt8 *bytes, CFIndex count) {
        if (buffer != nullptr) {
            std::memcpy(buffer + used, bytes, static_cast<size_t>(count));
        }
        used += count;
    };

    const bool utf16 = (encoding == kCFStringEncodingUTF16 || encoding == kCFStringEncodingUTF16BE ||
                        encoding == kCFStringEncodingUTF16LE);
    const bool bigEndian = (encoding == kCFStringEncodingUTF16BE);
    const bool hostOrder = (encoding == kCFStringEncodingUTF16);
    // The mark goes out only for host-order UTF-16 as an external representation, and it is
    // written in host order.
    if (utf16 && isExternalRepresentation && hostOrder) {
        const UniChar bom = 0xFEFF;
        if (!room(2)) {
            return 0;
        }
        put(reinterpret_cast<const UInt8 *>(&bom), 2);
    }

    CFIndex converted = 0;
    CFIndex i = range.location;
    const CFIndex end = range.location + range.length;
    while (i < end) {
        uint32_t codePoint = units[static_cast<size_t>(i)];
        CFIndex unitsTaken = 1;
        // The pair counts only when the low half lies inside the range; a range ending between the
        // halves leaves the high one unpaired.
        bool paired = codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < end &&
                      units[static_cast<size_t>(i + 1)] >= 0xDC00 && units[static_cast<size_t>(i + 1)] <= 0xDFFF;
        if (paired) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[static_cast<size_t>(i + 1)] - 0xDC00u);
            unitsTaken = 2;
        }
        // UTF-8 cannot encode an unpaired surrogate, so it falls into the branch below as an
        // unrepresentable character. UTF-16 output copies it unchanged.
        const bool loneSurrogate = !paired && codePoint >= 0xD800 && codePoint <= 0xDFFF;
        UInt8 encoded[4];
        CFIndex count = 0;
        if (utf16) {
            for (CFIndex k = 0; k < unitsTaken; k++) {
                UniChar unit = units[static_cast<size_t>(i + k)];
                if (hostOrder) {
                    std::memcpy(encoded + 2 * k, &unit, 2);
                } else if (bigEndian) {
                    encoded[2 * k] = static_cast<UInt8>(unit >> 8), encoded[2 * k + 1] = static_cast<UInt8>(unit);
                } else {
                    encoded[2 * k] = static_cast<UInt8>(unit), encoded[2 * k + 1] = static_cast<UInt8>(unit >> 8);
                }
            }
            count = 2 * unitsTaken;
        } else if (encoding == kCFStringEncodingUTF8 && !loneSurrogate) {
            count = static_cast<CFIndex>(EncodeUTF8(codePoint, reinterpret_cast<char *>(encoded)));
        } else {
            int byte = loneSurrogate ? -1 : EncodeEightBit(encoding, codePoint);
            if (byte < 0) {
                // A lossByte of zero means no substitute character is allowed.
                if (lossByte == 0) {
                    break; // stop at the first character the encoding cannot represent
                }
                byte = lossByte;
            }
            encoded[0] = static_cast<UInt8>(byte);
            count = 1;
        }
        // A character whose bytes do not all fit ends the conversion without being split. Example:
        // "aé" in UTF-8 with maxBufLen 2 writes "a", then é needs 2 more bytes, so the result is 1
        // with usedBufLen 1.
        if (!room(count)) {
            break;
        }
        put(encoded, count);
        converted += unitsTaken;
        i += unitsTaken;
    }
    if (usedBufLen != nullptr) {
        *usedBufLen = used;
    }
    // The return counts UTF-16 units consumed; usedBufLen counts bytes.
    return converted;
}

Boolean CFStringGetCString(CFStringRef str, char *buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    HLV_ASSERT(str != nullptr && buffer != nullptr);
    // At least one byte is needed for the terminator.
    if (bufferSize <= 0) {
        return false;
    }
    const CFIndex length = CFStringGetLength(str);
    CFIndex used = 0;
    // One byte is held back for the NUL. Because lossByte is 0, an unrepresentable character stops
    // the conversion early, just as a full buffer does.
    CFIndex converted = CFStringGetBytes(str, CFRangeMake(0, length), encoding, 0, false,
                                         reinterpret_cast<UInt8 *>(buffer), bufferSize - 1, &used);
    // Both a short buffer and an unrepresentable character leave converted below length.
    if (converted != length) {
        return false;
    }
    buffer[used] = '\0';
    return true;
}

const char *CFStringGetUTF8Bytes(CFStringRef str, CFIndex *byteLength)
{
    HLV_ASSERT(str != nullptr);
    if (byteLength != nullptr) {
        *byteLength = str->byteLength_;
    }
    // The pointer stays valid only while the string lives, and it is NUL-terminated because of
    // AllocateString.
    return str->bytes_;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    // The bound is per UTF-16 unit: one unit takes at most 3 UTF-8 bytes, and a pair takes 4. No
    // terminator or byte-order mark is included.
    if (encoding == kCFStringEncodingUTF8) {
        return length * 3;
    }
    if (IsEightBitEncoding(encoding)) {
        return length;
    }
    return length * 2;
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options)
{
    HLV_ASSERT(a != nullptr && b != nullptr);
    // Only A to Z are folded, in both paths; all other characters compare by their raw unit value.
    auto fold = [options](UniChar unit) -> UniChar {
        if ((options & kCFCompareCaseInsensitive) && unit >= 'A' && unit <= 'Z') {
            return static_cast<UniChar>(unit - 'A' + 'a');
        }
        return unit;
    };
    // When both strings are ASCII, bytes equal units and no conversion is needed.
    if (IsASCII(a) && IsASCII(b)) {
        const size_t common = std::min(a->byteLength_, b->byteLength_);
        for (size_t i = 0; i < common; i++) {
            UniChar x = fold(static_cast<unsigned char>(a->bytes_[i]));
            UniChar y = fold(static_cast<unsigned char>(b->bytes_[i]));
            if (x != y) {
                return x < y ? kCFCompareLessThan : kCFCompareGreaterThan;
            }
        }
        if (a->byteLength_ == b->byteLength_) {
            return kCFCompareEqualTo;
        }
        // When one string is a prefix of the other, the shorter sorts first: "ab" is less than
        // "abc".
        return a->byteLength_ < b->byteLength_ ? kCFCompareLessThan : kCFCompareGreaterThan;
    }
    std::u16string x, y;
    HLV_ASSERT(ToUTF16(a, x) && ToUTF16(b, y)); // comparison has no error channel
    const size_t common = std::min(x.size(), y.size());
    // Comparison is by UTF-16 unit, so characters above U+FFFF, stored as D800 to DFFF units, sort
    // below U+E000 to U+FFFF.
    for (size_t i = 0; i < common; i++) {
        UniChar p = fold(x[i]), q = fold(y[i]);
        if (p != q) {
            return p < q ? kCFCompareLessThan : kCFCompareGreaterThan;
        }
    }
    if (x.size() == y.size()) {
        return kCFCompareEqualTo;
    }
    return x.size() < y.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}

namespace {

// Formats one printf conversion (directive holds "%...c") with the next argument.
bool AppendConversion(std::string &out, const std::string &directive, char conversion, const std::string &lengthModifier,
                      va_list &arguments)
{
    // snprintf returns the full length it needs. Results under 128 bytes are used directly; larger
    // ones are formatted again into an exact buffer (needed 200 gives a 201-byte string).
    char small[128];
    int needed = 0;
    auto format = [&](auto value) {
        needed = std::snprintf(small, sizeof(small), directive.c_str(), value);
        if (needed < 0) {
            return false;
        }
        if (static_cast<size_t>(needed) < sizeof(small)) {
            out.append(small, static_cast<size_t>(needed));
            return true;
        }
        std::string large(static_cast<size_t>(needed) + 1, '\0');
        std::snprintf(large.data(), large.size(), directive.c_str(), value);
        out.append(large.data(), static_cast<size_t>(needed));
        return true;
    };
    // The length modifier picks the va_arg type. "h" and "hh" fall through to int, which matches
    // what arguments are promoted to.
    const bool isLong = lengthModifier == "l";
    const bool isLongLong = lengthModifier == "ll" || lengthModifier == "q" || lengthModifier == "j";
    const bool isSize = lengthModifier == "z" || lengthModifier == "t";
    switch (conversion) {
    case 'd':
    case 'i':
    case 'c':
        // %c also reads an int, because char arguments are promoted.
        if (isLongLong) return format(va_arg(arguments, long long));
        if (isLong || isSize) return format(va_arg(arguments, long));
        return format(va_arg(arguments, int));
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        if (isLongLong) return format(va_arg(arguments, unsigned long long));
        if (isLong || isSize) return format(va_arg(arguments, unsigned long));
        return format(va_arg(arguments, unsigned int));
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        // Only "L" reads a long double; float arguments arrive promoted to double.
        if (lengthModifier == "L") return format(va_arg(arguments, long double));
        return format(va_arg(arguments, double));
    case 's':
        // Wide-string forms such as %ls are refused.
        if (!lengthModifier.empty()) return false;
        return format(va_arg(arguments, const char *));
    case 'p':
        return format(va_arg(arguments, void *));
    default:
        return false; // %n and anything unknown are refused
    }
}

void AppendDescription(std::string &out, CFTypeRef value)
{
    // A null value is shown as "(null)".
    if (value == nullptr) {
        out += "(null)";
        return;
    }
    switch (CFGetTypeID(value)) {
    case kCFStringTypeID: {
        auto *string = static_cast<CFStringRef>(value);
        // The string's own UTF-8 bytes go in unquoted.
        out.append(string->bytes_, string->byteLength_);
        break;
    }
    case kCFNumberTypeID: {
        auto *number = static_cast<const NumberImpl *>(value);
        char text[64];
        if (number->isFloat) {
            // 17 significant digits are enough to read the same double back.
            std::snprintf(text, sizeof(text), "%.17g", number->real);
        } else {
            std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(number->integer));
        }
        out += text;
        break;
    }
    case kCFBooleanTypeID:
        out += CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false";
        break;
    default: {
        char text[64];
        // Other kinds show only their numeric type id.
        std::snprintf(text, sizeof(text), "<value of type %lu>", CFGetTypeID(value));
        out += text;
        break;
    }
    }
}

} // namespace

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, const void *, CFStringRef format, va_list arguments)
{
    HLV_ASSERT(format != nullptr);
    // This works on a copy that is ended below, so the caller's list is left as it was. The copy
    // can also be passed by reference to AppendConversion, which advances it.
    va_list args;
    va_copy(args, arguments);
    CFStringRef result = nullptr;
    try {
        std::string out;
        const char *p = format->bytes_;
        const char *end = p + format->byteLength_;
        bool ok = true;
        while (ok && p < end) {
            if (*p != '%') {
                // Literal bytes are copied one at a time, so multi-byte UTF-8 text passes through
                // whole.
                out.push_back(*p++);
                continue;
            }
            std::string directive = "%";
            p++;
            // printf flags, plus the apostrophe for grouping, are copied into the directive as
            // written.
            while (p < end && std::strchr("-+ #0'", *p) != nullptr) {
                directive.push_back(*p++);
            }
            // A '*' reads an int argument and writes it in as decimal, so snprintf never sees '*'.
            // For "%*d" with 5 and 42, the directive becomes "%5d".
            auto takeNumber = [&]() {
                if (p < end && *p == '*') {
                    directive += std::to_string(va_arg(args, int));
                    p++;
                }
                while (p < end && *p >= '0' && *p <= '9') {
                    directive.push_back(*p++);
                }
            };
            takeNumber();
            if (p < end && *p == '.') {
                directive.push_back(*p++);
                takeNumber();
            }
            std::string lengthModifier;
            // All modifier letters are gathered; AppendConversion matches only the exact strings
            // it knows.
            while (p < end && std::strchr("hlqjztL", *p) != nullptr) {
                lengthModifier.push_back(*p++);
            }
            // A format that ends inside a directive fails the whole call.
            if (p >= end) {
                ok = false;
                break;
            }
            const char conversion = *p++;
            if (conversion == '%') {
                out.push_back('%');
            } else if (conversion == '@') {
                // %@ reads a CFTypeRef and ignores any flags, width or precision collected for it.
                AppendDescription(out, va_arg(args, CFTypeRef));
            } else {
                // "q" is not a C modifier, so snprintf gets "ll" ("%qd" becomes "%lld"), while
                // AppendConversion still sees "q" to pick the type.
                directive += (lengthModifier == "q") ? std::string("ll") : lengthModifier;
                directive.push_back(conversion);
                ok = AppendConversion(out, directive, conversion, lengthModifier, args);
            }
        }
        // %s and %c can insert any bytes, so the result is checked as UTF-8. Invalid output, like
        // any failed directive, gives null.
        if (ok && IsValidUTF8(out.data(), out.size())) {
            result = MakeFromUTF8String(out);
        }
    } catch (const std::bad_alloc &) {
        result = nullptr;
    }
    va_end(args);
    return result;
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, const void *formatOptions, CFStringRef format, ...)
{
    va_list arguments;
    // A varargs wrapper that builds the list and hands the work to
    // CFStringCreateWithFormatAndArguments.
    va_start(arguments, format);
    CFStringRef result = CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, arguments);
    va_end(arguments);
    return result;
}
