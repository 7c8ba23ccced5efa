// The fault report alone, without a loop, in forked children (it changes the process's signal
// dispositions): a kernel fault ends the process by its signal with the report and without the
// daemon's PID file; a fault signal sent by a process goes to the action found at install, or is
// held across a fork until the hold ends; removing it gives back what it found.
#include "fault-report/FaultReport.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child-process.hpp"
#include "temp-dir.hpp"

namespace {

constexpr int CHILD_TIMEOUT_MS = 20000;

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

struct KernelFaultCase {
    const char* name;
    void (*fault)();
    int sigNbr;
    const char* report;
};

class FaultReportKernelFaultTest : public ::testing::TestWithParam<KernelFaultCase> {};

// The PID file names a process that is gone: a later process could get its number.
TEST_P(FaultReportKernelFaultTest, EndsByTheSignalWithTheReportAndWithoutThePidFile)
{
    const KernelFaultCase& testCase = GetParam();
    const TempDir dir("fault-report");
    const std::string pidFile = dir.touch("vorn-mgr.pid", "1\n");
    const ChildResult result = runInChild([&] {
        FaultReport_install();
        FaultReport_setPidFile(pidFile.c_str());
        testCase.fault();
        return 0;
    }, CHILD_TIMEOUT_MS);
    ASSERT_FALSE(result.timedOut) << "the fault was not ended: it spins";
    EXPECT_TRUE(result.killedBy(testCase.sigNbr)) << "status " << result.status << "\n" << result.err;
    EXPECT_NE(result.err.find(testCase.report), std::string::npos) << result.err;
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0) << "the PID file outlived the process";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultReportKernelFaultTest,
    ::testing::Values(KernelFaultCase{"NullDereference", dereferenceNull, SIGSEGV,
                                      "Segmentation fault caught\n----- Backtrace of SIGSEGV -----\n[BT]: Found "},
                      KernelFaultCase{"IllegalInstruction", executeIllegalInstruction, SIGILL,
                                      "Hard termination: Caught signal 4 - Illegal instruction\n"}),
    [](const ::testing::TestParamInfo<KernelFaultCase>& info) { return std::string(info.param.name); });

volatile sig_atomic_t plainCalls = 0;
volatile sig_atomic_t infoCalls = 0;

void countPlain(int)
{
    plainCalls = plainCalls + 1;
}

void countWithInfo(int, siginfo_t*, void*)
{
    infoCalls = infoCalls + 1;
}

struct FormerAction {
    const char* name;
    void (*install)(int sigNbr);
    int plainCalls;
    int infoCalls;
};

void installPlain(int sigNbr)
{
    struct sigaction action {};
    action.sa_handler = countPlain;
    sigaction(sigNbr, &action, nullptr);
}

void installWithInfo(int sigNbr)
{
    struct sigaction action {};
    action.sa_sigaction = countWithInfo;
    action.sa_flags = SA_SIGINFO;
    sigaction(sigNbr, &action, nullptr);
}

void installIgnore(int sigNbr)
{
    signal(sigNbr, SIG_IGN);
}

class FaultReportForwardTest : public ::testing::TestWithParam<FormerAction> {};

// An install again without a new action of the loop in between (libevent did not re-install its
// handler) must keep forwarding to the loop's, not to the report itself.
TEST_P(FaultReportForwardTest, SentFaultSignalGoesToTheActionFoundAtInstall)
{
    const FormerAction& former = GetParam();
    const ChildResult result = runInChild([&] {
        const int sigNbrs[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS};
        for (const int sigNbr : sigNbrs) {
            former.install(sigNbr);
        }
        FaultReport_install();
        FaultReport_install();
        for (const int sigNbr : sigNbrs) {
            kill(getpid(), sigNbr);
        }
        FaultReport_remove();
        fprintf(stderr, "plain %d, with info %d\n", static_cast<int>(plainCalls), static_cast<int>(infoCalls));
        return plainCalls == former.plainCalls && infoCalls == former.infoCalls ? 0 : 3;
    }, CHILD_TIMEOUT_MS);
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.err;
    EXPECT_EQ(result.err.find("fault caught"), std::string::npos) << "reported as a fault: " << result.err;
}

