// Parse and write throughput and peak memory of the XML property-list layer, beside libplist,
// Python's plistlib and a bare expat pass, all on the same documents in the same run.
//
// Usage: property_list_bench [rounds]
//   rounds  timed rounds per contender (default 9); the best and the median are printed
// Profiling: property_list_bench --loop <case 0-4> <parse|write> <seconds> repeats one
// operation of this layer, e.g. under perf record.
//
// MB/s is 10^6 bytes of the shared document per second, for writers too: each writer's own
// output differs a little in size, the work (one value tree of that document) does not.
// Rounds of this layer, libplist and expat are interleaved so that load from other processes
// falls on all of them alike; plistlib runs in its own process after them.
//
// Peak memory is the growth of the resident high-water mark (VmHWM, reset through
// /proc/self/clear_refs) during one parse or write, including the value or text it makes.
// It is taken in a freshly started copy of this program that has already read the document,
// so heap pages freed earlier cannot hide growth; the document itself is not counted.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <expat.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/CoreFoundation/CoreFoundation.h"

// Passed to posix_spawn so each child, including the plistlib run, gets this process's
// environment.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Tolerates null so that a ScopedCF can hold the result of a create call that failed.
struct Releaser {
    void operator()(CFTypeRef cf) const
    {
        if (cf != nullptr) CFRelease(cf);
    }
};
using ScopedCF = std::unique_ptr<const CFObject, Releaser>;

// ---- The documents ----

