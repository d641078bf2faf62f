// What the tool undoes of the state its parent hands it, watched from outside through /proc
// while the tool waits for its request, and the scrub's steps on their own in forked children.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "MoreSecurity/MoreUNIX.h"
#include "tests/HelperTool/ToolTestFixture.h"

extern char **environ;

namespace tooltest {
namespace {

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<int> OpenDescriptors(pid_t pid)
{
    std::set<int> descriptors;
    DIR *folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (folder != nullptr) {
        const dirent *entry = readdir(folder);
        if (entry == nullptr) break;
        if (entry->d_name[0] != '.') descriptors.insert(std::atoi(entry->d_name));
    }
    if (folder != nullptr) closedir(folder);
    return descriptors;
}

std::string StatusField(const std::string &status, const std::string &name)
{
    const size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    size_t start = status.find_first_not_of(" \t", at + name.size() + 2);
    return status.substr(start, status.find('\n', start) - start);
}

// Soft and hard limit of each resource, as /proc/PID/limits names them.
std::map<std::string, std::pair<std::string, std::string>> Limits(pid_t pid)
{
    std::map<std::string, std::pair<std::string, std::string>> limits;
    std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line.substr(26));
        std::string name = line.substr(0, 26);
        name.erase(name.find_last_not_of(' ') + 1);
        fields >> limits[name].first >> limits[name].second;
    }
    return limits;
}

std::string Link(const std::string &path)
{
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof(target));
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

// The tool has taken the whole external form and now blocks reading the request's frame.
bool WaitsForRequest(const ToolProcess &tool)
{
    for (int attempt = 0; attempt < 20000; attempt++) {
        int unread = -1;
        std::istringstream syscall(ReadFile("/proc/" + std::to_string(tool.pid) + "/syscall"));
        long number = -1;
        std::string descriptor;
        syscall >> number >> descriptor;
        if (ioctl(tool.peer, FIONREAD, &unread) == 0 && unread == 0 && number == SYS_read && descriptor == "0x0") {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Starts the tool and hands it this process's external form; true once it waits for the frame.
bool StartToolUpToItsRequest(const ToolStart &start, ToolProcess &tool, AuthorizationRef &auth, std::string &error)
{
    AuthorizationExternalForm form {};
    if (!StartTool(start, tool, error)) return false;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &auth) != noErr ||
        AuthorizationMakeExternalForm(auth, &form) != noErr) {
        error = "no external form";
        return false;
    }
    if (!SendBytes(tool, std::string(form.bytes, sizeof(form.bytes))) || !WaitsForRequest(tool)) {
        error = "the tool did not take its external form";
        return false;
    }
    return true;
}

constexpr std::chrono::milliseconds kAlarmAfter(300);

TEST(ToolScrub, ResetsWhatItsParentLeftAndKeepsTheStandardDescriptors)
{
    ASSERT_EQ(geteuid(), 0u) << "the tool tests need root";
    ASSERT_EQ(MoreUNIXSetSIGPIPEIgnored(), 0);
    ToolFolder workingFolder;
    ASSERT_FALSE(workingFolder.Path().empty());
    const auto started = std::chrono::steady_clock::now();

    ToolStart start;
    start.path = kTestTool;
    start.argument0 = "not-the-tool";
    start.environment = {"HALVANE_SECRET=1", "NOEQUALS", "=starts-with-equals", "PATH=/usr/bin:/bin"};
    const std::string folder = workingFolder.Path();
    start.inChild = [&folder] {
        const int file = open("/dev/null", O_RDONLY);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        // A live alarm whose signal is ignored now: once the scrub restores SIGALRM's default
        // action, only stopping the timer keeps the tool alive past it.
        const itimerval alarm = {{0, 0}, {0, static_cast<suseconds_t>(kAlarmAfter.count() * 1000)}};
        rlimit files {}, size {};
        getrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_FSIZE, &size);
        files.rlim_cur = 64;
        size.rlim_cur = 1 << 20;
        umask(022);
        return file >= 0 && dup2(file, 5) == 5 && signal(SIGUSR1, SIG_IGN) != SIG_ERR &&
               signal(SIGALRM, SIG_IGN) != SIG_ERR && sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0 &&
               setitimer(ITIMER_REAL, &alarm, nullptr) == 0 && setrlimit(RLIMIT_NOFILE, &files) == 0 &&
               setrlimit(RLIMIT_FSIZE, &size) == 0 && chdir(folder.c_str()) == 0;
    };
    ToolProcess tool;
    std::string error;
    AuthorizationRef auth = nullptr;
    ASSERT_TRUE(StartToolUpToItsRequest(start, tool, auth, error)) << error;

    const std::string proc = "/proc/" + std::to_string(tool.pid);
    EXPECT_EQ(OpenDescriptors(tool.pid), (std::set<int>{0, 1, 2}));
    EXPECT_EQ(Link(proc + "/cwd"), "/");
    const std::string status = ReadFile(proc + "/status");
    char pipeOnly[17];
    std::snprintf(pipeOnly, sizeof(pipeOnly), "%016llx", 1ULL << (SIGPIPE - 1));
    EXPECT_EQ(StatusField(status, "SigIgn"), pipeOnly) << "only SIGPIPE stays ignored";
    EXPECT_EQ(StatusField(status, "SigBlk"), "0000000000000000");
    EXPECT_EQ(StatusField(status, "Umask"), "0077");
    auto limits = Limits(tool.pid);
    const std::pair<const char *, const char *> softLimits[] = {
        {"Max cpu time", "unlimited"},      {"Max file size", "unlimited"},    {"Max data size", "6291456"},
        {"Max stack size", "524288"},       {"Max core file size", "0"},       {"Max address space", "unlimited"},
        {"Max processes", "100"},           {"Max open files", "256"},
    };
    for (const auto &[name, soft] : softLimits) {
        EXPECT_EQ(limits[name].first, soft) << name;
    }
    EXPECT_EQ(limits["Max stack size"].second, "67104768") << "root lowers the hard stack limit too";

    // Past the moment the inherited alarm would have gone off.
    std::this_thread::sleep_until(started + 2 * kAlarmAfter);
    CFHolder<CFDictionaryRef> install = Request({{"CommandName", CFSTR("Install")}});
    EXPECT_EQ(WriteDictionaryToDescriptor(install.get(), tool.channel), noErr);
    const ToolOutcome outcome = FinishTool(tool);
    AuthorizationFree(auth, kAuthorizationFlagDefaults);
    EXPECT_EQ(outcome.ExitStatus(), 0) << "wait status " << outcome.waitStatus;
    EXPECT_EQ(ResponseErrorOf(outcome), noErr);
    ExpectLog(outcome.log, Concat({StartBanner(0, 0), StopBanner(noErr, 0)}));
}

