/*
 * Carries out the privileged tool's requests. HelperToolCommandProc reads the command name and the
 * date, owner and type keys from the request dictionary, and checks that the authorization holds
 * the power-event right. It then schedules an event, cancels one, or cancels every match. Each
 * power-management call runs with the effective user ID raised to root and lowered straight after,
 * with run-log lines on either side. No response dictionary is built, so the returned status is
 * the whole answer.
 */
#include "HelperTool/HelperToolCommands.h"

#include <unistd.h>

#include "HelperTool/RunLog.h"
#include "MoreSecurity/MoreCFQ.h"
#include "MoreSecurity/MoreUNIX.h"
#include "Platform/Assert/Assert.h"
#include "Platform/PowerEvents/PowerEvents.h"

namespace {

// A dictionary value of the given type, or null (absent or of another type).
template <typename Ref> Ref ValueOfType(CFDictionaryRef dict, CFStringRef key, CFTypeID type)
{
    auto value = static_cast<CFTypeRef>(CFDictionaryGetValue(dict, key));
    // A value of the wrong type counts the same as a missing key, so callers need only one null
    // check.
    return (value != nullptr && CFGetTypeID(value) == type) ? static_cast<Ref>(value) : nullptr;
}

// Option flags 0 make this an exact, case-sensitive comparison.
bool Is(CFStringRef command, CFStringRef name) { return CFStringCompare(command, name, 0) == kCFCompareEqualTo; }

OSStatus CheckRight(AuthorizationRef auth)
{
    AuthorizationItem item = {kPowerEventRightName, 0, nullptr, 0};
    // No interaction flag is passed, so the check never prompts and fails unless the right can be
    // granted without the user.
    AuthorizationRights rights = {1, &item};
    // The application asks the user beforehand; here the right must already be held.
    return AuthorizationCopyRights(auth, &rights, nullptr, kAuthorizationFlagExtendRights, nullptr);
}

} // namespace

// seteuid(0) can succeed while the effective ID is the real user's only because the saved
// set-user-ID of this set-user-ID tool is root; 0 means success.
int RaisePrivileges() { return MoreUNIXErrno(seteuid(0)); }

int LowerPrivileges() { return MoreUNIXErrno(seteuid(getuid())); }

OSStatus AddPowerManagerEvent(CFDateRef date, CFStringRef owner, CFStringRef type)
{
    WriteLogLine("Halvane Scheduler: Dawnbell: Calling IOPMSchedulePowerEvent\n");
    OSStatus result = RaisePrivileges();
    // Privileges are lowered whether or not the call succeeds, and the earlier cancel's status is
    // discarded, so an event that did not exist does not block scheduling.
    if (result == 0) {
        (void) IOPMCancelScheduledPowerEvent(date, owner, type); // scheduling twice leaves one
        result = IOPMSchedulePowerEvent(date, owner, type);
        (void) LowerPrivileges();
    }
    WriteLogLine("Halvane Scheduler: Dawnbell: IOPMSchedulePowerEvent returned %d\n", static_cast<int>(result));
    return result;
}

OSStatus RemovePowerManagerEvent(CFDateRef date, CFStringRef owner, CFStringRef type)
{
    WriteLogLine("Halvane Scheduler: Dawnbell: Calling IOPMCancelScheduledPowerEvent\n");
    OSStatus result = RaisePrivileges();
    if (result == 0) {
        result = IOPMCancelScheduledPowerEvent(date, owner, type);
        (void) LowerPrivileges();
    }
    WriteLogLine("Halvane Scheduler: Dawnbell: IOPMCancelScheduledPowerEvent returned %d\n", static_cast<int>(result));
    return result;
}

