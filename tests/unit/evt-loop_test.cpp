// The loop's core: life cycle, signal events, what every kind of registration shares, the
// callback boundary and the loop after fork. Signals are real (sent to this process), descriptors
// are real pipes, files live in a temp dir, bus signals come through the init-system stand-in.
#include "event/evt-loop.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <event2/event.h>
#include <gtest/gtest.h>

#include "mono-ms.hpp"
#include "null-call.hpp"
#include "capture-log.hpp"
#include "log-levels.hpp"
#include "guard-timer.hpp"
#include "initsys-standin.hpp"
#include "owned-pipe.hpp"
#include "temp-dir.hpp"
#include "event/evt-loop-internal.hpp"

namespace {

// Far above what a loaded machine or an emulator needs; tests end early when things work.
constexpr int CHILD_TIMEOUT_MS = 10000;
constexpr uint32_t GUARD_MS = 200;
// Only a hang reaches it: a run that must end by itself is ended by this guard otherwise.
constexpr uint32_t HANG_GUARD_MS = 10000;

// The signals the loop holds a registration of: those taken through its signalfd (a slot each,
// by number), then the entries of the table in the order they came.
std::vector<int> signalKeys(const EvtLoop* loop)
{
    std::vector<int> keys;
    for (int sigNbr = 1; sigNbr < NSIG; ++sigNbr) {
        if (sigismember(&loop->signalFdMask, sigNbr) == 1) {
            keys.push_back(sigNbr);
        }
    }
    for (const EvtEntry* entry = loop->signalTable; entry != nullptr;
         entry = static_cast<const EvtEntry*>(entry->hh.next)) {
        keys.push_back(entry->fd);
    }
    return keys;
}

// Index of the first line with this level and text, or -1.
int lineIndex(const CaptureLog& log, uint32_t level, const std::string& text)
{
    const auto& lines = log.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].level == level && lines[i].text == text) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

struct Counter {
    EvtLoop* loop = nullptr;
    int calls = 0;
    int quitAt = 0;  // quit the loop at this call; 0: never
};

void onCount(void* userData)
{
    auto* counter = static_cast<Counter*>(userData);
    ++counter->calls;
    if (counter->calls == counter->quitAt) {
        EvtLoop_quit(counter->loop);
    }
}

class EvtLoopCore : public ::testing::Test {
protected:
    void TearDown() override { EvtLoop_destroy(loop_); }

    EvtLoop* createLoop(bool withTermSignals)
    {
        loop_ = EvtLoop_create(log_.itf(), withTermSignals);
        return loop_;
    }

