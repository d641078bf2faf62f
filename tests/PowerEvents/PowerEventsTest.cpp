// The schedule store and wake alarm, in a scratch directory standing in for the system's.
#include "Platform/PowerEvents/PowerEvents.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A unique_ptr deleter that calls CFRelease only on non-null refs, so holders left empty by a
// failed Create call are still safe to destroy.
struct CFReleaser {
    void operator()(CFTypeRef ref) const
    {
        if (ref != nullptr) CFRelease(ref);
    }
};
// A CF ref type is a pointer, so remove_pointer_t gives unique_ptr the pointee and get() returns
// the ref itself.
template <typename T> using CFHolder = std::unique_ptr<std::remove_pointer_t<T>, CFReleaser>;

// A comparable plain form of one listed event, in whole seconds.
struct Event {
    int64_t second; // since 1970
    std::string owner;
    std::string type;
    bool operator==(const Event &) const = default;
    // Orders by second, then owner, then type. This is the order List sorts into and the order the
    // expected vectors are written in, so {base, "com.example.A"} comes before {base,
    // "com.example.a"}, since 'A' < 'a'.
    bool operator<(const Event &other) const
    {
        return std::tie(second, owner, type) < std::tie(other.second, other.owner, other.type);
    }
};

// Lets gtest print events when vectors differ.
std::ostream &operator<<(std::ostream &out, const Event &event)
{
    return out << "{" << event.second << ", " << event.owner << ", " << event.type << "}";
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Builds the string from the UTF-8 bytes with an explicit length. false means the bytes carry no
// byte-order mark; a failed creation gives an empty holder.
CFHolder<CFStringRef> String(const std::string &text)
{
    return CFHolder<CFStringRef>(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(text.data()),
                                                         static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8,
                                                         false));
}

// CFDate counts from the 2001 reference date, so the 1970 offset is subtracted: since1970 equal to
// kCFAbsoluteTimeIntervalSince1970 gives absolute time 0.
CFHolder<CFDateRef> Date(double since1970)
{
    return CFHolder<CFDateRef>(CFDateCreate(nullptr, since1970 - kCFAbsoluteTimeIntervalSince1970));
}

// The temporary holders live until the end of the full expression, so their raw pointers stay
// valid for the whole call.
IOReturn Schedule(double since1970, const std::string &owner, const std::string &type)
{
    return IOPMSchedulePowerEvent(Date(since1970).get(), String(owner).get(), String(type).get());
}

IOReturn Cancel(double since1970, const std::string &owner, const std::string &type)
{
    return IOPMCancelScheduledPowerEvent(Date(since1970).get(), String(owner).get(), String(type).get());
}

std::string Utf8(CFStringRef string)
{
    CFIndex length = 0;
    const char *bytes = CFStringGetUTF8Bytes(string, &length);
    // Copies exactly length bytes, so a zero byte inside the string would be kept.
    return std::string(bytes, static_cast<size_t>(length));
}

// The listed events, sorted; false when the list call gives null.
bool List(std::vector<Event> &events)
{
    events.clear();
    CFHolder<CFArrayRef> array(IOPMCopyScheduledPowerEvents());
    // A null array is a failure, which is different from an empty schedule.
    if (array == nullptr) return false;
    for (CFIndex i = 0; i < CFArrayGetCount(array.get()); i++) {
        const auto event = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array.get(), i));
        const auto owner = static_cast<CFStringRef>(CFDictionaryGetValue(event, CFSTR("scheduledby")));
        const auto time = static_cast<CFDateRef>(CFDictionaryGetValue(event, CFSTR("time")));
        const auto type = static_cast<CFStringRef>(CFDictionaryGetValue(event, CFSTR("eventtype")));
        // Each event must carry all three keys; if one is missing, List fails.
        if (owner == nullptr || time == nullptr || type == nullptr) return false;
        // Adding the 1970 offset back undoes Date's conversion.
        const double since1970 = CFDateGetAbsoluteTime(time) + kCFAbsoluteTimeIntervalSince1970;
        events.push_back(Event{static_cast<int64_t>(since1970), Utf8(owner), Utf8(type)});
        // Checks that the stored time was a whole second: a stored 1.5 would truncate to 1, and 1
        // != 1.5.
        if (static_cast<double>(events.back().second) != since1970) return false; // not whole seconds
    }
    // Sorting makes the comparison independent of the order the store keeps.
    std::sort(events.begin(), events.end());
    return true;
}

