/*
 * Client side of the tool tests: it starts the tool in a forked child whose standard input and
 * output are one end of a socket pair and whose standard error is a pipe, feeds it an external
 * form and a framed request, and gathers the log, output, wait status and unread input into a
 * ToolOutcome. RunExchangeAs repeats the whole exchange in a child that first becomes another
 * user, then ships the outcome back over a pipe in a private binary layout. Other helpers build
 * requests and dates, decode responses by replaying the output through a socket pair, match log
 * lines against banner patterns, install tool copies in a scratch folder and read the power-event
 * schedule. StartTool must come before SendBytes and FinishTool, and FinishTool closes the
 * descriptors StartTool stored.
 */
#include "tests/HelperTool/ToolClient.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "Platform/PowerEvents/PowerEvents.h"

namespace tooltest {

namespace {

// The uid field of the external form: after the 4-byte tag and the 4-byte pid, big-endian.
constexpr size_t kFormUidOffset = 8;
// Form::kShort sends only this many bytes, so the form ends two bytes into the four-byte uid field
// that starts at kFormUidOffset.
constexpr size_t kShortFormLength = 10;

std::string Errno(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// Loops over partial writes and retries on EINTR; a write of zero bytes counts as failure so the
// loop cannot spin. A size of 0 returns true at once.
bool WriteAll(int fd, const void *bytes, size_t size)
{
    auto cursor = static_cast<const char *>(bytes);
    while (size > 0) {
        const ssize_t put = write(fd, cursor, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        cursor += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Reads until end of file; EINTR is retried, and any other error ends the loop like end of file,
// returning whatever was gathered.
std::string ReadToEnd(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// Leaves fd at -1, so a second call on the same variable closes nothing.
void CloseIfOpen(int &fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

// Supplementary groups and the group IDs go before setresuid, because once the user ID leaves root
// the process can no longer change them. The process cannot return to root afterwards.
bool BecomeUser(const char *name)
{
    uid_t uid;
    gid_t gid;
    return LookUpUser(name, uid, gid) && setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

// The outcome crosses the pipe as fixed fields, then length-prefixed strings.
void PutString(std::string &out, const std::string &text)
{
    const uint64_t length = text.size();
    out.append(reinterpret_cast<const char *>(&length), sizeof(length));
    out += text;
}

// Checks the remaining size before each read, so a truncated input returns false instead of
// reading past the end. For example, a length field of 5 followed by only 3 bytes fails the second
// check.
bool GetString(const std::string &in, size_t &at, std::string &text)
{
    uint64_t length = 0;
    if (in.size() - at < sizeof(length)) return false;
    std::memcpy(&length, in.data() + at, sizeof(length));
    at += sizeof(length);
    if (in.size() - at < length) return false;
    text = in.substr(at, length);
    at += length;
    return true;
}

// Four int64 fields in host byte order, then log, output and clientError, each with a uint64
// length. Both ends are the same program on one machine, so byte order and layout always agree.
std::string Serialize(const ToolOutcome &outcome)
{
    std::string out;
    const int64_t fields[] = {outcome.waitStatus, outcome.pid, static_cast<int64_t>(outcome.sentInput),
                              static_cast<int64_t>(outcome.unreadInput)};
    out.append(reinterpret_cast<const char *>(fields), sizeof(fields));
    PutString(out, outcome.log);
    PutString(out, outcome.output);
    PutString(out, outcome.clientError);
    return out;
}

// The field order must match Serialize exactly. Any shortfall returns false, and the caller then
// discards the partly filled outcome.
bool Deserialize(const std::string &in, ToolOutcome &outcome)
{
    int64_t fields[4];
    if (in.size() < sizeof(fields)) return false;
    std::memcpy(fields, in.data(), sizeof(fields));
    outcome.waitStatus = static_cast<int>(fields[0]);
    outcome.pid = static_cast<pid_t>(fields[1]);
    outcome.sentInput = static_cast<size_t>(fields[2]);
    outcome.unreadInput = static_cast<size_t>(fields[3]);
    size_t at = sizeof(fields);
    return GetString(in, at, outcome.log) && GetString(in, at, outcome.output) &&
           GetString(in, at, outcome.clientError);
}

}  // namespace

// CFStringCreateWithBytes gives null for bytes that are not valid UTF-8, so the holder can be
// empty.
CFHolder<CFStringRef> String(const std::string &text)
{
    return CFHolder<CFStringRef>(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(text.data()),
                                                         static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8,
                                                         false));
}

// CFAbsoluteTime counts from 2001, so the 1970 offset is subtracted. For example,
// DateAt(978307200) gives absolute time 0.
CFHolder<CFDateRef> DateAt(int64_t secondSince1970)
{
    return CFHolder<CFDateRef>(
        CFDateCreate(nullptr, static_cast<CFAbsoluteTime>(secondSince1970) - kCFAbsoluteTimeIntervalSince1970));
}

// The dictionary retains each key and value, so the temporary key holder may release its own
// reference right after the call. A repeated key keeps the last value given.
CFHolder<CFDictionaryRef> Request(std::initializer_list<std::pair<const char *, CFTypeRef>> entries)
{
    CFMutableDictionaryRef request =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (const auto &[key, value] : entries) {
        CFDictionarySetValue(request, String(key).get(), value);
    }
    return CFHolder<CFDictionaryRef>(request);
}

// Writes the request into one end of a socket pair and reads it back from the other, giving the
// exact bytes the tool would receive. The shutdown lets ReadToEnd see end of file. Returns an
// empty string on any failure.
std::string FrameOf(CFDictionaryRef request)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return "";
    std::string frame;
    if (WriteDictionaryToDescriptor(request, ends[0]) == noErr) {
        shutdown(ends[0], SHUT_WR);
        frame = ReadToEnd(ends[1]);
    }
    close(ends[0]);
    close(ends[1]);
    return frame;
}

// The reverse of FrameOf: the captured output is pushed into a fresh socket pair and parsed back.
// Returns null for empty output or a failed parse.
CFHolder<CFDictionaryRef> ResponseOf(const ToolOutcome &outcome)
{
    int ends[2];
    if (outcome.output.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return nullptr;
    }
    CFDictionaryRef response = nullptr;
    if (WriteAll(ends[0], outcome.output.data(), outcome.output.size())) {
        shutdown(ends[0], SHUT_WR);
        (void) CopyDictionaryTranslatingDescriptors(ends[1], &response);
    }
    close(ends[0]);
    close(ends[1]);
    return CFHolder<CFDictionaryRef>(response);
}

// kNoResponse covers every failure: no dictionary, a missing key, a value that is not a number, or
// a number that does not fit a 32-bit integer.
OSStatus ResponseErrorOf(const ToolOutcome &outcome)
{
    CFHolder<CFDictionaryRef> response = ResponseOf(outcome);
    if (response == nullptr) return kNoResponse;
    auto number = static_cast<CFTypeRef>(CFDictionaryGetValue(response.get(), kErrorNumberKey));
    OSStatus value = kNoResponse;
    if (number == nullptr || CFGetTypeID(number) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt32Type, &value)) {
        return kNoResponse;
    }
    return value;
}

// argv[0] defaults to the path. The string vectors own the text that argv and envp point into, so
// they must outlive the execve call.
bool StartTool(const ToolStart &start, ToolProcess &tool, std::string &error)
{
    std::vector<std::string> argumentText = {start.argument0.empty() ? start.path : start.argument0};
    argumentText.insert(argumentText.end(), start.arguments.begin(), start.arguments.end());
    std::vector<char *> argv;
    for (std::string &argument : argumentText) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentText = start.environment;
    std::vector<char *> envp;
    for (std::string &entry : environmentText) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = Errno("socketpair");
        return false;
    }
    int logPipe[2];
    if (pipe2(logPipe, O_CLOEXEC) != 0) {
        error = Errno("pipe2");
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    // A plain fork: the test is single-threaded, and the child may need to set up state.
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard input and output are the same socket end. inChild runs after the dup2 calls, so
        // it may alter these descriptors, as when a test closes standard error. Originals are
        // close-on-exec, so only 0, 1, 2 and whatever inChild opens without that flag reach the
        // tool. Exit 127 marks setup or exec failure.
        if (dup2(ends[1], STDIN_FILENO) < 0 || dup2(ends[1], STDOUT_FILENO) < 0 ||
            dup2(logPipe[1], STDERR_FILENO) < 0 || (start.inChild && !start.inChild())) {
            _exit(127);
        }
        execve(start.path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent's copy of the log's write end must close, or ReadToEnd on the log would never see
    // end of file.
    close(logPipe[1]);
    if (pid < 0) {
        error = Errno("fork");
        close(ends[0]);
        close(ends[1]);
        close(logPipe[0]);
        return false;
    }
    tool.pid = pid;
    tool.channel = ends[0];
    // The peer end stays open in the parent, so bytes the tool never read remain queued there for
    // FIONREAD to count.
    tool.peer = ends[1];
    tool.log = logPipe[0];
    return true;
}

bool SendBytes(const ToolProcess &tool, const std::string &bytes)
{
    return WriteAll(tool.channel, bytes.data(), bytes.size());
}

// The half-close ends the tool's input while its output stays readable. The log is read to end of
// file before waiting, which ends only when every writer of standard error, including any child
// the tool started, has closed it.
ToolOutcome FinishTool(ToolProcess &tool)
{
    ToolOutcome outcome;
    outcome.pid = tool.pid;
    shutdown(tool.channel, SHUT_WR);
    outcome.log = ReadToEnd(tool.log);
    pid_t waited;
    do {
        waited = waitpid(tool.pid, &outcome.waitStatus, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != tool.pid) outcome.clientError = Errno("waitpid");
    int unread = 0;
    // Counted before the peer closes; closing it then lets the read on the channel reach end of
    // file.
    if (ioctl(tool.peer, FIONREAD, &unread) == 0) outcome.unreadInput = static_cast<size_t>(unread);
    CloseIfOpen(tool.peer);
    outcome.output = ReadToEnd(tool.channel);
    CloseIfOpen(tool.channel);
    CloseIfOpen(tool.log);
    return outcome;
}

ToolOutcome RunExchange(const Exchange &exchange)
{
    ToolOutcome failed;
    AuthorizationRef auth = nullptr;
    AuthorizationExternalForm form {};
    if (exchange.form != Form::kNone) {
        OSStatus status = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &auth);
        if (status == noErr) status = AuthorizationMakeExternalForm(auth, &form);
        if (status != noErr) {
            failed.clientError = "external form: " + std::to_string(status);
            if (auth != nullptr) AuthorizationFree(auth, kAuthorizationFlagDefaults);
            return failed;
        }
    }
    std::string input;
    switch (exchange.form) {
    case Form::kReal:
        input.assign(form.bytes, sizeof(form.bytes));
        break;
    case Form::kOtherUid: {
        // Picks a uid unlike the caller's: 65534 when root, otherwise 0. Written big-endian, 65534
        // becomes the bytes 00 00 FF FE at offsets 8 to 11.
        const uint32_t other = (getuid() == 0) ? 65534 : 0;
        input.assign(form.bytes, sizeof(form.bytes));
        for (size_t i = 0; i < 4; i++) input[kFormUidOffset + i] = static_cast<char>(other >> (24 - 8 * i));
        break;
    }
    case Form::kShort:
        input.assign(form.bytes, kShortFormLength);
        break;
    case Form::kNone:
        break;
    }

    ToolProcess tool;
    if (!StartTool(exchange.start, tool, failed.clientError)) {
        if (auth != nullptr) AuthorizationFree(auth, kAuthorizationFlagDefaults);
        return failed;
    }
    std::string problem;
    // A request takes precedence over rawInput. A framing failure does not stop the run: the form
    // alone is sent, and the problem is reported only if nothing earlier failed.
    if (exchange.request != nullptr) {
        const std::string frame = FrameOf(exchange.request);
        if (frame.empty()) problem = "the request cannot be framed";
        input += frame;
    } else {
        input += exchange.rawInput;
    }
    // The tool may stop reading early; what it leaves unread is counted, not an error here.
    (void) SendBytes(tool, input);
    ToolOutcome outcome = FinishTool(tool);
    outcome.sentInput = input.size();
    if (outcome.clientError.empty()) outcome.clientError = problem;
    // The form names this process, which must outlive the tool: freed only now.
    if (auth != nullptr) AuthorizationFree(auth, kAuthorizationFlagDefaults);
    return outcome;
}

// The fork lets the test process keep root while the child gives it up for good. The parent reads
// the report to end of file before waiting for the child.
ToolOutcome RunExchangeAs(const char *user, const Exchange &exchange)
{
    ToolOutcome outcome;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        outcome.clientError = Errno("pipe2");
        return outcome;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        ToolOutcome inChild;
        if (BecomeUser(user)) {
            inChild = RunExchange(exchange);
        } else {
            inChild.clientError = Errno("becoming the user");
        }
        const std::string bytes = Serialize(inChild);
        _exit(WriteAll(report[1], bytes.data(), bytes.size()) ? 0 : 1);
    }
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        outcome.clientError = Errno("fork");
        return outcome;
    }
    const std::string bytes = ReadToEnd(report[0]);
    close(report[0]);
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Any failure replaces the outcome with a fresh one that carries only the error, so no partly
    // decoded fields leak out.
    if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !Deserialize(bytes, outcome)) {
        outcome = ToolOutcome();
        outcome.clientError = std::string("client as ") + user + " failed, wait status " + std::to_string(status);
    }
    return outcome;
}

// The timestamp pattern matches a prefix like "2024-01-31 12:00:00 "; text is appended unescaped
// and is itself a regular expression.
std::string Stamped(const std::string &text) { return "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + text; }

std::vector<std::string> StartBanner(uid_t euid, uid_t ruid)
{
    return {Stamped("PID [0-9]+ starting"), Stamped("  EUID = " + std::to_string(euid)),
            Stamped("  RUID = " + std::to_string(ruid))};
}

std::vector<std::string> StopBanner(OSStatus err, int result)
{
    return {Stamped("PID [0-9]+ stopping"), Stamped("  err    = " + std::to_string(err)),
            Stamped("  result = " + std::to_string(result))};
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Each line must match its pattern in full. When the counts differ, the lines both have are still
// compared, so the first mismatch shows.
void ExpectLog(const std::string &log, const std::vector<std::string> &patterns)
{
    std::vector<std::string> lines;
    std::istringstream stream(log);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    EXPECT_TRUE(log.empty() || log.back() == '\n') << "log ends inside a line:\n" << log;
    EXPECT_EQ(lines.size(), patterns.size()) << log;
    for (size_t i = 0; i < lines.size() && i < patterns.size(); i++) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
            << "line " << i << " \"" << lines[i] << "\" does not match \"" << patterns[i] << "\"\n" << log;
    }
}

// Counts exact matches, not patterns.
size_t CountLines(const std::string &log, const std::string &line)
{
    size_t count = 0;
    std::istringstream stream(log);
    for (std::string each; std::getline(stream, each);) count += (each == line);
    return count;
}

bool LookUpUser(const char *name, uid_t &uid, gid_t &gid)
{
    const passwd *entry = getpwnam(name);
    if (entry == nullptr) return false;
    uid = entry->pw_uid;
    gid = entry->pw_gid;
    return true;
}

ToolFolder::ToolFolder()
{
    // chmod opens the folder, which mkdtemp creates as 0700, so other users such as nobody can
    // reach the tool inside. On failure path_ stays empty and Install returns "".
    char pattern[] = "/tmp/halvane-XXXXXX";
    if (mkdtemp(pattern) != nullptr && chmod(pattern, 0755) == 0) path_ = pattern;
}

ToolFolder::~ToolFolder()
{
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string ToolFolder::Install(const std::string &source, uid_t owner, gid_t group, mode_t mode)
{
    if (path_.empty()) return "";
    // The copy keeps the source's file name and replaces any earlier copy of it.
    const std::string copy = path_ + "/" + std::filesystem::path(source).filename().string();
    std::error_code error;
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing, error);
    // chown first: it clears the set-user-ID bit that chmod then sets.
    if (error || chown(copy.c_str(), owner, group) != 0 || chmod(copy.c_str(), mode) != 0) return "";
    return copy;
}

std::ostream &operator<<(std::ostream &out, const Event &event)
{
    return out << "{" << event.second << ", " << event.owner << ", " << event.type << "}";
}

namespace {

std::string Text(CFStringRef string)
{
    CFIndex length = 0;
    const char *bytes = CFStringGetUTF8Bytes(string, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

}  // namespace

std::set<Event> ScheduledEvents()
{
    std::set<Event> events;
    CFHolder<CFArrayRef> list(IOPMCopyScheduledPowerEvents());
    // A failed read is recorded as a test failure, and an empty set is returned.
    EXPECT_NE(list, nullptr) << "the schedule cannot be read";
    for (CFIndex i = 0; list != nullptr && i < CFArrayGetCount(list.get()); i++) {
        auto event = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list.get(), i));
        auto time = static_cast<CFDateRef>(CFDictionaryGetValue(event, CFSTR("time")));
        // Times are converted back to Unix seconds and truncated; because the result is a set,
        // identical events collapse into one.
        events.insert(Event{static_cast<int64_t>(CFDateGetAbsoluteTime(time) + kCFAbsoluteTimeIntervalSince1970),
                            Text(static_cast<CFStringRef>(CFDictionaryGetValue(event, CFSTR("scheduledby")))),
                            Text(static_cast<CFStringRef>(CFDictionaryGetValue(event, CFSTR("eventtype"))))});
    }
    return events;
}

bool Schedule(const Event &event)
{
    // True only when the schedule call returns 0.
    return IOPMSchedulePowerEvent(DateAt(event.second).get(), String(event.owner).get(), String(event.type).get()) ==
           0;
}

}  // namespace tooltest