    CaptureLog log_;
    EvtLoop* loop_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Creation, running, termination

struct CreationCase {
    const char* name;
    bool withTermSignals;
    const char* createdLine;
    std::vector<int> keysBeforeUser;
};

void PrintTo(const CreationCase& c, std::ostream* os)
{
    *os << c.name;
}

class EvtLoopCreation : public EvtLoopCore, public ::testing::WithParamInterface<CreationCase> {};

TEST_P(EvtLoopCreation, LogsFeaturesAndOutcomeAndFilesTerminationSignalsFirst)
{
    const CreationCase& c = GetParam();
    EvtLoop* loop = createLoop(c.withTermSignals);

    const auto& lines = log_.lines();
    ASSERT_FALSE(lines.empty());
    char features[64];
    snprintf(features, sizeof(features), "event loop supported features: 0x%X",
             static_cast<unsigned>(event_base_get_features(loop->base)));
    EXPECT_EQ(lines.front().level, DEBUG);
    EXPECT_EQ(lines.front().text, features);
    EXPECT_EQ(lines.back().level, DEBUG);
    EXPECT_EQ(lines.back().text, c.createdLine);
    EXPECT_EQ(log_.contains(DEBUG, "event loop signal 2 successfully created and added"), c.withTermSignals);
    EXPECT_EQ(log_.contains(DEBUG, "event loop signal 15 successfully created and added"), c.withTermSignals);
    EXPECT_EQ(log_.contains(DEBUG, "event loop signal 3 successfully created and added"), c.withTermSignals);
    EXPECT_EQ(loop->epollFd, -1);
    EXPECT_EQ(loop->inotifyFd, -1);
    EXPECT_EQ(loop->dbusFd, -1);

    EvtLoop_registerSignalEvent(loop, SIGUSR1, nullptr, nullptr);
    // Held by number: the order of the registrations shows in the log lines above.
    std::vector<int> expected = c.keysBeforeUser;
    expected.push_back(SIGUSR1);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(signalKeys(loop), expected);
}

INSTANTIATE_TEST_SUITE_P(
    TermSignals, EvtLoopCreation,
    ::testing::Values(CreationCase{"Without", false, "Successfully created an event loop", {}},
                      CreationCase{"With", true, "Successfully created an event loop (including termination signals)",
                                   {SIGINT, SIGTERM, SIGQUIT}}),
    [](const ::testing::TestParamInfo<CreationCase>& info) { return std::string(info.param.name); });

TEST_F(EvtLoopCore, LoopWithoutEventsReturnsAtOnce)
{
    EvtLoop* loop = createLoop(false);
    const long long start = monoMs();
    EXPECT_EQ(EvtLoop_run(loop), 0);
    EXPECT_LT(monoMs() - start, 2000);
    ASSERT_FALSE(log_.lines().empty());
    EXPECT_EQ(log_.lines().back().level, DEBUG);
    EXPECT_EQ(log_.lines().back().text, "No more events pending for event loop");
}

class EvtLoopTermination : public EvtLoopCore, public ::testing::WithParamInterface<int> {};

TEST_P(EvtLoopTermination, SignalEndsRunWithZero)
{
    EvtLoop* loop = createLoop(true);
    ASSERT_EQ(kill(getpid(), GetParam()), 0);
    EXPECT_EQ(EvtLoop_run(loop), 0);

    const int terminating = lineIndex(log_, DEBUG, "Terminating application");
    ASSERT_GE(terminating, 0);
    EXPECT_EQ(lineIndex(log_, DEBUG, "Event loop successfully exited"),
              static_cast<int>(log_.lines().size()) - 1);
    EXPECT_LT(terminating, static_cast<int>(log_.lines().size()) - 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, EvtLoopTermination, ::testing::Values(SIGINT, SIGTERM, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// SIGINT is dispatched before SIGUSR1 of the same round: the exit waits for the rest of the round.
TEST_F(EvtLoopCore, TerminationLetsTheCallbacksOfTheRoundFinish)
{
    EvtLoop* loop = createLoop(true);
    Counter counter;
    EvtLoop_registerSignalEvent(loop, SIGUSR1, onCount, &counter);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);

    EXPECT_EQ(EvtLoop_run(loop), 0);
    EXPECT_EQ(counter.calls, 1);
    EXPECT_TRUE(log_.contains(DEBUG, "Terminating application"));
}

TEST_F(EvtLoopCore, QuitFromCallbackEndsRunWithZero)
{
    EvtLoop* loop = createLoop(false);
    EvtLoop_registerSignalEvent(loop, SIGUSR2, quitLoop, loop);
    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);

    EXPECT_EQ(EvtLoop_run(loop), 0);
    const int quit = lineIndex(log_, DEBUG, "User called event loop quit");
    ASSERT_GE(quit, 0);
    EXPECT_EQ(lineIndex(log_, DEBUG, "Event loop successfully exited"), quit + 1);
}

// Without the loop taking SIGUSR1, its default action would end this test process.
TEST_F(EvtLoopCore, SignalWithoutCallbackIsConsumed)
{
    EvtLoop* loop = createLoop(false);
    Counter counter{loop, 0, 1};
    EvtLoop_registerSignalEvent(loop, SIGUSR1, nullptr, nullptr);
    EvtLoop_registerSignalEvent(loop, SIGUSR2, onCount, &counter);
    ASSERT_TRUE(log_.contains(DEBUG, "event loop signal 10 successfully created and added"));
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);

    EXPECT_EQ(EvtLoop_run(loop), 0);
    EXPECT_EQ(counter.calls, 1);
}

TEST_F(EvtLoopCore, SignalIsDeliveredUntilUnregistered)
{
    EvtLoop* loop = createLoop(false);
    Counter counter{loop, 0, 1};
    // SIGWINCH is ignored by default: once given back, it must simply vanish.
    EvtLoop_registerSignalEvent(loop, SIGWINCH, onCount, &counter);
    ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
    ASSERT_EQ(EvtLoop_run(loop), 0);
    ASSERT_EQ(counter.calls, 1);

    EvtLoop_unregisterSignalEvent(loop, SIGWINCH);
    EXPECT_TRUE(log_.contains(DEBUG, "event loop signal 28 successfully unregistered"));
    EXPECT_TRUE(signalKeys(loop).empty());
    ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
    {
        GuardTimer guard(loop, GUARD_MS);
        EXPECT_EQ(EvtLoop_run(loop), 0);
    }
    EXPECT_EQ(counter.calls, 1);
}

// A number registered twice: the newest registration is served and goes first; the older one
// is served again after it, and the signal stays blocked and taken until the last one goes.
TEST_F(EvtLoopCore, SecondRegistrationOfASignalIsServedAndRemovedFirst)
{
    EvtLoop* loop = createLoop(false);
    Counter first{loop, 0, 1};
    Counter second{loop, 0, 1};
    EvtLoop_registerSignalEvent(loop, SIGWINCH, onCount, &first);
    EvtLoop_registerSignalEvent(loop, SIGWINCH, onCount, &second);
    EXPECT_EQ(signalKeys(loop), (std::vector<int>{SIGWINCH, SIGWINCH}));

    ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
    ASSERT_EQ(EvtLoop_run(loop), 0);
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 1);