OSStatus RemoveMultiplePowerManagerEvents(CFDateRef dateOrNull, CFStringRef owner, CFStringRef type)
{
    WriteLogLine("Halvane Scheduler: Dawnbell: Calling IOPMCopyScheduledPowerEvents\n");
    OSStatus result = 0;
    CFArrayRef events = IOPMCopyScheduledPowerEvents(); // a snapshot: cancelling does not disturb the walk
    // A null snapshot is handled as an empty list and leaves result at 0.
    const CFIndex count = (events == nullptr) ? 0 : CFArrayGetCount(events);
    for (CFIndex i = 0; i < count; i++) {
        auto element = static_cast<CFTypeRef>(CFArrayGetValueAtIndex(events, i));
        if (CFGetTypeID(element) != CFDictionaryGetTypeID()) {
            continue;
        }
        auto event = static_cast<CFDictionaryRef>(element);
        auto scheduledBy = ValueOfType<CFStringRef>(event, CFSTR("scheduledby"), CFStringGetTypeID());
        auto time = ValueOfType<CFDateRef>(event, CFSTR("time"), CFDateGetTypeID());
        auto eventType = ValueOfType<CFStringRef>(event, CFSTR("eventtype"), CFStringGetTypeID());
        // With a null date, every event with the same owner and type matches whatever its time;
        // with a date, the times must compare equal as well.
        const bool matches = scheduledBy != nullptr && Is(scheduledBy, owner) &&
                             (dateOrNull == nullptr ||
                              (time != nullptr && CFDateCompare(time, dateOrNull, nullptr) == kCFCompareEqualTo)) &&
                             eventType != nullptr && Is(eventType, type);
        if (matches) {
            // The event's own time, owner and type are passed back to the system. result keeps
            // only the status of the last removal, or 0 when nothing matched.
            result = RemovePowerManagerEvent(time, scheduledBy, eventType);
        }
    }
    CFQSafeRelease(events);
    WriteLogLine("Halvane Scheduler: Dawnbell: IOPMCopyScheduledPowerEvents returned %d\n", static_cast<int>(result));
    return result;
}

OSStatus HelperToolCommandProc(AuthorizationRef auth, CFDictionaryRef request, CFDictionaryRef *response)
{
    HLV_ASSERT(auth != NULL);
    HLV_ASSERT(request != NULL);
    HLV_ASSERT(response != NULL);
    HLV_ASSERT(*response == NULL);
    // Privileges must already be lowered on entry; each operation raises them only around its own
    // system call.
    HLV_ASSERT(geteuid() == getuid());

    auto command = ValueOfType<CFStringRef>(request, kCommandNameKey, CFStringGetTypeID());
    if (command == nullptr) {
        return paramErr;
    }
    const bool schedule = Is(command, kSchedulePowerEventCommand);
    const bool cancel = Is(command, kCancelScheduledPowerEventCommand);
    const bool cancelMultiple = Is(command, kCancelMultipleScheduledPowerEventsCommand);
    if (!schedule && !cancel && !cancelMultiple) {
        // Install does nothing here beyond reporting success; any other unknown command is a
        // parameter error.
        return Is(command, kInstallCommand) ? noErr : paramErr;
    }

    auto dateValue = static_cast<CFTypeRef>(CFDictionaryGetValue(request, kPowerEventDateKey));
    // A date of the wrong type is rejected for every command, including the bulk cancel.
    if (dateValue != nullptr && CFGetTypeID(dateValue) != CFDateGetTypeID()) {
        return paramErr;
    }
    auto date = static_cast<CFDateRef>(dateValue);
    // Only the bulk cancel may omit the date, and there the omission means all dates.
    if (date == nullptr && !cancelMultiple) {
        return paramErr;
    }
    CFStringRef owner = ValueOfType<CFStringRef>(request, kPowerEventIdentifierKey, CFStringGetTypeID());
    if (owner == nullptr) {
        owner = CFSTR(kDefaultPowerEventOwner);
    }
    CFStringRef type = ValueOfType<CFStringRef>(request, kPowerEventTypeKey, CFStringGetTypeID());
    if (type == nullptr) {
        type = CFSTR("wake");
    }

    // Malformed requests get paramErr before the authorization is consulted at all.
    const OSStatus rightStatus = CheckRight(auth);
    if (rightStatus != noErr) {
        return rightStatus;
    }
    if (schedule) {
        return AddPowerManagerEvent(date, owner, type);
    }
    if (cancel) {
        return RemovePowerManagerEvent(date, owner, type);
    }
    return RemoveMultiplePowerManagerEvents(date, owner, type);
}
