// The tool as its callers see it: the exchange on its standard input and output, its run log,
// its exit status and the schedule it leaves behind.
#include <cerrno>
#include <optional>

#include "tests/HelperTool/ToolTestFixture.h"

namespace tooltest {
namespace {

// The owner used for matching in the schedule and bulk-cancel tests.
const char *const kOwner = "com.example.sync";

CFHolder<CFNumberRef> Number(int32_t value)
{
    // CFNumberCreate follows the Create rule, and its result is put straight into the holder.
    return CFHolder<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &value));
}

// ---- Invocations that must fail before any command runs, or run none ----

enum class Runner {
    kRootDirect,  // the tool started by root
    kSetUIDCopy,  // a root-owned 04555 copy started by an ordinary user
};

// Every case in the table runs once for each Runner value.
class ToolInvocationTest : public ScratchToolTest, public ::testing::WithParamInterface<Runner> {};

TEST_P(ToolInvocationTest, FailsOrAnswersAsTheExchangeDemands)
{
    // The user stays 0 for the root run, and that is the uid the start banner is expected to name.
    uid_t user = 0;
    gid_t group = 0;
    Exchange base;
    if (GetParam() == Runner::kSetUIDCopy) {
        SKIP_UNLESS_POLKIT();
        ASSERT_TRUE(LookUpUser(kGrantedUser, user, group));
        // The set-user-ID copy is made once here and copied into each case through base.
        base.start.path = SetUIDCopy();
    } else {
        base.start.path = kScratchTool;
    }
    CFHolder<CFDictionaryRef> install = Request({{"CommandName", CFSTR("Install")}});
    // A frame whose length is right but whose text is no property list.
    const std::string badFrame = std::string("\0\0\0\x09", 4) + "<garbage>";

    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        Form form;
        bool sendRequest;  // else badFrame after the form
        std::optional<OSStatus> err;
        int result;
        OSStatus answer;  // kNoResponse: nothing may be written
        bool readsNothing;
    };
    // Bad arguments end with status 1 before anything is read. Bad input after that ends with
    // status 4 and no answer. Only Install is answered.
    const Case cases[] = {
        {"two arguments", {"a", "b"}, Form::kReal, true, kToolErrBadInvocation, 1, kNoResponse, true},
        {"an argument other than --self-repair", {"--repair"}, Form::kReal, true, kToolErrBadInvocation, 1,
         kNoResponse, true},
        {"input ends inside the external form", {}, Form::kShort, false, EPIPE, 4, kNoResponse, false},
        {"a frame that is no property list", {}, Form::kReal, false, std::nullopt, 4, kNoResponse, false},
        {"a form naming another user", {}, Form::kOtherUid, true, errAuthorizationInvalidRef, 4, kNoResponse, false},
        {"Install", {}, Form::kReal, true, noErr, 0, noErr, false},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        // Each case starts from a fresh copy of base, so fields set in one case never carry into
        // the next.
        Exchange exchange = base;
        exchange.start.arguments = each.arguments;
        exchange.form = each.form;
        if (each.sendRequest) {
            exchange.request = install.get();
        } else if (each.form == Form::kReal) {
            exchange.rawInput = badFrame;
        }
        const ToolOutcome outcome =
            GetParam() == Runner::kSetUIDCopy ? RunExchangeAs(kGrantedUser, exchange) : RunExchange(exchange);
        // An empty clientError means the harness itself ran the exchange; the tool's failures show
        // in the other fields.
        ASSERT_EQ(outcome.clientError, "");
        EXPECT_EQ(outcome.ExitStatus(), each.result);
        if (each.answer == kNoResponse) {
            EXPECT_EQ(outcome.output, "") << "nothing may be written";
        } else {
            EXPECT_EQ(ResponseErrorOf(outcome), each.answer);
        }
        if (each.readsNothing) {
            // readsNothing cases must stop before reading, so all the input sent is still unread.
            EXPECT_EQ(outcome.unreadInput, outcome.sentInput);
        }
        // When the exact status is unknown the log line accepts any signed integer.
        const std::string err = each.err ? std::to_string(*each.err) : "-?[0-9]+";
        // No command line in any of these runs: Install makes no platform call either.
        ExpectLog(outcome.log, Concat({StartBanner(0, user), {Stamped("PID [0-9]+ stopping"),
                                                              Stamped("  err    = " + err),
                                                              Stamped("  result = " + std::to_string(each.result))}}));
        // None of these runs may create the schedule's state folder.
        EXPECT_FALSE(std::filesystem::exists(kStateFolder + "/power")) << "the schedule was touched";
    }
}

