// Timers on a real loop. Every expiry is measured on the monotonic clock against the time it was
// due, counted from a reading taken right before the timer was armed: never early (libevent runs
// a timer only once its clock has reached the expiry), and late by what a loaded machine adds to
// a wake-up at most. A loop holding nothing but stopped timers returns from EvtLoop_run by itself,
// which is how most cases here end without a guard.
#include "event/evt-loop.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <event2/event.h>
#include <gtest/gtest.h>

#include "mono-ms.hpp"
#include "null-call.hpp"
#include "capture-log.hpp"
#include "log-levels.hpp"
#include "guard-timer.hpp"
#include "owned-pipe.hpp"

namespace {

void workFor(long long ms)
{
    const timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
}

// Records every expiry of one timer; `onCall` is what its callback does at each call.
struct TimerProbe {
    EvtLoop* loop = nullptr;
    EvtTimer* timer = nullptr;
    int calls = 0;
    std::vector<long long> starts;
    std::vector<long long> ends;      // read after onCall: a re-arm by the loop comes later
    std::vector<long long> restarts;  // read by startAgain, right before it arms the timer
    std::function<void(TimerProbe&)> onCall;
};

// For a callback that starts its own timer (or another one) again: the new expiry is due one
// timeout after the reading taken here.
void startAgain(TimerProbe& p, EvtTimer* timer)
{
    p.restarts.push_back(monoMs());
    EvtLoop_startTimer(timer);
}

void onProbe(void* userData)
{
    auto* probe = static_cast<TimerProbe*>(userData);
    ++probe->calls;
    probe->starts.push_back(monoMs());
    if (probe->onCall) {
        probe->onCall(*probe);
    }
    probe->ends.push_back(monoMs());
}

class EvtLoopTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop_ = EvtLoop_create(log_.itf(), false);
        probe_.loop = loop_;
        helper_.loop = loop_;
    }

    void TearDown() override
    {
        EvtLoop_destroyTimer(probe_.timer);
        EvtLoop_destroyTimer(helper_.timer);
        EvtLoop_destroyTimer(guard_);
        EvtLoop_destroy(loop_);
    }

    EvtTimer* createProbe(uint32_t timeoutMs, bool periodic)
    {
        probe_.timer = EvtLoop_createAndRegisterTimer(loop_, onProbe, timeoutMs, periodic, &probe_);
        return probe_.timer;
    }

    // A second timer for what happens to the first one from outside its callback.
    EvtTimer* createHelper(uint32_t timeoutMs)
    {
        helper_.timer = EvtLoop_createAndRegisterTimer(loop_, onProbe, timeoutMs, false, &helper_);
        return helper_.timer;
    }

    // For checks that something does not happen: the loop is quit after ms.
    void startGuard(uint32_t ms)
    {
        EvtLoop_destroyTimer(guard_);
        guard_ = EvtLoop_createAndRegisterTimer(loop_, quitLoop, ms, false, loop_);
        EvtLoop_startTimer(guard_);
    }

    CaptureLog log_;
    EvtLoop* loop_ = nullptr;
    TimerProbe probe_;
    TimerProbe helper_;
    EvtTimer* guard_ = nullptr;
};

TEST_F(EvtLoopTimer, NewTimerIsStoppedAndDoesNotFire)
{
    for (const bool periodic : {false, true}) {
        SCOPED_TRACE(periodic ? "periodic" : "one-shot");
        EvtLoop_destroyTimer(probe_.timer);
        EvtTimer* timer = createProbe(3000, periodic);
        EXPECT_EQ(log_.lines().back().level, DEBUG);
        EXPECT_EQ(log_.lines().back().text, "event loop timer with 3000ms timeout successfully created");
        EXPECT_FALSE(EvtLoop_isTimerRunning(timer));
        EXPECT_EQ(EvtLoop_isTimerPeriodic(timer), periodic);
        EXPECT_EQ(EvtLoop_getTimerTimeout(timer), 3000u);

        const long long start = monoMs();
        EXPECT_EQ(EvtLoop_run(loop_), 0);
        EXPECT_LT(monoMs() - start, 2000);
        EXPECT_EQ(log_.lines().back().text, "No more events pending for event loop");
        EXPECT_EQ(probe_.calls, 0);
    }
}

