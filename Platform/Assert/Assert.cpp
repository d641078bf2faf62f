#include "Platform/Assert/Assert.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

void HalvaneAssertionFailed(const char *function, const char *file, int line,
                            const char *expression) noexcept
{
    // Formatted into a stack buffer and written with one write(2): no stdio buffering,
    // no allocation, so the message survives whatever state the process is in.
    char message[1024];
    int length = std::snprintf(message, sizeof(message),
                               "Assertion failed: (%s), function %s, file %s, line %d.\n",
                               expression, function, file, line);
    if (length > 0) {
        if (static_cast<size_t>(length) >= sizeof(message)) {
            length = sizeof(message) - 1;
        }
        ssize_t ignored = write(STDERR_FILENO, message, static_cast<size_t>(length));
        (void) ignored;
    }
    std::abort();
}
