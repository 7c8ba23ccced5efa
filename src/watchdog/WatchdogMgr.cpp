#include "watchdog/WatchdogMgr.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <syslog.h>
#include <time.h>

#include "exception/exception-posix.hpp"
#include "exception/new-record.hpp"

namespace {

int64_t monotonicMs()
{
    return EvtLoop_monotonicUs() / 1000;
}

constexpr int64_t US_PER_MS = 1000;

// Each check is due one interval after the one before was due, not after it ended: the time a
// round takes and the loop's lateness in waking do not add up from round to round. The first is
// due one interval after the device was armed: the watchdog counts from there, not from the
// end of the start (daemonizing, the bus).
void scheduleNextCheck(WatchdogMgr* me, bool first)
{
    const int64_t intervalUs = static_cast<int64_t>(me->checkIntervalMs) * 1000;
    const int64_t nowUs = EvtLoop_monotonicUs();
    me->nextCheckUs = (first ? me->armedUs : me->nextCheckUs) + intervalUs;
    // A whole interval late (the process was stopped, the loop stalled): start again from now
    // instead of catching up with a burst of checks. The first check, overdue, comes at once.
    if (me->nextCheckUs <= nowUs) {
        me->nextCheckUs = first ? nowUs : nowUs + intervalUs;
    }
    EvtLoop_startTimerAt(me->checkTimer, me->nextCheckUs);
}

// Whole seconds since an earlier CLOCK_MONOTONIC time, rounded down.
unsigned secondsSince(int64_t thenMs, int64_t nowMs)
{
    return nowMs > thenMs ? static_cast<unsigned>((nowMs - thenMs) / 1000) : 0U;
}

const char* brokerStateText(BrokerState state)
{
    switch (state) {
    case BrokerState::NotChecked:
        return "not checked yet";
    case BrokerState::Ok:
        return "OK";
    case BrokerState::NoAnswer:
        return "no answer";
    case BrokerState::Unsupported:
        return "unsupported answer";
    case BrokerState::Failed:
        return "NOK, watchdog no longer fed: the device will be reset";
    case BrokerState::WrongFedAnyway:
        return "NOK, fed anyway (reset-loop brake on)";
    }
    return "?";
}

void tellEvent(WatchdogMgr* me, WatchdogEvent event)
{
    if (me->eventFn != nullptr) {
        me->eventFn(me->eventUserData, event);
    }
}

void noteVerdict(WatchdogMgr* me, BrokerState state)
{
    // The round's due time, a moment before the answer: no clock read on the round's path.
    me->lastAnswerMs = (me->nextCheckUs - static_cast<int64_t>(me->checkIntervalMs) * US_PER_MS) / US_PER_MS;
    if (me->silent) {
        me->silent = false;
        tellEvent(me, WatchdogEvent::AnsweringAgain);
    }
    // Once failed, nothing starts the checks again: the state stays.
    if (me->brokerState != BrokerState::Failed) {
        me->brokerState = state;
    }
    me->verdictThisRound = true;
}

void feed(WatchdogMgr* me);

int64_t boottimeUs()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// On kernels that stop CLOCK_MONOTONIC while suspended, CLOCK_BOOTTIME running ahead of it tells
// that the device slept and woke up, even when the manager's word of it was lost.
void checkClocksForWakeUp(WatchdogMgr* me)
{
    const int64_t bootUs = boottimeUs();
    const int64_t aheadUs = bootUs - EvtLoop_monotonicUs() - me->sleepClockGapUs;
    if (aheadUs < WATCHDOG_SLEEP_CLOCK_GAP_US) {
        return;
    }
    char how[64];
    snprintf(how, sizeof(how), "CLOCK_BOOTTIME ahead of CLOCK_MONOTONIC by %lld ms",
             static_cast<long long>(aheadUs / US_PER_MS));
    WatchdogMgr_wakeUp(me, how);
}

void checkTimerElapsed(void* userData)
{
    auto* me = static_cast<WatchdogMgr*>(userData);
    kx_assert(me != NULL);
    ILog_msg(me->log, LOG_DEBUG, "check timer elapsed");
    // The round that ends here had no verdict: the broker left its response empty.
    if (me->roundBegun && !me->verdictThisRound) {
        // The first such round after answers: the broker fell silent.
        if (me->brokerState == BrokerState::Ok && !me->silent) {
            me->silent = true;
            // The wall clock only here, not every round.
            me->lastAnswerWallS = static_cast<int64_t>(time(nullptr)) - (monotonicMs() - me->lastAnswerMs) / 1000;
            tellEvent(me, WatchdogEvent::Silent);
        }
        me->brokerState = BrokerState::NoAnswer;
    }
    const bool healthy = me->roundBegun && me->verdictThisRound && me->brokerState == BrokerState::Ok;
    if (me->brake.count != 0 && ResetBrake_round(&me->brake, healthy, EvtLoop_monotonicUs())) {
        ILog_msg(me->log, LOG_NOTICE, "Reset-loop brake cleared: 10 minutes of healthy supervision");
        tellEvent(me, WatchdogEvent::HealthyWindow);
    }
    me->roundBegun = true;
    me->verdictThisRound = false;
    if (me->asleep) {
        checkClocksForWakeUp(me);
    }
    if (me->roundFn != nullptr) {
        me->roundFn(me->roundUserData);
    }
    // The observer may have found the device going down: the deadline runs, no round follows.
    if (me->goingDown) {
        return;
    }
    EvtLoop_stopTimer(me->checkTimer);
    // Fed on the loop's liveness: a hung daemon or kernel still resets the device.
    if (me->brake.engaged) {
        feed(me);
    }
    BrokerPinger_ping(me->brokerPinger);
    if (EvtLoop_isTimerPeriodic(me->checkTimer)) {
        scheduleNextCheck(me, false);
    }
}

// A keep-alive the driver did not take (EIO, ENODEV from a driver gone) is no feed: it is told,
// once per run of such failures, and the next round tries again; the device resets if they go
// on for its whole timeout.
void feed(WatchdogMgr* me)
{
    errno = 0;
    const ssize_t written = SystemWatchdog_feed(me->systemWatchdog);
    const int error = errno != 0 ? errno : EIO;
    const int64_t nowMs = monotonicMs();
    if (written == 1) {
        if (me->failedFeeds != 0) {
            ILog_msg(me->log, LOG_NOTICE, "Watchdog fed again after %u failed keep-alives", me->failedFeeds);
        }
        me->failedFeeds = 0;
        me->feedErrno = 0;
        me->lastFeedMs = nowMs;
        return;
    }
    if (me->failedFeeds == 0) {
        me->feedFailedMs = nowMs;
        ILog_msg(me->log, LOG_ERR, "Watchdog keep-alive failed, the device was not fed: %s", strerror(error));
    }
    ++me->failedFeeds;
    me->feedErrno = error;
}

// The device may run with a shorter timeout than asked: whole seconds (1499 ms gives 1 s), or a
// driver's own limit. If a check, the broker's answer time and the margin no longer fit into it,
// the device would reset between two feeds of a healthy broker: feed at half its timeout instead.
void fitCheckIntervalToDevice(WatchdogMgr* me)
{
    const uint64_t deviceMs = static_cast<uint64_t>(me->systemWatchdog->timeoutS) * 1000U;
    if (deviceMs == 0 || deviceMs >= me->wdTimeoutMs || deviceMs > UINT32_MAX ||
        WatchdogMgr_intervalFits(me->checkIntervalMs, static_cast<uint32_t>(deviceMs))) {
        return;
    }
    const auto fittedMs = static_cast<uint32_t>(deviceMs / 2);
    ILog_msg(me->log, LOG_WARNING,
             "Watchdog device runs with timeout=%us, too short for the check interval of %ums, the %ums "
             "response delay and a margin of %ums: checking every %ums",
             me->systemWatchdog->timeoutS, me->checkIntervalMs, PING_RESPONSE_READ_DELAY_MS,
             WatchdogMgr_marginMs(static_cast<uint32_t>(deviceMs)), fittedMs);
    me->checkIntervalMs = fittedMs;
}

// The failure being raised is the one to report; a second one while undoing is only logged.
void releaseHalfBuilt(WatchdogMgr* me)
{
    ILog* log = me->log;
    Try {
        WatchdogMgr_destroy(me);
    } Catch (e) {
        ILog_msg(log, LOG_ERR, "Releasing the partly created watchdog manager failed: %s", e.msg);
    }
}

}  // namespace

