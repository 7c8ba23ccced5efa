// The event-loop syncer on a real loop and real pipes: records are sent, the loop runs until the
// owner's callback quits it, and a guard timer ends any run that would otherwise hang.
#include "EvtLoopSyncer.hpp"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capture-log.hpp"
#include "log-levels.hpp"
#include "child-process.hpp"
#include "guard-timer.hpp"
#include "null-call.hpp"
#include "throw-outcome.hpp"
#include "event/evt-loop-internal.hpp"

namespace {

// Upper limit in milliseconds for one run. A run that works ends earlier, when a callback quits
// the loop, so this time is only spent when an expected record never comes.
constexpr uint32_t GUARD_MS = 5000;
// Size of one record on the pipe, id and size fields plus the 32 payload bytes. It is written as a
// number so that a changed record layout fails the size check instead of moving along with it.
constexpr uint32_t EVT_SIZE = 40;

// Receiving side of the tests: it stores what the callback gets and decides when the run ends. The
// syncer is handed a pointer to it, so an Owner must outlive each run that can still deliver to
// it.
struct Owner {
    EvtLoop* loop = nullptr;
    // Counted against the records held in received, so clearing that vector between runs makes the
    // count start again.
    size_t quitAfter = 1;
    int throwOnCall = -1;              // index of the call that throws, -1 for none
    std::vector<SyncEvent> received;
    std::vector<uint32_t> sizes;
    bool misaligned = false;
};

// Takes the record by memcpy, so the copy is valid even if the pointer is misaligned, which is
// noted separately. The record is stored before the throw and quit checks, so a call that throws
// still leaves its record behind for the test to inspect.
void onSyncEvent(const void* pData, uint32_t size, void* userData)
{
    auto* owner = static_cast<Owner*>(userData);
    if (reinterpret_cast<uintptr_t>(pData) % alignof(SyncEvent) != 0) {
        owner->misaligned = true;
    }
    SyncEvent evt;
    memcpy(&evt, pData, sizeof(evt));
    owner->received.push_back(evt);
    owner->sizes.push_back(size);
    // The index of the current call is the new count minus one: the first record gives 1 - 1 = 0,
    // which matches throwOnCall = 0. The default of -1 can't match, because the count is at least
    // 1 here. Throwing skips the quit below, so the exception itself has to end the run.
    if (static_cast<int>(owner->received.size()) - 1 == owner->throwOnCall) {
        Throw(42, "owner failed on record %u", evt.id);
    }
    if (owner->received.size() >= owner->quitAfter) {
        EvtLoop_quit(owner->loop);
    }
}

// Lets the guard callback tell the caller that the loop was ended by the timeout and not by the
// owner.
struct LoopRun {
    EvtLoop* loop;
    bool guardFired = false;
};

void onGuard(void* userData)
{
    auto* run = static_cast<LoopRun*>(userData);
    run->guardFired = true;
    EvtLoop_quit(run->loop);
}

// Ties a started loop timer to a scope. The object must go out of scope before the loop is
// destroyed, which holds for timers local to a test since TearDown runs after the test body.
class Timer {
public:
    Timer(EvtLoop* loop, EvtCallbackFn callback, uint32_t ms, void* userData)
        : timer_(EvtLoop_createAndRegisterTimer(loop, callback, ms, false, userData))
    {
        EvtLoop_startTimer(timer_);
    }
    ~Timer() { EvtLoop_destroyTimer(timer_); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    EvtTimer* timer_;
};

// Asks the kernel how many unread bytes the pipe holds without consuming them. A failed query
// gives -1, so it can't pass for an empty pipe, which gives 0.
int pendingBytes(int fd)
{
    int count = -1;
    if (ioctl(fd, FIONREAD, &count) != 0) {
        return -1;
    }
    return count;
}

// F_GETFD changes nothing and fails on a number that isn't an open descriptor. The answer is about
// the number only: if it were reused after the close, this would report true again.
bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Counts exact matches of both level and text, for the checks where a line logged twice would be
// an error.
int countLines(const CaptureLog& log, uint32_t level, const std::string& text)
{
    int count = 0;
    for (const auto& line : log.lines()) {
        if (line.level == level && line.text == text) {
            ++count;
        }
    }
    return count;
}

// Builds the expected line from the descriptors the syncer holds at the time of the call, so it
// has to be called after the pipe exists.
std::string fdLine(const EvtLoopSyncer* syncer)
{
    return "EvtLoopSyncer file descriptors: fdRead=" + std::to_string(syncer->fdRead) +
           ", fdWrite=" + std::to_string(syncer->fdWrite);
}

class EvtLoopSyncerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop = EvtLoop_create(log.itf(), false);
        owner.loop = loop;
    }