CFStringRef MakeString(const std::string &text)
{
    // Returns a new string that the caller owns, decoded from the bytes as UTF-8.
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(text.data()),
                                   static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// Set adopts one reference to value, so callers pass freshly created objects and do not release
// them; the dictionary's type callbacks retain the key and value before both holders release
// theirs.
void Set(CFMutableDictionaryRef dict, const std::string &key, CFTypeRef value)
{
    ScopedCF keyString(MakeString(key));
    ScopedCF owned(value);
    CFDictionarySetValue(dict, keyString.get(), owned.get());
}

// Always stored as a signed 64-bit number, so each integer written below keeps its full width.
CFTypeRef MakeInteger(int64_t value) { return CFNumberCreate(nullptr, kCFNumberSInt64Type, &value); }

// The argument becomes the date's absolute time in seconds.
CFTypeRef MakeDate(int64_t secondsSince2001) { return CFDateCreate(nullptr, static_cast<double>(secondsSince2001)); }

CFMutableDictionaryRef NewDictionary()
{
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

const int64_t kJune2024 = 739'000'000; // seconds since 2001

// Flat, like a request: short keys, short strings, integers of every width, dates.
CFPropertyListRef RequestLike(size_t count)
{
    static const char *kFields[] = {"CommandName", "PowerEventDate", "PowerEventIdentifier", "PowerEventType",
                                    "Sequence",    "Owner",          "Retries",              "Deadline"};
    std::mt19937_64 random(1);
    CFMutableDictionaryRef dict = NewDictionary();
    // The index suffix makes every key distinct, so count equals the number of entries, while i %
    // 8 cycles through the field names.
    for (size_t i = 0; i < count; i++) {
        const std::string key = std::string(kFields[i % 8]) + "." + std::to_string(i);
        // The value type rotates with the index: string, then integer, then date.
        switch (i % 3) {
        case 0:
            Set(dict, key, MakeString("com.halvane.scheduler.agent." + std::to_string(random() % 1000)));
            break;
        case 1:
            // Shifting by 0 to 63 bits spreads magnitudes from full 64-bit values down to single
            // bits, and odd indices are negated, so both signs and every width appear.
            Set(dict, key, MakeInteger(static_cast<int64_t>(random() >> (random() % 64)) * (i % 2 ? -1 : 1)));
            break;
        default:
            // Dates fall within 100,000,000 seconds after the base.
            Set(dict, key, MakeDate(kJune2024 + static_cast<int64_t>(random() % 100'000'000)));
            break;
        }
    }
    return dict;
}

CFPropertyListRef ArrayOfSmallDictionaries(size_t count)
{
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (size_t i = 0; i < count; i++) {
        ScopedCF entry(NewDictionary());
        // The object is the mutable dictionary that NewDictionary made; only the holder's pointer
        // type is const.
        auto dict = const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(entry.get()));
        Set(dict, "CommandName", MakeString(i % 2 ? "SchedulePowerEvent" : "CancelScheduledPowerEvent"));
        Set(dict, "PowerEventDate", MakeDate(kJune2024 + static_cast<int64_t>(i) * 3600));
        Set(dict, "PowerEventIdentifier", MakeString("com.halvane.scheduler.agent"));
        Set(dict, "PowerEventType", MakeString("wake"));
        Set(dict, "Sequence", MakeInteger(static_cast<int64_t>(i)));
        // The array retains the entry, and the holder's release at the end of the iteration leaves
        // the array as the only owner.
        CFArrayAppendValue(array, entry.get());
    }
    return array;
}

// Text that needs escaping and is mostly not ASCII in places; about 4 KB per value.
CFPropertyListRef LongStrings(size_t count)
{
    static const char *kSentences[] = {
        "The <sync> of \"Documents\" & 'Photos' finished; 12 > 9 files changed.\n",
        "Grüße aus Köln — ça va? Naïve café, Smørrebrød, Ærøskøbing.\n",
        "同期が完了しました。次の同期は午前六時三十分です。\n",
        "Ελληνικά κείμενα και русский текст: синхронизация завершена.\n",
        "\tTabs, R&D <notes>, 1 < 2 && 3 > 2, emoji 🙂🚀 and a final line.\n",
    };
    std::mt19937 random(2);
    CFMutableDictionaryRef dict = NewDictionary();
    for (size_t i = 0; i < count; i++) {
        std::string text;
        while (text.size() < 4000) text += kSentences[random() % 5];
        Set(dict, "Text." + std::to_string(i), MakeString(text));
    }
    return dict;
}

CFPropertyListRef MostlyData(size_t count)
{
    std::mt19937 random(3);
    CFMutableDictionaryRef dict = NewDictionary();
    for (size_t i = 0; i < count; i++) {
        // Each blob holds 16 KiB of random bytes, which the writer emits as base64 inside a data
        // element.
        std::vector<UInt8> bytes(16384);
        for (UInt8 &byte : bytes) byte = static_cast<UInt8>(random());
        ScopedCF entry(NewDictionary());
        auto blob = const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(entry.get()));
        Set(blob, "Name", MakeString("blob-" + std::to_string(i) + ".bin"));
        Set(blob, "Length", MakeInteger(static_cast<int64_t>(bytes.size())));
        Set(blob, "Bytes", CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
        // CFRetain balances the reference that Set adopts, because entry still releases its own at
        // the end of the iteration.
        Set(dict, "Blob." + std::to_string(i), CFRetain(entry.get()));
    }
    return dict;
}

// A SchedulePowerEvent request as the application sends it: owner and type left to defaults.
CFPropertyListRef SmallRequest(size_t)
{
    CFMutableDictionaryRef dict = NewDictionary();
    Set(dict, "CommandName", MakeString("SchedulePowerEvent"));
    Set(dict, "PowerEventDate", MakeDate(kJune2024));
    return dict;
}

std::string Serialise(CFPropertyListRef value)
{
    ScopedCF data(CFPropertyListCreateXMLData(nullptr, value));
    // An empty string signals that writing failed.
    if (data == nullptr) return {};
    auto bytes = static_cast<CFDataRef>(data.get());
    return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(bytes)),
                       static_cast<size_t>(CFDataGetLength(bytes)));
}

// Grows the element count until the document is within 1% below 1 MiB.
std::string DocumentOfAboutOneMiB(CFPropertyListRef (*make)(size_t))
{
    constexpr double kTarget = 1048576;
    // Each attempt scales count by the target over the measured size, aiming at 99.5% of 1 MiB so
    // the result lands inside the window; for example, 64 elements making 50,000 bytes give 64 ×
    // 1048576 × 0.995 / 50000 ≈ 1335.
    size_t count = 64;
    std::string document;
    for (int attempt = 0; attempt < 8; attempt++) {
        ScopedCF value(make(count));
        document = Serialise(value.get());
        const double size = static_cast<double>(document.size());
        // The window is above 0.99 MiB and at most 1 MiB; after 8 attempts the last document is
        // returned even if it missed.
        if (size <= kTarget && size > kTarget * 0.99) break;
        // The floor of 1 keeps an oversized first guess from shrinking count to zero.
        count = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(count) * kTarget * 0.995 / size));
    }
    return document;
}

