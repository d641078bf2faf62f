// The path of the running executable, from the file the kernel started (/proc/self/exe).
#pragma once

#include <cstdint>

// With buf null or *bufsize too small, stores the needed size (with the terminator) in
// *bufsize and returns -1; otherwise fills buf with the NUL-terminated path and returns 0.
// When the path cannot be had at all, *bufsize becomes 0 and the result is -1.
int GetExecutablePath(char *buf, uint32_t *bufsize);
