#pragma once
/*
 * The brake for reset loops (--reset-loop=N). A broker fault that comes back at every boot would
 * reset the device for ever, and nobody could reach it to mend it. The run record counts the runs
 * in a row that ended in the daemon's own verdict (a wrong or a silent broker) followed by a new
 * boot; from N on, the run still arms and feeds the watchdog, but on the loop's liveness only: a
 * hung daemon or kernel still resets the device, a wrong answer no longer does. An orderly stop,
 * or RESET_BRAKE_HEALTHY_WINDOW_US of healthy supervision, clears the count.
 *
 * Pure logic: the clock comes from the caller, so that the window can be checked without waiting.
 */
#include <cstdint>

// Off: the default, a wrong answer stops the feeding for good.
constexpr uint32_t RESET_BRAKE_OFF = 0;
// Fewer would hold back the reset of a single fault.
constexpr uint32_t RESET_BRAKE_MIN_RUNS = 2;
// Healthy supervision that clears the count: every round answered correctly for this long.
constexpr int64_t RESET_BRAKE_HEALTHY_WINDOW_US = 10LL * 60 * 1000000;

struct ResetBrake {
    uint32_t limit;             // N of --reset-loop, RESET_BRAKE_OFF when not given
    uint32_t count;             // runs in a row that ended in a verdict and a new boot
    bool engaged;               // the count reached the limit at the start of this run
    bool windowReached;         // the healthy window was reached in this run: the count is 0
    int64_t healthySinceUs;     // the first round of the current healthy stretch; -1 in none
};

// The count this run starts with, from the end of the previous run: a verdict (wrong or silent
// broker) followed by a new boot adds one; an orderly stop or a healthy window reached clears it;
// any other end (killed, status 255, a marked shutdown) keeps it.
enum class ResetBrakePreviousEnd : uint8_t { Verdict, Cleared, Other };
uint32_t ResetBrake_countAtStart(ResetBrakePreviousEnd end, bool newBoot, uint32_t previousCount);

// limit: RESET_BRAKE_OFF or at least RESET_BRAKE_MIN_RUNS.
void ResetBrake_begin(ResetBrake* me, uint32_t limit, uint32_t count);
// A round begins; healthy: the round before it ended with a correct answer. True once, at the
// round that completes the healthy window: the count is cleared and the brake released.
bool ResetBrake_round(ResetBrake* me, bool healthy, int64_t nowUs);
