/*
 * vorn-mgr entry point: names the application, reads the application options, sets up the
 * logging system from the logging options, then builds, initialises, (with -d) daemonizes and
 * runs the manager inside one exception frame, and cleans everything up in reverse order.
 */
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <syslog.h>
#include <cstdlib>
#include <getopt.h>
#include <libgen.h>
#include <string>
#include <unistd.h>

#include "exception/exception-posix.hpp"
#include "conversion/conversion.hpp"
#include "file/FileOperation.hpp"
#include "logging/SysLogger-cmdline.hpp"
#include "logging/SysLogger.hpp"
#include "process/instance-lock.hpp"
#include "sys/UnixInitSys.hpp"
#include "vorn-mgr.hpp"
#include "run-record/ResetBrake.hpp"
#include "watchdog/BrokerPinger.hpp"
#include "watchdog/SystemWatchdog.hpp"
#include "watchdog/WatchdogMgr.hpp"

// The watchdog device and the broker's ping files come with their modules' headers.
static const char SYS_STATE_TARGET_FILEPATH[] = "/sys/kernel/broker/system-state-target";
// One daemon per device; the directory is the unit's RuntimeDirectory.
static const char INSTANCE_LOCK_FILEPATH[] = "/run/vorn-mgr/vorn-mgr.lock";

namespace {

constexpr uint32_t DEFAULT_WD_TIMEOUT_MS = 8000;
constexpr uint32_t DEFAULT_WD_FEED_INTERVAL_MS = 4000;
// Left programmed when the daemon is stopped while the device goes down: long enough for any
// orderly reboot or power-off, and an end to one that hangs.
constexpr uint32_t DEFAULT_SHUTDOWN_TIMEOUT_MS = 600000;
constexpr uint32_t START_LOG_LEVEL = 6;
// A ping is answered PING_RESPONSE_READ_DELAY_MS after it was written; a check that comes
// before that re-arms the response timer and no verdict is ever given.
constexpr uint32_t MIN_WD_FEED_INTERVAL_MS = 2 * PING_RESPONSE_READ_DELAY_MS;
// Whole seconds for the driver: below one second the timeout rounds to 0, and Linux watchdog
// drivers take at most 65535 s.
constexpr uint32_t MIN_WD_TIMEOUT_MS = 1000;
constexpr uint32_t MAX_WD_TIMEOUT_MS = 65535U * 1000U;
// getopt_long's values of the options without a short form.
constexpr int VERSION_OPTION = 0x100;
constexpr int SHUTDOWN_TIMEOUT_OPTION = 0x101;
constexpr int WATCHDOG_DEVICE_OPTION = 0x110;
constexpr int PRETIMEOUT_OPTION = 0x111;
constexpr int SLEEP_TIMEOUT_OPTION = 0x102;
constexpr int RESET_LOOP_OPTION = 0x103;

struct AppOptions {
    bool daemonize;
    const char* pidFile;            // borrowed from the argument vector
    bool markSysState;
    bool withWatchdog;
    uint32_t wdTimeoutMs;
    uint32_t wdFeedIntervalMs;
    uint32_t shutdownTimeoutMs;
    const char* watchdogDevice;     // borrowed from the argument vector, or the default path
    uint32_t pretimeoutMs;          // 0: none
    uint32_t sleepTimeoutMs;        // 0: a sleep keeps the watchdog's timeout
    uint32_t resetLoopRuns;         // RESET_BRAKE_OFF: no reset-loop brake
};

// POSIX basename may modify its argument: the name is kept in a copy that lives as long as
// the process.
std::string appNameStorage = "vorn-mgr";
const char* appName = appNameStorage.c_str();
SysLogger* mySysLogger = nullptr;
VornMgr* myVornMgrRef = nullptr;
InstanceLock* instanceLock = nullptr;

AppOptions appOptions = {false, nullptr, false, false, DEFAULT_WD_TIMEOUT_MS, DEFAULT_WD_FEED_INTERVAL_MS,
                         DEFAULT_SHUTDOWN_TIMEOUT_MS, WD_SYSTEM_WATCHDOG_FILEPATH, 0, 0, RESET_BRAKE_OFF};

// Made by the assembly, lent to the manager.
FileOperation* sysStateFileOp = nullptr;
FileContainer systemUpFile = {};
UnixInitSys* unixInitSys = nullptr;
FileOperation* sysWatchdogFileOp = nullptr;
FileContainer sysWatchdogContainer = {};
FileOperation* pingRequestFileOp = nullptr;
FileContainer pingRequestContainer = {};
FileOperation* pingResponseFileOp = nullptr;
FileContainer pingResponseContainer = {};

const char SHORT_OPTIONS[] = "hdp:mwt:i:";
const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"daemonize", no_argument, nullptr, 'd'},
    {"pidfile", required_argument, nullptr, 'p'},
    {"mark-sys-state", no_argument, nullptr, 'm'},
    {"with-watchdog", no_argument, nullptr, 'w'},
    {"wd-timeout", required_argument, nullptr, 't'},
    {"wd-feed-interval", required_argument, nullptr, 'i'},
    {"shutdown-timeout", required_argument, nullptr, SHUTDOWN_TIMEOUT_OPTION},
    {"watchdog-device", required_argument, nullptr, WATCHDOG_DEVICE_OPTION},
    {"pretimeout", required_argument, nullptr, PRETIMEOUT_OPTION},
    {"sleep-timeout", required_argument, nullptr, SLEEP_TIMEOUT_OPTION},
    {"reset-loop", required_argument, nullptr, RESET_LOOP_OPTION},
    {"disable-syslog", no_argument, nullptr, 0},
    {"enable-stdout", no_argument, nullptr, 0},
    {"loglevel", required_argument, nullptr, 0},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {nullptr, 0, nullptr, 0},
};