    // The syncer goes first because its read end is registered with the loop. The pointer may be
    // null here, when a test has destroyed the syncer itself or never created one.
    void TearDown() override
    {
        EvtLoopSyncer_destroy(syncer);
        EvtLoop_destroy(loop);
    }

    void createWithOwner() { syncer = EvtLoopSyncer_create(log.itf(), loop, onSyncEvent, &owner); }

    // Runs the loop until a callback quits it; false when the guard timer had to. An exception
    // from a callback comes back as the result of the run.
    bool runUntilQuit(ThrowOutcome* thrown = nullptr)
    {
        LoopRun run{loop};
        // Declared after run, so the timer is destroyed before the object its callback writes to.
        Timer guard(loop, onGuard, GUARD_MS, &run);
        // The exception is caught here so that the guard timer is still destroyed in order and the
        // loop can be run again by the same test.
        const ThrowOutcome exception = catchThrow([this] { EvtLoop_run(loop); });
        if (thrown != nullptr) {
            *thrown = exception;
        } else {
            EXPECT_FALSE(exception.thrown) << exception.msg;
        }
        // A run that ended by an exception also returns true, since the guard did not fire. Tests
        // that expect a throw must therefore check the outcome as well.
        return !run.guardFired;
    }

    // One round of the loop: whatever is ready now is dispatched, then the loop ends.
    void runOneRound()
    {
        // The 0 ms timer is due at once, so the loop quits even if no record is completed. This is
        // what lets a test stop after a partial record.
        Timer quit(loop, quitLoop, 0, loop);
        // A failed ASSERT only returns from this helper, and the calling test goes on.
        ASSERT_TRUE(runUntilQuit());
    }

    CaptureLog log;
    EvtLoop* loop = nullptr;
    Owner owner;
    EvtLoopSyncer* syncer = nullptr;
};

// The payload the receiver should see: the sent bytes followed by zeros up to the full size, so
// "OK" becomes 2 bytes and 30 zeros. The input must not be longer than SYNC_EVENT_PAYLOAD_SIZE, as
// the copy has no check of its own.
std::vector<uint8_t> expectedPayload(const std::string& bytes)
{
    std::vector<uint8_t> payload(SYNC_EVENT_PAYLOAD_SIZE, 0);
    memcpy(payload.data(), bytes.data(), bytes.size());
    return payload;
}

struct PayloadCase {
    const char* name;
    uint32_t id;
    std::string bytes;
};

// The whole 32 bytes go first: if the sender did not clear its record, what a shorter payload
// leaves behind on the stack would show in the next cases.
const PayloadCase PAYLOAD_CASES[] = {
    {"32 bytes, no terminator", 3, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
    {"OK without terminator", SYNC_EVENT_ID_BROKER_PING_STATUS, "OK"},
    {"empty", 9, ""},
    {"31 bytes", 0xFFFFFFFFu, "abcdefghijklmnopqrstuvwxyz01234"},
    {"NOK", SYNC_EVENT_ID_BROKER_PING_STATUS, "NOK"},
};

TEST_F(EvtLoopSyncerTest, PayloadsArriveWholeAndZeroFilled)
{
    createWithOwner();
    for (const PayloadCase& c : PAYLOAD_CASES) {
        SCOPED_TRACE(c.name);
        // Received records, sizes and log are emptied for each case. Otherwise index 0 would still
        // be the first case's record, and old log lines would satisfy the checks below.
        owner.received.clear();
        owner.sizes.clear();
        log.clear();
        const auto size = static_cast<uint32_t>(c.bytes.size());
        EvtLoopSyncer_syncEvent(syncer, c.id, c.bytes.data(), size);
        EXPECT_TRUE(log.contains(DEBUG, "Sync event (id=" + std::to_string(c.id) + ") sent (eventSize=40)"));

        ASSERT_TRUE(runUntilQuit());
        ASSERT_EQ(owner.received.size(), 1u);
        const SyncEvent& got = owner.received[0];
        EXPECT_EQ(got.id, c.id);
        EXPECT_EQ(got.size, size);
        EXPECT_EQ(std::vector<uint8_t>(got.payload, got.payload + sizeof(got.payload)), expectedPayload(c.bytes));
        // A full 32-byte payload has no terminator, so reading it as a C string would run past the
        // array. Shorter ones are ended by the zero fill.
        if (size < SYNC_EVENT_PAYLOAD_SIZE) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.payload)), c.bytes);
        }
        EXPECT_EQ(owner.sizes[0], EVT_SIZE);
        EXPECT_FALSE(owner.misaligned);
        EXPECT_TRUE(log.contains(DEBUG, "event loop sync triggered"));
        EXPECT_TRUE(log.contains(DEBUG, "calling registered sync event callback..."));
    }
}

