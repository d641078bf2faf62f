// One exchange with a tool: the stand-in tool of FakeTool.cpp answers as each request asks.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "ClientTestSupport.h"
#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreSecurityClient.h"
#include "MoreSecurity/MoreUNIX.h"
#include "tests/MoreSecurity/TestSupport.h"

using moresec::ScopedCF;

// The external form fails on request; otherwise the real one runs.
static bool gFailExternalForm = false;
// The __real_/__wrap_ pair follows the GNU linker's wrap convention. Calls to the C++-mangled
// AuthorizationMakeExternalForm reach the wrapper below, and __real_ reaches the original. extern
// "C" keeps these names exactly as written.
extern "C" OSStatus
__real__Z29AuthorizationMakeExternalFormP22AuthorizationOpaqueRefP25AuthorizationExternalForm(
    AuthorizationRef, AuthorizationExternalForm *);
extern "C" OSStatus
__wrap__Z29AuthorizationMakeExternalFormP22AuthorizationOpaqueRefP25AuthorizationExternalForm(
    AuthorizationRef auth, AuthorizationExternalForm *form)
{
    // While the flag is set, the real function is never called, so no external form is produced.
    if (gFailExternalForm) return errAuthorizationExternalizeNotAllowed;
    return __real__Z29AuthorizationMakeExternalFormP22AuthorizationOpaqueRefP25AuthorizationExternalForm(auth,
                                                                                                         form);
}

namespace {

class ExecuteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(MoreUNIXSetSIGPIPEIgnored(), 0);
        // Each test gets its own authorization, freed in TearDown.
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &auth_), noErr);
        // The CFType callbacks make the dictionary retain its keys and values, so Set and SetOpen
        // can release their own references right away.
        request_ = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                             &kCFTypeDictionaryValueCallBacks);
    }
    void TearDown() override
    {
        CFRelease(request_);
        AuthorizationFree(auth_, kAuthorizationFlagDefaults);
        // The flag is cleared here so that a test that set it cannot affect the next one.
        gFailExternalForm = false;
    }

    void Set(const char *key, int value)
    {
        ScopedCF<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberIntType, &value));
        ScopedCF<CFStringRef> name(CreateString(key));
        CFDictionarySetValue(request_, name.Get(), number.Get());
    }
    // The tool opens each path read-only and sends the descriptors back in the same order.
    void SetOpen(const std::vector<std::string> &paths)
    {
        ScopedCF<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
        for (const std::string &path : paths) {
            ScopedCF<CFStringRef> text(CreateString(path));
            CFArrayAppendValue(array.Get(), text.Get());
        }
        CFDictionarySetValue(request_, CFSTR("Open"), array.Get());
    }

    OSStatus Run(CFDictionaryRef *response, const std::string &tool = HALVANE_FAKE_TOOL)
    {
        // The tool path defaults to HALVANE_FAKE_TOOL. A test passes another path to run a tool
        // that does not exist.
        ScopedCF<CFURLRef> url(CreateURL(tool));
        return MoreSecExecuteRequestInHelperTool(url.Get(), auth_, request_, response);
    }

    AuthorizationRef auth_ = nullptr;
    CFMutableDictionaryRef request_ = nullptr;
};

