#include "system-state/SysStateMarking.hpp"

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

// Writes the word; false when it could not be written (logged here: the marking must never end
// the daemon, whose first job is to feed the watchdog). A missing attribute is no failure.
bool markSystemUpState(SysStateMarking* me, const char* state)
{
    IFileOperation* fileOpItf = me->systemUpFile.fileOpItf;
    const char* fileName = me->systemUpFile.fileName;
    bool written = false;
    Try {
        // Without the broker driver loaded there is nobody to tell; creating the file would only
        // leave a stray regular file where the attribute belongs.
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
            written = true;
        }
    } Catch (e) {
        ILog_msg(me->log, LOG_ERR, "Could not mark the system as %s: %s", state, e.msg);
        return false;
    }
    if (written) {
        me->markedState = state;
        if (me->markedFn != nullptr) {
            me->markedFn(me->markedUserData);
        }
    }
    return true;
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
    if (me->shutdownSeen) {
        ILog_msg(me->log, LOG_DEBUG, "system state: %s, not marked: the device is going down", state);
        return;
    }
    ILog_msg(me->log, LOG_DEBUG, "system state: %s", state);
    if (strcmp(state, dbusItemSysUpStopping) == 0) {
        return;
    }
    const bool running = strncmp(state, dbusItemSysUpRunning, strlen(dbusItemSysUpRunning)) == 0;
    // Without StartupFinished only a finished start-up counts; "starting" waits for the signal.
    if (!me->upAwaited && !running && strcmp(state, dbusItemSysUpDegraded) != 0) {
        return;
    }
    // systemd reports "degraded" when a unit failed during start-up; the device is up anyway.
    if (running) {
        ILog_msg(me->log, LOG_INFO, "%s", "Marking system as up");
    } else {
        ILog_msg(me->log, LOG_INFO, "%s", "Degraded start-up, marking system as up");
    }
    // Set first: a signal handled meanwhile sees it marked. Cleared again when the word could not
    // be written, so that the next start-up signal or answer writes it.
    me->upMarked = true;
    if (!markSystemUpState(me, "up")) {
        me->upMarked = false;
    }
}

void askForOperatingState(SysStateMarking* me)
{
    if (!me->upMarked && !me->shutdownSeen) {
        IUnixInitSys_requestOperatingState(me->initSysItfRef, onOperatingState, me);
    }
}

void onSystemUp(void* userData)
{
    auto* me = static_cast<SysStateMarking*>(userData);
    kx_assert(me != NULL);
    if (me->upMarked) {
        return;
    }
    // A question still in flight is replaced: its answer may predate the end of start-up.
    me->upAwaited = true;
    askForOperatingState(me);
}

void onSystemPoweroff(void* userData)
{
    auto* me = static_cast<SysStateMarking*>(userData);
    kx_assert(me != NULL);
    me->shutdownSeen = true;
    // Once a reboot is announced, the power-off target showing up too must not overwrite it.
    if (me->rebootMarked) {
        return;
    }
    ILog_msg(me->log, LOG_INFO, "Marking system for powering off");
    (void)markSystemUpState(me, "powerdown");
}

void onSystemReboot(void* userData)
{
    auto* me = static_cast<SysStateMarking*>(userData);
    kx_assert(me != NULL);
    me->shutdownSeen = true;
    ILog_msg(me->log, LOG_INFO, "Marking system for rebooting");
    if (markSystemUpState(me, "reboot")) {
        me->rebootMarked = true;
    }
}

// One job the manager had queued when asked: a reboot or power-off queued while nobody listened.
void onQueuedJob(void* userData, const char* unit)
{
    if (strcmp(unit, dbusItemReboot) == 0) {
        onSystemReboot(userData);
    } else if (strcmp(unit, dbusItemPoweroff) == 0) {
        onSystemPoweroff(userData);
    }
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
    me->upMarked = false;
    me->rebootMarked = false;
    me->upAwaited = false;
    me->shutdownSeen = false;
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
    setupDBusEvents(me, evtLoopRef);
    ILog_msg(me->log, LOG_DEBUG, "SysStateMarking successfully initialized");
}

bool SysStateMarking_isGoingDown(const SysStateMarking* me)
{
    kx_assert(me != NULL);
    return me->shutdownSeen;
}

void SysStateMarking_setMarkedObserver(SysStateMarking* me, void (*markedFn)(void* userData), void* userData)
{
    kx_assert(me != NULL);
    me->markedFn = markedFn;
    me->markedUserData = userData;
}

void SysStateMarking_destroy(SysStateMarking* me)
{
    if (me == NULL) {
        return;
    }
    ILog_msg(me->log, LOG_DEBUG, "Destroying SysStateMarking...");
    delete me;
}
