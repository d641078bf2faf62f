// The real tool under faults and load: killed at random points, run a hundred at once, left
// by a client at every step of the exchange, and handed a maximal request under its own data
// limit. The tool here is HelperToolRobustness, the tool's code with a schedule of its own
// under this build folder, run as root as the tool's own tests run it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HelperTool/HelperToolCommands.h"
#include "MoreSecurity/MoreCFQ.h"
#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreUNIX.h"
#include "Platform/PowerEvents/PowerEvents.h"

namespace {

const std::string kStateFolder = HALVANE_ROBUSTNESS_TOOL_STATE;
const std::string kTool = HALVANE_ROBUSTNESS_TOOL;
const std::string kStoreFolder = kStateFolder + "/power";
const std::string kStorePath = kStoreFolder + "/power-events.plist";
constexpr const char *kOwner = "com.halvane.tests.robustness";

struct CFReleaser {
    void operator()(CFTypeRef ref) const
    {
        if (ref != nullptr) CFRelease(ref);
    }
};
template <typename T> using CFHolder = std::unique_ptr<std::remove_pointer_t<T>, CFReleaser>;

CFHolder<CFStringRef> String(const std::string &text)
{
    return CFHolder<CFStringRef>(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(text.data()),
                                                         static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8,
                                                         false));
}

CFHolder<CFDateRef> DateAt(int64_t second)
{
    return CFHolder<CFDateRef>(CFDateCreate(nullptr, static_cast<double>(second) - kCFAbsoluteTimeIntervalSince1970));
}

// A schedule or cancel request for our owner's "wake" event at second.
CFHolder<CFDictionaryRef> EventRequest(CFStringRef command, int64_t second)
{
    auto date = DateAt(second);
    auto owner = String(kOwner);
    const void *keys[] = {kCommandNameKey, kPowerEventDateKey, kPowerEventIdentifierKey};
    const void *values[] = {command, date.get(), owner.get()};
    return CFHolder<CFDictionaryRef>(CFDictionaryCreate(nullptr, keys, values, 3, &kCFTypeDictionaryKeyCallBacks,
                                                        &kCFTypeDictionaryValueCallBacks));
}

std::string FrameOf(const std::string &body)
{
    const uint32_t length = static_cast<uint32_t>(body.size());
    const char field[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                           static_cast<char>(length >> 8), static_cast<char>(length)};
    return std::string(field, 4) + body;
}

std::string FrameOf(CFDictionaryRef request)
{
    CFHolder<CFDataRef> xml(CFPropertyListCreateXMLData(nullptr, request));
    if (xml == nullptr) return std::string();
    return FrameOf(std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(xml.get())),
                               static_cast<size_t>(CFDataGetLength(xml.get()))));
}

// The external form of a reference to this process; the tool accepts it while we live.
std::string OwnExternalForm()
{
    AuthorizationRef auth = nullptr;
    AuthorizationExternalForm form{};
    EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &auth), errAuthorizationSuccess);
    EXPECT_EQ(AuthorizationMakeExternalForm(auth, &form), errAuthorizationSuccess);
    AuthorizationFree(auth, kAuthorizationFlagDefaults);
    return std::string(form.bytes, sizeof(form.bytes));
}

bool SendAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One tool process on one end of a socket pair; its run log goes to logFd (or /dev/null).
struct Tool {
    pid_t pid = -1;
    int channel = -1;

    explicit Tool(int logFd = -1)
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid = fork();
        if (pid == 0) {
            dup2(ends[1], 0);
            dup2(ends[1], 1);
            dup2(logFd >= 0 ? logFd : devNull, 2);
            char *const argv[] = {const_cast<char *>(kTool.c_str()), nullptr};
            char *const envp[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
            execve(kTool.c_str(), argv, envp);
            _exit(127);
        }
        close(ends[1]);
        close(devNull);
        channel = ends[0];
    }
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;
    ~Tool()
    {
        CloseChannel();
        if (pid > 0) {
            kill(pid, SIGKILL);
            Wait();
        }
    }

