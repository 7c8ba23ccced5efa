#pragma once
/*
 * The monotonic clock, for measuring when a step happened against when it was due: wall-clock
 * steps (NTP, a device without RTC setting its time) must not show up as delays. The loop's timers
 * count on the same clock (CLOCK_MONOTONIC), so a due time computed from these readings is the one
 * the loop works with.
 */
#include <ctime>

inline long long monoMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

inline long long monoUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// What a loaded machine, or the emulator the armhf build runs its unit tests under, may add to one
// wake-up: a timer (or what a timer sets off) served more than this after it was due fails a test.
// The other way there is no allowance: nothing may be served before it is due. A reading is
// rounded down, like the due time it is compared with, so a step observed in the very millisecond
// it was due counts as on time (compare with >=, never >).
constexpr long long WAKE_UP_LATE_MS = 250;
