// halvane-power: installs the privileged tool, changes the wake schedule through it, shows
// the schedule and checks the installed tool.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Application/When.h"
#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreSecurityClient.h"
#include "MoreSecurity/MoreUNIX.h"
#include "Platform/CoreFoundation/CFBundle.h"
#include "Platform/PowerEvents/PowerEvents.h"

// The template's name in our folder and the installed copy's name; a build for the tests
// uses its own so that it never meets a real installation.
#ifndef HALVANE_POWER_TEMPLATE_NAME
#define HALVANE_POWER_TEMPLATE_NAME "HelperTool"
#endif
#ifndef HALVANE_POWER_TOOL_NAME
#define HALVANE_POWER_TOOL_NAME "HelperTool"
#endif

namespace {

using moresec::ScopedCF;

// The same folder type serves the install lookup and the four domains that Check examines.
constexpr OSType kToolFolderType = kApplicationSupportFolderType;
constexpr const char *kToolSubFolder = "Halvane";
constexpr const char *kTemplateName = HALVANE_POWER_TEMPLATE_NAME;
constexpr const char *kToolName = HALVANE_POWER_TOOL_NAME;

// Any failed operation exits with 1 and any bad command line with 2; success returns 0 directly.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Every message on stderr begins with this name.
const char *gProgram = "halvane-power";
// Set only by ParseOptions. QuietDescriptor and RunRequest read it, so the options must be parsed
// before any command runs, which main does.
bool gVerbose = false;

// ---- Messages ----

const char *Explain(OSStatus err)
{
    // Statuses from the authorization layer and from the tool share a message where they mean the
    // same thing. Any status not listed gets nullptr, so that Fail falls back to naming what was
    // being done.
    switch (err) {
    case errAuthorizationDenied:
    case kToolErrDenied:
        return "not authorized to change the power schedule";
    case errAuthorizationCanceled:
    case kToolErrCanceled:
        return "authorization was cancelled";
    case errAuthorizationInternal:
        return "the authorization service (polkit on the system bus) did not answer";
    case errAuthorizationToolExecuteFailure:
        return "the tool could not be started with privileges";
    case kToolErrUnsuitableFolder:
        return "the tool's folder is on a volume that cannot hold a set-user-ID program";
    case kToolErrBadInvocation:
        return "the tool refused how it was started";
    case kToolErrOther:
        return "the tool failed";
    case coreFoundationUnknownErr:
        return "the tool's template is missing beside halvane-power, or an answer could not be read";
    case kIOReturnBadArgument:
        return "the power event was refused: its time is not in the future, or its type is unknown";
    case kIOReturnNotFound:
        return "no such power event is scheduled";
    case kIOReturnNotPrivileged:
        return "the tool lacks root rights to change the schedule";
    case kIOReturnError:
        return "the power schedule could not be read or written";
    case fnfErr:
        return "a folder or file was not found";
    default:
        return nullptr;
    }
}

// When Explain knows the status, its message replaces the "doing" text entirely. The number is
// printed either way, so an unexplained status can still be looked up.
int Fail(const char *doing, OSStatus err)
{
    const char *why = Explain(err);
    if (why != nullptr) {
        std::fprintf(stderr, "%s: %s (%d)\n", gProgram, why, static_cast<int>(err));
    } else {
        std::fprintf(stderr, "%s: %s failed (%d)\n", gProgram, doing, static_cast<int>(err));
    }
    return kExitFailure;
}

// Unlike Fail, this returns 2, which separates a bad command line from a failed operation.
int Usage(const char *message)
{
    std::fprintf(stderr, "%s: %s; see \"%s --help\"\n", gProgram, message, gProgram);
    return kExitUsage;
}

// Printed to stderr when no command is given and to stdout for an explicit request for help. The
// tool names are spliced in by literal concatenation, so the help always matches the build's
// names.
const char *const kMainHelp =
    "usage: halvane-power COMMAND [OPTIONS]\n"
    "\n"
    "Schedules the machine to wake for Halvane's synchronisations, through Halvane's\n"
    "privileged helper tool.\n"
    "\n"
    "commands:\n"
    "  install                         install the tool and let it gain its root rights\n"
    "  schedule WHEN [--owner ID] [--type TYPE]\n"
    "                                  schedule a power event (a wake event by default)\n"
    "  cancel WHEN [--owner ID] [--type TYPE]\n"
    "                                  cancel the power event at WHEN\n"
    "  cancel-all [--at WHEN] [--owner ID] [--type TYPE]\n"
    "                                  cancel every power event of one owner and type\n"
    "  list [--json]                   show the schedule\n"
    "  check                           report on each place the tool may be installed\n"
    "\n"
    "Every command takes --help, and -v or --verbose to show the tool check reports and\n"
    "the tool's run log.\n"
    "\n"
    "Where the tool goes: the template is the file \"" HALVANE_POWER_TEMPLATE_NAME "\" beside this\n"
    "program (symbolic links followed). It is installed as \"Halvane/" HALVANE_POWER_TOOL_NAME "\" in the\n"
    "user's application support folder, $XDG_DATA_HOME or else ~/.local/share (the home\n"
    "from the password database). A valid copy (root's, set-user-ID) is also accepted in\n"
    "/usr/local/share/Halvane or /usr/share/Halvane. The fresh copy is the user's until its\n"
    "first request, which repairs it through pkexec; that may ask for a password once.\n";

// These examples must stay within what ParseWhen accepts.
const char *const kWhenHelp =
    "WHEN is an ISO 8601 date and time, with or without a zone (2030-01-02T07:30,\n"
    "2030-01-02 07:30:00+01:00, 2030-01-02T06:30Z; without a zone the local time), or a\n"
    "time from now: + and a number with s, m, h or d (+90m, +2h, +1h30m).\n";

// The default owner is joined at compile time, so kDefaultPowerEventOwner has to be a string
// literal.
const char *const kEventOptionsHelp =
    "  --owner ID    the event's owner (default " kDefaultPowerEventOwner ")\n"
    "  --type TYPE   the event's type (default wake; also wakepoweron, poweron,\n"
    "                sleep, shutdown, restart)\n";

// An unknown command prints nothing, but main calls this only after it has accepted the command.
void PrintCommandHelp(const std::string &command)
{
    if (command == "install") {
        std::printf("usage: halvane-power install [-v]\n\nInstalls the tool if no valid copy is "
                    "installed, then runs it once so that it gains\nits root rights.\n");
    } else if (command == "schedule" || command == "cancel") {
        // schedule and cancel share one text; only the verb changes with the command.
        std::printf("usage: halvane-power %s WHEN [--owner ID] [--type TYPE] [-v]\n\n%s the power event at "
                    "WHEN.\nAsks for the right to change the power schedule first; polkit may ask for "
                    "a password.\n\n%s\n%s",
                    command.c_str(), command == "schedule" ? "Schedules" : "Cancels", kWhenHelp,
                    kEventOptionsHelp);
    } else if (command == "cancel-all") {
        std::printf("usage: halvane-power cancel-all [--at WHEN] [--owner ID] [--type TYPE] [-v]\n\nCancels "
                    "every power event of the owner and type, at any time or only at WHEN.\n\n%s\n%s",
                    kWhenHelp, kEventOptionsHelp);
    } else if (command == "list") {
        std::printf("usage: halvane-power list [--json]\n\nShows the schedule from %s, read without "
                    "privileges:\na table in local time, or with --json an array of objects with "
                    "\"time\"\n(UTC), \"type\" and \"owner\".\n",
                    kPowerEventStorePath);
    } else if (command == "check") {
        std::printf("usage: halvane-power check\n\nCompares the copy in each place the tool may be "
                    "installed with the template\nand prints the report for each; fails when no valid "
                    "copy is installed.\n");
    }
}

// ---- Options ----

struct Options {
    // Taken from argv[1] before parsing, because the parser accepts options according to the
    // command.
    std::string command;
    // Every argument that does not begin with "--" lands here, including "+2h" and a lone "-".
    // Each command decides how many it takes.
    std::vector<std::string> positional;
    // An empty owner, type or at means that the option was not given, and ChangeSchedule then
    // leaves the key out of the request.
    std::string owner;
    std::string type;
    std::string at;
    bool json = false;
    bool help = false;
};

// Parses what follows the command; the message is set on a usage error.
bool ParseOptions(int argc, char *argv[], Options &options, std::string &message)
{
    // --owner and --type count as options only for the three schedule-changing commands. Elsewhere
    // they fall through to the unknown-option error.
    const bool eventOptions = options.command == "schedule" || options.command == "cancel" ||
                              options.command == "cancel-all";
    // The scan starts at 2 because argv[1] is the command.
    for (int i = 2; i < argc; i++) {
        const std::string arg = argv[i];
        // Takes the next argument as the value whatever it looks like, so "--owner --json" sets
        // the owner to "--json". It advances i past the value.
        auto value = [&](std::string &into) {
            if (i + 1 >= argc) {
                message = arg + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "-v" || arg == "--verbose") {
            gVerbose = true;
        } else if (eventOptions && arg == "--owner") {
            if (!value(options.owner)) return false;
        } else if (eventOptions && arg == "--type") {
            if (!value(options.type)) return false;
        } else if (options.command == "cancel-all" && arg == "--at") {
            if (!value(options.at)) return false;
        } else if (options.command == "list" && arg == "--json") {
            options.json = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            message = "unknown option " + arg + " for " + options.command;
            return false;
        } else {
            options.positional.push_back(arg);
        }
    }
    return true;
}

// ---- Quieting the framework's reports and the tool's run log ----

// Points a standard descriptor at /dev/null until the end of the scope, unless verbose.
class QuietDescriptor {
public:
    // When verbose, saved_ stays -1 and the destructor does nothing.
    explicit QuietDescriptor(int fd) : fd_(fd)
    {
        if (gVerbose) {
            return;
        }
        // Text buffered before the redirect is flushed first, so it still reaches the real
        // destination.
        std::fflush(fd == STDOUT_FILENO ? stdout : stderr);
        // The saved copy is placed at 3 or above, away from the standard descriptors, and is
        // close-on-exec so a started tool does not inherit it.
        saved_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // The descriptor is redirected only when it can later be restored. If only the duplicate
        // fails, nothing changes and the destructor is a no-op.
        if (saved_ >= 0 && null >= 0) {
            (void) dup2(null, fd);
        }
        if (null >= 0) {
            (void) close(null);
        }
    }
    QuietDescriptor(const QuietDescriptor &) = delete;
    QuietDescriptor &operator=(const QuietDescriptor &) = delete;
    // The flush comes before the restore, so output buffered inside the scope is discarded along
    // with the rest.
    ~QuietDescriptor()
    {
        if (saved_ >= 0) {
            std::fflush(fd_ == STDOUT_FILENO ? stdout : stderr);
            (void) dup2(saved_, fd_);
            (void) close(saved_);
        }
    }

private:
    int fd_;
    int saved_ = -1;
};

// ---- The tool ----

CFStringRef CreateString(const std::string &text)
{
    return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

// Returns "?" when the URL has no file system path or the path does not fit in 1024 bytes.
std::string PathOf(CFURLRef url)
{
    char path[1024];
    if (!CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8 *>(path), sizeof(path))) {
        return "?";
    }
    return path;
}

// Our own folder is our bundle: the template sits beside the real executable.
OSStatus CopyOwnBundle(CFBundleRef *bundle)
{
    // GetPathToSelf allocates the path, which is freed with free once it has been copied.
    char *self = nullptr;
    OSStatus err = GetPathToSelf(&self);
    if (err != noErr) {
        return err;
    }
    std::string folder(self);
    std::free(self);
    // This cuts the path at its last slash: "/opt/bin/halvane-power" gives "/opt/bin", and
    // "/halvane-power" gives "/" rather than an empty string.
    folder.erase(folder.rfind('/') == 0 ? 1 : folder.rfind('/'));
    ScopedCF<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(folder.c_str()),
        static_cast<CFIndex>(folder.size()), true));
    if (url.Get() == nullptr) {
        return coreFoundationUnknownErr;
    }
    *bundle = CFBundleCreate(kCFAllocatorDefault, url.Get());
    // On success the caller owns the bundle and must release it.
    return *bundle == nullptr ? coreFoundationUnknownErr : noErr;
}

