// Rebuilding an authorization reference from 32 bytes that anyone may have sent.
//
// Input: one mode byte, then up to 32 bytes. With an odd mode the bytes are laid over this
// process's own valid external form (byte by byte exclusive-or), so the search starts next to
// the one form that must be accepted; otherwise they are the form itself.
//
// Checks: a reference comes back exactly on success; success needs the tag, this process's
// real uid and a live process with the named pid and start time; the accepted form is what
// the reference makes again; the untouched own form is always accepted.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "Platform/Authorization/Authorization.h"
#include "fuzz/FuzzSupport.h"

namespace {

uint64_t BigEndian(const char *bytes, size_t length)
{
    uint64_t value = 0;
    for (size_t i = 0; i < length; i++) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// Field 22 of /proc/<pid>/stat, read independently of the layer under test.
bool StartTimeOf(uint64_t pid, uint64_t &startTime)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22; i++) {
        if (!(fields >> field)) return false;
    }
    startTime = std::stoull(field);
    return true;
}

AuthorizationExternalForm &OwnForm()
{
    static AuthorizationExternalForm form;
    return form;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    AuthorizationRef own = nullptr;
    FUZZ_CHECK(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &own) == errAuthorizationSuccess);
    FUZZ_CHECK(AuthorizationMakeExternalForm(own, &OwnForm()) == errAuthorizationSuccess);
    AuthorizationFree(own, kAuthorizationFlagDefaults);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;

    AuthorizationExternalForm form{};
    const bool overOwn = (data[0] & 1) != 0;
    if (overOwn) form = OwnForm();
    for (size_t i = 0; i + 1 < size && i < sizeof(form.bytes); i++) {
        form.bytes[i] = static_cast<char>(overOwn ? form.bytes[i] ^ data[i + 1] : data[i + 1]);
    }

    AuthorizationRef reference = nullptr;
    const OSStatus status = AuthorizationCreateFromExternalForm(&form, &reference);
    FUZZ_CHECK((status == errAuthorizationSuccess) == (reference != nullptr));
    if (std::memcmp(&form, &OwnForm(), sizeof(form)) == 0) {
        FUZZ_CHECK(status == errAuthorizationSuccess);
    }
    if (reference == nullptr) {
        FUZZ_CHECK(status != errAuthorizationSuccess);
        return 0;
    }

    FUZZ_CHECK(std::memcmp(form.bytes, "HLVA", 4) == 0);
    const uint64_t pid = BigEndian(form.bytes + 4, 4);
    FUZZ_CHECK(BigEndian(form.bytes + 8, 4) == getuid());
    uint64_t startTime = 0;
    FUZZ_CHECK(pid != 0 && StartTimeOf(pid, startTime));
    FUZZ_CHECK(startTime == BigEndian(form.bytes + 12, 8));

    AuthorizationExternalForm again{};
    FUZZ_CHECK(AuthorizationMakeExternalForm(reference, &again) == errAuthorizationSuccess);
    FUZZ_CHECK(std::memcmp(&again, &form, sizeof(form)) == 0);
    FUZZ_CHECK(AuthorizationFree(reference, kAuthorizationFlagDefaults) == errAuthorizationSuccess);
    return 0;
}
