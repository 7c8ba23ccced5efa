#include "vorn-mgr.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include "exception/exception-posix.hpp"
#include "exception/new-record.hpp"
#include "fault-report/FaultReport.hpp"
#include "logging/SysLogger.hpp"
#include "process/daemonizer.hpp"
#include "process/memory-lock.hpp"

namespace {

// The loop's own stack below the daemon's set-up, measured with the stack filled with a pattern:
// a round 5.2 kB, the verdict's log lines 7.5 kB, the bus alike, a caught signal 10.5 kB (the loop
// reads up to 32 of them at once into a 4 kB buffer on the stack).
constexpr size_t LOOP_STACK_RESERVE = 12 * 1024;

[[noreturn]] void onHardTerminationSignal(VornMgr* me, int sigNbr)
{
    kx_assert(me != NULL);
    ILog_msg(me->log, LOG_ERR, "Hard termination: Caught signal %d - %s", sigNbr, strsignal(sigNbr));
    // The daemon's PID file must not outlive it: a later process could get its number.
    if (me->isDaemon && me->pidFile != nullptr) {
        Try {
            Daemonizer_removePidFile(me->pidFile);
        } Catch (e) {
            ILog_msg(me->log, LOG_ERR, "%s", e.msg);
        }
    }
    exit(1);
}

void onSegmentationFault(void* userData)
{
    auto* me = static_cast<VornMgr*>(userData);
    kx_assert(me != NULL);
    FaultReport_logSegmentationFault(me->log);
}

// The loop's handlers of the hard terminations: each names its signal, the rest is shared.
void onIllegalInstruction(void* userData)
{
    onHardTerminationSignal(static_cast<VornMgr*>(userData), SIGILL);
}

void onAbort(void* userData)
{
    onHardTerminationSignal(static_cast<VornMgr*>(userData), SIGABRT);
}

void onArithmeticOperationError(void* userData)
{
    onHardTerminationSignal(static_cast<VornMgr*>(userData), SIGFPE);
}

void onBusError(void* userData)
{
    onHardTerminationSignal(static_cast<VornMgr*>(userData), SIGBUS);
}

void onBadSystemCall(void* userData)
{
    onHardTerminationSignal(static_cast<VornMgr*>(userData), SIGSYS);
}

/*
 * Signals that are only logged. Whoever may send them (root, the same user) could send them at
 * any rate: the lines are limited per window, the rest counted and said once the window ends,
 * so that a flood neither fills the journal nor keeps the loop busy writing. Nothing here
 * allocates: the names were taken at registration.
 */
void tellUntoldSignals(VornMgr* me)
{
    VornMgrSignalLog& log = me->signalLog;
    if (log.untold == 0) {
        return;
    }
    ILog_msg(me->log, LOG_WARNING, "Caught %u more signals within %u ms, not logged one by one", log.untold,
             VORN_MGR_SIGNAL_WINDOW_MS);
    log.untold = 0;
}

void onSignalLogWindowEnd(void* userData)
{
    tellUntoldSignals(static_cast<VornMgr*>(userData));
}

void logCaughtSignal(VornMgr* me, int sigNbr, const char* name)
{
    VornMgrSignalLog& log = me->signalLog;
    const int64_t nowUs = EvtLoop_monotonicUs();
    const int64_t windowUs = static_cast<int64_t>(VORN_MGR_SIGNAL_WINDOW_MS) * 1000;
    if (log.logged == 0 || nowUs - log.windowStartUs >= windowUs) {
        tellUntoldSignals(me);
        log.windowStartUs = nowUs;
        log.logged = 0;
    }
    if (log.logged < VORN_MGR_SIGNAL_LINES_PER_WINDOW) {
        ++log.logged;
        ILog_msg(me->log, LOG_WARNING, "Caught signal %d - %s", sigNbr, name);
        return;
    }
    if (log.untold == 0 && log.windowEnd != nullptr) {
        EvtLoop_startTimerAt(log.windowEnd, log.windowStartUs + windowUs);
    }
    ++log.untold;
}

void onHangup(void* userData)
{
    auto* me = static_cast<VornMgr*>(userData);
    kx_assert(me != NULL);
    logCaughtSignal(me, SIGHUP, strsignal(SIGHUP));
}

void onIgnoredSignal(void* userData)
{
    auto* note = static_cast<VornMgrSignalNote*>(userData);
    kx_assert(note != NULL);
    logCaughtSignal(note->manager, note->sigNbr, note->name);
}

struct SignalHandler {
    int sigNbr;
    EvtCallbackFn callback;
};

// In the order they are registered.
constexpr SignalHandler SIGNAL_HANDLERS[] = {
    {SIGSEGV, onSegmentationFault}, {SIGILL, onIllegalInstruction}, {SIGABRT, onAbort},
    {SIGFPE, onArithmeticOperationError}, {SIGBUS, onBusError}, {SIGSYS, onBadSystemCall},
    {SIGHUP, onHangup},
};
static_assert(sizeof(SIGNAL_HANDLERS) / sizeof(SIGNAL_HANDLERS[0]) == 7, "the manager's seven signal handlers");

// Signals whose default action would end the process, taken only to be logged (the real-time
// ones, SIGRTMIN...SIGRTMAX, are added at run time: the C library keeps the first few). Caught
// instead of ignored, so that who sent one can be told from the log.
constexpr int IGNORED_SIGNALS[] = {
    SIGUSR1, SIGUSR2, SIGALRM, SIGPWR, SIGIO, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGTRAP,
};

template <typename Fn>
void forEachIgnoredSignal(Fn&& fn)
{
    for (const int sigNbr : IGNORED_SIGNALS) {
        fn(sigNbr);
    }
    for (int sigNbr = SIGRTMIN; sigNbr <= SIGRTMAX; ++sigNbr) {
        fn(sigNbr);
    }
}

void registerIgnoredSignals(VornMgr* me)
{
    me->signalLog.windowEnd =
        EvtLoop_createAndRegisterTimer(me->evtLoopRef, onSignalLogWindowEnd, VORN_MGR_SIGNAL_WINDOW_MS, false, me);
    forEachIgnoredSignal([me](int sigNbr) {
        if (me->ignoredSignalCount >= VORN_MGR_MAX_IGNORED_SIGNALS) {
            Throw(EXC_ADD, "Too many signals to catch: %d is one more than %d", sigNbr,
                  VORN_MGR_MAX_IGNORED_SIGNALS);
        }
        VornMgrSignalNote& note = me->ignoredSignals[me->ignoredSignalCount++];
        note.manager = me;
        note.sigNbr = sigNbr;
        snprintf(note.name, sizeof(note.name), "%s", strsignal(sigNbr));
        EvtLoop_registerSignalEvent(me->evtLoopRef, sigNbr, onIgnoredSignal, &note);
    });
}

void registerSignals(VornMgr* me)
{
    kx_assert(me != NULL);
    for (const SignalHandler& handler : SIGNAL_HANDLERS) {
        EvtLoop_registerSignalEvent(me->evtLoopRef, handler.sigNbr, handler.callback, me);
    }
    registerIgnoredSignals(me);
    // After the registrations: libevent's handlers are the ones the fault report forwards to.
    FaultReport_install();
    ILog_msg(me->log, LOG_DEBUG, "Basic signals registered");
}

// The syncer's callback: pData is the received 40-byte record.
void syncEventDispatcher(const void* pData, uint32_t size, void* userData)
{
    auto* me = static_cast<VornMgr*>(userData);
    ILog_msg(me->log, LOG_DEBUG, "Sync Event dispatcher called");
    kx_assert(pData != NULL);
    SyncEvent event;
    memcpy(&event, pData, sizeof(event));
    if (event.id == SYNC_EVENT_ID_BROKER_PING_STATUS) {
        // A text, but a sender that filled all 32 bytes left no terminator.
        char status[SYNC_EVENT_PAYLOAD_SIZE + 1] = {};
        memcpy(status, event.payload, sizeof(event.payload));
        WatchdogMgr_analyzePingStatus(status, size, me->watchdogMgr);
    } else if (event.id == SYNC_EVENT_ID_RUN_RECORD) {
        RunRecordWriteResult result{};
        memcpy(&result, event.payload, sizeof(result));
        if (result.error != 0 && !me->recordFailureTold) {
            char reason[160];
            RunRecordWriter_describeResult(&result, reason, sizeof(reason));
            ILog_msg(me->log, LOG_WARNING, "Run record not written to %s: %s; trying again every second",
                     RUN_RECORD_DIR, reason);
            me->recordFailureTold = true;
        } else if (result.error == 0 && me->recordFailureTold) {
            ILog_msg(me->log, LOG_NOTICE, "Run record written to %s", RUN_RECORD_DIR);
            me->recordFailureTold = false;
        }
    }
}

// This run's record with a new last event, handed to the writer: never waits for storage.
void postRecord(VornMgr* me, RunEvent event)
{
    if (me->recordWriter == nullptr) {
        return;
    }
    me->record.event = event;
    me->record.eventAt = static_cast<int64_t>(time(nullptr));
    RunRecordWriter_post(me->recordWriter, &me->record);
}

// CLOCK_REALTIME seconds of an earlier CLOCK_MONOTONIC millisecond.
int64_t wallOf(int64_t monotonicMs)
{
    return static_cast<int64_t>(time(nullptr)) - (EvtLoop_monotonicUs() / 1000 - monotonicMs) / 1000;
}

void onWatchdogEvent(void* userData, WatchdogEvent event)
{
    auto* me = static_cast<VornMgr*>(userData);
    const WatchdogMgr* watchdog = me->watchdogMgr;
    switch (event) {
    case WatchdogEvent::WrongAnswer:
        me->record.ping = watchdog->brokerPinger->verdictPingValue;
        RunRecord_copyLine(me->record.answer, sizeof(me->record.answer), watchdog->brokerPinger->verdictAnswer);
        me->record.lastFeedAt = watchdog->lastFeedMs >= 0 ? wallOf(watchdog->lastFeedMs) : 0;
        postRecord(me, RunEvent::WrongAnswer);
        return;
    case WatchdogEvent::Silent:
        me->record.silentSince = watchdog->lastAnswerWallS;
        postRecord(me, RunEvent::Silent);
        return;
    case WatchdogEvent::AnsweringAgain:
        postRecord(me, RunEvent::AnsweringAgain);
        return;
    case WatchdogEvent::HealthyWindow:
        me->record.resetLoopCount = 0;
        me->record.brakeEngaged = false;
        postRecord(me, RunEvent::BrakeCleared);
        return;
    }
}

constexpr size_t STATUS_PART_SIZE = 128;

// The status line for `systemctl status`: how the watchdog is fed, which state was marked, and
// whether the watchdog caused the last reset. Built on the stack: it is sent every round.
void publishStatus(VornMgr* me)
{
    if (me->serviceNotify == nullptr || !ServiceNotify_isEnabled(me->serviceNotify)) {
        return;
    }
    const bool brakeOn = me->watchdogMgr != nullptr && me->watchdogMgr->brake.engaged;
    // Until the first round the start's word on the previous run is the news.
    if (!me->roundSeen && me->previousRun[0] != '\0') {
        ServiceNotify_status(me->serviceNotify, "%s%s", me->previousRun, brakeOn ? "; reset-loop brake on" : "");
        return;
    }
    char watchdog[STATUS_PART_SIZE] = "";
    if (me->watchdogMgr != nullptr) {
        WatchdogMgr_describe(me->watchdogMgr, watchdog, sizeof(watchdog));
    }
    char marking[STATUS_PART_SIZE] = "";
    if (me->sysStateMarking != nullptr) {
        const char* marked = me->sysStateMarking->markedState;
        snprintf(marking, sizeof(marking), "state marked: %s", marked != nullptr ? marked : "none yet");
    }
    const bool watchdogReset = me->watchdogMgr != nullptr && WatchdogMgr_lastResetByWatchdog(me->watchdogMgr);
    if (watchdog[0] == '\0' && marking[0] == '\0') {
        ServiceNotify_status(me->serviceNotify, "running without watchdog supervision and state marking");
        return;
    }
    ServiceNotify_status(me->serviceNotify, "%s%s%s%s%s", watchdog, watchdog[0] != '\0' && marking[0] != '\0' ? "; " : "",
                         marking, watchdogReset ? "; last reset by the watchdog" : "",
                         brakeOn ? "; reset-loop brake on: fed on liveness only" : "");
}

// Once a reboot or power-off is under way, the watchdog is the shutdown's deadline: a shutdown
// that hangs (a stop that never ends, a stuck unmount) ends in a reset, at any stage of it, also
// before systemd stops the daemon. Told by the marking after each word, and asked at each round
// (a word that could not be written is no sign that the device stays up).
void followShutdown(VornMgr* me)
{
    if (me->watchdogMgr != nullptr && me->shutdownTimeoutMs != 0 && me->sysStateMarking != nullptr &&
        SysStateMarking_isGoingDown(me->sysStateMarking)) {
        if (WatchdogMgr_isGoingDown(me->watchdogMgr)) {
            return;
        }
        WatchdogMgr_goDown(me->watchdogMgr, me->shutdownTimeoutMs);
        const SysStateMarking* marking = me->sysStateMarking;
        const char* word = marking->dueState != nullptr ? marking->dueState : marking->markedState;
        me->record.deadline = static_cast<int64_t>(time(nullptr)) + me->watchdogMgr->systemWatchdog->timeoutS;
        postRecord(me, word != nullptr && strcmp(word, "reboot") == 0 ? RunEvent::MarkedReboot
                                                                        : RunEvent::MarkedPowerOff);
    }
}

void onSupervisionRound(void* userData)
{
    auto* me = static_cast<VornMgr*>(userData);
    me->roundSeen = true;
    followShutdown(me);
    publishStatus(me);
}

// The marking follows the manager's sleep jobs only for this.
void onSleepChanged(void* userData, bool asleep, const char* what)
{
    auto* me = static_cast<VornMgr*>(userData);
    if (me->watchdogMgr == nullptr) {
        return;
    }
    if (asleep) {
        WatchdogMgr_sleep(me->watchdogMgr, me->sleepTimeoutMs, what);
    } else {
        WatchdogMgr_wakeUp(me->watchdogMgr, what);
    }
}

// With the watchdog, the next round tells: the status changes at most once per round.
void onStateMarked(void* userData)
{
    auto* me = static_cast<VornMgr*>(userData);
    followShutdown(me);
    if (me->watchdogMgr == nullptr) {
        publishStatus(me);
    }
}

// The first of the broker's files that is not there, or null.
const char* missingBrokerFile(const VornMgr* me)
{
    for (const FileContainer& file : {me->pingRequestContainer, me->pingResponseContainer}) {
        if (!IFileOperation_isExist(file.fileOpItf, file.fileName)) {
            return file.fileName;
        }
    }
    return nullptr;
}

// The watchdog device when its node is not there (its driver not loaded yet), or null.
const char* missingWatchdogDevice(const VornMgr* me)
{
    const FileContainer& device = me->sysWatchdogContainer;
    return IFileOperation_isExist(device.fileOpItf, device.fileName) ? nullptr : device.fileName;
}

// Restores the signal mask the wait found.
class SignalWaitMask {
public:
    explicit SignalWaitMask(const sigset_t& waited) { pthread_sigmask(SIG_BLOCK, &waited, &previous_); }
    ~SignalWaitMask() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalWaitMask(const SignalWaitMask&) = delete;
    SignalWaitMask& operator=(const SignalWaitMask&) = delete;

private:
    sigset_t previous_;
};

void tellWaitBegins(const VornMgr* me, const char* broker, const char* device)
{
    const unsigned waitS = VORN_MGR_BROKER_WAIT_MS / 1000U;
    if (broker == nullptr) {
        ILog_msg(me->log, LOG_WARNING, "Watchdog device %s not present yet: waiting up to %u s before arming it",
                 device, waitS);
    } else if (device == nullptr) {
        ILog_msg(me->log, LOG_WARNING, "Broker file %s not present yet: waiting up to %u s before arming the watchdog",
                 broker, waitS);
    } else {
        ILog_msg(me->log, LOG_WARNING,
                 "Broker file %s not present yet: waiting up to %u s before arming the watchdog (its device %s not "
                 "present either)",
                 broker, waitS, device);
    }
}

[[noreturn]] void refuseNeverPresent(const char* broker, const char* device)
{
    const unsigned waitS = VORN_MGR_BROKER_WAIT_MS / 1000U;
    if (device == nullptr) {
        Throw(EXC_NOT_PRESENT, "Broker file %s did not appear within %u s: watchdog not armed", broker, waitS);
    }
    Throw(EXC_NOT_PRESENT, "Missing system watchdog '%s': it did not appear within %u s, not armed%s%s%s", device,
          waitS, broker != nullptr ? " (broker file " : "", broker != nullptr ? broker : "",
          broker != nullptr ? " missing too)" : "");
}

/*
 * The broker's driver and the watchdog's may load after the daemon has started (modules loaded
 * late at boot, udev's coldplug racing the unit). Arming the watchdog for a broker that is not
 * there would end the run armed, and reset the device at every boot; a device not there yet
 * would end the run and leave the boot unsupervised. The start waits, unarmed, until all are
 * there, polling; one deadline for all of them. The loop does not run yet, so the signals,
 * blocked during the start, are taken here: SIGINT, SIGTERM or SIGQUIT end the wait (and the
 * daemon, in order), the others are only logged.
 */
bool awaitBroker(VornMgr* me)
{
    const char* missing = missingBrokerFile(me);
    const char* device = missingWatchdogDevice(me);
    if (missing == nullptr && device == nullptr) {
        return true;
    }
    tellWaitBegins(me, missing, device);
    sigset_t waited;
    sigemptyset(&waited);
    VornMgr_addHandledSignals(&waited);
    const SignalWaitMask mask(waited);
    const int64_t startUs = EvtLoop_monotonicUs();
    const int64_t deadlineUs = startUs + static_cast<int64_t>(VORN_MGR_BROKER_WAIT_MS) * 1000;
    for (;;) {
        const int64_t nowUs = EvtLoop_monotonicUs();
        if (nowUs >= deadlineUs) {
            refuseNeverPresent(missing, device);
        }
        const int64_t waitUs = std::min<int64_t>(deadlineUs - nowUs, VORN_MGR_BROKER_POLL_MS * 1000);
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(waitUs / 1000000);
        wait.tv_nsec = static_cast<long>(waitUs % 1000000 * 1000);
        const int sigNbr = sigtimedwait(&waited, nullptr, &wait);
        if (sigNbr == SIGINT || sigNbr == SIGTERM || sigNbr == SIGQUIT) {
            ILog_msg(me->log, LOG_INFO, "Caught signal %d - %s while waiting for the broker: stopping", sigNbr,
                     strsignal(sigNbr));
            return false;
        }
        if (sigNbr == SIGHUP) {
            logCaughtSignal(me, SIGHUP, strsignal(SIGHUP));
        }
        for (int i = 0; sigNbr > 0 && i < me->ignoredSignalCount; ++i) {
            if (me->ignoredSignals[i].sigNbr == sigNbr) {
                logCaughtSignal(me, sigNbr, me->ignoredSignals[i].name);
            }
        }
        const auto waitedMs = [startUs] { return static_cast<unsigned>((EvtLoop_monotonicUs() - startUs) / 1000); };
        if (missing != nullptr && (missing = missingBrokerFile(me)) == nullptr) {
            ILog_msg(me->log, LOG_INFO, "Broker present after %u ms", waitedMs());
        }
        if (device != nullptr && missingWatchdogDevice(me) == nullptr) {
            ILog_msg(me->log, LOG_INFO, "Watchdog device %s present after %u ms", device, waitedMs());
            device = nullptr;
        }
        if (missing == nullptr && device == nullptr) {
            return true;
        }
    }
}

// A small text file of the kernel's or the record's, whole; false with errno set when it cannot be
// read, or (EFBIG) is larger than the buffer.
bool readSmallText(const char* path, char* text, size_t size)
{
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    const size_t got = fread(text, 1, size - 1, file);
    const bool failed = ferror(file) != 0;
    const bool more = !failed && got == size - 1 && fgetc(file) != EOF;
    const int error = errno;
    fclose(file);
    text[got] = '\0';
    if (failed || more) {
        errno = failed ? (error != 0 ? error : EIO) : EFBIG;
        return false;
    }
    return true;
}

// What the record left by the previous run says, as the start tells it.
struct PreviousRun {
    enum { None, Unreadable, Read } kind;
    RunRecord record;
    bool sameBoot;
    char reason[128];
};

void readPreviousRun(VornMgr* me, PreviousRun* previous)
{
    char bootId[64] = "";
    if (readSmallText(BOOT_ID_FILEPATH, bootId, sizeof(bootId))) {
        bootId[strcspn(bootId, "\r\n")] = '\0';
    } else {
        ILog_msg(me->log, LOG_WARNING, "Boot ID not read from %s: %s", BOOT_ID_FILEPATH, strerror(errno));
        bootId[0] = '\0';
    }
    RunRecord_copyLine(me->record.bootId, sizeof(me->record.bootId), bootId);

    char path[160];
    snprintf(path, sizeof(path), "%s/%s", RUN_RECORD_DIR, RUN_RECORD_FILE_NAME);
    char text[RUN_RECORD_TEXT_SIZE];
    previous->kind = PreviousRun::Read;
    if (!readSmallText(path, text, sizeof(text))) {
        if (errno == ENOENT) {
            previous->kind = PreviousRun::None;
            return;
        }
        previous->kind = PreviousRun::Unreadable;
        snprintf(previous->reason, sizeof(previous->reason), "%s", strerror(errno));
        return;
    }
    if (!RunRecord_parse(text, &previous->record, previous->reason, sizeof(previous->reason))) {
        previous->kind = PreviousRun::Unreadable;
        return;
    }
    previous->sameBoot = me->record.bootId[0] != '\0' && strcmp(previous->record.bootId, me->record.bootId) == 0;
}

// The start's line on the previous run; the boot status is what the watchdog adds to it.
void tellPreviousRun(VornMgr* me, const PreviousRun& previous, bool cardReset)
{
    switch (previous.kind) {
    case PreviousRun::None:
        snprintf(me->previousRun, sizeof(me->previousRun), "Previous run ended: no record");
        ILog_msg(me->log, LOG_INFO, "%s", me->previousRun);
        return;
    case PreviousRun::Unreadable:
        snprintf(me->previousRun, sizeof(me->previousRun), "Previous run ended: unreadable record (%s), replaced",
                 previous.reason);
        break;
    case PreviousRun::Read:
        RunRecord_describe(&previous.record, previous.sameBoot, cardReset, me->previousRun, sizeof(me->previousRun));
        break;
    }
    ILog_msg(me->log, LOG_NOTICE, "%s", me->previousRun);
}

// The count of the reset-loop brake this run starts with.
uint32_t resetLoopCount(const PreviousRun& previous)
{
    if (previous.kind != PreviousRun::Read) {
        return 0;
    }
    ResetBrakePreviousEnd end = ResetBrakePreviousEnd::Other;
    const RunEvent event = previous.record.event;
    if (event == RunEvent::WrongAnswer || (event == RunEvent::Silent && !previous.record.brakeEngaged)) {
        end = ResetBrakePreviousEnd::Verdict;
    } else if (event == RunEvent::Orderly || event == RunEvent::BrakeCleared) {
        end = ResetBrakePreviousEnd::Cleared;
    }
    return ResetBrake_countAtStart(end, !previous.sameBoot, previous.record.resetLoopCount);
}

// The sysfs word on the last reset, read before the device is opened; false where there is none.
bool sysfsBootStatus(const VornMgr* me, bool* cardReset)
{
    SystemWatchdogSysfs sysfs{};
    SystemWatchdog_readSysfs(me->sysWatchdogContainer.fileName, &sysfs);
    if (sysfs.bootStatus[0] == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long bits = strtoul(sysfs.bootStatus, &end, 0);
    if (errno != 0 || end == sysfs.bootStatus) {
        return false;
    }
    *cardReset = (bits & WATCHDOG_CARD_RESET_BIT) != 0;
    return true;
}

// Arms the watchdog, with the start's word on the previous run before (the boot status from
// sysfs) or right after (the driver's, where sysfs has none), and the record of this run.
void armWatchdog(VornMgr* me)
{
    PreviousRun previous{};
    readPreviousRun(me, &previous);
    bool cardReset = false;
    const bool told = previous.kind == PreviousRun::None || previous.kind == PreviousRun::Unreadable ||
                      sysfsBootStatus(me, &cardReset);
    if (told) {
        tellPreviousRun(me, previous, cardReset);
    }
    me->recordWriter = RunRecordWriter_create(RUN_RECORD_DIR);
    me->watchdogMgr = WatchdogMgr_create(me->watchdogMgrLog, me->brokerPingerLog, me->evtLoopRef, me->syncerRef,
                                         me->pingRequestContainer, me->pingResponseContainer,
                                         me->sysWatchdogContainer, me->wdTimeoutMs, me->wdFeedIntervalMs,
                                         me->pretimeoutMs);
    if (!told) {
        tellPreviousRun(me, previous, WatchdogMgr_lastResetByWatchdog(me->watchdogMgr));
    }
    const uint32_t count = resetLoopCount(previous);
    WatchdogMgr_setResetBrake(me->watchdogMgr, me->resetLoopLimit, count);
    if (me->watchdogMgr->brake.engaged) {
        ILog_msg(me->log, LOG_CRIT,
                 "Reset-loop brake on: the last %u runs ended in a broker verdict and a new boot; feeding on the "
                 "loop's liveness only until an orderly stop or 10 minutes of healthy supervision",
                 count);
    }
    const SystemWatchdog* wd = me->watchdogMgr->systemWatchdog;
    me->record.armedAt = static_cast<int64_t>(time(nullptr));
    me->record.timeoutS = wd->timeoutS;
    me->record.intervalMs = me->watchdogMgr->checkIntervalMs;
    me->record.pretimeoutS = wd->pretimeoutS;
    me->record.resetLoopCount = count;
    me->record.brakeEngaged = me->watchdogMgr->brake.engaged;
    postRecord(me, RunEvent::Armed);
    WatchdogMgr_setEventObserver(me->watchdogMgr, onWatchdogEvent, me);
}

void createAndSetupEventLoop(VornMgr* me)
{
    kx_assert(me != NULL);
    me->evtLoopRef = EvtLoop_create(me->evtLoopLog, true);
    registerSignals(me);
    me->syncerRef = EvtLoopSyncer_create(me->evtLoopLog, me->evtLoopRef, syncEventDispatcher, me);
    ILog_msg(me->log, LOG_DEBUG, "Event loop created and basically setup");
}

}  // namespace

void VornMgr_onSupervisionRound(void* userData)
{
    onSupervisionRound(userData);
}

void VornMgr_addHandledSignals(sigset_t* set)
{
    kx_assert(set != NULL);
    for (const int sigNbr : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
        sigaddset(set, sigNbr);
    }
    forEachIgnoredSignal([set](int sigNbr) { sigaddset(set, sigNbr); });
}

VornMgr* VornMgr_create(const char* appName, ILog* log, ILog* systemStateLog, ILog* watchdogMgrLog,
                        ILog* brokerPingerLog, bool markSysState, bool withWatchdog, uint32_t wdTimeoutMs,
                        uint32_t wdFeedIntervalMs)
{
    auto* me = NEW_RECORD(VornMgr, "Could not create VORN manager instance");
    me->appName = appName;
    me->log = log;
    me->systemStateLog = systemStateLog;
    me->watchdogMgrLog = watchdogMgrLog;
    me->brokerPingerLog = brokerPingerLog;
    me->markSysState = markSysState;
    me->withWatchdog = withWatchdog;
    me->wdTimeoutMs = wdTimeoutMs;
    me->wdFeedIntervalMs = wdFeedIntervalMs;
    ILog_msg(me->log, LOG_DEBUG, "Instance for %s created", appName);
    return me;
}

bool VornMgr_init(VornMgr* me, bool daemonize, const char* pidFile, IUnixInitSys* initSysItfRef,
                  FileContainer systemUpFile, FileContainer sysWatchdogContainer,
                  FileContainer pingRequestContainer, FileContainer pingResponseContainer)
{
    kx_assert(me != NULL);
    me->evtLoopLog = SysLogger_getLoggerInstance("evtloop", 1);
    if (daemonize) {
        kx_assert(pidFile != NULL);
        // The parent writes the PID file only once the device is armed: a place it cannot write
        // to must end the start before, not a run at every boot.
        me->pidFileMadeByCheck = Daemonizer_checkPidFile(pidFile);
        me->pidFile = pidFile;
        ILog_msg(me->log, LOG_DEBUG, "Will daemonize using pid-file=%s", pidFile);
    }
    me->pid = getpid();
    createAndSetupEventLoop(me);
    me->serviceNotify = ServiceNotify_create(me->log);

    if (me->markSysState) {
        me->initSysItfRef = initSysItfRef;
        me->systemUpFile = systemUpFile;
        me->sysStateMarking = SysStateMarking_create(me->systemStateLog);
        SysStateMarking_setMarkedObserver(me->sysStateMarking, onStateMarked, me);
        if (me->withWatchdog && me->sleepTimeoutMs != 0) {
            SysStateMarking_setSleepObserver(me->sysStateMarking, onSleepChanged, me);
        }
    }
    if (me->withWatchdog) {
        me->sysWatchdogContainer = sysWatchdogContainer;
        me->pingRequestContainer = pingRequestContainer;
        me->pingResponseContainer = pingResponseContainer;
        if (!awaitBroker(me)) {
            return false;
        }
        armWatchdog(me);
        WatchdogMgr_setRoundObserver(me->watchdogMgr, onSupervisionRound, me);
    }
    ILog_msg(me->log, LOG_DEBUG, "%s successfully initialized", me->appName);
    return true;
}

bool VornMgr_daemonize(VornMgr* me)
{
    kx_assert(me != NULL);
    kx_assert(me->pidFile != NULL);
    // From the fork until the daemon's loop has its own signal pipe again, a signal would be
    // written into the pipe the daemon still shares with the parent and be lost: let them wait.
    const FaultReportHold hold;
    const pid_t pid = Daemonizer_daemonize(me->pidFile);
    // Written by the parent now: the daemon's, removed by the daemon.
    me->pidFileMadeByCheck = false;
    me->isDaemon = (pid == 0);
    if (!me->isDaemon) {
        me->daemonPid = pid;
        // The daemon goes on feeding the shared device: leave it armed.
        if (me->watchdogMgr != nullptr) {
            WatchdogMgr_handOverWatchdog(me->watchdogMgr);
        }
        return false;
    }
    me->pid = getpid();
    EvtLoop_reinit(me->evtLoopRef);
    // The re-initialisation gave libevent's handlers back their place: get in front again.
    FaultReport_install();
    FaultReport_setPidFile(me->pidFile);
    ILog_msg(me->log, LOG_DEBUG, "%s daemonized, re-initialized eventloop and pid", me->appName);
    return true;
}

namespace {

// Under memory pressure the kernel would page the daemon out or drop its code pages, and a round
// that waits for them comes late: the feeding must not depend on reclaim. Locks are not inherited
// over fork, so this runs in the daemon. Pages are locked as they are touched (MCL_FUTURE covers
// what is mapped later); the code of the program and its libraries is locked whole, and what the
// verdict and the fault report need beyond what the start-up touched is touched now.
void lockMemory(VornMgr* me)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory is terabytes of reserved address space: locking it all would
    // fault it in.
    ILog_msg(me->log, LOG_DEBUG, "Memory not locked in a sanitizer build");
#else
    const int error = MemoryLock_lockTouched();
    if (error != 0) {
        ILog_msg(me->log, LOG_WARNING,
                 "Could not lock the daemon's memory (%s): under memory pressure a round may wait for paging",
                 strerror(error));
        return;
    }
    const size_t code = MemoryLock_lockLoadedCode();
    MemoryLock_touchStack(LOOP_STACK_RESERVE);
    FaultReport_touchStack();
    ILog_msg(me->log, LOG_DEBUG, "Memory locked, %zu kB of code and read-only data", code / 1024);
#endif
}

}  // namespace

