#pragma once
/*
 * The manager: owns the event loop with its signal handlers and the event-loop syncer, and,
 * as the options ask, the system-state marking and the watchdog manager. Loggers, file
 * operations and the init-system object belong to the assembly and are only lent.
 *
 * Signals reach the manager as loop events. SIGSEGV, SIGILL, SIGFPE and SIGBUS raised by the
 * kernel for a faulting instruction cannot wait for the loop (the instruction would fault
 * again for ever): those are reported on standard error from the signal handler itself and
 * end the process with the signal, so that a core dump stays possible. The same signals sent
 * by another process take the loop's way. That report is process-wide, in
 * fault-report/FaultReport.hpp; the manager puts it in place and removes it.
 *
 * Every other signal whose default action would end the process is caught: SIGINT, SIGTERM and
 * SIGQUIT end the run in order; SIGHUP, SIGUSR1/2, SIGALRM, SIGPWR, SIGIO, SIGVTALRM, SIGPROF,
 * SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGTRAP and the real-time signals are only logged (level 4, a few
 * lines a second at most). A kill meant for another daemon must not reset the device.
 */
#include <csignal>
#include <cstdint>
#include <sys/types.h>

#include "EvtLoopSyncer.hpp"
#include "event/evt-loop.hpp"
#include "file/IFileOperation.hpp"
#include "logging/ILog.hpp"
#include "run-record/RunRecord.hpp"
#include "run-record/RunRecordWriter.hpp"
#include "sys/IUnixInitSys.hpp"
#include "sys/ServiceNotify.hpp"
#include "system-state/SysStateMarking.hpp"
#include "watchdog/WatchdogMgr.hpp"

struct VornMgr;

// A signal the daemon takes only to say so: which one, and its name taken at registration
// (strsignal formats the real-time names on the heap).
struct VornMgrSignalNote {
    VornMgr* manager;                       // borrowed: the owner of the note
    int sigNbr;
    char name[32];
};

// Signal log lines are limited to VORN_MGR_SIGNAL_LINES_PER_WINDOW per window: the rest of the
// window is counted and said in one line when it ends.
struct VornMgrSignalLog {
    int64_t windowStartUs;                  // CLOCK_MONOTONIC
    uint32_t logged;                        // lines of this window
    uint32_t untold;                        // signals of this window without a line of their own
    EvtTimer* windowEnd;                    // owned; armed while signals are untold
};

constexpr uint32_t VORN_MGR_SIGNAL_WINDOW_MS = 1000;
constexpr uint32_t VORN_MGR_SIGNAL_LINES_PER_WINDOW = 5;
constexpr int VORN_MGR_MAX_IGNORED_SIGNALS = 64;

struct VornMgr {
    const char* appName;                    // borrowed
    bool markSysState;
    bool withWatchdog;
    bool isDaemon;                          // set in the process that goes on as daemon
    const char* pidFile;                    // borrowed; stored only when daemonizing
    pid_t pid;
    pid_t daemonPid;                        // in the parent after the fork: the daemon's id
    uint32_t wdTimeoutMs;
    uint32_t wdFeedIntervalMs;
    ILog* log;                              // borrowed: the system logger's interface
    ILog* evtLoopLog;                       // borrowed: "evtloop", for the loop and the syncer
    EvtLoop* evtLoopRef;                    // owned
    EvtLoopSyncer* syncerRef;               // owned
    ILog* systemStateLog;                   // borrowed
    IUnixInitSys* initSysItfRef;            // borrowed, -m only
    FileContainer systemUpFile;             // borrowed
    SysStateMarking* sysStateMarking;       // owned, -m only
    ILog* watchdogMgrLog;                   // borrowed
    ILog* brokerPingerLog;                  // borrowed
    FileContainer sysWatchdogContainer;     // borrowed
    FileContainer pingRequestContainer;     // borrowed
    FileContainer pingResponseContainer;    // borrowed
    WatchdogMgr* watchdogMgr;               // owned, -w only
    ServiceNotify* serviceNotify;           // owned: readiness and status for systemd
    uint32_t shutdownTimeoutMs;             // 0: no deadline for a shutdown; an orderly stop disarms
    uint32_t pretimeoutMs;                  // 0: no pretimeout
    uint32_t sleepTimeoutMs;                // 0: a sleep keeps the watchdog's timeout
    bool pidFileMadeByCheck;                // the start made the PID file; removed unless a daemon came
    VornMgrSignalLog signalLog;
    int ignoredSignalCount;
    VornMgrSignalNote ignoredSignals[VORN_MGR_MAX_IGNORED_SIGNALS];
    uint32_t resetLoopLimit;                // --reset-loop; 0: off
    RunRecordWriter* recordWriter;          // owned, -w only: writes `record` off the loop
    RunRecord record;                       // this run's record as last handed to the writer
    bool recordFailureTold;                 // a failed write was said and none worked since
    char previousRun[RUN_RECORD_LINE_SIZE]; // the start's "Previous run ended: " words
    bool roundSeen;                         // a supervision round began: the status tells the run
};

