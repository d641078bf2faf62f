// Lists and changes a schedule in a fresh process, as the tool would under its data limit.
// Arguments: store path, wake alarm path, event count expected, then the second since
// 1970, owner and type of an event to cancel. Each failing step sets its own exit bit.
#include <cstdlib>

#include "Platform/PowerEvents/PowerEvents.h"

int main(int argc, char **argv)
{
    if (argc != 7) return 64;
    PowerEventsSetLocations(argv[1], argv[2]);
    int failures = 0;
    CFArrayRef events = IOPMCopyScheduledPowerEvents();
    if (events == nullptr || CFArrayGetCount(events) != std::atol(argv[3])) failures |= 1;
    if (events != nullptr) CFRelease(events);

    CFDateRef time = CFDateCreate(nullptr, std::atof(argv[4]) - kCFAbsoluteTimeIntervalSince1970);
    CFStringRef owner = CFStringCreateWithCString(nullptr, argv[5], kCFStringEncodingUTF8);
    CFStringRef type = CFStringCreateWithCString(nullptr, argv[6], kCFStringEncodingUTF8);
    if (time == nullptr || owner == nullptr || type == nullptr ||
        IOPMCancelScheduledPowerEvent(time, owner, type) != kIOReturnSuccess) {
        failures |= 2;
    }
    return failures;
}