void VornMgr_postDaemonizeInit(VornMgr* me)
{
    kx_assert(me != NULL);
    if (me->withWatchdog) {
        lockMemory(me);
    }
    if (me->markSysState) {
        if (me->withWatchdog) {
            // The device is armed: only the supervision's own failures may end the run now.
            Try {
                SysStateMarking_init(me->sysStateMarking, me->evtLoopRef, me->initSysItfRef, me->systemUpFile);
            } Catch (e) {
                ILog_msg(me->log, LOG_ERR, "State marking unavailable, the watchdog supervision goes on: %s", e.msg);
            }
        } else {
            SysStateMarking_init(me->sysStateMarking, me->evtLoopRef, me->initSysItfRef, me->systemUpFile);
        }
    }
    if (me->withWatchdog) {
#if !defined(__SANITIZE_ADDRESS__)
        // The bus library is loaded by now: its code joins the rest.
        if (me->markSysState) {
            (void)MemoryLock_lockLoadedCode();
        }
#endif
        // After the fork: a thread does not survive it. The device is armed: a record that
        // cannot be kept is no reason to end the supervision.
        Try {
            RunRecordWriter_start(me->recordWriter, me->syncerRef->fdWrite);
        } Catch (e) {
            ILog_msg(me->log, LOG_WARNING, "Run record not written to %s: %s; the supervision goes on without it",
                     RUN_RECORD_DIR, e.msg);
        }
        WatchdogMgr_start(me->watchdogMgr);
    }
}

