#include "SysLogger-cmdline.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#undef NDEBUG
#include <cassert>

#include "../exception/exception-posix.hpp"

// Last, so that basename is the POSIX one (a macro for __xpg_basename) and not the GNU
// function <cstring> declares: "dir/prog/" must give "prog", not "".
#include <libgen.h>

/*
 * The logging options are picked out of the whole command line independently of the
 * program's own getopt parser: every argument is looked at by hand, and every read stays
 * inside its terminating zero.
 *
 * Value grammar: [level][,name.level]... where each level is one digit 0..7. A bad value is
 * not fatal: the daemon keeps whatever was read before the error and starts anyway, so the
 * extraction steps throw and parseLogLevelString catches and drops the exception.
 */

SysLogCmdLineConfig cmdLineLoggers;

static const char LOGLEVEL_OPTION[] = "--loglevel";
static const char DISABLE_SYSLOG_OPTION[] = "--disable-syslog";
static const char ENABLE_STDOUT_OPTION[] = "--enable-stdout";
static constexpr char OPTION_VALUE_SEPARATOR = '=';
static constexpr size_t MIN_LOGLEVEL_ABBREVIATION = sizeof("--l") - 1;
static constexpr char LOGGER_CFG_SEPARATOR = ',';
static constexpr char LOGGER_NAME_SEPARATOR = '.';

static constexpr uint32_t DEFAULT_MAX_LOG_LEVEL = 5;
static constexpr int32_t MIN_LOG_LEVEL = 0;
static constexpr int32_t MAX_LOG_LEVEL = 7;
static constexpr size_t OPTION_CHECK_BUFFER_SIZE = 256;

static bool isDecimalDigit(char c)
{
    return c >= '0' && c <= '9';
}

static void setDefaults(SysLogCmdLineConfig* me)
{
    assert(me != NULL);
    *me = SysLogCmdLineConfig{};
    me->syslogEnabled = 1;
    me->stdoutEnabled = 0;
    me->maxLogLevel = DEFAULT_MAX_LOG_LEVEL;
}

static void extractAndSetApplicationName(SysLogCmdLineConfig* me, int argc, char* const argv[])
{
    assert(me != NULL);
    if (argc > 0) {
        // The argument strings are the process's own and writable. POSIX basename writes only
        // when the path ends in "/", and then the same zero main's own basename call writes,
        // so the name stays a pointer into the argument vector and both calls agree.
        me->appName = basename(argv[0]);
    }
}

// Length up to the next ",", or the whole length.
static size_t getLoggerCfgSize(const char* text)
{
    return strcspn(text, ",");
}

// Offset of the first "." anywhere in the remaining text, 0 if there is none.
static size_t getLoggerNameSize(const char* text)
{
    const char* dot = strchr(text, LOGGER_NAME_SEPARATOR);
    return dot != nullptr ? static_cast<size_t>(dot - text) : 0;
}

static uint32_t extractLogLevel(const char* text)
{
    if (!isDecimalDigit(text[0])) {
        Throw(EXC_BAD_FORMAT, "Log level is not a digit char=%c", text[0]);
    }
    // Saturate instead of wrapping: a long digit run is just out of range, and 4294967301
    // must not come out as 5 on a 32-bit device.
    int32_t level = 0;
    for (const char* p = text; isDecimalDigit(*p); ++p) {
        const int32_t digit = *p - '0';
        level = level > (INT32_MAX - digit) / 10 ? INT32_MAX : level * 10 + digit;
    }
    if (level > MAX_LOG_LEVEL) {
        Throw(EXC_OUT_OF_RANGE, "The log level is out of a valid range (%d ... %d), level=%d",
              MIN_LOG_LEVEL, MAX_LOG_LEVEL, level);
    }
    return static_cast<uint32_t>(level);
}

