#pragma once
/*
 * The system logger: a process-wide logger named "system" that is also the default ILog, and a
 * registry of up to 64 named logger instances, one per module. A message is filtered by its
 * logger's level, formatted once into a stack buffer and written to syslog (through the
 * logging system's own init-system object) and/or standard output.
 */
#include <cstdint>

#include "../sys/IUnixInitSys.hpp"
#include "ILog.hpp"

constexpr int SYSLOG_FACILITY = 128;                  // LOG_LOCAL0
extern const char* const SYSLOG_FACILITY_NAME[1];     // syslog identities by facility index
constexpr int SYSLOGGER_REGISTRY_SIZE = 64;
constexpr int SYSLOGGER_MSG_BUFFER_SIZE = 512;

constexpr int SYSLOG_CMDLINE_MAX_LOGGERS = 64;
constexpr int SYSLOG_CMDLINE_NAME_SIZE = 32;

struct SysLogCmdLineLogger {
    char name[SYSLOG_CMDLINE_NAME_SIZE];
    uint32_t logLevel;
};

struct SysLogCmdLineConfig {
    uint8_t syslogEnabled;
    uint8_t stdoutEnabled;
    const char* appName;            // borrowed: points into the argument vector
    uint32_t maxLogLevel;
    SysLogCmdLineLogger loggers[SYSLOG_CMDLINE_MAX_LOGGERS];   // first empty name ends the list
};

struct SysLogger {
    ILog* itf;                      // owned; its implRef is this instance
    IUnixInitSys* initSysItf;       // borrowed, system logger only: syslog output of all instances
    const char* appName;            // borrowed, system logger only
    char* name;                     // owned copy
    int32_t facilityIdx;
    uint32_t maxLogLevel;           // kept equal to itf->maxLogLevel
    uint8_t syslogEnabled;
    uint8_t stdoutEnabled;
};

using SysLoggerGetLoggerInstFn = ILog* (*)(const char* name, uint8_t create);
using SysLoggerAddLoggerFn = ILog* (*)(const char* name, int32_t facilityIdx, uint32_t maxLogLevel,
                                       uint8_t syslogEnabled, uint8_t stdoutEnabled);

// The system logger (a singleton; a second call returns it unchanged). appName is borrowed for
// the process's life. Throws EXC_LOGGER_ALLOCATION.
[[nodiscard]] SysLogger* SysLogger_create(const char* appName, uint32_t maxLogLevel);
// Frees every named logger, the logging system and the system logger; null is ignored.
void SysLogger_destroy(SysLogger* me);
// The system logger's interface, owned by the logging system.
ILog* SysLogger_getLoggerItf(SysLogger* me);
// The named logger, created with the system logger's settings when create is set. The result
// stays owned by the logging system. Throws EXC_INVALID_ARGUMENT, EXC_NOT_FOUND, EXC_OUT_OF_RANGE
// (all slots in use), EXC_LOGGER_ALLOCATION.
ILog* SysLogger_getLoggerInstance(const char* name, uint8_t create);
// Adds a named logger, or returns the existing one unchanged. Throws as SysLogger_getLoggerInstance.
ILog* SysLogger_addLogger(const char* name, int32_t facilityIdx, uint32_t maxLogLevel,
                          uint8_t syslogEnabled, uint8_t stdoutEnabled);
// Applies a parsed configuration (borrowed; null does nothing). Throws EXC_MISSING before
// SysLogger_create, and what SysLogger_addLogger throws.
void SysLogger_addCommandLineLoggers(const SysLogCmdLineConfig* config);
// The system logger's level (instance and interface).
void SysLogger_setMaxLogLevel(SysLogger* me, uint32_t level);
uint32_t SysLogger_getMaxLogLevel(SysLogger* me);
// Test hook: replaces the functions behind SysLogger_getLoggerInstance and SysLogger_addLogger;
// null restores the originals.
void SysLogger_setupTestFunctions(SysLoggerGetLoggerInstFn getLoggerInstFn,
                                  SysLoggerAddLoggerFn addLoggerFn);
