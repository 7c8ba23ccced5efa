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
 * sd_event_dispatch has returned.
 */
#include "UnixInitSys.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <syslog.h>

// The journal record carries exactly the fields below, without the CODE_* location fields that
// the sd_journal_send macro would add.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#undef NDEBUG
#include <cassert>

const char* const SYSLOG_LEVEL_NAME[8] = {"EMCY", "ALERT", "CRIT", "ERROR",
                                          "WARN", "NOTE",  "INFO", "DEBUG"};

namespace {

const char dbusSystemdSvc[] = "org.freedesktop.systemd1";
const char dbusSystemdPath[] = "/org/freedesktop/systemd1";
const char dbusSystemdManagerItf[] = "org.freedesktop.systemd1.Manager";
const char dbusPropertySystemState[] = "SystemState";

// Broadcast signals have no destination, StartupFinished has no text item.
const char* orNone(const char* text)
{
    return text != nullptr ? text : "(none)";
}

void logMessage(void* implRef, uint32_t level, int facility, const char* identifier,
                const char* message)
{
    assert(implRef != NULL);
    assert(level <= 7);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    if (me->useSyslog != 0) {
        syslog(static_cast<int>(level) | facility, " [%s] %s %s: %s", SYSLOG_LEVEL_NAME[level],
               me->appName, identifier, message);
        return;
    }
    const int r = me->sd.sd_journal_send("PRIORITY=%d", static_cast<int>(level),
                                         "SYSLOG_FACILITY=%d", facility, "SYSLOG_IDENTIFIER=%s",
                                         identifier, "_SYSTEMD_UNIT=%s", me->appName,
                                         "MESSAGE=%s", message, NULL);
    if (r != 0) {
        Throw(9, "log message to journal: %s", strerror(errno));
    }
}

void initDBus(void* implRef)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    DBusState* dbus = me->dbus;
    ILog_msg(me->log, 7, "init operating state monitor...");

    int r = me->sd.sd_bus_open_system(&dbus->bus);
    if (r < 0) {
        Throw(5, "Failed to open sd bus: %s", strerror(-r));
    }
    ILog_msg(me->log, 7, "bus openend for operating state monitoring");

    r = me->sd.sd_event_default(&dbus->event);
    if (r < 0) {
        Throw(3, "Failed creating sd bus event: %s", strerror(-r));
    }
    r = me->sd.sd_bus_attach_event(dbus->bus, dbus->event, 0);
    if (r < 0) {
        Throw(3, "Failed attaching the sd bus event to the bus: %s", strerror(-r));
    }
    ILog_msg(me->log, 7, "attached event on bus for operating state monitoring");

    me->eventFd = me->sd.sd_event_get_fd(dbus->event);
}

void deinitDBus(void* implRef)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    DBusState* dbus = me->dbus;
    // The bus keeps its own reference to the loop while attached; releasing the bus afterwards
    // detaches it and lets the loop go.
    (void)me->sd.sd_event_unref(dbus->event);
    dbus->event = nullptr;
    (void)me->sd.sd_bus_close(dbus->bus);
    dbus->bus = nullptr;
    me->eventFd = -1;
    me->dispatchPending = false;
    me->exceptionPending = false;
    ILog_msg(me->log, 7, "de-initialized operating state monitor");
}

int getEventFd(void* implRef)
{
    assert(implRef != NULL);
    return static_cast<UnixInitSys*>(implRef)->eventFd;
}

void registerDBusSignalCallback(void* implRef, DBusSignalCallbackFn callback, void* userData)
{
    assert(implRef != NULL);
    DBusState* dbus = static_cast<UnixInitSys*>(implRef)->dbus;
    dbus->signalCallback = callback;
    dbus->signalCallbackData = userData;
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
            Throw(35, "sd event dispatch failed: %s", strerror(-r));
        }
        r = me->sd.sd_event_prepare(event);
        if (r < 0) {
            Throw(35, "sd event prepare failed: %s", strerror(-r));
        }
        me->dispatchPending = r > 0;
    }
}

void activateDBusListener(void* implRef)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    const int r = me->sd.sd_event_prepare(me->dbus->event);
    if (r < 0) {
        Throw(35, "dbus listener activation failed: %s", strerror(-r));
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
    ILog_msg(me->log, 7, "processing dbus events");

    // After a prepare that found work pending the loop refuses a wait (EBUSY): dispatch at once.
    if (!me->dispatchPending) {
        int r = me->sd.sd_event_wait(event, 0);
        if (r < 0) {
            Throw(35, "sd event wait failed: %s", strerror(-r));
        }
        if (r == 0) {
            // Woken without work: the loop is back in its initial state, where a dispatch is
            // refused; arm it again.
            r = me->sd.sd_event_prepare(event);
            if (r < 0) {
                Throw(35, "sd event prepare failed: %s", strerror(-r));
            }
        }
        me->dispatchPending = r > 0;
    }
    dispatchPendingWork(me);
}

