#pragma once
/*
 * Carries small internal events into the event loop: a sender writes one fixed 40-byte record
 * into a pipe whose read end is a descriptor event of the loop; the loop hands the record to
 * the owner's callback in a later dispatch. The broker pinger posts its verdicts this way.
 */
#include <cstdint>

#include "event/evt-loop.hpp"
#include "logging/ILog.hpp"

constexpr uint32_t SYNC_EVENT_PAYLOAD_SIZE = 32;
constexpr uint32_t SYNC_EVENT_ID_BROKER_PING_STATUS = 1;

struct SyncEvent {
    uint32_t id;
    uint32_t size;                              // payload bytes the sender gave, 0 ... 32
    uint8_t payload[SYNC_EVENT_PAYLOAD_SIZE];   // zero-filled behind the sender's bytes
};
static_assert(sizeof(SyncEvent) == 40, "a sync event is 40 bytes in the pipe");

using SyncEventCallbackFn = void (*)(const void* pData, uint32_t size, void* userData);
using SyncEventWriteFn = void (*)(int fd, const void* buffer, uint32_t size);

struct EvtLoopSyncer {
    EvtLoop* evtLoopRef;                    // borrowed
    ILog* log;                              // borrowed
    int fdRead;                             // owned; -1 while there is no pipe
    int fdWrite;                            // owned; -1 while there is no pipe
    uint32_t maxEvtSize;
    SyncEventCallbackFn syncCallbackFunction;
    void* userData;                         // borrowed, handed back to the callback
    SyncEventWriteFn writeFn;
};

// A syncer whose pipe is registered with evtLoopRef; borrows log, loop and userData, the caller owns
// the result. Throws EXC_CREATE (record, pipe), EXC_READ / EXC_WRITE (pipe flags), EXC_ADD.
[[nodiscard]] EvtLoopSyncer* EvtLoopSyncer_create(ILog* log, EvtLoop* evtLoopRef,
                                                  SyncEventCallbackFn callback, void* userData);
// Closes the pipe and frees the syncer; null is ignored. The pipe's registration stays with the
// loop, which releases it when it goes: destroy the syncer before the loop, as the manager does.
void EvtLoopSyncer_destroy(EvtLoopSyncer* me);
// The function records are handed to in the loop (null: none), with userData (borrowed).
void EvtLoopSyncer_setSyncCallbackFunction(EvtLoopSyncer* me, SyncEventCallbackFn callback, void* userData);
// Writes one 40-byte record {id, size, payload}; payload is copied. Throws EXC_TOO_LARGE, EXC_WRITE.
void EvtLoopSyncer_syncEvent(EvtLoopSyncer* me, uint32_t id, const void* payload, uint32_t size);
// Test hook: true drops every record instead of writing it.
void EvtLoopSyncer_enableMockedWrite(EvtLoopSyncer* me, bool enable);
