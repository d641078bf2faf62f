#include "DesktopUtilities/DesktopUtilities.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "Platform/Assert/Assert.h"
#include "Platform/Clock/Clock.h"
#include "Platform/CoreFoundation/CFURL.h"
#include "Platform/Script/Script.h"

namespace {

struct CFReleaser {
    void operator()(CFTypeRef object) const { CFRelease(object); }
};
template <typename T>
using ScopedCF = std::unique_ptr<const T, CFReleaser>;

// The encoder's four states. "Literal then run" means a run was written right after a literal
// that could still grow, so a following lone byte may fold a two-byte run back into it.
enum class PackState { base, literal, run, literalThenRun };

class PackBitsWriter {
public:
    explicit PackBitsWriter(uint8_t *dest) : dest_(dest) {}

    uint8_t *position() const { return dest_; }

    void Add(uint8_t byte, int count)
    {
        if (state_ == PackState::literalThenRun) {
            LeaveLiteralThenRun(count == 1);
        }
        if (count == 1) {
            AddLiteralByte(byte);
        } else {
            AddRun(byte, count);
        }
    }

private:
    void AddLiteralByte(uint8_t byte)
    {
        if (state_ == PackState::literal) {
            *dest_++ = byte;
            if (++*literalHeader_ == 127) { // 128 bytes: this literal is full
                state_ = PackState::base;
            }
            return;
        }
        literalHeader_ = dest_;
        *dest_++ = 0;
        *dest_++ = byte;
        state_ = PackState::literal;
    }

    void AddRun(uint8_t byte, int count)
    {
        state_ = state_ == PackState::literal ? PackState::literalThenRun : PackState::run;
        while (count > 128) {
            WriteRun(byte, 128);
            count -= 128;
        }
        if (count == 1) {
            AddLiteralByte(byte);
        } else {
            WriteRun(byte, count);
        }
    }

    void WriteRun(uint8_t byte, int count)
    {
        lastRunHeader_ = dest_;
        *dest_++ = static_cast<uint8_t>(1 - count);
        *dest_++ = byte;
    }

    // Literal, two-byte run, lone byte costs more than one literal of all of them. The run
    // must sit right after the literal's last byte: after a run longer than 128 it does not.
    void LeaveLiteralThenRun(bool loneByteFollows)
    {
        const bool adjacent = lastRunHeader_ == literalHeader_ + *literalHeader_ + 2;
        if (loneByteFollows && *lastRunHeader_ == 0xFF && *literalHeader_ <= 125 && adjacent) {
            *literalHeader_ += 2;
            lastRunHeader_[0] = lastRunHeader_[1];
            state_ = *literalHeader_ == 127 ? PackState::base : PackState::literal;
        } else {
            state_ = PackState::run;
        }
    }

    uint8_t *dest_;
    PackState state_ = PackState::base;
    uint8_t *literalHeader_ = nullptr;
    uint8_t *lastRunHeader_ = nullptr;
};

// Backslashes first, so the backslashes added before quotes are not doubled again.
std::string EscapeForScriptLiteral(const char *path)
{
    std::string escaped;
    for (const char *c = path; *c != '\0'; c++) {
        if (*c == '\\' || *c == '"') {
            escaped += '\\';
        }
        escaped += *c;
    }
    return escaped;
}

void RunInformationWindowScripts(const char *path)
{
    const std::string escaped = EscapeForScriptLiteral(path);
    ScopedCF<CFStringObject> escapedPath(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(escaped.data()),
                                                                 static_cast<CFIndex>(escaped.size()),
                                                                 kCFStringEncodingUTF8, false));
    if (escapedPath == nullptr) {
        return;
    }
    // The round trip through a URL normalises the path (absolute, no repeated or trailing slashes).
    ScopedCF<CFURLObject> url(CFURLCreateWithFileSystemPath(nullptr, escapedPath.get(), kCFURLPOSIXPathStyle, false));
    if (url == nullptr) {
        return;
    }
    ScopedCF<CFStringObject> normalisedPath(CFURLCopyFileSystemPath(url.get(), kCFURLPOSIXPathStyle));
    if (normalisedPath == nullptr) {
        return;
    }
    ScopedCF<CFStringObject> openScript(CFStringCreateWithFormat(
        nullptr, nullptr, CFSTR("Tell Application \"Finder\" to open information window of (posix file \"%@\" as alias)"),
        normalisedPath.get()));
    if (openScript == nullptr) {
        return;
    }
    // Script errors are not collected: the user simply sees no window.
    (void)ExecuteScriptSource(CFSTR("Tell Application \"Finder\" to activate"));
    (void)ExecuteScriptSource(openScript.get());
}

} // namespace

