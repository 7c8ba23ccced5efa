// Watchdog supervision end to end inside one real loop: real files in a temporary directory
// stand in for the broker's attributes and, in mock mode, for the watchdog device; a test timer
// plays the broker, and a dispatcher like the manager's carries the verdicts from the syncer to
// the watchdog manager. Feeds are counted in the mock device file once it is closed.
#include "watchdog/WatchdogMgr.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mono-ms.hpp"
#include "EvtLoopSyncer.hpp"
#include "capture-log.hpp"
#include "child-process.hpp"
#include "assert-report.hpp"
#include "file-text.hpp"
#include "throw-outcome.hpp"
#include "exception/exception-posix.hpp"
#include "file/FileOperation.hpp"
#include "watchdog-refusal.hpp"
#include "notify-socket.hpp"
#include "temp-dir.hpp"
#include "sys/ServiceNotify.hpp"

namespace fs = std::filesystem;

// Allocation counting for the supervision round. Without the sanitizers the C library's
// allocator is stood in for, as in the logging allocation test; under AddressSanitizer its own
// allocator reports every allocation through a hook instead.
namespace alloc {
volatile bool counting = false;
volatile int pauseDepth = 0;        // test code (the broker, bookkeeping) is not part of a round
volatile int fileOpDepth = 0;       // inside an operation of the file-operation interface
volatile long inFileOps = 0;
volatile long elsewhere = 0;

void note()
{
    if (!counting || pauseDepth > 0) {
        return;
    }
    if (fileOpDepth > 0) {
        inFileOps = inFileOps + 1;
    } else {
        elsewhere = elsewhere + 1;
    }
}

struct Pause {
    Pause() { pauseDepth = pauseDepth + 1; }
    ~Pause() { pauseDepth = pauseDepth - 1; }
};

struct InFileOp {
    InFileOp() { fileOpDepth = fileOpDepth + 1; }
    ~InFileOp() { fileOpDepth = fileOpDepth - 1; }
};
}  // namespace alloc

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's hook interface (GCC installs no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                        void (*freeHook)(const volatile void*));

namespace {
void onMalloc(const volatile void*, size_t)
{
    alloc::note();
}
void onFree(const volatile void*) {}
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
}

extern "C" void* malloc(size_t size)
{
    alloc::note();
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    alloc::note();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* ptr, size_t size)
{
    alloc::note();
    return __libc_realloc(ptr, size);
}
#endif

namespace {

constexpr unsigned CRIT = 2;
constexpr unsigned ERR = 3;
constexpr unsigned WARNING = 4;
constexpr unsigned INFO = 6;
constexpr unsigned DEBUG = 7;
// libevent computes an expiry from the time it cached at the start of a round: allow some
// early firing, and only generous late bounds.
constexpr long long SLACK_MS = 20;
constexpr long long LATE_MS = 3000;
constexpr char NO_MAGIC_CLOSE_LINE[] =
    "Closing watchdog without magic close: it stays armed and will reset the device";

// Hands every operation on to a real file-operation object and marks the time spent inside,
// so that allocations there can be told from the rest of a round.
struct Forwarder {
    IFileOperation* real;
};

IFileOperation* real(void* implRef)
{
    return static_cast<Forwarder*>(implRef)->real;
}

IFileOperation* createForwardingItf(Forwarder* forwarder)
{
    return IFileOperation_ctor(
        forwarder,
        [](void* i) {
            alloc::InFileOp in;
            return IFileOperation_isFileOpen(real(i));
        },
        [](void* i, const char* name, const char* mode) {
            alloc::InFileOp in;
            IFileOperation_open(real(i), name, mode);
        },
        [](void* i) {
            alloc::InFileOp in;
            IFileOperation_close(real(i));
        },
        [](void* i) {
            alloc::InFileOp in;
            return IFileOperation_getFileName(real(i));
        },
        [](void* i, const void* data, size_t length) {
            alloc::InFileOp in;
            return IFileOperation_writeToFile(real(i), data, length);
        },
        [](void* i, uint32_t offset, const void* data, size_t length) {
            alloc::InFileOp in;
            return IFileOperation_writeUpdateToFile(real(i), offset, data, length);
        },
        [](void* i, void* buffer, size_t length, uint32_t offset) {
            alloc::InFileOp in;
            return IFileOperation_readFromFile(real(i), buffer, length, offset);
        },
        [](void* i, uint32_t line, char* buffer, size_t length) {
            alloc::InFileOp in;
            IFileOperation_readLineFromFile(real(i), line, buffer, length);
        },
        [](void* i, const char* from, const char* to) {
            alloc::InFileOp in;
            IFileOperation_move(real(i), from, to);
        },
        [](void* i, const char* from, const char* to) {
            alloc::InFileOp in;
            IFileOperation_copy(real(i), from, to);
        },
        [](void* i, const char* path) {
            alloc::InFileOp in;
            IFileOperation_delete(real(i), path);
        },
        [](void* i, const char* path, mode_t mode) {
            alloc::InFileOp in;
            IFileOperation_createDirectory(real(i), path, mode);
        },
        [](void* i, const char* name) {
            alloc::InFileOp in;
            return IFileOperation_isExist(real(i), name);
        },
        [](void* i, const char* path) {
            alloc::InFileOp in;
            return IFileOperation_isDirectory(real(i), path);
        },
        [](void* i) {
            alloc::InFileOp in;
            return IFileOperation_getFiledescriptor(real(i));
        });
}

// What the broker answers to the request text.
using BrokerFn = std::function<std::string(const std::string& request)>;

std::string echo(const std::string& request)
{
    return request;
}

// Directory, files, loop, syncer with a dispatcher like the manager's, the broker timer and the
// watchdog manager over a mock device. Everything is released by the destructor.
class WatchdogRig {
public:
    explicit WatchdogRig(ILog* log, bool forwarding = false) : log_(log)
    {
        std::string pattern = (fs::temp_directory_path() / "wdmgr-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << strerror(errno);
            return;
        }
        dir = pattern;
        requestPath = (dir / "ping-request").string();
        responsePath = (dir / "ping-response").string();
        watchdogPath = (dir / "watchdog").string();
        writeFile(watchdogPath, "");
        // The broker's attributes are there before the device is armed, as the driver's are.
        writeFile(requestPath, "");
        writeFile(responsePath, "");
        for (size_t i = 0; i < 3; ++i) {
            fileOps[i] = FileOperation_create(log);
            forwarders[i].real = FileOperation_getItfRef(fileOps[i]);
            itfs[i] = forwarding ? createForwardingItf(&forwarders[i]) : forwarders[i].real;
        }
        forwarding_ = forwarding;
        loop = EvtLoop_create(log, false);
        syncer = EvtLoopSyncer_create(log, loop, onSyncEvent, this);
        brokerTimer = EvtLoop_createAndRegisterTimer(loop, onBroker, 20, true, this);
        EvtLoop_startTimer(brokerTimer);
        SysWdMockWdTimeoutS = 0;
    }

