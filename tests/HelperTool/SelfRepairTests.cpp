// A tool that lost its set-user-ID root state re-runs itself through pkexec, which polkitd
// allows or refuses; the privileged copy repairs the file and serves the request.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>

#include "MoreSecurity/MoreUNIX.h"
#include "Platform/Authorization/AuthorizationInternal.h"
#include "tests/HelperTool/ToolTestFixture.h"

namespace tooltest {
namespace {

const std::string kCallingAEWP = "MoreSecurity: Calling AEWP";

struct FileState {
    uid_t owner;
    mode_t mode;
    bool operator==(const FileState &) const = default;
};

std::ostream &operator<<(std::ostream &out, const FileState &state)
{
    return out << "owner " << state.owner << ", mode 0" << std::oct << state.mode << std::dec;
}

FileState StateOf(const std::string &path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return {static_cast<uid_t>(-1), 0};
    return {status.st_uid, status.st_mode};
}

// The lines of the tool's own (stamped) and of the framework; what other programs wrote is dropped.
std::string WithoutForeignLines(const std::string &log)
{
    const std::regex ours(Stamped(".*") + "|MoreSecurity: .*");
    std::string kept;
    std::istringstream stream(log);
    for (std::string line; std::getline(stream, line);) {
        if (std::regex_match(line, ours)) kept += line + "\n";
    }
    return kept;
}

class SelfRepairTest : public ScratchToolTest {
protected:
    void SetUp() override
    {
        ScratchToolTest::SetUp();
        if (HasFatalFailure()) return;
        SKIP_UNLESS_POLKIT();
    }

