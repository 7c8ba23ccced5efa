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

#include "../logging/SyslogWriter.hpp"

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
const char dbusMethodListJobs[] = "ListJobs";
// ListJobs: id, unit, job type, job state, job path, unit path.
const char dbusListJobsSignature[] = "a(usssoo)";
const char dbusJobSignature[] = "(usssoo)";
// sd-bus delivers this itself when the connection is gone.
const char dbusLocalPath[] = "/org/freedesktop/DBus/Local";
const char dbusLocalItf[] = "org.freedesktop.DBus.Local";
const char dbusSignalDisconnected[] = "Disconnected";
// The bus itself: its signals carry this sender, which no peer can take.
const char dbusBusName[] = "org.freedesktop.DBus";
const char dbusBusPath[] = "/org/freedesktop/DBus";
const char dbusMethodGetNameOwner[] = "GetNameOwner";
// The sender sd-bus puts on the messages it makes up itself, such as Disconnected.
const char dbusLocalSender[] = "org.freedesktop.DBus.Local";
// Only the bus itself may send from org.freedesktop.DBus; arg0 narrows it to the manager's name.
const char dbusManagerOwnerMatch[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.systemd1'";
const char dbusSignalNameOwnerChanged[] = "NameOwnerChanged";
// logind, where it runs: its name is followed as the manager's is.
const char dbusLogindSvc[] = "org.freedesktop.login1";
const char dbusLogindOwnerMatch[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";
const char LOGIND_OWNER_QUERY_FAILED[] = "Asking for logind's owner on the bus failed";
// A second Subscribe of the same client (or one kept by a re-executed manager) is refused with
// this: the client is subscribed, which is all that is asked.
const char dbusErrorAlreadySubscribed[] = "org.freedesktop.systemd1.AlreadySubscribed";
// The manager's name has no owner: its return is announced by NameOwnerChanged.
const char dbusErrorServiceUnknown[] = "org.freedesktop.DBus.Error.ServiceUnknown";
const char dbusErrorNameHasNoOwner[] = "org.freedesktop.DBus.Error.NameHasNoOwner";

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
    bindEntryPoint(library, sd.sd_bus_add_match_async, "sd_bus_add_match_async");
    bindEntryPoint(library, sd.sd_bus_message_read, "sd_bus_message_read");
    bindEntryPoint(library, sd.sd_bus_message_get_signature, "sd_bus_message_get_signature");
    bindEntryPoint(library, sd.sd_bus_message_get_sender, "sd_bus_message_get_sender");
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

bool hasErrorName(const sd_bus_error* error, const char* name)
{
    return error->name != nullptr && strcmp(error->name, name) == 0;
}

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

int onDBusSignalMatch(sd_bus_message* message, void* userData, sd_bus_error* retError) noexcept;
int onDBusDisconnected(sd_bus_message* message, void* userData, sd_bus_error* retError) noexcept;
int onManagerOwnerChanged(sd_bus_message* message, void* userData, sd_bus_error* retError) noexcept;
int onRetryTimer(sd_event_source* source, uint64_t usec, void* userData) noexcept;
int onReconnectTimer(sd_event_source* source, uint64_t usec, void* userData) noexcept;
int onManagerOwnerReply(sd_bus_message* message, void* userData, sd_bus_error* retError) noexcept;
int onLoginOwnerChanged(sd_bus_message* message, void* userData, sd_bus_error* retError) noexcept;
int onLoginOwnerReply(sd_bus_message* message, void* userData, sd_bus_error* retError) noexcept;
void reportWrongAnswer(UnixInitSys* me, const char* what, const char* type, const char* expected);
void subscribe(UnixInitSys* me);
void catchUpAnswered(UnixInitSys* me);

// The sender a match's signals must carry: the bus's unique name for a well-known one it follows,
// the name itself for a unique name or the bus; null when no sender can be vouched for (the
// manager's name has no owner, or its owner is not known yet).
const char* requiredSender(const UnixInitSys* me, const char* matchSender)
{
    const DBusState* dbus = me->dbus;
    if (strcmp(matchSender, dbusSystemdSvc) == 0) {
        return dbus->managerOwnerKnown && dbus->managerOwner[0] != '\0' ? dbus->managerOwner : nullptr;
    }
    if (strcmp(matchSender, dbusLogindSvc) == 0) {
        return dbus->loginOwnerKnown && dbus->loginOwner[0] != '\0' ? dbus->loginOwner : nullptr;
    }
    if (matchSender[0] == ':' || strcmp(matchSender, dbusBusName) == 0 || strcmp(matchSender, dbusLocalSender) == 0) {
        return matchSender;
    }
    // A well-known name this binding does not follow: whoever sent it cannot be told apart.
    return nullptr;
}

// Whether the message comes from the sender its match names; a forged one is dropped here,
// counted and logged (level 7: a flood of them must cost no more than reading them).
bool isFromExpectedSender(UnixInitSys* me, sd_bus_message* message, const char* matchSender)
{
    if (matchSender == nullptr) {
        return true;
    }
    const char* sender = me->sd.sd_bus_message_get_sender(message);
    const char* required = requiredSender(me, matchSender);
    if (sender != nullptr && required != nullptr && strcmp(sender, required) == 0) {
        return true;
    }
    DBusState* dbus = me->dbus;
    ++dbus->droppedSignals;
    ILog_msg(me->log, LOG_DEBUG, "Dropped dbus signal=%s from %s: only %s (%s) may send it; %llu dropped",
             orNone(me->sd.sd_bus_message_get_member(message)), orNone(sender), matchSender, orNone(required),
             static_cast<unsigned long long>(dbus->droppedSignals));
    return false;
}

// Arms (or re-arms) a one-shot timer of the bus's sd-event loop.
void armTimer(UnixInitSys* me, sd_event_source** timer, uint32_t delayMs, sd_event_time_handler_t callback,
              const char* what)
{
    const uint64_t delayUsec = static_cast<uint64_t>(delayMs) * 1000U;
    int r = 0;
    if (*timer == nullptr) {
        // Created one-shot and enabled.
        r = me->sd.sd_event_add_time_relative(me->dbus->event, timer, CLOCK_MONOTONIC, delayUsec, 0, callback, me);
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

// One retry covers every refused match and failed call: it asks for all of them again. Returns
// the delay of the retry that is due.
uint32_t scheduleRetry(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    if (dbus->retryArmed) {
        return dbus->retryArmedMs;
    }
    armTimer(me, &dbus->retryTimer, dbus->retryDelayMs, onRetryTimer, "retry of the manager's calls");
    dbus->retryArmed = true;
    dbus->retryArmedMs = dbus->retryDelayMs;
    dbus->retryDelayMs = std::min(dbus->retryDelayMs * 2U, UNIX_INIT_SYS_RECONNECT_MAX_MS);
    return dbus->retryArmedMs;
}

// A new connection or a new manager: whatever failed before is asked for at once, and the next
// failure starts again with the shortest delay.
void cancelRetry(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    if (dbus->retryArmed) {
        (void)me->sd.sd_event_source_set_enabled(dbus->retryTimer, SD_EVENT_OFF);
        dbus->retryArmed = false;
    }
    dbus->retryDelayMs = UNIX_INIT_SYS_RECONNECT_FIRST_MS;
}

// A call to the manager failed while the bus is there. Refused because the manager is not on
// the bus: NameOwnerChanged announces its return, which repeats the call. Any other failure (a
// timeout, a manager that left with the call in flight, a refusal) is tried again on the retry
// schedule.
void reportCallFailure(UnixInitSys* me, const char* what, const sd_bus_error* error)
{
    if (hasErrorName(error, dbusErrorServiceUnknown) || hasErrorName(error, dbusErrorNameHasNoOwner)) {
        ILog_msg(me->log, LOG_ERR, "%s: %s (%s); asking again when the manager is back on the bus", what,
                 errorText(error), orNone(error->name));
        return;
    }
    const uint32_t delayMs = scheduleRetry(me);
    ILog_msg(me->log, LOG_ERR, "%s: %s (%s); asking again in %u ms", what, errorText(error), orNone(error->name),
             static_cast<unsigned>(delayMs));
}

// A call that could not even be sent on an open bus (no memory, a closing connection).
void reportSendFailure(UnixInitSys* me, const char* what, int r)
{
    const uint32_t delayMs = scheduleRetry(me);
    ILog_msg(me->log, LOG_ERR, "%s: %s; asking again in %u ms", what, strerror(-r), static_cast<unsigned>(delayMs));
}

// The answer to an AddMatch: a refusal is logged and the match asked for again later; a success
// shows that the connection works, so a later loss starts again with the shortest delay.
void matchInstalled(UnixInitSys* me, sd_bus_message* message, const char* member, bool* refused)
{
    const sd_bus_error* error = me->sd.sd_bus_message_get_error(message);
    if (error == nullptr) {
        me->dbus->reconnectDelayMs = UNIX_INIT_SYS_RECONNECT_FIRST_MS;
        ILog_msg(me->log, LOG_DEBUG, "dbus signal match for signal=%s in place", member);
        return;
    }
    if (!isBusOpen(me)) {
        return;
    }
    *refused = true;
    const uint32_t delayMs = scheduleRetry(me);
    ILog_msg(me->log, LOG_ERR, "Registering dbus signal=%s match failed: %s (%s); asking again in %u ms", member,
             errorText(error), orNone(error->name), static_cast<unsigned>(delayMs));
}

int onMatchInstalled(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* match = static_cast<DBusMatch*>(userData);
    UnixInitSys* me = match->owner;
    (void)runGuarded(me, [me, message, match] { matchInstalled(me, message, orNone(match->member), &match->refused); });
    return 0;
}

int onWatchInstalled(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    (void)runGuarded(me, [me, message] {
        matchInstalled(me, message, dbusSignalNameOwnerChanged, &me->dbus->watchRefused);
    });
    return 0;
}

// Disconnected is delivered by sd-bus itself: its AddMatch may be refused by the bus without
// consequence, since the signal never crosses it.
int onDisconnectMatchInstalled(sd_bus_message* /*message*/, void* /*userData*/, sd_bus_error* /*retError*/) noexcept
{
    return 0;
}

// Sends the AddMatch of one match on the current connection; its answer comes later. A match
// that cannot even be sent is asked for again at the next retry.
void addMatch(UnixInitSys* me, DBusMatch* match)
{
    match->refused = false;
    if (!isBusOpen(me)) {
        return;
    }
    const int r = me->sd.sd_bus_match_signal_async(me->dbus->bus, &match->slot, match->sender, match->path,
                                                   match->interface, match->member, onDBusSignalMatch,
                                                   onMatchInstalled, match);
    // A name sd-bus refuses is the caller's mistake, not the bus's: asking again cannot mend it.
    if (r == -EINVAL) {
        Throw(EXC_ADD, "Registering dbus signal=%s match: %s", orNone(match->member), strerror(-r));
    }
    if (r < 0) {
        match->refused = true;
        const uint32_t delayMs = scheduleRetry(me);
        ILog_msg(me->log, LOG_ERR, "Registering dbus signal=%s match failed: %s; asking again in %u ms",
                 orNone(match->member), strerror(-r), static_cast<unsigned>(delayMs));
    }
}

void setManagerOwner(UnixInitSys* me, const char* owner)
{
    DBusState* dbus = me->dbus;
    snprintf(dbus->managerOwner, sizeof(dbus->managerOwner), "%s", owner);
    dbus->managerOwnerKnown = true;
}

// Asks the bus who owns the manager's name; until it answers, no signal passes as the manager's.
void queryManagerOwner(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    dbus->ownerQuerySlot = me->sd.sd_bus_slot_unref(dbus->ownerQuerySlot);
    const int r = me->sd.sd_bus_call_method_async(dbus->bus, &dbus->ownerQuerySlot, dbusBusName, dbusBusPath,
                                                  dbusBusName, dbusMethodGetNameOwner, onManagerOwnerReply, me, "s",
                                                  dbusSystemdSvc);
    if (r < 0) {
        reportSendFailure(me, "Asking for the manager's owner on the bus failed", r);
    }
}

int onManagerOwnerReply(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    DBusState* dbus = me->dbus;
    dbus->ownerQuerySlot = me->sd.sd_bus_slot_unref(dbus->ownerQuerySlot);
    (void)runGuarded(me, [me, message] {
        const sd_bus_error* error = me->sd.sd_bus_message_get_error(message);
        if (error != nullptr) {
            if (!isBusOpen(me)) {
                return;
            }
            if (hasErrorName(error, dbusErrorNameHasNoOwner)) {
                setManagerOwner(me, "");
                ILog_msg(me->log, LOG_DEBUG, "the manager's name has no owner on the bus");
                return;
            }
            reportCallFailure(me, "Asking for the manager's owner on the bus failed", error);
            return;
        }
        const char* owner = nullptr;
        if (me->sd.sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &owner) <= 0 || owner == nullptr) {
            reportWrongAnswer(me, "Asking for the manager's owner on the bus failed",
                              me->sd.sd_bus_message_get_signature(message, 1), "s");
            return;
        }
        setManagerOwner(me, owner);
        ILog_msg(me->log, LOG_DEBUG, "the manager's name is owned by %s", owner);
    });
    return 0;
}

// Follows the manager's name: its new owner (a re-executed or restarted manager) must be
// subscribed to again.
void watchManager(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    dbus->ownerSlot = me->sd.sd_bus_slot_unref(dbus->ownerSlot);
    dbus->watchRefused = false;
    const int r = me->sd.sd_bus_add_match_async(dbus->bus, &dbus->ownerSlot, dbusManagerOwnerMatch,
                                                onManagerOwnerChanged, onWatchInstalled, me);
    if (r < 0) {
        dbus->watchRefused = true;
        const uint32_t delayMs = scheduleRetry(me);
        ILog_msg(me->log, LOG_ERR, "Registering dbus signal=%s match failed: %s; asking again in %u ms",
                 dbusSignalNameOwnerChanged, strerror(-r), static_cast<unsigned>(delayMs));
    }
    // After the match: an owner that changes after the answer is announced by the bus, and the
    // bus answers in order, so the latest of the two is the truth.
    queryManagerOwner(me);
}

void setLoginOwner(UnixInitSys* me, const char* owner)
{
    DBusState* dbus = me->dbus;
    snprintf(dbus->loginOwner, sizeof(dbus->loginOwner), "%s", owner);
    dbus->loginOwnerKnown = true;
}

// Asks the bus who owns logind's name; until it answers, no signal passes as logind's.
void queryLoginOwner(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    dbus->loginOwnerQuerySlot = me->sd.sd_bus_slot_unref(dbus->loginOwnerQuerySlot);
    const int r = me->sd.sd_bus_call_method_async(dbus->bus, &dbus->loginOwnerQuerySlot, dbusBusName, dbusBusPath,
                                                  dbusBusName, dbusMethodGetNameOwner, onLoginOwnerReply, me, "s",
                                                  dbusLogindSvc);
    if (r < 0) {
        reportSendFailure(me, LOGIND_OWNER_QUERY_FAILED, r);
    }
}

int onLoginOwnerReply(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    DBusState* dbus = me->dbus;
    dbus->loginOwnerQuerySlot = me->sd.sd_bus_slot_unref(dbus->loginOwnerQuerySlot);
    (void)runGuarded(me, [me, message] {
        const sd_bus_error* error = me->sd.sd_bus_message_get_error(message);
        if (error != nullptr) {
            if (!isBusOpen(me)) {
                return;
            }
            // A device without logind: nobody may send its signals.
            if (hasErrorName(error, dbusErrorNameHasNoOwner)) {
                setLoginOwner(me, "");
                ILog_msg(me->log, LOG_DEBUG, "logind's name has no owner on the bus");
                return;
            }
            reportCallFailure(me, LOGIND_OWNER_QUERY_FAILED, error);
            return;
        }
        const char* owner = nullptr;
        if (me->sd.sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &owner) <= 0 || owner == nullptr) {
            reportWrongAnswer(me, LOGIND_OWNER_QUERY_FAILED, me->sd.sd_bus_message_get_signature(message, 1), "s");
            return;
        }
        setLoginOwner(me, owner);
        ILog_msg(me->log, LOG_DEBUG, "logind's name is owned by %s", owner);
    });
    return 0;
}

int onLoginWatchInstalled(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    (void)runGuarded(me, [me, message] {
        matchInstalled(me, message, dbusSignalNameOwnerChanged, &me->dbus->loginWatchRefused);
    });
    return 0;
}

// NameOwnerChanged(name, old owner, new owner) for logind's name: a restarted logind has a new one.
int onLoginOwnerChanged(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    (void)runGuarded(me, [me, message] {
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (!isFromExpectedSender(me, message, dbusBusName)) {
            return;
        }
        if (me->sd.sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 ||
            strcmp(name, dbusLogindSvc) != 0) {
            return;
        }
        setLoginOwner(me, newOwner);
        ILog_msg(me->log, LOG_DEBUG, "logind's name is owned by %s", newOwner[0] != '\0' ? newOwner : "nobody");
    });
    return 0;
}

// Follows logind's name on the current connection: the match first, then the question, as for the
// manager's.
void watchLogin(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    dbus->loginOwnerSlot = me->sd.sd_bus_slot_unref(dbus->loginOwnerSlot);
    dbus->loginWatchRefused = false;
    const int r = me->sd.sd_bus_add_match_async(dbus->bus, &dbus->loginOwnerSlot, dbusLogindOwnerMatch,
                                                onLoginOwnerChanged, onLoginWatchInstalled, me);
    if (r < 0) {
        dbus->loginWatchRefused = true;
        const uint32_t delayMs = scheduleRetry(me);
        ILog_msg(me->log, LOG_ERR, "Registering dbus signal=%s match failed: %s; asking again in %u ms",
                 dbusSignalNameOwnerChanged, strerror(-r), static_cast<unsigned>(delayMs));
    }
    queryLoginOwner(me);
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
    watchManager(me);
    if (dbus->loginFollowed) {
        watchLogin(me);
    }
}

int onSubscribeReply(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    DBusState* dbus = me->dbus;
    dbus->subscribeSlot = me->sd.sd_bus_slot_unref(dbus->subscribeSlot);
    (void)runGuarded(me, [me, message] {
        const sd_bus_error* error = me->sd.sd_bus_message_get_error(message);
        if (error == nullptr || hasErrorName(error, dbusErrorAlreadySubscribed)) {
            ILog_msg(me->log, LOG_DEBUG, "subscribed to the manager's signals");
            return;
        }
        if (!isBusOpen(me)) {
            return;
        }
        reportCallFailure(me, "Subscribing to the manager's signals failed", error);
    });
    (void)runGuarded(me, [me] { catchUpAnswered(me); });
    return 0;
}

// The manager sends its signals only to a bus with a subscriber; the subscription lasts as
// long as this connection and the manager's owner of its name.
void subscribe(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    dbus->subscribeSlot = me->sd.sd_bus_slot_unref(dbus->subscribeSlot);
    if (!isBusOpen(me)) {
        return;
    }
    const int r = me->sd.sd_bus_call_method_async(dbus->bus, &dbus->subscribeSlot, dbusSystemdSvc,
                                                  dbusSystemdPath, dbusSystemdManagerItf, dbusMethodSubscribe,
                                                  onSubscribeReply, me, nullptr);
    if (r < 0) {
        reportSendFailure(me, "Subscribing to the manager's signals failed", r);
        return;
    }
    ILog_msg(me->log, LOG_DEBUG, "subscribing to the manager's signals");
}

void callCatchUp(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    if (dbus->catchUpCallback != nullptr) {
        dbus->catchUpCallback(dbus->catchUpCallbackData);
    }
}

bool isCatchUpInFlight(const UnixInitSys* me)
{
    const DBusState* dbus = me->dbus;
    return dbus->subscribeSlot != nullptr || dbus->stateQuerySlot != nullptr || dbus->jobsQuerySlot != nullptr;
}

// The subscription and the user's questions, sent again; folded into one more when a catch-up
// is still in flight.
void requestCatchUp(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    if (isCatchUpInFlight(me)) {
        if (!dbus->catchUpOwed) {
            ILog_msg(me->log, LOG_DEBUG, "catch-up with the manager waits for the one in flight");
        }
        dbus->catchUpOwed = true;
        return;
    }
    dbus->catchUpOwed = false;
    if (dbus->listening) {
        subscribe(me);
    }
    callCatchUp(me);
}

// After each answer of a catch-up: the one owed goes out once the last answer is in.
void catchUpAnswered(UnixInitSys* me)
{
    if (me->dbus->catchUpOwed && !isCatchUpInFlight(me) && isBusOpen(me)) {
        requestCatchUp(me);
    }
}

// Asks again for whatever may have been missed on the current connection: refused matches, the
// subscription, and through the catch-up callback the user's questions.
void resync(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    if (!isBusOpen(me)) {
        return;
    }
    if (dbus->watchRefused) {
        watchManager(me);
    }
    if (!dbus->managerOwnerKnown && dbus->ownerQuerySlot == nullptr) {
        queryManagerOwner(me);
    }
    if (dbus->loginFollowed && dbus->loginWatchRefused) {
        watchLogin(me);
    } else if (dbus->loginFollowed && !dbus->loginOwnerKnown && dbus->loginOwnerQuerySlot == nullptr) {
        queryLoginOwner(me);
    }
    for (DBusMatch* match = dbus->matches; match != nullptr; match = match->next) {
        if (match->refused) {
            match->slot = me->sd.sd_bus_slot_unref(match->slot);
            addMatch(me, match);
        }
    }
    requestCatchUp(me);
}

int onRetryTimer(sd_event_source* /*source*/, uint64_t /*usec*/, void* userData) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    me->dbus->retryArmed = false;
    // Always 0: sd-event would switch a source off for good after an error.
    (void)runGuarded(me, [me] {
        ILog_msg(me->log, LOG_DEBUG, "asking the manager again");
        resync(me);
    });
    return 0;
}

// NameOwnerChanged(name, old owner, new owner) for the manager's name.
int onManagerOwnerChanged(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    (void)runGuarded(me, [me, message, &name, &oldOwner, &newOwner] {
        // Sent straight to us, a forged one passes the match rule's sender and arg0.
        if (!isFromExpectedSender(me, message, dbusBusName)) {
            return;
        }
        if (me->sd.sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 ||
            strcmp(name, dbusSystemdSvc) != 0) {
            return;
        }
        setManagerOwner(me, newOwner);
        if (newOwner[0] == '\0') {
            ILog_msg(me->log, LOG_WARNING, "The manager left the system bus; waiting for it to come back");
            return;
        }
        ILog_msg(me->log, LOG_INFO, "The manager is on the system bus (%s): subscribing again", newOwner);
        cancelRetry(me);
        resync(me);
    });
    return 0;
}

// Releases everything of the current connection; the match records stay for the next one.
void dropConnection(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    for (DBusMatch* match = dbus->matches; match != nullptr; match = match->next) {
        match->slot = me->sd.sd_bus_slot_unref(match->slot);
    }
    dbus->disconnectSlot = me->sd.sd_bus_slot_unref(dbus->disconnectSlot);
    dbus->ownerSlot = me->sd.sd_bus_slot_unref(dbus->ownerSlot);
    dbus->ownerQuerySlot = me->sd.sd_bus_slot_unref(dbus->ownerQuerySlot);
    dbus->subscribeSlot = me->sd.sd_bus_slot_unref(dbus->subscribeSlot);
    dbus->stateQuerySlot = me->sd.sd_bus_slot_unref(dbus->stateQuerySlot);
    dbus->jobsQuerySlot = me->sd.sd_bus_slot_unref(dbus->jobsQuerySlot);
    dbus->loginOwnerSlot = me->sd.sd_bus_slot_unref(dbus->loginOwnerSlot);
    dbus->loginOwnerQuerySlot = me->sd.sd_bus_slot_unref(dbus->loginOwnerQuerySlot);
    dbus->loginOwnerKnown = false;
    dbus->loginOwner[0] = '\0';
    // The next connection asks afresh; its own catch-up covers whatever was owed.
    dbus->managerOwnerKnown = false;
    dbus->managerOwner[0] = '\0';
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
    watchConnection(me);
    return 0;
}

void reconnect(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    dropConnection(me);
    const uint32_t delayMs = dbus->reconnectDelayMs;
    // Until an answer shows that the new connection works, the next loss counts as a failed
    // attempt. A bus that was never there (the daemon starts before it, early at boot) is looked
    // for every second instead: "up" must not wait for a long back-off once it comes.
    dbus->reconnectDelayMs =
        dbus->everConnected ? std::min(delayMs * 2U, UNIX_INIT_SYS_RECONNECT_MAX_MS) : UNIX_INIT_SYS_RECONNECT_FIRST_MS;

    bool attaching = false;
    const int r = connectBus(me, &attaching);
    if (r < 0) {
        if (dbus->everConnected) {
            ILog_msg(me->log, LOG_WARNING, "Reconnecting to the system bus failed: %s, next attempt in %u ms",
                     strerror(-r), static_cast<unsigned>(dbus->reconnectDelayMs));
        } else {
            ILog_msg(me->log, LOG_DEBUG, "Connecting to the system bus failed: %s, next attempt in %u ms",
                     strerror(-r), static_cast<unsigned>(dbus->reconnectDelayMs));
        }
        scheduleReconnect(me);
        return;
    }
    cancelRetry(me);
    for (DBusMatch* match = dbus->matches; match != nullptr; match = match->next) {
        addMatch(me, match);
    }
    if (dbus->listening) {
        subscribe(me);
    }
    ILog_msg(me->log, LOG_INFO, "%s to the system bus", dbus->everConnected ? "Reconnected" : "Connected");
    dbus->everConnected = true;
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
    dbus->everConnected = false;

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
        scheduleReconnect(me);
        return;
    }
    dbus->everConnected = true;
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
    dbus->ownerSlot = me->sd.sd_bus_slot_unref(dbus->ownerSlot);
    dbus->ownerQuerySlot = me->sd.sd_bus_slot_unref(dbus->ownerQuerySlot);
    dbus->subscribeSlot = me->sd.sd_bus_slot_unref(dbus->subscribeSlot);
    dbus->stateQuerySlot = me->sd.sd_bus_slot_unref(dbus->stateQuerySlot);
    dbus->jobsQuerySlot = me->sd.sd_bus_slot_unref(dbus->jobsQuerySlot);
    dbus->loginOwnerSlot = me->sd.sd_bus_slot_unref(dbus->loginOwnerSlot);
    dbus->loginOwnerQuerySlot = me->sd.sd_bus_slot_unref(dbus->loginOwnerQuerySlot);
    dbus->loginOwnerKnown = false;
    dbus->loginOwner[0] = '\0';
    dbus->managerOwnerKnown = false;
    dbus->catchUpOwed = false;
    dbus->reconnectTimer = me->sd.sd_event_source_unref(dbus->reconnectTimer);
    dbus->retryTimer = me->sd.sd_event_source_unref(dbus->retryTimer);
    dbus->retryArmed = false;
    dbus->listening = false;
    dbus->loginFollowed = false;
    // The bus keeps its own reference to the loop while attached; releasing the bus afterwards
    // detaches it and lets the loop go.
    (void)me->sd.sd_event_unref(dbus->event);
    dbus->event = nullptr;
    (void)me->sd.sd_bus_close(dbus->bus);
    dbus->bus = nullptr;
    me->eventFd = -1;
    me->dispatchPending = false;
    me->exceptionPending = false;
    ILog_msg(me->log, LOG_DEBUG, "de-initialized operating state monitor");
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

// The item of a signal: its first argument of type string, whatever comes before it (JobNew
// carries a number and a path before the unit name), or the text "true"/"false" of a first
// argument that is a boolean; none when it has no such argument (StartupFinished carries numbers
// only).
const char* firstStringArgument(UnixInitSys* me, sd_bus_message* message)
{
    const char* item = nullptr;
    char type = 0;
    // A leading boolean is the item as its text: logind's PrepareForSleep(false) says the sleep is over.
    if (me->sd.sd_bus_message_peek_type(message, &type, nullptr) > 0 && type == SD_BUS_TYPE_BOOLEAN) {
        int value = 0;
        if (me->sd.sd_bus_message_read_basic(message, SD_BUS_TYPE_BOOLEAN, &value) > 0) {
            item = value != 0 ? "true" : "false";
        }
        return item;
    }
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
    const DBusMatch* match = static_cast<DBusMatch*>(userData);
    UnixInitSys* me = match->owner;
    DBusState* dbus = me->dbus;
    if (me->exceptionPending) {
        return -ECANCELED;
    }
    bool fromSender = false;
    if (!runGuarded(me, [me, message, match, &fromSender] {
            fromSender = isFromExpectedSender(me, message, match->sender);
        })) {
        return -ECANCELED;
    }
    if (!fromSender) {
        return 0;
    }
    const char* member = me->sd.sd_bus_message_get_member(message);
    const char* destination = me->sd.sd_bus_message_get_destination(message);
    const char* path = me->sd.sd_bus_message_get_path(message);
    const char* interface = me->sd.sd_bus_message_get_interface(message);
    const char* signature = me->sd.sd_bus_message_get_signature(message, 1);
    if (signature == nullptr) {
        signature = "";
    }
    const char* item = firstStringArgument(me, message);

    const bool done = runGuarded(me, [&] {
        if (dbus->signalCallback != nullptr) {
            ILog_msg(me->log, LOG_DEBUG, "Calling dbus event callback for signal/item=%s/%s", orNone(member),
                     orNone(item));
            dbus->signalCallback(dbus->signalCallbackData, destination, path, interface, member, item, signature);
        } else {
            ILog_msg(me->log, LOG_INFO, "dbus signal callback without callback: name=%s, item=%s", orNone(member),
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
    ILog_msg(me->log, LOG_DEBUG, "register dbus signal match for signal=%s", orNone(member));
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
    // The first match with logind as sender: from here on its name is followed on every connection.
    if (sender != nullptr && strcmp(sender, dbusLogindSvc) == 0 && !dbus->loginFollowed) {
        dbus->loginFollowed = true;
        if (isBusOpen(me)) {
            watchLogin(me);
        }
    }
    // While the bus is away the match waits for the next connection.
    addMatch(me, match.get());
    match->next = dbus->matches;
    dbus->matches = match.get();
    ILog_msg(me->log, LOG_DEBUG, "successfully registered dbus signal match, ref=%p", static_cast<void*>(match.get()));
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
    ILog_msg(me->log, LOG_DEBUG, "unregister dbus signal match with ref=%p", slot);
}

const char* getOperatingState(void* implRef)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    DBusState* dbus = me->dbus;
    ILog_msg(me->log, LOG_DEBUG, "getting operating state from dbus...");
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

// An answer of the wrong type is the manager's fault, not the daemon's: logged and asked again.
void reportWrongAnswer(UnixInitSys* me, const char* what, const char* type, const char* expected)
{
    const uint32_t delayMs = scheduleRetry(me);
    ILog_msg(me->log, LOG_ERR, "%s: an answer of type '%s' instead of '%s'; asking again in %u ms", what,
             type != nullptr ? type : "", expected, static_cast<unsigned>(delayMs));
}

constexpr char STATE_QUERY_FAILED[] = "Failed querying the system state";
constexpr char JOBS_QUERY_FAILED[] = "Failed querying the manager's queued jobs";

// Whether the answer is an error, which is then dealt with here: one cut off by a lost
// connection is asked again by the reconnection, any other is logged and asked again later.
bool isFailedAnswer(UnixInitSys* me, sd_bus_message* message, const char* what)
{
    const sd_bus_error* error = me->sd.sd_bus_message_get_error(message);
    if (error == nullptr) {
        return false;
    }
    if (!isBusOpen(me)) {
        ILog_msg(me->log, LOG_DEBUG, "%s: dropped with the connection", what);
        return true;
    }
    reportCallFailure(me, what, error);
    return true;
}

// The question is sent again after a gap: until the bus is back nothing is sent.
bool sendsWhenBusIsBack(UnixInitSys* me, const char* what)
{
    if (isBusOpen(me)) {
        return false;
    }
    ILog_msg(me->log, LOG_DEBUG, "%s: waits for the bus to come back", what);
    return true;
}

int onOperatingStateReply(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    DBusState* dbus = me->dbus;
    dbus->stateQuerySlot = me->sd.sd_bus_slot_unref(dbus->stateQuerySlot);
    (void)runGuarded(me, [me, dbus, message] {
        if (isFailedAnswer(me, message, STATE_QUERY_FAILED)) {
            return;
        }
        // A property comes in a variant: what counts is what the variant holds.
        char type = 0;
        const char* contents = nullptr;
        if (me->sd.sd_bus_message_peek_type(message, &type, &contents) <= 0 || type != SD_BUS_TYPE_VARIANT) {
            reportWrongAnswer(me, STATE_QUERY_FAILED, me->sd.sd_bus_message_get_signature(message, 1), "v");
            return;
        }
        const char* value = nullptr;
        int r = me->sd.sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "s");
        if (r > 0) {
            r = me->sd.sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &value);
        }
        if (r <= 0 || value == nullptr) {
            reportWrongAnswer(me, STATE_QUERY_FAILED, contents, "s");
            return;
        }
        snprintf(me->operatingState, sizeof(me->operatingState), "%s", value);
        if (dbus->stateCallback != nullptr) {
            dbus->stateCallback(dbus->stateCallbackData, me->operatingState);
        }
    });
    (void)runGuarded(me, [me] { catchUpAnswered(me); });
    return 0;
}

void requestOperatingState(void* implRef, OperatingStateCallbackFn callback, void* userData)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    DBusState* dbus = me->dbus;
    ILog_msg(me->log, LOG_DEBUG, "getting operating state from dbus...");
    loadEntryPoints(me);
    // A question still in flight was asked earlier: its answer may already be out of date.
    dbus->stateQuerySlot = me->sd.sd_bus_slot_unref(dbus->stateQuerySlot);
    dbus->stateCallback = callback;
    dbus->stateCallbackData = userData;
    if (sendsWhenBusIsBack(me, "system state query")) {
        return;
    }
    const int r = me->sd.sd_bus_call_method_async(dbus->bus, &dbus->stateQuerySlot, dbusSystemdSvc,
                                                  dbusSystemdPath, dbusPropertiesItf, dbusMethodGet,
                                                  onOperatingStateReply, me, "ss", dbusSystemdManagerItf,
                                                  dbusPropertySystemState);
    if (r < 0) {
        reportSendFailure(me, STATE_QUERY_FAILED, r);
    }
}

int onQueuedJobsReply(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* me = static_cast<UnixInitSys*>(userData);
    DBusState* dbus = me->dbus;
    dbus->jobsQuerySlot = me->sd.sd_bus_slot_unref(dbus->jobsQuerySlot);
    (void)runGuarded(me, [me, dbus, message] {
        if (isFailedAnswer(me, message, JOBS_QUERY_FAILED)) {
            return;
        }
        const char* signature = me->sd.sd_bus_message_get_signature(message, 1);
        if (signature == nullptr || strcmp(signature, dbusListJobsSignature) != 0 ||
            me->sd.sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, dbusJobSignature) <= 0) {
            reportWrongAnswer(me, JOBS_QUERY_FAILED, signature, dbusListJobsSignature);
            return;
        }
        // Taken first: a callback may ask again, which replaces them.
        const QueuedJobCallbackFn callback = dbus->jobCallback;
        void* callbackData = dbus->jobCallbackData;
        uint32_t id = 0;
        const char* unit = nullptr;
        const char* type = nullptr;
        const char* state = nullptr;
        const char* jobPath = nullptr;
        const char* unitPath = nullptr;
        unsigned count = 0;
        while (me->sd.sd_bus_message_read(message, dbusJobSignature, &id, &unit, &type, &state, &jobPath,
                                          &unitPath) > 0) {
            ++count;
            ILog_msg(me->log, LOG_DEBUG, "queued job %u: %s %s (%s)", static_cast<unsigned>(id), type, unit, state);
            if (callback != nullptr) {
                callback(callbackData, unit, type);
            }
        }
        ILog_msg(me->log, LOG_DEBUG, "the manager has %u job(s) queued", count);
    });
    (void)runGuarded(me, [me] { catchUpAnswered(me); });
    return 0;
}

void requestQueuedJobs(void* implRef, QueuedJobCallbackFn callback, void* userData)
{
    assert(implRef != NULL);
    UnixInitSys* me = static_cast<UnixInitSys*>(implRef);
    DBusState* dbus = me->dbus;
    ILog_msg(me->log, LOG_DEBUG, "asking the manager for its queued jobs...");
    loadEntryPoints(me);
    dbus->jobsQuerySlot = me->sd.sd_bus_slot_unref(dbus->jobsQuerySlot);
    dbus->jobCallback = callback;
    dbus->jobCallbackData = userData;
    if (sendsWhenBusIsBack(me, "queued jobs query")) {
        return;
    }
    const int r = me->sd.sd_bus_call_method_async(dbus->bus, &dbus->jobsQuerySlot, dbusSystemdSvc, dbusSystemdPath,
                                                  dbusSystemdManagerItf, dbusMethodListJobs, onQueuedJobsReply, me,
                                                  nullptr);
    if (r < 0) {
        reportSendFailure(me, JOBS_QUERY_FAILED, r);
    }
}

void registerManagerCatchUpCallback(void* implRef, ManagerCatchUpCallbackFn callback, void* userData)
{
    assert(implRef != NULL);
    DBusState* dbus = static_cast<UnixInitSys*>(implRef)->dbus;
    dbus->catchUpCallback = callback;
    dbus->catchUpCallbackData = userData;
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
