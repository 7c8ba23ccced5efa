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
// Where the kernel describes its watchdogs: one directory per device ("watchdog0", ...), the
// device node's major:minor as a link, the watchdog core's module parameters, the panic setting.
inline constexpr char WD_SYSFS_CLASS_DIR[] = "/sys/class/watchdog";
inline constexpr char WD_SYSFS_DEV_CHAR_DIR[] = "/sys/dev/char";
inline constexpr char WD_CORE_PARAMETERS_DIR[] = "/sys/module/watchdog/parameters";
inline constexpr char KERNEL_PANIC_FILEPATH[] = "/proc/sys/kernel/panic";
// The identity softdog reports: its reset is a kernel timer, which a panic stops.
inline constexpr char WD_SOFTDOG_IDENTITY[] = "Software Watchdog";

struct SystemWatchdog;

using SysWdGetTimeoutFn = uint32_t (*)(SystemWatchdog* me);
using SysWdSetTimeoutFn = void (*)(SystemWatchdog* me, uint32_t timeoutS);
using SysWdGetBootStatusFn = uint32_t (*)(SystemWatchdog* me);
using SysWdWriteFn = ssize_t (*)(SystemWatchdog* me, const void* data, size_t length);
// Throws EXC_START_REFUSED when the open descriptor is no watchdog; nothing is written to it.
using SysWdProbeFn = void (*)(SystemWatchdog* me);
using SysWdSetPretimeoutFn = void (*)(SystemWatchdog* me, uint32_t pretimeoutS);
using SysWdGetPretimeoutFn = uint32_t (*)(SystemWatchdog* me);

// What sysfs says of the device before it is opened; empty texts where it says nothing.
struct SystemWatchdogSysfs {
    char name[32];              // "watchdog0"
    char state[16];             // "active" / "inactive"
    char identity[64];          // the driver's identity
    char governor[32];          // the pretimeout governor
    char handleBootEnabled[8];  // the core's module parameters
    char openTimeout[16];
    char bootStatus[16];        // why the device was last reset, the WDIOF_* bits in decimal
};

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
    SysWdProbeFn probeDevice;
    SysWdSetPretimeoutFn setPretimeout;
    SysWdGetPretimeoutFn getPretimeout;
    uint32_t pretimeoutAskedS;              // 0: none, or the driver has none
    uint32_t pretimeoutS;                   // the device's, read back; 0: none in force
    SystemWatchdogSysfs sysfs;              // read before the open
};

// Mock device state: the timeout in seconds and the boot-status bits. Never reset here.
extern uint32_t SysWdMockWdTimeoutS;
extern uint32_t SysWdMockWdStatus;
extern uint32_t SysWdMockPretimeoutS;

// Returns the singleton; a second call returns it unchanged (with a warning) until destroy.
[[nodiscard]] SystemWatchdog* SystemWatchdog_create(ILog* log, FileContainer sysWatchdogContainer,
                                                    uint32_t timeoutMs, uint8_t mockEnabled);
// The pretimeout to program after the timeout (0: none); before init. Whole seconds, halves up.
void SystemWatchdog_setPretimeout(SystemWatchdog* me, uint32_t pretimeoutMs);
// Reads what sysfs says of the device (a running watchdog is taken over, said at level 5), opens
// it (arming the watchdog), makes sure it is a watchdog (a character device, or a simulated one
// on a user-space file system, that answers WDIOC_GETSUPPORT: else closed without a write and
// EXC_START_REFUSED), programs the timeout and the pretimeout and reads why the device was last
// reset. A device held by another process (EBUSY) throws EXC_OPEN with a message that says so.
void SystemWatchdog_init(SystemWatchdog* me);
// The name of the device's sysfs directory: from the node's major:minor through sysfs, else the
// node's name; the legacy node "watchdog" is watchdog0's. False when there is none.
bool SystemWatchdog_sysfsName(const char* devicePath, char* name, size_t size);
// Reads the sysfs attributes of the device at devicePath into sysfs (absent ones stay empty).
void SystemWatchdog_readSysfs(const char* devicePath, SystemWatchdogSysfs* sysfs);
// Whether a pretimeout with this governor would hang the device instead of resetting it: the
// panic governor on a driver whose reset is a kernel timer (softdog), with kernel.panic 0 (no
// reboot after a panic, and the panic stops that timer).
bool SystemWatchdog_pretimeoutHangs(const SystemWatchdogSysfs* sysfs, const char* kernelPanic);
// Whether the driver reported that the last reset was the watchdog's (WDIOF_CARDRESET).
bool SystemWatchdog_lastResetByWatchdog(const SystemWatchdog* me);
// One keep-alive write; returns the write operation's result.
ssize_t SystemWatchdog_feed(SystemWatchdog* me);
// Test hook: non-zero puts the mock operations into the slots, zero the real ones.
SystemWatchdog* SystemWatchdog_enableMock(SystemWatchdog* me, uint8_t enable);
// Whether the end of the program is an orderly one, which alone lets destroy disarm the watchdog.
void SystemWatchdog_setOrderlyStop(SystemWatchdog* me, bool orderly);
// Programs timeoutS while the device runs (setting it restarts the count) and keeps what the
// device reads back; the pretimeout is set again, since the core drops one that is not below
// the new timeout (one that no longer fits is dropped, level 4). Every later programming of the
// timeout goes through here (the shutdown's deadline, a sleep, the wake-up). Throws the driver's
// refusal (EXC_READ), the timeout it had staying in force.
void SystemWatchdog_programTimeout(SystemWatchdog* me, uint32_t timeoutS);
// The device is going down (a reboot or power-off is under way): programs timeoutS (non-zero;
// the device's read-back value is what counts, a refusal keeps the timeout it has) and says so
// at level 5; destroy then closes the device without the magic close, whatever the stop.
void SystemWatchdog_programShutdownTimeout(SystemWatchdog* me, uint32_t timeoutS);
// The parent leaving after daemonizing: the daemon shares the open device and goes on feeding
// it. The parent closes its copy quietly and never writes the magic close, which would let a
// daemon that dies before its first feed disarm the watchdog.
void SystemWatchdog_handOver(SystemWatchdog* me);
// Null and a released record are ignored.
void SystemWatchdog_destroy(SystemWatchdog* me);
