// A stand-in for the tool in the exchange tests, built on the framework's own dispatch.
// The request steers it:
//   "Result"  number   the command's result (default 0)
//   "Open"    array    paths opened read-only and passed back, in order
//   "Exit"    number   the exit status after the response (default 0)
//   "Kill"    any      the tool ends itself with SIGKILL after the response
// With HALVANE_FAKE_TOOL_MARKER set it first creates that file, to show that it ran.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "MoreSecurity/MoreCFQ.h"
#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreUNIX.h"

namespace {

int gExitStatus = 0;
bool gKill = false;

int NumberFor(CFDictionaryRef request, CFStringRef key, int fallback)
{
    const auto value = static_cast<CFNumberRef>(CFDictionaryGetValue(request, key));
    int number = fallback;
    if (value != nullptr) CFNumberGetValue(value, kCFNumberIntType, &number);
    return number;
}

OSStatus CommandProc(AuthorizationRef, CFDictionaryRef request, CFDictionaryRef *response)
{
    gExitStatus = NumberFor(request, CFSTR("Exit"), 0);
    gKill = CFDictionaryGetValue(request, CFSTR("Kill")) != nullptr;
    const auto paths = static_cast<CFArrayRef>(CFDictionaryGetValue(request, CFSTR("Open")));
    if (paths != nullptr) {
        CFMutableArrayRef descriptors = nullptr;
        CFQArrayCreateMutable(&descriptors);
        for (CFIndex i = 0; i < CFArrayGetCount(paths); i++) {
            char path[1024];
            CFStringGetCString(static_cast<CFStringRef>(CFArrayGetValueAtIndex(paths, i)), path, sizeof(path),
                               kCFStringEncodingUTF8);
            const int fd = open(path, O_RDONLY | O_CLOEXEC);
            CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &fd);
            CFArrayAppendValue(descriptors, number);
            CFRelease(number);
        }
        const void *keys[] = {kDescriptorArrayKey};
        const void *values[] = {descriptors};
        *response = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                       &kCFTypeDictionaryValueCallBacks);
        CFRelease(descriptors);
    }
    return NumberFor(request, CFSTR("Result"), 0);
}

} // namespace

int main()
{
    if (const char *marker = getenv("HALVANE_FAKE_TOOL_MARKER")) {
        close(open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    MoreUNIXSetSIGPIPEIgnored();
    char externalForm[32];
    if (MoreUNIXRead(STDIN_FILENO, externalForm, sizeof(externalForm), nullptr) != 0) {
        return 4;
    }
    AuthorizationRef auth = nullptr;
    AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &auth);
    const OSStatus err = ReadAndDispatchCommand(STDIN_FILENO, STDOUT_FILENO, auth, CommandProc);
    AuthorizationFree(auth, kAuthorizationFlagDefaults);
    if (gKill) {
        kill(getpid(), SIGKILL);
    }
    return err != noErr ? MoreSecErrorToToolExitStatus(err) : gExitStatus;
}
