// The tool's command procedure with arbitrary request dictionaries, the schedule kept in a
// scratch store that starts each run from the same few events.
//
// Input: a number of entries, then per entry a key choice and a typed value (strings from a
// list of commands, owners and types or from the input, dates near the stored events or from
// raw bits, numbers, data, containers).
//
// Checks: a request that names no command, an unknown command, or a date of the wrong kind or
// missing where one is required gets -50 ("Install" 0) and leaves the store byte for byte as
// it was. A valid request changes the schedule only as its result says: a schedule that
// succeeded adds exactly its event, a cancel that succeeded removes exactly its events, a bulk
// cancel removes exactly the matching ones; a failed one changes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "HelperTool/HelperToolCommands.h"
#include "MoreSecurity/MoreUNIX.h"
#include "Platform/PowerEvents/PowerEvents.h"
#include "fuzz/FuzzSupport.h"

namespace {

// 2100-01-01T00:00:00Z: far enough ahead that every date built around it is in the future.
constexpr double kBase1970 = 4102444800.0;

struct Event {
    int64_t second; // since 1970
    std::string owner;
    std::string type;
    bool operator<(const Event &other) const
    {
        return std::tie(second, owner, type) < std::tie(other.second, other.owner, other.type);
    }
    bool operator==(const Event &other) const = default;
};

struct Scratch {
    std::string folder;
    std::string storePath;
    std::string storeBytes; // the store every run starts from
    std::set<Event> events; // and its events
    AuthorizationRef auth = nullptr;
    int devNull = -1;
    int savedStderr = -1;
};

Scratch &State()
{
    static Scratch scratch;
    return scratch;
}

std::string Utf8(CFStringRef string)
{
    CFIndex length = 0;
    const char *bytes = CFStringGetUTF8Bytes(string, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

CFStringRef NewString(const std::string &text)
{
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(text.data()),
                                   static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

std::string ReadFile(const std::string &path)
{
    std::string bytes;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, n);
    std::fclose(file);
    return bytes;
}

void WriteFile(const std::string &path, const std::string &bytes)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    FUZZ_CHECK(std::fclose(file) == 0);
}

std::set<Event> ScheduledEvents()
{
    CFArrayRef list = IOPMCopyScheduledPowerEvents();
    FUZZ_CHECK(list != nullptr);
    std::set<Event> events;
    for (CFIndex i = 0; i < CFArrayGetCount(list); i++) {
        auto event = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
        auto time = static_cast<CFDateRef>(CFDictionaryGetValue(event, CFSTR("time")));
        const double since1970 = CFDateGetAbsoluteTime(time) + kCFAbsoluteTimeIntervalSince1970;
        FUZZ_CHECK(since1970 == std::floor(since1970));
        events.insert({static_cast<int64_t>(since1970),
                       Utf8(static_cast<CFStringRef>(CFDictionaryGetValue(event, CFSTR("scheduledby")))),
                       Utf8(static_cast<CFStringRef>(CFDictionaryGetValue(event, CFSTR("eventtype"))))});
    }
    CFRelease(list);
    return events;
}

void RemoveScratch()
{
    std::error_code ignored;
    std::filesystem::remove_all(State().folder, ignored);
}

// Strings that reach the interesting branches, and near misses of them.
const char *const kWords[] = {
    "SchedulePowerEvent", "CancelScheduledPowerEvent", "CancelMultipleScheduledPowerEvents", "Install",
    "schedulepowerevent", "SchedulePowerEvent ", "", kDefaultPowerEventOwner, "com.halvane.fuzz",
    "COM.HALVANE.FUZZ", "com.halvane.other", "wake", "wakepoweron", "poweron", "sleep", "shutdown", "restart",
    "Wake", "bogus",
};
const char *const kKeys[] = {"CommandName", "PowerEventDate", "PowerEventIdentifier", "PowerEventType", "Other"};

// The seed schedule: (offset from the base, owner, type).
const std::tuple<int, const char *, const char *> kSeedEvents[] = {
    {0, kDefaultPowerEventOwner, "wake"},  {0, "com.halvane.fuzz", "wake"},  {0, "com.halvane.fuzz", "poweron"},
    {1, "com.halvane.fuzz", "wake"},       {2, "com.halvane.other", "wake"}, {3, kDefaultPowerEventOwner, "sleep"},
};

CFTypeRef NewValue(fuzzsupport::ByteReader &input)
{
    switch (input.Byte() % 11) {
    case 0:
        return NewString(kWords[input.Byte() % (sizeof(kWords) / sizeof(kWords[0]))]);
    case 1:
        return NewString(input.Bytes(input.Byte() % 64)); // null unless valid UTF-8
    case 2: { // whole or fractional seconds around the seed events
        const double fraction = (input.Byte() & 1) ? 0.5 : 0.0;
        return CFDateCreate(nullptr, kBase1970 + input.Take<int8_t>() + fraction - kCFAbsoluteTimeIntervalSince1970);
    }
    case 3:
        return CFDateCreate(nullptr, input.Take<double>());
    case 4: // in the past
        return CFDateCreate(nullptr, CFAbsoluteTimeGetCurrent() - 1 - input.Take<uint16_t>());
    case 5: {
        const int32_t value = input.Take<int32_t>();
        return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    }
    case 6:
        return CFRetain(input.Byte() & 1 ? kCFBooleanTrue : kCFBooleanFalse);
    case 7: {
        const std::string bytes = input.Bytes(input.Byte() % 16);
        return CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(bytes.data()), static_cast<CFIndex>(bytes.size()));
    }
    case 8: {
        const void *values[] = {CFSTR("SchedulePowerEvent")};
        return CFArrayCreate(nullptr, values, input.Byte() & 1, &kCFTypeArrayCallBacks);
    }
    case 9:
        return CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                  &kCFTypeDictionaryValueCallBacks);
    default: // the exact instant of a seed event, with the seed's owner and type elsewhere
        return CFDateCreate(nullptr, kBase1970 + std::get<0>(kSeedEvents[input.Byte() % 6]) -
                                         kCFAbsoluteTimeIntervalSince1970);
    }
}

