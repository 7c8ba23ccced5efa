#include "system-state/SysStateMarking.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "exception/exception-posix.hpp"
#include "exception/new-record.hpp"

const char dbusSystemdSvc[] = "org.freedesktop.systemd1";
const char dbusSystemdPath[] = "/org/freedesktop/systemd1";
const char dbusSystemdMgrItf[] = "org.freedesktop.systemd1.Manager";
const char dbusSignalSysUp[] = "StartupFinished";
const char dbusItemSysUp[] = "up";
// A queued job, not a loaded unit: merely looking at the target (systemctl status) loads it.
const char dbusSignalShutdown[] = "JobNew";
const char dbusItemPoweroff[] = "poweroff.target";
const char dbusItemReboot[] = "reboot.target";
const char dbusItemKexec[] = "kexec.target";
const char dbusItemHalt[] = "halt.target";
const char dbusItemSuspend[] = "suspend.target";
const char dbusItemHibernate[] = "hibernate.target";
const char dbusItemHybridSleep[] = "hybrid-sleep.target";
const char dbusItemSuspendThenHibernate[] = "suspend-then-hibernate.target";
const char dbusSignalJobRemoved[] = "JobRemoved";
// JobRemoved: job id, job path, unit name, result.
const char dbusSignatureJobRemoved[] = "uoss";
// The type of a job that puts the device to sleep; a sleep target's stop job does not.
const char dbusJobTypeStart[] = "start";
const char dbusLogindSvc[] = "org.freedesktop.login1";
const char dbusLogindPath[] = "/org/freedesktop/login1";
const char dbusLogindMgrItf[] = "org.freedesktop.login1.Manager";
const char dbusSignalPrepareForSleep[] = "PrepareForSleep";
// The binding hands a leading boolean over as its text.
const char dbusItemSleepOver[] = "false";
const char dbusSignaturePrepareForSleep[] = "b";
const char dbusItemSysUpRunning[] = "running";
const char dbusItemSysUpDegraded[] = "degraded";
// Once a reboot or power-off is queued the manager says "stopping": never a reason to mark "up".
const char dbusItemSysUpStopping[] = "stopping";
// StartupFinished: firmware, loader, kernel, initrd, userspace and total time in microseconds.
const char dbusSignatureSysUp[] = "tttttt";
// JobNew: job id, job path, unit name.
const char dbusSignatureShutdown[] = "uos";

