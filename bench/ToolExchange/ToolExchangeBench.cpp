// Complete exchanges with the installed set-user-ID tool (spawn, external form, "Install"
// request, response, exit) against the same exchanges with a minimal program that does only
// the socket-pair plumbing, in one run; then the tool's start-up under different descriptor
// limits, since its scrub closes every descriptor above 2.
//
// Usage (as root): tool_exchange_bench [exchanges] [rounds]
//   exchanges  exchanges per contender per round (default 200)
//   rounds     rounds, the contenders interleaved (default 7); best and median are printed
//
// The tool is a copy of the build's HelperTool, installed root-owned with mode 04555 in a
// temporary folder. Run as root, it serves the request itself, as an installed tool does.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreUNIX.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Contender {
    std::string program;
    std::vector<double> samples; // microseconds per exchange, one per round
};

// One exchange as the application makes it. False on any failure of the exchange or a
// non-zero exit status or command result.
bool Exchange(const char *program, const AuthorizationExternalForm &form, CFDictionaryRef request, int devNull)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    // Both ends are above 2 (the standard descriptors are open) and close on exec.
    const pid_t child = vfork();
    if (child == 0) {
        if (dup2(fds[0], STDIN_FILENO) < 0 || dup2(fds[0], STDOUT_FILENO) < 0 || dup2(devNull, STDERR_FILENO) < 0) {
            _exit(127);
        }
        execl(program, program, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    bool ok = child > 0;
    CFDictionaryRef response = nullptr;
    if (ok) {
        ok = MoreUNIXWrite(fds[1], form.bytes, sizeof(form.bytes), nullptr) == 0 &&
             WriteDictionaryToDescriptor(request, fds[1]) == 0 && shutdown(fds[1], SHUT_WR) == 0 &&
             CopyDictionaryTranslatingDescriptors(fds[1], &response) == 0;
    }
    close(fds[1]);
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (response != nullptr) {
        SInt32 result = -1;
        auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(response, kErrorNumberKey));
        ok = ok && number != nullptr && CFNumberGetValue(number, kCFNumberSInt32Type, &result) && result == 0;
        CFRelease(response);
    }
    return ok;
}

struct Timing {
    double best, median;
};

Timing Summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples.front(), samples[samples.size() / 2]};
}

// Runs `exchanges` exchanges of each contender per round, the contenders taking turns.
bool TimeRounds(std::vector<Contender *> contenders, int exchanges, int rounds, const AuthorizationExternalForm &form,
                CFDictionaryRef request, int devNull)
{
    for (int round = 0; round < rounds; round++) {
        for (Contender *contender : contenders) {
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < exchanges; i++) {
                if (!Exchange(contender->program.c_str(), form, request, devNull)) {
                    std::fprintf(stderr, "an exchange with %s failed\n", contender->program.c_str());
                    return false;
                }
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            contender->samples.push_back(seconds * 1e6 / exchanges);
        }
    }
    return true;
}

