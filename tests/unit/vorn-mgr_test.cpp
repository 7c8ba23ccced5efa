// The manager in forked children, with its real loop, real signals and real faults: a fault of
// the running instruction must end the process with a report instead of spinning, a signal
// sent by a process must still reach the loop, also after the daemon's loop re-initialisation,
// and the signal dispositions must be given back when the manager goes.
#include "vorn-mgr.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child-process.hpp"
#include "file-text.hpp"
#include "temp-dir.hpp"
#include "logging/SysLogger.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int CHILD_TIMEOUT_MS = 20000;
constexpr int DAEMON_TIMEOUT_MS = 10000;
constexpr char APP_NAME[] = "vorn-mgr";

// Logging to standard output only (the child's, captured by runInChild), at level 7.
VornMgr* startManager(bool daemonize = false, const char* pidFile = nullptr)
{
    SysLogger* logger = SysLogger_create(APP_NAME, 7);
    SysLogCmdLineConfig config{};
    config.syslogEnabled = 0;
    config.stdoutEnabled = 1;
    config.maxLogLevel = 7;
    SysLogger_addCommandLineLoggers(&config);
    ILog* log = SysLogger_getLoggerItf(logger);
    VornMgr* mgr = VornMgr_create(APP_NAME, log, log, log, log, false, false, 8000, 4000);
    VornMgr_init(mgr, daemonize, pidFile, nullptr, {}, {}, {}, {});
    return mgr;
}

void stopManager(VornMgr* mgr)
{
    VornMgr_destroy(mgr);
    // Hands back the running instance.
    SysLogger_destroy(SysLogger_create(APP_NAME, 7));
}

// The faults are wanted here: keep the sanitizers from reporting them first.
__attribute__((noinline, no_sanitize("address", "undefined"))) void dereferenceNull()
{
    volatile int* volatile pointer = nullptr;
    *pointer = 1;
}

__attribute__((noinline)) void executeIllegalInstruction()
{
    __builtin_trap();
}

// Touching a shared mapping beyond the end of its file.
__attribute__((noinline, no_sanitize("address", "undefined"))) void touchBeyondEndOfFile()
{
    char path[] = "/tmp/vorn-mgr-bus-XXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    auto* page = static_cast<volatile char*>(
        mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (page != MAP_FAILED) {
        page[0] = 1;
    }
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void divideByZero()
{
    volatile int numerator = 1;
    volatile int zero = 0;
    volatile int result = numerator / zero;
    (void)result;
}

volatile int recursionEnd = -1;

// Each call keeps a page of its own on the stack until the stack is used up.
__attribute__((noinline, no_sanitize("address", "undefined"))) int recurse(int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == recursionEnd) {
        return frame[0];
    }
    return recurse(depth + 1) + frame[0];
}

// A small limit, so that the overflow comes soon whatever limit the test runs under.
__attribute__((noinline)) void overflowTheStack()
{
    struct rlimit limit {};
    getrlimit(RLIMIT_STACK, &limit);
    limit.rlim_cur = 1024 * 1024;
    setrlimit(RLIMIT_STACK, &limit);
    (void)recurse(0);
}

// Checks the synchronous report of a SIGSEGV: the fixed lines, as many "[BT]: " lines as
// announced, and the closing line.
void expectSegvReport(const std::string& err)
{
    const std::string head = "Segmentation fault caught\n----- Backtrace of SIGSEGV -----\n[BT]: Found ";
    const size_t start = err.find(head);
    ASSERT_NE(start, std::string::npos) << err;
    std::istringstream rest(err.substr(start + head.size()));
    int announced = 0;
    std::string line;
    ASSERT_TRUE(rest >> announced) << err;
    ASSERT_TRUE(std::getline(rest, line));
    EXPECT_EQ(line, " traces");
    EXPECT_GT(announced, 0);
    for (int i = 0; i < announced; ++i) {
        ASSERT_TRUE(std::getline(rest, line)) << err;
        EXPECT_EQ(line.rfind("[BT]: ", 0), 0U) << line;
    }
    ASSERT_TRUE(std::getline(rest, line)) << err;
    EXPECT_EQ(line, std::string(42, '-'));
}

struct FaultCase {
    const char* name;
    void (*fault)();
    int sigNbr;
    const char* report;     // null: the SIGSEGV backtrace report
};

class KernelFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Without the report in front of libevent's handler the instruction faults again for ever:
// the child would then run into the time limit.
TEST_P(KernelFaultTest, EndsTheProcessWithTheSignalAndAReportOnStderr)
{
    const FaultCase& testCase = GetParam();
#if !defined(__x86_64__) && !defined(__i386__)
    if (testCase.sigNbr == SIGFPE) {
        GTEST_SKIP() << "integer division by zero does not trap on this architecture";
    }
#endif
    const ChildResult result = runInChild([&] {
        VornMgr* mgr = startManager();
        fflush(stdout);
        testCase.fault();
        stopManager(mgr);
        return 0;
    }, CHILD_TIMEOUT_MS);
    ASSERT_FALSE(result.timedOut) << "the fault was not ended: it spins";
    EXPECT_TRUE(result.killedBy(testCase.sigNbr)) << "status " << result.status << "\n" << result.err;
    if (testCase.report == nullptr) {
        expectSegvReport(result.err);
    } else {
        EXPECT_NE(result.err.find(testCase.report), std::string::npos) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KernelFaultTest,
    ::testing::Values(FaultCase{"NullDereference", dereferenceNull, SIGSEGV, nullptr},
                      // The report needs a stack of its own: the thread's own is used up.
                      FaultCase{"StackOverflow", overflowTheStack, SIGSEGV, nullptr},
                      FaultCase{"IllegalInstruction", executeIllegalInstruction, SIGILL,
                                "Hard termination: Caught signal 4 - Illegal instruction\n"},
                      FaultCase{"BeyondEndOfMappedFile", touchBeyondEndOfFile, SIGBUS,
                                "Hard termination: Caught signal 7 - Bus error\n"},
                      FaultCase{"DivisionByZero", divideByZero, SIGFPE,
                                "Hard termination: Caught signal 8 - Floating point exception\n"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

void sendWithKill(int sigNbr)
{
    kill(getpid(), sigNbr);
}

void sendWithSigqueue(int sigNbr)
{
    sigqueue(getpid(), sigNbr, sigval{});
}

void sendWithRaise(int sigNbr)
{
    raise(sigNbr);
}

struct SentCase {
    const char* name;
    void (*send)(int sigNbr);
};

class SentSignalTest : public ::testing::TestWithParam<SentCase> {};

// Sent signals wait in libevent's pipe until the loop runs: the SIGSEGV is reported from the
// loop and the run goes on until the SIGTERM behind it.
TEST_P(SentSignalTest, SegvReachesTheLoopAndTheRunGoesOn)
{
    const ChildResult result = runInChild([&] {
        VornMgr* mgr = startManager();
        GetParam().send(SIGSEGV);
        GetParam().send(SIGTERM);
        const int run = VornMgr_run(mgr);
        stopManager(mgr);
        return run == 0 ? 0 : 5;
    }, CHILD_TIMEOUT_MS);
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.err;
    EXPECT_NE(result.out.find("[EMCY]\tvorn-mgr\tsystem: Segmentation fault caught\n"
                              "[EMCY]\tvorn-mgr\tsystem: ----- Backtrace of SIGSEGV -----\n"
                              "[EMCY]\tvorn-mgr\tsystem: [BT]: Found "),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("system: " + std::string(42, '-') + "\n"), std::string::npos);
    EXPECT_EQ(result.err.find("Segmentation fault caught"), std::string::npos) << "reported as a fault";
}

// The other faults sent by a process end the run from the loop with status 1.
TEST_P(SentSignalTest, HardTerminationSignalsEndWithStatusOneFromTheLoop)
{
    const struct {
        int sigNbr;
        const char* line;
    } signals[] = {
        {SIGILL, "[ERROR]\tvorn-mgr\tsystem: Hard termination: Caught signal 4 - Illegal instruction\n"},
        {SIGABRT, "[ERROR]\tvorn-mgr\tsystem: Hard termination: Caught signal 6 - Aborted\n"},
        {SIGFPE, "[ERROR]\tvorn-mgr\tsystem: Hard termination: Caught signal 8 - Floating point exception\n"},
        {SIGBUS, "[ERROR]\tvorn-mgr\tsystem: Hard termination: Caught signal 7 - Bus error\n"},
        {SIGSYS, "[ERROR]\tvorn-mgr\tsystem: Hard termination: Caught signal 31 - Bad system call\n"},
    };
    for (const auto& sent : signals) {
        SCOPED_TRACE(sent.sigNbr);
        const ChildResult result = runInChild([&] {
            VornMgr* mgr = startManager();
            GetParam().send(sent.sigNbr);
            VornMgr_run(mgr);
            stopManager(mgr);
            return 0;
        }, CHILD_TIMEOUT_MS);
        EXPECT_TRUE(result.exitedWith(1)) << "status " << result.status << "\n" << result.err;
        EXPECT_NE(result.out.find(sent.line), std::string::npos) << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, SentSignalTest,
                         ::testing::Values(SentCase{"Kill", sendWithKill}, SentCase{"Sigqueue", sendWithSigqueue},
                                           SentCase{"Raise", sendWithRaise}),
                         [](const ::testing::TestParamInfo<SentCase>& info) { return std::string(info.param.name); });

TEST(VornMgrSignals, HangupIsLoggedAtLevelFourAndTheRunGoesOn)
{
    const ChildResult result = runInChild([] {
        VornMgr* mgr = startManager();
        raise(SIGHUP);
        raise(SIGTERM);
        const int run = VornMgr_run(mgr);
        stopManager(mgr);
        return run;
    }, CHILD_TIMEOUT_MS);
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.err;
    EXPECT_NE(result.out.find("[WARN]\tvorn-mgr\tsystem: Caught signal 1 - Hangup\n"), std::string::npos)
        << result.out;
}

// Signals whose default would end the process and that mean nothing to the daemon: one level-4
// line each, the name as strsignal gives it; SIGQUIT then ends the run in order.
TEST(VornMgrSignals, SignalsMeantForOthersAreLoggedAndSigquitEndsInOrder)
{
    // No more than the lines of one window.
    // Not the highest real-time signals: qemu-arm, which runs these tests for the device, keeps
    // them for itself (the tests of the built daemon send SIGRTMAX).
    const int sigNbrs[] = {SIGUSR1, SIGTRAP, SIGXFSZ, SIGRTMIN, SIGRTMIN + 2};
    static_assert(sizeof(sigNbrs) / sizeof(sigNbrs[0]) <= VORN_MGR_SIGNAL_LINES_PER_WINDOW, "one line each");
    const ChildResult result = runInChild([&] {
        VornMgr* mgr = startManager();
        for (const int sigNbr : sigNbrs) {
            raise(sigNbr);
        }
        raise(SIGQUIT);
        const int run = VornMgr_run(mgr);
        stopManager(mgr);
        return run;
    }, CHILD_TIMEOUT_MS);
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.err;
    for (const int sigNbr : sigNbrs) {
        const std::string line =
            "[WARN]\tvorn-mgr\tsystem: Caught signal " + std::to_string(sigNbr) + " - " + strsignal(sigNbr) + "\n";
        EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
        EXPECT_EQ(result.out.find(line), result.out.rfind(line)) << "logged twice: " << line;
    }
}

void raiseTermAfterTheWindow(void*)
{
    raise(SIGTERM);
}

// A burst: the first lines of the window, then one line with the count once the window is over.
TEST(VornMgrSignals, BurstIsLoggedAFewLinesAndTheRestCountedWhenTheWindowEnds)
{
    constexpr int BURST = 20;
    const ChildResult result = runInChild([] {
        VornMgr* mgr = startManager();
        EvtTimer* stop = EvtLoop_createAndRegisterTimer(mgr->evtLoopRef, raiseTermAfterTheWindow,
                                                        VORN_MGR_SIGNAL_WINDOW_MS + 300, false, nullptr);
        EvtLoop_startTimer(stop);
        // Real-time signals queue: each one sent arrives (a standard one pending merges).
        for (int i = 0; i < BURST; ++i) {
            raise(i % 2 == 0 ? SIGRTMIN + 1 : SIGRTMIN + 3);
        }
        const int run = VornMgr_run(mgr);
        EvtLoop_destroyTimer(stop);
        stopManager(mgr);
        return run;
    }, CHILD_TIMEOUT_MS);
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.err;
    size_t lines = 0;
    for (size_t at = result.out.find("system: Caught signal "); at != std::string::npos;
         at = result.out.find("system: Caught signal ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, VORN_MGR_SIGNAL_LINES_PER_WINDOW) << result.out;
    const std::string counted = "[WARN]\tvorn-mgr\tsystem: Caught " +
                                std::to_string(BURST - VORN_MGR_SIGNAL_LINES_PER_WINDOW) +
                                " more signals within 1000 ms, not logged one by one\n";
    EXPECT_NE(result.out.find(counted), std::string::npos) << result.out;
}

// A manager that leaves must not leave its fault report in front of a freed loop.
TEST(VornMgrSignals, DestroyGivesTheFaultSignalsBackTheirFormerActions)
{
    const ChildResult result = runInChild([] {
        const int sigNbrs[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGHUP};
        struct sigaction before[5] {};
        for (int i = 0; i < 5; ++i) {
            sigaction(sigNbrs[i], nullptr, &before[i]);
        }
        stopManager(startManager());
        int changed = 0;
        for (int i = 0; i < 5; ++i) {
            struct sigaction after {};
            sigaction(sigNbrs[i], nullptr, &after);
            if (after.sa_handler != before[i].sa_handler) {
                fprintf(stderr, "signal %d: action not restored\n", sigNbrs[i]);
                ++changed;
            }
        }
        return changed;
    }, CHILD_TIMEOUT_MS);
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.err;
}

void raiseTerm(void*)
{
    raise(SIGTERM);
}

// Only id 1 is meant for the watchdog manager (absent here: handing it anything would fail
// its assertion and end the process with status 1).
TEST(VornMgrSync, EventOfAnotherIdReachesTheDispatcherAndChangesNothing)
{
    const ChildResult result = runInChild([] {
        VornMgr* mgr = startManager();
        const char payload[] = "NOK";
        EvtLoopSyncer_syncEvent(mgr->syncerRef, 2, payload, sizeof(payload));
        // The record is readable before the loop starts, so it is dispatched in the first round;
        // the timer's SIGTERM comes in a later one.
        EvtTimer* stop = EvtLoop_createAndRegisterTimer(mgr->evtLoopRef, raiseTerm, 50, false, nullptr);
        EvtLoop_startTimer(stop);
        const int run = VornMgr_run(mgr);
        EvtLoop_destroyTimer(stop);
        stopManager(mgr);
        return run;
    }, CHILD_TIMEOUT_MS);
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.err << result.out;
    EXPECT_NE(result.out.find("[DEBUG]\tvorn-mgr\tsystem: Sync Event dispatcher called\n"), std::string::npos)
        << result.out;
}

class VornMgrDaemonTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.created()); }
    std::string path(const char* name) const { return dir_.file(name); }

    TempDir dir_{"vorn-mgr-test"};
};

// Points a standard descriptor of the daemon (on /dev/null by now) at a file of the test.
void redirect(int target, const std::string& file)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, target);
    close(fd);
}

// A gate between the parent and the daemon that removes its PID file at its end: the daemon
// waits at it until the parent has read the file, which a daemon done before would have removed.
void waitForParent(int gate[2])
{
    close(gate[1]);
    char byte;
    // Only its end matters: a byte or the parent's close.
    if (read(gate[0], &byte, 1) < 0) {
        return;
    }
}

pid_t readPidAndRelease(int gate[2], const std::string& pidFile)
{
    close(gate[0]);
    const pid_t pid = static_cast<pid_t>(std::atoi(readFile(pidFile).c_str()));
    close(gate[1]);
    return pid;
}

// In the test's child: starts a manager that daemonizes with pidFile. The daemon points
// redirected (a standard descriptor) at file, waits until the parent has read the PID file and
// runs inDaemon, which ends it. The parent returns how the daemon ended (waitpid's status), or
// -1 when it could not tell (said on standard error).
int runDaemon(const std::string& pidFile, int redirected, const std::string& file,
              const std::function<void(VornMgr*)>& inDaemon)
{
    int gate[2];
    if (pipe(gate) != 0) {
        perror("pipe");
        return -1;
    }
    VornMgr* mgr = startManager(true, pidFile.c_str());
    if (VornMgr_daemonize(mgr)) {
        redirect(redirected, file);
        waitForParent(gate);
        inDaemon(mgr);
        _exit(3);
    }
    const pid_t daemonPid = readPidAndRelease(gate, pidFile);
    if (daemonPid <= 0) {
        fprintf(stderr, "no daemon PID in %s\n", pidFile.c_str());
        return -1;
    }
    return waitWithDeadline(daemonPid, DAEMON_TIMEOUT_MS);
}

// libevent installs its handlers again when the daemon re-initialises the loop: the fault
// report must be back in front of them.
// The PID file goes with the daemon, also when a fault ends it.
TEST_F(VornMgrDaemonTest, FaultInTheDaemonAfterLoopReinitIsReported)
{
    const std::string pidFile = path("vorn.pid");
    const std::string daemonErr = path("daemon.err");
    const ChildResult result = runInChild([&] {
        const int status = runDaemon(pidFile, STDERR_FILENO, daemonErr, [](VornMgr*) { dereferenceNull(); });
        return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV ? 0 : 6;
    }, CHILD_TIMEOUT_MS);
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.err;
    expectSegvReport(readFile(daemonErr));
    EXPECT_FALSE(fs::exists(pidFile));
}

TEST_F(VornMgrDaemonTest, SentSegvReachesTheDaemonsLoopWhichRemovesItsPidFileAtTheEnd)
{
    const std::string pidFile = path("vorn.pid");
    const std::string daemonOut = path("daemon.out");
    const ChildResult result = runInChild([&] {
        const int status = runDaemon(pidFile, STDOUT_FILENO, daemonOut, [](VornMgr* mgr) {
            raise(SIGSEGV);
            raise(SIGTERM);
            const int run = VornMgr_run(mgr);
            stopManager(mgr);
            fflush(stdout);
            _exit(run == 0 ? 0 : 7);
        });
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 8;
    }, CHILD_TIMEOUT_MS);
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.err;
    const std::string out = readFile(daemonOut);
    EXPECT_NE(out.find("system: Segmentation fault caught\n"), std::string::npos) << out;
    // Logged before the redirection, while the daemon's standard output was /dev/null: each line
    // is written at once, none waits in a buffer for a later descriptor.
    EXPECT_EQ(out.find("system: vorn-mgr daemonized, re-initialized eventloop and pid\n"), std::string::npos) << out;
    EXPECT_NE(out.find("system: Destroying vorn-mgr daemon...\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(pidFile));
}

// systemd may stop the daemon at any moment, also while it is still re-initialising its loop
// right after the fork: the signal must wait for the new loop instead of getting lost.
TEST_F(VornMgrDaemonTest, SigtermSentRightAfterTheForkEndsTheDaemonInOrder)
{
    const std::string pidFile = path("vorn.pid");
    const ChildResult result = runInChild([&] {
        VornMgr* mgr = startManager(true, pidFile.c_str());
        if (VornMgr_daemonize(mgr)) {
            const int run = VornMgr_run(mgr);
            stopManager(mgr);
            _exit(run == 0 ? 0 : 7);
        }
        const pid_t daemonPid = static_cast<pid_t>(std::atoi(readFile(pidFile).c_str()));
        kill(daemonPid, SIGTERM);
        const int status = waitWithDeadline(daemonPid, DAEMON_TIMEOUT_MS);
        if (status == -1) {
            return 9;   // the signal got lost: the daemon ran on
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 10;
    }, CHILD_TIMEOUT_MS);
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.err;
    EXPECT_FALSE(fs::exists(pidFile));
}

// A start that failed before the fork: the empty PID file the check made names nobody.
TEST_F(VornMgrDaemonTest, PidFileMadeByTheCheckGoesWhenTheManagerNeverDaemonized)
{
    const std::string pidFile = path("made-by-check.pid");
    const ChildResult result = runInChild([&] {
        VornMgr* mgr = startManager(true, pidFile.c_str());
        const bool made = fs::exists(pidFile);
        stopManager(mgr);
        return made ? 0 : 5;
    }, CHILD_TIMEOUT_MS);
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.err;
    EXPECT_FALSE(fs::exists(pidFile));
}

// Only the daemon removes the PID file; a manager told to daemonize that never did is a parent.
TEST_F(VornMgrDaemonTest, ManagerThatDidNotDaemonizeLeavesThePidFile)
{
    const std::string pidFile = path("vorn.pid");
    std::ofstream(pidFile) << "12345\n";
    const ChildResult result = runInChild([&] {
        stopManager(startManager(true, pidFile.c_str()));
        return 0;
    }, CHILD_TIMEOUT_MS);
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.err;
    EXPECT_NE(result.out.find("system: Will daemonize using pid-file=" + pidFile + "\n"), std::string::npos);
    EXPECT_NE(result.out.find("system: Destroying vorn-mgr parent...\n"), std::string::npos) << result.out;
    EXPECT_EQ(readFile(pidFile), "12345\n");
}

}  // namespace