WatchdogMgr* WatchdogMgr_create(ILog* log, ILog* pingerLog, EvtLoop* evtLoopRef, EvtLoopSyncer* syncerRef,
                                FileContainer brokerRequestContainer, FileContainer brokerResponseContainer,
                                FileContainer sysWatchdogContainer, uint32_t wdTimeoutMs, uint32_t checkIntervalMs,
                                uint32_t pretimeoutMs)
{
    kx_assert(evtLoopRef != NULL);
    kx_assert(syncerRef != NULL);
    kx_assert(brokerRequestContainer.fileOpItf != NULL);
    kx_assert(brokerRequestContainer.fileName != NULL);
    kx_assert(brokerResponseContainer.fileOpItf != NULL);
    kx_assert(brokerResponseContainer.fileName != NULL);
    kx_assert(sysWatchdogContainer.fileOpItf != NULL);
    kx_assert(sysWatchdogContainer.fileName != NULL);

    WatchdogMgr* me = NEW_RECORD(WatchdogMgr, "Could not create watchdog manager instance");
    me->log = log;
    me->evtLoopRef = evtLoopRef;
    me->syncerRef = syncerRef;
    me->checkIntervalMs = checkIntervalMs;
    me->wdTimeoutMs = wdTimeoutMs;
    me->lastFeedMs = -1;
    me->brokerState = BrokerState::NotChecked;

    Try {
        me->brokerRequestContainer = brokerRequestContainer;
        me->brokerResponseContainer = brokerResponseContainer;
        me->brokerPinger = BrokerPinger_create(evtLoopRef, syncerRef, pingerLog, brokerRequestContainer,
                                               brokerResponseContainer);
        // The broker first: a device armed for a broker that cannot be reached would reset at
        // every boot.
        BrokerPinger_openFiles(me->brokerPinger);
        me->systemWatchdog = SystemWatchdog_create(log, sysWatchdogContainer, wdTimeoutMs, 0);
        SystemWatchdog_setPretimeout(me->systemWatchdog, pretimeoutMs);
        // From here on the watchdog runs with the device's timeout and must be fed.
        SystemWatchdog_init(me->systemWatchdog);
        me->armedUs = EvtLoop_monotonicUs();
        fitCheckIntervalToDevice(me);
        me->checkTimer = EvtLoop_createAndRegisterTimer(evtLoopRef, checkTimerElapsed, me->checkIntervalMs, true, me);
    } Catch (e) {
        // The caller never gets the record: nothing of it may stay behind. An opened device
        // is closed without the magic close, so the watchdog still resets the device.
        const ExceptionInfo failure = e;
        releaseHalfBuilt(me);
        Exception_raise(failure);
    }
    ILog_msg(me->log, LOG_DEBUG, "WatchdogMgr successfully created");
    return me;
}

