/*
 * Tests the key-path calls of MoreCFQ on one nested dictionary rebuilt for each test. Each call is
 * checked in two forms: a C array of keys with a count, and a CFArray path. Reads must return the
 * stored object itself. Sets and removes must copy every dictionary they pass through, so earlier
 * holders keep the old contents. A missing key gives kCFQErrNoValue, and a non-dictionary in the
 * middle of a path gives kCFQErrBadValue. On failure the out value stays untouched and nothing new
 * is created.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "MoreSecurity/MoreCFQ.h"

namespace {

// Deleter for std::unique_ptr over CF objects; it balances the CFRetain a test takes to keep an
// old value alive while the fixture replaces it.
struct Releaser {
    void operator()(CFTypeRef cf) const { CFRelease(cf); }
};

CFMutableDictionaryRef NewDictionary()
{
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

// Takes over the caller's reference: the dictionary retains value, and the release then leaves the
// dictionary as its only owner. Use it only for values from a Create call, never for CFSTR
// constants.
void Put(CFMutableDictionaryRef dict, CFStringRef key, CFTypeRef value)
{
    CFDictionarySetValue(dict, key, value);
    CFRelease(value);
}

// The array retains each element through kCFTypeArrayCallBacks; the caller owns the result and
// must release it. The const_cast only adapts data() of a const vector to CFArrayCreate's
// parameter type.
CFArrayRef ArrayOf(const std::vector<const void *> &values)
{
    return CFArrayCreate(nullptr, const_cast<const void **>(values.data()), static_cast<CFIndex>(values.size()),
                         &kCFTypeArrayCallBacks);
}

// {k: "top", a: {s: "str", n: 1, arr: ["x"], b: {c: "leaf"}}}, every dictionary mutable.
class KeyPathTest : public ::testing::Test {
protected:
    // Every inner dictionary goes in through Put, so each one is held only by its parent. This is
    // what lets the copy tests expect a retain count of 1 on the copies.
    void SetUp() override
    {
        top_ = NewDictionary();
        CFMutableDictionaryRef a = NewDictionary();
        CFMutableDictionaryRef b = NewDictionary();
        CFDictionarySetValue(b, CFSTR("c"), CFSTR("leaf"));
        long one = 1;
        Put(a, CFSTR("n"), CFNumberCreate(nullptr, kCFNumberLongType, &one));
        CFDictionarySetValue(a, CFSTR("s"), CFSTR("str"));
        Put(a, CFSTR("arr"), ArrayOf({CFSTR("x")}));
        Put(a, CFSTR("b"), b);
        Put(top_, CFSTR("a"), a);
        CFDictionarySetValue(top_, CFSTR("k"), CFSTR("top"));
    }
    // Releasing the top frees the whole tree, because no test keeps an unretained reference past
    // its own end.
    void TearDown() override { CFRelease(top_); }

    // Returns a borrowed value, or null with a failed expectation when the path does not resolve.
    CFTypeRef At(std::vector<const void *> path)
    {
        const void *value = nullptr;
        EXPECT_EQ(CFQDictionaryGetValueAtPath(top_, path.data(), static_cast<CFIndex>(path.size()), &value), noErr);
        return static_cast<CFTypeRef>(value);
    }

    CFMutableDictionaryRef top_ = nullptr;
};

TEST_F(KeyPathTest, ReadsAndAgreesWithTheArrayForm)
{
    // Looked up first because the expected value for the path a.b is this very dictionary object,
    // not just an equal one.
    CFTypeRef b = At({CFSTR("a"), CFSTR("b")});
    const struct {
        std::vector<const void *> path;
        OSStatus err;
        CFTypeRef value;
    } cases[] = {
        {{CFSTR("k")}, noErr, CFSTR("top")},
        {{CFSTR("a"), CFSTR("b"), CFSTR("c")}, noErr, CFSTR("leaf")},
        {{CFSTR("a"), CFSTR("b")}, noErr, b},
        {{CFSTR("a"), CFSTR("s"), CFSTR("c")}, kCFQErrBadValue, nullptr},
        {{CFSTR("a"), CFSTR("n"), CFSTR("c")}, kCFQErrBadValue, nullptr},
        {{CFSTR("a"), CFSTR("arr"), CFSTR("c")}, kCFQErrBadValue, nullptr},
        {{CFSTR("missing")}, kCFQErrNoValue, nullptr},
        {{CFSTR("a"), CFSTR("missing"), CFSTR("c")}, kCFQErrNoValue, nullptr},
        {{CFSTR("a"), CFSTR("b"), CFSTR("missing")}, kCFQErrNoValue, nullptr},
    };
    // An address no lookup could return, so a failing call is seen to leave the out value
    // unwritten rather than setting it to null.
    const void *const untouched = &cases;
    for (const auto &c : cases) {
        const void *plain = untouched;
        std::vector<const void *> path = c.path;
        EXPECT_EQ(CFQDictionaryGetValueAtPath(top_, path.data(), static_cast<CFIndex>(path.size()), &plain), c.err);
        if (c.err == noErr) {
            // On success the call must return the stored value; CFEqual also covers the b case,
            // whose expected value is the same object.
            EXPECT_TRUE(CFEqual(static_cast<CFTypeRef>(plain), c.value));
        } else {
            EXPECT_EQ(plain, untouched);
        }

        CFArrayRef pathArray = ArrayOf(c.path);
        const void *fromArray = untouched;
        EXPECT_EQ(CFQDictionaryGetValueAtPathArray(top_, pathArray, &fromArray), c.err);
        // Both forms must agree exactly: the same pointer on success, and the untouched sentinel
        // on failure.
        EXPECT_EQ(fromArray, plain);
        CFRelease(pathArray);
    }
}

// With a one-key path the parent is the top dictionary itself, and nothing on the way is copied.
TEST_F(KeyPathTest, OneKeyPathsWorkOnTheDictionaryItself)
{
    CFTypeRef a = At({CFSTR("a")});
    const void *path[] = {CFSTR("k")};
    CFMutableDictionaryRef parent = nullptr;
    ASSERT_EQ(CFQMutableDictionaryGetParentForPath(top_, path, 1, &parent), noErr);
    EXPECT_EQ(parent, top_);

    ASSERT_EQ(CFQDictionarySetValueAtPath(top_, path, 1, CFSTR("changed")), noErr);
    EXPECT_TRUE(CFEqual(At({CFSTR("k")}), CFSTR("changed")));
    ASSERT_EQ(CFQDictionaryRemoveValueAtPath(top_, path, 1), noErr);
    EXPECT_FALSE(CFDictionaryContainsKey(top_, CFSTR("k")));
    // A second remove of the same key reports kCFQErrNoValue instead of succeeding silently.
    EXPECT_EQ(CFQDictionaryRemoveValueAtPath(top_, path, 1), kCFQErrNoValue);
    EXPECT_EQ(At({CFSTR("a")}), a); // nothing copied
}

// Holding oldA and oldB keeps them alive and at their addresses, so the inequality checks below
// really show that new objects took their places.
TEST_F(KeyPathTest, SettingCopiesEveryDictionaryOnTheWay)
{
    // Earlier holders of the old dictionaries keep seeing the old contents.
    std::unique_ptr<const CFObject, Releaser> oldA(CFRetain(At({CFSTR("a")})));
    std::unique_ptr<const CFObject, Releaser> oldB(CFRetain(At({CFSTR("a"), CFSTR("b")})));

    const void *path[] = {CFSTR("a"), CFSTR("b"), CFSTR("c")};
    ASSERT_EQ(CFQDictionarySetValueAtPath(top_, path, 3, CFSTR("new")), noErr);
    EXPECT_TRUE(CFEqual(At({CFSTR("a"), CFSTR("b"), CFSTR("c")}), CFSTR("new")));
    CFTypeRef newA = At({CFSTR("a")});
    CFTypeRef newB = At({CFSTR("a"), CFSTR("b")});
    EXPECT_NE(newA, oldA.get());
    EXPECT_NE(newB, oldB.get());
    // The old b still maps c to "leaf": the set went into a copy, not into the shared original.
    const void *oldC = CFDictionaryGetValue(static_cast<CFDictionaryRef>(oldB.get()), CFSTR("c"));
    EXPECT_TRUE(CFEqual(static_cast<CFTypeRef>(oldC), CFSTR("leaf")));
    EXPECT_EQ(CFGetRetainCount(newA), 1); // only its parent holds each copy
    EXPECT_EQ(CFGetRetainCount(newB), 1);
    // The copies hold the same other values.
    EXPECT_EQ(CFDictionaryGetValue(static_cast<CFDictionaryRef>(newA), CFSTR("arr")),
              CFDictionaryGetValue(static_cast<CFDictionaryRef>(oldA.get()), CFSTR("arr")));

    // A second set reuses the path through the copies already made, adding d beside the c written
    // before.
    const void *added[] = {CFSTR("a"), CFSTR("b"), CFSTR("d")};
    ASSERT_EQ(CFQDictionarySetValueAtPath(top_, added, 3, CFSTR("more")), noErr);
    EXPECT_TRUE(CFEqual(At({CFSTR("a"), CFSTR("b"), CFSTR("d")}), CFSTR("more")));
    EXPECT_TRUE(CFEqual(At({CFSTR("a"), CFSTR("b"), CFSTR("c")}), CFSTR("new")));
}

TEST_F(KeyPathTest, SettingAndRemovingDoNotCreateOrWalkThroughOtherKinds)
{
    // Held, so that no copy can take the old one's place in memory.
    std::unique_ptr<const CFObject, Releaser> before(CFRetain(At({CFSTR("a")})));
    // A missing middle key must fail rather than create a dictionary, and a string or array in the
    // middle must fail rather than be walked into. Set and remove must give the same status for
    // each case.
    const struct {
        std::vector<const void *> path;
        OSStatus err;
    } cases[] = {
        {{CFSTR("a"), CFSTR("zz"), CFSTR("c")}, kCFQErrNoValue},
        {{CFSTR("zz"), CFSTR("c")}, kCFQErrNoValue},
        {{CFSTR("a"), CFSTR("s"), CFSTR("c")}, kCFQErrBadValue},
        {{CFSTR("a"), CFSTR("arr"), CFSTR("c")}, kCFQErrBadValue},
    };
    for (const auto &c : cases) {
        std::vector<const void *> path = c.path;
        EXPECT_EQ(CFQDictionarySetValueAtPath(top_, path.data(), static_cast<CFIndex>(path.size()), CFSTR("v")), c.err);
        EXPECT_EQ(CFQDictionaryRemoveValueAtPath(top_, path.data(), static_cast<CFIndex>(path.size())), c.err);
    }
    EXPECT_FALSE(CFDictionaryContainsKey(top_, CFSTR("zz")));
    const void *value = nullptr;
    const void *zz[] = {CFSTR("a"), CFSTR("zz")};
    EXPECT_EQ(CFQDictionaryGetValueAtPath(top_, zz, 2, &value), kCFQErrNoValue);
    // The walk copies a before it finds out that the next step fails, so a failed call still
    // replaces a.
    EXPECT_NE(At({CFSTR("a")}), before.get()); // "a" itself was copied on the way to the failure

    // Removing an absent last key fails after the copies are made all the same.
    std::unique_ptr<const CFObject, Releaser> oldB(CFRetain(At({CFSTR("a"), CFSTR("b")})));
    const void *absent[] = {CFSTR("a"), CFSTR("b"), CFSTR("missing")};
    // The same happens with a missing last key: a and b are copied, then kCFQErrNoValue is
    // returned.
    EXPECT_EQ(CFQDictionaryRemoveValueAtPath(top_, absent, 3), kCFQErrNoValue);
    EXPECT_NE(At({CFSTR("a"), CFSTR("b")}), oldB.get());

    const void *present[] = {CFSTR("a"), CFSTR("b"), CFSTR("c")};
    ASSERT_EQ(CFQDictionaryRemoveValueAtPath(top_, present, 3), noErr);
    EXPECT_EQ(CFQDictionaryGetValueAtPath(top_, present, 3, &value), kCFQErrNoValue);
}

TEST_F(KeyPathTest, ArrayFormsChangeTheSameWay)
{
    // A shallow mutable copy, so at the start both dictionaries hold the same a and b objects.
    std::unique_ptr<CFDictionaryObject, Releaser> twin(
        CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(top_)));
    // The twin shares the inner dictionaries; copy-on-write keeps the two apart.
    const struct {
        bool remove;
        std::vector<const void *> path;
    } steps[] = {
        {false, {CFSTR("a"), CFSTR("b"), CFSTR("c")}}, {false, {CFSTR("a"), CFSTR("new")}},
        {false, {CFSTR("a"), CFSTR("zz"), CFSTR("c")}}, {true, {CFSTR("a"), CFSTR("b"), CFSTR("c")}},
        {true, {CFSTR("a"), CFSTR("b"), CFSTR("c")}},  {true, {CFSTR("k")}},
        {true, {CFSTR("a"), CFSTR("s"), CFSTR("c")}},
    };
    for (const auto &step : steps) {
        std::vector<const void *> path = step.path;
        CFArrayRef pathArray = ArrayOf(step.path);
        const auto count = static_cast<CFIndex>(path.size());
        OSStatus plain = step.remove ? CFQDictionaryRemoveValueAtPath(top_, path.data(), count)
                                     : CFQDictionarySetValueAtPath(top_, path.data(), count, CFSTR("set"));
        OSStatus array = step.remove ? CFQDictionaryRemoveValueAtPathArray(twin.get(), pathArray)
                                     : CFQDictionarySetValueAtPathArray(twin.get(), pathArray, CFSTR("set"));
        EXPECT_EQ(plain, array);
        // After every step, successful or not, the two trees must still have equal contents.
        EXPECT_TRUE(CFEqual(top_, twin.get()));
        CFRelease(pathArray);
    }
}

} // namespace
