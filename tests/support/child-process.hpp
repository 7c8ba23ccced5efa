#pragma once
/*
 * Runs a piece of a test in a forked child: for code that ends the process (assertions,
 * uncaught exceptions, exit), that changes process-wide state (namespaces, the logging
 * singleton), or whose standard output is the thing under test.
 */
#include <functional>
#include <string>
#include <sys/types.h>

struct ChildResult {
    int status = -1;            // wait status; -1 when the child could not be run or reaped
    bool timedOut = false;      // killed with SIGKILL after the time limit
    std::string out;            // everything the child wrote to standard output
    std::string err;            // everything the child wrote to standard error

    bool exitedWith(int code) const;
    bool killedBy(int signal) const;
};

// The child runs body and exits with its result (flushing stdio first); it never returns into
// the test framework. The child is killed after timeoutMs and always reaped.
ChildResult runInChild(const std::function<int()>& body, int timeoutMs = 20000);

// Waits for a child the test forked itself; kills it with SIGKILL when timeoutMs pass (a
// spinning fault) and reaps it either way. Returns the wait status, or -1 when killed or lost.
int waitWithDeadline(pid_t pid, int timeoutMs);
