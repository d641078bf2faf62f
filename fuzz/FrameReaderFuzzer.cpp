// The frame reader fed arbitrary bytes through a pipe, as the tool reads its request.
// The input is the whole stream: length field, body and whatever follows.
//
// Checks: the result matches what the length field allows (end of stream, zero, too large);
// a refused length consumes nothing after the field; a frame that is read leaves exactly the
// bytes after it unread; every dictionary read writes and parses back equal.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreUNIX.h"
#include "fuzz/FuzzSupport.h"

namespace {

// A pipe that holds a whole maximal frame, so most inputs need no writer thread.
constexpr int kPipeRoom = 1 << 20;

uint32_t LengthField(const uint8_t *data)
{
    return (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_CHECK(MoreUNIXSetSIGPIPEIgnored() == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int ends[2];
    FUZZ_CHECK(pipe2(ends, O_CLOEXEC) == 0);
    int room = 65536;
    if (size > static_cast<size_t>(room)) {
        const int grown = fcntl(ends[1], F_SETPIPE_SZ, kPipeRoom);
        if (grown > 0) room = grown;
    }

    CFDictionaryRef dict = nullptr;
    OSStatus err;
    std::string rest;
    {
        fuzzsupport::StreamFeeder feeder(ends[1], std::string(reinterpret_cast<const char *>(data), size),
                                         static_cast<size_t>(room));
        err = CopyDictionaryFromDescriptor(ends[0], &dict);
        rest = fuzzsupport::DrainStream(ends[0]);
    }
    close(ends[0]);

    FUZZ_CHECK((err == noErr) == (dict != nullptr));
    if (size < 4) {
        FUZZ_CHECK(err == EPIPE);
        return 0;
    }
    const uint32_t length = LengthField(data);
    if (length == 0) {
        FUZZ_CHECK(err == paramErr);
        FUZZ_CHECK(rest.size() == size - 4);
    } else if (length > kFramedDictionaryMaxLength) {
        FUZZ_CHECK(err == memFullErr);
        FUZZ_CHECK(rest.size() == size - 4);
    } else if (size - 4 < length) {
        FUZZ_CHECK(err == EPIPE);
        FUZZ_CHECK(rest.empty());
    } else {
        FUZZ_CHECK(err == noErr || err == paramErr || err == coreFoundationUnknownErr);
        FUZZ_CHECK(rest.size() == size - 4 - length);
        FUZZ_CHECK(rest.compare(0, rest.size(), reinterpret_cast<const char *>(data) + 4 + length, rest.size()) == 0);
    }
    if (dict != nullptr) {
        FUZZ_CHECK(CFGetTypeID(dict) == CFDictionaryGetTypeID());
        CFPropertyListRef again = fuzzsupport::RoundTrip(dict);
        FUZZ_CHECK(again != nullptr);
        FUZZ_CHECK(CFEqual(dict, again));
        CFRelease(again);
        CFRelease(dict);
    }
    return 0;
}
