#pragma once
/*
 * A table row for precondition tests: an operation called with one broken precondition (a null
 * reference, mostly; a record that was never set up), and the report its assertion must produce.
 * The call runs in a child, since the reporter ends the process; the child's default logger prints
 * every line as "level|text" on standard output (assert-report.hpp).
 *
 *     const NullCall NULL_CALLS[] = {
 *         {"Start", [] { EvtLoop_startTimer(nullptr); },
 *          "0|Assertion 'me != NULL': function=EvtLoop_startTimer, line="},
 *     };
 *     class TimerPrecondition : public ::testing::TestWithParam<NullCall> {};
 *     TEST_P(TimerPrecondition, NullReferenceIsReportedAndEndsProcess)
 *     {
 *         expectNullCallReported(GetParam(), "evt-loop-timer.cpp");
 *     }
 *     INSTANTIATE_TEST_SUITE_P(Operations, TimerPrecondition, ::testing::ValuesIn(NULL_CALLS), nullCallName);
 *
 * A row that needs more than the broken argument (a loop, a record) builds it inside its call, with
 * every other argument valid: then only the check of that one argument can fire, whatever order
 * the checks are written in.
 */
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "assert-report.hpp"
#include "child-process.hpp"

struct NullCall {
    const char* name;     // names the case in test listings: letters and digits only
    void (*call)();
    const char* report;   // how the report line starts: "0|Assertion '<expression>': function=<name>, line="
};

inline void PrintTo(const NullCall& c, std::ostream* os)
{
    *os << c.name;
}

inline std::string nullCallName(const ::testing::TestParamInfo<NullCall>& info)
{
    return info.param.name;
}

inline bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The call must end the child with status 1, and the first line it reports at level 0 must be
// the assertion's, naming sourceFile, the file that holds the check. Lines at other levels (what
// a row's own set-up logs) may come before it.
inline void expectNullCallReported(const NullCall& c, const char* sourceFile)
{
    const ChildResult child = runInChild([&c] {
        printReportsOnStdout();
        c.call();
        return 0;
    });
    EXPECT_TRUE(child.exitedWith(1)) << "status " << child.status << ", stderr: " << child.err;
    std::istringstream lines(child.out);
    std::string report;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("0|", 0) == 0) {
            report = line;
            break;
        }
    }
    EXPECT_EQ(report.rfind(c.report, 0), 0u) << "reported:\n" << child.out;
    EXPECT_TRUE(endsWith(report, std::string("/") + sourceFile) || endsWith(report, std::string("file=") + sourceFile))
        << "the report does not name the file " << sourceFile << ": " << report;
}
