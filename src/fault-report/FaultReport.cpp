#include "fault-report/FaultReport.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <syslog.h>
#include <unistd.h>
#include <unwind.h>

#include "exception/exception-posix.hpp"
#include "process/memory-lock.hpp"

namespace {

constexpr int BACKTRACE_MAX_FRAMES = 16;
constexpr char BACKTRACE_END_LINE[] = "------------------------------------------";
static_assert(sizeof(BACKTRACE_END_LINE) == 42 + 1, "the closing line has 42 dashes");

struct FrameCollector {
    void** frames;
    int capacity;
    int count;
    bool ownFrameSkipped;
};

_Unwind_Reason_Code collectFrame(struct _Unwind_Context* context, void* arg)
{
    auto* collector = static_cast<FrameCollector*>(arg);
    const _Unwind_Ptr ip = _Unwind_GetIP(context);
    if (ip == 0) {
        return _URC_END_OF_STACK;
    }
    if (!collector->ownFrameSkipped) {
        collector->ownFrameSkipped = true;
        return _URC_NO_REASON;
    }
    collector->frames[collector->count++] = reinterpret_cast<void*>(ip);
    return collector->count < collector->capacity ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// The return addresses of the callers, innermost first, like backtrace(3) but straight from the
// unwinder linked into the program: glibc's backtrace() loads the shared unwinder library the
// first time (dlopen, malloc), which would be either unsafe in a fault handler or, loaded ahead,
// a library mapped for the whole run only for a fault report.
int collectBacktrace(void** frames, int capacity)
{
    FrameCollector collector{frames, capacity, 0, false};
    if (capacity > 0) {
        (void)_Unwind_Backtrace(collectFrame, &collector);
    }
    return collector.count;
}
constexpr size_t SIGNAL_NAME_SIZE = 64;

/*
 * Faults raised by the kernel for the instruction that is running.
 *
 * libevent turns a signal into a byte on its signal pipe and returns from the handler; the
 * loop reports it later. For a faulting instruction that return restarts the instruction,
 * which faults again, and the process spins without ever reaching the loop: the device would
 * end up reset by watchdog starvation, with no word about why. So for these four signals a
 * handler of our own sits in front of libevent's: a signal sent by a process (kill, sigqueue,
 * raise: si_code <= 0) goes on to libevent's handler and so to the loop; a kernel fault is
 * reported right here with async-signal-safe calls only, and the process ends by the signal
 * itself, so that a core dump stays possible.
 *
 * Dispositions belong to the process, hence one table per process. libevent installs its
 * handler when a signal is registered and again when the loop is re-initialised in a forked
 * daemon; ours is installed after each of these.
 */
struct FaultForward {
    int sigNbr;
    bool installed;
    struct sigaction loopAction;        // libevent's handler, which signals sent by processes go to
    char name[SIGNAL_NAME_SIZE];        // strsignal() is not async-signal-safe: taken beforehand
    volatile sig_atomic_t held;         // sent by a process while the loop's signal pipe is renewed
};

// Set from the fork until the daemon's loop has its own signal pipe again. The fault signals
// cannot be blocked there (a real fault would end the process without its report), so one sent
// by a process meanwhile is held here and raised again once the loop can take it.
volatile sig_atomic_t faultForwardsHeld = 0;

// The report of a fault runs on a stack of its own: a stack overflow faults because the thread's
// stack is used up, and a handler on that stack could not even start. Static, so that taking it
// allocates nothing; only the pages the report touches become resident.
constexpr size_t FAULT_STACK_SIZE = 64 * 1024;
// What of it the report uses (the unwinder, the symbol look-up, the handler's frames), made
// resident in advance: out of memory, a page of it could not be brought in at the fault.
// Measured with the stack filled with a pattern: a SIGSEGV's report with its backtrace 7.7 kB
// deep, the other faults' line 3.2 kB; a page and more is left over.
constexpr size_t FAULT_REPORT_STACK = 12 * 1024;

alignas(16) char faultStack[FAULT_STACK_SIZE];
bool faultStackInstalled = false;
stack_t formerFaultStack;

// The daemon's PID file, for the fault report to remove before the process ends by the signal.
const char* volatile faultPidFile = nullptr;

FaultForward faultForwards[] = {
    {SIGSEGV, false, {}, {}, 0},
    {SIGILL, false, {}, {}, 0},
    {SIGFPE, false, {}, {}, 0},
    {SIGBUS, false, {}, {}, 0},
};

void writeStderr(const char* text)
{
    size_t length = strlen(text);
    while (length > 0) {
        const ssize_t written = write(STDERR_FILENO, text, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}

// snprintf is not async-signal-safe.
void writeStderrDecimal(int value)
{
    char digits[16];
    char* end = digits + sizeof(digits) - 1;
    *end = '\0';
    char* begin = end;
    const bool negative = value < 0;
    unsigned magnitude = negative ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        *--begin = static_cast<char>('0' + magnitude % 10U);
        magnitude /= 10U;
    } while (magnitude != 0U);
    if (negative) {
        *--begin = '-';
    }
    writeStderr(begin);
}

void reportSegmentationFault()
{
    writeStderr("Segmentation fault caught\n");
    writeStderr("----- Backtrace of SIGSEGV -----\n");
    void* frames[BACKTRACE_MAX_FRAMES];
    const int count = collectBacktrace(frames, BACKTRACE_MAX_FRAMES);
    writeStderr("[BT]: Found ");
    writeStderrDecimal(count);
    writeStderr(" traces\n");
    for (int i = 0; i < count; ++i) {
        writeStderr("[BT]: ");
        // Writes the frame's text and a newline without allocating.
        backtrace_symbols_fd(&frames[i], 1, STDERR_FILENO);
    }
    writeStderr(BACKTRACE_END_LINE);
    writeStderr("\n");
}

void reportHardTermination(const FaultForward& fault)
{
    writeStderr("Hard termination: Caught signal ");
    writeStderrDecimal(fault.sigNbr);
    writeStderr(" - ");
    writeStderr(fault.name);
    writeStderr("\n");
}

void restoreDefaultAction(int sigNbr)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sigNbr, &action, nullptr);
}

void forwardToLoop(const struct sigaction& action, int sigNbr, siginfo_t* info, void* context)
{
    if ((action.sa_flags & SA_SIGINFO) != 0) {
        if (action.sa_sigaction != nullptr) {
            action.sa_sigaction(sigNbr, info, context);
        }
        return;
    }
    if (action.sa_handler == SIG_IGN) {
        return;
    }
    if (action.sa_handler == SIG_DFL) {
        restoreDefaultAction(sigNbr);
        raise(sigNbr);
        return;
    }
    action.sa_handler(sigNbr);
}

void onFaultSignal(int sigNbr, siginfo_t* info, void* context)
{
    FaultForward* fault = nullptr;
    for (FaultForward& entry : faultForwards) {
        if (entry.sigNbr == sigNbr) {
            fault = &entry;
        }
    }
    if (fault == nullptr) {
        return;
    }
    if (info == nullptr || info->si_code <= 0) {
        if (faultForwardsHeld != 0) {
            fault->held = 1;
            return;
        }
        forwardToLoop(fault->loopAction, sigNbr, info, context);
        return;
    }
    if (sigNbr == SIGSEGV) {
        reportSegmentationFault();
    } else {
        reportHardTermination(*fault);
    }
    const char* pidFile = faultPidFile;
    if (pidFile != nullptr) {
        (void)unlink(pidFile);
    }
    // Pending until this handler returns (the signal is blocked in here), then it ends the
    // process with the default action, before the instruction is run again.
    restoreDefaultAction(sigNbr);
    raise(sigNbr);
}

bool isFaultHandler(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onFaultSignal;
}

void installFaultStack()
{
    if (faultStackInstalled) {
        return;
    }
    stack_t stack {};
    stack.ss_sp = faultStack;
    stack.ss_size = sizeof(faultStack);
    if (sigaltstack(&stack, &formerFaultStack) != 0) {
        Throw(EXC_ADD, "Cannot install the signal stack of the fault report: %s", strerror(errno));
    }
    faultStackInstalled = true;
}

void removeFaultStack()
{
    if (faultStackInstalled) {
        // Whatever was there before (usually none) comes back.
        sigaltstack(&formerFaultStack, nullptr);
        faultStackInstalled = false;
    }
}

void installFaultReporters()
{
    installFaultStack();

    for (FaultForward& fault : faultForwards) {
        struct sigaction current {};
        if (sigaction(fault.sigNbr, nullptr, &current) != 0) {
            Throw(EXC_ADD, "Cannot read the action of signal %d: %s", fault.sigNbr, strerror(errno));
        }
        // Already in front (libevent did not install its handler again): keep what it forwards to.
        if (!isFaultHandler(current)) {
            fault.loopAction = current;
        }
        snprintf(fault.name, sizeof(fault.name), "%s", strsignal(fault.sigNbr));

        struct sigaction action {};
        action.sa_sigaction = onFaultSignal;
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigfillset(&action.sa_mask);
        if (sigaction(fault.sigNbr, &action, nullptr) != 0) {
            Throw(EXC_ADD, "Cannot install the fault report for signal %d: %s", fault.sigNbr, strerror(errno));
        }
        fault.installed = true;
    }
}

// Hands the signals back to libevent, which restores what it found when the loop goes.
void removeFaultReporters()
{
    for (FaultForward& fault : faultForwards) {
        if (fault.installed) {
            sigaction(fault.sigNbr, &fault.loopAction, nullptr);
            fault.installed = false;
        }
    }
    removeFaultStack();
    faultPidFile = nullptr;
}

}  // namespace

