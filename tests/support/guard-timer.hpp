#pragma once
// A timer that ends the loop after a while: how a test checks that something is not delivered.
#include <cstdint>

#include "event/evt-loop.hpp"

inline void quitLoop(void* userData)
{
    EvtLoop_quit(static_cast<EvtLoop*>(userData));
}

// For a rig that owns its guard: destroys the one before (null: none) and starts a new one.
inline EvtTimer* restartGuardTimer(EvtLoop* loop, EvtTimer* previous, uint32_t ms)
{
    EvtLoop_destroyTimer(previous);
    EvtTimer* timer = EvtLoop_createAndRegisterTimer(loop, quitLoop, ms, false, loop);
    EvtLoop_startTimer(timer);
    return timer;
}

class GuardTimer {
public:
    GuardTimer(EvtLoop* loop, uint32_t ms) : timer_(EvtLoop_createAndRegisterTimer(loop, quitLoop, ms, false, loop))
    {
        EvtLoop_startTimer(timer_);
    }
    ~GuardTimer() { EvtLoop_destroyTimer(timer_); }
    GuardTimer(const GuardTimer&) = delete;
    GuardTimer& operator=(const GuardTimer&) = delete;

private:
    EvtTimer* timer_;
};