// Adds every signal the manager takes to set: the stopping ones (SIGINT, SIGTERM, SIGQUIT), SIGHUP
// and those it only logs. Blocked from the start until the loop's handlers are in place, they
// could not end the daemon with the watchdog left armed.
void VornMgr_addHandledSignals(sigset_t* set);

// A manager that has built nothing yet; appName and the loggers are borrowed, the caller owns
// the result. Throws EXC_CREATE.
[[nodiscard]] VornMgr* VornMgr_create(const char* appName, ILog* log, ILog* systemStateLog,
                                      ILog* watchdogMgrLog, ILog* brokerPingerLog, bool markSysState,
                                      bool withWatchdog, uint32_t wdTimeoutMs, uint32_t wdFeedIntervalMs);
// How long the start waits, unarmed, for the broker's files and the watchdog device to appear
// (their drivers load late).
constexpr uint32_t VORN_MGR_BROKER_WAIT_MS = 30000;
constexpr uint32_t VORN_MGR_BROKER_POLL_MS = 100;
// How long the end of a run waits for the record's writer.
constexpr uint32_t VORN_MGR_RECORD_WAIT_MS = 1000;
// WDIOF_CARDRESET: the watchdog reset the device.
constexpr unsigned long WATCHDOG_CARD_RESET_BIT = 0x0020;

// Builds the loop with its signals and syncer, and with -m/-w the marking and the watchdog
// manager (which opens the broker's files and then opens and programs the watchdog device).
// With -w, broker files and a watchdog device that are not there yet are waited for, unarmed,
// up to VORN_MGR_BROKER_WAIT_MS in all; SIGINT or SIGTERM meanwhile end the wait: false, nothing
// armed, the caller stops in order. Throws EXC_NOT_PRESENT when they never appear, and what
// building throws.
bool VornMgr_init(VornMgr* me, bool daemonize, const char* pidFile, IUnixInitSys* initSysItfRef,
                  FileContainer systemUpFile, FileContainer sysWatchdogContainer,
                  FileContainer pingRequestContainer, FileContainer pingResponseContainer);
// True in the daemon, false in the parent, which has written the PID file and leaves the
// watchdog device armed for the daemon.
bool VornMgr_daemonize(VornMgr* me);
// In the process that stays: with -w its memory locked (a failure is a warning), the D-Bus
// subscriptions of the marking and the start of the check timer.
// With -w a marking that cannot be set up (no libsystemd) is logged and left off: the supervision
// goes on. Throws what the rest throws.
void VornMgr_postDaemonizeInit(VornMgr* me);
// Tells systemd (NOTIFY_SOCKET) that the service is ready, with its first status line, then runs
// the loop; an orderly end of the loop (SIGINT, SIGTERM) is reported as stopping.
int VornMgr_run(VornMgr* me);
// The deadline of a shutdown: once a reboot or power-off is marked, the watchdog is programmed
// with it and no longer fed, and closed armed when the daemon stops, so that a shutdown that
// hangs ends in a reset. 0, the default: the watchdog is fed to the end and disarmed by an
// orderly stop.
void VornMgr_setShutdownTimeout(VornMgr* me, uint32_t timeoutMs);
// The watchdog's pretimeout (0, the default: none); before VornMgr_init.
void VornMgr_setPretimeout(VornMgr* me, uint32_t pretimeoutMs);
// With -w and -m: the watchdog's timeout while the device sleeps (a job for a sleep target until the
// sleep is over), -t again at the wake-up. 0, the default: a sleep changes nothing. Call it before
// VornMgr_init.
void VornMgr_setSleepTimeout(VornMgr* me, uint32_t timeoutMs);
// The reset-loop brake (--reset-loop=N, N >= 2; 0, the default: off); before VornMgr_init.
void VornMgr_setResetLoop(VornMgr* me, uint32_t runs);
// The run ends with status 255 and the device armed: the record keeps message. Destroy then waits
// for the writer a bounded time.
void VornMgr_recordFailure(VornMgr* me, const char* message);
// Whether the coming destroy ends the program in order: only then may the watchdog be
// disarmed, and not even then while the device is going down with a shutdown deadline: the
// watchdog stays armed with it. Without a watchdog manager there is nothing to tell.
void VornMgr_setOrderlyStop(VornMgr* me, bool orderly);
// The record is released also when a step throws (for example a PID file that cannot be removed).
void VornMgr_destroy(VornMgr* me);
// What the manager does at each supervision round (userData: the manager): follows a shutdown under
// way and sends the status line. Set as the watchdog manager's round observer by VornMgr_init.
void VornMgr_onSupervisionRound(void* userData);
