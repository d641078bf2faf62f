// The scripts this desktop can run, carried out by the desktop's file manager on the session
// bus (org.freedesktop.FileManager1). Exactly two texts are understood:
//
//   Tell Application "Finder" to activate
//   Tell Application "Finder" to open information window of (posix file "PATH" as alias)
//
// where PATH is a script string literal (only \\ and \" escapes) holding an absolute path to
// an existing item. The first needs no call: showing the window brings the file manager
// forward. Any other text is refused and nothing is run.
#pragma once

#include "Platform/CoreFoundation/CFString.h"
#include "Platform/Errors/ErrorNumbers.h"

enum : OSStatus {
    kScriptErrNotUnderstood = -2740, // the platform's syntax-error number
    kScriptErrNoFileManager = -600,  // no session bus, or nobody serves FileManager1
    kScriptErrEventFailed = -10000,  // the file manager answered with an error
};

// noErr once the file manager has accepted the request; fnfErr when the item is missing or
// the path is not absolute; memFullErr when memory runs out; or one of the numbers above.
OSStatus ExecuteScriptSource(CFStringRef source);
