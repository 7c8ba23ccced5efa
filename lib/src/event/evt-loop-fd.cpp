// Descriptor and file-change events. libevent knows one descriptor per kind: the loop's epoll
// instance, which gathers every registered descriptor (level-triggered), and its inotify instance,
// which gathers every watched file.
// An epoll dispatch serves at most one user callback: whatever is still ready keeps the instance
// readable and is served in libevent's next round. An inotify dispatch serves every record of its
// read, in order: the read takes the records out of the kernel's queue, so a record left unserved
// would be a change lost for good.
#include "evt-loop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

#include <event2/event.h>

#include "evt-loop-internal.hpp"
#include "file/OwnedFd.hpp"

namespace {

// Bounds the stack array of a dispatch; with level-triggered registrations a descriptor beyond
// it is simply reported in a later round.
constexpr int EPOLL_EVENTS_PER_DISPATCH = 64;
constexpr size_t INOTIFY_BUFFER_SIZE = 32768;

struct EventDeleter {
    void operator()(event* evt) const { event_free(evt); }
};
using OwnedEvent = std::unique_ptr<event, EventDeleter>;

template <typename Fn>
class ScopeExit {
public:
    explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
    ~ScopeExit()
    {
        if (armed_) {
            fn_();
        }
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    void dismiss() { armed_ = false; }

private:
    Fn fn_;
    bool armed_ = true;
};

void epollEventCallbackFn(evutil_socket_t /*fd*/, short /*events*/, void* ctx)
{
    kx_assert(ctx != NULL);
    auto* me = static_cast<EvtLoop*>(ctx);
    EvtLoop_guardCallback(me, [me] {
        epoll_event events[EPOLL_EVENTS_PER_DISPATCH];
        // Never 0 (EINVAL): a readiness left over after the last unregistration still drains here.
        const int capacity = std::clamp(me->epollCount, 1, EPOLL_EVENTS_PER_DISPATCH);
        // No waiting: libevent saw the instance readable, but an earlier callback of this round
        // may have drained or unregistered the ready descriptor, and blocking here would stall
        // the whole loop (and a signal would end the wait with EINTR).
        const int count = epoll_wait(me->epollFd, events, capacity, 0);
        if (count == -1) {
            const int err = errno;
            Throw(EXC_READ, "epoll_wait error %d: %s", err, strerror(err));
        }
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            EvtEntry* entryRef = nullptr;
            HASH_FIND_INT(me->epollTable, &fd, entryRef);
            if (entryRef == nullptr) {
                ILog_msg(me->log, LOG_WARNING, "Received epoll callback of unregistered file descriptor %d", fd);
                continue;
            }
            kx_assert(entryRef->evtRef->fd == events[i].data.fd);
            EvtRef* evtRef = entryRef->evtRef;
            if (evtRef->callback == nullptr) {
                continue;
            }
            ILog_msg(me->log, LOG_DEBUG, "Calling epoll callback for file with fd=%d", fd);
            evtRef->callback(evtRef->userData);
            return;
        }
    });
}

void filesystemChangedEventCallbackFn(evutil_socket_t /*fd*/, short /*events*/, void* ctx)
{
    kx_assert(ctx != NULL);
    auto* me = static_cast<EvtLoop*>(ctx);
    EvtLoop_guardCallback(me, [me] {
        alignas(inotify_event) char buffer[INOTIFY_BUFFER_SIZE];
        const ssize_t length = read(me->inotifyFd, buffer, sizeof(buffer));
        if (length < 0) {
            const int err = errno;
            Throw(EXC_READ, "inotify read error %d: %s", err, strerror(err));
        }
        ssize_t offset = 0;
        while (offset < length) {
            const auto* inotfiyEventRef = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + inotfiyEventRef->len);
            // A watch on a file, not a directory, carries no name.
            const char* name = inotfiyEventRef->len > 0 ? inotfiyEventRef->name : "";
            const int wd = inotfiyEventRef->wd;
            EvtEntry* entryRef = nullptr;
            HASH_FIND_INT(me->inotifyTable, &wd, entryRef);
            if (entryRef == nullptr) {
                ILog_msg(me->log, LOG_WARNING, "Received inotify callback of unregistered file %s", name);
                continue;
            }
            kx_assert(entryRef->evtRef->fd == inotfiyEventRef->wd);
            EvtRef* evtRef = entryRef->evtRef;
            if (evtRef->callback == nullptr) {
                continue;
            }
            ILog_msg(me->log, LOG_DEBUG, "Test: File %s was modified", name);
            ILog_msg(me->log, LOG_DEBUG, "Calling inotify callback for file %s", evtRef->filePath);
            // Looked up afresh for every record: a callback may unregister a later record's file.
            evtRef->callback(evtRef->userData);
        }
    });
}

