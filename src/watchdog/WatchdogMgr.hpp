#pragma once
/*
 * Watchdog supervision: a periodic check timer asks the broker pinger for a ping exchange; the
 * verdict comes back through the event-loop syncer into WatchdogMgr_analyzePingStatus. "OK"
 * feeds the hardware watchdog, "NOK" stops the check timer for good, so the watchdog expires and
 * resets the device. The device lives as long as the broker keeps answering correctly.
 */
#include <cstddef>
#include <cstdint>

#include "EvtLoopSyncer.hpp"
#include "event/evt-loop.hpp"
#include "file/IFileOperation.hpp"
#include "logging/ILog.hpp"
#include "run-record/ResetBrake.hpp"
#include "watchdog/BrokerPinger.hpp"
#include "watchdog/SystemWatchdog.hpp"

// How the broker answered in the last round that is over.
enum class BrokerState : uint8_t {
    NotChecked,     // no round has ended yet
    Ok,             // "OK": the watchdog was fed
    NoAnswer,       // the round ended without a verdict (empty response)
    Unsupported,    // a verdict other than "OK" or "NOK"
    Failed,         // "NOK": supervision stopped, the watchdog starves
    WrongFedAnyway, // "NOK" while the reset-loop brake is on: the rounds go on, fed on liveness
};

// What the run's record keeps, told as it happens (never per round).
enum class WatchdogEvent : uint8_t {
    WrongAnswer,    // the verdict that stops the feeding: WatchdogMgr_verdictPing, _verdictAnswer
    Silent,         // the first round without an answer after answers: lastAnswerWallS
    AnsweringAgain, // an answer after Silent
    HealthyWindow,  // the reset-loop brake's healthy window reached: its count is cleared
};
using WatchdogEventFn = void (*)(void* userData, WatchdogEvent event);

// Called at the start of every supervision round, and once more when the broker fails, since no
// round follows then; the record can be described with WatchdogMgr_describe.
using WatchdogRoundFn = void (*)(void* userData);

struct WatchdogMgr {
    ILog* log;                              // borrowed: the "watchdogMgr" logger instance
    EvtLoop* evtLoopRef;                    // borrowed
    EvtLoopSyncer* syncerRef;               // borrowed: handed to the pinger
    EvtTimer* checkTimer;                   // owned: periodic, checkIntervalMs
    uint32_t checkIntervalMs;
    uint32_t wdTimeoutMs;
    BrokerPinger* brokerPinger;             // owned
    FileContainer brokerRequestContainer;   // borrowed
    FileContainer brokerResponseContainer;  // borrowed
    SystemWatchdog* systemWatchdog;         // owned: the process's watchdog singleton
    int64_t armedUs;                        // CLOCK_MONOTONIC when the device was opened
    int64_t lastFeedMs;                     // CLOCK_MONOTONIC of the last feed; -1 before the first
    int64_t nextCheckUs;                    // CLOCK_MONOTONIC when the next check is due
    BrokerState brokerState;
    bool roundBegun;                        // the check timer has elapsed at least once
    bool verdictThisRound;                  // a verdict arrived since the round began
    bool goingDown;                         // a shutdown is under way: no more checks, no more feeds
    int feedErrno;                          // errno of the last keep-alive write when it failed, else 0
    uint32_t failedFeeds;                   // keep-alive writes failed in a row
    int64_t feedFailedMs;                   // CLOCK_MONOTONIC of the first of them
    WatchdogRoundFn roundFn;                // optional
    void* roundUserData;                    // borrowed, handed to roundFn
    bool asleep;                            // the device sleeps: the watchdog runs with the sleep's timeout
    uint32_t awakeTimeoutS;                 // the device's timeout before the sleep, set again at the wake-up
    int64_t sleepBoottimeUs;                // CLOCK_BOOTTIME at the sleep job
    int64_t sleepClockGapUs;                // CLOCK_BOOTTIME - CLOCK_MONOTONIC then
    WatchdogEventFn eventFn;                // optional
    void* eventUserData;                    // borrowed, handed to eventFn
    int64_t lastAnswerMs;                   // CLOCK_MONOTONIC due time of the round of the last verdict
    int64_t lastAnswerWallS;                // its CLOCK_REALTIME second, taken when the broker fell silent
    bool silent;                            // Silent was told and no answer came since
    ResetBrake brake;                       // the reset-loop brake; limit 0: off
};

// How far CLOCK_BOOTTIME must have run ahead of CLOCK_MONOTONIC since the sleep job before a round
// takes it for a sleep that is over: both are slewed alike, only a suspend of the kernel's
// timekeeping parts them.
constexpr int64_t WATCHDOG_SLEEP_CLOCK_GAP_US = 1000000;

// The time a feed may come late, on top of the check interval and the broker's answer time: the
// loop's lateness on a busy device grows with what it is asked to do, a tenth of the timeout, at
// least 100 ms. A check interval for which interval + PING_RESPONSE_READ_DELAY_MS + this margin
// exceeds the timeout would reset a healthy device.
constexpr uint32_t WATCHDOG_MIN_MARGIN_MS = 100;
constexpr uint32_t WatchdogMgr_marginMs(uint32_t timeoutMs)
{
    return timeoutMs / 10 > WATCHDOG_MIN_MARGIN_MS ? timeoutMs / 10 : WATCHDOG_MIN_MARGIN_MS;
}
// Whether checks every intervalMs feed a watchdog of timeoutMs in time, margin included.
constexpr bool WatchdogMgr_intervalFits(uint32_t intervalMs, uint32_t timeoutMs)
{
    return static_cast<uint64_t>(intervalMs) + PING_RESPONSE_READ_DELAY_MS + WatchdogMgr_marginMs(timeoutMs) <=
           timeoutMs;
}