// ---- The contenders ----

CFPropertyListRef OursParse(const std::string &document)
{
    // The data borrows the string's bytes without copying them, and kCFAllocatorNull means it
    // never frees them; the document must stay alive as long as data does, which is until this
    // function returns.
    ScopedCF data(CFDataCreateWithBytesNoCopy(nullptr, reinterpret_cast<const UInt8 *>(document.data()),
                                              static_cast<CFIndex>(document.size()), kCFAllocatorNull));
    // Returns a new immutable tree that the caller owns, or null when the text does not parse; no
    // error string is requested.
    return CFPropertyListCreateFromXMLData(nullptr, static_cast<CFDataRef>(data.get()), kCFPropertyListImmutable,
                                           nullptr);
}

CFIndex OursWrite(CFPropertyListRef value)
{
    ScopedCF data(CFPropertyListCreateXMLData(nullptr, value));
    // Only the length is kept, so the writing is done in full and its text is released at once;
    // the result is -1 when writing fails.
    return data == nullptr ? -1 : CFDataGetLength(static_cast<CFDataRef>(data.get()));
}

plist_t LibplistParse(const std::string &document)
{
    // Starting from null lets main detect a failed parse by a null result.
    plist_t plist = nullptr;
    plist_from_xml(document.data(), static_cast<uint32_t>(document.size()), &plist);
    return plist;
}

uint32_t LibplistWrite(plist_t plist)
{
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(plist, &xml, &length);
    // The text is freed immediately, so repeated calls within a timing batch do not pile up
    // output.
    plist_to_xml_free(xml);
    return length;
}

// These handlers do nothing, so expat still tokenises and delivers every element and text run but
// nothing gets built.
void XMLCALL IgnoreStart(void *, const XML_Char *, const XML_Char **) {}
void XMLCALL IgnoreEnd(void *, const XML_Char *) {}
void XMLCALL IgnoreText(void *, const XML_Char *, int) {}

// Tokenising alone: what any expat-based reader pays before it builds anything.
bool ExpatPass(const std::string &document)
{
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetElementHandler(parser, IgnoreStart, IgnoreEnd);
    XML_SetCharacterDataHandler(parser, IgnoreText);
    // The whole document goes in as one final chunk, and a false result means the document is
    // malformed.
    const bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

// ---- Timing ----

struct Timing {
    double best = 0;   // seconds per operation
    // Seconds per operation, taken from the middle of the sorted rounds.
    double median = 0;
};

struct Operation {
    std::function<void()> run;
    // Calls per timed batch, which TimeInterleaved chooses so that one batch lasts about 40 ms.
    long iterations = 1;
    std::vector<double> samples; // seconds per operation, one per round
};

// Returns the mean seconds per call over a batch of op.iterations calls.
double TimeBatch(Operation &op)
{
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < op.iterations; i++) op.run();
    return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(op.iterations);
}

// Each round runs every operation once, for at least ~40 ms each.
std::vector<Timing> TimeInterleaved(std::vector<Operation> &ops, int rounds)
{
    for (Operation &op : ops) {
        op.run(); // warm caches and the allocator
        // The 100 ns floor keeps a near-zero first timing from dividing by zero; the count then
        // fills about 40 ms, so 0.5 ms per call gives 80 calls and anything over 40 ms gives one
        // call.
        const double once = std::max(TimeBatch(op), 1e-7);
        op.iterations = std::max(1L, static_cast<long>(std::ceil(0.04 / once)));
    }
    // Each round times every operation once in turn, so a burst of outside load lands on one
    // sample of each contender rather than on all samples of one.
    for (int round = 0; round < rounds; round++) {
        for (Operation &op : ops) op.samples.push_back(TimeBatch(op));
    }
    std::vector<Timing> timings;
    for (Operation &op : ops) {
        std::sort(op.samples.begin(), op.samples.end());
        // After sorting, front is the best; index size/2 is the middle for odd counts and the
        // upper of the two middle samples for even ones, and rounds is at least 1, so neither
        // index is out of range.
        timings.push_back({op.samples.front(), op.samples[op.samples.size() / 2]});
    }
    return timings;
}