int VornMgr_run(VornMgr* me)
{
    kx_assert(me != NULL);
    ILog_msg(me->log, LOG_DEBUG, "%s set up, pid=%d, running...", me->appName, static_cast<int>(me->pid));
    // The watchdog is armed and the checks are started: from here on the loop feeds it.
    publishStatus(me);
    ServiceNotify_ready(me->serviceNotify);
    const int result = EvtLoop_run(me->evtLoopRef);
    if (result == 0) {
        ServiceNotify_stopping(me->serviceNotify);
    }
    return result;
}

void VornMgr_setShutdownTimeout(VornMgr* me, uint32_t timeoutMs)
{
    kx_assert(me != NULL);
    me->shutdownTimeoutMs = timeoutMs;
}

void VornMgr_setPretimeout(VornMgr* me, uint32_t pretimeoutMs)
{
    kx_assert(me != NULL);
    me->pretimeoutMs = pretimeoutMs;
}

void VornMgr_setSleepTimeout(VornMgr* me, uint32_t timeoutMs)
{
    kx_assert(me != NULL);
    me->sleepTimeoutMs = timeoutMs;
}

void VornMgr_setResetLoop(VornMgr* me, uint32_t runs)
{
    kx_assert(me != NULL);
    me->resetLoopLimit = runs;
}