    void CloseChannel()
    {
        if (channel >= 0) close(channel);
        channel = -1;
    }
    // The wait status; the tool is reaped.
    int Wait()
    {
        int status = -1;
        while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return status;
    }
    // The response's error number, or nullopt when no response came.
    std::optional<OSStatus> ReadResponse()
    {
        CFDictionaryRef response = nullptr;
        if (CopyDictionaryFromDescriptor(channel, &response) != noErr) return std::nullopt;
        CFHolder<CFDictionaryRef> held(response);
        auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(response, kErrorNumberKey));
        int32_t value = 0;
        if (number == nullptr || CFGetTypeID(number) != CFNumberGetTypeID() ||
            !CFNumberGetValue(number, kCFNumberSInt32Type, &value)) {
            return std::nullopt;
        }
        return value;
    }
};

std::string ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Our owner's events, read straight from the store file, which must parse as the schedule.
std::set<int64_t> StoredSeconds()
{
    std::set<int64_t> seconds;
    if (!std::filesystem::exists(kStorePath)) return seconds; // nothing was ever scheduled
    const std::string bytes = ReadFile(kStorePath);
    CFHolder<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(bytes.data()),
                                          static_cast<CFIndex>(bytes.size())));
    CFHolder<CFPropertyListRef> list(
        CFPropertyListCreateFromXMLData(nullptr, data.get(), kCFPropertyListImmutable, nullptr));
    EXPECT_TRUE(list != nullptr && CFGetTypeID(list.get()) == CFArrayGetTypeID()) << "the store does not parse";
    if (list == nullptr || CFGetTypeID(list.get()) != CFArrayGetTypeID()) return seconds;
    auto array = static_cast<CFArrayRef>(list.get());
    auto owner = String(kOwner);
    for (CFIndex i = 0; i < CFArrayGetCount(array); i++) {
        auto event = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, i));
        auto by = static_cast<CFStringRef>(CFDictionaryGetValue(event, CFSTR("scheduledby")));
        auto time = static_cast<CFDateRef>(CFDictionaryGetValue(event, CFSTR("time")));
        if (by != nullptr && time != nullptr && CFStringCompare(by, owner.get(), 0) == kCFCompareEqualTo) {
            seconds.insert(static_cast<int64_t>(CFDateGetAbsoluteTime(time) + kCFAbsoluteTimeIntervalSince1970));
        }
    }
    return seconds;
}

// What the store folder holds besides the store: at most the replacement a killed tool left.
std::vector<std::string> StrayFiles()
{
    std::vector<std::string> stray;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(kStoreFolder, ignored)) {
        const std::string name = entry.path().filename();
        if (name != "power-events.plist" && name != "power-events.plist.new") stray.push_back(name);
    }
    return stray;
}

int64_t FarFuture(int64_t plus) { return static_cast<int64_t>(std::time(nullptr)) + 30 * 86400 + plus; }