// Unprivileged, the tool cannot lift a hard limit, so an inherited finite CPU-time limit
// fails the first resource; the run still reports itself in full.
TEST(ToolScrub, InheritedHardCPULimitFailsTheRunWithItsBanners)
{
    ASSERT_EQ(geteuid(), 0u) << "the tool tests need root";
    ASSERT_EQ(MoreUNIXSetSIGPIPEIgnored(), 0);
    uid_t nobody = 0;
    gid_t nogroup = 0;
    ASSERT_TRUE(LookUpUser("nobody", nobody, nogroup));
    ToolFolder folder;  // a place nobody may run the tool from, wherever the build tree is
    Exchange exchange;
    exchange.start.path = folder.Install(kTestTool, 0, 0, 0755);
    ASSERT_FALSE(exchange.start.path.empty());
    exchange.start.inChild = [] {
        const rlimit cpu = {3600, 3600};
        return setrlimit(RLIMIT_CPU, &cpu) == 0;
    };
    CFHolder<CFDictionaryRef> install = Request({{"CommandName", CFSTR("Install")}});
    exchange.request = install.get();
    const ToolOutcome outcome = RunExchangeAs("nobody", exchange);
    ASSERT_EQ(outcome.clientError, "");
    EXPECT_EQ(outcome.ExitStatus(), 4);
    EXPECT_EQ(outcome.output, "");
    ExpectLog(outcome.log, Concat({StartBanner(nobody, nobody), StopBanner(EINVAL, 4)}));
}