    EvtLoop_unregisterSignalEvent(loop, SIGWINCH);
    EXPECT_EQ(signalKeys(loop), std::vector<int>{SIGWINCH});
    sigset_t blocked;
    ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &blocked), 0);
    EXPECT_EQ(sigismember(&blocked, SIGWINCH), 1) << "given back while still registered";
    ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
    ASSERT_EQ(EvtLoop_run(loop), 0);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);

    EvtLoop_unregisterSignalEvent(loop, SIGWINCH);
    EXPECT_TRUE(signalKeys(loop).empty());
    ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &blocked), 0);
    EXPECT_EQ(sigismember(&blocked, SIGWINCH), 0) << "still blocked after the last registration went";
}

// libevent lets one base at a time own signal handling; the next loop takes it over.
TEST_F(EvtLoopCore, LoopCreatedAfterAnotherWasDestroyedHandlesSignals)
{
    CaptureLog firstLog;
    EvtLoop* first = EvtLoop_create(firstLog.itf(), true);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(EvtLoop_run(first), 0);
    EvtLoop_destroy(first);

    EvtLoop* loop = createLoop(true);
    Counter counter;
    EvtLoop_registerSignalEvent(loop, SIGUSR1, onCount, &counter);
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(EvtLoop_run(loop), 0);
    EXPECT_EQ(counter.calls, 1);
    EXPECT_TRUE(log_.contains(DEBUG, "Terminating application"));
}

TEST(EvtLoopDestroy, NullIsIgnored)
{
    EvtLoop_destroy(nullptr);
}

// ---------------------------------------------------------------------------------------------
// What every kind of registration shares: signals, descriptors, file changes, bus signals and
// timers. Each kind is a row: how it is registered, made ready and removed.

// One loop with a source of each kind at hand; a row registers one of them, with onKindCall.
class KindRig {
public:
    KindRig() : loop(EvtLoop_create(log.itf(), false)), file(dir.touch("watched")) {}
    ~KindRig()
    {
        EvtLoop_destroyTimer(timer);
        EvtLoop_destroy(loop);
        // Whatever the row did, every bus-level match went back once and the bus was closed.
        EXPECT_EQ(0u, initSys.liveSlots()) << "bus-level matches left behind";
        EXPECT_EQ(std::vector<std::string>{}, initSys.faults);
        EXPECT_EQ(initSys.initCount, initSys.deinitCount);
    }
    KindRig(const KindRig&) = delete;
    KindRig& operator=(const KindRig&) = delete;

    // Runs the loop until the guard ends it.
    void runGuarded(uint32_t ms)
    {
        GuardTimer guard(loop, ms);
        EXPECT_EQ(EvtLoop_run(loop), 0);
    }

    InitSysStandin initSys;   // outlives the loop: its destroy still calls into it
    CaptureLog log;
    TempDir dir{"evt-loop-kinds"};
    Pipe pipe;
    Pipe otherPipe;
    EvtLoop* loop;
    std::string file;
    EvtTimer* timer = nullptr;
    int calls = 0;
    void (*onCall)(KindRig& rig) = nullptr;   // what the callback does after counting
};

void onKindCall(void* userData)
{
    auto* rig = static_cast<KindRig*>(userData);
    ++rig->calls;
    if (rig->onCall != nullptr) {
        rig->onCall(*rig);
    }
}

constexpr char BUS_SERVICE[] = "org.freedesktop.systemd1";
constexpr char BUS_PATH[] = "/org/freedesktop/systemd1";
constexpr char BUS_INTERFACE[] = "org.freedesktop.systemd1.Manager";

void unregisterBusSignal(KindRig& rig, const char* service, const char* member, const char* item)
{
    EvtLoop_unregisterDBusSignal(rig.loop, rig.initSys.itf(), service, BUS_PATH, BUS_INTERFACE, member, item);
}

struct Kind {
    const char* name;
    void (*add)(KindRig& rig);
    void (*fire)(KindRig& rig);      // makes the source ready (a removed one too)
    void (*remove)(KindRig& rig);    // a timer is destroyed
    int (*count)(const KindRig& rig);  // the kind's registrations the loop holds; timers: none kept
    bool leavesLoopEmpty;            // once removed, nothing of the rig is left for the loop to wait on
};

void PrintTo(const Kind& kind, std::ostream* os)
{
    *os << kind.name;
}

// SIGWINCH is ignored by default: once given back, it must simply vanish.
const Kind SIGNAL_KIND = {
    "Signal", [](KindRig& rig) { EvtLoop_registerSignalEvent(rig.loop, SIGWINCH, onKindCall, &rig); },
    [](KindRig&) { ASSERT_EQ(kill(getpid(), SIGWINCH), 0); },
    [](KindRig& rig) { EvtLoop_unregisterSignalEvent(rig.loop, SIGWINCH); },
    [](const KindRig& rig) { return static_cast<int>(signalKeys(rig.loop).size()); }, true};
