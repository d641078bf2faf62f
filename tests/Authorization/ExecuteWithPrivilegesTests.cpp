// AuthorizationExecuteWithPrivileges: the mapping of the elevation program's outcome, with
// stand-in elevation scripts, and real runs through pkexec and polkitd.
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Platform/Authorization/Authorization.h"
#include "Platform/Authorization/AuthorizationInternal.h"
#include "Shared/HalvaneShared.h"
#include "tests/Authorization/AuthorizationTestSupport.h"

namespace {

using authtest::RunInChild;
namespace fs = std::filesystem;

// What a run reports beyond the status: the tool's header and whether the channel works.
struct ToolRun {
    // Each field keeps its default when the step that fills it fails. The three ids come only from
    // a complete 12-byte header, and exitStatus comes only from a normal exit reaped by that pid.
    int32_t pid = -1;
    int32_t realUid = -1;
    int32_t effectiveUid = -1;
    bool echoed = false;
    bool streamSocket = false;
    int exitStatus = -1;
};

// Loops until length bytes have arrived. A zero return (end of stream) or any error, EINTR
// included, makes it return false, so a short header or echo counts as a failure.
bool ReadExactly(int fd, void *bytes, size_t length) {
    char *cursor = static_cast<char *>(bytes);
    while (length > 0) {
        ssize_t count = read(fd, cursor, length);
        if (count <= 0) {
            return false;
        }
        cursor += count;
        length -= static_cast<size_t>(count);
    }
    return true;
}

// Talks to the stand-in tool over the stream and reaps it by the pid it reported.
void TalkToTool(FILE *stream, ToolRun *run) {
    int fd = fileno(stream);
    int type = 0;
    int domain = 0;
    socklen_t size = sizeof(type);
    // The stream must be a Unix-domain stream socket. size is reused for the second getsockopt,
    // which holds because type and domain are both int.
    run->streamSocket = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
                        type == SOCK_STREAM &&
                        getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
                        domain == AF_UNIX;
    // The tool writes pid, real uid and effective uid as three native-order int32 values, so they
    // are read back without byte swapping.
    int32_t header[3];
    if (ReadExactly(fd, header, sizeof(header))) {
        run->pid = header[0];
        run->realUid = header[1];
        run->effectiveUid = header[2];
    }
    // sizeof counts the terminating zero, so five bytes go out and five must come back.
    static const char kMessage[] = "ping";
    char echo[sizeof(kMessage)] = {};
    char extra;
    // Half-closing the write side ends the tool's input, so its echo loop returns. The last read
    // must then see end of stream, which shows nothing beyond the echo was sent.
    run->echoed = write(fd, kMessage, sizeof(kMessage)) == sizeof(kMessage) &&
                  shutdown(fd, SHUT_WR) == 0 && ReadExactly(fd, echo, sizeof(echo)) &&
                  memcmp(echo, kMessage, sizeof(kMessage)) == 0 && read(fd, &extra, 1) == 0;
    // The stream is closed before waiting so the tool is not left blocked on it. The pid comes
    // from the header, so a run whose header failed is never reaped here.
    fclose(stream);
    int status = 0;
    if (run->pid > 0 && waitpid(run->pid, &status, 0) == run->pid && WIFEXITED(status)) {
        run->exitStatus = WEXITSTATUS(status);
    }
}

// Runs the tool with "--self-repair" and, on success, talks to it. Also reports whether a
// failure left a child behind.
OSStatus Execute(const std::string &tool, ToolRun *run, bool *childLeft) {
    AuthorizationRef reference = nullptr;
    // A creation failure is returned as it is, before any program runs.
    OSStatus status = AuthorizationCreate(nullptr, nullptr, 0, &reference);
    if (status != 0) {
        return status;
    }
    char selfRepair[] = "--self-repair";
    char *arguments[] = {selfRepair, nullptr};
    FILE *stream = nullptr;
    status = AuthorizationExecuteWithPrivileges(reference, tool.c_str(), 0, arguments, &stream);
    AuthorizationFree(reference, 0);
    // Success must come with a stream and failure without one. Any other pairing becomes
    // kChildSetupFailed, so it cannot pass for a status that a case expects.
    if ((status == 0) != (stream != nullptr)) {
        return authtest::kChildSetupFailed;
    }
    if (stream != nullptr) {
        TalkToTool(stream, run);
    }
    *childLeft = !authtest::NoChildLeft();
    return status;
}

// A scratch folder under /tmp/halvane-*, where the test rules let pkexec run programs.
class ScratchFolder {
public:
    // mkdtemp creates the folder readable only by its owner; widening it to 0755 lets processes of
    // other users reach the files inside. If mkdtemp fails, path_ stays empty.
    ScratchFolder() {
        char pattern[] = "/tmp/halvane-auth-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path_ = pattern;
            chmod(pattern, 0755);
        }
    }
    // The error_code overload of remove_all does not throw, which keeps the destructor from
    // throwing; any failure is ignored.
    ~ScratchFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    const std::string &path() const { return path_; }

