#include "watchdog/SystemWatchdog.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include "exception/exception-posix.hpp"

// The request numbers the device's driver answers to on every architecture we ship for.
static_assert(WDIOC_GETTIMEOUT == 0x80045707, "WDIOC_GETTIMEOUT");
static_assert(WDIOC_SETTIMEOUT == 0xC0045706, "WDIOC_SETTIMEOUT");
static_assert(WDIOC_GETBOOTSTATUS == 0x80045702, "WDIOC_GETBOOTSTATUS");
// The three ioctls carry a C int; the driver reads and writes exactly 32 bits.
static_assert(sizeof(int) == sizeof(int32_t), "watchdog ioctl argument is 32 bits");

uint32_t SysWdMockWdTimeoutS = 0;
uint32_t SysWdMockWdStatus = 0;

namespace {

constexpr char FEED_BYTE[] = "w";
// The kernel's magic close character: the driver stops the watchdog on release only after it.
constexpr char MAGIC_CLOSE_BYTE[] = "V";

SystemWatchdog SysWatchdog{0, -1, 0, nullptr, {nullptr, nullptr}, nullptr, nullptr, nullptr, nullptr,
                           false, false, false, 0, 0};
SystemWatchdog* sysWatchdogRef = nullptr;

uint32_t getWatchdogTimeout(SystemWatchdog* me)
{
    kx_assert(me->fdWd != -1);
    int timeoutS = 0;
    if (ioctl(me->fdWd, WDIOC_GETTIMEOUT, &timeoutS) < 0) {
        Throw(EXC_READ, "Failed reading watchdog interval: %s", strerror(errno));
    }
    return static_cast<uint32_t>(timeoutS);
}

void setWatchdogTimeout(SystemWatchdog* me, uint32_t timeoutS)
{
    kx_assert(me->fdWd != -1);
    // The driver writes back what it made of the value; the caller reads the timeout instead.
    int value = static_cast<int>(timeoutS);
    if (ioctl(me->fdWd, WDIOC_SETTIMEOUT, &value) != 0) {
        Throw(EXC_READ, "Failed writing watchdog timeout=%us: %s", timeoutS, strerror(errno));
    }
}

uint32_t getBootStatus(SystemWatchdog* me)
{
    kx_assert(me->fdWd != -1);
    int status = 0;
    if (ioctl(me->fdWd, WDIOC_GETBOOTSTATUS, &status) < 0) {
        Throw(EXC_READ, "Failed reading watchdog boot status: %s", strerror(errno));
    }
    return static_cast<uint32_t>(status);
}

ssize_t writeToWatchdogDevice(SystemWatchdog* me, const void* data, size_t length)
{
    kx_assert(me->fdWd != -1);
    return write(me->fdWd, data, length);
}

uint32_t getWatchdogTimeoutMock(SystemWatchdog* me)
{
    kx_assert(me->fdWd != -1);
    return SysWdMockWdTimeoutS;
}

void setWatchdogTimeoutMock(SystemWatchdog* me, uint32_t timeoutS)
{
    kx_assert(me->fdWd != -1);
    SysWdMockWdTimeoutS = timeoutS;
}

uint32_t getBootStatusMock(SystemWatchdog* me)
{
    kx_assert(me->fdWd != -1);
    return SysWdMockWdStatus;
}

ssize_t writeToWatchdogDeviceMock(SystemWatchdog* me, const void* data, size_t length)
{
    kx_assert(me->fdWd != -1);
    return static_cast<ssize_t>(
        IFileOperation_writeToFile(me->sysWatchdogContainer.fileOpItf, data, length));
}

void setOperations(SystemWatchdog* me, bool mock)
{
    me->getWatchdogTimeout = mock ? getWatchdogTimeoutMock : getWatchdogTimeout;
    me->setWatchdogTimeout = mock ? setWatchdogTimeoutMock : setWatchdogTimeout;
    me->getBootStatus = mock ? getBootStatusMock : getBootStatus;
    me->writeToWatchdogDevice = mock ? writeToWatchdogDeviceMock : writeToWatchdogDevice;
}

// Only one process may hold the device. The open fails with EBUSY while another one does, and
// on a systemd machine that is most often PID 1 itself, feeding the watchdog for
// RuntimeWatchdogSec=.
void openDevice(IFileOperation* fileOpItf, const char* fileName)
{
    Try {
        IFileOperation_open(fileOpItf, fileName, "r+");
    } Catch (e) {
        if (e.sysErrno == EBUSY) {
            Throw(EXC_OPEN,
                  "Watchdog %s is held by another process (%s): only one may own it; usually systemd, "
                  "with RuntimeWatchdogSec= set in /etc/systemd/system.conf",
                  fileName, strerror(EBUSY));
        }
        Exception_raise(e);
    }
}

// Tells why the device was last reset. Drivers that cannot tell are passed over: the answer
// only explains, nothing depends on it.
void readBootStatus(SystemWatchdog* me)
{
    Try {
        me->bootStatus = me->getBootStatus(me);
        me->bootStatusKnown = true;
    } Catch (e) {
        ILog_msg(me->log, LOG_DEBUG, "Watchdog boot status not available: %s", e.msg);
        return;
    }
    if ((me->bootStatus & WDIOF_CARDRESET) != 0) {
        ILog_msg(me->log, LOG_WARNING, "Last reset of the device was caused by the watchdog (boot status 0x%x)",
                 me->bootStatus);
    } else {
        ILog_msg(me->log, LOG_DEBUG, "Watchdog boot status 0x%x", me->bootStatus);
    }
}

// The start cannot go on with this driver: disarm the device with the magic close, close it
// and refuse the start. Nothing may be left armed for a reason no later start can change: the
// device would be reset at every boot.
[[noreturn]] void refuseStart(SystemWatchdog* me, const char* reason)
{
    IFileOperation* fileOpItf = me->sysWatchdogContainer.fileOpItf;
    const bool disarmed = me->writeToWatchdogDevice(me, MAGIC_CLOSE_BYTE, 1) == 1;
    Try {
        IFileOperation_close(fileOpItf);
    } Catch (e) {
        ILog_msg(me->log, LOG_ERR, "Closing the refused watchdog failed: %s", e.msg);
    }
    me->fdWd = -1;
    Throw(EXC_START_REFUSED, "Watchdog %s refused: its timeout cannot be learnt (%s); %s",
          me->sysWatchdogContainer.fileName, reason,
          disarmed ? "disarmed with the magic close" : "the magic close failed, it stays armed");
}

// The device's timeout, or the start refused when the driver cannot tell it.
uint32_t readTimeoutOrRefuse(SystemWatchdog* me)
{
    uint32_t timeoutS = 0;
    bool known = false;
    char reason[EXCEPTION_MSG_SIZE] = "";
    Try {
        timeoutS = me->getWatchdogTimeout(me);
        known = true;
    } Catch (e) {
        snprintf(reason, sizeof(reason), "%s", e.msg);
    }
    if (!known) {
        refuseStart(me, reason);
    }
    return timeoutS;
}

void releaseSingleton()
{
    sysWatchdogRef = nullptr;
    SysWatchdog = SystemWatchdog{};
    SysWatchdog.fdWd = -1;
}

}  // namespace

