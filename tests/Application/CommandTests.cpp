// halvane-power as a program: its command line, and a whole session run by "nobody" through
// the real pkexec and polkitd (scripts/services start provides them and the test rules).
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// What one run of the program left behind: its exit status, plus everything it wrote to standard
// output and standard error, read back from files after it ended.
struct Outcome {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out, err;
};

// Returns the file's whole text; a file that could not be opened or created gives an empty string.
std::string ReadAll(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs halvane-power-for-tests, as root or as nobody, with the given environment additions.
Outcome RunCommand(const std::vector<std::string> &args, bool asNobody = false,
                   const std::vector<std::string> &environment = {},
                   const std::string &program = HALVANE_POWER_FOR_TESTS)
{
    // Output goes to files in a fresh folder rather than pipes, so the parent can wait for the
    // child first and read both streams afterwards without either filling up; a failed mkdtemp
    // returns an Outcome with status -1 and no text.
    char folder[] = "/tmp/halvane-command-XXXXXX";
    if (mkdtemp(folder) == nullptr) return {};
    const std::string outPath = std::string(folder) + "/out", errPath = std::string(folder) + "/err";
    const pid_t child = fork();
    if (child == 0) {
        // Streams are redirected before anything else in the child, so the program's output lands
        // in the files; exit 127 marks this failure, as it does a failed exec below.
        if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) _exit(127);
        // Order matters: groups and gid must be dropped while still root, because after setuid to
        // nobody they can no longer be changed; exit 126 tells a failed drop apart.
        if (asNobody && (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0)) _exit(126);
        // putenv keeps the pointer itself, which holds here because the strings outlive the exec
        // in this child; each setting adds to or overrides the inherited environment.
        for (const std::string &setting : environment) putenv(const_cast<char *>(setting.c_str()));
        // The program path is both argv[0] and the file execv runs.
        std::vector<char *> argv = {const_cast<char *>(program.c_str())};
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    Outcome outcome;
    // Status stays -1 when fork or waitpid failed or the child died by a signal; the output files
    // are read in every case.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    outcome.out = ReadAll(outPath);
    outcome.err = ReadAll(errPath);
    std::error_code ignored;
    // The error_code overload keeps clean-up from throwing.
    std::filesystem::remove_all(folder, ignored);
    return outcome;
}

// Each case gives the arguments, the expected exit status and a piece of text that must appear in
// the stream the status implies.
TEST(HalvanePowerCommandLine, UsageAndHelp)
{
    const struct {
        std::vector<std::string> args;
        int status;
        const char *inOutput; // in standard output for status 0, else in standard error
    } cases[] = {
        {{}, 2, "usage: halvane-power COMMAND"},
        {{"--help"}, 0, "Halvane/HelperToolForTests"},
        {{"install", "--help"}, 0, "usage: halvane-power install"},
        {{"schedule", "--help"}, 0, "+90m"},
        {{"cancel", "--help"}, 0, "usage: halvane-power cancel WHEN"},
        {{"cancel-all", "--help"}, 0, "--at WHEN"},
        {{"list", "--help"}, 0, "test-state/power/power-events.plist"},
        {{"check", "--help"}, 0, "usage: halvane-power check"},
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{"schedule"}, 2, "schedule takes one WHEN"},
        {{"schedule", "soon"}, 2, "cannot read the time \"soon\""},
        {{"cancel-all", "+1h"}, 2, "use --at WHEN"},
        {{"list", "--owner", "x"}, 2, "unknown option --owner for list"},
        {{"schedule", "+1h", "--type"}, 2, "--type needs a value"},
    };
    for (const auto &c : cases) {
        // A label of at most the first two arguments, such as "schedule soon", or "(none)", so a
        // failing case can be told apart.
        const std::string joined = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        SCOPED_TRACE(joined);
        const Outcome outcome = RunCommand(c.args);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_NE((c.status == 0 ? outcome.out : outcome.err).find(c.inOutput), std::string::npos)
            << outcome.out << outcome.err;
    }
}

bool PolkitAnswers()
{
    // Asks the bus daemon whether anyone owns the PolicyKit1 name; grep succeeds only when the
    // literal reply says true, so a missing dbus-send or bus also gives false.
    return std::system("dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null "
                       "| grep -q true") == 0;
}

