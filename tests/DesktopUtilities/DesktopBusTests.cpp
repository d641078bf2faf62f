// The sleep assertions and the information window against python-dbusmock services on a
// private bus: logind's template for the locks, a mocked FileManager1 for the window.
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "DesktopUtilities/DesktopUtilities.h"
#include "Platform/Script/Script.h"
#include "Platform/SleepAssertions/SleepAssertions.h"
#include "tests/DesktopUtilities/PrivateBus.h"

namespace {

// A client connection of the test's own, to ask the mocks what happened.
class BusClient {
public:
    // Opens a client connection to the given address. If any step fails, the half-made connection
    // is dropped and get() returns null, which each test checks before use.
    explicit BusClient(const std::string &address)
    {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
            sd_bus_flush_close_unref(bus_);
            bus_ = nullptr;
        }
    }
    ~BusClient() { sd_bus_flush_close_unref(bus_); }
    // Copying is deleted because two copies would each unreference the same connection in their
    // destructors.
    BusClient(const BusClient &) = delete;
    BusClient &operator=(const BusClient &) = delete;

    sd_bus *get() const { return bus_; }

private:
    sd_bus *bus_ = nullptr;
};

// The four string fields of one logind inhibitor entry. The uid and pid in the reply are read but
// not kept.
struct Inhibitor {
    std::string what, who, why, mode;
};

// Asks the mocked logind for its inhibitors and unpacks the a(ssssuu) reply. The strings read
// point into the reply, so they are copied into std::string before the reply is unreferenced.
std::vector<Inhibitor> ListInhibitors(const BusClient &client)
{
    std::vector<Inhibitor> inhibitors;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int status = sd_bus_call_method(client.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "");
    EXPECT_GE(status, 0) << error.message;
    sd_bus_error_free(&error);
    // A failed call leaves the list empty, and the EXPECT above has already recorded the failure.
    if (status >= 0 && sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        const char *what, *who, *why, *mode;
        uint32_t uid, pid;
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
            inhibitors.push_back({what, who, why, mode});
        }
    }
    sd_bus_message_unref(reply);
    return inhibitors;
}

// The mock notices a closed lock when its main loop next runs; ask until it has.
std::vector<Inhibitor> ListInhibitorsOnceSettled(const BusClient &client, size_t expected)
{
    std::vector<Inhibitor> inhibitors;
    // Up to 200 tries 20 ms apart, about four seconds in all. If the count never matches, the last
    // list is returned so that the caller's assertion reports it.
    for (int attempt = 0; attempt < 200; attempt++) {
        inhibitors = ListInhibitors(client);
        if (inhibitors.size() == expected) {
            break;
        }
        usleep(20 * 1000);
    }
    return inhibitors;
}