// Every logger of the program, by the name its log lines carry ("system" is the manager's and
// the library's); --loglevel may set the level of these only.
const char* const LOGGER_NAMES[] = {"system", "evtloop", "initSys", "systemState", "watchdogMgr", "brokerPinger"};
constexpr size_t LOGGER_COUNT = sizeof(LOGGER_NAMES) / sizeof(LOGGER_NAMES[0]);

// Standard output for -h; standard error when an option was refused. Options given before -h
// show in the defaults.
// The usage, the loggers and the logging help as they have always been printed (scripts and
// integrators read them); what the daemon gained later follows in a block of its own.
void printUsage()
{
    printf("Usage: %s [args]\n"
           "\n"
           "    -h | --help                            Show this help\n"
           "    -d | --daemonize                       Run as daemon\n"
           "    -p | --pidfile=path                    The PID file, see -d\n"
           "    -m | --mark-sys-state                  Mark the system state for the VORN\n"
           "    -w | --with-watchdog                   Enable watchdog and supervise VORN modules\n"
           "    -t | --wd-timeout=TIMEOUT_MS           Configure watchdog timeout to TIMEOUT_MS\n"
           "                                             default=%ums\n"
           "    -i | --wd-feed-interval=INTERVAL_MS    Set watchdog feed interval to INTERVAL_MS\n"
           "                                             default=%ums\n"
           "\n",
           appName, appOptions.wdTimeoutMs, appOptions.wdFeedIntervalMs);
    printf("Used loggers: - %s\n"
           "              - %s\n"
           "              - %s\n"
           "              - %s\n"
           "              - %s\n"
           "\n",
           "evtloop", "initSys", "systemState", "watchdogMgr", "brokerPinger");
    SysLogCmdLine_printHelp();
    printf("More options:\n"
           "         --shutdown-timeout=TIMEOUT_MS     Watchdog timeout of a marked reboot or power-off:\n"
           "                                             set at the marking, no longer fed; 0: fed to\n"
           "                                             the end and disarmed\n"
           "                                             default=%ums\n"
           "         --watchdog-device=PATH            The watchdog device, a character device that\n"
           "                                             answers as a watchdog\n"
           "                                             default=%s\n"
           "         --pretimeout=TIMEOUT_MS           The kernel is told TIMEOUT_MS before a reset\n"
           "                                             (its pretimeout governor); 0: none\n"
           "                                             default=%ums\n"
           "         --sleep-timeout=TIMEOUT_MS        Watchdog timeout while the device sleeps (-m: a\n"
           "                                             job for a suspend, hibernate or hybrid-sleep\n"
           "                                             target), -t again at the wake-up; 0: -t also\n"
           "                                             asleep, a longer sleep ends in a reset\n"
           "                                             default=%ums\n"
           "         --reset-loop=N                    After N runs in a row that ended in a broker\n"
           "                                             verdict and a new boot (N >= 2), feed on the\n"
           "                                             daemon's liveness only, until an orderly stop\n"
           "                                             or 10 minutes of healthy supervision\n"
           "                                             default=off\n"
           "         --version                         Show the version\n"
           "\n"
           "The whole manual: man 8 vorn-mgr (vorn-mgr(8)).\n",
           appOptions.shutdownTimeoutMs, appOptions.watchdogDevice, appOptions.pretimeoutMs,
           appOptions.sleepTimeoutMs);
}

