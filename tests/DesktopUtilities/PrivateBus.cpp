/*
 * Starts a dbus-daemon of its own from a generated config in a fresh temporary folder, reads its
 * address from a pipe, and runs dbusmock services on it, waiting until each owns its bus name.
 * Children are started through Spawn and ended through EndChild. Mock pids are kept in start
 * order, so the destructor stops them newest first, then the daemon, then removes the folder with
 * its config and socket.
 */
#include "tests/DesktopUtilities/PrivateBus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

// Supplies the inherited environment that each child gets before its extra entries.
extern char **environ;

namespace {

constexpr const char *kPython = "/usr/bin/python3"; // the system's, which has dbusmock

// Prepared before fork: the child only calls dup2, close, execve and _exit.
pid_t Spawn(const std::vector<std::string> &arguments, const std::vector<std::string> &extraEnvironment,
            int stdoutFd)
{
    // argv and envp only borrow the strings' buffers; the child executes before Spawn returns,
    // while the strings still exist.
    std::vector<char *> argv;
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **entry = environ; *entry != nullptr; entry++) {
        envp.push_back(*entry);
    }
    for (const std::string &entry : extraEnvironment) {
        envp.push_back(const_cast<char *>(entry.c_str()));
    }
    envp.push_back(nullptr);
    // A failed fork returns -1, which the caller sees as the pid.
    pid_t pid = fork();
    if (pid == 0) {
        if (stdoutFd >= 0) {
            dup2(stdoutFd, STDOUT_FILENO);
            close(stdoutFd);
        }
        execve(argv[0], argv.data(), envp.data());
        // Exit status 127 tells the parent that execve failed.
        _exit(127);
    }
    return pid;
}

bool NameHasOwner(const std::string &address, const std::string &name)
{
    // Opens a fresh connection for each query; any failure on the way reads as not owned.
    sd_bus *bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        return false;
    }
    bool owned = false;
    sd_bus_message *reply = nullptr;
    if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", name.c_str()) >= 0) {
        int has = 0;
        owned = sd_bus_message_read(reply, "b", &has) >= 0 && has;
    }
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return owned;
}

} // namespace

void EndChild(pid_t pid)
{
    if (pid <= 0) {
        return;
    }
    // SIGTERM asks the child to end; waitpid then reaps it, retrying when a signal interrupts the
    // wait.
    kill(pid, SIGTERM);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

PrivateBus::PrivateBus()
{
    char pattern[] = "/tmp/desktop-bus-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return;
    }
    // Set only after mkdtemp succeeded, so the destructor removes only a folder made here.
    directory_ = pattern;
    const std::string config = directory_ + "/bus.conf";
    {
        std::ofstream out(config);
        // No service directories: nothing on this bus is ever activated behind our back.
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:dir="
            << directory_
            << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
    }
    int pipeFds[2];
    // O_CLOEXEC keeps the read end out of the daemon; dup2 hands the write end over as stdout
    // without that flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return;
    }
    daemonPid_ = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                        "--print-address=1"},
                       {}, pipeFds[1]);
    // With the parent's write end closed, read sees end of file once the daemon exits or when the
    // fork failed, and the loop ends.
    close(pipeFds[1]);
    std::string line;
    char c;
    ssize_t got;
    // --print-address=1 writes the address to stdout, which is the pipe; it is read a byte at a
    // time up to the first newline.
    while ((got = read(pipeFds[0], &c, 1)) == 1 || (got < 0 && errno == EINTR)) {
        if (got == 1) {
            if (c == '\n') {
                break;
            }
            line += c;
        }
    }
    close(pipeFds[0]);
    address_ = line;
}

PrivateBus::~PrivateBus()
{
    // Mocks go first, newest first, while the bus they use still runs.
    while (!mockPids_.empty()) {
        StopLastMock();
    }
    EndChild(daemonPid_);
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

bool PrivateBus::StartMock(const std::vector<std::string> &arguments, const std::string &busName)
{
    if (address_.empty()) {
        return false;
    }
    std::vector<std::string> command = {kPython, "-m", "dbusmock"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    pid_t pid = Spawn(command, {"DBUS_SYSTEM_BUS_ADDRESS=" + address_, "DBUS_SESSION_BUS_ADDRESS=" + address_}, -1);
    if (pid < 0) {
        return false;
    }
    mockPids_.push_back(pid);
    // Readiness, not timing: python needs a moment to come up, and a dead mock ends the wait.
    for (int attempt = 0; attempt < 600; attempt++) {
        if (NameHasOwner(address_, busName)) {
            return true;
        }
        // A mock that has already exited is reaped here and dropped from the list.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            mockPids_.pop_back();
            return false;
        }
        usleep(50 * 1000);
    }
    return false;
}

void PrivateBus::StopLastMock()
{
    if (!mockPids_.empty()) {
        EndChild(mockPids_.back());
        mockPids_.pop_back();
    }
}