// Lists the process's open descriptors by the numeric names in /proc/self/fd. Tests compare two
// snapshots to find what a call left open.
std::set<int> OpenDescriptors()
{
    std::set<int> fds;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

class SleepAssertionTest : public testing::Test {
protected:
    // Points the sleep-assertion code at the private bus, and TearDown passes null to undo it.
    void SetUp() override
    {
        ASSERT_FALSE(bus_.address().empty());
        SleepAssertionsUseBusAddressForTesting(bus_.address().c_str());
    }
    void TearDown() override { SleepAssertionsUseBusAddressForTesting(nullptr); }

    // Starts python-dbusmock's logind template under the login1 name. Tests that skip this get a
    // bus without logind.
    void StartLogind() { ASSERT_TRUE(bus_.StartMock({"--template", "logind"}, "org.freedesktop.login1")); }

    PrivateBus bus_;
};

TEST_F(SleepAssertionTest, TakesAnIdleBlockLockAndReleaseClosesIt)
{
    StartLogind();
    BusClient client(bus_.address());
    ASSERT_NE(client.get(), nullptr);

    // The descriptor snapshots around the call must differ by exactly the one inhibitor
    // descriptor.
    const std::set<int> before = OpenDescriptors();
    const IOPMAssertionID assertion = PreventIdleSleep(CFSTR("Halvane synchronisation"));
    ASSERT_NE(assertion, 0u);
    std::vector<int> added;
    for (int fd : OpenDescriptors()) {
        if (before.count(fd) == 0) {
            added.push_back(fd);
        }
    }
    ASSERT_EQ(added.size(), 1u) << "the lock is the only descriptor kept";
    // FD_CLOEXEC must be set so that processes started later do not inherit the lock and keep it
    // held.
    EXPECT_NE(fcntl(added[0], F_GETFD) & FD_CLOEXEC, 0);

    std::vector<Inhibitor> inhibitors = ListInhibitors(client);
    ASSERT_EQ(inhibitors.size(), 1u);
    EXPECT_EQ(inhibitors[0].what, "idle");
    EXPECT_EQ(inhibitors[0].who, "Halvane synchronisation");
    // The reason field carries the assertion type name, while who carries the caller's name.
    EXPECT_EQ(inhibitors[0].why, "PreventUserIdleSystemSleep");
    EXPECT_EQ(inhibitors[0].mode, "block");

    ReleaseSleepAssertion(assertion);
    // After release the descriptor number must be closed, which fcntl reports as -1.
    EXPECT_EQ(fcntl(added[0], F_GETFD), -1);
    EXPECT_TRUE(ListInhibitorsOnceSettled(client, 0).empty());
    EXPECT_EQ(IOPMAssertionRelease(assertion), kIOReturnNotFound) << "released once only";
}

TEST_F(SleepAssertionTest, NetworkAssertionFallsBackToIdleLock)
{
    StartLogind();
    BusClient client(bus_.address());
    ASSERT_NE(client.get(), nullptr);

    IOPMAssertionID direct = 0;
    // The generic create call refuses the network type and leaves the output id at 0. Only
    // PreventIdleSleepForNetwork maps it to an idle lock, as the listing below shows.
    EXPECT_EQ(IOPMAssertionCreateWithName(kIOPMAssertionTypeNetworkClientActive, kIOPMAssertionLevelOn,
                                          CFSTR("net"), &direct),
              kIOReturnUnsupported);
    EXPECT_EQ(direct, 0u);

    const IOPMAssertionID network = PreventIdleSleepForNetwork(CFSTR("Halvane network"));
    const IOPMAssertionID idle = PreventIdleSleep(CFSTR("Halvane idle"));
    ASSERT_NE(network, 0u);
    ASSERT_NE(idle, 0u);
    // Two locks are held at once, so their ids must differ and the listing must show both, the
    // network one first.
    EXPECT_NE(network, idle);
    std::vector<Inhibitor> inhibitors = ListInhibitors(client);
    ASSERT_EQ(inhibitors.size(), 2u);
    EXPECT_EQ(inhibitors[0].what, "idle");
    EXPECT_EQ(inhibitors[0].who, "Halvane network");

    ReleaseSleepAssertion(network); // the other lock stays
    // Releasing one lock must leave the other's entry listed.
    inhibitors = ListInhibitorsOnceSettled(client, 1);
    ASSERT_EQ(inhibitors.size(), 1u);
    EXPECT_EQ(inhibitors[0].who, "Halvane idle");
    ReleaseSleepAssertion(idle);
    EXPECT_TRUE(ListInhibitorsOnceSettled(client, 0).empty());
}

TEST_F(SleepAssertionTest, NothingWithoutLogind)
{
    // The private bus runs no logind in this test, so every request returns 0 as its failure id.
    EXPECT_EQ(PreventIdleSleep(CFSTR("Halvane")), 0u);
    EXPECT_EQ(PreventIdleSleepForNetwork(CFSTR("Halvane")), 0u);
    ReleaseSleepAssertion(0); // nothing to do, and nothing goes wrong

    // An address with no socket behind it fails the same way.
    SleepAssertionsUseBusAddressForTesting("unix:path=/nonexistent/bus");
    EXPECT_EQ(PreventIdleSleep(CFSTR("Halvane")), 0u);
}

TEST_F(SleepAssertionTest, RefusesWhatItCannotHold)
{
    StartLogind();
    IOPMAssertionID assertion = 0;
    // An unknown type string and level off are both refused, leaving the id at 0. An id that was
    // never issued is reported as not found.
    EXPECT_EQ(IOPMAssertionCreateWithName(CFSTR("PreventSystemSleep"), kIOPMAssertionLevelOn, CFSTR("x"), &assertion),
              kIOReturnBadArgument);
    EXPECT_EQ(IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep, kIOPMAssertionLevelOff,
                                          CFSTR("x"), &assertion),
              kIOReturnBadArgument);
    EXPECT_EQ(assertion, 0u);
    EXPECT_EQ(IOPMAssertionRelease(12345), kIOReturnNotFound);
}

// One logged call of the mocked file manager: its method and its string arguments.
struct Call {
    std::string method;
    std::vector<std::vector<std::string>> arguments; // a string is a list of one
};