static const char* extractGeneralLogLevelAndReturnNextStringBeginning(SysLogCmdLineConfig* me,
                                                                      const char* value)
{
    assert(me != NULL);
    if (!isDecimalDigit(value[0])) {
        return value;
    }
    me->maxLogLevel = extractLogLevel(value);
    // value[0] is a digit, so value[1] is at worst the terminating zero.
    if (value[1] != LOGGER_CFG_SEPARATOR) {
        Throw(EXC_BAD_FORMAT, "The log level configuration is incorrect formatted");
    }
    return value + 2;
}

static void extractAdditionalLoggerConfigs(SysLogCmdLineConfig* me, const char* text)
{
    assert(me != NULL);
    int stored = 0;
    const char* remaining = text;
    while (remaining[0] != '\0') {
        if (stored == SYSLOG_CMDLINE_MAX_LOGGERS) {
            Throw(EXC_OUT_OF_RANGE, "The number of loggers are reached");
        }
        const size_t cfgSize = getLoggerCfgSize(remaining);
        if (cfgSize == 0) {
            return;
        }
        const size_t nameSize = getLoggerNameSize(remaining);
        if (nameSize == 0 || nameSize > cfgSize) {
            if (remaining[cfgSize] == '\0') {
                return;
            }
            remaining += cfgSize + 1;
            continue;
        }
        const char* levelText = remaining + nameSize + 1;
        const uint32_t level = extractLogLevel(levelText);

        SysLogCmdLineLogger& entry = me->loggers[stored++];
        constexpr size_t maxNameSize = SYSLOG_CMDLINE_NAME_SIZE - 1;
        const size_t copySize = nameSize < maxNameSize ? nameSize : maxNameSize;
        memset(entry.name, 0, sizeof(entry.name));
        memcpy(entry.name, remaining, copySize);
        entry.logLevel = level;

        // levelText[0] is a digit; whatever follows it is taken as the separator.
        if (levelText[1] == '\0') {
            return;
        }
        remaining = levelText + 2;
    }
}

static void parseLogLevelString(SysLogCmdLineConfig* me, const char* value)
{
    assert(me != NULL);
    Try {
        const char* loggerCfgs = extractGeneralLogLevelAndReturnNextStringBeginning(me, value);
        extractAdditionalLoggerConfigs(me, loggerCfgs);
    } Catch (e) {
        // A typo in a level must not keep the device from booting: keep what was read.
    }
}

static void parseCommandLine(SysLogCmdLineConfig* me, int argc, char* const argv[])
{
    assert(me != NULL);
    if (argc < 2) {
        return;
    }
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        const char* separator = strchr(argument, OPTION_VALUE_SEPARATOR);
        if (separator != nullptr) {
            if (separator[1] == '\0') {
                continue;
            }
            // Any beginning of "--loglevel" that getopt_long takes as it counts: the two dashes and
            // at least one letter. A shorter one ("=3", "-=3", "--=3") is no option at all.
            const size_t nameSize = static_cast<size_t>(separator - argument);
            if (nameSize >= MIN_LOGLEVEL_ABBREVIATION && nameSize <= strlen(LOGLEVEL_OPTION)
                && strncmp(argument, LOGLEVEL_OPTION, nameSize) == 0) {
                parseLogLevelString(me, separator + 1);
            }
        }
        if (strcmp(argument, DISABLE_SYSLOG_OPTION) == 0) {
            me->syslogEnabled = 0;
        }
        if (strcmp(argument, ENABLE_STDOUT_OPTION) == 0) {
            me->stdoutEnabled = 1;
        }
    }
}

SysLogCmdLineConfig* SysLogCmdLine_parse(SysLogCmdLineConfig* me, int argc, char* const argv[])
{
    assert(me != NULL);
    setDefaults(&cmdLineLoggers);
    extractAndSetApplicationName(&cmdLineLoggers, argc, argv);
    parseCommandLine(&cmdLineLoggers, argc, argv);
    *me = cmdLineLoggers;
    return me;
}

