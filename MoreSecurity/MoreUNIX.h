// POSIX helpers: reliable reads and writes, the SIGPIPE setting they depend on, errno
// conversion, descriptor messages, and stream and file copying. Every call returns an
// error number: 0, or an errno value.
#pragma once

#include <cstddef>

// 0 when result >= 0, else the current errno (which must be set).
int MoreUNIXErrno(int result);

// Read or write exactly bufSize bytes, resuming after EINTR. A stream that ends early gives
// EPIPE. bytesRead / bytesWritten, when given, receive the count actually moved.
int MoreUNIXRead(int fd, void *buf, size_t bufSize, size_t *bytesRead);
int MoreUNIXWrite(int fd, const void *buf, size_t bufSize, size_t *bytesWritten); // SIGPIPE must be ignored
int MoreUNIXSetSIGPIPEIgnored();

// One descriptor per message, as SCM_RIGHTS with one data byte 'D'.
constexpr unsigned char kDescriptorMessageByte = 'D';
int MoreUNIXWriteDescriptor(int fd, int fdToWrite);
int MoreUNIXReadDescriptor(int fd, int *fdRead); // *fdRead must be -1 on entry

// Copies everything from source until it ends; neither descriptor is closed.
int MoreUNIXCopyDescriptorToDescriptor(int source, int dest);
// Copies contents, permission bits (never set-user-ID, set-group-ID or sticky) and times.
int MoreUNIXCopyFile(const char *source, const char *dest);