TEST_F(ExecuteTest, CommandResultTravelsInTheResponse)
{
    // The tool returns this number as the command's result, and it comes back as the response's
    // error number.
    Set("Result", 5);
    CFDictionaryRef response = nullptr;
    ASSERT_EQ(Run(&response), noErr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(MoreSecGetErrorFromResponse(response), 5);
    CFRelease(response);
}

// In all three cases the tool's ending becomes the call's result, and no response is handed back.
TEST_F(ExecuteTest, ToolFailuresBecomeFrameworkErrors)
{
    struct Case {
        const char *what;
        const char *key;
        int value;
        OSStatus expected;
    };
    const Case cases[] = {
        {"exit status 2 after a response", "Exit", 2, kToolErrDenied},
        {"exit status 9", "Exit", 9, kToolErrOther},
        {"ended by a signal", "Kill", 1, kToolErrOther},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's keys, so that "Exit" from an earlier case is not still set
        // when the "Kill" case runs.
        CFDictionaryRemoveAllValues(request_);
        Set(c.key, c.value);
        CFDictionaryRef response = nullptr;
        EXPECT_EQ(Run(&response), c.expected);
        EXPECT_EQ(response, nullptr);
    }
}

// The tool opens two descriptors and then exits with status 2. The response carrying them is
// discarded, and the unchanged descriptor count shows that they were closed on the way.
TEST_F(ExecuteTest, DiscardedResponseClosesItsDescriptors)
{
    Set("Exit", 2);
    SetOpen({"/dev/null", "/dev/zero"});
    const int before = CountOpenDescriptors();
    CFDictionaryRef response = nullptr;
    EXPECT_EQ(Run(&response), kToolErrDenied);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(CountOpenDescriptors(), before);
}

TEST_F(ExecuteTest, MissingToolIsOtherError)
{
    ScratchFolder folder;
    const int before = CountOpenDescriptors();
    CFDictionaryRef response = nullptr;
    // The path lies inside a fresh scratch folder, so nothing can exist there.
    EXPECT_EQ(Run(&response, folder / "no-such-tool"), kToolErrOther);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(CountOpenDescriptors(), before);
}

TEST_F(ExecuteTest, DescriptorsArriveOpenAndInOrder)
{
    ScratchFolder folder;
    WriteFile(folder / "first", "1");
    WriteFile(folder / "second", "2");
    SetOpen({folder / "first", folder / "second"});
    CFDictionaryRef response = nullptr;
    ASSERT_EQ(Run(&response), noErr);
    // The response holds the descriptors as CFNumbers under kDescriptorArrayKey.
    const auto descriptors = static_cast<CFArrayRef>(CFDictionaryGetValue(response, kDescriptorArrayKey));
    ASSERT_NE(descriptors, nullptr);
    ASSERT_EQ(CFArrayGetCount(descriptors), 2);
    const char *names[] = {"first", "second"};
    for (CFIndex i = 0; i < 2; i++) {
        int fd = -1;
        CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(descriptors, i)), kCFNumberIntType, &fd);
        struct stat received {};
        ASSERT_EQ(fstat(fd, &received), 0);
        // Matching inodes show that the descriptor at index i refers to the file opened for that
        // same index.
        EXPECT_EQ(received.st_ino, StatOf(folder / names[i]).st_ino) << names[i];
    }
    // The received descriptors are closed before the response that lists them is released.
    MoreSecCloseDescriptorArray(descriptors);
    CFRelease(response);
}

TEST_F(ExecuteTest, FailedExternalFormStartsNothing)
{
    ScratchFolder folder;
    const std::string marker = folder / "ran";
    setenv("HALVANE_FAKE_TOOL_MARKER", marker.c_str(), 1);
    gFailExternalForm = true;
    const int before = CountOpenDescriptors();
    CFDictionaryRef response = nullptr;
    EXPECT_EQ(Run(&response), errAuthorizationExternalizeNotAllowed);
    // Unset right after the call so that later tests do not make marker files.
    unsetenv("HALVANE_FAKE_TOOL_MARKER");
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(CountOpenDescriptors(), before);
    EXPECT_FALSE(std::filesystem::exists(marker));
    int status = 0;
    // With no children at all, waitpid with -1 and WNOHANG fails with -1. This shows that no tool
    // process was started or left behind.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no child was started";
}

// An application started with standard input and output closed gets the socket pair on 0 and
// 1; the tool must still find its request on 0 and its answer must reach us.
TEST_F(ExecuteTest, WorksWithStandardInputAndOutputClosed)
{
    // Only the child closes descriptors 0 and 1, so the test process keeps its own standard
    // streams.
    Set("Result", 7);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        CFDictionaryRef response = nullptr;
        const OSStatus err = Run(&response);
        // _exit leaves the child without running the test framework's exit handlers. The exit
        // status carries the verdict: 0 only if the call succeeded and the result came back as 7.
        _exit(err == noErr && MoreSecGetErrorFromResponse(response) == 7 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(GetErrorFromResponse, AbsentOrNonNumberIsUnknownError)
{
    ScopedCF<CFStringRef> text(CreateString("5"));
    // 1 << 31 is 2147483648, one more than the largest 32-bit int. A number stored this way does
    // not fit an int and must be refused like a missing value.
    const long long tooBig = 1LL << 31;
    ScopedCF<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberLongLongType, &tooBig));
    ScopedCF<CFDictionaryRef> none(CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                      &kCFTypeDictionaryValueCallBacks));
    ScopedCF<CFDictionaryRef> string(MakeDictionary(kErrorNumberKey, text.Get()));
    ScopedCF<CFDictionaryRef> wide(MakeDictionary(kErrorNumberKey, number.Get()));
    EXPECT_EQ(MoreSecGetErrorFromResponse(none.Get()), coreFoundationUnknownErr);
    EXPECT_EQ(MoreSecGetErrorFromResponse(string.Get()), coreFoundationUnknownErr);
    EXPECT_EQ(MoreSecGetErrorFromResponse(wide.Get()), coreFoundationUnknownErr);
}

} // namespace
