#pragma once
/*
 * Tells the broker driver where the device is in its life cycle: "up" once systemd has
 * finished starting, "reboot" or "powerdown" when systemd queues a job for the reboot or
 * power-off target. The words come from the systemd manager's signals on the system bus,
 * routed by the event loop; the driver's attribute gets each word as one write, without a
 * newline.
 *
 * Started after start-up has finished (a restart of the daemon), the marking finds the manager
 * already "running" or "degraded" and marks "up" at once. Signals sent while the bus or the
 * manager was away are lost, so after every such gap (and at start) it asks again: the state,
 * for a start-up that finished meanwhile, and the queued jobs, for a reboot or power-off queued
 * meanwhile. The manager is asked without waiting: the loop that feeds the watchdog goes on
 * while a busy manager takes its time to answer.
 *
 * A shutdown marking is final: once a reboot or power-off job was seen, "up" is never written,
 * whatever answer comes late. Nothing here ends the daemon. A word that cannot be written (the
 * attribute refuses the store: ENOSPC, EACCES, EIO) stays due: it is written again on a timer of
 * the loop, 1 s doubling up to 30 s, until it is written or a newer word replaces it. No further
 * signal may come to write it: the manager announces a reboot once. The device counts as going
 * down from the moment the word is due, written or not.
 */
#include <cstdint>

#include "event/evt-loop.hpp"
#include "file/IFileOperation.hpp"
#include "logging/ILog.hpp"
#include "sys/IUnixInitSys.hpp"

// The event loop keeps these by reference for as long as the registrations live.
extern const char dbusSystemdSvc[];
extern const char dbusSystemdPath[];
extern const char dbusSystemdMgrItf[];
extern const char dbusSignalSysUp[];
extern const char dbusItemSysUp[];
extern const char dbusSignalShutdown[];
extern const char dbusItemPoweroff[];
extern const char dbusItemReboot[];
// kexec.target reboots into a loaded kernel, halt.target stops the CPU without powering off: for
// the broker a reboot and a power-down.
extern const char dbusItemKexec[];
extern const char dbusItemHalt[];
// The sleep targets: a start job for one of them puts the device to sleep (JobNew does not carry the
// type: the manager's list of jobs is asked); its JobRemoved (done, failed or cancelled alike) says
// the sleep is over. systemd keeps one job per unit, so the unit names the job.
extern const char dbusItemSuspend[];
extern const char dbusItemHibernate[];
extern const char dbusItemHybridSleep[];
extern const char dbusItemSuspendThenHibernate[];
extern const char dbusSignalJobRemoved[];
extern const char dbusSignatureJobRemoved[];
// logind, where it runs, says PrepareForSleep(false) once the device is back.
extern const char dbusLogindSvc[];
extern const char dbusLogindPath[];
extern const char dbusLogindMgrItf[];
extern const char dbusSignalPrepareForSleep[];
extern const char dbusItemSleepOver[];
extern const char dbusSignaturePrepareForSleep[];
extern const char dbusItemSysUpRunning[];
extern const char dbusItemSysUpDegraded[];
extern const char dbusItemSysUpStopping[];
extern const char dbusSignatureSysUp[];
extern const char dbusSignatureShutdown[];

// Delay of the first new attempt at a word the attribute refused; doubled after each refusal.
constexpr uint32_t SYS_STATE_RETRY_FIRST_MS = 1000;
constexpr uint32_t SYS_STATE_RETRY_MAX_MS = 30000;

/*
 * Where the marking is in the device's life cycle. One function of the marking moves it
 * (enterPhase), and sets upMarked and rebootMarked with it:
 *   Starting   --StartupFinished------------------------> UpAwaited (the state is asked again)
 *   UpAwaited  --StartupFinished------------------------> UpAwaited (asked again: the answer in
 *                                                         flight may predate the end of start-up)
 *   Starting   --the state "running..." or "degraded"---> Up        "up", upMarked
 *   UpAwaited  --any state but "stopping"---------------> Up        "up", upMarked
 *   any but Reboot --a reboot or kexec job--------------> Reboot    "reboot", rebootMarked
 *   any but Reboot --a power-off or halt job------------> PowerDown "powerdown"
 *   Reboot     --a reboot or kexec job------------------> Reboot    "reboot" again
 *   Reboot     --a power-off or halt job----------------> Reboot    (nothing)
 * PowerDown and Reboot are the device going down: no answer of the manager writes "up" any
 * more, and none is asked for. upMarked stays set when a shutdown follows "up".
 */
