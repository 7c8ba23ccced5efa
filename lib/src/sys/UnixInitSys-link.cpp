// The connection to the system bus: opening it, noticing its loss, opening it again.
#include "UnixInitSys-private.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <syslog.h>

#undef NDEBUG
#include <cassert>

namespace unixinitsys {

const char* linkStateName(UnixInitSysLink state)
{
    switch (state) {
    case UnixInitSysLink::DOWN:
        return "down";
    case UnixInitSysLink::AWAITED:
        return "awaited";
    case UnixInitSysLink::UP:
        return "up";
    case UnixInitSysLink::RETRY_DUE:
        return "retry due";
    case UnixInitSysLink::LOST:
        return "lost";
    }
    return "?";
}

// The one place the link changes. The change is made whatever the log does: a log line that
// throws is kept like a callback's exception, and raised by processDBusEvents.
void setLinkState(UnixInitSys* me, UnixInitSysLink next) noexcept
{
    DBusState* dbus = me->dbus;
    const UnixInitSysLink previous = dbus->link;
    if (previous == next) {
        return;
    }
    dbus->link = next;
    (void)runGuarded(me, [me, previous, next] {
        ILog_msg(me->log, LOG_DEBUG, "system bus link: %s -> %s", linkStateName(previous), linkStateName(next));
    });
}

// Disconnected is delivered by sd-bus itself: its AddMatch may be refused by the bus without
// consequence, since the signal never crosses it.
int onDisconnectMatchInstalled(sd_bus_message* /*message*/, void* /*userData*/, sd_bus_error* /*retError*/) noexcept
{
    return 0;
}

// sd-bus delivers Disconnected to local matches only; it never leaves the process. Without it a
// lost bus would go unnoticed: a failure here is one of the daemon, not of the bus.
void watchConnection(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    const int r = me->sd.sd_bus_match_signal_async(dbus->bus, &dbus->disconnectSlot, nullptr, dbusLocalPath,
                                                   dbusLocalItf, dbusSignalDisconnected, onDBusDisconnected,
                                                   onDisconnectMatchInstalled, me);
    if (r < 0) {
        Throw(EXC_ADD, "Registering dbus signal=%s match: %s", dbusSignalDisconnected, strerror(-r));
    }
    for (NameWatch& watch : dbus->watches) {
        if (watch.followed) {
            watchName(&watch);
        }
    }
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
    dbus->jobsQuerySlot = me->sd.sd_bus_slot_unref(dbus->jobsQuerySlot);
    // The next connection asks afresh; its own catch-up covers whatever was owed.
    forgetNameOwners(me);
    dbus->catchUpOwed = false;
    if (dbus->bus != nullptr) {
        (void)me->sd.sd_bus_detach_event(dbus->bus);
        dbus->bus = me->sd.sd_bus_close(dbus->bus);
    }
}

void scheduleReconnect(UnixInitSys* me)
{
    armTimer(me, &me->dbus->reconnectTimer, me->dbus->reconnectDelayMs, onReconnectTimer,
             "system bus reconnection");
}

// Called from the dispatch of the old connection: it is closed by sd-bus right after, and
// released only by the reconnection, outside its own dispatch.
int onDBusDisconnected(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    (void)runGuarded(me, [me, message] {
        if (!isFromExpectedSender(me, message, dbusLocalSender)) {
            return;
        }
        ILog_msg(me->log, LOG_ERR, "Lost the connection to the system bus, reconnecting in %u ms",
                 static_cast<unsigned>(me->dbus->reconnectDelayMs));
        // A retry that waits is owed to the old connection: the reconnection asks for it all.
        stopRetry(me);
        setLinkState(me, UnixInitSysLink::LOST);
        scheduleReconnect(me);
    });
    return 0;
}

// "Failed to open sd bus: " or the attach's text and an errno text.
constexpr size_t UNIX_INIT_SYS_FAILURE_TEXT_SIZE = 160;

// Opens the system bus and attaches it to the binding's loop; negative errno when it is not
// there (yet), *attaching telling which of the two failed.
int connectBus(UnixInitSys* me, bool* attaching)
{
    DBusState* dbus = me->dbus;
    *attaching = false;
    int r = me->sd.sd_bus_open_system(&dbus->bus);
    if (r >= 0) {
        ILog_msg(me->log, LOG_DEBUG, "bus openend for operating state monitoring");
        *attaching = true;
        r = me->sd.sd_bus_attach_event(dbus->bus, dbus->event, 0);
    }
    if (r < 0) {
        dropConnection(me);
        return r;
    }
    ILog_msg(me->log, LOG_DEBUG, "attached event on bus for operating state monitoring");
    // Up before the watches are asked for: one the bus refuses waits for a retry on this link.
    setLinkState(me, UnixInitSysLink::UP);
    watchConnection(me);
    return 0;
}

void reconnect(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    // Only a lost link has had a connection; an awaited one never had.
    const bool wasConnected = dbus->link == UnixInitSysLink::LOST;
    dropConnection(me);
    const uint32_t delayMs = dbus->reconnectDelayMs;
    // Until an answer shows that the new connection works, the next loss counts as a failed
    // attempt. A bus that was never there (the daemon starts before it, early at boot) is looked
    // for every second instead: "up" must not wait for a long back-off once it comes.
    dbus->reconnectDelayMs =
        wasConnected ? std::min(delayMs * 2U, UNIX_INIT_SYS_RECONNECT_MAX_MS) : UNIX_INIT_SYS_RECONNECT_FIRST_MS;

    // A new connection: whatever fails on it starts again with the shortest retry.
    dbus->retryDelayMs = UNIX_INIT_SYS_RECONNECT_FIRST_MS;
    bool attaching = false;
    const int r = connectBus(me, &attaching);
    if (r < 0) {
        if (wasConnected) {
            ILog_msg(me->log, LOG_WARNING, "Reconnecting to the system bus failed: %s, next attempt in %u ms",
                     strerror(-r), static_cast<unsigned>(dbus->reconnectDelayMs));
        } else {
            ILog_msg(me->log, LOG_DEBUG, "Connecting to the system bus failed: %s, next attempt in %u ms",
                     strerror(-r), static_cast<unsigned>(dbus->reconnectDelayMs));
        }
        scheduleReconnect(me);
        return;
    }
    for (DBusMatch* match = dbus->matches; match != nullptr; match = match->next) {
        addMatch(me, match);
    }
    if (dbus->listening) {
        subscribe(me);
    }
    ILog_msg(me->log, LOG_INFO, "%s to the system bus", wasConnected ? "Reconnected" : "Connected");
    callCatchUp(me);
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
    ILog_msg(me->log, LOG_DEBUG, "init operating state monitor...");
    loadEntryPoints(me);

    int r = me->sd.sd_event_default(&dbus->event);
    if (r < 0) {
        Throw(EXC_CREATE, "Failed creating sd bus event: %s", strerror(-r));
    }
    me->eventFd = me->sd.sd_event_get_fd(dbus->event);
    dbus->reconnectDelayMs = UNIX_INIT_SYS_RECONNECT_FIRST_MS;
    dbus->retryDelayMs = UNIX_INIT_SYS_RECONNECT_FIRST_MS;

    bool attaching = false;
    r = connectBus(me, &attaching);
    if (r < 0) {
        // The bus comes later (started after us early at boot, or restarting): the watchdog must
        // not wait for it. Looked for every second until it is there.
        char failure[UNIX_INIT_SYS_FAILURE_TEXT_SIZE];
        snprintf(failure, sizeof(failure),
                 attaching ? "Failed attaching the sd bus event to the bus: %s" : "Failed to open sd bus: %s",
                 strerror(-r));
        ILog_msg(me->log, LOG_NOTICE, "%s: the system bus is not there yet, connecting when it appears, every %u ms",
                 failure, static_cast<unsigned>(dbus->reconnectDelayMs));
        setLinkState(me, UnixInitSysLink::AWAITED);
        scheduleReconnect(me);
    }
}

void deinitDBus(void* implRef)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    DBusState* dbus = me->dbus;
    // Never initialised: nothing of libsystemd's to release, and no reason to load it now.
    if (!me->entryPointsLoaded) {
        me->eventFd = -1;
        ILog_msg(me->log, LOG_DEBUG, "de-initialized operating state monitor");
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
    dbus->jobsQuerySlot = me->sd.sd_bus_slot_unref(dbus->jobsQuerySlot);
    // Released, and followed as at creation: logind's again only from a match that names it.
    forgetNameOwners(me);
    initNameWatches(me);
    dbus->catchUpOwed = false;
    dbus->reconnectTimer = me->sd.sd_event_source_unref(dbus->reconnectTimer);
    dbus->retryTimer = me->sd.sd_event_source_unref(dbus->retryTimer);
    dbus->listening = false;
    // The bus keeps its own reference to the loop while attached; releasing the bus afterwards
    // detaches it and lets the loop go.
    (void)me->sd.sd_event_unref(dbus->event);
    dbus->event = nullptr;
    (void)me->sd.sd_bus_close(dbus->bus);
    dbus->bus = nullptr;
    me->eventFd = -1;
    me->dispatchPending = false;
    setLinkState(me, UnixInitSysLink::DOWN);
    me->exceptionPending = false;
    ILog_msg(me->log, LOG_DEBUG, "de-initialized operating state monitor");
}

}  // namespace unixinitsys
