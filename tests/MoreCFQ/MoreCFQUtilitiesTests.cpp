/*
 * Tests the MoreCFQ helpers outside key paths. These cover splitting a dictionary into key and
 * value arrays and back, setting long values, copying strings out in a given encoding, deep and
 * shallow traversal of property lists, and a one-level merge. They also cover loading XML property
 * lists from a file by URL and by file reference, and loading a framework bundle by name. The
 * framework tests point XDG_DATA_HOME at a temporary folder, so the framework lookup happens under
 * that folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MoreSecurity/MoreCFQ.h"
#include "Platform/CoreFoundation/CFBundle.h"
#include "Platform/CoreFoundation/CFURL.h"
#include "Platform/Files/Files.h"
#include "tests/Files/TempFolder.h"

namespace {

CFMutableDictionaryRef NewDictionary()
{
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

CFArrayRef ArrayOf(const std::vector<const void *> &values)
{
    return CFArrayCreate(nullptr, const_cast<const void **>(values.data()), static_cast<CFIndex>(values.size()),
                         &kCFTypeArrayCallBacks);
}

// The caller owns the returned number.
CFNumberRef Number(long value) { return CFNumberCreate(nullptr, kCFNumberLongType, &value); }

// Yields -1 and a failed expectation when the value cannot be read as a long.
long LongOf(CFTypeRef number)
{
    long value = -1;
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberLongType, &value));
    return value;
}

// The empty case must give empty arrays, and an empty dictionary back, rather than null or an
// error. All four objects are owned here and released together.
TEST(CFQConversions, EmptyContainersConvertToEmptyContainers)
{
    CFMutableDictionaryRef empty = nullptr;
    ASSERT_EQ(CFQDictionaryCreateMutable(&empty), noErr);
    CFArrayRef keys = nullptr;
    CFArrayRef values = nullptr;
    ASSERT_EQ(CFQArrayCreateWithDictionaryKeys(empty, &keys), noErr);
    ASSERT_EQ(CFQArrayCreateWithDictionaryValues(empty, &values), noErr);
    EXPECT_EQ(CFArrayGetCount(keys), 0);
    EXPECT_EQ(CFArrayGetCount(values), 0);
    CFDictionaryRef back = nullptr;
    ASSERT_EQ(CFQDictionaryCreateWithArrayOfKeysAndValues(keys, values, &back), noErr);
    EXPECT_EQ(CFDictionaryGetCount(back), 0);
    for (CFTypeRef cf : {static_cast<CFTypeRef>(empty), static_cast<CFTypeRef>(keys), static_cast<CFTypeRef>(values),
                         static_cast<CFTypeRef>(back)}) {
        CFRelease(cf);
    }
}

TEST(CFQConversions, KeysAndValuesPairUpInTheDictionarysOrder)
{
    CFMutableDictionaryRef dict = nullptr;
    ASSERT_EQ(CFQDictionaryCreateMutable(&dict), noErr);
    ASSERT_EQ(CFQDictionarySetLongValue(dict, CFSTR("one"), 1), noErr);
    ASSERT_EQ(CFQDictionarySetLongValue(dict, CFSTR("two"), 2), noErr);
    // 1 << 40 needs more than 32 bits, so reading it back shows the value is stored without
    // truncation.
    ASSERT_EQ(CFQDictionarySetLongValue(dict, CFSTR("big"), 1L << 40), noErr);
    ASSERT_EQ(CFQDictionarySetLongValue(dict, CFSTR("one"), -1), noErr); // replaces
    EXPECT_EQ(LongOf(static_cast<CFTypeRef>(CFDictionaryGetValue(dict, CFSTR("big")))), 1L << 40);

    CFArrayRef keys = nullptr;
    CFArrayRef values = nullptr;
    ASSERT_EQ(CFQArrayCreateWithDictionaryKeys(dict, &keys), noErr);
    ASSERT_EQ(CFQArrayCreateWithDictionaryValues(dict, &values), noErr);
    // Three entries, not four: the second set of "one" replaced its value.
    ASSERT_EQ(CFArrayGetCount(keys), 3);
    ASSERT_EQ(CFArrayGetCount(values), 3);
    // The two arrays share one order, so index i of keys pairs with index i of values, whatever
    // that order is.
    for (CFIndex i = 0; i < 3; i++) {
        EXPECT_EQ(CFDictionaryGetValue(dict, CFArrayGetValueAtIndex(keys, i)), CFArrayGetValueAtIndex(values, i));
    }
    CFDictionaryRef rebuilt = nullptr;
    ASSERT_EQ(CFQDictionaryCreateWithArrayOfKeysAndValues(keys, values, &rebuilt), noErr);
    EXPECT_TRUE(CFEqual(rebuilt, dict));

    CFArrayRef shorter = ArrayOf({CFSTR("x")});
    CFDictionaryRef none = nullptr;
    // A length mismatch in either direction gives paramErr and leaves the out dictionary null.
    EXPECT_EQ(CFQDictionaryCreateWithArrayOfKeysAndValues(keys, shorter, &none), paramErr);
    EXPECT_EQ(CFQDictionaryCreateWithArrayOfKeysAndValues(shorter, values, &none), paramErr);
    EXPECT_EQ(none, nullptr);
    for (CFTypeRef cf : {static_cast<CFTypeRef>(dict), static_cast<CFTypeRef>(keys), static_cast<CFTypeRef>(values),
                         static_cast<CFTypeRef>(rebuilt), static_cast<CFTypeRef>(shorter)}) {
        CFRelease(cf);
    }
}

TEST(CFQStringCopyCString, CopiesWholeStringsOrNothing)
{
    // Each case is built from UTF-16 units so it can hold characters and zeros that a C string
    // literal could not. These are an embedded zero, a Greek capital omega, and e with acute
    // accent.
    const UniChar withZero[] = {'a', 0, 'b'};
    const UniChar omega[] = {0x03A9, 'm', 'e', 'g', 'a'};
    const UniChar cafe[] = {'c', 'a', 'f', 0xE9};
    const struct {
        std::vector<UniChar> characters;
        CFStringEncoding encoding;
        OSStatus err;
        std::string bytes; // with the terminating zero
    } cases[] = {
        {{}, kCFStringEncodingISOLatin1, noErr, std::string(1, '\0')},
        {{std::begin(cafe), std::end(cafe)}, kCFStringEncodingISOLatin1, noErr, std::string("caf\xE9", 5)},
        {{std::begin(cafe), std::end(cafe)}, kCFStringEncodingUTF8, noErr, std::string("caf\xC3\xA9", 6)},
        {{std::begin(cafe), std::end(cafe)}, kCFStringEncodingASCII, kCFQErrBadValue, ""},
        {{std::begin(omega), std::end(omega)}, kCFStringEncodingISOLatin1, kCFQErrBadValue, ""},
        {{std::begin(withZero), std::end(withZero)}, kCFStringEncodingISOLatin1, noErr, std::string("a\0b", 4)},
    };
    for (const auto &c : cases) {
        CFStringRef string = CFStringCreateWithCharacters(nullptr, c.characters.data(),
                                                          static_cast<CFIndex>(c.characters.size()));
        ASSERT_NE(string, nullptr);
        char *copy = nullptr;
        EXPECT_EQ(CFQStringCopyCString(string, c.encoding, &copy), c.err);
        if (c.err == noErr) {
            ASSERT_NE(copy, nullptr);
            // Compared by length, not with strlen, so bytes after an embedded zero and the
            // terminator itself are checked.
            EXPECT_EQ(std::string(copy, c.bytes.size()), c.bytes);
        } else {
            EXPECT_EQ(copy, nullptr);
        }
        // The copy is malloc'd by CFQStringCopyCString; freeing null on the failure path is
        // harmless.
        std::free(copy);
        CFRelease(string);
    }
}

// Records each visited node in the vector passed as context, without retaining it; every node
// outlives the call.
void Record(CFTypeRef node, void *context) { static_cast<std::vector<CFTypeRef> *>(context)->push_back(node); }

TEST(CFQTraversal, DeepApplyVisitsEachValueBeforeItsContents)
{
    CFNumberRef number = Number(7);
    std::vector<CFTypeRef> visited;
    CFQPropertyListDeepApplyFunction(number, Record, &visited);
    EXPECT_EQ(visited, std::vector<CFTypeRef>{number});

    CFStringRef first = CFSTR("one");
    CFStringRef second = CFSTR("two");
    CFArrayRef list = ArrayOf({first, second});
    CFMutableDictionaryRef dict = NewDictionary();
    CFDictionarySetValue(dict, CFSTR("list"), list);
    visited.clear();
    CFQPropertyListDeepApplyFunction(dict, Record, &visited);
    // The order is preorder: the dictionary, then its array, then the array's elements. Dictionary
    // keys are not visited, only values.
    EXPECT_EQ(visited, (std::vector<CFTypeRef>{dict, list, first, second}));

    // As deep as the nesting goes.
    CFTypeRef nested = CFRetain(number);
    for (int i = 0; i < 1000; i++) {
        CFArrayRef outer = ArrayOf({nested});
        CFRelease(nested);
        nested = outer;
    }
    visited.clear();
    CFQPropertyListDeepApplyFunction(nested, Record, &visited);
    // One visit per array plus the number at the bottom, which comes last in preorder.
    EXPECT_EQ(visited.size(), 1001U);
    EXPECT_EQ(visited.back(), number);
    CFRelease(nested);
    CFRelease(dict);
    CFRelease(list);
    CFRelease(number);
}

// The key is retained in RecordPair so it can be read after the apply call returns; the test
// releases it. The value is borrowed from the container.
struct Pair {
    CFTypeRef key;
    CFTypeRef value;
};

void RecordPair(CFTypeRef key, CFTypeRef value, void *context)
{
    static_cast<std::vector<Pair> *>(context)->push_back({CFRetain(key), value});
}

TEST(CFQTraversal, ShallowApplyHandsOutKeysOrIndexNumbers)
{
    CFArrayRef array = ArrayOf({CFSTR("a"), CFSTR("b"), CFSTR("c")});
    std::vector<Pair> pairs;
    CFQPropertyListShallowApplyFunction(array, RecordPair, &pairs);
    ASSERT_EQ(pairs.size(), 3U);
    for (long i = 0; i < 3; i++) {
        // For an array the keys are index numbers, 0 to 2, given as CF numbers.
        EXPECT_EQ(LongOf(pairs[i].key), i);
        EXPECT_EQ(pairs[i].value, CFArrayGetValueAtIndex(array, i));
        CFRelease(pairs[i].key);
    }

    CFMutableDictionaryRef dict = NewDictionary();
    CFDictionarySetValue(dict, CFSTR("x"), array);
    pairs.clear();
    CFQPropertyListShallowApplyFunction(dict, RecordPair, &pairs);
    ASSERT_EQ(pairs.size(), 1U);
    EXPECT_TRUE(CFEqual(pairs[0].key, CFSTR("x")));
    EXPECT_EQ(pairs[0].value, array);
    CFRelease(pairs[0].key);

    CFArrayRef emptyArray = ArrayOf({});
    CFMutableDictionaryRef emptyDict = NewDictionary();
    pairs.clear();
    CFQPropertyListShallowApplyFunction(emptyArray, RecordPair, &pairs);
    CFQPropertyListShallowApplyFunction(emptyDict, RecordPair, &pairs);
    // Empty containers make no callbacks at all.
    EXPECT_TRUE(pairs.empty());

    EXPECT_FALSE(CFQValueIsLeaf(array));
    EXPECT_FALSE(CFQValueIsLeaf(dict));
    EXPECT_TRUE(CFQValueIsLeaf(CFSTR("s")));
    EXPECT_TRUE(CFQValueIsLeaf(kCFBooleanTrue));
    for (CFTypeRef cf : {static_cast<CFTypeRef>(array), static_cast<CFTypeRef>(dict),
                         static_cast<CFTypeRef>(emptyArray), static_cast<CFTypeRef>(emptyDict)}) {
        CFRelease(cf);
    }
}

// The merge works one level deep. A key in src replaces the one in dst wholesale, even when both
// values are dictionaries. Keys only in dst stay.
TEST(CFQDictionaryMerge, MergesOneLevelDeep)
{
    // {a: 1, b: {x: 1}} into {b: {y: 2}, c: 3} gives {a: 1, b: {x: 1}, c: 3}.
    CFNumberRef one = Number(1);
    CFNumberRef two = Number(2);
    CFNumberRef three = Number(3);
    CFMutableDictionaryRef bx = NewDictionary();
    CFDictionarySetValue(bx, CFSTR("x"), one);
    CFMutableDictionaryRef by = NewDictionary();
    CFDictionarySetValue(by, CFSTR("y"), two);
    CFMutableDictionaryRef src = NewDictionary();
    CFDictionarySetValue(src, CFSTR("a"), one);
    CFDictionarySetValue(src, CFSTR("b"), bx);
    CFMutableDictionaryRef dst = NewDictionary();
    CFDictionarySetValue(dst, CFSTR("b"), by);
    CFDictionarySetValue(dst, CFSTR("c"), three);
    CFMutableDictionaryRef expected = NewDictionary();
    CFDictionarySetValue(expected, CFSTR("a"), one);
    CFDictionarySetValue(expected, CFSTR("b"), bx);
    CFDictionarySetValue(expected, CFSTR("c"), three);
    // An immutable snapshot, to show afterwards that the merge left src unchanged.
    CFDictionaryRef srcBefore = CFDictionaryCreateCopy(nullptr, src);

    EXPECT_EQ(CFQDictionaryMerge(dst, src), noErr);
    EXPECT_TRUE(CFEqual(dst, expected));
    EXPECT_TRUE(CFEqual(src, srcBefore));
    // by still has its single entry, so the merge did not write x into dst's old b.
    EXPECT_EQ(CFDictionaryGetCount(by), 1); // replaced, not merged into
    for (CFTypeRef cf : {static_cast<CFTypeRef>(one), static_cast<CFTypeRef>(two), static_cast<CFTypeRef>(three),
                         static_cast<CFTypeRef>(bx), static_cast<CFTypeRef>(by), static_cast<CFTypeRef>(src),
                         static_cast<CFTypeRef>(dst), static_cast<CFTypeRef>(expected),
                         static_cast<CFTypeRef>(srcBefore)}) {
        CFRelease(cf);
    }
}

TEST(CFQPropertyListLoading, ReadsXMLFilesByURLAndByReference)
{
    TempFolder folder;
    std::ofstream(folder / "good.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                            "<plist version=\"1.0\"><dict><key>name</key><string>value</string>"
                                            "</dict></plist>\n";
    // Cut off in the middle, so it cannot parse.
    std::ofstream(folder / "bad.plist") << "<plist version=\"1.0\"><dict><key>name</key>";
    const struct {
        const char *name;
        OSStatus err;
    } cases[] = {
        {"good.plist", noErr},
        {"bad.plist", coreFoundationUnknownErr},
        {"missing.plist", kCFURLResourceNotFoundError},
    };
    for (const auto &c : cases) {
        const std::string path = folder / c.name;
        CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(path.c_str()),
                                                               static_cast<CFIndex>(path.size()), false);
        CFPropertyListRef fromURL = nullptr;
        EXPECT_EQ(CFQPropertyListCreateFromXMLCFURL(url, kCFPropertyListImmutable, &fromURL), c.err) << c.name;
        // The out value is set exactly when the call succeeds.
        EXPECT_EQ(fromURL != nullptr, c.err == noErr);

        FSRef ref{};
        // This FSRef holds a path that must fit its buffer; the temporary folder keeps these paths
        // short.
        std::strcpy(ref.path, path.c_str());
        CFPropertyListRef fromRef = nullptr;
        EXPECT_EQ(CFQPropertyListCreateFromXMLFSRef(&ref, kCFPropertyListMutableContainers, &fromRef), c.err);
        if (c.err == noErr) {
            ASSERT_NE(fromURL, nullptr);
            const void *value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(fromURL), CFSTR("name"));
            EXPECT_TRUE(CFEqual(static_cast<CFTypeRef>(value), CFSTR("value")));
            EXPECT_TRUE(CFEqual(fromURL, fromRef));
            // Mutable containers as asked: setting into it is allowed.
            EXPECT_EQ(CFQDictionarySetLongValue(static_cast<CFMutableDictionaryRef>(const_cast<CFObject *>(fromRef)),
                                                CFSTR("n"), 1),
                      noErr);
            CFRelease(fromURL);
            CFRelease(fromRef);
        } else {
            EXPECT_EQ(fromRef, nullptr);
        }
        CFRelease(url);
    }
}

// Each test gets its own XDG_DATA_HOME, so framework lookups never touch the real user folder. The
// variable is removed afterwards.
class FrameworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder_.path().empty());
        setenv("XDG_DATA_HOME", folder_.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }

    TempFolder folder_;
};

TEST_F(FrameworkTest, LoadsAFrameworkFromTheFrameworksFolder)
{
    CFBundleRef bundle = nullptr;
    // A missing framework fails, and as the next comment relies on, the failed call leaves the
    // frameworks folder created.
    EXPECT_EQ(CFQBundleCreateFromFrameworkName(CFSTR("TestKit.framework"), &bundle), coreFoundationUnknownErr);
    EXPECT_EQ(bundle, nullptr);

    // The failed call made the frameworks folder; put the framework there.
    const std::string framework = folder_ / "halvane/Frameworks/TestKit.framework";
    ASSERT_TRUE(std::filesystem::create_directory(framework));
    EXPECT_EQ(CFQBundleCreateFromFrameworkName(CFSTR("TestKit.framework"), &bundle), coreFoundationUnknownErr);
    EXPECT_EQ(bundle, nullptr); // a folder without its library
    // HALVANE_TEST_FRAMEWORK names a built library, copied in as the framework's executable.
    std::filesystem::copy_file(HALVANE_TEST_FRAMEWORK, framework + "/TestKit");

    ASSERT_EQ(CFQBundleCreateFromFrameworkName(CFSTR("TestKit.framework"), &bundle), noErr);
    ASSERT_NE(bundle, nullptr);
    EXPECT_TRUE(CFBundleIsExecutableLoaded(bundle));
    auto answer = reinterpret_cast<int (*)()>(
        CFBundleGetFunctionPointerForName(bundle, CFSTR("HalvaneTestFrameworkAnswer")));
    ASSERT_NE(answer, nullptr);
    // Calling through the looked-up symbol shows that the library really loaded, not just that a
    // bundle object exists.
    EXPECT_EQ(answer(), 42);
    CFRelease(bundle);
}

TEST_F(FrameworkTest, PassesOnTheFolderManagersError)
{
    std::ofstream(folder_ / "file") << "x";
    // With XDG_DATA_HOME naming a regular file, no folder can be made under it. The folder
    // manager's dirNFErr is returned unchanged, and the bundle stays null.
    setenv("XDG_DATA_HOME", (folder_ / "file").c_str(), 1);
    CFBundleRef bundle = nullptr;
    EXPECT_EQ(CFQBundleCreateFromFrameworkName(CFSTR("TestKit.framework"), &bundle), dirNFErr);
    EXPECT_EQ(bundle, nullptr);
}

} // namespace