TEST_F(EvtLoopSyncerTest, OversizedPayloadThrowsAndWritesNothing)
{
    createWithOwner();
    // 32 characters plus the terminator, so passing 33 as the size stays inside the array while
    // being one byte over the payload limit.
    const char bytes[33] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    log.clear();
    const auto thrown = catchThrow([&] { EvtLoopSyncer_syncEvent(syncer, 1, bytes, 33); });
    ASSERT_TRUE(thrown.thrown);
    EXPECT_EQ(thrown.id, 25);
    EXPECT_EQ(thrown.msg, "Event size (33) too high, MAX = 128");
    // Nothing may reach the pipe: a partial write would shift the start of every later record.
    EXPECT_EQ(pendingBytes(syncer->fdRead), 0);
    EXPECT_TRUE(log.lines().empty());
}

// Both records, 80 bytes, are in the pipe before the loop runs. Each dispatch must take just one
// record of 40, and the bytes left over make the loop dispatch again, hence two trigger lines and
// two callback lines.
TEST_F(EvtLoopSyncerTest, TwoRecordsArriveInOrderInTwoDispatches)
{
    createWithOwner();
    owner.quitAfter = 2;
    EvtLoopSyncer_syncEvent(syncer, 1, "OK", 2);
    EvtLoopSyncer_syncEvent(syncer, 2, "NOK", 3);
    log.clear();
    ASSERT_TRUE(runUntilQuit());
    ASSERT_EQ(owner.received.size(), 2u);
    EXPECT_EQ(owner.received[0].id, 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(owner.received[0].payload), "OK");
    EXPECT_EQ(owner.received[1].id, 2u);
    EXPECT_STREQ(reinterpret_cast<const char*>(owner.received[1].payload), "NOK");
    EXPECT_EQ(countLines(log, DEBUG, "event loop sync triggered"), 2);
    EXPECT_EQ(countLines(log, DEBUG, "calling registered sync event callback..."), 2);
}

struct SplitCase {
    const char* name;
    // Offsets count from the start of the record, must rise and stay below EVT_SIZE. With {13, 23}
    // the writes are 13, 10 and finally 17 bytes.
    std::vector<size_t> cuts;        // offsets at which the record is handed over in pieces
    // Each line names the bytes read and the bytes still wanted at that moment: after 13 of 40 the
    // next read wants 27, so 10 more give "10 of 27".
    std::vector<std::string> logged; // the short reads on the way
};

const SplitCase SPLIT_CASES[] = {
    {"after 13 bytes", {13}, {"not all data read (13 of 40 - evtSize=40)"}},
    {"after 13 and 23 bytes", {13, 23},
     {"not all data read (13 of 40 - evtSize=40)", "not all data read (10 of 27 - evtSize=40)"}},
    {"all but the last byte", {39}, {"not all data read (39 of 40 - evtSize=40)"}},
};