OSStatus CopyTemplateURL(CFURLRef *templateTool)
{
    CFBundleRef bundle = nullptr;
    OSStatus err = CopyOwnBundle(&bundle);
    // Ownership is taken at once, so the bundle is released on every path out.
    ScopedCF<CFBundleRef> owned(bundle);
    if (err == noErr) {
        ScopedCF<CFStringRef> name(CreateString(kTemplateName));
        *templateTool = CFBundleCopyAuxiliaryExecutableURL(bundle, name.Get());
        // The caller owns the URL on success. If no template of that name is found, the status is
        // the one that Explain words as a missing template.
        err = *templateTool == nullptr ? coreFoundationUnknownErr : noErr;
    }
    return err;
}

// Hands the bundle, the template's name and where the copy belongs (folder type, subfolder, name)
// to the framework. By the help text it installs a fresh copy when no valid one exists, so this is
// the step that may create the tool.
OSStatus CopyInstalledTool(CFURLRef *tool)
{
    CFBundleRef bundle = nullptr;
    OSStatus err = CopyOwnBundle(&bundle);
    ScopedCF<CFBundleRef> owned(bundle);
    if (err == noErr) {
        ScopedCF<CFStringRef> templateName(CreateString(kTemplateName));
        ScopedCF<CFStringRef> subFolder(CreateString(kToolSubFolder));
        ScopedCF<CFStringRef> toolName(CreateString(kToolName));
        // The framework's check reports go to stdout, and they are silenced here unless -v was
        // given.
        QuietDescriptor quiet(STDOUT_FILENO);
        err = MoreSecCopyHelperToolURLAndCheckBundled(bundle, templateName.Get(), kToolFolderType, subFolder.Get(),
                                                      toolName.Get(), tool);
    }
    return err;
}

