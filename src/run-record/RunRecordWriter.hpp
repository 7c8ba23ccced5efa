#pragma once
/*
 * Writes the run's record off the loop. An fsync on flash can take seconds, and /var may not be
 * writable yet (a read-only root early at boot, a /var not mounted): the loop must never wait for
 * it. So the loop hands the record to a slot (a mutex, a copy, a wake-up: no allocation, no file
 * access) and one thread of the writer's own replaces the file: a temp file in the same
 * directory, fsync, rename over the record, fsync of the directory. The newest record wins: one
 * handed over while an older one is written replaces it in the slot.
 *
 * A write that fails is tried again every second (the thread's own timed wait) until it works
 * or a newer record comes. Failures and the first success after them are told to the loop as
 * sync events (SYNC_EVENT_ID_RUN_RECORD, a RunRecordWriteResult), written by the thread straight
 * into the syncer's pipe: the loop logs, the thread never does.
 *
 * The thread is the only one beside the loop: a small stack of its own (locked memory counts
 * every page of it), every signal blocked in it, created after any daemonizing fork (threads do
 * not survive a fork), and nothing in it throws.
 */
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "EvtLoopSyncer.hpp"
#include "run-record/RunRecord.hpp"

constexpr uint32_t SYNC_EVENT_ID_RUN_RECORD = 2;
// A write that failed is tried again after this long.
constexpr uint32_t RUN_RECORD_RETRY_MS = 1000;

// What failed in writing the record.
enum class RunRecordStep : uint8_t {
    None,               // written
    MakeDirectory,
    OpenTemp,
    Write,
    SyncFile,
    Rename,
    SyncDirectory,
    Format,
};

// The payload of a SYNC_EVENT_ID_RUN_RECORD event.
struct RunRecordWriteResult {
    int32_t error;              // errno; 0: written
    uint8_t step;               // RunRecordStep
};
static_assert(sizeof(RunRecordWriteResult) <= SYNC_EVENT_PAYLOAD_SIZE, "the result fits a sync event");

struct RunRecordWriter {
    pthread_mutex_t lock;
    pthread_cond_t wake;                // on CLOCK_MONOTONIC
    RunRecord slot;                     // under lock: the newest record not taken yet
    bool pending;                       // under lock: slot holds one
    bool stopAsked;                     // under lock
    bool finished;                      // under lock: the thread has ended its work
    bool threadRunning;                 // the thread was created and not joined
    pthread_t thread;
    int notifyFd;                       // owned: a duplicate of the syncer's write end; -1 without
    char directory[128];
    char path[160];
    char tempPath[168];
};

// Describes the step and errno of a result, e.g. "creating the directory: Read-only file system".
void RunRecordWriter_describeResult(const RunRecordWriteResult* result, char* text, size_t size);
// A writer for directory (created 0700 when missing) with no thread yet. Throws EXC_CREATE.
[[nodiscard]] RunRecordWriter* RunRecordWriter_create(const char* directory);
// Starts the thread; its results go into notifyFd (duplicated; -1: none). Throws EXC_CREATE.
void RunRecordWriter_start(RunRecordWriter* me, int notifyFd);
// Hands record over; the thread writes it as soon as it can. Without a thread it waits in the slot.
void RunRecordWriter_post(RunRecordWriter* me, const RunRecord* record);
// Asks the thread to write what is pending (one try) and end, and waits for it at most waitMs.
// True when it ended; false when storage holds it still: the thread is left to finish, detached,
// and the record must not be destroyed (the process is about to end anyway).
bool RunRecordWriter_stop(RunRecordWriter* me, uint32_t waitMs);
// Stops (RUN_RECORD_RETRY_MS at most) and frees; null is ignored. A writer whose thread could not
// be stopped is left to it.
void RunRecordWriter_destroy(RunRecordWriter* me, uint32_t waitMs);
