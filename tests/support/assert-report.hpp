#pragma once
/*
 * For tests of preconditions: the assertion reporter writes through the default logger and ends
 * the process, so the check runs in a child whose default logger prints "level|text" lines on
 * standard output, where the parent reads them.
 */
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "logging/ILog.hpp"

void printReportLine(void*, uint32_t level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

inline void printReportLine(void*, uint32_t level, const char* format, va_list args)
{
    printf("%u|", level);
    vprintf(format, args);
    printf("\n");
    fflush(stdout);   // the process is about to end
}

// Installs the printing logger as the default one; meant for a child process, which never frees it.
inline void printReportsOnStdout()
{
    static int owner = 0;
    (void)ILog_ctor(&owner, true, 7, printReportLine);
}