INSTANTIATE_TEST_SUITE_P(Actions, FaultReportForwardTest,
                         ::testing::Values(FormerAction{"Handler", installPlain, 4, 0},
                                           FormerAction{"HandlerWithInfo", installWithInfo, 0, 4},
                                           FormerAction{"Ignored", installIgnore, 0, 0}),
                         [](const ::testing::TestParamInfo<FormerAction>& info) {
                             return std::string(info.param.name);
                         });

// A fault sent by a process within the hold reaches the loop's action once the hold ends; every
// other signal waits blocked, and the former mask comes back.
TEST(FaultReportHoldTest, HoldsSentFaultsAndBlocksTheRestUntilItEnds)
{
    const ChildResult result = runInChild([] {
        installPlain(SIGBUS);
        installWithInfo(SIGUSR1);
        FaultReport_install();
        int failures = 0;
        {
            const FaultReportHold hold;
            kill(getpid(), SIGBUS);
            kill(getpid(), SIGUSR1);
            sigset_t pending;
            sigpending(&pending);
            if (plainCalls != 0 || infoCalls != 0) {
                fprintf(stderr, "a signal came within the hold\n");
                ++failures;
            }
            if (sigismember(&pending, SIGUSR1) != 1) {
                fprintf(stderr, "SIGUSR1 is not pending\n");
                ++failures;
            }
        }
        if (plainCalls != 1 || infoCalls != 1) {
            fprintf(stderr, "after the hold: SIGBUS %d, SIGUSR1 %d\n", static_cast<int>(plainCalls),
                    static_cast<int>(infoCalls));
            ++failures;
        }
        sigset_t mask;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        if (sigismember(&mask, SIGUSR1) == 1 || sigismember(&mask, SIGTERM) == 1) {
            fprintf(stderr, "the former mask is not back\n");
            ++failures;
        }
        FaultReport_remove();
        return failures;
    }, CHILD_TIMEOUT_MS);
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.err;
}

// Nothing of the report stays behind: the actions found and the thread's former signal stack
// come back (none, or the one a sanitizer's runtime put in place).
TEST(FaultReportRemoveTest, GivesBackTheActionsAndTheSignalStack)
{
    const ChildResult result = runInChild([] {
        const int sigNbrs[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS};
        for (const int sigNbr : sigNbrs) {
            installPlain(sigNbr);
        }
        stack_t before {};
        sigaltstack(nullptr, &before);
        FaultReport_install();
        stack_t stack {};
        sigaltstack(nullptr, &stack);
        int failures = 0;
        if ((stack.ss_flags & SS_DISABLE) != 0 || stack.ss_sp == before.ss_sp) {
            fprintf(stderr, "no signal stack of the report's while installed\n");
            ++failures;
        }
        FaultReport_remove();
        for (const int sigNbr : sigNbrs) {
            struct sigaction after {};
            sigaction(sigNbr, nullptr, &after);
            if ((after.sa_flags & SA_SIGINFO) != 0 || after.sa_handler != countPlain) {
                fprintf(stderr, "signal %d: action not given back\n", sigNbr);
                ++failures;
            }
        }
        sigaltstack(nullptr, &stack);
        if ((stack.ss_flags & SS_DISABLE) != (before.ss_flags & SS_DISABLE) ||
            ((before.ss_flags & SS_DISABLE) == 0 && (stack.ss_sp != before.ss_sp || stack.ss_size != before.ss_size))) {
            fprintf(stderr, "the former signal stack did not come back\n");
            ++failures;
        }
        return failures;
    }, CHILD_TIMEOUT_MS);
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << "\n" << result.err;
}

}  // namespace
