// The set-user-ID tool's entry: banners, scrub, SIGPIPE, the framework main loop, banners.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "HelperTool/HelperToolCommands.h"
#include "HelperTool/RunLog.h"
#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreUNIX.h"
#include "Platform/PowerEvents/PowerEvents.h"

namespace {

AuthorizationRef CopyPrivilegedAuthorizationRef()
{
    AuthorizationRef privileged = nullptr;
    (void) AuthorizationCopyPrivilegedReference(&privileged, kAuthorizationFlagDefaults);
    return privileged;
}

// A parent that starts us with 0, 1 or 2 closed would have the next file we open take that
// number, and the run log or the response would land in it. /dev/null fills the gap.
void EnsureStandardDescriptorsOpen()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1) {
            const int filler = open("/dev/null", O_RDWR);
            if (filler >= 0 && filler != fd) {
                close(filler); // the lowest free number was not fd: it is open after all
            }
        }
    }
}

} // namespace

int main(int argc, char *argv[])
{
    EnsureStandardDescriptorsOpen();

    WriteLogLine("PID %lld starting\n", static_cast<long long>(getpid()));
    WriteLogLine("  EUID = %ld\n", static_cast<long>(geteuid()));
    WriteLogLine("  RUID = %ld\n", static_cast<long>(getuid()));

    AuthorizationRef privileged = CopyPrivilegedAuthorizationRef();
    const char **arguments = const_cast<const char **>(argv);

    OSStatus err = MoreSecDestroyInheritedEnvironment(kMoreSecKeepStdDescriptorsMask, arguments);
    if (err == noErr) {
        err = MoreUNIXSetSIGPIPEIgnored();
    }
    if (err == noErr) {
        PowerEventsSetLocations(kPowerEventStorePath, kRTCWakeAlarmPath);
        err = MoreSecHelperToolMain(STDIN_FILENO, STDOUT_FILENO, privileged, HelperToolCommandProc, argc, arguments);
    }
    const int status = MoreSecErrorToToolExitStatus(err);

    WriteLogLine("PID %lld stopping\n", static_cast<long long>(getpid()));
    WriteLogLine("  err    = %d\n", static_cast<int>(err));
    WriteLogLine("  result = %d\n", status);
    return status;
}
