#include "Platform/Clock/Clock.h"

#include <ctime>

#include "Platform/Assert/Assert.h"

uint64_t UpTime()
{
    timespec now{};
    // Cannot fail for a clock the kernel always has and a valid pointer.
    int status = clock_gettime(CLOCK_MONOTONIC, &now);
    HLV_ASSERT(status == 0);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint32_t TickCount()
{
    const uint64_t nanoseconds = UpTime();
    // Split so that multiplying by 60 cannot overflow however long the machine has run.
    const uint64_t seconds = nanoseconds / 1000000000u;
    const uint64_t rest = nanoseconds % 1000000000u;
    return static_cast<uint32_t>(seconds * 60u + rest * 60u / 1000000000u);
}
