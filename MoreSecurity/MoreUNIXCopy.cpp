/*
 * Copies a whole stream from one descriptor to another through one 64 KiB heap buffer. It also
 * copies a named file: it opens the source, creates or truncates the destination with the source's
 * permission bits, streams the contents with the descriptor copy, then sets the access and
 * modification times. Both rely on MoreUNIXRead reporting a finished source as EPIPE with the
 * short count, and on MoreUNIXWrite, which needs SIGPIPE ignored.
 */
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "MoreSecurity/MoreUNIX.h"
#include "Platform/Assert/Assert.h"

namespace {

// MoreUNIXRead keeps reading until the buffer is full or the source ends, so every pass except the
// last moves exactly this many bytes.
constexpr size_t kCopyBufferSize = 65536;

// Neither set-user-ID, set-group-ID nor sticky bits ever travel with a copy.
constexpr mode_t kCopiedModeMask = 0170777;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

} // namespace

int MoreUNIXCopyDescriptorToDescriptor(int source, int dest)
{
    HLV_ASSERT(source >= 0);
    HLV_ASSERT(dest >= 0);

    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char *>(std::malloc(kCopyBufferSize)));
    if (buffer == nullptr) {
        return ENOMEM;
    }
    int err;
    bool last;
    do {
        size_t bytesRead = 0;
        err = MoreUNIXRead(source, buffer.get(), kCopyBufferSize, &bytesRead);
        last = (err == EPIPE); // the source has ended: this pass's bytes, maybe none, are the last
        // Any other read error returns at once, and the bytes read during that failing pass are
        // not written.
        if (err != 0 && !last) {
            break;
        }
        // On the last pass bytesRead may be 0; MoveExactly then writes nothing and returns 0, so
        // the copy ends cleanly.
        err = MoreUNIXWrite(dest, buffer.get(), bytesRead, nullptr);
    } while (err == 0 && !last);
    return err;
}

int MoreUNIXCopyFile(const char *source, const char *dest)
{
    HLV_ASSERT(source != nullptr);
    HLV_ASSERT(dest != nullptr);

    struct stat sourceStat {};
    int err = MoreUNIXErrno(stat(source, &sourceStat));
    if (err != 0) {
        return err;
    }
    const int sourceFD = open(source, O_RDONLY | O_CLOEXEC);
    err = MoreUNIXErrno(sourceFD);
    if (err != 0) {
        return err;
    }
    // open() takes only the permission bits of the masked mode.
    const mode_t mode = (sourceStat.st_mode & kCopiedModeMask) & 07777;
    // The mode applies only when dest is created; an existing dest keeps its own permission bits
    // and is truncated. Example: source mode 0104755 masks to 0100755, then to 0755.
    const int destFD = open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    err = MoreUNIXErrno(destFD);
    if (err != 0) {
        const int junk = close(sourceFD);
        HLV_ASSERT(junk == 0);
        return err;
    }

    // The copy's error is kept while both descriptors are closed below, whatever it is.
    err = MoreUNIXCopyDescriptorToDescriptor(sourceFD, destFD);

    int junk = close(sourceFD);
    HLV_ASSERT(junk == 0);
    junk = close(destFD);
    HLV_ASSERT(junk == 0);

    // Times are set only after a full copy and after both closes, so no later write moves the
    // modification time; nanoseconds are cut to microseconds, so 1500 ns becomes 1.
    if (err == 0) {
        const timeval times[2] = {
            {sourceStat.st_atim.tv_sec, sourceStat.st_atim.tv_nsec / 1000},
            {sourceStat.st_mtim.tv_sec, sourceStat.st_mtim.tv_nsec / 1000},
        };
        err = MoreUNIXErrno(utimes(dest, times));
    }
    return err;
}