// Runs one request; the command's own result comes back as the result.
int RunRequest(AuthorizationRef auth, CFDictionaryRef request, const char *doing)
{
    // The tool is looked up, or installed, anew for each request. Failing here is reported as an
    // install failure whatever the request was.
    CFURLRef tool = nullptr;
    OSStatus err = CopyInstalledTool(&tool);
    ScopedCF<CFURLRef> ownedTool(tool);
    if (err != noErr) {
        return Fail("installing the tool", err);
    }
    if (gVerbose) {
        std::fprintf(stderr, "%s: running %s\n", gProgram, PathOf(tool).c_str());
    }
    CFDictionaryRef response = nullptr;
    {
        // The tool's run log goes to stderr, so only this call is silenced. The failure message
        // below is printed after the scope ends.
        QuietDescriptor quiet(STDERR_FILENO);
        err = MoreSecExecuteRequestInHelperTool(tool, auth, request, &response);
    }
    // This status says whether the request could be run at all; the command's own result comes
    // from the response.
    if (err != noErr) {
        return Fail(doing, err);
    }
    err = MoreSecGetErrorFromResponse(response);
    // The response may carry descriptors. This program uses none, so they are closed before the
    // response is released.
    MoreSecCloseDescriptorArray(static_cast<CFArrayRef>(CFDictionaryGetValue(response, kDescriptorArrayKey)));
    CFRelease(response);
    // Returns 0 on success or the exit status from Fail.
    return err == noErr ? 0 : Fail(doing, err);
}

