// The manager on the bus: the names followed, the subscription, the catch-up questions, the retry.
#include "UnixInitSys-private.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#undef NDEBUG
#include <cassert>

namespace unixinitsys {

// One retry covers every refused match and failed call: it asks for all of them again. Returns
// the delay of the retry that is due.
uint32_t scheduleRetry(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    if (dbus->link == UnixInitSysLink::RETRY_DUE) {
        return dbus->retryArmedMs;
    }
    if (dbus->link != UnixInitSysLink::UP) {
        // No connection: the reconnection asks for everything again, when it is due.
        return dbus->reconnectDelayMs;
    }
    armTimer(me, &dbus->retryTimer, dbus->retryDelayMs, onRetryTimer, "retry of the manager's calls");
    setLinkState(me, UnixInitSysLink::RETRY_DUE);
    dbus->retryArmedMs = dbus->retryDelayMs;
    dbus->retryDelayMs = std::min(dbus->retryDelayMs * 2U, UNIX_INIT_SYS_RECONNECT_MAX_MS);
    return dbus->retryArmedMs;
}

// Switches an armed retry off; the caller says what the link is now.
void stopRetry(UnixInitSys* me)
{
    if (me->dbus->link == UnixInitSysLink::RETRY_DUE) {
        (void)me->sd.sd_event_source_set_enabled(me->dbus->retryTimer, SD_EVENT_OFF);
    }
}

// A new manager: whatever failed before is asked for at once, and the next failure starts again
// with the shortest delay.
void cancelRetry(UnixInitSys* me)
{
    DBusState* dbus = me->dbus;
    if (dbus->link == UnixInitSysLink::RETRY_DUE) {
        stopRetry(me);
        setLinkState(me, UnixInitSysLink::UP);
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

// The answer to the NameOwnerChanged match of a followed name.
int onNameWatchInstalled(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* watch = static_cast<NameWatch*>(userData);
    UnixInitSys* me = watch->binding;
    (void)runGuarded(me, [me, message, watch] {
        matchInstalled(me, message, dbusSignalNameOwnerChanged, &watch->refused);
    });
    return 0;
}

void setNameOwner(NameWatch* watch, const char* owner)
{
    snprintf(watch->owner, sizeof(watch->owner), "%s", owner);
    watch->known = true;
}

int onNameOwnerReply(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* watch = static_cast<NameWatch*>(userData);
    UnixInitSys* me = watch->binding;
    watch->querySlot = me->sd.sd_bus_slot_unref(watch->querySlot);
    (void)runGuarded(me, [me, message, watch] {
        const sd_bus_error* error = me->sd.sd_bus_message_get_error(message);
        if (error != nullptr) {
            if (!isBusOpen(me)) {
                return;
            }
            // Not on the bus (a device without logind, a manager re-executing): nobody may send
            // the name's signals until NameOwnerChanged says otherwise.
            if (hasErrorName(error, dbusErrorNameHasNoOwner)) {
                setNameOwner(watch, "");
                ILog_msg(me->log, LOG_DEBUG, "%s name has no owner on the bus", watch->whose);
                return;
            }
            reportCallFailure(me, watch->queryFailed, error);
            return;
        }
        const char* owner = nullptr;
        if (me->sd.sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &owner) <= 0 || owner == nullptr) {
            reportWrongAnswer(me, watch->queryFailed, me->sd.sd_bus_message_get_signature(message, 1), "s");
            return;
        }
        setNameOwner(watch, owner);
        ILog_msg(me->log, LOG_DEBUG, "%s name is owned by %s", watch->whose, owner);
    });
    return 0;
}

// Asks the bus who owns the name; until it answers, no signal passes as the name's.
void queryNameOwner(NameWatch* watch)
{
    UnixInitSys* me = watch->binding;
    watch->querySlot = me->sd.sd_bus_slot_unref(watch->querySlot);
    const int r = me->sd.sd_bus_call_method_async(me->dbus->bus, &watch->querySlot, dbusBusName, dbusBusPath,
                                                  dbusBusName, dbusMethodGetNameOwner, onNameOwnerReply, watch, "s",
                                                  watch->name);
    if (r < 0) {
        reportSendFailure(me, watch->queryFailed, r);
    }
}

// NameOwnerChanged(name, old owner, new owner) of a followed name.
int onNameOwnerChanged(sd_bus_message* message, void* userData, sd_bus_error* /*retError*/) noexcept
{
    auto* watch = static_cast<NameWatch*>(userData);
    UnixInitSys* me = watch->binding;
    (void)runGuarded(me, [me, message, watch] {
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        // Sent straight to us, a forged one passes the match rule's sender and arg0.
        if (!isFromExpectedSender(me, message, dbusBusName)) {
            return;
        }
        if (me->sd.sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 ||
            strcmp(name, watch->name) != 0) {
            return;
        }
        setNameOwner(watch, newOwner);
        watch->ownerChanged(me, newOwner);
    });
    return 0;
}

// Follows the name on the current connection: the match first, then the question. An owner that
// changes after the answer is announced by the bus, and the bus answers in order, so the latest
// of the two is the truth.
void watchName(NameWatch* watch)
{
    UnixInitSys* me = watch->binding;
    watch->slot = me->sd.sd_bus_slot_unref(watch->slot);
    watch->refused = false;
    const int r = me->sd.sd_bus_add_match_async(me->dbus->bus, &watch->slot, watch->rule, onNameOwnerChanged,
                                                onNameWatchInstalled, watch);
    if (r < 0) {
        watch->refused = true;
        const uint32_t delayMs = scheduleRetry(me);
        ILog_msg(me->log, LOG_ERR, "Registering dbus signal=%s match failed: %s; asking again in %u ms",
                 dbusSignalNameOwnerChanged, strerror(-r), static_cast<unsigned>(delayMs));
    }
    queryNameOwner(watch);
}

// The manager's name has a new owner (a re-executed or restarted manager), which must be
// subscribed to again, or none.
void managerOwnerChanged(UnixInitSys* me, const char* newOwner)
{
    if (newOwner[0] == '\0') {
        ILog_msg(me->log, LOG_WARNING, "The manager left the system bus; waiting for it to come back");
        return;
    }
    ILog_msg(me->log, LOG_INFO, "The manager is on the system bus (%s): subscribing again", newOwner);
    cancelRetry(me);
    resync(me);
}

// A restarted logind has a new owner: only the sender changes.
void loginOwnerChanged(UnixInitSys* me, const char* newOwner)
{
    ILog_msg(me->log, LOG_DEBUG, "logind's name is owned by %s", newOwner[0] != '\0' ? newOwner : "nobody");
}

void initNameWatches(UnixInitSys* me)
{
    NameWatch* watches = me->dbus->watches;
    watches[UNIX_INIT_SYS_WATCH_MANAGER] = NameWatch{me, dbusSystemdSvc, dbusManagerOwnerMatch, "the manager's",
                                                     MANAGER_OWNER_QUERY_FAILED, managerOwnerChanged, true,
                                                     {}, false, false, nullptr, nullptr};
    watches[UNIX_INIT_SYS_WATCH_LOGIN] = NameWatch{me, dbusLogindSvc, dbusLogindOwnerMatch, "logind's",
                                                   LOGIND_OWNER_QUERY_FAILED, loginOwnerChanged, false,
                                                   {}, false, false, nullptr, nullptr};
}

// Releases the watches' slots of the current connection: the next one asks afresh.
void forgetNameOwners(UnixInitSys* me)
{
    for (NameWatch& watch : me->dbus->watches) {
        watch.slot = me->sd.sd_bus_slot_unref(watch.slot);
        watch.querySlot = me->sd.sd_bus_slot_unref(watch.querySlot);
        watch.known = false;
        watch.owner[0] = '\0';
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
    for (NameWatch& watch : dbus->watches) {
        if (!watch.followed) {
            continue;
        }
        if (watch.refused) {
            watchName(&watch);
        } else if (!watch.known && watch.querySlot == nullptr) {
            queryNameOwner(&watch);
        }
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
    if (me->dbus->link == UnixInitSysLink::RETRY_DUE) {
        setLinkState(me, UnixInitSysLink::UP);
    }
    // Always 0: sd-event would switch a source off for good after an error.
    (void)runGuarded(me, [me] {
        ILog_msg(me->log, LOG_DEBUG, "asking the manager again");
        resync(me);
    });
    return 0;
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

}  // namespace unixinitsys
