#pragma once
/*
 * The event loop: one per process, over a libevent base. Signals (most through one signalfd),
 * descriptors (through one epoll instance), file changes (through one inotify instance) and D-Bus signals (through the
 * init-system interface) are kept in registries of the loop; timers are owned by their
 * creators. Every callback runs on the thread that called EvtLoop_run, inside libevent's
 * dispatch, and receives only the userData given at registration.
 *
 * An exception thrown by a callback must not unwind through libevent (or sd-event): the
 * loop's trampolines catch it, keep it as the loop's pending exception, break the loop, and
 * EvtLoop_run raises it again unchanged once event_base_loop has returned. Seen from the
 * caller, the exception leaves EvtLoop_run as if nothing stood in between.
 */
#include <csignal>
#include <cstdint>
#include <sys/time.h>

#include "exception/exception-posix.hpp"
#include "logging/ILog.hpp"
#include "sys/IUnixInitSys.hpp"

struct event;
struct event_base;
struct EvtEntry;
struct EvtTimerExpiry;

using EvtCallbackFn = void (*)(void* userData);

enum EvtType : int32_t {
    EVT_TYPE_SIGNAL = 1,
    EVT_TYPE_TIMER = 2,
    EVT_TYPE_EPOLL = 3,
    EVT_TYPE_INOTIFY = 4,
    EVT_TYPE_DBUS = 5,
};

constexpr int32_t DBUS_FD_BASE_NBR = 90000;

struct EvtRef {
    ILog* log;                      // borrowed: the loop's logger
    EvtType type;
    int fd;                         // registry key: signal, descriptor, watch descriptor, -1, synthetic
    const char* filePath;           // borrowed (inotify)
    const char* dbusSignalItem;     // borrowed (D-Bus)
    void* dbusSlot;                 // signal-match reference, shared by equal matches (D-Bus)
    const char* dbusService;        // borrowed (D-Bus)
    const char* dbusObjPath;        // borrowed (D-Bus)
    const char* dbusItfName;        // borrowed (D-Bus)
    const char* dbusSignalName;     // borrowed (D-Bus)
    const char* dbusSignature;      // borrowed (D-Bus); null: any arguments
    IUnixInitSys* initSysItfRef;    // borrowed (D-Bus)
    void* userData;                 // borrowed, handed to callback
    EvtCallbackFn callback;         // may be null
    event* evt;                     // owned (signal and timer kinds)
    uint32_t epollEvents;           // EPOLLIN or EPOLLPRI (epoll): re-added to a forked child's own instance
};

// A signal taken through the loop's signalfd: its callback, looked up by number. A fixed slot
// per number in the loop's record, where a registry entry would cost two heap records per
// signal (the daemon takes some forty only to log them).
struct EvtSignalSlot {
    EvtCallbackFn callback;         // may be null
    void* userData;                 // borrowed, handed to callback
};

struct EvtLoop {
    ILog* log;                      // borrowed
    event_base* base;               // owned
    bool withTermSignals;
    int epollFd;                    // owned; -1 until the first descriptor registration
    event* epollEvt;                // owned
    int epollCount;
    int inotifyFd;                  // owned; -1 until the first file registration
    event* inotifyEvt;              // owned
    int inotifyCount;
    int dbusFd;                     // the init-system binding's; -1 until the first D-Bus registration
    IUnixInitSys* initSysItfRef;    // borrowed
    event* dbusEvt;                 // owned
    int dbusCount;
    EvtEntry* signalTable;          // owned registries (uthash heads)
    EvtEntry* epollTable;
    EvtEntry* inotifyTable;
    EvtEntry* dbusTable;
    event* exitEvt;                 // owned: ends the run after the callbacks of the round (EvtLoop_quit)
    int signalFd;                   // owned; -1 until the first signal taken through it
    event* signalFdEvt;             // owned
    sigset_t signalFdMask;          // the signals taken through signalFd, blocked while registered
    // By signal number, in use while the number is in signalFdMask. A second registration of a
    // number in use goes to signalTable, which is looked at first: the newest one is served
    // and unregistered first, as with the registries.
    EvtSignalSlot signalSlots[NSIG];
    sigset_t blockedBefore;         // of those, the ones already blocked before their registration
    int readSignals[32];            // read from signalFd in one batch, served in order
    int readSignalCount;
    int readSignalNext;             // the next to serve: after a callback threw, the rest waits
    // An exception thrown by a callback inside libevent's dispatch, raised again by EvtLoop_run.
    bool hasPendingException;
    ExceptionInfo pendingException;
};

