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
 * the state query are sent asynchronously and their answers come back through the same
 * dispatch. The daemon's one loop also feeds the watchdog; a manager that answers late (busy at
 * boot, in a daemon-reload) must not hold it up, and a signal arriving while a call waits must
 * not turn into a failed call.
 *
 * The manager sends its signals only while some client is subscribed; the subscription ends
 * with the connection. When the connection drops, sd-bus answers the calls in flight with an
 * error and then delivers the local Disconnected signal: the loss is logged, and a timer of the
 * same sd-event loop opens the bus again after 1 s, doubling the delay after each failed
 * attempt up to 30 s. A new connection gets every match and the subscription again, and the
 * reconnect callback tells the user to ask again what it may have missed. The descriptor the
 * daemon's loop watches is sd-event's, so it stays the same throughout.
 *
 * libsystemd is not linked: it and the libraries it pulls in (compression, crypto, capabilities)
 * cost more private memory than the rest of the daemon, and a daemon that only feeds the watchdog
 * and logs to syslog never calls it. The library is opened with dlopen on the first operation
 * that needs it (the bus, the journal) and its entry points are looked up into the object's
 * table; it stays loaded for the rest of the process.
 */
#include "UnixInitSys.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <new>
#include <syslog.h>
#include <utility>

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
const char dbusPropertiesItf[] = "org.freedesktop.DBus.Properties";
const char dbusMethodGet[] = "Get";
const char dbusMethodSubscribe[] = "Subscribe";
// sd-bus delivers this itself when the connection is gone.
const char dbusLocalPath[] = "/org/freedesktop/DBus/Local";
const char dbusLocalItf[] = "org.freedesktop.DBus.Local";
const char dbusSignalDisconnected[] = "Disconnected";

// A slot a test has filled with a double keeps it.
template <typename Fn>
void bindEntryPoint(void* library, Fn& slot, const char* name)
{
    static_assert(sizeof(Fn) == sizeof(void*), "entry points are plain function pointers");
    if (slot != nullptr) {
        return;
    }
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        Throw(EXC_MISSING, "%s lacks %s", UNIX_INIT_SYS_LIBRARY, name);
    }
    memcpy(&slot, &symbol, sizeof(slot));
}

// Opens libsystemd on first use and fills the entry-point table. Loaded once per process and
// never unloaded: its thread's default sd-event loop and bus objects outlive any one object.
void loadEntryPoints(UnixInitSys* me)
{
    if (me->entryPointsLoaded) {
        return;
    }
    static void* library = nullptr;
    if (library == nullptr) {
        library = dlopen(UNIX_INIT_SYS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* reason = dlerror();
            Throw(EXC_MISSING, "Cannot load %s, needed for the system bus and the journal: %s", UNIX_INIT_SYS_LIBRARY,
                  reason != nullptr ? reason : "unknown error");
        }
    }
    UnixInitSysEntryPoints& sd = me->sd;
    bindEntryPoint(library, sd.sd_journal_send, "sd_journal_send");
    bindEntryPoint(library, sd.sd_event_default, "sd_event_default");
    bindEntryPoint(library, sd.sd_event_get_fd, "sd_event_get_fd");
    bindEntryPoint(library, sd.sd_event_prepare, "sd_event_prepare");
    bindEntryPoint(library, sd.sd_event_dispatch, "sd_event_dispatch");
    bindEntryPoint(library, sd.sd_event_wait, "sd_event_wait");
    bindEntryPoint(library, sd.sd_event_unref, "sd_event_unref");
    bindEntryPoint(library, sd.sd_bus_open_system, "sd_bus_open_system");
    bindEntryPoint(library, sd.sd_bus_close, "sd_bus_close_unref");
    bindEntryPoint(library, sd.sd_bus_attach_event, "sd_bus_attach_event");
    bindEntryPoint(library, sd.sd_bus_match_signal_async, "sd_bus_match_signal_async");
    bindEntryPoint(library, sd.sd_bus_message_get_destination, "sd_bus_message_get_destination");
    bindEntryPoint(library, sd.sd_bus_message_get_path, "sd_bus_message_get_path");
    bindEntryPoint(library, sd.sd_bus_message_get_interface, "sd_bus_message_get_interface");
    bindEntryPoint(library, sd.sd_bus_message_get_member, "sd_bus_message_get_member");
    bindEntryPoint(library, sd.sd_bus_message_read_basic, "sd_bus_message_read_basic");
    bindEntryPoint(library, sd.sd_bus_slot_unref, "sd_bus_slot_unref");
    bindEntryPoint(library, sd.sd_bus_get_property_string, "sd_bus_get_property_string");
    bindEntryPoint(library, sd.sd_bus_call_method_async, "sd_bus_call_method_async");
    bindEntryPoint(library, sd.sd_bus_message_peek_type, "sd_bus_message_peek_type");
    bindEntryPoint(library, sd.sd_bus_message_skip, "sd_bus_message_skip");
    bindEntryPoint(library, sd.sd_bus_message_enter_container, "sd_bus_message_enter_container");
    bindEntryPoint(library, sd.sd_bus_message_get_error, "sd_bus_message_get_error");
    bindEntryPoint(library, sd.sd_bus_is_open, "sd_bus_is_open");
    bindEntryPoint(library, sd.sd_bus_detach_event, "sd_bus_detach_event");
    bindEntryPoint(library, sd.sd_event_add_time_relative, "sd_event_add_time_relative");
    bindEntryPoint(library, sd.sd_event_source_set_time_relative, "sd_event_source_set_time_relative");
    bindEntryPoint(library, sd.sd_event_source_set_enabled, "sd_event_source_set_enabled");
    bindEntryPoint(library, sd.sd_event_source_unref, "sd_event_source_unref");
    bindEntryPoint(library, sd.sd_bus_error_free, "sd_bus_error_free");
    bindEntryPoint(library, sd.sd_bus_error_get_errno, "sd_bus_error_get_errno");
    me->entryPointsLoaded = true;
}