// Level-triggered: left unread, the pipe stays ready.
const Kind DESCRIPTOR_KIND = {
    "Descriptor",
    [](KindRig& rig) { EvtLoop_registerEPollEvent(rig.loop, rig.pipe.readEnd(), onKindCall, true, &rig); },
    [](KindRig& rig) { ASSERT_TRUE(rig.pipe.put()); },
    [](KindRig& rig) { EvtLoop_unregisterEPollEvent(rig.loop, rig.pipe.readEnd()); },
    [](const KindRig& rig) { return rig.loop->epollCount; }, false};
const Kind FILE_KIND = {
    "FileChange",
    [](KindRig& rig) { EvtLoop_registerFilesystemChangeEvent(rig.loop, rig.file.c_str(), onKindCall, &rig); },
    [](KindRig& rig) { rig.dir.touch("watched", "x"); },
    [](KindRig& rig) { EvtLoop_unregisterFileSystemChangeEvent(rig.loop, rig.file.c_str()); },
    [](const KindRig& rig) { return rig.loop->inotifyCount; }, false};
const Kind BUS_KIND = {
    "BusSignal",
    [](KindRig& rig) {
        EvtLoop_registerDBusSignal(rig.loop, rig.initSys.itf(), BUS_SERVICE, BUS_PATH, BUS_INTERFACE, "UnitNew",
                                   "reboot.target", onKindCall, &rig);
    },
    [](KindRig& rig) { rig.initSys.post({managerSignal("UnitNew", "reboot.target")}); },
    [](KindRig& rig) { unregisterBusSignal(rig, BUS_SERVICE, "UnitNew", "reboot.target"); },
    [](const KindRig& rig) { return rig.loop->dbusCount; }, false};
// Periodic: had it survived its callback, it would come again.
const Kind TIMER_KIND = {
    "Timer", [](KindRig& rig) { rig.timer = EvtLoop_createAndRegisterTimer(rig.loop, onKindCall, 10, true, &rig); },
    [](KindRig& rig) {
        if (rig.timer != nullptr) {
            EvtLoop_startTimer(rig.timer);
        }
    },
    [](KindRig& rig) {
        EvtLoop_destroyTimer(rig.timer);
        rig.timer = nullptr;
    },
    nullptr, true};

// A one-shot reaction removes its own registration while it is being served: called once, even
// when the source was ready twice, and nothing of it stays behind.
class EvtLoopSelfRemoval : public ::testing::TestWithParam<Kind> {};

