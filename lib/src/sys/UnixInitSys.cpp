/*
 * The init-system binding over libsystemd.
 *
 * The bus is attached to the thread's default sd-event loop, and the daemon's own loop watches
 * that loop's descriptor: each time it is readable, processDBusEvents runs one wait, dispatches
 * whatever is pending and arms the loop again. sd-event is strict about its state machine: a wait
 * is only legal after a prepare that found nothing pending, a dispatch only after a wait or
 * prepare that found something. The object therefore remembers what the last prepare said
 * (`dispatchPending`) and keeps dispatching until a prepare finds nothing left, because work
 * left pending need not have a readable descriptor behind it to wake the daemon's loop again.
 * Activation does the same when the thread's loop already has work pending.
 *
 * The signal callback runs inside sd-bus's dispatch, i.e. below C frames without unwind tables
 * on the target. The match handler catches what the callback throws, keeps it in the object and
 * returns an error to sd-bus; processDBusEvents raises it again, unchanged, once
 * sd_event_dispatch has returned. Reply handlers and the reconnection timer do the same.
 *
 * Nothing here waits for another process once the bus is open: matches, the subscription and
 * the queries are sent asynchronously and their answers come back through the same dispatch.
 * The daemon's one loop also feeds the watchdog; a manager that answers late (busy at boot, in a
 * daemon-reload) must not hold it up, and a signal arriving while a call waits must not turn
 * into a failed call.
 *
 * Nothing the bus or the manager does is a failure of the daemon. The manager sends its signals
 * only while some client is subscribed; the subscription ends with the connection and, when the
 * manager re-executes or restarts, possibly with the manager. So:
 * - a lost connection (sd-bus answers the calls in flight with errors, then delivers the local
 *   Disconnected signal) is logged, and a timer of the same sd-event loop opens the bus again
 *   after 1 s, doubling the delay after each failed attempt up to 30 s; a bus that is not there
 *   when the daemon starts is opened on the same schedule;
 * - NameOwnerChanged tells when the manager's name gets a new owner: then the subscription is
 *   sent again;
 * - a refused AddMatch or Subscribe, and a query that failed, timed out or was answered with
 *   the wrong type, is logged at level 3 with the bus's error and tried again on a timer of its
 *   own, 1 s doubling up to 30 s; a call refused because the manager is not on the bus waits
 *   for the manager's return instead;
 * - after each of these gaps (a new connection, the manager's return, a retry) the catch-up
 *   callback tells the user to ask again what it may have missed. One catch-up (Subscribe and
 *   the user's SystemState and ListJobs) is in flight at a time: what asks for another meanwhile
 *   is folded into one more, sent when the last answer is in. However often the manager comes
 *   and goes, the calls queued towards the bus stay a handful.
 *
 * Any peer may send a signal with the manager's path, interface and member, and a signal sent
 * straight to our unique name passes no match rule of the bus: dbus-daemon filters broadcasts by
 * the rules' sender, sd-bus cannot tell a well-known sender from a unique one and lets it through.
 * So every signal is checked here against the sender the bus stamped on it: NameOwnerChanged only
 * from the bus itself, the manager's signals only from the unique name that owns the manager's
 * name (asked with GetNameOwner on each connection, then followed through NameOwnerChanged),
 * Disconnected only from sd-bus itself. Anything else is dropped, counted and logged at level 7.
 * The descriptor the daemon's loop watches is sd-event's, so it stays the same throughout.
 *
 * libsystemd is not linked: it and the libraries it pulls in (compression, crypto, capabilities)
 * cost more private memory than the rest of the daemon, and a daemon that only feeds the watchdog
 * and logs to syslog never calls it. The library is opened with dlopen on the first operation
 * that needs it (the bus, the journal) and its entry points are looked up into the object's
 * table; it stays loaded for the rest of the process.
 *
 * The binding lives in rooms along these concerns, sharing one private header
 * (UnixInitSys-private.hpp, the record and the functions the rooms call across):
 * - here: create/destroy, the log lines, the sd-event pump and the timers;
 * - UnixInitSys-entry.cpp: the entry-point table and the loading of libsystemd;
 * - UnixInitSys-link.cpp: the connection, its loss and the reconnection;
 * - UnixInitSys-manager.cpp: the names followed, the subscription, the catch-up questions and
 *   the retry timer;
 * - UnixInitSys-match.cpp: the user's matches, the sender checks and the routing of signals.
 * The link to the bus is one state, UnixInitSysLink (down, awaited, up, retry due, lost), changed
 * only through setLinkState, which logs each change at level 7: the reconnection timer is armed
 * while it is awaited or lost, the retry timer while a retry is due. The names whose owners are
 * followed (the manager's always, logind's once a match names it) are each a NameWatch: one match,
 * one question and one owner per name, the same code for both.
 */