// Broadcast signals have no destination, StartupFinished has no text item.
const char* orNone(const char* text)
{
    return text != nullptr ? text : "(none)";
}

// Runs body below sd-bus or sd-event frames: what it throws is kept, and raised again by
// processDBusEvents once the dispatch has returned. After a kept exception nothing more runs.
template <typename Body>
bool runGuarded(UnixInitSys* me, Body&& body) noexcept
{
    if (me->exceptionPending) {
        return false;
    }
    Try {
        body();
    } Catch (e) {
        me->pendingException = e;
        me->exceptionPending = true;
        return false;
    }
    return true;
}

// Closing and closed connections answer the calls in flight with errors of their own; those
// are the loss, which is logged and mended once, not failures of the calls.
bool isBusOpen(UnixInitSys* me)
{
    return me->dbus->bus != nullptr && me->sd.sd_bus_is_open(me->dbus->bus) > 0;
}

const char* errorText(const sd_bus_error* error)
{
    return error->message != nullptr ? error->message : orNone(error->name);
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
    loadEntryPoints(me);
    const int r = me->sd.sd_journal_send("PRIORITY=%d", static_cast<int>(level),
                                         "SYSLOG_FACILITY=%d", facility, "SYSLOG_IDENTIFIER=%s",
                                         identifier, "_SYSTEMD_UNIT=%s", me->appName,
                                         "MESSAGE=%s", message, NULL);
    if (r != 0) {
        Throw(EXC_WRITE, "log message to journal: %s", strerror(errno));
    }
}

int onDBusSignalMatch(sd_bus_message* message, void* userData, sd_bus_error* retError) noexcept;
int onDBusDisconnected(sd_bus_message* message, void* userData, sd_bus_error* retError) noexcept;

// The answer to an AddMatch: a failure other than the lost connection is that of the
// registration; a success shows that the connection works, so a later loss starts again with
// the shortest delay.
void matchInstalled(UnixInitSys* me, sd_bus_message* message, const char* member)
{
    const sd_bus_error* error = me->sd.sd_bus_message_get_error(message);
    if (error == nullptr) {
        me->dbus->reconnectDelayMs = UNIX_INIT_SYS_RECONNECT_FIRST_MS;
        ILog_msg(me->log, 7, "dbus signal match for signal=%s in place", member);
        return;
    }
    if (!isBusOpen(me)) {
        return;
    }
    Throw(EXC_ADD, "Registering dbus signal=%s match: %s", member, errorText(error));
}

