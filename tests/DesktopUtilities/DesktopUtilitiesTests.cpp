/*
 * Tests the desktop utility routines: PackBits encoding and decoding, UTCDateTime records and
 * their conversion to and from CFDate, Pascal and HFS name conversion, byte-for-byte object
 * copying, random digit filling and tick counting. The Encode and Decode helpers wrap each
 * PackBits call with checks on how far both pointers moved and on a guard area, so every table
 * case and every random buffer also tests the pointer bookkeeping. Date tests go through Interval
 * and RecordOf, which create and release the CFDate between record and absolute time.
 */
#include "DesktopUtilities/DesktopUtilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "Platform/Clock/Clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes into a buffer sized to the worst case, then checks that the whole input was consumed,
// that no more than bound bytes were written and that the 16 bytes of 0xA5 past the bound were
// never touched. The bound adds one header byte per started block of 128 input bytes: 129 distinct
// bytes give 129 + 2 = 131.
Bytes Encode(const Bytes &input)
{
    // The documented bound, plus a guard area that must stay untouched.
    const size_t bound = input.size() + (input.size() + 127) / 128;
    Bytes out(bound + 16, 0xA5);
    const uint8_t *source = input.data();
    uint8_t *dest = out.data();
    // Both pointers are passed by address and advanced by the call, which is how the caller learns
    // the consumed and written lengths.
    PackBitsEncode(&source, &dest, static_cast<int16_t>(input.size()));
    EXPECT_EQ(source, input.data() + input.size());
    const size_t written = static_cast<size_t>(dest - out.data());
    EXPECT_LE(written, bound);
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(bound), out.end(), [](uint8_t b) { return b == 0xA5; }));
    out.resize(written);
    return out;
}

// Decodes exactly count bytes and requires the packed stream to be used up to its last byte, so a
// stream with a spare or a missing byte fails here.
Bytes Decode(const Bytes &packed, size_t count)
{
    Bytes out(count);
    const uint8_t *source = packed.data();
    uint8_t *dest = out.data();
    PackBitsDecode(&source, &dest, static_cast<int16_t>(count));
    EXPECT_EQ(dest, out.data() + count);
    EXPECT_EQ(source, packed.data() + packed.size());
    return out;
}

Bytes Repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Consecutive values from first; the byte wraps after 255, so neighbours always differ even for
// counts above 256.
Bytes Distinct(size_t count, uint8_t first)
{
    Bytes out;
    for (size_t i = 0; i < count; i++) {
        out.push_back(static_cast<uint8_t>(first + i));
    }
    return out;
}

// Headers read as signed bytes: 0x00 to 0x7F start a literal of header + 1 bytes, 0x81 to 0xFF a
// run of 1 - header copies of the next byte. So 0xFE is -2 and {0xFE, A} stands for three A; runs
// cap at 128, so 129 equal bytes become 0x81 and a lone 0x00 literal. A leftover pair next to a
// literal joins it, as in the 129-run case ending {0x01, A, B}.
TEST(PackBits, EncodesKnownInputsAndDecodesThemBack)
{
    const uint8_t A = 'A', B = 'B', X = 'X';
    struct Case {
        const char *what;
        Bytes input;
        Bytes packed;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"lone byte", {A}, {0x00, A}},
        {"run then lone byte", {A, A, A, B}, {0xFE, A, 0x00, B}},
        {"a pair stays literal", {A, A, B}, {0x02, A, A, B}},
        {"pair at the end", {B, A, A}, {0x02, B, A, A}},
        {"128 equal bytes", Repeat(A, 128), {0x81, A}},
        {"129 equal bytes", Repeat(A, 129), {0x81, A, 0x00, A}},
        {"130 equal bytes", Repeat(A, 130), {0x81, A, 0xFF, A}},
        {"literal, run, literal", {X, A, A, A, B}, {0x00, X, 0xFE, A, 0x00, B}},
        // The two-byte run does not follow the literal directly, so it must not be folded into it.
        {"literal, 130-run, lone byte", Join({{X}, Repeat(A, 130), {B}}), Join({{0x00, X, 0x81, A, 0xFF, A, 0x00, B}})},
        {"literal, 129-run, lone byte", Join({{X}, Repeat(A, 129), {B}}), Join({{0x00, X, 0x81, A, 0x01, A, B}})},
        {"full literal starts another", Distinct(129, 1), Join({{0x7F}, Distinct(128, 1), {0x00, 129}})},
    };
    for (const Case &c : cases) {
        // Labels any failure with the case name.
        SCOPED_TRACE(c.what);
        const Bytes packed = Encode(c.input);
        EXPECT_EQ(packed, c.packed);
        // The length is passed in because the packed stream does not record it.
        EXPECT_EQ(Decode(packed, c.input.size()), c.input);
    }
}