void handleParsedArgument(int option, int argc, char* argv[], int longIndex)
{
    (void)longIndex;
    switch (option) {
    case 'd':
        appOptions.daemonize = true;
        break;
    case 'm':
        appOptions.markSysState = true;
        break;
    case 'w':
        appOptions.withWatchdog = true;
        break;
    case 'p':
        appOptions.pidFile = optarg;
        break;
    case 't':
        appOptions.wdTimeoutMs = str2uint(optarg);
        break;
    case 'i':
        appOptions.wdFeedIntervalMs = str2uint(optarg);
        break;
    case SHUTDOWN_TIMEOUT_OPTION:
        appOptions.shutdownTimeoutMs = str2uint(optarg);
        break;
    case WATCHDOG_DEVICE_OPTION:
        appOptions.watchdogDevice = optarg;
        break;
    case PRETIMEOUT_OPTION:
        appOptions.pretimeoutMs = str2uint(optarg);
        break;
    case SLEEP_TIMEOUT_OPTION:
        appOptions.sleepTimeoutMs = str2uint(optarg);
        break;
    case RESET_LOOP_OPTION:
        appOptions.resetLoopRuns = str2uint(optarg);
        if (appOptions.resetLoopRuns < RESET_BRAKE_MIN_RUNS) {
            fprintf(stderr, "Reset-loop brake after %u runs refused: it must be at least %u runs (leave the option "
                    "out for none)\n", appOptions.resetLoopRuns, RESET_BRAKE_MIN_RUNS);
            exit(1);
        }
        break;
    case 'h':
        printUsage();
        exit(0);
    case VERSION_OPTION:
        printf("%s %s\n", appName, VORN_MGR_VERSION);
        exit(0);
    case 0:
        // The logging options are read by the logging system from the whole command line.
        if (optind >= 1 && optind - 1 < argc && SysLogCmdLine_isValidCommandLineOption(argv[optind - 1])) {
            break;
        }
        printUsage();
        exit(1);
    default:
        // getopt refused the option ("--disable-syslog=1", "--loglevel" without its value, an
        // unknown letter inside a group) and said why on standard error: what optind points
        // back to is not the refused text.
        printUsage();
        exit(1);
    }
}

// Whole seconds, halves up, as the device is programmed.
constexpr uint32_t wholeSeconds(uint32_t ms)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(ms) + 500U) / 1000U);
}

// A timeout the watchdog may be programmed with while the daemon runs: the pretimeout must be
// below each of them, or the core drops it at that re-programming.
struct NamedTimeout {
    const char* option;
    uint32_t ms;        // 0: never programmed
};