// Opens the broker's ping files, then opens and programs the watchdog device (and its
// pretimeout, pretimeoutMs > 0): from here on it must be fed. A broker that cannot be reached
// fails before the device is armed. A failure releases whatever was built before it is thrown on.
[[nodiscard]] WatchdogMgr* WatchdogMgr_create(ILog* log, ILog* pingerLog, EvtLoop* evtLoopRef,
                                              EvtLoopSyncer* syncerRef, FileContainer brokerRequestContainer,
                                              FileContainer brokerResponseContainer,
                                              FileContainer sysWatchdogContainer, uint32_t wdTimeoutMs,
                                              uint32_t checkIntervalMs, uint32_t pretimeoutMs = 0);
// Starts the periodic check timer: the first round is due one interval after the device was
// armed, however long the start took since (at once when that has passed). Throws EXC_ADD.
void WatchdogMgr_start(WatchdogMgr* me);
// The verdict of a ping, a zero-terminated text; size is not used.
void WatchdogMgr_analyzePingStatus(const char* pData, uint32_t size, WatchdogMgr* me);
// Set when the program ends in order (SIGINT/SIGTERM, the parent leaving after daemonizing):
// only then does destroy disarm the watchdog with the magic close.
void WatchdogMgr_setOrderlyStop(WatchdogMgr* me, bool orderly);
// The device is going down (a reboot or power-off was marked): the watchdog becomes the
// shutdown's deadline. It is programmed with timeoutMs (whole seconds, halves up), the checks
// stop and no verdict feeds it any more; destroy closes it armed. A second call does nothing.
void WatchdogMgr_goDown(WatchdogMgr* me, uint32_t timeoutMs);
// The device goes to sleep (a job for a sleep target, named by `why`, a static text): the watchdog
// is programmed with timeoutMs (whole seconds, halves up) and fed once; the rounds go on as before,
// and a broker that fails still stops the feeding. Nothing happens while the device goes down,
// after the broker failed, or when it sleeps already. A driver that refuses the timeout keeps its own
// (level 5 either way).
void WatchdogMgr_sleep(WatchdogMgr* me, uint32_t timeoutMs, const char* why);
// The sleep is over (`how`: the sign that told): the timeout before the sleep is programmed again and
// the watchdog fed, with a level-5 line saying how long the device slept (CLOCK_BOOTTIME since the
// sleep job). A shutdown's deadline set meanwhile stays. Nothing happens when the device is not asleep.
// A round calls it itself when CLOCK_BOOTTIME has run ahead of CLOCK_MONOTONIC since the sleep job.
void WatchdogMgr_wakeUp(WatchdogMgr* me, const char* how);
// Whether WatchdogMgr_sleep was called and the device has not woken up since.
bool WatchdogMgr_isAsleep(const WatchdogMgr* me);
// Whether WatchdogMgr_goDown was called.
bool WatchdogMgr_isGoingDown(const WatchdogMgr* me);
// In the parent after daemonizing: the daemon keeps the device; close it without disarming.
void WatchdogMgr_handOverWatchdog(WatchdogMgr* me);
// roundFn (null: none) is called with userData at the start of every round and when the broker
// fails; userData must outlive the manager's loop.
void WatchdogMgr_setRoundObserver(WatchdogMgr* me, WatchdogRoundFn roundFn, void* userData);
// eventFn (null: none) is told of what the run's record keeps; userData must outlive the loop.
void WatchdogMgr_setEventObserver(WatchdogMgr* me, WatchdogEventFn eventFn, void* userData);
// The reset-loop brake of this run (see ResetBrake.hpp), before WatchdogMgr_start. While it is
// engaged every round feeds the watchdog, whatever the broker answers, and a wrong answer is only
// logged (level 2).
void WatchdogMgr_setResetBrake(WatchdogMgr* me, uint32_t limit, uint32_t count);
// The time left before the watchdog resets the device, from the last feed (or the arming) and the
// device's timeout; 0 when it is over.
int64_t WatchdogMgr_msBeforeReset(const WatchdogMgr* me);
// One line for the service manager's status, e.g. "watchdog 8 s, fed 3 s ago, broker OK", or
// while keep-alives fail "watchdog 8 s, keep-alive failing for 4 s: Input/output error, broker OK",
// into text (always terminated). Allocates nothing.
void WatchdogMgr_describe(const WatchdogMgr* me, char* text, size_t size);
// Whether the driver said at start that the last reset of the device was the watchdog's.
bool WatchdogMgr_lastResetByWatchdog(const WatchdogMgr* me);
// Destroys the check timer and the pinger, then the watchdog (disarmed only after an orderly stop);
// null is ignored. Must run before the loop is destroyed.
void WatchdogMgr_destroy(WatchdogMgr* me);
