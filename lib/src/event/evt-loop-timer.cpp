// Timers: one-shot or periodic millisecond timeouts on the loop's base. Owned by their creator and
// kept in no registry; a periodic timer is re-armed here after its callback, not by libevent, so
// that its period counts from the end of the work the callback did. A callback that keeps its own
// schedule arms the timer for a point in time instead (EvtLoop_startTimerAt), and that re-arm
// then stays out of the way: each round's lateness would otherwise add up.
#include "evt-loop.hpp"

#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>
#include <new>
#include <syslog.h>

#include <event2/event.h>
#include <event2/event_struct.h>

#include "evt-loop-internal.hpp"

// What a timer's own callback did to the timer while it ran.
struct EvtTimerExpiry {
    bool restarted;
    bool scheduled;     // armed for a point in time: no periodic re-arm
    bool destroyed;
};

namespace {

struct TimerDeleter {
    void operator()(EvtTimer* me) const { EvtLoop_destroyTimer(me); }
};

timeval convertMsToTimeval(uint32_t ms)
{
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms / 1000u);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms % 1000u) * 1000u);
    return tv;
}

uint32_t convertTimevalToMs(const timeval& tv)
{
    // Unsigned on purpose: with the device's 32-bit seconds field, 4294967 s * 1000 overflows a
    // signed product although the milliseconds fit.
    return static_cast<uint32_t>(tv.tv_usec) / 1000u + static_cast<uint32_t>(tv.tv_sec) * 1000u;
}

// The timeval of a 32-bit C library without 64-bit time.
struct NarrowTimeval {
    long tv_sec;
    long tv_usec;
};

// A 32-bit build of ours has 64-bit time, so its timeval is 16 bytes. libevent takes a timeout as
// the timeval of the C library it was built with, and the distribution's libevent for a 32-bit
// target may still have 32-bit time: it would read the 8 bytes of our seconds as {seconds,
// microseconds} and cut the fraction off every timeout (the broker's 100 ms wait would be none).
// Its struct event holds two timevals, so the size libevent reports for it tells which layout it
// reads; no clock is asked, which a 32-bit-time library could not do past 2038.
bool libeventHasNarrowTimeval()
{
    if constexpr (sizeof(time_t) == sizeof(long)) {
        return false;
    } else {
        static const bool narrow = event_get_struct_event_size() != sizeof(event);
        return narrow;
    }
}

int addTimeout(event* evt, const timeval& timeout)
{
    if (libeventHasNarrowTimeval()) {
        const NarrowTimeval narrow{static_cast<long>(std::min<decltype(timeout.tv_sec)>(timeout.tv_sec, LONG_MAX)),
                                   static_cast<long>(timeout.tv_usec)};
        return event_add(evt, reinterpret_cast<const timeval*>(&narrow));
    }
    return event_add(evt, &timeout);
}

// libevent re-arms an armed event from now, so a second start postpones the expiry. "Now" is the
// time libevent cached when the loop woke: inside a callback, or after other work of the same
// round, that may lie well in the past, and the timeout would run short (the broker's 100 ms
// answer time among them). Brought to now first; our clock is read just before, so that a timer
// armed for a point in time next can count from that reading instead of reading it again.
int64_t armTimer(EvtTimer* me)
{
    const int64_t nowUs = EvtLoop_monotonicUs();
    (void)event_base_update_cache_time(me->loop->base);
    if (addTimeout(me->evtRef->evt, me->timeout) != 0) {
        Throw(EXC_ADD, "Starting timer with timeout %ums", convertTimevalToMs(me->timeout));
    }
    me->running = true;
    return nowUs;
}

void timerTimoutCallbackFn(evutil_socket_t /*fd*/, short flags, void* ctx)
{
    kx_assert(ctx != NULL);
    auto* me = static_cast<EvtTimer*>(ctx);
    // On the stack: the callback may destroy the timer, after which only this tells.
    EvtTimerExpiry expiry{};
    bool settled = false;
    EvtLoop_guardCallback(me->loop, [me, flags, &expiry, &settled] {
        me->expiry = &expiry;
        if (flags != EV_TIMEOUT) {
            Throw(EXC_INVALID_ARGUMENT, "Timeout callback called that is not a timeout event");
        }
        EvtRef* evtRef = me->evtRef;
        if (evtRef != nullptr && evtRef->callback != nullptr) {
            ILog_msg(evtRef->log, LOG_DEBUG, "Calling registered user timer callback (timeout=%us,%uus)...",
                     static_cast<unsigned>(me->timeout.tv_sec), static_cast<unsigned>(me->timeout.tv_usec));
            evtRef->callback(evtRef->userData);
            if (expiry.destroyed) {
                settled = true;
                return;
            }
        }
        me->expiry = nullptr;
        if (me->periodic && me->running && !expiry.scheduled) {
            armTimer(me);
        } else {
            // A one-shot timer its callback started again is armed: it stays running.
            me->running = me->running && expiry.restarted;
        }
        settled = true;
    });
    if (!settled && !expiry.destroyed) {
        // The callback failed: no periodic re-arm. The timer counts as running only if the
        // callback armed it again before it threw, so a later start, stop or destroy is sound.
        me->expiry = nullptr;
        me->running = evtimer_pending(me->evtRef->evt, nullptr) != 0;
    }
}

}  // namespace