// The libevent read event on a kind's own instance, already added to the base.
OwnedEvent addInstanceEvent(EvtLoop* me, int fd, event_callback_fn callback, const char* createFailure,
                            const char* addFailure)
{
    OwnedEvent evt(event_new(me->base, fd, EV_READ | EV_PERSIST, callback, me));
    if (!evt) {
        Throw(EXC_CREATE, "%s", createFailure);
    }
    EvtLoop_setPriority(evt.get(), EVT_PRIORITY_SUPERVISION);
    if (event_add(evt.get(), nullptr) != 0) {
        Throw(EXC_ADD, "%s", addFailure);
    }
    return evt;
}

OwnedEvent addEPollEvent(EvtLoop* me, int epollFd)
{
    return addInstanceEvent(me, epollFd, epollEventCallbackFn, "Creating epoll event with libevent",
                            "Adding created epoll to event loop");
}

OwnedEvent addInotifyEvent(EvtLoop* me, int inotifyFd)
{
    return addInstanceEvent(me, inotifyFd, filesystemChangedEventCallbackFn, "Creating inotify event with libevent",
                            "Adding created inotify to event loop");
}

void addToEPoll(int epollFd, int fd, uint32_t mask)
{
    epoll_event registration{};
    registration.events = mask;
    registration.data.fd = fd;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &registration) != 0) {
        Throw(EXC_ADD, "Cannot add file descriptor (%d) to epoll: %s", fd, strerror(errno));
    }
}

void setUpEPoll(EvtLoop* me)
{
    OwnedFd epollFd(epoll_create1(0));
    if (epollFd.get() < 0) {
        Throw(EXC_CREATE, "Creating epoll: %s", strerror(errno));
    }
    OwnedEvent evt = addEPollEvent(me, epollFd.get());
    me->epollFd = epollFd.release();
    me->epollEvt = evt.release();
    ILog_msg(me->log, LOG_DEBUG, "added epoll fd (%d) to event loop", me->epollFd);
}

void setUpInotify(EvtLoop* me)
{
    OwnedFd inotifyFd(inotify_init());
    if (inotifyFd.get() < 0) {
        Throw(EXC_CREATE, "Creating inotify: %s", strerror(errno));
    }
    OwnedEvent evt = addInotifyEvent(me, inotifyFd.get());
    me->inotifyFd = inotifyFd.release();
    me->inotifyEvt = evt.release();
    ILog_msg(me->log, LOG_DEBUG, "added inotify fd (%d) to event loop", me->inotifyFd);
}

bool isWatchShared(const EvtLoop* me, int wd)
{
    EvtEntry* entryRef = nullptr;
    HASH_FIND_INT(me->inotifyTable, &wd, entryRef);
    return entryRef != nullptr;
}

void removeEPollElement(EvtLoop* me, EvtEntry* entryRef)
{
    kx_assert(me != NULL);
    kx_assert(entryRef != NULL);
    // Fails harmlessly when the caller closed the descriptor first: the kernel dropped it then.
    epoll_ctl(me->epollFd, EPOLL_CTL_DEL, entryRef->evtRef->fd, nullptr);
    delete entryRef->evtRef;
    HASH_DEL(me->epollTable, entryRef);
    delete entryRef;
}

void removeInotifyElement(EvtLoop* me, EvtEntry* entryRef)
{
    kx_assert(me != NULL);
    kx_assert(entryRef != NULL);
    const int wd = entryRef->evtRef->fd;
    HASH_DEL(me->inotifyTable, entryRef);
    // The same file registered twice shares one watch descriptor: keep the watch for the other.
    if (!isWatchShared(me, wd)) {
        inotify_rm_watch(me->inotifyFd, wd);
    }
    delete entryRef->evtRef;
    delete entryRef;
}

}  // namespace

