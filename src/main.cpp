/*
 * vorn-mgr entry point. For now: names the application, sets up the system logger from the
 * logging options and reports that it started.
 */
#include <cstdio>
#include <cstdlib>
#include <libgen.h>
#include <string>

#include "exception/exception-posix.hpp"
#include "logging/SysLogger-cmdline.hpp"
#include "logging/SysLogger.hpp"

namespace {

std::string appNameStorage = "vorn-mgr";
const char* appName = appNameStorage.c_str();

SysLogger* parseAppArgumentsAndGetLoggerConfig(int argc, char* argv[])
{
    SysLogger* logger = nullptr;
    Try {
        logger = SysLogger_create(appName, 6);
        SysLogCmdLineConfig config{};
        SysLogCmdLine_parse(&config, argc, argv);
        SysLogger_addCommandLineLoggers(&config);
    } Catch (e) {
        fprintf(stderr, "Failed parsing application arguments: %s", e.msg);
        exit(1);
    }
    return logger;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc > 0 && argv[0] != nullptr) {
        // POSIX basename may modify its argument: work on a copy that lives as long as the process.
        std::string path = argv[0];
        appNameStorage = basename(path.data());
        appName = appNameStorage.c_str();
    }
    SysLogger* mySysLogger = parseAppArgumentsAndGetLoggerConfig(argc, argv);
    kx_assert(mySysLogger != NULL);
    ILog_msg(SysLogger_getLoggerItf(mySysLogger), 6, "%s started", appName);
    SysLogger_destroy(mySysLogger);
    return 0;
}
