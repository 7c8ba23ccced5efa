#include "system-state/SysStateMarking.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mono-ms.hpp"
#include "capture-log.hpp"
#include "null-call.hpp"
#include "temp-dir.hpp"
#include "dbus-fixture.hpp"
#include "event/evt-loop-internal.hpp"
#include "exception/exception-posix.hpp"
#include "file/FileOperation.hpp"
#include "initsys-standin.hpp"
#include "sys/UnixInitSys.hpp"

namespace fs = std::filesystem;

namespace {

// Far above what a loaded machine or an emulator needs; only a hang reaches it.
constexpr uint32_t GUARD_TIMEOUT_MS = 10000;
constexpr uint32_t POLL_INTERVAL_MS = 5;

const char SVC[] = "org.freedesktop.systemd1";
const char PATH[] = "/org/freedesktop/systemd1";
const char ITF[] = "org.freedesktop.systemd1.Manager";
const char SIG_UP[] = "StartupFinished";
const char SIG_UNIT[] = "UnitNew";
const char SIG_JOB[] = "JobNew";

// Written before each step, so that a step that does not write leaves it, and a write that
// neither truncates nor replaces shows up in the content.
const char SENTINEL[] = "content-longer-than-any-marking-word";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "<missing>";
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

std::string describe(const ExceptionInfo& e)
{
    return "id=" + std::to_string(e.id) + " in " + e.function + ": " + e.msg;
}

struct LoopDeleter {
    void operator()(EvtLoop* loop) const { EvtLoop_destroy(loop); }
};
struct TimerDeleter {
    void operator()(EvtTimer* timer) const { EvtLoop_destroyTimer(timer); }
};
struct FileOpDeleter {
    void operator()(FileOperation* fileOp) const { FileOperation_destroy(fileOp); }
};
struct MarkingDeleter {
    void operator()(SysStateMarking* marking) const { SysStateMarking_destroy(marking); }
};
struct InitSysDeleter {
    void operator()(UnixInitSys* initSys) const { UnixInitSys_destroy(initSys); }
};

void onGuardElapsed(void* userData)
{
    ADD_FAILURE() << "the loop was not done within " << GUARD_TIMEOUT_MS << " ms";
    EvtLoop_quit(static_cast<EvtLoop*>(userData));
}

// Runs the loop with a guard timer against hangs; the timer goes also when the run throws.
int runGuarded(EvtLoop* loop)
{
    std::unique_ptr<EvtTimer, TimerDeleter> guard(
        EvtLoop_createAndRegisterTimer(loop, onGuardElapsed, GUARD_TIMEOUT_MS, false, loop));
    EvtLoop_startTimer(guard.get());
    return EvtLoop_run(loop);
}

// ---------------------------------------------------------------------------------------------
// The marking over the init-system stand-in, a real event loop and real files.

class SysStateMarkingTest : public testing::Test {
protected:
    SysStateMarkingTest()
    {
        // Each delivery is one round of the loop.
        initSys.afterProcess = [this] { EvtLoop_quit(loop.get()); };
        // As at boot: the manager is still starting when the marking asks at activation.
        initSys.operatingState = "starting";
    }

    void SetUp() override { writeFile(target, ""); }

    void TearDown() override
    {
        // As the manager does: the marking first, then the loop that still refers to it.
        marking.reset();
        loop.reset();
    }

    // With settle, the manager's answer to the question asked at activation ("starting") is
    // delivered, and from then on the manager says "running".
    void initMarking(const std::string& fileName, bool settle = true)
    {
        fileName_ = fileName;
        Try {
            SysStateMarking_init(marking.get(), loop.get(), initSys.itf(),
                                 FileContainer{fileName_.c_str(), FileOperation_getItfRef(fileOp.get())});
        } Catch (e) {
            FAIL() << "init failed: " << describe(e);
        }
        if (settle) {
            deliver({});
            ASSERT_FALSE(initSys.stateAnswerPending);
            ASSERT_FALSE(initSys.jobsAnswerPending);
            initSys.stateQueries = 0;
            initSys.jobQueries = 0;
            initSys.operatingState = "running";
        }
    }

    // One processing round with these signals; an exception fails the test.
    void deliver(const std::vector<BusSignal>& signals)
    {
        initSys.post(signals);
        Try {
            EXPECT_EQ(0, runGuarded(loop.get()));
        } Catch (e) {
            ADD_FAILURE() << "unexpected exception " << describe(e);
        }
    }

