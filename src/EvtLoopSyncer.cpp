// The syncer's pipe: senders on the loop's thread write one whole record per write(), the loop
// reads it back in a later dispatch. A pipe write of 40 bytes is atomic (below PIPE_BUF), so
// records never interleave; reads may still come back short and are completed across calls.
#include "EvtLoopSyncer.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <syslog.h>
#include <unistd.h>
#include <utility>

#include "exception/exception-posix.hpp"
#include "file/OwnedFd.hpp"

namespace {

constexpr uint32_t SYNC_EVENT_SIZE = sizeof(SyncEvent);
constexpr uint32_t MAX_EVT_SIZE = 128;
static_assert(SYNC_EVENT_SIZE <= MAX_EVT_SIZE, "a record must fit the receive buffer");

// One receive state per process: the program has a single syncer, and records are only ever
// read on the loop's thread. Aligned so that the owner may read the bytes as a SyncEvent.
alignas(SyncEvent) uint8_t receiveBuffer[MAX_EVT_SIZE];
uint32_t receivedCount = 0;

// Blocking on purpose: the only sender runs on the loop that drains the pipe, one record per
// ping round, so the pipe (room for 1638 records) cannot fill up while the loop is alive.
void writeSyncEvent(int fd, const void* buffer, uint32_t size)
{
    errno = 0;
    const ssize_t written = write(fd, buffer, size);
    if (written != static_cast<ssize_t>(size)) {
        Throw(EXC_WRITE, "Could not write sync event: %s", strerror(errno));
    }
}

void mockWriteSyncEvent(int /*fd*/, const void* buffer, uint32_t /*size*/)
{
    kx_assert(buffer != NULL);
}

// Runs inside the loop's guarded dispatch: a Throw here, or from the owner's callback, is
// carried out of EvtLoop_run by the loop.
void syncPipeCallbackFn(void* userData)
{
    auto* me = static_cast<EvtLoopSyncer*>(userData);
    ILog_msg(me->log, LOG_DEBUG, "event loop sync triggered");
    // A new record: only its own bytes are ever read.
    if (receivedCount == 0) {
        memset(receiveBuffer, 0, SYNC_EVENT_SIZE);
    }
    const uint32_t wanted = SYNC_EVENT_SIZE - receivedCount;
    const ssize_t got = read(me->fdRead, receiveBuffer + receivedCount, wanted);
    if (got < 0) {
        // Nothing there after all (another holder of the read end, e.g. a forked process, took
        // it) or a signal: the held bytes stay, the level-triggered registration calls again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return;
        }
        Throw(EXC_READ, "Could not read sync event: %s", strerror(errno));
    }
    if (static_cast<uint32_t>(got) == wanted) {
        // Reset before the callback: if it throws, the next record must not land behind this one.
        receivedCount = 0;
        if (me->syncCallbackFunction != nullptr) {
            ILog_msg(me->log, LOG_DEBUG, "calling registered sync event callback...");
            me->syncCallbackFunction(receiveBuffer, SYNC_EVENT_SIZE, me->userData);
        }
        return;
    }
    ILog_msg(me->log, LOG_DEBUG, "not all data read (%d of %d - evtSize=%d)", static_cast<int>(got),
             static_cast<int>(wanted), static_cast<int>(SYNC_EVENT_SIZE));
    receivedCount += static_cast<uint32_t>(got);
}

void setupSyncPipe(EvtLoopSyncer* me)
{
    kx_assert(me != NULL);
    if (me->syncCallbackFunction == nullptr) {
        return;
    }
    // No close-on-exec: the daemon forks but never executes another program.
    int fds[2];
    if (pipe(fds) != 0) {
        const int err = errno;
        Throw(EXC_CREATE, "Cannot create sync pipe for event-loop syncer: %d - %s", err, strerror(err));
    }
    OwnedFd readEnd(fds[0]);
    OwnedFd writeEnd(fds[1]);

    const int flags = fcntl(readEnd.get(), F_GETFL);
    if (flags < 0) {
        const int err = errno;
        Throw(EXC_READ, "Cannot read pipe flags: %d - %s", err, strerror(err));
    }
    // Non-blocking read end: the loop only calls in when data is ready, but if the data is gone
    // by then (a forked process shares the read end) a read must return, not stall the loop.
    if (fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        const int err = errno;
        Throw(EXC_WRITE, "Cannot write pipe flags: %d - %s", err, strerror(err));
    }
    ILog_msg(me->log, LOG_DEBUG, "EvtLoopSyncer file descriptors: fdRead=%d, fdWrite=%d", readEnd.get(),
             writeEnd.get());
    EvtLoop_registerEPollEvent(me->evtLoopRef, readEnd.get(), syncPipeCallbackFn, true, me);
    me->fdRead = readEnd.release();
    me->fdWrite = writeEnd.release();
}

