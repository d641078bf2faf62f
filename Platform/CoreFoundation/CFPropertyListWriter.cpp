// XML property-list writer. The output is deterministic: dictionary keys are sorted by their
// UTF-8 bytes, and every value kind has exactly one textual form.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "Platform/CoreFoundation/Base64.h"
#include "Platform/CoreFoundation/CFInternal.h"

using namespace cfinternal;

namespace {

const char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
const char kFooter[] = "</plist>\n";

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

    // Escapes what XML requires; fails for characters an XML 1.0 document cannot carry,
    // since writing them would give bytes that no reader takes back.
    bool AppendEscaped(const char *text, size_t length)
    {
        size_t plainStart = 0;
        for (size_t i = 0; i < length; i++) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            const char *replacement = nullptr;
            if (c == '&') {
                replacement = "&amp;";
            } else if (c == '<') {
                replacement = "&lt;";
            } else if (c == '>') {
                replacement = "&gt;";
            } else if (c == '\r') {
                replacement = "&#13;"; // a raw CR would come back as LF
            } else if (c < 0x20 && c != '\t' && c != '\n') {
                return false;
            } else if (c == 0xEF && i + 2 < length && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                       (static_cast<unsigned char>(text[i + 2]) == 0xBE ||
                        static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
                return false; // U+FFFE and U+FFFF are not XML characters
            } else {
                continue;
            }
            out_.append(text + plainStart, i - plainStart);
            out_ += replacement;
            plainStart = i + 1;
        }
        out_.append(text + plainStart, length - plainStart);
        return true;
    }

    bool WriteString(const char *element, CFStringRef string, int depth)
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
        const time_t whole = static_cast<time_t>(seconds);
        struct tm parts {};
        if (gmtime_r(&whole, &parts) == nullptr) {
            return false;
        }
        char text[40];
        const int length = std::snprintf(text, sizeof(text), "<date>%04d-%02d-%02dT%02d:%02d:%02dZ</date>\n",
                                         parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                                         parts.tm_min, parts.tm_sec);
        Indent(depth);
        out_.append(text, static_cast<size_t>(length));
        return true;
    }

    bool WriteData(CFDataRef data, int depth)
    {
        if (!Base64Encode(CFDataGetBytePtr(data), static_cast<size_t>(CFDataGetLength(data)), scratch_)) {
            throw std::bad_alloc();
        }
        Indent(depth);
        out_ += "<data>";
        out_ += scratch_;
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
        std::vector<const DictionaryImpl::Entry *> sorted;
        sorted.reserve(dict->entries.size());
        for (const auto &entry : dict->entries) {
            if (CFGetTypeID(entry.key) != kCFStringTypeID) {
                return false;
            }
            sorted.push_back(&entry);
        }
        std::sort(sorted.begin(), sorted.end(), [](const DictionaryImpl::Entry *a, const DictionaryImpl::Entry *b) {
            auto *x = static_cast<CFStringRef>(a->key);
            auto *y = static_cast<CFStringRef>(b->key);
            const int order = std::memcmp(x->bytes_, y->bytes_, std::min(x->byteLength_, y->byteLength_));
            return order < 0 || (order == 0 && x->byteLength_ < y->byteLength_);
        });
        out_ += "<dict>\n";
        for (const DictionaryImpl::Entry *entry : sorted) {
            if (!WriteString("key", static_cast<CFStringRef>(entry->key), depth + 1) ||
                !Write(entry->value, depth + 1)) {
                return false;
            }
        }
        Indent(depth);
        out_ += "</dict>\n";
        return true;
    }

    std::string &out_;
    std::string scratch_;
};

} // namespace

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef, CFPropertyListRef propertyList)
{
    HLV_ASSERT(propertyList != nullptr);
    try {
        std::string out;
        out.reserve(256);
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