SystemWatchdog* SystemWatchdog_create(ILog* log, FileContainer sysWatchdogContainer, uint32_t timeoutMs,
                                      uint8_t mockEnabled)
{
    if (sysWatchdogRef != nullptr) {
        ILog_msg(sysWatchdogRef->log, LOG_WARNING, "Singleton of SystemWatchdog is created multiple times");
        return sysWatchdogRef;
    }
    SystemWatchdog* me = &SysWatchdog;
    *me = SystemWatchdog{};
    me->mockEnabled = mockEnabled;
    me->sysWatchdogContainer = sysWatchdogContainer;
    me->log = log;
    setOperations(me, false);
    me->fdWd = -1;
    // Whole seconds, halves up: the kernel interface knows no finer unit.
    me->timeoutS = static_cast<uint32_t>(static_cast<double>(timeoutMs) / 1000.0 + 0.5);
    sysWatchdogRef = me;

    ILog_msg(me->log, LOG_DEBUG, "Created SystemWatchdog");
    if (me->mockEnabled != 0) {
        (void)SystemWatchdog_enableMock(me, 1);
    }
    return me;
}

void SystemWatchdog_init(SystemWatchdog* me)
{
    kx_assert(me != NULL);
    IFileOperation* fileOpItf = me->sysWatchdogContainer.fileOpItf;
    const char* fileName = me->sysWatchdogContainer.fileName;

    if (!IFileOperation_isExist(fileOpItf, fileName)) {
        Throw(EXC_MISSING, "Missing system watchdog '%s'", fileName);
    }
    if (!IFileOperation_isFileOpen(fileOpItf)) {
        // Opening the device starts the watchdog: it must be fed from here on.
        openDevice(fileOpItf, fileName);
    }
    me->fdWd = IFileOperation_getFiledescriptor(fileOpItf);

    // The timeout that counts is the one the device reports: a driver that cannot tell it
    // cannot be supervised (the feeds could come too late for it), and is disarmed at once.
    uint32_t timeoutS = readTimeoutOrRefuse(me);
    if (timeoutS != me->timeoutS) {
        bool programmed = true;
        Try {
            me->setWatchdogTimeout(me, me->timeoutS);
        } Catch (e) {
            // Drivers with a fixed timeout (EOPNOTSUPP, ENOTTY) or a maximum below the value
            // (EINVAL): the device runs with the timeout it has, the feeds are fitted to it.
            programmed = false;
            timeoutS = readTimeoutOrRefuse(me);
            ILog_msg(me->log, LOG_WARNING,
                     "Watchdog timeout=%us refused by the driver, running with its timeout=%us: %s", me->timeoutS,
                     timeoutS, e.msg);
        }
        if (programmed) {
            ILog_msg(me->log, LOG_DEBUG, "Changd watchdog timeout: %us -> %us", timeoutS, me->timeoutS);
            // Drivers round to what their hardware can count: trust only what the device reports.
            timeoutS = readTimeoutOrRefuse(me);
            ILog_msg(me->log, LOG_DEBUG, "PMIC watchdog timeout (read back): %us", timeoutS);
        }
    }
    if (timeoutS == 0) {
        refuseStart(me, "it reports a timeout of 0 s");
    }
    me->timeoutS = timeoutS;
    ILog_msg(me->log, LOG_INFO, "SystemWatchdog initialized with timeout=%us", me->timeoutS);
    readBootStatus(me);
}