int onMatchInstalled(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* match = static_cast<DBusMatch*>(userData);
    UnixInitSys* me = match->owner;
    (void)runGuarded(me, [me, message, match] { matchInstalled(me, message, orNone(match->member)); });
    return 0;
}

int onDisconnectMatchInstalled(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    (void)runGuarded(me, [me, message] { matchInstalled(me, message, dbusSignalDisconnected); });
    return 0;
}

// Sends the AddMatch of one match on the current connection; its answer comes later.
int addMatch(UnixInitSys* me, DBusMatch* match)
{
    return me->sd.sd_bus_match_signal_async(me->dbus->bus, &match->slot, match->sender, match->path,
                                            match->interface, match->member, onDBusSignalMatch,
                                            onMatchInstalled, match);
}

// sd-bus delivers Disconnected to local matches only; it never leaves the process.
void watchConnection(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    const int r = me->sd.sd_bus_match_signal_async(dbus->bus, &dbus->disconnectSlot, nullptr, dbusLocalPath,
                                                   dbusLocalItf, dbusSignalDisconnected, onDBusDisconnected,
                                                   onDisconnectMatchInstalled, me);
    if (r < 0) {
        Throw(EXC_ADD, "Registering dbus signal=%s match: %s", dbusSignalDisconnected, strerror(-r));
    }
}

int onSubscribeReply(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    DBusState* dbus = me->dbus;
    dbus->subscribeSlot = me->sd.sd_bus_slot_unref(dbus->subscribeSlot);
    (void)runGuarded(me, [me, message] {
        const sd_bus_error* error = me->sd.sd_bus_message_get_error(message);
        if (error == nullptr) {
            ILog_msg(me->log, LOG_DEBUG, "subscribed to the manager's signals");
            return;
        }
        if (!isBusOpen(me)) {
            return;
        }
        // Another subscriber may still make the manager send its signals: go on.
        ILog_msg(me->log, LOG_ERR, "Subscribing to the manager's signals failed: %s (%s)", errorText(error),
                 orNone(error->name));
    });
    return 0;
}

// The manager sends its signals only to a bus with a subscriber; the subscription lasts as
// long as this connection.
void subscribe(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    dbus->subscribeSlot = me->sd.sd_bus_slot_unref(dbus->subscribeSlot);
    const int r = me->sd.sd_bus_call_method_async(dbus->bus, &dbus->subscribeSlot, dbusSystemdSvc,
                                                  dbusSystemdPath, dbusSystemdManagerItf, dbusMethodSubscribe,
                                                  onSubscribeReply, me, nullptr);
    if (r < 0) {
        if (isBusOpen(me)) {
            ILog_msg(me->log, LOG_ERR, "Subscribing to the manager's signals failed: %s", strerror(-r));
        }
        return;
    }
    ILog_msg(me->log, LOG_DEBUG, "subscribing to the manager's signals");
}

// Releases everything of the current connection; the match records stay for the next one.
void dropConnection(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    for (DBusMatch* match = dbus->matches; match != nullptr; match = match->next) {
        match->slot = me->sd.sd_bus_slot_unref(match->slot);
    }
    dbus->disconnectSlot = me->sd.sd_bus_slot_unref(dbus->disconnectSlot);
    dbus->subscribeSlot = me->sd.sd_bus_slot_unref(dbus->subscribeSlot);
    dbus->stateQuerySlot = me->sd.sd_bus_slot_unref(dbus->stateQuerySlot);
    if (dbus->bus != nullptr) {
        (void)me->sd.sd_bus_detach_event(dbus->bus);
        dbus->bus = me->sd.sd_bus_close(dbus->bus);
    }
}

int onReconnectTimer(sd_event_source* source, uint64_t usec, void* userData) noexcept;