enum class SysStatePhase : uint8_t {
    Starting,       // start-up not known to be over: only "running" or "degraded" marks "up"
    UpAwaited,      // StartupFinished came: the next answer of the manager marks "up"
    Up,             // "up" decided, written or still due
    PowerDown,      // a power-off or halt job was seen
    Reboot,         // a reboot or kexec job was seen: final
};

struct SysStateMarking {
    ILog* log;                      // borrowed: the "systemState" logger instance
    IUnixInitSys* initSysItfRef;    // borrowed: lent by the manager
    SysStatePhase phase;            // changed only together with the two below, see SysStatePhase
    bool upMarked;                  // "up" was decided: later start-up signals are ignored
    bool rebootMarked;              // "reboot" was decided: later power-off signals are ignored
    FileContainer systemUpFile;     // borrowed: target attribute and the interface that writes it
    const char* markedState;        // the last word written, a static text; null before the first
    void (*markedFn)(void* userData);  // optional: called after each word written
    void* markedUserData;           // borrowed, handed to markedFn
    EvtTimer* retryTimer;           // owned: the next attempt at a word the attribute refused
    const char* dueState;           // a static text: the word decided but not yet written; null when none
    uint32_t retryDelayMs;          // delay of the next attempt after a refusal
    uint32_t failedAttempts;        // refusals of dueState so far: the error is logged at the first
    const char* sleepUnit;          // a static text: the sleep target whose job is under way; null when none
    void (*sleepFn)(void* userData, bool asleep, const char* what);  // optional, see setSleepObserver
    void* sleepUserData;            // borrowed, handed to sleepFn
};

// An idle marking; borrows log, the caller owns the result. Throws EXC_CREATE.
[[nodiscard]] SysStateMarking* SysStateMarking_create(ILog* log);
// Creates the retry timer on the loop, registers the manager's signals on the loop, activates the
// bus listener and asks the manager what happened before. The loop keeps `me` as user data of the registrations until the loop
// itself is destroyed: destroy the marking only when the loop will not dispatch again. Throws
// what setting up the bus throws (EXC_MISSING without libsystemd, EXC_CREATE); a bus that is not
// there yet is no failure.
void SysStateMarking_init(SysStateMarking* me, EvtLoop* evtLoopRef, IUnixInitSys* initSysItfRef,
                          FileContainer systemUpFile);
// Whether a reboot or power-off job was seen: the device is going down, whether its word has
// reached the attribute yet or is still due.
bool SysStateMarking_isGoingDown(const SysStateMarking* me);
// markedFn (null: none) is called with userData after each word has reached the attribute, and
// once when a new word could not be written at once: a shutdown's deadline starts with the
// decision, not with the attribute's good will.
void SysStateMarking_setMarkedObserver(SysStateMarking* me, void (*markedFn)(void* userData), void* userData);
// Follows the device's sleeps; set before SysStateMarking_init, which only then registers for them.
// sleepFn is called with asleep set and the sleep target's name at each job for a sleep target, and
// with asleep clear and the sign that told (a static text) once that sleep is over: its job removed,
// or logind's PrepareForSleep(false) from the owner of logind's name.
void SysStateMarking_setSleepObserver(SysStateMarking* me,
                                      void (*sleepFn)(void* userData, bool asleep, const char* what),
                                      void* userData);
// Destroys the retry timer and frees the record; null is ignored. Call it before the loop is
// destroyed. Its D-Bus registrations stay with the loop, which must not dispatch again (the
// manager destroys the loop later in its own destroy).
void SysStateMarking_destroy(SysStateMarking* me);