// Feeds one record in pieces with a loop round after each, so the syncer has to keep the bytes
// between dispatches and call the owner only when all 40 are there.
TEST_F(EvtLoopSyncerTest, RecordSplitAcrossReadsIsDeliveredOnceWhole)
{
    createWithOwner();
    // Zeroed as a whole, so the unused payload tail is defined and the memcmp against the received
    // copy is valid.
    SyncEvent record{};
    record.id = 7;
    record.size = 3;
    memcpy(record.payload, "abc", 3);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);

    for (const SplitCase& c : SPLIT_CASES) {
        SCOPED_TRACE(c.name);
        owner.received.clear();
        log.clear();
        size_t from = 0;
        for (size_t cut : c.cuts) {
            // Writes to the pipe directly, since EvtLoopSyncer_syncEvent hands over whole records.
            // The round that follows drains the piece before the next is written, or the two would
            // merge into one read.
            ASSERT_EQ(write(syncer->fdWrite, bytes + from, cut - from), static_cast<ssize_t>(cut - from));
            runOneRound();
            from = cut;
        }
        EXPECT_TRUE(owner.received.empty());
        std::vector<std::string> shortReads;
        for (const auto& line : log.lines()) {
            // rfind with position 0 can only match at the start of the text, which makes this a
            // prefix test.
            if (line.text.rfind("not all data read", 0) == 0) {
                shortReads.push_back(line.text);
            }
        }
        EXPECT_EQ(shortReads, c.logged);

        ASSERT_EQ(write(syncer->fdWrite, bytes + from, EVT_SIZE - from), static_cast<ssize_t>(EVT_SIZE - from));
        ASSERT_TRUE(runUntilQuit());
        ASSERT_EQ(owner.received.size(), 1u);
        EXPECT_EQ(memcmp(&owner.received[0], &record, sizeof(record)), 0);

        // The next record starts from a clean receive state.
        owner.received.clear();
        // If bytes or a count from the split record were left over, this record would arrive
        // shifted or incomplete.
        EvtLoopSyncer_syncEvent(syncer, 8, "OK", 2);
        ASSERT_TRUE(runUntilQuit());
        ASSERT_EQ(owner.received.size(), 1u);
        EXPECT_EQ(owner.received[0].id, 8u);
        EXPECT_STREQ(reinterpret_cast<const char*>(owner.received[0].payload), "OK");
    }
}

// The registration the syncer made with the loop, to call it the way a dispatch would.
EvtRef* registrationOf(EvtLoop* loop, int fd)
{
    EvtEntry* entryRef = nullptr;
    // The table is keyed by descriptor. The lookup sets entryRef to null when nothing is
    // registered for fd, which is passed on as a null result.
    HASH_FIND_INT(loop->epollTable, &fd, entryRef);
    return entryRef != nullptr ? entryRef->evtRef : nullptr;
}

// A call with nothing to read (another holder of the read end took the bytes) must neither
// block nor disturb the bytes of a record already held.
TEST_F(EvtLoopSyncerTest, CallOnEmptyPipeReturnsAndKeepsHeldBytes)
{
    createWithOwner();
    EvtRef* registration = registrationOf(loop, syncer->fdRead);
    ASSERT_NE(registration, nullptr);
    // Compared for equality, so no other flag such as edge triggering may be added. Level
    // triggering is what brings the loop back while bytes remain in the pipe.
    EXPECT_EQ(registration->epollEvents, static_cast<uint32_t>(EPOLLIN));
    EXPECT_EQ(registration->userData, syncer);

    SyncEvent record{};
    record.id = 5;
    record.size = 3;
    memcpy(record.payload, "NOK", 3);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    // The first 13 bytes are read and held in this round, which leaves the pipe empty for the
    // direct call below.
    ASSERT_EQ(write(syncer->fdWrite, bytes, 13), 13);
    runOneRound();

    log.clear();
    // Called outside the loop, so the guard timer can't help here: a blocking read would hang the
    // test.
    const auto thrown = catchThrow([registration] { registration->callback(registration->userData); });
    EXPECT_FALSE(thrown.thrown) << thrown.msg;
    EXPECT_TRUE(owner.received.empty());
    EXPECT_TRUE(log.contains(DEBUG, "event loop sync triggered"));
    // The trigger line alone: an empty read is neither logged as a short read nor passed to the
    // owner.
    EXPECT_EQ(log.lines().size(), 1u);

    // The other 27 bytes complete the record only if the 13 held ones survived the empty call.
    ASSERT_EQ(write(syncer->fdWrite, bytes + 13, EVT_SIZE - 13), static_cast<ssize_t>(EVT_SIZE - 13));
    ASSERT_TRUE(runUntilQuit());
    ASSERT_EQ(owner.received.size(), 1u);
    EXPECT_EQ(memcmp(&owner.received[0], &record, sizeof(record)), 0);
}