void WatchdogMgr_start(WatchdogMgr* me)
{
    kx_assert(me != NULL);
    ILog_msg(me->log, LOG_INFO, "Starting watchdog supervision (check interval=%ums)", me->checkIntervalMs);
    scheduleNextCheck(me, true);
}

void WatchdogMgr_analyzePingStatus(const char* pData, uint32_t /*size*/, WatchdogMgr* me)
{
    kx_assert(pData != NULL);
    kx_assert(me != NULL);
    // The answer to a ping sent before the shutdown began: the deadline is not extended.
    if (me->goingDown) {
        ILog_msg(me->log, LOG_DEBUG, "Broker ping status = %s, not fed: the device is going down", pData);
        return;
    }
    if (strcmp(pData, PING_STATUS_OK) == 0) {
        ILog_msg(me->log, LOG_DEBUG, "Broker ping status = %s, feeding watchdog...", PING_STATUS_OK);
        feed(me);
        noteVerdict(me, BrokerState::Ok);
    } else if (strcmp(pData, PING_STATUS_NOK) == 0 && me->brake.engaged) {
        ILog_msg(me->log, LOG_CRIT, "Broker answered \"%s\" to ping %u: wrong, fed anyway (reset-loop brake on)",
                 me->brokerPinger->verdictAnswer, me->brokerPinger->verdictPingValue);
        noteVerdict(me, BrokerState::WrongFedAnyway);
    } else if (strcmp(pData, PING_STATUS_NOK) == 0) {
        // Nothing starts the timer again: the watchdog expires and the hardware resets the device.
        ILog_msg(me->log, LOG_ERR, "Invalid broker ping status, starving watchdog and stopping check timer...");
        EvtLoop_stopTimer(me->checkTimer);
        const bool alreadyFailed = me->brokerState == BrokerState::Failed;
        if (!alreadyFailed) {
            // At level 2 the journal stores the line at once: the reset may come within seconds.
            ILog_msg(me->log, LOG_CRIT,
                     "Broker answered \"%s\" to ping %u: feeding stopped, the watchdog resets the device in about "
                     "%lld ms",
                     me->brokerPinger->verdictAnswer, me->brokerPinger->verdictPingValue,
                     static_cast<long long>(WatchdogMgr_msBeforeReset(me)));
        }
        noteVerdict(me, BrokerState::Failed);
        if (!alreadyFailed) {
            tellEvent(me, WatchdogEvent::WrongAnswer);
        }
        // No round follows to tell.
        if (!alreadyFailed && me->roundFn != nullptr) {
            me->roundFn(me->roundUserData);
        }
    } else {
        ILog_msg(me->log, LOG_WARNING, "Unsupported broker ping status: %s", pData);
        noteVerdict(me, BrokerState::Unsupported);
    }
}