    TempDir dir{"sysstate"};
    std::string target = dir.file("system-state-target");
    CaptureLog log;
    CaptureLog loopLog;
    CaptureLog fileLog;
    InitSysStandin initSys;
    std::unique_ptr<FileOperation, FileOpDeleter> fileOp{FileOperation_create(fileLog.itf())};
    std::unique_ptr<EvtLoop, LoopDeleter> loop{EvtLoop_create(loopLog.itf(), false)};
    std::unique_ptr<SysStateMarking, MarkingDeleter> marking{SysStateMarking_create(log.itf())};

private:
    std::string fileName_;
};

const BusSignal STARTUP_FINISHED = managerSignal(SIG_UP, nullptr);
const BusSignal JOB_NEW_REBOOT = managerSignal(SIG_JOB, "reboot.target");
const BusSignal JOB_NEW_POWEROFF = managerSignal(SIG_JOB, "poweroff.target");

TEST_F(SysStateMarkingTest, RegistersTheManagerSignalsThenActivatesTheListener)
{
    initMarking(target, false);

    // What is asked of the binding, in any order ...
    const std::string matchStartup = "registerDBusSignalMatch org.freedesktop.systemd1 /org/freedesktop/systemd1 "
                                     "org.freedesktop.systemd1.Manager StartupFinished";
    const std::string matchJob = "registerDBusSignalMatch org.freedesktop.systemd1 /org/freedesktop/systemd1 "
                                 "org.freedesktop.systemd1.Manager JobNew";
    std::vector<std::string> sorted = initSys.calls;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> wanted{"initDBus", "getEventFd", "registerDBusSignalCallback", matchStartup, matchJob,
                                    "registerManagerCatchUpCallback", "activateDBusListener",
                                    "requestOperatingState", "requestQueuedJobs"};
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(wanted, sorted) << testing::PrintToString(initSys.calls);
    // ... and the order that matters: the bus first; the listener (which subscribes) only once the
    // routing callback, every match and the catch-up callback are in place, so that no signal of
    // the subscription goes unrouted; the questions what happened before (a finished start-up, a
    // queued shutdown) only after the subscription, so that nothing falls between an answer and
    // the first signal.
    const auto at = [this](const std::string& call) {
        return std::find(initSys.calls.begin(), initSys.calls.end(), call) - initSys.calls.begin();
    };
    EXPECT_EQ(0, at("initDBus"));
    for (const std::string& before : {std::string("registerDBusSignalCallback"), matchStartup, matchJob,
                                      std::string("registerManagerCatchUpCallback")}) {
        EXPECT_LT(at(before), at("activateDBusListener")) << before;
    }
    for (const char* after : {"requestOperatingState", "requestQueuedJobs"}) {
        EXPECT_GT(at(after), at("activateDBusListener")) << after;
    }

    // The loop's registrations, looked up by signal and item (the loop's own routing key).
    std::map<std::string, const EvtRef*> registered;
    EvtEntry* entry = nullptr;
    EvtEntry* tmp = nullptr;
    HASH_ITER(hh, loop->dbusTable, entry, tmp) {
        const EvtRef* ref = entry->evtRef;
        registered[std::string(ref->dbusSignalName) + " " + (ref->dbusSignalItem != nullptr ? ref->dbusSignalItem : "")] =
            ref;
    }
    struct Expected {
        const char* signal;
        const char* item;
        const char* signature;
    };
    const Expected expected[] = {{SIG_UP, "up", "tttttt"},
                                 {SIG_JOB, "poweroff.target", "uos"},
                                 {SIG_JOB, "reboot.target", "uos"},
                                 {SIG_JOB, "kexec.target", "uos"},
                                 {SIG_JOB, "halt.target", "uos"}};
    EXPECT_EQ(std::size(expected), registered.size());
    std::vector<EvtCallbackFn> callbacks;
    for (const Expected& e : expected) {
        SCOPED_TRACE(std::string(e.signal) + " " + e.item);
        const auto found = registered.find(std::string(e.signal) + " " + e.item);
        ASSERT_NE(registered.end(), found);
        const EvtRef* ref = found->second;
        EXPECT_STREQ(SVC, ref->dbusService);
        EXPECT_STREQ(PATH, ref->dbusObjPath);
        EXPECT_STREQ(ITF, ref->dbusItfName);
        EXPECT_STREQ(e.signature, ref->dbusSignature);
        EXPECT_EQ(initSys.itf(), ref->initSysItfRef);
        EXPECT_EQ(marking.get(), ref->userData);
        EXPECT_NE(nullptr, ref->callback);
        callbacks.push_back(ref->callback);
    }
    ASSERT_EQ(5u, callbacks.size());
    EXPECT_NE(callbacks[0], callbacks[1]);
    EXPECT_NE(callbacks[1], callbacks[2]);
    EXPECT_NE(callbacks[0], callbacks[2]);
    // kexec is a reboot, halt a power-down, for the broker.
    EXPECT_EQ(callbacks[2], callbacks[3]);
    EXPECT_EQ(callbacks[1], callbacks[4]);

    EXPECT_EQ(initSys.itf(), marking->initSysItfRef);
    EXPECT_FALSE(marking->upMarked);
    EXPECT_FALSE(marking->rebootMarked);
    EXPECT_EQ(1, initSys.stateQueries);
    EXPECT_EQ(initSys.itf(), marking->initSysItfRef);
    EXPECT_EQ("", readFile(target)) << "nothing is written before an answer or a signal";

    marking.reset();
    EXPECT_EQ((std::vector<std::string>{"SysStateMarking created", "Registered all dbus events to the event loop",
                                        "SysStateMarking successfully initialized",
                                        "Destroying SysStateMarking..."}),
              linesAt(log, 7));
    SysStateMarking_destroy(nullptr);
}

// A sequence of signals, one processing round each, and what the target file holds after each.
struct Step {
    BusSignal signal;
    const char* contentAfter;   // null: the step must not write
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> infoLines;
    int stateQueries;
};

void PrintTo(const SequenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class SysStateMarkingSequenceTest : public SysStateMarkingTest,
                                    public testing::WithParamInterface<SequenceCase> {};

TEST_P(SysStateMarkingSequenceTest, WritesTheDocumentedWords)
{
    const SequenceCase& c = GetParam();
    initMarking(target);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        const Step& step = c.steps[i];
        writeFile(target, SENTINEL);
        deliver({step.signal});
        EXPECT_EQ(step.contentAfter != nullptr ? step.contentAfter : SENTINEL, readFile(target));
        EXPECT_FALSE(IFileOperation_isFileOpen(FileOperation_getItfRef(fileOp.get())));
    }
    EXPECT_EQ(c.infoLines, linesAt(log, 6));
    EXPECT_EQ(c.stateQueries, initSys.stateQueries);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SysStateMarkingSequenceTest,
    testing::Values(
        SequenceCase{"StartupFinishedTwiceWritesUpOnce",
                     {{STARTUP_FINISHED, "up"}, {STARTUP_FINISHED, nullptr}},
                     {"Marking system as up"},
                     1},
        SequenceCase{"RebootThenPoweroffKeepsReboot",
                     {{JOB_NEW_REBOOT, "reboot"}, {JOB_NEW_POWEROFF, nullptr}},
                     {"Marking system for rebooting"},
                     0},
        SequenceCase{"PoweroffThenRebootWritesBoth",
                     {{JOB_NEW_POWEROFF, "powerdown"}, {JOB_NEW_REBOOT, "reboot"}},
                     {"Marking system for powering off", "Marking system for rebooting"},
                     0},
        SequenceCase{"PoweroffWritesEachTime",
                     {{JOB_NEW_POWEROFF, "powerdown"}, {JOB_NEW_POWEROFF, "powerdown"}},
                     {"Marking system for powering off", "Marking system for powering off"},
                     0},
        SequenceCase{"RebootWritesEachTime",
                     {{JOB_NEW_REBOOT, "reboot"}, {JOB_NEW_REBOOT, "reboot"}},
                     {"Marking system for rebooting", "Marking system for rebooting"},
                     0},
        // A shutdown marking is final: the broker must not be told "up" while the device goes down.
        SequenceCase{"UpAfterRebootNeverWritten",
                     {{JOB_NEW_REBOOT, "reboot"}, {STARTUP_FINISHED, nullptr}, {JOB_NEW_POWEROFF, nullptr}},
                     {"Marking system for rebooting"},
                     0},
        SequenceCase{"UpAfterPoweroffNeverWritten",
                     {{JOB_NEW_POWEROFF, "powerdown"}, {STARTUP_FINISHED, nullptr}},
                     {"Marking system for powering off"},
                     0},
        // Signals of other arguments than the manager's are not what the callbacks expect.
        SequenceCase{"SignalsWithOtherArgumentsWriteNothing",
                     {{{nullptr, PATH, ITF, SIG_JOB, nullptr, "uo"}, nullptr},
                      {{nullptr, PATH, ITF, SIG_JOB, "reboot.target", "s"}, nullptr},
                      {{nullptr, PATH, ITF, SIG_UP, nullptr, "ttt"}, nullptr},
                      {{nullptr, PATH, ITF, SIG_UP, "up", "s"}, nullptr}},
                     {},
                     0},
        SequenceCase{"OtherUnitsWriteNothing",
                     {{managerSignal(SIG_JOB, "multi-user.target"), nullptr},
                      {managerSignal(SIG_JOB, "rescue.target"), nullptr}},
                     {},
                     0},
        // A reboot into a loaded kernel is a reboot; a halt leaves the device off, as a power-off.
        SequenceCase{"KexecMarksRebootAndHaltPowerdown",
                     {{managerSignal(SIG_JOB, "halt.target"), "powerdown"},
                      {managerSignal(SIG_JOB, "kexec.target"), "reboot"},
                      {managerSignal(SIG_JOB, "halt.target"), nullptr}},
                     {"Marking system for powering off", "Marking system for rebooting"},
                     0},
        // Loading a target (systemctl status) is no shutdown.
        SequenceCase{"LoadedTargetsWriteNothing",
                     {{managerSignal(SIG_UNIT, "reboot.target"), nullptr},
                      {managerSignal(SIG_UNIT, "poweroff.target"), nullptr}},
                     {},
                     0}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

// What the manager (-w with -m) and later signals read from the marking after a sequence: "up"
// decided, "reboot" decided, the device going down, and whether the state is still asked for, also
// at a catch-up after a gap on the bus.
struct LifeCycleCase {
    const char* name;
    std::vector<BusSignal> signals;
    const char* operatingState;     // the manager's answer from then on
    bool upMarked;
    bool rebootMarked;
    bool goingDown;
    int stateQueries;               // including the catch-up's
};

void PrintTo(const LifeCycleCase& c, std::ostream* os)
{
    *os << c.name;
}

class SysStateMarkingLifeCycleTest : public SysStateMarkingTest,
                                     public testing::WithParamInterface<LifeCycleCase> {};

TEST_P(SysStateMarkingLifeCycleTest, FlagsAndQuestionsFollowTheSignals)
{
    const LifeCycleCase& c = GetParam();
    initMarking(target);
    initSys.operatingState = c.operatingState;
    for (size_t i = 0; i < c.signals.size(); ++i) {
        SCOPED_TRACE("signal " + std::to_string(i + 1));
        deliver({c.signals[i]});
    }
    initSys.postCatchUp();
    deliver({});
    EXPECT_EQ(c.upMarked, marking->upMarked);
    EXPECT_EQ(c.rebootMarked, marking->rebootMarked);
    EXPECT_EQ(c.goingDown, SysStateMarking_isGoingDown(marking.get()));
    EXPECT_EQ(c.stateQueries, initSys.stateQueries);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SysStateMarkingLifeCycleTest,
    testing::Values(
        // Start-up not over: every catch-up asks again.
        LifeCycleCase{"NothingYet", {}, "starting", false, false, false, 1},
        // Awaited, but "stopping" never marks "up": asked again by the next one.
        LifeCycleCase{"StoppingAfterStartupFinished", {STARTUP_FINISHED}, "stopping", false, false, false, 2},
        // "up" decided: nobody asks any more.
        LifeCycleCase{"Up", {STARTUP_FINISHED}, "running", true, false, false, 1},
        // "up" stays decided when the device goes down after it.
        LifeCycleCase{"UpThenReboot", {STARTUP_FINISHED, JOB_NEW_REBOOT}, "running", true, true, true, 1},
        LifeCycleCase{"UpThenPoweroff", {STARTUP_FINISHED, JOB_NEW_POWEROFF}, "running", true, false, true, 1},
        // Going down: the end of start-up is not asked for, neither at the signal nor at a catch-up.
        LifeCycleCase{"PoweroffThenStartupFinished", {JOB_NEW_POWEROFF, STARTUP_FINISHED}, "running", false, false,
                      true, 0},
        LifeCycleCase{"PoweroffThenReboot", {JOB_NEW_POWEROFF, JOB_NEW_REBOOT}, "running", false, true, true, 0},
        LifeCycleCase{"RebootThenPoweroff", {JOB_NEW_REBOOT, JOB_NEW_POWEROFF}, "running", false, true, true, 0}),
    [](const testing::TestParamInfo<LifeCycleCase>& info) { return std::string(info.param.name); });

TEST_F(SysStateMarkingTest, SignalsOfOneRoundAreServedInOrder)
{
    initMarking(target);
    deliver({JOB_NEW_POWEROFF, JOB_NEW_REBOOT, JOB_NEW_POWEROFF});
    EXPECT_EQ("reboot", readFile(target));
    EXPECT_EQ((std::vector<std::string>{"Marking system for powering off", "Marking system for rebooting"}),
              linesAt(log, 6));
}

struct StateCase {
    const char* state;
    bool running;
};

void PrintTo(const StateCase& c, std::ostream* os)
{
    *os << '"' << c.state << '"';
}

class SysStateMarkingStateTest : public SysStateMarkingTest, public testing::WithParamInterface<StateCase> {};

TEST_P(SysStateMarkingStateTest, LogsWhetherStartUpWasDegradedAndWritesUp)
{
    const StateCase& c = GetParam();
    initMarking(target);
    initSys.operatingState = c.state;
    deliver({STARTUP_FINISHED});

    EXPECT_EQ("up", readFile(target));
    const std::vector<std::string> debug = linesAt(log, 7);
    EXPECT_NE(debug.end(), std::find(debug.begin(), debug.end(), std::string("system state: ") + c.state));
    EXPECT_EQ((std::vector<std::string>{c.running ? "Marking system as up"
                                                  : "Degraded start-up, marking system as up"}),
              linesAt(log, 6));
}

INSTANTIATE_TEST_SUITE_P(OperatingStates, SysStateMarkingStateTest,
                         testing::Values(StateCase{"running", true}, StateCase{"degraded", false},
                                         StateCase{"starting", false}, StateCase{"maintenance", false},
                                         // Only the first seven characters are compared.
                                         StateCase{"running-since-boot", true},
                                         // A prefix of "running" is not "running".
                                         StateCase{"runnin", false}, StateCase{"", false}),
                         [](const testing::TestParamInfo<StateCase>& info) {
                             std::string name = info.param.state[0] != '\0' ? info.param.state : "empty";
                             for (char& ch : name) {
                                 ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// The daemon started (or restarted) after start-up: the answer to the question asked at
// activation decides, and StartupFinished still marks where start-up was not over.
struct LateStartCase {
    const char* state;
    const char* infoLine;   // null: nothing is marked at activation
};

void PrintTo(const LateStartCase& c, std::ostream* os)
{
    *os << '"' << c.state << '"';
}

class SysStateMarkingLateStartTest : public SysStateMarkingTest,
                                     public testing::WithParamInterface<LateStartCase> {};

TEST_P(SysStateMarkingLateStartTest, StateAtActivationMarksUpOnlyOnceStartUpIsOver)
{
    const LateStartCase& c = GetParam();
    initSys.operatingState = c.state;
    writeFile(target, SENTINEL);
    initMarking(target, false);
    deliver({});

    const std::vector<std::string> debug = linesAt(log, 7);
    EXPECT_NE(debug.end(), std::find(debug.begin(), debug.end(), std::string("system state: ") + c.state));
    if (c.infoLine != nullptr) {
        EXPECT_EQ("up", readFile(target));
        EXPECT_EQ((std::vector<std::string>{c.infoLine}), linesAt(log, 6));
    } else {
        EXPECT_EQ(SENTINEL, readFile(target));
        EXPECT_TRUE(linesAt(log, 6).empty());
    }

    // StartupFinished afterwards: marks where nothing was marked, and is ignored (not even a
    // question) where "up" was written.
    initSys.operatingState = "running";
    writeFile(target, SENTINEL);
    deliver({STARTUP_FINISHED});
    EXPECT_EQ(c.infoLine != nullptr ? SENTINEL : "up", readFile(target));
    EXPECT_EQ(c.infoLine != nullptr ? 1 : 2, initSys.stateQueries);
    EXPECT_EQ(1u, linesAt(log, 6).size());
}

INSTANTIATE_TEST_SUITE_P(OperatingStates, SysStateMarkingLateStartTest,
                         testing::Values(LateStartCase{"running", "Marking system as up"},
                                         LateStartCase{"degraded", "Degraded start-up, marking system as up"},
                                         LateStartCase{"starting", nullptr},
                                         LateStartCase{"initializing", nullptr},
                                         LateStartCase{"maintenance", nullptr},
                                         LateStartCase{"stopping", nullptr}),
                         [](const testing::TestParamInfo<LateStartCase>& info) {
                             return std::string(info.param.state);
                         });

void countTick(void* userData)
{
    ++*static_cast<int*>(userData);
}

// A manager busy at boot answers late: the loop goes on meanwhile (a periodic timer keeps
// firing), a second StartupFinished does not lead to a second word, and "up" comes with the
// answer.
TEST_F(SysStateMarkingTest, LateAnswerKeepsTheLoopGoingAndMarksUpWhenItComes)
{
    initMarking(target);
    initSys.holdStateAnswer = true;
    deliver({STARTUP_FINISHED});
    deliver({STARTUP_FINISHED});
    EXPECT_TRUE(initSys.stateAnswerPending);
    EXPECT_EQ("", readFile(target));

    initSys.afterProcess = nullptr;
    int ticks = 0;
    struct Stop {
        int* ticks;
        EvtLoop* loop;
    } stop{&ticks, loop.get()};
    std::unique_ptr<EvtTimer, TimerDeleter> tick(
        EvtLoop_createAndRegisterTimer(loop.get(), countTick, 2, true, &ticks));
    std::unique_ptr<EvtTimer, TimerDeleter> stopper(EvtLoop_createAndRegisterTimer(
        loop.get(),
        [](void* userData) {
            auto* st = static_cast<Stop*>(userData);
            if (*st->ticks >= 10) {
                EvtLoop_quit(st->loop);
            }
        },
        5, true, &stop));
    EvtLoop_startTimer(tick.get());
    EvtLoop_startTimer(stopper.get());
    EXPECT_EQ(0, runGuarded(loop.get()));
    EXPECT_GE(ticks, 10);
    EXPECT_EQ("", readFile(target)) << "nothing before the answer";
    tick.reset();
    stopper.reset();

    initSys.afterProcess = [this] { EvtLoop_quit(loop.get()); };
    initSys.releaseStateAnswer();
    Try {
        EXPECT_EQ(0, runGuarded(loop.get()));
    } Catch (e) {
        ADD_FAILURE() << "unexpected exception " << describe(e);
    }
    EXPECT_EQ("up", readFile(target));
    EXPECT_EQ((std::vector<std::string>{"Marking system as up"}), linesAt(log, 6));
    EXPECT_TRUE(marking->upMarked);
}

// After a gap (a lost bus back, the manager back) the manager is asked again: a start-up that
// finished meanwhile is marked, once; the state is no longer asked for once "up" is written,
// the queued jobs always are.
TEST_F(SysStateMarkingTest, CatchUpAsksAgainUntilUpIsMarked)
{
    initMarking(target);
    initSys.postCatchUp();
    deliver({});
    EXPECT_EQ(1, initSys.stateQueries);
    EXPECT_EQ(1, initSys.jobQueries);
    EXPECT_EQ("up", readFile(target));
    EXPECT_EQ((std::vector<std::string>{"Marking system as up"}), linesAt(log, 6));

    initSys.postCatchUp();
    deliver({});
    EXPECT_EQ(1, initSys.stateQueries);
    EXPECT_EQ(2, initSys.jobQueries);
    EXPECT_EQ(1u, linesAt(log, 6).size());
}

// Signals sent while nobody listened are lost: a shutdown queued meanwhile is found among the
// manager's jobs. Other jobs write nothing; a reboot among them wins over a power-off.
TEST_F(SysStateMarkingTest, ShutdownQueuedDuringAGapIsMarkedFromTheJobs)
{
    struct Case {
        std::vector<std::string> jobs;
        const char* content;   // null: nothing written
    };
    const Case cases[] = {
        {{"multi-user.target", "rescue.target", "reboot.target.wants"}, nullptr},
        {{"systemd-reboot.service", "reboot.target"}, "reboot"},
        {{"poweroff.target"}, "powerdown"},
        {{"reboot.target", "poweroff.target"}, "reboot"},
        {{"kexec.target"}, "reboot"},
        {{"halt.target"}, "powerdown"},
        {{"halt.target", "kexec.target"}, "reboot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jobs.back());
        marking.reset();
        loop.reset(EvtLoop_create(loopLog.itf(), false));
        marking.reset(SysStateMarking_create(log.itf()));
        initSys.queuedJobs = c.jobs;
        initSys.operatingState = "stopping";
        writeFile(target, SENTINEL);
        initMarking(target, false);
        deliver({});
        EXPECT_EQ(c.content != nullptr ? c.content : SENTINEL, readFile(target));
        // Whatever the state answer says afterwards, "up" does not follow a shutdown.
        initSys.operatingState = "running";
        initSys.postCatchUp();
        deliver({});
        EXPECT_EQ(c.content != nullptr ? c.content : "up", readFile(target));
        marking.reset();
    }
}

// StartupFinished, then a reboot queued right after: the answer to the state question asked for
// StartupFinished comes after "reboot" was written. It must not overwrite it.
TEST_F(SysStateMarkingTest, LateStateAnswerAfterAShutdownJobDoesNotMarkUp)
{
    for (const char* answer : {"running", "degraded", "stopping"}) {
        SCOPED_TRACE(answer);
        initSys.holdStateAnswer = false;
        marking.reset();
        loop.reset(EvtLoop_create(loopLog.itf(), false));
        marking.reset(SysStateMarking_create(log.itf()));
        initSys.operatingState = "starting";
        initMarking(target);
        initSys.holdStateAnswer = true;
        initSys.operatingState = answer;
        deliver({STARTUP_FINISHED});
        deliver({JOB_NEW_REBOOT});
        EXPECT_EQ("reboot", readFile(target));
        initSys.releaseStateAnswer();
        deliver({});
        EXPECT_EQ("reboot", readFile(target));
        EXPECT_FALSE(marking->upMarked);
        marking.reset();
    }
    EXPECT_EQ(3u, linesAt(log, 6).size()) << "one line per reboot, none for up";
}

// The manager says "stopping" once a shutdown is queued: never a reason to mark "up", even right
// after StartupFinished.
TEST_F(SysStateMarkingTest, StoppingAnswerNeverMarksUp)
{
    initMarking(target);
    initSys.operatingState = "stopping";
    writeFile(target, SENTINEL);
    deliver({STARTUP_FINISHED});
    EXPECT_EQ(SENTINEL, readFile(target));
    EXPECT_TRUE(linesAt(log, 6).empty());
    EXPECT_FALSE(marking->upMarked);
}

TEST_F(SysStateMarkingTest, MissingTargetFileIsSkippedAndNotCreated)
{
    const std::string absent = dir.file("absent-target");
    initMarking(absent);
    const size_t entriesBefore = dir.entryCount();

    deliver({STARTUP_FINISHED});
    deliver({JOB_NEW_POWEROFF});
    deliver({JOB_NEW_REBOOT});
    deliver({JOB_NEW_POWEROFF});

    EXPECT_FALSE(fs::exists(absent));
    EXPECT_EQ(entriesBefore, dir.entryCount());
    EXPECT_EQ((std::vector<std::string>{"Marking system as up",
                                        "File " + absent + " not present, skipping marking as up",
                                        "Marking system for powering off",
                                        "File " + absent + " not present, skipping marking as powerdown",
                                        "Marking system for rebooting",
                                        "File " + absent + " not present, skipping marking as reboot"}),
              linesAt(log, 6));
    EXPECT_TRUE(linesAt(log, 3).empty()) << "a missing attribute is no failure";
    // The skipped "up" still counts as done, and so does the skipped "reboot".
    EXPECT_TRUE(marking->upMarked);
    EXPECT_TRUE(marking->rebootMarked);
}

// ---------------------------------------------------------------------------------------------
// Failures are the marking's own business: logged, never out of the loop that feeds the watchdog.

TEST_F(SysStateMarkingTest, FailedStoreOfUpIsOneErrorLineAndTheWordStaysDue)
{
    // Writes to this device fail with ENOSPC once the stream is flushed, at close.
    const char* const full = "/dev/full";
    if (access(full, W_OK) != 0) {
        GTEST_SKIP() << full << " is not available for writing: " << strerror(errno);
    }
    initMarking(full);

    deliver({STARTUP_FINISHED});
    EXPECT_FALSE(IFileOperation_isFileOpen(FileOperation_getItfRef(fileOp.get())));
    // Decided: the retry writes it, a second signal adds nothing.
    EXPECT_TRUE(marking->upMarked);
    EXPECT_STREQ("up", marking->dueState);
    EXPECT_TRUE(EvtLoop_isTimerRunning(marking->retryTimer));
    EXPECT_EQ(SYS_STATE_RETRY_FIRST_MS, EvtLoop_getTimerTimeout(marking->retryTimer));
    deliver({STARTUP_FINISHED});
    EXPECT_EQ(1, initSys.stateQueries);
    EXPECT_EQ((std::vector<std::string>{"Marking system as up"}), linesAt(log, 6));
    const std::vector<std::string> errors = linesAt(log, 3);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(0u, errors[0].find("Could not mark the system as up: ")) << errors[0];
    EXPECT_NE(std::string::npos, errors[0].find(full)) << errors[0];
    EXPECT_NE(std::string::npos, errors[0].find(strerror(ENOSPC))) << errors[0];
}

// A question the binding could not get answered (it logs why) reaches the marking never; the
// next catch-up asks again, and marks.
TEST_F(SysStateMarkingTest, UnansweredStateQuestionIsAskedAgainAtTheNextCatchUp)
{
    initMarking(target);
    writeFile(target, SENTINEL);
    initSys.stateQueryThrows = true;
    deliver({STARTUP_FINISHED});
    EXPECT_EQ(SENTINEL, readFile(target));
    EXPECT_FALSE(marking->upMarked);

    initSys.stateQueryThrows = false;
    initSys.postCatchUp();
    deliver({});
    EXPECT_EQ("up", readFile(target));
    EXPECT_EQ(2, initSys.stateQueries);
}

// A file-operation implementation whose write fails; it records what reaches it.
class FailingWriteFileOp {
public:
    FailingWriteFileOp()
        : itf_(IFileOperation_ctor(this, isFileOpen, openFile, closeFile, getFileName, writeToFile,
                                   writeUpdateToFile, readFromFile, readLineFromFile, moveFile, copyFile,
                                   deleteFilePath, createDirectory, isExist, isDirectory, getFiledescriptor))
    {
    }
    ~FailingWriteFileOp() { IFileOperation_destroy(itf_); }
    FailingWriteFileOp(const FailingWriteFileOp&) = delete;
    FailingWriteFileOp& operator=(const FailingWriteFileOp&) = delete;

    IFileOperation* itf() const { return itf_; }

    std::vector<std::string> calls;
    bool open = false;
    bool closeFails = false;
    int failuresLeft = -1;          // writes to refuse before one is taken; -1: every one
    int writeErrno = ENOSPC;
    std::vector<long long> attemptsMs;
    std::string written;            // the last word taken

private:
    static FailingWriteFileOp* self(void* implRef) { return static_cast<FailingWriteFileOp*>(implRef); }

    static bool isFileOpen(void* implRef) { return self(implRef)->open; }
    static void openFile(void* implRef, const char* fileName, const char* mode)
    {
        self(implRef)->calls.push_back(std::string("open ") + fileName + " " + mode);
        self(implRef)->open = true;
    }
    static void closeFile(void* implRef)
    {
        FailingWriteFileOp* me = self(implRef);
        me->calls.push_back("close");
        me->open = false;
        if (me->closeFails) {
            Throw(EXC_CLOSE, "Couldn't close file %s: %s", "target", strerror(EIO));
        }
    }
    static const char* getFileName(void*) { return nullptr; }
    static size_t writeToFile(void* implRef, const void* data, size_t length)
    {
        FailingWriteFileOp* me = self(implRef);
        const std::string word(static_cast<const char*>(data), length);
        me->calls.push_back("write " + word);
        me->attemptsMs.push_back(monoMs());
        if (me->failuresLeft != 0) {
            if (me->failuresLeft > 0) {
                --me->failuresLeft;
            }
            Throw(EXC_WRITE, "Could not write data to %s: %s", "target", strerror(me->writeErrno));
        }
        me->written = word;
        return length;
    }
    static int writeUpdateToFile(void*, uint32_t, const void*, size_t) { return 0; }
    static int readFromFile(void*, void*, size_t, uint32_t) { return 0; }
    static void readLineFromFile(void*, uint32_t, char*, size_t) {}
    static void moveFile(void*, const char*, const char*) {}
    static void copyFile(void*, const char*, const char*) {}
    static void deleteFilePath(void*, const char*) {}
    static void createDirectory(void*, const char*, mode_t) {}
    static bool isExist(void* implRef, const char* fileName)
    {
        self(implRef)->calls.push_back(std::string("isExist ") + fileName);
        return true;
    }
    static bool isDirectory(void*, const char*) { return false; }
    static int getFiledescriptor(void*) { return -1; }

    IFileOperation* itf_;
};

TEST_F(SysStateMarkingTest, FailedWriteClosesTheFileAndLogsTheWriteFailure)
{
    for (const bool closeFails : {false, true}) {
        SCOPED_TRACE(closeFails ? "close fails as well" : "close succeeds");
        std::unique_ptr<SysStateMarking, MarkingDeleter> failing{SysStateMarking_create(log.itf())};
        FailingWriteFileOp fileOpStub;
        fileOpStub.closeFails = closeFails;
        std::unique_ptr<EvtLoop, LoopDeleter> ownLoop{EvtLoop_create(loopLog.itf(), false)};
        InitSysStandin ownInitSys;
        ownInitSys.afterProcess = [&ownLoop] { EvtLoop_quit(ownLoop.get()); };
        ownInitSys.operatingState = "starting";
        Try {
            SysStateMarking_init(failing.get(), ownLoop.get(), ownInitSys.itf(),
                                 FileContainer{"target", fileOpStub.itf()});
        } Catch (e) {
            FAIL() << "init failed: " << describe(e);
        }

        log.clear();
        ownInitSys.post({JOB_NEW_REBOOT});
        Try {
            EXPECT_EQ(0, runGuarded(ownLoop.get()));
        } Catch (e) {
            ADD_FAILURE() << "the failed write left the loop: " << describe(e);
        }
        EXPECT_EQ((std::vector<std::string>{std::string("Could not mark the system as reboot: Could not write data "
                                                        "to target: ") +
                                            strerror(ENOSPC)}),
                  linesAt(log, 3));
        EXPECT_EQ((std::vector<std::string>{"isExist target", "open target w", "write reboot", "close"}),
                  fileOpStub.calls);
        EXPECT_FALSE(fileOpStub.open);
        // Decided though not written: the retry writes it, and a power-off queued later must not
        // replace it.
        EXPECT_TRUE(failing->rebootMarked);
        EXPECT_STREQ("reboot", failing->dueState);
        EXPECT_TRUE(EvtLoop_isTimerRunning(failing->retryTimer));

        failing.reset();
        ownLoop.reset();
    }
}

// A word the attribute refuses stays due: the loop's timer tries again, 1 s first, until the
// attribute takes it. The device counts as going down from the decision, and whoever follows the
// marking is told then, and again once the word is written.
class SysStateMarkingRetryTest : public testing::Test {
protected:
    void SetUp() override
    {
        initSys.afterProcess = [this] { EvtLoop_quit(loop.get()); };
        initSys.operatingState = "running";
        SysStateMarking_setMarkedObserver(marking.get(), onMarked, this);
        Try {
            SysStateMarking_init(marking.get(), loop.get(), initSys.itf(), FileContainer{"target", fileOp.itf()});
        } Catch (e) {
            FAIL() << "init failed: " << describe(e);
        }
        initSys.stateQueries = 0;
    }

    void TearDown() override
    {
        marking.reset();
        loop.reset();
    }

    static void onMarked(void* userData)
    {
        auto* me = static_cast<SysStateMarkingRetryTest*>(userData);
        me->markedCalls.push_back(me->fileOp.written);
        if (me->quitWhenWritten && !me->fileOp.written.empty()) {
            EvtLoop_quit(me->loop.get());
        }
    }

    void run()
    {
        Try {
            EXPECT_EQ(0, runGuarded(loop.get()));
        } Catch (e) {
            ADD_FAILURE() << "unexpected exception " << describe(e);
        }
    }

    // The retry timer's expiry, served at once: the doubling without waiting for it.
    void expireRetryTimer()
    {
        ASSERT_TRUE(EvtLoop_isTimerRunning(marking->retryTimer));
        EvtLoop_stopTimer(marking->retryTimer);
        const EvtRef* ref = marking->retryTimer->evtRef;
        Try {
            ref->callback(ref->userData);
        } Catch (e) {
            ADD_FAILURE() << "unexpected exception " << describe(e);
        }
    }

    CaptureLog log;
    CaptureLog loopLog;
    InitSysStandin initSys;
    FailingWriteFileOp fileOp;
    std::unique_ptr<EvtLoop, LoopDeleter> loop{EvtLoop_create(loopLog.itf(), false)};
    std::unique_ptr<SysStateMarking, MarkingDeleter> marking{SysStateMarking_create(log.itf())};
    std::vector<std::string> markedCalls;   // the word taken by then ("": none yet) at each call
    bool quitWhenWritten = false;
};

TEST_F(SysStateMarkingRetryTest, RefusedWordIsWrittenByTheTimerOnceTheAttributeTakesIt)
{
    for (const int error : {ENOSPC, EACCES, EIO}) {
        SCOPED_TRACE(strerror(error));
        TearDown();
        loop.reset(EvtLoop_create(loopLog.itf(), false));
        marking.reset(SysStateMarking_create(log.itf()));
        fileOp.failuresLeft = 1;
        fileOp.writeErrno = error;
        fileOp.attemptsMs.clear();
        fileOp.written.clear();
        markedCalls.clear();
        log.clear();
        quitWhenWritten = false;
        SetUp();

        initSys.post({JOB_NEW_REBOOT});
        run();
        const long long failedAtMs = monoMs();
        ASSERT_EQ(1u, fileOp.attemptsMs.size());
        EXPECT_TRUE(SysStateMarking_isGoingDown(marking.get()));
        EXPECT_EQ((std::vector<std::string>{""}), markedCalls) << "told at the decision, nothing written yet";
        EXPECT_EQ(nullptr, marking->markedState);

        // The timer alone writes it: no signal comes.
        initSys.afterProcess = nullptr;
        quitWhenWritten = true;
        run();
        ASSERT_EQ(2u, fileOp.attemptsMs.size());
        EXPECT_EQ("reboot", fileOp.written);
        // Not before it was due; a busy machine may serve it late.
        EXPECT_GE(fileOp.attemptsMs[1], fileOp.attemptsMs[0] + SYS_STATE_RETRY_FIRST_MS);
        EXPECT_LE(fileOp.attemptsMs[1], failedAtMs + SYS_STATE_RETRY_FIRST_MS + WAKE_UP_LATE_MS);
        EXPECT_EQ((std::vector<std::string>{"", "reboot"}), markedCalls);
        EXPECT_STREQ("reboot", marking->markedState);
        EXPECT_EQ(nullptr, marking->dueState);
        EXPECT_FALSE(EvtLoop_isTimerRunning(marking->retryTimer));
        EXPECT_EQ((std::vector<std::string>{std::string("Could not mark the system as reboot: Could not write data "
                                                        "to target: ") +
                                            strerror(error)}),
                  linesAt(log, 3));
        EXPECT_EQ((std::vector<std::string>{"Marking system for rebooting",
                                            "Marked the system as reboot after 1 failed attempt(s)"}),
                  linesAt(log, 6));
    }
}

TEST_F(SysStateMarkingRetryTest, DelayDoublesUpTo30SAndTheErrorIsSaidOncePerRun)
{
    fileOp.failuresLeft = -1;
    initSys.post({STARTUP_FINISHED});
    run();
    ASSERT_STREQ("up", marking->dueState);
    std::vector<uint32_t> delays{EvtLoop_getTimerTimeout(marking->retryTimer)};
    for (int attempt = 0; attempt < 6; ++attempt) {
        expireRetryTimer();
        delays.push_back(EvtLoop_getTimerTimeout(marking->retryTimer));
    }
    EXPECT_EQ((std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}), delays);
    EXPECT_EQ(1u, linesAt(log, 3).size());
    EXPECT_EQ(7u, fileOp.attemptsMs.size());

    // A newer word replaces the due one at once, and starts a run of its own.
    initSys.post({JOB_NEW_REBOOT});
    run();
    EXPECT_STREQ("reboot", marking->dueState);
    EXPECT_EQ(SYS_STATE_RETRY_FIRST_MS, EvtLoop_getTimerTimeout(marking->retryTimer));
    EXPECT_EQ((std::vector<std::string>{std::string("Could not mark the system as up: Could not write data to "
                                                    "target: ") +
                                            strerror(ENOSPC),
                                        std::string("Could not mark the system as reboot: Could not write data to "
                                                    "target: ") +
                                            strerror(ENOSPC)}),
              linesAt(log, 3));

    fileOp.failuresLeft = 0;
    expireRetryTimer();
    EXPECT_EQ("reboot", fileOp.written);
    EXPECT_EQ(nullptr, marking->dueState);
    EXPECT_FALSE(EvtLoop_isTimerRunning(marking->retryTimer));
    EXPECT_EQ(1, initSys.stateQueries);
    const std::vector<std::string> info = linesAt(log, 6);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ("Marked the system as reboot after 1 failed attempt(s)", info.back());
    // Seven attempts at "up", none taken; then "reboot" twice.
    EXPECT_EQ(7, std::count(fileOp.calls.begin(), fileOp.calls.end(), "write up"));
    EXPECT_EQ(2, std::count(fileOp.calls.begin(), fileOp.calls.end(), "write reboot"));
}

// ---------------------------------------------------------------------------------------------
// Preconditions: reported by the assertion reporter, which ends the process with status 1.

// Everything SysStateMarking_init takes, valid; a row makes one of them null. The child that makes
// the call never frees any of it.
struct InitArguments {
    SysStateMarking* me;
    EvtLoop* loop;
    IUnixInitSys* initSys;
    FileContainer systemUpFile;
};

InitArguments validInitArguments()
{
    static InitSysStandin initSys;
    static FailingWriteFileOp fileOp;
    return {SysStateMarking_create(nullptr), EvtLoop_create(nullptr, false), initSys.itf(),
            FileContainer{"target", fileOp.itf()}};
}

const NullCall INIT_NULL_CALLS[] = {
    {"Record",
     [] {
         const InitArguments a = validInitArguments();
         SysStateMarking_init(nullptr, a.loop, a.initSys, a.systemUpFile);
     },
     "0|Assertion 'me != NULL': function=SysStateMarking_init, line="},
    {"InitSystem",
     [] {
         const InitArguments a = validInitArguments();
         SysStateMarking_init(a.me, a.loop, nullptr, a.systemUpFile);
     },
     "0|Assertion 'initSysItfRef != NULL': function=SysStateMarking_init, line="},
    {"FileOperations",
     [] {
         const InitArguments a = validInitArguments();
         SysStateMarking_init(a.me, a.loop, a.initSys, FileContainer{a.systemUpFile.fileName, nullptr});
     },
     "0|Assertion 'systemUpFile.fileOpItf != NULL': function=SysStateMarking_init, line="},
    {"FileName",
     [] {
         const InitArguments a = validInitArguments();
         SysStateMarking_init(a.me, a.loop, a.initSys, FileContainer{nullptr, a.systemUpFile.fileOpItf});
     },
     "0|Assertion 'systemUpFile.fileName != NULL': function=SysStateMarking_init, line="},
};

class SysStateMarkingPrecondition : public ::testing::TestWithParam<NullCall> {};

TEST_P(SysStateMarkingPrecondition, NullArgumentOfInitIsReportedAndEndsProcess)
{
    expectNullCallReported(GetParam(), "SysStateMarking.cpp");
}

INSTANTIATE_TEST_SUITE_P(Init, SysStateMarkingPrecondition, ::testing::ValuesIn(INIT_NULL_CALLS), nullCallName);

// ---------------------------------------------------------------------------------------------
// End to end: the real binding on a private system bus, the manager's stand-in sending.

struct BusCase {
    const char* name;
    const char* stateAtStart;       // SystemState when the marking is activated
    const char* stateLater;         // then, before the signal
    bool withSignal;
    ManagerSignal signal;
    const char* content;
    const char* infoLine;
    const char* queuedBefore;       // a job the manager has queued before the marking starts
};

void PrintTo(const BusCase& c, std::ostream* os)
{
    *os << c.name;
}

class SysStateMarkingBusTest : public testing::TestWithParam<BusCase> {
protected:
    void SetUp() override { writeFile(target, ""); }

    void TearDown() override
    {
        marking.reset();
        loop.reset();
    }

    // Runs the loop until done() holds, polled on a short timer.
    void runUntil(const std::function<bool()>& done)
    {
        struct Poll {
            const std::function<bool()>* done;
            EvtLoop* loop;
        } poll{&done, loop.get()};
        std::unique_ptr<EvtTimer, TimerDeleter> pollTimer(EvtLoop_createAndRegisterTimer(
            loop.get(),
            [](void* userData) {
                auto* p = static_cast<Poll*>(userData);
                if ((*p->done)()) {
                    EvtLoop_quit(p->loop);
                }
            },
            POLL_INTERVAL_MS, true, &poll));
        EvtLoop_startTimer(pollTimer.get());

        const long long start = monoMs();
        Try {
            EXPECT_EQ(0, runGuarded(loop.get()));
        } Catch (e) {
            ADD_FAILURE() << "unexpected exception " << describe(e);
        }
        EXPECT_LT(monoMs() - start, static_cast<long long>(GUARD_TIMEOUT_MS));
    }

    TempDir dir{"sysstate"};
    std::string target = dir.file("system-state-target");
    PrivateSystemBus bus;
    ScopedSystemBusAddress busEnv{bus.address()};
    ManagerStandIn manager{bus.address()};
    CaptureLog initSysLog;
    CaptureLog loopLog;
    CaptureLog fileLog;
    CaptureLog log;
    std::unique_ptr<UnixInitSys, InitSysDeleter> initSys{UnixInitSys_create(initSysLog.itf(), "vorn-test", 1)};
    std::unique_ptr<FileOperation, FileOpDeleter> fileOp{FileOperation_create(fileLog.itf())};
    std::unique_ptr<EvtLoop, LoopDeleter> loop{EvtLoop_create(loopLog.itf(), false)};
    std::unique_ptr<SysStateMarking, MarkingDeleter> marking{SysStateMarking_create(log.itf())};
};

TEST_P(SysStateMarkingBusTest, ManagerStateOrSignalWritesTheTarget)
{
    const BusCase& c = GetParam();
    manager.setSystemState(c.stateAtStart);
    if (c.queuedBefore != nullptr) {
        manager.queueJob(c.queuedBefore);
    }
    Try {
        SysStateMarking_init(marking.get(), loop.get(), UnixInitSys_getItfRef(initSys.get()),
                             FileContainer{target.c_str(), FileOperation_getItfRef(fileOp.get())});
    } Catch (e) {
        FAIL() << "init failed: " << describe(e);
    }
    // The answer to the question asked at activation, through the real binding.
    const std::string answered = std::string("system state: ") + c.stateAtStart;
    runUntil([&] { return log.contains(7, answered); });

    if (c.withSignal) {
        manager.setSystemState(c.stateLater);
        manager.emit({c.signal});
    }
    runUntil([&] { return readFile(target) == c.content; });

    EXPECT_EQ(c.content, readFile(target));
    EXPECT_EQ((std::vector<std::string>{c.infoLine}), linesAt(log, 6));
}

INSTANTIATE_TEST_SUITE_P(
    PrivateBus, SysStateMarkingBusTest,
    testing::Values(BusCase{"StartupFinishedRunning", "starting", "running", true, ManagerSignal::startupFinished(),
                            "up", "Marking system as up", nullptr},
                    BusCase{"StartupFinishedDegraded", "starting", "degraded", true,
                            ManagerSignal::startupFinished(), "up", "Degraded start-up, marking system as up", nullptr},
                    BusCase{"StartedAfterStartUp", "running", "running", false, ManagerSignal{}, "up",
                            "Marking system as up", nullptr},
                    BusCase{"JobNewReboot", "starting", "starting", true, ManagerSignal::jobNew("reboot.target"),
                            "reboot", "Marking system for rebooting", nullptr},
                    BusCase{"JobNewPoweroff", "starting", "starting", true,
                            ManagerSignal::jobNew("poweroff.target"), "powerdown", "Marking system for powering off", nullptr},
                    // Queued before the daemon listened (its JobNew went to nobody): found in the
                    // manager's jobs; the state it then reports is "stopping".
                    BusCase{"RebootQueuedBeforeStart", "stopping", "stopping", false, ManagerSignal{}, "reboot",
                            "Marking system for rebooting", "reboot.target"}),
    [](const testing::TestParamInfo<BusCase>& info) { return std::string(info.param.name); });

}  // namespace