// Refuses a pretimeout that is not below every timeout of the list (in whole seconds, as the
// device gets them). Every option that programs the watchdog's timeout belongs in the list.
void refusePretimeoutNotBelow(uint32_t pretimeoutMs, const NamedTimeout* timeouts, size_t count)
{
    if (pretimeoutMs == 0) {
        return;
    }
    if (wholeSeconds(pretimeoutMs) == 0) {
        fprintf(stderr, "Pretimeout %u ms refused: it must be 0 (none) or at least 500 ms (whole seconds for the "
                "device)\n", pretimeoutMs);
        exit(1);
    }
    for (size_t i = 0; i < count; ++i) {
        if (timeouts[i].ms != 0 && wholeSeconds(pretimeoutMs) >= wholeSeconds(timeouts[i].ms)) {
            fprintf(stderr, "Pretimeout %u ms refused: it must be below %s=%u ms (%u s >= %u s for the device)\n",
                    pretimeoutMs, timeouts[i].option, timeouts[i].ms, wholeSeconds(pretimeoutMs),
                    wholeSeconds(timeouts[i].ms));
            exit(1);
        }
    }
}

// Values that can only end in a reset of the device are refused before anything is opened.
void refuseUnsafeWatchdogOptions()
{
    const uint32_t timeoutMs = appOptions.wdTimeoutMs;
    const uint32_t intervalMs = appOptions.wdFeedIntervalMs;
    if (timeoutMs < MIN_WD_TIMEOUT_MS || timeoutMs > MAX_WD_TIMEOUT_MS) {
        fprintf(stderr, "Watchdog timeout %u ms refused: it must be %u ... %u ms (whole seconds for the device)\n",
                timeoutMs, MIN_WD_TIMEOUT_MS, MAX_WD_TIMEOUT_MS);
        exit(1);
    }
    if (intervalMs < MIN_WD_FEED_INTERVAL_MS) {
        fprintf(stderr,
                "Watchdog feed interval %u ms refused: it must be at least %u ms (twice the %u ms the broker "
                "has to answer)\n",
                intervalMs, MIN_WD_FEED_INTERVAL_MS, PING_RESPONSE_READ_DELAY_MS);
        exit(1);
    }
    const uint32_t shutdownMs = appOptions.shutdownTimeoutMs;
    if (shutdownMs != 0 && (shutdownMs < MIN_WD_TIMEOUT_MS || shutdownMs > MAX_WD_TIMEOUT_MS)) {
        fprintf(stderr,
                "Shutdown timeout %u ms refused: it must be 0 (disarm at every stop) or %u ... %u ms (whole seconds "
                "for the device)\n",
                shutdownMs, MIN_WD_TIMEOUT_MS, MAX_WD_TIMEOUT_MS);
        exit(1);
    }
    // Below -t the checks, fitted to -t, would no longer feed a sleeping device in time.
    const uint32_t sleepMs = appOptions.sleepTimeoutMs;
    if (sleepMs != 0 && (sleepMs < timeoutMs || sleepMs > MAX_WD_TIMEOUT_MS)) {
        fprintf(stderr,
                "Sleep timeout %u ms refused: it must be 0 (the watchdog timeout also during a sleep) or %u ... %u "
                "ms (at least the watchdog timeout, whole seconds for the device)\n",
                sleepMs, timeoutMs, MAX_WD_TIMEOUT_MS);
        exit(1);
    }
    // A feed comes an interval after the last, plus the broker's answer time, plus whatever the
    // loop is late on a busy device: all of it must fit into the timeout.
    if (!WatchdogMgr_intervalFits(intervalMs, timeoutMs)) {
        fprintf(stderr,
                "Watchdog feed interval %u ms refused with timeout %u ms: the interval, the %u ms the broker "
                "has to answer and a margin of max(%u ms, timeout/10) = %u ms must fit into the timeout "
                "(%u + %u + %u > %u)\n",
                intervalMs, timeoutMs, PING_RESPONSE_READ_DELAY_MS, WATCHDOG_MIN_MARGIN_MS,
                WatchdogMgr_marginMs(timeoutMs), intervalMs, PING_RESPONSE_READ_DELAY_MS,
                WatchdogMgr_marginMs(timeoutMs), timeoutMs);
        exit(1);
    }
    const NamedTimeout programmed[] = {
        {"--wd-timeout", timeoutMs},
        {"--shutdown-timeout", shutdownMs},
        {"--sleep-timeout", sleepMs},
    };
    refusePretimeoutNotBelow(appOptions.pretimeoutMs, programmed, sizeof(programmed) / sizeof(programmed[0]));
}

