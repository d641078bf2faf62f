// Stands in for the helper tool behind pkexec: reports its pid (native order, as the tool
// does), then its real and effective uid, then echoes its input until the input ends.
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

bool WriteAll(const void *bytes, size_t length) {
    const char *cursor = static_cast<const char *>(bytes);
    while (length > 0) {
        ssize_t written = write(STDOUT_FILENO, cursor, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        cursor += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

int main() {
    int32_t header[3] = {static_cast<int32_t>(getpid()), static_cast<int32_t>(getuid()),
                         static_cast<int32_t>(geteuid())};
    if (!WriteAll(header, sizeof(header))) {
        return 1;
    }
    char buffer[256];
    for (;;) {
        ssize_t count = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return 1;
        }
        if (count == 0) {
            return 0;
        }
        if (!WriteAll(buffer, static_cast<size_t>(count))) {
            return 1;
        }
    }
}
