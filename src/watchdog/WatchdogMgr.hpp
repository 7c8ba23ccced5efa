#pragma once
/*
 * Watchdog supervision: a periodic check timer asks the broker pinger for a ping exchange; the
 * verdict comes back through the event-loop syncer into WatchdogMgr_analyzePingStatus. "OK"
 * feeds the hardware watchdog, "NOK" stops the check timer for good, so the watchdog expires and
 * resets the device. The device lives as long as the broker keeps answering correctly.
 */
#include <cstdint>

#include "EvtLoopSyncer.hpp"
#include "event/evt-loop.hpp"
#include "file/IFileOperation.hpp"
#include "logging/ILog.hpp"
#include "watchdog/BrokerPinger.hpp"
#include "watchdog/SystemWatchdog.hpp"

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
};

// Opens and programs the watchdog device: from here on it must be fed. A failure releases
// whatever was built before it is thrown on.
[[nodiscard]] WatchdogMgr* WatchdogMgr_create(ILog* log, ILog* pingerLog, EvtLoop* evtLoopRef,
                                              EvtLoopSyncer* syncerRef, FileContainer brokerRequestContainer,
                                              FileContainer brokerResponseContainer,
                                              FileContainer sysWatchdogContainer, uint32_t wdTimeoutMs,
                                              uint32_t checkIntervalMs);
void WatchdogMgr_start(WatchdogMgr* me);
// The verdict of a ping, a zero-terminated text; size is not used.
void WatchdogMgr_analyzePingStatus(const char* pData, uint32_t size, WatchdogMgr* me);
// Set when the program ends in order (SIGINT/SIGTERM, the parent leaving after daemonizing):
// only then does destroy disarm the watchdog with the magic close.
void WatchdogMgr_setOrderlyStop(WatchdogMgr* me, bool orderly);
// In the parent after daemonizing: the daemon keeps the device; close it without disarming.
void WatchdogMgr_handOverWatchdog(WatchdogMgr* me);
void WatchdogMgr_destroy(WatchdogMgr* me);