TEST(PackBits, DecodesThePublishedExampleStream)
{
    const Bytes packed = {0xFE, 0xAA, 0x02, 0x80, 0x00, 0x2A, 0xFD, 0xAA, 0x03, 0x80, 0x00, 0x2A, 0x22, 0xF7, 0xAA};
    const Bytes expected = {0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x80, 0x00,
                            0x2A, 0x22, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    // Decode also requires the 15 packed bytes to be consumed exactly while producing these 24.
    EXPECT_EQ(Decode(packed, expected.size()), expected);
}

// Decoding stops once count bytes are written: a literal is consumed only as far as it is copied,
// while a run's header and byte are consumed whole even when fewer copies fit. For example {0x03,
// a, b, c, d} with count 2 writes a, b and moves the source by 3.
TEST(PackBits, DecodeStopsAtTheDestinationCount)
{
    struct Case {
        const char *what;
        Bytes packed;
        int16_t count;
        Bytes expected;
        size_t sourceUsed;
    };
    // A 0x80 header consumes only itself, so "-128 header skipped" uses 0x80, 0x00 and q, three
    // bytes; a count of 0 reads nothing at all.
    const std::vector<Case> cases = {
        {"literal cut short", {0x03, 'a', 'b', 'c', 'd'}, 2, {'a', 'b'}, 3},
        {"repeat run passed over whole", {0xFD, 'x', 0x00, 'y'}, 2, {'x', 'x'}, 2},
        {"-128 header skipped", {0x80, 0x00, 'q', 0x00, 'r'}, 1, {'q'}, 3},
        {"nothing asked", {0x00, 'q'}, 0, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Prefilled with 0xEE and longer than any expected output, so a write past count shows as
        // a changed byte.
        Bytes out(8, 0xEE);
        const uint8_t *source = c.packed.data();
        uint8_t *dest = out.data();
        PackBitsDecode(&source, &dest, c.count);
        EXPECT_EQ(static_cast<size_t>(dest - out.data()), c.expected.size());
        EXPECT_EQ(static_cast<size_t>(source - c.packed.data()), c.sourceUsed);
        EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), out.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(c.expected.size()), out.end(),
                                [](uint8_t b) { return b == 0xEE; }));
    }
}

