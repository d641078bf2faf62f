/*
 * Runs one of two fixed script texts, matched byte for byte. ExecuteScriptSource accepts the
 * activate text as a no-op and otherwise requires the information-window prefix.
 * ExecuteInformationWindowScript then parses the quoted path, checks that the item exists, turns
 * the path into a file URI and asks the session-bus file manager to show its properties.
 * Allocation failures anywhere below are caught once at the top and reported as memFullErr.
 */
#include "Platform/Script/Script.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "Platform/CoreFoundation/CFURL.h"

namespace {

constexpr std::string_view kActivateScript = "Tell Application \"Finder\" to activate";
constexpr std::string_view kInformationWindowPrefix =
    "Tell Application \"Finder\" to open information window of (posix file \"";
constexpr std::string_view kInformationWindowSuffix = "\" as alias)";

struct BusCloser {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
struct ScopedBusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ScopedBusError() { sd_bus_error_free(&error); }
};
struct CFReleaser {
    void operator()(CFTypeRef object) const { CFRelease(object); }
};

// Reads the string literal that starts at text[0] (after its opening quote). It must close
// exactly where the suffix begins, so nothing can follow the path.
bool ParseLiteral(std::string_view text, std::string &path)
{
    // A backslash must be followed by a backslash or a quote, which is taken literally; the
    // characters a, backslash, quote, b give the path a"b. The first unescaped quote ends the
    // literal, and everything from it onward must equal the suffix exactly.
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '\\') {
            if (i + 1 == text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) {
                return false;
            }
            path += text[++i];
        } else if (c == '"') {
            return text.substr(i) == kInformationWindowSuffix;
        } else {
            path += c;
        }
    }
    // Reaching the end of the text before a closing quote means the literal never closed.
    return false;
}

// The file URI of an absolute path, percent-encoded by the URL layer.
bool CopyFileURI(const std::string &path, std::string &uri)
{
    // The final false tells the URL layer that the path is not a directory.
    std::unique_ptr<const CFURLObject, CFReleaser> url(CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8 *>(path.data()), static_cast<CFIndex>(path.size()), false));
    if (url == nullptr) {
        return false;
    }
    CFIndex length = 0;
    const char *bytes = CFStringGetUTF8Bytes(CFURLGetString(url.get()), &length);
    uri.assign(bytes, static_cast<size_t>(length));
    return true;
}

OSStatus ShowItemProperties(const std::string &uri)
{
    sd_bus *rawBus = nullptr;
    // Failing to reach the session bus counts as having no file manager.
    if (sd_bus_open_user(&rawBus) < 0) {
        return kScriptErrNoFileManager;
    }
    std::unique_ptr<sd_bus, BusCloser> bus(rawBus);
    ScopedBusError error;
    // The method takes an array of URIs and a startup id; one URI and an empty id are sent, and
    // the reply is discarded.
    int status = sd_bus_call_method(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1", "ShowItemProperties", &error.error, nullptr,
                                    "ass", 1, uri.c_str(), "");
    if (status >= 0) {
        return noErr;
    }
    // Errors meaning that nobody answers, and a failure with no bus error set, count as no file
    // manager. Any other named error means the file manager refused.
    if (sd_bus_error_has_names(&error.error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                               SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_DISCONNECTED) ||
        !sd_bus_error_is_set(&error.error)) {
        return kScriptErrNoFileManager;
    }
    return kScriptErrEventFailed;
}

OSStatus ExecuteInformationWindowScript(std::string_view literal)
{
    std::string path;
    if (!ParseLiteral(literal, path)) {
        return kScriptErrNotUnderstood;
    }
    // "as alias" names an item that exists; a relative path has no meaning to the file manager.
    struct stat status {};
    // An embedded NUL would cut the path short at c_str, so stat would check a different item than
    // the one parsed.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos ||
        stat(path.c_str(), &status) != 0) {
        return fnfErr;
    }
    std::string uri;
    if (!CopyFileURI(path, uri)) {
        return fnfErr;
    }
    return ShowItemProperties(uri);
}

} // namespace

OSStatus ExecuteScriptSource(CFStringRef source)
{
    if (source == nullptr) {
        return paramErr;
    }
    CFIndex length = 0;
    const char *bytes = CFStringGetUTF8Bytes(source, &length);
    const std::string_view text(bytes, static_cast<size_t>(length));
    // The match is exact, with no tolerance for case, spacing or a trailing newline.
    if (text == kActivateScript) {
        return noErr;
    }
    if (!text.starts_with(kInformationWindowPrefix)) {
        return kScriptErrNotUnderstood;
    }
    try {
        return ExecuteInformationWindowScript(text.substr(kInformationWindowPrefix.size()));
    } catch (const std::bad_alloc &) {
        return memFullErr;
    }
}