// Asks with interaction allowed, so that a desktop user meets polkit's prompt here, once;
// the tool's own check, which may not ask, then passes.
OSStatus AcquireScheduleRight(AuthorizationRef auth)
{
    // A single right with no value. Extending rights with interaction allowed is what lets polkit
    // ask for a password.
    AuthorizationItem item = {kPowerEventRightName, 0, nullptr, 0};
    AuthorizationRights rights = {1, &item};
    return AuthorizationCopyRights(auth, &rights, nullptr,
                                   kAuthorizationFlagExtendRights | kAuthorizationFlagInteractionAllowed, nullptr);
}

// Owns one AuthorizationRef. Get returns nullptr until Create succeeds, and the destructor frees
// only a ref that was made.
class ScopedAuthorization {
public:
    ScopedAuthorization() = default;
    ScopedAuthorization(const ScopedAuthorization &) = delete;
    ScopedAuthorization &operator=(const ScopedAuthorization &) = delete;
    ~ScopedAuthorization()
    {
        if (ref_ != nullptr) (void) AuthorizationFree(ref_, kAuthorizationFlagDefaults);
    }
    OSStatus Create() { return AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref_); }
    AuthorizationRef Get() const { return ref_; }

private:
    AuthorizationRef ref_ = nullptr;
};

// ---- Commands ----

