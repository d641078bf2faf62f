/*
 * Implements idle-sleep assertions with logind idle block inhibitors, reached over the system bus
 * or over a test bus when an address is set. Creating an assertion asks logind for the lock and
 * stores our duplicate of the returned descriptor in a table under a fresh identifier. Releasing
 * removes the entry and closes the descriptor. One mutex guards the table, the last identifier and
 * the test address.
 */
#include "Platform/SleepAssertions/SleepAssertions.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

struct BusCloser {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
struct ScopedBusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ScopedBusError() { sd_bus_error_free(&error); }
};

// Descriptor of each lock this process holds, by identifier. A desktop application may
// take and release assertions from more than one thread, hence the mutex.
std::mutex gTableMutex;
std::map<IOPMAssertionID, int> gLocks;
// The identifier handed out most recently; the search for the next identifier starts one above it.
IOPMAssertionID gLastID = 0;
std::string gTestBusAddress;

// The address is copied under the mutex, and the lock is dropped before connecting, so a slow
// connection does not hold up assertion calls on other threads.
int OpenBus(sd_bus **result)
{
    std::string address;
    try {
        std::lock_guard<std::mutex> guard(gTableMutex);
        address = gTestBusAddress;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    if (address.empty()) {
        return sd_bus_open_system(result);
    }
    sd_bus *bus = nullptr;
    int status = sd_bus_new(&bus);
    if (status < 0) {
        return status;
    }
    std::unique_ptr<sd_bus, BusCloser> owned(bus);
    // The chain stops at the first negative status and returns it; owned then closes the
    // half-set-up bus.
    if ((status = sd_bus_set_address(bus, address.c_str())) < 0 || (status = sd_bus_set_bus_client(bus, 1)) < 0 ||
        (status = sd_bus_start(bus)) < 0) {
        return status;
    }
    *result = owned.release();
    return 0;
}

// An exact byte comparison, so case matters.
bool IsType(CFStringRef type, const char *name)
{
    CFIndex length = 0;
    const char *bytes = CFStringGetUTF8Bytes(type, &length);
    return static_cast<size_t>(length) == std::strlen(name) && std::memcmp(bytes, name, static_cast<size_t>(length)) == 0;
}

// Asks logind for an idle block lock; on success *lockFd is our own close-on-exec copy.
IOReturn TakeIdleLock(const char *who, const char *why, int *lockFd)
{
    sd_bus *rawBus = nullptr;
    if (OpenBus(&rawBus) < 0) {
        return kIOReturnError;
    }
    std::unique_ptr<sd_bus, BusCloser> bus(rawBus);
    ScopedBusError error;
    sd_bus_message *rawReply = nullptr;
    int status = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "Inhibit", &error.error, &rawReply, "ssss",
                                    "idle", who, why, "block");
    std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
    if (status < 0) {
        // An access-denied reply from logind maps to kIOReturnNotPrivileged; every other call
        // failure is kIOReturnError.
        return sd_bus_error_has_name(&error.error, SD_BUS_ERROR_ACCESS_DENIED) ? kIOReturnNotPrivileged
                                                                               : kIOReturnError;
    }
    int borrowed = -1; // belongs to the reply
    if (sd_bus_message_read(reply.get(), "h", &borrowed) < 0) {
        return kIOReturnError;
    }
    // The received descriptor closes with the reply, so it is duplicated. The copy is numbered 3
    // or above and is close-on-exec, so a spawned program does not inherit the lock.
    int fd = fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        return kIOReturnError;
    }
    *lockFd = fd;
    return kIOReturnSuccess;
}

} // namespace

IOReturn IOPMAssertionCreateWithName(CFStringRef assertionType, IOPMAssertionLevel level,
                                     CFStringRef assertionName, IOPMAssertionID *assertionID)
{
    if (assertionType == nullptr || assertionName == nullptr || assertionID == nullptr) {
        return kIOReturnBadArgument;
    }
    // NetworkClientActive is recognised but reported as unsupported; any other type, or any level
    // other than on, is a bad argument.
    if (IsType(assertionType, "NetworkClientActive")) {
        return kIOReturnUnsupported;
    }
    if (!IsType(assertionType, "PreventUserIdleSystemSleep") || level != kIOPMAssertionLevelOn) {
        return kIOReturnBadArgument;
    }
    const char *who = CFStringGetUTF8Bytes(assertionName, nullptr);
    int fd = -1;
    // The bus call runs outside the mutex; the table is locked only to record the result.
    IOReturn result = TakeIdleLock(who, "PreventUserIdleSystemSleep", &fd);
    if (result != kIOReturnSuccess) {
        return result;
    }
    try {
        std::lock_guard<std::mutex> guard(gTableMutex);
        // For example, with gLastID at 5 and 6 still held, the new identifier is 7 and gLastID
        // becomes 7.
        IOPMAssertionID id = gLastID;
        do {
            ++id; // wraps; 0 and identifiers still held are skipped
        } while (id == kIOPMNullAssertionID || gLocks.count(id) != 0);
        gLocks.emplace(id, fd);
        gLastID = id;
        *assertionID = id;
    } catch (const std::bad_alloc &) {
        // If the lock cannot be recorded, our copy is closed so that no inhibitor is left open
        // without an identifier.
        close(fd);
        return kIOReturnError;
    }
    return kIOReturnSuccess;
}

IOReturn IOPMAssertionRelease(IOPMAssertionID assertionID)
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(gTableMutex);
        // An unknown or already released identifier gives kIOReturnNotFound, so a second release
        // of the same identifier changes nothing.
        auto entry = gLocks.find(assertionID);
        if (entry == gLocks.end()) {
            return kIOReturnNotFound;
        }
        fd = entry->second;
        gLocks.erase(entry);
    }
    close(fd); // never retried: the descriptor is gone whatever close reports
    return kIOReturnSuccess;
}

// Null or an empty address selects the system bus again; if allocation fails, the address is
// cleared, which also selects the system bus.
void SleepAssertionsUseBusAddressForTesting(const char *address)
{
    std::lock_guard<std::mutex> guard(gTableMutex);
    try {
        gTestBusAddress = address != nullptr ? address : "";
    } catch (const std::bad_alloc &) {
        gTestBusAddress.clear();
    }
}