// ---- Peak memory, in a fresh process ----

long StatusKiB(const char *field)
{
    // The "e" mode flag opens the file close-on-exec under glibc; the values in this file are in
    // kB, and the function returns -1 when the file or the field is missing.
    FILE *status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof(line), status) != nullptr) {
        // Requiring a colon right after the name stops a field from matching a longer name that
        // begins with it.
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}

bool ResetPeak()
{
    const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Writing 5 to clear_refs resets the kernel's peak resident size to the current size, so VmHWM
    // afterwards grows only with new memory.
    const bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
}

bool ReadFile(const char *path, std::string &out)
{
    FILE *file = std::fopen(path, "rbe");
    if (file == nullptr) return false;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) out.append(buffer, n);
    // The loop ends at end of file or on a read error, and only a read error fails the result.
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// Child mode: prints the growth in KiB of one operation's resident high-water mark.
int MeasurePeak(const std::string &contender, const std::string &operation, const char *path)
{
    std::string document;
    if (!ReadFile(path, document)) return 1;
    document.reserve(document.size()); // settle the bytes before the baseline
    const bool write = (operation == "write");
    long growth = -1;
    if (contender == "ours") {
        // For write, the tree is parsed before the reset, so only the writing and its text are
        // counted; for parse, the holder stays empty.
        ScopedCF value(write ? OursParse(document) : nullptr);
        if (!ResetPeak()) return 1;
        const long base = StatusKiB("VmHWM");
        if (write) {
            ScopedCF data(CFPropertyListCreateXMLData(nullptr, value.get()));
            // Measured while data is still held, so the written text counts as part of the growth.
            growth = StatusKiB("VmHWM") - base;
        } else {
            ScopedCF parsed(OursParse(document));
            growth = StatusKiB("VmHWM") - base;
        }
    } else if (contender == "libplist") {
        plist_t value = write ? LibplistParse(document) : nullptr;
        if (!ResetPeak()) return 1;
        const long base = StatusKiB("VmHWM");
        if (write) {
            char *xml = nullptr;
            uint32_t length = 0;
            plist_to_xml(value, &xml, &length);
            // Read before the text is freed, for the same reason; the value parsed beforehand is
            // freed only afterwards.
            growth = StatusKiB("VmHWM") - base;
            plist_to_xml_free(xml);
        } else {
            plist_t parsed = LibplistParse(document);
            growth = StatusKiB("VmHWM") - base;
            plist_free(parsed);
        }
        if (value != nullptr) plist_free(value);
    } else if (contender == "expat") {
        if (!ResetPeak()) return 1;
        const long base = StatusKiB("VmHWM");
        ExpatPass(document);
        growth = StatusKiB("VmHWM") - base;
    } else {
        // An unknown contender exits with 2, which the parent sees as a failed run and reports as
        // -1.
        return 2;
    }
    std::printf("%ld\n", growth);
    return 0;
}

// Runs a program and returns what it printed, or nothing when it fails.
std::optional<std::string> RunCapturing(const std::vector<std::string> &arguments)
{
    int pipeFds[2];
    // Both ends are close-on-exec; dup2 onto standard output gives the child a copy without that
    // flag, so the child inherits only its stdout.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<char *> argv;
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument must be a path to the program.
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that read reports end of file once the child exits.
    close(pipeFds[1]);
    std::string output;
    if (error == 0) {
        char buffer[4096];
        ssize_t n;
        // Reads until end of file or an error other than EINTR; EINTR retries the read.
        while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) output.append(buffer, static_cast<size_t>(n));
        }
    }
    close(pipeFds[0]);
    // A failed spawn leaves no child to wait for.
    if (error != 0) return std::nullopt;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by signal or a nonzero exit discards whatever the child printed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

