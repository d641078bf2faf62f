// Identity of a process as the kernel reports it under /proc. The pid comes from another
// process, so every field read here is checked, never assumed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Platform/Authorization/AuthorizationInternal.h"

namespace {

// Both files are generated whole by the kernel on the first read, so one read of a buffer
// larger than the file returns all of it. A full buffer means we cannot be sure we saw the
// end, and counts as a failure.
constexpr size_t kProcFileBufferSize = 4096;

bool ReadProcFile(pid_t pid, const char *name, char *buffer, size_t size) {
    if (pid <= 0) {
        return false;
    }
    char path[64];
    int length = snprintf(path, sizeof(path), "/proc/%d/%s", static_cast<int>(pid), name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) {
        return false;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    ssize_t count;
    do {
        count = read(fd, buffer, size - 1);
    } while (count < 0 && errno == EINTR);
    close(fd);
    if (count <= 0 || static_cast<size_t>(count) >= size - 1) {
        return false;
    }
    buffer[count] = '\0';
    return memchr(buffer, '\0', static_cast<size_t>(count)) == nullptr;
}

// A run of decimal digits ending at a blank, newline or the end of the text; no sign, no
// leading blanks, no overflow.
bool ParseDecimal(const char *text, const char **end, uint64_t *value) {
    uint64_t result = 0;
    const char *cursor = text;
    while (*cursor >= '0' && *cursor <= '9') {
        uint64_t digit = static_cast<uint64_t>(*cursor - '0');
        if (result > (UINT64_MAX - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
        cursor++;
    }
    if (cursor == text) {
        return false;
    }
    *end = cursor;
    *value = result;
    return true;
}

}  // namespace

bool ReadProcessStartTime(pid_t pid, uint64_t *startTime) {
    char buffer[kProcFileBufferSize];
    if (!ReadProcFile(pid, "stat", buffer, sizeof(buffer))) {
        return false;
    }
    // "pid (comm) state ppid ...": comm may hold blanks and ')', so the last ')' ends it.
    const char *cursor = strrchr(buffer, ')');
    if (cursor == nullptr) {
        return false;
    }
    cursor++;
    // Field 3 (state) is the first after comm; the start time is field 22.
    constexpr int kFieldsBeforeStartTime = 22 - 3;
    for (int field = 0; field < kFieldsBeforeStartTime; field++) {
        if (*cursor != ' ') {
            return false;
        }
        cursor++;
        while (*cursor != ' ' && *cursor != '\0') {
            cursor++;
        }
    }
    if (*cursor != ' ') {
        return false;
    }
    const char *end = nullptr;
    uint64_t value = 0;
    if (!ParseDecimal(cursor + 1, &end, &value) || (*end != ' ' && *end != '\n')) {
        return false;
    }
    *startTime = value;
    return true;
}

bool ReadProcessRealUid(pid_t pid, uid_t *uid) {
    char buffer[kProcFileBufferSize];
    if (!ReadProcFile(pid, "status", buffer, sizeof(buffer))) {
        return false;
    }
    // The kernel escapes newlines in the "Name:" line, so a line start is a real one.
    static const char kUidLine[] = "\nUid:\t";
    const char *line = strstr(buffer, kUidLine);
    if (line == nullptr) {
        return false;
    }
    const char *end = nullptr;
    uint64_t value = 0;
    if (!ParseDecimal(line + sizeof(kUidLine) - 1, &end, &value) || *end != '\t' ||
        value >= static_cast<uint64_t>(static_cast<uid_t>(-1))) {
        return false;
    }
    *uid = static_cast<uid_t>(value);
    return true;
}