TEST_P(EvtLoopSelfRemoval, CallbackThatRemovesItsOwnRegistrationIsCalledOnce)
{
    const Kind& kind = GetParam();
    KindRig rig;
    rig.onCall = kind.remove;
    kind.add(rig);
    kind.fire(rig);
    kind.fire(rig);
    if (kind.leavesLoopEmpty) {
        // Nothing is left pending: the loop ends on its own.
        EXPECT_EQ(EvtLoop_run(rig.loop), 0);
        EXPECT_EQ(rig.log.lines().back().text, "No more events pending for event loop");
    } else {
        rig.runGuarded(GUARD_MS);
    }
    EXPECT_EQ(rig.calls, 1);
    if (kind.count != nullptr) {
        EXPECT_EQ(kind.count(rig), 0);
    }
    EXPECT_EQ(rig.initSys.liveSlots(), 0u);

    kind.fire(rig);
    rig.runGuarded(GUARD_MS);
    EXPECT_EQ(rig.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EvtLoopSelfRemoval,
                         ::testing::Values(SIGNAL_KIND, DESCRIPTOR_KIND, FILE_KIND, BUS_KIND, TIMER_KIND),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// Unregistering what was never registered: one line, nothing else changes, and the registration
// that is there still works.
struct UnknownRemoval {
    const char* name;
    const Kind* registered;
    void (*removeUnknown)(KindRig& rig);
    uint32_t level;
    std::string (*line)(const KindRig& rig);
};

void PrintTo(const UnknownRemoval& c, std::ostream* os)
{
    *os << c.name;
}

const UnknownRemoval UNKNOWN_REMOVALS[] = {
    {"Signal", &SIGNAL_KIND, [](KindRig& rig) { EvtLoop_unregisterSignalEvent(rig.loop, SIGUSR2); }, NOTICE,
     [](const KindRig&) { return std::string("event loop signal 12 was not found for unregistering"); }},
    {"Descriptor", &DESCRIPTOR_KIND,
     [](KindRig& rig) { EvtLoop_unregisterEPollEvent(rig.loop, rig.otherPipe.readEnd()); }, NOTICE,
     [](const KindRig& rig) {
         return "event loop epoll event with fd=" + std::to_string(rig.otherPipe.readEnd()) +
                " was not found for unregistering";
     }},
    {"FileChange", &FILE_KIND,
     [](KindRig& rig) { EvtLoop_unregisterFileSystemChangeEvent(rig.loop, rig.dir.file("other").c_str()); }, DEBUG,
     [](const KindRig& rig) { return "event loop file " + rig.dir.file("other") + " was not found"; }},
    {"BusSignalOtherItem", &BUS_KIND,
     [](KindRig& rig) { unregisterBusSignal(rig, BUS_SERVICE, "UnitNew", "poweroff.target"); }, DEBUG,
     [](const KindRig&) {
         return std::string("event loop dbus signal/item UnitNew/poweroff.target was not found");
     }},
    {"BusSignalOtherMember", &BUS_KIND,
     [](KindRig& rig) { unregisterBusSignal(rig, BUS_SERVICE, "StartupFinished", "reboot.target"); }, DEBUG,
     [](const KindRig&) {
         return std::string("event loop dbus signal/item StartupFinished/reboot.target was not found");
     }},
    {"BusSignalLongerItem", &BUS_KIND,
     [](KindRig& rig) { unregisterBusSignal(rig, BUS_SERVICE, "UnitNew", "reboot.target.wants"); }, DEBUG,
     [](const KindRig&) {
         return std::string("event loop dbus signal/item UnitNew/reboot.target.wants was not found");
     }},
    {"BusSignalOtherService", &BUS_KIND,
     [](KindRig& rig) { unregisterBusSignal(rig, "org.example.Other", "UnitNew", "reboot.target"); }, DEBUG,
     [](const KindRig&) {
         return std::string("event loop dbus signal/item UnitNew/reboot.target was not found");
     }},
};

class EvtLoopUnknownRemoval : public ::testing::TestWithParam<UnknownRemoval> {};

TEST_P(EvtLoopUnknownRemoval, OnlyLogsAndTheRegisteredOneStillWorks)
{
    const UnknownRemoval& c = GetParam();
    KindRig rig;
    rig.onCall = [](KindRig& r) { EvtLoop_quit(r.loop); };
    c.registered->add(rig);
    const int countBefore = c.registered->count(rig);
    const size_t busCallsBefore = rig.initSys.calls.size();
    rig.log.clear();

    c.removeUnknown(rig);
    ASSERT_EQ(rig.log.lines().size(), 1u);
    EXPECT_EQ(rig.log.lines()[0].level, c.level);
    EXPECT_EQ(rig.log.lines()[0].text, c.line(rig));
    EXPECT_EQ(c.registered->count(rig), countBefore);
    EXPECT_EQ(rig.initSys.calls.size(), busCallsBefore) << "the bus was asked";

    c.registered->fire(rig);
    rig.runGuarded(HANG_GUARD_MS);
    EXPECT_EQ(rig.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EvtLoopUnknownRemoval, ::testing::ValuesIn(UNKNOWN_REMOVALS),
                         [](const ::testing::TestParamInfo<UnknownRemoval>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// An exception thrown by a callback leaves EvtLoop_run into the caller's frame, unchanged: every
// function the loop hands to libevent catches it in its own frame, keeps it, breaks the loop and
// has EvtLoop_run raise it once libevent has returned (evt_boundary_test.cpp shows why).

constexpr int32_t SENSOR_FAILURE_ID = 42;
int sensorThrowLine = 0;

// Stands for the work behind a callback: it fails a few calls below libevent.
void readSensor(int channel)
{
    sensorThrowLine = __LINE__ + 1;
    Throw(SENSOR_FAILURE_ID, "Reading sensor channel %d: %s", channel, strerror(EIO));
}

// Other work that is ready in the same round as the failing callback, queued behind it.
struct Bystander {
    event* evt = nullptr;
    int runs = 0;
};

void onBystander(evutil_socket_t, short, void* arg)
{
    ++static_cast<Bystander*>(arg)->runs;
}

// userData: a Bystander to make ready first, or null.
void onFailingEvent(void* userData)
{
    auto* bystander = static_cast<Bystander*>(userData);
    if (bystander != nullptr) {
        event_active(bystander->evt, EV_TIMEOUT, 0);
    }
    readSensor(3);
}

// One source whose callback fails (onFailingEvent with userData); disarm keeps it from failing
// again when the loop runs on.
struct FailingSource {
    const char* name;
    void (*arm)(EvtLoop* loop, Pipe& pipe, const TempDir& dir, EvtTimer** timer, void* userData);
    void (*disarm)(EvtLoop* loop, Pipe& pipe, const TempDir& dir);
};

void PrintTo(const FailingSource& c, std::ostream* os)
{
    *os << c.name;
}

std::string watchedFile(const TempDir& dir)
{
    return dir.touch("sensor");
}

const FailingSource FAILING_SOURCES[] = {
    {"Signal",
     [](EvtLoop* loop, Pipe&, const TempDir&, EvtTimer**, void* userData) {
         EvtLoop_registerSignalEvent(loop, SIGUSR1, onFailingEvent, userData);
         ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
     },
     [](EvtLoop*, Pipe&, const TempDir&) {}},
    {"Timer",
     [](EvtLoop* loop, Pipe&, const TempDir&, EvtTimer** timer, void* userData) {
         *timer = EvtLoop_createAndRegisterTimer(loop, onFailingEvent, 1, false, userData);
         EvtLoop_startTimer(*timer);
     },
     [](EvtLoop*, Pipe&, const TempDir&) {}},
    {"Descriptor",
     [](EvtLoop* loop, Pipe& pipe, const TempDir&, EvtTimer**, void* userData) {
         EvtLoop_registerEPollEvent(loop, pipe.readEnd(), onFailingEvent, true, userData);
         ASSERT_TRUE(pipe.put());
     },
     [](EvtLoop* loop, Pipe& pipe, const TempDir&) { EvtLoop_unregisterEPollEvent(loop, pipe.readEnd()); }},
    {"FileChange",
     [](EvtLoop* loop, Pipe&, const TempDir& dir, EvtTimer**, void* userData) {
         static std::string path;
         path = watchedFile(dir);
         EvtLoop_registerFilesystemChangeEvent(loop, path.c_str(), onFailingEvent, userData);
         dir.touch("sensor", "changed");
     },
     [](EvtLoop*, Pipe&, const TempDir&) {}},
};

class EvtLoopBoundary : public EvtLoopCore, public ::testing::WithParamInterface<FailingSource> {
protected:
    void TearDown() override
    {
        if (bystander_.evt != nullptr) {
            event_free(bystander_.evt);
        }
        EvtLoop_destroyTimer(timer_);
        EvtLoopCore::TearDown();
    }

    Pipe pipe_;
    TempDir dir_{"evt-loop-test"};
    EvtTimer* timer_ = nullptr;
    Bystander bystander_;
};

TEST_P(EvtLoopBoundary, FailureInCallbackLandsInCallersFrameUnchanged)
{
    EvtLoop* loop = createLoop(false);
    bystander_.evt = event_new(loop->base, -1, 0, onBystander, &bystander_);
    ASSERT_NE(bystander_.evt, nullptr);
    GetParam().arm(loop, pipe_, dir_, &timer_, &bystander_);
    const int32_t depthBefore = Exception_getInstance()->depth;

    bool returned = false;
    int handlerRuns = 0;
    ExceptionInfo seen{};
    Try {
        EvtLoop_run(loop);
        returned = true;
    } Catch (e) {
        ++handlerRuns;
        seen = e;
    }

    ASSERT_EQ(handlerRuns, 1);
    EXPECT_FALSE(returned);
    EXPECT_EQ(seen.id, SENSOR_FAILURE_ID);
    EXPECT_STREQ(seen.msg, "Reading sensor channel 3: Input/output error");
    EXPECT_STREQ(seen.function, "readSensor");
    EXPECT_EQ(seen.line, sensorThrowLine);
    EXPECT_NE(strstr(seen.file, "evt-loop_test.cpp"), nullptr) << seen.file;
    EXPECT_EQ(Exception_getInstance()->depth, depthBefore);
    EXPECT_FALSE(Exception_getInstance()->caught);
    EXPECT_FALSE(loop->hasPendingException);
    // The round stopped at the failing callback (not at its end, as a quit would).
    EXPECT_EQ(bystander_.runs, 0);
    // Raised before the outcome of the run is logged: there is none.
    EXPECT_EQ(lineIndex(log_, DEBUG, "Event loop successfully exited"), -1);
    EXPECT_EQ(lineIndex(log_, DEBUG, "No more events pending for event loop"), -1);

    // The same loop runs on: what was ready in the failed round runs now, and the failure does
    // not come back by itself.
    GetParam().disarm(loop, pipe_, dir_);
    Counter counter{loop, 0, 1};
    EvtLoop_registerSignalEvent(loop, SIGUSR2, onCount, &counter);
    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
    EXPECT_EQ(EvtLoop_run(loop), 0);
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(bystander_.runs, 1);
}

// SIGUSR1 and SIGUSR2 become active in the same round, in that order. The failure stops the round
// at once (unlike a quit); what was left of it runs at the next EvtLoop_run.
bool isBlocked(int sigNbr)
{
    sigset_t current;
    sigprocmask(SIG_BLOCK, nullptr, &current);
    return sigismember(&current, sigNbr) == 1;
}

// Signals other than the instruction's faults wait blocked in the loop's signalfd while they are
// registered; their registration going takes a pending one along (unblocked, its default action
// would end the process) and leaves blocked what was blocked before.
TEST_F(EvtLoopCore, SignalsOfTheSignalfdAreBlockedWhileRegisteredAndPendingOnesGoWithThem)
{
    ASSERT_FALSE(isBlocked(SIGUSR1));
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, nullptr);

    EvtLoop* loop = createLoop(false);
    EvtLoop_registerSignalEvent(loop, SIGUSR1, nullptr, nullptr);
    EvtLoop_registerSignalEvent(loop, SIGUSR2, nullptr, nullptr);
    EvtLoop_registerSignalEvent(loop, SIGSEGV, nullptr, nullptr);
    EXPECT_TRUE(isBlocked(SIGUSR1));
    EXPECT_FALSE(isBlocked(SIGSEGV));
    sigset_t taken;
    sigemptyset(&taken);
    EvtLoop_addBlockedSignals(loop, &taken);
    EXPECT_EQ(sigismember(&taken, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&taken, SIGSEGV), 0);

    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    EvtLoop_unregisterSignalEvent(loop, SIGUSR1);
    EXPECT_FALSE(isBlocked(SIGUSR1));
    EvtLoop_unregisterSignalEvent(loop, SIGUSR2);
    EXPECT_TRUE(isBlocked(SIGUSR2));
    sigprocmask(SIG_UNBLOCK, &usr2, nullptr);
}

TEST_F(EvtLoopCore, FailureStopsTheRoundAndTheRestRunsNextTime)
{
    EvtLoop* loop = createLoop(false);
    Counter counter{loop, 0, 1};
    EvtLoop_registerSignalEvent(loop, SIGUSR1, onFailingEvent, nullptr);
    EvtLoop_registerSignalEvent(loop, SIGUSR2, onCount, &counter);
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);

    int handlerRuns = 0;
    Try {
        EvtLoop_run(loop);
    } Catch (e) {
        ++handlerRuns;
        EXPECT_EQ(e.id, SENSOR_FAILURE_ID);
    }
    ASSERT_EQ(handlerRuns, 1);
    EXPECT_EQ(counter.calls, 0);

    EXPECT_EQ(EvtLoop_run(loop), 0);
    EXPECT_EQ(counter.calls, 1);
}

TEST_P(EvtLoopBoundary, LoopIsDestroyedAfterFailureAndANewOneWorks)
{
    EvtLoop* loop = createLoop(true);
    GetParam().arm(loop, pipe_, dir_, &timer_, nullptr);
    int handlerRuns = 0;
    Try {
        EvtLoop_run(loop);
    } Catch (e) {
        ++handlerRuns;
    }
    ASSERT_EQ(handlerRuns, 1);
    EvtLoop_destroyTimer(timer_);
    timer_ = nullptr;
    EvtLoop_destroy(loop);
    loop_ = nullptr;

    CaptureLog nextLog;
    EvtLoop* next = EvtLoop_create(nextLog.itf(), true);
    Counter counter;
    EvtLoop_registerSignalEvent(next, SIGUSR1, onCount, &counter);
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(EvtLoop_run(next), 0);
    EXPECT_EQ(counter.calls, 1);
    EvtLoop_destroy(next);
}

INSTANTIATE_TEST_SUITE_P(Sources, EvtLoopBoundary, ::testing::ValuesIn(FAILING_SOURCES),
                         [](const ::testing::TestParamInfo<FailingSource>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// After fork: the daemonizing parent destroys its copy of the loop while the child runs on.

constexpr unsigned SEEN_SIGNAL = 1;
constexpr unsigned SEEN_PIPE = 2;
constexpr unsigned SEEN_FILE = 4;
constexpr unsigned SEEN_TIMER = 8;
constexpr unsigned SEEN_ALL = SEEN_SIGNAL | SEEN_PIPE | SEEN_FILE | SEEN_TIMER;
constexpr int CHILD_RAN = 64;

struct ForkProbe {
    EvtLoop* loop = nullptr;
    int dataFd = -1;
    unsigned seen = 0;
};

void markSeen(void* userData, unsigned what)
{
    auto* probe = static_cast<ForkProbe*>(userData);
    probe->seen |= what;
    if (probe->seen == SEEN_ALL) {
        EvtLoop_quit(probe->loop);
    }
}

void onForkSignal(void* userData)
{
    markSeen(userData, SEEN_SIGNAL);
}

void onForkPipe(void* userData)
{
    char byte = 0;
    (void)!read(static_cast<ForkProbe*>(userData)->dataFd, &byte, 1);
    markSeen(userData, SEEN_PIPE);
}

void onForkFile(void* userData)
{
    markSeen(userData, SEEN_FILE);
}

void onForkTimer(void* userData)
{
    markSeen(userData, SEEN_TIMER);
}

// Killed and reaped when the test leaves early.
class ForkedChild {
public:
    explicit ForkedChild(pid_t pid) : pid_(pid) {}
    ~ForkedChild()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // The wait status, or -1 when the child was late and had to be killed.
    int wait(int timeoutMs)
    {
        const long long deadline = monoMs() + timeoutMs;
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return status;
            }
            if (done < 0 && errno != EINTR) {
                pid_ = -1;
                return -1;
            }
            if (monoMs() > deadline) {
                return -1;  // the destructor kills and reaps
            }
            const timespec pause{0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }

private:
    pid_t pid_;
};

bool waitReadable(int fd, int timeoutMs)
{
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, timeoutMs) == 1;
}

TEST_F(EvtLoopCore, ChildKeepsItsEventsWhenParentDestroysItsLoop)
{
    EvtLoop* loop = createLoop(true);
    TempDir dir{"evt-loop-test"};
    Pipe data;
    Pipe ready;
    Pipe go;
    ForkProbe probe;
    probe.loop = loop;
    probe.dataFd = data.readEnd();

    // The first watch is dropped again, so the child's new instance numbers the other one
    // differently: its registry entry must follow.
    const std::string dropped = dir.touch("dropped");
    const std::string watched = dir.touch("watched");
    EvtLoop_registerFilesystemChangeEvent(loop, dropped.c_str(), onForkFile, &probe);
    EvtLoop_registerFilesystemChangeEvent(loop, watched.c_str(), onForkFile, &probe);
    EvtLoop_unregisterFileSystemChangeEvent(loop, dropped.c_str());
    EvtLoop_registerEPollEvent(loop, data.readEnd(), onForkPipe, true, &probe);
    EvtLoop_registerSignalEvent(loop, SIGUSR1, onForkSignal, &probe);
    EvtTimer* timer = EvtLoop_createAndRegisterTimer(loop, onForkTimer, 20, false, &probe);

    fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << strerror(errno);
    if (pid == 0) {
        int code = CHILD_RAN;
        Try {
            EvtLoop_reinit(loop);
            char byte = 'r';
            if (write(ready.writeEnd(), &byte, 1) != 1 || !waitReadable(go.readEnd(), CHILD_TIMEOUT_MS)) {
                _exit(101);
            }
            // The parent has torn down its loop. What that left in a shared instance (the
            // kernel's note that a watch was removed counts as a change) is let through first.
            EvtTimer* guard = EvtLoop_createAndRegisterTimer(loop, quitLoop, 50, false, loop);
            EvtLoop_startTimer(guard);
            EvtLoop_run(loop);
            probe.seen = 0;

            // Everything from here must reach the child's own registrations.
            kill(getpid(), SIGUSR1);
            (void)!write(data.writeEnd(), "x", 1);
            dir.touch("watched", "changed");
            EvtLoop_startTimer(timer);
            EvtLoop_setTimerTimeout(guard, 5000);
            EvtLoop_startTimer(guard);
            EvtLoop_run(loop);
            EvtLoop_destroyTimer(guard);
        } Catch (e) {
            code = 100;
        }
        _exit(code | static_cast<int>(probe.seen));
    }
    ForkedChild child(pid);

    ASSERT_TRUE(waitReadable(ready.readEnd(), CHILD_TIMEOUT_MS)) << "child did not reinitialize its loop";
    EvtLoop_destroyTimer(timer);
    EvtLoop_destroy(loop);
    loop_ = nullptr;
    ASSERT_TRUE(go.put());

    const int status = child.wait(CHILD_TIMEOUT_MS);
    ASSERT_NE(status, -1) << "child did not end";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), CHILD_RAN | static_cast<int>(SEEN_ALL))
        << "seen: signal 1, pipe 2, file 4, timer 8";
}

// ---------------------------------------------------------------------------------------------
// Broken preconditions go to the assertion reporter, which ends the process with status 1.

const NullCall NULL_CALLS[] = {
    {"RegisterSignal", [] { EvtLoop_registerSignalEvent(nullptr, SIGUSR1, nullptr, nullptr); },
     "0|Assertion 'evtLoopRef != NULL': function=EvtLoop_registerSignalEvent, line="},
    {"UnregisterSignal", [] { EvtLoop_unregisterSignalEvent(nullptr, SIGUSR1); },
     "0|Assertion 'evtLoopRef != NULL': function=EvtLoop_unregisterSignalEvent, line="},
    {"Run", [] { (void)EvtLoop_run(nullptr); }, "0|Assertion 'me != NULL': function=EvtLoop_run, line="},
    {"Quit", [] { EvtLoop_quit(nullptr); }, "0|Assertion 'me != NULL': function=EvtLoop_quit, line="},
    {"Reinit", [] { EvtLoop_reinit(nullptr); }, "0|Assertion 'me != NULL': function=EvtLoop_reinit, line="},
};

class EvtLoopPrecondition : public ::testing::TestWithParam<NullCall> {};

TEST_P(EvtLoopPrecondition, NullLoopIsReportedAndEndsProcess)
{
    expectNullCallReported(GetParam(), "evt-loop.cpp");
}

INSTANTIATE_TEST_SUITE_P(Operations, EvtLoopPrecondition, ::testing::ValuesIn(NULL_CALLS), nullCallName);

}  // namespace
