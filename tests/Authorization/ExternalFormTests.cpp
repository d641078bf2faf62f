// References, their external form and the privileged reference.
#include <sys/prctl.h>

#include <cstring>

#include "Platform/Authorization/Authorization.h"
#include "Platform/Authorization/AuthorizationInternal.h"
#include "tests/Authorization/AuthorizationTestSupport.h"

namespace {

using authtest::RunInChild;

// Reads length bytes from offset as one big-endian number, most significant byte first. For
// example, bytes 00 00 01 02 at offset 4 give 258.
uint64_t BigEndianAt(const AuthorizationExternalForm &form, size_t offset, size_t length) {
    uint64_t value = 0;
    for (size_t index = 0; index < length; index++) {
        value = (value << 8) | static_cast<unsigned char>(form.bytes[offset + index]);
    }
    return value;
}

// Writes the low length bytes of value from the last position backwards, so 258 with length 4
// becomes 00 00 01 02. Any higher bytes of value are dropped.
void PutBigEndianAt(AuthorizationExternalForm &form, size_t offset, size_t length, uint64_t value) {
    for (size_t index = length; index-- > 0;) {
        form.bytes[offset + index] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed step
// fails the test and the form may stay as zeroed.
AuthorizationExternalForm MakeOwnForm() {
    AuthorizationRef reference = nullptr;
    AuthorizationExternalForm form{};
    EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &reference), 0);
    EXPECT_EQ(AuthorizationMakeExternalForm(reference, &form), 0);
    EXPECT_EQ(AuthorizationFree(reference, kAuthorizationFlagDefaults), 0);
    return form;
}

// A status must match whether a reference came back, or the result is kChildSetupFailed. The
// reference is freed at once, since only the status matters.
int32_t Rebuild(const AuthorizationExternalForm &form) {
    AuthorizationRef reference = nullptr;
    OSStatus status = AuthorizationCreateFromExternalForm(&form, &reference);
    if ((status == 0) != (reference != nullptr)) {
        return authtest::kChildSetupFailed;
    }
    AuthorizationFree(reference, kAuthorizationFlagDefaults);
    return status;
}

TEST(AuthorizationExternalForm, LayoutNamesThisProcess) {
    AuthorizationExternalForm form = MakeOwnForm();
    // The first 20 bytes are the tag, pid, uid and the 8-byte start time, all fixed for this
    // process, so two forms must agree there. The 12 bytes after them must differ.
    EXPECT_EQ(memcmp(form.bytes, "HLVA", 4), 0);
    EXPECT_EQ(BigEndianAt(form, 4, 4), static_cast<uint64_t>(getpid()));
    EXPECT_EQ(BigEndianAt(form, 8, 4), static_cast<uint64_t>(getuid()));
    EXPECT_EQ(BigEndianAt(form, 12, 8), authtest::StartTimeOf(getpid()));

    AuthorizationExternalForm other = MakeOwnForm();
    EXPECT_EQ(memcmp(form.bytes, other.bytes, 20), 0);
    EXPECT_NE(memcmp(form.bytes + 20, other.bytes + 20, 12), 0) << "random tail repeated";
}

TEST(AuthorizationExternalForm, RoundTripKeepsEveryByte) {
    AuthorizationExternalForm form = MakeOwnForm();
    AuthorizationRef reference = nullptr;
    ASSERT_EQ(AuthorizationCreateFromExternalForm(&form, &reference), 0);
    AuthorizationExternalForm again{};
    ASSERT_EQ(AuthorizationMakeExternalForm(reference, &again), 0);
    EXPECT_EQ(memcmp(form.bytes, again.bytes, sizeof(form.bytes)), 0);
    EXPECT_EQ(AuthorizationFree(reference, kAuthorizationFlagDefaults), 0);

    // Another process of the same user accepts it while this one lives.
    EXPECT_EQ(RunInChild(nullptr, [&] { return Rebuild(form); }), 0);
}

TEST(AuthorizationExternalForm, RefusesFormsThatDoNotNameALiveProcessOfOurs) {
    // A process that has come and gone: its pid and start time are known, it is not.
    int hold[2];
    // The child blocks on the pipe, so it is alive while its start time is read. Closing the write
    // end lets it exit, and waitpid reaps it, leaving a pid and start time of a process that has
    // ended.
    ASSERT_EQ(pipe(hold), 0);
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) {
        close(hold[1]);
        char byte;
        _exit(read(hold[0], &byte, 1) == 0 ? 0 : 1);
    }
    close(hold[0]);
    uint64_t goneStartTime = authtest::StartTimeOf(gone);
    close(hold[1]);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);

    struct Case {
        const char *what;
        std::function<void(AuthorizationExternalForm &)> change;
    };
    const Case cases[] = {
        {"wrong tag", [](auto &form) { form.bytes[3] = 'B'; }},
        {"another uid", [](auto &form) { PutBigEndianAt(form, 8, 4, getuid() + 1); }},
        {"another start time",
         [](auto &form) { PutBigEndianAt(form, 12, 8, BigEndianAt(form, 12, 8) + 1); }},
        {"pid 0", [](auto &form) { PutBigEndianAt(form, 4, 4, 0); }},
        {"pid beyond pid_t", [](auto &form) { PutBigEndianAt(form, 4, 4, 0x80000001u); }},
        {"process gone",
         [&](auto &form) {
             // Pid and start time are both the ended child's and the uid stays ours, so only the
             // process being gone can cause the refusal.
             PutBigEndianAt(form, 4, 4, static_cast<uint64_t>(gone));
             PutBigEndianAt(form, 12, 8, goneStartTime);
         }},
    };
    for (const Case &test : cases) {
        // Each case changes one field of a fresh valid form, so the refusal comes from that field
        // alone.
        AuthorizationExternalForm form = MakeOwnForm();
        test.change(form);
        EXPECT_EQ(Rebuild(form), errAuthorizationInvalidRef) << test.what;
    }
}