    // The body follows a /bin/sh line and the file is made executable, so the returned path can
    // serve directly as the elevation program.
    std::string AddScript(const std::string &name, const std::string &body) {
        std::string file = path_ + "/" + name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        chmod(file.c_str(), 0755);
        return file;
    }

    // copy_file with default options fails by throwing if the target already exists, so each
    // folder holds one copy.
    std::string AddStandInTool() {
        std::string file = path_ + "/stand-in-tool";
        fs::copy_file(HALVANE_STAND_IN_TOOL, file);
        chmod(file.c_str(), 0755);
        return file;
    }

private:
    std::string path_;
};

class ExecuteWithPrivileges : public ::testing::Test {
protected:
    // An empty path would put every script at the root directory, so a failed mkdtemp stops the
    // test here.
    void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }
    // The override is cleared after each test, so no test inherits another's elevation program.
    void TearDown() override { AuthorizationSetElevationProgramForTesting(nullptr); }
    ScratchFolder scratch_;
};

TEST_F(ExecuteWithPrivileges, MapsTheElevationProgramsOutcome) {
    std::string tool = scratch_.AddStandInTool();
    struct Case {
        const char *what;
        std::string program;
        OSStatus expected;
    };
    // The pass script exits 3 or 4 on a wrong argument list or a leaked variable. Either status is
    // nonzero, so the case fails instead of matching the expected 0.
    const Case cases[] = {
        // Gets exactly the tool and "--self-repair", and none of the caller's environment.
        {"runs the tool",
         scratch_.AddScript("pass", "[ $# = 2 ] && [ \"$2\" = --self-repair ] || exit 3\n"
                                    "[ -z \"$HALVANE_LEAK\" ] || exit 4\n"
                                    "exec \"$1\""),
         0},
        {"dismissed", scratch_.AddScript("dismiss", "exit 126"), errAuthorizationCanceled},
        {"not authorized", scratch_.AddScript("refuse", "exit 127"), errAuthorizationDenied},
        {"other failure", scratch_.AddScript("fail", "exit 1"), errAuthorizationToolExecuteFailure},
        {"killed", scratch_.AddScript("killed", "kill -KILL $$"),
         errAuthorizationToolExecuteFailure},
        {"ends without a byte", scratch_.AddScript("quiet", "exit 0"),
         errAuthorizationToolExecuteFailure},
        {"missing", scratch_.path() + "/no-such-pkexec", errAuthorizationToolExecuteFailure},
    };
    for (const Case &test : cases) {
        // Set in the parent before RunInChild, so the child that runs the case sees it.
        AuthorizationSetElevationProgramForTesting(test.program.c_str());
        ToolRun run;
        // childLeft starts true, so an Execute that returns before setting it still ends as
        // kChildSetupFailed + 1.
        bool childLeft = true;
        int32_t status = RunInChild(nullptr, [&] {
            // Set only in the child, so the pass script's check shows whether the caller's
            // environment reached the elevation program.
            setenv("HALVANE_LEAK", "1", 1);
            OSStatus result = Execute(tool, &run, &childLeft);
            // The child's memory is its own: fold what the parent must see into the result.
            if (childLeft) {
                return authtest::kChildSetupFailed + 1;
            }
            // A zero status counts only when the tool echoed over a Unix stream socket and exited
            // 0. Otherwise kChildSetupFailed + 2 takes its place.
            if (result == 0 && !(run.echoed && run.streamSocket && run.exitStatus == 0)) {
                return authtest::kChildSetupFailed + 2;
            }
            return result;
        });
        EXPECT_EQ(status, test.expected) << test.what;
    }
}

