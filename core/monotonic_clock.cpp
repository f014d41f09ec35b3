/*
 * Reads CLOCK_MONOTONIC and cuts it down to whole milliseconds in 64 bits.
 */
#include "core/monotonic_clock.h"

#include <ctime>

uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
