#pragma once
/*
 * The binding's own record and the functions its rooms share; included by the binding's files
 * and by its unit test only. The rooms:
 *   UnixInitSys.cpp          create/destroy, log lines, the sd-event pump, the timers
 *   UnixInitSys-entry.cpp    the entry-point table and the run-time loading of libsystemd
 *   UnixInitSys-link.cpp     the connection, its loss and the reconnection
 *   UnixInitSys-manager.cpp  the names followed, the subscription, the catch-up questions, the retry
 *   UnixInitSys-match.cpp    the user's matches, the sender checks, the routing of signals
 */
#include <cstdint>
#include <cstring>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "../exception/exception-posix.hpp"
#include "../logging/ILog.hpp"
#include "UnixInitSys.hpp"

constexpr int UNIX_INIT_SYS_STATE_SIZE = 64;
// How late sd-event may run the binding's timers to fold their wake-ups with others: 1% of the
// shortest delay (a second).
constexpr uint64_t UNIX_INIT_SYS_TIMER_ACCURACY_US = 10000;
// A bus name is at most 255 characters.
constexpr int UNIX_INIT_SYS_BUS_NAME_SIZE = 256;

// The link to the system bus, in one place: every change goes through setLinkState, which logs it
// at level 7. Which timer is armed follows from it: the reconnection timer in AWAITED and LOST,
// the retry timer in RETRY_DUE, none otherwise.
enum class UnixInitSysLink : uint8_t {
    DOWN,       // no loop and no bus: before initDBus, after deinitDBus
    AWAITED,    // no connection made yet (the bus comes after the daemon): looked for every second
    UP,         // connected; nothing waits to be asked again
    RETRY_DUE,  // connected; a refused match or a failed call waits for the retry timer
    LOST,       // a connection was made and lost: opened again after a growing delay
};

struct UnixInitSys;

// One bus-level signal match, handed out as the opaque slot of registerDBusSignalMatch. It
// outlives the connection: after a reconnect it is added to the new bus again.
struct DBusMatch {
    UnixInitSys* owner;             // borrowed: the object that handed the match out
    const char* sender;             // borrowed: the registering caller keeps the texts alive
    const char* path;
    const char* interface;
    const char* member;
    sd_bus_slot* slot;              // owned; on the current connection, null while the bus is lost
    // The bus refused it: asked for again at the next retry. What the retry owes, per match; the
    // link only says that a retry is due.
    bool refused;
    DBusMatch* next;                // the object's list of live matches
};

// A well-known name whose unique owner is followed: only that owner may send the name's signals.
// The owner is asked with GetNameOwner on each connection, after the NameOwnerChanged match is
// asked for, and then followed through NameOwnerChanged.
struct NameWatch {
    UnixInitSys* binding;           // borrowed: the binding that follows the name
    const char* name;               // the well-known name
    const char* rule;               // the NameOwnerChanged match rule, arg0 the name
    const char* whose;              // the name's holder in log lines ("the manager's", "logind's")
    const char* queryFailed;        // the log text of a failed GetNameOwner
    // Told of each new owner ("" when the name is left) from NameOwnerChanged.
    void (*ownerChanged)(UnixInitSys* me, const char* newOwner);
    bool followed;                  // followed on every connection
    char owner[UNIX_INIT_SYS_BUS_NAME_SIZE];
    bool known;                     // owner holds the bus's latest word ("": no owner)
    bool refused;                   // the bus refused the match: asked for again at the next retry
    sd_bus_slot* slot;              // owned: NameOwnerChanged of the name
    sd_bus_slot* querySlot;         // owned: the GetNameOwner call in flight
};

// The names followed: the manager's always, logind's from the first match that names it as sender.
constexpr int UNIX_INIT_SYS_WATCH_MANAGER = 0;
constexpr int UNIX_INIT_SYS_WATCH_LOGIN = 1;
constexpr int UNIX_INIT_SYS_WATCHES = 2;

