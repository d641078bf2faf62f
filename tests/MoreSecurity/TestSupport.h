// Small helpers shared by the framework's tests.
#pragma once

#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/CoreFoundation/CoreFoundation.h"

// A connected pair of UNIX-domain stream sockets, closed at the end of the scope.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~SocketPair()
    {
        CloseEnd(0);
        CloseEnd(1);
    }
    void CloseEnd(int i)
    {
        if (fds[i] >= 0) close(fds[i]);
        fds[i] = -1;
    }
};

inline int CountOpenDescriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') count++;
    }
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

inline std::string ToString(CFDataRef data)
{
    return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(data)), static_cast<size_t>(CFDataGetLength(data)));
}

// Writes a frame header announcing length and then body as is.
inline void WriteRawFrame(int fd, uint32_t length, const std::string &body)
{
    const unsigned char field[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                    static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    (void) !write(fd, field, 4);
    if (!body.empty()) (void) !write(fd, body.data(), body.size());
}

inline CFDictionaryRef MakeDictionary(CFStringRef key, CFTypeRef value)
{
    const void *keys[] = {key};
    const void *values[] = {value};
    return CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}