int Install(const Options &)
{
    // Unlike ChangeSchedule, no right is asked for first: the request holds only the command name,
    // and the tool is run with a bare authorization.
    ScopedAuthorization auth;
    OSStatus err = auth.Create();
    if (err != noErr) {
        return Fail("creating an authorization", err);
    }
    const void *keys[] = {CFSTR("CommandName")};
    const void *values[] = {CFSTR("Install")};
    ScopedCF<CFDictionaryRef> request(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                         &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks));
    if (request.Get() == nullptr) {
        return Fail("building the request", coreFoundationUnknownErr);
    }
    // RunRequest finds or installs the tool itself before running it.
    const int status = RunRequest(auth.Get(), request.Get(), "installing the tool");
    if (status == 0) {
        CFURLRef tool = nullptr;
        // A second lookup is made only to print where the tool is.
        err = CopyInstalledTool(&tool); // valid now: found, not copied again
        ScopedCF<CFURLRef> owned(tool);
        if (err != noErr) {
            return Fail("finding the installed tool", err);
        }
        std::printf("the tool is installed at %s\n", PathOf(tool).c_str());
    }
    return status;
}

int ChangeSchedule(const Options &options)
{
    // schedule and cancel take WHEN as their one positional argument; cancel-all takes it only
    // through --at.
    const bool needsWhen = options.command != "cancel-all";
    if (needsWhen && options.positional.size() != 1) {
        return Usage((options.command + " takes one WHEN").c_str());
    }
    if (!needsWhen && !options.positional.empty()) {
        return Usage("cancel-all takes no WHEN; use --at WHEN");
    }
    // An empty whenText, as for cancel-all without --at, leaves the date out and keeps when at 0.
    // Only the cancel-all message avoids printing it.
    const std::string whenText = needsWhen ? options.positional[0] : options.at;
    CFAbsoluteTime when = 0;
    // The current time is passed in so that relative times such as "+90m" are counted from now.
    if (!whenText.empty() && !ParseWhen(whenText, CFAbsoluteTimeGetCurrent(), &when)) {
        return Usage(("cannot read the time \"" + whenText + "\"").c_str());
    }

    // Chosen by the command name that main already accepted, so cancel-all is the only remaining
    // case.
    CFStringRef command = options.command == "schedule" ? CFSTR("SchedulePowerEvent")
                          : options.command == "cancel" ? CFSTR("CancelScheduledPowerEvent")
                                                        : CFSTR("CancelMultipleScheduledPowerEvents");
    ScopedCF<CFMutableDictionaryRef> request(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    // Each value is created only when given. Leaving a key out leaves the default to the tool,
    // such as wake and the default owner.
    ScopedCF<CFDateRef> date(whenText.empty() ? nullptr : CFDateCreate(kCFAllocatorDefault, when));
    ScopedCF<CFStringRef> owner(options.owner.empty() ? nullptr : CreateString(options.owner));
    ScopedCF<CFStringRef> type(options.type.empty() ? nullptr : CreateString(options.type));
    // Every object that should exist is checked, so a string that cannot be converted is reported
    // instead of being silently dropped.
    if (request.Get() == nullptr || (!whenText.empty() && date.Get() == nullptr) ||
        (!options.owner.empty() && owner.Get() == nullptr) || (!options.type.empty() && type.Get() == nullptr)) {
        return Fail("building the request", coreFoundationUnknownErr);
    }
    CFDictionarySetValue(request.Get(), CFSTR("CommandName"), command);
    if (date.Get() != nullptr) CFDictionarySetValue(request.Get(), CFSTR("PowerEventDate"), date.Get());
    if (owner.Get() != nullptr) CFDictionarySetValue(request.Get(), CFSTR("PowerEventIdentifier"), owner.Get());
    if (type.Get() != nullptr) CFDictionarySetValue(request.Get(), CFSTR("PowerEventType"), type.Get());

    // Authorization comes only after the command line and the request are known to be good, so a
    // usage error never causes a password prompt.
    ScopedAuthorization auth;
    OSStatus err = auth.Create();
    if (err == noErr) {
        err = AcquireScheduleRight(auth.Get());
    }
    if (err != noErr) {
        return Fail("asking for the right to change the power schedule", err);
    }
    const int status = RunRequest(auth.Get(), request.Get(), ("the " + options.command + " command").c_str());
    if (status == 0) {
        // The message shows the type locally, with wake standing in when none was given; it is not
        // read back from the tool.
        const std::string typeText = options.type.empty() ? "wake" : options.type;
        if (options.command == "schedule") {
            std::printf("scheduled a %s event at %s\n", typeText.c_str(), FormatLocalTime(when).c_str());
        } else if (options.command == "cancel") {
            std::printf("cancelled the %s event at %s\n", typeText.c_str(), FormatLocalTime(when).c_str());
        } else if (whenText.empty()) {
            std::printf("cancelled every %s event of %s\n", typeText.c_str(),
                        options.owner.empty() ? kDefaultPowerEventOwner : options.owner.c_str());
        } else {
            std::printf("cancelled every %s event of %s at %s\n", typeText.c_str(),
                        options.owner.empty() ? kDefaultPowerEventOwner : options.owner.c_str(),
                        FormatLocalTime(when).c_str());
        }
    }
    return status;
}

// Returns an empty string when the key is missing or its value is not a string, so a malformed
// event shows blank fields instead of failing.
std::string StringValue(CFDictionaryRef event, CFStringRef key)
{
    const auto value = static_cast<CFTypeRef>(CFDictionaryGetValue(event, key));
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
        return "";
    }
    CFIndex length = 0;
    const char *bytes = CFStringGetUTF8Bytes(static_cast<CFStringRef>(value), &length);
    return std::string(bytes, static_cast<size_t>(length));
}