TEST_F(ExecuteWithPrivileges, ChildEndMayNotBeAStandardDescriptor) {
    // With standard input and output closed the socket pair takes descriptors 0 and 1.
    std::string tool = scratch_.AddStandInTool();
    std::string elevation = scratch_.AddScript("pass", "exec \"$1\"");
    AuthorizationSetElevationProgramForTesting(elevation.c_str());
    int32_t status = RunInChild(nullptr, [&] {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        ToolRun run;
        bool childLeft = true;
        OSStatus result = Execute(tool, &run, &childLeft);
        // Zero only for a successful run that also echoed. A successful run without the echo
        // becomes -1, and a failure returns its own status.
        return result == 0 && run.echoed ? 0 : (result != 0 ? result : -1);
    });
    EXPECT_EQ(status, 0);
}

// Real pkexec and polkitd, under the limits the tool runs with after its scrub.
class ThroughPkexec : public ExecuteWithPrivileges {
protected:
    void SetUp() override {
        ExecuteWithPrivileges::SetUp();
        SKIP_UNLESS_POLKIT();
        struct stat info;
        // Without root ownership and the set-user-ID bit, running pkexec could not yield root, so
        // the tests are skipped instead of failed.
        if (stat(kPkexecPath, &info) != 0 || info.st_uid != 0 || !(info.st_mode & S_ISUID)) {
            GTEST_SKIP() << kPkexecPath << " missing or not set-user-ID root";
        }
        tool_ = scratch_.AddStandInTool();
    }

    // Returns the status; on success, the stand-in must have run as full root and echoed.
    int32_t RunAs(const char *user) {
        // The limits are applied while still root, then the user is switched, and the environment
        // is emptied last. A null user keeps the child root.
        return RunInChild(nullptr, [&] {
            if (!authtest::ApplyToolLimits()) {
                return authtest::kChildSetupFailed;
            }
            if (user != nullptr && !authtest::BecomeUser(user)) {
                return authtest::kChildSetupFailed;
            }
            clearenv();
            ToolRun run;
            bool childLeft = true;
            OSStatus result = Execute(tool_, &run, &childLeft);
            if (childLeft) {
                return authtest::kChildSetupFailed + 1;
            }
            // Unlike the script cases, success here also needs the tool to report a real and an
            // effective uid of 0.
            if (result == 0 && !(run.realUid == 0 && run.effectiveUid == 0 && run.echoed &&
                                 run.streamSocket && run.exitStatus == 0)) {
                return authtest::kChildSetupFailed + 2;
            }
            return result;
        });
    }

    std::string tool_;
};

TEST_F(ThroughPkexec, RootRunsTheToolAsRoot) {
    EXPECT_EQ(RunAs(nullptr), 0);
}

TEST_F(ThroughPkexec, GrantedUserRunsTheToolAsRoot) {
    EXPECT_EQ(RunAs(authtest::kGrantedUser), 0);
}

TEST_F(ThroughPkexec, DeniedUserIsRefused) {
    // The denied user's refusal by polkit must come out as errAuthorizationDenied, the same status
    // a 127 exit maps to in the script cases.
    EXPECT_EQ(RunAs(authtest::kDeniedUser), errAuthorizationDenied);
}

}  // namespace