namespace {

// Best effort: the write has already failed and that failure is the one to report.
void closeAfterFailedWrite(IFileOperation* fileOpItf)
{
    Try {
        IFileOperation_close(fileOpItf);
    } Catch (e) {
    }
}

// One attempt at the due word; false when the attribute refused it (the exception's message copied
// into `reason`). A missing attribute is no failure: without the broker driver loaded there is nobody
// to tell, and creating the file would only leave a stray regular file where the attribute belongs.
bool storeDueState(SysStateMarking* me, bool* written, char (&reason)[EXCEPTION_MSG_SIZE])
{
    IFileOperation* fileOpItf = me->systemUpFile.fileOpItf;
    const char* fileName = me->systemUpFile.fileName;
    const char* state = me->dueState;
    *written = false;
    Try {
        if (!IFileOperation_isExist(fileOpItf, fileName)) {
            ILog_msg(me->log, LOG_INFO, "File %s not present, skipping marking as %s", fileName, state);
        } else {
            // Truncate, one write of the bare word, close: the driver parses each store on its own.
            IFileOperation_open(fileOpItf, fileName, "w");
            Try {
                IFileOperation_writeToFile(fileOpItf, state, strlen(state));
            } Catch (e) {
                // Left open, the stream would be flushed and fail once more when the
                // file-operation object is destroyed at clean-up.
                const ExceptionInfo writeFailure = e;
                closeAfterFailedWrite(fileOpItf);
                Exception_raise(writeFailure);
            }
            IFileOperation_close(fileOpItf);
            *written = true;
        }
    } Catch (e) {
        snprintf(reason, sizeof(reason), "%s", e.msg);
        return false;
    }
    return true;
}

void notifyMarked(SysStateMarking* me)
{
    if (me->markedFn != nullptr) {
        me->markedFn(me->markedUserData);
    }
}

// Tries the due word once. Refused, it stays due and the timer tries again later; the error is
// logged at the first refusal of a run only, so that an attribute that refuses for minutes does
// not fill the log. Never throws for the attribute: the marking must not end the daemon, whose
// first job is to feed the watchdog.
void attemptDueState(SysStateMarking* me)
{
    const char* state = me->dueState;
    bool written = false;
    char reason[EXCEPTION_MSG_SIZE] = "";
    const bool isNewWord = me->failedAttempts == 0;
    if (storeDueState(me, &written, reason)) {
        if (!isNewWord && written) {
            ILog_msg(me->log, LOG_INFO, "Marked the system as %s after %u failed attempt(s)", state,
                     static_cast<unsigned>(me->failedAttempts));
        }
        me->dueState = nullptr;
        me->failedAttempts = 0;
        me->retryDelayMs = SYS_STATE_RETRY_FIRST_MS;
        if (written) {
            me->markedState = state;
            notifyMarked(me);
        }
        return;
    }
    const uint32_t delayMs = me->retryDelayMs;
    if (isNewWord) {
        ILog_msg(me->log, LOG_ERR, "Could not mark the system as %s: %s", state, reason);
        ILog_msg(me->log, LOG_DEBUG, "Marking the system as %s again in %u ms", state, static_cast<unsigned>(delayMs));
    } else {
        ILog_msg(me->log, LOG_DEBUG, "Still could not mark the system as %s: %s; trying again in %u ms", state, reason,
                 static_cast<unsigned>(delayMs));
    }
    ++me->failedAttempts;
    me->retryDelayMs = std::min(delayMs * 2U, SYS_STATE_RETRY_MAX_MS);
    EvtLoop_setTimerTimeout(me->retryTimer, delayMs);
    EvtLoop_startTimer(me->retryTimer);
    // The word is decided: whoever follows the marking (the shutdown's deadline) is told now.
    if (isNewWord) {
        notifyMarked(me);
    }
}

// The word is due from here on: written now, or by the retry timer once the attribute takes it.
// A new word replaces one still due, and starts its own run of attempts.
void markSystemUpState(SysStateMarking* me, const char* state)
{
    if (me->retryTimer != nullptr) {
        EvtLoop_stopTimer(me->retryTimer);
    }
    me->dueState = state;
    me->failedAttempts = 0;
    me->retryDelayMs = SYS_STATE_RETRY_FIRST_MS;
    attemptDueState(me);
}

bool isGoingDown(SysStatePhase phase)
{
    return phase == SysStatePhase::PowerDown || phase == SysStatePhase::Reboot;
}

// The only place the phase changes, and upMarked and rebootMarked with it (see SysStatePhase).
// Called before the word is written: whoever is told of the word asks whether the device is
// going down.
void enterPhase(SysStateMarking* me, SysStatePhase next)
{
    me->phase = next;
    if (next == SysStatePhase::Up) {
        me->upMarked = true;
    } else if (next == SysStatePhase::Reboot) {
        me->rebootMarked = true;
    }
}

void retryTimerElapsed(void* userData)
{
    auto* me = static_cast<SysStateMarking*>(userData);
    kx_assert(me != NULL);
    if (me->dueState != nullptr) {
        attemptDueState(me);
    }
}

// The manager's answer to a state query, asked at activation, after every gap on the bus or
// for StartupFinished.
void onOperatingState(void* userData, const char* state)
{
    auto* me = static_cast<SysStateMarking*>(userData);
    kx_assert(me != NULL);
    if (me->upMarked) {
        return;
    }
    // A late answer must not overwrite a reboot or power-off the broker has already been told.
    if (isGoingDown(me->phase)) {
        ILog_msg(me->log, LOG_DEBUG, "system state: %s, not marked: the device is going down", state);
        return;
    }
    ILog_msg(me->log, LOG_DEBUG, "system state: %s", state);
    if (strcmp(state, dbusItemSysUpStopping) == 0) {
        return;
    }
    const bool running = strncmp(state, dbusItemSysUpRunning, strlen(dbusItemSysUpRunning)) == 0;
    // Without StartupFinished only a finished start-up counts; "starting" waits for the signal.
    if (me->phase != SysStatePhase::UpAwaited && !running && strcmp(state, dbusItemSysUpDegraded) != 0) {
        return;
    }
    // systemd reports "degraded" when a unit failed during start-up; the device is up anyway.
    if (running) {
        ILog_msg(me->log, LOG_INFO, "%s", "Marking system as up");
    } else {
        ILog_msg(me->log, LOG_INFO, "%s", "Degraded start-up, marking system as up");
    }
    // Decided once: a word the attribute refuses is written by the retry, not by another signal.
    enterPhase(me, SysStatePhase::Up);
    markSystemUpState(me, "up");
}

void askForOperatingState(SysStateMarking* me)
{
    if (me->phase == SysStatePhase::Starting || me->phase == SysStatePhase::UpAwaited) {
        IUnixInitSys_requestOperatingState(me->initSysItfRef, onOperatingState, me);
    }
}

void onSystemUp(void* userData)
{
    auto* me = static_cast<SysStateMarking*>(userData);
    kx_assert(me != NULL);
    if (me->phase != SysStatePhase::Starting && me->phase != SysStatePhase::UpAwaited) {
        return;
    }
    // A question still in flight is replaced: its answer may predate the end of start-up.
    enterPhase(me, SysStatePhase::UpAwaited);
    askForOperatingState(me);
}

void onSystemPoweroff(void* userData)
{
    auto* me = static_cast<SysStateMarking*>(userData);
    kx_assert(me != NULL);
    // Once a reboot is announced, the power-off target showing up too must not overwrite it.
    if (me->phase == SysStatePhase::Reboot) {
        return;
    }
    enterPhase(me, SysStatePhase::PowerDown);
    ILog_msg(me->log, LOG_INFO, "Marking system for powering off");
    markSystemUpState(me, "powerdown");
}

void onSystemReboot(void* userData)
{
    auto* me = static_cast<SysStateMarking*>(userData);
    kx_assert(me != NULL);
    // Decided, written or still due: a power-off target showing up later must not replace it.
    enterPhase(me, SysStatePhase::Reboot);
    ILog_msg(me->log, LOG_INFO, "Marking system for rebooting");
    markSystemUpState(me, "reboot");
}

// One job the manager had queued when asked: a reboot or power-off queued while nobody listened.
void onQueuedSleepJob(SysStateMarking* me, const char* unit, const char* type);

void onQueuedJob(void* userData, const char* unit, const char* type)
{
    if (strcmp(unit, dbusItemReboot) == 0 || strcmp(unit, dbusItemKexec) == 0) {
        onSystemReboot(userData);
    } else if (strcmp(unit, dbusItemPoweroff) == 0 || strcmp(unit, dbusItemHalt) == 0) {
        onSystemPoweroff(userData);
    } else {
        onQueuedSleepJob(static_cast<SysStateMarking*>(userData), unit, type);
    }
}

// A start job for a sleep target: the device is about to sleep. A second one (another target, the
// same one listed again) is told too; the observer decides what it changes.
void sleepJobStarted(SysStateMarking* me, const char* unit)
{
    ILog_msg(me->log, LOG_DEBUG, "Sleep job for %s", unit);
    me->sleepUnit = unit;
    if (me->sleepFn != nullptr) {
        me->sleepFn(me->sleepUserData, true, unit);
    }
}

// JobNew does not say what the job does, and a sleep target stops itself once it is no longer
// needed (StopWhenUnneeded=yes): right after the wake-up a stop job follows the sleep's start job.
// The manager's list of jobs tells their types; only a start job is a sleep.
template <const char* Unit>
void onSleepJob(void* userData)
{
    auto* me = static_cast<SysStateMarking*>(userData);
    kx_assert(me != NULL);
    ILog_msg(me->log, LOG_DEBUG, "Job for %s: asking the manager what it does", Unit);
    IUnixInitSys_requestQueuedJobs(me->initSysItfRef, onQueuedJob, me);
}

void sleepIsOver(SysStateMarking* me, const char* how)
{
    if (me->sleepUnit == nullptr) {
        ILog_msg(me->log, LOG_DEBUG, "%s: no sleep under way", how);
        return;
    }
    ILog_msg(me->log, LOG_DEBUG, "The sleep for %s is over: %s", me->sleepUnit, how);
    me->sleepUnit = nullptr;
    if (me->sleepFn != nullptr) {
        me->sleepFn(me->sleepUserData, false, how);
    }
}

constexpr char SLEEP_JOB_REMOVED_TEXT[] = "its job removed";
constexpr char SLEEP_OVER_BY_LOGIND_TEXT[] = "logind's PrepareForSleep(false)";

// The end of a job for a sleep target, whatever its result: only that of the sleep under way counts.
template <const char* Unit>
void onSleepJobRemoved(void* userData)
{
    auto* me = static_cast<SysStateMarking*>(userData);
    kx_assert(me != NULL);
    if (me->sleepUnit != Unit) {
        ILog_msg(me->log, LOG_DEBUG, "Job for %s removed: not the sleep under way", Unit);
        return;
    }
    sleepIsOver(me, SLEEP_JOB_REMOVED_TEXT);
}

void onLogindSleepOver(void* userData)
{
    auto* me = static_cast<SysStateMarking*>(userData);
    kx_assert(me != NULL);
    sleepIsOver(me, SLEEP_OVER_BY_LOGIND_TEXT);
}

// A start job for a sleep target in the manager's list: after its JobNew, or queued while nobody
// listened; its JobRemoved is still to come.
void onQueuedSleepJob(SysStateMarking* me, const char* unit, const char* type)
{
    if (me->sleepFn == nullptr) {
        return;
    }
    for (const char* target : {dbusItemSuspend, dbusItemHibernate, dbusItemHybridSleep, dbusItemSuspendThenHibernate}) {
        if (strcmp(unit, target) != 0) {
            continue;
        }
        if (strcmp(type, dbusJobTypeStart) == 0) {
            sleepJobStarted(me, target);
        } else {
            ILog_msg(me->log, LOG_DEBUG, "Job for %s is a %s job: no sleep", target, type);
        }
        return;
    }
}

template <const char* Unit>
void registerSleepTarget(SysStateMarking* me, EvtLoop* evtLoopRef)
{
    EvtLoop_registerDBusSignal(evtLoopRef, me->initSysItfRef, dbusSystemdSvc, dbusSystemdPath, dbusSystemdMgrItf,
                               dbusSignalShutdown, Unit, onSleepJob<Unit>, me, dbusSignatureShutdown);
    EvtLoop_registerDBusSignal(evtLoopRef, me->initSysItfRef, dbusSystemdSvc, dbusSystemdPath, dbusSystemdMgrItf,
                               dbusSignalJobRemoved, Unit, onSleepJobRemoved<Unit>, me, dbusSignatureJobRemoved);
}

// Only for an observer: the manager's JobRemoved comes for every job it ever runs.
void setupSleepEvents(SysStateMarking* me, EvtLoop* evtLoopRef)
{
    if (me->sleepFn == nullptr) {
        return;
    }
    registerSleepTarget<dbusItemSuspend>(me, evtLoopRef);
    registerSleepTarget<dbusItemHibernate>(me, evtLoopRef);
    registerSleepTarget<dbusItemHybridSleep>(me, evtLoopRef);
    registerSleepTarget<dbusItemSuspendThenHibernate>(me, evtLoopRef);
    EvtLoop_registerDBusSignal(evtLoopRef, me->initSysItfRef, dbusLogindSvc, dbusLogindPath, dbusLogindMgrItf,
                               dbusSignalPrepareForSleep, dbusItemSleepOver, onLogindSleepOver, me,
                               dbusSignaturePrepareForSleep);
}

// At start and after every gap (a new connection, the manager back, a failed question due
// again): a start-up that finished and a shutdown queued meanwhile sent their signals to nobody.
void onManagerCatchUp(void* userData)
{
    auto* me = static_cast<SysStateMarking*>(userData);
    kx_assert(me != NULL);
    askForOperatingState(me);
    IUnixInitSys_requestQueuedJobs(me->initSysItfRef, onQueuedJob, me);
}

void setupDBusEvents(SysStateMarking* me, EvtLoop* evtLoopRef)
{
    kx_assert(me != NULL);
    EvtLoop_registerDBusSignal(evtLoopRef, me->initSysItfRef, dbusSystemdSvc, dbusSystemdPath,
                               dbusSystemdMgrItf, dbusSignalSysUp, dbusItemSysUp, onSystemUp, me,
                               dbusSignatureSysUp);
    EvtLoop_registerDBusSignal(evtLoopRef, me->initSysItfRef, dbusSystemdSvc, dbusSystemdPath,
                               dbusSystemdMgrItf, dbusSignalShutdown, dbusItemPoweroff,
                               onSystemPoweroff, me, dbusSignatureShutdown);
    EvtLoop_registerDBusSignal(evtLoopRef, me->initSysItfRef, dbusSystemdSvc, dbusSystemdPath,
                               dbusSystemdMgrItf, dbusSignalShutdown, dbusItemReboot, onSystemReboot,
                               me, dbusSignatureShutdown);
    // The same bus match as the two above: the loop shares its slot.
    EvtLoop_registerDBusSignal(evtLoopRef, me->initSysItfRef, dbusSystemdSvc, dbusSystemdPath,
                               dbusSystemdMgrItf, dbusSignalShutdown, dbusItemKexec, onSystemReboot,
                               me, dbusSignatureShutdown);
    EvtLoop_registerDBusSignal(evtLoopRef, me->initSysItfRef, dbusSystemdSvc, dbusSystemdPath,
                               dbusSystemdMgrItf, dbusSignalShutdown, dbusItemHalt, onSystemPoweroff,
                               me, dbusSignatureShutdown);
    setupSleepEvents(me, evtLoopRef);
    IUnixInitSys_registerManagerCatchUpCallback(me->initSysItfRef, onManagerCatchUp, me);
    // Only now may sd-event report the matches' traffic to the loop; the manager is subscribed
    // to here, after the matches.
    IUnixInitSys_activateDBusListener(me->initSysItfRef);
    ILog_msg(me->log, LOG_DEBUG, "Registered all dbus events to the event loop");
    // After the subscription: what happens later is announced to us, what happened before is
    // in the answers.
    onManagerCatchUp(me);
}

}  // namespace

