#include "Platform/PowerEvents/PowerEventStore.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Platform/Assert/Assert.h"

namespace powerevents {

const CFStringRef kScheduledByKey = CFSTR("scheduledby");
const CFStringRef kTimeKey = CFSTR("time");
const CFStringRef kEventTypeKey = CFSTR("eventtype");

namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kStoreMode = 0644;

struct FreeDeleter {
    void operator()(void *bytes) const { std::free(bytes); }
};

// Reads until end of file or until the buffer is full; the count read, or -1 with errno.
ssize_t ReadUpTo(int fd, UInt8 *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, buffer + done, size - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool WriteAll(int fd, const UInt8 *bytes, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, bytes + done, size - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// A directory we may write in as root: nobody but root can swap what is inside.
bool IsTrustedDirectory(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    return S_ISDIR(status.st_mode) && status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsEventDictionary(CFTypeRef value)
{
    if (CFGetTypeID(value) != kCFDictionaryTypeID) return false;
    const auto dict = static_cast<CFDictionaryRef>(value);
    const void *owner = CFDictionaryGetValue(dict, kScheduledByKey);
    const void *time = CFDictionaryGetValue(dict, kTimeKey);
    const void *type = CFDictionaryGetValue(dict, kEventTypeKey);
    return owner != nullptr && CFGetTypeID(static_cast<CFTypeRef>(owner)) == kCFStringTypeID &&
           time != nullptr && CFGetTypeID(static_cast<CFTypeRef>(time)) == kCFDateTypeID &&
           type != nullptr && CFGetTypeID(static_cast<CFTypeRef>(type)) == kCFStringTypeID;
}

} // namespace

const char *StoreFileName(const char *storePath)
{
    const char *slash = std::strrchr(storePath, '/');
    return slash == nullptr ? storePath : slash + 1;
}

IOReturn OpenStoreDirectory(const char *storePath, bool create, ScopedFd &directory)
{
    HLV_ASSERT(storePath[0] == '/' && !directory.IsValid());

    // Split "/parent/leaf/name"; only the leaf is opened without following symlinks, since
    // the ancestors are the system's own directories.
    char parent[PATH_MAX];
    const size_t length = std::strlen(storePath);
    HLV_ASSERT(length < sizeof(parent));
    std::memcpy(parent, storePath, length + 1);
    char *slash = std::strrchr(parent, '/');
    while (slash > parent && slash[-1] == '/') slash--;
    *slash = '\0';

    ScopedFd leafFd;
    if (parent[0] == '\0') {
        leafFd.Reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
        slash = std::strrchr(parent, '/');
        const char *leaf = slash + 1;
        while (slash > parent && slash[-1] == '/') slash--;
        *slash = '\0';
        ScopedFd parentFd(::open(parent[0] == '\0' ? "/" : parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parentFd.IsValid()) {
            return (errno == ENOENT && !create) ? kIOReturnNotFound : kIOReturnError;
        }
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        leafFd.Reset(::openat(parentFd.Get(), leaf, kFlags));
        if (!leafFd.IsValid() && errno == ENOENT) {
            if (!create) return kIOReturnNotFound;
            // The file-creation mask may be 077; the mode is set explicitly once it exists.
            const bool made = ::mkdirat(parentFd.Get(), leaf, kDirectoryMode) == 0;
            if (!made && errno != EEXIST) return kIOReturnError;
            leafFd.Reset(::openat(parentFd.Get(), leaf, kFlags));
            if (made && leafFd.IsValid() &&
                (::fchown(leafFd.Get(), 0, 0) != 0 || ::fchmod(leafFd.Get(), kDirectoryMode) != 0)) {
                return kIOReturnError;
            }
        }
    }
    if (!leafFd.IsValid() || !IsTrustedDirectory(leafFd.Get())) {
        return kIOReturnError;
    }
    directory = std::move(leafFd);
    return kIOReturnSuccess;
}

IOReturn LockStoreDirectory(int directory)
{
    while (::flock(directory, LOCK_EX) != 0) {
        if (errno != EINTR) return kIOReturnError;
    }
    return kIOReturnSuccess;
}

IOReturn CopyStoreEvents(int directory, const char *name, CFArrayRef *events)
{
    HLV_ASSERT(events != nullptr && *events == nullptr);

    // Non-blocking so that a FIFO in place of the file cannot stall us.
    ScopedFd file(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.IsValid()) {
        if (errno != ENOENT) return kIOReturnError;
        *events = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
        return *events != nullptr ? kIOReturnSuccess : kIOReturnError;
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<unsigned long long>(status.st_size) > kPowerEventStoreMaxBytes) {
        return kIOReturnError;
    }
    // One byte of room beyond the size shows a file that grew after fstat.
    const size_t room = static_cast<size_t>(status.st_size) + 1;
    std::unique_ptr<UInt8, FreeDeleter> buffer(static_cast<UInt8 *>(std::malloc(room)));
    if (buffer == nullptr) return kIOReturnError;
    const ssize_t got = ReadUpTo(file.Get(), buffer.get(), room);
    if (got < 0 || static_cast<size_t>(got) == room) return kIOReturnError;

    ScopedCF<CFDataRef> xml(CFDataCreateWithBytesNoCopy(nullptr, buffer.get(), got, kCFAllocatorNull));
    if (xml.Get() == nullptr) return kIOReturnError;
    ScopedCF<CFPropertyListRef> list(
        CFPropertyListCreateFromXMLData(nullptr, xml.Get(), kCFPropertyListImmutable, nullptr));
    if (list.Get() == nullptr || CFGetTypeID(list.Get()) != kCFArrayTypeID) return kIOReturnError;

    // An element we do not understand makes the whole store suspect: refusing it keeps a
    // later rewrite from dropping what we failed to read.
    const auto array = static_cast<CFArrayRef>(list.Get());
    for (CFIndex i = 0, count = CFArrayGetCount(array); i < count; i++) {
        if (!IsEventDictionary(static_cast<CFTypeRef>(CFArrayGetValueAtIndex(array, i)))) {
            return kIOReturnError;
        }
    }
    *events = static_cast<CFArrayRef>(list.Release());
    return kIOReturnSuccess;
}

IOReturn ReplaceStoreEvents(int directory, const char *name, CFArrayRef events)
{
    ScopedCF<CFDataRef> xml(CFPropertyListCreateXMLData(nullptr, events));
    if (xml.Get() == nullptr) return kIOReturnError;
    const size_t length = static_cast<size_t>(CFDataGetLength(xml.Get()));
    // Never write what we would refuse to read back.
    if (length > kPowerEventStoreMaxBytes) return kIOReturnError;

    char temporary[NAME_MAX + 1];
    const int nameLength = std::snprintf(temporary, sizeof(temporary), "%s.new", name);
    if (nameLength < 0 || static_cast<size_t>(nameLength) >= sizeof(temporary)) return kIOReturnError;

    // Under the lock no one else writes here, so a leftover is from a crashed run.
    if (::unlinkat(directory, temporary, 0) != 0 && errno != ENOENT) return kIOReturnError;
    ScopedFd file(::openat(directory, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStoreMode));
    if (!file.IsValid()) return kIOReturnError;

    const bool written = ::fchown(file.Get(), 0, 0) == 0 && ::fchmod(file.Get(), kStoreMode) == 0 &&
                         WriteAll(file.Get(), CFDataGetBytePtr(xml.Get()), length) &&
                         ::fsync(file.Get()) == 0 && file.Close() == 0 &&
                         ::renameat(directory, temporary, directory, name) == 0;
    if (!written) {
        ::unlinkat(directory, temporary, 0);
        return kIOReturnError;
    }
    // The rename is durable only once the directory is.
    return ::fsync(directory) == 0 ? kIOReturnSuccess : kIOReturnError;
}

} // namespace powerevents
