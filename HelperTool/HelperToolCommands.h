// The tool's command procedure and the power-event operations behind it.
#pragma once

#include "MoreSecurity/MoreSecurity.h"

// The response is left null on every path.
OSStatus HelperToolCommandProc(AuthorizationRef auth, CFDictionaryRef request, CFDictionaryRef *response);

OSStatus AddPowerManagerEvent(CFDateRef date, CFStringRef owner, CFStringRef type);
OSStatus RemovePowerManagerEvent(CFDateRef date, CFStringRef owner, CFStringRef type);
// A null date matches events at any time.
OSStatus RemoveMultiplePowerManagerEvents(CFDateRef dateOrNull, CFStringRef owner, CFStringRef type);

// Both return 0 or an error number: raise sets the effective user ID to root, lower sets it back
// to the real user ID.
int RaisePrivileges();
int LowerPrivileges();

// Request keys and commands.
#define kCommandNameKey CFSTR("CommandName")
#define kPowerEventDateKey CFSTR("PowerEventDate")
#define kPowerEventIdentifierKey CFSTR("PowerEventIdentifier")
#define kPowerEventTypeKey CFSTR("PowerEventType")
#define kSchedulePowerEventCommand CFSTR("SchedulePowerEvent")
#define kCancelScheduledPowerEventCommand CFSTR("CancelScheduledPowerEvent")
#define kCancelMultipleScheduledPowerEventsCommand CFSTR("CancelMultipleScheduledPowerEvents")
#define kInstallCommand CFSTR("Install")
