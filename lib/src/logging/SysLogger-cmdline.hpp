#pragma once
/*
 * The logging options, read from the whole command line independently of the program's own
 * parser: "--loglevel=n[,name.n]...", "--disable-syslog", "--enable-stdout".
 */
#include <cstddef>
#include <cstdio>

#include "SysLogger.hpp"

// The library's own record of the last parse; copied whole into the caller's record.
extern SysLogCmdLineConfig cmdLineLoggers;

// Fills *me (and cmdLineLoggers) from the whole argument vector; returns me. A bad --loglevel
// value is logged and its rest ignored (EXC_BAD_FORMAT / EXC_OUT_OF_RANGE are caught inside).
SysLogCmdLineConfig* SysLogCmdLine_parse(SysLogCmdLineConfig* me, int argc, char* const argv[]);
// Whether argument is one of the logging options, in the form that option takes.
bool SysLogCmdLine_isValidCommandLineOption(const char* argument);
// Throws EXC_NOT_FOUND when the parsed configuration sets the level of a logger that is not
// among the count names of known; the message names each such logger once, then the known ones.
// The caller decides what a typo costs: the daemon says it and starts anyway.
void SysLogCmdLine_checkKnownLoggers(const SysLogCmdLineConfig* me, const char* const known[], size_t count);
// Prints the logging options' help on standard output, after the program's usage.
void SysLogCmdLine_printHelp();
