// The user's signal matches, the check of each signal's sender, and the routing to the callback.
#include "UnixInitSys-private.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <syslog.h>

#undef NDEBUG
#include <cassert>

namespace unixinitsys {

// The sender a match's signals must carry: the bus's unique name for a well-known one it follows,
// the name itself for a unique name or the bus; null when no sender can be vouched for (the
// manager's name has no owner, or its owner is not known yet).
const char* requiredSender(const UnixInitSys* me, const char* matchSender)
{
    const DBusState* dbus = me->dbus;
    for (const NameWatch& watch : dbus->watches) {
        if (strcmp(matchSender, watch.name) == 0) {
            return watch.known && watch.owner[0] != '\0' ? watch.owner : nullptr;
        }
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

void registerDBusSignalCallback(void* implRef, DBusSignalCallbackFn callback, void* userData)
{
    assert(implRef != NULL);
    DBusState* dbus = static_cast<UnixInitSys*>(implRef)->dbus;
    dbus->signalCallback = callback;
    dbus->signalCallbackData = userData;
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
    // The first match with a followed name as sender (logind's): from here on the name is
    // followed on every connection.
    for (NameWatch& watch : dbus->watches) {
        if (sender != nullptr && strcmp(sender, watch.name) == 0 && !watch.followed) {
            watch.followed = true;
            if (isBusOpen(me)) {
                watchName(&watch);
            }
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

}  // namespace unixinitsys
