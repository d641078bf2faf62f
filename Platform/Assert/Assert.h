// Assertions guard the program's own callers only: never data from another process,
// the user or the file system. A failed one names the function, file, line and
// expression on standard error and ends the process.
#pragma once

[[noreturn]] void HalvaneAssertionFailed(const char *function, const char *file, int line,
                                         const char *expression) noexcept;

#define HLV_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : HalvaneAssertionFailed(__func__, __FILE__, __LINE__, #expr))
