// AuthorizationCopyRights against the real polkitd that scripts/services starts, with the
// test rules that grant halvane-ok and deny halvane-no.
#include <cstdlib>

#include "Platform/Authorization/Authorization.h"
#include "Shared/HalvaneShared.h"
#include "tests/Authorization/AuthorizationTestSupport.h"

namespace {

using authtest::RunInChild;

constexpr const char *kUnregisteredRight = "com.halvane.helper.no-such-right";

int32_t CopyOneRight(AuthorizationRef reference, const char *right, AuthorizationFlags flags) {
    AuthorizationItem item = {right, 0, nullptr, 0};
    AuthorizationRights rights = {1, &item};
    return AuthorizationCopyRights(reference, &rights, nullptr, flags, nullptr);
}

// As the tool does it: one process makes the reference and sends its external form, and
// another process of the same user rebuilds it and asks while the first still lives. The
// subject polkitd judges is the first process.
int32_t CopyRightThroughExternalForm(const char *right, AuthorizationFlags flags) {
    int formPipe[2];
    int holdPipe[2];
    if (pipe(formPipe) != 0 || pipe(holdPipe) != 0) {
        return authtest::kChildSetupFailed;
    }
    pid_t maker = fork();
    if (maker < 0) {
        return authtest::kChildSetupFailed;
    }
    if (maker == 0) {
        close(formPipe[0]);
        close(holdPipe[1]);
        AuthorizationRef reference = nullptr;
        AuthorizationExternalForm form{};
        if (AuthorizationCreate(nullptr, nullptr, 0, &reference) != 0 ||
            AuthorizationMakeExternalForm(reference, &form) != 0 ||
            write(formPipe[1], form.bytes, sizeof(form.bytes)) != sizeof(form.bytes)) {
            _exit(1);
        }
        char byte;
        _exit(read(holdPipe[0], &byte, 1) == 0 ? 0 : 1);
    }
    close(formPipe[1]);
    close(holdPipe[0]);
    AuthorizationExternalForm form{};
    int32_t status = authtest::kChildSetupFailed;
    AuthorizationRef reference = nullptr;
    if (read(formPipe[0], form.bytes, sizeof(form.bytes)) == sizeof(form.bytes) &&
        AuthorizationCreateFromExternalForm(&form, &reference) == 0) {
        status = CopyOneRight(reference, right, flags);
        AuthorizationFree(reference, 0);
    }
    close(holdPipe[1]);
    close(formPipe[0]);
    int waitStatus = 0;
    if (waitpid(maker, &waitStatus, 0) != maker || waitStatus != 0) {
        return authtest::kChildSetupFailed;
    }
    return status;
}

TEST(AuthorizationCopyRights, PolkitDecidesForUsers) {
    SKIP_UNLESS_POLKIT();
    struct Case {
        const char *user;
        AuthorizationFlags flags;
        int32_t expected;
    };
    const Case cases[] = {
        {authtest::kGrantedUser, kAuthorizationFlagExtendRights, 0},
        {authtest::kGrantedUser, kAuthorizationFlagDefaults, 0},
        {authtest::kDeniedUser, kAuthorizationFlagExtendRights, errAuthorizationDenied},
        // Allowed to ask, but the rules say no without a dialog.
        {authtest::kDeniedUser,
         kAuthorizationFlagExtendRights | kAuthorizationFlagInteractionAllowed,
         errAuthorizationDenied},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(RunInChild(test.user,
                             [&] { return CopyRightThroughExternalForm(kPowerEventRightName,
                                                                       test.flags); }),
                  test.expected)
            << test.user << " flags " << test.flags;
    }
}

TEST(AuthorizationCopyRights, WorksInTheToolsState) {
    SKIP_UNLESS_POLKIT();
    uid_t uid;
    gid_t gid;
    ASSERT_TRUE(authtest::LookUpUser(authtest::kGrantedUser, &uid, &gid));
    // As the tool asks: environment emptied, limits lowered, effective uid lowered to the
    // real one with root kept as the saved set-user-ID. The bus must still be found.
    EXPECT_EQ(RunInChild(nullptr,
                         [&] {
                             if (!authtest::ApplyToolLimits() || setresgid(gid, gid, 0) != 0 ||
                                 setresuid(uid, uid, 0) != 0) {
                                 return authtest::kChildSetupFailed;
                             }
                             clearenv();
                             return CopyRightThroughExternalForm(kPowerEventRightName,
                                                                 kAuthorizationFlagExtendRights);
                         }),
              0);
}

TEST(AuthorizationCopyRights, RootHoldsEveryRightWithoutAsking) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    // polkitd would answer an unregistered right with an error, and an unreachable bus could
    // not answer at all: root's reference must not ask.
    EXPECT_EQ(RunInChild(nullptr,
                         [] {
                             setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
                             return CopyRightThroughExternalForm(kUnregisteredRight,
                                                                 kAuthorizationFlagExtendRights);
                         }),
              0);
}

TEST(AuthorizationCopyRights, FailuresOfPolkitOrTheBusAreInternal) {
    SKIP_UNLESS_POLKIT();
    EXPECT_EQ(RunInChild(authtest::kGrantedUser,
                         [] {
                             return CopyRightThroughExternalForm(kUnregisteredRight,
                                                                 kAuthorizationFlagExtendRights);
                         }),
              errAuthorizationInternal);
    EXPECT_EQ(RunInChild(authtest::kGrantedUser,
                         [] {
                             setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
                             return CopyRightThroughExternalForm(kPowerEventRightName,
                                                                 kAuthorizationFlagExtendRights);
                         }),
              errAuthorizationInternal);
}

TEST(AuthorizationCopyRights, EveryRightMustBeGranted) {
    SKIP_UNLESS_POLKIT();
    int32_t status = RunInChild(authtest::kGrantedUser, [] {
        AuthorizationRef reference = nullptr;
        if (AuthorizationCreate(nullptr, nullptr, 0, &reference) != 0) {
            return authtest::kChildSetupFailed;
        }
        AuthorizationItem items[] = {{kPowerEventRightName, 0, nullptr, 0},
                                     {"org.freedesktop.policykit.exec", 0, nullptr, 0}};
        AuthorizationRights rights = {2, items};
        OSStatus result = AuthorizationCopyRights(reference, &rights, nullptr,
                                                  kAuthorizationFlagExtendRights, nullptr);
        AuthorizationFree(reference, 0);
        return result;
    });
    // The second right has no program detail, so the test rules leave it to its default,
    // which needs an administrator.
    EXPECT_EQ(status, errAuthorizationDenied);
}

}  // namespace
