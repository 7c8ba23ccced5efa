// The loop's core: the libevent base and its life cycle, the signal registry, the registry insert
// shared by every kind, and the point where a callback's exception leaves the loop.
#include "evt-loop.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/signalfd.h>
#include <unistd.h>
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

// Raised by the kernel for the instruction that runs: blocked, such a signal would end the
// process at once; these keep libevent's handler (and the manager's fault report in front).
bool isSynchronousSignal(int sigNbr)
{
    switch (sigNbr) {
    case SIGSEGV:
    case SIGILL:
    case SIGFPE:
    case SIGBUS:
    case SIGTRAP:
    case SIGSYS:
    case SIGABRT:
        return true;
    default:
        return false;
    }
}

bool isSlotSignal(int sigNbr)
{
    return sigNbr > 0 && sigNbr < NSIG;
}

bool holdsSlot(const EvtLoop* me, int sigNbr)
{
    return isSlotSignal(sigNbr) && sigismember(&me->signalFdMask, sigNbr) == 1;
}

void callSignalEntry(EvtLoop* me, int sigNbr)
{
    EvtEntry* entryRef = nullptr;
    HASH_FIND_INT(me->signalTable, &sigNbr, entryRef);
    if (entryRef != nullptr) {
        EvtRef* evtRef = entryRef->evtRef;
        if (evtRef->callback != nullptr) {
            // May unregister this very signal: nothing of the entry is used afterwards.
            evtRef->callback(evtRef->userData);
        }
        return;
    }
    if (holdsSlot(me, sigNbr)) {
        // Copied first: the callback may unregister this very signal.
        const EvtSignalSlot slot = me->signalSlots[sigNbr];
        if (slot.callback != nullptr) {
            slot.callback(slot.userData);
        }
        return;
    }
    ILog_msg(me->log, LOG_WARNING, "Received signal callback of unregistered signal %d", sigNbr);
}

// What was pending when the descriptor was read is one round: served together (an ending
// signal lets the others of its round run first), at most a bounded batch, the rest next time
// after the timers that are due by then.
constexpr size_t SIGNALFD_BATCH = sizeof(EvtLoop::readSignals) / sizeof(EvtLoop::readSignals[0]);

void signalFdCallbackFn(evutil_socket_t fd, short /*events*/, void* ctx)
{
    kx_assert(ctx != NULL);
    auto* me = static_cast<EvtLoop*>(ctx);
    EvtLoop_guardCallback(me, [me, fd] {
        if (me->readSignalNext >= me->readSignalCount) {
            signalfd_siginfo infos[SIGNALFD_BATCH];
            me->readSignalCount = 0;
            me->readSignalNext = 0;
            const ssize_t length = read(fd, infos, sizeof(infos));
            if (length < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    return;
                }
                Throw(EXC_READ, "Reading the loop's signalfd: %s", strerror(errno));
            }
            const size_t count = static_cast<size_t>(length) / sizeof(signalfd_siginfo);
            for (size_t i = 0; i < count; ++i) {
                me->readSignals[i] = static_cast<int>(infos[i].ssi_signo);
            }
            me->readSignalCount = static_cast<int>(count);
        }
        while (me->readSignalNext < me->readSignalCount) {
            callSignalEntry(me, me->readSignals[me->readSignalNext++]);
        }
    });
    // A callback threw: the rest of its round is served at the next run of the loop.
    if (me->readSignalNext < me->readSignalCount && me->signalFdEvt != nullptr) {
        event_active(me->signalFdEvt, EV_READ, 0);
    }
}

void closeSignalFd(EvtLoop* me)
{
    if (me->signalFdEvt != nullptr) {
        event_free(me->signalFdEvt);
        me->signalFdEvt = nullptr;
    }
    if (me->signalFd >= 0) {
        close(me->signalFd);
        me->signalFd = -1;
    }
}

// (Re)creates the loop's signalfd with the current mask and its read event; closes the one before.
void openSignalFd(EvtLoop* me)
{
    closeSignalFd(me);
    me->signalFd = signalfd(-1, &me->signalFdMask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (me->signalFd < 0) {
        Throw(EXC_CREATE, "Creating the loop's signalfd: %s", strerror(errno));
    }
    me->signalFdEvt = event_new(me->base, me->signalFd, EV_READ | EV_PERSIST, signalFdCallbackFn, me);
    if (me->signalFdEvt == nullptr) {
        Throw(EXC_CREATE, "Creating the signalfd event with libevent");
    }
    EvtLoop_setPriority(me->signalFdEvt, EVT_PRIORITY_SIGNALS_AND_BUS);
    if (event_add(me->signalFdEvt, nullptr) != 0) {
        Throw(EXC_ADD, "Adding the signalfd event to the event loop");
    }
}

void takeThroughSignalFd(EvtLoop* me, int sigNbr)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sigNbr);
    sigset_t current;
    sigprocmask(SIG_BLOCK, &one, &current);
    if (sigismember(&current, sigNbr) == 1) {
        sigaddset(&me->blockedBefore, sigNbr);
    }
    sigaddset(&me->signalFdMask, sigNbr);
    if (me->signalFd < 0) {
        openSignalFd(me);
    } else if (signalfd(me->signalFd, &me->signalFdMask, 0) < 0) {
        Throw(EXC_ADD, "Adding signal %d to the loop's signalfd: %s", sigNbr, strerror(errno));
    }
}