// Runs and literals of every length from 1 to 300, in random order and next to each other.
TEST(PackBits, RoundTripsRandomRunsAndLiterals)
{
    // A fixed seed makes a failing buffer reproducible.
    std::mt19937 random(20240611);
    std::vector<int> runLengths, literalLengths;
    // Each length from 1 to 300 appears once in each list; after shuffling they are taken from the
    // back.
    for (int length = 1; length <= 300; length++) {
        runLengths.push_back(length);
        literalLengths.push_back(length);
    }
    std::shuffle(runLengths.begin(), runLengths.end(), random);
    std::shuffle(literalLengths.begin(), literalLengths.end(), random);
    std::uniform_int_distribution<int> byteValue(0, 255);
    std::uniform_int_distribution<int> bufferSize(1, 4000);
    int buffers = 0;
    // Buffers are built until both lists are used up and at least 200 buffers have been checked.
    while (!runLengths.empty() || !literalLengths.empty() || buffers < 200) {
        Bytes input;
        const size_t target = static_cast<size_t>(bufferSize(random));
        while (input.size() < target) {
            // A coin flip picks a run or a literal for the next piece.
            const bool run = (random() & 1) != 0;
            std::vector<int> &lengths = run ? runLengths : literalLengths;
            // Once a list is used up, lengths are drawn at random from 1 to 300.
            const int length = lengths.empty() ? 1 + static_cast<int>(random() % 300) : lengths.back();
            if (!lengths.empty()) {
                lengths.pop_back();
            }
            if (run) {
                // A run may repeat the last byte of the piece before it, which only makes a longer
                // run.
                input.insert(input.end(), static_cast<size_t>(length), static_cast<uint8_t>(byteValue(random)));
            } else {
                for (int i = 0; i < length; i++) {
                    // Mostly distinct neighbours, with the odd accidental pair or triple.
                    input.push_back(static_cast<uint8_t>(byteValue(random) % (random() % 8 == 0 ? 3 : 256)));
                }
            }
        }
        SCOPED_TRACE(testing::Message() << "buffer " << buffers << ", " << input.size() << " bytes");
        EXPECT_EQ(Decode(Encode(input), input.size()), input);
        buffers++;
        // Stops at the first failing buffer so one fault is reported once rather than for every
        // later buffer.
        if (HasFailure()) {
            break;
        }
    }
}

TEST(PackBits, LargestCountRoundTrips)
{
    // 32767 is the largest count an int16_t can hold; the 20000-byte run packs as 156 runs of 128
    // plus one of 32, and the distinct tail wraps through all byte values.
    Bytes input = Join({Repeat(7, 20000), Distinct(12767, 0)});
    ASSERT_EQ(input.size(), 32767u);
    EXPECT_EQ(Decode(Encode(input), input.size()), input);
}

TEST(PackBits, NegativeCountsDoNothing)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t out[4] = {};
    const uint8_t *source = data;
    uint8_t *dest = out;
    // With a negative count neither pointer moves and nothing is written.
    PackBitsEncode(&source, &dest, -5);
    PackBitsDecode(&source, &dest, -5);
    EXPECT_EQ(source, data);
    EXPECT_EQ(dest, out);
}

// Converts a record to absolute time through a CFDate; NAN when there is no date, so every later
// comparison fails.
CFAbsoluteTime Interval(UTCDateTime record)
{
    CFDateRef date = DateFromUTCDateTime(record);
    EXPECT_NE(date, nullptr);
    if (date == nullptr) {
        return NAN;
    }
    const CFAbsoluteTime interval = CFDateGetAbsoluteTime(date);
    CFRelease(date);
    return interval;
}

UTCDateTime RecordOf(CFAbsoluteTime interval)
{
    CFDateRef date = CFDateCreate(nullptr, interval);
    // Marker values that the conversion must overwrite in every field.
    UTCDateTime record{0xDEAD, 0xDEADBEEF, 0xBEEF};
    UTCDateTimeFromDate(date, &record);
    CFRelease(date);
    return record;
}