void scheduleReconnect(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    const uint64_t delayUsec = static_cast<uint64_t>(dbus->reconnectDelayMs) * 1000U;
    int r = 0;
    if (dbus->reconnectTimer == nullptr) {
        // Created one-shot and enabled.
        r = me->sd.sd_event_add_time_relative(dbus->event, &dbus->reconnectTimer, CLOCK_MONOTONIC, delayUsec, 0,
                                              onReconnectTimer, me);
    } else {
        r = me->sd.sd_event_source_set_time_relative(dbus->reconnectTimer, delayUsec);
        if (r >= 0) {
            r = me->sd.sd_event_source_set_enabled(dbus->reconnectTimer, SD_EVENT_ONESHOT);
        }
    }
    if (r < 0) {
        Throw(EXC_DBUS_PROCESSING, "Arming the system bus reconnection failed: %s", strerror(-r));
    }
}

// Called from the dispatch of the old connection: it is closed by sd-bus right after, and
// released only by the reconnection, outside its own dispatch.
int onDBusDisconnected(sd_bus_message* /*message*/, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    (void)runGuarded(me, [me] {
        ILog_msg(me->log, LOG_ERR, "Lost the connection to the system bus, reconnecting in %u ms",
                 static_cast<unsigned>(me->dbus->reconnectDelayMs));
        scheduleReconnect(me);
    });
    return 0;
}

void reconnect(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    dropConnection(me);
    const uint32_t delayMs = dbus->reconnectDelayMs;
    // Until an answer shows that the new connection works, the next loss counts as a failed attempt.
    dbus->reconnectDelayMs = std::min(delayMs * 2U, UNIX_INIT_SYS_RECONNECT_MAX_MS);

    int r = me->sd.sd_bus_open_system(&dbus->bus);
    if (r >= 0) {
        r = me->sd.sd_bus_attach_event(dbus->bus, dbus->event, 0);
    }
    if (r < 0) {
        dropConnection(me);
        ILog_msg(me->log, LOG_WARNING, "Reconnecting to the system bus failed: %s, next attempt in %u ms",
                 strerror(-r), static_cast<unsigned>(dbus->reconnectDelayMs));
        scheduleReconnect(me);
        return;
    }
    watchConnection(me);
    for (DBusMatch* match = dbus->matches; match != nullptr; match = match->next) {
        r = addMatch(me, match);
        if (r < 0) {
            Throw(EXC_ADD, "Registering dbus signal=%s match: %s", orNone(match->member), strerror(-r));
        }
    }
    if (dbus->listening) {
        subscribe(me);
    }
    ILog_msg(me->log, LOG_INFO, "Reconnected to the system bus");
    if (dbus->reconnectCallback != nullptr) {
        dbus->reconnectCallback(dbus->reconnectCallbackData);
    }
}

int onReconnectTimer(sd_event_source* /*source*/, uint64_t /*usec*/, void* userData) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    // Always 0: sd-event would switch a source off for good after an error.
    (void)runGuarded(me, [me] { reconnect(me); });
    return 0;
}

void initDBus(void* implRef)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    DBusState* dbus = me->dbus;
    ILog_msg(me->log, 7, "init operating state monitor...");
    loadEntryPoints(me);

    int r = me->sd.sd_bus_open_system(&dbus->bus);
    if (r < 0) {
        Throw(EXC_OPEN, "Failed to open sd bus: %s", strerror(-r));
    }
    ILog_msg(me->log, 7, "bus openend for operating state monitoring");

    r = me->sd.sd_event_default(&dbus->event);
    if (r < 0) {
        Throw(EXC_CREATE, "Failed creating sd bus event: %s", strerror(-r));
    }
    r = me->sd.sd_bus_attach_event(dbus->bus, dbus->event, 0);
    if (r < 0) {
        Throw(EXC_CREATE, "Failed attaching the sd bus event to the bus: %s", strerror(-r));
    }
    ILog_msg(me->log, 7, "attached event on bus for operating state monitoring");

    me->eventFd = me->sd.sd_event_get_fd(dbus->event);
    dbus->reconnectDelayMs = UNIX_INIT_SYS_RECONNECT_FIRST_MS;
    watchConnection(me);
}