// With the mock on, a send logs the same line as a real one, so the log can't prove delivery. The
// empty pipe and a round without a trigger line show that the record was dropped.
TEST_F(EvtLoopSyncerTest, MockedWriteLogsButDropsTheRecord)
{
    createWithOwner();
    EvtLoopSyncer_enableMockedWrite(syncer, true);
    log.clear();
    EvtLoopSyncer_syncEvent(syncer, 1, "OK", 2);
    EXPECT_TRUE(log.contains(DEBUG, "Sync event (id=1) sent (eventSize=40)"));
    EXPECT_EQ(pendingBytes(syncer->fdRead), 0);
    runOneRound();
    EXPECT_TRUE(owner.received.empty());
    EXPECT_EQ(countLines(log, DEBUG, "event loop sync triggered"), 0);

    EvtLoopSyncer_enableMockedWrite(syncer, false);
    EvtLoopSyncer_syncEvent(syncer, 2, "NOK", 3);
    ASSERT_TRUE(runUntilQuit());
    // Only record 2 arrives, which shows that record 1 was not kept back and sent later.
    ASSERT_EQ(owner.received.size(), 1u);
    EXPECT_EQ(owner.received[0].id, 2u);
}

// The pipe and its registration are made when the first callback is set, and replacing the
// callback reuses both. A second pipe would show as changed descriptors, an epollCount of 2 or a
// repeated descriptor line.
TEST_F(EvtLoopSyncerTest, PipeComesWithTheFirstCallbackOnly)
{
    syncer = EvtLoopSyncer_create(log.itf(), loop, nullptr, nullptr);
    EXPECT_EQ(syncer->fdRead, -1);
    EXPECT_EQ(syncer->fdWrite, -1);
    EXPECT_EQ(loop->epollCount, 0);
    EXPECT_TRUE(log.contains(DEBUG, "EvtLoopSyncer created and ready"));

    // Without a pipe a send fails on the descriptor; it must not land on descriptor 0.
    const auto thrown = catchThrow([this] { EvtLoopSyncer_syncEvent(syncer, 1, "OK", 2); });
    ASSERT_TRUE(thrown.thrown);
    EXPECT_EQ(thrown.id, 9);
    EXPECT_EQ(thrown.msg, "Could not write sync event: Bad file descriptor");

    Owner first;
    first.loop = loop;
    EvtLoopSyncer_setSyncCallbackFunction(syncer, onSyncEvent, &first);
    ASSERT_GE(syncer->fdRead, 0);
    ASSERT_GE(syncer->fdWrite, 0);
    EXPECT_EQ(loop->epollCount, 1);
    EXPECT_TRUE(log.contains(INFO, "Successfully set EvtLoopSyncer callback function"));
    EXPECT_EQ(countLines(log, DEBUG, fdLine(syncer)), 1);
    const int fdRead = syncer->fdRead;
    const int fdWrite = syncer->fdWrite;

    Owner second;
    second.loop = loop;
    EvtLoopSyncer_setSyncCallbackFunction(syncer, onSyncEvent, &second);
    EXPECT_EQ(syncer->fdRead, fdRead);
    EXPECT_EQ(syncer->fdWrite, fdWrite);
    EXPECT_EQ(loop->epollCount, 1);
    EXPECT_EQ(countLines(log, DEBUG, fdLine(syncer)), 1);
    EXPECT_EQ(countLines(log, INFO, "Successfully set EvtLoopSyncer callback function"), 2);

    EvtLoopSyncer_syncEvent(syncer, 4, "OK", 2);
    ASSERT_TRUE(runUntilQuit());
    // The replacement covers the user data too: the record goes to the second owner alone.
    EXPECT_TRUE(first.received.empty());
    ASSERT_EQ(second.received.size(), 1u);
    EXPECT_EQ(second.received[0].id, 4u);
}

