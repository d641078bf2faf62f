// XML property-list writer. The output is deterministic: dictionary keys are sorted by their
// UTF-8 bytes, and every value kind has exactly one textual form.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/CoreFoundation/Base64.h"
#include "Platform/CoreFoundation/CFInternal.h"

using namespace cfinternal;

namespace {

const char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
const char kFooter[] = "</plist>\n";

// Bytes that go out as they are; the others need a look (markup, controls, and 0xEF, which
// leads U+FFFE and U+FFFF).
struct PlainBytes {
    bool plain[256];
    constexpr PlainBytes() : plain()
    {
        for (int c = 0; c < 256; c++) {
            plain[c] = !(c < 0x20 || c == '&' || c == '<' || c == '>' || c == 0xEF) || c == '\t' || c == '\n';
        }
    }
};
constexpr PlainBytes kPlainByte;

void CivilFromDays(int64_t days, int64_t &year, unsigned &month, unsigned &day)
{
    days += 719468; // from 1970-01-01 to 0000-03-01
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153; // March is 0
    day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

void PutDigits(char *at, int width, int64_t value)
{
    for (int i = width - 1; i >= 0; i--) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

uint64_t BigEndian64(const unsigned char *bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; i++) value = (value << 8) | bytes[i];
    return value;
}

// A dictionary key with its first 16 bytes as two big-endian integers: most comparisons end
// there, without a call to memcmp. Zero padding keeps the order of the bytes themselves.
struct SortKey {
    uint64_t high, low;
    const DictionaryImpl::Entry *entry;

    static SortKey Of(const DictionaryImpl::Entry *entry)
    {
        auto *key = static_cast<CFStringRef>(entry->key);
        unsigned char prefix[16] = {};
        std::memcpy(prefix, key->bytes_, std::min<size_t>(key->byteLength_, sizeof(prefix)));
        return {BigEndian64(prefix), BigEndian64(prefix + 8), entry};
    }

    bool operator<(const SortKey &other) const
    {
        if (high != other.high) return high < other.high;
        if (low != other.low) return low < other.low;
        auto *x = static_cast<CFStringRef>(entry->key);
        auto *y = static_cast<CFStringRef>(other.entry->key);
        const int order = std::memcmp(x->bytes_, y->bytes_, std::min(x->byteLength_, y->byteLength_));
        return order < 0 || (order == 0 && x->byteLength_ < y->byteLength_);
    }
};

// About the length of the text, escapes aside, so that it is written into one allocation.
size_t EstimateLength(CFTypeRef value, size_t depth)
{
    if (depth > kCFPropertyListMaxDepth) {
        return 0; // the writer refuses it anyway
    }
    switch (CFGetTypeID(value)) {
    case kCFStringTypeID:
        return depth + 18 + static_cast<CFStringRef>(value)->byteLength_;
    case kCFDataTypeID:
        return depth + 14 + Base64EncodedLength(static_cast<size_t>(CFDataGetLength(static_cast<CFDataRef>(value))));
    case kCFArrayTypeID: {
        size_t length = 2 * depth + 18;
        for (CFTypeRef element : static_cast<const ArrayImpl *>(value)->values) {
            length += EstimateLength(element, depth + 1);
        }
        return length;
    }
    case kCFDictionaryTypeID: {
        size_t length = 2 * depth + 16;
        for (const auto &entry : static_cast<const DictionaryImpl *>(value)->entries) {
            length += EstimateLength(entry.key, depth + 1) + EstimateLength(entry.value, depth + 1);
        }
        return length;
    }
    default:
        return depth + 36; // numbers, dates, Booleans
    }
}

class Writer {
public:
    explicit Writer(std::string &out) : out_(out) {}

    // False when the value cannot be written; out_ is then garbage.
    bool Write(CFTypeRef value, int depth)
    {
        switch (CFGetTypeID(value)) {
        case kCFStringTypeID:
            return WriteString("string", static_cast<CFStringRef>(value), depth);
        case kCFNumberTypeID:
            return WriteNumber(static_cast<const NumberImpl *>(value), depth);
        case kCFBooleanTypeID:
            Indent(depth);
            out_ += CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "<true/>\n" : "<false/>\n";
            return true;
        case kCFDateTypeID:
            return WriteDate(static_cast<const DateImpl *>(value)->time, depth);
        case kCFDataTypeID:
            return WriteData(static_cast<CFDataRef>(value), depth);
        case kCFArrayTypeID:
            return WriteArray(static_cast<const ArrayImpl *>(value), depth);
        case kCFDictionaryTypeID:
            return WriteDictionary(static_cast<const DictionaryImpl *>(value), depth);
        default:
            return false; // URLs, bundles and the like have no XML form
        }
    }

private:
    void Indent(int depth) { out_.append(static_cast<size_t>(depth), '\t'); }

    static std::string_view Replacement(unsigned char c)
    {
        switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '\r':
            return "&#13;"; // a raw CR would come back as LF
        default:
            return {}; // 0xEF leading a character that XML takes
        }
    }

    // Escapes what XML requires; fails for characters an XML 1.0 document cannot carry,
    // since writing them would give bytes that no reader takes back. One pass checks and
    // notes where the escapes go, the second copies the runs between them in place:
    // appending piece by piece cost more than the scan.
    bool AppendEscaped(const char *text, size_t length)
    {
        const auto *bytes = reinterpret_cast<const unsigned char *>(text);
        escapes_.clear();
        size_t extra = 0;
        for (size_t i = 0; i < length; i++) {
            const unsigned char c = bytes[i];
            if (kPlainByte.plain[c]) {
                continue;
            }
            if (c < 0x20 && c != '\r') {
                return false;
            }
            if (c == 0xEF && i + 2 < length && bytes[i + 1] == 0xBF && (bytes[i + 2] == 0xBE || bytes[i + 2] == 0xBF)) {
                return false; // U+FFFE and U+FFFF are not XML characters
            }
            const size_t replaced = Replacement(c).size();
            if (replaced > 0) {
                escapes_.push_back(static_cast<uint32_t>(i)); // strings are shorter than 4 GiB
                extra += replaced - 1;
            }
        }
        const size_t at = out_.size();
        out_.resize(at + length + extra);
        char *written = out_.data() + at;
        size_t from = 0;
        for (const uint32_t escape : escapes_) {
            std::memcpy(written, text + from, escape - from);
            written += escape - from;
            const std::string_view replacement = Replacement(bytes[escape]);
            std::memcpy(written, replacement.data(), replacement.size());
            written += replacement.size();
            from = escape + 1;
        }
        std::memcpy(written, text + from, length - from);
        return true;
    }

    bool WriteString(std::string_view element, CFStringRef string, int depth)
    {
        Indent(depth);
        out_ += '<';
        out_ += element;
        out_ += '>';
        if (!AppendEscaped(string->bytes_, string->byteLength_)) {
            return false;
        }
        out_ += "</";
        out_ += element;
        out_ += ">\n";
        return true;
    }

    bool WriteNumber(const NumberImpl *number, int depth)
    {
        char text[64];
        Indent(depth);
        if (!number->isFloat) {
            auto result = std::to_chars(text, text + sizeof(text), number->integer);
            out_ += "<integer>";
            out_.append(text, static_cast<size_t>(result.ptr - text));
            out_ += "</integer>\n";
            return true;
        }
        out_ += "<real>";
        const double real = number->real;
        if (std::isnan(real)) {
            out_ += "nan";
        } else if (std::isinf(real)) {
            out_ += real > 0 ? "+infinity" : "-infinity";
        } else {
            auto result = std::to_chars(text, text + sizeof(text), real); // shortest form that reads back
            out_.append(text, static_cast<size_t>(result.ptr - text));
        }
        out_ += "</real>\n";
        return true;
    }

    bool WriteDate(CFAbsoluteTime time, int depth)
    {
        const double seconds = std::floor(time) + kCFAbsoluteTimeIntervalSince1970;
        if (!(seconds > -62135596800.0 && seconds < 253402300800.0)) {
            return false; // outside years 1 to 9999, which the form cannot show
        }
        const int64_t whole = static_cast<int64_t>(seconds);
        const int64_t days = (whole >= 0 ? whole : whole - 86399) / 86400;
        const int64_t secondOfDay = whole - days * 86400;
        int64_t year;
        unsigned month, day;
        CivilFromDays(days, year, month, day);
        char text[] = "<date>0000-00-00T00:00:00Z</date>\n";
        PutDigits(text + 6, 4, year);
        PutDigits(text + 11, 2, month);
        PutDigits(text + 14, 2, day);
        PutDigits(text + 17, 2, secondOfDay / 3600);
        PutDigits(text + 20, 2, secondOfDay / 60 % 60);
        PutDigits(text + 23, 2, secondOfDay % 60);
        Indent(depth);
        out_.append(text, sizeof(text) - 1);
        return true;
    }

    bool WriteData(CFDataRef data, int depth)
    {
        const size_t length = static_cast<size_t>(CFDataGetLength(data));
        Indent(depth);
        out_ += "<data>";
        const size_t at = out_.size();
        out_.resize(at + Base64EncodedLength(length));
        Base64EncodeInto(CFDataGetBytePtr(data), length, out_.data() + at);
        out_ += "</data>\n";
        return true;
    }

    bool WriteArray(const ArrayImpl *array, int depth)
    {
        if (depth >= kCFPropertyListMaxDepth) {
            return false;
        }
        Indent(depth);
        if (array->values.empty()) {
            out_ += "<array/>\n";
            return true;
        }
        out_ += "<array>\n";
        for (CFTypeRef value : array->values) {
            if (!Write(value, depth + 1)) {
                return false;
            }
        }
        Indent(depth);
        out_ += "</array>\n";
        return true;
    }

    bool WriteDictionary(const DictionaryImpl *dict, int depth)
    {
        if (depth >= kCFPropertyListMaxDepth) {
            return false;
        }
        Indent(depth);
        if (dict->entries.empty()) {
            out_ += "<dict/>\n";
            return true;
        }
        // Keys are sorted here, their order kept on order_ while the values are written;
        // nested dictionaries stack their own orders above this one.
        sorted_.clear();
        for (const auto &entry : dict->entries) {
            if (CFGetTypeID(entry.key) != kCFStringTypeID) {
                return false;
            }
            sorted_.push_back(SortKey::Of(&entry));
        }
        std::sort(sorted_.begin(), sorted_.end());
        const size_t first = order_.size();
        for (const SortKey &key : sorted_) {
            order_.push_back(key.entry);
        }
        out_ += "<dict>\n";
        for (size_t i = first; i < first + dict->entries.size(); i++) {
            const DictionaryImpl::Entry *entry = order_[i];
            if (!WriteString("key", static_cast<CFStringRef>(entry->key), depth + 1) ||
                !Write(entry->value, depth + 1)) {
                return false;
            }
        }
        order_.resize(first);
        Indent(depth);
        out_ += "</dict>\n";
        return true;
    }

    std::string &out_;
    std::vector<SortKey> sorted_;
    std::vector<const DictionaryImpl::Entry *> order_;
    std::vector<uint32_t> escapes_;
};

} // namespace

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef, CFPropertyListRef propertyList)
{
    HLV_ASSERT(propertyList != nullptr);
    try {
        std::string out;
        out.reserve(sizeof(kHeader) + sizeof(kFooter) + EstimateLength(propertyList, 0));
        out += kHeader;
        Writer writer(out);
        if (!writer.Write(propertyList, 0)) {
            return nullptr;
        }
        out += kFooter;
        return MakeDataAdopting(std::move(out));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