void deinitDBus(void* implRef)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    DBusState* dbus = me->dbus;
    // Never initialised: nothing of libsystemd's to release, and no reason to load it now.
    if (!me->entryPointsLoaded) {
        me->eventFd = -1;
        ILog_msg(me->log, 7, "de-initialized operating state monitor");
        return;
    }
    // Matches left by the user, and every slot: each holds a reference to the connection.
    while (dbus->matches != nullptr) {
        DBusMatch* match = dbus->matches;
        dbus->matches = match->next;
        (void)me->sd.sd_bus_slot_unref(match->slot);
        delete match;
    }
    dbus->disconnectSlot = me->sd.sd_bus_slot_unref(dbus->disconnectSlot);
    dbus->subscribeSlot = me->sd.sd_bus_slot_unref(dbus->subscribeSlot);
    dbus->stateQuerySlot = me->sd.sd_bus_slot_unref(dbus->stateQuerySlot);
    dbus->reconnectTimer = me->sd.sd_event_source_unref(dbus->reconnectTimer);
    dbus->listening = false;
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
    ILog_msg(me->log, 7, "processing dbus events");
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

// The item of a signal: its first argument of type string, whatever comes before it (JobNew
// carries a number and a path before the unit name); none when it has no such argument
// (StartupFinished carries numbers only).
const char* firstStringArgument(UnixInitSys* me, sd_bus_message* message)
{
    const char* item = nullptr;
    char type = 0;
    while (me->sd.sd_bus_message_peek_type(message, &type, nullptr) > 0) {
        if (type == SD_BUS_TYPE_STRING) {
            if (me->sd.sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &item) < 0) {
                item = nullptr;
            }
            break;
        }
        if (me->sd.sd_bus_message_skip(message, nullptr) < 0) {
            break;
        }
    }
    return item;
}

// Called by sd-bus from its dispatch: nothing may unwind out of here.
int onDBusSignalMatch(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    UnixInitSys* me = static_cast<DBusMatch*>(userData)->owner;
    DBusState* dbus = me->dbus;
    if (me->exceptionPending) {
        return -ECANCELED;
    }
    const char* member = me->sd.sd_bus_message_get_member(message);
    const char* destination = me->sd.sd_bus_message_get_destination(message);
    const char* path = me->sd.sd_bus_message_get_path(message);
    const char* interface = me->sd.sd_bus_message_get_interface(message);
    const char* item = firstStringArgument(me, message);

    const bool done = runGuarded(me, [&] {
        if (dbus->signalCallback != nullptr) {
            ILog_msg(me->log, 7, "Calling dbus event callback for signal/item=%s/%s", orNone(member),
                     orNone(item));
            dbus->signalCallback(dbus->signalCallbackData, destination, path, interface, member, item);
        } else {
            ILog_msg(me->log, 6, "dbus signal callback without callback: name=%s, item=%s", orNone(member),
                     orNone(item));
        }
    });
    // For a signal sd-bus only notes the error and stops calling further handlers of this
    // message; sd_event_dispatch still returns normally, with the exception kept here.
    return done ? 0 : -ECANCELED;
}

void* registerDBusSignalMatch(void* implRef, const char* sender, const char* path,
                              const char* interface, const char* member)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    DBusState* dbus = me->dbus;
    ILog_msg(me->log, 7, "register dbus signal match for signal=%s", orNone(member));
    loadEntryPoints(me);
    std::unique_ptr<DBusMatch> match(new (std::nothrow) DBusMatch{});
    if (!match) {
        Throw(EXC_CREATE, "Cannot allocate the dbus signal=%s match", orNone(member));
    }
    match->owner = me;
    match->sender = sender;
    match->path = path;
    match->interface = interface;
    match->member = member;
    const int r = addMatch(me, match.get());
    // While the bus is lost the match waits for the next connection.
    if (r < 0 && isBusOpen(me)) {
        Throw(EXC_ADD, "Registering dbus signal=%s match: %s", orNone(member), strerror(-r));
    }
    match->next = dbus->matches;
    dbus->matches = match.get();
    ILog_msg(me->log, 7, "successfully registered dbus signal match, ref=%p", static_cast<void*>(match.get()));
    return match.release();
}

void unregisterDBusSignalMatch(void* implRef, void* slot)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    auto* match = static_cast<DBusMatch*>(slot);
    loadEntryPoints(me);
    for (DBusMatch** link = &me->dbus->matches; *link != nullptr; link = &(*link)->next) {
        if (*link == match) {
            *link = match->next;
            (void)me->sd.sd_bus_slot_unref(match->slot);
            delete match;
            break;
        }
    }
    ILog_msg(me->log, 7, "unregister dbus signal match with ref=%p", slot);
}

