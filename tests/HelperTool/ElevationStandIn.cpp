// Stands in for pkexec. It is started as pkexec would be, with the tool's path and
// "--self-repair"; here the "path" says how this privileged copy ends: an exit status, "kill"
// (killed by a signal), or "stranger" (reports a process id that is not its own).
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    const char *how = argc > 1 ? argv[1] : "0";
    const bool stranger = std::strcmp(how, "stranger") == 0;
    const int32_t pid = stranger ? 1 : static_cast<int32_t>(getpid());
    if (write(STDOUT_FILENO, &pid, sizeof(pid)) != sizeof(pid)) return 100;
    if (std::strcmp(how, "kill") == 0) raise(SIGKILL);
    return stranger ? 0 : std::atoi(how);
}