void FaultReport_install()
{
    installFaultReporters();
}

void FaultReport_remove()
{
    removeFaultReporters();
}

void FaultReport_setPidFile(const char* pidFile)
{
    faultPidFile = pidFile;
}

void FaultReport_touchStack()
{
    MemoryLock_touch(faultStack + sizeof(faultStack) - FAULT_REPORT_STACK, FAULT_REPORT_STACK);
}

void FaultReport_logSegmentationFault(ILog* log)
{
    ILog_msg(log, LOG_EMERG, "Segmentation fault caught");
    ILog_msg(log, LOG_EMERG, "----- Backtrace of SIGSEGV -----");
    void* frames[BACKTRACE_MAX_FRAMES];
    const int count = collectBacktrace(frames, BACKTRACE_MAX_FRAMES);
    ILog_msg(log, LOG_EMERG, "[BT]: Found %d traces", count);
    char** symbols = backtrace_symbols(frames, count);
    if (symbols == nullptr) {
        ILog_msg(log, LOG_EMERG, "[BT]: cannot malloc space for backtrace_symbols");
        return;
    }
    for (int i = 0; i < count; ++i) {
        ILog_msg(log, LOG_EMERG, "[BT]: %s", symbols[i]);
    }
    ILog_msg(log, LOG_EMERG, "%s", BACKTRACE_END_LINE);
    free(symbols);
}

FaultReportHold::FaultReportHold()
{
    sigset_t blocked;
    sigfillset(&blocked);
    for (const FaultForward& fault : faultForwards) {
        sigdelset(&blocked, fault.sigNbr);
    }
    sigprocmask(SIG_BLOCK, &blocked, &previous_);
    faultForwardsHeld = 1;
}

FaultReportHold::~FaultReportHold()
{
    faultForwardsHeld = 0;
    for (FaultForward& fault : faultForwards) {
        if (fault.held != 0) {
            fault.held = 0;
            raise(fault.sigNbr);
        }
    }
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
}