    ~WatchdogRig()
    {
        WatchdogMgr_destroy(mgr);
        // Ignored when the manager took it over and released it.
        SystemWatchdog_destroy(mockWatchdog);
        EvtLoop_destroyTimer(brokerTimer);
        EvtLoop_destroyTimer(guard);
        EvtLoopSyncer_destroy(syncer);
        EvtLoop_destroy(loop);
        for (size_t i = 0; i < 3; ++i) {
            FileOperation_destroy(fileOps[i]);
            if (forwarding_) {
                IFileOperation_destroy(itfs[i]);
            }
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    WatchdogRig(const WatchdogRig&) = delete;
    WatchdogRig& operator=(const WatchdogRig&) = delete;

    FileContainer request() { return FileContainer{requestPath.c_str(), itfs[0]}; }
    FileContainer response() { return FileContainer{responsePath.c_str(), itfs[1]}; }
    FileContainer watchdog() { return FileContainer{watchdogPath.c_str(), itfs[2]}; }

    // The application creates the watchdog object with the real device operations; here the
    // singleton is created first in mock mode, and the manager takes it over.
    void create(uint32_t intervalMs, bool mockDevice = true, uint32_t timeoutMs = 8000)
    {
        if (mockDevice) {
            mockWatchdog = SystemWatchdog_create(log_, watchdog(), timeoutMs, 1);
        }
        mgr = WatchdogMgr_create(log_, log_, loop, syncer, request(), response(), watchdog(), timeoutMs, intervalMs);
    }

    void startGuard(uint32_t ms)
    {
        EvtLoop_destroyTimer(guard);
        guard = EvtLoop_createAndRegisterTimer(loop, [](void* l) { EvtLoop_quit(static_cast<EvtLoop*>(l)); }, ms,
                                               false, loop);
        EvtLoop_startTimer(guard);
    }

    ThrowOutcome run()
    {
        return catchThrow([this] { (void)EvtLoop_run(loop); });
    }

    // Destroys the manager and returns what reached the mock device.
    std::string destroyAndReadDevice(bool orderly)
    {
        if (mgr != nullptr && orderly) {
            WatchdogMgr_setOrderlyStop(mgr, true);
        }
        WatchdogMgr_destroy(mgr);
        mgr = nullptr;
        return readFile(watchdogPath);
    }

    ILog* log_;
    fs::path dir;
    std::string requestPath;
    std::string responsePath;
    std::string watchdogPath;
    FileOperation* fileOps[3] = {};
    Forwarder forwarders[3] = {};
    IFileOperation* itfs[3] = {};
    EvtLoop* loop = nullptr;
    EvtLoopSyncer* syncer = nullptr;
    EvtTimer* brokerTimer = nullptr;
    EvtTimer* guard = nullptr;
    WatchdogMgr* mgr = nullptr;
    SystemWatchdog* mockWatchdog = nullptr;

    BrokerFn broker = echo;
    std::vector<long long> pingTimes;
    std::vector<std::string> verdicts;
    std::vector<long long> verdictTimes;
    std::function<void()> onPing;
    std::function<void()> onVerdict;

private:
    // The broker takes each request away when it answers it, so every new request is a new ping.
    static void onBroker(void* userData)
    {
        alloc::Pause pause;
        auto* rig = static_cast<WatchdogRig*>(userData);
        const std::string request = readFile(rig->requestPath);
        if (request.empty()) {
            return;
        }
        rig->pingTimes.push_back(monoMs());
        writeFile(rig->requestPath, "");
        writeFile(rig->responsePath, rig->broker(request));
        if (rig->onPing) {
            rig->onPing();
        }
    }

    static void onSyncEvent(const void* pData, uint32_t size, void* userData)
    {
        auto* rig = static_cast<WatchdogRig*>(userData);
        SyncEvent event;
        memcpy(&event, pData, sizeof(event));
        if (event.id == SYNC_EVENT_ID_BROKER_PING_STATUS) {
            WatchdogMgr_analyzePingStatus(reinterpret_cast<const char*>(event.payload), size, rig->mgr);
        }
        alloc::Pause pause;
        rig->verdicts.push_back(reinterpret_cast<const char*>(event.payload));
        rig->verdictTimes.push_back(monoMs());
        if (rig->onVerdict) {
            rig->onVerdict();
        }
    }

    bool forwarding_ = false;
};

// Lines are formatted like the real outputs do, on the stack, and dropped.
void formatOnStack(void*, uint32_t, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

void formatOnStack(void*, uint32_t, const char* format, va_list args)
{
    char line[512];
    vsnprintf(line, sizeof(line), format, args);
}

size_t countOf(const std::string& text, char c)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

TEST(WatchdogMgr, CreateProgramsTheDeviceButNeitherPingsNorFeedsBeforeStart)
{
    CaptureLog log;
    WatchdogRig rig(log.itf());
    rig.create(50);
    ASSERT_NE(rig.mgr, nullptr);
    EXPECT_EQ(SysWdMockWdTimeoutS, 8u);
    EXPECT_EQ(rig.mgr->systemWatchdog->timeoutS, 8u);
    EXPECT_EQ(rig.mgr->checkIntervalMs, 50u);
    EXPECT_EQ(rig.mgr->wdTimeoutMs, 8000u);
    EXPECT_EQ(EvtLoop_getTimerTimeout(rig.mgr->checkTimer), 50u);
    EXPECT_TRUE(EvtLoop_isTimerPeriodic(rig.mgr->checkTimer));
    EXPECT_FALSE(EvtLoop_isTimerRunning(rig.mgr->checkTimer));
    EXPECT_TRUE(log.contains(DEBUG, "WatchdogMgr successfully created"));

    // Eight check intervals without a start.
    rig.startGuard(400);
    EXPECT_FALSE(rig.run().thrown);
    EXPECT_TRUE(rig.pingTimes.empty());
    EXPECT_TRUE(rig.verdicts.empty());
    EXPECT_EQ("", readFile(rig.requestPath));
    EXPECT_EQ(rig.destroyAndReadDevice(true), "V");
}

// The device counts whole seconds: 1499 ms asked gives 1 s. A check interval that, with the
// 100 ms the broker has to answer and the margin (a tenth of the timeout, at least 100 ms), no
// longer fits into what the device runs with is cut down to half the device's timeout, with a
// warning; one that fits is kept.
TEST(WatchdogMgr, CheckIntervalFitsTheTimeoutTheDeviceRunsWith)
{
    const struct {
        uint32_t timeoutMs;
        uint32_t intervalMs;
        uint32_t checkMs;
        const char* warning;
    } cases[] = {
        {1499, 1250, 500,
         "Watchdog device runs with timeout=1s, too short for the check interval of 1250ms, the 100ms "
         "response delay and a margin of 100ms: checking every 500ms"},
        {1499, 801, 500,
         "Watchdog device runs with timeout=1s, too short for the check interval of 801ms, the 100ms "
         "response delay and a margin of 100ms: checking every 500ms"},
        {1499, 800, 800, nullptr},
        {2400, 1750, 1000,
         "Watchdog device runs with timeout=2s, too short for the check interval of 1750ms, the 100ms "
         "response delay and a margin of 200ms: checking every 1000ms"},
        {2400, 1700, 1700, nullptr},
        // Rounded up, the device's timeout is the longer one: nothing to fit.
        {1500, 1250, 1250, nullptr},
        {8000, 4000, 4000, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.timeoutMs) + " ms / " + std::to_string(c.intervalMs) + " ms");
        CaptureLog log;
        WatchdogRig rig(log.itf());
        rig.create(c.intervalMs, true, c.timeoutMs);
        ASSERT_NE(rig.mgr, nullptr);
        EXPECT_EQ(rig.mgr->checkIntervalMs, c.checkMs);
        EXPECT_EQ(EvtLoop_getTimerTimeout(rig.mgr->checkTimer), c.checkMs);
        // The rig's own mock device adds the singleton warning: only the interval's counts here.
        std::vector<std::string> warnings;
        for (const std::string& text : linesAt(log, WARNING)) {
            if (text.rfind("Watchdog device runs with", 0) == 0) {
                warnings.push_back(text);
            }
        }
        EXPECT_EQ(warnings, c.warning != nullptr ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
        WatchdogMgr_start(rig.mgr);
        EXPECT_TRUE(log.contains(INFO, "Starting watchdog supervision (check interval=" + std::to_string(c.checkMs) +
                                           "ms)"));
        EXPECT_EQ(rig.destroyAndReadDevice(true), "V");
    }
}

TEST(WatchdogMgr, BrokerAnswersDecideTheFeeding)
{
    enum class Then { Feeds, Starves, NoVerdict, Throws };
    const struct {
        const char* name;
        BrokerFn broker;
        Then then;
    } cases[] = {
        {"echo", echo, Then::Feeds},
        {"echo with LF", [](const std::string& r) { return r + "\n"; }, Then::Feeds},
        {"echo with CRLF", [](const std::string& r) { return r + "\r\n"; }, Then::Feeds},
        {"value plus one", [](const std::string& r) { return std::to_string(std::stoul(r) + 1); }, Then::Starves},
        {"line feed only", [](const std::string&) { return std::string("\n"); }, Then::NoVerdict},
        {"digits then letters", [](const std::string& r) { return r + "xy"; }, Then::Throws},
    };
    constexpr uint32_t INTERVAL_MS = 150;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        WatchdogRig rig(log.itf());
        rig.broker = c.broker;
        rig.create(INTERVAL_MS);
        // Stop after two verdicts, or two pings when none comes; a starving manager gets four
        // more intervals to show that it stays quiet.
        rig.onVerdict = [&rig] {
            if (rig.verdicts.size() == 2 || rig.verdicts.back() == "NOK") {
                rig.startGuard(rig.verdicts.back() == "NOK" ? 4 * INTERVAL_MS : 1);
            }
        };
        rig.onPing = [&rig] {
            if (rig.pingTimes.size() == 2 && rig.verdicts.empty()) {
                rig.startGuard(250);
            }
        };
        const long long startedAt = monoMs();
        WatchdogMgr_start(rig.mgr);
        EXPECT_TRUE(log.contains(INFO, "Starting watchdog supervision (check interval=150ms)"));
        const ThrowOutcome outcome = rig.run();

        switch (c.then) {
        case Then::Feeds:
            ASSERT_FALSE(outcome.thrown) << outcome.msg;
            EXPECT_EQ(rig.verdicts, (std::vector<std::string>{"OK", "OK"}));
            EXPECT_EQ(rig.pingTimes.size(), 2u);
            // Each tick at least one full interval after the one before (the first after the
            // start), each verdict at least 100 ms after its tick.
            EXPECT_GE(rig.verdictTimes[0] - startedAt, INTERVAL_MS + 100 - SLACK_MS);
            EXPECT_GE(rig.verdictTimes[1] - startedAt, 2 * INTERVAL_MS + 100 - SLACK_MS);
            EXPECT_LT(rig.verdictTimes[1] - startedAt, LATE_MS);
            EXPECT_TRUE(EvtLoop_isTimerRunning(rig.mgr->checkTimer));
            EXPECT_TRUE(log.contains(DEBUG, "Broker ping status = OK, feeding watchdog..."));
            EXPECT_EQ(rig.destroyAndReadDevice(true), "wwV");
            break;
        case Then::Starves:
            ASSERT_FALSE(outcome.thrown) << outcome.msg;
            EXPECT_EQ(rig.verdicts, std::vector<std::string>{"NOK"});
            EXPECT_EQ(rig.pingTimes.size(), 1u);
            EXPECT_FALSE(EvtLoop_isTimerRunning(rig.mgr->checkTimer));
            EXPECT_TRUE(log.contains(ERR, "Invalid broker ping status, starving watchdog and stopping check timer..."));
            EXPECT_EQ(rig.destroyAndReadDevice(true), "V");
            break;
        case Then::NoVerdict:
            ASSERT_FALSE(outcome.thrown) << outcome.msg;
            EXPECT_TRUE(rig.verdicts.empty());
            EXPECT_GE(rig.pingTimes.size(), 2u);
            EXPECT_TRUE(log.contains(WARNING, "Empty broker ping response received"));
            // Supervision goes on; only these ticks went without a feed.
            EXPECT_TRUE(EvtLoop_isTimerRunning(rig.mgr->checkTimer));
            EXPECT_EQ(rig.destroyAndReadDevice(true), "V");
            break;
        case Then::Throws:
            // Out of the timer callback, through the loop, into this frame; as in the program,
            // the clean-up that follows is not an orderly stop and must leave the watchdog armed.
            EXPECT_TRUE(outcome.thrown);
            EXPECT_EQ(outcome.id, 31) << outcome.msg;
            EXPECT_TRUE(rig.verdicts.empty());
            EXPECT_EQ(rig.destroyAndReadDevice(false), "");
            EXPECT_TRUE(log.contains(CRIT, NO_MAGIC_CLOSE_LINE));
            break;
        }
    }
}

TEST(WatchdogMgr, VerdictTextsAreComparedExactly)
{
    const struct {
        const char* text;
        bool feeds;
        bool stops;
    } cases[] = {
        {"OK", true, false}, {"NOK", false, true}, {"ok", false, false}, {"OK ", false, false},
        {"NOKx", false, false}, {"", false, false}, {"NO", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        CaptureLog log;
        WatchdogRig rig(log.itf());
        rig.create(60000);
        WatchdogMgr_start(rig.mgr);
        WatchdogMgr_analyzePingStatus(c.text, static_cast<uint32_t>(strlen(c.text)), rig.mgr);
        EXPECT_EQ(EvtLoop_isTimerRunning(rig.mgr->checkTimer), !c.stops);
        EXPECT_EQ(log.contains(WARNING, std::string("Unsupported broker ping status: ") + c.text),
                  !c.feeds && !c.stops);
        EXPECT_EQ(rig.destroyAndReadDevice(true), c.feeds ? "wV" : "V");
    }
}

// After "NOK" nothing restarts the check: a late "OK" feeds once, and only an orderly stop may
// disarm the starving watchdog.
TEST(WatchdogMgr, StarvingStaysStarvingUntilDestroyed)
{
    const struct {
        bool orderly;
        const char* device;
    } cases[] = {{true, "wV"}, {false, "w"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orderly ? "orderly stop" : "stop after a failure");
        CaptureLog log;
        WatchdogRig rig(log.itf());
        rig.create(50);
        WatchdogMgr_start(rig.mgr);
        WatchdogMgr_analyzePingStatus("NOK", 3, rig.mgr);
        WatchdogMgr_analyzePingStatus("OK", 2, rig.mgr);
        EXPECT_FALSE(EvtLoop_isTimerRunning(rig.mgr->checkTimer));
        rig.startGuard(300);
        EXPECT_FALSE(rig.run().thrown);
        EXPECT_TRUE(rig.pingTimes.empty());
        EXPECT_EQ(rig.destroyAndReadDevice(c.orderly), c.device);
        EXPECT_EQ(log.contains(CRIT, NO_MAGIC_CLOSE_LINE), !c.orderly);
    }
}

// What the round observer sees: the description at the start of every round tells how the
// round before ended, and the broker's failure is told once more, since no round follows it.
TEST(WatchdogMgr, RoundObserverDescribesHowTheLastRoundEnded)
{
    CaptureLog log;
    WatchdogRig rig(log.itf());
    // First ping answered, second left empty (no verdict), third answered wrong.
    rig.broker = [&rig](const std::string& request) {
        switch (rig.pingTimes.size()) {
        case 1:
            return request;
        case 2:
            return std::string("\n");
        default:
            return std::to_string(std::stoul(request) + 1);
        }
    };
    rig.create(150);
    struct Seen {
        WatchdogMgr* mgr;
        std::vector<std::string> texts;
    } seen{rig.mgr, {}};
    WatchdogMgr_setRoundObserver(
        rig.mgr,
        [](void* userData) {
            alloc::Pause pause;
            auto* s = static_cast<Seen*>(userData);
            char text[128];
            WatchdogMgr_describe(s->mgr, text, sizeof(text));
            s->texts.push_back(text);
        },
        &seen);
    char before[128];
    WatchdogMgr_describe(rig.mgr, before, sizeof(before));
    EXPECT_STREQ(before, "watchdog 8 s, armed 0 s ago, not fed yet, broker not checked yet");
    EXPECT_FALSE(WatchdogMgr_lastResetByWatchdog(rig.mgr));

    rig.onVerdict = [&rig] {
        if (rig.verdicts.back() == "NOK") {
            rig.startGuard(400);
        }
    };
    rig.startGuard(5000);
    WatchdogMgr_start(rig.mgr);
    ASSERT_FALSE(rig.run().thrown);
    const std::vector<std::string> expected = {
        "watchdog 8 s, armed 0 s ago, not fed yet, broker not checked yet",
        "watchdog 8 s, fed 0 s ago, broker OK",
        "watchdog 8 s, fed 0 s ago, broker no answer",
        "watchdog 8 s, fed 0 s ago, broker NOK, watchdog no longer fed: the device will be reset",
    };
    EXPECT_EQ(seen.texts, expected);

    // A late "OK" still feeds, but the checks stay stopped and so does the verdict.
    WatchdogMgr_analyzePingStatus("OK", 2, rig.mgr);
    char after[128];
    WatchdogMgr_describe(rig.mgr, after, sizeof(after));
    EXPECT_STREQ(after, expected.back().c_str());
    // A text too long for the buffer is cut, never overrun.
    char small[12];
    WatchdogMgr_describe(rig.mgr, small, sizeof(small));
    EXPECT_STREQ(small, "watchdog 8 ");
    EXPECT_EQ(seen.texts.size(), expected.size());
}

// The checks keep their own schedule: a round's work does not push the next one back, so feeds
// do not drift away from the interval. A round that overruns a whole interval (a stalled loop)
// starts the schedule again from its end instead of catching up with a burst of checks.
TEST(WatchdogMgr, ChecksKeepTheirScheduleHoweverLongARoundTakes)
{
    constexpr uint32_t INTERVAL_MS = 100;
    constexpr size_t ROUNDS = 5;
    struct Case {
        const char* name;
        long long workMs[ROUNDS];   // spent inside each round, before its ping
    };
    const Case cases[] = {
        {"every round takes 60 ms", {60, 60, 60, 60, 60}},
        {"the second round stalls for 250 ms", {0, 250, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        WatchdogRig rig(log.itf());
        rig.create(INTERVAL_MS);
        struct Rounds {
            const Case* c;
            EvtLoop* loop;
            std::vector<long long> starts;
            std::vector<long long> ends;
        } rounds{&c, rig.loop, {}, {}};
        rounds.starts.reserve(ROUNDS);
        rounds.ends.reserve(ROUNDS);
        WatchdogMgr_setRoundObserver(
            rig.mgr,
            [](void* userData) {
                auto* r = static_cast<Rounds*>(userData);
                r->starts.push_back(monoMs());
                const long long ms = r->c->workMs[r->starts.size() - 1];
                const timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
                clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
                r->ends.push_back(monoMs());
                if (r->starts.size() == ROUNDS) {
                    EvtLoop_quit(r->loop);
                }
            },
            &rounds);
        rig.startGuard(5000);
        WatchdogMgr_start(rig.mgr);
        ASSERT_FALSE(rig.run().thrown);
        ASSERT_EQ(rounds.starts.size(), ROUNDS);
        for (size_t i = 1; i < ROUNDS; ++i) {
            SCOPED_TRACE("round " + std::to_string(i));
            const bool stalled = rounds.ends[i - 1] - rounds.starts[i - 1] >= INTERVAL_MS;
            if (stalled) {
                EXPECT_GE(rounds.starts[i] - rounds.ends[i - 1], INTERVAL_MS - SLACK_MS);
            } else {
                EXPECT_GE(rounds.starts[i] - rounds.starts[i - 1], INTERVAL_MS - SLACK_MS);
            }
        }
        if (c.workMs[0] > 0) {
            // On schedule the fifth round starts 400 ms after the first; re-armed from the end of
            // each round it could start no earlier than 640 ms after it.
            EXPECT_LT(rounds.starts[ROUNDS - 1] - rounds.starts[0], 520);
        } else {
            // The stall ended at ends[1]: three rounds follow at the interval, not at once.
            EXPECT_GE(rounds.starts[ROUNDS - 1] - rounds.ends[1], 3 * INTERVAL_MS - SLACK_MS);
        }
    }
}

TEST(WatchdogMgr, DestroyIgnoresNull)
{
    WatchdogMgr_destroy(nullptr);
}

// The caller never gets a record whose creation failed: everything built up to the failure is
// released, and an opened device is closed without disarming it.
TEST(WatchdogMgr, FailedCreateLeavesNothingBehind)
{
    const std::string enotty = watchdogIoctlRefusalText();
    {
        SCOPED_TRACE("missing device");
        CaptureLog log;
        WatchdogRig rig(log.itf());
        const std::string missing = (rig.dir / "no-watchdog").string();
        rig.watchdogPath = missing;
        const ThrowOutcome outcome = catchThrow([&rig] { rig.create(50, false); });
        EXPECT_EQ(outcome.id, 15);
        EXPECT_EQ(outcome.msg, "Missing system watchdog '" + missing + "'");
        EXPECT_EQ(rig.mgr, nullptr);
        // The singleton was given back: a new one is created without the warning.
        CaptureLog other;
        SystemWatchdog* wd = SystemWatchdog_create(other.itf(), rig.watchdog(), 1000, 1);
        EXPECT_FALSE(other.contains(WARNING, "Singleton of SystemWatchdog is created multiple times"));
        SystemWatchdog_destroy(wd);
    }
    {
        SCOPED_TRACE("a regular file is no watchdog device");
        CaptureLog log;
        WatchdogRig rig(log.itf());
        const ThrowOutcome outcome = catchThrow([&rig] { rig.create(50, false); });
        EXPECT_EQ(outcome.id, 10);
        EXPECT_EQ(outcome.msg, "Failed reading watchdog interval: " + enotty);
        EXPECT_EQ(rig.mgr, nullptr);
        EXPECT_FALSE(IFileOperation_isFileOpen(rig.itfs[2]));
        EXPECT_TRUE(log.contains(CRIT, NO_MAGIC_CLOSE_LINE));
        EXPECT_EQ(readFile(rig.watchdogPath), "");
        EXPECT_FALSE(IFileOperation_isFileOpen(rig.itfs[0])) << "the ping files are closed again";
        EXPECT_FALSE(IFileOperation_isFileOpen(rig.itfs[1]));
    }
    // A broker that cannot be reached fails the start before the device is armed: a device
    // armed for it would reset at every boot.
    for (const bool requestMissing : {true, false}) {
        SCOPED_TRACE(requestMissing ? "request file missing" : "response file missing");
        CaptureLog log;
        WatchdogRig rig(log.itf());
        const std::string missing = requestMissing ? rig.requestPath : rig.responsePath;
        fs::remove(missing);
        const ThrowOutcome outcome = catchThrow([&rig] { rig.create(50, false); });
        EXPECT_EQ(outcome.id, 5);
        EXPECT_NE(outcome.msg.find(missing), std::string::npos) << outcome.msg;
        EXPECT_EQ(rig.mgr, nullptr);
        EXPECT_FALSE(IFileOperation_isFileOpen(rig.itfs[2])) << "the device was opened";
        EXPECT_FALSE(log.contains(CRIT, NO_MAGIC_CLOSE_LINE));
        EXPECT_FALSE(IFileOperation_isFileOpen(rig.itfs[0]));
        EXPECT_FALSE(fs::exists(missing)) << "the broker's file was created";
    }
}

// The watchdog counts from the moment the device was armed, not from the end of the start
// (daemonizing, the bus): the first check is due one interval after arming, or at once when the
// start took longer than that.
TEST(WatchdogMgr, FirstCheckIsDueOneIntervalAfterArming)
{
    for (const uint32_t startAfterMs : {0u, 150u, 400u}) {
        SCOPED_TRACE("started " + std::to_string(startAfterMs) + " ms after arming");
        CaptureLog log;
        WatchdogRig rig(log.itf());
        rig.create(300);
        ASSERT_NE(rig.mgr, nullptr);
        const long long armedMs = rig.mgr->armedUs / 1000;
        struct Start {
            WatchdogRig* rig;
            long long startedUs;
        } start{&rig, 0};
        EvtTimer* starter = EvtLoop_createAndRegisterTimer(
            rig.loop,
            [](void* data) {
                auto* st = static_cast<Start*>(data);
                WatchdogMgr_start(st->rig->mgr);
                st->startedUs = EvtLoop_monotonicUs();
            },
            startAfterMs, false, &start);
        rig.onPing = [&rig] { EvtLoop_quit(rig.loop); };
        EvtLoop_startTimer(starter);
        rig.startGuard(LATE_MS + 1000);
        EXPECT_FALSE(rig.run().thrown);
        EvtLoop_destroyTimer(starter);
        ASSERT_EQ(rig.pingTimes.size(), 1u);
        if (startAfterMs < 300) {
            EXPECT_EQ(rig.mgr->nextCheckUs, rig.mgr->armedUs + 300 * 1000 + 300 * 1000)
                << "the schedule goes on from the first due time";
            EXPECT_GE(rig.pingTimes[0], armedMs + 300);
        } else {
            // Overdue at the start: checked at once.
            EXPECT_GE(rig.pingTimes[0] * 1000, start.startedUs / 1000 * 1000);
        }
        EXPECT_LT(rig.pingTimes[0], armedMs + std::max<long long>(startAfterMs, 300) + LATE_MS);
        EXPECT_EQ(rig.destroyAndReadDevice(true), "V");
    }
}

TEST(WatchdogMgr, IntervalFitsOnlyWithTheResponseDelayAndTheMargin)
{
    const struct {
        uint32_t intervalMs;
        uint32_t timeoutMs;
        bool fits;
    } cases[] = {
        {800, 1000, true},   {801, 1000, false}, {899, 1000, false}, {1700, 2000, true},
        {1701, 2000, false}, {1899, 2000, false}, {4000, 8000, true}, {7100, 8000, true},
        {7101, 8000, false}, {58900, 65535000, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.fits, WatchdogMgr_intervalFits(c.intervalMs, c.timeoutMs))
            << c.intervalMs << " ms every " << c.timeoutMs << " ms";
    }
    EXPECT_EQ(100u, WatchdogMgr_marginMs(1000));
    EXPECT_EQ(800u, WatchdogMgr_marginMs(8000));
}

// A supervision round (check tick, request write, response read, verdict through the pipe,
// feed) must not touch the heap: the broker files stay open between rounds, so even the file
// operations allocate nothing once the first round has opened them.
TEST(WatchdogMgr, SupervisionRoundsDoNotAllocate)
{
    static int owner = 0;
    const std::unique_ptr<ILog, void (*)(ILog*)> log(ILog_ctor(&owner, false, 7, formatOnStack), ILog_destroy);
    {
        // The status line of every round goes out to a real notification socket.
        TempDir dir("wdmgr-notify");
        const NotifySocket receiver(dir.file("notify"));
        const std::unique_ptr<ServiceNotify, void (*)(ServiceNotify*)> notify(ServiceNotify_create(log.get()),
                                                                            ServiceNotify_destroy);
        WatchdogRig rig(log.get(), true);
        rig.create(150);
        struct Status {
            WatchdogMgr* mgr;
            ServiceNotify* notify;
        } status{rig.mgr, notify.get()};
        WatchdogMgr_setRoundObserver(
            rig.mgr,
            [](void* userData) {
                auto* s = static_cast<Status*>(userData);
                char text[128];
                WatchdogMgr_describe(s->mgr, text, sizeof(text));
                ServiceNotify_status(s->notify, "%s; state marked: %s", text, "up");
            },
            &status);
        constexpr size_t WARM_UP = 2;
        constexpr size_t LAST = 5;
        alloc::inFileOps = 0;
        alloc::elsewhere = 0;
        rig.onVerdict = [&rig] {
            if (rig.verdicts.size() == WARM_UP) {
                alloc::counting = true;
            } else if (rig.verdicts.size() == LAST) {
                alloc::counting = false;
                rig.startGuard(1);
            }
        };
        rig.startGuard(10000);
        WatchdogMgr_start(rig.mgr);
        const ThrowOutcome outcome = rig.run();
        alloc::counting = false;
        ASSERT_FALSE(outcome.thrown) << outcome.msg;
        ASSERT_EQ(rig.verdicts.size(), LAST);
        const long rounds = static_cast<long>(LAST - WARM_UP);
        RecordProperty("allocationsPerRoundInFileOperations", std::to_string(alloc::inFileOps / rounds));
        printf("per round: %ld allocation(s) inside the file operations, %ld elsewhere\n", alloc::inFileOps / rounds,
               alloc::elsewhere / rounds);
        EXPECT_EQ(alloc::elsewhere, 0);
        EXPECT_EQ(alloc::inFileOps, 0);
        // The counter itself must see an allocation, or the zeros above mean nothing.
        alloc::counting = true;
        void* volatile probe = malloc(64);
        free(probe);
        alloc::counting = false;
        EXPECT_EQ(alloc::elsewhere, 1) << "the counter saw nothing: is it hooked up?";
        EXPECT_EQ(countOf(rig.destroyAndReadDevice(true), 'w'), LAST);
        // One status per round: the first before any feed, then how each round ended.
        EXPECT_EQ(receiver.receive(), "STATUS=watchdog 8 s, armed 0 s ago, not fed yet, broker not checked yet; "
                                      "state marked: up");
        for (size_t round = 1; round < LAST; ++round) {
            EXPECT_EQ(receiver.receive(), "STATUS=watchdog 8 s, fed 0 s ago, broker OK; state marked: up");
        }
    }
}

TEST(WatchdogMgrAssertions, CreateChecksItsArgumentsInOrder)
{
    const char* expressions[] = {
        "evtLoopRef != NULL",
        "syncerRef != NULL",
        "brokerRequestContainer.fileOpItf != NULL",
        "brokerRequestContainer.fileName != NULL",
        "brokerResponseContainer.fileOpItf != NULL",
        "brokerResponseContainer.fileName != NULL",
        "sysWatchdogContainer.fileOpItf != NULL",
        "sysWatchdogContainer.fileName != NULL",
    };
    // Case n leaves arguments 0 .. n-1 valid and all later ones null: the n-th check must fire.
    for (size_t n = 0; n < std::size(expressions); ++n) {
        SCOPED_TRACE(expressions[n]);
        const ChildResult result = runInChild([n] {
            printReportsOnStdout();
            int dummy = 0;
            auto* loop = n > 0 ? reinterpret_cast<EvtLoop*>(&dummy) : nullptr;
            auto* syncer = n > 1 ? reinterpret_cast<EvtLoopSyncer*>(&dummy) : nullptr;
            auto* itf = reinterpret_cast<IFileOperation*>(&dummy);
            const FileContainer request{n > 3 ? "req" : nullptr, n > 2 ? itf : nullptr};
            const FileContainer response{n > 5 ? "resp" : nullptr, n > 4 ? itf : nullptr};
            const FileContainer watchdog{n > 7 ? "wd" : nullptr, n > 6 ? itf : nullptr};
            (void)WatchdogMgr_create(nullptr, nullptr, loop, syncer, request, response, watchdog, 8000, 4000);
            return 0;
        });
        EXPECT_TRUE(result.exitedWith(1)) << result.status;
        EXPECT_NE(result.out.find(std::string("0|Assertion '") + expressions[n] + "': function=WatchdogMgr_create"),
                  std::string::npos)
            << result.out;
    }
}

TEST(WatchdogMgrAssertions, OperationsCheckTheirReferences)
{
    const struct {
        const char* expression;
        const char* function;
        void (*call)();
    } cases[] = {
        {"me != NULL", "WatchdogMgr_start", [] { WatchdogMgr_start(nullptr); }},
        {"pData != NULL", "WatchdogMgr_analyzePingStatus",
         [] { WatchdogMgr_analyzePingStatus(nullptr, 0, nullptr); }},
        {"me != NULL", "WatchdogMgr_analyzePingStatus", [] { WatchdogMgr_analyzePingStatus("OK", 2, nullptr); }},
        {"me != NULL", "WatchdogMgr_setOrderlyStop", [] { WatchdogMgr_setOrderlyStop(nullptr, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + ": " + c.expression);
        const ChildResult result = runInChild([&c] {
            printReportsOnStdout();
            c.call();
            return 0;
        });
        EXPECT_TRUE(result.exitedWith(1)) << result.status;
        EXPECT_NE(result.out.find(std::string("0|Assertion '") + c.expression + "': function=" + c.function),
                  std::string::npos)
            << result.out;
    }
}

}  // namespace
