// Descriptor and file-change events on a real loop: pipes, loopback TCP for urgent data, files in
// a temp dir. "Nothing is delivered" is checked by running the loop until a guard timer quits it.
#include "event/evt-loop.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capture-log.hpp"
#include "log-levels.hpp"
#include "child-process.hpp"
#include "null-call.hpp"
#include "guard-timer.hpp"
#include "owned-pipe.hpp"
#include "syslog-capture.hpp"
#include "temp-dir.hpp"
#include "event/evt-loop-internal.hpp"

namespace {

constexpr uint32_t GUARD_MS = 200;
constexpr int CHILD_TIMEOUT_MS = 10000;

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

int countPrefix(const CaptureLog& log, const std::string& prefix)
{
    int count = 0;
    for (const auto& line : log.lines()) {
        if (line.text.rfind(prefix, 0) == 0) {
            ++count;
        }
    }
    return count;
}

// A connected loopback TCP pair: the one kind of descriptor at hand that carries urgent data.
class TcpPair {
public:
    TcpPair()
    {
        OwnedFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (listener.get() < 0 || bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listener.get(), 1) != 0 ||
            getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "loopback listener: " << strerror(errno);
            return;
        }
        client_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (client_.get() < 0 || connect(client_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            // A build without any network (a distribution's build daemon) may have no loopback.
            if (errno == ENETUNREACH && !ciRequiresEveryFacility()) {
                unavailable_ = "no loopback network here: connect: " + std::string(strerror(errno));
                return;
            }
            ADD_FAILURE() << "connect: " << strerror(errno);
            return;
        }
        server_.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (server_.get() < 0) {
            ADD_FAILURE() << "accept: " << strerror(errno);
        }
    }
    int receiver() const { return server_.get(); }
    bool send(int flags) const { return ::send(client_.get(), "u", 1, flags) == 1; }
    const std::string& unavailable() const { return unavailable_; }

private:
    OwnedFd client_;
    OwnedFd server_;
    std::string unavailable_;
};

// What a descriptor or file callback saw and does.
struct Probe {
    EvtLoop* loop = nullptr;
    int calls = 0;
    int quitAt = 0;        // quit the loop at this call; 0: never
    const Pipe* drain = nullptr;
    int drainAt = 0;       // read the pipe's byte at this call; 0: at every call
};

void onProbe(void* userData)
{
    auto* probe = static_cast<Probe*>(userData);
    ++probe->calls;
    if (probe->drain != nullptr && (probe->drainAt == 0 || probe->calls == probe->drainAt)) {
        probe->drain->take();
    }
    if (probe->calls == probe->quitAt) {
        EvtLoop_quit(probe->loop);
    }
}

class EvtLoopFd : public ::testing::Test {
protected:
    void SetUp() override { loop_ = EvtLoop_create(log_.itf(), false); }
    void TearDown() override { EvtLoop_destroy(loop_); }

    // Runs until the guard quits the loop.
    void runGuarded(uint32_t ms = GUARD_MS)
    {
        GuardTimer guard(loop_, ms);
        EXPECT_EQ(EvtLoop_run(loop_), 0);
    }

    // The logged text with the descriptor in place of its "%d".
    static std::string fdLine(const std::string& pattern, int fd)
    {
        std::string text = pattern;
        text.replace(text.find("%d"), 2, std::to_string(fd));
        return text;
    }