class CallbackRestore {
public:
    explicit CallbackRestore(EvtLoopSyncer* me)
        : me_(me), callback_(me->syncCallbackFunction), userData_(me->userData)
    {
    }
    ~CallbackRestore()
    {
        if (me_ != nullptr) {
            me_->syncCallbackFunction = callback_;
            me_->userData = userData_;
        }
    }
    CallbackRestore(const CallbackRestore&) = delete;
    CallbackRestore& operator=(const CallbackRestore&) = delete;
    void dismiss() { me_ = nullptr; }

private:
    EvtLoopSyncer* me_;
    SyncEventCallbackFn callback_;
    void* userData_;
};

void destroySyncPipe(EvtLoopSyncer* me)
{
    if (me->syncCallbackFunction == nullptr) {
        return;
    }
    // The loop's registration stays until the loop goes: closing the read end already took it
    // out of the kernel's epoll set.
    if (me->fdRead >= 0) {
        close(me->fdRead);
    }
    if (me->fdWrite >= 0) {
        close(me->fdWrite);
    }
    me->fdRead = -1;
    me->fdWrite = -1;
}

}  // namespace

EvtLoopSyncer* EvtLoopSyncer_create(ILog* log, EvtLoop* evtLoopRef, SyncEventCallbackFn callback, void* userData)
{
    kx_assert(evtLoopRef != NULL);
    std::unique_ptr<EvtLoopSyncer> me(new (std::nothrow) EvtLoopSyncer{});
    if (!me) {
        Throw(EXC_CREATE, "Could not create EvtLoop Syncer instance");
    }
    me->evtLoopRef = evtLoopRef;
    me->log = log;
    // Not 0: a send before the first callback must fail on a bad descriptor, not reach stdin.
    me->fdRead = -1;
    me->fdWrite = -1;
    me->maxEvtSize = MAX_EVT_SIZE;
    me->syncCallbackFunction = callback;
    me->userData = userData;
    me->writeFn = writeSyncEvent;
    setupSyncPipe(me.get());
    ILog_msg(log, LOG_DEBUG, "EvtLoopSyncer created and ready");
    return me.release();
}

void EvtLoopSyncer_destroy(EvtLoopSyncer* me)
{
    if (me == nullptr) {
        return;
    }
    destroySyncPipe(me);
    delete me;
}

void EvtLoopSyncer_setSyncCallbackFunction(EvtLoopSyncer* me, SyncEventCallbackFn callback, void* userData)
{
    kx_assert(me != NULL);
    const bool hadCallback = me->syncCallbackFunction != nullptr;
    // A failed pipe set-up leaves the syncer as it was, so that a later call tries again.
    CallbackRestore restore(me);
    me->syncCallbackFunction = callback;
    me->userData = userData;
    if (!hadCallback) {
        setupSyncPipe(me);
    }
    restore.dismiss();
    ILog_msg(me->log, LOG_INFO, "Successfully set EvtLoopSyncer callback function");
}

void EvtLoopSyncer_syncEvent(EvtLoopSyncer* me, uint32_t id, const void* payload, uint32_t size)
{
    kx_assert(me != NULL);
    if (size > SYNC_EVENT_PAYLOAD_SIZE) {
        Throw(EXC_TOO_LARGE, "Event size (%u) too high, MAX = %u", size, me->maxEvtSize);
    }
    SyncEvent event{};
    event.id = id;
    event.size = size;
    if (size > 0) {
        memcpy(event.payload, payload, size);
    }
    me->writeFn(me->fdWrite, &event, SYNC_EVENT_SIZE);
    ILog_msg(me->log, LOG_DEBUG, "Sync event (id=%u) sent (eventSize=%u)", id, SYNC_EVENT_SIZE);
}

void EvtLoopSyncer_enableMockedWrite(EvtLoopSyncer* me, bool enable)
{
    kx_assert(me != NULL);
    me->writeFn = enable ? mockWriteSyncEvent : writeSyncEvent;
}
