// The run record: its text form both ways, the start's line for each kind of end, the
// reset-loop brake's counting and healthy window (an injected clock), and the writer thread
// against real files and a real pipe.
#include "run-record/ResetBrake.hpp"
#include "run-record/RunRecord.hpp"
#include "run-record/RunRecordWriter.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp-dir.hpp"

namespace {

// The times hang together so that the expected lines can be checked by hand: armed at 06:20:00,
// silent since 20 s later, the event at 33 s, and the deadline 600 s after the event, at 06:30:33.
// Changing one of them changes the texts in StartLineForEachEnd.
RunRecord sampleRecord()
{
    // The braces zero the text fields, and snprintf leaves the bytes behind its terminator alone.
    // The memcmp in the round-trip test depends on those tails being zero.
    RunRecord record{};
    record.event = RunEvent::WrongAnswer;
    snprintf(record.bootId, sizeof(record.bootId), "%s", "3f1c2a4e-0d5b-4c1e-9a7b-2b8f6e3d1c0a");
    record.armedAt = 1797574800;       // 2026-12-18T06:20:00Z
    record.eventAt = 1797574833;
    record.timeoutS = 8;
    record.intervalMs = 4000;
    record.pretimeoutS = 2;
    record.ping = 1797574834;
    snprintf(record.answer, sizeof(record.answer), "%s", "1797574835");
    record.lastFeedAt = 1797574829;
    record.silentSince = 1797574820;
    record.deadline = 1797575433;
    record.resetLoopCount = 3;
    record.brakeEngaged = true;
    snprintf(record.message, sizeof(record.message), "%s", "Couldn't convert '12abc' to unsigned int");
    return record;
}

TEST(RunRecord, TextFormReadsBackTheSameRecordForEveryEvent)
{
    // Walks the enum by number, so it relies on the values running from 0 without gaps and on
    // BrakeCleared being the last. An event added behind BrakeCleared would not be tested until
    // this bound moves.
    for (int event = 0; event <= static_cast<int>(RunEvent::BrakeCleared); ++event) {
        RunRecord record = sampleRecord();
        record.event = static_cast<RunEvent>(event);
        char text[RUN_RECORD_TEXT_SIZE];
        ASSERT_GT(RunRecord_format(&record, text, sizeof(text)), 0U);
        RunRecord read{};
        char reason[128];
        ASSERT_TRUE(RunRecord_parse(text, &read, reason, sizeof(reason))) << reason << "\n" << text;
        // Compares whole structs, so a field that the text form forgets shows up as long as
        // sampleRecord gives it a value other than zero.
        EXPECT_EQ(memcmp(&read, &record, sizeof(record)), 0) << text;
    }
}

TEST(RunRecord, TextThatDoesNotFitIsNotWrittenHalf)
{
    const RunRecord record = sampleRecord();
    char text[64];
    // 64 bytes cannot hold the sample. The result is 0 and an empty string, so a caller can't
    // mistake a cut-off text for a record.
    EXPECT_EQ(RunRecord_format(&record, text, sizeof(text)), 0U);
    EXPECT_STREQ(text, "");
}

TEST(RunRecord, MessageKeepsToOneLine)
{
    char field[16];
    // Newline, tab and DEL each become one space, and 15 characters plus the terminator fill the
    // field. The literal is split because "\x7fd" would be read as a single, longer hex escape.
    RunRecord_copyLine(field, sizeof(field), "a\nb\tc\x7f" "d and more than fits");
    EXPECT_STREQ(field, "a b c d and mor");
}

struct BadText {
    const char* text;
    const char* reason;
};

TEST(RunRecord, UnreadableTextsSayWhy)
{
    // Has to outlive the table, which keeps only the pointer from c_str().
    const std::string longLine(300, 'x');
    // The version is settled first: a text with an event but no version is refused for the
    // version. Numbers must be digits to the end and fit their field, so 4294967296, one more than
    // 32 bits hold, is refused for ping just like -1. An overlong line is reported by its length
    // instead of being quoted.
    const BadText cases[] = {
        {"", "no version"},
        {"event=armed\n", "no version"},
        {"version=1\n", "no event"},
        {"version=2\nevent=armed\n", "version \"2\", not 1"},
        {"version=one\nevent=armed\n", "version \"one\", not 1"},
        {"version=1\nevent=exploded\n", "unknown event \"exploded\""},
        {"version=1\nevent=armed\nping=-1\n", "ping is no number: \"-1\""},
        {"version=1\nevent=armed\nping=4294967296\n", "ping is no number: \"4294967296\""},
        {"version=1\nevent=armed\narmed_at=12x\n", "armed_at is no number: \"12x\""},
        {"version=1\nevent=armed\ngarbage\n", "a line without \"=\": \"garbage\""},
        {"\x01\x02\x03", "a line without \"=\": \"\x01\x02\x03\""},
        {longLine.c_str(), "a line of 300 bytes"},
    };
    for (const BadText& c : cases) {
        RunRecord record{};
        char reason[128];
        EXPECT_FALSE(RunRecord_parse(c.text, &record, reason, sizeof(reason))) << c.text;
        EXPECT_STREQ(reason, c.reason) << c.text;
    }
}

TEST(RunRecord, KeysOfALaterVersionAreLeftAlone)
{
    RunRecord record{};
    char reason[128];
    // Besides the unknown key, this text has an empty line and no newline at its end; event_at=5
    // must be read all the same.
    ASSERT_TRUE(RunRecord_parse("version=1\nevent=orderly-stop\nsomething_new=7\n\nevent_at=5", &record, reason,
                                sizeof(reason)));
    EXPECT_EQ(record.event, RunEvent::Orderly);
    EXPECT_EQ(record.eventAt, 5);
}

// One row: the event and the two facts that the record itself doesn't hold. sameBoot picks "this
// boot" or "an earlier boot", cardReset picks the watchdog half of the bracket.
struct Described {
    RunEvent event;
    bool sameBoot;
    bool cardReset;
    const char* line;
};

TEST(RunRecord, StartLineForEachEnd)
{
    // Each kind of end draws on its own fields: Silent gives silentSince and not the event's time,
    // the marked ends add the deadline, Failed appends the message. Armed, AnsweringAgain and
    // BrakeCleared share one wording based on armedAt, since a run whose last record is one of
    // these left no account of its end.
    const Described cases[] = {
        {RunEvent::WrongAnswer, false, true,
         "Previous run ended: broker answered \"1797574835\" to ping 1797574834 at 2026-12-18T06:20:33Z, feeding "
         "stopped (an earlier boot; watchdog: card reset)"},
        {RunEvent::Silent, false, false,
         "Previous run ended: broker silent since 2026-12-18T06:20:20Z, feeding stopped (an earlier boot; watchdog: "
         "no reset reason reported by the driver)"},
        {RunEvent::MarkedReboot, false, true,
         "Previous run ended: marked reboot at 2026-12-18T06:20:33Z, deadline 2026-12-18T06:30:33Z (an earlier boot; "
         "watchdog: card reset)"},
        {RunEvent::MarkedPowerOff, true, false,
         "Previous run ended: marked power-off at 2026-12-18T06:20:33Z, deadline 2026-12-18T06:30:33Z (this boot; "
         "watchdog: no reset reason reported by the driver)"},
        {RunEvent::HandedOverReboot, false, false,
         "Previous run ended: stopped during the marked reboot at 2026-12-18T06:20:33Z, watchdog left armed, deadline "
         "2026-12-18T06:30:33Z (an earlier boot; watchdog: no reset reason reported by the driver)"},
        {RunEvent::Orderly, true, false,
         "Previous run ended: orderly stop at 2026-12-18T06:20:33Z, watchdog disarmed (this boot; watchdog: no reset "
         "reason reported by the driver)"},
        {RunEvent::Failed, true, false,
         "Previous run ended: status 255 at 2026-12-18T06:20:33Z, device armed: Couldn't convert '12abc' to unsigned "
         "int (this boot; watchdog: no reset reason reported by the driver)"},
        {RunEvent::Armed, false, true,
         "Previous run ended: armed since 2026-12-18T06:20:00Z, no verdict of the daemon's own: it was killed or the "
         "system hung (an earlier boot; watchdog: card reset)"},
        {RunEvent::AnsweringAgain, false, true,
         "Previous run ended: armed since 2026-12-18T06:20:00Z, no verdict of the daemon's own: it was killed or the "
         "system hung (an earlier boot; watchdog: card reset)"},
        {RunEvent::BrakeCleared, false, false,
         "Previous run ended: armed since 2026-12-18T06:20:00Z, no verdict of the daemon's own: it was killed or the "
         "system hung (an earlier boot; watchdog: no reset reason reported by the driver)"},
    };
    for (const Described& c : cases) {
        RunRecord record = sampleRecord();
        record.event = c.event;
        char line[RUN_RECORD_LINE_SIZE];
        RunRecord_describe(&record, c.sameBoot, c.cardReset, line, sizeof(line));
        EXPECT_STREQ(line, c.line);
    }
}

struct CountCase {
    ResetBrakePreviousEnd end;
    bool newBoot;
    uint32_t previous;
    uint32_t expected;
};

TEST(ResetBrake, CountAtStart)
{
    // Only a verdict followed by a new boot adds one, so 4 becomes 5. A cleared record gives 0 in
    // either boot. At UINT32_MAX the count stays put, because wrapping to 0 would look like a
    // history without resets.
    const CountCase cases[] = {
        {ResetBrakePreviousEnd::Verdict, true, 0, 1},
        {ResetBrakePreviousEnd::Verdict, true, 4, 5},
        // Restarted in the same boot after a verdict: the reset has not come yet.
        {ResetBrakePreviousEnd::Verdict, false, 2, 2},
        {ResetBrakePreviousEnd::Verdict, true, UINT32_MAX, UINT32_MAX},
        {ResetBrakePreviousEnd::Cleared, true, 7, 0},
        {ResetBrakePreviousEnd::Cleared, false, 7, 0},
        // Killed, a status 255, a marked shutdown: no verdict of the daemon's, nothing cleared.
        {ResetBrakePreviousEnd::Other, true, 3, 3},
        {ResetBrakePreviousEnd::Other, false, 0, 0},
    };
    for (const CountCase& c : cases) {
        EXPECT_EQ(ResetBrake_countAtStart(c.end, c.newBoot, c.previous), c.expected)
            << static_cast<int>(c.end) << " " << c.newBoot << " " << c.previous;
    }
}

TEST(ResetBrake, EngagesAtTheLimitOnlyWhenOn)
{
    ResetBrake brake{};
    // The same brake is begun again for each case, so every call must set engaged afresh from the
    // limit and the count. With the brake off even 50 resets don't engage it; with a limit of 3, a
    // count of 2 doesn't and 3 does.
    ResetBrake_begin(&brake, RESET_BRAKE_OFF, 50);
    EXPECT_FALSE(brake.engaged);
    ResetBrake_begin(&brake, 3, 2);
    EXPECT_FALSE(brake.engaged);
    ResetBrake_begin(&brake, 3, 3);
    EXPECT_TRUE(brake.engaged);
    ResetBrake_begin(&brake, 3, 9);
    EXPECT_TRUE(brake.engaged);
}

TEST(ResetBrake, HealthyWindowClearsOnceAfterTenMinutesOfGoodRounds)
{
    // The injected clock counts microseconds. It starts at 5 s and not at 0, so a window measured
    // from zero instead of from the first good round would end too early and fail.
    constexpr int64_t S = 1000000;
    ResetBrake brake{};
    ResetBrake_begin(&brake, 2, 2);
    ASSERT_TRUE(brake.engaged);
    int64_t now = 5 * S;
    // A bad round in the middle starts the window again.
    EXPECT_FALSE(ResetBrake_round(&brake, true, now));
    EXPECT_FALSE(ResetBrake_round(&brake, true, now + RESET_BRAKE_HEALTHY_WINDOW_US - 1));
    EXPECT_FALSE(ResetBrake_round(&brake, false, now + RESET_BRAKE_HEALTHY_WINDOW_US - 1));
    // A full window after the first good round, and it would clear here had the bad round not come
    // between. Instead this round opens a new window.
    EXPECT_FALSE(ResetBrake_round(&brake, true, now + RESET_BRAKE_HEALTHY_WINDOW_US));
    EXPECT_TRUE(brake.engaged);
    // Moves now to the round that opened the new window, so the next two calls fall one
    // microsecond before its end and exactly on it.
    now += RESET_BRAKE_HEALTHY_WINDOW_US;
    EXPECT_FALSE(ResetBrake_round(&brake, true, now + RESET_BRAKE_HEALTHY_WINDOW_US - 1));
    EXPECT_TRUE(ResetBrake_round(&brake, true, now + RESET_BRAKE_HEALTHY_WINDOW_US));
    EXPECT_FALSE(brake.engaged);
    EXPECT_EQ(brake.count, 0U);
    // Another whole window has passed, but the count is already 0: the clearing is reported a
    // single time, so a caller acting on true does so once.
    EXPECT_FALSE(ResetBrake_round(&brake, true, now + 2 * RESET_BRAKE_HEALTHY_WINDOW_US));
}

TEST(ResetBrake, NothingToClearWithoutACount)
{
    ResetBrake brake{};
    ResetBrake_begin(&brake, 2, 0);
    EXPECT_FALSE(ResetBrake_round(&brake, true, 0));
    // Twice the window in good rounds still returns false, because a count of 0 leaves nothing to
    // clear.
    EXPECT_FALSE(ResetBrake_round(&brake, true, RESET_BRAKE_HEALTHY_WINDOW_US * 2));
}

// The writer in a temp directory of its own, its results read from a real pipe.
class RunRecordWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(base_.created());
        // Only the name is set here; the directory is left for the writer to create, or for a test
        // to block with a file. The pipe doesn't block, so a read without data fails instead of
        // hanging the test.
        directory_ = base_.file("vorn-mgr");
        ASSERT_EQ(pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    }

