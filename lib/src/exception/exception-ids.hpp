#pragma once
// The exception ids of the whole daemon, one meaning per number. The numbers are what a user
// sees in an uncaught exception's report ("current.id = %d") and what callers may test, so a
// number never changes its meaning; a new kind of failure gets a new number here.
//
// Who catches what. Every id below is marked with one of three kinds:
//
// [condition] The world said no, and the caller that knows the file, the device or the text is
//     expected to catch it, look at the id (and at sysErrno for the system's word) and go on, or
//     turn it into a refusal of the start. The system's answers: EXC_OPEN, EXC_CLOSE, EXC_WRITE,
//     EXC_READ (an attribute that does not exist, ENODATA from a broker's read, EBUSY on a watchdog
//     someone else holds, a driver without an ioctl). The input's faults: EXC_NOT_FOUND,
//     EXC_OUT_OF_RANGE, EXC_CONVERSION, EXC_BAD_FORMAT (an option, a level, a line of a file).
//     Such a catch names the ids (and errnos) it takes and raises every other one again.
// [refusal] The start cannot go on and nothing is armed: only main catches these, and the
//     program ends with status 1.
// [failure] The run itself failed: a resource could not be had, a registration was refused, the
//     bus or the loop broke, a caller broke a contract. Nobody is expected to catch these by id.
//     They are caught only (a) to release a half-built thing and raise the same failure again,
//     (b) at a C library's boundary, to be carried across it and raised again after it, (c) around
//     a part the supervision can do without (the state marking beside the watchdog, the run
//     record, the lock file's owner line, a new timeout for a sleep or a shutdown), where every
//     id is taken, said, and the feeding goes on,
//     and (d) in main at the end of a run: said at LOG_CRIT, status 255, the device left armed.
//
#include <cstddef>
#include <cstdint>

// [failure] Argument present but invalid, or an operation called in a state where it cannot work.
constexpr int32_t EXC_INVALID_ARGUMENT = 1;
// [failure] Re-initialisation failed (the event loop after a fork).
constexpr int32_t EXC_REINIT = 2;
// [failure] Creation or allocation failed: module records, pipes, epoll/inotify instances, PID file,
// directory.
constexpr int32_t EXC_CREATE = 3;
// [condition] Opening failed: files, copy source/destination, the system bus.
constexpr int32_t EXC_OPEN = 5;
// [condition] Closing failed.
constexpr int32_t EXC_CLOSE = 6;
// [failure] Adding, registering or starting failed: events, watches, timers, signal matches, signal
// actions.
constexpr int32_t EXC_ADD = 7;
// [failure] Removing, stopping or deleting failed.
constexpr int32_t EXC_REMOVE = 8;
// [condition] Writing failed, or no file is open for the operation.
constexpr int32_t EXC_WRITE = 9;
// [condition] Reading, querying, positioning or device control failed.
constexpr int32_t EXC_READ = 10;
// [failure] A required resource or earlier step is missing (libsystemd that cannot be loaded, a
// watchdog device gone between the start's wait for it and its opening).
constexpr int32_t EXC_MISSING = 15;
// [condition] Named item not found (a logger named in --loglevel).
constexpr int32_t EXC_NOT_FOUND = 17;
// [condition] Value out of range or table full (a log level above 7, more loggers in --loglevel than
// it holds). The system logger's slots all in use shares the number, although that is a failure.
constexpr int32_t EXC_OUT_OF_RANGE = 22;
// [failure] Allocation of memory for a logger failed.
constexpr int32_t EXC_LOGGER_ALLOCATION = 23;
// [failure] Size too large (a sync event above its maximum: a caller's fault).
constexpr int32_t EXC_TOO_LARGE = 25;
// [condition] Conversion failed: text to number, stream to descriptor.
constexpr int32_t EXC_CONVERSION = 31;
// [failure] D-Bus event processing failed: listener activation, wait, prepare, dispatch,
// reconnection.
constexpr int32_t EXC_DBUS_PROCESSING = 35;
// [condition] Badly formatted text.
constexpr int32_t EXC_BAD_FORMAT = 36;
// [failure] Daemonizing failed.
constexpr int32_t EXC_DAEMONIZE = 37;
// [refusal] What the daemon is to supervise is not there (the broker's files never appeared): it ends
// without arming anything, with status 1.
constexpr int32_t EXC_NOT_PRESENT = 38;
// [refusal] The start was refused before the device was left armed: a setting the run cannot work with
// (a PID file that cannot be written, another instance running, a watchdog driver whose timeout
// cannot be learnt). It ends with status 1 and the device not armed.
constexpr int32_t EXC_START_REFUSED = 39;

namespace kx {

constexpr int32_t EXCEPTION_IDS[] = {
    EXC_INVALID_ARGUMENT, EXC_REINIT, EXC_CREATE, EXC_OPEN, EXC_CLOSE, EXC_ADD, EXC_REMOVE,
    EXC_WRITE, EXC_READ, EXC_MISSING, EXC_NOT_FOUND, EXC_OUT_OF_RANGE, EXC_LOGGER_ALLOCATION,
    EXC_TOO_LARGE, EXC_CONVERSION, EXC_DBUS_PROCESSING, EXC_BAD_FORMAT, EXC_DAEMONIZE, EXC_NOT_PRESENT,
    EXC_START_REFUSED,
};

constexpr bool exceptionIdsAreDistinct()
{
    constexpr size_t count = sizeof(EXCEPTION_IDS) / sizeof(EXCEPTION_IDS[0]);
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = i + 1; j < count; ++j) {
            if (EXCEPTION_IDS[i] == EXCEPTION_IDS[j]) {
                return false;
            }
        }
    }
    return true;
}

static_assert(exceptionIdsAreDistinct(), "two kinds of failure share an exception id");

}  // namespace kx