    CaptureLog log_;
    EvtLoop* loop_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Descriptors

TEST_F(EvtLoopFd, EpollInstanceIsSetUpOnceAtFirstRegistration)
{
    Pipe first;
    Pipe second;
    Probe probe;
    EXPECT_EQ(loop_->epollFd, -1);
    EvtLoop_registerEPollEvent(loop_, first.readEnd(), onProbe, true, &probe);
    const int epollFd = loop_->epollFd;
    ASSERT_GE(epollFd, 0);
    EvtLoop_registerEPollEvent(loop_, second.readEnd(), onProbe, true, &probe);

    EXPECT_EQ(loop_->epollFd, epollFd);
    EXPECT_EQ(loop_->epollCount, 2);
    EXPECT_EQ(countPrefix(log_, "added epoll fd ("), 1);
    EXPECT_EQ(countLines(log_, DEBUG, fdLine("added epoll fd (%d) to event loop", epollFd)), 1);
    EXPECT_EQ(countLines(log_, DEBUG, fdLine("event loop epoll event for fd=%d successfully created and added",
                                             first.readEnd())), 1);
    EXPECT_EQ(countLines(log_, DEBUG, fdLine("event loop epoll event for fd=%d successfully created and added",
                                             second.readEnd())), 1);
}

TEST_F(EvtLoopFd, ReadableDescriptorCallsBackAtEveryDispatchUntilDrained)
{
    Pipe pipe;
    Probe probe{loop_, 0, 0, &pipe, 3};
    EvtLoop_registerEPollEvent(loop_, pipe.readEnd(), onProbe, true, &probe);
    ASSERT_TRUE(pipe.put());

    runGuarded();
    EXPECT_EQ(probe.calls, 3);
    EXPECT_EQ(countLines(log_, DEBUG, fdLine("Calling epoll callback for file with fd=%d", pipe.readEnd())), 3);
}

struct WakeCase {
    const char* name;
    bool readable;
    int sendFlags;
    int calls;
};

void PrintTo(const WakeCase& c, std::ostream* os)
{
    *os << c.name;
}

class EvtLoopFdWake : public EvtLoopFd, public ::testing::WithParamInterface<WakeCase> {};

// Registered without `readable`, a descriptor is watched for urgent data only.
TEST_P(EvtLoopFdWake, MaskDecidesWhichDataCallsBack)
{
    const WakeCase& c = GetParam();
    TcpPair tcp;
    if (!tcp.unavailable().empty()) {
        GTEST_SKIP() << tcp.unavailable();
    }
    ASSERT_GE(tcp.receiver(), 0);
    Probe probe{loop_, 0, 1};
    EvtLoop_registerEPollEvent(loop_, tcp.receiver(), onProbe, c.readable, &probe);
    ASSERT_TRUE(tcp.send(c.sendFlags));

    runGuarded();
    EXPECT_EQ(probe.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(Data, EvtLoopFdWake,
                         ::testing::Values(WakeCase{"PriorityIgnoresOrdinaryData", false, 0, 0},
                                           WakeCase{"PriorityTakesUrgentData", false, MSG_OOB, 1},
                                           WakeCase{"ReadableTakesOrdinaryData", true, 0, 1}),
                         [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

// The first callback quits the loop: had the same dispatch gone on to the other ready
// descriptor, both would have run before the loop could end.
TEST_F(EvtLoopFd, TwoReadyDescriptorsAreServedInTwoDispatches)
{
    Pipe first;
    Pipe second;
    Probe firstProbe{loop_, 0, 1, &first};
    Probe secondProbe{loop_, 0, 1, &second};
    EvtLoop_registerEPollEvent(loop_, first.readEnd(), onProbe, true, &firstProbe);
    EvtLoop_registerEPollEvent(loop_, second.readEnd(), onProbe, true, &secondProbe);
    ASSERT_TRUE(first.put());
    ASSERT_TRUE(second.put());

    EXPECT_EQ(EvtLoop_run(loop_), 0);
    EXPECT_EQ(firstProbe.calls + secondProbe.calls, 1);
    EXPECT_EQ(EvtLoop_run(loop_), 0);
    EXPECT_EQ(firstProbe.calls, 1);
    EXPECT_EQ(secondProbe.calls, 1);
    runGuarded();
    EXPECT_EQ(firstProbe.calls + secondProbe.calls, 2);
}

TEST_F(EvtLoopFd, UnregisteredDescriptorIsNoLongerDeliveredAndStaysOpen)
{
    Pipe pipe;
    Probe probe{loop_, 0, 1, &pipe};
    EvtLoop_registerEPollEvent(loop_, pipe.readEnd(), onProbe, true, &probe);
    ASSERT_TRUE(pipe.put());
    EXPECT_EQ(EvtLoop_run(loop_), 0);
    ASSERT_EQ(probe.calls, 1);

    EvtLoop_unregisterEPollEvent(loop_, pipe.readEnd());
    EXPECT_EQ(log_.lines().back().level, DEBUG);
    EXPECT_EQ(log_.lines().back().text,
              fdLine("event loop epoll event with fd=%d successfully unregistered", pipe.readEnd()));
    EXPECT_EQ(loop_->epollCount, 0);
    EXPECT_EQ(loop_->epollTable, nullptr);
    EXPECT_GE(loop_->epollFd, 0);

    ASSERT_TRUE(pipe.put());
    runGuarded();
    EXPECT_EQ(probe.calls, 1);
    EXPECT_NE(fcntl(pipe.readEnd(), F_GETFD), -1);
    EXPECT_TRUE(pipe.take());
}

// A descriptor closed by its owner while a duplicate keeps it alive stays in the kernel's
// interest list although the loop has let go of it: the dispatch then runs with no registration
// and must neither fail nor call anything.
TEST_F(EvtLoopFd, ReadinessLeftAfterLastUnregistrationIsOnlyReported)
{
    Pipe pipe;
    Probe probe;
    const int registered = pipe.readEnd();
    EvtLoop_registerEPollEvent(loop_, registered, onProbe, true, &probe);
    OwnedFd duplicate(fcntl(registered, F_DUPFD_CLOEXEC, 100));
    ASSERT_GE(duplicate.get(), 0);
    pipe.closeReadEnd();
    EvtLoop_unregisterEPollEvent(loop_, registered);
    ASSERT_EQ(loop_->epollCount, 0);
    ASSERT_TRUE(pipe.put());

    int handlerRuns = 0;
    Try {
        runGuarded(50);
    } Catch (e) {
        ++handlerRuns;
        ADD_FAILURE() << e.id << ": " << e.msg;
    }
    EXPECT_EQ(handlerRuns, 0);
    EXPECT_EQ(probe.calls, 0);
    EXPECT_GE(countLines(log_, WARNING,
                         fdLine("Received epoll callback of unregistered file descriptor %d", registered)), 1);
}

struct BadDescriptorCase {
    const char* name;
    const char* errnoText;
};

void PrintTo(const BadDescriptorCase& c, std::ostream* os)
{
    *os << c.name;
}

class EvtLoopFdBad : public EvtLoopFd, public ::testing::WithParamInterface<BadDescriptorCase> {};

TEST_P(EvtLoopFdBad, FailedEpollAddThrowsAndLeavesLoopUsable)
{
    const std::string kind = GetParam().name;
    TempDir dir{"evt-loop-fd-test"};
    Pipe pipe;
    Probe probe{loop_, 0, 1, &pipe};
    OwnedFd regular;
    int fd = -1;
    if (kind == "RegularFile") {
        regular.reset(open(dir.touch("plain").c_str(), O_RDONLY | O_CLOEXEC));
        fd = regular.get();
    } else if (kind == "ClosedDescriptor") {
        fd = 1000;
        ASSERT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor 1000 is in use";
    } else {
        EvtLoop_registerEPollEvent(loop_, pipe.readEnd(), onProbe, true, &probe);
        fd = pipe.readEnd();
    }
    ASSERT_GE(fd, 0);
    const int countBefore = loop_->epollCount;

    int handlerRuns = 0;
    Try {
        EvtLoop_registerEPollEvent(loop_, fd, onProbe, true, &probe);
    } Catch (e) {
        ++handlerRuns;
        EXPECT_EQ(e.id, 7);
        char expected[128];
        snprintf(expected, sizeof(expected), "Cannot add file descriptor (%d) to epoll: %s", fd, GetParam().errnoText);
        EXPECT_STREQ(e.msg, expected);
    }
    ASSERT_EQ(handlerRuns, 1);
    EXPECT_EQ(loop_->epollCount, countBefore);
    EXPECT_EQ(HASH_COUNT(loop_->epollTable), static_cast<unsigned>(countBefore));

    if (countBefore == 0) {
        EvtLoop_registerEPollEvent(loop_, pipe.readEnd(), onProbe, true, &probe);
    }
    ASSERT_TRUE(pipe.put());
    EXPECT_EQ(EvtLoop_run(loop_), 0);
    EXPECT_EQ(probe.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, EvtLoopFdBad,
                         ::testing::Values(BadDescriptorCase{"RegularFile", "Operation not permitted"},
                                           BadDescriptorCase{"ClosedDescriptor", "Bad file descriptor"},
                                           BadDescriptorCase{"AlreadyRegistered", "File exists"}),
                         [](const ::testing::TestParamInfo<BadDescriptorCase>& info) {
                             return std::string(info.param.name);
                         });

// libevent reported the epoll instance readable, but an earlier callback of the same round took
// the readiness away. Waiting inside the dispatch would freeze the loop: run in a child with a
// time limit. The file change is made first, so the kernel reports it ahead of the pipe.
struct StolenReadiness {
    EvtLoop* loop;
    Pipe* pipe;
    bool unregister;
    int pipeCalls;
    int fileCalls;
    bool fileFirst;
};

void onPipeReady(void* userData)
{
    auto* s = static_cast<StolenReadiness*>(userData);
    ++s->pipeCalls;
    s->pipe->take();
}

void onFileTakesPipe(void* userData)
{
    auto* s = static_cast<StolenReadiness*>(userData);
    ++s->fileCalls;
    s->fileFirst = s->pipeCalls == 0;
    if (s->unregister) {
        EvtLoop_unregisterEPollEvent(s->loop, s->pipe->readEnd());
    } else {
        s->pipe->take();
    }
}

class EvtLoopFdStolen : public ::testing::TestWithParam<bool> {};

TEST_P(EvtLoopFdStolen, ReadinessTakenEarlierInTheRoundDoesNotStallTheLoop)
{
    const bool unregister = GetParam();
    const ChildResult child = runInChild(
        [unregister] {
            // The backend reports ready descriptors from a random starting point: tried until
            // the file's callback comes first in a round, as the case needs.
            constexpr int ATTEMPTS = 20;
            int code = 12;  // the pipe came first every time: the case did not arise
            for (int attempt = 0; attempt < ATTEMPTS && code == 12; ++attempt) {
                CaptureLog log;
                TempDir dir{"evt-loop-fd-test"};
                Pipe pipe;
                const std::string file = dir.touch("watched");
                EvtLoop* loop = EvtLoop_create(log.itf(), false);
                StolenReadiness s{loop, &pipe, unregister, 0, 0, false};
                EvtLoop_registerFilesystemChangeEvent(loop, file.c_str(), onFileTakesPipe, &s);
                EvtLoop_registerEPollEvent(loop, pipe.readEnd(), onPipeReady, true, &s);
                dir.touch("watched", "changed");
                if (!pipe.put()) {
                    return 10;
                }
                EvtTimer* guard = EvtLoop_createAndRegisterTimer(loop, quitLoop, GUARD_MS, false, loop);
                EvtLoop_startTimer(guard);
                code = 0;
                Try {
                    EvtLoop_run(loop);
                } Catch (e) {
                    printf("exception %d: %s\n", e.id, e.msg);
                    code = 11;
                }
                EvtLoop_destroyTimer(guard);
                EvtLoop_destroy(loop);
                if (code == 0 && (s.fileCalls != 1 || !s.fileFirst)) {
                    code = 12;
                } else if (code == 0 && s.pipeCalls != 0) {
                    code = 13;
                }
                printf("attempt %d: file %d pipe %d\n", attempt, s.fileCalls, s.pipeCalls);
            }
            return code;
        },
        CHILD_TIMEOUT_MS);
    EXPECT_FALSE(child.timedOut) << "the loop stalled inside the descriptor dispatch";
    EXPECT_TRUE(child.exitedWith(0)) << child.status << " " << child.out << child.err;
}

INSTANTIATE_TEST_SUITE_P(EarlierCallback, EvtLoopFdStolen, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Unregisters" : "Drains");
                         });

// ---------------------------------------------------------------------------------------------
// File changes

TEST_F(EvtLoopFd, WriteToWatchedFileCallsBackWithEmptyName)
{
    TempDir dir{"evt-loop-fd-test"};
    const std::string file = dir.touch("state");
    Probe probe{loop_, 0, 1};
    EvtLoop_registerFilesystemChangeEvent(loop_, file.c_str(), onProbe, &probe);
    ASSERT_GE(loop_->inotifyFd, 0);
    EXPECT_EQ(loop_->inotifyCount, 1);
    EXPECT_TRUE(log_.contains(DEBUG, fdLine("added inotify fd (%d) to event loop", loop_->inotifyFd)));
    EXPECT_TRUE(log_.contains(DEBUG, "event loop file " + file + " successfully created and added"));

    dir.touch("state", "up");
    EXPECT_EQ(EvtLoop_run(loop_), 0);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(log_.contains(DEBUG, "Test: File  was modified"));
    EXPECT_TRUE(log_.contains(DEBUG, "Calling inotify callback for file " + file));
}

TEST_F(EvtLoopFd, DirectoryWatchIsUnregisteredOnlyByItsExactText)
{
    TempDir dir{"evt-loop-fd-test"};
    const std::string watched = dir.path();
    Probe probe{loop_, 0, 1};
    EvtLoop_registerFilesystemChangeEvent(loop_, watched.c_str(), onProbe, &probe);

    const std::string withSlash = watched + "/";
    EvtLoop_unregisterFileSystemChangeEvent(loop_, withSlash.c_str());
    EXPECT_EQ(log_.lines().back().level, DEBUG);
    EXPECT_EQ(log_.lines().back().text, "event loop file " + withSlash + " was not found");
    EXPECT_EQ(loop_->inotifyCount, 1);

    // In a directory the change carries the file's name.
    dir.touch("inside", "data");
    EXPECT_EQ(EvtLoop_run(loop_), 0);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(log_.contains(DEBUG, "Test: File inside was modified"));

    EvtLoop_unregisterFileSystemChangeEvent(loop_, watched.c_str());
    EXPECT_EQ(log_.lines().back().text, "event loop file " + watched + " successfully unregistered");
    EXPECT_EQ(loop_->inotifyCount, 0);
    EXPECT_EQ(loop_->inotifyTable, nullptr);

    dir.touch("inside", "more");
    runGuarded();
    EXPECT_EQ(probe.calls, 1);
}

// Changes to several files that queue up before the loop runs arrive in one read of the inotify
// descriptor. The read takes them all out of the kernel's queue, so each must be served then.
struct FileChanges {
    EvtLoop* loop = nullptr;
    std::vector<std::string> served;   // tags in the order their callbacks ran
    int unreadAtFirstCall = -1;        // bytes left in the inotify queue when the first callback ran
    std::string unregisterAtFirstCall; // path the first callback unregisters; empty: none
};

struct FileTag {
    FileChanges* changes;
    std::string tag;
};

void onFileTag(void* userData)
{
    auto* fileTag = static_cast<FileTag*>(userData);
    FileChanges* changes = fileTag->changes;
    changes->served.push_back(fileTag->tag);
    if (changes->served.size() == 1) {
        int unread = -1;
        EXPECT_EQ(ioctl(changes->loop->inotifyFd, FIONREAD, &unread), 0);
        changes->unreadAtFirstCall = unread;
        if (!changes->unregisterAtFirstCall.empty()) {
            EvtLoop_unregisterFileSystemChangeEvent(changes->loop, changes->unregisterAtFirstCall.c_str());
        }
    }
}

struct FileChangeCase {
    const char* name;
    std::vector<std::string> written;   // files appended to, in this order, before the loop runs
    const char* unregisteredByFirst;    // file whose registration the first callback drops, or null
    std::vector<std::string> served;
    int unregisteredWarnings;           // "Received inotify callback of unregistered file" lines
};

std::ostream& operator<<(std::ostream& os, const FileChangeCase& c) { return os << c.name; }

const FileChangeCase FILE_CHANGE_CASES[] = {
    {"EachChangeInOrder", {"first", "second", "first"}, nullptr, {"first", "second", "first"}, 0},
    // The record for the dropped file is already in the buffer: it is reported, never called;
    // so is the kernel's IN_IGNORED for the removed watch, in the next dispatch.
    {"FileDroppedByEarlierCallback", {"first", "second"}, "second", {"first"}, 2},
};

class EvtLoopFdChanges : public EvtLoopFd, public ::testing::WithParamInterface<FileChangeCase> {};

TEST_P(EvtLoopFdChanges, EveryChangeOfOneReadIsServed)
{
    const FileChangeCase& c = GetParam();
    TempDir dir{"evt-loop-fd-test"};
    FileChanges changes;
    changes.loop = loop_;
    if (c.unregisteredByFirst != nullptr) {
        changes.unregisterAtFirstCall = dir.file(c.unregisteredByFirst);
    }
    const std::string first = dir.touch("first");
    const std::string second = dir.touch("second");
    FileTag firstTag{&changes, "first"};
    FileTag secondTag{&changes, "second"};
    EvtLoop_registerFilesystemChangeEvent(loop_, first.c_str(), onFileTag, &firstTag);
    EvtLoop_registerFilesystemChangeEvent(loop_, second.c_str(), onFileTag, &secondTag);
    for (const std::string& name : c.written) {
        dir.touch(name, "x");
    }

    runGuarded();
    EXPECT_EQ(changes.served, c.served);
    EXPECT_EQ(changes.unreadAtFirstCall, 0) << "the changes did not arrive in one read";
    EXPECT_EQ(countPrefix(log_, "Received inotify callback of unregistered file"), c.unregisteredWarnings);
}

INSTANTIATE_TEST_SUITE_P(OneRead, EvtLoopFdChanges, ::testing::ValuesIn(FILE_CHANGE_CASES),
                         [](const ::testing::TestParamInfo<FileChangeCase>& info) { return info.param.name; });

TEST_F(EvtLoopFd, SameFileRegisteredTwiceKeepsItsWatchWhenOneGoes)
{
    TempDir dir{"evt-loop-fd-test"};
    const std::string file = dir.touch("shared");
    const std::string sameFile = file;  // the same text in a buffer of its own
    Probe first;
    Probe second{loop_, 0, 1};
    EvtLoop_registerFilesystemChangeEvent(loop_, file.c_str(), onProbe, &first);
    EvtLoop_registerFilesystemChangeEvent(loop_, sameFile.c_str(), onProbe, &second);
    EvtLoop_unregisterFileSystemChangeEvent(loop_, file.c_str());
    EXPECT_EQ(loop_->inotifyCount, 1);

    dir.touch("shared", "x");
    runGuarded(2000);
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 1);
}

TEST_F(EvtLoopFd, MissingFileThrowsAndLeavesLoopUsable)
{
    TempDir dir{"evt-loop-fd-test"};
    const std::string missing = dir.path() + "/missing";
    int handlerRuns = 0;
    Try {
        EvtLoop_registerFilesystemChangeEvent(loop_, missing.c_str(), onProbe, nullptr);
    } Catch (e) {
        ++handlerRuns;
        EXPECT_EQ(e.id, 7);
        EXPECT_EQ(std::string(e.msg), "Cannot add file " + missing + " to inotify: No such file or directory");
    }
    ASSERT_EQ(handlerRuns, 1);
    EXPECT_EQ(loop_->inotifyCount, 0);
    EXPECT_EQ(loop_->inotifyTable, nullptr);

    const std::string file = dir.touch("present");
    Probe probe{loop_, 0, 1};
    EvtLoop_registerFilesystemChangeEvent(loop_, file.c_str(), onProbe, &probe);
    dir.touch("present", "x");
    EXPECT_EQ(EvtLoop_run(loop_), 0);
    EXPECT_EQ(probe.calls, 1);
}

// ---------------------------------------------------------------------------------------------
// Broken preconditions go to the assertion reporter, which ends the process with status 1.

// The loop a row needs besides the null reference; the child that makes the call never frees it.
EvtLoop* childLoop()
{
    return EvtLoop_create(nullptr, false);
}

const NullCall NULL_CALLS[] = {
    {"RegisterDescriptor", [] { EvtLoop_registerEPollEvent(nullptr, 0, nullptr, true, nullptr); },
     "0|Assertion 'evtLoopRef != NULL': function=EvtLoop_registerEPollEvent, line="},
    {"UnregisterDescriptor", [] { EvtLoop_unregisterEPollEvent(nullptr, 0); },
     "0|Assertion 'evtLoopRef != NULL': function=EvtLoop_unregisterEPollEvent, line="},
    {"RegisterFile", [] { EvtLoop_registerFilesystemChangeEvent(nullptr, "/tmp", nullptr, nullptr); },
     "0|Assertion 'evtLoopRef != NULL': function=EvtLoop_registerFilesystemChangeEvent, line="},
    {"UnregisterFile", [] { EvtLoop_unregisterFileSystemChangeEvent(nullptr, "/tmp"); },
     "0|Assertion 'evtLoopRef != NULL': function=EvtLoop_unregisterFileSystemChangeEvent, line="},
    {"UnregisterNullPath", [] { EvtLoop_unregisterFileSystemChangeEvent(childLoop(), nullptr); },
     "0|Assertion 'filePath != NULL': function=EvtLoop_unregisterFileSystemChangeEvent, line="},
};

class EvtLoopFdPrecondition : public ::testing::TestWithParam<NullCall> {};

TEST_P(EvtLoopFdPrecondition, NullReferenceIsReportedAndEndsProcess)
{
    expectNullCallReported(GetParam(), "evt-loop-fd.cpp");
}

INSTANTIATE_TEST_SUITE_P(Operations, EvtLoopFdPrecondition, ::testing::ValuesIn(NULL_CALLS), nullCallName);

}  // namespace