// Record seconds count from 3061152000 seconds before absolute time zero, with highSeconds
// carrying above 2^32. Fractions are truncated units of 1/65535: 0.5 gives 32767 and 0.75 gives
// 49151.
TEST(UTCDateTime, KnownRecords)
{
    struct Case {
        CFAbsoluteTime interval;
        UTCDateTime record;
    };
    const std::vector<Case> cases = {
        {0.0, {0, 3061152000u, 0}},
        {0.5, {0, 3061152000u, 32767}},
        {-3061152000.0 + 1, {0, 1, 0}},
        {4294967296.0 - 3061152000.0, {1, 0, 0}}, // the first second that needs highSeconds
        {4294967296.0 * 2 - 3061152000.0 + 7.75, {2, 7, 49151}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "interval " << c.interval);
        const UTCDateTime record = RecordOf(c.interval);
        // Copies: the packed fields must not be bound to references.
        EXPECT_EQ(UInt16{record.highSeconds}, UInt16{c.record.highSeconds});
        EXPECT_EQ(UInt32{record.lowSeconds}, UInt32{c.record.lowSeconds});
        EXPECT_EQ(UInt16{record.fraction}, UInt16{c.record.fraction});
        // One fraction unit of slack, since the fraction was truncated when the record was made.
        EXPECT_NEAR(Interval(c.record), c.interval, 1.0 / 65535);
    }
}

TEST(UTCDateTime, RoundTripStaysWithinOneFractionUnit)
{
    std::mt19937_64 random(7);
    // 5e9 passes 2^32 - 3061152000 = 1233815296, the interval at which highSeconds becomes 1.
    std::uniform_real_distribution<double> since2001(0.0, 5.0e9); // past the highSeconds boundary
    // 1233815295.999 and 1233815296.0 lie on either side of that boundary.
    std::vector<CFAbsoluteTime> intervals = {0.0, 1e-9, 0.99999, 1233815295.999, 1233815296.0, 1233815296.5};
    // Before 2001 too: whole seconds are rounded down there, so the fraction stays a true fraction.
    intervals.insert(intervals.end(), {-0.25, -1.0, -1e-7, -86400.5, -3061151998.75});
    for (int i = 0; i < 1000; i++) {
        intervals.push_back(since2001(random));
    }
    for (CFAbsoluteTime interval : intervals) {
        SCOPED_TRACE(testing::Message() << std::hexfloat << interval);
        const CFAbsoluteTime back = Interval(RecordOf(interval));
        // The bound itself, plus the rounding of a double of this size.
        const double rounding = 4 * std::abs(interval) * DBL_EPSILON;
        // The round trip never comes back later than the interval, and at most one fraction unit
        // earlier.
        EXPECT_LE(back, interval + rounding);
        EXPECT_GT(back, interval - 1.0 / 65535 - rounding);
    }
}

TEST(UTCDateTime, ZeroSecondsHoldNoDateWhateverTheFraction)
{
    // Only the two seconds fields decide whether a record holds no date; the fraction is ignored,
    // and such a record converts to no CFDate.
    const UTCDateTime withFraction{0, 0, 1234};
    EXPECT_TRUE(UTCDateTimeIsZero(withFraction));
    EXPECT_EQ(DateFromUTCDateTime(withFraction), nullptr);
    EXPECT_FALSE(UTCDateTimeIsZero(UTCDateTime{1, 0, 0}));
    EXPECT_FALSE(UTCDateTimeIsZero(UTCDateTime{0, 1, 0}));
}

TEST(UTCDateTime, NoDateGivesOneSecondAfterTheEpoch)
{
    UTCDateTime record{0xDEAD, 0xDEADBEEF, 0xBEEF};
    // A missing date becomes one second after the epoch rather than zero, so it is not taken for
    // an empty record.
    UTCDateTimeFromDate(nullptr, &record);
    EXPECT_EQ(UInt16{record.highSeconds}, 0);
    EXPECT_EQ(UInt32{record.lowSeconds}, 1u);
    EXPECT_EQ(UInt16{record.fraction}, 0);
    EXPECT_FALSE(UTCDateTimeIsZero(record));
}