long PeakInChild(const std::string &self, const char *contender, const char *operation, const std::string &path)
{
    // Runs this same executable in --peak mode on the case's file, so each figure comes from a
    // fresh process of its own.
    auto output = RunCapturing({self, "--peak", contender, operation, path});
    // The result is -1 when the child fails, and PrintRow shows that as "-".
    return output ? std::strtol(output->c_str(), nullptr, 10) : -1;
}

// ---- plistlib ----

const char kPlistlibScript[] = R"(import plistlib, statistics, sys, time

def hwm():
    with open('/proc/self/status') as status:
        for line in status:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])

def growth(fn):
    with open('/proc/self/clear_refs', 'w') as refs:
        refs.write('5')
    base = hwm()
    result = fn()
    return hwm() - base, result

def timed(fn, rounds):
    start = time.perf_counter(); fn(); once = max(time.perf_counter() - start, 1e-7)
    iterations = max(1, int(0.04 / once) + 1)
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(iterations):
            fn()
        samples.append((time.perf_counter() - start) / iterations)
    return min(samples), statistics.median(samples)

data = open(sys.argv[1], 'rb').read()
rounds = int(sys.argv[2])
parse_peak, value = growth(lambda: plistlib.loads(data))
write_peak, _ = growth(lambda: plistlib.dumps(value, fmt=plistlib.FMT_XML))
parse = timed(lambda: plistlib.loads(data), rounds)
write = timed(lambda: plistlib.dumps(value, fmt=plistlib.FMT_XML), rounds)
print(parse[0], parse[1], write[0], write[1], parse_peak, write_peak)
)";

// PrintRow prints a missing timing or a peak of -1 as "-".
struct Row {
    const char *name;
    std::optional<Timing> parse, write;
    long parsePeak = -1, writePeak = -1;
};

std::optional<Row> RunPlistlib(const std::string &script, const std::string &path, int rounds)
{
    // The script prints six numbers: parse best and median, write best and median, and then both
    // peaks in kB.
    auto output = RunCapturing({HALVANE_PYTHON, script, path, std::to_string(rounds)});
    if (!output) return std::nullopt;
    // Both timings start engaged so that sscanf can write into them.
    Row row{"plistlib", Timing{}, Timing{}};
    // Anything short of all six fields drops the row, which is then reported as not run.
    if (std::sscanf(output->c_str(), "%lf %lf %lf %lf %ld %ld", &row.parse->best, &row.parse->median,
                    &row.write->best, &row.write->median, &row.parsePeak, &row.writePeak) != 6) {
        return std::nullopt;
    }
    return row;
}

// ---- Report ----

double MBps(size_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }

void PrintRow(const Row &row, size_t bytes)
{
    std::printf("  %-12s", row.name);
    if (row.parse) {
        // Besides the rates, the row shows the best parse time in microseconds.
        std::printf(" %8.1f %8.1f %10.2f", MBps(bytes, row.parse->best), MBps(bytes, row.parse->median),
                    row.parse->best * 1e6);
    } else {
        std::printf(" %8s %8s %10s", "-", "-", "-");
    }
    if (row.write) {
        std::printf(" %8.1f %8.1f", MBps(bytes, row.write->best), MBps(bytes, row.write->median));
    } else {
        std::printf(" %8s %8s", "-", "-");
    }
    auto peak = [](long kib) {
        if (kib < 0) {
            std::printf(" %9s", "-");
        } else {
            std::printf(" %9ld", kib);
        }
    };
    peak(row.parsePeak);
    peak(row.writePeak);
    std::printf("\n");
}

// When oneMiB is false, the document is made once at count 0 instead of being grown to about 1
// MiB.
struct Case {
    const char *name;
    CFPropertyListRef (*make)(size_t);
    bool oneMiB;
};

// The order matters, because Loop takes an index into this table and the memory goal reads the
// first case's parse peak.
const Case kCases[] = {
    {"request-like dictionary", RequestLike, true},
    {"array of small dictionaries", ArrayOfSmallDictionaries, true},
    {"long strings, escapes, non-ASCII", LongStrings, true},
    {"mostly <data>", MostlyData, true},
    {"300-byte request", SmallRequest, false},
};