// Each test starts from an empty schedule in a folder only root can change; a lock keeps the
// tests of this program (ctest runs them as separate processes) out of each other's way.
class ToolFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "these tests run the tool as root";
        ASSERT_EQ(MoreUNIXSetSIGPIPEIgnored(), 0);
        mkdir(kStateFolder.c_str(), 0755);
        ASSERT_EQ(chown(kStateFolder.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(kStateFolder.c_str(), 0755), 0);
        lock_ = open((kStateFolder + "/tests.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock_, 0);
        ASSERT_EQ(flock(lock_, LOCK_EX), 0);
        std::filesystem::remove_all(kStoreFolder);
        PowerEventsSetLocations(kStorePath.c_str(), (kStateFolder + "/wakealarm").c_str());
        form_ = OwnExternalForm();
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(kStoreFolder, ignored);
        if (lock_ >= 0) close(lock_);
    }

    std::string form_;

private:
    int lock_ = -1;
};

TEST_F(ToolFaults, KilledAtRandomPointsLeavesASoundSchedule)
{
    // The scale of "a random point": how long one whole exchange takes here.
    std::vector<double> durations;
    for (int i = 0; i < 5; i++) {
        const auto start = std::chrono::steady_clock::now();
        Tool tool;
        ASSERT_TRUE(SendAll(tool.channel, form_ + FrameOf(EventRequest(kSchedulePowerEventCommand, FarFuture(i)).get())));
        shutdown(tool.channel, SHUT_WR);
        ASSERT_EQ(tool.ReadResponse(), std::optional<OSStatus>(0));
        tool.Wait();
        durations.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(durations.begin(), durations.end());
    const unsigned span = std::max(1u, static_cast<unsigned>(durations[2] * 1.2));

    std::set<int64_t> expected = StoredSeconds();
    ASSERT_EQ(expected.size(), 5u);
    std::mt19937 rng(20261216);
    int completed = 0, killedWithEffect = 0, killedWithout = 0;
    for (int i = 0; i < 200; i++) {
        // Schedule a new event, or cancel one that is there.
        const bool cancel = !expected.empty() && rng() % 2 == 0;
        int64_t second = FarFuture(1000 + i);
        if (cancel) {
            auto it = expected.begin();
            std::advance(it, rng() % expected.size());
            second = *it;
        }
        std::set<int64_t> changed = expected;
        if (cancel) {
            changed.erase(second);
        } else {
            changed.insert(second);
        }

        Tool tool;
        ASSERT_TRUE(SendAll(tool.channel, form_ + FrameOf(EventRequest(cancel ? kCancelScheduledPowerEventCommand
                                                                                : kSchedulePowerEventCommand,
                                                                         second)
                                                              .get())));
        shutdown(tool.channel, SHUT_WR);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % span));
        kill(tool.pid, SIGKILL);
        const std::optional<OSStatus> answer = tool.ReadResponse();
        tool.Wait();

        const std::set<int64_t> stored = StoredSeconds();
        if (answer.has_value()) {
            // A request that was answered has taken effect, whatever came after.
            ASSERT_EQ(*answer, 0) << "request " << i;
            ASSERT_EQ(stored, changed) << "request " << i << " completed";
            completed++;
        } else if (stored == changed) {
            killedWithEffect++;
        } else {
            ASSERT_EQ(stored, expected) << "request " << i << " was killed half-way into the schedule";
            killedWithout++;
        }
        expected = stored;
        ASSERT_EQ(StrayFiles(), std::vector<std::string>()) << "request " << i;
    }
    std::printf("200 requests: %d answered, %d killed after and %d before changing the schedule\n", completed,
                killedWithEffect, killedWithout);

    // A replacement left by a killed tool does not stand in the way of the next change.
    Tool tool;
    ASSERT_TRUE(SendAll(tool.channel, form_ + FrameOf(EventRequest(kSchedulePowerEventCommand, FarFuture(5000)).get())));
    shutdown(tool.channel, SHUT_WR);
    EXPECT_EQ(tool.ReadResponse(), std::optional<OSStatus>(0));
    expected.insert(FarFuture(5000));
    EXPECT_EQ(StoredSeconds(), expected);
}

TEST_F(ToolFaults, HundredConcurrentRunsLoseNothing)
{
    constexpr int kRuns = 100;
    const int64_t base = FarFuture(0);
    // Half of the runs cancel events that are there, half schedule new ones.
    std::set<int64_t> toCancel, toSchedule;
    for (int i = 0; i < kRuns / 2; i++) {
        auto date = DateAt(base + 2 * i);
        auto owner = String(kOwner);
        ASSERT_EQ(IOPMSchedulePowerEvent(date.get(), owner.get(), CFSTR("wake")), kIOReturnSuccess);
        toCancel.insert(base + 2 * i);
        toSchedule.insert(base + 2 * i + 1);
    }
    ASSERT_EQ(StoredSeconds(), toCancel);

    std::vector<std::unique_ptr<Tool>> tools;
    std::vector<int64_t> seconds(toCancel.begin(), toCancel.end());
    seconds.insert(seconds.end(), toSchedule.begin(), toSchedule.end());
    for (size_t i = 0; i < seconds.size(); i++) {
        tools.push_back(std::make_unique<Tool>());
        ASSERT_GE(tools.back()->channel, 0);
    }
    // Every request goes out before any answer is read, so the runs overlap.
    for (size_t i = 0; i < tools.size(); i++) {
        const bool cancel = toCancel.count(seconds[i]) != 0;
        ASSERT_TRUE(SendAll(tools[i]->channel,
                            form_ + FrameOf(EventRequest(cancel ? kCancelScheduledPowerEventCommand
                                                                : kSchedulePowerEventCommand,
                                                         seconds[i])
                                                .get())));
        shutdown(tools[i]->channel, SHUT_WR);
    }
    for (size_t i = 0; i < tools.size(); i++) {
        EXPECT_EQ(tools[i]->ReadResponse(), std::optional<OSStatus>(0)) << "run " << i;
        const int status = tools[i]->Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << i << " status " << status;
    }
    EXPECT_EQ(StoredSeconds(), toSchedule);
}

