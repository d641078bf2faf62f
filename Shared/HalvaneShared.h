// Constants that the tool and the application must agree on. One place, so they cannot drift.
#pragma once

// Reserved response keys: one reverse-DNS prefix for both.
#define kHalvaneKeyPrefix "com.halvane.helper."
#define kDescriptorArrayKey CFSTR(kHalvaneKeyPrefix "FDs")
#define kErrorNumberKey CFSTR(kHalvaneKeyPrefix "ErrorNumber")

// The right a caller needs to change the power schedule, and the owner of events that name none.
#define kPowerEventRightName "com.halvane.helper.schedule-power-event"
#define kDefaultPowerEventOwner "com.halvane.scheduler.agent"

// Build-time places; a build may override each with a compile definition of the same name.
#ifndef HALVANE_POWER_EVENT_STORE
#define HALVANE_POWER_EVENT_STORE "/var/lib/halvane/power-events.plist"
#endif
#ifndef HALVANE_RTC_WAKEALARM
#define HALVANE_RTC_WAKEALARM "/sys/class/rtc/rtc0/wakealarm"
#endif
#ifndef HALVANE_PKEXEC
#define HALVANE_PKEXEC "/usr/bin/pkexec"
#endif

inline constexpr const char *kPowerEventStorePath = HALVANE_POWER_EVENT_STORE;
inline constexpr const char *kRTCWakeAlarmPath = HALVANE_RTC_WAKEALARM;
inline constexpr const char *kPkexecPath = HALVANE_PKEXEC;
