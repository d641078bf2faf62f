// References and their external form. A reference is only as good as the process it names:
// a form is accepted only while that process lives, under the same start time and real uid,
// and only by a process of the same real uid.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "Platform/Assert/Assert.h"
#include "Platform/Authorization/AuthorizationInternal.h"

namespace {

constexpr char kExternalFormTag[4] = {'H', 'L', 'V', 'A'};
constexpr size_t kPidOffset = 4;
constexpr size_t kUidOffset = 8;
constexpr size_t kStartTimeOffset = 12;
constexpr size_t kNonceOffset = 20;
static_assert(kNonceOffset + kAuthorizationNonceLength == kAuthorizationExternalFormLength);

void PutBigEndian(char *bytes, uint64_t value, size_t length) {
    for (size_t index = 0; index < length; index++) {
        bytes[length - 1 - index] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

uint64_t GetBigEndian(const char *bytes, size_t length) {
    uint64_t value = 0;
    for (size_t index = 0; index < length; index++) {
        value = (value << 8) | static_cast<unsigned char>(bytes[index]);
    }
    return value;
}

bool FillNonce(uint8_t *nonce) {
    ssize_t count;
    do {
        count = getrandom(nonce, kAuthorizationNonceLength, 0);
    } while (count < 0 && errno == EINTR);
    return count == static_cast<ssize_t>(kAuthorizationNonceLength);
}

// The process must still be the one named: same start time before and after the uid is
// read, so a pid reused in between cannot lend its uid to the old reference.
bool ProcessMatches(pid_t pid, uid_t uid, uint64_t startTime) {
    uint64_t before = 0;
    uint64_t after = 0;
    uid_t realUid = 0;
    return ReadProcessStartTime(pid, &before) && before == startTime &&
           ReadProcessRealUid(pid, &realUid) && realUid == uid &&
           ReadProcessStartTime(pid, &after) && after == startTime;
}

// A reference for this process with the given uid.
OSStatus CreateForSelf(uid_t uid, AuthorizationRef *authorization) {
    std::unique_ptr<AuthorizationOpaqueRef> reference(new (std::nothrow) AuthorizationOpaqueRef{});
    if (!reference) {
        return memFullErr;
    }
    reference->pid = getpid();
    reference->uid = uid;
    if (!ReadProcessStartTime(reference->pid, &reference->startTime) ||
        !FillNonce(reference->nonce)) {
        return errAuthorizationInternal;
    }
    *authorization = reference.release();
    return errAuthorizationSuccess;
}

}  // namespace

OSStatus AuthorizationCreate(const AuthorizationRights *rights,
                             const AuthorizationEnvironment *environment,
                             AuthorizationFlags flags, AuthorizationRef *authorization) {
    HLV_ASSERT(authorization != nullptr && *authorization == nullptr);
    AuthorizationRef reference = nullptr;
    OSStatus status = CreateForSelf(getuid(), &reference);
    if (status == errAuthorizationSuccess && rights != nullptr && rights->count != 0 &&
        (flags & kAuthorizationFlagExtendRights) != 0) {
        status = AuthorizationCopyRights(reference, rights, environment, flags, nullptr);
    }
    if (status != errAuthorizationSuccess) {
        delete reference;
        return status;
    }
    *authorization = reference;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags /*flags*/) {
    if (authorization == nullptr) {
        return errAuthorizationInvalidRef;
    }
    delete authorization;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                       AuthorizationExternalForm *externalForm) {
    HLV_ASSERT(externalForm != nullptr);
    if (authorization == nullptr) {
        return errAuthorizationInvalidRef;
    }
    AuthorizationExternalForm form;
    memcpy(form.bytes, kExternalFormTag, sizeof(kExternalFormTag));
    PutBigEndian(form.bytes + kPidOffset, static_cast<uint32_t>(authorization->pid), 4);
    PutBigEndian(form.bytes + kUidOffset, authorization->uid, 4);
    PutBigEndian(form.bytes + kStartTimeOffset, authorization->startTime, 8);
    memcpy(form.bytes + kNonceOffset, authorization->nonce, kAuthorizationNonceLength);
    *externalForm = form;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm *externalForm,
                                             AuthorizationRef *authorization) {
    HLV_ASSERT(externalForm != nullptr);
    HLV_ASSERT(authorization != nullptr && *authorization == nullptr);
    const char *bytes = externalForm->bytes;
    if (memcmp(bytes, kExternalFormTag, sizeof(kExternalFormTag)) != 0) {
        return errAuthorizationInvalidRef;
    }
    uint64_t pid = GetBigEndian(bytes + kPidOffset, 4);
    uint64_t uid = GetBigEndian(bytes + kUidOffset, 4);
    uint64_t startTime = GetBigEndian(bytes + kStartTimeOffset, 8);
    // Only our own user's authority is accepted: the set-user-ID tool must never let one
    // user present another's.
    if (uid != getuid() || pid == 0 || pid > INT32_MAX) {
        return errAuthorizationInvalidRef;
    }
    if (!ProcessMatches(static_cast<pid_t>(pid), static_cast<uid_t>(uid), startTime)) {
        return errAuthorizationInvalidRef;
    }
    AuthorizationRef reference = new (std::nothrow) AuthorizationOpaqueRef{};
    if (reference == nullptr) {
        return memFullErr;
    }
    reference->pid = static_cast<pid_t>(pid);
    reference->uid = static_cast<uid_t>(uid);
    reference->startTime = startTime;
    memcpy(reference->nonce, bytes + kNonceOffset, kAuthorizationNonceLength);
    *authorization = reference;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyPrivilegedReference(AuthorizationRef *authorization,
                                              AuthorizationFlags /*flags*/) {
    HLV_ASSERT(authorization != nullptr && *authorization == nullptr);
    // Only a process started with full root identity, as pkexec starts the tool, gets one;
    // a set-user-ID start leaves the real uid that of the user and so gets none.
    if (getuid() != 0) {
        return errAuthorizationInvalidRef;
    }
    return CreateForSelf(0, authorization);
}