INSTANTIATE_TEST_SUITE_P(Runners, ToolInvocationTest, ::testing::Values(Runner::kRootDirect, Runner::kSetUIDCopy),
                         [](const auto &param) {
                             // The names become readable test-name suffixes.
                             return param.param == Runner::kRootDirect ? "RootDirect" : "SetUIDCopyAsUser";
                         });

// ---- Commands, through a set-user-ID copy run by a user polkit grants the right ----

class ToolCommandTest : public ScratchToolTest {
protected:
    void SetUp() override
    {
        ScratchToolTest::SetUp();
        // A fatal failure in the base SetUp only ends that SetUp, so this one must stop too.
        if (HasFatalFailure()) return;
        SKIP_UNLESS_POLKIT();
        ASSERT_TRUE(LookUpUser(kGrantedUser, user_, group_));
    }

    ToolOutcome Run(CFDictionaryRef request, const char *user = kGrantedUser)
    {
        Exchange exchange;
        exchange.start.path = SetUIDCopy();
        exchange.request = request;
        // Each run uses a fresh set-user-ID copy, run as the given user, which is the granted user
        // unless another is named.
        ToolOutcome outcome = RunExchangeAs(user, exchange);
        EXPECT_EQ(outcome.clientError, "");
        return outcome;
    }

    // A served request: exit status 0, the command's result in the response, the banners
    // around exactly these command lines.
    void ExpectServed(const ToolOutcome &outcome, OSStatus answer, const std::vector<std::string> &commandLines)
    {
        EXPECT_EQ(outcome.ExitStatus(), 0);
        EXPECT_EQ(ResponseErrorOf(outcome), answer);
        // Even a command that fails is logged with a stop banner of noErr and result 0. The
        // command's status appears only in the response.
        ExpectLog(outcome.log, Concat({StartBanner(0, user_), commandLines, StopBanner(noErr, 0)}));
    }

    uid_t user_ = 0;
    gid_t group_ = 0;
};

const std::vector<std::string> kScheduleLines = {
    Stamped("Halvane Scheduler: Dawnbell: Calling IOPMSchedulePowerEvent"),
    Stamped("Halvane Scheduler: Dawnbell: IOPMSchedulePowerEvent returned 0")};

std::vector<std::string> BulkLines(std::vector<std::string> cancellations)
{
    // Each cancellation adds a call line and a return line, nested inside the copy call's lines.
    // For example, two cancellations give 1 + 4 + 1 = 6 lines.
    std::vector<std::string> lines = {Stamped("Halvane Scheduler: Dawnbell: Calling IOPMCopyScheduledPowerEvents")};
    // Only the number of entries matters; their text is never read.
    for (size_t i = 0; i < cancellations.size(); i++) {
        lines.push_back(Stamped("Halvane Scheduler: Dawnbell: Calling IOPMCancelScheduledPowerEvent"));
        lines.push_back(Stamped("Halvane Scheduler: Dawnbell: IOPMCancelScheduledPowerEvent returned 0"));
    }
    lines.push_back(Stamped("Halvane Scheduler: Dawnbell: IOPMCopyScheduledPowerEvents returned 0"));
    return lines;
}

