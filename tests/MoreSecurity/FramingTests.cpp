/*
 * Tests the dictionary framing: a 4-byte big-endian length followed by a property-list body.
 * CopyDictionaryFromDescriptor is fed hand-built byte streams and must refuse a zero length,
 * lengths over kFramedDictionaryMaxLength, streams that end early, and bodies that are not a
 * dictionary. It must also read no further than its own frame, which the tests check by counting
 * the bytes left in the stream.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>

#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreUNIX.h"
#include "tests/MoreSecurity/TestSupport.h"

namespace {

class Framing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MoreUNIXSetSIGPIPEIgnored(), 0); }
};

// A body of exactly n bytes that parses as a dictionary: padding in an XML comment.
std::string DictionaryBodyOfSize(size_t n)
{
    std::string body = "<plist version=\"1.0\"><dict><key>k</key><string>v</string></dict></plist><!--";
    const std::string end = "-->";
    // n must be at least the prefix plus the closing marker; a smaller n wraps the unsigned
    // subtraction.
    body.append(n - body.size() - end.size(), 'x');
    return body + end;
}

TEST_F(Framing, LengthAndBodyEdgeCases)
{
    struct Case {
        const char *what;
        std::string bytes;   // everything written before the writer closes
        OSStatus expected;
        size_t leftUnread;   // bytes the reader must leave in the stream
    };
    // Builds the length field most significant byte first.
    auto header = [](uint32_t n) {
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
    };
    const std::string arrayBody = "<plist version=\"1.0\"><array/></plist>";
    const std::string dictBody = "<plist version=\"1.0\"><dict/></plist>";
    // Cases refused on their length leave all 4 following bytes unread, so only the header was
    // consumed. 1048577 is one over the bound. Read big-endian, the swapped bytes 2C 01 00 00 are
    // 0x2C010000, far over the bound, as is any length with the top bit set.
    const Case cases[] = {
        {"zero length", header(0) + "rest", paramErr, 4},
        {"just over the bound", header(1048577) + "rest", memFullErr, 4},
        {"byte-swapped 300", std::string("\x2C\x01\x00\x00", 4) + "rest", memFullErr, 4},
        {"top bit set", header(0x80000001u) + "rest", memFullErr, 4},
        {"ends inside the length", std::string("\x00\x00", 2), EPIPE, 0},
        {"ends inside the body", header(100) + "<plist>", EPIPE, 0},
        {"top-level array", header(static_cast<uint32_t>(arrayBody.size())) + arrayBody, paramErr, 0},
        {"not a property list", header(5) + "hello", coreFoundationUnknownErr, 0},
        {"bytes after a frame", header(static_cast<uint32_t>(dictBody.size())) + dictBody + "DDD", noErr, 3},
    };
    for (const Case &c : cases) {
        SocketPair pair;
        ASSERT_EQ(write(pair.fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        // Closing the writer turns the truncated cases into end of stream, which must come back as
        // EPIPE.
        pair.CloseEnd(1);
        CFDictionaryRef dict = nullptr;
        EXPECT_EQ(CopyDictionaryFromDescriptor(pair.fds[0], &dict), c.expected) << c.what;
        EXPECT_EQ(dict != nullptr, c.expected == noErr) << c.what;
        if (dict != nullptr) CFRelease(dict);
        char rest[16];
        // The writer has closed, so read returns exactly the bytes left over, or 0 when the reader
        // took everything.
        EXPECT_EQ(read(pair.fds[0], rest, sizeof(rest)), static_cast<ssize_t>(c.leftUnread)) << c.what;
    }
}

TEST_F(Framing, ExactlyTheBoundIsAccepted)
{
    SocketPair pair;
    const std::string body = DictionaryBodyOfSize(kFramedDictionaryMaxLength);
    // The body is about 1 MiB, more than a socket buffer holds, so writing from this same thread
    // before reading would block.
    std::thread writer([&] { WriteRawFrame(pair.fds[1], kFramedDictionaryMaxLength, body); });
    CFDictionaryRef dict = nullptr;
    EXPECT_EQ(CopyDictionaryFromDescriptor(pair.fds[0], &dict), noErr);
    writer.join();
    ASSERT_NE(dict, nullptr);
    // The padded body holds the single key k, so padding in the comment did not add entries.
    EXPECT_EQ(CFDictionaryGetCount(dict), 1);
    CFRelease(dict);
}

TEST_F(Framing, WrittenFrameReadsBackAndEmptyDictionaryHasALength)
{
    SocketPair pair;
    CFDictionaryRef empty = CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
    CFDictionaryRef full = MakeDictionary(CFSTR("CommandName"), CFSTR("Install"));
    // Even an empty dictionary serialises to a non-empty body, so its frame does not trip the
    // zero-length refusal.
    ASSERT_EQ(WriteDictionaryToDescriptor(empty, pair.fds[1]), noErr);
    ASSERT_EQ(WriteDictionaryToDescriptor(full, pair.fds[1]), noErr);
    for (CFDictionaryRef expected : {empty, full}) {
        CFDictionaryRef read = nullptr;
        ASSERT_EQ(CopyDictionaryFromDescriptor(pair.fds[0], &read), noErr);
        EXPECT_TRUE(CFEqual(read, expected));
        CFRelease(read);
    }
    CFRelease(empty);
    CFRelease(full);
}

} // namespace
