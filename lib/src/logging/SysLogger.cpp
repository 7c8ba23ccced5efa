/*
 * Keeps one system logger and an array of named ones, and turns each accepted message into text
 * for syslog and standard output. SysLogger_create must come first: the named loggers borrow its
 * application name and init-system interface when they write, and copy its settings when they are
 * created on request. Lookups and additions go through two replaceable function pointers to the
 * registry; messages come back from each ILog through log_msg. SysLogger_addCommandLineLoggers
 * belongs before modules fetch their loggers, since a logger that already exists keeps its
 * settings. SysLogger_destroy takes everything down, after which SysLogger_create can start again.
 */
#include "SysLogger.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#undef NDEBUG
#include <cassert>

#include "../exception/exception-posix.hpp"
#include "../sys/UnixInitSys.hpp"
#include "StdoutWriter.hpp"
#include "SyslogWriter.hpp"

// log_msg indexes this with a logger's facilityIdx, so 0 is the one valid index.
const char* const SYSLOG_FACILITY_NAME[1] = {"ZOVERO"};

namespace {

SysLogger* sysLogger = nullptr;
// Filled from the front without gaps; the first null ends every scan. Slots are emptied only all
// together, so removing a single logger would hide those behind it.
SysLogger* addedLoggers[SYSLOGGER_REGISTRY_SIZE];
UnixInitSys* initSystemRef = nullptr;
// Anything but 0, so that the first syslog message (facility index 0) opens the system log.
int32_t openedFacilityIdx = 1;

ILog* getLoggerInst(const char* name, uint8_t create);
ILog* addLogger(const char* name, int32_t facilityIdx, uint32_t maxLogLevel, uint8_t syslogEnabled,
                uint8_t stdoutEnabled);

// The public functions call through these, and getLoggerInst also adds by way of
// SysLogger_addLogger, so a replaced add function takes effect there too.
SysLoggerGetLoggerInstFn pGetLoggerInstFn = getLoggerInst;
SysLoggerAddLoggerFn pAddLoggerFn = addLogger;

// Set from the first failed write to standard output until one works again: a reader that went
// away (a pipe to head, the journal restarting) is reported once, not for every line.
bool stdoutWriteFailing = false;

// Standard output, written to without ever waiting (a pipe or the journal's stream that nobody
// reads drops lines instead of holding up the loop).
StdoutWriter stdoutWriter;
// Set once the fork handler is registered, and kept across SysLogger_destroy: a pthread_atfork
// handler cannot be taken back, and a second create would register it twice.
bool stdoutForgottenAtFork = false;

// The lines that say how many lines a reader that did not read has cost, in each output's format,
// from the system logger.
int syslogDropNotice(char* buffer, size_t size, uint32_t dropped)
{
    // No line end here, unlike the standard output notice: each syslog record is a datagram of its
    // own. The null checks cover a notice written while no system logger is set.
    return snprintf(buffer, size, " [%s] %s %s: %u log lines dropped: the system log was not reading",
                    SYSLOG_LEVEL_NAME[LOG_WARNING], sysLogger != nullptr ? sysLogger->appName : "",
                    sysLogger != nullptr ? sysLogger->name : "system", dropped);
}

int stdoutDropNotice(char* buffer, size_t size, uint32_t dropped)
{
    return snprintf(buffer, size, "[%s]\t%s\t%s: %u log lines dropped: standard output was not reading\n",
                    SYSLOG_LEVEL_NAME[LOG_WARNING], sysLogger != nullptr ? sysLogger->appName : "",
                    sysLogger != nullptr ? sysLogger->name : "system", dropped);
}

// A forked child may get another standard output (the daemon's goes to /dev/null): it looks at
// descriptor 1 again at its next line instead of writing to the parent's pipe.
void forgetStdoutInChild()
{
    StdoutWriter_reset(&stdoutWriter);
}

// Standard output is one of the outputs that failed; the report goes to the others: syslog when
// the logger writes there, else standard error.
void reportFailedStdoutWrite(const SysLogger* me, int error)
{
    if (stdoutWriteFailing) {
        return;
    }
    stdoutWriteFailing = true;
    char text[SYSLOGGER_MSG_BUFFER_SIZE];
    snprintf(text, sizeof(text), "Writing log lines to standard output failed: %s", strerror(error));
    // Written to the output directly and not through me->itf, which would lead back to log_msg and
    // the standard output that has just failed.
    if (me->syslogEnabled) {
        IUnixInitSys_logMessage(sysLogger->initSysItf, LOG_ERR, SYSLOG_FACILITY, me->name, text);
    } else {
        fprintf(stderr, "[%s]\t%s\t%s: %s\n", SYSLOG_LEVEL_NAME[LOG_ERR], sysLogger->appName, me->name, text);
    }
}

// Declared apart because GCC takes no trailing attribute on a definition. The 0 says that the
// arguments come as a va_list, so only the format string is checked.
void log_msg(void* implRef, uint32_t level, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

void log_msg(void* implRef, uint32_t level, const char* format, va_list args)
{
    auto* me = static_cast<SysLogger*>(implRef);
    char text[SYSLOGGER_MSG_BUFFER_SIZE];
    // A va_list can be walked only once, so both outputs share this text. Longer messages are cut
    // to 511 characters.
    vsnprintf(text, sizeof(text), format, args);

    if (me->syslogEnabled) {
        if (me->facilityIdx != openedFacilityIdx) {
            openedFacilityIdx = me->facilityIdx;
            SyslogWriter* writer = SyslogWriter_system();
            // Closing drops only the socket; the identity, facility and notice stay in the writer
            // until the open replaces them.
            SyslogWriter_close(writer);
            SyslogWriter_open(writer, SYSLOG_FACILITY_NAME[me->facilityIdx], SYSLOG_FACILITY, syslogDropNotice);
        }
        IUnixInitSys_logMessage(sysLogger->initSysItf, level, SYSLOG_FACILITY, me->name, text);
    }
    if (me->stdoutEnabled) {
        const int error = StdoutWriter_write(&stdoutWriter, "[%s]\t%s\t%s: %s\n", SYSLOG_LEVEL_NAME[level],
                                             sysLogger->appName, me->name, text);
        // EAGAIN leaves the flag alone: a slow reader neither counts as a failure nor proves that
        // writing works again.
        if (error == 0) {
            stdoutWriteFailing = false;
        } else if (error != EAGAIN) {
            reportFailedStdoutWrite(me, error);
        }
    }
}

void destroyLogger(SysLogger* logger)
{
    ILog_destroy(logger->itf);
    delete[] logger->name;
    delete logger;
}

SysLogger* createLogger(const char* name, int32_t facilityIdx, uint32_t maxLogLevel,
                        uint8_t syslogEnabled, uint8_t stdoutEnabled, bool isDefault)
{
    // Zeroed, so appName and initSysItf stay null in named loggers; log_msg takes both from
    // sysLogger.
    auto* logger = new (std::nothrow) SysLogger{};
    if (logger == nullptr) {
        Throw(EXC_LOGGER_ALLOCATION, "Memory for logger instance (%s) could not be allocated", name);
    }
    const size_t size = strlen(name) + 1;
    logger->name = new (std::nothrow) char[size];
    if (logger->name == nullptr) {
        // There is no interface yet, so destroyLogger cannot be used here.
        delete logger;
        Throw(EXC_LOGGER_ALLOCATION, "Memory for logger name (%s) could not be allocated", name);
    }
    memcpy(logger->name, name, size);
    logger->facilityIdx = facilityIdx;
    logger->maxLogLevel = maxLogLevel;
    logger->syslogEnabled = syslogEnabled;
    logger->stdoutEnabled = stdoutEnabled;
    logger->itf = ILog_ctor(logger, isDefault, maxLogLevel, log_msg);
    return logger;
}

// Returns null when nothing matches; only an empty or null name throws. Name and facility must
// both match. The system logger is not in the registry, so it is never the result.
ILog* getLoggerByName(const char* name, int32_t facilityIdx)
{
    if (name == nullptr || name[0] == '\0') {
        Throw(EXC_INVALID_ARGUMENT, "Logger name invalid");
    }
    for (SysLogger* logger : addedLoggers) {
        if (logger == nullptr) {
            break;
        }
        if (logger->facilityIdx == facilityIdx && strcmp(logger->name, name) == 0) {
            return logger->itf;
        }
    }
    return nullptr;
}

ILog* addLogger(const char* name, int32_t facilityIdx, uint32_t maxLogLevel, uint8_t syslogEnabled,
                uint8_t stdoutEnabled)
{
    assert(sysLogger != NULL);
    if (name == nullptr || name[0] == '\0') {
        Throw(EXC_INVALID_ARGUMENT, "Logger cannot be added, name invalid");
    }
    ILog* existing = getLoggerByName(name, facilityIdx);
    if (existing != nullptr) {
        return existing;
    }
    int slot = 0;
    while (slot < SYSLOGGER_REGISTRY_SIZE && addedLoggers[slot] != nullptr) {
        ++slot;
    }
    // Checked before anything is allocated, so a full registry leaves nothing to free.
    if (slot == SYSLOGGER_REGISTRY_SIZE) {
        Throw(EXC_OUT_OF_RANGE, "Logger '%s' cannot be added, all %d logger slots are in use", name,
              SYSLOGGER_REGISTRY_SIZE);
    }
    // If createLogger throws, the slot stays null and the registry is unchanged.
    addedLoggers[slot] = createLogger(name, facilityIdx, maxLogLevel, syslogEnabled, stdoutEnabled, false);
    return addedLoggers[slot]->itf;
}

ILog* getLoggerInst(const char* name, uint8_t create)
{
    assert(sysLogger != NULL);
    if (create) {
        // The settings are copied at this moment; later changes to the system logger do not reach
        // loggers made earlier.
        return SysLogger_addLogger(name, sysLogger->facilityIdx, sysLogger->maxLogLevel,
                                   sysLogger->syslogEnabled, sysLogger->stdoutEnabled);
    }
    ILog* found = getLoggerByName(name, sysLogger->facilityIdx);
    if (found == nullptr) {
        Throw(EXC_NOT_FOUND, "Logger with name '%s' was not found", name);
    }
    return found;
}

// Reads sysLogger->itf and appName, so both must be set before the call.
void setupLoggingSystem()
{
    StdoutWriter_init(&stdoutWriter, STDOUT_FILENO, stdoutDropNotice);
    if (!stdoutForgottenAtFork) {
        stdoutForgottenAtFork = pthread_atfork(nullptr, nullptr, forgetStdoutInChild) == 0;
    }
    initSystemRef = UnixInitSys_create(sysLogger->itf, sysLogger->appName, 1);
    sysLogger->initSysItf = UnixInitSys_getItfRef(initSystemRef);
}

void destroyLoggingSystem()
{
    UnixInitSys_destroy(initSystemRef);
    initSystemRef = nullptr;
    sysLogger->initSysItf = nullptr;
    if (sysLogger->syslogEnabled) {
        SyslogWriter_close(SyslogWriter_system());
    }
    StdoutWriter_reset(&stdoutWriter);
}

// With "--loglevel=6,system.4,config.5" the system logger is first set to 6 by the caller, then to
// 4 here, and config is added at 5. Loggers created later on request start at 4.
void addLoggersFromCmdLine(const SysLogCmdLineConfig* config)
{
    for (const SysLogCmdLineLogger& entry : config->loggers) {
        if (entry.name[0] == '\0') {
            break;
        }
        if (strcmp(entry.name, "system") == 0) {
            SysLogger_setMaxLogLevel(sysLogger, entry.logLevel);
        } else {
            // For a name given twice the first level stays: "config.5,config.7" leaves config at
            // 5, because the second add returns the existing logger. For "system" the last one
            // wins.
            SysLogger_addLogger(entry.name, sysLogger->facilityIdx, entry.logLevel,
                                sysLogger->syslogEnabled, sysLogger->stdoutEnabled);
        }
    }
}

}  // namespace

SysLogger* SysLogger_create(const char* appName, uint32_t maxLogLevel)
{
    if (sysLogger != nullptr) {
        return sysLogger;
    }
    assert(appName != NULL);
    memset(static_cast<void*>(addedLoggers), 0, sizeof(addedLoggers));
    // Starts with syslog on and standard output off, until SysLogger_addCommandLineLoggers sets
    // both.
    SysLogger* logger = createLogger("system", 0, maxLogLevel, 1, 0, true);
    logger->appName = appName;
    // Published before the set-up, which works on sysLogger; the catch below clears it again so
    // that a later call can retry.
    sysLogger = logger;
    Try {
        setupLoggingSystem();
    } Catch (e) {
        // Without its init-system object the system logger cannot write: take it back whole.
        destroyLogger(logger);
        sysLogger = nullptr;
        Exception_raise(e);
    }
    return sysLogger;
}

// Every ILog pointer handed out earlier is invalid afterwards. Any instance but the singleton
// fails the assertion.
void SysLogger_destroy(SysLogger* me)
{
    if (me == nullptr) {
        return;
    }
    assert(me == sysLogger);
    for (SysLogger*& logger : addedLoggers) {
        if (logger == nullptr) {
            break;
        }
        destroyLogger(logger);
        logger = nullptr;
    }
    // Must precede freeing the system logger, whose fields it still reads and clears.
    destroyLoggingSystem();
    destroyLogger(sysLogger);
    sysLogger = nullptr;
}

ILog* SysLogger_getLoggerItf(SysLogger* me)
{
    assert(me != NULL);
    return me->itf;
}

ILog* SysLogger_getLoggerInstance(const char* name, uint8_t create)
{
    return pGetLoggerInstFn(name, create);
}

ILog* SysLogger_addLogger(const char* name, int32_t facilityIdx, uint32_t maxLogLevel,
                          uint8_t syslogEnabled, uint8_t stdoutEnabled)
{
    return pAddLoggerFn(name, facilityIdx, maxLogLevel, syslogEnabled, stdoutEnabled);
}

void SysLogger_addCommandLineLoggers(const SysLogCmdLineConfig* config)
{
    if (config == nullptr) {
        return;
    }
    if (sysLogger == nullptr) {
        Throw(EXC_MISSING, "Cannot add command line loggers before the system logger is created");
    }
    // These come before the named loggers are added, as those copy the two output switches from
    // the system logger.
    sysLogger->stdoutEnabled = config->stdoutEnabled;
    sysLogger->syslogEnabled = config->syslogEnabled;
    SysLogger_setMaxLogLevel(sysLogger, config->maxLogLevel);
    addLoggersFromCmdLine(config);
}

void SysLogger_setMaxLogLevel(SysLogger* me, uint32_t level)
{
    assert(me != NULL);
    // Both copies must change together: getLoggerInst hands this field to new loggers, while
    // log_msg never checks it, so changing it alone would not alter what is logged.
    me->maxLogLevel = level;
    ILog_setMaxLogLevel(me->itf, level);
}

uint32_t SysLogger_getMaxLogLevel(SysLogger* me)
{
    assert(me != NULL);
    return me->maxLogLevel;
}

void SysLogger_setupTestFunctions(SysLoggerGetLoggerInstFn getLoggerInstFn,
                                  SysLoggerAddLoggerFn addLoggerFn)
{
    // Each argument is handled by itself: null for one restores it even while the other is
    // replaced.
    pGetLoggerInstFn = getLoggerInstFn != nullptr ? getLoggerInstFn : getLoggerInst;
    pAddLoggerFn = addLoggerFn != nullptr ? addLoggerFn : addLogger;
}
