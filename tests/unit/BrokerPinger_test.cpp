// The ping exchange on a real loop with real files: a temporary directory stands in for the
// broker's sysfs attributes, the test plays the broker by writing the response file, and the
// verdicts come out of a real event-loop syncer.
#include "watchdog/BrokerPinger.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mono-ms.hpp"
#include "EvtLoopSyncer.hpp"
#include "capture-log.hpp"
#include "log-levels.hpp"
#include "null-call.hpp"
#include "file-text.hpp"
#include "guard-timer.hpp"
#include "temp-dir.hpp"
#include "throw-outcome.hpp"
#include "exception/exception-posix.hpp"
#include "file/FileOperation.hpp"

namespace fs = std::filesystem;

namespace {

constexpr long long US_PER_MS = 1000;
// How long the broker has to answer a ping: its response is read no earlier.
constexpr long long RESPONSE_DELAY_US = PING_RESPONSE_READ_DELAY_MS * US_PER_MS;
// After its due time a verdict waits for the response timer's wake-up, then for the syncer's pipe.
constexpr long long VERDICT_LATE_US = 2 * WAKE_UP_LATE_MS * US_PER_MS;
// Only a hang reaches it: a run that ends with a verdict is ended by this guard otherwise.
constexpr uint32_t HANG_GUARD_MS = 10000;

struct Verdict {
    SyncEvent event;
    long long atUs;   // when the syncer handed it over
};

// Loop, syncer, the two files and the pinger; the verdicts are kept as the syncer hands them
// over. Everything is released by the destructor, also when a test fails halfway.
class PingRig {
public:
    PingRig()
    {
        if (!tempDir_.created()) {
            return;
        }
        dir = tempDir_.path();
        requestPath = (dir / "ping-request").string();
        responsePath = (dir / "ping-response").string();
        loop = EvtLoop_create(log.itf(), false);
        syncer = EvtLoopSyncer_create(log.itf(), loop, onSyncEvent, this);
        requestOp = FileOperation_create(log.itf());
        responseOp = FileOperation_create(log.itf());
        // As the application sets them up: both files stay open between rounds.
        FileOperation_setUnbuffered(requestOp, true);
        FileOperation_setUnbuffered(responseOp, true);
        pinger = BrokerPinger_create(loop, syncer, log.itf(), request(), response());
    }

    ~PingRig()
    {
        BrokerPinger_destroy(pinger);
        EvtLoop_destroyTimer(guard);
        EvtLoop_destroyTimer(helper);
        FileOperation_destroy(responseOp);
        FileOperation_destroy(requestOp);
        EvtLoopSyncer_destroy(syncer);
        EvtLoop_destroy(loop);
    }

    PingRig(const PingRig&) = delete;
    PingRig& operator=(const PingRig&) = delete;

    FileContainer request() { return FileContainer{requestPath.c_str(), FileOperation_getItfRef(requestOp)}; }
    FileContainer response() { return FileContainer{responsePath.c_str(), FileOperation_getItfRef(responseOp)}; }

    // Quits the loop after ms, so that a check that something does not happen ends.
    void startGuard(uint32_t ms)
    {
        guard = restartGuardTimer(loop, guard, ms);
    }

    // Runs the loop inside a frame of the test: an exception of a callback lands here.
    ThrowOutcome run()
    {
        return catchThrow([this] { (void)EvtLoop_run(loop); });
    }

    std::string verdictText(size_t index) const
    {
        return reinterpret_cast<const char*>(verdicts.at(index).event.payload);
    }

