#pragma once
/*
 * A table row for precondition tests: an operation called with a null reference, and the first
 * report line it must produce. The call runs in a child, since the reporter ends the process.
 */
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "assert-report.hpp"
#include "child-process.hpp"

struct NullCall {
    const char* name;
    void (*call)();
    const char* report;
};

inline void PrintTo(const NullCall& c, std::ostream* os)
{
    *os << c.name;
}

// The call must end the child with status 1, its report first on standard output and naming
// sourceFile, the file that holds the check.
inline void expectNullCallReported(const NullCall& c, const char* sourceFile)
{
    const ChildResult child = runInChild([&c] {
        printReportsOnStdout();
        c.call();
        return 0;
    });
    EXPECT_TRUE(child.exitedWith(1)) << child.status << " " << child.err;
    EXPECT_EQ(child.out.rfind(c.report, 0), 0u) << child.out;
    EXPECT_NE(child.out.find(sourceFile), std::string::npos) << child.out;
}