struct DBusState {
    sd_bus* bus;                    // owned; null until connected
    sd_bus_error busError;
    sd_event* event;                // owned reference to the thread's default loop
    DBusSignalCallbackFn signalCallback;
    void* signalCallbackData;       // borrowed, handed back to signalCallback
    DBusMatch* matches;             // owned, newest first
    sd_bus_slot* disconnectSlot;    // owned: the local Disconnected signal of the connection
    sd_bus_slot* subscribeSlot;     // owned: the Subscribe call in flight
    sd_bus_slot* stateQuerySlot;    // owned: the SystemState query in flight
    OperatingStateCallbackFn stateCallback;
    void* stateCallbackData;        // borrowed
    sd_bus_slot* jobsQuerySlot;     // owned: the ListJobs query in flight
    QueuedJobCallbackFn jobCallback;
    void* jobCallbackData;          // borrowed
    ManagerCatchUpCallbackFn catchUpCallback;
    void* catchUpCallbackData;      // borrowed
    sd_event_source* reconnectTimer;  // owned; armed while the link is awaited or lost
    uint32_t reconnectDelayMs;      // delay of the next attempt
    sd_event_source* retryTimer;    // owned; armed while the link has a retry due
    uint32_t retryDelayMs;          // delay of the next retry
    uint32_t retryArmedMs;          // delay the armed retry was given
    UnixInitSysLink link;           // changed only by setLinkState
    // Activated by the user: each new connection subscribes again. The user's wish, kept across
    // the link's states, not one of them.
    bool listening;
    NameWatch watches[UNIX_INIT_SYS_WATCHES];
    // A catch-up was asked for while one (Subscribe, SystemState, ListJobs) was in flight: it runs
    // once when the last of those is answered, however many were asked for meanwhile.
    bool catchUpOwed;
    uint64_t droppedSignals;        // signals dropped because of their sender
};

struct UnixInitSysEntryPoints {
    int (*sd_journal_send)(const char* format, ...);
    int (*sd_event_default)(sd_event** event);
    int (*sd_event_get_fd)(sd_event* event);
    int (*sd_event_prepare)(sd_event* event);
    int (*sd_event_dispatch)(sd_event* event);
    int (*sd_event_wait)(sd_event* event, uint64_t usec);
    sd_event* (*sd_event_unref)(sd_event* event);
    int (*sd_bus_open_system)(sd_bus** bus);
    // Closes the connection and drops the object's reference: a close alone would leave the
    // connection object allocated (filled with sd_bus_close_unref).
    sd_bus* (*sd_bus_close)(sd_bus* bus);
    int (*sd_bus_attach_event)(sd_bus* bus, sd_event* event, int priority);
    int (*sd_bus_match_signal_async)(sd_bus* bus, sd_bus_slot** slot, const char* sender,
                                     const char* path, const char* interface, const char* member,
                                     sd_bus_message_handler_t callback,
                                     sd_bus_message_handler_t install_callback, void* userdata);
    const char* (*sd_bus_message_get_destination)(sd_bus_message* m);
    const char* (*sd_bus_message_get_path)(sd_bus_message* m);
    const char* (*sd_bus_message_get_interface)(sd_bus_message* m);
    const char* (*sd_bus_message_get_member)(sd_bus_message* m);
    int (*sd_bus_message_read_basic)(sd_bus_message* m, char type, void* p);
    sd_bus_slot* (*sd_bus_slot_unref)(sd_bus_slot* slot);
    int (*sd_bus_get_property_string)(sd_bus* bus, const char* destination, const char* path,
                                      const char* interface, const char* member,
                                      sd_bus_error* ret_error, char** ret);
    // The calls that keep the loop from ever waiting for the bus, and the reconnection.
    int (*sd_bus_call_method_async)(sd_bus* bus, sd_bus_slot** slot, const char* destination,
                                    const char* path, const char* interface, const char* member,
                                    sd_bus_message_handler_t callback, void* userdata,
                                    const char* types, ...);
    int (*sd_bus_message_peek_type)(sd_bus_message* m, char* type, const char** contents);
    int (*sd_bus_message_skip)(sd_bus_message* m, const char* types);
    int (*sd_bus_message_enter_container)(sd_bus_message* m, char type, const char* contents);
    const sd_bus_error* (*sd_bus_message_get_error)(sd_bus_message* m);
    int (*sd_bus_is_open)(sd_bus* bus);
    int (*sd_bus_detach_event)(sd_bus* bus);
    int (*sd_event_add_time_relative)(sd_event* event, sd_event_source** source, clockid_t clock,
                                      uint64_t usec, uint64_t accuracy,
                                      sd_event_time_handler_t callback, void* userdata);
    int (*sd_event_source_set_time_relative)(sd_event_source* source, uint64_t usec);
    int (*sd_event_source_set_enabled)(sd_event_source* source, int enabled);
    sd_event_source* (*sd_event_source_unref)(sd_event_source* source);
    void (*sd_bus_error_free)(sd_bus_error* e);
    int (*sd_bus_error_get_errno)(const sd_bus_error* e);
    // Following the manager across re-executions, and what it has queued.
    int (*sd_bus_add_match_async)(sd_bus* bus, sd_bus_slot** slot, const char* match,
                                  sd_bus_message_handler_t callback, sd_bus_message_handler_t install_callback,
                                  void* userdata);
    int (*sd_bus_message_read)(sd_bus_message* m, const char* types, ...);
    const char* (*sd_bus_message_get_signature)(sd_bus_message* m, int complete);
    // Who sent a message: the bus fills it in, no peer can choose it.
    const char* (*sd_bus_message_get_sender)(sd_bus_message* m);
};
static_assert(sizeof(UnixInitSysEntryPoints) == 35 * sizeof(void*), "35 libsystemd entry points");