void WatchdogMgr_setRoundObserver(WatchdogMgr* me, WatchdogRoundFn roundFn, void* userData)
{
    kx_assert(me != NULL);
    me->roundFn = roundFn;
    me->roundUserData = userData;
}

void WatchdogMgr_setEventObserver(WatchdogMgr* me, WatchdogEventFn eventFn, void* userData)
{
    kx_assert(me != NULL);
    me->eventFn = eventFn;
    me->eventUserData = userData;
}

void WatchdogMgr_setResetBrake(WatchdogMgr* me, uint32_t limit, uint32_t count)
{
    kx_assert(me != NULL);
    ResetBrake_begin(&me->brake, limit, count);
}

int64_t WatchdogMgr_msBeforeReset(const WatchdogMgr* me)
{
    kx_assert(me != NULL);
    const int64_t timeoutMs =
        static_cast<int64_t>(me->systemWatchdog != nullptr ? me->systemWatchdog->timeoutS : 0U) * 1000;
    const int64_t fromMs = me->lastFeedMs >= 0 ? me->lastFeedMs : me->armedUs / US_PER_MS;
    const int64_t leftMs = fromMs + timeoutMs - monotonicMs();
    return leftMs > 0 ? leftMs : 0;
}

void WatchdogMgr_describe(const WatchdogMgr* me, char* text, size_t size)
{
    kx_assert(me != NULL);
    kx_assert(text != NULL);
    if (size == 0) {
        return;
    }
    const int64_t nowMs = monotonicMs();
    const unsigned timeoutS = me->systemWatchdog != nullptr ? me->systemWatchdog->timeoutS : 0U;
    if (me->failedFeeds != 0) {
        snprintf(text, size, "watchdog %u s, keep-alive failing for %u s: %s, broker %s", timeoutS,
                 secondsSince(me->feedFailedMs, nowMs), strerror(me->feedErrno), brokerStateText(me->brokerState));
    } else if (me->lastFeedMs < 0) {
        snprintf(text, size, "watchdog %u s, armed %u s ago, not fed yet, broker %s", timeoutS,
                 secondsSince(me->armedUs / US_PER_MS, nowMs), brokerStateText(me->brokerState));
    } else {
        snprintf(text, size, "watchdog %u s, fed %u s ago, broker %s", timeoutS, secondsSince(me->lastFeedMs, nowMs),
                 brokerStateText(me->brokerState));
    }
}

bool WatchdogMgr_lastResetByWatchdog(const WatchdogMgr* me)
{
    kx_assert(me != NULL);
    return me->systemWatchdog != nullptr && SystemWatchdog_lastResetByWatchdog(me->systemWatchdog);
}

void WatchdogMgr_setOrderlyStop(WatchdogMgr* me, bool orderly)
{
    kx_assert(me != NULL);
    SystemWatchdog_setOrderlyStop(me->systemWatchdog, orderly);
}

void WatchdogMgr_goDown(WatchdogMgr* me, uint32_t timeoutMs)
{
    kx_assert(me != NULL);
    if (me->goingDown) {
        return;
    }
    me->goingDown = true;
    EvtLoop_stopTimer(me->checkTimer);
    SystemWatchdog_programShutdownTimeout(me->systemWatchdog, (timeoutMs + 500U) / 1000U);
}

