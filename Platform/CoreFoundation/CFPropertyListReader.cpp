// XML property-list reader over expat. It reads bytes from anyone, so it refuses entity
// declarations (no expansion bombs), never loads an external entity or DTD, bounds the
// nesting of containers, and answers anything it does not understand with failure.
#include <sys/random.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <expat.h>

#include "Platform/CoreFoundation/Base64.h"
#include "Platform/CoreFoundation/CFInternal.h"

using namespace cfinternal;

namespace {

// The eleven tag names the reader accepts; anything else fails the document.
enum class Element { kPlist, kDict, kArray, kKey, kString, kInteger, kReal, kTrue, kFalse, kDate, kData };

// Called for every tag: a letter or two pick the only candidate, one pass over the name confirms it.
bool ElementFromName(const char *name, Element &element)
{
    struct Known {
        const char *name;
        Element element;
    };
    static constexpr Known kKey{"key", Element::kKey}, kDict{"dict", Element::kDict}, kDate{"date", Element::kDate},
        kData{"data", Element::kData}, kReal{"real", Element::kReal}, kTrue{"true", Element::kTrue},
        kArray{"array", Element::kArray}, kFalse{"false", Element::kFalse}, kPlist{"plist", Element::kPlist},
        kString{"string", Element::kString}, kInteger{"integer", Element::kInteger};
    // Only one table entry can match a given first letter, so the full comparison below runs at
    // most once.
    const Known *candidate = nullptr;
    switch (name[0]) {
    case 'k': candidate = &kKey; break;
    case 's': candidate = &kString; break;
    case 'i': candidate = &kInteger; break;
    case 'r': candidate = &kReal; break;
    case 't': candidate = &kTrue; break;
    case 'f': candidate = &kFalse; break;
    case 'a': candidate = &kArray; break;
    case 'p': candidate = &kPlist; break;
    case 'd':
        // "dict", "date" or "data"; the name is read no further than its terminator.
        if (name[1] == 'i') {
            candidate = &kDict;
        } else {
            // name[1] and name[2] are tested before name[3] so that a name shorter than three
            // characters is never read past its terminator; such names fall to kData and then fail
            // the comparison.
            candidate = (name[1] != '\0' && name[2] != '\0' && name[3] == 'e') ? &kDate : &kData;
        }
        break;
    default:
        return false;
    }
    const char *have = name;
    const char *want = candidate->name;
    while (*want != '\0' && *have == *want) {
        have++, want++;
    }
    // A mismatch, or a name longer than the candidate (the candidate ends while the name does
    // not), is rejected.
    if (*have != *want) {
        return false;
    }
    element = candidate->element;
    return true;
}

// Only these three take child elements; the others hold text.
bool IsContainer(Element element)
{
    return element == Element::kPlist || element == Element::kDict || element == Element::kArray;
}

bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only the four XML white-space characters are stripped; the string itself is left unchanged.
void Trim(const std::string &text, const char *&begin, const char *&end)
{
    begin = text.data();
    end = begin + text.size();
    while (begin < end && IsXMLSpace(*begin)) begin++;
    while (end > begin && IsXMLSpace(end[-1])) end--;
}

// The text without its surrounding white space and its sign; true when the sign was minus.
bool TrimAndTakeSign(const std::string &text, const char *&begin, const char *&end)
{
    // Exactly one leading sign is removed, so "--5" leaves "-5" for the caller to judge.
    Trim(text, begin, end);
    const bool negative = begin < end && *begin == '-';
    if (begin < end && (*begin == '+' || *begin == '-')) {
        begin++;
    }
    return negative;
}

// Accepts decimal or 0x/0X hexadecimal with an optional sign; "-0x10" gives -16.
bool ParseInteger(const std::string &text, int64_t &value)
{
    const char *begin, *end;
    const bool negative = TrimAndTakeSign(text, begin, end);
    int base = 10;
    // The length test needs at least one digit after the prefix, so a bare "0x" is read as decimal
    // and then fails because "x" is left over.
    if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
        base = 16;
        begin += 2;
    }
    // from_chars would accept a second minus sign, so one left after the first is refused here.
    if (begin == end || *begin == '+' || *begin == '-') {
        return false;
    }
    uint64_t magnitude = 0;
    auto result = std::from_chars(begin, end, magnitude, base);
    // The whole trimmed text must be consumed; trailing characters or a value over 2^64 - 1 fail.
    if (result.ec != std::errc() || result.ptr != end) {
        return false; // not a number, or beyond 64 bits
    }
    if (negative) {
        // The negative limit is one larger: "-9223372036854775808" has magnitude 2^63, and 0 -
        // 2^63 wraps to the bit pattern of INT64_MIN.
        if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
        value = static_cast<int64_t>(0 - magnitude);
    } else {
        if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        value = static_cast<int64_t>(magnitude);
    }
    return true;
}