bool CopyExecutable(const char *source, const std::string &dest)
{
    if (MoreUNIXCopyFile(source, dest.c_str()) != 0) {
        return false;
    }
    return chown(dest.c_str(), 0, 0) == 0 && chmod(dest.c_str(), 04555) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const int exchanges = (argc > 1) ? std::max(1, std::atoi(argv[1])) : 200;
    const int rounds = (argc > 2) ? std::max(1, std::atoi(argv[2])) : 7;
    if (geteuid() != 0 || getuid() != 0) {
        std::fprintf(stderr, "run as root: the tool is installed root-owned and set-user-ID\n");
        return 1;
    }
    if (MoreUNIXSetSIGPIPEIgnored() != 0) {
        return 1;
    }

    char folderTemplate[] = "/tmp/tool-bench.XXXXXX";
    const char *folder = mkdtemp(folderTemplate);
    if (folder == nullptr || chmod(folder, 0755) != 0) {
        std::perror("temporary folder");
        return 1;
    }
    const std::string tool = std::string(folder) + "/HelperTool";
    const std::string peer = std::string(folder) + "/MinimalExchangePeer";
    // Both copies sit in the same folder, so neither gains from a warmer page cache.
    if (!CopyExecutable(HALVANE_HELPER_TOOL, tool) || !CopyExecutable(HALVANE_MINIMAL_PEER, peer)) {
        std::fprintf(stderr, "cannot install the programs in %s\n", folder);
        return 1;
    }

    AuthorizationRef auth = nullptr;
    AuthorizationExternalForm form {};
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &auth) != 0 ||
        AuthorizationMakeExternalForm(auth, &form) != 0) {
        std::fprintf(stderr, "cannot make an authorization reference\n");
        return 1;
    }
    const void *keys[] = {CFSTR("CommandName")};
    const void *values[] = {CFSTR("Install")};
    CFDictionaryRef request = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (request == nullptr || devNull < 0) {
        return 1;
    }

    int status = 0;
    Contender toolRuns{tool, {}}, peerRuns{peer, {}};
    // Warm-up: page cache, dynamic loader cache.
    if (!TimeRounds({&toolRuns, &peerRuns}, 20, 1, form, request, devNull)) {
        status = 1;
    }
    toolRuns.samples.clear();
    peerRuns.samples.clear();

    if (status == 0 && TimeRounds({&toolRuns, &peerRuns}, exchanges, rounds, form, request, devNull)) {
        const Timing t = Summarise(toolRuns.samples), p = Summarise(peerRuns.samples);
        std::printf("Complete exchanges: %d per contender per round, %d rounds, contenders interleaved.\n",
                    exchanges, rounds);
        std::printf("Microseconds per exchange (spawn, external form, request, response, exit):\n");
        std::printf("  %-28s %10s %10s\n", "", "best", "median");
        std::printf("  %-28s %10.1f %10.1f\n", "set-user-ID tool, \"Install\"", t.best, t.median);
        std::printf("  %-28s %10.1f %10.1f\n", "minimal program", p.best, p.median);
        std::printf("  %-28s %9.2fx %9.2fx   (goal: at most 2x)\n", "ratio", t.best / p.best, t.median / p.median);
    } else {
        status = 1;
    }

    // Start-up against the descriptor limit the tool inherits.
    rlimit original {};
    getrlimit(RLIMIT_NOFILE, &original);
    struct Setting {
        rlim_t soft;
        bool highDescriptorOpen; // one inherited descriptor just below the limit
    };
    const rlim_t hard = original.rlim_max;
    const Setting settings[] = {{1024, false}, {hard, false}, {hard, true}, {1048576, false}};
    if (status == 0) {
        std::printf("\nTool exchanges against the inherited descriptor limit (hard limit here: %llu):\n",
                    static_cast<unsigned long long>(hard));
        std::printf("  %-44s %10s %10s\n", "", "best", "median");
    }
    for (const Setting &setting : settings) {
        if (status != 0) break;
        rlimit limit = original;
        limit.rlim_cur = setting.soft;
        limit.rlim_max = std::max(setting.soft, original.rlim_max);
        char label[96];
        std::snprintf(label, sizeof(label), "soft limit %llu%s", static_cast<unsigned long long>(setting.soft),
                      setting.highDescriptorOpen ? ", descriptor limit-1 open" : "");
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::printf("  %-44s not possible here: %s\n", label, std::strerror(errno));
            continue;
        }
        int high = -1;
        if (setting.highDescriptorOpen) {
            high = dup2(devNull, static_cast<int>(setting.soft - 1)); // inherited: no close-on-exec
        }
        Contender runs{tool, {}};
        if (TimeRounds({&runs}, exchanges / 2 + 1, rounds, form, request, devNull)) {
            const Timing t = Summarise(runs.samples);
            std::printf("  %-44s %10.1f %10.1f\n", label, t.best, t.median);
        } else {
            status = 1;
        }
        if (high >= 0) close(high);
        setrlimit(RLIMIT_NOFILE, &original);
    }

    CFRelease(request);
    AuthorizationFree(auth, kAuthorizationFlagDefaults);
    close(devNull);
    unlink(tool.c_str());
    unlink(peer.c_str());
    rmdir(folder);
    return status;
}
