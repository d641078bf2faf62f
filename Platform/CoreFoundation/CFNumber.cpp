/*
 * Boxes a number as either a 64-bit signed integer or a double, chosen by the width that its
 * declared CFNumberType maps to, and keeps the declared type beside it only so CFNumberGetType can
 * report it back. Reading converts from that storage into the requested type, writes a best-effort
 * value and reports whether it was exact. Comparison is exact between two integers and goes
 * through long double otherwise. The two Boolean constants are static objects rather than
 * allocated ones.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/CoreFoundation/CFInternal.h"

using namespace cfinternal;

namespace {

// The storage widths that the fourteen CFNumberType names collapse onto; several names share each
// width.
enum class Storage { kInt8, kInt16, kInt32, kInt64, kFloat32, kFloat64 };

// Long, LongLong and CFIndex are all read and written as 8 bytes here, and Char as one signed
// byte.
Storage StorageOf(CFNumberType type)
{
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
        return Storage::kInt8;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
        return Storage::kInt16;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        return Storage::kInt32;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
        return Storage::kInt64;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
        return Storage::kFloat32;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
        return Storage::kFloat64;
    }
    // Reached only for a value outside the enum; if the assertion returns, such a type is handled
    // as a 64-bit integer.
    HLV_ASSERT(false); // an unknown number type is the caller's mistake
    return Storage::kInt64;
}

// The cast keeps the low-order bits, so 300 into int8_t stores 44 and returns false, while -5 into
// int16_t stores -5 and returns true.
template <typename T> bool StoreInteger(int64_t value, void *out)
{
    T narrowed = static_cast<T>(value);
    std::memcpy(out, &narrowed, sizeof(T));
    return value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max();
}

// Example: 1.5 into int32_t stores 1 and returns false because trunc(1.5) != 1.5; -1e10 stores
// INT32_MIN and returns false; NaN stores 0 and returns false.
template <typename T> bool StoreIntegerFromReal(double value, void *out)
{
    // Best effort first: saturate, truncate toward zero.
    T narrowed;
    if (std::isnan(value)) {
        narrowed = 0;
    } else if (value <= static_cast<double>(std::numeric_limits<T>::min())) {
        narrowed = std::numeric_limits<T>::min();
    } else if (value >= static_cast<double>(std::numeric_limits<T>::max())) {
        narrowed = std::numeric_limits<T>::max();
    } else {
        narrowed = static_cast<T>(value);
    }
    std::memcpy(out, &narrowed, sizeof(T));
    // The range check is done in long double, where 2^63 lies above INT64_MAX, so a value that
    // saturated is reported as inexact.
    return !std::isnan(value) && std::trunc(value) == value &&
           static_cast<long double>(value) >= static_cast<long double>(std::numeric_limits<T>::min()) &&
           static_cast<long double>(value) <= static_cast<long double>(std::numeric_limits<T>::max());
}

// Both constants are constexpr objects marked kImmortal, so they live in static storage and
// nothing here allocates or frees them.
constexpr BooleanImpl gTrue{CFBooleanObject{CFObject{1, kCFBooleanTypeID, kImmortal}}, true};
constexpr BooleanImpl gFalse{CFBooleanObject{CFObject{1, kCFBooleanTypeID, kImmortal}}, false};

} // namespace

const CFBooleanRef kCFBooleanTrue = &gTrue;
const CFBooleanRef kCFBooleanFalse = &gFalse;

CFTypeID CFBooleanGetTypeID() { return kCFBooleanTypeID; }

Boolean CFBooleanGetValue(CFBooleanRef boolean)
{
    HLV_ASSERT(boolean != nullptr && CFGetTypeID(boolean) == kCFBooleanTypeID);
    return static_cast<const BooleanImpl *>(boolean)->value;
}

CFTypeID CFNumberGetTypeID() { return kCFNumberTypeID; }

// The allocator is ignored; valuePtr must hold at least as many bytes as the type's width, and
// memcpy lets it be unaligned. A float is widened to double, which is exact.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void *valuePtr)
{
    HLV_ASSERT(valuePtr != nullptr);
    const Storage storage = StorageOf(theType);
    NumberImpl *number = New<NumberImpl>();
    if (number == nullptr) {
        return nullptr;
    }
    InitHeader(number, kCFNumberTypeID);
    number->declaredType = theType;
    // Cleared first so that only the two real cases set it.
    number->isFloat = false;
    switch (storage) {
    case Storage::kInt8: {
        int8_t v;
        std::memcpy(&v, valuePtr, sizeof(v));
        number->integer = v;
        break;
    }
    case Storage::kInt16: {
        int16_t v;
        std::memcpy(&v, valuePtr, sizeof(v));
        number->integer = v;
        break;
    }
    case Storage::kInt32: {
        int32_t v;
        std::memcpy(&v, valuePtr, sizeof(v));
        number->integer = v;
        break;
    }
    case Storage::kInt64: {
        int64_t v;
        std::memcpy(&v, valuePtr, sizeof(v));
        number->integer = v;
        break;
    }
    case Storage::kFloat32: {
        float v;
        std::memcpy(&v, valuePtr, sizeof(v));
        number->isFloat = true;
        number->real = v;
        break;
    }
    case Storage::kFloat64: {
        double v;
        std::memcpy(&v, valuePtr, sizeof(v));
        number->isFloat = true;
        number->real = v;
        break;
    }
    }
    return number;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void *valuePtr)
{
    HLV_ASSERT(number != nullptr && valuePtr != nullptr && CFGetTypeID(number) == kCFNumberTypeID);
    const auto *impl = static_cast<const NumberImpl *>(number);
    const Storage storage = StorageOf(theType);
    // Integer storage: integer targets go through StoreInteger, real targets report whether the
    // conversion round-trips.
    if (!impl->isFloat) {
        const int64_t value = impl->integer;
        switch (storage) {
        case Storage::kInt8:
            return StoreInteger<int8_t>(value, valuePtr);
        case Storage::kInt16:
            return StoreInteger<int16_t>(value, valuePtr);
        case Storage::kInt32:
            return StoreInteger<int32_t>(value, valuePtr);
        case Storage::kInt64:
            return StoreInteger<int64_t>(value, valuePtr);
        case Storage::kFloat32: {
            float f = static_cast<float>(value);
            std::memcpy(valuePtr, &f, sizeof(f));
            // Example: 16777217 (2^24 + 1) becomes 16777216.0f, so the comparison fails and false
            // is returned.
            return static_cast<long double>(f) == static_cast<long double>(value);
        }
        case Storage::kFloat64: {
            double d = static_cast<double>(value);
            std::memcpy(valuePtr, &d, sizeof(d));
            // Exact below 2^53 in magnitude; 2^53 + 1 rounds and returns false.
            return static_cast<long double>(d) == static_cast<long double>(value);
        }
        }
    }
    const double value = impl->real;
    switch (storage) {
    case Storage::kInt8:
        return StoreIntegerFromReal<int8_t>(value, valuePtr);
    case Storage::kInt16:
        return StoreIntegerFromReal<int16_t>(value, valuePtr);
    case Storage::kInt32:
        return StoreIntegerFromReal<int32_t>(value, valuePtr);
    case Storage::kInt64:
        return StoreIntegerFromReal<int64_t>(value, valuePtr);
    case Storage::kFloat32: {
        float f = static_cast<float>(value);
        std::memcpy(valuePtr, &f, sizeof(f));
        // NaN cannot equal itself, so it is accepted explicitly; otherwise a double that loses
        // precision in float, such as 0.1, returns false.
        return std::isnan(value) || static_cast<double>(f) == value;
    }
    case Storage::kFloat64:
        std::memcpy(valuePtr, &value, sizeof(value));
        return true;
    }
    // Not reached for any of the six storage widths.
    return false;
}

CFNumberType CFNumberGetType(CFNumberRef number)
{
    HLV_ASSERT(number != nullptr);
    return static_cast<const NumberImpl *>(number)->declaredType;
}

Boolean CFNumberIsFloatType(CFNumberRef number)
{
    HLV_ASSERT(number != nullptr);
    return static_cast<const NumberImpl *>(number)->isFloat;
}

// The context argument is unused; neither argument's type ID is checked here.
CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void *)
{
    HLV_ASSERT(a != nullptr && b != nullptr);
    const auto *x = static_cast<const NumberImpl *>(a);
    const auto *y = static_cast<const NumberImpl *>(b);
    // Two integers are compared directly, avoiding any conversion.
    if (!x->isFloat && !y->isFloat) {
        if (x->integer == y->integer) return kCFCompareEqualTo;
        return x->integer < y->integer ? kCFCompareLessThan : kCFCompareGreaterThan;
    }
    // long double holds every 64-bit integer exactly on this platform.
    const long double p = x->isFloat ? static_cast<long double>(x->real) : static_cast<long double>(x->integer);
    const long double q = y->isFloat ? static_cast<long double>(y->real) : static_cast<long double>(y->integer);
    if (p == q) return kCFCompareEqualTo;
    // NaN sorts below every other number and equal to another NaN, so the result is still a total
    // order; the equality test above never matches a NaN.
    if (std::isnan(p) || std::isnan(q)) {
        return std::isnan(p) && std::isnan(q) ? kCFCompareEqualTo : (std::isnan(p) ? kCFCompareLessThan : kCFCompareGreaterThan);
    }
    return p < q ? kCFCompareLessThan : kCFCompareGreaterThan;
}