void VornMgr_recordFailure(VornMgr* me, const char* message)
{
    kx_assert(me != NULL);
    kx_assert(message != NULL);
    if (me->watchdogMgr == nullptr) {
        return;
    }
    RunRecord_copyLine(me->record.message, sizeof(me->record.message), message);
    postRecord(me, RunEvent::Failed);
}

void VornMgr_setOrderlyStop(VornMgr* me, bool orderly)
{
    kx_assert(me != NULL);
    if (me->watchdogMgr == nullptr) {
        return;
    }
    // Stopped while the device goes down (systemd's last stage ends the daemon): the watchdog is
    // closed armed, the shutdown's deadline still counting. An administrator's stop, with no
    // shutdown marked, disarms.
    if (orderly) {
        followShutdown(me);
    }
    WatchdogMgr_setOrderlyStop(me->watchdogMgr, orderly);
    // The parent leaving after the fork says nothing of the run: the daemon goes on.
    if (orderly && me->daemonPid == 0) {
        if (WatchdogMgr_isGoingDown(me->watchdogMgr)) {
            postRecord(me, me->record.event == RunEvent::MarkedReboot ? RunEvent::HandedOverReboot
                                                                       : RunEvent::HandedOverPowerOff);
        } else {
            me->record.resetLoopCount = 0;
            postRecord(me, RunEvent::Orderly);
        }
    }
}