// A level for a logger the daemon does not have is a typo: said once, and the daemon starts.
void warnOfUnknownLoggers(const SysLogCmdLineConfig* config, SysLogger* logger)
{
    Try {
        SysLogCmdLine_checkKnownLoggers(config, LOGGER_NAMES, LOGGER_COUNT);
    } Catch (e) {
        ILog_msg(SysLogger_getLoggerItf(logger), LOG_WARNING, "%s: its level has no effect", e.msg);
    }
}

SysLogger* parseAppArgumentsAndGetLoggerConfig(int argc, char* argv[])
{
    SysLogger* logger = nullptr;
    Try {
        int longIndex = 0;
        int option = 0;
        while ((option = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, &longIndex)) != -1) {
            handleParsedArgument(option, argc, argv, longIndex);
        }
        // The manager cannot daemonize without a place for the daemon's id.
        if (appOptions.daemonize && appOptions.pidFile == nullptr) {
            fprintf(stderr, "Option -d needs a PID file (-p path)\n");
            exit(1);
        }
        refuseUnsafeWatchdogOptions();
        logger = SysLogger_create(appName, START_LOG_LEVEL);
        SysLogCmdLineConfig config{};
        SysLogCmdLine_parse(&config, argc, argv);
        // A level for a logger that does not exist would be dropped without a word.
        SysLogger_addCommandLineLoggers(&config);
        warnOfUnknownLoggers(&config, logger);
    } Catch (e) {
        fprintf(stderr, "Failed parsing application arguments: %s\n", e.msg);
        exit(1);
    }
    return logger;
}

void buildingApp()
{
    ILog* log = SysLogger_getLoggerItf(mySysLogger);
    ILog_msg(log, LOG_INFO,
             "%s starting with options: mark-sys-up=%u, with-watchdog=%u, wd-timeout=%ums, wd-interval=%ums, "
             "shutdown-timeout=%ums",
             appName, static_cast<unsigned>(appOptions.markSysState), static_cast<unsigned>(appOptions.withWatchdog),
             appOptions.wdTimeoutMs, appOptions.wdFeedIntervalMs, appOptions.shutdownTimeoutMs);
    if (appOptions.withWatchdog) {
        ILog_msg(log, LOG_INFO, "Watchdog device %s, pretimeout=%ums", appOptions.watchdogDevice,
                 appOptions.pretimeoutMs);
    }
    if (!appOptions.markSysState && !appOptions.withWatchdog) {
        ILog_msg(log, LOG_WARNING, "Neither -w nor -m given: nothing to supervise or mark, waiting for SIGTERM");
    }
    ILog* initSysLog = SysLogger_getLoggerInstance("initSys", 1);
    ILog* systemStateLog = SysLogger_getLoggerInstance("systemState", 1);
    ILog* watchdogMgrLog = SysLogger_getLoggerInstance("watchdogMgr", 1);
    ILog* brokerPingerLog = SysLogger_getLoggerInstance("brokerPinger", 1);

    myVornMgrRef = VornMgr_create(appName, log, systemStateLog, watchdogMgrLog, brokerPingerLog,
                                  appOptions.markSysState, appOptions.withWatchdog, appOptions.wdTimeoutMs,
                                  appOptions.wdFeedIntervalMs);
    VornMgr_setShutdownTimeout(myVornMgrRef, appOptions.shutdownTimeoutMs);
    VornMgr_setPretimeout(myVornMgrRef, appOptions.pretimeoutMs);
    VornMgr_setSleepTimeout(myVornMgrRef, appOptions.sleepTimeoutMs);
    VornMgr_setResetLoop(myVornMgrRef, appOptions.resetLoopRuns);

    if (appOptions.markSysState) {
        sysStateFileOp = FileOperation_create(systemStateLog);
        systemUpFile = {SYS_STATE_TARGET_FILEPATH, FileOperation_getItfRef(sysStateFileOp)};
        unixInitSys = UnixInitSys_create(initSysLog, appName, 1);
        ILog_msg(log, LOG_DEBUG, "Created InitSys instance and FileOperation for %s", SYS_STATE_TARGET_FILEPATH);
    }
    if (appOptions.withWatchdog) {
        sysWatchdogFileOp = FileOperation_create(watchdogMgrLog);
        pingRequestFileOp = FileOperation_create(brokerPingerLog);
        pingResponseFileOp = FileOperation_create(brokerPingerLog);
        // Kept open by the pinger between rounds: every access must reach the attribute.
        FileOperation_setUnbuffered(pingRequestFileOp, true);
        FileOperation_setUnbuffered(pingResponseFileOp, true);
        sysWatchdogContainer = {appOptions.watchdogDevice, FileOperation_getItfRef(sysWatchdogFileOp)};
        pingRequestContainer = {WD_BROKER_PING_REQ_FILEPATH, FileOperation_getItfRef(pingRequestFileOp)};
        pingResponseContainer = {WD_BROKER_PING_RESP_FILEPATH, FileOperation_getItfRef(pingResponseFileOp)};
        ILog_msg(log, LOG_DEBUG, "Created FileOperations for %s, %s and %s", appOptions.watchdogDevice,
                 WD_BROKER_PING_REQ_FILEPATH, WD_BROKER_PING_RESP_FILEPATH);
    }
}