// Waits until the process sits in read() on fd (from /proc/<pid>/syscall); false if it ends first.
bool WaitUntilBlockedReading(pid_t pid, int fd)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    for (;;) {
        std::istringstream fields(ReadFile(proc + "/syscall"));
        long number = -1;
        std::string argument;
        fields >> number >> argument;
        if (number == SYS_read && argument == "0x" + std::to_string(fd)) return true;
        const std::string stat = ReadFile(proc + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::set<int> OpenDescriptorsOf(pid_t pid)
{
    std::set<int> open;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        open.insert(std::stoi(entry.path().filename()));
    }
    return open;
}

TEST_F(ToolFaults, ClientThatDisappearsAtEveryStep)
{
    const int64_t second = FarFuture(77);
    const std::string frame = FrameOf(EventRequest(kSchedulePowerEventCommand, second).get());
    struct Step {
        const char *what;
        std::string sent;       // everything the client sends before it goes
        bool toolWaitsForMore;  // the tool must then be blocked reading its input
        std::set<int> statuses; // exit statuses the tool may end with
        bool scheduled;         // the request reached the command procedure
    };
    const Step steps[] = {
        {"before the external form", "", true, {4}, false},
        {"inside the external form", form_.substr(0, 10), true, {4}, false},
        {"before the request", form_, true, {4}, false},
        {"inside the length field", form_ + frame.substr(0, 2), true, {4}, false},
        {"inside the request", form_ + frame.substr(0, frame.size() / 2), true, {4}, false},
        // The response goes into the socket's buffer or meets a closed peer, depending on timing.
        {"before reading the response", form_ + frame, false, {0, 4}, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        std::filesystem::remove_all(kStoreFolder);
        Tool tool;
        ASSERT_TRUE(SendAll(tool.channel, step.sent));
        if (step.toolWaitsForMore) {
            // Waiting for its input, the tool holds its three standard descriptors and nothing else.
            ASSERT_TRUE(WaitUntilBlockedReading(tool.pid, 0));
            EXPECT_EQ(OpenDescriptorsOf(tool.pid), (std::set<int>{0, 1, 2}));
        }
        tool.CloseChannel();
        const int status = tool.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(step.statuses.count(WEXITSTATUS(status)), 1u) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(StoredSeconds(), step.scheduled ? std::set<int64_t>{second} : std::set<int64_t>{});
        EXPECT_EQ(StrayFiles(), std::vector<std::string>());
    }
}

// Bodies of exactly 1 MiB built from many small values, padded with white space.
std::string MegabyteBodyOf(const std::string &element)
{
    const std::string head = "<plist version=\"1.0\"><dict><key>CommandName</key><string>Install</string>"
                             "<key>x</key><array>";
    const std::string tail = "</array></dict></plist>";
    std::string body = head;
    while (body.size() + element.size() + tail.size() <= kFramedDictionaryMaxLength) body += element;
    body += tail;
    body.append(kFramedDictionaryMaxLength - body.size(), ' ');
    return body;
}

TEST_F(ToolFaults, MegabyteRequestUnderTheDataLimitIsAnswered)
{
    // The three error numbers that say memory ran out: the frame's buffer, the value layer, the C library.
    const std::set<int> memoryErrors = {memFullErr, coreFoundationUnknownErr, ENOMEM};
    for (const std::string element : {"<dict/>", "<dict><key>a</key><true/></dict>", "<array><string>s</string></array>",
                                      "<integer>1</integer>"}) {
        SCOPED_TRACE(element);
        const std::string body = MegabyteBodyOf(element);
        ASSERT_EQ(body.size(), kFramedDictionaryMaxLength);
        int log[2];
        ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
        Tool tool(log[1]);
        close(log[1]);
        std::thread sender([&] {
            SendAll(tool.channel, form_ + FrameOf(body));
            shutdown(tool.channel, SHUT_WR);
        });
        const std::optional<OSStatus> answer = tool.ReadResponse();
        sender.join();
        const int status = tool.Wait();
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(log[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
        close(log[0]);

        ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << text;
        if (answer.has_value()) {
            EXPECT_EQ(*answer, 0);
            EXPECT_EQ(WEXITSTATUS(status), 0);
        } else {
            // No response: the run log's stop banner names the memory error the tool met.
            EXPECT_EQ(WEXITSTATUS(status), 4) << text;
            const size_t at = text.find("err    = ");
            ASSERT_NE(at, std::string::npos) << text;
            EXPECT_EQ(memoryErrors.count(std::stoi(text.substr(at + 9))), 1u) << text;
        }
        std::printf("%s: %s\n", element.c_str(), answer.has_value() ? "answered" : "refused for memory");
    }
}

// A command procedure that answers with three descriptors, for the step of the exchange the
// power commands never reach: the client goes before it has taken them.
OSStatus AnswerWithDescriptors(AuthorizationRef, CFDictionaryRef, CFDictionaryRef *response)
{
    CFMutableArrayRef descriptors = nullptr;
    if (CFQArrayCreateMutable(&descriptors) != noErr) return coreFoundationUnknownErr;
    for (int i = 0; i < 3; i++) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &fd);
        CFArrayAppendValue(descriptors, number);
        CFRelease(number);
    }
    const void *keys[] = {kDescriptorArrayKey};
    const void *values[] = {descriptors};
    *response = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
    CFRelease(descriptors);
    return noErr;
}

int CountOpenDescriptors() { return static_cast<int>(OpenDescriptorsOf(getpid()).size()) - 1; }

TEST(DispatchFaults, ClientGoneBeforeTheDescriptorsLeaksNone)
{
    ASSERT_EQ(MoreUNIXSetSIGPIPEIgnored(), 0);
    const std::string request = FrameOf(EventRequest(kSchedulePowerEventCommand, FarFuture(0)).get());
    // Gone right after the frame, or with most of the frame still unread.
    for (const bool readFrame : {true, false}) {
        SCOPED_TRACE(readFrame ? "frame read" : "frame unread");
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(ends[0]);
            AuthorizationRef auth = nullptr;
            if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &auth) != noErr) _exit(10);
            const int before = CountOpenDescriptors();
            const OSStatus err = ReadAndDispatchCommand(ends[1], ends[1], auth, AnswerWithDescriptors);
            AuthorizationFree(auth, kAuthorizationFlagDefaults);
            // Sent or not, our copies of the response's descriptors are closed.
            if (CountOpenDescriptors() != before) _exit(11);
            _exit(err == noErr || err == EPIPE || err == ECONNRESET ? 0 : 12);
        }
        close(ends[1]);
        ASSERT_TRUE(SendAll(ends[0], request));
        shutdown(ends[0], SHUT_WR);
        if (readFrame) {
            CFDictionaryRef response = nullptr;
            ASSERT_EQ(CopyDictionaryFromDescriptor(ends[0], &response), noErr);
            CFRelease(response);
        } else {
            char field[4];
            ASSERT_EQ(read(ends[0], field, sizeof(field)), 4);
        }
        close(ends[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

} // namespace