TEST_F(ToolCommandTest, ScheduleTwiceLeavesOneEventWithDefaultsForWhatIsNoString)
{
    const int64_t when = Tomorrow();
    CFHolder<CFDateRef> date = DateAt(when);
    CFHolder<CFNumberRef> number = Number(7);
    struct Case {
        const char *name;
        CFHolder<CFDictionaryRef> request;
        Event expected;
    } cases[] = {
        {"only a date", Request({{"CommandName", CFSTR("SchedulePowerEvent")}, {"PowerEventDate", date.get()}}),
         {when, kDefaultPowerEventOwner, "wake"}},
        {"owner and type given as numbers",
         Request({{"CommandName", CFSTR("SchedulePowerEvent")},
                  {"PowerEventDate", date.get()},
                  {"PowerEventIdentifier", number.get()},
                  {"PowerEventType", number.get()}}),
         {when, kDefaultPowerEventOwner, "wake"}},
        {"owner and type given",
         Request({{"CommandName", CFSTR("SchedulePowerEvent")},
                  {"PowerEventDate", date.get()},
                  {"PowerEventIdentifier", String(kOwner).get()},
                  {"PowerEventType", CFSTR("poweron")}}),
         {when, kOwner, "poweron"}},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        // Each case starts from an empty schedule.
        std::filesystem::remove_all(kStateFolder + "/power");
        for (int run = 0; run < 2; run++) {
            ExpectServed(Run(each.request.get()), noErr, kScheduleLines);
        }
        // Two identical requests leave one event. Owner and type sent as numbers fall back to the
        // default owner and "wake".
        EXPECT_EQ(ScheduledEvents(), std::set<Event>{each.expected});
    }
}

TEST_F(ToolCommandTest, InvalidRequestsAreAnsweredWithParamErrAndNoCommandLine)
{
    const Event existing{Tomorrow(), kDefaultPowerEventOwner, "wake"};
    ASSERT_TRUE(Schedule(existing));
    CFHolder<CFDateRef> date = DateAt(existing.second);
    CFHolder<CFStringRef> dateText = String("2030-01-01T00:00:00Z");
    struct Case {
        const char *name;
        CFHolder<CFDictionaryRef> request;
    } cases[] = {
        {"cancel with the date as a string",
         Request({{"CommandName", CFSTR("CancelScheduledPowerEvent")}, {"PowerEventDate", dateText.get()}})},
        {"bulk cancel with the date as a string",
         Request({{"CommandName", CFSTR("CancelMultipleScheduledPowerEvents")}, {"PowerEventDate", dateText.get()}})},
        {"schedule without a date", Request({{"CommandName", CFSTR("SchedulePowerEvent")}})},
        {"no command", Request({{"PowerEventDate", date.get()}})},
        {"a command in other letter case",
         Request({{"CommandName", CFSTR("cancelscheduledpowerevent")}, {"PowerEventDate", date.get()}})},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        ExpectServed(Run(each.request.get()), paramErr, {});
    }
    // The event scheduled beforehand must survive every refused request.
    EXPECT_EQ(ScheduledEvents(), std::set<Event>{existing});
}

TEST_F(ToolCommandTest, BulkCancelTakesOnlyExactOwnerTypeAndDate)
{
    const int64_t first = Tomorrow(), second = Tomorrow(3600);
    const Event mine{first, kOwner, "wake"}, mineLater{second, kOwner, "wake"};
    // These differ from mine only in the owner's letter case or in the type, so an exact match
    // must spare them.
    const Event otherCase{first, "com.example.Sync", "wake"}, otherType{first, kOwner, "poweron"};
    const std::set<Event> all = {mine, mineLater, otherCase, otherType};
    CFHolder<CFDateRef> firstDate = DateAt(first);
    CFHolder<CFStringRef> owner = String(kOwner);
    struct Case {
        const char *name;
        std::set<Event> before;
        CFDateRef date;
        std::set<Event> after;
    } cases[] = {
        {"nothing scheduled", {}, nullptr, {}},
        {"any time", all, nullptr, {otherCase, otherType}},
        {"one instant", all, firstDate.get(), {mineLater, otherCase, otherType}},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        std::filesystem::remove_all(kStateFolder + "/power");
        for (const Event &event : each.before) ASSERT_TRUE(Schedule(event));
        CFHolder<CFDictionaryRef> request =
            each.date == nullptr ? Request({{"CommandName", CFSTR("CancelMultipleScheduledPowerEvents")},
                                            {"PowerEventIdentifier", owner.get()}})
                                 : Request({{"CommandName", CFSTR("CancelMultipleScheduledPowerEvents")},
                                            {"PowerEventIdentifier", owner.get()},
                                            {"PowerEventDate", each.date}});
        ExpectServed(Run(request.get()), noErr, BulkLines(std::vector<std::string>(each.before.size() - each.after.size())));
        EXPECT_EQ(ScheduledEvents(), each.after);
    }
}

