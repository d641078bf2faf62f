// The tool's run log is its standard error; each line of the tool's own opens with a stamp.
#pragma once

// Writes the current local time as "YYYY-MM-DD HH:MM:SS " (exactly 20 characters), no newline.
void WriteLogTimestamp();

// A stamped line: the stamp, then the formatted text.
void WriteLogLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