TEST(AuthorizationExternalForm, OneUserCannotPresentAnothersAuthority) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as another user";
    }
    // Made while running as root, so the form carries uid 0.
    AuthorizationExternalForm rootForm = MakeOwnForm();
    uid_t nobodyUid;
    gid_t nobodyGid;
    ASSERT_TRUE(authtest::LookUpUser("nobody", &nobodyUid, &nobodyGid));

    // The form as made: its uid is not the rebuilder's.
    EXPECT_EQ(RunInChild("nobody", [&] { return Rebuild(rootForm); }), errAuthorizationInvalidRef);
    // The form rewritten to claim the rebuilder's uid: the process it names is root's.
    EXPECT_EQ(RunInChild("nobody",
                         [&] {
                             AuthorizationExternalForm forged = rootForm;
                             // getuid here returns nobody's uid, because the lambda runs in the
                             // child after the switch to that user.
                             PutBigEndianAt(forged, 8, 4, getuid());
                             return Rebuild(forged);
                         }),
              errAuthorizationInvalidRef);
}

TEST(AuthorizationExternalForm, StartTimeSurvivesAHostileProcessName) {
    // comm may hold blanks and ')': a parser that stops at the first ')' reads the wrong field.
    int32_t status = RunInChild(nullptr, [] {
        uint64_t before = 0;
        uint64_t after = 0;
        // PR_SET_NAME renames the calling thread, which in this single-threaded child is the
        // process's comm. The rename happens in a child so it does not last beyond the test.
        if (!ReadProcessStartTime(getpid(), &before) ||
            prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(") 1 2 (3) 4")) != 0 ||
            !ReadProcessStartTime(getpid(), &after)) {
            return -1;
        }
        // All three readings must agree: before the rename, after it, and the separate reading
        // from the test support.
        return before == after && before == authtest::StartTimeOf(getpid()) ? 0 : -2;
    });
    EXPECT_EQ(status, 0);
}

TEST(AuthorizationPrivilegedReference, OnlyForRealRoot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    uid_t nobodyUid;
    gid_t nobodyGid;
    ASSERT_TRUE(authtest::LookUpUser("nobody", &nobodyUid, &nobodyGid));

    AuthorizationRef reference = nullptr;
    ASSERT_EQ(AuthorizationCopyPrivilegedReference(&reference, kAuthorizationFlagDefaults), 0);
    AuthorizationExternalForm form{};
    ASSERT_EQ(AuthorizationMakeExternalForm(reference, &form), 0);
    // In a real-root process the privileged reference names uid 0 and this process's own pid.
    EXPECT_EQ(BigEndianAt(form, 8, 4), 0u);
    EXPECT_EQ(BigEndianAt(form, 4, 4), static_cast<uint64_t>(getpid()));
    AuthorizationFree(reference, kAuthorizationFlagDefaults);

    // Same pairing rule as Rebuild: a status that disagrees with the reference it returned becomes
    // kChildSetupFailed.
    auto copy = [] {
        AuthorizationRef privileged = nullptr;
        OSStatus status = AuthorizationCopyPrivilegedReference(&privileged, 0);
        if ((status == 0) != (privileged != nullptr)) {
            return authtest::kChildSetupFailed;
        }
        AuthorizationFree(privileged, 0);
        return status;
    };
    // A plain user, and a user running a set-user-ID root program by hand.
    EXPECT_EQ(RunInChild("nobody", copy), errAuthorizationInvalidRef);
    EXPECT_EQ(RunInChild(nullptr,
                         [&] {
                             // Real uid nobody with effective and saved uid 0 is the state of a
                             // set-user-ID root program started by nobody, and it must still be
                             // refused.
                             if (setresuid(nobodyUid, 0, 0) != 0) {
                                 return authtest::kChildSetupFailed;
                             }
                             return copy();
                         }),
              errAuthorizationInvalidRef);
}

}  // namespace
