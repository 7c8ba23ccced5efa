#pragma once
// Shared by the parts of the event loop: the registry entry and the callback boundary.
#include <cstring>

// Every registry is keyed by a small int (descriptor, signal number, watch id), mostly in a row:
// the key is its own hash, well spread over the buckets, where uthash's default mixes the bytes
// at every look-up, and the syncer's pipe is looked up every round. Defined before uthash is
// included, here only, so every part of the loop hashes its tables alike.
#define HASH_FUNCTION(keyptr, keylen, hashv)                        \
    do {                                                            \
        int kxKey_ = 0;                                             \
        static_assert(sizeof(kxKey_) == sizeof(EvtEntry::fd), "int keys"); \
        memcpy(&kxKey_, (keyptr), sizeof(kxKey_));                  \
        (void)(keylen);                                             \
        (hashv) = static_cast<unsigned>(kxKey_);                    \
    } while (0)
#include <uthash.h>

#include "evt-loop.hpp"
#include "exception/new-record.hpp"

struct EvtEntry {
    int fd;                         // copy of evtRef->fd: the hash key
    EvtRef* evtRef;                 // owned
    UT_hash_handle hh;
};

/*
 * Two libevent priorities. A round's timers and the descriptor events (the syncer's pipe carries
 * the broker's verdict to the feed) come before signals and the bus: libevent runs only the most
 * urgent queue that has a user event, so a flood of signals (400k/s from root) or of bus traffic
 * delays a round by one callback at most instead of starving it. libevent's own signal pipe
 * event is internal at priority 0 and does not hold the queue back.
 */
constexpr int EVT_PRIORITY_SUPERVISION = 0;
constexpr int EVT_PRIORITY_SIGNALS_AND_BUS = 1;
constexpr int EVT_PRIORITY_COUNT = 2;

// Puts a new (not yet added) event at one of the priorities above. Throws EXC_CREATE.
void EvtLoop_setPriority(event* evt, int priority);

// Fills a new registration record (NEW_RECORD, so zeroed): the loop's logger, the kind, the
// registry key and the callback with its userData (borrowed). The kind's own fields are the caller's.
inline void EvtLoop_fillEvtRef(EvtRef* evtRef, const EvtLoop* loop, EvtType type, int key, EvtCallbackFn callback,
                               void* userData)
{
    evtRef->log = loop->log;
    evtRef->type = type;
    evtRef->fd = key;
    evtRef->userData = userData;
    evtRef->callback = callback;
}

// Files evtRef under its fd as the table's newest entry (throws EXC_CREATE when out of memory).
void createListEntryAndAddEventToList(EvtEntry** table, EvtRef* evtRef);

// Runs body, which is called from inside libevent's dispatch: an exception it throws is kept
// as the loop's pending exception (the first one wins) and the loop is told to break, so that
// EvtLoop_run raises it once libevent has returned.
template <typename Body>
void EvtLoop_guardCallback(EvtLoop* loop, Body&& body);

void EvtLoop_keepPendingException(EvtLoop* loop, const ExceptionInfo& exception);

template <typename Body>
void EvtLoop_guardCallback(EvtLoop* loop, Body&& body)
{
    Try {
        body();
    } Catch (e) {
        EvtLoop_keepPendingException(loop, e);
    }
}

// After fork the child shares the parent's epoll and inotify instances (open file descriptions):
// the parent's teardown would remove the child's registrations from them. These give the child
// instances of its own with every registration re-added (EvtLoop_reinit).
void reinitEPoll(EvtLoop* me);
void reinitInotify(EvtLoop* me);

// Teardown steps of EvtLoop_destroy, in the order it calls them.
void destroyInotifyList(EvtLoop* me);
void destroyEPollList(EvtLoop* me);
void destroySignalList(EvtLoop* me);
void destroyDBusSignal(EvtLoop* me);