const char* getOperatingState(void* implRef)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    DBusState* dbus = me->dbus;
    ILog_msg(me->log, 7, "getting operating state from dbus...");
    loadEntryPoints(me);
    char* value = nullptr;
    const int r = me->sd.sd_bus_get_property_string(dbus->bus, dbusSystemdSvc, dbusSystemdPath,
                                                    dbusSystemdManagerItf,
                                                    dbusPropertySystemState, &dbus->busError,
                                                    &value);
    // A failed call leaves allocated texts in the error record; the message below does not use
    // them, and the record is reused by the next query.
    me->sd.sd_bus_error_free(&dbus->busError);
    if (r < 0) {
        Throw(EXC_READ, "Failed querying the system state: %s", strerror(-r));
    }
    snprintf(me->operatingState, sizeof(me->operatingState), "%s", value);
    free(value);
    return me->operatingState;
}

int onOperatingStateReply(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    DBusState* dbus = me->dbus;
    dbus->stateQuerySlot = me->sd.sd_bus_slot_unref(dbus->stateQuerySlot);
    (void)runGuarded(me, [me, dbus, message] {
        const sd_bus_error* error = me->sd.sd_bus_message_get_error(message);
        if (error != nullptr) {
            // Cut off by the lost connection: the reconnect callback asks again.
            if (!isBusOpen(me)) {
                ILog_msg(me->log, 7, "system state query dropped with the connection");
                return;
            }
            Throw(EXC_READ, "Failed querying the system state: %s", strerror(me->sd.sd_bus_error_get_errno(error)));
        }
        const char* value = nullptr;
        int r = me->sd.sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "s");
        if (r >= 0) {
            r = me->sd.sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &value);
        }
        if (r <= 0 || value == nullptr) {
            Throw(EXC_READ, "Failed querying the system state: %s", strerror(r < 0 ? -r : EBADMSG));
        }
        snprintf(me->operatingState, sizeof(me->operatingState), "%s", value);
        if (dbus->stateCallback != nullptr) {
            dbus->stateCallback(dbus->stateCallbackData, me->operatingState);
        }
    });
    return 0;
}

void requestOperatingState(void* implRef, OperatingStateCallbackFn callback, void* userData)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    DBusState* dbus = me->dbus;
    ILog_msg(me->log, 7, "getting operating state from dbus...");
    loadEntryPoints(me);
    // A question still in flight was asked earlier: its answer may already be out of date.
    dbus->stateQuerySlot = me->sd.sd_bus_slot_unref(dbus->stateQuerySlot);
    dbus->stateCallback = callback;
    dbus->stateCallbackData = userData;
    const int r = me->sd.sd_bus_call_method_async(dbus->bus, &dbus->stateQuerySlot, dbusSystemdSvc,
                                                  dbusSystemdPath, dbusPropertiesItf, dbusMethodGet,
                                                  onOperatingStateReply, me, "ss", dbusSystemdManagerItf,
                                                  dbusPropertySystemState);
    if (r < 0) {
        if (!isBusOpen(me)) {
            ILog_msg(me->log, 7, "system state query waits for the bus to come back");
            return;
        }
        Throw(EXC_READ, "Failed querying the system state: %s", strerror(-r));
    }
}

void registerDBusReconnectCallback(void* implRef, DBusReconnectCallbackFn callback, void* userData)
{
    assert(implRef != NULL);
    DBusState* dbus = static_cast<UnixInitSys*>(implRef)->dbus;
    dbus->reconnectCallback = callback;
    dbus->reconnectCallbackData = userData;
}

}  // namespace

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
    me->useSyslog = useSyslog;
    me->log = log;
    me->eventFd = -1;
    me->appName = appName;

    // The entry points stay empty until an operation needs libsystemd.
    me->itfRef = IUnixInitSys_ctor(me, logMessage, initDBus, deinitDBus, getEventFd,
                                   registerDBusSignalCallback, activateDBusListener,
                                   processDBusEvents, registerDBusSignalMatch,
                                   unregisterDBusSignalMatch, getOperatingState, requestOperatingState,
                                   registerDBusReconnectCallback);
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
