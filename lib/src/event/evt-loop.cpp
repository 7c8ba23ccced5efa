// The loop's core: the libevent base and its life cycle, the signal registry, the registry insert
// shared by every kind, and the point where a callback's exception leaves the loop.
#include "evt-loop.hpp"

#include <csignal>
#include <memory>
#include <new>
#include <syslog.h>

#include <event2/event.h>

#include "evt-loop-internal.hpp"

namespace {

struct LoopDeleter {
    void operator()(EvtLoop* me) const { EvtLoop_destroy(me); }
};

struct EventDeleter {
    void operator()(event* evt) const { event_free(evt); }
};

void exitCallbackFn(evutil_socket_t /*fd*/, short /*events*/, void* ctx)
{
    event_base_loopbreak(static_cast<EvtLoop*>(ctx)->base);
}

/*
 * Lets the callbacks of this round finish, then leaves event_base_loop with 0. Not
 * event_base_loopexit: its event has libevent's middle priority, and a descriptor that stays
 * ready at the higher one would keep the exit out for ever. The loop's own exit event goes at the
 * end of the queue that runs now (the highest when called from outside a callback), so that
 * what this round activated before it still runs.
 */
void endAfterRound(EvtLoop* me)
{
    const event* running = event_base_get_running_event(me->base);
    // Refused while the exit is already active: it stays where it was queued first.
    (void)event_priority_set(me->exitEvt, running != nullptr ? event_get_priority(running) : EVT_PRIORITY_SUPERVISION);
    event_active(me->exitEvt, EV_TIMEOUT, 0);
}

// SIGINT, SIGTERM and SIGQUIT: let the callbacks of this round finish, then leave event_base_loop with 0.
void terminationSignalCallbackFn(void* userData)
{
    auto* me = static_cast<EvtLoop*>(userData);
    EvtLoop_guardCallback(me, [me] {
        ILog_msg(me->log, LOG_DEBUG, "Terminating application");
        endAfterRound(me);
    });
}

// libevent caught the signal in its handler and defers this call to the loop, so the user
// callback runs outside signal-handler context.
void signalEventCallbackFn(evutil_socket_t sigNbr, short /*events*/, void* ctx)
{
    kx_assert(ctx != NULL);
    auto* me = static_cast<EvtLoop*>(ctx);
    EvtLoop_guardCallback(me, [me, sigNbr] {
        EvtEntry* entryRef = nullptr;
        const int key = sigNbr;
        HASH_FIND_INT(me->signalTable, &key, entryRef);
        if (entryRef == nullptr) {
            ILog_msg(me->log, LOG_WARNING, "Received signal callback of unregistered signal %d", key);
            return;
        }
        kx_assert(entryRef->evtRef->fd == sigNbr);
        EvtRef* evtRef = entryRef->evtRef;
        if (evtRef->callback != nullptr) {
            // May unregister this very signal: nothing of the entry is used afterwards.
            evtRef->callback(evtRef->userData);
        }
    });
}

void removeSignalElement(EvtLoop* me, EvtEntry* entryRef)
{
    kx_assert(me != NULL);
    kx_assert(entryRef != NULL);
    EvtRef* evtRef = entryRef->evtRef;
    if (evtRef != nullptr) {
        if (evtRef->evt != nullptr) {
            // The last event of a signal gives its disposition back to what it was before.
            event_del(evtRef->evt);
            event_free(evtRef->evt);
        }
        delete evtRef;
    }
    HASH_DEL(me->signalTable, entryRef);
    delete entryRef;
}

}  // namespace

void createListEntryAndAddEventToList(EvtEntry** table, EvtRef* evtRef)
{
    kx_assert(evtRef != NULL);
    auto* entryRef = new (std::nothrow) EvtEntry{};
    if (entryRef == nullptr) {
        Throw(EXC_CREATE, "Cannot allocate hash table entry for fd=%d", evtRef->fd);
    }
    entryRef->fd = evtRef->fd;
    entryRef->evtRef = evtRef;
    // The hash macros assign the head through its own type: work on a plain pointer.
    EvtEntry* head = *table;
    HASH_ADD_INT(head, fd, entryRef);
    *table = head;
}

void EvtLoop_keepPendingException(EvtLoop* loop, const ExceptionInfo& exception)
{
    kx_assert(loop != NULL);
    // The first failure is the cause; later ones of the same round are its consequences.
    if (!loop->hasPendingException) {
        loop->pendingException = exception;
        loop->hasPendingException = true;
    }
    // Not loopexit: the rest of this round must not run on top of the failure.
    event_base_loopbreak(loop->base);
}

void EvtLoop_setPriority(event* evt, int priority)
{
    kx_assert(evt != NULL);
    if (event_priority_set(evt, priority) != 0) {
        Throw(EXC_CREATE, "Setting the priority %d of a libevent event", priority);
    }
}

void destroySignalList(EvtLoop* me)
{
    EvtEntry* entryRef = nullptr;
    EvtEntry* tmp = nullptr;
    HASH_ITER(hh, me->signalTable, entryRef, tmp) {
        removeSignalElement(me, entryRef);
    }
}