// Pending ones are taken first: unblocked, they would take their default action.
void releaseFromSignalFd(EvtLoop* me, int sigNbr)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sigNbr);
    sigdelset(&me->signalFdMask, sigNbr);
    if (sigisemptyset(&me->signalFdMask) != 0) {
        // No signal left to take: a loop with nothing else to wait for ends.
        closeSignalFd(me);
    } else if (me->signalFd >= 0) {
        (void)signalfd(me->signalFd, &me->signalFdMask, 0);
    }
    if (sigismember(&me->blockedBefore, sigNbr) == 1) {
        sigdelset(&me->blockedBefore, sigNbr);
        return;
    }
    const timespec none{};
    while (sigtimedwait(&one, nullptr, &none) == sigNbr) {
    }
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
}

// The signal stays with the signalfd: an entry of the table that has no event of its own is a
// second registration of a number whose slot holds the first.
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

void releaseSlot(EvtLoop* me, int sigNbr)
{
    me->signalSlots[sigNbr] = EvtSignalSlot{};
    releaseFromSignalFd(me, sigNbr);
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
    for (int sigNbr = 1; sigNbr < NSIG; ++sigNbr) {
        if (holdsSlot(me, sigNbr)) {
            releaseSlot(me, sigNbr);
        }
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
    me->signalFd = -1;
    sigemptyset(&me->signalFdMask);
    sigemptyset(&me->blockedBefore);

    // libevent's default clock is CLOCK_MONOTONIC_COARSE, which moves in steps of a kernel tick
    // (4 ms on many kernels): timers then fire up to a tick early or late, and a schedule of
    // checks against a watchdog jitters by as much. The precise clock reads CLOCK_MONOTONIC. On
    // epoll it also re-arms a timerfd before every wait, three system calls a round: poll()
    // takes the timeout itself, rounded up to the next millisecond, so a timer is never early. It
    // is late by that rounding and by the kernel's slack on a wait (0.1% of it, at most 100 ms:
    // about 4 ms before a check at the default 4 s interval), far inside the tenth of the timeout
    // that an accepted interval leaves as margin; the timerfd has no slack, but costs those calls.
    // The loop watches a handful of descriptors (the descriptor events sit behind one epoll
    // descriptor of their own), where poll costs no more than epoll.
    event_config* config = event_config_new();
    if (config == nullptr) {
        Throw(EXC_CREATE, "Creating a new event loop base");
    }
    (void)event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
    (void)event_config_avoid_method(config, "epoll");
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
    closeSignalFd(me);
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
    // A signalfd's readiness is the process' own: the child watches one of its own.
    if (me->signalFd >= 0) {
        openSignalFd(me);
    }
}

void EvtLoop_addBlockedSignals(const EvtLoop* me, sigset_t* set)
{
    kx_assert(me != NULL);
    kx_assert(set != NULL);
    for (int sigNbr = 1; sigNbr < NSIG; ++sigNbr) {
        if (sigismember(&me->signalFdMask, sigNbr) == 1) {
            sigaddset(set, sigNbr);
        }
    }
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
    if (!isSynchronousSignal(sigNbr) && isSlotSignal(sigNbr) && !holdsSlot(evtLoopRef, sigNbr)) {
        evtLoopRef->signalSlots[sigNbr] = EvtSignalSlot{callback, userData};
        // From here the slot holds the registration, also when the signalfd refuses it.
        takeThroughSignalFd(evtLoopRef, sigNbr);
        ILog_msg(evtLoopRef->log, LOG_DEBUG, "event loop signal %d successfully created and added", sigNbr);
        return;
    }
    std::unique_ptr<EvtRef> evtRef(NEW_RECORD(EvtRef, "Creating event loop signal event"));
    EvtLoop_fillEvtRef(evtRef.get(), evtLoopRef, EVT_TYPE_SIGNAL, sigNbr, callback, userData);

    if (!isSynchronousSignal(sigNbr)) {
        // A second registration of a number the signalfd takes already (or no signal at all).
        createListEntryAndAddEventToList(&evtLoopRef->signalTable, evtRef.get());
        evtRef.release();
        ILog_msg(evtLoopRef->log, LOG_DEBUG, "event loop signal %d successfully created and added", sigNbr);
        return;
    }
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
    if (entryRef != nullptr) {
        kx_assert(entryRef->evtRef->fd == signalNbr);
        removeSignalElement(evtLoopRef, entryRef);
    } else if (holdsSlot(evtLoopRef, signalNbr)) {
        releaseSlot(evtLoopRef, signalNbr);
    } else {
        ILog_msg(evtLoopRef->log, LOG_NOTICE, "event loop signal %d was not found for unregistering",
                 signalNbr);
        return;
    }
    ILog_msg(evtLoopRef->log, LOG_DEBUG, "event loop signal %d successfully unregistered", signalNbr);
}
