#pragma once
/*
 * The hardware watchdog behind the kernel's watchdog character device. Opening the device arms
 * it; from then on something must be written to it within the programmed timeout or the
 * hardware resets the machine. Writing the magic close character "V" right before closing lets
 * the driver disarm it; closing without it leaves the watchdog running.
 *
 * One device per machine, so one record per process: SystemWatchdog_create hands out the same
 * static record until SystemWatchdog_destroy has released it.
 *
 * The device is reached through four operation slots. The real ones use ioctl and write on the
 * descriptor; the mock ones (a test hook) keep the timeout and boot status in two globals and
 * append the written bytes to an ordinary file through the file-operation interface.
 *
 * The magic close is written only when the stop is orderly (SystemWatchdog_setOrderlyStop): a
 * run that ends by an exception must leave the watchdog armed, so that the device is reset
 * instead of running on unsupervised.
 */
#include <cstdint>
#include <sys/types.h>

#include "file/IFileOperation.hpp"
#include "logging/ILog.hpp"

inline constexpr char WD_SYSTEM_WATCHDOG_FILEPATH[] = "/dev/watchdog";

struct SystemWatchdog;

using SysWdGetTimeoutFn = uint32_t (*)(SystemWatchdog* me);
using SysWdSetTimeoutFn = void (*)(SystemWatchdog* me, uint32_t timeoutS);
using SysWdGetBootStatusFn = uint32_t (*)(SystemWatchdog* me);
using SysWdWriteFn = ssize_t (*)(SystemWatchdog* me, const void* data, size_t length);

struct SystemWatchdog {
    uint8_t mockEnabled;                    // the mode chosen at creation
    int32_t fdWd;                           // not owned (the container's stream is); -1 while closed
    uint32_t timeoutS;                      // requested, after init the device's own value
    ILog* log;                              // borrowed: the watchdog manager's logger
    FileContainer sysWatchdogContainer;     // borrowed: device path and the interface holding it open
    SysWdGetTimeoutFn getWatchdogTimeout;
    SysWdSetTimeoutFn setWatchdogTimeout;
    SysWdGetBootStatusFn getBootStatus;
    SysWdWriteFn writeToWatchdogDevice;
    bool orderlyStop;                       // destroy writes the magic close only when set
    bool handedOver;                        // another process goes on feeding the same device
    bool bootStatusKnown;                   // the driver answered WDIOC_GETBOOTSTATUS at init
    uint32_t bootStatus;                    // its WDIOF_* bits, 0 when not known
    uint32_t shutdownTimeoutS;              // non-zero: the device goes down; destroy closes it armed
};

// Mock device state: the timeout in seconds and the boot-status bits. Never reset here.
extern uint32_t SysWdMockWdTimeoutS;
extern uint32_t SysWdMockWdStatus;

// Returns the singleton; a second call returns it unchanged (with a warning) until destroy.
[[nodiscard]] SystemWatchdog* SystemWatchdog_create(ILog* log, FileContainer sysWatchdogContainer,
                                                    uint32_t timeoutMs, uint8_t mockEnabled);
// Opens the device (arming the watchdog), programs the timeout and reads why the device was last
// reset. A device held by another process (EBUSY) throws EXC_OPEN with a message that says so.
void SystemWatchdog_init(SystemWatchdog* me);
// Whether the driver reported that the last reset was the watchdog's (WDIOF_CARDRESET).
bool SystemWatchdog_lastResetByWatchdog(const SystemWatchdog* me);
// One keep-alive write; returns the write operation's result.
ssize_t SystemWatchdog_feed(SystemWatchdog* me);
// Test hook: non-zero puts the mock operations into the slots, zero the real ones.
SystemWatchdog* SystemWatchdog_enableMock(SystemWatchdog* me, uint8_t enable);
// Whether the end of the program is an orderly one, which alone lets destroy disarm the watchdog.
void SystemWatchdog_setOrderlyStop(SystemWatchdog* me, bool orderly);
// The device is going down (a reboot or power-off is under way): programs timeoutS (non-zero;
// the device's read-back value is what counts, a refusal keeps the timeout it has) and says so
// at level 5; destroy then closes the device without the magic close, whatever the stop.
void SystemWatchdog_programShutdownTimeout(SystemWatchdog* me, uint32_t timeoutS);
// A new timeout for a device that stays supervised (a sleep, the wake-up): programs timeoutS and
// reads back what the device took, which becomes timeoutS; setting it restarts the count. Throws
// what the driver refuses (EXC_READ), the timeout it had staying in force.
void SystemWatchdog_programTimeout(SystemWatchdog* me, uint32_t timeoutS);
// The parent leaving after daemonizing: the daemon shares the open device and goes on feeding
// it. The parent closes its copy quietly and never writes the magic close, which would let a
// daemon that dies before its first feed disarm the watchdog.
void SystemWatchdog_handOver(SystemWatchdog* me);
// Null and a released record are ignored.
void SystemWatchdog_destroy(SystemWatchdog* me);