#include "UnixInitSys-private.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <syslog.h>

// The journal record carries exactly the fields below, without the CODE_* location fields that
// the sd_journal_send macro would add.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#undef NDEBUG
#include <cassert>

#include "../logging/SyslogWriter.hpp"

const char* const SYSLOG_LEVEL_NAME[8] = {"EMCY", "ALERT", "CRIT", "ERROR",
                                          "WARN", "NOTE",  "INFO", "DEBUG"};

namespace unixinitsys {

void logMessage(void* implRef, uint32_t level, int facility, const char* identifier,
                const char* message)
{
    assert(implRef != NULL);
    assert(level <= 7);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    if (me->useSyslog != 0) {
        // Never waits for the system log: a line it cannot take now is dropped and counted.
        (void)SyslogWriter_send(SyslogWriter_system(), static_cast<int>(level) | facility, " [%s] %s %s: %s",
                                SYSLOG_LEVEL_NAME[level], me->appName, identifier, message);
        return;
    }
    loadEntryPoints(me);
    const int r = me->sd.sd_journal_send("PRIORITY=%d", static_cast<int>(level),
                                         "SYSLOG_FACILITY=%d", facility, "SYSLOG_IDENTIFIER=%s",
                                         identifier, "_SYSTEMD_UNIT=%s", me->appName,
                                         "MESSAGE=%s", message, NULL);
    if (r != 0) {
        Throw(EXC_WRITE, "log message to journal: %s", strerror(errno));
    }
}

// The binding's two timers (reconnection, retry) are sd-event's, not the daemon's loop's: the
// binding sits below that loop (the loop is handed the binding's interface, not the other way
// round), and a timer of the bus's own sd-event loop runs in the same dispatch as the bus's
// messages, under the same guard, woken through the one descriptor the daemon's loop already
// watches. They are armed with a stated accuracy: with 0, sd-event takes its default of 250 ms
// and a bus "looked for every second" would be looked for every 1 to 1.25 s.
//
// Arms (or re-arms) a one-shot timer of the bus's sd-event loop; the accuracy given at creation
// stays with the source.
void armTimer(UnixInitSys* me, sd_event_source** timer, uint32_t delayMs, sd_event_time_handler_t callback,
              const char* what)
{
    const uint64_t delayUsec = static_cast<uint64_t>(delayMs) * 1000U;
    int r = 0;
    if (*timer == nullptr) {
        // Created one-shot and enabled.
        r = me->sd.sd_event_add_time_relative(me->dbus->event, timer, CLOCK_MONOTONIC, delayUsec,
                                                  UNIX_INIT_SYS_TIMER_ACCURACY_US, callback, me);
    } else {
        r = me->sd.sd_event_source_set_time_relative(*timer, delayUsec);
        if (r >= 0) {
            r = me->sd.sd_event_source_set_enabled(*timer, SD_EVENT_ONESHOT);
        }
    }
    if (r < 0) {
        Throw(EXC_DBUS_PROCESSING, "Arming the %s failed: %s", what, strerror(-r));
    }
}

int getEventFd(void* implRef)
{
    assert(implRef != NULL);
    return static_cast<UnixInitSys*>(implRef)->eventFd;
}

// Dispatches while sd-event reports work pending and leaves it armed with nothing pending: only
// then does its descriptor tell the daemon's loop when there is more to do. Work left pending
// (a second source that became ready in the same wait, the timer sd-bus arms for messages it
// has already read) has no readable descriptor behind it and would wait for unrelated traffic.
void dispatchPendingWork(UnixInitSys* me)
{
    sd_event* event = me->dbus->event;
    while (me->dispatchPending) {
        me->dispatchPending = false;
        int r = me->sd.sd_event_dispatch(event);
        if (me->exceptionPending) {
            me->exceptionPending = false;
            // Armed again first, so that a caller who handles the exception can go on
            // listening; a failure here is secondary to the callback's exception.
            r = me->sd.sd_event_prepare(event);
            me->dispatchPending = r > 0;
            Exception_raise(me->pendingException);
        }
        if (r < 0) {
            Throw(EXC_DBUS_PROCESSING, "sd event dispatch failed: %s", strerror(-r));
        }
        r = me->sd.sd_event_prepare(event);
        if (r < 0) {
            Throw(EXC_DBUS_PROCESSING, "sd event prepare failed: %s", strerror(-r));
        }
        me->dispatchPending = r > 0;
    }
}

void activateDBusListener(void* implRef)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    loadEntryPoints(me);
    // The matches are on their way: the manager's signals sent after the subscription reach
    // them. Sent before the prepare, which then also asks sd-event to write it out.
    me->dbus->listening = true;
    subscribe(me);
    const int r = me->sd.sd_event_prepare(me->dbus->event);
    if (r < 0) {
        Throw(EXC_DBUS_PROCESSING, "dbus listener activation failed: %s", strerror(-r));
    }
    // Positive: another source of the thread's default loop is already pending.
    me->dispatchPending = r > 0;
    dispatchPendingWork(me);
}