std::string JSONString(const std::string &text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Reads the schedule directly, with no authorization and no tool.
int List(const Options &options)
{
    if (!options.positional.empty()) {
        return Usage("list takes no arguments");
    }
    ScopedCF<CFArrayRef> events(IOPMCopyScheduledPowerEvents());
    // A null array is reported with kIOReturnError's number, to match Explain's wording for an
    // unreadable schedule.
    if (events.Get() == nullptr) {
        std::fprintf(stderr, "%s: the power schedule at %s could not be read (%d)\n", gProgram,
                     kPowerEventStorePath, static_cast<int>(kIOReturnError));
        return kExitFailure;
    }
    struct Row {
        std::string local, utc, type, owner;
    };
    std::vector<Row> rows;
    // Entries that are not dictionaries are skipped. An event with no date keeps empty times,
    // which become null in JSON and a blank cell in the table.
    for (CFIndex i = 0; i < CFArrayGetCount(events.Get()); i++) {
        const auto event = static_cast<CFTypeRef>(CFArrayGetValueAtIndex(events.Get(), i));
        if (CFGetTypeID(event) != CFDictionaryGetTypeID()) {
            continue;
        }
        const auto dict = static_cast<CFDictionaryRef>(event);
        const auto time = static_cast<CFTypeRef>(CFDictionaryGetValue(dict, CFSTR("time")));
        Row row;
        if (time != nullptr && CFGetTypeID(time) == CFDateGetTypeID()) {
            const CFAbsoluteTime at = CFDateGetAbsoluteTime(static_cast<CFDateRef>(time));
            row.local = FormatLocalTime(at);
            row.utc = FormatUTCTime(at);
        }
        row.type = StringValue(dict, CFSTR("eventtype"));
        row.owner = StringValue(dict, CFSTR("scheduledby"));
        rows.push_back(row);
    }
    // Each object goes on its own line, with a comma before all but the first. Two rows give "[",
    // "  {...},", "  {...}", "]", and no rows give "[]".
    if (options.json) {
        std::printf("[");
        for (size_t i = 0; i < rows.size(); i++) {
            std::printf("%s\n  {\"time\": %s, \"type\": %s, \"owner\": %s}", i == 0 ? "" : ",",
                        rows[i].utc.empty() ? "null" : JSONString(rows[i].utc).c_str(),
                        JSONString(rows[i].type).c_str(), JSONString(rows[i].owner).c_str());
        }
        std::printf("%s]\n", rows.empty() ? "" : "\n");
    } else if (rows.empty()) {
        std::printf("no power events are scheduled\n");
    } else {
        // The first column is 25 wide because a local time such as "2030-01-02 03:04:05 +0100" is
        // exactly 25 characters.
        std::printf("%-25s  %-12s  %s\n", "TIME", "TYPE", "OWNER");
        for (const Row &row : rows) {
            std::printf("%-25s  %-12s  %s\n", row.local.c_str(), row.type.c_str(), row.owner.c_str());
        }
    }
    return 0;
}

int Check(const Options &options)
{
    if (!options.positional.empty()) {
        return Usage("check takes no arguments");
    }
    // The template is the reference each copy is compared with, so the check cannot go on without
    // it.
    CFURLRef templateTool = nullptr;
    OSStatus err = CopyTemplateURL(&templateTool);
    ScopedCF<CFURLRef> ownedTemplate(templateTool);
    if (err != noErr) {
        return Fail("finding the tool's template", err);
    }
    std::printf("template: %s\n", PathOf(templateTool).c_str());
    ScopedCF<CFStringRef> subFolder(CreateString(kToolSubFolder));
    ScopedCF<CFStringRef> toolName(CreateString(kToolName));
    struct Place {
        short domain;
        OSType type;
        const char *name;
    };
    // The first four places share the install folder type, in the user, local, network and system
    // domains. The last is the user's temporary folder.
    const Place places[] = {
        {kUserDomain, kToolFolderType, "user"},       {kLocalDomain, kToolFolderType, "local"},
        {kNetworkDomain, kToolFolderType, "network"}, {kSystemDomain, kToolFolderType, "system"},
        {kUserDomain, kTemporaryFolderType, "user temporary"},
    };
    // Holds the first valid copy in the order of places, which is reported as the tool in use.
    std::string valid;
    for (const Place &place : places) {
        CFURLRef tool = nullptr;
        err = CopyHelperToolURL(place.domain, place.type, subFolder.Get(), toolName.Get(), false, &tool);
        ScopedCF<CFURLRef> owned(tool);
        // A missing folder is reported and the next place is tried.
        if (err != noErr) {
            std::printf("\n%s: no folder (%d)\n", place.name, static_cast<int>(err));
            continue;
        }
        std::printf("\n%s: %s\n", place.name, PathOf(tool).c_str());
        Boolean looksOK = false;
        err = CheckHelperTool(templateTool, tool, &looksOK);
        // A failed comparison, unlike a copy that is not valid, stops the whole check.
        if (err != noErr) {
            return Fail("examining the template", err);
        }
        std::printf("%s\n", looksOK ? "valid" : "not valid");
        if (looksOK && valid.empty()) {
            valid = PathOf(tool);
        }
    }
    std::printf("\n");
    if (valid.empty()) {
        // stdout is flushed first, so that the report comes before the error when both go to one
        // terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: no valid copy of the tool is installed; \"%s install\" installs one (%d)\n",
                     gProgram, gProgram, static_cast<int>(fnfErr));
        return kExitFailure;
    }
    std::printf("the tool in use: %s\n", valid.c_str());
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // With no command, the help goes to stderr and the exit is 2, as for any usage error.
    if (argc < 2) {
        std::fputs(kMainHelp, stderr);
        return kExitUsage;
    }
    Options options;
    options.command = argv[1];
    if (options.command == "--help" || options.command == "-h" || options.command == "help") {
        std::fputs(kMainHelp, stdout);
        return 0;
    }
    // The command is resolved before the options are parsed because ParseOptions accepts options
    // per command.
    int (*run)(const Options &) = nullptr;
    if (options.command == "install") {
        run = Install;
    } else if (options.command == "schedule" || options.command == "cancel" || options.command == "cancel-all") {
        run = ChangeSchedule;
    } else if (options.command == "list") {
        run = List;
    } else if (options.command == "check") {
        run = Check;
    } else {
        return Usage(("unknown command \"" + options.command + "\"").c_str());
    }
    std::string message;
    if (!ParseOptions(argc, argv, options, message)) {
        return Usage(message.c_str());
    }
    // --help takes effect only after the parse succeeds, so "schedule --bogus --help" still fails.
    // It does win over the checks on positional arguments.
    if (options.help) {
        PrintCommandHelp(options.command);
        return 0;
    }
    // install has no argument checks of its own, so its surplus arguments are refused here; the
    // other commands check theirs.
    if (options.command == "install" && !options.positional.empty()) {
        return Usage("install takes no arguments");
    }
    // A tool that goes away must show as EPIPE, not end us.
    const int err = MoreUNIXSetSIGPIPEIgnored();
    if (err != 0) {
        return Fail("ignoring SIGPIPE", err);
    }
    // Points the power-events layer at its store and wake alarm before any command runs. List
    // reads the schedule from the same store path that its help names.
    PowerEventsSetLocations(kPowerEventStorePath, kRTCWakeAlarmPath);
    return run(options);
}
