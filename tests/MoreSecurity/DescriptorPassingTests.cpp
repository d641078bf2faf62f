/*
 * Tests passing file descriptors alongside a framed dictionary whose kDescriptorArrayKey entry
 * lists descriptor numbers. WriteDictionaryThenDescriptors writes the frame and then one message
 * per listed descriptor. CopyDictionaryTranslatingDescriptors reads the frame, checks the array,
 * then reads the messages and returns a dictionary holding the receiver's own numbers. The tests
 * check order and close-on-exec, and that malformed arrays are refused before any message is
 * consumed. They also check that bad messages give EINVAL and that a failure partway through
 * closes what was already received, with leaks measured through CountOpenDescriptors.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include "MoreSecurity/MoreCFQ.h"
#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreUNIX.h"
#include "tests/MoreSecurity/TestSupport.h"

namespace {

class DescriptorPassing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MoreUNIXSetSIGPIPEIgnored(), 0); }
};

CFArrayRef MakeDescriptorArray(const std::vector<CFTypeRef> &values)
{
    // CFArrayCreate takes a C array of const void pointers, so the CF references are copied into
    // one first.
    std::vector<const void *> raw(values.begin(), values.end());
    return CFArrayCreate(nullptr, raw.data(), static_cast<CFIndex>(raw.size()), &kCFTypeArrayCallBacks);
}

CFNumberRef IntNumber(int value) { return CFNumberCreate(nullptr, kCFNumberIntType, &value); }

// Two descriptors name the same open file when device and inode match, even though their numbers
// differ.
bool SameFile(int a, int b)
{
    struct stat x {}, y {};
    return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Sends a message of one data byte with the given descriptors (possibly none) attached.
void SendRawMessage(int socket, unsigned char byte, const std::vector<int> &descriptors)
{
    iovec vector{&byte, 1};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    // With no descriptors the control buffer is left unattached, so the message carries no
    // ancillary data at all; this is the "no ancillary data" case below.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
    if (!descriptors.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        // The buffer is sized with CMSG_SPACE, which includes alignment padding, while cmsg_len
        // uses CMSG_LEN, the exact header-plus-data length.
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    }
    // sendmsg counts only data bytes, so success here means the single byte went out.
    ASSERT_EQ(sendmsg(socket, &message, 0), 1);
}

TEST_F(DescriptorPassing, TwoDescriptorsArriveOpenInOrderAndTheSenderKeepsItsOwn)
{
    SocketPair pair;
    const int first = open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    const int second = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // These numbers are the sender's descriptors; receiving is expected to replace them with newly
    // opened ones.
    CFNumberRef a = IntNumber(first), b = IntNumber(second);
    CFArrayRef array = MakeDescriptorArray({a, b});
    CFDictionaryRef response = MakeDictionary(kDescriptorArrayKey, array);
    ASSERT_EQ(WriteDictionaryThenDescriptors(response, pair.fds[1]), noErr);

    CFDictionaryRef received = nullptr;
    ASSERT_EQ(CopyDictionaryTranslatingDescriptors(pair.fds[0], &received), noErr);
    auto ours = static_cast<CFArrayRef>(CFDictionaryGetValue(received, kDescriptorArrayKey));
    ASSERT_EQ(CFArrayGetCount(ours), 2);
    int got[2];
    for (int i = 0; i < 2; i++) {
        CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(ours, i)), kCFNumberIntType, &got[i]);
        // Sender and receiver share this process and the sender's descriptors stay open, so the
        // received ones must have other numbers.
        EXPECT_NE(got[i], first);
        EXPECT_NE(got[i], second);
        // Each received descriptor carries FD_CLOEXEC.
        EXPECT_EQ(fcntl(got[i], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    EXPECT_TRUE(SameFile(got[0], first));
    EXPECT_TRUE(SameFile(got[1], second));
    // Sending leaves the sender's own descriptors open.
    EXPECT_GE(fcntl(first, F_GETFD), 0); // still the sender's
    MoreSecCloseDescriptorArray(ours);
    // After MoreSecCloseDescriptorArray the received descriptor is gone, so fcntl fails with -1.
    EXPECT_EQ(fcntl(got[0], F_GETFD), -1);
    CFRelease(received);
    for (CFTypeRef v : {static_cast<CFTypeRef>(a), static_cast<CFTypeRef>(b), static_cast<CFTypeRef>(array),
                        static_cast<CFTypeRef>(response)})
        CFRelease(v);
    close(first);
    close(second);
}

TEST_F(DescriptorPassing, MissingAndEmptyArrays)
{
    SocketPair pair;
    CFDictionaryRef plain = MakeDictionary(CFSTR("x"), CFSTR("y"));
    CFArrayRef emptyArray = MakeDescriptorArray({});
    CFDictionaryRef withEmpty = MakeDictionary(kDescriptorArrayKey, emptyArray);
    // Two frames go back to back on one stream; reading them in order shows each call consumes
    // exactly one frame.
    ASSERT_EQ(WriteDictionaryThenDescriptors(plain, pair.fds[1]), noErr);
    ASSERT_EQ(WriteDictionaryThenDescriptors(withEmpty, pair.fds[1]), noErr);
    CFDictionaryRef received = nullptr;
    ASSERT_EQ(CopyDictionaryTranslatingDescriptors(pair.fds[0], &received), noErr);
    // A dictionary without the key comes back unchanged.
    EXPECT_TRUE(CFEqual(received, plain));
    CFRelease(received);
    received = nullptr;
    ASSERT_EQ(CopyDictionaryTranslatingDescriptors(pair.fds[0], &received), noErr);
    auto array = static_cast<CFArrayRef>(CFDictionaryGetValue(received, kDescriptorArrayKey));
    ASSERT_NE(array, nullptr);
    // An empty array arrives as an empty array, not as a missing key.
    EXPECT_EQ(CFArrayGetCount(array), 0);
    CFRelease(received);
    CFRelease(plain);
    CFRelease(withEmpty);
    CFRelease(emptyArray);
}

TEST_F(DescriptorPassing, MalformedArraysAreRefusedBeforeAnyMessageIsRead)
{
    // The cases are a negative number, a string, a non-integral double, and a value that is not an
    // array at all.
    const double fraction = 1.5;
    CFNumberRef minusOne = IntNumber(-1);
    CFNumberRef half = CFNumberCreate(nullptr, kCFNumberDoubleType, &fraction);
    CFArrayRef withMinusOne = MakeDescriptorArray({minusOne});
    CFArrayRef withString = MakeDescriptorArray({CFSTR("3")});
    CFArrayRef withFraction = MakeDescriptorArray({half});
    for (CFTypeRef value : {static_cast<CFTypeRef>(withMinusOne), static_cast<CFTypeRef>(withString),
                            static_cast<CFTypeRef>(withFraction), static_cast<CFTypeRef>(CFSTR("not an array"))}) {
        SocketPair pair;
        CFDictionaryRef response = MakeDictionary(kDescriptorArrayKey, value);
        ASSERT_EQ(WriteDictionaryToDescriptor(response, pair.fds[1]), noErr);
        // A valid descriptor message carrying descriptor 0 waits behind the frame; validation must
        // fail without reading it.
        SendRawMessage(pair.fds[1], 'D', {0}); // must stay unread
        CFDictionaryRef received = nullptr;
        EXPECT_EQ(CopyDictionaryTranslatingDescriptors(pair.fds[0], &received), kCFQErrBadValue);
        EXPECT_EQ(received, nullptr);
        char byte = 0;
        // MSG_DONTWAIT makes this fail rather than block if the message had already been consumed.
        EXPECT_EQ(recv(pair.fds[0], &byte, 1, MSG_DONTWAIT), 1); // the message is still there
        // A sender refuses the same array after the frame (a negative number is a caller's
        // mistake there, caught by an assertion, so it is left out).
        if (value != withMinusOne) {
            SocketPair other;
            EXPECT_EQ(WriteDictionaryThenDescriptors(response, other.fds[1]), EINVAL);
        }
        CFRelease(response);
    }
    for (CFTypeRef v : {static_cast<CFTypeRef>(minusOne), static_cast<CFTypeRef>(half),
                        static_cast<CFTypeRef>(withMinusOne), static_cast<CFTypeRef>(withString),
                        static_cast<CFTypeRef>(withFraction)})
        CFRelease(v);
}

TEST_F(DescriptorPassing, BadMessagesGiveEINVALAndLeakNothing)
{
    struct Case {
        const char *what;
        unsigned char byte;
        int descriptorCount;
    };
    // A wrong data byte with one descriptor, a message without descriptors, and messages with more
    // than one descriptor must all be rejected.
    const Case cases[] = {
        {"wrong data byte", 'X', 1},
        {"no ancillary data", 'D', 0},
        {"two descriptors in one message", 'D', 2},
        {"three descriptors in one message", 'D', 3},
    };
    for (const Case &c : cases) {
        SocketPair pair;
        // Counted before the descriptors to send are opened; they are closed again once sent, so
        // an equal count afterwards means the reader closed anything it got.
        const int before = CountOpenDescriptors();
        std::vector<int> sent;
        for (int i = 0; i < c.descriptorCount; i++) sent.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        SendRawMessage(pair.fds[1], c.byte, sent);
        // Descriptors already in flight stay valid after the sender closes its copies, so a leak
        // by the reader would show in the count.
        for (int fd : sent) close(fd);
        int received = -1;
        EXPECT_EQ(MoreUNIXReadDescriptor(pair.fds[0], &received), EINVAL) << c.what;
        // On failure the output keeps its -1.
        EXPECT_EQ(received, -1);
        EXPECT_EQ(CountOpenDescriptors(), before) << c.what;
    }
    SocketPair ended;
    // A closed peer with nothing queued reads as end of stream, reported as EPIPE rather than
    // EINVAL.
    ended.CloseEnd(1);
    int received = -1;
    EXPECT_EQ(MoreUNIXReadDescriptor(ended.fds[0], &received), EPIPE);
}

TEST_F(DescriptorPassing, FailureOnTheThirdOfFiveClosesTheTwoReceived)
{
    SocketPair pair;
    std::vector<CFTypeRef> numbers;
    // Five entries all naming descriptor 0; two good messages follow, and the third has the wrong
    // data byte.
    for (int i = 0; i < 5; i++) numbers.push_back(IntNumber(0));
    CFArrayRef array = MakeDescriptorArray(numbers);
    CFDictionaryRef response = MakeDictionary(kDescriptorArrayKey, array);
    ASSERT_EQ(WriteDictionaryToDescriptor(response, pair.fds[1]), noErr);
    ASSERT_EQ(MoreUNIXWriteDescriptor(pair.fds[1], 0), noErr);
    ASSERT_EQ(MoreUNIXWriteDescriptor(pair.fds[1], 0), noErr);
    SendRawMessage(pair.fds[1], 'X', {0});
    // Counted once the two good descriptors are in flight, not yet in this process's table; an
    // equal count after the failure means both received descriptors were closed.
    const int before = CountOpenDescriptors();
    CFDictionaryRef received = nullptr;
    EXPECT_EQ(CopyDictionaryTranslatingDescriptors(pair.fds[0], &received), EINVAL);
    EXPECT_EQ(received, nullptr);
    EXPECT_EQ(CountOpenDescriptors(), before);

    // Fewer messages than entries: end of stream where one was due.
    SocketPair shortPair;
    // Only one of five messages is sent before the writer closes, so the second read hits end of
    // stream.
    ASSERT_EQ(WriteDictionaryToDescriptor(response, shortPair.fds[1]), noErr);
    ASSERT_EQ(MoreUNIXWriteDescriptor(shortPair.fds[1], 0), noErr);
    shortPair.CloseEnd(1);
    const int beforeShort = CountOpenDescriptors();
    EXPECT_EQ(CopyDictionaryTranslatingDescriptors(shortPair.fds[0], &received), EPIPE);
    EXPECT_EQ(CountOpenDescriptors(), beforeShort);
    for (CFTypeRef n : numbers) CFRelease(n);
    CFRelease(array);
    CFRelease(response);
}

} // namespace
