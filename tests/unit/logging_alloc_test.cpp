// Logging must not touch the heap per message: the daemon logs on every supervision round.
// This program counts every allocation of the process (vorn_alloc_hooks stands in for the
// allocator), so it holds nothing but this test.
#include <string>

#include <gtest/gtest.h>

#include "alloc-count.hpp"
#include "logging/SysLogger.hpp"
#include "syslog-capture.hpp"

namespace {

TEST(LoggingAllocations, NoneForEmittedOrDroppedMessages)
{
    const SyslogCapture capture = captureSyslog([] {
        SysLogger* sys = SysLogger_create("vorn-mgr", 6);
        SysLogCmdLineConfig cfg{};
        cfg.syslogEnabled = 1;
        cfg.stdoutEnabled = 1;
        cfg.maxLogLevel = 6;
        SysLogger_addCommandLineLoggers(&cfg);
        ILog* log = SysLogger_getLoggerInstance("brokerPinger", 1);
        // The first message opens the system log and gives standard output its buffer.
        ILog_msg(log, 6, "warm-up");
        alloc_count::start();
        for (unsigned i = 0; i < 20; ++i) {
            ILog_msg(log, 6, "ping %u answered %s", i, "OK");
            ILog_msg(log, 7, "dropped %u", i);
        }
        alloc_count::stop();
        fprintf(stderr, "allocations=%ld\n", alloc_count::outside());
        SysLogger_destroy(sys);
        return 0;
    });
    SKIP_OR_FAIL_IF_UNAVAILABLE(capture);
    ASSERT_TRUE(capture.child.exitedWith(0)) << capture.child.err;
    EXPECT_EQ(capture.datagrams.size(), 21u);
    EXPECT_NE(capture.child.err.find("allocations=0\n"), std::string::npos) << capture.child.err;
}

}  // namespace
