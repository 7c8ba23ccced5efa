// Logging must not touch the heap per message: the daemon logs on every supervision round.
// This program counts the C library's allocations by standing in for malloc and friends, so
// it is built without the sanitizers (they bring their own allocator).
#include <cstddef>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "logging/SysLogger.hpp"
#include "syslog-capture.hpp"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
}

namespace {
volatile bool counting = false;
volatile long allocations = 0;
}  // namespace

extern "C" void* malloc(size_t size)
{
    if (counting) {
        allocations = allocations + 1;
    }
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    if (counting) {
        allocations = allocations + 1;
    }
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* ptr, size_t size)
{
    if (counting) {
        allocations = allocations + 1;
    }
    return __libc_realloc(ptr, size);
}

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
        counting = true;
        for (unsigned i = 0; i < 20; ++i) {
            ILog_msg(log, 6, "ping %u answered %s", i, "OK");
            ILog_msg(log, 7, "dropped %u", i);
        }
        counting = false;
        fprintf(stderr, "allocations=%ld\n", static_cast<long>(allocations));
        SysLogger_destroy(sys);
        return 0;
    });
    SKIP_OR_FAIL_IF_UNAVAILABLE(capture);
    ASSERT_TRUE(capture.child.exitedWith(0)) << capture.child.err;
    EXPECT_EQ(capture.datagrams.size(), 21u);
    EXPECT_NE(capture.child.err.find("allocations=0\n"), std::string::npos) << capture.child.err;
}

}  // namespace