uint32_t CurrentTickCount()
{
    return TickCount();
}

void *CopyBytesWithExtra(const void *object, size_t size, size_t extraBytes) noexcept
{
    if (object == nullptr || extraBytes > SIZE_MAX - size) {
        return nullptr;
    }
    void *copy = std::calloc(1, size + extraBytes);
    if (copy != nullptr) {
        std::memcpy(copy, object, size);
    }
    return copy;
}

void PackBitsEncode(const uint8_t **source, uint8_t **dest, int16_t sourceCount)
{
    HLV_ASSERT(source != nullptr && dest != nullptr);
    HLV_ASSERT(sourceCount <= 0 || (*source != nullptr && *dest != nullptr));
    const uint8_t *from = *source;
    PackBitsWriter writer(*dest);
    int remaining = sourceCount;
    while (remaining > 0) {
        const uint8_t byte = *from;
        int equal = 1;
        while (equal < remaining && from[equal] == byte) {
            equal++;
        }
        // A pair costs as much packed as in a literal; the second byte starts the next step.
        const int taken = equal == 2 ? 1 : equal;
        writer.Add(byte, taken);
        from += taken;
        remaining -= taken;
    }
    *source = from;
    *dest = writer.position();
}

void PackBitsDecode(const uint8_t **source, uint8_t **dest, int16_t destCount)
{
    HLV_ASSERT(source != nullptr && dest != nullptr);
    HLV_ASSERT(destCount <= 0 || (*source != nullptr && *dest != nullptr));
    const uint8_t *from = *source;
    uint8_t *to = *dest;
    int remaining = destCount;
    while (remaining > 0) {
        const int header = static_cast<int8_t>(*from++);
        if (header >= 0) {
            const int count = std::min(header + 1, remaining);
            std::memcpy(to, from, static_cast<size_t>(count));
            from += count;
            to += count;
            remaining -= count;
        } else if (header != -128) {
            const int count = std::min(1 - header, remaining);
            std::memset(to, *from++, static_cast<size_t>(count));
            to += count;
            remaining -= count;
        }
    }
    *source = from;
    *dest = to;
}

void ShowFinderInformationWindow(const char *path)
{
    HLV_ASSERT(path != nullptr);
    try {
        RunInformationWindowScripts(path);
    } catch (...) {
        // Nothing to report to: the window just does not appear.
    }
}

void PascalStringToCString(ConstStr255Param pascalString, char cString[256])
{
    HLV_ASSERT(pascalString != nullptr && cString != nullptr);
    ScopedCF<CFStringObject> text(
        CFStringCreateWithBytes(nullptr, pascalString + 1, pascalString[0], kCFStringEncodingMacRoman, false));
    if (text == nullptr) {
        return;
    }
    if (!CFStringGetCString(text.get(), cString, 256, kCFStringEncodingMacRoman)) {
        std::memset(cString, 0, 256);
    }
}

OSStatus GetHFSUniStrFromString(CFStringRef theString, HFSUniStr255 *uniStr)
{
    return FSGetHFSUniStrFromString(theString, uniStr);
}

CFStringRef CreateStringFromHFSUniStr(CFAllocatorRef alloc, const HFSUniStr255 *uniStr)
{
    return FSCreateStringFromHFSUniStr(alloc, uniStr);
}

