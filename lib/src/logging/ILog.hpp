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
// The highest level that is still logged.
void ILog_setMaxLogLevel(ILog* me, uint32_t level);
uint32_t ILog_getMaxLogLevel(ILog* me);