// Destroys the manager, the assembly's objects and, last, the system logger; 0, or -1 when a
// step threw (reported here). orderlyStop: the run ended as asked (SIGINT/SIGTERM), which alone
// lets the watchdog be disarmed; after a failure it must stay armed. The parent leaving after
// the fork passes true too, but has handed the device over to the daemon: it closes it armed.
int cleanupApp(bool orderlyStop)
{
    Try {
        if (myVornMgrRef != nullptr) {
            VornMgr_setOrderlyStop(myVornMgrRef, orderlyStop);
        }
        VornMgr* manager = myVornMgrRef;
        myVornMgrRef = nullptr;
        VornMgr_destroy(manager);
        if (appOptions.markSysState) {
            UnixInitSys_destroy(unixInitSys);
            unixInitSys = nullptr;
            FileOperation_destroy(sysStateFileOp);
            sysStateFileOp = nullptr;
        }
        if (appOptions.withWatchdog) {
            FileOperation_destroy(pingResponseFileOp);
            pingResponseFileOp = nullptr;
            FileOperation_destroy(pingRequestFileOp);
            pingRequestFileOp = nullptr;
            FileOperation_destroy(sysWatchdogFileOp);
            sysWatchdogFileOp = nullptr;
        }
        SysLogger* logger = mySysLogger;
        mySysLogger = nullptr;
        SysLogger_destroy(logger);
    } Catch (e) {
        fprintf(stderr, "Failed cleaning application: %s", e.msg);
        return -1;
    }
    return 0;
}

// The daemon holds the lock its parent took (the fork shares it): the file names the daemon, written
// by the parent before it leaves and by the daemon itself. The device is armed: a file that cannot
// be written only makes a refused second start name the wrong id, no reason to end the supervision.
void tellLockOwner(pid_t owner)
{
    Try {
        InstanceLock_writeOwner(instanceLock, owner);
    } Catch (e) {
        ILog_msg(SysLogger_getLoggerItf(mySysLogger), LOG_WARNING, "%s", e.msg);
    }
}