std::vector<Event> ListOrFail()
{
    std::vector<Event> events;
    // A failed listing is recorded as a non-fatal failure, and whatever was collected, possibly
    // part of a list, is still returned.
    EXPECT_TRUE(List(events));
    return events;
}

// Serialises events as an XML property list in the same key layout that List reads, so tests can
// write store files directly, including past events that Schedule refuses.
CFHolder<CFDataRef> StoreXML(const std::vector<Event> &events)
{
    CFHolder<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    for (const Event &event : events) {
        auto owner = String(event.owner);
        auto type = String(event.type);
        auto time = Date(static_cast<double>(event.second));
        const void *keys[] = {CFSTR("scheduledby"), CFSTR("time"), CFSTR("eventtype")};
        const void *values[] = {owner.get(), time.get(), type.get()};
        // The standard CF callbacks make the dictionary retain its keys and values and the array
        // retain the dictionary, so the holders may release theirs at the end of each pass.
        CFHolder<CFDictionaryRef> dict(CFDictionaryCreate(nullptr, keys, values, 3, &kCFTypeDictionaryKeyCallBacks,
                                                          &kCFTypeDictionaryValueCallBacks));
        CFArrayAppendValue(array.get(), dict.get());
    }
    // Empty when serialisation fails.
    return CFHolder<CFDataRef>(CFPropertyListCreateXMLData(nullptr, array.get()));
}

std::string ReadFile(const std::string &path)
{
    // A missing file reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good());
}

std::string StoreText(const std::vector<Event> &events)
{
    auto xml = StoreXML(events);
    // An empty result means the XML could not be made; callers that depend on it assert that it is
    // not empty.
    if (xml == nullptr) return std::string();
    return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(xml.get())),
                       static_cast<size_t>(CFDataGetLength(xml.get())));
}

// Runs body in a forked child and returns its exit status (-1 when it did not exit).
int RunInChild(const std::function<int()> &body)
{
    // The child leaves through _exit with body's value, so no gtest teardown or atexit handlers
    // run in it. Only the low 8 bits of that value survive in the status.
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    // Gives -1 if fork fails, if wait fails or if the child was killed by a signal.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool BecomeNobody()
{
    // The order matters: supplementary groups and the gid can be changed only while still root, so
    // setuid comes last. Any failed step gives false.
    const passwd *nobody = getpwnam("nobody");
    return nobody != nullptr && setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 &&
           setuid(nobody->pw_uid) == 0;
}

class PowerEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char scratch[] = "/tmp/power-events-test.XXXXXX";
        ASSERT_NE(mkdtemp(scratch), nullptr);
        // mkdtemp creates the folder with mode 0700, which chmod widens next.
        scratch_ = scratch;
        // Readable by nobody, as /var/lib is.
        ASSERT_EQ(chmod(scratch, 0755), 0);
        // The store folder is only named here. It is made by the first successful schedule or by
        // MakeStoreDir.
        storeDir_ = scratch_ + "/halvane";
        storePath_ = storeDir_ + "/power-events.plist";
        alarmPath_ = scratch_ + "/wakealarm";
        // An empty file stands in for the RTC's wake alarm, which the library writes seconds into.
        WriteFile(alarmPath_, "");
        // The tool's own mask: nothing we create may rely on it.
        savedMask_ = umask(077);
        // Points the library at the scratch paths before any call is made.
        PowerEventsSetLocations(storePath_.c_str(), alarmPath_.c_str());
    }

    void TearDown() override
    {
        umask(savedMask_);
        std::error_code ignored;
        // Removes the scratch tree, ignoring errors, so a failed test does not stop the others.
        std::filesystem::remove_all(scratch_, ignored);
    }

    void MakeStoreDir(mode_t mode = 0755)
    {
        // mkdir applies the umask of 077 set in SetUp, so mkdir alone would turn 0755 into 0700;
        // chmod then sets the exact mode.
        ASSERT_EQ(mkdir(storeDir_.c_str(), mode), 0);
        ASSERT_EQ(chmod(storeDir_.c_str(), mode), 0);
    }

    std::string scratch_, storeDir_, storePath_, alarmPath_;
    mode_t savedMask_ = 0;
};

