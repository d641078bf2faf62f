// Time since start-up, from the monotonic clock (CLOCK_MONOTONIC): like the original
// platform's up-time it stands still while the machine sleeps and never goes back.
#pragma once

#include <cstdint>

// Nanoseconds since start-up.
uint64_t UpTime();

// Sixtieths of a second since start-up; wraps after about 2.27 years, as it always has.
uint32_t TickCount();
