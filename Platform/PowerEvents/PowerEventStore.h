// The file side of the power-event schedule: the checked store directory, its lock, and
// reading and atomically replacing the store. Private to this folder.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "Platform/CoreFoundation/CoreFoundation.h"
#include "Platform/PowerEvents/PowerEvents.h"

namespace powerevents {

// An owned descriptor; -1 is empty.
class ScopedFd {
public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : fd_(fd) {}
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    ScopedFd(ScopedFd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ScopedFd &operator=(ScopedFd &&other) noexcept
    {
        if (this != &other) {
            Reset(other.fd_);
            other.fd_ = -1;
        }
        return *this;
    }
    ~ScopedFd() { Reset(); }

    int Get() const { return fd_; }
    bool IsValid() const { return fd_ >= 0; }
    void Reset(int fd = -1)
    {
        if (fd_ >= 0) {
            // Never retried: on Linux the descriptor is gone even when close reports EINTR.
            ::close(fd_);
        }
        fd_ = fd;
    }
    // For files whose close may report a late write error: 0 or errno.
    int Close()
    {
        const int fd = fd_;
        fd_ = -1;
        return (fd < 0 || ::close(fd) == 0) ? 0 : errno;
    }

private:
    int fd_ = -1;
};

// An owned property-list reference, adopted from a Create or Copy call.
template <typename T> class ScopedCF {
public:
    ScopedCF() = default;
    explicit ScopedCF(T ref) : ref_(ref) {}
    ScopedCF(const ScopedCF &) = delete;
    ScopedCF &operator=(const ScopedCF &) = delete;
    ~ScopedCF()
    {
        if (ref_ != nullptr) CFRelease(ref_);
    }

    T Get() const { return ref_; }
    void Adopt(T ref)
    {
        if (ref_ != nullptr) CFRelease(ref_);
        ref_ = ref;
    }
    T Release()
    {
        T ref = ref_;
        ref_ = nullptr;
        return ref;
    }

private:
    T ref_ = nullptr;
};

extern const CFStringRef kScheduledByKey;
extern const CFStringRef kTimeKey;
extern const CFStringRef kEventTypeKey;

// Opens the directory of storePath without following a symlink in its last component,
// creating it (root, 0755) when create is set. kIOReturnNotFound when it is absent and
// create is not set; kIOReturnError when it is no directory, not root's, or writable by
// group or others.
IOReturn OpenStoreDirectory(const char *storePath, bool create, ScopedFd &directory);

IOReturn LockStoreDirectory(int directory);

// The events of the store file name in directory: an empty array when there is no file,
// kIOReturnError when it is too large, unreadable, or not an array of event dictionaries.
IOReturn CopyStoreEvents(int directory, const char *name, CFArrayRef *events);

// Writes events beside the store, flushes, renames over it and flushes the directory.
// Call with the directory locked.
IOReturn ReplaceStoreEvents(int directory, const char *name, CFArrayRef events);

// The last component of storePath.
const char *StoreFileName(const char *storePath);

} // namespace powerevents
