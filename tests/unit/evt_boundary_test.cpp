// Why every function handed to libevent catches in its own frame what it may throw: a Throw
// that is left to unwind through libevent's C frames is shown here on a bare libevent base, on
// the target's own build. The loop's guard that prevents it is tested through the loop's real
// callbacks (evt-loop_test.cpp, EvtLoopBoundary; evt-loop-dbus_test.cpp for bus signals).
#include "exception/exception-posix.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <event2/event.h>
#include <gtest/gtest.h>

#include "child-process.hpp"

namespace {

constexpr int32_t SENSOR_FAILURE_ID = 17;

// Stands for the work a callback does in the library: it fails a few calls below the callback.
void readSensor(int channel)
{
    Throw(SENSOR_FAILURE_ID, "Reading sensor channel %d: %s", channel, strerror(EIO));
}

void onTimerWithoutFrame(evutil_socket_t, short, void*)
{
    readSensor(5);
}

// Without the frame the throw must unwind through libevent's C frames: with no unwind tables
// there (the device) the process ends in std::terminate; where they happen to exist, the caller
// gets the exception but the base still believes its loop is running and refuses every later run.
// Either way the daemon is lost.
TEST(EvtBoundaryHazard, ThrowEscapingACallbackAbortsOrBreaksTheBase)
{
    const ChildResult child = runInChild([] {
        event_base* base = event_base_new();
        event* timer = evtimer_new(base, onTimerWithoutFrame, nullptr);
        const timeval oneMs{0, 1000};
        if (base == nullptr || timer == nullptr || event_add(timer, &oneMs) != 0) {
            return 10;
        }
        int outcome = 11;  // the loop returned as if nothing had failed
        Try {
            event_base_loop(base, 0);
        } Catch (e) {
            outcome = event_base_loop(base, EVLOOP_NONBLOCK) == -1 ? 3 : 12;
        }
        return outcome;
    });

    EXPECT_TRUE(child.killedBy(SIGABRT) || child.exitedWith(3))
        << "status " << child.status << ", stderr: " << child.err;
}

}  // namespace