EvtTimer* EvtLoop_createAndRegisterTimer(EvtLoop* evtLoopRef, EvtCallbackFn callback, uint32_t timeoutMs,
                                         bool periodic, void* userData)
{
    kx_assert(evtLoopRef != NULL);
    std::unique_ptr<EvtTimer, TimerDeleter> me(new (std::nothrow) EvtTimer{});
    if (!me) {
        Throw(EXC_CREATE, "Creating event loop timer instance");
    }
    me->evtRef = NEW_RECORD(EvtRef, "Creating event loop timer event");
    EvtLoop_fillEvtRef(me->evtRef, evtLoopRef, EVT_TYPE_TIMER, -1, callback, userData);
    me->periodic = periodic;
    me->timeout = convertMsToTimeval(timeoutMs);
    me->loop = evtLoopRef;

    // A pure timeout, without EV_PERSIST: the re-arm of a periodic timer is ours.
    me->evtRef->evt = event_new(evtLoopRef->base, -1, 0, timerTimoutCallbackFn, me.get());
    if (me->evtRef->evt == nullptr) {
        Throw(EXC_CREATE, "Creating libevent timer");
    }
    EvtLoop_setPriority(me->evtRef->evt, EVT_PRIORITY_SUPERVISION);
    ILog_msg(evtLoopRef->log, LOG_DEBUG, "event loop timer with %ums timeout successfully created", timeoutMs);
    return me.release();
}

int64_t EvtLoop_startTimer(EvtTimer* me)
{
    kx_assert(me != NULL);
    const int64_t nowUs = armTimer(me);
    if (me->expiry != nullptr) {
        me->expiry->restarted = true;
    }
    return nowUs;
}

int64_t EvtLoop_monotonicUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void EvtLoop_startTimerAt(EvtTimer* me, int64_t monotonicUs, int64_t nowUs)
{
    kx_assert(me != NULL);
    // libevent counts a timeout from the time it cached when the loop woke, which inside a
    // callback may lie well in the past: bring it to now. Our clock is read first: libevent's
    // "now" is then no earlier than ours, and the expiry no earlier than asked. A reading the
    // caller got from a start just before already comes with libevent's time brought to now.
    if (nowUs < 0) {
        nowUs = EvtLoop_monotonicUs();
        (void)event_base_update_cache_time(me->loop->base);
    }
    const int64_t delayUs = monotonicUs > nowUs ? monotonicUs - nowUs : 0;
    timeval delay{};
    delay.tv_sec = static_cast<decltype(delay.tv_sec)>(delayUs / 1000000);
    delay.tv_usec = static_cast<decltype(delay.tv_usec)>(delayUs % 1000000);
    if (addTimeout(me->evtRef->evt, delay) != 0) {
        Throw(EXC_ADD, "Starting timer with timeout %ums", static_cast<unsigned>(delayUs / 1000));
    }
    me->running = true;
    if (me->expiry != nullptr) {
        me->expiry->restarted = true;
        me->expiry->scheduled = true;
    }
}

void EvtLoop_stopTimer(EvtTimer* me)
{
    kx_assert(me != NULL);
    me->running = false;
    // In its own callback and not armed again there, the timer is no longer in libevent's
    // queue: libevent takes a timeout out before it runs its callback. A round stops its check
    // timer so; nothing to undo then.
    if (me->expiry != nullptr && !me->expiry->restarted) {
        return;
    }
    if (event_del(me->evtRef->evt) != 0) {
        Throw(EXC_REMOVE, "Stopping timer with timeout %ums", convertTimevalToMs(me->timeout));
    }
}

void EvtLoop_destroyTimer(EvtTimer* me)
{
    if (me == nullptr) {
        return;
    }
    if (me->running) {
        EvtLoop_stopTimer(me);
    }
    if (me->expiry != nullptr) {
        me->expiry->destroyed = true;
    }
    if (me->evtRef != nullptr) {
        if (me->evtRef->evt != nullptr) {
            event_free(me->evtRef->evt);
        }
        delete me->evtRef;
    }
    delete me;
}

bool EvtLoop_isTimerRunning(EvtTimer* me)
{
    kx_assert(me != NULL);
    return me->running;
}

void EvtLoop_setTimerTimeout(EvtTimer* me, uint32_t timeoutMs)
{
    kx_assert(me != NULL);
    me->timeout = convertMsToTimeval(timeoutMs);
}

uint32_t EvtLoop_getTimerTimeout(EvtTimer* me)
{
    kx_assert(me != NULL);
    return convertTimevalToMs(me->timeout);
}

void EvtLoop_setTimerPeriodicity(EvtTimer* me, bool periodic)
{
    kx_assert(me != NULL);
    me->periodic = periodic;
}

bool EvtLoop_isTimerPeriodic(EvtTimer* me)
{
    kx_assert(me != NULL);
    return me->periodic;
}
