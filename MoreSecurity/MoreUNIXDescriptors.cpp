/*
 * Passes one descriptor at a time over a UNIX-domain socket as a one-byte message carrying a
 * single SCM_RIGHTS control record. The reader checks the byte, the returned flags and the
 * record's shape strictly. When a message fails those checks, it closes any descriptors that
 * message delivered, so a rejected message leaves nothing open. Both sides retry on EINTR, and the
 * reader maps end of stream and a reset connection to EPIPE.
 */
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "MoreSecurity/MoreUNIX.h"
#include "Platform/Assert/Assert.h"

namespace {

// Room for exactly one descriptor, aligned as control messages need.
union DescriptorControl {
    // CMSG_SPACE counts the header and the trailing padding for one int, so this is exactly one
    // record's room.
    char bytes[CMSG_SPACE(sizeof(int))];
    // Never read; it only gives the bytes the cmsghdr alignment that CMSG_FIRSTHDR and CMSG_DATA
    // assume.
    struct cmsghdr align;
};

// A message that failed the checks still put its descriptors into this process: close them.
void CloseReceivedDescriptors(msghdr &message)
{
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        // Skipping records shorter than a bare header keeps the subtraction below from wrapping.
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS || header->cmsg_len < CMSG_LEN(0)) {
            continue;
        }
        // Example: a record built with CMSG_LEN(2 * sizeof(int)) gives count 2, and both
        // descriptors are closed.
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int descriptor;
            std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (descriptor >= 0) {
                close(descriptor);
            }
        }
    }
}

} // namespace

int MoreUNIXWriteDescriptor(int fd, int fdToWrite)
{
    HLV_ASSERT(fd >= 0);
    HLV_ASSERT(fdToWrite >= 0);

    unsigned char dataByte = kDescriptorMessageByte;
    iovec vector{&dataByte, 1};
    DescriptorControl control;
    // Zeroing clears the padding bytes inside the control buffer before they are sent.
    std::memset(&control, 0, sizeof(control));
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);
    // Not null, because msg_controllen covers at least one header.
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_len = CMSG_LEN(sizeof(int));
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    std::memcpy(CMSG_DATA(header), &fdToWrite, sizeof(int));

    int err;
    do {
        const ssize_t bytesSent = sendmsg(fd, &message, 0);
        // Any result other than 1 is treated as the -1 error return; on EINTR the same message is
        // sent again.
        if (bytesSent == 1) {
            err = 0;
        } else {
            HLV_ASSERT(bytesSent == -1);
            err = MoreUNIXErrno(static_cast<int>(bytesSent));
        }
    } while (err == EINTR);
    return err;
}

int MoreUNIXReadDescriptor(int fd, int *fdRead)
{
    HLV_ASSERT(fd >= 0);
    HLV_ASSERT(fdRead != nullptr);
    HLV_ASSERT(*fdRead == -1);

    unsigned char dataByte = 0;
    iovec vector{&dataByte, 1};
    DescriptorControl control;
    msghdr message{};
    int err;
    ssize_t bytesReceived;
    do {
        // Rebuilt on every pass because recvmsg rewrites msg_controllen and msg_flags, and a retry
        // must again offer the full buffer.
        std::memset(&control, 0, sizeof(control));
        message = msghdr{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof(control.bytes);
        // Close-on-exec from the moment it exists: the receiver may start programs.
        bytesReceived = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        // Zero bytes means the peer closed without sending a message.
        if (bytesReceived == 0) {
            err = EPIPE;
        } else if (bytesReceived == 1) {
            err = 0;
        } else {
            HLV_ASSERT(bytesReceived == -1);
            err = MoreUNIXErrno(static_cast<int>(bytesReceived));
            if (err == ECONNRESET) {
                err = EPIPE; // the sender went away, as end of stream says
            }
        }
    } while (err == EINTR);

    int received = -1;
    if (err == 0) {
        // Linux echoes MSG_CMSG_CLOEXEC in the returned flags; anything else means truncation.
        const int returnedFlags = message.msg_flags & ~MSG_CMSG_CLOEXEC;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        // A valid message has exactly one record of one int, the 'D' byte and no other flag. A
        // second descriptor overflows this buffer, sets MSG_CTRUNC and fails here.
        if (message.msg_controllen != sizeof(control.bytes) || dataByte != kDescriptorMessageByte ||
            returnedFlags != 0 || header == nullptr || header->cmsg_len != CMSG_LEN(sizeof(int)) ||
            header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            err = EINVAL;
        } else {
            std::memcpy(&received, CMSG_DATA(header), sizeof(int));
            if (received < 0) {
                err = EINVAL;
            }
        }
        if (err != 0) {
            // Runs on the received message, so descriptors from a record of the wrong shape are
            // closed too; received goes back to -1.
            CloseReceivedDescriptors(message);
            received = -1;
        }
    }
    if (err == 0) {
        *fdRead = received;
    }
    // Holds because *fdRead was -1 on entry and is written only on success, with a non-negative
    // value.
    HLV_ASSERT((err == 0) == (*fdRead >= 0));
    return err;
}
