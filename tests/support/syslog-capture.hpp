#pragma once
/*
 * Captures what a piece of code sends to syslog, for real: the code runs in a forked child in
 * a private mount namespace whose /dev is a fresh tmpfs with a datagram socket bound at
 * /dev/log, so the C library's syslog() talks to the test instead of the machine's logger.
 */
#include <functional>
#include <string>
#include <vector>

#include "child-process.hpp"

struct SyslogCapture {
    ChildResult child;
    std::vector<std::string> datagrams;   // one per syslog() call, as received
    std::string unavailable;              // set when the namespace could not be made (not root)
};

SyslogCapture captureSyslog(const std::function<int()>& body);

// For tests that need the facility: skips with the reason, or fails under CI (CI=true).
#define SKIP_OR_FAIL_IF_UNAVAILABLE(capture)                                        \
    do {                                                                            \
        if (!(capture).unavailable.empty()) {                                       \
            if (ciRequiresEveryFacility()) {                                        \
                FAIL() << "needed under CI: " << (capture).unavailable;             \
            }                                                                       \
            GTEST_SKIP() << (capture).unavailable;                                  \
        }                                                                           \
    } while (0)

// True under CI (CI=true), where a missing facility is a failure, not a skip.
bool ciRequiresEveryFacility();