SysStateMarking* SysStateMarking_create(ILog* log)
{
    auto* me = NEW_RECORD(SysStateMarking, "Could not create VORN marking instance");
    me->log = log;
    me->phase = SysStatePhase::Starting;
    me->upMarked = false;
    me->rebootMarked = false;
    me->retryDelayMs = SYS_STATE_RETRY_FIRST_MS;
    ILog_msg(me->log, LOG_DEBUG, "SysStateMarking created");
    return me;
}

void SysStateMarking_init(SysStateMarking* me, EvtLoop* evtLoopRef, IUnixInitSys* initSysItfRef,
                          FileContainer systemUpFile)
{
    kx_assert(me != NULL);
    kx_assert(initSysItfRef != NULL);
    kx_assert(systemUpFile.fileOpItf != NULL);
    kx_assert(systemUpFile.fileName != NULL);

    me->initSysItfRef = initSysItfRef;
    me->systemUpFile = systemUpFile;
    // Before the registrations: the catch-up at activation may already mark.
    if (me->retryTimer == nullptr) {
        me->retryTimer = EvtLoop_createAndRegisterTimer(evtLoopRef, retryTimerElapsed, SYS_STATE_RETRY_FIRST_MS,
                                                        false, me);
    }
    setupDBusEvents(me, evtLoopRef);
    ILog_msg(me->log, LOG_DEBUG, "SysStateMarking successfully initialized");
}

bool SysStateMarking_isGoingDown(const SysStateMarking* me)
{
    kx_assert(me != NULL);
    return isGoingDown(me->phase);
}

void SysStateMarking_setMarkedObserver(SysStateMarking* me, void (*markedFn)(void* userData), void* userData)
{
    kx_assert(me != NULL);
    me->markedFn = markedFn;
    me->markedUserData = userData;
}

void SysStateMarking_setSleepObserver(SysStateMarking* me,
                                      void (*sleepFn)(void* userData, bool asleep, const char* what),
                                      void* userData)
{
    kx_assert(me != NULL);
    me->sleepFn = sleepFn;
    me->sleepUserData = userData;
}

void SysStateMarking_destroy(SysStateMarking* me)
{
    if (me == NULL) {
        return;
    }
    ILog_msg(me->log, LOG_DEBUG, "Destroying SysStateMarking...");
    EvtLoop_destroyTimer(me->retryTimer);
    delete me;
}