TEST_F(EvtLoopSyncerTest, ReadEndIsNonBlockingAndDestroyClosesBothEnds)
{
    createWithOwner();
    EXPECT_EQ(loop->epollCount, 1);
    EXPECT_TRUE(log.contains(DEBUG, fdLine(syncer)));
    EXPECT_NE(fcntl(syncer->fdRead, F_GETFL) & O_NONBLOCK, 0);
    // The write end stays blocking, so a send into a full pipe waits for room instead of failing
    // with EAGAIN.
    EXPECT_EQ(fcntl(syncer->fdWrite, F_GETFL) & O_NONBLOCK, 0);

    // The numbers are saved first because the syncer can't be read after it is destroyed.
    const int fdRead = syncer->fdRead;
    const int fdWrite = syncer->fdWrite;
    EvtLoopSyncer_destroy(syncer);
    // Keeps TearDown from destroying the same syncer a second time.
    syncer = nullptr;
    EXPECT_FALSE(isOpen(fdRead));
    EXPECT_FALSE(isOpen(fdWrite));
    EvtLoopSyncer_destroy(nullptr);
}

// Out of descriptors when the first callback comes: the syncer stays without a callback, so a
// later call sets the pipe up instead of taking it for done.
TEST_F(EvtLoopSyncerTest, FailedPipeSetUpLeavesNoCallbackBehind)
{
    const ChildResult child = runInChild([this] {
        EvtLoopSyncer* lateSyncer = EvtLoopSyncer_create(log.itf(), loop, nullptr, nullptr);
        // The loop's epoll instance first, so that only the syncer's pipe meets the limit.
        createWithOwner();
        rlimit limits{};
        getrlimit(RLIMIT_NOFILE, &limits);
        // dup returns the lowest free number, and closing it frees that number again. The limit is
        // one above the highest descriptor allowed, so if the lowest free is 9, a limit of 9
        // permits 0 to 8, all taken, and the next open fails with EMFILE.
        const int lowestFree = dup(0);
        close(lowestFree);
        rlimit exhausted = limits;
        exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &exhausted);

        Owner late;
        late.loop = loop;
        const auto thrown = catchThrow([&] { EvtLoopSyncer_setSyncCallbackFunction(lateSyncer, onSyncEvent, &late); });
        // Creating a syncer with a callback sets the pipe up at once, so it has to fail with the
        // same error as the setter.
        const auto thrownByCreate = catchThrow([&] { (void)EvtLoopSyncer_create(log.itf(), loop, onSyncEvent, &late); });
        // Only the soft limit was lowered, so it can be raised again. This has to happen before
        // the retry below, which needs two descriptors for the pipe.
        setrlimit(RLIMIT_NOFILE, &limits);
        if (thrown.thrown) {
            printf("set: %d %s\n", thrown.id, thrown.msg.c_str());
        }
        if (thrownByCreate.thrown) {
            printf("create: %d %s\n", thrownByCreate.id, thrownByCreate.msg.c_str());
        }
        printf("after failure: callback=%s fdRead=%d fdWrite=%d\n",
               lateSyncer->syncCallbackFunction == nullptr ? "none" : "set", lateSyncer->fdRead, lateSyncer->fdWrite);

        // The same call as the failed one. It can only deliver record 6 if the failure left the
        // syncer in its state before any callback.
        EvtLoopSyncer_setSyncCallbackFunction(lateSyncer, onSyncEvent, &late);
        EvtLoopSyncer_syncEvent(lateSyncer, 6, "OK", 2);
        const bool quitByCallback = runUntilQuit();
        printf("delivered: %zu id=%u quitByCallback=%d\n", late.received.size(),
               late.received.empty() ? 0u : late.received[0].id, quitByCallback ? 1 : 0);
        EvtLoopSyncer_destroy(lateSyncer);
        return 0;
    });
    ASSERT_TRUE(child.exitedWith(0)) << child.status << child.err;
    EXPECT_EQ(child.out,
              "set: 3 Cannot create sync pipe for event-loop syncer: 24 - Too many open files\n"
              "create: 3 Cannot create sync pipe for event-loop syncer: 24 - Too many open files\n"
              "after failure: callback=none fdRead=-1 fdWrite=-1\n"
              "delivered: 1 id=6 quitByCallback=1\n");
}

// Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. While this
// object lives the signal is ignored and write returns EPIPE instead; the destructor puts the
// former handler back.
class IgnoreSigpipe {
public:
    IgnoreSigpipe()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous_);
    }
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &previous_, nullptr); }
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

private:
    struct sigaction previous_ {};
};

