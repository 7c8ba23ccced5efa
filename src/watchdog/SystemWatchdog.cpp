#include "watchdog/SystemWatchdog.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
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
uint32_t SysWdMockPretimeoutS = 0;

namespace {

constexpr char FEED_BYTE[] = "w";
// The kernel's magic close character: the driver stops the watchdog on release only after it.
constexpr char MAGIC_CLOSE_BYTE[] = "V";

SystemWatchdog SysWatchdog{0, -1, 0, nullptr, {nullptr, nullptr}, nullptr, nullptr, nullptr, nullptr,
                           false, false, false, 0, 0, nullptr, nullptr, nullptr, 0, 0, {}};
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

#ifndef FUSE_SUPER_MAGIC
#define FUSE_SUPER_MAGIC 0x65735546
#endif

// Only a watchdog may get the keep-alives and the magic close: a typo in the path must not have
// bytes written into a terminal, a disk or a file. The kernel's watchdogs are character devices;
// the one exception is a simulated device, a file of a user-space file system (FUSE), which the
// test world puts in its place. Either must answer WDIOC_GETSUPPORT, which nothing but a
// watchdog does.
void probeDevice(SystemWatchdog* me)
{
    kx_assert(me->fdWd != -1);
    struct stat status {};
    if (fstat(me->fdWd, &status) != 0) {
        Throw(EXC_START_REFUSED, "Watchdog %s refused: cannot stat it: %s", me->sysWatchdogContainer.fileName,
              strerror(errno));
    }
    if (!S_ISCHR(status.st_mode)) {
        struct statfs fs {};
        const bool simulated =
            S_ISREG(status.st_mode) && fstatfs(me->fdWd, &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
        if (!simulated) {
            Throw(EXC_START_REFUSED, "Watchdog %s refused: it is no character device, nothing written to it",
                  me->sysWatchdogContainer.fileName);
        }
    }
    watchdog_info info{};
    if (ioctl(me->fdWd, WDIOC_GETSUPPORT, &info) != 0) {
        Throw(EXC_START_REFUSED, "Watchdog %s refused: it does not answer as a watchdog (WDIOC_GETSUPPORT: %s), "
              "nothing written to it", me->sysWatchdogContainer.fileName, strerror(errno));
    }
    info.identity[sizeof(info.identity) - 1] = 0;
    ILog_msg(me->log, S_ISCHR(status.st_mode) ? LOG_DEBUG : LOG_NOTICE, "Watchdog %s: %s%s (options 0x%x)",
             me->sysWatchdogContainer.fileName, reinterpret_cast<const char*>(info.identity),
             S_ISCHR(status.st_mode) ? "" : ", a simulated device on a user-space file system", info.options);
}

void setPretimeout(SystemWatchdog* me, uint32_t pretimeoutS)
{
    kx_assert(me->fdWd != -1);
    int value = static_cast<int>(pretimeoutS);
    if (ioctl(me->fdWd, WDIOC_SETPRETIMEOUT, &value) != 0) {
        Throw(EXC_WRITE, "Failed writing watchdog pretimeout=%us: %s", pretimeoutS, strerror(errno));
    }
}

uint32_t getPretimeout(SystemWatchdog* me)
{
    kx_assert(me->fdWd != -1);
    int value = 0;
    if (ioctl(me->fdWd, WDIOC_GETPRETIMEOUT, &value) != 0) {
        Throw(EXC_READ, "Failed reading watchdog pretimeout: %s", strerror(errno));
    }
    return static_cast<uint32_t>(value);
}

void probeDeviceMock(SystemWatchdog* me)
{
    kx_assert(me->fdWd != -1);
}

void setPretimeoutMock(SystemWatchdog* me, uint32_t pretimeoutS)
{
    kx_assert(me->fdWd != -1);
    SysWdMockPretimeoutS = pretimeoutS;
}

uint32_t getPretimeoutMock(SystemWatchdog* me)
{
    kx_assert(me->fdWd != -1);
    return SysWdMockPretimeoutS;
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
    me->probeDevice = mock ? probeDeviceMock : probeDevice;
    me->setPretimeout = mock ? setPretimeoutMock : setPretimeout;
    me->getPretimeout = mock ? getPretimeoutMock : getPretimeout;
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
// device would be reset at every boot. why says what was refused, e.g. "its timeout cannot be
// learnt (...)".
[[noreturn]] void refuseStartWhy(SystemWatchdog* me, const char* why)
{
    IFileOperation* fileOpItf = me->sysWatchdogContainer.fileOpItf;
    const bool disarmed = me->writeToWatchdogDevice(me, MAGIC_CLOSE_BYTE, 1) == 1;
    Try {
        IFileOperation_close(fileOpItf);
    } Catch (e) {
        ILog_msg(me->log, LOG_ERR, "Closing the refused watchdog failed: %s", e.msg);
    }
    me->fdWd = -1;
    Throw(EXC_START_REFUSED, "Watchdog %s refused: %s; %s", me->sysWatchdogContainer.fileName, why,
          disarmed ? "disarmed with the magic close" : "the magic close failed, it stays armed");
}

[[noreturn]] void refuseStart(SystemWatchdog* me, const char* reason)
{
    char why[EXCEPTION_MSG_SIZE];
    snprintf(why, sizeof(why), "its timeout cannot be learnt (%s)", reason);
    refuseStartWhy(me, why);
}

// What was opened is no watchdog: closed without a byte written, the refusal passed on.
void probeOrRefuse(SystemWatchdog* me)
{
    Try {
        me->probeDevice(me);
    } Catch (e) {
        const ExceptionInfo failure = e;
        Try {
            IFileOperation_close(me->sysWatchdogContainer.fileOpItf);
        } Catch (closing) {
            ILog_msg(me->log, LOG_ERR, "Closing the refused watchdog failed: %s", closing.msg);
        }
        me->fdWd = -1;
        Exception_raise(failure);
    }
}

// A small text file of sysfs or procfs, its line end cut; false when it cannot be read.
bool readSmallFile(const char* path, char* text, size_t size)
{
    text[0] = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const ssize_t got = read(fd, text, size - 1);
    close(fd);
    if (got < 0) {
        text[0] = 0;
        return false;
    }
    text[got] = 0;
    text[strcspn(text, "\r\n")] = 0;
    return true;
}

void readAttribute(const char* dir, const char* name, const char* attribute, char* text, size_t size)
{
    char path[256];
    if (name[0] == 0 || snprintf(path, sizeof(path), "%s/%s/%s", dir, name, attribute) >= static_cast<int>(sizeof(path))) {
        text[0] = 0;
        return;
    }
    (void)readSmallFile(path, text, size);
}

constexpr char PANIC_GOVERNOR[] = "panic";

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

// A watchdog the boot loader or the kernel started (handle_boot_enabled feeds it until it is
// opened) is taken over by the open: said once, with what the core did meanwhile.
void tellTakeOver(const SystemWatchdog* me)
{
    const SystemWatchdogSysfs& sysfs = me->sysfs;
    if (strcmp(sysfs.state, "active") != 0) {
        ILog_msg(me->log, LOG_DEBUG, "Watchdog %s (%s) state before the open: %s", me->sysWatchdogContainer.fileName,
                 sysfs.name[0] != 0 ? sysfs.name : "no sysfs entry", sysfs.state[0] != 0 ? sysfs.state : "unknown");
        return;
    }
    ILog_msg(me->log, LOG_NOTICE,
             "Watchdog %s (%s) taken over: running since the boot (state active before the open; "
             "handle_boot_enabled=%s, open_timeout=%s)",
             me->sysWatchdogContainer.fileName, sysfs.name, sysfs.handleBootEnabled[0] != 0 ? sysfs.handleBootEnabled : "?",
             sysfs.openTimeout[0] != 0 ? sysfs.openTimeout : "?");
}

// The pretimeout goes after the timeout (the core refuses one not below it, and drops it when a
// new timeout is not above it), and is read back: the flags of WDIOC_GETSUPPORT do not tell
// (softdog lacks WDIOF_PRETIMEOUT while the core's pretimeout works for it). A driver without
// one runs on without it. atStart: a pretimeout not below the device's timeout refuses the start.
void applyPretimeout(SystemWatchdog* me, bool atStart)
{
    const uint32_t askedS = me->pretimeoutAskedS;
    me->pretimeoutS = 0;
    if (askedS == 0) {
        return;
    }
    if (askedS >= me->timeoutS) {
        char why[EXCEPTION_MSG_SIZE];
        snprintf(why, sizeof(why), "pretimeout=%us is not below its timeout=%us", askedS, me->timeoutS);
        if (atStart) {
            refuseStartWhy(me, why);
        }
        ILog_msg(me->log, LOG_WARNING, "Watchdog pretimeout dropped: %s", why);
        return;
    }
    uint32_t readBack = 0;
    Try {
        me->setPretimeout(me, askedS);
        readBack = me->getPretimeout(me);
    } Catch (e) {
        if (e.sysErrno != ENOTTY && e.sysErrno != EOPNOTSUPP && e.sysErrno != EINVAL) {
            Exception_raise(e);
        }
        ILog_msg(me->log, LOG_WARNING, "Watchdog %s has no pretimeout, running without one: %s",
                 me->sysWatchdogContainer.fileName, e.msg);
        me->pretimeoutAskedS = 0;
        return;
    }
    if (readBack == 0) {
        ILog_msg(me->log, LOG_WARNING, "Watchdog %s has no pretimeout, running without one: pretimeout=%us read back "
                 "as 0 s", me->sysWatchdogContainer.fileName, askedS);
        me->pretimeoutAskedS = 0;
        return;
    }
    ILog_msg(me->log, LOG_NOTICE,
             "Watchdog pretimeout=%us (asked %us, timeout=%us), governor %s: the kernel is told %us before a reset",
             readBack, askedS, me->timeoutS, me->sysfs.governor[0] != 0 ? me->sysfs.governor : "unknown", readBack);
    me->pretimeoutS = readBack;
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
    // Before the open, which makes every watchdog active: was it running already?
    SystemWatchdog_readSysfs(fileName, &me->sysfs);
    if (me->pretimeoutAskedS != 0) {
        char panic[16];
        const bool known = readSmallFile(KERNEL_PANIC_FILEPATH, panic, sizeof(panic));
        if (SystemWatchdog_pretimeoutHangs(&me->sysfs, known ? panic : nullptr)) {
            Throw(EXC_START_REFUSED,
                  "Watchdog %s refused: pretimeout with the panic governor on %s (a kernel timer, stopped by the "
                  "panic) and kernel.panic=%s would hang the device instead of resetting it; not armed",
                  fileName, me->sysfs.identity, known ? panic : "0 (unreadable, the kernel's default)");
        }
    }
    if (!IFileOperation_isFileOpen(fileOpItf)) {
        // A directory, a socket, a pipe or a disk is not even opened.
        struct stat status {};
        if (me->probeDevice == probeDevice && stat(fileName, &status) == 0 && !S_ISCHR(status.st_mode) &&
            !S_ISREG(status.st_mode)) {
            Throw(EXC_START_REFUSED, "Watchdog %s refused: it is no character device, nothing written to it", fileName);
        }
        // Opening the device starts the watchdog: it must be fed from here on.
        openDevice(fileOpItf, fileName);
    }
    me->fdWd = IFileOperation_getFiledescriptor(fileOpItf);
    probeOrRefuse(me);
    tellTakeOver(me);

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
    applyPretimeout(me, true);
    readBootStatus(me);
}

void SystemWatchdog_setPretimeout(SystemWatchdog* me, uint32_t pretimeoutMs)
{
    kx_assert(me != NULL);
    me->pretimeoutAskedS = static_cast<uint32_t>(static_cast<double>(pretimeoutMs) / 1000.0 + 0.5);
}

bool SystemWatchdog_sysfsName(const char* devicePath, char* name, size_t size)
{
    kx_assert(devicePath != NULL);
    kx_assert(name != NULL);
    if (size == 0) {
        return false;
    }
    name[0] = 0;
    char link[256] = "";
    struct stat status {};
    if (stat(devicePath, &status) == 0 && S_ISCHR(status.st_mode)) {
        char path[64];
        snprintf(path, sizeof(path), "%s/%u:%u", WD_SYSFS_DEV_CHAR_DIR, major(status.st_rdev), minor(status.st_rdev));
        const ssize_t got = readlink(path, link, sizeof(link) - 1);
        link[got > 0 ? got : 0] = 0;
    }
    const char* source = link[0] != 0 ? link : devicePath;
    const char* slash = strrchr(source, '/');
    const char* base = slash != nullptr ? slash + 1 : source;
    if (base[0] == 0) {
        return false;
    }
    // The legacy node (misc 10:130) belongs to the first watchdog the core registered.
    snprintf(name, size, "%s", strcmp(base, "watchdog") == 0 ? "watchdog0" : base);
    return true;
}

void SystemWatchdog_readSysfs(const char* devicePath, SystemWatchdogSysfs* sysfs)
{
    kx_assert(sysfs != NULL);
    *sysfs = SystemWatchdogSysfs{};
    if (!SystemWatchdog_sysfsName(devicePath, sysfs->name, sizeof(sysfs->name))) {
        return;
    }
    readAttribute(WD_SYSFS_CLASS_DIR, sysfs->name, "state", sysfs->state, sizeof(sysfs->state));
    readAttribute(WD_SYSFS_CLASS_DIR, sysfs->name, "identity", sysfs->identity, sizeof(sysfs->identity));
    readAttribute(WD_SYSFS_CLASS_DIR, sysfs->name, "pretimeout_governor", sysfs->governor, sizeof(sysfs->governor));
    readAttribute(WD_SYSFS_CLASS_DIR, sysfs->name, "bootstatus", sysfs->bootStatus, sizeof(sysfs->bootStatus));
    char path[128];
    snprintf(path, sizeof(path), "%s/handle_boot_enabled", WD_CORE_PARAMETERS_DIR);
    (void)readSmallFile(path, sysfs->handleBootEnabled, sizeof(sysfs->handleBootEnabled));
    snprintf(path, sizeof(path), "%s/open_timeout", WD_CORE_PARAMETERS_DIR);
    (void)readSmallFile(path, sysfs->openTimeout, sizeof(sysfs->openTimeout));
}

bool SystemWatchdog_pretimeoutHangs(const SystemWatchdogSysfs* sysfs, const char* kernelPanic)
{
    kx_assert(sysfs != NULL);
    // An unknown kernel.panic is taken as the kernel's default, 0.
    const bool panicReboots = kernelPanic != nullptr && kernelPanic[0] != 0 && strcmp(kernelPanic, "0") != 0;
    return strcmp(sysfs->governor, PANIC_GOVERNOR) == 0 && strcmp(sysfs->identity, WD_SOFTDOG_IDENTITY) == 0 &&
           !panicReboots;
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

void SystemWatchdog_programTimeout(SystemWatchdog* me, uint32_t timeoutS)
{
    kx_assert(me != NULL);
    kx_assert(me->fdWd != -1);
    me->setWatchdogTimeout(me, timeoutS);
    me->timeoutS = me->getWatchdogTimeout(me);
    // The core may have dropped a pretimeout that is not below the new timeout.
    applyPretimeout(me, false);
}

void SystemWatchdog_programShutdownTimeout(SystemWatchdog* me, uint32_t timeoutS)
{
    kx_assert(me != NULL);
    kx_assert(me->fdWd != -1);
    me->shutdownTimeoutS = timeoutS;
    // Setting the timeout also restarts the count: the whole of it is the shutdown's.
    Try {
        SystemWatchdog_programTimeout(me, timeoutS);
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
