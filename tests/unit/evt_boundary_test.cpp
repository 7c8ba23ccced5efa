// The rule for every function handed to libevent: a Throw inside it is caught by the callback's
// own frame, kept, the loop is broken, and the exception is raised again once event_base_loop
// has returned into our code. libevent's frames are C; on the device they carry no unwind tables.
#include "exception/exception-posix.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <unistd.h>

#include <event2/event.h>
#include <gtest/gtest.h>

#include "child-process.hpp"

namespace {

constexpr int32_t SENSOR_FAILURE_ID = 17;
int sensorThrowLine = 0;

// Stands for the work a callback does in the library: it fails a few calls below the callback.
void readSensor(int channel)
{
    sensorThrowLine = __LINE__ + 1;
    Throw(SENSOR_FAILURE_ID, "Reading sensor channel %d: %s", channel, strerror(EIO));
}

// What a callback shares with the code that runs the loop.
struct LoopCall {
    event_base* base = nullptr;
    event* bystander = nullptr;  // other work that is ready in the same round
    int readFd = -1;             // the descriptor of the source, when it is a pipe
    bool failed = false;
    ExceptionInfo pending{};
    bool ranPastThrow = false;
    int bystanderRuns = 0;
};

void onBystander(evutil_socket_t, short, void* arg)
{
    ++static_cast<LoopCall*>(arg)->bystanderRuns;
}

void onSourceReady(evutil_socket_t, short, void* arg)
{
    auto* call = static_cast<LoopCall*>(arg);
    if (call->readFd >= 0) {
        // Drained, so that the persistent pipe event is quiet when the loop runs again.
        char byte = 0;
        const ssize_t got = read(call->readFd, &byte, 1);
        (void)got;
    }
    // Queued behind this callback in the same round.
    event_active(call->bystander, EV_TIMEOUT, 0);
    Try {
        readSensor(3);
        call->ranPastThrow = true;
    } Catch (e) {
        call->pending = e;
        call->failed = true;
        // Not loopexit: that would still run the rest of this round after the failure.
        event_base_loopbreak(call->base);
    }
}

// Runs the loop and carries a callback's failure out to the caller.
int runLoop(LoopCall& call)
{
    const int rc = event_base_loop(call.base, 0);
    if (call.failed) {
        call.failed = false;
        Exception_raise(call.pending);
    }
    return rc;
}

struct SourceCase {
    const char* name;
    bool pipe;  // a readable pipe; else a one-shot timer
};

// Names the case in test listings (and so in ctest's test names).
void PrintTo(const SourceCase& source, std::ostream* os)
{
    *os << source.name;
}

class EvtBoundary : public ::testing::TestWithParam<SourceCase> {
protected:
    void SetUp() override
    {
        base_ = event_base_new();
        ASSERT_NE(base_, nullptr);
        call_.base = base_;
        call_.bystander = event_new(base_, -1, 0, onBystander, &call_);
        ASSERT_NE(call_.bystander, nullptr);
        if (GetParam().pipe) {
            ASSERT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0) << strerror(errno);
            call_.readFd = fds_[0];
            source_ = event_new(base_, fds_[0], EV_READ | EV_PERSIST, onSourceReady, &call_);
            ASSERT_NE(source_, nullptr);
            ASSERT_EQ(event_add(source_, nullptr), 0);
            ASSERT_EQ(write(fds_[1], "x", 1), 1);
        } else {
            source_ = evtimer_new(base_, onSourceReady, &call_);
            ASSERT_NE(source_, nullptr);
            const timeval oneMs{0, 1000};
            ASSERT_EQ(event_add(source_, &oneMs), 0);
        }
    }

    void TearDown() override
    {
        if (source_ != nullptr) {
            event_free(source_);
        }
        if (call_.bystander != nullptr) {
            event_free(call_.bystander);
        }
        if (base_ != nullptr) {
            event_base_free(base_);
        }
        for (int& fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    event_base* base_ = nullptr;
    event* source_ = nullptr;
    int fds_[2] = {-1, -1};
    LoopCall call_;
};

TEST_P(EvtBoundary, FailureInCallbackLandsInCallersFrameWithItsOrigin)
{
    const int32_t depthBefore = Exception_getInstance()->depth;
    int handlerRuns = 0;
    bool loopReturned = false;
    ExceptionInfo seen{};

    Try {
        runLoop(call_);
        loopReturned = true;
    } Catch (e) {
        ++handlerRuns;
        seen = e;
    }

    ASSERT_EQ(handlerRuns, 1);
    EXPECT_FALSE(loopReturned);
    EXPECT_FALSE(call_.ranPastThrow);
    EXPECT_EQ(seen.id, SENSOR_FAILURE_ID);
    EXPECT_STREQ(seen.msg, "Reading sensor channel 3: Input/output error");
    EXPECT_STREQ(seen.function, "readSensor");
    EXPECT_EQ(seen.line, sensorThrowLine);
    EXPECT_NE(strstr(seen.file, "evt_boundary_test.cpp"), nullptr) << seen.file;
    EXPECT_EQ(Exception_getInstance()->depth, depthBefore);
    EXPECT_FALSE(Exception_getInstance()->caught);
    // The round stopped at the failing callback.
    EXPECT_EQ(call_.bystanderRuns, 0);
}

TEST_P(EvtBoundary, LoopRunsAgainAfterTheFailureWasRaised)
{
    Try {
        runLoop(call_);
    } Catch (e) {
    }

    // The base was left through its own exit path: it runs again (-1 is its refusal) and what
    // was ready still runs.
    EXPECT_GE(event_base_loop(base_, EVLOOP_NONBLOCK), 0);
    EXPECT_EQ(call_.bystanderRuns, 1);
    EXPECT_FALSE(call_.failed);
}

INSTANTIATE_TEST_SUITE_P(Sources, EvtBoundary,
                         ::testing::Values(SourceCase{"Timer", false}, SourceCase{"Pipe", true}),
                         [](const ::testing::TestParamInfo<SourceCase>& info) {
                             return std::string(info.param.name);
                         });

void onTimerWithoutFrame(evutil_socket_t, short, void*)
{
    readSensor(5);
}

// Why the frame above is not optional. Without it the throw must unwind through libevent's C
// frames: with no unwind tables there (the device) the process ends in std::terminate; where they
// happen to exist, the caller gets the exception but the base still believes its loop is running
// and refuses every later run. Either way the daemon is lost.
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