void EvtLoop_registerEPollEvent(EvtLoop* evtLoopRef, int fd, EvtCallbackFn callback, bool readable, void* userData)
{
    kx_assert(evtLoopRef != NULL);
    if (evtLoopRef->epollFd == -1) {
        setUpEPoll(evtLoopRef);
    }
    std::unique_ptr<EvtRef> evtRef(NEW_RECORD(EvtRef, "Creating event loop epoll event"));
    EvtLoop_fillEvtRef(evtRef.get(), evtLoopRef, EVT_TYPE_EPOLL, fd, callback, userData);
    // Level-triggered: what a callback leaves unread is reported again.
    evtRef->epollEvents = readable ? EPOLLIN : EPOLLPRI;

    addToEPoll(evtLoopRef->epollFd, fd, evtRef->epollEvents);
    ScopeExit undoAdd([evtLoopRef, fd] { epoll_ctl(evtLoopRef->epollFd, EPOLL_CTL_DEL, fd, nullptr); });
    createListEntryAndAddEventToList(&evtLoopRef->epollTable, evtRef.get());
    undoAdd.dismiss();
    evtRef.release();
    evtLoopRef->epollCount++;
    ILog_msg(evtLoopRef->log, LOG_DEBUG, "event loop epoll event for fd=%d successfully created and added", fd);
}

void EvtLoop_unregisterEPollEvent(EvtLoop* evtLoopRef, int fd)
{
    kx_assert(evtLoopRef != NULL);
    EvtEntry* entryRef = nullptr;
    HASH_FIND_INT(evtLoopRef->epollTable, &fd, entryRef);
    if (entryRef == nullptr) {
        ILog_msg(evtLoopRef->log, LOG_NOTICE, "event loop epoll event with fd=%d was not found for unregistering", fd);
        return;
    }
    kx_assert(entryRef->evtRef->fd == fd);
    removeEPollElement(evtLoopRef, entryRef);
    evtLoopRef->epollCount--;
    ILog_msg(evtLoopRef->log, LOG_DEBUG, "event loop epoll event with fd=%d successfully unregistered", fd);
}

void EvtLoop_registerFilesystemChangeEvent(EvtLoop* evtLoopRef, const char* filePath, EvtCallbackFn callback,
                                           void* userData)
{
    kx_assert(evtLoopRef != NULL);
    if (evtLoopRef->inotifyFd == -1) {
        setUpInotify(evtLoopRef);
    }
    std::unique_ptr<EvtRef> evtRef(NEW_RECORD(EvtRef, "Creating event loop file change event"));
    // Keyed by the watch descriptor once inotify has given it.
    EvtLoop_fillEvtRef(evtRef.get(), evtLoopRef, EVT_TYPE_INOTIFY, -1, callback, userData);
    evtRef->filePath = filePath;

    const int wd = inotify_add_watch(evtLoopRef->inotifyFd, filePath, IN_MODIFY);
    if (wd < 0) {
        Throw(EXC_ADD, "Cannot add file %s to inotify: %s", filePath, strerror(errno));
    }
    evtRef->fd = wd;
    ScopeExit undoWatch([evtLoopRef, wd] {
        if (!isWatchShared(evtLoopRef, wd)) {
            inotify_rm_watch(evtLoopRef->inotifyFd, wd);
        }
    });
    createListEntryAndAddEventToList(&evtLoopRef->inotifyTable, evtRef.get());
    undoWatch.dismiss();
    evtRef.release();
    evtLoopRef->inotifyCount++;
    ILog_msg(evtLoopRef->log, LOG_DEBUG, "event loop file %s successfully created and added", filePath);
}

void EvtLoop_unregisterFileSystemChangeEvent(EvtLoop* evtLoopRef, const char* filePath)
{
    kx_assert(evtLoopRef != NULL);
    kx_assert(filePath != NULL);
    EvtEntry* found = nullptr;
    EvtEntry* entryRef = nullptr;
    EvtEntry* tmp = nullptr;
    HASH_ITER(hh, evtLoopRef->inotifyTable, entryRef, tmp) {
        if (strcmp(entryRef->evtRef->filePath, filePath) == 0) {
            found = entryRef;
            break;
        }
    }
    if (found == nullptr) {
        ILog_msg(evtLoopRef->log, LOG_DEBUG, "event loop file %s was not found", filePath);
        return;
    }
    removeInotifyElement(evtLoopRef, found);
    evtLoopRef->inotifyCount--;
    ILog_msg(evtLoopRef->log, LOG_DEBUG, "event loop file %s successfully unregistered", filePath);
}