std::string DocumentFor(const Case &theCase)
{
    return theCase.oneMiB ? DocumentOfAboutOneMiB(theCase.make) : Serialise(ScopedCF(theCase.make(0)).get());
}

// Profiling mode: one operation of this layer over and over, for perf or strace.
int Loop(int caseNumber, const std::string &operation, double seconds)
{
    // A case number out of range exits with 2.
    if (caseNumber < 0 || caseNumber >= static_cast<int>(std::size(kCases))) return 2;
    const std::string document = DocumentFor(kCases[caseNumber]);
    // Parsed once up front; write mode reuses this tree, while parse mode builds a new one on each
    // pass.
    ScopedCF value(OursParse(document));
    // The seconds, given as a double, are converted to the clock's own tick type to set the
    // deadline.
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    long count = 0;
    while (Clock::now() < end) {
        if (operation == "write") {
            (void) OursWrite(value.get());
        } else {
            ScopedCF parsed(OursParse(document));
        }
        count++;
    }
    std::printf("%ld operations\n", count);
    return 0;
}

// The two ratios are libplist's best time over this layer's, and parsePeak is this layer's parse
// peak in KiB.
struct Goal {
    std::string name;
    double parseRatio, writeRatio;
    long parsePeak;
    size_t bytes;
};

} // namespace