CFDictionaryRef NewRequest(fuzzsupport::ByteReader &input)
{
    CFMutableDictionaryRef request =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    FUZZ_CHECK(request != nullptr);
    const int entries = input.Byte() % 8;
    for (int i = 0; i < entries; i++) {
        const CFStringRef key = NewString(kKeys[input.Byte() % 5]);
        const CFTypeRef value = NewValue(input);
        if (key != nullptr && value != nullptr) CFDictionarySetValue(request, key, value);
        if (key != nullptr) CFRelease(key);
        if (value != nullptr) CFRelease(value);
    }
    return request;
}

template <typename Ref> Ref ValueOfType(CFDictionaryRef dict, const char *key, CFTypeID type)
{
    const CFStringRef name = NewString(key);
    auto value = static_cast<CFTypeRef>(CFDictionaryGetValue(dict, name));
    CFRelease(name);
    return (value != nullptr && CFGetTypeID(value) == type) ? static_cast<Ref>(value) : nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Scratch &state = State();
    FUZZ_CHECK(MoreUNIXSetSIGPIPEIgnored() == 0);
    FUZZ_CHECK(geteuid() == 0); // the store accepts changes only from root
    char folder[] = "/dev/shm/halvane-fuzz-XXXXXX";
    char fallback[] = "/tmp/halvane-fuzz-XXXXXX";
    const char *made = mkdtemp(folder);
    if (made == nullptr) made = mkdtemp(fallback);
    FUZZ_CHECK(made != nullptr && chmod(made, 0755) == 0);
    state.folder = made;
    std::atexit(RemoveScratch);
    state.storePath = state.folder + "/power/power-events.plist";
    PowerEventsSetLocations(state.storePath.c_str(), (state.folder + "/wakealarm").c_str());

    for (const auto &[offset, owner, type] : kSeedEvents) {
        CFDateRef date = CFDateCreate(nullptr, kBase1970 + offset - kCFAbsoluteTimeIntervalSince1970);
        CFStringRef ownerString = NewString(owner);
        CFStringRef typeString = NewString(type);
        FUZZ_CHECK(IOPMSchedulePowerEvent(date, ownerString, typeString) == kIOReturnSuccess);
        CFRelease(date);
        CFRelease(ownerString);
        CFRelease(typeString);
    }
    state.storeBytes = ReadFile(state.storePath);
    state.events = ScheduledEvents();
    FUZZ_CHECK(state.events.size() == sizeof(kSeedEvents) / sizeof(kSeedEvents[0]));
    FUZZ_CHECK(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &state.auth) == errAuthorizationSuccess);

    // The procedure's run log would drown the fuzzer's own output; reports keep a copy of stderr.
    state.devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    state.savedStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    FUZZ_CHECK(state.devNull >= 0 && state.savedStderr >= 0);
    fuzzsupport::KeepReportsOn(state.savedStderr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Scratch &state = State();
    fuzzsupport::ByteReader input(data, size);
    CFDictionaryRef request = NewRequest(input);
    WriteFile(state.storePath, state.storeBytes);

    CFDictionaryRef response = nullptr;
    FUZZ_CHECK(dup2(state.devNull, STDERR_FILENO) == STDERR_FILENO);
    const OSStatus result = HelperToolCommandProc(state.auth, request, &response);
    FUZZ_CHECK(dup2(state.savedStderr, STDERR_FILENO) == STDERR_FILENO);
    FUZZ_CHECK(response == nullptr);
    FUZZ_CHECK(geteuid() == getuid());

    // What the request asks for, read independently of the procedure.
    auto command = ValueOfType<CFStringRef>(request, "CommandName", CFStringGetTypeID());
    const std::string name = command != nullptr ? Utf8(command) : std::string();
    const bool schedule = command != nullptr && name == "SchedulePowerEvent";
    const bool cancel = command != nullptr && name == "CancelScheduledPowerEvent";
    const bool cancelMultiple = command != nullptr && name == "CancelMultipleScheduledPowerEvents";
    const CFStringRef dateKey = NewString("PowerEventDate");
    auto dateValue = static_cast<CFTypeRef>(CFDictionaryGetValue(request, dateKey));
    CFRelease(dateKey);
    auto date = ValueOfType<CFDateRef>(request, "PowerEventDate", CFDateGetTypeID());
    const bool valid = (schedule || cancel || cancelMultiple) && (dateValue == nullptr || date != nullptr) &&
                       (date != nullptr || cancelMultiple);

    if (!valid) {
        FUZZ_CHECK(result == (command != nullptr && name == "Install" ? noErr : paramErr));
        FUZZ_CHECK(ReadFile(state.storePath) == state.storeBytes);
        CFRelease(request);
        return 0;
    }

    auto ownerValue = ValueOfType<CFStringRef>(request, "PowerEventIdentifier", CFStringGetTypeID());
    auto typeValue = ValueOfType<CFStringRef>(request, "PowerEventType", CFStringGetTypeID());
    const std::string owner = ownerValue != nullptr ? Utf8(ownerValue) : std::string(kDefaultPowerEventOwner);
    const std::string type = typeValue != nullptr ? Utf8(typeValue) : std::string("wake");
    const std::set<Event> after = ScheduledEvents();
    std::set<Event> expected = state.events;
    if (schedule || cancel) {
        const double since1970 = std::floor(CFDateGetAbsoluteTime(date) + kCFAbsoluteTimeIntervalSince1970);
        if (result == 0) {
            const Event event{static_cast<int64_t>(since1970), owner, type};
            if (schedule) {
                expected.insert(event);
            } else {
                FUZZ_CHECK(expected.erase(event) == 1);
            }
        }
    } else {
        FUZZ_CHECK(result == 0); // every matching event exists, so every cancellation succeeds
        for (auto it = expected.begin(); it != expected.end();) {
            const bool sameInstant =
                date == nullptr || static_cast<double>(it->second) - kCFAbsoluteTimeIntervalSince1970 ==
                                       CFDateGetAbsoluteTime(date);
            it = (it->owner == owner && it->type == type && sameInstant) ? expected.erase(it) : std::next(it);
        }
    }
    FUZZ_CHECK(after == expected);
    if (result != 0) FUZZ_CHECK(ReadFile(state.storePath) == state.storeBytes);
    CFRelease(request);
    return 0;
}
