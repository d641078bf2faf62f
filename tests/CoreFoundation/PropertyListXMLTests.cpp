/*
 * Tests the XML property-list reader and writer: exact round trips and stable output, the
 * mutability options, input in other writers' styles, refusal of malformed, entity-laden and
 * over-deep documents, and exchange with Python's plistlib in both directions. The tests go
 * through the Parse and Write helpers. Parse wraps the text in a CFData and returns an owned plist
 * or null, and Write returns the XML text or an empty string. MakeSample builds one nested
 * dictionary holding every value kind, shared by the round-trip and plistlib tests. The depth and
 * plistlib tests run child processes and judge them by exit status or output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/CoreFoundation/CoreFoundation.h"

namespace {

// Copies the bytes into a std::string by explicit length, so embedded zero bytes are kept and no
// terminator is needed.
std::string ToString(CFDataRef data)
{
    return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(data)), static_cast<size_t>(CFDataGetLength(data)));
}

// The temporary CFData is released once parsing ends. The caller owns whatever comes back, which
// is null on any parse failure. The option defaults to immutable containers.
CFPropertyListRef Parse(const std::string &xml, CFOptionFlags option = kCFPropertyListImmutable)
{
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(xml.data()), static_cast<CFIndex>(xml.size()));
    CFPropertyListRef plist = CFPropertyListCreateFromXMLData(nullptr, data, option, nullptr);
    CFRelease(data);
    return plist;
}

// An empty string stands for a failed write, which the tests check with empty().
std::string Write(CFPropertyListRef plist)
{
    CFDataRef data = CFPropertyListCreateXMLData(nullptr, plist);
    if (data == nullptr) {
        return "";
    }
    std::string text = ToString(data);
    CFRelease(data);
    return text;
}

// One value of every kind, nested.
CFDictionaryRef MakeSample()
{
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // INT64_MIN is written as max minus one because the literal 9223372036854775808 does not fit a
    // signed 64-bit type.
    const int64_t big = -9223372036854775807LL - 1;
    const double real = 0.1;
    const UInt8 bytes[] = {0, 1, 2, 0xFE, 0xFF};
    CFNumberRef integer = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberDoubleType, &real);
    CFDataRef data = CFDataCreate(nullptr, bytes, sizeof(bytes));
    CFDateRef date = CFDateCreate(nullptr, 757382400.0); // 2025-01-01T00:00:00Z
    // The text holds the characters XML must escape, a two-byte UTF-8 letter, quotes, and CR, LF
    // and tab, all of which must survive the round trip unchanged.
    CFStringRef text = CFStringCreateWithCString(nullptr, "a<b>&c \xC3\xA9 \"q\"\r\n\t", kCFStringEncodingUTF8);
    const void *items[] = {text, integer, kCFBooleanTrue, kCFBooleanFalse};
    CFArrayRef array = CFArrayCreate(nullptr, items, 4, &kCFTypeArrayCallBacks);
    CFDictionaryRef empty = CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
    // zeta is inserted before alpha, so the writer's key sorting becomes visible in the output.
    CFDictionarySetValue(dict, CFSTR("zeta"), array);
    CFDictionarySetValue(dict, CFSTR("alpha"), number);
    CFDictionarySetValue(dict, CFSTR("data"), data);
    CFDictionarySetValue(dict, CFSTR("date"), date);
    CFDictionarySetValue(dict, CFSTR("empty"), empty);
    // The dictionary and the array now hold their own references, so the creation references are
    // dropped here and only dict is returned owned.
    for (CFTypeRef value : {static_cast<CFTypeRef>(integer), static_cast<CFTypeRef>(number),
                            static_cast<CFTypeRef>(data), static_cast<CFTypeRef>(date), static_cast<CFTypeRef>(text),
                            static_cast<CFTypeRef>(array), static_cast<CFTypeRef>(empty)}) {
        CFRelease(value);
    }
    return dict;
}

TEST(PropertyListXML, EveryKindRoundTripsAndTheOutputIsDeterministic)
{
    CFDictionaryRef sample = MakeSample();
    const std::string xml = Write(sample);
    ASSERT_FALSE(xml.empty());
    // rfind with position 0 can match only at the start, so this asserts that the header opens the
    // output.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist", 0), 0u);
    EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);
    EXPECT_LT(xml.find("<key>alpha</key>"), xml.find("<key>zeta</key>")); // sorted keys
    EXPECT_NE(xml.find("<date>2025-01-01T00:00:00Z</date>"), std::string::npos);
    // The escaped forms must appear, proving that <, > and & are written as entities.
    EXPECT_NE(xml.find("a&lt;b&gt;&amp;c"), std::string::npos);
    EXPECT_NE(xml.find("<integer>-9223372036854775808</integer>"), std::string::npos);

    CFPropertyListRef parsed = Parse(xml);
    ASSERT_NE(parsed, nullptr);
    EXPECT_TRUE(CFEqual(parsed, sample));
    // Writing the parsed copy must reproduce the first text byte for byte, which is what
    // deterministic output means here.
    EXPECT_EQ(Write(parsed), xml);
    CFRelease(parsed);
    CFRelease(sample);
}

TEST(PropertyListXML, MutabilityOptionDecidesWhetherContainersAcceptChanges)
{
    const std::string xml = "<plist version=\"1.0\"><dict><key>a</key><array><integer>1</integer></array></dict></plist>";
    for (CFOptionFlags option : {kCFPropertyListMutableContainers, kCFPropertyListMutableContainersAndLeaves}) {
        // Parse returns a const reference, so the const is cast away to use the mutable API. Both
        // options must give containers that accept changes.
        auto dict = static_cast<CFMutableDictionaryRef>(const_cast<CFObject *>(Parse(xml, option)));
        ASSERT_NE(dict, nullptr);
        // The nested array must be mutable as well, not just the top-level dictionary.
        auto array = static_cast<CFMutableArrayRef>(const_cast<void *>(CFDictionaryGetValue(dict, CFSTR("a"))));
        EXPECT_TRUE(CFArrayAppendValue(array, kCFBooleanTrue));
        EXPECT_TRUE(CFDictionarySetValue(dict, CFSTR("b"), kCFBooleanFalse));
        EXPECT_EQ(CFDictionaryGetCount(dict), 2);
        CFRelease(dict);
    }
}

TEST(PropertyListXML, AcceptsWhatOtherWritersProduce)
{
    // Input in the style of other writers: indentation, a comment, decimal and hex character
    // references, CDATA whose content stays literal, Base64 split over indented lines, a negative
    // integer and inf as a real.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\">\n  <dict>\n    <!-- a comment -->\n"
        "    <key>t&#233;xt</key>\n    <string>&lt;&#x41;&gt;<![CDATA[&raw]]></string>\n"
        "    <key>blob</key>\n    <data>\n      AAEC\n      /w==\n    </data>\n"
        "    <key>neg</key><integer>-42</integer>\n"
        "    <key>inf</key><real>inf</real>\n"
        "  </dict>\n</plist>\n";
    CFPropertyListRef plist = Parse(xml);
    ASSERT_NE(plist, nullptr);
    auto dict = static_cast<CFDictionaryRef>(plist);
    // The decimal reference in the key must decode to the same two UTF-8 bytes as this string for
    // the lookup to hit.
    CFStringRef key = CFStringCreateWithCString(nullptr, "t\xC3\xA9xt", kCFStringEncodingUTF8);
    auto text = static_cast<CFStringRef>(CFDictionaryGetValue(dict, key));
    ASSERT_NE(text, nullptr);
    // &lt; and &#x41; are decoded, while the & inside CDATA is kept as it is.
    EXPECT_STREQ(CFStringGetUTF8Bytes(text, nullptr), "<A>&raw");
    auto blob = static_cast<CFDataRef>(CFDictionaryGetValue(dict, CFSTR("blob")));
    // Whitespace between the Base64 lines is skipped, leaving the four bytes compared below.
    ASSERT_EQ(CFDataGetLength(blob), 4);
    EXPECT_EQ(std::memcmp(CFDataGetBytePtr(blob), "\x00\x01\x02\xFF", 4), 0);
    CFRelease(key);
    CFRelease(plist);
}

TEST(PropertyListXML, RefusesEverythingMalformed)
{
    const std::string head = "<plist version=\"1.0\">";
    const std::string tail = "</plist>";
    // Each body is wrapped in the same plist element, so only the body decides the failure. The
    // message after << names any body that slipped through.
    const char *bodies[] = {
        "<dict><key>a</key></dict>",                      // a key without a value
        "<dict><string>a</string></dict>",                // a value without a key
        "<dict>stray<key>a</key><true/></dict>",          // stray text
        "<unknown/>",                                     // unknown element
        "<integer>9223372036854775808</integer>",         // beyond 64 bits
        "<integer>-9223372036854775809</integer>",
        "<integer>12abc</integer>",
        "<real>1.5x</real>",
        "<date>2024-02-30T00:00:00Z</date>",              // no such day
        "<date>2024-01-01 00:00:00</date>",
        "<data>AB=C</data>",                              // bad Base64
        "<string><b/></string>",                          // element inside text
        "<true>yes</true>",
        "<array><key>a</key></array>",
        "",                                               // empty plist
        "<string>a</string><string>b</string>",           // two values
        "<dict><key>a</key><string>b</string>",           // truncated
    };
    for (const char *body : bodies) {
        CFPropertyListRef plist = Parse(head + body + tail);
        EXPECT_EQ(plist, nullptr) << body;
        // Released only if a parse succeeded against expectation, so the loop leaks nothing.
        if (plist != nullptr) CFRelease(plist);
    }
    // These two inputs are not wrapped. 0xC3 must be followed by a continuation byte and 0x28 is
    // not one, and an empty input holds no plist at all.
    EXPECT_EQ(Parse("<plist><string>\xC3\x28</string></plist>"), nullptr); // invalid UTF-8
    EXPECT_EQ(Parse(""), nullptr);
}

TEST(PropertyListXML, RefusesEntityTricks)
{
    const char *documents[] = {
        // Expansion bomb.
        "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><plist><string>&c;</string></plist>",
        // External entity.
        "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<plist><string>&x;</string></plist>",
        // Parameter entity pulling an external DTD.
        "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]>"
        "<plist><string>a</string></plist>",
        // Undefined entity behind an external subset.
        "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"file:///etc/passwd\"><plist><string>&u;</string></plist>",
    };
    // The reader keeps its parser between documents: a clean parse first must not loosen it.
    CFPropertyListRef clean = Parse("<plist><dict><key>a</key><string>b</string></dict></plist>");
    ASSERT_NE(clean, nullptr);
    CFRelease(clean);
    // After each refused document a plain one must still parse, showing that a refusal leaves the
    // shared parser usable.
    for (const char *document : documents) {
        EXPECT_EQ(Parse(document), nullptr) << document;
        clean = Parse("<plist><string>after</string></plist>");
        EXPECT_NE(clean, nullptr);
        if (clean != nullptr) CFRelease(clean);
    }
}

// Runs body in a child under the tool's own limits; the child's exit code is the verdict.
int RunUnderToolLimits(void (*body)())
{
    // The parent only waits, so the child's limits never reach the test process itself.
    const pid_t child = fork();
    if (child == 0) {
        // 512 KiB of stack and 6 MiB of data, so running out of either shows up as an abnormal
        // exit of the child rather than as success.
        const rlimit stack{512 * 1024, 512 * 1024};
        const rlimit data{6 * 1024 * 1024, 6 * 1024 * 1024};
        setrlimit(RLIMIT_STACK, &stack);
        setrlimit(RLIMIT_DATA, &data);
        body();
        // Reached only if body returns. The body used here exits itself with its own verdict.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST(PropertyListXML, DeepNestingFailsCleanlyUnderTheToolsLimits)
{
    // 100000 nested arrays is far past the depth bound. The child exits with 0 only if the parse
    // is refused, with 1 if it succeeds, and by a signal if it crashes.
    const int status = RunUnderToolLimits([] {
        std::string xml = "<plist>";
        for (int i = 0; i < 100000; i++) xml += "<array>";
        for (int i = 0; i < 100000; i++) xml += "</array>";
        xml += "</plist>";
        CFPropertyListRef plist = Parse(xml);
        _exit(plist == nullptr ? 0 : 1);
    });
    // WTERMSIG is meaningful only when the child was signalled, which is exactly when this message
    // prints.
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The bound itself: 256 nested containers parse, 257 do not.
    for (int depth : {256, 257}) {
        std::string xml = "<plist>";
        for (int i = 0; i < depth; i++) xml += "<array>";
        for (int i = 0; i < depth; i++) xml += "</array>";
        xml += "</plist>";
        CFPropertyListRef plist = Parse(xml);
        EXPECT_EQ(plist != nullptr, depth == 256);
        if (plist != nullptr) {
            // The deepest accepted document must also be writable.
            EXPECT_FALSE(Write(plist).empty());
            CFRelease(plist);
        }
    }
}

// Interoperability with Python's plistlib, both ways.
class PlistlibInterop : public ::testing::Test {
protected:
    // Writes input to a temporary file, runs script with that file's path as its first argument,
    // and returns its standard output. The script sits inside single quotes in a shell command, so
    // it must contain no single quote itself. A nonzero exit fails the test and shows the output.
    static std::string RunPython(const std::string &script, const std::string &input)
    {
        char path[] = "/tmp/halvane-plist-XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(fd);
        const std::string command = "/usr/bin/python3 -c '" + script + "' " + path;
        FILE *pipe = popen(command.c_str(), "r");
        std::string output;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
        const int status = pclose(pipe);
        unlink(path);
        EXPECT_EQ(status, 0) << output;
        return output;
    }
};

TEST_F(PlistlibInterop, OurOutputParsesThereToEqualValues)
{
    CFDictionaryRef sample = MakeSample();
    // The script checks each value of the sample against its Python counterpart and prints ok only
    // if all checks hold. -2**63 checks the minimum integer, and the escaped literal checks the
    // text.
    const std::string output = RunPython(
        "import plistlib, sys, datetime\n"
        "d = plistlib.load(open(sys.argv[1], \"rb\"))\n"
        "assert d[\"alpha\"] == 0.1, d\n"
        "assert d[\"data\"] == bytes([0, 1, 2, 254, 255])\n"
        "assert d[\"date\"] == datetime.datetime(2025, 1, 1)\n"
        "assert d[\"empty\"] == {}\n"
        "assert d[\"zeta\"] == [\"a<b>&c \\u00e9 \\\"q\\\"\\r\\n\\t\", -2**63, True, False], d[\"zeta\"]\n"
        "print(\"ok\")\n",
        Write(sample));
    EXPECT_EQ(output, "ok\n");
    CFRelease(sample);
}

TEST_F(PlistlibInterop, TheirOutputOfEveryKindParsesHereToEqualValues)
{
    // No input is needed here, so an empty file is passed. plistlib's own XML becomes the output.
    const std::string xml = RunPython(
        "import plistlib, sys, datetime\n"
        "v = {\"s\": \"h\\u00e9llo <&>\", \"i\": 2**63 - 1, \"n\": -5, \"r\": 2.5, \"t\": True, \"f\": False,\n"
        "     \"d\": datetime.datetime(2030, 6, 15, 12, 30, 45), \"b\": bytes(range(100)),\n"
        "     \"a\": [1, [2, {}]], \"e\": {\"x\": []}}\n"
        "sys.stdout.buffer.write(plistlib.dumps(v))\n",
        "");
    CFPropertyListRef plist = Parse(xml);
    ASSERT_NE(plist, nullptr) << xml;
    // Written back by us and compared there, so every value is checked on both sides.
    const std::string verdict = RunPython(
        "import plistlib, sys, datetime\n"
        "v = plistlib.load(open(sys.argv[1], \"rb\"))\n"
        "w = {\"s\": \"h\\u00e9llo <&>\", \"i\": 2**63 - 1, \"n\": -5, \"r\": 2.5, \"t\": True, \"f\": False,\n"
        "     \"d\": datetime.datetime(2030, 6, 15, 12, 30, 45), \"b\": bytes(range(100)),\n"
        "     \"a\": [1, [2, {}]], \"e\": {\"x\": []}}\n"
        "assert v == w, v\n"
        "print(\"ok\")\n",
        Write(plist));
    EXPECT_EQ(verdict, "ok\n");
    auto date = static_cast<CFDateRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(plist), CFSTR("d")));
    ASSERT_NE(date, nullptr);
    // The number is a count of seconds since 1970. Subtracting kCFAbsoluteTimeIntervalSince1970
    // moves it to the epoch that CFDateGetAbsoluteTime uses.
    EXPECT_EQ(CFDateGetAbsoluteTime(date), 1907757045.0 - kCFAbsoluteTimeIntervalSince1970);
    CFRelease(plist);
}

} // namespace