bool ParseReal(const std::string &text, double &value)
{
    const char *begin, *end;
    const bool negative = TrimAndTakeSign(text, begin, end);
    // An empty element or one holding only a sign is refused before from_chars sees it.
    if (begin == end) {
        return false;
    }
    auto result = std::from_chars(begin, end, value); // takes inf, infinity and nan as well
    if (result.ec != std::errc() || result.ptr != end) {
        return false;
    }
    if (negative) {
        value = -value;
    }
    return true;
}

// Converts a proleptic Gregorian date to days since 1970-01-01 by counting 400-year eras from a
// year that starts in March. Example for 1970-01-01: year becomes 1969, era 4, yearOfEra 369,
// dayOfYear 306, dayOfEra 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day)
{
    // January and February are counted as the last months of the previous year, so the leap day
    // falls at the end of the counted year.
    year -= month <= 2;
    // Rounds the era toward minus infinity for negative years.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// Exactly YYYY-MM-DDTHH:MM:SSZ.
bool ParseDate(const std::string &text, CFAbsoluteTime &time)
{
    const char *begin, *end;
    Trim(text, begin, end);
    // After trimming, exactly 20 characters are accepted: no fractional seconds and no offset
    // other than Z.
    if (end - begin != 20) {
        return false;
    }
    const char *pattern = "dddd-dd-ddTdd:dd:ddZ";
    for (int i = 0; i < 20; i++) {
        // 'd' positions must be ASCII digits; every other position must match the pattern
        // character exactly.
        if (pattern[i] == 'd' ? !(begin[i] >= '0' && begin[i] <= '9') : begin[i] != pattern[i]) {
            return false;
        }
    }
    auto number = [begin](int at, int width) {
        int value = 0;
        for (int i = 0; i < width; i++) value = value * 10 + (begin[at + i] - '0');
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // February is listed with 29 days; the leap-year test below rejects the 29th in other years.
    static const int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const int64_t unixSeconds = days * 86400 + hour * 3600 + minute * 60 + second;
    // Seconds since 1970 become seconds since the CFAbsoluteTime reference by subtracting
    // kCFAbsoluteTimeIntervalSince1970.
    time = static_cast<double>(unixSeconds) - kCFAbsoluteTimeIntervalSince1970;
    return true;
}

// Expat would draw a fresh hash salt from getrandom for every parser, a system call that costs
// more than reading a short request. One random salt per process keeps its tables unguessable.
unsigned long ProcessHashSalt()
{
    // Initialised once per process; C++ makes this static initialisation thread-safe.
    static const unsigned long salt = [] {
        unsigned long value = 0;
        if (getrandom(&value, sizeof(value), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(value))) {
            value = 0; // expat then draws its own
        }
        return value;
    }();
    return salt;
}

// Setting up a parser also costs more than reading a short request, so each thread keeps one,
// reset to its initial state (handlers, user data and salt cleared) between documents.
struct CachedParser {
    // Owned by the thread; freed when the thread ends.
    XML_Parser parser = nullptr;
    ~CachedParser()
    {
        if (parser != nullptr) XML_ParserFree(parser);
    }
};
// One per thread, so parsers are never shared between threads.
thread_local CachedParser tCachedParser;

// Lends the thread's parser, or a new one, for one document. A parser keeps buffers as large
// as the longest token it has met, so only one that cleanly read a short document goes back.
class ParserLease {
public:
    // std::exchange empties the thread's slot, so a second lease taken while this one is alive
    // creates its own parser instead of sharing it.
    ParserLease() : parser_(std::exchange(tCachedParser.parser, nullptr))
    {
        if (parser_ == nullptr) parser_ = XML_ParserCreate("UTF-8");
    }
    ~ParserLease()
    {
        if (parser_ == nullptr) return;
        // The parser returns to the cache only if this document was kept, the slot is still empty
        // and the reset succeeds; otherwise it is freed.
        if (keep_ && tCachedParser.parser == nullptr && XML_ParserReset(parser_, "UTF-8")) {
            tCachedParser.parser = parser_;
        } else {
            XML_ParserFree(parser_);
        }
    }
    ParserLease(const ParserLease &) = delete;
    ParserLease &operator=(const ParserLease &) = delete;

    XML_Parser get() const { return parser_; }
    // Called only after a successful parse, so a parser that failed is never kept.
    void KeepFor(size_t documentLength) { keep_ = documentLength <= kKeptParserDocumentLimit; }

private:
    static constexpr size_t kKeptParserDocumentLimit = 64 * 1024;
    XML_Parser parser_;
    bool keep_ = false;
};

// Builds the value tree from expat callbacks: Start pushes a Frame per open element, Text gathers
// character data, and End turns the frame into a value, either handed to the parent's run on
// values_ or made the result. After any Fail every callback returns at once.
class Reader {
public:
    explicit Reader(CFOptionFlags mutability) : mutability_(mutability)
    {
        // Room for a typical request up front, instead of a reallocation at each doubling.
        frames_.reserve(8);
        values_.reserve(32);
        text_.reserve(64);
    }

    // On failure the values still waiting, a result not handed out, and the reader's own reference
    // to each cached key are all released here.
    ~Reader()
    {
        for (CFTypeRef value : values_) {
            CFRelease(value);
        }
        if (result_ != nullptr) {
            CFRelease(result_);
        }
        for (CFStringRef key : recentKeys_) {
            if (key != nullptr) CFRelease(key);
        }
    }

    CFPropertyListRef Parse(const UInt8 *bytes, size_t length)
    {
        ParserLease lease;
        XML_Parser parser = lease.get();
        if (parser == nullptr) {
            return nullptr;
        }
        // Stored so Fail can stop the parser from inside a callback.
        parser_ = parser;
        // Set again for every document because a reset parser has lost its salt, handlers and user
        // data.
        XML_SetHashSalt(parser, ProcessHashSalt());
        XML_SetUserData(parser, this);
        // Together with the entity-declaration and DOCTYPE handlers below, this keeps expat from
        // loading any external DTD or expanding declared entities.
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetElementHandler(parser, &Reader::OnStart, &Reader::OnEnd);
        XML_SetCharacterDataHandler(parser, &Reader::OnText);
        XML_SetEntityDeclHandler(parser, &Reader::OnEntityDeclaration);
        XML_SetSkippedEntityHandler(parser, &Reader::OnSkippedEntity);
        XML_SetStartDoctypeDeclHandler(parser, &Reader::OnDoctype);

        // Fed in pieces so the parser never copies the whole input into a buffer of its own.
        constexpr size_t kPiece = 64 * 1024;
        size_t offset = 0;
        bool ok = true;
        // A do-while so an empty input still reaches XML_Parse once with isFinal set, letting
        // expat report that there is no element.
        do {
            const size_t piece = std::min(kPiece, length - offset);
            const bool last = (offset + piece == length);
            // Each piece is at most 64 KiB, so the int cast cannot overflow.
            if (XML_Parse(parser, reinterpret_cast<const char *>(bytes) + offset, static_cast<int>(piece), last) !=
                    XML_STATUS_OK ||
                failed_) {
                ok = false;
                break;
            }
            offset += piece;
        } while (offset < length);
        // A reason set by Fail is kept; only a failure expat found on its own takes expat's
        // message.
        if (!ok && error_.empty()) {
            error_ = XML_ErrorString(XML_GetErrorCode(parser));
        }
        if (ok) {
            lease.KeepFor(length);
        }
        // A well-formed document with no recognised value, for example one that never closed its
        // top element, still yields null.
        if (!ok || result_ == nullptr) {
            if (error_.empty()) error_ = "no property list in the document";
            return nullptr;
        }
        CFPropertyListRef result = result_;
        // Cleared so the destructor does not release the reference handed to the caller.
        result_ = nullptr;
        return result;
    }

    const std::string &Error() const { return error_; }

private:
    // One open element; dictionaries alternate keys and values, and expectingValue tracks which
    // one comes next.
    struct Frame {
        Element element;
        size_t firstValue;   // where this container's values start on values_
        bool expectingValue; // a dictionary that has read a key
    };

    // Only the first reason is recorded; XML_StopParser with XML_FALSE makes the stop final, so
    // XML_Parse returns an error to Parse.
    void Fail(const char *why)
    {
        if (!failed_) {
            failed_ = true;
            error_ = why;
            XML_StopParser(parser_, XML_FALSE);
        }
    }

    static void XMLCALL OnEntityDeclaration(void *user, const XML_Char *, int, const XML_Char *, int,
                                            const XML_Char *, const XML_Char *, const XML_Char *,
                                            const XML_Char *)
    {
        static_cast<Reader *>(user)->Fail("entity declarations are refused");
    }

    static void XMLCALL OnSkippedEntity(void *user, const XML_Char *, int)
    {
        static_cast<Reader *>(user)->Fail("undefined entity");
    }

    // Any internal subset is refused, whether or not it declares entities; a DOCTYPE line without
    // one is allowed.
    static void XMLCALL OnDoctype(void *user, const XML_Char *, const XML_Char *, const XML_Char *, int hasInternalSubset)
    {
        if (hasInternalSubset) {
            static_cast<Reader *>(user)->Fail("a document type with declarations is refused");
        }
    }

    // Exceptions must not cross expat's C frames, so each callback turns bad_alloc into a failure.
    static void XMLCALL OnStart(void *user, const XML_Char *name, const XML_Char **)
    {
        auto *self = static_cast<Reader *>(user);
        try {
            self->Start(name);
        } catch (const std::bad_alloc &) {
            self->Fail("out of memory");
        }
    }

    static void XMLCALL OnEnd(void *user, const XML_Char *)
    {
        auto *self = static_cast<Reader *>(user);
        try {
            self->End();
        } catch (const std::bad_alloc &) {
            self->Fail("out of memory");
        }
    }

    static void XMLCALL OnText(void *user, const XML_Char *text, int length)
    {
        auto *self = static_cast<Reader *>(user);
        try {
            self->Text(text, static_cast<size_t>(length));
        } catch (const std::bad_alloc &) {
            self->Fail("out of memory");
        }
    }

    void Start(const char *name)
    {
        // Expat may still deliver events already in hand after a stop, so every handler checks
        // failed_ first.
        if (failed_) return;
        Element element;
        if (!ElementFromName(name, element)) {
            return Fail("unknown element");
        }
        // Once a top-level value has been finished, any further element is refused.
        if (result_ != nullptr) {
            return Fail("more than one top-level value");
        }
        if (!frames_.empty()) {
            Frame &parent = frames_.back();
            if (!IsContainer(parent.element)) {
                return Fail("element inside a text element");
            }
            if (parent.element == Element::kPlist) {
                // A plist element may hold only one value.
                if (values_.size() > parent.firstValue) return Fail("more than one value in plist");
            } else if (parent.element == Element::kDict) {
                // Example: a dictionary that has just read a key (expectingValue true) refuses a
                // second key, and one waiting for a key refuses a value.
                if ((element == Element::kKey) == parent.expectingValue) {
                    return Fail(parent.expectingValue ? "a key without a value" : "a value without a key");
                }
            }
            if (element == Element::kKey && parent.element != Element::kDict) {
                return Fail("key outside a dictionary");
            }
            if (element == Element::kPlist) {
                return Fail("nested plist");
            }
        } else if (element == Element::kKey) {
            return Fail("key at top level");
        }
        // Only dictionaries and arrays count toward the depth limit; depth_ is decremented again
        // in End.
        if (element == Element::kDict || element == Element::kArray) {
            if (++depth_ > kCFPropertyListMaxDepth) {
                return Fail("nesting too deep");
            }
        }
        // Cleared at every start tag so a text element reads only its own character data.
        text_.clear();
        // firstValue marks where this element's children will begin on values_.
        frames_.push_back(Frame{element, values_.size(), false});
    }

    void Text(const char *text, size_t length)
    {
        // Text outside any element, such as white space around the root, is ignored.
        if (failed_ || frames_.empty()) return;
        const Element element = frames_.back().element;
        // White space between child elements or inside true and false is allowed; any other text
        // fails.
        if (IsContainer(element) || element == Element::kTrue || element == Element::kFalse) {
            for (size_t i = 0; i < length; i++) {
                if (!IsXMLSpace(text[i])) {
                    return Fail("stray text");
                }
            }
            return;
        }
        // Expat may split one text run across several calls, so pieces are appended.
        text_.append(text, length);
    }

    // Hands a finished value to its container, or makes it the result at top level.
    void Deliver(CFTypeRef value)
    {
        // Every constructor used by End reports failure as null, so it is treated here as running
        // out of memory.
        if (value == nullptr) {
            return Fail("out of memory");
        }
        if (frames_.empty()) {
            result_ = value;
            return;
        }
        try {
            values_.push_back(value);
        } catch (...) {
            CFRelease(value);
            throw;
        }
        Frame &parent = frames_.back();
        if (parent.element == Element::kDict) {
            // Flips after every key and every value, so a finished pair leaves the dictionary
            // waiting for a key again.
            parent.expectingValue = !parent.expectingValue;
        }
    }

    void End()
    {
        if (failed_) return;
        // Copied before popping because Deliver must see the parent as the last frame. An
        // unmatched end cannot arrive, since expat pairs tags and a start that failed sets
        // failed_.
        const Frame frame = frames_.back();
        frames_.pop_back();
        switch (frame.element) {
        case Element::kPlist:
            if (values_.size() != frame.firstValue + 1) {
                return Fail("plist without exactly one value");
            }
            // The single value's reference moves to result_ without a retain.
            result_ = values_.back();
            values_.pop_back();
            return;
        case Element::kDict:
            depth_--;
            if (frame.expectingValue) {
                return Fail("a key without a value");
            }
            // A dictionary whose last key has no value is refused; otherwise the run on values_
            // holds an even number of entries.
            return Deliver(MakeDictionary(frame.firstValue));
        case Element::kArray:
            depth_--;
            return Deliver(MakeArray(frame.firstValue));
        case Element::kKey:
            return Deliver(MakeKey());
        case Element::kString:
            // Expat delivers text as UTF-8 that it has checked, so no second validation is done.
            return Deliver(MakeStringFromValidUTF8(text_.data(), text_.size())); // expat hands out valid UTF-8
        case Element::kInteger: {
            int64_t value;
            if (!ParseInteger(text_, value)) return Fail("bad integer");
            return Deliver(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
        }
        case Element::kReal: {
            double value;
            if (!ParseReal(text_, value)) return Fail("bad real");
            return Deliver(CFNumberCreate(nullptr, kCFNumberFloat64Type, &value));
        }
        case Element::kTrue:
            return Deliver(kCFBooleanTrue);
        case Element::kFalse:
            return Deliver(kCFBooleanFalse);
        case Element::kDate: {
            CFAbsoluteTime time;
            if (!ParseDate(text_, time)) return Fail("bad date");
            return Deliver(CFDateCreate(nullptr, time));
        }
        case Element::kData: {
            // bytes_ is reused across data elements; white space inside the Base64 text is
            // skipped.
            if (!Base64Decode(text_.data(), text_.size(), Base64Whitespace::kSkip, bytes_)) {
                return Fail("bad Base64");
            }
            return Deliver(CFDataCreate(nullptr, bytes_.data(), static_cast<CFIndex>(bytes_.size())));
        }
        }
    }

    // The dictionaries of one document mostly repeat a few keys: a key met recently is shared
    // instead of made again. Direct-mapped, so a document of distinct keys costs only a hash each.
    CFStringRef MakeKey()
    {
        // Keys over 64 bytes are never cached.
        if (text_.size() > kRecentKeyMaxLength) {
            return MakeStringFromValidUTF8(text_.data(), text_.size());
        }
        // Each hash picks exactly one of 64 slots; a different key that lands there replaces the
        // old one.
        CFStringRef &slot = recentKeys_[HashBytes(text_.data(), text_.size()) % kRecentKeySlots];
        if (slot != nullptr && slot->byteLength_ == text_.size() &&
            std::memcmp(slot->bytes_, text_.data(), text_.size()) == 0) {
            // A match returns the cached string with a new reference for the caller; the slot
            // keeps its own.
            CFRetain(slot);
            return slot;
        }
        CFStringRef key = MakeStringFromValidUTF8(text_.data(), text_.size());
        if (key != nullptr) {
            // The displaced key loses the cache's reference; the new key gets one for the slot and
            // one returned to the caller.
            if (slot != nullptr) CFRelease(slot);
            slot = key;
            CFRetain(key);
        }
        return key;
    }

    CFTypeRef MakeArray(size_t first)
    {
        const size_t count = values_.size() - first;
        const void **start = reinterpret_cast<const void **>(values_.data() + first);
        // Any non-zero mutability option gives a mutable array.
        CFTypeRef array = (mutability_ == kCFPropertyListImmutable)
                              ? static_cast<CFTypeRef>(CFArrayCreate(nullptr, start, static_cast<CFIndex>(count),
                                                                     &kCFTypeArrayCallBacks))
                              : MakeMutableArray(start, count);
        // The reader's references are dropped whether or not the array was made; a null array is
        // reported by Deliver as out of memory.
        PopValues(first);
        return array;
    }

    static CFTypeRef MakeMutableArray(const void **values, size_t count)
    {
        // count is passed as the capacity, and a failed append discards the whole array.
        CFMutableArrayRef array = CFArrayCreateMutable(nullptr, static_cast<CFIndex>(count), &kCFTypeArrayCallBacks);
        for (size_t i = 0; array != nullptr && i < count; i++) {
            if (!CFArrayAppendValue(array, values[i])) {
                CFRelease(array);
                array = nullptr;
            }
        }
        return array;
    }

    CFTypeRef MakeDictionary(size_t first)
    {
        // Pairs are read as key, value, key, value from first; both non-zero options give a
        // mutable dictionary.
        CFTypeRef dict = MakeDictionaryFromPairs(values_.data() + first, (values_.size() - first) / 2,
                                                 mutability_ != kCFPropertyListImmutable);
        PopValues(first);
        return dict;
    }

    void PopValues(size_t first)
    {
        // Releases from the end backwards until only the values of outer containers remain.
        while (values_.size() > first) {
            CFRelease(values_.back());
            values_.pop_back();
        }
    }

    const CFOptionFlags mutability_;
    XML_Parser parser_ = nullptr;
    bool failed_ = false;
    // Number of dictionaries and arrays currently open.
    int depth_ = 0;
    std::string error_;
    std::string text_;
    std::vector<Frame> frames_;
    std::vector<CFTypeRef> values_; // finished values waiting for their container
    static constexpr size_t kRecentKeySlots = 64;
    static constexpr size_t kRecentKeyMaxLength = 64;
    CFStringRef recentKeys_[kRecentKeySlots] = {};
    std::vector<uint8_t> bytes_;
    // Owned by the reader until Parse hands it out.
    CFTypeRef result_ = nullptr;
};

} // namespace

CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef, CFDataRef xmlData, CFOptionFlags mutabilityOption,
                                                  CFStringRef *errorString)
{
    HLV_ASSERT(xmlData != nullptr);
    if (errorString != nullptr) {
        *errorString = nullptr;
    }
    // Documents longer than INT_MAX bytes are refused without an error string.
    const size_t length = static_cast<size_t>(CFDataGetLength(xmlData));
    if (length > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return nullptr;
    }
    try {
        // Constructing the reader may throw bad_alloc from its reservations, which is caught
        // below.
        Reader reader(mutabilityOption);
        CFPropertyListRef result = reader.Parse(CFDataGetBytePtr(xmlData), length);
        // Making the error string can itself fail, leaving *errorString null.
        if (result == nullptr && errorString != nullptr) {
            *errorString = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(reader.Error().data()),
                                                   static_cast<CFIndex>(reader.Error().size()),
                                                   kCFStringEncodingUTF8, false);
        }
        return result;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Recurses through arrays and dictionaries with no depth limit of its own; dictionary keys must be
// strings, and any type not listed is invalid.
Boolean CFPropertyListIsValid(CFPropertyListRef plist)
{
    HLV_ASSERT(plist != nullptr);
    switch (CFGetTypeID(plist)) {
    case kCFStringTypeID:
    case kCFNumberTypeID:
    case kCFBooleanTypeID:
    case kCFDateTypeID:
    case kCFDataTypeID:
        return true;
    case kCFArrayTypeID: {
        const auto &values = static_cast<const ArrayImpl *>(plist)->values;
        for (CFTypeRef value : values) {
            if (!CFPropertyListIsValid(value)) return false;
        }
        return true;
    }
    case kCFDictionaryTypeID: {
        for (const auto &entry : static_cast<const DictionaryImpl *>(plist)->entries) {
            if (CFGetTypeID(entry.key) != kCFStringTypeID || !CFPropertyListIsValid(entry.value)) return false;
        }
        return true;
    }
    default:
        return false;
    }
}