struct EvtTimer {
    EvtRef* evtRef;                 // owned
    timeval timeout;
    bool periodic;
    bool running;
    EvtLoop* loop;                  // borrowed: where a callback's exception is kept
    EvtTimerExpiry* expiry;         // set while the timer's own callback runs: notes a restart or destroy
};

// A new loop on a new libevent base; with withTermSignals SIGINT, SIGTERM and SIGQUIT quit it. Borrows log;
// the caller owns the result. Throws EXC_CREATE (record, base, signal event), EXC_ADD (signal event).
[[nodiscard]] EvtLoop* EvtLoop_create(ILog* log, bool withTermSignals);
// Releases every registration, the epoll, inotify and D-Bus parts and the base. Null is ignored;
// timers must have been destroyed by their creators before.
void EvtLoop_destroy(EvtLoop* me);
// In the child after fork: libevent, epoll and inotify instances of its own, every registration
// kept. Throws EXC_REINIT (libevent), EXC_CREATE / EXC_ADD (new instances); the loop stays usable.
void EvtLoop_reinit(EvtLoop* me);
// Timers and descriptor events run before signals and D-Bus events that are due at the same
// time: no rate of signals or bus traffic keeps a timer out.
// Dispatches until EvtLoop_quit, a termination signal or no events are left: 0; -1 when libevent
// failed. A callback's exception is raised again here, unchanged.
int EvtLoop_run(EvtLoop* me);
// Ends EvtLoop_run once the callbacks of the current round have run.
void EvtLoop_quit(EvtLoop* me);

// Calls callback(userData) from the loop when sigNbr arrives (persistent). userData is borrowed.
// A signal the kernel may raise for the running instruction (SIGSEGV, SIGILL, SIGFPE, SIGBUS,
// SIGTRAP, SIGSYS, SIGABRT) goes through libevent's handler; every other one is blocked and read
// from a signalfd, so that a signal sent again while one is pending costs the daemon nothing (a
// flood of them cannot take its time), until its registration goes.
// Throws EXC_CREATE (record, libevent event), EXC_ADD (adding it).
void EvtLoop_registerSignalEvent(EvtLoop* evtLoopRef, int sigNbr, EvtCallbackFn callback, void* userData);
// Adds to set the signals the loop keeps blocked for its signalfd: a caller that restores a
// signal mask must keep them blocked, or they would take their default action.
void EvtLoop_addBlockedSignals(const EvtLoop* me, sigset_t* set);
// Removes the registration of signalNbr; an unknown number is only logged.
void EvtLoop_unregisterSignalEvent(EvtLoop* evtLoopRef, int signalNbr);

// A stopped timer that calls callback(userData) after timeoutMs, again and again when periodic.
// The caller owns it and destroys it before the loop. Throws EXC_CREATE.
[[nodiscard]] EvtTimer* EvtLoop_createAndRegisterTimer(EvtLoop* evtLoopRef, EvtCallbackFn callback,
                                                       uint32_t timeoutMs, bool periodic, void* userData);
