// Small desktop conveniences: tick counts, PackBits packing, the file manager's information
// window, old-style string and date conversions, random digits and sleep assertions.
// They share no state and report no error numbers: failure shows as a null or 0 result,
// an untouched or zeroed buffer, or no effect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "Platform/CoreFoundation/CFDate.h"
#include "Platform/CoreFoundation/CFString.h"
#include "Platform/Files/HFSNames.h"
#include "Platform/SleepAssertions/SleepAssertions.h"

// Sixtieths of a second since start-up.
uint32_t CurrentTickCount();

// Zones are kept for the interface's sake; every copy comes from the C heap.
struct NSZone;

void *CopyBytesWithExtra(const void *object, size_t size, size_t extraBytes) noexcept;

// A byte-for-byte copy of *object followed by extraBytes zero bytes, or null when memory runs
// out or object is null. Only types that may be copied byte for byte are accepted, and only
// those malloc aligns. The caller frees the copy with free().
template <typename T>
    requires std::is_trivially_copyable_v<T> && (alignof(T) <= alignof(std::max_align_t))
T *CopyObjectWithZone(const T *object, size_t extraBytes, NSZone *zone)
{
    (void)zone;
    return static_cast<T *>(CopyBytesWithExtra(object, sizeof(T), extraBytes));
}

// Packs sourceCount bytes at *source into PackBits runs at *dest and advances both positions
// past what was read and written. The destination needs room for
// sourceCount + (sourceCount + 127) / 128 bytes.
void PackBitsEncode(const uint8_t **source, uint8_t **dest, int16_t sourceCount);

// Unpacks runs at *source until destCount bytes have been written at *dest; both positions
// are advanced. A literal run is cut short where the count is reached, and the source
// position then stands after the bytes copied; a repeat run is always passed over whole.
void PackBitsDecode(const uint8_t **source, uint8_t **dest, int16_t destCount);

// Brings the file manager forward with the information window of the item at path.
void ShowFinderInformationWindow(const char *path);

typedef unsigned char Str255[256];
typedef const unsigned char *ConstStr255Param;

// cString receives the Mac Roman text of the length-prefixed pascalString, zero-terminated.
// When no string can be made the buffer is untouched; when it does not fit, all 256 bytes
// are zeroed.
void PascalStringToCString(ConstStr255Param pascalString, char cString[256]);

OSStatus GetHFSUniStrFromString(CFStringRef theString, HFSUniStr255 *uniStr);
CFStringRef CreateStringFromHFSUniStr(CFAllocatorRef alloc, const HFSUniStr255 *uniStr);

// Seconds since 1904-01-01 00:00 UTC (highSeconds * 2^32 + lowSeconds) and a fraction in units
// of 1/65535 second. Zero seconds mean no date, whatever the fraction. Packed on 2-byte
// boundaries, so lowSeconds is misaligned: copy fields out, never take a reference to one.
#pragma pack(push, 2)
struct UTCDateTime {
    UInt16 highSeconds;
    UInt32 lowSeconds;
    UInt16 fraction;
};
#pragma pack(pop)
static_assert(sizeof(UTCDateTime) == 8);
static_assert(alignof(UTCDateTime) == 2);
static_assert(offsetof(UTCDateTime, highSeconds) == 0);
static_assert(offsetof(UTCDateTime, lowSeconds) == 2);
static_assert(offsetof(UTCDateTime, fraction) == 6);

// Seconds between the record's epoch (1904) and the date objects' reference date (2001).
constexpr int64_t kUTCDateTimeEpochOffset = 3061152000;

bool UTCDateTimeIsZero(UTCDateTime dateTime);
// A new date (caller releases), or null for a record without a date or when memory runs out.
CFDateRef DateFromUTCDateTime(UTCDateTime dateTime);
// No date gives lowSeconds 1 and the rest 0: one second after the epoch, not "no date".
void UTCDateTimeFromDate(CFDateRef date, UTCDateTime *dateTime);
// -1, 0 or 1; a missing record sorts first.
int CompareUTCDateTimes(const UTCDateTime *a, const UTCDateTime *b);

// The first count bytes of buffer become random decimal digits; no terminating zero.
void FillRandomDigits(char *buffer, int32_t count);

// A sleep-assertion identifier, or 0 when the system grants none.
IOPMAssertionID PreventIdleSleep(CFStringRef name);
IOPMAssertionID PreventIdleSleepForNetwork(CFStringRef name);
void ReleaseSleepAssertion(IOPMAssertionID assertion);
