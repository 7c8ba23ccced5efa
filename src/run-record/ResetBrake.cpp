/*
 * Carries a count of verdict-ended runs from one run to the next: ResetBrake_countAtStart derives
 * it, ResetBrake_begin must then set up the state with it, and ResetBrake_round clears it after a
 * long enough healthy stretch.
 */
#include "run-record/ResetBrake.hpp"

#include "exception/exception-posix.hpp"

uint32_t ResetBrake_countAtStart(ResetBrakePreviousEnd end, bool newBoot, uint32_t previousCount)
{
    switch (end) {
    // At UINT32_MAX the count stays put: wrapping to 0 would release the brake.
    case ResetBrakePreviousEnd::Verdict:
        // The same boot: the verdict's reset has not come yet (the daemon was restarted meanwhile).
        return newBoot && previousCount < UINT32_MAX ? previousCount + 1 : previousCount;
    case ResetBrakePreviousEnd::Cleared:
        return 0;
    case ResetBrakePreviousEnd::Other:
        break;
    }
    return previousCount;
}

void ResetBrake_begin(ResetBrake* me, uint32_t limit, uint32_t count)
{
    kx_assert(me != NULL);
    me->limit = limit;
    me->count = count;
    // The minimum keeps limit 0 from engaging, as count >= 0 always holds. Limit 3 engages at
    // count 3, not at 2.
    me->engaged = limit >= RESET_BRAKE_MIN_RUNS && count >= limit;
    me->windowReached = false;
    me->healthySinceUs = -1;
}

bool ResetBrake_round(ResetBrake* me, bool healthy, int64_t nowUs)
{
    kx_assert(me != NULL);
    if (!healthy) {
        me->healthySinceUs = -1;
        return false;
    }
    if (me->healthySinceUs < 0) {
        me->healthySinceUs = nowUs;
    }
    // With a count of 0 there is nothing to clear, so no round reports true. Otherwise a stretch
    // begun at 5 s completes at 605 s.
    if (me->windowReached || me->count == 0 || nowUs - me->healthySinceUs < RESET_BRAKE_HEALTHY_WINDOW_US) {
        return false;
    }
    me->windowReached = true;
    me->count = 0;
    me->engaged = false;
    return true;
}