// A session as an unprivileged user: nobody's home in the password database is /nonexistent,
// so the user's folders are pointed with XDG_DATA_HOME and XDG_CACHE_HOME into a folder of
// its own under /tmp/halvane-*, where the test polkit rules let nobody pkexec a program.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips rather than fails when root or the polkit set-up is absent.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
        if (!std::filesystem::exists("/etc/polkit-1/rules.d/50-halvane-tests.rules") || !PolkitAnswers()) {
            GTEST_SKIP() << "polkitd on the system bus with the test rules is needed: run scripts/services start";
        }
        // The test tool's schedule lives here; it must be root's and not writable by others,
        // and nobody lists it without privileges, so every folder above must let others pass.
        const std::filesystem::path state = std::string(HALVANE_BUILD_DIR) + "/test-state";
        // Walks from the build folder up to, but not including, the root: for
        // /home/u/build/test-state it checks /home/u/build, /home/u and /home.
        for (auto folder = state.parent_path(); folder != folder.root_path(); folder = folder.parent_path()) {
            struct stat status {};
            ASSERT_TRUE(stat(folder.c_str(), &status) == 0 && (status.st_mode & S_IXOTH) != 0)
                << folder << " must be searchable by other users: nobody lists the schedule below it";
        }
        // A folder left by an earlier run is fine; any other mkdir error fails the set-up.
        if (mkdir(state.c_str(), 0755) != 0) {
            ASSERT_EQ(errno, EEXIST);
        }
        char pattern[] = "/tmp/halvane-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        // Nobody must own its home so the program can create the data and cache folders there.
        ASSERT_EQ(chown(home_.c_str(), kNobody, kNogroup), 0);
        ASSERT_EQ(chmod(home_.c_str(), 0755), 0);
        // The command and its template side by side, where nobody may run them wherever the
        // build tree is.
        const std::string app = home_ + "/app";
        ASSERT_TRUE(std::filesystem::create_directory(app));
        // Copies of the command and the tool template, made executable by everyone.
        const std::string programs[] = {HALVANE_POWER_FOR_TESTS, std::string(HALVANE_BUILD_DIR) + "/HelperToolForTests"};
        for (const std::string &from : programs) {
            const std::string to = app + "/" + std::filesystem::path(from).filename().string();
            ASSERT_TRUE(std::filesystem::copy_file(from, to)) << from;
            ASSERT_EQ(chmod(to.c_str(), 0755), 0);
        }
        program_ = app + "/halvane-power-for-tests";
        environment_ = {"XDG_DATA_HOME=" + home_ + "/data", "XDG_CACHE_HOME=" + home_ + "/cache",
                        "HOME=" + home_};
        // The pid makes the owner unique to this run, so TearDown's cancel-all removes only this
        // run's events.
        owner_ = "com.halvane.tests.e2e-" + std::to_string(getpid());
        // Three hours ahead, to the second, in UTC.
        const time_t at = time(nullptr) + 3 * 3600;
        struct tm fields {};
        gmtime_r(&at, &fields);
        char text[32];
        // Gives a form such as 2030-01-02T03:04:05Z, which the list output echoes back exactly.
        strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &fields);
        when_ = text;
    }
    void TearDown() override
    {
        // An empty home means SetUp stopped before creating it, so there is nothing to cancel or
        // remove; the cancel-all result is ignored.
        if (home_.empty()) return;
        (void) AsNobody({"cancel-all", "--owner", owner_});
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
    Outcome AsNobody(const std::vector<std::string> &args)
    {
        return RunCommand(args, true, environment_, program_);
    }

    std::string home_, owner_, when_, program_;
    std::vector<std::string> environment_;
};

// The first request finds no installed tool, so the verbose log must show the install call, after
// which the copy under the data folder is root's.
TEST_F(EndToEndTest, FirstRequestInstallsAndRepairsLaterOnesRunDirectly)
{
    const Outcome scheduled = AsNobody({"schedule", when_, "--owner", owner_, "-v"});
    ASSERT_EQ(scheduled.status, 0) << scheduled.out << scheduled.err;
    EXPECT_NE(scheduled.err.find("MoreSecurity: Calling AEWP"), std::string::npos) << scheduled.err;
    const std::string tool = home_ + "/data/Halvane/HelperToolForTests";
    struct stat repaired {};
    ASSERT_EQ(stat(tool.c_str(), &repaired), 0);
    EXPECT_EQ(repaired.st_uid, 0u);
    // 0104555 is a regular file with the set-user-id bit and read and execute for everyone.
    EXPECT_EQ(repaired.st_mode, 0104555u);

    const Outcome listed = AsNobody({"list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("{\"time\": \"" + when_ + "\", \"type\": \"wake\", \"owner\": \"" + owner_ + "\"}"),
              std::string::npos)
        << listed.out;

    const Outcome cancelled = AsNobody({"cancel", when_, "--owner", owner_, "-v"});
    ASSERT_EQ(cancelled.status, 0) << cancelled.out << cancelled.err;
    // With the tool already in place the second request runs it directly, with no install call, as
    // effective uid 0.
    EXPECT_EQ(cancelled.err.find("Calling AEWP"), std::string::npos) << "ran without repair:\n" << cancelled.err;
    EXPECT_NE(cancelled.err.find("EUID = 0"), std::string::npos) << cancelled.err;

    const Outcome after = AsNobody({"list"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out.find(owner_), std::string::npos) << after.out;

    // Cancelling an event that is gone must fail with status 1 and name the error number.
    const Outcome again = AsNobody({"cancel", when_, "--owner", owner_});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("no such power event is scheduled (-536870160)"), std::string::npos) << again.err;
}

} // namespace