bool SystemWatchdog_lastResetByWatchdog(const SystemWatchdog* me)
{
    kx_assert(me != NULL);
    return me->bootStatusKnown && (me->bootStatus & WDIOF_CARDRESET) != 0;
}

ssize_t SystemWatchdog_feed(SystemWatchdog* me)
{
    kx_assert(me != NULL);
    kx_assert(me->fdWd != -1);
    // Any write is a keep-alive for the kernel; the byte itself means nothing.
    return me->writeToWatchdogDevice(me, FEED_BYTE, 1);
}

SystemWatchdog* SystemWatchdog_enableMock(SystemWatchdog* me, uint8_t enable)
{
    kx_assert(me != NULL);
    setOperations(me, enable != 0);
    return me;
}

void SystemWatchdog_setOrderlyStop(SystemWatchdog* me, bool orderly)
{
    kx_assert(me != NULL);
    me->orderlyStop = orderly;
}

void SystemWatchdog_programShutdownTimeout(SystemWatchdog* me, uint32_t timeoutS)
{
    kx_assert(me != NULL);
    kx_assert(me->fdWd != -1);
    me->shutdownTimeoutS = timeoutS;
    // Setting the timeout also restarts the count: the whole of it is the shutdown's.
    Try {
        me->setWatchdogTimeout(me, timeoutS);
        me->timeoutS = me->getWatchdogTimeout(me);
    } Catch (e) {
        ILog_msg(me->log, LOG_NOTICE,
                 "The device is going down: watchdog no longer fed, armed with timeout=%us (setting %us for the "
                 "shutdown failed: %s)",
                 me->timeoutS, timeoutS, e.msg);
        return;
    }
    ILog_msg(me->log, LOG_NOTICE,
             "The device is going down: watchdog no longer fed, armed with timeout=%us (asked %us): a shutdown "
             "that hangs ends in a reset",
             me->timeoutS, timeoutS);
}

void SystemWatchdog_programTimeout(SystemWatchdog* me, uint32_t timeoutS)
{
    kx_assert(me != NULL);
    kx_assert(me->fdWd != -1);
    me->setWatchdogTimeout(me, timeoutS);
    me->timeoutS = me->getWatchdogTimeout(me);
}

void SystemWatchdog_handOver(SystemWatchdog* me)
{
    kx_assert(me != NULL);
    me->handedOver = true;
}

void SystemWatchdog_destroy(SystemWatchdog* me)
{
    if (me == nullptr || sysWatchdogRef == nullptr) {
        return;
    }
    me = sysWatchdogRef;
    // Released also when writing or closing throws: a later create must start afresh.
    struct Release {
        ~Release() { releaseSingleton(); }
    } release;

    IFileOperation* fileOpItf = me->sysWatchdogContainer.fileOpItf;
    if (IFileOperation_isFileOpen(fileOpItf)) {
        // Only an orderly end may disarm: after a failure the device must be reset by its
        // watchdog rather than run on without supervision.
        if (me->handedOver) {
            ILog_msg(me->log, LOG_DEBUG, "Watchdog left armed for the daemon, closing this process' copy");
        } else if (me->shutdownTimeoutS != 0) {
            // Closed armed: the shutdown's deadline keeps counting.
            ILog_msg(me->log, LOG_NOTICE, "Watchdog closed armed with timeout=%us: the device is going down",
                     me->timeoutS);
        } else if (me->orderlyStop && me->fdWd != -1) {
            if (me->writeToWatchdogDevice(me, MAGIC_CLOSE_BYTE, 1) != 1) {
                ILog_msg(me->log, LOG_CRIT,
                         "Magic close could not be written: the watchdog stays armed and will reset the device");
            }
        } else {
            ILog_msg(me->log, LOG_CRIT,
                     "Closing watchdog without magic close: it stays armed and will reset the device");
        }
        IFileOperation_close(fileOpItf);
    }
    if (me->mockEnabled != 0) {
        (void)SystemWatchdog_enableMock(me, 0);
    }
}