// Reads the mock's call log, an a(tsav) of timestamp, method name and variant arguments. Only
// string and string-array arguments are decoded; others are skipped but still added as empty
// lists, so argument positions stay aligned.
std::vector<Call> GetCalls(const BusClient &client)
{
    std::vector<Call> calls;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int status = sd_bus_call_method(client.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.DBus.Mock", "GetCalls", &error, &reply, "");
    EXPECT_GE(status, 0) << error.message;
    sd_bus_error_free(&error);
    if (status < 0) {
        return calls;
    }
    sd_bus_message_enter_container(reply, 'a', "(tsav)");
    while (sd_bus_message_enter_container(reply, 'r', "tsav") > 0) {
        uint64_t stamp = 0;
        const char *method = nullptr;
        sd_bus_message_read(reply, "ts", &stamp, &method);
        Call call{method, {}};
        sd_bus_message_enter_container(reply, 'a', "v");
        char type = 0;
        const char *contents = nullptr;
        while (sd_bus_message_peek_type(reply, &type, &contents) > 0) {
            sd_bus_message_enter_container(reply, 'v', contents);
            std::vector<std::string> values;
            if (std::string(contents) == "as") {
                char **strings = nullptr;
                // read_strv allocates the array and each string, so both are freed after copying.
                sd_bus_message_read_strv(reply, &strings);
                for (char **s = strings; s != nullptr && *s != nullptr; s++) {
                    values.push_back(*s);
                    free(*s);
                }
                free(strings);
            } else if (std::string(contents) == "s") {
                const char *value = nullptr;
                sd_bus_message_read(reply, "s", &value);
                values.push_back(value);
            } else {
                sd_bus_message_skip(reply, contents);
            }
            sd_bus_message_exit_container(reply);
            call.arguments.push_back(values);
        }
        // The two exits close the argument array and then the call's struct.
        sd_bus_message_exit_container(reply);
        sd_bus_message_exit_container(reply);
        calls.push_back(call);
    }
    sd_bus_message_unref(reply);
    return calls;
}

std::string PathOfFileURI(const std::string &uri)
{
    const std::string prefix = "file://";
    if (uri.compare(0, prefix.size(), prefix) != 0) {
        return "not a file URI: " + uri;
    }
    std::string path;
    for (size_t i = prefix.size(); i < uri.size(); i++) {
        if (uri[i] == '%' && i + 2 < uri.size()) {
            path += static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += uri[i];
        }
    }
    return path;
}

class InformationWindowTest : public testing::Test {
protected:
    // Redirects the session bus variable to the private bus, remembering whether it was set and to
    // what, so TearDown can restore it exactly. It also makes a fresh temporary directory for the
    // test's files.
    void SetUp() override
    {
        ASSERT_FALSE(bus_.address().empty());
        const char *previous = getenv("DBUS_SESSION_BUS_ADDRESS");
        hadAddress_ = previous != nullptr;
        if (hadAddress_) {
            previousAddress_ = previous;
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        char pattern[] = "/tmp/desktop-window-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override
    {
        if (hadAddress_) {
            setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_.c_str(), 1);
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    void StartFileManager()
    {
        // Starts a bare mock that owns the file-manager name, then adds ShowItemProperties taking
        // an array of strings and a string and returning nothing, so calls are accepted and logged
        // for GetCalls.
        ASSERT_TRUE(bus_.StartMock({"--session", "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1"},
                                   "org.freedesktop.FileManager1"));
        client_ = std::make_unique<BusClient>(bus_.address());
        ASSERT_NE(client_->get(), nullptr);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int status = sd_bus_call_method(client_->get(), "org.freedesktop.FileManager1",
                                        "/org/freedesktop/FileManager1", "org.freedesktop.DBus.Mock", "AddMethod",
                                        &error, nullptr, "sssss", "", "ShowItemProperties", "ass", "", "");
        EXPECT_GE(status, 0) << error.message;
        sd_bus_error_free(&error);
    }

    // Creates a one-byte file, because the window is shown only for items that exist.
    std::string MakeFile(const std::string &name)
    {
        const std::string path = directory_ + "/" + name;
        std::ofstream(path) << "x";
        return path;
    }

    PrivateBus bus_;
    std::unique_ptr<BusClient> client_;
    std::string directory_;
    bool hadAddress_ = false;
    std::string previousAddress_;
};

TEST_F(InformationWindowTest, PathWithQuoteAndBackslashArrivesAsOneLiteralPath)
{
    StartFileManager();
    // A name with a quote, backslashes and a backslash before a quote. It must reach the mock as
    // one URI whose decoded path equals the file's path exactly.
    const std::string path = MakeFile("say \"hi\" \\ or \\\" not");
    ShowFinderInformationWindow(path.c_str());

    const std::vector<Call> calls = GetCalls(*client_);
    ASSERT_EQ(calls.size(), 1u) << "activate makes no call of its own";
    EXPECT_EQ(calls[0].method, "ShowItemProperties");
    ASSERT_EQ(calls[0].arguments.size(), 2u);
    ASSERT_EQ(calls[0].arguments[0].size(), 1u);
    EXPECT_EQ(PathOfFileURI(calls[0].arguments[0][0]), path);
    // The second argument must be an empty string.
    EXPECT_EQ(calls[0].arguments[1], std::vector<std::string>{""});
}

TEST_F(InformationWindowTest, PathIsNormalisedFirst)
{
    StartFileManager();
    const std::string path = MakeFile("plain");
    // The doubled slash must be collapsed before the URI is built.
    const std::string untidy = directory_ + "//plain";
    ShowFinderInformationWindow(untidy.c_str());
    const std::vector<Call> calls = GetCalls(*client_);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(PathOfFileURI(calls[0].arguments[0][0]), path);
}

TEST_F(InformationWindowTest, MissingItemShowsNothing)
{
    StartFileManager();
    // There is no file at that path, so the mock must log no call at all.
    ShowFinderInformationWindow((directory_ + "/absent").c_str());
    EXPECT_TRUE(GetCalls(*client_).empty());
}

TEST_F(InformationWindowTest, OtherScriptTextsAreRefusedUnrun)
{
    StartFileManager();
    const std::string path = MakeFile("item");
    const std::string open = "Tell Application \"Finder\" to open information window of (posix file \"";
    // Each text differs from an accepted form in one way: empty, another command, lowercase words,
    // a trailing space or newline, an appended command, a missing parenthesis, an unescaped quote,
    // an unknown escape or a dangling backslash. Each must be refused with
    // kScriptErrNotUnderstood.
    const std::vector<std::string> texts = {
        "",
        "do shell script \"touch " + directory_ + "/ran\"",
        "tell application \"Finder\" to activate",
        "Tell Application \"Finder\" to activate ",
        open + path + "\" as alias) & (do shell script \"touch " + directory_ + "/ran\")",
        open + path + "\" as alias)\n",
        open + path + "\" as alias",
        open + path.substr(0, 5) + "\"" + path.substr(5) + "\" as alias)", // unescaped quote inside
        open + path + "\\n\" as alias)",                                    // an escape we do not know
        open + path + "\\",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        CFStringRef source = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(ExecuteScriptSource(source), kScriptErrNotUnderstood);
        CFRelease(source);
    }
    EXPECT_TRUE(GetCalls(*client_).empty());
    // The marker file would exist if any of the shell commands had run.
    EXPECT_FALSE(std::filesystem::exists(directory_ + "/ran"));

    // The understood forms, for contrast.
    EXPECT_EQ(ExecuteScriptSource(CFSTR("Tell Application \"Finder\" to activate")), noErr);
    // A relative path is parsed but reported as not found.
    CFStringRef relative = CFStringCreateWithCString(nullptr, (open + "item\" as alias)").c_str(), kCFStringEncodingUTF8);
    EXPECT_EQ(ExecuteScriptSource(relative), fnfErr);
    CFRelease(relative);
    CFStringRef good = CFStringCreateWithCString(nullptr, (open + path + "\" as alias)").c_str(), kCFStringEncodingUTF8);
    EXPECT_EQ(ExecuteScriptSource(good), noErr);
    CFRelease(good);
    // Only the last, absolute form reached the file manager.
    EXPECT_EQ(GetCalls(*client_).size(), 1u);
}

TEST_F(InformationWindowTest, NoFileManagerOrNoBusDoesNothing)
{
    // StartFileManager is not called, so the bus has no file manager. The script form reports
    // kScriptErrNoFileManager, and the direct call must return quietly.
    const std::string path = MakeFile("item");
    const std::string text =
        "Tell Application \"Finder\" to open information window of (posix file \"" + path + "\" as alias)";
    CFStringRef source = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(ExecuteScriptSource(source), kScriptErrNoFileManager);
    ShowFinderInformationWindow(path.c_str());

    // A socket path that does not exist gives the same result, and TearDown restores the variable
    // afterwards.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + directory_ + "/no-bus").c_str(), 1);
    EXPECT_EQ(ExecuteScriptSource(source), kScriptErrNoFileManager);
    ShowFinderInformationWindow(path.c_str());
    CFRelease(source);
}

} // namespace
