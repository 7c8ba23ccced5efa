// Watchdog supervision end to end inside one real loop (watchdog-rig.hpp): real files stand in for
// the broker's attributes and the watchdog device, a test timer plays the broker. That no round
// touches the heap is shown by a program of its own (WatchdogMgr_alloc_test.cpp).
#include "watchdog/WatchdogMgr.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture-log.hpp"
#include "log-levels.hpp"
#include "file-text.hpp"
#include "mono-ms.hpp"
#include "null-call.hpp"
#include "throw-outcome.hpp"
#include "watchdog-refusal.hpp"
#include "watchdog-rig.hpp"
#include "file/FileOperation.hpp"

namespace fs = std::filesystem;

namespace {

constexpr long long US_PER_MS = 1000;
// How long the broker has to answer a ping: the verdict is read no earlier.
constexpr long long RESPONSE_DELAY_US = PING_RESPONSE_READ_DELAY_MS * US_PER_MS;

// When the manager's first check is due: one interval after the device was armed, or at once
// when the start came later than that. startingUs is read right before WatchdogMgr_start.
long long firstCheckDueUs(const WatchdogMgr* mgr, long long startingUs)
{
    return std::max<long long>(mgr->armedUs + mgr->checkIntervalMs * US_PER_MS, startingUs);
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
    EXPECT_TRUE(rig.pingUs.empty());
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
            if (rig.pingUs.size() == 2 && rig.verdicts.empty()) {
                rig.startGuard(250);
            }
        };
        const long long startingUs = monoUs();
        WatchdogMgr_start(rig.mgr);
        EXPECT_TRUE(log.contains(INFO, "Starting watchdog supervision (check interval=150ms)"));
        const ThrowOutcome outcome = rig.run();

