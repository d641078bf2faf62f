// Running a tool as root through pkexec. pkexec asks polkitd about its parent, this process,
// may show the user a dialog, and then execs the tool in its own process, so the child
// started here is the tool. Its exit status before that tells why it went no further.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "Platform/Assert/Assert.h"
#include "Platform/Authorization/AuthorizationInternal.h"
#include "Shared/HalvaneShared.h"

namespace {

// pkexec's own exit statuses.
constexpr int kPkexecDismissedStatus = 126;
constexpr int kPkexecNotAuthorizedStatus = 127;

const char *gElevationProgram = nullptr;

// pkexec gets a fixed environment, never the caller's: the tool has emptied its own, and
// nothing a user put there should reach a program that is about to become root.
char kPathVariable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char *const kElevationEnvironment[] = {kPathVariable, nullptr};

class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    ~ScopedFd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);  // never retried: the descriptor is gone even on EINTR
        }
        fd_ = fd;
    }

private:
    int fd_;
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    bool ready = false;
    ~SpawnActions() {
        if (ready) {
            posix_spawn_file_actions_destroy(&actions);
        }
    }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    bool ready = false;
    ~SpawnAttributes() {
        if (ready) {
            posix_spawnattr_destroy(&attributes);
        }
    }
};

OSStatus StatusFromEarlyExit(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        switch (WEXITSTATUS(waitStatus)) {
        case kPkexecDismissedStatus:
            return errAuthorizationCanceled;
        case kPkexecNotAuthorizedStatus:
            return errAuthorizationDenied;
        default:
            break;
        }
    }
    return errAuthorizationToolExecuteFailure;
}

bool Reap(pid_t child, int *waitStatus) {
    pid_t waited;
    do {
        waited = waitpid(child, waitStatus, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == child;
}

// Starts the elevation program with both standard descriptors on childEnd. The child
// resets every signal to its default and blocks none, whatever this process set up.
OSStatus Spawn(const char *program, char *const *argv, int childEnd, pid_t *child) {
    SpawnActions actions;
    if (posix_spawn_file_actions_init(&actions.actions) != 0) {
        return errAuthorizationToolExecuteFailure;
    }
    actions.ready = true;
    SpawnAttributes attributes;
    if (posix_spawnattr_init(&attributes.attributes) != 0) {
        return errAuthorizationToolExecuteFailure;
    }
    attributes.ready = true;
    sigset_t allSignals;
    sigset_t noSignals;
    sigfillset(&allSignals);
    sigemptyset(&noSignals);
    if (posix_spawn_file_actions_adddup2(&actions.actions, childEnd, STDIN_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(&actions.actions, childEnd, STDOUT_FILENO) != 0 ||
        posix_spawnattr_setsigdefault(&attributes.attributes, &allSignals) != 0 ||
        posix_spawnattr_setsigmask(&attributes.attributes, &noSignals) != 0 ||
        posix_spawnattr_setflags(&attributes.attributes,
                                 POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) != 0) {
        return errAuthorizationToolExecuteFailure;
    }
    // glibc reports a failed exec here and reaps that child itself.
    if (posix_spawn(child, program, &actions.actions, &attributes.attributes, argv,
                    kElevationEnvironment) != 0) {
        return errAuthorizationToolExecuteFailure;
    }
    return errAuthorizationSuccess;
}

OSStatus ExecuteWithPrivileges(const char *pathToTool, char *const *arguments,
                               FILE **communicationsPipe) {
    const char *program = gElevationProgram != nullptr ? gElevationProgram : kPkexecPath;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program));
    argv.push_back(const_cast<char *>(pathToTool));
    for (char *const *argument = arguments; argument != nullptr && *argument != nullptr;
         argument++) {
        argv.push_back(*argument);
    }
    argv.push_back(nullptr);

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return errAuthorizationToolExecuteFailure;
    }
    ScopedFd parentEnd(ends[0]);
    ScopedFd childEnd(ends[1]);
    // dup2 onto itself would keep close-on-exec and lose the descriptor at exec, so the
    // child's end must not already be standard input or output.
    if (childEnd.get() <= STDOUT_FILENO) {
        int moved = fcntl(childEnd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            return errAuthorizationToolExecuteFailure;
        }
        childEnd.reset(moved);
    }

    pid_t child = -1;
    OSStatus status = Spawn(program, argv.data(), childEnd.get(), &child);
    childEnd.reset();
    if (status != errAuthorizationSuccess) {
        return status;
    }

    // The tool's first byte says it runs as root; leave it for the caller to read. An end of
    // stream first means pkexec (or the tool) gave up, and its exit status says why.
    char first;
    ssize_t peeked;
    do {
        peeked = recv(parentEnd.get(), &first, 1, MSG_PEEK);
    } while (peeked < 0 && errno == EINTR);
    if (peeked == 1) {
        FILE *stream = fdopen(parentEnd.get(), "r+");
        if (stream != nullptr) {
            parentEnd.release();
            *communicationsPipe = stream;
            return errAuthorizationSuccess;
        }
        status = errAuthorizationInternal;
    }

    // Closing our end first ends the input of a child that is still running, so the wait
    // cannot hang on it; a root child cannot be signalled by us.
    parentEnd.reset();
    int waitStatus = 0;
    if (!Reap(child, &waitStatus)) {
        return errAuthorizationToolExecuteFailure;
    }
    if (status != errAuthorizationSuccess) {
        return status;
    }
    return peeked == 0 ? StatusFromEarlyExit(waitStatus) : errAuthorizationToolExecuteFailure;
}

}  // namespace

void AuthorizationSetElevationProgramForTesting(const char *path) {
    gElevationProgram = path;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char *pathToTool,
                                            AuthorizationFlags /*flags*/, char *const *arguments,
                                            FILE **communicationsPipe) {
    HLV_ASSERT(pathToTool != nullptr);
    HLV_ASSERT(communicationsPipe != nullptr && *communicationsPipe == nullptr);
    if (authorization == nullptr) {
        return errAuthorizationInvalidRef;
    }
    try {
        return ExecuteWithPrivileges(pathToTool, arguments, communicationsPipe);
    } catch (const std::bad_alloc &) {
        return memFullErr;
    }
}
