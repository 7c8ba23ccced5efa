/*
 * Keeps a small file on disk in step with the newest record while the posting thread never waits
 * for storage. A post copies the record into a single slot under the lock; the writer thread takes
 * it out, releases the lock and replaces the file. One condition variable serves both directions:
 * it wakes the thread for a record or a stop request, and wakes the stopper once the thread has
 * finished. Results travel back through a pipe, and only when writing starts to fail or works
 * again. A record posted before the thread starts stays in the slot and is written first.
 */
#include "run-record/RunRecordWriter.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exception/exception-posix.hpp"
#include "exception/new-record.hpp"

namespace {

// The thread formats one record and makes a handful of system calls: a few pages. A sanitizer's
// frames are many times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t WRITER_STACK_SIZE = 256 * 1024;
#else
constexpr size_t WRITER_STACK_SIZE = 32 * 1024;
#endif

int64_t monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Gives an absolute deadline, as pthread_cond_timedwait expects, on the clock that the create
// function sets for the condition variable.
timespec monotonicIn(uint32_t ms)
{
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += static_cast<time_t>(ms / 1000);
    at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // The nanoseconds must stay below one second or the timed wait rejects the deadline. At 10 s
    // and 800000000 ns, 1500 ms first gives 11 s and 1300000000 ns, then 12 s and 300000000 ns.
    // Both parts are below a second, so one carry is enough.
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

bool writeAll(int fd, const char* text, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may take only part of the text: after 300 of 500 bytes the next call starts at
        // byte 300 with 200 left.
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// One try at replacing the file; the result says what failed.
RunRecordWriteResult writeRecord(const RunRecordWriter* me, const RunRecord& record)
{
    char text[RUN_RECORD_TEXT_SIZE];
    const size_t length = RunRecord_format(&record, text, sizeof(text));
    if (length == 0) {
        return {ENOSPC, static_cast<uint8_t>(RunRecordStep::Format)};
    }
    // Reads errno when called, so it must run before a close that could change it. EIO stands in
    // for an errno of 0, because a result with error 0 counts as written.
    const auto failed = [](RunRecordStep step) {
        return RunRecordWriteResult{errno != 0 ? errno : EIO, static_cast<uint8_t>(step)};
    };
    errno = 0;
    if (mkdir(me->directory, 0700) != 0 && errno != EEXIST) {
        return failed(RunRecordStep::MakeDirectory);
    }
    // O_TRUNC clears what an earlier failed try left in the temporary file, and O_NOFOLLOW makes
    // the open fail if that name is a symbolic link.
    const int fd = open(me->tempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return failed(RunRecordStep::OpenTemp);
    }
    if (!writeAll(fd, text, length)) {
        const RunRecordWriteResult result = failed(RunRecordStep::Write);
        close(fd);
        return result;
    }
    // The data must reach storage before the rename; otherwise a power cut could leave the
    // record's name on an empty or partial file.
    if (fsync(fd) != 0) {
        const RunRecordWriteResult result = failed(RunRecordStep::SyncFile);
        close(fd);
        return result;
    }
    close(fd);
    if (rename(me->tempPath, me->path) != 0) {
        return failed(RunRecordStep::Rename);
    }
    // The rename is only durable once the directory is.
    const int dirFd = open(me->directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return failed(RunRecordStep::SyncDirectory);
    }
    const int synced = fsync(dirFd);
    // A failure here comes after the new file is already in place, yet it still counts as a
    // failure, so the whole replacement is repeated.
    const RunRecordWriteResult result = synced == 0 ? RunRecordWriteResult{0, 0} : failed(RunRecordStep::SyncDirectory);
    close(dirFd);
    return result;
}

// Into the syncer's pipe, one 40-byte record (atomic below PIPE_BUF). A full pipe or a loop
// that is gone (EPIPE: SIGPIPE is blocked here) drops it: nobody is left to tell.
void notify(const RunRecordWriter* me, const RunRecordWriteResult& result)
{
    if (me->notifyFd < 0) {
        return;
    }
    SyncEvent event{};
    event.id = SYNC_EVENT_ID_RUN_RECORD;
    event.size = sizeof(result);
    memcpy(event.payload, &result, sizeof(result));
    ssize_t written = 0;
    do {
        written = write(me->notifyFd, &event, sizeof(event));
    } while (written < 0 && errno == EINTR);
}

/*
 * The thread. It holds the lock except while writing: a record handed over meanwhile waits in
 * the slot and is the next one written. After a failure the record is kept and tried again every
 * RUN_RECORD_RETRY_MS, unless a newer one comes first. Asked to stop, it tries what it has once
 * more and ends.
 */
void* writerMain(void* arg) noexcept
{
    auto* me = static_cast<RunRecordWriter*>(arg);
    // The thread's own copy, which leaves the slot free for a newer record during the write and
    // survives a failure for the retry.
    RunRecord unwritten{};
    bool haveUnwritten = false;
    bool failing = false;
    int64_t retryAtMs = 0;
    pthread_mutex_lock(&me->lock);
    for (;;) {
        // Checked before the retry time, so a new record is written at once instead of waiting out
        // the delay of the failed one.
        if (me->pending) {
            unwritten = me->slot;
            me->pending = false;
            haveUnwritten = true;
        } else if (!haveUnwritten) {
            if (me->stopAsked) {
                break;
            }
            // Waiting releases the lock. Every wake-up goes back to the top and checks the state
            // again, so a spurious one does no harm.
            pthread_cond_wait(&me->wake, &me->lock);
            continue;
        } else if (!me->stopAsked && monotonicMs() < retryAtMs) {
            // The clock is read a second time and may have passed the retry time: due at 5000 and
            // now 5001 gives -1, which the next line turns into 0 rather than a huge unsigned
            // wait.
            const int64_t waitMs = retryAtMs - monotonicMs();
            const timespec until = monotonicIn(waitMs > 0 ? static_cast<uint32_t>(waitMs) : 0U);
            (void)pthread_cond_timedwait(&me->wake, &me->lock, &until);
            continue;
        }
        // Sampled under the lock before the write. A stop asked during the write is not seen by
        // this try, so the loop goes round again: a failed record gets its final try at once, and
        // with nothing left the thread ends.
        const bool last = me->stopAsked;
        pthread_mutex_unlock(&me->lock);
        const RunRecordWriteResult result = writeRecord(me, unwritten);
        if (result.error == 0) {
            haveUnwritten = false;
            if (failing) {
                notify(me, result);
            }
            failing = false;
        } else {
            // Told once per run of failures; the loop says it once.
            if (!failing) {
                notify(me, result);
            }
            failing = true;
            retryAtMs = monotonicMs() + RUN_RECORD_RETRY_MS;
        }
        pthread_mutex_lock(&me->lock);
        // A record posted during the final try still gets a try of its own before the thread ends.
        if (last && !me->pending) {
            break;
        }
    }
    me->finished = true;
    pthread_cond_broadcast(&me->wake);
    pthread_mutex_unlock(&me->lock);
    return nullptr;
}

const char* stepText(RunRecordStep step)
{
    switch (step) {
    case RunRecordStep::None:
        return "written";
    case RunRecordStep::MakeDirectory:
        return "creating the directory";
    case RunRecordStep::OpenTemp:
        return "creating the temporary file";
    case RunRecordStep::Write:
        return "writing the temporary file";
    case RunRecordStep::SyncFile:
        return "syncing the temporary file";
    case RunRecordStep::Rename:
        return "renaming the temporary file over the record";
    case RunRecordStep::SyncDirectory:
        return "syncing the directory";
    case RunRecordStep::Format:
        return "formatting the record";
    }
    // Reached for a step value outside the enum, since the step arrives as a plain byte.
    return "?";
}

}  // namespace

void RunRecordWriter_describeResult(const RunRecordWriteResult* result, char* text, size_t size)
{
    kx_assert(result != NULL);
    kx_assert(text != NULL);
    snprintf(text, size, "%s: %s", stepText(static_cast<RunRecordStep>(result->step)), strerror(result->error));
}

RunRecordWriter* RunRecordWriter_create(const char* directory)
{
    kx_assert(directory != NULL);
    RunRecordWriter* me = NEW_RECORD(RunRecordWriter, "Could not create run record writer instance");
    me->notifyFd = -1;
    // snprintf returns the length the full text needs, so a result equal to the buffer size
    // already means truncation: a directory of 127 characters fits its buffer, one of 128 does
    // not.
    const int dirLength = snprintf(me->directory, sizeof(me->directory), "%s", directory);
    const int pathLength = snprintf(me->path, sizeof(me->path), "%s/%s", directory, RUN_RECORD_FILE_NAME);
    const int tempLength = snprintf(me->tempPath, sizeof(me->tempPath), "%s/.%s.tmp", directory, RUN_RECORD_FILE_NAME);
    if (dirLength < 0 || static_cast<size_t>(dirLength) >= sizeof(me->directory) || pathLength < 0 ||
        static_cast<size_t>(pathLength) >= sizeof(me->path) || tempLength < 0 ||
        static_cast<size_t>(tempLength) >= sizeof(me->tempPath)) {
        // The lock and the condition variable are not initialized yet, so there is nothing to
        // destroy before freeing.
        delete me;
        Throw(EXC_CREATE, "Run record directory %s: the path is too long", directory);
    }
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The deadlines are monotonic; measured against the default realtime clock they would normally
    // lie far in the past and the waits would return at once.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_mutex_init(&me->lock, nullptr);
    pthread_cond_init(&me->wake, &attr);
    pthread_condattr_destroy(&attr);
    return me;
}

void RunRecordWriter_start(RunRecordWriter* me, int notifyFd)
{
    kx_assert(me != NULL);
    // This flag is read and changed without the lock, so start, stop and destroy belong on one
    // thread.
    if (me->threadRunning) {
        return;
    }
    if (notifyFd >= 0) {
        me->notifyFd = fcntl(notifyFd, F_DUPFD_CLOEXEC, 0);
        if (me->notifyFd < 0) {
            Throw(EXC_CREATE, "Could not duplicate the syncer's pipe for the run record: %s", strerror(errno));
        }
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stackSize = WRITER_STACK_SIZE;
    // pthread_attr_setstacksize refuses a size below the platform's minimum, so the small size is
    // raised to it where needed.
    if (stackSize < static_cast<size_t>(PTHREAD_STACK_MIN)) {
        stackSize = static_cast<size_t>(PTHREAD_STACK_MIN);
    }
    pthread_attr_setstacksize(&attr, stackSize);
    // The loop takes the signals (its signalfd): none may land in this thread. It inherits the mask.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int error = pthread_create(&me->thread, &attr, writerMain, me);
    // Restored before the error check, so the caller gets its own signal mask back even when no
    // thread was created.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        Throw(EXC_CREATE, "Could not start the run record's writer: %s", strerror(error));
    }
    me->threadRunning = true;
}

// Overwrites a record still waiting in the slot. The lock is only held briefly, because the thread
// gives it up during file access.
void RunRecordWriter_post(RunRecordWriter* me, const RunRecord* record)
{
    kx_assert(me != NULL);
    kx_assert(record != NULL);
    pthread_mutex_lock(&me->lock);
    me->slot = *record;
    me->pending = true;
    pthread_cond_signal(&me->wake);
    pthread_mutex_unlock(&me->lock);
}

bool RunRecordWriter_stop(RunRecordWriter* me, uint32_t waitMs)
{
    kx_assert(me != NULL);
    if (!me->threadRunning) {
        return true;
    }
    // Computed once, so that wake-ups before the thread has finished do not extend the total wait.
    const timespec until = monotonicIn(waitMs);
    pthread_mutex_lock(&me->lock);
    me->stopAsked = true;
    pthread_cond_broadcast(&me->wake);
    while (!me->finished) {
        if (pthread_cond_timedwait(&me->wake, &me->lock, &until) == ETIMEDOUT) {
            break;
        }
    }
    // Read again under the lock, so a thread that finished just as the wait timed out is still
    // joined.
    const bool finished = me->finished;
    pthread_mutex_unlock(&me->lock);
    if (!finished) {
        pthread_detach(me->thread);
        me->threadRunning = false;
        return false;
    }
    pthread_join(me->thread, nullptr);
    me->threadRunning = false;
    return true;
}

void RunRecordWriter_destroy(RunRecordWriter* me, uint32_t waitMs)
{
    if (me == nullptr) {
        return;
    }
    const bool wasRunning = me->threadRunning;
    if (!RunRecordWriter_stop(me, waitMs) && wasRunning) {
        // Storage still holds the thread: it keeps the record; the process ends soon.
        return;
    }
    // Closes the duplicate made at start; the caller's own descriptor is not affected.
    if (me->notifyFd >= 0) {
        close(me->notifyFd);
        me->notifyFd = -1;
    }
    pthread_cond_destroy(&me->wake);
    pthread_mutex_destroy(&me->lock);
    delete me;
}