    void TearDown() override
    {
        // Comes before the closing: a started writer thread holds the pipe's write end and must
        // not be left using a closed descriptor.
        RunRecordWriter_destroy(writer_, 5000);
        for (const int fd : pipe_) {
            // Still -1 when SetUp gave up before the pipe was made.
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // The record as it is on disk now. A missing file and an empty one both give "", which is
    // enough for the tests that expect nothing to be written.
    std::string fileText() const
    {
        FILE* file = fopen((directory_ + "/run").c_str(), "re");
        if (file == nullptr) {
            return "";
        }
        char text[RUN_RECORD_TEXT_SIZE] = {};
        const size_t got = fread(text, 1, sizeof(text) - 1, file);
        fclose(file);
        return std::string(text, got);
    }

    // The next result the writer told, within timeoutMs; false when none came.
    bool nextResult(RunRecordWriteResult* result, int timeoutMs)
    {
        pollfd readable{pipe_[0], POLLIN, 0};
        if (poll(&readable, 1, timeoutMs) != 1) {
            return false;
        }
        // An event counts only when it arrives whole. The result is then copied out of the payload
        // bytes, which avoids reading them through a pointer of another type.
        SyncEvent event{};
        if (read(pipe_[0], &event, sizeof(event)) != static_cast<ssize_t>(sizeof(event))) {
            return false;
        }
        EXPECT_EQ(event.id, SYNC_EVENT_ID_RUN_RECORD);
        memcpy(result, event.payload, sizeof(*result));
        return true;
    }

    // Looks at the file every 10 ms, since a successful write sends no event to wait for. The
    // limit adds up the sleeps and not the time spent reading, so the real wait can be somewhat
    // longer.
    bool waitForText(const std::string& part, int timeoutMs) const
    {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (fileText().find(part) != std::string::npos) {
                return true;
            }
            usleep(10000);
        }
        return false;
    }

    TempDir base_{"run-record-test"};
    std::string directory_;
    int pipe_[2] = {-1, -1};
    // Created by each test, because some prepare the path first; TearDown destroys it.
    RunRecordWriter* writer_ = nullptr;
};

TEST_F(RunRecordWriterTest, CreatesTheDirectoryAndReplacesTheRecordWhole)
{
    writer_ = RunRecordWriter_create(directory_.c_str());
    RunRecord record = sampleRecord();
    record.event = RunEvent::Armed;
    // Handed over before the thread runs: it waits in the slot.
    RunRecordWriter_post(writer_, &record);
    RunRecordWriter_start(writer_, pipe_[1]);
    ASSERT_TRUE(waitForText("event=armed\n", 5000));
    struct stat info {};
    ASSERT_EQ(stat(directory_.c_str(), &info), 0);
    // Only the owner may enter the directory the writer made.
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    record.event = RunEvent::Orderly;
    RunRecordWriter_post(writer_, &record);
    // Stopping waits for the pending record, so the file can be compared straight away without
    // polling.
    EXPECT_TRUE(RunRecordWriter_stop(writer_, 5000));
    char expected[RUN_RECORD_TEXT_SIZE];
    RunRecord_format(&record, expected, sizeof(expected));
    EXPECT_EQ(fileText(), expected);
    // Nothing beside the record: the temp file was renamed over it.
    EXPECT_NE(access((directory_ + "/.run.tmp").c_str(), F_OK), 0);
    // A write that works tells nothing.
    RunRecordWriteResult result{};
    // No waiting is needed: the writer has stopped, and anything it told would already be in the
    // pipe.
    EXPECT_FALSE(nextResult(&result, 0));
}

TEST_F(RunRecordWriterTest, FailureIsToldOnceRetriedEverySecondAndTheNewestRecordWins)
{
    // A file where the directory belongs: every write fails until it is a directory.
    const int blocker = open(directory_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(blocker, 0);
    close(blocker);
    writer_ = RunRecordWriter_create(directory_.c_str());
    RunRecordWriter_start(writer_, pipe_[1]);
    RunRecord record = sampleRecord();
    record.event = RunEvent::Armed;
    RunRecordWriter_post(writer_, &record);
    RunRecordWriteResult result{};
    ASSERT_TRUE(nextResult(&result, 5000));
    // The directory's path names a regular file, so opening something beneath it gives ENOTDIR.
    // The text below names the step that failed along with the system's message.
    EXPECT_EQ(result.error, ENOTDIR);
    char text[160];
    RunRecordWriter_describeResult(&result, text, sizeof(text));
    EXPECT_STREQ(text, "creating the temporary file: Not a directory");
    // Posted while the Armed record still can't be written. It takes that record's place, which
    // the file shows once writing works again.
    record.event = RunEvent::Silent;
    RunRecordWriter_post(writer_, &record);
    // Two more tries at least, told no more.
    EXPECT_FALSE(nextResult(&result, 2500));
    // With the blocker gone the next retry can create the directory. The recovery is told as well,
    // as a result with error 0.
    ASSERT_EQ(unlink(directory_.c_str()), 0);
    ASSERT_TRUE(nextResult(&result, 5000));
    EXPECT_EQ(result.error, 0);
    EXPECT_TRUE(waitForText("event=silent\n", 1000));
    EXPECT_TRUE(RunRecordWriter_stop(writer_, 5000));
}

TEST_F(RunRecordWriterTest, StopWritesWhatIsPendingAndWithoutAThreadReturnsAtOnce)
{
    writer_ = RunRecordWriter_create(directory_.c_str());
    RunRecord record = sampleRecord();
    record.event = RunEvent::Failed;
    RunRecordWriter_post(writer_, &record);
    // No thread (the parent after a fork): nothing is written.
    EXPECT_TRUE(RunRecordWriter_stop(writer_, 0));
    EXPECT_EQ(fileText(), "");
    // A writer that was stopped can be started. It gets -1 for the pipe, since only the file is
    // looked at here.
    RunRecordWriter_start(writer_, -1);
    // Posted again, so that the test doesn't depend on whether the earlier record outlived the
    // first stop.
    RunRecordWriter_post(writer_, &record);
    EXPECT_TRUE(RunRecordWriter_stop(writer_, 5000));
    EXPECT_NE(fileText().find("event=failed\n"), std::string::npos);
}

}  // namespace
