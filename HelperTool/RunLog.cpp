/*
 * Writes the run log to standard error, putting a fixed-width local timestamp before each line.
 */
#include "HelperTool/RunLog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

void WriteLogTimestamp()
{
    // 20 characters and the terminator; the stamp is never shortened.
    char stamp[21];
    const time_t now = time(nullptr);
    struct tm local {};
    // Any failure, or a stamp of another length, gives the 19-character placeholder padded with a
    // space to 20.
    if (localtime_r(&now, &local) == nullptr || strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S ", &local) != 20) {
        std::snprintf(stamp, sizeof(stamp), "%-20s", "0000-00-00 00:00:00");
    }
    std::fputs(stamp, stderr);
}

void WriteLogLine(const char *format, ...)
{
    WriteLogTimestamp();
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}