namespace {

// One kind's teardown: every registration in insertion order, then the kind's libevent event
// and its instance, which go last so that the removals above still reach the instance.
void destroyInstanceList(EvtLoop* me, EvtEntry*& table, int& count, int& instanceFd, event*& instanceEvt,
                         void (*removeElement)(EvtLoop*, EvtEntry*))
{
    EvtEntry* entryRef = nullptr;
    EvtEntry* tmp = nullptr;
    HASH_ITER(hh, table, entryRef, tmp) {
        removeElement(me, entryRef);
    }
    count = 0;
    if (instanceFd != -1) {
        if (instanceEvt != nullptr) {
            event_del(instanceEvt);
            event_free(instanceEvt);
            instanceEvt = nullptr;
        }
        close(instanceFd);
        instanceFd = -1;
    }
}

}  // namespace

void destroyEPollList(EvtLoop* me)
{
    destroyInstanceList(me, me->epollTable, me->epollCount, me->epollFd, me->epollEvt, removeEPollElement);
}

void destroyInotifyList(EvtLoop* me)
{
    destroyInstanceList(me, me->inotifyTable, me->inotifyCount, me->inotifyFd, me->inotifyEvt, removeInotifyElement);
}

void reinitEPoll(EvtLoop* me)
{
    if (me->epollFd == -1) {
        return;
    }
    // Built completely before the swap: a failure leaves the loop on the instance it had.
    OwnedFd epollFd(epoll_create1(0));
    if (epollFd.get() < 0) {
        Throw(EXC_CREATE, "Creating epoll: %s", strerror(errno));
    }
    EvtEntry* entryRef = nullptr;
    EvtEntry* tmp = nullptr;
    HASH_ITER(hh, me->epollTable, entryRef, tmp) {
        addToEPoll(epollFd.get(), entryRef->evtRef->fd, entryRef->evtRef->epollEvents);
    }
    OwnedEvent evt = addEPollEvent(me, epollFd.get());

    // Closes only this process's reference: the parent keeps the old instance to itself.
    event_free(me->epollEvt);
    close(me->epollFd);
    me->epollFd = epollFd.release();
    me->epollEvt = evt.release();
}

void reinitInotify(EvtLoop* me)
{
    if (me->inotifyFd == -1) {
        return;
    }
    OwnedFd inotifyFd(inotify_init());
    if (inotifyFd.get() < 0) {
        Throw(EXC_CREATE, "Creating inotify: %s", strerror(errno));
    }
    // The new watch descriptors go into the records first; the table (keyed by the entries'
    // copies) is re-keyed only once every watch and the event are in place.
    ScopeExit restoreKeys([me] {
        EvtEntry* entryRef = nullptr;
        EvtEntry* tmp = nullptr;
        HASH_ITER(hh, me->inotifyTable, entryRef, tmp) {
            entryRef->evtRef->fd = entryRef->fd;
        }
    });
    EvtEntry* entryRef = nullptr;
    EvtEntry* tmp = nullptr;
    HASH_ITER(hh, me->inotifyTable, entryRef, tmp) {
        const int wd = inotify_add_watch(inotifyFd.get(), entryRef->evtRef->filePath, IN_MODIFY);
        if (wd < 0) {
            Throw(EXC_ADD, "Cannot add file %s to inotify: %s", entryRef->evtRef->filePath, strerror(errno));
        }
        entryRef->evtRef->fd = wd;
    }
    OwnedEvent evt = addInotifyEvent(me, inotifyFd.get());
    restoreKeys.dismiss();

    // Moved over in insertion order, so unregistering keeps finding the oldest match first.
    EvtEntry* rekeyed = nullptr;
    HASH_ITER(hh, me->inotifyTable, entryRef, tmp) {
        HASH_DEL(me->inotifyTable, entryRef);
        entryRef->fd = entryRef->evtRef->fd;
        HASH_ADD_INT(rekeyed, fd, entryRef);
    }
    me->inotifyTable = rekeyed;

    event_free(me->inotifyEvt);
    close(me->inotifyFd);
    me->inotifyFd = inotifyFd.release();
    me->inotifyEvt = evt.release();
}