void processDBusEvents(void* implRef)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    sd_event* event = me->dbus->event;
    ILog_msg(me->log, LOG_DEBUG, "processing dbus events");
    loadEntryPoints(me);

    // After a prepare that found work pending the loop refuses a wait (EBUSY): dispatch at once.
    if (!me->dispatchPending) {
        int r = me->sd.sd_event_wait(event, 0);
        if (r < 0) {
            Throw(EXC_DBUS_PROCESSING, "sd event wait failed: %s", strerror(-r));
        }
        if (r == 0) {
            // Woken without work: the loop is back in its initial state, where a dispatch is
            // refused; arm it again.
            r = me->sd.sd_event_prepare(event);
            if (r < 0) {
                Throw(EXC_DBUS_PROCESSING, "sd event prepare failed: %s", strerror(-r));
            }
        }
        me->dispatchPending = r > 0;
    }
    dispatchPendingWork(me);
}

}  // namespace unixinitsys

using namespace unixinitsys;

UnixInitSys* UnixInitSys_create(ILog* log, const char* appName, uint8_t useSyslog)
{
    UnixInitSys* me = new (std::nothrow) UnixInitSys{};
    if (me == nullptr) {
        Throw(EXC_CREATE, "Cannot create unix init-sys instance");
    }
    me->dbus = new (std::nothrow) DBusState{};
    if (me->dbus == nullptr) {
        delete me;
        Throw(EXC_CREATE, "Cannot create an instance of unix inis-sys bus");
    }
    initNameWatches(me);
    me->useSyslog = useSyslog;
    me->log = log;
    me->eventFd = -1;
    me->appName = appName;

    // The entry points stay empty until an operation needs libsystemd.
    me->itfRef = IUnixInitSys_ctor(me, logMessage, initDBus, deinitDBus, getEventFd,
                                   registerDBusSignalCallback, activateDBusListener,
                                   processDBusEvents, registerDBusSignalMatch,
                                   unregisterDBusSignalMatch, getOperatingState, requestOperatingState,
                                   requestQueuedJobs, registerManagerCatchUpCallback);
    return me;
}

IUnixInitSys* UnixInitSys_getItfRef(UnixInitSys* me)
{
    assert(me != NULL);
    return me->itfRef;
}

void UnixInitSys_destroy(UnixInitSys* me)
{
    if (me == nullptr) {
        return;
    }
    IUnixInitSys_destroy(me->itfRef);
    delete me->dbus;
    delete me;
}
