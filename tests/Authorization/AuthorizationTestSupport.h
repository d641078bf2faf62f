// Helpers for the authorization tests: running a body in a forked child as another user,
// and finding out whether the services the tests need are there.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace authtest {

// Users made by scripts/services: polkit grants the first and denies the second.
inline constexpr const char *kGrantedUser = "halvane-ok";
inline constexpr const char *kDeniedUser = "halvane-no";

// What a child reports when its own set-up, not the code under test, went wrong.
inline constexpr int32_t kChildSetupFailed = INT32_MIN;

inline bool LookUpUser(const char *name, uid_t *uid, gid_t *gid) {
    struct passwd *entry = getpwnam(name);
    if (entry == nullptr) {
        return false;
    }
    *uid = entry->pw_uid;
    *gid = entry->pw_gid;
    return true;
}

// Gives up every root identity for the named user's: real, effective and saved.
inline bool BecomeUser(const char *name) {
    uid_t uid;
    gid_t gid;
    return LookUpUser(name, &uid, &gid) && setgroups(0, nullptr) == 0 &&
           setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

// Runs body in a forked child (as user, when one is named) and returns the value it
// returned. The child is reaped before this returns; a child that dies reports a failure.
inline int32_t RunInChild(const char *user, const std::function<int32_t()> &body) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << errno;
        return kChildSetupFailed;
    }
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        int32_t value = kChildSetupFailed;
        if (user == nullptr || BecomeUser(user)) {
            value = body();
        }
        ssize_t written = write(report[1], &value, sizeof(value));
        _exit(written == sizeof(value) ? 0 : 1);
    }
    close(report[1]);
    int32_t value = kChildSetupFailed;
    ssize_t count = child > 0 ? read(report[0], &value, sizeof(value)) : -1;
    close(report[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 || count != sizeof(value)) {
        ADD_FAILURE() << "child for " << (user ? user : "root") << " failed, wait status "
                      << status;
        return kChildSetupFailed;
    }
    return value;
}

// True when nothing is left to reap: failures must not leave a child behind.
inline bool NoChildLeft() {
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

inline bool TestUsersExist() {
    uid_t uid;
    gid_t gid;
    return LookUpUser(kGrantedUser, &uid, &gid) && LookUpUser(kDeniedUser, &uid, &gid);
}

// True when the system bus answers and polkitd owns its name; asking does not start it.
inline bool PolkitAnswers() {
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int owned = 0;
    int called = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameHasOwner", &error, &reply,
                                    "s", "org.freedesktop.PolicyKit1");
    if (called >= 0) {
        called = sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return called >= 0 && owned;
}

#define SKIP_UNLESS_POLKIT()                                                                \
    do {                                                                                    \
        if (geteuid() != 0) {                                                               \
            GTEST_SKIP() << "needs root to run as the test users";                          \
        }                                                                                   \
        if (!authtest::PolkitAnswers()) {                                                   \
            GTEST_SKIP() << "system bus or polkitd not reachable; run scripts/services start"; \
        }                                                                                   \
        if (!authtest::TestUsersExist()) {                                                  \
            GTEST_SKIP() << "test users missing; run scripts/services start";               \
        }                                                                                   \
    } while (0)

// The soft limits the tool lives under after its scrub. AddressSanitizer's shadow memory
// cannot live under them, so a sanitizer build runs the same tests without them.
inline bool ApplyToolLimits() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#endif
    const struct {
        int resource;
        rlim_t limit;
    } limits[] = {{RLIMIT_DATA, 6291456}, {RLIMIT_STACK, 524288}, {RLIMIT_NOFILE, 256}};
    for (const auto &entry : limits) {
        struct rlimit value;
        if (getrlimit(entry.resource, &value) != 0) {
            return false;
        }
        value.rlim_cur = entry.limit;
        if (setrlimit(entry.resource, &value) != 0) {
            return false;
        }
    }
    return true;
}

// Field 22 of /proc/PID/stat, split naively after the last ')': the test's own reading.
inline uint64_t StartTimeOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string field;
    for (int index = 3; index <= 22; index++) {
        fields >> field;
    }
    return std::stoull(field);
}

}  // namespace authtest
