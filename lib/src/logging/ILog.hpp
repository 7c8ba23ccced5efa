#pragma once
/*
 * The logger interface every module logs through. Levels are the syslog severities 0 (EMCY)
 * to 7 (DEBUG); a message above the interface's maximum level is dropped before it is
 * formatted. A null interface means the default one (the system logger's).
 */
#include <cstdarg>
#include <cstdint>

using ILogMsgFn = void (*)(void* implRef, uint32_t level, const char* format, va_list args);

struct ILog {
    void* implRef;          // borrowed: the logger instance behind this interface
    uint32_t maxLogLevel;
    ILogMsgFn log_msg;
};

// An interface record for implRef (borrowed); with isDefault it becomes the default interface.
// The caller owns it. Asserts on allocation failure.
[[nodiscard]] ILog* ILog_ctor(void* implRef, bool isDefault, uint32_t maxLogLevel, ILogMsgFn log_msg);
// Frees the record (clearing the default if it was); null is ignored.
void ILog_destroy(ILog* me);

// Logs through me, or the default interface when me is null; dropped unformatted above the maximum.
void ILog_msg(ILog* me, uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Whether me (not the default) drops a message at level.
inline bool ILog_drops(const ILog* me, uint32_t level)
{
    return me != nullptr && level > me->maxLogLevel;
}

// A supervision round passes a dozen debug lines that the device's level drops: the test is made
// where the line is, before its arguments are evaluated and the call is set up. Each argument is
// evaluated once; what passes goes through the function above, which does the whole job.
#define ILog_msg(me, level, ...)                                    \
    do {                                                            \
        ILog* const kxLogItf_ = (me);                               \
        const uint32_t kxLogLevel_ = (level);                       \
        if (!ILog_drops(kxLogItf_, kxLogLevel_)) {                  \
            (ILog_msg)(kxLogItf_, kxLogLevel_, __VA_ARGS__);        \
        }                                                           \
    } while (0)
// The highest level that is still logged.
void ILog_setMaxLogLevel(ILog* me, uint32_t level);
uint32_t ILog_getMaxLogLevel(ILog* me);
