// Reading a response and its descriptors from a UNIX-domain stream socket whose peer sends
// an arbitrary frame followed by arbitrary messages, with and without descriptors.
//
// Input: one byte giving the number of messages (up to 16), three bytes per message (kind,
// data byte, argument), then the raw stream bytes of the frame (up to 64 KiB), which go first.
//
// Checks: a response comes back exactly on success; every descriptor it lists is open,
// close-on-exec, distinct, and one of the files the peer sent; once the response's
// descriptors are closed and the socket is gone, this process holds exactly the descriptors
// it held before. The last one catches a descriptor leaked from a rejected message.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "MoreSecurity/MoreSecurity.h"
#include "MoreSecurity/MoreUNIX.h"
#include "fuzz/FuzzSupport.h"

namespace {

struct SentFiles {
    int devNull = -1;
    int pipeRead = -1;
    int pipeWrite = -1;
    struct stat devNullStatus {};
    struct stat pipeStatus {};
};

SentFiles &Files()
{
    static SentFiles files;
    return files;
}

enum class Kind : uint8_t {
    kOneDescriptor,      // what a well-behaved sender sends, with the given data byte
    kNoControl,          // the data byte alone
    kTwoDescriptors,     // one control message holding two
    kTwoDataBytes,       // 'D' and the data byte, one descriptor
    kCredentials,        // SCM_CREDENTIALS instead of SCM_RIGHTS
    kRightsAndCredentials,
    kEmptyRights,        // an SCM_RIGHTS header with no descriptor in it
    kManyDescriptors,    // 1 to 8 in one control message
    kCount
};

struct Message {
    Kind kind;
    uint8_t dataByte;
    uint8_t argument;
};

// Sends one message; refusals by the kernel are part of the game and are ignored.
void SendMessage(int fd, const Message &message)
{
    const SentFiles &files = Files();
    unsigned char data[2] = {message.dataByte, message.dataByte};
    size_t dataLength = 1;
    std::vector<int> descriptors;
    bool credentials = false;
    bool rights = true;
    switch (message.kind) {
    case Kind::kOneDescriptor:
        descriptors = {(message.argument & 1) ? files.pipeRead : files.devNull};
        if ((message.argument & 2) == 0) data[0] = kDescriptorMessageByte;
        break;
    case Kind::kNoControl:
        rights = false;
        break;
    case Kind::kTwoDescriptors:
        data[0] = kDescriptorMessageByte;
        descriptors = {files.devNull, files.pipeRead};
        break;
    case Kind::kTwoDataBytes:
        data[0] = kDescriptorMessageByte;
        dataLength = 2;
        descriptors = {files.devNull};
        break;
    case Kind::kCredentials:
        data[0] = kDescriptorMessageByte;
        rights = false;
        credentials = true;
        break;
    case Kind::kRightsAndCredentials:
        data[0] = kDescriptorMessageByte;
        descriptors = {files.pipeRead};
        credentials = true;
        break;
    case Kind::kEmptyRights:
        data[0] = kDescriptorMessageByte;
        break;
    case Kind::kManyDescriptors:
    default:
        data[0] = kDescriptorMessageByte;
        for (int i = 0; i <= message.argument % 8; i++) descriptors.push_back(i % 2 ? files.pipeRead : files.devNull);
        break;
    }

    alignas(cmsghdr) unsigned char control[CMSG_SPACE(8 * sizeof(int)) + CMSG_SPACE(sizeof(ucred))] = {};
    iovec vector{data, dataLength};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    size_t controlLength = 0;
    if (rights) controlLength += CMSG_SPACE(descriptors.size() * sizeof(int));
    if (credentials) controlLength += CMSG_SPACE(sizeof(ucred));
    if (controlLength != 0) {
        header.msg_control = control;
        header.msg_controllen = controlLength;
        cmsghdr *entry = CMSG_FIRSTHDR(&header);
        if (rights) {
            entry->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
            entry->cmsg_level = SOL_SOCKET;
            entry->cmsg_type = SCM_RIGHTS;
            if (!descriptors.empty()) {
                std::memcpy(CMSG_DATA(entry), descriptors.data(), descriptors.size() * sizeof(int));
            }
            entry = CMSG_NXTHDR(&header, entry);
        }
        if (credentials && entry != nullptr) {
            const ucred ours{getpid(), getuid(), getgid()};
            entry->cmsg_len = CMSG_LEN(sizeof(ucred));
            entry->cmsg_level = SOL_SOCKET;
            entry->cmsg_type = SCM_CREDENTIALS;
            std::memcpy(CMSG_DATA(entry), &ours, sizeof(ours));
        }
    }
    ssize_t sent;
    do {
        sent = sendmsg(fd, &header, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
}

void SendAll(int fd, const std::string &frameBytes, const std::vector<Message> &messages)
{
    size_t done = 0;
    while (done < frameBytes.size()) {
        const ssize_t n = send(fd, frameBytes.data() + done, frameBytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    for (const Message &message : messages) SendMessage(fd, message);
    close(fd);
}

bool IsOneOfTheSentFiles(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    const SentFiles &files = Files();
    return (status.st_dev == files.devNullStatus.st_dev && status.st_ino == files.devNullStatus.st_ino) ||
           (status.st_dev == files.pipeStatus.st_dev && status.st_ino == files.pipeStatus.st_ino);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_CHECK(MoreUNIXSetSIGPIPEIgnored() == 0);
    SentFiles &files = Files();
    files.devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int ends[2];
    FUZZ_CHECK(files.devNull >= 0 && pipe2(ends, O_CLOEXEC) == 0);
    files.pipeRead = ends[0];
    files.pipeWrite = ends[1];
    FUZZ_CHECK(fstat(files.devNull, &files.devNullStatus) == 0 && fstat(files.pipeRead, &files.pipeStatus) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::ByteReader input(data, size);
    std::vector<Message> messages(input.Byte() % 17);
    for (Message &message : messages) {
        message.kind = static_cast<Kind>(input.Byte() % static_cast<uint8_t>(Kind::kCount));
        message.dataByte = input.Byte();
        message.argument = input.Byte();
    }
    // Up to what the socket's buffer takes at once, so that one thread can send and receive.
    const std::string frameBytes = input.Bytes(std::min<size_t>(input.Remaining(), 65536));

    const int before = fuzzsupport::CountOpenDescriptors();
    int ends[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    CFDictionaryRef response = nullptr;
    SendAll(ends[1], frameBytes, messages);
    const OSStatus err = CopyDictionaryTranslatingDescriptors(ends[0], &response);
    close(ends[0]);

    FUZZ_CHECK((err == noErr) == (response != nullptr));
    if (response != nullptr) {
        auto listed = static_cast<CFTypeRef>(CFDictionaryGetValue(response, kDescriptorArrayKey));
        if (listed != nullptr) {
            FUZZ_CHECK(CFGetTypeID(listed) == CFArrayGetTypeID());
            auto array = static_cast<CFArrayRef>(listed);
            std::set<int> seen;
            for (CFIndex i = 0; i < CFArrayGetCount(array); i++) {
                auto number = static_cast<CFTypeRef>(CFArrayGetValueAtIndex(array, i));
                int fd = -1;
                FUZZ_CHECK(CFGetTypeID(number) == CFNumberGetTypeID());
                FUZZ_CHECK(CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberIntType, &fd));
                FUZZ_CHECK(fd >= 0 && seen.insert(fd).second);
                FUZZ_CHECK((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
                FUZZ_CHECK(IsOneOfTheSentFiles(fd));
            }
            MoreSecCloseDescriptorArray(array);
        }
        CFRelease(response);
    }
    FUZZ_CHECK(fuzzsupport::CountOpenDescriptors() == before);
    return 0;
}