// Runs body in a forked child; its return value is the child's exit status.
int InChild(const std::function<int()> &body)
{
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The state a parent leaves, and a check of which parts of it are still there.
struct Inherited {
    static inline char variable[] = "HALVANE_SECRET=1";
    static inline char nameless[] = "NOEQUALS";
    static inline char emptyName[] = "=starts-with-equals";
    static inline char *environment[] = {variable, nameless, emptyName, nullptr};

    static bool SetUp()
    {
        environ = environment;
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        const itimerval alarm = {{0, 0}, {3600, 0}};
        umask(022);
        return dup2(STDIN_FILENO, 5) == 5 && signal(SIGUSR1, SIG_IGN) != SIG_ERR &&
               sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0 && setitimer(ITIMER_REAL, &alarm, nullptr) == 0 &&
               chdir("/tmp") == 0;
    }

    // A bit for each item that is no longer as SetUp left it.
    static int Changed()
    {
        int changed = 0;
        if (environ == nullptr || environ[0] != variable || environ[1] != nameless || environ[2] != emptyName) changed |= 1;
        if (fcntl(5, F_GETFD) < 0) changed |= 2;
        struct sigaction action {};
        sigset_t blocked;
        if (sigaction(SIGUSR1, nullptr, &action) != 0 || action.sa_handler != SIG_IGN) changed |= 4;
        if (sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0 || !sigismember(&blocked, SIGUSR2)) changed |= 8;
        const mode_t mask = umask(022);
        if (mask != 022) changed |= 16;
        itimerval alarm {};
        if (getitimer(ITIMER_REAL, &alarm) != 0 || alarm.it_value.tv_sec == 0) changed |= 32;
        char folder[64];
        if (getcwd(folder, sizeof(folder)) == nullptr || std::strcmp(folder, "/tmp") != 0) changed |= 64;
        return changed;
    }
};

TEST(MoreSecDestroyInheritedEnvironment, KeepingEverythingChangesNothing)
{
    EXPECT_EQ(InChild([] {
                  char name[] = "given-name";
                  const char *argv[] = {name, nullptr};
                  rlimit before {}, after {};
                  if (!Inherited::SetUp() || getrlimit(RLIMIT_STACK, &before) != 0) return 100;
                  if (MoreSecDestroyInheritedEnvironment(0x3FF, argv) != 0) return 101;
                  if (argv[0] != name || getrlimit(RLIMIT_STACK, &after) != 0 ||
                      after.rlim_cur != before.rlim_cur) {
                      return 102;
                  }
                  return Inherited::Changed();
              }),
              0);
}

// The two steps a process cannot show from outside: argument 0 and the environment, which
// /proc/PID/environ keeps showing as the kernel first laid it out.
TEST(MoreSecDestroyInheritedEnvironment, ReplacesArgumentZeroAndEmptiesAnEnvironmentWithNamelessEntries)
{
    EXPECT_EQ(InChild([] {
                  char name[] = "given-name";
                  const char *argv[] = {name, nullptr};
                  if (!Inherited::SetUp()) return 100;
                  if (MoreSecDestroyInheritedEnvironment(0x3FF & ~(kMoreSecKeepArg0Mask | kMoreSecKeepEnvVarsMask),
                                                         argv) != 0) {
                      return 101;
                  }
                  if (Link("/proc/self/exe") != argv[0]) return 102;
                  if (environ != nullptr && environ[0] != nullptr) return 103;
                  return Inherited::Changed() == 1 ? 0 : 104;  // everything else kept
              }),
              0);
}

// A parent that closes descriptor 2 must not get the tool's next open file put there, where
// the run log would be written into it: the tool fills the gap with /dev/null first.
TEST(ToolScrub, ClosedStandardErrorIsFilledWithTheNullDevice)
{
    ASSERT_EQ(geteuid(), 0u) << "the tool tests need root";
    ASSERT_EQ(MoreUNIXSetSIGPIPEIgnored(), 0);
    ToolStart start;
    start.path = kTestTool;
    start.inChild = [] { return close(STDERR_FILENO) == 0; };
    ToolProcess tool;
    std::string error;
    AuthorizationRef auth = nullptr;
    ASSERT_TRUE(StartToolUpToItsRequest(start, tool, auth, error)) << error;
    EXPECT_EQ(Link("/proc/" + std::to_string(tool.pid) + "/fd/2"), "/dev/null");

    CFHolder<CFDictionaryRef> install = Request({{"CommandName", CFSTR("Install")}});
    EXPECT_EQ(WriteDictionaryToDescriptor(install.get(), tool.channel), noErr);
    const ToolOutcome outcome = FinishTool(tool);
    AuthorizationFree(auth, kAuthorizationFlagDefaults);
    EXPECT_EQ(outcome.ExitStatus(), 0) << "wait status " << outcome.waitStatus;
    EXPECT_EQ(ResponseErrorOf(outcome), noErr);
    EXPECT_EQ(outcome.log, "") << "the run log went to /dev/null";
}

}  // namespace
}  // namespace tooltest