TEST_F(ToolCommandTest, DeniedUserIsAnsweredWithTheDenialAndChangesNothing)
{
    uid_t denied = 0;
    gid_t deniedGroup = 0;
    ASSERT_TRUE(LookUpUser(kDeniedUser, denied, deniedGroup));
    const Event existing{Tomorrow(), kDefaultPowerEventOwner, "wake"};
    ASSERT_TRUE(Schedule(existing));
    CFHolder<CFDateRef> date = DateAt(Tomorrow(60));
    CFHolder<CFDateRef> existingDate = DateAt(existing.second);
    CFHolder<CFDictionaryRef> requests[] = {
        Request({{"CommandName", CFSTR("SchedulePowerEvent")}, {"PowerEventDate", date.get()}}),
        Request({{"CommandName", CFSTR("CancelScheduledPowerEvent")}, {"PowerEventDate", existingDate.get()}}),
        Request({{"CommandName", CFSTR("CancelMultipleScheduledPowerEvents")}}),
    };
    for (const auto &request : requests) {
        const ToolOutcome outcome = Run(request.get(), kDeniedUser);
        EXPECT_EQ(outcome.ExitStatus(), 0);
        // A denied user still gets exit status 0 and an answer, but the log has no command lines
        // between the banners.
        EXPECT_EQ(ResponseErrorOf(outcome), errAuthorizationDenied);
        ExpectLog(outcome.log, Concat({StartBanner(0, denied), StopBanner(noErr, 0)}));
    }
    EXPECT_EQ(ScheduledEvents(), std::set<Event>{existing});
}

// Fifty tools at once, each adding its own event: the schedule's lock must lose none.
TEST_F(ScratchToolTest, ConcurrentSchedulesAllLand)
{
    constexpr int kTools = 50;
    AuthorizationRef auth = nullptr;
    AuthorizationExternalForm form {};
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &auth), noErr);
    ASSERT_EQ(AuthorizationMakeExternalForm(auth, &form), noErr);
    const int64_t base = Tomorrow();
    // All the tools start before any of them gets a request, so their requests can reach the
    // schedule at the same moment.
    std::vector<ToolProcess> tools(kTools);
    std::set<Event> expected;
    for (int i = 0; i < kTools; i++) {
        ToolStart start;
        start.path = kScratchTool;
        std::string error;
        ASSERT_TRUE(StartTool(start, tools[i], error)) << error;
    }
    for (int i = 0; i < kTools; i++) {
        // Offsetting each date by i makes each event distinct, so all fifty must appear in the
        // final set.
        CFHolder<CFDateRef> date = DateAt(base + i);
        CFHolder<CFDictionaryRef> request =
            Request({{"CommandName", CFSTR("SchedulePowerEvent")}, {"PowerEventDate", date.get()}});
        // The authorization form goes out raw before the request. Every tool gets the same form.
        EXPECT_TRUE(SendBytes(tools[i], std::string(form.bytes, sizeof(form.bytes))));
        EXPECT_EQ(WriteDictionaryToDescriptor(request.get(), tools[i].channel), noErr);
        expected.insert(Event{base + i, kDefaultPowerEventOwner, "wake"});
    }
    for (int i = 0; i < kTools; i++) {
        // Tools are finished in start order, and only after every request has been sent.
        const ToolOutcome outcome = FinishTool(tools[i]);
        EXPECT_EQ(outcome.ExitStatus(), 0) << outcome.log;
        EXPECT_EQ(ResponseErrorOf(outcome), noErr) << outcome.log;
    }
    // The authorization is freed only after every tool has finished, since all of them were sent
    // its form.
    AuthorizationFree(auth, kAuthorizationFlagDefaults);
    EXPECT_EQ(ScheduledEvents(), expected);
}

}  // namespace
}  // namespace tooltest