bool SysLogCmdLine_isValidCommandLineOption(const char* argument)
{
    assert(argument != NULL);
    char optionName[OPTION_CHECK_BUFFER_SIZE] = {};
    memcpy(optionName, argument, strnlen(argument, sizeof(optionName) - 1));
    char* separator = strchr(optionName, OPTION_VALUE_SEPARATOR);
    if (separator != nullptr) {
        *separator = '\0';
    }
    return strcmp(optionName, LOGLEVEL_OPTION) == 0
        || strcmp(optionName, DISABLE_SYSLOG_OPTION) == 0
        || strcmp(optionName, ENABLE_STDOUT_OPTION) == 0;
}

namespace {

// Appends text to the message being built; a message that does not fit ends in "...".
struct MessageText {
    char text[EXCEPTION_MSG_SIZE];
    size_t length;
};

void appendText(MessageText* me, const char* text)
{
    constexpr char ELLIPSIS[] = "...";
    constexpr size_t room = sizeof(me->text) - sizeof(ELLIPSIS);
    const size_t size = strlen(text);
    if (me->length > room) {
        return;
    }
    if (me->length + size > room) {
        memcpy(me->text + me->length, ELLIPSIS, sizeof(ELLIPSIS));
        me->length = room + 1;
        return;
    }
    memcpy(me->text + me->length, text, size + 1);
    me->length += size;
}

bool isKnown(const char* name, const char* const known[], size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(name, known[i]) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void SysLogCmdLine_checkKnownLoggers(const SysLogCmdLineConfig* me, const char* const known[], size_t count)
{
    assert(me != NULL);
    assert(known != NULL || count == 0);
    MessageText message = {};
    int unknown = 0;
    for (int i = 0; i < SYSLOG_CMDLINE_MAX_LOGGERS && me->loggers[i].name[0] != '\0'; ++i) {
        const char* name = me->loggers[i].name;
        if (isKnown(name, known, count)) {
            continue;
        }
        bool namedBefore = false;
        for (int j = 0; j < i && !namedBefore; ++j) {
            namedBefore = strcmp(me->loggers[j].name, name) == 0;
        }
        if (namedBefore) {
            continue;
        }
        appendText(&message, unknown == 0 ? "Unknown logger in --loglevel: " : ", ");
        appendText(&message, name);
        ++unknown;
    }
    if (unknown == 0) {
        return;
    }
    appendText(&message, " (the loggers are ");
    for (size_t i = 0; i < count; ++i) {
        appendText(&message, i == 0 ? "" : ", ");
        appendText(&message, known[i]);
    }
    appendText(&message, ")");
    Throw(EXC_NOT_FOUND, "%s", message.text);
}

void SysLogCmdLine_printHelp()
{
    fprintf(stdout,
            "SysLogger    OPTIONS:\n"
            "             %s%cn          Set the max application log level (used for all logger\n"
            "                                   instances as default) to n (0=emcy, 7=dbg). If comma separated\n"
            "                                   list of separate logger instances is provided after this\n"
            "                                   number, the log level for each such instance will be overruled\n"
            "                                   accordingly (e.g. --loglevel=7,evtloop.5,fileOp.6).\n"
            "             %s      disable the log output to syslog\n"
            "             %s       enable output on stdout (e.g. for debugging purposes)\n"
            "\n"
            "SysLogger Examples:\n"
            "             prog-name %s\n"
            "             prog-name %s %s\n"
            "             prog-name %s%c6,config.5,serial.7\n"
            "\n"
            "\n",
            LOGLEVEL_OPTION, OPTION_VALUE_SEPARATOR, DISABLE_SYSLOG_OPTION, ENABLE_STDOUT_OPTION,
            DISABLE_SYSLOG_OPTION, DISABLE_SYSLOG_OPTION, ENABLE_STDOUT_OPTION, LOGLEVEL_OPTION,
            OPTION_VALUE_SEPARATOR);
}
