#pragma once
/*
 * The fault report: what the process says when the kernel raises SIGSEGV, SIGILL, SIGFPE or SIGBUS
 * for the instruction that is running, and how those signals still reach the event loop when a
 * process sends them.
 *
 * Process-wide state, not a record: signal dispositions and the alternate signal stack belong to
 * the process (the stack to its thread), so there is one report per process. Its parts:
 * - a handler in front of the loop's (libevent's) for the four signals, on a static stack of its
 *   own: a signal sent by a process (si_code <= 0) goes on to the loop's handler; a kernel fault is
 *   reported on standard error with async-signal-safe calls only ("Segmentation fault caught" and
 *   its backtrace, or "Hard termination: Caught signal N - NAME"), the daemon's PID file removed,
 *   and the process ended by the signal itself, so that a core dump stays possible;
 * - the backtrace, taken from the unwinder linked into the program, also for the loop's report of
 *   a SIGSEGV sent by a process;
 * - a hold across fork: every other signal blocked, a fault signal sent by a process held by the
 *   handler and raised again at the end.
 * Nothing here allocates at the fault.
 */
#include <csignal>

#include "logging/ILog.hpp"

// Puts the report in front of the handlers now installed for the four signals (libevent's, after
// the loop registered them; again after libevent re-installed them in a forked daemon) and
// installs the report's stack. Throws EXC_ADD.
void FaultReport_install();
// Gives the four signals back the actions found by the last install and the thread its former
// signal stack; forgets the PID file. Without an install, nothing.
void FaultReport_remove();
// The daemon's PID file (borrowed, must live until FaultReport_remove), removed by the report of a
// kernel fault before the process ends. nullptr: none.
void FaultReport_setPidFile(const char* pidFile);
// Makes resident the part of the report's stack a report uses, so that memory locked ahead holds it
// and a fault out of memory still gets its report.
void FaultReport_touchStack();
// The loop's report of a SIGSEGV (one sent by a process): the lines of the kernel fault's report,
// at level 0 through log.
void FaultReport_logSegmentationFault(ILog* log);

// While it lives, every signal is blocked but the four faults, which must still be reported (a
// fault that is blocked ends the process without a word); those, when sent by a process, are
// held by the report's handler and raised again when it ends, before the former mask is back. For
// a fork: until the daemon's loop has its own signal pipe, a signal would be written
// into the pipe the daemon still shares with its parent.
class FaultReportHold {
public:
    FaultReportHold();
    ~FaultReportHold();
    FaultReportHold(const FaultReportHold&) = delete;
    FaultReportHold& operator=(const FaultReportHold&) = delete;

private:
    sigset_t previous_;
};