TEST_F(EvtLoopSyncerTest, WriteToClosedReadEndThrows)
{
    createWithOwner();
    IgnoreSigpipe ignore;
    close(syncer->fdRead);
    // The number is already closed and may be given out again, so the syncer must not keep it for
    // TearDown to close.
    syncer->fdRead = -1;
    const auto thrown = catchThrow([this] { EvtLoopSyncer_syncEvent(syncer, 1, "OK", 2); });
    ASSERT_TRUE(thrown.thrown);
    // The id is the same as for a send without a pipe; only the system error text tells the two
    // cases apart.
    EXPECT_EQ(thrown.id, 9);
    EXPECT_EQ(thrown.msg, "Could not write sync event: Broken pipe");
}

TEST_F(EvtLoopSyncerTest, ThrowingCallbackLeavesTheRunAndTheNextRecordIsIntact)
{
    createWithOwner();
    // The first record is call 0 and throws. The second is call 1, which no longer matches and
    // brings the count to 2, so the second run quits normally.
    owner.throwOnCall = 0;
    owner.quitAfter = 2;
    // The failing record is completed after a short read: the bytes held for it must be gone
    // before the callback runs, or they would sit in front of the next record.
    SyncEvent first{};
    first.id = 1;
    first.size = 2;
    memcpy(first.payload, "OK", 2);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&first);
    ASSERT_EQ(write(syncer->fdWrite, bytes, 13), 13);
    runOneRound();
    ASSERT_EQ(write(syncer->fdWrite, bytes + 13, EVT_SIZE - 13), static_cast<ssize_t>(EVT_SIZE - 13));
    // The pipe now holds 27 + 40 = 67 bytes. The syncer must read only the 27 it lacks, or the
    // start of record 2 would be lost with the failing one.
    EvtLoopSyncer_syncEvent(syncer, 2, "NOK", 3);

    ThrowOutcome thrown;
    ASSERT_TRUE(runUntilQuit(&thrown));
    ASSERT_TRUE(thrown.thrown);
    EXPECT_EQ(thrown.id, 42);
    EXPECT_EQ(thrown.msg, "owner failed on record 1");
    // The exception left the loop before record 2 was dispatched, so it is still waiting in the
    // pipe for the second run.
    ASSERT_EQ(owner.received.size(), 1u);

    ASSERT_TRUE(runUntilQuit());
    ASSERT_EQ(owner.received.size(), 2u);
    EXPECT_EQ(owner.received[1].id, 2u);
    EXPECT_STREQ(reinterpret_cast<const char*>(owner.received[1].payload), "NOK");
}

// Each expected text stops at "line=", so moving an assertion within the source file doesn't break
// the test.
const NullCall NULL_CALLS[] = {
    {"CreateWithoutLoop", [] { (void)EvtLoopSyncer_create(nullptr, nullptr, onSyncEvent, nullptr); },
     "0|Assertion 'evtLoopRef != NULL': function=EvtLoopSyncer_create, line="},
    {"SetCallbackWithoutSyncer", [] { EvtLoopSyncer_setSyncCallbackFunction(nullptr, onSyncEvent, nullptr); },
     "0|Assertion 'me != NULL': function=EvtLoopSyncer_setSyncCallbackFunction, line="},
    {"SendWithoutSyncer", [] { EvtLoopSyncer_syncEvent(nullptr, 1, "OK", 2); },
     "0|Assertion 'me != NULL': function=EvtLoopSyncer_syncEvent, line="},
    {"MockWithoutSyncer", [] { EvtLoopSyncer_enableMockedWrite(nullptr, true); },
     "0|Assertion 'me != NULL': function=EvtLoopSyncer_enableMockedWrite, line="},
};

// Needs no loop or syncer, since each call passes null for the reference that is checked.
class EvtLoopSyncerPrecondition : public ::testing::TestWithParam<NullCall> {};

TEST_P(EvtLoopSyncerPrecondition, NullReferenceIsReportedAndEndsProcess)
{
    expectNullCallReported(GetParam(), "EvtLoopSyncer.cpp");
}

INSTANTIATE_TEST_SUITE_P(Operations, EvtLoopSyncerPrecondition, ::testing::ValuesIn(NULL_CALLS), nullCallName);

}  // namespace
