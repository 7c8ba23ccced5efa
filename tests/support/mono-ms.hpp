#pragma once
/*
 * Milliseconds on the monotonic clock, for measuring how long a step took: wall-clock steps
 * (NTP, a device without RTC setting its time) must not show up as delays.
 */
#include <ctime>

inline long long monoMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