TEST(UTCDateTime, ComparesFieldByFieldAndMissingFirst)
{
    // Fields compare in order highSeconds, lowSeconds, fraction, so highOne is greater than lowMax
    // despite its smaller low fields.
    const UTCDateTime highOne{1, 0, 0};
    const UTCDateTime lowMax{0, 0xFFFFFFFFu, 0xFFFF};
    const UTCDateTime fractionSmall{0, 5, 1};
    const UTCDateTime fractionLarge{0, 5, 0x8000}; // unsigned: must not compare as negative
    struct Case {
        const UTCDateTime *a;
        const UTCDateTime *b;
        int expected;
    };
    // A null pointer orders before any record, and two nulls compare equal.
    const std::vector<Case> cases = {
        {&highOne, &lowMax, 1},
        {&lowMax, &highOne, -1},
        {&fractionLarge, &fractionSmall, 1},
        {&fractionSmall, &fractionLarge, -1},
        {&lowMax, &lowMax, 0},
        {nullptr, &lowMax, -1},
        {&lowMax, nullptr, 1},
        {nullptr, nullptr, 0},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(CompareUTCDateTimes(cases[i].a, cases[i].b), cases[i].expected);
    }
}

TEST(PascalStringToCString, KeepsMacRomanText)
{
    // 0x8E is é in Mac Roman; the C string holds Mac Roman too.
    const unsigned char accented[] = {5, 'c', 'a', 'f', 0x8E, '!'};
    char out[256];
    // Prefilled with 'x' so a missing terminator shows in the string check.
    std::memset(out, 'x', sizeof out);
    PascalStringToCString(accented, out);
    EXPECT_STREQ(out, "caf\x8E!");
    // Reading the result as Mac Roman and getting é in UTF-8 shows the conversion copied the bytes
    // unchanged.
    CFStringRef decoded = CFStringCreateWithCString(nullptr, out, kCFStringEncodingMacRoman);
    ASSERT_NE(decoded, nullptr);
    EXPECT_STREQ(CFStringGetUTF8Bytes(decoded, nullptr), "caf\xC3\xA9!");
    CFRelease(decoded);

    const unsigned char empty[] = {0};
    PascalStringToCString(empty, out);
    EXPECT_STREQ(out, "");
}

TEST(PascalStringToCString, LongestStringFillsTheBuffer)
{
    // Every non-zero byte value once: the conversion must be a round trip for all of them.
    Str255 pascal;
    // The full 255-byte length puts the terminator in the last of the 256 output bytes.
    pascal[0] = 255;
    for (int i = 1; i <= 255; i++) {
        pascal[i] = static_cast<unsigned char>(i);
    }
    char out[256];
    std::memset(out, 'x', sizeof out);
    PascalStringToCString(pascal, out);
    EXPECT_EQ(std::memcmp(out, pascal + 1, 255), 0);
    EXPECT_EQ(out[255], '\0');
}

TEST(HFSNames, NamesOfUpTo255UnitsFit)
{
    std::vector<UniChar> units(255, 0x00E9);
    units[0] = 0xD83D; // a surrogate pair counts as two units
    units[1] = 0xDE00;
    CFStringRef name = CFStringCreateWithCharacters(nullptr, units.data(), 255);
    ASSERT_NE(name, nullptr);
    HFSUniStr255 hfs{};
    ASSERT_EQ(GetHFSUniStrFromString(name, &hfs), noErr);
    EXPECT_EQ(hfs.length, 255);
    // The units are copied as they are, both halves of the surrogate pair included.
    EXPECT_TRUE(std::equal(units.begin(), units.end(), hfs.unicode));
    CFStringRef back = CreateStringFromHFSUniStr(nullptr, &hfs);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(CFEqual(back, name));
    CFRelease(back);
    CFRelease(name);
}