struct UnixInitSys {
    ILog* log;                      // borrowed
    IUnixInitSys* itfRef;           // owned; its implRef is this object
    DBusState* dbus;                // owned
    int32_t eventFd;                // -1 while the bus is not initialised
    char operatingState[UNIX_INIT_SYS_STATE_SIZE];
    const char* appName;            // borrowed; the caller keeps it alive
    uint8_t useSyslog;
    UnixInitSysEntryPoints sd;      // empty slots are filled from libsystemd on first use
    bool entryPointsLoaded;
    // The last sd_event_prepare (or sd_event_wait) found work pending: the loop is then in its
    // pending state, where sd_event_wait would fail with EBUSY, so the next pass dispatches at once.
    // The pump's mirror of sd-event's own state machine, whatever the link's state.
    bool dispatchPending;
    // An exception thrown by the signal callback inside sd-bus's dispatch, kept until the
    // dispatch has returned to processDBusEvents, which raises it again unchanged.
    bool exceptionPending;
    ExceptionInfo pendingException;
};

namespace unixinitsys {

constexpr const char dbusSystemdSvc[] = "org.freedesktop.systemd1";
constexpr char dbusSystemdPath[] = "/org/freedesktop/systemd1";
constexpr char dbusSystemdManagerItf[] = "org.freedesktop.systemd1.Manager";
constexpr char dbusPropertySystemState[] = "SystemState";
constexpr char dbusPropertiesItf[] = "org.freedesktop.DBus.Properties";
constexpr char dbusMethodGet[] = "Get";
constexpr char dbusMethodSubscribe[] = "Subscribe";
constexpr char dbusMethodListJobs[] = "ListJobs";
// ListJobs: id, unit, job type, job state, job path, unit path.
constexpr char dbusListJobsSignature[] = "a(usssoo)";
constexpr char dbusJobSignature[] = "(usssoo)";
// sd-bus delivers this itself when the connection is gone.
constexpr char dbusLocalPath[] = "/org/freedesktop/DBus/Local";
constexpr char dbusLocalItf[] = "org.freedesktop.DBus.Local";
constexpr char dbusSignalDisconnected[] = "Disconnected";
// The bus itself: its signals carry this sender, which no peer can take.
constexpr char dbusBusName[] = "org.freedesktop.DBus";
constexpr char dbusBusPath[] = "/org/freedesktop/DBus";
constexpr char dbusMethodGetNameOwner[] = "GetNameOwner";
// The sender sd-bus puts on the messages it makes up itself, such as Disconnected.
constexpr char dbusLocalSender[] = "org.freedesktop.DBus.Local";
// Only the bus itself may send from org.freedesktop.DBus; arg0 narrows it to the manager's name.
constexpr char dbusManagerOwnerMatch[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.systemd1'";
constexpr char dbusSignalNameOwnerChanged[] = "NameOwnerChanged";
// logind, where it runs: its name is followed as the manager's is.
constexpr char dbusLogindSvc[] = "org.freedesktop.login1";
constexpr char dbusLogindOwnerMatch[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";
constexpr char MANAGER_OWNER_QUERY_FAILED[] = "Asking for the manager's owner on the bus failed";
constexpr char LOGIND_OWNER_QUERY_FAILED[] = "Asking for logind's owner on the bus failed";
// A second Subscribe of the same client (or one kept by a re-executed manager) is refused with
// this: the client is subscribed, which is all that is asked.
constexpr char dbusErrorAlreadySubscribed[] = "org.freedesktop.systemd1.AlreadySubscribed";
// The manager's name has no owner: its return is announced by NameOwnerChanged.
constexpr char dbusErrorServiceUnknown[] = "org.freedesktop.DBus.Error.ServiceUnknown";
constexpr char dbusErrorNameHasNoOwner[] = "org.freedesktop.DBus.Error.NameHasNoOwner";

// Broadcast signals have no destination, StartupFinished has no text item.
inline const char* orNone(const char* text)
{
    return text != nullptr ? text : "(none)";
}

// Runs body below sd-bus or sd-event frames: what it throws is kept, and raised again by
// processDBusEvents once the dispatch has returned. After a kept exception nothing more runs.
template <typename Body>
inline bool runGuarded(UnixInitSys* me, Body&& body) noexcept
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
inline bool isBusOpen(UnixInitSys* me)
{
    return me->dbus->bus != nullptr && me->sd.sd_bus_is_open(me->dbus->bus) > 0;
}

inline const char* errorText(const sd_bus_error* error)
{
    return error->message != nullptr ? error->message : orNone(error->name);
}

inline bool hasErrorName(const sd_bus_error* error, const char* name)
{
    return error->name != nullptr && strcmp(error->name, name) == 0;
}

// UnixInitSys-entry.cpp
void loadEntryPoints(UnixInitSys* me);

// UnixInitSys.cpp
void armTimer(UnixInitSys* me, sd_event_source** timer, uint32_t delayMs, sd_event_time_handler_t callback,
              const char* what);

// UnixInitSys-link.cpp
const char* linkStateName(UnixInitSysLink state);
void setLinkState(UnixInitSys* me, UnixInitSysLink next) noexcept;
void initDBus(void* implRef);
void deinitDBus(void* implRef);
void watchConnection(UnixInitSys* me);
void dropConnection(UnixInitSys* me);
void scheduleReconnect(UnixInitSys* me);
int connectBus(UnixInitSys* me, bool* attaching);
void reconnect(UnixInitSys* me);
int onDBusDisconnected(sd_bus_message* message, void* userData, sd_bus_error* retError) noexcept;
int onDisconnectMatchInstalled(sd_bus_message* message, void* userData, sd_bus_error* retError) noexcept;
int onReconnectTimer(sd_event_source* source, uint64_t usec, void* userData) noexcept;

// UnixInitSys-manager.cpp
uint32_t scheduleRetry(UnixInitSys* me);
void stopRetry(UnixInitSys* me);
void cancelRetry(UnixInitSys* me);
void reportCallFailure(UnixInitSys* me, const char* what, const sd_bus_error* error);
void reportSendFailure(UnixInitSys* me, const char* what, int r);
void reportWrongAnswer(UnixInitSys* me, const char* what, const char* type, const char* expected);
void initNameWatches(UnixInitSys* me);
void watchName(NameWatch* watch);
void forgetNameOwners(UnixInitSys* me);
void subscribe(UnixInitSys* me);
void callCatchUp(UnixInitSys* me);
void catchUpAnswered(UnixInitSys* me);
void resync(UnixInitSys* me);
int onRetryTimer(sd_event_source* source, uint64_t usec, void* userData) noexcept;
const char* getOperatingState(void* implRef);
void requestOperatingState(void* implRef, OperatingStateCallbackFn callback, void* userData);
void requestQueuedJobs(void* implRef, QueuedJobCallbackFn callback, void* userData);
void registerManagerCatchUpCallback(void* implRef, ManagerCatchUpCallbackFn callback, void* userData);

// UnixInitSys-match.cpp
const char* requiredSender(const UnixInitSys* me, const char* matchSender);
bool isFromExpectedSender(UnixInitSys* me, sd_bus_message* message, const char* matchSender);
void matchInstalled(UnixInitSys* me, sd_bus_message* message, const char* member, bool* refused);
void addMatch(UnixInitSys* me, DBusMatch* match);
int onDBusSignalMatch(sd_bus_message* message, void* userData, sd_bus_error* retError) noexcept;
void registerDBusSignalCallback(void* implRef, DBusSignalCallbackFn callback, void* userData);
void* registerDBusSignalMatch(void* implRef, const char* sender, const char* path, const char* interface,
                              const char* member);
void unregisterDBusSignalMatch(void* implRef, void* slot);

}  // namespace unixinitsys