    CaptureLog log;
    TempDir tempDir_{"pinger"};             // removed after everything below is closed
    fs::path dir;
    std::string requestPath;
    std::string responsePath;
    EvtLoop* loop = nullptr;
    EvtLoopSyncer* syncer = nullptr;
    FileOperation* requestOp = nullptr;
    FileOperation* responseOp = nullptr;
    BrokerPinger* pinger = nullptr;
    EvtTimer* guard = nullptr;
    EvtTimer* helper = nullptr;
    std::vector<Verdict> verdicts;
    std::function<void()> onHelper;
    std::function<void()> onVerdict;     // instead of quitting the loop

private:
    static void onSyncEvent(const void* pData, uint32_t size, void* userData)
    {
        auto* rig = static_cast<PingRig*>(userData);
        EXPECT_EQ(size, sizeof(SyncEvent));
        Verdict verdict{};
        memcpy(&verdict.event, pData, sizeof(SyncEvent));
        verdict.atUs = monoUs();
        rig->verdicts.push_back(verdict);
        if (rig->onVerdict) {
            rig->onVerdict();
        } else {
            EvtLoop_quit(rig->loop);
        }
    }
};

TEST(BrokerPinger, CreateStoresTheReferencesAndDoesNotPing)
{
    PingRig rig;
    ASSERT_NE(rig.pinger, nullptr);
    EXPECT_EQ(rig.pinger->log, rig.log.itf());
    EXPECT_EQ(rig.pinger->evtLoopRef, rig.loop);
    EXPECT_EQ(rig.pinger->syncerRef, rig.syncer);
    EXPECT_STREQ(rig.pinger->pingRequestContainer.fileName, rig.requestPath.c_str());
    EXPECT_STREQ(rig.pinger->pingResponseContainer.fileName, rig.responsePath.c_str());
    EXPECT_EQ(rig.pinger->responseDelayMs, PING_RESPONSE_READ_DELAY_MS);
    EXPECT_EQ(PING_RESPONSE_READ_DELAY_MS, 100u);
    EXPECT_EQ(EvtLoop_getTimerTimeout(rig.pinger->pingResponseDelayTimer), 100u);
    EXPECT_FALSE(EvtLoop_isTimerPeriodic(rig.pinger->pingResponseDelayTimer));
    EXPECT_FALSE(EvtLoop_isTimerRunning(rig.pinger->pingResponseDelayTimer));
    EXPECT_TRUE(rig.log.contains(DEBUG, "BrokerPinger successfully created"));
    EXPECT_FALSE(fs::exists(rig.requestPath));
    EXPECT_STREQ(WD_BROKER_PING_REQ_FILEPATH, "/sys/kernel/broker/ping-request");
    EXPECT_STREQ(WD_BROKER_PING_RESP_FILEPATH, "/sys/kernel/broker/ping-response");
}

TEST(BrokerPinger, RequestFileHoldsExactlyTheDigitsOfTheCurrentTime)
{
    PingRig rig;
    // Longer than any value and ending in a line feed: the ping must replace all of it.
    writeFile(rig.requestPath, "99999999999999999999\n");
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    BrokerPinger_ping(rig.pinger);
    const uint32_t after = static_cast<uint32_t>(time(nullptr));

    const uint32_t value = rig.pinger->pingValue;
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
    const std::string request = readFile(rig.requestPath);
    EXPECT_EQ(request, std::to_string(value));
    EXPECT_EQ(request.size(), 10u);
    EXPECT_EQ(request.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(EvtLoop_isTimerRunning(rig.pinger->pingResponseDelayTimer));
    EXPECT_TRUE(rig.log.contains(DEBUG, "Broker ping sent (value=" + request + "/buffer=" + request + ")"));
    // The file stays open for the next pings (no stream is opened per round); each ping
    // replaces the whole content, also when a later value were shorter.
    EXPECT_TRUE(IFileOperation_isFileOpen(FileOperation_getItfRef(rig.requestOp)));
    writeFile(rig.requestPath, "99999999999999999999\n");
    BrokerPinger_ping(rig.pinger);
    EXPECT_EQ(readFile(rig.requestPath), std::to_string(rig.pinger->pingValue));
}

enum class Expect { Verdict, NoVerdict, Throws };

TEST(BrokerPinger, ResponseIsJudgedAgainstTheValueSent)
{
    const struct {
        const char* name;
        std::function<std::string(uint32_t value)> response;
        Expect expect;
        const char* verdictOrMessage;
        int32_t id;
    } cases[] = {
        {"echo", [](uint32_t v) { return std::to_string(v); }, Expect::Verdict, "OK", 0},
        {"echo with LF", [](uint32_t v) { return std::to_string(v) + "\n"; }, Expect::Verdict, "OK", 0},
        {"echo with CRLF", [](uint32_t v) { return std::to_string(v) + "\r\n"; }, Expect::Verdict, "OK", 0},
        {"echo, CR, more text", [](uint32_t v) { return std::to_string(v) + "\rjunk 12"; }, Expect::Verdict, "OK",
         0},
        // 21 leading zeros and the ten digits fill the 31 bytes that are read; what follows is not read.
        {"judged on the first 31 bytes",
         [](uint32_t v) { return std::string(21, '0') + std::to_string(v) + "garbage"; }, Expect::Verdict, "OK", 0},
        {"value plus one", [](uint32_t v) { return std::to_string(v + 1) + "\n"; }, Expect::Verdict, "NOK", 0},
        {"zero", [](uint32_t) { return std::string("0"); }, Expect::Verdict, "NOK", 0},
        {"line feed only", [](uint32_t) { return std::string("\n"); }, Expect::NoVerdict, nullptr, 0},
        {"CRLF only", [](uint32_t) { return std::string("\r\n"); }, Expect::NoVerdict, nullptr, 0},
        {"digits then letters", [](uint32_t v) { return std::to_string(v) + "ab\n"; }, Expect::Throws, nullptr,
         31},
        {"blank then digits", [](uint32_t v) { return std::to_string(v) + " 1"; }, Expect::Throws, nullptr, 31},
        // An attribute with no byte in it: the broker has not answered yet.
        {"empty file", [](uint32_t) { return std::string(); }, Expect::NoVerdict, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PingRig rig;
        const long long pingingUs = monoUs();
        BrokerPinger_ping(rig.pinger);
        writeFile(rig.responsePath, c.response(rig.pinger->pingValue));
        // A verdict quits the loop; where none may come, long enough for the response step and a
        // verdict that would follow it.
        rig.startGuard(c.expect == Expect::Verdict ? HANG_GUARD_MS : (RESPONSE_DELAY_US + VERDICT_LATE_US) / US_PER_MS);
        const ThrowOutcome outcome = rig.run();

        switch (c.expect) {
        case Expect::Verdict:
            ASSERT_FALSE(outcome.thrown) << outcome.msg;
            ASSERT_EQ(rig.verdicts.size(), 1u);
            EXPECT_EQ(rig.verdicts[0].event.id, 1u);
            EXPECT_EQ(rig.verdicts[0].event.size, strlen(c.verdictOrMessage));
            EXPECT_EQ(rig.verdictText(0), c.verdictOrMessage);
            EXPECT_GE(rig.verdicts[0].atUs, pingingUs + RESPONSE_DELAY_US) << "read before the broker's time was up";
            EXPECT_LT(rig.verdicts[0].atUs - (pingingUs + RESPONSE_DELAY_US), VERDICT_LATE_US);
            EXPECT_TRUE(rig.log.contains(DEBUG, std::string("broker ping status: ") + c.verdictOrMessage));
            break;
        case Expect::NoVerdict:
            EXPECT_FALSE(outcome.thrown) << outcome.msg;
            EXPECT_TRUE(rig.verdicts.empty());
            EXPECT_TRUE(rig.log.contains(WARNING, "Empty broker ping response received"));
            break;
        case Expect::Throws:
            EXPECT_TRUE(outcome.thrown);
            EXPECT_EQ(outcome.id, c.id) << outcome.msg;
            // Nothing may be on its way through the pipe either.
            rig.startGuard(200);
            EXPECT_FALSE(rig.run().thrown);
            EXPECT_TRUE(rig.verdicts.empty());
            break;
        }
        EXPECT_FALSE(EvtLoop_isTimerRunning(rig.pinger->pingResponseDelayTimer));
    }
}

TEST(BrokerPinger, ResponseLogLinesGiveTheLengthsBeforeAndAfterTheCut)
{
    PingRig rig;
    BrokerPinger_ping(rig.pinger);
    const std::string value = std::to_string(rig.pinger->pingValue);
    writeFile(rig.responsePath, value + "\r\n");
    rig.startGuard(1000);
    ASSERT_FALSE(rig.run().thrown);
    EXPECT_TRUE(rig.log.contains(DEBUG, "VORN broker ping response timer elapsed"));
    EXPECT_TRUE(rig.log.contains(DEBUG, "read from response file 12 bytes, trimming newlines and carriage return..."));
    EXPECT_TRUE(rig.log.contains(DEBUG, "broker ping response (len=10): '" + value + "'"));
}

// Pings 50 ms apart, six of them: each ping re-arms the 100 ms response timer, so only the last
// ping may be judged, against its own value, and no earlier than 100 ms after it.
TEST(BrokerPinger, PingsFasterThanTheDelayGiveOneVerdictOnTheLatestValue)
{
    constexpr long long PING_GAP_US = 50 * US_PER_MS;
    constexpr size_t PINGS = 6;
    const struct {
        const char* name;
        bool brokerAnswersEveryPing;    // else it answered the first ping only
        const char* verdict;
    } cases[] = {
        {"broker echoes every ping", true, "OK"},
        {"broker answered only the first ping", false, "NOK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PingRig rig;
        std::vector<uint32_t> values;
        // Each ping is due one gap after the one before was due: a late round does not push the
        // later pings back.
        std::vector<long long> pingDuesUs;
        // After the verdict, time for a second one that must not come.
        rig.onVerdict = [&rig] { rig.startGuard(300); };
        rig.helper = EvtLoop_createAndRegisterTimer(rig.loop, [](void* r) { static_cast<PingRig*>(r)->onHelper(); },
                                                    50, false, &rig);
        rig.onHelper = [&] {
            BrokerPinger_ping(rig.pinger);
            values.push_back(rig.pinger->pingValue);
            if (c.brokerAnswersEveryPing || values.size() == 1) {
                writeFile(rig.responsePath, std::to_string(values.back()) + "\n");
            }
            if (values.size() < PINGS) {
                pingDuesUs.push_back(pingDuesUs.back() + PING_GAP_US);
                EvtLoop_startTimerAt(rig.helper, pingDuesUs.back());
            } else {
                rig.startGuard(HANG_GUARD_MS);
            }
        };
        pingDuesUs.push_back(monoUs() + PING_GAP_US);
        EvtLoop_startTimerAt(rig.helper, pingDuesUs.back());
        ASSERT_FALSE(rig.run().thrown);

        ASSERT_EQ(values.size(), PINGS);
        ASSERT_EQ(rig.verdicts.size(), 1u);
        EXPECT_EQ(rig.verdictText(0), c.verdict);
        // The last ping went out in a round that began no earlier than its due time; the response
        // delay counts from there. Late by the ping's wake-up, the response timer's and the pipe's.
        const long long dueUs = pingDuesUs.back() + RESPONSE_DELAY_US;
        EXPECT_GE(rig.verdicts[0].atUs, dueUs) << "judged before the last ping's delay was up";
        EXPECT_LT(rig.verdicts[0].atUs - dueUs, VERDICT_LATE_US + WAKE_UP_LATE_MS * US_PER_MS);
    }
}

// Within one second the clock gives the same value: a broker that stopped answering would still
// show an earlier ping's echo, and be credited with it. The values of a run only grow: no two
// pings carry the same one, and each is the clock's second or one more than the previous value.
TEST(BrokerPinger, PingValuesOnlyGrow)
{
    PingRig rig;
    std::vector<uint32_t> values;
    for (int i = 0; i < 8; ++i) {
        const auto before = static_cast<uint32_t>(time(nullptr));
        BrokerPinger_ping(rig.pinger);
        const auto after = static_cast<uint32_t>(time(nullptr));
        const uint32_t value = rig.pinger->pingValue;
        EXPECT_EQ(readFile(rig.requestPath), std::to_string(value));
        if (values.empty()) {
            EXPECT_GE(value, before);
            EXPECT_LE(value, after);
        } else {
            EXPECT_GT(value, values.back()) << "ping " << i;
            EXPECT_TRUE(value == values.back() + 1 || (value >= before && value <= after)) << "ping " << i;
        }
        values.push_back(value);
    }
}

// A broker that is late shows what it answered before: the previous ping's echo, or the same
// number as at the last read. That is no verdict, not a wrong answer: only a number that answers
// no ping of ours is. One warning per run of such rounds, one notice when answers come again.
TEST(BrokerPinger, EarlierAnswerIsNoVerdictOnlyADifferentNumberIsWrong)
{
    enum class Answer { Echo, Previous, Unchanged, Different };
    const struct {
        const char* name;
        std::vector<Answer> rounds;
        std::vector<std::string> verdicts;     // one per round, "" for none
        size_t lateWarnings;
        size_t answeredAgain;
        bool openedBefore = false;   // BrokerPinger_openFiles saw the number before the run
    } cases[] = {
        {"late once", {Answer::Echo, Answer::Previous, Answer::Echo}, {"OK", "", "OK"}, 1, 1},
        {"late three rounds", {Answer::Echo, Answer::Previous, Answer::Unchanged, Answer::Unchanged, Answer::Echo},
         {"OK", "", "", "", "OK"}, 1, 1},
        {"a number from before the run", {Answer::Unchanged, Answer::Echo}, {"NOK", "OK"}, 0, 0},
        // As the daemon starts: the files opened before the first ping, the number read then.
        {"a number from before the run, seen at the start", {Answer::Unchanged, Answer::Echo}, {"", "OK"}, 1, 1,
         true},
        {"late, then wrong", {Answer::Echo, Answer::Previous, Answer::Different}, {"OK", "", "NOK"}, 1, 1},
        {"wrong", {Answer::Echo, Answer::Different}, {"OK", "NOK"}, 0, 0},
        {"two runs", {Answer::Echo, Answer::Previous, Answer::Echo, Answer::Previous, Answer::Echo},
         {"OK", "", "OK", "", "OK"}, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PingRig rig;
        // A number from before this run: the response of a broker that answered an older daemon.
        writeFile(rig.responsePath, "12345\n");
        if (c.openedBefore) {
            writeFile(rig.requestPath, "");
            BrokerPinger_openFiles(rig.pinger);
        }
        std::vector<std::string> verdicts;
        for (size_t round = 0; round < c.rounds.size(); ++round) {
            const Answer answer = c.rounds[round];
            const size_t before = rig.verdicts.size();
            BrokerPinger_ping(rig.pinger);
            const uint32_t value = rig.pinger->pingValue;
            switch (answer) {
            case Answer::Echo:
                writeFile(rig.responsePath, std::to_string(value) + "\n");
                break;
            case Answer::Previous:
                writeFile(rig.responsePath, std::to_string(rig.pinger->previousPingValue) + "\n");
                break;
            case Answer::Unchanged:
                break;
            case Answer::Different:
                writeFile(rig.responsePath, std::to_string(value - 1000) + "\n");
                break;
            }
            // A verdict quits the loop; where none may come, long enough for one that would.
            rig.startGuard(c.verdicts[round].empty() ? (RESPONSE_DELAY_US + VERDICT_LATE_US) / US_PER_MS
                                                     : HANG_GUARD_MS);
            ASSERT_FALSE(rig.run().thrown);
            verdicts.push_back(rig.verdicts.size() > before ? rig.verdictText(before) : "");
        }
        EXPECT_EQ(verdicts, c.verdicts);
        size_t late = 0;
        for (const std::string& text : linesAt(rig.log, WARNING)) {
            late += text.find("answers an earlier ping") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(late, c.lateWarnings);
        EXPECT_EQ(linesAt(rig.log, NOTICE).size(), c.answeredAgain);
    }
    // The exact line, once for three late rounds.
    PingRig rig;
    BrokerPinger_ping(rig.pinger);
    const uint32_t first = rig.pinger->pingValue;
    writeFile(rig.responsePath, std::to_string(first) + "\n");
    rig.startGuard(HANG_GUARD_MS);
    ASSERT_FALSE(rig.run().thrown);
    for (int i = 0; i < 3; ++i) {
        BrokerPinger_ping(rig.pinger);
        rig.startGuard((RESPONSE_DELAY_US + VERDICT_LATE_US) / US_PER_MS);
        ASSERT_FALSE(rig.run().thrown);
    }
    EXPECT_EQ(linesAt(rig.log, WARNING),
              std::vector<std::string>{"Broker ping response " + std::to_string(first) +
                                       " answers an earlier ping, not " + std::to_string(first + 1) +
                                       ": the broker is late, no verdict for this ping"});
    writeFile(rig.responsePath, std::to_string(rig.pinger->pingValue + 1));
    BrokerPinger_ping(rig.pinger);
    rig.startGuard(HANG_GUARD_MS);
    ASSERT_FALSE(rig.run().thrown);
    ASSERT_EQ(rig.verdicts.size(), 2u);
    EXPECT_EQ(rig.verdictText(1), "OK");
    EXPECT_EQ(linesAt(rig.log, NOTICE),
              std::vector<std::string>{"Broker ping answered again, rounds without a verdict: 3"});
}

// Readings handed out one per call by scriptedClock, the stand-in for the pinger's clock; -1
// fails with EOVERFLOW, as time() of a 32-bit-time C library does from 2038-01-19 on.
std::vector<time_t> clockReadings;
size_t clockCalls = 0;

time_t scriptedClock(time_t* result)
{
    const time_t now = clockCalls < clockReadings.size() ? clockReadings[clockCalls] : time_t{-1};
    ++clockCalls;
    if (now == -1) {
        errno = EOVERFLOW;
    } else if (result != nullptr) {
        *result = now;
    }
    return now;
}

// A clock that fails must not end the supervision: each ping still goes out, with a value that
// differs from the previous one, and the outage is reported once, not in every round.
TEST(BrokerPinger, FailingClockStillPingsWithAFreshValueAndWarnsOncePerOutage)
{
    // 2038-02-01T00:00:00Z: above INT32_MAX, still ten digits with "%u".
    constexpr time_t FEB_2038 = 2148595200;
    const struct {
        time_t reading;
        uint32_t value;
        size_t warnings;    // so far
    } steps[] = {
        {-1, 1, 1},                                      // from the first ping on: previous (0) + 1
        {FEB_2038, 2148595200u, 1},
        {-1, 2148595201u, 2},                            // a new outage is reported again
        {-1, 2148595202u, 2},                            // the same outage: no second warning
        {-1, 2148595203u, 2},
        {FEB_2038 + 3, 2148595204u, 2},                  // clock back, its second taken by the last ping
        {FEB_2038 + 10, 2148595210u, 2},
    };
    PingRig rig;
    clockReadings.clear();
    for (const auto& step : steps) {
        clockReadings.push_back(step.reading);
    }
    clockCalls = 0;
    rig.pinger->clockFn = scriptedClock;
    const std::string warning = std::string("Could not get current time: ") + strerror(EOVERFLOW) +
                                "; pinging with the previous value + 1";

    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("ping " + std::to_string(i));
        const ThrowOutcome outcome = catchThrow([&rig] { BrokerPinger_ping(rig.pinger); });
        ASSERT_FALSE(outcome.thrown) << outcome.msg;
        EXPECT_EQ(rig.pinger->pingValue, steps[i].value);
        EXPECT_EQ(readFile(rig.requestPath), std::to_string(steps[i].value));
        EXPECT_TRUE(EvtLoop_isTimerRunning(rig.pinger->pingResponseDelayTimer));
        const std::vector<std::string> warnings = linesAt(rig.log, WARNING);
        EXPECT_EQ(warnings.size(), steps[i].warnings);
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), static_cast<long>(warnings.size()));
    }
    EXPECT_EQ(clockCalls, std::size(steps));

    // The ping made without a clock is judged like any other.
    writeFile(rig.responsePath, std::to_string(rig.pinger->pingValue) + "\n");
    rig.startGuard(HANG_GUARD_MS);
    ASSERT_FALSE(rig.run().thrown);
    ASSERT_EQ(rig.verdicts.size(), 1u);
    EXPECT_EQ(rig.verdictText(0), "OK");
}

// The request holds the ping's digits and nothing else, whatever their number (the digits are
// written two at a time, from the last), and a ping that went out returns the reading of the clock
// its response wait counts from.
TEST(BrokerPinger, RequestHoldsTheDigitsOfEveryWidth)
{
    const time_t readings[] = {1, 9, 10, 11, 99, 100, 101, 909, 1000, 12345, 99999, 100000, 999999999,
                               1000000000, 1797574950, 4294967294, 4294967295};
    PingRig rig;
    clockReadings.assign(std::begin(readings), std::end(readings));
    clockCalls = 0;
    rig.pinger->clockFn = scriptedClock;
    for (const time_t reading : readings) {
        SCOPED_TRACE(reading);
        const long long beforeUs = monoUs();
        int64_t startedUs = -1;
        const ThrowOutcome outcome = catchThrow([&rig, &startedUs] { startedUs = BrokerPinger_ping(rig.pinger); });
        const long long afterUs = monoUs();
        ASSERT_FALSE(outcome.thrown) << outcome.msg;
        EXPECT_EQ(rig.pinger->pingValue, static_cast<uint32_t>(reading));
        EXPECT_EQ(readFile(rig.requestPath), std::to_string(reading));
        EXPECT_GE(startedUs, beforeUs);
        EXPECT_LE(startedUs, afterUs);
    }
}

// The response file stays open between rounds. Answers of 30, 31 and 60 bytes (zeros in front
// of the digits, a line end, filler) must be read from the file in every round: the second
// round's answer differs from the first, and its verdict must follow it.
TEST(BrokerPinger, EveryRoundReadsTheCurrentAnswerWhateverItsLength)
{
    const auto padded = [](uint32_t value, size_t width) {
        std::string answer = std::to_string(value) + "\n";
        const size_t line = std::min<size_t>(width, 31);
        answer.insert(0, line > answer.size() ? line - answer.size() : 0, '0');
        answer.append(width > answer.size() ? width - answer.size() : 0, '.');
        return answer;
    };
    for (const size_t width : {30, 31, 60}) {
        SCOPED_TRACE(width);
        PingRig rig;
        std::vector<std::string> verdicts;
        for (const bool echo : {true, true, false, true}) {
            BrokerPinger_ping(rig.pinger);
            const uint32_t value = rig.pinger->pingValue;
            const std::string answer = padded(echo ? value : value + 1, width);
            ASSERT_EQ(answer.size(), width);
            writeFile(rig.responsePath, answer);
            rig.startGuard(HANG_GUARD_MS);
            ASSERT_FALSE(rig.run().thrown);
        }
        ASSERT_EQ(rig.verdicts.size(), 4u);
        EXPECT_EQ(rig.verdictText(0), "OK");
        EXPECT_EQ(rig.verdictText(1), "OK");
        EXPECT_EQ(rig.verdictText(2), "NOK");
        EXPECT_EQ(rig.verdictText(3), "OK");
    }
}

TEST(BrokerPinger, DestroyWhileWaitingSendsNothing)
{
    PingRig rig;
    BrokerPinger_ping(rig.pinger);
    writeFile(rig.responsePath, std::to_string(rig.pinger->pingValue));
    BrokerPinger_destroy(rig.pinger);
    rig.pinger = nullptr;
    BrokerPinger_destroy(nullptr);
    rig.startGuard(300);
    EXPECT_FALSE(rig.run().thrown);
    EXPECT_TRUE(rig.verdicts.empty());
}

TEST(BrokerPinger, UnwritableRequestThrowsFromThePingAndArmsNothing)
{
    PingRig rig;
    rig.requestPath = (rig.dir / "no-such-dir" / "ping-request").string();
    BrokerPinger_destroy(rig.pinger);
    rig.pinger = BrokerPinger_create(rig.loop, rig.syncer, rig.log.itf(), rig.request(), rig.response());
    const ThrowOutcome outcome = catchThrow([&rig] { BrokerPinger_ping(rig.pinger); });
    EXPECT_TRUE(outcome.thrown);
    EXPECT_EQ(outcome.id, 5);
    EXPECT_FALSE(EvtLoop_isTimerRunning(rig.pinger->pingResponseDelayTimer));
}

// Which argument of BrokerPinger_create a row leaves null.
enum class CreateArgument { Loop, Syncer, RequestOps, RequestName, ResponseOps, ResponseName };

// BrokerPinger_create with every argument valid but the one named: a real loop and syncer, real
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
    (void)BrokerPinger_create(
        Null == CreateArgument::Loop ? nullptr : loop, Null == CreateArgument::Syncer ? nullptr : syncer, nullptr,
        file("/nonexistent/ping-request", CreateArgument::RequestOps, CreateArgument::RequestName),
        file("/nonexistent/ping-response", CreateArgument::ResponseOps, CreateArgument::ResponseName));
}

const NullCall NULL_CALLS[] = {
    {"CreateWithoutLoop", createWithout<CreateArgument::Loop>,
     "0|Assertion 'evtLoopRef != NULL': function=BrokerPinger_create, line="},
    {"CreateWithoutSyncer", createWithout<CreateArgument::Syncer>,
     "0|Assertion 'syncerRef != NULL': function=BrokerPinger_create, line="},
    {"CreateWithoutRequestOperations", createWithout<CreateArgument::RequestOps>,
     "0|Assertion 'pingRequestContainer.fileOpItf != NULL': function=BrokerPinger_create, line="},
    {"CreateWithoutRequestName", createWithout<CreateArgument::RequestName>,
     "0|Assertion 'pingRequestContainer.fileName != NULL': function=BrokerPinger_create, line="},
    {"CreateWithoutResponseOperations", createWithout<CreateArgument::ResponseOps>,
     "0|Assertion 'pingResponseContainer.fileOpItf != NULL': function=BrokerPinger_create, line="},
    {"CreateWithoutResponseName", createWithout<CreateArgument::ResponseName>,
     "0|Assertion 'pingResponseContainer.fileName != NULL': function=BrokerPinger_create, line="},
    {"PingWithoutPinger", [] { BrokerPinger_ping(nullptr); },
     "0|Assertion 'me != NULL': function=BrokerPinger_ping, line="},
};

class BrokerPingerPrecondition : public ::testing::TestWithParam<NullCall> {};

TEST_P(BrokerPingerPrecondition, NullReferenceIsReportedAndEndsProcess)
{
    expectNullCallReported(GetParam(), "BrokerPinger.cpp");
}

INSTANTIATE_TEST_SUITE_P(Operations, BrokerPingerPrecondition, ::testing::ValuesIn(NULL_CALLS), nullCallName);

}  // namespace