bool UTCDateTimeIsZero(UTCDateTime dateTime)
{
    return dateTime.highSeconds == 0 && dateTime.lowSeconds == 0;
}

CFDateRef DateFromUTCDateTime(UTCDateTime dateTime)
{
    if (UTCDateTimeIsZero(dateTime)) {
        return nullptr;
    }
    const int64_t seconds = (static_cast<int64_t>(dateTime.highSeconds) << 32) | dateTime.lowSeconds;
    CFAbsoluteTime interval = static_cast<CFAbsoluteTime>(seconds - kUTCDateTimeEpochOffset);
    if (dateTime.fraction != 0) {
        interval += dateTime.fraction / 65535.0;
    }
    return CFDateCreate(nullptr, interval);
}

void UTCDateTimeFromDate(CFDateRef date, UTCDateTime *dateTime)
{
    HLV_ASSERT(dateTime != nullptr);
    UTCDateTime record{0, 1, 0};
    const CFAbsoluteTime interval = date != nullptr ? CFDateGetAbsoluteTime(date) : NAN;
    if (!std::isnan(interval)) {
        // Far beyond the 48 bits the record keeps; the bound only keeps the conversion defined.
        constexpr double kLimit = 0x1p60;
        const double bounded = std::clamp(interval, -kLimit, kLimit);
        // Rounded down rather than toward zero, so the fraction of a date before 2001 stays
        // non-negative and the record still lies within 1/65535 second of the date.
        const double whole = std::floor(bounded);
        const double rest = bounded - whole;
        const uint64_t seconds = static_cast<uint64_t>(static_cast<int64_t>(whole) + kUTCDateTimeEpochOffset);
        record.lowSeconds = static_cast<UInt32>(seconds);
        record.highSeconds = static_cast<UInt16>(seconds >> 32);
        record.fraction = rest == 0 ? 0 : static_cast<UInt16>(rest * 65535.0);
    }
    *dateTime = record;
}

int CompareUTCDateTimes(const UTCDateTime *a, const UTCDateTime *b)
{
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    // One 64-bit key per record; the fields are read by value, never bound to a reference,
    // since lowSeconds is not 4-byte aligned in the packed record.
    const auto key = [](const UTCDateTime *d) {
        const uint64_t high = d->highSeconds;
        const uint64_t low = d->lowSeconds;
        const uint64_t fraction = d->fraction;
        return high << 48 | low << 16 | fraction;
    };
    const uint64_t first = key(a);
    const uint64_t second = key(b);
    return first < second ? -1 : (second < first ? 1 : 0);
}

void FillRandomDigits(char *buffer, int32_t count)
{
    HLV_ASSERT(count <= 0 || buffer != nullptr);
    std::srand(TickCount());
    for (int32_t i = 0; i < count; i++) {
        buffer[i] = static_cast<char>('0' + std::rand() % 10);
    }
}

IOPMAssertionID PreventIdleSleep(CFStringRef name)
{
    HLV_ASSERT(name != nullptr);
    IOPMAssertionID assertion = kIOPMNullAssertionID;
    if (IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep, kIOPMAssertionLevelOn, name,
                                    &assertion) != kIOReturnSuccess) {
        return kIOPMNullAssertionID;
    }
    return assertion;
}

IOPMAssertionID PreventIdleSleepForNetwork(CFStringRef name)
{
    HLV_ASSERT(name != nullptr);
    IOPMAssertionID assertion = kIOPMNullAssertionID;
    if (IOPMAssertionCreateWithName(kIOPMAssertionTypeNetworkClientActive, kIOPMAssertionLevelOn, name,
                                    &assertion) == kIOReturnSuccess) {
        return assertion;
    }
    return PreventIdleSleep(name);
}

void ReleaseSleepAssertion(IOPMAssertionID assertion)
{
    if (assertion != kIOPMNullAssertionID) {
        (void)IOPMAssertionRelease(assertion);
    }
}