        switch (c.then) {
        case Then::Feeds:
            ASSERT_FALSE(outcome.thrown) << outcome.msg;
            EXPECT_EQ(rig.verdicts, (std::vector<std::string>{"OK", "OK"}));
            EXPECT_EQ(rig.pingUs.size(), 2u);
            // Each verdict is read the response delay after its check was due, never earlier;
            // late by the check's wake-up, the response timer's and the syncer's pipe at most.
            for (size_t i = 0; i < 2 && i < rig.verdictUs.size(); ++i) {
                SCOPED_TRACE("verdict " + std::to_string(i));
                const long long dueUs = firstCheckDueUs(rig.mgr, startingUs) + i * INTERVAL_MS * US_PER_MS +
                                        RESPONSE_DELAY_US;
                EXPECT_GE(rig.verdictUs[i], dueUs) << "came early";
                EXPECT_LT(rig.verdictUs[i] - dueUs, 3 * WAKE_UP_LATE_MS * US_PER_MS);
            }
            EXPECT_TRUE(EvtLoop_isTimerRunning(rig.mgr->checkTimer));
            EXPECT_TRUE(log.contains(DEBUG, "Broker ping status = OK, feeding watchdog..."));
            EXPECT_EQ(rig.destroyAndReadDevice(true), "wwV");
            break;
        case Then::Starves:
            ASSERT_FALSE(outcome.thrown) << outcome.msg;
            EXPECT_EQ(rig.verdicts, std::vector<std::string>{"NOK"});
            EXPECT_EQ(rig.pingUs.size(), 1u);
            EXPECT_FALSE(EvtLoop_isTimerRunning(rig.mgr->checkTimer));
            EXPECT_TRUE(log.contains(ERR, "Invalid broker ping status, starving watchdog and stopping check timer..."));
            EXPECT_EQ(rig.destroyAndReadDevice(true), "V");
            break;
        case Then::NoVerdict:
            ASSERT_FALSE(outcome.thrown) << outcome.msg;
            EXPECT_TRUE(rig.verdicts.empty());
            EXPECT_GE(rig.pingUs.size(), 2u);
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

// The reset-loop brake engaged: every round feeds at its check, whatever the broker answers; a
// wrong answer is logged at level 2 and stops nothing. Only a loop that stops (a hung daemon or
// kernel) still lets the watchdog reset the device.
TEST(WatchdogMgr, ResetLoopBrakeFeedsOnLivenessWhateverTheBrokerAnswers)
{
    const struct {
        const char* name;
        BrokerFn broker;
        std::vector<std::string> verdicts;
    } cases[] = {
        {"value plus one", [](const std::string& r) { return std::to_string(std::stoul(r) + 1); },
         {"NOK", "NOK", "NOK"}},
        {"line feed only", [](const std::string&) { return std::string("\n"); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        WatchdogRig rig(log.itf());
        rig.broker = c.broker;
        rig.create(300);
        WatchdogMgr_setResetBrake(rig.mgr, 2, 2);
        ASSERT_TRUE(rig.mgr->brake.engaged);
        // Three rounds: the third check has fed; its verdict, where one comes, is awaited.
        const bool answered = !c.verdicts.empty();
        rig.onPing = [&rig, answered] {
            if (rig.pingUs.size() == 3) {
                rig.startGuard(answered ? 5000 : 1);
            }
        };
        rig.onVerdict = [&rig] {
            if (rig.verdicts.size() == 3) {
                rig.startGuard(1);
            }
        };
        WatchdogMgr_start(rig.mgr);
        const ThrowOutcome outcome = rig.run();
        ASSERT_FALSE(outcome.thrown) << outcome.msg;
        EXPECT_EQ(rig.verdicts, c.verdicts);
        EXPECT_TRUE(EvtLoop_isTimerRunning(rig.mgr->checkTimer));
        EXPECT_FALSE(log.contains(ERR, "Invalid broker ping status, starving watchdog and stopping check timer..."));
        EXPECT_EQ(log.containsSuffix(CRIT, ": wrong, fed anyway (reset-loop brake on)"), !c.verdicts.empty());
        EXPECT_EQ(rig.destroyAndReadDevice(true), "wwwV");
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
        EXPECT_TRUE(rig.pingUs.empty());
        EXPECT_EQ(rig.destroyAndReadDevice(c.orderly), c.device);
        EXPECT_EQ(log.contains(CRIT, NO_MAGIC_CLOSE_LINE), !c.orderly);
    }
}

// A reboot under way: the watchdog becomes the shutdown's deadline. It is programmed at once,
// the checks stop, an answer to a ping sent before does not feed it, and whatever the stop it is
// closed armed.
TEST(WatchdogMgr, GoingDownStopsTheFeedingAndProgramsTheDeadline)
{
    enum class When {
        AfterAnAnswer,      // between rounds
        AnswerOnItsWay,     // between a ping and its answer
        InsideARound,       // told by the round observer, at the start of a round
    };
    const struct {
        const char* name;
        When when;
        bool orderly;
    } cases[] = {
        {"between rounds, orderly stop", When::AfterAnAnswer, true},
        {"with an answer on its way, orderly stop", When::AnswerOnItsWay, true},
        {"between rounds, stop after a failure", When::AfterAnAnswer, false},
        {"at the start of a round, orderly stop", When::InsideARound, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        WatchdogRig rig(log.itf());
        rig.create(250);
        // Down after the first answer, right after the second ping, or as the second round begins.
        struct Down {
            WatchdogMgr* mgr;
            int rounds;
        } down{rig.mgr, 0};
        auto goDown = [](WatchdogMgr* mgr) {
            WatchdogMgr_goDown(mgr, 20000);
            WatchdogMgr_goDown(mgr, 30000);   // a second call changes nothing
        };
        switch (c.when) {
        case When::AnswerOnItsWay:
            rig.onPing = [&rig, goDown] {
                if (rig.pingUs.size() == 2) {
                    goDown(rig.mgr);
                }
            };
            break;
        case When::AfterAnAnswer:
            rig.onVerdict = [&rig, goDown] {
                if (rig.verdicts.size() == 1) {
                    goDown(rig.mgr);
                }
            };
            break;
        case When::InsideARound:
            WatchdogMgr_setRoundObserver(
                rig.mgr,
                [](void* userData) {
                    auto* d = static_cast<Down*>(userData);
                    if (++d->rounds == 2) {
                        WatchdogMgr_goDown(d->mgr, 20000);
                    }
                },
                &down);
            break;
        }
        WatchdogMgr_start(rig.mgr);
        // Long enough for three more rounds after going down.
        rig.startGuard(1500);
        EXPECT_FALSE(rig.run().thrown);
        EXPECT_TRUE(WatchdogMgr_isGoingDown(rig.mgr));
        EXPECT_EQ(SysWdMockWdTimeoutS, 20u);
        EXPECT_FALSE(EvtLoop_isTimerRunning(rig.mgr->checkTimer)) << "a check is still due";
        const size_t pings = c.when == When::AnswerOnItsWay ? 2u : 1u;
        EXPECT_EQ(rig.pingUs.size(), pings) << "checks went on";
        EXPECT_EQ(rig.verdicts.size(), pings);
        if (c.when == When::InsideARound) {
            EXPECT_EQ(down.rounds, 2) << "rounds went on";
        }
        EXPECT_TRUE(log.contains(NOTICE, "The device is going down: watchdog no longer fed, armed with timeout=20s "
                                         "(asked 20s): a shutdown that hangs ends in a reset"));
        // One feed, for the first answer: the answer after going down fed nothing.
        EXPECT_EQ(rig.destroyAndReadDevice(c.orderly), "w");
        EXPECT_FALSE(log.contains(CRIT, NO_MAGIC_CLOSE_LINE));
        EXPECT_TRUE(log.contains(NOTICE, "Watchdog closed armed with timeout=20s: the device is going down"));
    }
}

// A sleep: the watchdog runs with the sleep's timeout, fed once at the sleep and at the wake-up, and
// gets its own timeout back at the wake-up; the rounds go on all along. A shutdown's deadline set
// meanwhile stays, and a broker that failed before puts nothing off.
TEST(WatchdogMgr, SleepRunsWithItsTimeoutUntilTheWakeUp)
{
    enum class Step { Sleep, Wake, GoDown };
    const struct {
        const char* name;
        BrokerFn broker;
        std::vector<std::vector<Step>> afterVerdict;   // what happens after the verdicts 1, 2, ...
        std::vector<uint32_t> timeoutAfterVerdict;      // the device's timeout once each is handled
        bool orderly;
        const char* device;                             // what reached the device in the end
        const char* line;                               // a level-5 line ends so; none at level 5 when empty
    } cases[] = {
        {"sleep, rounds, wake-up", echo, {{Step::Sleep}, {}, {Step::Wake}, {}}, {20, 20, 8, 8}, true,
         // verdict, sleep, verdict, verdict, wake-up, verdict; the magic close
         "wwwwwwV", " asleep (its job removed): watchdog timeout=8s again"},
        {"a second sleep job changes nothing", echo, {{Step::Sleep}, {Step::Sleep}, {Step::Wake}}, {20, 20, 8}, true,
         "wwwwwV", "(suspend.target): watchdog timeout=20s (asked 20s) until it wakes up"},
        // The verdict before the shutdown fed; nothing after it, and the device is closed armed.
        {"shutdown during the sleep", echo, {{Step::Sleep}, {Step::GoDown, Step::Wake}}, {20, 30}, true, "www",
         " asleep (its job removed): the shutdown's deadline stays"},
        {"broker failed before the sleep", [](const std::string& r) { return std::to_string(std::stoul(r) + 1); },
         {{Step::Sleep, Step::Wake}}, {8}, true, "V", ""},
        {"wake-up without a sleep", echo, {{Step::Wake}, {}}, {8, 8}, true, "wwV", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        WatchdogRig rig(log.itf());
        rig.broker = c.broker;
        rig.create(150);
        std::vector<uint32_t> timeouts;
        rig.onVerdict = [&rig, &c, &timeouts] {
            const size_t n = rig.verdicts.size();
            if (n <= c.afterVerdict.size()) {
                for (const Step step : c.afterVerdict[n - 1]) {
                    switch (step) {
                    case Step::Sleep:
                        WatchdogMgr_sleep(rig.mgr, 20000, "suspend.target");
                        break;
                    case Step::Wake:
                        WatchdogMgr_wakeUp(rig.mgr, "its job removed");
                        break;
                    case Step::GoDown:
                        WatchdogMgr_goDown(rig.mgr, 30000);
                        break;
                    }
                }
                timeouts.push_back(SysWdMockWdTimeoutS);
            }
            if (n == c.afterVerdict.size() || rig.verdicts.back() == "NOK") {
                rig.startGuard(rig.verdicts.back() == "NOK" ? 300 : 1);
            }
        };
        WatchdogMgr_start(rig.mgr);
        // Ends a case whose verdicts never come; the last verdict's step ends it otherwise.
        rig.startGuard(10000);
        const ThrowOutcome outcome = rig.run();
        ASSERT_FALSE(outcome.thrown) << outcome.msg;
        EXPECT_EQ(timeouts, c.timeoutAfterVerdict);
        EXPECT_FALSE(WatchdogMgr_isAsleep(rig.mgr));
        if (c.line[0] != '\0') {
            EXPECT_TRUE(log.containsSuffix(NOTICE, c.line)) << c.line;
        } else {
            EXPECT_TRUE(linesAt(log, NOTICE).empty());
        }
        EXPECT_EQ(rig.destroyAndReadDevice(c.orderly), c.device);
    }
}

// What the round observer sees: the manager's description at the start of every round.
struct RoundTexts {
    WatchdogMgr* mgr;
    std::vector<std::string> texts;
};

void describeEveryRound(RoundTexts* seen)
{
    WatchdogMgr_setRoundObserver(
        seen->mgr,
        [](void* userData) {
            auto* s = static_cast<RoundTexts*>(userData);
            char text[128];
            WatchdogMgr_describe(s->mgr, text, sizeof(text));
            s->texts.push_back(text);
        },
        seen);
}

// What the round observer sees: the description at the start of every round tells how the
// round before ended, and the broker's failure is told once more, since no round follows it.
TEST(WatchdogMgr, RoundObserverDescribesHowTheLastRoundEnded)
{
    CaptureLog log;
    WatchdogRig rig(log.itf());
    // First ping answered, second left empty (no verdict), third answered wrong.
    rig.broker = [&rig](const std::string& request) {
        switch (rig.pingUs.size()) {
        case 1:
            return request;
        case 2:
            return std::string("\n");
        default:
            return std::to_string(std::stoul(request) + 1);
        }
    };
    rig.create(150);
    RoundTexts seen{rig.mgr, {}};
    describeEveryRound(&seen);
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

// Rounds that go wrong on this side of the broker: a read of the response that fails (EIO,
// EAGAIN) and a ping that cannot be written give no verdict, and the checks go on; a keep-alive
// the driver does not take is told once and never reported as a feed. Each is told once per run
// and the next round tries again.
TEST(WatchdogMgr, FailedReadsPingsAndKeepAlivesEndNothing)
{
    CaptureLog log;
    WatchdogRig rig(log.itf(), true);
    rig.create(150);
    ASSERT_NE(rig.mgr, nullptr);
    RoundTexts seen{rig.mgr, {}};
    describeEveryRound(&seen);
    const auto failNext = [&rig](size_t file, int error, unsigned count) {
        rig.forwarders[file].failErrno = error;
        rig.forwarders[file].failures = count;
    };
    // The broker sees rounds 1 to 4, 6 to 8 (round 5's ping is not written).
    rig.onPing = [&rig, &failNext] {
        switch (rig.pingUs.size()) {
        case 2:
            failNext(1, EIO, 1);        // round 2: the read of the response fails
            break;
        case 3:
            failNext(1, EAGAIN, 1);     // round 3: again, the same run
            break;
        case 4:
            failNext(0, EIO, 1);        // round 5: the ping is not written
            break;
        case 5:
            failNext(2, ENODEV, 2);     // rounds 6 and 7: the keep-alive fails
            break;
        default:
            break;
        }
    };
    rig.onVerdict = [&rig] {
        if (rig.verdicts.size() == 5) {
            rig.startGuard(1);
        }
    };
    rig.startGuard(10000);
    WatchdogMgr_start(rig.mgr);
    ASSERT_FALSE(rig.run().thrown);

    EXPECT_EQ(rig.verdicts, std::vector<std::string>(5, "OK"));
    EXPECT_EQ(rig.pingUs.size(), 7u);
    EXPECT_TRUE(EvtLoop_isTimerRunning(rig.mgr->checkTimer));
    ASSERT_EQ(seen.texts.size(), 8u);
    EXPECT_EQ(seen.texts[2], "watchdog 8 s, fed 0 s ago, broker no answer");
    EXPECT_EQ(seen.texts[5], "watchdog 8 s, fed 0 s ago, broker no answer");
    for (const size_t i : {6u, 7u}) {
        SCOPED_TRACE("round " + std::to_string(i + 1));
        const std::string& text = seen.texts[i];
        EXPECT_EQ(text.rfind("watchdog 8 s, keep-alive failing for ", 0), 0u) << text;
        const std::string tail = std::string(" s: ") + strerror(ENODEV) + ", broker OK";
        EXPECT_TRUE(text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            << text;
        EXPECT_EQ(text.find("fed "), std::string::npos) << text;
    }
    char after[128];
    WatchdogMgr_describe(rig.mgr, after, sizeof(after));
    EXPECT_STREQ(after, "watchdog 8 s, fed 0 s ago, broker OK");

    EXPECT_EQ(linesAt(log, WARNING),
              (std::vector<std::string>{
                  "Singleton of SystemWatchdog is created multiple times",
                  "Broker ping response not read, no verdict for this ping: Could not read from " + rig.responsePath +
                      ": " + strerror(EIO),
                  "Broker ping not sent, no verdict for this ping: Could not write data to " + rig.requestPath + ": " +
                      strerror(EIO),
              }));
    EXPECT_EQ(linesAt(log, ERR), std::vector<std::string>{std::string("Watchdog keep-alive failed, the device was "
                                                                      "not fed: ") + strerror(ENODEV)});
    EXPECT_EQ(linesAt(log, NOTICE), (std::vector<std::string>{
                                        "Broker ping answered again, rounds without a verdict: 2",
                                        "Broker ping answered again, rounds without a verdict: 1",
                                        "Watchdog fed again after 2 failed keep-alives",
                                    }));
    // Rounds 1, 4 and 8 fed the device; the failed keep-alives wrote nothing.
    EXPECT_EQ(rig.destroyAndReadDevice(true), "wwwV");
}

// The checks keep their own schedule: a round's work does not push the next one back, so feeds
// do not drift away from the interval. A round that overruns a whole interval (a stalled loop)
// starts the schedule again from its end instead of catching up with a burst of checks.
TEST(WatchdogMgr, ChecksKeepTheirScheduleHoweverLongARoundTakes)
{
    constexpr size_t ROUNDS = 6;
    struct Case {
        const char* name;
        uint32_t intervalMs;
        long long workMs[ROUNDS];   // spent inside each round, before its ping
    };
    const Case cases[] = {
        // Re-armed from the end of each round, the checks would drift by the work of every round
        // before: 300 ms by the last one, more than a wake-up may be late. The interval leaves
        // room for the work and a late wake-up, so no round runs into the next one's due time.
        {"every round takes 60 ms", 400, {60, 60, 60, 60, 60, 60}},
        // Over two intervals: the next check is due one interval after the stall ended, and the
        // ones after it follow at the interval, not at once.
        {"the second round stalls for 250 ms", 100, {0, 250, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        WatchdogRig rig(log.itf());
        rig.create(c.intervalMs);
        struct Rounds {
            const Case* c;
            EvtLoop* loop;
            std::vector<long long> startsUs;
            std::vector<long long> endsUs;
        } rounds{&c, rig.loop, {}, {}};
        rounds.startsUs.reserve(ROUNDS);
        rounds.endsUs.reserve(ROUNDS);
        WatchdogMgr_setRoundObserver(
            rig.mgr,
            [](void* userData) {
                auto* r = static_cast<Rounds*>(userData);
                r->startsUs.push_back(monoUs());
                const long long ms = r->c->workMs[r->startsUs.size() - 1];
                const timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
                clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
                r->endsUs.push_back(monoUs());
                if (r->startsUs.size() == ROUNDS) {
                    EvtLoop_quit(r->loop);
                }
            },
            &rounds);
        rig.startGuard(20000);
        const long long startingUs = monoUs();
        WatchdogMgr_start(rig.mgr);
        ASSERT_FALSE(rig.run().thrown);
        ASSERT_EQ(rounds.startsUs.size(), ROUNDS);
        // Each round against its due time as the manager's schedule has it: one interval after
        // the round before was due, or, when that round ended past it, one interval after its end.
        // The end is read a little before the manager reads the clock: a due time worked out from
        // it is never later than the manager's.
        const long long intervalUs = c.intervalMs * US_PER_MS;
        long long dueUs = firstCheckDueUs(rig.mgr, startingUs);
        for (size_t i = 0; i < ROUNDS; ++i) {
            SCOPED_TRACE("round " + std::to_string(i));
            if (i > 0) {
                dueUs += intervalUs;
                if (dueUs <= rounds.endsUs[i - 1]) {
                    dueUs = rounds.endsUs[i - 1] + intervalUs;
                }
            }
            EXPECT_GE(rounds.startsUs[i], dueUs) << "came early";
            EXPECT_LT(rounds.startsUs[i] - dueUs, WAKE_UP_LATE_MS * US_PER_MS);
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
        // Refused before anything is written to it: keep-alives and the magic close are for a
        // watchdog only.
        SCOPED_TRACE("a regular file is no watchdog device");
        CaptureLog log;
        WatchdogRig rig(log.itf());
        const ThrowOutcome outcome = catchThrow([&rig] { rig.create(50, false); });
        EXPECT_EQ(outcome.id, EXC_START_REFUSED);
        EXPECT_EQ(outcome.msg, "Watchdog " + rig.watchdogPath + " refused: it is no character device, nothing "
                                   "written to it");
        EXPECT_EQ(rig.mgr, nullptr);
        EXPECT_FALSE(IFileOperation_isFileOpen(rig.itfs[2]));
        EXPECT_FALSE(log.contains(CRIT, NO_MAGIC_CLOSE_LINE));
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
    constexpr long long INTERVAL_US = 300 * US_PER_MS;
    for (const uint32_t startAfterMs : {0u, 150u, 400u}) {
        SCOPED_TRACE("started " + std::to_string(startAfterMs) + " ms after arming");
        CaptureLog log;
        WatchdogRig rig(log.itf());
        rig.create(300);
        ASSERT_NE(rig.mgr, nullptr);
        struct Start {
            WatchdogRig* rig;
            long long startingUs;   // read right before the start
        } start{&rig, 0};
        EvtTimer* starter = EvtLoop_createAndRegisterTimer(
            rig.loop,
            [](void* data) {
                auto* st = static_cast<Start*>(data);
                st->startingUs = monoUs();
                WatchdogMgr_start(st->rig->mgr);
            },
            startAfterMs, false, &start);
        rig.onPing = [&rig] { EvtLoop_quit(rig.loop); };
        EvtLoop_startTimerAt(starter, rig.mgr->armedUs + startAfterMs * US_PER_MS);
        rig.startGuard(10000);
        EXPECT_FALSE(rig.run().thrown);
        EvtLoop_destroyTimer(starter);
        ASSERT_EQ(rig.pingUs.size(), 1u);
        // The broker sees the request at its next look, a few milliseconds after the check: late
        // by the check's wake-up and the broker's.
        const long long dueUs = firstCheckDueUs(rig.mgr, start.startingUs);
        EXPECT_GE(rig.pingUs[0], dueUs) << "checked early";
        EXPECT_LT(rig.pingUs[0] - dueUs, 2 * WAKE_UP_LATE_MS * US_PER_MS);
        if (start.startingUs < rig.mgr->armedUs + INTERVAL_US) {
            EXPECT_EQ(dueUs, rig.mgr->armedUs + INTERVAL_US);
            EXPECT_EQ(rig.mgr->nextCheckUs, rig.mgr->armedUs + 2 * INTERVAL_US)
                << "the schedule goes on from the first due time";
        } else {
            // Overdue at the start: checked at once, and the schedule goes on from then.
            EXPECT_GE(rig.mgr->nextCheckUs, start.startingUs + INTERVAL_US);
            EXPECT_LT(rig.mgr->nextCheckUs, rig.pingUs[0] + INTERVAL_US);
        }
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

// Which argument of WatchdogMgr_create a row leaves null.
enum class CreateArgument { Loop, Syncer, RequestOps, RequestName, ResponseOps, ResponseName, DeviceOps, DeviceName };

// WatchdogMgr_create with every argument valid but the one named: a real loop and syncer, real
// file operations on paths that do not exist. The child that makes the call never frees them.
template <CreateArgument Null>
void createWithout()
{
    EvtLoop* loop = EvtLoop_create(nullptr, false);
    EvtLoopSyncer* syncer = EvtLoopSyncer_create(nullptr, loop, [](const void*, uint32_t, void*) {}, nullptr);
    IFileOperation* ops = FileOperation_getItfRef(FileOperation_create(nullptr));
    const auto file = [ops](const char* name, CreateArgument nullOps, CreateArgument nullName) {
        return FileContainer{Null == nullName ? nullptr : name, Null == nullOps ? nullptr : ops};
    };
    (void)WatchdogMgr_create(
        nullptr, nullptr, Null == CreateArgument::Loop ? nullptr : loop,
        Null == CreateArgument::Syncer ? nullptr : syncer,
        file("/nonexistent/ping-request", CreateArgument::RequestOps, CreateArgument::RequestName),
        file("/nonexistent/ping-response", CreateArgument::ResponseOps, CreateArgument::ResponseName),
        file("/nonexistent/watchdog", CreateArgument::DeviceOps, CreateArgument::DeviceName), 8000, 4000);
}

// A record that is never used: the check of the text comes before any use of it.
WatchdogMgr* unusedRecord()
{
    static int record = 0;
    return reinterpret_cast<WatchdogMgr*>(&record);
}

const NullCall NULL_CALLS[] = {
    {"CreateWithoutLoop", createWithout<CreateArgument::Loop>,
     "0|Assertion 'evtLoopRef != NULL': function=WatchdogMgr_create, line="},
    {"CreateWithoutSyncer", createWithout<CreateArgument::Syncer>,
     "0|Assertion 'syncerRef != NULL': function=WatchdogMgr_create, line="},
    {"CreateWithoutRequestOperations", createWithout<CreateArgument::RequestOps>,
     "0|Assertion 'brokerRequestContainer.fileOpItf != NULL': function=WatchdogMgr_create, line="},
    {"CreateWithoutRequestName", createWithout<CreateArgument::RequestName>,
     "0|Assertion 'brokerRequestContainer.fileName != NULL': function=WatchdogMgr_create, line="},
    {"CreateWithoutResponseOperations", createWithout<CreateArgument::ResponseOps>,
     "0|Assertion 'brokerResponseContainer.fileOpItf != NULL': function=WatchdogMgr_create, line="},
    {"CreateWithoutResponseName", createWithout<CreateArgument::ResponseName>,
     "0|Assertion 'brokerResponseContainer.fileName != NULL': function=WatchdogMgr_create, line="},
    {"CreateWithoutDeviceOperations", createWithout<CreateArgument::DeviceOps>,
     "0|Assertion 'sysWatchdogContainer.fileOpItf != NULL': function=WatchdogMgr_create, line="},
    {"CreateWithoutDeviceName", createWithout<CreateArgument::DeviceName>,
     "0|Assertion 'sysWatchdogContainer.fileName != NULL': function=WatchdogMgr_create, line="},
    {"StartWithoutRecord", [] { WatchdogMgr_start(nullptr); },
     "0|Assertion 'me != NULL': function=WatchdogMgr_start, line="},
    {"VerdictWithoutText", [] { WatchdogMgr_analyzePingStatus(nullptr, 0, unusedRecord()); },
     "0|Assertion 'pData != NULL': function=WatchdogMgr_analyzePingStatus, line="},
    {"VerdictWithoutRecord", [] { WatchdogMgr_analyzePingStatus("OK", 2, nullptr); },
     "0|Assertion 'me != NULL': function=WatchdogMgr_analyzePingStatus, line="},
    {"OrderlyStopWithoutRecord", [] { WatchdogMgr_setOrderlyStop(nullptr, true); },
     "0|Assertion 'me != NULL': function=WatchdogMgr_setOrderlyStop, line="},
};

class WatchdogMgrPrecondition : public ::testing::TestWithParam<NullCall> {};

TEST_P(WatchdogMgrPrecondition, NullReferenceIsReportedAndEndsProcess)
{
    expectNullCallReported(GetParam(), "WatchdogMgr.cpp");
}

INSTANTIATE_TEST_SUITE_P(Operations, WatchdogMgrPrecondition, ::testing::ValuesIn(NULL_CALLS), nullCallName);

}  // namespace
