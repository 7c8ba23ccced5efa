#pragma once
/*
 * The event loop: one per process, over a libevent base. Signals, descriptors (through one
 * epoll instance), file changes (through one inotify instance) and D-Bus signals (through the
 * init-system interface) are kept in registries of the loop; timers are owned by their
 * creators. Every callback runs on the thread that called EvtLoop_run, inside libevent's
 * dispatch, and receives only the userData given at registration.
 *
 * An exception thrown by a callback must not unwind through libevent (or sd-event): the
 * loop's trampolines catch it, keep it as the loop's pending exception, break the loop, and
 * EvtLoop_run raises it again unchanged once event_base_loop has returned. Seen from the
 * caller, the exception leaves EvtLoop_run as if nothing stood in between.
 */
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
    IUnixInitSys* initSysItfRef;    // borrowed (D-Bus)
    void* userData;                 // borrowed, handed to callback
    EvtCallbackFn callback;         // may be null
    event* evt;                     // owned (signal and timer kinds)
    uint32_t epollEvents;           // EPOLLIN or EPOLLPRI (epoll): re-added to a forked child's own instance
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

[[nodiscard]] EvtLoop* EvtLoop_create(ILog* log, bool withTermSignals);
void EvtLoop_destroy(EvtLoop* me);
void EvtLoop_reinit(EvtLoop* me);
int EvtLoop_run(EvtLoop* me);
void EvtLoop_quit(EvtLoop* me);

void EvtLoop_registerSignalEvent(EvtLoop* evtLoopRef, int sigNbr, EvtCallbackFn callback, void* userData);
void EvtLoop_unregisterSignalEvent(EvtLoop* evtLoopRef, int signalNbr);

[[nodiscard]] EvtTimer* EvtLoop_createAndRegisterTimer(EvtLoop* evtLoopRef, EvtCallbackFn callback,
                                                       uint32_t timeoutMs, bool periodic, void* userData);
void EvtLoop_startTimer(EvtTimer* me);
// Arms the timer once, to expire at a CLOCK_MONOTONIC time in microseconds (at once if that has
// passed). Called from the timer's own callback, it replaces the periodic re-arm from the end of
// the callback: the caller keeps its own schedule, which the callback's duration does not shift.
void EvtLoop_startTimerAt(EvtTimer* me, int64_t monotonicUs);
void EvtLoop_stopTimer(EvtTimer* me);
void EvtLoop_destroyTimer(EvtTimer* me);
bool EvtLoop_isTimerRunning(EvtTimer* me);
void EvtLoop_setTimerTimeout(EvtTimer* me, uint32_t timeoutMs);
uint32_t EvtLoop_getTimerTimeout(EvtTimer* me);
void EvtLoop_setTimerPeriodicity(EvtTimer* me, bool periodic);
bool EvtLoop_isTimerPeriodic(EvtTimer* me);

void EvtLoop_registerEPollEvent(EvtLoop* evtLoopRef, int fd, EvtCallbackFn callback, bool readable,
                                void* userData);
void EvtLoop_unregisterEPollEvent(EvtLoop* evtLoopRef, int fd);
void EvtLoop_registerFilesystemChangeEvent(EvtLoop* evtLoopRef, const char* filePath,
                                           EvtCallbackFn callback, void* userData);
void EvtLoop_unregisterFileSystemChangeEvent(EvtLoop* evtLoopRef, const char* filePath);

void EvtLoop_registerDBusSignal(EvtLoop* evtLoopRef, IUnixInitSys* initSysItfRef, const char* dbusService,
                                const char* dbusObjPath, const char* dbusItfName,
                                const char* dbusSignalName, const char* dbusSignalItem,
                                EvtCallbackFn callback, void* userData);
void EvtLoop_unregisterDBusSignal(EvtLoop* evtLoopRef, IUnixInitSys* initSysItfRef, const char* dbusService,
                                  const char* dbusObjPath, const char* dbusItfName,
                                  const char* dbusSignalName, const char* dbusSignalItem);