TEST(HFSNames, LongerNamesFail)
{
    std::vector<UniChar> units(256, 'a');
    CFStringRef name = CFStringCreateWithCharacters(nullptr, units.data(), 256);
    ASSERT_NE(name, nullptr);
    HFSUniStr255 hfs{};
    // A marker length that must survive the failed call.
    hfs.length = 3;
    EXPECT_EQ(GetHFSUniStrFromString(name, &hfs), errFSNameTooLong);
    EXPECT_EQ(hfs.length, 3); // untouched on failure
    CFRelease(name);

    // The extra units give the record real memory past its 255 units, so a length of 256 is
    // refused by the check rather than by reading outside the object.
    struct {
        HFSUniStr255 name;
        UniChar beyond[8];
    } oversized{};
    oversized.name.length = 256;
    EXPECT_EQ(CreateStringFromHFSUniStr(nullptr, &oversized.name), nullptr);
}

struct Plain {
    int number;
    double value;
    char text[5];
};

template <typename T>
concept Copyable = requires(const T *object) { CopyObjectWithZone(object, 0, nullptr); };
// The concept holds only where the call compiles, so these asserts pin which types the copy
// accepts.
static_assert(Copyable<Plain>);
static_assert(!Copyable<std::string>, "objects that own memory cannot be copied byte for byte");

TEST(CopyObjectWithZone, CopiesBytesAndZeroesTheExtra)
{
    const Plain original{42, 2.5, "abcd"};
    // The copy is followed by 24 zeroed bytes and is released with std::free.
    Plain *copy = CopyObjectWithZone(&original, 24, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, &original, sizeof original), 0);
    const auto *extra = reinterpret_cast<const unsigned char *>(copy) + sizeof(Plain);
    EXPECT_TRUE(std::all_of(extra, extra + 24, [](unsigned char b) { return b == 0; }));
    std::free(copy);

    EXPECT_EQ(CopyObjectWithZone(static_cast<const Plain *>(nullptr), 0, nullptr), nullptr);
    // An extra size that cannot be added to the object size yields null.
    EXPECT_EQ(CopyObjectWithZone(&original, SIZE_MAX, nullptr), nullptr);
}

TEST(FillRandomDigits, WritesExactlyCountDigits)
{
    char buffer[40];
    // 40 bytes prefilled with 'x', so any write past the 32 asked for shows.
    std::memset(buffer, 'x', sizeof buffer);
    FillRandomDigits(buffer, 32);
    EXPECT_TRUE(std::all_of(buffer, buffer + 32, [](char c) { return c >= '0' && c <= '9'; }));
    EXPECT_TRUE(std::all_of(buffer + 32, buffer + 40, [](char c) { return c == 'x'; }));
    EXPECT_GT(std::count(buffer, buffer + 32, buffer[0]), 0);
    // Thirty-two equal random digits would be improbable enough to mean the digits are not random.
    EXPECT_LT(std::count(buffer, buffer + 32, buffer[0]), 32); // not one repeated digit

    std::memset(buffer, 'x', sizeof buffer);
    FillRandomDigits(buffer, 0);
    // Zero and negative counts write nothing.
    FillRandomDigits(buffer, -3);
    EXPECT_TRUE(std::all_of(buffer, buffer + 40, [](char c) { return c == 'x'; }));
}

// Reads the monotonic clock in nanoseconds, the scale the test expects UpTime to use.
uint64_t MonotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

TEST(CurrentTickCount, CountsSixtiethsOfTheMonotonicClock)
{
    const uint64_t before = MonotonicNanoseconds();
    const uint64_t upTime = UpTime();
    const uint32_t ticks = CurrentTickCount();
    const uint64_t after = MonotonicNanoseconds();
    EXPECT_GE(upTime, before);
    EXPECT_LE(upTime, after);
    // Ticks are whole seconds times 60 plus the nanosecond remainder times 60 / 1e9, split so the
    // product stays small: 2.5 s gives 120 + 30 = 150 ticks.
    EXPECT_GE(ticks, static_cast<uint32_t>(before / 1000000000u * 60u + before % 1000000000u * 60u / 1000000000u));
    EXPECT_LE(ticks, static_cast<uint32_t>(after / 1000000000u * 60u + after % 1000000000u * 60u / 1000000000u));
}

} // namespace