void VornMgr_destroy(VornMgr* me)
{
    if (me == nullptr) {
        return;
    }
    const std::unique_ptr<VornMgr> owner(me);
    ILog_msg(me->log, LOG_DEBUG, "Destroying %s %s...", me->appName, me->isDaemon ? "daemon" : "parent");
    // The marking's registrations and the watchdog manager's timers live in the loop: both go first.
    SysStateMarking_destroy(me->sysStateMarking);
    me->sysStateMarking = nullptr;
    WatchdogMgr_destroy(me->watchdogMgr);
    me->watchdogMgr = nullptr;
    // Its last record written (storage that hangs is not waited for longer); before the syncer,
    // whose pipe it tells.
    RunRecordWriter_destroy(me->recordWriter, VORN_MGR_RECORD_WAIT_MS);
    me->recordWriter = nullptr;
    EvtLoopSyncer_destroy(me->syncerRef);
    me->syncerRef = nullptr;
    EvtLoop_destroyTimer(me->signalLog.windowEnd);
    me->signalLog.windowEnd = nullptr;
    if (me->evtLoopRef != nullptr) {
        FaultReport_remove();
    }
    EvtLoop_destroy(me->evtLoopRef);
    me->evtLoopRef = nullptr;
    ServiceNotify_destroy(me->serviceNotify);
    me->serviceNotify = nullptr;
    if (me->isDaemon && me->pidFile != nullptr) {
        Daemonizer_removePidFile(me->pidFile);
    }
    // The start failed before the daemon came: the empty file of the check names nobody.
    if (me->pidFileMadeByCheck) {
        me->pidFileMadeByCheck = false;
        Daemonizer_removePidFile(me->pidFile);
    }
}
