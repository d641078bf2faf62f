#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreUNIX.h"
#include "Platform/Assert/Assert.h"

extern char **environ;

namespace {

struct LimitSetting {
    int resource;
    rlim_t soft;
    rlim_t hard; // applied only when the effective user id is 0
};

// RLIMIT_NOFILE's hard limit cannot exceed fs.nr_open on Linux, so "no limit" means that.
rlim_t MaximumOpenFiles()
{
    rlim_t maximum = 1048576;
    const int fd = open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[32] = {};
        const ssize_t length = read(fd, text, sizeof(text) - 1);
        if (length > 0) {
            const unsigned long long value = std::strtoull(text, nullptr, 10);
            if (value > 0) maximum = static_cast<rlim_t>(value);
        }
        close(fd);
    }
    return maximum;
}

int ReplaceArgumentZero(const char **argv)
{
    char *pathToSelf = nullptr;
    const int err = GetPathToSelf(&pathToSelf);
    if (err == 0) {
        argv[0] = pathToSelf; // kept for the rest of the process
    }
    return err;
}

int EmptyEnvironment()
{
    while (environ != nullptr && environ[0] != nullptr) {
        char *const entry = environ[0];
        char *copy = strdup(entry);
        if (copy != nullptr) {
            char *equals = std::strchr(copy, '=');
            if (equals != nullptr) {
                *equals = '\0';
            }
            if (copy[0] != '\0' && equals != nullptr) {
                (void) unsetenv(copy);
            }
            std::free(copy);
        }
        // An entry without a usable name (or a copy that could not be made) is taken out
        // by hand, so the loop always ends.
        if (environ != nullptr && environ[0] == entry) {
            for (size_t i = 0; environ[i] != nullptr; i++) {
                environ[i] = environ[i + 1];
            }
        }
    }
    return 0;
}

int CloseStandardDescriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (close(fd) < 0 && errno != EBADF) {
            return errno;
        }
    }
    return 0;
}

int CloseHighDescriptors()
{
    // One call, whatever the descriptor limit; the loop only where the kernel lacks it.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return 0;
    }
    if (errno != ENOSYS) {
        return errno;
    }
    const int tableSize = getdtablesize();
    for (int fd = 3; fd < tableSize; fd++) {
        if (close(fd) < 0 && errno != EBADF) {
            return errno;
        }
    }
    return 0;
}

int ResetSignals()
{
    // Every signal from 1 to 31 exists on Linux (SIGSTKFLT and SIGPWR in place of SIGEMT and SIGINFO).
    for (int signalNumber = 1; signalNumber <= 31; signalNumber++) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        if (sigaction(signalNumber, &action, nullptr) < 0 && signalNumber != SIGKILL && signalNumber != SIGSTOP) {
            return errno;
        }
    }
    sigset_t empty;
    sigemptyset(&empty);
    return MoreUNIXErrno(sigprocmask(SIG_SETMASK, &empty, nullptr));
}

int KeepPriority()
{
    // Linux's nice() returns the new niceness, so only -1 with errno set is a failure.
    errno = 0;
    if (nice(0) == -1 && errno != 0) {
        return errno;
    }
    return 0;
}

int ResetResourceLimits()
{
    const LimitSetting kLimits[] = {
        {RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_DATA, 6291456, RLIM_INFINITY},
        {RLIMIT_STACK, 524288, 67104768},
        {RLIMIT_CORE, 0, RLIM_INFINITY},
        {RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_MEMLOCK, RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_NPROC, 100, RLIM_INFINITY},
        {RLIMIT_NOFILE, 256, MaximumOpenFiles()},
    };
    for (const LimitSetting &setting : kLimits) {
        const bool root = (geteuid() == 0);
        // Linux counts every process of the real user against RLIMIT_NPROC, not only ours:
        // as an ordinary user a soft limit of 100 could stop the self-repair's fork.
        if (setting.resource == RLIMIT_NPROC && !root) {
            continue;
        }
        rlimit inherited {};
        if (getrlimit(setting.resource, &inherited) < 0) {
            return errno;
        }
        rlimit limit = inherited;
        limit.rlim_cur = setting.soft;
        if (root) {
            limit.rlim_max = setting.hard;
        }
        // Linux gives every user a finite locked-memory hard limit and the tool locks nothing,
        // so "no limit" there means as much as the hard limit allows.
        if (setting.resource == RLIMIT_MEMLOCK && !root && limit.rlim_cur > limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
        }
        int err = MoreUNIXErrno(setrlimit(setting.resource, &limit));
        if (err == EPERM && root && setting.hard > inherited.rlim_max) {
            // Root without CAP_SYS_RESOURCE (a container) cannot raise a hard limit; it keeps
            // the inherited one, as an ordinary user does.
            limit.rlim_max = inherited.rlim_max;
            if (setting.resource == RLIMIT_MEMLOCK && limit.rlim_cur > limit.rlim_max) {
                limit.rlim_cur = limit.rlim_max;
            }
            err = MoreUNIXErrno(setrlimit(setting.resource, &limit));
        }
        if (err != 0) {
            return err;
        }
    }
    return 0;
}

int StopIntervalTimers()
{
    const itimerval stopped {};
    for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
        if (setitimer(timer, &stopped, nullptr) < 0) {
            return errno;
        }
    }
    return 0;
}

} // namespace

OSStatus MoreSecDestroyInheritedEnvironment(uint32_t whatToKeep, const char **argv)
{
    HLV_ASSERT((whatToKeep & kMoreSecKeepArg0Mask) || argv != NULL);

    int err = 0;
    auto step = [&](uint32_t keepBit, auto &&body) {
        if (err == 0 && !(whatToKeep & keepBit)) {
            err = body();
        }
    };
    step(kMoreSecKeepArg0Mask, [&] { return ReplaceArgumentZero(argv); });
    step(kMoreSecKeepEnvVarsMask, EmptyEnvironment);
    step(kMoreSecKeepStdDescriptorsMask, CloseStandardDescriptors);
    step(kMoreSecKeepHighDescriptorsMask, CloseHighDescriptors);
    step(kMoreSecKeepSignalStateMask, ResetSignals);
    step(kMoreSecKeepUmaskMask, [] {
        umask(077);
        return 0;
    });
    step(kMoreSecKeepPriorityMask, KeepPriority);
    step(kMoreSecKeepResourceLimitsMask, ResetResourceLimits);
    step(kMoreSecKeepWorkingDirMask, [] { return MoreUNIXErrno(chdir("/")); });
    step(kMoreSecKeepIntervalTimersMask, StopIntervalTimers);
    return err;
}