void WatchdogMgr_sleep(WatchdogMgr* me, uint32_t timeoutMs, const char* why)
{
    kx_assert(me != NULL);
    kx_assert(why != NULL);
    // The shutdown's deadline is not extended by a sleep, nor is a failed broker's reset put off.
    if (me->goingDown || me->asleep || me->brokerState == BrokerState::Failed) {
        ILog_msg(me->log, LOG_DEBUG, "Sleep job for %s: the watchdog stays as it is", why);
        return;
    }
    SystemWatchdog* wd = me->systemWatchdog;
    const uint32_t askedS = (timeoutMs + 500U) / 1000U;
    me->asleep = true;
    me->awakeTimeoutS = wd->timeoutS;
    me->sleepBoottimeUs = boottimeUs();
    me->sleepClockGapUs = me->sleepBoottimeUs - EvtLoop_monotonicUs();
    Try {
        SystemWatchdog_programTimeout(wd, askedS);
    } Catch (e) {
        ILog_msg(me->log, LOG_NOTICE,
                 "The device goes to sleep (%s): setting the sleep's timeout=%us failed, the watchdog keeps "
                 "timeout=%us: %s",
                 why, askedS, wd->timeoutS, e.msg);
        feed(me);
        return;
    }
    feed(me);
    ILog_msg(me->log, LOG_NOTICE, "The device goes to sleep (%s): watchdog timeout=%us (asked %us) until it wakes up",
             why, wd->timeoutS, askedS);
}

void WatchdogMgr_wakeUp(WatchdogMgr* me, const char* how)
{
    kx_assert(me != NULL);
    kx_assert(how != NULL);
    if (!me->asleep) {
        ILog_msg(me->log, LOG_DEBUG, "Woken up (%s) without a sleep", how);
        return;
    }
    me->asleep = false;
    const int64_t sleptUs = boottimeUs() - me->sleepBoottimeUs;
    const auto sleptMs = static_cast<unsigned long long>(sleptUs > 0 ? sleptUs / US_PER_MS : 0);
    if (me->goingDown) {
        ILog_msg(me->log, LOG_NOTICE,
                 "The device woke up after %llu.%03llu s asleep (%s): the shutdown's deadline stays", sleptMs / 1000,
                 sleptMs % 1000, how);
        return;
    }
    SystemWatchdog* wd = me->systemWatchdog;
    bool restored = true;
    Try {
        SystemWatchdog_programTimeout(wd, me->awakeTimeoutS);
    } Catch (e) {
        restored = false;
        ILog_msg(me->log, LOG_WARNING,
                 "The device woke up after %llu.%03llu s asleep (%s): setting timeout=%us again failed, the "
                 "watchdog keeps timeout=%us: %s",
                 sleptMs / 1000, sleptMs % 1000, how, me->awakeTimeoutS, wd->timeoutS, e.msg);
    }
    // A broker that failed meanwhile gets no feed: the device resets one timeout from here.
    if (me->brokerState != BrokerState::Failed) {
        feed(me);
    }
    if (restored) {
        ILog_msg(me->log, LOG_NOTICE, "The device woke up after %llu.%03llu s asleep (%s): watchdog timeout=%us again",
                 sleptMs / 1000, sleptMs % 1000, how, wd->timeoutS);
    }
}

bool WatchdogMgr_isAsleep(const WatchdogMgr* me)
{
    kx_assert(me != NULL);
    return me->asleep;
}

bool WatchdogMgr_isGoingDown(const WatchdogMgr* me)
{
    kx_assert(me != NULL);
    return me->goingDown;
}

void WatchdogMgr_handOverWatchdog(WatchdogMgr* me)
{
    kx_assert(me != NULL);
    SystemWatchdog_handOver(me->systemWatchdog);
}

void WatchdogMgr_destroy(WatchdogMgr* me)
{
    if (me == nullptr) {
        return;
    }
    // Freed also when closing the device throws.
    const std::unique_ptr<WatchdogMgr> owner(me);
    EvtLoop_destroyTimer(me->checkTimer);
    me->checkTimer = nullptr;
    BrokerPinger_destroy(me->brokerPinger);
    me->brokerPinger = nullptr;
    // Writes the magic close only after an orderly stop, then closes the device.
    SystemWatchdog_destroy(me->systemWatchdog);
    me->systemWatchdog = nullptr;
}