// Called by sd-bus from its dispatch: nothing may unwind out of here.
int onDBusSignalMatch(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    UnixInitSys* me = static_cast<UnixInitSys*>(userData);
    DBusState* dbus = me->dbus;
    if (me->exceptionPending) {
        return -ECANCELED;
    }
    const char* member = me->sd.sd_bus_message_get_member(message);
    const char* destination = me->sd.sd_bus_message_get_destination(message);
    const char* path = me->sd.sd_bus_message_get_path(message);
    const char* interface = me->sd.sd_bus_message_get_interface(message);
    const char* item = nullptr;
    // Only a text first argument is an item; numbers (StartupFinished) leave it null.
    (void)me->sd.sd_bus_message_read_basic(message, 's', &item);

    Try {
        if (dbus->signalCallback != nullptr) {
            ILog_msg(me->log, 7, "Calling dbus event callback for signal/item=%s/%s",
                     orNone(member), orNone(item));
            dbus->signalCallback(dbus->signalCallbackData, destination, path, interface, member,
                                 item);
        } else {
            ILog_msg(me->log, 6, "dbus signal callback without callback: name=%s, item=%s",
                     orNone(member), orNone(item));
        }
    } Catch (e) {
        me->pendingException = e;
        me->exceptionPending = true;
        // For a signal sd-bus only notes the error and stops calling further handlers of this
        // message; sd_event_dispatch still returns normally, with the exception kept here.
        return -ECANCELED;
    }
    return 0;
}

void* registerDBusSignalMatch(void* implRef, const char* sender, const char* path,
                              const char* interface, const char* member)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    ILog_msg(me->log, 7, "register dbus signal match for signal=%s", orNone(member));
    sd_bus_slot* slot = nullptr;
    const int r = me->sd.sd_bus_match_signal(me->dbus->bus, &slot, sender, path, interface, member,
                                             onDBusSignalMatch, me);
    if (r < 0) {
        Throw(7, "Registering dbus signal=%s match: %s", orNone(member), strerror(-r));
    }
    ILog_msg(me->log, 7, "successfully registered dbus signal match, ref=%p",
             static_cast<void*>(slot));
    return slot;
}

void unregisterDBusSignalMatch(void* implRef, void* slot)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    (void)me->sd.sd_bus_slot_unref(static_cast<sd_bus_slot*>(slot));
    ILog_msg(me->log, 7, "unregister dbus signal match with ref=%p", slot);
}

const char* getOperatingState(void* implRef)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    DBusState* dbus = me->dbus;
    ILog_msg(me->log, 7, "getting operating state from dbus...");
    char* value = nullptr;
    const int r = me->sd.sd_bus_get_property_string(dbus->bus, dbusSystemdSvc, dbusSystemdPath,
                                                    dbusSystemdManagerItf,
                                                    dbusPropertySystemState, &dbus->busError,
                                                    &value);
    // A failed call leaves allocated texts in the error record; the message below does not use
    // them, and the record is reused by the next query.
    sd_bus_error_free(&dbus->busError);
    if (r < 0) {
        Throw(10, "Failed querying the system state: %s", strerror(-r));
    }
    snprintf(me->operatingState, sizeof(me->operatingState), "%s", value);
    free(value);
    return me->operatingState;
}

}  // namespace

UnixInitSys* UnixInitSys_create(ILog* log, const char* appName, uint8_t useSyslog)
{
    UnixInitSys* me = new (std::nothrow) UnixInitSys{};
    if (me == nullptr) {
        Throw(3, "Cannot create unix init-sys instance");
    }
    me->dbus = new (std::nothrow) DBusState{};
    if (me->dbus == nullptr) {
        delete me;
        Throw(3, "Cannot create an instance of unix inis-sys bus");
    }
    me->useSyslog = useSyslog;
    me->log = log;
    me->eventFd = -1;
    me->appName = appName;

    UnixInitSysEntryPoints& sd = me->sd;
    sd.sd_journal_send = sd_journal_send;
    sd.sd_event_default = sd_event_default;
    sd.sd_event_get_fd = sd_event_get_fd;
    sd.sd_event_prepare = sd_event_prepare;
    sd.sd_event_dispatch = sd_event_dispatch;
    sd.sd_event_wait = sd_event_wait;
    sd.sd_event_unref = sd_event_unref;
    sd.sd_bus_open_system = sd_bus_open_system;
    sd.sd_bus_close = sd_bus_close_unref;
    sd.sd_bus_attach_event = sd_bus_attach_event;
    sd.sd_bus_match_signal = sd_bus_match_signal;
    sd.sd_bus_message_get_destination = sd_bus_message_get_destination;
    sd.sd_bus_message_get_path = sd_bus_message_get_path;
    sd.sd_bus_message_get_interface = sd_bus_message_get_interface;
    sd.sd_bus_message_get_member = sd_bus_message_get_member;
    sd.sd_bus_message_read_basic = sd_bus_message_read_basic;
    sd.sd_bus_slot_unref = sd_bus_slot_unref;
    sd.sd_bus_get_property_string = sd_bus_get_property_string;

    me->itfRef = IUnixInitSys_ctor(me, logMessage, initDBus, deinitDBus, getEventFd,
                                   registerDBusSignalCallback, activateDBusListener,
                                   processDBusEvents, registerDBusSignalMatch,
                                   unregisterDBusSignalMatch, getOperatingState);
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