struct TimeoutCase {
    uint32_t ms;
    long seconds;
    long microseconds;
};

void PrintTo(const TimeoutCase& c, std::ostream* os)
{
    *os << c.ms << " ms";
}

class EvtLoopTimerTimeout : public EvtLoopTimer, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(EvtLoopTimerTimeout, MillisecondsRoundTripExactly)
{
    const TimeoutCase& c = GetParam();
    EvtTimer* timer = createProbe(c.ms, false);
    EXPECT_EQ(static_cast<long>(timer->timeout.tv_sec), c.seconds);
    EXPECT_EQ(static_cast<long>(timer->timeout.tv_usec), c.microseconds);
    EXPECT_EQ(EvtLoop_getTimerTimeout(timer), c.ms);

    EvtLoop_setTimerTimeout(timer, 4321);
    EXPECT_EQ(EvtLoop_getTimerTimeout(timer), 4321u);
    EvtLoop_setTimerTimeout(timer, c.ms);
    EXPECT_EQ(EvtLoop_getTimerTimeout(timer), c.ms);

    // libevent takes every such timeout: the timer arms and disarms.
    EvtLoop_startTimer(timer);
    EXPECT_TRUE(EvtLoop_isTimerRunning(timer));
    EXPECT_TRUE(evtimer_pending(timer->evtRef->evt, nullptr));
    EvtLoop_stopTimer(timer);
    EXPECT_FALSE(EvtLoop_isTimerRunning(timer));
    EXPECT_FALSE(evtimer_pending(timer->evtRef->evt, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Values, EvtLoopTimerTimeout,
                         ::testing::Values(TimeoutCase{0, 0, 0}, TimeoutCase{1, 0, 1000},
                                           TimeoutCase{999, 0, 999000}, TimeoutCase{1000, 1, 0},
                                           TimeoutCase{1500, 1, 500000}, TimeoutCase{8000, 8, 0},
                                           // The largest: 4294967 s still fits a 32-bit seconds field,
                                           // but not its product with 1000 in a signed 32-bit value.
                                           TimeoutCase{UINT32_MAX, 4294967, 295000}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) {
                             return std::to_string(info.param.ms) + "ms";
                         });

class EvtLoopTimerOneShot : public EvtLoopTimer, public ::testing::WithParamInterface<TimeoutCase> {};

// Whole seconds and a fraction: on the device the timeout reaches libevent in the layout of its
// own C library, where a wrong one keeps the seconds (1500 ms would fire after 1 s) or loses them.
TEST_P(EvtLoopTimerOneShot, FiresOnceAfterItsTimeoutAndStops)
{
    const TimeoutCase& c = GetParam();
    EvtTimer* timer = createProbe(c.ms, false);
    const long long due = monoMs() + c.ms;
    EvtLoop_startTimer(timer);
    EXPECT_TRUE(EvtLoop_isTimerRunning(timer));

    EXPECT_EQ(EvtLoop_run(loop_), 0);
    ASSERT_EQ(probe_.calls, 1);
    EXPECT_GE(probe_.starts[0], due) << "fired early";
    EXPECT_LT(probe_.starts[0] - due, WAKE_UP_LATE_MS);
    EXPECT_FALSE(EvtLoop_isTimerRunning(timer));
    EXPECT_TRUE(log_.contains(DEBUG, "Calling registered user timer callback (timeout=" + std::to_string(c.seconds) +
                                         "s," + std::to_string(c.microseconds) + "us)..."));
    EXPECT_EQ(log_.lines().back().text, "No more events pending for event loop");
}

INSTANTIATE_TEST_SUITE_P(Values, EvtLoopTimerOneShot,
                         ::testing::Values(TimeoutCase{100, 0, 100000}, TimeoutCase{1500, 1, 500000}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) {
                             return std::to_string(info.param.ms) + "ms";
                         });

TEST_F(EvtLoopTimer, StartingAnArmedTimerPostponesItsSingleExpiry)
{
    EvtTimer* timer = createProbe(200, false);
    helper_.onCall = [timer](TimerProbe& h) { startAgain(h, timer); };
    EvtLoop_startTimer(timer);
    EvtLoop_startTimer(createHelper(100));

    EXPECT_EQ(EvtLoop_run(loop_), 0);
    ASSERT_EQ(helper_.calls, 1);
    ASSERT_EQ(probe_.calls, 1);
    // Due 200 ms after the second start, not after the first.
    const long long due = helper_.restarts[0] + 200;
    EXPECT_GE(probe_.starts[0], due) << "fired early";
    EXPECT_LT(probe_.starts[0] - due, WAKE_UP_LATE_MS);
}

TEST_F(EvtLoopTimer, PeriodicSeriesEndsWhenItsCallbackStopsIt)
{
    EvtTimer* timer = createProbe(30, true);
    probe_.onCall = [](TimerProbe& p) {
        EXPECT_TRUE(EvtLoop_isTimerRunning(p.timer));
        if (p.calls == 3) {
            EvtLoop_stopTimer(p.timer);
        }
    };
    const long long firstDue = monoMs() + 30;
    EvtLoop_startTimer(timer);

    // Nothing pending after the stop: the loop ends on its own.
    EXPECT_EQ(EvtLoop_run(loop_), 0);
    ASSERT_EQ(probe_.calls, 3);
    EXPECT_FALSE(EvtLoop_isTimerRunning(timer));
    // Each call due one period after the one before ended, when the loop armed the timer again.
    for (int i = 0; i < 3; ++i) {
        const long long due = i == 0 ? firstDue : probe_.ends[i - 1] + 30;
        EXPECT_GE(probe_.starts[i], due) << "call " << i << " came early";
        EXPECT_LT(probe_.starts[i] - due, WAKE_UP_LATE_MS) << "call " << i;
    }
}

// The watchdog's check timer: long work inside the callback, the next period after it.
void drainPipe(void* userData)
{
    char byte = 0;
    while (read(*static_cast<int*>(userData), &byte, 1) > 0) {
    }
}

class EvtLoopTimerPeriod : public EvtLoopTimer, public testing::WithParamInterface<bool> {};

// Due one period after the work ended, also when another source of the loop wakes it in the same
// round (libevent's clock of the round is then from before the work).
TEST_P(EvtLoopTimerPeriod, PeriodCountsFromTheEndOfTheCallback)
{
    const bool besideDescriptor = GetParam();
    Pipe pipe;
    int readEnd = pipe.readEnd();
    if (besideDescriptor) {
        EvtLoop_registerEPollEvent(loop_, readEnd, drainPipe, true, &readEnd);
        startGuard(3000);   // the pipe's registration keeps the loop going: quit below
    }
    EvtTimer* timer = createProbe(50, true);
    probe_.onCall = [&pipe, besideDescriptor, this](TimerProbe& p) {
        if (besideDescriptor) {
            ASSERT_EQ(1, write(pipe.writeEnd(), "x", 1));
        }
        workFor(100);
        if (p.calls == 3) {
            EvtLoop_stopTimer(p.timer);
            EvtLoop_quit(loop_);
        }
    };
    EvtLoop_startTimer(timer);

    EXPECT_EQ(EvtLoop_run(loop_), 0);
    ASSERT_EQ(probe_.calls, 3);
    // Due one period after the work ended: 150 ms after the call before began, not 50 ms.
    for (int i = 1; i < 3; ++i) {
        const long long due = probe_.ends[i - 1] + 50;
        EXPECT_GE(probe_.starts[i], due) << "call " << i << " came early";
        EXPECT_GE(probe_.starts[i], probe_.starts[i - 1] + 150) << "call " << i << " came early";
        EXPECT_LT(probe_.starts[i] - due, WAKE_UP_LATE_MS) << "call " << i;
    }
    if (besideDescriptor) {
        EvtLoop_unregisterEPollEvent(loop_, readEnd);
    }
}

INSTANTIATE_TEST_SUITE_P(Wakers, EvtLoopTimerPeriod, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BesideADescriptorEvent" : "Alone");
                         });

// A callback that keeps its own schedule: every call is due 100 ms after the previous one was
// due, although each call works for 60 ms. A re-arm from the end of the callback would put the
// fifth call at least 4 * 160 ms after the first; the schedule puts it at 400 ms.
TEST_F(EvtLoopTimer, TimerArmedForAPointInTimeKeepsItsScheduleDespiteSlowCallbacks)
{
    constexpr long long PERIOD_MS = 100;
    constexpr long long WORK_MS = 60;
    constexpr int CALLS = 6;
    // A re-arm from the end of each call would add the work of every call before: 300 ms by the
    // last one, more than one wake-up may be late.
    static_assert((CALLS - 1) * WORK_MS > WAKE_UP_LATE_MS, "the drift must show above the lateness");
    EvtTimer* timer = createProbe(static_cast<uint32_t>(PERIOD_MS), true);
    std::vector<long long> dues{monoMs() + PERIOD_MS};
    probe_.onCall = [&dues](TimerProbe& p) {
        workFor(WORK_MS);
        EvtLoop_stopTimer(p.timer);
        if (p.calls < CALLS) {
            dues.push_back(dues.back() + PERIOD_MS);
            EvtLoop_startTimerAt(p.timer, dues.back() * 1000);
            EXPECT_TRUE(EvtLoop_isTimerRunning(p.timer));
        }
    };
    EvtLoop_startTimerAt(timer, dues.front() * 1000);

    EXPECT_EQ(EvtLoop_run(loop_), 0);
    ASSERT_EQ(probe_.calls, CALLS);
    EXPECT_FALSE(EvtLoop_isTimerRunning(timer));
    // Each call against its own due time: never early, and late by one wake-up at most, not by
    // the work of the calls before it.
    for (int i = 0; i < CALLS; ++i) {
        EXPECT_GE(probe_.starts[i], dues[i]) << "call " << i << " came early";
        EXPECT_LT(probe_.starts[i] - dues[i], WAKE_UP_LATE_MS) << "call " << i;
    }
}

// A start returns the reading its timeout counts from, with libevent's time brought to it. A
// timer armed for a point in time from that reading, late in a callback that worked for a while
// (libevent's time still that of the wake-up, WORK_MS ago), comes neither early nor late: the
// round arms its check timer so, without reading the clock again. The started timer wakes the
// loop in between: counted from the wake-up, the point in time would be found passed then.
TEST_F(EvtLoopTimer, PointInTimeArmedFromAStartsReadingIsNeitherEarlyNorLate)
{
    constexpr long long WORK_MS = 80;
    constexpr long long AHEAD_MS = 50;
    constexpr uint32_t BETWEEN_MS = 20;
    static_assert(WORK_MS > AHEAD_MS && AHEAD_MS > BETWEEN_MS, "the wake-up between finds it due if counted early");
    EvtTimer* timer = createProbe(10, false);
    EvtTimer* helper = createHelper(BETWEEN_MS);
    long long beforeUs = 0;
    long long afterUs = 0;
    int64_t startedUs = -1;
    probe_.onCall = [&](TimerProbe& p) {
        if (p.calls == 1) {
            workFor(WORK_MS);
            beforeUs = monoUs();
            startedUs = EvtLoop_startTimer(helper);
            afterUs = monoUs();
            EvtLoop_startTimerAt(p.timer, startedUs + AHEAD_MS * 1000, startedUs);
        }
    };
    EvtLoop_startTimer(timer);

    EXPECT_EQ(EvtLoop_run(loop_), 0);
    ASSERT_EQ(probe_.calls, 2);
    ASSERT_EQ(helper_.calls, 1);
    EXPECT_GE(startedUs, beforeUs);
    EXPECT_LE(startedUs, afterUs);
    EXPECT_GE(helper_.starts[0], startedUs / 1000 + BETWEEN_MS) << "the started timer came early";
    const long long dueMs = (startedUs + AHEAD_MS * 1000) / 1000;
    EXPECT_GE(probe_.starts[1], dueMs) << "the timer armed for a point in time came early";
    EXPECT_LT(probe_.starts[1] - dueMs, WAKE_UP_LATE_MS);
}

// A point in time already past fires at the next pass of the loop.
TEST_F(EvtLoopTimer, TimerArmedForAPastPointInTimeFiresAtOnce)
{
    EvtTimer* timer = createProbe(5000, false);
    const long long start = monoMs();
    EvtLoop_startTimerAt(timer, (start - 1000) * 1000);
    EXPECT_TRUE(EvtLoop_isTimerRunning(timer));

    EXPECT_EQ(EvtLoop_run(loop_), 0);
    EXPECT_EQ(probe_.calls, 1);
    // Due at once, not after the timer's own 5 s.
    EXPECT_LT(probe_.starts[0] - start, WAKE_UP_LATE_MS);
    EXPECT_FALSE(EvtLoop_isTimerRunning(timer));
}

TEST_F(EvtLoopTimer, PeriodicTimerStoppedAndStartedByItsCallbackRunsOn)
{
    EvtTimer* timer = createProbe(40, true);
    probe_.onCall = [](TimerProbe& p) {
        EvtLoop_stopTimer(p.timer);
        EXPECT_FALSE(EvtLoop_isTimerRunning(p.timer));
        if (p.calls < 4) {
            workFor(20);
            startAgain(p, p.timer);
            EXPECT_TRUE(EvtLoop_isTimerRunning(p.timer));
        }
    };
    EvtLoop_startTimer(timer);

    EXPECT_EQ(EvtLoop_run(loop_), 0);
    ASSERT_EQ(probe_.calls, 4);
    EXPECT_FALSE(EvtLoop_isTimerRunning(timer));
    // Due one period after the callback started it again, not after the callback began.
    for (int i = 1; i < 4; ++i) {
        const long long due = probe_.restarts[i - 1] + 40;
        EXPECT_GE(probe_.starts[i], due) << "call " << i << " came early";
        EXPECT_LT(probe_.starts[i] - due, WAKE_UP_LATE_MS) << "call " << i;
    }
}

TEST_F(EvtLoopTimer, NewTimeoutLeavesPendingExpiryAndAppliesAtNextStart)
{
    EvtTimer* timer = createProbe(600, false);
    helper_.onCall = [timer](TimerProbe&) { EvtLoop_setTimerTimeout(timer, 50); };
    const long long firstDue = monoMs() + 600;
    EvtLoop_startTimer(timer);
    EvtLoop_startTimer(createHelper(50));

    EXPECT_EQ(EvtLoop_run(loop_), 0);
    ASSERT_EQ(helper_.calls, 1);
    ASSERT_EQ(probe_.calls, 1);
    EXPECT_GE(probe_.starts[0], firstDue) << "the pending expiry was moved";
    EXPECT_LT(probe_.starts[0] - firstDue, WAKE_UP_LATE_MS);
    EXPECT_EQ(EvtLoop_getTimerTimeout(timer), 50u);

    const long long secondDue = monoMs() + 50;
    EvtLoop_startTimer(timer);
    EXPECT_EQ(EvtLoop_run(loop_), 0);
    ASSERT_EQ(probe_.calls, 2);
    EXPECT_GE(probe_.starts[1], secondDue) << "fired early";
    EXPECT_LT(probe_.starts[1] - secondDue, WAKE_UP_LATE_MS) << "the old timeout applied";
}

TEST_F(EvtLoopTimer, TimeoutChangedByPeriodicCallbackAppliesToItsReArm)
{
    EvtTimer* timer = createProbe(50, true);
    probe_.onCall = [](TimerProbe& p) {
        if (p.calls == 1) {
            EvtLoop_setTimerTimeout(p.timer, 250);
        } else {
            EvtLoop_stopTimer(p.timer);
        }
    };
    EvtLoop_startTimer(timer);

    EXPECT_EQ(EvtLoop_run(loop_), 0);
    ASSERT_EQ(probe_.calls, 2);
    const long long due = probe_.ends[0] + 250;
    EXPECT_GE(probe_.starts[1], due) << "the old timeout applied";
    EXPECT_LT(probe_.starts[1] - due, WAKE_UP_LATE_MS);
}

TEST_F(EvtLoopTimer, PeriodicityTurnedOffWhileArmedExpiresOnceMore)
{
    EvtTimer* timer = createProbe(30, true);
    EvtLoop_startTimer(timer);
    EvtLoop_setTimerPeriodicity(timer, false);
    EXPECT_FALSE(EvtLoop_isTimerPeriodic(timer));
    EXPECT_TRUE(EvtLoop_isTimerRunning(timer));

    EXPECT_EQ(EvtLoop_run(loop_), 0);
    EXPECT_EQ(probe_.calls, 1);
    EXPECT_FALSE(EvtLoop_isTimerRunning(timer));
}

TEST_F(EvtLoopTimer, PeriodicityTurnedOnWhileArmedReArmsAfterNextExpiry)
{
    EvtTimer* timer = createProbe(30, false);
    probe_.onCall = [](TimerProbe& p) {
        if (p.calls == 2) {
            EvtLoop_stopTimer(p.timer);
        }
    };
    EvtLoop_startTimer(timer);
    EvtLoop_setTimerPeriodicity(timer, true);
    EXPECT_TRUE(EvtLoop_isTimerPeriodic(timer));

    EXPECT_EQ(EvtLoop_run(loop_), 0);
    EXPECT_EQ(probe_.calls, 2);
    EXPECT_FALSE(EvtLoop_isTimerRunning(timer));
}

// What a one-shot timer's callback does to its own timer, and whether the timer is armed (and
// says so) while the callback is long gone.
struct SelfStartCase {
    const char* name;
    bool start;
    bool stopAfterStart;
    bool runningAfterCallback;
    int calls;
};

void PrintTo(const SelfStartCase& c, std::ostream* os)
{
    *os << c.name;
}

class EvtLoopTimerSelfStart : public EvtLoopTimer, public ::testing::WithParamInterface<SelfStartCase> {};

TEST_P(EvtLoopTimerSelfStart, RunningFlagFollowsWhatTheCallbackDid)
{
    const SelfStartCase& c = GetParam();
    EvtTimer* timer = createProbe(30, false);
    probe_.onCall = [&c](TimerProbe& p) {
        if (p.calls > 1) {
            return;
        }
        if (c.start) {
            EvtLoop_setTimerTimeout(p.timer, 400);
            EvtLoop_startTimer(p.timer);
        }
        if (c.stopAfterStart) {
            EvtLoop_stopTimer(p.timer);
        }
    };
    // Looks at the flag between the first expiry and a second one.
    bool runningSeen = !c.runningAfterCallback;
    bool armedSeen = !c.runningAfterCallback;
    helper_.onCall = [timer, &runningSeen, &armedSeen](TimerProbe&) {
        runningSeen = EvtLoop_isTimerRunning(timer);
        armedSeen = evtimer_pending(timer->evtRef->evt, nullptr) != 0;
    };
    EvtLoop_startTimer(timer);
    EvtLoop_startTimer(createHelper(200));

    EXPECT_EQ(EvtLoop_run(loop_), 0);
    ASSERT_EQ(helper_.calls, 1);
    EXPECT_EQ(runningSeen, c.runningAfterCallback);
    EXPECT_EQ(armedSeen, c.runningAfterCallback);
    EXPECT_EQ(probe_.calls, c.calls);
    EXPECT_FALSE(EvtLoop_isTimerRunning(timer));
}

INSTANTIATE_TEST_SUITE_P(Callbacks, EvtLoopTimerSelfStart,
                         ::testing::Values(SelfStartCase{"Nothing", false, false, false, 1},
                                           SelfStartCase{"Start", true, false, true, 2},
                                           SelfStartCase{"StartThenStop", true, true, false, 1}),
                         [](const ::testing::TestParamInfo<SelfStartCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(EvtLoopTimer, DestroyingRunningTimerDisarmsIt)
{
    EvtTimer* timer = createProbe(3000, false);
    EvtLoop_startTimer(timer);
    EvtLoop_destroyTimer(timer);
    probe_.timer = nullptr;

    const long long start = monoMs();
    EXPECT_EQ(EvtLoop_run(loop_), 0);
    EXPECT_LT(monoMs() - start, 2000);
    EXPECT_EQ(log_.lines().back().text, "No more events pending for event loop");
    EXPECT_EQ(probe_.calls, 0);

    EvtLoop_destroyTimer(nullptr);
}

// A periodic timer whose callback failed is not re-armed behind the caller's back; it is armed
// afterwards only if the callback had started it again itself, and its flag says which.
struct FailureCase {
    const char* name;
    bool restartBeforeThrow;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class EvtLoopTimerFailure : public EvtLoopTimer, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EvtLoopTimerFailure, PeriodicTimerIsLeftConsistent)
{
    const FailureCase& c = GetParam();
    EvtTimer* timer = createProbe(20, true);
    probe_.onCall = [&c](TimerProbe& p) {
        if (p.calls > 1) {
            EvtLoop_stopTimer(p.timer);
            return;
        }
        if (c.restartBeforeThrow) {
            EvtLoop_stopTimer(p.timer);
            EvtLoop_startTimer(p.timer);
        }
        Throw(9, "check round %d failed", p.calls);
    };
    EvtLoop_startTimer(timer);

    int handlerRuns = 0;
    Try {
        EvtLoop_run(loop_);
    } Catch (e) {
        ++handlerRuns;
        EXPECT_EQ(e.id, 9);
        EXPECT_STREQ(e.msg, "check round 1 failed");
    }
    ASSERT_EQ(handlerRuns, 1);
    EXPECT_EQ(EvtLoop_isTimerRunning(timer), c.restartBeforeThrow);
    EXPECT_EQ(evtimer_pending(timer->evtRef->evt, nullptr) != 0, c.restartBeforeThrow);

    startGuard(200);
    EXPECT_EQ(EvtLoop_run(loop_), 0);
    EXPECT_EQ(probe_.calls, c.restartBeforeThrow ? 2 : 1);
    EXPECT_FALSE(EvtLoop_isTimerRunning(timer));

    // Started again by its owner, it runs as before.
    EvtLoop_startTimer(timer);
    EXPECT_EQ(EvtLoop_run(loop_), 0);
    EXPECT_EQ(probe_.calls, c.restartBeforeThrow ? 3 : 2);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, EvtLoopTimerFailure,
                         ::testing::Values(FailureCase{"Throws", false}, FailureCase{"RestartsThenThrows", true}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Signals sent as fast as another process can (root may, at some 400k a second): the rounds'
// timers still run when they are due. Timers come before signals in the loop, and the flood
// costs each signal one short callback.

struct FloodCount {
    long calls = 0;
};

void onFloodSignal(void* userData)
{
    ++static_cast<FloodCount*>(userData)->calls;
    // What the daemon does for a signal it only counts: a clock reading.
    (void)EvtLoop_monotonicUs();
}

// Sends sig to target in a tight loop until durationMs have passed, then ends by itself (also
// when the test process dies first).
pid_t startFlood(pid_t target, int sig, long long durationMs)
{
    const pid_t sender = fork();
    if (sender != 0) {
        return sender;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const long long end = monoMs() + durationMs;
    while (monoMs() < end && getppid() == target) {
        for (int i = 0; i < 1000; ++i) {
            kill(target, sig);
        }
    }
    _exit(0);
}

TEST_F(EvtLoopTimer, TimersDueDuringASignalFloodRunOnTime)
{
    constexpr int ROUNDS = 12;
    constexpr int64_t PERIOD_US = 100000;
    // A busy machine's lateness, never earliness; a starved timer would not run at all.
    constexpr int64_t ALLOWED_LATENESS_US = WAKE_UP_LATE_MS * 1000;
    FloodCount flood;
    EvtLoop_registerSignalEvent(loop_, SIGUSR2, onFloodSignal, &flood);
    std::vector<int64_t> due;
    std::vector<int64_t> ran;
    createProbe(1000, false);
    probe_.onCall = [&](TimerProbe& p) {
        ran.push_back(EvtLoop_monotonicUs());
        if (p.calls == ROUNDS) {
            EvtLoop_quit(loop_);
            return;
        }
        due.push_back(due.back() + PERIOD_US);
        EvtLoop_startTimerAt(p.timer, due.back());
    };

    const pid_t sender = startFlood(getpid(), SIGUSR2, ROUNDS * PERIOD_US / 1000 + 500);
    ASSERT_GT(sender, 0);
    due.push_back(EvtLoop_monotonicUs() + PERIOD_US);
    EvtLoop_startTimerAt(probe_.timer, due.back());
    startGuard(10000);
    const int result = EvtLoop_run(loop_);
    kill(sender, SIGKILL);
    int status = 0;
    while (waitpid(sender, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(result, 0);

    ASSERT_EQ(ran.size(), static_cast<size_t>(ROUNDS));
    int64_t worst = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(ran[i], due[i]);
        EXPECT_LT(ran[i] - due[i], ALLOWED_LATENESS_US);
        worst = std::max(worst, ran[i] - due[i]);
    }
    EXPECT_GT(flood.calls, ROUNDS) << "the flood did not reach the loop";
    printf("%ld signal callbacks during %d rounds, worst lateness %lld us\n", flood.calls, ROUNDS,
           static_cast<long long>(worst));
}

// ---------------------------------------------------------------------------------------------
// Broken preconditions go to the assertion reporter, which ends the process with status 1.

const NullCall NULL_CALLS[] = {
    {"Create", [] { (void)EvtLoop_createAndRegisterTimer(nullptr, nullptr, 10, false, nullptr); },
     "0|Assertion 'evtLoopRef != NULL': function=EvtLoop_createAndRegisterTimer, line="},
    {"Start", [] { EvtLoop_startTimer(nullptr); }, "0|Assertion 'me != NULL': function=EvtLoop_startTimer, line="},
    {"Stop", [] { EvtLoop_stopTimer(nullptr); }, "0|Assertion 'me != NULL': function=EvtLoop_stopTimer, line="},
    {"IsRunning", [] { (void)EvtLoop_isTimerRunning(nullptr); },
     "0|Assertion 'me != NULL': function=EvtLoop_isTimerRunning, line="},
    {"SetTimeout", [] { EvtLoop_setTimerTimeout(nullptr, 1); },
     "0|Assertion 'me != NULL': function=EvtLoop_setTimerTimeout, line="},
    {"GetTimeout", [] { (void)EvtLoop_getTimerTimeout(nullptr); },
     "0|Assertion 'me != NULL': function=EvtLoop_getTimerTimeout, line="},
    {"SetPeriodicity", [] { EvtLoop_setTimerPeriodicity(nullptr, true); },
     "0|Assertion 'me != NULL': function=EvtLoop_setTimerPeriodicity, line="},
    {"IsPeriodic", [] { (void)EvtLoop_isTimerPeriodic(nullptr); },
     "0|Assertion 'me != NULL': function=EvtLoop_isTimerPeriodic, line="},
};

class EvtLoopTimerPrecondition : public ::testing::TestWithParam<NullCall> {};

TEST_P(EvtLoopTimerPrecondition, NullReferenceIsReportedAndEndsProcess)
{
    expectNullCallReported(GetParam(), "evt-loop-timer.cpp");
}

INSTANTIATE_TEST_SUITE_P(Operations, EvtLoopTimerPrecondition, ::testing::ValuesIn(NULL_CALLS), nullCallName);

}  // namespace
