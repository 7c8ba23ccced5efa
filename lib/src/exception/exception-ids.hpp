#pragma once
// The exception ids of the whole daemon, one meaning per number. The numbers are what a user
// sees in an uncaught exception's report ("current.id = %d") and what callers may test, so a
// number never changes its meaning; a new kind of failure gets a new number here.
#include <cstddef>
#include <cstdint>

// Argument present but invalid, or an operation called in a state where it cannot work.
constexpr int32_t EXC_INVALID_ARGUMENT = 1;
// Re-initialisation failed (the event loop after a fork).
constexpr int32_t EXC_REINIT = 2;
// Creation or allocation failed: module records, pipes, epoll/inotify instances, PID file, directory.
constexpr int32_t EXC_CREATE = 3;
// Opening failed: files, copy source/destination, the system bus.
constexpr int32_t EXC_OPEN = 5;
// Closing failed.
constexpr int32_t EXC_CLOSE = 6;
// Adding, registering or starting failed: events, watches, timers, signal matches, signal actions.
constexpr int32_t EXC_ADD = 7;
// Removing, stopping or deleting failed.
constexpr int32_t EXC_REMOVE = 8;
// Writing failed, or no file is open for the operation.
constexpr int32_t EXC_WRITE = 9;
// Reading, querying, positioning or device control failed.
constexpr int32_t EXC_READ = 10;
// A required resource or earlier step is missing.
constexpr int32_t EXC_MISSING = 15;
// Named item not found.
constexpr int32_t EXC_NOT_FOUND = 17;
// Value out of range or table full (a log level above 7, no free logger slot or entry).
constexpr int32_t EXC_OUT_OF_RANGE = 22;
// Allocation of memory for a logger failed.
constexpr int32_t EXC_LOGGER_ALLOCATION = 23;
// Size too large.
constexpr int32_t EXC_TOO_LARGE = 25;
// Conversion failed: text to number, stream to descriptor.
constexpr int32_t EXC_CONVERSION = 31;
// D-Bus event processing failed: listener activation, wait, prepare, dispatch, reconnection.
constexpr int32_t EXC_DBUS_PROCESSING = 35;
// Badly formatted text.
constexpr int32_t EXC_BAD_FORMAT = 36;
// Daemonizing failed.
constexpr int32_t EXC_DAEMONIZE = 37;
// What the daemon is to supervise is not there (the broker's files never appeared): it ends
// without arming anything, with status 1.
constexpr int32_t EXC_NOT_PRESENT = 38;
// The start was refused before the device was left armed: a setting the run cannot work with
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
