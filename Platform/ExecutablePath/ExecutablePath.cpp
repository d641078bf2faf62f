#include "Platform/ExecutablePath/ExecutablePath.h"

#include <climits>
#include <cstring>
#include <unistd.h>

int GetExecutablePath(char *buf, uint32_t *bufsize)
{
    // The link names the file the process was started from; it is read afresh each time
    // because nothing here may be cached across a re-execution.
    char path[PATH_MAX + 1];
    const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
    if (length <= 0) {
        *bufsize = 0;
        return -1;
    }
    const uint32_t needed = static_cast<uint32_t>(length) + 1;
    if (buf == nullptr || *bufsize < needed) {
        *bufsize = needed;
        return -1;
    }
    std::memcpy(buf, path, static_cast<size_t>(length));
    buf[length] = '\0';
    return 0;
}