int main(int argc, char *argv[])
{
    // Child mode used by PeakInChild, with arguments contender, operation and file.
    if (argc == 5 && std::strcmp(argv[1], "--peak") == 0) {
        return MeasurePeak(argv[2], argv[3], argv[4]);
    }
    if (argc == 5 && std::strcmp(argv[1], "--loop") == 0) {
        return Loop(std::atoi(argv[2]), argv[3], std::atof(argv[4]));
    }
    const int rounds = (argc > 1) ? std::max(1, std::atoi(argv[1])) : 9;

    // mkdtemp rewrites the template in place, so folder points into folderTemplate.
    char folderTemplate[] = "/tmp/plist-bench.XXXXXX";
    const char *folder = mkdtemp(folderTemplate);
    if (folder == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    char selfPath[4096];
    // readlink does not terminate its result, so one byte is kept back for the terminator.
    const ssize_t selfLength = readlink("/proc/self/exe", selfPath, sizeof(selfPath) - 1);
    if (selfLength <= 0) return 1;
    selfPath[selfLength] = '\0';

    const std::string script = std::string(folder) + "/plistlib_bench.py";
    {
        FILE *file = std::fopen(script.c_str(), "we");
        if (file == nullptr) return 1;
        std::fputs(kPlistlibScript, file);
        std::fclose(file);
    }

    std::printf("XML property lists: %d rounds per contender; best and median of the rounds.\n", rounds);
    std::printf("MB/s = 10^6 bytes of the shared document per second; peak = growth of the resident\n"
                "high-water mark during one parse or write, in KiB, the document not counted.\n");

    std::vector<Goal> goals;
    std::vector<std::string> files;
    int caseNumber = 0;
    for (const Case &theCase : kCases) {
        const std::string document = DocumentFor(theCase);
        // Each case is saved to a file so that the peak children and plistlib read exactly the
        // bytes timed here.
        const std::string path = std::string(folder) + "/case" + std::to_string(caseNumber++) + ".plist";
        files.push_back(path);
        {
            FILE *file = std::fopen(path.c_str(), "we");
            if (file == nullptr) return 1;
            std::fwrite(document.data(), 1, document.size(), file);
            std::fclose(file);
        }

        // Everyone must read what the others read, or the figures mean nothing.
        ScopedCF ours(OursParse(document));
        plist_t theirs = LibplistParse(document);
        if (ours == nullptr || theirs == nullptr || !ExpatPass(document)) {
            std::fprintf(stderr, "%s: a contender cannot read the document\n", theCase.name);
            return 1;
        }
        // Only the length of the output is compared with the input, not its bytes.
        if (OursWrite(ours.get()) != static_cast<CFIndex>(document.size())) {
            std::fprintf(stderr, "%s: the layer does not write back what it read\n", theCase.name);
            return 1;
        }

        // The positions matter, because timings[0] to timings[4] are read back by index for the
        // rows and the goals.
        std::vector<Operation> ops(5);
        // The lambdas hold references to document, ours and theirs, all of which stay alive until
        // TimeInterleaved returns.
        ops[0].run = [&] { ScopedCF parsed(OursParse(document)); };
        ops[1].run = [&] { (void) OursWrite(ours.get()); };
        ops[2].run = [&] { plist_free(LibplistParse(document)); };
        ops[3].run = [&] { (void) LibplistWrite(theirs); };
        ops[4].run = [&] { (void) ExpatPass(document); };
        const std::vector<Timing> timings = TimeInterleaved(ops, rounds);
        // Freed once timing ends; ours is released at the end of the iteration.
        plist_free(theirs);

        // Each peak comes from its own child process: four for the two parsers and one for expat,
        // whose write peak is -1 because it writes nothing.
        Row rows[] = {
            {"this layer", timings[0], timings[1], PeakInChild(selfPath, "ours", "parse", path),
             PeakInChild(selfPath, "ours", "write", path)},
            {"libplist", timings[2], timings[3], PeakInChild(selfPath, "libplist", "parse", path),
             PeakInChild(selfPath, "libplist", "write", path)},
            {"expat alone", timings[4], std::nullopt, PeakInChild(selfPath, "expat", "parse", path), -1},
        };
        // plistlib runs after the interleaved timings, in a process of its own.
        const std::optional<Row> plistlib = RunPlistlib(script, path, rounds);

        std::printf("\n%s, %zu bytes\n", theCase.name, document.size());
        std::printf("  %-12s %8s %8s %10s %8s %8s %9s %9s\n", "", "parse", "MB/s", "us/parse", "write", "MB/s",
                    "peak KiB", "peak KiB");
        std::printf("  %-12s %8s %8s %10s %8s %8s %9s %9s\n", "", "best", "median", "best", "best", "median",
                    "parse", "write");
        PrintRow(rows[0], document.size());
        PrintRow(rows[1], document.size());
        if (plistlib) {
            PrintRow(*plistlib, document.size());
        } else {
            std::printf("  %-12s (could not run %s)\n", "plistlib", HALVANE_PYTHON);
        }
        PrintRow(rows[2], document.size());
        // A ratio is libplist's best time over this layer's, so a value above 1 means this layer
        // is faster; 3 ms against 2 ms gives 1.5, which just meets the parse goal.
        goals.push_back({theCase.name, timings[2].best / timings[0].best, timings[3].best / timings[1].best,
                         rows[0].parsePeak, document.size()});
    }

    std::printf("\nGoals (best against best): parse >= 1.5x libplist, write >= 2x libplist,\n"
                "peak for the 1 MiB request below 3 MiB over the input.\n");
    std::printf("  %-34s %12s %12s %14s\n", "", "parse ratio", "write ratio", "parse peak KiB");
    bool met = true;
    for (const Goal &goal : goals) {
        const bool parseMet = goal.parseRatio >= 1.5, writeMet = goal.writeRatio >= 2.0;
        // A ! marks a missed ratio.
        std::printf("  %-34s %10.2fx%s %10.2fx%s %14ld\n", goal.name.c_str(), goal.parseRatio, parseMet ? " " : "!",
                    goal.writeRatio, writeMet ? " " : "!", goal.parsePeak);
        met = met && parseMet && writeMet;
    }
    // goals[0] is the request-like dictionary; 3 × 1024 KiB is 3 MiB, and a failed measurement of
    // -1 counts as a miss.
    const bool memoryMet = goals[0].parsePeak >= 0 && goals[0].parsePeak < 3 * 1024;
    std::printf("  request peak %ld KiB: %s\n", goals[0].parsePeak, memoryMet ? "below 3 MiB" : "NOT below 3 MiB");
    std::printf("%s\n", met && memoryMet ? "All goals met." : "Some goals missed (marked !).");

    // Removes the case files and the script first, since rmdir only removes an empty folder.
    for (const std::string &file : files) unlink(file.c_str());
    unlink(script.c_str());
    rmdir(folder);
    return 0;
}
