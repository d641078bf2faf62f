// What every fuzz target shares: a check that aborts with a message, a reader that carves
// typed values out of the input, descriptor counting, and a feeder that puts bytes into a
// stream and then ends it. The targets build with libFuzzer under clang and, for the corpus
// replay test, as plain programs under g++: nothing here needs either.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Platform/CoreFoundation/CoreFoundation.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define HALVANE_FUZZ_HAS_ASAN 1
#endif
#endif

namespace fuzzsupport {

// Where failed checks are reported; a target that silences descriptor 2 points this at a copy.
inline int &ReportDescriptor()
{
    static int fd = STDERR_FILENO;
    return fd;
}

[[noreturn]] inline void Fail(const char *expression, const char *file, int line)
{
    char text[512];
    const int length = std::snprintf(text, sizeof(text), "fuzz check failed: %s (%s:%d)\n", expression, file, line);
    if (length > 0) (void) !write(ReportDescriptor(), text, static_cast<size_t>(length));
    std::abort();
}

// Keeps sanitizer reports visible while descriptor 2 points elsewhere.
inline void KeepReportsOn(int fd)
{
    ReportDescriptor() = fd;
#ifdef HALVANE_FUZZ_HAS_ASAN
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
#endif
}

// Takes values from the front of the input; past its end every value is zero.
class ByteReader {
public:
    ByteReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    size_t Remaining() const { return size_ - offset_; }
    const uint8_t *Position() const { return data_ + offset_; }

    template <typename T> T Take()
    {
        T value{};
        const size_t n = Remaining() < sizeof(T) ? Remaining() : sizeof(T);
        std::memcpy(&value, data_ + offset_, n);
        offset_ += n;
        return value;
    }
    uint8_t Byte() { return Take<uint8_t>(); }
    std::string Bytes(size_t n)
    {
        if (n > Remaining()) n = Remaining();
        std::string bytes(reinterpret_cast<const char *>(data_ + offset_), n);
        offset_ += n;
        return bytes;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t offset_ = 0;
};

inline int CountOpenDescriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) Fail("opendir(/proc/self/fd)", __FILE__, __LINE__);
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') count++;
    }
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

// Writes bytes to fd and then closes it. Bytes that fit in the stream's buffer are written at
// once; more go from a thread, so the reader on this thread can take them as they come. The
// reader must drain or close its end before the feeder is destroyed.
class StreamFeeder {
public:
    StreamFeeder(int fd, std::string bytes, size_t bufferRoom) : fd_(fd), bytes_(std::move(bytes))
    {
        if (bytes_.size() <= bufferRoom) {
            WriteAllAndClose();
        } else {
            thread_ = std::thread([this] { WriteAllAndClose(); });
        }
    }
    StreamFeeder(const StreamFeeder &) = delete;
    StreamFeeder &operator=(const StreamFeeder &) = delete;
    ~StreamFeeder()
    {
        if (thread_.joinable()) thread_.join();
    }

private:
    void WriteAllAndClose()
    {
        size_t done = 0;
        while (done < bytes_.size()) {
            const ssize_t n = write(fd_, bytes_.data() + done, bytes_.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break; // the reader has gone: what it did not take is simply not delivered
            }
        }
        close(fd_);
    }

    int fd_;
    std::string bytes_;
    std::thread thread_;
};

// Reads whatever is left in a stream until it ends.
inline std::string DrainStream(int fd)
{
    std::string rest;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            rest.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return rest;
        }
    }
}

// Serialises a property list and parses it back; null when either step fails.
inline CFPropertyListRef RoundTrip(CFPropertyListRef plist)
{
    CFDataRef xml = CFPropertyListCreateXMLData(nullptr, plist);
    if (xml == nullptr) return nullptr;
    CFPropertyListRef again = CFPropertyListCreateFromXMLData(nullptr, xml, kCFPropertyListImmutable, nullptr);
    CFRelease(xml);
    return again;
}

} // namespace fuzzsupport

#define FUZZ_CHECK(expression) \
    ((expression) ? static_cast<void>(0) : ::fuzzsupport::Fail(#expression, __FILE__, __LINE__))