TEST_F(PowerEventsTest, ScheduleListCancelRoundTrip)
{
    // An hour ahead, because Schedule refuses times in the past.
    const int64_t base = Now() + 3600;
    // An empty schedule lists as empty, not null.
    EXPECT_EQ(ListOrFail(), std::vector<Event>{});

    // Fractions of a second are dropped on storing and ignored on cancelling.
    EXPECT_EQ(Schedule(base + 0.75, "com.example.a", "wake"), kIOReturnSuccess);
    EXPECT_EQ(Schedule(base + 60, "com.example.b", "sleep"), kIOReturnSuccess);
    EXPECT_EQ(Schedule(base + 120, "com.example.a", "poweron"), kIOReturnSuccess);
    EXPECT_EQ(ListOrFail(), (std::vector<Event>{{base, "com.example.a", "wake"},
                                                {base + 60, "com.example.b", "sleep"},
                                                {base + 120, "com.example.a", "poweron"}}));

    // 0.25 truncates to the same second as the 0.75 used when scheduling, so the cancel finds the
    // event.
    EXPECT_EQ(Cancel(base + 0.25, "com.example.a", "wake"), kIOReturnSuccess);
    EXPECT_EQ(ListOrFail(), (std::vector<Event>{{base + 60, "com.example.b", "sleep"},
                                                {base + 120, "com.example.a", "poweron"}}));

    // Root's directory and file, readable by all, whatever the mask; no temporary left over.
    struct stat status {};
    // lstat, so a symlink in place of the folder would not pass as a folder.
    ASSERT_EQ(lstat(storeDir_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    // Owner 0 requires the test to run as root, as the chown and setuid steps elsewhere in this
    // file also do.
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 0u);
    ASSERT_EQ(lstat(storePath_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 0u);
    std::vector<std::string> entries;
    // The only entry is the store itself, so no temporary file was left in the folder.
    for (const auto &entry : std::filesystem::directory_iterator(storeDir_)) {
        entries.push_back(entry.path().filename());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"power-events.plist"});
}

TEST_F(PowerEventsTest, IdenticalEventIsStoredOnce)
{
    const int64_t base = Now() + 3600;
    // Both times truncate to base, so the second call adds nothing.
    EXPECT_EQ(Schedule(base + 0.1, "com.example.a", "wake"), kIOReturnSuccess);
    EXPECT_EQ(Schedule(base + 0.9, "com.example.a", "wake"), kIOReturnSuccess);
    // Differing in any one part is another event.
    EXPECT_EQ(Schedule(base + 1, "com.example.a", "wake"), kIOReturnSuccess);
    EXPECT_EQ(Schedule(base, "com.example.A", "wake"), kIOReturnSuccess);
    EXPECT_EQ(Schedule(base, "com.example.a", "wakepoweron"), kIOReturnSuccess);
    // Sorted by owner within the same second, so "com.example.A" comes first.
    EXPECT_EQ(ListOrFail(), (std::vector<Event>{{base, "com.example.A", "wake"},
                                                {base, "com.example.a", "wake"},
                                                {base, "com.example.a", "wakepoweron"},
                                                {base + 1, "com.example.a", "wake"}}));
    // One cancel removes it entirely.
    EXPECT_EQ(Cancel(base, "com.example.a", "wake"), kIOReturnSuccess);
    // The second cancel finds nothing, which shows the duplicate was stored only once.
    EXPECT_EQ(Cancel(base, "com.example.a", "wake"), kIOReturnNotFound);
}

TEST_F(PowerEventsTest, CancelOfAnEventNotScheduledIsNotFound)
{
    const int64_t base = Now() + 3600;
    // Before anything was ever scheduled: no directory, and nothing is created.
    EXPECT_EQ(Cancel(base, "com.example.a", "wake"), kIOReturnNotFound);
    EXPECT_FALSE(std::filesystem::exists(storeDir_));

    ASSERT_EQ(Schedule(base, "com.example.a", "wake"), kIOReturnSuccess);
    const std::string before = ReadFile(storePath_);
    // Each miss differs from the stored event in one part: one second either way, the owner's
    // case, a trailing space or the type.
    const struct {
        double time;
        const char *owner;
        const char *type;
    } kMisses[] = {
        {base + 1.0, "com.example.a", "wake"},
        {base - 1.0, "com.example.a", "wake"},
        {static_cast<double>(base), "com.example.A", "wake"},
        {static_cast<double>(base), "com.example.a ", "wake"},
        {static_cast<double>(base), "com.example.a", "poweron"},
    };
    for (const auto &miss : kMisses) {
        SCOPED_TRACE(std::to_string(miss.time - base) + " " + miss.owner + " " + miss.type);
        EXPECT_EQ(Cancel(miss.time, miss.owner, miss.type), kIOReturnNotFound);
    }
    // Byte-for-byte equality shows that a failed cancel does not rewrite the store.
    EXPECT_EQ(ReadFile(storePath_), before);
}

TEST_F(PowerEventsTest, BadArgumentsLeaveTheStoreUnchanged)
{
    const int64_t base = Now() + 3600;
    ASSERT_EQ(Schedule(base, "com.example.a", "wake"), kIOReturnSuccess);
    const std::string before = ReadFile(storePath_);
    const std::string alarmBefore = ReadFile(alarmPath_);

    // Types are case-sensitive and limited to a fixed set, and times must be finite, not in the
    // past and small enough for the store to hold.
    const struct {
        double time;
        const char *type;
    } kBad[] = {
        {base + 10.0, "Wake"},
        {base + 10.0, "hibernate"},
        {base + 10.0, ""},
        {static_cast<double>(Now() - 10), "wake"},
        {static_cast<double>(Now() - 86400 * 365), "sleep"},
        {std::numeric_limits<double>::quiet_NaN(), "wake"},
        {std::numeric_limits<double>::infinity(), "wake"},
        {253402300800.0, "wake"}, // year 10000, which the store cannot hold
    };
    for (const auto &bad : kBad) {
        SCOPED_TRACE(std::to_string(bad.time) + " " + bad.type);
        EXPECT_EQ(Schedule(bad.time, "com.example.a", bad.type), kIOReturnBadArgument);
    }
    // A cancel checks the type as well.
    EXPECT_EQ(Cancel(base, "com.example.a", "hibernate"), kIOReturnBadArgument);
    EXPECT_EQ(ReadFile(storePath_), before);
    // The alarm file must be untouched when a request is refused.
    EXPECT_EQ(ReadFile(alarmPath_), alarmBefore);
}

TEST_F(PowerEventsTest, PastEventCanBeCancelled)
{
    const int64_t past = Now() - 600;
    const int64_t future = Now() + 3600;
    MakeStoreDir();
    // Written directly because Schedule refuses the past time.
    WriteFile(storePath_, StoreText({{past, "com.example.a", "wake"}, {future, "com.example.a", "wake"}}));
    EXPECT_EQ(Cancel(past + 0.5, "com.example.a", "wake"), kIOReturnSuccess);
    EXPECT_EQ(ListOrFail(), (std::vector<Event>{{future, "com.example.a", "wake"}}));
}

TEST_F(PowerEventsTest, CallerWithoutRootIsRefusedButMayList)
{
    const int64_t base = Now() + 3600;
    ASSERT_EQ(Schedule(base, "com.example.a", "wake"), kIOReturnSuccess);
    const std::string before = ReadFile(storePath_);

    // Each failing check sets its own bit in the exit status.
    const int status = RunInChild([base] {
        // 64 means the child could not drop root, which is distinct from the failure bits below.
        if (!BecomeNobody()) return 64;
        int failures = 0;
        if (Schedule(base + 60, "com.example.a", "wake") != kIOReturnNotPrivileged) failures |= 1;
        if (Cancel(base, "com.example.a", "wake") != kIOReturnNotPrivileged) failures |= 2;
        // Even a request that is bad in other ways is first refused for privileges.
        if (Schedule(base, "com.example.a", "hibernate") != kIOReturnNotPrivileged) failures |= 4;
        std::vector<Event> events;
        // Listing stays open to other users, and shows the same single event.
        if (!List(events) || events != std::vector<Event>{{base, "com.example.a", "wake"}}) failures |= 8;
        return failures;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(storePath_), before);
}

TEST_F(PowerEventsTest, UnreadableStoreIsAnErrorAndIsKept)
{
    const int64_t base = Now() + 3600;
    const std::string eventXML = StoreText({{base, "com.example.a", "wake"}});
    // An owner of kPowerEventStoreMaxBytes characters on its own pushes the XML over the bound.
    const std::string oversized = StoreText({{base, std::string(kPowerEventStoreMaxBytes, 'x'), "wake"}});
    ASSERT_FALSE(eventXML.empty());
    ASSERT_GT(oversized.size(), kPowerEventStoreMaxBytes);

    const struct {
        const char *name;
        std::string contents;
    } kCases[] = {
        {"empty", ""},
        {"not XML", "this is not a property list"},
        {"cut short", eventXML.substr(0, eventXML.size() / 2)},
        {"dictionary at the top",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b</string></dict></plist>"},
        {"element not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"},
        {"event without a time",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict><key>scheduledby</key><string>a</string>"
         "<key>eventtype</key><string>wake</string></dict></array></plist>"},
        {"time of the wrong kind",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict><key>scheduledby</key><string>a</string>"
         "<key>time</key><string>tomorrow</string><key>eventtype</key><string>wake</string></dict></array></plist>"},
        {"larger than the bound", oversized},
    };
    MakeStoreDir();
    for (const auto &bad : kCases) {
        SCOPED_TRACE(bad.name);
        WriteFile(storePath_, bad.contents);
        // All three operations refuse a store they cannot read, with an error rather than an empty
        // schedule.
        EXPECT_EQ(Schedule(base + 60, "com.example.a", "wake"), kIOReturnError);
        EXPECT_EQ(Cancel(base, "com.example.a", "wake"), kIOReturnError);
        CFHolder<CFArrayRef> events(IOPMCopyScheduledPowerEvents());
        EXPECT_EQ(events, nullptr);
        // EXPECT_TRUE on == stops gtest from printing both strings on failure, which for the
        // oversized case would be larger than the bound.
        EXPECT_TRUE(ReadFile(storePath_) == bad.contents);
    }
}

TEST_F(PowerEventsTest, StoreThatIsNotAPlainFileIsRefused)
{
    const int64_t base = Now() + 3600;
    const std::string elsewhere = scratch_ + "/elsewhere.plist";
    WriteFile(elsewhere, StoreText({{base, "com.example.a", "wake"}}));
    const std::string before = ReadFile(elsewhere);
    MakeStoreDir();

    // The store path is a symlink to a valid store file elsewhere, which is refused for listing
    // and changes alike.
    ASSERT_EQ(symlink(elsewhere.c_str(), storePath_.c_str()), 0);
    EXPECT_EQ(CFHolder<CFArrayRef>(IOPMCopyScheduledPowerEvents()), nullptr);
    EXPECT_EQ(Schedule(base + 60, "com.example.a", "wake"), kIOReturnError);
    // The symlink's target is left unchanged.
    EXPECT_EQ(ReadFile(elsewhere), before);
    ASSERT_EQ(unlink(storePath_.c_str()), 0);

    // A FIFO at the store path is refused the same way.
    ASSERT_EQ(mkfifo(storePath_.c_str(), 0644), 0);
    EXPECT_EQ(CFHolder<CFArrayRef>(IOPMCopyScheduledPowerEvents()), nullptr);
    EXPECT_EQ(Schedule(base + 60, "com.example.a", "wake"), kIOReturnError);
}

TEST_F(PowerEventsTest, UntrustedStoreDirectoryIsRefused)
{
    const int64_t base = Now() + 3600;
    const std::string realDir = scratch_ + "/real";
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);

    const struct {
        const char *name;
        // Each case builds a store folder that the library must not use.
        std::function<void()> make;
    } kCases[] = {
        {"symlink to a good directory",
         [&] {
             ASSERT_EQ(mkdir(realDir.c_str(), 0755), 0);
             ASSERT_EQ(chmod(realDir.c_str(), 0755), 0);
             // The link points at a folder that would pass on its own, so the refusal comes from
             // the link itself.
             ASSERT_EQ(symlink(realDir.c_str(), storeDir_.c_str()), 0);
         }},
        {"world-writable", [&] { MakeStoreDir(0777); }},
        {"world-writable and sticky", [&] { MakeStoreDir(01777); }},
        {"group-writable", [&] { MakeStoreDir(0775); }},
        {"owned by another user",
         [&] {
             MakeStoreDir();
             // The right mode but the wrong owner.
             ASSERT_EQ(chown(storeDir_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         }},
        {"a plain file", [&] { WriteFile(storeDir_, ""); }},
    };
    for (const auto &bad : kCases) {
        SCOPED_TRACE(bad.name);
        bad.make();
        EXPECT_EQ(Schedule(base, "com.example.a", "wake"), kIOReturnError);
        EXPECT_EQ(Cancel(base, "com.example.a", "wake"), kIOReturnError);
        EXPECT_EQ(CFHolder<CFArrayRef>(IOPMCopyScheduledPowerEvents()), nullptr);
        std::error_code ignored;
        // Nothing may be written through the link into the real folder.
        EXPECT_FALSE(std::filesystem::exists(realDir + "/power-events.plist"));
        std::filesystem::remove_all(realDir, ignored);
        // Both are removed so that the next case starts without a store folder.
        std::filesystem::remove_all(storeDir_, ignored);
    }
}

TEST_F(PowerEventsTest, LeftoverOfACrashedChangeDoesNotBlockTheNext)
{
    const int64_t base = Now() + 3600;
    ASSERT_EQ(Schedule(base, "com.example.a", "wake"), kIOReturnSuccess);
    // A run that died between creating its new file and renaming it.
    WriteFile(storePath_ + ".new", "half written");
    // A leftover .new file does not affect listing.
    EXPECT_EQ(ListOrFail(), (std::vector<Event>{{base, "com.example.a", "wake"}}));
    EXPECT_EQ(Schedule(base + 60, "com.example.a", "wake"), kIOReturnSuccess);
    EXPECT_EQ(ListOrFail(), (std::vector<Event>{{base, "com.example.a", "wake"},
                                                {base + 60, "com.example.a", "wake"}}));
    // The next change replaces the leftover, which is gone afterwards.
    EXPECT_FALSE(std::filesystem::exists(storePath_ + ".new"));
}

TEST_F(PowerEventsTest, WakeAlarmFollowsTheEarliestFutureWakeEvent)
{
    const int64_t base = Now() + 3600;
    const auto alarm = [this] { return ReadFile(alarmPath_); };

    ASSERT_EQ(Schedule(base + 300.5, "com.example.a", "wake"), kIOReturnSuccess);
    // The alarm holds the whole seconds of the earliest future wake, so 300.5 gives base + 300.
    EXPECT_EQ(alarm(), std::to_string(base + 300));
    // Events that do not wake the machine never set it.
    ASSERT_EQ(Schedule(base + 10, "com.example.a", "sleep"), kIOReturnSuccess);
    ASSERT_EQ(Schedule(base + 20, "com.example.a", "shutdown"), kIOReturnSuccess);
    ASSERT_EQ(Schedule(base + 30, "com.example.a", "restart"), kIOReturnSuccess);
    EXPECT_EQ(alarm(), std::to_string(base + 300));
    // poweron and wakepoweron set the alarm just as wake does.
    ASSERT_EQ(Schedule(base + 200, "com.example.b", "poweron"), kIOReturnSuccess);
    EXPECT_EQ(alarm(), std::to_string(base + 200));
    ASSERT_EQ(Schedule(base + 100, "com.example.b", "wakepoweron"), kIOReturnSuccess);
    EXPECT_EQ(alarm(), std::to_string(base + 100));
    // A later event leaves the earliest in place.
    ASSERT_EQ(Schedule(base + 900, "com.example.c", "wake"), kIOReturnSuccess);
    EXPECT_EQ(alarm(), std::to_string(base + 100));

    ASSERT_EQ(Cancel(base + 100, "com.example.b", "wakepoweron"), kIOReturnSuccess);
    EXPECT_EQ(alarm(), std::to_string(base + 200));
    ASSERT_EQ(Cancel(base + 200, "com.example.b", "poweron"), kIOReturnSuccess);
    ASSERT_EQ(Cancel(base + 300, "com.example.a", "wake"), kIOReturnSuccess);
    EXPECT_EQ(alarm(), std::to_string(base + 900));
    ASSERT_EQ(Cancel(base + 900, "com.example.c", "wake"), kIOReturnSuccess);
    // "0" once no future wake event is left.
    EXPECT_EQ(alarm(), "0");
}

TEST_F(PowerEventsTest, WakeAlarmIgnoresPastWakeEvents)
{
    const int64_t now = Now();
    MakeStoreDir();
    // A past wake event sits in the store but never becomes the alarm.
    WriteFile(storePath_, StoreText({{now - 600, "com.example.a", "wake"}}));
    ASSERT_EQ(Schedule(now + 3600, "com.example.a", "wake"), kIOReturnSuccess);
    EXPECT_EQ(ReadFile(alarmPath_), std::to_string(now + 3600));
    ASSERT_EQ(Cancel(now + 3600, "com.example.a", "wake"), kIOReturnSuccess);
    // Even with the past event still stored, cancelling the only future one writes "0".
    EXPECT_EQ(ReadFile(alarmPath_), "0");
}

TEST_F(PowerEventsTest, WakeAlarmIsClearedBeforeItIsSet)
{
    // A real RTC refuses a new alarm while one is armed. A FIFO that we hold open keeps
    // every write in order, where a plain file keeps only the last.
    ASSERT_EQ(unlink(alarmPath_.c_str()), 0);
    ASSERT_EQ(mkfifo(alarmPath_.c_str(), 0600), 0);
    // Opening read-write does not block waiting for the other end and keeps a reader present, so
    // the library's writes succeed. O_NONBLOCK makes the read loop end once the FIFO is empty.
    const int fifo = open(alarmPath_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    const int64_t when = Now() + 3600;
    EXPECT_EQ(Schedule(when, "com.example.a", "wake"), kIOReturnSuccess);
    EXPECT_EQ(Cancel(when, "com.example.a", "wake"), kIOReturnSuccess);
    std::string seen;
    char buffer[64];
    ssize_t got;
    while ((got = read(fifo, buffer, sizeof(buffer))) > 0) seen.append(buffer, static_cast<size_t>(got));
    close(fifo);
    // Schedule writes "0" and then the time; the cancel leaves no wake, so it writes only "0". For
    // when = T this gives "0T0".
    EXPECT_EQ(seen, "0" + std::to_string(when) + "0");
}

TEST_F(PowerEventsTest, MachineWithoutAnRTCIsNotAnError)
{
    ASSERT_EQ(unlink(alarmPath_.c_str()), 0);
    const int64_t base = Now() + 3600;
    EXPECT_EQ(Schedule(base, "com.example.a", "wake"), kIOReturnSuccess);
    EXPECT_EQ(Cancel(base, "com.example.a", "wake"), kIOReturnSuccess);
    // The library does not create a missing alarm file.
    EXPECT_FALSE(std::filesystem::exists(alarmPath_));
}

TEST_F(PowerEventsTest, ConcurrentSchedulesAllLand)
{
    constexpr int kChildren = 50;
    const int64_t base = Now() + 3600;
    // The children start together when the parent closes the write end.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; i++) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Each child closes its own copy of the write end, so its read sees end of file only
            // once the parent closes the last one.
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) > 0) {
            }
            // Each child schedules a different second, base + i.
            _exit(Schedule(static_cast<double>(base + i), "com.example.child", "wake") == kIOReturnSuccess ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    // Closing both ends lets every waiting read return 0 at about the same moment.
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::vector<Event> expected;
    for (int i = 0; i < kChildren; i++) expected.push_back(Event{base + i, "com.example.child", "wake"});
    // All 50 events are present, so no concurrent change overwrote another.
    EXPECT_EQ(ListOrFail(), expected);
    // The earliest of base to base + 49.
    EXPECT_EQ(ReadFile(alarmPath_), std::to_string(base));
}

// A store that fills the bound: it cannot grow further, and the tool can still change it
// under its data limit.
TEST_F(PowerEventsTest, FullStoreStaysWithinTheBound)
{
    const int64_t base = Now() + 3600;
    const auto event = [base](int64_t i) {
        char owner[160];
        // Padding the owner to a fixed width (six digits for i, then 120 zeros) makes every event
        // the same size in XML, as long as i stays below a million.
        std::snprintf(owner, sizeof(owner), "com.example.owner-%06lld-%0120d", static_cast<long long>(i), 0);
        return Event{base + i, owner, "sleep"};
    };
    // Every event has the same length in XML, so the count that fills the bound follows.
    const size_t one = StoreText({event(0)}).size();
    // each is how much one more event adds to the XML.
    const size_t each = StoreText({event(0), event(1)}).size() - one;
    // The most events that fit: one + (count - 1) * each <= max. With max 1000, one 300 and each
    // 250: 700 / 250 + 1 = 3, which gives 800 bytes, while a fourth would give 1050.
    const int64_t count = static_cast<int64_t>((kPowerEventStoreMaxBytes - one) / each) + 1;
    std::vector<Event> events;
    for (int64_t i = 0; i < count; i++) events.push_back(event(i));
    const std::string full = StoreText(events);
    ASSERT_LE(full.size(), kPowerEventStoreMaxBytes);
    ASSERT_GT(full.size() + each, kPowerEventStoreMaxBytes);
    MakeStoreDir();
    WriteFile(storePath_, full);

    const Event extra = event(count);
    // One more event would pass the bound, so the schedule fails and the file stays
    // byte-identical.
    EXPECT_EQ(Schedule(static_cast<double>(extra.second), extra.owner, extra.type), kIOReturnError);
    EXPECT_TRUE(ReadFile(storePath_) == full);

    // The tool's limit, set before exec so that the process starts fresh under it.
    const Event first = event(0);
    const std::string countText = std::to_string(count);
    const std::string secondText = std::to_string(first.second);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // 6 << 20 = 6 MiB as both the soft and the hard limit on the data segment.
        const rlimit limit{6 << 20, 6 << 20};
        // 65 and 66 mark a failed setrlimit and a failed exec, apart from the probe's own
        // statuses: 64 for a wrong argument count, bit 1 for a wrong count, bit 2 for a failed
        // cancel.
        if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(65);
        // The arguments follow the probe's order: store, alarm, expected count, then the second,
        // owner and type to cancel.
        execl(POWER_EVENTS_DATA_LIMIT_PROBE, POWER_EVENTS_DATA_LIMIT_PROBE, storePath_.c_str(), alarmPath_.c_str(),
              countText.c_str(), secondText.c_str(), first.owner.c_str(), first.type.c_str(),
              static_cast<char *>(nullptr));
        _exit(66);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<Event> after;
    ASSERT_TRUE(List(after));
    // The cancel made under the limit left count - 1 events.
    EXPECT_EQ(after.size(), static_cast<size_t>(count - 1));
    EXPECT_EQ(std::count(after.begin(), after.end(), first), 0);
}

} // namespace
