#pragma once
/*
 * The logging options, read from the whole command line independently of the program's own
 * parser: "--loglevel=n[,name.n]...", "--disable-syslog", "--enable-stdout".
 */
#include "SysLogger.hpp"

// The library's own record of the last parse; copied whole into the caller's record.
extern SysLogCmdLineConfig cmdLineLoggers;

SysLogCmdLineConfig* SysLogCmdLine_parse(SysLogCmdLineConfig* me, int argc, char* const argv[]);
bool SysLogCmdLine_isValidCommandLineOption(const char* argument);
void SysLogCmdLine_printHelp();