// Returns 1 in the daemon, 0 without -d; the parent cleans up and exits here (0, or 1 when its
// clean-up failed).
int daemonizeIfNeeded(bool daemonize)
{
    kx_assert(myVornMgrRef != NULL);
    kx_assert(mySysLogger != NULL);
    if (!daemonize) {
        return 0;
    }
    if (VornMgr_daemonize(myVornMgrRef)) {
        return 1;
    }
    // Once the parent is gone, a second start must find the daemon named in the lock.
    tellLockOwner(myVornMgrRef->daemonPid);
    ILog_msg(SysLogger_getLoggerItf(mySysLogger), LOG_DEBUG, "Parent is exiting, cleaning up...");
    exit(cleanupApp(true) == 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char* argv[])
{
    // The signals the manager takes (SIGINT, SIGTERM, SIGQUIT, SIGHUP and those it only logs) wait
    // until the loop's handlers are in place: arriving during the start, their default action
    // would end the daemon with the watchdog left armed, or a hang-up would end it at all. Taken
    // by the loop, they stop it in order or are only logged.
    sigset_t startSignals;
    sigset_t previousMask;
    sigemptyset(&startSignals);
    VornMgr_addHandledSignals(&startSignals);
    sigprocmask(SIG_BLOCK, &startSignals, &previousMask);

    if (argc > 0 && argv[0] != nullptr) {
        std::string path = argv[0];
        appNameStorage = basename(path.data());
        appName = appNameStorage.c_str();
    }
    // One write per log line: lines reach a pipe (the journal, a supervisor) as they happen,
    // not when a buffer fills or never, if the device is reset before.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A reader of standard output or error that went away (a pipe to head, the journal
    // restarting) must not end the daemon: the write fails and is reported instead.
    signal(SIGPIPE, SIG_IGN);

    mySysLogger = parseAppArgumentsAndGetLoggerConfig(argc, argv);
    kx_assert(mySysLogger != NULL);

    int caught = 0;
    bool orderlyStop = false;
    bool nothingToSupervise = false;
    Try {
        // Before the broker, the bus or the device is touched: a second instance changes nothing.
        instanceLock = InstanceLock_create(INSTANCE_LOCK_FILEPATH);
        buildingApp();
        const bool built = VornMgr_init(myVornMgrRef, appOptions.daemonize, appOptions.pidFile,
                                        appOptions.markSysState ? UnixInitSys_getItfRef(unixInitSys) : nullptr,
                                        systemUpFile, sysWatchdogContainer, pingRequestContainer,
                                        pingResponseContainer);
        // The loop reads most of them from its signalfd: those stay blocked.
        sigset_t runMask = previousMask;
        EvtLoop_addBlockedSignals(myVornMgrRef->evtLoopRef, &runMask);
        sigprocmask(SIG_SETMASK, &runMask, nullptr);
        if (!built) {
            // Stopped while waiting for the broker: nothing was armed.
            orderlyStop = true;
        } else {
            if (daemonizeIfNeeded(appOptions.daemonize) != 0) {
                tellLockOwner(getpid());
            }
            VornMgr_postDaemonizeInit(myVornMgrRef);
            // A loop that ended by an internal failure of libevent is no orderly end.
            if (VornMgr_run(myVornMgrRef) == 0) {
                orderlyStop = true;
            } else {
                caught = -1;
                VornMgr_recordFailure(myVornMgrRef, "the event loop failed");
            }
        }
    } Catch (e) {
        caught = -1;
        nothingToSupervise = e.id == EXC_NOT_PRESENT || e.id == EXC_START_REFUSED;
        ILog_msg(SysLogger_getLoggerItf(mySysLogger), LOG_CRIT, "%s", e.msg);
        // The device stays armed: the next start names what ended this run.
        if (!nothingToSupervise && myVornMgrRef != nullptr) {
            VornMgr_recordFailure(myVornMgrRef, e.msg);
        }
    }
    const int cleanupResult = cleanupApp(orderlyStop);
    // Held to the last: a new instance may start once this one has let the device go.
    InstanceLock_destroy(instanceLock);
    instanceLock = nullptr;
    mySysLogger = nullptr;
    myVornMgrRef = nullptr;
    // The broker never came: the device was never armed; the start failed as with a bad option.
    if (nothingToSupervise && cleanupResult == 0) {
        return 1;
    }
    return cleanupResult + caught;
}
