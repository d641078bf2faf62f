// A client for the tool's tests. It starts a tool binary with its standard input and output
// on one end of a socket pair and its run log on a pipe, sends an authorization external form
// and a framed request, ends its input and collects what came back. The tool accepts only a
// form made by a live process of its own real user, so to run the tool as another user the
// whole client runs in a forked child that becomes that user and reports back through a pipe.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "MoreSecurity/MoreSecurity.h"

namespace tooltest {

struct CFReleaser {
    void operator()(CFTypeRef ref) const
    {
        if (ref != nullptr) CFRelease(ref);
    }
};
template <typename T> using CFHolder = std::unique_ptr<std::remove_pointer_t<T>, CFReleaser>;

CFHolder<CFStringRef> String(const std::string &text);
CFHolder<CFDateRef> DateAt(int64_t secondSince1970);
// A request built from key/value pairs; values are borrowed.
CFHolder<CFDictionaryRef> Request(std::initializer_list<std::pair<const char *, CFTypeRef>> entries);

// What one run of the tool left behind.
struct ToolOutcome {
    int waitStatus = -1;
    pid_t pid = -1;
    std::string log;          // its standard error
    std::string output;       // every byte it wrote to its standard output
    size_t sentInput = 0;     // bytes sent to it
    size_t unreadInput = 0;   // of those, the bytes it never read
    std::string clientError;  // set when the client itself failed, not the tool

    // The exit status, or -1 when the tool did not exit normally.
    int ExitStatus() const { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }
};

// The request as WriteDictionaryToDescriptor frames it; empty if that fails.
std::string FrameOf(CFDictionaryRef request);
// The response framed in the output, read back with the framework's reader; null if none.
CFHolder<CFDictionaryRef> ResponseOf(const ToolOutcome &outcome);
// kErrorNumberKey of the response; kNoResponse when there is no response or no such number.
inline constexpr OSStatus kNoResponse = INT32_MIN;
OSStatus ResponseErrorOf(const ToolOutcome &outcome);

struct ToolStart {
    std::string path;
    std::vector<std::string> arguments;  // after argument 0
    std::string argument0;               // the path when empty
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    std::function<bool()> inChild;       // runs in the tool's process just before exec
};

struct ToolProcess {
    pid_t pid = -1;
    int channel = -1;  // our end of the socket pair
    int peer = -1;     // a copy of the tool's end, so what it leaves unread can be counted
    int log = -1;      // read end of its standard error
};

// Fails with a message in error; the process is then not started.
bool StartTool(const ToolStart &start, ToolProcess &tool, std::string &error);
bool SendBytes(const ToolProcess &tool, const std::string &bytes);
// Ends the tool's input, collects its log, waits for it and reads what it wrote.
ToolOutcome FinishTool(ToolProcess &tool);

enum class Form {
    kReal,      // made by this process with AuthorizationMakeExternalForm
    kOtherUid,  // the same, with another user's uid written into it
    kShort,     // only its first 10 bytes
    kNone,      // nothing at all
};

struct Exchange {
    ToolStart start;
    Form form = Form::kReal;
    CFDictionaryRef request = nullptr;  // framed after the form; borrowed
    std::string rawInput;               // sent after the form when there is no request
};

// The whole client in this process, under its own identity.
ToolOutcome RunExchange(const Exchange &exchange);
// The whole client in a forked child that first becomes user (real, effective and saved ids,
// groups too).
ToolOutcome RunExchangeAs(const char *user, const Exchange &exchange);

// ---- Run logs ----

// A line of the tool's own: the 20-character stamp, then text (a regular expression).
std::string Stamped(const std::string &text);
std::vector<std::string> StartBanner(uid_t euid, uid_t ruid);
std::vector<std::string> StopBanner(OSStatus err, int result);
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts);
// Every line of the log must match its pattern, in order, and no line may be left over.
void ExpectLog(const std::string &log, const std::vector<std::string> &patterns);
size_t CountLines(const std::string &log, const std::string &line);

// ---- Users, folders, the schedule ----

bool LookUpUser(const char *name, uid_t &uid, gid_t &gid);

// A fresh /tmp/halvane-XXXXXX folder (root's, 0755), removed with its contents at the end.
class ToolFolder {
public:
    ToolFolder();
    ~ToolFolder();
    ToolFolder(const ToolFolder &) = delete;
    ToolFolder &operator=(const ToolFolder &) = delete;
    // Copies source into the folder with this owner and mode; the copy's path, empty on failure.
    std::string Install(const std::string &source, uid_t owner, gid_t group, mode_t mode);
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

struct Event {
    int64_t second;
    std::string owner;
    std::string type;
    auto operator<=>(const Event &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Event &event);
// The schedule as the power-event layer lists it; set the layer's locations first.
std::set<Event> ScheduledEvents();
bool Schedule(const Event &event);

}  // namespace tooltest
