// A private dbus-daemon for one test, with python-dbusmock services on it. Everything it
// starts it ends again, by process id, and its files go with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Empty when the daemon could not be started.
    const std::string &address() const { return address_; }

    // Runs python3 -m dbusmock with these arguments against this bus (as both its system and
    // session bus) and waits until busName is owned. False when it never shows up.
    bool StartMock(const std::vector<std::string> &arguments, const std::string &busName);

    // Stops one mock started by StartMock (the most recent one when several run).
    void StopLastMock();

private:
    std::string directory_;
    std::string address_;
    pid_t daemonPid_ = -1;
    std::vector<pid_t> mockPids_;
};

// Ends a child we started and collects it.
void EndChild(pid_t pid);