EvtLoop* EvtLoop_create(ILog* log, bool withTermSignals)
{
    // Until it is handed out, a throw halfway tears down what was built.
    std::unique_ptr<EvtLoop, LoopDeleter> me(new (std::nothrow) EvtLoop{});
    if (!me) {
        Throw(EXC_CREATE, "Creating event loop instance");
    }
    me->log = log;
    me->withTermSignals = withTermSignals;
    me->epollFd = -1;
    me->inotifyFd = -1;
    me->dbusFd = -1;

    // libevent's default clock is CLOCK_MONOTONIC_COARSE, which moves in steps of a kernel tick
    // (4 ms on many kernels): timers then fire up to a tick early or late, and a schedule of
    // checks against a watchdog jitters by as much. The precise clock arms a timerfd instead.
    event_config* config = event_config_new();
    if (config == nullptr) {
        Throw(EXC_CREATE, "Creating a new event loop base");
    }
    (void)event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
    me->base = event_base_new_with_config(config);
    event_config_free(config);
    if (me->base == nullptr) {
        Throw(EXC_CREATE, "Creating a new event loop base");
    }
    if (event_base_priority_init(me->base, EVT_PRIORITY_COUNT) != 0) {
        Throw(EXC_CREATE, "Setting the priorities of the event loop base");
    }
    me->exitEvt = event_new(me->base, -1, 0, exitCallbackFn, me.get());
    if (me->exitEvt == nullptr) {
        Throw(EXC_CREATE, "Creating the exit event of the event loop");
    }
    ILog_msg(log, LOG_DEBUG, "event loop supported features: 0x%X",
             static_cast<unsigned>(event_base_get_features(me->base)));

    me->signalTable = nullptr;
    me->epollTable = nullptr;
    me->inotifyTable = nullptr;
    me->dbusTable = nullptr;

    if (withTermSignals) {
        EvtLoop_registerSignalEvent(me.get(), SIGINT, terminationSignalCallbackFn, me.get());
        EvtLoop_registerSignalEvent(me.get(), SIGTERM, terminationSignalCallbackFn, me.get());
        EvtLoop_registerSignalEvent(me.get(), SIGQUIT, terminationSignalCallbackFn, me.get());
    }
    ILog_msg(log, LOG_DEBUG, "Successfully created an event loop%s",
             withTermSignals ? " (including termination signals)" : "");
    return me.release();
}

void EvtLoop_destroy(EvtLoop* me)
{
    if (me == nullptr) {
        return;
    }
    destroyInotifyList(me);
    destroyEPollList(me);
    destroySignalList(me);
    destroyDBusSignal(me);
    if (me->exitEvt != nullptr) {
        event_free(me->exitEvt);
    }
    if (me->base != nullptr) {
        event_base_free(me->base);
    }
    delete me;
}

void EvtLoop_reinit(EvtLoop* me)
{
    kx_assert(me != NULL);
    // New kernel back-end and signal pipe for libevent itself ...
    if (event_reinit(me->base) != 0) {
        Throw(EXC_REINIT, "Could not reinitialize event loop");
    }
    // ... and for the instances the loop gathers its descriptors and files in.
    reinitEPoll(me);
    reinitInotify(me);
}

int EvtLoop_run(EvtLoop* me)
{
    kx_assert(me != NULL);
    const int result = event_base_loop(me->base, 0);

    if (me->hasPendingException) {
        const ExceptionInfo pending = me->pendingException;
        me->hasPendingException = false;
        me->pendingException = ExceptionInfo{};
        Exception_raise(pending);
    }

    switch (result) {
    case 0:
        ILog_msg(me->log, LOG_DEBUG, "Event loop successfully exited");
        return 0;
    case 1:
        ILog_msg(me->log, LOG_DEBUG, "No more events pending for event loop");
        return 0;
    case -1:
        ILog_msg(me->log, LOG_CRIT, "Internal error of libevent");
        return -1;
    default:
        ILog_msg(me->log, LOG_CRIT, "Unknown error of libevent");
        return result > 0 ? 0 : -1;
    }
}

void EvtLoop_quit(EvtLoop* me)
{
    kx_assert(me != NULL);
    ILog_msg(me->log, LOG_DEBUG, "User called event loop quit");
    endAfterRound(me);
}

void EvtLoop_registerSignalEvent(EvtLoop* evtLoopRef, int sigNbr, EvtCallbackFn callback, void* userData)
{
    kx_assert(evtLoopRef != NULL);
    std::unique_ptr<EvtRef> evtRef(NEW_RECORD(EvtRef, "Creating event loop signal event"));
    EvtLoop_fillEvtRef(evtRef.get(), evtLoopRef, EVT_TYPE_SIGNAL, sigNbr, callback, userData);

    std::unique_ptr<event, EventDeleter> evt(
        event_new(evtLoopRef->base, sigNbr, EV_SIGNAL | EV_PERSIST, signalEventCallbackFn, evtLoopRef));
    if (!evt) {
        Throw(EXC_CREATE, "Creating signal with libevent for %d", sigNbr);
    }
    evtRef->evt = evt.get();
    EvtLoop_setPriority(evt.get(), EVT_PRIORITY_SIGNALS_AND_BUS);

    createListEntryAndAddEventToList(&evtLoopRef->signalTable, evtRef.get());
    evtRef.release();
    event* added = evt.release();

    // From here the table owns the registration, also when libevent refuses it.
    if (event_add(added, nullptr) != 0) {
        Throw(EXC_ADD, "Adding created signal (%d) to event loop", sigNbr);
    }
    ILog_msg(evtLoopRef->log, LOG_DEBUG, "event loop signal %d successfully created and added", sigNbr);
}

void EvtLoop_unregisterSignalEvent(EvtLoop* evtLoopRef, int signalNbr)
{
    kx_assert(evtLoopRef != NULL);
    EvtEntry* entryRef = nullptr;
    HASH_FIND_INT(evtLoopRef->signalTable, &signalNbr, entryRef);
    if (entryRef == nullptr) {
        ILog_msg(evtLoopRef->log, LOG_NOTICE, "event loop signal %d was not found for unregistering",
                 signalNbr);
        return;
    }
    kx_assert(entryRef->evtRef->fd == signalNbr);
    removeSignalElement(evtLoopRef, entryRef);
    ILog_msg(evtLoopRef->log, LOG_DEBUG, "event loop signal %d successfully unregistered", signalNbr);
}