    ToolOutcome Run(const char *user, const std::string &tool, CFDictionaryRef request)
    {
        Exchange exchange;
        exchange.start.path = tool;
        exchange.request = request;
        ToolOutcome outcome = RunExchangeAs(user, exchange);
        EXPECT_EQ(outcome.clientError, "");
        return outcome;
    }
};

TEST_F(SelfRepairTest, LostRootStateIsRepairedOnceThenTheToolServesDirectly)
{
    uid_t nobody = 0;
    gid_t nogroup = 0;
    ASSERT_TRUE(LookUpUser("nobody", nobody, nogroup));
    const std::string tool = folder_.Install(kScratchTool, nobody, nogroup, 0755);
    ASSERT_FALSE(tool.empty());
    const Event event{Tomorrow(), kDefaultPowerEventOwner, "wake"};
    CFHolder<CFDateRef> date = DateAt(event.second);

    CFHolder<CFDictionaryRef> schedule =
        Request({{"CommandName", CFSTR("SchedulePowerEvent")}, {"PowerEventDate", date.get()}});
    const ToolOutcome repaired = Run("nobody", tool, schedule.get());
    EXPECT_EQ(repaired.ExitStatus(), 0);
    EXPECT_EQ(ResponseErrorOf(repaired), noErr);
    // The user's tool, then the privileged copy pkexec starts (root through and through),
    // which reports its pid before the user's tool logs the service's status.
    ExpectLog(repaired.log,
              Concat({StartBanner(nobody, nobody),
                      {kCallingAEWP},
                      StartBanner(0, 0),
                      {"MoreSecurity: AEWP returned 0",
                       Stamped("Halvane Scheduler: Dawnbell: Calling IOPMSchedulePowerEvent"),
                       Stamped("Halvane Scheduler: Dawnbell: IOPMSchedulePowerEvent returned 0")},
                      StopBanner(noErr, 0),
                      StopBanner(noErr, 0)}));
    EXPECT_EQ(StateOf(tool), (FileState{0, 0104555}));
    EXPECT_EQ(ScheduledEvents(), std::set<Event>{event});

    CFHolder<CFDictionaryRef> cancel =
        Request({{"CommandName", CFSTR("CancelScheduledPowerEvent")}, {"PowerEventDate", date.get()}});
    const ToolOutcome direct = Run("nobody", tool, cancel.get());
    EXPECT_EQ(direct.ExitStatus(), 0);
    EXPECT_EQ(ResponseErrorOf(direct), noErr);
    EXPECT_EQ(CountLines(direct.log, kCallingAEWP), 0u) << direct.log;
    EXPECT_EQ(ScheduledEvents(), std::set<Event>{});
}

TEST_F(SelfRepairTest, RefusedRepairEndsWithTheDenialAndLeavesTheFileAlone)
{
    uid_t refused = 0;
    gid_t refusedGroup = 0;
    ASSERT_TRUE(LookUpUser(kDeniedUser, refused, refusedGroup));
    const std::string tool = folder_.Install(kScratchTool, refused, refusedGroup, 0755);
    ASSERT_FALSE(tool.empty());
    const FileState before = StateOf(tool);
    CFHolder<CFDateRef> date = DateAt(Tomorrow());
    CFHolder<CFDictionaryRef> schedule =
        Request({{"CommandName", CFSTR("SchedulePowerEvent")}, {"PowerEventDate", date.get()}});

    const ToolOutcome outcome = Run(kDeniedUser, tool, schedule.get());
    EXPECT_EQ(outcome.ExitStatus(), 2);
    EXPECT_EQ(outcome.output, "");
    // pkexec writes its refusal to the standard error it shares with the tool.
    ExpectLog(WithoutForeignLines(outcome.log), Concat({StartBanner(refused, refused),
                                   {kCallingAEWP, "MoreSecurity: AEWP returned " + std::to_string(errAuthorizationDenied)},
                                   StopBanner(errAuthorizationDenied, 2)}));
    EXPECT_EQ(StateOf(tool), before);
    EXPECT_FALSE(std::filesystem::exists(kStateFolder + "/power")) << "the schedule was touched";
}

// Started by hand, the self-repair mode has neither full root nor a privileged reference:
// it reports its pid, as the repair's parent expects, and ends without reading anything.
TEST_F(SelfRepairTest, HandStartedSelfRepairModeReportsItsPidAndEndsWithBadInvocation)
{
    uid_t nobody = 0;
    gid_t nogroup = 0;
    ASSERT_TRUE(LookUpUser("nobody", nobody, nogroup));
    const std::string setUIDCopy = SetUIDCopy();
    ToolFolder plainFolder;
    const std::string plainCopy = plainFolder.Install(kTestTool, 0, 0, 0755);
    ASSERT_FALSE(plainCopy.empty());
    struct Case {
        const char *name;
        std::string tool;
        uid_t euid;
    } cases[] = {
        {"plain executable", plainCopy, nobody},
        {"set-user-ID root copy", setUIDCopy, 0},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        const FileState before = StateOf(each.tool);
        Exchange exchange;
        exchange.start.path = each.tool;
        exchange.start.arguments = {"--self-repair"};
        exchange.form = Form::kNone;
        exchange.rawInput = "request";
        const ToolOutcome outcome = RunExchangeAs("nobody", exchange);
        ASSERT_EQ(outcome.clientError, "");
        EXPECT_EQ(outcome.ExitStatus(), 1);
        const int32_t pid = static_cast<int32_t>(outcome.pid);
        EXPECT_EQ(outcome.output, std::string(reinterpret_cast<const char *>(&pid), sizeof(pid)));
        EXPECT_EQ(outcome.unreadInput, outcome.sentInput);
        ExpectLog(outcome.log, Concat({StartBanner(each.euid, nobody), StopBanner(kToolErrBadInvocation, 1)}));
        EXPECT_EQ(StateOf(each.tool), before);
    }
}

// How the parent decodes the way its privileged copy ended, with a stand-in for pkexec
// that is itself that copy.
class SelfRepairParentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(MoreUNIXSetSIGPIPEIgnored(), 0);
        AuthorizationSetElevationProgramForTesting(HALVANE_ELEVATION_STAND_IN);
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &auth_), noErr);
    }
    void TearDown() override
    {
        AuthorizationSetElevationProgramForTesting(nullptr);
        if (auth_ != nullptr) AuthorizationFree(auth_, kAuthorizationFlagDefaults);
    }

    // The parent with an empty request and its response thrown away; how the copy ends is
    // what the stand-in is told through the tool path.
    OSStatus RunParent(const char *how)
    {
        int input[2];
        EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
        close(input[1]);
        const int output = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const OSStatus result = ExecuteSelfInPrivilegedSelfRepairMode(input[0], output, auth_, how);
        close(input[0]);
        close(output);
        return result;
    }

    AuthorizationRef auth_ = nullptr;
};

TEST_F(SelfRepairParentTest, TheCopysEndDecidesTheResult)
{
    const struct {
        const char *how;
        OSStatus result;
    } cases[] = {
        {"7", kToolErrOther},
        {"2", kToolErrDenied},
        {"kill", kToolErrOther},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.how);
        EXPECT_EQ(RunParent(each.how), each.result);
        EXPECT_TRUE(authtest::NoChildLeft());
    }
}

TEST_F(SelfRepairParentTest, AWrongPidIsWaitedForTwiceWithOneBreakpointLine)
{
    testing::internal::CaptureStderr();
    const OSStatus result = RunParent("stranger");
    const std::string log = testing::internal::GetCapturedStderr();
    // No status was collected, so the exchange's own failure stands.
    EXPECT_EQ(result, EPIPE);
    EXPECT_EQ(CountLines(log, "MoreSecurity: You need to have a breakpoint set here."), 1u) << log;
    int status = 0;
    EXPECT_GT(waitpid(-1, &status, 0), 0) << "the stand-in is left for us to reap";
}

// A path that names another file than the one this process runs from is not repaired.
TEST(RepairOurPrivileges, RefusesAFileThatIsNotTheRunningExecutable)
{
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    ToolFolder folder;
    const std::string other = folder.Install(kScratchTool, 65534, 65534, 0755);
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(RepairOurPrivileges(other.c_str()), EPERM);
    EXPECT_EQ(StateOf(other), (FileState{65534, 0100755}));
}

}  // namespace
}  // namespace tooltest
