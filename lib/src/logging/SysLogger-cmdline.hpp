#pragma once
/*
 * The logging options, read from the whole command line independently of the program's own
 * parser: "--loglevel=n[,name.n]...", "--disable-syslog", "--enable-stdout".
 */
#include "SysLogger.hpp"

// The library's own record of the last parse; copied whole into the caller's record.
extern SysLogCmdLineConfig cmdLineLoggers;

// Fills *me (and cmdLineLoggers) from the whole argument vector; returns me. A bad --loglevel
// value is logged and its rest ignored (EXC_BAD_FORMAT / EXC_OUT_OF_RANGE are caught inside).
SysLogCmdLineConfig* SysLogCmdLine_parse(SysLogCmdLineConfig* me, int argc, char* const argv[]);
// Whether argument is one of the logging options, in the form that option takes.
bool SysLogCmdLine_isValidCommandLineOption(const char* argument);
// Prints the logging options' usage on standard output.
void SysLogCmdLine_printHelp();
