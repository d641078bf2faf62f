#include "MoreSecurity/MoreUNIX.h"

#include <cerrno>
#include <csignal>
#include <type_traits>
#include <unistd.h>

#include "Platform/Assert/Assert.h"

int MoreUNIXErrno(int result)
{
    int err = 0;
    if (result < 0) {
        err = errno;
        HLV_ASSERT(err != 0);
    }
    return err;
}

namespace {

// The one loop that moves bytes. transfer is read or write.
template <typename Buffer, typename Transfer>
int MoveExactly(int fd, Buffer *buf, size_t bufSize, size_t *bytesMoved, Transfer transfer, bool isRead)
{
    auto *position = reinterpret_cast<std::conditional_t<std::is_const_v<Buffer>, const char, char> *>(buf);
    size_t remaining = bufSize;
    int err = 0;
    while (remaining > 0 && err == 0) {
        const ssize_t bytesThisTime = transfer(fd, position, remaining);
        if (bytesThisTime > 0) {
            position += bytesThisTime;
            remaining -= static_cast<size_t>(bytesThisTime);
        } else if (bytesThisTime == 0) {
            // read: end of stream. write: the platform never reports 0 for a non-empty buffer.
            HLV_ASSERT(isRead);
            err = EPIPE;
        } else {
            HLV_ASSERT(bytesThisTime == -1);
            err = MoreUNIXErrno(static_cast<int>(bytesThisTime));
            if (err == EINTR) {
                err = 0;
            } else if (isRead && err == ECONNRESET) {
                // Linux's answer when the peer closed with our bytes unread: it has gone,
                // exactly as end of stream says, and callers fold both the same way.
                err = EPIPE;
            }
        }
    }
    if (bytesMoved != nullptr) {
        *bytesMoved = bufSize - remaining;
    }
    return err;
}

} // namespace

int MoreUNIXRead(int fd, void *buf, size_t bufSize, size_t *bytesRead)
{
    HLV_ASSERT(fd >= 0);
    HLV_ASSERT(buf != nullptr);
    return MoveExactly(fd, buf, bufSize, bytesRead,
                       [](int d, char *p, size_t n) { return read(d, p, n); }, true);
}

int MoreUNIXWrite(int fd, const void *buf, size_t bufSize, size_t *bytesWritten)
{
    HLV_ASSERT(fd >= 0);
    HLV_ASSERT(buf != nullptr);
    // A closed peer must show as EPIPE, not end the process.
    struct sigaction currentSignalState {};
    const int junk = sigaction(SIGPIPE, nullptr, &currentSignalState);
    HLV_ASSERT(junk == 0);
    HLV_ASSERT(currentSignalState.sa_handler == SIG_IGN);
    return MoveExactly(fd, buf, bufSize, bytesWritten,
                       [](int d, const char *p, size_t n) { return write(d, p, n); }, false);
}

int MoreUNIXSetSIGPIPEIgnored()
{
    struct sigaction signalState {};
    int err = MoreUNIXErrno(sigaction(SIGPIPE, nullptr, &signalState));
    if (err == 0) {
        signalState.sa_handler = SIG_IGN; // mask and flags stay as they were
        err = MoreUNIXErrno(sigaction(SIGPIPE, &signalState, nullptr));
    }
    return err;
}