// (Re)starts the timer with its current timeout. Returns the CLOCK_MONOTONIC time in microseconds
// read just before the loop's own time was brought to now, from which the timeout counts: handed
// to EvtLoop_startTimerAt of the same callback, it spares that start a second reading of the
// clock. Throws EXC_ADD.
int64_t EvtLoop_startTimer(EvtTimer* me);
// CLOCK_MONOTONIC now, in microseconds: the clock of EvtLoop_startTimerAt.
int64_t EvtLoop_monotonicUs();
// Arms the timer once, to expire at a CLOCK_MONOTONIC time in microseconds (at once if that has
// passed). Called from the timer's own callback, it replaces the periodic re-arm from the end of
// the callback: the caller keeps its own schedule, which the callback's duration does not shift.
// nowUs, when not negative, is what EvtLoop_startTimer returned a moment before in the same
// callback, with nothing waited for in between: the loop's time is then no earlier than it, so
// the expiry is never early, and the clock is not read again. Throws EXC_ADD.
void EvtLoop_startTimerAt(EvtTimer* me, int64_t monotonicUs, int64_t nowUs = -1);
// Stops the timer; a stopped one stays stopped. Throws EXC_REMOVE.
void EvtLoop_stopTimer(EvtTimer* me);
// Stops and frees the timer; null is ignored. Allowed from the timer's own callback.
void EvtLoop_destroyTimer(EvtTimer* me);
// Timer accessors. A new timeout or periodicity applies from the next start.
bool EvtLoop_isTimerRunning(EvtTimer* me);
void EvtLoop_setTimerTimeout(EvtTimer* me, uint32_t timeoutMs);
uint32_t EvtLoop_getTimerTimeout(EvtTimer* me);
void EvtLoop_setTimerPeriodicity(EvtTimer* me, bool periodic);
bool EvtLoop_isTimerPeriodic(EvtTimer* me);

// Calls callback(userData) while fd is ready: readable data (readable) or urgent data (EPOLLPRI),
// level-triggered, at most one descriptor per dispatch. fd stays the caller's. Throws EXC_CREATE, EXC_ADD.
void EvtLoop_registerEPollEvent(EvtLoop* evtLoopRef, int fd, EvtCallbackFn callback, bool readable,
                                void* userData);
// Removes the registration of fd (not closing it); an unknown fd is only logged.
void EvtLoop_unregisterEPollEvent(EvtLoop* evtLoopRef, int fd);
// Calls callback(userData) for each change to filePath (IN_MODIFY), every change of a read in order.
// filePath is kept, not copied: it must outlive the registration. Throws EXC_CREATE, EXC_ADD.
void EvtLoop_registerFilesystemChangeEvent(EvtLoop* evtLoopRef, const char* filePath,
                                           EvtCallbackFn callback, void* userData);
// Removes the oldest registration whose path text equals filePath exactly; none is only logged.
void EvtLoop_unregisterFileSystemChangeEvent(EvtLoop* evtLoopRef, const char* filePath);

// Calls callback(userData) for a signal of the init system's bus that matches (oldest registration
// first, one per signal). With dbusSignature, a signal that matches but carries other arguments is
// ignored with a warning instead. The first registration opens the bus through initSysItfRef
// (borrowed); the texts are borrowed. Throws what the binding throws setting up the bus
// (EXC_MISSING, EXC_CREATE), EXC_CREATE (record), EXC_ADD (libevent event).
void EvtLoop_registerDBusSignal(EvtLoop* evtLoopRef, IUnixInitSys* initSysItfRef, const char* dbusService,
                                const char* dbusObjPath, const char* dbusItfName,
                                const char* dbusSignalName, const char* dbusSignalItem,
                                EvtCallbackFn callback, void* userData, const char* dbusSignature = nullptr);
// Removes the oldest registration with exactly these texts; the bus match goes with its last user.
void EvtLoop_unregisterDBusSignal(EvtLoop* evtLoopRef, IUnixInitSys* initSysItfRef, const char* dbusService,
                                  const char* dbusObjPath, const char* dbusItfName,
                                  const char* dbusSignalName, const char* dbusSignalItem);
